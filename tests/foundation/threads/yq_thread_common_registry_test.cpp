#include "foundation/threads/yq_thread_common_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/threads/threadfunc.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace qelt {
namespace yq_thread_common_registry_test {

std::atomic<int> g_freed{0};
struct Owned : TObject {
  ~Owned() override { ++g_freed; }
};

TEST(TYQ_Thread_Common, OneObjectPerThreadCleanedAfterSilence) {
  testing::ManualClock clock;
  g_freed = 0;
  TYQ_Thread_Common reg;
  EXPECT_EQ(reg.timeout_Sec(), 1200);
  TYQ_Thread_Common_object* mine = reg.ThisThreadObject();
  EXPECT_EQ(reg.ThisThreadObject(), mine);
  EXPECT_EQ(mine->hit_count.load(), 2);
  EXPECT_EQ(mine->timeout_msec, 1'200'000);
  mine->link.P1 = new Owned;
  mine->link.K2 = 7;
  TYQ_Thread_Common_object* other = nullptr;
  std::thread([&] { other = reg.ThisThreadObject(); }).join();
  EXPECT_NE(other, mine);
  EXPECT_EQ(reg.count(), 2);

  clock.advance(1'200'000);
  EXPECT_EQ(reg.CleanDeactiveObject(), 0);  // not yet past the timeout
  clock.advance(1);
  reg.ThisThreadObject();  // this thread stays active
  EXPECT_EQ(reg.CleanDeactiveObject(), 1);  // only the quiet thread's object
  EXPECT_EQ(g_freed, 0);
  clock.advance(1'300'000);
  EXPECT_EQ(reg.CleanDeactiveObject(), 2);
  EXPECT_EQ(g_freed, 1);
  EXPECT_EQ(mine->link.P1, nullptr);
  EXPECT_EQ(mine->link.K2, 0);
  EXPECT_EQ(reg.CleanDeactiveObject(), 0);  // cleared ones wait another timeout
}

TEST(TYQ_Thread_Common, ASecondRegistryGivesTheThreadItsOwnObject) {
  g_freed = 0;
  auto* a = new TYQ_Thread_Common;
  TYQ_Thread_Common_object* oa = a->ThisThreadObject();
  oa->link.P4 = new Owned;
  delete a;  // frees the object and what it owns
  EXPECT_EQ(g_freed, 1);
  TYQ_Thread_Common b(true);
  EXPECT_TRUE(b.AutoClean());
  TYQ_Thread_Common_object* ob = b.ThisThreadObject();
  EXPECT_EQ(ob->hit_count.load(), 1);  // a new object, not the freed one
  EXPECT_EQ(b.count(), 1);
}

// A thread that moves between two registries finds its own object in each again: one per
// registry, counting every call.
TEST(TYQ_Thread_Common, AThreadMovingBetweenRegistriesKeepsItsObjectInEach) {
  TYQ_Thread_Common a, b;
  TYQ_Thread_Common_object* oa = a.ThisThreadObject();
  TYQ_Thread_Common_object* ob = b.ThisThreadObject();
  EXPECT_NE(oa, ob);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(a.ThisThreadObject(), oa);
    EXPECT_EQ(b.ThisThreadObject(), ob);
  }
  EXPECT_EQ(a.count(), 1);
  EXPECT_EQ(b.count(), 1);
  EXPECT_EQ(oa->hit_count.load(), 4);
  EXPECT_EQ(ob->hit_count.load(), 4);
}

TEST(TYQ_Thread_Common, AutoCleanRunsOnTheFiftiethSecond) {
  testing::ManualClock clock;
  g_freed = 0;
  TYQ_Thread_Common reg(true);
  reg.Settimeout_Sec(1);
  reg.ThisThreadObject()->link.P2 = new Owned;
  // The timer list runs on the tiny-thread pool; step its clock a second at a time. The
  // pool runs its tiny threads one after the other in each pass: three runs of one of our
  // own after a step mean a whole pass that began after the step, the timer list's turn
  // included, has ended. So every step is seen exactly once, and the second of the clean
  // is known exactly.
  std::atomic<int> runs{0};
  auto counter = new_tiny_thread([&runs](TTinyThread*) { runs.fetch_add(1); });
  int seconds = 0;
  while (g_freed == 0 && seconds < 100) {
    clock.advance(1000);
    ++seconds;
    const int seen = runs.load();
    ASSERT_TRUE(testing::wait_for([&] { return runs.load() >= seen + 3; })) << "the pool stopped";
  }
  EXPECT_EQ(g_freed, 1);
  EXPECT_EQ(seconds, 50);
}

}  // namespace
}  // namespace qelt
