// The event bus against a plain std::mutex + std::deque + condition-variable queue, and
// the cost of counting bytes into the transfer statistics.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/system/ex_funcs_summary.h"
#include "foundation/threads/threadfunc.h"
#include "foundation/threads/yq_event_bus.h"

namespace {

using qelt::ByteString;

struct PeerQueue {
  struct Ev {
    uint32_t cmd;
    int64_t p1;
    std::string data;
  };
  std::mutex m;
  std::condition_variable cv;
  std::deque<Ev> q;
  void put(uint32_t cmd, int64_t p1, const std::string& d) {
    {
      std::lock_guard g(m);
      q.push_back({cmd, p1, d});
    }
    cv.notify_one();
  }
  bool get(Ev& out) {
    std::unique_lock g(m);
    if (!cv.wait_for(g, std::chrono::milliseconds(50), [&] { return !q.empty(); })) return false;
    out = std::move(q.front());
    q.pop_front();
    return true;
  }
};

const std::string kPayload(64, 'p');  // a small command text

// Events per second through the queue with N producers and one consumer.
void BM_events_ours(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  constexpr int kPer = 20000;
  for (auto _ : state) {
    qelt::TYQ_Event_bus bus;
    std::vector<std::thread> ts;
    for (int p = 0; p < producers; ++p)
      ts.emplace_back([&] {
        for (int i = 0; i < kPer; ++i) bus.Put(11, i, kPayload.data(), 64, 0);
      });
    int got = 0;
    while (got < producers * kPer) {
      if (auto h = bus.Take()) {
        ++got;
        benchmark::DoNotOptimize(h->data[0]);
      } else {
        bus.Wait(50);
      }
    }
    for (auto& t : ts) t.join();
  }
  state.SetItemsProcessed(state.iterations() * producers * kPer);
}
BENCHMARK(BM_events_ours)->Name("events_per_sec/ours")->Arg(1)->Arg(4)->UseRealTime();

void BM_events_peer(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  constexpr int kPer = 20000;
  for (auto _ : state) {
    PeerQueue q;
    std::vector<std::thread> ts;
    for (int p = 0; p < producers; ++p)
      ts.emplace_back([&] {
        for (int i = 0; i < kPer; ++i) q.put(11, i, kPayload);
      });
    int got = 0;
    PeerQueue::Ev ev;
    while (got < producers * kPer)
      if (q.get(ev)) {
        ++got;
        benchmark::DoNotOptimize(ev.data[0]);
      }
    for (auto& t : ts) t.join();
  }
  state.SetItemsProcessed(state.iterations() * producers * kPer);
}
BENCHMARK(BM_events_peer)->Name("events_per_sec/peer_mutex_deque_cv")->Arg(1)->Arg(4)->UseRealTime();

// One due event put and taken with N delayed events pending: must stay flat in N.
void BM_due_latency_ours(benchmark::State& state) {
  qelt::TYQ_Event_bus bus;
  for (int64_t i = 0; i < state.range(0); ++i) bus.Put(101, i, ByteString(), 3600000);
  for (auto _ : state) {
    bus.Put(11, 1, kPayload.data(), 64, 0);
    auto h = bus.Take();
    benchmark::DoNotOptimize(h.get());
  }
}
BENCHMARK(BM_due_latency_ours)->Name("due_put_take/ours")->Arg(0)->Arg(1000)->Arg(10000);

void BM_due_latency_peer(benchmark::State& state) {
  PeerQueue q;
  for (auto _ : state) {
    q.put(11, 1, kPayload);
    PeerQueue::Ev ev;
    q.get(ev);
    benchmark::DoNotOptimize(ev.data.data());
  }
}
BENCHMARK(BM_due_latency_peer)->Name("due_put_take/peer_mutex_deque_cv")->Arg(0);

// Put-to-get latency across threads: the benchmark thread puts one event stamped with
// the steady clock and waits until the consumer thread has taken it, so every event
// finds the consumer asleep and the figure includes its wake-up. The iteration time is
// the latency; p50 and p99 (ns) are counters.
using SteadyClock = std::chrono::steady_clock;
int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

struct LatencySamples {
  std::vector<int64_t> ns;
  std::atomic<int64_t> last{0};
  std::atomic<int64_t> count{0};
  void record(int64_t stamp) {
    const int64_t d = now_ns() - stamp;
    ns.push_back(d);
    last.store(d, std::memory_order_relaxed);
    count.fetch_add(1, std::memory_order_release);
  }
  void report(benchmark::State& state) {
    if (ns.empty()) return;
    std::sort(ns.begin(), ns.end());
    state.counters["p50_ns"] = static_cast<double>(ns[ns.size() / 2]);
    state.counters["p99_ns"] = static_cast<double>(ns[ns.size() * 99 / 100]);
  }
};

template <class Put>
void drive(benchmark::State& state, LatencySamples& s, Put put) {
  int64_t sent = 0;
  for (auto _ : state) {
    put(now_ns());
    ++sent;
    while (s.count.load(std::memory_order_acquire) < sent) {
    }
    state.SetIterationTime(static_cast<double>(s.last.load(std::memory_order_relaxed)) * 1e-9);
  }
}

void BM_latency_ours(benchmark::State& state) {
  qelt::TYQ_Event_bus bus;
  LatencySamples s;
  std::atomic<bool> stop{false};
  std::thread consumer([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      if (auto h = bus.Take()) {
        s.record(h->Param.p1);
      } else {
        bus.Wait(50);
      }
    }
  });
  drive(state, s, [&](int64_t stamp) { bus.Put(11, stamp, kPayload.data(), 64, 0); });
  stop = true;
  bus.Wake();
  consumer.join();
  s.report(state);
}
BENCHMARK(BM_latency_ours)->Name("put_get_latency/ours")->UseManualTime();

