// The function-route router of the service data module and its route "call": commands
// forwarded to the main window and the page as bus events, the local key-value store,
// file moves, downloads, multipart uploads, the system settings, the LAN device search
// and the link table.
//
// Threads: every route runs on a worker of the local web server, several at once; they
// share the module through its lock and slots. The transfers' callbacks run on the pools'
// threads and only post bus events.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "client/module/zuv_net_dm.h"
#include "client/module/zuv_net_dm_login.h"
#include "foundation/digest/yq_encoder_base64.h"
#include "foundation/json/ex_funcs_json.h"
#include "foundation/system/ex_funcs_file.h"
#include "foundation/system/ex_funcs_summary.h"
#include "foundation/system/posix_io.h"
#include "foundation/text/ex_funcs_num.h"
#include "foundation/text/ex_funcs_param.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/text/yq_encoder_utf8.h"
#include "foundation/threads/guarded_call.h"
#include "foundation/threads/yq_event_bus.h"
#include "http/client/yq_http_cli_v3.h"
#include "http/client/yq_http_new_cli.h"
#include "http/client/yq_http_webuploader.h"
#include "overlay/core/lib_vorn_cli_interface.h"
#include "overlay/services/yq_net_dev_discovery_v5.h"
#include "storage/files/yq_file_io.h"
#include "storage/keyvalue/zuv_local_db.h"

