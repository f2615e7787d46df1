// The server core's operations that other threads call (WS_Write_String, ForEachConn,
// conn_count, the speeds, ProxyResponse, deferred answers settled from another thread)
// while WebSocket and HTTP clients connect, talk and leave on several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/system/posix_io.h"
#include "http/server/yq_websockets_newcore.h"
#include "support/scope_exit.h"
#include "support/stress.h"
#include "support/tcp_loopback.h"
#include "support/wait.h"

namespace qelt {
namespace yq_websockets_newcore_threads_test {

// A masked client text frame.
std::string client_text_frame(const std::string& payload) {
  std::string f;
  f += static_cast<char>(0x81);
  // The length goes into the low seven bits beside the mask bit, so the payload must stay at 125
  // bytes or fewer. "echo c0" has 7 bytes and gives 0x87.
  f += static_cast<char>(0x80 | payload.size());
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(key, 4);
  for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
  return f;
}

// Takes one byte at a time, so nothing behind the marker leaves the socket and the next call
// starts right after it. If the stream ends or stalls first, the partial text is returned.
std::string read_until(int fd, const std::string& marker) {
  std::string out;
  while (out.find(marker) == std::string::npos) {
    const std::string c = testing::read_n(fd, 1);
    if (c.empty()) break;
    out += c;
  }
  return out;
}

TEST(NewCoreThreads, OperationsFromOtherThreadsWhileClientsChurn) {
  TYQ_WebSocket_Server svr;
  svr.SetBind_host("127.0.0.1");
  std::mutex pending_m;
  std::vector<std::shared_ptr<TYQ_Async_Response>> pending;
  svr.on_http_exec = [&](THttp_Request& rq, Thttp_Response& rs) {
    if (rq.Document == "/later") {
      auto as = TYQ_Async_Response::Create_Async_Response();
      as->SetTimeoutDefault(60'000, 504, "late");
      rs.StartAsyncResponse(as);
      // The handler appends while the settling thread empties the list, so both hold pending_m.
      // The shared pointer in the list keeps the answer alive until it is settled.
      std::lock_guard<std::mutex> g(pending_m);
      pending.push_back(as);
    } else {
      rs.Response200("now");
    }
  };
  svr.on_ws_conn_data_come = [](TYQ_WS_Conn* c, const ByteString&, const ByteString& d) {
    if (d != "#connected" && d != "#disconnect") c->ws_sendString(d);
  };
  svr.SetActive(true);
  ASSERT_TRUE(svr.Active());
  const int port = svr.Listen_port();

  std::atomic<bool> stop{false};
  std::atomic<int> ws_rounds{0}, http_rounds{0}, deferred_rounds{0};
  std::vector<std::thread> threads;
  // The thread that settles deferred answers goes last: clients may still wait for one.
  std::atomic<bool> stop_settling{false};
  // May run twice, by the call near the end and again by the scope guard, because joined threads
  // are no longer joinable. It relies on the settling thread being the last one added.
  auto join_all = [&] {
    stop.store(true);
    for (size_t i = 0; i + 1 < threads.size(); ++i) {
      if (threads[i].joinable()) threads[i].join();
    }
    stop_settling.store(true);
    if (!threads.empty() && threads.back().joinable()) threads.back().join();
  };
  // Declared after the flags and the vector, so it runs before they are destroyed. An early exit
  // would otherwise destroy joinable threads, which terminates the process.
  testing::ScopeExit joiner(join_all);
  const int clients = testing::stress_threads(4);
  for (int t = 0; t < clients; ++t) {
    // t is copied because the loop changes it; the rest is captured by reference and outlives the
    // threads through the joiner.
    threads.emplace_back([&, t] {
      const std::string sid = "c" + std::to_string(t);
      while (!stop.load()) {
        {
          UniqueFd fd(testing::connect_loopback(port));
          const std::string up = "GET /ws?sid=" + sid +
                                 " HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
          write_all(fd.get(), up.data(), up.size());
          // A failed round ends this client's loop without a failure of its own. The round
          // counters then fall behind, and the wait on them reports it.
          if (read_until(fd.get(), "\r\n\r\n").find(" 101 ") == std::string::npos) break;
          const std::string frame = client_text_frame("echo " + sid);
          write_all(fd.get(), frame.data(), frame.size());
          // A "pushed" frame from the other thread may arrive ahead of the echo. Searching for the
          // text skips over it, where comparing exact bytes would fail.
          if (read_until(fd.get(), "echo " + sid).empty()) break;
          ws_rounds.fetch_add(1);
        }
        {
          UniqueFd fd(testing::connect_loopback(port));
          const std::string path = (t % 2) ? "/later" : "/now";
          const std::string rq = "GET " + path + " HTTP/1.1\r\n\r\n";
          write_all(fd.get(), rq.data(), rq.size());
          // Reads up to the server's close. For "/later" that comes after the settling thread has
          // finished the answer.
          const std::string got = testing::read_n(fd.get(), SIZE_MAX);
          if (got.find("\r\n\r\n") == std::string::npos) break;
          (t % 2 ? deferred_rounds : http_rounds).fetch_add(1);
        }
      }
    });
  }
  // The other threads' side: pushes by session, walks, counters, uplinks for handles that
  // may or may not be live connections, and deferred answers settled.
  threads.emplace_back([&] {
    int i = 0;
    while (!stop.load()) {
      svr.WS_Write_String(ByteString("c" + std::to_string(i++ % 4)), "pushed");
      svr.ForEachConn(
          [](TYQ_TCP_Socket_svr_conn* c, int64_t, bool&) {
            if (auto* w = dynamic_cast<TYQ_WS_Conn*>(c)) {
              (void)w->session_id();
              (void)w->State();
            }
          },
          0);
      (void)svr.conn_count();
      (void)svr.recv_speed();
      (void)svr.send_speed();
      // i was already raised by the push above, so the first round writes to "c0" and tries handle
      // 1.
      svr.ProxyResponse(i % 1024, nullptr);
    }
  });
  threads.emplace_back([&] {
    while (!stop_settling.load()) {
      std::vector<std::shared_ptr<TYQ_Async_Response>> now;
      {
        std::lock_guard<std::mutex> g(pending_m);
        // Swapping under the lock and finishing outside it keeps the handler from waiting on
        // finished().
        now.swap(pending);
      }
      for (auto& as : now) as->finished(200, "settled");
      std::this_thread::yield();
    }
  });
  // Clients with an odd t make the deferred rounds, so at least two clients are needed to meet all
  // three targets.
  EXPECT_TRUE(testing::wait_for([&] {
    return ws_rounds.load() >= 40 && http_rounds.load() >= 20 && deferred_rounds.load() >= 20;
  }));
  // The clients must be gone before closeAllConn, or a new connection could keep the count above
  // 0.
  join_all();
  svr.closeAllConn();
  EXPECT_TRUE(testing::wait_for([&] { return svr.conn_count() == 0; }));
  svr.SetActive(false);
}

}  // namespace yq_websockets_newcore_threads_test
}  // namespace qelt
