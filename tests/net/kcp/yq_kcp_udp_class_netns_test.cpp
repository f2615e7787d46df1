// Our KCP servers on a host with several addresses, reached on a secondary one: two network
// namespaces the test makes, joined by a veth pair. The client host has 198.18.0.1; the
// server host has 198.18.0.2 (primary), 198.18.0.3 (secondary, the one the client is given)
// and 198.18.0.4 (a third, for a stranger). A server bound to every address must answer
// from the address each datagram reached, and the client must hear only the address the
// server answers from.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/kcp/yq_kcp_udp_class.h"
#include "net/kcp/yq_kcp_udp_class_svr.h"
#include "net/servers/yq_svr_socket_v3.h"
#include "net/sockets/yq_cli_socket_udp.h"
#include "net/sockets/yq_socket_basefunc.h"
#include "support/kcp_go_udp_peer.h"
#include "support/kcp_test_peers.h"
#include "support/mix_echo_conn.h"
#include "support/netns.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace qelt {
namespace yq_kcp_udp_class_netns_test {

using testing::ctl;
using testing::echo;
using testing::NetnsThread;
using testing::pattern;
using testing::wait_for;

bool ip_cmd(const std::vector<std::string>& args) {
  std::vector<std::string> cmd{"ip"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  return testing::run_command(cmd).exit_code == 0;
}

struct MultiAddressHosts {
  NetnsThread cli, svr;
  std::string why;
  MultiAddressHosts() {
    why = !cli.why().empty() ? cli.why() : svr.why();
    if (!why.empty()) return;
    bool up = false;
    cli.run([&] {
      up = ip_cmd({"link", "add", "vc", "type", "veth", "peer", "name", "vs", "netns", std::to_string(svr.tid())}) &&
           ip_cmd({"addr", "add", "198.18.0.1/24", "dev", "vc"}) && ip_cmd({"link", "set", "vc", "up"});
    });
    if (up) {
      svr.run([&] {
        // The first address added is the primary: the one the system picks to reach the
        // client when nothing says otherwise.
        up = ip_cmd({"addr", "add", "198.18.0.2/24", "dev", "vs"}) &&
             ip_cmd({"addr", "add", "198.18.0.3/24", "dev", "vs"}) &&
             ip_cmd({"addr", "add", "198.18.0.4/24", "dev", "vs"}) && ip_cmd({"link", "set", "vs", "up"});
      });
    }
    if (!up) why = "could not make the veth pair";
  }
};

// Either of our servers, echoing every byte, bound to every address of its host.
struct AnyServer {
  std::unique_ptr<TYQ_KCP_UDP_SVR> kcp;
  std::unique_ptr<TYQ_Socket_svr_New_mix> mix;
  explicit AnyServer(bool mixed) {
    if (mixed) {
      mix = std::make_unique<TYQ_Socket_svr_New_mix>();
      mix->set_ConnClass([] { return std::make_shared<testing::MixEchoConn>(); });
      mix->SetActive(true);
      return;
    }
    kcp = std::make_unique<TYQ_KCP_UDP_SVR>();
    kcp->onRead = [](TYQ_KCP_UDP_SVR_Conn* c, Tfifo_Mem_stream* in) {
      const ByteString all = in->asString(0);
      in->Delete(static_cast<int32_t>(all.size()));
      c->sendString(all.view());
    };
    kcp->SetActive(true);
  }
  ~AnyServer() {
    if (mix) mix->SetActive(false);
    if (kcp) kcp->SetActive(false);
  }
  int32_t port() { return mix ? mix->Listen_port() : kcp->Listen_port(); }
};

// The next datagram and its sender's address, "" when none comes.
std::string next_from(TYQ_UDP_SVR_Socket& s, std::string& from) {
  char buf[2048];
  ByteString ip;
  int32_t port = 0;
  const int32_t n = s.ReadData(buf, sizeof buf, 10000, &ip, &port);
  from = std::string(ip.view());
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(KcpSecondaryAddressNetns, ServersAnswerFromTheAddressReachedAndOurClientFollows) {
  MultiAddressHosts net;
  if (!net.why.empty()) GTEST_SKIP() << net.why;
  for (const bool mixed : {false, true}) {
    SCOPED_TRACE(mixed ? "mixed server" : "KCP server");
    std::unique_ptr<AnyServer> server;
    net.svr.run([&] { server = std::make_unique<AnyServer>(mixed); });
    const int32_t port = server->port();
    ASSERT_GT(port, 0);

    // By hand: every reply to a connect (and the mixed server's echo) leaves from the
    // secondary address it was sent to.
    TYQ_UDP_SVR_Socket raw;
    net.cli.run([&] { raw.SetActive(true); });
    ASSERT_TRUE(raw.Active());
    const std::string connect = ctl(1, 0x0101, 4242);
    ASSERT_EQ(raw.WriteDataTo(std::string_view("198.18.0.3"), port, connect.data(), 13), 13);
    for (int copy = 0; copy < 2; ++copy) {
      std::string from;
      const std::string d = next_from(raw, from);
      ASSERT_EQ(d.size(), 13u) << "copy " << copy;
      EXPECT_EQ(d.substr(0, 3), ctl(2, 0, 4242).substr(0, 3)) << "accepted, copy " << copy;
      EXPECT_EQ(d.substr(5), ctl(2, 0, 4242).substr(5)) << "of session 4242, copy " << copy;
      EXPECT_EQ(from, "198.18.0.3") << "copy " << copy;
    }
    if (mixed) {
      const std::string e = ctl(5, 0x0202, 1);
      raw.WriteDataTo(std::string_view("198.18.0.3"), port, e.data(), 13);
      std::string from;
      EXPECT_EQ(next_from(raw, from), e);
      EXPECT_EQ(from, "198.18.0.3");
    }

    // Our client reaches the server on the secondary address and echoes exactly.
    auto cli = std::make_unique<TYQ_KCP_UDP_Cli>(true);
    cli->set_ServerHost("198.18.0.3:" + std::to_string(port));
    net.cli.run([&] { cli->SetActive(true); });
    ASSERT_TRUE(wait_for([&] { return cli->connected(); })) << "dropped as foreign: " << cli->dropped_foreign();
    EXPECT_TRUE(echo(*cli, pattern(64 << 10, 11), std::chrono::seconds(60)));
    EXPECT_EQ(cli->dropped_foreign(), 0);

    // A close carrying the right session id from a third address of the server's host is
    // ignored: the client stays connected and still echoes.
    TYQ_UDP_SVR_Socket stranger;
    stranger.bind_host = ByteString("198.18.0.4");
    net.svr.run([&] { stranger.SetActive(true); });
    ASSERT_TRUE(stranger.Active());
    const std::string close = ctl(4, 0x0303, cli->session_id());
    stranger.WriteDataTo(std::string_view("198.18.0.1"), cli->local_port(), close.data(), 13);
    ASSERT_TRUE(wait_for([&] { return cli->dropped_foreign() == 1; }));
    EXPECT_TRUE(cli->connected());
    EXPECT_TRUE(echo(*cli, pattern(16 << 10, 12), std::chrono::seconds(60)));

    cli.reset();
    net.svr.run([&] {
      stranger.SetActive(false);
      server.reset();
    });
    raw.SetActive(false);
  }
}

// The Go port of KCP, bound to every address, answers from the primary one: our client
// learns that from its first accepted and echoes exactly; a stranger on a third address
// is still ignored.
TEST(KcpSecondaryAddressNetns, OurClientFollowsTheGoPortOfKcpAnsweringFromThePrimaryAddress) {
#ifndef QELT_KCP_GO_PEER
  GTEST_SKIP() << "Go or Debian's Go port of KCP is not installed";
#else
  MultiAddressHosts net;
  if (!net.why.empty()) GTEST_SKIP() << net.why;
  testing::KcpGoUdpPeer go;
  bool started = false;
  net.svr.run([&] { started = go.start(QELT_KCP_GO_PEER, {"udp-server", "0", "0.0.0.0"}); });
  ASSERT_TRUE(started);
  const int port = go.server_port();
  ASSERT_GT(port, 0);
  auto cli = std::make_unique<TYQ_KCP_UDP_Cli>(true);
  cli->set_ServerHost("198.18.0.3:" + std::to_string(port));
  net.cli.run([&] { cli->SetActive(true); });
  ASSERT_TRUE(wait_for([&] { return cli->connected(); })) << "dropped as foreign: " << cli->dropped_foreign();
  EXPECT_TRUE(echo(*cli, pattern(64 << 10, 13), std::chrono::seconds(60)));
  EXPECT_EQ(cli->dropped_foreign(), 0);

  TYQ_UDP_SVR_Socket stranger;
  stranger.bind_host = ByteString("198.18.0.4");
  net.svr.run([&] { stranger.SetActive(true); });
  const std::string close = ctl(4, 0x0404, cli->session_id());
  stranger.WriteDataTo(std::string_view("198.18.0.1"), cli->local_port(), close.data(), 13);
  ASSERT_TRUE(wait_for([&] { return cli->dropped_foreign() == 1; }));
  EXPECT_TRUE(echo(*cli, pattern(16 << 10, 14), std::chrono::seconds(60)));
  cli.reset();
  net.svr.run([&] { stranger.SetActive(false); });
  EXPECT_EQ(go.stop(), 0);
#endif
}

}  // namespace yq_kcp_udp_class_netns_test
}  // namespace qelt
