// Timer-task lists in tiny-thread mode under load: lists destroyed while the pool is
// inside their pass, and tasks added, re-armed and removed from other threads meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "foundation/threads/threadfunc_timer.h"
#include "support/wait.h"

namespace qelt {
namespace threadfunc_timer_threads_test {

using namespace std::chrono_literals;

using qelt::testing::wait_for;

TEST(TimerListStress, DestroyedDuringATinyPoolPass) {
  for (int round = 0; round < 100; ++round) {
    auto state = std::make_unique<std::vector<int>>(16, 0);
    std::atomic<bool> in_call{false};
    std::vector<int>* raw = state.get();
    auto list = new_timer_task(true);
    for (int k = 0; k < 4; ++k) {
      list->Add_Task(0, k, [raw, &in_call](int64_t, int64_t, bool&) {
        in_call = true;
        for (int& v : *raw) ++v;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        for (int& v : *raw) ++v;
      });
    }
    ASSERT_TRUE(wait_for([&] { return in_call.load(); }));
    list.reset();   // waits for the pool's pass inside this list
    state.reset();  // a callback still running would now touch freed memory
  }
}

// A tiny-mode list whose own callback drops the last reference to it, on the pool thread.
TEST(TimerListStress, FreedFromItsOwnCallbackOnThePoolThread) {
  for (int round = 0; round < 50; ++round) {
    struct Holder {
      std::shared_ptr<ITimer_Task> list;
      std::atomic<bool> done{false};
    };
    auto h = std::make_shared<Holder>();
    h->list = new_timer_task(true);
    Holder* hp = h.get();
    h->list->Add_Task(0, 0, [hp](int64_t, int64_t, bool&) {
      if (hp->done.load()) return;
      hp->list.reset();
      hp->done = true;
    });
    ASSERT_TRUE(wait_for([&] { return h->done.load(); }));
  }
}

TEST(TimerListStress, OtherThreadsAddRemoveAndReArmWhileThePoolRuns) {
  auto list = std::make_shared<TEX_Timer_Task>(true);
  std::atomic<int64_t> calls{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      std::vector<int64_t> mine;
      for (int i = 0; i < 400 && !stop; ++i) {
        mine.push_back(list->Add_Task(0, w, [&calls](int64_t, int64_t, bool&) { calls.fetch_add(1); }));
        list->Delay_Run(0, [&calls] { calls.fetch_add(1); });
        list->dejet_define(ByteString("jet" + std::to_string(w)),
                           [&calls](const ByteString&, const ByteString&) { calls.fetch_add(1); }, 5);
        list->dejet_update(ByteString("JET" + std::to_string(w)), ByteString(std::to_string(i)));
        if (i % 2 == 1) {
          list->Remove_Task(mine.front());
          mine.erase(mine.begin());
        }
        if (i % 100 == 0) list->Clear();
        (void)list->Task_Count();
        if (i % 20 == 0) std::this_thread::sleep_for(1ms);
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_TRUE(wait_for([&] { return calls.load() > 0; }));
  list.reset();
}

}  // namespace
}  // namespace qelt
