// The card's TCP with scripted segments on the test clock: the peer is written byte by
// byte and the card's answers are parsed back.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "overlay/card/yq_tap_vn_virtual_v2.h"
#include "overlay/vtap_tcp_peer.h"
#include "support/test_clock.h"

namespace qelt {
namespace yq_tap_vn_virtual_v2_tcp_test {

using testing::Frame;
using testing::ManualClock;
using testing::OutSeg;
using testing::sack_opt;
using testing::tcp_bytes;
using testing::tcp_syn_opts;
using testing::TcpBench;

constexpr uint8_t SYN = kTCP_SYN, ACK = kTCP_ACK, FIN = kTCP_FIN, RST = kTCP_RST, PSH = kTCP_PSH;
constexpr uint16_t kPeerPort = 40000;
constexpr uint32_t kPeerIsn = 7000;

// A passively opened, accepted session on port 80: the peer's next sequence number is
// kPeerIsn + 1, the card's is isn + 1.
struct Passive {
  explicit Passive(TcpBench& b, std::vector<uint8_t> opts = tcp_syn_opts()) : b(b) {
    listener = b.tcp().socket_create_svr(80);
    b.in(tcp_bytes(kPeerPort, 80, kPeerIsn, 0, SYN, 64240, std::move(opts)));
    const auto o = b.out();
    if (o.size() != 1 || o[0].flags != (SYN | ACK)) return;
    isn = o[0].seq;
    b.in(tcp_bytes(kPeerPort, 80, kPeerIsn + 1, isn + 1, ACK, 502));
    number = b.tcp().socket_accept(listener);
  }
  void data(uint32_t off, const std::string& text, uint8_t flags = PSH | ACK) {
    b.in(tcp_bytes(kPeerPort, 80, kPeerIsn + 1 + off, isn + 1 + sent_acked, flags, 502, {}, text));
  }
  TcpBench& b;
  int32_t listener = -1;
  int32_t number = 0;
  uint32_t isn = 0;
  uint32_t sent_acked = 0;
};

// An actively opened session to the peer's port 80, established.
struct Active {
  explicit Active(TcpBench& b, std::vector<uint8_t> opts = tcp_syn_opts()) : b(b) {
    number = b.tcp().socket_create_cli(testing::kTcpPeerIp, 80);
    const auto o = b.out();
    if (o.size() != 1 || o[0].flags != SYN) return;
    isn = o[0].seq;
    port = o[0].sport;
    b.in(tcp_bytes(80, port, kPeerIsn, isn + 1, SYN | ACK, 64240, std::move(opts)));
  }
  Frame seg(uint32_t off, uint32_t ack_off, uint8_t flags, const std::string& text = {}, uint16_t wnd = 502) {
    return tcp_bytes(80, port, kPeerIsn + 1 + off, isn + 1 + ack_off, flags, wnd, {}, text);
  }
  TcpBench& b;
  int32_t number = -1;
  uint32_t isn = 0;
  uint16_t port = 0;
};

TEST(VTapTcpPure, SequenceArithmeticWrapsModulo32Bits) {
  struct Case {
    uint32_t a, b;
    bool before;
  };
  const Case cases[] = {
      {1, 2, true},           {2, 1, false},          {0xFFFFFFF0u, 5, true},  {5, 0xFFFFFFF0u, false},
      {0x7FFFFFFFu, 0, false}, {0x80000001u, 0, true}, {7, 7, false},          {0, 0x7FFFFFFFu, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(seq_before(c.a, c.b), c.before) << c.a << " " << c.b;
    EXPECT_EQ(seq_after(c.b, c.a), c.before) << c.a << " " << c.b;
    EXPECT_EQ(seq_not_before(c.a, c.b), !c.before) << c.a << " " << c.b;
  }
  TYQ_TCP_TX_Segment t;
  t.Seq = 0xFFFFFFFEu;
  t.Flags = SYN | FIN;
  t.Data = {1, 2, 3};
  EXPECT_EQ(t.EndSeq(), 3u);  // 3 bytes + SYN + FIN past the wrap
}

TEST(VTapTcpPure, HeaderParseRefusesBadDataOffsets) {
  struct Case {
    int offset_words;
    size_t len;
    bool ok;
    int32_t payload;
  };
  const Case cases[] = {{5, 20, true, 0}, {5, 30, true, 10}, {4, 40, false, 0},
                        {6, 23, false, 0}, {15, 60, true, 0}, {15, 59, false, 0}};
  for (const Case& c : cases) {
    Frame t(c.len, 0);
    if (c.len > 12) t[12] = static_cast<uint8_t>(c.offset_words << 4);
    TVTap_TCP_Seg v;
    EXPECT_EQ(vtap_tcp_parse(t.data(), static_cast<int32_t>(t.size()), v), c.ok) << c.offset_words << "/" << c.len;
    if (c.ok) {
      EXPECT_EQ(v.len, c.payload);
    }
  }
  TVTap_TCP_Seg v;
  EXPECT_FALSE(vtap_tcp_parse(nullptr, 20, v));
  Frame short_one(19, 0x50);
  EXPECT_FALSE(vtap_tcp_parse(short_one.data(), 19, v));
}

TEST(VTapTcp, ActiveOpenSendsTheTwelveOptionBytesAndMssFollowsTheMtu) {
  ManualClock clock;
  struct Case {
    int32_t mtu;
    uint8_t hi, lo;
  };
  for (const Case c : {Case{1380, 0x05, 0x3c}, Case{1320, 0x05, 0x00}}) {
    TcpBench b;
    ASSERT_TRUE(b.card.set_mtu(c.mtu));
    const int32_t n = b.tcp().socket_create_cli(testing::kTcpPeerIp, 80);
    ASSERT_GE(n, 1000);
    ASSERT_LE(n, 1998);
    const auto o = b.out();
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0].flags, SYN);
    EXPECT_EQ(o[0].opts, (std::vector<uint8_t>{0x02, 0x04, c.hi, c.lo, 0x03, 0x03, 0x04, 0x04, 0x02, 0x01, 0x01, 0x01}));
    EXPECT_GE(o[0].sport, 49152);
    EXPECT_GE(o[0].seq, 999'999u);
    EXPECT_LE(o[0].seq, 0x2FFFFFFFu);
    EXPECT_EQ(b.tcp().socket_query_state(n), kTCP_SYN_SENT);
  }
}

// A hook that finds the stack lock free: another thread can take it while the hook runs.
class HookedTcp : public TYQ_VM_TCP_Base {
 public:
  using TYQ_VM_TCP_Base::TYQ_VM_TCP_Base;
  void on_connected(const PTCP_Session& s) override { note("connected", s, 0); }
  void on_peer_closed(const PTCP_Session& s) override { note("peer_closed", s, 0); }
  void on_error(const PTCP_Session& s, int32_t code) override { note("error", s, code); }
  struct Call {
    std::string what;
    int32_t number;
    int32_t code;
    bool lock_free;
  };
  std::vector<Call> calls;

