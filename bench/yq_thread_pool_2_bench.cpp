// Steps per second of the cooperative task pool with 4 and 16 workers, and the wake
// latency of a parked worker against a plain condition-variable hand-off.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "condvar_wake_peer.h"
#include "foundation/threads/yq_thread_common_class.h"
#include "foundation/threads/yq_thread_pool_2.h"

namespace {

constexpr int kTasks = 64;
constexpr int64_t kStepsPerRound = 200'000;

struct Counter {
  std::atomic<int64_t> steps{0};
};

class Step : public qelt::TTaskBase {
 public:
  explicit Step(Counter& c) : c_(c) {}
  void Task_Exec() override { c_.steps.fetch_add(1, std::memory_order_relaxed); }

 private:
  Counter& c_;
};

template <int workers>
void task_pool_steps(benchmark::State& state) {
  Counter c;
  qelt::Tbase_Thread_pool pool;
  pool.SetPool_Size(workers);
  pool.SetLowDelayMode(true);
  for (int i = 0; i < kTasks; ++i) pool.Add_task(new Step(c));
  for (auto _ : state) {
    const int64_t target = c.steps.load() + kStepsPerRound;
    while (c.steps.load() < target) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kStepsPerRound);
}

// The peer: the same round robin (take the head, one step, back to the tail) on plain
// threads over a mutex-guarded deque, without the pool's pass sleep.
template <int workers>
void plain_round_robin(benchmark::State& state) {
  Counter c;
  std::mutex m;
  std::deque<int> q;
  for (int i = 0; i < kTasks; ++i) q.push_back(i);
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < workers; ++t) {
    ts.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        int task;
        {
          std::lock_guard<std::mutex> g(m);
          if (q.empty()) continue;
          task = q.front();
          q.pop_front();
        }
        c.steps.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard<std::mutex> g(m);
        q.push_back(task);
      }
    });
  }
  for (auto _ : state) {
    const int64_t target = c.steps.load() + kStepsPerRound;
    while (c.steps.load() < target) std::this_thread::yield();
  }
  stop = true;
  for (auto& t : ts) t.join();
  state.SetItemsProcessed(state.iterations() * kStepsPerRound);
}

BENCHMARK(task_pool_steps<4>)->Name("task_pool_steps_4workers/ours")->UseRealTime();
BENCHMARK(plain_round_robin<4>)->Name("task_pool_steps_4workers/peer_mutex_deque_threads")->UseRealTime();
BENCHMARK(task_pool_steps<16>)->Name("task_pool_steps_16workers/ours")->UseRealTime();
BENCHMARK(plain_round_robin<16>)->Name("task_pool_steps_16workers/peer_mutex_deque_threads")->UseRealTime();

// Wake latency: the time from Start on a parked worker to its first step, one round trip
// per iteration (the waiting side spins on an atomic so it adds no wake of its own). Each
// round first waits, untimed, until the worker is parked and the kernel reports it asleep,
// and the peer's thread likewise: a wake sent while the sleeper is still on its way into
// the kernel costs almost nothing and flatters whichever side sees it more often.
void new_thread_wake(benchmark::State& state) {
  std::atomic<int64_t> handed{0}, ran{0};
  std::atomic<int64_t> pending{0};
  std::atomic<pid_t> tid{0};
  qelt::TYQ_New_ThreadRef w = qelt::TYQ_New_Thread::Create();
  w->SetRecyleMsec(0);
  w->SetonGetNewTask([&]() -> void* {
    tid = qelt_bench::this_thread_tid();
    return pending.exchange(0) ? reinterpret_cast<void*>(1) : nullptr;
  });
  w->SetonExec([&](qelt::TYQ_New_Thread*, void*&) { ran.fetch_add(1); });
  w->Start();
  for (auto _ : state) {
    state.PauseTiming();
    while (!w->isParked() || tid.load() == 0) std::this_thread::yield();
    qelt_bench::wait_until_asleep(tid.load());
    state.ResumeTiming();
    const int64_t want = ran.load() + 1;
    pending = 1;
    w->Start();
    while (ran.load() < want) {
    }
    ++handed;
  }
  qelt::TYQ_New_Thread::CloseAndNil(w);
  state.SetItemsProcessed(handed.load());
}

void condvar_wake(benchmark::State& state) { qelt_bench::condvar_wake_round_trips(state, true, true); }

BENCHMARK(new_thread_wake)->Name("parked_worker_wake/ours")->UseRealTime();
BENCHMARK(condvar_wake)->Name("parked_worker_wake/peer_condvar")->UseRealTime();

}  // namespace
