#include "net/servers/yq_svr_socket_ex2.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/system/posix_io.h"
#include "support/pipe_signal.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace qelt {
namespace yq_svr_socket_ex2_net_test {

using testing::wait_for;
using Conn = TYQ_TCP_Socket_svr_conn;
using std::chrono::milliseconds;

// What the server's events saw, in order.
struct EventLog {
  std::mutex m;
  std::vector<std::string> lines;
  void add(std::string s) {
    std::lock_guard<std::mutex> g(m);
    lines.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> g(m);
    return lines;
  }
  int count(const std::string& s) {
    std::lock_guard<std::mutex> g(m);
    return static_cast<int>(std::count(lines.begin(), lines.end(), s));
  }
};

// A server with its workers, fed through the accept entry with one end of a socket pair.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svr.SetBind_host("127.0.0.1");
    svr.SetActive(true);
    ASSERT_TRUE(svr.Active());
  }
  void TearDown() override {
    for (int fd : clients) close_fd(fd);
  }

  // The client end of a new connection.
  int connect_pair(int want_server_fd = -1) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    int server_fd = sv[0];
    if (want_server_fd >= 0 && want_server_fd != sv[0]) {
      EXPECT_EQ(::dup2(sv[0], want_server_fd), want_server_fd);
      close_fd(sv[0]);
      server_fd = want_server_fd;
    }
    svr.on_accept(-1, server_fd);
    clients.push_back(sv[1]);
    return sv[1];
  }

  // Sends `rounds` numbered messages on c, each read back as its echo before the next.
  static void echo_rounds(int c, int rounds) {
    for (int i = 0; i < rounds; ++i) {
      const std::string m = "m" + std::to_string(i) + ";";
      ASSERT_TRUE(write_all(c, m.data(), m.size()));
      ASSERT_EQ(read_n(c, m.size()), m);
    }
  }

  // Everything the client end receives until the server closes (bounded).
  static std::string read_to_eof(int fd, size_t most = 256u << 20) {
    std::string out;
    char buf[65536];
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (out.size() < most && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll_retry(&p, 1, 1000) <= 0) continue;
      const ssize_t n = read_some(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  static std::string read_n(int fd, size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      pollfd p{fd, POLLIN, 0};
      if (poll_retry(&p, 1, 30000) <= 0) break;
      const ssize_t r = read_some(fd, buf, std::min(sizeof buf, n - out.size()));
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }

  TYQ_TCP_SVR_New svr;
  EventLog log;
  std::vector<int> clients;
};

TEST(ThreadedServerWorkers, CountIsCutToThirtyAndWorkersPark) {
  TYQ_TCP_SVR_New svr;
  EXPECT_EQ(svr.MaxThreadCount(), 4);
  EXPECT_EQ(svr.worker_count(), 4);
  struct Case {
    int32_t set;
    int32_t want;
  };
  for (const Case& c : {Case{100, 30}, Case{12, 12}, Case{0, 0}, Case{-3, 0}, Case{5, 5}}) {
    svr.SetMaxThreadCount(c.set);
    EXPECT_EQ(svr.MaxThreadCount(), c.want) << c.set;
    EXPECT_EQ(svr.worker_count(), c.want) << c.set;
  }
  // Nothing to do: every worker stays parked.
  EXPECT_TRUE(wait_for([&] { return svr.parked_worker_count() == 5; }));
}

// One idle worker waits for readiness while connections bring single requests, and while
// the only connection keeps talking (a second would wait for nothing but what the first
// steps); a second joins it once a connection keeps talking while another is open. (A
// second waiter that sees nothing for 100 ms parks anyway, so each look comes right after
// an echo and is short.)
TEST_F(ServerTest, ASecondWorkerWaitsOnceAConnectionKeepsTalkingBesideAnother) {
  TYQ_TCP_SVR_New::TEvents ev;
  ev.onRead = [](Conn* c) {
    char buf[64];
    const int32_t n = c->in_buf()->Read_And_Remove(buf, sizeof buf);
    if (n > 0) c->SendData(buf, n, false);
  };
  svr.SetEvents(ev);
  const int32_t workers = svr.worker_count();
  auto echo = [&](int fd, char ch) {
    EXPECT_EQ(write_some(fd, &ch, 1), 1);
    EXPECT_EQ(read_n(fd, 1), std::string(1, ch));
  };
  auto waiting = [&](int32_t n, milliseconds limit) {
    return wait_for([&] { return svr.parked_worker_count() == workers - n; }, limit);
  };
  const int talker = connect_pair();
  echo(talker, 'a');
  EXPECT_TRUE(waiting(1, milliseconds(80)));
  // Alone: the worker that stepped each echo waits for the next one itself.
  for (int i = 0; i < 20; ++i) {
    echo(talker, 'b');
    EXPECT_TRUE(waiting(1, milliseconds(50))) << i;
  }
  connect_pair();
  ASSERT_TRUE(wait_for([&] { return svr.connCount() == 2; }));
  bool two = false;
  for (int i = 0; i < 20 && !two; ++i) {
    echo(talker, 'c');
    two = waiting(2, milliseconds(50));
  }
  EXPECT_TRUE(two);
}

// A connection of a server that starts connections on their data takes no worker before
// its first bytes, the end of its stream or its first timer second: each of the three
// starts it, with its onConnect, and the first two in the step that reads them.
TEST_F(ServerTest, StartOnDataBeginsAConnectionWithItsFirstBytesItsEndOrItsTimerSecond) {
  testing::ManualClock clock;  // no timer second comes before the test moves the clock
  svr.SetStartOnData(true);
  TYQ_TCP_SVR_New::TEvents ev;
  ev.onConnected = [&](Conn*) { log.add("connect"); };
  ev.onDisconnect = [&](Conn*) { log.add("disconnect"); };
  ev.onRead = [](Conn* c) {
    char buf[64];
    const int32_t n = c->in_buf()->Read_And_Remove(buf, sizeof buf);
    if (n > 0) c->SendData(buf, n, false);
  };
  svr.SetEvents(ev);
  const int silent = connect_pair();
  const int quitter = connect_pair();
  const int talker = connect_pair();
  ASSERT_TRUE(write_all(talker, "hi", 2));
  EXPECT_EQ(read_n(talker, 2), "hi");
  EXPECT_EQ(log.count("connect"), 1);
  ::shutdown(quitter, SHUT_WR);
  EXPECT_TRUE(wait_for([&] { return log.count("disconnect") == 1; }));
  EXPECT_EQ(log.count("connect"), 2);
  EXPECT_EQ(svr.connCount(), 2);
  clock.advance(1'100);
  EXPECT_TRUE(wait_for([&] { return log.count("connect") == 3; }));
  // Started by its timer second, it reads what comes next as any running connection does.
  ASSERT_TRUE(write_all(silent, "yo", 2));
  EXPECT_EQ(read_n(silent, 2), "yo");
  EXPECT_EQ(log.count("connect"), 3);
  svr.clearAllConn();
  EXPECT_TRUE(wait_for([&] { return log.count("disconnect") == 3; }));
}

// Passes a pipe's bytes on to its peer and echoes what the peer sends: its steps come from
// the pipe it names while parked as well as from its own socket.
class PipeRelayConn : public Conn {
 public:
  explicit PipeRelayConn(int fd) : pipe_fd_(fd) {}

 protected:
  void onRead() override {
    char buf[256];
    const int32_t n = in_buf()->Read_And_Remove(buf, sizeof buf);
    if (n > 0) SendData(buf, n, false);
  }
  void onWrite() override {
    Conn::onWrite();
    char buf[256];
    const ssize_t n = read_some(pipe_fd_, buf, sizeof buf);
    if (n > 0) SendData(buf, static_cast<int32_t>(n), false);
  }
  void IdlePrepare(TSvr_Idle_Wait& w) override { w.fds.push_back({pipe_fd_, true, false}); }

 private:
  int pipe_fd_;
};

// A report from the named descriptor must neither use up nor stand in for the socket's
// own: each side's bytes get through whichever of the two woke the connection last, and
// when both come together.
TEST_F(ServerTest, ANamedDescriptorAndTheSocketEachWakeAParkedConnection) {
  // Held still, so no timer second steps the connection: only the two reports can.
  testing::ManualClock clock;
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd from_pipe(p[0]), to_pipe(p[1]);
  const int rfd = from_pipe.get();
  svr.SetConnClass([rfd] { return new PipeRelayConn(rfd); });
  const int c = connect_pair();
  for (int i = 0; i < 40; ++i) {
    const std::string a = "pipe" + std::to_string(i) + ";";
    const std::string b = "peer" + std::to_string(i) + ";";
    switch (i % 4) {
      case 0:  // the pipe twice, then the peer
        ASSERT_TRUE(write_all(to_pipe.get(), a.data(), a.size()));
        ASSERT_EQ(read_n(c, a.size()), a);
        ASSERT_TRUE(write_all(to_pipe.get(), b.data(), b.size()));
        ASSERT_EQ(read_n(c, b.size()), b);
        ASSERT_TRUE(write_all(c, a.data(), a.size()));
        ASSERT_EQ(read_n(c, a.size()), a);
        break;
      case 1:  // the peer twice, then the pipe
        ASSERT_TRUE(write_all(c, a.data(), a.size()));
        ASSERT_EQ(read_n(c, a.size()), a);
        ASSERT_TRUE(write_all(c, b.data(), b.size()));
        ASSERT_EQ(read_n(c, b.size()), b);
        ASSERT_TRUE(write_all(to_pipe.get(), a.data(), a.size()));
        ASSERT_EQ(read_n(c, a.size()), a);
        break;
      default: {  // both at once, in either order
        ASSERT_TRUE(write_all(i % 4 == 2 ? to_pipe.get() : c, a.data(), a.size()));
        ASSERT_TRUE(write_all(i % 4 == 2 ? c : to_pipe.get(), b.data(), b.size()));
        const std::string got = read_n(c, a.size() + b.size());
        EXPECT_TRUE(got == a + b || got == b + a) << got;
        break;
      }
    }
  }
}

// Echoes its peer and passes on a pipe's bytes, naming the pipe with an ident as a socket
// names its own descriptor. A peer message "swap" makes the step reopen the pipe's number
// on the descriptor handed in (closing the old file), with a new ident, as an uplink that
// reconnects within a step does.
class IdentPipeConn : public Conn {
 public:
  IdentPipeConn(int fd, uint64_t ident, std::atomic<IdentPipeConn*>& self) : fd_(fd), ident_(ident) {
    self.store(this);
  }
  std::atomic<int> swap_to{-1};

 protected:
  void onRead() override {
    char buf[256];
    const int32_t n = in_buf()->Read_And_Remove(buf, sizeof buf);
    if (n <= 0) return;
    if (std::string(buf, static_cast<size_t>(n)) == "swap") {
      const int to = swap_to.exchange(-1);
      if (to >= 0 && ::dup2(to, fd_) == fd_) {
        close_fd(to);
        ++ident_;
      }
    }
    SendData(buf, n, false);
  }
  void onWrite() override {
    Conn::onWrite();
    char buf[256];
    const ssize_t n = read_some(fd_, buf, sizeof buf);
    if (n > 0) SendData(buf, static_cast<int32_t>(n), false);
  }
  void IdlePrepare(TSvr_Idle_Wait& w) override { w.fds.push_back({fd_, true, false, ident_}); }

 private:
  int fd_;
  uint64_t ident_;  // worker-only
};

// A park arms a named descriptor again only when it could have changed: without an ident,
// at every park; with one, after it reported.
TEST_F(ServerTest, AParkArmsANamedDescriptorAgainOnlyAfterItReportsOrWithoutIdent) {
  struct Case {
    uint64_t ident;
    bool kept;  // the registration stays as it is while nothing reports
  };
  std::vector<UniqueFd> pipes;
  for (const Case k : {Case{0, false}, Case{42, true}}) {
    SCOPED_TRACE(k.ident);
    testing::ManualClock clock;  // no timer second steps the connection
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    UniqueFd from_pipe(p[0]), to_pipe(p[1]);
    std::atomic<IdentPipeConn*> conn{nullptr};
    const int rfd = from_pipe.get();
    svr.SetConnClass([rfd, &conn, k] { return new IdentPipeConn(rfd, k.ident, conn); });
    const int c = connect_pair();
    // Once an echo is back, the park after each earlier step is done (the first step may
    // take the first message with the connect): n steps are followed by at least n - 1
    // parks.
    const auto echoes = [c](int rounds) { echo_rounds(c, rounds); };
    echoes(5);
    ASSERT_NE(conn.load(), nullptr);
    if (k.kept) {
      EXPECT_EQ(conn.load()->extra_arms(), 1u);
    } else {
      EXPECT_GE(conn.load()->extra_arms(), 4u);
    }
    // The pipe's report uses its registration up: the next park arms it again. The bytes
    // report once, or twice when a park armed it again before a step read them.
    ASSERT_TRUE(write_all(to_pipe.get(), "pipe;", 5));
    ASSERT_EQ(read_n(c, 5), "pipe;");
    echoes(4);
    if (k.kept) {
      EXPECT_GE(conn.load()->extra_arms(), 2u);
      EXPECT_LE(conn.load()->extra_arms(), 3u);
    } else {
      EXPECT_GE(conn.load()->extra_arms(), 9u);
    }
    // And it still reports.
    ASSERT_TRUE(write_all(to_pipe.get(), "again;", 6));
    ASSERT_EQ(read_n(c, 6), "again;");
    // The pipe stays open past the case: the connection still names its number.
    pipes.push_back(std::move(from_pipe));
    pipes.push_back(std::move(to_pipe));
  }
}

// A descriptor closed and reopened under the same number is a new open file with no
// registration: the park after it must arm it, though nothing reported.
TEST_F(ServerTest, ANamedDescriptorReopenedUnderItsNumberIsArmedAgain) {
  testing::ManualClock clock;
  int a[2], b[2];
  ASSERT_EQ(::pipe2(a, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_EQ(::pipe2(b, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd from_a(a[0]), to_a(a[1]), to_b(b[1]);
  std::atomic<IdentPipeConn*> conn{nullptr};
  const int rfd = from_a.get();
  svr.SetConnClass([rfd, &conn] { return new IdentPipeConn(rfd, 1, conn); });
  const int c = connect_pair();
  ASSERT_TRUE(write_all(c, "one;", 4));
  ASSERT_EQ(read_n(c, 4), "one;");
  ASSERT_NE(conn.load(), nullptr);
  conn.load()->swap_to.store(b[0]);  // the connection's step closes a's read end
  ASSERT_TRUE(write_all(c, "swap", 4));
  ASSERT_EQ(read_n(c, 4), "swap");
  ASSERT_TRUE(write_all(to_b.get(), "from b;", 7));
  EXPECT_EQ(read_n(c, 7), "from b;");
}

// The events an epoll set of this process holds the descriptor registered with, as the
// set's fdinfo shows them; 0 when no set holds it.
uint32_t epoll_events_of(int fd) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string() != "anon_inode:[eventpoll]") continue;
    std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      int tfd = -1;
      unsigned events = 0;
      if (std::sscanf(line.c_str(), "tfd: %d events: %x", &tfd, &events) == 2 && tfd == fd) return events;
    }
  }
  return 0;
}

// Passes on a pipe's bytes, reading it until it is empty in every step, and names it as
// a relay names a far socket it drained: with an ident, and saying so. Peer messages:
// "mute" stops naming and reading it, "talk" starts again, and "self" has the step write
// to the pipe itself after its read and go on only once the report of it was taken.
class DrainedPipeConn : public Conn {
 public:
  DrainedPipeConn(int rfd, int wfd, std::atomic<DrainedPipeConn*>& self) : rfd_(rfd), wfd_(wfd) {
    self.store(this);
  }
  std::atomic<bool> saw_report_in_step{false};

 protected:
  void onRead() override {
    char buf[256];
    const int32_t n = in_buf()->Read_And_Remove(buf, sizeof buf);
    if (n <= 0) return;
    const std::string m(buf, static_cast<size_t>(n));
    if (m == "mute") muted_ = true;
    if (m == "talk") muted_ = false;
    if (m == "self") self_write_ = true;
    SendData(buf, n, false);
  }
  void onWrite() override {
    Conn::onWrite();
    if (muted_) return;
    char buf[256];
    for (ssize_t n; (n = read_some(rfd_, buf, sizeof buf)) > 0;) SendData(buf, static_cast<int32_t>(n), false);
    if (std::exchange(self_write_, false)) {
      const uint32_t reports = extra_reports();
      if (!write_all(wfd_, "inner;", 6)) return;
      TYQ_TCP_SVR_New::TBlockingCall waiting(hub());
      saw_report_in_step.store(wait_for([&] { return extra_reports() != reports; }));
    }
  }
  void IdlePrepare(TSvr_Idle_Wait& w) override {
    if (!muted_) w.fds.push_back({rfd_, true, false, 7, true});
  }

 private:
  int rfd_, wfd_;
  bool muted_ = false, self_write_ = false;  // worker-only
};

// A connection that relays a pipe it names as drained, after three echoes on its socket.
class DrainedPipeTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    from_pipe.reset(p[0]);
    to_pipe.reset(p[1]);
    svr.SetConnClass([this] { return new DrainedPipeConn(from_pipe.get(), to_pipe.get(), conn); });
    c = connect_pair();
    echo_rounds(c, 3);
    ASSERT_NE(conn.load(), nullptr);
  }
  testing::ManualClock clock;  // no timer second steps the connection
  UniqueFd from_pipe, to_pipe;
  std::atomic<DrainedPipeConn*> conn{nullptr};
  int c = -1;
};

