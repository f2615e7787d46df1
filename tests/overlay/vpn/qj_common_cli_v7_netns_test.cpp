// The connection client and the fake node in a network namespace of the test's own: the
// default node port end to end, and a node dialled on one of its addresses that answers
// from another.
#include <gtest/gtest.h>

#include <string>

#include "overlay/cli_v7_harness.h"
#include "overlay/overlay_test_constants.h"
#include "support/fake_server_node.h"
#include "support/netns.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace qelt {
namespace qj_common_cli_v7_netns_test {
namespace {

using cli_v7_harness::CliLoop;
using cli_v7_harness::ipv4;
using cli_v7_harness::RecordingCli;
using overlay_test_support::ScopedTestOverlay;

// Registers, logs in at tick 2 and has its groups at tick 7, all through the node.
void run_client(const char* dial, testing::FakeServerNode& node, testing::ManualClock& clock,
                const char* answers_from = nullptr) {
  RecordingCli cli;
  cli_v7_harness::configure(cli, dial);
  cli.SetActive(true);
  ASSERT_TRUE(cli.Active());
  CliLoop loop(cli);
  ASSERT_TRUE(testing::wait_for([&] { return cli.registered(); }, std::chrono::seconds(30)));
  for (int tick = 1; tick <= 8; ++tick) {
    const int64_t seen = cli.timer_ticks();
    clock.advance(1000);
    loop.wake();
    ASSERT_TRUE(testing::wait_for([&] { return loop.ticks_done() > seen; }, std::chrono::seconds(30)));
    if (tick == 2) {
      ASSERT_TRUE(testing::wait_for([&] { return cli.logged_in(); }, std::chrono::seconds(30)));
    }
  }
  // The group request goes out once the log-in is answered and again every 12 s until the
  // groups come: on a loaded machine the answers may come after the ticks above, so the
  // clock moves on a tick at a time until they do.
  for (int tick = 9; tick <= 40 && cli.event_count("vpn_x_dev_cfg2") == 0; ++tick) {
    if (testing::wait_for([&] { return cli.event_count("vpn_x_dev_cfg2") > 0; }, std::chrono::seconds(1))) break;
    const int64_t seen = cli.timer_ticks();
    clock.advance(1000);
    loop.wake();
    ASSERT_TRUE(testing::wait_for([&] { return loop.ticks_done() > seen; }, std::chrono::seconds(30)));
  }
  // A late answer may meet the repeated request: each answer gives one event, no more.
  ASSERT_TRUE(testing::wait_for([&] { return cli.event_count("vpn_x_dev_cfg2") >= 1; }, std::chrono::seconds(30)))
      << node.command_count("get_dev_x_vpn") << " group requests";
  EXPECT_LE(cli.event_count("vpn_x_dev_cfg2"), node.command_count("get_dev_x_vpn"));
  ASSERT_TRUE(cli.NC_binder.Main_snapshot());
  EXPECT_EQ(cli.NC_binder.Main_snapshot()->group_id, 7u);
  EXPECT_EQ(cli.sn_snapshot().DestPort, 30053u);
  EXPECT_EQ(cli.sn_snapshot().DestIP, ipv4(dial));
  EXPECT_TRUE(cli.registered());
  // Every datagram went to the address dialled.
  for (const auto& s : cli.sent()) {
    EXPECT_EQ(s.ip, ipv4(dial));
    EXPECT_EQ(s.port, 30053);
  }
  const auto regs = node.registrations();
  ASSERT_FALSE(regs.empty());
  EXPECT_EQ(regs.back().local_ip, ipv4(dial));
  const auto addrs = cli.node_addresses();
  if (answers_from != nullptr) {
    ASSERT_EQ(addrs.size(), 2u);
    EXPECT_EQ(addrs[1], std::make_pair(ipv4(answers_from), 30053u));
  } else {
    EXPECT_EQ(addrs.size(), 1u);
  }
  loop.stop();
  cli.SetActive(false);
}

TEST(CliV7Netns, DefaultPortAndANodeAnsweringFromAnotherAddress) {
  const std::string why = testing::in_new_netns([] {
    for (const char* a : {"198.18.0.1/32", "198.18.0.2/32"}) {
      ASSERT_EQ(testing::run_command({"ip", "addr", "add", a, "dev", "lo"}).exit_code, 0);
    }
    ScopedTestOverlay overlay;
    testing::ManualClock clock;
    testing::FakeNodeConfig cfg;
    cfg.bind_host = "0.0.0.0";
    cfg.vpn_list = R"([{"vpn_id":7,"vpn_name":"main","nc_ip":"10.77.0.2","nc_mask":"255.255.255.0"}])";
    testing::FakeServerNode node(cfg);
    ASSERT_TRUE(node.ok());
    ASSERT_EQ(node.port(), 30053);

    {
      SCOPED_TRACE("dialled and answering on one address");
      run_client("198.18.0.1", node, clock);
    }
    {
      // The registration answer from the other address is authentic and teaches the
      // client that the node answers from there, so its text commands count.
      SCOPED_TRACE("dialled on the second, answering from the first");
      node.set_answer_from(ipv4("198.18.0.1"));
      run_client("198.18.0.2", node, clock, "198.18.0.1");
    }
  });
  if (!why.empty()) GTEST_SKIP() << why;
}

}  // namespace
}  // namespace qj_common_cli_v7_netns_test
}  // namespace qelt
