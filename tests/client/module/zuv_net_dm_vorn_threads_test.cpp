// The facade's slot under threads: "connect", "close" and "dologout" swap the fake client
// while requests use it and the client raises events; every request ends with one of the
// answers it may give and no facade is used after it is freed.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/fake_vorn_client.h"
#include "client/module/zuv_net_dm.h"
#include "client/temp_home.h"
#include "foundation/digest/yq_encoder_base64.h"
#include "support/bus_posts.h"
#include "support/stress.h"

namespace qelt {
namespace zuv_net_dm_vorn_threads_test {

// Calls do_vorn_call directly on the caller's own thread, with no web server between, and returns
// the whole answer so that it can be compared exactly.
std::string vorn_threads_call(TIYM_NET_DM& dm, const std::string& params) {
  TIYM_Func_Request rq;
  rq.name = "vorn";
  rq.params = ByteString(params);
  return dm.do_vorn_call(rq).str();
}

TEST(VornRouteThreads, SwapsWhileRequestsRunEndEveryRequest) {
  testing::TempHome home;
  testing::FakeClient fake;
  // fake is declared outside the block that holds dm, so it outlives the facade, and g_fake is
  // cleared only after that block has ended.
  testing::g_fake = &fake;
  (void)testing::take_bus_posts();
  {
    testing::FakeVornDm dm;
    constexpr int kRounds = 150;
    const int users = testing::stress_threads(8);
    // The threads only count wrong answers; the checks run on the main thread after the joins.
    std::atomic<int> bad{0};
    std::atomic<int> served{0};
    std::vector<std::thread> ts;
    // The swappers.
    ts.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // Rounds 0 to 5 send b, a, a, b, a, a, so connects come both with a changed and with a
        // repeated parameter.
        const std::string p = (i % 3 == 0) ? "b" : "a";
        if (vorn_threads_call(dm, "{\"cmd\":\"connect\",\"data\":\"" + base64_encode(p).str() + "\"}") != "OK") ++bad;
      }
    });
    ts.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // Nothing pairs these closes with the connects, so several may come in a row and each must
        // still answer "OK".
        if (vorn_threads_call(dm, "cmd=close") != "OK") ++bad;
      }
    });
    ts.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        TIYM_Func_Request rq;
        rq.name = "call";
        rq.params = ByteString("{\"cmd\":\"dologout\"}");
        (void)dm.do_web_call(rq);
      }
    });
    // The client's events, for whichever facade it last started.
    ts.emplace_back([&] {
      const uint8_t d[] = {'x'};
      for (int i = 0; i < kRounds * 4; ++i) {
        func_vorn_cli cb = nullptr;
        void* user = nullptr;
        {
          // The callback and its user pointer are copied as a pair under the lock. The lock is let
          // go before the call, so a swap can slip in between and the event may reach a facade
          // that is being replaced.
          std::lock_guard<std::mutex> g(fake.m);
          cb = fake.cb;
          user = fake.cb_user;
        }
        if (cb != nullptr) cb(user, 20, 200, "9", d, 1);
      }
    });
    const std::string no_client = "{\"ret\":-9, \"error\": \"connect vorn_cli first\"}";
    for (int u = 0; u < users; ++u) {
      ts.emplace_back([&, u] {
        for (int i = 0; i < kRounds; ++i) {
          std::string r;
          // User 0 starts with vorn_cmd, user 1 with vudp_tasks and user 2 with the post; 150
          // rounds give each user 50 of each kind.
          switch ((u + i) % 3) {
            case 0:
              r = vorn_threads_call(dm, "{\"cmd\":\"vorn_cmd\",\"data\":\"st " + base64_encode(std::string("q")).str() + "\"}");
              if (r != "answer" && r != "") ++bad;
              break;
            case 1:
              r = vorn_threads_call(dm, "{\"cmd\":\"vudp_tasks\",\"type\":\"local-task-all\"}");
              if (r != "answer" && r != "error:connect vorn_cli first" && r != "") ++bad;
              break;
            default:
              r = vorn_threads_call(dm, "{\"cmd\":\"vudp_http_post_old\",\"url\":\"u\",\"rtos\":1}");
              if (r != "answer" && r != no_client && r != "") ++bad;
              break;
          }
          ++served;
        }
      });
    }
    for (std::thread& t : ts) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(served.load(), users * kRounds);
    (void)vorn_threads_call(dm, "cmd=close");
    // The close above drops a client that the last connect may have left; without it inits could
    // be ahead of closes.
    std::lock_guard<std::mutex> g(fake.m);
    EXPECT_GT(fake.inits, 0);
    EXPECT_EQ(fake.inits, fake.closes);  // every client started was closed
  }
  (void)testing::take_bus_posts();
  std::vector<void*> t;
  TVORN_Cli_class::load_vorn_static_link(vorn_cli_static_link_table(t));
  testing::g_fake = nullptr;
}

}  // namespace zuv_net_dm_vorn_threads_test
}  // namespace qelt
