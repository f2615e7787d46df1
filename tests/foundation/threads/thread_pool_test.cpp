#include "foundation/threads/thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "support/test_clock.h"
#include "support/wait.h"

namespace qelt::thread_pool {
namespace thread_pool_test {

using namespace std::chrono_literals;

using qelt::testing::wait_for;

struct Counts {
  std::atomic<int> steps{0}, destroyed{0}, init{0};
};

class Task : public TTaskBase {
 public:
  Task(Counts& c, int steps, bool throws = false) : c_(c), left_(steps), throws_(throws) {
    on_Destroy = [&c](TTaskBase*) { c.destroyed.fetch_add(1); };
  }
  void Task_Init() override { c_.init.fetch_add(1); }
  void Task_Exec() override {
    c_.steps.fetch_add(1);
    if (throws_) throw 1;
    if (--left_ == 0) SetActive(false);
  }

 private:
  Counts& c_;
  int left_;
  bool throws_;
};

// A task that runs without counting a step until its gate opens, so two of them are
// surely on their workers at the same time.
class GatedTask : public Task {
 public:
  GatedTask(Counts& c, int steps, const std::atomic<bool>& gate) : Task(c, steps), gate_(gate) {}
  void Task_Exec() override {
    if (gate_.load()) Task::Task_Exec();
  }

 private:
  const std::atomic<bool>& gate_;
};

TEST(OldThreadPool, WorkersKeepTheirOwnTasksUpToTheMaximum) {
  Counts c;
  {
    Tbase_Thread_pool pool(false, 3);
    for (int i = 0; i < 3; ++i) pool.Add_task(new Task(c, 1'000'000));
    EXPECT_EQ(c.init.load(), 3);  // switched on by Add_task
    auto* short_task = new Task(c, 5);
    pool.Add_task(short_task);  // the pool is full: the least loaded worker takes it
    EXPECT_EQ(pool.Thread_count(), 3);
    pool.Add_task(new Task(c, 2, /*throws=*/true));
    ASSERT_TRUE(wait_for([&] { return c.destroyed.load() == 2; }));
  }
  EXPECT_EQ(c.destroyed.load(), 5);  // the long tasks went with the pool
}

TEST(OldThreadPool, AWorkerStartsItsLoopWithItsFirstTask) {
  // A running loop without tasks reports itself idle once the clock has moved 120 s past
  // its last work; a worker whose loop has not started never does.
  qelt::testing::ManualClock clock;
  Counts c;
  Tbase_Thread_pool pool(false, 4);
  std::mutex m;
  std::vector<Tbase_Thread*> idle;
  pool.on_Thread_Idle = [&](Tbase_Thread* w) {
    std::lock_guard<std::mutex> g(m);
    idle.push_back(w);
  };
  Tbase_Thread unstarted(pool, false);
  Tbase_Thread started(pool, false);
  auto* first = new Task(c, 1);
  first->SetActive(true);
  ASSERT_TRUE(started.give(first));
  ASSERT_TRUE(wait_for([&] { return c.destroyed.load() == 1; }));
  auto reports = [&](Tbase_Thread* w) {
    std::lock_guard<std::mutex> g(m);
    return std::count(idle.begin(), idle.end(), w);
  };
  // Three reports of the running worker, a second of clock apart: a loop running beside
  // it since its construction would have reported too.
  clock.advance(121'000);
  for (int k = 1; k <= 3; ++k) {
    ASSERT_TRUE(wait_for([&] { return reports(&started) >= k; }));
    clock.advance(1'000);
  }
  EXPECT_EQ(reports(&unstarted), 0);
  auto* second = new Task(c, 3);
  second->SetActive(true);
  ASSERT_TRUE(unstarted.give(second));
  ASSERT_TRUE(wait_for([&] { return c.destroyed.load() == 2; }));
  EXPECT_EQ(c.steps.load(), 4);
}

TEST(OldThreadPool, SingleTaskWorkersAndTheFreeCallback) {
  Counts c;
  std::atomic<int> handed{0};
  TTaskBase* kept = nullptr;
  {
    Tbase_Thread_pool pool(true, 2);
    pool.on_Task_Free = [&](TTaskBase* t) {
      if (handed.fetch_add(1) == 0) {
        kept = t;  // the callback owns it
      } else {
        t->Destroy();
      }
    };
    // Two tasks at once get a worker each (a task that had already ended would have left
    // its worker free for the second).
    std::atomic<bool> gate{false};
    pool.Add_task(new GatedTask(c, 3, gate));
    pool.Add_task(new GatedTask(c, 3, gate));
    EXPECT_EQ(pool.Thread_count(), 2);
    gate.store(true);
    ASSERT_TRUE(wait_for([&] { return handed.load() == 2; }));
    pool.Add_task(new Task(c, 1));  // a parked single-task worker takes it
    EXPECT_EQ(pool.Thread_count(), 2);
    ASSERT_TRUE(wait_for([&] { return handed.load() == 3; }));
  }
  EXPECT_EQ(c.steps.load(), 7);
  kept->Destroy();
  EXPECT_EQ(c.destroyed.load(), 3);
}

TEST(OldQueueTaskPool, EachTaskHandedOnceWithItsWorkersSession) {
  struct Session : TCommonSession {
    std::atomic<int> uses{0};
  };
  Counts c;
  std::atomic<int> handed{0};
  std::atomic<bool> had_session{true};
  {
    TQueue_Task_Pool pool(
        [&](TTaskBase* t, TCommonSession* s) {
          if (!s) had_session = false;
          static_cast<Session*>(s)->uses.fetch_add(1);
          t->Task_Exec();
          handed.fetch_add(1);
          t->Destroy();
        },
        [] { return new Session; }, 2);
    for (int i = 0; i < 50; ++i) pool.Add_task(new Task(c, 100));
    ASSERT_TRUE(wait_for([&] { return handed.load() == 50; }));
    EXPECT_EQ(pool.Task_count(), 0);
  }
  EXPECT_TRUE(had_session.load());
  EXPECT_EQ(c.steps.load(), 50);
  EXPECT_EQ(c.destroyed.load(), 50);
}

}  // namespace
}  // namespace qelt::thread_pool
