// The switch of the active-object bases under threads that flip it at once, and the report
// of an object destroyed while still on.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/threads/guarded_call.h"
#include "foundation/threads/threadfunc.h"
#include "foundation/threads/yq_classes_active.h"
#include "support/sanitizer.h"
#include "support/stress.h"

namespace qelt {
namespace yq_classes_active_threads_test {

struct Counting : TActive_Base_Class {
  std::atomic<int> on{0}, off{0};
  void Activate() override { on.fetch_add(1); }
  void Deactivate() override { off.fetch_add(1); }
  ~Counting() override { SetActive(false); }
};

struct CountingThread : TActiveThread_Base_Class {
  CountingThread() : TActiveThread_Base_Class(false) {}
  std::atomic<int> on{0}, off{0};
  void Activate() override { on.fetch_add(1); }
  void Deactivate() override { off.fetch_add(1); }
  ~CountingThread() override { SetActive(false); }
};

// Threads that switch one object on (then off) at the same moment: exactly one of them
// runs Activate (then Deactivate).
template <class T>
void race_the_switch() {
  // One thread per core (up to four): more would spin in turn on a small machine instead
  // of reaching the switch together.
  const int kThreads = qelt::testing::stress_threads(4);
  // Thread starts are slow under ThreadSanitizer: fewer rounds there.
  const int kRounds = qelt::testing::kThreadSanitizer ? 25 : 100;
  for (int round = 0; round < kRounds; ++round) {
    T obj;
    for (bool v : {true, false}) {
      std::atomic<int> ready{0};
      std::vector<std::thread> ts;
      for (int i = 0; i < kThreads; ++i) {
        ts.emplace_back([&] {
          ready.fetch_add(1);
          while (ready.load() < kThreads) std::this_thread::yield();
          obj.SetActive(v);
        });
      }
      for (auto& t : ts) t.join();
    }
    ASSERT_EQ(obj.on.load(), 1) << "round " << round;
    ASSERT_EQ(obj.off.load(), 1) << "round " << round;
  }
}

TEST(ActiveSwitch, ConcurrentSwitchRunsActivateOnce) { race_the_switch<Counting>(); }

TEST(ActiveSwitch, ConcurrentSwitchOfTheThreadBaseRunsActivateOnce) {
  race_the_switch<CountingThread>();
}

// A subclass that forgets to switch itself off is reported when it goes, in every build.
struct Forgetful : TActive_Base_Class {
  void Activate() override {}
  void Deactivate() override {}
};
struct ForgetfulLoop : TActiveThread_Base_Class {
  std::atomic<int> passes{0};
  // Without its loop: a pass racing the destruction is the very fault being reported.
  ForgetfulLoop() : TActiveThread_Base_Class(false) {}
  void Execute() override { passes.fetch_add(1); }
};

std::string g_where;
void remember(const char* where, const char*) { g_where = where; }

// Makes an object, switches it on when asked, destroys it: the reports it caused.
template <class T, class... Args>
uint64_t reports_on_destroy(bool switch_on, Args... args) {
  const uint64_t before = guarded_error_count();
  {
    T t(args...);
    if (switch_on) t.SetActive(true);
  }
  return guarded_error_count() - before;
}

TEST(ActiveSwitch, ObjectDestroyedWhileOnIsReported) {
  set_guarded_error_sink(remember);
  EXPECT_EQ(reports_on_destroy<Forgetful>(true), 1u);
  EXPECT_EQ(g_where, "TActive_Base_Class.destroy");
  g_where.clear();
  EXPECT_EQ(reports_on_destroy<ForgetfulLoop>(true), 1u);
  EXPECT_EQ(g_where, "TActiveThread_Base_Class.destroy");
  // Never switched on, or the base class itself (its destructor switches it off): quiet.
  EXPECT_EQ(reports_on_destroy<Forgetful>(false), 0u);
  EXPECT_EQ(reports_on_destroy<ForgetfulLoop>(false), 0u);
  EXPECT_EQ(reports_on_destroy<TActiveThread_Base_Class>(true, true), 0u);
  EXPECT_EQ(reports_on_destroy<TActiveThread_Base_Class>(true, false), 0u);
  set_guarded_error_sink(nullptr);
}

}  // namespace
}  // namespace qelt
