// The main window's logic on fakes: size and place, the first address, the command tables,
// the page-event scripts (byte for byte, and run by node against a recording page), the
// device information on the clock, and closing with calls still queued.
#include "client/window/zuv_main_mac.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "client/fake_ui_provider.h"
#include "client/ffplay_stand_in.h"
#include "client/window/zuv_dlg_class.h"
#include "foundation/system/os_funcs_linux.h"
#include "client/media/iyf_bk_media_player.h"
#include "client/temp_home.h"
#include "client/module/zuv_net_dm.h"
#include "foundation/text/ex_funcs_ini.h"
#include "foundation/digest/yq_encoder_base64.h"
#include "foundation/threads/yq_event_bus.h"
#include "http/server/iy_web_svr.h"
#include "support/fake_main_loop.h"
#include "support/fake_platform_services.h"
#include "support/fake_web_view.h"
#include "support/scope_exit.h"
#include "support/temp_tree.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace qelt {
namespace zuv_main_mac_test {

using testing::FakeMainLoop;
using testing::FakeWebView;
using testing::FakeWebViewFactory;
using testing::FakeWorkArea;

// One data area serves every test in the process, so files written by one test are still there for
// the next. That is why tests begin with `write_setup` when they care about the configuration.
testing::TempHome& home() { return testing::process_home(); }

// Stands in for the native window. It stores whatever the form sets so a test can read it back,
// and plays the user's close by calling the form's own handlers.
class FakeMainWindow : public IMainFormWindow {
 public:
  void set_events(Events e) override { events = std::move(e); }
  INativeForm* native_form() override { return &form; }
  // Follows the last `set_bounds`, with its origin at zero whatever the window's place. Before the
  // first `set_bounds` both sides are -1.
  TRectF client_rect() const override { return TRectF{0, 0, double(width), double(height)}; }
  void set_bounds(int32_t l, int32_t t, int32_t w, int32_t h) override {
    left = l;
    top = t;
    width = w;
    height = h;
  }
  void get_bounds(int32_t& l, int32_t& t, int32_t& w, int32_t& h) const override {
    l = left;
    t = top;
    w = width;
    h = height;
  }
  void set_maximized(bool on) override { maximized = on; }
  void set_caption(const std::string& text) override { caption = text; }
  void set_application_title(const std::string& text) override { app_title = text; }
  void show() override { shown = true; }
  // Runs the whole close on the caller's stack: the query first, then `closed` only if the query
  // agreed. A window with no query handler counts as refusing. The request is counted either way,
  // so a test can tell "asked" from "closed".
  void request_close() override {
    ++close_requests;
    if (events.close_query && events.close_query()) {
      closed = true;
      if (events.closed) events.closed();
    }
  }

  Events events;
  testing::FakeForm form;
  // -1 and "<unset>" are values the form is not expected to set, so a test can tell "never set"
  // from "set to zero" or "set to an empty caption", which `NoConfigurationGivesDefaults` relies
  // on.
  int32_t left = -1, top = -1, width = -1, height = -1;
  bool maximized = false, shown = false, closed = false;
  int close_requests = 0;
  std::string caption = "<unset>", app_title = "<unset>";
};

// A form on fakes; the configuration and "conf/rt.cfg" are written before it is made.
struct Rig {
  // Without the worker, nothing leaves the event bus until the test calls `thread_exec` itself,
  // and nothing queued for the main thread runs until `loop.pump()`. Each hop can then be checked
  // on its own. With `start_worker` the form's own thread does the first hop.
  explicit Rig(bool start_worker = false) {
    views = std::make_shared<FakeWebViewFactory>();
    // The view factory and the main dispatcher must be in place before the form is made, because
    // the form's view is picked up from `views->last` right after construction.
    zuv_browser_helper_start(views, &loop.dispatcher, [] { return 1; });
    set_main_dispatcher(&loop.dispatcher);
    TMainFormDeps deps;
    // The form gets plain pointers to members of this struct, so it must not outlive them.
    deps.window = &window;
    deps.work_area = &area;
    deps.dispatcher = &loop.dispatcher;
    deps.start_worker = start_worker;
    form = std::make_unique<Tmain_Form_mac>(deps);
    view = views->last;
    // Records each command as "dest/cmd/param", so one string comparison covers all three fields
    // and their order of arrival. The strings keep their length, so a NUL in a parameter is
    // recorded too.
    form->on_async_cmd = [this](const ByteString& d, const ByteString& c, const ByteString& p) {
      handled.push_back(d.str() + "/" + c.str() + "/" + p.str());
    };
  }
  ~Rig() {
    // The form goes first, while the window, work area and dispatcher it points to still exist.
    // The process-wide registrations are undone after it, so the next test starts without pointers
    // into this rig.
    form.reset();
    unregister_wb_service();
    set_main_dispatcher(nullptr);
  }
  // The scripts the page got that call `_from_host_event` with this name.
  std::vector<std::string> scripts_named(const std::string& name) const {
    std::vector<std::string> out;
    for (const std::string& s : view->scripts) {
      // The closing quote is part of the search, so "sys_event" does not also match a longer name
      // that starts with it. Both script forms contain this text, the Base64 one included.
      if (s.find("_from_host_event(\"" + name + "\"") != std::string::npos) out.push_back(s);
    }
    return out;
  }

