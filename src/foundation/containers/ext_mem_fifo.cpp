/*
 * Implements a byte queue in one contiguous heap block, with appends at the tail and removal at
 * the front. Live bytes lie between Read_pos_ and write_pos_, so write_pos_ equals Read_pos_ +
 * data_len_ and consuming data usually just moves an index. Appends pass through reserve_tail,
 * which alone decides whether to use the tail, slide the content down or grow the block. Changes
 * to the length happen under iLock and end with publish_length, which lets DataLength answer
 * without the lock. Public methods call one another while holding iLock, so that lock must stay
 * re-enterable by its owning thread.
 */
#include "foundation/containers/ext_mem_fifo.h"

#include "foundation/bytes/byte_order.h"
#include "foundation/containers/ext_mem_search.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

namespace qelt {

namespace {

// Kept as 64-bit so that sums of two 32-bit sizes can be compared with it before anything is
// narrowed.
constexpr int64_t kMaxCapacity = std::numeric_limits<int32_t>::max();

[[noreturn]] void short_read() { throw EStreamError("Stream read error"); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Held

uint8_t* Tfifo_Mem_stream::Held::DataPointer(uint32_t offset) const {
  // The offset counts from the oldest byte. Offset equal to the length is already refused, so an
  // empty queue gives null for any offset.
  if (offset >= static_cast<uint32_t>(s_->data_len_)) return nullptr;
  return s_->front() + offset;
}

// Hands out raw tail room without changing the length: the caller fills it, then calls Commit with
// the number of bytes really written. Another append in between may move the block and leave this
// pointer stale.
uint8_t* Tfifo_Mem_stream::Held::WriteSpace(int32_t count) const {
  if (count <= 0) return nullptr;
  return s_->reserve_tail(count);
}

void Tfifo_Mem_stream::Held::Commit(int32_t n) const {
  if (n <= 0) return;
  // Never past the buffer: a count larger than the room asked for is cut to it.
  n = std::min(n, s_->capacity_ - s_->write_pos_);
  // Position and length advance together to keep write_pos_ equal to Read_pos_ + data_len_; only
  // now do the bytes count as content.
  s_->write_pos_ += n;
  s_->data_len_ += n;
  s_->publish_length();
}

// Predicts whether an append avoids a costly slide inside the present block. With capacity 100,
// Read_pos_ 10 and 80 bytes held, adding 15 would move 80 bytes to win back 10, so the answer is
// false. An append that must grow the block anyway gives true.
bool Tfifo_Mem_stream::Held::AppendMovesLittle(int32_t count) const {
  const Tfifo_Mem_stream& s = *s_;
  if (int64_t{s.write_pos_} + count <= s.capacity_) return true;
  if (int64_t{s.data_len_} + count > s.capacity_) return true;
  return s.data_len_ <= s.Read_pos_;
}

int32_t Tfifo_Mem_stream::Held::lastInteger() const {
  // The length is tested, not write_pos_: after removals there may be four bytes before write_pos_
  // that are no longer content.
  if (s_->data_len_ < 4) short_read();
  return static_cast<int32_t>(load_le32(ByteSpan(s_->databuf + s_->write_pos_ - 4, 4)));
}

uint16_t Tfifo_Mem_stream::Held::lastWord() const {
  if (s_->data_len_ < 2) short_read();
  return load_le16(ByteSpan(s_->databuf + s_->write_pos_ - 2, 2));
}

uint8_t Tfifo_Mem_stream::Held::lastByte() const {
  if (s_->data_len_ < 1) short_read();
  return s_->databuf[s_->write_pos_ - 1];
}

// ---------------------------------------------------------------------------------------
// Core

Tfifo_Mem_stream::Tfifo_Mem_stream(int32_t bufSize) {
  // A size of 0 or less leaves databuf null and the capacity 0; the first append then allocates,
  // because realloc on a null pointer acts as malloc. The block must come from malloc, since it is
  // later passed to realloc and free.
  if (bufSize > 0) {
    databuf = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(bufSize)));
    if (!databuf) throw std::bad_alloc();
    capacity_ = bufSize;
  }
}

Tfifo_Mem_stream::~Tfifo_Mem_stream() { std::free(databuf); }

// Returns room for count contiguous bytes at the tail, or null with the content and positions
// untouched. Call it with iLock held; pointers into the block taken earlier may be stale
// afterwards, and the caller advances write_pos_ and data_len_ itself.
uint8_t* Tfifo_Mem_stream::reserve_tail(int32_t count) {
  if (static_cast<int64_t>(write_pos_) + count <= capacity_) return databuf + write_pos_;
  const int64_t need = static_cast<int64_t>(data_len_) + count;
  if (need > capacity_) {
    // At least the need plus slack, and at least double the old capacity: growing by a
    // fixed step would copy a long queue again on every few appends (quadratic). Near the
    // signed 32-bit ceiling the doubling is cut back to what fits; a need past it is
    // refused.
    if (need + kGrowSlack > kMaxCapacity) return nullptr;
    // With capacity 1,500,000,000, doubling would give 3,000,000,000, so the size is cut to
    // 2,147,483,647, which still fits capacity_.
    const int64_t grown = std::min(std::max(need + kGrowSlack, int64_t{capacity_} * 2), kMaxCapacity);
    if (Read_pos_ == 0) {
      // Content at the start: realloc can extend a large block in place (remapping its
      // pages instead of copying them).
      auto* nb = static_cast<uint8_t*>(std::realloc(databuf, static_cast<size_t>(grown)));
      // A failed realloc leaves the old block valid, so databuf is replaced only after this test.
      if (!nb) return nullptr;
      databuf = nb;
    } else {
      // Consumed bytes sit in front of the content, and realloc would copy them too. A new block
      // takes the live bytes alone and starts them at 0.
      auto* nb = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(grown)));
      if (!nb) return nullptr;
      if (data_len_ > 0) std::memcpy(nb, front(), static_cast<size_t>(data_len_));
      std::free(databuf);
      databuf = nb;
    }
    capacity_ = static_cast<int32_t>(grown);
  } else if (Read_pos_ != 0) {
    // Enough room in total, but not at the tail. With capacity 100, Read_pos_ 60 and 30 bytes
    // held, a request for 20 slides the 30 bytes to the start and returns databuf + 30. The two
    // ranges can overlap, hence memmove.
    std::memmove(databuf, front(), static_cast<size_t>(data_len_));
  }
  Read_pos_ = 0;
  write_pos_ = data_len_;
  return databuf + write_pos_;
}

