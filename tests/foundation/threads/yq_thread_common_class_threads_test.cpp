// Owners handing work to parking workers: nothing queued is ever left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "foundation/containers/ext_list_2.h"
#include "foundation/process/ex_funcs_process.h"
#include "foundation/threads/yq_thread_common_class.h"
#include "foundation/threads/yq_thread_common_class_park.h"
#include "support/sanitizer.h"
#include "support/stress.h"
#include "support/wait.h"

namespace qelt {
namespace yq_thread_common_class_threads_test {

using namespace std::chrono_literals;

using qelt::testing::kThreadSanitizer;

TEST(ParkPermit, PermitsGivenBeforeTheParkAreKeptAndDoNotAddUp) {
  detail::ParkPermit p;
  p.release();
  p.release();
  EXPECT_TRUE(p.park([] { return true; }));   // taken although the caller gives up
  EXPECT_FALSE(p.park([] { return true; }));  // the second release left nothing
  EXPECT_FALSE(p.parked());
}

TEST(ParkPermit, PingPongLosesNoWake) {
  // Two threads park on each other's permit in turn, so every release races the other
  // side's park. A lost wake shows as a park that lasts until its 3 s poll.
  constexpr int kRounds = kThreadSanitizer ? 5'000 : 20'000;
  constexpr auto kPoll = 3s;
  detail::ParkPermit to_worker, to_main;
  std::atomic<int> slow{0}, failed{0};
  auto park = [&](detail::ParkPermit& p) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!p.park([] { return false; }, kPoll)) failed.fetch_add(1);
    if (std::chrono::steady_clock::now() - t0 >= kPoll - 500ms) slow.fetch_add(1);
  };
  std::thread worker([&] {
    for (int i = 0; i < kRounds; ++i) {
      park(to_worker);
      to_main.release();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    to_worker.release();
    park(to_main);
  }
  worker.join();
  EXPECT_EQ(slow.load(), 0);
  EXPECT_EQ(failed.load(), 0);
}

TEST(ParkPermit, AParkWithoutPollsWakesOnlyForItsRelease) {
  // A parked worker of an idle pool must cost nothing: no time-outs between its give-up
  // looks. With a 100 ms poll the give-up would be asked about four times in 350 ms.
  detail::ParkPermit p;
  std::atomic<int> looks{0};
  std::atomic<bool> took{false};
  std::thread worker([&] {
    took = p.park([&] {
      looks.fetch_add(1);
      return false;
    }, detail::ParkPermit::kNoPoll);
  });
  ASSERT_TRUE(qelt::testing::wait_for([&] { return p.parked(); }));
  qelt::testing::wait_for([] { return false; }, 350ms);  // the window in which nothing may happen
  EXPECT_EQ(looks.load(), 1);
  p.release();
  worker.join();
  EXPECT_TRUE(took.load());
  EXPECT_LE(looks.load(), 2);
}

TEST(TYQ_New_Thread, HandOffsFromFourOwnersToThirtyWorkersAreNeverLost) {
  // A quarter of a million hand-offs per core (up to four), a quarter of that under
  // ThreadSanitizer, which is several times slower.
  const intptr_t kItems = (kThreadSanitizer ? 62'500 : 250'000) * qelt::testing::stress_threads(4);
  constexpr int kOwners = 4, kWorkers = 30;
  TYQ_FIFO_Pool queue;
  std::vector<std::atomic<uint8_t>> seen(kItems);
  std::atomic<intptr_t> done{0};
  std::vector<TYQ_New_ThreadRef> workers;
  for (int i = 0; i < kWorkers; ++i) {
    TYQ_New_ThreadRef w = TYQ_New_Thread::Create();
    w->SetRecyleMsec(1);
    w->Setidx(i);
    w->SetonGetNewTask([&]() -> void* {
      void* p = nullptr;
      queue.Pop_Data_out(p);
      return p;
    });
    w->SetonExec([&](TYQ_New_Thread*, void*& task) {
      seen[reinterpret_cast<intptr_t>(task) - 1].fetch_add(1);
      done.fetch_add(1);
    });
    workers.push_back(w);
  }
  // The owners' rule: queue the work, then Start a worker that has been parked long
  // enough. When there is none, a worker that is not parked will ask the queue again
  // before it parks; only when every worker is parked does the owner wait for one.
  auto hand_off = [&] {
    for (;;) {
      for (const TYQ_New_ThreadRef& w : workers) {
        if (w->isAvaliable()) {
          w->Start();
          return;
        }
      }
      for (const TYQ_New_ThreadRef& w : workers) {
        if (!w->isParked()) return;
      }
      std::this_thread::yield();
    }
  };
  std::vector<std::thread> owners;
  for (int o = 0; o < kOwners; ++o) {
    owners.emplace_back([&, o] {
      for (intptr_t i = o; i < kItems; i += kOwners) {
        queue.push(reinterpret_cast<void*>(i + 1), nullptr, 0, false);
        hand_off();
      }
    });
  }
  for (auto& t : owners) t.join();
  EXPECT_TRUE(qelt::testing::wait_for([&] { return done.load() == kItems; }, 120s));
  EXPECT_EQ(done.load(), kItems);
  EXPECT_EQ(queue.count(), 0);
  for (TYQ_New_ThreadRef& w : workers) TYQ_New_Thread::CloseAndNil(w);
  intptr_t bad = 0;
  for (auto& s : seen) bad += s.load() != 1;
  EXPECT_EQ(bad, 0);
}

// A worker made while the shutdown drains the workers (here by a thread a closing
// worker's step starts) is its maker's to set up until the maker starts or closes it: the
// drain, given time, leaves it alone, then closes it once let go.
TEST(TYQ_New_Thread, AShutdownLeavesAWorkerMadeWhileItDrainsToItsMaker) {
  for (const bool start : {true, false}) {
    SCOPED_TRACE(start ? "started" : "closed unstarted");
    std::atomic<bool> given{false}, made{false}, untouched{false};
    std::thread maker;
    int token = 0;
    TYQ_New_ThreadRef outer = TYQ_New_Thread::Create();
    outer->SetsingleTaskMode(true);
    outer->SetonGetNewTask([&]() -> void* { return given.exchange(true) ? nullptr : &token; });
    outer->SetonExec([&](TYQ_New_Thread* self, void*&) {
      // The drain closes this worker and waits for this step, which ends once the new
      // worker exists: the drain then finds it.
      qelt::testing::wait_for([&] { return self->Terminated(); });
      maker = std::thread([&] {
        TYQ_New_ThreadRef late = TYQ_New_Thread::Create();
        made = true;
        untouched = !qelt::testing::wait_for([&] { return !late.alive(); }, 300ms);
        if (!untouched) return;  // already freed: touching it would be the fault
        if (start) {
          late->SetonExec([](TYQ_New_Thread*, void*&) {});
          late->Start();
        } else {
          late.Close();
        }
      });
      qelt::testing::wait_for([&] { return made.load(); });
    });
    outer->Start();
    ASSERT_TRUE(qelt::testing::wait_for([&] { return given.load(); }));
    const auto t0 = std::chrono::steady_clock::now();
    process_shutdown();
    const auto took = std::chrono::steady_clock::now() - t0;
    maker.join();
    EXPECT_TRUE(untouched.load());
    EXPECT_EQ(TYQ_New_Thread::live_count(), 0);
    EXPECT_LT(took, 5s);  // a hold never let go would keep the drain its full 10 s
    process_startup();
  }
}

}  // namespace
}  // namespace qelt
