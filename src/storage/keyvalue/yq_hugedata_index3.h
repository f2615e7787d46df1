// The paged hash database: a key-value store in one file whose first 1,050,368 bytes are
// a fixed head area, and its copy shared by several processes.
//
// File (all integers little-endian):
//   0         header, 24 bytes: u32 FLAG, i32 Item_count, i64 end of the item data (at
//             least 1,050,368), i64 data_version (the creation time in Unix ms, then one up
//             per shared change)
//   256       32,768 bucket records of 32 bytes: u16 bucket, u32 node_count, i64
//             at_last_modify, i64 abs_file_pos_first_item, 10 unused bytes
//   0x100100  free list: up to 120 entries {i64 position, u32 size}; position 0 is empty
//   0x100700  items: a 40-byte record {u16 flag, i64 expiry, i32 item_space_len, u32
//             HashId, u32 key_int, i64 val_int, i64 abs_file_pos, u16 un_use}, then the key
//             bytes (string keys), then the value bytes (byte-string values, scrambled by
//             BufCrypt salted with the item's position); an item takes 40 +
//             item_space_len bytes.
//
// A changed item is never overwritten where it lies: its new form is written whole in a
// free place (flag last), then its old place is marked deleted, so a process killed at
// any moment leaves every key with a value it was given. un_use counts an item's
// rewrites: when a kill left both forms live, the load keeps the later one.
//
// In the shared copy every process maps the same head; a change is written at once under
// the cross-process lock, raises data_version and stamps its bucket record's
// at_last_modify with it, so another process rereads only the buckets that changed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "foundation/bytes/byte_order.h"
#include "foundation/bytes/byte_string.h"
#include "foundation/system/posix_io.h"
#include "foundation/threads/rlock.h"
#include "foundation/threads/threadfunc.h"
#include "storage/files/storage_constants.h"
#include "storage/keyvalue/yq_hugedata_index.h"

namespace qelt {

class TYQ_ShareLock;

inline constexpr int64_t kHashDB3HeadArea = 1050368;  // 0x100700
inline constexpr int64_t kHashDB3NodesAt = 256;
inline constexpr int64_t kHashDB3NodeRec = 32;
inline constexpr int64_t kHashDB3FreeAt = 0x100100;
inline constexpr int32_t kHashDB3FreeMax = 120;
// The 96 bytes between the free list and the items: the last 6 shared changes, {i64
// data_version, u32 bucket, u32 place} at slot version mod 6, the place being where the
// change left its item (its new position, or the one it deleted) less 0x100700;
// 0xFFFFFFFE: none (nothing was in the file), 0xFFFFFFFF: past what 32 bits reach.
// Another process rereads the buckets they name from the places it knew for them and
// these, without looking at every bucket record or walking the whole item area.
inline constexpr int64_t kHashDB3RecentAt = 0x1006A0;
inline constexpr int32_t kHashDB3RecentMax = 6;
inline constexpr int64_t kHashDB3RecentRec = 16;
inline constexpr int64_t kHashDB3ItemRec = 40;
// An expiry of 0 to 100 never passes: a time stamp above it does.
inline constexpr int64_t kHashDB3NeverUpTo = 100;
inline constexpr int32_t kHashDB3Buckets = 32768;
inline constexpr uint16_t kHashDB3StrStr = 0xFFAA;
inline constexpr uint16_t kHashDB3StrInt = 0xFFBB;
inline constexpr uint16_t kHashDB3IntStr = 0xFFCC;
inline constexpr uint16_t kHashDB3IntInt = 0xFFDD;
inline constexpr uint16_t kHashDB3Deleted = 0xFFFF;

struct TYQ_Hash_Header_rec {
  uint32_t FLAG = 0;
  int32_t Item_count = 0;
  int64_t last_file_pos_x_item_data = kHashDB3HeadArea;
  int64_t data_version = 0;
};

struct THashDB_Item_Rec {
  uint16_t flag = 0;
  int64_t abs_timeout_msec = 0;
  int32_t item_space_len = 0;
  uint32_t HashId = 0;
  uint32_t key_int = 0;
  int64_t val_int = 0;
  int64_t abs_file_pos = 0;
  uint16_t un_use = 0;

