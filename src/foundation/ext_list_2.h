// Locked first-in-first-out queues of fixed-size records that recycle spent records
// instead of freeing them, so a steady flow allocates nothing.
//
// A record is always in exactly one place: the queue, the blank list, or the hands of a
// caller. A producer takes a blank record (Pop_Blank), fills it outside the lock and
// hands it over with push; a consumer takes the head (Pop_Data), uses it outside the
// lock and gives it back with push_blank. Handing a record over transfers ownership.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/rlock.h"

namespace qelt {

namespace detail {

// A block of records that one pool carves one after another. It counts the records not yet
// freed (those still to be carved included) and gives its memory back to the system with
// the last of them, wherever that one is freed: a burst of records does not stay pinned
// once the pool frees what is beyond its keeping limit, and a record outliving its pool
// still frees cleanly.
class RecordSlab {
 public:
  // A block of n records of size bytes each; null when memory is short.
  static RecordSlab* make(uint32_t n, size_t size) noexcept;
  void* record(uint32_t i, size_t size) noexcept {
    return reinterpret_cast<unsigned char*>(this) + kHeader + i * size;
  }
  // Gives back the share of n records; the last share frees the block.
  void release(uint32_t n = 1) noexcept;
  // Bytes held by record blocks in the whole process (to watch memory after a burst).
  static int64_t held_bytes() noexcept;

 private:
  static constexpr size_t kHeader = 64;  // keeps records on their natural alignment
  RecordSlab(uint32_t n, size_t bytes) noexcept : live_(n), bytes_(bytes) {}
  std::atomic<uint32_t> live_;
  size_t bytes_;
};

}  // namespace detail

// The pools keep their order in arrays of record pointers, not in the records: Prev and
// Next stay null inside a pool and are free for a caller that chains records it holds.
struct TYQ_FIFO_Item {
  TYQ_FIFO_Item* Prev = nullptr;
  TYQ_FIFO_Item* Next = nullptr;
  // The owner's data; kept when the item is recycled, so an owner may leave a buffer
  // attached for reuse.
  void* Data_ptr = nullptr;
  uint8_t Data_buf[64] = {};
  // The block the pool carved this item from; null for an item made with new. Deleting an
  // item does the right thing for both.
  detail::RecordSlab* Slab = nullptr;
  void operator delete(TYQ_FIFO_Item* p, std::destroying_delete_t) noexcept;
};
using PYQ_FIFO_Item = TYQ_FIFO_Item*;

// One received datagram.
struct TYQ_MT_UDP_data_rec {
  static constexpr int32_t kMaxData = 3072;
  TYQ_MT_UDP_data_rec* Prev = nullptr;
  TYQ_MT_UDP_data_rec* Next = nullptr;
  uint32_t From_IP = 0;  // network byte order, first octet in the low byte
  uint16_t From_Port = 0;
  uint16_t Datalen = 0;
  // As TYQ_FIFO_Item::Slab.
  detail::RecordSlab* Slab = nullptr;
  uint8_t Data[kMaxData];
  void operator delete(TYQ_MT_UDP_data_rec* p, std::destroying_delete_t) noexcept;
};
using PYQ_MT_UDP_data_rec = TYQ_MT_UDP_data_rec*;

namespace detail {

// The pools' re-entrant lock: one word, taken and given back inline with one atomic
// operation each when nobody waits, a futex wait when another thread holds it. An owner
// word makes it re-entrant.
class PoolLock {
 public:
  void lock() {
    const std::thread::id me = std::this_thread::get_id();
    if (owner_.load(std::memory_order_relaxed) == me) {
      ++depth_;
      return;
    }
    uint32_t expected = kFree;
    if (!state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      lock_slow();
    }
    owner_.store(me, std::memory_order_relaxed);
    depth_ = 1;
  }
  void unlock() {
    if (--depth_) return;
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    if (state_.exchange(kFree, std::memory_order_release) == kWaiters) wake_one();
  }

 private:
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kHeld = 1;
  static constexpr uint32_t kWaiters = 2;  // held, and a thread may sleep on the word
  void lock_slow() noexcept;
  void wake_one() noexcept;

