// The sparse index list and the unbalanced binary trees of the key-value unit.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/threads/rlock.h"

namespace qelt {

// A sparse table of pointers (or 64-bit values) addressed by a 32-bit index: 65,536 slots,
// index i in slot i mod 65,536; the slot's own value when i div 65,536 is 0, otherwise
// element (i div 65,536) - 1 of the slot's array, which grows to min(high + 64, 65,536)
// elements when too short. Every operation under the list's lock.
class TYQ_HUGE_Index_list {
 public:
  static constexpr uint32_t kSlots = 65536;
  // (item, tag, found: set to report the item, continue: clear to stop)
  using TForEach_func = std::function<void(void* item, void* tag, bool& found, bool& cont)>;

  TYQ_HUGE_Index_list();
  ~TYQ_HUGE_Index_list();
  TYQ_HUGE_Index_list(const TYQ_HUGE_Index_list&) = delete;
  TYQ_HUGE_Index_list& operator=(const TYQ_HUGE_Index_list&) = delete;

  bool Put(uint32_t index, void* p);
  bool Put(uint32_t index, int64_t v);
  // True when a non-empty value is stored there.
  bool Get(uint32_t index, void*& p);
  bool Get(uint32_t index, int64_t& v);
  // The first index from 1 upward that holds nothing, where p is then put; 0 when every
  // index is taken.
  uint32_t Find_A_Blank_Index(void* p);
  // Every stored pointer, slot by slot (the slot's own value before its array); returns
  // the last item func reported found.
  void* ForEach(const TForEach_func& func, void* tag);
  void Clear();

 private:
  struct Slot {
    uint64_t own = 0;
    std::vector<uint64_t> more;
  };
  bool put_raw(uint32_t index, uint64_t v);
  uint64_t get_raw(uint32_t index);

  RecursiveLock lock_;
  std::unique_ptr<std::unique_ptr<Slot>[]> slots_;
};

namespace tree_detail {

// Under AddressSanitizer the trees mark the node places they hold but have not handed
// out, so that a use of a node after it was let go is still caught.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kPoisonNodes = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kPoisonNodes = true;
#else
inline constexpr bool kPoisonNodes = false;
#endif
#else
inline constexpr bool kPoisonNodes = false;
#endif
void poison_nodes(void* p, size_t n, bool poison) noexcept;

// What the two trees share: an unbalanced binary search tree whose nodes stay linked
// when removed (only their in-use mark and data go), with optional re-rooting. A node's
// `greater` child holds greater keys. LCount counts the adds of new keys greater than the
// root's key, RCount those of smaller keys. Walks use an explicit stack: a tree fed keys
// in order is a list, as deep as it is long.
template <class Node>
class TBinaryTreeCore {
 public:
  // Called when the tree lets go of a node's data (removal, replacement, Clear); unset:
  // the data belongs to the caller.
  void (*free_data)(void* data) = nullptr;

  int32_t Count() const {
    LockIf g(*this);
    return fcount;
  }
  // The data of the root when it is in use.
  void* FirstNode() const {
    LockIf g(*this);
    return root_ && root_->in_use ? root_->data : nullptr;
  }
  // The data of the last node added or found.
  void* LastNode() const {
    LockIf g(*this);
    return last_ ? last_->data : nullptr;
  }
  void Clear() {
    LockIf g(*this);
    clear_nodes();
  }
  void lockEnter() const { lock_.lock(); }
  void lockLeave() const { lock_.unlock(); }
  RecursiveLock& lock_ref() const noexcept { return lock_; }

  int32_t RCount = 0;
  int32_t LCount = 0;
  bool ThreadSafeMode() const noexcept { return thread_safe_; }
  bool AutoBalance() const noexcept { return auto_balance_; }
  const Node* root() const noexcept { return root_; }

 protected:
  struct LockIf {
    explicit LockIf(const TBinaryTreeCore& t) : t_(t) {
      if (t_.thread_safe_) t_.lock_.lock();
    }
    ~LockIf() {
      if (t_.thread_safe_) t_.lock_.unlock();
    }
    const TBinaryTreeCore& t_;
  };

  TBinaryTreeCore(bool thread_safe, bool auto_balance, const char* name)
      : thread_safe_(thread_safe), auto_balance_(auto_balance), name_(name) {}
  ~TBinaryTreeCore() { clear_nodes(); }

  // cmp(node) < 0: the key sought is smaller than the node's. The node with the key, or
  // null with parent/side (1 greater, -1 smaller) naming where it would hang.
  template <class Cmp>
  Node* search(Cmp cmp, Node*& parent, int& side) const {
    parent = nullptr;
    side = 0;
    Node* n = root_;
    while (n) {
      const int c = cmp(*n);
      if (c == 0) return n;
      parent = n;
      side = c > 0 ? 1 : -1;
      n = c > 0 ? n->greater : n->smaller;
    }
    return nullptr;
  }

