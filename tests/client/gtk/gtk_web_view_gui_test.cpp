// A real web view under the test's own Xvfb: one window and one view for the program,
// pages from the local web server (the trusted origin) and from a Python peer on two
// other ports (redirects, a Basic-auth page, foreign pages).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/gtk/gtk_platform.h"
#include "client/gtk/gtk_sandbox.h"
#include "client/gtk/gtk_web_view.h"
#include "client/window/zuv_browser_helper.h"
#include "foundation/digest/yq_encoder_base64.h"
#include "http/server/iy_web_svr.h"
#include "http/server/yq_http_svr_proxy.h"
#include "support/temp_tree.h"
#include "support/tls_peer.h"
#include "support/x_windows.h"
#include "support/xvfb_session.h"

namespace qelt {
namespace gtk_web_view_gui_test {

// Two plain HTTP servers on 127.0.0.1; prints "PORTS <first> <second>".
constexpr const char* kPeer = R"PY(
import ctypes, http.server, sys, threading, urllib.parse
ctypes.CDLL(None).prctl(1, 15, 0, 0, 0)  # ends with the test, however the test ends
PROBE = b"""<html><head><script>
document.title = JSON.stringify([typeof zuvHost, typeof zuvHost === "object" ? zuvHost.sendMessage(100) : null]);
</script></head><body>probe</body></html>"""
LEAVING = b"""<html><head><script>
var t = new URLSearchParams(location.search).get("t");
location.href = t + "/landed.html?first";
var r = zuvHost.sendMessage(100);
location.href = t + "/landed.html?r=[" + r + "]";
</script></head><body>leaving</body></html>"""
# A frame of this origin inside the trusted page: it prompts as the page's script would,
# and tries the page's own host object; what it got goes to the page.
FRAME = b"""<html><head><script>
var got = [];
got.push(prompt("UMB-EHII-MPOXNF-11179", "AAA:|100|0||"));
got.push(prompt("UMB-EHII-MPOXNF-11179:", "AAA:|100|0||"));
try { got.push(parent.zuvHost.sendMessage(100)); } catch (e) { got.push("no access"); }
parent.postMessage(JSON.stringify(got), "*");
</script></head><body>frame</body></html>"""
# A device's page, relayed to the view by a function route (argv[1]).
DEVICE = sys.argv[1].encode()
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass
    def send(self, code, body, extra=()):
        self.send_response(code)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        u = urllib.parse.urlparse(self.path)
        q = urllib.parse.parse_qs(u.query)
        if u.path == "/probe.html":
            self.send(200, PROBE)
        elif u.path == "/device.html":
            self.send(200, DEVICE, [("Set-Cookie", "device=1; Path=/")])
        elif u.path == "/frame.html":
            self.send(200, FRAME)
        elif u.path == "/leaving.html":
            self.send(200, LEAVING)
        elif u.path == "/redirect":
            self.send(302, b"moved", [("Location", q["to"][0])])
        elif u.path == "/auth":
            self.send(401, b"<html><head><title>needs-auth</title></head><body>denied</body></html>",
                      [("WWW-Authenticate", 'Basic realm="qelt"')])
        else:
            self.send(404, b"<html><head><title>missing</title></head></html>")
servers = [http.server.ThreadingHTTPServer(("127.0.0.1", 0), H) for _ in range(2)]
for s in servers:
    threading.Thread(target=s.serve_forever, daemon=True).start()
print("PORTS", servers[0].server_address[1], servers[1].server_address[1], flush=True)
threading.Event().wait()
)PY";

// A device's page as a route relays it: what it can reach of the trusted origin (its
// host object, the bridge, the parent page, the routes by fetch and by an image), in its
// title when top-level, sent to the parent page when framed.
constexpr const char* kDevicePage = R"HTML(<html><head><title>device</title><script>
var r = {origin: self.origin};
r.host = typeof zuvHost === "object" ? zuvHost.sendMessage(100) : "none";
r.prompt = prompt("UMB-EHII-MPOXNF-11179", "AAA:|100|0||");
try { r.parent = parent === self ? "top" : parent.zuvHost.sendMessage(100); } catch (e) { r.parent = "no access"; }
function report() {
  var t = JSON.stringify(r);
  if (parent !== self) { parent.postMessage(t, "*"); } else { document.title = t; }
}
function status(p) { return p.then(function (a) { return a.status; }, function () { return "failed"; }); }
new Promise(function (done) { var i = new Image(); i.onload = i.onerror = done; i.src = "/@func/probe?img"; })
  .then(function () { return status(fetch("/@func/probe?post", {method: "POST", body: "x"})); })
  .then(function (s) { r.post = s; return status(fetch("/@func/probe?get")); })
  .then(function (s) { r.get = s; report(); });
</script></head><body>device page</body></html>)HTML";

