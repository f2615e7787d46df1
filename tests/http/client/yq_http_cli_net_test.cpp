// The blocking HTTP/1.1 client against real peers on 127.0.0.1: a scripted python3 peer
// (request bytes echoed back, redirects, chunked UTF-8, slow, short and cut answers),
// python3's http.server answering HTTP/1.0 bodies ended by the close, nginx (keep-alive
// reuse), tinyproxy as a forward proxy, and a raw socket of the test for the time-out on
// the test clock.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/digest/yq_encoder_base64.h"
#include "foundation/system/posix_io.h"
#include "http/client/yq_http_cli.h"
#include "http/client/yq_http_webuploader.h"
#include "http/http_cli_peer.h"
#include "support/nginx_peer.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"
#include "support/test_clock.h"
#include "support/tinyproxy_peer.h"
#include "support/tls_peer.h"
#include "support/wait.h"

namespace qelt {
namespace yq_http_cli_net_test {

using http_cli_peer::RawServer;
using http_cli_peer::ScriptedPeer;

std::string host_of(int port) { return "127.0.0.1:" + std::to_string(port); }

std::string default_head(const std::string& line, int port, const std::string& before = "") {
  return line + before + "host: " + host_of(port) +
         "\r\nconnection: close\r\nAccept: */*\r\nUser-Agent: Mozilla/5.0 (Windows; U; Windows NT 6.1; zh-CN; "
         "rv:1.9.2.13)\r\nAccept-Charset: GB2312,GBK,UTF-8;\r\n";
}

TEST(HttpCliBlocking, RequestBytesGoOutAsTheSystemWritesThem) {
  ScriptedPeer peer;
  ASSERT_GT(peer.port_b(), 0);
  {
    TYQ_http_client c;
    const ByteString got = c.HttpGet(peer.url("/echo?q=1#frag"));
    EXPECT_EQ(c.ResponseCode(), 200);
    EXPECT_TRUE(c.Response.completed);
    EXPECT_EQ(got.str(), default_head("GET /echo?q=1 HTTP/1.1\r\n", peer.port()) + "\r\n");
  }
  {
    // User information becomes Basic credentials and never reaches "host"; the host is
    // the one after the last "@".
    TYQ_http_client c;
    const std::string url = "http://127.0.0.1:1@u%20x:p@127.0.0.1:" + std::to_string(peer.port()) + "/echo";
    const ByteString got = c.HttpGet(url);
    EXPECT_EQ(got.str(), default_head("GET /echo HTTP/1.1\r\n", peer.port(),
                                      "Authorization: Basic " + base64_encode("127.0.0.1:1@u%20x:p").str() + "\r\n") +
                             "\r\n");
    // A header value that would split its line never reaches the wire.
    TYQ_http_client d;
    d.Set_Header("X-Bad", "a\r\nInjected: 1");
    d.Set_Header("X-Good", "b");
    const std::string sent = d.HttpGet(peer.url("/echo")).str();
    EXPECT_EQ(sent.find("Injected"), std::string::npos) << sent;
    EXPECT_NE(sent.find("\r\nX-Good: b\r\n"), std::string::npos) << sent;
    // The credentials belong to that URL only.
    const ByteString again = c.HttpGet(peer.url("/echo"));
    EXPECT_EQ(again.str().find("Authorization"), std::string::npos) << again.str();
  }
  {
    TYQ_http_client c;
    c.setHeaders("X-One: 1\r\nbad line\r\nUser-Agent: mine\r\n");
    const ByteString got = c.HttpPost(peer.url("/echo"), std::string_view("a=1&b=2"));
    EXPECT_EQ(got.str(), "POST /echo HTTP/1.1\r\nX-One: 1\r\nUser-Agent: mine\r\nhost: " + host_of(peer.port()) +
                             "\r\nconnection: close\r\nAccept: */*\r\nAccept-Charset: GB2312,GBK,UTF-8;\r\n"
                             "Content-Length: 7\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\na=1&b=2");
  }
  {
    // A multipart body goes with its length; the content type names no boundary value.
    TYQ_MultiPart_FormDataStream form;
    form.AddFormField("f", "v");
    form.PrepareStreamForDispatch();
    const int64_t size = form.Size();
    std::string body(static_cast<size_t>(size), '\0');
    form.Read(body.data(), static_cast<int32_t>(size));
    TYQ_http_client c;
    const ByteString got = c.HttpPostFile(peer.url("/echo"), form);
    const std::string tail = "Content-Length: " + std::to_string(size) + "\r\n\r\n" + body;
    ASSERT_GT(got.size(), tail.size());
    EXPECT_EQ(got.str().substr(got.size() - tail.size()), tail);
    EXPECT_NE(got.str().find("\r\nContent-Type: multipart/form-data; boundary=\r\n"), std::string::npos) << got.str();
  }
}

// Exposes the request preparation for URLs no test can connect to.
class PrepClient : public TYQ_http_client {
 public:
  bool prep(std::string_view url) { return prepare_request("get", url); }
  const ByteString& peer() const { return f_peer; }
};

TEST(HttpCliBlocking, UrlsGiveTheRequestLineHostAndPeer) {
  struct Case {
    std::string url, line, host, peer, auth;
  } cases[] = {
      {"http://example.org/a b", "GET /a b HTTP/1.1\r\n", "example.org:80", "example.org:80", ""},
      {"https://example.org", "GET / HTTP/1.1\r\n", "example.org:443", "example.org:443", ""},
      {"example.org:8080?x=1", "GET /?x=1 HTTP/1.1\r\n", "example.org:8080", "example.org:8080", ""},
      {"rkhttp://h:0/p", "GET /p HTTP/1.1\r\n", "h:80", "h:80", ""},
      {"http://127.0.0.1:1@example.org/", "GET / HTTP/1.1\r\n", "example.org:80", "example.org:80",
       "Basic " + base64_encode("127.0.0.1:1").str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    PrepClient p;
    ASSERT_TRUE(p.prep(c.url));
    EXPECT_EQ(p.Request.header.str(), c.line);
    EXPECT_EQ(p.Request.list.GetValues("host").str(), c.host);
    EXPECT_EQ(p.peer().str(), c.peer);
    EXPECT_EQ(p.Request.list.GetValues("Authorization").str(), c.auth);
  }
  PrepClient p;
  EXPECT_FALSE(p.prep("ftp://example.org/"));
  EXPECT_FALSE(p.prep("http:///nohost"));
}

TEST(HttpCliBlocking, AnswersByCodeLengthChunksAndCharset) {
  ScriptedPeer peer;
  ASSERT_GT(peer.port_b(), 0);
  struct Case {
    std::string path, body;
    int32_t code;
    bool complete;
    std::string text;  // HttpGetText's
  } cases[] = {
      {"/plain", "plain body", 200, true, "plain body"},
      // Decoded chunks, UTF-8 turned into code page 936 by the charset parameter.
      {"/chunked", "\xBA\xBA\xD7\xD6 and ascii", 200, true, "\xBA\xBA\xD7\xD6 and ascii"},
      {"/slow", std::string(1000, 'A') + std::string(1000, 'B') + std::string(1000, 'C') + std::string(1000, 'D') +
                    std::string(1000, 'E'),
       200, true, ""},
      {"/404", "missing", 404, true, ""},
      {"/300", "choices", 300, true, "choices"},
      // The connection ends before the announced length: partial and marked so.
      {"/cut", std::string(10, 'x'), 200, false, ""},
      {"/cut-half", std::string(500, 'h'), 200, false, ""},
      // Chunks without the last one, or cut inside one: what was decoded, marked partial.
      {"/chunked-no-last", "hello", 200, false, ""},
      {"/chunked-cut", "hellowor", 200, false, ""},
      // The length ends the body: the 100 bytes after it are not the answer's.
      {"/extra", std::string(100, 'a'), 200, true, std::string(100, 'a')},
      // Two lengths: no body can be told apart.
      {"/two-lengths", "", 200, false, ""},
  };
  cases[2].text = cases[2].body;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    TYQ_http_client c;
    const ByteString got = c.HttpGet(peer.url(k.path));
    EXPECT_EQ(got.str(), k.body);
    EXPECT_EQ(c.ResponseCode(), k.code);
    EXPECT_EQ(c.Response.completed, k.complete);
    EXPECT_EQ(HttpGetText(peer.url(k.path), 10).str(), k.text);
  }
}

TEST(HttpCliBlocking, RedirectsAreCountedPerCallAndCredentialsStayWithTheirOrigin) {
  ScriptedPeer peer;
  ASSERT_GT(peer.port_b(), 0);
  TYQ_http_client c;
  // One object, three calls: each follows its redirect (the count starts again per call).
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.HttpGet(peer.url("/r1")).str(), "plain body") << i;
  EXPECT_EQ(c.HttpGet(peer.url("/r2")).str(), "plain body");
  EXPECT_EQ(c.redirect_count(), 2);
  EXPECT_EQ(c.HttpGet(peer.url("/r3")).str(), "Move: /plain");
  EXPECT_EQ(HttpGetText(peer.url("/r3"), 10).str(), "");

