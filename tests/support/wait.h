// Waiting for another thread's effect in tests, without fixed sleeps.
#pragma once

#include <chrono>
#include <thread>

namespace qelt::testing {

// Polls pred every millisecond until it holds or the limit passes. The default limit is
// generous: it only bounds a failing test, and sanitizer builds on loaded machines are slow.
template <class Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace qelt::testing
