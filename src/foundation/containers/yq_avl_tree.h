// A height-balanced (AVL) binary search tree with parent links. Each node carries one
// untyped data pointer ordered by the tree's compare function; owners derive their own
// node classes and decide what the data pointer designates. The tree has no lock: its
// owner guards it. Removed nodes go to a node manager, by default the process-wide
// recycler, which parks a bounded number of them for reuse and is safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "foundation/bytes/byte_string.h"
#include "foundation/containers/stream.h"

namespace qelt {

class TAVLTreeNode {
 public:
  TAVLTreeNode() = default;
  virtual ~TAVLTreeNode() = default;
  TAVLTreeNode(const TAVLTreeNode&) = delete;
  TAVLTreeNode& operator=(const TAVLTreeNode&) = delete;

  TAVLTreeNode* Parent = nullptr;
  TAVLTreeNode* Left = nullptr;
  // Also the link of the recycler's free list while the node is parked.
  TAVLTreeNode* Right = nullptr;
  // Height of the right subtree minus height of the left one.
  int32_t Balance = 0;
  void* Data = nullptr;

  void Clear() noexcept;
  // 0 for a node without children, else 1 + the deeper child's depth.
  int32_t TreeDepth() const noexcept;
};

// Negative: a before b; 0: equal; positive: a after b.
using TListSortCompare = int32_t (*)(const void* a, const void* b);

class TBaseAVLTreeNodeManager {
 public:
  virtual ~TBaseAVLTreeNodeManager() = default;
  virtual void DisposeNode(TAVLTreeNode* node) = 0;
  virtual TAVLTreeNode* NewNode() = 0;
};

// The node recycler. Every operation takes its own mutex, so trees owned by different
// threads under different locks share one recycler safely.
class TAVLTreeNodeMemManager : public TBaseAVLTreeNodeManager {
 public:
  TAVLTreeNodeMemManager() = default;
  ~TAVLTreeNodeMemManager() override;

  void DisposeNode(TAVLTreeNode* node) override;
  TAVLTreeNode* NewNode() override;
  // Frees every parked node.
  void Clear();

  int32_t Count();
  int32_t FreeCount();
  int32_t MinimumFreeNode();
  void SetMinimumFreeNode(int32_t v);
  int32_t MaximumFreeNodeRatio();
  void SetMaximumFreeNodeRatio(int32_t v);

  // The process-wide recycler, made on first use (once, whatever thread comes first).
  static TAVLTreeNodeMemManager& Shared();

 private:
  void dispose_first_free_locked();

  std::mutex mu_;
  TAVLTreeNode* FFirstFree = nullptr;
  int32_t FFreeCount = 0;
  int32_t FCount = 0;
  int32_t FMinFree = 100;
  int32_t FMaxFreeRatio = 8;
};

class TAVLTree;

class TAVLTreeNodeEnumerator {
 public:
  explicit TAVLTreeNodeEnumerator(TAVLTree* tree) noexcept : FTree(tree) {}
  bool MoveNext() noexcept;
  TAVLTreeNode* Current() const noexcept { return FCurrent; }

 private:
  TAVLTree* FTree;
  TAVLTreeNode* FCurrent = nullptr;
  bool started_ = false;
};

class TAVLTree {
 public:
  // Key compare: (key, node data).
  using KeyCompare = int32_t (*)(const void* key, const void* data);

  // Data pointers compared as unsigned numbers.
  TAVLTree();
  explicit TAVLTree(TListSortCompare on_compare);
  virtual ~TAVLTree();
  TAVLTree(const TAVLTree&) = delete;
  TAVLTree& operator=(const TAVLTree&) = delete;

  int32_t Count() const noexcept { return FCount; }
  TAVLTreeNode* Root = nullptr;

  // Links a node made by the caller (its Data set) in; equal nodes go after the
  // existing ones, so they keep their insertion order.
  void Add(TAVLTreeNode* node);
  TAVLTreeNode* AddData(void* data);
  // Unlinks the node and hands it to the node manager.
  void Delete(TAVLTreeNode* node);
  // Unlinks the node without handing it on: the caller owns it afterwards.
  void Unlink(TAVLTreeNode* node);
  void Remove(void* data);
  void RemovePointer(void* data);
  void Clear();
  void FreeAndClear();
  void FreeAndDelete(TAVLTreeNode* node);

  TAVLTreeNode* Find(const void* data) const;
  TAVLTreeNode* FindKey(const void* key, KeyCompare compare) const;
  TAVLTreeNode* FindNearest(const void* data) const;
  TAVLTreeNode* FindPointer(const void* data) const;
  TAVLTreeNode* FindLeftMost(const void* data) const;
  TAVLTreeNode* FindRightMost(const void* data) const;
  TAVLTreeNode* FindLeftMostKey(const void* key, KeyCompare compare) const;
  TAVLTreeNode* FindRightMostKey(const void* key, KeyCompare compare) const;
  TAVLTreeNode* FindLeftMostSameKey(TAVLTreeNode* node) const;
  TAVLTreeNode* FindRightMostSameKey(TAVLTreeNode* node) const;
  TAVLTreeNode* FindLowest() const noexcept;
  TAVLTreeNode* FindHighest() const noexcept;
  static TAVLTreeNode* FindSuccessor(TAVLTreeNode* node) noexcept;
  static TAVLTreeNode* FindPrecessor(TAVLTreeNode* node) noexcept;
  void MoveDataLeftMost(TAVLTreeNode*& node);
  void MoveDataRightMost(TAVLTreeNode*& node);

  // 0, or the first damage found: -1 count, -2/-4 parent links, -3/-5 order, -6 balance.
  int32_t ConsistencyCheck() const;
  // The report lines; the byte count is added to stream_size. Nothing without a stream.
  void WriteReportToStream(TStream* stream, int64_t& stream_size) const;
  ByteString ReportAsString() const;

  TListSortCompare OnCompare() const noexcept { return FOnCompare; }
  // A different function on a non-empty tree re-sorts every data pointer into new nodes.
  void SetOnCompare(TListSortCompare f);
  void SetNodeManager(TBaseAVLTreeNodeManager* mgr, bool auto_free);
  TBaseAVLTreeNodeManager* NodeManager() const noexcept { return fNodeMgr; }

  std::unique_ptr<TAVLTreeNodeEnumerator> GetEnumerator() {
    return std::make_unique<TAVLTreeNodeEnumerator>(this);
  }

 private:
  void balance_after_insert(TAVLTreeNode* node);
  void rotate_left(TAVLTreeNode* node);
  void rotate_right(TAVLTreeNode* node);
  void replace_child(TAVLTreeNode* parent, TAVLTreeNode* old_child, TAVLTreeNode* new_child);
  void swap_with_successor(TAVLTreeNode* node, TAVLTreeNode* succ);
  int32_t check_node(const TAVLTreeNode* node, int32_t& count) const;

  TListSortCompare FOnCompare;
  int32_t FCount = 0;
  bool fNodeMgrAutoFree = false;
  TBaseAVLTreeNodeManager* fNodeMgr;
};

}  // namespace qelt
