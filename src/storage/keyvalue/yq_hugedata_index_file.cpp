#include "storage/keyvalue/yq_hugedata_index_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "foundation/bytes/bounded_reader.h"
#include "foundation/system/ex_funcs_file.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/threads/guarded_call.h"

namespace qelt {

// ---------------------------------------------------------------- records

namespace {

uint32_t kv_scramble_mask(size_t len, uint16_t bucket, const TStorage_Constants& c) noexcept {
  uint32_t h = c.kv_scramble_seed + static_cast<uint32_t>(len) * c.kv_scramble_mult;
  h ^= static_cast<uint32_t>(bucket) * 0x85EBCA77u;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  h *= 0x297A2D39u;
  h ^= h >> 15;
  return h;
}

}  // namespace

void kv_scramble_copy(uint8_t* dst, ByteSpan src, uint16_t bucket, const TStorage_Constants& c) noexcept {
  const uint32_t mask = kv_scramble_mask(src.size(), bucket, c);
  const uint8_t m[4] = {static_cast<uint8_t>(mask), static_cast<uint8_t>(mask >> 8),
                        static_cast<uint8_t>(mask >> 16), static_cast<uint8_t>(mask >> 24)};
  // Word by word in little-endian order: byte i of the data meets byte i % 4 of the mask.
  // Sixteen bytes at a time in a vector, then eight, then the rest byte by byte. Each step
  // reads its bytes before it writes them, so dst may be src itself. The masks are built in
  // registers: words whose bytes in memory are m[0..3] each.
  uint32_t m4 = 0;
  std::memcpy(&m4, m, 4);
  const uint64_t m8 = (static_cast<uint64_t>(m4) << 32) | m4;
  using Vec = uint32_t __attribute__((vector_size(16)));
  const Vec mv = {m4, m4, m4, m4};
  const uint8_t* in = src.data();
  const size_t n = src.size();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    Vec w;
    std::memcpy(&w, in + i, 16);
    w ^= mv;
    std::memcpy(dst + i, &w, 16);
  }
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, in + i, 8);
    w ^= m8;
    std::memcpy(dst + i, &w, 8);
  }
  for (; i < n; ++i) dst[i] = static_cast<uint8_t>(in[i] ^ m[i & 3]);
}

void kv_scramble(std::span<uint8_t> data, uint16_t bucket, const TStorage_Constants& c) noexcept {
  kv_scramble_copy(data.data(), ByteSpan(data.data(), data.size()), bucket, c);
}

void kv_scramble(std::string& data, uint16_t bucket, const TStorage_Constants& c) noexcept {
  kv_scramble(as_writable_bytes(data), bucket, c);
}

namespace {

// The bytes of a whole file in memory.
class HashFileSpan {
 public:
  explicit HashFileSpan(ByteSpan file) noexcept : file_(file) {}
  size_t size() const noexcept { return file_.size(); }
  // Bytes [pos, pos + n) (fewer only at the end of the file), valid until the next fetch.
  ByteSpan fetch(size_t pos, size_t n) const noexcept { return file_.subspan(pos, std::min(n, file_.size() - pos)); }

 private:
  ByteSpan file_;
};

// A file read front to back through one buffer of a megabyte or more: a buffer the process
// keeps touching costs less than mapping the whole file, whose every page is new to the
// process (on virtual machines that is the larger part of a load).
class HashFileChunks {
 public:
  static constexpr size_t kChunk = size_t{1} << 20;
  HashFileChunks(int fd, size_t size) : fd_(fd), size_(size) {}
  size_t size() const noexcept { return size_; }
  ByteSpan fetch(size_t pos, size_t n) {
    if (pos >= at_ && pos - at_ + n <= len_) return ByteSpan(buf_.data() + (pos - at_), n);
    const size_t want = std::min(std::max(n, kChunk), size_ - pos);
    if (buf_.size() < want) buf_.resize(want);
    const ssize_t got = pread_all(fd_, buf_.data(), want, static_cast<int64_t>(pos));
    at_ = pos;
    len_ = got > 0 ? static_cast<size_t>(got) : 0;
    if (len_ < std::min(n, size_ - pos)) short_read_ = true;
    return ByteSpan(buf_.data(), std::min(n, len_));
  }
  // The file gave fewer bytes than its size promised: what follows was never seen.
  bool short_read() const noexcept { return short_read_; }

