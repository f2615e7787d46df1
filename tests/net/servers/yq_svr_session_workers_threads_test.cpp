// The worker side shared by the KCP server and the mixed server: how many workers run for
// a requested count, that a wake reaches the worker of its slot, and the rules of the run
// queue and of the blank pool of sessions kept for reuse.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/threads/threadfunc.h"
#include "net/servers/yq_svr_session_workers.h"
#include "support/stress.h"
#include "support/wait.h"

namespace qelt {
namespace yq_svr_session_workers_threads_test {

using testing::wait_for;

struct Session {
  int id = 0;
};

using Workers = TSvrSessionWorkers<Session>;

// Counts the passes of each slot; every pass then waits until woken.
struct PassCounter {
  std::array<std::atomic<int>, 40> passes{};
  Workers::Pass pass() {
    return [this](int32_t w, TExThread* th) {
      passes[static_cast<size_t>(w)].fetch_add(1);
      th->IdleUntil(TExThread::kNoDue);
    };
  }
};

TEST(SvrSessionWorkersTest, AsManyWorkersRunAsAskedUpToThirtyAndEachWakeReachesItsSlot) {
  struct Case {
    int32_t asked, running;
  };
  for (const Case c : {Case{-3, 0}, Case{0, 0}, Case{3, 3}, Case{30, 30}, Case{31, 30}, Case{500, 30}}) {
    SCOPED_TRACE(c.asked);
    PassCounter n;
    Workers workers(40, 4);
    EXPECT_EQ(workers.resize(c.asked, n.pass()), c.running);
    EXPECT_EQ(workers.count(), c.running);
    // Every running worker makes its first pass; no slot beyond the count ever does.
    ASSERT_TRUE(wait_for([&] {
      for (int32_t w = 0; w < c.running; ++w) {
        if (n.passes[static_cast<size_t>(w)].load() == 0) return false;
      }
      return true;
    }));
    workers.close();
    for (int32_t w = c.running; w < 40; ++w) EXPECT_EQ(n.passes[static_cast<size_t>(w)].load(), 0) << w;
  }
}

TEST(SvrSessionWorkersTest, ShrinkingClosesTheWorkersAboveTheNewCountAndGrowingStartsNewOnes) {
  PassCounter n;
  Workers workers(8, 4);
  workers.resize(3, n.pass());
  ASSERT_TRUE(wait_for([&] { return n.passes[2].load() > 0; }));
  ASSERT_TRUE(wait_for([&] { return n.passes[0].load() > 0 && n.passes[1].load() > 0; }));
  const int before_shrink = n.passes[0].load();
  workers.resize(1, n.pass());
  EXPECT_EQ(workers.count(), 1);
  const int closed_passes = n.passes[2].load();
  // The worker left passes at once, to take over the sessions the closed ones held last.
  ASSERT_TRUE(wait_for([&] { return n.passes[0].load() > before_shrink; }));
  const int first_passes = n.passes[0].load();
  workers.wake(-1);  // outside the row: nothing
  workers.wake(8);
  // Slot 2 has no worker any more: a session that still names it is woken through a
  // running worker instead.
  workers.wake(2);
  ASSERT_TRUE(wait_for([&] { return n.passes[0].load() > first_passes; }));
  EXPECT_EQ(n.passes[2].load(), closed_passes);
  // Growing again gives slot 2 a fresh worker, whose first pass runs at once.
  workers.resize(3, n.pass());
  ASSERT_TRUE(wait_for([&] { return n.passes[2].load() > closed_passes; }));
  // New sessions go to the running workers in turn.
  const int32_t first = workers.next_worker();
  EXPECT_EQ(workers.next_worker(), (first + 1) % 3);
  EXPECT_EQ(workers.next_worker(), (first + 2) % 3);
}

// The owner changes the count while the server runs: traffic on other threads and the
// passes themselves keep waking slots whose threads are being made or closed. No wake may
// touch a thread that is going away, the owner's close must not wait on a pass that is
// itself waking, and afterwards every running worker still answers its wake.
TEST(SvrSessionWorkersTest, TheCountChangesWhileOtherThreadsAndThePassesWakeTheSlots) {
  constexpr int32_t kSlots = 8;
  Workers workers(kSlots, 4);
  std::array<std::atomic<int>, kSlots> passes{};
  std::atomic<int> relays{20000};  // each pass wakes the next slot while this lasts
  const Workers::Pass pass = [&](int32_t w, TExThread* th) {
    passes[static_cast<size_t>(w)].fetch_add(1);
    if (relays.fetch_sub(1) > 0) workers.wake((w + 1) % kSlots);
    th->IdleUntil(TExThread::kNoDue);
  };
  workers.resize(kSlots, pass);
  std::atomic<bool> stop{false};
  std::vector<std::thread> traffic;
  for (int t = 0; t < testing::stress_threads(3); ++t) {
    traffic.emplace_back([&, t] {
      for (int32_t i = t; !stop.load(); ++i) {
        workers.wake(i % kSlots);
        if (i % 64 == 0) workers.wake_all();
        if (i % 8 == 0) std::this_thread::yield();
      }
    });
  }
  for (int round = 0; round < 60; ++round) workers.resize(round % 2 == 0 ? 1 : kSlots - round % 3, pass);
  stop = true;
  for (auto& t : traffic) t.join();

  EXPECT_EQ(workers.resize(3, pass), 3);
  relays = 0;
  for (int32_t w = 0; w < 3; ++w) {
    const int before = passes[static_cast<size_t>(w)].load();
    workers.wake(w);
    EXPECT_TRUE(wait_for([&] { return passes[static_cast<size_t>(w)].load() > before; })) << w;
  }
  workers.close();
}

// The named worker of a session is the one that put it back last, but any worker may take
// it. Here worker 1 holds a session that names worker 0 when work is posted for it: worker
// 0, woken, finds the queue without it and sleeps on. The session is never due by the
// clock, so unless the holder sees the wake as it puts the session back and passes again,
// the posted work waits forever.
TEST(SvrSessionWorkersTest, AWakeWhileAnotherWorkerHoldsTheSessionReachesTheHolder) {
  struct Held {
    std::atomic<int> steps{0};
    std::atomic<bool> posted{false}, served{false};
    TSvrWakeTarget svr_wake_;
  };
  // Stops the session's step on any thread but its first stepper's while armed.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool armed = false, holding = false, open = false;
    std::thread::id first;
    void pass_through() {
      std::unique_lock l(m);
      if (first == std::thread::id()) first = std::this_thread::get_id();
      if (!armed || std::this_thread::get_id() == first) return;
      armed = false;
      holding = true;
      cv.notify_all();
      cv.wait(l, [&] { return open; });
    }
    void set(bool Gate::*flag) {
      std::lock_guard g(m);
      this->*flag = true;
      cv.notify_all();
    }
    bool is_holding() {
      std::lock_guard g(m);
      return holding;
    }
  };
  Gate gate;
  auto s = std::make_shared<Held>();
  auto other = std::make_shared<Held>();
  TSvrSessionWorkers<Held> workers(2, 0);
  struct OpenAtEnd {
    Gate& g;
    ~OpenAtEnd() { g.set(&Gate::open); }  // before the workers close: no pass stays stuck
  } open_at_end{gate};
  auto step = [&](std::shared_ptr<Held>& c) -> std::optional<int64_t> {
    c->steps.fetch_add(1);
    if (c == s) {
      if (c->posted.load()) c->served = true;
      gate.pass_through();  // the step's work is done; what is posted now needs another
    }
    return TExThread::kNoDue;
  };
  const Workers::Pass pass = [&](int32_t w, TExThread* th) { workers.pass(w, th, step); };

