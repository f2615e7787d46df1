// The mixed client connection against real peers on 127.0.0.1: a socat echo (TCP),
// `openssl s_server -rev` with a test CA (TLS), and our mixed server's echo connection
// (KCP, directly and through a lossy UDP relay). The test loops idle on a plain wait
// record filled by the connection, as a caller on its own thread does.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/system/ex_funcs_time.h"
#include "foundation/threads/guarded_call.h"
#include "http/client/yq_http_cli_v3.h"
#include "net/sockets/yq_idle_wait.h"
#include "net/kcp/yq_kcp_control.h"
#include "net/sockets/yq_openssl_socket.h"
#include "net/servers/yq_svr_socket_v3.h"
#include "support/mix_echo_conn.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"
#include "support/tls_peer.h"
#include "support/udp_relay.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace qelt {
namespace yq_http_cli_v3_vsocket_net_test {

// Steps m until pred holds, idling between passes on what the connection names.
template <class Pred>
bool step_until(TYQ_VSocket_mix& m, Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  TIdle_Wait w;
  for (;;) {
    w.Reset();
    m.execute();
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    m.Idle_Prepare(w);
    w.Wait(100);  // the cap only bounds a wait the connection misjudged
  }
}

// Sends data in pieces as the connection takes them and reads everything back.
std::string echo_through(TYQ_VSocket_mix& m, const std::string& data) {
  size_t sent = 0;
  std::string back;
  char buf[65536];
  step_until(m, [&] {
    while (sent < data.size()) {
      const int32_t n = m.Send_Data(data.data() + sent,
                                    static_cast<int32_t>(std::min<size_t>(data.size() - sent, 1 << 16)));
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    for (int32_t n; (n = m.readData(buf, sizeof buf)) > 0;) back.append(buf, static_cast<size_t>(n));
    return back.size() >= data.size();
  });
  return back;
}

std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// What reached the handlers, with the Sender each got.
struct Seen {
  std::vector<std::string> events;
  std::vector<TObject*> senders;
  void watch(TYQ_VSocket_mix& m) {
    m.func_on_connected = [this](TObject* s) { add("connected", s); };
    m.func_on_disconnect = [this](TObject* s) { add("disconnect", s); };
    m.func_on_reconnect = [this](TObject* s) { add("reconnect", s); };
    m.func_on_connect_error = [this](TObject* s, int32_t code) { add("error " + std::to_string(code), s); };
  }
  void add(std::string e, TObject* s) {
    events.push_back(std::move(e));
    senders.push_back(s);
  }
  size_t count(const std::string& e) const { return static_cast<size_t>(std::count(events.begin(), events.end(), e)); }
};

struct EchoServer {
  TYQ_Socket_svr_New_mix svr;
  EchoServer() {
    svr.bind_ip = ByteString("127.0.0.1");
    svr.set_ConnClass([] { return std::make_shared<testing::MixEchoConn>(); });
    svr.SetActive(true);
  }
  ~EchoServer() { svr.SetActive(false); }
  std::string host() const { return "127.0.0.1:" + std::to_string(svr.Listen_port()); }
};

TEST(VSocketMix, WithoutATransportOrActiveEveryOperationAnswersEmpty) {
  for (const int32_t type : {int32_t{st_tcp}, int32_t{st_udp}, int32_t{7}}) {
    SCOPED_TRACE(type);
    TYQ_VSocket_mix m;
    m.set_socket_type(type);
    EXPECT_EQ(m.tcp() != nullptr, type == st_tcp);
    EXPECT_EQ(m.udp() != nullptr, type == st_udp);
    m.set_server_host("127.0.0.1:9");
    EXPECT_EQ(m.Send_Data("x", 1), 0) << "not active";
    m.SetActive(true);
    ByteString line("junk");
    if (type == 7) {
      // Stored, yet nothing opens and nothing answers.
      EXPECT_EQ(m.socket_type(), 7);
      EXPECT_EQ(m.tcp(), nullptr);
      EXPECT_EQ(m.udp(), nullptr);
      EXPECT_EQ(m.Send_Data("x", 1), 0);
      EXPECT_EQ(m.send_string("x"), 0);
      EXPECT_EQ(m.waitString("\n", line), 0);
      EXPECT_TRUE(line.empty());
      char b[4];
      EXPECT_EQ(m.readData(b, 4), 0);
      EXPECT_EQ(m.remote_ip(), "");
      EXPECT_EQ(m.remote_port(), 0);
      EXPECT_FALSE(m.connected());
      TIdle_Wait w;
      m.Idle_Prepare(w);
      EXPECT_FALSE(w.asked());
    } else {
      // Not connected yet: the send is refused, not queued.
      EXPECT_EQ(m.Send_Data("x", 1), -1);
      EXPECT_EQ(m.DataIn_Send_Buffer_Size(), 0u);
    }
    m.execute();
  }
}

TEST(VSocketMix, TcpEchoThroughSocatWithLinesEventsAndTheFullQueueRule) {
  std::unique_ptr<testing::Child> socat;
  const int port = testing::start_socat_echo(socat);
  if (port == 0) GTEST_SKIP() << "no socat";
  TYQ_VSocket_mix m;
  Seen seen;
  seen.watch(m);
  std::vector<TObject*> data_conns;
  m.set_func_on_conn_data_come([&](TObject* c, Tfifo_Mem_stream&) {
    data_conns.push_back(c);
    return true;
  });
  m.set_server_host("127.0.0.1:" + std::to_string(port));
  m.SetActive(true);
  ASSERT_TRUE(step_until(m, [&] { return m.connected(); }));
  EXPECT_EQ(seen.events, std::vector<std::string>{"connected"});
  EXPECT_EQ(seen.senders, std::vector<TObject*>{&m});
  EXPECT_EQ(m.remote_port(), port);
  EXPECT_EQ(m.remote_ip(), "127.0.0.1");
  EXPECT_GT(m.local_port(), 0);

  EXPECT_EQ(m.send_string("one\r\ntwo"), 8);
  EXPECT_EQ(m.send_string("\r\n"), 2);
  ByteString line;
  ASSERT_TRUE(step_until(m, [&] { return m.waitString("\r\n", line) > 0; }));
  EXPECT_EQ(line, "one");
  EXPECT_EQ(m.waitString("\r\n", line), 3);
  EXPECT_EQ(line, "two");
  EXPECT_EQ(m.waitString("\r\n", line), 0);
  EXPECT_TRUE(line.empty());
  ASSERT_FALSE(data_conns.empty());
  EXPECT_EQ(data_conns.front(), m.tcp()) << "over TCP the socket itself is the conn";

  const std::string data = pattern(3 << 20, 1);
  EXPECT_TRUE(echo_through(m, data) == data);

  // Without a step in between nothing leaves the queue: past 2,097,151 waiting bytes a
  // send queues nothing and asks the caller to come back.
  const std::string big(2'100'000, 'b');
  ASSERT_EQ(m.Send_Data(big.data(), static_cast<int32_t>(big.size())), static_cast<int32_t>(big.size()));
  EXPECT_EQ(m.DataIn_Send_Buffer_Size(), big.size());
  EXPECT_EQ(m.Send_Data("x", 1), 0);
  EXPECT_EQ(m.DataIn_Send_Buffer_Size(), big.size());
  m.flush();
  EXPECT_LT(m.DataIn_Send_Buffer_Size(), big.size());

  m.SetActive(false);
  EXPECT_EQ(seen.count("disconnect"), 0u) << "the TCP socket reports no close of its own";
  EXPECT_FALSE(m.connected());
  EXPECT_EQ(m.Send_Data("x", 1), 0);
}

TEST(VSocketMix, TlsEchoThroughOpensslServer) {
  if (!testing::tool_available({"openssl", "version"})) GTEST_SKIP() << "no openssl tool";
  testing::TempDir dir;
  ASSERT_EQ(testing::make_test_pki(dir), "");
  testing::ScopedEnv trust("SSL_CERT_FILE", (dir / "ca.pem").c_str());
  std::unique_ptr<testing::Child> server;
  std::string out;
  const int port = testing::start_s_server(server, dir, "srv", {"-naccept", "1", "-rev"}, &out);
  ASSERT_GT(port, 0) << out;
  TYQ_VSocket_mix m;
  m.set_socket_type(st_tcp);
  m.tcp()->SetSSLMode(create_default_ssl_handler("localhost", true));
  m.set_server_host("127.0.0.1:" + std::to_string(port));
  m.SetActive(true);
  ASSERT_TRUE(step_until(m, [&] { return m.connected(); }));
  EXPECT_GT(m.send_string("hello tls\n"), 0);
  ByteString line;
  ASSERT_TRUE(step_until(m, [&] { return m.waitString("\n", line) > 0; }));
  EXPECT_EQ(line, "slt olleh");
  m.SetActive(false);
}

TEST(VSocketMix, KcpEchoDirectAndThroughALossyRelay) {
  EchoServer server;
  ASSERT_GT(server.svr.Listen_port(), 0);
  for (const bool lossy : {false, true}) {
    SCOPED_TRACE(lossy ? "relay with loss" : "direct");
    testing::SimLinkConfig up{}, down{};
    up.loss = down.loss = lossy ? 0.05 : 0;
    up.seed = 11;
    down.seed = 12;
    std::unique_ptr<testing::UdpRelay> relay;
    std::string host = server.host();
    if (lossy) {
      relay = std::make_unique<testing::UdpRelay>(server.svr.Listen_port(), up, down);
      host = "127.0.0.1:" + std::to_string(relay->port());
    }
    TYQ_VSocket_mix m;
    Seen seen;
    seen.watch(m);
    std::vector<TObject*> data_conns;
    m.set_func_on_conn_data_come([&](TObject* c, Tfifo_Mem_stream& buf) {
      data_conns.push_back(c);
      return buf.DataLength() >= 0;
    });
    m.set_socket_type(st_udp);
    m.set_server_host(host);
    m.SetActive(true);
    ASSERT_TRUE(step_until(m, [&] { return m.connected(); }));
    EXPECT_FALSE(m.udp()->is_udp_encrypt());
    EXPECT_EQ(seen.events, std::vector<std::string>{"connected"});
    EXPECT_EQ(m.remote_port(), lossy ? relay->port() : server.svr.Listen_port());
    const std::string data = pattern(lossy ? 256 << 10 : 2 << 20, 2);
    EXPECT_TRUE(echo_through(m, data) == data);
    ASSERT_FALSE(data_conns.empty());
    EXPECT_EQ(data_conns.front(), &m) << "over KCP the mixed connection is the conn";
    EXPECT_EQ(m.send_string("line\n"), 5);
    ByteString line;
    ASSERT_TRUE(step_until(m, [&] { return m.waitString("\n", line) > 0; }));
    EXPECT_EQ(line, "line");
    if (lossy) {
      EXPECT_GT(relay->dropped(), 0u);
    }
    m.SetActive(false);
    EXPECT_EQ(seen.count("disconnect"), 1u) << "the KCP client's close arrives while switching off";
    EXPECT_EQ(seen.senders.back(), &m);
  }
}

// A datagram socket without a descriptor of its own, as the virtual card's are: its
// "handle" is a table index, here a quiet pipe of the test's (whichever descriptor of the
// process bears the index number). It tells arrivals through an event descriptor that
// reads ready while a datagram waits, or, without one, through the waker it was handed.
class CardLikeSocket : public IUDP_Socket {
 public:
  explicit CardLikeSocket(bool event_fd) {
    if (::pipe2(index_, O_CLOEXEC) != 0) index_[0] = index_[1] = -1;
    if (event_fd) ready_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  ~CardLikeSocket() override {
    for (int fd : {index_[0], index_[1], ready_})
      if (fd >= 0) ::close(fd);
  }
  void deliver(uint32_t ip, int32_t port, std::string bytes) {
    std::shared_ptr<TLoopWaker> w;
    {
      std::lock_guard g(m_);
      inbox_.push_back({ip, port, std::move(bytes)});
      if (ready_ >= 0) {
        const uint64_t one = 1;
        EXPECT_EQ(::write(ready_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
      }
      w = waker_;
    }
    if (w) w->Wake();
  }
  std::vector<std::string> sent() {
    std::lock_guard g(m_);
    return sent_;
  }

  int socketHandle() override { return index_[0]; }
  bool Active() override { return true; }
  int32_t bind_port() override { return 40000; }
  int32_t socket_kind() override { return 11; }
  int32_t ReadData(void*, int32_t, int32_t, ByteString*, int32_t*) override { return -1; }
  int32_t ReadData(void* d, int32_t n, int32_t, uint32_t& ip, uint32_t& port) override { return ReadData(d, n, ip, port); }
  int32_t ReadData(void* d, int32_t n, uint32_t& ip, uint32_t& port) override {
    std::lock_guard g(m_);
    if (inbox_.empty()) return 0;
    const Datagram g0 = std::move(inbox_.front());
    inbox_.pop_front();
    if (inbox_.empty() && ready_ >= 0) {
      uint64_t v = 0;
      (void)!::read(ready_, &v, sizeof v);
    }
    const size_t len = std::min(g0.bytes.size(), static_cast<size_t>(n));
    std::memcpy(d, g0.bytes.data(), len);
    ip = g0.ip;
    port = static_cast<uint32_t>(g0.port);
    return static_cast<int32_t>(len);
  }
  int32_t WriteDataTo(std::string_view, int32_t, const void*, int32_t) override { return -1; }
  int32_t WriteDataTo(uint32_t, int32_t, const void* d, int32_t n) override {
    std::lock_guard g(m_);
    sent_.emplace_back(static_cast<const char*>(d), static_cast<size_t>(n));
    return n;
  }
  void reopen_on_port(int32_t) override {}
  void set_data_waker(std::shared_ptr<TLoopWaker> waker) override {
    std::lock_guard g(m_);
    waker_ = std::move(waker);
  }
  int wait_handle() override { return ready_; }

 private:
  struct Datagram {
    uint32_t ip;
    int32_t port;
    std::string bytes;
  };
  std::mutex m_;
  int index_[2] = {-1, -1};
  int ready_ = -1;
  std::shared_ptr<TLoopWaker> waker_;
  std::deque<Datagram> inbox_;
  std::vector<std::string> sent_;
};

// An owner idling on what the connection names wakes when the server's answer reaches a
// socket of the virtual card, not at the connection's next timer: the clock stands still
// here, so no timer ever comes. (A wait that watched the socket's table index as if it were
// a descriptor slept to the timers: a download over the card then crawled for half a minute
// now and then, in bursts a few seconds apart.)
TEST(VSocketMix, KcpOverACardSocketWakesTheIdleOwnerWhenADatagramComes) {
  for (const bool event_fd : {true, false}) {
    SCOPED_TRACE(event_fd ? "event descriptor" : "data waker");
    testing::ManualClock clock;
    auto sock = std::make_shared<CardLikeSocket>(event_fd);
    ASSERT_GE(sock->socketHandle(), 0);
    TYQ_VSocket_mix m;
    m.set_socket_type(st_udp);
    m.func_on_create_udp = [sock] { return sock; };
    m.set_server_host("10.9.0.1:7000");
    m.SetActive(true);
    ASSERT_FALSE(sock->sent().empty()) << "the connect went out at once";
    TIdle_Wait w;
    w.Reset();
    m.execute();
    m.Idle_Prepare(w);
    ASSERT_TRUE(w.asked());
    EXPECT_GT(w.due_msec(), clock.get()) << "nothing is due yet";
    // The server accepts while the owner waits.
    const TKcpCtlBytes b = kcp_ctl_make(KCP_CTL_ACCEPTED, m.udp()->session_id());
    const uint32_t ip = m.udp()->dest_ip;
    const auto port = static_cast<int32_t>(m.udp()->dest_port);
    std::thread server([&] { sock->deliver(ip, port, std::string(b.begin(), b.end())); });
    const bool woken = w.Wait(60'000);
    server.join();
    EXPECT_TRUE(woken) << "the wait ran to its cap";
    m.execute();
    EXPECT_TRUE(m.connected());
    m.SetActive(false);
  }
}

TEST(VSocketMix, SwitchingToKcpKeepsTheTcpSocketAndTheGettersFollowKcp) {
  EchoServer server;  // one port, both transports
  const int32_t port = server.svr.Listen_port();
  TYQ_VSocket_mix m;
  Seen seen;
  seen.watch(m);
  m.set_server_host(server.host());
  m.SetActive(true);
  ASSERT_TRUE(step_until(m, [&] { return m.connected(); }));
  EXPECT_EQ(echo_through(m, "over tcp"), "over tcp");
  TYQ_super_tcp_socket* const tcp = m.tcp();
  const int32_t tcp_local = m.local_port();

  m.SetActive(false);
  m.set_socket_type(st_udp);
  EXPECT_EQ(m.tcp(), tcp) << "kept, not freed";
  ASSERT_NE(m.udp(), nullptr);
  m.set_server_host(server.host());
  m.SetActive(true);
  ASSERT_TRUE(step_until(m, [&] { return m.connected(); }));
  EXPECT_TRUE(m.udp()->connected());
  EXPECT_EQ(m.remote_port(), port);
  EXPECT_EQ(m.local_ip(), "0.0.0.0") << "the KCP client's values win";
  EXPECT_EQ(m.local_port(), m.udp()->local_port());
  EXPECT_NE(m.local_port(), tcp_local);
  EXPECT_EQ(echo_through(m, "over kcp"), "over kcp");
  EXPECT_GT(m.udp()->session_id(), 0u);

  // And back: the TCP socket is reused, and the KCP client stays as it was left.
  TYQ_KCP_UDP_Cli* const udp = m.udp();
  m.SetActive(false);
  m.set_socket_type(st_tcp);
  m.SetActive(true);
  ASSERT_TRUE(step_until(m, [&] { return m.connected(); }));
  EXPECT_EQ(m.tcp(), tcp);
  EXPECT_EQ(m.udp(), udp);
  EXPECT_FALSE(udp->Active());
  EXPECT_EQ(echo_through(m, "tcp again"), "tcp again");
  m.SetActive(false);
  EXPECT_EQ(seen.count("connected"), 3u);
  EXPECT_EQ(seen.count("disconnect"), 1u) << "only the KCP client reports its own close";
  EXPECT_EQ(seen.count("error -1"), 0u);
}

TEST(VSocketMix, FailuresAndReconnectsReachTheOwnerOnlyWhileActive) {
  // A port nothing listens on: the TCP connect fails and is reported once as -1.
  const int dead = testing::free_loopback_port();
  TYQ_VSocket_mix m;
  Seen seen;
  seen.watch(m);
  m.set_server_host("127.0.0.1:" + std::to_string(dead));
  m.set_autoReconnect(true);
  m.SetActive(true);
  ASSERT_TRUE(step_until(m, [&] { return seen.count("reconnect") > 0; }));
  EXPECT_EQ(seen.events.front(), "error -1");
  EXPECT_TRUE(m.tcp()->Auto_Reconnect());
  m.SetActive(false);
  const size_t before = seen.events.size();
  // Off, its slots are empty: stepping the socket itself reports nothing more.
  for (int i = 0; i < 3; ++i) m.tcp()->check_execute();
  EXPECT_EQ(seen.events.size(), before);
  EXPECT_FALSE(m.tcp()->events.connecte_fail);
  EXPECT_FALSE(m.tcp()->events.onData_Event);
  // The stored handler stays for the next switch-on and reads back.
  bool called = false;
  m.set_func_on_conn_data_come([&](TObject*, Tfifo_Mem_stream&) { return called = true; });
  ASSERT_TRUE(m.func_on_conn_data_come());
  Tfifo_Mem_stream f;
  m.func_on_conn_data_come()(&m, f);
  EXPECT_TRUE(called);
}

TEST(VSocketMix, DestroyedWhileConnectedSwitchesItselfOff) {
  std::atomic<int> server_lost{0};
  EchoServer server;
  server.svr.onDisconnect = [&](TYQ_Socket_svr_conn_v3*) { server_lost.fetch_add(1); };
  for (const int32_t type : {int32_t{st_tcp}, int32_t{st_udp}}) {
    SCOPED_TRACE(type);
    int disconnects = 0;
    const uint64_t errors = guarded_error_count();
    {
      TYQ_VSocket_mix m;
      m.func_on_disconnect = [&](TObject*) { ++disconnects; };
      m.set_socket_type(type);
      m.set_server_host(server.host());
      m.SetActive(true);
      ASSERT_TRUE(step_until(m, [&] { return m.connected(); }));
    }
    EXPECT_EQ(guarded_error_count(), errors) << "a base destructor would note one left on";
    if (type == st_udp) {
      EXPECT_EQ(disconnects, 1);
    } else {
      EXPECT_TRUE(testing::wait_for([&] { return server_lost.load() == 1; })) << "the socket was closed";
    }
  }
}

}  // namespace yq_http_cli_v3_vsocket_net_test
}  // namespace qelt
