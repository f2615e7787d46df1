// The widget toolkit's main-thread timeouts on GLib's own main loop (no display needed).
//
// timeout_lateness_p50 and _p99: one round sets 100 timeouts of 100 ms, one every
// millisecond or so while the loop runs, and takes how late each fired past its 100 ms; the
// row's time is the round's median (p50) or 99th percentile (p99) lateness. Ours is
// Proc_SetTimeout on the toolkit's 30 ms timer list; the peer is g_timeout_add alone.
//
// idle_wakeups: the main loop's wake-ups in one second while no task waits. Ours: the
// toolkit started, its timer off after the first tick. The peer: a 30 ms timer that
// stays on (what a window-system timer left enabled costs). The row's time is one
// microsecond per wake-up, so the table's ratio reads "how many times fewer"; the
// "wakeups" counter has the count itself. One wake-up of each round is the round's own
// one-second guard.
#include <benchmark/benchmark.h>
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "client/gtk/gtk_main_timer.h"
#include "client/gtk/gtk_platform.h"
#include "client/toolkit/yq_fmxui_classes.h"
#include "load_average.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTimeouts = 100;
constexpr int kDelayMsec = 100;

struct Toolkit {
  qelt::TGtkMainDispatcher loop;
  Toolkit() { qelt::yq_fmxui_classes_start(std::make_unique<qelt::TGtkMainTimer>(), &loop.dispatcher()); }
  ~Toolkit() { qelt::yq_fmxui_classes_end(); }
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

struct Shot {
  Clock::time_point due;
  double late_s = 0;  // below 0 when it fired early (the toolkit's clock counts whole ms)
  bool fired = false;
};

gboolean glib_fire(gpointer p) {
  auto* s = static_cast<Shot*>(p);
  s->late_s = std::chrono::duration<double>(Clock::now() - s->due).count();
  s->fired = true;
  return G_SOURCE_REMOVE;
}

// One round: 100 timeouts set about a millisecond apart; the lateness of each.
template <class SetFn>
std::vector<double> round_of_timeouts(SetFn set_one) {
  std::vector<Shot> shots(kTimeouts);
  const guint pace = g_timeout_add(1, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  int set = 0;
  int done = 0;
  while (done < kTimeouts) {
    if (set < kTimeouts) {
      Shot& s = shots[static_cast<size_t>(set++)];
      s.due = Clock::now() + std::chrono::milliseconds(kDelayMsec);
      set_one(s);
    }
    g_main_context_iteration(nullptr, TRUE);
    done = static_cast<int>(std::count_if(shots.begin(), shots.end(), [](const Shot& s) { return s.fired; }));
  }
  g_source_remove(pace);
  std::vector<double> late;
  for (const Shot& s : shots) late.push_back(s.late_s);
  return late;
}

void set_ours(Shot& s) {
  Shot* p = &s;
  qelt::Proc_SetTimeout(kDelayMsec, [p] {
    p->late_s = std::chrono::duration<double>(Clock::now() - p->due).count();
    p->fired = true;
  });
}

void set_glib(Shot& s) { g_timeout_add(kDelayMsec, glib_fire, &s); }

template <void (*Set)(Shot&)>
void lateness(benchmark::State& state, double p) {
  Toolkit toolkit;
  std::vector<double> all;
  for (auto _ : state) {
    const std::vector<double> late = round_of_timeouts(Set);
    state.SetIterationTime(std::max(1e-9, percentile(late, p)));
    all.insert(all.end(), late.begin(), late.end());
  }
  state.counters["p50_ms"] = percentile(all, 0.5) * 1e3;
  state.counters["p99_ms"] = percentile(all, 0.99) * 1e3;
  state.counters["min_ms"] = *std::min_element(all.begin(), all.end()) * 1e3;
  qelt_bench::set_load1(state);
}

void timeout_lateness_p50_ours(benchmark::State& state) { lateness<set_ours>(state, 0.5); }
void timeout_lateness_p50_glib(benchmark::State& state) { lateness<set_glib>(state, 0.5); }
void timeout_lateness_p99_ours(benchmark::State& state) { lateness<set_ours>(state, 0.99); }
void timeout_lateness_p99_glib(benchmark::State& state) { lateness<set_glib>(state, 0.99); }

// Wake-ups of the main loop in one second.
int64_t wakeups_in_a_second() {
  bool over = false;
  const guint guard = g_timeout_add(1000, [](gpointer p) -> gboolean {
    *static_cast<bool*>(p) = true;
    return G_SOURCE_REMOVE;
  }, &over);
  (void)guard;
  int64_t n = 0;
  while (!over) {
    g_main_context_iteration(nullptr, TRUE);
    ++n;
  }
  return n;
}

void idle_wakeups(benchmark::State& state, bool timer_left_on) {
  Toolkit toolkit;
  // Past the toolkit's first tick, which finds nothing and switches its timer off.
  const auto settle = Clock::now() + std::chrono::milliseconds(100);
  const guint pace = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (Clock::now() < settle) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(pace);
  guint always = 0;
  if (timer_left_on) always = g_timeout_add(30, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  int64_t total = 0;
  int64_t rounds = 0;
  for (auto _ : state) {
    const int64_t n = wakeups_in_a_second();
    total += n;
    ++rounds;
    state.SetIterationTime(static_cast<double>(n) * 1e-6);
  }
  if (always) g_source_remove(always);
  state.counters["wakeups"] = rounds ? static_cast<double>(total) / static_cast<double>(rounds) : 0;
  state.counters["timer_on"] = qelt::fmx_timer_task() && qelt::fmx_timer_task()->timer()->enabled() ? 1 : 0;
  qelt_bench::set_load1(state);
}

void idle_wakeups_ours(benchmark::State& state) { idle_wakeups(state, false); }
void idle_wakeups_timer_on(benchmark::State& state) { idle_wakeups(state, true); }

}  // namespace

BENCHMARK(timeout_lateness_p50_ours)->Name("timeout_lateness_p50/ours")->UseManualTime()->Iterations(5);
BENCHMARK(timeout_lateness_p50_glib)->Name("timeout_lateness_p50/peer_g_timeout_add")->UseManualTime()->Iterations(5);
BENCHMARK(timeout_lateness_p99_ours)->Name("timeout_lateness_p99/ours")->UseManualTime()->Iterations(5);
BENCHMARK(timeout_lateness_p99_glib)->Name("timeout_lateness_p99/peer_g_timeout_add")->UseManualTime()->Iterations(5);
BENCHMARK(idle_wakeups_ours)->Name("idle_wakeups/ours")->UseManualTime()->Iterations(3);
BENCHMARK(idle_wakeups_timer_on)->Name("idle_wakeups/peer_timer_left_on")->UseManualTime()->Iterations(3);