  FakeMainLoop loop;
  std::shared_ptr<FakeWebViewFactory> views;
  FakeWorkArea area;  // 1280 by 800
  FakeMainWindow window;
  std::unique_ptr<Tmain_Form_mac> form;
  // Not owned here. It is null if the form made no view, so the creation test asserts on it before
  // use.
  FakeWebView* view = nullptr;
  std::vector<std::string> handled;
};

// Puts the two configuration files into a known state. An empty argument means the file is absent,
// not empty, and files left by an earlier test are removed first. Call it before making a `Rig`,
// since the form reads the configuration when it is built.
void write_setup(const std::string& index_json, const std::string& rt_cfg) {
  const std::string conf = home().data() + "conf/";
  std::filesystem::create_directories(conf);
  std::filesystem::remove(conf + "index.json");
  std::filesystem::remove(conf + "rt.cfg");
  if (!index_json.empty()) testing::write_file(conf + "index.json", index_json);
  if (!rt_cfg.empty()) testing::write_file(conf + "rt.cfg", rt_cfg);
  // The module caches a configuration it has read; a new one must be read afresh.
  if (TIYM_NET_DM* dm = get_net_dm()) dm->edit_RT([](TIYM_NET_DM_RT& rt) { rt.rt_config_string.clear(); });
}

// Checks the geometry as a plain function, with no window. The order of precedence shows in the
// rows: a stored size beats the configured one, then the least size of 400 by 300 and the work
// area bound it, then a stored place beats centring.
TEST(MainFormGeometry, SizeAndPlaceFromConfigurationAndStoredState) {
  struct Case {
    const char* name;
    const char* size;
    const char* stored_size;
    const char* stored_pos;
    TRectF area;
    int32_t w, h, left, top;
    bool max;
  };
  const TRectF a{0, 0, 1280, 800};
  // Worked example for 800x600 in 1280 by 800: left is (1280 - 800) / 2 = 240, top is (800 - 600)
  // / 2 - 40 = 60. A stored place is written top first, so "50X120" means top 50, left 120.
  // Without an X it is ignored and the window is centred; with an X but no numbers, each part
  // becomes 100. "MAX" keeps 1360 by 820 unfitted, even though that is larger than the area.
  const Case cases[] = {
      {"800x600", "800x600", "", "", a, 800, 600, 240, 60, false},
      {"upper-case X", "800X600", "", "", a, 800, 600, 240, 60, false},
      {"MAX", "MAX", "", "", a, 1360, 820, 0, 0, true},
      {"below the least", "300x200", "", "", a, 400, 300, 440, 210, false},
      {"width only: the height fits the area", "800", "", "", a, 800, 800, 240, 0, false},
      {"not numbers: the default, fitted", "wide x tall", "", "", a, 1280, 800, 0, 0, false},
      {"stored size over max", "max", "1024X700", "", a, 1024, 700, 128, 10, false},
      {"stored pos", "800x600", "", "50X120", a, 800, 600, 120, 50, false},
      {"stored pos with a tail", "800x600", "", "50x120;7", a, 800, 600, 120, 50, false},
      {"pos abc", "800x600", "", "abc", a, 800, 600, 240, 60, false},
      {"pos not numbers", "800x600", "", "aXb", a, 800, 600, 100, 100, false},
      {"nothing at all: the default, fitted", "", "", "", a, 1280, 800, 0, 0, false},
      {"the default where it fits", "", "", "", TRectF{0, 0, 1920, 1050}, 1360, 820, 280, 75, false},
      {"a stored size larger than the area", "", "1600X1000", "", a, 1280, 800, 0, 0, false},
      {"an area below the least size", "800x600", "", "", TRectF{0, 0, 320, 240}, 400, 300, 0, 0, false},
      // Centred, less 40, is above the screen: the title bar stays on it.
      {"as tall as the work area", "1000x800", "", "", a, 1000, 800, 140, 0, false},
      {"odd work area rounds", "400x300", "", "", TRectF{0, 0, 1000.6, 700.4}, 400, 300, 300, 160, false},
  };
  for (const Case& c : cases) {
    const TWindowGeometry g = compute_window_geometry(c.size, c.stored_size, c.stored_pos, c.area);
    EXPECT_EQ(g.Width, c.w) << c.name;
    EXPECT_EQ(g.Height, c.h) << c.name;
    EXPECT_EQ(g.Left, c.left) << c.name;
    EXPECT_EQ(g.Top, c.top) << c.name;
    EXPECT_EQ(g.WindowState == TWindowState::wsMaximized, c.max) << c.name;
  }
}

TEST(MainFormCreate, WindowFromConfigurationAndFirstAddress) {
  write_setup(R"({"window.main.size":"800x600","app.title":"Qelt Desk","ui_pack_file":"ui/a.wpk","window.theme":"dark"})",
              "");
  // The pack is there (a missing one gets a page of the program's own).
  testing::write_file(home().data() + "ui/a.wpk", "pack");
  Rig rig;
  EXPECT_EQ(rig.window.width, 800);
  EXPECT_EQ(rig.window.height, 600);
  EXPECT_EQ(rig.window.left, 240);
  EXPECT_EQ(rig.window.top, 60);
  EXPECT_FALSE(rig.window.maximized);
  EXPECT_EQ(rig.window.caption, "Qelt Desk");
  EXPECT_EQ(rig.window.app_title, "Qelt Desk");
  EXPECT_EQ(rig.form->config.web_pkg_file.str(), home().data() + "ui/a.wpk");
  EXPECT_EQ(rig.form->config.window_theme.str(), "dark");
  EXPECT_EQ(rig.form->config.path_config.str(), home().data() + "conf/");
  // An assertion that ends the test, since the lines below go through this pointer.
  ASSERT_NE(rig.view, nullptr);
  ASSERT_EQ(rig.view->loads.size(), 1u);
  // The port is read from the running server, so the expected address does not depend on a fixed
  // number.
  const std::string port = std::to_string(get_net_dm()->get_web_svr()->Listen_Port());
  // The query must be a ten-digit number with no leading zero. The path before it is left open.
  EXPECT_TRUE(std::regex_match(rig.view->loads[0].first,
                               std::regex("http://127\\.0\\.0\\.1:" + port + "/[^?]*\\?[1-9][0-9]{9}")))
      << rig.view->loads[0].first;
  EXPECT_EQ(rig.view->loads[0].second, kCachePolicyRevalidate);
  // The view sits on the window, filling it.
  EXPECT_EQ(rig.view->form(), &rig.window.form);
}

TEST(MainFormCreate, NoConfigurationGivesDefaults) {
  write_setup("", "");
  Rig rig;
  // The default 1360 by 820, fitted to the fake's 1280 by 800 work area.
  EXPECT_EQ(rig.window.width, 1280);
  EXPECT_EQ(rig.window.height, 800);
  EXPECT_FALSE(rig.window.maximized);
  EXPECT_EQ(rig.window.caption, "");
  // With no "ui_pack_file" the pack falls back to "default.wpk" directly in the data area.
  EXPECT_EQ(rig.form->config.web_pkg_file.str(), home().data() + "default.wpk");
  EXPECT_EQ(rig.form->config.window_theme.str(), "light");
}

TEST(MainFormCreate, MaxIsMaximisedWithTheDefaultRestoredSize) {
  write_setup(R"({"window.main.size":"MAX"})", "");
  Rig rig;
  EXPECT_TRUE(rig.window.maximized);
  // The default size is kept as it is, not fitted to the 1280 by 800 work area as in the test
  // above: a maximised window uses it only when it is restored.
  EXPECT_EQ(rig.window.width, 1360);
  EXPECT_EQ(rig.window.height, 820);
}

TEST(MainFormClose, SizeAndPlaceWrittenAndReadBack) {
  // "max" is configured on purpose. The second window below must come up at its stored size and
  // not maximised, which proves that the stored state wins.
  write_setup(R"({"window.main.size":"max"})", "");
  {
    // The inner scope ends the first form completely before the second one reads the file.
    Rig rig;
    // The arguments are left, top, width, height. The file holds the place as top, then left, so
    // 120 and 50 are expected back as "50X120".
    rig.window.set_bounds(120, 50, 1024, 700);  // the user moved and sized it
    bool closed = false;
    rig.form->OnClosed = [&] { closed = true; };
    rig.form->Close();
    EXPECT_TRUE(closed);
  }
  const std::string rt = home().data() + "conf/rt.cfg";
  EXPECT_EQ(ini_read_text(rt, "window", "size", "").str(), "1024X700");
  EXPECT_EQ(ini_read_text(rt, "window", "pos", "").str(), "50X120");
  // Made without another `write_setup`, which would delete the "rt.cfg" just written.
  Rig again;
  EXPECT_FALSE(again.window.maximized);
  EXPECT_EQ(again.window.width, 1024);
  EXPECT_EQ(again.window.height, 700);
  EXPECT_EQ(again.window.top, 50);
  EXPECT_EQ(again.window.left, 120);
}

// A fresh data area (no "conf/" yet, as after a first start with no configuration) still
// keeps the state of the window closed in it.
TEST(MainFormClose, StateSavedInAFreshDataArea) {
  write_setup("", "");
  // `write_setup` creates "conf/" itself, so it has to be removed again to get the state of a
  // first start. Closing must then create the folder before it can write the file.
  std::filesystem::remove_all(home().data() + "conf");
  {
    Rig rig;
    rig.window.set_bounds(10, 20, 900, 600);
    rig.form->Close();
  }
  const std::string rt = home().data() + "conf/rt.cfg";
  EXPECT_EQ(ini_read_text(rt, "window", "size", "").str(), "900X600");
  EXPECT_EQ(ini_read_text(rt, "window", "pos", "").str(), "20X10");
}

// ---- the page-event scripts ----

TEST(PageEventScript, BothFormsByteForByte) {
  // The text form: the parameter sits in a template literal, where only the opening brace of this
  // JSON needs a backslash. Double quotes stay as they are.
  EXPECT_EQ(build_page_event_script("sys_event", R"({"a":1})").str(),
            " try{ _from_host_event(\"sys_event\",`\\{\"a\":1}`,\"\"); }catch(e){ "
            "console.log(\"ZUV-EVAL-ERR:\"+e.message+\", cmd=sys_event\")} ");
  // Bytes outside ASCII switch to the Base64 form, and the third argument tells the page so. The
  // two bytes C4 E3 become "xOM=".
  EXPECT_EQ(build_page_event_script("ab", "\xC4\xE3").str(),
            "if (typeof(_from_host_event)==\"function\"){ try{ _from_host_event(\"ab\",\"xOM=\",\"BASE64\"); "
            "}catch(e){ console.log(\"ZUV-ERR:\"+e.message)} }");
  // A quote in the name is escaped in both places it appears, the call and the console message.
  // Missing either one would end the string literal early and break the whole script.
  EXPECT_EQ(build_page_event_script("a\"b", "x").str(),
            " try{ _from_host_event(\"a\\\"b\",`x`,\"\"); }catch(e){ "
            "console.log(\"ZUV-EVAL-ERR:\"+e.message+\", cmd=a\\\"b\")} ");
  // A name of fewer than two characters gives no script at all.
  EXPECT_EQ(build_page_event_script("a", "x").str(), "");
  // Backslash, backquote, dollar and opening brace each gain a backslash; a closing brace passes
  // through. CR becomes the two characters \r, because JavaScript turns a raw CR or CR LF inside a
  // template literal into LF. A raw LF is kept by the language and needs no escape.
  EXPECT_EQ(escape_js_template("\\`${}\r\n").str(), "\\\\\\`\\$\\{}\\r\n");
}

// Node runs each script against a page whose `_from_host_event` records its arguments.
TEST(PageEventScript, NodeSeesEveryParameterUnchanged) {
  if (!testing::program_on_path("node")) GTEST_SKIP() << "node is not installed";
  struct Case {
    const char* name;
    std::string event;
    std::string param;
    bool base64;
  };
  // `base64` says which form is expected. The NUL row gives its length explicitly, as the string
  // would otherwise end after "a".
  const std::vector<Case> cases = {
      {"plain json", "sys_event", R"({"a":1})", false},
      {"backquote", "sys_event", "a`b``", false},
      {"dollar brace", "sys_event", "${alert(1)} $x {y}", false},
      {"backslash", "sys_event", "c:\\dir\\n\\", false},
      {"CR", "sys_event", "a\rb", false},
      {"CR LF", "sys_event", "a\r\nb\n", false},
      {"NUL", "sys_event", std::string("a\0b", 3), false},
      {"GBK", "sys_event", "\xC4\xE3\xBA\xC3 ok", true},
      {"quote in name", "x\"y", "p", false},
      {"one-character name", "x", "p", false},
      // The page's handler fails: the console gets the error and the name.
      {"handler throws", "thrower", "p", false},
  };
  testing::TempDir dir;
  // The recording page. Parameters are read as Latin-1, one character per byte, and logged in
  // Base64, so control characters cannot disturb the JSON that is compared at the end.
  std::string js =
      "const vm = require('vm');\n"
      "const calls = [];\n"
      "const b64 = (t) => Buffer.from(t, 'latin1').toString('base64');\n"
      "globalThis._from_host_event = (n, p, e) => {\n"
      "  if (n === 'thrower') throw new Error('boom');\n"
      "  calls.push([n, b64(p), e]);\n"
      "};\n"
      "globalThis.console = { log: (m) => calls.push(['console', b64(m), '']) };\n"
      "const scripts = [\n";
  // The scripts travel inside the program as Base64, so their quotes, CRs and NULs cannot alter
  // the JavaScript source around them. An empty script becomes an empty string, which the loop
  // below skips.
  for (const Case& c : cases) {
    const ByteString s = build_page_event_script(c.event, c.param);
    js += "  '" + base64_encode(s.str()).str() + "',\n";
  }
  // `calls` is emptied in place for each script, so a copy is stored; otherwise every entry would
  // end up showing the last script's calls.
  js +=
      "];\n"
      "const out = [];\n"
      "for (const s of scripts) {\n"
      "  calls.length = 0;\n"
      "  if (s) vm.runInThisContext(Buffer.from(s, 'base64').toString('latin1'));\n"
      "  out.push(calls.slice());\n"
      "}\n"
      "process.stdout.write(JSON.stringify(out));\n";
  testing::write_file(dir.path() + "/run.js", js);
  const testing::CommandResult r = testing::run_command({"node", dir.path() + "/run.js"}, false);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  std::string expect = "[";
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    if (i) expect += ",";
    // Matches the rule that such a name gives an empty script: nothing ran, so the list of calls
    // is empty.
    if (c.event.size() < 2) {
      expect += "[]";
      continue;
    }
    if (c.event == "thrower") {
      // The handler threw before recording anything, so the only entry is the console line from
      // the script's own catch.
      expect += "[[\"console\",\"" + base64_encode("ZUV-EVAL-ERR:boom, cmd=thrower").str() + "\",\"\"]]";
      continue;
    }
    std::string ev = c.event;
    // Escapes quotes as JSON.stringify will print them. The search resumes two further on, past
    // the new backslash and the quote itself: x"y has its quote at 1, becomes x\"y, and the search
    // goes on at 3. A step of one would find the same quote again and never end.
    for (size_t at = ev.find('"'); at != std::string::npos; at = ev.find('"', at + 2)) ev.insert(at, "\\");
    // In the Base64 form the page receives Base64 text, which the recorder encodes once more, so
    // the expected value is encoded twice.
    const std::string got_param = c.base64 ? base64_encode(base64_encode(c.param).str()).str()
                                           : base64_encode(c.param).str();
    expect += "[[\"" + ev + "\",\"" + got_param + "\",\"" + (c.base64 ? "BASE64" : "") + "\"]]";
  }
  expect += "]";
  EXPECT_EQ(r.output, expect);
}

