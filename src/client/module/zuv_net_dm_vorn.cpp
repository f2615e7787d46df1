// The "vorn" route: the page connects, drives and closes the overlay client, and fetches
// over the overlay, streaming through an uplink connector with a file cache for complete
// bodies. Also the client's events into the page and the connectors' socket factory.
//
// Threads: commands run on the web server's workers side by side. The facade sits in the
// module's shared slot; a command takes it once and holds it to its end, so a "close" or
// "dologout" meanwhile only takes it out of the slot. "connect" and "close" are
// serialised among themselves so two connects never make two clients.
#include "client/module/zuv_net_dm_vorn.h"

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/module/zuv_net_dm.h"
#include "foundation/digest/yq_encoder_base64.h"
#include "foundation/json/ex_funcs_json.h"
#include "foundation/system/ex_funcs_file.h"
#include "foundation/system/ex_funcs_summary.h"
#include "foundation/text/ex_funcs_param.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/text/yq_encoder_utf8.h"
#include "foundation/threads/guarded_call.h"
#include "foundation/threads/yq_event_bus.h"
#include "http/server/iy_web_svr.h"
#include "http/server/yq_http_proxy_file.h"
#include "overlay/core/lib_vorn_cli_interface.h"
#include "overlay/core/vorn_cli_main_dm.h"
#include "overlay/core/yq_http_svr_proxy_v3_kcp_udp.h"

namespace qelt {

namespace {

constexpr std::string_view kVornNoClient = "{\"ret\":-9, \"error\": \"connect vorn_cli first\"}";
constexpr std::string_view kVornNoClientTasks = "error:connect vorn_cli first";
// Stored in rq.code once the web server has taken the proxy: the reply then comes through that
// proxy and the command itself returns an empty string.
constexpr int32_t kVornCodeUplink = 999;
constexpr int32_t kVornCodeNoUplink = 505;
constexpr size_t kVornCacheKeyMin = 6;
constexpr size_t kVornRangeMin = 6;  // a range text must be longer than this to count
constexpr int32_t kVornPostOldTimeout = 60;

// Created on first use and never deleted, so a worker still running while the process shuts down
// does not lock a destroyed mutex.
std::mutex& vorn_connect_m() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// Trims every byte from 0 to 32, so the "\r" left by splitting at "\n" goes too. The cast keeps
// bytes above 127 from counting as negative and being trimmed.
std::string_view vorn_trim_low(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) < 33) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) < 33) s.remove_suffix(1);
  return s;
}