  // Hangs a new node where the search ended and counts it; the caller fills its key.
  void link_new(Node* n, Node* parent, int side) {
    if (!parent) {
      root_ = n;
      n->parent = n;
    } else {
      n->parent = parent;
      (side > 0 ? parent->greater : parent->smaller) = n;
    }
  }

  void set_data(Node* n, void* data) {
    if (n->data != data && n->data && free_data) free_data(n->data);
    n->data = data;
  }

  void mark_unused(Node* n) {
    if (n->in_use) --fcount;
    n->in_use = false;
    set_data(n, nullptr);
  }

  // After the add of a new key on `side` of the root: counts, then the re-rooting.
  template <class KeyCmp>
  void after_new(int root_side, KeyCmp cmp_nodes) {
    if (root_side > 0) ++LCount;
    else if (root_side < 0) ++RCount;
    if (!auto_balance_) return;
    if (!(LCount > 3 || RCount > 3) || std::abs(LCount - RCount) < 5) return;
    const bool to_greater = LCount > RCount;
    Node* old = root_;
    Node* nr = to_greater ? old->greater : old->smaller;
    if (!nr) return;
    (to_greater ? old->greater : old->smaller) = nullptr;
    nr->parent = nr;
    root_ = nr;
    Node* p = nr;
    int c = 0;
    for (;;) {
      c = cmp_nodes(*old, *p);
      if (c == 0) throw std::runtime_error(std::string(name_) + ".Add: Move Node Error.");
      Node* next = c > 0 ? p->greater : p->smaller;
      if (!next) break;
      p = next;
    }
    // Every key of the new root's tree lies on one side of the old root's key.
    if ((to_greater && c > 0) || (!to_greater && c < 0)) {
      throw std::runtime_error(std::string(name_) + ".Add: Move Node Error..");
    }
    (c > 0 ? p->greater : p->smaller) = old;
    old->parent = p;
    LCount = subtree_size(nr->greater);
    RCount = subtree_size(nr->smaller);
  }

  static int32_t subtree_size(Node* n) {
    int32_t k = 0;
    std::vector<Node*> st;
    if (n) st.push_back(n);
    while (!st.empty()) {
      Node* x = st.back();
      st.pop_back();
      ++k;
      if (x->smaller) st.push_back(x->smaller);
      if (x->greater) st.push_back(x->greater);
    }
    return k;
  }

  // Node, then its greater subtree, then its smaller one.
  template <class F>
  void walk(F&& f) const {
    std::vector<Node*> st;
    if (root_) st.push_back(root_);
    while (!st.empty()) {
      Node* x = st.back();
      st.pop_back();
      if (x->smaller) st.push_back(x->smaller);
      if (x->greater) st.push_back(x->greater);
      f(x);
    }
  }

  // Nodes come from blocks the tree owns, handed out in the order they are made, so the
  // upper levels of a tree (made first) lie together and a node costs no call to the
  // heap; a node let go waits on a free list for the next add. The blocks double in size
  // up to kBlockMax nodes, so a small tree holds little.
  static constexpr size_t kBlockMax = 4096;

  Node* make_node() {
    Node* n = nullptr;
    if (!free_nodes_.empty()) {
      n = free_nodes_.back();
      free_nodes_.pop_back();
    } else {
      if (block_used_ == block_size_) {
        blocks_.reserve(blocks_.size() + 1);
        block_size_ = blocks_.empty() ? 1 : std::min(block_size_ * 2, kBlockMax);
        blocks_.push_back(static_cast<Node*>(::operator new(block_size_ * sizeof(Node))));
        block_used_ = 0;
        if constexpr (kPoisonNodes) poison_nodes(blocks_.back(), block_size_ * sizeof(Node), true);
      }
      n = blocks_.back() + block_used_++;
    }
    if constexpr (kPoisonNodes) poison_nodes(n, sizeof(Node), false);
    return ::new (static_cast<void*>(n)) Node();
  }

  // The node must be unlinked already.
  void drop_node(Node* n) {
    n->~Node();
    if constexpr (kPoisonNodes) poison_nodes(n, sizeof(Node), true);
    free_nodes_.push_back(n);
  }

