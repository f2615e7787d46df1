// Waiting for another thread's effect in tests, without fixed sleeps.
#pragma once

#include <chrono>
#include <thread>
#include <utility>

namespace qelt::testing {

// Polls pred every `every` until it holds or the limit passes.
template <class Pred>
bool wait_for_every(std::chrono::milliseconds every, Pred pred,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(every);
  }
  return true;
}

// Polls pred every millisecond until it holds or the limit passes. The default limit is
// generous: it only bounds a failing test, and sanitizer builds on loaded machines are slow.
template <class Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return wait_for_every(std::chrono::milliseconds(1), std::move(pred), limit);
}

// How often to ask a predicate that starts a program each time (xdotool, xwininfo, xprop,
// curl): asked every millisecond, it keeps a core busy starting that program while what
// it waits for (a sanitized program drawing its window) needs the core.
inline constexpr std::chrono::milliseconds kProgramPoll{100};

}  // namespace qelt::testing
