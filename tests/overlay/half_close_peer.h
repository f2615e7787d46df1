// Both ends of a relayed exchange in which one side ends its sending direction first: a
// destination that answers in one of three orders, and the client's part.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "foundation/digest/yq_encoder_sha1_ex.h"
#include "foundation/system/posix_io.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"

namespace qelt::overlay_test_support {

// The destination: argv mode, count, answer file. Prints "PORT <port>" once listening and,
// when it is done, "GOT <count> <sha256>" of what it read.
//   after_eof  reads to the end of the client's stream, then answers and closes;
//   after_n    reads count bytes, then answers and closes (for an uplink that carries no
//              end of stream);
//   first      answers and shuts its sending side at once, then reads to the end of the
//              client's stream and closes.
constexpr const char* kHalfCloseDest = R"PY(
import hashlib, socket, sys
mode = sys.argv[1]; n = int(sys.argv[2]); answer = open(sys.argv[3], "rb").read()
ls = socket.socket(); ls.bind(("127.0.0.1", 0)); ls.listen(1)
print("PORT", ls.getsockname()[1], flush=True)
c, _ = ls.accept()
h = hashlib.sha256(); got = 0
def take(limit):
    global got
    while limit is None or got < limit:
        d = c.recv(65536 if limit is None else min(65536, limit - got))
        if not d: return
        h.update(d); got += len(d)
if mode == "first":
    c.sendall(answer); c.shutdown(socket.SHUT_WR); take(None)
elif mode == "after_n":
    take(n); c.sendall(answer)
else:
    take(None); c.sendall(answer)
c.close()
print("GOT", got, h.hexdigest(), flush=True)
)PY";

// A running destination; port() is 0 when it did not start.
struct HalfCloseDest {
  HalfCloseDest(const std::string& mode, size_t count, const std::string& answer_file)
      : child({"/usr/bin/python3", "-c", kHalfCloseDest, mode, std::to_string(count), answer_file}) {
    const std::string line = child.read_line();
    if (line.rfind("PORT ", 0) == 0) port_ = std::stoi(line.substr(5));
  }
  int port() const { return port_; }
  // The destination's report: "GOT <count> <sha256>".
  std::string report() { return child.read_line(); }
  static std::string report_of(const std::string& bytes) {
    return "GOT " + std::to_string(bytes.size()) + " " + sha256_hex(bytes).str();
  }
  testing::Child child;

 private:
  int port_ = 0;
};

// Everything the peer sends up to its end of stream (or until 30 s pass without data).
inline std::string read_to_eof(int fd) {
  std::string out;
  for (;;) {
    const std::string part = testing::read_n(fd, 1 << 20, 30'000);
    if (part.empty()) break;
    out += part;
  }
  return out;
}

// The client that speaks first: sends the request, shuts its sending side and reads the
// whole answer.
inline std::string request_then_shut(int fd, const std::string& request) {
  if (!write_all(fd, request.data(), request.size())) return "write failed";
  ::shutdown(fd, SHUT_WR);
  return read_to_eof(fd);
}

// The client of a destination that ends first: reads the whole answer, then sends its own
// bytes and shuts its sending side. The answer; ok says whether the bytes went out.
inline std::string read_then_send(int fd, const std::string& bytes, bool& ok) {
  const std::string answer = read_to_eof(fd);
  ok = write_all(fd, bytes.data(), bytes.size());
  ::shutdown(fd, SHUT_WR);
  return answer;
}

// A client with a small receive buffer that reads slowly, a few KiB at a time: the end of
// an answer it has not read yet is what a relay can lose when its uplink ends.
inline int connect_small_window(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int size = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close_fd(fd);
    return -1;
  }
  return fd;
}

inline std::string read_slowly_to_eof(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30'000) <= 0) break;
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
    // The reader's own pace, not a wait for anything.
    ::poll(nullptr, 0, 1);
  }
  return out;
}

// A SOCKS 5 CONNECT to 127.0.0.1:port without authentication; true once granted.
inline bool socks5_connect(int fd, int port) {
  const uint8_t greeting[3] = {5, 1, 0};
  if (!write_all(fd, greeting, 3)) return false;
  if (testing::read_n(fd, 2, 10'000) != std::string("\x05\x00", 2)) return false;
  const uint8_t req[10] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  if (!write_all(fd, req, 10)) return false;
  const std::string a = testing::read_n(fd, 10, 10'000);
  return a.size() == 10 && a[0] == 5 && a[1] == 0;
}

}  // namespace qelt::overlay_test_support
