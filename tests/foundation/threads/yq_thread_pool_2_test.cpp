#include "foundation/threads/yq_thread_pool_2.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "foundation/system/ex_funcs_time.h"
#include "foundation/system/posix_io.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace qelt {
namespace yq_thread_pool_2_test {

using namespace std::chrono_literals;
using WS = Tbase_Thread_pool::WorkerState;

using qelt::testing::wait_for;

// Counts what happens to it in shared counters, so they outlive the task.
struct Counters {
  std::atomic<int> init{0}, done{0}, exec{0}, destroyed{0};
  std::atomic<bool> init_on_caller{false};
  std::atomic<int> exec_before_init{0};
};

class CountingTask : public TTaskBase {
 public:
  CountingTask(Counters& c, int steps, std::thread::id caller = {})
      : c_(c), steps_(steps), caller_(caller) {
    on_Destroy = [&c](TTaskBase*) { c.destroyed.fetch_add(1); };
  }
  void Task_Init() override {
    c_.init.fetch_add(1);
    if (std::this_thread::get_id() == caller_) c_.init_on_caller = true;
  }
  void Task_Done() override { c_.done.fetch_add(1); }
  void Task_Exec() override {
    if (c_.init.load() == 0) c_.exec_before_init.fetch_add(1);
    c_.exec.fetch_add(1);
    if (--steps_ == 0) SetActive(false);
  }

 private:
  Counters& c_;
  int steps_;
  std::thread::id caller_;
};

TEST(Tbase_Thread_pool, SizeIsCappedAndThreeWorkersStartAtOnce) {
  Tbase_Thread_pool pool;
  EXPECT_EQ(pool.Pool_Size(), 1);
  EXPECT_EQ(pool.worker_state(0), WS::suspended);  // until the pool is first used
  EXPECT_EQ(pool.worker_state(1), WS::none);
  pool.SetPool_Size(200);
  EXPECT_EQ(pool.Pool_Size(), 128);
  for (int i = 0; i < 128; ++i) {
    EXPECT_EQ(pool.worker_state(i), i <= 2 ? WS::running : WS::suspended) << i;
  }
  pool.SetPool_Size(2);
  EXPECT_EQ(pool.worker_state(2), WS::none);
  EXPECT_EQ(pool.worker_state(1), WS::running);
}

TEST(Tbase_Thread_pool, TaskThatSwitchesItselfOffIsFreedAfterThatStep) {
  Counters c;
  Tbase_Thread_pool pool;
  pool.Add_task(new CountingTask(c, 3, std::this_thread::get_id()));
  ASSERT_TRUE(wait_for([&] { return c.destroyed.load() == 1; }));
  EXPECT_EQ(c.exec.load(), 3);
  EXPECT_EQ(c.init.load(), 1);
  EXPECT_EQ(c.done.load(), 1);  // once, although Destroy switches off again
  // Async init: on a worker, before the first step.
  EXPECT_FALSE(c.init_on_caller.load());
  EXPECT_EQ(c.exec_before_init.load(), 0);
  EXPECT_EQ(pool.Task_count(), 0);
}

// Counts the passes each worker has finished.
struct PassCountingPool : Tbase_Thread_pool {
  ~PassCountingPool() override { SetPool_Size(0); }
  void Thread_Exec(TExThread* Sender) override {
    Tbase_Thread_pool::Thread_Exec(Sender);
    if (Worker* w = worker_of(Sender); w && w->idx < 4) {
      threads[w->idx].store(Sender);
      passes[w->idx].fetch_add(1);
    }
  }
  // Ends worker i's idle wait without a task and without touching its count.
  void nudge(int i) { threads[i].load()->Wake(); }
  std::array<std::atomic<int>, 4> passes{};
  std::array<std::atomic<TExThread*>, 4> threads{};
};

// A task that never ends, counting its steps; `works` says it did work in each.
class PacedTask : public TTaskBase {
 public:
  PacedTask(std::atomic<int64_t>& steps, bool works) : steps_(steps), works_(works) {}
  void Task_Exec() override {
    steps_.fetch_add(1);
    if (works_) NoteWork();
  }

