// The byte FIFO: the in and out buffer of every connection, the body of HTTP messages and
// the output of child processes.
//
// Writes append at the back; reads look at the front without removing anything; Delete
// (or Read_And_Remove) consumes. Consuming only advances the read offset, and an emptied
// stream starts again at offset 0, so a connection that drains its buffer never moves
// data. Bytes move only when an append does not fit behind the content.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/containers/stream.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/threads/rlock.h"

namespace qelt {

// Free for the owner of a stream; the stream never looks at it.
struct TFifo_Params {
  int64_t D1 = 0;
  int64_t D2 = 0;
  void* P3 = nullptr;
  ByteString p4;
  int64_t T1 = 0;
};

class Tfifo_Mem_stream : public TStream {
 public:
  // A hold of the stream's lock. The accessors that hand out raw addresses or look at the
  // back of the content live here, so they cannot be reached without holding the lock.
  // The addresses stay valid until the next append, consume or reset.
  class Held {
   public:
    explicit Held(Tfifo_Mem_stream& s) : s_(&s) { s_->iLock.lock(); }
    ~Held() {
      if (s_) s_->iLock.unlock();
    }
    Held(Held&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held& operator=(Held&&) = delete;

    Tfifo_Mem_stream& stream() const { return *s_; }
    Tfifo_Mem_stream* operator->() const { return s_; }

    // Address of the unread byte at offset; null when offset >= DataLength.
    uint8_t* DataPointer(uint32_t offset) const;
    uint8_t* DataAsArray(uint32_t offset) const { return DataPointer(offset); }
    // The last 4, 2 or 1 bytes of the content, little-endian; EStreamError when fewer
    // bytes are held.
    int32_t lastInteger() const;
    uint16_t lastWord() const;
    uint8_t lastByte() const;
    // Room for count more bytes behind the content, for a reader that fills it in place
    // (a file read straight into the output); null when the buffer cannot grow. Nothing
    // counts as content until Commit.
    uint8_t* WriteSpace(int32_t count) const;
    // The first n bytes of the last WriteSpace became content.
    void Commit(int32_t n) const;
    // Whether an append of count bytes now copies little of what is held: it fits behind
    // the content, or the buffer grows for it (by doubling), or the content it moves to
    // the buffer's start is no longer than what was consumed ahead of it. A writer that can
    // wait keeps a long queue from being moved again for every block it adds.
    bool AppendMovesLittle(int32_t count) const;

   private:
    Tfifo_Mem_stream* s_;
  };

  // A buffer that must grow becomes the larger of the need plus this much slack and twice
  // its old capacity.
  static constexpr int32_t kGrowSlack = 8192;
  // An emptied stream with auto compaction gives back a buffer larger than this...
  static constexpr int32_t kCompactAbove = 512000;
  // ...down to this capacity.
  static constexpr int32_t kCompactTo = 32768;

  explicit Tfifo_Mem_stream(int32_t bufSize = 0);
  ~Tfifo_Mem_stream() override;
  Tfifo_Mem_stream(const Tfifo_Mem_stream&) = delete;
  Tfifo_Mem_stream& operator=(const Tfifo_Mem_stream&) = delete;

  // --- stream operations ---
  // Appends count bytes; 0 for count <= 0; -1 when the buffer cannot grow (too large or
  // out of memory), the content unchanged.
  int32_t Write(const void* Buffer, int32_t Count) override;
  // Copies min(Count, DataLength) bytes from the front without removing them.
  int32_t Read(void* Buffer, int32_t Count) override;
  // The stream keeps no position: every seek gives 0.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return DataLength(); }
  // Moves the end of the content, keeping the front; bytes added at the back are zero.
  bool SetSize(int64_t new_size) override;

  // --- consuming ---
  // Removes min(Size, DataLength) bytes from the front; an emptied stream is Reset with
  // auto_compact_space.
  virtual void Delete(int32_t Size);
  // Empties the stream; with auto_compact a buffer above kCompactAbove shrinks to kCompactTo.
  virtual void Reset(bool auto_compact);
  // Read, then Delete of what was read. Two steps: concurrent consumers hold Lock around it.
  int32_t Read_And_Remove(void* Buffer, int32_t Count);

  // --- state ---
  // The count of unread bytes, read without the lock: connections ask it several times per
  // step, and most of those asks come from the one thread that appends or consumes. It is
  // a count the stream held at some moment. A caller holding the lock gets the exact
  // count; another thread, while a holder makes several changes in one hold, may get the
  // count between two of them, as it would have got it just before or after the hold.
  int32_t DataLength() const;
  // The capacity.
  int32_t SpaceSize() const;
  // A hold of the lock that gives the unlocked accessors (see Held).
  Held Hold() { return Held(*this); }
  // Enter and leave the lock around a group of operations.
  void Lock() { iLock.lock(); }
  void unLock() { iLock.unlock(); }
  // The offsets inside the buffer, for inspection.
  int32_t Read_pos() const;
  int32_t write_pos() const;

