// The uplink tester driven pass by pass (no thread of its own), on the test clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "overlay/locked_script_uplink.h"
#include "overlay/services/yq_socks_svr_base.h"
#include "support/test_clock.h"

namespace qelt {
namespace yq_socks_cli_testing_test {

using overlay_test_support::LockedScriptUplink;

// Entry i of ups and dests belongs to the i-th uplink the tester asked for. The hooks capture
// this, so a Rig has to stay where it was built.
struct Rig {
  TYQ_Socks_cli_testing tester{false};
  std::vector<std::shared_ptr<LockedScriptUplink>> ups;
  std::vector<std::string> reports;
  std::vector<std::string> dests;
  Rig() {
    tester.on_create_uplink = [this](const ByteString&, const ByteString& dest) {
      auto u = std::make_shared<LockedScriptUplink>();
      ups.push_back(u);
      dests.push_back(std::string(dest.view()));
      return u;
    };
    tester.set_func_ret([this](bool ok, const ByteString& url) {
      // A test that fails is expected to stay silent, so a report with ok false is itself an error
      // here.
      EXPECT_TRUE(ok);
      reports.push_back(std::string(url.view()));
    });
    tester.SetActive(true);
  }
};

TEST(SocksCliTesting, AConnectedTestReportsOnceAndIsFreedInThatPass) {
  testing::ManualClock clock;
  Rig r;
  ASSERT_TRUE(r.tester.add_test_dest("usocks6://a:1", "198.18.0.9:80", 10));
  // The uplink is made and opened inside add_test_dest, before any pass has run.
  ASSERT_EQ(r.ups.size(), 1u);
  EXPECT_EQ(r.ups[0]->host(), "198.18.0.9:80");
  EXPECT_EQ(r.ups[0]->opened.load(), 1);
  r.tester.Execute();
  EXPECT_TRUE(r.reports.empty());
  EXPECT_EQ(r.tester.busy_count(), 1);
  r.ups[0]->raise(1);
  r.ups[0]->raise(1);  // a second connected event is not a second report
  r.tester.Execute();
  EXPECT_EQ(r.reports, std::vector<std::string>{"usocks6://a:1"});
  EXPECT_EQ(r.tester.busy_count(), 0);
  // The pass that reports also closes the uplink and gives the slot back; the extra pass below
  // must not report again.
  EXPECT_EQ(r.ups[0]->closed.load(), 1);
  r.tester.Execute();
  EXPECT_EQ(r.reports.size(), 1u);
}

TEST(SocksCliTesting, FailedAndSilentTestsEndAtTheirTimeOutUnreported) {
  testing::ManualClock clock;
  Rig r;
  ASSERT_TRUE(r.tester.add_test_dest("usocks6://silent", "d:80", 10));
  ASSERT_TRUE(r.tester.add_test_dest("usocks6://failed", "d:80", 10));
  // Failure events do not free the slot early: this test stays busy for as long as the silent one.
  r.ups[1]->raise(-1);
  r.ups[1]->raise(-2);
  r.tester.Execute();
  // The time-out argument is in seconds and the clock in milliseconds: 10 gives 10,000, so both
  // tests are still busy at 9,999 and gone one step later.
  clock.advance(9'999);
  r.tester.Execute();
  EXPECT_EQ(r.tester.busy_count(), 2);
  clock.advance(1);
  r.tester.Execute();
  EXPECT_EQ(r.tester.busy_count(), 0);
  EXPECT_TRUE(r.reports.empty());
  EXPECT_EQ(r.ups[0]->closed.load(), 1);
  EXPECT_EQ(r.ups[1]->closed.load(), 1);
}

TEST(SocksCliTesting, The129thTestIsIgnoredAndSwitchingOffFreesAll) {
  testing::ManualClock clock;
  Rig r;
  // Fills every slot; none comes free meanwhile, because no pass runs and the clock stands still.
  for (int i = 0; i < TYQ_Socks_cli_testing::kSlots; ++i)
    ASSERT_TRUE(r.tester.add_test_dest("usocks6://k" + std::to_string(i), "d:80", 10));
  EXPECT_FALSE(r.tester.add_test_dest("usocks6://extra", "d:80", 10));
  EXPECT_EQ(r.ups.size(), 128u);  // no uplink was made for it
  EXPECT_EQ(r.tester.busy_count(), 128);
  // Switching off does not wait for the time-outs: each uplink is closed exactly once, right here.
  r.tester.SetActive(false);
  EXPECT_EQ(r.tester.busy_count(), 0);
  for (auto& u : r.ups) EXPECT_EQ(u->closed.load(), 1);
}

TEST(SocksCliTesting, GoodUrlsAreReportedOnceEachInConnectOrder) {
  testing::ManualClock clock;
  Rig r;
  for (const char* k : {"usocks6://a", "usocks6://b", "usocks6://c"}) ASSERT_TRUE(r.tester.add_test_dest(k, "d:80", 10));
  // Connecting c, a, b in separate passes shows that reports follow the connections and not the
  // order of adding. The spare pass at the end would expose a repeat.
  r.ups[2]->raise(1);
  r.tester.Execute();
  r.ups[0]->raise(1);
  r.tester.Execute();
  r.ups[1]->raise(1);
  r.tester.Execute();
  r.tester.Execute();
  EXPECT_EQ(r.reports, (std::vector<std::string>{"usocks6://c", "usocks6://a", "usocks6://b"}));
}

TEST(SocksCliTesting, WrappedProcedureIsCalledThroughTheMethod) {
  std::vector<std::string> got;
  auto proc = std::make_shared<std::function<void(bool, const ByteString&)>>(
      [&](bool ok, const ByteString& url) { got.push_back((ok ? "+" : "-") + std::string(url.view())); });
  auto ref = socks_testing::TYQ_func_Ref::Wrap(proc);
  // The method obtained from the wrapper passes both arguments on unchanged, a false ok included:
  // false with y arrives as -y.
  const TYQ_Testing_func_ret m = ref->method();
  m(true, "usocks6://x");
  m(false, "y");
  EXPECT_EQ(got, (std::vector<std::string>{"+usocks6://x", "-y"}));
}

}  // namespace yq_socks_cli_testing_test
}  // namespace qelt
