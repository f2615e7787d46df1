#include "client/window/zuv_main_mac.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <utility>

#include "client/media/iyf_bk_media_player.h"
#include "client/module/zuv_data_area.h"
#include "client/module/zuv_net_dm.h"
#include "client/window/zuv_dlg_class.h"
#include "foundation/digest/yq_encoder_base64.h"
#include "foundation/json/ex_funcs_json.h"
#include "foundation/system/ex_funcs_file.h"
#include "foundation/text/ex_funcs_ini.h"
#include "foundation/text/ex_funcs_num.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/threads/guarded_call.h"
#include "foundation/threads/yq_event_bus.h"

namespace qelt {

namespace {

// What the window's worker loop takes from the bus: the posted interface commands, and the
// procedure events it runs.
constexpr TYQ_Event_Filter kMainFormEvents{kEvPostedCmd, true};

// The pieces of the two script forms around the name (c), the parameter and the name
// again: the Base64 form checks that the page has the function, the template form logs a
// failure to the page's console. The name in that log text stands inside its string
// literal (a quote closing the literal before it would make the whole script unparsable).
constexpr std::string_view kP1 = "if (typeof(_from_host_event)==\"function\"){ try{ _from_host_event(\"";
constexpr std::string_view kP2 = "\",\"";
constexpr std::string_view kP3 = "\",\"BASE64\"); }catch(e){ console.log(\"ZUV-ERR:\"+e.message)} }";
constexpr std::string_view kP4 = " try{ _from_host_event(\"";
constexpr std::string_view kP5 = "\",`";
constexpr std::string_view kP6 = "`,\"\"); }catch(e){ console.log(\"ZUV-EVAL-ERR:\"+e.message+\", cmd=";
constexpr std::string_view kP7 = "\")} ";

// A whole decimal number (surrounding blanks and a sign allowed) or def.
int32_t int_or(std::string_view s, int32_t def) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return def;
  int32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return def;
  return v;
}

size_t first_x(std::string_view s) { return s.find_first_of("xX"); }

// A background-player event on the player's thread: to the page, on the main thread, as
// long as the window is there. Touches nothing of the window until the call runs.
void post_player_event(TMainDispatcher* d, const TAliveToken& token, Tmain_Form_mac* form, const ByteString& json) {
  ByteString j = json;
  json_set_str(j, "cmd", "sys_event_out");
  if (d) d->post(token, [form, j = std::move(j)] { form->send_event_to_page("sys_event", j); });
}

}  // namespace

TWindowGeometry compute_window_geometry(const ByteString& size_text, const ByteString& stored_size,
                                        const ByteString& stored_pos, const TRectF& work_area) {
  TWindowGeometry g;
  const std::string size = stored_size.empty() ? size_text.str() : stored_size.str();
  if (same_text(size, "max")) {
    g.Width = kDefaultWidth;
    g.Height = kDefaultHeight;
    g.WindowState = TWindowState::wsMaximized;
  } else {
    const size_t x = first_x(size);
    const std::string_view sv(size);
    g.Width = std::max(kMinWidth, int_or(x == std::string_view::npos ? sv : sv.substr(0, x), kDefaultWidth));
    g.Height = std::max(kMinHeight, x == std::string_view::npos ? kDefaultHeight : int_or(sv.substr(x + 1), kDefaultHeight));
  }
  // Centred on the work area; the title bar of a window taller than the area stays on it.
  const auto area_w = static_cast<int64_t>(std::lround(work_area.Width()));
  const auto area_h = static_cast<int64_t>(std::lround(work_area.Height()));
  // A window larger than the work area (the default on a small screen, or a size kept from
  // a larger one) would reach past it: it is made to fit, never below the least size. The
  // restored size of a maximised window stays as it is.
  if (g.WindowState != TWindowState::wsMaximized) {
    if (area_w > 0) g.Width = std::max(kMinWidth, static_cast<int32_t>(std::min<int64_t>(g.Width, area_w)));
    if (area_h > 0) g.Height = std::max(kMinHeight, static_cast<int32_t>(std::min<int64_t>(g.Height, area_h)));
  }
  g.Left = static_cast<int32_t>(std::max<int64_t>(0, (area_w - g.Width) / 2));
  g.Top = static_cast<int32_t>(std::max<int64_t>(0, std::max<int64_t>(0, (area_h - g.Height) / 2) - 40));
  const std::string_view pos(stored_pos.str());
  if (const size_t x = first_x(pos); x != std::string_view::npos) {
    g.Top = int_or(pos.substr(0, x), kDefaultStoredPos);
    std::string_view rest = pos.substr(x + 1);
    rest = rest.substr(0, rest.find(';'));
    g.Left = int_or(rest, kDefaultStoredPos);
  }
  return g;
}