 private:
  int fd_;
  size_t size_;
  std::vector<uint8_t> buf_;
  size_t at_ = 0;
  size_t len_ = 0;
  bool short_read_ = false;
};

// The walk itself, calling on_record(record, the unscrambled key, the value's stored bytes)
// directly (the loader's call per record is inlined). Without kCopyValue the record's key
// and value are left empty: the loader takes the key from the view, which lives until the
// next record, and unscrambles the stored value straight into the entry. A source that delivers
// fewer bytes than the file's size promised (a read error, a file cut meanwhile) ends it.
template <bool kCopyValue, class Source, class OnRecord>
int64_t walk_hash_records(Source& src, const TStorage_Constants& c, OnRecord&& on_record,
                          std::vector<int64_t>* stray_tags) {
  int64_t passed = 0;
  const size_t size = src.size();
  size_t p = static_cast<size_t>(kHashFileHeadSpace);
  THashFileRecord rec;
  uint8_t key_buf[kHashKeyMax];
  while (p < size && size - p >= static_cast<size_t>(kHashRecordHead)) {
    BoundedReader r(src.fetch(p, kHashRecordHead));
    if (r.remaining() < static_cast<size_t>(kHashRecordHead)) break;
    uint16_t tag = 0;
    r.u16le(tag);
    if (tag != kHashTagStr && tag != kHashTagInt) {
      ++p;
      ++passed;
      continue;
    }
    // The remaining fields fit in the head the reader holds.
    uint16_t bucket = 0;
    uint32_t int_key = 0, cap_u = 0, vlen_u = 0;
    uint8_t klen = 0, del = 0;
    uint64_t expiry = 0;
    r.u16le(bucket);
    r.u32le(int_key);
    r.u8(klen);
    r.u8(del);
    r.u32le(cap_u);
    r.u32le(vlen_u);
    r.u64le(expiry);
    const auto cap = static_cast<int32_t>(cap_u);
    const auto vlen = static_cast<int32_t>(vlen_u);
    uint64_t int_value = 0;
    // A head that cannot be a record (a negative or oversized length, a record running
    // past the end of the file) is passed over like any other stray byte, so one bad
    // head never hides the records after it.
    bool sound = del <= 1 && cap >= 0 && vlen >= 0 && vlen <= cap && vlen <= kHashValueMax &&
                 (tag == kHashTagStr || bucket == 0);
    // The record's bytes up to the end of its value, and its whole length.
    size_t upto_value = 0, whole = 0;
    if (sound) {
      upto_value = static_cast<size_t>(kHashRecordHead) + klen + 8 + static_cast<size_t>(vlen);
      whole = upto_value + static_cast<size_t>(cap - vlen);
      sound = whole <= size - p;
    }
    ByteSpan key_bytes, value_bytes;
    if (sound) {
      const ByteSpan bytes = src.fetch(p, upto_value);
      if (bytes.size() < upto_value) break;
      key_bytes = bytes.subspan(kHashRecordHead, klen);
      int_value = load_le64(bytes, kHashRecordHead + klen);
      value_bytes = bytes.subspan(kHashRecordHead + klen + 8, static_cast<size_t>(vlen));
      // An integer-keyed record's key bytes are taken as they are.
      if (tag == kHashTagStr) {
        kv_scramble_copy(key_buf, key_bytes, bucket, c);
      } else if (klen != 0) {
        std::memcpy(key_buf, key_bytes.data(), klen);
      }
      rec.hash = 0;
      if (tag == kHashTagStr && klen != 0) {
        rec.hash = TYQ_Huge_HashMap::key_hash(std::string_view(reinterpret_cast<const char*>(key_buf), klen));
        if (TYQ_Huge_HashMap::bucket_of(rec.hash) != bucket) sound = false;
      }
    }
    if (!sound) {
      if (stray_tags) stray_tags->push_back(static_cast<int64_t>(p));
      ++p;
      ++passed;
      continue;
    }
    rec.pos = static_cast<int64_t>(p);
    rec.tag = tag;
    rec.bucket = bucket;
    rec.int_key = int_key;
    rec.deleted = del == 1;
    rec.capacity = cap;
    rec.expiry = static_cast<int64_t>(expiry);
    rec.int_value = static_cast<int64_t>(int_value);
    const std::string_view key(reinterpret_cast<const char*>(key_buf), klen);
    if constexpr (kCopyValue) rec.key.assign(key);
    if (rec.deleted || !kCopyValue) {
      rec.value.clear();
    } else {
      rec.value.assign(reinterpret_cast<const char*>(value_bytes.data()), value_bytes.size());
      kv_scramble(rec.value, bucket, c);
    }
    on_record(rec, key, value_bytes);
    p += whole;
  }
  return passed;
}

}  // namespace

int64_t read_hash_records(ByteSpan file, const TStorage_Constants& c,
                          const std::function<void(THashFileRecord&)>& on_record,
                          std::vector<int64_t>* stray_tags) {
  HashFileSpan src(file);
  return walk_hash_records<true>(
      src, c, [&](THashFileRecord& rec, std::string_view, ByteSpan) { on_record(rec); }, stray_tags);
}

