// The memory buffers besides the FIFO: the fixed ring, the stack writer, the stream pool,
// and the small FIFO-based and block classes kept with them.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/containers/ext_mem_fifo.h"
#include "foundation/containers/stream.h"
#include "foundation/threads/rlock.h"

namespace qelt {

// A fixed-capacity ring of bytes under its own lock. It never allocates after creation and
// never moves data; a writer learns from Write's result how much was taken.
class TYQ_Ring_mem_buf {
 public:
  // Raises std::invalid_argument for a size below 1.
  explicit TYQ_Ring_mem_buf(int32_t BufferSize);
  TYQ_Ring_mem_buf(const TYQ_Ring_mem_buf&) = delete;
  TYQ_Ring_mem_buf& operator=(const TYQ_Ring_mem_buf&) = delete;

  // Appends min(Count, FreeSpace) bytes; returns how many were taken.
  int32_t Write(const void* Buffer, int32_t Count);
  int32_t WriteBytes(std::span<const uint8_t> Buffer);
  // Copies min(Count, DataLength) bytes from the oldest on, without removing them.
  int32_t Read(void* Buffer, int32_t Count);
  int32_t Read_And_Remove(void* Buffer, int32_t Count);
  // Copies up to BufferLen bytes starting Offset bytes after the oldest; 0 for a negative
  // offset, a null Dest, BufferLen <= 0 or Offset >= DataLength.
  int32_t ReadDataOffset(int32_t Offset, void* Dest, int32_t BufferLen);
  void Delete(int32_t Count);
  void Reset();
  void Clear() { Reset(); }

  int32_t DataLength() const;
  int32_t Capacity() const { return FCapacity; }
  int32_t SpaceSize() const { return FCapacity; }
  int32_t FreeSpace() const;
  bool IsEmpty() const;
  bool IsFull() const;
  // Offset from the oldest byte of the first TagStr at or after StartPos (negative counts
  // as 0), found across the wrap; -1 when empty, too short or absent.
  int32_t Pos(std::string_view TagStr, int32_t StartPos = 0);
  // Count 0: all; negative: none; else min(Count, DataLength). Not removed.
  std::vector<uint8_t> AsBytes(int32_t Count);

 private:
  int32_t copy_out(int32_t offset, void* dest, int32_t wanted) const;  // lock held
  void drop(int32_t n);                                                 // lock held

  std::unique_ptr<uint8_t[]> FBuffer;
  const int32_t FCapacity;
  mutable RecursiveLock FLock;
  int32_t FReadPos = 0;
  int32_t FWritePos = 0;
  int32_t FDataLen = 0;
};

// An append-only writer over memory the caller provides; it fails instead of growing, and
// the content never reaches the capacity. No lock: one thread uses it.
struct TYQ_Stack_Buf {
  char* buf = nullptr;
  int32_t used = 0;
  int32_t capacity = 0;

  void Init(void* buffer, int32_t cap);
  // Copies the bytes when len > 0 and used + len < capacity; otherwise nothing and false.
  bool Append(const void* p, int32_t len);
  // False for an empty text.
  bool AppendStr(std::string_view s);
  // The first text, then the second and third when not empty. True only when every text
  // asked for went in (an empty first text counts as a failure).
  bool AppendStrs(std::string_view s1, std::string_view s2, std::string_view s3);
  bool AppendBytes(std::span<const uint8_t> b);
  std::span<char> Data() const { return {buf, static_cast<size_t>(used)}; }
  ByteString asString() const { return ByteString(buf, static_cast<size_t>(used)); }
  int32_t Length() const { return used; }
  // Drops the last n bytes (all of them when n exceeds the length); n <= 0 does nothing.
  void Cut(int32_t n);
  void Clear() { used = 0; }
};
using PYQ_Stack_Buf = TYQ_Stack_Buf*;

// A recycling pool of FIFO streams.
class TMem_Stream_Pool {
 public:
  TMem_Stream_Pool() = default;
  TMem_Stream_Pool(const TMem_Stream_Pool&) = delete;
  TMem_Stream_Pool& operator=(const TMem_Stream_Pool&) = delete;

  // Empties the stream and keeps it, unless more than Pool_Size are held (then it is freed).
  void Push(std::unique_ptr<Tfifo_Mem_stream> obj);
  // The most recently pushed stream, or a new one of capacity BaseSize; emptied. Null when
  // the pool is not Active.
  std::unique_ptr<Tfifo_Mem_stream> Pop(int32_t BaseSize);
  int32_t Length();