// A descriptor its owner drains in every step stays registered, edge-triggered, across its
// reports: the parks after them make no registration, and every byte still comes.
TEST_F(DrainedPipeTest, ADrainedNamedDescriptorStaysRegisteredAcrossItsReports) {
  const uint32_t arms = conn.load()->extra_arms();
  constexpr uint32_t kRounds = 10;
  for (uint32_t i = 0; i < kRounds; ++i) {
    const std::string m = "p" + std::to_string(i) + ";";
    ASSERT_TRUE(write_all(to_pipe.get(), m.data(), m.size()));
    ASSERT_EQ(read_n(c, m.size()), m);
  }
  // Only a report that came while a step ran arms it again: seldom, with each round
  // waiting for the one before.
  EXPECT_LT(conn.load()->extra_arms() - arms, kRounds / 2);
  EXPECT_NE(epoll_events_of(from_pipe.get()) & EPOLLET, 0u);
}

// Bytes that come during a step, after its read of the descriptor, report while the step
// runs, and an edge-triggered registration does not report them again: the park after
// that step arms it anew, which looks at its readiness. (Another connection is open, so
// that a worker waits for readiness during the step: the only connection's own reports
// would wait for the end of its step.)
TEST_F(DrainedPipeTest, ADrainedDescriptorsReportDuringAStepIsNotLost) {
  svr.SetConnClass([] { return new Conn(); });
  connect_pair();
  ASSERT_TRUE(wait_for([&] { return svr.connCount() == 2; }));
  ASSERT_TRUE(write_all(c, "self", 4));
  EXPECT_EQ(read_n(c, 10), "selfinner;");
  EXPECT_TRUE(conn.load()->saw_report_in_step.load());
}

