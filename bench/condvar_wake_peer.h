// The peer of the wake-latency rows: a thread waiting on a condition variable, woken once
// per iteration, the round trip ending when its pass has run. The waking side waits for it
// to wait the way the row's own side waits for its worker (spinning, or yielding), so both
// rows of a pair pay the same; with `asleep` it also waits until the kernel reports the
// thread sleeping, so every wake is a real one (a flag set just before the wait is often
// seen while the thread is still on its way into the kernel, and that wake costs nothing).
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace qelt_bench {

inline pid_t this_thread_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The scheduler state of one of this process's threads ('R' running, 'S' sleeping, ...), or
// '?' when it cannot be read.
inline char thread_state(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  FILE* f = std::fopen(path, "re");
  if (!f) return '?';
  char buf[512];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  const char* close = std::strrchr(buf, ')');  // the name may hold spaces and brackets
  return close && close[1] == ' ' && close[2] ? close[2] : '?';
}

// Yields until the thread sleeps in the kernel.
inline void wait_until_asleep(pid_t tid) {
  while (thread_state(tid) != 'S') std::this_thread::yield();
}

inline void condvar_wake_round_trips(benchmark::State& state, bool yield_until_waiting,
                                     bool asleep = false) {
  std::mutex m;
  std::condition_variable cv;
  bool go = false, stop = false;
  std::atomic<bool> waiting{false};
  std::atomic<int64_t> ran{0};
  std::atomic<pid_t> tid{0};
  std::thread t([&] {
    tid = this_thread_tid();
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
    if (asleep) {
      state.PauseTiming();
      wait_until_asleep(tid.load());
      state.ResumeTiming();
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
