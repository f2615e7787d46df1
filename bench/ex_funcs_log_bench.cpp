// log_to_file: lines per second from one thread and from eight threads on one file.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/system/ex_funcs_log.h"
#include "support/temp_tree.h"

namespace {

void log_lines(benchmark::State& st, int threads) {
  const qelt::testing::TempDir dir;
  const qelt::ByteString file(dir / "bench.log");
  constexpr int kPerThread = 2000;
  const std::string message = "connected to 127.0.0.1:37005 in 12 ms, session 1234567";
  double seconds = 0;
  for (auto _ : st) {
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int k = 0; k < threads; ++k) {
      pool.emplace_back([&] {
        for (int i = 0; i < kPerThread; ++i) qelt::log_to_file(file, "net", message);
      });
    }
    for (auto& t : pool) t.join();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    st.PauseTiming();
    std::filesystem::remove(dir / "bench.log");
    st.ResumeTiming();
  }
  // Lines per wall-clock second: the writing threads' time is not the main thread's CPU time.
  st.counters["items_per_second"] =
      static_cast<double>(st.iterations()) * threads * kPerThread / (seconds > 0 ? seconds : 1);
}

BENCHMARK_CAPTURE(log_lines, one, 1)->Name("log_to_file_1_thread/ours");
BENCHMARK_CAPTURE(log_lines, eight, 8)->Name("log_to_file_8_threads/ours");

}  // namespace