std::string build_hash_record(const THashMap_Node& n, const TStorage_Constants& c) {
  const uint16_t bucket = n.int_keyed ? 0 : static_cast<uint16_t>(n.hash & 0xFFFF);
  const std::string_view key = n.int_keyed ? std::string_view() : std::string_view(n.key);
  const auto vlen = static_cast<int32_t>(n.value.size());
  std::string rec;
  rec.reserve(static_cast<size_t>(kHashRecordHead) + key.size() + 8 + n.value.size() + kHashSpare);
  ByteWriter w(rec);
  w.u16le(n.int_keyed ? kHashTagInt : kHashTagStr)
      .u16le(bucket)
      .u32le(n.int_keyed ? n.int_key : 0)
      .u8(static_cast<uint8_t>(key.size()))
      .u8(0)
      .u32le(static_cast<uint32_t>(vlen + kHashSpare))
      .u32le(static_cast<uint32_t>(vlen))
      .u64le(static_cast<uint64_t>(n.expiry));
  rec.append(10, '\0');
  std::string k(key);
  kv_scramble(k, bucket, c);
  rec.append(k);
  w.u64le(static_cast<uint64_t>(n.int_value));
  const size_t at = rec.size();
  rec.append(n.value.view());
  kv_scramble(std::span<uint8_t>(reinterpret_cast<uint8_t*>(rec.data()) + at, n.value.size()), bucket, c);
  rec.append(static_cast<size_t>(kHashSpare), '\0');
  return rec;
}

// ---------------------------------------------------------------- the writer

TYQ_Huge_HashMap_Save_File::TYQ_Huge_HashMap_Save_File(TYQ_Huge_HashMap_File* map, const ByteString& fname,
                                                       bool threadMode)
    : map_(map),
      fname_(fname),
      consts_(storage_constants()),
      ListModify(std::make_unique<std::atomic<uint8_t>[]>(TYQ_Huge_HashMap::kBuckets)) {
  if (!threadMode) return;
  TExThread* t = TExThread::Create();
  t->onExec = [this](TExThread* sender) {
    int64_t due = TExThread::kNoDue;
    if (!guarded_call("TYQ_Huge_HashMap_Save_File", [&] { due = Execute(); })) {
      due = tick_msec() + kPassGapMsec;
    }
    sender->IdleUntil(due);
  };
  waker_ = t->WakeHandle();
  th_ = t;
  t->start();
}

TYQ_Huge_HashMap_Save_File::~TYQ_Huge_HashMap_Save_File() {
  state_.store(kStopping);
  TExThread::CloseAndNil(th_);
}

void TYQ_Huge_HashMap_Save_File::set_state(int32_t s) {
  state_.store(s);
  if (waker_) waker_->Wake();
}

void TYQ_Huge_HashMap_Save_File::mark_bucket(int32_t bucket) noexcept {
  std::atomic<uint8_t>& mark = ListModify[bucket & 0xFFFF];
  // The mark is cleared only under the bucket's lock, which the caller holds: one already
  // set stays set until a pass writes this bucket, and whoever set it saw to the wake.
  if (mark.load(std::memory_order_relaxed)) return;
  mark.store(1);
  if (!pending_.load() && !pending_.exchange(true) && waker_) waker_->Wake();
}

int64_t TYQ_Huge_HashMap_Save_File::Execute() {
  steps_.fetch_add(1);
  if (state_.load() != kRunning) return TExThread::kNoDue;
  if (!is_load_ok_.load()) {
    std::lock_guard<std::mutex> g(pass_m_);
    if (!is_load_ok_.load()) load_hash_file();
  }
  if (!is_sync_data_to_file_.load() || !pending_.load()) return TExThread::kNoDue;
  const int64_t due = at_last_save_node.load() + kPassGapMsec;
  if (passed_once_.load() && tick_msec() < due) return due;
  {
    std::lock_guard<std::mutex> g(pass_m_);
    at_last_save_node.store(tick_msec());
    passed_once_.store(true);
    pending_.store(false);
    if (!write_pass(false)) pending_.store(true);
  }
  return pending_.load() ? at_last_save_node.load() + kPassGapMsec : TExThread::kNoDue;
}

void TYQ_Huge_HashMap_Save_File::FlashData(bool final) {
  std::lock_guard<std::mutex> g(pass_m_);
  if (!is_load_ok_.load() || !is_sync_data_to_file_.load()) return;
  at_last_save_node.store(tick_msec());
  passed_once_.store(true);
  pending_.store(false);
  if (!write_pass(final)) {
    pending_.store(true);
    if (waker_) waker_->Wake();
  }
}

