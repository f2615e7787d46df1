// The main-thread dispatcher on a pumped fake loop: the test's thread is the main thread.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "client/window/main_dispatcher.h"
#include "support/fake_main_loop.h"
#include "support/scope_exit.h"
#include "support/wait.h"

namespace qelt {
namespace main_dispatcher_threads_test {

using testing::FakeMainLoop;

TEST(MainDispatcherFifo, CallsFromFourThreadsRunInPostOrderOnTheMainThread) {
  FakeMainLoop loop;
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::mutex order_m;
  std::vector<int> posted;  // the order the queue took them in
  std::vector<int> ran;     // main thread only
  std::atomic<int> off_main{0};
  const std::thread::id main_id = std::this_thread::get_id();
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const int id = t * kEach + i;
        std::lock_guard<std::mutex> g(order_m);
        ASSERT_TRUE(loop.dispatcher.post([&, id] {
          if (std::this_thread::get_id() != main_id) off_main.fetch_add(1);
          ran.push_back(id);
        }));
        posted.push_back(id);
      }
    });
  }
  testing::ScopeExit join([&] {
    for (auto& p : producers) {
      if (p.joinable()) p.join();
    }
  });
  ASSERT_TRUE(loop.pump_until([&] { return ran.size() == kThreads * kEach; }));
  for (auto& p : producers) p.join();
  loop.pump();
  EXPECT_EQ(off_main.load(), 0);
  std::lock_guard<std::mutex> g(order_m);
  EXPECT_EQ(ran, posted);
}

TEST(MainDispatcherFifo, AThrowingCallDoesNotStopTheNextAndWakesAreCoalesced) {
  FakeMainLoop loop;
  std::vector<int> ran;
  loop.dispatcher.post([&] { ran.push_back(1); });
  loop.dispatcher.post([] { throw std::runtime_error("page gone"); });
  loop.dispatcher.post([&] { ran.push_back(3); });
  // One wake for the three: the first post asked for a run, the others found it asked.
  EXPECT_EQ(loop.wakes(), 1);
  EXPECT_EQ(loop.pump(), 3u);
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));
  loop.dispatcher.post([&] { ran.push_back(4); });
  EXPECT_EQ(loop.wakes(), 2);
}