// Once the connection no longer names it, the registration is made one-shot, so it
// reports at most once more instead of at every arrival; named again, it is
// edge-triggered again and its bytes come.
TEST_F(DrainedPipeTest, ADrainedDescriptorNoLongerNamedIsLeftOneShot) {
  ASSERT_NE(epoll_events_of(from_pipe.get()) & EPOLLET, 0u);
  ASSERT_TRUE(write_all(c, "mute", 4));
  ASSERT_EQ(read_n(c, 4), "mute");
  EXPECT_TRUE(wait_for([&] {
    const uint32_t e = epoll_events_of(from_pipe.get());
    return (e & EPOLLONESHOT) != 0 && (e & EPOLLET) == 0;
  }));
  ASSERT_TRUE(write_all(c, "talk", 4));
  ASSERT_EQ(read_n(c, 4), "talk");
  EXPECT_TRUE(wait_for([&] { return (epoll_events_of(from_pipe.get()) & EPOLLET) != 0; }));
  ASSERT_TRUE(write_all(to_pipe.get(), "back;", 5));
  EXPECT_EQ(read_n(c, 5), "back;");
}

// Once a connection is in a conversation its socket stays registered between exchanges:
// the parks after them make no registration. Every byte still arrives, also those a step
// leaves in the socket when more came than one step reads: no report comes for them.
TEST_F(ServerTest, AConversationsSocketStaysRegisteredAcrossItsExchanges) {
  testing::ManualClock clock;  // no timer second steps the connection
  std::atomic<bool> holding{false}, release{false};
  TYQ_TCP_SVR_New::TEvents ev;
  ev.onRead = [&](Conn* c) {
    char buf[16384];
    for (int32_t n; (n = c->in_buf()->Read_And_Remove(buf, sizeof buf)) > 0;) {
      if (std::string_view(buf, static_cast<size_t>(n)) == "hold;") {
        holding.store(true);
        wait_for([&] { return release.load(); });
      }
      c->SendData(buf, n, false);
    }
  };
  svr.SetEvents(ev);
  const int c = connect_pair();
  const auto echoes = [c](int rounds) { echo_rounds(c, rounds); };
  echoes(10);
  TYQ_TCP_SVR_New::conn_ptr conn = svr.ForEachConn([](Conn*, int64_t, bool& stop) { stop = true; }, 0);
  ASSERT_NE(conn, nullptr);
  // Each park armed the socket before. Now only a message that arrives before the park
  // after its predecessor's echo makes one: seldom, with the client waiting for the echo.
  const uint32_t arms = conn->sock_arms();
  constexpr int kRounds = 20;
  echoes(kRounds);
  EXPECT_LT(conn->sock_arms() - arms, static_cast<uint32_t>(kRounds / 2));

  // While a step holds the connection, more than one step reads (kReadPiece times
  // kReadsPerStep) waits in the socket.
  ASSERT_TRUE(write_all(c, "hold;", 5));
  ASSERT_TRUE(wait_for([&] { return holding.load(); }));
  const size_t step_most = static_cast<size_t>(Conn::kReadPiece) * Conn::kReadsPerStep;
  std::string sent;
  const int sndbuf = 1 << 20;
  ::setsockopt(c, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  ::fcntl(c, F_SETFL, ::fcntl(c, F_GETFL) | O_NONBLOCK);
  for (size_t i = 0; sent.size() < step_most + 65536; ++i) {
    const std::string piece(32768, static_cast<char>('a' + i % 23));
    const ssize_t n = write_some(c, piece.data(), piece.size());
    if (n <= 0) break;
    sent.append(piece, 0, static_cast<size_t>(n));
  }
  ::fcntl(c, F_SETFL, ::fcntl(c, F_GETFL) & ~O_NONBLOCK);
  release.store(true);
  ASSERT_GT(sent.size(), step_most) << "the socket took too little to test it";
  const std::string back = read_n(c, 5 + sent.size());
  EXPECT_TRUE(back == "hold;" + sent) << back.size() << " of " << 5 + sent.size();
  echoes(3);
}

// A peer that sends its last bytes and ends its stream at once often has both reported
// together. The step's read takes the bytes and, having got fewer than it asked for, would
// count the socket as drained; the registration kept armed across a conversation's
// exchanges never reports the end again. The end must still close the connection.
TEST_F(ServerTest, AnEndThatCameWithTheLastBytesOfAConversationIsSeen) {
  testing::ManualClock clock;  // no timer second steps the connection
  // Shared with the server: a connection left open by a failure ends after this test's body.
  auto ends = std::make_shared<std::atomic<int>>(0);
  TYQ_TCP_SVR_New::TEvents ev;
  ev.onRead = [](Conn* c) {
    char buf[4096];
    for (int32_t n; (n = c->in_buf()->Read_And_Remove(buf, sizeof buf)) > 0;) c->SendData(buf, n, false);
  };
  ev.onDisconnect = [ends](Conn*) { ends->fetch_add(1); };
  svr.SetEvents(ev);
  // Whether both come in one report depends on timing: many rounds make it sure to happen.
  constexpr int kRounds = 30;
  for (int i = 0; i < kRounds; ++i) {
    const int c = connect_pair();
    echo_rounds(c, 3);
    ASSERT_TRUE(write_all(c, "last", 4));
    ASSERT_EQ(::shutdown(c, SHUT_WR), 0);
    ASSERT_EQ(read_n(c, 4), "last");
    ASSERT_TRUE(wait_for([&] { return ends->load() == i + 1; }, std::chrono::seconds(5))) << "round " << i;
  }
}

TEST_F(ServerTest, PeerClosingWithUnreadInputGetsFinalReadThenOneDisconnect) {
  TYQ_TCP_SVR_New::TEvents ev;
  ev.onRead = [&](Conn* c) {  // consumes nothing
    log.add("read@" + std::to_string(c->state()) + ":" + std::to_string(c->in_buf_data_len()));
  };
  ev.onDisconnect = [&](Conn*) { log.add("disconnect"); };
  svr.SetEvents(ev);
  const int c = connect_pair();
  ASSERT_TRUE(write_all(c, "abc", 3));
  ASSERT_TRUE(wait_for([&] { return log.count("read@1:3") == 1; }));
  ::shutdown(c, SHUT_WR);
  ASSERT_TRUE(wait_for([&] { return log.count("disconnect") == 1; }));
  EXPECT_TRUE(wait_for([&] { return svr.connCount() == 0; }));
  const auto lines = log.get();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 2], "read@3:3");
  EXPECT_EQ(lines.back(), "disconnect");
  EXPECT_EQ(log.count("disconnect"), 1);
}

