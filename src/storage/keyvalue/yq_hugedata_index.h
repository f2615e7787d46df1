// The in-memory key-value map and its file.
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
// TYQ_Huge_HashMap_File keeps the map in one file: loaded whole when the map is made (or by
// the writer's first step), then written back bucket by bucket by its writer
// (TYQ_Huge_HashMap_Save_File) at most once every 301 ms.
//
// The file: 131,072 zero bytes, then records back to back, all integers little-endian.
// A record is a 36-byte head {u16 tag (0xFCAA string key, 0xFCAB integer key), u16
// bucket (0 for integer keys), u32 integer key, u8 key length, u8 deleted, i32 capacity,
// i32 value length, i64 expiry, 10 zero bytes}, the key (scrambled), the i64 integer
// value, then `capacity` bytes: the value (scrambled) and zeros. A record is written with
// capacity = value length + 64 so that a value that grows a little is updated in place.
// Deleted records are reused for new ones after the next load (smallest first); when one
// key has several live records the later one in the file wins. The loader passes over
// bytes that do not make a sound record one at a time; the first write after a load cuts
// what follows the last record and clears the record tags among the bytes passed over,
// so that no stray head can take records written later, and marks deleted the earlier
// live records of keys that have a later one.
//
// Keys longer than 255 bytes and values longer than 10,000,000 bytes cannot be held by a
// record: such entries live in memory only (noted in the debug log), and a record they
// had is marked deleted.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "foundation/bytes/byte_order.h"
#include "foundation/bytes/byte_string.h"
#include "foundation/system/posix_io.h"
#include "foundation/threads/rlock.h"
#include "foundation/threads/threadfunc.h"
#include "storage/files/storage_constants.h"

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
  std::unique_ptr<IndexSlot*[]> index_;  // see slots_of; its blocks come from the stripes
  std::unique_ptr<TBucketLock[]> locks_;  // see bucket_lock
  std::atomic<int32_t> max_node_{1000};
  std::atomic<int32_t> min_node_{500};
  std::atomic<TYQ_Huge_HashMap_Save_File*> writer_{nullptr};  // told of every changed bucket
  std::unique_ptr<uint8_t[]> may_reuse_;                      // see note_cleared
};

// ---- the file ----

struct TYQ_Blank_unit_rec {
  int64_t abs_file_pos = 0;  // offset of a deleted record
  int32_t space_size = 0;    // that record's capacity
};

inline constexpr int64_t kHashFileHeadSpace = 131072;
inline constexpr int32_t kHashRecordHead = 36;
inline constexpr uint16_t kHashTagStr = 0xFCAA;
inline constexpr uint16_t kHashTagInt = 0xFCAB;
inline constexpr int32_t kHashValueMax = 10000000;
inline constexpr int32_t kHashKeyMax = 255;
inline constexpr int32_t kHashSpare = 64;

// Scrambles (or unscrambles: the same call) a key or a value of a record in the given
// bucket: every 32-bit little-endian word, the last one padded, XOR one mask mixed from
// the length and the bucket.
void kv_scramble(std::span<uint8_t> data, uint16_t bucket, const TStorage_Constants& c) noexcept;
void kv_scramble(std::string& data, uint16_t bucket, const TStorage_Constants& c) noexcept;
// The same, from src into dst (src.size() bytes; dst may be src.data() but no other overlap).
void kv_scramble_copy(uint8_t* dst, ByteSpan src, uint16_t bucket, const TStorage_Constants& c) noexcept;

// One record as the loader reads it.
struct THashFileRecord {
  int64_t pos = 0;  // offset of its head in the file
  uint16_t tag = 0;
  uint16_t bucket = 0;
  uint32_t int_key = 0;
  uint32_t hash = 0;  // XXH32 of a string key (seed 99)
  bool deleted = false;
  int32_t capacity = 0;
  int64_t expiry = 0;
  int64_t int_value = 0;
  std::string key;    // unscrambled
  std::string value;  // unscrambled (empty for deleted records)
};

