// The WebSocket client hub: its 256 slots, and real clients on both of its loops against
// the server core's echo endpoint on 127.0.0.1, switched on, sent through and closed from
// the test's threads and from a client's own event, and a clear that keeps one client.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/server/yq_websockets_newcore.h"
#include "http/websocket/yq_websockets.h"
#include "support/scope_exit.h"
#include "support/stress.h"
#include "support/wait.h"

namespace qelt {
namespace yq_websockets_hub_threads_test {

using testing::wait_for;

std::atomic<int> g_freed{0};

// A client that counts its frees, made through the hub's class argument.
class CountedCli : public TYQ_WebSocket_cli {
 public:
  ~CountedCli() override { g_freed.fetch_add(1); }
};

TYQ_WebSocket_cli_hub::TCli_Class counted() {
  return [] { return std::make_unique<CountedCli>(); };
}

// The server core on a free loopback port, echoing every text message.
class EchoServer {
 public:
  EchoServer() {
    svr.SetBind_host("127.0.0.1");
    svr.on_ws_conn_connected = [this](TYQ_WS_Conn*) { opened.fetch_add(1); };
    svr.on_ws_conn_disconnected = [this](TYQ_WS_Conn*) { gone.fetch_add(1); };
    svr.on_ws_conn_data_come = [](TYQ_WS_Conn* c, const ByteString&, const ByteString& data) {
      if (!data.str().starts_with("#")) c->ws_sendString(data);
    };
    svr.SetActive(true);
  }
  ~EchoServer() { svr.SetActive(false); }
  std::string url() { return "ws://127.0.0.1:" + std::to_string(svr.Listen_port()) + "/echo"; }

  TYQ_WebSocket_Server svr;
  std::atomic<int> opened{0};
  std::atomic<int> gone{0};
};

// Whether the client's handshake was accepted, read as its loop leaves it.
bool opened(TYQ_WebSocket_cli_hub& hub, TYQ_WebSocket_cli* c) {
  hub.lock();
  const bool ok = c->ws_connecte_ok();
  hub.unlock();
  return ok;
}

TEST(WsCliHub, SlotsFillInOrderRunOutAndAreGivenBack) {
  g_freed = 0;
  {
    TYQ_WebSocket_cli_hub hub;
    std::vector<TYQ_WebSocket_cli*> made;
    for (int i = 0; i < TYQ_WebSocket_cli_hub::kSlots; ++i) {
      made.push_back(hub.NewClient(counted(), i % 3 == 0 ? 1 : 0));
      ASSERT_NE(made.back(), nullptr);
      EXPECT_EQ(made.back()->idx(), i);
      EXPECT_EQ(made.back()->Priority_leval, i % 3 == 0 ? 1 : 0);
      EXPECT_EQ(hub.Get(i), made.back());
    }
    EXPECT_EQ(hub.NewClient(counted(), 0), nullptr) << "a 257th slot";
    EXPECT_EQ(hub.Get(-1), nullptr);
    EXPECT_EQ(hub.Get(256), nullptr);
    EXPECT_FALSE(hub.closeClient(-1));
    EXPECT_FALSE(hub.closeClient(256));

    // A client never switched on is freed at once: its loop would never see it end.
    EXPECT_TRUE(hub.closeClient(made[5]));
    EXPECT_EQ(hub.Get(5), nullptr);
    EXPECT_EQ(g_freed.load(), 1);
    TYQ_WebSocket_cli* again = hub.NewClient(nullptr, 0);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->idx(), 5);
    EXPECT_EQ(dynamic_cast<CountedCli*>(again), nullptr) << "no class given: a plain client";

    // A client of nobody's is handed over and freed.
    EXPECT_FALSE(hub.closeClient(new CountedCli()));
    EXPECT_EQ(g_freed.load(), 2);

    hub.clear(made[7]);
    for (int i = 0; i < TYQ_WebSocket_cli_hub::kSlots; ++i) EXPECT_EQ(hub.Get(i), nullptr) << i;
    EXPECT_EQ(g_freed.load(), 2 + 254);
    EXPECT_EQ(made[7]->idx(), -1);
    delete made[7];
    EXPECT_NE(hub.NewClient(nullptr, 0), nullptr);
  }
  EXPECT_EQ(g_freed.load(), 2 + 254 + 1);
}

TEST(WsCliHub, ClientsOnBothLoopsEchoAndCloseThroughTheHub) {
  g_freed = 0;
  EchoServer es;
  ASSERT_TRUE(es.svr.Active());
  // Before the hub: its loops run the events until it is gone.
  std::mutex m;
  std::vector<std::string> got[3];
  TYQ_WebSocket_cli_hub hub;
  TYQ_WebSocket_cli* c[3] = {hub.NewClient(counted(), 0), hub.NewClient(counted(), 0), hub.NewClient(counted(), 1)};
  for (TYQ_WebSocket_cli* x : c) ASSERT_NE(x, nullptr);
  hub.lock();
  for (int i = 0; i < 3; ++i) {
    c[i]->set_URL(es.url());
    c[i]->on_cli_message = [&, i](TYQ_WebSocket_cli* self, const ByteString& text) {
      {
        std::lock_guard<std::mutex> g(m);
        got[i].push_back(text.str());
      }
      // From the client's own event, on its loop.
      if (text.str() == "bye") hub.closeClient(self);
    };
    c[i]->SetActive(true);
  }
  hub.unlock();
  ASSERT_TRUE(wait_for([&] { return es.opened.load() == 3; }));
  for (TYQ_WebSocket_cli* x : c) ASSERT_TRUE(wait_for([&] { return opened(hub, x); }));
  ASSERT_TRUE(wait_for([&] { return hub.Count() == 3; }));

  hub.lock();
  for (int i = 0; i < 3; ++i) EXPECT_GT(c[i]->ws_sendString("to-" + std::to_string(i)), 0);
  hub.unlock();
  auto received = [&](int i, size_t n) {
    std::lock_guard<std::mutex> g(m);
    return got[i].size() == n;
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(wait_for([&] { return received(i, 1); })) << i;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i][0], "to-" + std::to_string(i));

