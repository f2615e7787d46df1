#include "client/toolkit/yq_fmxui_classes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "foundation/system/ex_funcs_time.h"
#include "support/fake_main_loop.h"
#include "support/fmx_toolkit_rig.h"
#include "support/fake_main_timer.h"
#include "support/scope_exit.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace qelt::yq_fmxui_classes_threads_test {

using testing::FakeMainLoop;
using testing::FakeMainTimer;
using testing::ManualClock;

class FmxTimerThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = std::make_unique<FakeMainTimer>();
    timer = t.get();
    yq_fmxui_classes_start(std::move(t), &loop.dispatcher);
    run_for(TFMX_Timer_Task::kInterval);
  }
  void TearDown() override { yq_fmxui_classes_end(); }

  void run_for(int64_t ms) {
    for (int64_t i = 0; i < ms; ++i) {
      clock.advance(1);
      loop.pump();
      if (fmx_timer_task()) timer->fire_if_due();
    }
  }

  ManualClock clock;
  FakeMainLoop loop;
  FakeMainTimer* timer = nullptr;
};

// A task running in a pass on the main thread waits for another thread that adds a task.
// Were the switch-on a synchronous call onto the main thread, the adder would wait for the
// main thread and the main thread for the adder.
TEST_F(FmxTimerThreads, AddFromAnotherThreadDuringAPassNeverWaitsForTheMainThread) {
  std::atomic<bool> adder_done{false};
  std::atomic<int> added_ran{0};
  bool waited = false;
  std::thread adder;
  testing::ScopeExit join([&] {
    if (adder.joinable()) adder.join();
  });
  Proc_SetTimeout(0, [&] {
    adder = std::thread([&] {
      Proc_SetTimeout(0, [&] { added_ran.fetch_add(1); });
      adder_done.store(true);
    });
    waited = testing::wait_for([&] { return adder_done.load(); }, std::chrono::seconds(30));
  });
  run_for(TFMX_Timer_Task::kInterval);
  ASSERT_TRUE(waited);
  run_for(3 * TFMX_Timer_Task::kInterval);
  EXPECT_EQ(added_ran.load(), 1);
  EXPECT_FALSE(timer->enabled());
}

// While the timer is off, an add from another thread returns at once and the main thread,
// once it runs its queue, switches the timer on.
TEST_F(FmxTimerThreads, AddFromAnotherThreadSwitchesTheTimerOnThroughTheMainLoop) {
  ASSERT_FALSE(timer->enabled());
  std::atomic<int> ran{0};
  std::thread adder([&] { Proc_SetTimeout(0, [&] { ran.fetch_add(1); }); });
  adder.join();
  EXPECT_FALSE(timer->enabled());
  ASSERT_TRUE(loop.pump_after_wake());
  EXPECT_TRUE(timer->enabled());
  run_for(TFMX_Timer_Task::kInterval);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_FALSE(timer->enabled());
}

// Many adders against a running main loop: every task runs once, on the main thread.
TEST_F(FmxTimerThreads, ConcurrentAddsAllRunOnTheMainThread) {
  constexpr int kThreads = 4, kEach = 50;
  const auto main_id = std::this_thread::get_id();
  std::atomic<int> ran{0}, off_main{0}, started{0};
  std::vector<std::thread> adders;
  testing::ScopeExit join([&] {
    for (auto& t : adders) t.join();
  });
  for (int i = 0; i < kThreads; ++i) {
    adders.emplace_back([&] {
      started.fetch_add(1);
      for (int j = 0; j < kEach; ++j) {
        Proc_SetTimeout(j % 3 * 10, [&] {
          if (std::this_thread::get_id() != main_id) off_main.fetch_add(1);
          ran.fetch_add(1);
        });
      }
    });
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ran.load() < kThreads * kEach && std::chrono::steady_clock::now() < end) run_for(1);
  EXPECT_EQ(ran.load(), kThreads * kEach);
  EXPECT_EQ(off_main.load(), 0);
}

}  // namespace qelt::yq_fmxui_classes_threads_test

namespace qelt::yq_fmxui_classes_threads_test {

// The waiting popup from a worker: the work runs on the main thread while the worker
// waits; the popup's spinner then turns on the main thread.
TEST(FmxWaitingPopupThreads, ShowMeFromAWorkerRunsOnTheMainThread) {
  testing::FmxToolkitRig rig;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    TYQ_Waiting_Popup::ShowMe(true, "busy");
    done.store(true);
  });
  testing::ScopeExit join([&] {
    rig.loop.dispatcher.shutdown();
    if (worker.joinable()) worker.join();
  });
  ASSERT_TRUE(rig.loop.pump_until([&] { return done.load(); }));
  TYQ_Waiting_Popup* p = TYQ_Waiting_Popup::Instance();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->BK->Visible);
  EXPECT_EQ(p->text_label->Text, "busy");
  ASSERT_TRUE(rig.run_until([&] { return p->img->RotationAngle != 0; }, 1000));
}

}  // namespace qelt::yq_fmxui_classes_threads_test
