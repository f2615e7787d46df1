// The key-value interface and the in-memory key-value map.
//
// TYQ_Huge_HashMap: 65,536 bucket chains of entries keyed by a byte string (bucket: the low
// 16 bits of XXH32 of the key with seed 99) or by a 32-bit integer (its low 16 bits). Each
// entry holds a byte-string value, a 64-bit integer value and an expiry: below 100 the
// value never expires (the timeout itself is kept), otherwise it is a Unix millisecond
// time. Entries are never unlinked while the map lives: a removed or expired entry is
// cleared in place and a later put in its bucket reuses it. Buckets are guarded by 4096
// re-entrant locks (bucket mod 4096), so gets and puts of different buckets, and the
// writer's pass, seldom wait for each other; the events run after the bucket's lock is
// released. lockEnter takes every lock (in order).
//
// A file-backed map's writer hears of changed buckets through a pointer the map reads
// under the bucket's lock, not through the events, so that a new writer can be put in
// without holding every lock at once.
//
// The map's file and its writer are in yq_hugedata_index_file.h.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/bytes/byte_string.h"

namespace qelt {

// The key-value store interface. A timeout below 100 ms stores a value that never expires;
// a memory-only value is never written to a file.
class IKV_DB {
 public:
  virtual ~IKV_DB() = default;
  virtual void Put(const ByteString& key, const ByteString& value, int64_t timeout_msec,
                   bool is_mem_only) = 0;
  // A key with "*" is a pattern: every key it matches goes.
  virtual void Remove(const ByteString& key) = 0;
  // The value, or an empty text when the key is missing or expired.
  virtual ByteString Get(const ByteString& key) = 0;
  virtual void ReNew(const ByteString& key, int64_t timeout_msec) = 0;
  virtual void Execute() = 0;
};

// The value bytes of an entry: in space its map gave it beside the entry (made to fit the
// value it was made for), or, once a value outgrows that space, in a heap block of its own.
// So an entry and its value are one allocation, read together, and a load copies values
// into the map's blocks instead of allocating one heap block each.
class THashMap_Bytes {
 public:
  THashMap_Bytes() = default;
  ~THashMap_Bytes() { drop_heap(); }
  THashMap_Bytes(const THashMap_Bytes&) = delete;
  THashMap_Bytes& operator=(const THashMap_Bytes&) = delete;

  std::string_view view() const noexcept { return {p_, len_}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT
  size_t size() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }
  const char* data() const noexcept { return p_; }
  char* data() noexcept { return p_; }
  // Takes these bytes (where they fit: the space held, else a new heap block).
  void assign(std::string_view v);
  // n bytes to be filled by the caller (their content is undefined until then).
  char* assign_uninit(size_t n);
  // Empty; a heap block is freed, the space beside the entry is kept for the next value.
  void clear() noexcept {
    drop_heap();
    len_ = 0;
  }
  // The space beside the entry (owned by the map's blocks).
  void set_space(char* p, size_t cap) noexcept {
    drop_heap();
    p_ = space_ = p;
    cap_ = space_cap_ = cap;
    len_ = 0;
  }

