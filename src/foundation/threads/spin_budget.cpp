/*
 * Backs TSpinBudget with a clock, a pause and one process-wide stop flag, which nothing here
 * clears again.
 */
#include "foundation/threads/spin_budget.h"

#include <sched.h>
#include <time.h>

#include <atomic>


namespace qelt {

namespace {
std::atomic<bool> g_spin_stopped{false};
}  // namespace

int64_t spin_clock_usec() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // 2 s and 3,500 ns give 2,000,003; the fraction is cut.
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

void spin_pause() noexcept { ::sched_yield(); }

void spin_stop_all() noexcept { g_spin_stopped.store(true, std::memory_order_relaxed); }

bool spin_stopped() noexcept { return g_spin_stopped.load(std::memory_order_relaxed); }

}  // namespace qelt
