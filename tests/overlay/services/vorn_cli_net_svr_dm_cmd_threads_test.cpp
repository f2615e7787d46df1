// The proxy service's state from several threads at once: "start_ens" from two threads
// makes one service, and the uplink tester takes tests from four threads while its own
// thread runs them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "overlay/locked_script_uplink.h"
#include "overlay/services/vorn_cli_net_svr_dm.h"
#include "overlay/vorn_cli_harness.h"
#include "support/wait.h"

namespace qelt {
namespace vorn_cli_net_svr_dm_cmd_threads_test {

using overlay_test_support::LockedScriptUplink;
using vorn_cli_harness::DrivenCore;

// Both callers must get the same non-empty answer, and then a key change races a stop on the same
// core.
TEST(VornProxyThreads, TwoStartsAtOnceMakeOneService) {
  // One try may miss a race, so the threads meet four times, each time on a new core.
  for (int round = 0; round < 4; ++round) {
    DrivenCore core("{}");
    std::string answers[2];
    std::vector<std::thread> ts;
    for (int i = 0; i < 2; ++i)
      ts.emplace_back([&, i] {
        const char* r = vorn_cli_cmd(core.handle(), "start_ens", "");
        // Each thread writes only its own slot, and the slots are read after the joins, so no lock
        // is needed; a null answer becomes "", which the first check rejects.
        answers[i] = r ? r : "";
      });
    for (auto& t : ts) t.join();
    EXPECT_FALSE(answers[0].empty());
    EXPECT_EQ(answers[0], answers[1]);
    EXPECT_NE(core->pxy().service(), nullptr);
    // A key set and stopped from other threads meanwhile.
    std::thread a([&] { vorn_cli_cmd(core.handle(), "set_ens_uplink_key", "a2V5LW9uZQ=="); });
    std::thread b([&] { vorn_cli_cmd(core.handle(), "stop_ens", ""); });
    a.join();
    b.join();
    // The key must hold whichever command ran first, so a stop may not clear it.
    EXPECT_EQ(core->pxy().pxy_uplink_key(), "a2V5LW9uZQ==");
  }
}

TEST(VornProxyThreads, TesterTakesTestsFromFourThreadsWhileItRuns) {
  TYQ_Socks_cli_testing tester(true);
  // Guards ups and reports, which the callbacks fill while this thread polls.
  std::mutex m;
  std::vector<std::shared_ptr<LockedScriptUplink>> ups;
  std::vector<std::string> reports;
  tester.on_create_uplink = [&](const ByteString&, const ByteString&) {
    auto u = std::make_shared<LockedScriptUplink>();
    u->raise(1);  // connects at its first step
    std::lock_guard<std::mutex> g(m);
    ups.push_back(u);
    return u;
  };
  tester.set_func_ret([&](bool, const ByteString& url) {
    std::lock_guard<std::mutex> g(m);
    reports.push_back(std::string(url.view()));
  });
  tester.SetActive(true);
  constexpr int kPerThread = 16;
  std::vector<std::thread> ts;
  std::atomic<int> added{0};
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      // Thread and index make each url distinct, from t0-0 to t3-15, so a repeated report can be
      // told apart.
      for (int i = 0; i < kPerThread; ++i)
        if (tester.add_test_dest("usocks6://t" + std::to_string(t) + "-" + std::to_string(i), "d:80", 10))
          added.fetch_add(1);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(added.load(), 4 * kPerThread);
  // With >= a surplus report also ends the wait, and the exact count of 64 below then fails.
  ASSERT_TRUE(testing::wait_for([&] {
    std::lock_guard<std::mutex> g(m);
    return static_cast<int>(reports.size()) >= added.load();
  }));
  ASSERT_TRUE(testing::wait_for([&] { return tester.busy_count() == 0; }));
  tester.SetActive(false);
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(static_cast<int>(reports.size()), 4 * kPerThread);
  // std::unique compares neighbours only, so equal urls must first be brought together.
  std::sort(reports.begin(), reports.end());
  EXPECT_EQ(std::unique(reports.begin(), reports.end()), reports.end());
  // Exactly one close: 0 would be an uplink left open, 2 one closed twice.
  for (auto& u : ups) EXPECT_EQ(u->closed.load(), 1);
}

}  // namespace vorn_cli_net_svr_dm_cmd_threads_test
}  // namespace qelt
