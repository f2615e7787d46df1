// The machine's one-minute load average, which threaded benchmark rows carry beside
// their figures (as the "load1" counter) so that a slow row on a busy machine reads as such.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace qelt_bench {

// -1 when the system does not tell.
inline double load1() {
  double l[1] = {0};
  return getloadavg(l, 1) == 1 ? l[0] : -1;
}

// Sets the row's "load1" counter to the load average now. Counters of a row's threads are
// summed unless told otherwise; a load average is averaged.
inline void set_load1(benchmark::State& state) {
  state.counters["load1"] = benchmark::Counter(load1(), benchmark::Counter::kAvgThreads);
}

}  // namespace qelt_bench
