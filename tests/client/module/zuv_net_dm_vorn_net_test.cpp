// The "vorn" route's fetches over the module's own web server, read with curl. The client
// behind the facade is the fake one whose card hands out loopback datagram sockets, so the
// connectors speak KCP to a device on 127.0.0.1: what the route decides (cache, range,
// headers, hand-over) shows end to end without an overlay between.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client/fake_vorn_client.h"
#include "client/module/zuv_net_dm.h"
#include "client/temp_home.h"
#include "client/vorn_device_conn.h"
#include "foundation/digest/yq_encoder_base64.h"
#include "foundation/json/ex_funcs_json.h"
#include "net/servers/yq_svr_socket_v3.h"
#include "support/bus_posts.h"
#include "support/curl_answer.h"
#include "support/mix_http_conn.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace qelt {
namespace zuv_net_dm_vorn_net_test {

class VornFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::program_on_path("curl")) GTEST_SKIP() << "curl missing";
    testing::g_fake = &fake;
    fake.kernel_sockets = true;
    dev.bind_ip = ByteString("127.0.0.1");
    dev.set_ConnClass([] { return std::make_shared<testing::VornDeviceConn>(); });
    dev.SetActive(true);
    ASSERT_GT(dev.Listen_port(), 0);
    dm = std::make_unique<testing::FakeVornDm>();
    ASSERT_TRUE(dm->start_web_svr());
    ASSERT_EQ(vorn("{\"cmd\":\"connect\",\"data\":\"" + base64_encode(std::string("p")).str() + "\"}").body, "OK");
  }
  void TearDown() override {
    dm.reset();
    dev.SetActive(false);
    std::vector<void*> t;
    TVORN_Cli_class::load_vorn_static_link(vorn_cli_static_link_table(t));
    testing::g_fake = nullptr;
    (void)testing::take_bus_posts();
  }
  testing::CurlAnswer vorn(const std::string& body) {
    const std::string file = files.path() + "/body." + std::to_string(++bodies);
    testing::write_file(file, body);
    return testing::curl_answer(dm->trusted_origin().str() + "/@func/vorn", {"--data-binary", "@" + file});
  }
  // A GET of the device's path through the route's query form, with curl's extra arguments.
  testing::CurlAnswer get(const std::string& path, const std::string& key, int64_t sz,
                          const std::vector<std::string>& extra = {}, const std::string& page_headers = "") {
    const std::string u = base64_encode("http://127.0.0.1:" + std::to_string(dev.Listen_port()) + path).str();
    const std::string h = base64_encode(page_headers).str();
    std::vector<std::string> args = extra;
    args.insert(args.end(), {"--max-time", "120"});
    return testing::curl_answer(dm->trusted_origin().str() + "/@func/vorn?cmd=vudp_http_get&u=" + esc(u) + "&h=" +
                                    esc(h) + "&ck=" + key + "&sz=" + std::to_string(sz),
                                args);
  }
  static std::string esc(const std::string& b64) {
    std::string r;
    for (const char c : b64) {
      if (c == '+') r += "%2B";
      else if (c == '/') r += "%2F";
      else if (c == '=') r += "%3D";
      else r += c;
    }
    return r;
  }
  std::string cache_of(const std::string& key) const {
    return home.data() + "temp/" + key.substr(3, 2) + "/" + key.substr(5, 2) + "/" + key + ".cah";
  }
  // Every file under the home folder outside the data area's "temp".
  std::set<std::string> files_outside_temp() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(home.home())) {
      const std::string p = e.path().string();
      if (p.rfind(home.data() + "temp/", 0) == 0) continue;
      if (e.is_regular_file()) out.insert(p);
    }
    return out;
  }

  testing::TempHome home;
  testing::TempDir files;
  int bodies = 0;
  testing::FakeClient fake;
  TYQ_Socket_svr_New_mix dev;
  std::unique_ptr<testing::FakeVornDm> dm;
};

TEST_F(VornFetch, GetStreamsTheBodyAndTheCacheThenAnswersWithoutTheDevice) {
  const size_t n = 2u << 20;
  const std::string key = "abcdefgh12";
  testing::CurlAnswer a = get("/bytes/" + std::to_string(n), key, static_cast<int64_t>(n));
  ASSERT_EQ(a.status, 200) << a.status_line;
  EXPECT_EQ(a.body.size(), n);
  EXPECT_TRUE(a.body == testing::mix_http_pattern(n));
  ASSERT_TRUE(testing::wait_for([&] { return testing::read_file(cache_of(key)).value_or("").size() == n; }));
  EXPECT_TRUE(testing::read_file(cache_of(key)).value_or("") == a.body);

  dev.SetActive(false);
  a = get("/bytes/" + std::to_string(n), key, static_cast<int64_t>(n));
  EXPECT_EQ(a.status, 200) << a.status_line;
  EXPECT_TRUE(a.body == testing::mix_http_pattern(n));
  // Asked for more than the file holds, the cache is not enough; with the device gone
  // nothing whole comes back.
  a = get("/bytes/" + std::to_string(n), key, static_cast<int64_t>(n) + 1);
  EXPECT_NE(a.body.size(), n);
}

