#include <gtest/gtest.h>

#include <vector>

#include "overlay/vpn/overlay_constants.h"
#include "overlay/vpn/qj_common.h"

namespace qelt {
namespace qj_common_firewall_test {

// An Ethernet + IPv4 frame of the protocol, to dest_ip (network order), with ports.
std::vector<uint8_t> ip_frame(uint8_t proto, uint32_t dest_ip, uint16_t src_port = 0, uint16_t dst_port = 0) {
  std::vector<uint8_t> f(42, 0);
  f[12] = 0x08;
  f[14] = 0x45;
  f[23] = proto;
  store_le32(f, 30, dest_ip);
  store_be16(f, 34, src_port);
  store_be16(f, 36, dst_port);
  return f;
}

uint32_t ip(const char* t) { return TYQ_Socket_Funcs::IP_StrToint(t); }

TEST(QJFirewall, InboundRules) {
  TYQ_QJ_Firewall fw;
  const uint32_t in_net = overlay_constants().firewall_icmp_net | 9u << 24;
  const auto ping_in = ip_frame(1, in_net);
  const auto ping_out = ip_frame(1, ip("192.0.2.9"));
  const auto udp_53 = ip_frame(17, in_net, 40'000, 53);
  const auto tcp_80 = ip_frame(6, in_net, 80, 40'000);
  std::vector<uint8_t> arp(42, 0);
  arp[12] = 0x08, arp[13] = 0x06;
  std::vector<uint8_t> ipv6(60, 0);
  ipv6[12] = 0x86, ipv6[13] = 0xdd;

  // Off, or not switched on: everything passes.
  EXPECT_TRUE(fw.check_in_pkt(ipv6));
  fw.SetEnabled(true);
  EXPECT_TRUE(fw.check_in_pkt(ipv6));
  fw.SetActive(true);

  EXPECT_EQ(fw.cfg().if_icmp, 2);  // the defaults
  EXPECT_TRUE(fw.cfg().if_udp);
  EXPECT_FALSE(fw.cfg().if_tcp);
  fw.define_rule(R"({"udp_ports":"53|5353|x"})");
  EXPECT_EQ(fw.cfg().udp_ports, (std::vector<int32_t>{53, 5353}));
  struct Case {
    const char* name;
    const std::vector<uint8_t>& frame;
    bool pass;
  } cases[] = {
      {"arp", arp, true},          {"ipv6", ipv6, false},          {"ping into the /24", ping_in, true},
      {"ping elsewhere", ping_out, false}, {"udp to a listed port", udp_53, true}, {"tcp while off", tcp_80, false},
  };
  for (const Case& c : cases) EXPECT_EQ(fw.check_in_pkt(c.frame), c.pass) << c.name;

  fw.define_rule(R"({"icmp":-3,"tcp":1,"udp":0,"tcp_ports":"443"})");
  EXPECT_EQ(fw.cfg().if_icmp, 2);
  EXPECT_FALSE(fw.check_in_pkt(udp_53));
  EXPECT_FALSE(fw.check_in_pkt(tcp_80));
  fw.add_rule(R"({"action":"add_ports","tcp_port":80,"udp_port":0})");
  fw.add_rule(R"({"action":"add_ports","tcp_port":80})");
  fw.add_rule(R"({"action":"other","tcp_port":81})");
  EXPECT_EQ(fw.cfg().tcp_ports, (std::vector<int32_t>{443, 80}));
  EXPECT_TRUE(fw.check_in_pkt(tcp_80));  // the source port is listed
  fw.define_rule(R"({"icmp":1})");
  EXPECT_TRUE(fw.check_in_pkt(ping_out));
  fw.define_rule(R"({"icmp":0})");
  EXPECT_FALSE(fw.check_in_pkt(ping_in));
  fw.del_rule("{}");
  fw.clear_rule();
  EXPECT_EQ(fw.cfg().tcp_ports.size(), 2u);  // neither does anything
  EXPECT_TRUE(fw.check_out_pkt(ipv6));
  fw.SetActive(false);  // switching off empties the port lists
  EXPECT_TRUE(fw.cfg().tcp_ports.empty() && fw.cfg().udp_ports.empty());
}

// With every protocol let in, what the firewall cannot read as an allowed packet is still
// refused: a frame cut short before its ports, a frame too short for an IPv4 header, a
// protocol it has no rule for. The same packets whole pass, so the refusal is the cut.
TEST(QJFirewall, RefusesWhatItCannotReadAsAllowed) {
  TYQ_QJ_Firewall fw;
  fw.SetEnabled(true);
  fw.SetActive(true);
  fw.define_rule(R"({"icmp":1,"tcp":1,"udp":1,"tcp_ports":"80","udp_ports":"53"})");
  const uint32_t dest = ip("192.0.2.9");
  const auto cut = [](std::vector<uint8_t> f, size_t n) {
    f.resize(n);
    return f;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    bool pass;
  } cases[] = {
      {"tcp to a listed port", ip_frame(6, dest, 40'000, 80), true},
      {"udp to a listed port", ip_frame(17, dest, 40'000, 53), true},
      {"tcp cut before its destination port", cut(ip_frame(6, dest, 40'000, 80), 37), false},
      {"udp cut before its ports", cut(ip_frame(17, dest, 40'000, 53), 34), false},
      {"shorter than an IPv4 header", cut(ip_frame(6, dest, 40'000, 80), 30), false},
      {"a protocol without a rule", ip_frame(47, dest, 40'000, 80), false},
      {"tcp to a port not listed", ip_frame(6, dest, 40'000, 81), false},
  };
  for (const Case& c : cases) EXPECT_EQ(fw.check_in_pkt(c.frame), c.pass) << c.name;
}

}  // namespace qj_common_firewall_test
}  // namespace qelt
