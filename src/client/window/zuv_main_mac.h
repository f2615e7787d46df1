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
#include <string_view>

#include "client/window/client_platform.h"
#include "client/window/main_dispatcher.h"
#include "client/window/zuv_browser_helper.h"
#include "foundation/bytes/byte_string.h"
#include "foundation/threads/threadfunc.h"
#include "foundation/threads/threadfunc_timer.h"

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

// The page's bridge commands (the number in a marked prompt). Several numbers share a
// command; the later ones carry a letter.
inline constexpr int32_t JS_MSG_NOP = 90;
inline constexpr int32_t JS_MSG_ASYNC_HTTP = 92;
inline constexpr int32_t JS_MSG_DEBUG_LOG = 94;
inline constexpr int32_t JS_MSG_LOCAL_HTTP_GET = 95;
inline constexpr int32_t JS_MSG_NOP_B = 99;
inline constexpr int32_t JS_MSG_GET_VERSION = 100;
inline constexpr int32_t JS_MSG_KV_GET = 101;
inline constexpr int32_t JS_MSG_KV_PUT = 102;
inline constexpr int32_t JS_MSG_KV_REMOVE = 103;
inline constexpr int32_t JS_MSG_KV_GET_B = 104;
inline constexpr int32_t JS_MSG_KV_PUT_MEM = 105;
inline constexpr int32_t JS_MSG_KV_REMOVE_B = 106;
inline constexpr int32_t JS_MSG_NOP_C = 107;
inline constexpr int32_t JS_MSG_CLOSE_BLUETOOTH = 108;
inline constexpr int32_t JS_MSG_SCAN_BLUETOOTH = 109;
inline constexpr int32_t JS_MSG_SCRAMBLE = 110;
inline constexpr int32_t JS_MSG_UNSCRAMBLE = 111;
inline constexpr int32_t JS_MSG_MD5_TEXT = 112;
inline constexpr int32_t JS_MSG_SHA1_TEXT = 113;
inline constexpr int32_t JS_MSG_UDP_SEND = 114;
inline constexpr int32_t JS_MSG_NOP_D = 115;
inline constexpr int32_t JS_MSG_MD5_FILE = 116;
inline constexpr int32_t JS_MSG_CLIPBOARD_SET = 117;
inline constexpr int32_t JS_MSG_CLIPBOARD_GET = 118;
inline constexpr int32_t JS_MSG_FILE_EXISTS = 120;
inline constexpr int32_t JS_MSG_DIR_EXISTS = 121;
inline constexpr int32_t JS_MSG_FILE_SIZE = 122;
inline constexpr int32_t JS_MSG_FILE_COPY = 123;
inline constexpr int32_t JS_MSG_FILE_READ = 124;
inline constexpr int32_t JS_MSG_CACHE_PATH = 125;
inline constexpr int32_t JS_MSG_TEMP_PATH = 126;
inline constexpr int32_t JS_MSG_FILE_MOVE = 127;
inline constexpr int32_t JS_MSG_SHARED_DOCS_PATH = 128;
inline constexpr int32_t JS_MSG_FILE_READ_PART = 129;
inline constexpr int32_t JS_MSG_NOP_E = 130;
inline constexpr int32_t JS_MSG_SHARE_FILE = 131;
inline constexpr int32_t JS_MSG_FILE_WRITE = 145;
inline constexpr int32_t JS_MSG_FILE_WRITE_BASE64 = 146;
inline constexpr int32_t JS_MSG_LIST_DIR = 151;

// The bridge's message "AAA:|number|p1|Base64 p2|Base64 p3" taken apart: p2 and p3 come
// out decoded from Base64 and from UTF-8 into code page 936.
struct TJsBridgeMessage {
  int32_t cmd = 0;
  int64_t p1 = 0;
  ByteString p2;
  ByteString p3;
};
// False (nothing to run) without the marker (its four characters, ASCII case ignored) or
// with a number that is not above 0. Missing fields are empty; numbers that are not
// numbers count as 0.
bool parse_js_bridge_message(const ByteString& msg, TJsBridgeMessage& out);

// Looks the name up as given, then as UTF-8 of it, then as code page 936 of it (links
// followed); whether the last name tried exists, and that name.
bool file_exists_any(const ByteString& name, ByteString& found);
// The user's shared public folder + "/zv30/".
ByteString shared_docs_path();
// Whether url may be fetched by the page's local GET: "http://" (any letter case), then
// exactly "127.0.0.1:" and a port of 1 to 65535 up to the first "/" or the end, nothing
// below 33 anywhere.
bool is_local_get_url(std::string_view url) noexcept;

// What the window's parts are made with.
struct TMainFormDeps {
  IMainFormWindow* window = nullptr;
  const IWorkArea* work_area = nullptr;
  TMainDispatcher* dispatcher = nullptr;
  // Starts the worker loop (tests drive thread_exec themselves with false).
  bool start_worker = true;
  // The system clipboard for the page's copy and paste (none: the page gets nothing).
  IClipboard* clipboard = nullptr;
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

  // The page's bridge (the tag object's on_js_func_call): the answer to a marked prompt,
  // "" for a message without marker or number, "ERROR:" when the command failed.
  ByteString on_wb_js_call(const ByteString& msg, bool isNeedRet);
  // Carries out one bridge command; raises when a step fails.
  ByteString internal_js_msg_call(int32_t cmd, int64_t p1, const ByteString& p2, const ByteString& p3);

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
  // The title of the program's own start page, when one is shown instead of the service's.
  std::string notice_title_;
};

}  // namespace qelt
