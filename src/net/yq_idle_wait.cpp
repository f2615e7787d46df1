/*
 * Gathers what a thread wants to wait for, descriptors and a due time, and blocks until a
 * descriptor is ready, the waker fires or the time is up. Entry 0 of fds_ is set aside for the
 * waker, so watched descriptors start at 1 and waits without a waker skip it. Reset opens a pass,
 * requests follow, and then Wait blocks or apply_to hands the requests to a thread.
 */
#include "net/yq_idle_wait.h"

#include <algorithm>
#include <climits>

#include "foundation/ex_funcs_time.h"
#include "foundation/posix_io.h"

namespace qelt {

void TIdle_Wait::IdleWatch(int fd, short events) {
  // Set before the check, so even a negative descriptor counts as a request to wait.
  asked_ = true;
  if (fd < 0) return;
  for (size_t i = 1; i < fds_.size(); ++i) {
    if (fds_[i].fd == fd) {
      // One entry per descriptor lets IdleEvents find the full result in a single place.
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
  const int64_t start = tick_msec();
  int64_t until = due_;
  // The earlier limit wins: start 1000, cap 50 and due 1200 give 1050. A negative cap sets no
  // limit.
  if (cap_msec >= 0 && (until == kNoDue || start + cap_msec < until)) until = start + cap_msec;
  // A hooked clock moves without telling anyone: look at it again every millisecond.
  const bool hooked = clock_hooked();
  for (;;) {
    int timeout = -1;
    if (until != kNoDue) {
      const int64_t left = until - tick_msec();
      // Once the time is up, watched descriptors still get one look without blocking, so a ready
      // one is not missed.
      if (left <= 0) {
        if (fds_.size() == 1) return false;
        return waker_ ? waker_->wait(fds_.data(), fds_.size(), 0)
                      : poll_retry(fds_.data() + 1, fds_.size() - 1, 0) > 0;
      }
      // A wait longer than INT_MAX is cut; the loop then works out the rest.
      timeout = hooked ? 1 : static_cast<int>(std::min<int64_t>(left, INT_MAX));
    }
    if (waker_) {
      if (waker_->wait(fds_.data(), fds_.size(), timeout)) return true;
    } else if (fds_.size() > 1) {
      const int r = poll_retry(fds_.data() + 1, fds_.size() - 1, timeout);
      if (r != 0) return r > 0;
    } else {
      // Nothing to watch and nobody to wake us: only the clock ends this wait.
      pollfd none{-1, 0, 0};
      poll_retry(&none, 1, timeout < 0 ? 0 : timeout);
      // With no time limit either, nothing could end the wait, so it returns at once.
      if (timeout < 0) return false;
    }
  }
}

void TIdle_Wait::apply_to(TExThread& th) const {
  if (!asked_) return;
  th.IdleUntil(due_);
  for (size_t i = 1; i < fds_.size(); ++i) th.IdleWatch(fds_[i].fd, fds_[i].events);
}

}  // namespace qelt
