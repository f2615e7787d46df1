// The demo service as a program: it seeds a data area and prints its ready line; the
// client's service data module on that area then does what the start page does through
// its routes (sign-in, "connect", the local proxy with the device's key, a port mapping
// over "usocks6://") and curl fetches both pages: the mapped port's over the overlay (the
// node relays it), the SOCKS one straight from the demo's web endpoint. SIGTERM ends the
// demo with 0. Bad starts give one "qelt-demo: " line and a non-zero exit.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/module/zuv_net_dm.h"
#include "client/temp_home.h"
#include "foundation/digest/yq_encoder_base64.h"
#include "foundation/digest/yq_encoder_sha1_ex.h"
#include "foundation/json/ex_funcs_json.h"
#include "support/bus_posts.h"
#include "support/curl_answer.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace qelt {
namespace qelt_demo_service_net_test {

std::string demo_program() {
  const char* bin = std::getenv("QELT_BINARY_DIR");
  return bin ? std::string(bin) + "/tools/qelt_demo_service" : std::string();
}

std::string field(const std::string& json, const char* key) { return json_get(ByteString(json), key).str(); }
int64_t int_field(const std::string& json, const char* key) { return json_get_int(ByteString(json), key); }

// The first line of the demo's output that begins with prefix, waiting up to limit; the
// lines before it are kept in seen.
std::string line_with(testing::Child& demo, const std::string& prefix, std::string& seen,
                      std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    const std::string line = demo.read_line(std::chrono::seconds(5));
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    if (!line.empty()) seen += line + "\n";
  }
  return {};
}

std::string status_of(const std::string& ready) { return testing::curl_answer(field(ready, "status_url")).body; }

// How often the member dev_sn has asked the node for its group list.
int64_t group_asks(const std::string& ready, const char* dev_sn) {
  return int_field(field(status_of(ready), "group_asks"), dev_sn);
}