int32_t Tfifo_Mem_stream::Write(const void* Buffer, int32_t Count) {
  if (Count <= 0 || !Buffer) return 0;
  LockGuard g(iLock);
  const auto* src = static_cast<const uint8_t*>(Buffer);
  // A source inside our own buffer may be moved or freed by the append: copy it first.
  std::vector<uint8_t> own;
  // With no block yet there is nothing to overlap, so the null test comes first.
  if (databuf && src >= databuf && src < databuf + capacity_) {
    own.assign(src, src + Count);
    src = own.data();
  }
  uint8_t* dst = reserve_tail(Count);
  // -1 means no room could be made and nothing was appended; 0 is kept for a null buffer or a
  // count below 1.
  if (!dst) return -1;
  std::memcpy(dst, src, static_cast<size_t>(Count));
  write_pos_ += Count;
  data_len_ += Count;
  publish_length();
  return Count;
}

int32_t Tfifo_Mem_stream::Read(void* Buffer, int32_t Count) {
  if (Count <= 0 || !Buffer) return 0;
  LockGuard g(iLock);
  const int32_t n = std::min(Count, data_len_);
  if (n > 0) std::memcpy(Buffer, front(), static_cast<size_t>(n));
  return n;
}

// The queue has no separate read cursor: reads start at the oldest byte, so a seek moves nothing.
int64_t Tfifo_Mem_stream::Seek(int64_t, TSeekOrigin) { return 0; }

bool Tfifo_Mem_stream::SetSize(int64_t new_size) {
  if (new_size < 0 || new_size > kMaxCapacity) return false;
  LockGuard g(iLock);
  const auto n = static_cast<int32_t>(new_size);
  // Shrinking keeps the oldest n bytes and drops the newest ones, the opposite end from Delete.
  if (n <= data_len_) {
    data_len_ = n;
    write_pos_ = Read_pos_ + n;
    publish_length();
    return true;
  }
  const int32_t extra = n - data_len_;
  uint8_t* dst = reserve_tail(extra);
  if (!dst) return false;
  // The buffer may hold old content there; never hand it out as new bytes.
  std::memset(dst, 0, static_cast<size_t>(extra));
  write_pos_ += extra;
  data_len_ += extra;
  publish_length();
  return true;
}

