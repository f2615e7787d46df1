#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "storage/keyvalue/yq_hugedata_index_trees.h"

namespace qelt {
namespace yq_hugedata_index_trees_test {

void* tag_ptr(uintptr_t v) { return reinterpret_cast<void*>(v); }
uintptr_t tag_of(void* p) { return reinterpret_cast<uintptr_t>(p); }

TEST(HugeIndexList, SlotsArraysAndWalkOrder) {
  TYQ_HUGE_Index_list l;
  struct Case {
    uint32_t index;
    uintptr_t v;
  };
  // Slot 5 holds its own value and array elements 0 and 2; slot 3 and the last index too.
  const std::vector<Case> cases = {
      {65536 + 5, 0x51}, {5, 0x50}, {3 * 65536 + 5, 0x53}, {3, 0x30}, {0xFFFFFFFFu, 0xFF}};
  for (const auto& c : cases) EXPECT_TRUE(l.Put(c.index, tag_ptr(c.v)));
  for (const auto& c : cases) {
    void* p = nullptr;
    EXPECT_TRUE(l.Get(c.index, p)) << c.index;
    EXPECT_EQ(tag_of(p), c.v) << c.index;
  }
  void* p = nullptr;
  EXPECT_FALSE(l.Get(2 * 65536 + 5, p));  // inside slot 5's array, never set
  EXPECT_FALSE(l.Get(7, p));              // a slot never made
  EXPECT_FALSE(l.Get(200 * 65536 + 5, p));  // past slot 5's array
  int64_t v = 0;
  EXPECT_TRUE(l.Put(9, int64_t{-7}));
  EXPECT_TRUE(l.Get(9, v));
  EXPECT_EQ(v, -7);
  EXPECT_TRUE(l.Put(9, int64_t{0}));

  // Slot by slot, a slot's own value before its array.
  std::vector<uintptr_t> seen;
  void* last = l.ForEach(
      [&](void* item, void*, bool& found, bool&) {
        seen.push_back(tag_of(item));
        found = tag_of(item) == 0x50 || tag_of(item) == 0x51;
      },
      nullptr);
  EXPECT_EQ(seen, (std::vector<uintptr_t>{0x30, 0x50, 0x51, 0x53, 0xFF}));
  EXPECT_EQ(tag_of(last), 0x51u);
  seen.clear();
  l.ForEach(
      [&](void* item, void*, bool&, bool& cont) {
        seen.push_back(tag_of(item));
        cont = seen.size() < 2;
      },
      nullptr);
  EXPECT_EQ(seen.size(), 2u);

  // The first free index from 1 up.
  EXPECT_TRUE(l.Put(1, tag_ptr(1)));
  EXPECT_TRUE(l.Put(2, tag_ptr(2)));
  EXPECT_EQ(l.Find_A_Blank_Index(tag_ptr(0x77)), 4u);  // 3 is taken
  EXPECT_TRUE(l.Get(4, p));
  EXPECT_EQ(tag_of(p), 0x77u);
  l.Clear();
  EXPECT_FALSE(l.Get(3, p));
}

TEST(BinaryTree, FindRemoveWalkAndUnsignedOrder) {
  TYQ_BinaryTree t;
  for (uint32_t k : {50u, 0x80000000u, 20u, 60u, 10u}) t.Add(k, tag_ptr(k + 1));
  // Keys from 2^31 order above the rest.
  ASSERT_NE(t.root(), nullptr);
  EXPECT_EQ(t.root()->key, 50u);
  ASSERT_NE(t.root()->greater, nullptr);
  EXPECT_EQ(t.root()->greater->key, 0x80000000u);
  EXPECT_EQ(t.root()->greater->smaller->key, 60u);
  EXPECT_EQ(t.root()->parent, t.root());
  EXPECT_EQ(t.Count(), 5);
  EXPECT_EQ(tag_of(t.Find(60)), 61u);
  EXPECT_EQ(tag_of(t.LastNode()), 61u);
  EXPECT_EQ(t.Find(61), nullptr);
  // A node, its greater subtree, its smaller one.
  std::vector<uintptr_t> all;
  for (void* p : t.GetAll()) all.push_back(tag_of(p));
  EXPECT_EQ(all, (std::vector<uintptr_t>{51, 0x80000001u, 61, 21, 11}));

  t.Remove(20);
  t.Remove(20);
  EXPECT_EQ(t.Count(), 4);
  EXPECT_EQ(t.Find(20), nullptr);
  EXPECT_EQ(tag_of(t.Find(10)), 11u);  // still linked below the removed node
  t.Add(20, tag_ptr(99));
  EXPECT_EQ(t.Count(), 5);
  EXPECT_EQ(tag_of(t.Find(20)), 99u);
  t.Remove(50);
  EXPECT_EQ(t.FirstNode(), nullptr);
  t.Clear();
  EXPECT_EQ(t.Count(), 0);
  EXPECT_EQ(t.root(), nullptr);
}

TEST(BinaryTree, ReRootsOnceCountsPassThreeAndDifferByFive) {
  TYQ_BinaryTree t(true, true);
  for (uint32_t k = 10; k <= 14; ++k) t.Add(k, tag_ptr(k));
  // Four keys above the root: above 3 but only 4 apart.
  EXPECT_EQ(t.root()->key, 10u);
  EXPECT_EQ(t.LCount, 4);
  EXPECT_EQ(t.RCount, 0);
  t.Add(15, tag_ptr(15));
  // The root's greater child took over; the old root hangs below it on the smaller side.
  ASSERT_EQ(t.root()->key, 11u);
  EXPECT_EQ(t.root()->parent, t.root());
  ASSERT_NE(t.root()->smaller, nullptr);
  EXPECT_EQ(t.root()->smaller->key, 10u);
  EXPECT_EQ(t.root()->smaller->parent, t.root());
  EXPECT_EQ(t.LCount, 4);  // 12..15
  EXPECT_EQ(t.RCount, 1);  // 10
  t.Add(16, tag_ptr(16));
  EXPECT_EQ(t.root()->key, 11u);
  t.Add(17, tag_ptr(17));
  ASSERT_EQ(t.root()->key, 12u);
  EXPECT_EQ(t.root()->smaller->key, 11u);
  EXPECT_EQ(t.root()->smaller->smaller->key, 10u);
  EXPECT_EQ(t.LCount, 5);
  EXPECT_EQ(t.RCount, 2);
  for (uint32_t k = 10; k <= 17; ++k) EXPECT_EQ(tag_of(t.Find(k)), k);
  // Keys below the root re-root the other way.
  TYQ_BinaryTree d(false, true);
  for (uint32_t k : {100u, 90u, 80u, 70u, 60u, 50u}) d.Add(k, tag_ptr(k));
  ASSERT_EQ(d.root()->key, 90u);
  EXPECT_EQ(d.root()->greater->key, 100u);
  EXPECT_EQ(d.LCount, 1);
  EXPECT_EQ(d.RCount, 4);
}

ByteString gbk(const char* s) { return ByteString(std::string_view(s)); }

TEST(BinaryStringTree, OrdersByUtf16AndRemovesByPattern) {
  TYQ_BinaryStringTree t(true, false);
  // In 936 "\xB0\xA1" (U+554A) sorts before "\xD6\xD0" (U+4E2D) by bytes, after it as UTF-16.
  t.Add(gbk("m"), tag_ptr(1));
  t.Add(gbk("\xB0\xA1"), tag_ptr(2));
  t.Add(gbk("\xD6\xD0"), tag_ptr(3));
  ASSERT_NE(t.root()->greater, nullptr);
  EXPECT_EQ(std::string_view(t.root()->greater->key), "\xB0\xA1");
  ASSERT_NE(t.root()->greater->smaller, nullptr);
  EXPECT_EQ(std::string_view(t.root()->greater->smaller->key), "\xD6\xD0");
  EXPECT_EQ(tag_of(t.Find(gbk("\xD6\xD0"))), 3u);

  for (const char* k : {"user.1", "user.2", "other", "xuser"}) t.Add(gbk(k), tag_ptr(10));
  EXPECT_EQ(t.Count(), 7);
  t.Remove(gbk("user*"));
  EXPECT_EQ(t.Find(gbk("user.1")), nullptr);
  EXPECT_EQ(t.Find(gbk("user.2")), nullptr);
  EXPECT_NE(t.Find(gbk("other")), nullptr);
  EXPECT_EQ(t.Count(), 7 - 3);  // "xuser" matches too: the pattern is not anchored
  // GetAll keeps what the filter keeps and frees the leaves no longer in use.
  std::vector<void*> kept = t.GetAll(
      [](void* data, void*, std::vector<void*>&, TYQ_BinaryStringTree::Node*) { return tag_of(data) != 10; });
  EXPECT_EQ(kept.size(), 3u);
  // "xuser" hung as a leaf below "user.2", which keeps its place (it had a child when seen).
  EXPECT_EQ(t.FindNode(gbk("xuser")), nullptr);
  ASSERT_NE(t.FindNode(gbk("user.2")), nullptr);
  EXPECT_FALSE(t.FindNode(gbk("user.2"))->in_use);
  EXPECT_EQ(t.Count(), 4);
}

// The trees hand out nodes from blocks they own: freeing data, reusing the nodes GetAll
// lets go, and starting again after Clear must all hold over many blocks.
int g_freed = 0;
void count_free(void*) { ++g_freed; }

TEST(BinaryTree, ClearFreesEveryDataOnceAndTheTreeStartsAgain) {
  TYQ_BinaryTree t;
  t.free_data = count_free;
  g_freed = 0;
  std::mt19937 rng(3);
  std::vector<uint32_t> keys(3000);
  for (auto& k : keys) k = rng();
  for (size_t i = 0; i < keys.size(); ++i) t.Add(keys[i], tag_ptr(i + 1));
  t.Add(keys[0], tag_ptr(77));  // replaces the data: the old one goes
  t.Remove(keys[1]);            // its data goes, the node stays
  EXPECT_EQ(g_freed, 2);
  EXPECT_EQ(t.Count(), 2999);
  t.Clear();
  EXPECT_EQ(g_freed, 2 + 2999);  // the removed node held nothing more
  EXPECT_EQ(t.root(), nullptr);
  EXPECT_EQ(t.LastNode(), nullptr);
  t.free_data = nullptr;
  for (size_t i = 0; i < 2000; ++i) t.Add(keys[i] ^ 0x5A5A5A5Au, tag_ptr(i + 1));
  for (size_t i = 0; i < 2000; ++i) ASSERT_EQ(tag_of(t.Find(keys[i] ^ 0x5A5A5A5Au)), i + 1) << i;
  EXPECT_EQ(t.Count(), 2000);
}

TEST(BinaryStringTree, NodesFreedByGetAllAreReusedSoundly) {
  TYQ_BinaryStringTree t;
  // Keys in a scrambled order, so that many of the removed ones are leaves.
  auto key = [](int i) {
    const int n = i * 7919 % 1000;
    return ByteString((n % 2 ? "odd." : "even.") + std::to_string(n));
  };
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 1000; ++i) t.Add(key(i), tag_ptr(static_cast<uintptr_t>(round * 1000 + i + 1)));
    t.Remove(ByteString("even*"));
    EXPECT_EQ(t.Count(), 500) << round;
    EXPECT_EQ(t.GetAll().size(), 500u) << round;
    for (int i = 0; i < 1000; ++i) {
      void* d = t.Find(key(i));
      if (i * 7919 % 1000 % 2 == 0) {
        ASSERT_EQ(d, nullptr) << round << " " << i;
      } else {
        ASSERT_EQ(tag_of(d), static_cast<uintptr_t>(round * 1000 + i + 1)) << round << " " << i;
      }
    }
  }
}

}  // namespace yq_hugedata_index_trees_test
}  // namespace qelt
