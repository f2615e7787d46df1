// Peers of the older HTTP clients' tests: a scripted python3 server whose answers the
// path chooses, and a raw loopback listener the test drives itself.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string>

#include "foundation/system/posix_io.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"
#include "support/tls_peer.h"

namespace qelt::http_cli_peer {

// python3: read_req(c) gives the request (head, empty line and the body its
// Content-Length names) and its path; None when the connection ends before the head.
inline const char* kPeerReadRequest = R"(
def read_req(c):
    data = b""
    while b"\r\n\r\n" not in data:
        d = c.recv(65536)
        if not d: return None
        data += d
    head, _, rest = data.partition(b"\r\n\r\n")
    n = 0
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length": n = int(v.strip())
    while len(rest) < n:
        d = c.recv(65536)
        if not d: break
        rest += d
    return head + b"\r\n\r\n" + rest, head.split(b" ")[1].decode()
)";

// Two listening ports (printed "PORTS a b"); each connection takes one request and gets
// one answer chosen by the path.
inline const std::string kScriptedPeer = std::string("import socket, sys, threading, time\n") + kPeerReadRequest + R"(
def send(c, code, body, extra=b""):
    c.sendall(b"HTTP/1.1 %d X\r\n" % code + extra + b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
def handle(c, other):
    with c:
        r = read_req(c)
        if r is None: return
        raw, path = r
        if path.startswith("/echo"): send(c, 200, raw)
        elif path == "/plain": send(c, 200, b"plain body")
        elif path in ("/r1", "/r2", "/r3"):
            send(c, 302, b"moved", b"Location: /%s\r\n" % (b"plain" if path == "/r1" else b"r%d" % (int(path[2]) - 1)))
        elif path == "/xo": send(c, 302, b"", b"Location: http://127.0.0.1:%d/echo\r\n" % other)
        elif path == "/same": send(c, 302, b"", b"Location: /echo\r\n")
        elif path == "/404": send(c, 404, b"missing")
        elif path == "/300": send(c, 300, b"choices")
        elif path == "/chunked":
            b = "\u6c49\u5b57 and ascii".encode("utf-8")
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=UTF-8\r\nTransfer-Encoding: chunked\r\n\r\n"
                      + b"5\r\n" + b[:5] + b"\r\n" + b"%x\r\n" % (len(b) - 5) + b[5:] + b"\r\n0\r\n\r\n")
        elif path == "/slow":
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n")
            for i in range(5):
                time.sleep(0.1)
                c.sendall(bytes([65 + i]) * 1000)
        elif path == "/cut":
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + b"x" * 10)
        elif path == "/cut-half":
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + b"h" * 500)
        elif path == "/chunked-no-last":
            c.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n")
        elif path == "/chunked-cut":
            c.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n10\r\nwor")
        elif path == "/extra":
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + b"a" * 100 + b"b" * 100)
        elif path == "/two-lengths":
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\nhello!!")
def serve(ls, other):
    while True:
        c, _ = ls.accept()
        threading.Thread(target=handle, args=(c, other), daemon=True).start()
a, b = socket.socket(), socket.socket()
for s in (a, b):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(64)
pa, pb = a.getsockname()[1], b.getsockname()[1]
threading.Thread(target=serve, args=(b, pa), daemon=True).start()
print("PORTS", pa, pb, flush=True)
serve(a, pb)
)";

// Runs the script as a child process for as long as the object lives. Redirect paths build on each
// other: /r3 leads to /r2, then /r1, then /plain, so the number is the count of redirects to
// follow. /xo points at /echo on the other port, which makes the client change to another server
// address.
class ScriptedPeer {
 public:
  // The first port comes from read_port_after, the second from the text it gathered. With "PORTS
  // 4001 4002" at the start, the search begins at index 6, the first digit, and finds the blank at
  // index 10; atoi skips that blank and reads 4002.
  ScriptedPeer() : child_({"/usr/bin/python3", "-c", kScriptedPeer}, false) {
    std::string seen;
    a_ = qelt::testing::read_port_after(child_, "PORTS ", &seen);
    const size_t at = seen.find("PORTS ");
    if (at != std::string::npos) b_ = std::atoi(seen.c_str() + seen.find(' ', at + 6));
  }
  // The path must bring its own leading slash, since it is joined directly to the port. Passing
  // second as true aims at the other listener, which serves the same paths.
  std::string url(const std::string& path, bool second = false) const {
    return "http://127.0.0.1:" + std::to_string(second ? b_ : a_) + path;
  }
  int port() const { return a_; }
  int port_b() const { return b_; }

 private:
  qelt::testing::Child child_;
  int a_ = 0, b_ = 0;
};

// Accepts one connection and reads the request head.
struct RawServer {
  // Filled in by bind_loopback with the port the system chose, in network byte order; port()
  // converts it.
  sockaddr_in a{};
  // -1 marks a descriptor that was not opened, and the destructor closes only the others.
  int lfd = -1, fd = -1;
  // Once listen succeeds the kernel completes connections by itself, so a client may connect and
  // send before the test calls accept_request.
  RawServer() {
    lfd = qelt::testing::bind_loopback(SOCK_STREAM, a);
    if (lfd >= 0) ::listen(lfd, 16);
  }
  ~RawServer() {
    if (fd >= 0) close_fd(fd);
    if (lfd >= 0) close_fd(lfd);
  }
  int port() const { return ntohs(a.sin_port); }
  // True once the whole head has been read; fd then stays open for the test to write its answer
  // on, and the destructor closes it. False when no client comes in time or the connection ends
  // before the empty line.
  bool accept_request() {
    pollfd p{lfd, POLLIN, 0};
    // Waits at most 20 seconds, so a client that never connects fails the test rather than
    // blocking it in accept4.
    if (poll_retry(&p, 1, 20'000) != 1) return false;
    fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      // Reading a single byte at a time stops exactly after the empty line. Larger reads could
      // swallow the start of a request body, which here stays in the socket for the test to read.
      const std::string more = qelt::testing::read_n(fd, 1);
      if (more.empty()) return false;
      head += more;
    }
    return true;
  }
};


// python3's http.server answering every GET over HTTP/1.0 with close_delimited_body() and
// no length: the close ends the body. Prints "PORT n".
inline const char* kCloseDelimitedPeer = R"(
import http.server
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.end_headers()
        self.wfile.write(bytes((i * 7 + (i >> 9)) & 255 for i in range(300000)))
    def log_message(self, *a): pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
print("PORT", s.server_address[1], flush=True)
s.serve_forever()
)";

// Builds the same 300,000 bytes as the python peer, so the formula here and the one in the script
// must change together.
inline std::string close_delimited_body() {
  std::string want(300000, '\0');
  // i * 7 alone would repeat every 256 bytes; adding i >> 9 moves the pattern on by one for each
  // 512-byte block. Byte 0 is 0, while byte 512 is (3584 + 1) & 255 = 1, so a lost or repeated
  // block shows up in a comparison.
  for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<char>((i * 7 + (i >> 9)) & 255);
  return want;
}

}  // namespace qelt::http_cli_peer
