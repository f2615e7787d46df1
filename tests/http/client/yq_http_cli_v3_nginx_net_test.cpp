// The polled client against nginx on 127.0.0.1 (unprivileged, configured in a temporary
// folder): a file, its redirects with absolute and relative locations, its 404 page, and
// TLS with a test CA made by the openssl tool, where the name the client checks and sends
// (SNI) picks the server block; the same file through tinyproxy as a forward proxy; nginx
// over KCP through a relaying connection of our mixed server, directly and through a lossy
// UDP relay; and, with QELT_HTTP_BIG set, 100 MB checked byte for byte over TCP, TLS and KCP.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "http/client/yq_http_cli_v3.h"
#include "net/sockets/yq_idle_wait.h"
#include "net/sockets/yq_openssl_socket.h"
#include "net/servers/yq_svr_socket_v3.h"
#include "support/mix_http_conn.h"
#include "support/mix_tcp_relay_conn.h"
#include "support/nginx_peer.h"
#include "support/temp_tree.h"
#include "support/tcp_loopback.h"
#include "support/tinyproxy_peer.h"
#include "support/tls_peer.h"
#include "support/udp_relay.h"
#include "support/wait.h"

namespace qelt {
namespace yq_http_cli_v3_nginx_net_test {

std::string nginx_body(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 17 + (i >> 11)) & 0xff);
  return s;
}

struct Outcome {
  bool done = false;
  std::vector<int32_t> codes;  // func_http_ret_ex's
  std::string body;
  int32_t redirects = 0;
  int32_t tls_result = 0;  // the TCP socket's connect result
  int32_t socket_type = -1;  // the last connection's
};

// Runs one request to its end (or, for a TLS failure, until the socket reports it).
Outcome fetch(std::unique_ptr<TYQ_HTTP_Cli_Request> r, bool stop_on_tls_failure = false) {
  Outcome o;
  TYQ_http_client_v3 cl;
  r->func_http_ret_ex = [&](int32_t code, const ByteString& body) {
    o.codes.push_back(code);
    o.body = body.str();
  };
  cl.Http_cmd(std::move(r));
  cl.SetActive(true);
  TIdle_Wait w;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (cl.Active() && std::chrono::steady_clock::now() < end) {
    w.Reset();
    cl.execute();
    o.redirects = cl.redirect_count();
    if (cl.Socket && cl.Socket->tcp()) o.tls_result = cl.Socket->tcp()->Connect_Result();
    if (cl.Socket) o.socket_type = cl.Socket->socket_type();
    if (stop_on_tls_failure && o.tls_result == -1) break;
    cl.Idle_Prepare(w);
    w.Wait(1000);
  }
  o.done = !cl.Active();
  cl.SetActive(false);
  return o;
}

