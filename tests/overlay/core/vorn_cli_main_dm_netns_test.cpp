// The client core through its API over the fake server node, in network namespaces of the
// test's own: the node holds a tap device as a group member, so the kernel on the tap's
// side (198.18.0.1 and .3) is a peer of the card (198.18.0.2). Log-in and the device
// configuration, the control request of "is_more" while frames keep flowing, pings both
// ways, the inbound and outbound frame filters, the socket functions against socat, KCP on
// a card socket, and two cores exchanging datagrams. Needs root.
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "foundation/digest/yq_encoder_sha1_ex.h"
#include "foundation/json/ex_funcs_json.h"
#include "http/messages/http_constants.h"
#include "net/kcp/yq_kcp_udp_class.h"
#include "net/kcp/yq_kcp_udp_class_svr.h"
#include "overlay/card/tap_linux.h"
#include "overlay/core/vorn_cli_main_dm.h"
#include "overlay/node_rpc_peer.h"
#include "overlay/overlay_test_constants.h"
#include "overlay/tap_harness.h"
#include "overlay/vorn_cli_harness.h"
#include "overlay/vorn_cli_netns_core.h"
#include "support/fake_server_node.h"
#include "support/kcp_test_peers.h"
#include "support/netns.h"
#include "support/scope_exit.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace qelt {
namespace vorn_cli_main_dm_netns_test {

using overlay_test_support::NodeRpcPeer;
using overlay_test_support::ScopedTestOverlay;
using vorn_cli_harness::ip4;
using vorn_cli_netns_core::card_has;
using vorn_cli_netns_core::card_ips;
using vorn_cli_netns_core::CoreNet;
using vorn_cli_netns_core::kCardMac;
using vorn_cli_netns_core::kList;
using vorn_cli_netns_core::kTap;
using vorn_cli_netns_core::kTapMac;

// A packet socket on the tap, in the namespace: it puts frames on the wire as the kernel
// sends them (the node reads them from the tap and relays them to the card) and sees the
// frames the node writes to the tap.
class TapWire {
 public:
  void open() {
    fd_.reset(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL)));
    sockaddr_ll a{};
    a.sll_family = AF_PACKET;
    a.sll_protocol = htons(ETH_P_ALL);
    a.sll_ifindex = static_cast<int>(::if_nametoindex(kTap));
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd_.reset();
  }
  bool ok() const { return fd_.get() >= 0; }
  bool send(const std::vector<uint8_t>& f) {
    return ::send(fd_.get(), f.data(), f.size(), 0) == static_cast<ssize_t>(f.size());
  }
  // Frames that came in from the tap since the last call.
  std::vector<std::vector<uint8_t>> take() {
    std::vector<std::vector<uint8_t>> out;
    uint8_t buf[4096];
    for (;;) {
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) break;
      if (from.sll_pkttype == PACKET_OUTGOING) continue;
      out.emplace_back(buf, buf + n);
    }
    return out;
  }

 private:
  UniqueFd fd_;
};

#define QELT_CORE_UP(net, configured)             \
  do {                                            \
    const std::string why = (net).up(configured); \
    if ((net).skip) GTEST_SKIP() << why;          \
    ASSERT_EQ(why, "");                           \
  } while (0)

