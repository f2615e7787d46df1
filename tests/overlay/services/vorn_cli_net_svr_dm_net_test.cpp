#include "overlay/services/vorn_cli_net_svr_dm.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "foundation/system/posix_io.h"
#include "overlay/half_close_peer.h"
#include "overlay/services/yq_socks_cli.h"
#include "overlay/socks_proxy_server.h"
#include "support/nginx_peer.h"
#include "support/scope_exit.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"

namespace qelt {
namespace vorn_cli_net_svr_dm_net_test {

using socks_test_support::ProxyServer;

std::string sha256_of(const std::string& path) {
  const auto r = testing::run_command({"sha256sum", path});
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
    EXPECT_EQ(sha256_of(out), want);
    ::unlink(out.c_str());
  }
  // With the method required, wrong credentials are refused and right ones pass.
  proxy.handler.set_must_auth(true);
  const auto good = testing::run_command({"curl", "-sS", "--max-time", "60", "--socks5", proxy.addr(),
                                          "--proxy-user", "alice:pw", "-o", "/dev/null", url});
  EXPECT_EQ(good.exit_code, 0) << good.output;
  const auto bad = testing::run_command({"curl", "-sS", "--max-time", "20", "--socks5", proxy.addr(),
                                         "--proxy-user", "alice:no", "-o", "/dev/null", url});
  EXPECT_NE(bad.exit_code, 0);
}

std::string patterned_bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (auto& ch : s) {
    seed = seed * 1103515245u + 12345u;
    ch = static_cast<char>(seed >> 24);
  }
  return s;
}

// A SOCKS 5 client that ends its sending side and waits for the answer gets all of it:
// over the direct TCP uplink the destination sees the end; over a KCP uplink (a second
// proxy reached with the variant, which carries no end of stream) the client's connection
// stays open for the answer until the uplink ends.
TEST(SocksProxyConnHalfClose, ClientEndsFirstAndGetsTheWholeAnswer) {
  testing::TempDir dir;
  const std::string request = patterned_bytes(64 << 10, 41);
  const std::string answer = patterned_bytes(1 << 20, 42);
  testing::write_file(dir.path() + "/answer.bin", answer);
  ProxyServer back;  // the KCP uplink's far end
  ASSERT_GT(back.svr.Listen_port(), 0);
  ProxyServer front;
  ASSERT_GT(front.svr.Listen_port(), 0);
  const std::string kcp_url = "usocks6://127.0.0.1:" + std::to_string(back.svr.Listen_port());
  front.svr.SetActive(false);
  std::atomic<bool> over_kcp{false};
  front.handler.on_create_uplink_socket = [&](TYQ_Socks_svr_handler_conn&, const ByteString&)
      -> std::shared_ptr<ISocks_uplink_socket> {
    if (!over_kcp.load()) return nullptr;
    auto u = std::make_shared<TYQ_Socks_uplink_mix_conn>();
    u->set_socks_url(kcp_url);
    return u;
  };
  front.svr.SetActive(true);
  ASSERT_GT(front.svr.Listen_port(), 0);
  struct Case {
    bool over_kcp;
    const char* mode;
  };
  for (const Case& c : {Case{false, "after_eof"}, Case{true, "after_n"}}) {
    SCOPED_TRACE(c.over_kcp ? "KCP uplink" : "TCP uplink");
    over_kcp.store(c.over_kcp);
    overlay_test_support::HalfCloseDest dest(c.mode, request.size(), dir.path() + "/answer.bin");
    ASSERT_GT(dest.port(), 0);
    const int fd = testing::connect_loopback(front.svr.Listen_port());
    ASSERT_GE(fd, 0);
    testing::ScopeExit close_fd_([&] { close_fd(fd); });
    ASSERT_TRUE(overlay_test_support::socks5_connect(fd, dest.port()));
    const std::string got = overlay_test_support::request_then_shut(fd, request);
    EXPECT_EQ(got.size(), answer.size());
    EXPECT_TRUE(got == answer);
    EXPECT_EQ(dest.report(), overlay_test_support::HalfCloseDest::report_of(request));
  }
}