  c.Set_Header("Authorization", "Bearer secret");
  c.Set_Header("Cookie", "k=v");
  const std::string same = c.HttpGet(peer.url("/same")).str();
  EXPECT_NE(same.find("Authorization: Bearer secret\r\n"), std::string::npos) << same;
  const std::string other = c.HttpGet(peer.url("/xo")).str();
  EXPECT_EQ(other.rfind("GET /echo HTTP/1.1\r\n", 0), 0u) << other;
  EXPECT_NE(other.find("host: " + host_of(peer.port_b())), std::string::npos) << other;
  EXPECT_EQ(other.find("secret"), std::string::npos) << other;
  EXPECT_EQ(other.find("Cookie"), std::string::npos) << other;
  // Kept for the caller's next request.
  EXPECT_EQ(c.Request.list.GetValues("Authorization").str(), "Bearer secret");
}

TEST(HttpCliBlocking, HttpsWithoutTlsHandlerFailsWithoutConnecting) {
  sockaddr_in a{};
  const int lfd = testing::bind_loopback(SOCK_STREAM, a);
  ASSERT_GE(lfd, 0);
  ASSERT_EQ(::listen(lfd, 16), 0);
  TYQ_http_client c;
  EXPECT_EQ(c.HttpGet("https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/").str(), "");
  EXPECT_FALSE(c.Response.completed);
  pollfd p{lfd, POLLIN, 0};
  EXPECT_EQ(poll_retry(&p, 1, 200), 0) << "a connection came in";
  close_fd(lfd);
}

// A stream that claims a size it cannot announce.
class HugeStream : public TStream {
 public:
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void*, int32_t) override { return 0; }
  int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
  int64_t Size() override { return int64_t(1) << 31; }
};

