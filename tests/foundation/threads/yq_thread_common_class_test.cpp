#include "foundation/threads/yq_thread_common_class.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "support/test_clock.h"
#include "support/wait.h"

namespace qelt {
namespace yq_thread_common_class_test {

using namespace std::chrono_literals;

using qelt::testing::wait_for;

TEST(TYQ_New_Thread, RecyleMsecIsClamped) {
  TYQ_New_ThreadRef th = TYQ_New_Thread::Create();
  EXPECT_EQ(th->RecyleMsec(), 4);
  const std::pair<int32_t, int32_t> cases[] = {{500, 100}, {-5, 0}, {50, 50}, {100, 100}};
  for (auto [in, out] : cases) {
    th->SetRecyleMsec(in);
    EXPECT_EQ(th->RecyleMsec(), out) << in;
  }
  TYQ_New_Thread::CloseAndNil(th);
  EXPECT_EQ(th, nullptr);
}

TEST(TYQ_New_Thread, AvailableBeforeFirstStartAndAgainAfterRecyleMsec) {
  testing::ManualClock clock;
  std::atomic<int> asks{0}, runs{0};
  TYQ_New_ThreadRef th = TYQ_New_Thread::Create();
  EXPECT_TRUE(th->isAvaliable());  // its parking time lies 10 ms back
  th->SetonGetNewTask([&]() -> void* {
    asks.fetch_add(1);
    return nullptr;
  });
  th->SetonExec([&](TYQ_New_Thread*, void*&) { runs.fetch_add(1); });
  th->Start();
  ASSERT_TRUE(wait_for([&] { return th->at_last_pause() == clock.get(); }));
  EXPECT_EQ(th->exec_count(), 0);
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(th->at_last_pause(), clock.get());
  EXPECT_FALSE(th->isAvaliable());
  clock.advance(4);
  EXPECT_FALSE(th->isAvaliable());  // not more than RecyleMsec yet
  clock.advance(1);
  EXPECT_TRUE(th->isAvaliable());
  TYQ_New_Thread::CloseAndNil(th);
}

TEST(TYQ_New_Thread, RunsTheOwnersTasksThenParks) {
  std::atomic<int> left{5}, runs{0};
  std::atomic<intptr_t> sum{0};
  TYQ_New_ThreadRef th = TYQ_New_Thread::Create();
  th->SetonGetNewTask([&]() -> void* {
    const int n = left.load();
    if (n <= 0) return nullptr;
    left.store(n - 1);
    return reinterpret_cast<void*>(static_cast<intptr_t>(n));
  });
  th->SetonExec([&](TYQ_New_Thread* sender, void*& task) {
    EXPECT_EQ(sender->idx(), 7);
    sum.fetch_add(reinterpret_cast<intptr_t>(task));
    runs.fetch_add(1);
  });
  th->Setidx(7);
  th->Start();
  // The worker says it is parked just before it parks, and parking resets its count:
  // wait for both, not for the word alone.
  ASSERT_TRUE(wait_for([&] { return runs.load() == 5 && th->isParked() && th->exec_count() == 0; }))
      << "runs " << runs.load() << ", count " << th->exec_count();
  EXPECT_EQ(sum.load(), 5 + 4 + 3 + 2 + 1);
  left = 2;  // more work, then a Start
  th->Start();
  ASSERT_TRUE(wait_for([&] { return runs.load() == 7; }));
  TYQ_New_Thread::CloseAndNil(th);
}

// An owner that waits for work inside onGetNewTask tells the worker it rested there: the
// count starts again, so the 1 ms pause every 25 steps is taken only by a worker that finds
// work on every ask. Without the rest the count climbs with every step.
TEST(TYQ_New_Thread, ARestInsideTheAskStartsTheCountAgain) {
  for (const bool rest : {false, true}) {
    std::atomic<int> left{30};
    std::atomic<int> highest{0};
    TYQ_New_ThreadRef th = TYQ_New_Thread::Create();
    th->SetonGetNewTask([&]() -> void* {
      if (left.fetch_sub(1) <= 0) return nullptr;
      if (rest) TYQ_New_Thread::rest_current();
      return &left;
    });
    th->SetonExec([&](TYQ_New_Thread* w, void*&) { highest.store(std::max(highest.load(), w->exec_count())); });
    th->Start();
    ASSERT_TRUE(wait_for([&] { return left.load() < 0 && th->isParked(); }));
    EXPECT_EQ(highest.load(), rest ? 1 : 30) << "rest " << rest;
    TYQ_New_Thread::CloseAndNil(th);
  }
  TYQ_New_Thread::rest_current();  // no worker here: nothing happens
}

TEST(TYQ_New_Thread, CloseAndNilOfAParkedWorkerEndsIt) {
  std::atomic<int> runs{0};
  TYQ_New_ThreadRef th = TYQ_New_Thread::Create();
  const TYQ_New_ThreadRef parked = th;
  th->SetonGetNewTask([]() -> void* { return nullptr; });
  th->SetonExec([&](TYQ_New_Thread*, void*&) { runs.fetch_add(1); });
  th->Start();
  ASSERT_TRUE(wait_for([&] { return th->isParked(); }));
  TYQ_New_Thread::CloseAndNil(th);
  EXPECT_EQ(th, nullptr);
  ASSERT_TRUE(wait_for([&] { return !parked.alive(); }));
  EXPECT_EQ(runs.load(), 0);
  TYQ_New_ThreadRef never = TYQ_New_Thread::Create();  // never started: ends too
  const TYQ_New_ThreadRef never_copy = never;
  EXPECT_TRUE(never_copy.alive());
  TYQ_New_Thread::CloseAndNil(never);
  ASSERT_TRUE(wait_for([&] { return !never_copy.alive(); }));
}

// An owner's handle to a worker that has ended closes nothing: not a newer worker, even
// one given the same address (which a plain pointer could not tell apart).
TEST(TYQ_New_Thread, AStaleHandleLeavesANewerWorkerRunning) {
  TYQ_New_ThreadRef first = TYQ_New_Thread::Create();
  const TYQ_New_ThreadRef stale = first;
  TYQ_New_Thread::CloseAndNil(first);
  ASSERT_TRUE(wait_for([&] { return !stale.alive(); }));

  std::atomic<int> left{0}, runs{0};
  TYQ_New_ThreadRef second = TYQ_New_Thread::Create();
  EXPECT_GT(second.serial(), stale.serial());
  second->SetonGetNewTask([&]() -> void* {
    if (left.load() <= 0) return nullptr;
    left.fetch_sub(1);
    return &left;
  });
  second->SetonExec([&](TYQ_New_Thread*, void*&) { runs.fetch_add(1); });
  second->Start();
  TYQ_New_ThreadRef again = stale;
  TYQ_New_Thread::CloseAndNil(again);
  EXPECT_EQ(again, nullptr);
  EXPECT_TRUE(second.alive());
  left = 3;
  second->Start();
  EXPECT_TRUE(wait_for([&] { return runs.load() == 3; })) << "the newer worker was stopped";
  TYQ_New_Thread::CloseAndNil(second);
}

TEST(TYQ_New_Thread, CloseAndNilWaitsForTheStepInProgress) {
  // The owner's data used by onExec is freed right after CloseAndNil; ASan would see a
  // step that still ran.
  auto owner_data = std::make_unique<std::atomic<int>>(0);
  std::atomic<bool> in_step{false};
  auto* data = owner_data.get();
  TYQ_New_ThreadRef th = TYQ_New_Thread::Create();
  th->SetonGetNewTask([]() -> void* { return reinterpret_cast<void*>(1); });
  th->SetonExec([data, &in_step](TYQ_New_Thread*, void*&) {
    in_step = true;
    std::this_thread::sleep_for(20ms);
    data->fetch_add(1);
    in_step = false;
  });
  th->Start();
  ASSERT_TRUE(wait_for([&] { return in_step.load(); }));
  TYQ_New_Thread::CloseAndNil(th);
  EXPECT_FALSE(in_step.load());
  owner_data.reset();
  std::this_thread::sleep_for(30ms);
}

TEST(TYQ_New_Thread, MultiTaskSlotsRoundRobin) {
  int tasks[9];
  TYQ_New_ThreadRef th = TYQ_New_Thread::Create();
  th->SetsingleTaskMode(false);
  EXPECT_TRUE(th->isNonTaskNow());
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(th->AddTask(&tasks[i]));
  EXPECT_FALSE(th->AddTask(&tasks[8]));  // all 8 slots taken
  EXPECT_TRUE(th->RemoveTask(&tasks[3]));
  EXPECT_FALSE(th->RemoveTask(&tasks[3]));
  std::atomic<int> seen[9] = {};
  std::atomic<int> calls{0};
  th->SetonExec([&](TYQ_New_Thread*, void*& t) {
    seen[static_cast<int*>(t) - tasks].fetch_add(1);
    calls.fetch_add(1);
  });
  th->Start();
  ASSERT_TRUE(wait_for([&] { return calls.load() >= 70; }));
  for (int i = 0; i < 8; ++i) th->RemoveTask(&tasks[i]);
  ASSERT_TRUE(wait_for([&] { return th->isParked(); }));  // empty table: parks
  EXPECT_TRUE(th->isNonTaskNow());
  TYQ_New_Thread::CloseAndNil(th);
  for (int i : {0, 1, 2, 4, 5, 6, 7}) EXPECT_GE(seen[i].load(), 8) << i;
  EXPECT_EQ(seen[3].load(), 0);
  EXPECT_EQ(seen[8].load(), 0);

  TYQ_New_ThreadRef single = TYQ_New_Thread::Create();
  EXPECT_TRUE(single->AddTask(&tasks[0]));
  EXPECT_FALSE(single->AddTask(&tasks[1]));  // one slot in single-task mode
  EXPECT_FALSE(single->RemoveTask(&tasks[1]));
  EXPECT_TRUE(single->isNonTaskNow());  // emptied all the same
  TYQ_New_Thread::CloseAndNil(single);
}

}  // namespace
}  // namespace qelt