  void store(MutableByteSpan out) const;
  // False when fewer than 40 bytes are given.
  bool load(ByteSpan in);
};

// Scrambles (and unscrambles: the same call) value bytes stored at an item position.
void BufCrypt(MutableByteSpan data, int64_t salt, uint32_t seed) noexcept;

// One item as the loader reads it.
struct THashDB3_FileItem {
  int64_t pos = 0;
  THashDB_Item_Rec rec;
  std::string_view key;  // string keys
  ByteSpan value;        // byte-string values, as stored (scrambled)
};
// Walks the items of the bytes from 0x100700 on (`area` begins there): deleted items go
// to on_deleted(pos, space), items of a known kind whose lengths fit the bytes, whose
// record names its own position and whose HashId fits the key to on_item; anything else
// moves the walk on by one byte. `strays` (when given) receives the positions passed over
// whose bytes name their own place under a known or deleted flag, a head in the last 38 or
// 39 bytes included.
void read_hashdb3_items(ByteSpan area, const std::function<void(const THashDB3_FileItem&)>& on_item,
                        const std::function<void(int64_t pos, int32_t space)>& on_deleted,
                        std::vector<int64_t>* strays = nullptr);
// One item at the start of `from` (found at file position pos), checked as the walk above
// checks each: an item of a known kind (fi filled, its key viewing `from`), a deleted
// one (fi.rec filled), or nothing sound.
enum class THashDB3_ItemRead { kNone, kItem, kDeleted };
THashDB3_ItemRead read_hashdb3_item(ByteSpan from, int64_t pos, THashDB3_FileItem& fi);

class TYQ_HashDB3;
class TYQ_StringTree;

// Aligned to a cache line, with what a get reads (kind, expiry, key, value) in the first two.
class alignas(64) THashDB_Item {
 public:
  enum : int32_t { kNone = 0, kNew = 1, kChanged = 2, kDeleted = 3 };

  ByteString key;
  std::string value;
  bool changed = false;
  bool value_in_mem = false;
  bool mem_only = false;  // never written (a memory-only put)
  int32_t change_kind = kNone;
  int64_t last_access = 0;  // tick ms
  THashDB_Item_Rec Rec;
  TYQ_StringTree* tree = nullptr;
  TYQ_HashDB3* db = nullptr;

  bool string_key() const noexcept { return Rec.flag == kHashDB3StrStr || Rec.flag == kHashDB3StrInt; }
  bool string_value() const noexcept { return Rec.flag == kHashDB3StrStr || Rec.flag == kHashDB3IntStr; }
  bool deleted() const noexcept { return Rec.flag == kHashDB3Deleted; }
  bool alive(int64_t now) const noexcept {
    return !deleted() && (Rec.abs_timeout_msec <= kHashDB3NeverUpTo || Rec.abs_timeout_msec > now);
  }
  // The space this key and value need after the record.
  int32_t need_space() const noexcept;
  // Back to a new item's state, its key's and value's room kept for the next use (a
  // value's room above 64 KiB goes).
  void reset_keeping_room() {
    std::string k = std::move(key.str());
    std::string v = std::move(value);
    k.clear();
    v.clear();
    if (v.capacity() > (size_t{1} << 16)) std::string().swap(v);
    *this = THashDB_Item();
    key.str() = std::move(k);
    value = std::move(v);
  }
};

// One bucket: its items sorted by HashId, under its own lock. The lock, the list's head and
// room for its first three entries lie in the bucket's first cache line and the one beside
// it (which the processor fetches with it): a lookup in a bucket of up to three items
// misses once on the bucket instead of once on the bucket and once on a separate array.
class alignas(128) TYQ_StringTree {
 public:
  // An item with its HashId beside the pointer, so that a search reads one array and
  // touches only the item whose HashId matches. Used like the item's pointer.
  struct Entry {
    uint32_t id = 0;
    std::unique_ptr<THashDB_Item> item;
    THashDB_Item* operator->() const noexcept { return item.get(); }
    THashDB_Item& operator*() const noexcept { return *item; }
    THashDB_Item* get() const noexcept { return item.get(); }
  };