// Walks the records of a whole file's bytes from offset 131,072. Bytes that do not start
// a sound record are passed over one at a time: a head must carry a known tag, deleted 0
// or 1, 0 <= value length <= capacity, a value length of at most 10,000,000, the whole
// record inside the file, and a string key that hashes to the head's bucket. Calls
// on_record for each live or deleted record in file order. A head cut by the end of the
// file ends the walk. Returns the number of bytes passed over; stray_tags (when given)
// receives the offsets of the passed-over bytes that carry a record tag.
int64_t read_hash_records(ByteSpan file, const TStorage_Constants& c,
                          const std::function<void(THashFileRecord&)>& on_record,
                          std::vector<int64_t>* stray_tags = nullptr);
// The bytes of one whole record (capacity = value length + 64).
std::string build_hash_record(const THashMap_Node& n, const TStorage_Constants& c);

class TYQ_Huge_HashMap_File;

// The writer of a file-backed map. States: 1 created, 5 running, 2 paused, 0 stopping.
// In thread mode its loop idles until a put wakes it, then waits until 301 ms after its
// last pass; passes (the thread's, Execute, FlashData, the final one) never overlap.
class TYQ_Huge_HashMap_Save_File {
 public:
  static constexpr int64_t kPassGapMsec = 301;
  enum : int32_t { kStopping = 0, kCreated = 1, kPaused = 2, kRunning = 5 };

  TYQ_Huge_HashMap_Save_File(TYQ_Huge_HashMap_File* map, const ByteString& fname, bool threadMode);
  // Stops (state 0) and closes the thread; waits for its pass in progress.
  ~TYQ_Huge_HashMap_Save_File();
  TYQ_Huge_HashMap_Save_File(const TYQ_Huge_HashMap_Save_File&) = delete;
  TYQ_Huge_HashMap_Save_File& operator=(const TYQ_Huge_HashMap_Save_File&) = delete;

  // One step: the deferred load, or a pass when one is due. The next time one is due
  // (tick_msec), TExThread::kNoDue when only a put can make one due.
  int64_t Execute();
  // A pass now, without the 301 ms wait; `final` ends it with fsync.
  void FlashData(bool final = false);
  // Loads the file (a missing file counts as loaded); entries in use get the pre-load mark
  // first. Writing is enabled afterwards either way.
  void load_hash_file();

  int32_t state() const noexcept { return state_.load(); }
  void set_state(int32_t s);
  bool is_load_ok() const noexcept { return is_load_ok_.load(); }
  bool is_sync_data_to_file() const noexcept { return is_sync_data_to_file_.load(); }
  const ByteString& SnapFileName() const noexcept { return fname_; }
  // Passes that ended (written or not); for tests and the final report of a run.
  int64_t pass_count() const noexcept { return passes_.load(); }
  // Steps taken (by the thread or Execute), so that a test sees an idle writer sleep.
  int64_t step_count() const noexcept { return steps_.load(); }

  // Called by the map's events (under the map's lock): the bucket needs a pass.
  void mark_bucket(int32_t bucket) noexcept;
  bool bucket_marked(int32_t bucket) const noexcept { return ListModify[bucket & 0xFFFF].load() != 0; }

 private:
  friend class TYQ_Huge_HashMap_File;

  // pass_m_ held. False when the file could not be opened or written: the marks stay.
  bool write_pass(bool final);
  // Map lock held.
  bool write_bucket_chain(int32_t bucket);
  // Writes the entry's change; a deleted mark it owed is paid once this succeeds.
  bool write_node(THashMap_Node& n, int32_t bucket);
  bool write_node_record(THashMap_Node& n, int32_t bucket);
  bool write_hash_record(THashMap_Node& n, const std::string& rec);
  bool open_file();
  // n bytes at pos (fewer at the end of the file); -1 on a read error. Queued bytes that
  // overlap them are written first.
  ssize_t read_at(uint8_t* buf, size_t n, int64_t pos);
  // The same bytes (n at most kReadWindow) seen in the read window instead of copied out;
  // the view holds until the window is read again. False on a read error.
  bool view_at(int64_t pos, size_t n, ByteSpan& out);
  // Fills rec (a record's bytes from its head on, its head and key as stored) with n's
  // value as an update in place writes it: the deleted flag cleared, length, expiry,
  // integer value, the value scrambled, and zeros up to rec's end.
  void patch_in_place(MutableByteSpan rec, const THashMap_Node& n, size_t key_len, uint16_t head_bucket) const;
  // A pass's writes are queued and go out as one positional write per run of adjacent
  // bytes (records updated in place lie back to back, bucket after bucket). `n` is the
  // entry whose record the bytes belong to, so that a failed write marks it again.
  bool queue_write(const void* p, size_t len, int64_t pos, THashMap_Node* n, int32_t bucket);
  bool flush_writes();
  // After a failed write: the entries whose bytes were lost need a pass again.
  void remark_lost_writes();