TEST_F(ServerTest, SendDataThenCloseSendsEverythingThenCloses) {
  std::string big(3'000'000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  TYQ_TCP_SVR_New::TEvents ev;
  ev.onConnected = [&](Conn* c) { c->SendData(big.data(), static_cast<int32_t>(big.size()), true); };
  ev.onRead = [&](Conn*) { log.add("read"); };
  ev.onDisconnect = [&](Conn*) { log.add("disconnect"); };
  svr.SetEvents(ev);
  const int c = connect_pair();
  const std::string got = read_to_eof(c);
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
  EXPECT_TRUE(wait_for([&] { return log.count("disconnect") == 1; }));
  EXPECT_EQ(log.count("read"), 0);
}

// An ordinary flush gives the socket at most its fifty pieces even when the socket would
// take everything, and ends early when the socket takes only part; the bytes arrive whole
// and in order either way.
TEST_F(ServerTest, AnOrdinaryFlushSendsAtMostItsPiecesAndStopsWhenTheSocketIsFull) {
  constexpr int32_t kBound = Conn::kSendPiece * Conn::kSendsPerFlush;
  std::string big(1'000'000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + i / 509);
  struct Case {
    int sndbuf;      // asked of the server's end
    bool has_room;   // the socket can take every byte at once (when the system allows it)
  };
  for (const Case& k : {Case{8 << 20, true}, Case{64 << 10, false}}) {
    SCOPED_TRACE(k.sndbuf);
    std::atomic<int32_t> taken{-1};
    std::atomic<int> granted{0};
    TYQ_TCP_SVR_New::TEvents ev;
    ev.onConnected = [&](Conn* c) {
      const int fd = c->SocketHandle();
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &k.sndbuf, sizeof k.sndbuf);
      int got = 0;
      socklen_t len = sizeof got;
      ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &got, &len);
      granted.store(got);
      c->SendData(big.data(), static_cast<int32_t>(big.size()), false);
      const int32_t before = c->FlushData();
      taken.store(before - c->out_buf_data_len());
    };
    svr.SetEvents(ev);
    const int c = connect_pair();
    ASSERT_TRUE(wait_for([&] { return taken.load() >= 0; }));
    EXPECT_GT(taken.load(), 0);
    EXPECT_LE(taken.load(), kBound);
    if (k.has_room && granted.load() >= 2 * static_cast<int>(big.size())) {
      EXPECT_EQ(taken.load(), kBound);
    }
    if (!k.has_room) {
      EXPECT_LT(taken.load(), kBound);
    }
    EXPECT_TRUE(read_n(c, big.size()) == big);
  }
}

