/*
 * Times qelt::now_msec() against a plain gettimeofday call, one call per iteration, so a row's
 * time per iteration is the cost of one clock reading.
 */
#include <benchmark/benchmark.h>
#include <sys/time.h>
#include <time.h>

#include "foundation/system/ex_funcs_time.h"

static void now_msec_ours(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qelt::now_msec());
}
BENCHMARK(now_msec_ours)->Name("now_msec/ours");

static void now_msec_gettimeofday(benchmark::State& state) {
  for (auto _ : state) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    benchmark::DoNotOptimize(tv);
  }
}
BENCHMARK(now_msec_gettimeofday)->Name("now_msec/peer_gettimeofday");