void Tfifo_Mem_stream::Delete(int32_t Size) {
  if (Size < 1) return;
  LockGuard g(iLock);
  const int32_t n = std::min(Size, data_len_);
  // Emptying goes through Reset, which returns both positions to 0, so the next append has the
  // whole block, and can also release a large one.
  if (n == data_len_) {
    Reset(auto_compact_space);
    return;
  }
  Read_pos_ += n;
  data_len_ -= n;
  publish_length();
}

// Empties the queue. Pointers into the content must not be kept across this call, as compacting
// swaps the block.
void Tfifo_Mem_stream::Reset(bool auto_compact) {
  LockGuard g(iLock);
  Read_pos_ = write_pos_ = data_len_ = 0;
  publish_length();
  if (auto_compact && capacity_ > kCompactAbove) {
    // Give a burst's memory back; keep the large buffer when even the small one fails.
    if (auto* nb = static_cast<uint8_t*>(std::malloc(kCompactTo))) {
      std::free(databuf);
      databuf = nb;
      capacity_ = kCompactTo;
    }
  }
}

int32_t Tfifo_Mem_stream::Read_And_Remove(void* Buffer, int32_t Count) {
  if (Count < 1) return 0;
  LockGuard g(iLock);
  // One hold covers the copy and the removal, so no other thread can take the same bytes. A null
  // Buffer makes Read return 0, and Delete(0) then removes nothing.
  const int32_t n = Read(Buffer, Count);
  Delete(n);
  return n;
}

// Reads the published copy of the length without waiting for iLock. Another thread may change it
// at once, so code that acts on the length must hold the lock and use data_len_.
int32_t Tfifo_Mem_stream::DataLength() const { return length_.load(std::memory_order_acquire); }

int32_t Tfifo_Mem_stream::SpaceSize() const {
  LockGuard g(iLock);
  return capacity_;
}

int32_t Tfifo_Mem_stream::Read_pos() const {
  LockGuard g(iLock);
  return Read_pos_;
}

int32_t Tfifo_Mem_stream::write_pos() const {
  LockGuard g(iLock);
  return write_pos_;
}

// ---------------------------------------------------------------------------------------
// Typed reads and writes

int32_t Tfifo_Mem_stream::ReadInteger() {
  LockGuard g(iLock);
  if (data_len_ < 4) short_read();
  return static_cast<int32_t>(load_le32(ByteSpan(front(), 4)));
}

int64_t Tfifo_Mem_stream::Readint64() {
  LockGuard g(iLock);
  if (data_len_ < 8) short_read();
  return static_cast<int64_t>(load_le64(ByteSpan(front(), 8)));
}

uint16_t Tfifo_Mem_stream::ReadInt16() {
  LockGuard g(iLock);
  if (data_len_ < 2) short_read();
  return load_le16(ByteSpan(front(), 2));
}

// Expects a 32-bit little-endian length, then the text. The bytes 5 0 0 0 followed by "hello" give
// "hello", and all 9 bytes stay queued. A length of 0 or less gives an empty string.
ByteString Tfifo_Mem_stream::ReadString_Ex() {
  LockGuard g(iLock);
  if (data_len_ < 4) short_read();
  const int32_t len = static_cast<int32_t>(load_le32(ByteSpan(front(), 4)));
  if (len <= 0) return ByteString();
  // Subtracting from data_len_, already known to be at least 4, avoids the overflow that len + 4
  // could hit with a huge length prefix.
  if (data_len_ - 4 < len) short_read();
  return ByteString(front() + 4, static_cast<size_t>(len));
}

int32_t Tfifo_Mem_stream::ReadDataOffset(int32_t offset, void* dest, int32_t buflen) {
  LockGuard g(iLock);
  if (offset < 0) offset = 0;
  // With 10 bytes held, offset 7 and buflen 8, n is 3. A null dest skips the copy but still yields
  // the count.
  const int32_t n = static_cast<int32_t>(
      std::min<int64_t>(static_cast<int64_t>(data_len_) - offset, buflen));
  if (n > 0 && dest) std::memcpy(dest, front() + offset, static_cast<size_t>(n));
  return n;
}

int32_t Tfifo_Mem_stream::WriteInteger(int32_t v) {
  uint8_t b[4];
  store_le32(b, 0, static_cast<uint32_t>(v));
  return Write(b, 4);
}

int32_t Tfifo_Mem_stream::WriteInt64(int64_t v) {
  uint8_t b[8];
  store_le64(b, 0, static_cast<uint64_t>(v));
  return Write(b, 8);
}