TEST(VornCliNetns, LoginConfigurationAndIsMoreOffThePump) {
  CoreNet net;
  QELT_CORE_UP(net, false);
  // Log-in: the node answered "auth"; the service's notice reaches the callback.
  ASSERT_TRUE(testing::wait_for([&] { return net.core()->sdn()->logged_in(); }, std::chrono::seconds(30)));
  ASSERT_TRUE(net.node->push_text("#on_login_ok", R"({"token_id":"tok-7"})"));
  ASSERT_TRUE(testing::wait_for([&] { return net.events.count(101, 2) == 1; }, std::chrono::seconds(30)));
  {
    std::lock_guard<std::mutex> g(net.events.m);
    EXPECT_EQ(net.events.list.back().name, "");
    EXPECT_EQ(net.events.list.back().data, R"({"ev":"login_ok","tag":"connection"})");
  }
  const char* state = vorn_cli_state(net.h, 0);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(json_get_int(ByteString(std::string_view(state)), "ret"), 1);
  EXPECT_EQ(json_get(ByteString(std::string_view(state)), "mac").str(), mac_to_text(kCardMac).str());

  // An empty list: the fallback address.
  net.node->push_text("vpn_x_dev_cfg2", R"({"ret":1,"state":1,"vpn_list":[]})");
  const std::regex fallback(R"(169\.254\.10\.1[0-9][0-9])");
  ASSERT_TRUE(testing::wait_for([&] {
    const auto l = card_ips(net.h);
    return !l.empty() && std::regex_match(l[0].IP_Str.str(), fallback);
  }, std::chrono::seconds(30)));
  // Mode 10 gives the main address, another mode one more.
  net.node->push_text("vpn_x_dev_cfg2", std::string(R"({"ret":1,"state":1,"vpn_list":)") + kList + "}");
  ASSERT_TRUE(testing::wait_for([&] { return card_has(net.h, "198.18.0.2", 0) && card_has(net.h, "198.18.1.2", 8); },
                                std::chrono::seconds(30)));

  // "is_more": the control request goes to the node's TCP side and is held there.
  net.node->push_text("vpn_x_dev_cfg2", std::string(R"({"ret":1,"state":1,"is_more":1,"vpn_list":)") + kList + "}");
  ASSERT_TRUE(testing::wait_for([&] { return net.rpc->got_request(); }, std::chrono::seconds(30)));
  EXPECT_EQ(net.rpc->request.url.str(), "get_dev_x_vpn_det");
  EXPECT_EQ(net.rpc->request.body.str(), "dev_sn=SN-N1,mode=1,");
  // Meanwhile the pump reads and answers: the kernel's ping comes back, and the answer
  // has not.
  testing::CommandResult ping;
  net.ns.run([&] { ping = testing::run_command({"ping", "-n", "-c", "2", "-W", "10", "198.18.0.2"}); });
  EXPECT_EQ(ping.exit_code, 0) << ping.output;
  EXPECT_EQ(net.core()->more_requests_done(), 0);
  EXPECT_FALSE(card_has(net.h, "198.18.2.2", 9));
  net.rpc->release();
  ASSERT_TRUE(testing::wait_for([&] { return net.core()->more_requests_done() == 1; }, std::chrono::seconds(30)));
  EXPECT_TRUE(card_has(net.h, "198.18.2.2", 9));
  EXPECT_TRUE(net.core()->sdn()->NC_binder.group_snapshot(9).has_value());
}