  std::atomic<bool> Active{true};
  std::atomic<int32_t> Pool_Size{100};

 private:
  RecursiveLock lock;
  std::vector<std::unique_ptr<Tfifo_Mem_stream>> list;
};

// The process-wide pool: made by process_startup unless os_info.low_resource, freed at
// shutdown; null outside that span.
TMem_Stream_Pool* mem_stream_pool() noexcept;
void init_mem_stream_pool();

// A FIFO of whole messages: the bytes in one stream, the lengths in a list.
class TFifo_Mem_Data_List {
 public:
  explicit TFifo_Mem_Data_List(int32_t bufSize) : buf(bufSize) {}
  // Appends a message when Data is set and Datalen > 0.
  void Add_Data(const void* Data, int32_t Datalen);
  // Length of the first message; 0 when none.
  int32_t Query_FirstData_Len();
  // Removes the first message into Data: its length, 0 when none, -1 when Datalen is too
  // small (the message stays).
  int32_t Get_Data(void* Data, int32_t Datalen);
  void Reset();

  Tfifo_Mem_stream buf;

 private:
  std::deque<int32_t> List;
};

// A list of memory blocks: Pop hands out a listed block or makes one with CreateNew.
class Tmem_block_list {
 public:
  static constexpr size_t kDefaultBlockSize = 4096;
  Tmem_block_list();
  ~Tmem_block_list();
  Tmem_block_list(const Tmem_block_list&) = delete;
  Tmem_block_list& operator=(const Tmem_block_list&) = delete;

  void Push(void* P);
  void* Pop();

  std::function<void*()> CreateNew;
  std::function<void(void*)> FreeIt;

 private:
  std::deque<void*> blocks;
};

// A FIFO of framed blocks: a 32-bit little-endian magic, the 32-bit little-endian data
// length, then the data.
class TBlock_Data_Stream : public Tfifo_Mem_stream {
 public:
  static constexpr int32_t kMagic = 7960721;
  using Tfifo_Mem_stream::Tfifo_Mem_stream;

  // Appends one block (head and data together); false when it could not be appended.
  bool WriteBlock(const void* Data, int32_t datalen);
  // The first block's data in place and its length, not removed. Returns length + 8; 0 when
  // the block is not complete yet; -1 when the front is not a block head (the stream is
  // then emptied). The address is valid while the hold lasts.
  int32_t ReadBlock(const Held& h, const uint8_t*& Data, int32_t& Datalen);
  // Copies the first block's data and removes the block; false when there is none.
  bool ReadBlock(std::vector<uint8_t>& Buf);
};

class TStringBuffer : public Tfifo_Mem_stream {
 public:
  using Tfifo_Mem_stream::Tfifo_Mem_stream;
  int32_t AppendString(const void* data, int32_t datalen) { return Write(data, datalen); }
};

// Takes a caller buffer but makes an ordinary stream of capacity 0.
class TYQ_Data_Stream_In_Stack : public Tfifo_Mem_stream {
 public:
  TYQ_Data_Stream_In_Stack(void* StackBuf, int32_t buflen);
};

// A growable block.
class TData_Block {
 public:
  std::vector<uint8_t> DataBuf;
  int32_t Datalen = 0;

  // Null when the buffer has no bytes.
  uint8_t* DataP() { return DataBuf.empty() ? nullptr : DataBuf.data(); }
  // Grows the buffer to at least len, sets Datalen and copies (unless xData is the buffer).
  void CopyData(const void* xData, int32_t len);
  // Sets the buffer's length; Datalen never stays beyond it.
  void SetBufSize(int32_t Size);
};

// A most-significant-bit-first reader over caller memory. Bits past the end read as 0 and
// nothing outside the memory is touched.
class TBitStream {
 public:
  const uint8_t* Data = nullptr;
  uint32_t Len = 0;
  uint32_t bitPos = 0;   // absolute bit position
  uint32_t bytepos = 0;  // the byte holding bitPos

  void init_Data(const void* xdata, uint32_t xLen);
  uint32_t position() const { return bytepos; }
  void set_position(uint32_t p);
  // The next 1 to 32 bits as a number; 0 (and no move) for other counts.
  uint32_t Read_Bits(int32_t bit_count);
  void skip_bits(int32_t bit_count);
  // Unsigned and signed Exp-Golomb codes.
  uint32_t Read_UE();
  int32_t Read_se();
  bool is_End() const { return static_cast<uint64_t>(bitPos) >= static_cast<uint64_t>(Len) * 8; }

 private:
  void advance(uint64_t bits);
};

}  // namespace qelt
