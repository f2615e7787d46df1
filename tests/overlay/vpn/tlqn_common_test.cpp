/*
 * Checks how TLQN datagrams are packed, unpacked and masked, by comparing byte strings written out
 * by hand with records built field by field. One table feeds most of the golden, refusal and pack
 * tests: its bytes go through packet_unpack and are compared with the record, and the record goes
 * through packet_pack and is compared with the bytes. Masking normally draws a random value, so
 * tests that need exact output construct a ScopedTestOverlay first and then set the shared
 * pinned_mask_value before the packet is packed. Other tests cover size limits, relay marks, stale
 * state, the evenness of the draw and the four-byte probes.
 */
#include "overlay/vpn/tlqn_common.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "overlay/overlay_hex.h"
#include "overlay/overlay_test_constants.h"

namespace qelt {
namespace tlqn_common_test {

using overlay_test_support::hex;
using overlay_test_support::pinned_mask_value;
using overlay_test_support::ScopedTestOverlay;
using overlay_test_support::test_constants;

// Gives upper-case pairs with single spaces between them and an empty string for an empty span.
// Comparing two such strings makes a failed check print both datagrams in readable form.
std::string to_hex(ByteSpan b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (uint8_t x : b) {
    if (!s.empty()) s += ' ';
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// The span only views the vector, so the vector must outlive it. A temporary such as
// span_of(hex(...)) is good only until the end of the full expression it appears in.
ByteSpan span_of(const std::vector<uint8_t>& v) { return ByteSpan(v.data(), v.size()); }

// The four octets are copied in the order given, so Addr_v4 holds them in wire order on any host:
// 10, 0, 0, 5 appears in a datagram as 0A 00 00 05. The port is passed as a plain number.
TYQ_Peer_Addr v4_addr(uint16_t port, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  TYQ_Peer_Addr r;
  r.Enabled = true;
  r.Port = port;
  const uint8_t bytes[4] = {a, b, c, d};
  std::memcpy(&r.Addr_v4, bytes, 4);
  return r;
}

// bytes16 must decode to at least 16 bytes, because the copy takes 16 whatever the string held.
TYQ_Peer_Addr v6_addr(uint16_t port, const std::string& bytes16) {
  TYQ_Peer_Addr r;
  r.Enabled = true;
  r.is_IPV6 = true;
  r.Port = port;
  const auto b = hex(bytes16);
  std::memcpy(r.Addr_v6.data(), b.data(), 16);
  return r;
}

// The two addresses differ in every byte but the first, so a source and destination written in
// swapped order would show up.
const std::array<uint8_t, 6> kMacA = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const std::array<uint8_t, 6> kMacB = {0x02, 0x66, 0x77, 0x88, 0x99, 0xAA};

// The string must hold at least one byte, since an empty run is refused. It returns void because
// ASSERT_TRUE needs that, and a failure leaves only this helper: the calling test carries on.
void append(TYQ_TLQN_Packet& p, const std::string& bytes) {
  const auto b = hex(bytes);
  ASSERT_TRUE(packet_append_payload(p, b.data(), static_cast<int32_t>(b.size())));
}

// Datagrams written out from the field tables under the test constants (header mask
// 11 22 33 44 55 66 77 88 99 AA BB CC). Each masked header is given with its plain form:
// plain byte i XOR mask[i] XOR r, byte 4 being FF before masking.
struct Golden {
  // Also the lookup key: some tests find an entry by this exact text, so changing it means
  // changing them too.
  const char* name;
  // Masking value the bytes were written with. It must be pinned before packing, or the header
  // comes out masked differently.
  int32_t r;
  std::string bytes;
  int32_t fixed;  // length of the type's fixed part
  // The record the datagram stands for, built field by field.
  std::function<void(TYQ_TLQN_Packet&)> record;
  // What packing that record gives when it is not the datagram itself.
  std::string repacked = "";
};

// Built once and kept for the whole run, so pointers to entries stay valid. Some tests pick
// entries by position, [2] and [3], so new entries belong at the end.
const std::vector<Golden>& goldens() {
  static const std::vector<Golden> g = {
      {"type 1, no address", 0x2A,
       // plain 03 02 01 00 FF 00 00 00 01 00 00 00
       "38 0A 18 6E 80 4C 5D A2 B2 80 91 E6"
       " D4 C3 B2 A1  02 11 22 33 44 55  02 66 77 88 99 AA",
       28,
       [](TYQ_TLQN_Packet& p) {
         packet_init(p, 2);
         p.msg_type = MSG_TYPE_REGISTER;
         // Travels low byte first: 0xA1B2C3D4 is D4 C3 B2 A1 right after the 12-byte header. The
         // fixed part is then 12 + 4 + 6 + 6 = 28.
         p.cookie = 0xA1B2C3D4u;
         p.src_mac = kMacA;
         p.dst_mac = kMacB;
         packet_set_group_id(p, 1);
       }},
      {"type 1, IPv4 address", 0x2A,
       // plain 03 02 01 40 FF 00 00 00 01 00 00 00
       "38 0A 18 2E 80 4C 5D A2 B2 80 91 E6"
       " D4 C3 B2 A1  02 11 22 33 44 55  02 66 77 88 99 AA  00 00 75 65 0A 00 00 05",
       36,
       [](TYQ_TLQN_Packet& p) {
         packet_init(p, 2);
         p.msg_type = MSG_TYPE_REGISTER;
         // Set by hand because this record is also what unpacking is compared with, flags
         // included. On the wire it is bit 0x40 of byte 3: 0x40 ^ 0x44 ^ 0x2A = 0x2E.
         p.flags = TLQN_FLAG_ADDR;
         p.cookie = 0xA1B2C3D4u;
         p.src_mac = kMacA;
         p.dst_mac = kMacB;
         // An IPv4 block takes 8 bytes: two that are zero here, the port high byte first (30053 =
         // 0x7565), then the address. That moves the end of the fixed part from 28 to 36.
         packet_set_peer_addr(p, v4_addr(30053, 10, 0, 0, 5));
         packet_set_group_id(p, 1);
       }},
      {"type 3, IPv4 block, payload at 32", 20,
       // plain 03 02 03 40 FF 85 00 00 01 00 00 00
       "06 34 24 10 BE F7 63 9C 8C BE AF D8"
       " 02 11 22 33 44 55  02 66 77 88 99 AA  00 00 9C 40 C0 A8 01 02"
       " DE AD BE EF 01 02 03",
       32,
       [](TYQ_TLQN_Packet& p) {
         packet_init(p, 2);
         p.msg_type = MSG_TYPE_PACKET;
         p.flags = TLQN_FLAG_ADDR;
         // Carried in header byte 5 with its top bit intact: 0x85 ^ 0x66 ^ 0x14 = 0xF7, where 0x14
         // is this entry's r of 20.
         p.key_index = 0x85;
         p.src_mac = kMacA;
         p.dst_mac = kMacB;
         packet_set_peer_addr(p, v4_addr(40000, 192, 168, 1, 2));
         packet_set_group_id(p, 1);
         append(p, "DE AD BE EF 01 02 03");
       }},
      {"type 3, IPv6 block, payload at 44", 200,
       // plain 03 02 03 40 FF 05 00 00 04 03 02 01
       "DA E8 F8 CC 62 AB BF 40 55 61 71 05"
       " 02 11 22 33 44 55  02 66 77 88 99 AA"
       " 80 00 1F 90 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01"
       " 45 00 00 14",
       44,
       [](TYQ_TLQN_Packet& p) {
         packet_init(p, 2);
         p.msg_type = MSG_TYPE_PACKET;
         p.flags = TLQN_FLAG_ADDR;
         p.key_index = 0x05;
         p.src_mac = kMacA;
         p.dst_mac = kMacB;
         // An IPv6 block takes 20 bytes, with 80 00 in front of the port where IPv4 has 00 00. The
         // payload therefore starts at 24 + 20 = 44.
         packet_set_peer_addr(p, v6_addr(8080, "20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01"));
         // Four different bytes expose the order, which an id of 1 shows less fully: the plain
         // header holds 04 03 02 01, and byte 8 becomes 0x04 ^ 0x99 ^ 0xC8 = 0x55.
         packet_set_group_id(p, 0x01020304u);
         append(p, "45 00 00 14");
       }},
      {"type 3, no block, relayed by the node, payload at 24", 0x2A,
       // plain 03 02 03 20 FF 02 00 00 01 00 00 00
       "38 0A 1A 4E 80 4E 5D A2 B2 80 91 E6"
       " 02 11 22 33 44 55  02 66 77 88 99 AA  AA BB CC",
       24,
       [](TYQ_TLQN_Packet& p) {
         packet_init(p, 2);
         p.msg_type = MSG_TYPE_PACKET;
         p.flags = TLQN_FLAG_RELAYED;
         // Unpacking has to raise this from bit 0x20 of the flags, so the expected record carries
         // both the bit and the boolean.
         p.relay = true;
         p.key_index = 0x02;
         p.src_mac = kMacA;
         p.dst_mac = kMacB;
         packet_set_group_id(p, 1);
         append(p, "AA BB CC");
       }},
      {"type 5, no extra bytes", 0x2A,
       // plain 03 02 05 00 FF 03 00 00 07 00 00 00
       "38 0A 1C 6E 80 4F 5D A2 B4 80 91 E6"
       " 78 56 34 12  02 11 22 33 44 55  00 00  00 00  7B 7D",
       26,
       [](TYQ_TLQN_Packet& p) {
         packet_init(p, 2);
         p.msg_type = MSG_TYPE_REGISTER_SUPER;
         p.key_index = 0x03;
         p.cookie = 0x12345678u;
         // From type 5 on, the entries with a fixed part beyond the header carry one address, held
         // in mac; src_mac and dst_mac stay unset.
         p.mac = kMacA;
         packet_set_group_id(p, 7);
         append(p, "7B 7D");
       }},
      {"type 5, 32 extra bytes", 0x2A,
       // plain 03 02 05 00 FF 07 00 00 07 00 00 00
       "38 0A 1C 6E 80 4B 5D A2 B4 80 91 E6"
       " 78 56 34 12  02 11 22 33 44 55  01 02  20 00"
       " 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"
       " 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F"
       " 5B 5D",
       58,
       [](TYQ_TLQN_Packet& p) {
         packet_init(p, 2);
         p.msg_type = MSG_TYPE_REGISTER_SUPER;
         p.key_index = 0x07;
         p.cookie = 0x12345678u;
         p.mac = kMacA;
         // Neighbouring fields use opposite byte orders: value16 goes high byte first (01 02),
         // while the count of extra bytes goes low byte first (20 00 for 32).
         p.value16 = 0x0102;
         p.extra_len = 32;
         for (int i = 0; i < 32; i++) p.extra[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
         packet_set_group_id(p, 7);
         append(p, "5B 5D");
       }},
      {"type 6, one block", 0x2A,
       // plain 03 02 06 40 FF 00 00 00 07 00 00 00 (a packer marks any packet that
       // carries an address; the reader of type 6 does not look at the flag)
       "38 0A 1F 2E 80 4C 5D A2 B4 80 91 E6"
       " 78 56 34 12  02 11 22 33 44 55  01 2C  00 00 9C 40 CB 00 71 07  00  6F 6B",
       33,
       [](TYQ_TLQN_Packet& p) {
         packet_init(p, 2);
         p.msg_type = MSG_TYPE_REGISTER_SUPER_ACK;
         p.cookie = 0x12345678u;
         p.mac = kMacA;
         // Written high byte first, 300 being 01 2C, unlike the cookie.
         p.lifetime = 300;
         packet_set_peer_addr(p, v4_addr(40000, 203, 0, 113, 7));
         p.flags = TLQN_FLAG_ADDR;
         packet_set_group_id(p, 7);
         append(p, "6F 6B");
       }},
      {"type 6, two blocks: the second is kept", 0x2A,
       // plain 03 02 06 40 FF 00 00 00 07 00 00 00
       "38 0A 1F 2E 80 4C 5D A2 B4 80 91 E6"
       " 78 56 34 12  02 11 22 33 44 55  01 2C  00 00 9C 40 CB 00 71 07  01"
       " 80 00 75 65 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 02  6F 6B",
       53,
       [](TYQ_TLQN_Packet& p) {
         packet_init(p, 2);
         p.msg_type = MSG_TYPE_REGISTER_SUPER_ACK;
         p.cookie = 0x12345678u;
         p.mac = kMacA;
         p.lifetime = 300;
         packet_set_peer_addr(p, v6_addr(30053, "20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 02"));
         p.second_addr = 1;
         p.flags = TLQN_FLAG_ADDR;
         packet_set_group_id(p, 7);
         append(p, "6F 6B");
       },
       // The record keeps one address; packed with its count byte set, it is written in
       // both places, so the datagram still holds every block it announces.
       "38 0A 1F 2E 80 4C 5D A2 B4 80 91 E6"
       " 78 56 34 12  02 11 22 33 44 55  01 2C"
       " 80 00 75 65 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 02  01"
       " 80 00 75 65 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 02  6F 6B"},
      {"type 7", 0x2A,
       // plain 03 02 07 00 FF 00 00 00 07 00 00 00
       "38 0A 1E 6E 80 4C 5D A2 B4 80 91 E6"
       " 78 56 34 12  02 11 22 33 44 55  01 02",
       22,
       [](TYQ_TLQN_Packet& p) {
         packet_init(p, 2);
         p.msg_type = MSG_TYPE_REGISTER_SUPER_NAK;
         p.cookie = 0x12345678u;
         p.mac = kMacA;
         packet_set_group_id(p, 7);
         // These two bytes are payload, not part of the layout: the fixed part ends at 12 + 4 + 6
         // = 22.
         append(p, "01 02");
       }},
      {"type 10", 0x2A,
       // plain 03 02 0A 00 FF 02 00 00 07 00 00 00
       "38 0A 13 6E 80 4E 5D A2 B4 80 91 E6"
       " 00 00 00 00  02 11 22 33 44 55  61 75 74 68",
       22,
       [](TYQ_TLQN_Packet& p) {
         packet_init(p, 2);
         p.msg_type = MSG_TYPE_CMD_MSG;
         p.key_index = 0x02;
         // The cookie is left alone, yet its four bytes are still written, as zeros. Without them
         // the address would not start at offset 16.
         p.mac = kMacA;
         packet_set_group_id(p, 7);
         append(p, "61 75 74 68");
       }},
      {"type 0, header only", 0x2A, "38 0A 19 6E 80 4C 5D A2 B2 80 91 E6", 12,
       [](TYQ_TLQN_Packet& p) {
         packet_init(p, 2);
         p.msg_type = MSG_TYPE_ping;
         packet_set_group_id(p, 1);
       }},
      {"type 2, header only", 0x2A, "38 0A 1B 6E 80 4C 5D A2 B2 80 91 E6", 12,
       [](TYQ_TLQN_Packet& p) {
         packet_init(p, 2);
         p.msg_type = MSG_TYPE_DEREGISTER;
         packet_set_group_id(p, 1);
       }},
      {"type 8, header only, hop count 1", 0x2A, "38 09 11 6E 80 4C 5D A2 B2 80 91 E6", 12,
       [](TYQ_TLQN_Packet& p) {
         // The hop count is header byte 1, so this entry differs from its neighbours there: 0x01 ^
         // 0x22 ^ 0x2A = 0x09, against 0x0A for a count of 2.
         packet_init(p, 1);
         p.msg_type = MSG_TYPE_FEDERATION;
         packet_set_group_id(p, 1);
       }},
      {"type 13, header only", 0x2A, "38 0A 14 6E 80 4C 5D A2 B2 80 91 E6", 12,
       [](TYQ_TLQN_Packet& p) {
         packet_init(p, 2);
         p.msg_type = 13;
         packet_set_group_id(p, 1);
       }},
  };
  return g;
}

// Compares field by field so that a failure names the field. Meant for an unpacked record against
// a hand-built one: version and key are checked against constants, because the hand-built side has
// never been through a header.
void expect_same_record(const TYQ_TLQN_Packet& got, const TYQ_TLQN_Packet& want) {
  EXPECT_EQ(got.header.Version, 3);
  EXPECT_EQ(got.header.key, 0xFF);
  EXPECT_EQ(got.header.ttl, want.header.ttl);
  EXPECT_EQ(got.msg_type, want.msg_type);
  EXPECT_EQ(got.header.MsgType, want.msg_type);
  EXPECT_EQ(got.flags, want.flags);
  EXPECT_EQ(got.relay, want.relay);
  EXPECT_EQ(got.key_index, want.key_index);
  EXPECT_EQ(packet_get_group_id(got), packet_get_group_id(want));
  EXPECT_EQ(got.cookie, want.cookie);
  EXPECT_EQ(got.src_mac, want.src_mac);
  EXPECT_EQ(got.dst_mac, want.dst_mac);
  EXPECT_EQ(got.mac, want.mac);
  EXPECT_EQ(got.value16, want.value16);
  EXPECT_EQ(got.extra_len, want.extra_len);
  EXPECT_EQ(got.extra, want.extra);
  EXPECT_EQ(got.lifetime, want.lifetime);
  EXPECT_EQ(got.second_addr, want.second_addr);
  const TYQ_Peer_Addr& a = packet_peer_addr(got);
  const TYQ_Peer_Addr& b = packet_peer_addr(want);
  EXPECT_EQ(a.Enabled, b.Enabled);
  EXPECT_EQ(a.is_IPV6, b.is_IPV6);
  EXPECT_EQ(a.Port, b.Port);
  EXPECT_EQ(a.Addr_v4, b.Addr_v4);
  EXPECT_EQ(a.Addr_v6, b.Addr_v6);
  // Expected to stay 0 even for an IPv6 address; is_IPV6 alone tells the kinds apart.
  EXPECT_EQ(a.Family, 0);
  // Fatal, unlike the checks above, so the payload bytes are compared only when the lengths agree.
  ASSERT_EQ(got.payload_len, want.payload_len);
  EXPECT_EQ(to_hex(ByteSpan(got.payload.data(), static_cast<size_t>(got.payload_len))),
            to_hex(ByteSpan(want.payload.data(), static_cast<size_t>(want.payload_len))));
}

TEST(TlqnGolden, EachDatagramUnpacksToItsRecordAndTheRecordPacksToItsBytes) {
  ScopedTestOverlay scope;
  for (const Golden& g : goldens()) {
    SCOPED_TRACE(g.name);
    const auto bytes = hex(g.bytes);
    TYQ_TLQN_Packet want;
    g.record(want);

    TYQ_TLQN_Packet got;
    // Starts with a hop count of 0, which no entry uses, so the count compared below must have
    // come from the datagram.
    packet_init(got, 0);
    ASSERT_EQ(packet_unpack(got, span_of(bytes)), static_cast<int32_t>(bytes.size()));
    expect_same_record(got, want);
    // After a parse the wire view must still be the masked datagram as received, which is what
    // lets a node forward it unchanged.
    EXPECT_EQ(to_hex(packet_wire(got)), to_hex(span_of(bytes)));

    // A record built by hand, relay request off (the node sets 0x20 through the flags).
    TYQ_TLQN_Packet send;
    g.record(send);
    send.relay = false;
    pinned_mask_value = g.r;
    const std::string expect = g.repacked.empty() ? g.bytes : g.repacked;
    EXPECT_EQ(to_hex(packet_pack(send)), to_hex(span_of(hex(expect))));
  }
}

TEST(TlqnGolden, TypesSharingALayoutReadAndWriteTheSameFixedPart) {
  ScopedTestOverlay scope;
  struct Twin {
    const char* golden;
    int32_t type;
  } twins[] = {
      {"type 1, IPv4 address", MSG_TYPE_REGISTER_ACK},
      {"type 3, IPv4 block, payload at 32", MSG_TYPE_PACKET_EX},
      {"type 5, 32 extra bytes", MSG_TYPE_REGISTER_SUPER_4_SCli},
      {"type 10", MSG_TYPE_ECHO},
  };
  for (const Twin& t : twins) {
    SCOPED_TRACE(t.golden);
    const Golden* g = nullptr;
    // There is no early exit, so names must be unique: with duplicates the last one would win.
    for (const Golden& x : goldens())
      if (std::string(x.name) == t.golden) g = &x;
    ASSERT_NE(g, nullptr);
    auto bytes = hex(g->bytes);
    TYQ_TLQN_Packet want;
    g->record(want);
    // The type byte is masked by XOR, so the twin differs in exactly those bits.
    bytes[2] = static_cast<uint8_t>(bytes[2] ^ want.msg_type ^ t.type);
    want.msg_type = t.type;

    TYQ_TLQN_Packet got;
    ASSERT_EQ(packet_unpack(got, span_of(bytes)), static_cast<int32_t>(bytes.size()));
    expect_same_record(got, want);

    TYQ_TLQN_Packet send = want;
    // A packed record hands back its earlier bytes, so the mark must be off for the new type to be
    // written.
    send.packed = false;
    pinned_mask_value = g->r;
    EXPECT_EQ(to_hex(packet_pack(send)), to_hex(span_of(bytes)));
  }
}

TEST(TlqnGolden, GroupIdOneIsLittleEndianBeforeMasking) {
  ScopedTestOverlay scope;
  TYQ_TLQN_Packet p;
  packet_init(p, 2);
  p.msg_type = MSG_TYPE_ping;
  packet_set_group_id(p, 1);
  const ByteSpan w = packet_pack(p);
  ASSERT_EQ(w.size(), 12u);
  uint8_t h[12];
  // Unmasking works in place, so it is done on a copy and the packet's own bytes stay masked.
  std::memcpy(h, w.data(), 12);
  tlqn_unmask_header(h);
  EXPECT_EQ(to_hex(ByteSpan(h + 8, 4)), "01 00 00 00");
  EXPECT_EQ(h[4], 0xFF);
}

TEST(TlqnMask, EveryMaskingValueComesBack) {
  ScopedTestOverlay scope;
  const auto t = test_constants().header_mask;
  const auto plain = hex("03 02 03 40 FF 85 00 00 01 00 00 00");
  for (int r = TLQN_MASK_MIN; r <= TLQN_MASK_MAX; r++) {
    SCOPED_TRACE(r);
    uint8_t h[12];
    std::memcpy(h, plain.data(), 12);
    h[4] = 0;  // whatever byte 4 held, masking puts 0xFF under the value
    tlqn_mask_header(h, static_cast<uint8_t>(r));
    EXPECT_EQ(h[0], 0x03 ^ t[0] ^ r);
    EXPECT_EQ(h[4], 0xFF ^ t[4] ^ r);
    // No masking value is passed in: it follows from byte 4, whose plain value is always 0xFF.
    // With r = 20 that byte is 0xFF ^ 0x55 ^ 0x14 = 0xBE, and undoing the two known parts gives 20
    // again.
    tlqn_unmask_header(h);
    EXPECT_EQ(to_hex(ByteSpan(h, 12)), to_hex(span_of(plain)));

    // The packer draws the value; the receiver finds it in byte 4.
    pinned_mask_value = r;
    TYQ_TLQN_Packet p;
    packet_init(p, 2);
    p.msg_type = MSG_TYPE_DEREGISTER;
    packet_set_group_id(p, 0xDEADBEEFu);
    const ByteSpan w = packet_pack(p);
    ASSERT_EQ(w.size(), 12u);
    EXPECT_EQ(w[4], 0xFF ^ t[4] ^ r);
    TYQ_TLQN_Packet q;
    ASSERT_EQ(packet_unpack(q, w), 12);
    EXPECT_EQ(packet_get_group_id(q), 0xDEADBEEFu);
    EXPECT_EQ(q.msg_type, MSG_TYPE_DEREGISTER);
  }
}

TEST(TlqnMask, TheDefaultDrawIsUniformOverItsRange) {
  // The cryptographic source itself, not the pinned one.
  struct Case {
    int32_t lo, hi;
  } cases[] = {{TLQN_MASK_MIN, TLQN_MASK_MAX}, {1, 100}, {0, 255}, {7, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hi);
    // Both ends belong to the range, so {7, 7} is a valid range of one value and all its 2,000
    // draws land in one slot.
    const int32_t span = c.hi - c.lo + 1;
    std::vector<int> count(static_cast<size_t>(span), 0);
    for (int i = 0; i < span * 2000; i++) {
      const int32_t r = overlay_secure_draw(c.lo, c.hi);
      ASSERT_GE(r, c.lo);
      ASSERT_LE(r, c.hi);
      count[static_cast<size_t>(r - c.lo)]++;
    }
    // About 2,000 each (a spread of 45): a draw by plain modulo of a byte would give some
    // values half as much again (1 to 100: 3 bytes against 2) or twice (20 to 200).
    for (int32_t v = 0; v < span; v++) {
      // The limits lie over six spreads from 2,000, so chance failures are very rare, yet modulo
      // bias cannot pass: over 200,000 draws from 1 to 100 it would give about 2,344 for some
      // values and 1,563 for the others, both out of bounds.
      EXPECT_GT(count[static_cast<size_t>(v)], 1700) << v;
      EXPECT_LT(count[static_cast<size_t>(v)], 2300) << v;
    }
  }
}

TEST(TlqnUnpack, RefusesWhatDoesNotHoldItsFixedPart) {
  ScopedTestOverlay scope;
  // Returns a copy the cases below may damage. The name must match exactly: an unknown one gives
  // an empty vector, and callers index or resize the result at once.
  const auto find = [](const char* name) {
    for (const Golden& g : goldens())
      if (std::string(g.name) == name) return hex(g.bytes);
    return std::vector<uint8_t>{};
  };
  auto version2 = find("type 1, no address");
  // XOR passes straight through the mask, so a plain byte can be changed without unmasking: 0x38
  // becomes 0x39, and version 3 reads as 2.
  version2[0] ^= 0x03 ^ 0x02;
  // 33 extra bytes announced and present, with a payload after them.
  auto n33 = find("type 5, no extra bytes");
  // Keeps the header, cookie, address and value16 (12 + 4 + 6 + 2) and drops the count, which is
  // then replaced by 33. All 33 bytes follow, so only the limit of 32 can cause the refusal.
  n33.resize(24);
  for (uint8_t b : hex("21 00")) n33.push_back(b);
  for (int i = 0; i < 33 + 2; i++) n33.push_back(static_cast<uint8_t>(i));
  auto cut_after_count = find("type 6, two blocks: the second is kept");
  // Cuts right after the count byte at offset 32, which still says that another block follows.
  cut_after_count.resize(33);
  auto long_one = find("type 3, no block, relayed by the node, payload at 24");
  long_one.resize(2049, 0x5A);
  auto with_ff = find("type 3, no block, relayed by the node, payload at 24");
  with_ff[0] ^= 0x03;  // version 0

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"4 bytes (a probe)", hex("CC CC CC CC")},
      {"11 bytes", hex("38 0A 19 6E 80 4C 5D A2 B2 80 91")},
      {"version 2", version2},
      {"version 0", with_ff},
      {"33 extra bytes", n33},
      {"type 6 announcing a second block it lacks", cut_after_count},
      {"2,049 bytes", long_one},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TYQ_TLQN_Packet p;
    packet_init(p, 2);
    p.payload_len = 5;  // a stale record is not left behind
    EXPECT_EQ(packet_unpack(p, span_of(c.bytes)), 0);
    EXPECT_EQ(p.payload_len, 0);
    EXPECT_FALSE(p.packed);
    EXPECT_TRUE(packet_wire(p).empty());
  }

  // 2,048 bytes is the largest datagram taken.
  long_one.resize(2048);
  TYQ_TLQN_Packet p;
  EXPECT_EQ(packet_unpack(p, span_of(long_one)), 2048);
  EXPECT_EQ(p.payload_len, 2048 - 24);
}

TEST(TlqnUnpack, EveryTypeNeedsItsWholeFixedPart) {
  ScopedTestOverlay scope;
  for (const Golden& g : goldens()) {
    // Header-only types have no fixed part of their own to cut; the 11-byte case of the previous
    // test covers a short header.
    if (g.fixed <= TLQN_HEADER_SIZE) continue;
    SCOPED_TRACE(g.name);
    const auto bytes = hex(g.bytes);
    TYQ_TLQN_Packet p;
    // One byte short must fail and the exact length must pass with no payload. The same packet is
    // used for both, so a refused parse must not spoil the next one.
    const std::vector<uint8_t> short_one(bytes.begin(), bytes.begin() + g.fixed - 1);
    EXPECT_EQ(packet_unpack(p, span_of(short_one)), 0);
    const std::vector<uint8_t> exact(bytes.begin(), bytes.begin() + g.fixed);
    EXPECT_EQ(packet_unpack(p, span_of(exact)), g.fixed);
    EXPECT_EQ(p.payload_len, 0);
  }
}

TEST(TlqnUnpack, ReadsTheDatagramInItsOwnReceiveBuffer) {
  ScopedTestOverlay scope;
  const auto bytes = hex(goldens()[3].bytes);  // type 3 with an IPv6 block
  TYQ_TLQN_Packet p;
  packet_init(p, 0);
  p.sender_ip = 0x0100007Fu;
  p.sender_port = 5000;
  MutableByteSpan buf = packet_recv_buffer(p);
  ASSERT_EQ(buf.size(), 2048u);
  std::memcpy(buf.data(), bytes.data(), bytes.size());
  // Source and destination are the same packet here, so unpacking must not clear or overwrite the
  // receive buffer before it has read it.
  ASSERT_EQ(packet_unpack(p, ByteSpan(buf.data(), bytes.size())), static_cast<int32_t>(bytes.size()));
  EXPECT_EQ(to_hex(packet_payload(p)), "45 00 00 14");
  EXPECT_EQ(to_hex(packet_wire(p)), to_hex(span_of(bytes)));
  // The socket's fields survive the parse.
  EXPECT_EQ(p.sender_ip, 0x0100007Fu);
  EXPECT_EQ(p.sender_port, 5000u);
}

TEST(TlqnPack, PacksOnceWithOneMaskingValue) {
  ScopedTestOverlay scope;
  TYQ_TLQN_Packet p;
  goldens()[2].record(p);
  pinned_mask_value = 77;
  const auto first = to_hex(packet_pack(p));
  pinned_mask_value = 150;
  // The second call returns the stored bytes, though a new draw would now give 150. Repacking
  // would otherwise change the header of a packet that may already have been sent.
  EXPECT_EQ(to_hex(packet_pack(p)), first);
  EXPECT_TRUE(p.packed);
}

TEST(TlqnPack, RelayMarkRequestsOnSendAndMarksAPackedPacket) {
  ScopedTestOverlay scope;
  TYQ_TLQN_Packet p;
  packet_init(p, 2);
  p.msg_type = MSG_TYPE_PACKET;
  p.src_mac = kMacA;
  p.dst_mac = kMacB;
  append(p, "01 02 03");
  packet_set_relay(p, true);
  const ByteSpan packed = packet_pack(p);
  // Copied out because the packed span views the packet's own buffer.
  const std::vector<uint8_t> sent(packed.begin(), packed.end());
  TYQ_TLQN_Packet q;
  ASSERT_GT(packet_unpack(q, span_of(sent)), 0);
  // Before packing, the relay mark travels as a request bit. The receiver sees that bit in the
  // flags, but relay stays false because only 0x20 raises it.
  EXPECT_EQ(q.flags, TLQN_FLAG_RELAY_REQUEST);
  EXPECT_FALSE(q.relay);

  // The node marks the received datagram as relayed: only bit 0x20 of byte 3 changes.
  packet_set_relay(q, true);
  EXPECT_EQ(q.header.Flag, TLQN_FLAG_RELAY_REQUEST | TLQN_FLAG_RELAYED);
  const ByteSpan fwd = packet_wire(q);
  ASSERT_EQ(fwd.size(), sent.size());
  // Flipping the masked byte flips the same plain bit, and byte 4 is untouched, so the receiver
  // still recovers the masking value.
  for (size_t i = 0; i < sent.size(); i++) EXPECT_EQ(fwd[i], i == 3 ? sent[i] ^ 0x20 : sent[i]) << i;
  TYQ_TLQN_Packet r;
  ASSERT_GT(packet_unpack(r, fwd), 0);
  EXPECT_TRUE(r.relay);
  EXPECT_EQ(to_hex(packet_payload(r)), "01 02 03");
}

TEST(TlqnPayload, AppendRefusesRunsThatWouldNotFit) {
  ScopedTestOverlay scope;
  const std::vector<uint8_t> big(1599, 0xAB);
  TYQ_TLQN_Packet p;
  packet_init(p, 2);
  p.msg_type = MSG_TYPE_PACKET;
  EXPECT_FALSE(packet_append_payload(p, big.data(), 0));
  // One call takes 1 to 1,599 bytes. This limit is separate from the room left in the datagram,
  // which would still hold 1,600 here.
  EXPECT_FALSE(packet_append_payload(p, big.data(), 1600));
  EXPECT_FALSE(packet_append_payload(p, big.data(), -1));
  EXPECT_EQ(p.payload_len, 0);
  ASSERT_TRUE(packet_append_payload(p, big.data(), 1599));
  // A second long run would pass the wire buffer (24 + 3,198 > 2,048).
  EXPECT_FALSE(packet_append_payload(p, big.data(), 1599));
  // Up to exactly what the datagram can hold: 2,048 - 24.
  ASSERT_TRUE(packet_append_payload(p, big.data(), 2048 - 24 - 1599));
  EXPECT_FALSE(packet_append_payload(p, big.data(), 1));
  EXPECT_EQ(p.payload_len, 2024);
  EXPECT_EQ(packet_pack(p).size(), 2048u);

  // With 32 extra bytes the room is 2,048 - 58.
  TYQ_TLQN_Packet q;
  packet_init(q, 2);
  q.msg_type = MSG_TYPE_REGISTER_SUPER;
  // Set before appending, because the room is worked out from the record as it stands. That leaves
  // 2,048 - 58 - 1,599 = 391 bytes for the second run, and 392 is refused.
  q.extra_len = 32;
  ASSERT_TRUE(packet_append_payload(q, big.data(), 1599));
  EXPECT_FALSE(packet_append_payload(q, big.data(), 2048 - 58 - 1599 + 1));
  EXPECT_TRUE(packet_append_payload(q, big.data(), 2048 - 58 - 1599));
  EXPECT_EQ(packet_pack(q).size(), 2048u);
}

TEST(TlqnPayload, PackRefusesARecordThatGrewPastTheWire) {
  ScopedTestOverlay scope;
  const std::vector<uint8_t> big(1012, 0xCD);
  TYQ_TLQN_Packet p;
  packet_init(p, 2);
  p.msg_type = MSG_TYPE_PACKET;
  ASSERT_TRUE(packet_append_payload(p, big.data(), 1012));
  // The datagram is now exactly full: 24 + 1,012 + 1,012 = 2,048.
  ASSERT_TRUE(packet_append_payload(p, big.data(), 1012));
  // An address set afterwards adds 20 bytes the wire no longer has.
  packet_set_peer_addr(p, v6_addr(1, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01"));
  // Appending checked the size without the address, so packing must check again: 2,068 bytes do
  // not fit. The refusal is an empty span, and the record stays unpacked.
  EXPECT_TRUE(packet_pack(p).empty());
  EXPECT_FALSE(p.packed);
  // Too many extra bytes cannot be written either.
  TYQ_TLQN_Packet q;
  packet_init(q, 2);
  q.msg_type = MSG_TYPE_REGISTER_SUPER;
  q.extra_len = 33;
  EXPECT_TRUE(packet_pack(q).empty());
}

TEST(TlqnPayload, PayloadViewAndHopCount) {
  ScopedTestOverlay scope;
  TYQ_TLQN_Packet p;
  packet_init(p, 2);
  EXPECT_TRUE(packet_payload(p).empty());
  EXPECT_TRUE(packet_wire(p).empty());
  append(p, "10 11 12 13");
  // A negative offset counts as 0, and an offset equal to the length gives an empty view, not an
  // error.
  EXPECT_EQ(to_hex(packet_payload(p, -5)), "10 11 12 13");
  EXPECT_EQ(to_hex(packet_payload(p, 3)), "13");
  EXPECT_TRUE(packet_payload(p, 4).empty());
  EXPECT_EQ(packet_get_ttl(p), 2);
  EXPECT_EQ(packet_dec_ttl(p), 1);
  EXPECT_EQ(packet_dec_ttl(p), 0);
  EXPECT_EQ(packet_dec_ttl(p), 0);  // a hop count never wraps to 255

  // packet_init clears what a former use left.
  p.cookie = 9;
  p.addr.Enabled = true;
  p.packed = true;
  p.wire_len = 12;
  // Must also restore the hop count, which the calls above ran down to 0.
  packet_init(p, 2);
  EXPECT_EQ(p.cookie, 0u);
  EXPECT_FALSE(p.addr.Enabled);
  EXPECT_FALSE(p.packed);
  EXPECT_EQ(p.payload_len, 0);
  EXPECT_EQ(packet_get_ttl(p), 2);
}

// Probes are compared as plain bytes with no mask, so no test overlay is set up. Length counts as
// much as content. packet_unpack refuses such a datagram as too short, so a receiver has to test
// for probes separately.
TEST(TlqnProbe, RecognisesExactlyTheFourByteProbes) {
  EXPECT_TRUE(tlqn_is_probe(span_of(hex("CC CC CC CC"))));
  EXPECT_TRUE(tlqn_is_probe_answer(span_of(hex("EE EE EE EE"))));
  EXPECT_FALSE(tlqn_is_probe(span_of(hex("EE EE EE EE"))));
  EXPECT_FALSE(tlqn_is_probe(span_of(hex("CC CC CC CC CC"))));
  EXPECT_FALSE(tlqn_is_probe_answer(span_of(hex("EE EE EE"))));
}

}  // namespace tlqn_common_test
}  // namespace qelt
