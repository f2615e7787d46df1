// The web-browser service, its delegate and the control on a fake web view: the bridge
// answered only for the trusted origin, alerts logged on the main thread, navigation,
// new windows, authentication, placement and the file URL look-up.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "client/window/zuv_browser_helper.h"
#include "support/fake_main_loop.h"
#include "support/fake_platform_services.h"
#include "support/fake_web_view.h"
#include "support/scope_exit.h"
#include "support/temp_tree.h"

namespace qelt {
namespace zuv_browser_helper_test {

using testing::FakeForm;
using testing::FakeMainLoop;
using testing::FakeWebView;
using testing::FakeWebViewFactory;

constexpr int32_t kPort = 4567;

// A control on the fake view, with the bridge handler recording what it was asked.
struct Rig {
  explicit Rig(int32_t port = kPort) : trusted_port(port) {
    auto service = std::make_shared<TCommonWebBrowserService>(views, &loop.dispatcher, [this] { return trusted_port; });
    browser = std::make_unique<TWebBrowser>(service);
    view = views.last;
    browser->TagObject = std::make_shared<TWB_Tag_Object>();
    browser->TagObject->on_js_func_call = [this](const ByteString& msg, bool need_ret) {
      calls.push_back(msg.str());
      need_rets.push_back(need_ret);
      if (hook_throws) throw std::runtime_error("bridge failed");
      return hook_answer;
    };
    browser->OnShouldStartLoadWithRequest = [this](TCustomWebBrowser&, const ByteString& url) {
      notes.push_back("should-start " + url.str());
    };
    browser->OnDidStartLoad = [this](TCustomWebBrowser&) { notes.push_back("start"); };
    browser->OnDidFinishLoad = [this](TCustomWebBrowser& b) { notes.push_back("finish " + b.URL().str()); };
    browser->OnDidFailLoadWithError = [this](TCustomWebBrowser& b, int32_t code, const ByteString& text) {
      notes.push_back("fail " + std::to_string(code) + " " + text.str() + " " + b.URL().str());
    };
  }
  TCommonWebBrowserService& service() { return *static_cast<TCommonWebBrowserService*>(browser->Service()); }
  // What the page's own sendMessage prompts with.
  std::string keyed() { return service().Delegate()->bridge_prompt(); }

