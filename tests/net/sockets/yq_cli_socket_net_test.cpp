#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/system/posix_io.h"
#include "net/sockets/yq_cli_socket.h"
#include "net/sockets/yq_socket_basefunc.h"
#include "net/tcp_test_probes.h"
#include "support/test_clock.h"
#include "support/tls_peer.h"
#include "support/wait.h"

namespace qelt {
namespace yq_cli_socket_net_test {

using testing::wait_for;

using testing::RecordingSocket;

TEST(TcpSocketBase, EachSwitchOnTakesTheNextAddressOfTheList) {
  struct Case {
    const char* list;
    int32_t default_port;
    std::vector<std::pair<std::string, int32_t>> seen;  // four switch-ons
  };
  const Case cases[] = {
      {"a:1;b:2|c", 80, {{"a", 1}, {"b", 2}, {"c", 80}, {"a", 1}}},
      {",,x:5,", 7, {{"x", 5}, {"x", 5}, {"x", 5}, {"x", 5}}},
      {"h:notaport,[::1]:9", 3, {{"h", 3}, {"[::1]", 9}, {"h", 3}, {"[::1]", 9}}},
      // Full-width digits, colon and comma fold to ASCII.
      {"k\xA3\xBA\xA3\xB1\xA3\xACm", 4, {{"k", 1}, {"m", 4}, {"k", 1}, {"m", 4}}},
      {"", 8, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    RecordingSocket s;
    s.set_Server_host(c.list);
    s.set_Default_dest_port(c.default_port);
    std::vector<std::pair<std::string, int32_t>> seen;
    // Every name is replaced by an address that refuses at once, so nothing is resolved.
    s.on_Resvole_Host = [&](std::string_view host, ByteString& ip) {
      seen.emplace_back(std::string(host), 0);
      ip = ByteString("127.0.0.1");
    };
    for (int i = 0; i < 4; ++i) {
      s.SetActive(true);
      if (!seen.empty()) seen.back().second = s.dest_port();
      s.SetActive(false);
    }
    EXPECT_EQ(seen, c.seen);
  }
}

TEST(TcpSocketBase, ConnectsToALoopbackListener) {
  UniqueFd lfd(sock_new_tcp());
  ASSERT_EQ(sock_listen_host(lfd.get(), "127.0.0.1", 0), 0);
  const int32_t port = sock_local_port(lfd.get());
  RecordingSocket s;
  s.set_Server_host("127.0.0.1");
  s.set_Default_dest_port(port);
  std::string told;
  s.on_resvoled_host_ip = [&](std::string_view host, std::string_view ip) {
    told = std::string(host) + "=" + std::string(ip);
  };
  s.SetActive(true);
  ASSERT_TRUE(wait_for([&] {
    s.check_execute(false);
    return !s.results.empty();
  }));
  EXPECT_EQ(s.results, std::vector<int32_t>{0});
  EXPECT_TRUE(s.Connected());
  EXPECT_EQ(s.Connect_Result(), 1);
  EXPECT_EQ(s.Socket_Connect_Status(), TYQ_tcp_Socket_base::kStateConnected);
  EXPECT_EQ(told, "127.0.0.1=127.0.0.1");
  EXPECT_EQ(s.Remote_port(), port);
  EXPECT_EQ(std::string_view(s.Remote_ip()), "127.0.0.1");
  s.SetActive(false);
  EXPECT_FALSE(s.Connected());
  EXPECT_EQ(s.socketHandle(), -1);
  EXPECT_EQ(s.Socket_Connect_Status(), TYQ_tcp_Socket_base::kStateIdle);
  EXPECT_EQ(s.Remote_port(), 0);
}

TEST(TcpSocketBase, AFailedConnectIsReportedOnce) {
  // A port nobody listens on: bound, never listening.
  UniqueFd hold(sock_new_tcp());
  ASSERT_EQ(sock_bind_host(hold.get(), "127.0.0.1", 0), 0);
  RecordingSocket s;
  s.set_Server_host("127.0.0.1:" + std::to_string(sock_local_port(hold.get())));
  s.SetActive(true);
  ASSERT_TRUE(wait_for([&] {
    s.check_execute(false);
    return !s.Active() || s.Socket_Connect_Status() == TYQ_tcp_Socket_base::kStateFailed;
  }));
  for (int i = 0; i < 5; ++i) s.check_execute(false);
  EXPECT_EQ(s.results, std::vector<int32_t>{-1});
  EXPECT_EQ(s.Connect_Result(), -1);
  EXPECT_FALSE(s.Connected());
}


// A connected pair of local stream sockets: a client adopts `mine`, the test speaks
// through `peer`. `mine` stays -1 when the system refuses the pair.
struct LocalPair {
  int mine = -1;
  UniqueFd peer;
  LocalPair() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    mine = sv[0];
    peer.reset(sv[1]);
  }
};

// A pair whose `mine` the client has adopted.
template <class Client>
LocalPair adopted_pair(Client& s) {
  LocalPair pair;
  if (pair.mine >= 0) s.adopt(pair.mine);
  return pair;
}

// The buffered client with its reports recorded.
class BufferedProbe : public TYQ_super_tcp_socket {
 public:
  ~BufferedProbe() override {
    events = Tevents{};
    SetActive(false);
  }
  std::vector<int32_t> results;
  std::vector<int32_t> disconnects;