TEST(CliV3Nginx, FileRedirectsAndNotFound) {
  testing::NginxPeer nginx(
      "location = /a301 { return 301 /f.bin; }\n"
      "location = /r302 { absolute_redirect off; return 302 f.bin; }\n"
      "location = /r303 { absolute_redirect off; return 303 /f.bin; }\n"
      "location = /r307 { absolute_redirect off; return 307 ./f.bin; }\n");
  if (!nginx.ok()) GTEST_SKIP() << "nginx did not start";
  const std::string body = nginx_body(3 << 20);
  nginx.put("f.bin", body);
  const std::string base = "http://127.0.0.1:" + std::to_string(nginx.port());
  struct Case {
    std::string path;
    int32_t redirects;
  } cases[] = {{"/f.bin", 0}, {"/a301", 1}, {"/r302", 1}, {"/r303", 1}, {"/r307", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Outcome o = fetch(TYQ_HTTP_Cli_Request::CreateFromUrlGet(base + c.path, ""));
    EXPECT_TRUE(o.done);
    EXPECT_EQ(o.codes, std::vector<int32_t>{200});
    EXPECT_EQ(o.redirects, c.redirects);
    EXPECT_TRUE(o.body == body) << o.body.size();
  }
  const Outcome missing = fetch(TYQ_HTTP_Cli_Request::CreateFromUrlGet(base + "/missing", ""));
  EXPECT_EQ(missing.codes, std::vector<int32_t>{404}) << "the whole error page came: finished with its code";
  EXPECT_NE(missing.body.find("404 Not Found"), std::string::npos);
}

TEST(CliV3Nginx, OverKcpThroughARelayingMixedServerAlsoWithLoss) {
  testing::NginxPeer nginx("location = /r302 { absolute_redirect off; return 302 f.bin; }\n");
  if (!nginx.ok()) GTEST_SKIP() << "nginx did not start";
  const std::string body = nginx_body(200'000);
  nginx.put("f.bin", body);
  TYQ_Socket_svr_New_mix svr;
  svr.bind_ip = ByteString("127.0.0.1");
  const int target = nginx.port();
  svr.set_ConnClass([target] { return std::make_shared<testing::MixTcpRelayConn>(target); });
  svr.SetActive(true);
  ASSERT_GT(svr.Listen_port(), 0);
  testing::SimLinkConfig up{}, down{};
  up.loss = down.loss = 0.03;
  up.seed = 7;
  down.seed = 8;
  testing::UdpRelay lossy(svr.Listen_port(), up, down);
  struct Case {
    int port;
    std::string path;
    int32_t redirects;
  } cases[] = {{svr.Listen_port(), "/f.bin", 0}, {svr.Listen_port(), "/r302", 1}, {lossy.port(), "/f.bin", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.port) + c.path);
    const Outcome o =
        fetch(TYQ_HTTP_Cli_Request::CreateFromUrlGet("vtcp://127.0.0.1:" + std::to_string(c.port) + c.path, ""));
    EXPECT_TRUE(o.done);
    EXPECT_EQ(o.codes, std::vector<int32_t>{200});
    EXPECT_EQ(o.redirects, c.redirects);
    EXPECT_EQ(o.socket_type, st_udp) << "a relative location keeps the KCP scheme";
    EXPECT_TRUE(o.body == body) << o.body.size();
  }
  EXPECT_GT(lossy.dropped(), 0u);
  svr.SetActive(false);
}

TEST(CliV3Nginx, TlsChecksTheNameTheCaAndSniPicksTheServer) {
  if (!testing::tool_available({"openssl", "version"})) GTEST_SKIP() << "no openssl tool";
  testing::TempDir pki;
  ASSERT_EQ(testing::make_test_pki(pki), "");
  testing::ScopedEnv trust("SSL_CERT_FILE", (pki / "ca.pem").c_str());
  testing::NginxPeer nginx("", {{"", pki / "srv.pem", pki / "srv.key"},
                                {"other.test", pki / "self.pem", pki / "self.key"}});
  if (!nginx.ok()) GTEST_SKIP() << "nginx did not start";
  const std::string body = nginx_body(200'000);
  nginx.put("t.bin", body);
  const std::string url = "https://127.0.0.1:" + std::to_string(nginx.tls_port()) + "/t.bin";
  // The URL names 127.0.0.1 (tests look up no names); the creator stands for a URL that
  // named `name`, which is what the session checks and sends as SNI.
  struct Case {
    std::string name;
    bool verify, ok;
  } cases[] = {
      {"localhost", true, true},     // the default block's CA-signed certificate
      {"wrong.test", true, false},   // the same certificate under another name
      {"other.test", true, false},   // SNI picks the self-signed block
      {"other.test", false, true},   // verification off connects
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.verify ? " verify" : " no verify"));
    std::string seen;
    set_ssl_handler_creator([&](std::string_view host, bool) {
      seen = std::string(host);
      return create_default_ssl_handler(c.name, c.verify);
    });
    const Outcome o = fetch(TYQ_HTTP_Cli_Request::CreateFromUrlGet(url, ""), !c.ok);
    EXPECT_EQ(seen, "127.0.0.1") << "the creator gets the URL's host";
    if (c.ok) {
      EXPECT_EQ(o.codes, std::vector<int32_t>{200});
      EXPECT_TRUE(o.body == body);
    } else {
      EXPECT_EQ(o.tls_result, -1);
      EXPECT_TRUE(o.codes.empty());
    }
  }
  set_ssl_handler_creator(nullptr);
}

