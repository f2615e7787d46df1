// The "vorn" route's fetch rules over the real overlay: the client core joined to the fake
// node on loopback, the device a second core of the group whose card relays to an HTTP
// server honouring ranges and echoing POSTs. Ranges passed on and never cached, the open
// range from the start cut for a browser and whole for a media library, a POST echoed, and
// cache keys that would leave "temp" writing nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "client/vorn_device_conn.h"
#include "client/vorn_overlay_rig.h"
#include "foundation/digest/yq_encoder_base64.h"
#include "foundation/json/ex_funcs_json.h"
#include "support/mix_http_conn.h"
#include "support/wait.h"

namespace qelt {
namespace zuv_net_dm_vorn_overlay_cases_net_test {

class VornOverlayCases : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig_ = new testing::VornOverlayRig([] { return std::make_shared<testing::VornDeviceConn>(); });
  }
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
  }
  void SetUp() override {
    if (rig().why == "curl missing") GTEST_SKIP() << rig().why;
    ASSERT_EQ(rig().why, "");
  }
  static testing::VornOverlayRig& rig() { return *rig_; }
  static std::string device_range() {
    std::lock_guard<std::mutex> g(testing::vorn_device_seen().m);
    return testing::vorn_device_seen().range;
  }
  // Every file under the home folder outside the data area's "temp".
  static std::set<std::string> files_outside_temp() {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(rig().home.home())) {
      const std::string p = e.path().string();
      if (p.rfind(rig().home.data() + "temp/", 0) == 0) continue;
      if (e.is_regular_file()) out.insert(p);
    }
    return out;
  }

 private:
  static testing::VornOverlayRig* rig_;
};
testing::VornOverlayRig* VornOverlayCases::rig_ = nullptr;

// The device's answers are small: the overlay is slow under the sanitizers, and what the
// route decides shows in the range the device was asked for (the 512 KiB cut itself is
// shown byte for byte over loopback KCP in the route's other fetch tests).
TEST_F(VornOverlayCases, RangesArePassedOnAndNeverCached) {
  const std::string key = "ovrange01";
  const std::string whole = testing::mix_http_pattern(20000);
  testing::CurlAnswer a = rig().get("/bytes/20000", key, 20000, {"-H", "Range: bytes=100-"});
  EXPECT_EQ(a.status, 206) << a.status_line;
  EXPECT_EQ(a.h("x-range"), "bytes=100-");
  EXPECT_TRUE(a.body == whole.substr(100)) << a.body.size();

  // An open range from the start: cut to 512 KiB for a browser, whole for a media library.
  a = rig().get("/bytes/20000", key, 20000, {"-H", "Range: bytes=0-"});
  EXPECT_EQ(device_range(), "bytes=0-524287");
  EXPECT_TRUE(a.body == whole) << a.body.size();
  a = rig().get("/bytes/20000", key, 20000, {"-H", "Range: bytes=0-", "-A", "Lavf/59.27.100"});
  EXPECT_EQ(device_range(), "bytes=0-");
  EXPECT_TRUE(a.body == whole) << a.body.size();
  EXPECT_FALSE(std::filesystem::exists(rig().cache_of(key)));

  // The same key without a range is cached.
  a = rig().get("/bytes/20000", key, 20000);
  EXPECT_EQ(a.status, 200) << a.status_line;
  EXPECT_EQ(device_range(), "");
  EXPECT_TRUE(testing::wait_for([&] {
    return testing::read_file(rig().cache_of(key)).value_or("") == whole;
  }));
}

// The device answers the body it got.
void expect_post_echoed(testing::VornOverlayRig& rig, size_t n) {
  const std::string body = testing::mix_http_pattern(n);
  const std::string url = "http:%2F%2F198.18.0.3:80%2fecho";
  const testing::CurlAnswer a = rig.vorn(
      json_make({"cmd", "vudp_http_post", "url", url, "headers", "", "postData", base64_encode(body)}).str());
  EXPECT_EQ(a.status, 200) << a.status_line;
  EXPECT_TRUE(a.body == body) << a.body.size();
}

TEST_F(VornOverlayCases, PostIsEchoedOverTheOverlay) { expect_post_echoed(rig(), 1000); }

// A body of many KCP segments: the connector must be woken by what arrives on the card
// socket while it sends, or the page's connection ends at its 5 s silence limit.
TEST_F(VornOverlayCases, PostOfManySegmentsIsEchoedOverTheOverlay) { expect_post_echoed(rig(), 20000); }

TEST_F(VornOverlayCases, KeysThatLeaveTempWriteNothing) {
  const std::set<std::string> before = files_outside_temp();
  for (const std::string key : {"..%2F..%2Fx00000", "ab%2F..%2F..%2Fcd", "%252e%252e%252f00"}) {
    const testing::CurlAnswer a = rig().get("/bytes/5000", key, 5000);
    EXPECT_EQ(a.status, 200) << key;
    EXPECT_TRUE(a.body == testing::mix_http_pattern(5000)) << key;
  }
  EXPECT_EQ(files_outside_temp(), before);
  for (const auto& e : std::filesystem::recursive_directory_iterator(rig().home.data() + "temp/")) {
    EXPECT_EQ(e.path().string().find(".."), std::string::npos) << e.path();
    if (e.is_regular_file()) {
      EXPECT_EQ(e.path().extension(), ".cah") << e.path();
    }
  }
}

// The device stands in for another host: its relay reads the kernel sockets its wait
// reports ready and no others. Once a fetch has given it a peer socket, its passes woken by
// the wait's time-out read nothing, and a fetch's run of datagrams ends in at most one
// empty read (a last batch that was exactly full).
TEST_F(VornOverlayCases, TheDeviceRelayReadsOnlyReadySockets) {
  testing::FakeOverlayDevice& dev = *rig().dev;
  const testing::CurlAnswer a = rig().get("/bytes/3000", "ovlrelay01", 3000);
  ASSERT_EQ(a.status, 200);
  EXPECT_TRUE(a.body == testing::mix_http_pattern(3000));
  const int64_t empty = dev.empty_peer_reads();
  const int64_t passes = dev.relay_passes();
  ASSERT_TRUE(testing::wait_for([&] { return dev.relay_passes() >= passes + 10; }));
  EXPECT_LE(dev.empty_peer_reads(), empty + 1);
}

}  // namespace zuv_net_dm_vorn_overlay_cases_net_test
}  // namespace qelt