TEST(VornCliNetns, PingsBothWaysAndTheFrameFilters) {
  CoreNet net;
  QELT_CORE_UP(net, true);
  testing::CommandResult ping;
  net.ns.run([&] { ping = testing::run_command({"ping", "-n", "-c", "1", "-W", "10", "198.18.0.2"}); });
  EXPECT_EQ(ping.exit_code, 0) << ping.output;

  // The card learns both kernel addresses from the first pings (ARP only) ...
  const char* list = R"([ "198.18.0.1", "198.18.0.3" ])";
  int n = 0;
  ASSERT_TRUE(testing::wait_for([&] {
    if (n++ % 300 == 0) vorn_cli_ping(net.h, list);
    int known = 0;
    for (const TYQ_ARP_Rec& r : net.core()->card()->arp_nodes())
      known += r.IP == ip4("198.18.0.1") || r.IP == ip4("198.18.0.3") ? 1 : 0;
    return known == 2;
  }, std::chrono::seconds(30)));
  // ... then one ping call sends one echo request to each.
  std::unique_ptr<testing::Child> shark;
  net.ns.run([&] {
    shark = std::make_unique<testing::Child>(std::vector<std::string>{
        "tshark", "-n", "-l", "-i", kTap, "-f", "icmp[icmptype] == icmp-echo", "-a", "duration:5", "-T", "fields",
        "-e", "ip.src", "-e", "ip.dst"});
  });
  ASSERT_TRUE(shark->started());
  // It names the interface first and says so again once packets are really taken.
  for (std::string line; (line = shark->read_line()).find("Capture started") == std::string::npos;) {
    ASSERT_FALSE(line.empty()) << "tshark did not start";
  }
  EXPECT_EQ(vorn_cli_ping(net.h, list), 1);
  const std::string seen = shark->read_to_end();
  std::vector<std::string> requests;
  for (size_t at = 0; (at = seen.find("198.18.0.2\t", at)) != std::string::npos; ++at)
    requests.push_back(seen.substr(at, seen.find('\n', at) - at));
  EXPECT_EQ(requests, (std::vector<std::string>{"198.18.0.2\t198.18.0.1", "198.18.0.2\t198.18.0.3"})) << seen;

  TapWire wire;
  net.ns.run([&] { wire.open(); });
  ASSERT_TRUE(wire.ok());
  std::shared_ptr<TYQ_Vorn_cli> core = net.core();
  const int32_t idx = vudp_create(net.h, 4000);
  ASSERT_GE(idx, 1);
  using namespace vorn_cli_harness;
  // Inbound: IGMP is dropped, UDP passes, an ARP request without a target reaches the card
  // with the group's address as its target (and the card answers it).
  std::vector<uint8_t> igmp = ip_frame(kCardMac, 2, "198.18.0.1", "198.18.0.2");
  std::vector<uint8_t> udp = udp_frame(kCardMac, "198.18.0.1", "198.18.0.2", 5000, 4000, "through");
  std::vector<uint8_t> arp = arp_frame(1, kCardMac, "198.18.0.77", 0);
  for (auto* f : {&igmp, &udp, &arp}) std::memcpy(f->data() + 6, kTapMac.data(), 6);
  std::memcpy(arp.data() + TYQ_Ether_ARP_PKT::src_mac, kTapMac.data(), 6);
  const int64_t dropped0 = core->frames_in_dropped();
  ASSERT_TRUE(wire.send(igmp));
  ASSERT_TRUE(testing::wait_for([&] { return core->frames_in_dropped() > dropped0; }, std::chrono::seconds(30)));
  ASSERT_TRUE(wire.send(udp));
  char b[32] = {};
  uint32_t from = 0;
  int32_t port = 0;
  ASSERT_TRUE(testing::wait_for([&] { return vudp_recv_from(net.h, idx, &from, &port, b, sizeof b) == 7; },
                                std::chrono::seconds(30)));
  EXPECT_EQ(std::string(b, 7), "through");
  EXPECT_EQ(from, ip4("198.18.0.1"));
  EXPECT_EQ(port, 5000);
  ASSERT_TRUE(wire.send(arp));
  bool answered = false;
  ASSERT_TRUE(testing::wait_for([&] {
    for (const auto& f : wire.take()) {
      uint16_t op = 0;
      uint32_t target = 0;
      if (!arp_frame_op(ByteSpan(f.data(), f.size()), op) || op != 2) continue;
      std::memcpy(&target, f.data() + TYQ_Ether_ARP_PKT::target_ip, 4);
      answered |= target == ip4("198.18.0.77");
    }
    return answered;
  }, std::chrono::seconds(30)));

  // Outbound: 33:33 and 01:00:5e frames of the card never leave; a unicast one does.
  std::vector<uint8_t> v6(60, 0);
  const uint8_t v6_dst[6] = {0x33, 0x33, 0, 0, 0, 1};
  std::memcpy(v6.data(), v6_dst, 6);
  std::memcpy(v6.data() + 6, kCardMac.data(), 6);
  v6[12] = 0x86;
  v6[13] = 0xDD;
  std::vector<uint8_t> mcast = udp_frame(TByte6{0x01, 0x00, 0x5E, 0x00, 0x00, 0xFB}, "198.18.0.2", "224.0.0.251", 5353,
                                         5353, "mdns");
  std::vector<uint8_t> marker = udp_frame(kTapMac, "198.18.0.2", "198.18.0.1", 4000, 9, "marker-frame");
  for (auto* f : {&mcast, &marker}) std::memcpy(f->data() + 6, kCardMac.data(), 6);
  wire.take();
  const int64_t out_dropped0 = core->frames_out_dropped();
  ASSERT_EQ(core->card()->send_frame(v6.data(), static_cast<int32_t>(v6.size())), 60);
  ASSERT_EQ(core->card()->send_frame(mcast.data(), static_cast<int32_t>(mcast.size())),
            static_cast<int32_t>(mcast.size()));
  ASSERT_EQ(core->card()->send_frame(marker.data(), static_cast<int32_t>(marker.size())),
            static_cast<int32_t>(marker.size()));
  std::vector<std::vector<uint8_t>> in;
  ASSERT_TRUE(testing::wait_for([&] {
    for (auto& f : wire.take()) in.push_back(std::move(f));
    for (const auto& f : in) {
      if (f == marker) return true;
    }
    return false;
  }, std::chrono::seconds(30)));
  EXPECT_EQ(core->frames_out_dropped() - out_dropped0, 2);
  for (const auto& f : in) {
    EXPECT_FALSE(f[0] == 0x33 && f[1] == 0x33);
    EXPECT_FALSE(f[0] == 0x01 && f[1] == 0x00 && f[2] == 0x5E);
  }
}