 private:
  void drop_heap() noexcept {
    if (p_ != space_) delete[] p_;
    p_ = space_;
    cap_ = space_cap_;
  }
  char* p_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
  char* space_ = nullptr;
  size_t space_cap_ = 0;
};

// One entry of a bucket chain.
struct THashMap_Node {
  uint8_t changed = 0;   // set by every put, renew and removal; the writer writes these
  uint8_t in_use = 0;    // 0: removed or cleared, may be reused
  uint8_t int_keyed = 0; // keyed by int_key instead of key
  uint8_t mem_only = 0;  // never written (from the last string Put)
  uint8_t pre_load = 0;  // in use when a deferred load began: keeps its in-memory value
  // The record at record_pos is of a key this entry no longer holds as it was written
  // (removed, cleared, expired or reused since): the writer owes it its deleted mark,
  // whatever the entry holds now (memory-only, another key, a key of the other kind).
  uint8_t del_owed = 0;
  THashMap_Node* next = nullptr;
  uint32_t hash = 0;     // XXH32 of the key, seed 99; 0 for integer keys
  uint32_t int_key = 0;  // 0 for string keys
  std::string key;       // empty for integer keys and removed entries
  THashMap_Bytes value;
  int64_t int_value = 0;
  int64_t expiry = 0;      // below 100: never expires
  int64_t record_pos = 0;  // below 131,072: no record in the file yet
};

// (user data, bucket, chain head)
using THashMap_Event = std::function<void(void* userData, int32_t bucket, THashMap_Node* head)>;

class TYQ_Huge_HashMap_Save_File;

// Where a map's entries (with the values kept beside them) and its buckets' index blocks
// come from: blocks kept until the map dies. A small map takes them from the heap. Once a
// map has taken a few megabytes, its blocks are cut from regions of their own, aligned to
// 2 MiB and offered to the kernel for huge pages: a lookup lands on an entry anywhere in
// memory, and on 4 KiB pages it also missed the address translation (on a virtual machine,
// a walk through two levels of page tables); and a load that filled fresh 4 KiB pages spent
// more on their faults (about 11 us each on the machines we measured) than on copying into
// them. The regions of a map that goes are kept (up to 256 MiB) for the next large map.
class THashMap_Blocks {
 public:
  THashMap_Blocks() = default;
  ~THashMap_Blocks();
  THashMap_Blocks(const THashMap_Blocks&) = delete;
  THashMap_Blocks& operator=(const THashMap_Blocks&) = delete;
  // n bytes, 16-aligned, kept until the map dies. large: the caller knows the map will be
  // large (a load of a large file), so the heap is skipped at once.
  unsigned char* take(size_t n, bool large = false);
  // The bytes of the regions up to the last byte handed out (each region's used part
  // rounded up to a huge page): memory the heap's own counts do not show.
  size_t region_bytes() const;
  // The size of a region (a larger block takes a region of its own, of whole huge pages).
  static constexpr size_t kRegion = size_t{32} << 20;

 private:
  static constexpr size_t kHeapUpTo = size_t{4} << 20;
  static constexpr size_t kHugePage = size_t{2} << 20;
  struct Region {
    unsigned char* base;
    size_t size;
    size_t used;
  };
  mutable std::mutex m_;
  size_t heap_taken_ = 0;
  std::vector<std::unique_ptr<unsigned char[]>> heap_;
  std::vector<Region> regions_;
};

// The lock of the map's buckets: re-entrant like the house's lock, but its own futex
// word instead of a std::recursive_mutex, because the lock was the cost: with a
// std::recursive_mutex per 256 buckets, gets on eight threads took twice as long as the
// same gets without any lock. A std::recursive_mutex found held sleeps in the kernel at
// once, while its holder may be waiting on cache misses; this one spins briefly first.
// It is eight bytes, so 4096 of them (32 KiB) make it sixteen times rarer that two
// threads want one lock, and taking it is one locked instruction without a call.
// The word holds the owner's thread mark (shifted left) and a bit for sleepers; depth
// counts the owner's re-entries.
class TBucketLock {
 public:
  void lock() noexcept {
    const uint32_t me = thread_mark();
    uint32_t seen = 0;
    if (word_.compare_exchange_strong(seen, me, std::memory_order_acquire, std::memory_order_relaxed)) return;
    if ((seen & ~kSleepers) == me) {
      ++depth_;
      return;
    }
    lock_contended(me);
  }
  void unlock() noexcept {
    if (depth_ != 0) {
      --depth_;
      return;
    }
    if (word_.exchange(0, std::memory_order_release) & kSleepers) word_.notify_one();
  }
 private:
  static constexpr uint32_t kSleepers = 1;
  // Non-zero, even, one per thread (never reused while 2^31 threads have not been made).
  static uint32_t thread_mark() noexcept {
    static thread_local uint32_t mark = 0;
    if (mark == 0) mark = next_mark();
    return mark;
  }
  static uint32_t next_mark() noexcept;
  void lock_contended(uint32_t me) noexcept;

  std::atomic<uint32_t> word_{0};
  uint32_t depth_ = 0;  // only the owner touches it
};

using BucketGuard = std::lock_guard<TBucketLock>;

class TYQ_Huge_HashMap : public IKV_DB {
 public:
  static constexpr int32_t kBuckets = 65536;
  static constexpr uint32_t kHashSeed = 99;
  static constexpr int64_t kNeverBelow = 100;

  explicit TYQ_Huge_HashMap(int32_t Index_offer = 1);
  ~TYQ_Huge_HashMap() override;
  TYQ_Huge_HashMap(const TYQ_Huge_HashMap&) = delete;
  TYQ_Huge_HashMap& operator=(const TYQ_Huge_HashMap&) = delete;