// ---- the command tables ----

TEST(MainFormCommands, EveryRowOfTheTables) {
  write_setup("", "");
  struct Case {
    const char* dest;
    const char* cmd;
    const char* param;
    const char* page_event;  // the name the page gets, "" for none
    const char* raw_script;  // a script other than a page event, "" for none
  };
  const Case cases[] = {
      {"browser", "event_to_browser", "{\"a\":1}", "sys_event", ""},
      {"Browser", "EVENT_TO_BROWSER", "{\"a\":1}", "sys_event", ""},
      {"browser", "init_zuv_bridge", "", "_set_device_info", ""},
      {"browser", "reload", "", "", "location.reload();"},
      {"browser", "ext_lib_to_browser", "x", "ext_lib_event", ""},
      {"browser", "on_sdn_cli_event", "x", "on_sdn_cli_event", ""},
      {"browser", "async_call_exec", "x", "async_call_exec", ""},
      {"browser", "Async_Http", "x", "Async_Http", ""},
      {"browser", "something_else", "x", "", ""},
      {"main", "on_main_ready", "", "", ""},
      {"main", "show_hint", "", "", ""},
      {"main", "share_file", "x", "", ""},
      {"main", "scan_qrcode", "x", "", ""},
      {"main", "sys_wnd_cmd", "x", "", ""},
      {"main", "popup-close", "", "", ""},
      {"main", "wxlogin", "", "", ""},
      {"main", "open_url", "http://x", "", ""},
      {"main", "check_update", "{\"type\":\"pc-bin-upd\",\"saveFile\":\"/x\"}", "", ""},
      {"net", "anything", "x", "", ""},
      {"app_browser", "event_to_browser", "x", "", ""},
      {"", "main", "", "", ""},
  };
  Rig rig;
  TYQ_Event_bus* bus = default_event_bus();
  ASSERT_NE(bus, nullptr);
  for (const Case& c : cases) {
    rig.view->scripts.clear();
    // Taken before each command, so that the check after it shows the command posted nothing to
    // the bus. The "check_update" row depends on this: its type must not schedule the pack
    // installation that "wpk" does.
    const int32_t queued = bus->count();
    rig.form->Handle_async_cmd(c.dest, c.cmd, c.param);
    std::string what = std::string(c.dest) + "/" + c.cmd;
    if (*c.page_event) {
      ASSERT_EQ(rig.view->scripts.size(), 1u) << what;
      // The match must be at position 0, so the script has to begin with the call, not merely
      // contain it.
      EXPECT_EQ(rig.view->scripts[0].find(" try{ _from_host_event(\"" + std::string(c.page_event) + "\""), 0u)
          << what << ": " << rig.view->scripts[0];
      // The device information is built by the program, so it has no parameter from the row to
      // look for.
      if (std::string(c.page_event) != "_set_device_info") {
        EXPECT_NE(rig.view->scripts[0].find("`" + escape_js_template(c.param).str() + "`"), std::string::npos)
            << what;
      }
    } else if (*c.raw_script) {
      EXPECT_EQ(rig.view->scripts, (std::vector<std::string>{c.raw_script})) << what;
    } else {
      EXPECT_TRUE(rig.view->scripts.empty()) << what;
    }
    EXPECT_EQ(bus->count(), queued) << what;
    EXPECT_EQ(rig.window.close_requests, 0) << what;
  }
}

