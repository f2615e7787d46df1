/*
 * Keeps caller-supplied pointers sorted in a height-balanced binary tree whose nodes come from a
 * node manager and go back to it. AddData takes a node, descends by FOnCompare and corrects
 * balances on the way up; Delete detaches the node through Unlink, which corrects them too, and
 * then returns it. Searches rely on the comparison and neighbour walks on the links alone, so data
 * in the tree must not change in a way that alters its order. The default recycler is shared
 * between trees and has a mutex; the tree takes no lock of its own.
 */
#include "foundation/containers/yq_avl_tree.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "foundation/containers/tobject.h"
#include "foundation/containers/yq_classes_stream.h"

namespace qelt {

// ---- Node ----

void TAVLTreeNode::Clear() noexcept {
  Parent = Left = Right = nullptr;
  Balance = 0;
  Data = nullptr;
}

// Counts edges, so a leaf gives 0. It visits the whole subtree instead of trusting Balance, which
// lets check_node use it as an independent measure.
int32_t TAVLTreeNode::TreeDepth() const noexcept {
  const int32_t l = Left ? Left->TreeDepth() + 1 : 0;
  const int32_t r = Right ? Right->TreeDepth() + 1 : 0;
  return std::max(l, r);
}

// ---- Recycler ----

TAVLTreeNodeMemManager::~TAVLTreeNodeMemManager() { Clear(); }

TAVLTreeNodeMemManager& TAVLTreeNodeMemManager::Shared() {
  // A function-local static: made exactly once even when several threads make their
  // first trees at the same moment, freed (with its parked nodes) at process end.
  static TAVLTreeNodeMemManager shared;
  return shared;
}

// The caller holds mu_. Parked nodes form a stack linked through Right.
void TAVLTreeNodeMemManager::dispose_first_free_locked() {
  TAVLTreeNode* n = FFirstFree;
  if (!n) return;
  FFirstFree = n->Right;
  --FFreeCount;
  delete n;
}

void TAVLTreeNodeMemManager::DisposeNode(TAVLTreeNode* node) {
  if (!node) return;
  std::lock_guard<std::mutex> g(mu_);
  // FCount still includes this node here. The division comes first, so below 8 nodes the ratio
  // part is 0 and only FMinFree lets a node be parked. With FCount 80 and a ratio of 1, parking
  // goes on while fewer than 10 are free.
  if (FFreeCount < FMinFree || FFreeCount < (FCount / 8) * FMaxFreeRatio) {
    node->Clear();
    node->Right = FFirstFree;
    FFirstFree = node;
    ++FFreeCount;
    // The limit is FCount times (8 + ratio) / 8: 90 for 80 nodes and a ratio of 1. Beyond it two
    // parked nodes are freed, so the list shrinks as the trees do. The first one popped is the
    // node just parked, so a caller must not touch a node after handing it in.
    const auto bound = static_cast<uint32_t>(
        static_cast<int64_t>(8 + FMaxFreeRatio) * static_cast<int64_t>(FCount));
    if (static_cast<uint32_t>(FFreeCount) > (bound >> 3)) {
      dispose_first_free_locked();
      dispose_first_free_locked();
    }
  } else {
    delete node;
  }
  --FCount;
}

TAVLTreeNode* TAVLTreeNodeMemManager::NewNode() {
  TAVLTreeNode* n = nullptr;
  {
    std::lock_guard<std::mutex> g(mu_);
    ++FCount;
    if (FFirstFree) {
      n = FFirstFree;
      FFirstFree = n->Right;
      // DisposeNode cleared the other fields when it parked the node; Right was then used as the
      // list link.
      n->Right = nullptr;
      --FFreeCount;
      return n;
    }
  }
  return new TAVLTreeNode();
}

// Frees the parked nodes only. Nodes still in trees stay valid and remain in FCount.
void TAVLTreeNodeMemManager::Clear() {
  std::lock_guard<std::mutex> g(mu_);
  while (FFirstFree) dispose_first_free_locked();
  FFreeCount = 0;
}

int32_t TAVLTreeNodeMemManager::Count() {
  std::lock_guard<std::mutex> g(mu_);
  return FCount;
}
int32_t TAVLTreeNodeMemManager::FreeCount() {
  std::lock_guard<std::mutex> g(mu_);
  return FFreeCount;
}
int32_t TAVLTreeNodeMemManager::MinimumFreeNode() {
  std::lock_guard<std::mutex> g(mu_);
  return FMinFree;
}
void TAVLTreeNodeMemManager::SetMinimumFreeNode(int32_t v) {
  std::lock_guard<std::mutex> g(mu_);
  FMinFree = std::max(v, 0);
}
int32_t TAVLTreeNodeMemManager::MaximumFreeNodeRatio() {
  std::lock_guard<std::mutex> g(mu_);
  return FMaxFreeRatio;
}
void TAVLTreeNodeMemManager::SetMaximumFreeNodeRatio(int32_t v) {
  std::lock_guard<std::mutex> g(mu_);
  FMaxFreeRatio = std::max(v, 0);
}

// ---- Enumerator ----

bool TAVLTreeNodeEnumerator::MoveNext() noexcept {
  // started_ tells the state before the first node from the state after the last, where FCurrent
  // is null and further calls keep giving false.
  if (!started_) {
    started_ = true;
    FCurrent = FTree->FindLowest();
  } else if (FCurrent) {
    // The step starts from the current node's links, so that node must still be in the tree when
    // MoveNext is called.
    FCurrent = TAVLTree::FindSuccessor(FCurrent);
  }
  return FCurrent != nullptr;
}

// ---- Tree ----

namespace {
// Compares addresses as integers, since ordering unrelated pointers directly is unspecified, and
// avoids a subtraction that could overflow the 32-bit result.
int32_t compare_pointers(const void* a, const void* b) {
  const auto x = reinterpret_cast<uintptr_t>(a);
  const auto y = reinterpret_cast<uintptr_t>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}
}  // namespace

TAVLTree::TAVLTree() : TAVLTree(&compare_pointers) {}

TAVLTree::TAVLTree(TListSortCompare on_compare)
    : FOnCompare(on_compare), fNodeMgr(&TAVLTreeNodeMemManager::Shared()) {}

TAVLTree::~TAVLTree() {
  // The nodes must go back before the manager they go to is deleted.
  Clear();
  if (fNodeMgrAutoFree) delete fNodeMgr;
}

// Change the manager only while the tree is empty: nodes already linked would later be disposed of
// by the new manager, not the one that made them. With auto_free the tree owns mgr.
void TAVLTree::SetNodeManager(TBaseAVLTreeNodeManager* mgr, bool auto_free) {
  if (fNodeMgrAutoFree) delete fNodeMgr;
  fNodeMgr = mgr;
  fNodeMgrAutoFree = auto_free;
}

// Redirects only the downward link; callers set new_child's Parent themselves. A null parent means
// old_child was the root.
void TAVLTree::replace_child(TAVLTreeNode* parent, TAVLTreeNode* old_child,
                             TAVLTreeNode* new_child) {
  if (!parent) {
    Root = new_child;
  } else if (parent->Left == old_child) {
    parent->Left = new_child;
  } else {
    parent->Right = new_child;
  }
}

// Balance updates for balance = right height - left height.
void TAVLTree::rotate_left(TAVLTreeNode* x) {
  TAVLTreeNode* y = x->Right;
  x->Right = y->Left;
  if (y->Left) y->Left->Parent = x;
  y->Parent = x->Parent;
  replace_child(x->Parent, x, y);
  y->Left = x;
  x->Parent = y;
  // The order matters: x is computed from y's old balance, then y from x's new one. For x = 2 and
  // y = 1 both become 0; for x = 2 and y = 0, which occurs on deletion, x becomes 1 and y becomes
  // -1.
  x->Balance = x->Balance - 1 - std::max(y->Balance, 0);
  y->Balance = y->Balance - 1 + std::min(x->Balance, 0);
}

void TAVLTree::rotate_right(TAVLTreeNode* x) {
  TAVLTreeNode* y = x->Left;
  x->Left = y->Right;
  if (y->Right) y->Right->Parent = x;
  y->Parent = x->Parent;
  replace_child(x->Parent, x, y);
  y->Right = x;
  x->Parent = y;
  // The mirror image of rotate_left: x = -2 and y = -1 both become 0.
  x->Balance = x->Balance + 1 - std::min(y->Balance, 0);
  y->Balance = y->Balance + 1 + std::max(x->Balance, 0);
}

namespace {
// Restores a node whose balance reached +-2; returns the subtree's new root.
template <class Tree>
TAVLTreeNode* rebalance(Tree& t, TAVLTreeNode* p, void (Tree::*rl)(TAVLTreeNode*),
                        void (Tree::*rr)(TAVLTreeNode*)) {
  // A heavy child leaning the other way is rotated first, or the single rotation would only move
  // the excess to the other side. Adding 1, 3, 2 gives node 1 a balance of 2 and node 3 one of -1:
  // rotating 3 right and then 1 left puts 2 on top with both balances 0.
  if (p->Balance > 1) {
    if (p->Right->Balance < 0) (t.*rr)(p->Right);
    (t.*rl)(p);
  } else {
    if (p->Left->Balance > 0) (t.*rl)(p->Left);
    (t.*rr)(p);
  }
  // The last rotation put p directly below the new subtree root.
  return p->Parent;
}
}  // namespace

void TAVLTree::balance_after_insert(TAVLTreeNode* n) {
  for (TAVLTreeNode* p = n->Parent; p; n = p, p = n->Parent) {
    p->Balance += (n == p->Right) ? 1 : -1;
    // The new node filled the shorter side, so this subtree is no taller and the ancestors'
    // balances still hold. At 1 or -1 it did grow, and the climb continues.
    if (p->Balance == 0) return;
    if (p->Balance == 1 || p->Balance == -1) continue;
    rebalance(*this, p, &TAVLTree::rotate_left, &TAVLTree::rotate_right);
    // After an insert, the rotation restores the height the subtree had before, so nothing above
    // changes.
    return;
  }
}

// The node must carry its Data already and belong to no tree, because its links are overwritten.
void TAVLTree::Add(TAVLTreeNode* node) {
  node->Left = node->Right = nullptr;
  node->Balance = 0;
  ++FCount;
  if (!Root) {
    node->Parent = nullptr;
    Root = node;
    return;
  }
  TAVLTreeNode* p = Root;
  for (;;) {
    // Equal data goes right, so duplicates stay in the order they were added; rotations keep that
    // order.
    if (FOnCompare(node->Data, p->Data) < 0) {
      if (!p->Left) {
        p->Left = node;
        break;
      }
      p = p->Left;
    } else {
      if (!p->Right) {
        p->Right = node;
        break;
      }
      p = p->Right;
    }
  }
  node->Parent = p;
  balance_after_insert(node);
}

TAVLTreeNode* TAVLTree::AddData(void* data) {
  TAVLTreeNode* n = fNodeMgr->NewNode();
  n->Data = data;
  Add(n);
  return n;
}

// Exchanges the positions of the nodes instead of their Data, so node pointers held elsewhere keep
// pointing at the same data. s is the leftmost node of n's right subtree and therefore has no left
// child.
void TAVLTree::swap_with_successor(TAVLTreeNode* n, TAVLTreeNode* s) {
  TAVLTreeNode* np = n->Parent;
  TAVLTreeNode* nl = n->Left;
  TAVLTreeNode* nr = n->Right;
  TAVLTreeNode* sp = s->Parent;
  TAVLTreeNode* sr = s->Right;
  const int32_t nb = n->Balance;
  replace_child(np, n, s);
  s->Parent = np;
  s->Left = nl;
  if (nl) nl->Parent = s;
  // When s is the direct right child, the general branch would make s its own child.
  if (nr == s) {
    s->Right = n;
    n->Parent = s;
  } else {
    s->Right = nr;
    nr->Parent = s;
    sp->Left = n;
    n->Parent = sp;
  }
  n->Left = nullptr;
  n->Right = sr;
  if (sr) sr->Parent = n;
  // Balance belongs to the position, so the two nodes trade it.
  n->Balance = s->Balance;
  s->Balance = nb;
}

// Detaches the node without disposing of it; the caller then holds it and may Add it again. A node
// with two children first trades places with its successor, leaving at most one child to splice
// in.
void TAVLTree::Unlink(TAVLTreeNode* node) {
  if (node->Left && node->Right) {
    TAVLTreeNode* s = node->Right;
    while (s->Left) s = s->Left;
    swap_with_successor(node, s);
  }
  TAVLTreeNode* child = node->Left ? node->Left : node->Right;
  TAVLTreeNode* p = node->Parent;
  // Recorded before the splice: once child has replaced node, and it may be null, the side can no
  // longer be read from p.
  bool left_side = p && p->Left == node;
  replace_child(p, node, child);
  if (child) child->Parent = p;
  --FCount;
  // Retrace: the subtree on left_side of p lost one level of height.
  while (p) {
    p->Balance += left_side ? 1 : -1;
    // The balance was 0 before, so the other side still sets the height and the ancestors are
    // unaffected.
    if (p->Balance == 1 || p->Balance == -1) break;  // height unchanged
    if (p->Balance != 0) {
      p = rebalance(*this, p, &TAVLTree::rotate_left, &TAVLTree::rotate_right);
      // This happens when the heavy child was even: the new root ends at 1 or -1. A result of 0
      // means the subtree became one level shorter, and the climb goes on.
      if (p->Balance != 0) break;  // the rotation kept the height
    }
    TAVLTreeNode* up = p->Parent;
    if (up) left_side = up->Left == p;
    p = up;
  }
  node->Parent = node->Left = node->Right = nullptr;
  node->Balance = 0;
}

// Accepts null, which makes Remove and RemovePointer do nothing for absent data. The object behind
// Data is not freed.
void TAVLTree::Delete(TAVLTreeNode* node) {
  if (!node) return;
  Unlink(node);
  fNodeMgr->DisposeNode(node);
}

// Removes the first node Find meets that compares equal, which among duplicates may hold a
// different pointer; RemovePointer insists on the same address.
void TAVLTree::Remove(void* data) { Delete(Find(data)); }
void TAVLTree::RemovePointer(void* data) { Delete(FindPointer(data)); }

void TAVLTree::Clear() {
  // Collected over the child links only (a damaged tree's parent links cannot derail
  // it), then handed on in reverse pre-order: every child before its parent.
  std::vector<TAVLTreeNode*> all;
  all.reserve(static_cast<size_t>(std::max(FCount, 0)));
  if (Root) all.push_back(Root);
  // The vector serves as its own queue and may reallocate while it is walked, hence the index.
  // Parents are appended before their children.
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i]->Left) all.push_back(all[i]->Left);
    if (all[i]->Right) all.push_back(all[i]->Right);
  }
  Root = nullptr;
  FCount = 0;
  for (auto it = all.rbegin(); it != all.rend(); ++it) fNodeMgr->DisposeNode(*it);
}

