// Compact containers that keep their values in one contiguous block: a locked array of
// fixed-size records, locked lists of 64-bit integers, and a lock-free view of a caller's
// block as a small integer list.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <string_view>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/threads/rlock.h"

namespace qelt {

// Called for each item of a TVector_List walk; clearing DoNext stops the walk.
using TVector_Foreach_func =
    std::function<void*(int32_t index, void* item, int64_t Tag, bool& DoNext)>;

// A locked, growable array of fixed-size records copied in by value. Addresses handed
// out point into the storage: they stay valid until it grows, is replaced or the item
// moves, so a caller that keeps one holds lockList meanwhile.
class TVector_List {
 public:
  // An item size of 0 (or less) means 8 bytes.
  explicit TVector_List(int32_t fVector_item_Size = 8);
  ~TVector_List();
  TVector_List(const TVector_List&) = delete;
  TVector_List& operator=(const TVector_List&) = delete;

  // Items in use; read without the lock, so a hint while others change the list.
  int32_t count() const noexcept { return Vector_list_length.load(std::memory_order_acquire); }
  int32_t item_size() const noexcept { return Vector_item_Size; }
  // Capacity of the storage in bytes.
  int32_t capacity_bytes();

  // Appends a copy of the item at P; returns the new count (a null P adds nothing).
  int32_t Add(const void* P);
  // Inserts a copy of P before index (0 <= index < count); returns the count.
  int32_t InsertBefore(int32_t index, const void* P);
  // Deletes item I; returns the count before the call.
  int32_t Delete(int32_t I);
  // Deletes the item whose storage P points into; true when one was deleted.
  bool Remove(const void* P);
  void* ItemOf(int32_t i);
  void* First();
  void* Last();
  // With removeIt false, the same as First. With removeIt true the first item is
  // deleted and a copy of it is handed back from a slot of the list's own, valid until
  // the next pop_first; null when the list is empty.
  void* pop_first(bool removeIt);
  void Clear();

  void lockList() { lock.lock(); }
  void unlockList() { lock.unlock(); }

  // count × size: the bytes in use.
  uint32_t RAW_Buf_Size() const noexcept;
  // Walks from item 0 while the callback leaves DoNext set; returns the last item
  // visited (null for an empty list or an empty callback).
  void* ForEach(const TVector_Foreach_func& each_func, int64_t tag_int);
  // Becomes a copy of L's storage, count and item size.
  void CopyFrom(TVector_List& L);
  // Replaces the contents with the whole items found in data; returns 0.
  int32_t raw_copy_data(const void* data, int32_t datalen);

 private:
  void grow_for(int32_t items);
  // Replaces the storage by a block of `bytes` holding the first `keep` bytes of the old.
  void reallocate(size_t bytes, size_t keep);

  // The item storage: a plain block, neither zeroed nor constructed byte by byte (a
  // header list starts with 64 records of 416 bytes, and the room beyond the count is
  // never read), and its size in bytes, the capacity.
  std::unique_ptr<uint8_t[]> Vector_Buf;
  size_t Vector_Buf_Size = 0;
  std::atomic<int32_t> Vector_list_length{0};
  int32_t Vector_item_Size;
  RecursiveLock lock;
  std::vector<uint8_t> popped_;
};

// The raw form of an integer list: the count, then the values, each a little-endian
// signed 64-bit number.
struct TRawIntBlock {
  const void* data = nullptr;
  int32_t len = 0;
};

namespace detail {

// The block and lock shared by TIntegerList and TInt64List: element 0 holds the count,
// elements 1..count the values.
class IntBlockList {
 public:
  IntBlockList(const IntBlockList&) = delete;
  IntBlockList& operator=(const IntBlockList&) = delete;

 protected:
  explicit IntBlockList(int32_t grow_step);
  ~IntBlockList() = default;

