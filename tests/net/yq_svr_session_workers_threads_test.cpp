// The worker side shared by the KCP server and the mixed server: how many workers run for
// a requested count, that a wake reaches the worker of its slot, and the rules of the run
// queue and of the blank pool of sessions kept for reuse.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>

#include "foundation/threadfunc.h"
#include "net/yq_svr_session_workers.h"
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
  workers.resize(1, n.pass());
  EXPECT_EQ(workers.count(), 1);
  const int closed_passes = n.passes[2].load();
  const int first_passes = n.passes[0].load();
  // Slot 2 has no worker any more: its wake is dropped, while slot 0 still answers.
  workers.wake(2);
  workers.wake(-1);  // outside the row: nothing
  workers.wake(8);
  workers.wake(0);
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
