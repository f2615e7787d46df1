// Loops that wait while they have nothing to do: what ends the wait (a Wake from any
// thread, one given before the wait, the due time, Close, a ready descriptor), and that
// a loop with work keeps its pace.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "foundation/system/ex_funcs_time.h"
#include "foundation/threads/threadfunc.h"
#include "foundation/threads/threadfunc_timer.h"
#include "foundation/threads/yq_thread_common_class_park.h"
#include "foundation/threads/yq_thread_pool_2.h"
#include "support/scope_exit.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace qelt {
namespace threadfunc_idle_threads_test {

using namespace std::chrono_literals;
using qelt::testing::ManualClock;
using qelt::testing::wait_for;
using SteadyClock = std::chrono::steady_clock;

// A loop whose pass counts itself and then idles as the test says.
struct IdleLoop {
  TExThreadRef th = TExThread::Create();
  std::atomic<int> passes{0};
  // Shared: onStop may still run after Close has returned and this owner is gone.
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int64_t> due{TExThread::kNoDue};

  explicit IdleLoop(std::function<void(TExThread*)> extra = nullptr) {
    th->onExec = [this, extra](TExThread* s) {
      passes.fetch_add(1);
      if (extra) extra(s);
      s->IdleUntil(due.load());
    };
    th->onStop = [st = stopped](TExThread*) { st->store(true); };
  }
  ~IdleLoop() { TExThread::CloseAndNil(th); }
};

TEST(TExThreadIdle, WaitWithoutDueTimeEndsOnlyByWakeFromAnotherThread) {
  IdleLoop loop;
  loop.th->start();
  ASSERT_TRUE(wait_for([&] { return loop.passes.load() == 1; }));
  for (int i = 2; i <= 5; ++i) {
    loop.th->Wake();
    ASSERT_TRUE(wait_for([&] { return loop.passes.load() >= i; })) << i;
  }
  // Each Wake bought at most one pass more (two when it met the loop between passes).
  EXPECT_LE(loop.passes.load(), 9);
}

TEST(TExThreadIdle, WakeGivenBeforeTheWaitIsKept) {
  // Given from inside the pass itself, so it certainly comes before the wait.
  std::atomic<int> woke_inside{0};
  IdleLoop self([&](TExThread* s) {
    if (woke_inside.fetch_add(1) < 3) s->Wake();
  });
  self.th->start();
  EXPECT_TRUE(wait_for([&] { return self.passes.load() == 4; })) << self.passes.load();

  // Given by another thread while the pass is still running.
  std::atomic<bool> in_pass{false}, woken{false};
  IdleLoop other([&](TExThread*) {
    if (woken.load()) return;
    in_pass = true;
    while (!woken.load()) std::this_thread::yield();
  });
  other.th->start();
  ASSERT_TRUE(wait_for([&] { return in_pass.load(); }));
  other.th->Wake();
  woken = true;
  EXPECT_TRUE(wait_for([&] { return other.passes.load() >= 2; }));
}

TEST(TExThreadIdle, HandleWakesTheLoopAndOutlivesIt) {
  IdleLoop loop;
  std::shared_ptr<TLoopWaker> handle = loop.th->WakeHandle();
  loop.th->start();
  ASSERT_TRUE(wait_for([&] { return loop.passes.load() == 1; }));
  handle->Wake();
  ASSERT_TRUE(wait_for([&] { return loop.passes.load() >= 2; }));
  TExThread::CloseAndNil(loop.th);
  ASSERT_TRUE(wait_for([&] { return loop.stopped->load(); }));
  handle->Wake();  // the loop object is gone; the handle is not
}

TEST(TExThreadIdle, CloseEndsAWaitWithoutDueTime) {
  IdleLoop loop;
  const TExThreadRef mine = loop.th;
  loop.th->start();
  ASSERT_TRUE(wait_for([&] { return loop.passes.load() == 1; }));
  const auto t0 = SteadyClock::now();
  TExThread::CloseAndNil(loop.th);
  EXPECT_LT(SteadyClock::now() - t0, 30s) << "Close waited for the idle wait";
  EXPECT_TRUE(wait_for([&] { return loop.stopped->load(); })) << "the loop still sleeps";
  EXPECT_EQ(loop.passes.load(), 1);
  EXPECT_TRUE(wait_for([&] { return !mine.alive(); }));
}

// A pass that blocks on a permit of its own (a parked worker) and gives up only when the
// loop is asked to end waits with no polls: Close reaches it through onTerminate, which
// runs before Close waits for the pass.
TEST(TExThreadIdle, CloseEndsABlockingParkThroughOnTerminate) {
  auto permit = std::make_shared<detail::ParkPermit>();
  std::atomic<int> parks{0};
  std::atomic<bool> ended{false};
  TExThreadRef th = TExThread::Create();
  th->onTerminate = [permit] { permit->release(); };
  th->onExec = [&, permit](TExThread* s) {
    parks.fetch_add(1);
    permit->park([s] { return s->Terminated(); }, detail::ParkPermit::kNoPoll);
  };
  th->start();
  ASSERT_TRUE(wait_for([&] { return parks.load() == 1 && permit->parked(); }));
  std::thread closer([&] {
    TExThread::CloseAndNil(th);
    ended = true;
  });
  // Without onTerminate the park would never end: let it go then, so the test ends.
  qelt::testing::ScopeExit let_go([&] {
    if (!ended.load()) permit->release();
    closer.join();
  });
  EXPECT_TRUE(wait_for([&] { return ended.load(); }, 30s)) << "Close did not reach the parked pass";
  EXPECT_EQ(parks.load(), 1);
}

TEST(TExThreadIdle, WaitEndsAtTheDueTimeOfTheRealClock) {
  // Never before the due time, and soon after it (a loose bound: the machine is shared).
  std::vector<int64_t> late_us;
  for (int round = 0; round < 5; ++round) {
    std::atomic<int> passes{0};
    std::atomic<int64_t> due_ms{0};
    std::atomic<int64_t> second_at_ms{0};
    SteadyClock::time_point due_point{};
    std::atomic<int64_t> late{0};
    TExThreadRef th = TExThread::Create();
    th->onExec = [&](TExThread* s) {
      if (passes.fetch_add(1) == 0) {
        due_ms = tick_msec() + 20;
        due_point = SteadyClock::now() + 20ms;
        s->IdleUntil(due_ms.load());
      } else if (passes.load() == 2) {
        second_at_ms = tick_msec();
        late = std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - due_point).count();
        s->IdleUntil(TExThread::kNoDue);
      } else {
        s->IdleUntil(TExThread::kNoDue);
      }
    };
    th->start();
    const bool second = wait_for([&] { return passes.load() >= 2; });
    TExThread::CloseAndNil(th);  // before any return: the pass uses this frame
    ASSERT_TRUE(second);
    EXPECT_GE(second_at_ms.load(), due_ms.load()) << "woke before the due time";
    late_us.push_back(late.load());
  }
  std::sort(late_us.begin(), late_us.end());
  // Loose: it catches a wait that ignores its due time, not a slow machine.
  EXPECT_LT(late_us[2], 100'000) << "median lateness " << late_us[2] << " us";
  std::printf("median lateness after the due time: %lld us\n", static_cast<long long>(late_us[2]));
}

TEST(TExThreadIdle, WaitFollowsTheHookedClock) {
  ManualClock clock;
  IdleLoop loop;
  loop.due = clock.get() + 1000;
  loop.th->start();
  ASSERT_TRUE(wait_for([&] { return loop.passes.load() == 1; }));
  clock.advance(999);
  std::this_thread::sleep_for(20ms);  // a window for a wrong early pass to show
  EXPECT_EQ(loop.passes.load(), 1);
  loop.due = TExThread::kNoDue;
  clock.advance(1);
  EXPECT_TRUE(wait_for([&] { return loop.passes.load() == 2; }));
}

TEST(TExThreadIdle, ReadableDescriptorEndsTheWaitAndIsReported) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::atomic<short> seen{0};
  std::atomic<int> passes{0};
  TExThreadRef th = TExThread::Create();
  // The pass reads this frame: the loop ends before it goes, and the pipe after the loop.
  qelt::testing::ScopeExit close_all([&] {
    TExThread::CloseAndNil(th);
    ::close(p[0]);
    ::close(p[1]);
  });
  th->onExec = [&](TExThread* s) {
    passes.fetch_add(1);
    const short ev = s->IdleEvents(p[0]);
    if (ev) seen = ev;
    s->IdleWatch(p[0], POLLIN);
  };
  th->start();
  EXPECT_TRUE(wait_for([&] { return passes.load() == 1; }));
  EXPECT_EQ(seen.load(), 0);
  ASSERT_EQ(::write(p[1], "x", 1), 1);
  EXPECT_TRUE(wait_for([&] { return seen.load() != 0; }));
  EXPECT_TRUE(seen.load() & POLLIN);
}

