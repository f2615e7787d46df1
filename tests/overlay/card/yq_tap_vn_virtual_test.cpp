// The first virtual card with frames written byte by byte: its neighbour slots, gateway
// rule and sockets, and its minimal TCP on the test clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "overlay/card/yq_tap_vn_virtual.h"
#include "overlay/vtap_tcp_peer.h"
#include "support/test_clock.h"

namespace qelt {
namespace yq_tap_vn_virtual_test {

using testing::Frame;
using testing::kTcpCardIp;
using testing::kTcpCardMac;
using testing::kTcpPeerIp;
using testing::kTcpPeerMac;
using testing::tcp_bytes;
using testing::vtap_arp;
using testing::vtap_drain;
using testing::vtap_get_ip;
using testing::vtap_ip4;
using testing::vtap_ipv4;
using Card = yq_tap_vn_virtual::TYQ_Tap_Drivers_virtual;

constexpr uint8_t SYN = kTCP_SYN, ACK = kTCP_ACK, FIN = kTCP_FIN;

// The card on 10.9.0.2/24 with its console caught.
struct FirstCard {
  FirstCard() {
    card.set_mac_addr("02:00:00:00:00:02");
    card.set_ip_address("10.9.0.2", "255.255.255.0");
    card.set_console([this](std::string_view l) { lines.emplace_back(l); });
    card.SetActive(true);
  }
  ~FirstCard() { card.SetActive(false); }
  void in(const Frame& f) { card.Write_Data(f.data(), static_cast<int32_t>(f.size())); }
  void learn_peer() { in(vtap_arp(2, kTcpPeerMac, kTcpPeerIp, kTcpCardIp, kTcpCardMac)); }
  void tcp_in(const Frame& seg) { in(vtap_ipv4(kTcpCardMac, kTcpPeerMac, 6, kTcpPeerIp, kTcpCardIp, seg)); }
  // The TCP segments the card queued.
  std::vector<testing::OutSeg> out() { return testing::tcp_segments_of(vtap_drain(card)); }
  Card card;
  std::vector<std::string> lines;
};

TEST(FirstVirtualCard, CreateNewGivesItWithItsFixedMtu) {
  auto d = TYQ_Tap_Drivers_base::CreateNew(true);
  auto* card = dynamic_cast<Card*>(d.get());
  ASSERT_NE(card, nullptr);
  card->params.MTU_Length = 1380;
  card->params.Static_IP_Addr = "10.9.0.2";
  card->SetActive(true);
  EXPECT_EQ(card->params.MTU_Length, 1300);
  EXPECT_EQ(card->get_local_ip(), kTcpCardIp);  // taken from the parameters
  EXPECT_EQ(card->params.TunTap_mode, "virtual");
  card->SetActive(false);
}

// ARP: answered only for the card's address; replies learned only from its subnet, into
// the slot of the last octet; the gateway's reply also gives the gateway's MAC.
TEST(FirstVirtualCard, NeighbourSlotsAndTheGatewayRule) {
  FirstCard k;
  k.in(vtap_arp(1, kTcpPeerMac, kTcpPeerIp, vtap_ip4(10, 9, 0, 3)));
  EXPECT_TRUE(vtap_drain(k.card).empty());
  k.in(vtap_arp(1, kTcpPeerMac, kTcpPeerIp, kTcpCardIp));
  auto f = vtap_drain(k.card);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0][21], 2);
  EXPECT_EQ(vtap_get_ip(f[0], 28), kTcpCardIp);
  EXPECT_FALSE(k.card.arp_node(1).Alive);  // requests teach nothing

  const TByte6 m77{0x02, 0, 0, 0, 0, 0x77};
  k.in(vtap_arp(2, m77, vtap_ip4(10, 9, 0, 77), kTcpCardIp, kTcpCardMac));
  k.in(vtap_arp(2, m77, vtap_ip4(10, 9, 1, 78), kTcpCardIp, kTcpCardMac));  // another subnet
  EXPECT_TRUE(k.card.arp_node(77).Alive);
  EXPECT_EQ(k.card.arp_node(77).mac, m77);
  EXPECT_FALSE(k.card.arp_node(78).Alive);

