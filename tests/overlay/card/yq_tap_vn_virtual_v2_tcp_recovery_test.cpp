// The card's TCP recovering from loss, with scripted segments on the test clock: round-trip
// samples, trimming, duplicate acknowledgements, zero-window probes, retransmission
// time-outs and SACK.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "overlay/card/yq_tap_vn_virtual_v2.h"
#include "overlay/vtap_tcp_peer.h"
#include "support/test_clock.h"

namespace qelt {
namespace yq_tap_vn_virtual_v2_tcp_recovery_test {

using testing::ManualClock;
using testing::OutSeg;
using testing::sack_opt;
using testing::tcp_bytes;
using testing::tcp_syn_opts;
using testing::TcpBench;

constexpr uint8_t SYN = kTCP_SYN, ACK = kTCP_ACK, PSH = kTCP_PSH;
constexpr uint32_t kPeerIsn = 7000;

class ErrorTcp : public TYQ_VM_TCP_Base {
 public:
  using TYQ_VM_TCP_Base::TYQ_VM_TCP_Base;
  void on_error(const PTCP_Session&, int32_t code) override { errors.push_back(code); }
  std::vector<int32_t> errors;
};

// An actively opened session to a peer without window scaling (windows are bytes) that
// permits SACK; the card's TCP records its errors.
struct Session {
  Session() {
    b.card.SetActive(false);
    auto owned = std::make_unique<ErrorTcp>(&b.card);
    tcp = owned.get();
    b.card.set_tcp(std::move(owned));
    b.card.SetActive(true);
    b.learn_peer();
    b.out();
    number = tcp->socket_create_cli(testing::kTcpPeerIp, 80);
    const auto o = b.out();
    if (o.size() != 1) return;
    isn = o[0].seq;
    port = o[0].sport;
    b.in(tcp_bytes(80, port, kPeerIsn, isn + 1, SYN | ACK, 60000, tcp_syn_opts(1460, -1, true)));
    b.out();
    s = tcp->debug_get_session(number);
  }
  // An acknowledgement from the peer: ack as an offset from the first data byte.
  void ack(uint32_t off, uint16_t wnd = 60000, std::vector<uint8_t> opts = {}, const std::string& data = {}) {
    b.in(tcp_bytes(80, port, kPeerIsn + 1 + peer_sent, isn + 1 + off, data.empty() ? ACK : (PSH | ACK), wnd,
                   std::move(opts), data));
    peer_sent += static_cast<uint32_t>(data.size());
  }
  uint32_t data_seq(uint32_t off) const { return isn + 1 + off; }
  void write(size_t n) { tcp->socket_write(number, std::string(n, 'd').data(), static_cast<int32_t>(n)); }
  ManualClock clock;
  TcpBench b;
  ErrorTcp* tcp = nullptr;
  int32_t number = -1;
  uint32_t isn = 0;
  uint16_t port = 0;
  uint32_t peer_sent = 0;
  PTCP_Session s;
};

std::vector<OutSeg> data_segments(const std::vector<OutSeg>& o) {
  std::vector<OutSeg> r;
  for (const auto& x : o)
    if (!x.data.empty()) r.push_back(x);
  return r;
}

TEST(VTapTcpRecovery, CumulativeAckTakesThreeSamplesAndAMidSegmentAckTrims) {
  Session k;
  ASSERT_TRUE(k.s);
  // The handshake gave the first sample: 0 ms, counted as 1.
  EXPECT_EQ(k.s->srtt_msec, 1u);
  EXPECT_EQ(k.s->rttvar_msec, 0u);
  k.write(3 * 1340);
  ASSERT_EQ(data_segments(k.b.out()).size(), 3u);
  k.clock.advance(100);
  k.ack(3 * 1340);
  // Three samples of 100 ms on srtt 1, rttvar 0: (13, 24), (23, 39), (32, 48).
  EXPECT_EQ(k.s->srtt_msec, 32u);
  EXPECT_EQ(k.s->rttvar_msec, 48u);
  EXPECT_EQ(k.s->rto_msec, 232u);  // 32 + max(200, 192)
  EXPECT_TRUE(k.s->tx_segments.empty());
  EXPECT_EQ(k.s->BytesInFlight(), 0u);
  // An acknowledgement inside a segment cuts its front.
  k.write(1000);
  k.b.out();
  k.ack(3 * 1340 + 400);
  ASSERT_EQ(k.s->tx_segments.size(), 1u);
  EXPECT_EQ(k.s->tx_segments.front().Seq, k.data_seq(3 * 1340 + 400));
  EXPECT_EQ(k.s->tx_segments.front().Data.size(), 600u);
  EXPECT_FALSE(k.s->tx_segments.front().RTTValid);
  EXPECT_EQ(k.s->BytesInFlight(), 600u);
  EXPECT_EQ(k.s->srtt_msec, 32u);  // no sample from a trimmed segment
}

// Duplicate acknowledgements: three bare ones with the window unchanged retransmit the
// first segment once; a window change starts the count again; one carrying data is no
// duplicate.
TEST(VTapTcpRecovery, DuplicateAckTable) {
  struct Step {
    uint16_t wnd;
    bool with_data;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    size_t retransmits;
  };
  const Case cases[] = {
      {"three bare", {{60000, false}, {60000, false}, {60000, false}}, 1},
      {"five bare", {{60000, false}, {60000, false}, {60000, false}, {60000, false}, {60000, false}}, 1},
      {"window change resets", {{60000, false}, {60000, false}, {59000, false}, {59000, false}, {59000, false}}, 0},
      {"data is no duplicate", {{60000, false}, {60000, false}, {60000, true}}, 0},
      {"data, then three bare", {{60000, true}, {60000, false}, {60000, false}, {60000, false}}, 1},
  };
  for (const Case& c : cases) {
    Session k;
    ASSERT_TRUE(k.s) << c.name;
    k.write(4 * 1340);
    ASSERT_EQ(data_segments(k.b.out()).size(), 4u) << c.name;
    size_t again = 0;
    for (const Step& st : c.steps) {
      k.ack(0, st.wnd, {}, st.with_data ? "peer data" : "");
      for (const auto& o : data_segments(k.b.out())) {
        EXPECT_EQ(o.seq, k.data_seq(0)) << c.name;
        ++again;
      }
    }
    EXPECT_EQ(again, c.retransmits) << c.name;
    EXPECT_EQ(k.s->retransmit_count, c.retransmits) << c.name;
  }
}

TEST(VTapTcpRecovery, ZeroWindowStopsOutputThenOneByteProbes) {
  Session k;
  ASSERT_TRUE(k.s);
  k.ack(0, 0);
  k.write(100);
  EXPECT_TRUE(data_segments(k.b.out()).empty());
  const uint32_t wait = std::max<uint32_t>(k.s->rto_msec, 1000);
  k.clock.advance(wait - 1);
  k.b.card.Execute();
  EXPECT_TRUE(data_segments(k.b.out()).empty());
  k.clock.advance(1);
  k.b.card.Execute();
  auto o = data_segments(k.b.out());
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].data.size(), 1u);
  EXPECT_EQ(o[0].seq, k.data_seq(0));
  // The window opens: the rest follows.
  k.ack(1, 60000);
  o = data_segments(k.b.out());
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].data.size(), 99u);
}

