/*
 * Checks the toolkit's main-thread task timer, its link table, the ownership between parent and
 * child controls, and the number badge. The timer tests share a fixture that starts the toolkit
 * with a fake timer and a clock moved by hand, so delays are measured in exact milliseconds
 * without real waiting. They first let the idle timer switch itself off, then add tasks and step
 * time forward. The link table outlives a single test, so the tests that fill it empty it with
 * link_free_all.
 */
#include "client/toolkit/yq_fmxui_classes.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/system/ex_funcs_time.h"
#include "support/fake_main_loop.h"
#include "support/fake_main_timer.h"
#include "support/scope_exit.h"
#include "support/test_clock.h"

namespace qelt::yq_fmxui_classes_test {

using testing::FakeMainLoop;
using testing::FakeMainTimer;
using testing::ManualClock;

// The toolkit is given a pointer to the loop's dispatcher; TearDown ends the toolkit before the
// fixture's members are destroyed, so that pointer stays valid.
class FmxTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = std::make_unique<FakeMainTimer>();
    // The raw pointer is taken before ownership moves to the toolkit. It must not be used once the
    // toolkit has ended.
    timer = t.get();
    yq_fmxui_classes_start(std::move(t), &loop.dispatcher);
  }
  // Also runs after tests that have ended the toolkit themselves, so a second end must do no harm.
  void TearDown() override { yq_fmxui_classes_end(); }

  // The main loop, one millisecond at a time.
  void run_for(int64_t ms) {
    for (int64_t i = 0; i < ms; ++i) {
      clock.advance(1);
      // Queued main-loop work runs before the timer is asked, so a switch-on posted there counts
      // in the same millisecond.
      loop.pump();
      // Asked again on each step because a task may end the toolkit midway, and timer may not be
      // touched after that.
      if (fmx_timer_task()) timer->fire_if_due();
    }
  }
  // Past the first tick, which finds no task and leaves the timer off.
  void settle() {
    run_for(TFMX_Timer_Task::kInterval);
    // A failed ASSERT here returns from settle only; the test that called it goes on.
    ASSERT_FALSE(timer->enabled());
  }

  ManualClock clock;
  FakeMainLoop loop;
  FakeMainTimer* timer = nullptr;
};

TEST_F(FmxTimerTest, TimerIsOffWhileNoTaskWaits) {
  EXPECT_EQ(timer->interval(), 30);
  EXPECT_TRUE(timer->enabled());
  settle();
  // At 30 ms a timer left on would tick about 33 times in the next second, so an unchanged count
  // shows it is off.
  const int64_t fired = timer->fired();
  run_for(1000);
  EXPECT_EQ(timer->fired(), fired);
}

TEST_F(FmxTimerTest, ZeroDelayRunsAtTheNextTickNotAtOnce) {
  settle();
  int64_t ran_at = -1;
  const int64_t set_at = tick_msec();
  EXPECT_NE(Proc_SetTimeout(0, [&] { ran_at = tick_msec(); }), 0);
  EXPECT_TRUE(timer->enabled());
  EXPECT_EQ(ran_at, -1);
  run_for(29);
  EXPECT_EQ(ran_at, -1);
  run_for(1);
  EXPECT_EQ(ran_at - set_at, 30);
  EXPECT_FALSE(timer->enabled());
}

TEST_F(FmxTimerTest, DelayIsNeverShortAndAtMostOneTickLate) {
  settle();
  // Each delay starts with the timer off, so ticks fall 30, 60, 90 ms and so on after the call. A
  // delay of 31 misses the first tick and runs at 60, 100 runs at 120 and 250 at 270.
  for (int32_t d : {1, 29, 30, 31, 100, 250}) {
    int64_t ran_at = -1;
    const int64_t set_at = tick_msec();
    Proc_SetTimeout(d, [&] { ran_at = tick_msec(); });
    run_for(d + 2 * TFMX_Timer_Task::kInterval);
    ASSERT_NE(ran_at, -1) << d;
    EXPECT_GE(ran_at - set_at, d) << d;
    EXPECT_LE(ran_at - set_at, d + TFMX_Timer_Task::kInterval) << d;
    EXPECT_FALSE(timer->enabled()) << d;
  }
}