ByteString escape_js_template(const ByteString& s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (const char ch : s.str()) {
    switch (ch) {
      case '\\': out += "\\\\"; break;
      case '`': out += "\\`"; break;
      case '$': out += "\\$"; break;
      case '{': out += "\\{"; break;
      case '\r': out += "\\r"; break;
      default: out += ch;
    }
  }
  return ByteString(std::move(out), s.code_page());
}

bool has_high_bytes(const ByteString& s) noexcept {
  return std::any_of(s.str().begin(), s.str().end(), [](char c) { return static_cast<uint8_t>(c) >= 0x80; });
}

ByteString build_page_event_script(const ByteString& name, const ByteString& param) {
  if (name.size() < 2) return ByteString();
  const std::string c = replace_text(name, "\"", "\\\"", true).str();
  std::string script;
  if (has_high_bytes(param)) {
    const ByteString b = base64_encode(param.str());
    script.reserve(kP1.size() + c.size() + kP2.size() + b.size() + kP3.size());
    script.append(kP1).append(c).append(kP2).append(b.str()).append(kP3);
  } else {
    const ByteString e = escape_js_template(param);
    script.reserve(kP4.size() + 2 * c.size() + kP5.size() + e.size() + kP6.size() + kP7.size());
    script.append(kP4).append(c).append(kP5).append(e.str()).append(kP6).append(c).append(kP7);
  }
  return ByteString(std::move(script), name.code_page());
}

// ---------------------------------------------------------------------------------------

Tmain_Form_mac::Tmain_Form_mac(const TMainFormDeps& deps) : deps_(deps), token_(alive_.token()) {
  require_main_thread("Tmain_Form_mac");
  FormCreate();
}

Tmain_Form_mac::~Tmain_Form_mac() {
  FormDestroy();
  if (deps_.window) deps_.window->set_events({});
  WebBrowser1.reset();
}

void Tmain_Form_mac::FormCreate() {
  RT.c = 0;
  RT.is_app_Closing.store(false);
  RT.page_init_ok = false;
  RT.th_exec_count.store(0);
  Timer_Task = new_timer_task(false);

  WebBrowser1 = std::make_unique<TWebBrowser>();
  tag_ = std::make_shared<TWB_Tag_Object>();
  tag_->on_js_func_call = [this](const ByteString& msg, bool isNeedRet) { return on_wb_js_call(msg, isNeedRet); };
  WebBrowser1->TagObject = tag_;
  WebBrowser1->SetEnableCaching(true);
  if (deps_.window) {
    IMainFormWindow::Events ev;
    ev.close_query = [this] {
      bool can_close = false;
      FormCloseQuery(can_close);
      return can_close;
    };
    ev.closed = [this] {
      if (OnClosed) OnClosed();
    };
    ev.resized = [this](const TRectF& client) {
      if (WebBrowser1) WebBrowser1->SetBounds(client);
      FormResize();
    };
    deps_.window->set_events(std::move(ev));
    WebBrowser1->SetForm(deps_.window->native_form());
    WebBrowser1->SetBounds(deps_.window->client_rect());
  }

  init_web_ui();
  load_config_and_window();

  bus_ = default_event_bus();
  if (!deps_.start_worker) return;
  // Made suspended: the loop's waker is on the bus and the timer list before the first
  // pass, so no event posted around the start goes unseen until the next one.
  TExThread* th = TExThread::Create();
  th->Name = "main-form";
  exth = th;
  exth_waker_ = th->WakeHandle();
  // Woken by the posted commands and the procedure events it takes, not by every kind.
  if (bus_) bus_->Add_Wake_Handle(exth_waker_, kMainFormEvents);
  Timer_Task->Set_Wake_Handle(exth_waker_);
  th->onExec = [this](TExThread* t) { thread_exec(t); };
  th->start();
}

