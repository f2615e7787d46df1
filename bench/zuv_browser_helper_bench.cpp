// The page's synchronous bridge (zuvHost.sendMessage through the marked prompt) against
// the two other ways a page could ask the host for the same text, in one real web view
// under an Xvfb of the program's own:
// - a function route of the local web server, fetched and read as text;
// - WebKit's script-message handler with a reply.
// Each iteration is one batch of 1,000 sequential round trips timed by the page itself
// (performance.now); the row's time is per batch, "us_per_round_trip" per call.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>
#include <string>

#include "client/gtk/gtk_platform.h"
#include "client/gtk/gtk_web_view.h"
#include "client/window/zuv_browser_helper.h"
#include "http/server/iy_web_svr.h"
#include "load_average.h"
#include "support/temp_tree.h"
#include "support/xvfb_session.h"

namespace {

using namespace qelt;

constexpr int kBatch = 1000;
constexpr const char* kAnswer = "10011243";

template <class Pred>
bool run_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  const guint tick = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!pred() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return pred();
}

gboolean answer_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* text = jsc_value_new_string(jsc_value_get_context(value), kAnswer);
  webkit_script_message_reply_return_value(reply, text);
  g_object_unref(text);
  return TRUE;
}

// One window with the control's view on a page of the local web server.
struct Stage {
  std::string error;
  std::unique_ptr<TGtkMainDispatcher> loop;
  qelt::testing::TempDir root;
  std::unique_ptr<TIYM_web_svr> web;
  std::unique_ptr<TGtkForm> form;
  std::unique_ptr<TWebBrowser> browser;
  WebKitWebView* view = nullptr;
  int loads = 0;

  Stage() {
    qelt::testing::XvfbSession& x = qelt::testing::xvfb_session();
    if (!x.ready()) {
      error = x.why_not();
      return;
    }
    if (!gtk_platform_init(&error)) return;
    loop = std::make_unique<TGtkMainDispatcher>();
    qelt::testing::write_file(root / "index.html", "<html><body>bench</body></html>");
    web = std::make_unique<TIYM_web_svr>();
    web->SetRootFilePath(ByteString(root.path()));
    web->on_func_call = [](int32_t, const ByteString&, const ByteString&, const ByteString&, int32_t&) {
      return ByteString(kAnswer);
    };
    web->SetActive(true);
    const int32_t port = web->Listen_Port();
    zuv_browser_helper_start(std::make_shared<TGtkWebViewFactory>(), &loop->dispatcher(), [port] { return port; });
    form = std::make_unique<TGtkForm>(800, 600, "qelt-bench");
    browser = std::make_unique<TWebBrowser>();
    view = dynamic_cast<TGtkWebView*>(static_cast<TCommonWebBrowserService*>(browser->Service())->WebView())->native();
    browser->TagObject = std::make_shared<TWB_Tag_Object>();
    browser->TagObject->on_js_func_call = [](const ByteString& msg, bool) {
      return msg.str() == "AAA:|100|0||" ? ByteString(kAnswer) : ByteString();
    };
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "qelt", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::qelt", G_CALLBACK(answer_message), nullptr);
    browser->OnDidFinishLoad = [this](TCustomWebBrowser&) { ++loads; };
    browser->SetBounds(TRectF{0, 0, 800, 600});
    browser->SetForm(form.get());
    form->show();
    browser->Navigate(ByteString("http://127.0.0.1:" + std::to_string(port) + "/index.html"));
    if (!run_until([&] { return loads > 0; })) error = "the page did not load";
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

// The body runs kBatch round trips of `call` (an expression giving the answer, or a
// promise of it) and checks each answer.
void batch(benchmark::State& state, const std::string& call) {
  Stage& s = stage();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const std::string body = "const t0 = performance.now(); for (let i = 0; i < " + std::to_string(kBatch) +
                           "; i++) { const r = await (" + call + "); if (r !== '" + kAnswer +
                           "') throw new Error('answer ' + r); } return performance.now() - t0;";
  double total_ms = 0;
  for (auto _ : state) {
    Done d;
    webkit_web_view_call_async_javascript_function(s.view, body.c_str(), static_cast<gssize>(body.size()), nullptr,
                                                   nullptr, nullptr, nullptr, on_batch_done, &d);
    if (!run_until([&] { return d.done; }) || d.ms < 0) {
      return state.SkipWithError(("batch failed: " + d.error).c_str());
    }
    state.SetIterationTime(d.ms / 1000.0);
    total_ms += d.ms;
  }
  state.counters["us_per_round_trip"] =
      benchmark::Counter(total_ms * 1000.0 / (static_cast<double>(state.iterations()) * kBatch));
  qelt_bench::set_load1(state);
}

void bridge_round_trip_ours(benchmark::State& state) { batch(state, "zuvHost.sendMessage(100)"); }

void bridge_round_trip_peer_route_fetch(benchmark::State& state) {
  batch(state, "fetch('/@func/echo').then((a) => a.text())");
}

void bridge_round_trip_peer_message_handler(benchmark::State& state) {
  batch(state, "window.webkit.messageHandlers.qelt.postMessage(100)");
}

}  // namespace

BENCHMARK(bridge_round_trip_ours)->Name("bridge_round_trip/ours")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bridge_round_trip_peer_route_fetch)
    ->Name("bridge_round_trip/peer_route_fetch")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(bridge_round_trip_peer_message_handler)
    ->Name("bridge_round_trip/peer_message_handler")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
