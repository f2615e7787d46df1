#include <pthread.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/threads/threadfunc.h"
#include "foundation/threads/yq_event_bus.h"
#include "foundation/threads/yq_message_hub.h"
#include "support/scope_exit.h"
#include "support/sanitizer.h"
#include "support/stress.h"
#include "support/wait.h"

namespace qelt {
namespace yq_event_bus_threads_test {

// Two consumers share one bus, as the window loop (kind 11, which also runs the reserved
// kinds) and the core (kind 101) share the default bus. Each must get exactly its own
// events, in posting order, while reserved closures run only on the kind-11 side.
TEST(EventBusThreads, TwoFilteredConsumersGetExactlyTheirOwnInOrder) {
  constexpr int kEvents = 10000;
  TYQ_Event_bus bus;
  std::atomic<int> closures{0};
  std::atomic<bool> closure_off_thread{false};
  std::atomic<std::thread::id> window_id{};
  std::atomic<bool> done{false};

  auto consume = [&](const char* name, TYQ_Event_Filter f, int want, std::vector<int64_t>& got) {
    pthread_setname_np(pthread_self(), name);
    if (f.run_reserved) window_id.store(std::this_thread::get_id());
    while (static_cast<int>(got.size()) < want) {
      if (auto h = bus.Take(f)) {
        if (h->cmd != f.kind) break;  // a foreign kind: fail below
        got.push_back(h->Param.p1);
        continue;
      }
      bus.Wait(50);
    }
    if (f.run_reserved) {
      // The last closures may still be queued behind our last event.
      while (closures.load() < kEvents / 100) {
        if (!bus.Take(f)) bus.Wait(50);
      }
    }
  };

  std::vector<int64_t> got11, got101;
  std::thread window([&] { consume("bus-window", {kEvPostedCmd, true}, kEvents / 2, got11); });
  std::thread core([&] { consume("bus-core", {kEvReturnedText, false}, kEvents / 2, got101); });
  std::thread producer([&] {
    pthread_setname_np(pthread_self(), "bus-producer");
    for (int i = 0; i < kEvents; ++i) {
      bus.Put(i % 2 ? kEvReturnedText : kEvPostedCmd, i, ByteString("x"), 0);
      if (i % 100 == 0)
        bus.put([&] {
          ++closures;
          if (std::this_thread::get_id() != window_id.load()) closure_off_thread = true;
        }, 0);
    }
    done = true;
  });
  producer.join();
  window.join();
  core.join();

  ASSERT_EQ(got11.size(), static_cast<size_t>(kEvents / 2));
  ASSERT_EQ(got101.size(), static_cast<size_t>(kEvents / 2));
  for (int i = 0; i < kEvents / 2; ++i) {
    ASSERT_EQ(got11[static_cast<size_t>(i)], 2 * i);
    ASSERT_EQ(got101[static_cast<size_t>(i)], 2 * i + 1);
  }
  EXPECT_EQ(closures.load(), kEvents / 100);
  EXPECT_FALSE(closure_off_thread.load());
  EXPECT_EQ(bus.count(), 0);
}

// Destroying a bus with events ready and delayed frees them all (the leak
// checker of the sanitizer build reports what is not).
TEST(EventBusThreads, ShutdownWithPendingEventsLeaksNothing) {
  auto* bus = new TYQ_Event_bus();
  std::vector<std::thread> ts;
  for (int t = 0; t < 2; ++t)
    ts.emplace_back([bus, t] {
      for (int i = 0; i < 500; ++i) {
        bus->Put(11, i, ByteString(std::string(static_cast<size_t>(i % 300), 'a')), t ? 60000 : 0);
        bus->put([](const ByteString&) {}, ByteString("held"), 60000);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(bus->count(), 2000);
  delete bus;
}

// Two buses at once, each with producers and a consumer: blocks are given back without
// the bus's lock and pass between the buses through the blocks they share, yet every
// event arrives with its own bytes and in each producer's order.
TEST(EventBusThreads, BusesSharingSpareBlocksKeepEveryEventIntact) {
  const int producers = std::max(1, qelt::testing::stress_threads(4) / 2);
  const int per = qelt::testing::kThreadSanitizer ? 1000 : 3000;
  auto bytes_of = [](int who, int i) {
    // Sizes cycle over several block sizes.
    const size_t n = static_cast<size_t>((i * 97) % 1500);
    std::string d(n, '\0');
    for (size_t k = 0; k < n; ++k) d[k] = static_cast<char>(k + static_cast<size_t>(who * 13 + i));
    return d;
  };
  std::atomic<bool> bad{false};
  auto run_bus = [&](int bus_no) {
    TYQ_Event_bus bus;
    std::vector<std::thread> ts;
    for (int p = 0; p < producers; ++p)
      ts.emplace_back([&, p] {
        pthread_setname_np(pthread_self(), "bus-pool-put");
        const int who = bus_no * 100 + p;
        for (int i = 0; i < per; ++i) {
          const std::string d = bytes_of(who, i);
          bus.Put(11, who * 1000000 + i, d.data(), static_cast<int32_t>(d.size()), 0);
        }
      });
    std::vector<int> next(static_cast<size_t>(producers), 0);
    for (int got = 0; got < producers * per;) {
      auto h = bus.Take();
      if (!h) {
        bus.Wait(50);
        continue;
      }
      ++got;
      const int who = static_cast<int>(h->Param.p1 / 1000000);
      const int i = static_cast<int>(h->Param.p1 % 1000000);
      const int p = who - bus_no * 100;
      if (p < 0 || p >= producers || next[static_cast<size_t>(p)]++ != i ||
          h.text() != ByteString(bytes_of(who, i)))
        bad = true;
    }
    for (auto& t : ts) t.join();
  };
  std::thread a([&] {
    pthread_setname_np(pthread_self(), "bus-pool-a");
    run_bus(1);
  });
  std::thread b([&] {
    pthread_setname_np(pthread_self(), "bus-pool-b");
    run_bus(2);
  });
  a.join();
  b.join();
  EXPECT_FALSE(bad.load());
}

// Racing first uses of one numbered bus all get the one bus it made.
TEST(EventBusThreads, NumberedBusMadeOnceUnderRace) {
  TYQ_EventBus_hub hub;
  const int n = testing::stress_threads();
  std::vector<TYQ_Event_bus*> got(static_cast<size_t>(n));
  std::atomic<int> ready{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < n; ++i)
    ts.emplace_back([&, i] {
      pthread_setname_np(pthread_self(), "bus-hub");
      ++ready;
      while (ready.load() < n) std::this_thread::yield();
      got[static_cast<size_t>(i)] = hub.Bus(5);
    });
  for (auto& t : ts) t.join();
  for (auto* b : got) EXPECT_EQ(b, got[0]);
  EXPECT_EQ(got[0]->ID(), 5u);
}

// A consumer loop that sleeps in its idle wait: a Put wakes it through the registered
// handle, and a delayed event wakes it when it falls due, with no Put at that time.
TEST(EventBusThreads, ConsumerLoopSleepsUntilAPutOrTheNextDueEvent) {
  using namespace std::chrono_literals;
  TYQ_Event_bus bus;
  std::atomic<int> taken{0};
  TExThreadRef th = TExThread::Create();
  qelt::testing::ScopeExit close_loop([&] { TExThread::CloseAndNil(th); });  // the pass reads bus
  th->onStart = [](TExThread*) { pthread_setname_np(pthread_self(), "bus-consumer"); };
  bus.Add_Wake_Handle(th->WakeHandle());
  th->onExec = [&](TExThread* self) {
    while (TYQ_Event_Handle h = bus.Take()) taken.fetch_add(1);
    self->IdleUntil(bus.idle_due_tick());  // drained; a Put after the last Take is kept
  };
  th->start();
  const int rounds = qelt::testing::kThreadSanitizer ? 100 : 300;
  for (int i = 1; i <= rounds; ++i) {
    bus.Put(101, i, ByteString(), 0);
    ASSERT_TRUE(qelt::testing::wait_for([&] { return taken.load() == i; }, 20s)) << i;
  }
  bus.Put(101, 0, ByteString(), 30);
  EXPECT_TRUE(qelt::testing::wait_for([&] { return taken.load() == rounds + 1; }, 20s));
}

}  // namespace
}  // namespace qelt