// A loop that looks before it sleeps: every byte of a ping-pong is answered whether it
// came during a look or woke the loop, a Wake still ends its wait, and Close ends it.
TEST(TExThreadIdle, LoopThatLooksBeforeSleepingAnswersEachExchangeAndCloses) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  std::atomic<int> passes{0};
  TExThreadRef th = TExThread::Create();
  qelt::testing::ScopeExit close_all([&] {
    TExThread::CloseAndNil(th);
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
  });
  th->SpinBeforeIdle = true;
  th->onExec = [&](TExThread* s) {
    passes.fetch_add(1);
    pollfd pf{in[0], POLLIN, 0};
    if (::poll(&pf, 1, 0) == 1) {
      char c;
      if (::read(in[0], &c, 1) == 1) (void)!::write(out[1], &c, 1);
    }
    s->IdleWatch(in[0], POLLIN);
  };
  th->start();
  for (int i = 0; i < 200; ++i) {
    const char c = static_cast<char>(i);
    ASSERT_EQ(::write(in[1], &c, 1), 1);
    pollfd pf{out[0], POLLIN, 0};
    ASSERT_EQ(::poll(&pf, 1, 60'000), 1) << i;
    char back = 0;
    ASSERT_EQ(::read(out[0], &back, 1), 1);
    ASSERT_EQ(back, c);
    // Now and then a pause longer than any budget, so that the loop sleeps in between.
    if (i % 50 == 49) std::this_thread::sleep_for(2ms);
  }
  const int before = passes.load();
  th->Wake();
  EXPECT_TRUE(wait_for([&] { return passes.load() > before; }));
}

TEST(TExThreadIdle, LoopWithWorkKeepsItsPaceAndPostedWorkWakesIt) {
  // Work is a counter the test fills; the pass takes one unit, and idles only when none
  // is left.
  std::atomic<int> work{0}, done{0};
  TExThreadRef th = TExThread::Create();
  th->onExec = [&](TExThread* s) {
    int w = work.load();
    while (w > 0 && !work.compare_exchange_weak(w, w - 1)) {
    }
    if (w > 0) {
      done.fetch_add(1);
    } else {
      s->IdleUntil(TExThread::kNoDue);
    }
  };
  th->start();
  const auto t0 = SteadyClock::now();
  work = 30;
  th->Wake();
  EXPECT_TRUE(wait_for([&] { return done.load() == 30; }));
  // One unit per pass, and the 1 ms pause between passes with work stays.
  EXPECT_GE(SteadyClock::now() - t0, 29ms);
  work = 1;
  th->Wake();
  EXPECT_TRUE(wait_for([&] { return done.load() == 31; }));
  TExThread::CloseAndNil(th);
}

// ---- Timer lists and the loops that run them ----

TEST(TimerIdle, NextDueTimeFollowsTasksGateAndClock) {
  ManualClock clock;
  const int64_t t0 = clock.get();
  auto list = new_timer_task(false);
  EXPECT_EQ(list->Next_Due_Msec(), TExThread::kNoDue);
  list->Add_Task(1000, 0, [](int64_t, int64_t, bool&) {});
  EXPECT_EQ(list->Next_Due_Msec(), t0 + 1000);
  int runs = 0;
  list->Delay_Run(300, [&] { ++runs; });
  EXPECT_EQ(list->Next_Due_Msec(), t0 + 300);
  clock.advance(300);
  list->Execute();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(list->Next_Due_Msec(), t0 + 1000);  // the one-shot call is gone
  // A task due at once still waits for the end of the 10 ms gate of the last pass.
  list->Add_Task(0, 0, [](int64_t, int64_t, bool&) {});
  EXPECT_EQ(list->Next_Due_Msec(), t0 + 310);
  clock.advance(50);
  EXPECT_EQ(list->Next_Due_Msec(), t0 + 350);  // overdue: now
  // The clock going back by more than an interval makes a task due, as a pass sees it.
  clock.set(t0 - 5000);
  auto back = new_timer_task(false);
  back->Add_Task(1000, 0, [](int64_t, int64_t, bool&) {});
  clock.set(t0 - 7000);
  EXPECT_EQ(back->Next_Due_Msec(), t0 - 7000);
}

TEST(TimerIdle, OwnLoopSleepsUntilTheListsNextDueTimeAndWakesOnAdd) {
  auto list = new_timer_task(false);
  std::atomic<int> passes{0};
  TExThreadRef th = TExThread::Create();
  list->Set_Wake_Handle(th->WakeHandle());
  th->onExec = [&](TExThread* s) {
    passes.fetch_add(1);
    list->Execute();
    s->IdleUntil(list->Next_Due_Msec());
  };
  th->start();
  EXPECT_TRUE(wait_for([&] { return passes.load() >= 1; }));
  std::atomic<int> ran{0};
  SteadyClock::time_point added = SteadyClock::now();
  std::atomic<int64_t> after_us{0};
  list->Delay_Run(30, [&] {
    after_us = std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - added).count();
    ran.fetch_add(1);
  });
  EXPECT_TRUE(wait_for([&] { return ran.load() == 1; }));
  EXPECT_GE(after_us.load(), 29'000);
  // An empty list with nothing due keeps the loop asleep: a handful of passes, not one
  // per millisecond.
  const int p0 = passes.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_LE(passes.load() - p0, 2);
  TExThread::CloseAndNil(th);
}

TEST(TimerIdle, TinyThreadListRunsItsTasksWhileThePoolIdles) {
  auto list = new_timer_task(true);
  std::atomic<int> ran{0};
  list->Add_Task(15, 7, [&](int64_t tag, int64_t, bool& ClearIt) {
    EXPECT_EQ(tag, 7);
    if (ran.fetch_add(1) == 2) ClearIt = true;
  });
  EXPECT_TRUE(wait_for([&] { return ran.load() == 3; }));
  EXPECT_TRUE(wait_for([&] { return static_cast<TEX_Timer_Task*>(list.get())->Task_Count() == 0; }));
}

TEST(TimerIdle, TimerThreadRunsItsEntriesFromAnIdleLoop) {
  TTimerThread t;
  std::atomic<int> calls{0};
  t.SetThreadMode(true);
  t.Add_Every_Sec(0, 9, [&](int64_t tag) {
    EXPECT_EQ(tag, 9);
    calls.fetch_add(1);
  });
  EXPECT_TRUE(wait_for([&] { return calls.load() >= 2; }));
  t.SetThreadMode(false);
}

}  // namespace
}  // namespace qelt

