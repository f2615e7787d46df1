/*
 * Provides a sparse table from 32-bit indexes to 64-bit values, and two binary search trees, one
 * keyed by numbers and one by strings. The table creates its slots on first write and treats a
 * stored 0 as blank. In both trees, Add and the lookups share a search that also reports where a
 * missing key belongs. Removing a key only marks its node unused; a later Add of the same key
 * revives it, so lookups have to test in_use. The string tree's GetAll also drops unused leaves as
 * it goes.
 */
#include <algorithm>

#include "storage/keyvalue/yq_hugedata_index_trees.h"
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#endif
#endif

#include "foundation/text/ex_funcs_text.h"
#include "foundation/text/yq_encoder_utf8.h"

namespace qelt {

// ---------------------------------------------------------------- the index list

TYQ_HUGE_Index_list::TYQ_HUGE_Index_list() : slots_(std::make_unique<std::unique_ptr<Slot>[]>(kSlots)) {}

TYQ_HUGE_Index_list::~TYQ_HUGE_Index_list() = default;

// The remainder picks the slot and the quotient the place inside it. Index 5 is kept in slot 5's
// own field, while 2 * kSlots + 5 has high 2 and goes to more[1] of the same slot. Storing 0 makes
// an index blank again.
bool TYQ_HUGE_Index_list::put_raw(uint32_t index, uint64_t v) {
  LockGuard g(lock_);
  auto& slot = slots_[index % kSlots];
  if (!slot) slot = std::make_unique<Slot>();
  const uint32_t high = index / kSlots;
  if (high == 0) {
    slot->own = v;
    return true;
  }
  // Grows 64 entries past the one needed, so a run of rising indexes does not resize on each call.
  // New entries are 0 and so read as blank.
  if (slot->more.size() < high) slot->more.resize(std::min<size_t>(size_t{high} + 64, kSlots));
  slot->more[high - 1] = v;
  return true;
}

uint64_t TYQ_HUGE_Index_list::get_raw(uint32_t index) {
  LockGuard g(lock_);
  const auto& slot = slots_[index % kSlots];
  if (!slot) return 0;
  const uint32_t high = index / kSlots;
  if (high == 0) return slot->own;
  return high <= slot->more.size() ? slot->more[high - 1] : 0;
}

bool TYQ_HUGE_Index_list::Put(uint32_t index, void* p) {
  return put_raw(index, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)));
}

bool TYQ_HUGE_Index_list::Put(uint32_t index, int64_t v) { return put_raw(index, static_cast<uint64_t>(v)); }

// False means blank, which cannot be told apart from a stored null or 0.
bool TYQ_HUGE_Index_list::Get(uint32_t index, void*& p) {
  const uint64_t v = get_raw(index);
  p = reinterpret_cast<void*>(static_cast<uintptr_t>(v));
  return v != 0;
}

bool TYQ_HUGE_Index_list::Get(uint32_t index, int64_t& v) {
  v = static_cast<int64_t>(get_raw(index));
  return v != 0;
}

// Search and store happen under one lock, so two callers cannot get the same index; get_raw and
// Put lock again inside it. Index 0 is not handed out, which leaves 0 free to mean that none was
// found. With a null p the index stays blank and may be returned again.
uint32_t TYQ_HUGE_Index_list::Find_A_Blank_Index(void* p) {
  LockGuard g(lock_);
  for (uint32_t i = 1; i != 0; ++i) {
    if (get_raw(i) == 0) {
      Put(i, p);
      return i;
    }
  }
  return 0;
}

// Visits slot by slot, so index s is followed by s + kSlots and not by s + 1. The callback ends
// the walk by clearing cont, and the last item it marked as found is returned. It runs under the
// lock and must not Clear the list or store at an index that makes a slot grow, since the loop is
// still reading that slot.
void* TYQ_HUGE_Index_list::ForEach(const TForEach_func& func, void* tag) {
  LockGuard g(lock_);
  void* last_found = nullptr;
  bool cont = true;
  auto visit = [&](uint64_t v) {
    if (v == 0 || !cont) return;
    void* item = reinterpret_cast<void*>(static_cast<uintptr_t>(v));
    bool found = false;
    func(item, tag, found, cont);
    if (found) last_found = item;
  };
  for (uint32_t s = 0; s < kSlots && cont; ++s) {
    const auto& slot = slots_[s];
    if (!slot) continue;
    visit(slot->own);
    for (uint64_t v : slot->more) {
      if (!cont) break;
      visit(v);
    }
  }
  return last_found;
}

// Frees the slots only; objects behind stored pointers remain the caller's.
void TYQ_HUGE_Index_list::Clear() {
  LockGuard g(lock_);
  for (uint32_t s = 0; s < kSlots; ++s) slots_[s].reset();
}

// ---------------------------------------------------------------- the trees' nodes

void tree_detail::poison_nodes(void* p, size_t n, bool poison) noexcept {
#ifdef ASAN_POISON_MEMORY_REGION
  if (poison) {
    ASAN_POISON_MEMORY_REGION(p, n);
  } else {
    ASAN_UNPOISON_MEMORY_REGION(p, n);
  }
#else
  (void)p;
  (void)n;
  (void)poison;
#endif
}

// ---------------------------------------------------------------- the number tree