// Time-outs: the first after the segment's RTO (200 here), then at least 500, doubling,
// never above 60 s; the session ends with -110 when the eighth retransmission times out.
TEST(VTapTcpRecovery, RetransmissionTimeoutsDoubleAndGiveUpAfterTheEighth) {
  Session k;
  ASSERT_TRUE(k.s);
  k.s->rto_msec = 200;
  k.write(10);
  k.b.out();
  const int64_t gaps[] = {200, 500, 1000, 2000, 4000, 8000, 16000, 32000};
  for (int64_t gap : gaps) {
    k.clock.advance(gap - 1);
    k.b.card.Execute();
    EXPECT_TRUE(data_segments(k.b.out()).empty()) << gap;
    k.clock.advance(1);
    k.b.card.Execute();
    const auto o = data_segments(k.b.out());
    ASSERT_EQ(o.size(), 1u) << gap;
    EXPECT_EQ(o[0].seq, k.data_seq(0));
    EXPECT_EQ(k.s->cwnd, k.s->peer_mss);
  }
  EXPECT_EQ(k.s->retransmit_count, 8u);
  EXPECT_EQ(k.s->tx_segments.front().RTO, 60'000u);  // 64,000 capped
  k.clock.advance(59'999);
  k.b.card.Execute();
  EXPECT_EQ(k.tcp->socket_query_state(k.number), kTCP_ESTABLISHED_ACTIVE);
  k.clock.advance(1);
  k.b.card.Execute();
  EXPECT_EQ(k.tcp->socket_query_state(k.number), kTCP_CLOSED_ACTIVE);
  EXPECT_EQ(k.tcp->errors, std::vector<int32_t>{-110});
  EXPECT_TRUE(data_segments(k.b.out()).empty());
}

TEST(VTapTcpRecovery, SackedSegmentLeavesFlightAndTheHoleBeforeItIsSentAgain) {
  Session k;
  ASSERT_TRUE(k.s);
  k.write(3 * 1340);
  ASSERT_EQ(data_segments(k.b.out()).size(), 3u);
  EXPECT_EQ(k.s->BytesInFlight(), 3u * 1340);
  // The peer holds the second segment.
  const auto block = sack_opt({{k.data_seq(1340), k.data_seq(2680)}});
  k.ack(0, 60000, block);
  EXPECT_TRUE(k.s->tx_segments[1].Sacked);
  EXPECT_EQ(k.s->BytesInFlight(), 2u * 1340);
  EXPECT_TRUE(data_segments(k.b.out()).empty());
  k.ack(0, 60000, block);
  k.ack(0, 60000, block);
  const auto o = data_segments(k.b.out());
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].seq, k.data_seq(0));  // the hole, not the held segment
  EXPECT_EQ(k.s->sack_retransmit_count, 1u);
  EXPECT_TRUE(k.s->sack_recovery_active);
}