  std::atomic<uint32_t> state_{kFree};
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;  // under the lock
};

// The queue, the blank stack, their counts and the lock; shared by both pools.
//
// The queue is a ring of slots and the blank list a stack of record pointers: an append or
// a take touches the ring and the one record, never a neighbour, so a record's cache line
// moves between producer and consumer only with its own data. Both arrays grow to the
// largest size seen and are reused, so a steady flow allocates nothing.
//
// A pushed data pointer without inline bytes (the usual task or event hand-off) is queued
// as the bare pointer in its slot, with no record behind it: such a flow moves 16 bytes per
// item instead of a whole record, and touches no record memory at all. Its record is made
// only when someone asks for it (Pop_Data, ForEach, Data_First, Data_Last, Clear). Blank
// records that such a flow gives back are likewise only counted ("unmade" blanks, all
// zero, as a record spent by Pop_Data_out is): the blank list keeps its size and limit,
// and a record is made from an unmade blank when Pop_Blank hands one out.
template <class T>
class FifoPoolBase {
 public:
  FifoPoolBase(const FifoPoolBase&) = delete;
  FifoPoolBase& operator=(const FifoPoolBase&) = delete;

  // Queued records; read without the lock, so a hint.
  int32_t count() const noexcept { return Len.load(std::memory_order_acquire); }
  // Records on the blank list.
  int32_t blank_count() {
    LockGuard g(lock);
    return blank_len();
  }

  // Appends a record the caller filled. With a maximum length set and reached, the
  // record is dropped (recycled as by push_blank, counted in Dropped_count) and the
  // result is false.
  bool push(T* pkt);
  // Takes the head; the caller owns it and gives it back with push_blank. Null when the
  // queue is empty.
  T* Pop_Data();

  T* Data_First() {
    LockGuard g(lock);
    return n_ ? record_at(0) : nullptr;
  }
  T* Data_Last() {
    LockGuard g(lock);
    return n_ ? record_at(n_ - 1) : nullptr;
  }
  // Takes a queued record from any place in the queue and hands it to the caller; null
  // when P is not queued here.
  T* Fetch_Item(T* P);

  int64_t Tag_id() const noexcept { return FTag_id.load(std::memory_order_relaxed); }
  void set_Tag_id(int64_t v) noexcept { FTag_id.store(v, std::memory_order_relaxed); }

  // 0 (the default) leaves the queue unbounded; otherwise pushes beyond this many queued
  // records are dropped and counted.
  void set_Max_Len(int32_t n) noexcept { FMax_Len.store(n < 0 ? 0 : n); }
  int32_t Max_Len() const noexcept { return FMax_Len.load(); }
  int64_t Dropped_count() const noexcept { return FDropped.load(); }

  // Grouping several operations: the lock is re-entrant.
  void lockPool() { lock.lock(); }
  void unlockPool() { lock.unlock(); }

 protected:
  // A queued entry: a record, or (rec null) a bare data pointer whose record is not made.
  struct Slot {
    T* rec;
    void* data;
  };

  FifoPoolBase(int32_t max_blank, uint32_t slab_records)
      : kMaxBlank(max_blank), kSlabRecords(slab_records) {}
  // The derived pools clear first; what is left here is the part of the block never carved.
  virtual ~FifoPoolBase() {
    if (slab_) slab_->release(kSlabRecords - carved_);
  }

  // Gives back a record that push dropped, as push_blank does.
  virtual void recycle(T* p) = 0;