bool TYQ_Huge_HashMap_Save_File::open_file() {
  const std::string path = file_os_name(fname_);
  UniqueFd fd(retry_eintr([&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); }));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return false;
  int64_t size = st.st_size;
  if (size < kHashFileHeadSpace) {
    if (retry_eintr([&] { return ::ftruncate(fd.get(), kHashFileHeadSpace); }) != 0) return false;
    size = kHashFileHeadSpace;
  }
  // Bytes the load passed over are no record, but a head among them that failed only
  // because the file ended too soon, or because bytes this writer later rewrites did not
  // fit, could claim the records written after it at a later load. So the first write
  // after a load cuts what follows the last record and clears every tag the load passed
  // over: the walk then never stops in those bytes again.
  std::lock_guard<std::mutex> tail_guard(tail_m_);
  if (!tail_checked_) {
    if (size > records_end_ && records_end_ >= kHashFileHeadSpace) {
      if (retry_eintr([&] { return ::ftruncate(fd.get(), records_end_); }) != 0) return false;
      size = records_end_;
    }
    static const uint8_t no_tag[2] = {0, 0};
    for (const int64_t at : stray_tags_) {
      if (at + 2 <= size && !pwrite_all(fd.get(), no_tag, 2, at)) return false;
    }
    stray_tags_.clear();
    // A key with several live records loaded from the later one; the earlier ones are
    // marked deleted, or removing or expiring the key would bring an older value back.
    for (const int64_t at : superseded_) {
      uint8_t h[kHashRecordHead];
      if (at + kHashRecordHead > size || pread_all(fd.get(), h, sizeof h, at) != kHashRecordHead) continue;
      const uint16_t tag = load_le16(ByteSpan(h, sizeof h), 0);
      if ((tag != kHashTagStr && tag != kHashTagInt) || h[9] != 0) continue;
      static const uint8_t deleted = 1;
      if (!pwrite_all(fd.get(), &deleted, 1, at + 9)) return false;
    }
    superseded_.clear();
    tail_checked_ = true;
  }
  file_end_ = size;
  fd_ = std::move(fd);
  win_len_ = 0;
  return true;
}

bool TYQ_Huge_HashMap_Save_File::queue_write(const void* p, size_t len, int64_t pos, THashMap_Node* n,
                                             int32_t bucket) {
  constexpr size_t kBatchMax = size_t{1} << 20;
  if (!batch_.empty() && (pos != batch_pos_ + static_cast<int64_t>(batch_.size()) || batch_.size() >= kBatchMax)) {
    if (!flush_writes()) return false;
  }
  if (batch_.empty()) batch_pos_ = pos;
  // The read window takes the new bytes of what it holds, so it never shows old ones.
  const int64_t win_end = win_pos_ + static_cast<int64_t>(win_len_);
  const int64_t from = std::max(pos, win_pos_);
  const int64_t to = std::min(pos + static_cast<int64_t>(len), win_end);
  if (win_len_ && from < to && static_cast<const uint8_t*>(p) + (from - pos) != win_.data() + (from - win_pos_)) {
    std::memcpy(win_.data() + (from - win_pos_), static_cast<const uint8_t*>(p) + (from - pos),
                static_cast<size_t>(to - from));
  }
  batch_.append(static_cast<const char*>(p), len);
  if (n) batch_nodes_.emplace_back(n, bucket);
  return true;
}

bool TYQ_Huge_HashMap_Save_File::flush_writes() {
  if (batch_.empty()) return true;
  const bool ok = pwrite_all(fd_.get(), batch_.data(), batch_.size(), batch_pos_);
  if (!ok) {
    lost_nodes_.insert(lost_nodes_.end(), batch_nodes_.begin(), batch_nodes_.end());
    win_len_ = 0;  // it holds bytes the file did not take
  }
  batch_.clear();
  batch_nodes_.clear();
  return ok;
}

void TYQ_Huge_HashMap_Save_File::remark_lost_writes() {
  for (const auto& [n, b] : lost_nodes_) {
    BucketGuard g(map_->bucket_lock(b));
    n->changed = 1;
    // The lost bytes may have been a deleted mark: it is owed again (an entry that holds
    // its record's key still has it updated in place).
    if (n->record_pos >= kHashFileHeadSpace) n->del_owed = 1;
    ListModify[b].store(1);
  }
  lost_nodes_.clear();
}

ssize_t TYQ_Huge_HashMap_Save_File::read_at(uint8_t* buf, size_t n, int64_t pos) {
  if (n > kReadWindow) {
    if (!batch_.empty() && pos < batch_pos_ + static_cast<int64_t>(batch_.size()) &&
        batch_pos_ < pos + static_cast<int64_t>(n) && !flush_writes()) {
      return -1;
    }
    return pread_all(fd_.get(), buf, n, pos);
  }
  ByteSpan v;
  if (!view_at(pos, n, v)) return -1;
  if (!v.empty()) std::memcpy(buf, v.data(), v.size());
  return static_cast<ssize_t>(v.size());
}

