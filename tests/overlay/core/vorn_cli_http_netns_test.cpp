// HTTP over the overlay end to end: the client core's API through the fake server node
// to its tap member, where the kernel holds 198.18.0.1. There our mixed server answers
// KCP and relays each connection to nginx on that namespace's 127.0.0.1, which serves the
// files, a folder listing and a POST echo. Blocking and queued requests, url-list and
// folder downloads. QELT_OVERLAY_BIG=1 downloads bigger files. Needs root.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/digest/yq_encoder_sha1_ex.h"
#include "foundation/json/ex_funcs_json.h"
#include "net/servers/yq_svr_socket_v3.h"
#include "overlay/core/vorn_cli_main_dm.h"
#include "overlay/vorn_cli_netns_core.h"
#include "support/kcp_test_peers.h"
#include "support/mix_tcp_relay_conn.h"
#include "support/nginx_peer.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace qelt {
namespace vorn_cli_http_netns_test {

using vorn_cli_netns_core::CoreNet;
using vorn_cli_netns_core::Ev;

bool big_run() {
  const char* v = std::getenv("QELT_OVERLAY_BIG");
  return v != nullptr && std::string(v) == "1";
}

// The device's side of the road. nginx decodes "%2F" in a path, so "/get/" + the encoded
// remote path finds the file under www/get/; the listing of the remote folder
// "/share/pics" is a file of its own; "/echo" answers the method and the body it got (an
// nginx location hands it on to another, which reads it from a header).
constexpr const char* kNginxExtra =
    "location = /dir2/share/pics { default_type text/plain; try_files /listing.txt =404; }\n"
    "location = /echo { proxy_set_header X-Body $request_body; proxy_pass http://127.0.0.1:$server_port/body; }\n"
    "location = /body { default_type text/plain; return 200 \"$request_method $http_x_body\"; }\n";

class VornHttpRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = net.up(true);
    if (net.skip) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    net.ns.run([&] {
      nginx = std::make_unique<testing::NginxPeer>(kNginxExtra);
      if (!nginx->ok()) return;
      dev = std::make_unique<TYQ_Socket_svr_New_mix>();
      dev->bind_ip = ByteString("198.18.0.1");
      const int target = nginx->port();
      dev->set_ConnClass([target] { return std::make_shared<testing::MixTcpRelayConn>(target); });
      dev->SetActive(true);
    });
    if (!nginx->ok()) GTEST_SKIP() << "nginx did not start";
    ASSERT_GT(dev->Listen_port(), 0);
    base = "198.18.0.1:" + std::to_string(dev->Listen_port());
  }
  void TearDown() override {
    // The core first: its pool's connections end before the device and nginx go.
    if (net.h != nullptr) vorn_cli_close(net.h);
    net.h = nullptr;
    if (dev) net.ns.run([&] { dev->SetActive(false); });
  }

  // The core's events of one type and subtype named `name`, in the order they came.
  std::vector<Ev> events(int32_t type, int32_t subtype, const std::string& name) {
    std::lock_guard<std::mutex> g(net.events.m);
    std::vector<Ev> out;
    for (const Ev& e : net.events.list) {
      if (e.type == type && e.subtype == subtype && e.name == name) out.push_back(e);
    }
    return out;
  }
  // The "cmd" of each download event of `tag`, by the file it names ("" for the folder's own).
  std::map<std::string, std::vector<std::string>> download_cmds(const std::string& tag) {
    std::map<std::string, std::vector<std::string>> by_file;
    for (const Ev& e : events(101, 2, tag)) {
      const ByteString d(e.data);
      EXPECT_EQ(json_get(d, "ev").str(), "download") << e.data;
      EXPECT_EQ(json_get(d, "tag").str(), tag) << e.data;
      by_file[json_get(d, "saveFile").str()].push_back(json_get(d, "cmd").str());
    }
    return by_file;
  }

  // The events so far, each with its time since the first, without progress events.
  std::string timeline() {
    std::lock_guard<std::mutex> g(net.events.m);
    std::string out;
    const int64_t t0 = net.events.list.empty() ? 0 : net.events.list.front().at_msec;
    for (const Ev& e : net.events.list) {
      if (e.data.find("\"download_proc\"") != std::string::npos) continue;
      out += "\n+" + std::to_string(e.at_msec - t0) + " ms " + std::to_string(e.type) + "/" +
             std::to_string(e.subtype) + " " + e.name + " " + e.data.substr(0, 160);
    }
    return out;
  }

  CoreNet net;
  std::unique_ptr<testing::NginxPeer> nginx;
  std::unique_ptr<TYQ_Socket_svr_New_mix> dev;
  std::string base;  // the device's KCP address
  testing::TempDir dir;
};

