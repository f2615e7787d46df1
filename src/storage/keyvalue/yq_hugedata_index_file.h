// The file of the in-memory key-value map (yq_hugedata_index.h).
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

#include <atomic>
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
#include "foundation/threads/threadfunc.h"
#include "storage/files/storage_constants.h"
#include "storage/keyvalue/yq_hugedata_index.h"

namespace qelt {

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

}  // namespace qelt
