// The KCP server over loopback: control datagrams against hand-written bytes with the
// clock hook, switching off with live sessions, and the Go port of KCP (with its own
// control-datagram shim) as a foreign client.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "foundation/system/posix_io.h"
#include "net/sockets/yq_cli_socket_udp.h"
#include "net/kcp/yq_kcp_udp_class.h"
#include "net/kcp/yq_kcp_udp_class_svr.h"
#include "net/sockets/yq_socket_basefunc.h"
#include "support/test_clock.h"
#include "support/kcp_test_peers.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace qelt {
namespace yq_kcp_udp_class_svr_net_test {

using testing::ManualClock;
using testing::ctl;
using testing::RawPeer;
using testing::wait_for;

struct Events {
  std::atomic<int> connected{0}, disconnected{0};
  std::atomic<uint32_t> last_session{0};
  void attach(TYQ_KCP_UDP_SVR& s) {
    s.onConnected = [this](TYQ_KCP_UDP_SVR_Conn* c) {
      last_session = c->session_id();
      connected.fetch_add(1);
    };
    s.onDisconnect = [this](TYQ_KCP_UDP_SVR_Conn*) { disconnected.fetch_add(1); };
  }
};

struct ServerFixture {
  TYQ_KCP_UDP_SVR svr;
  Events ev;
  ServerFixture() {
    ev.attach(svr);
    svr.bind_ip = ByteString("127.0.0.1");
    svr.SetActive(true);
  }
  ~ServerFixture() { svr.SetActive(false); }
};

TEST(KcpUdpSvrTest, ControlDatagramsOpenKeepAndCloseASession) {
  ManualClock clock;
  ServerFixture f;
  ASSERT_TRUE(f.svr.Active());
  ASSERT_GT(f.svr.Listen_port(), 0);
  RawPeer p(f.svr.Listen_port());
  constexpr uint32_t kS = 0x12345678;

  // Connect, doubled: one session, one answer pair; the copy acts no more.
  p.send(ctl(1, 0x1111, kS));
  p.send(ctl(1, 0x1111, kS));
  p.expect_pair(2, kS);
  ASSERT_TRUE(wait_for([&] { return f.ev.connected == 1; }));
  EXPECT_EQ(f.ev.last_session, kS);
  EXPECT_EQ(f.svr.connCount(), 1);

  // A keep-alive is answered (had the copy of the connect acted, an accepted pair would
  // come first); within 2000 ms of that answer the next one is not.
  p.send(ctl(3, 0x2222, kS));
  p.expect_pair(3, kS);
  clock.advance(2000);
  p.send(ctl(3, 0x2223, kS));
  // Ignored outright: another magic, a 20-byte datagram, a close of another session.
  p.send(ctl(1, 0x3333, kS, 0, 7067));
  p.send(std::string(20, '\x51'));
  p.send(ctl(4, 0x4444, kS + 1));
  clock.advance(1);
  p.send(ctl(3, 0x2224, kS));
  p.expect_pair(3, kS);  // the first reply since the last pair
  EXPECT_EQ(f.svr.connCount(), 1);
  EXPECT_EQ(f.ev.disconnected, 0);

  // The matching close is answered and ends the session.
  p.send(ctl(4, 0x5555, kS));
  p.send(ctl(4, 0x5555, kS));
  p.expect_pair(4, kS);
  ASSERT_TRUE(wait_for([&] { return f.ev.disconnected == 1; }));
  EXPECT_EQ(f.svr.connCount(), 0);
  // The session's own close on switch-off follows.
  p.expect_pair(4, kS);
}

// A session that has had data says goodbye when it idles out; one that never had any may
// belong to a forged address and goes without a word.
TEST(KcpUdpSvrTest, ASessionWithoutDataOrKeepAliveClosesAfter15001Ms) {
  for (const bool had_data : {true, false}) {
    SCOPED_TRACE(had_data ? "had data" : "never had data");
    ManualClock clock;
    ServerFixture f;
    RawPeer p(f.svr.Listen_port());
    p.send(ctl(1, 0x0101, 77));
    p.expect_pair(2, 77);
    ASSERT_TRUE(wait_for([&] { return f.ev.connected == 1; }));
    if (had_data) {
      p.send(testing::kcp_data(77, "hello"));
      ASSERT_TRUE(wait_for([&] { return f.svr.unconfirmedCount() == 0; }));
      // Taken by a step (which restarts the 15001 ms) before the clock moves.
      ASSERT_TRUE(wait_for([&] {
        auto c = f.svr.Conn_Of_Handle(1);
        return c && c->recv_buf_data_len() == 5;
      }));
    } else {
      EXPECT_EQ(f.svr.unconfirmedCount(), 1);
    }
    clock.advance(14'000);
    p.send(ctl(3, 0x0202, 77));  // heard again: the 15001 ms count restarts here
    p.expect_pair(3, 77);
    clock.advance(15'000);
    // Still open 15000 ms after the keep-alive: the next reply answers this one.
    p.send(ctl(3, 0x0303, 77));
    p.expect_pair(3, 77);
    EXPECT_EQ(f.ev.disconnected, 0);
    clock.advance(15'001);
    if (had_data) p.expect_pair(4, 77);
    ASSERT_TRUE(wait_for([&] { return f.ev.disconnected == 1; }));
    EXPECT_EQ(f.svr.connCount(), 0);
    EXPECT_EQ(f.svr.unconfirmedCount(), 0);
    // Nothing else came: the next datagram answers a new connect.
    p.send(ctl(1, 0x0404, 78));
    p.expect_pair(2, 78);
  }
}

TEST(KcpUdpSvrTest, AConnectWithANewSessionFromTheSameAddressReplacesTheOldOne) {
  ServerFixture f;
  RawPeer p(f.svr.Listen_port());
  p.send(ctl(1, 0x0101, 1000));
  p.expect_pair(2, 1000);
  ASSERT_TRUE(wait_for([&] { return f.ev.connected == 1; }));
  p.send(ctl(1, 0x0102, 2000));
  p.expect_pair(2, 2000);
  ASSERT_TRUE(wait_for([&] { return f.ev.connected == 2 && f.ev.disconnected == 1; }));
  EXPECT_EQ(f.ev.last_session, 2000u);
  EXPECT_EQ(f.svr.connCount(), 1);
}

TEST(KcpUdpSvrTest, SendsAndDisconnectsAreLogged) {
  testing::TempDir dir;
  ServerFixture f;
  f.svr.log_file = ByteString(dir / "kcp.log");
  RawPeer p(f.svr.Listen_port());
  p.send(ctl(1, 0x0101, 61));
  p.expect_pair(2, 61);
  ASSERT_TRUE(wait_for([&] { return f.ev.connected == 1; }));
  auto c = f.svr.Conn_Of_Handle(1);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->sendString("hello"), 5);
  p.send(ctl(4, 0x0202, 61));
  ASSERT_TRUE(wait_for([&] { return f.ev.disconnected == 1; }));
  std::ifstream in(dir / "kcp.log", std::ios::binary);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("[server] svr send data to cli: 5\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[svr] svr-conn: 61, socket=1, disconnected\r\n"), std::string::npos) << log;
}

TEST(KcpUdpSvrTest, SessionsAreFoundByHandleAndTag) {
  ServerFixture f;
  RawPeer p(f.svr.Listen_port());
  p.send(ctl(1, 0x0101, 5));
  p.expect_pair(2, 5);
  auto c = f.svr.Conn_Of_Handle(1);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->session_id(), 5u);
  const std::string tag(std::string_view(c->tag_id()));
  ASSERT_EQ(tag.size(), 8u);
  EXPECT_EQ(tag.substr(4), "0001");
  EXPECT_EQ(f.svr.FindConnByTag(tag), c);
  std::string other = tag;
  other[0] = other[0] == '1' ? '2' : '1';
  EXPECT_EQ(f.svr.FindConnByTag(other), nullptr);
  EXPECT_EQ(f.svr.Conn_Of_Handle(2), nullptr);
  EXPECT_EQ(f.svr.Conn_Of_Handle(0), nullptr);
  EXPECT_EQ(f.svr.Conn_Of_Handle(32767), nullptr);
  int seen = 0;
  EXPECT_EQ(f.svr.ForEachConn([&](TYQ_KCP_UDP_SVR_Conn* x, int64_t v, bool& stop) {
    ++seen;
    stop = x->session_id() == static_cast<uint32_t>(v);
  }, 5), c);
  EXPECT_EQ(seen, 1);
}

// Switching off stops every session (each raises its disconnect) before the UDP server
// they write through goes; switching on again serves a new port.
TEST(KcpUdpSvrTest, SwitchingOffStopsTheSessionsFirst) {
  ServerFixture f;
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (uint32_t i = 0; i < 3; ++i) {
    peers.push_back(std::make_unique<RawPeer>(f.svr.Listen_port()));
    peers.back()->send(ctl(1, static_cast<uint16_t>(0x100 + i), 900 + i));
    peers.back()->expect_pair(2, 900 + i);
  }
  ASSERT_TRUE(wait_for([&] { return f.ev.connected == 3; }));
  std::atomic<bool> listener_alive_at_disconnect{true};
  f.svr.onDisconnect = [&](TYQ_KCP_UDP_SVR_Conn*) {
    if (!f.svr.listener()) listener_alive_at_disconnect = false;
    f.ev.disconnected.fetch_add(1);
  };
  f.svr.SetActive(false);
  EXPECT_EQ(f.ev.disconnected, 3);
  EXPECT_TRUE(listener_alive_at_disconnect);
  EXPECT_EQ(f.svr.connCount(), 0);
  EXPECT_EQ(f.svr.listener(), nullptr);

  f.svr.set_Listen_port(0);
  f.svr.SetActive(true);
  ASSERT_TRUE(f.svr.Active());
  RawPeer p(f.svr.Listen_port());
  p.send(ctl(1, 0x0999, 42));
  p.expect_pair(2, 42);
}

// The manual clock, moved on by 10 ms every real millisecond: the timers of both ends run
// ten times faster than real time, and KCP still sees time pass.
class FastClock {
 public:
  FastClock() : t_([this] {
    while (!stop_) {
      clock_.advance(10);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }) {}
  ~FastClock() {
    stop_ = true;
    t_.join();
  }

 private:
  ManualClock clock_;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// Our client with auto-reconnect against our server that restarts on the same port: the
// client finds the link dead, starts a new connect cycle and is served by the new server.
TEST(KcpUdpSvrTest, OurClientReconnectsAfterTheServerRestarts) {
  FastClock fast;
  ServerFixture f;
  f.svr.onRead = [](TYQ_KCP_UDP_SVR_Conn* c, Tfifo_Mem_stream* in) {
    std::vector<char> b(static_cast<size_t>(in->DataLength()));
    const int32_t n = in->Read_And_Remove(b.data(), static_cast<int32_t>(b.size()));
    c->SendData(b.data(), n);
  };
  const int32_t port = f.svr.Listen_port();
  TYQ_KCP_UDP_Cli cli(true);
  std::atomic<int> connected{0}, dead{0}, reconnect{0};
  cli.onConnected = [&](TYQ_KCP_UDP_Cli*, int32_t) { connected.fetch_add(1); };
  cli.onDisconnected = [&](TYQ_KCP_UDP_Cli*, int32_t code) {
    if (code == -102) dead.fetch_add(1);
  };
  cli.onReconnect = [&](TYQ_KCP_UDP_Cli*, int32_t code) {
    if (code == -104) reconnect.fetch_add(1);
  };
  cli.set_ServerHost("127.0.0.1:" + std::to_string(port));
  cli.set_autoReconnect(true);
  cli.SetActive(true);
  auto echo = [&](const std::string& text) {
    EXPECT_EQ(cli.sendString(text), static_cast<int32_t>(text.size()));
    std::string got;
    wait_for([&] {
      got += std::string_view(cli.readStringEol(""));
      return got.size() >= text.size();
    });
    return got;
  };
  ASSERT_TRUE(wait_for([&] { return connected == 1; }));
  EXPECT_EQ(echo("before the restart"), "before the restart");

  f.svr.SetActive(false);
  f.svr.set_Listen_port(port);
  f.svr.SetActive(true);
  ASSERT_TRUE(f.svr.Active());
  ASSERT_EQ(f.svr.Listen_port(), port);
  ASSERT_TRUE(wait_for([&] { return connected == 2; }));
  EXPECT_EQ(dead, 1);
  EXPECT_EQ(reconnect, 1);
  EXPECT_EQ(echo("after the restart"), "after the restart");
  cli.SetActive(false);
}


// The Go port of KCP, opening its session with control datagrams it writes itself, sends a
// stream that the server echoes; it checks every byte and closes the session.
TEST(KcpUdpSvrTest, TheGoPortOfKcpIsServedAsAForeignClient) {
#ifndef QELT_KCP_GO_PEER
  GTEST_SKIP() << "Go or Debian's Go port of KCP is not installed: no independent peer to test against";
#else
  ServerFixture f;
  f.svr.onRead = [](TYQ_KCP_UDP_SVR_Conn* c, Tfifo_Mem_stream* in) {
    std::vector<char> b(static_cast<size_t>(in->DataLength()));
    const int32_t n = in->Read_And_Remove(b.data(), static_cast<int32_t>(b.size()));
    c->SendData(b.data(), n);
  };
  constexpr uint32_t kSession = 0x0BADF00D;
  const testing::CommandResult r =
      testing::run_command({QELT_KCP_GO_PEER, "udp-client", "127.0.0.1", std::to_string(f.svr.Listen_port()),
                            std::to_string(kSession), "3000000"},
                           false);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "OK 3000000\n");
  EXPECT_EQ(f.ev.connected, 1);
  EXPECT_EQ(f.ev.last_session, kSession);
  // Its close ends the session.
  EXPECT_TRUE(wait_for([&] { return f.ev.disconnected == 1; }));
  EXPECT_EQ(f.svr.connCount(), 0);
#endif
}

}  // namespace
}  // namespace qelt