namespace qelt {
namespace threadfunc_idle_threads_test {

// The task pool's idle workers sleep until an upkeep step that does something: the upkeep
// still comes (an idle third worker parks after about 1.2 s of the process clock), and a task added to an
// idle pool still runs.
struct OneStep : TTaskBase {
  std::atomic<int>* steps = nullptr;
  void Task_Exec() override {
    steps->fetch_add(1);
    SetActive(false);
  }
};

TEST(TaskPoolIdle, UpkeepContinuesAndAddedTaskRuns) {
  ManualClock clock;
  Tbase_Thread_pool pool;
  pool.SetPool_Size(3);
  EXPECT_TRUE(wait_for([&] { return pool.worker_idle_count(2) > 0; }));
  testing::advance_until(
      clock, Tbase_Thread_pool::kLongIdleCount, 10'000,
      [&] { return pool.worker_state(2) == Tbase_Thread_pool::WorkerState::suspended; },
      [&] { return pool.worker_idle_count(2); });
  EXPECT_EQ(pool.worker_state(2), Tbase_Thread_pool::WorkerState::suspended);
  std::atomic<int> steps{0};
  auto* t = new OneStep();
  t->steps = &steps;
  pool.Add_task(t);
  EXPECT_TRUE(wait_for([&] { return steps.load() == 1; }));
}

}  // namespace
}  // namespace qelt
