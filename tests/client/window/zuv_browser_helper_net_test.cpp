#include <gtest/gtest.h>

#include <string>

#include "client/window/zuv_browser_helper.h"
#include "overlay/services/yq_tcp_debugsvr.h"
#include "support/debugsvr_sink.h"
#include "support/scope_exit.h"
#include "support/wait.h"

namespace qelt {
namespace zuv_browser_helper_net_test {

TEST(ZuvJsLogRemote, PageLinesAlsoGoToTheRemoteLogWhenOneIsSet) {
  testing::DebugsvrSink sink;
  const auto done = testing::ScopeExit([] {
    TYQ_debugsvr_cli::release_instance();
    set_web_js_log_sink(nullptr);
  });
  std::string local;
  set_web_js_log_sink([&](std::string_view tag, std::string_view text) { local = std::string(tag) + " " + std::string(text); });
  auto c = TYQ_debugsvr_cli::init_connect(sink.host(), nullptr);
  ASSERT_TRUE(sink.accept_one());
  ASSERT_TRUE(testing::wait_for([&] { return c->Connected(); }));
  log_js_alert("ERR page failed");
  const std::string f = sink.read_line_frame();
  ASSERT_GE(f.size(), 8u);
  EXPECT_EQ(f.substr(0, 5), std::string("\x92\x38\x43\x02\x01", 5));
  EXPECT_NE(f.find(" [WEB-JS-ERR] ERR page failed"), std::string::npos) << f;
  EXPECT_EQ(local, "WEB-JS-ERR ERR page failed");
}

}  // namespace zuv_browser_helper_net_test
}  // namespace qelt
