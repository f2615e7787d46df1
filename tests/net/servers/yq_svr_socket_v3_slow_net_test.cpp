// What one connection of the mixed server must not cost the others: a TCP peer that stops
// reading must not hold up the worker, and a busy KCP session must not step an idle one.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "foundation/system/posix_io.h"
#include "net/servers/yq_svr_socket_v3.h"
#include "support/kcp_test_peers.h"
#include "support/mix_echo_conn.h"
#include "support/tcp_loopback.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace qelt {
namespace yq_svr_socket_v3_slow_net_test {

// One worker serves every connection: a peer that writes much and reads nothing fills the
// server's socket with its echo, and another peer is still echoed.
TEST(MixSvrSlowPeerTest, APeerThatStopsReadingDoesNotHoldUpTheOthers) {
  TYQ_Socket_svr_New_mix svr;
  svr.bind_ip = ByteString("127.0.0.1");
  svr.set_MaxThreadCount(1);
  svr.set_ConnClass([] { return std::make_shared<testing::MixEchoConn>(); });
  svr.SetActive(true);
  ASSERT_TRUE(svr.Active());

  // A small receive buffer (set before connecting, so it stays small): the echo of 8 MiB
  // cannot fit between the two sockets.
  const int stuck = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(stuck, 0);
  const int small = 16 << 10;
  ASSERT_EQ(::setsockopt(stuck, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(svr.Listen_port()));
  ASSERT_EQ(::connect(stuck, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Writes 8 MiB, or until the server stops taking bytes for half a second.
  const std::string chunk(64 << 10, 's');
  size_t written = 0;
  for (auto last = std::chrono::steady_clock::now();
       written < (size_t{8} << 20) && std::chrono::steady_clock::now() - last < std::chrono::milliseconds(500);) {
    pollfd p{stuck, POLLOUT, 0};
    if (poll_retry(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::send(stuck, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<size_t>(n);
      last = std::chrono::steady_clock::now();
    }
  }
  ASSERT_GT(written, 0u);

  const int other = testing::connect_loopback(svr.Listen_port());
  ASSERT_GE(other, 0);
  ASSERT_TRUE(write_all(other, "ping", 4));
  EXPECT_EQ(testing::read_n(other, 4, 10'000), "ping");
  close_fd(other);
  close_fd(stuck);
  EXPECT_TRUE(testing::wait_for([&] { return svr.connCount() == 0; }, std::chrono::seconds(20)));
  svr.SetActive(false);
}

// Counts the steps of the connection of the watched mode whose peer uses the watched port,
// and of the others. A step is counted once it has ended: counted as it began, a step could
// be seen before it read the socket, and read the byte sent after it was seen as well; that
// byte then never called for a step of its own.
class StepCountConn : public TYQ_Socket_svr_conn_v3 {
 public:
  static inline std::atomic<TYQ_Socket_Mode> watched_mode{skm_udp};
  static inline std::atomic<int32_t> watched_port{-1};
  static inline std::atomic<int> watched_steps{0}, other_steps{0};

 protected:
  void Execute() override {
    TYQ_Socket_svr_conn_v3::Execute();
    (socket_mode() == watched_mode && Remote_port() == watched_port ? watched_steps : other_steps).fetch_add(1);
  }
};

// With the clock held, an idle connection is never due: it is stepped only when something
// happens to it, however often its neighbour is woken.
TEST(MixSvrSlowPeerTest, AnIdleConnectionIsNotSteppedForItsNeighboursTraffic) {
  for (const bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "TCP" : "KCP");
    testing::ManualClock clock;
    TYQ_Socket_svr_New_mix svr;
    svr.bind_ip = ByteString("127.0.0.1");
    svr.set_ConnClass([] { return std::make_shared<StepCountConn>(); });
    std::atomic<int> connected{0};
    svr.onConnected = [&](TYQ_Socket_svr_conn_v3*) { connected.fetch_add(1); };
    svr.SetActive(true);
    ASSERT_TRUE(svr.Active());
    StepCountConn::watched_mode = tcp ? skm_tcp : skm_udp;
    std::unique_ptr<testing::RawPeer> idle, busy;
    int idle_fd = -1, busy_fd = -1;
    if (tcp) {
      idle_fd = testing::connect_loopback(svr.Listen_port());
      busy_fd = testing::connect_loopback(svr.Listen_port());
      ASSERT_GE(idle_fd, 0);
      ASSERT_GE(busy_fd, 0);
      sockaddr_in a{};
      socklen_t len = sizeof a;
      ASSERT_EQ(::getsockname(idle_fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
      StepCountConn::watched_port = ntohs(a.sin_port);
    } else {
      idle = std::make_unique<testing::RawPeer>(svr.Listen_port());
      busy = std::make_unique<testing::RawPeer>(svr.Listen_port());
      StepCountConn::watched_port = idle->s.bind_port();
      idle->send(testing::ctl(1, 0x0101, 1));
      idle->expect_pair(2, 1);
      busy->send(testing::ctl(1, 0x0102, 2));
      busy->expect_pair(2, 2);
    }
    ASSERT_TRUE(testing::wait_for([&] { return connected == 2; }));

    const int before = StepCountConn::watched_steps;
    for (uint16_t i = 0; i < 50; ++i) {
      // A byte for the busy connection, or a keep-alive of the busy session (fresh nonce).
      const int steps = StepCountConn::other_steps;
      if (tcp) {
        ASSERT_TRUE(write_all(busy_fd, "b", 1));
      } else {
        busy->send(testing::ctl(3, static_cast<uint16_t>(0x0200 + i), 2));
      }
      ASSERT_TRUE(testing::wait_for([&] { return StepCountConn::other_steps > steps; }));
    }
    EXPECT_LE(StepCountConn::watched_steps - before, 2);
    close_fd(idle_fd);
    close_fd(busy_fd);
    svr.SetActive(false);
  }
}

}  // namespace
}  // namespace qelt