// Data must have been stored as TObject pointers, because the cast from void* adjusts nothing, and
// an object may appear only once in the tree. The walk makes no comparisons, so deleted data is
// not looked at again.
void TAVLTree::FreeAndClear() {
  for (TAVLTreeNode* n = FindLowest(); n; n = FindSuccessor(n)) {
    if (n->Data) delete static_cast<TObject*>(n->Data);
    n->Data = nullptr;
  }
  Clear();
}

void TAVLTree::FreeAndDelete(TAVLTreeNode* node) {
  if (!node) return;
  // Saved first, because Delete clears or frees the node.
  void* data = node->Data;
  Delete(node);
  if (data) delete static_cast<TObject*>(data);
}

// compare receives the key first and must order data the same way as FOnCompare, or the descent
// takes wrong branches.
TAVLTreeNode* TAVLTree::FindKey(const void* key, KeyCompare compare) const {
  TAVLTreeNode* n = Root;
  while (n) {
    const int32_t c = compare(key, n->Data);
    if (c == 0) return n;
    n = c < 0 ? n->Left : n->Right;
  }
  return nullptr;
}

TAVLTreeNode* TAVLTree::Find(const void* data) const {
  TAVLTreeNode* n = Root;
  while (n) {
    const int32_t c = FOnCompare(data, n->Data);
    if (c == 0) return n;
    n = c < 0 ? n->Left : n->Right;
  }
  return nullptr;
}

