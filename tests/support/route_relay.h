// The local web server whose function routes hand the browser's connection to an uplink,
// for the uplinks' tests and benchmarks: make() gives the uplink of each "/@func/<name>"
// call (name, params, the request's head); a call it gives none for is answered
// "no uplink".
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "http/server/iy_web_svr.h"
#include "http/server/yq_websockets_newcore.h"

namespace qelt::testing {

class RouteRelay {
 public:
  using Make = std::function<std::shared_ptr<IHttp_Uplink_Proxy>(const std::string& name, const std::string& params,
                                                                 const std::string& headers)>;
  // root: the folder its static files come from (none when empty).
  explicit RouteRelay(Make make, const std::string& root = "") {
    if (!root.empty()) web_.SetRootFilePath(ByteString(root));
    web_.on_func_call = [this, make](int32_t handle, const ByteString& name, const ByteString& params,
                                     const ByteString& headers, int32_t& code) {
      std::shared_ptr<IHttp_Uplink_Proxy> up = make(name.str(), params.str(), headers.str());
      if (!up) return ByteString("no uplink");
      web_.ProxyResponse(handle, up);
      code = TIYM_web_svr::kCodeProxied;
      return ByteString();
    };
    web_.SetActive(true);
  }
  ~RouteRelay() { web_.SetActive(false); }
  RouteRelay(const RouteRelay&) = delete;
  RouteRelay& operator=(const RouteRelay&) = delete;

  int port() const { return web_.Listen_Port(); }
  std::string url(const std::string& route) const {
    return "http://127.0.0.1:" + std::to_string(port()) + "/@func/" + route;
  }
  // The most bytes a relaying connection has queued for its browser now.
  int32_t relay_output() {
    int32_t most = 0;
    std::shared_ptr<TYQ_New_HTTP_Server> core = web_.svr();
    if (!core) return 0;
    core->ForEachConn(
        [&](TYQ_TCP_Socket_svr_conn* c, int64_t, bool&) {
          auto* w = dynamic_cast<TYQ_WS_Conn*>(c);
          if (w && w->State() == TYQ_WS_Conn::kRelaying) most = std::max(most, w->out_buf_data_len());
        },
        0);
    return most;
  }

 private:
  TIYM_web_svr web_;
};

}  // namespace qelt::testing
