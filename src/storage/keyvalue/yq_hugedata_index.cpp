#include "storage/keyvalue/yq_hugedata_index.h"

#include <sys/mman.h>
#include <xxhash.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "foundation/json/ex_funcs_json.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/threads/guarded_call.h"
#include "storage/keyvalue/yq_hugedata_index_file.h"

namespace qelt {

// ---------------------------------------------------------------- the map

uint32_t TYQ_Huge_HashMap::key_hash(std::string_view key) noexcept {
  return XXH32(key.data(), key.size(), kHashSeed);
}

TYQ_Huge_HashMap::TYQ_Huge_HashMap(int32_t Index_offer)
    : stripes_(std::make_unique<Stripe[]>(kStripes)),
      fIndex_offset(Index_offer),
      index_(std::make_unique<IndexSlot*[]>(kBuckets)),
      locks_(std::make_unique<TBucketLock[]>(kLocks)),
      may_reuse_(std::make_unique<uint8_t[]>(kBuckets)) {}

uint32_t TBucketLock::next_mark() noexcept {
  static std::atomic<uint32_t> next{0};
  uint32_t m = 0;
  while (m == 0) m = (next.fetch_add(1, std::memory_order_relaxed) + 1) << 1;
  return m;
}

void TBucketLock::lock_contended(uint32_t me) noexcept {
  // Holders keep a bucket for the time of a lookup or a record's write: a short spin
  // usually sees it free without a trip to the kernel.
  for (int spin = 0; spin < 200; ++spin) {
    uint32_t seen = word_.load(std::memory_order_relaxed);
    if (seen == 0 && word_.compare_exchange_weak(seen, me, std::memory_order_acquire, std::memory_order_relaxed)) {
      return;
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  // Then asleep: a lock taken after sleeping keeps the sleepers bit, since others may
  // still sleep on it, so that its unlock wakes one of them.
  for (;;) {
    uint32_t seen = word_.load(std::memory_order_relaxed);
    if (seen == 0) {
      if (word_.compare_exchange_weak(seen, me | kSleepers, std::memory_order_acquire, std::memory_order_relaxed)) {
        return;
      }
      continue;
    }
    if (!(seen & kSleepers) &&
        !word_.compare_exchange_weak(seen, seen | kSleepers, std::memory_order_relaxed, std::memory_order_relaxed)) {
      continue;
    }
    word_.wait(seen | kSleepers, std::memory_order_relaxed);
  }
}

void TYQ_Huge_HashMap::lock_all() {
  for (int32_t i = 0; i < kLocks; ++i) locks_[i].lock();
}

void TYQ_Huge_HashMap::unlock_all() {
  for (int32_t i = kLocks - 1; i >= 0; --i) locks_[i].unlock();
}

void TYQ_Huge_HashMap::lock_barrier() {
  for (int32_t i = 0; i < kLocks; ++i) {
    BucketGuard g(locks_[i]);
  }
}

TYQ_Huge_HashMap::~TYQ_Huge_HashMap() {
  // Every entry is on a chain; the stripes' blocks go with the stripes.
  for (std::atomic<THashMap_Node*>& head : buckets_) {
    THashMap_Node* n = head.load(std::memory_order_relaxed);
    while (n) {
      THashMap_Node* next = n->next;
      n->~THashMap_Node();
      n = next;
    }
    head.store(nullptr, std::memory_order_relaxed);
  }
}

void THashMap_Bytes::assign(std::string_view v) {
  if (v.size() <= cap_) {
    if (!v.empty()) std::memmove(p_, v.data(), v.size());
    len_ = v.size();
    return;
  }
  // The bytes may be this value's own: they are copied before its block goes.
  const size_t cap = (v.size() + 15) & ~size_t{15};
  char* block = new char[cap];
  std::memcpy(block, v.data(), v.size());
  drop_heap();
  p_ = block;
  cap_ = cap;
  len_ = v.size();
}

char* THashMap_Bytes::assign_uninit(size_t n) {
  if (n > cap_) {
    const size_t cap = (n + 15) & ~size_t{15};
    char* block = new char[cap];
    drop_heap();
    p_ = block;
    cap_ = cap;
  }
  len_ = n;
  return p_;
}

namespace {

// Regions of maps that have gone, kept for the maps made after them: a map made, filled
// and let go again (a reload) then fills pages the process has already instead of
// faulting fresh ones in, which cost more than the filling. A kept region's bytes are
// given up (MADV_FREE): the kernel takes its pages back only when memory runs short, and
// a page it took comes back zeroed, which no one minds. At most kKeep bytes are kept.
class HashMapRegionCache {
 public:
  // Outlives every map (maps may go during the process's static destruction).
  static HashMapRegionCache& get() {
    static auto* cache = new HashMapRegionCache();
    return *cache;
  }
  // No region is smaller than kRegion bytes, so no more than this many are ever kept.
  HashMapRegionCache() { kept_.reserve(kKeep / THashMap_Blocks::kRegion); }
  // A kept region of exactly size bytes, or null.
  unsigned char* take(size_t size) {
    std::lock_guard<std::mutex> g(m_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->second != size) continue;
      unsigned char* base = it->first;
      kept_.erase(it);
      bytes_ -= size;
      return base;
    }
    return nullptr;
  }
  // Keeps the region, or unmaps it when the cache is full. Called from a map's destructor:
  // the list's room is made when the cache is, so keeping one never allocates.
  void give(unsigned char* base, size_t size) noexcept {
    {
      std::lock_guard<std::mutex> g(m_);
      if (bytes_ + size <= kKeep && kept_.size() < kept_.capacity()) {
#ifdef MADV_FREE
        ::madvise(base, size, MADV_FREE);
#endif
        kept_.emplace_back(base, size);
        bytes_ += size;
        return;
      }
    }
    ::munmap(base, size);
  }

 private:
  static constexpr size_t kKeep = size_t{256} << 20;
  std::mutex m_;
  std::vector<std::pair<unsigned char*, size_t>> kept_;
  size_t bytes_ = 0;
};

}  // namespace

THashMap_Blocks::~THashMap_Blocks() {
  for (const Region& r : regions_) HashMapRegionCache::get().give(r.base, r.size);
}

unsigned char* THashMap_Blocks::take(size_t n, bool large) {
  n = (n + 15) & ~size_t{15};
  std::lock_guard<std::mutex> g(m_);
  if (!large && regions_.empty() && heap_taken_ + n <= kHeapUpTo) {
    heap_.push_back(std::make_unique_for_overwrite<unsigned char[]>(n));
    heap_taken_ += n;
    return heap_.back().get();
  }
  if (regions_.empty() || regions_.back().size - regions_.back().used < n) {
    const size_t size = std::max(kRegion, (n + kHugePage - 1) & ~(kHugePage - 1));
    regions_.reserve(regions_.size() + 1);
    unsigned char* base = HashMapRegionCache::get().take(size);
    if (!base) {
      // Mapped a huge page larger than asked, then cut down to whole huge pages.
      void* p = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      const auto raw = reinterpret_cast<uintptr_t>(p);
      const uintptr_t aligned = (raw + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
      // The slack before the aligned start, if any, and after its end (always some: the
      // start moved less than a huge page).
      if (aligned > raw) ::munmap(p, aligned - raw);
      ::munmap(reinterpret_cast<void*>(aligned + size), raw + kHugePage - aligned);
      base = reinterpret_cast<unsigned char*>(aligned);
#ifdef MADV_HUGEPAGE
      ::madvise(base, size, MADV_HUGEPAGE);  // a refusal leaves small pages
#endif
    }
    regions_.push_back({base, size, 0});
  }
  Region& r = regions_.back();
  unsigned char* at = r.base + r.used;
  r.used += n;
  return at;
}

size_t THashMap_Blocks::region_bytes() const {
  std::lock_guard<std::mutex> g(m_);
  size_t sum = 0;
  for (const Region& r : regions_) sum += (r.used + kHugePage - 1) & ~(kHugePage - 1);
  return sum;
}

void* TYQ_Huge_HashMap::arena_take(LoadArena& a, size_t need) {
  if (a.left < need) {
    // The first block is no larger than the file asks for (a small file, a small block).
    const size_t want = a.at ? kLoadBlock : std::min(kLoadBlock, a.bytes_hint + a.bytes_hint / 4 + 4096);
    const size_t size = std::max(want, need);
    a.at = blocks_.take(size, a.bytes_hint >= kLargeLoad);
    a.left = size;
  }
  void* p = a.at;
  a.at += need;
  a.left -= need;
  return p;
}

unsigned char* TYQ_Huge_HashMap::carve(Stripe& st, size_t need) {
  if (st.left < need) {
    st.block_size = std::max(std::min(st.block_size ? st.block_size * 2 : kFirstBlock, kLastBlock), need);
    st.at = blocks_.take(st.block_size);
    st.left = st.block_size;
  }
  unsigned char* at = st.at;
  st.at += need;
  st.left -= need;
  return at;
}

THashMap_Node* TYQ_Huge_HashMap::new_node(int32_t bucket, size_t value_len, LoadArena* arena) {
  const size_t space = value_len <= kValueBeside ? (value_len + 7) & ~size_t{7} : 0;
  const size_t need = sizeof(THashMap_Node) + space;
  unsigned char* at = nullptr;
  if (arena) {
    at = static_cast<unsigned char*>(arena_take(*arena, need));
  } else {
    Stripe& st = stripes_[bucket & (kStripes - 1)];
    std::lock_guard<std::mutex> g(st.m);
    at = carve(st, need);
  }
  THashMap_Node* n = new (at) THashMap_Node();
  if (space) n->value.set_space(reinterpret_cast<char*>(at + sizeof(THashMap_Node)), space);
  return n;
}

int64_t TYQ_Huge_HashMap::expiry_for(int64_t timeout_msec) noexcept {
  return timeout_msec < kNeverBelow ? timeout_msec : now_msec() + timeout_msec;
}

bool TYQ_Huge_HashMap::alive(const THashMap_Node& n, int64_t now) noexcept {
  return n.expiry < kNeverBelow || now < n.expiry;
}

void TYQ_Huge_HashMap::clear_node(THashMap_Node& n) noexcept {
  if (n.record_pos >= kHashFileHeadSpace) n.del_owed = 1;
  n.in_use = 0;
  std::string().swap(n.key);
  n.value.clear();
  n.int_value = 0;
}

void TYQ_Huge_HashMap::touch_bucket(int32_t bucket) noexcept {
  // Puts of other stripes widen the range at the same time: never narrow it back.
  int32_t hi = max_node_.load(std::memory_order_relaxed);
  while (bucket > hi && !max_node_.compare_exchange_weak(hi, bucket, std::memory_order_relaxed)) {
  }
  int32_t lo = min_node_.load(std::memory_order_relaxed);
  while (bucket < lo && !min_node_.compare_exchange_weak(lo, bucket, std::memory_order_relaxed)) {
  }
}

void TYQ_Huge_HashMap::mark_changed(int32_t bucket) noexcept {
  if (TYQ_Huge_HashMap_Save_File* w = writer_.load(std::memory_order_acquire)) w->mark_bucket(bucket);
}

void TYQ_Huge_HashMap::fire(const THashMap_Event& ev, int32_t bucket) noexcept {
  if (!ev) return;
  {
    BucketGuard g(bucket_lock(bucket));
    note_cleared(bucket);  // the handler may change the bucket's entries
  }
  guarded_call("TYQ_Huge_HashMap event", [&] { ev(userData, bucket, buckets_[bucket].load(std::memory_order_acquire)); });
}

THashMap_Node* TYQ_Huge_HashMap::find_str(std::string_view key, uint32_t hash) const noexcept {
  for (const IndexSlot& s : slots_of(static_cast<int32_t>(hash & 0xFFFF))) {
    if (s.int_keyed || s.id != hash) continue;
    // The hash only narrows the walk: two keys are one entry only when their bytes agree.
    THashMap_Node* n = s.node;
    prefetch_node(n);
    if (n->in_use && n->key == key) return n;
  }
  return nullptr;
}

THashMap_Node* TYQ_Huge_HashMap::find_int(uint32_t key) const noexcept {
  for (const IndexSlot& s : slots_of(static_cast<int32_t>(key & 0xFFFF))) {
    if (!s.int_keyed || s.id != key) continue;
    THashMap_Node* n = s.node;
    if (n->in_use && n->key.empty()) return n;
  }
  return nullptr;
}

THashMap_Node* TYQ_Huge_HashMap::append_node(int32_t bucket, uint32_t id, bool int_keyed, size_t value_len,
                                             LoadArena* arena) {
  // Room first: should it not be had, no entry is made.
  IndexSlot* block = index_room(bucket);
  THashMap_Node* n = new_node(bucket, value_len, arena);
  const uint32_t used = block->id;
  block[1 + used] = {id, int_keyed ? 1u : 0u, n};
  block->id = used + 1;
  if (used == 0) {
    buckets_[bucket].store(n, std::memory_order_relaxed);
    chained_[static_cast<size_t>(bucket) >> 6].fetch_or(uint64_t{1} << (bucket & 63), std::memory_order_release);
  } else {
    block[used].node->next = n;
  }
  stripes_[bucket & (kStripes - 1)].nodes.fetch_add(1, std::memory_order_relaxed);
  return n;
}

TYQ_Huge_HashMap::IndexSlot* TYQ_Huge_HashMap::index_room(int32_t bucket) {
  IndexSlot*& block = index_[bucket];
  if (block && block->id < block->int_keyed) return block;
  // Chains hold a few entries: room for four at once, then twice the room. A block
  // outgrown waits in its stripe for the next bucket of the stripe to need that room.
  const uint32_t used = block ? block->id : 0;
  const uint32_t room = block ? block->int_keyed * 2 : kIndexFirstRoom;
  const auto size_class = static_cast<size_t>(std::countr_zero(room / kIndexFirstRoom));
  Stripe& st = stripes_[bucket & (kStripes - 1)];
  std::lock_guard<std::mutex> g(st.m);
  IndexSlot* grown = st.free_index[size_class];
  if (grown) {
    st.free_index[size_class] = grown->node ? reinterpret_cast<IndexSlot*>(grown->node) : nullptr;
  } else {
    grown = reinterpret_cast<IndexSlot*>(carve(st, (room + 1) * sizeof(IndexSlot)));
  }
  grown[0] = {used, room, nullptr};
  if (used) std::copy(block + 1, block + 1 + used, grown + 1);
  if (block) {
    const auto old_class = static_cast<size_t>(std::countr_zero(block->int_keyed / kIndexFirstRoom));
    block[0] = {0, 0, reinterpret_cast<THashMap_Node*>(st.free_index[old_class])};
    st.free_index[old_class] = block;
  }
  block = grown;
  return block;
}

void TYQ_Huge_HashMap::reindex(int32_t bucket, THashMap_Node* n, uint32_t id, bool int_keyed) noexcept {
  for (IndexSlot& s : slots_of(bucket)) {
    if (s.node == n) {
      s.id = id;
      s.int_keyed = int_keyed ? 1u : 0u;
      return;
    }
  }
}

namespace {

bool hashmap_reusable(const THashMap_Node& n, int64_t now) noexcept {
  return !n.in_use || (n.expiry >= TYQ_Huge_HashMap::kNeverBelow && n.expiry < now);
}

// A reused entry forgets everything of the key it held but its record position, whose
// deleted mark it then owes: the writer marks that record deleted (or, when the entry
// holds that key again, updates it), even for a memory-only put or a key of the other kind.
void hashmap_reset_for_reuse(THashMap_Node& n) noexcept {
  if (n.record_pos >= kHashFileHeadSpace) n.del_owed = 1;
  n.value.clear();
  n.key.clear();
  n.int_value = 0;
  n.mem_only = 0;
  n.pre_load = 0;
}

}  // namespace

THashMap_Node* TYQ_Huge_HashMap::slot_str(std::string_view key, uint32_t hash, int64_t now, size_t value_len,
                                          bool* matched, LoadArena* arena) {
  const int32_t b = bucket_of(hash);
  touch_bucket(b);
  // The first entry holding the key (alive or not), else the first reusable one in chain
  // order, else a new one at the end.
  for (const IndexSlot& s : slots_of(b)) {
    if (s.int_keyed || s.id != hash) continue;
    THashMap_Node* n = s.node;
    prefetch_node(n);
    if (!n->key.empty() && n->key == key) {
      if (matched) *matched = true;
      return n;
    }
  }
  if (matched) *matched = false;
  THashMap_Node* reusable = claim_node(b, hash, false, now, value_len, arena);
  reusable->int_keyed = 0;
  reusable->int_key = 0;
  reusable->hash = hash;
  reusable->key.assign(key);
  return reusable;
}

// The first entry of the bucket that may be reused (in chain order, so records land where
// they always did), reset and indexed under its new key; else a new entry at the chain's end.
THashMap_Node* TYQ_Huge_HashMap::claim_node(int32_t b, uint32_t id, bool int_keyed, int64_t now,
                                            size_t value_len, LoadArena* arena) {
  if (!may_reuse_[b]) return append_node(b, id, int_keyed, value_len, arena);
  if (now == kNowUnread) now = now_msec();
  for (THashMap_Node* n = buckets_[b]; n; n = n->next) {
    if (hashmap_reusable(*n, now)) {
      hashmap_reset_for_reuse(*n);
      reindex(b, n, id, int_keyed);
      return n;
    }
  }
  return append_node(b, id, int_keyed, value_len, arena);
}

THashMap_Node* TYQ_Huge_HashMap::slot_int(uint32_t key, int64_t now, size_t value_len, LoadArena* arena) {
  const int32_t b = static_cast<int32_t>(key & 0xFFFF);
  touch_bucket(b);
  for (const IndexSlot& s : slots_of(b)) {
    if (s.int_keyed && s.id == key && s.node->key.empty()) return s.node;
  }
  THashMap_Node* reusable = claim_node(b, key, true, now, value_len, arena);
  reusable->int_keyed = 1;
  reusable->int_key = key;
  reusable->hash = 0;
  return reusable;
}

bool TYQ_Huge_HashMap::clear_dead(THashMap_Node& n, int32_t bucket) noexcept {
  clear_node(n);
  note_cleared(bucket);
  // Its record would come back at the next load (expired, but taking the place of a newer
  // record of the key that a free unit put earlier in the file): let the writer delete it.
  if (n.record_pos < kHashFileHeadSpace) return false;
  n.changed = 1;
  n.mem_only = 0;
  mark_changed(bucket);
  return true;
}

void TYQ_Huge_HashMap::put_str_locked(std::string_view key, uint32_t hash, std::string_view obj,
                                      int64_t timeout_msec, bool is_mem_only) {
  THashMap_Node* n = slot_str(key, hash, kNowUnread, obj.size());
  n->value.assign(obj);
  n->int_value = 0;
  n->in_use = 1;
  n->expiry = expiry_for(timeout_msec);
  note_expiry(bucket_of(hash), *n);
  n->changed = 1;
  n->mem_only = is_mem_only ? 1 : 0;
  mark_changed(bucket_of(hash));
}

void TYQ_Huge_HashMap::Put(const ByteString& key, const ByteString& obj, int64_t timeout_msec,
                           bool is_mem_only) {
  if (key.empty()) return;
  const uint32_t hash = key_hash(key);
  prefetch_bucket(bucket_of(hash));
  {
    BucketGuard g(bucket_lock(bucket_of(hash)));
    put_str_locked(key.view(), hash, obj.view(), timeout_msec, is_mem_only);
  }
  fire(onNodeModify, bucket_of(hash));
}

void TYQ_Huge_HashMap::Remove(const ByteString& key) {
  if (key.empty()) return;
  if (key.view().find('*') != std::string_view::npos) {
    remove_pattern(key);
    return;
  }
  const uint32_t hash = key_hash(key);
  {
    BucketGuard g(bucket_lock(bucket_of(hash)));
    THashMap_Node* n = find_str(key, hash);
    if (!n) return;
    clear_node(*n);
    note_cleared(bucket_of(hash));
    n->changed = 1;
    // A key whose last put was memory-only may still have a record from an earlier put:
    // the writer must see the removal, or the key returns at the next load.
    n->mem_only = 0;
    mark_changed(bucket_of(hash));
  }
  fire(onNodeDeleted, bucket_of(hash));
}

int32_t TYQ_Huge_HashMap::next_chained(int32_t from) const noexcept {
  if (from >= kBuckets) return -1;
  size_t w = static_cast<size_t>(from) >> 6;
  uint64_t bits = chained_[w].load(std::memory_order_acquire) & (~uint64_t{0} << (from & 63));
  while (!bits) {
    if (++w == chained_.size()) return -1;
    bits = chained_[w].load(std::memory_order_acquire);
  }
  return static_cast<int32_t>(w * 64) + std::countr_zero(bits);
}

void TYQ_Huge_HashMap::remove_pattern(std::string_view pattern) {
  const int32_t lo = std::max(0, MinNodeIdx());
  const int32_t hi = std::min(kBuckets - 1, maxNodeIdx());
  if (lo > hi) return;
  // Buckets without a chain hold nothing to remove and are passed over without their lock
  // (a chain made after the look is one made after the removal); the next bucket with a
  // chain is looked up when the removal gets there, so a chain a handler makes further on
  // is visited.
  for (int32_t b = next_chained(lo); b >= 0 && b <= hi; b = next_chained(b + 1)) {
    bool any = false;
    {
      BucketGuard g(bucket_lock(b));
      for (THashMap_Node* n = buckets_[b]; n; n = n->next) {
        if (n->int_keyed || !n->in_use || n->key.empty()) continue;
        if (wildcard_pos(pattern, n->key) <= 0) continue;
        clear_node(*n);
        note_cleared(b);
        n->changed = 1;
        n->mem_only = 0;
        any = true;
      }
      if (any) mark_changed(b);
    }
    if (any) fire(onNodeDeleted, b);
  }
}

ByteString TYQ_Huge_HashMap::Get(const ByteString& key) {
  // Trimmed as trim_text does (bytes up to 0x20 at both ends), without copying the key.
  std::string_view k = key.view();
  while (!k.empty() && static_cast<unsigned char>(k.front()) <= 0x20) k.remove_prefix(1);
  while (!k.empty() && static_cast<unsigned char>(k.back()) <= 0x20) k.remove_suffix(1);
  ByteString v;
  get_str(k, v);
  return v;
}

void TYQ_Huge_HashMap::ReNew(const ByteString& key, int64_t timeout_msec) {
  if (key.empty()) return;
  const uint32_t hash = key_hash(key);
  {
    BucketGuard g(bucket_lock(bucket_of(hash)));
    THashMap_Node* n = find_str(key, hash);
    if (!n) return;
    n->expiry = expiry_for(timeout_msec);
    note_expiry(bucket_of(hash), *n);
    n->changed = 1;
    n->in_use = 1;
    mark_changed(bucket_of(hash));
  }
  fire(onNodeModify, bucket_of(hash));
}

bool TYQ_Huge_HashMap::Exists(const ByteString& key) {
  if (key.empty()) return false;
  const uint32_t hash = key_hash(key);
  BucketGuard g(bucket_lock(bucket_of(hash)));
  const THashMap_Node* n = find_str(key, hash);
  return n && alive(*n, now_msec());
}

void TYQ_Huge_HashMap::Put(uint32_t key, void* p, int64_t timeout_msec) {
  Put(key, static_cast<int64_t>(reinterpret_cast<intptr_t>(p)), timeout_msec);
}

void TYQ_Huge_HashMap::Put(uint32_t key, int64_t v, int64_t timeout_msec) {
  const auto b = static_cast<int32_t>(key & 0xFFFF);
  {
    BucketGuard g(bucket_lock(b));
    THashMap_Node* n = slot_int(key, kNowUnread, 0);
    n->int_value = v;
    n->in_use = 1;
    n->expiry = expiry_for(timeout_msec);
    note_expiry(b, *n);
    n->changed = 1;
    mark_changed(b);
  }
  fire(onNodeModify, b);
}

void TYQ_Huge_HashMap::Put(uint32_t key, const ByteString& v, int64_t timeout_msec) {
  const auto b = static_cast<int32_t>(key & 0xFFFF);
  {
    BucketGuard g(bucket_lock(b));
    THashMap_Node* n = slot_int(key, kNowUnread, v.size());
    n->value.assign(v.view());
    n->in_use = 1;
    n->expiry = expiry_for(timeout_msec);
    note_expiry(b, *n);
    n->changed = 1;
    mark_changed(b);
  }
  fire(onNodeModify, b);
}

void TYQ_Huge_HashMap::Put(const ByteString& key, void* p, int64_t timeout_msec) {
  Put(key, static_cast<int64_t>(reinterpret_cast<intptr_t>(p)), timeout_msec);
}

void TYQ_Huge_HashMap::Put(const ByteString& key, int64_t v, int64_t timeout_msec) {
  if (key.empty()) return;
  const uint32_t hash = key_hash(key);
  {
    BucketGuard g(bucket_lock(bucket_of(hash)));
    THashMap_Node* n = slot_str(key, hash, kNowUnread, 0);
    n->int_value = v;
    n->in_use = 1;
    n->expiry = expiry_for(timeout_msec);
    note_expiry(bucket_of(hash), *n);
    n->changed = 1;
    mark_changed(bucket_of(hash));
  }
  fire(onNodeModify, bucket_of(hash));
}

bool TYQ_Huge_HashMap::Get(uint32_t key, void*& p) {
  int64_t v = 0;
  const bool r = Get(key, v);
  p = reinterpret_cast<void*>(static_cast<intptr_t>(v));
  return r;
}

bool TYQ_Huge_HashMap::Get(uint32_t key, int64_t& v) {
  v = 0;
  const auto b = static_cast<int32_t>(key & 0xFFFF);
  {
    BucketGuard g(bucket_lock(b));
    THashMap_Node* n = find_int(key);
    if (!n) return false;
    if (alive(*n, now_msec())) {
      v = n->int_value;
      return true;
    }
    if (!clear_dead(*n, b)) return false;
  }
  fire(onNodeDeleted, b);
  return false;
}

bool TYQ_Huge_HashMap::Get(uint32_t key, ByteString& v) {
  v = ByteString();
  const auto b = static_cast<int32_t>(key & 0xFFFF);
  {
    BucketGuard g(bucket_lock(b));
    THashMap_Node* n = find_int(key);
    if (!n) return false;
    if (alive(*n, now_msec())) {
      v = ByteString(std::string_view(n->value));
      return true;
    }
    if (!clear_dead(*n, b)) return false;
  }
  fire(onNodeDeleted, b);
  return false;
}

bool TYQ_Huge_HashMap::Get(const ByteString& key, void*& p) {
  int64_t v = 0;
  const bool r = Get(key, v);
  p = reinterpret_cast<void*>(static_cast<intptr_t>(v));
  return r;
}

bool TYQ_Huge_HashMap::Get(const ByteString& key, int64_t& v) {
  v = 0;
  if (key.empty()) return false;
  const uint32_t hash = key_hash(key);
  {
    BucketGuard g(bucket_lock(bucket_of(hash)));
    THashMap_Node* n = find_str(key, hash);
    if (!n) return false;
    if (alive(*n, now_msec())) {
      v = n->int_value;
      return true;
    }
    if (!clear_dead(*n, bucket_of(hash))) return false;
  }
  fire(onNodeDeleted, bucket_of(hash));
  return false;
}

bool TYQ_Huge_HashMap::Get(const ByteString& key, ByteString& v) {
  v = ByteString();
  return get_str(key.view(), v);
}

bool TYQ_Huge_HashMap::get_str(std::string_view key, ByteString& v) {
  if (key.empty()) return false;
  const uint32_t hash = key_hash(key);
  prefetch_bucket(bucket_of(hash));
  {
    BucketGuard g(bucket_lock(bucket_of(hash)));
    THashMap_Node* n = find_str(key, hash);
    if (!n) return false;
    // Most values never expire: the clock is read only for those that do.
    if (n->expiry < kNeverBelow || alive(*n, now_msec())) {
      v = ByteString(std::string_view(n->value));
      return true;
    }
    if (!clear_dead(*n, bucket_of(hash))) return false;
  }
  fire(onNodeDeleted, bucket_of(hash));
  return false;
}

void TYQ_Huge_HashMap::Remove(uint32_t key) {
  const auto b = static_cast<int32_t>(key & 0xFFFF);
  {
    BucketGuard g(bucket_lock(b));
    THashMap_Node* n = find_int(key);
    if (!n) return;
    clear_node(*n);
    note_cleared(b);
    n->changed = 1;
    mark_changed(b);
  }
  fire(onNodeDeleted, b);
}

template <class Set>
void TYQ_Huge_HashMap::json_update(const ByteString& key, Set&& set) {
  if (key.empty()) return;
  const uint32_t hash = key_hash(key);
  const int32_t b = bucket_of(hash);
  // The read and the write under one hold of the lock; the events after it, as always.
  bool dead = false;
  {
    BucketGuard g(bucket_lock(b));
    ByteString text;
    if (THashMap_Node* n = find_str(key.view(), hash)) {
      if (n->expiry < kNeverBelow || alive(*n, now_msec())) {
        text = ByteString(std::string_view(n->value));
      } else {
        dead = clear_dead(*n, b);
      }
    }
    set(text);
    put_str_locked(key.view(), hash, text.view(), 0, false);
  }
  if (dead) fire(onNodeDeleted, b);
  fire(onNodeModify, b);
}

void TYQ_Huge_HashMap::json_put(const ByteString& key, std::string_view json_key, int64_t V) {
  json_update(key, [&](ByteString& text) { json_set_int(text, json_key, V); });
}

void TYQ_Huge_HashMap::json_put(const ByteString& key, std::string_view json_key, const ByteString& V) {
  json_update(key, [&](ByteString& text) { json_set_str(text, json_key, V); });
}

ByteString TYQ_Huge_HashMap::json_get(const ByteString& key, std::string_view json_key) {
  ByteString text;
  if (!Get(key, text)) return ByteString();
  return qelt::json_get(text, json_key);
}

int64_t TYQ_Huge_HashMap::json_get_int(const ByteString& key, std::string_view json_key) {
  ByteString text;
  if (!Get(key, text)) return 0;
  return qelt::json_get_int(text, json_key);
}

int32_t TYQ_Huge_HashMap::GetNewIndex() { return fIndex_offset.fetch_add(1); }

}  // namespace qelt