  // ---- IKV_DB ----
  // An empty key does nothing.
  void Put(const ByteString& key, const ByteString& obj, int64_t timeout_msec,
           bool is_mem_only) override;
  void Remove(const ByteString& key) override;
  // The key trimmed of bytes below 33 at both ends first.
  ByteString Get(const ByteString& key) override;
  // A missing key does nothing.
  void ReNew(const ByteString& key, int64_t timeout_msec) override;
  void Execute() override {}

  // Found and alive; a dead entry is not cleared by the test.
  bool Exists(const ByteString& key);

  // ---- typed forms: the same expiry rule and events; pointers are held as the integer
  // value. Integer-keyed puts leave the memory-only mark as it was.
  void Put(uint32_t key, void* p, int64_t timeout_msec = 0);
  void Put(uint32_t key, int64_t v, int64_t timeout_msec = 0);
  void Put(uint32_t key, const ByteString& v, int64_t timeout_msec = 0);
  void Put(const ByteString& key, void* p, int64_t timeout_msec = 0);
  void Put(const ByteString& key, int64_t v, int64_t timeout_msec = 0);
  // Whether the entry is alive; the string-key forms do not trim the key.
  bool Get(uint32_t key, void*& p);
  bool Get(uint32_t key, int64_t& v);
  bool Get(uint32_t key, ByteString& v);
  bool Get(const ByteString& key, void*& p);
  bool Get(const ByteString& key, int64_t& v);
  bool Get(const ByteString& key, ByteString& v);
  void Remove(uint32_t key);

  // The value read as JSON text with member json_key set; stored without expiry, not
  // memory-only.
  void json_put(const ByteString& key, std::string_view json_key, int64_t V);
  void json_put(const ByteString& key, std::string_view json_key, const ByteString& V);
  ByteString json_get(const ByteString& key, std::string_view json_key);
  int64_t json_get_int(const ByteString& key, std::string_view json_key);

  // The counter, then counts on.
  int32_t GetNewIndex();
  // Visits nothing.
  void ForEach() {}
  // Every bucket's lock, for callers that group operations.
  void lockEnter() { lock_all(); }
  void lockLeave() { unlock_all(); }

  // Called after the change, once the bucket's lock is released (so a handler may use any
  // bucket, or wait for a thread that does); one that reads the chain takes
  // bucket_lock(bucket) for it. Set before the map is shared between threads.
  THashMap_Event onNodeDeleted;
  THashMap_Event onNodeModify;
  void* userData = nullptr;

  int32_t MinNodeIdx() const noexcept { return min_node_.load(std::memory_order_relaxed); }
  int32_t maxNodeIdx() const noexcept { return max_node_.load(std::memory_order_relaxed); }

  static uint32_t key_hash(std::string_view key) noexcept;
  static int32_t bucket_of(uint32_t hash) noexcept { return static_cast<int32_t>(hash & 0xFFFF); }
  // The chain of a bucket (under the lock).
  THashMap_Node* chain(int32_t bucket) const noexcept { return buckets_[bucket & 0xFFFF].load(std::memory_order_relaxed); }
  // Asks the processor for the first entry of a bucket's chain (and the value beside it)
  // without taking the bucket's lock; nothing is read from the entry.
  void prefetch_chain(int32_t bucket) const noexcept {
    const char* h = reinterpret_cast<const char*>(buckets_[bucket & 0xFFFF].load(std::memory_order_relaxed));
    if (!h) return;
    for (int line = 0; line < 4; ++line) __builtin_prefetch(h + line * 64);
  }
  // A lookup waits in turn for the bucket's lock, its index, the entry and the value
  // beside it. These ask for the first two before the lock is taken (only addresses are
  // computed: nothing is read), and for all of an entry's lines as soon as its hash
  // matches, so that the waits overlap instead of adding up.
  void prefetch_bucket(int32_t bucket) const noexcept {
    __builtin_prefetch(&locks_[bucket & (kLocks - 1)], 1);
    __builtin_prefetch(&index_[bucket & 0xFFFF]);
  }
  static void prefetch_node(const THashMap_Node* n) noexcept {
    // The entry and the first bytes of a value kept beside it.
    const uintptr_t from = reinterpret_cast<uintptr_t>(n);
    for (uintptr_t line = from & ~uintptr_t{63}; line < from + sizeof(THashMap_Node) + 128; line += 64) {
      __builtin_prefetch(reinterpret_cast<const void*>(line));
    }
  }
  // Bytes of entry blocks outside the heap (see THashMap_Blocks::region_bytes).
  size_t region_bytes() const { return blocks_.region_bytes(); }
  // The number of entries ever made (they are never freed while the map lives).
  int64_t node_count() const noexcept {
    int64_t sum = 0;
    for (int32_t i = 0; i < kStripes; ++i) sum += stripes_[i].nodes.load(std::memory_order_relaxed);
    return sum;
  }

