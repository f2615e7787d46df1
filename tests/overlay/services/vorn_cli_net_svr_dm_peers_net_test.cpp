#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "overlay/services/yq_socks_cli.h"
#include "overlay/socks_http_get.h"
#include "overlay/socks_proxy_server.h"
#include "support/nginx_peer.h"
#include "support/temp_tree.h"

namespace qelt {
namespace vorn_cli_net_svr_dm_peers_net_test {

using socks_test_support::ProxyServer;

std::string sha256_of(const std::string& path) {
  const auto r = testing::run_command({"sha256sum", path});
  return r.output.substr(0, 64);
}

// The destination of the ncat runs: takes exactly n bytes, then sends the file it was given
// and closes; prints its port, then "GOT <count> <sha256>" of what it took.
constexpr const char* kTakeThenSend = R"PY(
import hashlib, socket, sys
n = int(sys.argv[1]); send = open(sys.argv[2], "rb").read()
ls = socket.socket(); ls.bind(("127.0.0.1", 0)); ls.listen(1)
print("PORT", ls.getsockname()[1], flush=True)
c, _ = ls.accept()
got = b""
while len(got) < n:
    d = c.recv(65536)
    if not d: break
    got += d
c.sendall(send)
c.close()
print("GOT", len(got), hashlib.sha256(got).hexdigest(), flush=True)
)PY";

std::string patterned(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (auto& ch : s) {
    seed = seed * 1103515245u + 12345u;
    ch = static_cast<char>(seed >> 24);
  }
  return s;
}

TEST(SocksProxyConnPeers, NcatThroughSocks4And5CarriesBothWays) {
  if (!testing::program_on_path("ncat")) GTEST_SKIP() << "ncat is not installed";
  testing::TempDir dir;
  const std::string up = patterned(1 << 20, 7);
  const std::string down = patterned(768 << 10, 9);
  testing::write_file(dir.path() + "/up.bin", up);
  testing::write_file(dir.path() + "/down.bin", down);
  const std::string up_sha = sha256_of(dir.path() + "/up.bin");
  ProxyServer proxy;
  ASSERT_GT(proxy.svr.Listen_port(), 0);
  struct Case {
    const char* type;
    const char* auth;  // "" none
  };
  const Case cases[] = {{"socks4", ""}, {"socks5", ""}, {"socks5", "alice:pw"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.auth);
    testing::Child dest({"/usr/bin/python3", "-c", kTakeThenSend, std::to_string(up.size()),
                         dir.path() + "/down.bin"});
    const std::string port_line = dest.read_line();
    ASSERT_EQ(port_line.rfind("PORT ", 0), 0u) << port_line;
    // --no-shutdown: the end of ncat's input is no close of its own; it ends when the
    // destination's close comes through the proxy.
    std::string cmd = "exec ncat --no-shutdown --proxy " + proxy.addr() + " --proxy-type " + c.type;
    if (*c.auth) cmd += std::string(" --proxy-auth ") + c.auth;
    cmd += " 127.0.0.1 " + port_line.substr(5) + " <\"$0/up.bin\" >\"$0/got.bin\"";
    const auto r = testing::run_command({"sh", "-c", cmd, dir.path()});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(dest.read_line(), "GOT " + std::to_string(up.size()) + " " + up_sha);
    EXPECT_TRUE(testing::read_file(dir.path() + "/got.bin").value_or("") == down);
  }
}

// Our own uplink over KCP to the proxy's KCP side (the same port as its TCP side), in the
// variant and in SOCKS 5 with credentials.
TEST(SocksProxyConnPeers, MixUplinkOverKcpReachesTheDestination) {
  testing::NginxPeer nginx;
  ASSERT_GT(nginx.port(), 0);
  const std::string body = socks_test_support::patterned_body(1 << 20);
  nginx.put("k.bin", body);
  ProxyServer proxy;
  ASSERT_GT(proxy.svr.Listen_port(), 0);
  const std::string port = std::to_string(proxy.svr.Listen_port());
  struct Case {
    std::string url;
    bool must_auth;  // the proxy asks for credentials: the client's are checked
  };
  const Case cases[] = {{"usocks6://127.0.0.1:" + port, false},
                        {"usocks5://127.0.0.1:" + port, false},
                        {"usocks5://alice:pw@127.0.0.1:" + port, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    proxy.handler.set_must_auth(c.must_auth);
    TYQ_Socks_uplink_mix_conn up;
    up.set_socks_url(c.url);
    up.Set_Server_Host("127.0.0.1:" + std::to_string(nginx.port()));
    EXPECT_TRUE(socks_test_support::get_through(up, "/k.bin", body.size()) == body);
    EXPECT_EQ(up.socket_type(), st_udp);
    up.Close();
  }
  // Wrong credentials end in a refusal, not a connection.
  TYQ_Socks_uplink_mix_conn bad;
  bad.set_socks_url("usocks5://alice:no@127.0.0.1:" + port);
  bad.Set_Server_Host("127.0.0.1:" + std::to_string(nginx.port()));
  std::vector<int32_t> events;
  EXPECT_TRUE(socks_test_support::get_through(bad, "/k.bin", body.size(), &events).empty());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), -1);
}

}  // namespace vorn_cli_net_svr_dm_peers_net_test
}  // namespace qelt