  TYQ_Huge_HashMap_File* map_;
  const ByteString fname_;
  const TStorage_Constants consts_;
  TExThreadRef th_;
  std::shared_ptr<TLoopWaker> waker_;
  std::mutex pass_m_;  // one pass at a time
  UniqueFd fd_;        // open during a pass
  static constexpr size_t kReadWindow = 65536;
  std::vector<uint8_t> win_;  // bytes of the file from win_pos_ read during a pass
  int64_t win_pos_ = 0;
  size_t win_len_ = 0;
  int64_t file_end_ = 0;
  std::unique_ptr<std::atomic<uint8_t>[]> ListModify;  // per bucket: needs a pass
  std::atomic<bool> pending_{false};                   // some bucket was marked since the last pass began
  std::atomic<int32_t> state_{kCreated};
  std::atomic<bool> is_load_ok_{false};
  std::atomic<bool> is_sync_data_to_file_{false};
  std::atomic<int64_t> at_last_save_node{0};
  std::atomic<bool> passed_once_{false};
  std::atomic<int64_t> passes_{0};
  std::atomic<int64_t> steps_{0};
  bool oversize_noted_ = false;
  std::string record_buf_;  // one record being built
  std::string batch_;       // queued bytes for batch_pos_ onward
  int64_t batch_pos_ = 0;
  std::vector<std::pair<THashMap_Node*, int32_t>> batch_nodes_;
  std::vector<std::pair<THashMap_Node*, int32_t>> lost_nodes_;
  std::mutex tail_m_;  // the load sets these, the first pass after it uses them (pass_m_ held)
  int64_t records_end_ = kHashFileHeadSpace;
  std::vector<int64_t> stray_tags_;
  std::vector<int64_t> superseded_;  // earlier live records of keys loaded from a later one
  bool tail_checked_ = true;
};

class TYQ_Huge_HashMap_File : public TYQ_Huge_HashMap {
 public:
  // With a non-empty fname: makes the writer (its thread in threadMode), loads the file at
  // once when SyncLoadFileData (otherwise the writer's first step does), lets every change
  // mark its bucket for the writer and sets it running.
  TYQ_Huge_HashMap_File(const ByteString& fname, bool SyncLoadFileData, bool threadMode);
  // A final pass (ending with fsync), then the writer is stopped and freed.
  ~TYQ_Huge_HashMap_File() override;

  // A pattern holds the writer paused while it runs, then gives it back its state.
  void Remove(const ByteString& key) override;
  using TYQ_Huge_HashMap::Remove;
  // One writer step (what the writer's thread does on its own in thread mode).
  void Execute() override;
  // A pass now. Not while holding the map's lock (lockEnter): a pass of the writer's
  // thread in progress would wait for that lock while this call waits for the pass.
  void FlashData();
  // Moves the map to another file: a new writer for fname loads it at once (entries in
  // memory keep their values) and writes every entry in use there.
  void init_save_file(const ByteString& fname);

  TYQ_Huge_HashMap_Save_File* SaveFile() const noexcept { return SaveFile_.get(); }
  bool threadMode() const noexcept { return threadMode_; }
  // The free units (a copy, under the lock).
  std::vector<TYQ_Blank_unit_rec> blank_units();

 private:
  friend class TYQ_Huge_HashMap_Save_File;

  void attach_events();
  void detach_events();