TEST(VornCliNetns, SocketFunctionsAgainstSocatEcho) {
  CoreNet net;
  QELT_CORE_UP(net, true);
  std::unique_ptr<testing::Child> socat;
  net.ns.run([&] {
    socat = std::make_unique<testing::Child>(
        // A child per datagram, each echoed on its own (a listening socat would join datagrams that
        // came before it answered).
        // In the test's session (see ChildSession): the test waits 30 s for its echo.
        std::vector<std::string>{"socat", "UDP4-RECVFROM:7000,bind=198.18.0.1,fork", "PIPE"}, true,
        testing::ChildSession::shared);
  });
  ASSERT_TRUE(socat->started());
  const int32_t idx = vudp_create(net.h, 0);
  ASSERT_GE(idx, 1);
  const std::string msg = "echo through the card";
  char b[64] = {};
  uint32_t from = 0;
  int32_t port = 0;
  int tries = 0;
  int32_t got = 0;
  // The first datagrams may go before the kernel's MAC is known, or before socat listens.
  ASSERT_TRUE(testing::wait_for([&] {
    if (tries++ % 100 == 0) vudp_send_to(net.h, idx, ip4("198.18.0.1"), 7000, msg.data(), static_cast<int32_t>(msg.size()));
    got = vudp_recv_from(net.h, idx, &from, &port, b, sizeof b);
    return got > 0;
  }, std::chrono::seconds(30)));
  EXPECT_EQ(std::string(b, static_cast<size_t>(got)), msg);
  EXPECT_EQ(from, ip4("198.18.0.1"));
  EXPECT_EQ(port, 7000);
  EXPECT_EQ(vudp_send_to(net.h, idx, ip4("198.18.0.1"), 7000, msg.data(), static_cast<int32_t>(msg.size())),
            static_cast<int32_t>(msg.size()));
  EXPECT_EQ(vudp_close(net.h, idx), 1);
  EXPECT_EQ(vudp_send_to(net.h, idx, ip4("198.18.0.1"), 7000, msg.data(), 1), -1);
  EXPECT_EQ(vudp_recv_from(net.h, idx, nullptr, nullptr, b, sizeof b), -1);
}