TEST_F(FmxTimerTest, SameDelayRunsInOrderInOneTick) {
  settle();
  std::vector<std::pair<int, int64_t>> runs;
  for (int i = 0; i < 3; ++i) Proc_SetTimeout(50, [&runs, i] { runs.emplace_back(i, tick_msec()); });
  run_for(200);
  ASSERT_EQ(runs.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(runs[i].first, i);
  EXPECT_EQ(runs[0].second, runs[2].second);
}

TEST_F(FmxTimerTest, CancelledTaskNeverRunsAndTheTimerStops) {
  settle();
  bool cancelled_ran = false;
  int others = 0;
  const int64_t h = Proc_SetTimeout(50, [&] { cancelled_ran = true; });
  const int64_t done = Proc_SetTimeout(10, [&] { ++others; });
  fmx_timer_task()->Remove_Task(h);
  run_for(200);
  EXPECT_FALSE(cancelled_ran);
  EXPECT_EQ(others, 1);
  EXPECT_EQ(fmx_timer_task()->Task_Count(), 0);
  EXPECT_FALSE(timer->enabled());
  // A handle whose task has run and gone touches nothing else.
  Proc_SetTimeout(10, [&] { ++others; });
  // Were the old handle used again for the new task, this would remove that task and others would
  // stay at 1.
  fmx_timer_task()->Remove_Task(done);
  run_for(100);
  EXPECT_EQ(others, 2);
}

TEST_F(FmxTimerTest, RepeatingTaskRunsEveryPeriodUntilItClearsItsFlag) {
  settle();
  std::vector<int64_t> at;
  Proc_SetTimeout(100, [&](bool& repeat) {
    at.push_back(tick_msec());
    // The size is read after the push, so runs 1 to 3 keep the flag and run 4 clears it. With 30
    // ms ticks a period of 100 comes out as 120.
    repeat = at.size() < 4;
  });
  run_for(1000);
  ASSERT_EQ(at.size(), 4u);
  for (size_t i = 1; i < at.size(); ++i) {
    EXPECT_GE(at[i] - at[i - 1], 100);
    EXPECT_LE(at[i] - at[i - 1], 100 + TFMX_Timer_Task::kInterval);
  }
  EXPECT_FALSE(timer->enabled());
  const int64_t fired = timer->fired();
  run_for(500);
  EXPECT_EQ(timer->fired(), fired);
}

TEST_F(FmxTimerTest, RaisingProcedureStopsNeitherLaterTasksNorTheTimer) {
  settle();
  std::vector<std::string> log;
  Proc_SetTimeout(20, [&] {
    log.push_back("raise");
    throw std::runtime_error("boom");
  });
  // Due on the same tick as the raising task, so it shows that the pass goes on; the 200 ms task
  // shows that later ticks still come.
  Proc_SetTimeout(20, [&] { log.push_back("after"); });
  Proc_SetTimeout(200, [&] { log.push_back("later"); });
  run_for(400);
  EXPECT_EQ(log, (std::vector<std::string>{"raise", "after", "later"}));
  EXPECT_FALSE(timer->enabled());
}

TEST_F(FmxTimerTest, EndDropsQueuedTasksUnrunAndRefusesNewOnes) {
  settle();
  bool ran = false;
  Proc_SetTimeout(50, [&] { ran = true; });
  Proc_SetTimeout(0, [&](bool&) { ran = true; });
  yq_fmxui_classes_end();
  run_for(200);
  EXPECT_FALSE(ran);
  EXPECT_EQ(fmx_timer_task(), nullptr);
  // 0 stands for a refused task, which is why an accepted one must return something else.
  EXPECT_EQ(Proc_SetTimeout(0, [&] { ran = true; }), 0);
}

TEST_F(FmxTimerTest, TaskMayEndTheToolkitInsideItsOwnPass) {
  settle();
  bool second = false;
  Proc_SetTimeout(10, [] { yq_fmxui_classes_end(); });
  // Due on the same tick as the task that ends the toolkit, so the running pass must drop it
  // rather than carry on.
  Proc_SetTimeout(10, [&] { second = true; });
  run_for(100);
  EXPECT_EQ(fmx_timer_task(), nullptr);
  EXPECT_FALSE(second);
}

// ---------------------------------------------------------------- link table

struct Widget : TYQ_Link_Object {
  // Counts live widgets in the caller's int, which must outlive them.
  explicit Widget(int* alive) : alive_(alive) { ++*alive_; }
  ~Widget() override { --*alive_; }
  int* alive_;
};

TEST(FmxLinkTable, Cases) {
  int alive = 0;
  int control = 0;
  const uint64_t k = link_key(&control);
  auto a = std::make_shared<Widget>(&alive);
  auto b = std::make_shared<Widget>(&alive);

  // Key 0 and no object store nothing; unknown keys find and remove nothing.
  link_register(0, a);
  link_register(k, nullptr);
  EXPECT_EQ(link_lookup(0), nullptr);
  EXPECT_EQ(link_lookup(k), nullptr);
  link_unregister(k + 5);

  // The identity, +1 and +2 are three entries of one control.
  link_register(k, a);
  link_register(k + 1, b);
  link_register(k + 2, a);
  EXPECT_EQ(link_lookup(k), a);
  EXPECT_EQ(link_lookup(k + 1), b);
  EXPECT_EQ(link_lookup(k + 2), a);
  // Removal goes by exact key: the same widget stays registered under k.
  link_unregister(k + 2);
  EXPECT_EQ(link_lookup(k + 2), nullptr);
  EXPECT_EQ(link_lookup(k), a);

  // Replacing keeps the first widget alive while its creator holds it.
  link_register(k, b);
  EXPECT_EQ(link_lookup(k), b);
  EXPECT_EQ(alive, 2);

  // The table's references go at the end; widgets nobody else holds go with them.
  std::weak_ptr<Widget> wa = a, wb = b;
  a.reset();  // replaced and unregistered: nothing else holds it
  EXPECT_TRUE(wa.expired());
  b.reset();  // still registered twice
  EXPECT_FALSE(wb.expired());
  link_free_all();
  EXPECT_EQ(link_lookup(k), nullptr);
  EXPECT_EQ(link_lookup(k + 1), nullptr);
  EXPECT_TRUE(wa.expired());
  EXPECT_TRUE(wb.expired());
  EXPECT_EQ(alive, 0);
}

TEST(FmxScene, ParentHoldsChildrenAndLetsGoOnMoveAndEnd) {
  auto a = std::make_shared<TFmxRectangle>();
  auto b = std::make_shared<TFmxRectangle>();
  std::weak_ptr<TFmxControl> weak;
  TFmxText* kept = nullptr;
  std::shared_ptr<TFmxText> held;
  {
    auto t = std::make_shared<TFmxText>();
    weak = t;
    t->SetParent(a.get());
    held = std::make_shared<TFmxText>();
    held->SetParent(a.get());
    kept = t.get();
  }
  EXPECT_FALSE(weak.expired());  // the parent holds it
  // No shared_ptr outside the scene holds this text, so it must survive the step from one parent
  // to the other.
  kept->SetParent(b.get());
  EXPECT_EQ(a->Children().size(), 1u);
  ASSERT_EQ(b->Children().size(), 1u);
  EXPECT_EQ(kept->Parent(), b.get());
  b.reset();
  EXPECT_TRUE(weak.expired());
  a.reset();
  EXPECT_EQ(held->Parent(), nullptr);  // outlived its parent
}

TEST(FmxNotifyNumber, Cases) {
  auto parent = std::make_shared<TFmxRectangle>();
  auto b = TYQ_Notify_Number::Create_Link(parent.get(), 40, 2);
  // Empties the table even when an ASSERT leaves the test early.
  testing::ScopeExit release([] { link_free_all(); });
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Parent(), parent.get());
  EXPECT_EQ(b->FText->Parent(), b.get());
  EXPECT_EQ(TYQ_Notify_Number::Get_link(parent.get()), b);
  EXPECT_EQ(TYQ_Notify_Number::Get_link(nullptr), nullptr);
  // The badge is not stored under the parent's plain key, which stays free for another entry.
  EXPECT_EQ(link_lookup(link_key(parent.get())), nullptr);
  EXPECT_EQ(b->Width, 18);
  EXPECT_EQ(b->Height, 18);
  EXPECT_EQ(b->X, 40);
  EXPECT_EQ(b->Y, 2);
  EXPECT_EQ(b->FillColor, 0xffff0000u);
  EXPECT_EQ(b->StrokeKind, TBrushKind::None);
  EXPECT_EQ(b->FText->FontColor, 0xfefefefeu);
  EXPECT_EQ(b->FText->FontSize, 11);
  EXPECT_FALSE(b->Visible);

  // 99 is the last count shown in digits and 100 the first shown as dots; zero and below hide the
  // badge, and their null text skips the text check. The closing 7 shows that digits return after
  // dots.
  struct Case {
    int32_t n;
    bool visible;
    const char* text;
  } cases[] = {{1, true, "1"}, {99, true, "99"}, {0, false, nullptr}, {100, true, "..."},
               {-3, false, nullptr}, {2147483647, true, "..."}, {7, true, "7"}};
  for (const Case& c : cases) {
    b->SetNumber(c.n);
    EXPECT_EQ(b->Number(), c.n);
    EXPECT_EQ(b->Visible, c.visible) << c.n;
    if (c.text) {
      EXPECT_EQ(b->FText->Text, c.text) << c.n;
    }
  }

  TYQ_Notify_Number::Remove_Link(parent.get());
  EXPECT_EQ(TYQ_Notify_Number::Get_link(parent.get()), nullptr);
  // The parent still holds its badge.
  ASSERT_EQ(parent->Children().size(), 1u);
  EXPECT_EQ(parent->Children()[0].get(), b.get());
}

}  // namespace qelt::yq_fmxui_classes_test
