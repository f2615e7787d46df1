// The "proxy", "link" and "udf" routes.
#include <exception>
#include <memory>
#include <string>

#include "client/module/zuv_net_dm.h"
#include "client/module/zuv_net_dm_login.h"
#include "foundation/digest/yq_encoder_base64.h"
#include "foundation/json/ex_funcs_json.h"
#include "foundation/system/ex_funcs_file.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/text/yq_encoder_utf8.h"
#include "foundation/threads/guarded_call.h"
#include "foundation/threads/yq_event_bus.h"
#include "http/client/yq_http_cli_v3.h"
#include "http/client/yq_rkhttp_cli_base.h"
#include "http/server/iy_web_svr.h"
#include "http/server/yq_http_proxy_file.h"
#include "http/server/yq_http_svr_proxy.h"
#include "storage/keyvalue/zuv_local_db.h"

namespace qelt {

namespace {

constexpr int32_t kCodeNoUplink = 505;
constexpr int32_t kCodeNotFound = 404;
constexpr const char* kFileNotFound = "file not found";
// Linked files up to this size are answered from memory; larger ones are streamed.
constexpr int64_t kLinkInlineMax = 65'536;
constexpr size_t kLinkIdLen = 20;

// The page's sign-in headers for url: only on the service's own origin.
ByteString proxy_login_headers(TIYM_NET_DM& dm, std::string_view url) {
  const TIYM_NET_DM_RT rt = dm.get_RT();
  if (rt.login_headers.empty()) return ByteString();
  if (!same_origin_as_base(url, dm.get_urls().base.view())) return ByteString();
  return rt.login_headers;
}

// The sign-in headers (where they may go) + CR LF + the page's own lines.
ByteString proxy_headers(TIYM_NET_DM& dm, std::string_view url, const ByteString& page_lines) {
  return proxy_login_headers(dm, url) + "\r\n" + page_lines.view();
}

// Hands the connection to the uplink; false when there is none or no server to take it.
bool proxy_hand_over(TIYM_NET_DM& dm, int32_t socketHandle, std::shared_ptr<IHttp_Uplink_Proxy> up) {
  if (!up) return false;
  const std::shared_ptr<TIYM_web_svr> svr = dm.get_web_svr();
  if (!svr) return false;
  svr->ProxyResponse(socketHandle, std::move(up));
  return true;
}

ByteString with_base(TIYM_NET_DM& dm, const ByteString& url) {
  return replace_text(url, "$base$", dm.get_urls().base.view(), false);
}

}  // namespace

bool same_origin_as_base(std::string_view url, std::string_view base) {
  const ByteString origin = http_url_origin(url);
  return !origin.empty() && origin == http_url_origin(base);
}

ByteString zuv_proxy_call(TIYM_NET_DM& dm, int32_t socketHandle, const ByteString& params, const ByteString& headers,
                          int32_t& code) {
  const ByteString url = with_base(dm, json_get(params, "url"));
  const bool post = same_text(json_get(params, "method").view(), "post");
  const ByteString header = json_get(params, "header");
  if (starts_text2(url.view(), "http://", "https://")) {
    const ByteString body = base64_decode(json_get(params, "data").view());
    std::shared_ptr<IHttp_Uplink_Proxy> up = TYQ_Http_proxy_connector::CreateHttpUplink(
        post ? "post" : "get", url.view(), body.view(), proxy_headers(dm, url.view(), header).view());
    // A far server that cannot be reached gives the page the same status as an uplink
    // that cannot be made, rather than a connection closed without an answer.
    if (auto* c = dynamic_cast<TYQ_Http_proxy_connector*>(up.get())) c->unreached_code = kCodeNoUplink;
    code = proxy_hand_over(dm, socketHandle, std::move(up)) ? TIYM_web_svr::kCodeProxied : kCodeNoUplink;
    return ByteString();
  }
  if (starts_text(url.view(), "rkhttp://")) {
    const ByteString address = dm.get_params().rkhttp_proxy;
    if (post) return rkhttp_post(address.view(), url.view(), base64_decode(json_get(params, "data").view()).view());
    return rkhttp_get(address.view(), url.view());
  }
  if (starts_text2(url.view(), "ws://", "wss://")) {
    // "ws://" put before an http(s) address names the matching ws(s) address.
    const ByteString ws = replace_text(url, "ws://http", "ws", false);
    std::shared_ptr<IHttp_Uplink_Proxy> up = TYQ_webSocket_proxy_connector::CreateWsUplink(
        ws.view(), proxy_headers(dm, ws.view(), header).view(), headers.view());
    // No uplink answers 505, as for http: the page reads a status, while claiming the
    // hand-over (999) with nothing to hand over would leave the request unanswered.
    code = proxy_hand_over(dm, socketHandle, std::move(up)) ? TIYM_web_svr::kCodeProxied : kCodeNoUplink;
    return ByteString();
  }
  code = kCodeNotFound;
  return ByteString();
}

ByteString zuv_link_url(TIYM_NET_DM& dm, int32_t socketHandle, const ByteString& params, int32_t& code) {
  const ByteString url = with_base(dm, base64_decode(params.view()));
  const std::shared_ptr<TIYM_Local_DB> store = TIYM_Local_DB::Default();
  ByteString stored = store ? store->Get(sha1_text(url.view())) : ByteString();
  if (stored.len() > 1) return stored;
  if (starts_text2(url.view(), "http://", "https:/")) {
    std::shared_ptr<IHttp_Uplink_Proxy> up =
        TYQ_Http_proxy_connector::CreateHttpUplink("get", url.view(), "", proxy_login_headers(dm, url.view()).view());
    if (proxy_hand_over(dm, socketHandle, std::move(up))) {
      code = TIYM_web_svr::kCodeProxied;
      return ByteString();
    }
    code = kCodeNotFound;
    return ByteString(kFileNotFound);
  }
  if (starts_text(url.view(), "u2f://")) {
    const ByteString id(url.view().substr(6, kLinkIdLen));
    const ByteString entry = store ? store->Get(ByteString("url2file.") + id.view()) : ByteString();
    const ByteString file = json_get(entry, "file");
    const int64_t size = file.empty() ? 0 : file_size(file);
    if (size <= 0) {
      code = kCodeNotFound;
      return ByteString(kFileNotFound);
    }
    if (size > kLinkInlineMax) {
      std::shared_ptr<IHttp_Uplink_Proxy> up;
      guarded_call("TIYM_NET_DM.link", [&] { up = TYQ_Http_proxy_from_file::CreateProxylink(file); });
      if (proxy_hand_over(dm, socketHandle, std::move(up))) {
        code = TIYM_web_svr::kCodeProxied;
        return ByteString();
      }
      code = kCodeNotFound;
      return ByteString(kFileNotFound);
    }
    ByteString content;
    if (!guarded_call("TIYM_NET_DM.link", [&] { content = file_to_text(file); }) || content.empty()) {
      code = kCodeNotFound;
      return ByteString(kFileNotFound);
    }
    return content;
  }
  return stored;
}

ByteString zuv_udf_call(const ByteString& params, int32_t& code) {
  const auto func_id = static_cast<uint16_t>(json_get_int(params, "func_id"));
  const auto p1 = static_cast<int32_t>(json_get_int(params, "p1"));
  const ByteString p2 = json_get(params, "p2");
  const ByteString p3 = json_get(params, "p3");
  const char* r = call_func(func_id, p1, p2.c_str(), p3.c_str());
  code = 200;
  return TYQ_UTF8::Decode(ByteString(r ? r : ""));
}

ByteString TIYM_NET_DM::do_proxy_call(TIYM_Func_Request& rq) {
  return zuv_proxy_call(*this, rq.socketHandle, rq.params, rq.headers, rq.code);
}

ByteString TIYM_NET_DM::do_link_url(TIYM_Func_Request& rq) {
  return zuv_link_url(*this, rq.socketHandle, rq.params, rq.code);
}

ByteString TIYM_NET_DM::do_udf_call(TIYM_Func_Request& rq) { return zuv_udf_call(rq.params, rq.code); }

}  // namespace qelt
