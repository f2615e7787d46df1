/*
 * Exercises the object containers of ext_list_bucket.h: plain and keyed buckets, a pool of
 * reusable objects, key-ordered and named indexes, a string-id table and an object list. The main
 * concern is who frees an object and when, so tests put in Counted objects whose constructor and
 * destructor move a global counter, which the Buckets fixture checks after the test body. Other
 * checks pin the order that removals leave behind, what the free and delete hooks are told, and
 * how walks react when a callback throws, stops early or changes the container.
 */
#include "foundation/containers/ext_list_bucket.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace qelt {
namespace ext_list_bucket_test {

int g_alive = 0;
// Heap instances show whether a container really deleted them; stack instances serve where the
// container must leave its items alone. The destructor is virtual through TObject, so a delete by
// base pointer counts too.
struct Counted : TObject {
  explicit Counted(int i = 0) : id(i) { ++g_alive; }
  ~Counted() override { --g_alive; }
  int id;
};

class Buckets : public ::testing::Test {
 protected:
  void SetUp() override { g_alive = 0; }
  // Runs after the test body's locals, containers included, are destroyed, so a nonzero count
  // means an object was lost or destroyed twice.
  void TearDown() override { EXPECT_EQ(g_alive, 0); }
};

std::vector<TObject*> items(TYQ_Bucket& b) {
  std::vector<TObject*> out;
  for (int32_t i = 0; i < b.count(); ++i) out.push_back(b.Getitems(i));
  return out;
}

TEST_F(Buckets, BucketDeleteMovesTheLastItemIn) {
  Counted a, b, c;
  TYQ_Bucket bk(3);
  EXPECT_EQ(bk.capcity(), 10);  // at least 8, grown to n + 2 slots
  bk.add(&a)->add(&b)->add(&c);
  bk.add(&b, true);  // already present
  bk.add(nullptr);
  EXPECT_EQ(bk.count(), 3);
  // Slots go from a, b, c to c, b: the last item fills the hole, so indexes held across a delete
  // may name another item.
  EXPECT_EQ(bk.deleteIdx(0), &bk);
  EXPECT_EQ(items(bk), (std::vector<TObject*>{&c, &b}));
  EXPECT_EQ(bk.pop_out_last(), &b);
  // Only c is left after the pop, so 1 is the first index past the end.
  EXPECT_EQ(bk.deleteIdx(1), nullptr);
  EXPECT_EQ(bk.deleteIdx(-1), nullptr);
  bk.add(&a);
  bk.remove(&c);
  EXPECT_EQ(items(bk), (std::vector<TObject*>{&a}));
  EXPECT_EQ(bk.indexOf(&c), -1);
  // Writing past the count is ignored; it neither stores the item nor extends the bucket.
  bk.Setitems(5, &c);
  EXPECT_EQ(bk.Getitems(5), nullptr);
  bk.Setitems(0, &c);
  EXPECT_EQ(bk.Getitems(0), &c);
  bk.clear();
  EXPECT_EQ(bk.pop_out_last(), nullptr);
}

TEST_F(Buckets, BucketGrowsAndItsCursorVisitsEachItemOnce) {
  std::vector<std::unique_ptr<Counted>> objs;
  TYQ_Bucket bk;
  for (int i = 0; i < 21; ++i) {
    objs.push_back(std::make_unique<Counted>(i));
    bk.add(objs.back().get(), true);
  }
  EXPECT_EQ(bk.count(), 21);
  EXPECT_GE(bk.capcity(), 21);
  std::vector<int> seen;
  // A null result ends the loop, which is unambiguous because add refuses null items.
  for (TObject* p = bk.moveFirst(); p; p = bk.moveNext()) seen.push_back(static_cast<Counted*>(p)->id);
  ASSERT_EQ(seen.size(), 21u);
  for (int i = 0; i < 21; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], i);
  EXPECT_EQ(bk.moveNext(), nullptr);  // the cursor stays on the last item
  objs.push_back(std::make_unique<Counted>(21));
  bk.add(objs.back().get());
  EXPECT_EQ(bk.moveNext(), objs.back().get());
  TYQ_Bucket empty;
  EXPECT_EQ(empty.moveFirst(), nullptr);
  EXPECT_EQ(empty.moveNext(), nullptr);
}

