// The main-thread dispatcher without a window system: the test's thread is the main
// thread and pumps the queue itself; the waker only counts and signals.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "client/window/main_dispatcher.h"

namespace qelt::testing {

class FakeMainLoop {
 public:
  FakeMainLoop()
      : dispatcher([this] {
          std::lock_guard<std::mutex> g(m_);
          ++wakes_;
          cv_.notify_all();
        }) {}

  // Runs what is queued now; the number run.
  size_t pump() { return dispatcher.run_pending(); }
  // Waits (up to limit) for a wake newer than the last one seen, then pumps.
  bool pump_after_wake(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    {
      std::unique_lock<std::mutex> g(m_);
      if (!cv_.wait_for(g, limit, [&] { return wakes_ > seen_; })) return false;
      seen_ = wakes_;
    }
    pump();
    return true;
  }
  // Pumps until pred holds (up to limit), waiting for wakes in between.
  template <class Pred>
  bool pump_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return pred();
      std::unique_lock<std::mutex> g(m_);
      cv_.wait_for(g, std::chrono::milliseconds(10), [&] { return wakes_ > seen_; });
      seen_ = wakes_;
      g.unlock();
      pump();
    }
    return true;
  }
  int64_t wakes() const {
    std::lock_guard<std::mutex> g(m_);
    return wakes_;
  }

  TMainDispatcher dispatcher;

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  int64_t wakes_ = 0;
  int64_t seen_ = 0;
};

}  // namespace qelt::testing
