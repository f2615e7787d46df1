#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>

#include "foundation/system/os_funcs_linux.h"
#include "foundation/system/posix_io.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"

namespace qelt {
namespace os_funcs_net_test {

using testing::TempDir;
using testing::write_file;

// A Python server on 127.0.0.1 with a port of the system's choosing. The port is read
// from the first line the server prints that matches port_re.
class PyServer {
 public:
  PyServer(std::vector<std::string> args, const std::string& port_re) : child_(args) {
    if (!child_.started()) return;
    std::regex re(port_re);
    std::string seen;
    // Generous: it only bounds a failing test, and loaded machines start python slowly.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (port_ == 0 && std::chrono::steady_clock::now() < end) {
      struct pollfd p{child_.output_fd(), POLLIN, 0};
      if (poll_retry(&p, 1, 200) <= 0) continue;
      char buf[512];
      ssize_t n = read_some(child_.output_fd(), buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
      std::smatch m;
      if (std::regex_search(seen, m, re)) port_ = std::stoi(m[1]);
    }
    log_ = seen;
  }
  int port() const { return port_; }
  const std::string& log() const { return log_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  testing::Child child_;
  int port_ = 0;
  std::string log_;
};

// An HTTP server class that skips the reverse lookup of its own address on start, which
// waits for a name server and can take longer than the whole test.
#define QELT_PY_SERVER_CLASS \
  "import http.server, socketserver\n" \
  "class Server(http.server.HTTPServer):\n" \
  "    def server_bind(self):\n" \
  "        socketserver.TCPServer.server_bind(self)\n" \
  "        self.server_name, self.server_port = '127.0.0.1', self.server_address[1]\n"

// Serves the files of the folder given as its argument.
const char* kStaticServer = QELT_PY_SERVER_CLASS R"PY(
import functools, sys
H = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
s = Server(('127.0.0.1', 0), H)
print('port', s.server_address[1], flush=True)
s.serve_forever()
)PY";

// Answers every request with 200 and a text of the method, the request headers and the
// body; the path /status/404 answers 404 with the body "nope".
const char* kEchoServer = QELT_PY_SERVER_CLASS R"PY(
import sys
class H(http.server.BaseHTTPRequestHandler):
    def handle_any(self):
        n = int(self.headers.get('Content-Length') or 0)
        body = self.rfile.read(n) if n else b''
        code = 404 if self.path == '/status/404' else 200
        out = b'nope' if code == 404 else (self.command + '\n' + ''.join(
            k.lower() + ': ' + v + '\n' for k, v in self.headers.items()) + '\n').encode() + body
        self.send_response(code)
        self.send_header('Content-Length', str(len(out)))
        self.end_headers()
        self.wfile.write(out)
    do_GET = do_POST = do_PUT = handle_any
    def log_message(self, *a):
        pass
s = Server(('127.0.0.1', 0), H)
print('port', s.server_address[1], flush=True)
s.serve_forever()
)PY";

TEST(HttpRequest, GetFromAStaticServer) {
  TempDir root;
  write_file(root / "hello.txt", "hello over loopback\n");
  PyServer srv({"/usr/bin/python3", "-u", "-c", kStaticServer, root.path()}, "port (\\d+)");
  ASSERT_GT(srv.port(), 0) << srv.log();

  EXPECT_EQ(TYQ_OS_Funcs_linux::NS_http_get(srv.url("/hello.txt"), ""), "hello over loopback\n");

  int32_t status = -1;
  ByteString body = url_session_request(srv.url("/hello.txt"), "GET", "", "", 5, status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "hello over loopback\n");

  // An error status still hands over the status and the body that came with it.
  body = url_session_request(srv.url("/missing"), "GET", "", "", 5, status);
  EXPECT_EQ(status, 404);
  EXPECT_NE(body.view().find("404"), std::string_view::npos) << body.str();
}

TEST(HttpRequest, HeadersMethodAndBodyReachTheServer) {
  PyServer srv({"/usr/bin/python3", "-u", "-c", kEchoServer}, "port (\\d+)");
  ASSERT_GT(srv.port(), 0) << srv.log();

  int32_t status = 0;
  std::string host = "127.0.0.1:" + std::to_string(srv.port());
  ByteString echo = url_session_request(
      srv.url("/x"), "GET",
      "Host: x\r\n  Accept : */* \nno colon here\n: no name\nX-Dup: one\nx-dup: two\nhost: y",
      "", 5, status);
  EXPECT_EQ(status, 200);
  std::string e = echo.str();
  EXPECT_EQ(e.rfind("GET\n", 0), 0u) << e;
  EXPECT_NE(e.find("\nhost: " + host + "\n"), std::string::npos) << e;
  EXPECT_NE(e.find("\naccept: */*\n"), std::string::npos) << e;
  EXPECT_NE(e.find("\nx-dup: two\n"), std::string::npos) << e;
  EXPECT_EQ(e.find("one"), std::string::npos) << e;
  EXPECT_EQ(e.find("no colon"), std::string::npos) << e;

  // The body leaves as UTF-8: "中" is D6 D0 in code page 936, E4 B8 AD on the wire.
  echo = TYQ_OS_Funcs_linux::NS_http_post(srv.url("/p"), "Content-Type: text/plain",
                                          "a=1&b=\xD6\xD0");
  e = echo.str();
  EXPECT_EQ(e.rfind("POST\n", 0), 0u) << e;
  EXPECT_NE(e.find("\ncontent-type: text/plain\n"), std::string::npos) << e;
  EXPECT_EQ(e.substr(e.size() - 9), "a=1&b=\xE4\xB8\xAD");

  echo = url_session_request(srv.url("/status/404"), "PUT", "", "data", 5, status);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(echo, "nope");
}

TEST(HttpRequest, HostFieldIsDroppedInAnyLetterCase) {
  PyServer srv({"/usr/bin/python3", "-u", "-c", kEchoServer}, "port (\\d+)");
  ASSERT_GT(srv.port(), 0) << srv.log();
  int32_t status = 0;
  std::string host = "127.0.0.1:" + std::to_string(srv.port());
  const std::string e =
      url_session_request(srv.url("/x"), "GET", "HOST: a\nhOsT : b\nAccept: x", "", 5, status).str();
  EXPECT_EQ(status, 200);
  EXPECT_NE(e.find("\nhost: " + host + "\n"), std::string::npos) << e;
  EXPECT_EQ(e.find("\nhost: a"), std::string::npos) << e;
  EXPECT_EQ(e.find("\nhost: b"), std::string::npos) << e;
}

// Answers /n/<count> with that many bytes, ended by closing the connection; /sized/<count>
// announces the length first.
const char* kSizedServer = R"PY(
import http.server
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        n = int(self.path.split('/')[-1])
        self.send_response(200)
        if self.path.startswith('/sized/'):
            self.send_header('Content-Length', str(n))
        self.end_headers()
        chunk = b'x' * 65536
        while n > 0:
            self.wfile.write(chunk[:n])
            n -= len(chunk)
    def log_message(self, *a):
        pass
s = http.server.HTTPServer(('127.0.0.1', 0), H)
print('port', s.server_address[1], flush=True)
s.serve_forever()
)PY";

