// The HTTP and WebSocket uplinks through the local web server on 127.0.0.1: which methods
// and schemes the factories take; nginx's whole answer relayed byte for byte (the route
// policy line after its status line the only addition) and the
// browser's connection closed as soon as nginx closes; on the test clock, a far server that
// keeps its connection or never answers ending the uplink 12 s after its last bytes,
// whatever the browser sends; header text never carrying a second request to nginx (its
// access log); a browser that reads nothing holding the far server back (what waits stays
// near 4 MiB), and one paused 2 s through the relay with the relay's output, out_buf and
// the process's memory flat; an idle relay polled only a few times; the core's proxyLink
// fetching with GET or POST; headless chromium and python3-websockets bridged to a node ws
// echo server (their key and cookie reach it, its 101 reaches them, messages
// echo) and a python3-websockets client to a python3-websockets echo server; on the test
// clock, 15 s without bytes either way ends a WebSocket bridge, while the browser's bytes
// alone keep it; a browser's message leaving for the far server at once while the far
// server still holds back the acknowledgement of the one before, and so does all of an
// HTTP request, its body small or taking several writes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/system/ex_funcs_time.h"
#include "foundation/system/posix_io.h"
#include "http/server/iy_web_svr.h"
#include "http/websocket/yq_websocket_common.h"
#include "http/http_cli_peer.h"
#include "http/server/yq_http_svr_proxy.h"
#include "http/server/yq_websockets_newcore.h"
#include "support/heap_use.h"
#include "support/held_acks.h"
#include "support/nginx_peer.h"
#include "support/route_relay.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"
#include "support/test_clock.h"
#include "http/ws_test_servers.h"

namespace qelt {
namespace yq_http_svr_proxy_net_test {

TEST(HttpSvrProxy, FactoriesTakeTheirMethodsAndSchemesOnly) {
  for (const char* m : {"GET", "Get", "get", "post"}) {
    EXPECT_NE(TYQ_Http_proxy_connector::CreateHttpUplink(m, "http://127.0.0.1:1/", "", ""), nullptr) << m;
  }
  // A "put" would send nothing and leave the browser waiting 15 s.
  for (const char* m : {"delete", "put", ""}) {
    EXPECT_EQ(TYQ_Http_proxy_connector::CreateHttpUplink(m, "http://127.0.0.1:1/", "", ""), nullptr) << m;
  }
  EXPECT_EQ(TYQ_webSocket_proxy_connector::CreateWsUplink("http://127.0.0.1:1/", "", ""), nullptr);
  EXPECT_NE(TYQ_webSocket_proxy_connector::CreateWsUplink("WS://127.0.0.1:1/", "", ""), nullptr);
  EXPECT_NE(TYQ_webSocket_proxy_connector::CreateWsUplink("wss://127.0.0.1:1/", "", ""), nullptr);
}

using testing::RouteRelay;

// Passes every operation on to a real uplink and tells what the relay did with it: how
// often it polled, how many bytes it took, and the first of them.
class Watched : public IHttp_Uplink_Proxy {
 public:
  explicit Watched(std::shared_ptr<IHttp_Uplink_Proxy> inner) : inner_(std::move(inner)) {}
  int32_t Response_Code() override { return inner_->Response_Code(); }
  int32_t Poll() override {
    polls.fetch_add(1);
    return inner_->Poll();
  }
  ByteString Response_Text() override { return inner_->Response_Text(); }
  int32_t Read_Data(int64_t offset, void* buffer, int32_t length) override {
    const int32_t n = inner_->Read_Data(offset, buffer, length);
    if (n > 0) {
      std::lock_guard<std::mutex> g(m_);
      const size_t keep = std::min<size_t>(static_cast<size_t>(n), kFirst - std::min(kFirst, first_.size()));
      first_.append(static_cast<const char*>(buffer), keep);
      fetched.fetch_add(n);
    }
    return n;
  }
  int32_t Write_Data(const void* buffer, int32_t length) override { return inner_->Write_Data(buffer, length); }
  bool Idle_Prepare(TSvr_Idle_Wait& w) override { return inner_->Idle_Prepare(w); }

  template <class T>
  T* inner() const {
    return static_cast<T*>(inner_.get());
  }
  std::string first() {
    std::lock_guard<std::mutex> g(m_);
    return first_;
  }

  std::atomic<int> polls{0};
  std::atomic<int64_t> fetched{0};

