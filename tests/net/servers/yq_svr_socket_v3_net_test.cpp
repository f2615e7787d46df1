// The mixed TCP and KCP server over loopback: one port for both transports, the control
// datagrams against hand-written bytes with the clock hook, and our KCP client beside a TCP
// client through one connection class of an echo service.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/system/ex_funcs_time.h"
#include "net/kcp/yq_kcp_udp_class.h"
#include "net/servers/yq_svr_socket_v3.h"
#include "net/sockets/net_constants.h"
#include "net/sockets/yq_socket_basefunc.h"
#include "net/sockets/yq_socket_common.h"
#include "support/kcp_test_peers.h"
#include "support/mix_echo_conn.h"
#include "support/tcp_loopback.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace qelt {
namespace yq_svr_socket_v3_net_test {

using testing::connect_loopback;
using testing::ctl;
using testing::ManualClock;
using testing::pattern;
using testing::RawPeer;
using testing::read_n;
using testing::sees_eof;
using testing::wait_for;

// Every byte read goes back after the server's onRead saw it; counts its timer calls.
class TimedEchoConn : public testing::MixEchoConn {
 public:
  static inline std::atomic<int> tcp_timers{0}, kcp_timers{0};

 protected:
  void onRead() override {
    TYQ_Socket_svr_conn_v3::onRead();
    testing::MixEchoConn::onRead();
  }
  void onTimer() override { (socket_mode() == skm_tcp ? tcp_timers : kcp_timers).fetch_add(1); }
};

struct Mix {
  TYQ_Socket_svr_New_mix svr;
  std::atomic<int> connected{0}, disconnected{0};
  std::mutex m;
  std::vector<std::pair<int32_t, std::string>> errors;
  explicit Mix(int32_t port = 0, bool echo = false) {
    svr.bind_ip = ByteString("127.0.0.1");
    if (echo) svr.set_ConnClass([] { return std::make_shared<TimedEchoConn>(); });
    svr.onConnected = [this](TYQ_Socket_svr_conn_v3*) { connected.fetch_add(1); };
    svr.onDisconnect = [this](TYQ_Socket_svr_conn_v3*) { disconnected.fetch_add(1); };
    svr.onError = [this](TYQ_Socket_svr_New_mix*, int32_t code, std::string_view text) {
      std::lock_guard g(m);
      errors.emplace_back(code, std::string(text));
    };
    svr.set_Listen_port(port);
    svr.SetActive(true);
  }
  ~Mix() { svr.SetActive(false); }
  int32_t port() const { return svr.Listen_port(); }
  // The KCP connection of the single session, null when there is none.
  std::shared_ptr<TYQ_Socket_svr_conn_v3> only_kcp() {
    return svr.ForEachConn([](TYQ_Socket_svr_conn_v3* c, int64_t, bool& stop) { stop = c->socket_mode() == skm_udp; }, 0);
  }
};

TEST(MixSvrTest, PortZeroServesTcpAndUdpOnOneRandomPort) {
  Mix f;
  ASSERT_TRUE(f.svr.Active());
  EXPECT_GE(f.port(), 21000);
  EXPECT_LE(f.port(), 29999);
  const int fd = connect_loopback(f.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(wait_for([&] { return f.connected == 1; }));
  RawPeer p(f.port());
  const std::string e = ctl(5, 0x0505, 9);
  p.send(e);
  EXPECT_EQ(p.next(), e);
  EXPECT_EQ(p.next(), e) << "the echo is doubled";
  close_fd(fd);
  ASSERT_TRUE(wait_for([&] { return f.disconnected == 1 && f.svr.connCount() == 0; }));
}

// A fixed port held by another socket on one transport: that transport is reported and
// the other serves.
TEST(MixSvrTest, AFixedPortTakenByOneTransportIsReportedAndTheOtherServes) {
  struct Case {
    const char* name;
    int type;  // what holds the port
    const char* prefix;
  };
  for (const Case& c : {Case{"tcp held", SOCK_STREAM, "TCP"}, Case{"udp held", SOCK_DGRAM, "UDP"}}) {
    SCOPED_TRACE(c.name);
    // A port the system hands out; for the UDP case one that TCP could still listen on
    // (a client socket of another test may hold the TCP side of a port).
    int holder = -1;
    sockaddr_in a{};
    for (int tries = 0; tries < 50 && holder < 0; ++tries) {
      holder = testing::bind_loopback(c.type, a);
      ASSERT_GE(holder, 0);
      if (c.type == SOCK_STREAM) {
        ASSERT_EQ(::listen(holder, 4), 0);
        break;
      }
      const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
      const int one = 1;
      ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      const bool tcp_free = ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close_fd(probe);
      if (!tcp_free) {
        close_fd(holder);
        holder = -1;
      }
    }
    ASSERT_GE(holder, 0);
    Mix f(ntohs(a.sin_port));
    EXPECT_TRUE(f.svr.Active());
    EXPECT_EQ(f.port(), ntohs(a.sin_port));
    {
      std::lock_guard g(f.m);
      ASSERT_EQ(f.errors.size(), 1u);
      EXPECT_EQ(f.errors[0].first, TYQ_Socket_svr_New_mix::kBindFailed);
      EXPECT_EQ(f.errors[0].second.substr(0, 3), c.prefix);
    }
    if (c.type == SOCK_STREAM) {
      RawPeer p(f.port());
      p.send(ctl(1, 0x0101, 31));
      p.expect_pair(2, 31);
    } else {
      const int fd = connect_loopback(f.port());
      ASSERT_GE(fd, 0);
      close_fd(fd);
    }
    ASSERT_TRUE(wait_for([&] { return f.connected == 1; }));
    close_fd(holder);
  }
  // Both held: both reported, and the server is off.
  sockaddr_in a{};
  const int tcp_holder = testing::bind_loopback(SOCK_STREAM, a);
  ASSERT_GE(tcp_holder, 0);
  ASSERT_EQ(::listen(tcp_holder, 4), 0);
  const int udp_holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (::bind(udp_holder, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    Mix f(ntohs(a.sin_port));
    EXPECT_FALSE(f.svr.Active());
    std::lock_guard g(f.m);
    ASSERT_EQ(f.errors.size(), 2u);
    EXPECT_EQ(f.errors[0].second.substr(0, 3), "TCP");
    EXPECT_EQ(f.errors[1].second.substr(0, 3), "UDP");
  }
  close_fd(udp_holder);
  close_fd(tcp_holder);
}

TEST(MixSvrTest, HandlesAndTagsOfAKcpConnection) {
  Mix f;
  RawPeer p(f.port());
  p.send(ctl(1, 0x0101, 42));
  p.expect_pair(2, 42);
  ASSERT_TRUE(wait_for([&] { return f.connected == 1; }));
  auto c = f.only_kcp();
  ASSERT_NE(c, nullptr);
  const int32_t h = c->SocketHandle();
  EXPECT_GE(h, 65537);
  EXPECT_LE(h, 65536 + 100) << "the first sessions take indexes 1..100";
  EXPECT_EQ(f.svr.Conn_Of_Handle(h), c);
  for (int32_t bad : {65536, 98303, -1, h + 1 == 98303 ? h - 1 : h + 1}) {
    EXPECT_EQ(f.svr.Conn_Of_Handle(bad), nullptr) << bad;
  }
  const std::string tag(c->tag_id().view());
  ASSERT_EQ(tag.size(), 18u);
  char hex[9];
  std::snprintf(hex, sizeof hex, "%.8x", static_cast<unsigned>(h));
  EXPECT_EQ(tag.substr(10), hex);
  EXPECT_EQ(f.svr.FindConnByTag(tag), c);
  std::string other = tag;
  other[0] = other[0] == 'a' ? 'b' : 'a';
  EXPECT_EQ(f.svr.FindConnByTag(other), nullptr) << "the handle is live but the prefix differs";
  EXPECT_EQ(c->Remote_port(), p.s.bind_port());
  EXPECT_EQ(c->Local_port(), f.port());
}

TEST(MixSvrTest, ControlDatagrams) {
  ManualClock clock;
  Mix f;
  f.svr.max_echoes_per_sec = 2;
  RawPeer p(f.port());
  constexpr uint32_t kS = 0x0badf00d;
  // Doubled connect: one session, one accepted pair.
  p.send(ctl(1, 0x1111, kS));
  p.send(ctl(1, 0x1111, kS));
  p.expect_pair(2, kS);
  ASSERT_TRUE(wait_for([&] { return f.connected == 1; }));
  // The known address connecting with another id started over: the old session goes
  // (without a close datagram) and the new one is accepted under its own id.
  constexpr uint32_t kS2 = kS + 7;
  p.send(ctl(1, 0x1112, kS2));
  p.expect_pair(2, kS2);
  ASSERT_TRUE(wait_for([&] { return f.connected == 2 && f.disconnected == 1; }));
  EXPECT_EQ(f.svr.connCount(), 1);
  // A close of another session (also the old one) is ignored: the echo behind it is the
  // next reply.
  p.send(ctl(4, 0x2222, kS));
  const std::string e = ctl(5, 0x3333, 1, 0xdeadbeef);
  p.send(e);
  EXPECT_EQ(p.next(), e);
  EXPECT_EQ(p.next(), e);
  // The second echo still comes back; a third within the second is not answered, so the
  // keep-alive reply behind it comes first.
  p.send(e);
  EXPECT_EQ(p.next(), e);
  EXPECT_EQ(p.next(), e);
  p.send(e);
  p.send(ctl(3, 0x4444, kS2));
  p.expect_pair(3, kS2);
  // The matching close is answered; the connection ends once drained.
  p.send(ctl(4, 0x5555, kS2));
  p.expect_pair(4, kS2);
  ASSERT_TRUE(wait_for([&] { return f.disconnected == 2 && f.svr.connCount() == 0; }));
  p.expect_pair(4, kS2);  // the session's own close as it goes
}

// A KCP session closes by the clock hook: a silent peer at 8001 ms, a delayed close at its
// time; one millisecond earlier it still answers.
TEST(MixSvrTest, KcpSessionsCloseOnTheClockHook) {
  struct Case {
    const char* name;
    int64_t delay;     // DelayToClose argument, 0 for none
    int64_t open_for;  // still open after this many ms
  };
  // A silent peer that never sent data may be a forged address: its session ends without
  // a close datagram.
  for (const Case& k : {Case{"silent peer", 0, 8000}, Case{"delayed close", 500, 499},
                        Case{"silent peer without data", -1, 8000}}) {
    SCOPED_TRACE(k.name);
    ManualClock clock;
    Mix f;
    RawPeer p(f.port());
    p.send(ctl(1, 0x0101, 77));
    p.expect_pair(2, 77);
    ASSERT_TRUE(wait_for([&] { return f.connected == 1; }));
    if (k.delay >= 0) {
      p.send(testing::kcp_data(77, "hello"));
      ASSERT_TRUE(wait_for([&] { return f.svr.unconfirmedCount() == 0; }));
      // Taken by a step (which restarts the 8001 ms) before the clock moves.
      ASSERT_TRUE(wait_for([&] {
        auto c = f.only_kcp();
        return c && c->in_buf_data_len() == 5;
      }));
    }
    if (k.delay > 0) {
      auto c = f.only_kcp();
      ASSERT_NE(c, nullptr);
      c->DelayToClose(k.delay);
    }
    clock.advance(k.open_for);
    const std::string e = ctl(5, 0x0202, 0);
    p.send(e);
    EXPECT_EQ(p.next_ctl(), e) << "still open";
    EXPECT_EQ(p.next_ctl(), e);
    EXPECT_EQ(f.disconnected, 0);
    clock.advance(1);
    if (k.delay >= 0) p.expect_pair(4, 77);
    ASSERT_TRUE(wait_for([&] { return f.disconnected == 1 && f.svr.connCount() == 0; }));
    EXPECT_EQ(f.svr.unconfirmedCount(), 0);
    // Nothing else came: the next datagram answers another echo.
    const std::string e2 = ctl(5, 0x0303, 0);
    p.send(e2);
    EXPECT_EQ(p.next_ctl(), e2);
  }
}

TEST(MixSvrTest, SessionLimitAndPerSourceRate) {
  ManualClock clock;
  Mix f;
  f.svr.max_kcp_sessions = 2;
  f.svr.max_new_sessions_per_sec = 3;
  RawPeer a(f.port()), b(f.port()), c(f.port()), d(f.port());
  a.send(ctl(1, 1, 11));
  a.expect_pair(2, 11);
  b.send(ctl(1, 1, 12));
  b.expect_pair(2, 12);
  // The table is full: reported, nothing made, no answer (the echo comes first).
  c.send(ctl(1, 1, 13));
  const std::string e = ctl(5, 2, 0);
  c.send(e);
  EXPECT_EQ(c.next(), e);
  EXPECT_EQ(c.next(), e);
  {
    std::lock_guard g(f.m);
    ASSERT_EQ(f.errors.size(), 1u);
    EXPECT_EQ(f.errors[0].first, -100);
    EXPECT_EQ(f.errors[0].second, "UDP_SVR: Too many connection.");
  }
  // With room again, the third new session of this second from the address is refused
  // silently; a second later it is served.
  f.svr.max_kcp_sessions = 10;
  d.send(ctl(1, 1, 14));
  d.send(e);
  EXPECT_EQ(d.next(), e);
  EXPECT_EQ(d.next(), e);
  EXPECT_EQ(f.svr.connCount(), 2);
  clock.advance(1000);
  d.send(ctl(1, 3, 14));
  d.expect_pair(2, 14);
  EXPECT_EQ(f.svr.connCount(), 3);
}

std::unique_ptr<TYQ_KCP_UDP_Cli> kcp_client(int32_t port, bool thread_mode) {
  auto cli = std::make_unique<TYQ_KCP_UDP_Cli>(thread_mode);
  cli->set_ServerHost("127.0.0.1:" + std::to_string(port));
  cli->SetActive(true);
  return cli;
}

TEST(MixSvrTest, KcpAndTcpPeersShareOneEchoConnectionClass) {
  TimedEchoConn::tcp_timers = 0;
  TimedEchoConn::kcp_timers = 0;
  Mix f(0, true);
  const char* big = std::getenv("QELT_KCP_BIG");
  const size_t bytes = big && *big == '1' ? size_t{100} << 20 : size_t{2} << 20;
  auto cli = kcp_client(f.port(), true);
  ASSERT_TRUE(wait_for([&] { return cli->connected(); }));
  const int fd = connect_loopback(f.port());
  ASSERT_GE(fd, 0);
  const std::string tcp_data = pattern(bytes, 8);
  std::string tcp_back;
  std::thread tcp([&] {
    size_t sent = 0;
    while (sent < tcp_data.size() || tcp_back.size() < tcp_data.size()) {
      if (sent < tcp_data.size()) {
        const ssize_t n = write_some(fd, tcp_data.data() + sent, std::min<size_t>(65536, tcp_data.size() - sent));
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      pollfd pf{fd, POLLIN, 0};
      while (poll_retry(&pf, 1, sent < tcp_data.size() ? 0 : 20'000) > 0) {
        char buf[65536];
        const ssize_t n = read_some(fd, buf, sizeof buf);
        if (n <= 0) return;
        tcp_back.append(buf, static_cast<size_t>(n));
        if (sent < tcp_data.size()) break;
        if (tcp_back.size() >= tcp_data.size()) return;
      }
    }
  });
  EXPECT_TRUE(testing::echo(*cli, pattern(bytes, 7), std::chrono::seconds(600)));
  tcp.join();
  EXPECT_TRUE(tcp_back == tcp_data) << tcp_back.size();
  EXPECT_EQ(f.svr.connCount(), 2);
  close_fd(fd);
  cli->SetActive(false);
  ASSERT_TRUE(wait_for([&] { return f.disconnected == 2; }));
  EXPECT_EQ(TimedEchoConn::kcp_timers, 0) << "onTimer is a TCP step only";
}

TEST(MixSvrTest, TcpDelayedCloseAndSendThenClose) {
  Mix f(0, false);
  std::shared_ptr<TYQ_Socket_svr_conn_v3> c;
  const int fd = connect_loopback(f.port());
  ASSERT_TRUE(wait_for([&] {
    c = f.svr.ForEachConn([](TYQ_Socket_svr_conn_v3*, int64_t, bool& stop) { stop = true; }, 0);
    return c && f.connected == 1;
  }));
  EXPECT_EQ(f.svr.Conn_Of_Handle(c->SocketHandle()), c) << "a TCP handle is its descriptor";
  EXPECT_EQ(c->SendData("bye", 3, true), 3);
  EXPECT_EQ(read_n(fd, 3), "bye");
  EXPECT_TRUE(sees_eof(fd));
  close_fd(fd);

  const int fd2 = connect_loopback(f.port());
  ASSERT_TRUE(wait_for([&] { return f.connected == 2; }));
  c = f.svr.ForEachConn([](TYQ_Socket_svr_conn_v3*, int64_t, bool& stop) { stop = true; }, 0);
  ASSERT_NE(c, nullptr);
  c->DelayToClose(0);
  EXPECT_EQ(c->SendData("x", 1), 0) << "closing refuses new data";
  EXPECT_TRUE(sees_eof(fd2));
  close_fd(fd2);
  ASSERT_TRUE(wait_for([&] { return f.svr.connCount() == 0; }));
}

// Many KCP sessions at once through the same server, each getting exactly its own bytes.
TEST(MixSvrTest, ManyConcurrentKcpSessions) {
  const char* many = std::getenv("QELT_KCP_MANY");
  const int n = many && *many ? std::atoi(many) : 200;
  Mix f(0, true);
  std::vector<std::unique_ptr<TYQ_KCP_UDP_Cli>> clients;
  for (int i = 0; i < n; ++i) clients.push_back(kcp_client(f.port(), false));
  auto step_all = [&] {
    for (auto& c : clients) c->execute();
  };
  ASSERT_TRUE(wait_for([&] {
    step_all();
    int up = 0;
    for (auto& c : clients) up += c->connected() ? 1 : 0;
    return up == n;
  }));
  EXPECT_EQ(f.svr.connCount(), n);
  for (int i = 0; i < n; ++i) clients[i]->sendString("client " + std::to_string(i) + ";");
  std::vector<std::string> got(n);
  ASSERT_TRUE(wait_for([&] {
    step_all();
    bool all = true;
    for (int i = 0; i < n; ++i) {
      char buf[256];
      for (int32_t k; (k = clients[i]->readData(buf, sizeof buf)) > 0;) got[i].append(buf, static_cast<size_t>(k));
      all = all && got[i].size() >= ("client " + std::to_string(i) + ";").size();
    }
    return all;
  }));
  for (int i = 0; i < n; ++i) EXPECT_EQ(got[i], "client " + std::to_string(i) + ";");
  clients.clear();
  ASSERT_TRUE(wait_for([&] { return f.svr.connCount() == 0; }));
}

TEST(MixSvrTest, SwitchingOffStopsEveryConnection) {
  Mix f(0, true);
  auto cli = kcp_client(f.port(), true);
  const int fd = connect_loopback(f.port());
  ASSERT_TRUE(wait_for([&] { return cli->connected() && f.connected == 2; }));
  f.svr.SetActive(false);
  EXPECT_EQ(f.svr.connCount(), 0);
  // Both report their end: the layer above keeps state per connection.
  EXPECT_EQ(f.disconnected, 2);
  EXPECT_TRUE(sees_eof(fd));
  close_fd(fd);
  f.svr.set_Listen_port(0);
  f.svr.SetActive(true);
  EXPECT_TRUE(f.svr.Active());
}


TEST(MixSvrTest, OnTimerRunsForTcpConnectionsOnly) {
  ManualClock clock;
  TimedEchoConn::tcp_timers = 0;
  TimedEchoConn::kcp_timers = 0;
  Mix f(0, true);
  const int fd = connect_loopback(f.port());
  RawPeer p(f.port());
  p.send(ctl(1, 0x0101, 5));
  p.expect_pair(2, 5);
  ASSERT_TRUE(wait_for([&] { return f.connected == 2; }));
  clock.advance(1001);
  ASSERT_TRUE(wait_for([&] { return TimedEchoConn::tcp_timers == 1; }));
  clock.advance(1001);
  ASSERT_TRUE(wait_for([&] { return TimedEchoConn::tcp_timers == 2; }));
  EXPECT_EQ(TimedEchoConn::kcp_timers, 0);
  close_fd(fd);
}

// The port is free for a socket of this type on 127.0.0.1: nothing of ours holds it.
bool port_free_for(int type, int32_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  (type != SOCK_STREAM || ::listen(fd, 1) == 0);
  close_fd(fd);
  return ok;
}

TEST(MixSvrTest, TcpOnlyAndUdpOnlyModesBindAndServeOneTransport) {
  struct Case {
    const char* name;
    TYQ_Socket_Mode mode;
    bool tcp, udp;
  };
  for (const Case& k : {Case{"tcp only", skm_tcp, true, false}, Case{"udp only", skm_udp, false, true},
                        Case{"both", skm_udp_tcp, true, true}}) {
    SCOPED_TRACE(k.name);
    TYQ_Socket_svr_New_mix svr;
    std::atomic<int> connected{0}, created_udp{0};
    svr.bind_ip = ByteString("127.0.0.1");
    svr.onConnected = [&](TYQ_Socket_svr_conn_v3*) { connected.fetch_add(1); };
    svr.onCreateUDPSVR = [&](TYQ_Socket_svr_New_mix*) { created_udp.fetch_add(1); };
    EXPECT_EQ(svr.SVR_Socket_Mode(), skm_udp_tcp) << "the default";
    ASSERT_TRUE(svr.set_SVR_Socket_Mode(k.mode));
    svr.SetActive(true);
    ASSERT_TRUE(svr.Active());
    EXPECT_FALSE(svr.set_SVR_Socket_Mode(skm_udp_tcp)) << "not while on";
    EXPECT_EQ(svr.SVR_Socket_Mode(), k.mode);
    const int32_t port = svr.Listen_port();
    EXPECT_GE(port, 21000);
    EXPECT_LE(port, 29999);
    EXPECT_EQ(port_free_for(SOCK_STREAM, port), !k.tcp);
    EXPECT_EQ(port_free_for(SOCK_DGRAM, port), !k.udp);
    int expect_conns = 0;
    if (k.tcp) {
      const int fd = connect_loopback(port);
      EXPECT_GE(fd, 0);
      close_fd(fd);
      ++expect_conns;
    }
    if (k.udp) {
      RawPeer p(port);
      p.send(ctl(1, 0x0101, 9));
      p.expect_pair(2, 9);
      ++expect_conns;
    }
    EXPECT_TRUE(wait_for([&] { return connected == expect_conns; }));
    EXPECT_EQ(created_udp, 0) << "kept for the layer above, never raised by the server";
    svr.SetActive(false);
    EXPECT_TRUE(svr.set_SVR_Socket_Mode(skm_udp_tcp));
  }
}

TEST(MixSvrTest, ListenPortChangeWhileOnMovesBothTransports) {
  Mix f(0, true);
  ASSERT_TRUE(f.svr.Active());
  const int32_t old_port = f.port();
  auto cli = kcp_client(old_port, true);
  const int fd = connect_loopback(old_port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(wait_for([&] { return cli->connected() && f.connected == 2; }));
  // A port neither transport of anyone holds.
  int32_t new_port = 0;
  for (int tries = 0; tries < 50 && !new_port; ++tries) {
    const int32_t p = testing::free_loopback_port(SOCK_DGRAM);
    ASSERT_NE(p, 0);
    if (port_free_for(SOCK_STREAM, p) && port_free_for(SOCK_DGRAM, p)) new_port = p;
  }
  ASSERT_NE(new_port, 0);
  f.svr.set_Listen_port(new_port);
  ASSERT_TRUE(f.svr.Active());
  EXPECT_EQ(f.port(), new_port);
  // The KCP session, now unreachable, has ended; the TCP connection goes on.
  ASSERT_TRUE(wait_for([&] { return f.disconnected == 1 && f.svr.connCount() == 1; }));
  ASSERT_TRUE(write_all(fd, "still", 5));
  EXPECT_EQ(read_n(fd, 5), "still");
  EXPECT_LT(connect_loopback(old_port), 0) << "nothing listens there any more";
  EXPECT_TRUE(port_free_for(SOCK_DGRAM, old_port));
  const int fd2 = connect_loopback(new_port);
  EXPECT_GE(fd2, 0);
  auto cli2 = kcp_client(new_port, true);
  EXPECT_TRUE(testing::echo(*cli2, pattern(100'000, 4), std::chrono::seconds(60)));
  close_fd(fd2);
  close_fd(fd);
}

// A KCP data datagram as it leaves the server: scrambled with the shared key when the
// server scrambles, plain otherwise; control datagrams are never scrambled. Checked against
// the KCP segment layout written out by hand: conv, cmd 81, frg, wnd, ts, sn, una, len, data.
TEST(MixSvrTest, ScrambledAndPlainKcpDatagramsOnTheWire) {
  for (bool scrambled : {false, true}) {
    SCOPED_TRACE(scrambled ? "scrambled" : "plain");
    TYQ_Socket_svr_New_mix svr;
    svr.bind_ip = ByteString("127.0.0.1");
    ASSERT_TRUE(svr.set_is_udp_encrypt(scrambled));
    svr.SetActive(true);
    ASSERT_TRUE(svr.Active());
    EXPECT_FALSE(svr.set_is_udp_encrypt(!scrambled)) << "not while on";
    RawPeer p(svr.Listen_port());
    constexpr uint32_t kS = 0x01020304;
    p.send(ctl(1, 0x0101, kS));
    p.expect_pair(2, kS);
    std::shared_ptr<TYQ_Socket_svr_conn_v3> c;
    ASSERT_TRUE(wait_for([&] {
      c = svr.ForEachConn([](TYQ_Socket_svr_conn_v3*, int64_t, bool& stop) { stop = true; }, 0);
      return c && c->state() == TYQ_Socket_svr_conn_v3::kConnected;
    }));
    ASSERT_EQ(c->SendData("hello", 5), 5);
    std::string d = p.next();
    ASSERT_EQ(d.size(), 24u + 5u);
    if (scrambled) {
      TYQ_Socket_Encoder e;
      e.init_key(net_constants().scrambler_key_text.view());
      e.Decode(d.data(), static_cast<int32_t>(d.size()));
    }
    EXPECT_EQ(d.substr(0, 4), std::string("\x04\x03\x02\x01", 4)) << "conv: the session id";
    EXPECT_EQ(static_cast<uint8_t>(d[4]), 81) << "a data segment";
    EXPECT_EQ(d.substr(20, 4), std::string("\x05\0\0\0", 4));
    EXPECT_EQ(d.substr(24), "hello");
    svr.SetActive(false);
  }
}

TEST(MixSvrTest, ScramblingServerAndClientExchangeExactBytes) {
  TYQ_Socket_svr_New_mix svr;
  svr.bind_ip = ByteString("127.0.0.1");
  svr.set_ConnClass([] { return std::make_shared<TimedEchoConn>(); });
  ASSERT_TRUE(svr.set_is_udp_encrypt(true));
  svr.SetActive(true);
  auto cli = std::make_unique<TYQ_KCP_UDP_Cli>(true);
  cli->set_is_udp_encrypt(true);
  cli->set_ServerHost("127.0.0.1:" + std::to_string(svr.Listen_port()));
  cli->SetActive(true);
  ASSERT_TRUE(wait_for([&] { return cli->connected(); }));
  EXPECT_TRUE(testing::echo(*cli, pattern(300'000, 11), std::chrono::seconds(60)));
  cli->SetActive(false);
  svr.SetActive(false);
}

// DelayToClose(1) on a KCP connection: it stays open (SendData still accepted) until all
// it has queued is delivered and acknowledged, then closes; DelayToClose(0) refuses data
// at once.
TEST(MixSvrTest, KcpDelayToCloseOneClosesOnceEverythingIsSent) {
  Mix f;
  auto cli = kcp_client(f.port(), false);  // stepped here, so it acknowledges nothing meanwhile
  ASSERT_TRUE(wait_for([&] {
    cli->execute();
    return cli->connected() && f.connected == 1;
  }));
  auto c = f.only_kcp();
  ASSERT_NE(c, nullptr);
  const std::string data = pattern(1 << 20, 12);
  ASSERT_EQ(c->SendData(data.data(), static_cast<int32_t>(data.size())), static_cast<int32_t>(data.size()));
  c->DelayToClose(1);
  EXPECT_EQ(c->SendData("more", 4), 4) << "still open while data waits";
  EXPECT_GT(c->out_buf_data_len(), 0);
  const std::string want = data + "more";
  std::string got;
  // Read in the data event: the server's close can come in the same pass as the last data,
  // and the client then raises the event once more before it switches off.
  cli->onDataCome = [&](TYQ_KCP_UDP_Cli* from, Tfifo_Mem_stream*) {
    char buf[65536];
    for (int32_t n; (n = from->readData(buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    return true;
  };
  ASSERT_TRUE(wait_for([&] {
    cli->execute();
    return !cli->Active() || got.size() > want.size();
  }));
  EXPECT_TRUE(got == want) << got.size();
  EXPECT_TRUE(wait_for([&] { return f.disconnected == 1 && f.svr.connCount() == 0; }));
  EXPECT_EQ(c->SendData("late", 4), 0);
}

// Each connection counts its own bytes each way (windowed bytes per second). On the clock
// hook the TCP rate is exact; a KCP session needs time to move, so there the real clock runs.
TEST(MixSvrTest, ConnectionSpeedsCountTheirOwnBytes) {
  for (bool kcp : {false, true}) {
    SCOPED_TRACE(kcp ? "KCP" : "TCP");
    std::optional<ManualClock> clock;
    if (!kcp) clock.emplace();
    Mix f(0, true);
    const int idle_fd = connect_loopback(f.port());
    std::unique_ptr<TYQ_KCP_UDP_Cli> cli;
    int fd = -1;
    if (kcp) {
      cli = kcp_client(f.port(), true);
    } else {
      fd = connect_loopback(f.port());
    }
    ASSERT_TRUE(wait_for([&] { return f.connected == 2 && (!kcp || cli->connected()); }));
    const int32_t busy_port = kcp ? cli->local_port() : sock_local_port(fd);
    std::shared_ptr<TYQ_Socket_svr_conn_v3> busy, idle;
    f.svr.ForEachConn(
        [&](TYQ_Socket_svr_conn_v3* c, int64_t, bool&) {
          (c->Remote_port() == busy_port ? busy : idle) = f.svr.Conn_Of_Handle(c->SocketHandle());
        },
        0);
    ASSERT_NE(busy, nullptr);
    ASSERT_NE(idle, nullptr);
    auto exchange = [&](const std::string& d) {
      const bool ok = kcp ? static_cast<bool>(testing::echo(*cli, d, std::chrono::seconds(60)))
                          : write_all(fd, d.data(), d.size()) && read_n(fd, d.size()) == d;
      busy->FlushData();  // waits for the step that echoed, so its bytes are counted
      return ok;
    };
    if (kcp) {
      ASSERT_TRUE(exchange(pattern(200'000, 13)));
      EXPECT_GT(busy->recv_speed(), 0);
      EXPECT_GT(busy->send_speed(), 0);
    } else {
      // One byte starts the window; the next 5,000 bytes a second later make the rate.
      ASSERT_TRUE(exchange("x"));
      clock->advance(1000);
      ASSERT_TRUE(exchange(pattern(5000, 13)));
      EXPECT_EQ(busy->recv_speed(), 5000);
      EXPECT_EQ(busy->send_speed(), 5000);
    }
    EXPECT_EQ(idle->recv_speed(), 0);
    EXPECT_EQ(idle->send_speed(), 0);
    if (fd >= 0) close_fd(fd);
    close_fd(idle_fd);
  }
}

// Takes its first five bytes itself, stepping the connection from its connect event.
class GreetConn : public TYQ_Socket_svr_conn_v3 {
 public:
  static inline std::atomic<int> complete{0};
  static inline std::string got;

 protected:
  void onConnect() override {
    char buf[5];
    if (waitDataLen(buf, 5, 0)) {
      got.assign(buf, 5);
      complete.fetch_add(1);
    }
  }
};

TEST(MixSvrTest, WaitDataLenAndAListenListServer) {
  // Counted afresh in every run of the test: a count left from the last run would make
  // the wait below hold before this run's connection read anything.
  GreetConn::complete = 0;
  GreetConn::got.clear();
  TYQ_Socket_svr_New_mix_ext svr;
  svr.bind_ip = ByteString("127.0.0.1");
  svr.set_ConnClass([] { return std::make_shared<GreetConn>(); });
  svr.SetActive(true);
  ASSERT_TRUE(svr.Active());
  // A second TCP port from the system's free ones.
  const int32_t second = testing::free_loopback_port();
  ASSERT_NE(second, 0);
  ASSERT_TRUE(svr.add_listen_port(second));
  const int fd = connect_loopback(second);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(write_all(fd, "hello, more", 11));
  ASSERT_TRUE(wait_for([&] { return GreetConn::complete == 1; }));
  EXPECT_EQ(GreetConn::got, "hello");
  EXPECT_TRUE(svr.del_listen_port(second));
  EXPECT_FALSE(svr.del_listen_port(second));
  close_fd(fd);
}

}  // namespace
}  // namespace qelt
