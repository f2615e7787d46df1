/*
 * Stores records and 64-bit integers in contiguous blocks that are shifted on insert and delete
 * and enlarged when full. The record list and the two locked integer lists do each operation under
 * a lock that the same thread may take again, which lets compound operations call the simpler ones
 * while holding it. TIntegerList and TInt64List are thin fronts over IntBlockList, whose slot 0 is
 * the count. The stack variant works on a caller's block without a lock and mirrors its count into
 * the block's first four bytes.
 */
#include "foundation/containers/ext_list_vector.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <mutex>

#include "foundation/text/ex_funcs_num.h"
#include "foundation/text/ex_funcs_text.h"

namespace qelt {

// The raw forms are little-endian; on such a host they are the memory layout itself.
static_assert(std::endian::native == std::endian::little);

// ---------------------------------------------------------------------------------------
// TVector_List

TVector_List::TVector_List(int32_t fVector_item_Size)
    : Vector_item_Size(fVector_item_Size <= 0 ? 8 : fVector_item_Size) {
  // Room for 64 records is taken at once, 512 bytes for the default size of 8, with nothing to
  // keep because the count is still 0.
  reallocate(static_cast<size_t>(Vector_item_Size) * 64, 0);
}

TVector_List::~TVector_List() {
  LockGuard g(lock);
  Vector_list_length.store(0, std::memory_order_release);
}

int32_t TVector_List::capacity_bytes() {
  LockGuard g(lock);
  return static_cast<int32_t>(Vector_Buf_Size);
}

// The kept bytes are copied before the old block is released by the move assignment. Keep must fit
// in both blocks, and every address handed out earlier becomes invalid.
void TVector_List::reallocate(size_t bytes, size_t keep) {
  // new[] of bytes leaves them unset: no pass over the block at any optimisation level.
  std::unique_ptr<uint8_t[]> block(new uint8_t[bytes]);
  if (keep) std::memcpy(block.get(), Vector_Buf.get(), keep);
  Vector_Buf = std::move(block);
  Vector_Buf_Size = bytes;
}

// Called with the lock held. Growth goes to count + 128 records, so single appends rarely
// reallocate: a full list of 64 eight-byte items needs 520 bytes, gets 1536 and carries over the
// 512 in use.
void TVector_List::grow_for(int32_t items) {
  const size_t need = static_cast<size_t>(items) * Vector_item_Size;
  if (Vector_Buf_Size < need) {
    reallocate(static_cast<size_t>(count() + 128) * Vector_item_Size, RAW_Buf_Size());
  }
}

int32_t TVector_List::Add(const void* P) {
  if (!P) return count();
  LockGuard g(lock);
  const int32_t n = count();
  grow_for(n + 1);
  std::memcpy(Vector_Buf.get() + static_cast<size_t>(n) * Vector_item_Size, P,
              Vector_item_Size);
  // The count is published after the record is in place. This release store pairs with the acquire
  // load in count(), which is read without the lock.
  Vector_list_length.store(n + 1, std::memory_order_release);
  return n + 1;
}

int32_t TVector_List::InsertBefore(int32_t index, const void* P) {
  LockGuard g(lock);
  const int32_t n = count();
  // An index equal to the count is refused, so this cannot append, not even to an empty list; the
  // unchanged count is returned.
  if (!P || index < 0 || index >= n) return n;
  grow_for(n + 1);
  uint8_t* base = Vector_Buf.get();
  const size_t sz = Vector_item_Size;
  // Source and destination overlap, hence memmove. With 5 items and index 2, records 2 to 4 move
  // to 3 to 5 and slot 2 is then overwritten.
  std::memmove(base + (index + 1) * sz, base + index * sz, (n - index) * sz);
  std::memcpy(base + index * sz, P, sz);
  Vector_list_length.store(n + 1, std::memory_order_release);
  return n + 1;
}

// Closes the gap by sliding the later records down one slot; the capacity stays as it is. Deleting
// the last item moves zero bytes and just lowers the count. Remove and pop_first call this while
// already holding the lock.
int32_t TVector_List::Delete(int32_t I) {
  LockGuard g(lock);
  const int32_t n = count();
  if (I < 0 || I >= n) return n;
  uint8_t* base = Vector_Buf.get();
  const size_t sz = Vector_item_Size;
  std::memmove(base + I * sz, base + (I + 1) * sz, (n - I - 1) * sz);
  Vector_list_length.store(n - 1, std::memory_order_release);
  return n;
}

bool TVector_List::Remove(const void* P) {
  if (!P) return false;
  LockGuard g(lock);
  const auto* p = static_cast<const uint8_t*>(P);
  const uint8_t* base = Vector_Buf.get();
  // Compare as integers: P may point anywhere, not only into our storage.
  const auto pi = reinterpret_cast<uintptr_t>(p);
  const auto bi = reinterpret_cast<uintptr_t>(base);
  if (pi < bi || pi >= bi + Vector_Buf_Size) return false;
  // The division accepts an address anywhere within a record: with 16-byte records, 40 bytes into
  // the storage selects item 2. The test against the count then refuses addresses in the spare
  // room behind the last item.
  const auto idx = static_cast<int32_t>((pi - bi) / Vector_item_Size);
  if (idx >= count()) return false;
  Delete(idx);
  return true;
}

void* TVector_List::ItemOf(int32_t i) {
  LockGuard g(lock);
  if (i < 0 || i >= count()) return nullptr;
  return Vector_Buf.get() + static_cast<size_t>(i) * Vector_item_Size;
}

void* TVector_List::First() { return ItemOf(0); }

void* TVector_List::Last() {
  LockGuard g(lock);
  // On an empty list the index is -1, which ItemOf answers with null. Holding the lock here keeps
  // the count and the lookup consistent.
  return ItemOf(count() - 1);
}

void* TVector_List::pop_first(bool removeIt) {
  LockGuard g(lock);
  if (!removeIt) return First();
  if (count() == 0) return nullptr;
  // The copy must come before Delete(0), which slides the second record over the first.
  popped_.assign(Vector_Buf.get(), Vector_Buf.get() + Vector_item_Size);
  Delete(0);
  return popped_.data();
}

void TVector_List::Clear() {
  LockGuard g(lock);
  Vector_list_length.store(0, std::memory_order_release);
}

uint32_t TVector_List::RAW_Buf_Size() const noexcept {
  return static_cast<uint32_t>(count()) * static_cast<uint32_t>(Vector_item_Size);
}

// The callback runs under the lock and may change the list from the same thread, so the count and
// the storage address are read afresh for each item. Its return value is ignored; DoNext alone
// decides whether to go on.
void* TVector_List::ForEach(const TVector_Foreach_func& each_func, int64_t tag_int) {
  if (!each_func) return nullptr;
  LockGuard g(lock);
  void* last = nullptr;
  for (int32_t i = 0; i < count(); ++i) {
    last = Vector_Buf.get() + static_cast<size_t>(i) * Vector_item_Size;
    bool DoNext = true;
    each_func(i, last, tag_int, DoNext);
    if (!DoNext) break;
  }
  return last;
}

// Takes over L's full capacity, not just the bytes in use, so this list's storage may shrink as
// well as grow. std::scoped_lock acquires both locks without deadlock even when two threads copy
// the same pair of lists in opposite directions.
void TVector_List::CopyFrom(TVector_List& L) {
  if (&L == this) return;
  // Both locks: the source may be changing on another thread.
  std::scoped_lock g(lock, L.lock);
  if (Vector_Buf_Size != L.Vector_Buf_Size) reallocate(L.Vector_Buf_Size, 0);
  std::memcpy(Vector_Buf.get(), L.Vector_Buf.get(), Vector_Buf_Size);
  Vector_item_Size = L.Vector_item_Size;
  Vector_list_length.store(L.count(), std::memory_order_release);
}

int32_t TVector_List::raw_copy_data(const void* data, int32_t datalen) {
  LockGuard g(lock);
  // Less than one whole item leaves the present contents untouched.
  if (!data || datalen < Vector_item_Size) return 0;
  const int32_t n = datalen / Vector_item_Size;
  const size_t bytes = static_cast<size_t>(n) * Vector_item_Size;
  // Four spare records follow the data and are zeroed. With 8-byte items and 30 bytes given, 3
  // items are stored, the last 6 bytes are dropped, and the block is 56 bytes with 32 of them
  // zero.
  reallocate(static_cast<size_t>(n + 4) * Vector_item_Size, 0);
  std::memcpy(Vector_Buf.get(), data, bytes);
  std::memset(Vector_Buf.get() + bytes, 0, Vector_Buf_Size - bytes);
  Vector_list_length.store(n, std::memory_order_release);
  return 0;
}

// ---------------------------------------------------------------------------------------
// The integer block

namespace detail {

// The 256 elements are one count slot and 255 value slots. The buffer is never empty, which n()
// relies on when it reads slot 0.
IntBlockList::IntBlockList(int32_t grow_step) : buf(256, 0), grow_step_(grow_step) {}

void IntBlockList::append(int64_t v) {
  LockGuard g(lock);
  const int32_t c = n();
  // The new value goes to slot c + 1, so the buffer must be larger than that. At 255 values the
  // test is 256 >= 256 and a step of 128 resizes to 383 elements. A step below 2 would not make
  // room.
  if (static_cast<size_t>(c) + 1 >= buf.size()) buf.resize(static_cast<size_t>(c) + grow_step_);
  buf[c + 1] = v;
  buf[0] = c + 1;
}

int32_t IntBlockList::index_of(int64_t v) {
  LockGuard g(lock);
  const int32_t c = n();
  for (int32_t i = 0; i < c; ++i) {
    if (buf[i + 1] == v) return i;
  }
  return -1;
}

void IntBlockList::delete_idx(int32_t index) {
  LockGuard g(lock);
  const int32_t c = n();
  // An index of -1 is ignored, which lets callers pass the result of index_of straight in when the
  // value is absent.
  if (index < 0 || index >= c) return;
  // Slots are one ahead of indexes. With 4 values and index 1, slots 3 and 4 move to 2 and 3,
  // overwriting slot 2; the destination lies before the source, as std::copy needs for overlapping
  // ranges.
  std::copy(buf.begin() + index + 2, buf.begin() + c + 1, buf.begin() + index + 1);
  buf[0] = c - 1;
}

int32_t IntBlockList::locked_count() {
  LockGuard g(lock);
  return n();
}

int64_t IntBlockList::get(int32_t index) {
  LockGuard g(lock);
  // A result of 0 may be a stored value or a bad index; compare with the count to tell them apart.
  if (index < 0 || index >= n()) return 0;
  return buf[index + 1];
}

void IntBlockList::set(int32_t index, int64_t v) {
  LockGuard g(lock);
  if (index < 0 || index >= n()) return;
  buf[index + 1] = v;
}

void IntBlockList::clear() {
  LockGuard g(lock);
  // Just the count is reset, so the capacity stays for reuse and the old values remain beyond it.
  buf[0] = 0;
}

bool IntBlockList::fetch_first(int64_t& V) {
  // One hold: two consumers never get the same value.
  LockGuard g(lock);
  if (n() == 0) return false;
  V = buf[1];
  delete_idx(0);
  return true;
}

// Exposes the block without copying. The length covers the count slot, so 3 values give 32 bytes.
// The lock is released on return, so the pointer is stable only while the caller holds the lock
// itself.
TRawIntBlock IntBlockList::raw() {
  LockGuard g(lock);
  return {buf.data(), static_cast<int32_t>(8 + 8 * n())};
}

// Fewer than 8 bytes cannot hold a count and leave the list unchanged. Otherwise the count is
// limited to the whole values present: with 29 bytes given, a count of 5 becomes 2, and a negative
// count empties the list.
void IntBlockList::copy_from_buf(const void* data, int32_t datalen) {
  if (!data || datalen < 8) return;
  LockGuard g(lock);
  int64_t c = 0;
  // Copied bytewise because the source need not be aligned for a 64-bit read.
  std::memcpy(&c, data, 8);
  // The count inside outside data is not trusted beyond the values actually given.
  c = std::clamp<int64_t>(c, 0, (datalen - 8) / 8);
  if (static_cast<size_t>(c) + 1 > buf.size()) buf.resize(static_cast<size_t>(c) + 1);
  std::memcpy(buf.data() + 1, static_cast<const uint8_t*>(data) + 8, static_cast<size_t>(c) * 8);
  buf[0] = c;
}

ByteString IntBlockList::join_values(char sp_ch) {
  if (sp_ch == 0) sp_ch = ',';
  LockGuard g(lock);
  std::string out;
  const int32_t c = n();
  out.reserve(static_cast<size_t>(c) * 4);
  // The longest value, the minimum int64_t, takes 20 characters, so to_chars always has room and
  // its error result needs no check.
  char tmp[24];
  for (int32_t i = 0; i < c; ++i) {
    if (i) out.push_back(sp_ch);
    auto r = std::to_chars(tmp, tmp + sizeof tmp, buf[i + 1]);
    out.append(tmp, r.ptr);
  }
  return ByteString(std::move(out));
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// TIntegerList

TIntegerList::TIntegerList() : IntBlockList(128) {}
TIntegerList::~TIntegerList() { clear(); }

TIntegerList& TIntegerList::add(int64_t v) {
  append(v);
  return *this;
}
int32_t TIntegerList::IndexOf(int64_t v) { return index_of(v); }
TIntegerList& TIntegerList::Remove(int64_t v) {
  // The lock spans search and delete; otherwise another thread could shift the values and the
  // index would name a different one.
  LockGuard g(lock);
  delete_idx(index_of(v));
  return *this;
}
TIntegerList& TIntegerList::DeleteIdx(int32_t index) {
  delete_idx(index);
  return *this;
}
int32_t TIntegerList::count() { return locked_count(); }
int64_t TIntegerList::Getitems(int32_t index) { return get(index); }
void TIntegerList::SetItems(int32_t index, int64_t Value) { set(index, Value); }
TIntegerList& TIntegerList::Clear() {
  clear();
  return *this;
}
bool TIntegerList::Fetch_First(int64_t& V) {
  V = 0;
  return fetch_first(V);
}
std::vector<int64_t> TIntegerList::asArray() {
  LockGuard g(lock);
  // Skips the count slot. The result is a separate copy, usable without the lock.
  return std::vector<int64_t>(buf.begin() + 1, buf.begin() + 1 + n());
}
TRawIntBlock TIntegerList::asBuf(int32_t /*max_count*/) { return raw(); }
void TIntegerList::copyFromBuf(const void* data, int32_t datalen) { copy_from_buf(data, datalen); }
ByteString TIntegerList::join(char sp_ch) { return join_values(sp_ch); }

// With duplicates refused, "[1,1,2]" added to an empty list appends 1 and 2 and returns 2. The
// check also covers values that were in the list before the call.
int32_t TIntegerList::Add_From_Splited(std::string_view str, bool isAllowDup, char splitor) {
  ByteString s = trim_text(ByteString(str));
  s = replace_text(s, "[", "", true);
  s = replace_text(s, "]", "", true);
  s = replace_text(s, "\"", "", true);
  const std::string_view sep(&splitor, 1);
  int32_t added = 0;
  // One hold: the duplicate check and the append must see the same list.
  LockGuard g(lock);
  while (!s.empty()) {
    ByteString tok = fetch_token(s, sep);
    // Adjacent separators yield empty tokens, which add nothing.
    if (tok.empty()) continue;
    const int64_t v = text_to_int_fast(tok);
    if (!isAllowDup && index_of(v) >= 0) continue;
    append(v);
    ++added;
  }
  return added;
}

TIntegerList* TIntegerList::Split(std::string_view data, char Separator) {
  auto* out = new TIntegerList;
  ByteString t = trim_text(ByteString(data));
  std::string_view s = t.view();
  // Only one enclosing pair of brackets is removed, and only when both are present.
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  if (s.find(Separator) == std::string_view::npos) {
    // Without a separator the text is converted with no test for emptiness, so even an empty text
    // produces one entry.
    out->add(text_to_int_fast(trim_text(ByteString(s))));
    return out;
  }
  size_t start = 0;
  // Running while start equals the size handles a trailing separator: the final piece is empty and
  // skipped. After the last piece start is size + 1 and the loop ends. "1,,2" gives two values.
  while (start <= s.size()) {
    size_t end = s.find(Separator, start);
    if (end == std::string_view::npos) end = s.size();
    ByteString piece = trim_text(ByteString(s.substr(start, end - start)));
    if (!piece.empty()) out->add(text_to_int_fast(piece));
    start = end + 1;
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// TInt64List

TInt64List::TInt64List() : IntBlockList(64) {}
TInt64List::~TInt64List() { clear(); }

TInt64List& TInt64List::add(int64_t v) {
  append(v);
  return *this;
}
TInt64List& TInt64List::Remove(int64_t v) {
  // Held over both steps so that the index found still names the same value when it is deleted.
  LockGuard g(lock);
  delete_idx(index_of(v));
  return *this;
}
TInt64List& TInt64List::Delete(int32_t index) {
  delete_idx(index);
  return *this;
}
bool TInt64List::Fetch_First(int64_t& V) { return fetch_first(V); }
int32_t TInt64List::count() { return locked_count(); }
TRawIntBlock TInt64List::asBuf() { return raw(); }
void TInt64List::copyFromBuf(const void* data, int32_t datalen) { copy_from_buf(data, datalen); }
int32_t TInt64List::IndexOf(int64_t v) { return index_of(v); }
TInt64List& TInt64List::Clear() {
  clear();
  return *this;
}
ByteString TInt64List::join(char sp_ch) { return join_values(sp_ch); }
int64_t TInt64List::Getitems(int32_t index) { return get(index); }
void TInt64List::SetItems(int32_t index, int64_t Value) { set(index, Value); }

// ---------------------------------------------------------------------------------------
// TIntegerList_inStack

int64_t TIntegerList_inStack::load(int32_t i) const {
  // The values begin 4 bytes into the block and may be misaligned, so load and store go through
  // memcpy rather than an int64_t pointer.
  int64_t v;
  std::memcpy(&v, list + static_cast<size_t>(i) * 8, 8);
  return v;
}

void TIntegerList_inStack::store(int32_t i, int64_t v) {
  std::memcpy(list + static_cast<size_t>(i) * 8, &v, 8);
}

// Each change of f_count must be followed by this call, since a later Init without clear reads the
// count back from the block. A null pointer marks a block with no room for a count.
void TIntegerList_inStack::write_count() {
  if (f_p_count) std::memcpy(f_p_count, &f_count, 4);
}

void TIntegerList_inStack::Init(void* block, int32_t size, bool clear) {
  f_p_count = static_cast<uint8_t*>(block);
  list = f_p_count ? f_p_count + 4 : nullptr;
  // Four bytes hold the count and the rest whole values: 28 bytes give room for 3. A block of 4 to
  // 11 bytes holds no value but still has its count maintained.
  f_max_len = (size < 4 || !block) ? 0 : (size - 4) / 8;
  if (f_max_len == 0 && (size < 4 || !block)) {
    // No room even for the count: an empty list that never touches the block.
    f_p_count = nullptr;
    f_count = 0;
    return;
  }
  if (clear) {
    f_count = 0;
    write_count();
  } else {
    int32_t c;
    std::memcpy(&c, f_p_count, 4);
    // A stale or foreign count must not let us read past the block.
    f_count = std::clamp(c, 0, f_max_len);
    // The block is written only if the count had to be corrected.
    if (f_count != c) write_count();
  }
}

void TIntegerList_inStack::Add(int64_t v, bool allow_dup) {
  // A full list drops the value without any signal; the caller can compare f_count before and
  // after.
  if (f_count >= f_max_len) return;
  if (!allow_dup && IndexOf(v) >= 0) return;
  store(f_count, v);
  ++f_count;
  write_count();
}

int32_t TIntegerList_inStack::IndexOf(int64_t v) const {
  for (int32_t i = 0; i < f_count; ++i) {
    if (load(i) == v) return i;
  }
  return -1;
}

int64_t TIntegerList_inStack::Items(int32_t index) const {
  if (index < 0 || index >= f_count) return 0;
  return load(index);
}

void TIntegerList_inStack::DeleteIdx(int32_t index) {
  if (index < 0 || index >= f_count) return;
  if (index == f_count - 1) {
    // Removing the last value zeroes its slot. Removing an earlier one shifts the rest down and
    // leaves the old last slot as it was, beyond the count.
    store(index, 0);
  } else {
    std::memmove(list + static_cast<size_t>(index) * 8, list + static_cast<size_t>(index + 1) * 8,
                 static_cast<size_t>(f_count - index - 1) * 8);
  }
  --f_count;
  write_count();
}

// An absent value gives index -1, which DeleteIdx ignores.
void TIntegerList_inStack::Remove(int64_t v) { DeleteIdx(IndexOf(v)); }

void TIntegerList_inStack::Clear() {
  f_count = 0;
  write_count();
}

}  // namespace qelt
