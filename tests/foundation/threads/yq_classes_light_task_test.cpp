/*
 * Checks a pool that steps light tasks, by hand through Execute when built with false and by
 * itself when built with true. add_task gives the slot index, or -1 when it refuses. An accepted
 * task belongs to the pool, which frees it once inactive or at its own end; a refused newcomer
 * stays with its caller.
 */
#include "foundation/threads/yq_classes_light_task.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/wait.h"

namespace qelt {
namespace yq_classes_light_task_test {

std::atomic<int> g_freed{0};

class Light : public TYQ_Light_Task {
 public:
  explicit Light(int key = 0) : key_(key) {}
  ~Light() override {
    SetActive(false);
    g_freed.fetch_add(1);
  }
  bool is_same_task(TYQ_Light_Task* other) override {
    auto* o = dynamic_cast<Light*>(other);
    // Key 0 matches nothing, so keyless tasks can fill the table without counting as duplicates.
    return key_ && o && o->key_ == key_;
  }
  void Execute() override { steps.fetch_add(1); }
  std::atomic<int> steps{0};

 private:
  int key_;
};

TEST(TYQ_Light_Task_pool, SlotsDuplicatesAndFreeing) {
  g_freed = 0;
  {
    TYQ_Light_Task_pool pool(false);
    EXPECT_EQ(pool.add_task(nullptr), -1);
    auto* a = TYQ_Light_Task_pool::Create_Task<Light>();
    auto* b = new Light(7);
    a->SetActive(true);
    b->SetActive(true);
    EXPECT_EQ(pool.add_task(a), 0);
    EXPECT_EQ(pool.add_task(a), -1);  // already there: stays in slot 0
    EXPECT_EQ(a->idx(), 0);
    EXPECT_EQ(pool.add_task(b), 1);
    Light twin(7);
    EXPECT_EQ(pool.add_task(&twin), -1);  // b says it is the same task
    EXPECT_EQ(pool.len(), 2);
    pool.Execute();
    EXPECT_EQ(a->steps.load(), 1);
    a->SetActive(false);
    pool.Execute();  // a is freed, its slot reused next
    EXPECT_EQ(g_freed.load(), 1);
    EXPECT_EQ(pool.len(), 1);
    auto* c = new Light;
    c->SetActive(true);
    EXPECT_EQ(pool.add_task(c), 0);
    // Still 2, because c took over slot 0 instead of opening slot 2.
    EXPECT_EQ(pool.max(), 2);
  }
  EXPECT_EQ(g_freed.load(), 4);  // b and c with the pool, twin with this scope
}

TEST(TYQ_Light_Task_pool, TableOf256RefusesTheNext) {
  TYQ_Light_Task_pool pool(false);
  for (int i = 0; i < TYQ_Light_Task_pool::kSlots; ++i) ASSERT_EQ(pool.add_task(new Light), i);
  // Lives on the stack, which works only because the full pool refuses it.
  Light extra;
  EXPECT_EQ(pool.add_task(&extra), -1);
  EXPECT_EQ(pool.len(), 256);
}

TEST(TYQ_Light_Task_pool, ThreadModeStepsTasks) {
  TYQ_Light_Task_pool pool(true);
  auto* t = new Light;
  t->SetActive(true);
  pool.add_task(t);
  // t stays active, so the pool keeps it alive while this thread reads steps.
  EXPECT_TRUE(testing::wait_for([&] { return t->steps.load() >= 5; })) << t->steps.load();
}

}  // namespace
}  // namespace qelt