TEST_F(Buckets, BucketFreeValuesFreesTheItems) {
  TYQ_Bucket bk;
  for (int i = 0; i < 3; ++i) bk.add(new Counted(i));
  EXPECT_EQ(g_alive, 3);
  // Deletes the objects and also empties the bucket, whereas the keyed bucket below keeps its
  // pairs.
  bk.FreeValuesAsOBject();
  EXPECT_EQ(g_alive, 0);
  EXPECT_EQ(bk.count(), 0);
}

TEST_F(Buckets, KeyedBucket) {
  TYQ_KV_Bucket kv(2);
  EXPECT_EQ(kv.capcity(), 8);
  kv.set_capcity(20);
  EXPECT_EQ(kv.capcity(), 20);
  std::vector<std::pair<uint32_t, TObject*>> freed;
  kv.on_item_free = [&](uint32_t k, TObject* v) { freed.emplace_back(k, v); };
  Counted a(1), b(2), c(3);
  kv.set_value(5, &a);  // a new key appends
  kv.set_value(0, &b);  // key 0 stores nothing
  // Only (6, b) goes in. With the duplicate check on, a is refused under key 7 because key 5
  // already holds it; key 0 and null values are refused as well.
  kv.add(6, &b)->add(7, &a, true)->add(0, &c)->add(8, nullptr);
  EXPECT_EQ(kv.count(), 2);
  // The hook stays silent on a replacement: a is not reported here, as the list checked after the
  // removal holds only (5, c).
  kv.set_value(5, &c);  // replaces
  EXPECT_EQ(kv.get_value(5), &c);
  EXPECT_EQ(kv.get_value(0), nullptr);
  EXPECT_EQ(kv.indexOf(uint32_t{6}), 1);
  // The typed zero selects the lookup by key; a bare 0 could also convert to a null object
  // pointer.
  EXPECT_EQ(kv.indexOf(uint32_t{0}), -1);
  EXPECT_EQ(kv.indexOf(static_cast<const TObject*>(&b)), 1);
  kv.add(9, &a);
  kv.remove(uint32_t{5});  // pair (9, a) moves into slot 0
  EXPECT_EQ(freed, (std::vector<std::pair<uint32_t, TObject*>>{{5, &c}}));
  EXPECT_EQ(kv.Getitems(0), &a);
  kv.remove(static_cast<TObject*>(&b));
  EXPECT_EQ(kv.count(), 1);
  EXPECT_EQ(kv.deleteIdx(3), nullptr);
  // Emptied while the vector the hook writes to still exists: kv was declared first and is
  // therefore destroyed last.
  kv.clear();
  EXPECT_EQ(freed.size(), 3u);
  EXPECT_EQ(kv.count(), 0);
}

TEST_F(Buckets, KeyedBucketFreeValuesKeepsTheCount) {
  TYQ_KV_Bucket kv;
  int calls = 0;
  kv.on_item_free = [&](uint32_t, TObject*) { ++calls; };
  kv.add(1, new Counted())->add(2, new Counted());
  kv.FreeValuesAsOBject();
  EXPECT_EQ(g_alive, 0);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(kv.count(), 2);
  EXPECT_EQ(kv.Getitems(0), nullptr);
  // Two pairs remain and calls goes out of scope before kv, so the hook is detached first.
  kv.on_item_free = nullptr;
}

TEST_F(Buckets, TaskPoolKeepsAHundredBlankObjects) {
  {
    TTaskPool pool;
    EXPECT_EQ(pool.Pop_BlankOne(), nullptr);  // nothing to create
    EXPECT_EQ(pool.DoingCount(), 0);
    int made = 0;
    pool.OnCreateNew = [&]() -> TObject* { return new Counted(made++); };
    std::vector<TObject*> out;
    for (int i = 0; i < 101; ++i) out.push_back(pool.Pop_BlankOne());
    EXPECT_EQ(pool.DoingCount(), 101);
    EXPECT_EQ(pool.Pop_Doing(), out[0]);
    // The first 100 objects are parked and out[100] is deleted, which makes out[99] the most
    // recently parked one.
    for (TObject* o : out) pool.Push_To_Recyle(o);
    EXPECT_EQ(pool.DoingCount(), 0);
    EXPECT_EQ(pool.BlankCount(), 100);
    EXPECT_EQ(g_alive, 100);  // the 101st was freed
    // If a null were parked, the next Pop_BlankOne would hand it out.
    pool.Push_To_Recyle(nullptr);
    // A blank object is reused (the last one parked) before a new one is made.
    EXPECT_EQ(pool.Pop_BlankOne(), out[99]);
    EXPECT_EQ(made, 101);
    TObject* second = pool.Pop_BlankOne();
    int calls = 0;
    // Two objects are in use: out[99] at index 0 and second at index 1. The exception at index 0
    // is swallowed and the walk goes on; the false at index 1 stops it and makes that object the
    // result.
    EXPECT_EQ(pool.ForEach(
                  [&](int32_t i, TObject* o, int64_t tag) {
                    ++calls;
                    EXPECT_EQ(tag, 9);
                    if (i == 0) throw std::runtime_error("dropped");
                    return o != second;
                  },
                  9),
              second);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(pool.ForEach([](int32_t, TObject*, int64_t) { return true; }, 0), nullptr);
  }  // ClearAll frees the objects of both lists
}

