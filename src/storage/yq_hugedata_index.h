// The in-memory key-value map and its file.
//
// TYQ_Huge_HashMap: 65,536 bucket chains of entries keyed by a byte string (bucket: the low
// 16 bits of XXH32 of the key with seed 99) or by a 32-bit integer (its low 16 bits). Each
// entry holds a byte-string value, a 64-bit integer value and an expiry: below 100 the
// value never expires (the timeout itself is kept), otherwise it is a Unix millisecond
// time. Entries are never unlinked while the map lives: a removed or expired entry is
// cleared in place and a later put in its bucket reuses it. Buckets are guarded by 256
// re-entrant locks (bucket mod 256), so gets and puts of different buckets, and the
// writer's pass, seldom wait for each other; the events run under the bucket's lock and
// may touch only keys of that bucket. lockEnter takes every lock (in order).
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
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/byte_order.h"
#include "foundation/byte_string.h"
#include "foundation/posix_io.h"
#include "foundation/rlock.h"
#include "foundation/threadfunc.h"
#include "storage/storage_constants.h"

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

// One entry of a bucket chain.
struct THashMap_Node {
  uint8_t changed = 0;   // set by every put, renew and removal; the writer writes these
  uint8_t in_use = 0;    // 0: removed or cleared, may be reused
  uint8_t int_keyed = 0; // keyed by int_key instead of key
  uint8_t mem_only = 0;  // never written (from the last string Put)
  uint8_t pre_load = 0;  // in use when a deferred load began: keeps its in-memory value
  THashMap_Node* next = nullptr;
  uint32_t hash = 0;     // XXH32 of the key, seed 99; 0 for integer keys
  uint32_t int_key = 0;  // 0 for string keys
  std::string key;       // empty for integer keys and removed entries
  std::string value;
  int64_t int_value = 0;
  int64_t expiry = 0;      // below 100: never expires
  int64_t record_pos = 0;  // below 131,072: no record in the file yet
};

// (user data, bucket, chain head)
using THashMap_Event = std::function<void(void* userData, int32_t bucket, THashMap_Node* head)>;

class TYQ_Huge_HashMap_Save_File;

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

  // Under the map's lock.
  THashMap_Event onNodeDeleted;
  THashMap_Event onNodeModify;
  void* userData = nullptr;

  int32_t MinNodeIdx() const noexcept { return min_node_.load(std::memory_order_relaxed); }
  int32_t maxNodeIdx() const noexcept { return max_node_.load(std::memory_order_relaxed); }

  static uint32_t key_hash(std::string_view key) noexcept;
  static int32_t bucket_of(uint32_t hash) noexcept { return static_cast<int32_t>(hash & 0xFFFF); }
  // The chain of a bucket (under the lock).
  THashMap_Node* chain(int32_t bucket) const noexcept { return buckets_[bucket & 0xFFFF]; }
  // The number of entries ever made (they are never freed while the map lives).
  int64_t node_count() const noexcept { return node_count_.load(std::memory_order_relaxed); }

  static constexpr int32_t kLockStripes = 256;
  // The lock of a bucket (shared with the other buckets of its stripe).
  RecursiveLock& bucket_lock(int32_t bucket) const noexcept { return stripes_[bucket & (kLockStripes - 1)].m; }

 protected:
  friend class TYQ_Huge_HashMap_Save_File;

  static int64_t expiry_for(int64_t timeout_msec) noexcept;
  static bool alive(const THashMap_Node& n, int64_t now) noexcept;
  static void clear_node(THashMap_Node& n) noexcept;

  // Lock held by the callers.
  THashMap_Node* find_str(std::string_view key, uint32_t hash) const noexcept;
  THashMap_Node* find_int(uint32_t key) const noexcept;
  // The entry a put of this key fills (matched, reused or new); widens the bucket range.
  THashMap_Node* slot_str(std::string_view key, uint32_t hash, int64_t now, bool* matched = nullptr);
  THashMap_Node* slot_int(uint32_t key, int64_t now);
  void touch_bucket(int32_t bucket) noexcept;
  void fire(const THashMap_Event& ev, int32_t bucket) noexcept;
  void remove_pattern(std::string_view pattern);
  // A dead entry found by a lookup is cleared; the writer then marks its record deleted.
  void clear_dead(THashMap_Node& n, int32_t bucket) noexcept;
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
  THashMap_Node* append_node(int32_t bucket, uint32_t id, bool int_keyed);
  THashMap_Node* claim_node(int32_t bucket, uint32_t id, bool int_keyed, int64_t now);
  void reindex(int32_t bucket, THashMap_Node* n, uint32_t id, bool int_keyed) noexcept;

  void lock_all();
  void unlock_all();
  // Takes and releases each bucket lock in turn: every operation that held one when this
  // began has ended when it returns.
  void lock_barrier();
  // Calls f(bucket) for every bucket, holding that bucket's lock (one lock at a time).
  template <class F>
  void for_each_bucket_locked(F&& f) {
    for (int32_t s = 0; s < kLockStripes; ++s) {
      LockGuard g(stripes_[s].m);
      for (int32_t b = s; b < kBuckets; b += kLockStripes) f(b);
    }
  }

  // Entries are never freed while the map lives, so each stripe hands them out of its own
  // blocks (under the stripe's lock), a few hundred at a time, instead of one heap block
  // each: fewer allocations, and a stripe's entries lie together.
  static constexpr size_t kPoolBlock = 256;
  struct alignas(64) Stripe {
    mutable RecursiveLock m;
    std::vector<std::unique_ptr<unsigned char[]>> blocks;
    size_t used_in_last = kPoolBlock;
  };
  THashMap_Node* new_node(int32_t bucket);
  std::unique_ptr<Stripe[]> stripes_;
  std::atomic<int32_t> fIndex_offset{1};
  std::array<THashMap_Node*, kBuckets> buckets_{};
  std::unique_ptr<std::vector<IndexSlot>[]> index_;
  std::atomic<int32_t> max_node_{1000};
  std::atomic<int32_t> min_node_{500};
  std::atomic<int64_t> node_count_{0};
  std::atomic<TYQ_Huge_HashMap_Save_File*> writer_{nullptr};  // told of every changed bucket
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
  bool write_node(THashMap_Node& n, int32_t bucket);
  bool write_hash_record(THashMap_Node& n, const std::string& rec);
  bool open_file();
  // n bytes at pos (fewer at the end of the file); -1 on a read error. Queued bytes that
  // overlap them are written first.
  ssize_t read_at(uint8_t* buf, size_t n, int64_t pos);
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

}  // namespace qelt