// SACK blocks that do not hold are skipped whole, and mark nothing.
TEST(VTapTcpRecovery, MalformedSackBlocksAreSkipped) {
  struct Case {
    const char* name;
    std::vector<uint8_t> opts;
  };
  Session probe;
  ASSERT_TRUE(probe.s);
  const auto seq = [&](uint32_t off) { return probe.data_seq(off); };
  std::vector<uint8_t> bad_len = sack_opt({{seq(1340), seq(2680)}});
  bad_len[3] = 9;  // not 8n + 2
  std::vector<uint8_t> short_len = {1, 1, 5, 2};
  const Case cases[] = {
      {"length not 8n+2", bad_len},
      {"length 2", short_len},
      {"reversed edges", sack_opt({{seq(2680), seq(1340)}})},
      {"before snd_una", sack_opt({{seq(0) - 500, seq(0)}})},
      {"after snd_nxt", sack_opt({{seq(4020), seq(5000)}})},
      {"length past the header", {5, 30, 0, 0}},
  };
  for (const Case& c : cases) {
    Session k;
    ASSERT_TRUE(k.s) << c.name;
    ASSERT_EQ(k.isn, k.s->sequ_num_base);
    // The cases were written against probe's numbers: move them onto this session's.
    std::vector<uint8_t> opts = c.opts;
    if (opts.size() >= 12 && opts[2] == 5) {
      for (size_t at = 4; at + 4 <= opts.size(); at += 4) {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | opts[at + static_cast<size_t>(i)];
        v = v - probe.isn + k.isn;
        for (int i = 0; i < 4; ++i) opts[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
      }
    }
    k.write(3 * 1340);
    k.b.out();
    const uint32_t highest = k.s->sack_highest;
    k.ack(0, 60000, opts);
    for (const auto& t : k.s->tx_segments) EXPECT_FALSE(t.Sacked) << c.name;
    EXPECT_EQ(k.s->BytesInFlight(), 3u * 1340) << c.name;
    EXPECT_EQ(k.s->sack_highest, highest) << c.name;
  }
}

// A receiver whose buffer is growing advertises a larger window with every acknowledgement,
// and in a two-way transfer its acknowledgements carry data: neither is a duplicate, yet the
// SACK blocks they carry tell of the loss. The hole goes again once three segments above
// it are SACKed (not at one or two, which reordering gives), once, long before a time-out.
TEST(VTapTcpRecovery, LossToldBySackBlocksWithoutDuplicates) {
  struct Case {
    const char* name;
    bool window_grows;
    bool with_data;
  };
  const Case cases[] = {
      {"bare, window unchanged", false, false},
      {"bare, window growing", true, false},
      {"carrying data", false, true},
      {"carrying data, window growing", true, true},
  };
  for (const Case& c : cases) {
    Session k;
    ASSERT_TRUE(k.s) << c.name;
    k.write(10 * 1340);
    ASSERT_EQ(data_segments(k.b.out()).size(), 10u) << c.name;
    k.clock.advance(40);
    k.ack(2 * 1340);  // the third segment is lost
    k.b.out();
    uint16_t wnd = 60000;
    std::vector<int> resent_at;
    for (int above = 1; above <= 6; ++above) {
      k.clock.advance(1);
      if (c.window_grows) wnd = static_cast<uint16_t>(wnd + 300);
      k.ack(2 * 1340, wnd, sack_opt({{k.data_seq(3 * 1340), k.data_seq((3 + above) * 1340)}}),
            c.with_data ? "peer data" : "");
      for (const auto& o : data_segments(k.b.out()))
        if (o.seq == k.data_seq(2 * 1340)) resent_at.push_back(above);
    }
    EXPECT_EQ(resent_at, std::vector<int>{3}) << c.name;
    EXPECT_TRUE(k.s->sack_recovery_active) << c.name;
    // Half the eight segments outstanding at the start, the three SACKed ones included.
    EXPECT_EQ(k.s->ssthresh, 4u * 1340) << c.name;
    EXPECT_EQ(k.s->retransmit_count, 1u) << c.name;
  }
}

// In recovery a hole with one or two SACKed segments above it may be a segment overtaken on
// the way: it goes again only once three above it are SACKed, while new data still can go.
TEST(VTapTcpRecovery, AHoleIsSentAgainOnlyOnceThreeSegmentsAboveItAreSacked) {
  Session k;
  ASSERT_TRUE(k.s);
  k.write(60 * 1340);
  ASSERT_EQ(data_segments(k.b.out()).size(), 10u);
  k.clock.advance(40);
  k.ack(10 * 1340);  // slow start: twenty more go out, offsets 10..29
  ASSERT_EQ(data_segments(k.b.out()).size(), 20u);
  const auto seg = [&](uint32_t i) { return k.data_seq(i * 1340); };
  std::vector<uint32_t> resent;
  const auto dup = [&](std::vector<std::pair<uint32_t, uint32_t>> blocks) {
    k.clock.advance(1);
    k.ack(10 * 1340, 60000, sack_opt(blocks));
    for (const auto& o : data_segments(k.b.out()))
      if (seq_before(o.seq, seg(30))) resent.push_back((o.seq - k.data_seq(0)) / 1340);
  };
  // Segment 10 is lost: three SACKed above it start recovery and send it again.
  for (uint32_t top = 12; top <= 14; ++top) dup({{seg(11), seg(top)}});
  EXPECT_EQ(resent, std::vector<uint32_t>{10});
  ASSERT_TRUE(k.s->sack_recovery_active);
  // Segment 21 is overtaken by 22, then 23; a third above it marks it lost.
  dup({{seg(22), seg(23)}, {seg(11), seg(21)}});
  dup({{seg(22), seg(24)}, {seg(11), seg(21)}});
  EXPECT_EQ(resent, std::vector<uint32_t>{10});
  dup({{seg(22), seg(25)}, {seg(11), seg(21)}});
  EXPECT_EQ(resent, (std::vector<uint32_t>{10, 21}));
  EXPECT_GT(k.s->out_len(), 0);  // new data was waiting all along
}

// SACKed bytes leave the flight but not the peer's window: with the window full, SACK blocks
// let nothing new out past snd_una + window; the hole they show still goes again.
TEST(VTapTcpRecovery, NothingGoesPastThePeersWindowWhenSegmentsAreSacked) {
  Session k;
  ASSERT_TRUE(k.s);
  constexpr uint16_t kWnd = 5 * 1340;
  k.ack(0, kWnd);
  k.write(20 * 1340);
  ASSERT_EQ(data_segments(k.b.out()).size(), 5u);
  k.clock.advance(40);
  for (uint32_t top = 2; top <= 5; ++top) {
    k.ack(0, kWnd, sack_opt({{k.data_seq(1340), k.data_seq(top * 1340)}}));
    for (const auto& o : data_segments(k.b.out())) {
      EXPECT_TRUE(seq_not_after(o.seq + static_cast<uint32_t>(o.data.size()), k.data_seq(kWnd)))
          << "sent past the window at offset " << o.seq - k.data_seq(0);
      EXPECT_EQ(o.seq, k.data_seq(0));
    }
  }
  EXPECT_EQ(k.s->retransmit_count, 1u);
  EXPECT_EQ(k.s->snd_nxt, k.data_seq(kWnd));
}

// What a kernel sent a card sending to it, both ways busy, on a path losing 2 %: ACKs
// (offsets from the card's first data byte), its own data riding on most of them, and at
// the end pure duplicates at one value whose SACK block grows. The card's first burst and
// its later segments are whole segments, and the hole is sent again, once, by the third
// duplicate, long before any time-out. (The replayed SACK edges lie on the boundaries the
// card had then, so they cover no whole segment now; what they make the card resend
// besides the hole is not checked.)
TEST(VTapTcpRecovery, ReplayedKernelAcksFromALossyTwoWayTransfer) {
  struct In {
    uint32_t ack, len, sack_left, sack_right;
  };
  const In replay[] = {{0,0,0,0},{0,1340,0,0},{0,1340,0,0},{0,1340,0,0},{0,1340,0,0},{0,1340,0,0},{0,1340,0,0},{0,1340,0,0},{0,1340,0,0},{0,1340,0,0},{0,1340,0,0},{0,1340,0,0},{0,1340,0,0},{0,1340,0,0},{0,1340,0,0},{0,1340,0,0},{0,1340,0,0},{0,1340,0,0},{0,1340,0,0},{0,1340,0,0},{0,1340,0,0},{0,1340,0,0},{0,1340,0,0},{0,1340,0,0},{1340,0,0,0},{2680,0,0,0},{4020,0,0,0},{5360,0,0,0},{6700,0,0,0},{8040,0,0,0},{9380,0,0,0},{10720,0,0,0},{10720,1340,0,0},{10720,1340,0,0},{13400,0,0,0},{13401,1340,0,0},{13401,1340,0,0},{13401,1340,0,0},{13401,1340,0,0},{13401,1340,0,0},{13401,1340,0,0},{13401,1340,0,0},{13401,1340,0,0},{13401,1340,0,0},{13401,1340,0,0},{13401,1340,0,0},{13401,1340,0,0},{13401,1340,0,0},{13401,1340,0,0},{13401,1340,0,0},{13401,1340,0,0},{16081,0,0,0},{38861,1340,0,0},{38861,1340,0,0},{40203,0,0,0},{40203,1340,0,0},{40203,1340,0,0},{40203,1340,0,0},{40203,1340,0,0},{40203,1340,0,0},{40203,1340,0,0},{40203,1340,0,0},{40203,1340,0,0},{40203,1340,0,0},{40203,1340,0,0},{40203,1340,0,0},{40203,1340,0,0},{40203,1340,0,0},{40203,1340,0,0},{42883,0,0,0},{45563,0,0,0},{45563,1340,0,0},{45563,1340,0,0},{48243,0,0,0},{50923,0,0,0},{53603,0,0,0},{56283,0,0,0},{58963,0,0,0},{61643,0,0,0},{64323,0,0,0},{64323,0,65663,67003},{64323,0,65663,68343},{64323,0,65663,69683},{64323,0,65663,71023},{64323,0,65663,73703},{64323,0,65663,76383},{64323,0,65663,79063},{64323,0,65663,80403},{64323,0,65663,83083},{64323,0,65663,88443},{64323,1328,65663,91123},{64323,0,65663,93803}};
  Session k;
  ASSERT_TRUE(k.s);
  k.write(200'000);
  std::vector<OutSeg> sent = data_segments(k.b.out());
  uint32_t dups = 0, hole_sent_at_dup = 0, hole_sent = 0;
  for (const In& r : replay) {
    k.clock.advance(1);
    std::vector<uint8_t> opts;
    if (r.sack_right != 0) opts = sack_opt({{k.data_seq(r.sack_left), k.data_seq(r.sack_right)}});
    if (r.ack == 64323 && r.len == 0 && r.sack_right != 0) ++dups;
    k.ack(r.ack, 60000, opts, std::string(r.len, 'p'));
    for (const auto& o : data_segments(k.b.out())) {
      if (o.seq == k.data_seq(64323) && hole_sent++ == 0) hole_sent_at_dup = dups;
      sent.push_back(o);
    }
  }
  EXPECT_EQ(k.s->snd_una, k.data_seq(64323));
  EXPECT_EQ(hole_sent_at_dup, 3u);
  EXPECT_EQ(hole_sent, 1u);
  for (const auto& o : sent) {
    if (o.seq == k.data_seq(64323)) continue;
    EXPECT_EQ(o.data.size(), 1340u) << "at offset " << o.seq - k.data_seq(0);
  }
}

}  // namespace yq_tap_vn_virtual_v2_tcp_recovery_test
}  // namespace qelt