// Without an exact match this gives the last node on the search path, which is a neighbour in
// order but not necessarily the closest value. With 20 above 10 and 30, a search for 24 ends at
// 30. Null only for an empty tree.
TAVLTreeNode* TAVLTree::FindNearest(const void* data) const {
  TAVLTreeNode* n = Root;
  while (n) {
    const int32_t c = FOnCompare(data, n->Data);
    if (c == 0) return n;
    TAVLTreeNode* next = c < 0 ? n->Left : n->Right;
    if (!next) return n;
    n = next;
  }
  return nullptr;
}

// Rotations can leave equal data on both sides of the node found, so this steps back through
// in-order neighbours; the cost grows with the number of duplicates.
TAVLTreeNode* TAVLTree::FindLeftMost(const void* data) const {
  TAVLTreeNode* n = Find(data);
  while (n) {
    TAVLTreeNode* p = FindPrecessor(n);
    if (!p || FOnCompare(data, p->Data) != 0) break;
    n = p;
  }
  return n;
}

TAVLTreeNode* TAVLTree::FindRightMost(const void* data) const {
  TAVLTreeNode* n = Find(data);
  while (n) {
    TAVLTreeNode* s = FindSuccessor(n);
    if (!s || FOnCompare(data, s->Data) != 0) break;
    n = s;
  }
  return n;
}

