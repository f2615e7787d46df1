#include "foundation/threads/threadfunc_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/test_clock.h"

namespace qelt {
namespace threadfunc_timer_test {

using qelt::testing::ManualClock;

// Opens the protected state for the cases that cannot be reached from outside in a test's
// time (the counter wrap) and counts the added-task hook.
struct OpenList : TEX_Timer_Task {
  int added = 0;
  void do_task_added() override { ++added; }
  void set_exec_count(int64_t handle, int64_t v) {
    LockGuard g(st_->Lock);
    for (auto& r : st_->time_Func_List) {
      if (static_cast<int64_t>(r->serial) == handle) r->exec_count = v;
    }
  }
  void switch_off() { st_->Active = false; }
};

class TimerList : public ::testing::Test {
 protected:
  ManualClock clock;
  std::shared_ptr<OpenList> list = std::make_shared<OpenList>();
  // One pass of the owner's loop, `ms` after the previous one.
  void pass_after(int64_t ms) {
    clock.advance(ms);
    list->Execute();
  }
};

TEST_F(TimerList, PeriodicTaskRunsOneIntervalAfterAddingThenEveryInterval) {
  std::vector<std::pair<int64_t, int64_t>> calls;  // (time since add, Exec_Count)
  const int64_t t0 = clock.get();
  const int64_t h = list->Add_Task(1000, 5, [&](int64_t tag, int64_t n, bool&) {
    EXPECT_EQ(tag, 5);
    calls.push_back({clock.get() - t0, n});
  });
  EXPECT_NE(h, 0);
  EXPECT_TRUE(list->Task_Exists(h));
  EXPECT_EQ(list->added, 1);
  // Passes are at least 10 ms apart: a closer one does nothing.
  pass_after(990);
  EXPECT_TRUE(calls.empty());
  pass_after(10);    // t0 + 1000
  pass_after(985);   // 985 since the last run: not yet
  pass_after(15);    // t0 + 2000
  pass_after(1500);  // late pass: runs once, and the next interval counts from here
  pass_after(990);
  pass_after(10);
  const std::vector<std::pair<int64_t, int64_t>> want = {{1000, 1}, {2000, 2}, {3500, 3}, {4500, 4}};
  EXPECT_EQ(calls, want);
}

TEST_F(TimerList, IntervalZeroRunsEveryPassAndPassesAreGatedAt10ms) {
  int calls = 0;
  list->Add_Task(0, 0, [&](int64_t, int64_t, bool&) { ++calls; });
  list->Add_Task(-5, 0, [&](int64_t, int64_t, bool&) { ++calls; });
  pass_after(10);
  EXPECT_EQ(calls, 2);
  pass_after(5);  // 5 ms after the last pass: nothing
  EXPECT_EQ(calls, 2);
  pass_after(5);
  EXPECT_EQ(calls, 4);
}

TEST_F(TimerList, ClearItEndsAPeriodicTask) {
  int calls = 0;
  list->Add_Task(100, 0, [&](int64_t, int64_t n, bool& ClearIt) {
    ++calls;
    ClearIt = (n == 3);
  });
  for (int i = 0; i < 6; ++i) pass_after(100);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(list->Task_Count(), 0);
}

// A pass and a due-time question about an empty list skip the list; one that its last
// task left, or that was cleared, takes a new task and runs it when due.
TEST_F(TimerList, AListThatEmptiedRunsTheNextTaskItTakes) {
  int calls = 0;
  // Every second run ends the task.
  const auto add = [&] {
    return list->Add_Task(100, 0, [&](int64_t, int64_t, bool& ClearIt) { ClearIt = ++calls % 2 == 0; });
  };
  for (const bool cleared : {false, true}) {
    add();
    if (cleared) {
      list->Clear();
    } else {
      pass_after(100);
      pass_after(100);
    }
    EXPECT_EQ(list->Task_Count(), 0);
    EXPECT_EQ(list->Next_Due_Msec(), TExThread::kNoDue);
    pass_after(100);
    const int before = calls;
    const int64_t added_at = clock.get();
    add();
    EXPECT_EQ(list->Next_Due_Msec(), added_at + 100) << cleared;
    pass_after(100);
    EXPECT_EQ(calls, before + 1) << cleared;
    list->Clear();
  }
}

TEST_F(TimerList, ExecCountWrapsTo10000) {
  std::vector<int64_t> seen;
  const int64_t h = list->Add_Task(0, 0, [&](int64_t, int64_t n, bool&) { seen.push_back(n); });
  list->set_exec_count(h, 2147483645);
  pass_after(10);
  pass_after(10);
  pass_after(10);
  EXPECT_EQ(seen, (std::vector<int64_t>{2147483646, 10000, 10001}));
}

// An owner that sleeps through runs it knows do nothing counts them: each takes its count
// and its due time without a call, so the next real run comes when and with the count it
// would have had. Only a due, enabled periodic task at the count the owner saw is counted.
TEST_F(TimerList, CountedRunsTakeTheirCountAndDueTimeWithoutACall) {
  std::vector<std::pair<int64_t, int64_t>> calls;  // (time since add, Exec_Count)
  const int64_t t0 = clock.get();
  const int64_t h = list->Add_Task(1000, 0, [&](int64_t, int64_t n, bool&) { calls.push_back({clock.get() - t0, n}); });
  int64_t n = -1;
  int64_t last = 0;
  clock.advance(999);
  EXPECT_FALSE(list->Count_Run(h, 0));  // not due
  clock.advance(1501);                  // t0 + 2500
  EXPECT_FALSE(list->Count_Run(h, 1));  // not the count the task has
  EXPECT_TRUE(list->Count_Run(h, 0));
  EXPECT_TRUE(list->Count_Run(h, 1));
  EXPECT_FALSE(list->Count_Run(h, 2));  // due only at t0 + 3000
  ASSERT_TRUE(list->Task_Runs(h, n, last));
  EXPECT_EQ(n, 2);
  EXPECT_EQ(last, t0 + 2000);
  pass_after(500);
  EXPECT_EQ(calls, (std::vector<std::pair<int64_t, int64_t>>{{3000, 3}}));
  clock.set(t0 - 5000);  // the clock went back: nothing is counted
  EXPECT_FALSE(list->Count_Run(h, 3));
  clock.set(t0 + 9000);
  const int64_t once = list->Delay_Run2(100, [](bool&) {});
  clock.advance(200);
  EXPECT_FALSE(list->Count_Run(once, 0));  // a one-shot is called, never counted
  list->Remove_Task(h);
  EXPECT_FALSE(list->Count_Run(h, 3));
  EXPECT_FALSE(list->Task_Runs(12345678, n, last));
  EXPECT_EQ(calls.size(), 1u);
}

// The owner's helpers over a task whose runs at counts not divisible by 5 do nothing: the
// due time skips them but not another task's; a pass counts them up to the next that does
// something; runs that came due before the owner's start are left to Execute. Each run is
// judged with the time it comes due, whether asked ahead or counted late.
TEST_F(TimerList, EmptyRunsAreSkippedButOtherTasksStayDue) {
  const int64_t t0 = clock.get();
  std::vector<int64_t> runs;
  const int64_t h = list->Add_Task(1000, 0, [&](int64_t, int64_t n, bool&) { runs.push_back(n); });
  std::vector<std::pair<int64_t, int64_t>> misdated;
  const auto empty = [&](int64_t n, int64_t at) {
    if (at != t0 + n * 1000) misdated.emplace_back(n, at - t0);
    return n % 5 != 0;
  };
  EXPECT_EQ(list->Next_Due_Msec_Skipping(h, t0, empty), t0 + 5000);
  bool called = false;
  list->Delay_Run(2500, [&] { called = true; });
  EXPECT_EQ(list->Next_Due_Msec_Skipping(h, t0, empty), t0 + 2500);
  clock.advance(2500);
  EXPECT_EQ(list->Count_Empty_Runs(h, t0, empty), 2);
  list->Execute();
  EXPECT_TRUE(called);
  EXPECT_TRUE(runs.empty());
  EXPECT_EQ(list->Next_Due_Msec_Skipping(h, t0, empty), t0 + 5000);
  clock.advance(2500);
  EXPECT_EQ(list->Count_Empty_Runs(h, t0, empty), 2);  // 3 and 4
  list->Execute();
  EXPECT_EQ(runs, (std::vector<int64_t>{5}));
  clock.advance(3500);  // run 6 came due at t0 + 6000, before a start at t0 + 8000
  EXPECT_EQ(list->Count_Empty_Runs(h, t0 + 8000, empty), 0);
  EXPECT_EQ(list->Next_Due_Msec_Skipping(h, t0 + 8000, empty), list->Next_Due_Msec());
  list->Execute();
  EXPECT_EQ(runs, (std::vector<int64_t>{5, 6}));
  EXPECT_TRUE(misdated.empty()) << misdated.size() << " runs judged at another time than their due time";
}

// A run whose work waits for an age (here: something due 3.5 s after the start) is empty
// until that age: the loop sleeps to the first run at or after it, not to the first run.
TEST_F(TimerList, EmptyRunsAreJudgedAtTheirDueTime) {
  const int64_t t0 = clock.get();
  std::vector<int64_t> runs;
  const int64_t h = list->Add_Task(1000, 0, [&](int64_t, int64_t n, bool&) { runs.push_back(n); });
  const auto empty = [&](int64_t, int64_t at) { return at < t0 + 3500; };
  EXPECT_EQ(list->Next_Due_Msec_Skipping(h, t0, empty), t0 + 4000);
  clock.advance(4000);
  EXPECT_EQ(list->Count_Empty_Runs(h, t0, empty), 3);
  list->Execute();
  EXPECT_EQ(runs, (std::vector<int64_t>{4}));
}

// Every one-shot form: called once, one interval after adding, then removed; a callee that
// asks for one more run is called again one interval later.
TEST_F(TimerList, OneShotFormsRunOnceUnlessAskedForMore) {
  TObject obj;
  std::string trace;
  int more_left = 1;
  const int64_t h1 = list->Delay_Run(300, 9, [&](int64_t tag, bool& RunOneMore) {
    trace += "d" + std::to_string(tag);
    if (more_left-- > 0) RunOneMore = true;
  });
  const int64_t h2 = list->Delay_Run2(300, [&](bool&) { trace += "r"; });
  list->Delay_Run(300, [&] { trace += "p"; });
  list->Delay_Run(300, &obj, [&](TObject* sender) { trace += (sender == &obj) ? "n" : "?"; });
  EXPECT_NE(h1, 0);
  EXPECT_NE(h2, 0);
  EXPECT_EQ(list->Task_Count(), 4);
  pass_after(290);
  EXPECT_EQ(trace, "");
  pass_after(10);
  // All four are due in this pass, also the ones that move up into the slot of a task
  // that was just removed.
  EXPECT_EQ(trace, "d9rpn");
  EXPECT_EQ(list->Task_Count(), 1);  // only the one that asked for one more
  pass_after(10);
  EXPECT_EQ(trace, "d9rpn");
  pass_after(290);
  EXPECT_EQ(trace, "d9rpnd9");
  EXPECT_EQ(list->Task_Count(), 0);
  EXPECT_FALSE(list->Task_Exists(h1));
}

// Two due periodic tasks behind a one-shot one: the removal of the one-shot task must not
// make the pass skip the task that moves into its slot.
TEST_F(TimerList, TaskMovingIntoARemovedSlotRunsInTheSamePass) {
  std::string trace;
  list->Delay_Run(100, [&] { trace += "o"; });
  list->Add_Task(100, 1, [&](int64_t, int64_t, bool&) { trace += "a"; });
  list->Add_Task(100, 2, [&](int64_t, int64_t, bool&) { trace += "b"; });
  pass_after(100);
  EXPECT_EQ(trace, "oab");
  pass_after(100);
  EXPECT_EQ(trace, "oabab");
}

// Handles are never reused: a handle of a task that is gone finds nothing, also when a
// later task took the same memory.
TEST_F(TimerList, StaleHandleNeverFindsALaterTask) {
  std::vector<int64_t> seen;
  int calls = 0;
  for (int i = 0; i < 200; ++i) {
    const int64_t h = list->Delay_Run(10, 0, [&](int64_t, bool&) { ++calls; });
    ASSERT_NE(h, 0);
    for (int64_t old : seen) {
      ASSERT_NE(old, h);
      ASSERT_FALSE(list->Task_Exists(old));
      list->Remove_Task(old);  // must not disable the live task
    }
    seen.push_back(h);
    pass_after(10);
    ASSERT_EQ(calls, i + 1);
  }
}

TEST_F(TimerList, RemovedTaskCountsUntilDueThenLeavesWithoutACall) {
  int calls = 0;
  const int64_t h = list->Add_Task(100, 0, [&](int64_t, int64_t, bool&) { ++calls; });
  list->Remove_Task(h);
  list->Remove_Task(0);         // nothing
  list->Remove_Task(h + 4096);  // unknown: nothing
  EXPECT_EQ(list->Task_Count(), 1);
  EXPECT_TRUE(list->Task_Exists(h));
  pass_after(100);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(list->Task_Count(), 0);
  EXPECT_FALSE(list->Task_Exists(h));
  EXPECT_FALSE(list->Task_Exists(0));
}

// What a raising callback leaves behind depends on its kind.
TEST_F(TimerList, RaisingCallbacksAreDroppedAndKeepOrRemoveTheirTask) {
  struct Case {
    const char* name;
    std::function<void(TEX_Timer_Task&, int&)> add;
    int32_t left_after_first_due;
  };
  const Case cases[] = {
      {"periodic", [](TEX_Timer_Task& l, int& n) {
         l.Add_Task(100, 0, [&n](int64_t, int64_t, bool&) { ++n; throw std::runtime_error("x"); });
       }, 1},
      {"periodic that set ClearIt before raising", [](TEX_Timer_Task& l, int& n) {
         l.Add_Task(100, 0, [&n](int64_t, int64_t, bool& c) { ++n; c = true; throw 1; });
       }, 0},
      {"delay", [](TEX_Timer_Task& l, int& n) {
         l.Delay_Run(100, 0, [&n](int64_t, bool&) { ++n; throw std::runtime_error("x"); });
       }, 1},
      {"delay ref", [](TEX_Timer_Task& l, int& n) {
         l.Delay_Run2(100, [&n](bool&) { ++n; throw std::runtime_error("x"); });
       }, 1},
      {"proc", [](TEX_Timer_Task& l, int& n) {
         l.Delay_Run(100, [&n] { ++n; throw std::runtime_error("x"); });
       }, 0},
      {"notify", [](TEX_Timer_Task& l, int& n) {
         l.Delay_Run(100, nullptr, [&n](TObject*) { ++n; throw std::runtime_error("x"); });
       }, 0},
  };
  for (const Case& c : cases) {
    auto l = std::make_shared<TEX_Timer_Task>();
    int calls = 0;
    c.add(*l, calls);
    clock.advance(100);
    l->Execute();
    EXPECT_EQ(calls, 1) << c.name;
    EXPECT_EQ(l->Task_Count(), c.left_after_first_due) << c.name;
    if (c.left_after_first_due) {  // a kept task runs again one interval later
      clock.advance(100);
      l->Execute();
      EXPECT_EQ(calls, 2) << c.name;
    }
  }
}

TEST_F(TimerList, PassBudgetLeavesLaterTasksForTheNextPass) {
  std::string trace;
  list->Add_Task(0, 0, [&](int64_t, int64_t, bool&) {
    trace += "a";
    clock.advance(300);  // a slow callback uses the whole budget
  });
  list->Add_Task(0, 0, [&](int64_t, int64_t, bool&) { trace += "b"; });
  pass_after(10);
  EXPECT_EQ(trace, "a");
  pass_after(10);
  EXPECT_EQ(trace, "aa");  // the budget is spent by the first task again
}

// A pass whose thread stalls before its first task (here: every clock read is 400 ms
// after the one before) still runs that task; only later tasks wait. A list driven from
// another timer's task gets few passes and would otherwise lose a count.
std::atomic<int64_t> g_racing_ms{0};
TEST_F(TimerList, PassDelayedBeforeItsFirstTaskStillRunsIt) {
  int a = 0;
  int b = 0;
  list->Add_Task(0, 0, [&](int64_t, int64_t, bool&) { ++a; });
  list->Add_Task(0, 0, [&](int64_t, int64_t, bool&) { ++b; });
  g_racing_ms = clock.get() + 10;
  set_clock_hook(+[]() -> int64_t { return g_racing_ms.fetch_add(400); });
  list->Execute();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
}

TEST_F(TimerList, DebounceCallsOncePerIntervalWithTheLatestParams) {
  std::vector<std::string> calls;
  list->dejet_define("Save", [&](const ByteString& id, const ByteString& params) {
    calls.push_back(id.str() + ":" + params.str());
  }, 500);
  EXPECT_EQ(list->Task_Count(), 1);
  pass_after(100);
  list->dejet_update("save", "1");  // letter case does not matter
  pass_after(100);
  list->dejet_update("SAVE", "2");
  list->dejet_update("save", "3");
  list->dejet_update("other", "x");  // unknown: nothing
  EXPECT_EQ(list->Task_Count(), 1);
  pass_after(300);  // the task's own due time: one interval after it was defined
  EXPECT_EQ(calls, (std::vector<std::string>{"save:3"}));
  list->dejet_update("save", "4");
  pass_after(500);
  EXPECT_EQ(calls, (std::vector<std::string>{"save:3", "save:4"}));
  pass_after(500);  // no re-arm: the task leaves one interval after its last call
  EXPECT_EQ(list->Task_Count(), 0);
  list->dejet_update("save", "5");  // removed: nothing
  pass_after(500);
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(TimerList, DebounceDefineReArmsAndSwitchesForms) {
  static std::vector<std::string> plain_calls;
  plain_calls.clear();
  int ref_calls = 0;
  int sender_value = 7;
  list->dejet_define("k", [&](const ByteString&, const ByteString&) { ++ref_calls; }, 0);  // 0: 1000 ms
  list->dejet_update("k", "p");
  // Defining again takes the plain form and empties the parameters; interval stays 1000.
  list->dejet_define(&sender_value, "K", [](void* s, const ByteString& id, const ByteString& params) {
    plain_calls.push_back(std::to_string(*static_cast<int*>(s)) + id.str() + "[" + params.str() + "]");
  }, 50);
  EXPECT_EQ(list->Task_Count(), 1);
  list->dejet_define("", [&](const ByteString&, const ByteString&) { ++ref_calls; }, 10);  // ignored
  EXPECT_EQ(list->Task_Count(), 1);
  pass_after(990);
  EXPECT_TRUE(plain_calls.empty());
  pass_after(10);
  EXPECT_EQ(plain_calls, (std::vector<std::string>{"7K[]"}));
  EXPECT_EQ(ref_calls, 0);
}

TEST_F(TimerList, DebounceDefineSwitchesBackToTheReferenceForm) {
  static int plain_calls;
  plain_calls = 0;
  int ref_calls = 0;
  list->dejet_define(nullptr, "k", [](void*, const ByteString&, const ByteString&) { ++plain_calls; }, 50);
  list->dejet_define("k", [&](const ByteString&, const ByteString&) { ++ref_calls; }, 50);
  pass_after(50);
  EXPECT_EQ(ref_calls, 1);
  EXPECT_EQ(plain_calls, 0);
}

// The plain form keeps the stored reference: defined again with a null plain function,
// the task calls the reference.
TEST_F(TimerList, DebounceWithANullPlainFunctionCallsTheStoredReference) {
  int ref_calls = 0;
  list->dejet_define("k", [&](const ByteString&, const ByteString&) { ++ref_calls; }, 50);
  list->dejet_define(nullptr, "k", nullptr, 50);
  pass_after(50);
  EXPECT_EQ(ref_calls, 1);
}

TEST_F(TimerList, RaisingDebounceFunctionCountsAsCalled) {
  int calls = 0;
  list->dejet_define("e", [&](const ByteString&, const ByteString&) {
    ++calls;
    throw std::runtime_error("x");
  }, 100);
  pass_after(100);
  pass_after(100);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(list->Task_Count(), 0);
}

// A re-arm that arrives while the debounced function runs is delivered at the next due time.
TEST_F(TimerList, ReArmDuringTheDebouncedCallIsNotLost) {
  std::vector<std::string> calls;
  list->dejet_define("j", [&](const ByteString&, const ByteString& params) {
    calls.push_back(params.str());
    if (calls.size() == 1) list->dejet_update("j", "during");
  }, 100);
  pass_after(100);
  pass_after(100);
  EXPECT_EQ(calls, (std::vector<std::string>{"", "during"}));
}

TEST_F(TimerList, CallbacksMayClearOrFreeTheirOwnList) {
  int after_clear = 0;
  list->Add_Task(0, 0, [&](int64_t, int64_t, bool& ClearIt) {
    list->Clear();
    ClearIt = true;  // its record is gone: nothing is removed twice
  });
  list->Add_Task(0, 0, [&](int64_t, int64_t, bool&) { ++after_clear; });
  pass_after(10);
  EXPECT_EQ(list->Task_Count(), 0);
  EXPECT_EQ(after_clear, 0);

  // The callback drops the last reference to the list that is running it.
  std::shared_ptr<ITimer_Task> own = new_timer_task();
  ITimer_Task* raw = own.get();
  int calls = 0;
  own->Delay_Run(0, [&] {
    ++calls;
    own.reset();
  });
  own->Add_Task(0, 0, [&](int64_t, int64_t, bool&) { ++calls; });
  clock.advance(10);
  raw->Execute();
  EXPECT_EQ(own, nullptr);
  EXPECT_GE(calls, 1);
}

TEST_F(TimerList, AnInactiveListAddsNothing) {
  list->switch_off();
  EXPECT_EQ(list->Add_Task(10, 0, [](int64_t, int64_t, bool&) {}), 0);
  EXPECT_EQ(list->Delay_Run(10, 0, [](int64_t, bool&) {}), 0);
  EXPECT_EQ(list->Delay_Run2(10, [](bool&) {}), 0);
  list->Delay_Run(10, [] {});
  list->dejet_define("a", [](const ByteString&, const ByteString&) {}, 10);
  EXPECT_EQ(list->Task_Count(), 0);
  EXPECT_EQ(list->added, 0);
}

TEST_F(TimerList, TinyThreadModeRunsWithoutAnOwnerLoop) {
  std::atomic<int> calls{0};
  auto tl = new_timer_task(true);
  tl->Add_Task(100, 0, [&](int64_t, int64_t, bool&) { calls.fetch_add(1); });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (calls.load() < 3 && std::chrono::steady_clock::now() < end) {
    clock.advance(50);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_GE(calls.load(), 3);
  tl.reset();  // leaves the pool; no further call
  const int seen = calls.load();
  clock.advance(1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(calls.load(), seen);
}

}  // namespace
}  // namespace qelt
