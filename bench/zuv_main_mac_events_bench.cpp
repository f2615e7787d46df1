// The main window's events into its page and its idle cost, in a real web view under an
// Xvfb of the program's own, each against a peer in the same run:
// - a bus post ("browser" "event_to_browser") through the window's worker and the main
//   thread to the page's _from_host_event, against the same script handed to the web view
//   straight from the main thread: the latency of one event (p50, p99) and events a second
//   over 10,000 posted at once;
// - the processor time of the window's process while idle with its page loaded, against a
//   minimal WebKitGTK host (this program started again as a child) showing the same page.
//   Both are read from /proc/<pid>/task/*/schedstat (nanoseconds, not clock ticks); the
//   web content processes of either side are left out.
#include <benchmark/benchmark.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/gtk/gtk_platform.h"
#include "client/gtk/gtk_web_view.h"
#include "client/module/zuv_net_dm.h"
#include "client/window/zuv_browser_helper.h"
#include "client/window/zuv_main_mac.h"
#include "foundation/threads/yq_event_bus.h"
#include "http/server/iy_web_svr.h"
#include "load_average.h"
#include "support/temp_tree.h"
#include "support/xvfb_session.h"

namespace {

using namespace qelt;

constexpr int kBurst = 10000;
constexpr auto kIdleWindow = std::chrono::seconds(30);
constexpr const char* kHostEnv = "QELT_BENCH_MINIMAL_WEBKIT_HOST";

// The peer: a window with a web view on the URL given, nothing else, until SIGTERM.
// Started as this program again, before the benchmark library sees the arguments.
[[maybe_unused]] const bool minimal_host_ran = [] {
  const char* url = std::getenv(kHostEnv);
  if (!url) return false;
  gtk_init(nullptr, nullptr);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 800, 600);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(win), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  gtk_widget_show_all(win);
  g_unix_signal_add(SIGTERM, [](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
  gtk_main();
  std::_Exit(0);
}();

template <class Pred>
bool pump_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  const guint tick = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!pred() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return pred();
}

int32_t stage_port() {
  TIYM_NET_DM* dm = get_net_dm();
  std::shared_ptr<TIYM_web_svr> s = dm ? dm->get_web_svr() : nullptr;
  return s ? s->Listen_Port() : 0;
}

// The page counts the events it gets in its title.
constexpr const char* kPage =
    "<html><head><title>0</title><script>let n = 0;"
    "function _from_host_event(name, param) { n++; document.title = String(n); }"
    "</script></head><body>bench</body></html>";

// The main window's logic, worker running, with its page on the local web server.
struct Stage {
  std::string error;
  std::unique_ptr<TGtkMainDispatcher> loop;
  std::unique_ptr<TGtkForm> form;
  std::unique_ptr<Tmain_Form_mac> main;
  WebKitWebView* view = nullptr;
  int loads = 0;
  long seen = 0;  // the page's count so far
  std::chrono::steady_clock::time_point handled;  // when the main thread last took a command

  Stage() {
    qelt::testing::XvfbSession& x = qelt::testing::xvfb_session();
    if (!x.ready()) {
      error = x.why_not();
      return;
    }
    if (!gtk_platform_init(&error)) return;
    loop = std::make_unique<TGtkMainDispatcher>();
    qelt::testing::write_file(get_net_dm()->DataPath().str() + "index.htm", kPage);
    zuv_browser_helper_start(std::make_shared<TGtkWebViewFactory>(), &loop->dispatcher(), stage_port);
    form = std::make_unique<TGtkForm>(800, 600, "qelt-events-bench");
    TMainFormDeps deps;
    deps.dispatcher = &loop->dispatcher();
    main = std::make_unique<Tmain_Form_mac>(deps);
    main->on_async_cmd = [this](const ByteString&, const ByteString&, const ByteString&) {
      handled = std::chrono::steady_clock::now();
    };
    TWebBrowser& browser = *main->WebBrowser1;
    view = dynamic_cast<TGtkWebView*>(static_cast<TCommonWebBrowserService*>(browser.Service())->WebView())->native();
    browser.OnDidFinishLoad = [this](TCustomWebBrowser&) { ++loads; };
    browser.SetBounds(TRectF{0, 0, 800, 600});
    browser.SetForm(form.get());
    form->show();
    if (!pump_until([&] { return loads > 0; })) error = "the page did not load";
    add_shutdown_hook([this] {
      main.reset();
      unregister_wb_service();
      zuv_browser_helper_end();
      free_net_dm();
    });
  }