  // live: when given, counts the items of every list that shares it.
  explicit TYQ_StringTree(int32_t bucket, std::atomic<int64_t>* live = nullptr) : bucket_(bucket), live_(live) {}
  ~TYQ_StringTree() { release(); }
  TYQ_StringTree(const TYQ_StringTree&) = delete;
  TYQ_StringTree& operator=(const TYQ_StringTree&) = delete;
  // Among the items of that HashId: by the integer key, or the key's bytes.
  THashDB_Item* find(uint32_t hash, bool string_key, uint32_t key_int, std::string_view key);
  THashDB_Item* insert(std::unique_ptr<THashDB_Item> it);
  void erase(THashDB_Item* it);
  // Takes the item out of the list and hands it over (null when it is not there).
  std::unique_ptr<THashDB_Item> take(THashDB_Item* it);
  void clear();
  std::span<const Entry> items() const { return {p_, n_}; }
  int32_t bucket() const noexcept { return bucket_; }

  RecursiveLock lock;

 private:
  static constexpr uint32_t kInline = 3;
  Entry* p_ = inline_;  // inline_, or a heap array of cap_ entries
  uint32_t n_ = 0;
  uint32_t cap_ = kInline;
  Entry inline_[kInline];
  int32_t bucket_;

 public:
  bool modified = false;
  int64_t last_purge = 0;

 private:
  std::atomic<int64_t>* live_;
  size_t lower(uint32_t hash) const;
  void release() noexcept;
  void count(int64_t d) noexcept {
    if (live_) live_->fetch_add(d, std::memory_order_relaxed);
  }
};

// Where the item of each HashId was last seen, kept in memory only: a get starts fetching
// the item and its value from here while it finds the bucket, so that the bucket's list,
// the item and the value arrive together instead of one after another. A stale hint (an
// item since moved or freed) costs one wasted prefetch, which never faults; nothing is
// read through a hint.
class THashDB3_Hints {
 public:
  static constexpr uint32_t kMinSlots = 1024;
  static constexpr uint32_t kMaxSlots = 1u << 20;

  THashDB3_Hints();
  THashDB3_Hints(const THashDB3_Hints&) = delete;
  THashDB3_Hints& operator=(const THashDB3_Hints&) = delete;

  void prefetch(uint32_t hash) const noexcept {
    const Slot& s = slot(hash);
    if (const void* it = s.item.load(std::memory_order_relaxed)) {
      __builtin_prefetch(it);
      __builtin_prefetch(static_cast<const char*>(it) + 64);
    }
    if (const void* v = s.value.load(std::memory_order_relaxed)) {
      __builtin_prefetch(v);
      __builtin_prefetch(static_cast<const char*>(v) + 64);
    }
  }
  // Stores only what differs, so that gets of unchanged items write nothing.
  void note(uint32_t hash, const void* item, const void* value) noexcept {
    Slot& s = slot(hash);
    if (s.item.load(std::memory_order_relaxed) != item) s.item.store(item, std::memory_order_relaxed);
    if (s.value.load(std::memory_order_relaxed) != value) s.value.store(value, std::memory_order_relaxed);
  }
  std::pair<const void*, const void*> hint(uint32_t hash) const noexcept {
    const Slot& s = slot(hash);
    return {s.item.load(std::memory_order_relaxed), s.value.load(std::memory_order_relaxed)};
  }
  // The table doubles, up to kMaxSlots, while the items outnumber its slots; each slot's
  // hint goes to every slot of the new table that its HashIds can land in.
  void fit(int64_t items);
  uint32_t slots() const noexcept { return table_.load(std::memory_order_acquire)->mask + 1; }

 private:
  struct Slot {
    std::atomic<const void*> item{nullptr};
    std::atomic<const void*> value{nullptr};
  };
  struct Table {
    uint32_t mask = 0;
    std::unique_ptr<Slot[]> slots;
  };
  Slot& slot(uint32_t hash) const noexcept {
    const Table* t = table_.load(std::memory_order_acquire);
    return t->slots[hash & t->mask];
  }
  std::atomic<Table*> table_{nullptr};
  std::mutex m_;
  // Every table made, kept while the database lives: a get may still be reading an older
  // one. Together they hold less than twice the last.
  std::vector<std::unique_ptr<Table>> tables_;
};

// The file: the head area mapped on its own (its address never changes), and the whole
// file mapped again for the items, so that reading and writing an item is a copy, not a
// system call (in the shared copy a put and its sight in another process cost no file
// calls). The item mapping reserves room beyond the file's end and moves only when the
// file outgrows it; callers serialise read, write and ensure_size.
class TYQ_HashDB_mapfile {
 public:
  // Opens (making a missing file, extending a short one with a zeroed head area) and maps
  // the head; min_size: the file is extended to at least that. Raises std::runtime_error
  // when the file cannot be opened or mapped. shared: a file processes share by name,
  // which may lie in a folder others can write: a link at the name or a file of another
  // user is refused.
  TYQ_HashDB_mapfile(const ByteString& fname, int64_t min_size, bool shared = false);
  ~TYQ_HashDB_mapfile();
  TYQ_HashDB_mapfile(const TYQ_HashDB_mapfile&) = delete;
  TYQ_HashDB_mapfile& operator=(const TYQ_HashDB_mapfile&) = delete;