  // Steps until pred holds (bounded).
  template <class Pred>
  bool step_until(Pred pred) {
    return wait_for([&] {
      check_execute(false);
      return pred();
    });
  }
  // What the event hub's variant does when its read finds the connection gone.
  void mark_hub_disconnect() { set_state(kStateHubDisconnected); }
  // Starts from a descriptor made elsewhere, as if the connect had just succeeded.
  void adopt(int fd) {
    adopted_ = fd;
    SetActive(true);
  }

 protected:
  void do_open() override {
    if (adopted_ < 0) return TYQ_super_tcp_socket::do_open();
    FSocketHandle.store(adopted_);
    sock_set_nonblocking(adopted_, true);
    adopted_ = -1;
    connect_done();
  }
  void on_connect_result(int32_t code) override {
    results.push_back(code);
    TYQ_super_tcp_socket::on_connect_result(code);
  }
  void on_disconnected(int32_t code) override {
    disconnects.push_back(code);
    TYQ_super_tcp_socket::on_disconnected(code);
  }

 private:
  int adopted_ = -1;
};

std::string drain(TYQ_super_tcp_socket& s) {
  std::string out(static_cast<size_t>(s.DataIn_Recv_Buffer_Size()), '\0');
  out.resize(static_cast<size_t>(s.ReadData(out.data(), static_cast<int32_t>(out.size()))));
  return out;
}

class SocatEcho : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::tool_available({"socat", "-V"})) GTEST_SKIP() << "socat not installed";
    port_ = testing::start_socat_echo(socat_);
    ASSERT_GT(port_, 0);
  }
  std::unique_ptr<testing::Child> socat_;
  int port_ = 0;
};

