// The KCP client over real UDP sockets against an independent server: Debian's Go port of
// KCP with a control-datagram shim (tools/kcp_go_peer udp-server), which echoes every
// message. A relay between them drops, delays and reorders datagrams by a seeded draw.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "net/kcp/yq_kcp_udp_class.h"
#include "support/kcp_go_udp_peer.h"
#include "support/udp_relay.h"
#include "support/wait.h"

namespace qelt {
namespace yq_kcp_udp_class_net_test {

using testing::KcpGoUdpPeer;
using testing::SimLinkConfig;
using testing::UdpRelay;
using testing::wait_for;

std::string pattern(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Sends data through the client and waits until the echo has come back whole.
void echo_exchange(TYQ_KCP_UDP_Cli& cli, const std::string& data) {
  std::string back;
  size_t sent = 0;
  char buf[65536];
  ASSERT_TRUE(wait_for(
      [&] {
        while (sent < data.size()) {
          const int32_t n = cli.SendData(data.data() + sent, static_cast<int32_t>(std::min<size_t>(65536, data.size() - sent)));
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
        for (int32_t n; (n = cli.readData(buf, sizeof buf)) > 0;) back.append(buf, static_cast<size_t>(n));
        return back.size() >= data.size();
      },
      std::chrono::seconds(120)))
      << "echoed " << back.size() << " of " << data.size();
  EXPECT_TRUE(back == data) << "the echo differs";
}

TEST(KcpClientGoPeer, ExactEchoDirectAndThroughALossyReorderingRelay) {
#ifndef QELT_KCP_GO_PEER
  GTEST_SKIP() << "Go or Debian's Go port of KCP is not installed: no independent server to test against";
#else
  struct Case {
    const char* name;
    double loss;
    uint32_t delay, jitter;
    size_t bytes;
  } cases[] = {
      {"direct", 0, 0, 0, 2 << 20},
      {"5% loss, reordering", 0.05, 3, 4, 256 << 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KcpGoUdpPeer server;
    ASSERT_TRUE(server.start(QELT_KCP_GO_PEER, {"udp-server"}));
    const int server_port = server.server_port();
    ASSERT_GT(server_port, 0);
    std::unique_ptr<UdpRelay> relay;
    int port = server_port;
    if (c.loss > 0) {
      relay = std::make_unique<UdpRelay>(server_port, SimLinkConfig{c.loss, 0, c.delay, c.jitter, 7},
                                         SimLinkConfig{c.loss, 0, c.delay, c.jitter, 8});
      port = relay->port();
    }
    TYQ_KCP_UDP_Cli cli(true);
    cli.set_ServerHost("127.0.0.1:" + std::to_string(port));
    int connected = 0;
    cli.onConnected = [&](TYQ_KCP_UDP_Cli*, int32_t code) { connected += code == 0; };
    cli.SetActive(true);
    ASSERT_TRUE(wait_for([&] { return cli.connected(); }, std::chrono::seconds(30)));
    echo_exchange(cli, pattern(c.bytes, c.bytes));
    if (relay) {
      EXPECT_GT(relay->dropped(), 0u);
    }
    EXPECT_EQ(cli.dropped_foreign(), 0);
    // A close that names the session: the server answers with one, the client goes off.
    cli.close();
    EXPECT_TRUE(wait_for([&] { return !cli.Active(); }, std::chrono::seconds(30)));
    EXPECT_EQ(connected, 1);
  }
#endif
}

}  // namespace
}  // namespace qelt