  // Entries are made in 256 stripes of blocks (bucket mod 256).
  static constexpr int32_t kStripes = 256;
  // The lock of a bucket, shared with the buckets equal to it mod kLocks.
  static constexpr int32_t kLocks = 4096;
  TBucketLock& bucket_lock(int32_t bucket) const noexcept { return locks_[bucket & (kLocks - 1)]; }

 protected:
  friend class TYQ_Huge_HashMap_Save_File;

  static constexpr int64_t kNowUnread = INT64_MIN;
  static int64_t expiry_for(int64_t timeout_msec) noexcept;
  static bool alive(const THashMap_Node& n, int64_t now) noexcept;
  static void clear_node(THashMap_Node& n) noexcept;

  // Lock held by the callers.
  THashMap_Node* find_str(std::string_view key, uint32_t hash) const noexcept;
  THashMap_Node* find_int(uint32_t key) const noexcept;
  // The entry a put of this key fills (matched, reused or new); widens the bucket range.
  // now: the time reusable entries are judged by; kNowUnread reads the clock only when a
  // bucket has an entry that may be reusable (most puts never need it).
  // value_len: the length of the value to be stored, so that a new entry is made with
  // space for it.
  // arena: where a new entry comes from during a load (see LoadArena); else its stripe's blocks.
  struct LoadArena;
  THashMap_Node* slot_str(std::string_view key, uint32_t hash, int64_t now, size_t value_len,
                          bool* matched = nullptr, LoadArena* arena = nullptr);
  THashMap_Node* slot_int(uint32_t key, int64_t now, size_t value_len, LoadArena* arena = nullptr);
  void touch_bucket(int32_t bucket) noexcept;
  // Tells the writer the bucket changed (under the bucket's lock).
  void mark_changed(int32_t bucket) noexcept;
  // Calls the event's handler, if set, with no lock held: a handler may use any bucket and
  // wait for other threads that do.
  void fire(const THashMap_Event& ev, int32_t bucket) noexcept;
  void remove_pattern(std::string_view pattern);
  // The first bucket, from `from` on, whose chain has an entry; -1 when none has.
  int32_t next_chained(int32_t from) const noexcept;
  // A dead entry found by a lookup is cleared; the writer then marks its record deleted.
  // True when the removal is to be reported (onNodeDeleted, once the lock is released).
  bool clear_dead(THashMap_Node& n, int32_t bucket) noexcept;
  // A string put with the bucket's lock held (the event is the caller's).
  void put_str_locked(std::string_view key, uint32_t hash, std::string_view obj, int64_t timeout_msec,
                      bool is_mem_only);
  // json_put: the value read, changed by set and put back under one hold of the lock.
  template <class Set>
  void json_update(const ByteString& key, Set&& set);
  // Get of a string key without the lock taken or the key copied.
  bool get_str(std::string_view key, ByteString& v);

  // Per bucket, the entries of its chain in chain order with what a lookup compares
  // first (the hash of a string key, or the integer key), so that a lookup reads one
  // small array and touches only the entry that matches instead of every entry of the chain.
  struct IndexSlot {
    uint32_t id = 0;
    uint32_t int_keyed = 0;
    THashMap_Node* node = nullptr;
  };
  // A bucket's slots are one block (see index_room): its first slot is the head (id: the
  // slots in use, int_keyed: the room for slots), the slots follow. The table holds one
  // pointer a bucket (512 KiB, against 1.5 MiB of vectors), so more of it stays in the
  // processor's caches, and a lookup reads the count beside the slots it walks.
  std::span<IndexSlot> slots_of(int32_t bucket) const noexcept {
    IndexSlot* block = index_[bucket & 0xFFFF];
    return block ? std::span<IndexSlot>(block + 1, block->id) : std::span<IndexSlot>();
  }
  // The block of the bucket with room for one more slot (grown when full).
  IndexSlot* index_room(int32_t bucket);
  THashMap_Node* append_node(int32_t bucket, uint32_t id, bool int_keyed, size_t value_len, LoadArena* arena);
  THashMap_Node* claim_node(int32_t bucket, uint32_t id, bool int_keyed, int64_t now, size_t value_len,
                            LoadArena* arena);
  void reindex(int32_t bucket, THashMap_Node* n, uint32_t id, bool int_keyed) noexcept;

