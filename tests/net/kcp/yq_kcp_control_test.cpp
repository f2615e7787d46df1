#include "net/kcp/yq_kcp_control.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/bytes/byte_order.h"
#include "net/kcp/kcp.h"

#include "support/fake_udp_socket.h"

namespace qelt {
namespace yq_kcp_control_test {

std::string as_str(const TKcpCtlBytes& b) { return std::string(b.begin(), b.end()); }

TEST(KcpControl, WritesTheThirteenBytesLittleEndian) {
  // Written out by hand from the field table.
  const std::string golden("\x04\x9A\x1B\x34\x12\x0D\x0C\x0B\x0A\x02\x00\x00\x00", 13);
  EXPECT_EQ(as_str(kcp_ctl_write({KCP_CTL_CLOSE, 0x1234, 0x0A0B0C0D, KCP_CTL_EXTRA_SWITCH_OFF})), golden);

  TKcpCtlMsg m;
  ASSERT_TRUE(kcp_ctl_read(as_bytes(golden), m));
  EXPECT_EQ(m.type, KCP_CTL_CLOSE);
  EXPECT_EQ(m.nonce, 0x1234);
  EXPECT_EQ(m.session, 0x0A0B0C0Du);
  EXPECT_EQ(m.extra, 2u);
}

TEST(KcpControl, ReaderRefusesAnythingButThirteenBytesWithTheMagic) {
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
  TKcpNonceFilter f;
  int64_t t = 0;
  for (const auto& s : steps) EXPECT_EQ(f.accept(s.nonce, ++t), s.accepted) << "nonce " << s.nonce << " step " << t;
}

// Two server blocks, each recording the datagrams it sends.
struct Pair {
  std::vector<std::string> out_a, out_b;
  TKcpCb* a = kcp_create(77, &out_a);
  TKcpCb* b = kcp_create(77, &out_b);
  Pair() {
    for (TKcpCb* k : {a, b}) {
      kcp_apply_session_profile(k, 0, true);
      kcp_set_nodelay(k, -1, -1, -1, 1);  // no congestion window: every push in one flush
      kcp_set_output(k, [](const char* d, int n, TKcpCb*, void* user) {
        static_cast<std::vector<std::string>*>(user)->emplace_back(d, static_cast<size_t>(n));
        return 0;
      });
      kcp_update(k, 1000);
    }
  }
  ~Pair() {
    kcp_release(a);
    kcp_release(b);
  }
};

std::vector<uint32_t> acked_sns(const std::string& d) {
  std::vector<uint32_t> sns;
  const ByteSpan s = as_bytes(d);
  for (size_t off = 0; off + KCP_OVERHEAD <= s.size(); off += KCP_OVERHEAD + load_le32(s, off + 20))
    if (s[off + 4] == KCP_CMD_ACK) sns.push_back(load_le32(s, off + 12));
  return sns;
}

// A datagram that carries data is acknowledged as it is fed, by a datagram of its own, while
// the block has nothing of its own to send; one that carries only acknowledgements sends
// nothing back.
TEST(KcpControl, InputAtAcknowledgesEachDataDatagramAtOnce) {
  Pair p;
  const std::string small(100, 's'), big(3 * 1336, 'b');
  ASSERT_EQ(kcp_send(p.a, small.data(), static_cast<int>(small.size())), 0);  // sn 0
  ASSERT_EQ(kcp_send(p.a, small.data(), static_cast<int>(small.size())), 0);  // sn 1
  ASSERT_EQ(kcp_send(p.a, big.data(), static_cast<int>(big.size())), 0);      // sn 2..4
  kcp_flush(p.a);
  // The two small pushes share the first datagram; each full push fills one of its own.
  ASSERT_EQ(p.out_a.size(), 4u);
  for (size_t i = 0; i < p.out_a.size(); ++i) {
    const size_t before = p.out_b.size();
    ASSERT_EQ(kcp_input_at(p.b, p.out_a[i].data(), static_cast<int>(p.out_a[i].size()), 1001), 0);
    ASSERT_EQ(p.out_b.size(), before + 1) << "datagram " << i << " was not acknowledged as it came";
    const std::vector<uint32_t> want = i == 0 ? std::vector<uint32_t>{0, 1} : std::vector<uint32_t>{static_cast<uint32_t>(i + 1)};
    EXPECT_EQ(acked_sns(p.out_b.back()), want) << "datagram " << i;
  }
  // The acknowledgements back at the sender: nothing to acknowledge, nothing sent.
  p.out_a.clear();
  for (const auto& d : p.out_b) EXPECT_EQ(kcp_input_at(p.a, d.data(), static_cast<int>(d.size()), 1002), 0);
  EXPECT_TRUE(p.out_a.empty());
  EXPECT_EQ(kcp_wait_snd(p.a), 0);
  EXPECT_EQ(kcp_input_at(p.a, "short", 5, 1003), -1);
  EXPECT_TRUE(p.out_a.empty());

  // A block with data of its own in flight keeps its acknowledgements for its next flush.
  ASSERT_EQ(kcp_send(p.a, small.data(), static_cast<int>(small.size())), 0);
  ASSERT_EQ(kcp_send(p.b, small.data(), static_cast<int>(small.size())), 0);
  p.out_a.clear();
  p.out_b.clear();
  kcp_flush(p.a);
  kcp_flush(p.b);
  ASSERT_EQ(p.out_a.size(), 1u);
  ASSERT_EQ(p.out_b.size(), 1u);
  const std::string from_b = p.out_b[0];
  p.out_a.clear();
  ASSERT_EQ(kcp_input_at(p.a, from_b.data(), static_cast<int>(from_b.size()), 1004), 0);
  EXPECT_TRUE(p.out_a.empty());
  kcp_flush(p.a);
  ASSERT_EQ(p.out_a.size(), 1u);
  EXPECT_EQ(acked_sns(p.out_a[0]), std::vector<uint32_t>{0});
}

}  // namespace
}  // namespace qelt
