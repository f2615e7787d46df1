// The polled HTTP client: its connect step (schemes, ports, headers), its timeline on the
// test clock against a refused 127.0.0.1 port, and real answers from a scripted python3
// peer (tests/http/data/http_v3_peer.py under Debian's python3): lengths, close-delimited
// and short bodies, chunked, errors, redirects and a wrong WebSocket accept; and our mixed
// server answering over KCP, directly and through a lossy UDP relay; a POST's bytes all
// leaving while the far server holds back its acknowledgements.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/system/posix_io.h"
#include "http/client/yq_http_cli_v3.h"
#include "net/sockets/yq_idle_wait.h"
#include "net/servers/yq_svr_socket_v3.h"
#include "support/held_acks.h"
#include "support/mix_http_conn.h"
#include "support/tcp_loopback.h"
#include "support/udp_relay.h"
#include "support/temp_tree.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace qelt {
namespace yq_http_cli_v3_client_net_test {

// Records every numbered event, whether a handler takes it or not.
class RecordingClient : public TYQ_http_client_v3 {
 public:
  std::vector<int32_t> events;
  std::vector<int32_t> ret_codes;  // func_http_ret_ex's code
  ByteString body;
  void do_event(int32_t ev, const ByteString& ev_data) override {
    events.push_back(ev);
    if (ev == 5 && Response) body = Response->Content_asString();
    TYQ_http_client_v3::do_event(ev, ev_data);
  }
  void bind(std::unique_ptr<TYQ_HTTP_Cli_Request> r) {
    r->func_http_ret_ex = [this](int32_t code, const ByteString&) { ret_codes.push_back(code); };
    Http_cmd(std::move(r));
  }
  // Steps until the client switches itself off, idling on what it names.
  bool run(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    TIdle_Wait w;
    while (Active()) {
      if (std::chrono::steady_clock::now() > end) return false;
      w.Reset();
      execute();
      if (!Active()) break;
      Idle_Prepare(w);
      w.Wait(1000);  // the cap only bounds a wait the client misjudged
    }
    return true;
  }
  size_t count(int32_t ev) const { return static_cast<size_t>(std::count(events.begin(), events.end(), ev)); }
};

TEST(CliV3Client, ConnectStepPicksTransportPortAndHeaders) {
  const int dead = testing::free_loopback_port();
  const std::string p = std::to_string(dead);
  struct Case {
    std::string url;
    std::string mode;  // default_socket_mode
    int32_t type;
    std::string peer;
    std::string line;
  } cases[] = {
      {"http://127.0.0.1:" + p + "/a//b?x=//y", "TCP", st_tcp, "127.0.0.1:" + p, "GET /a/b?x=//y HTTP/1.1\r\n"},
      {"vtcp://127.0.0.1:" + p + "/k", "TCP", st_udp, "127.0.0.1:" + p, "GET /k HTTP/1.1\r\n"},
      {"udp-https://127.0.0.1/z", "TCP", st_udp, "127.0.0.1:80", "GET /z HTTP/1.1\r\n"},
      {"http://127.0.0.1:" + p, "udp", st_udp, "127.0.0.1:" + p, "GET / HTTP/1.1\r\n"},
      {"tcp-ws://127.0.0.1:" + p + "/w", "UDP", st_tcp, "127.0.0.1:" + p, "GET /w HTTP/1.1\r\n"},
      {"ws://127.0.0.1/q", "TCP", st_tcp, "127.0.0.1:80", "GET /q HTTP/1.1\r\n"},
      {"127.0.0.1:" + p, "TCP", st_tcp, "127.0.0.1:" + p, "GET / HTTP/1.1\r\n"},
      {"http://127.0.0.1:0x50/", "TCP", st_tcp, "127.0.0.1:80", "GET / HTTP/1.1\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    RecordingClient cl;
    cl.set_default_socket_mode(c.mode);
    cl.bind(TYQ_HTTP_Cli_Request::CreateFromUrlGet(c.url, "Accept: text/html\nUser-Agent: -\nX-Mine: 1"));
    cl.SetActive(true);
    cl.execute();
    ASSERT_NE(cl.Socket, nullptr);
    EXPECT_EQ(cl.Socket->socket_type(), c.type);
    EXPECT_EQ(cl.Socket->server_host(), c.peer);
    EXPECT_EQ(cl.Request->cmd_str, c.line);
    EXPECT_EQ(cl.Request->get_header("host"), c.peer) << "the port always goes into host";
    EXPECT_EQ(cl.Request->get_header("Accept"), "*/*");
    EXPECT_EQ(cl.Request->get_header("Accept-Charset"), "GB2312,GBK,UTF-8;");
    EXPECT_EQ(cl.Request->get_header("User-Agent"), "Mozilla/5.0 (Windows; U; Windows NT 6.1; zh-CN; rv:1.9.2.13)");
    EXPECT_EQ(cl.Request->get_header("X-Mine"), "1");
    EXPECT_EQ(cl.Request->get_header("connection"), "close");
    EXPECT_FALSE(cl.is_https());
    cl.SetActive(false);
  }
}

TEST(CliV3Client, UserinfoBecomesBasicAndHttpsNeedsATlsCreator) {
  RecordingClient cl;
  cl.bind(TYQ_HTTP_Cli_Request::CreateFromUrlGet("http://user:pw@127.0.0.1:1@127.0.0.1:9/x", "User-Agent: mine"));
  cl.SetActive(true);
  cl.execute();
  EXPECT_EQ(cl.Request->get_header("Authorization"), "Basic dXNlcjpwd0AxMjcuMC4wLjE6MQ==");
  EXPECT_EQ(cl.Request->get_header("host"), "127.0.0.1:9");
  EXPECT_EQ(cl.Request->get_header("User-Agent"), "mine");
  cl.SetActive(false);

  // No creator: the request fails with 499 before anything opens.
  set_ssl_handler_creator(nullptr);
  RecordingClient tls;
  tls.bind(TYQ_HTTP_Cli_Request::CreateFromUrlGet("wss://127.0.0.1/s", ""));
  tls.Response = std::make_unique<TYQ_HTTP_Cli_Response>();
  tls.SetActive(true);
  tls.execute();
  EXPECT_EQ(tls.State(), TYQ_http_client_v3::kStFailed);
  EXPECT_EQ(tls.Response->Response_code(), 499);
  EXPECT_TRUE(tls.run());
  EXPECT_EQ(tls.events, (std::vector<int32_t>{6}));

  // With one: the URL's host and the client's verify switch reach it; port 443.
  std::string seen_host;
  bool seen_verify = false;
  set_ssl_handler_creator([&](std::string_view host, bool verify) {
    seen_host = std::string(host);
    seen_verify = verify;
    return create_default_ssl_handler(host, verify);
  });
  RecordingClient ok;
  ok.bind(TYQ_HTTP_Cli_Request::CreateFromUrlGet("https://localhost/", ""));
  ok.SetActive(true);
  ok.execute();
  EXPECT_EQ(seen_host, "localhost");
  EXPECT_TRUE(seen_verify);
  EXPECT_EQ(ok.Socket->server_host(), "localhost:443");
  EXPECT_NE(ok.Socket->tcp()->ssl_handler(), nullptr);
  ok.SetActive(false);
  set_ssl_handler_creator(nullptr);
}

TEST(CliV3Client, RefusedConnectTimelineOnTheTestClock) {
  const int dead = testing::free_loopback_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(dead) + "/";
  struct Case {
    bool ws, auto_reconnect;
    std::vector<int32_t> events;
  } cases[] = {
      {false, false, {1, 1, 1, 6}},
      {true, false, {1, 1, 1}},
      {false, true, {1, 1, 1, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ws) + std::to_string(c.auto_reconnect));
    testing::ManualClock clock;
    RecordingClient cl;
    cl.set_auto_reconnect(c.auto_reconnect);
    cl.bind(c.ws ? TYQ_HTTP_Cli_Request::CreateFromWSConn(url, "") : TYQ_HTTP_Cli_Request::CreateFromUrlGet(url, ""));
    cl.SetActive(true);
    cl.execute();
    EXPECT_EQ(cl.State(), TYQ_http_client_v3::kStWaitConnected);
    for (int attempt = 1; attempt <= 3; ++attempt) {
      SCOPED_TRACE(attempt);
      clock.advance(4000);
      cl.execute();
      EXPECT_EQ(cl.State(), TYQ_http_client_v3::kStWaitConnected) << "4000 ms are still within the attempt";
      clock.advance(1);
      cl.execute();
      EXPECT_EQ(cl.runtime().err_code, -1);
      if (attempt < 3) {
        ASSERT_EQ(cl.State(), TYQ_http_client_v3::kStDelayed);
        clock.advance(attempt * 1000 - 1);
        cl.execute();
        EXPECT_EQ(cl.State(), TYQ_http_client_v3::kStDelayed);
        clock.advance(1);
        cl.execute();  // the delay ends
        cl.execute();  // the connect step
        EXPECT_EQ(cl.State(), TYQ_http_client_v3::kStWaitConnected);
      }
    }
    EXPECT_EQ(cl.events, c.events);
    if (c.auto_reconnect) {
      EXPECT_EQ(cl.State(), TYQ_http_client_v3::kStDelayed);
      clock.advance(59'999);
      cl.execute();
      EXPECT_EQ(cl.State(), TYQ_http_client_v3::kStDelayed);
      clock.advance(1);
      cl.execute();
      EXPECT_EQ(cl.State(), TYQ_http_client_v3::kStConnect);
      cl.SetActive(false);
    } else {
      EXPECT_EQ(cl.State(), TYQ_http_client_v3::kStStopped);
      cl.execute();
      EXPECT_FALSE(cl.Active());
      EXPECT_EQ(cl.runtime().err_code, -1);
    }
  }
}

// A port refused at first (bound, not listening), listening by the retry: the answer that
// then comes carries no trace of the failed attempt.
TEST(CliV3Client, ARetryThatConnectsClearsTheConnectError) {
  sockaddr_in a{};
  UniqueFd lfd(testing::bind_loopback(SOCK_STREAM, a));
  ASSERT_TRUE(lfd);
  testing::ManualClock clock;
  RecordingClient cl;
  cl.bind(TYQ_HTTP_Cli_Request::CreateFromUrlGet("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/", ""));
  cl.SetActive(true);
  cl.execute();
  clock.advance(4001);
  cl.execute();
  ASSERT_EQ(cl.State(), TYQ_http_client_v3::kStDelayed);
  ASSERT_EQ(cl.runtime().err_code, -1);
  ASSERT_EQ(::listen(lfd.get(), 4), 0);
  clock.advance(1000);
  UniqueFd conn;
  std::string request;
  ASSERT_TRUE(testing::wait_for([&] {
    cl.execute();
    pollfd p{lfd.get(), POLLIN, 0};
    if (!conn && poll_retry(&p, 1, 0) == 1) conn.reset(::accept4(lfd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    char buf[4096];
    if (conn) {
      const ssize_t n = ::recv(conn.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) request.append(buf, static_cast<size_t>(n));
    }
    return request.find("\r\n\r\n") != std::string::npos;
  }));
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  ASSERT_TRUE(write_all(conn.get(), answer.data(), answer.size()));
  ASSERT_TRUE(cl.run());
  EXPECT_EQ(cl.events.front(), 1);
  EXPECT_EQ(cl.events.back(), 5);
  EXPECT_EQ(cl.ret_codes, std::vector<int32_t>{200});
  EXPECT_EQ(cl.body, "ok");
  EXPECT_EQ(cl.runtime().err_code, 0);
}

// A listener that accepts (through its backlog) and never reads or answers.
struct SilentPeer {
  UniqueFd lfd;
  int port = 0;
  SilentPeer() {
    sockaddr_in a{};
    lfd.reset(testing::bind_loopback(SOCK_STREAM, a));
    ::listen(lfd.get(), 128);
    port = ntohs(a.sin_port);
  }
};

TEST(CliV3Client, AbortReceiveTimeoutAndUploadStall) {
  SilentPeer peer;
  ASSERT_TRUE(peer.lfd);
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.port) + "/";
  {
    SCOPED_TRACE("abort");
    RecordingClient cl;
    cl.bind(TYQ_HTTP_Cli_Request::CreateFromUrlGet(url, ""));
    cl.SetActive(true);
    cl.execute();
    cl.abort();
    EXPECT_TRUE(cl.run());
    EXPECT_EQ(cl.events.back(), 6);
    EXPECT_EQ(cl.ret_codes, std::vector<int32_t>{0});
  }
  {
    SCOPED_TRACE("receive time-out");
    testing::ManualClock clock;
    RecordingClient cl;
    cl.set_TimeOut_sec(5);
    cl.bind(TYQ_HTTP_Cli_Request::CreateFromUrlGet(url, ""));
    cl.SetActive(true);
    ASSERT_TRUE(testing::wait_for([&] {
      cl.execute();
      return cl.State() == TYQ_http_client_v3::kStReadAnswer;
    }));
    clock.advance(5000);
    cl.execute();
    EXPECT_EQ(cl.State(), TYQ_http_client_v3::kStReadAnswer);
    clock.advance(1);
    cl.execute();
    EXPECT_EQ(cl.State(), TYQ_http_client_v3::kStFailed);
    EXPECT_EQ(cl.runtime().err_code, -3);
    cl.SetActive(false);
  }
  {
    SCOPED_TRACE("upload stall");
    testing::ManualClock clock;
    RecordingClient cl;
    cl.bind(TYQ_HTTP_Cli_Request::CreateFromUrlPost(url, std::string(24 << 20, 'u'), ""));
    cl.SetActive(true);
    // The peer reads nothing: once the kernel's buffers are full the queue stays above
    // the limit and no piece goes out.
    uint32_t queued = 0;
    ASSERT_TRUE(testing::wait_for([&] {
      cl.execute();
      const uint32_t before = queued;
      queued = cl.Socket ? cl.Socket->DataIn_Send_Buffer_Size() : 0;
      return cl.State() == TYQ_http_client_v3::kStSendBody && queued > TYQ_http_client_v3::kSendQueueMax &&
             queued == before;
    }));
    const int64_t pos = cl.Request->post_data.pos;
    clock.advance(6001);
    cl.execute();
    EXPECT_EQ(cl.Request->post_data.pos, pos);
    EXPECT_EQ(cl.State(), TYQ_http_client_v3::kStFailed);
    EXPECT_EQ(cl.runtime().err_code, -2);
    EXPECT_GE(cl.count(11), 1u);
    cl.SetActive(false);
  }
}

// A far server that has a request's head but not all of its body answers nothing yet, so
// it acknowledges what came only when its delayed ACK runs out (40 ms and more). Once the
// client has handed the request to its socket, none of it may wait there for that ACK:
// neither a small body nor the last part of a body that goes out in several writes
// (Nagle's rule holds back a short write while an earlier short one is unacknowledged).
TEST(CliV3Client, APostLeavesWholeWhileTheFarServerHoldsItsAck) {
  for (const testing::THeld_Ack_Body& k : testing::kHeldAckBodies) {
    SCOPED_TRACE(k.name);
    SilentPeer peer;
    ASSERT_TRUE(peer.lfd);
    std::string body(k.size, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + (i >> 8));
    RecordingClient cl;
    cl.bind(TYQ_HTTP_Cli_Request::CreateFromUrlPost("http://127.0.0.1:" + std::to_string(peer.port) + "/in", body,
                                                    "Content-Type: application/octet-stream"));
    cl.SetActive(true);
    cl.execute();
    // The client writes once a step sees its connect done, so nothing came yet.
    UniqueFd far(testing::accept_holding_acks(peer.lfd.get()));
    ASSERT_GE(far.get(), 0);
    ASSERT_TRUE(testing::wait_for([&] {
      cl.execute();
      return cl.State() == TYQ_http_client_v3::kStReadAnswer && cl.Socket->DataIn_Send_Buffer_Size() == 0;
    }));
    EXPECT_EQ(testing::unsent_bytes(cl.Socket->tcp()->socketHandle()), 0);
    const std::string head = testing::read_request_head(far.get());
    EXPECT_NE(head.find("\r\nContent-length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << head;
    EXPECT_TRUE(testing::read_n(far.get(), body.size()) == body);
    cl.SetActive(false);
  }
}

// The step that finds the connection made hands the body on with the head, so a small
// POST leaves in one segment, not a head and then a body.
TEST(CliV3Client, ASmallPostLeavesInOneSegment) {
  SilentPeer peer;
  ASSERT_TRUE(peer.lfd);
  const std::string body(200, 'p');
  RecordingClient cl;
  cl.bind(TYQ_HTTP_Cli_Request::CreateFromUrlPost("http://127.0.0.1:" + std::to_string(peer.port) + "/in", body,
                                                  "Content-Type: application/octet-stream"));
  cl.SetActive(true);
  ASSERT_TRUE(testing::wait_for([&] {
    cl.execute();
    return cl.State() == TYQ_http_client_v3::kStReadAnswer && cl.Socket->DataIn_Send_Buffer_Size() == 0;
  }));
  UniqueFd far(::accept(peer.lfd.get(), nullptr, nullptr));
  ASSERT_TRUE(far);
  EXPECT_EQ(testing::read_request_head(far.get()).rfind("POST /in HTTP/1.1\r\n", 0), 0u);
  EXPECT_TRUE(testing::read_n(far.get(), body.size()) == body);
  EXPECT_EQ(testing::data_segments_out(cl.Socket->tcp()->socketHandle()), 1);
  cl.SetActive(false);
}

// Body bytes that came make the client ask for the next steps at once, a bounded number
// of them (as many as its owner set; none for an owner whose next step goes through
// another thread): with nothing new it waits on its socket until the receive time-out
// again.
TEST(CliV3Client, AStreamingBodyLooksAgainAFewStepsThenWaits) {
  const struct {
    int32_t set;  // -1: the default
    int looks;
  } cases[] = {{-1, TYQ_http_client_v3::kBodyLookSteps}, {0, 0}, {3, 3}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.set);
    SilentPeer peer;
    ASSERT_TRUE(peer.lfd);
    RecordingClient cl;
    if (k.set >= 0) cl.set_body_look_steps(k.set);
    cl.bind(TYQ_HTTP_Cli_Request::CreateFromUrlGet("http://127.0.0.1:" + std::to_string(peer.port) + "/", ""));
    cl.SetActive(true);
    ASSERT_TRUE(testing::wait_for([&] {
      cl.execute();
      return cl.State() == TYQ_http_client_v3::kStReadAnswer;
    }));
    UniqueFd conn(::accept(peer.lfd.get(), nullptr, nullptr));
    ASSERT_TRUE(conn);
    const std::string part = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(50, 'b');
    ASSERT_TRUE(write_all(conn.get(), part.data(), part.size()));
    ASSERT_TRUE(testing::wait_for([&] {
      cl.execute();
      return cl.count(12) > 0;
    }));
    TIdle_Wait w;
    int looks = 0;
    for (int i = 0; i < 3 * TYQ_http_client_v3::kBodyLookSteps; ++i) {
      w.Reset();
      cl.Idle_Prepare(w);
      if (w.due_msec() > tick_msec()) break;
      ++looks;
      cl.execute();
    }
    EXPECT_EQ(looks, k.looks);
    EXPECT_EQ(cl.State(), TYQ_http_client_v3::kStReadAnswer);
    EXPECT_GT(w.due_msec(), tick_msec() + 1000);
    ASSERT_EQ(w.fds().size(), 2u);  // slot 0 is the waker's: the socket is watched
    EXPECT_EQ(w.fds()[1].fd, cl.Socket->tcp()->socketHandle());
    // The rest of the body ends the answer as before.
    ASSERT_TRUE(write_all(conn.get(), std::string(50, 'b').data(), 50));
    EXPECT_TRUE(cl.run());
    EXPECT_EQ(cl.ret_codes, std::vector<int32_t>{200});
  }
}

TEST(CliV3Client, AnswersOverKcpDirectAndThroughALossyRelayAndOverTcp) {
  TYQ_Socket_svr_New_mix svr;
  svr.bind_ip = ByteString("127.0.0.1");
  svr.set_ConnClass([] { return std::make_shared<testing::MixHttpConn>(); });
  svr.SetActive(true);
  ASSERT_GT(svr.Listen_port(), 0);
  testing::SimLinkConfig up{}, down{};
  up.loss = down.loss = 0.03;
  up.seed = 5;
  down.seed = 6;
  testing::UdpRelay relay(svr.Listen_port(), up, down);
  struct Case {
    std::string scheme;
    int port;
    int32_t type;
  } cases[] = {
      {"vtcp", svr.Listen_port(), st_udp},
      {"udp-http", relay.port(), st_udp},
      {"tcp", svr.Listen_port(), st_tcp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scheme);
    RecordingClient cl;
    cl.bind(TYQ_HTTP_Cli_Request::CreateFromUrlGet(
        c.scheme + "://127.0.0.1:" + std::to_string(c.port) + "/bytes/300000", ""));
    cl.SetActive(true);
    ASSERT_TRUE(cl.run());
    EXPECT_EQ(cl.Socket->socket_type(), c.type);
    ASSERT_FALSE(cl.events.empty());
    EXPECT_EQ(cl.events.back(), 5);
    EXPECT_EQ(cl.ret_codes, std::vector<int32_t>{200});
    EXPECT_TRUE(cl.body.str() == testing::mix_http_pattern(300000)) << cl.body.size();
  }
  EXPECT_GT(relay.dropped(), 0u);
  svr.SetActive(false);
}

// The mixed test server's device connection queues a long body as the socket drains, a
// block at a time; a head that came behind the request is answered after that body's end,
// never inside it.
TEST(CliV3Client, TheTestDeviceAnswersAPipelinedHeadAfterALongBody) {
  TYQ_Socket_svr_New_mix svr;
  svr.bind_ip = ByteString("127.0.0.1");
  svr.set_ConnClass([] { return std::make_shared<testing::MixHttpConn>(); });
  svr.SetActive(true);
  ASSERT_GT(svr.Listen_port(), 0);
  const size_t n = 3 * testing::MixHttpConn::kQueueAhead + 12345;
  UniqueFd fd(testing::connect_loopback(svr.Listen_port()));
  ASSERT_GE(fd.get(), 0);
  const std::string rq = "GET /bytes/" + std::to_string(n) + " HTTP/1.1\r\nHost: d\r\n\r\nGET /bytes/10 HTTP/1.1\r\nHost: d\r\n\r\n";
  ASSERT_TRUE(write_all(fd.get(), rq.data(), rq.size()));
  const std::string want = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" +
                           testing::mix_http_pattern(n) + "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" +
                           testing::mix_http_pattern(10);
  const std::string got = testing::read_n(fd.get(), want.size());
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  svr.SetActive(false);
}

// ---- the scripted python3 peer ----

std::string peer_script() {
  const char* src = std::getenv("QELT_SOURCE_DIR");
  return std::string(src && *src ? src : ".") + "/tests/http/data/http_v3_peer.py";
}

int read_first_line_port(testing::Child& child) {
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

class CliV3PythonPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = std::make_unique<testing::Child>(std::vector<std::string>{"/usr/bin/python3", peer_script()});
    port_ = read_first_line_port(*peer_);
    ASSERT_GT(port_, 0);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::unique_ptr<testing::Child> peer_;
  int port_ = 0;
};

TEST_F(CliV3PythonPeer, AnswersEndAsTheirFramingSays) {
  struct Case {
    std::string path;
    int32_t last_event;
    int32_t code;  // func_http_ret_ex's
    std::string body;
    int32_t err;
  } cases[] = {
      {"/len", 5, 200, "hello", 0},
      {"/close", 5, 200, "close-delimited body", 0},  // ends with the connection
      {"/short", 6, -3, "", -3},                       // closed before the announced end
      {"/extra", 5, 200, std::string(100, 'a'), 0},    // the 100 bytes past the length are not the body
      {"/two-lengths", 6, -3, "", -3},
      {"/chunked", 5, 200, "abcdefg", 0},
      {"/404", 5, 404, "not found", 0},  // the whole error body came: finished with its code
      {"/404-chunked", 5, 404, "not found", 0},
      {"/404-split", 5, 404, "not found", 0},  // read to its end over several steps
      {"/404-chunked-cut", 6, -3, "", -3},  // closed inside a chunk: failed, never a 404 page
      {"/204", 5, 204, "", 0},
      {"/wrong-accept", 5, 101, "plain bytes", 0},
      {"/endless-head", 6, -3, "", -3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    RecordingClient cl;
    auto r = c.path == "/wrong-accept" ? TYQ_HTTP_Cli_Request::CreateFromWSConn(url(c.path), "")
                                       : TYQ_HTTP_Cli_Request::CreateFromUrlGet(url(c.path), "");
    cl.bind(std::move(r));
    cl.SetActive(true);
    ASSERT_TRUE(cl.run());
    ASSERT_FALSE(cl.events.empty());
    EXPECT_EQ(cl.events.back(), c.last_event);
    EXPECT_EQ(cl.ret_codes, std::vector<int32_t>{c.code});
    EXPECT_EQ(cl.body, c.body);
    EXPECT_EQ(cl.runtime().err_code, c.err);
  }
}

TEST_F(CliV3PythonPeer, RedirectsResolveRelativeLocationsAndKeepOrDropTheBody) {
  struct Case {
    std::string path;
    std::string method;
    std::string want_line;  // the request line the final answer echoes
    bool body_kept;
  } cases[] = {
      {"/r301/x", "POST", "GET /r301/echo?a=%20b HTTP/1.1", false},
      {"/r302", "POST", "GET /echo HTTP/1.1", false},
      {"/r303", "HEAD", "HEAD /echo HTTP/1.1", false},
      {"/r307", "POST", "POST /echo HTTP/1.1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    RecordingClient cl;
    auto r = TYQ_HTTP_Cli_Request::CreateFromUrlPost(url(c.path), "the-body", "Cookie: c=1");
    r->set_method(c.method);
    cl.bind(std::move(r));
    cl.SetActive(true);
    ASSERT_TRUE(cl.run());
    EXPECT_EQ(cl.redirect_count(), 1);
    ASSERT_EQ(cl.events.back(), 5);
    if (c.method == "HEAD") continue;  // no body to read the echo from
    const std::string echo = cl.body.str();
    EXPECT_EQ(echo.substr(0, echo.find("\r\n")), c.want_line);
    EXPECT_EQ(echo.ends_with("\r\n\r\nthe-body"), c.body_kept) << echo;
    EXPECT_NE(echo.find("Cookie: c=1"), std::string::npos) << "same origin keeps credentials";
  }
}

TEST_F(CliV3PythonPeer, FifteenRedirectsFailAndAnotherOriginLosesCredentials) {
  RecordingClient loop;
  loop.bind(TYQ_HTTP_Cli_Request::CreateFromUrlGet(url("/loop"), ""));
  loop.SetActive(true);
  ASSERT_TRUE(loop.run());
  EXPECT_EQ(loop.events.back(), 6);
  EXPECT_EQ(loop.ret_codes, std::vector<int32_t>{-5});

  // 127.0.0.1 on another port is another origin.
  testing::Child other({"/usr/bin/python3", peer_script()});
  const int other_port = read_first_line_port(other);
  ASSERT_GT(other_port, 0);
  RecordingClient cl;
  cl.bind(TYQ_HTTP_Cli_Request::CreateFromUrlGet(url("/other=" + std::to_string(other_port)),
                                                 "Cookie: c=1\nAuthorization: Bearer t"));
  cl.SetActive(true);
  ASSERT_TRUE(cl.run());
  ASSERT_EQ(cl.events.back(), 5);
  EXPECT_EQ(cl.body.str().find("Cookie"), std::string::npos) << cl.body.str();
  EXPECT_EQ(cl.body.str().find("Authorization"), std::string::npos);
  EXPECT_NE(cl.body.str().find("host: 127.0.0.1:" + std::to_string(other_port)), std::string::npos);
}

TEST_F(CliV3PythonPeer, ClassFunctionsWaitForTheirAnswer) {
  EXPECT_EQ(TYQ_http_client_v3::HttpGet(url("/len"), ""), "hello");
  EXPECT_EQ(TYQ_http_client_v3::HttpGet(url("/short"), ""), "");
  EXPECT_EQ(TYQ_http_client_v3::HttpGet(url("/extra"), "").str(), std::string(100, 'a'));
  const std::string echo = TYQ_http_client_v3::HttpPost(url("/echo"), "abc", "").str();
  EXPECT_TRUE(echo.starts_with("POST /echo HTTP/1.1")) << echo;
  EXPECT_TRUE(echo.ends_with("abc"));
  EXPECT_TRUE(TYQ_http_client_v3::httpHead(url("/len"), "").str().starts_with("HTTP/1.1 200 OK\r\n"));
  testing::TempDir dir;
  testing::write_file(dir / "up.bin", "file-bytes");
  const std::string up = TYQ_http_client_v3::HttpPostFile(url("/echo"), ByteString(dir / "up.bin"), "").str();
  EXPECT_TRUE(up.ends_with("\r\n\r\nfile-bytes")) << up;
  EXPECT_EQ(TYQ_http_client_v3::HttpPostFile(url("/echo"), ByteString(dir / "missing"), ""), "");
}

// A resumed download whose 206 answer carries 500 bytes past its length: the file ends
// at the length the range names, and the download is reported whole.
TEST_F(CliV3PythonPeer, ResumedDownloadIgnoresBytesPastTheLength) {
  std::string whole(5000, '\0');
  for (size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<char>(i % 251);
  testing::TempDir dir;
  const std::string save = dir / "f.bin";
  testing::write_file(save, whole.substr(0, 1000));
  std::vector<std::pair<int32_t, std::string>> evs;
  TYQ_http_cli_downloader d;
  d.Reset();
  d.set_is_continue_downlad_mode(true);
  d.set_local_save_fname(ByteString(save));
  d.func_on_ev_proc_out = [&evs](TYQ_HTTP_Cli_Request*, int32_t ev, const ByteString& json) {
    evs.emplace_back(ev, json.str());
  };
  d.Http_cmd(TYQ_HTTP_Cli_Request::CreateFromUrlGet(url("/resume-extra"), ""));
  d.SetActive(true);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  TIdle_Wait w;
  while (d.Active() && std::chrono::steady_clock::now() < end) {
    w.Reset();
    d.execute();
    if (!d.Active()) break;
    d.Idle_Prepare(w);
    w.Wait(1000);
  }
  d.SetActive(false);
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().first, 103) << evs.back().second;
  const std::string got = testing::read_file(save).value_or("");
  EXPECT_EQ(got.size(), 5000u);
  EXPECT_TRUE(got == whole);
}

}  // namespace yq_http_cli_v3_client_net_test
}  // namespace qelt
