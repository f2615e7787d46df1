// The waker on its own: a wait with descriptors polls, one without sleeps on the permit
// word; a Wake must end whichever the loop is in, and one given before either is kept.
#include "foundation/threads/loop_waker.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/eventfd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/system/posix_io.h"
#include "support/sanitizer.h"

namespace qelt {
namespace {

using WakerClock = std::chrono::steady_clock;

// One wait of `descriptors` slots (1: none besides the waker's own) on a descriptor that
// never becomes ready.
bool waker_wait_on_quiet(TLoopWaker& w, int descriptors, int timeout_ms) {
  static UniqueFd quiet(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  pollfd fds[2] = {{-1, 0, 0}, {quiet.get(), POLLIN, 0}};
  return w.wait(fds, static_cast<nfds_t>(descriptors), timeout_ms);
}

TEST(LoopWaker, WaitWithOrWithoutDescriptorsEndsByAnEarlierWakeOrTheTime) {
  struct Case {
    int descriptors;
    bool wake_first;
    int timeout_ms;
    bool want;
  };
  const Case cases[] = {
      {1, true, 10000, true},  {2, true, 10000, true},  // kept Wake: returns at once
      {1, true, -1, true},     {2, true, -1, true},     //   also without a time limit
      {1, false, 30, false},   {2, false, 30, false},   // nothing came: the time runs out
      {1, false, 0, false},    {2, false, 0, false},    // no time: only a look
  };
  for (const Case& c : cases) {
    TLoopWaker w;
    w.begin_pass();
    if (c.wake_first) w.Wake();
    const auto t0 = WakerClock::now();
    EXPECT_EQ(waker_wait_on_quiet(w, c.descriptors, c.timeout_ms), c.want) << c.descriptors;
    const auto took = WakerClock::now() - t0;
    if (c.wake_first) {
      EXPECT_LT(took, std::chrono::seconds(5)) << c.descriptors;
    } else if (c.timeout_ms > 0) {
      EXPECT_GE(took, std::chrono::milliseconds(c.timeout_ms)) << c.descriptors;
    }
  }
}

// A loop alternating both kinds of wait while another thread wakes it once per round, at
// any point of the round: no Wake may be lost (a lost one leaves the wait to run to its
// time), and a Wake that came during the pass ends the next wait at once.
TEST(LoopWaker, WakesFromAnotherThreadEndEveryKindOfWait) {
  const int rounds = qelt::testing::kThreadSanitizer ? 300 : 2000;
  TLoopWaker w;
  std::atomic<int> round{-1};
  std::atomic<int> lost{0};
  std::atomic<bool> stopped{false};
  std::thread loop([&] {
    pthread_setname_np(pthread_self(), "waker-loop");
    for (int i = 0; i < rounds; ++i) {
      w.begin_pass();
      round.store(i, std::memory_order_seq_cst);
      const auto t0 = WakerClock::now();
      const bool woken = waker_wait_on_quiet(w, 1 + i % 2, 10000);
      if (!woken || WakerClock::now() - t0 > std::chrono::seconds(5)) {
        lost.fetch_add(1);
        break;  // one is enough; the rest would each cost the whole time-out
      }
      // Wait for this round's Wake to be given before the next pass drops the permits.
      while (round.load(std::memory_order_seq_cst) != -2 - i) std::this_thread::yield();
    }
    stopped = true;
  });
  for (int i = 0; i < rounds; ++i) {
    while (round.load(std::memory_order_seq_cst) != i && !stopped.load()) std::this_thread::yield();
    if (stopped.load()) break;
    if (i % 3 == 0) std::this_thread::yield();  // sometimes later, inside the wait
    w.Wake();
    round.store(-2 - i, std::memory_order_seq_cst);
  }
  loop.join();
  EXPECT_EQ(lost.load(), 0);
}

}  // namespace
}  // namespace qelt