constexpr const char* kProbePage =
    "<html><head><script>document.title = JSON.stringify([typeof zuvHost, typeof zuvHost === \"object\" ? "
    "zuvHost.sendMessage(100) : null]);</script></head><body>probe</body></html>";

// Runs GLib's main loop until pred holds (a 5 ms tick keeps it from blocking for long).
template <class Pred>
bool gtk_wait(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  const guint tick = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!pred() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return pred();
}

// Top-level windows of the display that are mapped and viewable.
int viewable_top_levels() { return testing::x_windows().viewable_top_levels(); }

// What every case shares: the display, the window, the control and its view, the servers.
struct World {
  std::unique_ptr<TGtkMainDispatcher> loop;
  std::unique_ptr<TGtkForm> form;
  std::unique_ptr<TWebBrowser> browser;
  TGtkWebView* view = nullptr;
  testing::TempDir root;
  std::unique_ptr<TIYM_web_svr> web;
  std::unique_ptr<testing::Child> peer;
  int32_t web_port = 0;
  int32_t peer_port[2] = {0, 0};
  std::atomic<int32_t> trusted_port{0};
  std::vector<std::string> bridge_calls;  // main thread
  std::mutex route_m;
  std::vector<std::string> route_calls;  // the "probe" route's, under route_m
  std::vector<std::string> log_lines;     // main thread
  int loads_done = 0;                     // finished or failed
  int loads_failed = 0;
  std::string skip;

  std::string trusted(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(web_port) + path;
  }
  std::string peer_url(int i, const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(peer_port[i]) + path;
  }
  std::string title() const {
    const char* t = webkit_web_view_get_title(view->native());
    return t ? t : "";
  }
  // The title reaches this process a little after the load's end.
  bool title_is(const std::string& want) const {
    return gtk_wait([&] { return title() == want; }, std::chrono::seconds(10));
  }
  // Navigates and waits until a load ended at final_url.
  bool load(const std::string& url, const std::string& final_url) {
    const int before = loads_done;
    browser->Navigate(ByteString(url));
    return gtk_wait([&] { return loads_done > before && browser->URL().str() == final_url; });
  }
  bool load(const std::string& url) { return load(url, url); }
};

World* g_world = nullptr;