TAVLTreeNode* TAVLTree::FindLeftMostSameKey(TAVLTreeNode* node) const {
  if (!node) return nullptr;
  const void* data = node->Data;
  for (;;) {
    TAVLTreeNode* p = FindPrecessor(node);
    if (!p || FOnCompare(data, p->Data) != 0) return node;
    node = p;
  }
}

TAVLTreeNode* TAVLTree::FindRightMostSameKey(TAVLTreeNode* node) const {
  if (!node) return nullptr;
  const void* data = node->Data;
  for (;;) {
    TAVLTreeNode* s = FindSuccessor(node);
    if (!s || FOnCompare(data, s->Data) != 0) return node;
    node = s;
  }
}

// compare finds the node, but FOnCompare decides how far the run of equals extends, so the two
// must agree on equality.
TAVLTreeNode* TAVLTree::FindLeftMostKey(const void* key, KeyCompare compare) const {
  return FindLeftMostSameKey(FindKey(key, compare));
}

TAVLTreeNode* TAVLTree::FindRightMostKey(const void* key, KeyCompare compare) const {
  return FindRightMostSameKey(FindKey(key, compare));
}

// Scans the run of equal data from its left end and gives up at the first node that compares
// different.
TAVLTreeNode* TAVLTree::FindPointer(const void* data) const {
  for (TAVLTreeNode* n = FindLeftMost(data); n; n = FindSuccessor(n)) {
    if (n->Data == data) return n;
    if (FOnCompare(data, n->Data) != 0) return nullptr;
  }
  return nullptr;
}

