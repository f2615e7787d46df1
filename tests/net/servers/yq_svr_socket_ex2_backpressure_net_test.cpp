// The threaded and mixed servers with peers that stop reading and then leave, and the
// threaded server's switch-off with many live connections.
#include <dirent.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/system/posix_io.h"
#include "net/servers/yq_svr_socket_ex2.h"
#include "net/svr_socket_tcp_peers.h"
#include "net/tcp_servers_table.h"
#include "support/heap_use.h"
#include "support/scope_exit.h"
#include "support/tcp_loopback.h"
#include "support/wait.h"

namespace qelt {
namespace yq_svr_socket_ex2_backpressure_net_test {

using testing::wait_for;

// Open descriptors of this process.
int open_fds() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n - 1;  // the directory's own
}

// Sends the mark and 16 KiB more. Beyond what the server reads past its mark (up to one
// read) at most 16 KiB wait in its socket: little enough for the socket's window to take
// them all, so nothing stays unsent behind which the end of the stream would wait.
bool send_past_the_mark(int fd, int32_t mark) {
  const std::string block(64 << 10, 'f');
  for (int32_t sent = 0; sent < mark; sent += static_cast<int32_t>(block.size())) {
    if (!write_all(fd, block.data(), std::min<size_t>(block.size(), static_cast<size_t>(mark - sent)))) return false;
  }
  return write_all(fd, block.data(), 16 << 10);
}

struct LeaveCase {
  const char* name;
  bool hold;   // the server keeps the input (nothing goes back to the peer)
  // The peer sends until the server's socket takes nothing more; otherwise it sends a
  // little more than the mark and waits until the server's kernel has acknowledged it all,
  // so the end of its stream can follow (behind unsent bytes it would wait for good).
  bool flood;
  bool reset;  // the peer leaves with a reset (otherwise it closes; with the echo unread
               // the kernel makes that a reset too)
};

class PausedPeerLeaves : public ::testing::TestWithParam<LeaveCase> {};

// A peer fills its connection to the high-water mark (the server's reading pauses) and
// leaves. The server learns of it although it reads nothing, and releases the connection
// at once: its onDisconnect runs, its descriptor closes and its buffers are given back,
// and no worker steps it any more.
TEST_P(PausedPeerLeaves, ThreadedServerReleasesItWithItsDescriptorAndMemory) {
  const LeaveCase k = GetParam();
  testing::ThreadedSide side;
  const int32_t kMark = side.high_water_mark();
  {
    // One connection through its whole life first: what the server makes once (the blank
    // connection it reuses, its workers' scratch) is there before the counts are taken.
    UniqueFd w(testing::connect_loopback(side.port()));
    ASSERT_TRUE(w);
    ASSERT_TRUE(write_all(w.get(), "w", 1));
    ASSERT_EQ(testing::read_n(w.get(), 1), "w");
  }
  // Its descriptor closes right after its onDisconnect.
  ASSERT_TRUE(wait_for([&] { return side.book.disconnects() == 1 && side.svr.connCount() == 0; }));
  side.hold = k.hold;
  const int fds0 = open_fds();
  const int64_t heap0 = testing::heap_in_use();

  UniqueFd c(testing::connect_loopback(side.port()));
  ASSERT_TRUE(c);
  const std::string block(64 << 10, 'p');
  if (k.flood) {
    // Until the server has reached its mark and the socket takes nothing for 100 looks in
    // a row.
    int still = 0;
    ASSERT_TRUE(wait_for([&] {
      const ssize_t n = ::send(c.get(), block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      still = n > 0 ? 0 : still + 1;
      return still >= 100 && side.most_buffered() >= kMark - side.read_size();
    })) << side.most_buffered();
  } else {
    ASSERT_TRUE(send_past_the_mark(c.get(), kMark));
    ASSERT_TRUE(wait_for([&] {
      int unacked = -1;
      ::ioctl(c.get(), SIOCOUTQ, &unacked);
      return unacked == 0 && side.most_buffered() >= kMark;
    })) << side.most_buffered();
  }
  ASSERT_EQ(side.book.disconnects(), 1);
  const int64_t steps_paused = side.steps.load();

  if (k.reset) {
    const linger lg{1, 0};
    ASSERT_EQ(::setsockopt(c.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
  }
  c.reset();
  ASSERT_TRUE(wait_for([&] { return side.book.disconnects() == 2; }, std::chrono::seconds(10)))
      << "still held after the peer left; steps since it paused: " << side.steps.load() - steps_paused;
  EXPECT_EQ(side.book.faults(), 0);
  // The descriptor closes right after the report, the buffers with it.
  EXPECT_TRUE(wait_for([&] { return side.svr.connCount() == 0; }));
  // At most as many as before: a descriptor of an earlier case (a worker's, a connection
  // the kernel was still ending) may close meanwhile; a kept connection would be one more.
  EXPECT_TRUE(wait_for([&] { return open_fds() <= fds0; })) << open_fds() << " open, " << fds0 << " before";
  // A closed connection is kept for reuse with buffers cut back to at most 512,000 bytes
  // each.
  EXPECT_TRUE(wait_for([&] { return testing::heap_in_use() < heap0 + kMark / 4; }))
      << testing::heap_in_use() - heap0 << " bytes more than before the peer";
  // Nothing is left to step: the workers go idle.
  EXPECT_TRUE(wait_for([&] { return side.svr.parked_worker_count() >= side.svr.worker_count() - 1; }));
  const int64_t steps_after = side.steps.load();
  wait_for([] { return false; }, std::chrono::milliseconds(200));  // a window to step in
  EXPECT_EQ(side.steps.load(), steps_after);
}

INSTANTIATE_TEST_SUITE_P(Cases, PausedPeerLeaves,
                         ::testing::Values(LeaveCase{"echo_reset", false, true, true},
                                           LeaveCase{"echo_close", false, true, false},
                                           LeaveCase{"held_close", true, false, false},
                                           LeaveCase{"held_reset", true, true, true}),
                         [](const ::testing::TestParamInfo<LeaveCase>& i) { return std::string(i.param.name); });

// The mixed server's TCP connections the same way: a peer that fills the mark while the
// handler keeps its input and then closes (a plain end of stream), or that resets.
TEST_P(PausedPeerLeaves, MixedServerReleasesItToo) {
  const LeaveCase k = GetParam();
  testing::MixedSide side;
  side.hold = k.hold;
  const int32_t kMark = side.high_water_mark();
  UniqueFd c(testing::connect_loopback(side.port()));
  ASSERT_TRUE(c);
  const std::string block(64 << 10, 'm');
  if (k.flood) {
    int still = 0;
    ASSERT_TRUE(wait_for([&] {
      const ssize_t n = ::send(c.get(), block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      still = n > 0 ? 0 : still + 1;
      return still >= 100 && side.most_buffered() >= kMark - side.read_size();
    })) << side.most_buffered();
  } else {
    ASSERT_TRUE(send_past_the_mark(c.get(), kMark));
    ASSERT_TRUE(wait_for([&] {
      int unacked = -1;
      ::ioctl(c.get(), SIOCOUTQ, &unacked);
      return unacked == 0 && side.most_buffered() >= kMark;
    })) << side.most_buffered();
  }
  if (k.reset) {
    const linger lg{1, 0};
    ASSERT_EQ(::setsockopt(c.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
  }
  c.reset();
  ASSERT_TRUE(wait_for([&] { return side.book.disconnects() == 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(side.book.faults(), 0);
  EXPECT_TRUE(wait_for([&] { return side.svr.connCount() == 0; }));
}

// The owner frees what it keeps per connection when switch-off returns: by then every
// connection has raised its onDisconnect, and none comes later.
TEST(ThreadedSwitchOff, ReturnsAfterEveryOnDisconnect) {
  constexpr int kConns = 500;
  ASSERT_TRUE(testing::raise_fd_limit(2 * kConns + 200)) << "descriptor limit too low";
  testing::ThreadedSide side;
  std::vector<UniqueFd> cs;
  for (int i = 0; i < kConns; ++i) {
    cs.emplace_back(testing::connect_loopback(side.port()));
    ASSERT_TRUE(cs.back()) << i;
  }
  // Some connections are parked, some stepping with input, when the switch comes.
  for (int i = 0; i < kConns; i += 2) ASSERT_TRUE(write_all(cs[static_cast<size_t>(i)].get(), "x", 1));
  ASSERT_TRUE(wait_for([&] { return side.book.connects() == kConns; })) << side.book.connects();
  std::atomic<bool> returned{false};
  std::atomic<int> late{0};
  TYQ_TCP_SVR_New::TEvents ev = side.svr.Events();
  auto counted = ev.onDisconnect;
  ev.onDisconnect = [&, counted](TYQ_TCP_Socket_svr_conn* c) {
    if (returned.load()) late.fetch_add(1);
    counted(c);
  };
  side.svr.SetEvents(ev);
  side.svr.SetActive(false);
  returned.store(true);
  EXPECT_EQ(side.book.disconnects(), kConns);
  EXPECT_EQ(side.book.faults(), 0);
  EXPECT_EQ(side.svr.connCount(), 0);
  // Nothing comes after the return either.
  wait_for([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(late.load(), 0);
  EXPECT_EQ(side.book.disconnects(), kConns);
}

// A hook that switches its own server off does not wait for itself: the switch-off
// returns, the other connections have ended, and its own connection ends after its step.
TEST(ThreadedSwitchOff, FromAConnectionsOwnHook) {
  testing::ThreadedSide side;
  std::vector<UniqueFd> cs;
  for (int i = 0; i < 20; ++i) {
    cs.emplace_back(testing::connect_loopback(side.port()));
    ASSERT_TRUE(cs.back()) << i;
  }
  ASSERT_TRUE(wait_for([&] { return side.book.connects() == 20; }));
  std::atomic<int> ended_at_return{-1};
  TYQ_TCP_SVR_New::TEvents ev = side.svr.Events();
  ev.onRead = [&](TYQ_TCP_Socket_svr_conn*) {
    if (ended_at_return.load() >= 0) return;
    side.svr.SetActive(false);
    ended_at_return.store(side.book.disconnects());
  };
  side.svr.SetEvents(ev);
  ASSERT_TRUE(write_all(cs[7].get(), "off", 3));
  ASSERT_TRUE(wait_for([&] { return ended_at_return.load() >= 0; }));
  EXPECT_EQ(ended_at_return.load(), 19);
  EXPECT_TRUE(wait_for([&] { return side.book.disconnects() == 20; }));
  EXPECT_EQ(side.book.faults(), 0);
}

}  // namespace yq_svr_socket_ex2_backpressure_net_test
}  // namespace qelt