// The consumer is a loop thread sleeping in its idle wait, woken through its registered
// handle.
void BM_latency_ours_loop(benchmark::State& state) {
  qelt::TYQ_Event_bus bus;
  LatencySamples s;
  qelt::TExThreadRef th = qelt::TExThread::Create();
  bus.Add_Wake_Handle(th->WakeHandle());
  th->onExec = [&](qelt::TExThread* self) {
    // Drained: nothing is left, so sleep at once; a Put after the last Take is kept.
    while (auto h = bus.Take()) s.record(h->Param.p1);
    self->IdleUntil(bus.idle_due_tick());
  };
  th->start();
  drive(state, s, [&](int64_t stamp) { bus.Put(11, stamp, kPayload.data(), 64, 0); });
  qelt::TExThread::CloseAndNil(th);
  s.report(state);
}
BENCHMARK(BM_latency_ours_loop)->Name("put_get_latency_loop/ours")->UseManualTime();

void BM_latency_peer(benchmark::State& state) {
  PeerQueue q;
  LatencySamples s;
  std::atomic<bool> stop{false};
  std::thread consumer([&] {
    PeerQueue::Ev ev;
    while (!stop.load(std::memory_order_relaxed)) {
      if (q.get(ev)) s.record(ev.p1);
    }
  });
  drive(state, s, [&](int64_t stamp) { q.put(11, stamp, kPayload); });
  stop = true;
  consumer.join();
  s.report(state);
}
BENCHMARK(BM_latency_peer)->Name("put_get_latency/peer_mutex_deque_cv")->UseManualTime();
BENCHMARK(BM_latency_peer)->Name("put_get_latency_loop/peer_mutex_deque_cv")->UseManualTime();

void BM_summary_add(benchmark::State& state) {
  qelt::TEX_Summary s{};
  qelt::summary_reset(s);
  for (auto _ : state) {
    qelt::summary_add(s, 1400);
    benchmark::DoNotOptimize(s.total_bytes);
  }
}
BENCHMARK(BM_summary_add)->Name("summary_add/ours");

}  // namespace