class GtkWebViewGui : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_world = new World;
    World& w = *g_world;
    testing::XvfbSession& x = testing::xvfb_session();
    if (!x.ready()) {
      w.skip = x.why_not();
      return;
    }
    std::string why;
    if (!gtk_platform_init(&why)) {
      w.skip = why;
      return;
    }
    if (!testing::x_windows().connected()) {
      w.skip = "no connection to the display " + x.display();
      return;
    }
    if (!testing::program_on_path("xdotool")) {
      w.skip = "xdotool is not installed (scripts/setup installs it)";
      return;
    }
    w.loop = std::make_unique<TGtkMainDispatcher>();
    set_web_js_log_sink([](std::string_view tag, std::string_view text) {
      g_world->log_lines.push_back(std::string(tag) + " " + std::string(text));
    });

    testing::write_file(w.root / "index.html",
                        "<html><head><title>index</title></head>"
                        "<body style=\"margin:0;background:rgb(0,128,255)\">trusted</body></html>");
    testing::write_file(w.root / "probe.html", kProbePage);
    testing::write_file(w.root / "landed.html", "<html><head><title>landed</title></head><body></body></html>");
    testing::write_file(w.root / "opened.html", "<html><head><title>opened</title></head><body></body></html>");
    testing::write_file(w.root / "blank-target.html",
                        "<html><head><title>blank-target</title></head><body></body></html>");
    testing::write_file(w.root / "popup.html",
                        "<html><head><title>popup</title></head><body style=\"margin:0\">"
                        "<button style=\"position:fixed;left:0;top:0;width:100%;height:100%\" "
                        "onclick=\"window.open('/opened.html')\">open</button></body></html>");
    testing::write_file(w.root / "blank.html",
                        "<html><head><title>blank</title></head><body style=\"margin:0\">"
                        "<a href=\"/blank-target.html\" target=\"_blank\" "
                        "style=\"display:block;position:fixed;left:0;top:0;width:100%;height:100%\">go</a>"
                        "</body></html>");
    w.web = std::make_unique<TIYM_web_svr>();
    w.web->SetRootFilePath(ByteString(w.root.path()));
    // "relay" hands the connection to the device's page as the routes relay a device or
    // the service; "plain" answers a text as a route does (a stored link); "probe" counts.
    w.web->on_func_call = [world = &w](int32_t handle, const ByteString& name, const ByteString& params,
                                       const ByteString&, int32_t& code) -> ByteString {
      if (name.view() == "relay") {
        world->web->ProxyResponse(handle, TYQ_Http_proxy_connector::CreateHttpUplink(
                                              "get", world->peer_url(0, "/device.html"), "", ""));
        code = TIYM_web_svr::kCodeProxied;
        return ByteString();
      }
      if (name.view() == "plain") return ByteString(kDevicePage);
      std::lock_guard<std::mutex> g(world->route_m);
      world->route_calls.push_back(name.str() + "?" + params.str());
      return ByteString("probed");
    };
    w.web->SetActive(true);
    w.web_port = w.web->Listen_Port();
    w.trusted_port = w.web_port;

    w.peer = std::make_unique<testing::Child>(std::vector<std::string>{"/usr/bin/python3", "-c", kPeer, kDevicePage});
    const std::string ports = w.peer->read_line();
    if (std::sscanf(ports.c_str(), "PORTS %d %d", &w.peer_port[0], &w.peer_port[1]) != 2) {
      w.skip = "the Python peer did not start: " + ports;
      return;
    }

    zuv_browser_helper_start(std::make_shared<TGtkWebViewFactory>(), &w.loop->dispatcher(),
                             [] { return g_world->trusted_port.load(); });
    w.form = std::make_unique<TGtkForm>(800, 600, "qelt-gui-test");
    gtk_window_move(GTK_WINDOW(w.form->window()), 0, 0);
    w.browser = std::make_unique<TWebBrowser>();
    w.view = dynamic_cast<TGtkWebView*>(static_cast<TCommonWebBrowserService*>(w.browser->Service())->WebView());
    w.browser->TagObject = std::make_shared<TWB_Tag_Object>();
    w.browser->TagObject->on_js_func_call = [](const ByteString& msg, bool) -> ByteString {
      g_world->bridge_calls.push_back(msg.str());
      return msg.str() == "AAA:|100|0||" ? ByteString("10011243") : ByteString("ok");
    };
    w.browser->OnDidFinishLoad = [](TCustomWebBrowser&) { ++g_world->loads_done; };
    w.browser->OnDidFailLoadWithError = [](TCustomWebBrowser&, int32_t, const ByteString&) {
      ++g_world->loads_done;
      ++g_world->loads_failed;
    };
    w.browser->SetBounds(TRectF{0, 0, 800, 600});
    w.browser->SetForm(w.form.get());
    w.form->show();
    gtk_wait([&] { return gtk_widget_get_mapped(w.form->window()); });
  }

  static void TearDownTestSuite() {
    World* w = g_world;
    g_world = nullptr;
    if (w->browser) w->browser.reset();
    w->form.reset();
    unregister_wb_service();
    zuv_browser_helper_end();
    set_web_js_log_sink(nullptr);
    if (w->web) w->web->SetActive(false);
    w->peer.reset();
    w->loop.reset();
    delete w;
  }

  void SetUp() override {
    if (!g_world->skip.empty()) GTEST_SKIP() << g_world->skip;
    ASSERT_NE(g_world->view, nullptr);
  }

  World& w = *g_world;
};

