// The "vorn" route with the real client: "connect" starts the client core, which joins the
// fake node on loopback; a device in user space, a second core of the same group, serves
// HTTP over KCP behind its card. curl through the module's web server gets the bytes over
// the overlay and the cache file, then the same key from the file with the node gone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "client/module/zuv_net_dm.h"
#include "client/temp_home.h"
#include "foundation/digest/yq_encoder_base64.h"
#include "foundation/json/ex_funcs_json.h"
#include "overlay/core/lib_vorn_cli_interface.h"
#include "overlay/core/vorn_cli_main_dm.h"
#include "overlay/vpn/qj_common_cli_v7.h"
#include "support/bus_posts.h"
#include "support/curl_answer.h"
#include "support/fake_overlay_device.h"
#include "support/fake_server_node.h"
#include "support/mix_http_conn.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace qelt {
namespace zuv_net_dm_vorn_overlay_net_test {

std::string vorn_overlay_esc(const std::string& b64) {
  std::string r;
  for (const char c : b64) {
    if (c == '+') r += "%2B";
    else if (c == '/') r += "%2F";
    else if (c == '=') r += "%3D";
    else r += c;
  }
  return r;
}

TEST(VornOverlay, CurlThroughTheRouteOverTheOverlayAndFromTheCache) {
  if (!testing::program_on_path("curl")) GTEST_SKIP() << "curl missing";
  testing::TempHome home;
  testing::ScopedEnv state{"XDG_STATE_HOME", (home.home() + "/state").c_str()};
  testing::FakeNodeConfig c;
  c.port = 0;
  auto node = std::make_unique<testing::FakeServerNode>(c);
  ASSERT_TRUE(node->ok());
  node->set_unanswered("get_dev_x_vpn");
  const std::string host = "127.0.0.1:" + std::to_string(node->port());
  testing::FakeOverlayDevice dev(host, "198.18.0.3", 80);
  ASSERT_TRUE(dev.start());

  TIYM_NET_DM dm;
  ASSERT_TRUE(dm.start_web_svr());
  const std::string params = "{\"host\":\"" + host + "\",\"dev_sn\":\"PAGE\",\"group\":\"7:main\",\"ip_addr\":\"198.18.0.2/24\"}";
  testing::CurlAnswer a = testing::curl_answer(dm.trusted_origin().str() + "/@func/vorn",
                                               {"--data-binary", "{\"cmd\":\"connect\",\"data\":\"" + base64_encode(params).str() + "\"}"});
  ASSERT_EQ(a.body, "OK");
  const std::shared_ptr<TVORN_Cli_class> cli = dm.get_VORN_Cli();
  ASSERT_TRUE(cli && cli->Active());
  ASSERT_TRUE(testing::wait_for([&] {
    const std::shared_ptr<TYQ_Vorn_cli> core = TYQ_Vorn_cli::hold(cli->cli());
    return dev.registered() && core && core->sdn() && core->sdn()->registered();
  }, std::chrono::seconds(30)));

  const size_t n = (std::getenv("QELT_OVERLAY_BIG") != nullptr ? 20u : 2u) << 20;
  const std::string key = "ovlkey0001";
  // On a loaded machine the overlay now and then carries nothing for longer than the
  // connector waits, and the page's connection ends without an answer: such a fetch is
  // tried again, at most three times.
  const auto get = [&] {
    const std::string u = vorn_overlay_esc(base64_encode(dev.url("/bytes/" + std::to_string(n))).str());
    testing::CurlAnswer r;
    for (int i = 0; i < 3 && r.status == 0; ++i) {
      r = testing::curl_answer(dm.trusted_origin().str() + "/@func/vorn?cmd=vudp_http_get&u=" + u + "&h=&ck=" + key +
                                   "&sz=" + std::to_string(n),
                               {"--max-time", "300"});
    }
    return r;
  };
  // The path's first packets may take seconds (the cards learn each other's addresses),
  // longer on a loaded machine than the connector's idle limit: a small fetch opens it.
  const std::string small = vorn_overlay_esc(base64_encode(dev.url("/bytes/10")).str());
  ASSERT_TRUE(testing::wait_for([&] {
    return testing::curl_answer(dm.trusted_origin().str() + "/@func/vorn?cmd=vudp_http_get&u=" + small + "&h=",
                                {"--max-time", "30"})
               .status == 200;
  }, std::chrono::seconds(90)));
  a = get();
  ASSERT_EQ(a.status, 200) << a.status_line;
  EXPECT_EQ(a.body.size(), n);
  EXPECT_TRUE(a.body == testing::mix_http_pattern(n));
  const std::string cache = home.data() + "temp/" + key.substr(3, 2) + "/" + key.substr(5, 2) + "/" + key + ".cah";
  ASSERT_TRUE(testing::wait_for([&] { return testing::read_file(cache).value_or("").size() == n; }));

  // The page's asynchronous call to the device comes back as "async_http".
  (void)testing::take_bus_posts();
  dm.http_async_call(ByteString(json_make({"url", dev.url("/bytes/1000").replace(0, 4, "vuhttp"), "headers", "",
                                           "Data", "", "tagId", "5", "timeout", 30})));
  std::vector<testing::BusPost> posts;
  ASSERT_TRUE(testing::wait_for([&] {
    for (testing::BusPost& p : testing::take_bus_posts()) {
      if (p.cmd == "async_http") posts.push_back(std::move(p));
    }
    return !posts.empty();
  }, std::chrono::seconds(60)));
  EXPECT_EQ(json_get(ByteString(posts[0].param), "tag").str(), "_http_async_5");
  EXPECT_EQ(json_get_int(ByteString(posts[0].param), "p1"), 200);
  // The client hands the body over up to its first zero byte.
  const std::string body = testing::mix_http_pattern(1000);
  EXPECT_EQ(base64_decode(json_get(ByteString(posts[0].param), "p2").view()).str(), body.substr(0, body.find('\0')));

  // The node and the device gone, the facade still on: the cache answers.
  node.reset();
  dev.http().SetActive(false);
  a = get();
  EXPECT_EQ(a.status, 200) << a.status_line;
  EXPECT_TRUE(a.body == testing::mix_http_pattern(n));
  // The core's task folder is the private one, outside the data area.
  EXPECT_EQ(vorn_task_folder().str(), home.home() + "/state/qelt/tasks/");
}

}  // namespace zuv_net_dm_vorn_overlay_net_test
}  // namespace qelt
