// The main window's logic: creation (the web view, the local store and web server, the
// first address, size and place from the configuration and "conf/rt.cfg"), the worker loop
// that carries kind-11 bus events to the main thread, the window's commands and the events
// into the page (calls of the page's `_from_host_event`), and closing.
//
// No window system here: the window itself is an IMainFormWindow (GTK in src/client/gtk, a
// fake in tests), the web view comes from the registered browser service.
//
// Threads: everything runs on the main thread except thread_exec, which runs on the
// worker `exth` and reaches the window only through the main-thread dispatcher, each call
// carrying the window's alive token. Destruction closes `exth` first (waiting for a pass in
// progress), then revokes the token, so no queued call reaches a window that is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/client_platform.h"
#include "client/main_dispatcher.h"
#include "client/zuv_browser_helper.h"
#include "foundation/byte_string.h"
#include "foundation/threadfunc.h"
#include "foundation/threadfunc_timer.h"

namespace qelt {

class TYQ_Event_bus;

// The build number: the start-up copy's stamp and "ver" of the device information.
inline constexpr int32_t kAppBuildNumber = 10011243;
inline constexpr int32_t kDefaultWidth = 1360;
inline constexpr int32_t kDefaultHeight = 820;
inline constexpr int32_t kMinWidth = 400;
inline constexpr int32_t kMinHeight = 300;
inline constexpr int32_t kDefaultStoredPos = 100;
inline constexpr int32_t kEventsPerPass = 50;
inline constexpr int32_t kMainReadyDelayMs = 2000;
inline constexpr int32_t kWpkUpdateDelayMs = 500;

enum class TWindowState { wsNormal, wsMaximized };

// The top-level window around the view: size and place of its restored state (Left and
// Top are the outer frame's top-left corner on the screen, set and read alike), the
// maximised state, the caption and the close request. Main thread only.
class IMainFormWindow {
 public:
  struct Events {
    // The user (or Close) asks to close: true lets the window close.
    std::function<bool()> close_query;
    // The window closed (after close_query allowed it).
    std::function<void()> closed;
    // The client area changed size.
    std::function<void(const TRectF& client)> resized;
  };
  virtual ~IMainFormWindow() = default;
  virtual void set_events(Events events) = 0;
  virtual INativeForm* native_form() = 0;
  virtual TRectF client_rect() const = 0;
  virtual void set_bounds(int32_t left, int32_t top, int32_t width, int32_t height) = 0;
  // The restored size and place (while maximised: what it goes back to).
  virtual void get_bounds(int32_t& left, int32_t& top, int32_t& width, int32_t& height) const = 0;
  virtual void set_maximized(bool on) = 0;
  virtual void set_caption(const std::string& text) = 0;
  virtual void set_application_title(const std::string& text) = 0;
  virtual void show() = 0;
  // Closes as the user would: close_query, then (when allowed) closed.
  virtual void request_close() = 0;
};

// The window's copy of its start-up settings.
struct TIYM_Config {
  ByteString selfpath;
  ByteString cfg_raw_str;
  ByteString web_pkg_file;
  ByteString path_pages;
  ByteString path_config;
  ByteString path_temp;
  ByteString window_theme;
  ByteString url_base_default;
  double browser_zoom_level = 0;
  bool debug_mode = false;
};

// Run-time flags; is_app_Closing is read by the worker.
struct TMainForm_RT {
  int32_t c = 0;
  std::atomic<bool> is_app_Closing{false};
  bool page_init_ok = false;
  std::atomic<int64_t> th_exec_count{0};
};

// Geometry from the size text, the stored size and place, and the work area.
struct TWindowGeometry {
  int32_t Width = kDefaultWidth;
  int32_t Height = kDefaultHeight;
  int32_t Left = 0;
  int32_t Top = 0;
  TWindowState WindowState = TWindowState::wsNormal;
};
// size_text: the configuration's "window.main.size"; stored_size and stored_pos: "size"
// and "pos" of "conf/rt.cfg" (empty when missing).
TWindowGeometry compute_window_geometry(const ByteString& size_text, const ByteString& stored_size,
                                        const ByteString& stored_pos, const TRectF& work_area);

// For a JavaScript template literal: backslash, backquote, "$", "{" escaped, and CR as
// "\r" (a template literal reads a raw CR or CR LF as LF).
ByteString escape_js_template(const ByteString& s);
// Whether any byte is 0x80 or above.
bool has_high_bytes(const ByteString& s) noexcept;
// The script that hands (name, param) to the page's `_from_host_event`; empty for a name
// shorter than 2 bytes.
ByteString build_page_event_script(const ByteString& name, const ByteString& param);

// What the window's parts are made with.
struct TMainFormDeps {
  IMainFormWindow* window = nullptr;
  const IWorkArea* work_area = nullptr;
  TMainDispatcher* dispatcher = nullptr;
  // Starts the worker loop (tests drive thread_exec themselves with false).
  bool start_worker = true;
};

class Tmain_Form_mac {
 public:
  // Runs FormCreate.
  explicit Tmain_Form_mac(const TMainFormDeps& deps);
  // FormDestroy: the worker is closed and waited for, queued calls voided.
  ~Tmain_Form_mac();
  Tmain_Form_mac(const Tmain_Form_mac&) = delete;
  Tmain_Form_mac& operator=(const Tmain_Form_mac&) = delete;

  void FormCreate();
  void FormCloseQuery(bool& can_close);
  void FormDestroy();
  void FormResize() {}
  void FormSaveState() {}
  void Close();
  void save_window_state();

  // One pass of the worker loop; t (the worker, null from a test) gets the idle wait.
  void thread_exec(TExThread* t);
  void Handle_async_cmd(const ByteString& dest, const ByteString& cmd, const ByteString& param);
  void send_event_to_page(const ByteString& name, const ByteString& param);
  void send_device_info();
  // A background-player event (any thread): to the page as "sys_event".
  void on_bk_player_event(const ByteString& json);

  // Handle_async_cmd reports each call here first (tests).
  std::function<void(const ByteString& dest, const ByteString& cmd, const ByteString& param)> on_async_cmd;
  // Called when the window has closed (the program ends its main loop).
  std::function<void()> OnClosed;

  std::unique_ptr<TWebBrowser> WebBrowser1;
  TIYM_Config config;
  TMainForm_RT RT;
  TWindowGeometry geometry() const { return geometry_; }

 private:
  void init_web_ui();
  void load_config_and_window();
  void post_to_main(std::function<void()> call);

  TMainFormDeps deps_;
  TWindowGeometry geometry_;
  std::shared_ptr<TWB_Tag_Object> tag_;
  std::shared_ptr<ITimer_Task> Timer_Task;
  TExThreadRef exth;
  std::shared_ptr<TLoopWaker> exth_waker_;
  TYQ_Event_bus* bus_ = nullptr;
  TAliveOwner alive_;
  const TAliveToken token_;  // read by the worker and player threads; made before them
  bool destroyed_ = false;
};

}  // namespace qelt