TEST(CliV3Nginx, ThroughTinyproxyTheRequestLineCarriesTheWholeUrl) {
  if (!testing::tool_available({"tinyproxy", "-v"})) GTEST_SKIP() << "tinyproxy is missing: scripts/setup installs it";
  testing::NginxPeer nginx;
  if (!nginx.ok()) GTEST_SKIP() << "nginx did not start";
  const std::string body = nginx_body(500'000);
  nginx.put("p.bin", body);
  testing::TinyproxyPeer proxy;
  ASSERT_TRUE(proxy.ok());
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/p.bin";
  TYQ_http_client_v3 cl;
  cl.set_proxy(proxy.url());
  std::vector<int32_t> codes;
  std::string got;
  auto r = TYQ_HTTP_Cli_Request::CreateFromUrlGet(url, "");
  r->func_http_ret_ex = [&](int32_t code, const ByteString& b) {
    codes.push_back(code);
    got = b.str();
  };
  cl.Http_cmd(std::move(r));
  cl.SetActive(true);
  cl.execute();
  EXPECT_EQ(cl.Request->cmd_str, "GET " + url + " HTTP/1.1\r\n");
  EXPECT_EQ(cl.Request->get_header("host"), "127.0.0.1:" + std::to_string(nginx.port()));
  EXPECT_EQ(cl.Socket->server_host(), "127.0.0.1:" + std::to_string(proxy.port()));
  TIdle_Wait w;
  ASSERT_TRUE(testing::wait_for([&] {
    w.Reset();
    cl.execute();
    if (!cl.Active()) return true;
    cl.Idle_Prepare(w);
    w.Wait(1000);
    return false;
  }));
  EXPECT_EQ(codes, std::vector<int32_t>{200});
  EXPECT_TRUE(got == body) << got.size();
}

// Runs a GET, comparing every body byte with want as it is drained at event 12.
bool big_get_exact(const std::string& url, const std::string& want) {
  TYQ_http_client_v3 cl;
  size_t at = 0;
  bool same = true, done = false;
  auto r = TYQ_HTTP_Cli_Request::CreateFromUrlGet(url, "");
  r->func_http_conn_event = [&](TYQ_HTTP_Cli_Request*, int32_t ev, const ByteString&) {
    if (ev != 12 || !cl.Response) return;
    Tfifo_Mem_stream sink;
    cl.Response->move_in_buf_to(sink);
    const ByteString got = sink.asString(0);
    if (at + got.size() > want.size() || std::string_view(want).substr(at, got.size()) != got.str()) same = false;
    at += got.size();
  };
  r->func_http_ret_ex = [&](int32_t code, const ByteString&) { done = code == 200; };
  cl.Http_cmd(std::move(r));
  cl.SetActive(true);
  TIdle_Wait w;
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (cl.Active() && std::chrono::steady_clock::now() < end) {
    w.Reset();
    cl.execute();
    if (!cl.Active()) break;
    cl.Idle_Prepare(w);
    w.Wait(1000);
  }
  cl.SetActive(false);
  return done && same && at == want.size();
}

// A caller that empties the body at every arrival gets it by exchanged FIFOs, several
// pieces at a time: every byte once, in order, and the answer ends at its length.
TEST(CliV3Nginx, BodyDrainedAtEveryArrivalIsExact) {
  testing::NginxPeer nginx;
  if (!nginx.ok()) GTEST_SKIP() << "nginx did not start";
  const std::string body = nginx_body(3 << 20);
  nginx.put("d.bin", body);
  EXPECT_TRUE(big_get_exact("http://127.0.0.1:" + std::to_string(nginx.port()) + "/d.bin", body));
}

TEST(CliV3Nginx, HundredMegabytesExactOverTcpTlsAndKcp) {
  if (std::getenv("QELT_HTTP_BIG") == nullptr) GTEST_SKIP() << "set QELT_HTTP_BIG to run";
  if (!testing::tool_available({"openssl", "version"})) GTEST_SKIP() << "no openssl tool";
  testing::TempDir pki;
  ASSERT_EQ(testing::make_test_pki(pki), "");
  testing::ScopedEnv trust("SSL_CERT_FILE", (pki / "ca.pem").c_str());
  testing::NginxPeer nginx("", {{"", pki / "srv.pem", pki / "srv.key"}});
  if (!nginx.ok()) GTEST_SKIP() << "nginx did not start";
  const std::string body = nginx_body(100'000'000);
  nginx.put("big.bin", body);
  EXPECT_TRUE(big_get_exact("http://127.0.0.1:" + std::to_string(nginx.port()) + "/big.bin", body)) << "TCP";
  set_ssl_handler_creator([](std::string_view, bool verify) { return create_default_ssl_handler("localhost", verify); });
  EXPECT_TRUE(big_get_exact("https://127.0.0.1:" + std::to_string(nginx.tls_port()) + "/big.bin", body)) << "TLS";
  set_ssl_handler_creator(nullptr);
  TYQ_Socket_svr_New_mix svr;
  svr.bind_ip = ByteString("127.0.0.1");
  svr.set_ConnClass([] { return std::make_shared<testing::MixHttpConn>(); });
  svr.SetActive(true);
  EXPECT_TRUE(big_get_exact("vtcp://127.0.0.1:" + std::to_string(svr.Listen_port()) + "/bytes/100000000",
                            testing::mix_http_pattern(100'000'000)))
      << "KCP";
  svr.SetActive(false);
}

}  // namespace yq_http_cli_v3_nginx_net_test
}  // namespace qelt
