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
// What it sent (time from start, type, name) and passed on, its passes and its ticks.
struct IdleRun {
  std::vector<std::tuple<int64_t, int32_t, std::string>> sent;
  std::vector<std::pair<int64_t, std::string>> events;
  int passes = 0;
  int64_t ticks = 0;
};

IdleRun run_idle(ManualClock& clock, int64_t start, int64_t end, bool every_second,
                 const std::function<void(FakeSocketCli&)>& on_start = nullptr) {
  clock.set(start);
  FakeSocketCli cli;
  cli_v7_harness::configure(cli, "127.0.0.1");
  cli.SetActive(true);
  if (on_start) {
    on_start(cli);
    cli.Execute(0);
  }
  IdleRun r;
  for (int64_t k = 1; r.passes < 1000; ++k) {
    TIdle_Wait idle;
    cli.Idle_Prepare(idle);
    const int64_t at = every_second ? start + k * 1000 : std::max(clock.get(), idle.due_msec());
    if (at > start + end) break;
    clock.set(at);
    cli.Execute(0);
    ++r.passes;
  }
  clock.set(start + end);
  cli.Execute(0);
  for (const cli_v7_harness::Sent& x : cli.sent()) r.sent.emplace_back(x.at - start, x.type, x.name);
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
  for (const auto& [at, type, name] : idle.sent) {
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
  for (const auto& [at, type, name] : every.sent) {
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
