// The bridge commands of the main window, in a real web view under an Xvfb of the
// program's own, each against a peer in the same run:
// - a key-value put and get through zuvHost.sendMessage (102 then 101) against two bare
//   round trips of the prompt (the page's localStorage never leaves the web process, so it
//   says nothing of a bridge), timed by the page per batch of 1,000 pairs;
// - 116 (MD5 of a file) on 1 GiB against md5sum of the same file;
// - 151 (listing a folder into page events) on 10,000 files against `find -type f` and
//   `find -type f -size +0` (which, like ours, reads each file's size).
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "client/gtk/gtk_platform.h"
#include "client/gtk/gtk_web_view.h"
#include "client/module/zuv_net_dm.h"
#include "client/window/zuv_browser_helper.h"
#include "client/window/zuv_main_mac.h"
#include "foundation/process/ex_funcs_process.h"
#include "foundation/system/ex_funcs_file.h"
#include "foundation/threads/yq_event_bus.h"
#include "http/server/iy_web_svr.h"
#include "load_average.h"
#include "support/temp_tree.h"
#include "support/xvfb_session.h"

namespace {

using namespace qelt;

constexpr int kPairs = 1000;
constexpr int64_t kBigFile = int64_t{1} << 30;
constexpr int kListFiles = 10000;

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

// The main window's logic with its page on the local web server, in a GTK form.
struct Stage {
  std::string error;
  std::unique_ptr<TGtkMainDispatcher> loop;
  std::unique_ptr<TGtkForm> form;
  std::unique_ptr<Tmain_Form_mac> main;
  WebKitWebView* view = nullptr;
  std::string data;
  int loads = 0;

  Stage() {
    qelt::testing::XvfbSession& x = qelt::testing::xvfb_session();
    if (!x.ready()) {
      error = x.why_not();
      return;
    }
    if (!gtk_platform_init(&error)) return;
    loop = std::make_unique<TGtkMainDispatcher>();
    data = get_net_dm()->DataPath().str();
    qelt::testing::write_file(data + "index.htm", "<html><body>bench</body></html>");
    zuv_browser_helper_start(std::make_shared<TGtkWebViewFactory>(), &loop->dispatcher(), stage_port);
    form = std::make_unique<TGtkForm>(800, 600, "qelt-bridge-bench");
    TMainFormDeps deps;
    deps.dispatcher = &loop->dispatcher();
    deps.start_worker = false;
    main = std::make_unique<Tmain_Form_mac>(deps);
    TWebBrowser& browser = *main->WebBrowser1;
    view = dynamic_cast<TGtkWebView*>(static_cast<TCommonWebBrowserService*>(browser.Service())->WebView())->native();
    browser.OnDidFinishLoad = [this](TCustomWebBrowser&) { ++loads; };
    browser.SetBounds(TRectF{0, 0, 800, 600});
    browser.SetForm(form.get());
    form->show();
    if (!pump_until([&] { return loads > 0; })) error = "the page did not load";
    // As the program does: the window, then the module and its web server, before the
    // process's loop threads are drained (hooks run newest first).
    add_shutdown_hook([this] {
      main.reset();
      unregister_wb_service();
      zuv_browser_helper_end();
      free_net_dm();
    });
  }
};

Stage& stage() {
  static Stage* s = new Stage;  // lives to the process's end, as the window would
  return *s;
}

struct Done {
  bool done = false;
  double ms = -1;
  std::string error;
};

void on_batch_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* d = static_cast<Done*>(data);
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &err);
  if (err) {
    d->error = err->message;
    g_error_free(err);
  } else if (v) {
    d->ms = jsc_value_to_double(v);
    g_object_unref(v);
  }
  d->done = true;
}

// kPairs rounds of `step`, a statement that leaves the value read back in r; each must
// equal the value put.
void page_batch(benchmark::State& state, const std::string& step) {
  Stage& s = stage();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const std::string body = "const v = 'value of a key, about forty bytes long: 0123456789'; const t0 = performance.now();"
                           " for (let i = 0; i < " + std::to_string(kPairs) + "; i++) { const k = 'bench-' + (i % 100);"
                           " let r; " + step + " if (r !== v) throw new Error('read back ' + r); }"
                           " return performance.now() - t0;";
  double total_ms = 0;
  for (auto _ : state) {
    Done d;
    webkit_web_view_call_async_javascript_function(s.view, body.c_str(), static_cast<gssize>(body.size()), nullptr,
                                                   nullptr, nullptr, nullptr, on_batch_done, &d);
    if (!pump_until([&] { return d.done; }) || d.ms < 0) return state.SkipWithError(("batch failed: " + d.error).c_str());
    state.SetIterationTime(d.ms / 1000.0);
    total_ms += d.ms;
  }
  state.counters["us_per_pair"] = benchmark::Counter(total_ms * 1000.0 / (static_cast<double>(state.iterations()) * kPairs));
  qelt_bench::set_load1(state);
}

void kv_put_get_ours(benchmark::State& state) {
  page_batch(state, "zuvHost.sendMessage(102, 0, k, v); r = zuvHost.sendMessage(101, 0, k);");
}

// The row's peer: two bare round trips of the prompt (100, the version) per pair, the floor
// any bridge command stands on (a put and a get cross the bridge once each).
void kv_put_get_peer_prompt_floor(benchmark::State& state) {
  page_batch(state, "zuvHost.sendMessage(100); zuvHost.sendMessage(100); r = v;");
}

// ---- 116 on 1 GiB ----

