/*
 * Checks the lists that guard their items with a lock: a plain pointer list, an object list that
 * can own its items, and a pool that gives objects back once their timeout has passed. Stack
 * integers serve as items where only addresses matter, counted heap objects where a free must be
 * seen. Ownership is switched on late in several tests, because that switch decides whether Clear,
 * Remove and destruction free the items or leave them to the test.
 */
#include "foundation/containers/ext_list_locked.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <vector>

#include "support/test_clock.h"

namespace qelt {
namespace ext_list_locked_test {

// Counts live instances so a test sees exactly which objects a list freed.
struct Probe : TObject {
  // The counter is held by reference, so it has to be declared before any list that may free
  // probes in its destructor; otherwise the last decrement would hit a dead variable.
  explicit Probe(int& alive, int id = 0) : alive_(alive), id(id) { ++alive_; }
  ~Probe() override { --alive_; }
  int& alive_;
  int id;
};

// Copies the pointers while the lock is held, so the caller compares a stable snapshot after the
// release.
std::vector<void*> items_of(TThread_List& l) {
  std::vector<void*> v;
  TList* in = l.LockList();
  for (void* p : *in) v.push_back(p);
  l.UnlockList();
  return v;
}

TEST(TThread_List, AddRules) {
  int a = 1, b = 2;
  TThread_List l;
  struct Case {
    void* obj;
    bool unique;
    int32_t want;
  };
  const Case cases[] = {
      {nullptr, false, -1},  // null refused
      {&a, false, 1},        // first add gives the new count
      {&a, true, -1},        // already present, unique
      {&a, false, 2},        // duplicates allowed otherwise
      {&b, true, 3},
      {nullptr, true, -1},
  };
  // The cases share one list and build on each other, so their order matters: the final 3 counts
  // a, a and b, and the refused adds leave the count alone.
  for (const auto& c : cases) EXPECT_EQ(l.Add(c.obj, c.unique), c.want);
  EXPECT_EQ(items_of(l), (std::vector<void*>{&a, &a, &b}));
}

TEST(TThread_List, PopsAndRemove) {
  int a = 1, b = 2;
  TThread_List l;
  EXPECT_EQ(l.Pop_First(true), nullptr);
  EXPECT_EQ(l.Pop_Last(true), nullptr);

  l.Add(&a);
  l.Add(&b);
  l.Add(&a);
  // With false a pop only peeks: both calls return a and the count stays at 3.
  EXPECT_EQ(l.Pop_First(false), &a);
  EXPECT_EQ(l.Pop_Last(false), &a);
  EXPECT_EQ(l.Count(), 3);
  // The last item is removed by value: its first occurrence goes.
  EXPECT_EQ(l.Pop_Last(true), &a);
  EXPECT_EQ(items_of(l), (std::vector<void*>{&b, &a}));
  EXPECT_EQ(l.Pop_First(true), &b);
  EXPECT_EQ(items_of(l), (std::vector<void*>{&a}));

  EXPECT_FALSE(l.Remove(nullptr));
  EXPECT_FALSE(l.Remove(&b));
  EXPECT_TRUE(l.Remove(&a));
  EXPECT_EQ(l.Count(), 0);
}

TEST(TThread_List, PositionalAccess) {
  int a = 1, b = 2, c = 3;
  TThread_List l;
  l.Add(&a);
  l.Add(&b);
  EXPECT_EQ(l.IndexOf(&b), 1);
  EXPECT_EQ(l.IndexOf(&c), -1);
  EXPECT_EQ(l.ItemOfIndex(1), &b);
  EXPECT_EQ(l.ItemOfIndex(2), nullptr);
  EXPECT_EQ(l.ItemOfIndex(-1), nullptr);

  l.LockList();
  EXPECT_EQ(l.get_item(0), &a);
  EXPECT_EQ(l.get_item(2), nullptr);
  l.set_item(0, &c);
  l.set_item(5, &a);  // out of range: nothing
  // The lock is re-entrant: the list's own operations work inside LockList.
  EXPECT_EQ(l.Count(), 2);
  l.UnlockList();
  EXPECT_EQ(items_of(l), (std::vector<void*>{&c, &b}));

  EXPECT_THROW(l.deleteIdx(2), std::out_of_range);
  EXPECT_THROW(l.deleteIdx(-1), std::out_of_range);
  l.deleteIdx(0);
  EXPECT_EQ(items_of(l), (std::vector<void*>{&b}));
}

TEST(TThread_List, CloneAndRandom) {
  int a = 1, b = 2, c = 3;
  TThread_List l;
  EXPECT_EQ(l.RandomObject(), nullptr);
  l.Add(&a);
  EXPECT_EQ(l.RandomObject(), &a);
  l.Add(&b);
  l.Add(&c);
  std::set<void*> seen;
  // If each draw is even, the chance that 200 draws miss one of three items is about 3 *
  // (2/3)^200, far below 1e-30, so this does not fail by bad luck.
  for (int i = 0; i < 200; ++i) seen.insert(l.RandomObject());
  EXPECT_EQ(seen, (std::set<void*>{&a, &b, &c}));

  TList target;
  // Starts with c so that replacing can be told from appending: appending would give 4 items, not
  // 3.
  target.Add(&c);
  EXPECT_EQ(&l.CloneList(target), &target);
  ASSERT_EQ(target.Count(), 3);
  EXPECT_EQ(target[0], &a);
  EXPECT_EQ(target[2], &c);
  auto fresh = l.CloneList();
  EXPECT_EQ(fresh->Count(), 3);
}

TEST(TThread_List, OnFreeObjectSeesEveryItemDespiteErrors) {
  int a = 1, b = 2, c = 3;
  // Lives outside the block because the list's destructor still reports c to the callback, which
  // writes here.
  std::vector<void*> told;
  {
    TThread_List l;
    l.SetOwnsObjects(true);  // stored only: nothing here is freed
    l.Add(&a);
    l.Add(&b);
    l.onFreeObject = [&](void* p) {
      told.push_back(p);
      // The throw on the first item shows that a failing callback neither ends the walk, since b
      // is still reported, nor keeps the list from being emptied.
      if (p == &a) throw std::runtime_error("owner failed");
    };
    l.Clear();
    EXPECT_EQ(told, (std::vector<void*>{&a, &b}));
    EXPECT_EQ(l.Count(), 0);
    l.Add(&c);
    told.clear();
  }
  EXPECT_EQ(told, (std::vector<void*>{&c}));
}

TEST(TThreadSafe_ObjectList, OwnsObjectsDecidesWhatIsFreed) {
  int alive = 0;
  TThreadSafe_ObjectList l;
  EXPECT_FALSE(l.OwnsObjects());
  auto* p1 = new Probe(alive);
  auto* p2 = new Probe(alive);
  EXPECT_EQ(l.Add(nullptr), -1);
  EXPECT_EQ(l.Add(p1), 1);
  EXPECT_EQ(l.Add(p1, true), -1);
  EXPECT_EQ(l.Add(p2), 2);

  l.Clear();  // not owning: both stay alive
  EXPECT_EQ(alive, 2);
  l.Add(p1);
  l.Add(p2);
  l.SetOwnsObjects(true);
  EXPECT_TRUE(l.Remove(p1));
  EXPECT_EQ(alive, 1);
  EXPECT_FALSE(l.Remove(p1));
  l.Clear();
  EXPECT_EQ(alive, 0);
}

TEST(TThreadSafe_ObjectList, OwningPopsHandBackLiveObjects) {
  int alive = 0;
  TThreadSafe_ObjectList l;
  auto* first = new Probe(alive, 1);
  auto* last = new Probe(alive, 2);
  l.Add(first);
  l.Add(last);
  l.SetOwnsObjects(true);
  TObject* a = l.Pop_First(true);
  TObject* b = l.Pop_Last(true);
  ASSERT_EQ(a, first);
  ASSERT_EQ(b, last);
  EXPECT_EQ(alive, 2);
  // Reading them is safe (a freed object here would be a use after free).
  EXPECT_EQ(static_cast<Probe*>(a)->id, 1);
  EXPECT_EQ(static_cast<Probe*>(b)->id, 2);
  EXPECT_EQ(l.Count(), 0);
  delete a;
  delete b;
}

TEST(TThreadSafe_ObjectList, DestructionTellsOwnerThenFrees) {
  int alive = 0;
  std::vector<int> told;
  {
    TThreadSafe_ObjectList l;
    for (int id = 1; id <= 3; ++id) l.Add(new Probe(alive, id));
    l.SetOwnsObjects(true);
    l.onFreeObject = [&](TObject* o) {
      auto* p = static_cast<Probe*>(o);
      told.push_back(p->id);
      // An int rather than a std::exception, so a handler for standard exceptions would not hold
      // it; object 2 is freed all the same, as the zero count shows.
      if (p->id == 2) throw 7;
    };
  }
  EXPECT_EQ(told, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(alive, 0);
}

TEST(TThreadSafe_ObjectList, CloneListSwitchesTargetOwnershipOff) {
  int alive = 0;
  TThreadSafe_ObjectList l;
  auto* p = new Probe(alive);
  l.Add(p);
  TObjectList target(true);
  auto* stale = new Probe(alive);
  target.Add(stale);
  l.CloneList(target);
  // The old content is dropped without being freed, and the copy does not own.
  EXPECT_EQ(alive, 2);
  EXPECT_FALSE(target.OwnsObjects());
  ASSERT_EQ(target.Count(), 1);
  EXPECT_EQ(target[0], p);
  // Neither list frees stale any more, so the test does; p is left to l, which becomes its owner
  // just before being destroyed.
  delete stale;
  l.SetOwnsObjects(true);
}

TEST(TTimeout_Recyle_Pool, ObjectsBecomeDueAfterTheirTimeout) {
  testing::ManualClock clock;
  int alive = 0;
  TTimeout_Recyle_Pool pool;
  auto* slow = new Probe(alive, 1);
  auto* quick = new Probe(alive, 2);
  EXPECT_EQ(pool.Add(slow, 60000), 1);
  EXPECT_EQ(pool.Add(quick, 0), 2);
  // An object is not due at the moment it is added, even with a timeout of 0; one millisecond
  // later it is.
  EXPECT_EQ(pool.Pop_First(true), nullptr);  // no time has passed
  clock.advance(1);
  // Here the pool differs from the lists: false still takes the object out, and the count falls to
  // 1.
  EXPECT_EQ(pool.Pop_Last(false), quick);
  EXPECT_EQ(pool.Count(), 1);
  clock.advance(59998);  // 59,999 ms after the add
  EXPECT_EQ(pool.Pop_First(false), nullptr);
  clock.advance(2);
  EXPECT_EQ(pool.Pop_First(false), slow);
  EXPECT_EQ(pool.Count(), 0);
  EXPECT_EQ(alive, 2);
  delete slow;
  delete quick;
}

TEST(TTimeout_Recyle_Pool, RemoveForgetsAndOwningPoolFreesTheRest) {
  testing::ManualClock clock;
  int alive = 0;
  auto* kept = new Probe(alive);
  {
    TTimeout_Recyle_Pool pool;
    pool.SetOwnsObjects(true);
    pool.Add(kept, 0);
    pool.Add(new Probe(alive), 0);
    pool.Add(new Probe(alive), 100000);
    EXPECT_FALSE(pool.Remove(nullptr));
    EXPECT_TRUE(pool.Remove(kept));  // forgotten, not freed
    EXPECT_EQ(alive, 3);
    clock.advance(10);
    TObject* due = pool.Pop_First(true);
    ASSERT_NE(due, nullptr);
    delete due;
    EXPECT_EQ(alive, 2);
    // A pop leaves the pool owning: the last pooled object goes with the pool.
    EXPECT_TRUE(pool.OwnsObjects());
  }
  EXPECT_EQ(alive, 1);
  delete kept;
}

}  // namespace
}  // namespace qelt