namespace qelt {

namespace {

constexpr std::string_view kBaseMark = "$base$";
// Entries of the link table live this long (ten hours).
constexpr int64_t kLinkTimeoutMsec = 36'000'000;
constexpr int32_t kDevSearchMsec = 2'500;

void route_post(std::string_view dest, std::string_view cmd, const ByteString& param) {
  post_cmd(ByteString(dest), ByteString(cmd), param, 0);
}

bool route_is_dir(const ByteString& path) {
  struct stat st {};
  return !path.empty() && ::stat(file_os_name(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool route_is_file(const ByteString& path) {
  struct stat st {};
  return !path.empty() && ::stat(file_os_name(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Makes the file's folder with its parents; whether it is there afterwards. A name
// without a folder lies in the current one.
bool route_make_folder_of(const ByteString& file) {
  const ByteString dir = extract_file_path(file.view());
  if (dir.empty()) return true;
  force_dir(dir);
  return route_is_dir(dir);
}

// Replaces the file with the bytes through a temporary file beside it, so that a failed
// write leaves the old file whole.
bool route_replace_file(const ByteString& file, std::string_view bytes) {
  return replace_os_file(file_os_name(file), -1, false,
                         [&](int fd) { return write_all(fd, bytes.data(), bytes.size()); });
}

// The value of the line named `name` (ASCII case ignored) of a block of lines separated
// by LF, with the bytes below 33 trimmed off both ends; empty when no line has the name.
ByteString route_line_value(std::string_view block, std::string_view name) {
  size_t at = 0;
  while (at <= block.size()) {
    size_t end = block.find('\n', at);
    if (end == std::string_view::npos) end = block.size();
    const std::string_view line = block.substr(at, end - at);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      const ByteString key = trim_text(ByteString(line.substr(0, colon)));
      if (same_text(key.view(), name)) return trim_text(ByteString(line.substr(colon + 1)));
    }
    at = end + 1;
  }
  return ByteString();
}

// The page events of a transfer: {"ret":1,"cmd":"sys_event_out","tag_id",...}.
void route_post_page_event(const ByteString& json) { route_post("browser", "event_to_browser", json); }

ByteString route_upload_ev_code(int32_t ev) {
  switch (ev) {
    case 1:
    case 6:
      return ByteString("error");
    case 2:
      return ByteString("connected");
    case 11:
      return ByteString("send_proc");
    case 12:
      return ByteString("send_ok");
    default:
      return int_to_text_fast(ev);
  }
}

// What the page reads beside "error" when an upload ends without an answer, by the
// polled client's failure code.
ByteString route_upload_fail_text(int32_t code) {
  switch (code) {
    case -1:
      return ByteString("connect failed");
    case -2:
      return ByteString("upload stalled or refused");
    case -3:
      return ByteString("no answer from the server");
    case -5:
      return ByteString("too many redirects");
    default:
      return ByteString("upload failed");
  }
}

// The progress adapter of one upload: the page's tag, how far the body went, and whether
// the end has been reported (the adapter is then done with and nothing more goes to the
// page).
struct TUploadAdapter {
  explicit TUploadAdapter(ByteString tag) : tag_id(std::move(tag)) {}
  const ByteString tag_id;
  std::mutex m;
  bool finished = false;  // under m
  int64_t pos = 0;        // under m: body bytes handed on
  int64_t sum = 0;        // under m: body size
};

ByteString route_down_file(TIYM_NET_DM& dm, const ByteString& prm);
void route_set_sys_cfg(TIYM_NET_DM& dm, const ByteString& data);

}  // namespace

// ---- router ----

ByteString TIYM_NET_DM::on_web_func_call(int32_t socketHandle, const ByteString& name, const ByteString& params_text,
                                         const ByteString& headers, int32_t& code) {
  if (on_web_svr_mock_url) {
    if (starts_text(name.view(), "__dev/")) return on_web_svr_mock_url(name, params_text, headers, code);
    int32_t mock_code = 9999;
    ByteString answer = on_web_svr_mock_url(name, params_text, headers, mock_code);
    if (mock_code == 1) return answer;
  }
  TIYM_Func_Request rq;
  rq.socketHandle = socketHandle;
  rq.name = name;
  rq.params = params_text;
  rq.headers = headers;
  rq.code = code;
  ByteString answer;
  const std::string_view n = name.view();
  if (same_text(n, "load_completed")) {
    route_post("main", "main_page_load_completed", ByteString());
    answer = "OK";
  } else if (same_text(n, "popup-close")) {
    route_post("main", "popup-close", ByteString());
    answer = "OK";
  } else if (same_text(n, "call")) {
    answer = do_web_call(rq);
  } else if (same_text(n, "proxy")) {
    if (!json_get(params_text, "url").empty() && !get_urls().base.empty()) {
      answer = do_proxy_call(rq);
    } else {
      answer = "{\"ret\":-99,\"msg\":\"auth params error.\"}";
    }
  } else if (same_text(n, "vorn")) {
    answer = do_vorn_call(rq);
  } else if (same_text(n, "main-close")) {
    route_post("main", "close_main_form", ByteString());
    answer = "OK";
  } else if (same_text(n, "show-hint")) {
    route_post("main", "show_hint", params_text);
    answer = "OK";
  } else if (same_text(n, "dologin")) {
    answer = do_login(rq);
  } else if (same_text(n, "udf")) {
    answer = do_udf_call(rq);
  } else if (same_text(n, "link")) {
    answer = do_link_url(rq);
  } else if (starts_text(n, "db/")) {
    answer = do_db_call(rq);
  }
  code = rq.code;
  return answer;
}

// ---- "call" ----

ByteString TIYM_NET_DM::do_web_call(TIYM_Func_Request& rq) {
  const ByteString& prm = rq.params;
  ByteString cmd = json_get(prm, "cmd");
  if (cmd.empty()) cmd = param_get(prm.view(), "cmd", "&", "=");
  const ByteString data = json_get(prm, "data");
  const std::string_view c = cmd.view();
  // The dialog commands and the player's take the first object after "data" as it is
  // written, turned from UTF-8 into 936 when it is UTF-8.
  const auto dialog_data = [&] { return TYQ_UTF8::TryDecode(json_get_object(prm, "data")); };

  if (same_text(c, "scan_qrcode")) {
    route_post("main", "scan_qrcode", data);
  } else if (text_in_array(c, {"wxlogin", "check_update", "ext_open_http"})) {
    route_post("main", c, data);
  } else if (same_text(c, "setHeaders")) {
    const ByteString token = route_line_value(data.view(), "token");
    edit_RT([&](TIYM_NET_DM_RT& rt) {
      rt.login_headers = data;
      if (!token.empty()) rt.login_token = token;
    });
  } else if (same_text(c, "init_zuv_bridge")) {
    route_post("browser", c, data);
  } else if (same_text(c, "load_completed")) {
    route_post("main", "main_page_load_completed", ByteString());
    route_post("browser", "init_zuv_bridge", ByteString());
    return ByteString("{\"ret\":1}");
  } else if (same_text(c, "CaptionHit")) {
    route_post("main", c, ByteString());
  } else if (same_text(c, "debugsvr_writelog")) {
    debug_log(ByteString("msg-from-iym"), data, ByteString());
  } else if (text_in_array(c, {"_app_close_", "sys-cmd-close"})) {
    route_post("main", "close_main_form", ByteString());
  } else if (same_text(c, "dologout")) {
    std::shared_ptr<TVORN_Cli_class> cli = swap_VORN_Cli(nullptr);
    debug_log(ByteString("net-dm-1158-logout"),
              ByteString("going to logout and free vorn_cli:") +
                  int_to_text_fast(static_cast<int64_t>(reinterpret_cast<uintptr_t>(cli.get()))),
              ByteString());
    // A request still using the facade keeps it until it ends; this is the module's hold.
    guarded_call("TIYM_NET_DM.dologout", [&] { cli.reset(); });
    edit_RT([](TIYM_NET_DM_RT& rt) {
      rt.login_token.clear();
      rt.login_headers.clear();
      rt.vorn_cli_init_params.clear();
    });
  } else if (same_text(c, "test_install_apk")) {
  } else if (same_text(c, "http_down_file")) {
    return route_down_file(*this, prm);
  } else if (same_text(c, "http_down_file_async")) {
    ByteString file = json_get(prm, "file");
    ByteString url = json_get(prm, "url");
    if (url.empty()) url = data;
    if (!route_make_folder_of(file)) return ByteString("{\"ret\":-10,\"msg\":\"create directory fail. \"}");
    return http_down_file_async(url, file, json_get(prm, "tag_id"));
  } else if (same_text(c, "http_post_file")) {
    ByteString url = json_get(prm, "url");
    if (url.empty()) url = data;
    ByteString found;
    if (!find_file_variant(json_get(prm, "file"), found)) {
      return ByteString("{\"ret\":-404,\"msg\":\"sour file does not exists. \"}");
    }
    http_post_file_multi_part(url, found, json_get(prm, "tag_id"));
  } else if (text_in_array(c, {"kvdb_get", "kv-get"})) {
    const std::shared_ptr<TIYM_Local_DB> kv = TIYM_Local_DB::Default();
    return kv ? kv->Get(data) : ByteString();
  } else if (same_text(c, "kvdb_remove")) {
    if (const std::shared_ptr<TIYM_Local_DB> kv = TIYM_Local_DB::Default()) kv->remove(data);
  } else if (text_in_array(c, {"kvdb_put", "kv-put"})) {
    if (const std::shared_ptr<TIYM_Local_DB> kv = TIYM_Local_DB::Default()) {
      kv->Put(json_get(prm, "key"), base64_decode(data.view()), json_get_int(prm, "timeout"), false);
    }
  } else if (text_in_array(c, {"movefile", "move-file"})) {
    const bool ok = TShareFile::MoveFile(json_get_simple(prm, "sour"), json_get_simple(prm, "dest"));
    return ByteString(ok ? "{\"ret\":1}" : "{\"ret\":-1}");
  } else if (same_text(c, "dialog_select_path")) {
    route_post("main", "sys_select_path", dialog_data());
  } else if (same_text(c, "dialog_select_save_file")) {
    route_post("main", "sys_select_save_file", dialog_data());
  } else if (same_text(c, "dialog_select_open_file")) {
    route_post("main", "sys_select_open_file", dialog_data());
  } else if (same_text(c, "dialog_capture_from_camera")) {
    route_post("main", "sys_capture_from_camera", json_make({"tag_id", json_get(prm, "tag_id")}));
  } else if (same_text(c, "set_sys_cfg")) {
    route_set_sys_cfg(*this, data);
  } else if (same_text(c, "device_search")) {
    ByteString type = json_get(prm, "type");
    if (type.empty()) type = "zv32";
    return dev_searching(type, kDevSearchMsec);
  } else if (text_in_array(c, {"bk_play_audio", "bk_play_audio_op"})) {
    route_post("main", c, dialog_data());
  } else if (text_in_array(c, {"ios_bk_start", "ohos_bk_start", "open_url", "open_browser", "start_screen_cast",
                               "stop_screen_cast", "keepScreenOn", "app_mpv"})) {
    route_post("main", c, data);
    return ByteString("{\"ret\":1}");
  } else if (starts_text(c, "aprw_")) {
    route_post("app_browser", c, data);
  } else if (same_text(c, "file2url")) {
    const ByteString file = param_get(prm.view(), "file", "&", "=");
    const ByteString url = param_get(prm.view(), "url", "&", "=");
    if (!url.empty()) {
      if (const std::shared_ptr<TIYM_Local_DB> kv = TIYM_Local_DB::Default()) {
        kv->Put(ByteString("url2file.") + url, json_make({"file", file, "url", url}), kLinkTimeoutMsec, false);
      }
    }
  } else {
    rq.code = 404;
    return ByteString();
  }
  return ByteString("OK");
}

// ---- downloads ----

namespace {

ByteString route_down_file(TIYM_NET_DM& dm, const ByteString& prm) {
  const ByteString file = json_get(prm, "file");
  ByteString url = json_get(prm, "url");
  if (url.empty()) url = json_get(prm, "data");
  if (!route_make_folder_of(file)) return ByteString("{\"ret\":-10,\"msg\":\"create directory fail. \"}");
  // The sign-in headers hold the user's token: they go only to the service itself.
  ByteString headers;
  if (same_origin_as_base(url.view(), dm.get_urls().base.view())) headers = dm.get_RT().login_headers;
  // The body goes to a new file beside the target, which takes its place only once the
  // whole answer is there: a failed or cut download leaves the old file as it was, and
  // the body is never held in memory whole.
  int64_t size = -1;
  if (!url.empty()) {
    const ByteString part = file + "." + rand_hex_text(8) + ".part";
    TYQ_Async_HTTP_Cli_new cli;
    if (cli.HttpGetToFile(url.view(), headers.view(), part, nullptr) == 1 &&
        std::rename(file_os_name(part).c_str(), file_os_name(file).c_str()) == 0) {
      size = file_size(file);
    } else {
      delete_file(part);
    }
  }
  if (size < 0) return json_make({"file", file, "size", int64_t{0}, "ret", -1, "msg", "Download fail"});
  return json_make({"file", file, "size", size, "ret", 1, "msg", "Download OK"});
}

}  // namespace

ByteString TIYM_NET_DM::http_down_file_async(const ByteString& url, const ByteString& file, const ByteString& tag_id) {
  const TIYM_NET_DM_Urls u = get_urls();
  const ByteString real_url = replace_text(url, kBaseMark, u.base.view(), false);
  ByteString headers;
  if (starts_text(url.view(), kBaseMark) && same_origin_as_base(real_url.view(), u.base.view())) {
    headers = get_RT().login_headers;
  }
  std::shared_ptr<TYQ_HTTP_Cli_Pool_new> pool = TYQ_HTTP_Cli_Pool_new::Default_Pool();
  pool->http_get_file(
      real_url.view(), headers.view(), file,
      [tag_id](int32_t ev_code, const ByteString&, int64_t pos, int64_t sum, int64_t speed) {
        route_post_page_event(json_make({"ret", 1, "cmd", "sys_event_out", "tag_id", tag_id, "speed", speed, "pos",
                                         pos, "sum", sum, "ev_code", ev_code}));
      },
      0);
  return ByteString("{\"ret\":1}");
}

// ---- uploads ----

bool TIYM_NET_DM::find_file_variant(const ByteString& name, ByteString& found) {
  if (route_is_file(name)) {
    found = name;
    return true;
  }
  const ByteString utf8 = TYQ_UTF8::Encode(name);
  if (route_is_file(utf8)) {
    found = utf8;
    return true;
  }
  const ByteString decoded = TYQ_UTF8::TryDecode(name);
  if (route_is_file(decoded)) {
    found = decoded;
    return true;
  }
  return false;
}

void TIYM_NET_DM::http_post_file_multi_part(const ByteString& url, const ByteString& file, const ByteString& tag_id) {
  const int64_t size = file_size(file);
  auto body = std::make_unique<TYQ_MultiPart_FormDataStream>();
  try {
    const std::string_view whole = file.view();
    const size_t slash = whole.find_last_of("/\\");
    body->AddFormField("filename", slash == std::string_view::npos ? whole : whole.substr(slash + 1));
    body->AddFormField("fileSize", int_to_text_fast(size).view());
    body->AddFile("data", file, "application/octet-stream");
    body->PrepareStreamForDispatch();
  } catch (const std::exception& e) {
    // The file went between the check and the read: the page hears of it as a failed upload.
    note_guarded_error("TIYM_NET_DM.upload", e.what());
    route_post_page_event(json_make({"ret", 1, "cmd", "sys_event_out", "tag_id", tag_id, "pos", int64_t{0}, "sum",
                                     int64_t{0}, "ev_code", "error"}));
    return;
  }
  const TIYM_NET_DM_Urls u = get_urls();
  const ByteString real_url = replace_text(url, kBaseMark, u.base.view(), false);
  ByteString headers = ByteString("totalSize:") + int_to_text_fast(size);
  if (starts_text(url.view(), kBaseMark) && same_origin_as_base(real_url.view(), u.base.view())) {
    headers = headers + "\r\n" + get_RT().login_headers;
  }
  const ByteString content_type = body->RequestContentType();
  auto ref = std::make_shared<TUploadAdapter>(tag_id);
  TYQ_HTTP_Cli_conn_event on_progress = [ref](TYQ_HTTP_Cli_Request*, int32_t ev, const ByteString& detail) {
    const int64_t pos = json_get_int(detail, "pos");
    const int64_t sum = json_get_int(detail, "sum");
    std::lock_guard<std::mutex> g(ref->m);
    if (ref->finished) return;
    if (ev == 11) {
      ref->pos = pos;
      ref->sum = sum;
    }
    route_post_page_event(json_make({"ret", 1, "cmd", "sys_event_out", "tag_id", ref->tag_id, "pos", pos, "sum",
                                     sum, "ev_code", route_upload_ev_code(ev)}));
  };
  // The code is the answer's HTTP status; zero or below, the request failed (connect,
  // stalled body, no or a cut answer) and there is no answer to report: the page hears
  // "error" with the code, never "finished" with an empty body. An answer of any status
  // is the sink's word on the upload and goes to the page whole.
  TYQ_HTTP_Cli_ret_func on_done = [ref](int32_t code, const ByteString& answer) {
    const int64_t s = json_get_int(answer, "size");
    std::lock_guard<std::mutex> g(ref->m);
    if (ref->finished) return;
    ref->finished = true;
    if (code <= 0) {
      route_post_page_event(json_make({"ret", 1, "cmd", "sys_event_out", "tag_id", ref->tag_id, "pos", ref->pos,
                                       "sum", ref->sum, "ev_code", "error", "code", code, "msg",
                                       route_upload_fail_text(code)}));
      return;
    }
    route_post_page_event(json_make({"ret", 1, "cmd", "sys_event_out", "tag_id", ref->tag_id, "pos", s, "sum", s,
                                     "ev_code", "finished", "data", base64_encode(answer.view())}));
  };
  default_http_cli_pool_v3()->add_http_post_stream(real_url.view(), headers.view(), std::move(body),
                                                   std::move(on_progress), std::move(on_done), true,
                                                   content_type.view());
}

// ---- settings and the device search ----

namespace {

std::mutex& route_cfg_write_lock() {
  static std::mutex m;
  return m;
}

void route_set_sys_cfg(TIYM_NET_DM& dm, const ByteString& data) {
  ByteString server = json_get(data, "serverURL");
  if (server.empty()) return;
  if (last_char(server.view()) != '/') server = server + "/";
  const ByteString login = json_get(data, "loginURL");
  dm.config_string();  // read from the file when nothing is held yet
  // The text and the file change together: two settings at once are written one after
  // the other, the file ending as the text does.
  std::lock_guard<std::mutex> one(route_cfg_write_lock());
  dm.edit_urls([&](TIYM_NET_DM_Urls& u) {
    u.base = server;
    u.login = login;
  });
  ByteString changed;
  dm.edit_RT([&](TIYM_NET_DM_RT& rt) {
    json_set_str(rt.rt_config_string, "baseUrl", server);
    json_set_str(rt.rt_config_string, "loginUrl", login);
    changed = rt.rt_config_string;
  });
  const ByteString file = dm.get_paths().index_config_file;
  force_dir(extract_file_path(file.view()));
  if (!route_replace_file(file, changed.view())) {
    debug_log(ByteString("net-dm"), ByteString("set_sys_cfg: cannot write ") + file, ByteString());
  }
}

}  // namespace

ByteString TIYM_NET_DM::dev_searching(const ByteString& dev_types, int32_t timeout_msec) {
  return TZV_Dev_Searchor::devSearching(dev_types.view(), timeout_msec);
}

}  // namespace qelt
