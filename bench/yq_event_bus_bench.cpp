// The event bus against a plain std::mutex + std::deque + condition-variable queue, and
// the cost of counting bytes into the transfer statistics.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ex_funcs_summary.h"
#include "foundation/yq_event_bus.h"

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