TEST_F(ServerTest, DelayToCloseTakesTheLatestTime) {
  struct Case {
    std::vector<int64_t> delays;
  };
  for (const Case& k : {Case{{5000, 10}}, Case{{0}}, Case{{60000, -1}}}) {
    TYQ_TCP_SVR_New::TEvents ev;
    ev.onConnected = [&](Conn* c) {
      for (int64_t d : k.delays) c->DelayToClose(d);
    };
    svr.SetEvents(ev);
    const auto t0 = std::chrono::steady_clock::now();
    const int c = connect_pair();
    EXPECT_EQ(read_to_eof(c), "");
    // Well before the first, longer delay.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, milliseconds(3000)) << k.delays[0];
  }
}

// A source over a string that counts the sources freed.
struct CountedSource : TYQ_Data_source_base {
  explicit CountedSource(std::string b, std::atomic<int>* freed) : body(std::move(b)), freed_(freed) {
    SetSize(static_cast<int64_t>(body.size()));
  }
  ~CountedSource() override { freed_->fetch_add(1); }
  int32_t ReadData(void* buf, int32_t len, int64_t offset) override {
    if (offset < 0 || offset >= Size()) return 0;
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(len, Size() - offset));
    std::memcpy(buf, body.data() + offset, static_cast<size_t>(n));
    if (on_read) on_read(n);
    return n;
  }
  std::string body;
  std::atomic<int>* freed_;
  std::function<void(int32_t)> on_read;
};

// A conversation's steps look at the close and send records without their lock while
// nothing is asked of them. What another thread asks of a connection that waits between
// its exchanges still takes effect: a delayed close, an answer with a close after it, a
// send of data sources.
TEST_F(ServerTest, ACloseOrSendAskedFromAnotherThreadReachesAConversation) {
  testing::ManualClock clock;  // no timer second steps the connection
  TYQ_TCP_SVR_New::TEvents ev;
  ev.onRead = [](Conn* c) {
    char buf[4096];
    for (int32_t n; (n = c->in_buf()->Read_And_Remove(buf, sizeof buf)) > 0;) c->SendData(buf, n, false);
  };
  svr.SetEvents(ev);
  std::atomic<int> freed{0};
  struct Case {
    const char* what;
    std::function<void(Conn&)> ask;
    std::string tail;  // what the peer gets after its echoes
  };
  const Case cases[] = {
      {"delayed close", [&](Conn& c) { c.DelayToClose(5); }, ""},
      {"answer then close", [](Conn& c) { EXPECT_EQ(c.SendData("bye;", 4, true), 4); }, "bye;"},
      {"sources then close",
       [&](Conn& c) { EXPECT_TRUE(c.yq_sendFiles({new CountedSource("file;", &freed)}, true, 0, 0)); },
       "file;"},
  };
  for (const Case& k : cases) {
    const int c = connect_pair();
    echo_rounds(c, 10);
    TYQ_TCP_SVR_New::conn_ptr conn = svr.ForEachConn([](Conn*, int64_t, bool& stop) { stop = true; }, 0);
    ASSERT_NE(conn, nullptr) << k.what;
    k.ask(*conn);
    clock.advance(10);
    EXPECT_TRUE(wait_for([&] { return conn->state() == Conn::kStateClosed; }, std::chrono::seconds(20))) << k.what;
    EXPECT_EQ(read_to_eof(c), k.tail) << k.what;
  }
  EXPECT_EQ(freed.load(), 1);
}


std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed * 31 + i * 13 + i / 7);
  return s;
}

TEST_F(ServerTest, SourcesSendTheirRangeAsOneBodyAndASecondSendIsRefused) {
  const std::string a = pattern(100, 1), b = pattern(100, 2), c3 = pattern(100, 3);
  std::atomic<int> freed{0};
  std::atomic<int> second{-1};
  TYQ_TCP_SVR_New::TEvents ev;
  ev.onConnected = [&](Conn* c) {
    std::vector<TYQ_Data_source_base*> list{new CountedSource(a, &freed), new CountedSource(b, &freed),
                                            new CountedSource(c3, &freed)};
    ASSERT_TRUE(c->yq_sendFiles(list, true, 150, 100));
    std::atomic<int> unused{0};
    CountedSource other("zzz", &unused);
    other.SetisFreeMe(false);
    second.store(c->yq_sendFiles({&other}, true, 0, 0) ? 1 : 0);
    // A missing file leaves the send under way alone.
    EXPECT_FALSE(c->yq_sendfile("/nonexistent/file", true, nullptr));
    EXPECT_TRUE(c->sending());
  };
  svr.SetEvents(ev);
  const int c = connect_pair();
  EXPECT_EQ(read_to_eof(c), b.substr(50) + c3.substr(0, 50));
  EXPECT_EQ(second.load(), 0);
  EXPECT_TRUE(wait_for([&] { return freed.load() == 3; }));
}