  // Outside the subnet: the gateway, asked for first, then used.
  auto s = k.card.Create_UDP_Client();
  s->SetActive(true);
  ASSERT_GT(s->SocketHandle(), 0);
  const uint32_t far = vtap_ip4(198, 19, 5, 5);
  EXPECT_EQ(s->send_to(far, 53, "q", 1), 0);
  k.card.set_gateway("10.9.0.1");
  EXPECT_EQ(s->send_to(far, 53, "q", 1), 0);
  f = vtap_drain(k.card);
  ASSERT_EQ(f.size(), 1u);  // none for gateway 0, then a request for 10.9.0.1
  EXPECT_EQ(f[0][21], 1);
  EXPECT_EQ(vtap_get_ip(f[0], 38), kTcpPeerIp);
  k.learn_peer();
  EXPECT_EQ(k.card.gw_mac(), kTcpPeerMac);
  EXPECT_EQ(s->send_to(far, 53, "q", 1), 1);
  f = vtap_drain(k.card);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_TRUE(std::equal(kTcpPeerMac.begin(), kTcpPeerMac.end(), f[0].begin()));
  EXPECT_EQ(vtap_get_ip(f[0], 30), far);
  s->SetActive(false);
}

TEST(FirstVirtualCard, DatagramsGoToTheSocketOfTheirPortButNotToNetBios) {
  FirstCard k;
  auto a = k.card.Create_UDP_SVR(5000);
  auto nb = k.card.Create_UDP_SVR(137);
  a->SetActive(true);
  nb->SetActive(true);
  ASSERT_TRUE(a->Active());
  ASSERT_TRUE(nb->Active());
  auto twin = k.card.Create_UDP_SVR(5000);
  twin->SetActive(true);
  EXPECT_FALSE(twin->Active());  // the port is held
  k.in(vtap_ipv4(kTcpCardMac, kTcpPeerMac, 17, kTcpPeerIp, kTcpCardIp, testing::vtap_udp_payload(40000, 5000, "hi")));
  k.in(vtap_ipv4(kTcpCardMac, kTcpPeerMac, 17, kTcpPeerIp, kTcpCardIp, testing::vtap_udp_payload(40000, 137, "nb")));
  // A UDP length beyond the packet is refused.
  k.in(vtap_ipv4(kTcpCardMac, kTcpPeerMac, 17, kTcpPeerIp, kTcpCardIp, testing::vtap_udp_payload(1, 5000, "x", 200)));
  char buf[16];
  uint32_t ip = 0, port = 0;
  EXPECT_EQ(a->recv_from(buf, sizeof buf, ip, port), 2);
  EXPECT_EQ(std::string(buf, 2), "hi");
  EXPECT_EQ(ip, kTcpPeerIp);
  EXPECT_EQ(port, 40000u);
  EXPECT_EQ(a->recv_from(buf, sizeof buf, ip, port), 0);
  EXPECT_EQ(nb->recv_from(buf, sizeof buf, ip, port), 0);
  a->SetActive(false);
  nb->SetActive(false);
}