int32_t Tfifo_Mem_stream::WriteBytes(std::span<const uint8_t> buf) {
  // Checked before the cast, which would otherwise turn an oversized span into a wrong or negative
  // count.
  if (buf.size() > static_cast<size_t>(kMaxCapacity)) return -1;
  return Write(buf.data(), static_cast<int32_t>(buf.size()));
}

int32_t Tfifo_Mem_stream::WriteDouble(double d) {
  const auto bits = std::bit_cast<uint64_t>(d);
  uint8_t b[8];
  // Most significant byte first, unlike the little-endian integer writers: 1.0 goes out as 3F F0
  // followed by six zero bytes.
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  return Write(b, 8);
}

Tfifo_Mem_stream& Tfifo_Mem_stream::WriteString(std::string_view buf) {
  if (!buf.empty() && buf.size() <= static_cast<size_t>(kMaxCapacity))
    Write(buf.data(), static_cast<int32_t>(buf.size()));
  return *this;
}

Tfifo_Mem_stream& Tfifo_Mem_stream::WriteString(std::string_view s1, std::string_view s2,
                                                std::string_view s3) {
  // Holding the lock across the three appends keeps another thread's bytes from landing between
  // the parts.
  LockGuard g(iLock);
  return WriteString(s1).WriteString(s2).WriteString(s3);
}

// ---------------------------------------------------------------------------------------
// Texts, tags and copies

int32_t Tfifo_Mem_stream::Pos(std::string_view tagstr, int32_t startpos) {
  if (tagstr.empty()) return -1;
  if (startpos < 0) startpos = 0;
  LockGuard g(iLock);
  // The 64-bit sum cannot overflow for a large startpos, and passing this test keeps the search
  // range inside the content.
  if (static_cast<int64_t>(data_len_) < static_cast<int64_t>(startpos) + static_cast<int64_t>(tagstr.size()))
    return -1;
  const uint8_t* base = front();
  const uint8_t* hit =
      detail::find_tag(base + startpos, static_cast<size_t>(data_len_ - startpos), tagstr);
  return hit ? static_cast<int32_t>(hit - base) : -1;
}

int32_t Tfifo_Mem_stream::lastPos(std::string_view tag) {
  if (tag.empty()) return -1;
  LockGuard g(iLock);
  if (data_len_ == 0) return -1;
  std::string_view content(reinterpret_cast<const char*>(front()), static_cast<size_t>(data_len_));
  const size_t p = content.rfind(tag);
  return p == std::string_view::npos ? -1 : static_cast<int32_t>(p);
}

// Takes the text before the tag and removes both: "ab,cd" cut at "," returns "ab" and leaves "cd".
// startpos only moves where the search begins; the returned text still starts at the oldest byte.
// Without a match, need_tag decides between leaving everything and taking everything.
ByteString Tfifo_Mem_stream::cut(std::string_view tagstr, int32_t startpos, bool need_tag) {
  // Content shorter than the tag stays queued even when need_tag is false: one byte held and a
  // two-byte tag give an empty string and remove nothing.
  if (static_cast<size_t>(DataLength()) < tagstr.size()) return ByteString();
  LockGuard g(iLock);
  // The search and the removal share one hold, so the offset found is still right when Delete uses
  // it.
  const int32_t p = Pos(tagstr, startpos);
  if (p < 0) {
    if (need_tag) return ByteString();
    ByteString all;
    if (data_len_ >= 1) all = ByteString(front(), static_cast<size_t>(data_len_));
    Reset(auto_compact_space);
    return all;
  }
  ByteString text(front(), static_cast<size_t>(p));
  Delete(p + static_cast<int32_t>(tagstr.size()));
  return text;
}

ByteString Tfifo_Mem_stream::fsc(std::string_view tagstr, int32_t startpos) {
  return cut(tagstr, startpos, false);
}

ByteString Tfifo_Mem_stream::fsc_Exists(std::string_view tagstr, int32_t startpos) {
  return cut(tagstr, startpos, true);
}

ByteString Tfifo_Mem_stream::asString(int32_t len) {
  LockGuard g(iLock);
  // A len of 0 or less, or beyond the content, means all of it. Nothing is removed.
  const int32_t n = (len <= 0 || len > data_len_) ? data_len_ : len;
  return ByteString(front(), static_cast<size_t>(n));
}