  TYQ_Hash_Header_rec header() const;
  void set_item_end(int64_t v);
  void set_item_count(int32_t v);
  int64_t data_version() const;
  void set_data_version(int64_t v);
  int64_t node_modify(int32_t bucket) const;
  void set_node(int32_t bucket, uint32_t node_count, int64_t at_last_modify, int64_t first_item);
  // Only the bucket record's at_last_modify.
  void stamp_node(int32_t bucket, int64_t at_last_modify);
  // The free list's entries (position 0: empty).
  std::pair<int64_t, uint32_t> free_entry(int32_t i) const;
  void set_free_entry(int32_t i, int64_t pos, uint32_t size);
  void clear_free_list();
  // One look over the free list: the entry holding this position (-1: none), and in
  // `empty` the first empty entry (-1: none).
  int32_t free_find(int64_t pos, int32_t& empty) const;
  // The first entry past the head area whose size lies in [need, 3 * need] (-1: none).
  int32_t free_fit(uint32_t need) const;
  struct Recent {
    int64_t version = 0;
    int32_t bucket = 0;
    int64_t pos = 0;  // 0: none; -1: not known
  };
  void set_recent(int64_t version, int32_t bucket, int64_t pos);
  // The change kept in this version's slot (its version tells whether it is this one).
  Recent recent(int64_t version) const;

  // False when [pos, pos + n) is not inside the file.
  bool read(int64_t pos, void* buf, size_t n) const;
  // The first two bytes are stored last: an item's flag is what makes it one, so a
  // process killed in the middle leaves the place as it was (deleted or past the end).
  bool write(int64_t pos, const void* buf, size_t n);
  int64_t file_size() const;
  bool ensure_size(int64_t size);
  int fd() const noexcept { return fd_.get(); }

 private:
  MutableByteSpan head() const { return {head_, static_cast<size_t>(kHashDB3HeadArea)}; }
  // The items' mapping covers [0, end) of the file, which must be at least that long
  // (another process may have made it longer since this one last looked).
  bool covers(int64_t end) const;
  UniqueFd fd_;
  uint8_t* head_ = nullptr;
  mutable uint8_t* map_ = nullptr;
  mutable size_t map_len_ = 0;     // the mapping's length (may pass the file's end)
  mutable int64_t file_len_ = 0;   // the file's length when last seen (it never shrinks)
};

// The paged hash database behind IKV_DB. Strings key buckets by XXH32 (seed 79) mod
// 32,768, integer keys by key mod 32,768. Byte-string values are read from the file on
// first use and dropped from memory after 60 s unread (a purge each minute). Puts with a
// timeout below 100 never expire; a memory-only put is kept with expiry 1 and is never
// written.
class TYQ_HashDB3 : public IKV_DB {
 public:
  static constexpr int64_t kSavedHoldMsec = 200;
  static constexpr int64_t kPurgeEveryMsec = 60000;
  static constexpr int64_t kPurgeSkipMsec = 30000;
  static constexpr int64_t kValueIdleMsec = 60000;

  // With a name, requests its load (the first step runs it).
  TYQ_HashDB3(const ByteString& _snap_file_name, bool threadMode);
  // The thread stopped, a final save (not in shared mode).
  ~TYQ_HashDB3() override;
  TYQ_HashDB3(const TYQ_HashDB3&) = delete;
  TYQ_HashDB3& operator=(const TYQ_HashDB3&) = delete;