void Tmain_Form_mac::init_web_ui() {
  TIYM_NET_DM* dm = get_net_dm();
  if (dm) {
    dm->init_local_db(false);
    dm->start_web_svr();
    dm->set_web_svr_root_path(ByteString());
  }
  RT.c = 0;
  WebBrowser1->SetVisible(true);
  WebBrowser1->SetEnableCaching(true);
  if (!dm) return;
  // A start that cannot show the service shows why, with the real paths, instead of the
  // web server's "not found".
  const TStartNotice notice =
      start_notice(dm->DataPath().str(), dm->config_string().str(), dm->get_params().start_page_url.str());
  notice_title_ = notice.title;
  if (!notice.html.empty()) {
    WebBrowser1->LoadFromStrings(ByteString(notice.html, 65001), ByteString());
    return;
  }
  WebBrowser1->Navigate(dm->get_web_svr_url() + "?" + rand_digits(10));
}

void Tmain_Form_mac::load_config_and_window() {
  TIYM_NET_DM* dm = get_net_dm();
  const ByteString data = dm ? dm->DataPath() : ByteString();
  config.selfpath = app_dir(true);
  config.cfg_raw_str = data.empty() ? ByteString() : file_to_text(data + "conf/index.json");
  const ByteString pack = json_get(config.cfg_raw_str, "ui_pack_file");
  config.web_pkg_file = data + (pack.empty() ? ByteString("default.wpk") : pack);
  const ByteString theme = json_get(config.cfg_raw_str, "window.theme");
  config.window_theme = theme.empty() ? ByteString("light") : theme;
  config.path_pages = data + "pages/";
  config.path_config = data + "conf/";
  config.path_temp = data + "temp/";
  config.debug_mode = false;

  const ByteString rt_cfg = data + "conf/rt.cfg";
  ByteString stored_size;
  ByteString stored_pos;
  if (!data.empty()) {
    guarded_call("Tmain_Form_mac.rt.cfg", [&] {
      stored_size = ini_read_text(rt_cfg, "window", "size", "");
      stored_pos = ini_read_text(rt_cfg, "window", "pos", "");
    });
  }
  const TRectF area = deps_.work_area ? deps_.work_area->work_area() : TRectF{0, 0, 1280, 800};
  geometry_ = compute_window_geometry(json_get(config.cfg_raw_str, "window.main.size"), stored_size, stored_pos, area);

  ByteString title = json_get(config.cfg_raw_str, "app.title");
  if (title.empty() && !notice_title_.empty()) title = ByteString(notice_title_, 65001);
  if (deps_.window) {
    deps_.window->set_bounds(geometry_.Left, geometry_.Top, geometry_.Width, geometry_.Height);
    deps_.window->set_maximized(geometry_.WindowState == TWindowState::wsMaximized);
    deps_.window->set_caption(title.str());
    deps_.window->set_application_title(title.str());
  }
  TIYF_BK_Media_player::Default()->init(data + "ffmpeg/");
}

void Tmain_Form_mac::FormCloseQuery(bool& can_close) {
  save_window_state();
  can_close = true;
}

void Tmain_Form_mac::save_window_state() {
  if (deps_.window) {
    deps_.window->get_bounds(geometry_.Left, geometry_.Top, geometry_.Width, geometry_.Height);
  }
  TIYM_NET_DM* dm = get_net_dm();
  if (!dm) return;
  // A fresh data area has no "conf/" until something puts it there; the state would be lost.
  force_dir(dm->DataPath() + "conf");
  const ByteString file = dm->DataPath() + "conf/rt.cfg";
  const std::string size = std::to_string(geometry_.Width) + "X" + std::to_string(geometry_.Height);
  const std::string pos = std::to_string(geometry_.Top) + "X" + std::to_string(geometry_.Left);
  ini_write_text(file, "window", "size", size);
  ini_write_text(file, "window", "pos", pos);
}

