/*
 * Checks the small helpers that build and recognise Ethernet frames, classify and print MAC
 * addresses, hash and parse group texts and name the host system. The frame tests share one ARP
 * reply written out in hex: it is the expected result when building a frame and, with single
 * fields altered, the input when reading one. The table tests put values that must pass next to
 * ones that just miss, so that each boundary is pinned from both sides.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "overlay/overlay_hex.h"
#include "overlay/vpn/tlqn_common.h"
#include "overlay/vpn/yq_net_interface.h"

namespace qelt {
namespace tlqn_common_ether_test {

using overlay_test_support::hex;

// 192.168.1.10 in network order: the first octet in the lowest byte.
constexpr uint32_t ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t{a} | uint32_t{b} << 8 | uint32_t{c} << 16 | uint32_t{d} << 24;
}

// An ARP reply written out by hand from RFC 826's layout: 02:00:00:00:00:01 (192.168.1.10)
// answers 0a:0b:0c:0d:0e:0f (192.168.1.20).
constexpr std::string_view kArpReply =
    "0a0b0c0d0e0f 020000000001 0806"  // Ethernet: destination, source, type
    "0001 0800 06 04 0002"            // hardware 1, protocol IPv4, sizes, op 2
    "020000000001 c0a8010a"           // sender MAC and IP
    "0a0b0c0d0e0f c0a80114";          // target MAC and IP

TEST(TlqnEther, MakeArpFrameGivesTheRfc826Bytes) {
  const TByte6 me{0x02, 0, 0, 0, 0, 0x01};
  const TByte6 peer{0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
  std::array<uint8_t, 42> out;
  out.fill(0xAA);  // every byte must be written
  // Arguments name the Ethernet source before the destination, while the frame carries the
  // destination first. The length is 14 bytes of Ethernet header and 28 of ARP.
  ASSERT_EQ(make_arp_frame(2, me, peer, ip4(192, 168, 1, 10), me, ip4(192, 168, 1, 20), peer, out), 42);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), hex(std::string(kArpReply)));
}

TEST(TlqnEther, ArpFrameOpTable) {
  const std::vector<uint8_t> reply = hex(std::string(kArpReply));
  std::vector<uint8_t> swapped = reply;  // hardware and protocol types 00 08 01 00
  // These are the four bytes 00 01 08 00 in reverse order; arp_frame_op must accept this form as
  // well as the normal one.
  swapped[14] = 0x00, swapped[15] = 0x08, swapped[16] = 0x01, swapped[17] = 0x00;
  std::vector<uint8_t> ipv6_proto = reply;  // protocol 86 dd: not an IPv4 ARP
  ipv6_proto[16] = 0x86, ipv6_proto[17] = 0xdd;
  std::vector<uint8_t> not_arp = reply;
  not_arp[13] = 0x00;
  std::vector<uint8_t> longer = reply;
  longer.resize(60, 0);  // padded to the Ethernet minimum
  struct Case {
    const char* name;
    // Only a view into the vectors above, which must therefore stay alive and keep their size
    // while the table is in use.
    ByteSpan frame;
    bool ok;
  } cases[] = {
      {"42 bytes", reply, true},
      {"41 bytes", ByteSpan(reply).first(41), false},
      {"padded to 60", longer, true},
      {"types 00 08 01 00", swapped, true},
      {"protocol not IPv4", ipv6_proto, false},
      {"ether type 08 00", not_arp, false},
      {"empty", ByteSpan(), false},
  };
  for (const Case& c : cases) {
    uint16_t op = 0;
    EXPECT_EQ(arp_frame_op(c.frame, op), c.ok) << c.name;
    // The op is compared only for accepted frames; its value after a refusal is left open here.
    if (c.ok) {
      EXPECT_EQ(op, 2) << c.name;
    }
  }
}

// The near misses change one byte of a matching address. 01:00:5f and 33:34 have the group bit set
// in their first byte, yet they must not count as multicast: the helpers go by the known prefixes,
// not by that bit.
TEST(TlqnEther, MacTests) {
  struct Case {
    TByte6 mac;
    bool bcast, v4mc, v6mc, zero;
  } cases[] = {
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, true, false, false, false},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}, false, false, false, false},
      {{0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb}, false, true, false, false},
      {{0x01, 0x00, 0x5f, 0x00, 0x00, 0xfb}, false, false, false, false},
      {{0x33, 0x33, 0x00, 0x00, 0x00, 0x01}, false, false, true, false},
      {{0x33, 0x34, 0x00, 0x00, 0x00, 0x01}, false, false, false, false},
      {{0, 0, 0, 0, 0, 0}, false, false, false, true},
      {{0, 0, 0, 0, 0, 1}, false, false, false, false},
  };
  for (const Case& c : cases) {
    const std::string name = mac_to_text(c.mac).str();
    EXPECT_EQ(is_broadcast_mac(c.mac), c.bcast) << name;
    EXPECT_EQ(is_ipv4_multicast_mac(c.mac), c.v4mc) << name;
    EXPECT_EQ(is_ipv6_multicast_mac(c.mac), c.v6mc) << name;
    EXPECT_EQ(is_multicast_or_broadcast_mac(c.mac), c.bcast || c.v4mc || c.v6mc) << name;
    EXPECT_EQ(is_zero_mac(c.mac), c.zero) << name;
  }
}

TEST(TlqnEther, MacTextKeepsLeadingZeros) {
  EXPECT_EQ(mac_to_text(mac_from_bytes(0x00, 0x01, 0x0a, 0xb0, 0xff, 0x09)).str(), "00:01:0a:b0:ff:09");
  TByte6 copy{};
  // The source comes first and the destination second.
  mac_copy(mac_from_bytes(1, 2, 3, 4, 5, 6), copy);
  EXPECT_EQ(copy, (TByte6{1, 2, 3, 4, 5, 6}));
}

// 34 bytes are the Ethernet header and a 20-byte IPv4 header. Beyond the length only the type 08
// 00 matters: the version byte at 14 is zero here and the frame is still accepted.
TEST(TlqnEther, Ipv4FrameNeedsMoreThan33Bytes) {
  std::vector<uint8_t> f(34, 0);
  f[12] = 0x08;
  EXPECT_TRUE(is_ipv4_frame(f));
  EXPECT_FALSE(is_ipv4_frame(ByteSpan(f).first(33)));
  f[13] = 0x06;
  EXPECT_FALSE(is_ipv4_frame(f));
}

TEST(TlqnEther, GroupKeyIsXxh32SeedZero) {
  // Fixed results of the standard XXH32, so another seed or hash variant would show up here.
  EXPECT_EQ(group_key_of(""), 0x02CC5D05u);
  EXPECT_EQ(group_key_of("abc"), 0x32D153FFu);
}

// The id ends at the first colon and the key at the @, so the colon in ":30053" does no harm. Both
// outputs are filled in even on refusal, with id 0 standing for text that is not a number.
TEST(TlqnEther, ParseGroupTextTable) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t id;
    const char* key;
  } cases[] = {
      {"12:abc", true, 12, "abc"},
      {"12:abc@node.example:30053", true, 12, "abc"},
      {"0:abc", false, 0, "abc"},
      {"12:", false, 12, ""},
      {"12:@x", false, 12, ""},
      {"x1:abc", false, 0, "abc"},
      {"12", false, 12, ""},
      {"", false, 0, ""},
      {"4294967296:abc", false, 0, "abc"},  // beyond 32 bits is not a number
  };
  for (const Case& c : cases) {
    uint32_t id = 99;
    // Junk in both outputs beforehand shows that a refused text overwrites them too.
    ByteString key("junk");
    EXPECT_EQ(parse_group_text(c.text, id, key), c.ok) << c.text;
    EXPECT_EQ(id, c.id) << c.text;
    EXPECT_EQ(key.str(), c.key) << c.text;
  }
}

TEST(TlqnEther, NetInterfaceNamesTheSystem) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/qelt_netif_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string marker = std::string(dir) + "/openwrt_version";
  // The marker does not exist yet, so this call takes the plain Linux branch.
  TYQ_Net_Interface plain = yq_net_interface(marker);
  EXPECT_EQ(plain.os_name.str(), "Linux");
  EXPECT_TRUE(plain.ip.empty() && plain.mask.empty() && plain.if_name.empty() && plain.mac.empty() &&
              plain.wifi_ssid.empty() && plain.wifi_pass.empty());
  // The temporary stream is destroyed at the end of this statement, so the file is closed before
  // the next call looks for it.
  std::ofstream(marker) << "19.07\n";
  EXPECT_EQ(yq_net_interface(marker).os_name.str(), "OpenWRT");
  ::unlink(marker.c_str());
  ::rmdir(dir);
}

}  // namespace tlqn_common_ether_test
}  // namespace qelt
