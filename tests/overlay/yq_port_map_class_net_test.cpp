// The port mapper on 127.0.0.1: curl through a mapped port to nginx, and connections over
// a scripted uplink to see what the mapper holds, cuts and closes.
#include "overlay/yq_port_map_class.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/posix_io.h"
#include "locked_script_uplink.h"
#include "support/nginx_peer.h"
#include "support/scope_exit.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace qelt {
namespace yq_port_map_class_net_test {

using overlay_test_support::LockedScriptUplink;

// The same seed gives the same text, and different seeds make pieces that can be told apart when
// their order matters. The multiplication wraps modulo 2^32, which is defined for unsigned values.
std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (auto& ch : s) {
    seed = seed * 1103515245u + 12345u;
    // Takes the top byte, because the low bits of such a generator repeat after very few steps.
    ch = static_cast<char>(seed >> 24);
  }
  return s;
}

std::string sha256_of(const std::string& path) {
  // sha256sum prints 64 hex digits and then the file name, which is cut off here.
  return testing::run_command({"sha256sum", path}).output.substr(0, 64);
}

// An array of one rule. The texts go in unescaped, so they must hold no quotes or backslashes.
std::string map_json(int lp, const std::string& dev, const std::string& dest, int enabled = 1) {
  return "[{\"local_port\":" + std::to_string(lp) + ",\"dev_ip\":\"" + dev + "\",\"dest_host\":\"" + dest +
         "\",\"enabled\":" + std::to_string(enabled) + "}]";
}

// A mapper whose hook hands out scripted uplinks for a non-empty uplink text.
struct ScriptedMapper {
  TPM_Local_tcp_Svr pm;
  // Guards ups, which the hook fills while the test's thread reads it.
  std::mutex m;
  std::vector<std::shared_ptr<LockedScriptUplink>> ups;
  ScriptedMapper() {
    // Set before SetActive, so that no connection can be accepted without the hook.
    pm.on_create_uplink_socket = [this](const ByteString& via, TPM_Local_tcp_Svr*) -> std::shared_ptr<ISocks_uplink_socket> {
      if (via.empty()) return nullptr;
      auto u = std::make_shared<LockedScriptUplink>();
      std::lock_guard<std::mutex> g(m);
      ups.push_back(u);
      return u;
    };
    pm.SetActive(true);
  }
  // The mapper must stop here, in the body: ups and m are destroyed before pm, and a hook call
  // after that would use dead members.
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
    // The count before connecting is also the index of the uplink about to be made. This holds
    // only while one connection is opened at a time.
    const size_t before = count();
    fd = testing::connect_loopback(lp);
    if (fd < 0) return nullptr;
    // On a timeout fd stays open and belongs to the caller, which is why the tests set up their
    // closing guard before they check the result.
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
  // Fixes only the source address; the port stays zero, so the kernel picks a free one.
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

TEST(PortMapRules, RuleTextsSplitAndFilter) {
  struct Case {
    const char* text;
    int port;
    const char* via;
    const char* host;
    uint32_t dport;
  };
  // A via text of two characters ("ab") is dropped and one of three ("abc") kept. A port that is
  // no number, or a missing one, reads as 0. 131152 is 2 * 65536 + 80, so a port cut to 16 bits
  // would wrongly pass as 80.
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
  // Of these seven rules three survive: 82 has no host, 83 has port 0, and 85 and 86 have ports
  // above 65535. The second rule for 81 is kept as well, but the lookup finds the first.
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
  // A name has no numeric address, so the number stays 0 and the text keeps the name together with
  // its port.
  EXPECT_EQ(d.dest_host, 0u);
  EXPECT_EQ(d.dest_host_str, "name.example:7");
  int32_t lp = 0;
  // Returns false although the rule for 84 is replaced, so the result does not tell whether the
  // update took; the lookup below does.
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
  // Nothing is mapped on 99, and that gives -1 where a removal gives 0.
  EXPECT_EQ(t.remove_by_local_port(99), -1);
}

TEST(PortMapNet, DestinationPortAbove65535MakesNoRuleAndNoListener) {
  ScriptedMapper sm;
  const int lp = testing::free_loopback_port();
  // 65616 is 80 modulo 65536.
  EXPECT_FALSE(sm.pm.portmap_update(map_json(lp, "", "127.0.0.1:65616")));
  EXPECT_EQ(sm.pm.rules()->count(), 0);
  EXPECT_EQ(sm.pm.portmap_state(lp), -1);
  // Port state and rule count could both be right with a socket still open, so the port itself is
  // tried too.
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
  // Digests are compared rather than bodies, so a mismatch prints two short lines and not 64 MiB.
  const std::string want = sha256_of(dir.path() + "/want.bin");
  TPM_Local_tcp_Svr pm;
  pm.SetActive(true);
  // Stops the mapper on every way out, including an ASSERT that returns early.
  testing::ScopeExit off([&] { pm.SetActive(false); });
  const int lp = testing::free_loopback_port();
  const int lp_name = testing::free_loopback_port();
  ASSERT_TRUE(pm.portmap_update(map_json(lp, "", "127.0.0.1:" + std::to_string(nginx.port()))));
  // A host name goes to the uplink by name (never as 0.0.0.0, this very host).
  ASSERT_TRUE(pm.portmap_update(map_json(lp_name, "", "localhost:" + std::to_string(nginx.port()))));
  for (int port : {lp, lp_name}) {
    SCOPED_TRACE(port);
    // Both rounds use this path, and the file is removed after each, so a second curl that fetched
    // nothing cannot pass on the first one's file.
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
  // Sent before the uplink reports that it is connected, so the mapper has to hold these bytes.
  ASSERT_TRUE(write_all(fd, early.data(), early.size()));
  // Nothing goes while the uplink connects.
  ASSERT_TRUE(testing::wait_for([&] { return up->executed.load() > 50; }));
  // More than 50 steps have run by now, so the absence of writes means holding and not mere
  // slowness.
  EXPECT_EQ(up->writes(), 0);
  // With at most 1000 bytes taken at a time, the 500000 bytes need at least 500 writes, and a
  // remainder that was lost or sent twice would show in the comparison.
  up->set_accept_limit(1000);  // every write takes only part of a piece
  // Reports the uplink as connected, which releases the held bytes; the late ones must queue
  // behind them.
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
  // -1 and -2 arrive while the uplink is still connecting, 2 after it has connected and delivered
  // data.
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
      // Bytes given before the end must reach the client ahead of the close.
      EXPECT_EQ(testing::read_n(fd, 10), "last words");
    }
    EXPECT_TRUE(testing::sees_eof(fd));
    // The client's side closing is not enough, as the uplink must be closed too; that may come a
    // little later, hence the wait.
    ASSERT_TRUE(testing::wait_for([&] { return up->closed.load() >= 1; }));
  }
}

