// The seam between the shell's logic and the window system: the web view, the form it
// sits on, the screen's work area, the clipboard and the file dialogs. The logic of
// src/client talks only to these interfaces; src/client/gtk implements them on GTK 3 and
// WebKitGTK, tests/support has a fake of each. No header of a window system comes here.
//
// Threads: every operation of every interface here runs on the main thread (the GTK layer
// checks it); other threads reach them through the main-thread dispatcher
// (main_dispatcher.h). The web view calls its events on the main thread too.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qelt {

struct TRectF {
  double Left = 0;
  double Top = 0;
  double Right = 0;
  double Bottom = 0;
  double Width() const noexcept { return Right - Left; }
  double Height() const noexcept { return Bottom - Top; }
  bool operator==(const TRectF&) const = default;
};

// A picture of a view: width x height pixels, 4 bytes each (B, G, R, A in memory),
// rows `stride` bytes apart.
struct TBitmapData {
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;
  double scale = 1;
  std::vector<uint8_t> pixels;
};

// How a web view's authentication request is to be answered.
enum class TAuthScheme { kServerTrust, kHttpBasic, kHttpDigest, kDefault, kOther };
enum class TAuthAnswer { kContinueWithoutCredential, kCancel };

enum class TScriptDialogKind { kAlert, kConfirm, kPrompt, kBeforeUnload };

// What a web view reports; the service object of zuv_browser_helper implements it. All on
// the main thread, each while the view waits for the answer where one is returned.
class IWebViewEvents {
 public:
  virtual ~IWebViewEvents() = default;
  // A navigation of the main frame to url is about to start; true lets it go.
  virtual bool decide_navigation(const std::string& url) = 0;
  // The page asked for a new window (window.open, a link with a target of its own) to url.
  // No view is ever made for it.
  virtual void new_window_requested(const std::string& url, bool target_is_main_frame) = 0;
  virtual void load_started() = 0;
  virtual void load_redirected() = 0;
  // The view shows a new document now: uri is its address (not one still pending).
  virtual void load_committed(const std::string& uri) = 0;
  virtual void load_finished() = 0;
  virtual void load_failed(int32_t code, const std::string& text) = 0;
  virtual TAuthAnswer authenticate(TAuthScheme scheme) = 0;
  // The answer text for a prompt (never null), the choice for confirm and before-unload;
  // an alert's answer is ignored. Nothing is shown either way.
  virtual bool script_dialog(TScriptDialogKind kind, const std::string& message, const std::string& default_text,
                             std::string& answer) = 0;
};

// The native surface a web view is placed on (the window's content area).
class INativeForm {
 public:
  virtual ~INativeForm() = default;
  // The form's content size in its own coordinates.
  virtual TRectF bounds() const = 0;
};

// What a web view is made with.
struct TWebViewConfig {
  bool javascript_enabled = true;
  bool javascript_can_open_windows = false;
  // A script run at the start of each document, top frame only, in pages whose address
  // matches one of the patterns (scheme://host/path with "*"; patterns carry no port).
  std::string user_script;
  std::vector<std::string> user_script_allow_list;
};

class IWebView {
 public:
  virtual ~IWebView() = default;
  virtual void set_events(IWebViewEvents* events) = 0;
  // cache_policy: 5 revalidates cached data, 1 ignores the local cache.
  virtual void load_url(const std::string& url, uint32_t cache_policy) = 0;
  virtual void load_html(const std::string& content, const std::string& base_url) = 0;
  virtual void evaluate_script(const char* script, size_t length) = 0;
  virtual void reload() = 0;
  virtual void stop() = 0;
  virtual bool is_loading() const = 0;
  virtual bool can_go_back() const = 0;
  virtual bool can_go_forward() const = 0;
  virtual void go_back() = 0;
  virtual void go_forward() = 0;
  // The address the view shows or is about to show.
  virtual std::string url() const = 0;
  virtual bool is_hidden() const = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  // Puts the view on the form (null takes it off); a form it is already on is kept.
  virtual void attach(INativeForm* form) = 0;
  virtual INativeForm* form() const = 0;
  virtual void set_frame(const TRectF& r) = 0;
  virtual TRectF frame() const = 0;
  // The view's current picture; nothing when it cannot be taken.
  virtual std::optional<TBitmapData> snapshot() = 0;
};

class IWebViewFactory {
 public:
  virtual ~IWebViewFactory() = default;
  virtual std::unique_ptr<IWebView> create(const TWebViewConfig& config) = 0;
};

// The screen the main window sits on.
class IWorkArea {
 public:
  virtual ~IWorkArea() = default;
  // The part of the screen that windows may use (panels excluded), in logical pixels.
  virtual TRectF work_area() const = 0;
  // Device pixels per logical pixel; 1 when the platform gives none.
  virtual double scale() const = 0;
  // Whether an on-screen keyboard is showing (never, on a desktop without one).
  virtual bool keyboard_visible() const = 0;
};

class IClipboard {
 public:
  virtual ~IClipboard() = default;
  virtual bool has_text() const = 0;
  virtual std::string text() const = 0;
  virtual void set_text(std::string_view text) = 0;
};

// The system's file dialogs. Each runs modally: the main-thread dispatcher holds its
// queued calls until the dialog closes. Paths are UTF-8; an empty result is a cancel.
class IDialogs {
 public:
  struct TFileFilter {
    std::string name;
    std::vector<std::string> patterns;  // "*.png"
  };
  virtual ~IDialogs() = default;
  virtual std::vector<std::string> open_files(const std::string& title, const std::vector<TFileFilter>& filters,
                                              bool multiple) = 0;
  virtual std::string select_folder(const std::string& title) = 0;
  virtual std::string save_file(const std::string& title, const std::string& suggested_name,
                                const std::vector<TFileFilter>& filters) = 0;
};

}  // namespace qelt