  FakeMainLoop loop;
  FakeWebViewFactory views;
  int32_t trusted_port;
  std::unique_ptr<TWebBrowser> browser;
  FakeWebView* view = nullptr;
  std::vector<std::string> calls;
  std::vector<bool> need_rets;
  std::vector<std::string> notes;
  ByteString hook_answer = "10011243";
  bool hook_throws = false;
};

TEST(ZuvWebViewConfig, ScriptOnNoWindowsAndTheHostScriptOnlyForLoopbackPages) {
  Rig rig;
  ASSERT_NE(rig.view, nullptr);
  EXPECT_EQ(rig.views.made, 1);
  EXPECT_TRUE(rig.view->config.javascript_enabled);
  EXPECT_FALSE(rig.view->config.javascript_can_open_windows);
  // The script holds the view's bridge key, 128 bits from the cryptographic source.
  const std::string prefix = std::string(kZuvBridgeMarker) + ":";
  ASSERT_EQ(rig.keyed().substr(0, prefix.size()), prefix);
  const std::string key = rig.keyed().substr(prefix.size());
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  EXPECT_EQ(rig.view->config.user_script, zuv_host_object_script(key));
  EXPECT_EQ(rig.view->config.user_script_allow_list, (std::vector<std::string>{"http://127.0.0.1/*"}));
  // The control handed itself over: the view reports to the service's delegate.
  EXPECT_EQ(rig.view->events, rig.service().Delegate());
}

// The prompt's text: the view's own key after the marker, or a text as written.
enum class PromptText { kKeyed, kKeyedLowerMarker, kAsWritten };

struct PromptCase {
  const char* name;
  const char* committed;  // nullptr: nothing committed yet
  int32_t port;
  PromptText text;
  const char* message;  // kAsWritten: the text; otherwise appended to it
  bool hook_throws;
  const char* answer;
  bool hook_called;
};

TEST(ZuvBridgePrompt, AnsweredOnlyForTheMarkerAndKeyOnTheTrustedOrigin) {
  constexpr PromptText K = PromptText::kKeyed;
  constexpr PromptText W = PromptText::kAsWritten;
  const PromptCase cases[] = {
      {"trusted page", "http://127.0.0.1:4567/index.html?0123456789", kPort, K, "", false, "10011243", true},
      {"marker in other case", "http://127.0.0.1:4567/", kPort, PromptText::kKeyedLowerMarker, "", false, "10011243",
       true},
      {"another prompt", "http://127.0.0.1:4567/", kPort, W, "x", false, "", false},
      // A frame of another origin prompts as the page does, but without the key.
      {"marker without key", "http://127.0.0.1:4567/", kPort, W, kZuvBridgeMarker, false, "", false},
      {"marker and colon", "http://127.0.0.1:4567/", kPort, W, "UMB-EHII-MPOXNF-11179:", false, "", false},
      {"another key", "http://127.0.0.1:4567/", kPort, W, "UMB-EHII-MPOXNF-11179:0123456789abcdef0123456789abcdef",
       false, "", false},
      {"key with a tail", "http://127.0.0.1:4567/", kPort, K, " ", false, "", false},
      {"bridge raised", "http://127.0.0.1:4567/", kPort, K, "", true, "", true},
      {"another port", "http://127.0.0.1:4568/", kPort, K, "", false, "", false},
      {"longer port", "http://127.0.0.1:45670/", kPort, K, "", false, "", false},
      {"localhost", "http://localhost:4567/", kPort, K, "", false, "", false},
      {"https", "https://127.0.0.1:4567/", kPort, K, "", false, "", false},
      {"user part", "http://127.0.0.1:4567@evil.test/", kPort, K, "", false, "", false},
      {"other loopback", "http://127.0.0.10:4567/", kPort, K, "", false, "", false},
      {"blank page", "about:blank", kPort, K, "", false, "", false},
      {"nothing committed", nullptr, kPort, K, "", false, "", false},
      {"server has no port yet", "http://127.0.0.1:4567/", 0, K, "", false, "", false},
  };
  for (const PromptCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.port);
    rig.hook_throws = c.hook_throws;
    if (c.committed) rig.view->navigate_and_commit(c.committed);
    std::string message = c.message;
    if (c.text != PromptText::kAsWritten) message = rig.keyed() + message;
    if (c.text == PromptText::kKeyedLowerMarker) {
      for (size_t i = 0; i < std::string_view(kZuvBridgeMarker).size(); ++i) {
        message[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[i])));
      }
    }
    EXPECT_EQ(rig.view->prompt(message, "AAA:|100|0||"), c.answer);
    EXPECT_EQ(!rig.calls.empty(), c.hook_called);
    if (c.hook_called) {
      EXPECT_EQ(rig.calls, (std::vector<std::string>{"AAA:|100|0||"}));
      EXPECT_EQ(rig.need_rets, (std::vector<bool>{true}));
    }
  }
}

TEST(ZuvBridgePrompt, EachViewHasAKeyOfItsOwn) {
  Rig a;
  Rig b;
  a.view->navigate_and_commit("http://127.0.0.1:4567/");
  b.view->navigate_and_commit("http://127.0.0.1:4567/");
  ASSERT_NE(a.keyed(), b.keyed());
  EXPECT_EQ(a.view->prompt(b.keyed(), "AAA:|100|0||"), "");
  EXPECT_EQ(a.view->prompt(a.keyed(), "AAA:|100|0||"), "10011243");
  EXPECT_EQ(a.calls.size(), 1u);
  EXPECT_TRUE(b.calls.empty());
}

TEST(ZuvBridgePrompt, APageLeavingForTheTrustedOriginIsStillTheOldPage) {
  Rig rig;
  rig.view->navigate_and_commit("http://127.0.0.1:9999/evil.html");
  // The page sends itself to the trusted origin and prompts at once: the view's address
  // already names the trusted page, the document is still the old one.
  rig.view->current_url = "http://127.0.0.1:4567/index.html";
  rig.view->events->decide_navigation(rig.view->current_url);
  rig.view->events->load_started();
  EXPECT_EQ(rig.view->prompt(rig.keyed(), "AAA:|100|0||"), "");
  EXPECT_TRUE(rig.calls.empty());
  // Once the trusted page is the document, it is answered.
  rig.view->events->load_committed(rig.view->current_url);
  EXPECT_EQ(rig.view->prompt(rig.keyed(), "AAA:|100|0||"), "10011243");
  // A redirect away (a link, a web app) loses the bridge with the new document.
  rig.view->navigate_and_commit("http://192.0.2.7/app");
  EXPECT_EQ(rig.view->prompt(rig.keyed(), "AAA:|100|0||"), "");
  EXPECT_EQ(rig.calls.size(), 1u);
}