// A SYN to any port gets a SYN-ACK with window 26,800 and the fixed options; data is
// acknowledged with a window of 256; a FIN ends the session.
TEST(FirstVirtualCard, AnySynIsAnsweredAndDataAcknowledged) {
  FirstCard k;
  k.learn_peer();
  vtap_drain(k.card);
  k.tcp_in(tcp_bytes(40001, 4321, 5000, 0, SYN, 64240, testing::tcp_syn_opts()));
  auto o = k.out();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].flags, SYN | ACK);
  EXPECT_EQ(o[0].ack, 5001u);
  EXPECT_EQ(o[0].window, 26800);
  EXPECT_EQ(o[0].opts, std::vector<uint8_t>(yq_tap_vn_virtual::kSyn_Options.begin(), yq_tap_vn_virtual::kSyn_Options.end()));
  const uint32_t isn = o[0].seq;
  k.tcp_in(tcp_bytes(40001, 4321, 5001, isn + 1, ACK, 502));
  k.tcp_in(tcp_bytes(40001, 4321, 5001, isn + 1, ACK | kTCP_PSH, 502, {}, "hello"));
  o = k.out();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].ack, 5006u);
  EXPECT_EQ(o[0].window, 256);
  EXPECT_EQ(k.lines.back(), "TCP data-come! len=25");
  k.tcp_in(tcp_bytes(40001, 4321, 5006, isn + 1, FIN | ACK, 502));
  o = k.out();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].ack, 5007u);
  EXPECT_EQ(k.lines.back(), "cli_conn disconnected !");
}

// An active open repeats its SYN every 300 ms and fails after more than five tries.
TEST(FirstVirtualCard, ActiveOpenRepeatsItsSynThenFails) {
  testing::ManualClock clock;
  FirstCard k;
  k.learn_peer();
  auto& t = k.card.TCP_Base();
  const int32_t n = t.socket_create_cli(kTcpPeerIp, 80);
  ASSERT_GE(n, 1000);
  ASSERT_EQ(k.out().size(), 1u);
  for (int i = 1; i <= 5; ++i) {
    clock.advance(299);
    k.card.Execute();
    EXPECT_TRUE(k.out().empty()) << i;
    clock.advance(1);
    k.card.Execute();
    const auto o = k.out();
    ASSERT_EQ(o.size(), 1u) << i;
    EXPECT_EQ(o[0].flags, SYN);
    EXPECT_EQ(o[0].window, 26800);
    EXPECT_EQ(t.socket_query_state(n), kTCP_SYN_SENT);
  }
  clock.advance(300);
  k.card.Execute();
  EXPECT_TRUE(k.out().empty());
  EXPECT_EQ(t.socket_query_state(n), kTCP_OPEN_FAILED);
  EXPECT_EQ(k.lines.back(), "cli_conn connecte ERROR !");
}

// Once open the hook sends its GET; data goes once, in pieces of 1,360; a reset ends it.
TEST(FirstVirtualCard, OpenSessionSendsInPiecesOnce) {
  testing::ManualClock clock;
  FirstCard k;
  k.learn_peer();
  auto& t = k.card.TCP_Base();
  const int32_t n = t.socket_create_cli(kTcpPeerIp, 80);
  auto o = k.out();
  ASSERT_EQ(o.size(), 1u);
  const uint32_t isn = o[0].seq;
  k.tcp_in(tcp_bytes(80, o[0].sport, 9000, isn + 1, SYN | ACK, 65535, testing::tcp_syn_opts()));
  EXPECT_EQ(t.socket_query_state(n), kTCP_ESTABLISHED_ACTIVE);
  EXPECT_EQ(k.lines.back(), "cli_conn connected !");
  o = k.out();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0].flags, ACK);
  EXPECT_EQ(o[1].data, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(t.socket_write(n, std::string(3000, 'x').data(), 3000), 3000);
  o = k.out();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].data.size(), 1360u);
  EXPECT_EQ(o[1].data.size(), 1360u);
  EXPECT_EQ(o[2].data.size(), 280u);
  EXPECT_EQ(o[2].seq, isn + 1 + 18 + 2720);
  clock.advance(60'000);
  k.card.Execute();
  EXPECT_TRUE(k.out().empty());  // nothing is sent again
  k.tcp_in(tcp_bytes(80, o[0].sport, 9001, 0, kTCP_RST, 0));
  EXPECT_EQ(t.socket_query_state(n), kTCP_CLOSED_ACTIVE);
  EXPECT_EQ(t.socket_write(n, "y", 1), -1);
  EXPECT_EQ(t.socket_close(n), 1);
  EXPECT_EQ(t.socket_query_state(n), -2);
}

}  // namespace yq_tap_vn_virtual_test
}  // namespace qelt
