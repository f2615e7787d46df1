// The member table of JSON object nodes: a height-balanced tree in member order.
#include <algorithm>
#include <bit>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "foundation/json/yq_json_v2.h"
#include "foundation/text/yq_encoder_utf8.h"

namespace qelt {

namespace {

constexpr int kEarlier = RJsonAvlEntry::kEarlier;
constexpr int kLater = RJsonAvlEntry::kLater;
constexpr int kMaxHeight = 64;  // far above the height of any tree a 32-bit count allows

template <class Unit>
inline unsigned fold_unit(Unit c) noexcept {
  const unsigned u = static_cast<std::make_unsigned_t<Unit>>(c);
  return (u >= 'a' && u <= 'z') ? u - 32 : u;
}

template <class Str>
int compare_folded(const Str& a, const Str& b) noexcept {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned x = fold_unit(a[i]), y = fold_unit(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

int json_key_compare_views(std::string_view a, uint16_t acp, std::string_view b, uint16_t bcp) {
  // The same bytes are the same member, whatever the tags say: a look-up with a literal
  // tagged 936 still finds the key of a UTF-8 document it matches byte for byte.
  if (a == b) return 0;
  // Both ASCII: the UTF-16 units are the bytes.
  if (first_high_byte(a) == a.size() && first_high_byte(b) == b.size()) return compare_folded(a, b);
  return compare_folded(text_to_unicode(ByteString(a, acp)), text_to_unicode(ByteString(b, bcp)));
}

// Member order of (hash, key) against an entry: the higher hash comes first.
inline int order_against(std::string_view key, uint16_t cp, uint32_t hash, const RJsonAvlEntry* e) {
  if (hash != e->hash) return hash > e->hash ? -1 : 1;
  return json_key_compare_views(key, cp, e->key.view(), e->key.code_page());
}

// The double rotation at y, too heavy on side d, whose child x there leans the other way:
// x's inner child w becomes the subtree's root with y and x below it, balances mended.
// Returns w.
TJsonAvlEntry json_avl_rotate_twice(TJsonAvlEntry y, TJsonAvlEntry x, int d) {
  const int o = 1 - d;
  const int s = d == kLater ? 1 : -1;  // the sign of a lean toward d
  TJsonAvlEntry w = x->link[o];
  x->link[o] = w->link[d];
  w->link[d] = x;
  y->link[d] = w->link[o];
  w->link[o] = y;
  if (w->balance == s) {
    x->balance = 0;
    y->balance = -s;
  } else if (w->balance == 0) {
    x->balance = y->balance = 0;
  } else {
    x->balance = s;
    y->balance = 0;
  }
  w->balance = 0;
  return w;
}

}  // namespace

uint32_t key_hash(std::string_view key) noexcept {
  constexpr uint32_t kAdd = 0x9E370101u, k1 = 129u, k2 = k1 * k1, k3 = k2 * k1, k4 = k3 * k1;
  auto unit = [](char ch) noexcept {
    const uint32_t b = static_cast<unsigned char>(ch);
    return (b - 'a' < 26u ? b - 32 : b) + kAdd;
  };
  const char* p = key.data();
  const size_t n = key.size();
  uint32_t h = 0;
  size_t i = 0;
  // Four bytes a step, the step h * 129 + unit expanded (the same value modulo 2^32): one
  // multiplication on the chain from byte to byte instead of four.
  for (; i + 4 <= n; i += 4)
    h = h * k4 + unit(p[i]) * k3 + unit(p[i + 1]) * k2 + unit(p[i + 2]) * k1 + unit(p[i + 3]);
  for (; i < n; ++i) h = h * k1 + unit(p[i]);
  return h;
}

int json_key_compare(const ByteString& a, const ByteString& b) {
  return json_key_compare_views(a.view(), a.code_page(), b.view(), b.code_page());
}

// ---- TJsonAvlTree ----

TJsonAvlTree::~TJsonAvlTree() { TJsonAvlTree::Clear(); }

// Entries are most of an object's memory: a bigger one costs every large document.
static_assert(sizeof(void*) != 8 || sizeof(RJsonAvlEntry) == 40);

void TJsonAvlTree::DisposeEntry(TJsonAvlEntry e) { delete e; }

int TJsonAvlTree::CompareEntries(TJsonAvlEntry a, TJsonAvlEntry b) {
  return order_against(a->key.view(), a->key.code_page(), a->hash, b);
}

int TJsonAvlTree::CompareKey(const ByteString& key, uint32_t hash, TJsonAvlEntry e) {
  return order_against(key.view(), key.code_page(), hash, e);
}

TJsonAvlEntry TJsonAvlTree::Insert(TJsonAvlEntry n) {
  InsertPath path(FRoot);
  for (TJsonAvlEntry p = FRoot; p != nullptr; p = *path.slot) {
    const int cmp = CompareEntries(n, p);
    if (cmp == 0) {
      DisposeEntry(n);
      return p;
    }
    path.step(p, cmp);
  }
  link_new(n, path);
  return n;
}

void TJsonAvlTree::link_new(TJsonAvlEntry n, const InsertPath& path) {
  n->link[kEarlier] = n->link[kLater] = nullptr;
  n->balance = 0;
  *path.slot = n;
  ++FCount;
  TJsonAvlEntry y = path.y;
  if (y == nullptr) return;  // the tree was empty

  int k = 0;
  for (TJsonAvlEntry p = y; p != n; p = p->link[path.da[k++]]) p->balance += path.da[k] == kLater ? 1 : -1;

  if (y->balance == -2 || y->balance == 2) {
    const int d = y->balance < 0 ? kEarlier : kLater;  // the heavy side
    const int o = 1 - d;
    const int s = d == kLater ? 1 : -1;  // the sign of a lean toward d
    TJsonAvlEntry x = y->link[d];
    TJsonAvlEntry w;
    if (x->balance == s) {
      w = x;
      y->link[d] = x->link[o];
      x->link[o] = y;
      x->balance = y->balance = 0;
    } else {
      w = json_avl_rotate_twice(y, x, d);
    }
    *path.ys = w;
  }
}

void TJsonAvlTree::Delete(const ByteString& key) {
  const uint32_t hash = key_hash(key);
  // pa[j]/da[j]: the entries on the path and the direction taken from each; pa[0] stands
  // for the root link.
  TJsonAvlEntry pa[kMaxHeight + 2];
  uint8_t da[kMaxHeight + 2];
  int k = 0;
  pa[k] = nullptr;
  da[k++] = 0;
  TJsonAvlEntry p = FRoot;
  for (;;) {
    if (p == nullptr) return;
    const int cmp = CompareKey(key, hash, p);
    if (cmp == 0) break;
    const int dir = cmp > 0 ? kLater : kEarlier;
    pa[k] = p;
    da[k++] = static_cast<uint8_t>(dir);
    p = p->link[dir];
  }
  auto set_link = [&](int j, TJsonAvlEntry v) {
    if (j == 0)
      FRoot = v;
    else
      pa[j]->link[da[j]] = v;
  };

  if (p->link[kLater] == nullptr) {
    set_link(k - 1, p->link[kEarlier]);
  } else {
    TJsonAvlEntry r = p->link[kLater];
    if (r->link[kEarlier] == nullptr) {
      r->link[kEarlier] = p->link[kEarlier];
      r->balance = p->balance;
      set_link(k - 1, r);
      da[k] = kLater;
      pa[k++] = r;
    } else {
      TJsonAvlEntry s;
      const int j = k++;
      for (;;) {
        da[k] = kEarlier;
        pa[k++] = r;
        s = r->link[kEarlier];
        if (s->link[kEarlier] == nullptr) break;
        r = s;
      }
      s->link[kEarlier] = p->link[kEarlier];
      r->link[kEarlier] = s->link[kLater];
      s->link[kLater] = p->link[kLater];
      s->balance = p->balance;
      set_link(j - 1, s);
      da[j] = kLater;
      pa[j] = s;
    }
  }

  while (--k > 0) {
    TJsonAvlEntry y = pa[k];
    // The side that got shorter is da[k]; the other one, d, may now be too heavy.
    const int d = 1 - da[k];
    const int s = d == kLater ? 1 : -1;
    y->balance += s;
    if (y->balance == s) break;  // was 0: height unchanged
    if (y->balance == 2 * s) {
      const int o = 1 - d;
      TJsonAvlEntry x = y->link[d];
      if (x->balance == -s) {
        set_link(k - 1, json_avl_rotate_twice(y, x, d));
      } else {
        y->link[d] = x->link[o];
        x->link[o] = y;
        set_link(k - 1, x);
        if (x->balance == 0) {
          x->balance = -s;
          y->balance = s;
          break;
        }
        x->balance = y->balance = 0;
      }
    }
  }
  --FCount;
  DisposeEntry(p);
}

TJsonAvlEntry TJsonAvlTree::Find(const ByteString& key, TJsonAvlSearchTypes types) {
  const uint32_t hash = key_hash(key);
  TJsonAvlEntry best = nullptr;
  for (TJsonAvlEntry p = FRoot; p != nullptr;) {
    int cmp = CompareKey(key, hash, p);
    if (cmp == 0) {
      if (types & stEQual) return p;
      // Not wanted itself: its neighbour on the side searched is.
      cmp = (types & stLess) ? -1 : 1;
    }
    if (cmp > 0) {  // p comes before the key
      if (types & stLess) best = p;
      p = p->link[kLater];
    } else {
      if ((types & stGreater) && !(types & stLess)) best = p;
      p = p->link[kEarlier];
    }
  }
  return (types & (stLess | stGreater)) ? best : nullptr;
}

void TJsonAvlTree::Clear() {
  // Take the tree apart without recursion: rotate earlier children up until the root has
  // none, then dispose of it and go on with its later subtree.
  TJsonAvlEntry p = FRoot;
  FRoot = nullptr;
  FCount = 0;
  while (p != nullptr) {
    TJsonAvlEntry e = p->link[kEarlier];
    if (e != nullptr) {
      p->link[kEarlier] = e->link[kLater];
      e->link[kLater] = p;
      p = e;
    } else {
      TJsonAvlEntry next = p->link[kLater];
      DisposeEntry(p);
      p = next;
    }
  }
}

// ---- TJsonTableString ----

TJsonTableString::~TJsonTableString() { Clear(); }

void TJsonTableString::DisposeEntry(TJsonAvlEntry e) {
  TJsonObject::release_child(arena_, std::exchange(e->value, nullptr));
  if (!arena_) {
    TJsonAvlTree::DisposeEntry(e);
    return;
  }
  e->key.release(arena_);
  e->~RJsonAvlEntry();
  arena_->deallocate(e, sizeof(RJsonAvlEntry));
}

TJsonObject* TJsonTableString::Put(const ByteString& key, TJsonPtr value) {
  return put_own(key, TJsonObject::adopt(arena_, std::move(value)));
}

TJsonObject* TJsonTableString::put_own(std::string_view key, uint16_t cp, TJsonObject* value) {
  const uint32_t hash = key_hash(key);
  if (!value) {
    Delete(ByteString(key, cp));
    return nullptr;
  }
  // An equal key keeps its place in member order: replace spelling and value in place.
  // Otherwise the new entry goes where this one search ended.
  InsertPath path(FRoot);
  for (TJsonAvlEntry p = FRoot; p != nullptr; p = *path.slot) {
    const int cmp = order_against(key, cp, hash, p);
    if (cmp == 0) {
      TJsonObject* old = p->value;
      try {
        p->key.assign(key, cp, arena_);
      } catch (...) {
        TJsonObject::release_child(arena_, value);
        throw;
      }
      p->value = value;
      TJsonObject::release_child(arena_, old);
      return p->value;
    }
    path.step(p, cmp);
  }
  TJsonAvlEntry e = nullptr;
  try {
    e = arena_ ? new (arena_->allocate(sizeof(RJsonAvlEntry))) RJsonAvlEntry : new RJsonAvlEntry;
    e->key.assign(key, cp, arena_);
  } catch (...) {
    if (e) DisposeEntry(e);
    TJsonObject::release_child(arena_, value);
    throw;
  }
  e->hash = hash;
  e->value = value;
  link_new(e, path);
  return value;
}

namespace {

// Links the entries in [lo, hi), in member order, as a tree of least height: the middle one
// its root. Halves of one size differ by at most one entry, so their heights by at most one
// level (a tree of k entries built so is bit_width(k) high), and the larger half is the
// earlier one. Recursion as deep as the tree: 32 levels at most. lo < hi.
RJsonAvlEntry* link_sorted(RJsonAvlEntry* const* e, size_t lo, size_t hi) noexcept {
  const size_t mid = lo + (hi - lo) / 2;
  RJsonAvlEntry* r = e[mid];
  r->link[kEarlier] = mid > lo ? link_sorted(e, lo, mid) : nullptr;
  r->link[kLater] = hi > mid + 1 ? link_sorted(e, mid + 1, hi) : nullptr;
  r->balance = static_cast<int8_t>(std::bit_width(hi - mid - 1) - std::bit_width(mid - lo));
  return r;
}

}  // namespace

void TJsonTableString::place_read(RJsonAvlEntry* const* entries, size_t n) {
  // Put one by one, each member would cost a search and a rebalancing. Sorted at once and
  // linked as a balanced tree, they end as the same members in the same order: for keys
  // that are the same member, the last read decides (a null removes it, else its spelling
  // and value stay), exactly as with Put in the order read.
  constexpr size_t kOnStack = 64;
  RJsonAvlEntry* on_stack[kOnStack];
  std::unique_ptr<RJsonAvlEntry*[]> on_heap;
  RJsonAvlEntry** e = on_stack;
  if (n > kOnStack) {
    on_heap = std::make_unique<RJsonAvlEntry*[]>(n);
    e = on_heap.get();
  }
  // Member order; the same member's entries stay in the order read.
  const auto before = [](const RJsonAvlEntry* a, const RJsonAvlEntry* b) {
    if (a->hash != b->hash) return a->hash > b->hash;
    return order_against(a->key.view(), a->key.code_page(), a->hash, b) < 0;
  };
  const auto same_member = [](const RJsonAvlEntry* a, const RJsonAvlEntry* b) {
    return a->hash == b->hash && order_against(a->key.view(), a->key.code_page(), a->hash, b) == 0;
  };
  if (n <= 16) {
    // Most objects are small: an insertion sort, with the hashes mostly deciding at once.
    for (size_t i = 0; i < n; ++i) {
      RJsonAvlEntry* x = entries[i];
      size_t j = i;
      for (; j > 0 && before(x, e[j - 1]); --j) e[j] = e[j - 1];
      e[j] = x;
    }
  } else {
    // Without the heap block a stable sort takes: the read position rides in the earlier
    // link, which the linking below sets, and breaks the ties.
    const auto read_at = [](const RJsonAvlEntry* x) { return reinterpret_cast<uintptr_t>(x->link[kEarlier]); };
    for (size_t i = 0; i < n; ++i) {
      e[i] = entries[i];
      e[i]->link[kEarlier] = reinterpret_cast<RJsonAvlEntry*>(static_cast<uintptr_t>(i));
    }
    std::sort(e, e + n, [&read_at](const RJsonAvlEntry* a, const RJsonAvlEntry* b) {
      if (a->hash != b->hash) return a->hash > b->hash;
      const int c = order_against(a->key.view(), a->key.code_page(), a->hash, b);
      return c != 0 ? c < 0 : read_at(a) < read_at(b);
    });
  }
  // Each run of one member keeps its last entry read, if that holds a value.
  size_t m = 0;
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && same_member(e[i], e[j])) ++j;
    for (size_t k = i; k + 1 < j; ++k) DisposeEntry(e[k]);
    if (e[j - 1]->value)
      e[m++] = e[j - 1];
    else
      DisposeEntry(e[j - 1]);
    i = j;
  }
  FRoot = m > 0 ? link_sorted(e, 0, m) : nullptr;
  FCount = static_cast<int32_t>(m);
}

TJsonObject* TJsonTableString::Get(const ByteString& key) {
  TJsonAvlEntry e = Find(key, stEQual);
  return e ? e->value : nullptr;
}

ByteString TJsonTableString::KeyOF(int32_t index, TJsonObject*& value) {
  value = nullptr;
  if (index < 0 || index >= FCount) return ByteString();
  TJsonAvlIterator it(this);
  it.First();
  for (int32_t i = 0; i < index; ++i) it.Next();
  TJsonAvlEntry e = it.GetIter();
  if (!e) return ByteString();
  value = e->value;
  return e->key;
}

// ---- TJsonAvlIterator ----

void TJsonAvlIterator::descend(TJsonAvlEntry e, int dir) {
  // From the current path end, go to e, then as far toward `dir` as possible.
  while (e != nullptr && FDepth < kMaxPath) {
    if (FDepth > 0) {
      const uint64_t bit = uint64_t{1} << (FDepth - 1);
      if (FPath[FDepth - 1]->link[kLater] == e)
        FBranch |= bit;
      else
        FBranch &= ~bit;
    }
    FPath[FDepth++] = e;
    e = e->link[dir];
  }
}

void TJsonAvlIterator::First() {
  FDepth = 0;
  FBranch = 0;
  descend(FTree ? FTree->FRoot : nullptr, kEarlier);
  if (FDepth == 0) FDepth = -1;
}

void TJsonAvlIterator::Last() {
  FDepth = 0;
  FBranch = 0;
  descend(FTree ? FTree->FRoot : nullptr, kLater);
  if (FDepth == 0) FDepth = -1;
}

void TJsonAvlIterator::step(int dir) {
  if (FDepth <= 0) return;
  TJsonAvlEntry cur = FPath[FDepth - 1];
  if (cur->link[dir] != nullptr) {
    descend(cur->link[dir], 1 - dir);
    return;
  }
  // Climb while we came up from the `dir` side.
  const uint64_t want = dir == kLater ? 1 : 0;
  while (FDepth > 1) {
    const uint64_t came = (FBranch >> (FDepth - 2)) & 1;
    --FDepth;
    if (came != want) return;  // the parent is the neighbour
  }
  FDepth = -1;
}

void TJsonAvlIterator::Next() { step(kLater); }
void TJsonAvlIterator::Prior() { step(kEarlier); }

void TJsonAvlIterator::Search(const ByteString& key, TJsonAvlSearchTypes types) {
  FDepth = 0;
  FBranch = 0;
  int64_t best = -1;
  const uint32_t hash = key_hash(key);
  TJsonAvlEntry p = FTree ? FTree->FRoot : nullptr;
  while (p != nullptr && FDepth < kMaxPath) {
    if (FDepth > 0) {
      const uint64_t bit = uint64_t{1} << (FDepth - 1);
      if (FPath[FDepth - 1]->link[kLater] == p)
        FBranch |= bit;
      else
        FBranch &= ~bit;
    }
    FPath[FDepth++] = p;
    int cmp = FTree->CompareKey(key, hash, p);
    if (cmp == 0) {
      if (types & stEQual) return;
      cmp = (types & stLess) ? -1 : 1;
    }
    if (cmp > 0) {
      if (types & stLess) best = FDepth;
      p = p->link[kLater];
    } else {
      if ((types & stGreater) && !(types & stLess)) best = FDepth;
      p = p->link[kEarlier];
    }
  }
  FDepth = best > 0 ? best : -1;
}

}  // namespace qelt