  int32_t n() const noexcept { return static_cast<int32_t>(buf[0]); }
  void append(int64_t v);
  int32_t index_of(int64_t v);
  void delete_idx(int32_t index);
  int32_t locked_count();
  int64_t get(int32_t index);
  void set(int32_t index, int64_t v);
  void clear();
  bool fetch_first(int64_t& V);
  TRawIntBlock raw();
  void copy_from_buf(const void* data, int32_t datalen);
  ByteString join_values(char sp_ch);

  std::vector<int64_t> buf;
  RecursiveLock lock;
  int32_t grow_step_;
};

}  // namespace detail

// A locked list of signed 64-bit integers with text conversion.
class TIntegerList : public detail::IntBlockList {
 public:
  TIntegerList();
  ~TIntegerList();

  void doLock() { lock.lock(); }
  void dounlock() { lock.unlock(); }

  // Appends v (duplicates allowed).
  TIntegerList& add(int64_t v);
  int32_t IndexOf(int64_t v);
  // Deletes the first value equal to v.
  TIntegerList& Remove(int64_t v);
  TIntegerList& DeleteIdx(int32_t index);
  int32_t count();
  // 0 when index is out of range.
  int64_t Getitems(int32_t index);
  void SetItems(int32_t index, int64_t Value);
  TIntegerList& Clear();
  // Takes the first value out in one step; V is 0 and the result false when empty.
  bool Fetch_First(int64_t& V);
  std::vector<int64_t> asArray();
  // The raw block, valid until the list changes (hold doLock meanwhile).
  TRawIntBlock asBuf(int32_t max_count = 0);
  // Replaces the list with a raw block; the count in it is trusted only as far as the
  // bytes given hold values.
  void copyFromBuf(const void* data, int32_t datalen);
  // Decimal values separated by sp_ch (NUL means ',').
  ByteString join(char sp_ch = 0);
  // Appends the numbers of a splitor-separated text ("[", "]" and '"' are dropped first;
  // a token that is not a number counts as 0); returns how many were appended.
  int32_t Add_From_Splited(std::string_view str, bool isAllowDup, char splitor);
  // A new list of the numbers of a Separator-separated text, optionally in brackets
  // (the caller owns it). A text without a separator gives one value.
  static TIntegerList* Split(std::string_view data, char Separator);
};

// The older variant of TIntegerList: the same block and lock, grows by 64 values.
class TInt64List : public detail::IntBlockList {
 public:
  TInt64List();
  ~TInt64List();

  void Lock() { lock.lock(); }
  void Unlock() { lock.unlock(); }
  TInt64List& add(int64_t v);
  TInt64List& Remove(int64_t v);
  TInt64List& Delete(int32_t index);
  // V is left as it was when the list is empty.
  bool Fetch_First(int64_t& V);
  int32_t count();
  TRawIntBlock asBuf();
  void copyFromBuf(const void* data, int32_t datalen);
  int32_t IndexOf(int64_t v);
  TInt64List& Clear();
  ByteString join(char sp_ch = 0);
  int64_t Getitems(int32_t index);
  void SetItems(int32_t index, int64_t Value);
};

// Views a caller's block (a signed 32-bit count, then unaligned 8-byte values) as a small
// integer list. No lock, no allocation; belongs to one thread; lives as long as the block.
struct TIntegerList_inStack {
  int32_t f_max_len = 0;
  int32_t f_count = 0;
  uint8_t* f_p_count = nullptr;
  uint8_t* list = nullptr;

  // With clear the count becomes 0; otherwise the block's count is taken, limited to
  // what the block can hold.
  void Init(void* block, int32_t size, bool clear);
  // Appends v when there is room and (allow_dup or v is absent).
  void Add(int64_t v, bool allow_dup);
  int32_t IndexOf(int64_t v) const;
  int64_t Items(int32_t index) const;
  void DeleteIdx(int32_t index);
  void Remove(int64_t v);
  void Clear();

 private:
  int64_t load(int32_t i) const;
  void store(int32_t i, int64_t v);
  void write_count();
};

}  // namespace qelt