  // slot 0: before a change (false refuses it); slot 1: after it; slot 2: before a bucket
  // is read. Nothing here; the shared copy takes and gives its lock in them.
  virtual bool before_change(int32_t bucket);
  virtual void after_change(int32_t bucket, int32_t change_kind, int64_t pos, THashDB_Item* item);
  virtual void before_read(int32_t bucket);
  // slots 3 to 8
  virtual void Put(uint32_t key, void* p, int64_t timeout_msec);
  virtual void Put(uint32_t key, int64_t v, int64_t timeout_msec);
  virtual void Put(uint32_t key, const ByteString& v, int64_t timeout_msec);
  void Put(const ByteString& key, const ByteString& value, int64_t timeout_msec, bool is_mem_only) override;
  virtual void Put(const ByteString& key, void* p, int64_t timeout_msec);
  virtual void Put(const ByteString& key, int64_t v, int64_t timeout_msec);
  // slots 9 to 11
  void Remove(const ByteString& key) override;
  virtual void Remove(uint32_t key);
  void ReNew(const ByteString& key, int64_t timeout_msec) override;

  ByteString Get(const ByteString& key) override;
  bool Get(const ByteString& key, ByteString& v);
  bool Get(const ByteString& key, int64_t& v);
  bool Get(const ByteString& key, void*& p);
  bool Get(uint32_t key, ByteString& v);
  bool Get(uint32_t key, int64_t& v);
  bool Get(uint32_t key, void*& p);
  void json_put(const ByteString& key, std::string_view json_key, int64_t V);
  void json_put(const ByteString& key, std::string_view json_key, const ByteString& V);
  ByteString json_get(const ByteString& key, std::string_view json_key);
  int64_t json_get_int(const ByteString& key, std::string_view json_key);

  // A new name ("\" turned into "/") requests a load.
  void set_SnapFileName(const ByteString& name);
  ByteString SnapFileName() const;
  void WaitingForLoadData();
  // One writer step.
  void Execute() override;
  // The step; the tick time the next one is due (TExThread::kNoDue: only a change).
  int64_t Step();
  // Saves every modified bucket now.
  void Flush();

  bool sharedMode() const noexcept { return fSharedMode; }
  bool is_load_ok() const noexcept { return loaded_.load(); }
  int64_t save_count() const noexcept { return saves_.load(); }
  int64_t purge_count() const noexcept { return purges_.load(); }
  // Values held in memory now (for the purge's test).
  int64_t values_in_memory();
  // Items in the buckets' lists (deleted ones not yet saved included), and the hints' slots.
  int64_t items_in_memory() const noexcept { return live_items_.load(std::memory_order_relaxed); }
  uint32_t hint_slots() const noexcept { return hints_.slots(); }
  TYQ_HashDB_mapfile* mapfile() const noexcept { return file_.get(); }
  static int32_t bucket_of(std::string_view key) noexcept;

 protected:
  // For the shared copy: no thread, shared mode, the file opened at min_size.
  TYQ_HashDB3(const ByteString& name, int64_t min_size, bool shared);

  // A bucket's list, made on first use; tree_if: null while none was made.
  TYQ_StringTree& tree(int32_t b);
  TYQ_StringTree* tree_if(int32_t b) const noexcept {
    return trees_[static_cast<size_t>(b)].load(std::memory_order_acquire);
  }
  // Writes one item's change now (tree lock held): deleted, new or moved. name_place, when
  // given, hears the place the change touches (the new one, or the one a removal marks
  // deleted; 0: none) before anything is written there.
  bool write_item(THashDB_Item& it, const std::function<void(int64_t pos)>* name_place = nullptr);
  // Reads the bucket's items again from the file (shared lock held), keeping the items
  // that live only in this process.
  // (null: every bucket, the load)
  void reread_buckets(const std::vector<int32_t>* buckets);
  // The same for the buckets of these changes {bucket, position}, reading only the places
  // this process knew for their items and the places the changes name: a bucket's items
  // in the file are the ones it had at the last reread plus what was written since.
  void reread_places(const std::vector<std::pair<int32_t, int64_t>>& changes);
  // The buckets whose lists were made, in the order they were.
  std::vector<int32_t> made_buckets();
  void load();
  void free_add(int64_t pos, int32_t space);
  // A free place of at least need bytes (at most three times need): its position and size.
  bool free_take(int32_t need, int64_t& pos, int32_t& space);
  bool read_value(THashDB_Item& it);

  std::unique_ptr<TYQ_HashDB_mapfile> file_;
  bool fSharedMode = false;
  int64_t min_size_ = 0;
  std::recursive_mutex file_m_;  // the file, its head and the free list