  std::unique_ptr<TYQ_Huge_HashMap_Save_File> SaveFile_;
  std::mutex units_m_;
  std::vector<TYQ_Blank_unit_rec> blank_unit_list;  // under units_m_; sorted by size after a load
  std::mutex pattern_m_;  // one pattern removal at a time
  bool threadMode_ = false;
};


// ---- the index list and the trees ----

// A sparse table of pointers (or 64-bit values) addressed by a 32-bit index: 65,536 slots,
// index i in slot i mod 65,536; the slot's own value when i div 65,536 is 0, otherwise
// element (i div 65,536) - 1 of the slot's array, which grows to min(high + 64, 65,536)
// elements when too short. Every operation under the list's lock.
class TYQ_HUGE_Index_list {
 public:
  static constexpr uint32_t kSlots = 65536;
  // (item, tag, found: set to report the item, continue: clear to stop)
  using TForEach_func = std::function<void(void* item, void* tag, bool& found, bool& cont)>;

  TYQ_HUGE_Index_list();
  ~TYQ_HUGE_Index_list();
  TYQ_HUGE_Index_list(const TYQ_HUGE_Index_list&) = delete;
  TYQ_HUGE_Index_list& operator=(const TYQ_HUGE_Index_list&) = delete;

  bool Put(uint32_t index, void* p);
  bool Put(uint32_t index, int64_t v);
  // True when a non-empty value is stored there.
  bool Get(uint32_t index, void*& p);
  bool Get(uint32_t index, int64_t& v);
  // The first index from 1 upward that holds nothing, where p is then put; 0 when every
  // index is taken.
  uint32_t Find_A_Blank_Index(void* p);
  // Every stored pointer, slot by slot (the slot's own value before its array); returns
  // the last item func reported found.
  void* ForEach(const TForEach_func& func, void* tag);
  void Clear();

 private:
  struct Slot {
    uint64_t own = 0;
    std::vector<uint64_t> more;
  };
  bool put_raw(uint32_t index, uint64_t v);
  uint64_t get_raw(uint32_t index);

  RecursiveLock lock_;
  std::unique_ptr<std::unique_ptr<Slot>[]> slots_;
};

namespace tree_detail {

// Under AddressSanitizer the trees mark the node places they hold but have not handed
// out, so that a use of a node after it was let go is still caught.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kPoisonNodes = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kPoisonNodes = true;
#else
inline constexpr bool kPoisonNodes = false;
#endif
#else
inline constexpr bool kPoisonNodes = false;
#endif
void poison_nodes(void* p, size_t n, bool poison) noexcept;

// What the two trees share: an unbalanced binary search tree whose nodes stay linked
// when removed (only their in-use mark and data go), with optional re-rooting. A node's
// `greater` child holds greater keys. LCount counts the adds of new keys greater than the
// root's key, RCount those of smaller keys. Walks use an explicit stack: a tree fed keys
// in order is a list, as deep as it is long.
template <class Node>
class TBinaryTreeCore {
 public:
  // Called when the tree lets go of a node's data (removal, replacement, Clear); unset:
  // the data belongs to the caller.
  void (*free_data)(void* data) = nullptr;

  int32_t Count() const {
    LockIf g(*this);
    return fcount;
  }
  // The data of the root when it is in use.
  void* FirstNode() const {
    LockIf g(*this);
    return root_ && root_->in_use ? root_->data : nullptr;
  }
  // The data of the last node added or found.
  void* LastNode() const {
    LockIf g(*this);
    return last_ ? last_->data : nullptr;
  }
  void Clear() {
    LockIf g(*this);
    clear_nodes();
  }
  void lockEnter() const { lock_.lock(); }
  void lockLeave() const { lock_.unlock(); }
  RecursiveLock& lock_ref() const noexcept { return lock_; }

  int32_t RCount = 0;
  int32_t LCount = 0;
  bool ThreadSafeMode() const noexcept { return thread_safe_; }
  bool AutoBalance() const noexcept { return auto_balance_; }
  const Node* root() const noexcept { return root_; }

 protected:
  struct LockIf {
    explicit LockIf(const TBinaryTreeCore& t) : t_(t) {
      if (t_.thread_safe_) t_.lock_.lock();
    }
    ~LockIf() {
      if (t_.thread_safe_) t_.lock_.unlock();
    }
    const TBinaryTreeCore& t_;
  };