TEST(HttpCliBlocking, BodyOfTwoGibibytesRaisesInsteadOfGoingOutShort) {
  TYQ_http_client c;
  HugeStream s;
  EXPECT_THROW(c.HttpPost("http://127.0.0.1:9/", s), std::range_error);
}

TEST(HttpCliBlocking, PythonHttpServerCloseDelimitedBody) {
  testing::Child py({"/usr/bin/python3", "-c", http_cli_peer::kCloseDelimitedPeer}, false);
  const int port = testing::read_port_after(py, "PORT ");
  ASSERT_GT(port, 0);
  const std::string want = http_cli_peer::close_delimited_body();
  TYQ_http_client c;
  const ByteString got = c.HttpGet("http://127.0.0.1:" + std::to_string(port) + "/x");
  EXPECT_TRUE(c.Response.completed);
  EXPECT_EQ(c.ResponseCode(), 200);
  EXPECT_TRUE(got.str() == want) << got.size();
  EXPECT_TRUE(HttpGetText("http://127.0.0.1:" + std::to_string(port) + "/y", 10).str() == want);
}

TEST(HttpCliBlocking, NginxKeepAliveReusesTheConnection) {
  testing::NginxPeer nginx("location /conn { return 200 \"$connection\"; }");
  if (!nginx.ok()) GTEST_SKIP() << "nginx did not start";
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/conn";
  TYQ_http_client c;
  c.set_KeeypAlive(true);
  const std::string a = c.HttpGet(url).str();
  const std::string b = c.HttpGet(url).str();
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a, b) << "a second connection was opened";
  EXPECT_TRUE(c.Socket->Connected());
  TYQ_http_client d;
  const std::string x = d.HttpGet(url).str();
  const std::string y = d.HttpGet(url).str();
  EXPECT_NE(x, y) << "without keep-alive each request has its own connection";
  EXPECT_FALSE(d.Socket->Active());
}