// A file's events: connected, its start, progress or none, done.
void expect_file_events(const std::vector<std::string>& cmds) {
  ASSERT_GE(cmds.size(), 3u);
  EXPECT_EQ(cmds.front(), "connected");
  EXPECT_EQ(cmds[1], "download_start");
  for (size_t i = 2; i + 1 < cmds.size(); ++i) EXPECT_EQ(cmds[i], "download_proc");
  EXPECT_EQ(cmds.back(), "download_ok");
}

TEST_F(VornHttpRoad, BlockingAndQueuedRequests) {
  // UTF-8 text comes back in code page 936.
  nginx->put("hello.txt", "hi \xE4\xBD\xA0\xE5\xA5\xBD");
  const std::string hello = "http://" + base + "/hello.txt";
  const char* got = vudp_http_get(net.h, hello.c_str(), "", 20);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(std::string(got), "hi \xC4\xE3\xBA\xC3");
  const std::string echo = "http://" + base + "/echo";
  const std::string form = "a=1&b=2";
  got = vudp_http_post(net.h, echo.c_str(), "", form.data(), static_cast<int32_t>(form.size()), 20);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(std::string(got), "POST a=1&b=2");

  // Queued: "vuhttp" in any case and "uhttp" are carried over KCP to the same address.
  EXPECT_EQ(vudp_http_async(net.h, "GET", ("VuHttp://" + base + "/hello.txt").c_str(), "", "", "tag-get", 20), 1);
  EXPECT_EQ(vudp_http_async(net.h, "post", ("uhttp://" + base + "/echo").c_str(), "", "x=9", "tag-post", 20), 1);
  EXPECT_EQ(vudp_http_async(net.h, "get", ("vuhttp://" + base + "/missing").c_str(), "", "", "tag-404", 20), 1);
  const std::string params = R"({"url":"uhttp://)" + base + R"(/echo","postData":"j=2","timeout":20})";
  EXPECT_EQ(vudp_http_async2(net.h, params.c_str()), 1);
  ASSERT_TRUE(testing::wait_for([&] { return net.events.count(20, 200) == 3 && net.events.count(20, 404) == 1; },
                                std::chrono::seconds(60)));
  struct Case {
    const char* tag;
    int32_t code;
    std::string body;
  } cases[] = {{"tag-get", 200, "hi \xE4\xBD\xA0\xE5\xA5\xBD"},
               {"tag-post", 200, "POST x=9"},
               {"", 200, "POST j=2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    const std::vector<Ev> e = events(20, c.code, c.tag);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].data, c.body);
  }
  const std::vector<Ev> missing = events(20, 404, "tag-404");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_NE(missing[0].data.find("404"), std::string::npos);
}

TEST_F(VornHttpRoad, UrlListAndFolderDownloads) {
  // By default each file fits in one KCP receive window (512 segments of 1340 bytes), which
  // keeps the four downloads short on a loaded two-core machine under the sanitizers.
  const size_t big = big_run() ? size_t{64} << 20 : 600'000;
  const std::string one = testing::pattern(big, 83), two = testing::pattern(300'001, 84);
  nginx->put("get/one.bin", one);
  std::filesystem::create_directories(nginx->root() + "/get/share/pics/sub");
  nginx->put("get/share/pics/two.bin", two);
  nginx->put("get/share/pics/sub/three.bin", one);
  // A name whose code-page-936 form has 0x5C as a second byte (9C 5C): saved under its own
  // name, not split at that byte.
  const std::string thin = testing::pattern(5'000, 85);
  nginx->put("get/share/pics/sub/\xE6\xB7\xBA.txt", thin);
  // The first field is the service's; a line without a path is skipped.
  nginx->put("listing.txt",
             "1,/share/pics/two.bin\r\n2, /share/pics/sub/three.bin\nnothing\n3,/share/pics/sub/\xE6\xB7\xBA.txt\n");

  // A url list: a JSON array with a blank after its comma, saved into a folder.
  const std::string list = R"([")" + std::string("http://") + base + R"(/get/one.bin", "http://)" + base +
                           R"(/get/share%2Fpics%2Ftwo.bin"])";
  const std::string into = dir / "list/";
  EXPECT_EQ(vudp_http_download(net.h, list.c_str(), "", into.c_str(), "tag-list"), 1);
  // A remote folder into a local one of another name.
  const std::string folder = dir / "mine";
  const std::string remote = "PATH@http://" + base + "/get/share%2Fpics";
  EXPECT_EQ(vudp_http_download(net.h, remote.c_str(), "", folder.c_str(), "tag-dir"), 1);

  auto done = [&](const std::string& tag, size_t files) {
    size_t ok = 0, failed = 0;
    for (const auto& [file, cmds] : download_cmds(tag)) {
      for (const std::string& c : cmds) {
        ok += c == "download_ok" ? 1 : 0;
        failed += c == "download_fail" ? 1 : 0;
      }
    }
    return ok + failed >= files;
  };
  ASSERT_TRUE(testing::wait_for([&] { return done("tag-list", 2) && done("tag-dir", 3); },
                                std::chrono::seconds(big_run() ? 600 : 120)))
      << timeline();

  struct File {
    std::string path;
    const std::string& body;
  } files[] = {{into + "one.bin", one},
               {into + "two.bin", two},
               {folder + "/two.bin", two},
               {folder + "/sub/three.bin", one},
               {folder + "/sub/\xE6\xB7\xBA.txt", thin}};
  for (const File& f : files) {
    SCOPED_TRACE(f.path);
    const std::string saved = testing::read_file(f.path).value_or("");
    EXPECT_EQ(saved.size(), f.body.size());
    EXPECT_EQ(sha256_hex(saved).str(), sha256_hex(f.body).str());
  }

  const auto list_events = download_cmds("tag-list");
  EXPECT_EQ(list_events.size(), 2u);
  for (const auto& [file, cmds] : list_events) {
    SCOPED_TRACE(file);
    expect_file_events(cmds);
  }
  // The folder: its start, then "path_info" before any file's own events, then the files.
  const std::vector<Ev> dir_events = events(101, 2, "tag-dir");
  ASSERT_GE(dir_events.size(), 2u);
  EXPECT_EQ(json_get(ByteString(dir_events[0].data), "cmd").str(), "task_start");
  EXPECT_EQ(json_get(ByteString(dir_events[0].data), "url").str(), remote.substr(5));
  EXPECT_EQ(json_get(ByteString(dir_events[1].data), "cmd").str(), "path_info");
  EXPECT_EQ(json_get_int(ByteString(dir_events[1].data), "file_count"), 3);
  auto dir_cmds = download_cmds("tag-dir");
  EXPECT_EQ(dir_cmds[""], (std::vector<std::string>{"task_start", "path_info"}));
  dir_cmds.erase("");
  EXPECT_EQ(dir_cmds.size(), 3u);
  for (const auto& [file, cmds] : dir_cmds) {
    SCOPED_TRACE(file);
    expect_file_events(cmds);
  }
}

}  // namespace vorn_cli_http_netns_test
}  // namespace qelt