const std::string& big_file() {
  static const std::string path = [] {
    const std::string p = stage().data + "bench-1g.bin";
    qelt::testing::run_command({"sh", "-c", "head -c " + std::to_string(kBigFile) + " /dev/urandom > '" + p + "'"}, false);
    return p;
  }();
  return path;
}

void md5_file_ours(benchmark::State& state) {
  Stage& s = stage();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const std::string& f = big_file();
  std::string digest;
  for (auto _ : state) digest = s.main->internal_js_msg_call(JS_MSG_MD5_FILE, 0, ByteString(f), ByteString()).str();
  if (digest.size() != 32) return state.SkipWithError("no digest");
  state.SetBytesProcessed(state.iterations() * kBigFile);
  qelt_bench::set_load1(state);
}

void md5_file_peer_md5sum(benchmark::State& state) {
  Stage& s = stage();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const std::string& f = big_file();
  std::string out;
  for (auto _ : state) out = qelt::testing::run_command({"md5sum", f}, false).output;
  if (out.size() < 32) return state.SkipWithError("md5sum failed");
  state.SetBytesProcessed(state.iterations() * kBigFile);
  qelt_bench::set_load1(state);
}

// ---- 151 on 10,000 files ----

const std::string& list_folder() {
  static const std::string dir = [] {
    const std::string d = stage().data + "bench-list/";
    if (!std::filesystem::exists(d + "done")) {
      std::filesystem::remove_all(d);
      for (int i = 0; i < kListFiles; ++i) {
        const std::string sub = d + "d" + std::to_string(i / 100) + "/";
        if (i % 100 == 0) std::filesystem::create_directories(sub);
        qelt::testing::write_file(sub + "file-" + std::to_string(i) + ".txt", "x");
      }
      qelt::testing::write_file(d + "done", "1");
    }
    return d;
  }();
  return dir;
}

// The listing's events leave the bus, as the window's worker would take them.
int32_t drop_posted_events() {
  TYQ_Event_bus* bus = default_event_bus();
  int32_t n = 0;
  for (;;) {
    PYQ_Event ev = nullptr;
    bus->Get(ev, TYQ_Event_Filter{kEvPostedCmd, true});
    if (!ev) return n;
    bus->Recyle(ev);
    ++n;
  }
}

void list_dir_ours(benchmark::State& state) {
  Stage& s = stage();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const std::string& d = list_folder();
  drop_posted_events();
  int32_t events = 0;
  for (auto _ : state) {
    s.main->internal_js_msg_call(JS_MSG_LIST_DIR, 0, ByteString(d), ByteString("bench"));
    state.PauseTiming();
    events = drop_posted_events();
    state.ResumeTiming();
  }
  // Every file and one end (the "done" mark is a file too).
  if (events != kListFiles + 2) return state.SkipWithError(("events: " + std::to_string(events)).c_str());
  state.SetItemsProcessed(state.iterations() * kListFiles);
  qelt_bench::set_load1(state);
}

// Not a peer to beat: the folder walk alone (the visitor only counts), what 151 builds on.
void count_entry(intptr_t tag, const ByteString&, bool is_dir, const TSearch_Rec&, bool& go_next) {
  go_next = true;
  if (!is_dir) ++*reinterpret_cast<int32_t*>(tag);
}

void list_dir_peer_walk_only(benchmark::State& state) {
  Stage& s = stage();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const std::string& d = list_folder();
  int32_t files = 0;
  for (auto _ : state) {
    files = 0;
    for_each_file(ByteString(d), reinterpret_cast<intptr_t>(&files), count_entry, true);
  }
  if (files != kListFiles + 1) return state.SkipWithError(("files: " + std::to_string(files)).c_str());
  state.SetItemsProcessed(state.iterations() * kListFiles);
  qelt_bench::set_load1(state);
}

void list_dir_peer_find(benchmark::State& state) {
  Stage& s = stage();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const std::string& d = list_folder();
  std::string out;
  for (auto _ : state) out = qelt::testing::run_command({"find", d, "-type", "f"}, false).output;
  if (out.empty()) return state.SkipWithError("find failed");
  state.SetItemsProcessed(state.iterations() * kListFiles);
  qelt_bench::set_load1(state);
}

// Not a peer to beat either: find made to look at every file's size (it then stats each
// one, as the walk must to leave out empty files and fill in sizes and times), which plain
// `-type f` does not (the folder's entries already give their kind).
void list_dir_peer_find_sized(benchmark::State& state) {
  Stage& s = stage();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const std::string& d = list_folder();
  std::string out;
  for (auto _ : state) out = qelt::testing::run_command({"find", d, "-type", "f", "-size", "+0"}, false).output;
  if (out.empty()) return state.SkipWithError("find failed");
  state.SetItemsProcessed(state.iterations() * kListFiles);
  qelt_bench::set_load1(state);
}

}  // namespace

BENCHMARK(kv_put_get_ours)->Name("bridge_kv_put_get/ours")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(kv_put_get_peer_prompt_floor)
    ->Name("bridge_kv_put_get/peer_prompt_floor")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(md5_file_ours)->Name("bridge_md5_file_1g/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(md5_file_peer_md5sum)->Name("bridge_md5_file_1g/peer_md5sum")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(list_dir_ours)->Name("bridge_list_dir_10k/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(list_dir_peer_walk_only)->Name("bridge_list_dir_10k/peer_walk_only")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(list_dir_peer_find)->Name("bridge_list_dir_10k/peer_find")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(list_dir_peer_find_sized)
    ->Name("bridge_list_dir_10k/peer_find_sized")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