  // Open and quiet, the loops wait on the sockets: a few passes in 300 ms, not one each
  // millisecond. Waited for as the failure, so a loop that spins shows at once and a slow
  // machine only makes fewer passes.
  const int64_t passes = hub.pass_count();
  EXPECT_FALSE(wait_for([&] { return hub.pass_count() - passes >= 30; }, std::chrono::milliseconds(300)))
      << hub.pass_count() - passes << " passes while quiet";

  // Closed from here: its loop frees it and the server sees it go.
  EXPECT_TRUE(hub.closeClient(c[0]));
  ASSERT_TRUE(wait_for([&] { return hub.Get(0) == nullptr && g_freed.load() == 1; }));
  ASSERT_TRUE(wait_for([&] { return es.gone.load() == 1; }));

  // Closed by its own message event.
  hub.lock();
  c[1]->ws_sendString("bye");
  hub.unlock();
  ASSERT_TRUE(wait_for([&] { return hub.Get(1) == nullptr && g_freed.load() == 2; }));
  ASSERT_TRUE(wait_for([&] { return es.gone.load() == 2; }));

  // The client of the second loop stays with the caller, still open.
  hub.clear(c[2]);
  EXPECT_EQ(hub.Get(2), nullptr);
  EXPECT_EQ(g_freed.load(), 2);
  EXPECT_TRUE(c[2]->Active());
  // The loops are woken to count again: well before the client's 8 s ping would wake one.
  ASSERT_TRUE(wait_for([&] { return hub.Count() == 0; }, std::chrono::seconds(5)));
  delete c[2];
  EXPECT_EQ(g_freed.load(), 3);
  ASSERT_TRUE(wait_for([&] { return es.gone.load() == 3; }));
}

TEST(WsCliHub, ThreadsOpenSendAndCloseClientsAtOnce) {
  EchoServer es;
  ASSERT_TRUE(es.svr.Active());
  TYQ_WebSocket_cli_hub hub;
  const int threads = testing::stress_threads(4);
  constexpr int kRounds = 3;
  std::atomic<int> echoes{0};
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  // Reads the slots and the count while the others change them (for the race detector).
  std::atomic<int64_t> reads{0};
  std::thread reader([&] {
    while (!stop.load()) {
      for (int i = 0; i < TYQ_WebSocket_cli_hub::kSlots; ++i) reads.fetch_add(hub.Get(i) != nullptr ? 1 : 0);
      reads.fetch_add(hub.Count());
      std::this_thread::yield();
    }
  });
  testing::ScopeExit join_reader([&] {
    stop = true;
    reader.join();
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        std::atomic<int> mine{0};
        TYQ_WebSocket_cli* c = hub.NewClient(nullptr, t % 2);
        if (!c) {
          failures.fetch_add(1);
          return;
        }
        hub.lock();
        c->set_URL(es.url());
        c->on_cli_message = [&](TYQ_WebSocket_cli*, const ByteString& text) {
          if (text.str() == "t" + std::to_string(t)) mine.fetch_add(1);
        };
        c->SetActive(true);
        hub.unlock();
        if (!wait_for([&] { return opened(hub, c); })) failures.fetch_add(1);
        hub.lock();
        c->ws_sendString("t" + std::to_string(t));
        hub.unlock();
        if (!wait_for([&] { return mine.load() == 1; })) failures.fetch_add(1);
        echoes.fetch_add(mine.load());
        if (!hub.closeClient(c)) failures.fetch_add(1);
      }
    });
  }
  for (std::thread& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(echoes.load(), threads * kRounds);
  ASSERT_TRUE(wait_for([&] { return es.gone.load() == threads * kRounds; }));
  ASSERT_TRUE(wait_for([&] { return hub.Count() == 0; }));
}

}  // namespace yq_websockets_hub_threads_test
}  // namespace qelt