TEST_F(GtkWebViewGui, TheBridgeAnswersTheTrustedPageThroughTheHook) {
  ASSERT_TRUE(w.load(w.trusted("/index.html")));
  w.bridge_calls.clear();
  w.browser->EvaluateJavaScript("zuvHost.sendMessage(200, 0, String(zuvHost.sendMessage(100)))");
  ASSERT_TRUE(gtk_wait([&] { return w.bridge_calls.size() == 2; }));
  EXPECT_EQ(w.bridge_calls[0], "AAA:|100|0||");
  EXPECT_EQ(w.bridge_calls[1], "AAA:|200|0|" + base64_encode("10011243").str() + "|");
  EXPECT_TRUE(w.title_is("index")) << w.title();
  // The probe page of the trusted origin sees the host object and its answer.
  ASSERT_TRUE(w.load(w.trusted("/probe.html")));
  EXPECT_TRUE(w.title_is("[\"object\",\"10011243\"]")) << w.title();
}

// A view on WebKit's default context would get web processes that walk their memory
// map every 30 s, the largest cost of an idle window.
TEST_F(GtkWebViewGui, EveryViewSharesTheProgramsWebContext) {
  ASSERT_TRUE(w.load(w.trusted("/index.html")));
  EXPECT_EQ(webkit_web_view_get_context(w.view->native()), qelt_web_context());
  EXPECT_NE(qelt_web_context(), webkit_web_context_get_default());
}

TEST_F(GtkWebViewGui, PromptsAlertsAndConfirmsNeverStopThePage) {
  ASSERT_TRUE(w.load(w.trusted("/index.html")));
  w.bridge_calls.clear();
  w.log_lines.clear();
  w.browser->EvaluateJavaScript(
      "var r = []; r.push(prompt('x')); alert('ERRx'); r.push(confirm('ok?')); alert('plain');"
      "zuvHost.sendMessage(200, 0, JSON.stringify(r));");
  ASSERT_TRUE(gtk_wait([&] { return w.bridge_calls.size() == 1 && w.log_lines.size() == 2; }));
  EXPECT_EQ(w.bridge_calls[0], "AAA:|200|0|" + base64_encode("[\"\",true]").str() + "|");
  EXPECT_EQ(w.log_lines, (std::vector<std::string>{"WEB-JS-ERR ERRx", "WEB-JS-LOG plain"}));
  EXPECT_EQ(viewable_top_levels(), 1) << "a panel was shown";
}