  // Worker 0 alone steps both once and sleeps: nothing is due, nothing woke it.
  s->svr_wake_.assign(0);
  other->svr_wake_.assign(0);
  workers.queue(s);
  workers.queue(other);
  workers.resize(1, pass);
  ASSERT_TRUE(wait_for([&] { return s->steps.load() == 1 && other->steps.load() == 1; }));
  // Worker 1's first pass takes the session and stops in its step.
  gate.set(&Gate::armed);
  workers.resize(2, pass);
  ASSERT_TRUE(wait_for([&] { return gate.is_holding(); }));

  const int other_steps = other->steps.load();
  s->posted = true;
  workers.wake(*s);
  // Worker 0's pass saw only the other session; once that is back in the queue, worker 1
  // goes on.
  ASSERT_TRUE(wait_for([&] { return other->steps.load() > other_steps; }));
  ASSERT_TRUE(wait_for([&] { return workers.queued() == 1; }));
  gate.set(&Gate::open);
  EXPECT_TRUE(wait_for([&] { return s->served.load(); }, std::chrono::seconds(10)));
}

// After two billion sessions the turn counter passes the largest signed value: the next
// worker must still be one of the running ones, never a negative slot.
TEST(SvrSessionWorkersTest, TurnsStayInRangeAcrossTheCounterLimits) {
  struct TurnedWorkers : Workers {
    using Workers::Workers;
    void turn_at(uint32_t v) { round_robin_.store(v); }
  };
  PassCounter n;
  TurnedWorkers workers(8, 4);
  workers.resize(3, n.pass());
  for (uint32_t start : {0x7FFFFFFEu, 0xFFFFFFFEu}) {
    workers.turn_at(start);
    for (int i = 0; i < 4; ++i) {
      const int32_t w = workers.next_worker();
      EXPECT_GE(w, 0) << start << " + " << i;
      EXPECT_LT(w, 3) << start << " + " << i;
    }
  }
}

TEST(SvrSessionWorkersTest, TheRunQueueIsFirstInFirstOutAndTheBlankPoolKeepsOnlyUnheldSessionsUpToItsSize) {
  Workers workers(2, 2);
  auto a = std::make_shared<Session>(Session{1});
  auto b = std::make_shared<Session>(Session{2});
  workers.queue(a);
  workers.queue(b);
  EXPECT_EQ(workers.queued(), 2u);
  EXPECT_EQ(workers.take_queued(), a);
  EXPECT_EQ(workers.take_queued(), b);
  EXPECT_EQ(workers.take_queued(), nullptr);

  // A session someone still holds is not reused: it would turn into another peer's session
  // under that holder.
  workers.recycle(a);
  EXPECT_EQ(workers.take_blank(), nullptr);
  a.reset();
  b.reset();
  for (int id = 1; id <= 3; ++id) workers.recycle(std::make_shared<Session>(Session{id}));
  // Two fit; the third was freed.
  auto first = workers.take_blank();
  auto second = workers.take_blank();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->id, 1);
  EXPECT_EQ(second->id, 2);
  EXPECT_EQ(workers.take_blank(), nullptr);
}

}  // namespace yq_svr_session_workers_threads_test
}  // namespace qelt
