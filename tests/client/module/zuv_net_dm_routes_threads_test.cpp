// The routes as the web server's workers run them: several threads at once through the
// router on one module, changing the settings, the sign-in headers, the key-value store
// and the facade slot while posting to the bus. Under ThreadSanitizer a field reached
// without the module's lock is a report; without it, the checks below catch a settings
// file that does not match the text held, or a lost key.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/module/zuv_net_dm.h"
#include "client/temp_home.h"
#include "foundation/json/ex_funcs_json.h"
#include "overlay/core/lib_vorn_cli_interface.h"
#include "storage/keyvalue/zuv_local_db.h"
#include "support/bus_posts.h"
#include "support/scope_exit.h"
#include "support/stress.h"
#include "support/temp_tree.h"

namespace qelt {
namespace zuv_net_dm_routes_threads_test {

TEST(RoutesThreads, CallsSideBySideLeaveOneConsistentModule) {
  testing::TempHome home;
  testing::write_file(home.data() + "conf/index.json", R"({"baseUrl":"http://first.example/","x":1})");
  TIYM_NET_DM dm;
  ASSERT_TRUE(dm.init_local_db(false));
  const testing::ScopeExit close_db([] { TIYM_Local_DB::shutdown(); });
  const int threads_n = testing::stress_threads(8);
  constexpr int kRounds = 150;
  std::atomic<int> wrong{0};
  const auto route = [&dm](const std::string& name, const std::string& params, int32_t& code) {
    code = 200;
    return dm.on_web_func_call(7, ByteString(name), ByteString(params), ByteString("h"), code).str();
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < threads_n; ++t) {
    threads.emplace_back([&, t] {
      int32_t code = 200;
      for (int k = 0; k < kRounds; ++k) {
        const std::string id = std::to_string(t) + "-" + std::to_string(k);
        switch ((t + k) % 4) {
          case 0:
            if (route("call", R"({"cmd":"set_sys_cfg","data":{"serverURL":"http://s)" + id +
                                  R"(.example","loginURL":"l)" + id + R"("}})",
                      code) != "OK") {
              wrong.fetch_add(1);
            }
            break;
          case 1:
            // Another thread's logout may clear it at once: only the code is checked.
            route("call", R"({"cmd":"setHeaders","data":"token: t)" + id + R"("})", code);
            break;
          case 2:
            dm.swap_VORN_Cli(std::make_shared<TVORN_Cli_class>("{\"n\":" + std::to_string(k) + "}"));
            route("call", R"({"cmd":"dologout"})", code);
            break;
          default:
            route("call", R"({"cmd":"kv-put","key":"k)" + std::to_string(t) + R"(","data":"dg==","timeout":0})",
                  code);
            if (route("call", R"({"cmd":"kv-get","data":"k)" + std::to_string(t) + R"("})", code) != "v") {
              wrong.fetch_add(1);
            }
            route("load_completed", "", code);
            break;
        }
        if (code != 200) wrong.fetch_add(1);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // The file holds what the module holds, and the base URL with it.
  const std::string held = dm.get_RT().rt_config_string.str();
  EXPECT_EQ(testing::read_file(home.data() + "conf/index.json").value_or(""), held);
  const std::string base = dm.get_urls().base.str();
  EXPECT_EQ(json_get(ByteString(held), "baseUrl").str(), base);
  EXPECT_EQ(json_get(ByteString(held), "x").str(), "1");
  EXPECT_TRUE(base.starts_with("http://s") && base.ends_with(".example/")) << base;
  EXPECT_FALSE(testing::take_bus_posts().empty());
}

}  // namespace zuv_net_dm_routes_threads_test
}  // namespace qelt