TEST(VornCliNetns, KcpOnACreate2SocketToOurKcpServer) {
  CoreNet net;
  QELT_CORE_UP(net, true);
  std::unique_ptr<TYQ_KCP_UDP_SVR> svr;
  const auto stop_svr = testing::ScopeExit([&] {
    if (svr) svr->SetActive(false);
  });
  net.ns.run([&] {
    svr = std::make_unique<TYQ_KCP_UDP_SVR>();
    svr->onRead = [](TYQ_KCP_UDP_SVR_Conn* c, Tfifo_Mem_stream* in) {
      const ByteString all = in->asString(0);
      in->Delete(static_cast<int32_t>(all.size()));
      c->sendString(all.view());
    };
    svr->SetActive(true);
  });
  ASSERT_GT(svr->Listen_port(), 0);
  TYQ_KCP_UDP_Cli kcp(true);
  void* h = net.h;
  kcp.func_on_create_udp = [h]() {
    std::shared_ptr<IUDP_Socket> s;
    vudp_create2(h, 0, &s);
    return s;
  };
  kcp.set_ServerHost("198.18.0.1:" + std::to_string(svr->Listen_port()));
  kcp.SetActive(true);
  const auto stop_kcp = testing::ScopeExit([&] { kcp.SetActive(false); });
  ASSERT_TRUE(testing::wait_for([&] { return kcp.connected(); }, std::chrono::seconds(30)));
  const std::string data = testing::pattern(size_t{4} << 20, 82);
  std::string got;
  size_t sent = 0;
  std::vector<char> buf(1 << 16);
  testing::wait_for([&] {
    if (!kcp.Active()) return true;
    while (sent < data.size()) {
      const int32_t n = kcp.SendData(data.data() + sent, static_cast<int32_t>(std::min<size_t>(1 << 16, data.size() - sent)));
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    for (int32_t n; (n = kcp.readData(buf.data(), static_cast<int32_t>(buf.size()))) > 0;)
      got.append(buf.data(), static_cast<size_t>(n));
    return got.size() >= data.size();
  }, std::chrono::seconds(300));
  EXPECT_EQ(got.size(), data.size());
  EXPECT_EQ(sha256_hex(got).str(), sha256_hex(data).str());
}

TEST(VornCliNetns, TwoCoresInTwoNamespacesExchangeDatagrams) {
  testing::NetnsThread a, b;
  if (!a.why().empty()) GTEST_SKIP() << a.why();
  ScopedTestOverlay overlay;
  std::unique_ptr<testing::FakeServerNode> node;
  void* ha = nullptr;
  void* hb = nullptr;
  const auto stop_all = testing::ScopeExit([&] {
    vorn_cli_close(ha);
    vorn_cli_close(hb);
    node.reset();
  });
  testing::CommandResult r;
  a.run([&] {
    r = testing::run_command({"ip", "link", "add", "qva", "type", "veth", "peer", "name", "qvb", "netns",
                              std::to_string(b.tid())});
    testing::run_command({"ip", "addr", "add", "198.18.9.1/24", "dev", "qva"});
    testing::run_command({"ip", "link", "set", "qva", "up"});
  });
  ASSERT_EQ(r.exit_code, 0) << r.output;
  b.run([&] {
    testing::run_command({"ip", "addr", "add", "198.18.9.2/24", "dev", "qvb"});
    testing::run_command({"ip", "link", "set", "qvb", "up"});
  });
  a.run([&] {
    testing::FakeNodeConfig c;
    c.bind_host = "198.18.9.1";
    c.port = 0;
    node = std::make_unique<testing::FakeServerNode>(c);
  });
  ASSERT_TRUE(node->ok());
  node->set_unanswered("get_dev_x_vpn");
  const std::string host = "198.18.9.1:" + std::to_string(node->port());
  a.run([&] {
    ha = vorn_cli_init((R"({"host":")" + host + R"(","dev_sn":"A","group":"7:main","ip_addr":"198.18.0.2/24"})").c_str(),
                       nullptr, nullptr);
  });
  b.run([&] {
    hb = vorn_cli_init((R"({"host":")" + host + R"(","dev_sn":"B","group":"7:main","ip_addr":"198.18.0.3/24"})").c_str(),
                       nullptr, nullptr);
  });
  ASSERT_NE(ha, nullptr);
  ASSERT_NE(hb, nullptr);
  ASSERT_TRUE(testing::wait_for([&] {
    auto ca = TYQ_Vorn_cli::hold(ha), cb = TYQ_Vorn_cli::hold(hb);
    return ca->sdn()->registered() && cb->sdn()->registered();
  }, std::chrono::seconds(30)));
  const int32_t ia = vudp_create(ha, 6000);
  const int32_t ib = vudp_create(hb, 0);
  ASSERT_GE(ia, 1);
  ASSERT_GE(ib, 1);
  char buf[32] = {};
  uint32_t from = 0;
  int32_t port = 0;
  int tries = 0;
  ASSERT_TRUE(testing::wait_for([&] {
    if (tries++ % 100 == 0) vudp_send_to(hb, ib, ip4("198.18.0.2"), 6000, "from b", 6);
    return vudp_recv_from(ha, ia, &from, &port, buf, sizeof buf) == 6;
  }, std::chrono::seconds(30)));
  EXPECT_EQ(std::string(buf, 6), "from b");
  EXPECT_EQ(from, ip4("198.18.0.3"));
  ASSERT_GT(port, 0);
  // A answers to where it came from.
  EXPECT_EQ(vudp_send_to(ha, ia, from, port, "from a", 6), 6);
  ASSERT_TRUE(testing::wait_for([&] { return vudp_recv_from(hb, ib, nullptr, nullptr, buf, sizeof buf) == 6; },
                                std::chrono::seconds(30)));
  EXPECT_EQ(std::string(buf, 6), "from a");
}

#undef QELT_CORE_UP

}  // namespace vorn_cli_main_dm_netns_test
}  // namespace qelt