 private:
  void note(const char* what, const PTCP_Session& s, int32_t code) {
    auto other = std::async(std::launch::async, [this] { return session_count(); });
    const bool free = other.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    calls.push_back(Call{what, s->socket, code, free});
    other.wait();
  }
};

TEST(VTapTcp, HooksRunOutsideTheStackLock) {
  ManualClock clock;
  TcpBench b;
  b.card.SetActive(false);
  auto owned = std::make_unique<HookedTcp>(&b.card);
  HookedTcp* h = owned.get();
  b.card.set_tcp(std::move(owned));
  b.card.SetActive(true);
  b.learn_peer();
  b.out();
  Active s(b);
  ASSERT_EQ(b.tcp().socket_query_state(s.number), kTCP_ESTABLISHED_ACTIVE);
  b.in(s.seg(0, 0, FIN | ACK));
  b.in(tcp_bytes(80, s.port, kPeerIsn + 2, s.isn + 1, RST, 0));
  ASSERT_EQ(h->calls.size(), 3u);
  EXPECT_EQ(h->calls[0].what, "connected");
  EXPECT_EQ(h->calls[1].what, "peer_closed");
  EXPECT_EQ(h->calls[2].what, "error");
  EXPECT_EQ(h->calls[2].code, -104);
  for (const auto& c : h->calls) {
    EXPECT_EQ(c.number, s.number);
    EXPECT_TRUE(c.lock_free) << c.what;
  }
}

// A run of input (Write_Batch) keeps the stack lock from its first segment to its end: a
// reader waits for the run and takes all of its bytes in one read. The run is the calling
// thread's: the lock goes with its end.
TEST(VTapTcp, InputRunHoldsTheStackLockToItsEnd) {
  ManualClock clock;
  TcpBench b;
  Passive s(b);
  ASSERT_GT(s.number, 0);
  b.out();
  b.card.Write_Batch(true);
  s.data(0, "abc");
  s.data(3, "defg");
  auto reader = std::async(std::launch::async, [&] {
    char buf[16];
    return b.tcp().socket_read(s.number, buf, sizeof buf);
  });
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  b.card.Write_Batch(false);
  EXPECT_EQ(reader.get(), 7);
  // Frames outside a run, and a run with no segment in it, leave the lock free.
  b.card.Write_Batch(true);
  b.card.Write_Batch(false);
  s.data(7, "h");
  auto other = std::async(std::launch::async, [&] { return b.tcp().session_count(); });
  EXPECT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(VTapTcp, TableLimitsAndUnknownNumbers) {
  ManualClock clock;
  TcpBench b;
  TYQ_VM_TCP_Base& t = b.tcp();
  EXPECT_EQ(t.socket_create_svr(0), -1);
  EXPECT_EQ(t.socket_create_svr(65536), -1);
  const int32_t l = t.socket_create_svr(80);
  EXPECT_EQ(t.socket_create_svr(80), l);  // the existing listener
  for (int i = 1; i < 900; ++i) ASSERT_GT(t.socket_create_svr(1000 + i), 0) << i;
  EXPECT_EQ(t.session_count(), 900);
  EXPECT_EQ(t.socket_create_svr(5000), -1);  // the 901st record
  EXPECT_EQ(t.socket_create_cli(testing::kTcpPeerIp, 80), -1);
  b.out();
  // Unknown numbers: -2 for the state, -1 for the rest.
  char buf[4];
  int32_t avail = 0;
  for (int32_t n : {999, 1999, 2000, -1}) {
    EXPECT_EQ(t.socket_query_state(n), -2) << n;
    EXPECT_EQ(t.socket_read(n, buf, 4), -1) << n;
    EXPECT_EQ(t.socket_write(n, "x", 1), -1) << n;
    EXPECT_EQ(t.socket_read_buf_query(n, "x", avail), -1) << n;
    EXPECT_EQ(t.socket_close(n), -1) << n;
  }
  EXPECT_EQ(t.socket_close(l), 1);
  EXPECT_EQ(t.session_count(), 899);
  EXPECT_GT(t.socket_create_cli(testing::kTcpPeerIp, 80), 0);
}

TEST(VTapTcp, PassiveOpenAcceptReadQueryAndWriteAfterClose) {
  ManualClock clock;
  TcpBench b;
  Passive p(b);
  ASSERT_GE(p.number, 1000);
  auto s = b.tcp().debug_get_session(p.number);
  EXPECT_EQ(s->state, kTCP_ESTABLISHED_PASSIVE);
  EXPECT_EQ(s->peer_mss, 1340);  // 1460 lowered to our own
  EXPECT_EQ(s->peer_window_scale, 7);
  EXPECT_TRUE(s->window_scale_negotiated);
  EXPECT_TRUE(s->tcp_option.SACK);
  EXPECT_EQ(b.tcp().socket_accept(p.listener), 0);  // accepted once only
  p.data(0, "GET / HTTP/1.0\r\n\r\n");
  int32_t avail = 0;
  EXPECT_EQ(b.tcp().socket_read_buf_query(p.number, "GET", avail), 1);  // at the very start
  EXPECT_EQ(avail, 18);
  EXPECT_EQ(b.tcp().socket_read_buf_query(p.number, "\r\n\r\n", avail), 15);
  EXPECT_EQ(b.tcp().socket_read_buf_query(p.number, "nope", avail), 0);
  EXPECT_EQ(b.tcp().socket_read_buf_query(p.number, "", avail), 0);
  char buf[64];
  EXPECT_EQ(b.tcp().socket_read(p.number, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "GET ");
  // The peer's FIN: state 21, the rest still readable, and the answer still goes out (the
  // peer only half-closed).
  p.data(18, "", FIN | ACK);
  EXPECT_EQ(b.tcp().socket_query_state(p.number), kTCP_CLOSE_WAIT);
  b.out();
  EXPECT_EQ(b.tcp().socket_write(p.number, "x", 1), 1);
  const auto sent = b.out();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data, "x");
  EXPECT_EQ(b.tcp().socket_read(p.number, buf, sizeof buf), 14);
  EXPECT_EQ(b.tcp().socket_read(p.number, buf, sizeof buf), 0);
  EXPECT_EQ(b.tcp().socket_close(p.number), 1);
  EXPECT_EQ(b.tcp().socket_query_state(p.number), kTCP_LAST_ACK);
  EXPECT_EQ(b.tcp().socket_write(p.number, "x", 1), -1);  // after close
  b.out();
  // The acknowledgement of the byte and the FIN closes it; the next pass removes it.
  b.in(tcp_bytes(kPeerPort, 80, kPeerIsn + 20, p.isn + 3, ACK, 502));
  EXPECT_EQ(b.tcp().socket_query_state(p.number), kTCP_CLOSED_PASSIVE);
  b.card.Execute();
  EXPECT_EQ(b.tcp().socket_query_state(p.number), -2);
}

TEST(VTapTcp, ClientConnectedIsFalseForAPassiveSession) {
  ManualClock clock;
  TcpBench b;
  Passive p(b);
  ASSERT_EQ(b.tcp().socket_query_state(p.number), kTCP_ESTABLISHED_PASSIVE);
  auto c = b.card.Create_TCP_Client();
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->Connected());  // no session yet
  c->set_Socket(p.number);
  EXPECT_FALSE(c->Connected());
  Active a(b);
  c->set_Socket(a.number);
  EXPECT_TRUE(c->Connected());
  c->SetActive(false);
}

TEST(VTapTcp, DelayedAckAfterTenMillisecondsOrAtTheSecondSegment) {
  ManualClock clock;
  TcpBench b;
  Passive p(b);
  b.out();
  p.data(0, "one");
  EXPECT_TRUE(b.out().empty());
  clock.advance(9);
  b.card.Execute();
  EXPECT_TRUE(b.out().empty());
  clock.advance(1);
  b.card.Execute();
  auto o = b.out();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].flags, ACK);
  EXPECT_EQ(o[0].ack, kPeerIsn + 4);
  p.data(3, "two");
  EXPECT_TRUE(b.out().empty());
  p.data(6, "three");
  o = b.out();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].ack, kPeerIsn + 12);
}