TEST_F(Buckets, IndexListOrderCallbacksAndDeleteByObject) {
  TIndex_List l;
  std::vector<TObject*> made, gone;
  l.on_New_Node = [&](TObject*& o) { made.push_back(o); };
  l.on_Delete_Node = [&](TObject*& o) { gone.push_back(o); };
  Counted a(1), b(2), c(3);
  l.Add(-1, &c);
  l.Add(9, &a);
  l.Add(4, &a);
  l.Add(4, &b);  // existing key: replaced, no new-node call
  // Puts a back, so that it sits under both 4 and 9 for the delete by object. Neither replacement
  // calls the delete hook.
  l.Add(4, &a);
  EXPECT_EQ(made.size(), 3u);
  EXPECT_EQ(l.Count(), 3);
  EXPECT_EQ(l.Find(4), &a);
  EXPECT_EQ(l.Find(5), nullptr);
  std::vector<int64_t> keys;
  l.ForEach([&](int32_t, int64_t k, TObject*, int64_t, bool&) -> void* {
    keys.push_back(k);
    return nullptr;
  }, 0);
  EXPECT_EQ(keys, (std::vector<int64_t>{4, 9, -1}));  // ascending as unsigned
  l.Delete(static_cast<TObject*>(&a));  // under 4 and 9: the lower key goes
  EXPECT_EQ(l.Find(4), nullptr);
  EXPECT_EQ(l.Find(9), &a);
  EXPECT_EQ(gone, (std::vector<TObject*>{&a}));
  // An absent key changes nothing and calls no hook, so the later clear brings the reported
  // deletions from one to three.
  l.Delete(int64_t{77});
  EXPECT_EQ(l.Count(), 2);
  // The walk stops when DoNext is left false and returns the last result.
  int calls = 0;
  EXPECT_EQ(l.ForEach([&](int32_t, int64_t, TObject* o, int64_t, bool& next) -> void* {
    ++calls;
    next = false;
    return o;
  }, 0), &a);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(l.ForEach(nullptr, 0), nullptr);
  l.clear();
  EXPECT_EQ(l.Count(), 0);
  EXPECT_EQ(gone.size(), 3u);
}

// Key 3 is removed before the walk reaches it and is skipped. The clear at key 5 ends the walk
// before 6 and 10, so the test does not settle whether a key added during a walk is visited.
TEST_F(Buckets, IndexListWalkSurvivesCallbacksThatChangeIt) {
  TIndex_List l;
  Counted a;
  for (int64_t k = 1; k <= 6; ++k) l.Add(k, &a);
  std::vector<int64_t> keys;
  l.ForEach([&](int32_t, int64_t k, TObject*, int64_t, bool&) -> void* {
    keys.push_back(k);
    if (k == 2) {
      l.Delete(int64_t{2});
      l.Delete(int64_t{3});
      l.Add(10, &a);
    }
    if (k == 5) l.clear();
    return nullptr;
  }, 0);
  EXPECT_EQ(keys, (std::vector<int64_t>{1, 2, 4, 5}));
  EXPECT_EQ(l.Count(), 0);
}