TAVLTreeNode* TAVLTree::FindLowest() const noexcept {
  TAVLTreeNode* n = Root;
  if (n) {
    while (n->Left) n = n->Left;
  }
  return n;
}

TAVLTreeNode* TAVLTree::FindHighest() const noexcept {
  TAVLTreeNode* n = Root;
  if (n) {
    while (n->Right) n = n->Right;
  }
  return n;
}

TAVLTreeNode* TAVLTree::FindSuccessor(TAVLTreeNode* node) noexcept {
  if (!node) return nullptr;
  if (node->Right) {
    node = node->Right;
    while (node->Left) node = node->Left;
    return node;
  }
  TAVLTreeNode* p = node->Parent;
  // Without a right subtree, the successor is the first ancestor reached from its left side.
  // Climbing from the highest node runs past the root and gives null.
  while (p && p->Right == node) {
    node = p;
    p = p->Parent;
  }
  return p;
}

TAVLTreeNode* TAVLTree::FindPrecessor(TAVLTreeNode* node) noexcept {
  if (!node) return nullptr;
  if (node->Left) {
    node = node->Left;
    while (node->Right) node = node->Right;
    return node;
  }
  TAVLTreeNode* p = node->Parent;
  while (p && p->Left == node) {
    node = p;
    p = p->Parent;
  }
  return p;
}