TEST_F(ServerTest, FileSendsTheirRangeInTheirBlocks) {
  testing::TempDir dir;
  const std::string body = pattern(300'000, 9);
  testing::write_file(dir / "f.bin", body);
  struct Case {
    int64_t offset;
    int64_t len;
    uint16_t block;
    std::string want;
    int32_t want_block;
  };
  const Case cases[] = {
      {0, 0, 0, body, 131'071},                       // to the end: blocks of 131,071
      {0, 0, 4096, body, 131'071},                    // block size only counts with a length
      {1000, 70'000, 4096, body.substr(1000, 70'000), 4096},
      {299'990, 5000, 0, body.substr(299'990), 5000},  // past the end: what there is
      {-5, 0, 0, body, 131'071},                      // a negative offset counts as 0
  };
  for (const Case& k : cases) {
    std::mutex m;
    std::vector<std::pair<int64_t, int32_t>> blocks;
    TYQ_Sendfile_Params p;
    p.offset = k.offset;
    p.want_Send_length = k.len;
    p.BlockSize = k.block;
    p.AfterSend_Func = [&](void*, int64_t pos, const void*, int32_t len, Tfifo_Mem_stream*) {
      std::lock_guard<std::mutex> g(m);
      blocks.emplace_back(pos, len);
    };
    TYQ_TCP_SVR_New::TEvents ev;
    ev.onConnected = [&](Conn* c) { EXPECT_TRUE(c->yq_sendfile(ByteString(dir / "f.bin"), true, &p)); };
    svr.SetEvents(ev);
    const int c = connect_pair();
    const std::string got = read_to_eof(c);
    EXPECT_TRUE(got == k.want) << k.offset << "/" << k.len << " got " << got.size();
    std::lock_guard<std::mutex> g(m);
    ASSERT_FALSE(blocks.empty());
    int64_t pos = std::max<int64_t>(0, k.offset);
    for (size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(blocks[i].first, pos);
      if (i + 1 < blocks.size()) {
        EXPECT_EQ(blocks[i].second, k.want_block) << i;
      }
      pos += blocks[i].second;
    }
    EXPECT_EQ(pos - std::max<int64_t>(0, k.offset), static_cast<int64_t>(k.want.size()));
  }
}

TEST_F(ServerTest, SlowReaderKeepsQueuedBytesWithinTheBackOffLevels) {
  testing::TempDir dir;
  const int64_t file_size = 8 << 20;
  {
    UniqueFd f(::open((dir / "big").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_TRUE(f);
    ASSERT_EQ(::ftruncate(f.get(), file_size), 0);
  }
  std::atomic<int32_t> file_most{0};
  TYQ_Sendfile_Params p;
  p.AfterSend_Func = [&](void*, int64_t, const void*, int32_t, Tfifo_Mem_stream* out) {
    const int32_t n = out->DataLength();
    int32_t m = file_most.load();
    while (n > m && !file_most.compare_exchange_weak(m, n)) {
    }
  };
  // One large source: its reads must stop at the level too, not only between sources.
  std::atomic<int> freed{0};
  std::atomic<int32_t> source_most{0};
  const int64_t source_size = 6 << 20;
  TYQ_TCP_SVR_New::TEvents ev;
  ev.onConnected = [&](Conn* c) {
    if (c->SocketHandle() == 900) {
      EXPECT_TRUE(c->yq_sendfile(ByteString(dir / "big"), true, &p));
    } else {
      auto* src = new CountedSource(std::string(static_cast<size_t>(source_size), 'x'), &freed);
      src->on_read = [c, &source_most](int32_t n) {
        const int32_t now = c->out_buf_data_len() + n;
        int32_t m = source_most.load();
        while (now > m && !source_most.compare_exchange_weak(m, now)) {
        }
      };
      EXPECT_TRUE(c->yq_sendFiles({src}, true, 0, 0));
    }
  };
  svr.SetEvents(ev);
  const int fc = connect_pair(900);
  const int sc = connect_pair(901);
  // Nobody reads for a while: the queues fill up to their levels and stop there.
  ASSERT_TRUE(wait_for([&] { return file_most.load() >= Conn::kFileSlowAt; }));
  ASSERT_TRUE(wait_for([&] { return source_most.load() >= Conn::kSourceStopAbove; }));
  EXPECT_EQ(read_to_eof(fc).size(), static_cast<size_t>(file_size));
  EXPECT_EQ(read_to_eof(sc).size(), static_cast<size_t>(source_size));
  EXPECT_LE(file_most.load(), Conn::kFileStopAbove + Conn::kFileSlowBlock);
  EXPECT_LE(source_most.load(), Conn::kSourceStopAbove + Conn::kSourceRead);
}

// Without hooks a file goes straight from the page cache or is read once into the output;
// either way its bytes keep their place behind what was queued before and ahead of what
// comes after.
TEST_F(ServerTest, FilesWithoutHooksKeepTheirPlaceAmongQueuedBytes) {
  testing::TempDir dir;
  const std::string body = pattern(3'300'001, 4);
  testing::write_file(dir / "f.bin", body);
  struct Case {
    const char* name;
    int64_t offset, len;
    bool close;
    std::string want;  // after the header
  };
  const Case cases[] = {
      {"whole file, closed when done", 0, 0, true, body},
      {"a range, kept open for a last piece", 1000, 700'000, false, body.substr(1000, 700'000) + "#end"},
      {"a range past the file's end", 3'300'000, 5000, true, body.substr(3'300'000)},
  };
  // Every connection its own descriptor number: a number is free again only once the
  // server has closed it, a little after the connection left its table.
  int handle = 970;
  for (const bool kernel : {false, true}) {
    testing::PipeSignal pipe_signal(kernel);
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(kernel ? "kernel: " : "copied: ") + k.name);
      const int h = handle++;
      TYQ_Sendfile_Params p;
      p.offset = k.offset;
      p.want_Send_length = k.len;
      TYQ_TCP_SVR_New::TEvents ev;
      ev.onConnected = [&](Conn* c) {
        c->SendString("HEAD\r\n", "\r\n");
        EXPECT_TRUE(c->yq_sendfile(ByteString(dir / "f.bin"), k.close, &p));
      };
      svr.SetEvents(ev);
      const int c = connect_pair(h);
      std::string got;
      if (!k.close) {
        // A file from the page cache ends only once the socket took it: read it first.
        got = read_n(c, 8 + k.want.size() - 4);  // all but "#end"
        TYQ_TCP_SVR_New::conn_ptr conn;
        ASSERT_TRUE(wait_for([&] {
          conn = svr.Conn_Of_Handle(h);
          return conn && conn->state() == Conn::kStateRunning && !conn->sending();
        }));
        conn->SendData("#end", 4, true);
      }
      got += read_to_eof(c);
      const std::string want = "HEAD\r\n\r\n" + k.want;
      EXPECT_EQ(got.size(), want.size());
      EXPECT_TRUE(got == want) << "first difference at "
                               << std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
      ASSERT_TRUE(wait_for([&] { return svr.Conn_Of_Handle(h) == nullptr; }));
    }
  }
}

// A peer that stops reading a file: the connection waits for its socket instead of being
// stepped over and over, and the peer gets every byte once it reads.
TEST_F(ServerTest, AFileSendToAPeerThatDoesNotReadWaitsForItsSocket) {
  // Counts the steps of the connection on the watched descriptor.
  struct CountingConn : Conn {
    std::atomic<int>* steps;
    std::atomic<int>* watched;
    CountingConn(std::atomic<int>* s, std::atomic<int>* w) : steps(s), watched(w) {}
    ~CountingConn() override { SetActive(false); }
    void Execute() override {
      Conn::Execute();
      if (SocketHandle() == watched->load()) steps->fetch_add(1);
    }
  };
  // Outlive the server's connections, which a blank pool may keep.
  std::atomic<int> steps{0};
  std::atomic<int> stuck_handle{-1};
  svr.SetConnClass([&] { return new CountingConn(&steps, &stuck_handle); });
  testing::TempDir dir;
  const std::string body = pattern(8u << 20, 6);
  testing::write_file(dir / "big.bin", body);
  for (const bool kernel : {false, true}) {
    SCOPED_TRACE(kernel ? "kernel" : "copied");
    testing::PipeSignal pipe_signal(kernel);
    testing::ManualClock clock;  // no timer second falls due meanwhile
    stuck_handle = kernel ? 980 : 982;
    TYQ_TCP_SVR_New::TEvents ev;
    ev.onConnected = [&](Conn* c) {
      if (c->SocketHandle() == stuck_handle) {
        EXPECT_TRUE(c->yq_sendfile(ByteString(dir / "big.bin"), true, nullptr));
      }
    };
    ev.onRead = [](Conn* c) {  // the neighbour echoes
      const ByteString b = c->in_buf()->asString(0);
      c->in_buf()->Delete(static_cast<int32_t>(b.size()));
      c->SendData(b.data(), static_cast<int32_t>(b.size()), false);
    };
    svr.SetEvents(ev);
    const int stuck = connect_pair(stuck_handle);
    const int other = connect_pair(stuck_handle + 1);
    // The stuck peer's socket fills.
    ASSERT_TRUE(wait_for([&] {
      int queued = 0;
      return ::ioctl(stuck, FIONREAD, &queued) == 0 && queued > 0;
    }));
    // Round trips of the neighbour pace the check.
    ASSERT_TRUE(write_all(other, "x", 1));
    ASSERT_EQ(read_n(other, 1), "x");
    const int before = steps.load();
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(write_all(other, "y", 1));
      ASSERT_EQ(read_n(other, 1), "y");
    }
    EXPECT_LE(steps.load() - before, 10);
    const std::string got = read_to_eof(stuck);
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body);
    ::shutdown(other, SHUT_RDWR);
    ASSERT_TRUE(wait_for([&] { return svr.connCount() == 0; }));
  }
}

