/*
 * Tests the small containers and threading helpers: a short table of recent values, a value that
 * expires, a fixed slot list, a deferred-free list, a lock with atomic operations, and a
 * switchable worker. Expiry is checked on a manual clock, so no test sleeps. Ownership is checked
 * through a shared count of live objects, which has to be back at 0 when a test ends because the
 * next one relies on it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "foundation/containers/yq_classes_misc.h"
#include "foundation/containers/yq_classes_values.h"
#include "foundation/threads/yq_classes_active.h"
#include "support/test_clock.h"

namespace qelt {
namespace yq_classes_test {

// Copies out the values alone, in table order, so that a test can compare order and content
// without the times.
std::vector<uint32_t> values_of(const TYQ_Last_3_value& t) {
  std::vector<uint32_t> v;
  for (const auto& e : t.vals()) v.push_back(e.V);
  return v;
}

TEST(TYQ_Last_3_value, NewestFirstAndARepeatOnlyRefreshesItsTime) {
  TYQ_Last_3_value t(3);
  int64_t at = -1;
  EXPECT_TRUE(t.is_last_value(0, at));  // 0 is an ordinary value of a fresh table
  EXPECT_EQ(at, 0);
  // Four new values go through three entries, so 1 and the initial zeros drop out; the lookups of
  // 1 and 0 below depend on that.
  for (uint32_t v = 1; v <= 4; ++v) t.set_last_value(v, 100 * v);
  EXPECT_EQ(values_of(t), (std::vector<uint32_t>{4, 3, 2}));
  t.set_last_value(3, 999);
  EXPECT_EQ(values_of(t), (std::vector<uint32_t>{4, 3, 2}));
  EXPECT_TRUE(t.is_last_value(3, at));
  EXPECT_EQ(at, 999);
  at = -1;
  EXPECT_FALSE(t.is_last_value(1, at));
  EXPECT_EQ(at, -1);  // untouched
  EXPECT_FALSE(t.is_last_value(0, at));

  TYQ_Last_3_value five(5);
  EXPECT_EQ(five.vals().size(), 5u);
  TYQ_Last_3_value none(0);  // at least one entry
  none.set_last_value(7, 1);
  EXPECT_EQ(values_of(none), (std::vector<uint32_t>{7}));
}

TEST(TTimeout_Value, ExpiresAfterItsLifetime) {
  testing::ManualClock clock;
  TTimeout_Value v;
  v.SetAsInteger(5);  // lifetime 0: never expires
  clock.advance(1'000'000);
  EXPECT_EQ(std::get<int64_t>(v.GetValue()), 5);

  TTimeout_Value f;
  f.SetTimeout(800);
  f.SetValue(true);
  // The limit is exact: at 799 ms of 800 the value still reads true, and 1 ms later it is gone and
  // GetValue gives the empty alternative.
  clock.advance(799);
  EXPECT_TRUE(f.GetAsBoolean());
  clock.advance(1);
  EXPECT_FALSE(f.GetAsBoolean());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(f.GetValue()));

  // A new lifetime alone does not move the expiry of the value already set.
  TTimeout_Value g;
  g.SetTimeout(100);
  g.SetValue(ByteString("addr"));
  g.SetTimeout(10'000);
  clock.advance(100);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(g.GetValue()));
  g.SetValue(ByteString("addr2"));  // now the new lifetime applies
  clock.advance(9'999);
  EXPECT_EQ(std::get<ByteString>(g.GetValue()).str(), "addr2");
}

TEST(TTimeout_Value, AsBoolean) {
  struct Case {
    TTimeout_Value::Value v;
    bool want;
  };
  // Covers each kind of value: an unset one is false, an integer is true unless 0, and text is
  // true for "TRUE" or "1" but not for "no" or an empty string.
  const Case cases[] = {{{}, false},          {true, true},         {false, false},
                        {int64_t{0}, false},  {int64_t{-3}, true},  {ByteString("TRUE"), true},
                        {ByteString("1"), true}, {ByteString("no"), false}, {ByteString(""), false}};
  for (const Case& c : cases) {
    TTimeout_Value t;
    t.SetValue(c.v);
    EXPECT_EQ(t.GetAsBoolean(), c.want) << c.v.index();
  }
}

// Counts live instances, which shows whether a container really destroyed an object or merely
// dropped its pointer. The count is atomic and shared by the tests that use this type.
struct Counted : TObject {
  static inline std::atomic<int> alive{0};
  Counted() { alive.fetch_add(1); }
  ~Counted() override { alive.fetch_sub(1); }
};

TEST(TYQ_List_fixed, AddWrapsToTheLowestFreeSlotAndAFullListRefuses) {
  TYQ_List_fixed l;
  std::vector<Counted*> objs;
  // 255 objects fill the list: slots run from 1 to 255, and slot 0 is never handed out, so objs[i]
  // sits in slot i + 1.
  for (int i = 0; i < 255; ++i) objs.push_back(new Counted());
  EXPECT_EQ(l.add(objs[0]), 1);
  EXPECT_EQ(l.add(objs[1]), 2);
  for (int i = 2; i < 255; ++i) EXPECT_EQ(l.add(objs[static_cast<size_t>(i)]), i + 1);
  Counted* extra = new Counted();
  EXPECT_EQ(l.add(extra), -1);  // full
  // The flag decides whether the object is destroyed. Slot 7 is only emptied, so objs[6] stays
  // valid and is added again below; slot 3 also frees objs[2], which must not be touched
  // afterwards.
  l.Delete(7, false);
  l.Delete(3, true);
  l.Delete(256, true);  // ignored
  l.Delete(-1, true);   // ignored
  EXPECT_EQ(l.add(extra), 3);  // after slot 255, the lowest free slot from 1
  EXPECT_EQ(l.add(objs[6]), 7);
  EXPECT_EQ(l.GetItem(0), nullptr);
  EXPECT_EQ(l.GetItem(3), extra);
  EXPECT_EQ(l.GetItem(256), nullptr);
  int calls = 0;
  EXPECT_EQ(l.IndexOf(extra, [&](TObject* a, TObject* b) {
    ++calls;
    return a == b;
  }), 3);
  EXPECT_EQ(calls, 4);  // the empty slot 0 is compared too
  EXPECT_EQ(l.IndexOf(nullptr, [](TObject*, TObject* b) { return b == nullptr; }), 0);
  // The list owns what it still holds, including the extra object it first refused, so clearing it
  // brings the count to 0.
  l.clear();
  EXPECT_EQ(Counted::alive.load(), 0);
  EXPECT_EQ(TYQ_List_fixed::maxLength(), 256);
}

TEST(TYQ_Defer, FreesObjectsAndBlocksAndGrowsBy16) {
  {
    TYQ_Defer d;
    EXPECT_EQ(d.capacity(), 16);
    for (int i = 0; i < 20; ++i) d.Add(new Counted());
    d.AddPtr(std::malloc(32));
    // 20 objects and one malloc block make 21 entries, more than the first 16, so the capacity
    // grows one step to 32.
    EXPECT_EQ(d.capacity(), 32);
    EXPECT_EQ(Counted::alive.load(), 20);
    d.clear();
    EXPECT_EQ(Counted::alive.load(), 0);
    EXPECT_EQ(d.capacity(), 16);
    d.Add(new Counted());
  }
  EXPECT_EQ(Counted::alive.load(), 0);  // the destructor clears too
}

TEST(TYQ_Tiny_lock, SerialisesThreadsAndInterlockerOperations) {
  TYQ_Tiny_lock lock;
  int64_t counter = 0;
  int32_t word = 0;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        lock.Enter();
        ++counter;
        lock.Leave();
        // This runs outside the lock on purpose of the check below: whichever thread stores last,
        // its final value is 1999.
        TYQ_Interlocker::Assign(word, i);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, 8000);
  EXPECT_EQ(TYQ_Interlocker::get(word), 1999);
  EXPECT_TRUE(TYQ_Interlocker::comp(word, 1999));
  void* p = nullptr;
  // Assign hands back the previous pointer, here null.
  EXPECT_EQ(TYQ_Interlocker::Assign(p, static_cast<void*>(&counter)), nullptr);
  EXPECT_EQ(TYQ_Interlocker::get(p), &counter);
}

// Records each callback as a letter, so one string shows both which callbacks ran and in what
// order.
struct Stepper : TYQ_Async_Base_Class {
  std::string trace;
  std::string* at_end = nullptr;
  // shut_down has to be called here, while the overrides of this type are still in force; from the
  // base destructor a virtual call would no longer reach them. The trace is copied out last so
  // that it includes the final Deactivate.
  ~Stepper() override {
    shut_down();
    if (at_end) *at_end = trace;
  }
  void Activate() override { trace += "A"; }
  void Deactivate() override { trace += "D"; }
  void Execute_Step() override { trace += "s"; }
};

TEST(TYQ_Async_Base_Class, SwitchOnlyRecordsAndExecuteCarriesOut) {
  std::string at_end;
  {
    Stepper s;
    s.at_end = &at_end;
    s.SetActive(true);
    EXPECT_EQ(s.trace, "");
    s.execute();
    s.execute();
    s.SetActive(false);
    s.SetActive(true);  // the last transition wins
    s.execute();
    s.execute();
    // The second A has no D before it: the request to switch off was replaced before any execute
    // call could carry it out.
    EXPECT_EQ(s.trace, "AsAs");
  }
  EXPECT_EQ(at_end, "AsAsD");  // destroyed while on: Deactivate runs directly
}

}  // namespace
}  // namespace qelt