TEST(MainFormCommands, CloseMainFormClosesAsTheUserWould) {
  write_setup("", "");
  Rig rig;
  rig.window.set_bounds(10, 20, 900, 700);
  // The command asks the window to close instead of destroying the form, so the usual query and
  // closing handlers run and the state is saved. The upper-case destination shows that case does
  // not matter.
  rig.form->Handle_async_cmd("MAIN", "close_main_form", "");
  EXPECT_EQ(rig.window.close_requests, 1);
  EXPECT_TRUE(rig.window.closed);
  EXPECT_EQ(ini_read_text(home().data() + "conf/rt.cfg", "window", "size", "").str(), "900X700");
}

TEST(MainFormCommands, CheckUpdateInstallsAPackHalfASecondLater) {
  write_setup("", "");
  // Declared before the rig, so the clock is in place when the form is built and still there when
  // it is destroyed.
  testing::ManualClock clock;
  Rig rig;
  TYQ_Event_bus* bus = default_event_bus();
  const int32_t queued = bus->count();
  rig.form->Handle_async_cmd("main", "check_update", R"({"type":"wpk","saveFile":"/no/such.wpk"})");
  EXPECT_EQ(bus->count(), queued + 1);
  EXPECT_EQ(bus->next_due_msec(), clock.get() + kWpkUpdateDelayMs);
  // The event is not handed out until it is due, so the clock has to move before the worker pass.
  // The pack file does not exist; the test asserts only that the event was scheduled for the right
  // moment and then consumed.
  clock.advance(kWpkUpdateDelayMs);
  rig.form->thread_exec(nullptr);  // the worker runs the procedure event
  EXPECT_EQ(bus->count(), queued);
}