  // --- typed reads (never consume; EStreamError when too few bytes are held) ---
  int32_t ReadInteger();
  int64_t Readint64();
  uint16_t ReadInt16();
  // A 32-bit little-endian length and that many bytes; a length <= 0 gives an empty text.
  ByteString ReadString_Ex();
  // Copies min(DataLength - offset, buflen) bytes from offset (negative counts as 0);
  // returns that count, and copies nothing when it is 0 or less.
  int32_t ReadDataOffset(int32_t offset, void* dest, int32_t buflen);

  // --- typed writes (the results are Write's) ---
  int32_t WriteInteger(int32_t v);
  int32_t WriteInt64(int64_t v);
  int32_t WriteBytes(std::span<const uint8_t> buf);
  // The 8 bytes of the double, most significant first.
  int32_t WriteDouble(double d);
  Tfifo_Mem_stream& WriteString(std::string_view buf);
  Tfifo_Mem_stream& WriteString(std::string_view s1, std::string_view s2, std::string_view s3);

  // --- texts, tags and copies ---
  // Offset from the front of the first tagstr at or after startpos; -1 when tagstr is
  // empty, when DataLength < startpos + its length, or when absent.
  int32_t Pos(std::string_view tagstr, int32_t startpos = 0);
  // Offset of the last tag in the content; -1 when absent.
  int32_t lastPos(std::string_view tag);
  // The text before the tag, consuming it and the tag; without the tag, all of the content.
  ByteString fsc(std::string_view tagstr, int32_t startpos = 0);
  // As fsc, but without the tag gives an empty text and consumes nothing.
  ByteString fsc_Exists(std::string_view tagstr, int32_t startpos = 0);
  // Copy of the first len bytes (0 or more than held: all), not consumed.
  ByteString asString(int32_t len = 0);
  std::vector<uint8_t> AsBytes(int32_t len = 0);
  // Appends all of the content to Mem and consumes here what Mem accepted.
  void MoveTo(Tfifo_Mem_stream& Mem);
  // Exchanges the content of the two streams, buffers and all, under both locks, without
  // copying a byte; the owner's fields (userData, Params, auto_compact_space) stay.
  void SwapContent(Tfifo_Mem_stream& other);
  // Appends len bytes (negative: all that is left) taken from st; a FIFO source is read in
  // place under its lock and not consumed. Returns the count appended.
  int32_t CopyStream(TStream& st, int32_t len);
  // Appends up to Write_Size bytes read from st's position, in chunks; returns the count it
  // set out to copy.
  int32_t WriteStream(TStream& st, int32_t Write_Size);
  // Writes nothing; gives DataLength.
  int32_t WriteDataToSTDOUT(int32_t count);
  // asString of len decoded to UTF-16 through the default code page.
  WideString asWideString(int32_t len = 0);
  // MD5 of the content as 32 lower-case hex digits; empty for an empty stream.
  ByteString MD5Buf();

  // --- files (file names in the default code page, as the file routines take them) ---
  // Writes the content (not consumed) from the file's start and cuts the file to it.
  // Raises std::system_error when the file cannot be opened, created or written.
  void SaveToFile(const ByteString& fname);
  // Replaces the content with the file's bytes and returns their count; a missing file
  // leaves the stream empty and gives 0. Raises std::system_error when the file exists but
  // cannot be opened or read, and EStreamError for a file of 2 GiB or more.
  int32_t LoadFromFile(const ByteString& fname);

  // --- owner's fields; the stream never uses them ---
  void* userData = nullptr;
  TFifo_Params Params;
  TDateTime test_time = 0;
  TDateTime last_time = 0;
  bool auto_compact_space = true;

 private:
  // Makes room for count more bytes behind the content (growing or compacting) and returns
  // where they go; null when the buffer cannot grow. Caller holds the lock.
  uint8_t* reserve_tail(int32_t count);
  uint8_t* front() const { return databuf + Read_pos_; }
  ByteString cut(std::string_view tagstr, int32_t startpos, bool need_tag);

  uint8_t* databuf = nullptr;
  int32_t capacity_ = 0;
  mutable RecursiveLock iLock;
  int32_t Read_pos_ = 0;
  int32_t write_pos_ = 0;
  int32_t data_len_ = 0;
  // data_len_ as of the last change, for DataLength; stored under the lock.
  std::atomic<int32_t> length_{0};

  void publish_length() { length_.store(data_len_, std::memory_order_release); }
};

// The forms that accept an absent stream: 0 and nothing.
inline int32_t DataLength(const Tfifo_Mem_stream* s) { return s ? s->DataLength() : 0; }
inline void Lock(Tfifo_Mem_stream* s) {
  if (s) s->Lock();
}
inline void unLock(Tfifo_Mem_stream* s) {
  if (s) s->unLock();
}

}  // namespace qelt