  // Under the lock.
  Slot& at(uint32_t i) noexcept { return ring_[(head_ + i) & (cap_ - 1)]; }
  uint32_t queued() const noexcept { return n_; }
  // The record of queued entry i, made now for a bare pointer.
  T* record_at(uint32_t i) {
    Slot& s = at(i);
    if (!s.rec) {
      if constexpr (requires { s.rec->Data_ptr; }) {
        T* p = carve();
        p->Data_ptr = s.data;
        s.rec = p;
      }
    }
    return s.rec;
  }
  void append(T* p) { append_slot({p, nullptr}); }
  void append_bare(void* data) { append_slot({nullptr, data}); }
  // The head entry, taken off the queue; false when empty.
  bool take_head(Slot& out) noexcept {
    if (!n_) return false;
    out = ring_[head_];
    head_ = (head_ + 1) & (cap_ - 1);
    publish_len(--n_);
    return true;
  }
  // The head's record (made now for a bare pointer), taken off the queue; null when empty.
  T* take_head_record() {
    if (!n_) return nullptr;
    T* p = record_at(0);
    head_ = (head_ + 1) & (cap_ - 1);
    publish_len(--n_);
    return p;
  }
  void blank_push_top(T* p) { blank_.push_back(p); }
  // The top of the blank list: a kept record, else a record made from an unmade blank;
  // null when the list is empty.
  T* blank_pop_top() {
    if (!blank_.empty()) {
      T* p = blank_.back();
      blank_.pop_back();
      return p;
    }
    if (!unmade_) return nullptr;
    --unmade_;
    return carve();
  }
  // Takes an unmade blank for a bare pointer; false when the list has none.
  bool blank_take_unmade() noexcept {
    if (!unmade_) return false;
    --unmade_;
    return true;
  }
  // Counts an all-zero spent record onto the blank list without making it; false at the
  // keeping limit.
  bool blank_keep_unmade() noexcept {
    if (blank_len() >= kMaxBlank) return false;
    ++unmade_;
    return true;
  }
  // Empties the unmade part of the blank list; returns how many it held.
  uint32_t blank_drop_unmade() noexcept { return std::exchange(unmade_, 0u); }
  int32_t blank_len() const noexcept { return static_cast<int32_t>(blank_.size() + unmade_); }
  bool full() const {
    const int32_t m = FMax_Len.load(std::memory_order_relaxed);
    return m > 0 && Len.load(std::memory_order_relaxed) >= m;
  }
  // Keeps p on the blank list while fewer than kMaxBlank are held; false when the
  // caller must free it.
  bool keep_blank(T* p) {
    LockGuard g(lock);
    if (blank_len() >= kMaxBlank) return false;
    blank_push_top(p);
    return true;
  }

  // Under the lock: a new record, default-initialised, from the current block. Records come
  // from blocks so that a burst costs one allocation per block, not one per record, and the
  // allocation happens on the producer's side only.
  T* carve() {
    if (!slab_) {
      slab_ = RecordSlab::make(kSlabRecords, sizeof(T));
      if (!slab_) throw std::bad_alloc();
      carved_ = 0;
    }
    T* p = new (slab_->record(carved_, sizeof(T))) T;
    p->Slab = slab_;
    // A block fully carved belongs to its records alone: its last record frees it.
    if (++carved_ == kSlabRecords) slab_ = nullptr;
    return p;
  }

  using LockGuard = std::lock_guard<PoolLock>;
  const int32_t kMaxBlank;
  const uint32_t kSlabRecords;
  PoolLock lock;

 private:
  // Only the lock holder writes it, so a plain store is enough.
  void publish_len(uint32_t n) noexcept { Len.store(static_cast<int32_t>(n), std::memory_order_release); }
  void append_slot(Slot s) {
    if (n_ == cap_) grow();
    at(n_) = s;
    publish_len(++n_);
  }
  void grow();

  std::unique_ptr<Slot[]> ring_;
  uint32_t cap_ = 0;   // 0 or a power of two
  uint32_t head_ = 0;  // ring index of the first queued entry
  uint32_t n_ = 0;     // queued entries
  std::vector<T*> blank_;
  uint32_t unmade_ = 0;  // blank records counted but not made
  RecordSlab* slab_ = nullptr;  // the block being carved
  uint32_t carved_ = 0;         // records carved from it
  std::atomic<int32_t> Len{0};
  std::atomic<int64_t> FTag_id{0};
  std::atomic<int32_t> FMax_Len{0};