TEST(VTapTcp, DataAheadIsHeldThenDeliveredAndTheAckCarriesSack) {
  ManualClock clock;
  TcpBench b;
  Passive p(b);
  b.out();
  const std::string first(100, 'a'), second(100, 'b'), fourth(50, 'd');
  p.data(100, second);
  p.data(300, fourth);
  auto o = b.out();
  ASSERT_EQ(o.size(), 2u);  // out of order: acknowledged at once
  EXPECT_EQ(o[1].ack, kPeerIsn + 1);
  const uint32_t base = kPeerIsn + 1;
  // The most recent block first, then the runs from the highest down.
  EXPECT_EQ(o[1].sacks(), (std::vector<std::pair<uint32_t, uint32_t>>{{base + 300, base + 350}, {base + 100, base + 200}}));
  EXPECT_EQ(o[0].sacks(), (std::vector<std::pair<uint32_t, uint32_t>>{{base + 100, base + 200}}));
  p.data(0, first);  // fills the gap: acknowledged by the delayed ACK
  EXPECT_TRUE(b.out().empty());
  clock.advance(10);
  b.card.Execute();
  o = b.out();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].ack, base + 200);
  EXPECT_EQ(o[0].sacks(), (std::vector<std::pair<uint32_t, uint32_t>>{{base + 300, base + 350}}));
  char buf[512];
  ASSERT_EQ(b.tcp().socket_read(p.number, buf, sizeof buf), 200);
  EXPECT_EQ(std::string(buf, 200), first + second);
  // A held segment the filler overlaps is trimmed, not stuck.
  p.data(200, std::string(120, 'c'));
  EXPECT_EQ(b.tcp().socket_read(p.number, buf, sizeof buf), 150);
  EXPECT_EQ(std::string(buf, 150), std::string(120, 'c') + std::string(30, 'd'));
}

// Segments held behind a hole sit inside the window already offered: the right edge
// (acknowledgement plus window) never moves back as they come, so the sender's segments up
// to the edge it was given are held, and all of it arrives once the hole is filled.
TEST(VTapTcp, HeldSegmentsNeverPullTheWindowsRightEdgeBack) {
  ManualClock clock;
  TcpBench b;
  Passive p(b);
  ASSERT_GT(p.number, 0);
  b.tcp().debug_get_session(p.number)->receive_buffer_limit = 8000;
  b.out();
  const uint32_t base = kPeerIsn + 1;
  std::string sent(8000, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i / 1000);
  for (uint32_t off = 1000; off < 8000; off += 1000) {
    p.data(off, sent.substr(off, 1000));
    const auto o = b.out();
    ASSERT_FALSE(o.empty()) << off;  // out of order: acknowledged at once
    EXPECT_EQ(o.back().ack, base) << off;
    EXPECT_EQ(o.back().window, 8000 >> 4) << "right edge moved back at offset " << off;
    EXPECT_EQ(o.back().sacks().front(), std::make_pair(base + 1000, base + off + 1000)) << off;
  }
  p.data(0, sent.substr(0, 1000));
  char buf[9000];
  ASSERT_EQ(b.tcp().socket_read(p.number, buf, sizeof buf), 8000);
  EXPECT_EQ(std::string(buf, 8000), sent);
}