  void lock_all();
  void unlock_all();
  // Takes and releases each bucket lock in turn: every operation that held one when this
  // began has ended when it returns.
  void lock_barrier();
  // Calls f(bucket) for every bucket that has a chain, holding that bucket's lock (one
  // lock at a time). A bucket that has none has nothing to visit: a chain made after the
  // look is one made after the walk.
  template <class F>
  void for_each_bucket_locked(F&& f) {
    for (int32_t b = 0; b < kBuckets; ++b) {
      if (!buckets_[b].load(std::memory_order_acquire)) continue;
      BucketGuard g(bucket_lock(b));
      f(b);
    }
  }

  // Entries are never freed while the map lives, so each stripe hands them out of its own
  // blocks (under the stripe's allocation lock), each entry followed by the space of the
  // value it was made for (values up to kValueBeside bytes), instead of heap blocks of
  // their own: fewer allocations, and an entry's value lies beside it. Blocks grow from
  // 4 KiB to 256 KiB. The buckets' index blocks come from the same blocks.
  static constexpr size_t kValueBeside = 2048;
  static constexpr size_t kFirstBlock = 4096;
  static constexpr size_t kLastBlock = 262144;
  struct alignas(64) Stripe {
    std::mutex m;  // taken under a bucket's lock; only the blocks' own lock is taken under it
    unsigned char* at = nullptr;  // the free part of its last block (from blocks_)
    size_t left = 0;
    size_t block_size = 0;
    std::atomic<int64_t> nodes{0};  // entries made
    // Index blocks outgrown by the stripe's buckets, by room (kIndexFirstRoom << class),
    // each linked to the next through its head slot's node.
    std::array<IndexSlot*, 32> free_index{};
  };
  // need bytes of the stripe's blocks (under its lock).
  unsigned char* carve(Stripe& st, size_t need);
  static constexpr uint32_t kIndexFirstRoom = 4;
  THashMap_Node* new_node(int32_t bucket, size_t value_len, LoadArena* arena);
  // A load makes its entries one after another in blocks of its own (one loader at a
  // time; the map keeps the blocks), so that they are written as one stream in file order
  // instead of into 256 stripes' blocks at once, which the processor cannot stream. A
  // file of kLargeLoad bytes or more has its entries cut from huge-page regions at once
  // (see THashMap_Blocks).
  static constexpr size_t kLoadBlock = kLastBlock;
  static constexpr size_t kLargeLoad = size_t{4} << 20;
  struct LoadArena {
    unsigned char* at = nullptr;
    size_t left = 0;
    size_t bytes_hint = 0;  // the file's size, which bounds the first block
  };
  void* arena_take(LoadArena& a, size_t need);
  THashMap_Blocks blocks_;  // the stripes' and loads' blocks
  // Per bucket (under its lock): whether an entry there may have become reusable, that is
  // one was cleared, given an expiry, or handed to an event. Until then a put of a new
  // key appends without walking the chain for a reusable entry.
  void note_cleared(int32_t bucket) noexcept { may_reuse_[bucket & 0xFFFF] = 1; }
  void note_expiry(int32_t bucket, const THashMap_Node& n) noexcept {
    if (n.expiry >= kNeverBelow) may_reuse_[bucket & 0xFFFF] = 1;
  }
  std::unique_ptr<Stripe[]> stripes_;
  std::atomic<int32_t> fIndex_offset{1};
  // Chain heads, set under their bucket's lock. Atomic only so that a write pass may read
  // the heads of the buckets ahead of the one it holds, to ask for their entries early.
  std::array<std::atomic<THashMap_Node*>, kBuckets> buckets_{};
  // One bit a bucket, set (after its head) when its chain gets its first entry; chains
  // never empty while the map lives. A pattern removal finds the buckets with a chain in
  // these 1,024 words instead of looking at each of the 65,536 heads.
  std::array<std::atomic<uint64_t>, kBuckets / 64> chained_{};
  std::unique_ptr<IndexSlot*[]> index_;  // see slots_of; its blocks come from the stripes
  std::unique_ptr<TBucketLock[]> locks_;  // see bucket_lock
  std::atomic<int32_t> max_node_{1000};
  std::atomic<int32_t> min_node_{500};
  std::atomic<TYQ_Huge_HashMap_Save_File*> writer_{nullptr};  // told of every changed bucket
  std::unique_ptr<uint8_t[]> may_reuse_;                      // see note_cleared
};

}  // namespace qelt
