// The real client swapped under streaming fetches: "connect" (twice the same data, then
// other data), "close" and "dologout" on three threads while eight threads fetch from the
// user-space device through the route with curl. Every fetch ends (whole, cut or refused)
// and no client, card socket or connector is used after it is freed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/module/zuv_net_dm.h"
#include "client/temp_home.h"
#include "foundation/digest/yq_encoder_base64.h"
#include "overlay/core/lib_vorn_cli_interface.h"
#include "support/curl_answer.h"
#include "support/fake_overlay_device.h"
#include "support/fake_server_node.h"
#include "support/mix_http_conn.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace qelt {
namespace zuv_net_dm_vorn_overlay_threads_test {

std::string vorn_swap_esc(const std::string& b64) {
  std::string r;
  for (const char c : b64) {
    if (c == '+') r += "%2B";
    else if (c == '/') r += "%2F";
    else if (c == '=') r += "%3D";
    else r += c;
  }
  return r;
}

TEST(VornOverlayThreads, SwapsDuringStreamingFetchesEndEveryFetch) {
  if (!testing::program_on_path("curl")) GTEST_SKIP() << "curl missing";
  testing::TempHome home;
  testing::ScopedEnv state{"XDG_STATE_HOME", (home.home() + "/state").c_str()};
  testing::FakeNodeConfig c;
  c.port = 0;
  testing::FakeServerNode node(c);
  ASSERT_TRUE(node.ok());
  node.set_unanswered("get_dev_x_vpn");
  const std::string host = "127.0.0.1:" + std::to_string(node.port());
  testing::FakeOverlayDevice dev(host, "198.18.0.3", 80);
  ASSERT_TRUE(dev.start());
  TIYM_NET_DM dm;
  ASSERT_TRUE(dm.start_web_svr());
  const auto params = [&](const char* sn) {
    return "{\"host\":\"" + host + "\",\"dev_sn\":\"" + sn + "\",\"group\":\"7:main\",\"ip_addr\":\"198.18.0.2/24\"}";
  };
  const auto route = [&](const std::string& name, const std::string& body) {
    TIYM_Func_Request rq;
    rq.name = ByteString(name);
    rq.params = ByteString(body);
    return name == "vorn" ? dm.do_vorn_call(rq).str() : dm.do_web_call(rq).str();
  };
  ASSERT_EQ(route("vorn", "{\"cmd\":\"connect\",\"data\":\"" + base64_encode(params("A")).str() + "\"}"), "OK");

  const size_t n = 256u << 10;
  const std::string u = vorn_swap_esc(base64_encode(dev.url("/bytes/" + std::to_string(n))).str());
  const std::string url = dm.trusted_origin().str() + "/@func/vorn?cmd=vudp_http_get&u=" + u + "&h=";
  std::atomic<bool> done{false};
  std::atomic<int> fetched{0}, whole{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 2; ++k) {
        const testing::CurlAnswer a = testing::curl_answer(url, {"--max-time", "30"});
        if (a.status == 200 && a.body == testing::mix_http_pattern(n)) ++whole;
        ++fetched;
      }
    });
  }
  // The swaps follow the fetches, not the clock: each swapper acts again once `every`
  // more fetches have ended, so the other fetches are in flight whenever it acts,
  // however fast or loaded the machine is.
  const auto after_fetches = [&](int every) {
    const int seen = fetched.load();
    testing::wait_for([&] { return done.load() || fetched.load() >= seen + every; }, std::chrono::seconds(60));
  };
  ts.emplace_back([&] {
    for (int k = 0; !done; ++k) {
      (void)route("vorn", "{\"cmd\":\"connect\",\"data\":\"" + base64_encode(params(k % 3 == 2 ? "B" : "A")).str() + "\"}");
      after_fetches(1);
    }
  });
  ts.emplace_back([&] {
    while (!done) {
      after_fetches(2);
      (void)route("vorn", "cmd=close");
    }
  });
  ts.emplace_back([&] {
    while (!done) {
      after_fetches(3);
      (void)route("call", "{\"cmd\":\"dologout\"}");
    }
  });
  for (int i = 0; i < 8; ++i) ts[static_cast<size_t>(i)].join();
  done = true;
  for (size_t i = 8; i < ts.size(); ++i) ts[i].join();
  EXPECT_EQ(fetched.load(), 16);
  // Once the swapping stops, a fresh client fetches whole again.
  ASSERT_EQ(route("vorn", "{\"cmd\":\"connect\",\"data\":\"" + base64_encode(params("C")).str() + "\"}"), "OK");
  const std::shared_ptr<TVORN_Cli_class> cli = dm.get_VORN_Cli();
  ASSERT_TRUE(cli);
  EXPECT_TRUE(testing::wait_for([&] {
    const testing::CurlAnswer a = testing::curl_answer(url, {"--max-time", "30"});
    return a.status == 200 && a.body == testing::mix_http_pattern(n);
  }, std::chrono::seconds(60)));
  std::fprintf(stderr, "whole fetches during the swaps: %d of 16\n", whole.load());
}

}  // namespace zuv_net_dm_vorn_overlay_threads_test
}  // namespace qelt
