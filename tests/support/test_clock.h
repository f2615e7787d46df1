// A manual process clock for tests: time moves only when the test says so.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "foundation/system/ex_funcs_time.h"
#include "support/wait.h"

namespace qelt::testing {

class ManualClock {
 public:
  explicit ManualClock(int64_t start_ms = 1'700'000'000'000) {
    now().store(start_ms);
    set_clock_hook(&read);
  }
  ~ManualClock() { set_clock_hook(nullptr); }
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  void advance(int64_t ms) { now().fetch_add(ms); }
  void set(int64_t ms) { now().store(ms); }
  int64_t get() const { return now().load(); }

 private:
  static std::atomic<int64_t>& now() {
    static std::atomic<int64_t> v{0};
    return v;
  }
  static int64_t read() { return now().load(); }
};

// Moves the clock step_ms at a time until done() holds or limit_ms have passed, and returns
// how far it moved. After each move it waits for progress() to change, the sign that the
// loop sleeping on the clock woke and took its step, so that no move goes by unseen. A move
// that comes while that loop is still reading the clock for its next due time makes the
// loop sleep one move longer: the wait then ends after a second without a change and the
// next move wakes it.
template <class Done, class Progress>
int64_t advance_until(ManualClock& clock, int64_t step_ms, int64_t limit_ms, Done done,
                      Progress progress) {
  int64_t moved = 0;
  while (!done() && moved < limit_ms) {
    const auto seen = progress();
    clock.advance(step_ms);
    moved += step_ms;
    wait_for([&] { return progress() != seen; }, std::chrono::seconds(1));
  }
  return moved;
}

}  // namespace qelt::testing