TEST_F(Buckets, StringIdTable) {
  TStore_Indexed_Str t;
  EXPECT_EQ(t.Str_To_Int("", true), 0u);
  EXPECT_EQ(t.Str_To_Int("new", false), 0u);  // allocates no id
  // Ids start at 100000, and the refused lookup of "new" used none up. Lookups ignore case, while
  // the spelling first stored is the one given back.
  EXPECT_EQ(t.Str_To_Int("Alpha", true), 100000u);
  EXPECT_EQ(t.Str_To_Int("beta", true), 100001u);
  EXPECT_EQ(t.Str_To_Int("ALPHA", true), 100000u);
  EXPECT_EQ(t.Str_To_Int("BETA", false), 100001u);
  EXPECT_EQ(t.Int_To_Str(100000), "Alpha");
  EXPECT_EQ(t.Int_To_Str(100001), "beta");
  EXPECT_EQ(t.Int_To_Str(0), "");
  EXPECT_EQ(t.Int_To_Str(5), "");
  TStr_int_Tab tab;
  // Each table numbers on its own: t has already given out 100000, and tab starts there again.
  EXPECT_EQ(tab.StrToInt("x", true), 100000u);
  tab.Link_X_Int(7, "y");
  EXPECT_EQ(tab.IntToStr(7), "");
  EXPECT_EQ(tab.IntToStr(100000), "x");
}

TEST_F(Buckets, TabledIndexes) {
  TTabled_Index_List t;
  EXPECT_EQ(t.Find_By_Key("never", "v"), nullptr);
  auto a = std::make_shared<Counted>(1);
  auto b = std::make_shared<Counted>(2);
  t.Add("name", "Ann", a);
  t.Add("name", "bob", b);
  t.Add("city", "x", a);
  EXPECT_EQ(t.Find_By_Key("NAME", "ann"), a);
  // Only the object goes; the key stays with a null object, which is why the walks below still
  // show Ann.
  t.Delete(nullptr, "name", "ann");
  EXPECT_EQ(t.Find_By_Key("name", "Ann"), nullptr);
  // An empty name walks every index in name order; DoNext false ends one index only.
  std::vector<std::string> seen;
  t.Add("name", "cy", a);
  t.ForEach("", [&](const ByteString& idx, const ByteString& key, const std::shared_ptr<TObject>& o,
                    int64_t tag, bool& next) {
    EXPECT_EQ(tag, 3);
    seen.push_back(idx.str() + ":" + key.str() + (o ? "" : "(null)"));
    if (idx == "name") next = false;
  }, 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"city:x", "name:Ann(null)"}));
  seen.clear();
  t.ForEach("name", [&](const ByteString&, const ByteString& key, const std::shared_ptr<TObject>&,
                        int64_t, bool&) { seen.push_back(key.str()); }, 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"Ann", "bob", "cy"}));
  // Dropping an index of an owning table releases its references to the objects.
  t.SetOwnerObject(true);
  std::weak_ptr<Counted> wb = b;
  // Leaves the table's entry under bob as the last reference, so the weak pointer expires only if
  // dropping the index releases it.
  b.reset();
  t.Delete_Index("name");
  EXPECT_TRUE(wb.expired());
  EXPECT_EQ(t.Find_By_Key("name", "cy"), nullptr);
  t.Add("name", "new", a);
  EXPECT_EQ(t.Find_By_Key("name", "new"), a);
}

TEST_F(Buckets, ObjectListWalkAndExtract) {
  TEX_ObjectList l(true);
  for (int i = 0; i < 4; ++i) l.Add(new Counted(i));
  std::vector<int> ids;
  // The result is 4 although only three callbacks run and three items remain. The exception at
  // index 1 does not end the walk.
  EXPECT_EQ(l.ForEach([&](int32_t i, TObject* o, int64_t) {
    ids.push_back(static_cast<Counted*>(o)->id);
    if (i == 1) throw std::runtime_error("dropped");
    if (i == 2) l.Delete(3);  // the walk skips the index that went away
  }, 0), 4);
  EXPECT_EQ(ids, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(g_alive, 3);
  TObject* first = l.ExtractFirst();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(static_cast<Counted*>(first)->id, 0);
  EXPECT_EQ(g_alive, 3);  // still alive: taken out, not freed
  EXPECT_EQ(l.Count(), 2);
  // Extraction hands ownership to the caller, even from an owning list.
  delete first;
  l.SetOwnsObjects(false);
  // Frees the two remaining objects although the list no longer owns its items.
  l.DeleteAll_free();
  EXPECT_EQ(g_alive, 0);
  EXPECT_EQ(l.ExtractFirst(), nullptr);
}

}  // namespace
}  // namespace qelt