bool TYQ_Huge_HashMap_Save_File::view_at(int64_t pos, size_t n, ByteSpan& out) {
  // Heads are read through a window of the file: records a pass visits lie mostly in
  // file order, so one read serves the heads of many. The window takes every queued
  // write that falls in it, so what it holds is what the file will hold.
  if (pos >= win_pos_ && pos + static_cast<int64_t>(n) <= win_pos_ + static_cast<int64_t>(win_len_)) {
    out = ByteSpan(win_.data() + (pos - win_pos_), n);
    return true;
  }
  // Queued bytes among those read from the file are written first.
  if (!batch_.empty() && pos < batch_pos_ + static_cast<int64_t>(batch_.size()) &&
      batch_pos_ < pos + static_cast<int64_t>(kReadWindow) && !flush_writes()) {
    return false;
  }
  win_.resize(kReadWindow);
  const ssize_t got = pread_all(fd_.get(), win_.data(), kReadWindow, pos);
  if (got < 0) {
    win_len_ = 0;
    return false;
  }
  win_pos_ = pos;
  win_len_ = static_cast<size_t>(got);
  out = ByteSpan(win_.data(), std::min(n, win_len_));
  return true;
}

bool TYQ_Huge_HashMap_Save_File::write_pass(bool final) {
  bool ok = true;
  oversize_noted_ = false;
  const int32_t lo = std::max(0, map_->MinNodeIdx());
  const int32_t hi = std::min(TYQ_Huge_HashMap::kBuckets - 1, map_->maxNodeIdx());
  // The chains of marked buckets a few places ahead are asked for while this one is
  // written: their entries lie anywhere in memory, and waiting for each in turn is most
  // of a pass.
  constexpr int32_t kAhead = 8;
  for (int32_t b = lo; b <= hi && ok; ++b) {
    if (b + kAhead <= hi && ListModify[b + kAhead].load(std::memory_order_relaxed)) map_->prefetch_chain(b + kAhead);
    if (!ListModify[b].load()) continue;
    // A pass that cannot open the file leaves the marks for the next one.
    if (!fd_ && !open_file()) {
      ok = false;
      break;
    }
    BucketGuard g(map_->bucket_lock(b));
    ListModify[b].store(0);
    if (!write_bucket_chain(b)) {
      ListModify[b].store(1);
      ok = false;
    }
  }
  if (fd_) {
    if (!flush_writes()) ok = false;
    if (final && ::fsync(fd_.get()) != 0) ok = false;
    win_len_ = 0;
    fd_.close();
  }
  // Bytes queued but not written: their entries and buckets are marked again (no bucket
  // lock is held here, so taking theirs one by one cannot wait on a lock held in turn).
  batch_.clear();
  batch_nodes_.clear();
  if (!lost_nodes_.empty()) {
    remark_lost_writes();
    ok = false;
  }
  passes_.fetch_add(1);
  return ok;
}

bool TYQ_Huge_HashMap_Save_File::write_bucket_chain(int32_t bucket) {
  for (THashMap_Node* n = map_->buckets_[bucket]; n; n = n->next) {
    // The next entry of the chain is fetched while this one is looked at and written.
    if (n->next) TYQ_Huge_HashMap::prefetch_node(n->next);
    // A memory-only entry is written only for the deleted mark it owes; it stays marked
    // changed, as it always is.
    if (!n->changed || (n->mem_only && !n->del_owed)) continue;
    if (!write_node(*n, bucket)) return false;
    if (!n->mem_only) n->changed = 0;
  }
  return true;
}

void TYQ_Huge_HashMap_Save_File::patch_in_place(MutableByteSpan rec, const THashMap_Node& n, size_t key_len,
                                                uint16_t head_bucket) const {
  const size_t value_at = kHashRecordHead + key_len + 8;
  rec[9] = 0;
  store_le32(rec, 14, static_cast<uint32_t>(n.value.size()));
  store_le64(rec, 18, static_cast<uint64_t>(n.expiry));
  store_le64(rec, kHashRecordHead + key_len, static_cast<uint64_t>(n.int_value));
  kv_scramble_copy(rec.data() + value_at, ByteSpan(reinterpret_cast<const uint8_t*>(n.value.data()), n.value.size()),
                   head_bucket, consts_);
  std::memset(rec.data() + value_at + n.value.size(), 0, rec.size() - value_at - n.value.size());
}

bool TYQ_Huge_HashMap_Save_File::write_node(THashMap_Node& n, int32_t bucket) {
  const bool ok = write_node_record(n, bucket);
  if (ok) n.del_owed = 0;
  return ok;
}

