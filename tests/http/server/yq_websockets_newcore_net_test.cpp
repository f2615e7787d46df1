// The HTTP and WebSocket server core over loopback: raw request heads written byte by byte
// by a plain socket client, curl for large bodies, the WebSocket handshake against the
// sample of RFC 6455, relays from scripted uplinks and deferred answers.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/system/ex_funcs_file.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/system/posix_io.h"
#include "http/server/yq_websockets_newcore.h"
#include "http/ws_test_frames.h"
#include "support/scope_exit.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace qelt {
namespace yq_websockets_newcore_net_test {

using testing::connect_loopback;
using testing::read_n;
using testing::sees_eof;
using testing::wait_for;

void send_text(int fd, std::string_view s) { ASSERT_TRUE(write_all(fd, s.data(), s.size())); }

// Everything the server sends until it closes.
std::string read_to_close(int fd) { return read_n(fd, SIZE_MAX, 20'000); }

// The bytes up to and including the first empty line.
std::string read_head_only(int fd) {
  std::string out;
  while (out.size() < 8192 && (out.size() < 4 || out.compare(out.size() - 4, 4, "\r\n\r\n") != 0)) {
    const std::string c = read_n(fd, 1);
    if (c.empty()) break;
    out += c;
  }
  return out;
}

struct Seen {
  std::mutex m;
  int calls = 0;
  std::string method, document, body, remote_port;
  int32_t mode = 0;
};

class NewCoreServer : public ::testing::Test {
 protected:
  void SetUp() override {
    svr.SetBind_host("127.0.0.1");
    svr.on_http_exec = [this](THttp_Request& rq, Thttp_Response& rs) {
      {
        std::lock_guard<std::mutex> g(seen.m);
        ++seen.calls;
        seen.method = rq.Method_Str.str();
        seen.document = rq.Document.str();
        seen.body = rq.PostParams().str();
        seen.remote_port = rq.GetHeaders("REMOTE_PORT").str();
        seen.mode = rq.Content.Mode;
      }
      if (hook) {
        hook(rq, rs);
      } else {
        rs.Response200("hello");
      }
    };
  }
  void TearDown() override { svr.SetActive(false); }

  void start(int32_t mode = 3) {
    svr.SetSVR_Mode(mode);
    svr.SetActive(true);
    ASSERT_TRUE(svr.Active());
    port = svr.Listen_port();
    ASSERT_GT(port, 0);
  }
  int calls() {
    std::lock_guard<std::mutex> g(seen.m);
    return seen.calls;
  }
  // One exchange on a fresh connection: the bytes written in the given pieces, then all
  // the server says until it closes.
  std::string exchange(const std::vector<std::string>& pieces) {
    UniqueFd fd(connect_loopback(port));
    if (!fd) return "connect failed";
    for (const std::string& p : pieces) send_text(fd.get(), p);
    return read_to_close(fd.get());
  }

  TYQ_WebSocket_Server svr;
  std::function<void(THttp_Request&, Thttp_Response&)> hook;
  Seen seen;
  int port = 0;
};

TEST_F(NewCoreServer, RequestHeadsAndMethods) {
  start();
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool answered;
    const char* method;
  };
  const Case cases[] = {
      {"one piece", {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n"}, true, "GET"},
      {"in pieces", {"GE", "T /a HTT", "P/1.1\r\nHost: x\r", "\n\r\n"}, true, "GET"},
      {"lf lf", {"GET /a HTTP/1.1\nHost: x\n\n"}, true, "GET"},
      {"lower case", {"get /a HTTP/1.1\r\nHost: x\r\n\r\n"}, true, "get"},
      {"options", {"OPTIONS /a HTTP/1.1\r\n\r\n"}, true, "OPTIONS"},
      {"mkcol", {"MKCOL /a HTTP/1.1\r\nHost: x\r\n\r\n"}, false, ""},
      {"trace", {"TRACE /a HTTP/1.1\r\nHost: x\r\n\r\n"}, false, ""},
      {"lock", {"LOCK /a HTTP/1.1\r\nHost: x\r\n\r\n"}, false, ""},
      {"prop word", {"PROPX /a HTTP/1.1\r\nHost: x\r\n\r\n"}, false, ""},
  };
  for (const Case& c : cases) {
    const int before = calls();
    const std::string got = exchange(c.pieces);
    if (c.answered) {
      EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK") << c.name;
      EXPECT_NE(got.find("\r\n\r\nhello"), std::string::npos) << c.name;
      EXPECT_EQ(calls(), before + 1) << c.name;
      std::lock_guard<std::mutex> g(seen.m);
      EXPECT_EQ(seen.method, c.method) << c.name;
      EXPECT_EQ(seen.document, "/a") << c.name;
    } else {
      EXPECT_EQ(got, "") << c.name;
      EXPECT_EQ(calls(), before) << c.name;
    }
  }
}

// The four headers the server sets on a request stand over any the client sent under their
// names, in any case; without such a header they are simply there.
TEST_F(NewCoreServer, ServerSetHeadersStandOverTheClientsOwn) {
  std::mutex m;
  std::string addr, port_text, server_addr, server_port;
  hook = [&](THttp_Request& rq, Thttp_Response& rs) {
    std::lock_guard<std::mutex> g(m);
    addr = rq.GetHeaders("REMOTE_ADDR").str();
    port_text = rq.GetHeaders("remote_port").str();
    server_addr = rq.GetHeaders("SERVER_ADDR").str();
    server_port = rq.GetHeaders("SERVER_PORT").str();
    rs.Response200("ok");
  };
  start();
  const std::string own_port = std::to_string(port);
  const char* heads[] = {
      "GET /a HTTP/1.0\r\n\r\n",
      "GET /a HTTP/1.0\r\nremote_addr: 6.6.6.6\r\nREMOTE_PORT: 1\r\nServer_Addr: 6.6.6.7\r\nserver_port: 2\r\n\r\n",
      "GET /a HTTP/1.0\r\nHost: x\r\nSERVER_PORT: 2\r\n\r\n",
  };
  for (const char* head : heads) {
    SCOPED_TRACE(head);
    {
      std::lock_guard<std::mutex> g(m);
      addr = port_text = server_addr = server_port = "";
    }
    ASSERT_EQ(exchange({head}).substr(0, 15), "HTTP/1.1 200 OK");
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(addr, "127.0.0.1");
    EXPECT_GT(std::atoi(port_text.c_str()), 2);
    EXPECT_EQ(server_addr, "127.0.0.1");
    EXPECT_EQ(server_port, own_port);
  }
}

TEST_F(NewCoreServer, BodiesArriveWithTheHeadOrAfterIt) {
  start();
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    const char* method;
    const char* body;
  };
  const Case cases[] = {
      {"with head", {"POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde"}, "POST", "abcde"},
      {"after head", {"POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\n", "ab", "cde"}, "POST", "abcde"},
      {"put", {"PUT /p HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz"}, "PUT", "xyz"},
      // Without a length the body is what came with the head.
      {"no length", {"POST /p HTTP/1.1\r\nHost: x\r\n\r\nfirst"}, "POST", "first"},
      {"proppatch", {"PROPPATCH /p HTTP/1.1\r\nContent-Length: 4\r\n\r\n", "<a/>"}, "PROPPATCH", "<a/>"},
      {"propfind", {"PROPFIND /p HTTP/1.1\r\nContent-Length: 4\r\n\r\n<b/>"}, "PROPFIND", "<b/>"},
  };
  for (const Case& c : cases) {
    const std::string got = exchange(c.pieces);
    EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK") << c.name;
    std::lock_guard<std::mutex> g(seen.m);
    EXPECT_EQ(seen.method, c.method) << c.name;
    EXPECT_EQ(seen.body, c.body) << c.name;
    EXPECT_EQ(seen.mode, 0) << c.name;
  }
}

// The same rules for a client of another make: Debian's python3 writing each case's bytes
// in its own segments (tests/http/data/newcore_raw_client.py), reading to the server's end.
TEST_F(NewCoreServer, PythonRawClientCases) {
  const char* src = std::getenv("QELT_SOURCE_DIR");
  const std::string script = std::string(src && *src ? src : ".") + "/tests/http/data/newcore_raw_client.py";
  struct Case {
    const char* name;
    const char* status;  // the answer's status line up to its code, "-" for none
    int answers;
    bool hook_called;
    const char* method;  // what the hook saw
    const char* body;
  };
  struct Server {
    int32_t mode;
    std::vector<Case> cases;
  } servers[] = {
      {3,
       {
           {"pieces", "HTTP/1.1 200", 1, true, "GET", ""},
           {"lf-lf", "HTTP/1.1 200", 1, true, "GET", ""},
           {"lower-get", "HTTP/1.1 200", 1, true, "get", ""},
           {"mkcol", "-", 0, false, "", ""},
           {"trace", "-", 0, false, "", ""},
           {"proppatch", "HTTP/1.1 200", 1, true, "PROPPATCH", "<a/>"},
           {"pipelined", "HTTP/1.1 200", 1, true, "GET", ""},
           {"second", "HTTP/1.1 200", 1, true, "GET", ""},
           {"long-head", "HTTP/1.1 431", 1, false, "", ""},
           {"boom", "HTTP/1.1 505", 1, true, "GET", ""},
       }},
      {2, {{"upgrade", "HTTP/1.1 200", 1, true, "GET", ""}}},
  };
  for (const Server& sv : servers) {
    SCOPED_TRACE("mode " + std::to_string(sv.mode));
    svr.SetActive(false);
    std::mutex saw_m;
    std::vector<std::string> saw;  // method and body of each call, in order
    hook = [&](THttp_Request& rq, Thttp_Response& rs) {
      {
        std::lock_guard<std::mutex> g(saw_m);
        saw.push_back(rq.Method_Str.str() + " " + rq.PostParams().str());
      }
      if (rq.Document == "/boom") throw std::runtime_error("boom");
      rs.Response200("hello");
    };
    start(sv.mode);
    std::vector<std::string> args{"/usr/bin/python3", script, std::to_string(port)};
    for (const Case& c : sv.cases) args.push_back(c.name);
    const testing::CommandResult r = testing::run_command(args);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = r.output.find('\n', at)) != std::string::npos; at = nl + 1) {
      lines.push_back(r.output.substr(at, nl - at));
    }
    ASSERT_EQ(lines.size(), sv.cases.size()) << r.output;
    std::vector<std::string> want_saw;
    for (size_t i = 0; i < lines.size(); ++i) {
      const Case& c = sv.cases[i];
      const std::string& line = lines[i];
      SCOPED_TRACE(line);
      // case|status line|answers|end
      const size_t b1 = line.find('|'), b3 = line.rfind('|');
      const size_t b2 = line.rfind('|', b3 - 1);
      ASSERT_TRUE(b1 != std::string::npos && b2 > b1 && b3 > b2);
      EXPECT_EQ(line.substr(0, b1), c.name);
      EXPECT_EQ(line.substr(b1 + 1, std::strlen(c.status)), c.status);
      EXPECT_EQ(std::atoi(line.c_str() + b2 + 1), c.answers);
      const std::string end = line.substr(b3 + 1);
      EXPECT_TRUE(end == "eof" || end == "reset");
      if (c.hook_called) want_saw.push_back(std::string(c.method) + " " + c.body);
    }
    // The server may count a call a moment after the client saw its end.
    EXPECT_TRUE(wait_for([&] {
      std::lock_guard<std::mutex> g(seen.m);
      return seen.calls == static_cast<int>(want_saw.size());
    }));
    svr.SetActive(false);
    std::scoped_lock g(seen.m, saw_m);
    EXPECT_EQ(saw, want_saw);
    seen.calls = 0;
    hook = nullptr;  // it names this pass's locals
  }
}

TEST_F(NewCoreServer, OneRequestAConnection) {
  start();
  // A pipelined second request is dropped with the input.
  std::string got = exchange({"GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n"});
  EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << got;
  EXPECT_EQ(calls(), 1);

  // The answer is followed by the end of the server's output; a request after it is not
  // answered and the connection goes.
  UniqueFd fd(connect_loopback(port));
  send_text(fd.get(), "GET /a HTTP/1.1\r\n\r\n");
  got = read_to_close(fd.get());
  EXPECT_NE(got.find("hello"), std::string::npos);
  write_all(fd.get(), "GET /b HTTP/1.1\r\n\r\n", 19);
  EXPECT_TRUE(wait_for([&] { return svr.conn_count() == 0; }));
  EXPECT_EQ(calls(), 2);
  std::lock_guard<std::mutex> g(seen.m);
  EXPECT_EQ(seen.document, "/a");
}

// Once answered, a connection whose peer sent one request without a body and nothing after
// it closes at once; one whose peer may still be sending shuts its write side and lingers
// until the peer ends too. Told apart when the peer sees the end: a close comes after the
// connection left the table, a shutdown while it is still there.
TEST_F(NewCoreServer, AnsweredConnectionClosesAtOnceOnlyWhenItsPeerHasNothingMoreToSend) {
  start();
  struct Case {
    const char* name;
    std::string sent;
    int32_t left;
  };
  for (const Case& k : {Case{"one request", "GET /a HTTP/1.1\r\n\r\n", 0},
                        Case{"pipelined", "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", 1},
                        Case{"with a body", "POST /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", 1}}) {
    UniqueFd fd(connect_loopback(port));
    send_text(fd.get(), k.sent);
    const std::string got = read_to_close(fd.get());
    EXPECT_NE(got.find("hello"), std::string::npos) << k.name;
    EXPECT_EQ(svr.conn_count(), k.left) << k.name;
    fd.reset();
    EXPECT_TRUE(wait_for([&] { return svr.conn_count() == 0; })) << k.name;
  }
}

TEST_F(NewCoreServer, HeadWithoutEndIsRefused) {
  start();
  UniqueFd fd(connect_loopback(port));
  std::string head = "GET /a HTTP/1.1\r\nX-Long: " + std::string(70 * 1024, 'a');
  send_text(fd.get(), head);
  const std::string got = read_to_close(fd.get());
  EXPECT_EQ(got.substr(0, 13), "HTTP/1.1 431 ");
  EXPECT_EQ(calls(), 0);
}

TEST_F(NewCoreServer, HookFailuresAndNoHook) {
  hook = [](THttp_Request&, Thttp_Response&) { throw std::runtime_error("boom"); };
  start();
  std::string got = exchange({"GET /a HTTP/1.1\r\n\r\n"});
  EXPECT_EQ(got.substr(0, 13), "HTTP/1.1 505 ");
  EXPECT_NE(got.find("\r\n\r\ninternal error 505 <br><br>boom"), std::string::npos) << got;
  svr.SetActive(false);
  svr.on_http_exec = nullptr;
  svr.SetActive(true);
  port = svr.Listen_port();
  got = exchange({"GET /a HTTP/1.1\r\n\r\n"});
  EXPECT_NE(got.find("\r\n\r\nws_svr.on_http_exec does not defined."), std::string::npos) << got;
}

TEST_F(NewCoreServer, UpgradeOnHttpOnlyServerIsAGet) {
  start(2);
  const std::string got = exchange({"GET /u HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"});
  EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(calls(), 1);
}

TEST_F(NewCoreServer, WebSocketOnlyServerRejectsPlainRequests) {
  start(1);
  EXPECT_EQ(exchange({"GET /a HTTP/1.1\r\n\r\n"}), "");
  EXPECT_EQ(calls(), 0);
}

// The upgrade answer byte for byte, with the accept value of RFC 6455's own sample.
TEST_F(NewCoreServer, HandshakeGoldenAndFailures) {
  std::atomic<int> opened{0};
  svr.on_ws_conn_connected = [&](TYQ_WS_Conn* c) {
    EXPECT_EQ(c->HeaderOf("x-extra"), "one two");
    EXPECT_EQ(c->CookieOf("b"), "2");
    EXPECT_EQ(c->session_id(), "s1");
    EXPECT_EQ(c->ScriptFileName, "/chat?a=1,sid=s1");
    opened.fetch_add(1);
  };
  start();
  UniqueFd fd(connect_loopback(port));
  send_text(fd.get(),
            "GET /chat?a=1,sid=s1 HTTP/1.1\r\nHost: server.example.com\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Protocol: chat\r\nX-Extra:  one two \r\nCookie: a=1; b = 2\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n");
  const std::string golden =
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nServer: Zendal-DLQ-server\r\n"
      "Upgrade: WebSocket\r\nAccess-Control-Allow-Credentials: true\r\n"
      "Access-Control-Allow-Headers: content-type\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: chat\r\n\r\n";
  EXPECT_EQ(read_n(fd.get(), golden.size()), golden);
  EXPECT_EQ(opened.load(), 1);

  const std::string fail = "HTTP/1.0 404 Not-Found\r\nConnection: Close\r\n\r\n";
  struct Case {
    const char* name;
    const char* head;
  };
  const Case cases[] = {
      {"15-byte key",
       "GET /c HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
       "MTIzNDU2Nzg5MDEyMzQ1\r\n\r\n"},
      {"post upgrade",
       "POST /c HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
       "dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"},
      {"no connection upgrade",
       "GET /c HTTP/1.1\r\nUpgrade: websocket\r\nConnection: keep-alive\r\nSec-WebSocket-Key: "
       "dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(exchange({c.head}), fail) << c.name;
  EXPECT_EQ(opened.load(), 1);
  EXPECT_EQ(calls(), 0);
}

// ---- large bodies through curl ----

std::vector<std::string> spool_files() {
  std::vector<std::string> out;
  const std::string dir = TYQ_WebSocket_Server::spool_folder().str();
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') out.push_back(dir + "/" + e->d_name);
    }
    ::closedir(d);
  }
  return out;
}

TEST_F(NewCoreServer, LargeBodiesStayInMemoryOrSpool) {
  if (!testing::program_on_path("curl")) GTEST_SKIP() << "curl missing";
  std::mutex m;
  std::string spool_name;
  unsigned spool_mode = 0, folder_mode = 0;
  hook = [&](THttp_Request& rq, Thttp_Response& rs) {
    if (rq.Content.Mode == 1) {
      std::lock_guard<std::mutex> g(m);
      spool_name = rq.Content.TMP_FileName.str();
      struct stat st {};
      if (::stat(spool_name.c_str(), &st) == 0) spool_mode = st.st_mode & 0777;
      if (::stat(extract_file_path(spool_name).str().c_str(), &st) == 0) folder_mode = st.st_mode & 0777;
      rs.Response200(md5_file(rq.Content.TMP_FileName));
    } else {
      rs.Response200(rq.Content.buf->MD5Buf());
    }
  };
  start();
  testing::TempDir dir;
  for (const int64_t n : {int64_t{3'072'000}, int64_t{3'072'001}}) {
    std::string data(static_cast<size_t>(n), '\0');
    for (int64_t i = 0; i < n; ++i) data[static_cast<size_t>(i)] = static_cast<char>((i * 7 + i / 251) & 0xff);
    const std::string file = dir / "body.bin";
    testing::write_file(file, data);
    const testing::CommandResult r = testing::run_command(
        {"curl", "-s", "--data-binary", "@" + file, "http://127.0.0.1:" + std::to_string(port) + "/up"}, false);
    EXPECT_EQ(r.exit_code, 0);
    const testing::CommandResult sum = testing::run_command({"md5sum", file}, false);
    EXPECT_EQ(r.output, sum.output.substr(0, 32)) << n;
    std::lock_guard<std::mutex> g(seen.m);
    EXPECT_EQ(seen.mode, n > 3'072'000 ? 1 : 0) << n;
  }
  std::string name;
  {
    std::lock_guard<std::mutex> g(m);
    name = spool_name;
    EXPECT_EQ(spool_mode, 0600u);
    EXPECT_EQ(folder_mode, 0700u);
  }
  ASSERT_FALSE(name.empty());
  EXPECT_TRUE(wait_for([&] { struct stat st {};
    return ::stat(name.c_str(), &st) != 0; }));

  // A client that goes away mid-body leaves no spool file behind.
  const size_t before = spool_files().size();
  {
    UniqueFd fd(connect_loopback(port));
    send_text(fd.get(), "POST /up HTTP/1.1\r\nContent-Length: 5000000\r\n\r\n" + std::string(100'000, 'x'));
    EXPECT_TRUE(wait_for([&] { return spool_files().size() == before + 1; }));
  }
  EXPECT_TRUE(wait_for([&] { return spool_files().size() == before; }));
  EXPECT_EQ(calls(), 2);
}

// ---- relays ----

// An uplink that hands out a pattern of total bytes; a Poll of 0 while "hold" is set.
class ScriptedUplink : public IHttp_Uplink_Proxy {
 public:
  explicit ScriptedUplink(int64_t total) : total_(total) {}
  int32_t Response_Code() override { return 200; }
  int32_t Poll() override {
    polls.fetch_add(1);
    if (drain_event && event_fd >= 0) {
      uint64_t v = 0;
      read_some(event_fd, &v, sizeof v);
    }
    if (hold.load()) return 0;
    if (sent_ >= total_) return -1;
    return 1;
  }
  ByteString Response_Text() override { return ByteString(); }
  int32_t Read_Data(int64_t offset, void* buffer, int32_t length) override {
    if (hold.load()) return 0;
    EXPECT_EQ(offset, sent_);
    const int64_t n = std::min<int64_t>(length, total_ - sent_);
    // The output the relay holds once these bytes are queued.
    if (conn) max_out = std::max<int64_t>(max_out.load(), conn->out_buf_data_len() + n);
    auto* p = static_cast<uint8_t*>(buffer);
    for (int64_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>((sent_ + i) % 251);
    sent_ += n;
    return static_cast<int32_t>(n);
  }
  int32_t Write_Data(const void*, int32_t length) override {
    written.fetch_add(length);
    return length;
  }
  bool Idle_Prepare(TSvr_Idle_Wait& w) override {
    if (event_fd < 0) return false;
    w.fds.push_back({event_fd, true, false});
    return true;
  }
  void Idle_Quiet(bool quiet) override { (quiet ? quiet_steps : told_steps).fetch_add(1); }

  std::atomic<bool> hold{false};
  // Poll takes what event_fd holds, so it reports once for each write.
  bool drain_event = false;
  std::atomic<int> quiet_steps{0};
  std::atomic<int> told_steps{0};
  std::atomic<int> polls{0};
  std::atomic<int64_t> written{0};
  std::atomic<int64_t> max_out{0};
  TYQ_TCP_Socket_svr_conn* conn = nullptr;
  int event_fd = -1;

 private:
  int64_t total_;
  int64_t sent_ = 0;
};

bool pattern_ok(const std::string& s, size_t from) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (static_cast<uint8_t>(s[i]) != (from + i) % 251) return false;
  }
  return true;
}

TEST_F(NewCoreServer, RelayKeepsItsOutputBounded) {
  constexpr int64_t kTotal = 24 * 1024 * 1024;
  auto up = std::make_shared<ScriptedUplink>(kTotal);
  hook = [&](THttp_Request& rq, Thttp_Response& rs) {
    up->conn = dynamic_cast<TYQ_TCP_Socket_svr_conn*>(rq.Conn());
    rs.AutoResponse = false;
    svr.ProxyResponse(rq.Conn()->SocketHandle(), up);
  };
  start();
  UniqueFd fd(connect_loopback(port));
  send_text(fd.get(), "POST /r HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
  // The reader takes nothing until the relay has stopped reading ahead.
  ASSERT_TRUE(wait_for([&] { return up->max_out.load() > 2'000'000; }));
  send_text(fd.get(), "to the far side");
  ASSERT_TRUE(wait_for([&] { return up->written.load() == 15; }));
  const std::string got = read_to_close(fd.get());
  EXPECT_EQ(static_cast<int64_t>(got.size()), kTotal);
  EXPECT_TRUE(pattern_ok(got, 0));
  EXPECT_LE(up->max_out.load(), 2'949'999 + 32'768);
}

TEST_F(NewCoreServer, IdleUplinkSleepsUntilItsDescriptor) {
  auto up = std::make_shared<ScriptedUplink>(1000);
  UniqueFd ev(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  up->event_fd = ev.get();
  up->hold.store(true);
  hook = [&](THttp_Request& rq, Thttp_Response& rs) {
    rs.AutoResponse = false;
    svr.ProxyResponse(rq.Conn()->SocketHandle(), up);
  };
  start();
  UniqueFd fd(connect_loopback(port));
  send_text(fd.get(), "GET /r HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(wait_for([&] { return up->polls.load() > 0; }));
  // Nothing is due for 2 s: the relay must not poll meanwhile (only timer seconds).
  wait_for([] { return false; }, std::chrono::milliseconds(2000));
  EXPECT_LE(up->polls.load(), 6);
  up->hold.store(false);
  const uint64_t one = 1;
  write_all(ev.get(), &one, sizeof one);
  const std::string got = read_to_close(fd.get());
  EXPECT_EQ(got.size(), 1000u);
  EXPECT_TRUE(pattern_ok(got, 0));
}

// A step that follows a sleep on the uplink's descriptor tells it whether that descriptor
// reported: quiet when only the browser's bytes woke the relay, not quiet once it did.
TEST_F(NewCoreServer, RelayTellsTheUplinkWhetherItsDescriptorReported) {
  auto up = std::make_shared<ScriptedUplink>(10);
  UniqueFd ev(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  up->event_fd = ev.get();
  up->drain_event = true;
  up->hold.store(true);
  hook = [&](THttp_Request& rq, Thttp_Response& rs) {
    rs.AutoResponse = false;
    svr.ProxyResponse(rq.Conn()->SocketHandle(), up);
  };
  start();
  UniqueFd fd(connect_loopback(port));
  send_text(fd.get(), "GET /r HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(wait_for([&] { return up->told_steps.load() > 0; }));
  const int told = up->told_steps.load();
  const int quiet = up->quiet_steps.load();
  send_text(fd.get(), "abc");
  ASSERT_TRUE(wait_for([&] { return up->written.load() == 3 && up->quiet_steps.load() > quiet; }));
  EXPECT_EQ(up->told_steps.load(), told);
  const uint64_t one = 1;
  write_all(ev.get(), &one, sizeof one);
  ASSERT_TRUE(wait_for([&] { return up->told_steps.load() > told; }));
  up->hold.store(false);
  EXPECT_EQ(read_to_close(fd.get()).size(), 10u);
}

TEST_F(NewCoreServer, UplinkNamingNothingIsPolledAfterABackoff) {
  auto up = std::make_shared<ScriptedUplink>(10);
  up->hold.store(true);
  hook = [&](THttp_Request& rq, Thttp_Response& rs) {
    rs.AutoResponse = false;
    svr.ProxyResponse(rq.Conn()->SocketHandle(), up);
  };
  start();
  UniqueFd fd(connect_loopback(port));
  send_text(fd.get(), "GET /r HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(wait_for([&] { return up->polls.load() > 0; }));
  wait_for([] { return false; }, std::chrono::milliseconds(500));
  // A 10 ms back-off gives about 50 polls in 500 ms; a spinning relay gives thousands.
  EXPECT_LE(up->polls.load(), 150);
  EXPECT_GE(up->polls.load(), 5);
  up->hold.store(false);
  EXPECT_EQ(read_to_close(fd.get()).size(), 10u);
}

// ---- deferred answers ----

TEST_F(NewCoreServer, DeferredAnswerFromAnotherThreadOrTimedOut) {
  std::shared_ptr<TYQ_Async_Response> pending;
  std::mutex m;
  hook = [&](THttp_Request& rq, Thttp_Response& rs) {
    auto as = TYQ_Async_Response::Create_Async_Response();
    const bool late = rq.Document == "/late";
    as->SetTimeoutDefault(late ? 300 : 120'000, 504, "too late");
    rs.StartAsyncResponse(as);
    // The producer gets the answer once it is linked to the request: a result given before
    // is dropped (the time-out answers then).
    if (!late) {
      std::lock_guard<std::mutex> g(m);
      pending = as;
    }
  };
  start();
  UniqueFd fd(connect_loopback(port));
  send_text(fd.get(), "GET /soon HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard<std::mutex> g(m);
    return pending != nullptr;
  }));
  const int64_t t0 = tick_msec();
  std::thread producer([&] {
    std::lock_guard<std::mutex> g(m);
    pending->finished(201, "from the producer");
  });
  producer.join();
  std::string got = read_to_close(fd.get());
  EXPECT_EQ(got.substr(0, 13), "HTTP/1.1 201 ");
  EXPECT_NE(got.find("\r\n\r\nfrom the producer"), std::string::npos);
  // Woken by the result, not by its next timer second.
  EXPECT_LT(tick_msec() - t0, 900);

  got = exchange({"GET /late HTTP/1.1\r\n\r\n"});
  EXPECT_EQ(got.substr(0, 13), "HTTP/1.1 504 ");
  EXPECT_NE(got.find("\r\n\r\ntoo late"), std::string::npos);
}

// ---- idle and ping rules on the test clock ----

std::string ws_upgrade(const char* target) {
  return std::string("GET ") + target +
         " HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// A client masks every frame: a masked text is echoed, an unmasked one closes the
// connection before anything reads it.
TEST_F(NewCoreServer, UnmaskedClientFrameClosesTheConnection) {
  std::mutex m;
  std::vector<std::string> texts;
  svr.on_ws_conn_data_come = [&](TYQ_WS_Conn* c, const ByteString&, const ByteString& data) {
    {
      std::lock_guard<std::mutex> g(m);
      texts.push_back(data.str());
    }
    if (data.str().rfind("#", 0) != 0) c->ws_sendString(data);
  };
  start();
  UniqueFd fd(connect_loopback(port));
  send_text(fd.get(), ws_upgrade("/x"));
  ASSERT_EQ(read_head_only(fd.get()).substr(0, 12), "HTTP/1.1 101");
  const uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
  send_text(fd.get(), ws_test_frames::frame(1, "masked", key));
  const std::string echo = ws_test_frames::frame(1, "masked");
  ASSERT_EQ(read_n(fd.get(), echo.size()), echo);
  send_text(fd.get(), ws_test_frames::frame(1, "bare"));
  EXPECT_TRUE(sees_eof(fd.get()));
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "masked"), 1);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "bare"), 0);
}

// The ten seconds a connection has for its head count from its accept, also when it sends
// nothing at first (its first step then waits for its first bytes or its first timer
// second).
struct ConnectTimeConn : TYQ_WS_Conn {
  std::atomic<int64_t>* seen;
  explicit ConnectTimeConn(std::atomic<int64_t>* s) : seen(s) {}
  ~ConnectTimeConn() override { SetActive(false); }
  void onConnect() override {
    TYQ_WS_Conn::onConnect();
    seen->store(time.at_connected);
  }
};

TEST_F(NewCoreServer, SilentConnectionsTenSecondsCountFromItsAccept) {
  testing::ManualClock clock;
  std::atomic<int64_t> at_connected{-1};
  svr.connClass = [&] { return new ConnectTimeConn(&at_connected); };
  start();
  UniqueFd silent(connect_loopback(port));
  ASSERT_TRUE(wait_for([&] { return svr.conn_count() == 1; }));
  const int64_t accepted = clock.get();
  clock.advance(9'000);
  ASSERT_TRUE(wait_for([&] { return at_connected.load() >= 0; }));
  EXPECT_EQ(at_connected.load(), accepted);
}

TEST_F(NewCoreServer, IdleWebSocketClosesAndSignedInOneIsPinged) {
  testing::ManualClock clock;
  std::atomic<TYQ_WS_Conn*> signed_in{nullptr};
  svr.on_ws_conn_connected = [&](TYQ_WS_Conn* c) {
    if (c->session_id() == "in") {
      c->loginOK.store(true);
      signed_in.store(c);
    }
  };
  start();
  UniqueFd idle(connect_loopback(port));
  send_text(idle.get(), ws_upgrade("/x"));
  UniqueFd kept(connect_loopback(port));
  send_text(kept.get(), ws_upgrade("/x?sid=in"));
  ASSERT_EQ(read_head_only(kept.get()).substr(0, 12), "HTTP/1.1 101");
  ASSERT_TRUE(wait_for([&] { return signed_in.load() != nullptr; }));
  ASSERT_EQ(read_head_only(idle.get()).substr(0, 12), "HTTP/1.1 101");

  // 5 s on: the signed-in connection gets a ping carrying the time. A connection is stepped
  // once a clock second, and a step taken just before the move schedules the next one a
  // second later on the clock, so the clock goes on in small steps for up to two seconds.
  const int64_t opened = clock.get();
  clock.advance(5'001);
  std::string ping = read_n(kept.get(), 2, 500);
  for (int i = 0; i < 20 && ping.empty(); ++i) {
    clock.advance(100);
    ping = read_n(kept.get(), 2, 300);
  }
  ASSERT_EQ(ping.size(), 2u);
  EXPECT_EQ(static_cast<uint8_t>(ping[0]), 0x89);
  const std::string payload = read_n(kept.get(), static_cast<uint8_t>(ping[1]));
  ASSERT_EQ(payload.substr(0, 7), "{\"now\":");
  const int64_t stamped = std::atoll(payload.c_str() + 7);
  EXPECT_GE(stamped, opened + 5'001);
  EXPECT_LE(stamped, clock.get());
  EXPECT_EQ(payload, "{\"now\":" + std::to_string(stamped) + "}");

  // 10 s after it connected the one nobody signed in is closed (100 ms after the check);
  // the other stays.
  clock.advance(5'001);
  for (int i = 0; i < 40 && svr.conn_count() != 1; ++i) {
    clock.advance(50);
    wait_for([&] { return svr.conn_count() == 1; }, std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(sees_eof(idle.get()));
  EXPECT_EQ(svr.conn_count(), 1);
}

}  // namespace yq_websockets_newcore_net_test
}  // namespace qelt