// A hostile or confused peer's segments ahead of rcv_nxt: overlapping repeats, single bytes
// touching each other in reverse, single bytes scattered with gaps. What is held stays
// within the window offered (never more bytes than it), touching data is one run, the
// scattered runs are bounded, and once the hole is filled the stream is exact.
TEST(VTapTcp, FloodsAheadOfTheHoleStayWithinTheWindowAndTheStreamStaysExact) {
  struct Case {
    const char* name;
    int count;       // segments sent ahead of the hole
    int32_t (*offset)(int i);
    int32_t len;
    size_t max_runs;  // held runs after the flood
  };
  const Case cases[] = {
      {"overlapping 1340-byte repeats", 20'000, [](int i) { return 1 + 50 * i; }, 1340, 1},
      {"touching single bytes, last first", 3'000, [](int i) { return 3'000 - i; }, 1, 1},
      {"scattered single bytes", 3'000, [](int i) { return 2 + 2 * i; }, 1, kTCP_Held_Runs_Max},
  };
  // The byte at each stream offset is fixed, so repeats agree with each other.
  const auto text = [](int32_t off, int32_t len) {
    std::string t(static_cast<size_t>(len), '\0');
    for (int32_t k = 0; k < len; ++k) t[static_cast<size_t>(k)] = static_cast<char>('a' + (off + k) % 26);
    return t;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    TcpBench b;
    Passive p(b);
    ASSERT_GT(p.number, 0);
    const PTCP_Session s = b.tcp().debug_get_session(p.number);
    const uint32_t window = s->ReceiveWindow();
    int32_t top = 0;
    for (int i = 0; i < c.count; ++i) {
      const int32_t off = c.offset(i);
      p.data(static_cast<uint32_t>(off), text(off, c.len));
      top = std::max(top, off + c.len);
      if (i % 1000 == 0) b.out();
    }
    b.out();
    uint64_t held = 0;
    for (const auto& [seq, r] : s->rx_segments) held += r.Data.size();
    EXPECT_EQ(held, s->rx_held_bytes);
    EXPECT_LE(held, window);
    EXPECT_LE(s->rx_segments.size(), c.max_runs);
    EXPECT_EQ(s->ReceiveWindow(), window);  // nothing delivered yet
    // Fill everything from the hole up: what was held joins in, and the peer's
    // retransmissions of what was dropped complete the stream.
    for (int32_t off = 0; off < top; off += 1000) p.data(static_cast<uint32_t>(off), text(off, std::min(1000, top - off)));
    std::string got;
    char buf[65536];
    for (int32_t n; (n = b.tcp().socket_read(p.number, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(got.size(), static_cast<size_t>(top));
    EXPECT_TRUE(got == text(0, top));
    EXPECT_TRUE(s->rx_segments.empty());
    EXPECT_EQ(s->rx_held_bytes, 0u);
  }
}

// Two held runs joined by the segment between them keep one FIN, at the end; data past a
// held FIN is not held.
TEST(VTapTcp, HeldRunsJoinAroundTheGapAndKeepTheirFin) {
  ManualClock clock;
  TcpBench b;
  Passive p(b);
  ASSERT_GT(p.number, 0);
  const PTCP_Session s = b.tcp().debug_get_session(p.number);
  p.data(300, "DDDD", PSH | ACK | FIN);
  p.data(100, "BB");
  p.data(200, std::string(50, 'x'));
  p.data(304, "after the FIN");
  EXPECT_EQ(s->rx_segments.size(), 3u);
  EXPECT_EQ(s->rx_held_bytes, 56u);
  p.data(102, std::string(98, 'y'));   // joins 100..102 and 200..250
  p.data(250, std::string(50, 'z'));   // joins that run and the FIN's
  ASSERT_EQ(s->rx_segments.size(), 1u);
  EXPECT_EQ(s->rx_segments.begin()->second.Seq, kPeerIsn + 1 + 100);
  EXPECT_TRUE(s->rx_segments.begin()->second.Fin);
  p.data(0, std::string(100, 'a'));
  char buf[512];
  const int32_t n = b.tcp().socket_read(p.number, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max(n, 0))),
            std::string(100, 'a') + "BB" + std::string(98, 'y') + std::string(50, 'x') + std::string(50, 'z') + "DDDD");
  EXPECT_EQ(b.tcp().socket_query_state(p.number), kTCP_CLOSE_WAIT);
}

TEST(VTapTcp, ZeroWindowProbeGetsTheOpenWindowWhenTheUpdateWasLost) {
  ManualClock clock;
  TcpBench b;
  Passive p(b);
  ASSERT_GT(p.number, 0);
  b.tcp().debug_get_session(p.number)->receive_buffer_limit = 2000;
  p.data(0, std::string(1000, 'a'));
  p.data(1000, std::string(1000, 'b'));
  auto o = b.out();
  ASSERT_FALSE(o.empty());
  EXPECT_EQ(o.back().window, 0);  // full
  char buf[4096];
  EXPECT_EQ(b.tcp().socket_read(p.number, buf, sizeof buf), 2000);
  b.out();  // the window update is lost on the way
  const uint32_t next = kPeerIsn + 1 + 2000;
  const auto probe = [&] { b.in(tcp_bytes(kPeerPort, 80, next - 1, p.isn + 1, ACK, 502)); };
  probe();
  o = b.out();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].flags, ACK);
  EXPECT_EQ(o[0].ack, next);
  EXPECT_EQ(o[0].window, 2000 >> 4);
  // Answered once per half second; an empty segment in the window is not answered.
  probe();
  b.in(tcp_bytes(kPeerPort, 80, next, p.isn + 1, ACK, 502));
  EXPECT_TRUE(b.out().empty());
  clock.advance(500);
  probe();
  EXPECT_EQ(b.out().size(), 1u);
}

// A peer that keeps its window shut but answers every probe keeps the connection, however
// long (five minutes here); one that stops answering is given up after eight probes.
TEST(VTapTcp, AnsweredZeroWindowProbesKeepTheSessionUnansweredOnesEndIt) {
  ManualClock clock;
  TcpBench b;
  Passive p(b);
  ASSERT_GT(p.number, 0);
  ASSERT_EQ(b.tcp().socket_write(p.number, std::string(3000, 'a').data(), 3000), 3000);
  b.out();
  const uint32_t una = p.isn + 1 + 3000;
  const auto answer = [&] { b.in(tcp_bytes(kPeerPort, 80, kPeerIsn + 1, una, ACK, 0)); };
  answer();  // all taken, window shut
  ASSERT_EQ(b.tcp().socket_write(p.number, std::string(1000, 'b').data(), 1000), 1000);
  int probes = 0;
  for (int64_t t = 0; t < 5 * 60'000; t += 100) {
    clock.advance(100);
    b.card.Execute();
    const auto o = b.out();
    for (const auto& seg : o) {
      EXPECT_EQ(seg.seq, una);  // nothing past the shut window but the probe's byte
      EXPECT_LE(seg.data.size(), 1u);
    }
    if (!o.empty()) {
      probes += static_cast<int>(o.size());
      answer();
    }
  }
  EXPECT_GT(probes, 8);
  EXPECT_EQ(b.tcp().socket_query_state(p.number), kTCP_ESTABLISHED_PASSIVE);
  // Silence from here on.
  int unanswered = 0;
  for (int64_t t = 0; t < 30 * 60'000 && b.tcp().socket_query_state(p.number) == kTCP_ESTABLISHED_PASSIVE; t += 100) {
    clock.advance(100);
    b.card.Execute();
    const auto o = b.out();
    unanswered += static_cast<int>(o.size());
  }
  EXPECT_EQ(b.tcp().socket_query_state(p.number), kTCP_CLOSED_PASSIVE);
  EXPECT_GE(unanswered, kVTap_TCP_Max_Retries);
}

