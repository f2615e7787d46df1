// The HTTP and WebSocket uplinks through the local web server on 127.0.0.1: which methods
// and schemes the factories take; nginx's whole answer relayed byte for byte and the
// browser's connection closed as soon as nginx closes; a far server keeping its connection
// ending the uplink 12 s after its last bytes (test clock); a browser that reads nothing holding
// the far server back (what waits stays near 4 MiB); a python3-websockets client bridged
// to a python3-websockets echo server (its own key checked against the far server's
// accept value) with text and 70,000 binary bytes; on the test clock, 15 s without bytes
// either way ends a WebSocket bridge, while the browser's bytes alone keep it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "foundation/posix_io.h"
#include "http/iy_web_svr.h"
#include "http/yq_websocket_common.h"
#include "http_cli_peer.h"
#include "http/yq_http_svr_proxy.h"
#include "support/nginx_peer.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"
#include "support/test_clock.h"
#include "ws_test_servers.h"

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

// The local web server whose route hook hands every call to the uplink make() gives.
class Relay {
 public:
  template <class Make>
  explicit Relay(Make make) {
    web_.on_func_call = [this, make](int32_t handle, const ByteString&, const ByteString&, const ByteString& headers,
                                     int32_t& code) {
      std::shared_ptr<IHttp_Uplink_Proxy> up = make(headers);
      if (!up) return ByteString("no uplink");
      web_.ProxyResponse(handle, up);
      code = TIYM_web_svr::kCodeProxied;
      return ByteString();
    };
    web_.SetActive(true);
  }
  ~Relay() { web_.SetActive(false); }
  int port() const { return web_.Listen_Port(); }

 private:
  TIYM_web_svr web_;
};

TEST(HttpSvrProxy, HttpUplinkRelaysTheFarAnswerAndEndsWithIt) {
  testing::NginxPeer nginx;
  if (!nginx.ok()) GTEST_SKIP() << "nginx did not start";
  std::string body(2'000'000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13 + (i >> 10));
  nginx.put("big.bin", body);
  const std::string far = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/big.bin";
  testing::ManualClock clock;
  Relay relay([&](const ByteString&) {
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
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\nServer: nginx")) << raw.substr(0, 60);
  EXPECT_NE(raw.substr(0, end).find("\r\nContent-Length: 2000000"), std::string::npos);
  EXPECT_TRUE(raw.substr(end + 4) == body) << raw.size();
}

TEST(HttpSvrProxy, AFarServerThatKeepsItsConnectionEndsTheHttpUplinkTwelveSecondsAfterItsLastBytes) {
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
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  write_all(srv.fd, answer.data(), answer.size());
  ASSERT_TRUE(testing::wait_for([&] { return up->Poll() == static_cast<int32_t>(answer.size()); }));
  std::string got(64, '\0');
  got.resize(static_cast<size_t>(up->Read_Data(0, got.data(), 64)));
  EXPECT_EQ(got, answer);
  // The connection stays open: the far client's 12,000 ms of silence end it.
  clock.advance(12000);
  for (int i = 0; i < 3; ++i) up->Poll();
  EXPECT_EQ(c->state(), TYQ_Proxy_Connector_State::kRunning);
  clock.advance(1);
  up->Poll();
  EXPECT_EQ(c->state(), TYQ_Proxy_Connector_State::kDone);
  EXPECT_EQ(up->Poll(), -1);
}

TEST(HttpSvrProxy, ASlowBrowserHoldsTheFarServerBack) {
  testing::NginxPeer nginx;
  if (!nginx.ok()) GTEST_SKIP() << "nginx did not start";
  std::string body(6'000'000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 17 + (i >> 12));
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

TEST(HttpSvrProxy, WebSocketUplinkBridgesABrowserToAFarServer) {
  std::string missing;
  std::unique_ptr<testing::Child> far = ws_test_servers::start("python", &missing);
  if (!far) GTEST_SKIP() << missing;
  const int far_port = testing::read_port_after(*far, "");
  ASSERT_GT(far_port, 0);
  Relay relay([&](const ByteString& headers) {
    return TYQ_webSocket_proxy_connector::CreateWsUplink("ws://127.0.0.1:" + std::to_string(far_port) + "/", "",
                                                         headers.str());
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

}  // namespace yq_http_svr_proxy_net_test
}  // namespace qelt