TEST(MainDispatcherFifo, ACallPostedDuringAPassRunsInTheNextPass) {
  FakeMainLoop loop;
  std::vector<int> ran;
  loop.dispatcher.post([&] {
    ran.push_back(1);
    loop.dispatcher.post([&] { ran.push_back(2); });
  });
  EXPECT_EQ(loop.pump(), 1u);
  EXPECT_EQ(ran, (std::vector<int>{1}));
  EXPECT_EQ(loop.pump(), 1u);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(MainDispatcherSync, FromAWorkerItWaitsForTheMainThreadToRunIt) {
  FakeMainLoop loop;
  const std::thread::id main_id = std::this_thread::get_id();
  std::atomic<bool> returned{false};
  std::atomic<bool> ran_on_main{false};
  std::atomic<bool> result{false};
  int value = 0;  // written on the main thread, read by the worker after sync_call returns
  int seen_by_worker = -1;
  std::thread worker([&] {
    result = loop.dispatcher.sync_call([&] {
      ran_on_main = std::this_thread::get_id() == main_id;
      value = 42;
    });
    seen_by_worker = value;
    returned = true;
  });
  testing::ScopeExit join([&] {
    loop.dispatcher.shutdown();
    if (worker.joinable()) worker.join();
  });
  ASSERT_TRUE(loop.pump_until([&] { return returned.load(); }));
  worker.join();
  EXPECT_TRUE(result.load());
  EXPECT_TRUE(ran_on_main.load());
  EXPECT_EQ(seen_by_worker, 42);
}

TEST(MainDispatcherSync, OnTheMainThreadItRunsAtOnceAheadOfTheQueue) {
  FakeMainLoop loop;
  std::vector<int> ran;
  loop.dispatcher.post([&] { ran.push_back(1); });
  EXPECT_TRUE(loop.dispatcher.sync_call([&] { ran.push_back(2); }));
  EXPECT_EQ(ran, (std::vector<int>{2}));
  EXPECT_FALSE(loop.dispatcher.sync_call([] { throw std::runtime_error("x"); }));
  loop.pump();
  EXPECT_EQ(ran, (std::vector<int>{2, 1}));
}

TEST(MainDispatcherSync, ShutdownReleasesAWaitingWorkerWithFalse) {
  FakeMainLoop loop;
  std::atomic<int> state{0};  // 0 waiting, 1 true, 2 false
  std::atomic<bool> ran{false};
  std::thread worker([&] { state = loop.dispatcher.sync_call([&] { ran = true; }) ? 1 : 2; });
  testing::ScopeExit join([&] {
    loop.dispatcher.shutdown();
    if (worker.joinable()) worker.join();
  });
  ASSERT_TRUE(testing::wait_for([&] { return loop.dispatcher.pending() == 1; }));
  loop.dispatcher.shutdown();
  worker.join();
  EXPECT_EQ(state.load(), 2);
  EXPECT_FALSE(ran.load());
  EXPECT_FALSE(loop.dispatcher.post([] {}));
}

TEST(MainDispatcherHold, PostsWaitThroughAModalRunAndRunAfterIt) {
  FakeMainLoop loop;
  std::atomic<int> ran{0};
  std::atomic<bool> sync_done{false};
  std::thread worker;
  testing::ScopeExit join([&] {
    loop.dispatcher.shutdown();
    if (worker.joinable()) worker.join();
  });
  {
    TMainDispatcher::TModalHold hold(loop.dispatcher);
    EXPECT_TRUE(loop.dispatcher.held());
    worker = std::thread([&] {
      loop.dispatcher.post([&] { ran.fetch_add(1); });
      loop.dispatcher.sync_call([&] { ran.fetch_add(1); });
      sync_done = true;
    });
    // The dialog's own loop keeps pumping; nothing queued may run under it.
    ASSERT_TRUE(testing::wait_for([&] { return loop.dispatcher.pending() == 2; }));
    const int64_t wakes_before = loop.wakes();
    EXPECT_EQ(loop.pump(), 0u);
    EXPECT_EQ(ran.load(), 0);
    EXPECT_FALSE(sync_done.load());
    // Nested holds: the outer one still holds when the inner ends.
    { TMainDispatcher::TModalHold inner(loop.dispatcher); }
    EXPECT_EQ(loop.pump(), 0u);
    EXPECT_EQ(loop.wakes(), wakes_before);
  }
  EXPECT_FALSE(loop.dispatcher.held());
  // The end of the hold woke the loop for what waited.
  ASSERT_TRUE(loop.pump_until([&] { return sync_done.load(); }));
  EXPECT_EQ(ran.load(), 2);
  worker.join();
}

TEST(MainDispatcherHold, AHoldTakenByACallLeavesTheRestQueued) {
  FakeMainLoop loop;
  std::vector<int> ran;
  std::optional<TMainDispatcher::TModalHold> hold;
  loop.dispatcher.post([&] {
    ran.push_back(1);
    hold.emplace(loop.dispatcher);
  });
  loop.dispatcher.post([&] { ran.push_back(2); });
  EXPECT_EQ(loop.pump(), 1u);
  EXPECT_EQ(ran, (std::vector<int>{1}));
  hold.reset();
  loop.pump();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(MainDispatcherToken, CallsForAGoneOwnerAreDroppedOthersRun) {
  FakeMainLoop loop;
  std::vector<int> ran;
  auto owner = std::make_unique<TAliveOwner>();
  TAliveOwner other;
  std::thread poster([&] {
    loop.dispatcher.post(owner->token(), [&] { ran.push_back(1); });
    loop.dispatcher.post(other.token(), [&] { ran.push_back(2); });
    loop.dispatcher.post([&] { ran.push_back(3); });
  });
  poster.join();
  owner.reset();  // the window closed before its calls' turn
  EXPECT_EQ(loop.pump(), 2u);
  EXPECT_EQ(ran, (std::vector<int>{2, 3}));
}

TEST(MainDispatcherToken, ASyncCallForAGoneOwnerReturnsFalseWithoutRunning) {
  FakeMainLoop loop;
  TAliveOwner owner;
  const TAliveToken token = owner.token();
  std::atomic<bool> ran{false};
  std::atomic<int> state{0};
  std::thread worker([&] { state = loop.dispatcher.sync_call(token, [&] { ran = true; }) ? 1 : 2; });
  testing::ScopeExit join([&] {
    loop.dispatcher.shutdown();
    if (worker.joinable()) worker.join();
  });
  ASSERT_TRUE(testing::wait_for([&] { return loop.dispatcher.pending() == 1; }));
  owner.revoke();
  loop.pump();
  ASSERT_TRUE(testing::wait_for([&] { return state.load() != 0; }));
  EXPECT_EQ(state.load(), 2);
  EXPECT_FALSE(ran.load());
  // On the main thread too.
  EXPECT_FALSE(loop.dispatcher.sync_call(token, [&] { ran = true; }));
  EXPECT_FALSE(ran.load());
}

}  // namespace main_dispatcher_threads_test
}  // namespace qelt
