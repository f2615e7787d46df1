// The task pool under load: every step once, never one task on two workers at once, and
// no park order lost to a worker's own idle-count update.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "foundation/threads/yq_thread_pool_2.h"
#include "support/wait.h"
#include "support/sanitizer.h"
#include "support/stress.h"

namespace qelt {
namespace yq_thread_pool_2_threads_test {

using namespace std::chrono_literals;

using qelt::testing::kThreadSanitizer;

struct Shared {
  std::atomic<int64_t> steps{0};
  std::atomic<int64_t> overlaps{0};
  std::atomic<int64_t> wrong_order{0};
  std::atomic<int64_t> destroyed{0};
  std::atomic<int64_t> done{0};
  std::atomic<bool> pool_gone{false};
  std::atomic<int64_t> steps_after_gone{0};
};

class StepTask : public TTaskBase {
 public:
  StepTask(Shared& s, int steps) : s_(s), steps_(steps) {
    on_Destroy = [&s](TTaskBase*) { s.destroyed.fetch_add(1); };
  }
  void Task_Done() override { s_.done.fetch_add(1); }
  void Task_Exec() override {
    if (s_.pool_gone.load()) s_.steps_after_gone.fetch_add(1);
    if (in_step_.fetch_add(1) != 0) s_.overlaps.fetch_add(1);
    // Plain (non-atomic) state: consecutive steps on different workers must still see
    // each other's writes, which ThreadSanitizer checks.
    if (next_ != done_steps_) s_.wrong_order.fetch_add(1);
    ++done_steps_;
    next_ = done_steps_;
    s_.steps.fetch_add(1);
    in_step_.fetch_sub(1);
    if (done_steps_ == steps_) SetActive(false);
  }

 private:
  Shared& s_;
  int steps_;
  int done_steps_ = 0;
  int next_ = 0;
  std::atomic<int> in_step_{0};
};

using qelt::testing::wait_for;

// Waits off the queue after every step; work comes from other threads as a count posted
// before a Wake. A wake lost between a step and its wait would leave posted work undone.
class PostedTask : public TTaskBase {
 public:
  explicit PostedTask(Shared& s) : s_(s) {
    on_Destroy = [&s](TTaskBase*) { s.destroyed.fetch_add(1); };
  }
  void Task_Exec() override {
    if (in_step_.fetch_add(1) != 0) s_.overlaps.fetch_add(1);
    taken_ += posted.exchange(0);  // plain: consecutive steps must see each other's writes
    done.store(taken_);
    s_.steps.fetch_add(1);
    in_step_.fetch_sub(1);
    Idle_Until(TExThread::kNoDue);
  }
  void post() {
    posted.fetch_add(1);
    Wake();
  }
  std::atomic<int64_t> posted{0};
  std::atomic<int64_t> done{0};

 private:
  Shared& s_;
  int64_t taken_ = 0;
  std::atomic<int> in_step_{0};
};

TEST(Tbase_Thread_pool, NoWakeOfAWaitingTaskIsLost) {
  Shared s;
  const int posters = qelt::testing::stress_threads(4);
  const int kTasks = 16;
  const int64_t kPosts = kThreadSanitizer ? 2'000 : 20'000;
  {
    Tbase_Thread_pool pool;
    pool.SetPool_Size(4);
    std::vector<PostedTask*> tasks;
    for (int i = 0; i < kTasks; ++i) {
      tasks.push_back(new PostedTask(s));
      pool.Add_task(tasks.back());
    }
    std::vector<std::thread> th;
    for (int p = 0; p < posters; ++p) {
      th.emplace_back([&, p] {
        for (int64_t i = 0; i < kPosts; ++i) tasks[static_cast<size_t>((i + p) % kTasks)]->post();
      });
    }
    for (auto& t : th) t.join();
    const int64_t each = kPosts * posters / kTasks;
    EXPECT_TRUE(wait_for([&] {
      for (PostedTask* t : tasks)
        if (t->done.load() != each) return false;
      return true;
    })) << "posted work left undone";
    EXPECT_TRUE(wait_for([&] { return pool.Idle_Task_count() == kTasks; }));
  }
  EXPECT_EQ(s.overlaps.load(), 0);
  EXPECT_EQ(s.destroyed.load(), kTasks);
}

TEST(Tbase_Thread_pool, ManyTasksOfAHundredStepsEachStepOnce) {
  // Sized for sanitizer builds (every build of the tests has one): 5,000 tasks of 100
  // steps per core (up to four), a quarter of that under ThreadSanitizer.
  const int kTasks = (kThreadSanitizer ? 1250 : 5000) * qelt::testing::stress_threads(4);
  constexpr int kSteps = 100;
  Shared s;
  {
    Tbase_Thread_pool pool;
    pool.SetPool_Size(16);
    pool.SetLowDelayMode(true);
    for (int i = 0; i < kTasks; ++i) pool.Add_task(new StepTask(s, kSteps));
    ASSERT_TRUE(wait_for([&] { return s.destroyed.load() == kTasks; }, 300s))
        << s.destroyed.load() << " tasks ended";
  }
  EXPECT_EQ(s.steps.load(), int64_t{kTasks} * kSteps);
  EXPECT_EQ(s.overlaps.load(), 0);
  EXPECT_EQ(s.wrong_order.load(), 0);
  EXPECT_EQ(s.done.load(), kTasks);
}

// A task that, on its first step, adds another task to its own pool.
class ParentTask : public StepTask {
 public:
  ParentTask(Shared& s, Tbase_Thread_pool& pool) : StepTask(s, 3), s_(s), pool_(pool) {}
  void Task_Exec() override {
    if (!added_) {
      added_ = true;
      pool_.Add_task(new StepTask(s_, 1));
    }
    StepTask::Task_Exec();
  }

