// The web-browser service behind every browser control of the program: a web view that
// defines the page's host object `zuvHost` before any page script runs, answers the
// bridge's marked prompts through the window, logs alert texts, accepts every confirm and
// reports navigations to the control.
//
// The bridge is the page's way into the host (files, the key-value store, the network),
// so it is offered only to the host's own pages: the host-object script is injected only
// into the top document of pages of 127.0.0.1 (a pattern carries no port), and a marked
// prompt is answered only while the document the view last committed has the trusted
// origin, port included ("http://127.0.0.1:<port>" of the local web server); every other
// prompt gets "". The committed document counts, not the address the view is about to
// load: a page that is leaving for the trusted origin is still the page it was.
//
// The view does not say which frame prompted, so the prompt must also carry the view's
// bridge key: a secret drawn when the view is made, written into the host-object script
// and held there only by sendMessage's closure, so that a frame of another origin inside
// the trusted page, which can prompt as freely as the page, cannot make a call the bridge
// answers.
//
// Threads: everything here runs on the main thread, as the web view's events do; the
// alert log line is queued to the main thread through the dispatcher after the page got
// its answer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "client/window/client_platform.h"
#include "client/window/main_dispatcher.h"
#include "foundation/bytes/byte_string.h"

namespace qelt {

inline constexpr const char* kZuvBridgeMarker = "UMB-EHII-MPOXNF-11179";
inline constexpr const char* kZuvCoreType = "wkwebview-osx";
// Pages the host-object script is injected into.
inline constexpr const char* kZuvHostScriptAllow = "http://127.0.0.1/*";
inline constexpr uint32_t kCachePolicyRevalidate = 5;
inline constexpr uint32_t kCachePolicyIgnoreLocal = 1;
inline constexpr const char* kFileNotFoundMessage = "File not found";

// The script that defines `zuvHost` at the start of every document of the top frame; its
// sendMessage prompts with the marker, ":" and bridge_key.
std::string zuv_host_object_script(std::string_view bridge_key);
// A fresh bridge key from the cryptographic source (hex digits).
std::string new_bridge_key();

// True when uri's origin is http://127.0.0.1:<port> (port > 0; no user part).
bool is_trusted_page_origin(std::string_view uri, int32_t port) noexcept;

// Where the page's alert lines go: the remote log once it exists, the debug log until then.
void web_js_log_line(std::string_view tag, std::string_view text);
// Tests see the lines here instead (empty: the default route).
using TWebJsLogSink = std::function<void(std::string_view tag, std::string_view text)>;
void set_web_js_log_sink(TWebJsLogSink sink);

// The install's folder of shipped files that a "file:" URL is looked up in first
// (<program folder>/../share/qelt unless set).
std::string install_share_folder();
void set_install_share_folder(std::string folder);

class EFileNotFoundException : public std::runtime_error {
 public:
  EFileNotFoundException() : std::runtime_error(kFileNotFoundMessage) {}
};

// (msg, isNeedRet): the bridge's answer.
using TIYM_Func_msg_call = std::function<ByteString(const ByteString& msg, bool isNeedRet)>;
using TIYM_Func_Load_url_error = std::function<void(int32_t err, const ByteString& err_text)>;

// Hung on a browser control as its tag object; the delegate reaches the window through it.
class TWB_Tag_Object {
 public:
  // Called for every prompt of a trusted page that carries the marker and the view's key.
  TIYM_Func_msg_call on_js_func_call;
  // Nothing sets or calls it yet.
  TIYM_Func_Load_url_error on_load_error;
};

class TCustomWebBrowser;

// The browser interface that a control's service object implements.
class ICustomBrowser {
 public:
  virtual ~ICustomBrowser() = default;
  virtual ByteString GetURL() = 0;
  virtual std::shared_ptr<TBitmapData> CaptureBitmap() = 0;
  virtual bool GetCanGoBack() = 0;
  virtual bool GetCanGoForward() = 0;
  virtual void SetURL(const ByteString& url) = 0;
  virtual bool GetEnableCaching() = 0;
  virtual void SetEnableCaching(bool on) = 0;
  virtual void SetWebBrowserControl(TCustomWebBrowser* control) = 0;
  virtual void* GetParent() = 0;
  virtual bool GetVisible() = 0;
  virtual void UpdateContentFromControl() = 0;
  virtual void Navigate() = 0;
  virtual void Reload() = 0;
  virtual void Stop() = 0;
  virtual void EvaluateJavaScript(const ByteString& script) = 0;
  virtual void LoadFromStrings(const ByteString& content, const ByteString& base_url) = 0;
  virtual void LoadFromStrings(const ByteString& content, const ByteString& encoding, const ByteString& base_url) = 0;
  virtual void GoBack() = 0;
  virtual void GoForward() = 0;
  virtual void GoHome() = 0;
  virtual void Show() = 0;
  virtual void Hide() = 0;
};

// The factory service that gives every browser control its service object.
class TWBFactoryService {
 public:
  virtual ~TWBFactoryService() = default;
  virtual std::shared_ptr<ICustomBrowser> DoCreateWebBrowser() = 0;
};

// The registry's one factory (null when none is registered).
std::shared_ptr<TWBFactoryService> wb_service();
void register_wb_service(std::shared_ptr<TWBFactoryService> service);
void unregister_wb_service();

// The browser control: where the page sits on a form, and what it hears of the page.
class TCustomWebBrowser {
 public:
  // The service comes from the registered factory (none: a control without a page).
  TCustomWebBrowser();
  explicit TCustomWebBrowser(std::shared_ptr<ICustomBrowser> service);
  virtual ~TCustomWebBrowser();
  TCustomWebBrowser(const TCustomWebBrowser&) = delete;
  TCustomWebBrowser& operator=(const TCustomWebBrowser&) = delete;

