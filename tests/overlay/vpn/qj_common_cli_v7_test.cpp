// The connection client's receive pass over a socket of the test's own: what each read
// error does, empty reads, the read limit, datagrams longer than the buffer, and the
// subnet rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "net/sockets/yq_idle_wait.h"
#include "overlay/cli_v7_harness.h"
#include "overlay/overlay_test_constants.h"
#include "support/fake_udp_socket.h"
#include "support/test_clock.h"

namespace qelt {
namespace qj_common_cli_v7_test {
namespace {

using cli_v7_harness::RecordingCli;
using overlay_test_support::ScopedTestOverlay;
using testing::FakeUdpSocket;
using testing::ManualClock;

// Every socket it makes is a fake one the test can reach.
class FakeSocketCli : public RecordingCli {
 public:
  ~FakeSocketCli() override { SetActive(false); }
  std::shared_ptr<IUDP_Socket> create_net_socket() override {
    auto s = std::make_shared<FakeUdpSocket>();
    sockets.push_back(s);
    return s;
  }
  FakeUdpSocket& sock() { return *sockets.back(); }
  std::vector<std::shared_ptr<FakeUdpSocket>> sockets;
};

std::string node_text_datagram(const std::string& text) {
  TYQ_TLQN_Packet p = testing::node_text_packet(cli_v7_harness::kCliMac, 0, text);
  const ByteSpan w = packet_pack(p);
  return std::string(reinterpret_cast<const char*>(w.data()), w.size());
}

TEST(CliV7Receive, ReadErrorsEndThePassAndOnlyUnknownOnesReopen) {
  ScopedTestOverlay overlay;
  struct Case {
    int err;
    bool reopens;
    int64_t reads;  // in the pass
    size_t later;   // whether the datagram queued after the error was read in it
  };
  const Case cases[] = {
      {ECONNRESET, false, 1, 0},  {ENETRESET, false, 1, 0}, {ECONNREFUSED, false, 1, 0},
      {EHOSTUNREACH, false, 1, 0}, {ENETUNREACH, false, 1, 0},
      // An empty read: the datagram comes next, then the second empty read ends the pass.
      {EAGAIN, false, 3, 1},
      {EIO, true, 1, 0},          {EBADF, true, 1, 0},       {ENOTSOCK, true, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    FakeSocketCli cli;
    cli_v7_harness::configure(cli, "127.0.0.1");
    cli.SetActive(true);
    ASSERT_TRUE(cli.Active());
    ASSERT_EQ(cli.sockets.size(), 1u);
    FakeUdpSocket& first = cli.sock();
    first.deliver_error(c.err);
    first.deliver(cli_v7_harness::ipv4("127.0.0.1"), 30053, node_text_datagram("later {}"));
    cli.Execute(0);
    EXPECT_EQ(first.reads(), c.reads);
    EXPECT_EQ(cli.sockets.size(), c.reopens ? 2u : 1u);
    EXPECT_EQ(cli.reset_count(), c.reopens ? 1 : 0);
    EXPECT_EQ(cli.event_count("#reset_conn"), c.reopens ? 1u : 0u);
    EXPECT_EQ(cli.event_count("later"), c.later);
  }
}

// A pass driven without a loop waits up to 2 ms at each empty read, as the pass was made
// to. Once the owner's loop watches the socket (Idle_Prepare) the loop's idle wait is where
// the thread waits: a read that waited would add two sleeps and wake-ups to every pass, a
// timer tick's included.
TEST(CliV7Receive, EmptyReadsWaitOnlyWhileNoLoopWatchesTheSocket) {
  ScopedTestOverlay overlay;
  FakeSocketCli cli;
  cli_v7_harness::configure(cli, "127.0.0.1");
  cli.SetActive(true);
  ASSERT_TRUE(cli.Active());
  FakeUdpSocket& s = cli.sock();
  cli.Execute(0);
  EXPECT_EQ(s.reads(), 2);  // the second empty read ends the pass
  EXPECT_EQ(s.take_longest_wait(), kQJ_Read_Wait_Msec);

  TIdle_Wait idle;
  cli.Idle_Prepare(idle);
  EXPECT_TRUE(idle.asked());
  s.deliver(cli_v7_harness::ipv4("127.0.0.1"), 30053, node_text_datagram("watched {}"));
  cli.Execute(0);
  EXPECT_EQ(s.reads(), 5);  // the datagram, then two empty reads
  EXPECT_EQ(cli.event_count("watched"), 1u);
  EXPECT_EQ(s.take_longest_wait(), 0);
}

// An idle client from start to start + end: passes every second, as the loop made them
// before, or only at the loop's idle due time, with a pass at the end (a datagram's wake).
// Datagrams from the node (time from start, bytes) arrive at their times, each waking
// the loop for a pass of its own. What it sent (time from start, type, name, where to)
// and passed on, its passes (and when) and its ticks.
struct IdleRun {
  std::vector<std::tuple<int64_t, int32_t, std::string, uint32_t>> sent;
  std::vector<std::pair<int64_t, std::string>> events;
  int passes = 0;
  std::vector<int64_t> pass_at;
  int64_t ticks = 0;
};

using Arrivals = std::vector<std::pair<int64_t, std::string>>;

IdleRun run_idle(ManualClock& clock, int64_t start, int64_t end, bool every_second,
                 const std::function<void(FakeSocketCli&)>& on_start = nullptr, const Arrivals& arrivals = {}) {
  clock.set(start);
  FakeSocketCli cli;
  cli_v7_harness::configure(cli, "127.0.0.1");
  cli.SetActive(true);
  if (on_start) {
    on_start(cli);
    cli.Execute(0);
  }
  IdleRun r;
  size_t next = 0;
  while (r.passes < 1000) {
    TIdle_Wait idle;
    cli.Idle_Prepare(idle);
    const int64_t now = clock.get();
    int64_t at = every_second ? start + ((now - start) / 1000 + 1) * 1000 : std::max(now, idle.due_msec());
    if (next < arrivals.size()) at = std::min(at, start + arrivals[next].first);
    if (at > start + end) break;
    clock.set(at);
    for (; next < arrivals.size() && start + arrivals[next].first <= at; ++next) {
      cli.sock().deliver(cli_v7_harness::ipv4("127.0.0.1"), 30053, arrivals[next].second);
    }
    cli.Execute(0);
    ++r.passes;
    r.pass_at.push_back(at - start);
  }
  clock.set(start + end);
  cli.Execute(0);
  for (const cli_v7_harness::Sent& x : cli.sent()) r.sent.emplace_back(x.at - start, x.type, x.name, x.ip);
  for (const cli_v7_harness::Event& e : cli.events()) r.events.emplace_back(e.at - start, e.name);
  r.ticks = cli.timer_ticks();
  return r;
}

// The timer routine of an idle client whose node never answers (registrations every 10 s,
// lost after 120 s and then sent twice every 15 s, log-ins every 30 s). Passes every
// second against passes only at the loop's idle due time: the same datagrams to the node
// and the same events at the same times, a third of the passes, and the same tick count
// at the end.
TEST(CliV7Idle, LoopSleepsThroughEmptyTicksYetSendsTheSameAtTheSameTimes) {
  ScopedTestOverlay overlay;
  ManualClock clock;
  const int64_t start = clock.get();
  const IdleRun every = run_idle(clock, start, 200'000, true);
  const IdleRun idle = run_idle(clock, start, 200'000, false);
  EXPECT_EQ(every.passes, 200);
  EXPECT_LT(idle.passes, 80);
  EXPECT_EQ(idle.ticks, 200);
  EXPECT_EQ(every.ticks, 200);
  EXPECT_EQ(idle.events, every.events);
  EXPECT_EQ(idle.sent, every.sent);
  // The registrations themselves: at the start, at ticks 1, 11 ... 111, then, the node
  // silent for 120 s, twice at 121, 136 ... 196.
  std::vector<int64_t> want = {0};
  for (int64_t t = 1; t <= 111; t += 10) want.push_back(t * 1000);
  for (int64_t t = 121; t <= 196; t += 15) want.insert(want.end(), {t * 1000, t * 1000});
  std::vector<int64_t> got;
  for (const auto& [at, type, name, to] : idle.sent) {
    if (type == MSG_TYPE_REGISTER_SUPER) got.push_back(at);
  }
  EXPECT_EQ(got, want);
}

// A client logged in at the start, whose node answers nothing after that (the log-in is
// lost after 121 s of silence), with an owner that takes "#30sec" and one that does not.
// Against passes every second: the same datagrams at the same times and the same events,
// but for an owner that ignores it the "#30sec" ones while logged in. That owner's loop
// sleeps through the 30-second ticks while logged in (an unforced log-in sends nothing
// then), and through the purges of a peer list with nobody to drop.
TEST(CliV7Idle, LoggedInLoopSleepsThroughTheThirtySecondTicksItsOwnerIgnores) {
  ScopedTestOverlay overlay;
  ManualClock clock;
  const int64_t start = clock.get();
  const auto logged_in = [](bool wants_30sec) {
    return [wants_30sec](FakeSocketCli& cli) {
      cli.set_wants_30sec(wants_30sec);
      cli.sock().deliver(cli_v7_harness::ipv4("127.0.0.1"), 30053, node_text_datagram("auth_ret {\"ret\":1}"));
    };
  };
  const IdleRun every = run_idle(clock, start, 200'000, true, logged_in(true));
  const IdleRun takes = run_idle(clock, start, 200'000, false, logged_in(true));
  const IdleRun ignores = run_idle(clock, start, 200'000, false, logged_in(false));
  for (const IdleRun* r : {&takes, &ignores}) {
    EXPECT_EQ(r->ticks, 200);
    EXPECT_EQ(r->sent, every.sent);
  }
  // Logged in, it sends no log-in until the 121 s of silence lose it.
  std::vector<int64_t> logins;
  for (const auto& [at, type, name, to] : every.sent) {
    if (name == "auth") logins.push_back(at);
  }
  ASSERT_FALSE(logins.empty());
  EXPECT_GE(logins.front(), 121'000);
  EXPECT_EQ(takes.events, every.events);
  // The "#30sec" events up to the loss of the log-in are the ones left out.
  std::vector<std::pair<int64_t, std::string>> kept;
  int64_t left_out = 0;
  for (const auto& e : every.events) {
    if (e.second == "#30sec" && e.first < 121'000) {
      ++left_out;
    } else {
      kept.push_back(e);
    }
  }
  EXPECT_EQ(left_out, 4);  // ticks 2, 32, 62 and 92; the log-in is lost at 121, so 122 runs
  EXPECT_EQ(ignores.events, kept);
  EXPECT_EQ(ignores.passes, takes.passes - 4);
}

constexpr TByte6 kPeerMac = {0x02, 0x5A, 0x00, 0x00, 0x00, 0x09};

// A data packet of the peer's, relayed by the node with the address it saw the peer at.
std::string relayed_from_peer(const char* seen_ip, uint16_t seen_port) {
  TYQ_TLQN_Packet p;
  packet_init(p, 2);
  p.msg_type = MSG_TYPE_PACKET;
  p.src_mac = kPeerMac;
  p.dst_mac = cli_v7_harness::kCliMac;
  packet_set_group_id(p, 7);
  p.flags = TLQN_FLAG_RELAYED;
  TYQ_Peer_Addr seen;
  seen.Enabled = true;
  seen.Addr_v4 = cli_v7_harness::ipv4(seen_ip);
  seen.Port = seen_port;
  packet_set_peer_addr(p, seen);
  std::vector<uint8_t> frame(100, 0x5A);
  uint8_t* out = frame.data();
  int32_t n = 0;
  uint8_t key_index = 0;
  TQJ_Encoder_Core::Encode_Data(frame.data(), static_cast<int32_t>(frame.size()),
                                group_key_of(cli_v7_harness::kMainGroupName), out, 0, n, key_index, false);
  p.key_index = key_index;
  EXPECT_TRUE(packet_append_payload(p, out, n));
  const ByteSpan w = packet_pack(p);
  return std::string(reinterpret_cast<const char*>(w.data()), w.size());
}

// A registered client and a peer reached through the node. While the node
// reports the peer at a loopback address, where no hello or port probe goes, the
// 12-second peer checks (ticks 5 and 17) send nothing and the loop sleeps through them.
// They still stamp the peer's last hello time, which paces the hello a data packet
// sends: the packet at 18.5 s, the first with an address a hello may go to, is within
// 2.5 s of the check at 17 s and sends none; the one at 21 s does. Against passes every
// second: the same datagrams to the same addresses at the same times. Once the peer has
// that address the check at 29 s sends, and the loop wakes for it.
TEST(CliV7Idle, LoopSleepsThroughPeerChecksThatSendNothingYetPacesHellosAsTheyWould) {
  ScopedTestOverlay overlay;
  ManualClock clock;
  const int64_t start = clock.get();
  // Registered, without the log-in's group requests (a timer of their own).
  const auto joined = [](FakeSocketCli& cli) {
    cli.NC_binder.set_param(ByteString(cli_v7_harness::groups_with("10.77.0.2")));
    TYQ_TLQN_Packet ack;
    packet_init(ack, 2);
    ack.msg_type = MSG_TYPE_REGISTER_SUPER_ACK;
    ack.cookie = cli.sn_snapshot().Last_Cookie;
    ack.mac = cli_v7_harness::kCliMac;
    TYQ_Peer_Addr mine;
    mine.Enabled = true;
    mine.Addr_v4 = cli_v7_harness::ipv4("198.18.0.10");
    mine.Port = 40010;
    packet_set_peer_addr(ack, mine);
    const ByteSpan w = packet_pack(ack);
    cli.sock().deliver(cli_v7_harness::ipv4("127.0.0.1"), 30053,
                       std::string(reinterpret_cast<const char*>(w.data()), w.size()));
  };
  const Arrivals arrivals = {
      {3'500, relayed_from_peer("127.0.0.1", 40020)},   {9'500, relayed_from_peer("127.0.0.1", 40020)},
      {18'500, relayed_from_peer("198.18.0.20", 40020)}, {21'000, relayed_from_peer("198.18.0.20", 40020)},
      {30'500, relayed_from_peer("198.18.0.20", 40020)}, {33'500, relayed_from_peer("198.18.0.20", 40020)},
  };
  const IdleRun every = run_idle(clock, start, 40'000, true, joined, arrivals);
  const IdleRun idle = run_idle(clock, start, 40'000, false, joined, arrivals);
  EXPECT_EQ(idle.sent, every.sent);
  EXPECT_EQ(idle.events, every.events);
  EXPECT_EQ(idle.ticks, every.ticks);
  // The peer's hellos (each sent twice): none while it is at the loopback address, none at
  // 18.5 s (paced by the check at 17 s), at 21 s, the check's at 29 s, none at 30.5 s and
  // at 33.5 s.
  std::vector<int64_t> hellos;
  for (const auto& [at, type, name, to] : every.sent) {
    if (type == MSG_TYPE_REGISTER && to == cli_v7_harness::ipv4("198.18.0.20")) hellos.push_back(at);
  }
  EXPECT_EQ(hellos, (std::vector<int64_t>{21'000, 21'000, 29'000, 29'000, 33'500, 33'500}));
  for (const int64_t check : {5'000, 17'000}) {
    EXPECT_EQ(std::count(idle.pass_at.begin(), idle.pass_at.end(), check), 0) << check;
    EXPECT_EQ(std::count(every.pass_at.begin(), every.pass_at.end(), check), 1) << check;
  }
  EXPECT_EQ(std::count(idle.pass_at.begin(), idle.pass_at.end(), 29'000), 1);
}

TEST(CliV7Receive, PassReadsAtMostAHundredAndDropsWhatTheBufferCannotHold) {
  ScopedTestOverlay overlay;
  FakeSocketCli cli;
  cli_v7_harness::configure(cli, "127.0.0.1");
  cli.SetActive(true);
  FakeUdpSocket& s = cli.sock();
  const uint32_t node = cli_v7_harness::ipv4("127.0.0.1");

  // Two empty reads end a pass.
  cli.Execute(0);
  EXPECT_EQ(s.reads(), 2);

  for (int i = 0; i < 150; ++i) s.deliver(node, 30053, node_text_datagram("n" + std::to_string(i)));
  cli.Execute(0);
  EXPECT_EQ(s.reads(), 2 + 100);
  EXPECT_EQ(cli.event_count("n99"), 1u);
  EXPECT_EQ(cli.event_count("n100"), 0u);
  cli.Execute(0);
  EXPECT_EQ(cli.event_count("n149"), 1u);
  EXPECT_EQ(cli.vpn_recv_total(), 150 * 50);

  // A datagram longer than 2,048 bytes would be read cut: it is dropped whole.
  std::string long_one = node_text_datagram("long " + std::string(1500, 'y'));
  long_one.append(2049 - long_one.size(), 'z');
  s.deliver(node, 30053, long_one);
  s.deliver(node, 30053, node_text_datagram("after {}"));
  cli.Execute(0);
  EXPECT_EQ(cli.oversize_dropped(), 1);
  EXPECT_EQ(cli.event_count("long"), 0u);
  EXPECT_EQ(cli.event_count("after"), 1u);
}

TEST(CliV7Receive, SendersInsideAGroupSubnetAreIgnored) {
  ScopedTestOverlay overlay;
  FakeSocketCli cli;
  cli_v7_harness::configure(cli, "127.0.0.1");
  cli.NC_binder.set_param(
      R"({"vpn_list":[{"vpn_id":3,"vpn_name":"lo","nc_ip":"127.0.0.9","nc_mask":"255.0.0.0"}]})");
  cli.SetActive(true);
  cli.sock().deliver(cli_v7_harness::ipv4("127.0.0.1"), 30053, node_text_datagram("inside {}"));
  cli.Execute(0);
  EXPECT_EQ(cli.event_count("inside"), 0u);
  EXPECT_EQ(cli.vpn_recv_total(), 0);

  cli.NC_binder.set_param(R"({"vpn_list":[]})");
  cli.sock().deliver(cli_v7_harness::ipv4("127.0.0.1"), 30053, node_text_datagram("outside {}"));
  cli.Execute(0);
  EXPECT_EQ(cli.event_count("outside"), 1u);
  EXPECT_EQ(cli.vpn_recv_total(), 50);
}

TEST(CliV7Receive, SingleBlockingReadAnswersProbesAndReopensOnError) {
  ScopedTestOverlay overlay;
  FakeSocketCli cli;
  cli_v7_harness::configure(cli, "127.0.0.1");
  cli.SetActive(true);
  FakeUdpSocket& s = cli.sock();
  (void)s.take_sent();
  s.deliver(cli_v7_harness::ipv4("127.0.0.3"), 5555, std::string(4, '\xCC'));
  EXPECT_EQ(cli.Execute_ReadData(), 4);
  const auto sent = s.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, std::string(4, '\xEE'));
  EXPECT_EQ(sent[0].ip, cli_v7_harness::ipv4("127.0.0.3"));
  EXPECT_EQ(sent[0].port, 5555);

  s.deliver(cli_v7_harness::ipv4("127.0.0.1"), 30053, node_text_datagram("one {}"));
  EXPECT_GT(cli.Execute_ReadData(), 0);
  EXPECT_EQ(cli.event_count("one"), 1u);

  s.deliver_error(EIO);
  EXPECT_EQ(cli.Execute_ReadData(), -1);
  EXPECT_EQ(cli.sockets.size(), 2u);
  EXPECT_EQ(cli.event_count("#reset_conn"), 1u);

  // The receive pass of Execute treats a probe as noise.
  cli.sock().deliver(cli_v7_harness::ipv4("127.0.0.3"), 5555, std::string(4, '\xCC'));
  (void)cli.sock().take_sent();
  cli.Execute(0);
  EXPECT_TRUE(cli.sock().take_sent().empty());
}

}  // namespace
}  // namespace qj_common_cli_v7_test
}  // namespace qelt