// The destination sends 4 MiB and closes at once; the KCP uplink ends long before the slow
// SOCKS client has read the answer, and the client still gets all of it, then the end.
TEST(SocksProxyConnHalfClose, DestinationClosesAtOnceAndASlowClientOverKcpGetsTheWholeAnswer) {
  testing::TempDir dir;
  const std::string answer = patterned_bytes(4 << 20, 43);
  testing::write_file(dir.path() + "/answer.bin", answer);
  ProxyServer back;  // the KCP uplink's far end
  ASSERT_GT(back.svr.Listen_port(), 0);
  ProxyServer front;
  const std::string kcp_url = "usocks6://127.0.0.1:" + std::to_string(back.svr.Listen_port());
  front.svr.SetActive(false);
  front.handler.on_create_uplink_socket = [&](TYQ_Socks_svr_handler_conn&, const ByteString&)
      -> std::shared_ptr<ISocks_uplink_socket> {
    auto u = std::make_shared<TYQ_Socks_uplink_mix_conn>();
    u->set_socks_url(kcp_url);
    return u;
  };
  // The proxy's output holds little of the answer, so most of what is unread at the
  // uplink's end waits in the uplink.
  front.svr.HighWaterMark.store(256 << 10);
  front.svr.SetActive(true);
  ASSERT_GT(front.svr.Listen_port(), 0);
  overlay_test_support::HalfCloseDest dest("after_n", 0, dir.path() + "/answer.bin");
  ASSERT_GT(dest.port(), 0);
  const int fd = overlay_test_support::connect_small_window(front.svr.Listen_port());
  ASSERT_GE(fd, 0);
  testing::ScopeExit close_fd_([&] { close_fd(fd); });
  ASSERT_TRUE(overlay_test_support::socks5_connect(fd, dest.port()));
  const std::string got = overlay_test_support::read_slowly_to_eof(fd);
  EXPECT_EQ(got.size(), answer.size());
  EXPECT_EQ(sha256_hex(got).str(), sha256_hex(answer).str());
  EXPECT_EQ(dest.report(), overlay_test_support::HalfCloseDest::report_of(""));
}

// The destination answers and ends first; the SOCKS client reads to that end, then sends
// 1 MiB, which reaches the destination whole, and the session closes once both have ended.
TEST(SocksProxyConnHalfClose, DestinationEndsFirstAndTheClientsLaterBytesArrive) {
  testing::TempDir dir;
  const std::string answer = patterned_bytes(256 << 10, 51);
  const std::string later = patterned_bytes(1 << 20, 52);
  testing::write_file(dir.path() + "/answer.bin", answer);
  ProxyServer proxy;
  ASSERT_GT(proxy.svr.Listen_port(), 0);
  overlay_test_support::HalfCloseDest dest("first", 0, dir.path() + "/answer.bin");
  ASSERT_GT(dest.port(), 0);
  const int fd = testing::connect_loopback(proxy.svr.Listen_port());
  ASSERT_GE(fd, 0);
  testing::ScopeExit close_fd_([&] { close_fd(fd); });
  ASSERT_TRUE(overlay_test_support::socks5_connect(fd, dest.port()));
  bool sent = false;
  const std::string got = overlay_test_support::read_then_send(fd, later, sent);
  EXPECT_TRUE(got == answer);
  EXPECT_TRUE(sent);
  EXPECT_EQ(dest.report(), overlay_test_support::HalfCloseDest::report_of(later));
  EXPECT_TRUE(testing::sees_eof(fd));
}

// A client that ends its stream in the middle of the handshake is closed at once: what the
// handshake waits for cannot come.
TEST(SocksProxyConnHalfClose, EndInTheHandshakeCloses) {
  ProxyServer proxy;
  ASSERT_GT(proxy.svr.Listen_port(), 0);
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {{"nothing", ""},
                        {"half a greeting", std::string("\x05\x02\x00", 3)},
                        {"a greeting, no request", std::string("\x05\x01\x00", 3)},
                        {"half a request", std::string("\x05\x01\x00\x05\x01\x00\x01\x7f", 8)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = testing::connect_loopback(proxy.svr.Listen_port());
    ASSERT_GE(fd, 0);
    testing::ScopeExit close_fd_([&] { close_fd(fd); });
    ASSERT_TRUE(write_all(fd, c.bytes.data(), c.bytes.size()));
    ::shutdown(fd, SHUT_WR);
    // Well before the handshake's own 3 s limit.
    EXPECT_TRUE(testing::sees_eof(fd, 2'000));
  }
}

}  // namespace vorn_cli_net_svr_dm_net_test
}  // namespace qelt