std::vector<uint8_t> Tfifo_Mem_stream::AsBytes(int32_t len) {
  LockGuard g(iLock);
  const int32_t n = (len <= 0 || len > data_len_) ? data_len_ : len;
  return std::vector<uint8_t>(front(), front() + n);
}

void Tfifo_Mem_stream::MoveTo(Tfifo_Mem_stream& Mem) {
  if (&Mem == this) return;  // appending our content to ourselves and consuming it: no change
  // Both locks at once, in a deadlock-free order: two streams moving into each other from
  // two threads must not each hold one lock and wait for the other.
  std::scoped_lock both(iLock, Mem.iLock);
  if (data_len_ == 0) return;
  const int32_t n = Mem.Write(front(), data_len_);
  // Bytes leave this queue only after the other one has accepted them; when its Write returns -1,
  // the content stays here.
  if (n > 0) Delete(n);
}

void Tfifo_Mem_stream::SwapContent(Tfifo_Mem_stream& other) {
  if (&other == this) return;
  std::scoped_lock both(iLock, other.iLock);
  // The blocks change owners without copying a byte. Capacity and positions must travel with their
  // block, and both published lengths need refreshing. auto_compact_space stays with each object.
  std::swap(databuf, other.databuf);
  std::swap(capacity_, other.capacity_);
  std::swap(Read_pos_, other.Read_pos_);
  std::swap(write_pos_, other.write_pos_);
  std::swap(data_len_, other.data_len_);
  publish_length();
  other.publish_length();
}

// Appends up to len bytes, or everything left when len is negative, and returns the number
// appended. A FIFO source keeps its content, while another stream is read through its own Read.
int32_t Tfifo_Mem_stream::CopyStream(TStream& st, int32_t len) {
  if (auto* fifo = dynamic_cast<Tfifo_Mem_stream*>(&st)) {
    if (fifo == this) {
      LockGuard g(iLock);
      const int32_t n = len < 0 ? data_len_ : std::min(len, data_len_);
      if (n <= 0) return 0;
      // Write copies a source inside our own buffer before the append can move it.
      return std::max(Write(front(), n), 0);
    }
    // The source is read in place, so hold its lock too: its owner may append meanwhile.
    std::scoped_lock both(iLock, fifo->iLock);
    const int32_t n = len < 0 ? fifo->data_len_ : std::min(len, fifo->data_len_);
    if (n <= 0) return 0;
    // Write reports failure as -1; max turns that into 0 bytes copied.
    return std::max(Write(fifo->front(), n), 0);
  }
  int64_t want = len;
  if (len < 0) want = st.Size() - st.Position();
  want = std::clamp<int64_t>(want, 0, kMaxCapacity);
  uint8_t chunk[8192];
  int32_t total = 0;
  while (total < want) {
    const auto ask = static_cast<int32_t>(std::min<int64_t>(sizeof chunk, want - total));
    const int32_t got = st.Read(chunk, ask);
    if (got < 1) break;
    // iLock is taken separately for each chunk here, so other threads' appends can fall between
    // chunks. A failed append ends the copy, and total counts only the chunks that went in.
    if (Write(chunk, got) != got) break;
    total += got;
  }
  return total;
}

int32_t Tfifo_Mem_stream::WriteStream(TStream& st, int32_t Write_Size) {
  const int64_t left = st.Size() - st.Position();
  // A negative Write_Size, or a position beyond the stream's size, becomes 0 and ends the call
  // below.
  const auto n = static_cast<int32_t>(std::clamp<int64_t>(std::min<int64_t>(Write_Size, left), 0,
                                                          kMaxCapacity));
  if (n <= 0) return 0;
  // A FIFO reads from its front every time, so chunked reads would repeat the first chunk:
  // copy it in place instead.
  if (dynamic_cast<Tfifo_Mem_stream*>(&st)) {
    CopyStream(st, n);
    return n;
  }
  uint8_t chunk[32768];
  int32_t done = 0;
  while (done < n) {
    const int32_t ask = std::min<int32_t>(static_cast<int32_t>(sizeof chunk), n - done);
    const int32_t got = st.Read(chunk, ask);
    if (got > 0) Write(chunk, got);
    // A short read is taken as the end of the source; the bytes it did deliver have already been
    // appended.
    if (got < ask) break;
    done += got;
  }
  return n;
}

int32_t Tfifo_Mem_stream::WriteDataToSTDOUT(int32_t) { return DataLength(); }

}  // namespace qelt