TEST(ZuvBridgePrompt, NoTagObjectOrHandlerGivesAnEmptyAnswerAndAGbkAnswerReachesThePageAsUtf8) {
  Rig rig;
  rig.view->navigate_and_commit("http://127.0.0.1:4567/");
  rig.hook_answer = ByteString(std::string("\xC4\xE3\xBA\xC3"), CP_GBK);  // "ni hao" in GBK
  EXPECT_EQ(rig.view->prompt(rig.keyed(), "AAA:|1|0||"), "\xE4\xBD\xA0\xE5\xA5\xBD");
  rig.browser->TagObject->on_js_func_call = nullptr;
  EXPECT_EQ(rig.view->prompt(rig.keyed(), "AAA:|1|0||"), "");
  rig.browser->TagObject.reset();
  EXPECT_EQ(rig.view->prompt(rig.keyed(), "AAA:|1|0||"), "");
  EXPECT_EQ(call_js_func_hook(nullptr, "AAA:|1|0||"), "");
}

TEST(ZuvAlerts, LoggedOnTheMainThreadAfterThePageWentOnConfirmAlwaysYes) {
  Rig rig;
  std::vector<std::string> lines;
  set_web_js_log_sink([&](std::string_view tag, std::string_view text) {
    lines.push_back(std::string(tag) + " " + std::string(text));
  });
  testing::ScopeExit unsink([] { set_web_js_log_sink(nullptr); });
  std::string answer;
  for (const char* text : {"ERRx", "err: lower case", "ER", "hello", "  ERR after blanks"}) {
    EXPECT_TRUE(rig.view->events->script_dialog(TScriptDialogKind::kAlert, text, "", answer));
  }
  EXPECT_TRUE(lines.empty());  // queued, not yet run
  EXPECT_EQ(rig.loop.pump(), 5u);
  EXPECT_EQ(lines, (std::vector<std::string>{"WEB-JS-ERR ERRx", "WEB-JS-ERR err: lower case", "WEB-JS-LOG ER",
                                             "WEB-JS-LOG hello", "WEB-JS-LOG   ERR after blanks"}));
  EXPECT_TRUE(rig.view->events->script_dialog(TScriptDialogKind::kConfirm, "sure?", "", answer));
  EXPECT_TRUE(rig.view->events->script_dialog(TScriptDialogKind::kBeforeUnload, "leave?", "", answer));
}

TEST(ZuvNavigation, EventsUpdateTheUrlAndNotifyTheControl) {
  Rig rig;
  IWebViewEvents& ev = *rig.view->events;
  EXPECT_TRUE(ev.decide_navigation("http://127.0.0.1:4567/a.html"));
  EXPECT_EQ(rig.browser->URL(), "http://127.0.0.1:4567/a.html");
  ev.load_started();
  rig.view->current_url = "http://127.0.0.1:4567/b.html";
  ev.load_redirected();
  EXPECT_EQ(rig.browser->URL(), "http://127.0.0.1:4567/b.html");
  ev.load_committed(rig.view->current_url);
  ev.load_finished();
  rig.view->current_url = "http://127.0.0.1:1/down";
  ev.load_failed(-2, "refused");
  EXPECT_EQ(rig.notes, (std::vector<std::string>{"should-start http://127.0.0.1:4567/a.html", "start",
                                                 "finish http://127.0.0.1:4567/b.html",
                                                 "fail -2 refused http://127.0.0.1:1/down"}));
}

TEST(ZuvNavigation, ANewWindowOpensInTheSameViewWithTheCachePolicy) {
  Rig rig;
  IWebViewEvents& ev = *rig.view->events;
  ev.new_window_requested("http://127.0.0.1:4567/popup.html", false);
  ev.new_window_requested("http://127.0.0.1:4567/main-frame.html", true);
  rig.browser->SetEnableCaching(false);
  ev.new_window_requested("http://127.0.0.1:4567/second.html", false);
  EXPECT_EQ(rig.view->loads, (std::vector<std::pair<std::string, uint32_t>>{
                                 {"http://127.0.0.1:4567/popup.html", 5}, {"http://127.0.0.1:4567/second.html", 1}}));
  EXPECT_EQ(rig.views.made, 1);
}

TEST(ZuvNavigation, AuthenticationGoesOnWithoutACredentialOrIsCancelled) {
  Rig rig;
  const std::pair<TAuthScheme, TAuthAnswer> cases[] = {
      {TAuthScheme::kHttpBasic, TAuthAnswer::kContinueWithoutCredential},
      {TAuthScheme::kHttpDigest, TAuthAnswer::kContinueWithoutCredential},
      {TAuthScheme::kDefault, TAuthAnswer::kContinueWithoutCredential},
      {TAuthScheme::kServerTrust, TAuthAnswer::kCancel},
      {TAuthScheme::kOther, TAuthAnswer::kCancel},
  };
  for (const auto& [scheme, answer] : cases) {
    EXPECT_EQ(rig.view->events->authenticate(scheme), answer) << static_cast<int>(scheme);
  }
}