  ICustomBrowser* Service() const noexcept { return FWeb.get(); }
  std::shared_ptr<TWB_Tag_Object> TagObject;

  ByteString URL() const;
  void SetURL(const ByteString& url);
  bool EnableCaching() const;
  void SetEnableCaching(bool on);
  void Navigate();
  void Navigate(const ByteString& url);
  void Reload();
  void Stop();
  void GoBack();
  void GoForward();
  void GoHome();
  bool CanGoBack() const;
  bool CanGoForward() const;
  void EvaluateJavaScript(const ByteString& script);
  void LoadFromStrings(const ByteString& content, const ByteString& base_url);
  std::shared_ptr<TBitmapData> CaptureBitmap();

  // Placement: the form it sits on (its root), its rectangle there, its visibility.
  INativeForm* Form() const noexcept { return FForm; }
  void SetForm(INativeForm* form);
  void* Parent() const noexcept { return FParent; }
  void SetParent(void* parent) noexcept { FParent = parent; }
  TRectF AbsoluteRect() const noexcept { return FBounds; }
  void SetBounds(const TRectF& r);
  bool Visible() const noexcept { return FVisible; }
  void SetVisible(bool on);
  bool Designing() const noexcept { return FDesigning; }
  void SetDesigning(bool on) noexcept { FDesigning = on; }

  std::function<void(TCustomWebBrowser& sender, const ByteString& url)> OnShouldStartLoadWithRequest;
  std::function<void(TCustomWebBrowser& sender)> OnDidStartLoad;
  std::function<void(TCustomWebBrowser& sender)> OnDidFinishLoad;
  std::function<void(TCustomWebBrowser& sender, int32_t code, const ByteString& text)> OnDidFailLoadWithError;

  // The service's notifications.
  void ShouldStartLoading(const ByteString& url);
  void StartLoading();
  void FinishLoading();
  void FailLoadingWithError(int32_t code, const ByteString& text);

 private:
  std::shared_ptr<ICustomBrowser> FWeb;
  INativeForm* FForm = nullptr;
  void* FParent = nullptr;
  TRectF FBounds;
  bool FVisible = true;
  bool FDesigning = false;
};
using TWebBrowser = TCustomWebBrowser;

// The trusted port: the local web server's, 0 while it has none.
using TTrustedPortSource = std::function<int32_t()>;

// The one object behind both the navigation and the UI events of a web view.
class TWebViewDelegate_zuv_osx : public IWebViewEvents {
 public:
  TWebViewDelegate_zuv_osx(IWebView* view, TMainDispatcher* dispatcher, TTrustedPortSource trusted_port,
                           std::string bridge_key);
  void SetWebBrowser(TCustomWebBrowser* browser, ICustomBrowser* url_setter);

  bool decide_navigation(const std::string& url) override;
  void new_window_requested(const std::string& url, bool target_is_main_frame) override;
  void load_started() override;
  void load_redirected() override;
  void load_committed(const std::string& uri) override;
  void load_finished() override;
  void load_failed(int32_t code, const std::string& text) override;
  TAuthAnswer authenticate(TAuthScheme scheme) override;
  bool script_dialog(TScriptDialogKind kind, const std::string& message, const std::string& default_text,
                     std::string& answer) override;

  // The address of the document the view shows now.
  const std::string& committed_uri() const noexcept { return committed_uri_; }
  // The prompt text of the page's own calls: the marker, ":" and the view's bridge key.
  const std::string& bridge_prompt() const noexcept { return bridge_prompt_; }