TEST(QeltDemoService, SeedsTheAreaAndServesTheClientOverTheOverlayAndDirect) {
  if (!testing::program_on_path("curl")) GTEST_SKIP() << "curl missing";
  ASSERT_TRUE(std::filesystem::exists(demo_program())) << demo_program();
  testing::TempHome home;
  testing::ScopedEnv state{"XDG_STATE_HOME", (home.home() + "/state").c_str()};
  const std::string area = home.data();
  testing::Child demo({demo_program(), "--area", area});
  ASSERT_TRUE(demo.started());
  std::string seen;
  const std::string ready = line_with(demo, "qelt-demo ready ", seen, std::chrono::seconds(120));
  ASSERT_FALSE(ready.empty()) << seen;

  // The area names the demo's endpoints and its own pack.
  const std::string index = testing::read_file(area + "conf/index.json").value_or("");
  const std::string base = field(index, "baseUrl");
  EXPECT_EQ(field(ready, "status_url"), base + "demo/status");
  EXPECT_EQ(field(index, "loginUrl"), "$base$api/login");
  const std::string pack = field(index, "ui_pack_file");
  ASSERT_FALSE(pack.empty());
  EXPECT_TRUE(testing::read_file(area + pack) ==
              testing::read_file(std::string(std::getenv("QELT_BINARY_DIR")) + "/tools/qelt_demo_start.wpk"));
  const std::string demo_json = testing::read_file(area + "demo.json").value_or("");
  EXPECT_EQ(int_field(demo_json, "map_port"), int_field(ready, "map_port"));
  EXPECT_EQ(field(ready, "data_area"), area);

  // What the start page does, through the module's routes.
  TIYM_NET_DM dm;
  ASSERT_TRUE(dm.start_web_svr());
  const std::string origin = dm.trusted_origin().str();
  const auto post = [&](const std::string& route, const std::string& body) {
    return testing::curl_answer(origin + "/@func/" + route, {"--data-binary", body, "--max-time", "60"}).body;
  };
  const std::string signin = post("dologin", json_make({"mode", "zvlogin", "user", field(demo_json, "user"), "pass",
                                                        field(demo_json, "pass")}).str());
  ASSERT_EQ(int_field(signin, "ret"), 1) << signin;
  (void)testing::take_bus_posts();
  ASSERT_EQ(post("vorn", json_make({"cmd", "connect", "data", field(signin, "vorn")}).str()), "OK");
  // Joined: the node took the client's registration and the client heard it signed in.
  bool login_ok = false;
  EXPECT_TRUE(testing::wait_for([&] {
    for (const testing::BusPost& p : testing::take_bus_posts()) {
      login_ok = login_ok || (p.cmd == "on_sdn_cli_event" && p.param.find("login_ok") != std::string::npos);
    }
    return login_ok && status_of(ready).find("\"qelt-demo-page\"") != std::string::npos;
  }, std::chrono::seconds(90))) << status_of(ready);
  // The client asks for its group list a few seconds after signing in; the node answers
  // with the address the client was given, which the rest of the test goes on using.
  ASSERT_TRUE(testing::wait_for_every(testing::kProgramPoll, [&] { return group_asks(ready, "qelt-demo-page") >= 1; },
                                      std::chrono::seconds(60)))
      << status_of(ready);
  const auto group_asked = std::chrono::steady_clock::now();

  const auto vorn_cmd = [&](const std::string& name, const std::string& params) {
    return post("vorn", json_make({"cmd", "vorn_cmd", "data", name + " " + base64_encode(params).str()}).str());
  };
  (void)vorn_cmd("set_ens_uplink_key", base64_encode(field(signin, "device_key")).str());
  const std::string ens = vorn_cmd("start_ens", "");
  const int64_t socks_port = int_field(ens, "listen_port");
  ASSERT_GT(socks_port, 0) << ens;
  EXPECT_EQ(field(ens, "uplink"), base64_encode(field(signin, "device_key")).str());
  const int64_t map_port = int_field(ready, "map_port");
  (void)vorn_cmd("portmap_update", "[{\"local_port\":" + std::to_string(map_port) + ",\"dev_ip\":\"usocks6://" +
                                       field(signin, "device_key") + "\",\"dest_host\":\"" +
                                       field(signin, "device_host") + "\",\"enabled\":1}]");
  EXPECT_EQ(vorn_cmd("portmap_state", std::to_string(map_port)), "{\"ret\":1}");

  // The mapped port crosses the overlay to the device's page.
  const std::string device_page = testing::curl_answer(field(ready, "device_page_url")).body;
  ASSERT_EQ(sha256_hex(device_page).str(), field(ready, "map_sha256"));
  const int64_t relayed_before = int_field(status_of(ready), "relayed");
  testing::CurlAnswer mapped;
  // The first packets over the cards may take a while on a loaded machine.
  EXPECT_TRUE(testing::wait_for_every(testing::kProgramPoll, [&] {
    mapped = testing::curl_answer(field(ready, "map_url"), {"--max-time", "30"});
    return mapped.status == 200;
  }, std::chrono::seconds(120)));
  EXPECT_TRUE(mapped.body == device_page) << mapped.body;
  const std::string after_map = status_of(ready);
  EXPECT_GT(int_field(after_map, "relayed"), relayed_before) << after_map;

  // The SOCKS proxy serves the demo's page directly: the device is not asked.
  const int64_t device_hits = int_field(after_map, "device_page_hits");
  const int64_t socks_hits = int_field(after_map, "socks_page_hits");
  const testing::CurlAnswer direct = testing::curl_answer(
      field(ready, "socks_url"), {"--max-time", "30", "--socks5-hostname", "127.0.0.1:" + std::to_string(socks_port)});
  EXPECT_EQ(direct.status, 200);
  EXPECT_EQ(sha256_hex(direct.body).str(), field(ready, "socks_sha256"));
  const std::string after_socks = status_of(ready);
  EXPECT_EQ(int_field(after_socks, "socks_page_hits"), socks_hits + 1) << after_socks;
  EXPECT_EQ(int_field(after_socks, "device_page_hits"), device_hits) << after_socks;

  // Both members took their answers: neither asks again when the 12 s repeat would be due.
  const auto repeat_due = group_asked + std::chrono::seconds(14);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(repeat_due - std::chrono::steady_clock::now());
  EXPECT_FALSE(testing::wait_for_every(testing::kProgramPoll, [&] { return group_asks(ready, "qelt-demo-page") > 1; },
                                       std::max(left, std::chrono::milliseconds(0))));
  const std::string at_end = status_of(ready);
  EXPECT_EQ(int_field(field(at_end, "group_asks"), "qelt-demo-page"), 1) << at_end;
  EXPECT_EQ(int_field(field(at_end, "group_asks"), "qelt-demo-device"), 1) << at_end;

  ::kill(demo.pid(), SIGTERM);
  const std::string rest = demo.read_to_end();
  EXPECT_EQ(demo.wait(), 0) << seen << rest;
  EXPECT_EQ(rest.find("Sanitizer"), std::string::npos) << rest;
}

TEST(QeltDemoService, ABadStartSaysWhyOnOneLine) {
  ASSERT_TRUE(std::filesystem::exists(demo_program())) << demo_program();
  testing::TempDir dir;
  testing::write_file(dir.path() + "/file", "x");
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  const Case cases[] = {
      {{}, 2},
      {{"--area"}, 2},
      {{"--area", dir.path() + "/a", "--extra"}, 2},
      {{"--area", dir.path() + "/a", "--pack", dir.path() + "/no-such.wpk"}, 1},
      // The area cannot be made below a file.
      {{"--area", dir.path() + "/file/a"}, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {demo_program()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const testing::CommandResult r = testing::run_command(args);
    EXPECT_EQ(r.exit_code, c.code) << r.output;
    EXPECT_EQ(r.output.rfind("qelt-demo: ", 0), 0u) << r.output;
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
  }
}

}  // namespace qelt_demo_service_net_test
}  // namespace qelt
