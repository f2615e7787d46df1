/*
 * Buffers bytes between producers and consumers, and reads bit fields from a finished block. The
 * ring buffer keeps a read position, a write position and a length under one lock, and splits each
 * copy in two where the content wraps. The FIFO list and the block stream add record boundaries on
 * top of a growing stream, one with a separate queue of lengths, the other with an 8-byte header
 * before each payload. The pools hand out idle streams and memory blocks before making new ones,
 * and the bit reader keeps a cursor over borrowed data.
 */
#include "foundation/containers/ext_mem_buffers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "foundation/bytes/byte_order.h"
#include "foundation/containers/ext_mem_search.h"
#include "foundation/process/ex_funcs_process.h"

namespace qelt {


// ---------------------------------------------------------------------------------------
// TYQ_Ring_mem_buf

TYQ_Ring_mem_buf::TYQ_Ring_mem_buf(int32_t BufferSize) : FCapacity(BufferSize) {
  // The capacity is the divisor in every wrap calculation, so zero must be refused here.
  if (BufferSize < 1) {
    throw std::invalid_argument("TYQ_Ring_mem_buf capacity must be positive: " +
                                std::to_string(BufferSize));
  }
  FBuffer = std::make_unique<uint8_t[]>(static_cast<size_t>(BufferSize));
}

// Stores as much as fits and returns that number, so a short result means the ring became full.
// With capacity 10, write position 8 and 5 bytes to store, 2 go to positions 8 and 9, 3 go to 0 to
// 2, and the position ends at 3.
int32_t TYQ_Ring_mem_buf::Write(const void* Buffer, int32_t Count) {
  if (Count <= 0 || !Buffer) return 0;
  LockGuard g(FLock);
  const int32_t n = std::min(Count, FCapacity - FDataLen);
  if (n <= 0) return 0;
  const auto* src = static_cast<const uint8_t*>(Buffer);
  const int32_t first = std::min(n, FCapacity - FWritePos);
  std::memcpy(FBuffer.get() + FWritePos, src, static_cast<size_t>(first));
  if (n > first) std::memcpy(FBuffer.get(), src + first, static_cast<size_t>(n - first));
  // The sum is formed in 64 bits because position plus count can exceed int32_t in a very large
  // ring.
  FWritePos = static_cast<int32_t>((static_cast<int64_t>(FWritePos) + n) % FCapacity);
  FDataLen += n;
  return n;
}

int32_t TYQ_Ring_mem_buf::WriteBytes(std::span<const uint8_t> Buffer) {
  // A span longer than int32_t can count is cut to the maximum; a ring cannot hold more than that
  // anyway.
  const auto n = static_cast<int32_t>(
      std::min<size_t>(Buffer.size(), static_cast<size_t>(std::numeric_limits<int32_t>::max())));
  return Write(Buffer.data(), n);
}

// The caller holds FLock and passes a non-negative offset, counted from the oldest byte. Nothing
// is consumed: the read position moves only in drop. Asking for more than is stored gives the
// shorter length.
int32_t TYQ_Ring_mem_buf::copy_out(int32_t offset, void* dest, int32_t wanted) const {
  const int32_t n = std::min(wanted, FDataLen - offset);
  if (n <= 0) return 0;
  const auto start = static_cast<int32_t>((static_cast<int64_t>(FReadPos) + offset) % FCapacity);
  const int32_t first = std::min(n, FCapacity - start);
  auto* d = static_cast<uint8_t*>(dest);
  std::memcpy(d, FBuffer.get() + start, static_cast<size_t>(first));
  if (n > first) std::memcpy(d + first, FBuffer.get(), static_cast<size_t>(n - first));
  return n;
}

// The caller holds FLock and passes at most FDataLen, or the length would become negative.
void TYQ_Ring_mem_buf::drop(int32_t n) {
  if (n <= 0) return;
  FReadPos = static_cast<int32_t>((static_cast<int64_t>(FReadPos) + n) % FCapacity);
  FDataLen -= n;
  // Rewinding an empty ring lets the next content start at the front and stay in one run for as
  // long as possible.
  if (FDataLen == 0) FReadPos = FWritePos = 0;
}

int32_t TYQ_Ring_mem_buf::Read(void* Buffer, int32_t Count) {
  if (Count <= 0 || !Buffer) return 0;
  LockGuard g(FLock);
  return copy_out(0, Buffer, Count);
}

int32_t TYQ_Ring_mem_buf::Read_And_Remove(void* Buffer, int32_t Count) {
  if (Count <= 0 || !Buffer) return 0;
  // Copy and removal share one hold, so two consumers cannot receive the same bytes.
  LockGuard g(FLock);
  const int32_t n = copy_out(0, Buffer, Count);
  drop(n);
  return n;
}

int32_t TYQ_Ring_mem_buf::ReadDataOffset(int32_t Offset, void* Dest, int32_t BufferLen) {
  if (Offset < 0 || !Dest || BufferLen <= 0) return 0;
  LockGuard g(FLock);
  if (Offset >= FDataLen) return 0;
  return copy_out(Offset, Dest, BufferLen);
}

void TYQ_Ring_mem_buf::Delete(int32_t Count) {
  if (Count <= 0) return;
  LockGuard g(FLock);
  drop(std::min(Count, FDataLen));
}

void TYQ_Ring_mem_buf::Reset() {
  LockGuard g(FLock);
  FReadPos = FWritePos = FDataLen = 0;
}

// The lock makes the reading consistent, but another thread may change the ring as soon as it is
// released. This holds for the other state queries too.
int32_t TYQ_Ring_mem_buf::DataLength() const {
  LockGuard g(FLock);
  return FDataLen;
}

int32_t TYQ_Ring_mem_buf::FreeSpace() const {
  LockGuard g(FLock);
  return FCapacity - FDataLen;
}

bool TYQ_Ring_mem_buf::IsEmpty() const {
  LockGuard g(FLock);
  return FDataLen == 0;
}

bool TYQ_Ring_mem_buf::IsFull() const {
  LockGuard g(FLock);
  return FDataLen == FCapacity;
}

// Returns an offset from the oldest byte, or -1. The three searches run in ascending order of
// offset, so the first hit is the earliest one at or after StartPos.
int32_t TYQ_Ring_mem_buf::Pos(std::string_view TagStr, int32_t StartPos) {
  if (TagStr.empty()) return -1;
  if (StartPos < 0) StartPos = 0;
  const auto tl = static_cast<int64_t>(TagStr.size());
  LockGuard g(FLock);
  // The subtraction is signed and 64 bits wide, so a tag longer than the content gives a negative
  // number and ends the search.
  if (FDataLen - tl < StartPos) return -1;
  const auto last = static_cast<int32_t>(FDataLen - tl);  // last candidate offset
  const uint8_t* b = FBuffer.get();
  // The content is at most two runs: [FReadPos, FReadPos + seg1) and [0, FDataLen - seg1).
  const int32_t seg1 = std::min(FDataLen, FCapacity - FReadPos);
  // Candidates wholly inside the first run.
  if (StartPos + tl <= seg1) {
    const uint8_t* hit =
        detail::find_tag(b + FReadPos + StartPos, static_cast<size_t>(seg1 - StartPos), TagStr);
    if (hit) return static_cast<int32_t>(hit - (b + FReadPos));
  }
  // Candidates that start in the first run and end in the second: compared across the wrap.
  const auto straddle_from = static_cast<int32_t>(std::max<int64_t>(StartPos, seg1 - tl + 1));
  // With a first run of 4 bytes and a 3-byte tag, offsets 2 and 3 are tried, as far as the content
  // reaches. If the content does not wrap, the last candidate lies before the first offset tried
  // and the loop does not run.
  const int32_t straddle_to = std::min(last, seg1 - 1);
  for (int32_t o = straddle_from; o <= straddle_to; ++o) {
    bool eq = true;
    for (int64_t i = 0; i < tl && eq; ++i) {
      const auto at = static_cast<int32_t>((FReadPos + o + i) % FCapacity);
      eq = b[at] == static_cast<uint8_t>(TagStr[static_cast<size_t>(i)]);
    }
    if (eq) return o;
  }
  // Candidates wholly inside the second run.
  const int32_t o2 = std::max(StartPos, seg1);
  if (o2 <= last) {
    const int32_t from = o2 - seg1;
    const uint8_t* hit = detail::find_tag(b + from, static_cast<size_t>(FDataLen - o2), TagStr);
    // The second run starts at the front of the buffer, so its index plus the first run's length
    // is the offset.
    if (hit) return seg1 + static_cast<int32_t>(hit - b);
  }
  return -1;
}

std::vector<uint8_t> TYQ_Ring_mem_buf::AsBytes(int32_t Count) {
  if (Count < 0) return {};
  LockGuard g(FLock);
  // A count of 0 means all stored bytes; a larger count is cut to what is there. The bytes stay in
  // the ring.
  const int32_t n = Count == 0 ? FDataLen : std::min(Count, FDataLen);
  std::vector<uint8_t> out(static_cast<size_t>(n));
  if (n > 0) copy_out(0, out.data(), n);
  return out;
}

// ---------------------------------------------------------------------------------------
// TYQ_Stack_Buf

void TYQ_Stack_Buf::Init(void* buffer, int32_t cap) {
  // The memory is borrowed and must outlive its use here. A null buffer gets capacity 0, which
  // makes Append refuse everything.
  buf = static_cast<char*>(buffer);
  capacity = buffer ? std::max(cap, 0) : 0;
  used = 0;
}

bool TYQ_Stack_Buf::Append(const void* p, int32_t len) {
  // The piece is added whole or not at all. The comparison keeps at least one byte of the capacity
  // unused: a capacity of 8 takes 7 bytes at most.
  if (len <= 0 || !p || static_cast<int64_t>(used) + len >= capacity) return false;
  std::memcpy(buf + used, p, static_cast<size_t>(len));
  used += len;
  return true;
}

bool TYQ_Stack_Buf::AppendStr(std::string_view s) {
  if (s.empty() || s.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    return false;
  return Append(s.data(), static_cast<int32_t>(s.size()));
}

// AppendStr stands before the && so that later parts are still tried after an earlier one failed;
// the result is true only if no attempt failed. Empty s2 and s3 are passed over, while an empty s1
// makes the result false.
bool TYQ_Stack_Buf::AppendStrs(std::string_view s1, std::string_view s2, std::string_view s3) {
  bool ok = AppendStr(s1);
  if (!s2.empty()) ok = AppendStr(s2) && ok;
  if (!s3.empty()) ok = AppendStr(s3) && ok;
  return ok;
}

bool TYQ_Stack_Buf::AppendBytes(std::span<const uint8_t> b) {
  if (b.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return false;
  return Append(b.data(), static_cast<int32_t>(b.size()));
}

void TYQ_Stack_Buf::Cut(int32_t n) {
  if (n <= 0) return;
  // Cutting more than is stored empties the buffer instead of making the length negative.
  used = n >= used ? 0 : used - n;
}

// ---------------------------------------------------------------------------------------
// TMem_Stream_Pool

void TMem_Stream_Pool::Push(std::unique_ptr<Tfifo_Mem_stream> obj) {
  // Ownership passes to the pool, so a stream that is not kept is destroyed on return.
  if (!obj) return;
  LockGuard g(lock);
  if (list.size() > static_cast<size_t>(std::max(Pool_Size.load(), 0))) return;  // freed
  try {
    obj->Reset(true);
  } catch (...) {
    return;  // a stream that cannot be emptied is not reused
  }
  list.push_back(std::move(obj));
}

// Takes the most recently returned stream. BaseSize matters only when the pool is empty and a new
// stream is made. Creating and resetting happen outside the lock, so other threads are not held
// up. An inactive pool gives null.
std::unique_ptr<Tfifo_Mem_stream> TMem_Stream_Pool::Pop(int32_t BaseSize) {
  if (!Active) return nullptr;
  std::unique_ptr<Tfifo_Mem_stream> s;
  {
    LockGuard g(lock);
    if (!list.empty()) {
      s = std::move(list.back());
      list.pop_back();
    }
  }
  if (!s) s = std::make_unique<Tfifo_Mem_stream>(BaseSize);
  s->Reset(true);
  return s;
}

int32_t TMem_Stream_Pool::Length() {
  LockGuard g(lock);
  return static_cast<int32_t>(list.size());
}

namespace {
std::atomic<TMem_Stream_Pool*> g_mem_stream_pool{nullptr};
}

TMem_Stream_Pool* mem_stream_pool() noexcept {
  return g_mem_stream_pool.load(std::memory_order_acquire);
}

void init_mem_stream_pool() {
  // On a low-resource host no pool is created, so users of mem_stream_pool() must be ready for
  // null.
  if (os_info.low_resource || mem_stream_pool()) return;
  g_mem_stream_pool.store(new TMem_Stream_Pool(), std::memory_order_release);
  // The pointer is exchanged for null before the pool is deleted, so a later lookup gets null and
  // not the address of a freed pool.
  add_shutdown_hook([] { delete g_mem_stream_pool.exchange(nullptr, std::memory_order_acq_rel); });
}

// ---------------------------------------------------------------------------------------
// TFifo_Mem_Data_List

void TFifo_Mem_Data_List::Add_Data(const void* Data, int32_t Datalen) {
  if (!Data || Datalen <= 0) return;
  // The hold covers both the bytes and the queue of lengths, which must change together. A length
  // is queued only after the whole record was written.
  auto h = buf.Hold();
  if (buf.Write(Data, Datalen) == Datalen) List.push_back(Datalen);
}

int32_t TFifo_Mem_Data_List::Query_FirstData_Len() {
  auto h = buf.Hold();
  // Add_Data refuses empty records, so 0 can only mean that nothing is queued.
  return List.empty() ? 0 : List.front();
}

// Delivers one whole record or nothing. A 10-byte record with room for 8 returns -1 and stays
// queued, so the caller can retry with a larger buffer; 0 means the queue is empty.
int32_t TFifo_Mem_Data_List::Get_Data(void* Data, int32_t Datalen) {
  auto h = buf.Hold();
  if (List.empty()) return 0;
  const int32_t n = List.front();
  if (Datalen < n || !Data) return -1;
  buf.Read_And_Remove(Data, n);
  List.pop_front();
  return n;
}

void TFifo_Mem_Data_List::Reset() {
  auto h = buf.Hold();
  // Lengths and bytes are dropped under one hold, since a leftover length would describe bytes
  // that are gone.
  List.clear();
  buf.Reset(buf.auto_compact_space);
}

// ---------------------------------------------------------------------------------------
// Tmem_block_list

Tmem_block_list::Tmem_block_list()
    : CreateNew([] { return std::malloc(kDefaultBlockSize); }),
      FreeIt([](void* p) { std::free(p); }) {}

// Frees only the blocks lying in the list; one taken by Pop and not pushed back belongs to its
// user. FreeIt must match whatever allocated the blocks, as free matches malloc in the default
// pair.
Tmem_block_list::~Tmem_block_list() {
  for (void* p : blocks) {
    if (FreeIt) FreeIt(p);
  }
}

void Tmem_block_list::Push(void* P) { blocks.push_back(P); }

void* Tmem_block_list::Pop() {
  // May return null: when no CreateNew is set, or when the allocation itself fails.
  if (blocks.empty()) return CreateNew ? CreateNew() : nullptr;
  void* p = blocks.front();
  blocks.pop_front();
  return p;
}

// ---------------------------------------------------------------------------------------
// TBlock_Data_Stream

bool TBlock_Data_Stream::WriteBlock(const void* Data, int32_t datalen) {
  // An empty block is valid and consists of the header alone; a null pointer is accepted only with
  // length 0.
  if (datalen < 0 || (datalen > 0 && !Data)) return false;
  uint8_t head[8];
  // Each block starts with the magic number and the payload length, both 32-bit little-endian, so
  // 5 bytes of payload occupy 13 in the stream.
  store_le32(head, 0, static_cast<uint32_t>(kMagic));
  store_le32(head, 4, static_cast<uint32_t>(datalen));
  auto h = Hold();
  const int32_t before = DataLength();
  if (Write(head, 8) != 8) return false;
  if (datalen > 0 && Write(Data, datalen) != datalen) {
    SetSize(before);  // no half block left behind
    return false;
  }
  return true;
}

// Returns the size of header and payload, 0 while the block is incomplete, or -1 after a bad
// header. Data points into the stream itself, so it is usable only while the hold lasts and the
// stream is unchanged. Nothing is removed: the caller deletes the returned number of bytes when
// done.
int32_t TBlock_Data_Stream::ReadBlock(const Held& h, const uint8_t*& Data, int32_t& Datalen) {
  Data = nullptr;
  Datalen = 0;
  Tfifo_Mem_stream& s = h.stream();
  const int32_t held = s.DataLength();
  if (held < 8) return 0;
  const uint8_t* p = h.DataPointer(0);
  const ByteSpan head(p, 8);
  // A stored length above INT32_MAX turns negative here and is refused together with a wrong magic
  // number.
  const auto len = static_cast<int32_t>(load_le32(head, 4));
  if (static_cast<int32_t>(load_le32(head, 0)) != kMagic || len < 0) {
    s.Reset(s.auto_compact_space);  // not a block boundary: nothing here can be trusted
    return -1;
  }
  // With 12 bytes held and a length of 5, only 4 payload bytes are present, so the header stays
  // for the next attempt.
  if (static_cast<int64_t>(held) - 8 < len) return 0;  // the rest has not arrived yet
  Data = p + 8;
  Datalen = len;
  return len + 8;
}

bool TBlock_Data_Stream::ReadBlock(std::vector<uint8_t>& Buf) {
  auto h = Hold();
  const uint8_t* data = nullptr;
  int32_t len = 0;
  const int32_t whole = ReadBlock(h, data, len);
  if (whole <= 0) return false;
  // The payload is copied before Delete, which may invalidate the pointer. When no block is
  // delivered, Buf keeps its old contents.
  Buf.assign(data, data + len);
  Delete(whole);
  return true;
}

TYQ_Data_Stream_In_Stack::TYQ_Data_Stream_In_Stack(void* /*StackBuf*/, int32_t /*buflen*/)
    : Tfifo_Mem_stream(0) {}

// ---------------------------------------------------------------------------------------
// TData_Block

void TData_Block::CopyData(const void* xData, int32_t len) {
  if (len < 0) return;
  const auto* src = static_cast<const uint8_t*>(xData);
  // When the source is the buffer's own start the bytes are already in place, and only Datalen
  // changes. A null source likewise sets the length without copying.
  const bool self = !DataBuf.empty() && src == DataBuf.data();
  // A source inside the buffer is at most its length, so it never grows here; memmove
  // handles the overlap.
  if (DataBuf.size() < static_cast<size_t>(len)) DataBuf.resize(static_cast<size_t>(len));
  Datalen = len;
  if (!self && src && len > 0) std::memmove(DataBuf.data(), src, static_cast<size_t>(len));
}

void TData_Block::SetBufSize(int32_t Size) {
  if (Size < 0) return;
  if (DataBuf.size() != static_cast<size_t>(Size)) DataBuf.resize(static_cast<size_t>(Size));
  // Shrinking cuts the data length to the new size; enlarging leaves it alone, so the added room
  // does not count as data.
  Datalen = std::min(Datalen, Size);
}

// ---------------------------------------------------------------------------------------
// TBitStream

void TBitStream::init_Data(const void* xdata, uint32_t xLen) {
  // The bytes are borrowed and must outlive the reader. Null data gets length 0, so every read
  // yields zero bits.
  Data = static_cast<const uint8_t*>(xdata);
  Len = xdata ? xLen : 0;
  bitPos = 0;
  bytepos = 0;
}

void TBitStream::set_position(uint32_t p) {
  bytepos = p;
  // The position is given in bytes. Where eight times that would overflow, the bit position is
  // pinned to the maximum.
  bitPos = p <= std::numeric_limits<uint32_t>::max() / 8 ? p * 8 : std::numeric_limits<uint32_t>::max();
}

void TBitStream::advance(uint64_t bits) {
  // Adding in 64 bits and capping keeps a cursor far past the end from wrapping round to the
  // start.
  const uint64_t np = std::min<uint64_t>(bitPos + bits, std::numeric_limits<uint32_t>::max());
  bitPos = static_cast<uint32_t>(np);
  bytepos = bitPos / 8;
}

// Reads from the most significant bit down: on the byte 0xB4 (10110100), 3 bits give 5 and the
// next 5 give 20. Bits past the end read as 0 and the cursor still advances. A count outside 1 to
// 32 returns 0 without moving it.
uint32_t TBitStream::Read_Bits(int32_t bit_count) {
  if (bit_count < 1 || bit_count > 32) return 0;
  uint32_t v = 0;
  for (int32_t i = 0; i < bit_count; ++i) {
    const uint64_t at = static_cast<uint64_t>(bitPos) + i;
    uint32_t bit = 0;
    if (at < static_cast<uint64_t>(Len) * 8) bit = (Data[at / 8] >> (7 - at % 8)) & 1u;
    v = (v << 1) | bit;
  }
  advance(static_cast<uint64_t>(bit_count));
  return v;
}

void TBitStream::skip_bits(int32_t bit_count) {
  if (bit_count > 0) advance(static_cast<uint64_t>(bit_count));
}

// Decodes an unsigned Exp-Golomb code: n zeros, a one, then n more bits added to 2^n - 1. For
// 00101, n is 2 and the last bits are 01, giving 3 + 1 = 4. The loop stops at 32 zeros or at the
// end of the data, so bad input cannot run on.
uint32_t TBitStream::Read_UE() {
  int32_t zeros = 0;
  bool one = false;
  while (zeros < 32 && !is_End()) {
    if (Read_Bits(1) != 0) {
      one = true;
      break;
    }
    ++zeros;
  }
  if (!one) skip_bits(1);  // the marker bit after 32 zeros
  if (zeros == 0) return 0;
  // Computed in 64 bits because 32 zeros would shift a 32-bit one out of range; a larger sum is
  // capped at the 32-bit maximum.
  const uint64_t v = (uint64_t{1} << zeros) - 1 + Read_Bits(zeros);
  return static_cast<uint32_t>(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max()));
}

// Maps the unsigned code to alternating signs, odd to positive and even to zero or negative: 1, 2,
// 3, 4 become 1, -1, 2, -2.
int32_t TBitStream::Read_se() {
  const uint32_t k = Read_UE();
  if (k & 1u) return static_cast<int32_t>((static_cast<uint64_t>(k) + 1) / 2);
  return -static_cast<int32_t>(k / 2);
}

}  // namespace qelt