TEST_F(GtkWebViewGui, NewWindowsOpenInTheSameView) {
  // Each case clicks elsewhere: a move to where the pointer already is never completes,
  // and xdotool's --sync then waits out its own limit.
  const struct {
    const char* page;
    const char* opens;
    const char* x;
  } cases[] = {{"/popup.html", "/opened.html", "400"}, {"/blank.html", "/blank-target.html", "420"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    ASSERT_TRUE(w.load(w.trusted(c.page)));
    const int before = w.loads_done;
    // A real click: the page may open windows only on a user's gesture.
    const testing::CommandResult click =
        testing::run_command({"xdotool", "mousemove", "--sync", c.x, "300", "click", "1"});
    ASSERT_EQ(click.exit_code, 0) << click.output;
    ASSERT_TRUE(gtk_wait([&] { return w.loads_done > before && w.browser->URL().str() == w.trusted(c.opens); }))
        << w.browser->URL().str();
    EXPECT_EQ(viewable_top_levels(), 1);
  }
}

TEST_F(GtkWebViewGui, OnlyTheTrustedOriginGetsAnswers) {
  // localhost is not 127.0.0.1 to the script's allow list: no host object at all.
  ASSERT_TRUE(w.load("http://localhost:" + std::to_string(w.web_port) + "/probe.html"));
  EXPECT_TRUE(w.title_is("[\"undefined\",null]")) << w.title();
  // Another port of 127.0.0.1 has the object, and its marked prompt gets "".
  w.bridge_calls.clear();
  ASSERT_TRUE(w.load(w.peer_url(0, "/probe.html")));
  EXPECT_TRUE(w.title_is("[\"object\",\"\"]")) << w.title();
  // Also while it sends itself to the trusted origin: the prompt comes from the old page.
  const std::string landed = w.trusted("/landed.html?r=[]");
  ASSERT_TRUE(w.load(w.peer_url(0, "/leaving.html?t=" + w.trusted("")), landed)) << w.browser->URL().str();
  EXPECT_TRUE(w.bridge_calls.empty());
}

TEST_F(GtkWebViewGui, AFrameOfAnotherOriginInsideTheTrustedPageGetsNoAnswer) {
  // The page shows what its frame got, and its own call after it, in its title.
  testing::write_file(w.root / "framed.html",
                      "<html><head><title>framed</title><script>"
                      "addEventListener('message', function (e) {"
                      " document.title = JSON.stringify([JSON.parse(e.data), zuvHost.sendMessage(100)]); });"
                      "</script></head><body><iframe src=\"" +
                          w.peer_url(0, "/frame.html") + "\"></iframe></body></html>");
  w.bridge_calls.clear();
  ASSERT_TRUE(w.load(w.trusted("/framed.html")));
  EXPECT_TRUE(w.title_is(R"([["","","no access"],"10011243"])")) << w.title();
  EXPECT_EQ(w.bridge_calls, (std::vector<std::string>{"AAA:|100|0||"}));
}

TEST_F(GtkWebViewGui, ARelayedDevicePageReachesNeitherRoutesNorTheBridge) {
  testing::write_file(w.root / "device-frame.html",
                      "<html><head><title>device-frame</title><script>"
                      "addEventListener('message', function (e) {"
                      " document.title = JSON.stringify([JSON.parse(e.data), zuvHost.sendMessage(100)]); });"
                      "</script></head><body><iframe src=\"/@func/relay\"></iframe></body></html>");
  const auto route_calls = [&] {
    std::lock_guard<std::mutex> g(w.route_m);
    return w.route_calls;
  };
  {
    std::lock_guard<std::mutex> g(w.route_m);
    w.route_calls.clear();
  }
  w.bridge_calls.clear();
  // Shown top-level, relayed or answered by a route, and in a frame without a sandbox of
  // the page's own: an origin of its own, no key, no route answers it.
  const std::string alone = R"({"origin":"null","host":"","prompt":null,"parent":"top","post":"failed","get":"failed"})";
  ASSERT_TRUE(w.load(w.trusted("/@func/relay")));
  EXPECT_TRUE(w.title_is(alone)) << w.title();
  ASSERT_TRUE(w.load(w.trusted("/@func/plain")));
  EXPECT_TRUE(w.title_is(alone)) << w.title();
  ASSERT_TRUE(w.load(w.trusted("/device-frame.html")));
  EXPECT_TRUE(w.title_is(
      R"([{"origin":"null","host":"none","prompt":null,"parent":"no access","post":"failed","get":"failed"},"10011243"])"))
      << w.title();
  EXPECT_EQ(route_calls(), std::vector<std::string>{});
  EXPECT_EQ(w.bridge_calls, (std::vector<std::string>{"AAA:|100|0||"})) << "only the trusted page's own call";

  // The trusted page's own fetch of the same answer, and its calls, work as before.
  w.browser->EvaluateJavaScript(
      "fetch('/@func/relay').then(function (a) { return a.text(); }).then(function (t) {"
      " return fetch('/@func/probe?own').then(function (b) { return b.text(); }).then(function (p) {"
      " document.title = 'fetched ' + (t.indexOf('device page') >= 0) + ' ' + p; }); })");
  EXPECT_TRUE(w.title_is("fetched true probed")) << w.title();
  EXPECT_EQ(route_calls(), std::vector<std::string>{"probe?own"});
}

TEST_F(GtkWebViewGui, ARedirectAwayLosesTheBridge) {
  // The first peer's port is the trusted one for this case, so that a trusted address can
  // redirect elsewhere.
  w.trusted_port = w.peer_port[0];
  struct Restore {
    ~Restore() { g_world->trusted_port = g_world->web_port; }
  } restore;
  ASSERT_TRUE(w.load(w.peer_url(0, "/probe.html")));
  EXPECT_TRUE(w.title_is("[\"object\",\"10011243\"]")) << w.title();
  const std::string away = w.peer_url(1, "/probe.html");
  ASSERT_TRUE(w.load(w.peer_url(0, "/redirect?to=" + away), away));
  EXPECT_TRUE(w.title_is("[\"object\",\"\"]")) << w.title();
}

TEST_F(GtkWebViewGui, ABasicAuthPageGetsTheServersAnswerWithoutADialog) {
  ASSERT_TRUE(w.load(w.peer_url(1, "/auth")));
  EXPECT_TRUE(w.title_is("needs-auth")) << w.title();
  EXPECT_EQ(viewable_top_levels(), 1);
}

TEST_F(GtkWebViewGui, ACertificateTheSystemDoesNotTrustFailsTheLoad) {
  testing::TempDir pki;
  const std::string made = testing::make_test_pki(pki);
  if (!made.empty()) GTEST_SKIP() << made;
  std::unique_ptr<testing::Child> server;
  const int port = testing::start_s_server(server, pki, "self", {"-www"});
  ASSERT_GT(port, 0);
  ASSERT_TRUE(w.load(w.trusted("/index.html")));
  const int failed = w.loads_failed;
  const int before = w.loads_done;
  w.browser->Navigate(ByteString("https://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_TRUE(gtk_wait([&] { return w.loads_done > before; }));
  EXPECT_EQ(w.loads_failed, failed + 1);
  EXPECT_TRUE(w.title_is("index")) << "the page that was there stays: " << w.title();
  EXPECT_EQ(viewable_top_levels(), 1);
}

TEST_F(GtkWebViewGui, CaptureGivesThePagesPicture) {
  ASSERT_TRUE(w.load(w.trusted("/index.html")));
  std::shared_ptr<TBitmapData> shot;
  // The first picture may come before the page's first paint: wait for its colour.
  ASSERT_TRUE(gtk_wait([&] {
    shot = w.browser->CaptureBitmap();
    if (!shot || shot->width < 100 || shot->height < 100) return false;
    const size_t at = static_cast<size_t>(shot->height / 2) * static_cast<size_t>(shot->stride) +
                      static_cast<size_t>(shot->width / 2) * 4;
    return shot->pixels[at] == 255 && shot->pixels[at + 1] == 128 && shot->pixels[at + 2] == 0;
  }));
  EXPECT_EQ(shot->width, 800);
  EXPECT_EQ(shot->height, 600);
}

}  // namespace gtk_web_view_gui_test
}  // namespace qelt
