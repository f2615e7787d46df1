// Saved logins sealed and opened from several threads at once, starting without a key:
// however the threads race to make the key file, every text opens and one key remains.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "client/module/zuv_net_dm.h"
#include "client/module/zuv_net_dm_login.h"
#include "client/temp_home.h"
#include "foundation/json/ex_funcs_json.h"
#include "support/fake_service_web.h"
#include "support/stress.h"
#include "support/temp_tree.h"

namespace qelt {
namespace zuv_net_dm_login_threads_test {

TEST(SavedLoginThreads, ThreadsRacingForTheFirstKeyAllSealWithTheOneThatStays) {
  testing::TempHome home;
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", (home.home() + "/xdg").c_str());
  const int n = std::max(2, testing::stress_threads());
  std::vector<std::vector<ByteString>> texts(static_cast<size_t>(n));
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < n; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < n) std::this_thread::yield();
      for (int i = 0; i < 20; ++i) {
        const std::string user = "u" + std::to_string(t) + "-" + std::to_string(i);
        texts[static_cast<size_t>(t)].push_back(seal_saved_login(ByteString(user), "pw", "zvlogin", "c1", 5));
        ByteString m, u, p;
        open_saved_login(texts[static_cast<size_t>(t)].front(), "c1", 5, m, u, p);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < n; ++t) {
    for (int i = 0; i < 20; ++i) {
      ByteString m, u, p;
      ASSERT_TRUE(open_saved_login(texts[static_cast<size_t>(t)][static_cast<size_t>(i)], "c1", 5, m, u, p))
          << t << " " << i;
      EXPECT_EQ(u.str(), "u" + std::to_string(t) + "-" + std::to_string(i));
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat(saved_login_key_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Identical two-step sign-ins from several threads at once: xlock lets one exchange with
// the server and the others replay its answer; plain sign-ins beside them are not held up
// by it and get their own answers.
TEST(SignInThreads, IdenticalTwoStepSignInsAtOnceMakeOneExchange) {
  testing::TempHome home;
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", (home.home() + "/xdg").c_str());
  testing::FakeServiceWeb svc(std::vector<testing::FakeServiceWeb::Account>{{"alice", "s3cret-pw"}});
  ASSERT_TRUE(svc.ok());
  TIYM_NET_DM dm;
  dm.edit_urls([&](TIYM_NET_DM_Urls& u) { u.login = ByteString(svc.login_url()); });
  const int n = std::max(2, testing::stress_threads());
  std::vector<std::string> two_step(static_cast<size_t>(n)), plain(static_cast<size_t>(n));
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < n; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < 2 * n) std::this_thread::yield();
      two_step[static_cast<size_t>(t)] = zuv_sign_in(dm, "mode=zvlogin&user=alice&pass=s3cret-pw").str();
    });
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < 2 * n) std::this_thread::yield();
      plain[static_cast<size_t>(t)] = zuv_sign_in(dm, "mode=web&user=alice&pass=s3cret-pw").str();
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(svc.count(1), 1);
  EXPECT_EQ(svc.count(2), 1);
  EXPECT_EQ(svc.count(0), n);
  ASSERT_EQ(svc.tokens().size(), 1u);
  for (int t = 0; t < n; ++t) {
    EXPECT_EQ(two_step[static_cast<size_t>(t)], two_step[0]);
    EXPECT_EQ(plain[static_cast<size_t>(t)], "{\"ret\":1,\"msg\":\"plain ok\",\"user\":\"alice\"}");
  }
  EXPECT_EQ(json_get(ByteString(two_step[0]), "Token").str(), svc.tokens()[0]);
  EXPECT_EQ(dm.get_RT().login_token.str(), svc.tokens()[0]);
}

}  // namespace zuv_net_dm_login_threads_test
}  // namespace qelt
