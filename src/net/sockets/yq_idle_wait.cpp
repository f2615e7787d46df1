#include "net/sockets/yq_idle_wait.h"

#include <algorithm>
#include <chrono>
#include <climits>

#include "foundation/system/ex_funcs_time.h"
#include "foundation/system/posix_io.h"

namespace qelt {

void TIdle_Wait::IdleWatch(int fd, short events) {
  asked_ = true;
  if (fd < 0) return;
  for (size_t i = 1; i < fds_.size(); ++i) {
    if (fds_[i].fd == fd) {
      fds_[i].events = static_cast<short>(fds_[i].events | events);
      return;
    }
  }
  fds_.push_back(pollfd{fd, events, 0});
}

std::shared_ptr<TLoopWaker> TIdle_Wait::WakeHandle() {
  if (!waker_) waker_ = std::make_shared<TLoopWaker>();
  return waker_;
}

short TIdle_Wait::IdleEvents(int fd) const noexcept {
  for (size_t i = 1; i < fds_.size(); ++i) {
    if (fds_[i].fd == fd) return fds_[i].revents;
  }
  return 0;
}

void TIdle_Wait::Reset() noexcept {
  asked_ = false;
  due_ = kNoDue;
  fds_.resize(1);
  fds_[0] = pollfd{-1, 0, 0};
  // Wakes given before this pass are for what the pass is about to see.
  if (waker_) waker_->begin_pass();
}

bool TIdle_Wait::Wait(int64_t cap_msec) {
  for (auto& p : fds_) p.revents = 0;
  if (!asked_) return false;
  // The due time is a time of the process clock, which a test may hook and move. The cap
  // is how long this thread may block, so it runs on the real clock: a hooked clock that
  // stands still must not turn a capped wait into an endless one.
  using Real = std::chrono::steady_clock;
  const Real::time_point cap_end =
      cap_msec >= 0 ? Real::now() + std::chrono::milliseconds(cap_msec) : Real::time_point::max();
  // A hooked clock moves without telling anyone: look at it again every millisecond.
  const bool hooked = clock_hooked();
  for (;;) {
    bool limited = false;
    int64_t left = 0;
    if (due_ != kNoDue) {
      limited = true;
      left = std::max<int64_t>(0, due_ - tick_msec());
      if (left > 0 && hooked) left = 1;
    }
    if (cap_msec >= 0) {
      const int64_t cap_left =
          std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(cap_end - Real::now()).count());
      left = limited ? std::min(left, cap_left) : cap_left;
      limited = true;
    }
    if (limited && left == 0) {
      if (fds_.size() == 1) return false;
      return waker_ ? waker_->wait(fds_.data(), fds_.size(), 0) : poll_retry(fds_.data() + 1, fds_.size() - 1, 0) > 0;
    }
    const int timeout = limited ? static_cast<int>(std::min<int64_t>(left, INT_MAX)) : -1;
    if (waker_) {
      if (waker_->wait(fds_.data(), fds_.size(), timeout)) return true;
    } else if (fds_.size() > 1) {
      const int r = poll_retry(fds_.data() + 1, fds_.size() - 1, timeout);
      if (r != 0) return r > 0;
    } else {
      // Nothing to watch and nobody to wake us: only a clock ends this wait.
      if (timeout < 0) return false;
      pollfd none{-1, 0, 0};
      poll_retry(&none, 1, timeout);
    }
  }
}

void TIdle_Wait::apply_to(TExThread& th) const {
  if (!asked_) return;
  th.IdleUntil(due_);
  for (size_t i = 1; i < fds_.size(); ++i) th.IdleWatch(fds_[i].fd, fds_[i].events);
}

}  // namespace qelt
