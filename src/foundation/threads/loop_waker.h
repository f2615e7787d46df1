// What ends the idle wait of one loop: a permit word and an event descriptor.
//
// The loop clears the permit when a pass begins and, when the pass found nothing to do,
// waits. A wait that watches descriptors polls them together with the event descriptor;
// a wait that watches none sleeps on the permit word itself (a futex), which wakes
// sooner than a poll and needs no descriptor. Wake sets the permit and, only when the
// loop is inside its wait, writes the descriptor or wakes the word, whichever the loop
// waits on; so a Wake that comes before the wait is kept (the wait returns at once) and
// a Wake while the loop is busy costs one atomic operation.
//
// The loop and every holder of a handle share one waker, so a Wake through a handle stays
// safe after the loop has ended and freed itself.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>

namespace qelt {

class TLoopWaker {
 public:
  TLoopWaker() = default;
  ~TLoopWaker();
  TLoopWaker(const TLoopWaker&) = delete;
  TLoopWaker& operator=(const TLoopWaker&) = delete;

  // Any thread, any time: ends the current wait, or makes the next one return at once.
  void Wake() noexcept {
    if (Permit()) Signal();
  }
  // Wake in two halves, for a caller holding a lock the woken loop takes next: Permit
  // under the lock (one atomic operation) gives true when the loop is in its wait, and
  // Signal, after the lock is let go, ends that wait; so the loop does not wake only to
  // wait for the lock. Between the two the loop may sleep on.
  bool Permit() noexcept;
  void Signal() noexcept;

  // The loop's side. A new pass drops the permits given before it began: whatever their
  // senders posted is visible to that pass. Most passes find no permit: a plain load then
  // spares a locked operation per pass (a permit it misses counts as given after the pass
  // began, which only makes the next wait return at once).
  void begin_pass() noexcept {
    if (state_.load(std::memory_order_acquire) & kWoken) {
      state_.fetch_and(~kWoken, std::memory_order_seq_cst);
    }
  }
  // Waits until a Wake (or one given since begin_pass), a ready descriptor of fds[1..n-1]
  // or timeout_ms (-1: no limit). fds[0] is the waker's own slot; revents of the others
  // are filled. False when the time ran out with nothing ready.
  bool wait(pollfd* fds, nfds_t n, int timeout_ms) noexcept;
  // Whether the loop is in its wait and no Wake has come since: it runs no pass until it
  // is woken or its time comes (a test counting a loop's wakes starts from there).
  bool waiting() const noexcept {
    const uint32_t s = state_.load(std::memory_order_acquire);
    return (s & (kWaiting | kSleeping)) != 0 && (s & kWoken) == 0;
  }

 private:
  static constexpr uint32_t kWaiting = 1;   // the loop is in (or entering) a poll
  static constexpr uint32_t kWoken = 2;     // a Wake came since the pass began
  static constexpr uint32_t kSleeping = 4;  // the loop is in (or entering) a futex wait

  bool open_fd() noexcept;  // loop side
  bool sleep(int timeout_ms) noexcept;  // the wait without descriptors

  std::atomic<uint32_t> state_{0};
  int efd_ = -1;  // written by the loop before its first kWaiting, read by Wake after
};

}  // namespace qelt
