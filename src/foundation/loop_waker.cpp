#include "foundation/loop_waker.h"

#include <sys/eventfd.h>

#include <algorithm>

#include "foundation/posix_io.h"

namespace qelt {

TLoopWaker::~TLoopWaker() {
  close_fd(efd_);
}

bool TLoopWaker::open_fd() noexcept {
  if (efd_ < 0) efd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return efd_ >= 0;
}

void TLoopWaker::Wake() noexcept {
  const uint32_t old = state_.fetch_or(kWoken, std::memory_order_seq_cst);
  // Only the first Wake of a wait writes; the descriptor is valid once kWaiting was seen.
  if ((old & (kWaiting | kWoken)) == kWaiting) {
    const uint64_t one = 1;
    // A full counter or an interruption still leaves the descriptor readable or the permit
    // set, so the loop wakes either way.
    write_some(efd_, &one, sizeof one);
  }
}

bool TLoopWaker::wait(pollfd* fds, nfds_t n, int timeout_ms) noexcept {
  if (!open_fd()) {
    // No descriptor to wake on: keep the 1 ms pace, watching the other descriptors. A
    // Wake cannot be told from the pace here, so every return counts as woken.
    if (state_.exchange(0, std::memory_order_seq_cst) & kWoken) return true;
    timeout_ms = timeout_ms < 0 ? 1 : std::min(timeout_ms, 1);
    if (n > 1) {
      poll_retry(fds + 1, n - 1, timeout_ms);
    } else if (timeout_ms > 0) {
      poll_retry(nullptr, 0, timeout_ms);
    }
    return true;
  }
  fds[0] = pollfd{efd_, POLLIN, 0};
  const uint32_t old = state_.fetch_or(kWaiting, std::memory_order_seq_cst);
  // Woken before the wait: only look at the descriptors, so their events are current.
  if (old & kWoken) timeout_ms = 0;
  int r = 0;
  if (timeout_ms != 0 || n > 1) r = poll_retry(fds, n, timeout_ms);
  const bool woken = (state_.exchange(0, std::memory_order_seq_cst) & kWoken) != 0;
  if (fds[0].revents & POLLIN) {
    uint64_t v;
    read_some(efd_, &v, sizeof v);
  }
  return woken || r != 0;
}

}  // namespace qelt