// Gives the proxy to the web server to answer on socketHandle. False means nothing was handed
// over, so the caller may still answer in another way; vorn_http_get then goes on from the cache
// to the overlay.
bool vorn_hand_over(TIYM_NET_DM& dm, int32_t socketHandle, std::shared_ptr<IHttp_Uplink_Proxy> up) {
  if (!up) return false;
  const std::shared_ptr<TIYM_web_svr> svr = dm.get_web_svr();
  if (!svr) return false;
  svr->ProxyResponse(socketHandle, std::move(up));
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Text rules

ByteString vorn_request_range(std::string_view head) {
  while (!head.empty()) {
    const size_t lf = head.find('\n');
    const std::string_view line = head.substr(0, lf);
    head = lf == std::string_view::npos ? std::string_view() : head.substr(lf + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // The name must match as a whole: "Range: bytes=0-99\r" gives "bytes=0-99", while "If-Range:
    // x" is passed over.
    if (same_text(vorn_trim_low(line.substr(0, colon)), "range")) return ByteString(vorn_trim_low(line.substr(colon + 1)));
  }
  return ByteString();
}

bool vorn_cache_key_ok(std::string_view key) noexcept {
  if (key.size() < kVornCacheKeyMin) return false;
  for (const char ch : key) {
    const auto c = static_cast<unsigned char>(ch);
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

ByteString vorn_cache_file(const ByteString& temp_path, std::string_view key) {
  // The check comes first because substr(5, 2) throws on a key shorter than 5. "abcdefgh" gives
  // "de/fg/abcdefgh.cah"; a key of the least length, "abcdef", gives a one-letter second folder,
  // "de/f/abcdef.cah". No separator is put after temp_path.
  if (!vorn_cache_key_ok(key)) return ByteString();
  std::string f = temp_path.str();
  f.append(key.substr(3, 2)).append("/").append(key.substr(5, 2)).append("/").append(key).append(".cah");
  return ByteString(f);
}

ByteString vorn_device_range(const ByteString& range, std::string_view head) {
  // Both ends of a byte range count, so 0-524287 is 524288 bytes, 512 * 1024. A range with its own
  // end, such as "bytes=0-99", or with a later start passes unchanged.
  if (same_text(range.view(), "bytes=0-") && pos_text("lavf/", head) == 0) return ByteString("bytes=0-524287");
  return range;
}

ByteString vorn_device_headers(const ByteString& page_lines, const ByteString& range) {
  ByteString h = page_lines;
  if (!range.empty()) {
    h += "\nrange: ";
    h += range;
  }
  // Replaced until none is left: "\n\n\n" needs two passes.
  for (;;) {
    ByteString next = replace_text(h, "\n\n", "\n", true);
    // Each replaced pair shortens the text by one byte, so an equal size means no pair was left.
    // An empty line inside the block would end the headers early.
    if (next.size() == h.size()) return h;
    h = std::move(next);
  }
}

ByteString vorn_fix_url(const ByteString& url) { return replace_text(url, "%2F", "/", false); }

ByteString vorn_header_names(std::string_view lines) {
  std::string out;
  while (!lines.empty()) {
    const size_t lf = lines.find('\n');
    const std::string_view line = lines.substr(0, lf);
    lines = lf == std::string_view::npos ? std::string_view() : lines.substr(lf + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!out.empty()) out += ",";
    out.append(vorn_trim_low(line.substr(0, colon)));
  }
  return ByteString(out);
}

// ---------------------------------------------------------------------------------------
// The module's side

bool TIYM_NET_DM::bind_vorn_link() {
  std::vector<void*> table;
  return TVORN_Cli_class::load_vorn_static_link(vorn_cli_static_link_table(table));
}

std::shared_ptr<IUDP_Socket> TIYM_NET_DM::create_vudp_socket() {
  // Read at each call: a connector outliving "close" gets no socket.
  const std::shared_ptr<TVORN_Cli_class> cli = get_VORN_Cli();
  // The local copy keeps the facade alive through vudp_create2 even when a "close" empties the
  // slot meanwhile.
  return cli ? cli->vudp_create2() : nullptr;
}

void TIYM_NET_DM::on_sdn_cli_callback(int32_t type, int32_t subtype, const ByteString& name, const uint8_t* data,
                                      int32_t len) {
  guarded_call("TIYM_NET_DM.on_sdn_cli_callback", [&] {
    const std::string_view bytes =
        data != nullptr && len > 0 ? std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(len))
                                   : std::string_view();
    if (type == 20) {
      // The tag carries name, so the results of different requests can be told apart. The body may
      // hold arbitrary bytes and therefore travels as base64 inside the JSON.
      ByteString tag("_http_async_");
      tag += name;
      post_cmd("browser", "async_http", json_make({"p1", subtype, "tag", tag, "p2", base64_encode(bytes), "p2f", 1}),
               0);
    } else if (type > 0) {
      const ByteString ev(cp936_to_utf8(bytes));
      if (json_get(ev, "ev").view() == "login_ok") log_event("overlay", "joined: the node took this client's sign-in");
      post_cmd("browser", "on_sdn_cli_event", ev, 0);
    }
  });
}

ByteString TIYM_NET_DM::do_vorn_call(TIYM_Func_Request& rq) {
  const ByteString& prm = rq.params;
  // The parameters come as JSON or as query text: in "cmd=vudp_http_get&ck=..." the second lookup
  // finds the command.
  ByteString cmd = json_get(prm, "cmd");
  if (cmd.empty()) cmd = param_get(prm.view(), "cmd", "&", "=");
  const std::string_view c = cmd.view();

  if (same_text(c, "connect")) {
    ByteString r = vorn_connect(prm);
    // The parameters carry the session's token: the answer only.
    if (r.view() == "OK") {
      log_event("overlay", "connecting to the overlay");
    } else {
      log_event("error", "overlay connect failed: " + std::string(r.view().substr(0, 200)));
    }
    return r;
  }
  if (same_text(c, "close")) {
    log_event("overlay", "closed");
    std::lock_guard<std::mutex> g(vorn_connect_m());
    // Emptied before the client is switched off, so commands starting from here on no longer find
    // it. With no client at all the answer is still OK.
    std::shared_ptr<TVORN_Cli_class> cli = swap_VORN_Cli(nullptr);
    if (cli) {
      guarded_call("TIYM_NET_DM.vorn.close", [&] { cli->SetActive(false); });
      // A request still using it keeps it until that request ends.
      guarded_call("TIYM_NET_DM.vorn.free", [&] { cli.reset(); });
    }
    return ByteString("OK");
  }

  // The facade this command works with, held to its end.
  const std::shared_ptr<TVORN_Cli_class> cli = get_VORN_Cli();
  // Read once for the whole command. "vorn_cmd" asks only for a facade, active or not; the overlay
  // commands below need an active one.
  const bool active = cli && cli->Active();

  if (same_text(c, "vudp_tasks")) {
    if (!active) return ByteString(kVornNoClientTasks);
    const ByteString type = json_get(prm, "type");
    if (!text_in_array(type.view(), {"local-task-op", "local-task-all", "local-task-recv", "local-task-send"})) {
      return ByteString("error: params of type");
    }
    return cli->vudp_tasks(prm.view());
  }
  if (same_text(c, "vorn_cmd")) {
    if (!cli) return ByteString();
    ByteString data = json_get(prm, "data");
    // The first word of data is the command's name and the rest its base64 argument: "go aGk="
    // calls conn_cli_cmd with "go" and "hi".
    const ByteString name = fetch_token(data, " ");
    ByteString answer = cli->conn_cli_cmd(name.view(), base64_decode(data.view()).view());
    // The auto-configuration script follows the local proxy service this may start or stop.
    note_vorn_cmd_answer(name, answer);
    return answer;
  }
  // Tested before the client is, so an unknown command gets the "not defined" answer whether or
  // not a client exists.
  const bool needs_client = text_in_array(c, {"ping", "vudp_http_get", "vudp_http_post", "vudp_http_post_old",
                                              "vudp_download", "vudp_upload"});
  if (!needs_client) {
    std::string r = "{\"ret\":-999,\"msg\":\"vorn func not defined.\",\"func\":\"";
    r += json_escape(cmd).str();
    r += "\",\"p\":\"";
    r += base64_encode(prm.view()).str();
    r += "\"}";
    return ByteString(r);
  }
  if (!active) return ByteString(kVornNoClient);

  if (same_text(c, "ping")) {
    (void)cli->ping(json_get(prm, "dest").view());
    return ByteString("OK");
  }
  if (same_text(c, "vudp_http_get")) return vorn_http_get(rq, cli);

  const ByteString url = vorn_fix_url(json_get(prm, "url"));
  const ByteString headers = base64_decode(json_get(prm, "headers").view());
  if (same_text(c, "vudp_http_post")) {
    const ByteString body = base64_decode(json_get(prm, "postData").view());
    // The connector gets its sockets through this callback, which holds a bare this: the module
    // must outlive the connectors it creates.
    std::shared_ptr<IHttp_Uplink_Proxy> up = TYQ_vuHttp_v3_proxy_connector::CreateHttpUplink(
        "post", url.view(), body.view(), headers.view(), [this] { return create_vudp_socket(); });
    rq.code = vorn_hand_over(*this, rq.socketHandle, std::move(up)) ? kVornCodeUplink : kVornCodeNoUplink;
    return ByteString();
  }
  if (same_text(c, "vudp_http_post_old")) {
    const ByteString body = base64_decode(json_get(prm, "postData").view());
    auto rtos = static_cast<int32_t>(json_get_int(prm, "rtos"));
    if (rtos < 1) rtos = kVornPostOldTimeout;
    // Unlike "vudp_http_post", the client's reply is this command's own return value; the socket
    // is not handed over and rq.code stays as it was.
    return cli->vudp_http_post(url.view(), headers.view(), body.data(), static_cast<int32_t>(body.size()), rtos);
  }
  if (same_text(c, "vudp_download")) {
    const int32_t r = cli->vudp_http_download(url.view(), headers.view(), json_get_simple(prm, "saveFile").view(),
                                              json_get(prm, "tag").view());
    return json_make({"ret", r, "info", r == -3 ? "internal call error." : ""});
  }
  // vudp_upload
  ByteString source = json_get_simple(prm, "sourFile");
  // A source holding a JSON array of names, such as ["a.txt","b.txt"], or one with the PATH@
  // prefix goes to the client as it is. Anything else is taken as a single file and must be found
  // here first.
  const bool is_list = source.view().find("[\"") != std::string_view::npos;
  const bool is_path = source.size() >= 5 && same_text(source.view().substr(0, 5), "PATH@");
  if (!is_list && !is_path) {
    ByteString found;
    if (!find_file_variant(source, found)) return ByteString("{\"ret\":-1,\"msg\":\"source file not found!\"}");
    source = found;
  }
  const int32_t r = cli->vudp_http_upload(url.view(), headers.view(), source.view(), json_get(prm, "tag").view(),
                                          json_get_int(prm, "offset"));
  return json_make({"ret", r, "msg", "upload task have started."});
}

ByteString TIYM_NET_DM::vorn_connect(const ByteString& prm) {
  std::lock_guard<std::mutex> g(vorn_connect_m());
  std::shared_ptr<TVORN_Cli_class> cli = get_VORN_Cli();
  if (!cli && !bind_vorn_link()) return ByteString("Lib load error!");
  const ByteString p = base64_decode(json_get(prm, "data").view());
  if (cli && cli->SameParams(p.view())) {
    // Read before SetActive(true), after which the earlier state is lost. For a client that was
    // already active, login_ok is raised here by hand, so a page that connects again gets the
    // event although no new client is built.
    const bool was_active = cli->Active();
    cli->SetActive(true);
    if (was_active) {
      const std::string_view ev = "{\"ev\":\"login_ok\", \"tag\":\"connection\"}";
      on_sdn_cli_callback(101, 2, ByteString(), reinterpret_cast<const uint8_t*>(ev.data()),
                          static_cast<int32_t>(ev.size()));
    }
    return ByteString("OK");
  }
  if (cli) {
    std::shared_ptr<TVORN_Cli_class> old = swap_VORN_Cli(nullptr);
    // This reference must go before old is reset, or old.reset() could not free the facade here. A
    // request still holding the facade keeps it alive beyond this point.
    cli.reset();
    guarded_call("TIYM_NET_DM.vorn.replace", [&] { old.reset(); });
  }
  cli = std::make_shared<TVORN_Cli_class>(p.view());
  edit_RT([&](TIYM_NET_DM_RT& rt) { rt.vorn_cli_init_params = p; });
  // Set before SetActive(true), so events raised while the client starts already reach the page.
  // The callback holds a bare this, so the module must outlive the client.
  cli->set_on_sdn_cb_event([this](int32_t type, int32_t subtype, const ByteString& name, const uint8_t* data,
                                  int32_t len) { on_sdn_cli_callback(type, subtype, name, data, len); });
  cli->SetActive(true);
  // Put in the slot only after it is switched on; until then other commands find no client. The OK
  // below says that the client was started, while the sign-in is reported by the login_ok event.
  swap_VORN_Cli(cli);
  return ByteString("OK");
}

ByteString TIYM_NET_DM::vorn_http_get(TIYM_Func_Request& rq, const std::shared_ptr<TVORN_Cli_class>& cli) {
  const ByteString& prm = rq.params;
  const std::string_view head = rq.headers.view();
  const ByteString key = param_get(prm.view(), "ck", "&", "=");
  const int64_t z = param_get_int(prm.view(), "sz", "&");
  const ByteString page_range = vorn_request_range(head);
  // Only a key of safe characters names a file; any other is fetched without the cache.
  ByteString cache_name;
  // A cache file stands for a complete body, so a request with a range gets no cache name.
  if (page_range.empty()) cache_name = vorn_cache_file(get_paths().temp_path, key.view());
  // sz is the least size the file must have: with sz=1000 a file of 1000 bytes is served, and with
  // one of 999 the body is fetched over the overlay. Without a positive sz the file is not served,
  // but cache_name still goes to the connector below.
  if (!cache_name.empty() && z > 0 && file_size(cache_name) >= z) {
    std::shared_ptr<IHttp_Uplink_Proxy> up;
    guarded_call("TIYM_NET_DM.vorn.cache", [&] { up = TYQ_Http_proxy_from_file::CreateProxylink(cache_name); });
    if (vorn_hand_over(*this, rq.socketHandle, std::move(up))) {
      rq.code = kVornCodeUplink;
      return ByteString();
    }
  }
  const ByteString u = base64_decode(param_get(prm.view(), "u", "&", "=").view());
  ByteString h = base64_decode(param_get(prm.view(), "h", "&", "=").view());
  // Checked after the cache, so a cached body is served even without a u.
  if (u.empty() || !cli) return ByteString("ERROR:URL");
  ByteString range;
  // A range text of 1 to 6 bytes, such as "bytes=", is not passed on; since page_range was not
  // empty, the cache stays out of that request as well.
  if (page_range.size() > kVornRangeMin) {
    range = vorn_device_range(page_range, head);
    cache_name.clear();
  }
  h = vorn_device_headers(h, range);
  const ByteString url = vorn_fix_url(u);
  debug_log(ByteString("vudp-http-get"),
            ByteString("requ: url=") + url.view() + ", headers== " + vorn_header_names(h.view()).view(), ByteString());
  std::shared_ptr<IHttp_Uplink_Proxy> up = TYQ_vuHttp_v3_proxy_connector::CreateHttpUplink_AndCache(
      "get", url.view(), "", h.view(), cache_name, [this] { return create_vudp_socket(); });
  rq.code = vorn_hand_over(*this, rq.socketHandle, std::move(up)) ? kVornCodeUplink : kVornCodeNoUplink;
  return ByteString();
}

}  // namespace qelt
