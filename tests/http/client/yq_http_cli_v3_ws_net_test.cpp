// The polled client's WebSocket against python3-websockets and node's ws on 127.0.0.1
// (tests/http/data/ws_v3_server.py under Debian's python3, ws_v3_server.js under node),
// which both refuse unmasked client frames: text and binary both ways around the 16-bit length boundary, a server Ping
// answered with its payload, an unasked Pong ignored, a fragmented message, the server's Close, and an idle
// connection that leaves its owner asleep between Pings.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/system/posix_io.h"
#include "foundation/digest/yq_encoder_sha1_ex.h"
#include "http/client/yq_http_cli_v3.h"
#include "net/sockets/yq_idle_wait.h"
#include "support/temp_tree.h"
#include "support/test_clock.h"
#include "http/http_cli_peer.h"
#include "http/ws_test_frames.h"
#include "http/ws_test_servers.h"

namespace qelt {
namespace yq_http_cli_v3_ws_net_test {

struct WsMsg {
  int32_t ev;
  std::string text;
  std::string data;
};

int read_ws_port(testing::Child& child) {
  std::string line;
  char c;
  while (line.size() < 16) {
    pollfd p{child.output_fd(), POLLIN, 0};
    if (poll_retry(&p, 1, 20'000) <= 0 || read_some(child.output_fd(), &c, 1) != 1) return 0;
    if (c == '\n') return std::atoi(line.c_str());
    line += c;
  }
  return 0;
}

class CliV3WebSocket : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string missing;
    server_ = ws_test_servers::start(GetParam(), &missing);
    if (!server_) GTEST_SKIP() << missing;
    port_ = read_ws_port(*server_);
    ASSERT_GT(port_, 0);
    auto r = TYQ_HTTP_Cli_Request::CreateFromWSConn("ws://127.0.0.1:" + std::to_string(port_) + "/", "");
    r->func_ws_conn_event = [this](TYQ_HTTP_Cli_Request*, int32_t ev, const ByteString& text, uint8_t* data,
                                   int32_t len) {
      got_.push_back({ev, text.str(), data ? std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len)) : ""});
    };
    cl_.Http_cmd(std::move(r));
    cl_.SetActive(true);
    ASSERT_TRUE(step_until([&] { return !got_.empty(); }));
    ASSERT_EQ(got_.front().ev, 15);
    ASSERT_EQ(cl_.State(), TYQ_http_client_v3::kStWsOpen);
    got_.clear();
  }
  void TearDown() override { cl_.SetActive(false); }

  template <class Pred>
  bool step_until(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    TIdle_Wait w;
    while (!pred()) {
      if (!cl_.Active() || std::chrono::steady_clock::now() > end) return pred();
      w.Reset();
      cl_.execute();
      if (pred()) return true;
      cl_.Idle_Prepare(w);
      w.Wait(1000);
    }
    return true;
  }

  std::unique_ptr<testing::Child> server_;
  int port_ = 0;
  TYQ_http_client_v3 cl_;
  std::vector<WsMsg> got_;
};

