// The test runner's destinations added from several threads while its loop steps the
// probes: every destination is kept once, a repeated tag only swaps its procedure.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/system/posix_io.h"
#include "http/client/yq_http_cli_v3.h"
#include "support/scope_exit.h"
#include "support/stress.h"
#include "support/tcp_loopback.h"
#include "support/wait.h"

namespace qelt {
namespace yq_http_cli_v3_testing_threads_test {

TEST(HttpTestRunnerThreads, DestinationsFromManyThreads) {
  sockaddr_in a{};
  UniqueFd listener(testing::bind_loopback(SOCK_STREAM, a));
  ASSERT_TRUE(listener);
  ASSERT_EQ(::listen(listener.get(), 1024), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x";

  std::atomic<int> reports{0};
  TYQ_http_cli_testing runner;
  testing::ScopeExit off([&] { runner.SetActive(false); });
  runner.SetActive(true);
  // The loop is live before the adders start, so it steps the probes while they come:
  // a check after the adds that it "ran meanwhile" failed when a loaded machine gave the
  // new loop thread no turn during the adds.
  ASSERT_TRUE(testing::wait_for([&] { return runner.passes() > 0; }));
  const int64_t passes_before = runner.passes();
  const int threads = std::max(2, testing::stress_threads());
  constexpr int kEach = 60;
  std::vector<std::thread> adders;
  for (int t = 0; t < threads; ++t) {
    adders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto proc = [&](bool, int32_t, const ByteString&, const ByteString&) { reports.fetch_add(1); };
        runner.add_test_dest("t" + std::to_string(t) + "-" + std::to_string(i), url, 60, proc);
        // Every thread also swaps the procedure of one shared tag.
        runner.add_test_dest("shared", url, 60, proc);
      }
    });
  }
  for (auto& th : adders) th.join();
  const int want = threads * kEach + 1;
  EXPECT_EQ(runner.running_count() + runner.queued_count(), want);
  EXPECT_EQ(runner.running_count(), std::min(want, TYQ_http_cli_testing::kSlots));
  // The adds' wakes gave the loop passes.
  EXPECT_TRUE(testing::wait_for([&] { return runner.passes() > passes_before; }));
  EXPECT_EQ(reports.load(), 0);
}

}  // namespace yq_http_cli_v3_testing_threads_test
}  // namespace qelt
