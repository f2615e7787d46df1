// The permit a parking worker waits on: a wake that arrives before the worker parks is
// kept, so it is never lost.
//
// One 32-bit word and a futex: release costs one atomic exchange, plus one wake system
// call only when the worker is really parked; park takes a waiting permit without any
// system call.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>

namespace qelt::detail {

class ParkPermit {
 public:
  // Hands the worker one permit (permits do not add up) and wakes it when parked.
  void release() noexcept {
    if (state_.exchange(kPermit, std::memory_order_acq_rel) == kParked) futex_wake();
  }

  // A park whose give-up condition only turns true together with a release: no polls.
  static constexpr std::chrono::milliseconds kNoPoll = std::chrono::milliseconds::max();

  // Waits for a permit and takes it; true when one came. give_up() is asked before the
  // wait and after every wake-up or poll interval; a true answer ends the wait without a
  // permit (a permit already there is still taken).
  template <class GiveUp>
  bool park(GiveUp give_up, std::chrono::milliseconds poll = std::chrono::milliseconds(100)) {
    uint32_t s = kEmpty;
    if (!state_.compare_exchange_strong(s, kParked, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
      // Only release changes the word besides this worker: s is kPermit.
      state_.store(kEmpty, std::memory_order_relaxed);
      return true;
    }
    for (;;) {
      if (give_up()) {
        uint32_t p = kParked;
        if (state_.compare_exchange_strong(p, kEmpty, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
          return false;
        }
        state_.store(kEmpty, std::memory_order_relaxed);
        return true;
      }
      futex_wait(poll);
      if (state_.load(std::memory_order_acquire) == kPermit) {
        // A release after this store leaves its permit for the next park.
        state_.store(kEmpty, std::memory_order_relaxed);
        return true;
      }
    }
  }

  // Inside park, or a permit waits (the worker will not stay parked).
  bool parked() const noexcept { return state_.load(std::memory_order_acquire) == kParked; }

 private:
  static constexpr uint32_t kEmpty = 0;
  static constexpr uint32_t kPermit = 1;
  static constexpr uint32_t kParked = 2;

  uint32_t* word() noexcept { return reinterpret_cast<uint32_t*>(&state_); }
  void futex_wake() noexcept {
    ::syscall(SYS_futex, word(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
  // Returns on a wake, a signal, the time-out, or at once when the word is no longer
  // kParked; the caller looks at the word again in every case.
  void futex_wait(std::chrono::milliseconds poll) noexcept {
    if (poll == kNoPoll) {
      ::syscall(SYS_futex, word(), FUTEX_WAIT_PRIVATE, kParked, nullptr, nullptr, 0);
      return;
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(poll).count();
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    ::syscall(SYS_futex, word(), FUTEX_WAIT_PRIVATE, kParked, &ts, nullptr, 0);
  }

  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                std::atomic<uint32_t>::is_always_lock_free);
  std::atomic<uint32_t> state_{kEmpty};
};

}  // namespace qelt::detail
