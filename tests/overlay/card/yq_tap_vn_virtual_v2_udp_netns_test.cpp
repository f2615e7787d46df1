// The card's datagram sockets against the kernel through the tap harness (a namespace of
// the test's own, kernel 198.18.0.1, card 198.18.0.2): a socat UDP echo, and our KCP
// client on a card socket against our KCP server on the kernel side. Needs root.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

#include "net/kcp/yq_kcp_udp_class.h"
#include "net/kcp/yq_kcp_udp_class_svr.h"
#include "overlay/tap_harness.h"
#include "overlay/vtap_test_frames.h"
#include "support/kcp_go_udp_peer.h"
#include "support/kcp_test_peers.h"
#include "support/scope_exit.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace qelt {
namespace yq_tap_vn_virtual_v2_udp_netns_test {

using testing::TapHarness;

TEST(VTapUdpNetns, SocatEchoAnswersACardSocket) {
  if (!testing::program_on_path("socat")) GTEST_SKIP() << "socat missing: scripts/setup installs it";
  TapHarness h;
  if (!h.why().empty()) GTEST_SKIP() << h.why();
  std::unique_ptr<testing::Child> socat;
  h.ns().run([&] {
    socat = std::make_unique<testing::Child>(
        std::vector<std::string>{"socat", "UDP-LISTEN:9000,bind=198.18.0.1,fork", "PIPE"});
  });
  ASSERT_TRUE(socat->started());
  const auto cleanup = testing::ScopeExit([&] {
    ::kill(-socat->pid(), SIGTERM);  // its forked copies too: it leads its own group
    socat->wait();
  });
  auto s = h.card().Create_UDP_Client();
  s->SetActive(true);
  ASSERT_TRUE(s->Active());
  const std::string msg = "echo me";
  // The first sends may meet an unknown neighbour (0): the card asks and a later one goes.
  char buf[64];
  uint32_t ip = 0, port = 0;
  int32_t got = 0;
  ASSERT_TRUE(testing::wait_for(
      [&] {
        if (got <= 0) s->send_to("198.18.0.1:9000", msg.data(), static_cast<int32_t>(msg.size()));
        const bool any = testing::wait_for([&] { return (got = s->recv_from(buf, sizeof buf, ip, port)) > 0; },
                                           std::chrono::milliseconds(300));
        return any;
      },
      std::chrono::seconds(20)));
  // socat echoes through a pipe: sends that reached it before its first answer come back
  // joined in one datagram, each whole.
  const std::string reply(buf, static_cast<size_t>(got));
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(reply.size() % msg.size(), 0u) << reply;
  for (size_t at = 0; at < reply.size(); at += msg.size()) EXPECT_EQ(reply.substr(at, msg.size()), msg) << reply;
  EXPECT_EQ(ip, testing::vtap_ip4(198, 18, 0, 1));
  EXPECT_EQ(port, 9000u);
}

// Our KCP client over a card socket against our KCP server on the kernel's side, echoing.
// Full 1,360-byte KCP datagrams need the interface's MTU above the card's 1,380: the card
// does not reassemble fragments.
void kcp_echo_through_tap(double loss, size_t bytes) {
  TapHarness h;
  if (!h.why().empty()) GTEST_SKIP() << h.why();
  ASSERT_EQ(h.sh({"ip", "link", "set", "qtap0", "mtu", "1400"}).exit_code, 0);
  std::unique_ptr<TYQ_KCP_UDP_SVR> svr;
  h.ns().run([&] {
    svr = std::make_unique<TYQ_KCP_UDP_SVR>();
    svr->onRead = [](TYQ_KCP_UDP_SVR_Conn* c, Tfifo_Mem_stream* in) {
      const ByteString all = in->asString(0);
      in->Delete(static_cast<int32_t>(all.size()));
      c->sendString(all.view());
    };
    svr->SetActive(true);
  });
  const auto stop_svr = testing::ScopeExit([&] { svr->SetActive(false); });
  ASSERT_GT(svr->Listen_port(), 0);
  if (loss > 0) h.set_loss(loss, 20260);

  TYQ_KCP_UDP_Cli cli(true);
  cli.func_on_create_udp = [&h]() -> std::shared_ptr<IUDP_Socket> {
    auto s = h.card().Create_UDP_Client();
    if (s) s->SetActive(true);
    return s;
  };
  cli.set_ServerHost("198.18.0.1:" + std::to_string(svr->Listen_port()));
  cli.SetActive(true);
  const auto stop_cli = testing::ScopeExit([&] { cli.SetActive(false); });
  ASSERT_TRUE(testing::wait_for([&] { return cli.connected(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(testing::echo(cli, testing::pattern(bytes, 63), std::chrono::seconds(240)));
  if (loss > 0) {
    EXPECT_GT(h.lost(), 0);
  }
}

// QELT_KCP_BIG=1 makes it 100 MiB each way (minutes under ASan; its speed is the benchmark
// row card_kcp_100mib).
size_t kcp_bytes() { return std::getenv("QELT_KCP_BIG") ? size_t{100} << 20 : size_t{2} << 20; }

TEST(VTapUdpNetns, KcpThroughTheCardEchoesExactly) { kcp_echo_through_tap(0, kcp_bytes()); }

TEST(VTapUdpNetns, KcpThroughTheCardAtFivePercentLoss) { kcp_echo_through_tap(0.05, size_t{2} << 20); }

// The Go port of KCP on the kernel's side, as the independent peer. Its datagrams are up
// to 1,400 bytes: the interface's MTU goes to 1,500.
TEST(VTapUdpNetns, KcpThroughTheCardAgainstTheGoPort) {
#ifndef QELT_KCP_GO_PEER
  GTEST_SKIP() << "Go or Debian's Go port of KCP is not installed";
#else
  TapHarness h;
  if (!h.why().empty()) GTEST_SKIP() << h.why();
  ASSERT_EQ(h.sh({"ip", "link", "set", "qtap0", "mtu", "1500"}).exit_code, 0);
  testing::KcpGoUdpPeer go;
  bool started = false;
  h.ns().run([&] { started = go.start(QELT_KCP_GO_PEER, {"udp-server", "0", "198.18.0.1"}); });
  ASSERT_TRUE(started);
  const int port = go.server_port();
  ASSERT_GT(port, 0);
  TYQ_KCP_UDP_Cli cli(true);
  cli.func_on_create_udp = [&h]() -> std::shared_ptr<IUDP_Socket> {
    auto s = h.card().Create_UDP_Client();
    if (s) s->SetActive(true);
    return s;
  };
  cli.set_ServerHost("198.18.0.1:" + std::to_string(port));
  cli.SetActive(true);
  const auto stop_cli = testing::ScopeExit([&] { cli.SetActive(false); });
  ASSERT_TRUE(testing::wait_for([&] { return cli.connected(); }, std::chrono::seconds(30)));
  // A peer that falls silent for 9.5 s ends the client's link: when that fails the echo,
  // the note tells a peer that never got a processor from one that stopped answering.
  EXPECT_TRUE(testing::echo(cli, testing::pattern(size_t{2} << 20, 64), std::chrono::seconds(240))) << go.sched_note();
#endif
}

}  // namespace yq_tap_vn_virtual_v2_udp_netns_test
}  // namespace qelt