TEST_F(SocatEcho, BufferedClientQueuesOnlyWhenConnectedAndKeepsPartialLines) {
  BufferedProbe s;
  s.set_Server_host("127.0.0.1:" + std::to_string(port_));
  int connected_events = 0;
  s.events.Connected_event = [&](TObject* sender) {
    EXPECT_EQ(sender, &s);
    ++connected_events;
  };
  // Before the switch-on and while the connect is under way nothing is queued.
  EXPECT_EQ(s.WriteData("early", 5), 0);
  s.SetActive(true);
  if (!s.Connected()) {
    EXPECT_EQ(s.WriteData("early", 5), 0);
    EXPECT_EQ(s.WriteStrln("early"), 0);
    EXPECT_EQ(s.DataIn_Send_Buffer_Size(), 0);
  }
  ASSERT_TRUE(s.step_until([&] { return !s.results.empty(); }));
  ASSERT_EQ(s.results, std::vector<int32_t>{0});
  EXPECT_EQ(connected_events, 1);
  EXPECT_EQ(s.Connect_Result(), 1);

  // A partial line stays in the buffer until its end arrives.
  EXPECT_EQ(s.WriteData("abc", 3), 3);
  ASSERT_TRUE(s.step_until([&] { return s.DataIn_Recv_Buffer_Size() == 3; }));
  EXPECT_EQ(std::string_view(s.ReadLn("\r\n")), "");
  EXPECT_EQ(s.DataIn_Recv_Buffer_Size(), 3);
  EXPECT_EQ(s.WriteStrln("def"), 5);
  const std::string bin("\x00\xff\r\x01", 4);
  EXPECT_EQ(s.WriteBytes({reinterpret_cast<const uint8_t*>(bin.data()), bin.size()}), 4);
  ASSERT_TRUE(s.step_until([&] { return s.DataIn_Recv_Buffer_Size() == 12; }));
  EXPECT_EQ(std::string_view(s.ReadLn("\r\n")), "abcdef");
  EXPECT_EQ(drain(s), bin);
  EXPECT_EQ(s.DataIn_Send_Buffer_Size(), 0);
  EXPECT_LT(s.Idle_Time_msec(), 60'000);
  EXPECT_TRUE(s.disconnects.empty());
  // Line mode is carried for the owner and changes nothing; no packets are counted.
  s.set_lineMode(true);
  EXPECT_TRUE(s.lineMode());
  EXPECT_EQ(s.WriteStrln("x"), 3);
  ASSERT_TRUE(s.step_until([&] { return s.DataIn_Recv_Buffer_Size() == 3; }));
  EXPECT_EQ(drain(s), "x\r\n");
  EXPECT_EQ(s.Packet_Number(), 0);
}

TEST_F(SocatEcho, UnbufferedClientSendsAndWaitsItself) {
  TYQ_TCP_Tiny_Socket s;
  int connected = 0, lost = 0;
  s.events.on_connected = [&](TObject*) { ++connected; };
  s.events.on_disconnected = [&](TObject*) { ++lost; };
  char buf[64];
  EXPECT_EQ(s.WaitData(buf, sizeof buf, 10), -1);  // not connected
  s.set_Server_host("127.0.0.1:" + std::to_string(port_));
  s.SetActive(true);
  ASSERT_TRUE(wait_for([&] {
    s.check_execute(false);
    return connected == 1;
  }));
  EXPECT_TRUE(s.Connected());
  EXPECT_EQ(s.WaitData(buf, sizeof buf, 20), -1);  // nothing yet: the wait times out
  EXPECT_EQ(s.WriteString("ping"), 4);
  std::string got;
  while (got.size() < 4) {
    int32_t n = s.WaitData(buf, sizeof buf, 5'000);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "ping");
  // socat ends the connection when our side stops writing: a read of 0, told once.
  ::shutdown(s.socketHandle(), SHUT_WR);
  EXPECT_EQ(s.WaitData(buf, sizeof buf, 5'000), 0);
  EXPECT_EQ(lost, 1);
}

TEST(BufferedClient, APeersCloseIsDeliveredThenReportedOnce) {
  LocalPair pair;
  ASSERT_GE(pair.mine, 0);
  UniqueFd& peer = pair.peer;
  BufferedProbe s;
  std::string got;
  std::vector<std::string> order;
  s.events.onData_Event = [&](TObject*, Tfifo_Mem_stream& b) {
    order.push_back("data");
    got += std::string_view(b.asString(0));
    b.Reset(false);
    return true;
  };
  s.events.Disconnected_event = [&](TObject*) { order.push_back("lost"); };
  s.adopt(pair.mine);
  ASSERT_TRUE(s.Connected());
  ASSERT_TRUE(write_all(peer.get(), "last words", 10));
  peer.reset();
  ASSERT_TRUE(s.step_until([&] { return !s.Active(); }));
  for (int i = 0; i < 3; ++i) s.check_execute(false);
  EXPECT_EQ(got, "last words");
  EXPECT_EQ(order, (std::vector<std::string>{"data", "lost"}));
  EXPECT_EQ(s.disconnects, std::vector<int32_t>{100'000});
}

// Another thread may write the moment it sees the connection up, while the socket's own
// thread is still reporting the connect: what it queued then must go out.
class WriterAtConnect : public BufferedProbe {
 protected:
  void on_connect_result(int32_t code) override {
    if (code == 0 && Connected()) queued_at_connect = WriteData("first", 5);
    BufferedProbe::on_connect_result(code);
  }

 public:
  int32_t queued_at_connect = -1;
};

TEST(BufferedClient, BytesWrittenOnceTheConnectionShowsUpAreSent) {
  WriterAtConnect s;
  const LocalPair pair = adopted_pair(s);
  ASSERT_GE(pair.mine, 0);
  const UniqueFd& peer = pair.peer;
  ASSERT_EQ(s.queued_at_connect, 5);
  ASSERT_EQ(s.WriteData("+next", 5), 5);
  std::string got;
  ASSERT_TRUE(s.step_until([&] {
    char buf[64];
    pollfd p{peer.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) == 1) {
      const ssize_t n = read_some(peer.get(), buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    return got.size() >= 10;
  }));
  EXPECT_EQ(got, "first+next");
}

TEST(BufferedClient, OneMegabyteArrivesInStepsOfAtMost250000Bytes) {
  LocalPair pair;
  ASSERT_GE(pair.mine, 0);
  UniqueFd& peer = pair.peer;
  const int32_t big = 1 << 20;
  // Room for more than one step's worth on the way, so a step can reach its limit.
  int sndbuf = 1 << 20;
  ::setsockopt(peer.get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  std::string data(static_cast<size_t>(big), '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  BufferedProbe s;
  std::vector<int32_t> deliveries;
  std::string got;
  s.events.onData_Event = [&](TObject*, Tfifo_Mem_stream& b) {
    deliveries.push_back(b.DataLength());
    got += std::string_view(b.asString(0));
    b.Reset(false);
    return true;
  };
  s.adopt(pair.mine);
  std::thread sender([&] { EXPECT_TRUE(write_all(peer.get(), data.data(), data.size())); });
  // Wait until more than one step's worth is queued before the first step.
  int queued = 0;
  ASSERT_TRUE(wait_for([&] {
    return ::ioctl(pair.mine, FIONREAD, &queued) == 0 && queued > TYQ_super_tcp_socket::kReadStepLimit;
  }));
  ASSERT_TRUE(s.step_until([&] { return got.size() >= data.size(); }));
  sender.join();
  EXPECT_TRUE(got == data);
  ASSERT_FALSE(deliveries.empty());
  EXPECT_EQ(deliveries[0], TYQ_super_tcp_socket::kReadStepLimit);
  for (int32_t d : deliveries) EXPECT_LE(d, TYQ_super_tcp_socket::kReadStepLimit);
  EXPECT_GE(deliveries.size(), 5u);
}

// The speed readings follow the clock: bytes both ways give a rate, and once traffic stops
// the rate falls to 0 instead of holding its last value.
TEST(BufferedClient, SpeedReadingsFallToZeroOnceTrafficStops) {
  testing::ManualClock clock;
  LocalPair pair;
  ASSERT_GE(pair.mine, 0);
  UniqueFd& peer = pair.peer;
  BufferedProbe s;
  std::string got;
  s.events.onData_Event = [&](TObject*, Tfifo_Mem_stream& b) {
    got += std::string_view(b.asString(0));
    b.Reset(false);
    return true;
  };
  s.adopt(pair.mine);
  const std::string data(20'000, 'q');
  ASSERT_TRUE(write_all(peer.get(), data.data(), data.size()));
  ASSERT_TRUE(s.step_until([&] { return got.size() == data.size(); }));
  ASSERT_EQ(s.WriteData(data.data(), static_cast<int32_t>(data.size())), static_cast<int32_t>(data.size()));
  std::string echoed;
  ASSERT_TRUE(s.step_until([&] {
    char buf[65536];
    const ssize_t n = ::recv(peer.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) echoed.append(buf, static_cast<size_t>(n));
    return echoed.size() == data.size();
  }));
  clock.advance(1'000);
  EXPECT_GT(s.Recv_Speed(), 0u);
  EXPECT_GT(s.Send_Speed(), 0u);
  clock.advance(16'000);  // the window starts again
  s.Recv_Speed();
  s.Send_Speed();
  clock.advance(1'000);
  EXPECT_EQ(s.Recv_Speed(), 0u);
  EXPECT_EQ(s.Send_Speed(), 0u);
}

// A socket pair whose peer end fills the client end's receive side as far as it goes,
// each time flood() is called. mine is for the client to adopt.
struct FloodingPeer : LocalPair {
  std::string block = std::string(64 << 10, 'f');
  FloodingPeer() {
    if (mine < 0) return;
    int sndbuf = 4 << 20;
    ::setsockopt(peer.get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    sock_set_nonblocking(peer.get(), true);
  }
  bool ok() const { return mine >= 0; }
  void flood() {
    while (::send(peer.get(), block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {
    }
  }
};

// A handler that takes nothing: every step still runs (and delivers), but once in_buf is
// past its level no step reads more, so a flooding peer cannot grow it step by step.
TEST(BufferedClient, IdleHandlerKeepsInBufAtItsLevel) {
  FloodingPeer flooder;
  ASSERT_TRUE(flooder.ok());
  BufferedProbe s;
  int deliveries = 0;
  s.events.onData_Event = [&](TObject*, Tfifo_Mem_stream&) {
    ++deliveries;
    return true;
  };
  s.adopt(flooder.mine);
  int32_t most = 0;
  for (int i = 0; i < 400; ++i) {
    flooder.flood();
    s.check_execute(false);
    most = std::max(most, s.DataIn_Recv_Buffer_Size());
  }
  EXPECT_TRUE(s.Connected());
  EXPECT_GT(most, TYQ_super_tcp_socket::kInBufHighWater);
  EXPECT_LE(most, TYQ_super_tcp_socket::kInBufHighWater + TYQ_super_tcp_socket::kPlainReadSize);
  EXPECT_GE(deliveries, 400);
}

// A handler that leaves in_buf just under the high water, in a buffer grown large: each
// step still reads only until in_buf passes the high water, however much room there is.
TEST(BufferedClient, ReadsStopAtTheHighWaterInALargeBuffer) {
  FloodingPeer flooder;
  ASSERT_TRUE(flooder.ok());
  constexpr int32_t kKeep = TYQ_super_tcp_socket::kInBufHighWater - 10'000;
  BufferedProbe s;
  int32_t most = 0;
  int deliveries = 0;
  s.events.onData_Event = [&](TObject*, Tfifo_Mem_stream& b) {
    ++deliveries;
    most = std::max(most, b.DataLength());
    if (b.DataLength() > kKeep) b.Delete(b.DataLength() - kKeep);
    return true;
  };
  s.adopt(flooder.mine);
  for (int i = 0; i < 40; ++i) {
    flooder.flood();
    s.check_execute(false);
  }
  EXPECT_TRUE(s.Connected());
  EXPECT_EQ(deliveries, 40);
  EXPECT_GT(most, TYQ_super_tcp_socket::kInBufHighWater);
  EXPECT_LE(most, TYQ_super_tcp_socket::kInBufHighWater + TYQ_super_tcp_socket::kPlainReadSize);
}

TEST(BufferedClient, AutoReconnectWaitsTwiceAsLongAfterAFailedConnect) {
  testing::ManualClock clock;
  UniqueFd lfd(sock_new_tcp());
  ASSERT_EQ(sock_listen_host(lfd.get(), "127.0.0.1", 0), 0);
  const int32_t open_port = sock_local_port(lfd.get());
  UniqueFd hold(sock_new_tcp());  // bound, never listening: refuses
  ASSERT_EQ(sock_bind_host(hold.get(), "127.0.0.1", 0), 0);
  const int32_t closed_port = sock_local_port(hold.get());

  BufferedProbe s;
  s.set_Auto_Reconnect(true);
  int reconnect_events = 0, fails = 0;
  s.events.Reconnect_Event = [&](TObject*) { ++reconnect_events; };
  s.events.connecte_fail = [&](TObject*) { ++fails; };
  // The first connect is refused, every later one reaches the listener.
  s.set_Server_host("127.0.0.1:" + std::to_string(closed_port) + "," + "127.0.0.1:" +
                    std::to_string(open_port));
  int switch_ons = 0;
  s.on_Resvole_Host = [&](std::string_view, ByteString&) { ++switch_ons; };
  s.SetActive(true);
  ASSERT_TRUE(s.step_until([&] { return fails == 1; }));
  EXPECT_FALSE(s.Active());
  EXPECT_EQ(reconnect_events, 1);
  EXPECT_NE(s.Timer_Delay_Reconnect_id(), 0);

  struct Step {
    int64_t advance;
    int switch_ons_after;
  };
  // Failed connect: 2 x 6,000 ms.
  for (Step st : {Step{11'990, 1}, Step{20, 2}}) {
    clock.advance(st.advance);
    s.check_execute(false);
    EXPECT_EQ(switch_ons, st.switch_ons_after) << st.advance;
  }
  ASSERT_TRUE(s.step_until([&] { return s.Connected(); }));
  EXPECT_EQ(s.dest_port(), open_port);

  // Lost connection: 6,000 ms.
  int accepted = sock_accept(lfd.get());
  ASSERT_GE(accepted, 0);
  sock_close(accepted);
  ASSERT_TRUE(s.step_until([&] { return !s.Active(); }));
  EXPECT_EQ(s.disconnects.size(), 1u);
  EXPECT_EQ(reconnect_events, 2);
  // (the list wraps around to the refusing port, so that attempt fails at once)
  for (Step st : {Step{5'990, 2}, Step{20, 3}}) {
    clock.advance(st.advance);
    s.check_execute(false);
    EXPECT_EQ(switch_ons, st.switch_ons_after) << st.advance;
  }
  EXPECT_EQ(fails, 2);
}

// openssl s_server with a test CA made by the openssl tool.
class TlsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::tool_available({"openssl", "version"})) GTEST_SKIP() << "no openssl tool";
    ASSERT_EQ(testing::make_test_pki(dir_), "");
  }
  int start(const std::string& cert, int accepts = 1) {
    std::string seen;
    int port = testing::start_s_server(server_, dir_, cert, {"-naccept", std::to_string(accepts), "-www"}, &seen);
    if (port == 0) ADD_FAILURE() << "s_server did not start: " << seen;
    return port;
  }
  testing::TempDir dir_;
  std::unique_ptr<testing::Child> server_;
};

TEST_F(TlsServer, VerifiedSessionsConnectAndFailedChecksGiveMinusEleven) {
  testing::ScopedEnv trust("SSL_CERT_FILE", (dir_ / "ca.pem").c_str());
  testing::ScopedEnv trust_dir("SSL_CERT_DIR", dir_.path().c_str());
  struct Case {
    const char* cert;
    const char* host;
    int32_t want;
  } cases[] = {
      {"srv", "localhost", 0},
      {"self", "localhost", -11},
      {"srv", "wrong.test", -11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + " " + c.host);
    int port = start(c.cert);
    ASSERT_GT(port, 0);
    BufferedProbe s;
    s.SetSSLMode(create_default_ssl_handler(c.host, true));
    s.set_Server_host("127.0.0.1:" + std::to_string(port));
    s.SetActive(true);
    ASSERT_TRUE(s.step_until([&] { return !s.results.empty(); }));
    for (int i = 0; i < 3; ++i) s.check_execute(false);
    EXPECT_EQ(s.results, std::vector<int32_t>{c.want});
    EXPECT_EQ(s.Connected(), c.want == 0);
    if (c.want != 0) {
      EXPECT_EQ(s.Socket_Connect_Status(), TYQ_tcp_Socket_base::kStateFailed);
    }
    server_.reset();
  }
}

TEST_F(TlsServer, PageThenThePeersCloseOnceAndAFreshSessionOnReconnect) {
  testing::ScopedEnv trust("SSL_CERT_FILE", (dir_ / "ca.pem").c_str());
  int port = start("srv", 2);
  ASSERT_GT(port, 0);
  BufferedProbe s;
  s.SetSSLMode(create_default_ssl_handler("localhost", true));
  s.set_Server_host("127.0.0.1:" + std::to_string(port));
  int lost = 0;
  s.events.Disconnected_event = [&](TObject*) { ++lost; };
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    s.SetActive(true);
    ASSERT_TRUE(s.step_until([&] { return s.Connected() || !s.Active(); }));
    ASSERT_TRUE(s.Connected());
    EXPECT_EQ(s.WriteStrln("GET / HTTP/1.0\r\n"), 18);
    // s_server answers and closes with close_notify: one report, then the socket is off.
    ASSERT_TRUE(s.step_until([&] { return !s.Active(); }));
    for (int i = 0; i < 3; ++i) s.check_execute(false);
    EXPECT_EQ(lost, round);
    ASSERT_EQ(s.disconnects.size(), static_cast<size_t>(round));
    EXPECT_GE(s.disconnects.back(), 100'000);
    EXPECT_LT(s.disconnects.back(), 110'000);
    std::string page = drain(s);
    EXPECT_EQ(page.rfind("HTTP/1.0 200 ok", 0), 0u) << page.substr(0, 40);
  }
  EXPECT_EQ(s.results, (std::vector<int32_t>{0, 0}));
}

TEST_F(TlsServer, AClosedSessionNeverWritesToItsFormerDescriptorNumber) {
  testing::ScopedEnv trust("SSL_CERT_FILE", (dir_ / "ca.pem").c_str());
  int port = start("srv");
  ASSERT_GT(port, 0);
  auto s = std::make_unique<BufferedProbe>();
  s->SetSSLMode(create_default_ssl_handler("localhost", true));
  s->set_Server_host("127.0.0.1:" + std::to_string(port));
  s->SetActive(true);
  ASSERT_TRUE(s->step_until([&] { return s->Connected() || !s->Active(); }));
  ASSERT_TRUE(s->Connected());
  const int fd = s->socketHandle();
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  s->SetActive(false);
  // The number now belongs to a pipe, as it would to whatever the process opens next.
  ASSERT_EQ(::dup3(p[1], fd, O_CLOEXEC), fd);
  close_fd(p[1]);
  s.reset();  // the session goes with it
  char buf[64];
  EXPECT_EQ(::read(p[0], buf, sizeof buf), -1) << "the session wrote into the pipe";
  close_fd(p[0]);
  close_fd(fd);
}

TEST(BufferedClient, AHubDisconnectIsReportedOnceWithCodeZero) {
  LocalPair pair;
  ASSERT_GE(pair.mine, 0);
  BufferedProbe s;
  int lost = 0;
  s.events.Disconnected_event = [&](TObject*) { ++lost; };
  s.adopt(pair.mine);
  s.mark_hub_disconnect();
  for (int i = 0; i < 3; ++i) s.check_execute(false);
  EXPECT_EQ(s.disconnects, std::vector<int32_t>{0});
  EXPECT_EQ(lost, 1);
  EXPECT_EQ(s.Socket_Connect_Status(), TYQ_tcp_Socket_base::kStateFailed);
  EXPECT_FALSE(s.Connected());
  s.SetActive(false);
  EXPECT_EQ(s.Socket_Connect_Status(), TYQ_tcp_Socket_base::kStateIdle);
}

TEST(BufferedClient, LineAndByteReadsTakeOnlyWhatTheyReturn) {
  BufferedProbe s;
  const LocalPair pair = adopted_pair(s);
  ASSERT_GE(pair.mine, 0);
  ASSERT_TRUE(write_all(pair.peer.get(), "a\r\nb\ncd", 7));
  ASSERT_TRUE(s.step_until([&] { return s.DataIn_Recv_Buffer_Size() == 7; }));
  struct Step {
    const char* op;  // "ln" ReadLn(arg), "skip" ReadData without a buffer of arg bytes
    const char* arg;
    const char* want;
    int32_t left;
  } steps[] = {
      {"ln", "\n", "a\r", 4},  {"ln", "\r\n", "", 4}, {"skip", "2", "", 2},
      {"ln", "", "cd", 0},     {"ln", "", "", 0},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(std::string(st.op) + " " + st.arg);
    if (std::string_view(st.op) == "ln") {
      EXPECT_EQ(std::string_view(s.ReadLn(st.arg)), st.want);
    } else {
      EXPECT_EQ(s.ReadData(nullptr, std::stoi(st.arg)), std::stoi(st.arg));
    }
    EXPECT_EQ(s.DataIn_Recv_Buffer_Size(), st.left);
  }
}

// A session that already holds decrypted bytes: nothing arrives on the socket for them.
class HoldingSession : public ISocket_SSL {
 public:
  explicit HoldingSession(std::string held) : held_(std::move(held)) {}
  int32_t ssl_read(void* buf, int32_t len) override {
    const auto n = std::min<size_t>(static_cast<size_t>(len), held_.size() - at_);
    if (n == 0) return -1;  // wants more input
    std::memcpy(buf, held_.data() + at_, n);
    at_ += n;
    return static_cast<int32_t>(n);
  }
  int32_t ssl_write(const void*, int32_t len) override { return len; }
  int32_t ssl_handshake(int) override { return 1; }
  void ssl_reset() override {}
  int32_t ssl_last_error(int32_t) override { return 2; }  // SSL_ERROR_WANT_READ
  int32_t ssl_pending() override { return static_cast<int32_t>(held_.size() - at_); }

 private:
  std::string held_;
  size_t at_ = 0;
};

TEST(BufferedClient, BytesLeftInsideTheSessionAfterAStepAreReadWithoutNewInput) {
  LocalPair pair;  // its peer stays silent
  ASSERT_GE(pair.mine, 0);
  const std::string held(TYQ_super_tcp_socket::kReadStepLimit + 50'000, 'h');
  BufferedProbe s;
  s.SetSSLMode(std::make_shared<HoldingSession>(held));
  int64_t got = 0;
  s.events.onData_Event = [&](TObject*, Tfifo_Mem_stream& b) {
    got += b.DataLength();
    b.Reset(false);
    return true;
  };
  s.adopt(pair.mine);
  ASSERT_TRUE(s.step_until([&] { return s.Connected(); }));
  for (int i = 0; i < 3; ++i) s.check_execute(false);
  EXPECT_EQ(got, static_cast<int64_t>(held.size()));
  EXPECT_TRUE(s.disconnects.empty());
}

// An owner that sleeps on the socket itself: after a read that found the socket drained,
// steps read nothing until the owner says a report came, and then nothing is lost.
TEST(BufferedClient, ReadsOnReportSkipDrainedReadsUntilTold) {
  LocalPair pair;
  ASSERT_GE(pair.mine, 0);
  BufferedProbe s;
  s.set_read_wait_msec(0);
  s.set_reads_on_report(true);
  std::string got;
  s.events.onData_Event = [&](TObject*, Tfifo_Mem_stream& b) {
    got += std::string_view(b.asString(0));
    b.Reset(false);
    return true;
  };
  s.adopt(pair.mine);
  ASSERT_TRUE(s.Connected());
  ASSERT_TRUE(write_all(pair.peer.get(), "one", 3));
  ASSERT_TRUE(s.step_until([&] { return got == "one"; }));
  // What the owner's edge-triggered watch relies on: after a read that drained it, only a
  // report tells of more.
  EXPECT_TRUE(s.read_drained());
  ASSERT_TRUE(write_all(pair.peer.get(), "two", 3));
  pollfd p{pair.mine, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5'000), 1);
  for (int i = 0; i < 3; ++i) s.check_execute(false);
  EXPECT_EQ(got, "one");
  s.Note_Readable();
  EXPECT_FALSE(s.read_drained());
  s.check_execute(false);
  EXPECT_EQ(got, "onetwo");
  EXPECT_TRUE(s.read_drained());
  // An owner that does not read on reports cannot vouch for anything.
  s.set_reads_on_report(false);
  EXPECT_FALSE(s.read_drained());
}

}  // namespace
}  // namespace qelt