TEST(HttpCliBlocking, ThroughTinyproxyTheRequestLineCarriesTheUrl) {
  if (!testing::tool_available({"tinyproxy", "-v"})) GTEST_SKIP() << "tinyproxy is missing: scripts/setup installs it";
  ScriptedPeer peer;
  ASSERT_GT(peer.port_b(), 0);
  testing::TinyproxyPeer proxy;
  ASSERT_TRUE(proxy.ok());
  TYQ_http_client c;
  c.set_proxy(proxy.url());
  ASSERT_TRUE(c.proxy_rec().enabled);
  const std::string got = c.HttpGet(peer.url("/echo")).str();
  EXPECT_EQ(c.Request.header.str(), "GET " + peer.url("/echo") + " HTTP/1.1\r\n");
  // What reached the server came through the proxy for the URL's host.
  EXPECT_EQ(got.rfind("GET /echo HTTP/1.1\r\n", 0), 0u) << "status " << c.ResponseCode() << ": " << got;
  EXPECT_NE(got.find("\r\nHost: " + host_of(peer.port()) + "\r\n"), std::string::npos) << got;
  c.set_proxy("http://127.0.0.1");
  EXPECT_FALSE(c.proxy_rec().enabled);
}

TEST(HttpCliBlocking, TimeOutOnTheTestClockLeavesThePartialBodyMarked) {
  RawServer srv;
  ASSERT_GE(srv.lfd, 0);
  testing::ManualClock clock;
  std::atomic<bool> done{false};
  ByteString got;
  bool complete = true;
  std::thread t([&] {
    pthread_setname_np(pthread_self(), "cli-timeout");
    TYQ_http_client c;
    c.set_TimeOut(3);  // 4 or less counts as 6 s
    got = c.HttpGet("http://127.0.0.1:" + std::to_string(srv.port()) + "/t");
    complete = c.Response.completed;
    done = true;
  });
  ASSERT_TRUE(srv.accept_request());
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789";
  write_all(srv.fd, answer.data(), answer.size());
  int64_t moved = 0;
  // Moves of 100 ms, each given a moment to be seen: the wait ends between 6 and 6.1 s
  // after the head arrived, however late the head was taken.
  while (!done && moved < 20'000) {
    clock.advance(100);
    moved += 100;
    testing::wait_for([&] { return done.load(); }, std::chrono::milliseconds(20));
  }
  t.join();
  EXPECT_GE(moved, 6000);
  EXPECT_LT(moved, 8000);
  EXPECT_EQ(got.str(), "0123456789");
  EXPECT_FALSE(complete);
}

TEST(HttpCliFuncs, UrlBaseOf) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://h:1/a/b?c", "http://h:1/"},
      {"https://h", "https://h/"},
      {"h/a", ""},
      {"ws://u@h/x", "ws://u@h/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(TYQ_Http_funcs::url_base_of(in).str(), out) << in;
}

}  // namespace yq_http_cli_net_test
}  // namespace qelt
