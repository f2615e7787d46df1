// Sizes for stress tests: as many threads as the cores this process may run on (so a
// two-core CI run does not time-slice eight threads), yet at least two, so there is
// always a race to find.
#pragma once

#include <sched.h>

#include <algorithm>

namespace qelt::testing {

// The cores this process may run on (taskset and cgroup CPU sets included).
inline int cores_available() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// Threads for a stress test: one per available core, between 2 and `most`.
inline int stress_threads(int most = 8) { return std::clamp(cores_available(), 2, std::max(2, most)); }

}  // namespace qelt::testing