  TBinaryTreeCore(bool thread_safe, bool auto_balance, const char* name)
      : thread_safe_(thread_safe), auto_balance_(auto_balance), name_(name) {}
  ~TBinaryTreeCore() { clear_nodes(); }

  // cmp(node) < 0: the key sought is smaller than the node's. The node with the key, or
  // null with parent/side (1 greater, -1 smaller) naming where it would hang.
  template <class Cmp>
  Node* search(Cmp cmp, Node*& parent, int& side) const {
    parent = nullptr;
    side = 0;
    Node* n = root_;
    while (n) {
      const int c = cmp(*n);
      if (c == 0) return n;
      parent = n;
      side = c > 0 ? 1 : -1;
      n = c > 0 ? n->greater : n->smaller;
    }
    return nullptr;
  }

  // Hangs a new node where the search ended and counts it; the caller fills its key.
  void link_new(Node* n, Node* parent, int side) {
    if (!parent) {
      root_ = n;
      n->parent = n;
    } else {
      n->parent = parent;
      (side > 0 ? parent->greater : parent->smaller) = n;
    }
  }

  void set_data(Node* n, void* data) {
    if (n->data != data && n->data && free_data) free_data(n->data);
    n->data = data;
  }

  void mark_unused(Node* n) {
    if (n->in_use) --fcount;
    n->in_use = false;
    set_data(n, nullptr);
  }

  // After the add of a new key on `side` of the root: counts, then the re-rooting.
  template <class KeyCmp>
  void after_new(int root_side, KeyCmp cmp_nodes) {
    if (root_side > 0) ++LCount;
    else if (root_side < 0) ++RCount;
    if (!auto_balance_) return;
    if (!(LCount > 3 || RCount > 3) || std::abs(LCount - RCount) < 5) return;
    const bool to_greater = LCount > RCount;
    Node* old = root_;
    Node* nr = to_greater ? old->greater : old->smaller;
    if (!nr) return;
    (to_greater ? old->greater : old->smaller) = nullptr;
    nr->parent = nr;
    root_ = nr;
    Node* p = nr;
    int c = 0;
    for (;;) {
      c = cmp_nodes(*old, *p);
      if (c == 0) throw std::runtime_error(std::string(name_) + ".Add: Move Node Error.");
      Node* next = c > 0 ? p->greater : p->smaller;
      if (!next) break;
      p = next;
    }
    // Every key of the new root's tree lies on one side of the old root's key.
    if ((to_greater && c > 0) || (!to_greater && c < 0)) {
      throw std::runtime_error(std::string(name_) + ".Add: Move Node Error..");
    }
    (c > 0 ? p->greater : p->smaller) = old;
    old->parent = p;
    LCount = subtree_size(nr->greater);
    RCount = subtree_size(nr->smaller);
  }

  static int32_t subtree_size(Node* n) {
    int32_t k = 0;
    std::vector<Node*> st;
    if (n) st.push_back(n);
    while (!st.empty()) {
      Node* x = st.back();
      st.pop_back();
      ++k;
      if (x->smaller) st.push_back(x->smaller);
      if (x->greater) st.push_back(x->greater);
    }
    return k;
  }

  // Node, then its greater subtree, then its smaller one.
  template <class F>
  void walk(F&& f) const {
    std::vector<Node*> st;
    if (root_) st.push_back(root_);
    while (!st.empty()) {
      Node* x = st.back();
      st.pop_back();
      if (x->smaller) st.push_back(x->smaller);
      if (x->greater) st.push_back(x->greater);
      f(x);
    }
  }

  // Nodes come from blocks the tree owns, handed out in the order they are made, so the
  // upper levels of a tree (made first) lie together and a node costs no call to the
  // heap; a node let go waits on a free list for the next add. The blocks double in size
  // up to kBlockMax nodes, so a small tree holds little.
  static constexpr size_t kBlockMax = 4096;