TEST(ZuvNavigate, LoadsWithTheCachePolicyThenPlacesTheView) {
  Rig rig;
  FakeForm form;
  rig.browser->SetForm(&form);
  rig.browser->SetBounds(TRectF{10, 20, 410, 320});
  rig.view->frames.clear();
  rig.browser->Navigate("http://127.0.0.1:4567/index.html");
  EXPECT_TRUE(rig.browser->EnableCaching());
  rig.browser->SetEnableCaching(false);
  EXPECT_FALSE(rig.browser->EnableCaching());
  EXPECT_EQ(rig.service().CachePolicy(), 1u);
  rig.browser->Navigate("ABOUT:BLANK");
  rig.browser->Navigate("");
  EXPECT_EQ(rig.view->loads, (std::vector<std::pair<std::string, uint32_t>>{
                                 {"http://127.0.0.1:4567/index.html", 5}, {"ABOUT:BLANK", 1}}));
  // Each load: the frame is reset, then the control's rectangle is applied.
  EXPECT_EQ(rig.view->frames, (std::vector<TRectF>{{0, 0, 1, 1}, {10, 20, 410, 320}, {0, 0, 1, 1}, {10, 20, 410, 320}}));
  EXPECT_EQ(rig.view->form(), &form);
}

TEST(ZuvNavigate, AFileUrlIsLookedUpInTheShareFolderThenAsAFile) {
  testing::TempDir dir;
  testing::write_file(dir / "share/start.html", "<p>shipped</p>");
  testing::write_file(dir / "other/page two.html", "<p>own</p>");
  set_install_share_folder(dir / "share");
  testing::ScopeExit unset([] { set_install_share_folder(""); });
  Rig rig;
  rig.browser->Navigate(ByteString("file:///nowhere/start.html"));
  rig.browser->Navigate(ByteString("file://" + dir.path() + "/other/page%20two.html"));
  ASSERT_EQ(rig.view->loads.size(), 2u);
  EXPECT_EQ(rig.view->loads[0].first, "file://" + dir.path() + "/share/start.html");
  EXPECT_EQ(rig.view->loads[1].first, "file://" + dir.path() + "/other/page%20two.html");
  try {
    rig.browser->Navigate(ByteString("file://" + dir.path() + "/missing.html"));
    FAIL() << "no exception";
  } catch (const EFileNotFoundException& e) {
    EXPECT_STREQ(e.what(), "File not found");
  }
  EXPECT_EQ(rig.view->loads.size(), 2u);
}

struct PlaceCase {
  const char* name;
  bool with_form;
  bool designing;
  bool visible;
  TRectF rect;
  bool hidden;
  TRectF frame;
};

TEST(ZuvPlacement, TheViewFollowsTheControlOnItsForm) {
  const PlaceCase cases[] = {
      {"on the form", true, false, true, {0, 0, 800, 600}, false, {0, 0, 800, 600}},
      {"clipped to the form", true, false, true, {-10, 100, 900, 700}, false, {0, 100, 800, 600}},
      {"not visible", true, false, false, {0, 0, 800, 600}, true, {0, 0, 800, 600}},
      {"zero width", true, false, true, {5, 5, 5, 600}, true, {0, 0, 0, 0}},
      {"zero height", true, false, true, {5, 5, 600, 5}, true, {0, 0, 0, 0}},
      {"no form", false, false, true, {0, 0, 800, 600}, true, {0, 0, 0, 0}},
      {"designing", true, true, true, {0, 0, 800, 600}, true, {0, 0, 0, 0}},
  };
  for (const PlaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    FakeForm form;
    rig.view->hidden = !c.hidden;
    rig.browser->SetDesigning(c.designing);
    rig.browser->SetVisible(c.visible);
    rig.browser->SetBounds(c.rect);
    rig.browser->SetForm(c.with_form ? &form : nullptr);
    EXPECT_EQ(rig.view->is_hidden(), c.hidden);
    EXPECT_EQ(rig.view->frame(), c.frame);
  }
}