TEST_F(ServerTest, TagsWalksAndBroadcastReachOnlyTheirConnections) {
  // Handles whose hex form has letters and fewer than four digits (the last one's number is
  // whatever the system gives, a low one).
  const int a = connect_pair(0x3fe), b = connect_pair(0x3ab), c = connect_pair();
  // Counted from the accept on, but output is taken only once a worker has made its first
  // step: a send before that is dropped, and every read below would end at its time-out.
  ASSERT_TRUE(wait_for([&] {
    int running = 0;
    svr.ForEachConn([&](Conn* x, int64_t, bool&) { running += x->state() == Conn::kStateRunning; }, 0);
    return running == 3;
  }));
  std::vector<TYQ_TCP_SVR_New::conn_ptr> conns;
  svr.ForEachConn([&](Conn* x, int64_t, bool&) { conns.push_back(svr.Conn_Of_Handle(x->SocketHandle())); }, 0);
  ASSERT_EQ(conns.size(), 3u);
  const std::regex tag_form("[0-9a-f]{16}");
  for (auto& x : conns) {
    const std::string tag(x->tag_id());
    ASSERT_TRUE(std::regex_match(tag, tag_form)) << tag;
    char hex[8];
    std::snprintf(hex, sizeof hex, "%.4x", x->SocketHandle());
    EXPECT_EQ(tag.substr(12), hex);
    EXPECT_EQ(svr.FindConnByTag(tag), x);
    std::string other = tag;
    other[0] = other[0] == 'a' ? 'b' : 'a';
    EXPECT_EQ(svr.FindConnByTag(other), nullptr);
  }
  EXPECT_EQ(svr.FindConnByTag("xyz"), nullptr);
  // The walk stops where the function says so.
  const int32_t second = conns[1]->SocketHandle();
  EXPECT_EQ(svr.ForEachConn([&](Conn* x, int64_t tag, bool& stop) { stop = x->SocketHandle() == tag; }, second),
            conns[1]);
  EXPECT_EQ(svr.ForEachConn(nullptr, 0), nullptr);

  const int32_t skip = svr.Conn_Of_Handle(conns[0]->SocketHandle())->SocketHandle();
  svr.BroadCastSend("hi", 2, skip, [](Conn* x, int64_t tag, const void*, int32_t) {
    return x->SocketHandle() != tag;
  });
  conns[0]->SendData("x", 1, false);
  // Clients in handle order of conns: find each client's server end by its handle.
  std::string seen;
  for (int fd : {a, b, c}) seen += read_n(fd, 1) == "x" ? "x" : "h";
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 'x'), 1) << seen;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 'h'), 2) << seen;
  svr.clearAllConn();
  for (int fd : {a, b, c}) read_to_eof(fd);
  EXPECT_TRUE(wait_for([&] { return svr.connCount() == 0; }));
}

TEST_F(ServerTest, AHeldConnectionNeverReachesTheNextSocketOnItsHandle) {
  const int first = connect_pair(950);
  ASSERT_TRUE(wait_for([&] { auto c = svr.Conn_Of_Handle(950); return c && c->state() == 1; }));
  TYQ_TCP_SVR_New::conn_ptr old = svr.Conn_Of_Handle(950);
  const ByteString old_tag = old->tag_id();
  ::shutdown(first, SHUT_RDWR);
  ASSERT_TRUE(wait_for([&] { return old->state() == Conn::kStateClosed; }));
  EXPECT_EQ(svr.Conn_Of_Handle(950), nullptr);

  const int second = connect_pair(950);  // the same descriptor number
  ASSERT_TRUE(wait_for([&] { auto c = svr.Conn_Of_Handle(950); return c && c->state() == 1; }));
  TYQ_TCP_SVR_New::conn_ptr now = svr.Conn_Of_Handle(950);
  EXPECT_NE(now, old);  // the held object was not recycled under the holder
  EXPECT_EQ(old->SendData("old", 3, false), 0);
  EXPECT_EQ(old->SendString("old", "er"), 0);
  old->DelayToClose(0);
  EXPECT_EQ(svr.FindConnByTag(old_tag), nullptr);
  now->SendData("new", 3, false);
  EXPECT_EQ(read_n(second, 3), "new");
  EXPECT_EQ(now->state(), Conn::kStateRunning);
}