  Node* make_node() {
    Node* n = nullptr;
    if (!free_nodes_.empty()) {
      n = free_nodes_.back();
      free_nodes_.pop_back();
    } else {
      if (block_used_ == block_size_) {
        blocks_.reserve(blocks_.size() + 1);
        block_size_ = blocks_.empty() ? 1 : std::min(block_size_ * 2, kBlockMax);
        blocks_.push_back(static_cast<Node*>(::operator new(block_size_ * sizeof(Node))));
        block_used_ = 0;
        if constexpr (kPoisonNodes) poison_nodes(blocks_.back(), block_size_ * sizeof(Node), true);
      }
      n = blocks_.back() + block_used_++;
    }
    if constexpr (kPoisonNodes) poison_nodes(n, sizeof(Node), false);
    return ::new (static_cast<void*>(n)) Node();
  }

  // The node must be unlinked already.
  void drop_node(Node* n) {
    n->~Node();
    if constexpr (kPoisonNodes) poison_nodes(n, sizeof(Node), true);
    free_nodes_.push_back(n);
  }

  void clear_nodes() {
    // Nodes with nothing to let go are not visited: their blocks go whole.
    if (!std::is_trivially_destructible_v<Node> || free_data) {
      walk([&](Node* n) {
        if (n->data && free_data) free_data(n->data);
        n->~Node();
      });
    }
    size_t size = 1;
    for (Node* b : blocks_) {
      if constexpr (kPoisonNodes) poison_nodes(b, size * sizeof(Node), false);
      ::operator delete(static_cast<void*>(b));
      size = std::min(size * 2, kBlockMax);
    }
    blocks_.clear();
    free_nodes_.clear();
    block_size_ = 0;
    block_used_ = 0;
    root_ = nullptr;
    last_ = nullptr;
    fcount = 0;
    RCount = 0;
    LCount = 0;
  }

  Node* root_ = nullptr;
  Node* last_ = nullptr;
  int32_t fcount = 0;
  std::vector<Node*> blocks_;
  std::vector<Node*> free_nodes_;
  size_t block_size_ = 0;
  size_t block_used_ = 0;
  const bool thread_safe_;
  const bool auto_balance_;
  const char* name_;
  mutable RecursiveLock lock_;
};

}  // namespace tree_detail

// What a search reads (key and children) first; 40 bytes.
struct TYQ_BinaryTree_Node {
  uint32_t key = 0;
  bool in_use = false;
  TYQ_BinaryTree_Node* greater = nullptr;
  TYQ_BinaryTree_Node* smaller = nullptr;
  TYQ_BinaryTree_Node* parent = nullptr;  // the root is its own parent
  void* data = nullptr;
};

// Keyed by a 32-bit number, compared as unsigned (keys from 2^31 order above the others).
class TYQ_BinaryTree : public tree_detail::TBinaryTreeCore<TYQ_BinaryTree_Node> {
 public:
  explicit TYQ_BinaryTree(bool ThreadSafeMode = false, bool AutoBalance = false)
      : TBinaryTreeCore(ThreadSafeMode, AutoBalance, "TYQ_BinaryTree") {}
  // A new key becomes a leaf; an existing one is set in use with the new data. Raises
  // std::runtime_error "TYQ_BinaryTree.Add: Move Node Error." (or "..") when a
  // re-rooting finds the tree out of order.
  void Add(uint32_t key, void* data);
  // The data of the node with that key when it is in use.
  void* Find(uint32_t key);
  // The node is marked not in use and its data cleared; it stays linked.
  void Remove(uint32_t key);
  // The data of the nodes in use: a node, its greater subtree, its smaller one.
  std::vector<void*> GetAll() const;
};

struct TYQ_BinaryStringTree_Node {
  bool in_use = false;
  bool is_Node_modified = false;
  TYQ_BinaryStringTree_Node* parent = nullptr;
  TYQ_BinaryStringTree_Node* greater = nullptr;
  TYQ_BinaryStringTree_Node* smaller = nullptr;
  ByteString key;
  std::u16string wkey;  // the key as UTF-16, what the order compares
  void* data = nullptr;
};

