#include "foundation/threads/loop_waker.h"

#include <linux/futex.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "foundation/system/posix_io.h"

namespace qelt {

namespace {
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

uint32_t* word(std::atomic<uint32_t>& a) noexcept { return reinterpret_cast<uint32_t*>(&a); }

// Sleeps while *w holds `expected`, until `deadline` (CLOCK_MONOTONIC; null: no limit).
// Any return, a spurious one included, leaves the caller to look at the word again.
int futex_wait_until(uint32_t* w, uint32_t expected, const timespec* deadline) noexcept {
  return static_cast<int>(::syscall(SYS_futex, w, FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG,
                                    expected, deadline, nullptr, FUTEX_BITSET_MATCH_ANY));
}

void futex_wake_one(uint32_t* w) noexcept {
  ::syscall(SYS_futex, w, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, nullptr, nullptr, 0);
}
}  // namespace

TLoopWaker::~TLoopWaker() {
  close_fd(efd_);
}

bool TLoopWaker::open_fd() noexcept {
  if (efd_ < 0) efd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return efd_ >= 0;
}

bool TLoopWaker::Permit() noexcept {
  const uint32_t old = state_.fetch_or(kWoken, std::memory_order_seq_cst);
  // Only the first Wake of a wait signals.
  return !(old & kWoken) && (old & (kWaiting | kSleeping));
}

void TLoopWaker::Signal() noexcept {
  // The loop may have left the wait meanwhile, or begun another one: signalling that one
  // too costs it no more than one empty look.
  const uint32_t now = state_.load(std::memory_order_seq_cst);
  if (now & kWaiting) {
    const uint64_t one = 1;
    // The descriptor is valid once kWaiting was seen. A full counter or an interruption
    // still leaves the descriptor readable or the permit set, so the loop wakes either way.
    write_some(efd_, &one, sizeof one);
  } else if (now & kSleeping) {
    futex_wake_one(word(state_));
  }
}

bool TLoopWaker::sleep(int timeout_ms) noexcept {
  const uint32_t old = state_.fetch_or(kSleeping, std::memory_order_seq_cst);
  if (!(old & kWoken) && timeout_ms != 0) {
    timespec deadline{};
    if (timeout_ms > 0) {
      ::clock_gettime(CLOCK_MONOTONIC, &deadline);
      deadline.tv_sec += timeout_ms / 1000;
      deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
      if (deadline.tv_nsec >= 1000000000L) {
        ++deadline.tv_sec;
        deadline.tv_nsec -= 1000000000L;
      }
    }
    // The word changes only by a Wake (setting kWoken), so sleeping while it still holds
    // what this wait set cannot miss one: a Wake before the sleep makes it return at once.
    const uint32_t sleeping = old | kSleeping;
    while (!(state_.load(std::memory_order_seq_cst) & kWoken)) {
      if (futex_wait_until(word(state_), sleeping, timeout_ms > 0 ? &deadline : nullptr) == -1 &&
          errno == ETIMEDOUT)
        break;
    }
  }
  return (state_.exchange(0, std::memory_order_seq_cst) & kWoken) != 0;
}

bool TLoopWaker::wait(pollfd* fds, nfds_t n, int timeout_ms) noexcept {
  if (n <= 1) return sleep(timeout_ms);
  if (!open_fd()) {
    // No descriptor to wake on: keep the 1 ms pace, watching the other descriptors. A
    // Wake cannot be told from the pace here, so every return counts as woken.
    if (state_.exchange(0, std::memory_order_seq_cst) & kWoken) return true;
    timeout_ms = timeout_ms < 0 ? 1 : std::min(timeout_ms, 1);
    poll_retry(fds + 1, n - 1, timeout_ms);
    return true;
  }
  fds[0] = pollfd{efd_, POLLIN, 0};
  const uint32_t old = state_.fetch_or(kWaiting, std::memory_order_seq_cst);
  // Woken before the wait: only look at the descriptors, so their events are current.
  if (old & kWoken) timeout_ms = 0;
  const int r = poll_retry(fds, n, timeout_ms);
  const bool woken = (state_.exchange(0, std::memory_order_seq_cst) & kWoken) != 0;
  if (fds[0].revents & POLLIN) {
    uint64_t v;
    read_some(efd_, &v, sizeof v);
  }
  return woken || r != 0;
}

}  // namespace qelt