TEST(MainFormDeviceInfo, LoadCompletedGivesDeviceInfoThenMainReadyTwoSecondsLater) {
  write_setup("", "");
  testing::ManualClock clock;
  Rig rig;
  // Takes the full route: the post puts an event on the bus, `thread_exec` moves it to the main
  // thread's queue, and `pump` runs it.
  post_cmd("main", "main_page_load_completed", "", 0);
  rig.form->thread_exec(nullptr);
  rig.loop.pump();
  const std::vector<std::string> info = rig.scripts_named("_set_device_info");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_NE(info[0].find("\"ver\":10011243"), std::string::npos) << info[0];
  EXPECT_EQ(info[0].find("1.0.3"), std::string::npos) << info[0];
  // The closing brace and backquote are part of the match, so this field must be the last one.
  EXPECT_NE(info[0].find("\"br_promp_x_zuv\":1}`"), std::string::npos) << info[0];
  EXPECT_EQ(rig.handled, (std::vector<std::string>{"main/main_page_load_completed/"}));

  // One millisecond short of the delay, a complete pass must still deliver nothing. The single
  // millisecond added below then makes the event due, which pins the boundary exactly.
  clock.advance(kMainReadyDelayMs - 1);
  rig.form->thread_exec(nullptr);
  rig.loop.pump();
  EXPECT_EQ(rig.handled.size(), 1u);
  clock.advance(1);
  rig.form->thread_exec(nullptr);
  rig.loop.pump();
  EXPECT_EQ(rig.handled, (std::vector<std::string>{"main/main_page_load_completed/", "main/on_main_ready/"}));
}