bool TYQ_Huge_HashMap_Save_File::write_node_record(THashMap_Node& n, int32_t bucket) {
  bool live = n.in_use != 0 && !n.mem_only;
  if (live && ((!n.int_keyed && n.key.size() > static_cast<size_t>(kHashKeyMax)) ||
               n.value.size() > static_cast<size_t>(kHashValueMax))) {
    // A record cannot hold it: it lives in memory only, and an older record of the key
    // is deleted so that no stale value returns at the next load.
    if (!oversize_noted_) {
      oversize_noted_ = true;
      note_guarded_error("TYQ_Huge_HashMap_File",
                         "a key over 255 bytes or a value over 10,000,000 bytes stays in memory only");
    }
    live = false;
  }
  if (n.record_pos < kHashFileHeadSpace) return live ? write_hash_record(n, build_hash_record(n, consts_)) : true;

  // The head and the longest key a record can have, seen in the read window (fewer bytes
  // at the end of the file). The view holds until the window is next read or moved.
  ByteSpan view;
  if (!view_at(n.record_pos, kHashRecordHead + kHashKeyMax, view)) return false;
  if (view.size() < static_cast<size_t>(kHashRecordHead)) {
    return live ? write_hash_record(n, build_hash_record(n, consts_)) : true;
  }
  const uint16_t tag = load_le16(view, 0);
  const uint16_t head_bucket = load_le16(view, 2);
  const uint32_t int_key = load_le32(view, 4);
  const size_t key_len = view[8];
  const bool already_deleted = view[9] == 1;
  const auto cap = static_cast<int32_t>(load_le32(view, 10));
  // Whose record it is, by its own tag (the entry may hold a key of the other kind now):
  // one of this bucket's string keys, or an integer key of this bucket. Anything else is
  // no record of this entry, and nothing is marked.
  const bool of_this_bucket = (tag == kHashTagStr && head_bucket == static_cast<uint16_t>(bucket)) ||
                              (tag == kHashTagInt && head_bucket == 0 && static_cast<int32_t>(int_key & 0xFFFF) == bucket);
  if (!of_this_bucket) {
    return live ? write_hash_record(n, build_hash_record(n, consts_)) : true;
  }
  bool same = false;
  if (tag == kHashTagInt) {
    same = n.int_keyed && int_key == n.int_key;
  } else if (!n.int_keyed && view.size() >= kHashRecordHead + key_len && key_len == n.key.size()) {
    // The entry's key is scrambled as the record stores it and compared with the stored bytes.
    uint8_t k[kHashKeyMax];
    kv_scramble_copy(k, ByteSpan(reinterpret_cast<const uint8_t*>(n.key.data()), key_len), head_bucket, consts_);
    same = std::memcmp(k, view.data() + kHashRecordHead, key_len) == 0;
  }
  if (same && live && cap >= 0 && n.value.size() <= static_cast<size_t>(cap) &&
      view.size() >= kHashRecordHead + key_len) {
    // In place: head, key, integer value and value in one positional write, so a crash
    // leaves the old record or the new one, never a head that does not match its value.
    // The rest of a small capacity is zeroed too, so that records updated in place make
    // one run of bytes with their neighbours; a large spare space is left as it was.
    const size_t spare = static_cast<size_t>(cap) - n.value.size();
    const size_t value_at = kHashRecordHead + key_len + 8;
    const size_t len = value_at + n.value.size() + (spare <= 4096 ? spare : 0);
    ByteSpan whole;
    if (len <= kReadWindow && view_at(n.record_pos, len, whole) && whole.size() == len) {
      // The record lies in the window: it is updated there (the head and key as they
      // are) and queued from there, one copy instead of building it apart first.
      uint8_t* out = win_.data() + (n.record_pos - win_pos_);
      patch_in_place(MutableByteSpan(out, len), n, key_len, head_bucket);
      return queue_write(out, len, n.record_pos, &n, bucket);
    }
    if (!view_at(n.record_pos, kHashRecordHead + key_len, view) || view.size() < kHashRecordHead + key_len) {
      return false;
    }
    std::string& out = record_buf_;
    out.assign(reinterpret_cast<const char*>(view.data()), kHashRecordHead + key_len);
    out.resize(len);
    patch_in_place(as_writable_bytes(out), n, key_len, head_bucket);
    return queue_write(out.data(), out.size(), n.record_pos, &n, bucket);
  }
  // A new record first, then the old one is marked deleted: a crash between the two
  // leaves both live, never neither.
  const int64_t old_pos = n.record_pos;
  if (live && !write_hash_record(n, build_hash_record(n, consts_))) return false;
  if (already_deleted) return true;
  const uint8_t one = 1;
  return queue_write(&one, 1, old_pos + 9, &n, bucket);
}