// The answer is kept in memory: one larger than the cap gives nothing instead of growing
// without bound; one of exactly the cap is kept whole.
TEST(HttpRequest, AnswerLongerThanTheCapGivesNothing) {
  PyServer srv({"/usr/bin/python3", "-u", "-c", kSizedServer}, "port (\\d+)");
  ASSERT_GT(srv.port(), 0) << srv.log();
  int32_t status = -1;
  ByteString body =
      url_session_request(srv.url("/n/" + std::to_string(kUrlSessionMaxBody)), "GET", "", "", 20, status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body.size(), kUrlSessionMaxBody);
  body = url_session_request(srv.url("/n/" + std::to_string(kUrlSessionMaxBody + 1)), "GET", "", "", 20,
                             status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(body.empty());
  body = url_session_request(srv.url("/sized/" + std::to_string(kUrlSessionMaxBody + 1)), "GET", "",
                             "", 20, status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(body.empty());
}

TEST(HttpRequest, TimeOutGivesNothing) {
  // A listener that never answers: the connection is made, the response never comes.
  sockaddr_in a{};
  UniqueFd sock(testing::bind_loopback(SOCK_STREAM, a));
  ASSERT_TRUE(sock);
  ASSERT_EQ(::listen(sock.get(), 8), 0);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/slow";

  int32_t status = -1;
  auto t0 = std::chrono::steady_clock::now();
  ByteString body = url_session_request(url, "GET", "", "", 1, status);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - t0)
                .count();
  EXPECT_EQ(body, "");
  EXPECT_EQ(status, 0);
  EXPECT_GE(ms, 900);
  EXPECT_LT(ms, 5000);
}

TEST(HttpRequest, BadUrlsAndRefusedConnectionsGiveNothing) {
  // A port that was just free: nothing listens there.
  const int port = testing::free_loopback_port();
  ASSERT_NE(port, 0);
  std::string closed = "http://127.0.0.1:" + std::to_string(port) + "/";

  for (const char* url : {"", "not a url", "file:///etc/hostname", closed.c_str()}) {
    int32_t status = -1;
    EXPECT_EQ(url_session_request(url, "GET", "", "", 2, status), "") << url;
    EXPECT_EQ(status, 0) << url;
  }
  int32_t status = -1;
  EXPECT_EQ(url_session_request(closed, "GET", "", "", 0, status), "");
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace qelt
