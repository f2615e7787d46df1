// The loop thread's costs: processor time of idle loops (waiting between due times, and
// at the 1 ms pace), how fast a Wake brings a pass, passes per second without the pause,
// and how long Close from another thread takes. The peers are plain std::thread loops
// doing the same without the loop thread's bookkeeping.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "condvar_wake_peer.h"
#include "foundation/threads/threadfunc.h"
#include "foundation/threads/threadfunc_timer.h"

namespace {

using Clock = std::chrono::steady_clock;

// utime + stime of the process in seconds, from /proc/self/stat.
double process_cpu_seconds() {
  FILE* f = std::fopen("/proc/self/stat", "r");
  if (!f) return 0;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // Fields after the command name (which is in parentheses and may hold spaces).
  const char* p = std::strrchr(buf, ')');
  if (!p) return 0;
  unsigned long utime = 0, stime = 0;
  // state(3) ... utime is field 14, stime field 15.
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double idle_seconds() {
  const char* e = std::getenv("QELT_IDLE_SECONDS");
  return e ? std::atof(e) : 10.0;
}

// Runs the idle window and reports the processor time used as the iteration time, and the
// share of one core as a counter.
template <class StartFn, class StopFn>
void measure_idle(benchmark::State& state, StartFn start_all, StopFn stop_all) {
  for (auto _ : state) {
    start_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let them settle
    const double window = idle_seconds();
    const double c0 = process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    const double used = process_cpu_seconds() - c0;
    stop_all();
    state.SetIterationTime(used);
    state.counters["cpu_pct_of_core"] = used / window * 100.0;
  }
}

// A realistic idle owner: its loop runs a timer list with one task a second and waits
// until the list's next due time in between.
struct IdleOwner {
  std::shared_ptr<qelt::ITimer_Task> timers = qelt::new_timer_task(false);
  qelt::TExThreadRef th = qelt::TExThread::Create();
  IdleOwner() {
    timers->Add_Task(1000, 0, [](int64_t, int64_t, bool&) {});
    timers->Set_Wake_Handle(th->WakeHandle());
    th->onExec = [this](qelt::TExThread* s) {
      timers->Execute();
      s->IdleUntil(timers->Next_Due_Msec());
    };
    th->start();
  }
  ~IdleOwner() { qelt::TExThread::CloseAndNil(th); }
};

void idle_loops_ours(benchmark::State& state) {
  std::vector<std::unique_ptr<IdleOwner>> loops;
  measure_idle(
      state,
      [&] {
        for (int i = 0; i < state.range(0); ++i) loops.push_back(std::make_unique<IdleOwner>());
      },
      [&] { loops.clear(); });
}

// The same owners at the fixed 1 ms pace, as loops ran before they could wait.
void idle_loops_paced(benchmark::State& state) {
  std::vector<std::shared_ptr<qelt::ITimer_Task>> lists;
  std::vector<qelt::TExThreadRef> loops;
  measure_idle(
      state,
      [&] {
        for (int i = 0; i < state.range(0); ++i) {
          auto list = qelt::new_timer_task(false);
          list->Add_Task(1000, 0, [](int64_t, int64_t, bool&) {});
          lists.push_back(list);
          loops.push_back(qelt::TExThread::CreateAndStart([list](qelt::TExThread*) { list->Execute(); }));
        }
      },
      [&] {
        for (auto& th : loops) qelt::TExThread::CloseAndNil(th);
        loops.clear();
        lists.clear();
      });
}

void idle_loops_plain(benchmark::State& state) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> loops;
  measure_idle(
      state,
      [&] {
        for (int i = 0; i < state.range(0); ++i) {
          loops.emplace_back([&stop] {
            std::function<void()> pass = [] {};
            while (!stop.load(std::memory_order_relaxed)) {
              pass();
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
          });
        }
      },
      [&] {
        stop = true;
        for (auto& t : loops) t.join();
      });
}

// What a careful hand-written loop does: wait on a condition variable until the next
// second or until told to stop.
void idle_loops_condvar(benchmark::State& state) {
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  std::vector<std::thread> loops;
  measure_idle(
      state,
      [&] {
        for (int i = 0; i < state.range(0); ++i) {
          loops.emplace_back([&] {
            std::unique_lock<std::mutex> lk(m);
            while (!stop) cv.wait_for(lk, std::chrono::seconds(1));
          });
        }
      },
      [&] {
        {
          std::lock_guard<std::mutex> g(m);
          stop = true;
        }
        cv.notify_all();
        for (auto& t : loops) t.join();
        loops.clear();
        stop = false;
      });
}

#define QELT_IDLE_BENCH(n)                                                                          \
  BENCHMARK(idle_loops_ours)->Name("idle_" #n "_loops_cpu/ours")->Arg(n)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond); \
  BENCHMARK(idle_loops_paced)->Name("idle_" #n "_loops_cpu/peer_paced_1ms")->Arg(n)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond); \
  BENCHMARK(idle_loops_plain)->Name("idle_" #n "_loops_cpu/peer_std_thread")->Arg(n)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond); \
  BENCHMARK(idle_loops_condvar)->Name("idle_" #n "_loops_cpu/peer_condvar")->Arg(n)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)
QELT_IDLE_BENCH(1);
QELT_IDLE_BENCH(10);
QELT_IDLE_BENCH(100);

// Wake latency of an idle loop: from Wake to the pass it brings, one round trip per
// iteration (the waking side spins on an atomic so it adds no wake of its own).
void idle_wake_ours(benchmark::State& state) {
  std::atomic<int64_t> passes{0};
  std::atomic<bool> idle{false};
  qelt::TExThreadRef th = qelt::TExThread::Create();
  th->onExec = [&](qelt::TExThread* s) {
    passes.fetch_add(1);
    idle.store(true);
    s->IdleUntil(qelt::TExThread::kNoDue);
  };
  th->start();
  int64_t handed = 0;
  for (auto _ : state) {
    while (!idle.load()) {
    }
    idle = false;
    const int64_t want = passes.load() + 1;
    th->Wake();
    while (passes.load() < want) {
    }
    ++handed;
  }
  qelt::TExThread::CloseAndNil(th);
  state.SetItemsProcessed(handed);
}
BENCHMARK(idle_wake_ours)->Name("idle_loop_wake/ours")->UseRealTime();

void idle_wake_condvar(benchmark::State& state) { qelt_bench::condvar_wake_round_trips(state, false); }
BENCHMARK(idle_wake_condvar)->Name("idle_loop_wake/peer_condvar")->UseRealTime();

constexpr auto kPassWindow = std::chrono::seconds(1);

void passes_nodelay_ours(benchmark::State& state) {
  for (auto _ : state) {
    std::atomic<int64_t> passes{0};
    qelt::TExThreadRef th = qelt::TExThread::Create();
    th->NoDelay = true;
    th->onExec = [&passes](qelt::TExThread*) { passes.fetch_add(1, std::memory_order_relaxed); };
    const auto t0 = Clock::now();
    th->start();
    std::this_thread::sleep_for(kPassWindow);
    qelt::TExThread::CloseAndNil(th);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(secs);
    state.SetItemsProcessed(passes.load());
  }
}
BENCHMARK(passes_nodelay_ours)->Name("loop_passes_nodelay/ours")->Iterations(1)->UseManualTime();

void passes_nodelay_plain(benchmark::State& state) {
  for (auto _ : state) {
    std::atomic<int64_t> passes{0};
    std::atomic<bool> stop{false};
    std::function<void()> pass = [&passes] { passes.fetch_add(1, std::memory_order_relaxed); };
    const auto t0 = Clock::now();
    std::thread t([&] {
      while (!stop.load(std::memory_order_relaxed)) pass();
    });
    std::this_thread::sleep_for(kPassWindow);
    stop = true;
    t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(secs);
    state.SetItemsProcessed(passes.load());
  }
}
BENCHMARK(passes_nodelay_plain)->Name("loop_passes_nodelay/peer_std_thread")->Iterations(1)->UseManualTime();

// Close of a running idle loop from another thread: returns once no pass is in progress.
void close_latency_ours(benchmark::State& state) {
  for (auto _ : state) {
    std::atomic<int> passes{0};
    qelt::TExThreadRef th = qelt::TExThread::CreateAndStart([&passes](qelt::TExThread*) { passes.fetch_add(1); });
    while (passes.load() < 2) std::this_thread::yield();
    const auto t0 = Clock::now();
    qelt::TExThread::CloseAndNil(th);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}
BENCHMARK(close_latency_ours)->Name("close_latency/ours")->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The usual alternative: a stop flag and a join, which also waits for the sleep and the exit.
void close_latency_join(benchmark::State& state) {
  for (auto _ : state) {
    std::atomic<int> passes{0};
    std::atomic<bool> stop{false};
    std::thread t([&] {
      while (!stop.load()) {
        passes.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    while (passes.load() < 2) std::this_thread::yield();
    const auto t0 = Clock::now();
    stop = true;
    t.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}
BENCHMARK(close_latency_join)->Name("close_latency/peer_flag_and_join")->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
