// A manual process clock for tests: time moves only when the test says so.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/ex_funcs_time.h"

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

}  // namespace qelt::testing
