/*
 * Checks UDP socket classes by sending real datagrams between sockets in the same process, and
 * once through a socat child process. A server socket gets its bind address and port first and
 * opens when SetActive(true) is called; where it binds to port 0, the test reads the chosen port
 * back and uses it as the other side's destination. Received bytes, sender address and sender port
 * are then compared with what was sent. Reads carry a time limit, so a lost datagram shows up as a
 * failed comparison instead of a hang. Later tests cover the IPv6, raw and descriptor-wrapping
 * variants and the rule that two servers cannot hold one port.
 */
#include "net/sockets/yq_cli_socket_udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "net/sockets/yq_socket_basefunc.h"
#include "support/temp_tree.h"

namespace qelt {
namespace yq_cli_socket_udp_net_test {

using Clock = std::chrono::steady_clock;

// Whole milliseconds, rounded down: 149.9 ms elapsed gives 149. Lower bounds in the tests are
// therefore set a little under the wait they ask for.
int64_t ms_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Network byte order as a little-endian host reads it: the value lies in memory as 7F 00 00 01.
// The integer overloads take and return addresses in this form.
constexpr uint32_t kLoopback = 0x0100007F;  // 127.0.0.1

// Address and port must be set before SetActive, which does the bind. Port 0 lets the system pick
// a free one, so tests do not collide on a fixed number. The result may be inactive if the bind
// failed, so callers that depend on it assert Active() themselves.
std::unique_ptr<TYQ_UDP_SVR_Socket> loopback_server(int32_t port = 0) {
  auto s = std::make_unique<TYQ_UDP_SVR_Socket>();
  s->bind_host = ByteString("127.0.0.1");
  s->set_bind_port(port);
  s->SetActive(true);
  return s;
}

// A datagram that is waiting on s, read at once; "" when none is waiting.
std::string read_now(IUDP_Socket& s, ByteString* from_ip = nullptr, int32_t* from_port = nullptr) {
  // A negative result such as -999 also comes back as "", so an expected "" proves only that no
  // bytes were read, not that the socket works.
  char buf[2048];
  int32_t n = s.ReadData(buf, sizeof buf, 0, from_ip, from_port);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Allows up to 3 seconds for delivery. A time-out gives "", which fails the caller's comparison
// with the expected text.
std::string read_wait(IUDP_Socket& s, ByteString* from_ip = nullptr, int32_t* from_port = nullptr) {
  char buf[2048];
  int32_t n = s.ReadData(buf, sizeof buf, 3'000, from_ip, from_port);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(UdpSocket, ServerOnPortZeroReportsTheChosenPortAndExchangesDatagrams) {
  auto a = loopback_server();
  auto b = loopback_server();
  ASSERT_TRUE(a->Active());
  ASSERT_TRUE(b->Active());
  EXPECT_GT(a->bind_port(), 0);
  // Compared with the port the descriptor itself reports, so a bind_port() that merely returned a
  // remembered value would be caught.
  EXPECT_EQ(a->bind_port(), sock_local_port(a->socketHandle()));
  EXPECT_NE(a->bind_port(), b->bind_port());
  EXPECT_EQ(a->socket_kind(), 10);

  // Text address, text sender.
  ASSERT_EQ(a->WriteDataTo("127.0.0.1", b->bind_port(), "hello", 5), 5);
  ByteString ip;
  int32_t port = 0;
  EXPECT_EQ(read_wait(*b, &ip, &port), "hello");
  EXPECT_EQ(std::string_view(ip), "127.0.0.1");
  EXPECT_EQ(port, a->bind_port());

  // Integer address, integer sender, with and without a wait of its own.
  ASSERT_EQ(b->WriteDataTo(kLoopback, a->bind_port(), "abc", 3), 3);
  char buf[64];
  uint32_t from = 0, from_port = 0;
  EXPECT_EQ(a->ReadData(buf, sizeof buf, 3'000, from, from_port), 3);
  EXPECT_EQ(from, kLoopback);
  EXPECT_EQ(from_port, static_cast<uint32_t>(b->bind_port()));
  ASSERT_EQ(b->WriteDataTo(kLoopback, a->bind_port(), "xy", 2), 2);
  // Cleared so that the address check below cannot pass on the value left by the previous read.
  from = 0;
  EXPECT_EQ(a->ReadData(buf, sizeof buf, from, from_port), 2);
  EXPECT_EQ(std::string(buf, 2), "xy");
  EXPECT_EQ(from, kLoopback);
}

TEST(UdpSocket, ReadDataWaits) {
  auto s = loopback_server();
  ASSERT_TRUE(s->Active());
  char buf[16];
  ByteString ip("unchanged");

  // 0 waits about 100 microseconds, not forever.
  auto t0 = Clock::now();
  EXPECT_EQ(s->ReadData(buf, sizeof buf, 0, &ip, nullptr), 0);
  // Loose enough for a busy machine, yet far below the 5-second default wait, so treating 0 as
  // "use the default" would fail here.
  EXPECT_LT(ms_since(t0), 500);
  // A read that times out leaves the caller's sender address as it was.
  EXPECT_EQ(std::string_view(ip), "unchanged");

  t0 = Clock::now();
  EXPECT_EQ(s->ReadData(buf, sizeof buf, 150, &ip, nullptr), 0);
  // 10 ms of slack under the requested 150 absorbs rounding and timer differences.
  EXPECT_GE(ms_since(t0), 140);

  // A negative time-out is the socket's default wait: 5 seconds unless set, shortened
  // here so the test does not sit through it.
  EXPECT_EQ(s->default_read_wait_msec, 5'000);
  s->default_read_wait_msec = 300;
  t0 = Clock::now();
  uint32_t from = 0, port = 0;
  EXPECT_EQ(s->ReadData(buf, sizeof buf, -1, from, port), 0);
  int64_t waited = ms_since(t0);
  EXPECT_GE(waited, 280);
  // The two bounds tell three behaviours apart: returning at once falls below 280, the shortened
  // default lands near 300, and still using 5,000 would exceed 3,300.
  EXPECT_LT(waited, 3'300);
}

// The socket is never switched on. Reads answer -999 rather than the 0 of a time-out, so a caller
// can tell "no socket" from "no data"; writes answer 0 in both address forms.
TEST(UdpSocket, WithoutASocketReadsGiveMinus999AndWritesZero) {
  TYQ_UDP_SVR_Socket s;
  char buf[8];
  uint32_t ip = 0, port = 0;
  EXPECT_EQ(s.socketHandle(), -1);
  EXPECT_EQ(s.ReadData(buf, sizeof buf, 10, nullptr, nullptr), -999);
  EXPECT_EQ(s.ReadData(buf, sizeof buf, 10, ip, port), -999);
  EXPECT_EQ(s.ReadData(buf, sizeof buf, ip, port), -999);
  EXPECT_EQ(s.WriteDataTo("127.0.0.1", 9, "x", 1), 0);
  EXPECT_EQ(s.WriteDataTo(kLoopback, 9, "x", 1), 0);
  EXPECT_EQ(s.WriteData("x", 1), 0);
}

TEST(UdpSocket, WriteDataToRefusesBadArgumentsWithoutSending) {
  auto rx = loopback_server();
  auto tx = loopback_server();
  ASSERT_TRUE(rx->Active() && tx->Active());
  const int32_t p = rx->bind_port();
  // Each row holds the address as text and as an integer, so one row drives both WriteDataTo
  // overloads with the same bad argument.
  struct Case {
    const char* name;
    std::string_view ip;
    uint32_t ip_int;
    int32_t port;
    const void* data;
    int32_t len;
  };
  const Case cases[] = {
      {"port 0", "127.0.0.1", kLoopback, 0, "x", 1},
      {"no data", "127.0.0.1", kLoopback, p, nullptr, 1},
      {"length 0", "127.0.0.1", kLoopback, p, "x", 0},
      {"negative length", "127.0.0.1", kLoopback, p, "x", -5},
      {"empty address / address 0", "", 0, p, "x", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Successful calls do not clear errno, so it must be zeroed here for the check after the two
    // sends to mean anything.
    errno = 0;
    EXPECT_EQ(tx->WriteDataTo(c.ip, c.port, c.data, c.len), 0);
    EXPECT_EQ(tx->WriteDataTo(c.ip_int, c.port, c.data, c.len), 0);
    // A refused send is no system call: errno stays untouched.
    EXPECT_EQ(errno, 0);
  }
  EXPECT_EQ(read_now(*rx), "");
  // The same socket does send once the arguments are good.
  EXPECT_EQ(tx->WriteDataTo(kLoopback, p, "ok", 2), 2);
  EXPECT_EQ(read_wait(*rx), "ok");
}

TEST(UdpSocket, ReopenOnPort) {
  auto s = loopback_server();
  ASSERT_TRUE(s->Active());
  const int32_t port = s->bind_port();
  // -1 reopens on the port the socket already had. Both bind_port() and the descriptor are checked
  // afterwards, since a remembered number alone would not show that the new socket is really bound
  // there.
  s->reopen_on_port(-1);
  ASSERT_TRUE(s->Active());
  EXPECT_EQ(s->bind_port(), port);
  EXPECT_EQ(sock_local_port(s->socketHandle()), port);

  // 0 asks the system for a port, which is read back.
  s->reopen_on_port(0);
  ASSERT_TRUE(s->Active());
  // The new port is not compared with the old one: the system is free to hand out the same number
  // again.
  EXPECT_GT(s->bind_port(), 0);
  EXPECT_EQ(sock_local_port(s->socketHandle()), s->bind_port());
}

TEST(UdpSocket, ClientConnectsToItsDestinationAndReconnectsAfterAChange) {
  auto rx1 = loopback_server();
  auto rx2 = loopback_server();
  TYQ_UDP_Cli_Socket c;
  c.set_dest_host("127.0.0.1");
  c.set_dest_port(rx1->bind_port());
  c.SetActive(true);
  ASSERT_TRUE(c.Active());
  EXPECT_TRUE(c.connected());
  // The address readers every socket class shares.
  EXPECT_EQ(c.Remote_port(), rx1->bind_port());
  EXPECT_EQ(std::string_view(c.Remote_ip()), "127.0.0.1");
  EXPECT_EQ(c.Local_port(), sock_local_port(c.socketHandle()));
  EXPECT_EQ(c.WriteString("one"), 3);
  EXPECT_EQ(read_wait(*rx1), "one");

  c.set_dest_port(rx1->bind_port());  // unchanged: stays connected
  EXPECT_TRUE(c.connected());
  // A changed destination drops the connection at once but does not make a new one; the next write
  // connects to rx2 before sending.
  c.set_dest_port(rx2->bind_port());
  EXPECT_FALSE(c.connected());
  EXPECT_EQ(c.WriteString("two"), 3);
  EXPECT_TRUE(c.connected());
  EXPECT_EQ(read_wait(*rx2), "two");
  EXPECT_EQ(read_now(*rx1), "");

  // Replies come back through the connected socket.
  int32_t from_port = 0;
  // The client's local port is asked for again here because reconnecting may have changed it. The
  // reply has to come from rx2: the kernel delivers to a connected UDP socket only datagrams from
  // its peer.
  ASSERT_EQ(rx2->WriteDataTo("127.0.0.1", sock_local_port(c.socketHandle()), "back", 4), 4);
  EXPECT_EQ(read_wait(c, nullptr, &from_port), "back");
  EXPECT_EQ(from_port, rx2->bind_port());

  c.SetActive(false);
  EXPECT_EQ(c.socketHandle(), -1);
  EXPECT_FALSE(c.connected());
  // Once switched off, the address readers fall back to 0 and "" instead of repeating the last
  // connection's values.
  EXPECT_EQ(c.Remote_port(), 0);
  EXPECT_EQ(std::string_view(c.Local_ip()), "");
}

TEST(UdpSocket, ClientSwitchOnFailures) {
  struct Case {
    const char* host;
    int32_t port;
    const char* bind_host;
    bool active;
  };
  const Case cases[] = {
      {"127.0.0.1", 0, "0.0.0.0", false},   // port 0: the connect fails
      {"", 9, "0.0.0.0", false},            // no host
      {"127.0.0.1", 9, "127.0.0.1", true},  // loopback bind without a port: no bind needed
      {"239.1.2.3", 9, "0.0.0.0", true},    // below 240: connected
      {"250.1.2.3", 9, "0.0.0.0", true},    // 240 and above: never connected
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    TYQ_UDP_Cli_Socket s;
    s.set_dest_host(c.host);
    s.set_dest_port(c.port);
    s.bind_host = ByteString(c.bind_host);
    s.SetActive(true);
    EXPECT_EQ(s.Active(), c.active);
    // A failed switch-on must not leave an open descriptor behind, so the handle is valid exactly
    // when the socket is active.
    EXPECT_EQ(s.socketHandle() >= 0, c.active);
  }
  TYQ_UDP_Cli_Socket s;
  s.set_dest_host("250.1.2.3");
  s.set_dest_port(9);
  s.SetActive(true);
  ASSERT_TRUE(s.Active());
  EXPECT_EQ(sock_remote_port(s.socketHandle()), 0);
}

TEST(UdpSocket, SendOnceReachesAUnicastDestinationExactlyOnce) {
  // The receiver listens on the any-address, so a copy sent to the broadcast address would
  // reach it too.
  TYQ_UDP_SVR_Socket rx;
  rx.SetActive(true);
  ASSERT_TRUE(rx.Active());
  EXPECT_EQ(udp_send_once("127.0.0.1", rx.bind_port(), "ping", 4), 4);
  EXPECT_EQ(read_wait(rx), "ping");
  char buf[16];
  // Leaves 200 ms for a second copy to turn up. The result must be 0, a plain time-out, since any
  // further datagram would give its length.
  EXPECT_EQ(rx.ReadData(buf, sizeof buf, 200, nullptr, nullptr), 0);
}

TEST(UdpSocket, SendOnceLeavesFromItsBindAddressAndPort) {
  auto rx = loopback_server();
  auto probe = loopback_server();  // finds a free port, then gives it up
  const int32_t src_port = probe->bind_port();
  // The port has to be released before the send below, which binds to it itself.
  probe->SetActive(false);
  EXPECT_EQ(udp_send_once("127.0.0.1", rx->bind_port(), "from", 4, "127.0.0.1", src_port), 4);
  ByteString ip;
  int32_t port = 0;
  EXPECT_EQ(read_wait(*rx, &ip, &port), "from");
  EXPECT_EQ(port, src_port);
  // Nothing is sent when the socket cannot switch on.
  EXPECT_EQ(udp_send_once("127.0.0.1", 0, "x", 1), -1);
}

TEST(UdpSocket, SendToIpOnce) {
  auto rx = loopback_server();
  ByteString ip;
  EXPECT_EQ(udp_send_to_ip_once(kLoopback, rx->bind_port(), "once", 4), 4);
  EXPECT_EQ(read_wait(*rx, &ip), "once");
  EXPECT_EQ(std::string_view(ip), "127.0.0.1");
  // Port 0 gives 0 here, whereas udp_send_once answers -1 for it, so callers cannot test both
  // functions for failure in the same way.
  EXPECT_EQ(udp_send_to_ip_once(kLoopback, 0, "x", 1), 0);
}

TEST(UdpSocket, SyncSocketWaitData) {
  auto rx = loopback_server();
  TYQ_Sync_UDP_Socket s;
  s.set_dest_host("127.0.0.1");
  s.set_dest_port(rx->bind_port());
  s.SetActive(true);
  ASSERT_TRUE(s.Active());
  char buf[16];
  // Nothing has been sent yet, so the 20 ms run out and the answer is false.
  EXPECT_FALSE(s.WaitData(buf, sizeof buf, 20));
  ASSERT_EQ(rx->WriteDataTo(kLoopback, sock_local_port(s.socketHandle()), "d", 1), 1);
  EXPECT_TRUE(s.WaitData(buf, sizeof buf, 3'000));
  EXPECT_EQ(buf[0], 'd');
}

TEST(UdpSocket, FactoryHookHandsOutTheInterface) {
  Tfunc_on_create_udp make = [] {
    auto s = std::make_shared<TYQ_UDP_SVR_Socket>();
    s->bind_host = ByteString("127.0.0.1");
    s->SetActive(true);
    // The cast pointer shares ownership with the original, so the socket outlives the lambda and
    // is still destroyed as its concrete type.
    return std::static_pointer_cast<IUDP_Socket>(s);
  };
  std::shared_ptr<IUDP_Socket> a = make();
  std::shared_ptr<IUDP_Socket> b = make();
  ASSERT_TRUE(a->Active());
  EXPECT_EQ(a->WriteDataTo("127.0.0.1", b->bind_port(), "via", 3), 3);
  EXPECT_EQ(read_wait(*b), "via");
}

// socat as an independent peer: it echoes our datagram from its own port.
TEST(UdpSocket, SocatEchoesADatagram) {
  if (testing::run_command({"socat", "-V"}).exit_code != 0) GTEST_SKIP() << "socat not installed";
  auto probe = loopback_server();
  const int32_t peer_port = probe->bind_port();
  // Frees the port so that socat can bind it.
  probe->SetActive(false);
  // With fork, socat handles each datagram in a child process and keeps listening, so the resends
  // below are served too. PIPE hands back whatever is written to it, which makes the echo.
  testing::Child socat({"socat", "-T", "30", "UDP4-RECVFROM:" + std::to_string(peer_port) +
                                                  ",bind=127.0.0.1,fork",
                        "PIPE"});
  ASSERT_TRUE(socat.started());
  auto s = loopback_server();
  ASSERT_TRUE(s->Active());
  // The length is given because the text starts with a zero byte, which would otherwise end it at
  // once: 3 binary bytes, a space, 8 letters, a space, CR and LF make 15. The echo must bring all
  // of them back unchanged.
  const std::string payload("\x00\x01\xff datagram \r\n", 15);
  // socat binds a moment after it starts: resend until the echo comes (bounded).
  std::string got;
  ByteString ip;
  int32_t port = 0;
  // At most 100 rounds with a 100 ms wait each, so about 10 seconds before the comparison fails on
  // an empty string.
  for (int i = 0; i < 100 && got.empty(); ++i) {
    ASSERT_EQ(s->WriteDataTo("127.0.0.1", peer_port, payload.data(),
                             static_cast<int32_t>(payload.size())),
              static_cast<int32_t>(payload.size()));
    char buf[256];
    int32_t n = s->ReadData(buf, sizeof buf, 100, &ip, &port);
    if (n > 0) got.assign(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, payload);
  EXPECT_EQ(std::string_view(ip), "127.0.0.1");
}

}  // namespace
}  // namespace qelt

namespace qelt {
namespace yq_cli_socket_udp_net_test {

TEST(UdpSocketVariants, Ipv6ServerExchangesOverLoopback) {
  TYQ_UDP_SVR_Socket_V6 a;
  TYQ_UDP_SVR_Socket_V6 b;
  a.SetActive(true);
  b.SetActive(true);
  if (!a.Active() || !b.Active()) GTEST_SKIP() << "no IPv6 datagram sockets here";
  EXPECT_EQ(a.bind_port(), 0);  // not read back
  sockaddr_in6 sa{};
  socklen_t sl = sizeof sa;
  // bind_port() stays 0 for this class, so the port to send to must come from the descriptor,
  // converted from network byte order.
  ASSERT_EQ(::getsockname(b.socketHandle(), reinterpret_cast<sockaddr*>(&sa), &sl), 0);
  const int32_t b_port = ntohs(sa.sin6_port);
  ASSERT_GT(b_port, 0);
  ASSERT_EQ(a.WriteDataTo("::1", b_port, "six", 3), 3);
  char buf[16];
  ByteString ip;
  int32_t port = 0;
  EXPECT_EQ(b.ReadData_v6(buf, sizeof buf, 3'000, ip, port), 3);
  EXPECT_EQ(std::string(buf, 3), "six");
  EXPECT_EQ(std::string_view(ip), "::1");
}

TEST(UdpSocketVariants, RawServerBindsAndReportsItsPort) {
  TYQ_RAW_SVR_Socket s;
  s.bind_host = ByteString("127.0.0.1");
  s.SetActive(true);
  ASSERT_TRUE(s.Active());
  EXPECT_EQ(s.bind_port(), sock_local_port(s.socketHandle()));
  EXPECT_GT(s.bind_port(), 0);
  EXPECT_EQ(s.socket_kind(), 10);
}

TEST(UdpSocketVariants, SpecialSocketWrapsADescriptorAndReadsItsAddresses) {
  TYQ_UDP_SVR_Socket peer;
  peer.bind_host = ByteString("127.0.0.1");
  peer.SetActive(true);
  int fd = sock_new_udp();
  ASSERT_GE(fd, 0);
  // Bound and connected before being wrapped: nothing is set on the wrapper, so the addresses
  // checked below can only come from the descriptor.
  ASSERT_EQ(sock_bind_host(fd, "127.0.0.1", 0), 0);
  ASSERT_EQ(sock_connect_host(fd, "127.0.0.1", peer.bind_port()), 0);
  TYQ_UDP_Special_socket s(fd);
  s.SetActive(true);
  ASSERT_TRUE(s.Active());
  EXPECT_EQ(std::string_view(s.bind_host), "127.0.0.1");
  EXPECT_EQ(s.bind_port(), sock_local_port(fd));
  EXPECT_EQ(std::string_view(s.dest_host()), "127.0.0.1");
  EXPECT_EQ(s.dest_port(), peer.bind_port());
  EXPECT_TRUE(s.connected());
  EXPECT_EQ(s.WriteString("wrapped"), 7);
  char buf[16];
  EXPECT_EQ(peer.ReadData(buf, sizeof buf, 3'000, nullptr, nullptr), 7);

  // Without a valid descriptor there is nothing to wrap, and switching on leaves the socket
  // inactive.
  TYQ_UDP_Special_socket none(-1);
  none.SetActive(true);
  EXPECT_FALSE(none.Active());
}

}  // namespace
}  // namespace qelt

namespace qelt {
namespace yq_cli_socket_udp_net_test {

// The port a socket of either family is bound to.
int32_t bound_port(int fd) {
  // Large enough for either family; ss_family then tells which layout holds the port. A failed
  // lookup returns 0, which the caller's check for a port above 0 catches. The IPv6 server needs
  // this helper because its own bind_port() is not read back.
  sockaddr_storage sa{};
  socklen_t sl = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl) != 0) return 0;
  return ntohs(sa.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(sa).sin6_port
                                        : reinterpret_cast<sockaddr_in&>(sa).sin_port);
}

// A port that serves datagrams is never shared: a second server socket on it stays off,
// whichever server kind holds it and whichever asks.
TEST(UdpSocketVariants, ServerKindsDoNotShareABoundPort) {
  using Make = std::unique_ptr<TYQ_UDP_Cli_Socket> (*)();
  // Lambdas without captures convert to plain function pointers, so a table entry can later be
  // compared with v6 to see which kind it makes.
  Make v4 = [] { return std::unique_ptr<TYQ_UDP_Cli_Socket>(new TYQ_UDP_SVR_Socket); };
  Make raw = [] { return std::unique_ptr<TYQ_UDP_Cli_Socket>(new TYQ_RAW_SVR_Socket); };
  Make v6 = [] { return std::unique_ptr<TYQ_UDP_Cli_Socket>(new TYQ_UDP_SVR_Socket_V6); };
  struct Case {
    const char* name;
    Make first, second;
  };
  const Case cases[] = {
      {"v4 after v4", v4, v4}, {"v4 after raw", raw, v4}, {"raw after v4", v4, raw},
      {"v6 after v6", v6, v6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = c.first();
    first->SetActive(true);
    // Only an IPv6 first socket may fail to open without failing the test; for the other kinds the
    // assertion below applies.
    if (!first->Active() && c.first == v6) continue;  // no IPv6 datagram sockets here
    ASSERT_TRUE(first->Active());
    const int32_t port = bound_port(first->socketHandle());
    ASSERT_GT(port, 0);
    auto second = c.second();
    second->set_bind_port(port);
    second->SetActive(true);
    EXPECT_FALSE(second->Active());
    EXPECT_EQ(second->socketHandle(), -1);
    // Free again once the first lets go.
    first->SetActive(false);
    // The same object is tried again, which also shows that a refused switch-on does not stop a
    // later one from succeeding.
    second->SetActive(true);
    EXPECT_TRUE(second->Active());
    EXPECT_EQ(bound_port(second->socketHandle()), port);
  }
}

}  // namespace
}  // namespace qelt
