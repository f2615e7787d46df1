// The "vorn" route's transfer tasks through the real client core over the overlay on
// loopback: "vudp_download" saves a file from the user-space device, "vudp_upload" sends a
// file to a second device whose card relays to the scripted WebSocket transfer server. Both
// answer at once and report through the page's "on_sdn_cli_event" until the end.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "client/vorn_overlay_rig.h"
#include "foundation/digest/yq_encoder_base64.h"
#include "foundation/digest/yq_encoder_sha1_ex.h"
#include "foundation/json/ex_funcs_json.h"
#include "support/bus_posts.h"
#include "support/mix_http_conn.h"
#include "support/mix_tcp_relay_conn.h"
#include "support/temp_tree.h"
#include "support/wait.h"
#include "support/ws_transfer_peer.h"

namespace qelt {
namespace zuv_net_dm_vorn_overlay_tasks_net_test {

// The "on_sdn_cli_event" texts posted so far, gathered across calls.
struct VornTaskEvents {
  std::vector<std::string> all;
  // The events of `tag` whose text member `member` is `value`.
  size_t count(const std::string& tag, const char* member, const std::string& value) {
    return count_if(tag, [&](const ByteString& j) { return json_get(j, member).str() == value; });
  }
  // The events of `tag` whose "ret" is `ret`.
  size_t count_ret(const std::string& tag, int64_t ret) {
    return count_if(tag, [&](const ByteString& j) { return json_get_int(j, "ret") == ret; });
  }
  template <class Pred>
  size_t count_if(const std::string& tag, Pred pred) {
    for (testing::BusPost& p : testing::take_bus_posts()) {
      if (p.cmd == "on_sdn_cli_event") all.push_back(std::move(p.param));
    }
    size_t n = 0;
    for (const std::string& e : all) {
      const ByteString j(e);
      if (json_get(j, "tag").str() == tag && pred(j)) ++n;
    }
    return n;
  }
  std::string of(const std::string& tag) const {
    std::string s;
    for (const std::string& e : all) {
      if (e.find("\"" + tag + "\"") != std::string::npos) s += "\n" + e.substr(0, 200);
    }
    return s;
  }
};

TEST(VornOverlayTasks, DownloadSavesTheFileAndReportsItsEnd) {
  testing::VornOverlayRig rig;
  if (rig.why == "curl missing") GTEST_SKIP() << rig.why;
  ASSERT_EQ(rig.why, "");
  (void)testing::take_bus_posts();
  testing::TempDir into;
  const std::string save = into / "got.bin";
  const size_t n = 100000;
  const testing::CurlAnswer a = rig.vorn(json_make({"cmd", "vudp_download", "url", rig.dev->url("/bytes/100000"),
                                                    "headers", "", "saveFile", save, "tag", "dl-1"})
                                             .str());
  ASSERT_EQ(a.status, 200) << a.status_line;
  EXPECT_EQ(json_get_int(ByteString(a.body), "ret"), 1) << a.body;
  VornTaskEvents ev;
  ASSERT_TRUE(testing::wait_for([&] { return ev.count("dl-1", "cmd", "download_ok") +
                                             ev.count("dl-1", "cmd", "download_fail") > 0; },
                                std::chrono::seconds(120)))
      << ev.of("dl-1");
  EXPECT_EQ(ev.count("dl-1", "cmd", "download_ok"), 1u) << ev.of("dl-1");
  const std::string saved = testing::read_file(save).value_or("");
  EXPECT_EQ(saved.size(), n);
  EXPECT_TRUE(saved == testing::mix_http_pattern(n));
}

TEST(VornOverlayTasks, UploadSendsTheFileToTheDeviceAndReportsItsEnd) {
  if (!testing::have_websockets()) GTEST_SKIP() << "python3-websockets is missing";
  const int ws_port = testing::WsTransferServer::get().port();
  ASSERT_GT(ws_port, 0);
  testing::VornOverlayRig rig;
  if (rig.why == "curl missing") GTEST_SKIP() << rig.why;
  ASSERT_EQ(rig.why, "");
  // A second device of the group whose HTTP side is the transfer server.
  testing::FakeOverlayDevice sink_dev(rig.host, "198.18.0.4", 81, "7:main",
                                      [ws_port] { return std::make_shared<testing::MixTcpRelayConn>(ws_port); });
  ASSERT_TRUE(sink_dev.start());
  ASSERT_TRUE(testing::wait_for([&] { return sink_dev.registered(); }, std::chrono::seconds(30)));

  testing::TempDir dir;
  const std::string src = dir / "one.bin";
  const std::string body = testing::mix_http_pattern(100000);
  testing::write_file(src, body);
  const std::string sink = dir / "sink-one";
  testing::WsTransferPeer p(R"({"key":"k","sink":")" + sink + "\"}");
  (void)testing::take_bus_posts();
  const testing::CurlAnswer a =
      rig.vorn(json_make({"cmd", "vudp_upload", "url", "ws://198.18.0.4:81/put/d/one.bin", "headers",
                          base64_encode(p.headers("key: k")), "sourFile", src, "tag", "up-1", "offset", 0})
                   .str());
  ASSERT_EQ(a.status, 200) << a.status_line;
  EXPECT_EQ(json_get_int(ByteString(a.body), "ret"), 1) << a.body;
  VornTaskEvents ev;
  ASSERT_TRUE(testing::wait_for([&] { return ev.count_ret("up-1", 113) + ev.count_ret("up-1", 114) > 0; },
                                std::chrono::seconds(120)))
      << ev.of("up-1");
  EXPECT_EQ(ev.count_ret("up-1", 113), 1u) << ev.of("up-1");
  EXPECT_EQ(ev.count_ret("up-1", 110), 1u) << ev.of("up-1");
  EXPECT_EQ(sha256_hex(testing::read_file(sink).value_or("")).str(), sha256_hex(body).str());
  const std::vector<ByteString> q = p.texts("upload_query");
  ASSERT_FALSE(q.empty());
  EXPECT_EQ(json_get(q[0], "efs_dest_url").str(), "/d/one.bin");
}

}  // namespace zuv_net_dm_vorn_overlay_tasks_net_test
}  // namespace qelt
