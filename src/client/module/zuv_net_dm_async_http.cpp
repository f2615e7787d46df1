// The page's asynchronous HTTP calls: a POST through the process's request pool or
// through the overlay client, its answer coming back to the page as the event
// "async_http". The call itself runs on the main thread (queued by the bridge); the pool
// answers on its own loop thread and only posts a bus event.
#include <memory>
#include <string>

#include "client/module/zuv_net_dm.h"
#include "client/module/zuv_net_dm_login.h"
#include "foundation/digest/yq_encoder_base64.h"
#include "foundation/json/ex_funcs_json.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/threads/yq_event_bus.h"
#include "http/client/yq_http_new_cli.h"
#include "overlay/core/lib_vorn_cli_interface.h"

namespace qelt {

namespace {

constexpr std::string_view kAsyncTagPrefix = "_http_async_";

}  // namespace

void TIYM_NET_DM::http_async_call(const ByteString& json) {
  ByteString url = json_get(json, "url");
  ByteString headers = json_get(json, "headers");
  const ByteString data = json_get(json, "Data");
  const ByteString tag = json_get(json, "tagId");
  const auto timeout = static_cast<int32_t>(json_get_int(json, "timeout"));
  if (url.size() >= 6 && same_text(url.view().substr(0, 6), "$base$")) {
    const ByteString base = get_urls().base;
    url = replace_text(url, "$base$", base.view(), false);
    // "$base$" followed by "@host" or "\@host" names another host: the sign-in headers go
    // only where the request really goes to the service.
    if (same_origin_as_base(url.view(), base.view())) {
      ByteString h = get_RT().login_headers;
      h += "\r\n";
      h += headers;
      headers = std::move(h);
    }
  }
  if (url.size() >= 7 && (same_text(url.view().substr(0, 7), "http://") || same_text(url.view().substr(0, 7), "https:/"))) {
    const std::shared_ptr<TYQ_HTTP_Cli_Pool_new> pool = TYQ_HTTP_Cli_Pool_new::Default_Pool();
    if (!pool) return;
    // The module of the process answers, whichever call set the handler last.
    pool->set_on_http_ret_func2([](const ByteString&, const ByteString&, const ByteString&, const ByteString& body,
                                   const ByteString& userData, int32_t code) {
      if (TIYM_NET_DM* dm = get_net_dm()) dm->on_http_async_done(code, body, userData);
    });
    pool->Add_Http_Request("POST", url.view(), data.view(), headers.view(), tag.view(), 0, timeout);
  } else if (url.size() >= 8 && same_text(url.view().substr(0, 8), "vuhttp:/")) {
    vuhttp_async_call("POST", url, headers, data, tag, timeout);
  }
}

void TIYM_NET_DM::vuhttp_async_call(const ByteString& method, const ByteString& url, const ByteString& headers,
                                    const ByteString& data, const ByteString& tag, int32_t timeout_sec) {
  if (const std::shared_ptr<TVORN_Cli_class> cli = get_VORN_Cli()) {
    cli->vudp_http_async(method.view(), url.view(), headers.view(), data.view(), tag.view(), timeout_sec);
  }
}

void TIYM_NET_DM::on_http_async_done(int32_t code, const ByteString& body, const ByteString& userData) {
  ByteString tag(kAsyncTagPrefix);
  tag += userData;
  post_cmd("browser", "async_http", json_make({"p1", code, "tag", tag, "p2", base64_encode(body.view()), "p2f", 1}), 0);
}

}  // namespace qelt