// Acknowledgement acceptability (RFC 5961 5.2) and the window update rule (RFC 9293
// SND.WL1/SND.WL2). The card has sent 2,000 bytes, the peer acknowledged 1,000; each case
// is one segment from a forger or a reordering path.
TEST(VTapTcp, AcknowledgementAcceptabilityTable) {
  struct Case {
    const char* name;
    int32_t seq_off;     // from the peer's next sequence number
    int64_t ack_off;     // from snd_una
    uint16_t window;
    std::string data;
    bool data_taken;
    bool window_taken;
    bool answered;       // an acknowledgement goes back at once
  };
  constexpr int64_t kMaxWnd = 502 << 7;  // the largest window the peer offered
  const Case cases[] = {
      {"ack of what was never sent, with data", 0, 1000 + (int64_t{1} << 30), 9, "evil", false, false, true},
      {"ack just past snd_nxt", 0, 1001, 9, "", false, false, true},
      {"ack further back than the largest window", 0, -kMaxWnd - 1, 9, "evil", false, false, true},
      {"old ack inside the largest window", 0, -500, 9, "good", true, false, false},
      {"blind empty segment outside the receive window", 1 << 30, 0, 0, "", false, false, true},
      {"segment older than the newest, reordered", -8, 0, 0, "abcdefghIJKL", true, false, true},
      {"acceptable ack sets the window", 0, 500, 9, "", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    TcpBench b;
    Passive p(b);
    ASSERT_GT(p.number, 0);
    const PTCP_Session s = b.tcp().debug_get_session(p.number);
    ASSERT_EQ(b.tcp().socket_write(p.number, std::string(2000, 'x').data(), 2000), 2000);
    // The peer acknowledges half and sends eight bytes in two segments, so the newest
    // segment is ahead of where a reordered one can start.
    const uint32_t una = p.isn + 1 + 1000;
    b.in(tcp_bytes(kPeerPort, 80, kPeerIsn + 1, una, PSH | ACK, 502, {}, "abcd"));
    b.in(tcp_bytes(kPeerPort, 80, kPeerIsn + 5, una, PSH | ACK, 502, {}, "efgh"));
    clock.advance(10);
    b.card.Execute();
    b.out();
    const uint32_t wnd = s->snd_wnd;
    const int32_t in_before = s->in_len();
    ASSERT_EQ(s->snd_una, una);
    const uint32_t next = kPeerIsn + 1 + 8;
    b.in(tcp_bytes(kPeerPort, 80, next + static_cast<uint32_t>(c.seq_off), una + static_cast<uint32_t>(c.ack_off),
                   c.data.empty() ? ACK : (PSH | ACK), c.window, {}, c.data));
    EXPECT_EQ(s->in_len() > in_before, c.data_taken);
    EXPECT_EQ(s->snd_wnd != wnd, c.window_taken) << s->snd_wnd;
    EXPECT_EQ(s->snd_una, c.window_taken ? una + 500 : una);
    const auto o = b.out();
    bool acked = false;
    for (const auto& seg : o) acked = acked || (seg.flags & ACK);
    EXPECT_EQ(acked, c.answered);
    EXPECT_EQ(b.tcp().socket_query_state(p.number), kTCP_ESTABLISHED_PASSIVE);
  }
}

// Ten thousand SYNs from forged ports that never complete the handshake: the listener
// keeps a bounded number half open, and a real client right after the flood is answered
// and accepted without any time passing.
TEST(VTapTcp, SynFloodLeavesRoomForARealClient) {
  ManualClock clock;
  TcpBench b;
  const int32_t listener = b.tcp().socket_create_svr(80);
  ASSERT_GT(listener, 0);
  for (int i = 0; i < 10'000; ++i) {
    b.in(tcp_bytes(static_cast<uint16_t>(1024 + i), 80, 1000u * static_cast<uint32_t>(i), 0, SYN, 64240, tcp_syn_opts()));
    if (i % 1000 == 0) b.out();
  }
  b.out();
  EXPECT_LE(b.tcp().session_count(), kTCP_Half_Open_Max + 1);
  b.in(tcp_bytes(kPeerPort, 80, kPeerIsn, 0, SYN, 64240, tcp_syn_opts()));
  const auto o = b.out();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].flags, SYN | ACK);
  EXPECT_EQ(o[0].dport, kPeerPort);
  b.in(tcp_bytes(kPeerPort, 80, kPeerIsn + 1, o[0].seq + 1, ACK, 502));
  const int32_t n = b.tcp().socket_accept(listener);
  ASSERT_GT(n, 0);
  EXPECT_EQ(b.tcp().debug_get_session(n)->dest_port, kPeerPort);
  EXPECT_EQ(b.tcp().socket_query_state(n), kTCP_ESTABLISHED_PASSIVE);
}

