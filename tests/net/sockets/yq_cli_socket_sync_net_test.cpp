/*
 * Runs the blocking TCP client against real loopback peers and checks its return codes, elapsed
 * times and descriptor state. In the tests that use a peer from Listener, the kernel completes the
 * handshake from the listen queue, so Connect can return before accept is called on the same
 * thread. The test then plays the peer with raw socket calls on the accepted descriptor. Client
 * and listener are local to each test, so no connection carries over to the next one.
 */
#include "net/sockets/yq_cli_socket_sync.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/sockets/yq_socket_basefunc.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace qelt {
namespace yq_cli_socket_sync_net_test {

using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds: 99.9 ms elapsed gives 99. The steady clock keeps changes to
// the system time out of the bounds.
int64_t ms_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// A loopback listener and the connections it accepted.
class Listener {
 public:
  // Port 0 lets the kernel pick a free port, which is then read back. A failed setup leaves port_
  // at 0, since a constructor cannot return an error.
  Listener() {
    fd_ = sock_new_tcp();
    if (fd_ >= 0 && sock_listen_host(fd_, "127.0.0.1", 0) == 0) port_ = sock_local_port(fd_);
  }
  // Owns the accepted descriptors as well. A test ends a connection with shutdown, because closing
  // the peer itself would make this loop close the same number twice.
  ~Listener() {
    for (int c : accepted_) sock_close(c);
    if (fd_ >= 0) sock_close(fd_);
  }
  int32_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int accept() {
    bool r = true;
    if (!sock_select_wait(fd_, 5'000, &r, nullptr, nullptr)) return -1;
    int c = sock_accept(fd_);
    if (c >= 0) accepted_.push_back(c);
    return c;
  }

 private:
  int fd_ = -1;
  int32_t port_ = 0;
  std::vector<int> accepted_;
};

// Counts the bytes waiting in the receive queue without consuming them. A failed call gives -1, so
// it cannot pass for an empty queue.
int unread_bytes(int fd) {
  int n = -1;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

TEST(SyncTcpSocket, BadDestinationsFailWithoutASocket) {
  for (const char* dest : {"127.0.0.1:0", "127.0.0.1", "127.0.0.1:", "127.0.0.1:http",
                           "127.0.0.1:80x", ":80", "127.0.0.1:-5", ""}) {
    SCOPED_TRACE(dest);
    TYQ_Sync_TCP_Socket s;
    // Duplicating descriptor 0 yields the lowest free number. If that is 6 and Connect left a
    // socket open, the socket would hold 6 and the second probe would yield 7.
    const int next_fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    ::close(next_fd);
    EXPECT_FALSE(s.Connect(dest, 1'000));
    EXPECT_FALSE(s.Connected());
    EXPECT_EQ(s.socketHandle(), -1);
    // No descriptor was made and closed in between: the lowest free number is the same.
    const int again = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    ::close(again);
    EXPECT_EQ(again, next_fd);
  }
}

TEST(SyncTcpSocket, ConnectsBlockingAndExchanges) {
  Listener l;
  ASSERT_GT(l.port(), 0);
  TYQ_Sync_TCP_Socket s;
  ASSERT_TRUE(s.Connect(l.addr(), 3'000));
  EXPECT_TRUE(s.Connected());
  EXPECT_EQ(::fcntl(s.socketHandle(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(s.Remote_port(), l.port());
  int peer = l.accept();
  ASSERT_GE(peer, 0);
  // The two ends must name the same port, which shows that the accepted connection is this
  // client's.
  EXPECT_EQ(s.Local_port(), sock_remote_port(peer));

  EXPECT_EQ(s.WriteString("GET ", "x\n"), 6);
  char buf[16];
  // TCP may deliver the 4 + 2 bytes in pieces; waiting for all 6 lets the single receive below
  // take them together.
  ASSERT_TRUE(testing::wait_for([&] { return unread_bytes(peer) == 6; }));
  ASSERT_EQ(sock_recv(peer, buf, sizeof buf, false), 6);
  EXPECT_EQ(std::string(buf, 6), "GET x\n");

  // WaitData: time-out, data, then the peer's close.
  auto t0 = Clock::now();
  EXPECT_EQ(s.WaitData(buf, sizeof buf, 100), -1);
  EXPECT_GE(ms_since(t0), 90);
  ASSERT_EQ(sock_send(peer, "answer", 6), 6);
  // A buffer of 4 takes part of the 6 bytes; the other 2 stay queued for the next WaitData.
  EXPECT_EQ(s.WaitData(buf, 4, 3'000), 4);
  EXPECT_EQ(std::string(buf, 4), "answ");
  EXPECT_EQ(s.WaitData(buf, sizeof buf, 3'000), 2);
  ::shutdown(peer, SHUT_RDWR);
  // The results stay distinct: -1 is a time-out with the connection kept, 0 is the peer's close,
  // which also drops the client's descriptor, and -2 means there was no connection to begin with.
  EXPECT_EQ(s.WaitData(buf, sizeof buf, 3'000), 0);
  EXPECT_FALSE(s.Connected());
  EXPECT_EQ(s.socketHandle(), -1);
  EXPECT_EQ(s.WaitData(buf, sizeof buf, 10), -2);
  EXPECT_EQ(s.WriteString("late"), 0);
}

TEST(SyncTcpSocket, RefusedConnectFailsAtOnce) {
  int32_t port = 0;
  {
    // The inner scope closes the listener, leaving a port number on which nobody listens.
    Listener gone;
    port = gone.port();
  }
  TYQ_Sync_TCP_Socket s;
  auto t0 = Clock::now();
  EXPECT_FALSE(s.Connect("127.0.0.1:" + std::to_string(port), 5'000));
  // Staying below the 5,000 ms limit tells a refusal from a time-out.
  EXPECT_LT(ms_since(t0), 4'000);
  EXPECT_EQ(s.socketHandle(), -1);
}

TEST(SyncTcpSocket, ConnectToASilentAddressTimesOut) {
  // A listener whose accept queue is full drops further connection requests unanswered.
  int lfd = sock_new_tcp();
  ASSERT_GE(lfd, 0);
  ASSERT_EQ(sock_bind_host(lfd, "127.0.0.1", 0), 0);
  ASSERT_EQ(::listen(lfd, 0), 0);
  const int32_t port = sock_local_port(lfd);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int c = sock_new_tcp();
    // Non-blocking, because a filler that finds the queue full would otherwise hang the loop in
    // its own connect.
    sock_set_nonblocking(c, true);
    sock_connect_host(c, "127.0.0.1", port);
    fillers.push_back(c);
  }
  TYQ_Sync_TCP_Socket s;
  auto t0 = Clock::now();
  bool ok = s.Connect("127.0.0.1:" + std::to_string(port), 600);
  int64_t took = ms_since(t0);
  // The fillers must stay open until Connect has returned. The checks come after the clean-up, so
  // a failing one leaks no descriptor.
  for (int c : fillers) sock_close(c);
  sock_close(lfd);
  EXPECT_FALSE(ok);
  EXPECT_GE(took, 600);
  EXPECT_LT(took, 3'000);
  EXPECT_EQ(s.socketHandle(), -1);
}

TEST(SyncTcpSocket, WaitForStringFindsALineEndSplitOverTwoSends) {
  Listener l;
  TYQ_Sync_TCP_Socket s;
  ASSERT_TRUE(s.Connect(l.addr(), 3'000));
  int peer = l.accept();
  ASSERT_GE(peer, 0);
  std::thread sender([&] {
    sock_send(peer, "HTTP/1.0 200 OK\r", 16);
    // The second half goes out only after the client has read the first.
    testing::wait_for([&] { return unread_bytes(s.socketHandle()) == 0; });
    sock_send(peer, "\nrest", 5);
  });
  ByteString data;
  bool found = s.WaitForString("\r\n", data);
  sender.join();
  EXPECT_TRUE(found);
  EXPECT_EQ(std::string_view(data).substr(0, 16), "HTTP/1.0 200 OK\r");
  // Only the byte that completes the match is checked, as "rest" may or may not have arrived with
  // it.
  EXPECT_EQ(std::string_view(data).substr(16, 1), "\n");
}

TEST(SyncTcpSocket, WaitForStringIgnoresLetterCaseAndKeepsBytesAfterTheLineEnd) {
  Listener l;
  TYQ_Sync_TCP_Socket s;
  ASSERT_TRUE(s.Connect(l.addr(), 3'000));
  int peer = l.accept();
  ASSERT_EQ(sock_send(peer, "a<End>b", 7), 7);
  ByteString data;
  EXPECT_TRUE(s.WaitForString("<END>", data));
  // The match ignores case, but the data keeps the peer's spelling and the "b" behind the match.
  EXPECT_EQ(std::string_view(data), "a<End>b");
  EXPECT_FALSE(s.WaitForString("", data));
  EXPECT_EQ(std::string_view(data), "");
}

TEST(SyncTcpSocket, WaitForStringGivesUpAfterTheLastEmptyWait) {
  Listener l;
  TYQ_Sync_TCP_Socket s;
  ASSERT_TRUE(s.Connect(l.addr(), 3'000));
  int peer = l.accept();
  ASSERT_EQ(sock_send(peer, "partial", 7), 7);
  s.WaitForString_step_msec = 2;
  s.WaitForString_max_waits = 50;
  ByteString data;
  auto t0 = Clock::now();
  EXPECT_FALSE(s.WaitForString("\n", data));
  // 50 empty waits of 2 ms, still connected; what arrived is kept.
  EXPECT_GE(ms_since(t0), 2 * 49);
  EXPECT_TRUE(s.Connected());
  EXPECT_EQ(std::string_view(data), "partial");

  // A closed connection ends the wait with what arrived.
  ASSERT_EQ(sock_send(peer, "tail", 4), 4);
  ::shutdown(peer, SHUT_RDWR);
  // At 2 ms a wait this allows about 200 s, so the close has to end the call, not the wait limit.
  s.WaitForString_max_waits = 100'000;
  EXPECT_FALSE(s.WaitForString("\n", data));
  // "partial" from the earlier call is gone: each call starts its output afresh.
  EXPECT_EQ(std::string_view(data), "tail");
  EXPECT_FALSE(s.Connected());
}

TEST(SyncTcpSocket, FactoryHookHandsOutTheInterface) {
  Listener l;
  Tfunc_on_create_tcp make = [] { return std::make_shared<TYQ_Sync_TCP_Socket>(); };
  std::shared_ptr<ITCP_Socket> s = make();
  EXPECT_FALSE(s->Connected());
  ASSERT_TRUE(s->Connect(l.addr(), 3'000));
  EXPECT_TRUE(s->Connected());
  s->Disconnect();
  EXPECT_FALSE(s->Connected());
}

// socat as an independent TCP peer that echoes a request line.
TEST(SyncTcpSocket, SocatEchoesALine) {
  if (testing::run_command({"socat", "-V"}).exit_code != 0) GTEST_SKIP() << "socat not installed";
  int32_t port = 0;
  {
    // Borrows a free port number from the kernel and releases it for socat to bind.
    Listener probe;
    port = probe.port();
  }
  testing::Child socat({"socat", "-T", "30",
                        "TCP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                        "PIPE"});
  ASSERT_TRUE(socat.started());
  TYQ_Sync_TCP_Socket s;
  const std::string dest = "127.0.0.1:" + std::to_string(port);
  // Connect fails until socat listens, so the same client object is retried. Without a fork option
  // socat serves one connection, and the first success is the one used below.
  ASSERT_TRUE(testing::wait_for([&] { return s.Connect(dest, 1'000); },
                                std::chrono::seconds(20)));
  EXPECT_EQ(s.WriteString("Hello peer\r\n"), 12);
  ByteString data;
  EXPECT_TRUE(s.WaitForString("\r\n", data));
  EXPECT_EQ(std::string_view(data), "Hello peer\r\n");
}

}  // namespace
}  // namespace qelt
