#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "overlay/yq_socks_cli.h"
#include "support/nginx_peer.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace qelt {
namespace yq_socks_cli_peers_net_test {

// An HTTP GET through the uplink; the answer's body (empty when it did not come whole).
std::string get_through(TYQ_Socks_uplink_mix_conn& up, const std::string& path, size_t body_size) {
  std::vector<int32_t> events;
  up.Set_Conn_Event([&](ISocks_uplink_socket*, int32_t code) { events.push_back(code); });
  up.Open();
  if (!testing::wait_for([&] {
        up.Execute();
        return !events.empty();
      }, std::chrono::seconds(20)) || events.front() != 1)
    return "";
  const std::string req = "GET " + path + " HTTP/1.0\r\n\r\n";
  if (up.Write_Data(req.data(), static_cast<int32_t>(req.size())) != static_cast<int32_t>(req.size()))
    return "";
  std::string got;
  testing::wait_for([&] {
    up.Execute();
    char b[65536];
    for (;;) {
      const int32_t n = up.Read_Data(b, sizeof b, 0);
      if (n <= 0) break;
      got.append(b, static_cast<size_t>(n));
    }
    const size_t head = got.find("\r\n\r\n");
    return head != std::string::npos && got.size() >= head + 4 + body_size;
  }, std::chrono::seconds(30));
  const size_t head = got.find("\r\n\r\n");
  return head == std::string::npos ? "" : got.substr(head + 4);
}

TEST(SocksUplinkPeers, ThroughMicrosocksWithAndWithoutCredentials) {
  if (!testing::program_on_path("microsocks")) GTEST_SKIP() << "microsocks is not installed";
  testing::NginxPeer nginx;
  ASSERT_GT(nginx.port(), 0);
  std::string body(1 << 20, '\0');
  for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<char>(i * 7 + (i >> 9));
  nginx.put("f.bin", body);
  struct Case {
    std::vector<std::string> extra_args;
    std::string cred;
  };
  const Case cases[] = {{{}, ""}, {{"-u", "bob", "-P", "s3cret"}, "bob:s3cret@"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cred);
    const int port = testing::free_loopback_port();
    std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
    argv.insert(argv.end(), c.extra_args.begin(), c.extra_args.end());
    testing::Child socks(argv);
    ASSERT_TRUE(testing::wait_for([&] {
      const int fd = testing::connect_loopback(port);
      if (fd >= 0) ::close(fd);
      return fd >= 0;
    }, std::chrono::seconds(10)));
    TYQ_Socks_uplink_mix_conn up;
    up.set_socks_url("tsocks5://" + c.cred + "127.0.0.1:" + std::to_string(port));
    up.Set_Server_Host("127.0.0.1:" + std::to_string(nginx.port()));
    EXPECT_TRUE(get_through(up, "/f.bin", body.size()) == body);
    up.Close();
  }
}

TEST(SocksUplinkPeers, MicrosocksRefusesWrongCredentials) {
  if (!testing::program_on_path("microsocks")) GTEST_SKIP() << "microsocks is not installed";
  const int port = testing::free_loopback_port();
  testing::Child socks({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "bob",
                        "-P", "s3cret"});
  ASSERT_TRUE(testing::wait_for([&] {
    const int fd = testing::connect_loopback(port);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }, std::chrono::seconds(10)));
  TYQ_Socks_uplink_mix_conn up;
  up.set_socks_url("tsocks5://bob:wrong@127.0.0.1:" + std::to_string(port));
  up.Set_Server_Host("127.0.0.1:9");
  std::vector<int32_t> events;
  up.Set_Conn_Event([&](ISocks_uplink_socket*, int32_t code) { events.push_back(code); });
  up.Open();
  ASSERT_TRUE(testing::wait_for([&] {
    up.Execute();
    return !events.empty();
  }, std::chrono::seconds(20)));
  EXPECT_NE(events.front(), 1);
  EXPECT_FALSE(up.Connected());
}

}  // namespace yq_socks_cli_peers_net_test
}  // namespace qelt