TEST(VTapTcp, SynWithoutListenerProducesNothing) {
  ManualClock clock;
  TcpBench b;
  b.tcp().socket_create_svr(81);
  b.in(tcp_bytes(kPeerPort, 80, kPeerIsn, 0, SYN, 64240, tcp_syn_opts()));
  b.in(tcp_bytes(kPeerPort, 80, kPeerIsn + 1, 5, ACK, 64240));
  b.in(tcp_bytes(kPeerPort, 80, kPeerIsn + 1, 5, RST, 0));
  EXPECT_TRUE(b.out().empty());
  EXPECT_EQ(b.tcp().session_count(), 1);
  clock.advance(5'000);
  b.card.Execute();
  EXPECT_TRUE(b.out().empty());
}

TEST(VTapTcp, ClosingAListenerFreesTheSessionsNobodyAccepted) {
  ManualClock clock;
  TcpBench b;
  Passive p(b);  // port 40000, accepted
  ASSERT_GT(p.number, 0);
  TYQ_VM_TCP_Base& t = b.tcp();
  const int32_t other = t.socket_create_svr(81);
  const auto open = [&](uint16_t port, uint16_t to, bool complete) {
    b.in(tcp_bytes(port, to, kPeerIsn, 0, SYN, 64240, tcp_syn_opts()));
    const auto o = b.out();
    ASSERT_EQ(o.size(), 1u);
    if (complete) b.in(tcp_bytes(port, to, kPeerIsn + 1, o[0].seq + 1, ACK, 502));
  };
  open(40001, 80, true);   // established, never accepted
  open(40002, 80, false);  // still in SYN-RECEIVED
  open(40003, 81, true);   // another listener's
  ASSERT_EQ(t.session_count(), 6);
  EXPECT_EQ(t.socket_close(p.listener), 1);
  EXPECT_EQ(t.session_count(), 3);
  EXPECT_TRUE(b.out().empty());  // nothing said to the peers: the stack never resets
  // Their segments find no session and the port no listener; the accepted session and the
  // other listener's carry on.
  b.in(tcp_bytes(40001, 80, kPeerIsn + 1, 0, PSH | ACK, 502, {}, "lost"));
  b.in(tcp_bytes(40002, 80, kPeerIsn + 1, 0, ACK, 502));
  b.in(tcp_bytes(40004, 80, kPeerIsn, 0, SYN, 64240, tcp_syn_opts()));
  clock.advance(5'000);
  b.card.Execute();
  EXPECT_TRUE(b.out().empty());
  EXPECT_EQ(t.session_count(), 3);
  p.data(0, "kept");
  char buf[8];
  EXPECT_EQ(t.socket_read(p.number, buf, sizeof buf), 4);
  EXPECT_GT(t.socket_accept(other), 0);
}

TEST(VTapTcp, SegmentsWhoseChecksumFailsAreDropped) {
  ManualClock clock;
  // Each segment whole, then with one bit flipped (or its checksum field zeroed): the
  // card acts on the first and on none of the others.
  enum Harm { kNone, kFlipPayload, kFlipWindow, kZeroSum };
  struct Case {
    const char* what;
    Harm harm;
  };
  const Case harms[] = {{"whole", kNone}, {"payload bit", kFlipPayload}, {"window bit", kFlipWindow}, {"sum 0", kZeroSum}};
  for (const Case& c : harms) {
    const auto send = [&](TcpBench& b, const Frame& seg) {
      Frame f = testing::vtap_ipv4(testing::kTcpCardMac, testing::kTcpPeerMac, 6, testing::kTcpPeerIp,
                                   testing::kTcpCardIp, seg);
      if (c.harm == kFlipPayload) f.back() ^= 0x01;
      if (c.harm == kFlipWindow) f[34 + 15] ^= 0x10;
      if (c.harm == kZeroSum) f[34 + 16] = f[34 + 17] = 0;
      b.card.Write_Data(f.data(), static_cast<int32_t>(f.size()));
    };
    {
      TcpBench b;
      Passive p(b);
      send(b, tcp_bytes(kPeerPort, 80, kPeerIsn + 1, p.isn + 1, PSH | ACK, 502, {}, "hello"));
      int32_t avail = 0;
      b.tcp().socket_read_buf_query(p.number, "", avail);
      EXPECT_EQ(avail, c.harm == kNone ? 5 : 0) << c.what;
      EXPECT_EQ(b.tcp().debug_get_session(p.number)->rcv_nxt, kPeerIsn + 1 + (c.harm == kNone ? 5u : 0u)) << c.what;
    }
    {
      TcpBench b;
      Passive p(b);
      send(b, tcp_bytes(kPeerPort, 80, kPeerIsn + 1, 0, RST, 0, {}, c.harm == kFlipPayload ? "x" : ""));
      EXPECT_EQ(b.tcp().socket_query_state(p.number), c.harm == kNone ? kTCP_CLOSED_PASSIVE : kTCP_ESTABLISHED_PASSIVE)
          << c.what;
    }
    {
      TcpBench b;
      b.tcp().socket_create_svr(80);
      send(b, tcp_bytes(kPeerPort, 80, kPeerIsn, 0, SYN, 64240, tcp_syn_opts(), c.harm == kFlipPayload ? "x" : ""));
      EXPECT_EQ(b.out().size(), c.harm == kNone ? 1u : 0u) << c.what;
      EXPECT_EQ(b.tcp().session_count(), c.harm == kNone ? 2 : 1) << c.what;
    }
  }
}

// A frame the local kernel handed over with its sum left for the card to finish: the TCP
// takes the caller's word for it, and only through the entry that says so.
TEST(VTapTcp, ASumLeftOpenIsTakenOnlyWhenTheCallerVouchesForIt) {
  ManualClock clock;
  for (const bool vouched : {false, true}) {
    TcpBench b;
    Passive p(b);
    Frame f = testing::vtap_ipv4(testing::kTcpCardMac, testing::kTcpPeerMac, 6, testing::kTcpPeerIp,
                                 testing::kTcpCardIp, tcp_bytes(kPeerPort, 80, kPeerIsn + 1, p.isn + 1, PSH | ACK, 502, {}, "hello"));
    // The field as the kernel leaves it: the pseudo-header's sum alone.
    uint8_t ph[12] = {};
    std::copy(f.begin() + 26, f.begin() + 34, ph);
    ph[9] = 6;
    ph[11] = static_cast<uint8_t>(f.size() - 34);
    const uint16_t open = static_cast<uint16_t>(~vtap_checksum(ph, sizeof ph));
    f[50] = static_cast<uint8_t>(open >> 8);
    f[51] = static_cast<uint8_t>(open);
    const int32_t n = static_cast<int32_t>(f.size());
    EXPECT_EQ(vouched ? b.card.Write_Data_Sum_Known(f.data(), n) : b.card.Write_Data(f.data(), n), n);
    int32_t avail = 0;
    b.tcp().socket_read_buf_query(p.number, "", avail);
    EXPECT_EQ(avail, vouched ? 5 : 0) << vouched;
  }
}

TEST(VTapTcp, TimeWaitLastsSixtySecondsThenTheNumberAndLaterThePortAreFree) {
  ManualClock clock;
  TcpBench b;
  Active a(b);
  ASSERT_EQ(b.tcp().socket_query_state(a.number), kTCP_ESTABLISHED_ACTIVE);
  b.out();
  EXPECT_EQ(b.tcp().socket_close(a.number), 1);
  auto o = b.out();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].flags, FIN | ACK);
  EXPECT_EQ(b.tcp().socket_query_state(a.number), kTCP_FIN_WAIT_1);
  b.in(a.seg(0, 1, ACK));
  EXPECT_EQ(b.tcp().socket_query_state(a.number), kTCP_FIN_WAIT_2);
  b.in(a.seg(0, 1, FIN | ACK));
  EXPECT_EQ(b.tcp().socket_query_state(a.number), kTCP_TIME_WAIT);
  o = b.out();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].ack, kPeerIsn + 2);
  // A retransmitted FIN is acknowledged again without moving rcv_nxt.
  b.in(a.seg(0, 1, FIN | ACK));
  o = b.out();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].ack, kPeerIsn + 2);
  clock.advance(59'999);
  b.card.Execute();
  EXPECT_EQ(b.tcp().socket_query_state(a.number), kTCP_TIME_WAIT);
  clock.advance(1);
  b.card.Execute();
  EXPECT_EQ(b.tcp().socket_query_state(a.number), -2);
  EXPECT_EQ(b.tcp().session_count(), 0);
  EXPECT_EQ(b.tcp().Tcp_sessions()->port_rest_until(a.port), clock.get() + 60'000);
  // No other port is taken while it rests; the record with this port is gone.
  for (int i = 0; i < 20; ++i) {
    const int32_t n = b.tcp().socket_create_cli(testing::kTcpPeerIp, static_cast<uint16_t>(100 + i));
    ASSERT_GT(n, 0);
    EXPECT_NE(b.tcp().debug_get_session(n)->local_port, a.port);
  }
}

TEST(VTapTcp, ClosedSessionInFinWait2IsGivenUpAfterSixtySeconds) {
  ManualClock clock;
  TcpBench b;
  Active a(b);
  b.out();
  b.tcp().socket_close(a.number);
  b.in(a.seg(0, 1, ACK));
  ASSERT_EQ(b.tcp().socket_query_state(a.number), kTCP_FIN_WAIT_2);
  clock.advance(59'000);
  b.card.Execute();
  EXPECT_EQ(b.tcp().socket_query_state(a.number), kTCP_FIN_WAIT_2);
  EXPECT_LE(b.card.Next_Due_Msec(), clock.get() + 1'000);
  clock.advance(1'000);
  b.card.Execute();
  EXPECT_EQ(b.tcp().socket_query_state(a.number), -2);
}

TEST(VTapTcp, BytesTakenBeforeThePeersFinGoOutBeforeOurFin) {
  ManualClock clock;
  TcpBench b;
  Passive p(b, tcp_syn_opts(1460, -1, false));  // no window scale: the window is bytes
  b.out();
  // The peer's window holds 1,000 bytes: 3,000 written, 1,000 in flight.
  b.in(tcp_bytes(kPeerPort, 80, kPeerIsn + 1, p.isn + 1, ACK, 1000));
  const std::string text(3000, 'x');
  ASSERT_EQ(b.tcp().socket_write(p.number, text.data(), 3000), 3000);
  std::string got;
  for (const auto& s : b.out()) got += s.data;
  EXPECT_EQ(got.size(), 1000u);
  // The peer's FIN comes, then the user closes: the rest still goes, then the FIN.
  b.in(tcp_bytes(kPeerPort, 80, kPeerIsn + 1, p.isn + 1, FIN | ACK, 1000));
  EXPECT_EQ(b.tcp().socket_query_state(p.number), kTCP_CLOSE_WAIT);
  b.tcp().socket_close(p.number);
  uint32_t next = p.isn + 1;
  bool fin = false;
  for (int round = 0; round < 10 && !fin; ++round) {
    for (const auto& s : b.out()) {
      if (!s.data.empty()) {
        EXPECT_EQ(s.seq, p.isn + 1 + got.size());
        got += s.data;
      }
      if (s.flags & FIN) {
        EXPECT_EQ(s.seq, p.isn + 1 + 3000);
        fin = true;
      }
      next = s.seq + static_cast<uint32_t>(s.data.size()) + ((s.flags & FIN) ? 1u : 0u);
    }
    // The running sum of bytes in flight agrees with the segments.
    if (PTCP_Session s = b.tcp().debug_get_session(p.number)) {
      LockGuard g(s->transport_lock);
      uint32_t sum = 0;
      for (const auto& t : s->tx_segments) sum += t.EndSeq() - t.Seq;
      EXPECT_EQ(s->BytesInFlight(), sum);
    }
    b.in(tcp_bytes(kPeerPort, 80, kPeerIsn + 2, next, ACK, 1000));
  }
  EXPECT_EQ(got.size(), 3000u);
  EXPECT_TRUE(fin);
  EXPECT_EQ(b.tcp().socket_query_state(p.number), kTCP_CLOSED_PASSIVE);
}

// Resets: only one at rcv_nxt ends a synchronized session; one elsewhere in the window is
// answered with a challenge ACK; in SYN-SENT only one acknowledging our SYN counts.
TEST(VTapTcp, ResetTable) {
  struct Case {
    const char* name;
    bool syn_sent;
    int32_t seq_off;  // from rcv_nxt
    bool with_ack;
    int32_t ack_off;  // from snd_nxt
    int32_t state_after;
    bool challenge;
  };
  const Case cases[] = {
      {"at rcv_nxt", false, 0, false, 0, kTCP_CLOSED_ACTIVE, false},
      {"inside the window", false, 1000, false, 0, kTCP_ESTABLISHED_ACTIVE, true},
      {"just past rcv_nxt", false, 1, true, 0, kTCP_ESTABLISHED_ACTIVE, true},
      {"before rcv_nxt", false, -1, false, 0, kTCP_ESTABLISHED_ACTIVE, false},
      {"beyond the window", false, 0x200000, false, 0, kTCP_ESTABLISHED_ACTIVE, false},
      {"syn-sent, no ack", true, 0, false, 0, kTCP_SYN_SENT, false},
      {"syn-sent, wrong ack", true, 0, true, 1, kTCP_SYN_SENT, false},
      {"syn-sent, our syn acked", true, 0, true, 0, kTCP_OPEN_FAILED, false},
  };
  for (const Case& c : cases) {
    ManualClock clock;
    TcpBench b;
    int32_t n = 0;
    uint16_t port = 0;
    uint32_t rcv = 0, snd = 0;
    if (c.syn_sent) {
      n = b.tcp().socket_create_cli(testing::kTcpPeerIp, 80);
      const auto o = b.out();
      port = o.at(0).sport;
      snd = o.at(0).seq + 1;
      rcv = 12345;
    } else {
      Active a(b);
      n = a.number;
      port = a.port;
      rcv = kPeerIsn + 1;
      snd = a.isn + 1;
      b.out();
    }
    b.in(tcp_bytes(80, port, rcv + static_cast<uint32_t>(c.seq_off), snd + static_cast<uint32_t>(c.ack_off),
                   static_cast<uint8_t>(RST | (c.with_ack ? ACK : 0)), 0));
    EXPECT_EQ(b.tcp().socket_query_state(n), c.state_after) << c.name;
    const auto o = b.out();
    if (c.challenge) {
      ASSERT_EQ(o.size(), 1u) << c.name;
      EXPECT_EQ(o[0].flags, ACK) << c.name;
      EXPECT_EQ(o[0].ack, rcv) << c.name;
      EXPECT_EQ(o[0].seq, snd) << c.name;
    } else {
      EXPECT_TRUE(o.empty()) << c.name;
    }
    b.card.SetActive(false);
  }
}

// A SYN for a session that exists: synchronized sessions keep their state and buffers and
// answer with a challenge ACK; one that is over gives way to a fresh passive open.
TEST(VTapTcp, SynOnAnExistingSessionTable) {
  struct Case {
    const char* name;
    int32_t state;  // the state brought about before the SYN
    bool replaced;
  };
  const Case cases[] = {
      {"established", kTCP_ESTABLISHED_PASSIVE, false}, {"close-wait", kTCP_CLOSE_WAIT, false},
      {"fin-wait-1", kTCP_FIN_WAIT_1, false},           {"fin-wait-2", kTCP_FIN_WAIT_2, false},
      {"last-ack", kTCP_LAST_ACK, false},               {"time-wait", kTCP_TIME_WAIT, true},
      {"reset", kTCP_CLOSED_PASSIVE, true},
  };
  for (const Case& c : cases) {
    ManualClock clock;
    TcpBench b;
    Passive p(b);
    ASSERT_GT(p.number, 0) << c.name;
    p.data(0, "keep");
    uint32_t peer_next = kPeerIsn + 5;
    const auto in = [&](uint32_t ack_off, uint8_t flags) {
      b.in(tcp_bytes(kPeerPort, 80, peer_next, p.isn + 1 + ack_off, flags, 502));
      if (flags & FIN) ++peer_next;
    };
    switch (c.state) {
      case kTCP_CLOSE_WAIT: in(0, FIN | ACK); break;
      case kTCP_FIN_WAIT_1: b.tcp().socket_close(p.number); break;
      case kTCP_FIN_WAIT_2: b.tcp().socket_close(p.number); in(1, ACK); break;
      case kTCP_LAST_ACK: in(0, FIN | ACK); b.tcp().socket_close(p.number); break;
      case kTCP_TIME_WAIT: b.tcp().socket_close(p.number); in(1, FIN | ACK); break;
      case kTCP_CLOSED_PASSIVE: b.in(tcp_bytes(kPeerPort, 80, peer_next, 0, RST, 0)); break;
      default: break;
    }
    ASSERT_EQ(b.tcp().socket_query_state(p.number), c.state) << c.name;
    b.out();
    b.in(tcp_bytes(kPeerPort, 80, 900'000, 0, SYN, 64240, tcp_syn_opts()));
    const auto o = b.out();
    ASSERT_EQ(o.size(), 1u) << c.name;
    if (c.replaced) {
      EXPECT_EQ(o[0].flags, SYN | ACK) << c.name;
      EXPECT_EQ(o[0].ack, 900'001u) << c.name;
      EXPECT_EQ(b.tcp().socket_query_state(p.number), -2) << c.name;
    } else {
      EXPECT_EQ(o[0].flags, ACK) << c.name;
      EXPECT_EQ(o[0].ack, peer_next) << c.name;
      EXPECT_EQ(b.tcp().socket_query_state(p.number), c.state) << c.name;
      EXPECT_EQ(b.tcp().debug_get_session(p.number)->in_len(), 4) << c.name;
    }
    b.card.SetActive(false);
  }
}

TEST(VTapTcp, SynAgainInSynReceivedResendsTheSynAck) {
  ManualClock clock;
  TcpBench b;
  b.tcp().socket_create_svr(80);
  b.in(tcp_bytes(kPeerPort, 80, kPeerIsn, 0, SYN, 64240, tcp_syn_opts()));
  const auto first = b.out();
  ASSERT_EQ(first.size(), 1u);
  clock.advance(300);
  b.in(tcp_bytes(kPeerPort, 80, kPeerIsn, 0, SYN, 64240, tcp_syn_opts()));
  const auto again = b.out();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].flags, SYN | ACK);
  EXPECT_EQ(again[0].seq, first[0].seq);
  EXPECT_EQ(b.tcp().session_count(), 2);
}

TEST(VTapTcp, OptionReadingTable) {
  struct Case {
    const char* name;
    std::vector<uint8_t> opts;
    uint16_t peer_mss;
    bool ws;
    uint8_t shift;
    bool sack;
  };
  const Case cases[] = {
      {"none", {}, 1340, false, 0, false},
      {"small mss raised to 256", {2, 4, 0, 100}, 256, false, 0, false},
      {"mss 1000 kept", {2, 4, 0x03, 0xE8}, 1000, false, 0, false},
      {"shift 15 capped at 14", {3, 3, 15, 1}, 1340, true, 14, false},
      {"sack permitted", {4, 2, 1, 1}, 1340, false, 0, true},
      {"end of list stops", {0, 0, 4, 2}, 1340, false, 0, false},
      {"length 1 stops", {4, 1, 2, 4, 1, 0x00, 0, 0}, 1340, false, 0, false},
      {"length past the end stops", {1, 1, 2, 9, 1, 1, 1, 1}, 1340, false, 0, false},
      {"unknown kind skipped", {8, 10, 0, 0, 0, 0, 0, 0, 0, 0, 4, 2}, 1340, false, 0, true},
  };
  for (const Case& c : cases) {
    ManualClock clock;
    TcpBench b;
    b.tcp().socket_create_svr(80);
    b.in(tcp_bytes(kPeerPort, 80, kPeerIsn, 0, SYN, 64240, c.opts));
    ASSERT_EQ(b.out().size(), 1u) << c.name;
    PTCP_Session s = b.tcp().Tcp_sessions()->init_session(testing::kTcpPeerIp, kPeerPort, 80, false);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(s->peer_mss, c.peer_mss) << c.name;
    EXPECT_EQ(s->peer_window_scale_present, c.ws) << c.name;
    EXPECT_EQ(s->peer_window_scale, c.shift) << c.name;
    EXPECT_EQ(s->tcp_option.SACK, c.sack) << c.name;
    EXPECT_EQ(s->snd_wnd, 64240u) << c.name;  // a SYN's window is never scaled
    b.card.SetActive(false);
  }
}

TEST(VTapTcp, CardOffFreesSessionsAndRefusesCalls) {
  ManualClock clock;
  TcpBench b;
  Active a(b);
  PTCP_Session held = b.tcp().debug_get_session(a.number);
  b.card.SetActive(false);
  EXPECT_EQ(held->state, kTCP_ESTABLISHED_ACTIVE);  // a holder keeps its record
  EXPECT_EQ(b.tcp().socket_query_state(a.number), -2);
  EXPECT_EQ(b.tcp().socket_create_cli(testing::kTcpPeerIp, 80), -1);
  EXPECT_EQ(b.card.Create_TCP_Client(), nullptr);
}

}  // namespace yq_tap_vn_virtual_v2_tcp_test
}  // namespace qelt
