#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "foundation/containers/ext_mem_fifo.h"
#include "net/servers/yq_svr_socket_tcp.h"
#include "net/svr_socket_tcp_peers.h"
#include "support/scope_exit.h"
#include "support/stress.h"
#include "support/wait.h"

namespace qelt {
namespace yq_svr_socket_tcp_threads_test {

// Every client streams one 8-byte id over and over. A connection checks that all it
// reads continues that one stream, and echoes it.
class IdCheckingConn : public TYQ_TCP_SVR_Conn {
 public:
  // waits: between steps it waits off the pool's run queue (Idle_Extra).
  IdCheckingConn(int fd, bool waits) : TYQ_TCP_SVR_Conn(fd), waits_(waits) {}
  static inline std::atomic<int> mixed{0};

  bool Idle_Extra(TIdle_Wait&) override { return waits_; }

  void onRead() override {
    const ByteString s = in_buf()->asString(0);
    in_buf()->Delete(s.len());
    for (char ch : s.view()) {
      if (seen_ < 8) {
        id_[seen_] = ch;
      } else if (id_[seen_ % 8] != ch) {
        mixed.fetch_add(1);
      }
      ++seen_;
    }
    SendData(s.data(), s.len(), false);
  }

 private:
  bool waits_;
  char id_[8] = {};
  int64_t seen_ = 0;
};

// Connections opened and closed by clients on several threads while data flows: every
// byte reaches its own connection, every connection ends once, and the watcher, walks
// and handle look-ups run on meanwhile. QELT_CHURN sets the number of connections. Once
// with connections stepped at the pool's pace, once with connections that wait between
// steps for the watcher's news.
TEST(PooledServerThreads, ChurnWhileDataFlows) {
  for (const bool waits : {false, true}) {
    SCOPED_TRACE(waits ? "waiting connections" : "paced connections");
    const int threads = testing::stress_threads(4);
    const char* env = std::getenv("QELT_CHURN");
    const int total = env ? std::atoi(env) : 60 * threads;
    ASSERT_TRUE(testing::raise_fd_limit(4096));

    TYQ_TCP_SVR_Base svr;
    std::atomic<int> connects{0}, disconnects{0};
    svr.ConnClass = [waits](int fd) { return new IdCheckingConn(fd, waits); };
    svr.Events.onConnect = [&](TYQ_TCP_SVR_Conn*) { connects.fetch_add(1); };
    svr.Events.onDisconnect = [&](TYQ_TCP_SVR_Conn*) { disconnects.fetch_add(1); };
    svr.Bind_IP = "127.0.0.1";
    svr.Add_Listen_port(0);
    svr.SetActive(true);
    const int port = static_cast<int>(svr.Listen_ports().at(0));

    std::atomic<bool> done{false};
    std::atomic<int> bad_echo{0}, failed_connect{0};
    std::thread walker([&] {
      while (!done.load()) {
        svr.ForEachConn([](TYQ_TCP_SVR_Conn* c, int64_t, bool&) { (void)c->tag_id(); }, 0);
        for (int h = 0; h < 64; ++h) {
          if (TYQ_TCP_SVR_Conn* c = svr.Conn_Of_Handle(h)) (void)c;
        }
        std::this_thread::yield();
      }
    });
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
      clients.emplace_back([&, t] {
        for (int i = t; i < total; i += threads) {
          UniqueFd c(testing::connect_loopback(port));
          if (!c) {
            failed_connect.fetch_add(1);
            continue;
          }
          char id[9];
          std::snprintf(id, sizeof id, "%08x", static_cast<unsigned>(i));
          std::string msg;
          const size_t len = 8 * (1 + (static_cast<size_t>(i) * 7919) % 4000);
          while (msg.size() < len) msg.append(id, 8);
          if (!write_all(c.get(), msg.data(), msg.size())) continue;
          switch (i % 3) {
            case 0:  // the whole echo, then close
              if (testing::read_n(c.get(), msg.size()) != msg) bad_echo.fetch_add(1);
              break;
            case 1:  // part of it, then close while the rest flows
              if (testing::read_n(c.get(), msg.size() / 2) != msg.substr(0, msg.size() / 2)) bad_echo.fetch_add(1);
              break;
            default:  // close at once
              break;
          }
        }
      });
    }
    for (auto& th : clients) th.join();
    // A client that closed at once may still wait in the listen queue when its thread
    // ends, so the server's count is awaited, not only a moment with no connection open.
    EXPECT_TRUE(testing::wait_for([&] {
      return connects.load() == total - failed_connect.load() && disconnects.load() == connects.load() &&
             svr.Conn_Count() == 0;
    }));
    EXPECT_TRUE(testing::wait_for([&] { return svr.Task_count() == 0; }));
    done.store(true);
    walker.join();
    EXPECT_EQ(failed_connect.load(), 0);
    EXPECT_EQ(connects.load(), total);
    EXPECT_EQ(disconnects.load(), total);
    EXPECT_EQ(bad_echo.load(), 0);
    EXPECT_EQ(IdCheckingConn::mixed.load(), 0);
  }
}


// The switch-off returns only after every connection's onDisconnect has run. One of 500
// connections is inside its onRead when the switch comes, and stays there until the
// switch-off has ended all the others; the switch-off must wait for it.
TEST(PooledServerThreads, SwitchOffReturnsAfterEveryOnDisconnect) {
  constexpr int kConns = 500;
  ASSERT_TRUE(testing::raise_fd_limit(4096));
  TYQ_TCP_SVR_Base svr;
  std::atomic<int> connects{0}, disconnects{0};
  std::atomic<bool> in_read{false};
  svr.Events.onConnect = [&](TYQ_TCP_SVR_Conn*) { connects.fetch_add(1); };
  svr.Events.onDisconnect = [&](TYQ_TCP_SVR_Conn*) { disconnects.fetch_add(1); };
  svr.Events.onRead = [&](TYQ_TCP_SVR_Conn* c) {
    if (c->in_buf()->DataLength() == 0) return;  // a first look finds nothing yet
    c->in_buf()->Delete(c->in_buf()->DataLength());
    in_read.store(true);
    (void)testing::wait_for([&] { return disconnects.load() >= kConns - 1; }, std::chrono::seconds(20));
  };
  svr.Bind_IP = "127.0.0.1";
  svr.Add_Listen_port(0);
  svr.SetActive(true);
  testing::ScopeExit off([&] { svr.SetActive(false); });
  const int port = static_cast<int>(svr.Listen_ports().at(0));
  std::vector<UniqueFd> cs;
  for (int i = 0; i < kConns; ++i) {
    cs.emplace_back(testing::connect_loopback(port));
    ASSERT_TRUE(cs.back());
  }
  ASSERT_TRUE(testing::wait_for([&] { return connects.load() == kConns; })) << connects.load();
  ASSERT_TRUE(write_all(cs[kConns / 2].get(), "x", 1));
  ASSERT_TRUE(testing::wait_for([&] { return in_read.load(); }));
  svr.SetActive(false);
  EXPECT_EQ(disconnects.load(), kConns);
  EXPECT_EQ(svr.Conn_Count(), 0);
}

}  // namespace
}  // namespace qelt
