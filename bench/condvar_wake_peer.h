// The peer of the wake-latency rows: a thread waiting on a condition variable, woken once
// per iteration, the round trip ending when its pass has run. The waking side waits for it
// to wait the way the row's own side waits for its worker (spinning, or yielding), so both
// rows of a pair pay the same.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace qelt_bench {

inline void condvar_wake_round_trips(benchmark::State& state, bool yield_until_waiting) {
  std::mutex m;
  std::condition_variable cv;
  bool go = false, stop = false;
  std::atomic<bool> waiting{false};
  std::atomic<int64_t> ran{0};
  std::thread t([&] {
    std::unique_lock<std::mutex> lk(m);
    for (;;) {
      waiting = true;
      cv.wait(lk, [&] { return go || stop; });
      waiting = false;
      if (stop) return;
      go = false;
      ran.fetch_add(1);
    }
  });
  int64_t handed = 0;
  for (auto _ : state) {
    while (!waiting.load()) {
      if (yield_until_waiting) std::this_thread::yield();
    }
    const int64_t want = ran.load() + 1;
    {
      std::lock_guard<std::mutex> g(m);
      go = true;
    }
    cv.notify_one();
    while (ran.load() < want) {
    }
    ++handed;
  }
  {
    std::lock_guard<std::mutex> g(m);
    stop = true;
  }
  cv.notify_one();
  t.join();
  state.SetItemsProcessed(handed);
}

}  // namespace qelt_bench