void Tmain_Form_mac::FormDestroy() {
  if (destroyed_) return;
  destroyed_ = true;
  RT.is_app_Closing.store(true);
  if (bus_ && exth_waker_) bus_->Remove_Wake_Handle(exth_waker_);
  // Close waits for a pass in progress; after it no pass queues anything, and the token
  // voids what is still queued.
  TExThread::CloseAndNil(exth);
  // The player's child must not outlive the window that drives it.
  if (TIYF_BK_Media_player::is_Default_exists()) {
    TIYF_BK_Media_player::Default()->set_on_playing_event(nullptr);
    TIYF_BK_Media_player::Default()->stop();
  }
  alive_.revoke();
  Timer_Task.reset();
}

void Tmain_Form_mac::Close() {
  if (deps_.window) deps_.window->request_close();
}

void Tmain_Form_mac::post_to_main(std::function<void()> call) {
  if (deps_.dispatcher) deps_.dispatcher->post(token_, std::move(call));
}

void Tmain_Form_mac::thread_exec(TExThread* t) {
  if (!RT.is_app_Closing.load() && Timer_Task) Timer_Task->Execute();
  TYQ_Event_bus* bus = bus_;
  if (!bus) {
    if (t) t->IdleUntil(Timer_Task ? Timer_Task->Next_Due_Msec() : TExThread::kNoDue);
    return;
  }
  int32_t n = 0;
  for (; n < kEventsPerPass; ++n) {
    const int32_t before = bus->count();
    PYQ_Event ev = nullptr;
    bus->Get(ev, kMainFormEvents);
    if (!ev) {
      // Nothing, or a procedure event run right here: only the queue's shrinking tells
      // the two apart. A post meanwhile wakes the loop anyway.
      if (bus->count() < before) continue;
      break;
    }
    guarded_call("Tmain_Form_mac.thread_exec", [&] {
      const ByteString text = TYQ_Event_bus::Event_To_Str(ev);
      ByteString dest = json_get(text, "dest");
      ByteString cmd = json_get(text, "cmd");
      ByteString param = base64_decode(json_get(text, "param").str());
      if (cmd.empty()) cmd = "main";
      post_to_main([this, dest = std::move(dest), cmd = std::move(cmd), param = std::move(param)] {
        Handle_async_cmd(dest, cmd, param);
      });
    });
    bus->Recyle(ev);
  }
  if (t && n < kEventsPerPass) {
    const int64_t timers = Timer_Task ? Timer_Task->Next_Due_Msec() : TExThread::kNoDue;
    t->IdleUntil(std::min(bus->idle_due_tick(kMainFormEvents), timers));
  }
}

