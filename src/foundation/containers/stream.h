// The small abstract stream that the FIFO, the block stream, the JSON writer and the
// file object implement, so copy routines work across all of them.
#pragma once

#include <cstdint>
#include <stdexcept>

namespace qelt {

enum class TSeekOrigin { soBeginning = 0, soCurrent = 1, soEnd = 2 };

class TStream {
 public:
  virtual ~TStream() = default;

  // Reads up to count bytes; returns the number read (0 at the end, never negative).
  virtual int32_t Read(void* buffer, int32_t count) = 0;
  // Writes count bytes; returns the number written.
  virtual int32_t Write(const void* buffer, int32_t count) = 0;
  // Moves the position; returns the new position.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  virtual int64_t Size() = 0;
  // Streams that cannot change their size leave it unchanged and return false.
  virtual bool SetSize(int64_t /*new_size*/) { return false; }

  int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(int64_t pos) { Seek(pos, TSeekOrigin::soBeginning); }
};

// Raised by the stream reads that need more bytes than the stream holds, so a reader of a
// record file can stop at the first short record instead of reading past the end.
class EStreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace qelt
