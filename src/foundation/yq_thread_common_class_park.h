// The permit a parking worker waits on: a wake that arrives before the worker parks is
// kept, so it is never lost.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qelt::detail {

class ParkPermit {
 public:
  // Hands the worker one permit (permits do not add up) and wakes it when parked.
  void release() {
    {
      std::lock_guard<std::mutex> g(m_);
      permit_ = true;
    }
    cv_.notify_one();
  }

  // Waits for a permit and takes it; true when one came. give_up() is asked before the
  // wait and every poll interval (with the permit's own mutex held, so it only reads
  // flags); a true answer ends the wait without a permit.
  template <class GiveUp>
  bool park(GiveUp give_up, std::chrono::milliseconds poll = std::chrono::milliseconds(100)) {
    std::unique_lock<std::mutex> lk(m_);
    parked_ = true;
    while (!permit_) {
      if (give_up()) {
        parked_ = false;
        return false;
      }
      cv_.wait_for(lk, poll);
    }
    permit_ = false;
    parked_ = false;
    return true;
  }

  bool parked() {
    std::lock_guard<std::mutex> g(m_);
    return parked_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool permit_ = false;
  bool parked_ = false;
};

}  // namespace qelt::detail