 private:
  std::atomic<int64_t>& steps_;
  bool works_;
};

// A worker's pass takes two steps and then pauses a millisecond: tasks that only look
// cost that little. Steps that did work do not count toward the two, so a queue of tasks
// with work is not held to that pace.
TEST(Tbase_Thread_pool, StepsThatDidWorkAreNotHeldToThePace) {
  for (const bool works : {false, true}) {
    SCOPED_TRACE(works ? "steps with work" : "steps that only look");
    std::atomic<int64_t> steps{0};
    PassCountingPool pool;
    pool.Add_task(new PacedTask(steps, works));
    ASSERT_TRUE(wait_for([&] { return steps.load() > 0; }));
    const int p0 = pool.passes[0].load();
    const int64_t s0 = steps.load();
    const auto t0 = std::chrono::steady_clock::now();
    wait_for([] { return false; }, 300ms);  // the window measured
    // Counted by passes too: a loaded machine may leave the worker no time at all in the
    // window (once 0 steps in 442 ms), so how many steps a pass took is what tells them apart.
    ASSERT_TRUE(wait_for([&] { return pool.passes[0].load() - p0 >= 10; }));
    const int passes = pool.passes[0].load() - p0;
    const int64_t n = steps.load() - s0;
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // The passes counted, the one under way at the start and the one under way now.
    const int64_t looks_most = 2 * (passes + 2);
    if (works) {
      EXPECT_GT(n, 4 * looks_most) << n << " steps in " << passes << " passes";
    } else {
      EXPECT_LE(n, looks_most) << n << " steps in " << passes << " passes";
      // Every pass is followed by a sleep of at least a millisecond.
      EXPECT_LE(n, 2 * (ms + 2)) << n << " steps in " << ms << " ms";
    }
    pool.SetPool_Size(0);
  }
}

TEST(Tbase_Thread_pool, SynchronousInitRunsInsideAddTask) {
  Counters c;
  Tbase_Thread_pool pool;
  pool.SetPool_Size(0);  // nothing runs: only Add_task's own work is seen
  auto* t = new CountingTask(c, 1, std::this_thread::get_id());
  t->SetAsync_Init_Mode(false);
  pool.Add_task(t);
  EXPECT_EQ(c.init.load(), 1);
  EXPECT_TRUE(c.init_on_caller.load());
  pool.SetPool_Size(1);
  ASSERT_TRUE(wait_for([&] { return c.destroyed.load() == 1; }));
  EXPECT_EQ(c.init.load(), 1);
}

TEST(Tbase_Thread_pool, QueueOrderIndexIdForEachAndClearAll) {
  Counters c;
  Tbase_Thread_pool pool;
  pool.SetPool_Size(0);
  CountingTask* tasks[3];
  for (auto*& t : tasks) {
    t = new CountingTask(c, 100);
    pool.Add_task(t);
  }
  EXPECT_EQ(pool.Task_count(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tasks[i]->IndexId(), i);
  int visited = 0;
  TTaskBase* found = pool.ForEach(
      [&](TTaskBase* t, int64_t tag, bool& f) {
        ++visited;
        f = t == reinterpret_cast<TTaskBase*>(tag);
      },
      reinterpret_cast<int64_t>(tasks[1]));
  EXPECT_EQ(found, tasks[1]);
  EXPECT_EQ(visited, 2);
  EXPECT_EQ(pool.ForEach([](TTaskBase*, int64_t, bool&) {}, 0), nullptr);
  pool.ClearAll(false);  // frees them all the same
  EXPECT_EQ(pool.Task_count(), 0);
  EXPECT_EQ(c.destroyed.load(), 3);
  EXPECT_EQ(c.done.load(), 3);  // they had been switched on by Add_task
}

// Holds every worker at the start of its next pass, before it looks at the queue or its
// idle count, so Add_task's wake orders can be read as Add_task left them. A held pass
// waits only for release(): a test keeps a Release guard, so a failed assertion that
// leaves the test early lets the workers go before the pool closes them. It also counts
// on_Idle calls and the passes workers 0 and 1 have finished.
struct HeldPassPool : Tbase_Thread_pool {
  ~HeldPassPool() override { SetPool_Size(0); }
  void Thread_Exec(TExThread* Sender) override {
    {
      std::unique_lock<std::mutex> lk(m);
      if (holding) {
        held.insert(Sender);
        if (Worker* w = worker_of(Sender)) held_idx.insert(w->idx);
        // Until the release of this hold, also when the next hold has begun by the time
        // this worker wakes: waiting on `holding` alone kept such a worker held, uncounted.
        const uint64_t r = releases;
        cv.wait(lk, [&] { return releases != r; });
      }
    }
    Tbase_Thread_pool::Thread_Exec(Sender);
    if (Worker* w = worker_of(Sender); w && w->idx < 2) {
      threads[w->idx].store(Sender);
      passes[w->idx].fetch_add(1);
    }
  }
  void on_Idle(Tbase_Thread_pool*) override { idles.fetch_add(1); }
  // Ends worker i's idle wait without a task and without touching its count.
  void nudge(int i) { threads[i].load()->Wake(); }
  std::array<std::atomic<TExThread*>, 2> threads{};
  // Holds the workers' next passes; workers_held() counts from here.
  void hold() {
    std::lock_guard<std::mutex> g(m);
    holding = true;
    held.clear();
    held_idx.clear();
  }
  void release() {
    {
      std::lock_guard<std::mutex> g(m);
      holding = false;
      ++releases;
    }
    cv.notify_all();
  }
  size_t workers_held() {
    std::lock_guard<std::mutex> g(m);
    return held.size();
  }
  // For a failure: each worker, whether it is held, its state, idle count and passes.
  std::string workers_seen() {
    std::set<int> h;
    {
      std::lock_guard<std::mutex> g(m);
      h = held_idx;
    }
    std::string out;
    for (int32_t i = 0; i < Pool_Size(); ++i) {
      out += "worker " + std::to_string(i) + (h.count(i) ? " held" : " not held") + ", state " +
             std::to_string(static_cast<int>(worker_state(i))) + ", idle count " + std::to_string(worker_idle_count(i)) +
             (i < 2 ? ", passes " + std::to_string(passes[static_cast<size_t>(i)].load()) : std::string()) + "; ";
    }
    return out;
  }
  struct Release {
    HeldPassPool& p;
    ~Release() { p.release(); }
  };

  // Add_task wakes `woken` workers for a task that is gone again before they look: each
  // of them then makes an idle step right after its wait was cut short.
  void wake_without_work(size_t woken) {
    hold();
    Release r{*this};
    Add_task(new TTaskBase);
    ASSERT_TRUE(wait_for([&] { return workers_held() == woken; })) << workers_seen();
    ClearAll(true);
  }

  std::mutex m;
  std::condition_variable cv;
  bool holding = false;
  uint64_t releases = 0;  // bumped by each release
  std::set<TExThread*> held;
  std::set<int> held_idx;
  std::array<std::atomic<int>, 2> passes{};
  std::atomic<int> idles{0};
};

TEST(Tbase_Thread_pool, WakeRuleFollowsTheQueueLength) {
  Counters c;
  HeldPassPool pool;
  HeldPassPool::Release release{pool};
  // Held before any worker runs: no worker has counted an idle pass or parked by itself.
  pool.hold();
  pool.SetPool_Size(10);  // workers 0 to 2 run at once; the others wait for a wake
  ASSERT_TRUE(wait_for([&] { return pool.workers_held() == 3; }));
  // Queue length before each add: 0, 1, 2, 3, 4 -> wake the workers below 2, 2, 2, 3, 4
  // and order the others to park.
  const int wake_below[5] = {2, 2, 2, 3, 4};
  for (int a = 0; a < 5; ++a) {
    pool.Add_task(new CountingTask(c, 1));
    for (int i = 1; i < 10; ++i) {
      EXPECT_EQ(pool.worker_idle_count(i), i < wake_below[a] ? 0 : Tbase_Thread_pool::kParkOrder)
          << "add " << a << ", worker " << i;
    }
  }
  EXPECT_EQ(pool.Task_count(), 5);
  EXPECT_EQ(pool.worker_state(3), WS::running);  // started by the last add
  for (int i = 4; i < 10; ++i) EXPECT_EQ(pool.worker_state(i), WS::suspended) << i;
  pool.release();
  ASSERT_TRUE(wait_for([&] { return c.destroyed.load() == 5; }));
}

// Worker 0 is woken by every Add_task, work or not. An idle step right after its wait
// counts only the passes the clock moved through, so on_Idle keeps to its schedule (every
// 50 idle passes, the first at count 30) however often wakes come. The clock moves only
// when the test moves it.
TEST(Tbase_Thread_pool, WakesWithoutWorkDoNotBringOnIdleEarlier) {
  testing::ManualClock clock;
  HeldPassPool pool;
  pool.SetPool_Size(1);
  // Each round waits for the worker's pass to end, so its next wait has begun (and taken
  // the time) before the clock moves again.
  int passes = 1;
  auto pass_ended = [&] {
    const bool ok = wait_for([&] { return pool.passes[0].load() >= passes; });
    ++passes;
    return ok;
  };
  // Its first step counts 1; it then sleeps until the step that would count 30.
  ASSERT_TRUE(pass_ended());
  ASSERT_EQ(pool.worker_idle_count(0), 1);
  struct Case {
    int64_t moved_ms;  // before the wake
    int64_t count;     // the idle count after the step the wake brings
  };
  // Each step counts itself and the passes the clock covered since the last one.
  const Case cases[] = {{0, 2}, {0, 3}, {5, 9}, {19, 29}};
  for (const Case& k : cases) {
    clock.advance(k.moved_ms);
    ASSERT_NO_FATAL_FAILURE(pool.wake_without_work(1));
    ASSERT_TRUE(pass_ended());
    EXPECT_EQ(pool.worker_idle_count(0), k.count) << "after a move of " << k.moved_ms;
    EXPECT_EQ(pool.idles.load(), 0) << "after a move of " << k.moved_ms;
  }
  // The upkeep step is a millisecond away. A move well past it wakes the worker for that
  // step, which counts no more passes than its wait stood in for: on_Idle comes once, at
  // its count, and the next comes on schedule.
  clock.advance(40);
  ASSERT_TRUE(pass_ended());
  EXPECT_EQ(pool.idles.load(), 1);
  EXPECT_EQ(pool.worker_idle_count(0), 31);
  clock.advance(49);
  ASSERT_TRUE(pass_ended());
  EXPECT_EQ(pool.idles.load(), 2);
  EXPECT_EQ(pool.worker_idle_count(0), 81);
}

// Add_task's reset of an idle count starts it afresh: the step after the cut-short wait
// counts 1, whatever the wait stood in for, also when the count was 0 already (as it is
// right after a long idle) and the reset wrote the same value.
TEST(Tbase_Thread_pool, AResetDuringAnIdleWaitStartsTheCountAfresh) {
  testing::ManualClock clock;
  HeldPassPool pool;
  pool.SetPool_Size(2);
  ASSERT_TRUE(wait_for([&] { return pool.passes[1].load() >= 1; }));
  ASSERT_EQ(pool.worker_idle_count(1), 1);
  clock.advance(10);
  // Worker 1's count is reset by the wake, worker 0's is not.
  ASSERT_NO_FATAL_FAILURE(pool.wake_without_work(2));
  ASSERT_TRUE(wait_for([&] { return pool.passes[1].load() >= 2; }));
  EXPECT_EQ(pool.worker_idle_count(1), 1);

  // Worker 1 has no upkeep step that does anything: it sleeps until woken. 1229 ms of the
  // clock take it to its long idle's end, which starts its count at 0, as a wake shows.
  clock.advance(Tbase_Thread_pool::kLongIdleCount - 1);
  const int seen = pool.passes[1].load();
  pool.nudge(1);
  ASSERT_TRUE(wait_for([&] { return pool.passes[1].load() > seen; }));
  ASSERT_EQ(pool.worker_idle_count(1), 0);
  clock.advance(10);
  ASSERT_NO_FATAL_FAILURE(pool.wake_without_work(2));
  ASSERT_TRUE(wait_for([&] { return pool.worker_idle_count(1) != 0; }));
  EXPECT_EQ(pool.worker_idle_count(1), 1);
}

// A task whose step holds its worker until the test lets it go.
struct BlockingTask : TTaskBase {
  std::atomic<bool>& entered;
  std::atomic<bool>& go;
  BlockingTask(std::atomic<bool>& e, std::atomic<bool>& g) : entered(e), go(g) {}
  void Task_Exec() override {
    entered = true;
    wait_for([&] { return go.load(); });
    SetActive(false);
  }
};

// Idle workers with nothing to do at their upkeep steps sleep through them: worker 1
// never has one, worker 0 only its on_Idle, whose base does nothing (seen at its first
// call), and for both the end of a long idle (count 1230) only starts the count anew. So
// the clock brings them no pass at all, where the old pace of one upkeep step in 50
// passes brought twenty a second each; a wake finds each count where those steps would
// have left it.
TEST(Tbase_Thread_pool, IdleWorkersMakeNoPassWhileNothingIsDue) {
  testing::ManualClock clock;
  PassCountingPool pool;
  pool.SetPool_Size(2);
  ASSERT_TRUE(wait_for([&] { return pool.passes[0].load() >= 1 && pool.passes[1].load() >= 1; }));
  ASSERT_EQ(pool.worker_idle_count(0), 1);
  ASSERT_EQ(pool.worker_idle_count(1), 1);
  // Worker 0's first upkeep step (count 30) calls the base's on_Idle.
  clock.advance(29);
  ASSERT_TRUE(wait_for([&] { return pool.passes[0].load() >= 2; }));
  EXPECT_EQ(pool.worker_idle_count(0), 31);
  EXPECT_EQ(pool.passes[1].load(), 1);
  // Two long idles' ends and a hundred upkeep steps of the old pace go by without a pass.
  clock.advance(2471);
  EXPECT_FALSE(wait_for([&] { return pool.passes[0].load() > 2 || pool.passes[1].load() > 1; }, 200ms));
  // Worker 0 slept 2471 passes from 31: at 0 after 1199 and again after 2429, then 42
  // more, and the step counts 43. Worker 1 slept 2500 from 1: at 0 after 1229 and 2459,
  // then 41 more: 42.
  pool.nudge(0);
  pool.nudge(1);
  ASSERT_TRUE(wait_for([&] { return pool.passes[0].load() >= 3 && pool.passes[1].load() >= 2; }));
  EXPECT_EQ(pool.worker_idle_count(0), 43);
  EXPECT_EQ(pool.worker_idle_count(1), 42);
  // A task still runs at once.
  Counters c;
  pool.Add_task(new CountingTask(c, 1));
  ASSERT_TRUE(wait_for([&] { return c.destroyed.load() == 1; }));
}

// A worker woken for a task must find it queued. The task's Task_Init runs inside
// Add_task; if a wake has already gone out by then (worker 1's idle count was reset),
// it lets the woken worker take its pass first, which is the moment a wake sent ahead
// of the queueing would be wasted. Worker 0 is busy and the clock stands still, so a
// worker that went back to its idle wait would never come back for the task.
TEST(Tbase_Thread_pool, WokenWorkerFindsTheTaskItWasWokenFor) {
  testing::ManualClock clock;
  std::atomic<bool> entered{false}, go{false};
  std::atomic<int> ran{0};
  PassCountingPool pool;
  struct Go {
    std::atomic<bool>& go;
    ~Go() { go = true; }
  } let_go{go};
  pool.Add_task(new BlockingTask(entered, go));  // only worker 0 exists: it takes it
  ASSERT_TRUE(wait_for([&] { return entered.load(); }));
  pool.SetPool_Size(2);  // worker 1 starts, finds nothing and idles
  ASSERT_TRUE(wait_for([&] { return pool.passes[1].load() > 0; }));
  // Worker 1 has no upkeep step that does anything: a woken worker that finds nothing goes
  // back to its wait.
  ASSERT_GT(pool.worker_idle_count(1), 0);

  struct SyncInit : TTaskBase {
    PassCountingPool& pool;
    std::atomic<int>& ran;
    SyncInit(PassCountingPool& p, std::atomic<int>& r) : pool(p), ran(r) {
      SetAsync_Init_Mode(false);
    }
    void Task_Init() override {
      if (pool.worker_idle_count(1) != 0) return;  // no wake yet
      const int seen = pool.passes[1].load();
      wait_for([&] { return pool.passes[1].load() > seen; }, 10s);
    }
    void Task_Exec() override {
      ran.fetch_add(1);
      SetActive(false);
    }
  };
  pool.Add_task(new SyncInit(pool, ran));
  EXPECT_TRUE(wait_for([&] { return ran.load() == 1; }, 10s))
      << "worker 1 made " << pool.passes[1].load() << " passes and missed the task";
  go = true;
}

// A subclass's members are built after the base's constructor has returned. A worker
// that the base's constructor started would reach the subclass's override first and read
// members not built yet (UBSan saw a garbage bool there once on a loaded machine).
std::atomic<int> g_early_passes{0};
std::atomic<bool> g_built{false};
struct SlowToBuildPool : Tbase_Thread_pool {
  struct SlowMember {
    // Gives a worker started during the base's construction time to reach the override.
    SlowMember() { wait_for([] { return g_early_passes.load() > 0; }, 300ms); }
  } slow;
  SlowToBuildPool() { g_built = true; }
  ~SlowToBuildPool() override { SetPool_Size(0); }
  void Thread_Exec(TExThread* Sender) override {
    if (!g_built.load()) g_early_passes.fetch_add(1);
    Tbase_Thread_pool::Thread_Exec(Sender);
  }
};

TEST(Tbase_Thread_pool, NoWorkerRunsBeforeTheSubclassIsBuilt) {
  Counters c;
  {
    SlowToBuildPool pool;
    EXPECT_EQ(g_early_passes.load(), 0);
    EXPECT_EQ(pool.worker_state(0), WS::suspended);
    pool.Add_task(new CountingTask(c, 2));  // the first use starts worker 0
    ASSERT_TRUE(wait_for([&] { return c.destroyed.load() == 1; }));
    EXPECT_EQ(pool.worker_state(0), WS::running);
  }
  EXPECT_EQ(g_early_passes.load(), 0);
  EXPECT_EQ(c.exec.load(), 2);
}

TEST(Tbase_Thread_pool, ExtraWorkersParkAfterAboutOnePointTwoSecondsIdle) {
  // An idle worker sleeps on the process clock until its next upkeep step that does
  // something and counts the empty steps of a millisecond it slept through; the third
  // worker's only one is its park after 1230 of them. The clock here moves only when the
  // test moves it.
  testing::ManualClock clock;
  Tbase_Thread_pool pool;
  pool.SetPool_Size(3);
  ASSERT_TRUE(wait_for([&] { return pool.worker_idle_count(2) > 0; }));  // its first step
  const int64_t moved = testing::advance_until(
      clock, Tbase_Thread_pool::kLongIdleCount, 10'000, [&] { return pool.worker_state(2) == WS::suspended; },
      [&] { return pool.worker_idle_count(2); });
  ASSERT_EQ(pool.worker_state(2), WS::suspended) << pool.worker_idle_count(2);
  EXPECT_GE(moved, 1230);  // it never counts more steps than the clock moved
  EXPECT_EQ(pool.worker_state(0), WS::running);
  EXPECT_EQ(pool.worker_state(1), WS::running);
}

TEST(Tbase_Thread_pool, AnyThrowSwitchesTheTaskOff) {
  struct Thrower : TTaskBase {
    Counters& c;
    int kind;
    Thrower(Counters& cc, int k) : c(cc), kind(k) {
      on_Destroy = [&cc](TTaskBase*) { cc.destroyed.fetch_add(1); };
    }
    void Task_Init() override {
      if (kind == 2) throw std::runtime_error("init");
    }
    void Task_Done() override { c.done.fetch_add(1); }
    void Task_Exec() override {
      c.exec.fetch_add(1);
      if (kind == 0) throw std::runtime_error("step");
      if (kind == 1) throw 42;
    }
  };
  Counters c;
  Tbase_Thread_pool pool;
  for (int k = 0; k < 3; ++k) pool.Add_task(new Thrower(c, k));
  ASSERT_TRUE(wait_for([&] { return c.destroyed.load() == 3; }));
  EXPECT_EQ(c.exec.load(), 2);  // one step each for 0 and 1; the failed init never steps
  EXPECT_EQ(c.done.load(), 3);
}

TEST(Tbase_Thread_pool, RecycledTasksComeBackOnlyAsTheirOwnClass) {
  struct A : TTaskBase {
    void Task_Exec() override { SetActive(false); }
  };
  struct B : TTaskBase {};
  Tbase_Thread_pool pool;
  pool.Setis_Recyle_Task(true);
  auto* a = pool.Create_New_Task<A>();
  pool.Add_task(a);
  ASSERT_TRUE(wait_for([&] { return pool.Recycle_count() == 1; }));
  B* b = pool.Create_New_Task<B>();
  EXPECT_NE(static_cast<TTaskBase*>(b), static_cast<TTaskBase*>(a));
  EXPECT_EQ(pool.Recycle_count(), 1);
  EXPECT_EQ(pool.Create_New_Task<A>(), a);
  EXPECT_EQ(pool.Recycle_count(), 0);
  a->Destroy();
  b->Destroy();
}

TEST(Tbase_Thread_pool, DelayedCallRunsOnceWhenDue) {
  testing::ManualClock clock;
  std::atomic<int> calls{0}, steps{0};
  struct Delayed : TTaskBase {
    std::atomic<int>& steps;
    explicit Delayed(std::atomic<int>& s) : steps(s) {}
    void Task_Exec() override {
      TTaskBase::Task_Exec();
      steps.fetch_add(1);
    }
  };
  Tbase_Thread_pool pool;
  auto* t = new Delayed(steps);
  t->Delay_Run_Rec = {7, "seven", clock.get() + 1000, true,
                      [&](int64_t p1, const ByteString& p2) {
                        if (p1 == 7 && p2 == "seven") calls.fetch_add(1);
                      }};
  pool.Add_task(t);
  ASSERT_TRUE(wait_for([&] { return steps.load() > 20; }));
  EXPECT_EQ(calls.load(), 0);
  clock.advance(1001);
  ASSERT_TRUE(wait_for([&] { return calls.load() == 1; }));
  const int s = steps.load();
  ASSERT_TRUE(wait_for([&] { return steps.load() > s + 20; }));
  EXPECT_EQ(calls.load(), 1);
}

// Steps until switched off; with a wait set, each step asks to wait off the queue until
// due (from the step's clock) or until fd is readable, and drains fd.
class WaitingTask : public TTaskBase {
 public:
  WaitingTask(Counters& c, int64_t wait_msec, int fd, bool wake_self = false)
      : c_(c), wait_msec_(wait_msec), fd_(fd), wake_self_(wake_self) {
    on_Destroy = [&c](TTaskBase*) { c.destroyed.fetch_add(1); };
  }
  void Task_Exec() override {
    c_.exec.fetch_add(1);
    if (fd_ >= 0) {
      char b[64];
      while (::read(fd_, b, sizeof b) > 0) {
      }
      Idle_Watch(fd_, POLLIN);
    }
    if (wake_self_) Wake();  // work posted during the step: it must not wait after it
    Idle_Until(wait_msec_ >= 0 ? tick_msec() + wait_msec_ : TExThread::kNoDue);
  }

 private:
  Counters& c_;
  int64_t wait_msec_;
  int fd_;
  bool wake_self_;
};

// A task that waits is not stepped while a neighbour is stepped at the pace, and each of
// its ends (its time, a Wake, its descriptor) steps it again, after which it waits anew.
TEST(Tbase_Thread_pool, WaitingTaskIsSteppedOnlyByItsTimeAWakeOrItsDescriptor) {
  struct Case {
    const char* what;
    int64_t wait_msec;  // -1: no time
    bool fd;
    std::function<void(testing::ManualClock&, WaitingTask*, int pipe_w)> end;
  };
  const Case cases[] = {
      {"its time", 60'000, false, [](testing::ManualClock& k, WaitingTask*, int) { k.advance(60'000); }},
      {"a Wake", -1, false, [](testing::ManualClock&, WaitingTask* t, int) { t->Wake(); }},
      {"its descriptor", -1, true, [](testing::ManualClock&, WaitingTask*, int w) { ASSERT_EQ(::write(w, "x", 1), 1); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    testing::ManualClock clock;
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    UniqueFd r(p[0]), w(p[1]);
    Counters paced, waiting;
    Tbase_Thread_pool pool;
    pool.SetPool_Size(2);
    auto* t = new WaitingTask(waiting, tc.wait_msec, tc.fd ? r.get() : -1);
    pool.Add_task(t);
    pool.Add_task(new CountingTask(paced, 1 << 30));
    ASSERT_TRUE(wait_for([&] { return t->Idle_Waiting(); }));
    // The paced one leaves the queue while a worker steps it; the waiting one always counts.
    EXPECT_TRUE(wait_for([&] { return pool.Task_count() == 2; }));
    EXPECT_EQ(pool.Idle_Task_count(), 1);
    const int s0 = waiting.exec.load();
    const int p0 = paced.exec.load();
    ASSERT_TRUE(wait_for([&] { return paced.exec.load() >= p0 + 300; }));
    EXPECT_EQ(waiting.exec.load(), s0);
    tc.end(clock, t, w.get());
    ASSERT_TRUE(wait_for([&] { return waiting.exec.load() > s0; }));
    ASSERT_TRUE(wait_for([&] { return t->Idle_Waiting(); }));
    // Freed with the pool, the waiting one too. The paced one, if a worker is stepping it,
    // is queued again after its step and freed by the next clear.
    EXPECT_TRUE(wait_for([&] {
      pool.ClearAll(true);
      return pool.Task_count() == 0;
    }));
    EXPECT_EQ(waiting.destroyed.load(), 1);
  }
}

// A Wake that comes while the task is stepped (here from the step itself) is not lost: the
// task does not wait after that step.
TEST(Tbase_Thread_pool, WakeDuringTheStepKeepsTheTaskRunning) {
  Counters c;
  Tbase_Thread_pool pool;
  pool.Add_task(new WaitingTask(c, -1, -1, true));
  ASSERT_TRUE(wait_for([&] { return c.exec.load() >= 20; }));
  EXPECT_EQ(pool.Idle_Task_count(), 0);
}

TEST(TQueue_Task_Pool, EachTaskRunsOnceAndIsHandedOut) {
  Counters c;
  TQueue_Task_Pool pool;
  std::atomic<TTaskBase*> kept{nullptr};
  std::atomic<int> out{0};
  pool.on_Task_out_Exec = [&](TTaskBase* t, bool& AutoFree) {
    if (out.fetch_add(1) == 0) {
      AutoFree = false;  // the first one stays with us
      kept = t;
    }
  };
  for (int i = 0; i < 4; ++i) pool.Add_task(new CountingTask(c, 100));
  ASSERT_TRUE(wait_for([&] { return out.load() == 4; }));
  EXPECT_EQ(c.exec.load(), 4);  // once each, not re-queued
  EXPECT_EQ(c.init.load(), 4);
  ASSERT_TRUE(wait_for([&] { return c.destroyed.load() == 3; }));
  EXPECT_EQ(pool.Task_count(), 0);
  kept.load()->Destroy();
  EXPECT_EQ(c.destroyed.load(), 4);
}

// An idle worker of the run-once pool sleeps until its next upkeep step instead of
// passing every millisecond: while the clock stands still it makes no pass, and each move
// of the clock to the next upkeep step brings one pass with on_Idle at its count (every
// 150 idle passes, at a remainder of 99).
TEST(TQueue_Task_Pool, IdleWorkerSleepsUntilItsUpkeepStep) {
  testing::ManualClock clock;
  struct Pool : TQueue_Task_Pool {
    ~Pool() override { SetPool_Size(0); }
    void Thread_Exec(TExThread* Sender) override {
      TQueue_Task_Pool::Thread_Exec(Sender);
      passes.fetch_add(1);
    }
    void on_Idle(Tbase_Thread_pool*) override { idles.fetch_add(1); }
    std::atomic<int> passes{0}, idles{0};
  } pool;
  pool.SetPool_Size(1);
  ASSERT_TRUE(wait_for([&] { return pool.passes.load() == 1; }));
  EXPECT_EQ(pool.worker_idle_count(0), 1);
  // At the old pace this is about a hundred passes, enough for an on_Idle.
  EXPECT_FALSE(wait_for([&] { return pool.passes.load() > 1; }, 150ms));
  EXPECT_EQ(pool.idles.load(), 0);
  clock.advance(97);
  ASSERT_TRUE(wait_for([&] { return pool.passes.load() == 2; }));
  EXPECT_EQ(pool.worker_idle_count(0), 99);
  EXPECT_EQ(pool.idles.load(), 1);
  clock.advance(150);
  ASSERT_TRUE(wait_for([&] { return pool.passes.load() == 3; }));
  EXPECT_EQ(pool.worker_idle_count(0), 249);
  EXPECT_EQ(pool.idles.load(), 2);
  // A task still runs at once, and the worker goes back to its wait.
  Counters c;
  pool.Add_task(new CountingTask(c, 100));
  ASSERT_TRUE(wait_for([&] { return c.destroyed.load() == 1; }));
  EXPECT_EQ(c.exec.load(), 1);
}

}  // namespace
}  // namespace qelt