TEST(MainFormWorker, EventFieldsEmptyCommandAndBadData) {
  write_setup("", "");
  Rig rig;
  TYQ_Event_bus* bus = default_event_bus();
  post_cmd("browser", "event_to_browser", std::string("a\0b", 3), 0);
  // An empty command is delivered as "main". The unreadable event below ends up the same way, with
  // an empty destination as well, so neither stops the events behind it.
  post_cmd("main", "", "", 0);
  bus->Put(kEvPostedCmd, 0, ByteString("not json"), 0);
  // The line is cut at its first space only: "async_http" is the command, and the parameter keeps
  // its own space in "v w".
  post_cmd_line("Browser", "async_http {\"k\":\"v w\"}", 0);
  rig.form->thread_exec(nullptr);
  rig.loop.pump();
  // The length 28 is 25 characters for "browser/event_to_browser/" plus the three bytes of the
  // parameter. Without it the string would stop at the NUL.
  EXPECT_EQ(rig.handled, (std::vector<std::string>{std::string("browser/event_to_browser/a\0b", 28), "main/main/",
                                                   "/main/", "Browser/async_http/{\"k\":\"v w\"}"}));
  // The NUL reached the page inside the script, which is handed over with its length.
  ASSERT_EQ(rig.view->scripts.size(), 2u);
  EXPECT_NE(rig.view->scripts[0].find(std::string("`a\0b`", 5)), std::string::npos);
}