 private:
  template <class Fill>
  void put_common(int32_t bucket, bool string_key, uint32_t hash, uint32_t key_int, const ByteString& key,
                  int64_t timeout_msec, Fill&& fill);
  template <class F>
  bool with_alive(bool string_key, uint32_t key_int, const ByteString& key, F&& f);
  bool get_text(bool string_key, uint32_t key_int, const ByteString& key, ByteString& v);
  bool get_int(bool string_key, uint32_t key_int, const ByteString& key, int64_t& v);
  void remove_item(int32_t bucket, bool string_key, uint32_t hash, uint32_t key_int, std::string_view key);
  void save_tree(TYQ_StringTree& t);
  // What a reread does with one item it found in the file: superseded collects the places
  // of older forms of a key to be marked deleted (by finish_reread).
  // spares: items taken out of the lists, used again before new ones are made.
  void take_file_item(const THashDB3_FileItem& fi, int64_t wall, bool whole,
                      std::vector<std::pair<int64_t, int32_t>>& superseded,
                      std::vector<std::unique_ptr<THashDB_Item>>* spares = nullptr);
  void finish_reread(const std::vector<int64_t>& strays, const std::vector<std::pair<int64_t, int32_t>>& superseded);
  void purge(int64_t now);
  void start_thread();

  std::string write_scratch_;  // write_item's, under file_m_
  // Reused by reread_places, which runs under the cross-process lock only.
  std::vector<std::pair<int32_t, int64_t>> places_scratch_;
  std::vector<std::pair<int64_t, size_t>> found_scratch_;
  std::vector<uint8_t> bytes_scratch_;
  std::vector<std::unique_ptr<THashDB_Item>> spare_items_;
  std::unique_ptr<std::atomic<TYQ_StringTree*>[]> trees_;
  std::atomic<int64_t> live_items_{0};  // in every list
  THashDB3_Hints hints_;
  std::mutex trees_m_;
  std::vector<int32_t> made_;  // under trees_m_
  const TStorage_Constants consts_;
  mutable std::mutex name_m_;
  ByteString FSnapFileName;
  std::atomic<bool> is_data_modified_{false};
  std::atomic<int64_t> saved_until_{0};
  std::atomic<bool> is_need_load_data_{false};
  std::atomic<bool> loaded_{false};
  std::atomic<int64_t> last_purge_{0};
  std::atomic<int64_t> saves_{0};
  std::atomic<int64_t> purges_{0};
  std::mutex step_m_;
  std::mutex load_m_;
  std::condition_variable load_cv_;
  TExThreadRef th_;
  std::shared_ptr<TLoopWaker> waker_;
};

// The shared copy: one file several processes open, ordered by a cross-process lock.
class TYQ_SharedHashDB : public TYQ_HashDB3 {
 public:
  static constexpr int64_t kDefaultSize = 1269760;  // 0x136000
  // AShmName: an absolute path is the file itself; any other name is a file
  // "<name>.shm" in the runtime folder ($XDG_RUNTIME_DIR, else $TMPDIR, else "/tmp"),
  // made with mode 0600. ASize below 1: 1,269,760 bytes. Loads at once. Raises
  // std::runtime_error when the file cannot be opened or mapped, and when a link, or a
  // file of another user, stands at the file's or the lock's name.
  TYQ_SharedHashDB(const ByteString& AShmName, int64_t ASize);
  ~TYQ_SharedHashDB() override;

  bool before_change(int32_t bucket) override;
  void after_change(int32_t bucket, int32_t change_kind, int64_t pos, THashDB_Item* item) override;
  void before_read(int32_t bucket) override;

  static ByteString shared_file_name(const ByteString& AShmName);
  TYQ_ShareLock& share_lock() { return *FShmLock; }

 private:
  // Rereads the buckets other processes changed (the cross-process lock held).
  void sync_locked();
  std::unique_ptr<TYQ_ShareLock> FShmLock;
  std::vector<int64_t> FLocalVersion;  // under FShmLock
  std::vector<int32_t> changed_scratch_;                       // sync_locked's, under FShmLock
  std::vector<std::pair<int32_t, int64_t>> changes_scratch_;  // likewise
  std::atomic<int64_t> FLastSyncVersion{0};
};

}  // namespace qelt
