/*
 * Exercises the balanced tree, its enumerator, its text report and the manager that recycles its
 * nodes. Most tests use KeyNode, whose data pointer leads back to the node itself, so that by_key
 * can order nodes by key and the insertion number can show the order among equal keys; others
 * store plain numbers as pointers and never dereference them. After changes, ConsistencyCheck and
 * balances_ok inspect the structure, and a walk from the lowest node through its successors shows
 * the order. The last test repeats this on random operations against a std::multimap.
 */
#include "foundation/containers/yq_avl_tree.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "foundation/containers/tobject.h"

namespace qelt {
namespace yq_avl_tree_test {

// A node carrying its own key and insertion number; its data pointer is the node itself.
struct KeyNode : TAVLTreeNode {
  // The compare functions receive data pointers, not nodes, so this self-reference is what lets
  // them cast back to KeyNode. A node whose Data is something else must not meet by_key.
  KeyNode(int k, int s) : key(k), seq(s) { Data = this; }
  int key;
  int seq;
};

// Comparing instead of subtracting keeps the sign right even for keys so far apart that their
// difference would overflow an int.
int32_t by_key(const void* a, const void* b) {
  const int x = static_cast<const KeyNode*>(a)->key, y = static_cast<const KeyNode*>(b)->key;
  return x < y ? -1 : (x > y ? 1 : 0);
}
// The argument order matters: the searched key, a pointer to a plain int, comes first and a node's
// data second.
int32_t key_vs_node(const void* key, const void* data) {
  const int x = *static_cast<const int*>(key), y = static_cast<const KeyNode*>(data)->key;
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Valid only for trees made entirely of KeyNode, because of the unchecked downcast.
std::vector<std::pair<int, int>> in_order(const TAVLTree& t) {
  std::vector<std::pair<int, int>> out;
  for (TAVLTreeNode* n = t.FindLowest(); n; n = TAVLTree::FindSuccessor(n)) {
    auto* k = static_cast<KeyNode*>(n);
    out.emplace_back(k->key, k->seq);
  }
  return out;
}

// Looks only at the stored Balance values and does not measure depths, so it complements
// ConsistencyCheck instead of replacing it.
bool balances_ok(const TAVLTreeNode* n) {
  if (!n) return true;
  return n->Balance >= -1 && n->Balance <= 1 && balances_ok(n->Left) && balances_ok(n->Right);
}

// A node manager that records what it is handed and frees it.
struct RecordingManager : TBaseAVLTreeNodeManager {
  // The nodes are already freed when a test looks here, so the pointers serve for comparing
  // addresses only.
  std::vector<TAVLTreeNode*> disposed;
  void DisposeNode(TAVLTreeNode* n) override {
    disposed.push_back(n);
    delete n;
  }
  TAVLTreeNode* NewNode() override { return new TAVLTreeNode(); }
};

TEST(AvlTree, EmptyTreeFindsNothing) {
  TAVLTree t(&by_key);
  const int k = 1;
  EXPECT_EQ(t.FindLowest(), nullptr);
  EXPECT_EQ(t.FindHighest(), nullptr);
  EXPECT_EQ(t.FindKey(&k, &key_vs_node), nullptr);
  KeyNode probe(1, 0);
  EXPECT_EQ(t.FindNearest(&probe), nullptr);
  auto e = t.GetEnumerator();
  EXPECT_FALSE(e->MoveNext());
  EXPECT_EQ(e->Current(), nullptr);
  EXPECT_EQ(t.ConsistencyCheck(), 0);
}

TEST(AvlTree, EqualKeysKeepInsertionOrder) {
  TAVLTree t(&by_key);
  std::vector<KeyNode*> fives;
  int seq = 0;
  for (int k : {5, 3, 5, 8, 1, 5, 9, 5}) {
    auto* n = new KeyNode(k, seq++);
    if (k == 5) fives.push_back(n);
    t.Add(n);
  }
  const auto order = in_order(t);
  // Pairs are key and insertion number. The four fives were inserted as numbers 0, 2, 5 and 7 and
  // must come out in that order, whatever rotations took place.
  const std::vector<std::pair<int, int>> want = {{1, 4}, {3, 1}, {5, 0}, {5, 2},
                                                 {5, 5}, {5, 7}, {8, 3}, {9, 6}};
  EXPECT_EQ(order, want);
  const int five = 5;
  // With equal keys, any of the matching nodes is a valid answer, so only the key is checked.
  TAVLTreeNode* any = t.FindKey(&five, &key_vs_node);
  ASSERT_NE(any, nullptr);
  EXPECT_EQ(static_cast<KeyNode*>(any)->key, 5);
  EXPECT_EQ(t.FindLeftMostSameKey(any), fives.front());
  EXPECT_EQ(t.FindRightMostSameKey(any), fives.back());
  EXPECT_EQ(t.FindLeftMostKey(&five, &key_vs_node), fives.front());
  EXPECT_EQ(t.FindRightMostKey(&five, &key_vs_node), fives.back());
  // FindPointer picks the very node among equal ones.
  for (KeyNode* n : fives) EXPECT_EQ(t.FindPointer(n), n);
  // The enumerator walks the same order.
  auto e = t.GetEnumerator();
  std::vector<int> seqs;
  while (e->MoveNext()) seqs.push_back(static_cast<KeyNode*>(e->Current())->seq);
  EXPECT_EQ(seqs, (std::vector<int>{4, 1, 0, 2, 5, 7, 3, 6}));
  EXPECT_EQ(t.ConsistencyCheck(), 0);
}

TEST(AvlTree, DeletingATwoChildRootKeepsEveryNodeObject) {
  TAVLTree t(&by_key);
  auto* mgr = new RecordingManager();
  t.SetNodeManager(mgr, true);
  std::vector<KeyNode*> nodes;
  // This order needs no rotation: 40 stays the root with 20 and 60 below it, and 25 and 35 hang
  // under 30. Deleting the root therefore has to put another node in its place.
  for (int k : {40, 20, 60, 10, 30, 50, 70, 25, 35}) {
    nodes.push_back(new KeyNode(k, k));
    t.Add(nodes.back());
  }
  TAVLTreeNode* root = t.Root;
  ASSERT_NE(root->Left, nullptr);
  ASSERT_NE(root->Right, nullptr);
  // Saved now because Delete frees the root; afterwards its address may be compared but not
  // followed.
  const int root_key = static_cast<KeyNode*>(root)->key;
  t.Delete(root);
  ASSERT_EQ(mgr->disposed.size(), 1u);
  EXPECT_EQ(mgr->disposed[0], root);  // the removed node itself, not a copy
  EXPECT_EQ(t.Count(), 8);
  EXPECT_EQ(t.ConsistencyCheck(), 0);
  for (KeyNode* n : nodes) {
    if (n == root) continue;
    EXPECT_EQ(t.FindPointer(n), n);  // still linked, still carrying its own data
    EXPECT_EQ(n->Data, n);
    EXPECT_NE(n->key, root_key);
  }
}

TEST(AvlTree, AscendingAndDescendingInsertsStayBalanced) {
  for (bool ascending : {true, false}) {
    TAVLTree t;  // data pointers compared as unsigned numbers
    for (uintptr_t i = 1; i <= 1000; ++i) {
      t.AddData(reinterpret_cast<void*>(ascending ? i : 1001 - i));
    }
    EXPECT_EQ(t.Count(), 1000);
    EXPECT_EQ(t.ConsistencyCheck(), 0);
    EXPECT_TRUE(balances_ok(t.Root));
    EXPECT_LE(t.Root->TreeDepth(), 13);  // AVL bound for 1000 nodes is below 14 levels
    // Removing every third value keeps the tree consistent and balanced.
    for (uintptr_t i = 3; i <= 1000; i += 3) t.Remove(reinterpret_cast<void*>(i));
    // The multiples of 3 up to 999 number 333.
    EXPECT_EQ(t.Count(), 1000 - 333);
    EXPECT_EQ(t.ConsistencyCheck(), 0);
    EXPECT_TRUE(balances_ok(t.Root));
    uintptr_t prev = 0;
    for (TAVLTreeNode* n = t.FindLowest(); n; n = TAVLTree::FindSuccessor(n)) {
      const auto v = reinterpret_cast<uintptr_t>(n->Data);
      // A strict rise proves both the order and that no value appears twice.
      EXPECT_GT(v, prev);
      EXPECT_NE(v % 3, 0u);
      prev = v;
    }
  }
}

TEST(AvlTree, RecyclerWithNegativeCountParksAHundredAndFreesTheRest) {
  TAVLTreeNodeMemManager mgr;
  std::vector<TAVLTreeNode*> mine;
  for (int i = 0; i < 150; ++i) mine.push_back(new TAVLTreeNode());
  for (TAVLTreeNode* n : mine) mgr.DisposeNode(n);  // nodes it never handed out
  // Each node taken back lowers the count, even one the manager did not create, so it falls below
  // zero.
  EXPECT_EQ(mgr.Count(), -150);
  EXPECT_EQ(mgr.FreeCount(), 100);  // the other 50 were freed (the leak check sees it)
  // The very first one met a count of 0, whose bound (0) freed it at once; the next 100
  // were parked, and reuse takes the last parked one first.
  TAVLTreeNode* reused = mgr.NewNode();
  // mine[0] was freed, mine[1] to mine[100] were parked, and mine[101] to mine[149] were freed
  // again, which makes the 50.
  EXPECT_EQ(reused, mine[100]);
  EXPECT_EQ(reused->Right, nullptr);
  EXPECT_EQ(mgr.FreeCount(), 99);
  // Taking one out left room for one, so this node is parked again and the list is back at 100;
  // the null after it adds nothing.
  mgr.DisposeNode(reused);
  mgr.DisposeNode(nullptr);
  EXPECT_EQ(mgr.FreeCount(), 100);
  mgr.Clear();
  EXPECT_EQ(mgr.FreeCount(), 0);
  mgr.SetMinimumFreeNode(-5);
  mgr.SetMaximumFreeNodeRatio(-1);
  // Negative settings are stored as 0.
  EXPECT_EQ(mgr.MinimumFreeNode(), 0);
  EXPECT_EQ(mgr.MaximumFreeNodeRatio(), 0);
}

TEST(AvlTree, RecyclerWithPositiveCountTrimsItsFreeList) {
  // 100 handed out and all taken back: the free list never holds more than the bound
  // ((8 + ratio) * count) >> 3 allows, so some of them are freed on the way.
  TAVLTreeNodeMemManager mgr;
  std::vector<TAVLTreeNode*> out;
  for (int i = 0; i < 100; ++i) out.push_back(mgr.NewNode());
  EXPECT_EQ(mgr.Count(), 100);
  for (TAVLTreeNode* n : out) mgr.DisposeNode(n);
  EXPECT_EQ(mgr.Count(), 0);
  // Without trimming, all 100 returned nodes would be parked; the next check makes sure that some
  // still are.
  EXPECT_LT(mgr.FreeCount(), 100);
  EXPECT_GT(mgr.FreeCount(), 0);
}

TEST(AvlTree, ConsistencyCheckNamesTheDamage) {
  struct Case {
    const char* what;
    int32_t code;
    void (*damage)(TAVLTree&, std::vector<KeyNode*>&);
  };
  // Tree of 20 (10, 30): nodes[0] = 20 root, [1] = 10, [2] = 30.
  const Case cases[] = {
      {"count", -1,
       [](TAVLTree& t, std::vector<KeyNode*>& n) {
         // Linked by hand, bypassing Add. The parent link and both balances are made right, so the
         // only thing wrong is the stored count of 3 against four linked nodes.
         auto* extra = new KeyNode(40, 9);
         n[2]->Right = extra;
         extra->Parent = n[2];
         n[2]->Balance = 1;
         t.Root->Balance = 1;
       }},
      {"left parent", -2, [](TAVLTree&, std::vector<KeyNode*>& n) { n[1]->Parent = n[2]; }},
      {"left order", -3, [](TAVLTree&, std::vector<KeyNode*>& n) { n[1]->key = 25; }},
      {"right parent", -4, [](TAVLTree&, std::vector<KeyNode*>& n) { n[2]->Parent = nullptr; }},
      {"right order", -5, [](TAVLTree&, std::vector<KeyNode*>& n) { n[2]->key = 15; }},
      {"balance", -6, [](TAVLTree& t, std::vector<KeyNode*>&) { t.Root->Balance = 1; }},
  };
  // Each case gets a fresh tree, since the damage is lasting and would mix with the next one.
  for (const Case& c : cases) {
    TAVLTree t(&by_key);
    std::vector<KeyNode*> n = {new KeyNode(20, 0), new KeyNode(10, 1), new KeyNode(30, 2)};
    // Adding 20, 10, 30 causes no rotation, so the vector positions match the places in the tree
    // that the damage functions rely on.
    for (KeyNode* k : n) t.Add(k);
    ASSERT_EQ(t.ConsistencyCheck(), 0);
    c.damage(t, n);
    EXPECT_EQ(t.ConsistencyCheck(), c.code) << c.what;
    EXPECT_NE(t.ReportAsString().view().find("Consistency: " + std::to_string(c.code) + " "),
              std::string_view::npos)
        << c.what;
  }
}

// Eight digits is a minimum: small values are padded with zeros, while longer addresses print in
// full.
std::string hex8(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08llX",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return buf;
}

TEST(AvlTree, ReportListsNodesRightToLeftWithIndentation) {
  TAVLTree t;
  t.AddData(reinterpret_cast<void*>(0x20));
  t.AddData(reinterpret_cast<void*>(0x10));
  t.AddData(reinterpret_cast<void*>(0x30));
  TAVLTreeNode* root = t.Root;
  // Indentation is two spaces at the root and two more per level. The right subtree comes first,
  // so the text reads as the tree turned on its side; the first column is the data, and the root's
  // missing parent prints as zeros.
  const std::string want =
      "Consistency: 0 ---------------------\r\n"
      "    00000030      Self=" + hex8(root->Right) + "  Parent=" + hex8(root) +
      "  Balance=0\r\n"
      "  00000020      Self=" + hex8(root) + "  Parent=00000000  Balance=0\r\n"
      "    00000010      Self=" + hex8(root->Left) + "  Parent=" + hex8(root) +
      "  Balance=0\r\n"
      "-End-Of-AVL-Tree---------------------\r\n";
  EXPECT_EQ(t.ReportAsString().str(), want);
  int64_t size = 5;
  t.WriteReportToStream(nullptr, size);
  // With no stream to write to, the size passed in must stay as it was.
  EXPECT_EQ(size, 5);
}

TEST(AvlTree, ChangingTheCompareFunctionResorts) {
  TAVLTree t;
  for (uintptr_t v : {5, 1, 4, 2, 3}) t.AddData(reinterpret_cast<void*>(v));
  // Reverses the default order. The existing links contradict the new function, so the nodes have
  // to be placed again, or later searches would take wrong turns.
  t.SetOnCompare([](const void* a, const void* b) -> int32_t {
    const auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    return x > y ? -1 : (x < y ? 1 : 0);
  });
  std::vector<uintptr_t> got;
  for (TAVLTreeNode* n = t.FindLowest(); n; n = TAVLTree::FindSuccessor(n)) {
    got.push_back(reinterpret_cast<uintptr_t>(n->Data));
  }
  EXPECT_EQ(got, (std::vector<uintptr_t>{5, 4, 3, 2, 1}));
  EXPECT_EQ(t.ConsistencyCheck(), 0);
}

TEST(AvlTree, NearestLeftRightMostAndMovingData) {
  TAVLTree t(&by_key);
  auto* a = new KeyNode(10, 0);
  auto* b = new KeyNode(20, 1);
  auto* c = new KeyNode(20, 2);
  auto* d = new KeyNode(30, 3);
  for (KeyNode* n : {a, b, c, d}) t.Add(n);
  KeyNode probe(25, 9);
  TAVLTreeNode* near = t.FindNearest(&probe);
  ASSERT_NE(near, nullptr);
  const int nk = static_cast<KeyNode*>(near)->key;
  // 25 lies between 20 and 30, and which neighbour the search ends on depends on the shape of the
  // tree, so both are accepted.
  EXPECT_TRUE(nk == 20 || nk == 30);
  KeyNode twenty(20, 9);
  // The probe is not in the tree; it matches through its key alone, which b and c share.
  EXPECT_EQ(t.FindLeftMost(&twenty), b);
  EXPECT_EQ(t.FindRightMost(&twenty), c);
  EXPECT_EQ(t.Find(&probe), nullptr);
  // Moving c's data to the left end of its run swaps the two nodes' data.
  TAVLTreeNode* ref = c;
  t.MoveDataLeftMost(ref);
  // The argument is passed by reference and now names the node that holds the moved data.
  EXPECT_EQ(ref, b);
  EXPECT_EQ(b->Data, c);
  EXPECT_EQ(c->Data, b);
  ref = b;
  // b holds c's data at this point, so moving it to the right end swaps the two back and each node
  // carries its own data again.
  t.MoveDataRightMost(ref);
  EXPECT_EQ(ref, c);
  EXPECT_EQ(c->Data, c);
  TAVLTreeNode* none = nullptr;
  t.MoveDataLeftMost(none);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(TAVLTree::FindPrecessor(a), nullptr);
  EXPECT_EQ(TAVLTree::FindSuccessor(d), nullptr);
  EXPECT_EQ(t.FindHighest(), d);
}

TEST(AvlTree, FreeAndClearAndFreeAndDeleteFreeTheData) {
  // Static because the member functions of a local class cannot use the automatic variables of the
  // enclosing function.
  static int alive = 0;
  struct Counted : TObject {
    Counted() { ++alive; }
    ~Counted() override { --alive; }
  };
  TAVLTree t;
  std::vector<TAVLTreeNode*> nodes;
  // The pointer is stored untyped, so it is converted to TObject first: that is the type through
  // which the data can be deleted, and the virtual destructor then lowers the counter.
  for (int i = 0; i < 5; ++i) nodes.push_back(t.AddData(static_cast<TObject*>(new Counted())));
  // A node without data must survive the freeing calls too; it brings the tree to six nodes with
  // five objects.
  t.AddData(nullptr);
  EXPECT_EQ(alive, 5);
  t.FreeAndDelete(nodes[2]);
  EXPECT_EQ(alive, 4);
  EXPECT_EQ(t.Count(), 5);
  t.FreeAndClear();
  EXPECT_EQ(alive, 0);
  EXPECT_EQ(t.Count(), 0);
  EXPECT_EQ(t.Root, nullptr);
}

// Random sequences of inserts (with repeated keys) and deletes of chosen nodes, checked
// against std::multimap, which also keeps equal keys in insertion order.
TEST(AvlTree, MatchesMultimapOnRandomOperations) {
  // Fixed seeds make a failure repeatable, and the messages name the seed.
  for (uint32_t seed : {1u, 7u, 42u, 1234u, 99991u}) {
    std::mt19937 rng(seed);
    TAVLTree t(&by_key);
    std::multimap<int, KeyNode*> model;
    int seq = 0;
    for (int step = 0; step < 4000; ++step) {
      const int op = static_cast<int>(rng() % 10);
      // Six draws in ten insert and four delete, so the tree grows on balance; an empty model
      // forces an insert, since there would be nothing to pick.
      if (op < 6 || model.empty()) {
        // Only 200 different keys are possible, so long runs of equal keys build up.
        auto* n = new KeyNode(static_cast<int>(rng() % 200), seq++);
        t.Add(n);
        model.emplace(n->key, n);
      } else {
        auto it = model.begin();
        std::advance(it, static_cast<long>(rng() % model.size()));
        // The tree goes first: erasing the model entry invalidates the iterator that holds the
        // node pointer.
        t.Delete(it->second);
        model.erase(it);
      }
      // Checking every 500 steps, eight times per seed, narrows down when damage arose without a
      // full check after each step.
      if (step % 500 == 499) {
        ASSERT_EQ(t.ConsistencyCheck(), 0) << "seed " << seed;
      }
    }
    std::vector<std::pair<int, int>> want;
    for (const auto& [k, n] : model) want.emplace_back(k, n->seq);
    // Comparing the insertion numbers as well catches equal keys that changed places during
    // rotations or deletes.
    ASSERT_EQ(in_order(t), want) << "seed " << seed;
    ASSERT_EQ(t.Count(), static_cast<int32_t>(model.size()));
    ASSERT_TRUE(balances_ok(t.Root));
  }
}

}  // namespace
}  // namespace qelt
