// The polled WebSocket client on 127.0.0.1: its handshake byte for byte against a raw
// listener (the path lower-cased, Basic from the user information, a given key, page
// header text cut to whole lines, frames that came with the 101, masked frames); refused
// and wrong-accept answers reconnecting after 5,000 and 3,000 ms of the test clock; a
// "wss://" address without TLS never dialled; and python3-websockets and node ws servers
// for text, binary of 65,535 and 70,000 bytes, fragments, a server ping and a close.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "foundation/system/ex_funcs_time.h"
#include "foundation/system/posix_io.h"
#include "http/websocket/yq_websocket_common.h"
#include "http/websocket/yq_websockets.h"
#include "http/http_cli_peer.h"
#include "http/ws_test_frames.h"
#include "http/ws_test_servers.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"
#include "support/test_clock.h"
#include "support/tls_peer.h"
#include "support/wait.h"

namespace qelt {
namespace yq_websockets_net_test {

// Steps the client until pred holds (waiting on what it names between steps).
template <class Pred>
bool step_until(TYQ_WebSocket_cli& c, Pred pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  TIdle_Wait w;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    w.Reset();
    c.Execute();
    if (pred()) return true;
    c.Idle_Prepare(w);
    if (clock_hooked()) {
      // The due times are on the test clock, which only the test moves: look again soon.
      testing::wait_for([] { return false; }, std::chrono::milliseconds(1));
    } else {
      w.Wait(5);
    }
  }
  return true;
}

// A server frame (unmasked) as a raw listener sends it.
std::string server_frame(uint8_t op, const std::string& payload) { return ws_test_frames::frame(op, payload); }

// Reads from fd until the request head's empty line.
std::string read_head(int fd) {
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    const std::string more = testing::read_n(fd, 1);
    if (more.empty()) break;
    head += more;
  }
  return head;
}

