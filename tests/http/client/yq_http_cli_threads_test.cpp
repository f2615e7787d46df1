// The blocking client stopped from another thread: AbortAll wakes the request's wait on
// its socket and returns once the request has stopped.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "http/client/yq_http_cli.h"
#include "http/http_cli_peer.h"
#include "support/wait.h"

namespace qelt {
namespace yq_http_cli_threads_test {

using http_cli_peer::RawServer;

TEST(HttpCliThreads, AbortAllFromAnotherThreadStopsTheRequestAtOnce) {
  RawServer srv;
  ASSERT_GE(srv.lfd, 0);
  TYQ_http_client c;
  std::atomic<bool> done{false};
  ByteString got("unset");
  std::thread t([&] {
    pthread_setname_np(pthread_self(), "cli-request");
    got = c.HttpGet("http://127.0.0.1:" + std::to_string(srv.port()) + "/hang");
    done = true;
  });
  ASSERT_TRUE(srv.accept_request());  // the answer never comes
  const auto start = std::chrono::steady_clock::now();
  c.AbortAll();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(testing::wait_for([&] { return done.load(); }, std::chrono::seconds(5)));
  t.join();
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_EQ(got.str(), "");
  EXPECT_FALSE(c.Response.completed);
  c.AbortAll();  // nothing runs: returns at once
}

}  // namespace yq_http_cli_threads_test
}  // namespace qelt
