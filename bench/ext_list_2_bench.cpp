// Moving items through the FIFO pool against a mutex-guarded deque and two lock-free
// queues (moodycamel's ConcurrentQueue, plain and with the per-thread producer and
// consumer tokens its author recommends for speed; boost::lockfree::queue), with 1 and 4
// producer/consumer pairs, and the allocations the pool makes per item in steady state.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <boost/lockfree/queue.hpp>
#include <concurrentqueue/concurrentqueue.h>

#include "foundation/containers/ext_list_2.h"

#include "counting_new.h"

using qelt_bench::g_allocs;

namespace {

constexpr int64_t kBatch = 200'000;

// The peer: the plain queue a C++ programmer would write.
struct MutexDeque {
  std::mutex m;
  std::deque<void*> q;
  void push(void* p) {
    std::lock_guard<std::mutex> g(m);
    q.push_back(p);
  }
  bool pop(void*& p) {
    std::lock_guard<std::mutex> g(m);
    if (q.empty()) return false;
    p = q.front();
    q.pop_front();
    return true;
  }
};

// Page faults so far. A burst grows the heap and the pages it touches fault in; on some
// virtual machines that costs tens of microseconds a page and outweighs the queue itself,
// so every threaded row shows its faults per thousand items beside its speed.
int64_t minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

void count_faults(benchmark::State& state, int64_t before) {
  state.counters["faults_per_kitem"] = 1000.0 * static_cast<double>(minor_faults() - before) /
                                       static_cast<double>(state.iterations() * kBatch);
}

// With a bound, producers wait while that many more items were pushed than taken (a
// queue with back-pressure, which stays short); without one, they run ahead of the
// consumers and the queue holds most of the batch (a burst). Each thread makes its own
// push or pop from the factory it is given (a queue's per-thread state, where it has one).
template <class MakePush, class MakePop>
void run_pairs_each(int pairs, MakePush make_push, MakePop make_pop, int64_t bound = 0) {
  std::atomic<int64_t> taken{0}, pushed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < pairs; ++t) {
    ts.emplace_back([&, t] {
      auto push = make_push();
      for (int64_t i = t; i < kBatch; i += pairs) {
        if (bound) {
          while (pushed.load(std::memory_order_relaxed) - taken.load(std::memory_order_relaxed) >= bound) {
            std::this_thread::yield();
          }
          pushed.fetch_add(1, std::memory_order_relaxed);
        }
        push(reinterpret_cast<void*>(i + 1));
      }
    });
    ts.emplace_back([&] {
      auto pop = make_pop();
      void* p;
      while (taken.load(std::memory_order_relaxed) < kBatch) {
        if (pop(p)) {
          taken.fetch_add(1, std::memory_order_relaxed);
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& t : ts) t.join();
}

template <class Push, class Pop>
void run_pairs(int pairs, Push push, Pop pop, int64_t bound = 0) {
  run_pairs_each(pairs, [&] { return push; }, [&] { return pop; }, bound);
}

template <int pairs>
void fifo_pool(benchmark::State& state) {
  qelt::TYQ_FIFO_Pool pool;
  const int64_t before = g_allocs.load();
  const int64_t faults = minor_faults();
  for (auto _ : state) {
    run_pairs(pairs, [&](void* p) { pool.push(p, nullptr, 0, false); },
              [&](void*& p) { return pool.Pop_Data_out(p); }, state.range(0));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  count_faults(state, faults);
  state.counters["allocs_per_item"] =
      static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations() * kBatch);
}

template <int pairs>
void mutex_deque(benchmark::State& state) {
  MutexDeque q;
  const int64_t faults = minor_faults();
  for (auto _ : state) {
    run_pairs(pairs, [&](void* p) { q.push(p); }, [&](void*& p) { return q.pop(p); }, state.range(0));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  count_faults(state, faults);
}

template <int pairs>
void moodycamel_queue(benchmark::State& state) {
  moodycamel::ConcurrentQueue<void*> q;
  const int64_t faults = minor_faults();
  for (auto _ : state) {
    run_pairs(pairs, [&](void* p) { q.enqueue(p); }, [&](void*& p) { return q.try_dequeue(p); }, state.range(0));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  count_faults(state, faults);
}

// The same queue used as its author recommends where speed matters: each producer and
// consumer thread with its own token.
template <int pairs>
void moodycamel_queue_tokens(benchmark::State& state) {
  moodycamel::ConcurrentQueue<void*> q;
  const int64_t faults = minor_faults();
  for (auto _ : state) {
    run_pairs_each(
        pairs,
        [&] {
          return [&q, tok = moodycamel::ProducerToken(q)](void* p) mutable { q.enqueue(tok, p); };
        },
        [&] {
          return [&q, tok = moodycamel::ConsumerToken(q)](void*& p) mutable { return q.try_dequeue(tok, p); };
        },
        state.range(0));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  count_faults(state, faults);
}

template <int pairs>
void boost_lockfree_queue(benchmark::State& state) {
  boost::lockfree::queue<void*> q(1024);
  const int64_t faults = minor_faults();
  for (auto _ : state) {
    run_pairs(pairs, [&](void* p) { q.push(p); }, [&](void*& p) { return q.pop(p); }, state.range(0));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  count_faults(state, faults);
}

// Rows: "burst" (no bound) and "bounded" (at most 128 items in flight).
#define FIFO_ROWS(pairs, label)                                                                        \
  BENCHMARK(fifo_pool<pairs>)->Name("fifo_burst_" label "/ours")->Arg(0)->UseRealTime();              \
  BENCHMARK(mutex_deque<pairs>)->Name("fifo_burst_" label "/peer_mutex_deque")->Arg(0)->UseRealTime(); \
  BENCHMARK(moodycamel_queue<pairs>)->Name("fifo_burst_" label "/peer_moodycamel")->Arg(0)->UseRealTime(); \
  BENCHMARK(moodycamel_queue_tokens<pairs>)->Name("fifo_burst_" label "/peer_moodycamel_tokens")->Arg(0)->UseRealTime(); \
  BENCHMARK(boost_lockfree_queue<pairs>)->Name("fifo_burst_" label "/peer_boost_lockfree")->Arg(0)->UseRealTime(); \
  BENCHMARK(fifo_pool<pairs>)->Name("fifo_bounded_" label "/ours")->Arg(128)->UseRealTime();          \
  BENCHMARK(mutex_deque<pairs>)->Name("fifo_bounded_" label "/peer_mutex_deque")->Arg(128)->UseRealTime(); \
  BENCHMARK(moodycamel_queue<pairs>)->Name("fifo_bounded_" label "/peer_moodycamel")->Arg(128)->UseRealTime(); \
  BENCHMARK(moodycamel_queue_tokens<pairs>)->Name("fifo_bounded_" label "/peer_moodycamel_tokens")->Arg(128)->UseRealTime(); \
  BENCHMARK(boost_lockfree_queue<pairs>)->Name("fifo_bounded_" label "/peer_boost_lockfree")->Arg(128)->UseRealTime()
FIFO_ROWS(1, "1pair");
FIFO_ROWS(4, "4pairs");

// One thread, a queue that never holds more than 64 items: after the warm-up every item
// comes from the blank list. The counter is allocations per item moved. Each item carries
// 4 inline bytes, so each needs its record; the deque carries only a pointer.
void fifo_pool_steady_allocs(benchmark::State& state) {
  qelt::TYQ_FIFO_Pool pool;
  void* p;
  for (int i = 0; i < 64; ++i) pool.push(&pool, nullptr, 0, false);
  while (pool.Pop_Data_out(p)) {
  }
  const int64_t before = g_allocs.load();
  int64_t items = 0;
  for (auto _ : state) {
    for (int i = 0; i < 64; ++i) pool.push(&pool, &i, sizeof i, false);
    while (pool.Pop_Data_out(p)) ++items;
  }
  state.SetItemsProcessed(items);
  state.counters["allocs_per_item"] =
      static_cast<double>(g_allocs.load() - before) / static_cast<double>(items ? items : 1);
}

void mutex_deque_steady_allocs(benchmark::State& state) {
  MutexDeque q;
  void* p;
  const int64_t before = g_allocs.load();
  int64_t items = 0;
  for (auto _ : state) {
    for (int i = 0; i < 64; ++i) q.push(&q);
    while (q.pop(p)) ++items;
  }
  state.SetItemsProcessed(items);
  state.counters["allocs_per_item"] =
      static_cast<double>(g_allocs.load() - before) / static_cast<double>(items ? items : 1);
}

// The same with the payload the deque carries: a pointer and no inline bytes.
void fifo_pool_steady_pointers(benchmark::State& state) {
  qelt::TYQ_FIFO_Pool pool;
  void* p;
  const int64_t before = g_allocs.load();
  int64_t items = 0;
  for (auto _ : state) {
    for (int i = 0; i < 64; ++i) pool.push(&pool, nullptr, 0, false);
    while (pool.Pop_Data_out(p)) ++items;
  }
  state.SetItemsProcessed(items);
  state.counters["allocs_per_item"] =
      static_cast<double>(g_allocs.load() - before) / static_cast<double>(items ? items : 1);
}

BENCHMARK(fifo_pool_steady_allocs)->Name("fifo_steady_1thread/ours");
BENCHMARK(mutex_deque_steady_allocs)->Name("fifo_steady_1thread/peer_mutex_deque");
BENCHMARK(fifo_pool_steady_pointers)->Name("fifo_steady_pointers_1thread/ours");
BENCHMARK(mutex_deque_steady_allocs)->Name("fifo_steady_pointers_1thread/peer_mutex_deque");

}  // namespace
