/*
 * Checks address and MAC helpers, data sources, host and port texts, the UDP scrambler and the
 * settings it is built from. Address integers hold the first octet in the lowest byte, which
 * affects masks and range comparisons. The data source tests compare copied ranges with a known
 * byte pattern. A scrambler takes its tables from process-wide constants when it is constructed,
 * so the test that loads other settings puts the old ones back for the tests after it.
 */
#include "net/sockets/yq_socket_common.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "foundation/containers/ext_mem_fifo.h"
#include "net/sockets/net_constants.h"
#include "support/temp_tree.h"

namespace qelt {
namespace yq_socket_common_test {

using F = TYQ_Socket_Funcs;
using namespace std::string_literals;

TEST(SocketFuncs, AddressTextAndMasks) {
  struct Case {
    const char* text;
    uint32_t ip;
  } cases[] = {{"1.2.3.4", 0x04030201u}, {"10.0.0.256", 0}, {"1.2.3", 0},
               {"a.b.c.d", 0},           {"1.2.3.x", 0},   {"0.0.0.0", 0},
               {"255.255.255.255", 0xFFFFFFFFu}};
  for (const auto& c : cases) EXPECT_EQ(F::IP_StrToint(c.text), c.ip) << c.text;
  EXPECT_EQ(F::IP_IntToStr(0x04030201u), "1.2.3.4");
  EXPECT_EQ(F::ip_addr(1, 2, 3, 4), 0x04030201u);

  // Masks in network order: 255.255.255.0 is the bytes FF FF FF 00.
  EXPECT_EQ(F::Ip_Mask_Bit(24), F::ip_addr(255, 255, 255, 0));
  EXPECT_EQ(F::Ip_Mask_Bit(12), F::ip_addr(255, 240, 0, 0));
  EXPECT_EQ(F::Ip_Mask_Bit(1), F::ip_addr(128, 0, 0, 0));
  EXPECT_EQ(F::Ip_Mask_Bit(32), 0xFFFFFFFFu);
  EXPECT_EQ(F::Ip_Mask_Bit(0), 0u);
  // A bit count outside 0 to 32 gives the full mask, not the empty one, so it narrows a match to
  // one address and does not widen it to all.
  EXPECT_EQ(F::Ip_Mask_Bit(40), 0xFFFFFFFFu);
  EXPECT_EQ(F::Ip_Mask_Bit(-1), 0xFFFFFFFFu);
}

TEST(SocketFuncs, SameNetAndRanges) {
  const uint32_t a = F::ip_addr(10, 1, 2, 3), b = F::ip_addr(10, 1, 9, 9),
                 c = F::ip_addr(10, 2, 0, 1), far = F::ip_addr(192, 168, 0, 1);
  // Zero bits compare nothing, so any two addresses share the net.
  EXPECT_TRUE(F::is_ip_same_net(a, 0, far));
  EXPECT_TRUE(F::is_ip_same_net(a, 16, b));
  EXPECT_FALSE(F::is_ip_same_net(a, 16, c));
  EXPECT_FALSE(F::is_ip_same_net(a, 24, b));
  // Above 24 the value is a mask: 255.255.0.0 given as a mask.
  EXPECT_TRUE(F::is_ip_same_net(a, F::ip_addr(255, 255, 0, 0), b));
  EXPECT_FALSE(F::is_ip_same_net(a, F::ip_addr(255, 255, 255, 0), b));

  EXPECT_TRUE(F::ip_inRange("10.0.0.5", "10.0.0.1", "10.0.0.9"));
  // The bounds are not swapped: a lower bound above the upper one matches nothing.
  EXPECT_FALSE(F::ip_inRange("10.0.0.5", "10.0.0.9", "10.0.0.1"));
  // Compared as big-endian numbers: 10.0.1.0 is above 10.0.0.255 though its lowest byte
  // is smaller.
  EXPECT_TRUE(F::ip_inRange(F::ip_addr(10, 0, 1, 0), F::ip_addr(10, 0, 0, 200),
                            F::ip_addr(10, 0, 2, 0)));
  EXPECT_FALSE(F::ip_inRange("10.0.0.255", F::ip_addr(10, 0, 1, 0), F::ip_addr(10, 0, 2, 0)));
  // Both ends belong to the range, so a range of one address contains that address.
  EXPECT_TRUE(F::ip_inRange("10.0.0.1", F::ip_addr(10, 0, 0, 1), F::ip_addr(10, 0, 0, 1)));
}

TEST(SocketFuncs, MacAddresses) {
  const TByte6 m = F::StrToMac("aa:bb:CC:dd:ee:ff");
  EXPECT_EQ(m, (TByte6{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}));
  EXPECT_EQ(F::MacToStr(m), "aa:bb:cc:dd:ee:ff");
  // A part that is not hex becomes 0 and the others keep their places; parts that are absent, as
  // in the next case, are 0 too.
  EXPECT_EQ(F::StrToMac("zz:01:02:03:04:05"), (TByte6{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(F::StrToMac("1:2"), (TByte6{1, 2, 0, 0, 0, 0}));
  EXPECT_TRUE(F::is_zero_mac(TByte6{}));
  EXPECT_FALSE(F::is_zero_mac(m));
  EXPECT_TRUE(F::is_bcast_mac(F::StrToMac("ff:ff:ff:ff:ff:ff")));
  EXPECT_FALSE(F::is_bcast_mac(m));
  TByte6 d{};
  EXPECT_TRUE(F::copy_mac(m, d));
  EXPECT_TRUE(F::is_same_mac(m, d));
  // Only the last byte differs now, so a comparison that stopped early would miss it.
  d[5] = 0;
  EXPECT_FALSE(F::is_same_mac(m, d));
}

// A source that serves bytes i % 251 from memory the slow way, through ReadData only.
class CountingSource : public TYQ_Data_source_base {
 public:
  explicit CountingSource(int64_t size) { SetSize(size); }
  // Stops at the end of the data and returns the shorter count. A negative offset is not handled
  // here, so CopyDataTo has to clip it before reading.
  int32_t ReadData(void* buf, int32_t buflen, int64_t offset) override {
    reads++;
    int32_t n = 0;
    // 65,536 leaves 25 when divided by 251, so the pattern does not line up with the copy blocks,
    // and a repeated or misplaced block shows as wrong bytes.
    for (; n < buflen && offset + n < Size(); n++)
      static_cast<uint8_t*>(buf)[n] = static_cast<uint8_t>((offset + n) % 251);
    return n;
  }
  int reads = 0;
};

TEST(DataSource, CopyDataToRanges) {
  // A negative offset moves to 0 without shortening the size: -5 with size 3 gives bytes 0 to 2. A
  // range past the end is cut: from 99,990 only 10 bytes remain.
  struct Case {
    int64_t offset, size, appended;
  } cases[] = {{50'000, 10, 10},     {-5, 3, 3},           {99'990, 100, 10},
               {100'000, 5, 0},      {0, 100'000, 100'000}, {0, 0, 0}};
  for (const auto& c : cases) {
    CountingSource src(100'000);
    Tfifo_Mem_stream st(1024);
    EXPECT_EQ(src.CopyDataTo(st, c.offset, c.size), c.appended) << c.offset << "+" << c.size;
    ASSERT_EQ(st.DataLength(), c.appended);
    const int64_t from = c.offset < 0 ? 0 : c.offset;
    // Copied into a string because the object returned by asString ends with this statement and a
    // view into it would dangle.
    std::string got(st.asString(0).view());
    for (int64_t i = 0; i < c.appended; i++)
      ASSERT_EQ(static_cast<uint8_t>(got[static_cast<size_t>(i)]), (from + i) % 251) << i;
  }
  CountingSource whole(200'000);
  Tfifo_Mem_stream st(1024);
  whole.CopyDataTo(st, 0, 200'000);
  // Three full blocks make 196,608 bytes and a fourth read brings the last 3,392. There is no
  // further read just to find the end.
  EXPECT_EQ(whole.reads, 4);  // blocks of at most 65,536 bytes
}

TEST(DataSource, MemorySource) {
  std::vector<uint8_t> bytes(1000);
  std::iota(bytes.begin(), bytes.end(), 0);
  // The shared source points into the vector, so the vector must stay alive and must not
  // reallocate while the source is in use.
  auto shared = TYQ_Data_source_MemPTR::CreateMemDataSource(bytes.data(), 1000, false, false);
  auto copied = TYQ_Data_source_MemPTR::CreateMemDataSource(bytes, true, true);
  EXPECT_EQ(shared->Data, bytes.data());
  EXPECT_NE(copied->Data, bytes.data());
  EXPECT_FALSE(shared->isFreeMe());
  EXPECT_TRUE(copied->isFreeMe());
  EXPECT_EQ(copied->Size(), 1000);
  bytes[10] = 0xEE;  // the copy keeps the old byte, the shared source sees the new one
  uint8_t buf[8];
  ASSERT_EQ(copied->ReadData(buf, 8, 8), 8);
  EXPECT_EQ(buf[2], 10);
  ASSERT_EQ(shared->ReadData(buf, 8, 8), 8);
  EXPECT_EQ(buf[2], 0xEE);
  // Only 1000 - 996 = 4 bytes are left, so the read is short; at offset 1000 it returns 0.
  EXPECT_EQ(shared->ReadData(buf, 8, 996), 4);
  EXPECT_EQ(shared->ReadData(buf, 8, 1000), 0);
  // A negative offset reads from the start and still fills the whole buffer.
  EXPECT_EQ(shared->ReadData(buf, 8, -3), 8);
  EXPECT_EQ(buf[0], 0);

  Tfifo_Mem_stream st(64);
  EXPECT_EQ(copied->CopyDataTo(st, 990, 100), 10);
  EXPECT_EQ(st.DataLength(), 10);
  EXPECT_EQ(copied->CopyDataTo(st, 1000, 100), 0);
  EXPECT_EQ(st.DataLength(), 10);
}

TEST(HostInfo, PortTextsAndLocalList) {
  EXPECT_EQ(TYQ_Host_Info::Change_Port("host.example:80", 8080), "host.example:8080");
  EXPECT_EQ(TYQ_Host_Info::Change_Port("host.example", 53), "host.example:53");
  EXPECT_EQ(TYQ_Host_Info::Check_Default_Port("h:81", 80), "h:81");
  EXPECT_EQ(TYQ_Host_Info::Check_Default_Port("h", 80), "h:80");
  // Port 0 and a port that is not a number count as no port, so the default replaces them.
  EXPECT_EQ(TYQ_Host_Info::Check_Default_Port("h:0", 80), "h:80");
  EXPECT_EQ(TYQ_Host_Info::Check_Default_Port("h:x", 80), "h:80");
  EXPECT_EQ(TYQ_Host_Info::Get_Port("h:443"), 443);
  EXPECT_EQ(TYQ_Host_Info::Get_Port("h"), 0);
  uint32_t ip = 0;
  int32_t port = 0;
  EXPECT_TRUE(TYQ_Host_Info::parse_dest_host("10.0.0.2:8080", ip, port));
  EXPECT_EQ(ip, 0x0200000Au);
  EXPECT_EQ(port, 8080);
  // The literal is split because a hex escape takes in every hex digit that follows, so the digits
  // of the port would otherwise become part of the second escape.
  EXPECT_TRUE(TYQ_Host_Info::parse_dest_host("10.0.0.3\xA3\xBA" "22", ip, port));  // full-width
  EXPECT_EQ(ip, 0x0300000Au);
  EXPECT_EQ(port, 22);
  EXPECT_FALSE(TYQ_Host_Info::parse_dest_host("10.0.0.3", ip, port));
  // A host name is refused, not looked up; the text must hold a numeric address and a port.
  EXPECT_FALSE(TYQ_Host_Info::parse_dest_host("name:22", ip, port));

  TYQ_Host_Info h;
  h.init_local_ips();
  // Address 0 is also what failed parsing yields, so counting it as local would make bad text
  // match.
  EXPECT_FALSE(h.ip_is_local(0u));
  EXPECT_TRUE(h.ip_is_local("127.0.0.1"));
  for (int32_t i = 0; i < h.local_ips.count; i++)
    EXPECT_TRUE(h.ip_is_local(h.local_ips.ips[static_cast<size_t>(i)]));
  // This address is from a range reserved for documentation, so no machine running the test should
  // own it.
  EXPECT_FALSE(h.ip_is_local("203.0.113.77"));
}

// Scrambling zeros shows the key stream. With the built-in tables and key text, the digest
// of the key text (XXH64 with the built-in seed, computed apart from this code) is
// 0x403e556e37bf939a: byte 1 (0x93) goes into words 0-7, byte 0 (0x9a) into words 8-15.
// Word 0 is 0x7C3A91E5 ^ 0x93 = 0x7C3A9176, word 1 0x1B6F0441, word 2 0xE84D273A,
// word 4 0x9A0E6FE2.
TEST(Scrambler, GoldenBytesForShortLengths) {
  TYQ_Socket_Encoder e;
  e.init_key(net_default_constants().scrambler_key_text);
  // Each full group of four bytes meets a whole word, low byte first. A leftover byte at position
  // i meets the low byte of word i instead: length 3 gives 76, 41, 3A from words 0, 1 and 2, and
  // the fifth byte is E2 from word 4, not from word 1.
  const std::string golden[] = {
      ""s,
      "\x76"s,
      "\x76\x41"s,
      "\x76\x41\x3A"s,
      "\x76\x91\x3A\x7C"s,
      "\x76\x91\x3A\x7C\xE2"s,
  };
  for (size_t n = 0; n <= 5; n++) {
    std::string b(n, '\0');
    EXPECT_EQ(e.Encode(b.data(), static_cast<int32_t>(n)), 0);
    EXPECT_EQ(b, golden[n]) << n;
  }
  // Past the sixteen words the key stream repeats: bytes 64..67 meet word 0 again.
  std::string b(68, '\0');
  e.Encode(b.data(), 68);
  EXPECT_EQ(b.substr(64), "\x76\x91\x3A\x7C"s);
  // Bytes 32..35 meet word 8: 0xA5D2473C ^ 0x9a = 0xA5D247A6.
  EXPECT_EQ(b.substr(32, 4), "\xA6\x47\xD2\xA5"s);
}

TEST(Scrambler, RoundTripsAndKeyText) {
  TYQ_Socket_Encoder e, other;
  e.init_key("qelt-udp-mask!");
  other.init_key("another key 14");
  // The lengths cover empty input, tails of one to three bytes, both sides of the 64-byte key
  // stream and longer buffers such as 4099 = 4 * 1024 + 3.
  for (int32_t n : {0, 1, 2, 3, 5, 63, 64, 65, 1340, 4099}) {
    std::string plain(static_cast<size_t>(n), '\0');
    for (int32_t i = 0; i < n; i++) plain[static_cast<size_t>(i)] = static_cast<char>(i * 7 + 3);
    std::string b = plain;
    e.Encode(b.data(), n);
    // Empty input cannot change, and with one to three bytes a key stream could match by chance,
    // so a difference is demanded only from 4 bytes on.
    if (n >= 4) {
      EXPECT_NE(b, plain) << n;
    }
    std::string c = plain;
    other.Encode(c.data(), n);
    if (n >= 4) {
      EXPECT_NE(b, c) << n;
    }
    EXPECT_EQ(e.Decode(b.data(), n), 0);
    EXPECT_EQ(b, plain) << n;
  }
}

TEST(NetConstants, SettingsFileOverridesWhatItNames) {
  // The constants are shared by the whole process. Without this copy, put back at the end, the
  // golden bytes above would fail if they ran later.
  const TNet_Constants saved = net_constants();
  testing::TempDir dir;
  testing::write_file(dir / "net.ini",
                      "[net]\n"
                      "scrambler_table1=1,2,3,4,5,6,7,8\n"
                      "scrambler_table2=0x10,20,30,40,50,60,70\n"  // seven words: ignored
                      "scrambler_seed=abc\n"
                      "scrambler_key_text=fourteen chars\n"
                      "dns_resolver1=127.0.0.53:5353\n");
  ASSERT_TRUE(load_net_constants(ByteString(dir / "net.ini")));
  TNet_Constants k = net_constants();
  EXPECT_EQ(k.scrambler_table1, (std::array<uint32_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  // A table with the wrong number of words is dropped as a whole; its first seven values do not
  // leak into the old table.
  EXPECT_EQ(k.scrambler_table2, saved.scrambler_table2);
  // The seed is read as hex even without a 0x prefix.
  EXPECT_EQ(k.scrambler_seed, 0xABCu);
  EXPECT_EQ(k.scrambler_key_text, "fourteen chars");
  EXPECT_EQ(k.dns_resolver1, "127.0.0.53:5353");
  EXPECT_EQ(k.dns_resolver2, saved.dns_resolver2);
  TYQ_Socket_Encoder e;  // a new scrambler takes the tables in force
  // No init_key has run yet, so the word is still the plain table value, without the digest byte
  // mixed in.
  EXPECT_EQ(e.keys[0], 1u);
  EXPECT_FALSE(load_net_constants(ByteString(dir / "missing.ini")));
  set_net_constants(saved);
}

}  // namespace
}  // namespace qelt
