// The connection client's receive pass over a socket of the test's own: what each read
// error does, empty reads, the read limit, datagrams longer than the buffer, and the
// subnet rule.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "net/yq_idle_wait.h"
#include "overlay/cli_v7_harness.h"
#include "overlay/overlay_test_constants.h"
#include "support/fake_udp_socket.h"

namespace qelt {
namespace qj_common_cli_v7_test {
namespace {

using cli_v7_harness::RecordingCli;
using overlay_test_support::ScopedTestOverlay;
using testing::FakeUdpSocket;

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
