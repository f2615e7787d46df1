// The older task pool with tasks added at once from several threads and from inside tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "foundation/threads/thread_pool.h"
#include "support/sanitizer.h"
#include "support/wait.h"

namespace qelt::thread_pool {
namespace thread_pool_threads_test {

using namespace std::chrono_literals;
using qelt::testing::kThreadSanitizer;
using qelt::testing::wait_for;

struct Counts {
  std::atomic<int> steps{0}, destroyed{0};
};

class Task : public TTaskBase {
 public:
  Task(Counts& c, Tbase_Thread_pool* pool, int steps) : c_(c), pool_(pool), left_(steps) {
    on_Destroy = [&c](TTaskBase*) { c.destroyed.fetch_add(1); };
  }
  int tag = 0;  // free for the test
  void Task_Exec() override {
    c_.steps.fetch_add(1);
    if (pool_) {
      Tbase_Thread_pool* p = pool_;
      pool_ = nullptr;
      p->Add_task(new Task(c_, nullptr, 1));  // a task adding a task to its own pool
    }
    if (--left_ == 0) SetActive(false);
  }

 private:
  Counts& c_;
  Tbase_Thread_pool* pool_;
  int left_;
};

TEST(OldThreadPool, AddingFromManyThreadsAndFromTasks) {
  const int kAdders = 4, kEach = kThreadSanitizer ? 50 : 150;
  Counts c;
  {
    Tbase_Thread_pool pool(false, 6);
    std::vector<std::thread> adders;
    for (int a = 0; a < kAdders; ++a) {
      adders.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) pool.Add_task(new Task(c, &pool, 3));
      });
    }
    for (auto& t : adders) t.join();
    ASSERT_TRUE(wait_for([&] { return c.destroyed.load() == kAdders * kEach * 2; }, 120s))
        << c.destroyed.load();
    EXPECT_LE(pool.Thread_count(), 6);
  }
  EXPECT_EQ(c.steps.load(), kAdders * kEach * 4);
}

TEST(OldQueueTaskPool, IdleWorkersAreWokenForEveryTask) {
  // Each producer adds one task and waits until it has run, so the workers run out of
  // work and go to sleep between tasks; a task whose wake got lost would never run.
  constexpr int kProducers = 4;
  const int rounds = kThreadSanitizer ? 100 : 500;
  Counts c;
  std::vector<std::atomic<int>> ran(kProducers);
  {
    TQueue_Task_Pool pool(
        [&](TTaskBase* t, TCommonSession*) {
          ran[static_cast<Task*>(t)->tag].fetch_add(1);
          t->Destroy();
        },
        nullptr, 4);
    std::atomic<int> stuck{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 1; i <= rounds; ++i) {
          auto* t = new Task(c, nullptr, 1);
          t->tag = p;
          pool.Add_task(t);
          if (!wait_for([&] { return ran[p].load() == i; }, 20s)) {
            stuck.fetch_add(1);
            return;
          }
        }
      });
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(stuck.load(), 0);
  }
  EXPECT_EQ(c.destroyed.load(), kProducers * rounds);
}

}  // namespace
}  // namespace qelt
