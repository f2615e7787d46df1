/*
 * Tests the hub that waits on many sockets and passes what it reads to a callback registered per
 * socket. Most tests use a hub without workers and call wait_pass() themselves, so callbacks run
 * on the test's own thread and the result tells whether the pass handled anything. The record
 * callback notes event, length and bytes in a Recorder, whose answer field decides whether the hub
 * goes on reading. The last test goes through a UDP socket in hub mode instead, where callbacks
 * come from worker threads and shared data needs a lock.
 */
#include "net/yq_net_aio_class.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "net/yq_cli_socket_udp.h"
#include "net/yq_socket_basefunc.h"
#include "support/wait.h"

namespace qelt {
namespace {

struct Recorder {
  std::mutex m;
  std::vector<int32_t> sizes;
  std::vector<int32_t> events;
  std::string bytes;
  int32_t answer = 0;
};

// The returned value steers the hub: 0 lets it read on, anything else ends reading of this socket
// for the current pass. An error event has no data, hence the null check before appending.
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
  // EXPECT is used because gtest's ASSERT macros return from the function, which a constructor
  // does not allow.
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
  // 65,536 is one past the largest number the hub takes; like 0 and -3 it is turned down with 0
  // and leaves nothing registered.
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
  // The whole burst is queued before the socket is registered, so a single pass finds all of it.
  ASSERT_EQ(::send(p.fd[1], burst.data(), burst.size(), 0), 40'000);
  hub.Add_Socket_IO_Func(p.fd[0], &r, record);
  EXPECT_TRUE(hub.wait_pass());
  // 40,000 - 2 * 16,384 = 7,232 for the last block. The pass reads until the socket is empty,
  // which is why the next one finds nothing.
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
  // The first pass left 23,616 bytes behind. They must be offered again although nothing new
  // arrived, or a callback that stops early would lose the rest.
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
    // Binding a server socket and closing it at the end of the block yields a port number that was
    // just free, so nothing should be listening there.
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
  // Taken off the hub before c closes its descriptor, since the system may give the same number to
  // another socket.
  hub.Del_Socket_IO_Func(c.socketHandle());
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
    // Runs on a hub worker while the test thread looks at got, so both sides take m.
    std::lock_guard g(m);
    got.emplace_back(static_cast<const char*>(data), static_cast<size_t>(len));
    peer = std::string(ip);
    peer_port = port;
  };
  rx.set_OS_AIO_Mode(true);
  rx.SetActive(true);
  ASSERT_TRUE(rx.Active());
  // The system chose this port, so it is read back from the socket for tx to send to.
  const int32_t rx_port = sock_local_port(rx.socketHandle());
  char buf[16];
  // In hub mode the workers do the reading, and a direct ReadData returns 0.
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
  // Still two entries: "three" went to ReadData and not to the callback as well.
  EXPECT_EQ(got.size(), 2u);
}

}  // namespace
}  // namespace qelt
