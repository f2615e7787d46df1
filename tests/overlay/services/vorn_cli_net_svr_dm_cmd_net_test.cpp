// The local proxy service through the API's text commands: a core driven by the test,
// commands given with vorn_cli_cmd, the answers read back as texts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>

#include "foundation/system/posix_io.h"
#include "foundation/digest/yq_encoder_base64.h"
#include "overlay/vpn/overlay_constants.h"
#include "overlay/services/vorn_cli_net_svr_dm.h"
#include "overlay/socks_proxy_server.h"
#include "support/nginx_peer.h"
#include "support/scope_exit.h"
#include "support/temp_tree.h"
#include "support/tcp_loopback.h"
#include "support/test_clock.h"
#include "support/wait.h"
#include "overlay/vorn_cli_harness.h"

namespace qelt {
namespace vorn_cli_net_svr_dm_cmd_net_test {

using vorn_cli_harness::DrivenCore;

std::string cmd(void* h, const char* c, const std::string& params) {
  const char* r = vorn_cli_cmd(h, c, params.c_str());
  if (r == nullptr) return "<null>";
  return r;
}

int json_port(const std::string& answer) {
  const size_t p = answer.find("\"listen_port\":");
  return p == std::string::npos ? -1 : std::atoi(answer.c_str() + p + 14);
}

// A destination on 127.0.0.1 that takes one connection at a time.
struct Dest {
  sockaddr_in a{};
  int fd = testing::bind_loopback(SOCK_STREAM, a);
  Dest() { ::listen(fd, 16); }
  ~Dest() { close_fd(fd); }
  int port() const { return ntohs(a.sin_port); }
  // The next connection within limit_ms, -1 when none came.
  int accept_one(int limit_ms = 20'000) {
    pollfd p{fd, POLLIN, 0};
    if (poll_retry(&p, 1, limit_ms) <= 0) return -1;
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
};

std::string rule(int local_port, const std::string& dev_ip, int dest_port, int enabled) {
  return "[{\"local_port\":" + std::to_string(local_port) + ",\"dev_ip\":\"" + dev_ip +
         "\",\"dest_host\":\"127.0.0.1:" + std::to_string(dest_port) + "\",\"enabled\":" + std::to_string(enabled) +
         "}]";
}

// A mapped connection carries bytes both ways to the destination.
void expect_relays(int local_port, Dest& dest) {
  const int c = testing::connect_loopback(local_port);
  ASSERT_GE(c, 0);
  testing::ScopeExit close_c([&] { close_fd(c); });
  ASSERT_TRUE(write_all(c, "ping", 4));
  const int s = dest.accept_one();
  ASSERT_GE(s, 0);
  testing::ScopeExit close_s([&] { close_fd(s); });
  EXPECT_EQ(testing::read_n(s, 4), "ping");
  ASSERT_TRUE(write_all(s, "pong!", 5));
  EXPECT_EQ(testing::read_n(c, 5), "pong!");
}

bool listening(int port) {
  const int c = testing::connect_loopback(port);
  if (c < 0) return false;
  close_fd(c);
  return true;
}

TEST(VornProxyCommands, StartTwiceGivesOneServiceAndStopEndsIt) {
  DrivenCore core("{}");
  const std::string a = cmd(core.handle(), "start_ens", "");
  const int port = json_port(a);
  ASSERT_GT(port, 0) << a;
  EXPECT_EQ(a, "{\"ret\":1,\"listen_port\":" + std::to_string(port) + ",\"uplink\":\"\"}");
  const auto first = core->pxy().service();
  EXPECT_EQ(cmd(core.handle(), "Start_Ens", ""), a);
  EXPECT_EQ(core->pxy().service(), first);
  // The SOCKS port answers on 127.0.0.1 only.
  EXPECT_TRUE(listening(port));
  EXPECT_EQ(first->svr()->bind_ip, "127.0.0.1");
  EXPECT_EQ(cmd(core.handle(), "STOP_ENS", ""), "{\"ret\":1}");
  EXPECT_EQ(core->pxy().service(), nullptr);
  EXPECT_FALSE(listening(port));
  EXPECT_EQ(cmd(core.handle(), "stop_ens", ""), "{\"ret\":1}");
  EXPECT_EQ(cmd(core.handle(), "no_such_command", ""), "<null>");
}

TEST(VornProxyCommands, PortMapCommandsWithoutServiceAnswerMinusOne) {
  DrivenCore core("{}");
  Dest dest;
  const int lp = testing::free_loopback_port();
  const struct {
    const char* name;
    std::string params;
    const char* want;
  } cases[] = {
      {"portmap_update", rule(lp, "", dest.port(), 1), "{\"ret\":-1}"},
      {"portmap_add", rule(lp, "", dest.port(), 1), "{\"ret\":-1}"},
      {"portmap_state", std::to_string(lp), "{\"ret\":-1}"},
      {"portmap_state_change", "{\"local_port\":" + std::to_string(lp) + ",\"is_on\":1}", "{\"ret\":-1}"},
      {"portmap_remove", std::to_string(lp), "{\"ret\":-1}"},
      {"portmap_clear", "", "{\"ret\":-1}"},
      {"portmap_list", "", "<null>"},
  };
  for (const auto& c : cases) EXPECT_EQ(cmd(core.handle(), c.name, c.params), c.want) << c.name;
  EXPECT_FALSE(listening(lp));
}

TEST(VornProxyCommands, MappedPortRelaysAndEnabledCountsOnlyForANewRule) {
  DrivenCore core("{}");
  ASSERT_GT(json_port(cmd(core.handle(), "start_ens", "")), 0);
  Dest dest;
  const int lp = testing::free_loopback_port();
  ASSERT_GT(lp, 0);
  EXPECT_EQ(cmd(core.handle(), "portmap_update", rule(lp, "", dest.port(), 1)), "{\"ret\":1}");
  EXPECT_EQ(cmd(core.handle(), "portmap_state", std::to_string(lp)), "{\"ret\":1}");
  expect_relays(lp, dest);
  // The same rule with "enabled" 0 keeps the port listening.
  EXPECT_EQ(cmd(core.handle(), "portmap_update", rule(lp, "", dest.port(), 0)), "{\"ret\":1}");
  EXPECT_EQ(cmd(core.handle(), "portmap_state", "{\"local_port\":" + std::to_string(lp) + "}"), "{\"ret\":1}");
  expect_relays(lp, dest);
  // A new rule with "enabled" 0 is kept but does not listen until switched on.
  const int lp2 = testing::free_loopback_port();
  EXPECT_EQ(cmd(core.handle(), "portmap_update", rule(lp2, "", dest.port(), 0)), "{\"ret\":1}");
  EXPECT_EQ(cmd(core.handle(), "portmap_state", "{\"port\":" + std::to_string(lp2) + "}"), "{\"ret\":-1}");
  EXPECT_FALSE(listening(lp2));
  EXPECT_EQ(cmd(core.handle(), "portmap_state_change", "{\"port\":" + std::to_string(lp2) + ",\"is_on\":1}"),
            "{\"ret\":1}");
  expect_relays(lp2, dest);
  // Switched off: -1, no longer listening, the rule kept (switching on serves again).
  EXPECT_EQ(cmd(core.handle(), "portmap_state_change", "{\"local_port\":" + std::to_string(lp2) + ",\"is_on\":0}"),
            "{\"ret\":-1}");
  EXPECT_EQ(cmd(core.handle(), "portmap_state", std::to_string(lp2)), "{\"ret\":-1}");
  EXPECT_FALSE(listening(lp2));
  EXPECT_EQ(cmd(core.handle(), "portmap_state_change", "{\"local_port\":" + std::to_string(lp2) + ",\"is_on\":1}"),
            "{\"ret\":1}");
  expect_relays(lp2, dest);
  // The list is an empty text: a null answer.
  EXPECT_EQ(cmd(core.handle(), "portmap_list", ""), "<null>");
}

TEST(VornProxyCommands, ShortUplinkTextsAreDirectAndNoArrayChangesNothing) {
  DrivenCore core("{}");
  ASSERT_GT(json_port(cmd(core.handle(), "start_ens", "")), 0);
  TPM_Local_tcp_Svr* pm = core->pxy().service()->port_maper();
  Dest dest;
  for (const char* dev : {"x", "ab"}) {
    SCOPED_TRACE(dev);
    const int lp = testing::free_loopback_port();
    EXPECT_EQ(cmd(core.handle(), "portmap_update", rule(lp, dev, dest.port(), 1)), "{\"ret\":1}");
    TWS_map_ports::TDest d;
    ASSERT_TRUE(pm->rules()->get_Dest(lp, d));
    EXPECT_EQ(d.via_dev, "");
    EXPECT_EQ(d.dest_host_str, "127.0.0.1:" + std::to_string(dest.port()));
    expect_relays(lp, dest);
  }
  const int lp = testing::free_loopback_port();
  const std::string one = "{\"local_port\":" + std::to_string(lp) + ",\"dev_ip\":\"\",\"dest_host\":\"127.0.0.1:" +
                          std::to_string(dest.port()) + "\",\"enabled\":1}";
  const int before = pm->rules()->count();
  EXPECT_EQ(cmd(core.handle(), "portmap_update", one), "{\"ret\":1}");
  EXPECT_EQ(cmd(core.handle(), "portmap_update", "not json"), "{\"ret\":1}");
  EXPECT_EQ(pm->rules()->count(), before);
  EXPECT_FALSE(listening(lp));
}

TEST(VornProxyCommands, RemoveTakesAPlainPortText) {
  DrivenCore core("{}");
  ASSERT_GT(json_port(cmd(core.handle(), "start_ens", "")), 0);
  TPM_Local_tcp_Svr* pm = core->pxy().service()->port_maper();
  Dest dest;
  const int lp = testing::free_loopback_port();
  EXPECT_EQ(cmd(core.handle(), "portmap_add", rule(lp, "", dest.port(), 1)), "{\"ret\":1}");
  ASSERT_TRUE(listening(lp));
  EXPECT_EQ(cmd(core.handle(), "portmap_remove", std::to_string(lp)), "{\"ret\":1}");
  TWS_map_ports::TDest d;
  EXPECT_FALSE(pm->rules()->get_Dest(lp, d));
  EXPECT_FALSE(listening(lp));
  EXPECT_EQ(cmd(core.handle(), "portmap_state", std::to_string(lp)), "{\"ret\":-1}");
}

TEST(VornProxyCommands, UplinkKeysNumberedAndPlain) {
  DrivenCore core("{}");
  const std::string k3 = base64_encode("host-three:1").str();
  // Without a service a numbered key is dropped and the plain key is kept.
  EXPECT_EQ(cmd(core.handle(), "set_ens_uplink_key_3", k3), "<null>");
  EXPECT_EQ(core->pxy().pxy_uplink_key(), "");
  ASSERT_GT(json_port(cmd(core.handle(), "start_ens", "")), 0);
  auto svc = core->pxy().service();
  EXPECT_EQ(svc->uplink_key(3), "");
  EXPECT_EQ(cmd(core.handle(), "set_ens_uplink_key_3", k3 + "|ignored"), "<null>");
  EXPECT_EQ(svc->uplink_key(3), "host-three:1");
  EXPECT_EQ(core->pxy().pxy_uplink_key(), "");
  // Not a number after the underscore: the plain command.
  const std::string k = base64_encode("main-key:7").str();
  EXPECT_EQ(cmd(core.handle(), "set_ens_uplink_key_x", k), "<null>");
  EXPECT_EQ(core->pxy().pxy_uplink_key(), k);
  EXPECT_EQ(svc->uplink_key(), "main-key:7");
  EXPECT_EQ(cmd(core.handle(), "SET_ENS_UPLINK_KEY", k3), "<null>");
  EXPECT_EQ(svc->uplink_key(), "host-three:1");
  // The "start_ens" answer carries the key text.
  EXPECT_NE(cmd(core.handle(), "start_ens", "").find("\"uplink\":\"" + k3 + "\""), std::string::npos);
  // A number with more behind it is no number: the plain command, key 3 left as it was.
  const std::string k4 = base64_encode("main-key:4").str();
  EXPECT_EQ(cmd(core.handle(), "set_ens_uplink_key_3x", k4), "<null>");
  EXPECT_EQ(core->pxy().pxy_uplink_key(), k4);
  EXPECT_EQ(svc->uplink_key(), "main-key:4");
  EXPECT_EQ(svc->uplink_key(3), "host-three:1");
}

TEST(VornProxyCommands, SilentSocksClientIsClosedAfterThreeSecondsOnTheClock) {
  testing::ManualClock clock(real_now_msec());
  DrivenCore core("{}");
  const int port = json_port(cmd(core.handle(), "start_ens", ""));
  ASSERT_GT(port, 0);
  const int fd = testing::connect_loopback(port);
  ASSERT_GE(fd, 0);
  testing::ScopeExit close_fd_([&] { close_fd(fd); });
  const int64_t start = clock.get();
  bool closed = false;
  // Moved 100 ms at a time; the proxy's once-a-second check closes it past 3,000 ms. Only
  // real time bounds the wait: a proxy loop held off the processor may first look at the
  // clock long after it passed any bound set on the clock itself.
  testing::wait_for([&] {
    clock.advance(100);
    pollfd p{fd, POLLIN, 0};
    closed = poll_retry(&p, 1, 5) > 0;
    return closed;
  });
  ASSERT_TRUE(closed);
  EXPECT_GT(clock.get() - start, 3'000);
  EXPECT_TRUE(testing::sees_eof(fd));
}

// The keys are tried through real uplinks: the variant over KCP (kernel datagram sockets,
// as no card is given) to two proxies on 127.0.0.1 and to a port where nothing answers; the
// test destination is a listener of the test's.
TEST(VornProxyUplinkTest, TheFirstLiveKeyIsKeptAndTheDeadOneNever) {
  Dest dest;
  const TOverlay_Constants saved = overlay_constants();
  TOverlay_Constants c = saved;
  c.uplink_test_dest = ByteString("127.0.0.1:" + std::to_string(dest.port()));
  set_overlay_constants(c);
  testing::ScopeExit restore([&] { set_overlay_constants(saved); });
  socks_test_support::ProxyServer live1(2), live2(2);
  const std::string dead = "127.0.0.1:" + std::to_string(testing::free_loopback_port(SOCK_DGRAM));
  const std::string k1 = "127.0.0.1:" + std::to_string(live1.svr.Listen_port());
  const std::string k2 = "127.0.0.1:" + std::to_string(live2.svr.Listen_port());
  TYQ_VORN_pxy_svr svc;
  svc.SetActive(true);
  testing::ScopeExit off([&] { svc.SetActive(false); });
  // A key of 4 bytes or fewer is not tried.
  svc.test_proxy_uplinks(base64_encode(dead).str() + "|" + base64_encode("abcd").str() + "|" +
                         base64_encode(k1).str() + "|" + base64_encode(k2).str());
  ASSERT_NE(svc.testing_hub(), nullptr);
  EXPECT_EQ(svc.testing_hub()->busy_count(), 3);
  ASSERT_TRUE(testing::wait_for([&] { return !svc.uplink_key().empty(); }, std::chrono::seconds(10)));
  const std::string first(svc.uplink_key().view());
  EXPECT_TRUE(first == k1 || first == k2) << first;
  // Both live tests end reported; the key stays the first.
  ASSERT_TRUE(testing::wait_for([&] { return svc.testing_hub()->busy_count() <= 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(svc.uplink_key(), first);
  EXPECT_NE(svc.uplink_key(), dead);
}

// A mapped port whose uplink text is a variant URL: curl to the service's mapped port, the
// mix uplink over KCP (kernel datagram sockets, as no card is given) to a second proxy on
// 127.0.0.1, and from there to nginx.
TEST(VornProxyMappedUplink, CurlThroughAVariantUplinkGetsTheWholeFile) {
  if (!testing::program_on_path("curl")) GTEST_SKIP() << "curl is not installed";
  testing::NginxPeer nginx;
  ASSERT_GT(nginx.port(), 0);
  testing::TempDir dir;
  std::string body(64u << 20, '\0');
  uint32_t x = 99;
  for (auto& ch : body) {
    x = x * 1103515245u + 12345u;
    ch = static_cast<char>(x >> 24);
  }
  nginx.put("big.bin", body);
  testing::write_file(dir.path() + "/want.bin", body);
  const auto sum = [](const std::string& path) { return testing::run_command({"sha256sum", path}).output.substr(0, 64); };
  const std::string want = sum(dir.path() + "/want.bin");
  socks_test_support::ProxyServer device(4);
  TYQ_VORN_pxy_svr svc;
  svc.SetActive(true);
  testing::ScopeExit off([&] { svc.SetActive(false); });
  const int lp = testing::free_loopback_port();
  ASSERT_TRUE(svc.port_maper()->portmap_update("[{\"local_port\":" + std::to_string(lp) +
                                               ",\"dev_ip\":\"usocks6://127.0.0.1:" +
                                               std::to_string(device.svr.Listen_port()) +
                                               "\",\"dest_host\":\"127.0.0.1:" + std::to_string(nginx.port()) +
                                               "\",\"enabled\":1}]"));
  const std::string out = dir.path() + "/got.bin";
  const auto r = testing::run_command(
      {"curl", "-sS", "--max-time", "120", "-o", out, "http://127.0.0.1:" + std::to_string(lp) + "/big.bin"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(sum(out), want);
}

}  // namespace vorn_cli_net_svr_dm_cmd_net_test
}  // namespace qelt
