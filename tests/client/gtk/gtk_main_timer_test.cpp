// The toolkit's timer list on GLib's own main loop (no display needed): timeouts measured
// against the monotonic clock, and the timer's source gone once nothing waits.
#include "client/gtk/gtk_main_timer.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "client/gtk/gtk_platform.h"
#include "foundation/system/ex_funcs_time.h"

namespace qelt::gtk_main_timer_test {

using Clock = std::chrono::steady_clock;

// Iterates the default context until pred holds or the limit passes; a guard source keeps
// an iteration from blocking once the toolkit's timer is off.
template <class Pred>
bool iterate_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = Clock::now() + limit;
  const guint guard = g_timeout_add(250, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!pred() && Clock::now() < end) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(guard);
  return pred();
}

struct Shot {
  Clock::time_point set_real;
  int64_t set_tick = 0;
  Clock::time_point ran_real;
  int64_t ran_tick = -1;
};

class GtkMainTimer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = std::make_unique<TGtkMainTimer>();
    timer = t.get();
    yq_fmxui_classes_start(std::move(t), &loop.dispatcher());
  }
  void TearDown() override { yq_fmxui_classes_end(); }

  TGtkMainDispatcher loop;
  TGtkMainTimer* timer = nullptr;
};

TEST_F(GtkMainTimer, HundredMillisecondTimeoutNeverFiresEarly) {
  EXPECT_EQ(timer->interval(), 30);
  // The first tick finds nothing and leaves the timer off.
  ASSERT_TRUE(iterate_until([&] { return !timer->enabled(); }));

  // Set at different phases of the 30 ms tick: some while the timer is off, some from inside
  // a running pass, some between ticks.
  std::vector<Shot> shots(12);
  size_t next = 0;
  auto set_one = [&] {
    Shot& s = shots[next++];
    s.set_real = Clock::now();
    s.set_tick = tick_msec();
    ASSERT_NE(Proc_SetTimeout(100, [&s] {
                s.ran_real = Clock::now();
                s.ran_tick = tick_msec();
              }),
              0);
  };
  for (int round = 0; round < 4; ++round) {
    set_one();
    const auto pause = Clock::now() + std::chrono::milliseconds(7 * round + 3);
    ASSERT_TRUE(iterate_until([&] { return Clock::now() >= pause; }));
    set_one();
    Proc_SetTimeout(round * 11, [&] { set_one(); });
    const size_t want = next + 1;
    ASSERT_TRUE(iterate_until([&] { return next >= want && shots[want - 1].ran_tick >= 0; }));
  }
  ASSERT_TRUE(iterate_until([&] {
    for (size_t i = 0; i < next; ++i) {
      if (shots[i].ran_tick < 0) return false;
    }
    return true;
  }));
  for (size_t i = 0; i < next; ++i) {
    const Shot& s = shots[i];
    EXPECT_GE(s.ran_tick - s.set_tick, 100) << i;
    // The toolkit's clock counts whole milliseconds: a timeout set late in one millisecond
    // may run up to one millisecond short of 100 by a finer clock, never more.
    EXPECT_GT(std::chrono::duration_cast<std::chrono::microseconds>(s.ran_real - s.set_real).count(), 99000) << i;
  }
  // Nothing waits: the timer's source is gone.
  ASSERT_TRUE(iterate_until([&] { return !timer->enabled(); }));
}

TEST_F(GtkMainTimer, AddFromAnotherThreadSwitchesTheTimerOnThroughTheLoop) {
  ASSERT_TRUE(iterate_until([&] { return !timer->enabled(); }));
  bool ran = false;
  bool on_main = false;
  const std::thread::id main_id = std::this_thread::get_id();
  int64_t handle = 0;
  std::thread adder([&] {
    handle = Proc_SetTimeout(100, [&] {
      ran = true;
      on_main = std::this_thread::get_id() == main_id;
    });
  });
  adder.join();
  EXPECT_NE(handle, 0);
  // The switch-on waits for the loop; the adder did not.
  EXPECT_FALSE(timer->enabled());
  ASSERT_TRUE(iterate_until([&] { return ran; }));
  EXPECT_TRUE(on_main);
  ASSERT_TRUE(iterate_until([&] { return !timer->enabled(); }));
}

TEST_F(GtkMainTimer, TaskMayEndTheToolkitInsideItsOwnTick) {
  ASSERT_TRUE(iterate_until([&] { return !timer->enabled(); }));
  bool ended = false;
  Proc_SetTimeout(0, [&] {
    yq_fmxui_classes_end();
    ended = true;
  });
  ASSERT_TRUE(iterate_until([&] { return ended; }));
  EXPECT_EQ(fmx_timer_task(), nullptr);
  // A few more iterations: no source of the freed timer is left to fire.
  const auto until = Clock::now() + std::chrono::milliseconds(100);
  EXPECT_TRUE(iterate_until([&] { return Clock::now() >= until; }));
}

}  // namespace qelt::gtk_main_timer_test
