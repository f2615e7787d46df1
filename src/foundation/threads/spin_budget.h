// Looking again before sleeping, for loops that serve short exchanges.
//
// On this machine a thread put to sleep and woken from another processor pays 8-18 us,
// so a relay that sleeps between every two datagrams pays that once per hop. A loop that
// has just found work may therefore poll its source (its readiness wait with a zero
// time-out, a read, a queue's head) for a short while before it sleeps again. The while
// is a budget that follows the traffic: twice the recent gap between arrivals, at most
// kSpinMaxUsec; gaps longer than two budgets (a keep-alive, a user's click) give none,
// and a look that runs out halves it, down to nothing. After a wake that found nothing,
// or a time-out, the loop sleeps at once, so an idle loop costs what it did before.
// No loop looks while its own stop or the process's shutdown has been asked for.
//
// The budget belongs to one loop thread; it has no lock.
#pragma once

#include <algorithm>
#include <cstdint>

namespace qelt {

inline constexpr int64_t kSpinMaxUsec = 50;

// Microseconds of the monotonic clock. A look is bounded in real time even while the
// process clock hook is set: a hooked clock that nobody moves would otherwise keep a loop
// polling until its next step.
int64_t spin_clock_usec() noexcept;
using TSpinClock = int64_t (*)() noexcept;

// The process is shutting down: no loop starts a look from now on.
void spin_stop_all() noexcept;
bool spin_stopped() noexcept;

// One pause between two polls: the processor is offered to any other thread ready to run
// on it. On a busy machine that is often the thread the loop waits for (the peer of the
// exchange), which a spin hint alone would keep waiting for a processor; with nothing
// else ready it returns at once.
void spin_pause() noexcept;

class TSpinBudget {
 public:
  // clock: microseconds; tests give one driven by the clock hook.
  explicit TSpinBudget(int64_t max_usec = kSpinMaxUsec, TSpinClock clock = spin_clock_usec) noexcept
      : max_usec_(max_usec), clock_(clock) {}

  // The pass after a wake found work (or a look did): the next sleep may be preceded by
  // a look, and the gap since the previous arrival sets the budget.
  void found_work() noexcept { found_work_at(clock_()); }
  // The wake found nothing, or the wait timed out: the next sleep comes at once.
  void found_nothing() noexcept { armed_ = false; }

  // Before a sleep: polls with poll() (true: work is there) until it finds work or the
  // budget runs out, with a pause between polls. True when a poll found work. No poll at
  // all unless the last wake found work, the budget is not empty and stop() is false.
  template <class Poll, class Stop>
  bool look(Poll&& poll, Stop&& stop) {
    if (!armed_ || budget_usec_ <= 0 || spin_stopped() || stop()) {
      armed_ = false;
      return false;
    }
    const int64_t start = clock_();
    for (;;) {
      if (poll()) {
        found_work_at(clock_());
        return true;
      }
      const int64_t now = clock_();
      if (now - start >= budget_usec_ || stop()) break;
      spin_pause();
    }
    // Nothing came within the budget: the traffic has thinned out.
    budget_usec_ /= 2;
    if (budget_usec_ < kMinUsec) budget_usec_ = 0;
    armed_ = false;
    return false;
  }

  int64_t budget_usec() const noexcept { return budget_usec_; }
  bool armed() const noexcept { return armed_; }

 private:
  // Below this a look is shorter than the clock reads around it.
  static constexpr int64_t kMinUsec = 2;

  void found_work_at(int64_t now) noexcept {
    if (last_arrival_ >= 0) {
      const int64_t gap = now - last_arrival_;
      // A gap up to two budgets may be mostly the wake itself, which looking removes.
      budget_usec_ = gap <= 2 * max_usec_ ? std::min(max_usec_, std::max<int64_t>(2 * gap, kMinUsec)) : 0;
    }
    last_arrival_ = now;
    armed_ = true;
  }

  int64_t max_usec_;
  TSpinClock clock_;
  int64_t budget_usec_ = 0;
  int64_t last_arrival_ = -1;
  bool armed_ = false;
};

}  // namespace qelt
