#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "foundation/system/posix_io.h"
#include "overlay/socks_proxy_server.h"
#include "support/scope_exit.h"
#include "support/tcp_loopback.h"

namespace qelt {
namespace yq_socks_svr_base_net_test {

// A client asking the proxy for a name that reads as "127.0.0.1, port P2" followed by a
// list separator, at another port P1: the proxy must refuse it, and nothing may reach the
// listener on P2.
TEST(SocksNamesNet, AListForANameNeverReachesItsPort) {
  sockaddr_in a{};
  const int ls = testing::bind_loopback(SOCK_STREAM, a);
  ASSERT_GE(ls, 0);
  testing::ScopeExit close_ls([&] { close_fd(ls); });
  ASSERT_EQ(::listen(ls, 16), 0);
  const std::string p2 = std::to_string(ntohs(a.sin_port));
  const int p1 = testing::free_loopback_port();
  ASSERT_GT(p1, 0);
  socks_test_support::ProxyServer proxy(2);
  ASSERT_GT(proxy.svr.Listen_port(), 0);

  for (const char* sep : {";", ",", "|", "\xA3\xBB"}) {
    const std::string name = "127.0.0.1:" + p2 + sep;
    for (const bool socks5 : {true, false}) {
      SCOPED_TRACE(std::string(socks5 ? "SOCKS 5 " : "SOCKS 4a ") + ::testing::PrintToString(name));
      const int fd = testing::connect_loopback(proxy.svr.Listen_port());
      ASSERT_GE(fd, 0);
      testing::ScopeExit close_fd_guard([&] { close_fd(fd); });
      std::vector<uint8_t> req;
      if (socks5) {
        req = {5, 1, 0, 5, 1, 0, 3, static_cast<uint8_t>(name.size())};
        req.insert(req.end(), name.begin(), name.end());
        req.push_back(static_cast<uint8_t>(p1 >> 8));
        req.push_back(static_cast<uint8_t>(p1));
      } else {
        req = {4, 1, static_cast<uint8_t>(p1 >> 8), static_cast<uint8_t>(p1), 0, 0, 0, 1, 0};
        req.insert(req.end(), name.begin(), name.end());
        req.push_back(0);
      }
      ASSERT_TRUE(write_all(fd, req.data(), req.size()));
      const std::string got = testing::read_n(fd, socks5 ? 12 : 8);
      if (socks5) {
        ASSERT_EQ(got, std::string("\x05\x00\x05\x04\x00\x01\0\0\0\0\0\0", 12));
      } else {
        ASSERT_EQ(got, std::string("\x00\x5B\0\0\0\0\0\0", 8));
      }
      // Then the proxy ends the connection.
      EXPECT_EQ(testing::read_n(fd, 1), "");
      pollfd p{ls, POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, 0), 0) << "a connection reached port " << p2;
    }
  }
}

}  // namespace yq_socks_svr_base_net_test
}  // namespace qelt
