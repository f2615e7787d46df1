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

#include "foundation/threads/rlock.h"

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
  uint32_t To_IP = 0;  // the local address it arrived on, 0 when unknown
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
  // Under the lock: how many times the holder has taken it.
  int depth() const noexcept { return depth_; }
  // Whether the calling thread holds the lock (only the holder stores its own id).
  bool held_by_me() const noexcept {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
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

// One place of the queue's ring. `seq` says whose turn the place is: equal to a position p
// when it waits for the item of position p, p + 1 once that item is in it, and
// p + capacity once the item was taken (the turn of the next lap).
struct alignas(32) RingCell {
  // What a place holds.
  enum Kind : uint8_t {
    kBare,    // a data pointer alone
    kShort,   // a data pointer and up to kShortBytes inline bytes, in the place itself
    kRecord,  // a record (ptr)
  };
  static constexpr uint32_t kShortBytes = 16;
  std::atomic<uint32_t> seq;
  uint8_t kind;
  void* ptr;
  uint8_t bytes[kShortBytes];  // a kShort item's bytes, zero after its length
};

// A ring of 2^k places. Rings are replaced only by growth, and a replaced ring stays
// allocated until its pool goes: a producer or consumer that read the ring pointer just
// before the growth may still look at a place's turn number (and then fails its claim).
struct QueueRing {
  // Empty, every place waiting for its position in [first, first + cap).
  QueueRing(uint32_t cap, uint32_t first);
  uint32_t mask;
  std::unique_ptr<RingCell[]> cells;
  RingCell& at(uint32_t pos) noexcept { return cells[pos & mask]; }
};

// The queue, the blank stack and their locks; shared by both pools.
//
// The queue is a ring of places claimed by position: a producer claims the tail position
// and a consumer the head position, each with one compare-and-swap and no lock, and the
// place's turn number hands the item from one to the other. A flow therefore costs one
// atomic operation at each end, and producers and consumers never wait for each other.
// A pointer without inline bytes (the usual task or event hand-off), or with up to 16, is
// carried in the place itself and needs no record at all; longer items travel in records.
//
// Whatever looks at or changes the queue as a whole (a walk, taking from the middle, the
// duplicate check, a maximum length, growth, clearing, lockPool) takes the pool lock, which
// also closes both ends: the lock holder marks the head and tail words, so every claim
// fails from then on and its thread queues behind the lock; claims already made are
// finished before the holder touches their place. Opening the ends again bumps an epoch
// in both words, so a claim prepared before the lock cannot succeed after it.
//
// The blank list (a stack of record pointers) and the record blocks have a lock of their
// own; the queue's lock is always taken first.
template <class T>
class FifoPoolBase {
 public:
  FifoPoolBase(const FifoPoolBase&) = delete;
  FifoPoolBase& operator=(const FifoPoolBase&) = delete;

  // Queued items; read without the lock, so a hint.
  int32_t count() const noexcept {
    const uint32_t h = position(head_.load(std::memory_order_acquire));
    const int32_t n = static_cast<int32_t>(position(tail_.load(std::memory_order_acquire)) - h);
    return n < 0 ? 0 : n;
  }
  // Records on the blank list.
  int32_t blank_count() {
    BlankGuard g(blank_lock);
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
    QueueGuard g(*this);
    return queued() ? record_at(0) : nullptr;
  }
  T* Data_Last() {
    QueueGuard g(*this);
    const uint32_t n = queued();
    return n ? record_at(n - 1) : nullptr;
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

  // Grouping several operations: the lock is re-entrant, and nothing enters or leaves
  // the queue from another thread while it is held.
  void lockPool() { lock_queue(); }
  void unlockPool() { unlock_queue(); }

 protected:
  // An item as it left its place.
  struct Taken {
    uint8_t kind;
    void* ptr;
    uint8_t bytes[RingCell::kShortBytes];
  };
  enum class Claim { done, empty, full, closed };

  FifoPoolBase(int32_t max_blank, uint32_t slab_records);
  // The derived pools clear first; what is left here is the part of the block never carved.
  virtual ~FifoPoolBase() {
    if (slab_) slab_->release(kSlabRecords - carved_);
  }

  // Gives back a record that push dropped, as push_blank does.
  virtual void recycle(T* p) = 0;

  // Appends an item to a queue without a maximum length: with one claim when it can, under
  // the lock when the ring must grow or this thread holds the lock.
  void append_unbounded(uint8_t kind, void* ptr, const void* bytes, uint32_t len);
  // Takes the head, the same way; false when the queue is empty.
  bool take(Taken& out);
  // Whether push may skip the lock: no maximum length is set.
  bool unbounded() const noexcept { return FMax_Len.load(std::memory_order_relaxed) == 0; }

  // The queue lock: taken from outside the ends, it closes them.
  void lock_queue();
  void unlock_queue();
  struct QueueGuard {
    explicit QueueGuard(FifoPoolBase& p) : pool(p) { pool.lock_queue(); }
    ~QueueGuard() { pool.unlock_queue(); }
    QueueGuard(const QueueGuard&) = delete;
    QueueGuard& operator=(const QueueGuard&) = delete;
    FifoPoolBase& pool;
  };

  // Under the queue lock.
  uint32_t queued() const noexcept {
    return position(tail_.load(std::memory_order_relaxed)) - position(head_.load(std::memory_order_relaxed));
  }
  // The place of queued entry i once its producer has finished filling it.
  RingCell& entry(uint32_t i) noexcept;
  // The record of queued entry i, made now for an item carried in its place.
  T* record_at(uint32_t i);
  void append(uint8_t kind, void* ptr, const void* bytes, uint32_t len);
  void append(T* p) { append(RingCell::kRecord, p, nullptr, 0); }
  // The head entry, taken off the queue; false when empty.
  bool take_head(Taken& out) noexcept;
  // The head's record (made now for an item carried in its place), taken off the queue;
  // null when empty.
  T* take_head_record();
  // Whether a maximum length is set and reached.
  bool full() const noexcept {
    const int32_t m = FMax_Len.load(std::memory_order_relaxed);
    return m > 0 && queued() >= static_cast<uint32_t>(m);
  }

  // A new record for an item that travelled in its place, with its pointer and inline
  // bytes (never a blank one: it may carry a pointer its owner left attached).
  T* record_of(const Taken& t);

  // Under the blank lock.
  void blank_push_top(T* p) { blank_.push_back(p); }
  // The top of the blank list; null when the list is empty.
  T* blank_pop_top() {
    if (blank_.empty()) return nullptr;
    T* p = blank_.back();
    blank_.pop_back();
    return p;
  }
  int32_t blank_len() const noexcept { return static_cast<int32_t>(blank_.size()); }
  // Keeps p on the blank list while fewer than kMaxBlank are held; false when the
  // caller must free it.
  bool keep_blank(T* p) {
    BlankGuard g(blank_lock);
    if (blank_len() >= kMaxBlank) return false;
    blank_push_top(p);
    return true;
  }

  // Under the blank lock: a new record, default-initialised, from the current block.
  // Records come from blocks so that a burst costs one allocation per block, not one per
  // record.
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

  using BlankGuard = std::lock_guard<PoolLock>;
  const int32_t kMaxBlank;
  const uint32_t kSlabRecords;
  PoolLock blank_lock;

 private:
  // A head or tail word: the position in the high half, an epoch above the lowest bit,
  // and the lowest bit set while the queue lock closes the ends.
  static constexpr uint64_t kClosed = 1;
  static constexpr uint64_t kPositionOne = uint64_t{1} << 32;
  static constexpr uint32_t position(uint64_t word) noexcept { return static_cast<uint32_t>(word >> 32); }
  // Under the queue lock: moves a closed word to a new position.
  static void set_position(std::atomic<uint64_t>& w, uint32_t pos) noexcept {
    const uint64_t v = w.load(std::memory_order_relaxed);
    w.store((uint64_t{pos} << 32) | (v & 0xFFFFFFFFu), std::memory_order_release);
  }
  // One claim of the tail (done, full or closed) or of the head (done, empty or closed).
  Claim try_append(uint8_t kind, void* ptr, const void* bytes, uint32_t len) noexcept;
  Claim try_take(Taken& out) noexcept;
  // Waits until the lock holder opens the ends again.
  void wait_open();
  // Waits for the claim in progress on a place (its producer or consumer is between its
  // claim and its turn number).
  static RingCell& wait_turn(RingCell& c, uint32_t want) noexcept;
  void grow();

  // The two ends on lines of their own: producers write one, consumers the other.
  alignas(64) std::atomic<uint64_t> tail_{0};
  alignas(64) std::atomic<uint64_t> head_{0};
  alignas(64) std::atomic<QueueRing*> ring_;
  std::atomic<int32_t> FMax_Len{0};
  std::atomic<int64_t> FTag_id{0};
  PoolLock queue_lock;
  std::vector<std::unique_ptr<QueueRing>> rings_;  // the current one last; under the queue lock
  std::vector<T*> blank_;
  RecordSlab* slab_ = nullptr;  // the block being carved
  uint32_t carved_ = 0;         // records carved from it

 protected:
  std::atomic<int64_t> FDropped{0};
};

}  // namespace detail

// Called for each queued item of a walk; clearing DoNext stops it.
using TYQ_FIFO_each_func = std::function<void(PYQ_FIFO_Item item, int64_t tag_int, bool& DoNext)>;
using TYQ_FIFO_item_free_func = std::function<void(PYQ_FIFO_Item item)>;

// A queue of small items: a pointer and a 64-byte inline buffer each. An item pushed with
// at most 16 inline bytes travels without a record unless one is asked for (Pop_Data,
// ForEach, Data_First, Data_Last, Clear without freeing).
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
  // Takes the head's data pointer and recycles the item (an item that travelled without a
  // record leaves nothing to recycle); false (p null) when empty.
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
    BlankGuard g(blank_lock);
    on_item_free = std::move(f);
  }

 private:
  void recycle(PYQ_FIFO_Item p) override { push_blank(p); }
  void free_item(PYQ_FIFO_Item p, const TYQ_FIFO_item_free_func& hook) noexcept;
  // A queued item that travelled without a record is shown to the hook as its record
  // would have been: an item carrying its pointer and inline bytes.
  static void show_unmade(const Taken& t, const TYQ_FIFO_item_free_func& hook) noexcept;
  // Takes the hook under the blank lock (it may be changed meanwhile).
  TYQ_FIFO_item_free_func hook();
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
  bool push(uint32_t From_IP, uint32_t From_Port, const void* Data, int32_t DataLen,
            uint32_t To_IP = 0);
  // A recycled record with links cleared (other fields as last used), or a new zeroed one.
  PYQ_MT_UDP_data_rec Pop_Blank();
  void push_blank(PYQ_MT_UDP_data_rec pkt);
  void Clear(bool FreeAll);

 private:
  void recycle(PYQ_MT_UDP_data_rec p) override { push_blank(p); }
};

}  // namespace qelt