bool TYQ_Huge_HashMap_Save_File::write_hash_record(THashMap_Node& n, const std::string& rec) {
  std::lock_guard<std::mutex> ug(map_->units_m_);
  auto& units = map_->blank_unit_list;
  const auto whole = static_cast<int64_t>(rec.size());
  // The list is sorted by size after the load, so the first unit that fits is the smallest.
  auto it = std::lower_bound(units.begin(), units.end(), whole,
                             [](const TYQ_Blank_unit_rec& u, int64_t need) { return u.space_size < need; });
  const int32_t bucket = n.int_keyed ? static_cast<int32_t>(n.int_key & 0xFFFF) : TYQ_Huge_HashMap::bucket_of(n.hash);
  if (it == units.end()) {
    if (!queue_write(rec.data(), rec.size(), file_end_, &n, bucket)) return false;
    n.record_pos = file_end_;
    file_end_ += whole;
    return true;
  }
  const int64_t pos = it->abs_file_pos;
  // The old record's own length, so that none of its bytes stays behind the new one for
  // the loader's byte-wise walk to take for a record.
  int64_t old_len = it->space_size;
  uint8_t head[kHashRecordHead];
  if (read_at(head, sizeof head, pos) == kHashRecordHead) {
    const ByteSpan h(head, sizeof head);
    const uint16_t tag = load_le16(h, 0);
    const auto cap = static_cast<int32_t>(load_le32(h, 10));
    const int64_t len = kHashRecordHead + h[8] + 8 + static_cast<int64_t>(cap);
    if ((tag == kHashTagStr || tag == kHashTagInt) && h[9] == 1 && cap >= 0 && pos + len <= file_end_) {
      old_len = std::max(old_len, len);
    }
  }
  std::string out = rec;
  if (old_len > whole) out.append(static_cast<size_t>(old_len - whole), '\0');
  if (!queue_write(out.data(), out.size(), pos, &n, bucket)) return false;
  units.erase(it);
  n.record_pos = pos;
  return true;
}

