// The bucket-file database: a key-value store of string trees, one file per bucket.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/bytes/byte_order.h"
#include "foundation/bytes/byte_string.h"
#include "foundation/threads/threadfunc.h"

namespace qelt {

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