void TAVLTree::MoveDataLeftMost(TAVLTreeNode*& node) {
  if (!node) return;
  TAVLTreeNode* m = FindLeftMostSameKey(node);
  // Only the data moves; the tree's shape and order stay valid because both compare equal. node
  // then follows the data to its new place, while other pointers to either node now see the
  // exchanged data.
  if (m != node) std::swap(m->Data, node->Data);
  node = m;
}

void TAVLTree::MoveDataRightMost(TAVLTreeNode*& node) {
  if (!node) return;
  TAVLTreeNode* m = FindRightMostSameKey(node);
  if (m != node) std::swap(m->Data, node->Data);
  node = m;
}

// Existing positions mean nothing under another order, so the tree is rebuilt. Node pointers held
// by callers become invalid; data that is equal under the new order keeps its old relative order.
void TAVLTree::SetOnCompare(TListSortCompare f) {
  if (f == FOnCompare) return;
  if (FCount == 0) {
    FOnCompare = f;
    return;
  }
  std::vector<void*> all;
  all.reserve(static_cast<size_t>(FCount));
  for (TAVLTreeNode* n = FindLowest(); n; n = FindSuccessor(n)) all.push_back(n->Data);
  Clear();
  FOnCompare = f;
  for (void* d : all) AddData(d);
}

// Returns 0 or the first fault found: -2 and -4 for a child's wrong parent link, -3 and -5 for
// wrong order, -6 for a Balance that differs from the measured heights. Equal data is allowed on
// either side. Measuring depth again at each node makes this a diagnostic, not something for a hot
// path.
int32_t TAVLTree::check_node(const TAVLTreeNode* node, int32_t& count) const {
  if (!node) return 0;
  ++count;
  if (node->Left) {
    if (node->Left->Parent != node) return -2;
    if (FOnCompare(node->Left->Data, node->Data) > 0) return -3;
    if (const int32_t r = check_node(node->Left, count)) return r;
  }
  if (node->Right) {
    if (node->Right->Parent != node) return -4;
    if (FOnCompare(node->Data, node->Right->Data) > 0) return -5;
    if (const int32_t r = check_node(node->Right, count)) return r;
  }
  const int32_t rh = node->Right ? 1 + node->Right->TreeDepth() : 0;
  const int32_t lh = node->Left ? 1 + node->Left->TreeDepth() : 0;
  if (node->Balance != rh - lh) return -6;
  return 0;
}

int32_t TAVLTree::ConsistencyCheck() const {
  int32_t count = 0;
  if (const int32_t r = check_node(Root, count)) return r;
  // A count mismatch gives -1, a code check_node does not use.
  return count != FCount ? -1 : 0;
}

namespace {
void append_hex(std::string& out, const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08llX",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  out += buf;
}

// Prints the right subtree first, so the text shows the tree turned on its side: highest data at
// the top, two spaces of indent per level.
void report_node(std::string& out, const TAVLTreeNode* n, int level) {
  if (!n) return;
  report_node(out, n->Right, level + 1);
  out.append(static_cast<size_t>(level) * 2, ' ');
  append_hex(out, n->Data);
  out += "    ";
  out += "  Self=";
  append_hex(out, n);
  out += "  Parent=";
  append_hex(out, n->Parent);
  out += "  Balance=";
  out += std::to_string(n->Balance);
  out += "\r\n";
  report_node(out, n->Left, level + 1);
}
}  // namespace

void TAVLTree::WriteReportToStream(TStream* stream, int64_t& stream_size) const {
  if (!stream) return;
  std::string out = "Consistency: " + std::to_string(ConsistencyCheck()) +
                    " ---------------------\r\n";
  report_node(out, Root, 1);
  out += "-End-Of-AVL-Tree---------------------\r\n";
  const int32_t n = stream->Write(out.data(), static_cast<int32_t>(out.size()));
  // Adds to the caller's total instead of setting it, so the variable must be initialised
  // beforehand, as ReportAsString does.
  stream_size += n;
}

ByteString TAVLTree::ReportAsString() const {
  TYQ_MemoryStream ms;
  int64_t size = 0;
  WriteReportToStream(&ms, size);
  return ByteString(ms.Memory(), static_cast<size_t>(size));
}

}  // namespace qelt