TEST_F(VornFetch, RangesArePassedAndNeverCached) {
  const std::string key = "rangekey1";
  testing::CurlAnswer a = get("/bytes/1000000", key, 1000000, {"-H", "Range: bytes=100-"});
  EXPECT_EQ(a.status, 206) << a.status_line;
  EXPECT_EQ(a.h("x-range"), "bytes=100-");
  EXPECT_TRUE(a.body == testing::mix_http_pattern(1000000).substr(100));
  EXPECT_FALSE(std::filesystem::exists(cache_of(key)));

  // An open range from the start is cut for a browser, whole for a media library.
  a = get("/bytes/1000000", key, 1000000, {"-H", "Range: bytes=0-"});
  EXPECT_EQ(a.h("x-range"), "bytes=0-524287");
  EXPECT_EQ(a.body.size(), 524288u);
  a = get("/bytes/1000000", key, 1000000, {"-H", "Range: bytes=0-", "-A", "Lavf/59.27.100"});
  EXPECT_EQ(a.h("x-range"), "bytes=0-");
  EXPECT_EQ(a.body.size(), 1000000u);
  EXPECT_FALSE(std::filesystem::exists(cache_of(key)));

  // A Referer (of the page's own origin) holding "orange" is no range: the body is cached.
  a = get("/bytes/1000", key, 1000, {"-H", "Referer: " + dm->trusted_origin().str() + "/orange.html"});
  EXPECT_EQ(a.status, 200) << a.status_line;
  EXPECT_EQ(a.body.size(), 1000u);
  EXPECT_EQ(a.h("x-range"), "");
  EXPECT_TRUE(testing::wait_for([&] { return std::filesystem::exists(cache_of(key)); }));
}

TEST_F(VornFetch, FfprobeGetsItsOpenRangeWhole) {
  if (!testing::program_on_path("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  const std::string u = base64_encode("http://127.0.0.1:" + std::to_string(dev.Listen_port()) + "/bytes/700000").str();
  const std::string url = dm->trusted_origin().str() + "/@func/vorn?cmd=vudp_http_get&u=" + esc(u) + "&h=&ck=x&sz=0";
  {
    std::lock_guard<std::mutex> g(testing::vorn_device_seen().m);
    testing::vorn_device_seen().range = "none yet";
  }
  // The pattern is no media: ffprobe fails to read it, after asking for it from the start.
  (void)testing::run_command({"ffprobe", "-v", "quiet", "-rw_timeout", "30000000", url}, false);
  testing::VornDeviceSeen& seen = testing::vorn_device_seen();
  std::lock_guard<std::mutex> g(seen.m);
  // The device sees the client's own agent; ffprobe's reached only the route, which left
  // the range whole for it (a browser's would have been cut to 512 KiB).
  EXPECT_EQ(seen.range, "bytes=0-");
}

TEST_F(VornFetch, KeysThatLeaveTempWriteNothing) {
  const std::set<std::string> before = files_outside_temp();
  for (const std::string key : {"..%2F..%2Fx00000", "ab%2F..%2F..%2Fcd", "%252e%252e%252f00", "abcde"}) {
    const testing::CurlAnswer a = get("/bytes/5000", key, 5000);
    EXPECT_EQ(a.status, 200) << key;
    EXPECT_EQ(a.body.size(), 5000u) << key;
  }
  EXPECT_EQ(files_outside_temp(), before);
  size_t cached = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(home.data() + "temp/")) {
    cached += e.is_regular_file() ? 1 : 0;
  }
  EXPECT_EQ(cached, 0u);
}

TEST_F(VornFetch, PostIsEchoedAndAGetWithoutUrlAnswersErrorUrl) {
  const std::string body(300000, 'q');
  const std::string url = "http:%2F%2F127.0.0.1:" + std::to_string(dev.Listen_port()) + "%2fecho";
  testing::CurlAnswer a = vorn(json_make({"cmd", "vudp_http_post", "url", url, "headers", "", "postData",
                                          base64_encode(body)}).str());
  EXPECT_EQ(a.status, 200) << a.status_line;
  EXPECT_TRUE(a.body == body) << a.body.size();
  a = testing::curl_answer(dm->trusted_origin().str() + "/@func/vorn?cmd=vudp_http_get&ck=abcdefgh&sz=5");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "ERROR:URL");
}

TEST_F(VornFetch, AsyncCallThroughTheClientComesBackAsAsyncHttp) {
  (void)testing::take_bus_posts();
  dm->http_async_call(ByteString(json_make({"url", "vuhttp://dev/x", "headers", "H: 1", "Data", "d", "tagId", "42",
                                            "timeout", 9})));
  EXPECT_EQ(fake.calls.back(), "async|POST|vuhttp://dev/x|H: 1|d|42|9");
  const std::vector<testing::BusPost> posts = testing::take_bus_posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].cmd, "async_http");
  EXPECT_EQ(json_get(ByteString(posts[0].param), "tag").str(), "_http_async_42");
  EXPECT_EQ(json_get_int(ByteString(posts[0].param), "p1"), 200);
  EXPECT_EQ(base64_decode(json_get(ByteString(posts[0].param), "p2").view()).str(), "async body");
}

}  // namespace zuv_net_dm_vorn_net_test
}  // namespace qelt