// Keyed by a byte string, ordered by the ordinal order of its UTF-16 form (decoded
// through the string's code page).
class TYQ_BinaryStringTree : public tree_detail::TBinaryTreeCore<TYQ_BinaryStringTree_Node> {
 public:
  using Node = TYQ_BinaryStringTree_Node;
  // Decides whether GetAll keeps an item: (data, user data, the list so far, the node).
  using TEach_func = std::function<bool(void* data, void* userData, std::vector<void*>& list, Node* node)>;

  explicit TYQ_BinaryStringTree(bool ThreadSafeMode = false, bool AutoBalance = false)
      : TBinaryTreeCore(ThreadSafeMode, AutoBalance, "TYQ_BinaryStringTree") {}
  // As TYQ_BinaryTree::Add; the node returned (under the tree's lock when thread-safe:
  // callers that keep it hold lockEnter).
  Node* Add(const ByteString& key, void* data);
  void* Find(const ByteString& key);
  // The node with that key (in use or not), or null.
  Node* FindNode(const ByteString& key);
  // A key with "*" marks not in use every in-use node whose key the pattern matches.
  void Remove(const ByteString& key);
  // Marks the node not in use and lets its data go (a key is taken as it is, "*" too).
  void RemoveNode(Node* n) {
    LockIf g(*this);
    mark_unused(n);
  }
  // The data of the nodes in use that func_each keeps (all when unset), in walk order;
  // leaves not in use (other than the root) are freed on the way.
  std::vector<void*> GetAll(const TEach_func& func_each = nullptr, void* userData = nullptr);
  // Nodes in use and not, in walk order (under the caller's lockEnter when thread-safe).
  template <class F>
  void ForEachNode(F&& f) const {
    walk(std::forward<F>(f));
  }
  void purege() {}

  static int compare_keys(std::u16string_view a, std::u16string_view b) noexcept {
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
};


// ---- the bucket-file database ----

// One item of a TYQ_HashDB bucket tree.
struct TYQ_HashDB_Item {
  bool in_use = false;
  bool int_keyed = false;   // stored under the decimal text of int_key
  bool int_valued = false;  // int_value holds the value (an integer or a pointer)
  uint32_t hash = 0;        // XXH32 of the key, seed 79; the key itself for integer keys
  uint32_t int_key = 0;
  ByteString key;
  std::string value;
  int64_t int_value = 0;
  int64_t expiry = 0;  // below 100: never; otherwise Unix milliseconds
};

// The bytes of one bucket file, walked record by record: each starts 0xFF 0xAA (or 0xAA
// 0xFF), then i64 expiry, 1 + u32 integer key or 2 + u32 length + key, 8 zero bytes, 11 +
// i64 value or 12 + u32 length + value, all little-endian. The walk ends at any other
// start or a record the bytes do not hold whole. Records with an expiry above 100 and
// before now_ms are passed over. Returns the number of records delivered; `consumed`
// (when given) receives the bytes the whole records took.
int32_t read_hashdb_bucket(ByteSpan data, int64_t now_ms, const std::function<void(TYQ_HashDB_Item&)>& on_item,
                           size_t* consumed = nullptr);
// One record in that form.
void write_hashdb_record(std::string& out, const TYQ_HashDB_Item& it);

// A key-value database of 32,768 string trees (bucket: XXH32 of the key with seed 79, low
// 15 bits; an integer key k in bucket k mod 32,768 under its decimal text), each bucket
// kept in a file of its own: "<folder>/<two hex digits of the bucket's low byte>/kv_<n>.db".
// A bucket file is replaced whole (a temporary file renamed over it), so a crash leaves
// either the old file or the new one. The writer saves at most every 200 ms and never
// within 800 ms of its last save; in thread mode its loop idles until a change wakes it.
class TYQ_HashDB {
 public:
  static constexpr int32_t kBuckets = 32768;
  static constexpr uint32_t kHashSeed = 79;
  static constexpr int64_t kStepMsec = 200;
  static constexpr int64_t kSavedHoldMsec = 800;

  explicit TYQ_HashDB(bool threadMode = true);
  // Stops the writer, then saves what changed.
  ~TYQ_HashDB();
  TYQ_HashDB(const TYQ_HashDB&) = delete;
  TYQ_HashDB& operator=(const TYQ_HashDB&) = delete;

