// What an idle owner of a socket waits for between passes, in two forms.
//
// A loop thread (TExThread) takes the descriptors and the due time itself. A caller that
// steps a connection from a thread of its own (a blocking request, a pool worker) fills a
// plain TIdle_Wait instead and waits on it: the same descriptors, events and due time,
// and optionally a waker through which another thread ends the wait early.
//
// TIdle_Sink is what the sockets' Idle_Prepare fills; either form converts to it, so one
// body per socket class serves both.
#pragma once

#include <poll.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/threads/loop_waker.h"
#include "foundation/threads/threadfunc.h"

namespace qelt {

class TIdle_Wait {
 public:
  static constexpr int64_t kNoDue = TExThread::kNoDue;

  // Until this tick_msec time at the latest; several calls keep the earliest.
  void IdleUntil(int64_t due_msec) noexcept {
    asked_ = true;
    if (due_msec < due_) due_ = due_msec;
  }
  // Also end the wait when fd is ready for events; the same descriptor twice merges.
  void IdleWatch(int fd, short events);
  // The waker the wait also ends on; made on first use and kept across Reset.
  std::shared_ptr<TLoopWaker> WakeHandle();
  // Whether anyone asked for the waker: a wait that hands only its descriptors and due
  // time on (TYQ_TCP_SVR_Conn's) cannot serve such a caller.
  bool has_waker() const noexcept { return waker_ != nullptr; }

  // Whether anything was asked since the last Reset: a pass that asks nothing wants to
  // run again at once.
  bool asked() const noexcept { return asked_; }
  int64_t due_msec() const noexcept { return due_; }
  // The watched descriptors (slot 0 is the waker's own and holds fd -1).
  const std::vector<pollfd>& fds() const noexcept { return fds_; }
  // After Wait: the events seen on fd (0: none, or not watched).
  short IdleEvents(int fd) const noexcept;

  // Forgets what was asked (not the waker): call it before each pass's Idle_Prepare.
  void Reset() noexcept;
  // Waits on the calling thread until the due time, a watched descriptor is ready, a
  // Wake, or cap_msec has passed (below 0: no cap). The due time is read on the process
  // clock (tick_msec, which a test may hook); the cap is real time, so a capped wait ends
  // even while a hooked clock stands still. Returns at once when nothing was asked or the
  // due time has come. True when a descriptor or a Wake ended it.
  bool Wait(int64_t cap_msec = -1);
  // Hands what was asked to a loop thread's idle wait.
  void apply_to(TExThread& th) const;

 private:
  bool asked_ = false;
  int64_t due_ = kNoDue;
  std::vector<pollfd> fds_{pollfd{-1, 0, 0}};
  std::shared_ptr<TLoopWaker> waker_;
};

// Either wait form, as the sockets' Idle_Prepare takes it.
class TIdle_Sink {
 public:
  TIdle_Sink(TExThread& th) noexcept : th_(&th) {}   // NOLINT: converts on purpose
  TIdle_Sink(TIdle_Wait& w) noexcept : w_(&w) {}     // NOLINT: converts on purpose

  void IdleUntil(int64_t due_msec) noexcept {
    if (th_ != nullptr) {
      th_->IdleUntil(due_msec);
    } else {
      w_->IdleUntil(due_msec);
    }
  }
  void IdleWatch(int fd, short events) {
    if (th_ != nullptr) {
      th_->IdleWatch(fd, events);
    } else {
      w_->IdleWatch(fd, events);
    }
  }
  std::shared_ptr<TLoopWaker> WakeHandle() { return th_ != nullptr ? th_->WakeHandle() : w_->WakeHandle(); }

 private:
  TExThread* th_ = nullptr;
  TIdle_Wait* w_ = nullptr;
};

}  // namespace qelt
