// Many clients connect, send, read and close while other threads walk the connections,
// broadcast to them and look them up by tag: every echo must come back whole, and the
// walks must only ever see live connections of their own handles.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/system/posix_io.h"
#include "net/servers/yq_svr_socket_ex2.h"
#include "support/stress.h"
#include "support/tcp_loopback.h"
#include "support/wait.h"

namespace qelt {
namespace yq_svr_socket_ex2_threads_test {

using Conn = TYQ_TCP_Socket_svr_conn;

// Sends back what it reads.
class EchoConn : public Conn {
 public:
  ~EchoConn() override { SetActive(false); }

 protected:
  void onRead() override {
    char buf[8192];
    for (;;) {
      int32_t n;
      {
        Tfifo_Mem_stream::Held h = in_buf()->Hold();
        n = h->Read_And_Remove(buf, sizeof buf);
      }
      if (n <= 0) return;
      SendData(buf, n, false);
    }
  }
};

int connect_to(int32_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (retry_eintr([&] { return ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to); }) != 0) {
    close_fd(fd);
    return -1;
  }
  return fd;
}

TEST(ThreadedServerThreads, ClientsComeAndGoWhileWalksAndBroadcastsRun) {
  TYQ_TCP_SVR_New svr;
  svr.SetConnClass([] { return new EchoConn(); });
  svr.SetBind_host("127.0.0.1");
  svr.SetActive(true);
  ASSERT_TRUE(svr.Active());
  const int32_t port = svr.Listen_port();

  const int clients = testing::stress_threads(6);
  constexpr int kRounds = 25;
  std::atomic<bool> stop{false};
  std::atomic<int> good{0}, bad{0}, walked{0}, found{0};

  // One peer stays for the whole run and never reads: the walks and broadcasts always have
  // a live connection to meet (the clients' own last only milliseconds, and on a loaded
  // machine a walk may see none of them), and its close at the end, with their bytes
  // unread, is one more the server must notice.
  const int stayer = connect_to(port);
  ASSERT_GE(stayer, 0);

  std::vector<std::thread> walkers;
  walkers.emplace_back([&] {
    while (!stop.load()) {
      std::vector<ByteString> tags;
      svr.ForEachConn(
          [&](Conn* c, int64_t, bool&) {
            if (c->state() != Conn::kStateClosed) tags.push_back(c->tag_id());
            walked.fetch_add(1);
          },
          0);
      for (const ByteString& t : tags) {
        if (auto c = svr.FindConnByTag(t)) {
          if (std::string_view(c->tag_id()) == std::string_view(t)) found.fetch_add(1);
        }
      }
      std::this_thread::yield();
    }
  });
  walkers.emplace_back([&] {
    while (!stop.load()) {
      svr.BroadCastSend("#", 1, 0, nullptr);
      svr.BroadCastSend("#", 1, 7, [](Conn* c, int64_t tag, const void*, int32_t) {
        return (c->SocketHandle() & 1) == (tag & 1);
      });
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  EXPECT_TRUE(testing::wait_for([&] { return walked.load() > 0 && found.load() > 0; }));

  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1u);
      for (int r = 0; r < kRounds; ++r) {
        const int fd = connect_to(port);
        if (fd < 0) {
          bad.fetch_add(1);
          continue;
        }
        std::string msg(1 + rng() % 6000, 'a');
        for (char& ch : msg) ch = static_cast<char>('a' + rng() % 26);
        if (!write_all(fd, msg.data(), msg.size())) bad.fetch_add(1);
        if (r % 5 == 4) {  // leave without reading: the server closes with output queued
          close_fd(fd);
          continue;
        }
        std::string back;
        char buf[4096];
        while (back.size() < msg.size()) {
          pollfd p{fd, POLLIN, 0};
          if (poll_retry(&p, 1, 30000) <= 0) break;
          const ssize_t n = read_some(fd, buf, sizeof buf);
          if (n <= 0) break;
          for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] != '#') back.push_back(buf[i]);
          }
        }
        (back == msg ? good : bad).fetch_add(1);
        close_fd(fd);
      }
    });
  }
  for (auto& th : threads) th.join();
  close_fd(stayer);
  stop.store(true);
  for (auto& th : walkers) th.join();

  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(good.load(), clients * (kRounds - kRounds / 5));
  EXPECT_GT(walked.load(), 0);
  EXPECT_TRUE(testing::wait_for([&] { return svr.connCount() == 0; }));
}

// Events switched over and over while connections talk: a read calls the set in force or
// the one before, never one that is gone (each set's hook holds memory of its own, which
// the sanitizers watch), and the last switch reaches the connections already open.
TEST(ThreadedServerThreads, EventsSwitchedWhileConnectionsTalk) {
  TYQ_TCP_SVR_New svr;
  std::atomic<int64_t> reads{0};
  // A set whose onRead echoes what came with `mark` in front of each piece.
  auto echo_set = [&](char mark) {
    auto marks = std::make_shared<std::string>(1, mark);
    TYQ_TCP_SVR_New::TEvents ev;
    ev.onRead = [&reads, marks](Conn* c) {
      reads.fetch_add(1);
      char buf[256];
      const int32_t n = c->in_buf()->Read_And_Remove(buf, sizeof buf);
      if (n <= 0) return;
      const std::string back = *marks + std::string(buf, static_cast<size_t>(n));
      c->SendData(back.data(), static_cast<int32_t>(back.size()), false);
    };
    return ev;
  };
  svr.SetEvents(echo_set('a'));
  svr.SetBind_host("127.0.0.1");
  svr.SetActive(true);
  ASSERT_TRUE(svr.Active());

  const int clients = testing::stress_threads(4);
  std::vector<UniqueFd> fds;
  for (int t = 0; t < clients; ++t) {
    fds.emplace_back(testing::connect_loopback(svr.Listen_port()));
    ASSERT_TRUE(fds.back());
  }
  std::atomic<bool> stop{false};
  std::atomic<int> switches{0};
  std::thread switcher([&] {
    for (int i = 0; !stop.load(); ++i) {
      svr.SetEvents(echo_set(i % 2 ? 'b' : 'a'));
      switches.fetch_add(1);
      std::this_thread::yield();
    }
  });
  std::atomic<int> bad{0};
  std::vector<std::thread> talkers;
  for (int t = 0; t < clients; ++t) {
    talkers.emplace_back([&, t] {
      const int fd = fds[static_cast<size_t>(t)].get();
      for (int r = 0; r < 200; ++r) {
        // One byte a message: it is read in one piece, so one mark comes back before it.
        if (!write_all(fd, "x", 1)) bad.fetch_add(1);
        const std::string back = testing::read_n(fd, 2);
        if (back != "ax" && back != "bx") bad.fetch_add(1);
      }
    });
  }
  for (auto& th : talkers) th.join();
  stop.store(true);
  switcher.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(reads.load(), clients * 200);
  EXPECT_GT(switches.load(), 0);

  svr.SetEvents(echo_set('z'));
  for (auto& fd : fds) {
    ASSERT_TRUE(write_all(fd.get(), "y", 1));
    EXPECT_EQ(testing::read_n(fd.get(), 2), "zy");
  }
  svr.SetActive(false);
}

}  // namespace
}  // namespace qelt
