/*
 * Downloads one 16 MiB file from a local nginx through the SOCKS proxy with curl, once for each
 * SOCKS variant with and without a user, and compares SHA-256 digests. The cases share one nginx,
 * one proxy and one output path, so they run in turn. The proxy is switched to required
 * authentication only after them, since that setting would carry over into later requests.
 */
#include "overlay/vorn_cli_net_svr_dm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "socks_proxy_server.h"
#include "support/nginx_peer.h"
#include "support/temp_tree.h"

namespace qelt {
namespace vorn_cli_net_svr_dm_net_test {

using socks_test_support::ProxyServer;

std::string sha256_of(const std::string& path) {
  const auto r = testing::run_command({"sha256sum", path});
  // The digest is the first 64 characters of the output, before the file name; shorter output
  // comes back as it is, which the length check in the test catches for the reference file.
  return r.output.substr(0, 64);
}

TEST(SocksProxyConn, CurlThroughEachSocksVersionGetsTheWholeFile) {
  if (!testing::program_on_path("curl")) GTEST_SKIP() << "curl is not installed";
  testing::NginxPeer nginx;
  ASSERT_GT(nginx.port(), 0);
  testing::TempDir dir;
  std::string body(16 << 20, '\0');
  uint32_t x = 12345;
  for (auto& ch : body) {
    // Wraps modulo 2^32 from a fixed seed, so each run sends the same bytes: the first x is
    // 3554416254, giving byte 0xD3. The top byte is taken because the low bits repeat after short
    // periods.
    x = x * 1103515245u + 12345u;
    ch = static_cast<char>(x >> 24);
  }
  nginx.put("big.bin", body);
  testing::write_file(dir.path() + "/want.bin", body);
  const std::string want = sha256_of(dir.path() + "/want.bin");
  ASSERT_EQ(want.size(), 64u);
  ProxyServer proxy;
  ASSERT_GT(proxy.svr.Listen_port(), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/big.bin";
  struct Case {
    const char* option;
    const char* user;  // "" none
  };
  // A user without ':' makes curl ask the terminal for a password: "bob:" is the user id
  // alone, with nothing to ask.
  const Case cases[] = {
      {"--socks4", ""},          {"--socks4", "bob:"},         {"--socks4a", ""},
      {"--socks4a", "bob:"},     {"--socks5", ""},             {"--socks5", "alice:pw"},
      {"--socks5-hostname", ""}, {"--socks5-hostname", "alice:pw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.user);
    const std::string out = dir.path() + "/got.bin";
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60", c.option, proxy.addr()};
    if (*c.user) {
      argv.push_back("--proxy-user");
      argv.push_back(c.user);
    }
    argv.insert(argv.end(), {"-o", out, url});
    const auto r = testing::run_command(argv);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // The file is removed after each case, so a later download that writes nothing cannot match on
    // an earlier one's bytes.
    EXPECT_EQ(sha256_of(out), want);
    ::unlink(out.c_str());
  }
  // With the method required, wrong credentials are refused and right ones pass.
  proxy.handler.set_must_auth(true);
  const auto good = testing::run_command({"curl", "-sS", "--max-time", "60", "--socks5", proxy.addr(),
                                          "--proxy-user", "alice:pw", "-o", "/dev/null", url});
  EXPECT_EQ(good.exit_code, 0) << good.output;
  // Differs from the accepted request in the password and a shorter time limit.
  const auto bad = testing::run_command({"curl", "-sS", "--max-time", "20", "--socks5", proxy.addr(),
                                         "--proxy-user", "alice:no", "-o", "/dev/null", url});
  EXPECT_NE(bad.exit_code, 0);
}

}  // namespace vorn_cli_net_svr_dm_net_test
}  // namespace qelt