  void clear_nodes() {
    // Nodes with nothing to let go are not visited: their blocks go whole.
    if (!std::is_trivially_destructible_v<Node> || free_data) {
      walk([&](Node* n) {
        if (n->data && free_data) free_data(n->data);
        n->~Node();
      });
    }
    size_t size = 1;
    for (Node* b : blocks_) {
      if constexpr (kPoisonNodes) poison_nodes(b, size * sizeof(Node), false);
      ::operator delete(static_cast<void*>(b));
      size = std::min(size * 2, kBlockMax);
    }
    blocks_.clear();
    free_nodes_.clear();
    block_size_ = 0;
    block_used_ = 0;
    root_ = nullptr;
    last_ = nullptr;
    fcount = 0;
    RCount = 0;
    LCount = 0;
  }

  Node* root_ = nullptr;
  Node* last_ = nullptr;
  int32_t fcount = 0;
  std::vector<Node*> blocks_;
  std::vector<Node*> free_nodes_;
  size_t block_size_ = 0;
  size_t block_used_ = 0;
  const bool thread_safe_;
  const bool auto_balance_;
  const char* name_;
  mutable RecursiveLock lock_;
};

}  // namespace tree_detail

// What a search reads (key and children) first; 40 bytes.
struct TYQ_BinaryTree_Node {
  uint32_t key = 0;
  bool in_use = false;
  TYQ_BinaryTree_Node* greater = nullptr;
  TYQ_BinaryTree_Node* smaller = nullptr;
  TYQ_BinaryTree_Node* parent = nullptr;  // the root is its own parent
  void* data = nullptr;
};

// Keyed by a 32-bit number, compared as unsigned (keys from 2^31 order above the others).
class TYQ_BinaryTree : public tree_detail::TBinaryTreeCore<TYQ_BinaryTree_Node> {
 public:
  explicit TYQ_BinaryTree(bool ThreadSafeMode = false, bool AutoBalance = false)
      : TBinaryTreeCore(ThreadSafeMode, AutoBalance, "TYQ_BinaryTree") {}
  // A new key becomes a leaf; an existing one is set in use with the new data. Raises
  // std::runtime_error "TYQ_BinaryTree.Add: Move Node Error." (or "..") when a
  // re-rooting finds the tree out of order.
  void Add(uint32_t key, void* data);
  // The data of the node with that key when it is in use.
  void* Find(uint32_t key);
  // The node is marked not in use and its data cleared; it stays linked.
  void Remove(uint32_t key);
  // The data of the nodes in use: a node, its greater subtree, its smaller one.
  std::vector<void*> GetAll() const;
};

struct TYQ_BinaryStringTree_Node {
  bool in_use = false;
  bool is_Node_modified = false;
  TYQ_BinaryStringTree_Node* parent = nullptr;
  TYQ_BinaryStringTree_Node* greater = nullptr;
  TYQ_BinaryStringTree_Node* smaller = nullptr;
  ByteString key;
  std::u16string wkey;  // the key as UTF-16, what the order compares
  void* data = nullptr;
};

// Keyed by a byte string, ordered by the ordinal order of its UTF-16 form (decoded
// through the string's code page).
class TYQ_BinaryStringTree : public tree_detail::TBinaryTreeCore<TYQ_BinaryStringTree_Node> {
 public:
  using Node = TYQ_BinaryStringTree_Node;
  // Decides whether GetAll keeps an item: (data, user data, the list so far, the node).
  using TEach_func = std::function<bool(void* data, void* userData, std::vector<void*>& list, Node* node)>;

  explicit TYQ_BinaryStringTree(bool ThreadSafeMode = false, bool AutoBalance = false)
      : TBinaryTreeCore(ThreadSafeMode, AutoBalance, "TYQ_BinaryStringTree") {}
  // As TYQ_BinaryTree::Add; the node returned (under the tree's lock when thread-safe:
  // callers that keep it hold lockEnter).
  Node* Add(const ByteString& key, void* data);
  void* Find(const ByteString& key);
  // The node with that key (in use or not), or null.
  Node* FindNode(const ByteString& key);
  // A key with "*" marks not in use every in-use node whose key the pattern matches.
  void Remove(const ByteString& key);
  // Marks the node not in use and lets its data go (a key is taken as it is, "*" too).
  void RemoveNode(Node* n) {
    LockIf g(*this);
    mark_unused(n);
  }
  // The data of the nodes in use that func_each keeps (all when unset), in walk order;
  // leaves not in use (other than the root) are freed on the way.
  std::vector<void*> GetAll(const TEach_func& func_each = nullptr, void* userData = nullptr);
  // Nodes in use and not, in walk order (under the caller's lockEnter when thread-safe).
  template <class F>
  void ForEachNode(F&& f) const {
    walk(std::forward<F>(f));
  }
  void purege() {}

  static int compare_keys(std::u16string_view a, std::u16string_view b) noexcept {
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
};

}  // namespace qelt