void TYQ_Huge_HashMap_Save_File::load_hash_file() {
  // The entries marked are kept, so that only they are unmarked afterwards: a walk over
  // every chain after the load would touch each loaded entry once more.
  std::vector<std::pair<THashMap_Node*, int32_t>> marked;
  map_->for_each_bucket_locked([&](int32_t b) {
    for (THashMap_Node* n = map_->buckets_[b]; n; n = n->next) {
      if (!n->in_use) continue;
      n->pre_load = 1;
      marked.emplace_back(n, b);
    }
  });
  is_sync_data_to_file_.store(false);
  std::vector<TYQ_Blank_unit_rec> units;
  int64_t records_end = kHashFileHeadSpace;
  std::vector<int64_t> strays;
  std::vector<int64_t> superseded;
  const std::string path = file_os_name(fname_);
  UniqueFd fd(retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  struct stat st {};
  if (fd && ::fstat(fd.get(), &st) == 0 && st.st_size > kHashFileHeadSpace) {
    const auto size = static_cast<size_t>(st.st_size);
    HashFileChunks bytes(fd.get(), size);
    TYQ_Huge_HashMap::LoadArena arena;
    arena.bytes_hint = size - static_cast<size_t>(kHashFileHeadSpace);
    const int64_t now = now_msec();
    // Records lie mostly in the order of their buckets (a pass writes new records bucket
    // by bucket), so a bucket's lock is kept from one record to the next of the same lock
    // instead of taken and given back for each; one lock at a time, as everywhere.
    std::unique_lock<TBucketLock> held;
    walk_hash_records<false>(
        bytes, consts_,
        [&](THashFileRecord& rec, std::string_view key, ByteSpan stored_value) {
      records_end = rec.pos + kHashRecordHead + static_cast<int64_t>(key.size()) +
                    8 + rec.capacity;
      if (rec.deleted) {
        units.push_back({rec.pos, rec.capacity});
        return;
      }
      TBucketLock& lock = map_->bucket_lock(rec.tag == kHashTagStr ? rec.bucket : static_cast<int32_t>(rec.int_key & 0xFFFF));
      if (held.mutex() != &lock) {
        if (held) held.unlock();
        held = std::unique_lock<TBucketLock>(lock);
      }
      THashMap_Node* n = nullptr;
      bool matched = false;
      if (rec.tag == kHashTagStr) {
        if (key.empty()) return;
        n = map_->slot_str(key, rec.hash, now, stored_value.size(), &matched, &arena);
      } else {
        if (rec.int_key == 0) return;
        THashMap_Node* found = nullptr;
        for (THashMap_Node* c = map_->buckets_[rec.int_key & 0xFFFF]; c; c = c->next) {
          if (c->int_keyed && c->int_key == rec.int_key && c->key.empty()) found = c;
        }
        matched = found != nullptr;
        n = found ? found : map_->slot_int(rec.int_key, now, stored_value.size(), &arena);
      }
      n->in_use = 1;
      // The entry's earlier record from this load: an older record of the same key, or one
      // of a key that has left the entry. Either must not come back once this one goes.
      if (n->record_pos >= kHashFileHeadSpace && n->record_pos != rec.pos) superseded.push_back(n->record_pos);
      n->record_pos = rec.pos;
      n->del_owed = 0;
      // An entry put before the load (or while it runs) is newer than the file: it keeps
      // its value and stays changed, so the writer updates this record.
      if (matched && (n->pre_load || n->changed)) {
        n->changed = 1;
        return;
      }
      char* v = n->value.assign_uninit(stored_value.size());
      kv_scramble_copy(reinterpret_cast<uint8_t*>(v), stored_value, rec.bucket, consts_);
      n->int_value = rec.int_value;
      n->expiry = rec.expiry;
      map_->note_expiry(rec.tag == kHashTagStr ? rec.bucket : static_cast<int32_t>(rec.int_key & 0xFFFF), *n);
      n->changed = 0;
      n->mem_only = 0;
        },
        &strays);
    if (held) held.unlock();
    // Bytes the load never saw are not cut off by the first write.
    if (bytes.short_read()) records_end = static_cast<int64_t>(size);
  }
  fd.reset();
  std::stable_sort(units.begin(), units.end(),
                   [](const TYQ_Blank_unit_rec& a, const TYQ_Blank_unit_rec& b) { return a.space_size < b.space_size; });
  {
    std::lock_guard<std::mutex> g(map_->units_m_);
    map_->blank_unit_list = std::move(units);
  }
  for (const auto& [n, b] : marked) {
    BucketGuard g(map_->bucket_lock(b));
    n->pre_load = 0;
  }
  {
    std::lock_guard<std::mutex> g(tail_m_);
    records_end_ = records_end;
    stray_tags_ = std::move(strays);
    superseded_ = std::move(superseded);
    tail_checked_ = false;
  }
  is_load_ok_.store(true);
  is_sync_data_to_file_.store(true);
}

// ---------------------------------------------------------------- the file-backed map

TYQ_Huge_HashMap_File::TYQ_Huge_HashMap_File(const ByteString& fname, bool SyncLoadFileData, bool threadMode)
    : TYQ_Huge_HashMap(1), threadMode_(threadMode) {
  if (fname.empty()) return;
  SaveFile_ = std::make_unique<TYQ_Huge_HashMap_Save_File>(this, fname, threadMode);
  if (SyncLoadFileData) SaveFile_->load_hash_file();
  attach_events();
  SaveFile_->set_state(TYQ_Huge_HashMap_Save_File::kRunning);
}

TYQ_Huge_HashMap_File::~TYQ_Huge_HashMap_File() {
  if (!SaveFile_) return;
  // The thread ends first (waiting for its pass), so the final pass runs alone.
  SaveFile_->state_.store(TYQ_Huge_HashMap_Save_File::kStopping);
  TExThread::CloseAndNil(SaveFile_->th_);
  guarded_call("TYQ_Huge_HashMap_File final pass", [&] { SaveFile_->FlashData(true); });
  detach_events();
  SaveFile_.reset();
}

void TYQ_Huge_HashMap_File::attach_events() { writer_.store(SaveFile_.get(), std::memory_order_release); }

void TYQ_Huge_HashMap_File::detach_events() {
  writer_.store(nullptr, std::memory_order_release);
  // A put that read the old writer did so under its bucket's lock: once every lock has
  // been taken once, none is still telling it, and it may be freed.
  lock_barrier();
}

void TYQ_Huge_HashMap_File::Remove(const ByteString& key) {
  if (!SaveFile_ || key.view().find('*') == std::string_view::npos) {
    TYQ_Huge_HashMap::Remove(key);
    return;
  }
  // One at a time, so that two pattern removals never restore each other's pause.
  std::lock_guard<std::mutex> g(pattern_m_);
  const int32_t before = SaveFile_->state();
  SaveFile_->set_state(TYQ_Huge_HashMap_Save_File::kPaused);
  TYQ_Huge_HashMap::Remove(key);
  SaveFile_->set_state(before);
}

void TYQ_Huge_HashMap_File::Execute() {
  if (SaveFile_) SaveFile_->Execute();
}

void TYQ_Huge_HashMap_File::FlashData() {
  if (SaveFile_) SaveFile_->FlashData(false);
}

void TYQ_Huge_HashMap_File::init_save_file(const ByteString& fname) {
  if (SaveFile_) {
    detach_events();
    SaveFile_.reset();
  }
  SaveFile_ = std::make_unique<TYQ_Huge_HashMap_Save_File>(this, fname, threadMode_);
  {
    // Record positions belong to the old file; every entry in use goes to the new one.
    {
      std::lock_guard<std::mutex> u(units_m_);
      blank_unit_list.clear();
    }
    for_each_bucket_locked([&](int32_t b) {
      for (THashMap_Node* n = buckets_[b]; n; n = n->next) {
        n->record_pos = 0;
        n->del_owed = 0;
        if (n->in_use && !n->mem_only) n->changed = 1;
      }
    });
  }
  SaveFile_->load_hash_file();
  attach_events();
  for_each_bucket_locked([&](int32_t b) {
    for (THashMap_Node* n = buckets_[b]; n; n = n->next) {
      if (n->changed && !n->mem_only) {
        SaveFile_->mark_bucket(b);
        break;
      }
    }
  });
  SaveFile_->set_state(TYQ_Huge_HashMap_Save_File::kRunning);
}

std::vector<TYQ_Blank_unit_rec> TYQ_Huge_HashMap_File::blank_units() {
  std::lock_guard<std::mutex> g(units_m_);
  return blank_unit_list;
}

}  // namespace qelt
