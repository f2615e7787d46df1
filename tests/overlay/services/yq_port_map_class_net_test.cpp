// The port mapper on 127.0.0.1: curl through a mapped port to nginx, and connections over
// a scripted uplink to see what the mapper holds, cuts and closes.
#include "overlay/services/yq_port_map_class.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/system/posix_io.h"
#include "overlay/half_close_peer.h"
#include "overlay/locked_script_uplink.h"
#include "overlay/services/yq_socks_cli.h"
#include "overlay/socks_proxy_server.h"
#include "support/nginx_peer.h"
#include "support/scope_exit.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace qelt {
namespace yq_port_map_class_net_test {

using overlay_test_support::HalfCloseDest;
using overlay_test_support::LockedScriptUplink;

std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (auto& ch : s) {
    seed = seed * 1103515245u + 12345u;
    ch = static_cast<char>(seed >> 24);
  }
  return s;
}

std::string sha256_of(const std::string& path) {
  return testing::run_command({"sha256sum", path}).output.substr(0, 64);
}

std::string map_json(int lp, const std::string& dev, const std::string& dest, int enabled = 1) {
  return "[{\"local_port\":" + std::to_string(lp) + ",\"dev_ip\":\"" + dev + "\",\"dest_host\":\"" + dest +
         "\",\"enabled\":" + std::to_string(enabled) + "}]";
}

// A mapper whose hook hands out scripted uplinks for a non-empty uplink text; for a text
// that names the host "waitable", uplinks that name a descriptor to wait on.
struct ScriptedMapper {
  TPM_Local_tcp_Svr pm;
  std::mutex m;
  std::vector<std::shared_ptr<LockedScriptUplink>> ups;
  ScriptedMapper() {
    pm.on_create_uplink_socket = [this](const ByteString& via, TPM_Local_tcp_Svr*) -> std::shared_ptr<ISocks_uplink_socket> {
      if (via.empty()) return nullptr;
      auto u = std::make_shared<LockedScriptUplink>(via.view().find("waitable") != std::string_view::npos);
      std::lock_guard<std::mutex> g(m);
      ups.push_back(u);
      return u;
    };
    pm.SetActive(true);
  }
  ~ScriptedMapper() { pm.SetActive(false); }
  std::shared_ptr<LockedScriptUplink> up(size_t i) {
    std::lock_guard<std::mutex> g(m);
    return i < ups.size() ? ups[i] : nullptr;
  }
  size_t count() {
    std::lock_guard<std::mutex> g(m);
    return ups.size();
  }
  // A connection to the mapped port and its uplink, once made.
  std::shared_ptr<LockedScriptUplink> connect(int lp, int& fd) {
    const size_t before = count();
    fd = testing::connect_loopback(lp);
    if (fd < 0) return nullptr;
    if (!testing::wait_for([&] { return count() > before; })) return nullptr;
    auto u = up(before);
    // Made by the hook, then given its destination and opened.
    if (!testing::wait_for([&] { return u->opened.load() > 0; })) return nullptr;
    return u;
  }
};

int connect_from(const char* src, const char* dst, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in s{};
  s.sin_family = AF_INET;
  ::inet_pton(AF_INET, src, &s.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0) {
    close_fd(fd);
    return -1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, dst, &a.sin_addr);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close_fd(fd);
    return -1;
  }
  return fd;
}