 protected:
  std::atomic<int64_t> FDropped{0};
};

}  // namespace detail

// Called for each queued item of a walk; clearing DoNext stops it.
using TYQ_FIFO_each_func = std::function<void(PYQ_FIFO_Item item, int64_t tag_int, bool& DoNext)>;
using TYQ_FIFO_item_free_func = std::function<void(PYQ_FIFO_Item item)>;

// A queue of small items: a pointer and a 64-byte inline buffer each.
class TYQ_FIFO_Pool : public detail::FifoPoolBase<TYQ_FIFO_Item> {
 public:
  static constexpr int32_t kMaxBlankItems = 201;
  // Items carved from one block of memory (about 6 KiB).
  static constexpr uint32_t kItemsPerSlab = 64;
  // The bytes of push's Data_buf that are kept in the inline buffer.
  static constexpr int32_t kInlineBytes = 62;

  TYQ_FIFO_Pool() : FifoPoolBase(kMaxBlankItems, kItemsPerSlab) {}
  ~TYQ_FIFO_Pool() override;

  using FifoPoolBase::push;
  // Queues Data_Ptr with up to 62 bytes of Data_buf copied inline. With checkDataExists
  // and a non-null Data_Ptr already queued nothing happens (the check and the append
  // are one lock hold). False when nothing was queued.
  bool push(void* Data_Ptr, const void* Data_buf, int32_t Len, bool checkDataExists);
  // Takes the head's data pointer and recycles the item; false (p null) when empty.
  bool Pop_Data_out(void*& p);
  // The same, also copying the head's 64-byte inline buffer into outData.
  bool Pop_Data_out(void*& p, void* outData);
  // A blank item with links cleared, Data_buf zeroed and Data_ptr kept; a new one when
  // none is blank.
  PYQ_FIFO_Item Pop_Blank();
  // Gives an item back; beyond 201 blank items it is shown to on_item_free and freed.
  void push_blank(PYQ_FIFO_Item pkt);
  // FreeAll: every item is shown to on_item_free and freed. Otherwise the queued items
  // move onto the blank list (even beyond its limit).
  void Clear(bool FreeAll);
  // Visits queued items from the head while func leaves DoNext set; returns the item
  // after which it was cleared, null when every item was visited.
  PYQ_FIFO_Item ForEach(const TYQ_FIFO_each_func& func, int64_t tag_int);

  // Called with an item just before the pool frees it (to release what Data_ptr holds).
  void set_on_item_free(TYQ_FIFO_item_free_func f) {
    LockGuard g(lock);
    on_item_free = std::move(f);
  }

 private:
  void recycle(PYQ_FIFO_Item p) override { push_blank(p); }
  void free_item(PYQ_FIFO_Item p, const TYQ_FIFO_item_free_func& hook) noexcept;
  // The hook sees a record never made (a bare pointer, or an unmade blank with data null)
  // as it would have seen the made one: an item carrying only that pointer.
  static void show_unmade(void* data, const TYQ_FIFO_item_free_func& hook) noexcept;
  TYQ_FIFO_item_free_func on_item_free;
};

// A queue of whole received datagrams between a receiving and a reading thread.
class TYQ_MT_UDP_Data_Pool : public detail::FifoPoolBase<TYQ_MT_UDP_data_rec> {
 public:
  static constexpr int32_t kMaxBlankRecords = 1001;
  // Records carved from one block of memory (about 25 KiB).
  static constexpr uint32_t kRecordsPerSlab = 8;

  TYQ_MT_UDP_Data_Pool() : FifoPoolBase(kMaxBlankRecords, kRecordsPerSlab) {}
  ~TYQ_MT_UDP_Data_Pool() override;

  using FifoPoolBase::push;
  // Queues a copy of a datagram, cut to 3,072 bytes. False when nothing was queued
  // (no data, or dropped at the maximum length).
  bool push(uint32_t From_IP, uint32_t From_Port, const void* Data, int32_t DataLen);
  // A recycled record with links cleared (other fields as last used), or a new zeroed one.
  PYQ_MT_UDP_data_rec Pop_Blank();
  void push_blank(PYQ_MT_UDP_data_rec pkt);
  void Clear(bool FreeAll);

 private:
  void recycle(PYQ_MT_UDP_data_rec p) override { push_blank(p); }
};

}  // namespace qelt
