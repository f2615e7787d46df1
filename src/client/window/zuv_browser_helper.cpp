/*
 * Binds a browser control to a native web view and carries the page's calls back into the program.
 * The control forwards to a service object, which owns the view and, whenever it is given a
 * control, makes a delegate that takes the view's events and passes them to the control's
 * handlers. A page's sendMessage raises a prompt; the delegate checks its message and the
 * committed address, runs the control's tag hook and hands the text back as the prompt's answer.
 * The factory has to be registered before a control is made without a service, because only the
 * constructor looks it up. The factory, log sink, share folder and saved positions are
 * process-wide, under one mutex.
 */
#include "client/window/zuv_browser_helper.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "foundation/system/ex_funcs_summary.h"
#include "foundation/text/ex_funcs_num.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/text/yq_encoder_utf8.h"
#include "foundation/threads/guarded_call.h"
#include "overlay/services/yq_tcp_debugsvr.h"

namespace qelt {

namespace {

// The host-object script, one line per statement, around the view's bridge key. At
// document start the page has no body yet, so the statement that colours it throws and
// ends the script: zuvHost is defined, the page's own console and error handler stay.
//
// The key is what tells the page's own calls from a prompt any other script makes (a
// frame of another origin inside the page shows its prompts as the page's). It lives only
// in the closure of sendMessage, which calls the prompt function the document had before
// any page script ran, with no property look-up on the way: nothing the page or a frame
// can replace or read sees it. A document without an origin of its own (a sandboxed
// answer shown at the trusted address) gets a sendMessage without it.
constexpr std::string_view kHostScriptHead =
    "var zuvHost = {}; zuvHost.coreType = \"wkwebview-osx\";\n"
    "zuvHost.b2a = function (data) { if (typeof Base64 === \"function\") { return new Base64().encode(data); } "
    "return btoa(data); };\n"
    "(function (ask, mine, key) { zuvHost.sendMessage = function (cmd, p1, p2, p3) { if (!cmd) { return \"\"; } "
    "var t = \"AAA:|\" + cmd + \"|\" + (p1 ? p1 : 0) + \"|\" + zuvHost.b2a(p2 ? p2 : \"\") + \"|\" + "
    "zuvHost.b2a(p3 ? p3 : \"\"); return mine ? ask(\"UMB-EHII-MPOXNF-11179:\" + key, t) : \"\"; }; })"
    "(window.prompt, window.origin === location.origin, \"";
// Begins by closing the string literal that the head leaves open, so the key put between the two
// must need no escaping in JavaScript; hex digits need none. Where the console and onerror lines
// do run, they report through alert, which script_dialog turns into log lines, and their "ERR"
// prefix is what log_js_alert sorts by.
constexpr std::string_view kHostScriptTail =
    "\");\n"
    "document.body.style.backgroundColor = \"#111\"; document.body.style.background = \"#111\";\n"
    "console = { log: function (msg, m2) { if (m2 !== undefined) { alert(msg + \", \" + m2); } else { alert(msg); } } };"
    " console.warn = console.log; console.info = console.log;"
    " console.error = function (msg) { alert(\"ERR: \" + msg); };\n"
    "window.onerror = function (error, url, line) { alert(\"ERR:\" + error + \", URL=\" + url + \", Line:\" + line); };\n";

// Bytes of the key: 128 bits as hex digits.
constexpr int32_t kBridgeKeyDigits = 32;

// Equal texts, in a time that does not depend on where they first differ.
bool same_secret(std::string_view a, std::string_view b) noexcept {
  // Unequal lengths answer at once; this also keeps b[i] below within range.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differing bits pile up in diff and are never cleared: 'a' against 'c' gives 0x61 ^ 0x63 =
  // 0x02, and diff stays non-zero whatever the later characters are.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Guards the globals below. One thread cannot lock it twice, so functions copy what they need and
// let go of it before they call a sink, a factory or a control.
std::mutex g_helper_m;
TWebJsLogSink g_js_log_sink;
std::string g_share_folder;
// Where TWebBrowserHelper.Hide found each control; from unit start to unit end.
std::unique_ptr<std::map<TCustomWebBrowser*, TRectF>> g_saved_positions;
// Shared, so a caller of wb_service can go on using the factory it got even if another one is
// registered meanwhile.
std::shared_ptr<TWBFactoryService> g_wb_service;

// Reads the link to the running binary, so the result does not depend on the current directory:
// /opt/q/bin/app gives /opt/q/bin. A link that cannot be read gives an empty text, which
// install_share_folder tests for.
std::string program_folder() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

// The error_code form makes a missing or unreadable path come out as false instead of an
// exception.
bool is_file(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

// -1 marks a character that is no hex digit, so the caller can leave a malformed escape as it
// stands.
int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a "file:" URL, %XX undone; "" when it names no local path.
std::string file_url_path(std::string_view url) {
  // The caller must have checked that the text has at least five characters, since substr throws
  // past the end; Navigate does so.
  std::string_view rest = url.substr(5);  // after "file:"
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !same_text(host, "localhost")) return {};
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  // Cut before the escapes are undone, so an escaped question mark stays part of the name:
  // "/a%3Fb?x" gives "/a?b". Query and fragment are gone from here on, also from the URL that
  // Navigate builds out of the path.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string out;
  for (size_t i = 0; i < rest.size(); ++i) {
    // Both digits must lie inside the text; a "%" too near the end, or one followed by something
    // else, is copied literally. "%41" gives 4 * 16 + 1 = 65, the letter A.
    if (rest[i] == '%' && i + 2 < rest.size()) {
      const int h = hex_digit_value(rest[i + 1]);
      const int l = hex_digit_value(rest[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += rest[i];
  }
  return out;
}

// Works byte by byte, so a UTF-8 character becomes several escapes, and a space (0x20) becomes
// "%20". The unsigned type matters: a byte from 0x80 up would otherwise be able to index kHex with
// a negative number. The path should be absolute, as its leading slash ends the empty host.
std::string to_file_url(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The page gets the answer as UTF-8, whatever code page the window answered in.
std::string answer_as_utf8(const ByteString& answer) {
  // Pure ASCII reads the same in both code pages and passes unchanged. Anything else not marked as
  // UTF-8 is converted as code page 936.
  if (answer.code_page() == CP_UTF8 || first_high_byte(answer.str()) == answer.str().size()) return answer.str();
  return cp936_to_utf8(answer.str());
}

}  // namespace

// The prompt message this script sends ends in a colon and the key, and the delegate builds
// bridge_prompt_ to compare with it. View and delegate must therefore get the same key, which is
// why the service object makes one and uses it for both.
std::string zuv_host_object_script(std::string_view bridge_key) {
  std::string s(kHostScriptHead);
  s.append(bridge_key).append(kHostScriptTail);
  return s;
}

std::string new_bridge_key() { return rand_hex_text(kBridgeKeyDigits).str(); }

// Port 0, which is what script_dialog passes when it has no port source, matches no address at
// all.
bool is_trusted_page_origin(std::string_view uri, int32_t port) noexcept {
  if (port <= 0 || port > 65535 || uri.size() < 7 || !same_text(uri.substr(0, 7), "http://")) return false;
  std::string_view rest = uri.substr(7);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const std::string with_port = "127.0.0.1:" + std::to_string(port);
  // An address of the default port comes without it.
  return authority == with_port || (port == 80 && authority == "127.0.0.1");
}

void set_web_js_log_sink(TWebJsLogSink sink) {
  std::lock_guard<std::mutex> g(g_helper_m);
  g_js_log_sink = std::move(sink);
}

// The debug server gets each line; after that either the sink or, when none is set, the debug log.
// The sink is copied and called outside the lock, so it may itself call back into functions that
// take the lock.
void web_js_log_line(std::string_view tag, std::string_view text) {
  TYQ_debugsvr_cli::debugsvr_writelog(tag, text);
  TWebJsLogSink sink;
  {
    std::lock_guard<std::mutex> g(g_helper_m);
    sink = g_js_log_sink;
  }
  if (sink) {
    sink(tag, text);
    return;
  }
  debug_log(ByteString(tag), ByteString(text, CP_UTF8), ByteString());
}

// A folder set by set_install_share_folder wins. Otherwise it is derived from the binary's place:
// /opt/q/bin gives /opt/q/bin/../share/qelt. Empty when neither is known.
std::string install_share_folder() {
  {
    std::lock_guard<std::mutex> g(g_helper_m);
    if (!g_share_folder.empty()) return g_share_folder;
  }
  const std::string exe_dir = program_folder();
  return exe_dir.empty() ? std::string() : exe_dir + "/../share/qelt";
}

void set_install_share_folder(std::string folder) {
  std::lock_guard<std::mutex> g(g_helper_m);
  g_share_folder = std::move(folder);
}

std::shared_ptr<TWBFactoryService> wb_service() {
  std::lock_guard<std::mutex> g(g_helper_m);
  return g_wb_service;
}

void register_wb_service(std::shared_ptr<TWBFactoryService> service) {
  std::lock_guard<std::mutex> g(g_helper_m);
  g_wb_service = std::move(service);
}

// Controls already made keep their service objects; only later look-ups find nothing.
void unregister_wb_service() {
  std::lock_guard<std::mutex> g(g_helper_m);
  g_wb_service.reset();
}

// --- the control ---

TCustomWebBrowser::TCustomWebBrowser() : TCustomWebBrowser(nullptr) {}

// A service passed in wins over the registered factory. With neither, FWeb stays null and the
// forwarding methods below do nothing or return an empty, false or null result.
TCustomWebBrowser::TCustomWebBrowser(std::shared_ptr<ICustomBrowser> service) : FWeb(std::move(service)) {
  if (!FWeb) {
    if (auto factory = wb_service()) FWeb = factory->DoCreateWebBrowser();
  }
  if (FWeb) FWeb->SetWebBrowserControl(this);
}

// The service is told first, because others may share it and it must not keep a pointer to a
// control that is gone. The saved position goes too: a later control at the same address would
// otherwise inherit it.
TCustomWebBrowser::~TCustomWebBrowser() {
  if (FWeb) FWeb->SetWebBrowserControl(nullptr);
  FWeb.reset();
  std::lock_guard<std::mutex> g(g_helper_m);
  if (g_saved_positions) g_saved_positions->erase(this);
}

ByteString TCustomWebBrowser::URL() const { return FWeb ? FWeb->GetURL() : ByteString(); }
void TCustomWebBrowser::SetURL(const ByteString& url) {
  if (FWeb) FWeb->SetURL(url);
}
bool TCustomWebBrowser::EnableCaching() const { return FWeb && FWeb->GetEnableCaching(); }
void TCustomWebBrowser::SetEnableCaching(bool on) {
  if (FWeb) FWeb->SetEnableCaching(on);
}
void TCustomWebBrowser::Navigate() {
  if (FWeb) FWeb->Navigate();
}
// The order counts: the service's Navigate takes no address and loads the one stored before.
void TCustomWebBrowser::Navigate(const ByteString& url) {
  SetURL(url);
  Navigate();
}
void TCustomWebBrowser::Reload() {
  if (FWeb) FWeb->Reload();
}
void TCustomWebBrowser::Stop() {
  if (FWeb) FWeb->Stop();
}
void TCustomWebBrowser::GoBack() {
  if (FWeb) FWeb->GoBack();
}
void TCustomWebBrowser::GoForward() {
  if (FWeb) FWeb->GoForward();
}
void TCustomWebBrowser::GoHome() {
  if (FWeb) FWeb->GoHome();
}
bool TCustomWebBrowser::CanGoBack() const { return FWeb && FWeb->GetCanGoBack(); }
bool TCustomWebBrowser::CanGoForward() const { return FWeb && FWeb->GetCanGoForward(); }
void TCustomWebBrowser::EvaluateJavaScript(const ByteString& script) {
  if (FWeb) FWeb->EvaluateJavaScript(script);
}
void TCustomWebBrowser::LoadFromStrings(const ByteString& content, const ByteString& base_url) {
  if (FWeb) FWeb->LoadFromStrings(content, base_url);
}
std::shared_ptr<TBitmapData> TCustomWebBrowser::CaptureBitmap() { return FWeb ? FWeb->CaptureBitmap() : nullptr; }

// UpdateContentFromControl reads form, rectangle and visibility back from the control, so the
// field is set before the call. The same holds for SetBounds and SetVisible.
void TCustomWebBrowser::SetForm(INativeForm* form) {
  FForm = form;
  if (FWeb) FWeb->UpdateContentFromControl();
}
void TCustomWebBrowser::SetBounds(const TRectF& r) {
  FBounds = r;
  if (FWeb) FWeb->UpdateContentFromControl();
}
void TCustomWebBrowser::SetVisible(bool on) {
  FVisible = on;
  if (FWeb) FWeb->UpdateContentFromControl();
}

void TCustomWebBrowser::ShouldStartLoading(const ByteString& url) {
  if (OnShouldStartLoadWithRequest) OnShouldStartLoadWithRequest(*this, url);
}
void TCustomWebBrowser::StartLoading() {
  if (OnDidStartLoad) OnDidStartLoad(*this);
}
void TCustomWebBrowser::FinishLoading() {
  if (OnDidFinishLoad) OnDidFinishLoad(*this);
}
void TCustomWebBrowser::FailLoadingWithError(int32_t code, const ByteString& text) {
  if (OnDidFailLoadWithError) OnDidFailLoadWithError(*this, code, text);
}

// --- the delegate ---

TWebViewDelegate_zuv_osx::TWebViewDelegate_zuv_osx(IWebView* view, TMainDispatcher* dispatcher,
                                                   TTrustedPortSource trusted_port, std::string bridge_key)
    : view_(view),
      dispatcher_(dispatcher),
      trusted_port_(std::move(trusted_port)),
      bridge_prompt_(std::string(kZuvBridgeMarker) + ":" + bridge_key) {}

void TWebViewDelegate_zuv_osx::SetWebBrowser(TCustomWebBrowser* browser, ICustomBrowser* url_setter) {
  FWebBrowser = browser;
  FURLSetter = url_setter;
}

// The address is stored before the handler runs, because the handler is given the control's URL,
// which comes from the service. The handler is only told: it has no result, and the navigation
// goes ahead.
bool TWebViewDelegate_zuv_osx::decide_navigation(const std::string& url) {
  if (FWebBrowser) {
    if (FURLSetter) FURLSetter->SetURL(ByteString(url, CP_UTF8));
    FWebBrowser->ShouldStartLoading(FWebBrowser->URL());
  }
  return true;
}

void TWebViewDelegate_zuv_osx::new_window_requested(const std::string& url, bool target_is_main_frame) {
  // The page never gets a second view: what it wanted elsewhere opens here.
  if (target_is_main_frame || url.empty()) return;
  // The new address loads under the caching choice of the service; without a setter, cached data
  // is revalidated.
  const uint32_t policy =
      FURLSetter && !FURLSetter->GetEnableCaching() ? kCachePolicyIgnoreLocal : kCachePolicyRevalidate;
  view_->load_url(url, policy);
}

void TWebViewDelegate_zuv_osx::load_started() {
  if (FWebBrowser) FWebBrowser->StartLoading();
}

void TWebViewDelegate_zuv_osx::load_redirected() {
  if (FWebBrowser && FURLSetter) FURLSetter->SetURL(ByteString(view_->url(), CP_UTF8));
}

// Kept for the origin check in script_dialog. The view's url() may already name a page still
// pending, while the prompt comes from the document shown now.
void TWebViewDelegate_zuv_osx::load_committed(const std::string& uri) { committed_uri_ = uri; }

// Address first, then the handler, so that a handler reading the control's URL sees where the load
// ended after redirects. load_failed keeps the same order.
void TWebViewDelegate_zuv_osx::load_finished() {
  if (FURLSetter) FURLSetter->SetURL(ByteString(view_->url(), CP_UTF8));
  if (FWebBrowser) FWebBrowser->FinishLoading();
}

void TWebViewDelegate_zuv_osx::load_failed(int32_t code, const std::string& text) {
  if (FURLSetter) FURLSetter->SetURL(ByteString(view_->url(), CP_UTF8));
  if (FWebBrowser) FWebBrowser->FailLoadingWithError(code, ByteString(text, CP_UTF8));
}

TAuthAnswer TWebViewDelegate_zuv_osx::authenticate(TAuthScheme scheme) {
  switch (scheme) {
    case TAuthScheme::kHttpBasic:
    case TAuthScheme::kHttpDigest:
    case TAuthScheme::kDefault:
      // No credential is given: the page gets the server's 401 and decides itself.
      return TAuthAnswer::kContinueWithoutCredential;
    case TAuthScheme::kServerTrust:
    case TAuthScheme::kOther:
      break;
  }
  // The view has already checked the certificate (failing on any error); a trust
  // question that still comes is refused.
  return TAuthAnswer::kCancel;
}

bool TWebViewDelegate_zuv_osx::script_dialog(TScriptDialogKind kind, const std::string& message,
                                             const std::string& default_text, std::string& answer) {
  switch (kind) {
    case TScriptDialogKind::kAlert: {
      // The page goes on at once; the line is written afterwards on the main thread.
      std::string text = message;
      // The queued call owns its copy, since message is only a reference into the view's call.
      // Once the dispatcher is shut down, post refuses and the line is dropped.
      if (dispatcher_) {
        dispatcher_->post([text = std::move(text)] { log_js_alert(text); });
      } else {
        log_js_alert(text);
      }
      return true;
    }
    case TScriptDialogKind::kConfirm:
    case TScriptDialogKind::kBeforeUnload:
      return true;
    case TScriptDialogKind::kPrompt:
      // Cleared first, so a prompt that fails either check below is answered with an empty text
      // and not with what the caller's string held.
      answer.clear();
      if (!is_bridge_prompt(message)) return true;
      // The port is asked for at each prompt, so a change of port is followed.
      if (!is_trusted_page_origin(committed_uri_, trusted_port_ ? trusted_port_() : 0)) return true;
      // The page waits while the hook runs. default_text is the packed call: with btoa in use,
      // sendMessage("open", 5, "a") arrives as "AAA:|open|5|YQ==|".
      answer = answer_as_utf8(call_js_func_hook(FWebBrowser, ByteString(default_text, CP_UTF8)));
      return true;
  }
  return true;
}

bool TWebViewDelegate_zuv_osx::is_bridge_prompt(std::string_view message) const noexcept {
  const size_t marker = std::string_view(kZuvBridgeMarker).size();
  // Equal total length also guarantees that both substr calls start within their texts.
  if (message.size() != bridge_prompt_.size()) return false;
  return same_text(message.substr(0, marker), kZuvBridgeMarker) &&
         same_secret(message.substr(marker), std::string_view(bridge_prompt_).substr(marker));
}

// --- the service object ---

TCommonWebBrowserService::TCommonWebBrowserService(IWebViewFactory& factory, TMainDispatcher* dispatcher,
                                                   TTrustedPortSource trusted_port)
    : bridge_key_(new_bridge_key()),
      FWebView(create_web_view(factory, bridge_key_)),
      dispatcher_(dispatcher),
      trusted_port_(std::move(trusted_port)) {}

// Events go off first, so nothing reaches the delegate while the view is taken down. The view ends
// before the delegates because it holds a plain pointer to them.
TCommonWebBrowserService::~TCommonWebBrowserService() {
  if (FWebView) {
    FWebView->set_events(nullptr);
    FWebView->attach(nullptr);
  }
  FWebView.reset();
  FNavigationDelegate.reset();
  FUIDelegate.reset();
}

std::shared_ptr<TBitmapData> TCommonWebBrowserService::CaptureBitmap() {
  std::optional<TBitmapData> shot = FWebView->snapshot();
  if (!shot) return nullptr;
  return std::make_shared<TBitmapData>(std::move(*shot));
}

bool TCommonWebBrowserService::GetCanGoBack() { return FWebView->can_go_back(); }
bool TCommonWebBrowserService::GetCanGoForward() { return FWebView->can_go_forward(); }

// Only stores the address; loading is up to Navigate. The bytes alone are compared, so equal bytes
// marked with another code page leave the stored text as it is.
void TCommonWebBrowserService::SetURL(const ByteString& url) {
  if (url.str() != FURL.str()) FURL = url;
}

void TCommonWebBrowserService::SetEnableCaching(bool on) {
  FNSCachePolicy = on ? kCachePolicyRevalidate : kCachePolicyIgnoreLocal;
}

// One delegate serves both roles and is made anew for each control, null included; with null,
// events find no control to report to. A new delegate knows no committed address, so bridge
// prompts get an empty answer until the view commits a document again.
void TCommonWebBrowserService::SetWebBrowserControl(TCustomWebBrowser* control) {
  FWebControl = control;
  auto delegate = std::make_shared<TWebViewDelegate_zuv_osx>(FWebView.get(), dispatcher_, trusted_port_, bridge_key_);
  delegate->SetWebBrowser(control, this);
  FNavigationDelegate = delegate;
  FUIDelegate = delegate;
  FWebView->set_events(delegate.get());
}

void* TCommonWebBrowserService::GetParent() { return FWebControl ? FWebControl->Parent() : nullptr; }
bool TCommonWebBrowserService::GetVisible() { return FWebControl && FWebControl->Visible(); }

// Makes the view follow the control: form, clipped frame, then visibility. It is called after each
// change to the control and after loads and history steps, and can be repeated without harm to the
// result.
void TCommonWebBrowserService::UpdateContentFromControl() {
  if (!FWebControl) return;
  INativeForm* form = FWebControl->Form();
  if (FWebControl->Designing() || form == nullptr) {
    FWebView->hide();
    return;
  }
  FWebView->attach(form);
  const TRectF r = FWebControl->AbsoluteRect();
  if (r.Width() == 0 || r.Height() == 0) {
    FWebView->hide();
    return;
  }
  const TRectF b = form->bounds();
  // The frame is cut to the form: a control from 50 to 900 on a form 800 wide gets 50 to 800.
  TRectF in{std::max(r.Left, b.Left), std::max(r.Top, b.Top), std::min(r.Right, b.Right),
            std::min(r.Bottom, b.Bottom)};
  // A control wholly outside the form gives crossed edges. With Left -100000 and Right -99700 on a
  // form starting at 0, the cut yields 0 and -99700; Right is then raised to 0, so the width is
  // zero and never negative.
  if (in.Right < in.Left) in.Right = in.Left;
  if (in.Bottom < in.Top) in.Bottom = in.Top;
  FWebView->set_frame(in);
  if (FWebControl->Visible()) {
    FWebView->show();
  } else {
    FWebView->hide();
  }
}

// Passing through a 1 x 1 frame gives the view a change of size even when the control's rectangle
// is the same as before. With no control set, the update returns early and the small frame stays.
void TCommonWebBrowserService::reset_frame_and_update() {
  FWebView->set_frame(TRectF{0, 0, 1, 1});
  UpdateContentFromControl();
}

void TCommonWebBrowserService::Navigate() {
  std::string url = GetURL().str();
  if (!same_text(url, "about:blank")) {
    if (url.empty()) return;
    if (url.size() >= 5 && same_text(std::string_view(url).substr(0, 5), "file:")) {
      const std::string path = file_url_path(url);
      const std::string name = std::filesystem::path(path).filename().string();
      const std::string share = install_share_folder();
      if (!name.empty() && !share.empty() && is_file(share + "/" + name)) {
        // Resolves the ".." that a derived share folder contains, so the view gets a direct
        // address.
        url = to_file_url(std::filesystem::weakly_canonical(share + "/" + name).string());
      } else if (is_file(path)) {
        url = to_file_url(path);
      } else {
        // Thrown before load_url, so the view keeps the page it has.
        throw EFileNotFoundException();
      }
    }
  }
  FWebView->load_url(url, FNSCachePolicy);
  reset_frame_and_update();
}

void TCommonWebBrowserService::Reload() { FWebView->reload(); }

void TCommonWebBrowserService::Stop() {
  if (FWebView->is_loading()) FWebView->stop();
}

void TCommonWebBrowserService::EvaluateJavaScript(const ByteString& script) {
  const std::string utf8 = answer_as_utf8(script);
  FWebView->evaluate_script(utf8.data(), utf8.size());
}

void TCommonWebBrowserService::LoadFromStrings(const ByteString& content, const ByteString& base_url) {
  FWebView->load_html(answer_as_utf8(content), base_url.str());
  reset_frame_and_update();
}

void TCommonWebBrowserService::LoadFromStrings(const ByteString& content, const ByteString& encoding,
                                               const ByteString& base_url) {
  (void)encoding;
  // The encoding argument has no effect, as the ByteString carries its own code page.
  LoadFromStrings(content, base_url);
}

void TCommonWebBrowserService::GoBack() {
  if (FWebView->can_go_back()) FWebView->go_back();
  UpdateContentFromControl();
}

void TCommonWebBrowserService::GoForward() {
  if (FWebView->can_go_forward()) FWebView->go_forward();
  UpdateContentFromControl();
}

// Acts on the view alone. The control's own visibility is untouched, and the next
// UpdateContentFromControl applies that again; the same goes for Hide.
void TCommonWebBrowserService::Show() {
  if (FWebView->is_hidden()) FWebView->show();
}

void TCommonWebBrowserService::Hide() {
  if (!FWebView->is_hidden()) FWebView->hide();
}

// --- the factory, the unit's routines ---

TCommonWBService_new::TCommonWBService_new(std::shared_ptr<IWebViewFactory> views, TMainDispatcher* dispatcher,
                                           TTrustedPortSource trusted_port)
    : views_(std::move(views)), dispatcher_(dispatcher), trusted_port_(std::move(trusted_port)) {}

// Each browser gets a view and a bridge key of its own.
std::shared_ptr<ICustomBrowser> TCommonWBService_new::DoCreateWebBrowser() {
  return std::make_shared<TCommonWebBrowserService>(*views_, dispatcher_, trusted_port_);
}

// The key becomes part of the script here and is fixed for the view's life, so the service's
// constructor needs it before it makes the view.
std::unique_ptr<IWebView> create_web_view(IWebViewFactory& factory, std::string_view bridge_key) {
  TWebViewConfig config;
  config.javascript_enabled = true;
  config.javascript_can_open_windows = false;
  config.user_script = zuv_host_object_script(bridge_key);
  config.user_script_allow_list = {kZuvHostScriptAllow};
  return factory.create(config);
}

ByteString call_js_func_hook(TCustomWebBrowser* browser, const ByteString& default_text) {
  if (browser == nullptr) return {};
  // A counted copy keeps the tag object alive through the call, even if the hook replaces the
  // control's TagObject. A missing control, tag or hook, or a hook that throws, gives an empty
  // answer.
  std::shared_ptr<TWB_Tag_Object> tag = browser->TagObject;
  if (!tag || !tag->on_js_func_call) return {};
  ByteString answer;
  if (!guarded_call("call_js_func_hook", [&] { answer = tag->on_js_func_call(default_text, true); })) return {};
  return answer;
}

void log_js_alert(const std::string& message) {
  // Matches both "ERR: " from console.error and "ERR:" from window.onerror. A page's own alert
  // that starts with these letters is filed as an error too.
  const bool error = message.size() >= 3 && same_text(std::string_view(message).substr(0, 3), "ERR");
  web_js_log_line(error ? "WEB-JS-ERR" : "WEB-JS-LOG", message);
}

void zuv_browser_helper_start(std::shared_ptr<IWebViewFactory> views, TMainDispatcher* dispatcher,
                              TTrustedPortSource trusted_port) {
  {
    std::lock_guard<std::mutex> g(g_helper_m);
    // A second start keeps the positions already saved and replaces only the factory.
    if (!g_saved_positions) g_saved_positions = std::make_unique<std::map<TCustomWebBrowser*, TRectF>>();
  }
  unregister_wb_service();
  register_wb_service(std::make_shared<TCommonWBService_new>(std::move(views), dispatcher, std::move(trusted_port)));
}

// From here on TWebBrowserHelper's Hide and Show return without moving anything. The factory stays
// registered until unregister_wb_service.
void zuv_browser_helper_end() {
  std::lock_guard<std::mutex> g(g_helper_m);
  g_saved_positions.reset();
}

void TWebBrowserHelper::SetForHybridApp(TWebBrowser& browser) { (void)browser; }

void TWebBrowserHelper::SetUserAgent(TWebBrowser& browser, const ByteString& agent) {
  (void)browser;
  (void)agent;
}

// For key 137, true means it was dealt with: either the keyboard is showing and the page stays
// where it is, or the browser went back one page. Without a work area the keyboard counts as not
// showing.
bool TWebBrowserHelper::CheckBack(TWebBrowser& browser, int32_t key, const IWorkArea* work_area) {
  if (key != 137) return false;
  if (work_area && work_area->keyboard_visible()) return true;
  if (browser.CanGoBack()) {
    browser.GoBack();
    return true;
  }
  return false;
}

void TWebBrowserHelper::Hide(TWebBrowser& browser) {
  const TRectF r = browser.AbsoluteRect();
  {
    std::lock_guard<std::mutex> g(g_helper_m);
    if (!g_saved_positions) return;
    g_saved_positions->insert_or_assign(&browser, r);
  }
  // Far outside any screen, same size.
  constexpr double kAway = -100000;
  // A 300 x 200 control lands at -100000 to -99700 across and -100000 to -99800 down. The service
  // then cuts the view's frame to nothing, while the control keeps its size. The lock is already
  // released, as SetBounds goes on into the service.
  browser.SetBounds(TRectF{kAway, kAway, kAway + r.Width(), kAway + r.Height()});
}

void TWebBrowserHelper::Show(TWebBrowser& browser) {
  TRectF r;
  {
    std::lock_guard<std::mutex> g(g_helper_m);
    if (!g_saved_positions) return;
    auto it = g_saved_positions->find(&browser);
    if (it == g_saved_positions->end()) return;
    r = it->second;
    // Taking the entry out makes a second Show do nothing, so it cannot undo a move made since.
    g_saved_positions->erase(it);
  }
  browser.SetBounds(r);
}

}  // namespace qelt
