// The local proxy as the tests run it: the mixed TCP and KCP server on 127.0.0.1 (or the
// address given) with a proxy connection per client, sharing one handler. Accepted credentials: none, a SOCKS 4
// user "bob", or "alice" with "pw".
#pragma once

#include <memory>
#include <string>

#include "overlay/services/vorn_cli_net_svr_dm.h"

namespace qelt::socks_test_support {

struct ProxyServer {
  TYQ_Socks_svr_handler handler;
  TYQ_Socket_svr_New_mix svr;
  explicit ProxyServer(int workers = 20, const char* bind_ip = "127.0.0.1") {
    handler.on_socks_auth = [](int32_t, const ByteString& user, const ByteString& pass) {
      return user.empty() || user == "bob" || (user == "alice" && pass == "pw");
    };
    svr.bind_ip = ByteString(bind_ip);
    svr.set_MaxThreadCount(workers);
    svr.set_ConnClass([this] { return std::make_shared<TVORN_PX_svr_conn>(&handler); });
    svr.SetActive(true);
  }
  ~ProxyServer() { svr.SetActive(false); }
  std::string addr() const { return svr.bind_ip.str() + ":" + std::to_string(svr.Listen_port()); }
};

}  // namespace qelt::socks_test_support