// Connection objects of a burst that has ended serve the next burst of the same size:
// none is made anew (a browser opening a page's connections again and again, a load of
// many connections at once), up to the number the server keeps.
TEST_F(ServerTest, ABurstOfConnectionsReusesTheObjectsOfTheLastOne) {
  constexpr int kBurst = 100;
  std::atomic<int> made{0};
  svr.SetConnClass([&made] {
    made.fetch_add(1);
    return new Conn();
  });
  for (int round = 0; round < 2; ++round) {
    std::vector<int> ends;
    for (int i = 0; i < kBurst; ++i) ends.push_back(connect_pair());
    ASSERT_TRUE(wait_for([&] { return svr.connCount() == kBurst; })) << round;
    for (int fd : ends) ::shutdown(fd, SHUT_RDWR);
    ASSERT_TRUE(wait_for([&] { return svr.connCount() == 0; })) << round;
  }
  // A worker may still hold an object of the first round for a moment after its close.
  EXPECT_GE(made.load(), kBurst);
  EXPECT_LE(made.load(), kBurst + 8);
}

TEST_F(ServerTest, TimerRunsEachSecondOfTheProcessClock) {
  struct TimerConn : Conn {
    std::atomic<int>* n;
    explicit TimerConn(std::atomic<int>* c) : n(c) {}
    ~TimerConn() override { SetActive(false); }
    void onTimer() override { n->fetch_add(1); }
  };
  std::atomic<int> timers{0};
  testing::ManualClock clock;
  svr.SetConnClass([&] { return new TimerConn(&timers); });
  connect_pair();
  ASSERT_TRUE(wait_for([&] {
    auto c = svr.ForEachConn([](Conn* x, int64_t, bool& stop) { stop = x->state() == Conn::kStateRunning; }, 0);
    return c != nullptr;
  }));
  EXPECT_EQ(timers.load(), 0);
  clock.advance(1100);
  EXPECT_TRUE(wait_for([&] { return timers.load() == 1; }));
  clock.advance(1100);
  EXPECT_TRUE(wait_for([&] { return timers.load() == 2; }));
  svr.clearAllConn();
  EXPECT_TRUE(wait_for([&] { return svr.connCount() == 0; }));
}

TEST(ThreadedServerConn, WaitDataLenTakesBytesUntilCountOrTimeOut) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd peer(sv[1]);
  testing::ManualClock clock;
  Conn c;
  ASSERT_TRUE(set_nonblocking(sv[0], true));
  c.SetSocketHandle(sv[0]);
  c.SetActive(true);
  std::thread writer([&] {
    write_all(peer.get(), "hello", 5);
    write_all(peer.get(), "world", 5);
  });
  char buf[16] = {};
  EXPECT_TRUE(c.waitDataLen(buf, 10, 5));
  writer.join();
  EXPECT_EQ(std::string(buf, 10), "helloworld");
  // Too few bytes: the wait ends when its time is up on the process clock.
  write_all(peer.get(), "abc", 3);
  std::atomic<bool> done{false};
  std::thread mover([&] {
    while (!done.load()) {
      clock.advance(100);
      std::this_thread::sleep_for(milliseconds(2));
    }
  });
  EXPECT_FALSE(c.waitDataLen(buf, 10, 1));
  done.store(true);
  mover.join();
  EXPECT_EQ(std::string(buf, 3), "abc");
}

// The accept tells the peer's end, the listener's address is the local end, and the
// listener's no-delay option reaches the socket: each checked against what the client's
// own socket and the kernel say, on two loopback addresses.
TEST(ThreadedServerAccept, ConnectionsKnowBothEndsAndSendWithoutDelay) {
  for (const char* host : {"127.0.0.1", "127.0.0.2"}) {
    SCOPED_TRACE(host);
    TYQ_TCP_SVR_New svr;
    svr.SetBind_host(host);
    svr.SetActive(true);
    ASSERT_TRUE(svr.Active());
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(svr.Listen_port()));
    ASSERT_EQ(::inet_pton(AF_INET, host, &to.sin_addr), 1);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    sockaddr_in own{};
    socklen_t len = sizeof own;
    ASSERT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&own), &len), 0);
    ASSERT_TRUE(wait_for([&] { return svr.connCount() == 1; }));
    TYQ_TCP_SVR_New::conn_ptr c;
    svr.ForEachConn([&](Conn* x, int64_t, bool&) { c = svr.Conn_Of_Handle(x->SocketHandle()); }, 0);
    ASSERT_TRUE(c);
    EXPECT_EQ(std::string(c->Remote_IP()), "127.0.0.1");
    EXPECT_EQ(c->Remote_IP_int(), own.sin_addr.s_addr);
    EXPECT_EQ(c->Remote_port(), ntohs(own.sin_port));
    EXPECT_EQ(std::string(c->Local_ip()), host);
    EXPECT_EQ(c->Local_port(), svr.Listen_port());
    int nodelay = 0;
    socklen_t optlen = sizeof nodelay;
    ASSERT_EQ(::getsockopt(c->SocketHandle(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &optlen), 0);
    EXPECT_EQ(nodelay, 1);
    c.reset();
    fd.reset();
    EXPECT_TRUE(wait_for([&] { return svr.connCount() == 0; }));
  }
}

// Tags over many connections: twelve random digits (the first never 0) and the handle;
// every digit position takes many values, so none is stuck or copied from another.
TEST_F(ServerTest, TagDigitsVaryInEveryPositionAndTheFirstIsNeverZero) {
  constexpr int kConns = 160;
  std::vector<std::string> tags;
  for (int i = 0; i < kConns; ++i) connect_pair();
  svr.ForEachConn([&](Conn* x, int64_t, bool&) { tags.push_back(std::string(x->tag_id())); }, 0);
  ASSERT_EQ(static_cast<int>(tags.size()), kConns);
  for (size_t pos = 0; pos < 12; ++pos) {
    std::string seen;
    for (const std::string& t : tags) {
      ASSERT_EQ(t.size(), 16u);
      if (seen.find(t[pos]) == std::string::npos) seen += t[pos];
    }
    if (pos == 0) {
      EXPECT_EQ(seen.find('0'), std::string::npos) << seen;
    }
    EXPECT_GE(seen.size(), 10u) << "position " << pos << ": " << seen;
  }
  // Independent positions agree about one time in sixteen.
  for (size_t p = 1; p < 12; ++p) {
    for (size_t q = p + 1; q < 12; ++q) {
      const auto same = std::count_if(tags.begin(), tags.end(), [&](const std::string& t) { return t[p] == t[q]; });
      EXPECT_LT(same, kConns / 3) << "positions " << p << " and " << q;
    }
  }
  svr.clearAllConn();
  EXPECT_TRUE(wait_for([&] { return svr.connCount() == 0; }));
}

}  // namespace
}  // namespace qelt
