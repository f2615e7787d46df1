// The client worker pool under threads: requests from several threads whose handlers
// touch shared state on the workers, and a pool destroyed with clients in flight.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/system/posix_io.h"
#include "http/client/yq_http_cli_v3.h"
#include "support/nginx_peer.h"
#include "support/stress.h"
#include "support/tcp_loopback.h"
#include "support/wait.h"

namespace qelt {
namespace yq_http_cli_v3_pool_threads_test {

// Puts the client worker pool through two stages of its life: answering 200 requests queued from
// four threads, then being destroyed while 50 requests have no answer. Handlers run on the pool's
// workers, so the tests wait on a count instead of on the return of add_http_get. State captured
// by reference has to stay valid for as long as a handler may run.
TEST(CliV3PoolThreads, RequestsFromFourThreadsWithHandlersSharingState) {
  testing::NginxPeer nginx;
  if (!nginx.ok()) GTEST_SKIP() << "nginx is not available";
  for (int i = 0; i < 4; ++i) nginx.put("f" + std::to_string(i) + ".txt", "body " + std::to_string(i));
  auto pool = TYQ_HTTP_Cli_pool_v3::Create();
  pool->SetMaxThreadCount(testing::stress_threads());
  std::mutex m;
  std::map<std::string, int> bodies;  // touched by every worker
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/f" + std::to_string(t) + ".txt";
      for (int i = 0; i < 50; ++i) {
        pool->add_http_get(url, [&](int32_t code, const ByteString& body) {
          {
            std::lock_guard g(m);
            ++bodies[std::to_string(code) + " " + body.str()];
          }
          // Counted after the lock is released, so a total of 200 (4 callers times 50 requests)
          // means the map updates are finished as well.
          answered.fetch_add(1);
        });
      }
    });
  }
  for (std::thread& t : callers) t.join();
  ASSERT_TRUE(testing::wait_for([&] { return answered.load() == 200; }));
  std::lock_guard g(m);
  EXPECT_EQ(bodies, (std::map<std::string, int>{{"200 body 0", 50}, {"200 body 1", 50}, {"200 body 2", 50},
                                                 {"200 body 3", 50}}));
}

TEST(CliV3PoolThreads, DestroyedWithFiftyClientsInFlight) {
  sockaddr_in a{};
  const int fd = testing::bind_loopback(SOCK_STREAM, a);
  ASSERT_GE(fd, 0);
  // Nothing accepts on this socket. The kernel completes the connections within the backlog of
  // 128, which is above the 50 clients, and no answer follows.
  ASSERT_EQ(::listen(fd, 128), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  std::atomic<int> calls{0};
  {
    auto pool = TYQ_HTTP_Cli_pool_v3::Create();
    pool->SetMaxThreadCount(8);
    pool->SetMaxTaskExecCount(0);
    for (int i = 0; i < 50; ++i) {
      pool->add_http_get(url, [&](int32_t, const ByteString&) { calls.fetch_add(1); }, "", false, 50);
    }
    // Every client is stepped while the pool goes.
    ASSERT_TRUE(testing::wait_for([&] { return pool->running_count() == 50; }));
  }
  // The pool is gone by now. The counter sits outside its scope because the handlers refer to it,
  // and 0 shows that teardown drops pending requests without calling their handlers.
  EXPECT_EQ(calls.load(), 0);
  close_fd(fd);
}

}  // namespace yq_http_cli_v3_pool_threads_test
}  // namespace qelt
