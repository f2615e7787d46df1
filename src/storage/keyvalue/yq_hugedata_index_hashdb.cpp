/*
 * Keeps key-value items in memory, split over many buckets, and copies changed buckets to files in
 * the background. Put, Get and Remove calls turn a key into a bucket number and work on that
 * bucket's tree under the tree's own lock. A change raises a flag on the bucket and one on the
 * whole database, which wakes the writer thread; Execute then loads, holds back or saves. Loads
 * and saves run under step_m_, so they do not overlap. Without a thread, the owner has to call
 * Execute or Flush, or changes wait for the destructor.
 */
#include <fcntl.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "foundation/bytes/bounded_reader.h"
#include "foundation/json/ex_funcs_json.h"
#include "foundation/system/ex_funcs_file.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/system/posix_io.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/threads/guarded_call.h"
#include "storage/keyvalue/yq_hugedata_index_hashdb.h"
#include "storage/keyvalue/yq_hugedata_index_trees.h"

namespace qelt {

// ---------------------------------------------------------------- bucket files

namespace {

// These tags are stored in the bucket files, so changing a number makes existing records
// unreadable: the reader stops at a tag it does not know.
constexpr uint8_t kBucketKeyInt = 1;
constexpr uint8_t kBucketKeyText = 2;
constexpr uint8_t kBucketValInt = 11;
constexpr uint8_t kBucketValText = 12;

// An item counts only while its own in_use flag is set, which is separate from the flag of the
// tree node holding it. An expiry below 100, negative ones included, means no time limit.
bool hashdb_alive(const TYQ_HashDB_Item& it, int64_t now) noexcept {
  return it.in_use && (it.expiry < 100 || it.expiry > now);
}

// The trees hold items as void*, so the cast back to the real type is needed for the key and value
// strings to be destroyed.
void hashdb_free_item(void* p) { delete static_cast<TYQ_HashDB_Item*>(p); }

ByteString hashdb_int_text(uint32_t k) { return ByteString(std::to_string(k)); }

}  // namespace

// Fields are read without checking each one; the single r.ok() test before delivery rejects a
// record that was cut short. Records before a damaged one are still delivered.
int32_t read_hashdb_bucket(ByteSpan data, int64_t now_ms, const std::function<void(TYQ_HashDB_Item&)>& on_item,
                           size_t* consumed) {
  BoundedReader r(data);
  int32_t delivered = 0;
  if (consumed) *consumed = 0;
  while (r.remaining() > 0) {
    uint8_t m0 = 0, m1 = 0;
    if (!r.u8(m0) || !r.u8(m1)) break;
    if (!((m0 == 0xFF && m1 == 0xAA) || (m0 == 0xAA && m1 == 0xFF))) break;
    TYQ_HashDB_Item it;
    uint64_t expiry = 0;
    uint8_t kind = 0;
    r.u64le(expiry);
    r.u8(kind);
    it.expiry = static_cast<int64_t>(expiry);
    if (kind == kBucketKeyInt) {
      r.u32le(it.int_key);
      it.int_keyed = true;
      it.hash = it.int_key;
      it.key = hashdb_int_text(it.int_key);
    } else if (kind == kBucketKeyText) {
      uint32_t n = 0;
      std::string_view k;
      r.u32le(n);
      r.text(n, k);
      it.key = ByteString(k);
      // The hash is not in the file, so it is worked out again with the same seed that bucket_of
      // uses.
      it.hash = XXH32(k.data(), k.size(), TYQ_HashDB::kHashSeed);
    } else {
      break;
    }
    r.skip(8);
    r.u8(kind);
    if (kind == kBucketValInt) {
      uint64_t v = 0;
      r.u64le(v);
      it.int_value = static_cast<int64_t>(v);
      it.int_valued = true;
    } else if (kind == kBucketValText) {
      uint32_t n = 0;
      std::string_view v;
      r.u32le(n);
      r.text(n, v);
      it.value.assign(v);
    } else {
      break;
    }
    if (!r.ok()) break;
    // Moved forward before the expiry test, so expired records count as consumed although they are
    // not delivered.
    if (consumed) *consumed = r.pos();
    if (it.expiry > 100 && it.expiry < now_ms) continue;
    it.in_use = true;
    on_item(it);
    ++delivered;
  }
  return delivered;
}

// Appends to out, so a bucket is built by repeated calls. The field order must match
// read_hashdb_bucket exactly. An integer key with an integer value takes 2 + 8 + 1 + 4 + 8 + 1 + 8
// = 32 bytes.
void write_hashdb_record(std::string& out, const TYQ_HashDB_Item& it) {
  ByteWriter w(out);
  w.u8(0xFF).u8(0xAA).u64le(static_cast<uint64_t>(it.expiry));
  if (it.int_keyed) {
    w.u8(kBucketKeyInt).u32le(it.int_key);
  } else {
    w.u8(kBucketKeyText).u32le(static_cast<uint32_t>(it.key.size())).text(it.key);
  }
  w.u64le(0);
  if (it.int_valued) {
    w.u8(kBucketValInt).u64le(static_cast<uint64_t>(it.int_value));
  } else {
    w.u8(kBucketValText).u32le(static_cast<uint32_t>(it.value.size())).text(it.value);
  }
}

// ---------------------------------------------------------------- the database

struct TYQ_HashDB::Bucket {
  Bucket() { tree.free_data = hashdb_free_item; }
  TYQ_BinaryStringTree tree{true, false};
  std::atomic<bool> modified{false};
};

// The mask works as a modulo only because kBuckets is a power of two: 32768 - 1 keeps the low 15
// bits.
int32_t TYQ_HashDB::bucket_of(std::string_view key) noexcept {
  return static_cast<int32_t>(XXH32(key.data(), key.size(), kHashSeed) & (kBuckets - 1));
}

// The low byte picks one of 256 subfolders, which leaves at most 128 bucket files in each. Bucket
// 300 is 0x12C, its low byte is 0x2C, and the result is "<folder>/2c/kv_300.db".
ByteString TYQ_HashDB::bucket_file(const ByteString& folder, int32_t bucket) {
  static const char* hex = "0123456789abcdef";
  const unsigned low = static_cast<unsigned>(bucket) & 0xFF;
  std::string s(folder);
  s += '/';
  s += hex[low >> 4];
  s += hex[low & 15];
  s += "/kv_" + std::to_string(bucket) + ".db";
  return ByteString(s);
}

// The first look takes no lock; the second, under trees_m_, stops two threads from both making the
// bucket. The release store pairs with the acquire load in bucket_if, so a thread that sees the
// pointer also sees a finished Bucket. Buckets are deleted only in the destructor, so the
// reference stays valid until then.
TYQ_HashDB::Bucket& TYQ_HashDB::tree(int32_t b) {
  if (Bucket* t = bucket_if(b)) return *t;
  std::lock_guard<std::mutex> g(trees_m_);
  Bucket* t = bucket_if(b);
  if (!t) {
    t = new Bucket();
    trees_[static_cast<size_t>(b)].store(t, std::memory_order_release);
  }
  return *t;
}

TYQ_HashDB::TYQ_HashDB(bool threadMode) : trees_(std::make_unique<std::atomic<Bucket*>[]>(kBuckets)) {
  if (!threadMode) return;
  TExThread* t = TExThread::Create();
  t->onExec = [this](TExThread* sender) {
    int64_t due = TExThread::kNoDue;
    // If the step throws, it is tried again after kStepMsec instead of leaving the loop idle with
    // work pending.
    if (!guarded_call("TYQ_HashDB", [&] { due = Execute(); })) due = tick_msec() + kStepMsec;
    sender->IdleUntil(due);
  };
  // Both members are set before start(), so the thread does not run while they are still empty.
  waker_ = t->WakeHandle();
  th_ = t;
  t->start();
}

// The writer has to be closed first: it uses the trees, which are deleted last, after the final
// save.
TYQ_HashDB::~TYQ_HashDB() {
  TExThread::CloseAndNil(th_);
  guarded_call("TYQ_HashDB", [&] {
    std::lock_guard<std::mutex> g(step_m_);
    if (is_data_modified_.exchange(false)) save_all();
  });
  for (int32_t b = 0; b < kBuckets; ++b) delete bucket_if(b);
}

// Items already in the trees stay there, and the files of the new folder are merged into them.
// Setting the same path again requests nothing.
void TYQ_HashDB::set_SnapFilePath(const ByteString& path) {
  ByteString p = path;
  std::replace(p.str().begin(), p.str().end(), '\\', '/');
  {
    std::lock_guard<std::mutex> g(path_m_);
    if (std::string_view(p) == std::string_view(FSnapFilePath)) return;
    FSnapFilePath = p;
  }
  {
    std::lock_guard<std::mutex> g(load_m_);
    is_need_load_data_.store(true);
  }
  if (waker_) waker_->Wake();
}

ByteString TYQ_HashDB::SnapFilePath() const {
  std::lock_guard<std::mutex> g(path_m_);
  return FSnapFilePath;
}

void TYQ_HashDB::WaitingForLoadData() {
  if (!th_) {
    while (is_need_load_data_.load()) Execute();
    return;
  }
  std::unique_lock<std::mutex> g(load_m_);
  load_cv_.wait(g, [&] { return !is_need_load_data_.load(); });
}

bool TYQ_HashDB::is_have_Saved() const noexcept { return tick_msec() < saved_until_.load(); }

// The bucket flag goes up before the database flag, so a writer that reacts to the second finds
// the first already set. Only the change that turns the database flag on wakes the writer; later
// ones join the same save.
void TYQ_HashDB::modified(Bucket& t) {
  t.modified.store(true);
  if (!is_data_modified_.exchange(true) && waker_) waker_->Wake();
}

TYQ_HashDB_Item* TYQ_HashDB::find_alive(Bucket& t, const ByteString& key, int64_t now) {
  TYQ_BinaryStringTree::Node* n = t.tree.FindNode(key);
  if (!n || !n->in_use || !n->data) return nullptr;
  auto* it = static_cast<TYQ_HashDB_Item*>(n->data);
  return hashdb_alive(*it, now) ? it : nullptr;
}

// Reuses the item of a removed or expired key if its node is still in the tree. A timeout below
// 100 is stored as it stands and means no limit, while 5000 becomes the current time plus five
// seconds. The caller must hold the tree's lock.
TYQ_HashDB_Item& TYQ_HashDB::put_item(Bucket& t, const ByteString& key, int64_t timeout_msec) {
  TYQ_BinaryStringTree::Node* n = t.tree.FindNode(key);
  TYQ_HashDB_Item* it = n && n->in_use && n->data ? static_cast<TYQ_HashDB_Item*>(n->data) : nullptr;
  if (!it) {
    it = new TYQ_HashDB_Item();
    t.tree.Add(key, it);
  }
  it->in_use = true;
  it->key = key;
  it->expiry = timeout_msec < 100 ? timeout_msec : now_msec() + timeout_msec;
  modified(t);
  return *it;
}

// The lock covers both put_item and the assignments after it. put_item already marks the bucket
// modified, so without the lock a save could write an item with its new key and its old value.
void TYQ_HashDB::put_value(bool int_keyed, uint32_t key_int, const ByteString& key, const std::string_view* text,
                           int64_t ival, int64_t timeout_msec) {
  const ByteString name = int_keyed ? hashdb_int_text(key_int) : key;
  Bucket& t = tree(int_keyed ? static_cast<int32_t>(key_int % kBuckets) : bucket_of(key));
  LockGuard g(t.tree.lock_ref());
  TYQ_HashDB_Item& it = put_item(t, name, timeout_msec);
  it.int_keyed = int_keyed;
  it.hash = int_keyed ? key_int : XXH32(key.data(), key.size(), kHashSeed);
  it.int_key = int_keyed ? key_int : 0;
  it.int_valued = text == nullptr;
  it.value.assign(text ? *text : std::string_view());
  it.int_value = text ? 0 : ival;
}

void TYQ_HashDB::Put(const ByteString& key, const ByteString& v, int64_t timeout_msec) {
  const std::string_view text(v);
  put_value(false, 0, key, &text, 0, timeout_msec);
}

void TYQ_HashDB::Put(const ByteString& key, int64_t v, int64_t timeout_msec) {
  put_value(false, 0, key, nullptr, v, timeout_msec);
}

// A pointer is stored as a plain number and saved like one. The database does not free what it
// points to, and the number has no meaning once the process has ended.
void TYQ_HashDB::Put(const ByteString& key, void* p, int64_t timeout_msec) {
  Put(key, static_cast<int64_t>(reinterpret_cast<intptr_t>(p)), timeout_msec);
}

void TYQ_HashDB::Put(uint32_t key, const ByteString& v, int64_t timeout_msec) {
  const std::string_view text(v);
  put_value(true, key, ByteString(), &text, 0, timeout_msec);
}

void TYQ_HashDB::Put(uint32_t key, int64_t v, int64_t timeout_msec) {
  put_value(true, key, ByteString(), nullptr, v, timeout_msec);
}

void TYQ_HashDB::Put(uint32_t key, void* p, int64_t timeout_msec) {
  Put(key, static_cast<int64_t>(reinterpret_cast<intptr_t>(p)), timeout_msec);
}

// Returns whether the key is alive, not whether the type fits: reading an integer item as text
// gives true with an empty string, and reading a text item as an integer gives true with 0. A miss
// resets the requested output.
bool TYQ_HashDB::get_value(int32_t b, const ByteString& name, ByteString* text, int64_t* ival) {
  Bucket& t = tree(b);
  LockGuard g(t.tree.lock_ref());
  TYQ_HashDB_Item* it = find_alive(t, name, now_msec());
  if (text) *text = it ? ByteString(std::string_view(it->value)) : ByteString();
  if (ival) *ival = it ? it->int_value : 0;
  return it != nullptr;
}

ByteString TYQ_HashDB::Get(const ByteString& key) {
  ByteString v;
  Get(key, v);
  return v;
}

bool TYQ_HashDB::Get(const ByteString& key, ByteString& v) { return get_value(bucket_of(key), key, &v, nullptr); }
bool TYQ_HashDB::Get(const ByteString& key, int64_t& v) { return get_value(bucket_of(key), key, nullptr, &v); }

bool TYQ_HashDB::Get(const ByteString& key, void*& p) {
  int64_t v = 0;
  const bool r = Get(key, v);
  p = reinterpret_cast<void*>(static_cast<intptr_t>(v));
  return r;
}

bool TYQ_HashDB::Get(uint32_t key, ByteString& v) {
  return get_value(static_cast<int32_t>(key % kBuckets), hashdb_int_text(key), &v, nullptr);
}

bool TYQ_HashDB::Get(uint32_t key, int64_t& v) {
  return get_value(static_cast<int32_t>(key % kBuckets), hashdb_int_text(key), nullptr, &v);
}

bool TYQ_HashDB::Get(uint32_t key, void*& p) {
  int64_t v = 0;
  const bool r = Get(key, v);
  p = reinterpret_cast<void*>(static_cast<intptr_t>(v));
  return r;
}

void TYQ_HashDB::Remove(const ByteString& key) {
  if (std::string_view(key).find('*') != std::string_view::npos) {
    // Trees are locked one at a time, so a key put into a bucket already passed survives the call.
    // bucket_if keeps the scan from creating empty buckets. Integer keys are matched by their
    // decimal text.
    for (int32_t b = 0; b < kBuckets; ++b) {
      Bucket* tp = bucket_if(b);
      if (!tp) continue;
      Bucket& t = *tp;
      LockGuard g(t.tree.lock_ref());
      bool any = false;
      t.tree.ForEachNode([&](TYQ_BinaryStringTree::Node* n) {
        auto* it = static_cast<TYQ_HashDB_Item*>(n->data);
        if (n->in_use && it && it->in_use && wildcard_pos(key, it->key) > 0) {
          it->in_use = false;
          any = true;
        }
      });
      if (any) modified(t);
    }
    return;
  }
  Bucket& t = tree(bucket_of(key));
  LockGuard g(t.tree.lock_ref());
  TYQ_BinaryStringTree::Node* n = t.tree.FindNode(key);
  if (!n || !n->in_use || !n->data) return;
  // Only the item's flag is cleared. The node stays until save_bucket drops it, and meanwhile it
  // keeps load_file from bringing the key back from disk.
  static_cast<TYQ_HashDB_Item*>(n->data)->in_use = false;
  modified(t);
}

void TYQ_HashDB::Remove(uint32_t key) {
  Bucket& t = tree(static_cast<int32_t>(key % kBuckets));
  LockGuard g(t.tree.lock_ref());
  TYQ_BinaryStringTree::Node* n = t.tree.FindNode(hashdb_int_text(key));
  if (!n || !n->in_use || !n->data) return;
  static_cast<TYQ_HashDB_Item*>(n->data)->in_use = false;
  modified(t);
}

// An expired item that no save has dropped yet becomes readable again, but a removed one does not,
// because its in_use flag is left alone.
void TYQ_HashDB::ReNew(const ByteString& key, int64_t timeout_msec) {
  Bucket& t = tree(bucket_of(key));
  LockGuard g(t.tree.lock_ref());
  TYQ_BinaryStringTree::Node* n = t.tree.FindNode(key);
  if (!n || !n->in_use || !n->data) return;
  auto* it = static_cast<TYQ_HashDB_Item*>(n->data);
  it->expiry = timeout_msec <= 100 ? timeout_msec : now_msec() + timeout_msec;
  modified(t);
}

void TYQ_HashDB::json_put(const ByteString& key, std::string_view json_key, int64_t V) {
  Bucket& t = tree(bucket_of(key));
  // Held across the read, the edit and the write, so two callers changing different fields do not
  // lose each other's work. Get and Put take the same lock again, so it must be re-entrant.
  LockGuard g(t.tree.lock_ref());
  ByteString text = Get(key);
  json_set_int(text, json_key, V);
  Put(key, text, 0);
}

void TYQ_HashDB::json_put(const ByteString& key, std::string_view json_key, const ByteString& V) {
  Bucket& t = tree(bucket_of(key));
  LockGuard g(t.tree.lock_ref());
  ByteString text = Get(key);
  json_set_str(text, json_key, V);
  Put(key, text, 0);
}

ByteString TYQ_HashDB::json_get(const ByteString& key, std::string_view json_key) {
  ByteString text;
  if (!Get(key, text)) return ByteString();
  return qelt::json_get(text, json_key);
}

int64_t TYQ_HashDB::json_get_int(const ByteString& key, std::string_view json_key) {
  ByteString text;
  if (!Get(key, text)) return 0;
  return qelt::json_get_int(text, json_key);
}

// ---------------------------------------------------------------- the writer

int64_t TYQ_HashDB::Execute() {
  // One step either loads or checks for a save, and returns when the next is due. Say a save ran
  // at tick 1000 and a change comes at 1100: that step returns 1200, the step at 1200 is inside
  // the hold and returns max(1400, 1800) = 1800, and the step at 1800 saves.
  std::lock_guard<std::mutex> g(step_m_);
  steps_.fetch_add(1);
  if (is_need_load_data_.load()) {
    guarded_call("TYQ_HashDB", [&] { load_all(); });
    {
      // Clearing the flag under load_m_ keeps WaitingForLoadData from testing it just before the
      // change and then missing the notification. It is cleared even when the load failed, so
      // waiters are not left hanging.
      std::lock_guard<std::mutex> lg(load_m_);
      is_need_load_data_.store(false);
    }
    load_cv_.notify_all();
    return tick_msec();
  }
  const int64_t now = tick_msec();
  const int64_t next = at_last_check_save_.load() + kStepMsec;
  if (now < next) return is_data_modified_.load() ? next : TExThread::kNoDue;
  at_last_check_save_.store(now);
  if (is_data_modified_.load() && !is_have_Saved()) {
    // Cleared before saving, so a change made during the save raises it again and gets a save of
    // its own.
    is_data_modified_.store(false);
    saved_until_.store(now + kSavedHoldMsec);
    save_all();
  }
  if (!is_data_modified_.load()) return TExThread::kNoDue;
  return std::max(now + kStepMsec, saved_until_.load());
}

// Ignores the 200 ms and 800 ms limits, but waits for a running step to end.
void TYQ_HashDB::Flush() {
  std::lock_guard<std::mutex> g(step_m_);
  is_data_modified_.store(false);
  save_all();
}

void TYQ_HashDB::save_all() {
  // Returning here leaves the bucket flags set, so a save made once a folder is known still covers
  // those buckets.
  if (SnapFilePath().empty()) return;
  for (int32_t b = 0; b < kBuckets; ++b) {
    Bucket* t = bucket_if(b);
    if (t && t->modified.exchange(false)) save_bucket(b);
  }
  saves_.fetch_add(1);
}

void TYQ_HashDB::save_bucket(int32_t b) {
  Bucket& t = tree(b);
  std::string buf;
  const int64_t now = now_msec();
  {
    // The lock is held only while records are copied into buf; the disk work below runs without
    // it, so readers do not wait for the file system.
    LockGuard g(t.tree.lock_ref());
    std::vector<TYQ_BinaryStringTree::Node*> dead;
    t.tree.ForEachNode([&](TYQ_BinaryStringTree::Node* n) {
      if (!n->in_use || !n->data) return;
      auto* it = static_cast<TYQ_HashDB_Item*>(n->data);
      if (!hashdb_alive(*it, now)) {
        dead.push_back(n);
        return;
      }
      write_hashdb_record(buf, *it);
    });
    // Dead nodes are removed after the walk, so the tree does not change while ForEachNode is
    // going through it.
    for (auto* n : dead) t.tree.RemoveNode(n);
  }
  const ByteString path = bucket_file(SnapFilePath(), b);
  const std::string os = file_os_name(path);
  // A bucket with nothing alive must lose its file, or the next load would bring the old keys
  // back.
  if (buf.empty()) {
    ::unlink(os.c_str());
    return;
  }
  force_dir(extract_file_path(path));
  const bool ok = replace_os_file(os, 0600, false, [&](int fd) { return write_all(fd, buf.data(), buf.size()); });
  if (!ok) {
    // Tried again at the next save.
    t.modified.store(true);
    is_data_modified_.store(true);
  }
}

void TYQ_HashDB::load_all() {
  const ByteString folder = SnapFilePath();
  if (folder.empty()) return;
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path root(file_os_name(folder));
  // The walk is recursive because the files lie one level down. A folder that cannot be opened
  // sets ec, and the loop then does nothing.
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::string name = it->path().filename().string();
    if (name.rfind("kv_", 0) != 0) continue;
    const size_t dot = name.find('.', 3);
    const std::string_view num = std::string_view(name).substr(3, dot == std::string::npos ? std::string::npos : dot - 3);
    int32_t b = -1;
    auto [end, perr] = std::from_chars(num.data(), num.data() + num.size(), b);
    // The text between "kv_" and the first dot must be a whole number from 0 to 32767: "kv_300.db"
    // gives 300, while "kv_12x.db" is skipped.
    if (perr != std::errc() || end != num.data() + num.size() || b < 0 || b >= kBuckets) continue;
    load_file(b, ByteString(it->path().string()));
  }
}

void TYQ_HashDB::load_file(int32_t b, const ByteString& path) {
  const TBytes bytes = file_to_bytes(path);
  Bucket& t = tree(b);
  LockGuard g(t.tree.lock_ref());
  read_hashdb_bucket(ByteSpan(bytes.data(), bytes.size()), now_msec(), [&](TYQ_HashDB_Item& rec) {
    TYQ_BinaryStringTree::Node* n = t.tree.FindNode(rec.key);
    // Memory wins over disk: a key put or removed before the load finished keeps its newer state.
    if (n && n->in_use && n->data) return;
    // Copied first because rec is moved from in the same call that passes the key.
    const ByteString key = rec.key;
    t.tree.Add(key, new TYQ_HashDB_Item(std::move(rec)));
  });
  // Marks the bucket for rewriting, so records passed over as expired also leave the file.
  modified(t);
}

}  // namespace qelt