TEST_P(CliV3WebSocket, MessagesBothWaysPingFragmentsAndClose) {
  // Frames leave at once: with Nagle on, the tail of a 64 KiB frame waited for the peer's
  // delayed acknowledgement, twice an echo.
  int nodelay = 0;
  socklen_t n_len = sizeof nodelay;
  ASSERT_EQ(::getsockopt(cl_.Socket->tcp()->socketHandle(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &n_len), 0);
  EXPECT_EQ(nodelay, 1);

  EXPECT_GT(cl_.ws_sendString("hello"), 0);
  ASSERT_TRUE(step_until([&] { return !got_.empty(); }));
  EXPECT_EQ(got_.back().ev, 16);
  EXPECT_EQ(got_.back().text, "hello");

  for (const size_t n : {size_t{125}, size_t{126}, size_t{65535}, size_t{65536}, size_t{70000}}) {
    SCOPED_TRACE(n);
    std::string bin(n, '\0');
    for (size_t i = 0; i < n; ++i) bin[i] = static_cast<char>(i * 7 + (i >> 9));
    const std::string kept = bin;
    got_.clear();
    EXPECT_GT(cl_.ws_sendData(reinterpret_cast<const uint8_t*>(bin.data()), static_cast<int32_t>(n)), 0);
    EXPECT_TRUE(bin == kept) << "the caller's bytes are never masked in place";
    ASSERT_TRUE(step_until([&] { return !got_.empty(); }));
    EXPECT_EQ(got_.back().ev, 17);
    EXPECT_TRUE(got_.back().data == bin);
  }

  // Back to back: each message sent once the echo of the one before is in.
  for (int i = 0; i < 200; ++i) {
    got_.clear();
    const std::string small(125, static_cast<char>('a' + i % 26));
    ASSERT_GT(cl_.ws_sendData(reinterpret_cast<const uint8_t*>(small.data()), 125), 0);
    ASSERT_TRUE(step_until([&] { return !got_.empty(); })) << i;
    ASSERT_EQ(got_.back().data, small) << i;
  }

  got_.clear();
  cl_.ws_sendString("ping-me");  // the server waits for our Pong with its payload
  ASSERT_TRUE(step_until([&] { return !got_.empty(); }));
  EXPECT_EQ(got_.back().text, "pong-ok");

  got_.clear();
  cl_.ws_sendString("pong-me");  // an unasked Pong comes before the text
  ASSERT_TRUE(step_until([&] { return !got_.empty(); }));
  ASSERT_EQ(got_.size(), 1u) << "the Pong itself makes no event";
  EXPECT_EQ(got_.back().ev, 16);
  EXPECT_EQ(got_.back().text, "after-pong");
  EXPECT_EQ(cl_.State(), TYQ_http_client_v3::kStWsOpen);
  EXPECT_TRUE(cl_.Active());

  got_.clear();
  cl_.ws_sendString("frag");
  ASSERT_TRUE(step_until([&] { return !got_.empty(); }));
  ASSERT_EQ(got_.size(), 1u);
  EXPECT_EQ(got_.back().ev, 16);
  EXPECT_EQ(got_.back().text, "fragments");

  got_.clear();
  cl_.ws_sendString("close-me");
  ASSERT_TRUE(step_until([&] { return !cl_.Active(); }));
  ASSERT_FALSE(got_.empty());
  EXPECT_EQ(got_.back().ev, 14);
}

// With the clock moving 40 s in 100 ms steps, a pass runs only when the wait would have
// ended: at each Ping and at the answers it brings, not at every step.
TEST_P(CliV3WebSocket, AnIdleConnectionWakesItsOwnerAboutOncePerPing) {
  testing::ManualClock clock(tick_msec());
  TIdle_Wait w;
  int passes = 0;
  int64_t pings = 0, last_ping = cl_.runtime().at_last_ws_popo;
  auto pass = [&] {
    w.Reset();
    cl_.execute();
    cl_.Idle_Prepare(w);
    ++passes;
    if (cl_.runtime().at_last_ws_popo != last_ping) {
      last_ping = cl_.runtime().at_last_ws_popo;
      ++pings;
    }
  };
  pass();
  for (int step = 0; step < 400; ++step) {
    clock.advance(100);
    if (w.Wait(0) || tick_msec() >= w.due_msec()) pass();
  }
  EXPECT_GE(pings, 4);
  EXPECT_LE(pings, 6);
  EXPECT_LE(passes, 4 * 6) << "a pass per Ping and a few for what it brings, not one per step";
  EXPECT_TRUE(cl_.Active());
}

// A server never masks: a raw listener sends a plain text, a masked one and another plain
// one; the client delivers the first, then closes without delivering the rest.
TEST(CliV3WebSocketRaw, MaskedServerFrameClosesTheConnection) {
  http_cli_peer::RawServer srv;
  ASSERT_GE(srv.lfd, 0);
  std::atomic<bool> eof{false};
  std::thread server([&] {
    pollfd p{srv.lfd, POLLIN, 0};
    if (poll_retry(&p, 1, 20'000) != 1) return;
    srv.fd = ::accept4(srv.lfd, nullptr, nullptr, SOCK_CLOEXEC);
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      const std::string more = testing::read_n(srv.fd, 1);
      if (more.empty()) return;
      head += more;
    }
    const size_t k = head.find("Sec-WebSocket-Key:");
    if (k == std::string::npos) return;
    std::string key = head.substr(k + 18, head.find("\r\n", k) - k - 18);
    key.erase(0, key.find_first_not_of(' '));
    const uint8_t mask[4] = {9, 8, 7, 6};
    const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: " +
                               sha1_base64(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").str() + "\r\n\r\n" +
                               ws_test_frames::frame(1, "plain") + ws_test_frames::frame(1, "masked", mask) +
                               ws_test_frames::frame(1, "after");
    write_all(srv.fd, answer.data(), answer.size());
    eof = testing::sees_eof(srv.fd);
  });
  std::vector<WsMsg> got;
  auto r = TYQ_HTTP_Cli_Request::CreateFromWSConn("ws://127.0.0.1:" + std::to_string(srv.port()) + "/", "");
  r->func_ws_conn_event = [&](TYQ_HTTP_Cli_Request*, int32_t ev, const ByteString& text, uint8_t*, int32_t) {
    got.push_back({ev, text.str(), ""});
  };
  TYQ_http_client_v3 cl;
  cl.Http_cmd(std::move(r));
  cl.SetActive(true);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  TIdle_Wait w;
  while (cl.Active() && std::chrono::steady_clock::now() < end) {
    w.Reset();
    cl.execute();
    cl.Idle_Prepare(w);
    w.Wait(1000);
  }
  const bool stopped = !cl.Active();
  cl.SetActive(false);
  server.join();
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(eof.load());
  std::vector<std::string> seen;
  for (const WsMsg& m : got) seen.push_back(std::to_string(m.ev) + ":" + m.text);
  EXPECT_EQ(seen, (std::vector<std::string>{"15:", "16:plain", "14:"}));
}

INSTANTIATE_TEST_SUITE_P(Servers, CliV3WebSocket, ::testing::Values("python", "node"),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

}  // namespace yq_http_cli_v3_ws_net_test
}  // namespace qelt
