#include "net/kcp/kcp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/bytes/hex.h"

namespace qelt {
namespace kcp_test {

// Collects every datagram a block hands to its output.
struct Wire {
  std::vector<std::string> datagrams;
  static int out(const char* buf, int len, TKcpCb*, void* user) {
    static_cast<Wire*>(user)->datagrams.emplace_back(buf, static_cast<size_t>(len));
    return 0;
  }
  std::string take_all() {
    std::string all;
    for (auto& d : datagrams) all += d;
    datagrams.clear();
    return all;
  }
};

struct Block {
  Wire wire;
  TKcpCb* kcp;
  explicit Block(uint32_t conv = 0x11223344) : kcp(kcp_create(conv, &wire)) { kcp_set_output(kcp, &Wire::out); }
  ~Block() { kcp_release(kcp); }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
};

// A segment written by hand, byte by byte, little-endian.
std::string seg(uint32_t conv, uint8_t cmd, uint8_t frg, uint16_t wnd, uint32_t ts, uint32_t sn, uint32_t una,
                const std::string& data = {}, int64_t len = -1) {
  std::string s;
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  u32(conv);
  s += static_cast<char>(cmd);
  s += static_cast<char>(frg);
  s += static_cast<char>(wnd & 0xFF);
  s += static_cast<char>(wnd >> 8);
  u32(ts);
  u32(sn);
  u32(una);
  u32(len < 0 ? static_cast<uint32_t>(data.size()) : static_cast<uint32_t>(len));
  return s + data;
}

int input(TKcpCb* kcp, const std::string& d) { return kcp_input(kcp, d.data(), static_cast<long>(d.size())); }

std::string recv_msg(TKcpCb* kcp) {
  const int n = kcp_peek_size(kcp);
  if (n < 0) return "<none>";
  std::string m(static_cast<size_t>(n), '\0');
  EXPECT_EQ(kcp_recv(kcp, m.data(), n), n);
  return m;
}

TEST(KcpTest, CreateGivesTheInitialValues) {
  Block b(7);
  TKcpCb* k = b.kcp;
  EXPECT_EQ(k->conv, 7u);
  EXPECT_EQ(k->mtu, 1400u);
  EXPECT_EQ(k->mss, 1376u);
  EXPECT_EQ(k->ssthresh, 2u);
  EXPECT_EQ(k->rx_rto, 200);
  EXPECT_EQ(k->rx_minrto, 100);
  EXPECT_EQ(k->snd_wnd, 32u);
  EXPECT_EQ(k->rcv_wnd, 32u);
  EXPECT_EQ(k->rmt_wnd, 32u);
  EXPECT_EQ(k->cwnd, 0u);
  EXPECT_EQ(k->interval, 100u);
  EXPECT_EQ(k->ts_flush, 100u);
  EXPECT_EQ(k->dead_link, 20u);
  EXPECT_EQ(k->buffer_size, 4272u);
  EXPECT_EQ(k->user, &b.wire);
  EXPECT_EQ(k->updated, 0u);
}

// Datagrams checked against bytes written out by hand.
TEST(KcpTest, GoldenPushAckProbeAndTell) {
  Block a;
  ASSERT_EQ(kcp_send(a.kcp, "hello", 5), 0);
  kcp_update(a.kcp, 1000);  // the first flush has no congestion window yet
  EXPECT_TRUE(a.wire.datagrams.empty());
  kcp_update(a.kcp, 1100);
  ASSERT_EQ(a.wire.datagrams.size(), 1u);
  EXPECT_EQ(to_hex(a.wire.datagrams[0]),
            "44332211"  // conv
            "51"        // push
            "00"        // last fragment
            "2000"      // window 32
            "4c040000"  // ts 1100
            "00000000"  // sn 0
            "00000000"  // una 0
            "05000000"  // len 5
            "68656c6c6f");

  Block b;
  ASSERT_EQ(input(b.kcp, a.wire.datagrams[0]), 0);
  ASSERT_EQ(input(b.kcp, seg(0x11223344, 83, 0, 0, 0, 0, 0)), 0);  // window probe
  kcp_update(b.kcp, 5000);
  ASSERT_EQ(b.wire.datagrams.size(), 1u);
  // The ack, then the window tell on the ack template (sn and ts of the last ack).
  EXPECT_EQ(to_hex(b.wire.datagrams[0]),
            "44332211" "52" "00" "1f00" "4c040000" "00000000" "01000000" "00000000"
            "44332211" "54" "00" "1f00" "4c040000" "00000000" "01000000" "00000000");
  EXPECT_EQ(recv_msg(b.kcp), "hello");
}

TEST(KcpTest, FragmentsCountDownAndAreJoinedAgain) {
  Block a;
  kcp_set_mtu(a.kcp, 50);  // mss 26
  std::string msg(60, 'x');
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(kcp_send(a.kcp, msg.data(), 60), 0);
  kcp_set_wnd_size(a.kcp, 32, 32);
  a.kcp->cwnd = 8;
  kcp_update(a.kcp, 0);
  // One datagram per segment: each one is 24 + up to 26 bytes and the mtu is 50.
  ASSERT_EQ(a.wire.datagrams.size(), 3u);
  EXPECT_EQ(to_hex(a.wire.datagrams[0].substr(0, 24)), "4433221151" "02" "2000" "00000000" "00000000" "00000000" "1a000000");
  EXPECT_EQ(to_hex(a.wire.datagrams[1].substr(0, 24)), "4433221151" "01" "2000" "00000000" "01000000" "00000000" "1a000000");
  EXPECT_EQ(to_hex(a.wire.datagrams[2].substr(0, 24)), "4433221151" "00" "2000" "00000000" "02000000" "00000000" "08000000");

  Block b;
  // Out of order: nothing is whole until the first fragment arrives.
  ASSERT_EQ(input(b.kcp, a.wire.datagrams[2]), 0);
  ASSERT_EQ(input(b.kcp, a.wire.datagrams[1]), 0);
  char buf[100];
  EXPECT_EQ(kcp_recv(b.kcp, buf, sizeof buf), -1);
  ASSERT_EQ(input(b.kcp, a.wire.datagrams[0]), 0);
  EXPECT_EQ(recv_msg(b.kcp), msg);
}

TEST(KcpTest, InputSizeBounds) {
  Block b;
  kcp_set_wnd_size(b.kcp, 32, 32);
  // 23 bytes and 16385 bytes: refused whole, nothing changes.
  std::string d23 = seg(0x11223344, 84, 0, 0, 0, 0, 0).substr(0, 23);
  EXPECT_EQ(input(b.kcp, d23), -1);
  std::string big = seg(0x11223344, 81, 0, 9, 1, 0, 0, std::string(16385 - 24, 'q'));
  ASSERT_EQ(big.size(), 16385u);
  EXPECT_EQ(input(b.kcp, big), -1);
  EXPECT_EQ(b.kcp->rmt_wnd, 32u);
  EXPECT_EQ(b.kcp->ackcount, 0u);
  EXPECT_EQ(b.kcp->nrcv_que, 0u);
  // 16384 bytes are processed.
  std::string max = seg(0x11223344, 81, 0, 9, 1, 0, 0, std::string(16384 - 24, 'q'));
  EXPECT_EQ(input(b.kcp, max), 0);
  EXPECT_EQ(b.kcp->rmt_wnd, 9u);
  EXPECT_EQ(kcp_peek_size(b.kcp), 16384 - 24);
  EXPECT_EQ(kcp_input(nullptr, max.data(), 100), -1);
  EXPECT_EQ(kcp_input(b.kcp, nullptr, 100), -1);
}

TEST(KcpTest, MalformedSegmentsStopInputAfterEarlierOnesTookEffect) {
  struct Case {
    const char* name;
    std::string second;
    int result;
  };
  const Case cases[] = {
      {"foreign conv", seg(0x99, 84, 0, 5, 0, 0, 0), -1},
      {"len past the end", seg(0x11223344, 81, 0, 5, 0, 1, 0, "abc", 4), -2},
      {"unknown command", seg(0x11223344, 85, 0, 5, 0, 1, 0), -3},
      {"command below push", seg(0x11223344, 80, 0, 5, 0, 1, 0), -3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Block b;
    const std::string first = seg(0x11223344, 81, 0, 17, 1, 0, 0, "first");
    EXPECT_EQ(input(b.kcp, first + c.second), c.result);
    EXPECT_EQ(b.kcp->rmt_wnd, 17u);  // the second segment's window was not taken
    EXPECT_EQ(b.kcp->ackcount, 1u);
    EXPECT_EQ(recv_msg(b.kcp), "first");
  }
}

TEST(KcpTest, SendFragmentLimitAndEmptyMessage) {
  Block a;
  const int mss = static_cast<int>(a.kcp->mss);
  std::string most(static_cast<size_t>(255 * mss), 'm');
  ASSERT_EQ(kcp_send(a.kcp, most.data(), static_cast<int>(most.size())), 0);
  EXPECT_EQ(a.kcp->nsnd_que, 255u);
  EXPECT_EQ(static_cast<TKcpSeg*>(a.kcp->snd_queue.next)->frg, 254u);
  EXPECT_EQ(static_cast<TKcpSeg*>(a.kcp->snd_queue.prev)->frg, 0u);

  most += 'm';
  EXPECT_EQ(kcp_send(a.kcp, most.data(), static_cast<int>(most.size())), -2);
  EXPECT_EQ(a.kcp->nsnd_que, 255u);

  Block e;
  ASSERT_EQ(kcp_send(e.kcp, "", 0), 0);
  EXPECT_EQ(e.kcp->nsnd_que, 1u);
  EXPECT_EQ(static_cast<TKcpSeg*>(e.kcp->snd_queue.next)->len, 0u);

  // A segment of more than 65536 data bytes is never made.
  Block h;
  ASSERT_EQ(kcp_set_mtu(h.kcp, 65536 + 24 + 1), 0);
  std::string over(65537, 'o');
  EXPECT_EQ(kcp_send(h.kcp, over.data(), 65537), -2);
  EXPECT_EQ(kcp_send(h.kcp, over.data(), 65536), 0);

  EXPECT_EQ(kcp_send(e.kcp, "x", -1), -1);
  EXPECT_EQ(kcp_send(nullptr, "x", 1), -1);
  EXPECT_EQ(kcp_wait_snd(e.kcp), 1);
  EXPECT_EQ(kcp_wait_snd(nullptr), 0);
}

TEST(KcpTest, RecvShortBufferPeekAndNullBuffer) {
  Block b;
  ASSERT_EQ(input(b.kcp, seg(0x11223344, 81, 0, 32, 0, 0, 0, "0123456789") +
                             seg(0x11223344, 81, 0, 32, 0, 1, 0, "second")),
            0);
  char buf[16] = {};
  EXPECT_EQ(kcp_recv(b.kcp, buf, 9), -3);
  EXPECT_EQ(kcp_peek_size(b.kcp), 10);
  EXPECT_EQ(kcp_recv(b.kcp, buf, -9), -3);
  EXPECT_EQ(kcp_recv(b.kcp, buf, -10), 10);  // peek: copied, still queued
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  EXPECT_EQ(b.kcp->nrcv_que, 2u);
  EXPECT_EQ(kcp_recv(b.kcp, nullptr, 10), 10);  // consumed without a copy
  EXPECT_EQ(recv_msg(b.kcp), "second");
  EXPECT_EQ(kcp_recv(b.kcp, buf, 16), -1);
  EXPECT_EQ(kcp_recv(nullptr, buf, 16), 0);

  // The first message incomplete: -2.
  ASSERT_EQ(input(b.kcp, seg(0x11223344, 81, 1, 32, 0, 2, 0, "part")), 0);
  EXPECT_EQ(kcp_recv(b.kcp, buf, 16), -2);
  EXPECT_EQ(kcp_peek_size(b.kcp), -1);
}

TEST(KcpTest, PushWindowEdges) {
  Block b;
  kcp_set_wnd_size(b.kcp, 32, 4);
  // sn = rcv_nxt + rcv_wnd: neither acknowledged nor stored.
  ASSERT_EQ(input(b.kcp, seg(0x11223344, 81, 0, 32, 0, 4, 0, "edge")), 0);
  EXPECT_EQ(b.kcp->ackcount, 0u);
  EXPECT_EQ(b.kcp->nrcv_buf, 0u);
  // The last sn inside the window: acknowledged and kept out of order.
  ASSERT_EQ(input(b.kcp, seg(0x11223344, 81, 0, 32, 0, 3, 0, "in")), 0);
  EXPECT_EQ(b.kcp->ackcount, 1u);
  EXPECT_EQ(b.kcp->nrcv_buf, 1u);
  // A second copy is acknowledged again but not stored twice.
  ASSERT_EQ(input(b.kcp, seg(0x11223344, 81, 0, 32, 0, 3, 0, "in")), 0);
  EXPECT_EQ(b.kcp->ackcount, 2u);
  EXPECT_EQ(b.kcp->nrcv_buf, 1u);
  ASSERT_EQ(input(b.kcp, seg(0x11223344, 81, 0, 32, 0, 0, 0, "zero")), 0);
  EXPECT_EQ(recv_msg(b.kcp), "zero");
  // An old push (sn below rcv_nxt): acknowledged, not stored.
  ASSERT_EQ(input(b.kcp, seg(0x11223344, 81, 0, 32, 77, 0, 0, "zero")), 0);
  EXPECT_EQ(b.kcp->ackcount, 4u);
  EXPECT_EQ(b.kcp->acklist[3 * 2 + 1], 77u);
  EXPECT_EQ(b.kcp->nrcv_que, 0u);
  EXPECT_EQ(b.kcp->nrcv_buf, 1u);
}

TEST(KcpTest, WindowTellAfterAFullQueueDrains) {
  Block b;
  kcp_set_wnd_size(b.kcp, 32, 2);
  ASSERT_EQ(input(b.kcp, seg(0x11223344, 81, 0, 32, 0, 0, 0, "a") + seg(0x11223344, 81, 0, 32, 0, 1, 0, "b") +
                             seg(0x11223344, 81, 0, 32, 0, 2, 0, "c")),
            0);
  EXPECT_EQ(b.kcp->nrcv_que, 2u);  // full: the third waits in rcv_buf
  EXPECT_EQ(b.kcp->nrcv_buf, 1u);
  EXPECT_EQ(b.kcp->probe, 0u);
  EXPECT_EQ(recv_msg(b.kcp), "a");
  // Still full: "c" moved up behind "b".
  EXPECT_EQ(b.kcp->nrcv_que, 2u);
  EXPECT_EQ(b.kcp->probe, 0u);
  EXPECT_EQ(recv_msg(b.kcp), "b");
  EXPECT_EQ(b.kcp->probe, KCP_ASK_TELL);
  EXPECT_EQ(recv_msg(b.kcp), "c");
}

TEST(KcpTest, RoundTripEstimateAndBounds) {
  struct Case {
    std::vector<uint32_t> rtts;
    int32_t srtt, rttval, rto;
  };
  const Case cases[] = {
      {{50}, 50, 25, 150},
      {{50, 50}, 50, 18, 122},
      {{50, 90}, 55, 28, 167},
      {{1}, 1, 0, 100},  // below rx_minrto
      {{100000}, 100000, 50000, 60000},
      {{50, 2147483632}, 268435497, 536870914, 60000},  // a hostile ts: no overflow
  };
  for (const auto& c : cases) {
    Block a;
    kcp_update(a.kcp, 1000000);
    for (uint32_t rtt : c.rtts) {
      // An ack of an unknown sn still gives a round-trip sample.
      ASSERT_EQ(input(a.kcp, seg(0x11223344, 82, 0, 32, 1000000 - rtt, 0, 0)), 0);
    }
    EXPECT_EQ(a.kcp->rx_srtt, c.srtt);
    EXPECT_EQ(a.kcp->rx_rttval, c.rttval);
    EXPECT_EQ(a.kcp->rx_rto, c.rto);
  }
  // A ts in the future gives no sample.
  Block f;
  kcp_update(f.kcp, 1000);
  ASSERT_EQ(input(f.kcp, seg(0x11223344, 82, 0, 32, 1001, 0, 0)), 0);
  EXPECT_EQ(f.kcp->rx_srtt, 0);
  EXPECT_EQ(f.kcp->rx_rto, 200);
}

// A lost segment goes out again after rto + rto/8, then after rto + 2 * rx_rto and so on;
// the loss sets cwnd to 1 and ssthresh to half the window.
TEST(KcpTest, TimeoutResendBackOff) {
  Block a;
  kcp_set_nodelay(a.kcp, 0, 10, 0, 0);
  a.kcp->cwnd = 4;
  a.kcp->ssthresh = 16;
  ASSERT_EQ(kcp_send(a.kcp, "x", 1), 0);
  std::vector<uint32_t> sent_at;
  for (uint32_t t = 0; t <= 2000; ++t) {
    kcp_update(a.kcp, t);
    if (!a.wire.datagrams.empty()) {
      sent_at.push_back(t);
      a.wire.datagrams.clear();
    }
  }
  // rx_rto 200: first at 0, then 0 + 200 + 25, then + 400, then + 600.
  ASSERT_GE(sent_at.size(), 4u);
  EXPECT_EQ(sent_at[0], 0u);
  EXPECT_EQ(sent_at[1], 230u);  // 225 rounded up to the 10 ms flush schedule
  EXPECT_EQ(sent_at[2], 630u);
  EXPECT_EQ(sent_at[3], 1230u);
  EXPECT_EQ(a.kcp->cwnd, 1u);
  EXPECT_EQ(a.kcp->ssthresh, 2u);
  EXPECT_EQ(a.kcp->xmit, 3u);
}

TEST(KcpTest, DeadLinkAfterTwentyTransmissions) {
  Block a;
  kcp_set_nodelay(a.kcp, 1, 10, 0, 1);
  ASSERT_EQ(kcp_send(a.kcp, "x", 1), 0);
  uint32_t t = 0;
  int sends = 0;
  while (a.kcp->state == 0 && t < 10'000'000) {
    kcp_update(a.kcp, t);
    sends += static_cast<int>(a.wire.datagrams.size());
    a.wire.datagrams.clear();
    t += 10;
  }
  EXPECT_EQ(a.kcp->state, 0xFFFFFFFFu);
  EXPECT_EQ(sends, 20);
}

TEST(KcpTest, FastResendAfterSkippingAcks) {
  Block a;
  kcp_set_nodelay(a.kcp, 1, 10, 2, 1);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(kcp_send(a.kcp, "m", 1), 0);
  kcp_update(a.kcp, 0);
  ASSERT_EQ(a.wire.take_all().size(), 4u * 25);
  // Acks of sn 1 and then 2 (una stays 0): sn 0 was skipped twice.
  ASSERT_EQ(input(a.kcp, seg(0x11223344, 82, 0, 32, 0, 1, 0)), 0);
  ASSERT_EQ(input(a.kcp, seg(0x11223344, 82, 0, 32, 0, 2, 0)), 0);
  EXPECT_EQ(static_cast<TKcpSeg*>(a.kcp->snd_buf.next)->fastack, 2u);
  kcp_update(a.kcp, 10);
  const std::string out = a.wire.take_all();
  ASSERT_EQ(out.size(), 25u);
  EXPECT_EQ(static_cast<uint8_t>(out[12]), 0u);  // sn 0 again
  // inflight 4 -> ssthresh 2, cwnd 2 + 2.
  EXPECT_EQ(a.kcp->ssthresh, 2u);
  EXPECT_EQ(a.kcp->cwnd, 4u);
}

TEST(KcpTest, CongestionWindowGrowsWithNewAcks) {
  Block a;
  kcp_set_wnd_size(a.kcp, 64, 64);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(kcp_send(a.kcp, "m", 1), 0);
  kcp_update(a.kcp, 0);
  kcp_update(a.kcp, 100);
  EXPECT_EQ(a.kcp->nsnd_buf, 1u);  // slow start begins at one segment
  ASSERT_EQ(input(a.kcp, seg(0x11223344, 82, 0, 32, 100, 0, 1)), 0);
  EXPECT_EQ(a.kcp->cwnd, 2u);  // below ssthresh 2: +1
  EXPECT_EQ(a.kcp->incr, 2 * a.kcp->mss);
  kcp_update(a.kcp, 200);
  EXPECT_EQ(a.kcp->nsnd_buf, 2u);
  ASSERT_EQ(input(a.kcp, seg(0x11223344, 82, 0, 32, 200, 1, 3)), 0);
  // At ssthresh: incr += mss*mss/incr + mss/16; cwnd grows once (cwnd+1)*mss fits.
  const uint32_t mss = a.kcp->mss;
  EXPECT_EQ(a.kcp->incr, 2 * mss + mss / 2 + mss / 16);
  EXPECT_EQ(a.kcp->cwnd, 2u);
  // Never above the peer's window.
  a.kcp->cwnd = 31;
  a.kcp->ssthresh = 100;
  kcp_update(a.kcp, 300);
  ASSERT_EQ(input(a.kcp, seg(0x11223344, 82, 0, 5, 300, 3, a.kcp->snd_una + 1)), 0);
  EXPECT_EQ(a.kcp->cwnd, 0u + 31);  // not below rmt_wnd any more: no change
  ASSERT_EQ(input(a.kcp, seg(0x11223344, 84, 0, 40, 300, 0, a.kcp->snd_una + 1)), 0);
  EXPECT_EQ(a.kcp->cwnd, 32u);
}

TEST(KcpTest, WindowProbeSchedule) {
  Block a;
  kcp_set_nodelay(a.kcp, 0, 10, 0, 0);
  ASSERT_EQ(input(a.kcp, seg(0x11223344, 84, 0, 0, 0, 0, 0)), 0);  // peer's window: 0
  EXPECT_EQ(a.kcp->rmt_wnd, 0u);
  const uint32_t start = 50000;
  std::vector<uint32_t> probes;
  for (uint32_t t = start; t <= start + 1'200'000; t += 10) {
    kcp_update(a.kcp, t);
    for (const auto& d : a.wire.datagrams) {
      ASSERT_EQ(d.size(), 24u);
      ASSERT_EQ(static_cast<uint8_t>(d[4]), KCP_CMD_WASK);
      probes.push_back(t);
    }
    a.wire.datagrams.clear();
  }
  std::vector<uint32_t> waits;
  uint32_t prev = start;
  for (uint32_t t : probes) {
    waits.push_back(t - prev);
    prev = t;
  }
  const std::vector<uint32_t> want = {7000, 10500, 15750, 23630, 35440, 53160, 79740, 119600, 120000, 120000};
  ASSERT_GE(waits.size(), want.size());
  waits.resize(want.size());
  // Waits land on the 10 ms flush schedule.
  EXPECT_EQ(waits, want);
  // A window from the peer stops the probes.
  ASSERT_EQ(input(a.kcp, seg(0x11223344, 84, 0, 3, 0, 0, 0)), 0);
  kcp_update(a.kcp, start + 1'200'010);
  EXPECT_EQ(a.kcp->probe_wait, 0u);
  EXPECT_EQ(a.kcp->ts_probe, 0u);
}

TEST(KcpTest, SettingBounds) {
  Block a;
  struct Interval {
    int given;
    uint32_t kept;
  };
  for (auto c : {Interval{1, 3}, Interval{3, 3}, Interval{9000, 5000}, Interval{5000, 5000}, Interval{42, 42}}) {
    kcp_set_nodelay(a.kcp, -1, c.given, -1, -1);
    EXPECT_EQ(a.kcp->interval, c.kept) << c.given;
  }
  kcp_set_nodelay(a.kcp, 1, -1, 3, 1);
  EXPECT_EQ(a.kcp->rx_minrto, 30);
  EXPECT_EQ(a.kcp->fastresend, 3);
  EXPECT_EQ(a.kcp->nocwnd, 1);
  EXPECT_EQ(a.kcp->interval, 42u);
  kcp_set_nodelay(a.kcp, 0, -1, -1, -1);
  EXPECT_EQ(a.kcp->rx_minrto, 100);
  EXPECT_EQ(a.kcp->fastresend, 3);

  EXPECT_EQ(kcp_set_mtu(a.kcp, 49), -1);
  EXPECT_EQ(a.kcp->mtu, 1400u);
  EXPECT_EQ(kcp_set_mtu(a.kcp, 50), 0);
  EXPECT_EQ(a.kcp->mss, 26u);

  kcp_set_wnd_size(a.kcp, 0, 3);
  EXPECT_EQ(a.kcp->snd_wnd, 32u);
  EXPECT_EQ(a.kcp->rcv_wnd, 3u);  // no lower bound
  kcp_set_wnd_size(a.kcp, 7, -1);
  EXPECT_EQ(a.kcp->snd_wnd, 7u);
  EXPECT_EQ(a.kcp->rcv_wnd, 3u);
}

TEST(KcpTest, TimeJumpFlushesAtOnceAndRestartsTheSchedule) {
  Block a;
  kcp_set_nodelay(a.kcp, 0, 10, 0, 0);
  kcp_update(a.kcp, 1000);
  EXPECT_EQ(a.kcp->ts_flush, 1010u);
  ASSERT_EQ(input(a.kcp, seg(0x11223344, 81, 0, 32, 5, 0, 0, "x")), 0);
  kcp_update(a.kcp, 1005);  // not yet due
  EXPECT_TRUE(a.wire.datagrams.empty());
  kcp_update(a.kcp, 11010);  // 10000 after the flush time
  EXPECT_EQ(a.wire.datagrams.size(), 1u);
  EXPECT_EQ(a.kcp->ts_flush, 11020u);
  // Backwards by more than 10000: the same.
  ASSERT_EQ(input(a.kcp, seg(0x11223344, 81, 0, 32, 5, 1, 0, "y")), 0);
  kcp_update(a.kcp, 1000);
  EXPECT_EQ(a.wire.datagrams.size(), 2u);
  EXPECT_EQ(a.kcp->ts_flush, 1010u);
  // A short delay keeps the schedule (catching up once).
  ASSERT_EQ(input(a.kcp, seg(0x11223344, 81, 0, 32, 5, 2, 0, "z")), 0);
  kcp_update(a.kcp, 1013);
  EXPECT_EQ(a.wire.datagrams.size(), 3u);
  EXPECT_EQ(a.kcp->ts_flush, 1020u);
}

TEST(KcpTest, SequenceNumbersWrapAround) {
  Block a, b;
  for (Block* x : {&a, &b}) {
    x->kcp->snd_una = x->kcp->snd_nxt = x->kcp->rcv_nxt = 0xFFFFFFFEu;
    kcp_set_nodelay(x->kcp, 1, 10, 2, 1);
  }
  std::vector<std::string> got;
  for (uint32_t t = 0xFFFFFF00u, i = 0; i < 200; ++i, t += 10) {  // the clock wraps too
    if (i < 5) {
      ASSERT_EQ(kcp_send(a.kcp, std::to_string(i).c_str(), 1), 0);
    }
    kcp_update(a.kcp, t);
    kcp_update(b.kcp, t);
    for (auto& d : a.wire.datagrams) ASSERT_EQ(input(b.kcp, d), 0);
    a.wire.datagrams.clear();
    for (auto& d : b.wire.datagrams) ASSERT_EQ(input(a.kcp, d), 0);
    b.wire.datagrams.clear();
    while (kcp_peek_size(b.kcp) >= 0) got.push_back(recv_msg(b.kcp));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  EXPECT_EQ(a.kcp->snd_una, 3u);
  EXPECT_EQ(kcp_wait_snd(a.kcp), 0);
}

TEST(KcpTest, SmallerMtuWithLargeSegmentsQueued) {
  Block a;
  std::string msg(1376, 'L');
  ASSERT_EQ(kcp_send(a.kcp, msg.data(), 1376), 0);
  kcp_update(a.kcp, 0);
  kcp_update(a.kcp, 100);
  ASSERT_EQ(a.wire.datagrams.size(), 1u);
  ASSERT_EQ(kcp_set_mtu(a.kcp, 60), 0);
  // The resend of the large segment still goes out whole.
  kcp_update(a.kcp, 5000);
  ASSERT_EQ(a.wire.datagrams.size(), 2u);
  EXPECT_EQ(a.wire.datagrams[1].size(), 1400u);
  EXPECT_EQ(a.wire.datagrams[1].substr(24), msg);
}

TEST(KcpTest, StreamModeJoinsSends) {
  Block a;
  a.kcp->stream = 1;
  kcp_set_mtu(a.kcp, 50);  // mss 26
  auto text = [](const TKcpSeg* s) { return std::string(reinterpret_cast<const char*>(s->data()), s->len); };
  ASSERT_EQ(kcp_send(a.kcp, "abcdefghijklmnopqrst", 20), 0);
  ASSERT_EQ(kcp_send(a.kcp, "uvwxyz0123", 10), 0);  // tops up to 26, then "0123"
  ASSERT_EQ(kcp_send(a.kcp, "4", 1), 0);
  EXPECT_EQ(a.kcp->nsnd_que, 2u);
  auto* first = static_cast<TKcpSeg*>(a.kcp->snd_queue.next);
  auto* second = static_cast<TKcpSeg*>(first->next);
  EXPECT_EQ(text(first), "abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(text(second), "01234");
  EXPECT_EQ(first->frg, 0u);
  EXPECT_EQ(second->frg, 0u);
  ASSERT_EQ(kcp_send(a.kcp, "", 0), 0);  // nothing to add to a segment with room
  EXPECT_EQ(a.kcp->nsnd_que, 2u);
  // A send refused for too many fragments does not top up either.
  std::string huge(256 * 26 + 21, 'z');
  EXPECT_EQ(kcp_send(a.kcp, huge.data(), static_cast<int>(huge.size())), -2);
  EXPECT_EQ(text(second), "01234");
  // A segment cut before the mss grew is replaced by a larger one.
  ASSERT_EQ(kcp_set_mtu(a.kcp, 2000), 0);
  std::string more(1600, 'r');
  ASSERT_EQ(kcp_send(a.kcp, more.data(), static_cast<int>(more.size())), 0);
  EXPECT_EQ(a.kcp->nsnd_que, 2u);
  auto* last = static_cast<TKcpSeg*>(a.kcp->snd_queue.prev);
  EXPECT_EQ(text(last), "01234" + more);
}

TEST(KcpTest, SessionProfiles) {
  struct Row {
    int mode;
    bool server;
    uint32_t mtu, nodelay, interval;
    int fastresend, nocwnd, minrto;
  };
  const Row rows[] = {
      {0, false, 1340, 0, 3, 0, 0, 100}, {0, true, 1360, 0, 5, 0, 0, 100}, {1, false, 1340, 0, 10, 0, 1, 100},
      {2, true, 1360, 1, 10, 1, 0, 10},  {3, false, 1340, 1, 10, 1, 1, 10}, {7, true, 1360, 1, 10, 1, 1, 10},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.mode);
    Block a;
    kcp_apply_session_profile(a.kcp, r.mode, r.server);
    EXPECT_EQ(a.kcp->mtu, r.mtu);
    EXPECT_EQ(a.kcp->mss, r.mtu - 24);
    EXPECT_EQ(a.kcp->snd_wnd, 256u);
    EXPECT_EQ(a.kcp->rcv_wnd, 512u);
    EXPECT_EQ(a.kcp->nodelay, r.nodelay);
    EXPECT_EQ(a.kcp->interval, r.interval);
    EXPECT_EQ(a.kcp->fastresend, r.fastresend);
    EXPECT_EQ(a.kcp->nocwnd, r.nocwnd);
    EXPECT_EQ(a.kcp->rx_minrto, r.minrto);
    EXPECT_EQ(a.kcp->stream, 0);
  }
  // A client message takes at most 255 x 1316 bytes.
  Block c;
  kcp_apply_session_profile(c.kcp, 0, false);
  std::string max(335580, 'c');
  EXPECT_EQ(kcp_send(c.kcp, max.data(), 335580), 0);
  EXPECT_EQ(kcp_send(c.kcp, max.data(), 335581), -2);
}

std::vector<std::string>* g_log_lines = nullptr;
void log_to_vector(const char* text, TKcpCb*, void*) { g_log_lines->push_back(text); }

TEST(KcpTest, LogLinesByMask) {
  struct Case {
    int mask;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {0, {}},
      {KCP_LOG_INPUT, {"[RI] 48 bytes\r\n", "[RI] 24 bytes\r\n", "[RI] 24 bytes\r\n", "[RI] 24 bytes\r\n"}},
      {KCP_LOG_IN_DATA, {"input psh: sn=0 ts=9\r\n", "input ack: sn=5 rtt=0 rto=100\r\n"}},
      {KCP_LOG_IN_ACK, {"input psh: sn=0 ts=9\r\n", "input ack: sn=5 rtt=0 rto=100\r\n"}},
      {KCP_LOG_IN_PROBE | KCP_LOG_IN_WINS, {"input probe\r\n", "input wins: 7\r\n"}},
      {KCP_LOG_RECV | KCP_LOG_OUTPUT, {"recv sn = 0\r\n", "[RO] 48 bytes\r\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    std::vector<std::string> lines;
    g_log_lines = &lines;
    Block b;
    b.kcp->logmask = c.mask;
    b.kcp->writelog = &log_to_vector;
    ASSERT_EQ(input(b.kcp, seg(0x11223344, 81, 0, 32, 9, 0, 0, "abcdefghijklmnopqrstuvwx")), 0);
    ASSERT_EQ(input(b.kcp, seg(0x11223344, 82, 0, 32, 0, 5, 0)), 0);
    ASSERT_EQ(input(b.kcp, seg(0x11223344, 83, 0, 32, 0, 0, 0)), 0);
    ASSERT_EQ(input(b.kcp, seg(0x11223344, 84, 0, 7, 0, 0, 0)), 0);
    recv_msg(b.kcp);
    kcp_update(b.kcp, 0);  // the ack and the window tell: one 48-byte datagram
    EXPECT_EQ(lines, c.lines);
    g_log_lines = nullptr;
  }
}

// Counting allocation hooks.
int g_allocs = 0;
int g_frees = 0;
bool g_fail = false;
void* counting_malloc(size_t n) {
  if (g_fail) return nullptr;
  ++g_allocs;
  return std::malloc(n);
}
void counting_free(void* p) {
  ++g_frees;
  std::free(p);
}

struct HooksInstalled {
  HooksInstalled() {
    g_allocs = g_frees = 0;
    g_fail = false;
    kcp_allocator(&counting_malloc, &counting_free);
  }
  ~HooksInstalled() { kcp_allocator(nullptr, nullptr); }
};

TEST(KcpTest, AllocationHooksAndFailures) {
  HooksInstalled hooks;
  {
    Block a;
    ASSERT_NE(a.kcp, nullptr);
    ASSERT_EQ(kcp_send(a.kcp, "abc", 3), 0);
    g_fail = true;
    std::string msg(5000, 'm');
    EXPECT_EQ(kcp_send(a.kcp, msg.data(), 5000), -2);
    EXPECT_EQ(a.kcp->nsnd_que, 1u);  // nothing of the refused message stays
    EXPECT_EQ(kcp_set_mtu(a.kcp, 500), -2);
    EXPECT_EQ(a.kcp->mtu, 1400u);
    EXPECT_EQ(input(a.kcp, seg(0x11223344, 81, 0, 32, 0, 0, 0, "data")), -2);
    EXPECT_EQ(a.kcp->ackcount, 0u);  // the ack list could not grow: dropped
    EXPECT_EQ(kcp_create(1, nullptr), nullptr);
    g_fail = false;
  }
  EXPECT_GT(g_allocs, 0);
  EXPECT_EQ(g_allocs, g_frees);
}

// After a warm-up, steady traffic in both directions allocates nothing.
TEST(KcpTest, SteadyTrafficRecyclesSegments) {
  HooksInstalled hooks;
  Block a, b;
  kcp_apply_session_profile(a.kcp, 0, false);
  kcp_apply_session_profile(b.kcp, 0, true);
  const std::string msg(3000, 's');
  std::vector<char> buf(4000);
  int received = 0;
  int allocs_after_warmup = -1;
  uint32_t t = 0;
  for (int round = 0; round < 400; ++round, t += 5) {
    if (round == 100) allocs_after_warmup = g_allocs;
    ASSERT_EQ(kcp_send(a.kcp, msg.data(), static_cast<int>(msg.size())), 0);
    ASSERT_EQ(kcp_send(b.kcp, msg.data(), static_cast<int>(msg.size())), 0);
    kcp_update(a.kcp, t);
    kcp_update(b.kcp, t);
    for (auto& d : a.wire.datagrams) ASSERT_EQ(input(b.kcp, d), 0);
    for (auto& d : b.wire.datagrams) ASSERT_EQ(input(a.kcp, d), 0);
    a.wire.datagrams.clear();
    b.wire.datagrams.clear();
    while (kcp_recv(b.kcp, buf.data(), 4000) > 0) ++received;
    while (kcp_recv(a.kcp, buf.data(), 4000) > 0) {
    }
  }
  EXPECT_GT(received, 300);
  EXPECT_EQ(g_allocs, allocs_after_warmup);
}

TEST(KcpTest, ReleaseOfNothingIsHarmless) {
  kcp_release(nullptr);
  kcp_flush(nullptr);
  kcp_update(nullptr, 5);
  EXPECT_EQ(kcp_peek_size(nullptr), -1);
}

}  // namespace
}  // namespace qelt

namespace qelt {
namespace kcp_test {

TEST(KcpTest, NextUpdateTime) {
  Block a;
  kcp_set_nodelay(a.kcp, 0, 10, 0, 0);
  EXPECT_EQ(kcp_next_update(a.kcp, 500), 500u);  // never updated: now
  kcp_update(a.kcp, 1000);
  EXPECT_EQ(kcp_next_update(a.kcp, 1001), 1001u + KCP_IDLE_WAIT);  // nothing pending

  // A pending ack: the next flush.
  ASSERT_EQ(input(a.kcp, seg(0x11223344, 81, 0, 32, 0, 0, 0, "x")), 0);
  EXPECT_EQ(kcp_next_update(a.kcp, 1003), 1010u);
  EXPECT_EQ(kcp_next_update(a.kcp, 1012), 1012u);  // the flush is overdue
  kcp_update(a.kcp, 1010);
  EXPECT_EQ(a.wire.datagrams.size(), 1u);
  EXPECT_EQ(recv_msg(a.kcp), "x");

  // A message to send: the next flush; once sent, its resend time.
  ASSERT_EQ(kcp_send(a.kcp, "y", 1), 0);
  EXPECT_EQ(kcp_next_update(a.kcp, 1011), 1020u);
  kcp_update(a.kcp, 1020);
  ASSERT_EQ(a.kcp->nsnd_buf, 1u);
  const uint32_t resend = static_cast<TKcpSeg*>(a.kcp->snd_buf.next)->resendts;
  EXPECT_EQ(resend, 1020u + 200 + 25);
  EXPECT_EQ(kcp_next_update(a.kcp, 1021), resend);
  // Updating at that time resends it.
  kcp_update(a.kcp, resend);
  EXPECT_EQ(a.wire.datagrams.size(), 3u);

  // A closed peer window: the probe time.
  ASSERT_EQ(input(a.kcp, seg(0x11223344, 82, 0, 0, resend, 1, 2)), 0);
  EXPECT_EQ(kcp_wait_snd(a.kcp), 0);
  const uint32_t now = resend + 1;
  EXPECT_EQ(kcp_next_update(a.kcp, now), a.kcp->ts_flush);  // starts the probe clock
  kcp_update(a.kcp, a.kcp->ts_flush);
  EXPECT_EQ(kcp_next_update(a.kcp, a.kcp->current + 1), a.kcp->current + 7000);
  // A time jump: now.
  EXPECT_EQ(kcp_next_update(a.kcp, a.kcp->current + 20000), a.kcp->current + 20000);
}

}  // namespace
}  // namespace qelt

namespace qelt {
namespace kcp_test {

// Acks in any order find their segments, also after the send window grew past the
// first index size while segments were in flight.
TEST(KcpTest, AcksOutOfOrderAcrossAGrowingWindow) {
  Block a;
  kcp_set_wnd_size(a.kcp, 300, 32);
  a.kcp->nocwnd = 1;
  a.kcp->rmt_wnd = 300;
  kcp_update(a.kcp, 0);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(kcp_send(a.kcp, "s", 1), 0);
  kcp_update(a.kcp, 100);
  for (int i = 0; i < 250; ++i) ASSERT_EQ(kcp_send(a.kcp, "s", 1), 0);
  kcp_update(a.kcp, 200);
  ASSERT_EQ(a.kcp->nsnd_buf, 300u);
  std::string acks;
  for (uint32_t sn = 299; sn < 300; sn -= 2) acks += seg(0x11223344, 82, 0, 300, 200, sn, 0);
  acks += seg(0x11223344, 82, 0, 300, 200, 299, 0);  // a second ack of the same sn
  ASSERT_EQ(input(a.kcp, acks), 0);
  ASSERT_EQ(a.kcp->nsnd_buf, 150u);
  uint32_t expect = 0;
  for (TKcpLink* p = a.kcp->snd_buf.next; p != &a.kcp->snd_buf; p = p->next, expect += 2) {
    ASSERT_EQ(static_cast<TKcpSeg*>(p)->sn, expect);
  }
  EXPECT_EQ(a.kcp->snd_una, 0u);
  ASSERT_EQ(input(a.kcp, seg(0x11223344, 84, 0, 300, 0, 0, 300)), 0);  // una 300: all received
  EXPECT_EQ(kcp_wait_snd(a.kcp), 0);
  EXPECT_EQ(a.kcp->snd_una, 300u);
}

}  // namespace
}  // namespace qelt