TEST(PortMapNet, OnlyThisHostIsServed) {
  ScriptedMapper sm;
  const int lp = testing::free_loopback_port();
  ASSERT_TRUE(sm.pm.portmap_update(map_json(lp, "tsocks5://10.9.9.9:1", "10.0.0.5:80")));
  // The listener binds 127.0.0.1: another local address is refused.
  EXPECT_LT(connect_from("127.0.0.1", "127.0.0.2", lp), 0);
  // A peer at another address is closed without an uplink.
  const int fd = connect_from("127.0.0.2", "127.0.0.1", lp);
  // The connect succeeds because the kernel completes the handshake before the mapper sees the
  // peer's address, so the refusal shows as an end of stream.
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
  // A null text closes the listeners but leaves the rules in the table.
  sm.pm.init_ports_map(nullptr);
  EXPECT_EQ(sm.pm.portmap_state(a), -1);
  EXPECT_EQ(testing::connect_loopback(a), -1);
  EXPECT_EQ(sm.pm.rules()->count(), 1);
  // Adding a rule for b also brings back the listener for a, whose rule was still there.
  ASSERT_TRUE(sm.pm.portmap_update(map_json(b, "tsocks5://10.9.9.9:1", "10.0.0.6:80")));
  for (int port : {a, b}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(sm.pm.portmap_state(port), 1);
    int fd = -1;
    auto up = sm.connect(port, fd);
    testing::ScopeExit close_fd_([&] { close_fd(fd); });
    ASSERT_TRUE(up);
    // Each port must reach its own destination, so the two rules have not been mixed up.
    EXPECT_EQ(up->host(), port == a ? "10.0.0.5:80" : "10.0.0.6:80");
  }
  // A text of rules replaces the table and listens on its ports.
  const int c = testing::free_loopback_port();
  const ByteString text("0.0.0.0:" + std::to_string(c) + "=>tsocks5://10.9.9.9:1=>10.0.0.7:80");
  sm.pm.init_ports_map(&text);
  EXPECT_EQ(sm.pm.portmap_state(c), 1);
  EXPECT_EQ(sm.pm.portmap_state(a), -1);
  // Only the new rule is left, although the table held two before.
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
  // No new client gets in, while the connection opened earlier goes on relaying in both directions
  // below.
  EXPECT_EQ(sm.pm.portmap_state(lp), -1);
  EXPECT_EQ(testing::connect_loopback(lp), -1);
  ASSERT_TRUE(write_all(fd, "still", 5));
  ASSERT_TRUE(testing::wait_for([&] { return up->written() == "still"; }));
  up->give("here");
  EXPECT_EQ(testing::read_n(fd, 4), "here");
  EXPECT_EQ(up->closed.load(), 0);
}

TEST(PortMapNet, TenMinutesIdleCloseOnTheClock) {
  // Installed before the mapper starts, so that its idle times are measured on this clock.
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
  // One second short of the 600000 ms limit.
  clock.advance(599'000);
  // Relayed within ten minutes: kept.
  ASSERT_TRUE(write_all(fd, "y", 1));
  ASSERT_TRUE(testing::wait_for([&] { return up->written() == "xy"; }));
  // Now 1198 s after "x" but only 599 s after "y", so the connection survives only if each relayed
  // byte restarts the idle time.
  clock.advance(599'000);
  const int64_t e = up->executed.load();
  // Lets the mapper take several steps at the new time; checking at once could pass before it had
  // looked at the clock.
  ASSERT_TRUE(testing::wait_for([&] { return up->executed.load() > e + 5; }));
  pollfd p{fd, POLLIN, 0};
  // Zero means that there is neither data nor an end of stream, so the connection is still open.
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  // Brings the idle time to 601 s, past the limit.
  clock.advance(2'000);
  // The close comes 10 ms after the step that finds it idle.
  ASSERT_TRUE(testing::wait_for([&] {
    // The clock moves only when told to, so the short delay before the close would never run out
    // without these steps.
    clock.advance(5);
    pollfd q{fd, POLLIN, 0};
    return ::poll(&q, 1, 1) > 0;
  }));
  EXPECT_TRUE(testing::sees_eof(fd));
}

}  // namespace yq_port_map_class_net_test
}  // namespace qelt