  long title_count() const {
    const char* t = webkit_web_view_get_title(view);
    return t ? std::atol(t) : -1;
  }
};

Stage& stage() {
  static Stage* s = new Stage;  // lives to the process's end, as the window would
  return *s;
}

const ByteString kParam("{\"cmd\":\"bench\",\"n\":12345,\"text\":\"an event of about sixty bytes\"}");

// One event at a time: the time from sending to the page having counted it.
void one_event(benchmark::State& state, bool ours) {
  Stage& s = stage();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const ByteString script = build_page_event_script("sys_event", kParam);
  std::vector<double> us;
  std::vector<double> handoff_us;  // ours: from the post to the main thread taking the command
  for (auto _ : state) {
    const long want = ++s.seen;
    const auto t0 = std::chrono::steady_clock::now();
    if (ours) {
      post_cmd("browser", "event_to_browser", kParam, 0);
    } else {
      s.main->WebBrowser1->EvaluateJavaScript(script);
    }
    if (!pump_until([&] { return s.title_count() >= want; }, std::chrono::seconds(10)))
      return state.SkipWithError("the page did not count the event");
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(t);
    us.push_back(t * 1e6);
    if (ours) handoff_us.push_back(std::chrono::duration<double, std::micro>(s.handled - t0).count());
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  if (!handoff_us.empty()) {
    std::sort(handoff_us.begin(), handoff_us.end());
    state.counters["handoff_p50_us"] = handoff_us[handoff_us.size() / 2];
  }
  qelt_bench::set_load1(state);
}

void event_latency_ours(benchmark::State& state) { one_event(state, true); }
void event_latency_peer_evaluate_js(benchmark::State& state) { one_event(state, false); }

// kBurst events sent at once, until the page has counted the last.
void burst(benchmark::State& state, bool ours) {
  Stage& s = stage();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const ByteString script = build_page_event_script("sys_event", kParam);
  for (auto _ : state) {
    const long want = s.seen + kBurst;
    for (int i = 0; i < kBurst; ++i) {
      if (ours) {
        post_cmd("browser", "event_to_browser", kParam, 0);
      } else {
        s.main->WebBrowser1->EvaluateJavaScript(script);
      }
    }
    if (!pump_until([&] { return s.title_count() >= want; })) return state.SkipWithError("the page did not count them all");
    s.seen = want;
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  qelt_bench::set_load1(state);
}

void events_10k_ours(benchmark::State& state) { burst(state, true); }
void events_10k_peer_evaluate_js(benchmark::State& state) { burst(state, false); }

// ---- idle ----

// Run time of all threads of pid so far, in nanoseconds (schedstat's first field).
int64_t task_run_ns(pid_t pid) {
  int64_t sum = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(e.path() / "schedstat");
    int64_t ns = 0;
    if (f >> ns) sum += ns;
  }
  return sum;
}

// Idle for kIdleWindow while the main loop runs as gtk_main would; the share of one core.
template <class Read>
double idle_share(Read run_ns) {
  const int64_t a = run_ns();
  const auto t0 = std::chrono::steady_clock::now();
  const auto end = t0 + kIdleWindow;
  const guint stop = g_timeout_add(static_cast<guint>(std::chrono::milliseconds(kIdleWindow).count()),
                                   [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
  while (std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, TRUE);
  (void)stop;
  const int64_t b = run_ns();
  const double wall = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  return static_cast<double>(b - a) / wall;
}

void idle_cpu_ours(benchmark::State& state) {
  Stage& s = stage();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  pump_until([] { return false; }, std::chrono::seconds(2));  // the page's own start settles
  double share = 0;
  for (auto _ : state) {
    share = idle_share([] { return task_run_ns(::getpid()); });
    state.SetIterationTime(share);  // the row's time is the share of a core, in seconds a second
  }
  state.counters["cpu_pct_of_core"] = share * 100;
  qelt_bench::set_load1(state);
}

void idle_cpu_peer_minimal_webkit(benchmark::State& state) {
  Stage& s = stage();  // the Xvfb, and the page's server
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const std::string url = get_net_dm()->get_web_svr_url().str() + "?1234567890";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv(kHostEnv, url.c_str(), 1);
    ::execl("/proc/self/exe", "minimal-webkit-host", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Its page loaded and settled; our own loop keeps serving meanwhile.
  pump_until([] { return false; }, std::chrono::seconds(5));
  double share = 0;
  for (auto _ : state) {
    share = idle_share([pid] { return task_run_ns(pid); });
    state.SetIterationTime(share);
  }
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
  state.counters["cpu_pct_of_core"] = share * 100;
  qelt_bench::set_load1(state);
}

}  // namespace

BENCHMARK(event_latency_ours)->Name("page_event_latency/ours")->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(event_latency_peer_evaluate_js)
    ->Name("page_event_latency/peer_evaluate_js")
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(events_10k_ours)->Name("page_events_10k/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(events_10k_peer_evaluate_js)->Name("page_events_10k/peer_evaluate_js")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(idle_cpu_ours)->Name("idle_cpu/ours")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(idle_cpu_peer_minimal_webkit)
    ->Name("idle_cpu/peer_minimal_webkit")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
