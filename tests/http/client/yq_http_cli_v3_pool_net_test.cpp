// The client worker pool: placement against a listener that never answers, reuse of
// finished clients, the worker count, the synchronous calls (a refused port on the test
// clock), answers from nginx (a 404 with its body, https without TLS), the content type of
// stream posts (a python3 peer echoing it), deferred tasks, and closing a WebSocket by tag
// (python3-websockets).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/containers/yq_classes_stream.h"
#include "foundation/system/posix_io.h"
#include "http/client/yq_http_cli_v3.h"
#include "support/nginx_peer.h"
#include "support/scope_exit.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"
#include "support/test_clock.h"
#include "support/tls_peer.h"
#include "support/wait.h"

namespace qelt {
namespace yq_http_cli_v3_pool_net_test {

// A 127.0.0.1 port that takes connections into its backlog and never answers.
class SilentListener {
 public:
  SilentListener() {
    sockaddr_in a{};
    fd_ = testing::bind_loopback(SOCK_STREAM, a);
    if (fd_ >= 0 && ::listen(fd_, 512) == 0) port_ = ntohs(a.sin_port);
  }
  ~SilentListener() {
    if (fd_ >= 0) close_fd(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Results handed to func_http_ret_ex, from whichever worker ran them.
struct Results {
  std::mutex m;
  std::vector<std::pair<int32_t, std::string>> got;
  TYQ_HTTP_Cli_ret_func func() {
    return [this](int32_t code, const ByteString& body) {
      std::lock_guard g(m);
      got.emplace_back(code, body.str());
    };
  }
  size_t size() {
    std::lock_guard g(m);
    return got.size();
  }
};

TEST(CliV3Pool, PlacementWaitsAboveTheLimitUnlessRunNowAndAlwaysAbove80) {
  SilentListener silent;
  ASSERT_GT(silent.port(), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
  auto pool = TYQ_HTTP_Cli_pool_v3::Create();
  EXPECT_EQ(pool->MaxThreadCount(), 3);
  EXPECT_EQ(pool->MaxTaskExecCount(), 15);
  Results res;
  for (int i = 0; i < 16; ++i) pool->add_http_get(url, res.func());
  EXPECT_EQ(pool->running_count(), 15);
  EXPECT_EQ(pool->waiting_count(), 1);
  pool->add_http_get(url, res.func(), "", true);
  EXPECT_EQ(pool->running_count(), 16) << "run-now goes past the limit";
  EXPECT_EQ(pool->waiting_count(), 1);

  // Without a limit, 80 run and the 81st waits, run-now or not.
  pool->SetMaxTaskExecCount(0);
  for (int i = 0; i < 64; ++i) pool->add_http_get(url, res.func());
  EXPECT_EQ(pool->running_count(), 80);
  EXPECT_EQ(pool->waiting_count(), 1);
  pool->add_http_get(url, res.func(), "", true);
  EXPECT_EQ(pool->running_count(), 80);
  EXPECT_EQ(pool->waiting_count(), 2);
  // The workers step them all meanwhile; none has an answer.
  EXPECT_FALSE(pool->is_all_task_finished());
  pool->Destroy();
  EXPECT_EQ(res.size(), 0u);
  EXPECT_EQ(pool->running_count(), 0);
}

TEST(CliV3Pool, FinishedClientsAreKeptUpTo30AndWaitingOnesMoveUp) {
  testing::NginxPeer nginx;
  if (!nginx.ok()) GTEST_SKIP() << "nginx is not available";
  nginx.put("s.txt", "small");
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/s.txt";
  auto pool = TYQ_HTTP_Cli_pool_v3::Create();
  pool->SetMaxTaskExecCount(4);
  Results res;
  for (int i = 0; i < 40; ++i) pool->add_http_get(url, res.func());
  ASSERT_TRUE(testing::wait_for([&] { return res.size() == 40 && pool->is_all_task_finished(); }));
  for (const auto& [code, body] : res.got) {
    EXPECT_EQ(code, 200);
    EXPECT_EQ(body, "small");
  }
  EXPECT_EQ(pool->waiting_count(), 0);
  // A worker hands its finished client back after the answer is out, and one still held
  // elsewhere at that moment is not kept: up to 30 are, never more, however many workers
  // finish at once.
  testing::wait_for([&] { return pool->recycled_count() >= 30; }, std::chrono::seconds(3));
  EXPECT_GT(pool->recycled_count(), 0);
  EXPECT_LE(pool->recycled_count(), 30);
  // A kept client serves the next request.
  pool->add_http_get(url, res.func());
  ASSERT_TRUE(testing::wait_for([&] { return res.size() == 41 && pool->is_all_task_finished(); }));
  EXPECT_LE(pool->recycled_count(), 30);
}

// The test's own end of a connection the pool made to a listener: accepted, its request
// read up to the blank line.
int accept_request(int listen_fd) {
  pollfd p{listen_fd, POLLIN, 0};
  if (poll_retry(&p, 1, 10'000) <= 0) return -1;
  const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  std::string head;
  while (fd >= 0 && head.find("\r\n\r\n") == std::string::npos) {
    const std::string more = testing::read_n(fd, 1, 10'000);
    if (more.empty()) break;
    head += more;
  }
  return fd;
}

constexpr std::string_view kTinyAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// A client stays with the worker that stepped it first; when that worker is held up in
// another client's handler, a second worker takes the client over instead of leaving it
// until the handler returns (here the handler waits for that very client).
TEST(CliV3Pool, AClientOfAWorkerHeldInAHandlerIsTakenOverByAnother) {
  sockaddr_in a{};
  const int lfd = testing::bind_loopback(SOCK_STREAM, a);
  ASSERT_GE(lfd, 0);
  auto close_listener = testing::ScopeExit([&] { close_fd(lfd); });
  ASSERT_EQ(::listen(lfd, 16), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  auto pool = TYQ_HTTP_Cli_pool_v3::Create();
  pool->SetMaxThreadCount(1);
  std::mutex m;
  std::condition_variable cv;
  bool b_done = false;
  bool a_saw_b = false;
  bool a_done = false;
  // Lets a blocked handler go whatever happens below.
  auto release = testing::ScopeExit([&] {
    {
      std::lock_guard g(m);
      b_done = true;
    }
    cv.notify_all();
    pool->Destroy();
  });
  pool->add_http_get(url, [&](int32_t, const ByteString&) {
    {
      std::lock_guard g(m);
      b_done = true;
    }
    cv.notify_all();
  });
  const int b = accept_request(lfd);
  ASSERT_GE(b, 0);
  auto close_b = testing::ScopeExit([&] { close_fd(b); });
  pool->add_http_get(url, [&](int32_t, const ByteString&) {
    std::unique_lock lk(m);
    a_saw_b = cv.wait_for(lk, std::chrono::seconds(8), [&] { return b_done; });
    a_done = true;
  });
  const int c = accept_request(lfd);
  ASSERT_GE(c, 0);
  auto close_c = testing::ScopeExit([&] { close_fd(c); });
  // The one worker took both; the second client's answer holds it in the handler.
  ASSERT_EQ(write_some(c, kTinyAnswer.data(), kTinyAnswer.size()), static_cast<ssize_t>(kTinyAnswer.size()));
  pool->SetMaxThreadCount(2);
  ASSERT_EQ(write_some(b, kTinyAnswer.data(), kTinyAnswer.size()), static_cast<ssize_t>(kTinyAnswer.size()));
  ASSERT_TRUE(testing::wait_for([&] {
    std::lock_guard g(m);
    return a_done;
  }));
  std::lock_guard g(m);
  EXPECT_TRUE(a_saw_b) << "the first client's answer waited for the handler to give up";
}

TEST(CliV3Pool, WorkerCountIsCappedAt16AndLoweringClosesTheSlotsAbove) {
  testing::NginxPeer nginx;
  if (!nginx.ok()) GTEST_SKIP() << "nginx is not available";
  nginx.put("s.txt", "small");
  auto pool = TYQ_HTTP_Cli_pool_v3::Create();
  EXPECT_EQ(pool->worker_count(), 3);
  pool->SetMaxThreadCount(20);
  EXPECT_EQ(pool->MaxThreadCount(), 16);
  EXPECT_EQ(pool->worker_count(), 16);
  pool->SetMaxThreadCount(2);
  EXPECT_EQ(pool->worker_count(), 2);
  Results res;
  for (int i = 0; i < 10; ++i) {
    pool->add_http_get("http://127.0.0.1:" + std::to_string(nginx.port()) + "/s.txt", res.func());
  }
  ASSERT_TRUE(testing::wait_for([&] { return res.size() == 10; }));
}

TEST(CliV3Pool, SyncGetOfARefusedPortGivesUpAfterTheFirstAttempt) {
  const int dead = testing::free_loopback_port();
  auto pool = TYQ_HTTP_Cli_pool_v3::Create();
  testing::ManualClock clock;
  std::atomic<bool> done{false};
  std::string got = "unset";
  std::thread t([&] {
    got = pool->sync_http_get("http://127.0.0.1:" + std::to_string(dead) + "/", "", 0).str();
    done = true;
  });
  testing::ScopeExit join([&] {
    clock.advance(60'000);
    t.join();
  });
  // The clock moves in 100 ms steps, each given time for the call to see it. It ends
  // after the first attempt's 4000 ms, not after the retry (9000 ms on) or the 30 s limit.
  int64_t moved = 0;
  while (!done.load() && moved < 31'000) {
    clock.advance(100);
    moved += 100;
    testing::wait_for([&] { return done.load(); }, std::chrono::milliseconds(30));
  }
  ASSERT_TRUE(done.load());
  EXPECT_GT(moved, 4000);
  EXPECT_LT(moved, 8000);
  EXPECT_EQ(got, "");
}

TEST(CliV3Pool, SyncCallsAndHandlersSeeNginxAnswers) {
  testing::NginxPeer nginx("location = /post { return 200 \"posted\"; }");
  if (!nginx.ok()) GTEST_SKIP() << "nginx is not available";
  nginx.put("s.txt", "small");
  const std::string base = "http://127.0.0.1:" + std::to_string(nginx.port());
  auto pool = TYQ_HTTP_Cli_pool_v3::Create();
  EXPECT_EQ(pool->sync_http_get(base + "/s.txt", "", 5).str(), "small");
  EXPECT_EQ(pool->sync_http_post(base + "/post", "a=1", "", 5).str(), "posted");
  // An error status whose body came whole reaches the handler with its code and body.
  Results res;
  pool->add_http_get(base + "/missing", res.func());
  set_ssl_handler_creator(nullptr);
  pool->add_http_get("https://127.0.0.1:" + std::to_string(nginx.port()) + "/s.txt", res.func(), "", true);
  auto task = pool->Create_Http_task();
  task->url = ByteString(base + "/s.txt");
  task->func_ret = res.func();
  TYQ_HTTP_TASK::ExecuteNow(std::move(task));
  ASSERT_TRUE(testing::wait_for([&] { return res.size() == 3; }));
  std::sort(res.got.begin(), res.got.end());
  EXPECT_EQ(res.got[0], std::make_pair(0, std::string()));
  EXPECT_EQ(res.got[1], std::make_pair(200, std::string("small")));
  EXPECT_EQ(res.got[2].first, 404);
  EXPECT_NE(res.got[2].second.find("404 Not Found"), std::string::npos) << res.got[2].second;
}

// Answers every POST with the Content-Type it was sent, and every PUT with its Range
// header, "|" and its body.
const char* kTypeEcho = R"(
import http.server
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        body = (self.headers.get("Content-Type") or "").encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_PUT(self):
        data = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        body = (self.headers.get("Range") or "").encode() + b"|" + data
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
print("PORT", s.server_address[1], flush=True)
s.serve_forever()
)";

TEST(CliV3Pool, StreamPostContentType) {
  testing::Child server({"/usr/bin/python3", "-c", kTypeEcho});
  std::string seen;
  const int port = testing::read_port_after(server, "PORT ", &seen);
  ASSERT_GT(port, 0) << seen;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  struct Case {
    bool multi;
    const char* type;
    const char* headers;
    const char* want;
  } cases[] = {
      {true, "", "", "multipart/form-data"},
      {true, "multipart/form-data; boundary=xyz", "", "multipart/form-data; boundary=xyz"},
      {false, "multipart/x", "", "application/octet-stream"},
      {false, "", "Content-Type: text/plain", "text/plain"},
  };
  auto pool = TYQ_HTTP_Cli_pool_v3::Create();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Results res;
    auto st = std::make_unique<TYQ_MemoryStream>();
    st->Write("body", 4);
    st->SetPosition(0);
    pool->add_http_post_stream(url, c.headers, std::move(st), nullptr, res.func(), c.multi, c.type);
    ASSERT_TRUE(testing::wait_for([&] { return res.size() == 1; }));
    EXPECT_EQ(res.got[0], std::make_pair(200, std::string(c.want)));
  }
}

TEST(CliV3Pool, WebSocketsClosedByTag) {
  if (testing::run_command({"/usr/bin/python3", "-c", "import websockets"}).exit_code != 0) {
    GTEST_SKIP() << "python3-websockets is missing: scripts/setup installs it";
  }
  const char* src = std::getenv("QELT_SOURCE_DIR");
  testing::Child server({"/usr/bin/python3", std::string(src && *src ? src : ".") + "/tests/http/data/ws_v3_server.py"});
  std::string seen;
  const int port = testing::read_port_after(server, "", &seen);
  ASSERT_GT(port, 0) << seen;
  auto pool = TYQ_HTTP_Cli_pool_v3::Create();
  std::mutex m;
  std::vector<std::pair<std::string, int32_t>> evs;
  const auto handler = [&](TYQ_HTTP_Cli_Request* rq, int32_t ev, const ByteString&, uint8_t*, int32_t) {
    std::lock_guard g(m);
    evs.emplace_back(rq->tag().str(), ev);
  };
  const auto has = [&](const std::string& tag, int32_t ev) {
    std::lock_guard g(m);
    return std::find(evs.begin(), evs.end(), std::make_pair(tag, ev)) != evs.end();
  };
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/";
  const std::string a = pool->add_ws_conn(url, "", "Alpha", handler).str();
  const std::string b = pool->add_ws_conn(url, "", "", handler).str();
  EXPECT_EQ(a, "Alpha");
  EXPECT_TRUE(std::regex_match(b, std::regex("ws[0-9]{20}"))) << b;
  ASSERT_TRUE(testing::wait_for([&] { return has(a, 15) && has(b, 15); }));
  pool->close_ws_conn("ALPHA");
  // The closed event comes before the worker lets the client go.
  ASSERT_TRUE(testing::wait_for([&] { return has(a, 14) && pool->running_count() == 1; })) << pool->running_count();
  EXPECT_FALSE(has(b, 14));
  pool->close_ws_conn(b);
  ASSERT_TRUE(testing::wait_for([&] { return has(b, 14) && pool->is_all_task_finished(); }));

  // Tags asked for while no running client had them wait for one, every one of them (a
  // single kept tag would lose the first).
  pool->close_ws_conn("later-1");
  pool->close_ws_conn("later-2");
  pool->add_ws_conn(url, "", "later-1", handler);
  pool->add_ws_conn(url, "", "Later-2", handler);
  ASSERT_TRUE(testing::wait_for([&] { return has("later-1", 14) && has("Later-2", 14); }));
  EXPECT_FALSE(has("later-1", 15));
  EXPECT_EQ(pool->get_conn_by_uuid("V3CLI0"), nullptr);
}

TEST(CliV3Pool, UploaderPutsAFileRangeWithItsRangeHeader) {
  testing::Child server({"/usr/bin/python3", "-c", kTypeEcho});
  std::string seen;
  const int port = testing::read_port_after(server, "PORT ", &seen);
  ASSERT_GT(port, 0) << seen;
  testing::TempDir dir;
  testing::write_file(dir / "up.bin", "0123456789");
  struct Case {
    int64_t offset, clip;
    const char* want;
  } cases[] = {{0, 0, "bytes=0-|0123456789"}, {3, 0, "bytes=3-|3456789"}, {3, 4, "bytes=3-6|3456"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto cl = TYQ_http_cli_uploader::Create_http_post_file("http://127.0.0.1:" + std::to_string(port) + "/", "",
                                                           ByteString(dir / "up.bin"), c.offset, c.clip);
    ASSERT_TRUE(cl);
    std::string got;
    cl->Request->func_http_ret_ex = [&](int32_t, const ByteString& body) { got = body.str(); };
    ASSERT_TRUE(testing::wait_for([&] {
      cl->execute();
      return !cl->Active();
    }));
    EXPECT_EQ(got, c.want);
  }
  EXPECT_FALSE(TYQ_http_cli_uploader::Create_http_post_file("http://127.0.0.1:1/", "", ByteString(dir / "none"), 0, 0));
}

TEST(CliV3Pool, DefaultPoolIsOneUntilDestroyed) {
  const auto a = TYQ_HTTP_Cli_pool_v3::Default();
  EXPECT_EQ(a, default_http_cli_pool_v3());
  EXPECT_TRUE(a->Active());
  a->Destroy();
  EXPECT_FALSE(a->Active());
  const auto b = default_http_cli_pool_v3();
  EXPECT_NE(a, b);
  EXPECT_TRUE(b->Active());
}

}  // namespace yq_http_cli_v3_pool_net_test
}  // namespace qelt