TEST(MainFormWorker, AtMostFiftyEventsPerPass) {
  write_setup("", "");
  Rig rig;
  for (int i = 0; i < 60; ++i) post_cmd("browser", "event_to_browser", std::to_string(i), 0);
  // The first pass takes 50 of the 60 and leaves the rest on the bus for the next one, so a flood
  // of events cannot hold a pass indefinitely. The last script holding 59 shows that nothing was
  // lost.
  rig.form->thread_exec(nullptr);
  EXPECT_EQ(rig.loop.pump(), 50u);
  rig.form->thread_exec(nullptr);
  EXPECT_EQ(rig.loop.pump(), 10u);
  ASSERT_EQ(rig.view->scripts.size(), 60u);
  EXPECT_NE(rig.view->scripts[59].find("`59`"), std::string::npos);
}

// Calls the worker queued before the window went are dropped, not run on a freed window.
TEST(MainFormWorker, DestroyWaitsForTheWorkerAndVoidsQueuedCalls) {
  write_setup("", "");
  auto rig = std::make_unique<Rig>(true);
  for (int i = 0; i < 100; ++i) post_cmd("browser", "event_to_browser", std::to_string(i), 0);
  // The main loop is deliberately not pumped, so the calls pile up in the dispatcher. At 50 events
  // a pass, the worker needs at least two passes to get here.
  ASSERT_TRUE(testing::wait_for([&] { return rig->loop.dispatcher.pending() >= 100; }));
  // Only the form goes; the loop lives on, so the queue can still be pumped and seen to run
  // nothing.
  rig->form.reset();
  EXPECT_EQ(rig->loop.pump(), 0u);
  EXPECT_EQ(rig->loop.dispatcher.pending(), 0u);
}

TEST(MainFormPlayer, PlayerEventsReachThePageAsSysEvent) {
  write_setup("", "");
  Rig rig;
  rig.form->on_bk_player_event(R"({"cmd":"progress","sec":3})");
  EXPECT_TRUE(rig.view->scripts.empty());  // queued to the main thread
  rig.loop.pump();
  ASSERT_EQ(rig.view->scripts.size(), 1u);
  // The player's "progress" is replaced by "sys_event_out" on the way, while the other fields are
  // kept.
  EXPECT_NE(rig.view->scripts[0].find("(\"sys_event\",`\\{\"cmd\":\"sys_event_out\",\"sec\":3}`"), std::string::npos)
      << rig.view->scripts[0];
}

