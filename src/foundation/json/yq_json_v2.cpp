// The JSON document model: nodes, arrays, conversions and the operations on them.
#include "foundation/json/yq_json_v2.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "foundation/bytes/small_copy.h"
#include "foundation/digest/yq_encoder_base64.h"
#include "foundation/text/ex_funcs_cp.h"
#include "foundation/text/ex_funcs_text.h"

// Blocks given back to an arena are poisoned under AddressSanitizer, so a node used after
// it was replaced or removed still shows, as it did when every node was a heap block.
#if defined(__SANITIZE_ADDRESS__)
#define QELT_JSON_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QELT_JSON_ASAN 1
#endif
#endif
#ifdef QELT_JSON_ASAN
#include <sanitizer/asan_interface.h>
#define QELT_JSON_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define QELT_JSON_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define QELT_JSON_POISON(p, n) ((void)(p), (void)(n))
#define QELT_JSON_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace qelt {

namespace {

// Signed 64-bit decimal with an optional sign; false when it is not one or does not fit.
bool decimal_int(std::string_view s, int64_t& out) noexcept {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return false;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Decimal floating point with '.' and an optional exponent; false when it is not one.
bool decimal_float(std::string_view s, double& out) noexcept {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  const char c0 = s[0] == '-' && s.size() > 1 ? s[1] : s[0];
  if (!((c0 >= '0' && c0 <= '9') || c0 == '.')) return false;  // no "inf", "nan", "+-"
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

int64_t double_to_int(double d) noexcept {
  if (std::isnan(d)) return 0;
  const double r = std::nearbyint(d);  // the default rounding: halves to even
  if (r >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

int compare_ascii_folded(std::string_view a, std::string_view b) noexcept {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x -= 32;
    if (y >= 'a' && y <= 'z') y -= 32;
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool starts_with_bin_marker(std::string_view s) noexcept {
  static constexpr char kMarker[] = ":BIN:";
  if (s.size() < 5) return false;
  for (int i = 0; i < 5; ++i) {
    char c = s[static_cast<size_t>(i)];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != kMarker[i]) return false;
  }
  return true;
}

}  // namespace

// ---- Arena ----

size_t TJsonArena::class_size(size_t n, int& cls) noexcept {
  if (n == 0) n = 1;
  if (n <= kSmallMax) {
    const size_t r = (n + kSmallStep - 1) & ~(kSmallStep - 1);
    cls = static_cast<int>(r / kSmallStep) - 1;
    return r;
  }
  size_t r = kSmallMax * 2;
  int c = static_cast<int>(kSmallMax / kSmallStep);
  while (r < n) {
    r *= 2;
    ++c;
  }
  cls = c;
  return r;
}

namespace {

// Where the memory arenas carve from lies (arena objects, whose first bytes are carved in
// place, and chunks), so that a part of a document finds its arena from its address alone
// and a node need not point to it. A block is entered when taken from the system and
// leaves before it goes back, not at each document: the spares a thread keeps and the
// chunks kept process-wide stay entered while they wait, and a chunk names the arena
// carving it now in its header. Lookups are rare (see TJsonArena::owner_of).
class ArenaBlocks {
 public:
  enum Kind : uint8_t { kArenaObject, kChunk };
  static ArenaBlocks& get() {
    // Never destroyed: threads give their spare blocks back at their end, which may come
    // after static destruction.
    static ArenaBlocks* const blocks = new ArenaBlocks;
    return *blocks;
  }
  void enter(const void* p, size_t n, Kind kind) {
    const uintptr_t b = reinterpret_cast<uintptr_t>(p);
    std::lock_guard<std::mutex> lock(lock_);
    by_end_[b + n] = Block{b, kind};
  }
  void leave(const void* p, size_t n) noexcept {
    std::lock_guard<std::mutex> lock(lock_);
    by_end_.erase(reinterpret_cast<uintptr_t>(p) + n);
  }
  // The block holding p: its start and kind; false when none does.
  bool find(const void* p, uintptr_t& begin, Kind& kind) const noexcept {
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    std::lock_guard<std::mutex> lock(lock_);
    const auto it = by_end_.upper_bound(a);
    if (it == by_end_.end() || it->second.begin > a) return false;
    begin = it->second.begin;
    kind = it->second.kind;
    return true;
  }

 private:
  struct Block {
    uintptr_t begin;
    Kind kind;
  };
  mutable std::mutex lock_;
  std::map<uintptr_t, Block> by_end_;  // by the address past the block's last byte
};

// Full-size chunks of ended documents wait here for the next document, up to a bound: a
// program that reads documents one after another then reuses the same memory instead of
// having fresh pages mapped in for each (the kernel's first touch of a page costs more
// than reading the JSON that fills it: a 10 MB document of small nested objects takes 140
// MiB of chunks, and zeroing fresh pages for them was a third of its parse). The first
// kHotChunks wait as they are. Those past them are marked free-when-needed (MADV_FREE):
// they keep their pages, and are reused without a fault, until the machine runs short of
// memory and the kernel takes the pages back; a chunk reused after that is mapped in anew.
constexpr size_t kFullChunk = size_t{2} << 20;
constexpr size_t kHotChunks = 16;
constexpr size_t kKeptChunks = 128;
std::mutex g_json_chunk_lock;
void* g_json_chunks[kKeptChunks];
size_t g_json_chunk_count = 0;

// The first chunk an arena takes past its own bytes.
constexpr size_t kFirstChunk = 1024;

// Each thread keeps a few freed blocks of the sizes every small document takes (its root
// node, its arena, the arena's first chunk) for the next document, so that reading and
// freeing small documents one after another takes no heap block; and two chunks of each
// doubling size up to kSpareChunkMax (252 KiB in all), which a document of a few kilobytes
// takes, so that such a document neither takes a heap block nor enters one in ArenaBlocks.
// Not under AddressSanitizer, which is to see a freed node used.
struct SpareBlocks {
  static constexpr size_t kMax = 16;
  void* blocks[kMax];
  size_t count;
  size_t keep;
  bool closed;  // the thread is ending: nothing more is kept
  size_t entered;  // the size of the blocks, entered in ArenaBlocks as arena memory; 0: not
};
constinit thread_local SpareBlocks t_spare_nodes{{}, 0, 16, false, 0};
constinit thread_local SpareBlocks t_spare_arenas{{}, 0, 4, false, sizeof(TJsonArena)};
constinit thread_local SpareBlocks t_spare_chunks{{}, 0, 4, false, kFirstChunk};
constexpr size_t kSpareChunkMax = size_t{64} << 10;
constinit thread_local SpareBlocks t_spare_mid_chunks[] = {
    {{}, 0, 2, false, kFirstChunk << 1}, {{}, 0, 2, false, kFirstChunk << 2},
    {{}, 0, 2, false, kFirstChunk << 3}, {{}, 0, 2, false, kFirstChunk << 4},
    {{}, 0, 2, false, kFirstChunk << 5}, {{}, 0, 2, false, kFirstChunk << 6},
};
static_assert(kFirstChunk << std::size(t_spare_mid_chunks) == kSpareChunkMax);

// The spares of chunks of `size` bytes, or none.
SpareBlocks* spare_chunks(size_t size) noexcept {
  if (size == kFirstChunk) return &t_spare_chunks;
  if (size > kSpareChunkMax || size < kFirstChunk || (size & (size - 1)) != 0) return nullptr;
  return &t_spare_mid_chunks[std::countr_zero(size / kFirstChunk) - 1];
}

// Frees a block of the list's size from the heap (leaving ArenaBlocks first). Out of line:
// the common ends of take_spare and give_spare stay small.
[[gnu::noinline]] void free_spare_block(const SpareBlocks& l, void* p) noexcept {
  if (l.entered) ArenaBlocks::get().leave(p, l.entered);
  ::operator delete(p);
}

// Gives the kept blocks back when the thread ends.
struct SpareBlocksRelease {
  bool armed = false;
  ~SpareBlocksRelease() {
    const auto release = [](SpareBlocks& l) {
      while (l.count > 0) free_spare_block(l, l.blocks[--l.count]);
      l.closed = true;
    };
    for (SpareBlocks* l : {&t_spare_nodes, &t_spare_arenas, &t_spare_chunks}) release(*l);
    for (SpareBlocks& l : t_spare_mid_chunks) release(l);
  }
};
thread_local SpareBlocksRelease t_spare_release;

[[gnu::noinline]] void* new_spare_block(const SpareBlocks& l, size_t size) {
  void* p = ::operator new(size);
  if (l.entered) {
    try {
      ArenaBlocks::get().enter(p, l.entered, &l == &t_spare_arenas ? ArenaBlocks::kArenaObject : ArenaBlocks::kChunk);
    } catch (...) {
      ::operator delete(p);
      throw;
    }
  }
  return p;
}

void* take_spare(SpareBlocks& l, size_t size) {
#ifndef QELT_JSON_ASAN
  if (l.count > 0) return l.blocks[--l.count];
#endif
  return new_spare_block(l, size);
}

void give_spare(SpareBlocks& l, void* p) noexcept {
#ifndef QELT_JSON_ASAN
  if (!l.closed && l.count < l.keep) {
    t_spare_release.armed = true;  // registers the release at the thread's end
    l.blocks[l.count++] = p;
    return;
  }
#endif
  free_spare_block(l, p);
}


// Full-size chunks are mapped kGroupChunks at a time, side by side at a huge page's
// alignment, and marked for huge pages: the kernel maps each in with one fault instead of
// 512, and a large document's nodes take few TLB entries. The chunks of a group not yet
// needed wait with the kept ones (address space only: no page is mapped in before it is
// written). Neighbours given back together are then marked free-when-needed with one call
// instead of one each: each call flushes the address translations, and 64 chunks took 7
// ms one by one against 0.6 ms in one call on this machine.
constexpr size_t kGroupChunks = 8;

// Unmaps a full-size chunk, which leaves ArenaBlocks first.
void unmap_chunk(void* p) noexcept {
  ArenaBlocks::get().leave(p, kFullChunk);
  munmap(p, kFullChunk);
}

void* map_full_chunks() {
  const size_t span = kGroupChunks * kFullChunk;
  void* m = mmap(nullptr, span + kFullChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t start = reinterpret_cast<uintptr_t>(m);
  const uintptr_t at = (start + kFullChunk - 1) & ~(kFullChunk - 1);
  if (at > start) munmap(m, at - start);
  if (start + span + kFullChunk > at + span)
    munmap(reinterpret_cast<void*>(at + span), start + span + kFullChunk - (at + span));
  madvise(reinterpret_cast<void*>(at), span, MADV_HUGEPAGE);
  auto chunk = [at](size_t i) { return reinterpret_cast<void*>(at + i * kFullChunk); };
  // Entered before another thread may take one from the kept ones.
  size_t entered = 0;
  try {
    for (; entered < kGroupChunks; ++entered) ArenaBlocks::get().enter(chunk(entered), kFullChunk, ArenaBlocks::kChunk);
  } catch (...) {
    for (size_t k = 0; k < kGroupChunks; ++k) {
      if (k < entered) ArenaBlocks::get().leave(chunk(k), kFullChunk);
      munmap(chunk(k), kFullChunk);
    }
    throw;
  }
  size_t i = kGroupChunks;
  {
    // Taken back in address order.
    std::lock_guard<std::mutex> lock(g_json_chunk_lock);
    for (; i > 1 && g_json_chunk_count < kKeptChunks; --i) g_json_chunks[g_json_chunk_count++] = chunk(i - 1);
  }
  for (; i > 1; --i) unmap_chunk(chunk(i - 1));
  return chunk(0);
}

// Takes back full-size chunks (reordering `p`): the first kHotChunks kept as they are, the
// rest up to kKeptChunks marked free-when-needed, a run of neighbours with one call, and
// any past that unmapped.
void give_full_chunks(void** p, size_t n) noexcept {
  size_t i = 0;
  {
    std::lock_guard<std::mutex> lock(g_json_chunk_lock);
    while (i < n && g_json_chunk_count < kHotChunks) g_json_chunks[g_json_chunk_count++] = p[i++];
  }
  if (i == n) return;
  std::sort(p + i, p + n);
  for (size_t a = i; a < n;) {
    size_t b = a + 1;
    while (b < n && static_cast<char*>(p[b]) == static_cast<char*>(p[b - 1]) + kFullChunk) ++b;
    if (madvise(p[a], (b - a) * kFullChunk, MADV_FREE) != 0) {
      for (size_t k = a; k < b; ++k) unmap_chunk(std::exchange(p[k], nullptr));
    }
    a = b;
  }
  {
    // Kept from the highest address down, so the next document takes them in address
    // order and gives them back as runs again.
    std::lock_guard<std::mutex> lock(g_json_chunk_lock);
    for (; n > i && g_json_chunk_count < kKeptChunks; --n)
      if (p[n - 1]) g_json_chunks[g_json_chunk_count++] = p[n - 1];
  }
  for (; n > i; --n)
    if (p[n - 1]) unmap_chunk(p[n - 1]);
}

void* take_chunk(size_t size) {
  if (SpareBlocks* l = spare_chunks(size)) return take_spare(*l, size);
  if (size == kFullChunk) {
    {
      std::lock_guard<std::mutex> lock(g_json_chunk_lock);
      if (g_json_chunk_count > 0) return g_json_chunks[--g_json_chunk_count];
    }
    return map_full_chunks();
  }
  void* p = std::malloc(size);
  if (!p) throw std::bad_alloc();
  try {
    ArenaBlocks::get().enter(p, size, ArenaBlocks::kChunk);
  } catch (...) {
    std::free(p);
    throw;
  }
  return p;
}

void give_chunk(void* p, size_t size) noexcept {
  if (SpareBlocks* l = spare_chunks(size)) {
    give_spare(*l, p);
    return;
  }
  if (size == kFullChunk) {
    give_full_chunks(&p, 1);
    return;
  }
  ArenaBlocks::get().leave(p, size);
  std::free(p);
}

}  // namespace

void TJsonArena::release_kept_chunks() noexcept {
  void* chunks[kKeptChunks];
  size_t n = 0;
  {
    std::lock_guard<std::mutex> lock(g_json_chunk_lock);
    n = std::exchange(g_json_chunk_count, 0);
    std::copy_n(g_json_chunks, n, chunks);
  }
  for (size_t i = 0; i < n; ++i) unmap_chunk(chunks[i]);
}

TJsonArena* TJsonArena::owner_of(const void* p) noexcept {
  uintptr_t begin = 0;
  ArenaBlocks::Kind kind{};
  if (!ArenaBlocks::get().find(p, begin, kind)) return nullptr;
  if (kind == ArenaBlocks::kArenaObject) return reinterpret_cast<TJsonArena*>(begin);
  return reinterpret_cast<const Chunk*>(begin)->owner;
}

void* TJsonArena::operator new(size_t n) { return take_spare(t_spare_arenas, n); }
void TJsonArena::operator delete(void* p) noexcept {
  if (p) give_spare(t_spare_arenas, p);
}
void* TJsonObject::operator new(size_t n) { return take_spare(t_spare_nodes, n); }
void TJsonObject::operator delete(void* p) noexcept {
  if (p) give_spare(t_spare_nodes, p);
}

void* TJsonArena::carve(size_t n) {
  constexpr size_t kHeader = sizeof(Chunk);
  if (!cur_ && n <= kInlineBytes) {
    cur_ = inline_;
    end_ = inline_ + kInlineBytes;
    QELT_JSON_POISON(cur_, kInlineBytes);
  }
  if (static_cast<size_t>(end_ - cur_) < n) {
    // The chunks double up to kFullChunk (2 MiB): a small document takes one small block, a big one a
    // few dozen.
    const size_t size = std::max(next_chunk_, n + kHeader);
    next_chunk_ = std::min(next_chunk_ * 2, kFullChunk);
    auto* c = static_cast<Chunk*>(take_chunk(size));
    c->next = chunks_;
    c->size = size;
    c->owner = this;
    chunks_ = c;
    ++chunk_count_;
    heap_bytes_ += size;
    cur_ = reinterpret_cast<char*>(c) + kHeader;
    end_ = reinterpret_cast<char*>(c) + size;
    QELT_JSON_POISON(cur_, static_cast<size_t>(end_ - cur_));
  }
  void* p = cur_;
  cur_ += n;
  QELT_JSON_UNPOISON(p, n);
  return p;
}

void* TJsonArena::allocate_any(size_t n) {
  if (n > kBigMin) {
    auto* b = static_cast<Big*>(std::malloc(sizeof(Big) + n));
    if (!b) throw std::bad_alloc();
    b->prev = nullptr;
    b->next = bigs_;
    b->size = n;
    if (bigs_) bigs_->prev = b;
    bigs_ = b;
    ++big_count_;
    heap_bytes_ += sizeof(Big) + n;
    return b + 1;
  }
  int cls = 0;
  const size_t r = class_size(n, cls);
  if (void* p = free_[cls]) {
    QELT_JSON_UNPOISON(p, r);
    std::memcpy(&free_[cls], p, sizeof(void*));
    return p;
  }
  return carve(r);
}

void TJsonArena::deallocate(void* p, size_t n) noexcept {
  if (!p) return;
  if (n > kBigMin) {
    Big* b = static_cast<Big*>(p) - 1;
    (b->prev ? b->prev->next : bigs_) = b->next;
    if (b->next) b->next->prev = b->prev;
    --big_count_;
    heap_bytes_ -= sizeof(Big) + b->size;
    std::free(b);
    return;
  }
  int cls = 0;
  const size_t r = class_size(n, cls);
  std::memcpy(p, &free_[cls], sizeof(void*));
  free_[cls] = p;
  QELT_JSON_POISON(p, r);
}

TJsonArena::Cleanup* TJsonArena::on_release(void (*fn)(void*), void* obj) {
  auto* c = static_cast<Cleanup*>(allocate(sizeof(Cleanup)));
  c->fn = fn;
  c->obj = obj;
  c->prev = nullptr;
  c->next = cleanups_;
  c->owner = this;
  if (cleanups_) cleanups_->prev = c;
  cleanups_ = c;
  return c;
}

void TJsonArena::cancel(Cleanup* c) noexcept {
  TJsonArena* a = c->owner;
  (c->prev ? c->prev->next : a->cleanups_) = c->next;
  if (c->next) c->next->prev = c->prev;
  a->deallocate(c, sizeof(Cleanup));
}

struct TJsonArena::SideTable {
  std::unordered_map<const void*, void*> map;
};

void* TJsonArena::side(const void* key) const noexcept {
  if (!side_) return nullptr;
  const auto it = side_->map.find(key);
  return it == side_->map.end() ? nullptr : it->second;
}

void TJsonArena::set_side(const void* key, void* value) {
  if (!value) {
    if (side_) side_->map.erase(key);
    return;
  }
  if (!side_) side_ = new SideTable;
  side_->map[key] = value;
}

TJsonArena::~TJsonArena() {
  // A record may not be cancelled from here on: the objects it frees are being freed too.
  for (Cleanup* c = cleanups_; c; c = c->next) c->fn(c->obj);
  delete side_;
  while (bigs_) std::free(std::exchange(bigs_, bigs_->next));
  // Full-size chunks go back in batches, so that neighbours are marked together.
  void* full[64];
  size_t nfull = 0;
  while (chunks_) {
    Chunk* c = chunks_;
    chunks_ = c->next;
    const size_t size = c->size;
    QELT_JSON_UNPOISON(c, size);
    if (size != kFullChunk) {
      give_chunk(c, size);
      continue;
    }
    full[nfull++] = c;
    if (nfull == std::size(full)) give_full_chunks(full, std::exchange(nfull, 0));
  }
  if (nfull) give_full_chunks(full, nfull);
  QELT_JSON_UNPOISON(inline_, kInlineBytes);
}

void TJsonKey::assign_any(std::string_view v, uint16_t cp, TJsonArena* arena) {
  if (v.size() > std::numeric_limits<uint32_t>::max()) throw std::length_error("JSON key too long");
  const size_t n = v.size();
  char* p = nullptr;
  uint8_t code = static_cast<uint8_t>(n);
  if (n > kInline) {
    const bool prefixed = !arena || n >= kLong;
    const size_t extra = prefixed ? kPrefix : 0;
    char* block = arena ? static_cast<char*>(arena->allocate(n + extra)) : new char[n + extra];
    if (prefixed) {
      const uint64_t len = n;
      std::memcpy(block, &len, sizeof len);
    }
    p = block + extra;
    std::memcpy(p, v.data(), n);
    code = !arena ? kHeap : prefixed ? kLong : code;
  }
  if (n_ > kInline) release(arena);
  if (p)
    u_.p = p;
  else
    copy_small_bytes(u_.in, v.data(), n);
  n_ = code;
  cp_ = cp;
}

void TJsonKey::release(TJsonArena* arena) noexcept {
  if (n_ == kHeap)
    delete[] (u_.p - kPrefix);
  else if (n_ == kLong && arena)
    arena->deallocate(u_.p - kPrefix, prefixed_size() + kPrefix);
  else if (n_ > kInline && arena)
    arena->deallocate(u_.p, n_);
  u_.p = nullptr;
  n_ = 0;
}

// ---- Nodes ----

TJsonObject::TJsonObject(TJsonType kind) : FJsonType(kind) {
  o.c_chars = nullptr;
  if (kind != json_type_object && kind != json_type_array) return;
  // A container made on its own is a document: its parts come from its own arena.
  std::unique_ptr<TJsonArena> a(new TJsonArena);
  if (kind == json_type_object)
    o.c_object = new (a->allocate(sizeof(TJsonTableString))) TJsonTableString(a.get());
  else
    o.c_array = new (a->allocate(sizeof(TJsonArray))) TJsonArray(a.get());
  a.release();
  owns_arena_ = true;
}
TJsonObject::TJsonObject(bool v) : FJsonType(json_type_boolean) { o.c_boolean = v; }
TJsonObject::TJsonObject(uint32_t v) : FJsonType(json_type_int) { o.c_int = v; }
TJsonObject::TJsonObject(int64_t v) : FJsonType(json_type_int) { o.c_int = v; }
TJsonObject::TJsonObject(double v) : FJsonType(json_type_double) { o.c_double = v; }
TJsonObject::TJsonObject(const TBytes& v) : FJsonType(json_type_string) {
  o.c_chars = nullptr;
  set_string(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()), nullptr);
}
TJsonObject::TJsonObject(const ByteString& v) : FJsonType(json_type_string) {
  o.c_chars = nullptr;
  TJsonObject* n = string_node(v.view(), v.code_page(), nullptr);
  o = n->o;  // the bytes, or the pointer to them
  n->o.c_chars = nullptr;
  str_len_ = std::exchange(n->str_len_, 0);
  delete n;
}

// Nodes are most of a document's memory: a bigger one costs every large document.
static_assert(sizeof(void*) != 8 || sizeof(TJsonObject) == 24);

void TJsonObject::set_string(std::string_view bytes, TJsonArena* arena) {
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) throw std::length_error("JSON string too long");
  if (bytes.size() <= kInlineChars) {
    o.c_chars = nullptr;
    copy_small_bytes(o.c_inline, bytes.data(), bytes.size());
    str_len_ = static_cast<uint32_t>(bytes.size());
    return;
  }
  char* p = arena ? static_cast<char*>(arena->allocate(bytes.size())) : new char[bytes.size()];
  if (bytes.size() <= 16)
    copy_small_bytes(p, bytes.data(), bytes.size());
  else
    std::memcpy(p, bytes.data(), bytes.size());
  o.c_chars = p;
  str_len_ = static_cast<uint32_t>(bytes.size());
}

TJsonObject* TJsonObject::string_node(std::string_view bytes, uint16_t cp, TJsonArena* arena) {
  TJsonObject* n = make(arena, json_type_string);
  n->set_string(bytes, arena);
  json_fold_fc5c(n->chars(), n->str_len_, cp);
  return n;
}

void json_fold_fc5c(char* s, size_t len, uint16_t cp) noexcept {
  // FC 5C is U+9ED2 in code page 936 and is stored as BA DA (U+9ED1); only where FC
  // begins a character, so the second byte of another character is never rewritten.
  const void* hit = nullptr;
  if (len < 32) {
    // Most strings are short: a plain look is cheaper than the call, eight bytes a step
    // (a word with no FC has no zero byte once FC is taken out of each).
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      const uint64_t x = w ^ 0xFCFCFCFCFCFCFCFCull;
      if ((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull) break;
    }
    for (; i < len; ++i)
      if (s[i] == '\xFC') {
        hit = s + i;
        break;
      }
  } else {
    hit = std::memchr(s, 0xFC, len);
  }
  if (!hit) return;
  const bool pair = cp != CP_UTF8;
  size_t at = 0;  // the start of the next character, walking in pairs from the start
  for (size_t i = static_cast<size_t>(static_cast<const char*>(hit) - s); i + 1 < len; ++i) {
    if (s[i] != '\xFC') continue;
    if (pair) {
      while (at < i) at += static_cast<unsigned char>(s[at]) >= 0x80 ? 2 : 1;
      if (at != i) continue;  // FC is the second byte of a character
    }
    if (s[i + 1] == '\x5C') {
      s[i] = '\xBA';
      s[i + 1] = '\xDA';
      ++i;
    }
  }
}

TJsonObject::~TJsonObject() {
  // Only nodes on the heap are destroyed this way; a node in an arena goes back through
  // release_child, or with its arena.
  drop_text();
  if (FJsonType == json_type_string && str_len_ > kInlineChars) delete[] o.c_chars;
  if (owns_arena_) delete arena();  // the whole document below, in one release
}

TJsonArena* TJsonObject::DocumentArena() const noexcept { return arena(); }

void TJsonObject::SetDataPtr(void* p) {
  if (p || has_text_) text_state().data_ptr = p;
}

namespace {
// The TextState of each heap node without an arena (a scalar made on its own) that has
// one: such a node has no arena to keep it beside it. Never destroyed, as ArenaBlocks.
struct HeapNodeText {
  std::mutex lock;
  std::unordered_map<const void*, void*> map;
  static HeapNodeText& get() {
    static HeapNodeText* const t = new HeapNodeText;
    return *t;
  }
};
}  // namespace

TJsonObject::TextState* TJsonObject::text_ptr() const noexcept {
  if (!has_text_) return nullptr;
  TJsonArena* a = arena();
  if (!a) {
    HeapNodeText& h = HeapNodeText::get();
    std::lock_guard<std::mutex> lock(h.lock);
    return static_cast<TextState*>(h.map.at(this));
  }
  return static_cast<TextState*>(in_arena_ ? a->side(this) : a->root_side());
}

TJsonObject::TextState& TJsonObject::text_state() {
  if (has_text_) return *text_ptr();
  auto t = std::make_unique<TextState>();
  TJsonArena* a = arena();
  if (!a) {
    HeapNodeText& h = HeapNodeText::get();
    std::lock_guard<std::mutex> lock(h.lock);
    h.map[this] = t.get();
  } else if (!in_arena_) {
    a->set_root_side(t.get());  // a root, which frees this before its arena
  } else {
    a->set_side(this, t.get());
    // A node in the arena may end with it, unreleased: the arena then frees this.
    t->release = a->on_release([](void* x) { delete static_cast<TextState*>(x); }, t.get());
  }
  has_text_ = true;
  return *t.release();
}

// Frees the node's TextState, if it has one.
void TJsonObject::drop_text() noexcept {
  if (!has_text_) return;
  TextState* t = text_ptr();
  TJsonArena* a = arena();
  if (!a) {
    HeapNodeText& h = HeapNodeText::get();
    std::lock_guard<std::mutex> lock(h.lock);
    h.map.erase(this);
  } else if (!in_arena_) {
    a->set_root_side(nullptr);
  } else {
    a->set_side(this, nullptr);
  }
  has_text_ = false;
  if (t->release) TJsonArena::cancel(t->release);
  delete t;
}

// The parts of one node in the arena a, its children already taken off.
void TJsonObject::free_own(TJsonArena* a) noexcept {
  drop_text();
  switch (FJsonType) {
    case json_type_string:
      if (str_len_ > kInlineChars) a->deallocate(o.c_chars, str_len_);
      break;
    case json_type_object:
      o.c_object->Clear();
      a->deallocate(o.c_object, sizeof(TJsonTableString));
      break;
    case json_type_array:
      a->deallocate(o.c_array->FArray.p, sizeof(TJsonObject*) * static_cast<size_t>(o.c_array->FCap));
      a->deallocate(o.c_array, sizeof(TJsonArray));
      break;
    default: break;
  }
  a->deallocate(this, sizeof(TJsonObject));
}

namespace {
thread_local std::vector<TJsonObject*>* t_json_pending_deletes = nullptr;
}  // namespace

void TJsonObject::delete_heap_node(TJsonObject* n) noexcept {
  if (!n) return;
  if (t_json_pending_deletes) {
    t_json_pending_deletes->push_back(n);
    return;
  }
  std::vector<TJsonObject*> pending{n};
  t_json_pending_deletes = &pending;
  while (!pending.empty()) {
    TJsonObject* x = pending.back();
    pending.pop_back();
    delete x;  // its arena's end may add the documents it held to `pending`
  }
  t_json_pending_deletes = nullptr;
}

void TJsonObject::release_child(TJsonArena* arena, TJsonObject* n) noexcept {
  if (!n) return;
  auto drop_heap = [](TJsonObject* h) {
    if (TextState* t = h->text_ptr(); t && t->adopted) TJsonArena::cancel(std::exchange(t->adopted, nullptr));
    delete_heap_node(h);
  };
  if (!n->in_arena_) {
    drop_heap(n);
    return;
  }
  if (n->FJsonType != json_type_object && n->FJsonType != json_type_array) {
    n->free_own(arena);
    return;
  }
  // Children are taken off onto a work list before their parent's parts go, so a deep
  // tree is released without recursion.
  std::vector<TJsonObject*> work{n};
  while (!work.empty()) {
    TJsonObject* x = work.back();
    work.pop_back();
    if (!x->in_arena_) {
      drop_heap(x);
      continue;
    }
    if (x->FJsonType == json_type_object) {
      TJsonAvlIterator it(x->o.c_object);
      for (it.First(); it.GetIter(); it.Next())
        if (TJsonObject* v = std::exchange(it.GetIter()->value, nullptr)) work.push_back(v);
    } else if (x->FJsonType == json_type_array) {
      TJsonArray* arr = x->o.c_array;
      for (int32_t i = 0; i < arr->FCap; ++i)
        if (TJsonObject* v = std::exchange(arr->FArray[static_cast<size_t>(i)], nullptr))
          work.push_back(v);
    }
    x->free_own(arena);  // a child in an arena lives in its container's
  }
}

TJsonObject* TJsonObject::copy_document(const TJsonObject* src) {
  if (!src || src->FJsonType == json_type_null) return nullptr;
  // One node copied without its children; containers come back empty. Strings get the
  // FC 5C rewrite again, as a string node made from them would.
  auto shallow = [](TJsonArena* a, const TJsonObject* s) -> TJsonObject* {
    TJsonObject* n = make(a, s->FJsonType);
    switch (s->FJsonType) {
      case json_type_boolean: n->o.c_boolean = s->o.c_boolean; break;
      case json_type_double: n->o.c_double = s->o.c_double; break;
      case json_type_int: n->o.c_int = s->o.c_int; break;
      case json_type_string:
        n->set_string(s->str().view(), a);
        json_fold_fc5c(n->chars(), n->str_len_, CP_GBK);
        break;
      default: break;
    }
    return n;
  };
  TJsonPtr root(shallow(nullptr, src));
  TJsonArena* a = root->arena();  // the copy's own, for containers
  std::vector<std::pair<const TJsonObject*, TJsonObject*>> work{{src, root.get()}};
  while (!work.empty()) {
    auto [from, to] = work.back();
    work.pop_back();
    if (from->FJsonType == json_type_object) {
      TJsonAvlIterator it(from->o.c_object);
      for (it.First(); it.GetIter(); it.Next()) {
        TJsonAvlEntry e = it.GetIter();
        if (!e->value || e->value->FJsonType == json_type_null) continue;
        TJsonObject* c =
            to->o.c_object->put_own(e->key.view(), e->key.code_page(), shallow(a, e->value));
        if (c->FJsonType == json_type_object || c->FJsonType == json_type_array)
          work.emplace_back(e->value, c);
      }
    } else if (from->FJsonType == json_type_array) {
      const TJsonArray* arr = from->o.c_array;
      for (int32_t i = 0; i < arr->FLength; ++i) {
        const TJsonObject* el = arr->FArray[static_cast<size_t>(i)];
        if (!el || el->FJsonType == json_type_null) continue;
        TJsonObject* c = shallow(a, el);
        to->o.c_array->put_own(to->o.c_array->FLength, c);
        if (c->FJsonType == json_type_object || c->FJsonType == json_type_array)
          work.emplace_back(el, c);
      }
    }
  }
  return root.release();
}

TJsonObject* TJsonObject::adopt(TJsonArena* arena, TJsonPtr node) {
  if (!node || !arena) return node.release();
  TextState& ts = node->text_state();
  ts.adopted = arena->on_release(
      [](void* n) {
        static_cast<TJsonObject*>(n)->text_ptr()->adopted = nullptr;
        delete_heap_node(static_cast<TJsonObject*>(n));
      },
      node.get());
  return node.release();
}

ByteString TJsonObject::GetString(const ByteString& key, const ByteString& def) {
  return TJsonRef(this).GetString(key, def);
}
int64_t TJsonObject::GetInt(const ByteString& key, int64_t def) {
  return TJsonRef(this).GetInt(key, def);
}
TDateTime TJsonObject::GetDateTime(const ByteString& key) {
  return TJsonRef(this).GetDateTime(key);
}
int32_t TJsonObject::GetBin(const ByteString& key, TBytes& out) {
  return TJsonRef(this).GetBin(key, out);
}
ByteString TJsonObject::asJson(bool format) { return TJsonRef(this).asJson(format); }
void TJsonObject::Put(const ByteString& key, const ByteString& value) {
  TJsonRef(this).Put(key, value);
}
void TJsonObject::Put(const ByteString& key, int64_t value) { TJsonRef(this).Put(key, value); }
void TJsonObject::Put(const ByteString& key, double value) { TJsonRef(this).Put(key, value); }
void TJsonObject::Put(const ByteString& key, TJsonPtr value) {
  TJsonRef(this).Put(key, std::move(value));
}
bool TJsonObject::IsType(TJsonType kind) { return FJsonType == kind; }

// ---- Arrays ----

// The 32 slots of a new array are allocated on its first store: many arrays stay empty.
TJsonArray::TJsonArray() : FSize(32) {}

TJsonArray::~TJsonArray() {
  // Only an array made on its own is destroyed this way; it owns heap slots and nodes.
  for (int32_t i = 0; i < FCap; ++i) TJsonObject::release_child(arena_, FArray[static_cast<size_t>(i)]);
  delete[] FArray.p;
}

void TJsonArray::grow_slots(int32_t index) {
  // Slots double from a few up to the array's size: most arrays of a document are short,
  // and a block of 32 slots for each would be most of the document's memory.
  const size_t cap = static_cast<size_t>(
      std::min<int64_t>(FSize, std::max<int64_t>({int64_t{index} + 1, int64_t{2} * FCap, kFirstSlots})));
  auto** p = arena_ ? static_cast<TJsonObject**>(arena_->allocate(cap * sizeof(TJsonObject*)))
                    : new TJsonObject*[cap];
  const size_t old = static_cast<size_t>(FCap);
  if (old) std::memcpy(p, FArray.p, old * sizeof(TJsonObject*));
  std::fill(p + old, p + cap, nullptr);
  if (arena_)
    arena_->deallocate(FArray.p, old * sizeof(TJsonObject*));
  else
    delete[] FArray.p;
  FArray.p = p;
  FCap = static_cast<int32_t>(cap);
}

void TJsonArray::put_own(int32_t index, TJsonObject* node) {
  if (!node) return;
  if (index < 0 || index > kMaxIndex) {
    TJsonObject::release_child(arena_, node);
    return;
  }
  if (index >= FSize) {
    int64_t size = int64_t{2} * FSize;
    if (size <= index) size = int64_t{index} + 32;
    FSize = static_cast<int32_t>(size);
  }
  if (index >= FCap) {
    try {
      grow_slots(index);
    } catch (...) {
      TJsonObject::release_child(arena_, node);
      throw;
    }
  }
  TJsonObject*& slot = FArray[static_cast<size_t>(index)];
  TJsonObject::release_child(arena_, std::exchange(slot, node));
  if (index >= FLength) FLength = index + 1;
}

int32_t TJsonArray::Add(const ByteString& value) { return TJsonArrayRef(this).Add(value); }
int32_t TJsonArray::Add(int64_t value) { return TJsonArrayRef(this).Add(value); }
void TJsonArray::Remove(int32_t index) { TJsonArrayRef(this).Remove(index); }

void TJsonArrayRef::Put(int32_t index, TJsonPtr node) const {
  if (!a_ || !node || index < 0) return;
  if (index > TJsonArray::kMaxIndex) return;  // the node is freed on return
  a_->put_own(index, TJsonObject::adopt(a_->arena_, std::move(node)));
}

int32_t TJsonArrayRef::Add(TJsonPtr node) const {
  if (!a_) return -1;
  const int32_t index = a_->FLength;
  Put(index, std::move(node));
  return index;
}

int32_t TJsonArrayRef::Add(const ByteString& value) const {
  if (!a_) return -1;
  const int32_t index = a_->FLength;
  a_->put_own(index, TJsonObject::string_node(value.view(), value.code_page(), a_->arena_));
  return index;
}

int32_t TJsonArrayRef::Add(int64_t value) const {
  if (!a_) return -1;
  const int32_t index = a_->FLength;
  TJsonObject* n = TJsonObject::make(a_->arena_, json_type_int);
  n->o.c_int = value;
  a_->put_own(index, n);
  return index;
}

TJsonRef TJsonArrayRef::Get(int32_t index) const noexcept {
  if (!a_ || index < 0 || index >= a_->FLength) return TJsonRef();
  return TJsonRef(a_->FArray[static_cast<size_t>(index)]);
}

void TJsonArrayRef::Remove(int32_t index) const {
  if (!a_ || index < 0 || index >= a_->FLength) return;
  auto& slots = a_->FArray;
  const size_t last = static_cast<size_t>(a_->FLength - 1);
  TJsonObject::release_child(a_->arena_, std::exchange(slots[static_cast<size_t>(index)], nullptr));
  slots[static_cast<size_t>(index)] = slots[last];  // the last element moves into the gap
  slots[last] = nullptr;
  --a_->FLength;
}

int32_t TJsonArrayRef::AddObject(const ByteString& text) const {
  TJsonPtr n = TJsonObject::Parse(text);
  if (!n || !a_) return -1;
  return Add(std::move(n));
}

int32_t TJsonArrayRef::addObject2(std::span<const TaggedValue> values, int32_t count) const {
  if (count < 1 || !a_) return -1;
  TJsonPtr obj = TJsonObject::CreateObject();
  TJsonRef r(obj);
  const size_t n = std::min(values.size(), static_cast<size_t>(count));
  for (size_t i = 0; i + 1 < n; i += 2) {
    const TaggedValue& name = values[i];
    const ByteString key = name.kind() == TaggedValue::Kind::Text ? name.as_text()
                                                                   : ByteString(std::string());
    if (key.empty()) continue;
    const TaggedValue& v = values[i + 1];
    switch (v.kind()) {
      case TaggedValue::Kind::Int: r.Put(key, v.as_int()); break;
      case TaggedValue::Kind::UInt: r.Put(key, static_cast<int64_t>(v.as_uint())); break;
      case TaggedValue::Kind::Char: r.Put(key, static_cast<int64_t>(
                                                   static_cast<unsigned char>(v.as_char())));
        break;
      case TaggedValue::Kind::Bool: r.Put(key, ByteString(v.as_bool() ? "1" : "0")); break;
      case TaggedValue::Kind::Float: {
        char buf[400];
        const auto res = std::to_chars(buf, buf + sizeof buf, v.as_float(),
                                       std::chars_format::fixed, 2);
        r.Put(key, ByteString(std::string_view(buf, static_cast<size_t>(res.ptr - buf))));
        break;
      }
      default: r.Put(key, consts_to_text({v})); break;
    }
  }
  return Add(std::move(obj));
}

bool TJObjectEnumerator::MoveNext() noexcept {
  if (!JsonArray) return false;
  ++FIndex;
  return FIndex < JsonArray->Length();
}

TJsonRef TJObjectEnumerator::GetCurrent() const noexcept {
  return TJsonArrayRef(JsonArray).Get(FIndex);
}

// ---- Reading ----

TJsonTableString* TJsonRef::AsObject() const noexcept {
  return IsType(json_type_object) ? p_->o.c_object : nullptr;
}

TJsonArrayRef TJsonRef::AsArray() const noexcept {
  return IsType(json_type_array) ? TJsonArrayRef(p_->o.c_array) : TJsonArrayRef();
}

TJsonRef TJsonRef::GetObject(const ByteString& key) const {
  TJsonTableString* t = AsObject();
  return t ? TJsonRef(t->Get(key)) : TJsonRef();
}

ByteString TJsonRef::GetString(const ByteString& key, const ByteString& def) const {
  TJsonRef m = GetObject(key);
  return m ? m.AsString(-1) : def;
}

int64_t TJsonRef::GetInt(const ByteString& key, int64_t def) const {
  TJsonRef m = GetObject(key);
  return m ? m.AsInteger() : def;
}

double TJsonRef::GetFloat(const ByteString& key, double def) const {
  TJsonRef m = GetObject(key);
  return m ? m.AsDouble() : def;
}

TDateTime TJsonRef::GetDateTime(const ByteString& key) const {
  return iso_text_to_datetime(GetString(key, ByteString()).view(), 0);
}

int32_t TJsonRef::GetBin(const ByteString& key, TBytes& out) const {
  out.clear();
  TJsonRef m = GetObject(key);
  if (!m || !starts_with_bin_marker(m.AsString(5).view())) return 0;
  TBytes all = m.asBytes();
  all.erase(all.begin(), all.begin() + 5);
  out = base64_decode_bytes(all);
  return static_cast<int32_t>(out.size());
}

ByteString TJsonRef::AsString(int32_t limit) const {
  if (!p_) return ByteString();
  switch (p_->FJsonType) {
    case json_type_null: return ByteString("null");
    case json_type_boolean: return ByteString(p_->o.c_boolean ? "true" : "false");
    case json_type_double: {
      char buf[400];
      return ByteString(std::string_view(buf, json_format_double(p_->o.c_double, buf, sizeof buf)));
    }
    case json_type_int: {
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, p_->o.c_int);
      return ByteString(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
    }
    case json_type_object:
    case json_type_array: return asJson(false);
    case json_type_string: {
      const std::string_view s = p_->str().view();
      if (limit == 0) return ByteString();
      if (limit > 0 && static_cast<size_t>(limit) < s.size())
        return ByteString(std::string_view(s.data(), static_cast<size_t>(limit)));
      return ByteString(s);
    }
  }
  return ByteString();
}

int64_t TJsonRef::AsInteger() const noexcept {
  if (!p_) return 0;
  switch (p_->FJsonType) {
    case json_type_boolean: return p_->o.c_boolean ? 1 : 0;
    case json_type_double: return double_to_int(p_->o.c_double);
    case json_type_int: return p_->o.c_int;
    case json_type_string: {
      int64_t v = 0;
      return decimal_int(p_->str(), v) ? v : 0;
    }
    default: return 0;
  }
}

double TJsonRef::AsDouble() const noexcept {
  if (!p_) return 0.0;
  switch (p_->FJsonType) {
    case json_type_boolean: return p_->o.c_boolean ? 1.0 : 0.0;
    case json_type_double: return p_->o.c_double;
    case json_type_int: return static_cast<double>(p_->o.c_int);
    case json_type_string: {
      double v = 0.0;
      return decimal_float(p_->str(), v) ? v : 0.0;
    }
    default: return 0.0;
  }
}

bool TJsonRef::AsBoolean() const noexcept {
  if (!p_) return false;
  switch (p_->FJsonType) {
    case json_type_boolean: return p_->o.c_boolean;
    case json_type_double: return p_->o.c_double != 0.0;  // NaN != 0 holds: true
    case json_type_int: return p_->o.c_int != 0;
    case json_type_string: return !p_->str().empty();
    default: return true;
  }
}

TBytes TJsonRef::asBytes() const {
  if (!p_) return TBytes();
  if (p_->FJsonType == json_type_string) {
    const TJsonObject::Str s = p_->str();
    return TBytes(s.data(), s.data() + s.size());
  }
  const ByteString t = asJson(false);
  return TBytes(t.bytes(), t.bytes() + t.size());
}

int32_t TJsonRef::ArrayLength() const noexcept { return AsArray().Length(); }

TJsonRef TJsonRef::GetArray_Item(int32_t index) const noexcept { return AsArray().Get(index); }

TJObjectEnumerator TJsonRef::GetEnumerator() const noexcept {
  return TJObjectEnumerator(AsArray().get(), IsType(json_type_array) ? p_ : nullptr);
}

// ---- Changing ----

// Scalars are made straight in the node's document.
void TJsonRef::Put(const ByteString& key, const ByteString& value) const {
  TJsonTableString* t = AsObject();
  if (!t || key.empty()) return;
  t->put_own(key, TJsonObject::string_node(value.view(), value.code_page(), t->arena()));
}

void TJsonRef::Put(const ByteString& key, int64_t value) const {
  if (TJsonTableString* t = AsObject()) {
    TJsonObject* n = TJsonObject::make(t->arena(), json_type_int);
    n->o.c_int = value;
    t->put_own(key, n);
  }
}

void TJsonRef::Put(const ByteString& key, double value) const {
  if (TJsonTableString* t = AsObject()) {
    TJsonObject* n = TJsonObject::make(t->arena(), json_type_double);
    n->o.c_double = value;
    t->put_own(key, n);
  }
}

void TJsonRef::Put(const ByteString& key, TJsonPtr value) const {
  if (TJsonTableString* t = AsObject()) t->Put(key, std::move(value));
}

void TJsonRef::put(const ByteString& key, const void* p, int32_t count) const {
  if (!p || count <= 0 || !AsObject()) return;
  const auto* b = static_cast<const uint8_t*>(p);
  const TBytes enc = base64_encode_bytes(TBytes(b, b + count));
  std::string text(":BIN:");
  text.append(enc.begin(), enc.end());
  TJsonTableString* t = AsObject();
  TJsonObject* n = TJsonObject::make(t->arena(), json_type_string);
  n->set_string(text, t->arena());
  t->put_own(key, n);
}

void TJsonRef::SetArray_Item(int32_t index, TJsonPtr node) const {
  TJsonArrayRef a = AsArray();
  if (!a || index < 0) return;
  if (index < a.Length())
    a.Put(index, std::move(node));
  else
    a.Add(std::move(node));
}

TJsonRef TJsonRef::addToArray(TJsonPtr node) const {
  TJsonArrayRef a = AsArray();
  if (!a) return TJsonRef();
  const int32_t before = a.Length();
  a.Add(std::move(node));
  // The stored node: the given one, or its copy in this document.
  return a.Length() > before ? a.Get(before) : TJsonRef();
}

TJsonRef TJsonRef::asArray_Get(int32_t i) const noexcept { return AsArray().Get(i); }

TJsonRef TJsonRef::asArray_Get(int32_t i, int32_t j) const noexcept {
  return asArray_Get(i).asArray_Get(j);
}

int32_t TJsonRef::KeyCount() const noexcept {
  TJsonTableString* t = AsObject();
  return t ? t->count() : 0;
}

ByteString TJsonRef::KeyOf(int32_t index) const {
  TJsonTableString* t = AsObject();
  if (!t) return ByteString();
  TJsonObject* v = nullptr;
  return t->KeyOF(index, v);
}

TJsonPtr TJsonRef::Clone() const {
  return TJsonPtr(TJsonObject::copy_document(p_));
}

TJsonCompareResult TJsonRef::Compare(TJsonRef other) const {
  const TJsonType a = JsonType(), b = other.JsonType();
  auto numeric = [](TJsonType k) {
    return k == json_type_boolean || k == json_type_double || k == json_type_int;
  };
  if (!p_ || !other.p_) return cpError;
  if (numeric(a) && numeric(b)) {
    if (a == json_type_int && b == json_type_int) {
      const int64_t x = p_->o.c_int, y = other.p_->o.c_int;
      return x < y ? cpLess : (x == y ? cpEqu : cpGreat);
    }
    const double d = AsDouble() - other.AsDouble();
    if (d < 0) return cpLess;
    if (d == 0) return cpEqu;
    return cpGreat;  // greater, or not a number
  }
  if ((a == json_type_string && (numeric(b) || b == json_type_string)) ||
      (b == json_type_string && numeric(a))) {
    const ByteString x = AsString(-1), y = other.AsString(-1);
    const int c = compare_ascii_folded(x.view(), y.view());
    return c < 0 ? cpLess : (c == 0 ? cpEqu : cpGreat);
  }
  return cpError;
}

std::shared_ptr<TJsonObject> TJsonRef::First_InArray() const {
  TJsonPtr c = GetArray_Item(0).Clone();
  return std::shared_ptr<TJsonObject>(std::move(c));
}

TaggedValue TJsonRef::GetField(const ByteString& key) const {
  return TaggedValue(GetString(key, ByteString()));
}

void TJsonRef::SetField(const ByteString& key, const TaggedValue& value) const {
  Put(key, consts_to_text({value}));
}

// ---- json_from_text ----

TJsonPtr json_from_text(const ByteString& text) {
  const ByteString t = trim_text(text);
  const std::string_view v = t.view();
  if (v == "{}" || v == "null" || v == "{{}}") return TJsonObject::CreateObject();
  if (v == "[]" || v == "[[]]") return std::make_unique<TJsonObject>(json_type_array);
  TJsonPtr n = TJsonObject::Parse(t);
  if (n && !n->IsType(json_type_object) && !n->IsType(json_type_array)) return nullptr;
  return n;
}

}  // namespace qelt
