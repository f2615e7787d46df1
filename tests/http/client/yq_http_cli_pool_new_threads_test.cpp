// The request pool across threads: eight threads asking for the process-wide pool at once
// get one pool, which runs their requests; four threads queue requests (two replacing the
// pool's result handler before each, as a route handler does per call; two with their own
// result procedures and downloads) while results run on the pool's loop, and every request
// is answered once.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/client/yq_http_new_cli.h"
#include "support/nginx_peer.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace qelt {
namespace yq_http_cli_pool_new_threads_test {

TEST(HttpCliPoolThreads, EightThreadsGetOneDefaultPool) {
  testing::NginxPeer nginx;
  if (!nginx.ok()) GTEST_SKIP() << "nginx did not start";
  nginx.put("a.txt", "answer");
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<TYQ_HTTP_Cli_Pool_new*> seen(kThreads);
  std::atomic<int> answers{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&, i] {
      start.arrive_and_wait();
      std::shared_ptr<TYQ_HTTP_Cli_Pool_new> p = TYQ_HTTP_Cli_Pool_new::Default_Pool();
      seen[i] = p.get();
      p->Start_Request("get", "127.0.0.1:" + std::to_string(nginx.port()) + "/a.txt", "", "",
                       [&](int32_t code, const ByteString&, const ByteString& body) {
                         if (code == 200 && body == "answer") ++answers;
                       });
    });
  }
  for (std::thread& t : ts) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(seen[i], seen[0]);
  EXPECT_NE(seen[0], nullptr);
  EXPECT_TRUE(seen[0]->thread_mode());
  EXPECT_TRUE(testing::wait_for([&] { return answers == kThreads; }));
}

TEST(HttpCliPoolThreads, FourThreadsQueueWhileResultsRun) {
  testing::NginxPeer nginx;
  if (!nginx.ok()) GTEST_SKIP() << "nginx did not start";
  nginx.put("b.txt", "bee");
  const std::string url = "127.0.0.1:" + std::to_string(nginx.port()) + "/b.txt";
  testing::TempDir dir;
  constexpr int kThreads = 4, kEach = 12;
  std::mutex m;
  std::map<std::string, int> results;  // user data -> answers
  auto note = [&](const std::string& key, int32_t code, const ByteString& body) {
    std::lock_guard g(m);
    results[key + (code == 200 && body == "bee" ? "" : " failed")] += 1;
  };
  {
    TYQ_HTTP_Cli_Pool_new pool(true);
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          const std::string key = std::to_string(t) + ":" + std::to_string(i);
          if (t < 2) {
            pool.set_on_http_ret_func2([&](const ByteString&, const ByteString&, const ByteString&, const ByteString& body,
                                           const ByteString& ud, int32_t code) { note(std::string(ud.str()), code, body); });
            pool.Add_Http_Request("get", url, "", "", key, 0, 50);
          } else if (i % 2 == 0) {
            pool.Start_Request("get", url, "", "", [&, key](int32_t code, const ByteString&, const ByteString& body) {
              note(key, code, body);
            });
          } else {
            const std::string file = dir / ("d" + key);
            pool.http_get_file(url, "", ByteString(file),
                               [&, key, file](int32_t ev, const ByteString&, int64_t, int64_t, int64_t) {
                                 if (ev == TYQ_HTTP_Cli_Pool::kEvComplete || ev == TYQ_HTTP_Cli_Pool::kEvFailed) {
                                   note(key, ev == TYQ_HTTP_Cli_Pool::kEvComplete ? 200 : ev,
                                        ByteString(testing::read_file(file).value_or("")));
                                 }
                               },
                               0);
          }
        }
      });
    }
    for (std::thread& t : ts) t.join();
    EXPECT_TRUE(testing::wait_for([&] {
      std::lock_guard g(m);
      return results.size() >= kThreads * kEach;
    }));
    EXPECT_TRUE(testing::wait_for([&] { return pool.Count() == 0; }));
    EXPECT_EQ(pool.bridge_count(), 0);
  }
  std::lock_guard g(m);
  EXPECT_EQ(results.size(), static_cast<size_t>(kThreads * kEach));
  for (const auto& [key, n] : results) EXPECT_EQ(n, 1) << key;
}

}  // namespace yq_http_cli_pool_new_threads_test
}  // namespace qelt