TEST(ZuvServiceOperations, UrlHistoryScriptsStringsShowHideAndCapture) {
  Rig rig;
  TCommonWebBrowserService& s = rig.service();
  s.SetURL("http://127.0.0.1:4567/");
  EXPECT_EQ(s.GetURL(), "http://127.0.0.1:4567/");
  EXPECT_TRUE(rig.view->loads.empty());  // setting the URL does not navigate
  rig.browser->GoBack();
  rig.view->back_ok = true;
  rig.browser->GoBack();
  EXPECT_EQ(rig.view->backs, 1);
  rig.browser->Stop();
  rig.view->loading = true;
  rig.browser->Stop();
  EXPECT_EQ(rig.view->stops, 1);
  rig.browser->EvaluateJavaScript(ByteString("f('\0x')", 7));
  ASSERT_EQ(rig.view->scripts.size(), 1u);
  EXPECT_EQ(rig.view->scripts[0], std::string("f('\0x')", 7));
  rig.browser->LoadFromStrings("<b>hi</b>", "http://127.0.0.1:4567/");
  EXPECT_EQ(rig.view->html_loads,
            (std::vector<std::pair<std::string, std::string>>{{"<b>hi</b>", "http://127.0.0.1:4567/"}}));
  rig.view->hidden = true;
  s.Show();
  s.Show();
  EXPECT_EQ(rig.view->shows, 1);
  s.Hide();
  EXPECT_TRUE(rig.view->is_hidden());
  EXPECT_EQ(rig.browser->CaptureBitmap(), nullptr);
  rig.view->picture = TBitmapData{2, 1, 8, 1, std::vector<uint8_t>(8, 0x7f)};
  std::shared_ptr<TBitmapData> shot = rig.browser->CaptureBitmap();
  ASSERT_NE(shot, nullptr);
  EXPECT_EQ(shot->width, 2);
  EXPECT_EQ(shot->pixels.size(), 8u);
}

TEST(ZuvUnit, StartRegistersTheFactoryThatControlsGetTheirServiceFrom) {
  FakeMainLoop loop;
  auto views = std::make_shared<FakeWebViewFactory>();
  zuv_browser_helper_start(views, &loop.dispatcher, [] { return kPort; });
  testing::ScopeExit end([] {
    unregister_wb_service();
    zuv_browser_helper_end();
  });
  ASSERT_NE(dynamic_cast<TCommonWBService_new*>(wb_service().get()), nullptr);
  TWebBrowser a;
  TWebBrowser b;
  EXPECT_EQ(views->made, 2);
  ASSERT_NE(dynamic_cast<TCommonWebBrowserService*>(b.Service()), nullptr);
  EXPECT_EQ(views->last->events, static_cast<TCommonWebBrowserService*>(b.Service())->Delegate());
  unregister_wb_service();
  TWebBrowser bare;
  EXPECT_EQ(bare.Service(), nullptr);
  EXPECT_EQ(bare.URL(), "");
}

TEST(ZuvBrowserHelper, BackKeyAndHideShow) {
  FakeMainLoop loop;
  zuv_browser_helper_start(std::make_shared<FakeWebViewFactory>(), &loop.dispatcher, [] { return kPort; });
  testing::ScopeExit end([] {
    unregister_wb_service();
    zuv_browser_helper_end();
  });
  Rig rig;
  testing::FakeWorkArea area;
  EXPECT_FALSE(TWebBrowserHelper::CheckBack(*rig.browser, 137, &area));
  rig.view->back_ok = true;
  EXPECT_FALSE(TWebBrowserHelper::CheckBack(*rig.browser, 27, &area));
  EXPECT_EQ(rig.view->backs, 0);
  EXPECT_TRUE(TWebBrowserHelper::CheckBack(*rig.browser, 137, &area));
  EXPECT_EQ(rig.view->backs, 1);
  area.keyboard = true;
  EXPECT_TRUE(TWebBrowserHelper::CheckBack(*rig.browser, 137, &area));
  EXPECT_EQ(rig.view->backs, 1);

  const TRectF where{10, 20, 310, 220};
  rig.browser->SetBounds(where);
  TWebBrowserHelper::Hide(*rig.browser);
  EXPECT_LT(rig.browser->AbsoluteRect().Right, 0);
  EXPECT_EQ(rig.browser->AbsoluteRect().Width(), where.Width());
  TWebBrowserHelper::Show(*rig.browser);
  EXPECT_EQ(rig.browser->AbsoluteRect(), where);
  TWebBrowserHelper::SetForHybridApp(*rig.browser);
  TWebBrowserHelper::SetUserAgent(*rig.browser, "agent");
}

}  // namespace zuv_browser_helper_test
}  // namespace qelt
