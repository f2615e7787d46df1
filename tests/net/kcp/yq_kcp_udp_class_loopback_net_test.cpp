// Our KCP client against our KCP server over loopback: an exact echo both ways (also
// through a relay that drops, delays and reorders), a reconnect after the server restarts
// (on a clock that the test moves ahead), and 100 clients at once. QELT_KCP_BIG=1 makes the
// echo 100 MB each way; by default it is 4 MB.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/system/ex_funcs_time.h"
#include "net/kcp/yq_kcp_udp_class.h"
#include "net/kcp/yq_kcp_udp_class_svr.h"
#include "net/servers/yq_svr_socket_v3.h"
#include "support/mix_echo_conn.h"
#include "support/udp_relay.h"
#include "support/kcp_test_peers.h"
#include "support/wait.h"

namespace qelt {
namespace yq_kcp_udp_class_loopback_net_test {

using testing::echo;
using testing::pattern;
using testing::wait_for;

// The server sends every byte back.
struct EchoServer {
  TYQ_KCP_UDP_SVR svr;
  std::atomic<int> connected{0};
  explicit EchoServer(int32_t port = 0) {
    svr.bind_ip = ByteString("127.0.0.1");
    svr.set_Listen_port(port);
    svr.onConnected = [this](TYQ_KCP_UDP_SVR_Conn*) { connected.fetch_add(1); };
    svr.onRead = [](TYQ_KCP_UDP_SVR_Conn* c, Tfifo_Mem_stream* in) {
      const ByteString all = in->asString(0);
      in->Delete(static_cast<int32_t>(all.size()));
      c->sendString(all.view());
    };
    svr.SetActive(true);
  }
  ~EchoServer() { svr.SetActive(false); }
  int32_t port() { return svr.listener()->Local_Port(); }
};

std::unique_ptr<TYQ_KCP_UDP_Cli> client_to(int32_t port, bool auto_reconnect = false) {
  auto cli = std::make_unique<TYQ_KCP_UDP_Cli>(true);
  cli->set_ServerHost("127.0.0.1:" + std::to_string(port));
  cli->set_autoReconnect(auto_reconnect);
  cli->SetActive(true);
  return cli;
}

// The codes a client raises, for failure messages.
struct KcpLoopbackCodes {
  std::mutex m;
  std::vector<int32_t> codes;
  void watch(TYQ_KCP_UDP_Cli& cli) {
    cli.onConnected = cli.onDisconnected = cli.onReconnect = cli.onConnectError = [this](TYQ_KCP_UDP_Cli*, int32_t code) {
      std::lock_guard g(m);
      codes.push_back(code);
    };
  }
  std::string text() {
    std::lock_guard g(m);
    std::string t;
    for (int32_t c : codes) t += std::to_string(c) + " ";
    return t;
  }
};

TEST(KcpClientOwnServer, EchoIsExactBothWays) {
  const char* big = std::getenv("QELT_KCP_BIG");
  const bool is_big = big && *big == '1';
  const size_t bytes = is_big ? size_t{100} << 20 : size_t{4} << 20;
  EchoServer server;
  KcpLoopbackCodes events;  // outlives the client, which raises -103 as it goes
  auto cli = std::make_unique<TYQ_KCP_UDP_Cli>(true);
  cli->set_ServerHost("127.0.0.1:" + std::to_string(server.port()));
  events.watch(*cli);
  cli->SetActive(true);
  ASSERT_TRUE(wait_for([&] { return cli->connected(); })) << "codes: " << events.text();
  // A loaded machine can starve the loops long enough for the client to declare the link
  // dead (-102); the echo then ends at once and the codes say so.
  EXPECT_TRUE(echo(*cli, pattern(bytes, 1), std::chrono::seconds(is_big ? 600 : 120)))
      << "codes: " << events.text() << "connected " << cli->connected();
}

TEST(KcpClientOwnServer, EchoStaysExactThroughARelayWithFivePercentLoss) {
  EchoServer server;
  testing::UdpRelay relay(server.port(), testing::SimLinkConfig{0.05, 0, 3, 4, 21},
                          testing::SimLinkConfig{0.05, 0, 3, 4, 22});
  auto cli = client_to(relay.port());
  ASSERT_TRUE(wait_for([&] { return cli->connected(); }));
  EXPECT_TRUE(echo(*cli, pattern(256 << 10, 4), std::chrono::seconds(120)));
  EXPECT_GT(relay.dropped(), 0u);
}

// The real clock plus an offset the test moves forward, so that the 9.5 s and 3.5 s
// timers pass at once while sockets and threads run in real time.
std::atomic<int64_t> g_offset{0};
int64_t offset_clock() { return real_now_msec() + g_offset.load(); }

TEST(KcpClientOwnServer, ReconnectsAfterTheServerRestarts) {
  set_clock_hook(&offset_clock);
  struct Unhook {
    ~Unhook() { set_clock_hook(nullptr); }
  } unhook;
  std::vector<int32_t> codes;
  std::mutex m;
  int32_t port = 0;
  auto server = std::make_unique<EchoServer>();
  port = server->port();
  auto cli = std::make_unique<TYQ_KCP_UDP_Cli>(true);
  cli->set_ServerHost("127.0.0.1:" + std::to_string(port));
  cli->set_autoReconnect(true);
  auto note = [&](TYQ_KCP_UDP_Cli*, int32_t code) {
    std::lock_guard g(m);
    codes.push_back(code);
  };
  cli->onConnected = cli->onDisconnected = cli->onReconnect = cli->onConnectError = note;
  cli->SetActive(true);
  ASSERT_TRUE(wait_for([&] { return cli->connected(); }));
  ASSERT_TRUE(echo(*cli, pattern(64 << 10, 2), std::chrono::seconds(60)));

  server.reset();  // silent from now on
  g_offset += 9'600;
  ASSERT_TRUE(wait_for([&] { return !cli->connected(); }));
  server = std::make_unique<EchoServer>(port);
  g_offset += 4'600;  // past the 3.5 s pause and one retry interval
  ASSERT_TRUE(wait_for([&] { return cli->connected(); }));
  EXPECT_TRUE(echo(*cli, pattern(64 << 10, 3), std::chrono::seconds(60)));
  cli.reset();
  // A client that reported -102 since switch-on reports no -103 when switched off.
  std::lock_guard g(m);
  EXPECT_EQ(codes, (std::vector<int32_t>{0, -102, -104, 0}));
}

// Either of our servers, echoing every byte on 127.0.0.1.
struct AnyEchoServer {
  std::unique_ptr<EchoServer> kcp;
  std::unique_ptr<TYQ_Socket_svr_New_mix> mix;
  explicit AnyEchoServer(bool mixed) {
    if (!mixed) {
      kcp = std::make_unique<EchoServer>();
      return;
    }
    mix = std::make_unique<TYQ_Socket_svr_New_mix>();
    mix->bind_ip = ByteString("127.0.0.1");
    mix->set_ConnClass([] { return std::make_shared<testing::MixEchoConn>(); });
    mix->SetActive(true);
  }
  ~AnyEchoServer() {
    if (mix) mix->SetActive(false);
  }
  int32_t port() { return kcp ? kcp->port() : mix->Listen_port(); }
};

// The server's replies are lost for 9.6 s while the client's keep-alives still reach it, so
// both servers keep the session; the client declares the link dead and connects again.
// Under the old session id the server took the connect into its surviving session, whose
// KCP block no longer matched the client's new one, and the echo never came back.
TEST(KcpClientOwnServer, AReconnectAcrossALostLinkStartsANewSessionOnBothServers) {
  set_clock_hook(&offset_clock);
  struct Unhook {
    ~Unhook() { set_clock_hook(nullptr); }
  } unhook;
  for (const bool mixed : {false, true}) {
    SCOPED_TRACE(mixed ? "mixed server" : "KCP server");
    AnyEchoServer server(mixed);
    ASSERT_GT(server.port(), 0);
    testing::UdpRelay relay(server.port(), testing::SimLinkConfig{}, testing::SimLinkConfig{});
    KcpLoopbackCodes events;
    auto cli = std::make_unique<TYQ_KCP_UDP_Cli>(true);
    cli->set_ServerHost("127.0.0.1:" + std::to_string(relay.port()));
    cli->set_autoReconnect(true);
    events.watch(*cli);
    cli->SetActive(true);
    ASSERT_TRUE(wait_for([&] { return cli->connected(); })) << "codes: " << events.text();
    ASSERT_TRUE(echo(*cli, pattern(256 << 10, 6), std::chrono::seconds(60))) << "codes: " << events.text();
    const uint32_t first_session = cli->session_id();

    relay.set_down_lost(true);
    // Three keep-alive pairs go up during the silence (one each 3.1 s), then the link is
    // declared dead at 9.6 s.
    for (int i = 0; i < 3; ++i) {
      const uint64_t up = relay.sent_up();
      g_offset += 3'100;
      ASSERT_TRUE(wait_for([&] { return relay.sent_up() >= up + 2; })) << "no keep-alive pair " << i;
    }
    g_offset += 500;
    ASSERT_TRUE(wait_for([&] { return !cli->connected(); }));
    relay.set_down_lost(false);
    g_offset += 4'600;  // past the 3.5 s pause and one retry interval
    ASSERT_TRUE(wait_for([&] { return cli->connected(); })) << "codes: " << events.text();
    EXPECT_NE(cli->session_id(), first_session);
    EXPECT_TRUE(echo(*cli, pattern(64 << 10, 7), std::chrono::seconds(30)))
        << "codes: " << events.text() << "connected " << cli->connected();
    EXPECT_GT(relay.lost_down(), 0u);
    cli.reset();
  }
}

// A client that switches itself off on a dead link takes and gives no more bytes: the echo
// must say so at once rather than wait out its limit (which once outlasted the test's own
// time-out).
TEST(KcpClientOwnServer, EchoEndsAtOnceWhenTheLinkDies) {
  set_clock_hook(&offset_clock);
  struct Unhook {
    ~Unhook() { set_clock_hook(nullptr); }
  } unhook;
  EchoServer server;
  auto cli = client_to(server.port());
  ASSERT_TRUE(wait_for([&] { return cli->connected(); }));
  g_offset += 9'600;  // past the dead-link time without a keep-alive answer
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(echo(*cli, pattern(1 << 20, 5), std::chrono::seconds(60)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_FALSE(cli->Active());
}

TEST(KcpClientOwnServer, HundredClientsAtOnce) {
  EchoServer server;
  std::vector<std::unique_ptr<TYQ_KCP_UDP_Cli>> clis;
  for (int i = 0; i < 100; ++i) clis.push_back(client_to(server.port()));
  ASSERT_TRUE(wait_for([&] {
    for (auto& c : clis)
      if (!c->connected()) return false;
    return true;
  }));
  // The server counts a session once a worker has stepped it.
  EXPECT_TRUE(wait_for([&] { return server.connected.load() == 100; }));
  EXPECT_EQ(server.svr.connCount(), 100);
  // Every client sends its own bytes at once; each gets exactly its own back.
  std::vector<std::string> data, back(clis.size());
  for (size_t i = 0; i < clis.size(); ++i) {
    data.push_back(pattern(32 << 10, 100 + i));
    ASSERT_EQ(clis[i]->sendString(data[i]), static_cast<int32_t>(data[i].size()));
  }
  ASSERT_TRUE(wait_for([&] {
    bool all = true;
    char buf[8192];
    for (size_t i = 0; i < clis.size(); ++i) {
      if (!clis[i]->connected()) return true;  // a lost link fails below at once
      for (int32_t n; (n = clis[i]->readData(buf, sizeof buf)) > 0;) back[i].append(buf, static_cast<size_t>(n));
      all = all && back[i].size() >= data[i].size();
    }
    return all;
  }));
  for (size_t i = 0; i < clis.size(); ++i) EXPECT_TRUE(clis[i]->connected() && back[i] == data[i]) << "client " << i;
}

}  // namespace
}  // namespace qelt
