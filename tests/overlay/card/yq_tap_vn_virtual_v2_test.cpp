#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "foundation/threads/threadfunc.h"
#include "overlay/card/yq_tap_vn_virtual_v2.h"
#include "overlay/vtap_test_frames.h"
#include "support/test_clock.h"

namespace qelt {
namespace yq_tap_vn_virtual_v2_test {

using testing::Frame;
using testing::ManualClock;
using testing::vtap_arp;
using testing::vtap_drain;
using testing::vtap_get16;
using testing::vtap_get_ip;
using testing::vtap_ip4;
using testing::vtap_ipv4;
using testing::vtap_ones_sum;
using testing::vtap_udp_payload;
using testing::VTapSink;

const TByte6 kPeerMac{0x02, 0, 0, 0, 0, 0x01};
const TByte6 kCardMac{0x02, 0, 0, 0, 0, 0x02};
constexpr uint32_t kPeerIp = vtap_ip4(10, 9, 0, 1);
constexpr uint32_t kCardIp = vtap_ip4(10, 9, 0, 2);

template <class C>
struct CardOf {
  CardOf() {
    c.set_mac_addr("02:00:00:00:00:02");
    c.set_ip_address("10.9.0.2", "255.255.255.0");
    c.SetActive(true);
  }
  int32_t write(const Frame& f) { return c.Write_Data(f.data(), static_cast<int32_t>(f.size())); }
  // The card asks and the peer answers: a reply nobody asked for teaches nothing.
  void learn_peer() {
    c.send_arp_request(kPeerIp, nullptr);
    vtap_drain(c);
    write(vtap_arp(2, kPeerMac, kPeerIp, kCardIp, kCardMac));
    vtap_drain(c);
  }
  C c;
};
using Card = CardOf<TYQ_Tap_Drivers_virtual>;

bool ip_header_ok(const Frame& f) { return vtap_ones_sum(f.data() + 14, (f[14] & 0x0F) * 4u) == 0xFFFF; }

TEST(VTapCard, CreatedWithItsOwnNameMacAndMtu) {
  TYQ_Tap_Drivers_virtual c;
  const TByte6 m = c.local_mac();
  EXPECT_EQ(m[0], 0x00);
  EXPECT_EQ(m[1], 0x0a);
  EXPECT_EQ(c.params.NC_Mac_Addr, m);
  EXPECT_EQ(c.params.NC_Mac_Addr_String, mac_to_text(m));
  ASSERT_EQ(c.params.NC_Name.size(), 13u);
  EXPECT_EQ(c.params.NC_Name.view().substr(0, 3), "VNC");
  EXPECT_NE(c.params.NC_Name.view()[3], '0');
  EXPECT_EQ(c.params.address_mode, "static");
  EXPECT_EQ(c.get_mtu(), 1380);
  EXPECT_FALSE(c.set_mtu(1381));
  EXPECT_FALSE(c.set_mtu(1319));
  EXPECT_TRUE(c.set_mtu(1320));
  EXPECT_EQ(c.get_mtu(), 1320);
  c.params.MTU_Length = 1400;
  c.SetActive(true);
  EXPECT_EQ(c.get_mtu(), 1380);
  EXPECT_EQ(c.params.TunTap_mode, "virtual");
  uint8_t f[20] = {};
  EXPECT_EQ(c.Write_Data(f, 13), -1);
  EXPECT_EQ(c.Write_Data(nullptr, 60), -1);
  c.SetActive(false);
  EXPECT_EQ(c.Write_Data(f, 20), 20);  // inactive: taken and ignored
}

TEST(VTapCard, AnswersArpForItsAddressesOnly) {
  Card k;
  k.c.set_add_ip_address2(7, "10.9.0.3", "255.255.255.0");
  // For the main address: an RFC 826 reply, sender learned.
  EXPECT_EQ(k.write(vtap_arp(1, kPeerMac, kPeerIp, kCardIp)), 42);
  std::vector<Frame> out = vtap_drain(k.c);
  ASSERT_EQ(out.size(), 1u);
  const Frame want = vtap_arp(2, kCardMac, kCardIp, kPeerIp, kPeerMac);
  Frame expect = want;
  for (size_t i = 0; i < 6; ++i) expect[32 + i] = kPeerMac[i];  // target MAC: the requester
  EXPECT_EQ(out[0], expect);
  ASSERT_EQ(k.c.arp_nodes().size(), 1u);
  // For the additional address: answered with it as sender.
  k.write(vtap_arp(1, kPeerMac, kPeerIp, vtap_ip4(10, 9, 0, 3)));
  out = vtap_drain(k.c);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(vtap_get_ip(out[0], 28), vtap_ip4(10, 9, 0, 3));
  // For a foreign one: nothing, and nothing learned.
  const TByte6 other{0x02, 0, 0, 0, 0, 0x07};
  k.write(vtap_arp(1, other, vtap_ip4(10, 9, 0, 7), vtap_ip4(10, 9, 0, 4)));
  EXPECT_TRUE(vtap_drain(k.c).empty());
  EXPECT_EQ(k.c.arp_nodes().size(), 1u);
  // A cut ARP frame is malformed.
  Frame cut = vtap_arp(1, kPeerMac, kPeerIp, kCardIp);
  cut.resize(41);
  EXPECT_EQ(k.write(cut), -1);
}

TEST(VTapCard, UnknownNeighbourGetsOneArpRequestPer1500Ms) {
  ManualClock clock;
  Card k;
  int32_t port = 40000;
  auto sink = std::make_shared<VTapSink>();
  const int32_t idx = k.c.udp_bind(sink, port);
  ASSERT_GT(idx, 0);
  const std::string d = "hello";
  const auto* p = reinterpret_cast<const uint8_t*>(d.data());
  EXPECT_EQ(k.c.send_udp_datagram(idx, kPeerIp, 9, p, 5), 0);
  EXPECT_EQ(k.c.send_udp_datagram(idx, kPeerIp, 9, p, 5), 0);
  std::vector<Frame> out = vtap_drain(k.c);
  ASSERT_EQ(out.size(), 1u);  // one request for both
  EXPECT_EQ(out[0], vtap_arp(1, kCardMac, kCardIp, kPeerIp));
  clock.advance(1500);
  EXPECT_EQ(k.c.send_udp_datagram(idx, kPeerIp, 9, p, 5), 0);
  EXPECT_EQ(vtap_drain(k.c).size(), 1u);  // the gap passed: asked again

  k.write(vtap_arp(2, kPeerMac, kPeerIp, kCardIp, kCardMac));
  ASSERT_EQ(k.c.send_udp_datagram(idx, kPeerIp, 9, p, 5), 5);
  out = vtap_drain(k.c);
  ASSERT_EQ(out.size(), 1u);
  const Frame& f = out[0];
  ASSERT_EQ(f.size(), 47u);
  EXPECT_TRUE(std::equal(kPeerMac.begin(), kPeerMac.end(), f.begin()));
  EXPECT_EQ(f[22], 64);                 // TTL
  EXPECT_EQ(vtap_get16(f, 16), 33);     // total length
  EXPECT_EQ(vtap_get16(f, 34), 40000);  // the socket's port
  EXPECT_EQ(vtap_get16(f, 36), 9);
  EXPECT_EQ(vtap_get16(f, 38), 13);
  EXPECT_EQ(vtap_get16(f, 40), 0);  // no UDP checksum
  EXPECT_TRUE(ip_header_ok(f));
  EXPECT_EQ(std::string(f.begin() + 42, f.end()), d);
}

TEST(VTapCard, DatagramSizeLimits) {
  Card k;
  k.learn_peer();
  int32_t port = 0;
  auto sink = std::make_shared<VTapSink>();
  const int32_t idx = k.c.udp_bind(sink, port);
  EXPECT_GE(port, 40100);
  EXPECT_LE(port, 50000);
  ASSERT_TRUE(k.c.set_mtu(1320));
  std::vector<uint8_t> big(2000, 7);
  // Above the MTU but within one VPN packet: still goes out.
  EXPECT_EQ(k.c.send_udp_datagram(idx, kPeerIp, 9, big.data(), 1340), 1340);
  EXPECT_EQ(k.c.send_udp_datagram(idx, kPeerIp, 9, big.data(), 1599 - 42), 1599 - 42);
  // One byte more would not fit one VPN packet: refused, not lost after a success.
  EXPECT_EQ(k.c.send_udp_datagram(idx, kPeerIp, 9, big.data(), 1599 - 41), 0);
  EXPECT_EQ(vtap_drain(k.c).size(), 2u);
  EXPECT_EQ(k.c.send_udp_datagram(0, kPeerIp, 9, big.data(), 10), 0);
  EXPECT_EQ(k.c.send_udp_datagram(idx + 1 < 128 ? idx + 1 : idx - 1, kPeerIp, 9, big.data(), 10), 0);
  sink->active = false;
  EXPECT_EQ(k.c.send_udp_datagram(idx, kPeerIp, 9, big.data(), 10), 0);
}

TEST(VTapCard, DeliversDatagramsByPortWithHonestLengths) {
  Card k;
  auto a = std::make_shared<VTapSink>();
  auto b = std::make_shared<VTapSink>();
  int32_t pa = 5000, pb = 137, dup = 5000;
  ASSERT_GT(k.c.udp_bind(a, pa), 0);
  ASSERT_GT(k.c.udp_bind(b, pb), 0);
  EXPECT_EQ(k.c.udp_bind(std::make_shared<VTapSink>(), dup), -1);  // port taken
  struct Case {
    const char* what;
    Frame frame;
    int32_t result;
    bool delivered;
  };
  const Frame good = vtap_udp_payload(7, 5000, "abc");
  Frame cut = vtap_ipv4(kCardMac, kPeerMac, 17, kPeerIp, kCardIp, good);
  cut.resize(cut.size() - 1);
  Frame padded = vtap_ipv4(kCardMac, kPeerMac, 17, kPeerIp, kCardIp, good);
  padded.resize(60, 0);
  Frame ihl4 = vtap_ipv4(kCardMac, kPeerMac, 17, kPeerIp, kCardIp, good);
  ihl4[14] = 0x44;
  const Case cases[] = {
      {"plain", vtap_ipv4(kCardMac, kPeerMac, 17, kPeerIp, kCardIp, good), 45, true},
      {"Ethernet padding", padded, 60, true},
      {"IPv4 options", vtap_ipv4(kCardMac, kPeerMac, 17, kPeerIp, kCardIp, good, 4), 49, true},
      {"UDP length 3", vtap_ipv4(kCardMac, kPeerMac, 17, kPeerIp, kCardIp, vtap_udp_payload(7, 5000, "abc", 3)), 45,
       false},
      {"UDP length past the payload",
       vtap_ipv4(kCardMac, kPeerMac, 17, kPeerIp, kCardIp, vtap_udp_payload(7, 5000, "abc", 4000)), 45, false},
      {"port 137", vtap_ipv4(kCardMac, kPeerMac, 17, kPeerIp, kCardIp, vtap_udp_payload(7, 137, "x")), 43, false},
      {"no socket", vtap_ipv4(kCardMac, kPeerMac, 17, kPeerIp, kCardIp, vtap_udp_payload(7, 5001, "x")), 43, false},
      {"total length past the frame", cut, -1, false},
      {"header length 16", ihl4, -1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(k.write(c.frame), c.result) << c.what;
    const auto got = a->take();
    EXPECT_EQ(got.size(), c.delivered ? 1u : 0u) << c.what;
    if (c.delivered && got.size() == 1) {
      EXPECT_EQ(got[0].data, "abc") << c.what;
      EXPECT_EQ(got[0].port, 7) << c.what;
      EXPECT_EQ(got[0].ip, kPeerIp) << c.what;
    }
  }
  EXPECT_EQ(b->count(), 0u);  // bound to 137, never delivered
  EXPECT_TRUE(vtap_drain(k.c).empty());  // nothing is ever answered with an error
}

TEST(VTapCard, UnbindLetsTheSinkGoEvenWhenCached) {
  Card k;
  auto a = std::make_shared<VTapSink>();
  int32_t port = 6000;
  const int32_t idx = k.c.udp_bind(a, port);
  EXPECT_EQ(k.c.find_udp_by_port(6000), a);  // now in the lookup cache
  k.c.udp_unbind(idx, a.get());
  EXPECT_EQ(k.c.find_udp_by_port(6000), nullptr);
  EXPECT_EQ(a.use_count(), 1);
  EXPECT_FALSE(k.c.udp_port_held(6000));
}

TEST(VTapCard, EchoReplyChecksumsTheMessageItAnswers) {
  Card k;
  k.c.set_add_ip_address2(3, "10.8.0.5", "255.255.255.0");
  struct Case {
    const char* what;
    uint32_t src, dst;
    size_t data, pad, options;
    bool answered;
    uint32_t reply_src;
  } cases[] = {
      {"main address", kPeerIp, kCardIp, 56, 0, 0, true, kCardIp},
      {"padded frame", kPeerIp, kCardIp, 4, 20, 0, true, kCardIp},
      {"with options", kPeerIp, kCardIp, 56, 0, 8, true, kCardIp},
      {"extra address, source by subnet", vtap_ip4(10, 8, 0, 9), vtap_ip4(10, 8, 0, 5), 1352, 0, 0, true,
       vtap_ip4(10, 8, 0, 5)},
      {"too long to answer", kPeerIp, kCardIp, 1960, 0, 0, false, 0},
      {"not ours", kPeerIp, vtap_ip4(10, 9, 0, 77), 56, 0, 0, false, 0},
      {"loopback is not ours", kPeerIp, vtap_ip4(127, 0, 0, 1), 56, 0, 0, false, 0},
  };
  for (const auto& c : cases) {
    Frame f = vtap_ipv4(kCardMac, kPeerMac, 1, c.src, c.dst, testing::vtap_echo_request(0x77, 9, c.data), c.options);
    const size_t ip_len = f.size() - 14;
    f.resize(f.size() + c.pad, 0xEE);
    EXPECT_EQ(k.write(f), static_cast<int32_t>(f.size())) << c.what;
    const std::vector<Frame> out = vtap_drain(k.c);
    ASSERT_EQ(out.size(), c.answered ? 1u : 0u) << c.what;
    if (!c.answered) continue;
    const Frame& r = out[0];
    const size_t ihl = (r[14] & 0x0F) * 4u;
    EXPECT_EQ(r.size(), 14 + ip_len) << c.what;  // no padding echoed
    EXPECT_TRUE(std::equal(kPeerMac.begin(), kPeerMac.end(), r.begin())) << c.what;
    EXPECT_EQ(vtap_get_ip(r, 26), c.reply_src) << c.what;
    EXPECT_EQ(vtap_get_ip(r, 30), c.src) << c.what;
    EXPECT_EQ(r[22], 64) << c.what;  // TTL kept
    EXPECT_TRUE(ip_header_ok(r)) << c.what;
    EXPECT_EQ(r[14 + ihl], 0) << c.what;
    EXPECT_EQ(vtap_ones_sum(r.data() + 14 + ihl, ip_len - ihl), 0xFFFF) << c.what;
    EXPECT_TRUE(std::equal(f.begin() + 14 + static_cast<std::ptrdiff_t>(ihl) + 4,
                           f.begin() + 14 + static_cast<std::ptrdiff_t>(ip_len),
                           r.begin() + 14 + static_cast<std::ptrdiff_t>(ihl) + 4))
        << c.what;  // id, sequence and data as asked
  }
}

TEST(VTapCardPure, ChecksumAgreesWithAWordByWordSumAtEveryLengthAndOffset) {
  // Lengths across the eight-byte steps and odd tails, starts at every alignment, and
  // blocks of 0xFF that make the carries ripple.
  std::mt19937 rng(7);
  std::vector<uint8_t> buf(300);
  for (int fill = 0; fill < 2; ++fill) {
    for (auto& x : buf) x = fill == 0 ? static_cast<uint8_t>(rng()) : 0xFF;
    for (size_t off = 0; off < 8; ++off)
      for (size_t n = 0; n + off <= 290; n += (n < 40 ? 1 : 37))
        for (uint32_t start : {0u, 0x1234u, 0xFFFFu}) {
          const uint16_t want = static_cast<uint16_t>(~vtap_ones_sum(buf.data() + off, n, start));
          ASSERT_EQ(vtap_checksum(buf.data() + off, n, start), want) << fill << " " << off << " " << n << " " << start;
        }
  }
}

TEST(VTapCard, PingIsA74ByteEchoRequest) {
  Card k;
  k.c.ping(kPeerIp, 8);
  EXPECT_EQ(vtap_drain(k.c).size(), 1u);  // the ARP request: nothing else without a next hop
  k.learn_peer();
  k.c.ping("10.9.0.1", 8);
  k.c.ping(kPeerIp, 8);
  k.c.ping(kPeerIp, 0, 500);
  const std::vector<Frame> out = vtap_drain(k.c);
  ASSERT_EQ(out.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const Frame& f = out[i];
    ASSERT_EQ(f.size(), 74u);
    EXPECT_EQ(vtap_get16(f, 16), 60);
    EXPECT_EQ(f[22], 128);
    EXPECT_EQ(f[23], 1);
    EXPECT_TRUE(ip_header_ok(f));
    EXPECT_EQ(vtap_ones_sum(f.data() + 34, 40), 0xFFFF);
    EXPECT_EQ(vtap_get16(f, 38), 1);  // identifier
    EXPECT_EQ(f[73], 'a');
  }
  EXPECT_EQ(out[0][34], 8);
  EXPECT_EQ(vtap_get16(out[1], 40), vtap_get16(out[0], 40) + 1);  // sequences drawn in turn
  EXPECT_EQ(out[2][34], 0);
  EXPECT_EQ(vtap_get16(out[2], 40), 500);  // other types keep the given sequence
}

TEST(VTapCard, CountersRunFrom1To0xFFFE) {
  TYQ_Tap_Drivers_virtual c;
  EXPECT_EQ(c.next_ip_id(), 1);
  EXPECT_EQ(c.next_icmp_sequ(), 1);
  for (int i = 2; i < 0xFFFE; ++i) c.next_ip_id();
  EXPECT_EQ(c.next_ip_id(), 0xFFFE);
  EXPECT_EQ(c.next_ip_id(), 1);
}

TEST(VTapCard, LocalDestinationsUseTheCardsOwnMac) {
  Card k;
  TByte6 m{};
  EXPECT_TRUE(k.c.resolve_next_hop(vtap_ip4(127, 0, 0, 1), m));
  EXPECT_EQ(m, kCardMac);
  EXPECT_TRUE(k.c.resolve_next_hop(kCardIp, m));
  EXPECT_FALSE(k.c.resolve_next_hop(0, m));
  EXPECT_TRUE(vtap_drain(k.c).empty());
}

Frame tcp_segment(uint32_t seq, uint8_t flags, size_t data = 0) {
  Frame s(20 + data, 0);
  testing::vtap_put16(s, 0, 1234);
  testing::vtap_put16(s, 2, 80);
  for (size_t i = 0; i < 4; ++i) s[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
  s[12] = 0x50;
  s[13] = flags;
  for (size_t i = 0; i < data; ++i) s[20 + i] = static_cast<uint8_t>('A' + i % 26);
  return s;
}

TEST(VTapCard, PendingSegmentsWaitForTheirNeighbourInOrder) {
  ManualClock clock;
  Card k;
  const Frame syn = tcp_segment(1, 0x02);
  const Frame data1 = tcp_segment(2, 0x18, 10);
  Frame data1_again = data1;
  data1_again[29] = 'z';  // a retransmission with other bytes replaces the waiting copy
  EXPECT_EQ(k.c.send_tcp_packet(kPeerIp, syn.data(), 20), 20);
  EXPECT_EQ(k.c.send_tcp_packet(kPeerIp, data1.data(), 30), 30);
  EXPECT_EQ(k.c.send_tcp_packet(kPeerIp, data1_again.data(), 30), 30);
  EXPECT_EQ(k.c.pending_count(), 2);
  EXPECT_EQ(k.c.pending_add(kPeerIp, syn.data(), 19), -1);
  EXPECT_EQ(vtap_drain(k.c).size(), 1u);  // one ARP request
  k.write(vtap_arp(2, kPeerMac, kPeerIp, kCardIp, kCardMac));
  EXPECT_EQ(k.c.pending_count(), 0);
  const std::vector<Frame> out = vtap_drain(k.c);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0][34 + 13], 0x02);
  EXPECT_EQ(out[1][34 + 13], 0x18);
  EXPECT_EQ(out[1][34 + 29], 'z');
  for (const Frame& f : out) {
    EXPECT_TRUE(ip_header_ok(f));
    // TCP checksum over the pseudo-header and the segment.
    Frame ph(12, 0);
    std::copy(f.begin() + 26, f.begin() + 34, ph.begin());
    ph[9] = 6;
    testing::vtap_put16(ph, 10, static_cast<uint16_t>(f.size() - 34));
    const uint32_t start = vtap_ones_sum(ph.data(), ph.size());
    EXPECT_EQ(vtap_ones_sum(f.data() + 34, f.size() - 34, start), 0xFFFF);
  }
  // Unflushed segments go after 10 s.
  k.c.send_tcp_packet(vtap_ip4(10, 9, 0, 9), syn.data(), 20);
  clock.advance(9'999);
  k.c.Execute();
  EXPECT_EQ(k.c.pending_count(), 1);
  clock.advance(1);
  k.c.Execute();
  EXPECT_EQ(k.c.pending_count(), 0);
}

TEST(VTapCard, PendingListHolds1024) {
  Card k;
  for (uint32_t i = 0; i < 1024; ++i) {
    const Frame s = tcp_segment(i + 10, 0x10);
    ASSERT_EQ(k.c.pending_add(kPeerIp, s.data(), 20), 20);
  }
  const Frame s = tcp_segment(5000, 0x10);
  EXPECT_EQ(k.c.pending_add(kPeerIp, s.data(), 20), -1);
}

TEST(VTapCard, NeighboursAreRefreshedThenRevived) {
  ManualClock clock;
  Card k;
  k.learn_peer();
  clock.advance(15'001);
  k.c.arp_refresh();
  std::vector<Frame> out = vtap_drain(k.c);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(std::equal(kPeerMac.begin(), kPeerMac.end(), out[0].begin()));  // unicast
  clock.advance(74'000);  // 89 s
  k.c.arp_refresh();
  EXPECT_TRUE(k.c.arp_nodes()[0].Alive);
  EXPECT_EQ(vtap_drain(k.c).size(), 1u);
  clock.advance(2'000);  // 91 s: the entry dies
  k.c.arp_refresh();
  EXPECT_EQ(vtap_drain(k.c).size(), 1u);
  ASSERT_EQ(k.c.arp_nodes().size(), 1u);
  EXPECT_FALSE(k.c.arp_nodes()[0].Alive);
  TByte6 m{};
  EXPECT_FALSE(k.c.resolve_next_hop(kPeerIp, m));
  for (int i = 0; i < 3; ++i) k.learn_peer();  // re-learned: the dead entry comes back
  ASSERT_EQ(k.c.arp_nodes().size(), 1u);
  EXPECT_TRUE(k.c.arp_nodes()[0].Alive);
  EXPECT_TRUE(k.c.resolve_next_hop(kPeerIp, m));
  k.c.arp_learn(vtap_ip4(10, 9, 0, 5), TByte6{});  // no MAC: refused
  k.c.arp_learn(vtap_ip4(10, 9, 0, 5), TByte6{0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
  EXPECT_EQ(k.c.arp_nodes().size(), 1u);
}

// ARP from strangers: 100,000 replies nobody asked for teach nothing, not even a new MAC
// for a known neighbour; 5,000 requests from made-up senders (each is learned, as the card
// answers them) leave the table at its bound; entries dead for long go.
TEST(VTapCard, NeighbourTableLearnsOnlyWhatItAskedAndStaysBounded) {
  ManualClock clock;
  Card k;
  k.learn_peer();
  const TByte6 stranger{0x02, 0xee, 0, 0, 0, 1};
  for (uint32_t i = 0; i < 100'000; ++i) {
    k.write(vtap_arp(2, stranger, vtap_ip4(10, 7, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)), kCardIp,
                     kCardMac));
    if (i % 4096 == 0) vtap_drain(k.c);
  }
  clock.advance(kVTap_Arp_Ask_Msec + 1);  // the card's own question is long answered
  k.write(vtap_arp(2, stranger, kPeerIp, kCardIp, kCardMac));  // the peer's address, another MAC
  ASSERT_EQ(k.c.arp_nodes().size(), 1u);
  TByte6 m{};
  ASSERT_TRUE(k.c.resolve_next_hop(kPeerIp, m));
  EXPECT_EQ(m, kPeerMac);
  for (uint32_t i = 0; i < 5'000; ++i) {
    TByte6 mac = stranger;
    mac[4] = static_cast<uint8_t>(i >> 8);
    mac[5] = static_cast<uint8_t>(i);
    k.write(vtap_arp(1, mac, vtap_ip4(10, 8, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)), kCardIp));
    if (i % 4096 == 0) vtap_drain(k.c);
  }
  vtap_drain(k.c);
  EXPECT_EQ(k.c.arp_nodes().size(), static_cast<size_t>(kVTap_Arp_Max));
  // A reply to the card's own request is taken even with the table full.
  EXPECT_FALSE(k.c.resolve_next_hop(vtap_ip4(10, 9, 0, 9), m));  // asks
  k.write(vtap_arp(2, kPeerMac, vtap_ip4(10, 9, 0, 9), kCardIp, kCardMac));
  EXPECT_TRUE(k.c.resolve_next_hop(vtap_ip4(10, 9, 0, 9), m));
  // Nobody answers: the entries die at 90 s and are gone after twice that.
  for (int64_t t = 0; t <= kVTap_Arp_Forget_Msec + kVTap_Arp_Expire_Msec; t += 10'000) {
    clock.advance(10'000);
    k.c.arp_refresh();
    vtap_drain(k.c);
  }
  EXPECT_TRUE(k.c.arp_nodes().empty());
}

TEST(VTapCard, ReadDataCutsAt2046AndDirectReadAtTheCallersSize) {
  Card k;
  std::vector<uint8_t> big(2048, 1);
  EXPECT_EQ(k.c.send_frame(big.data(), 2049), 0);
  EXPECT_EQ(k.c.send_frame(big.data(), 0), 0);
  EXPECT_EQ(k.c.send_frame(big.data(), 2048), 2048);
  EXPECT_EQ(k.c.send_frame(big.data(), 100), 100);
  const uint8_t* p = nullptr;
  int32_t n = 0;
  EXPECT_EQ(k.c.Read_Data(p, n), 2046);
  EXPECT_EQ(n, 2046);
  uint8_t small[10];
  EXPECT_EQ(k.c.Read_Data_Directly(small, 10), 10);
  EXPECT_EQ(k.c.Read_Data(p, n), 0);
}

TEST(VTapCard, TellsThePumpWhenItHasWork) {
  ManualClock clock;
  Card k;
  auto waker = std::make_shared<TLoopWaker>();
  k.c.Set_Wake_Handle(waker);
  // Idle with no neighbour: no tick does anything, so the pump sleeps as far ahead as the
  // ticks are looked at.
  EXPECT_EQ(k.c.Next_Due_Msec(), tick_msec() + (TEX_Timer_Task::kMaxSkippedRuns + 1) * 1'000);
  k.c.ping(kPeerIp, 8);                  // queues an ARP request
  EXPECT_EQ(k.c.Next_Due_Msec(), tick_msec());
  vtap_drain(k.c);
  const Frame s = tcp_segment(1, 0x02);
  k.c.send_tcp_packet(vtap_ip4(10, 9, 0, 9), s.data(), 20);
  vtap_drain(k.c);
  clock.advance(5'000);
  EXPECT_LE(k.c.Next_Due_Msec(), tick_msec() + 5'000);  // the pending segment's end
}

// The per-second tick while idle. A card whose tick_1s is hooked (here to record each
// count and its time) keeps a run every second: it is the reference the plain card, which
// sleeps through the ticks that do nothing, must match.
class TickingCard : public TYQ_Tap_Drivers_virtual {
 public:
  void tick_1s(int64_t n) override {
    ticks.emplace_back(n, tick_msec());
    TYQ_Tap_Drivers_virtual::tick_1s(n);
  }
  std::vector<std::pair<int64_t, int64_t>> ticks;
};

// The pump of an idle card: sleeps to the card's due time (later by late, as a loaded
// machine wakes it; or earlier, at wake_at, as a frame wakes it), runs a pass and takes the
// frames the pass made. Returns their count.
size_t pump_pass(TYQ_Tap_Drivers_virtual& c, ManualClock& clock, int64_t late = 0, int64_t wake_at = 0) {
  clock.set(wake_at > 0 ? wake_at : std::max(clock.get(), c.Next_Due_Msec()) + late);
  c.Execute();
  return vtap_drain(c).size();
}

// The card's pump as its wake handle: whether a wake came since the last look.
struct PumpWaker {
  explicit PumpWaker(TYQ_Tap_Drivers_virtual& c) {
    c.Set_Wake_Handle(waker);
    waker->begin_pass();
  }
  bool woken() {
    pollfd own[1] = {};
    const bool w = waker->wait(own, 1, 0);
    waker->begin_pass();
    return w;
  }
  std::shared_ptr<TLoopWaker> waker = std::make_shared<TLoopWaker>();
};

TEST(VTapCardIdle, SleepsThroughEmptyTicksYetRefreshesNeighboursAtTheSameCountsAndTimes) {
  ManualClock clock;
  const int64_t start = clock.get();
  CardOf<TYQ_Tap_Drivers_virtual> plain;
  CardOf<TickingCard> ticking;
  plain.learn_peer();
  ticking.learn_peer();
  struct Refresh {
    int64_t at, count;
    bool operator==(const Refresh&) const = default;
  };
  // Every pass up to 65 s; each ARP request (the neighbour, unanswered, is asked again at
  // each refresh from 15 s of age on) with its time and the tick count.
  auto run = [&](TYQ_Tap_Drivers_virtual& c, std::vector<Refresh>& asked) {
    clock.set(start);
    int passes = 0;
    while (c.Next_Due_Msec() <= start + 65'000) {
      ++passes;
      for (size_t i = pump_pass(c, clock); i > 0; --i) asked.push_back(Refresh{clock.get() - start, c.tick_count()});
    }
    return passes;
  };
  std::vector<Refresh> plain_asked;
  std::vector<Refresh> ticking_asked;
  const int plain_passes = run(plain.c, plain_asked);
  const int ticking_passes = run(ticking.c, ticking_asked);
  EXPECT_EQ(plain_asked, (std::vector<Refresh>{{18'000, 18}, {28'000, 28}, {38'000, 38}, {48'000, 48}, {58'000, 58}}));
  EXPECT_EQ(ticking_asked, plain_asked);
  EXPECT_EQ(plain_passes, 5);  // counts 18, ..., 58: at 8 the neighbour is young
  EXPECT_EQ(ticking_passes, 65);
  ASSERT_EQ(ticking.c.ticks.size(), 65u);
  for (int64_t n = 1; n <= 65; ++n) EXPECT_EQ(ticking.c.ticks[n - 1], std::make_pair(n, start + n * 1'000));
  // A pass at 65 s (a frame's wake) finds the count the runs once a second have reached.
  pump_pass(plain.c, clock, 0, start + 65'000);
  EXPECT_EQ(plain.c.tick_count(), 65);
}

// Passes late (a loaded machine) and early (a frame's wake): the tick that does something
// runs once, late as it would every second, with its count; the empty ones in between
// count on their due times, so an early wake moves nothing later.
TEST(VTapCardIdle, LateAndEarlyPassesKeepTheCountsOfRunsEverySecond) {
  ManualClock clock;
  const int64_t start = clock.get();
  Card k;
  k.learn_peer();
  struct Step {
    int64_t late;     // past the card's due time
    int64_t wake_at;  // a wake before it, from start (0: none)
    int64_t count;    // after the pass
    size_t asked;     // ARP requests the pass made
    int64_t next_due; // from start
  };
  const Step steps[] = {
      {0, 0, 18, 1, 28'000},        // the refresh at 8 is skipped: the neighbour is young
      {2'500, 0, 28, 1, 40'500},    // 2.5 s late: 28 runs then, the next second counts from there
      {0, 33'700, 31, 0, 40'500},   // woken early: 29 to 31 counted
      {0, 0, 38, 1, 50'500},        // 50's 30-second tick is empty
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.count);
    EXPECT_EQ(pump_pass(k.c, clock, s.late, s.wake_at > 0 ? start + s.wake_at : 0), s.asked);
    EXPECT_EQ(k.c.tick_count(), s.count);
    EXPECT_EQ(k.c.Next_Due_Msec() - start, s.next_due);
  }
  // Switched off for 10 s: the first pass after switching on runs one tick, as after any
  // pause, and the counting on due times starts from there. Switching on forgets the
  // neighbours; the one learned again is first asked at the refresh that finds it 15 s old.
  k.c.SetActive(false);
  clock.set(start + 60'300);
  k.c.SetActive(true);
  k.learn_peer();
  pump_pass(k.c, clock);
  EXPECT_EQ(k.c.tick_count(), 39);
  EXPECT_EQ(k.c.Next_Due_Msec() - start, 60'300 + 19'000);
}

// A neighbour that keeps in touch (here it asks for the card every 12 s, as the device of
// a running overlay does) is never older than 15 s at a refresh: the pump sleeps through
// every tick between its requests. Once it falls silent it is asked at the first refresh
// that finds it older. A neighbour new to the card wakes the pump, which may be asleep to
// a tick later than that neighbour's first refresh; one it knows does not.
TEST(VTapCardIdle, ANeighbourThatKeepsInTouchCostsNoTicks) {
  ManualClock clock;
  const int64_t start = clock.get();
  Card k;
  PumpWaker pump(k.c);
  k.c.arp_learn(kPeerIp, kPeerMac);
  EXPECT_TRUE(pump.woken());
  k.c.arp_learn(kPeerIp, kPeerMac);
  EXPECT_FALSE(pump.woken());
  size_t passes = 0;
  for (int64_t at = 12'000; at <= 60'000; at += 12'000) {
    SCOPED_TRACE(at);
    EXPECT_GT(k.c.Next_Due_Msec(), start + at);
    clock.set(start + at);
    k.write(vtap_arp(1, kPeerMac, kPeerIp, kCardIp));
    EXPECT_EQ(vtap_drain(k.c).size(), 1u);  // the card's answer
    passes += pump_pass(k.c, clock, 0, start + at);
  }
  EXPECT_EQ(passes, 0u);  // no request of the card's own
  EXPECT_EQ(k.c.tick_count(), 60);
  EXPECT_EQ(k.c.Next_Due_Msec() - start, 78'000);  // 68 finds it 8 s old, 78 18 s
  EXPECT_EQ(pump_pass(k.c, clock), 1u);
  EXPECT_EQ(k.c.tick_count(), 78);
}

// A TCP that hooks its timer gets every tick, each second, with its count.
class TimerTcp : public TYQ_VM_TCP_Base {
 public:
  using TYQ_VM_TCP_Base::TYQ_VM_TCP_Base;
  void on_timer(int64_t n) override { ticks.emplace_back(n, tick_msec()); }
  std::vector<std::pair<int64_t, int64_t>> ticks;
};

TEST(VTapCardIdle, AHookedTcpTimerKeepsEveryTick) {
  ManualClock clock;
  const int64_t start = clock.get();
  Card k;
  k.c.SetActive(false);
  auto owned = std::make_unique<TimerTcp>(&k.c);
  TimerTcp* tcp = owned.get();
  k.c.set_tcp(std::move(owned));
  k.c.SetActive(true);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(k.c.Next_Due_Msec(), clock.get() + 1'000);
    pump_pass(k.c, clock);
  }
  ASSERT_EQ(tcp->ticks.size(), 12u);
  for (int64_t n = 1; n <= 12; ++n) EXPECT_EQ(tcp->ticks[n - 1], std::make_pair(n, start + n * 1'000));
}

// A segment that queues nothing (here one for no session) still wakes the pump: the TCP
// may have a new due time, and the idle pump sleeps to a tick up to ten seconds away.
TEST(VTapCard, ATcpSegmentWakesThePump) {
  Card k;
  PumpWaker pump(k.c);
  EXPECT_FALSE(pump.woken());
  k.write(vtap_ipv4(kCardMac, kPeerMac, 6, kPeerIp, kCardIp, tcp_segment(1, 0x10)));
  EXPECT_TRUE(vtap_drain(k.c).empty());
  EXPECT_TRUE(pump.woken());
}

TEST(VTapCard, TcpSeamGetsSegmentsWhileTheCardIsOn) {
  auto tcp = std::make_unique<TYQ_VTap_TCP_Dropper>();
  TYQ_VTap_TCP_Dropper* seam = tcp.get();
  TYQ_Tap_Drivers_virtual c;
  c.set_tcp(std::move(tcp));
  c.set_ip_address("10.9.0.2", "255.255.255.0");
  EXPECT_FALSE(seam->is_on());
  c.SetActive(true);
  EXPECT_TRUE(seam->is_on());
  const Frame f = vtap_ipv4(kCardMac, kPeerMac, 6, kPeerIp, kCardIp, tcp_segment(1, 0x02));
  EXPECT_EQ(c.Write_Data(f.data(), static_cast<int32_t>(f.size())), static_cast<int32_t>(f.size()));
  EXPECT_EQ(seam->dropped.load(), 1);
  EXPECT_TRUE(vtap_drain(c).empty());  // no reset
  c.SetActive(false);
  EXPECT_FALSE(seam->is_on());
}

TEST(VTapCard, AddressesAndTheirEvent) {
  TYQ_Tap_Drivers_virtual c;
  int fired = 0;
  c.On_NC_IP_Addr_Change = [&](TYQ_Tap_Drivers_base* s) {
    EXPECT_EQ(s, &c);
    ++fired;
  };
  c.set_ip_address("10.9.0.2", "255.255.255.0");
  EXPECT_EQ(fired, 0);  // inactive
  EXPECT_EQ(c.get_local_ip(), kCardIp);
  EXPECT_EQ(c.get_local_ip_str(), "10.9.0.2");
  EXPECT_EQ(c.params.Current_IP_Int, kCardIp);
  c.SetActive(true);
  c.set_add_ip_address2(4, "10.7.0.2", "255.255.0.0");
  c.set_add_ip_address2(4, "10.7.0.3", "255.255.0.0");  // same index: changed in place
  c.set_add_ip_address2(5, "10.7.0.3", "255.255.0.0");  // same address: re-indexed
  EXPECT_EQ(fired, 3);
  ASSERT_EQ(c.ip_list().size(), 2u);
  EXPECT_EQ(c.ip_list()[1].Idx, 5);
  EXPECT_EQ(c.select_source_ip(vtap_ip4(10, 7, 9, 9)), vtap_ip4(10, 7, 0, 3));
  EXPECT_EQ(c.select_source_ip(vtap_ip4(10, 6, 9, 9)), kCardIp);
  c.SetActive(false);
  EXPECT_EQ(c.ip_list().size(), 1u);  // only the main address stays
}

}  // namespace yq_tap_vn_virtual_v2_test
}  // namespace qelt
