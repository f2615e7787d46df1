/*
 * Pins down the 13-byte control message used beside KCP: its byte layout, what the reader refuses,
 * how often it is sent, and how doubled copies are dropped. A message is built with a fresh nonce
 * and sent as identical datagrams, so a receiver can recognise the second copy by its nonce and
 * discard it through TKcpNonceFilter. Zero is kept out of fresh nonces because the filter lets it
 * through every time.
 */
#include "net/yq_kcp_control.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_udp_socket.h"

namespace qelt {
namespace yq_kcp_control_test {

std::string as_str(const TKcpCtlBytes& b) { return std::string(b.begin(), b.end()); }

TEST(KcpControl, WritesTheThirteenBytesLittleEndian) {
  // Written out by hand from the field table.
  const std::string golden("\x04\x9A\x1B\x34\x12\x0D\x0C\x0B\x0A\x02\x00\x00\x00", 13);
  // The bytes are type 04, magic 9A 1B (7066), nonce 34 12, session 0D 0C 0B 0A and extra 02 00 00
  // 00, which makes 1 + 2 + 2 + 4 + 4 = 13.
  EXPECT_EQ(as_str(kcp_ctl_write({KCP_CTL_CLOSE, 0x1234, 0x0A0B0C0D, KCP_CTL_EXTRA_SWITCH_OFF})), golden);

  TKcpCtlMsg m;
  ASSERT_TRUE(kcp_ctl_read(as_bytes(golden), m));
  EXPECT_EQ(m.type, KCP_CTL_CLOSE);
  EXPECT_EQ(m.nonce, 0x1234);
  EXPECT_EQ(m.session, 0x0A0B0C0Du);
  EXPECT_EQ(m.extra, 2u);
}

TEST(KcpControl, ReaderRefusesAnythingButThirteenBytesWithTheMagic) {
  // The length is given because the text holds zero bytes, which would otherwise end it early. E8
  // 03 00 00 is session 1000.
  const std::string good("\x02\x9A\x1B\x01\x00\xE8\x03\x00\x00\x00\x00\x00\x00", 13);
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"12 bytes", good.substr(0, 12)},
      {"14 bytes", good + '\0'},
      {"20 bytes", good + std::string(7, '\0')},
      {"magic 7067", std::string("\x02\x9B\x1B", 3) + good.substr(3)},
      {"magic big-endian", std::string("\x02\x1B\x9A", 3) + good.substr(3)},
  };
  for (const auto& c : cases) {
    // Filled with 9 beforehand, so a refused read that still wrote the type would show.
    TKcpCtlMsg m{9, 9, 9, 9};
    EXPECT_FALSE(kcp_ctl_read(as_bytes(c.bytes), m)) << c.what;
    EXPECT_EQ(m.type, 9) << c.what;
  }
  TKcpCtlMsg m;
  ASSERT_TRUE(kcp_ctl_read(as_bytes(good), m));
  EXPECT_EQ(m.type, KCP_CTL_ACCEPTED);
  EXPECT_EQ(m.session, 1000u);
}

TEST(KcpControl, SendWritesTheSameBytesTheAskedNumberOfTimes) {
  testing::FakeUdpSocket sock;
  const TKcpCtlBytes b = kcp_ctl_make(KCP_CTL_KEEPALIVE, 123456789);
  // The result is the size of one datagram, 13, although two leave by default.
  EXPECT_EQ(kcp_ctl_send(&sock, 0x0100007F, 10000, b), 13);
  auto sent = sock.take_sent();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& d : sent) {
    EXPECT_EQ(d.bytes, as_str(b));
    EXPECT_EQ(d.ip, 0x0100007Fu);
    EXPECT_EQ(d.port, 10000);
  }
  TKcpCtlMsg m;
  ASSERT_TRUE(kcp_ctl_read(as_bytes(sent[0].bytes), m));
  EXPECT_NE(m.nonce, 0);
  EXPECT_EQ(m.session, 123456789u);

  kcp_ctl_send(&sock, 0x0100007F, 10000, b, 1);
  EXPECT_EQ(sock.take_sent().size(), 1u);
  EXPECT_EQ(kcp_ctl_send(nullptr, 0x0100007F, 10000, b), 0);
}

TEST(KcpControl, FreshNoncesAreNeverZeroAndVary) {
  bool varied = false;
  const uint16_t first = kcp_ctl_new_nonce();
  for (int i = 0; i < 2000; ++i) {
    const uint16_t n = kcp_ctl_new_nonce();
    ASSERT_NE(n, 0);
    varied |= n != first;
  }
  EXPECT_TRUE(varied);
}

TEST(KcpControl, NonceFilterDropsTheLastThreeAndNeverZero) {
  struct Step {
    uint16_t nonce;
    bool accepted;
  } steps[] = {
      {7, true},  {7, false},   // the second copy of a doubled datagram
      {8, true},  {9, true},  {7, false},   // still one of the last three
      {10, true}, {7, true},    // pushed out by 10
      {0, true},  {0, true},    // 0 always passes, and counts as one of the three
      {10, false}, {9, true},   // 9 left when 0 came in
  };
  // After 7, 8, 9 the arrival of 10 pushes 7 out, even though a copy of 7 was refused in between:
  // a refusal does not renew a nonce's place. The second 0 takes no further place either, since 10
  // is still refused after it.
  TKcpNonceFilter f;
  int64_t t = 0;
  for (const auto& s : steps) EXPECT_EQ(f.accept(s.nonce, ++t), s.accepted) << "nonce " << s.nonce << " step " << t;
}

}  // namespace
}  // namespace qelt