 private:
  Shared& s_;
  Tbase_Thread_pool& pool_;
  bool added_ = false;
};

// Tasks added at once from several threads and from inside tasks, while the owner resizes
// the pool: every task runs to its end (and ThreadSanitizer sees no race).
TEST(Tbase_Thread_pool, AddingFromManyThreadsAndFromTasksWhileResizing) {
  const int kAdders = 4, kEach = kThreadSanitizer ? 100 : 300;
  Shared s;
  {
    Tbase_Thread_pool pool;
    pool.SetPool_Size(4);
    std::atomic<int> adders_done{0};
    std::vector<std::thread> adders;
    for (int a = 0; a < kAdders; ++a) {
      adders.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) pool.Add_task(new ParentTask(s, pool));
        adders_done.fetch_add(1);
      });
    }
    std::thread resizer([&] {
      for (int n = 0; adders_done.load() < kAdders; ++n) pool.SetPool_Size(n % 2 ? 12 : 3);
      pool.SetPool_Size(6);
    });
    for (auto& t : adders) t.join();
    resizer.join();
    const int64_t total = int64_t{kAdders} * kEach * 2;
    ASSERT_TRUE(wait_for([&] { return s.destroyed.load() == total; }, 120s))
        << s.destroyed.load() << " of " << total << " tasks ended";
  }
  EXPECT_EQ(s.overlaps.load(), 0);
  EXPECT_EQ(s.steps.load(), int64_t{kAdders} * kEach * 4);
}

TEST(Tbase_Thread_pool, DestroyedUnderLoad) {
  constexpr int kTasks = 500;
  Shared s;
  auto* pool = new Tbase_Thread_pool;
  pool->SetPool_Size(8);
  std::thread adder([&] {
    for (int i = 0; i < kTasks; ++i) pool->Add_task(new StepTask(s, 1'000'000));
  });
  adder.join();
  ASSERT_TRUE(wait_for([&] { return s.steps.load() > 2000; }, 60s));
  delete pool;  // workers stop after their step; queued tasks are freed
  s.pool_gone = true;
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(s.destroyed.load(), kTasks);
  EXPECT_EQ(s.done.load(), kTasks);
  EXPECT_EQ(s.steps_after_gone.load(), 0);
  EXPECT_EQ(s.overlaps.load(), 0);
}

// Waits on state without sleeping: the rounds below last microseconds.
template <class P>
bool spin_until(P p) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!p()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Worker 2 makes empty steps back to back within one loop pass, so that a park order
// written from another thread lands amid its idle-count updates as often as possible.
template <class Pool>
struct SpinningPool : Pool {
  using Worker = typename Pool::Worker;
  static constexpr int64_t kFailed = INT64_MIN;

  ~SpinningPool() override { this->SetPool_Size(0); }
  void Thread_Exec(TExThread* Sender) override {
    Worker* w = this->worker_of(Sender);
    if (!w || w->idx != 2) return Pool::Thread_Exec(Sender);
    w2.store(w);
    while (!w->stop.load() && !Sender->Terminated()) {
      Pool::Thread_Exec(Sender);
      w->wait_passes = 0;  // each step stands for one pass: no idle wait was slept through
    }
  }

  // Writes a park order to worker 2 as Add_task does, after `delay` turns of a loop so
  // that the orders fall at varied points of its steps, and waits for the worker to
  // park. Returns the idle count it parked with, then wakes it as Add_task does and
  // waits until it steps or parks again.
  int64_t order_park(int delay) {
    Worker& w = *w2.load();
    std::atomic<int> turns{0};
    while (turns.fetch_add(1, std::memory_order_relaxed) < delay) {
    }
    w.p1.store(Tbase_Thread_pool::kParkOrder);
    if (!spin_until([&] { return w.permit.parked(); })) return kFailed;
    const int64_t parked_with = w.p1.load();
    w.p1.store(0);
    w.permit.release();
    if (!spin_until([&] { return w.p1.load() != 0 || w.permit.parked(); })) return kFailed;
    return parked_with;
  }

  std::atomic<Worker*> w2{nullptr};
};

// A worker ordered to park parks at its next empty step with the order in place. Its
// own idle-count update races with the order: one that overwrote the order would step
// on and park only at its long-idle upkeep step, with a count of its own.
template <class Pool>
void park_order_survives_idle_steps() {
  SpinningPool<Pool> pool;
  pool.SetPool_Size(3);
  ASSERT_TRUE(wait_for([&] { return pool.w2.load() != nullptr; }));
  const int kRounds = kThreadSanitizer ? 1000 : 3000;
  int lost = 0;
  for (int r = 0; r < kRounds; ++r) {
    const int64_t parked_with = pool.order_park(r % 97);
    ASSERT_NE(parked_with, SpinningPool<Pool>::kFailed) << "worker 2 stuck in round " << r;
    if (parked_with != Tbase_Thread_pool::kParkOrder) ++lost;
  }
  EXPECT_EQ(lost, 0) << "park orders lost of " << kRounds;
}

TEST(Tbase_Thread_pool, ParkOrderIsNeverLostToAnIdleStep) {
  park_order_survives_idle_steps<Tbase_Thread_pool>();
}

TEST(TQueue_Task_Pool, ParkOrderIsNeverLostToAnIdleStep) {
  park_order_survives_idle_steps<TQueue_Task_Pool>();
}

}  // namespace
}  // namespace qelt
