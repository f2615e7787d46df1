// The older task pool with tasks added at once from several threads and from inside tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "foundation/thread_pool.h"
#include "support/sanitizer.h"
#include "support/wait.h"

namespace qelt::thread_pool {
namespace {

using namespace std::chrono_literals;
using qelt::testing::kThreadSanitizer;
using qelt::testing::wait_for;

struct Counts {
  std::atomic<int> steps{0}, destroyed{0};
};

// Runs for a set number of steps, and the first step of a task given a pool also queues a one-step
// child there. The child gets a null pool, so the chain stops at one level.
class Task : public TTaskBase {
 public:
  Task(Counts& c, Tbase_Thread_pool* pool, int steps) : c_(c), pool_(pool), left_(steps) {
    on_Destroy = [&c](TTaskBase*) { c.destroyed.fetch_add(1); };
  }
  void Task_Exec() override {
    c_.steps.fetch_add(1);
    if (pool_) {
      Tbase_Thread_pool* p = pool_;
      // Cleared before the add, so the later steps of this task add nothing more.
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
  // Declared outside the pool's block because tasks and their on_Destroy callbacks hold references
  // to it.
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
    // The factor 2 counts each added task and its child: 4 * 150 * 2 = 1200 destructions without
    // the thread sanitizer.
    ASSERT_TRUE(wait_for([&] { return c.destroyed.load() == kAdders * kEach * 2; }, 120s))
        << c.destroyed.load();
    EXPECT_LE(pool.Thread_count(), 6);
  }
  // Three steps of the added task plus one of its child.
  EXPECT_EQ(c.steps.load(), kAdders * kEach * 4);
}

}  // namespace
}  // namespace qelt