 private:
  static constexpr size_t kFirst = 4096;
  std::shared_ptr<IHttp_Uplink_Proxy> inner_;
  std::mutex m_;
  std::string first_;
};

// Bytes that differ from their neighbours and repeat only far apart, so that a byte lost,
// doubled or moved shows in a comparison.
std::string patterned_body(size_t size, size_t mul, int shift) {
  std::string body(size, '\0');
  // Within a run where i >> shift holds still the bytes repeat every 256: each run is
  // made from its first 256 bytes by copies. Byte by byte, these bodies of up to 24 MB
  // took a sizeable share of the file's time in the unoptimised sanitized build.
  const size_t run = size_t{1} << shift;
  for (size_t at = 0; at < size; at += run) {
    const size_t len = std::min(run, size - at);
    const size_t first = std::min<size_t>(len, 256);
    for (size_t i = at; i < at + first; ++i) body[i] = static_cast<char>(i * mul + (i >> shift));
    for (size_t done = first; done < len;) {
      const size_t step = std::min(done, len - done);
      std::memcpy(body.data() + at + done, body.data() + at, step);
      done += step;
    }
  }
  return body;
}

// The bodies are made in bulk; they must be the byte-wise pattern, whose high part keeps
// a lost or repeated block from matching.
TEST(HttpSvrProxyPattern, BulkBodyIsTheByteWisePattern) {
  struct Case {
    size_t size, mul;
    int shift;
  };
  for (const Case c : {Case{1, 13, 10}, Case{300, 13, 10}, Case{5'000, 17, 12}, Case{70'001, 29, 11}, Case{20'000, 3, 4}}) {
    const std::string body = patterned_body(c.size, c.mul, c.shift);
    ASSERT_EQ(body.size(), c.size);
    size_t bad = c.size;
    for (size_t i = 0; i < c.size && bad == c.size; ++i) {
      if (body[i] != static_cast<char>(i * c.mul + (i >> c.shift))) bad = i;
    }
    EXPECT_EQ(bad, c.size) << c.size << " " << c.mul << " " << c.shift;
  }
}

// A browser's request for a function route of the relay.
std::string route_request(int port, const std::string& name) {
  return "GET /@func/" + name + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

TEST(HttpSvrProxy, HttpUplinkRelaysTheFarAnswerAndEndsWithIt) {
  testing::NginxPeer nginx;
  if (!nginx.ok()) GTEST_SKIP() << "nginx did not start";
  const std::string body = patterned_body(2'000'000, 13, 10);
  nginx.put("big.bin", body);
  const std::string far = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/big.bin";
  testing::ManualClock clock;
  RouteRelay relay([&](const std::string&, const std::string&, const std::string&) {
    // An empty line in header text never ends the far request's head early.
    return TYQ_Http_proxy_connector::CreateHttpUplink("get", far, "", "X-A: 1\r\n\r\nGET /smuggled HTTP/1.1");
  });
  ASSERT_GT(relay.port(), 0);
  const UniqueFd fd(testing::connect_loopback(relay.port()));
  ASSERT_GE(fd.get(), 0);
  const std::string req = "GET /@func/proxy HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(relay.port()) + "\r\n\r\n";
  ASSERT_TRUE(write_all(fd.get(), req.data(), req.size()));
  // nginx closes after its answer: the relay ends then. The test clock stands still, so
  // no silence rule could end it instead.
  const std::string raw = testing::read_n(fd.get(), SIZE_MAX);
  EXPECT_TRUE(testing::sees_eof(fd.get(), 0)) << "the browser's connection stayed open";
  const size_t end = raw.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  // The web server adds only the route policy after the far status line.
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\nContent-Security-Policy: sandbox allow-scripts allow-forms\r\n"
                              "Server: nginx"))
      << raw.substr(0, 120);
  EXPECT_NE(raw.substr(0, end).find("\r\nContent-Length: 2000000"), std::string::npos);
  EXPECT_TRUE(raw.substr(end + 4) == body) << raw.size();
}

// The far client's 12,000 ms without bytes end the uplink (before the connector's own
// 15,000 ms rule could); the browser's bytes, which this uplink drops, never extend it.
TEST(HttpSvrProxy, AFarServerSilentForTwelveSecondsEndsTheHttpUplinkWhateverTheBrowserSends) {
  struct Case {
    const char* name;
    std::string answer;        // what the far server sends, then keeps its connection open
    bool browser_talks;        // the browser sends a byte every 3,000 ms meanwhile
  };
  const Case cases[] = {
      {"keep-alive after an answer", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false},
      {"never answers, browser silent", "", false},
      {"never answers, browser talks", "", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    http_cli_peer::RawServer srv;
    ASSERT_GE(srv.lfd, 0);
    testing::ManualClock clock;
    std::shared_ptr<IHttp_Uplink_Proxy> up = TYQ_Http_proxy_connector::CreateHttpUplink(
        "get", "http://127.0.0.1:" + std::to_string(srv.port()) + "/k", "", "");
    auto* c = static_cast<TYQ_Http_proxy_connector*>(up.get());
    std::atomic<bool> accepted{false};
    std::thread acceptor([&] { accepted = srv.accept_request(); });
    EXPECT_EQ(up->Poll(), 0);
    const bool in = testing::wait_for([&] {
      up->Poll();
      return accepted.load();
    });
    acceptor.join();
    ASSERT_TRUE(in);
    if (!k.answer.empty()) {
      write_all(srv.fd, k.answer.data(), k.answer.size());
      ASSERT_TRUE(testing::wait_for([&] { return up->Poll() == static_cast<int32_t>(k.answer.size()); }));
      std::string got(64, '\0');
      got.resize(static_cast<size_t>(up->Read_Data(0, got.data(), 64)));
      EXPECT_EQ(got, k.answer);
    }
    for (int t = 0; t < 4; ++t) {
      clock.advance(3000);
      if (k.browser_talks) {
        EXPECT_EQ(up->Write_Data("x", 1), 0);
      }
      for (int i = 0; i < 3; ++i) up->Poll();
      EXPECT_EQ(c->state(), TYQ_Proxy_Connector_State::kRunning) << "at " << (t + 1) * 3000;
    }
    clock.advance(1);
    up->Poll();
    EXPECT_EQ(c->state(), TYQ_Proxy_Connector_State::kDone);
    EXPECT_EQ(up->Poll(), -1);
  }
}

// Header text from the page with an empty line, a bare CR or a NUL: the far request carries
// only whole "name: value" lines, so nginx logs one request per fetch and never the one
// hidden after the break.
TEST(HttpSvrProxy, HeaderTextNeverCarriesASecondRequestToTheFarServer) {
  testing::TempDir logs;
  const std::string log = logs / "access.log";
  testing::NginxPeer nginx("access_log " + log + ";");
  if (!nginx.ok()) GTEST_SKIP() << "nginx did not start";
  nginx.put("page.txt", "the page");
  nginx.put("smuggled", "should never be asked for");
  const std::string hidden = "GET /smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive";
  // Each asks for a kept connection first, so a break that reached nginx would have it
  // read the hidden request after answering.
  const std::string keep = "Connection: keep-alive\r\nX-A: 1";
  const std::string texts[] = {
      keep + "\r\n\r\n" + hidden,
      keep + "\n\n" + hidden,
      keep + "\r\r\n" + hidden,
      keep + std::string("\0\r\n\r\n", 5) + hidden,
      keep + "\r\n\r\n" + hidden + "\r\n\r\n",
  };
  for (const std::string& text : texts) {
    std::shared_ptr<IHttp_Uplink_Proxy> up = TYQ_Http_proxy_connector::CreateHttpUplink(
        "get", "http://127.0.0.1:" + std::to_string(nginx.port()) + "/page.txt", "", text);
    std::string got;
    std::string buf(4096, '\0');
    ASSERT_TRUE(testing::wait_for([&] {
      const int32_t n = up->Poll();
      if (n > 0) got.append(buf.data(), static_cast<size_t>(up->Read_Data(0, buf.data(), 4096)));
      return n < 0;
    }));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got.substr(0, 40);
    EXPECT_TRUE(got.ends_with("\r\n\r\nthe page")) << got;
  }
  const size_t n = std::size(texts);
  // nginx writes a request's line once it has answered it.
  ASSERT_TRUE(testing::wait_for([&] {
    const std::string l = testing::read_file(log).value_or("");
    return static_cast<size_t>(std::count(l.begin(), l.end(), '\n')) >= n;
  }));
  const std::string l = testing::read_file(log).value_or("");
  EXPECT_EQ(l.find("smuggled"), std::string::npos) << l;
  EXPECT_EQ(static_cast<size_t>(std::count(l.begin(), l.end(), '\n')), n) << l;
}

TEST(HttpSvrProxy, ASlowBrowserHoldsTheFarServerBack) {
  testing::NginxPeer nginx;
  if (!nginx.ok()) GTEST_SKIP() << "nginx did not start";
  const std::string body = patterned_body(6'000'000, 17, 12);
  nginx.put("six.bin", body);
  std::shared_ptr<IHttp_Uplink_Proxy> up = TYQ_Http_proxy_connector::CreateHttpUplink(
      "get", "http://127.0.0.1:" + std::to_string(nginx.port()) + "/six.bin", "", "");
  auto* c = static_cast<TYQ_Http_proxy_connector*>(up.get());
  up->Poll();
  ASSERT_TRUE(testing::wait_for([&] { return up->Poll() > TYQ_Proxy_Connector_Base::kOutBufHighWater; }));
  // Nobody reads: polls go on, the waiting bytes do not grow past one read step more.
  int32_t peak = 0;
  for (int i = 0; i < 100; ++i) {
    peak = std::max(peak, up->Poll());
    testing::wait_for([] { return false; }, std::chrono::milliseconds(1));
  }
  EXPECT_LE(peak, TYQ_Proxy_Connector_Base::kOutBufHighWater + TYQ_super_tcp_socket::kReadStepLimit);
  // Then the browser reads it all.
  std::string got;
  std::string buf(65536, '\0');
  ASSERT_TRUE(testing::wait_for([&] {
    const int32_t n = up->Poll();
    if (n > 0) got.append(buf.data(), static_cast<size_t>(up->Read_Data(0, buf.data(), 65536)));
    return n < 0;
  }));
  EXPECT_EQ(c->state(), TYQ_Proxy_Connector_State::kDone);
  const size_t end = got.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_TRUE(got.substr(end + 4) == body) << got.size();
}

// The relay's socket-to-socket path: a browser that stops reading leaves at most a pipe's
// worth waiting, the far socket unread (out_buf and the far client's buffer stay empty),
// and when it reads again every byte arrives once and in order, including bytes that
// took the buffered path while the pipe was empty.
TEST(HttpSvrProxy, SplicedBytesWaitInABoundedPipeAndKeepTheirOrder) {
  testing::NginxPeer nginx;
  if (!nginx.ok()) GTEST_SKIP() << "nginx did not start";
  const std::string body = patterned_body(8'000'000, 29, 11);
  nginx.put("eight.bin", body);
  // The browser's connection: out is the relay's end, in the browser's, both buffers small.
  sockaddr_in a{};
  const UniqueFd lis(testing::bind_loopback(SOCK_STREAM, a));
  ASSERT_GE(lis.get(), 0);
  ASSERT_EQ(::listen(lis.get(), 1), 0);
  const UniqueFd in(testing::connect_loopback(ntohs(a.sin_port)));
  ASSERT_GE(in.get(), 0);
  const UniqueFd out(::accept4(lis.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  ASSERT_GE(out.get(), 0);
  const int small = 65'536;
  ::setsockopt(out.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(in.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

  std::shared_ptr<IHttp_Uplink_Proxy> up = TYQ_Http_proxy_connector::CreateHttpUplink(
      "get", "http://127.0.0.1:" + std::to_string(nginx.port()) + "/eight.bin", "", "");
  auto* c = static_cast<TYQ_Http_proxy_connector*>(up.get());
  // One relay round as the server core runs it: the pipe only while nothing is queued
  // before it, then the buffered bytes (written here as the core's output would be).
  std::string pending;
  int64_t spliced = 0;
  auto round = [&] {
    if (pending.empty()) spliced += c->splice_to(out.get(), TYQ_WS_Conn::kRelayRoundStop);
    const int32_t n = up->Poll();
    std::string buf(65'536, '\0');
    if (n > 0) pending.append(buf.data(), static_cast<size_t>(up->Read_Data(0, buf.data(), 65'536)));
    if (!pending.empty()) {
      const ssize_t w = ::send(out.get(), pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) pending.erase(0, static_cast<size_t>(w));
    }
    return n;
  };
  // Nobody reads: the pipe fills, and then nothing more is taken from the far server.
  ASSERT_TRUE(testing::wait_for([&] {
    round();
    return c->splice_pending() > 0 && pending.empty();
  }));
  for (int i = 0; i < 50; ++i) {
    round();
    EXPECT_LE(c->splice_pending(), 2 * TYQ_Http_proxy_connector::kPipeBytes);
    EXPECT_EQ(c->out_buf.DataLength(), 0);
    EXPECT_EQ(c->uplink->Socket->in_buf().DataLength(), 0);
    testing::wait_for([] { return false; }, std::chrono::milliseconds(2));
  }
  // The browser reads it all.
  std::string got;
  std::string buf(65'536, '\0');
  bool ended = false;
  ASSERT_TRUE(testing::wait_for([&] {
    if (!ended) ended = round() < 0 && pending.empty();
    const ssize_t r = ::recv(in.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (r > 0) got.append(buf.data(), static_cast<size_t>(r));
    return ended && r <= 0;
  }));
  EXPECT_GT(spliced, 0);
  const size_t end = got.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_TRUE(got.substr(end + 4) == body) << got.size();
}

// A far connection that asked for kFarRecvBuf before it connected: the buffer and the
// window scale it agreed show it.
void expect_far_buffer(int fd) {
  int bytes = 0;
  socklen_t len = sizeof bytes;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, &len), 0);
  // The kernel reports twice what was set: the client's own setting reads 131,072.
  EXPECT_GT(bytes, 2 * 65'536);
  tcp_info ti{};
  len = sizeof ti;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len), 0);
  EXPECT_GE(int64_t{65'535} << ti.tcpi_rcv_wscale, TYQ_Proxy_Connector_Base::kFarRecvBuf)
      << "window scale " << int{ti.tcpi_rcv_wscale};
}

// The far client's own 64 KiB receive buffer would let nginx send only that much per
// round trip; the relay's far connection takes more. It must ask before it connects: the
// window scale agreed then bounds the window for good (a scale of 1, from the client's own
// buffer, holds it at 128 KiB however large the buffer grows afterwards).
TEST(HttpSvrProxy, TheFarConnectionReceivesMoreThanTheClientsOwnBuffer) {
  testing::NginxPeer nginx;
  if (!nginx.ok()) GTEST_SKIP() << "nginx did not start";
  nginx.put("one.bin", std::string(300'000, 'x'));
  std::shared_ptr<IHttp_Uplink_Proxy> up = TYQ_Http_proxy_connector::CreateHttpUplink(
      "get", "http://127.0.0.1:" + std::to_string(nginx.port()) + "/one.bin", "", "");
  auto* c = static_cast<TYQ_Http_proxy_connector*>(up.get());
  int fd = -1;
  int32_t polled = 0;
  int32_t status = -1;
  ASSERT_TRUE(testing::wait_for([&] {
    up->Poll();
    TYQ_super_tcp_socket* s = c->uplink->Socket.get();
    status = s ? s->Socket_Connect_Status() : -1;
    if (status == TYQ_tcp_Socket_base::kStateConnected) fd = s->socketHandle();
    polled = up->Poll();
    return fd >= 0 && polled > 0;
  })) << "descriptor " << fd << ", connection state " << status << ", last poll " << polled
      << ", nginx's log: " << nginx.error_log();
  expect_far_buffer(fd);
}

TEST(HttpSvrProxy, TheWebSocketFarConnectionReceivesMoreThanTheClientsOwnBuffer) {
  std::string missing;
  std::unique_ptr<testing::Child> far = ws_test_servers::start("python", &missing);
  if (!far) GTEST_SKIP() << missing;
  const int far_port = testing::read_port_after(*far, "");
  ASSERT_GT(far_port, 0);
  std::shared_ptr<IHttp_Uplink_Proxy> up = TYQ_webSocket_proxy_connector::CreateWsUplink(
      "ws://127.0.0.1:" + std::to_string(far_port) + "/", "",
      "GET /@func/ws HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  auto* c = static_cast<TYQ_webSocket_proxy_connector*>(up.get());
  int fd = -1;
  // Connected once the far server's answer has come through.
  ASSERT_TRUE(testing::wait_for([&] {
    if (up->Poll() <= 0) return false;
    TYQ_super_tcp_socket* s = c->uplink->socket();
    if (s) fd = s->socketHandle();
    return fd >= 0;
  }));
  expect_far_buffer(fd);
}

// A browser's small message, masked as a browser sends it.
std::string browser_frame(std::string text) {
  TYQ_WS_Data_Frame f;
  ws_frame_init_send(f);
  f.opcode = ws_op_text;
  f.data = reinterpret_cast<uint8_t*>(text.data());
  f.len = static_cast<int64_t>(text.size());
  Tfifo_Mem_stream out;
  if (ws_frame_encode(f, out) <= 0) return "";
  return std::string(out.asString(0).view());
}

// A far server that answers nothing to a message acknowledges it only when its delayed
// ACK runs out (40 ms and more). The browser's next message must leave at once all the
// same: a socket holding small writes back until the last one is acknowledged (Nagle's
// rule) keeps it in its queue until then.
TEST(HttpSvrProxy, AWebSocketMessageLeavesAtOnceWhileTheFarServerHoldsItsAck) {
  sockaddr_in a{};
  UniqueFd listener(testing::bind_loopback(SOCK_STREAM, a));
  ASSERT_GE(listener.get(), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  std::shared_ptr<IHttp_Uplink_Proxy> up = TYQ_webSocket_proxy_connector::CreateWsUplink(
      "ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/", "",
      "GET /@func/ws HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  auto* c = static_cast<TYQ_webSocket_proxy_connector*>(up.get());
  EXPECT_EQ(up->Poll(), 0);
  pollfd lp{listener.get(), POLLIN, 0};
  ASSERT_EQ(poll_retry(&lp, 1, 20'000), 1) << "the uplink never dialled";
  UniqueFd far(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(far.get(), 0);
  // The uplink finishes its connect and sends the browser's head as it is polled.
  std::string head;
  ASSERT_TRUE(testing::wait_for([&] {
    up->Poll();
    char buf[4096];
    pollfd p{far.get(), POLLIN, 0};
    if (poll_retry(&p, 1, 0) == 1) {
      const ssize_t r = read_some(far.get(), buf, sizeof buf);
      if (r > 0) head.append(buf, static_cast<size_t>(r));
    }
    return head.find("\r\n\r\n") != std::string::npos;
  })) << head;
  const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
  ASSERT_TRUE(write_all(far.get(), answer.data(), answer.size()));
  ASSERT_TRUE(testing::wait_for([&] { return up->Poll() > 0; }));
  // From here on the far end acknowledges what it receives only with its delayed ACK.
  const int off = 0;
  ASSERT_EQ(::setsockopt(far.get(), IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off), 0);
  const std::string first = browser_frame("first"), second = browser_frame("second");
  ASSERT_EQ(up->Write_Data(first.data(), static_cast<int32_t>(first.size())), static_cast<int32_t>(first.size()));
  ASSERT_EQ(testing::read_n(far.get(), first.size()), first);
  ASSERT_EQ(up->Write_Data(second.data(), static_cast<int32_t>(second.size())), static_cast<int32_t>(second.size()));
  EXPECT_EQ(testing::unsent_bytes(c->uplink->socket()->socketHandle()), 0);
  EXPECT_EQ(testing::read_n(far.get(), second.size()), second);
}

// A far server that has a request's head but not all of its body answers nothing yet, so
// it acknowledges what came only when its delayed ACK runs out (40 ms and more). Once the
// uplink has handed the request to its socket, none of it may wait there for that ACK:
// neither a small body, which leaves with the head in one write, nor the last part of a
// body that takes several writes (Nagle's rule holds back a short write while an earlier
// short one is unacknowledged).
TEST(HttpSvrProxy, AnHttpRequestLeavesWholeWhileTheFarServerHoldsItsAck) {
  for (const testing::THeld_Ack_Body& k : testing::kHeldAckBodies) {
    SCOPED_TRACE(k.name);
    sockaddr_in a{};
    UniqueFd listener(testing::bind_loopback(SOCK_STREAM, a));
    ASSERT_GE(listener.get(), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    const std::string body = patterned_body(k.size, 7, 5);
    std::shared_ptr<IHttp_Uplink_Proxy> up = TYQ_Http_proxy_connector::CreateHttpUplink(
        "post", "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/in", body,
        "Content-Type: application/octet-stream");
    auto* c = static_cast<TYQ_Http_proxy_connector*>(up.get());
    EXPECT_EQ(up->Poll(), 0);
    // The uplink writes once a step sees its connect done, so nothing came yet.
    UniqueFd far(testing::accept_holding_acks(listener.get()));
    ASSERT_GE(far.get(), 0);
    TYQ_super_tcp_socket* s = c->uplink->Socket.get();
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(testing::wait_for([&] {
      up->Poll();
      return c->uplink->Header_Have_Sent() && s->DataIn_Send_Buffer_Size() == 0;
    }));
    EXPECT_EQ(testing::unsent_bytes(s->socketHandle()), 0);
    const std::string head = testing::read_request_head(far.get());
    EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << head;
    EXPECT_TRUE(testing::read_n(far.get(), body.size()) == body);
  }
}

TEST(HttpSvrProxy, WebSocketUplinkBridgesABrowserToAFarServer) {
  std::string missing;
  std::unique_ptr<testing::Child> far = ws_test_servers::start("python", &missing);
  if (!far) GTEST_SKIP() << missing;
  const int far_port = testing::read_port_after(*far, "");
  ASSERT_GT(far_port, 0);
  RouteRelay relay([&](const std::string&, const std::string&, const std::string& headers) {
    return TYQ_webSocket_proxy_connector::CreateWsUplink("ws://127.0.0.1:" + std::to_string(far_port) + "/", "",
                                                         headers);
  });
  ASSERT_GT(relay.port(), 0);
  // The browser: python3-websockets checks the far server's accept value against its own
  // key, so an echo proves the key went through and the 101 came back unchanged.
  const char* browser = R"(
import asyncio, sys, websockets
async def main(port):
    async with websockets.connect("ws://127.0.0.1:%d/@func/ws" % port, max_size=None, compression=None) as ws:
        for m in ("hello", bytes(range(256)) * 273 + b"end"):
            await ws.send(m)
            got = await ws.recv()
            if got != m:
                print("BAD", len(got))
                return
        print("OK")
asyncio.run(main(int(sys.argv[1])))
)";
  const testing::CommandResult r =
      testing::run_command({"/usr/bin/python3", "-c", browser, std::to_string(relay.port())});
  EXPECT_EQ(r.output, "OK\n");
  EXPECT_EQ(r.exit_code, 0);
}

TEST(HttpSvrProxy, WebSocketUplinkEndsAfterFifteenSecondsWithoutBytesEitherWay) {
  std::string missing;
  std::unique_ptr<testing::Child> far = ws_test_servers::start("python", &missing);
  if (!far) GTEST_SKIP() << missing;
  const int far_port = testing::read_port_after(*far, "");
  ASSERT_GT(far_port, 0);
  testing::ManualClock clock;
  // The browser's head: the sample key of RFC 6455, whose accept value is known.
  std::shared_ptr<IHttp_Uplink_Proxy> up = TYQ_webSocket_proxy_connector::CreateWsUplink(
      "ws://127.0.0.1:" + std::to_string(far_port) + "/", "",
      "GET /@func/ws HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nCookie: a=b\r\n\r\n");
  auto* c = static_cast<TYQ_webSocket_proxy_connector*>(up.get());
  EXPECT_EQ(up->Poll(), 0);
  ASSERT_TRUE(testing::wait_for([&] { return up->Poll() > 0; }));
  std::string got(4096, '\0');
  got.resize(static_cast<size_t>(up->Read_Data(0, got.data(), 4096)));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 101")) << got;
  EXPECT_NE(got.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << "the far server saw the browser's key";
  // Only the browser speaks (a pong the far server leaves unanswered): still alive.
  clock.advance(14000);
  TYQ_WS_Data_Frame f;
  ws_frame_init_send(f);
  f.opcode = ws_op_pong;
  uint8_t x = 'x';
  f.data = &x;
  f.len = 1;
  Tfifo_Mem_stream frame;
  ASSERT_GT(ws_frame_encode(f, frame), 0);
  const ByteString bytes = frame.asString(0);
  EXPECT_EQ(up->Write_Data(bytes.data(), static_cast<int32_t>(bytes.size())), static_cast<int32_t>(bytes.size()));
  clock.advance(2000);
  up->Poll();
  EXPECT_EQ(c->state(), TYQ_Proxy_Connector_State::kRunning);
  // 15,000 ms after the browser's last bytes, with nothing from the far side either.
  clock.advance(13001);
  up->Poll();
  EXPECT_EQ(c->state(), TYQ_Proxy_Connector_State::kDone);
  EXPECT_EQ(up->Poll(), -1);
}

// The socket of this process at the other end of the loopback connection fd (the relay's
// side of the browser's connection), or -1.
int far_end_in_process(int fd) {
  sockaddr_in own{}, peer{};
  socklen_t len = sizeof own;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) != 0) return -1;
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return -1;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (const dirent* e = ::readdir(dir)) {
    const int n = std::atoi(e->d_name);
    if (n <= 0 || n == fd) continue;
    sockaddr_in a{}, b{};
    socklen_t la = sizeof a, lb = sizeof b;
    if (::getsockname(n, reinterpret_cast<sockaddr*>(&a), &la) != 0 || a.sin_family != AF_INET) continue;
    if (::getpeername(n, reinterpret_cast<sockaddr*>(&b), &lb) != 0) continue;
    if (a.sin_port == peer.sin_port && a.sin_addr.s_addr == peer.sin_addr.s_addr && b.sin_port == own.sin_port &&
        b.sin_addr.s_addr == own.sin_addr.s_addr) {
      found = n;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Sets a socket buffer size and returns what the kernel will hold (it reports the doubled
// figure it accounts with), or -1.
int set_socket_buffer(int fd, int option, int bytes) {
  if (::setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes) != 0) return -1;
  int held = 0;
  socklen_t len = sizeof held;
  return ::getsockopt(fd, SOL_SOCKET, option, &held, &len) == 0 ? held : -1;
}

TEST(HttpSvrProxy, AReaderPausedTwoSecondsThroughTheRelayKeepsMemoryFlat) {
  testing::NginxPeer nginx;
  if (!nginx.ok()) GTEST_SKIP() << "nginx did not start";
  const std::string body = patterned_body(24'000'000, 29, 14);
  nginx.put("big.bin", body);
  const std::string far = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/big.bin";
  std::shared_ptr<Watched> up;
  RouteRelay relay([&](const std::string&, const std::string&, const std::string&) {
    up = std::make_shared<Watched>(TYQ_Http_proxy_connector::CreateHttpUplink("get", far, "", ""));
    return up;
  });
  ASSERT_GT(relay.port(), 0);
  const int64_t heap_before = testing::heap_in_use();
  const UniqueFd fd(testing::connect_loopback(relay.port()));
  ASSERT_GE(fd.get(), 0);
  // The kernel's buffers on the browser's connection are given fixed sizes at both ends
  // (a set size is never grown by the kernel's own tuning), so what they may still take
  // from the relay during the pause has a known bound.
  int relay_fd = -1;
  ASSERT_TRUE(testing::wait_for([&] { return (relay_fd = far_end_in_process(fd.get())) >= 0; }));
  const int browser_rcvbuf = set_socket_buffer(fd.get(), SO_RCVBUF, 128 << 10);
  const int relay_sndbuf = set_socket_buffer(relay_fd, SO_SNDBUF, 128 << 10);
  ASSERT_GT(browser_rcvbuf, 0);
  ASSERT_GT(relay_sndbuf, 0);
  const std::string req = route_request(relay.port(), "proxy");
  ASSERT_TRUE(write_all(fd.get(), req.data(), req.size()));
  // The browser reads nothing: the relay's output fills past its pause mark, so the relay
  // stops taking bytes, then the connector's out_buf past its high water, so the connector
  // stops reading the far socket.
  ASSERT_TRUE(testing::wait_for([&] {
    return up && relay.relay_output() > TYQ_WS_Conn::kRelayPauseAbove &&
           up->inner<TYQ_Http_proxy_connector>()->out_buf.DataLength() > TYQ_Proxy_Connector_Base::kOutBufHighWater;
  }));
  auto* conn = up->inner<TYQ_Http_proxy_connector>();
  const int64_t rss0 = testing::resident_bytes();
  const int64_t heap0 = testing::heap_in_use();
  const int64_t fetched0 = up->fetched.load();
  const int32_t out0 = relay.relay_output();
  int64_t rss_peak = rss0, heap_peak = heap0;
  int32_t out_peak = 0, buf_peak = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) {
    out_peak = std::max(out_peak, relay.relay_output());
    buf_peak = std::max(buf_peak, conn->out_buf.DataLength());
    rss_peak = std::max(rss_peak, testing::resident_bytes());
    heap_peak = std::max(heap_peak, testing::heap_in_use());
    testing::wait_for([] { return false; }, std::chrono::milliseconds(20));
  }
  EXPECT_LE(out_peak, TYQ_WS_Conn::kRelayPauseAbove + TYQ_WS_Conn::kRelayPiece);
  EXPECT_LE(buf_peak, TYQ_Proxy_Connector_Base::kOutBufHighWater + TYQ_super_tcp_socket::kReadStepLimit);
  // While the browser sleeps the relay takes from the uplink only what its own output and
  // the connection's two kernel buffers still had room for when the pause began (far less
  // than the body's remaining megabytes), and the process does not grow (resident bytes
  // move by the sampling's own garbage only).
  const int64_t room = std::max<int64_t>(0, TYQ_WS_Conn::kRelayPauseAbove + TYQ_WS_Conn::kRelayPiece - out0) +
                       browser_rcvbuf + relay_sndbuf;
  EXPECT_LE(up->fetched.load() - fetched0, room) << "relay output at the pause " << out0;
  EXPECT_LE(heap_peak - heap0, 256 << 10) << "heap at the pause " << heap0;
  EXPECT_LE(rss_peak - rss0, 4 << 20) << "resident at the pause " << rss0;
  // The relay's output, out_buf and their spare room (about 11 MiB under the address
  // sanitizer): well short of the body.
  EXPECT_LT(heap_peak - heap_before, static_cast<int64_t>(body.size()) - (4 << 20)) << "heap before " << heap_before;
  std::cout << "held while paused: heap " << (heap_peak - heap_before) << ", output " << out_peak << ", out_buf "
            << buf_peak << ", taken " << (up->fetched.load() - fetched0) << " of room " << room << "; resident "
            << rss0 << " to " << rss_peak << "\n";
  // Then it reads it all.
  const std::string raw = testing::read_n(fd.get(), SIZE_MAX);
  const size_t end = raw.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_TRUE(raw.substr(end + 4) == body) << raw.size();
}

TEST(HttpSvrProxy, AnIdleRelayIsPolledOnlyAFewTimes) {
  http_cli_peer::RawServer srv;
  ASSERT_GE(srv.lfd, 0);
  std::shared_ptr<Watched> up;
  RouteRelay relay([&](const std::string&, const std::string&, const std::string&) {
    up = std::make_shared<Watched>(TYQ_Http_proxy_connector::CreateHttpUplink(
        "get", "http://127.0.0.1:" + std::to_string(srv.port()) + "/slow", "", ""));
    return up;
  });
  ASSERT_GT(relay.port(), 0);
  std::atomic<bool> accepted{false};
  std::thread acceptor([&] { accepted = srv.accept_request(); });
  const UniqueFd fd(testing::connect_loopback(relay.port()));
  ASSERT_GE(fd.get(), 0);
  const std::string req = route_request(relay.port(), "proxy");
  ASSERT_TRUE(write_all(fd.get(), req.data(), req.size()));
  acceptor.join();
  ASSERT_TRUE(accepted.load());
  ASSERT_TRUE(testing::wait_for([&] { return up && up->polls.load() > 0; }));
  // The far server has the request and says nothing: the relay sleeps on the far socket
  // and the uplink's due time 12 s away. A 10 ms back-off would poll about 100 times here.
  const int before = up->polls.load();
  testing::wait_for([] { return false; }, std::chrono::milliseconds(1000));
  EXPECT_LE(up->polls.load() - before, 5);
  // The far answer wakes it at once.
  const std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nlate";
  ASSERT_TRUE(write_all(srv.fd, answer.data(), answer.size()));
  close_fd(srv.fd);
  srv.fd = -1;
  EXPECT_EQ(testing::read_n(fd.get(), SIZE_MAX),
            "HTTP/1.0 200 OK\r\nContent-Security-Policy: sandbox allow-scripts allow-forms\r\nContent-Length: 4\r\n\r\nlate");
}

// The core's proxyLink from a hook: a GET without post data, a POST with it, the header
// text passed on; the far answer reaches the browser as it came.
TEST(HttpSvrProxy, CoreProxyLinkFetchesWithGetOrPost) {
  struct Case {
    std::string post;
    std::string want_line;
  };
  const Case cases[] = {{"", "GET /far?q=1 HTTP/1.0"}, {"a=1&b=two", "POST /far?q=1 HTTP/1.0"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.want_line);
    http_cli_peer::RawServer srv;
    ASSERT_GE(srv.lfd, 0);
    const std::string far = "http://127.0.0.1:" + std::to_string(srv.port()) + "/far?q=1";
    TYQ_New_HTTP_Server svr;
    svr.SetBind_host("127.0.0.1");
    svr.on_http_exec = [&](THttp_Request&, Thttp_Response& rs) {
      rs.AutoResponse = false;
      static_cast<TYQ_WS_http_Response&>(rs).ws_conn()->proxyLink(far, "X-From-Page: yes", k.post);
    };
    svr.SetActive(true);
    ASSERT_TRUE(svr.Active());
    // The far server: the request head and body it got, then an answer and the close.
    std::string seen;
    std::thread far_side([&] {
      pollfd p{srv.lfd, POLLIN, 0};
      if (poll_retry(&p, 1, 20'000) != 1) return;
      srv.fd = ::accept4(srv.lfd, nullptr, nullptr, SOCK_CLOEXEC);
      while (seen.find("\r\n\r\n") == std::string::npos) {
        const std::string more = testing::read_n(srv.fd, 1);
        if (more.empty()) return;
        seen += more;
      }
      seen += testing::read_n(srv.fd, k.post.size());
      const std::string answer = "HTTP/1.0 200 OK\r\nX-Far: 1\r\n\r\nfar body";
      write_all(srv.fd, answer.data(), answer.size());
      close_fd(srv.fd);
      srv.fd = -1;
    });
    const UniqueFd fd(testing::connect_loopback(svr.Listen_port()));
    ASSERT_GE(fd.get(), 0);
    const std::string req = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_TRUE(write_all(fd.get(), req.data(), req.size()));
    const std::string got = testing::read_n(fd.get(), SIZE_MAX);
    far_side.join();
    svr.SetActive(false);
    EXPECT_EQ(got, "HTTP/1.0 200 OK\r\nX-Far: 1\r\n\r\nfar body");
    EXPECT_TRUE(seen.starts_with(k.want_line + "\r\n")) << seen;
    EXPECT_NE(seen.find("\r\nX-From-Page: yes\r\n"), std::string::npos) << seen;
    EXPECT_TRUE(seen.ends_with("\r\n\r\n" + k.post)) << seen;
    if (!k.post.empty()) {
      EXPECT_NE(seen.find("\r\nContent-Length: " + std::to_string(k.post.size()) + "\r\n"), std::string::npos) << seen;
    }
  }
}

// A node ws echo server that prints its port, then for each handshake a line
// "key|cookie|head" (the request's key and cookie, the hex of the exact 101 head it sends,
// which carries a header of its own).
const char* kNodeFarServer = R"(
const WebSocket = require('ws');
const wss = new WebSocket.Server({ host: '127.0.0.1', port: 0 }, () => console.log(wss.address().port));
wss.on('headers', (headers, req) => {
  headers.push('X-Far-Server: node ws');
  const head = headers.join('\r\n') + '\r\n\r\n';
  console.log([req.headers['sec-websocket-key'] || '', req.headers['cookie'] || '',
               Buffer.from(head).toString('hex')].join('|'));
});
wss.on('connection', (ws) => ws.on('message', (data, binary) => ws.send(data, { binary })));
)";

std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// A browser on the relay's page "/" (for chromium) or at its port: what it reports.
struct Browser {
  const char* name;
  const char* cookie;  // the cookie it sends with the upgrade
  std::function<std::string(int port, const std::string& root, const std::function<std::string()>& report)> run;
};

std::string run_chromium(int port, const std::string& root, const std::function<std::string()>& report) {
  if (!testing::program_on_path("chromium-headless-shell")) return "skip: chromium-headless-shell missing";
  testing::write_file(root + "/index.html",
                      "<!doctype html><html><body><script>\n"
                      // Written through the cookie store, which answers once the browser's
                      // network side holds it: a document.cookie write reaches that side on a
                      // channel of its own, and under load the WebSocket opened next (through
                      // the browser process) sometimes got there first and went without it.
                      "cookieStore.set('relay', 'chromium-1').then(() => {\n"
                      "const ws = new WebSocket('ws://' + location.host + '/@func/ws');\n"
                      "ws.binaryType = 'arraybuffer';\n"
                      "const big = new Uint8Array(70000);\n"
                      "for (let i = 0; i < big.length; i++) big[i] = (i * 7 + (i >> 9)) & 255;\n"
                      "const got = [];\n"
                      "const report = (t) => fetch('/@func/report?' + encodeURIComponent(t));\n"
                      "ws.onopen = () => { ws.send('hello through the relay'); ws.send(big); };\n"
                      "ws.onerror = () => report('error');\n"
                      "ws.onmessage = (e) => {\n"
                      "  if (typeof e.data === 'string') { got.push(e.data); } else {\n"
                      "    const a = new Uint8Array(e.data);\n"
                      "    let same = a.length === big.length;\n"
                      "    for (let i = 0; same && i < a.length; i++) same = a[i] === big[i];\n"
                      "    got.push('binary ' + a.length + ' ' + same);\n"
                      "  }\n"
                      "  if (got.length === 2) report(got.join('|'));\n"
                      "};\n"
                      "}, (e) => fetch('/@func/report?' + encodeURIComponent('cookie ' + e)));\n"
                      "</script></body></html>\n");
  testing::TempDir profile;
  // Stopped with its whole process group when the object goes.
  testing::Child browser({"chromium-headless-shell", "--no-sandbox", "--disable-gpu", "--no-first-run",
                          "--disable-background-networking", "--user-data-dir=" + profile.path(),
                          "http://127.0.0.1:" + std::to_string(port) + "/index.html"});
  if (!browser.started()) return "chromium did not start";
  std::string r;
  testing::wait_for([&] { return !(r = report()).empty(); }, std::chrono::seconds(60));
  return r;
}

std::string run_python(int port, const std::string&, const std::function<std::string()>&) {
  const char* client = R"(
import asyncio, sys, websockets
async def main(port):
    async with websockets.connect("ws://127.0.0.1:%d/@func/ws" % port, max_size=None, compression=None,
                                  extra_headers={"Cookie": "relay=python-1"}) as ws:
        got = []
        for m in ("hello through the relay", bytes((i * 7 + (i >> 9)) & 255 for i in range(70000))):
            await ws.send(m)
            r = await ws.recv()
            got.append(r if isinstance(r, str) else "binary %d %s" % (len(r), str(r == m).lower()))
        print("|".join(got), end="")
asyncio.run(main(int(sys.argv[1])))
)";
  return testing::run_command({"/usr/bin/python3", "-c", client, std::to_string(port)}).output;
}

TEST(HttpSvrProxy, BrowsersThroughTheRelayReachANodeWsEchoServerUnchanged) {
  testing::ScopedEnv path("NODE_PATH", "/usr/share/nodejs");
  if (testing::run_command({"node", "-e", "require('ws')"}).exit_code != 0) GTEST_SKIP() << "node-ws missing";
  const Browser browsers[] = {{"chromium", "relay=chromium-1", run_chromium},
                              {"python3-websockets", "relay=python-1", run_python}};
  for (const Browser& b : browsers) {
    SCOPED_TRACE(b.name);
    testing::Child far({"node", "-e", kNodeFarServer}, false);
    const int far_port = std::atoi(far.read_line().c_str());
    ASSERT_GT(far_port, 0);
    testing::TempDir root;
    std::mutex m;
    std::string report, browser_key;
    std::shared_ptr<Watched> up;
    RouteRelay relay(
        [&](const std::string& name, const std::string& params, const std::string& headers) {
          std::lock_guard<std::mutex> g(m);
          if (name == "report") {
            report = params;
            return std::shared_ptr<IHttp_Uplink_Proxy>();
          }
          const size_t k = headers.find("Sec-WebSocket-Key:");
          if (k != std::string::npos) {
            browser_key = headers.substr(k + 18, headers.find('\r', k) - k - 18);
            browser_key.erase(0, browser_key.find_first_not_of(' '));
          }
          up = std::make_shared<Watched>(TYQ_webSocket_proxy_connector::CreateWsUplink(
              "ws://127.0.0.1:" + std::to_string(far_port) + "/", "X-Relay: test", headers));
          return std::static_pointer_cast<IHttp_Uplink_Proxy>(up);
        },
        root.path());
    ASSERT_GT(relay.port(), 0);
    const std::string r = b.run(relay.port(), root.path(), [&] {
      std::lock_guard<std::mutex> g(m);
      return report;
    });
    if (r.starts_with("skip: ")) {
      std::cout << "skipped " << b.name << ": " << r.substr(6) << "\n";
      continue;
    }
    EXPECT_EQ(r, "hello through the relay|binary 70000 true");
    // What the far server saw and sent for the one handshake.
    const std::string line = far.read_line(std::chrono::seconds(5));
    const size_t bar1 = line.find('|'), bar2 = line.rfind('|');
    ASSERT_TRUE(bar1 != std::string::npos && bar2 > bar1) << line;
    std::lock_guard<std::mutex> g(m);
    EXPECT_FALSE(browser_key.empty());
    EXPECT_EQ(line.substr(0, bar1), browser_key);
    EXPECT_EQ(line.substr(bar1 + 1, bar2 - bar1 - 1), b.cookie);
    const std::string head = unhex(line.substr(bar2 + 1));
    EXPECT_NE(head.find("\r\nX-Far-Server: node ws\r\n"), std::string::npos) << head;
    ASSERT_TRUE(up);
    EXPECT_EQ(up->first().substr(0, head.size()), head) << "the browser got another 101";
  }
}

}  // namespace yq_http_svr_proxy_net_test
}  // namespace qelt