 private:
  // The marker in any letter case, then exactly this view's key.
  bool is_bridge_prompt(std::string_view message) const noexcept;

  TCustomWebBrowser* FWebBrowser = nullptr;
  ICustomBrowser* FURLSetter = nullptr;  // not owned
  IWebView* view_;
  TMainDispatcher* dispatcher_;
  TTrustedPortSource trusted_port_;
  std::string committed_uri_;
  std::string bridge_prompt_;
};

class TCommonWebBrowserService : public ICustomBrowser {
 public:
  TCommonWebBrowserService(IWebViewFactory& factory, TMainDispatcher* dispatcher, TTrustedPortSource trusted_port);
  ~TCommonWebBrowserService() override;

  ByteString GetURL() override { return FURL; }
  std::shared_ptr<TBitmapData> CaptureBitmap() override;
  bool GetCanGoBack() override;
  bool GetCanGoForward() override;
  void SetURL(const ByteString& url) override;
  bool GetEnableCaching() override { return FNSCachePolicy == kCachePolicyRevalidate; }
  void SetEnableCaching(bool on) override;
  void SetWebBrowserControl(TCustomWebBrowser* control) override;
  void* GetParent() override;
  bool GetVisible() override;
  void UpdateContentFromControl() override;
  void Navigate() override;
  void Reload() override;
  void Stop() override;
  void EvaluateJavaScript(const ByteString& script) override;
  void LoadFromStrings(const ByteString& content, const ByteString& base_url) override;
  void LoadFromStrings(const ByteString& content, const ByteString& encoding, const ByteString& base_url) override;
  void GoBack() override;
  void GoForward() override;
  void GoHome() override {}
  void Show() override;
  void Hide() override;

  IWebView* WebView() const noexcept { return FWebView.get(); }
  uint32_t CachePolicy() const noexcept { return FNSCachePolicy; }
  TWebViewDelegate_zuv_osx* Delegate() const noexcept { return FUIDelegate.get(); }

 private:
  void reset_frame_and_update();

  std::string bridge_key_;  // before the view, which is made with it
  std::unique_ptr<IWebView> FWebView;
  ByteString FURL;
  TCustomWebBrowser* FWebControl = nullptr;
  uint32_t FNSCachePolicy = kCachePolicyRevalidate;
  std::shared_ptr<TWebViewDelegate_zuv_osx> FNavigationDelegate;
  std::shared_ptr<TWebViewDelegate_zuv_osx> FUIDelegate;
  TMainDispatcher* dispatcher_;
  TTrustedPortSource trusted_port_;
};

// The factory registered at unit start.
class TCommonWBService_new : public TWBFactoryService {
 public:
  TCommonWBService_new(std::shared_ptr<IWebViewFactory> views, TMainDispatcher* dispatcher,
                       TTrustedPortSource trusted_port);
  std::shared_ptr<ICustomBrowser> DoCreateWebBrowser() override;

 private:
  std::shared_ptr<IWebViewFactory> views_;
  TMainDispatcher* dispatcher_;
  TTrustedPortSource trusted_port_;
};

// A web view with JavaScript on, no windows opened by script, and the host-object script
// holding bridge_key.
std::unique_ptr<IWebView> create_web_view(IWebViewFactory& factory, std::string_view bridge_key);

// The bridge's answer for the default text: the control's tag object's on_js_func_call;
// "" when there is none or it raised.
ByteString call_js_func_hook(TCustomWebBrowser* browser, const ByteString& default_text);

// The alert's log line: "WEB-JS-ERR" for a text beginning "ERR" (ASCII case ignored),
// "WEB-JS-LOG" for any other. Main thread.
void log_js_alert(const std::string& message);

// Unit start: the registered factory becomes one of this unit's. Unit end: the position
// table goes.
void zuv_browser_helper_start(std::shared_ptr<IWebViewFactory> views, TMainDispatcher* dispatcher,
                              TTrustedPortSource trusted_port);
void zuv_browser_helper_end();

// Helpers for a browser control; nothing calls them yet.
class TWebBrowserHelper {
 public:
  static void SetForHybridApp(TWebBrowser& browser);
  static void SetUserAgent(TWebBrowser& browser, const ByteString& agent);
  // Key 137 (the hardware back key): true while an on-screen keyboard shows (work area may
  // be null: none), else goes back and answers true when the page could, else false.
  static bool CheckBack(TWebBrowser& browser, int32_t key, const IWorkArea* work_area);
  // Moves the control out of sight, remembering where it was; Show puts it back.
  static void Hide(TWebBrowser& browser);
  static void Show(TWebBrowser& browser);
};

}  // namespace qelt