// Moves the clock past the ten-minute idle limit of a kept connection and expects the
// client to see its end. The close comes 10 ms after the step that finds it idle.
void expect_closed_past_idle_limit(testing::ManualClock& clock, int fd) {
  clock.advance(2'000);
  ASSERT_TRUE(testing::wait_for([&] {
    clock.advance(5);
    pollfd q{fd, POLLIN, 0};
    return ::poll(&q, 1, 1) > 0;
  }));
  EXPECT_TRUE(testing::sees_eof(fd));
}

TEST(PortMapRules, RuleTextsSplitAndFilter) {
  struct Case {
    const char* text;
    int port;
    const char* via;
    const char* host;
    uint32_t dport;
  };
  const Case cases[] = {
      {"0.0.0.0:8080=>10.0.0.5:80", 8080, "", "10.0.0.5", 80},
      {"0.0.0.0:8080=>usocks6://1.2.3.4:9=>10.0.0.5:80", 8080, "usocks6://1.2.3.4:9", "10.0.0.5", 80},
      {"0.0.0.0:81=>ab=>h:1", 81, "", "h", 1},
      {"0.0.0.0:81=>abc=>h", 81, "abc", "h", 0},
      {"0.0.0.0:x=>h:1", 0, "", "h", 1},
      {"8080=>h:1", 0, "", "h", 1},
      {"no arrow", 0, "", "", 0},
      // Ports outside 1..65535 refuse the whole rule.
      {"0.0.0.0:81=>h:65535", 81, "", "h", 65535},
      {"0.0.0.0:81=>h:65536", 0, "", "h", 0},
      {"0.0.0.0:81=>via=>h:131152", 0, "via", "h", 0},
      {"0.0.0.0:81=>h:99999999999999999999", 0, "", "h", 0},
      {"0.0.0.0:70000=>h:1", 0, "", "h", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const TPM_Rule_Parts p = pm_split_rule(c.text);
    EXPECT_EQ(p.local_port, c.port);
    EXPECT_EQ(p.via_dev, c.via);
    EXPECT_EQ(p.dest_host, c.host);
    EXPECT_EQ(p.dest_port, c.dport);
  }
  TWS_map_ports t;
  t.init("0.0.0.0:81=>10.0.0.1:80\n0.0.0.0:82=>:80\r\n0.0.0.0:83=>h:0\n0.0.0.0:81=>10.0.0.2:90\n0.0.0.0:84=>name.example:7\n"
         "0.0.0.0:85=>10.0.0.3:65616\n0.0.0.0:86=>10.0.0.3:65536");
  EXPECT_EQ(t.local_ports(), (std::vector<int32_t>{81, 81, 84}));
  uint32_t host = 0, port = 0;
  ByteString via;
  ASSERT_TRUE(t.get_Dest(81, host, port, via));
  EXPECT_EQ(host, 0x0100000Au);  // the first of the two
  EXPECT_EQ(port, 80u);
  TWS_map_ports::TDest d;
  ASSERT_TRUE(t.get_Dest(84, d));
  EXPECT_EQ(d.dest_host, 0u);
  EXPECT_EQ(d.dest_host_str, "name.example:7");
  int32_t lp = 0;
  EXPECT_FALSE(t.rule_update("0.0.0.0:84=>uuu=>10.9.9.9:1", lp));
  EXPECT_EQ(lp, 84);
  ASSERT_TRUE(t.get_Dest(84, d));
  EXPECT_EQ(d.via_dev, "uuu");
  // An update to an unreachable port changes nothing.
  EXPECT_FALSE(t.rule_update("0.0.0.0:84=>vvv=>10.9.9.9:65537", lp));
  ASSERT_TRUE(t.get_Dest(84, d));
  EXPECT_EQ(d.via_dev, "uuu");
  EXPECT_EQ(d.dest_port, 1u);
  EXPECT_EQ(t.remove_by_local_port(81), 0);
  EXPECT_EQ(t.remove_by_local_port(99), -1);
}

TEST(PortMapNet, DestinationPortAbove65535MakesNoRuleAndNoListener) {
  ScriptedMapper sm;
  const int lp = testing::free_loopback_port();
  // 65616 is 80 modulo 65536.
  EXPECT_FALSE(sm.pm.portmap_update(map_json(lp, "", "127.0.0.1:65616")));
  EXPECT_EQ(sm.pm.rules()->count(), 0);
  EXPECT_EQ(sm.pm.portmap_state(lp), -1);
  EXPECT_EQ(testing::connect_loopback(lp), -1);
}

TEST(PortMapNet, CurlThroughAMappedPortGetsTheWholeFileAlsoByName) {
  if (!testing::program_on_path("curl")) GTEST_SKIP() << "curl is not installed";
  testing::NginxPeer nginx;
  ASSERT_GT(nginx.port(), 0);
  testing::TempDir dir;
  const std::string body = pattern(64u << 20, 7);
  nginx.put("big.bin", body);
  testing::write_file(dir.path() + "/want.bin", body);
  const std::string want = sha256_of(dir.path() + "/want.bin");
  TPM_Local_tcp_Svr pm;
  pm.SetActive(true);
  testing::ScopeExit off([&] { pm.SetActive(false); });
  const int lp = testing::free_loopback_port();
  const int lp_name = testing::free_loopback_port();
  ASSERT_TRUE(pm.portmap_update(map_json(lp, "", "127.0.0.1:" + std::to_string(nginx.port()))));
  // A host name goes to the uplink by name (never as 0.0.0.0, this very host).
  ASSERT_TRUE(pm.portmap_update(map_json(lp_name, "", "localhost:" + std::to_string(nginx.port()))));
  for (int port : {lp, lp_name}) {
    SCOPED_TRACE(port);
    const std::string out = dir.path() + "/got.bin";
    const auto r = testing::run_command(
        {"curl", "-sS", "--max-time", "120", "-o", out, "http://127.0.0.1:" + std::to_string(port) + "/big.bin"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(sha256_of(out), want);
    ::unlink(out.c_str());
  }
}

TEST(PortMapNet, HeldBytesGoFirstInOrderThroughPartialWrites) {
  ScriptedMapper sm;
  const int lp = testing::free_loopback_port();
  ASSERT_TRUE(sm.pm.portmap_update(map_json(lp, "tsocks5://10.9.9.9:1", "10.0.0.5:80")));
  int fd = -1;
  auto up = sm.connect(lp, fd);
  testing::ScopeExit close_fd_([&] { close_fd(fd); });
  ASSERT_TRUE(up);
  EXPECT_EQ(up->host(), "10.0.0.5:80");
  const std::string early = pattern(300'000, 1);
  const std::string late = pattern(200'000, 2);
  ASSERT_TRUE(write_all(fd, early.data(), early.size()));
  // Nothing goes while the uplink connects.
  ASSERT_TRUE(testing::wait_for([&] { return up->executed.load() > 50; }));
  EXPECT_EQ(up->writes(), 0);
  up->set_accept_limit(1000);  // every write takes only part of a piece
  up->raise(1);
  ASSERT_TRUE(write_all(fd, late.data(), late.size()));
  ASSERT_TRUE(testing::wait_for([&] { return up->written().size() >= early.size() + late.size(); }));
  EXPECT_TRUE(up->written() == early + late);
  // And back: the destination's bytes reach the client.
  const std::string back = pattern(100'000, 3);
  up->give(back);
  EXPECT_TRUE(testing::read_n(fd, back.size()) == back);
}

TEST(PortMapNet, UplinkEndsCloseTheClient) {
  for (int code : {-1, 2, -2}) {
    SCOPED_TRACE(code);
    ScriptedMapper sm;
    const int lp = testing::free_loopback_port();
    ASSERT_TRUE(sm.pm.portmap_update(map_json(lp, "tsocks5://10.9.9.9:1", "10.0.0.5:80")));
    int fd = -1;
    auto up = sm.connect(lp, fd);
    testing::ScopeExit close_fd_([&] { close_fd(fd); });
    ASSERT_TRUE(up);
    if (code == 2) {
      up->raise(1);
      up->give("last words");
    }
    up->raise(code);
    if (code == 2) {
      EXPECT_EQ(testing::read_n(fd, 10), "last words");
    }
    EXPECT_TRUE(testing::sees_eof(fd));
    ASSERT_TRUE(testing::wait_for([&] { return up->closed.load() >= 1; }));
  }
}

// The destination's bytes still in the uplink when it ends go to the client at the pace of
// its output, not all at once past the mark; then the uplink is closed and the client
// reads the end of the data.
TEST(PortMapNet, UplinkEndDrainsAtTheMarksPaceThenClosesIt) {
  constexpr int32_t kMark = 256 << 10;
  constexpr int kRecvBuf = 64 << 10;
  ScriptedMapper sm;
  sm.pm.listener()->HighWaterMark = kMark;
  const int lp = testing::free_loopback_port();
  ASSERT_TRUE(sm.pm.portmap_update(map_json(lp, "tsocks5://10.9.9.9:1", "10.0.0.5:80")));
  // A client with a small receive buffer that reads nothing for now.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  testing::ScopeExit close_fd_([&] { close_fd(fd); });
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kRecvBuf, sizeof kRecvBuf), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(lp));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_TRUE(testing::wait_for([&] { return sm.count() == 1 && sm.up(0)->opened.load() > 0; }));
  auto up = sm.up(0);
  const std::string body = pattern(8u << 20, 5);
  up->raise(1);
  up->give(body);
  up->raise(2);
  // Steps after the end: the mapper holds at most its mark (and a piece) beyond what the
  // two socket buffers took (the kernel doubles what is asked; the server asks 393,216).
  // Once it waits for the client to read (or, stepped at the pace, after 50 more steps).
  const int64_t e = up->executed.load();
  ASSERT_TRUE(testing::wait_for(
      [&] { return up->executed.load() > e + 50 || sm.pm.listener()->Idle_Conn_Count() > 0; }));
  const size_t bound = kMark + 16384 + 2 * 393'216 + 2 * kRecvBuf + (64 << 10);
  EXPECT_GE(up->unread(), body.size() - bound);
  EXPECT_EQ(up->closed.load(), 0);
  // All of it reaches the client, in order, then the end of the data; the uplink is
  // closed once it is drained.
  EXPECT_TRUE(overlay_test_support::read_to_eof(fd) == body);
  EXPECT_EQ(up->unread(), 0u);
  EXPECT_GE(up->closed.load(), 1);
}

// A client that ends its sending side and waits for the answer gets all of it: over a TCP
// uplink the destination sees the end and answers; over a KCP uplink (which carries no end
// of stream) the client's connection stays open for the answer until the uplink ends.
TEST(PortMapHalfClose, ClientEndsFirstAndGetsTheWholeAnswer) {
  testing::TempDir dir;
  const std::string request = pattern(64 << 10, 21);
  const std::string answer = pattern(1 << 20, 22);
  testing::write_file(dir.path() + "/answer.bin", answer);
  socks_test_support::ProxyServer proxy;  // the far end of the KCP uplink
  ASSERT_GT(proxy.svr.Listen_port(), 0);
  TPM_Local_tcp_Svr pm;
  pm.on_create_uplink_socket = [](const ByteString& via, TPM_Local_tcp_Svr*) -> std::shared_ptr<ISocks_uplink_socket> {
    if (via.size() <= 3) return nullptr;
    auto u = std::make_shared<TYQ_Socks_uplink_mix_conn>();
    u->set_socks_url(via.view());
    return u;
  };
  pm.SetActive(true);
  testing::ScopeExit off([&] { pm.SetActive(false); });
  struct Case {
    std::string via;
    const char* mode;
  };
  const Case cases[] = {{"", "after_eof"}, {"usocks6://127.0.0.1:" + std::to_string(proxy.svr.Listen_port()), "after_n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.via);
    HalfCloseDest dest(c.mode, request.size(), dir.path() + "/answer.bin");
    ASSERT_GT(dest.port(), 0);
    const int lp = testing::free_loopback_port();
    ASSERT_TRUE(pm.portmap_update(map_json(lp, c.via, "127.0.0.1:" + std::to_string(dest.port()))));
    const int fd = testing::connect_loopback(lp);
    ASSERT_GE(fd, 0);
    testing::ScopeExit close_fd_([&] { close_fd(fd); });
    const std::string got = overlay_test_support::request_then_shut(fd, request);
    EXPECT_EQ(got.size(), answer.size());
    EXPECT_TRUE(got == answer);
    EXPECT_EQ(dest.report(), HalfCloseDest::report_of(request));
  }
}

// The destination sends 4 MiB over the KCP uplink and closes at once; the uplink ends long
// before the slow client has read the answer, and the client still gets all of it, then
// the end of the data.
TEST(PortMapHalfClose, DestinationClosesAtOnceAndASlowClientOverKcpGetsTheWholeAnswer) {
  testing::TempDir dir;
  const std::string answer = pattern(4 << 20, 23);
  testing::write_file(dir.path() + "/answer.bin", answer);
  socks_test_support::ProxyServer proxy;
  ASSERT_GT(proxy.svr.Listen_port(), 0);
  TPM_Local_tcp_Svr pm;
  pm.on_create_uplink_socket = [](const ByteString& via, TPM_Local_tcp_Svr*) -> std::shared_ptr<ISocks_uplink_socket> {
    auto u = std::make_shared<TYQ_Socks_uplink_mix_conn>();
    u->set_socks_url(via.view());
    return u;
  };
  pm.SetActive(true);
  testing::ScopeExit off([&] { pm.SetActive(false); });
  // The mapper's output holds little of the answer, so most of what is unread at the
  // uplink's end waits in the uplink.
  pm.listener()->HighWaterMark.store(256 << 10);
  HalfCloseDest dest("after_n", 0, dir.path() + "/answer.bin");
  ASSERT_GT(dest.port(), 0);
  const int lp = testing::free_loopback_port();
  ASSERT_TRUE(pm.portmap_update(map_json(lp, "usocks6://127.0.0.1:" + std::to_string(proxy.svr.Listen_port()),
                                         "127.0.0.1:" + std::to_string(dest.port()))));
  const int fd = overlay_test_support::connect_small_window(lp);
  ASSERT_GE(fd, 0);
  testing::ScopeExit close_fd_([&] { close_fd(fd); });
  const std::string got = overlay_test_support::read_slowly_to_eof(fd);
  EXPECT_EQ(got.size(), answer.size());
  EXPECT_EQ(sha256_hex(got).str(), sha256_hex(answer).str());
  EXPECT_EQ(dest.report(), HalfCloseDest::report_of(""));
}

// The destination answers and ends first; the client reads to that end, then sends 1 MiB,
// which reaches the destination whole, and the pair closes once both have ended.
TEST(PortMapHalfClose, DestinationEndsFirstAndTheClientsLaterBytesArrive) {
  testing::TempDir dir;
  const std::string answer = pattern(256 << 10, 31);
  const std::string later = pattern(1 << 20, 32);
  testing::write_file(dir.path() + "/answer.bin", answer);
  TPM_Local_tcp_Svr pm;
  pm.SetActive(true);
  testing::ScopeExit off([&] { pm.SetActive(false); });
  HalfCloseDest dest("first", 0, dir.path() + "/answer.bin");
  ASSERT_GT(dest.port(), 0);
  const int lp = testing::free_loopback_port();
  ASSERT_TRUE(pm.portmap_update(map_json(lp, "", "127.0.0.1:" + std::to_string(dest.port()))));
  const int fd = testing::connect_loopback(lp);
  ASSERT_GE(fd, 0);
  testing::ScopeExit close_fd_([&] { close_fd(fd); });
  bool sent = false;
  const std::string got = overlay_test_support::read_then_send(fd, later, sent);
  EXPECT_TRUE(got == answer);
  EXPECT_TRUE(sent);
  EXPECT_EQ(dest.report(), HalfCloseDest::report_of(later));
  EXPECT_TRUE(testing::sees_eof(fd));
}

TEST(PortMapNet, OnlyThisHostIsServed) {
  ScriptedMapper sm;
  const int lp = testing::free_loopback_port();
  ASSERT_TRUE(sm.pm.portmap_update(map_json(lp, "tsocks5://10.9.9.9:1", "10.0.0.5:80")));
  // The listener binds 127.0.0.1: another local address is refused.
  EXPECT_LT(connect_from("127.0.0.1", "127.0.0.2", lp), 0);
  // A peer at another address is closed without an uplink.
  const int fd = connect_from("127.0.0.2", "127.0.0.1", lp);
  ASSERT_GE(fd, 0);
  testing::ScopeExit close_fd_([&] { close_fd(fd); });
  EXPECT_TRUE(testing::sees_eof(fd));
  EXPECT_EQ(sm.count(), 0u);
}

TEST(PortMapNet, ClearKeepsRulesAndAnUpdateListensOnOldAndNewPorts) {
  ScriptedMapper sm;
  const int a = testing::free_loopback_port();
  const int b = testing::free_loopback_port();
  ASSERT_TRUE(sm.pm.portmap_update(map_json(a, "tsocks5://10.9.9.9:1", "10.0.0.5:80")));
  EXPECT_EQ(sm.pm.portmap_state(a), 1);
  sm.pm.init_ports_map(nullptr);
  EXPECT_EQ(sm.pm.portmap_state(a), -1);
  EXPECT_EQ(testing::connect_loopback(a), -1);
  EXPECT_EQ(sm.pm.rules()->count(), 1);
  ASSERT_TRUE(sm.pm.portmap_update(map_json(b, "tsocks5://10.9.9.9:1", "10.0.0.6:80")));
  for (int port : {a, b}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(sm.pm.portmap_state(port), 1);
    int fd = -1;
    auto up = sm.connect(port, fd);
    testing::ScopeExit close_fd_([&] { close_fd(fd); });
    ASSERT_TRUE(up);
    EXPECT_EQ(up->host(), port == a ? "10.0.0.5:80" : "10.0.0.6:80");
  }
  // A text of rules replaces the table and listens on its ports.
  const int c = testing::free_loopback_port();
  const ByteString text("0.0.0.0:" + std::to_string(c) + "=>tsocks5://10.9.9.9:1=>10.0.0.7:80");
  sm.pm.init_ports_map(&text);
  EXPECT_EQ(sm.pm.portmap_state(c), 1);
  EXPECT_EQ(sm.pm.portmap_state(a), -1);
  EXPECT_EQ(sm.pm.rules()->count(), 1);
}

TEST(PortMapNet, RemovalKeepsOpenConnections) {
  ScriptedMapper sm;
  const int lp = testing::free_loopback_port();
  ASSERT_TRUE(sm.pm.portmap_update(map_json(lp, "tsocks5://10.9.9.9:1", "10.0.0.5:80")));
  int fd = -1;
  auto up = sm.connect(lp, fd);
  testing::ScopeExit close_fd_([&] { close_fd(fd); });
  ASSERT_TRUE(up);
  up->raise(1);
  sm.pm.portmap_remove(lp);
  EXPECT_EQ(sm.pm.portmap_state(lp), -1);
  EXPECT_EQ(testing::connect_loopback(lp), -1);
  ASSERT_TRUE(write_all(fd, "still", 5));
  ASSERT_TRUE(testing::wait_for([&] { return up->written() == "still"; }));
  up->give("here");
  EXPECT_EQ(testing::read_n(fd, 4), "here");
  EXPECT_EQ(up->closed.load(), 0);
}

TEST(PortMapNet, TenMinutesIdleCloseOnTheClock) {
  testing::ManualClock clock(real_now_msec());
  ScriptedMapper sm;
  const int lp = testing::free_loopback_port();
  ASSERT_TRUE(sm.pm.portmap_update(map_json(lp, "tsocks5://10.9.9.9:1", "10.0.0.5:80")));
  int fd = -1;
  auto up = sm.connect(lp, fd);
  testing::ScopeExit close_fd_([&] { close_fd(fd); });
  ASSERT_TRUE(up);
  up->raise(1);
  ASSERT_TRUE(write_all(fd, "x", 1));
  ASSERT_TRUE(testing::wait_for([&] { return up->written() == "x"; }));
  clock.advance(599'000);
  // Relayed within ten minutes: kept.
  ASSERT_TRUE(write_all(fd, "y", 1));
  ASSERT_TRUE(testing::wait_for([&] { return up->written() == "xy"; }));
  clock.advance(599'000);
  const int64_t e = up->executed.load();
  ASSERT_TRUE(testing::wait_for([&] { return up->executed.load() > e + 5; }));
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  expect_closed_past_idle_limit(clock, fd);
}

// A client that has ended its sending side is kept for the answer while its uplink cannot
// pass the end on (as over KCP). Held so, with nothing moving, it waits on its uplink and
// its idle limit instead of being stepped at the pool's pace (a neighbour that keeps the
// pace is the yardstick); the answer still reaches it, and ten minutes after it the idle
// limit closes the pair.
TEST(PortMapNet, HeldClientEndedConnectionWaitsOnItsUplinkAndItsIdleLimit) {
  testing::ManualClock clock(real_now_msec());
  ScriptedMapper sm;
  const int lp = testing::free_loopback_port();
  int lp2 = testing::free_loopback_port();
  while (lp2 == lp) lp2 = testing::free_loopback_port();
  ASSERT_TRUE(sm.pm.portmap_update(map_json(lp, "tsocks5://waitable:1", "10.0.0.5:80")));
  ASSERT_TRUE(sm.pm.portmap_update(map_json(lp2, "tsocks5://10.9.9.9:1", "10.0.0.6:80")));
  int fd = -1;
  auto held = sm.connect(lp, fd);
  testing::ScopeExit close_fd_([&] { close_fd(fd); });
  ASSERT_TRUE(held);
  held->raise(1);
  ASSERT_TRUE(write_all(fd, "x", 1));
  ASSERT_TRUE(testing::wait_for([&] { return held->written() == "x"; }));
  ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
  int fd2 = -1;
  auto paced = sm.connect(lp2, fd2);
  testing::ScopeExit close_fd2_([&] { close_fd(fd2); });
  ASSERT_TRUE(paced);
  paced->raise(1);
  const int64_t h0 = held->executed.load();
  const int64_t p0 = paced->executed.load();
  ASSERT_TRUE(testing::wait_for([&] { return paced->executed.load() >= p0 + 300; }));
  EXPECT_LT(held->executed.load() - h0, 30);

  held->give("answer");
  EXPECT_EQ(testing::read_n(fd, 6), "answer");
  ASSERT_TRUE(testing::wait_for([&] { return sm.pm.listener()->Idle_Conn_Count() == 1; }));
  clock.advance(599'000);
  // Within ten minutes of the answer: kept.
  const int64_t p1 = paced->executed.load();
  ASSERT_TRUE(testing::wait_for([&] { return paced->executed.load() >= p1 + 50; }));
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  expect_closed_past_idle_limit(clock, fd);
  EXPECT_GE(held->closed.load(), 1);
}

}  // namespace yq_port_map_class_net_test
}  // namespace qelt
