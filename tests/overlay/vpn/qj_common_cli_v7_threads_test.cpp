// The connection client's receive thread against owner threads that send text commands,
// ask for a quick resume and read the state meanwhile, with the fake node answering.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "overlay/cli_v7_harness.h"
#include "overlay/overlay_test_constants.h"
#include "support/fake_server_node.h"
#include "support/scope_exit.h"
#include "support/stress.h"

namespace qelt {
namespace qj_common_cli_v7_threads_test {
namespace {

using cli_v7_harness::CliLoop;
using cli_v7_harness::RecordingCli;
using overlay_test_support::ScopedTestOverlay;

TEST(CliV7Threads, ReceiveThreadAndOwnerThreadsShareTheState) {
  ScopedTestOverlay overlay;
  testing::FakeNodeConfig cfg;
  // Port 0 leaves the choice to the system, so the client's address has to be built from
  // node.port() once the node is up.
  cfg.port = 0;
  cfg.vpn_list = R"([{"vpn_id":7,"vpn_name":"main","nc_ip":"10.77.0.2","nc_mask":"255.255.255.0"}])";
  testing::FakeServerNode node(cfg);
  ASSERT_TRUE(node.ok());
  RecordingCli cli;
  cli_v7_harness::configure(cli, "127.0.0.1:" + std::to_string(node.port()));
  cli.SetActive(true);
  ASSERT_TRUE(cli.Active());
  CliLoop loop(cli);
  // Declared after the loop, client and node, so it runs before any of them is destroyed.
  testing::ScopeExit stop([&] { loop.stop(); });

  constexpr int kCommands = 50;
  std::atomic<bool> done{false};
  std::vector<std::thread> owners;
  // Half the stress threads, held to 2..4: 1 gives 2, 6 gives 3, 16 gives 4.
  const int n = std::min(4, std::max(2, testing::stress_threads() / 2));
  for (int t = 0; t < n; ++t) {
    // t is copied because the loop changes it while the threads run; the locals taken by reference
    // outlive the joins below.
    owners.emplace_back([&, t] {
      for (int i = 0; i < kCommands; ++i) {
        cli.send_text_cmd_to_sn("owner" + std::to_string(t), "{\"i\":" + std::to_string(i) + "}");
        // Only owner 0 resumes, at i = 10 and 30, while every owner re-requests at i = 0 and 40.
        if (i % 20 == 10 && t == 0) cli.quick_Resume_connection();
        if (i % 40 == 0) cli.re_request_dev_x_vpn_info();
        (void)cli.registered();
        (void)cli.logged_in();
        (void)cli.sn_snapshot();
        (void)cli.device_snapshot();
        cli.supernode_reset_count();
      }
    });
  }
  // The node keeps pushing meanwhile, so the receive thread writes the same state.
  std::thread pusher([&] {
    for (int i = 0; !done.load() && i < 2000; ++i) {
      node.push_text("notify_cust", "{\"uuid\":" + std::to_string(i) + "}");
      node.push_text("#on_login_ok", "{\"token_id\":\"t\"}");
    }
  });
  for (auto& th : owners) th.join();
  // Set only after the owners are joined, so pushing overlaps their work up to the 2000-round cap,
  // and before pusher.join(), which would otherwise wait for that cap.
  done = true;
  pusher.join();

  for (int t = 0; t < n; ++t) {
    // Each owner has its own command name, so a command lost across a resume leaves that owner's
    // count short of 50.
    EXPECT_TRUE(testing::wait_for([&] { return node.command_count("owner" + std::to_string(t)) == kCommands; }))
        << t;
  }
  EXPECT_TRUE(testing::wait_for([&] { return cli.registered(); }));
  EXPECT_GE(cli.reset_count(), 1);
}

}  // namespace
}  // namespace qj_common_cli_v7_threads_test
}  // namespace qelt