void Tmain_Form_mac::Handle_async_cmd(const ByteString& dest, const ByteString& cmd, const ByteString& param) {
  if (on_async_cmd) on_async_cmd(dest, cmd, param);
  if (same_text(dest, "browser")) {
    if (same_text(cmd, "event_to_browser")) {
      send_event_to_page("sys_event", param);
    } else if (same_text(cmd, "init_zuv_bridge")) {
      send_device_info();
    } else if (same_text(cmd, "reload")) {
      if (WebBrowser1) WebBrowser1->EvaluateJavaScript("location.reload();");
    } else if (same_text(cmd, "ext_lib_to_browser")) {
      send_event_to_page("ext_lib_event", param);
    } else if (same_text(cmd, "on_sdn_cli_event") || same_text(cmd, "async_call_exec") ||
               same_text(cmd, "async_http")) {
      send_event_to_page(cmd, param);
    }
  } else if (same_text(dest, "main")) {
    if (same_text(cmd, "main_page_load_completed")) {
      send_device_info();
      post_cmd_line("main", "on_main_ready", kMainReadyDelayMs);
    } else if (same_text(cmd, "close_main_form")) {
      Close();
    } else if (same_text(cmd, "on_main_ready")) {
      if (TIYM_NET_DM* dm = get_net_dm()) dm->start_umeng_pms();
    } else if (same_text(cmd, "sys_select_open_file")) {
      const ByteString tag = json_get(param, "tag_id");
      TYQ_ZUV_DLG_Service::dlg_select_open_file(param, [tag](const TDlgPaths& p) { on_open_files_selected(tag, p); });
    } else if (same_text(cmd, "sys_select_save_file")) {
      const ByteString tag = json_get(param, "tag_id");
      TYQ_ZUV_DLG_Service::dlg_select_save_file(json_get(param, "title"), json_get(param, "filename"),
                                                [tag](const ByteString& p) { on_save_file_selected(tag, p); });
    } else if (same_text(cmd, "sys_select_path")) {
      const ByteString tag = json_get(param, "tag_id");
      TYQ_ZUV_DLG_Service::dlg_select_path(json_get(param, "title"), json_get(param, "path"),
                                           [tag](const ByteString& p) { on_path_selected(tag, p); });
    } else if (same_text(cmd, "bk_play_audio")) {
      TIYF_BK_Media_player* player = TIYF_BK_Media_player::Default();
      player->set_userData_tag(json_get(param, "tag_id"));
      player->set_on_playing_event([d = deps_.dispatcher, token = token_, this](TIYF_BK_Media_player*,
                                                                              const ByteString&, const ByteString& j) {
        post_player_event(d, token, this, j);
      });
      player->play(json_get(param, "url"));
    } else if (same_text(cmd, "bk_play_audio_op")) {
      TIYF_BK_Media_player* player = TIYF_BK_Media_player::Default();
      const ByteString op = json_get(param, "op");
      if (same_text(op, "seek")) {
        player->seek_sec(static_cast<int32_t>(json_get_int(param, "key")));
      } else if (same_text(op, "stop")) {
        player->stop();
      } else if (same_text(op, "pause")) {
        player->player_op("pause", 0);
      } else if (same_text(op, "resume")) {
        player->player_op("resume", 0);
      }
    } else if (same_text(cmd, "check_update")) {
      if (json_get(param, "type").str() == "wpk") {
        const ByteString file = json_get(param, "saveFile");
        // Runs on whichever thread takes it from the bus; it reaches the module only.
        if (TYQ_Event_bus* bus = default_event_bus()) {
          bus->put(
              [file] {
                if (TIYM_NET_DM* dm = get_net_dm()) dm->update_zuv_wpkFile(file);
              },
              kWpkUpdateDelayMs);
        }
      }
    }
    // "show_hint", "share_file", "scan_qrcode", "sys_wnd_cmd" and the rest: nothing here.
  } else if (same_text(dest, "net")) {
    if (TIYM_NET_DM* dm = get_net_dm()) dm->handle_async_cmd(cmd, param);
  }
}

void Tmain_Form_mac::send_event_to_page(const ByteString& name, const ByteString& param) {
  const ByteString script = build_page_event_script(name, param);
  if (script.empty()) return;
  // The script carries the payload (tokens, file contents): the log gets its size only.
  const std::string c = replace_text(name, "\"", "\\\"", true).str();
  web_js_log_line("ev2js-2", c + " => " + std::to_string(script.size()) + " bytes");
  if (WebBrowser1) WebBrowser1->EvaluateJavaScript(script);
}

void Tmain_Form_mac::send_device_info() {
  TIYM_NET_DM* dm = get_net_dm();
  if (!dm) return;
  ByteString json = dm->get_device_info();
  json_set_int(json, "ver", kAppBuildNumber);
  json_set_int(json, "br_promp_x_zuv", 1);
  send_event_to_page("_set_device_info", json);
}

void Tmain_Form_mac::on_bk_player_event(const ByteString& json) {
  post_player_event(deps_.dispatcher, token_, this, json);
}

}  // namespace qelt
