// The main window on fakes with its page committed on the trusted origin, so a test plays
// the page's side of the bridge: sendMessage as the page makes it, the prompt's answer as
// the page gets it, and the events the window then hands the page.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "client/module/zuv_net_dm.h"
#include "client/temp_home.h"
#include "client/window/zuv_browser_helper.h"
#include "client/window/zuv_main_mac.h"
#include "foundation/digest/yq_encoder_base64.h"
#include "support/fake_main_loop.h"
#include "support/fake_platform_services.h"
#include "support/fake_web_view.h"

namespace qelt::testing {

inline TempHome& bridge_home() { return process_home(); }

inline std::string bridge_b64(const std::string& s) { return base64_encode(s).str(); }

inline std::string bridge_read_file(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

struct BridgeRig {
  BridgeRig() {
    bridge_home();
    views = std::make_shared<FakeWebViewFactory>();
    zuv_browser_helper_start(views, &loop.dispatcher, [] { return 1; });
    set_main_dispatcher(&loop.dispatcher);
    TMainFormDeps deps;
    deps.work_area = &area;
    deps.dispatcher = &loop.dispatcher;
    deps.clipboard = &clipboard;
    deps.start_worker = false;
    form = std::make_unique<Tmain_Form_mac>(deps);
    view = views->last;
    view->navigate_and_commit("http://127.0.0.1:1/index.htm");
    form->on_async_cmd = [this](const ByteString& d, const ByteString& c, const ByteString& p) {
      events.push_back(d.str() + "/" + c.str() + "/" + p.str());
    };
    data = get_net_dm()->DataPath().str();
    drain();
  }
  ~BridgeRig() {
    form.reset();
    unregister_wb_service();
    set_main_dispatcher(nullptr);
  }
  BridgeRig(const BridgeRig&) = delete;
  BridgeRig& operator=(const BridgeRig&) = delete;

  // The prompt text the page's own sendMessage uses: the marker with the view's key.
  std::string bridge_prompt() const { return static_cast<TWebViewDelegate_zuv_osx*>(view->events)->bridge_prompt(); }
  // The page's sendMessage with UTF-8 texts: the prompt's answer as the page gets it.
  std::string send(const std::string& cmd, int64_t p1 = 0, const std::string& p2 = "", const std::string& p3 = "") {
    return view->prompt(bridge_prompt(),
                        "AAA:|" + cmd + "|" + std::to_string(p1) + "|" + bridge_b64(p2) + "|" + bridge_b64(p3));
  }
  std::string send(int32_t cmd, int64_t p1 = 0, const std::string& p2 = "", const std::string& p3 = "") {
    return send(std::to_string(cmd), p1, p2, p3);
  }
  // Carries what the bus holds to the window and runs it; the window's commands since the
  // last call, as "dest/cmd/param".
  std::vector<std::string> drain() {
    form->thread_exec(nullptr);
    loop.pump();
    std::vector<std::string> out;
    out.swap(events);
    return out;
  }

  FakeMainLoop loop;
  std::shared_ptr<FakeWebViewFactory> views;
  FakeWorkArea area;
  FakeClipboard clipboard;
  std::unique_ptr<Tmain_Form_mac> form;
  FakeWebView* view = nullptr;
  std::vector<std::string> events;
  std::string data;
};

}  // namespace qelt::testing