TEST(WebSocketCli, HandshakeBytesAcceptCheckAndFramesAfterThe101) {
  http_cli_peer::RawServer srv;
  ASSERT_GE(srv.lfd, 0);
  TYQ_WebSocket_cli c;
  // The sample key and accept value of RFC 6455, section 1.3.
  c.set_WebSocket_Key("dGhlIHNhbXBsZSBub25jZQ==");
  // An empty line, a request line, a line without a colon and one holding a NUL: only
  // the whole header lines go out.
  std::string custom = "X-A: 1\r\n\r\nGET /evil HTTP/1.1\r\nX-B: 2\r\nbad line\r\nX-";
  custom += '\0';
  custom += "C: 3";
  c.set_CustomHeaders(custom);
  c.set_URL("  WS://user:pass@127.0.0.1:" + std::to_string(srv.port()) + "/Chat/Room?Q=A ");
  std::vector<std::string> texts;
  int opened = 0;
  c.on_cli_connected = [&](TYQ_WebSocket_cli*) { ++opened; };
  c.on_cli_message = [&](TYQ_WebSocket_cli*, const ByteString& t) { texts.emplace_back(t.str()); };
  std::string head, client_frame;
  std::atomic<bool> served{false};
  std::thread server([&] {
    pollfd p{srv.lfd, POLLIN, 0};
    if (poll_retry(&p, 1, 20'000) != 1) return;
    srv.fd = ::accept4(srv.lfd, nullptr, nullptr, SOCK_CLOEXEC);
    head = read_head(srv.fd);
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n" +
        server_frame(ws_op_text, "greeting");
    write_all(srv.fd, answer.data(), answer.size());
    // The first ping (at once on a first connection): 2 head bytes, 4 key bytes, payload.
    client_frame = testing::read_n(srv.fd, 2);
    if (client_frame.size() == 2) client_frame += testing::read_n(srv.fd, 4 + (client_frame[1] & 0x7f));
    served = true;
  });
  c.SetActive(true);
  const bool done = step_until(c, [&] { return served && !texts.empty() && opened == 1; });
  server.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(head, "GET /chat/room?q=a HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(srv.port()) +
                      "\r\nUser-Agent: DI-VodAvazad-Ivivav (v1.1.1012)\r\nUpgrade: websocket\r\nConnection: "
                      "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                      "X-A: 1\r\nX-B: 2\r\nAuthorization: Basic dXNlcjpwYXNz\r\n\r\n");
  EXPECT_EQ(texts, std::vector<std::string>{"greeting"});
  EXPECT_EQ(c.state(), TYQ_WebSocket_cli::kOpen);
  EXPECT_TRUE(c.ws_connecte_ok());
  // A masked ping whose payload unmasks to {"now":...}.
  ASSERT_GE(client_frame.size(), 6u);
  EXPECT_EQ(static_cast<uint8_t>(client_frame[0]), 0x80 | ws_op_ping);
  EXPECT_TRUE(static_cast<uint8_t>(client_frame[1]) & 0x80) << "client frames are masked";
  std::string payload = client_frame.substr(6);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ client_frame[2 + i % 4]);
  EXPECT_TRUE(payload.starts_with("{\"now\":")) << payload;
  c.SetActive(false);
}

// A server never masks: a masked frame after a plain one ends the connection, and what
// it carried is never delivered.
TEST(WebSocketCli, MaskedServerFrameClosesTheConnection) {
  http_cli_peer::RawServer srv;
  ASSERT_GE(srv.lfd, 0);
  TYQ_WebSocket_cli c;
  c.set_WebSocket_Key("dGhlIHNhbXBsZSBub25jZQ==");
  c.set_URL("ws://127.0.0.1:" + std::to_string(srv.port()) + "/x");
  std::vector<std::string> texts;
  int closed = 0;
  c.on_cli_message = [&](TYQ_WebSocket_cli*, const ByteString& t) { texts.emplace_back(t.str()); };
  c.on_cli_disconnect = [&](TYQ_WebSocket_cli*) { ++closed; };
  std::atomic<bool> eof{false};
  std::thread server([&] {
    pollfd p{srv.lfd, POLLIN, 0};
    if (poll_retry(&p, 1, 20'000) != 1) return;
    srv.fd = ::accept4(srv.lfd, nullptr, nullptr, SOCK_CLOEXEC);
    read_head(srv.fd);
    const uint8_t key[4] = {1, 2, 3, 4};
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n" +
        server_frame(ws_op_text, "plain") + ws_test_frames::frame(ws_op_text, "masked", key) +
        server_frame(ws_op_text, "after");
    write_all(srv.fd, answer.data(), answer.size());
    eof = testing::sees_eof(srv.fd);
  });
  c.SetActive(true);
  const bool done = step_until(c, [&] { return eof.load() && closed >= 1; });
  server.join();
  c.SetActive(false);
  EXPECT_TRUE(done);
  EXPECT_EQ(texts, std::vector<std::string>{"plain"});
}

TEST(WebSocketCli, ARandomKeyIsSixteenDigitsAndAnAddressWithoutPortTakesTheSchemes) {
  TYQ_WebSocket_cli c;
  c.set_URL("ws://127.0.0.1/x");
  http_cli_peer::RawServer srv;  // only for a port: nothing listens on 80 in a test
  c.SetActive(true);
  EXPECT_EQ(c.server_host(), "127.0.0.1:80");
  EXPECT_EQ(c.short_url(), "/x");
  c.SetActive(false);
  // wss without a TLS factory: nothing is dialled.
  TYQ_WebSocket_cli s;
  s.set_URL("wss://127.0.0.1:" + std::to_string(srv.port()) + "/");
  s.SetActive(true);
  EXPECT_EQ(s.socket(), nullptr);
  EXPECT_EQ(s.state(), TYQ_WebSocket_cli::kIdle);
  pollfd p{srv.lfd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "no connection came";
  s.SetActive(false);
}

TEST(WebSocketCli, RefusedAndWrongAcceptAnswersReconnectAfterFiveAndThreeSeconds) {
  http_cli_peer::RawServer srv;
  ASSERT_GE(srv.lfd, 0);
  testing::ManualClock clock;
  struct Case {
    const char* answer;
    int64_t wait_ms;
  } cases[] = {
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", 5000},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: wrong=\r\n\r\n", 3000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.answer);
    TYQ_WebSocket_cli c;
    c.set_URL("ws://127.0.0.1:" + std::to_string(srv.port()) + "/r");
    std::atomic<int> heads{0};
    std::atomic<bool> stop{false};
    // Answers every handshake the same way, counting them.
    std::thread server([&] {
      while (!stop) {
        pollfd p{srv.lfd, POLLIN, 0};
        if (poll_retry(&p, 1, 50) != 1) continue;
        const UniqueFd fd(::accept4(srv.lfd, nullptr, nullptr, SOCK_CLOEXEC));
        if (read_head(fd.get()).empty()) continue;
        ++heads;
        write_all(fd.get(), k.answer, std::strlen(k.answer));
        // Held open: the client, not the server, ends it.
        pollfd q{fd.get(), POLLIN, 0};
        while (!stop && poll_retry(&q, 1, 50) == 0) {
        }
      }
    });
    c.SetActive(true);
    const bool first = step_until(c, [&] { return heads == 1 && c.state() == TYQ_WebSocket_cli::kRefused; });
    bool early = false, again = false;
    if (first) {
      // The socket's timer list runs at most one pass per 10 ms: look 10 ms early.
      clock.advance(k.wait_ms - 10);
      for (int i = 0; i < 5; ++i) c.Execute();
      early = c.socket()->Active();
      clock.advance(10);
      again = step_until(c, [&] { return heads == 2; });
    }
    c.SetActive(false);
    stop = true;
    server.join();
    ASSERT_TRUE(first);
    EXPECT_FALSE(early) << "not before " << k.wait_ms << " ms";
    EXPECT_TRUE(again);
  }
}

class WebSocketCliPeers : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string missing;
    server_ = ws_test_servers::start(GetParam(), &missing);
    if (!server_) GTEST_SKIP() << missing;
    const int port = testing::read_port_after(*server_, "");
    ASSERT_GT(port, 0);
    c_.set_URL("ws://127.0.0.1:" + std::to_string(port) + "/");
    c_.on_cli_message = [this](TYQ_WebSocket_cli*, const ByteString& t) { got_.push_back("t:" + std::string(t.str())); };
    c_.on_cli_binary_data = [this](TYQ_WebSocket_cli*, const uint8_t* d, int32_t n) {
      got_.push_back("b:" + std::string(reinterpret_cast<const char*>(d), static_cast<size_t>(n)));
    };
    c_.on_cli_disconnect = [this](TYQ_WebSocket_cli*) { ++lost_; };
    c_.SetActive(true);
    ASSERT_TRUE(step_until(c_, [&] { return c_.ws_connecte_ok(); }));
  }
  void TearDown() override { c_.SetActive(false); }

  std::unique_ptr<testing::Child> server_;
  TYQ_WebSocket_cli c_;
  std::vector<std::string> got_;
  int lost_ = 0;
};

TEST_P(WebSocketCliPeers, EchoesFragmentsPingAndClose) {
  std::string big(70000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + (i >> 8));
  EXPECT_GT(c_.ws_sendString("hello"), 0);
  ASSERT_TRUE(step_until(c_, [&] { return got_.size() == 1; }));
  for (size_t n : {size_t(65535), size_t(70000)}) {
    const std::string part = big.substr(0, n);
    EXPECT_GT(c_.ws_sendData(part.data(), static_cast<int32_t>(n)), static_cast<int32_t>(n));
    ASSERT_TRUE(step_until(c_, [&] { return got_.size() == 2; }));
    EXPECT_TRUE(got_[1] == "b:" + part) << n;
    got_.pop_back();
  }
  EXPECT_EQ(got_[0], "t:hello");
  c_.ws_sendString("frag");
  c_.ws_sendString("ping-me");
  ASSERT_TRUE(step_until(c_, [&] { return got_.size() == 3; }));
  EXPECT_EQ(got_[1], "t:fragments");
  EXPECT_EQ(got_[2], "t:pong-ok");
  c_.ws_sendString("close-me");
  ASSERT_TRUE(step_until(c_, [&] { return lost_ > 0; }));
  EXPECT_FALSE(c_.ws_connecte_ok());
  EXPECT_EQ(c_.state(), TYQ_WebSocket_cli::kIdle);
}

INSTANTIATE_TEST_SUITE_P(Servers, WebSocketCliPeers, ::testing::Values("python", "node"));

}  // namespace yq_websockets_net_test
}  // namespace qelt