  // A new folder ("\" turned into "/") requests a load of its bucket files.
  void set_SnapFilePath(const ByteString& path);
  ByteString SnapFilePath() const;
  // Returns once a requested load is done (without a thread it runs the step itself).
  void WaitingForLoadData();

  void Put(const ByteString& key, const ByteString& v, int64_t timeout_msec = 0);
  void Put(const ByteString& key, int64_t v, int64_t timeout_msec = 0);
  void Put(const ByteString& key, void* p, int64_t timeout_msec = 0);
  void Put(uint32_t key, const ByteString& v, int64_t timeout_msec = 0);
  void Put(uint32_t key, int64_t v, int64_t timeout_msec = 0);
  void Put(uint32_t key, void* p, int64_t timeout_msec = 0);
  // The value of an alive item, or empty.
  ByteString Get(const ByteString& key);
  bool Get(const ByteString& key, ByteString& v);
  bool Get(const ByteString& key, int64_t& v);
  bool Get(const ByteString& key, void*& p);
  bool Get(uint32_t key, ByteString& v);
  bool Get(uint32_t key, int64_t& v);
  bool Get(uint32_t key, void*& p);
  // A key with "*" removes every key it matches, in all trees.
  void Remove(const ByteString& key);
  void Remove(uint32_t key);
  void ReNew(const ByteString& key, int64_t timeout_msec);
  void json_put(const ByteString& key, std::string_view json_key, int64_t V);
  void json_put(const ByteString& key, std::string_view json_key, const ByteString& V);
  ByteString json_get(const ByteString& key, std::string_view json_key);
  int64_t json_get_int(const ByteString& key, std::string_view json_key);

  // One writer step; the tick time the next one is due (TExThread::kNoDue: only a change
  // makes one due).
  int64_t Execute();
  // Saves every modified bucket now.
  void Flush();

  bool is_data_modified() const noexcept { return is_data_modified_.load(); }
  // Set for 800 ms after a save.
  bool is_have_Saved() const noexcept;
  int64_t save_count() const noexcept { return saves_.load(); }
  int64_t step_count() const noexcept { return steps_.load(); }
  static int32_t bucket_of(std::string_view key) noexcept;
  // The bucket file's name for this folder.
  static ByteString bucket_file(const ByteString& folder, int32_t bucket);

 private:
  struct Bucket;
  // A bucket, made on first use; bucket_if: null while none was made.
  Bucket& tree(int32_t b);
  Bucket* bucket_if(int32_t b) const noexcept { return trees_[static_cast<size_t>(b)].load(std::memory_order_acquire); }
  // The alive item of a key, under its tree's lock (held by the caller).
  TYQ_HashDB_Item* find_alive(Bucket& t, const ByteString& key, int64_t now);
  TYQ_HashDB_Item& put_item(Bucket& t, const ByteString& key, int64_t timeout_msec);
  // text null: an integer value.
  void put_value(bool int_keyed, uint32_t key_int, const ByteString& key, const std::string_view* text, int64_t ival,
                 int64_t timeout_msec);
  bool get_value(int32_t b, const ByteString& name, ByteString* text, int64_t* ival);
  void modified(Bucket& t);
  void load_all();
  void load_file(int32_t b, const ByteString& path);
  void save_all();
  void save_bucket(int32_t b);

  std::unique_ptr<std::atomic<Bucket*>[]> trees_;
  std::mutex trees_m_;
  mutable std::mutex path_m_;
  ByteString FSnapFilePath;
  std::atomic<bool> is_data_modified_{false};
  std::atomic<bool> is_need_load_data_{false};
  std::atomic<int64_t> saved_until_{0};
  std::atomic<int64_t> at_last_check_save_{0};
  std::atomic<int64_t> saves_{0};
  std::atomic<int64_t> steps_{0};
  std::mutex step_m_;  // one step at a time
  std::mutex load_m_;
  std::condition_variable load_cv_;
  TExThreadRef th_;
  std::shared_ptr<TLoopWaker> waker_;
};

}  // namespace qelt
