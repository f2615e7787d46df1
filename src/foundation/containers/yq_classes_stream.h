// A read-only stream over a memory block the caller owns, and a growable memory stream
// that carries a lock for its users.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/containers/stream.h"
#include "foundation/threads/rlock.h"

namespace qelt {

// Presents the caller's block as a stream without copying it. The block is never
// resized or freed by the stream and must outlive it. No lock: one thread reads it.
class TYQ_DataBlock_Stream : public TStream {
 public:
  TYQ_DataBlock_Stream(const void* fData, int32_t fdatalen) noexcept;
  static std::unique_ptr<TYQ_DataBlock_Stream> CreateFrom(const void* data, int32_t datalen);

  int32_t Read(void* Buffer, int32_t Count) override;
  // Writes nothing.
  int32_t Write(const void* Buffer, int32_t Count) override;
  // Negative offsets from the beginning count back from the end. Every position is
  // kept inside 0..size, so no read can leave the block.
  int64_t Seek(int64_t offset, TSeekOrigin Origin) override;
  int64_t Size() override { return datalen; }

 private:
  const uint8_t* data;
  int32_t datalen;
  int32_t inter_pos = 0;
};

// A growable memory stream. It does not lock itself: users group their operations
// between lockEnter and lockLeave.
class TYQ_MemoryStream : public TStream {
 public:
  TYQ_MemoryStream() = default;
  ~TYQ_MemoryStream() override;

  void lockEnter() { lock.lock(); }
  void lockLeave() { lock.unlock(); }

  int32_t Read(void* Buffer, int32_t Count) override;
  // Writes at the position, growing the stream as needed.
  int32_t Write(const void* Buffer, int32_t Count) override;
  // Positions below 0 become 0; past the end is allowed (a write there fills the gap
  // with zeros).
  int64_t Seek(int64_t offset, TSeekOrigin Origin) override;
  int64_t Size() override { return static_cast<int64_t>(buf_.size()); }
  bool SetSize(int64_t new_size) override;
  // Room for this many bytes in all, so writes up to it never move the contents.
  void Reserve(int64_t total);

  uint8_t* Memory() noexcept { return buf_.data(); }

 private:
  std::vector<uint8_t> buf_;
  int64_t pos_ = 0;
  RecursiveLock lock;
};

}  // namespace qelt