namespace {

// Compares instead of subtracting, because an unsigned difference wraps: 1 - 4294967295 gives 2,
// which has the wrong sign.
int compare_u32(uint32_t a, uint32_t b) noexcept { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

void TYQ_BinaryTree::Add(uint32_t key, void* data) {
  LockIf g(*this);
  TYQ_BinaryTree_Node* parent = nullptr;
  int side = 0;
  TYQ_BinaryTree_Node* n = search([&](const TYQ_BinaryTree_Node& x) { return compare_u32(key, x.key); }, parent, side);
  if (n) {
    // fcount counts nodes in use, so replacing the data of a live key leaves it alone and reviving
    // an unused node adds one.
    if (!n->in_use) ++fcount;
    n->in_use = true;
    set_data(n, data);
    last_ = n;
    return;
  }
  n = make_node();
  n->key = key;
  n->in_use = true;
  n->data = data;
  // Worked out before link_new, while root_ is still the root the search started from, or null for
  // an empty tree, which gives 0.
  const int root_side = root_ ? compare_u32(key, root_->key) : 0;
  link_new(n, parent, side);
  ++fcount;
  last_ = n;
  after_new(root_side, [](const TYQ_BinaryTree_Node& a, const TYQ_BinaryTree_Node& b) { return compare_u32(a.key, b.key); });
}

void* TYQ_BinaryTree::Find(uint32_t key) {
  LockIf g(*this);
  TYQ_BinaryTree_Node* parent = nullptr;
  int side = 0;
  TYQ_BinaryTree_Node* n = search([&](const TYQ_BinaryTree_Node& x) { return compare_u32(key, x.key); }, parent, side);
  // The search also hits nodes marked unused, which must look like missing keys.
  if (!n || !n->in_use) return nullptr;
  last_ = n;
  return n->data;
}

void TYQ_BinaryTree::Remove(uint32_t key) {
  LockIf g(*this);
  TYQ_BinaryTree_Node* parent = nullptr;
  int side = 0;
  TYQ_BinaryTree_Node* n = search([&](const TYQ_BinaryTree_Node& x) { return compare_u32(key, x.key); }, parent, side);
  if (n) mark_unused(n);
}

std::vector<void*> TYQ_BinaryTree::GetAll() const {
  LockIf g(*this);
  std::vector<void*> out;
  walk([&](TYQ_BinaryTree_Node* n) {
    if (n->in_use) out.push_back(n->data);
  });
  return out;
}

// ---------------------------------------------------------------- the string tree

TYQ_BinaryStringTree::Node* TYQ_BinaryStringTree::Add(const ByteString& key, void* data) {
  LockIf g(*this);
  std::u16string w = text_to_unicode(key);
  Node* parent = nullptr;
  int side = 0;
  Node* n = search([&](const Node& x) { return compare_keys(w, x.wkey); }, parent, side);
  if (n) {
    if (!n->in_use) ++fcount;
    n->in_use = true;
    set_data(n, data);
    last_ = n;
    return n;
  }
  n = make_node();
  n->key = key;
  n->wkey = std::move(w);
  n->in_use = true;
  n->data = data;
  const int root_side = root_ ? compare_keys(n->wkey, root_->wkey) : 0;
  link_new(n, parent, side);
  ++fcount;
  last_ = n;
  after_new(root_side, [](const Node& a, const Node& b) { return compare_keys(a.wkey, b.wkey); });
  return n;
}

// May return a node that is no longer in use, so callers check in_use themselves. It leaves last_
// unchanged, unlike Find.
TYQ_BinaryStringTree::Node* TYQ_BinaryStringTree::FindNode(const ByteString& key) {
  LockIf g(*this);
  const std::u16string w = text_to_unicode(key);
  Node* parent = nullptr;
  int side = 0;
  return search([&](const Node& x) { return compare_keys(w, x.wkey); }, parent, side);
}

void* TYQ_BinaryStringTree::Find(const ByteString& key) {
  LockIf g(*this);
  Node* n = FindNode(key);
  if (!n || !n->in_use) return nullptr;
  last_ = n;
  return n->data;
}

void TYQ_BinaryStringTree::Remove(const ByteString& key) {
  LockIf g(*this);
  if (std::string_view(key).find('*') != std::string_view::npos) {
    // A pattern cannot follow the sort order, so each node is tested; a plain key takes a single
    // search.
    walk([&](Node* n) {
      if (n->in_use && wildcard_pos(key, n->key) > 0) mark_unused(n);
    });
    return;
  }
  if (Node* n = FindNode(key)) mark_unused(n);
}

// Uses its own stack instead of recursion, so a deep tree cannot exhaust the call stack. Items
// come out parent first and then the greater side, not in sorted order.
std::vector<void*> TYQ_BinaryStringTree::GetAll(const TEach_func& func_each, void* userData) {
  LockIf g(*this);
  std::vector<void*> out;
  std::vector<Node*> st;
  if (root_) st.push_back(root_);
  while (!st.empty()) {
    Node* x = st.back();
    st.pop_back();
    // An unused leaf can be unlinked here because its parent has already been taken off the stack.
    // A parent left childless by this goes only in a later call. The root is kept, as it has no
    // parent to unlink it from.
    if (!x->in_use && x != root_ && !x->greater && !x->smaller) {
      Node* p = x->parent;
      (p->greater == x ? p->greater : p->smaller) = nullptr;
      // last_ must not keep pointing at a node about to be dropped.
      if (last_ == x) last_ = nullptr;
      set_data(x, nullptr);
      drop_node(x);
      continue;
    }
    if (x->smaller) st.push_back(x->smaller);
    if (x->greater) st.push_back(x->greater);
    // The callback can filter by returning false, and since it also receives out, it can add
    // entries of its own.
    if (x->in_use && (!func_each || func_each(x->data, userData, out, x))) out.push_back(x->data);
  }
  return out;
}

}  // namespace qelt
