#include "net/sockets/yq_net_aio_class.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/threads/threadfunc.h"
#include "net/sockets/yq_cli_socket_udp.h"
#include "net/sockets/yq_socket_basefunc.h"
#include "support/scope_exit.h"
#include "support/wait.h"

namespace qelt {
namespace yq_net_aio_class_threads_test {

struct Recorder {
  std::mutex m;
  std::vector<int32_t> sizes;
  std::vector<int32_t> events;
  std::string bytes;
  int32_t answer = 0;
};

int32_t record(void* user, int /*socket*/, int32_t event, const void* data, int32_t len) {
  auto* r = static_cast<Recorder*>(user);
  std::lock_guard g(r->m);
  r->events.push_back(event);
  r->sizes.push_back(len);
  if (data != nullptr) r->bytes.append(static_cast<const char*>(data), static_cast<size_t>(len));
  return r->answer;
}

struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~SocketPair() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
};

// A hub without workers, stepped by the test itself.
struct StepHub : TYQ_AIO_HUB {
  StepHub() : TYQ_AIO_HUB(0) {}
};

TEST(AioHub, SocketNumbersOutsideTheRangeAreIgnored) {
  StepHub hub;
  Recorder r;
  EXPECT_EQ(hub.Set_Thread_Count(0), 16);
  EXPECT_EQ(hub.Add_Socket_IO_Func(0, &r, record), 0);
  EXPECT_EQ(hub.Add_Socket_IO_Func(-3, &r, record), 0);
  EXPECT_EQ(hub.Add_Socket_IO_Func(65'536, &r, record), 0);
  EXPECT_FALSE(hub.wait_pass());  // nothing registered, nothing to wait on
  EXPECT_FALSE(hub.check_epoll_enabled());
  EXPECT_TRUE(r.events.empty());
}

TEST(AioHub, ABurstArrivesInBlocksOf16384) {
  StepHub hub;
  SocketPair p;
  Recorder r;
  std::string burst(40'000, '\0');
  for (size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<char>(i * 7);
  ASSERT_EQ(::send(p.fd[1], burst.data(), burst.size(), 0), 40'000);
  hub.Add_Socket_IO_Func(p.fd[0], &r, record);
  EXPECT_TRUE(hub.wait_pass());
  EXPECT_EQ(r.sizes, (std::vector<int32_t>{16'384, 16'384, 7'232}));
  EXPECT_EQ(r.events, (std::vector<int32_t>{2, 2, 2}));
  EXPECT_EQ(r.bytes, burst);
  EXPECT_FALSE(hub.wait_pass());
}

TEST(AioHub, ANonZeroAnswerStopsReadingForThisPass) {
  StepHub hub;
  SocketPair p;
  Recorder r;
  r.answer = 1;
  std::string burst(40'000, 'x');
  ASSERT_EQ(::send(p.fd[1], burst.data(), burst.size(), 0), 40'000);
  hub.Add_Socket_IO_Func(p.fd[0], &r, record);
  EXPECT_TRUE(hub.wait_pass());
  EXPECT_EQ(r.sizes, (std::vector<int32_t>{16'384}));
  EXPECT_TRUE(hub.wait_pass());
  EXPECT_EQ(r.sizes, (std::vector<int32_t>{16'384, 16'384}));
  // Removed: no further callbacks, though data is waiting.
  hub.Del_Socket_IO_Func(p.fd[0]);
  EXPECT_FALSE(hub.wait_pass());
  EXPECT_EQ(r.sizes.size(), 2u);
}

TEST(AioHub, ASocketErrorIsEvent99WithoutData) {
  StepHub hub;
  // A datagram to a closed port comes back as an error on the connected socket.
  int32_t closed_port = 0;
  {
    TYQ_UDP_SVR_Socket gone;
    gone.bind_host = ByteString("127.0.0.1");
    gone.SetActive(true);
    closed_port = gone.bind_port();
  }
  TYQ_UDP_Cli_Socket c;
  c.set_dest_host("127.0.0.1");
  c.set_dest_port(closed_port);
  c.SetActive(true);
  ASSERT_TRUE(c.Active());
  Recorder r;
  hub.Add_Socket_IO_Func(c.socketHandle(), &r, record);
  ASSERT_EQ(c.WriteString("x"), 1);
  ASSERT_TRUE(testing::wait_for([&] { return hub.wait_pass(); }, std::chrono::seconds(10)));
  EXPECT_EQ(r.events, (std::vector<int32_t>{99}));
  EXPECT_EQ(r.sizes, (std::vector<int32_t>{0}));
  // Reported once, and the socket goes on receiving.
  EXPECT_FALSE(hub.wait_pass());
  TYQ_UDP_SVR_Socket back;
  back.bind_host = ByteString("127.0.0.1");
  back.set_bind_port(closed_port);
  back.SetActive(true);
  ASSERT_TRUE(back.Active());
  ASSERT_EQ(back.WriteDataTo("127.0.0.1", sock_local_port(c.socketHandle()), "ok", 2), 2);
  ASSERT_TRUE(testing::wait_for([&] { return hub.wait_pass(); }, std::chrono::seconds(10)));
  EXPECT_EQ(r.events, (std::vector<int32_t>{99, 2}));
  EXPECT_EQ(r.bytes, "ok");
  hub.Del_Socket_IO_Func(c.socketHandle());
}

// A stream whose peer closed: its last bytes, then one event 99; after that the hub is idle
// instead of finding the socket readable at its end on every pass.
TEST(AioHub, AStreamsEndComesOnceAfterItsData) {
  StepHub hub;
  SocketPair p;
  Recorder r;
  hub.Add_Socket_IO_Func(p.fd[0], &r, record);
  ASSERT_EQ(::send(p.fd[1], "last", 4, 0), 4);
  ::shutdown(p.fd[1], SHUT_RDWR);
  EXPECT_TRUE(hub.wait_pass());
  EXPECT_EQ(r.events, (std::vector<int32_t>{2, 99}));
  EXPECT_EQ(r.bytes, "last");
  EXPECT_FALSE(hub.wait_pass());
  EXPECT_EQ(r.events.size(), 2u);
  // Registered again, it is watched again (and its end told again).
  hub.Add_Socket_IO_Func(p.fd[0], &r, record);
  EXPECT_TRUE(hub.wait_pass());
  EXPECT_EQ(r.events, (std::vector<int32_t>{2, 99, 99}));
}

TEST(AioHub, UdpSocketInHubModeGetsItsDatagramsFromTheWorkers) {
  TYQ_UDP_Cli_Socket rx;
  TYQ_UDP_SVR_Socket tx;
  tx.bind_host = ByteString("127.0.0.1");
  tx.SetActive(true);
  ASSERT_TRUE(tx.Active());
  rx.set_dest_host("127.0.0.1");
  rx.set_dest_port(tx.bind_port());
  std::mutex m;
  std::vector<std::string> got;
  std::string peer;
  int32_t peer_port = 0;
  rx.On_AIO_Data_come = [&](const void* data, int32_t len, std::string_view ip, int32_t port) {
    std::lock_guard g(m);
    got.emplace_back(static_cast<const char*>(data), static_cast<size_t>(len));
    peer = std::string(ip);
    peer_port = port;
  };
  rx.set_OS_AIO_Mode(true);
  rx.SetActive(true);
  ASSERT_TRUE(rx.Active());
  const int32_t rx_port = sock_local_port(rx.socketHandle());
  char buf[16];
  EXPECT_EQ(rx.ReadData(buf, sizeof buf, 10, nullptr, nullptr), 0);

  ASSERT_EQ(tx.WriteDataTo("127.0.0.1", rx_port, "one", 3), 3);
  ASSERT_EQ(tx.WriteDataTo("127.0.0.1", rx_port, "two", 3), 3);
  ASSERT_TRUE(testing::wait_for([&] {
    std::lock_guard g(m);
    return got.size() == 2;
  }));
  {
    std::lock_guard g(m);
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(peer, "127.0.0.1");
    EXPECT_EQ(peer_port, tx.bind_port());
  }

  // Off the hub: datagrams wait for ReadData again.
  rx.set_OS_AIO_Mode(false);
  ASSERT_EQ(tx.WriteDataTo("127.0.0.1", rx_port, "three", 5), 5);
  EXPECT_EQ(rx.ReadData(buf, sizeof buf, 3'000, nullptr, nullptr), 5);
  std::lock_guard g(m);
  EXPECT_EQ(got.size(), 2u);
}

}  // namespace
}  // namespace qelt

namespace qelt {
namespace yq_net_aio_class_threads_test {

// A loopback listener that accepts one connection.
struct OnePeer {
  int lfd = sock_new_tcp();
  int conn = -1;
  int32_t port = 0;
  OnePeer() {
    if (sock_listen_host(lfd, "127.0.0.1", 0) == 0) port = sock_local_port(lfd);
  }
  ~OnePeer() {
    sock_close(conn);
    sock_close(lfd);
  }
  bool accept() {
    return testing::wait_for([&] { return (conn = sock_accept(lfd)) >= 0; },
                             std::chrono::seconds(10));
  }
};

// The hub-driven client on an owner loop that idles between passes: data the hub reads
// reaches the data event on the loop's thread, and the peer's close becomes a disconnect.
TEST(AioSuperTcpSocket, HubBringsTheDataAndThePeersClose) {
  OnePeer peer;
  ASSERT_GT(peer.port, 0);
  TYQ_AIO_super_tcp_socket c;
  std::mutex m;
  std::string got;
  std::atomic<int> connected{0}, disconnected{0};
  c.set_Server_host("127.0.0.1:" + std::to_string(peer.port));
  c.events.Connected_event = [&](TObject*) { connected++; };
  c.events.Disconnected_event = [&](TObject*) { disconnected++; };
  c.events.onData_Event = [&](TObject*, Tfifo_Mem_stream& buf) {
    // Takes only what it copied: the hub may be appending meanwhile.
    const std::string chunk(buf.asString());
    buf.Delete(static_cast<int32_t>(chunk.size()));
    std::lock_guard g(m);
    got += chunk;
    return true;
  };
  c.SetActive(true);
  TExThreadRef loop = TExThread::CreateAndStart([&](TExThread* th) {
    c.check_execute(false);
    c.Idle_Prepare(*th);
  });
  // The pass steps c: no pass may run once the test leaves, whatever way it leaves.
  testing::ScopeExit stop([&] {
    TExThread::CloseAndNil(loop);
    c.SetActive(false);
  });
  ASSERT_TRUE(peer.accept());
  ASSERT_TRUE(testing::wait_for([&] { return connected.load() == 1; }));

  std::string burst(40'000, '\0');
  for (size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<char>(i * 13);
  ASSERT_EQ(sock_send(peer.conn, burst.data(), 40'000), 40'000);
  ASSERT_TRUE(testing::wait_for([&] {
    std::lock_guard g(m);
    return got.size() == burst.size();
  }));
  {
    std::lock_guard g(m);
    EXPECT_EQ(got, burst);
  }
  // The loop idles between passes: what the hub brings wakes it.
  ASSERT_EQ(sock_send(peer.conn, "tail", 4), 4);
  sock_close(peer.conn);
  peer.conn = -1;
  ASSERT_TRUE(testing::wait_for([&] { return disconnected.load() == 1; }));
  TExThread::CloseAndNil(loop);
  {
    std::lock_guard g(m);
    EXPECT_EQ(got, burst + "tail");
  }
  EXPECT_EQ(c.AIO_HUB, &default_aio_hub());
  EXPECT_FALSE(c.Connected());
  EXPECT_EQ(c.Socket_Connect_Status(), TYQ_tcp_Socket_base::kStateFailed);
  c.SetActive(false);
  EXPECT_EQ(c.socketHandle(), -1);
}

}  // namespace
}  // namespace qelt