// The page's audio commands drive the process's player from the data area's "ffmpeg/";
// its reports reach the page as "sys_event" with the page's tag, on the main thread.
TEST(MainFormPlayer, PlayAudioCommandsDriveThePlayer) {
  write_setup("", "");
  const std::string folder = home().data() + "ffmpeg/";
  testing::write_ffplay_stand_in(folder);
  const std::string log = folder + "args.log";
  Rig rig;
  // The player belongs to the process and not to the form, so it can still be inspected after the
  // form is gone.
  TIYF_BK_Media_player* player = TIYF_BK_Media_player::Default();
  EXPECT_EQ(player->ffplay_exec_fname.str(), folder + "ffplay");
  rig.form->Handle_async_cmd("main", "bk_play_audio", R"({"url":"http://h/a.mp3","tag_id":"tg-9"})");
  ASSERT_TRUE(player->FFMPEG);
  EXPECT_EQ(player->userData_tag().str(), "tg-9");
  // Pumps inside the wait, because the player's report reaches the page only when the main
  // thread's queue runs.
  ASSERT_TRUE(testing::wait_for([&] {
    rig.loop.pump();
    return !rig.scripts_named("sys_event").empty();
  }));
  EXPECT_NE(rig.scripts_named("sys_event")[0].find(
                "`\\{\"cmd\":\"sys_event_out\", \"tag_id\":\"tg-9\", \"sum\":100, \"pos\":41}`"),
            std::string::npos)
      << rig.scripts_named("sys_event")[0];

  // The rows run in order on the same player, each starting from the state the last one left.
  // Resume starts a new child at 41, the position in the report above, while seek uses its own
  // key.
  struct Op {
    const char* param;
    bool child_runs;  // afterwards
    const char* ss;   // the start second of a new child, "" for none
  } ops[] = {
      {R"({"op":"PAUSE"})", false, ""},
      {R"({"op":"resume"})", true, "41"},
      {R"({"op":"seek","key":12})", true, "12"},
      {R"({"op":"rewind"})", true, ""},
      {R"({"op":"Stop"})", false, ""},
  };
  for (const Op& op : ops) {
    // The old log is removed first, so a log found afterwards can only come from a child started
    // by this operation.
    std::remove(log.c_str());
    rig.form->Handle_async_cmd("main", "bk_play_audio_op", op.param);
    const bool runs = player->FFMPEG->process() && player->FFMPEG->process()->Active();
    EXPECT_EQ(runs, op.child_runs) << op.param;
    if (*op.ss) {
      // The child is a separate process and writes its arguments in its own time, hence the wait
      // before reading.
      ASSERT_TRUE(testing::wait_for([&] { return testing::read_file(log).has_value(); })) << op.param;
      EXPECT_EQ(*testing::read_file(log),
                testing::stand_in_log({"http://h/a.mp3", "-vn", "-nodisp", "-rtbufsize", "4M", "-ss", op.ss}, folder))
          << op.param;
    }
  }
  EXPECT_EQ(player->FFMPEG->process(), nullptr);
  // Closing the window stops a player still playing.
  rig.form->Handle_async_cmd("main", "bk_play_audio", R"({"url":"http://h/b.mp3","tag_id":"tg-10"})");
  ASSERT_NE(player->FFMPEG->process(), nullptr);
  rig.form.reset();
  EXPECT_EQ(player->FFMPEG->process(), nullptr);
}

// The dialog commands: the choice reaches the page as "sys_event" through the bus and the
// worker; a cancel sends nothing. A non-ASCII path goes in Base64, as UTF-8.
TEST(MainFormDialogs, ChoicesReachThePageAndCancelsSendNothing) {
  write_setup("", "");
  auto ui = std::make_shared<testing::FakeUIProvider>();
  TYQ_OS_Funcs_linux::set_ui_provider(ui);
  TYQ_ZUV_DLG_Service::clear_remembered();
  // Declared before the rig, so it runs after the rig is destroyed. Both settings are process-wide
  // and would otherwise leak into later tests, even when an assertion leaves this one early.
  testing::ScopeExit restore([] {
    TYQ_OS_Funcs_linux::set_ui_provider(nullptr);
    TYQ_ZUV_DLG_Service::clear_remembered();
  });
  Rig rig;
  // Carries one command through the whole route and returns the "sys_event" scripts it caused. Old
  // scripts are cleared first, so an empty result means that this command sent nothing.
  auto run = [&](const char* cmd, const std::string& param) {
    rig.view->scripts.clear();
    rig.form->Handle_async_cmd("main", cmd, ByteString(param));
    rig.form->thread_exec(nullptr);  // the bus event, queued to the main thread
    rig.loop.pump();
    return rig.scripts_named("sys_event");
  };
  ui->next_open = {"/x/Docs"};
  std::vector<std::string> got = run("sys_select_path", R"({"tag_id":"p1","title":"T","path":"/x/"})");
  ASSERT_EQ(got.size(), 1u);
  // The chosen folder gains a trailing slash. Each slash is written as \/ in the JSON, and the
  // template literal then doubles that backslash, so "/x/" appears in the script as \\/x\\/.
  EXPECT_NE(got[0].find("`\\{\"path\":\"\\\\/x\\\\/Docs\\\\/\", \"cmd\":\"sys_select_path\", \"tag_id\":\"p1\"}`"),
            std::string::npos)
      << got[0];
  EXPECT_EQ(utf16_to_utf8(ui->opens.back().directory), "/x/");

  EXPECT_TRUE(run("sys_select_path", R"({"tag_id":"p2"})").empty());  // cancelled
  EXPECT_TRUE(run("sys_select_open_file", R"({"tag_id":"o1"})").empty());
  EXPECT_TRUE(run("sys_select_save_file", R"({"tag_id":"s1","filename":"/t/a.txt"})").empty());
  // Only the file name part of "/t/a.txt" is offered as the name in the dialog.
  EXPECT_EQ(utf16_to_utf8(ui->saves.back().name), "a.txt");

  // The three bytes are one UTF-8 character outside ASCII, which forces the Base64 form.
  const std::string path = "/t/\xE6\x8A\xA5.txt";
  ui->next_save = path;
  got = run("sys_select_save_file", R"({"tag_id":"s2","filename":"/t/a.txt"})");
  ASSERT_EQ(got.size(), 1u);
  // Base64 covers the JSON before any template escaping, so the slashes carry a single backslash
  // here. The literal is split because a raw string would not interpret the \x bytes.
  const std::string event = R"({"path":"\/t\/)" "\xE6\x8A\xA5" R"(.txt", "cmd":"sys_select_save_file", "tag_id":"s2"})";
  EXPECT_NE(got[0].find("\",\"" + base64_encode(event).str() + "\",\"BASE64\")"), std::string::npos) << got[0];
}

}  // namespace zuv_main_mac_test
}  // namespace qelt
