// A log server of the test's own for the remote log client: a plain listening socket on
// 127.0.0.1 that accepts one connection at a time and reads its bytes, plus the frame
// splitting the tests check the captured bytes with.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/system/posix_io.h"
#include "support/tcp_loopback.h"

namespace qelt::testing {

class DebugsvrSink {
 public:
  DebugsvrSink() {
    sockaddr_in a{};
    lfd_ = bind_loopback(SOCK_STREAM, a);
    if (lfd_ >= 0) ::listen(lfd_, 128);
    port_ = ntohs(a.sin_port);
  }
  ~DebugsvrSink() {
    drop();
    if (lfd_ >= 0) close_fd(lfd_);
  }
  DebugsvrSink(const DebugsvrSink&) = delete;
  DebugsvrSink& operator=(const DebugsvrSink&) = delete;

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  int fd() const { return cfd_; }

  // Waits for the next connection (replacing the current one).
  bool accept_one(int limit_ms = 20'000) {
    drop();
    pollfd p{lfd_, POLLIN, 0};
    if (poll_retry(&p, 1, limit_ms) <= 0) return false;
    cfd_ = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd_ >= 0) {
      int one = 1;
      ::setsockopt(cfd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return cfd_ >= 0;
  }
  void drop() {
    if (cfd_ >= 0) close_fd(cfd_);
    cfd_ = -1;
  }
  std::string read(size_t n, int limit_ms = 20'000) { return read_n(cfd_, n, limit_ms); }
  // One frame: the head, then its payload.
  std::string read_frame() {
    std::string head = read(8);
    if (head.size() < 8) return head;
    const size_t n = static_cast<uint8_t>(head[6]) | static_cast<size_t>(static_cast<uint8_t>(head[7])) << 8;
    return head + read(n);
  }
  // The next frame that is not a keep-alive (one may come first on a slow machine).
  std::string read_line_frame() {
    for (;;) {
      std::string f = read_frame();
      if (f.size() < 8 || f[4] != 0) return f;
    }
  }
  bool send(const std::string& bytes) { return write_all(cfd_, bytes.data(), bytes.size()); }

 private:
  int lfd_ = -1;
  int cfd_ = -1;
  int port_ = 0;
};

// A frame written out by hand (what the client must send and read).
inline std::string debugsvr_hand_frame(uint8_t type, const std::string& payload) {
  std::string f = "\x92\x38\x43\x02";
  f += static_cast<char>(type);
  f += '\0';
  f += static_cast<char>(payload.size() & 0xFF);
  f += static_cast<char>((payload.size() >> 8) & 0xFF);
  return f + payload;
}

}  // namespace qelt::testing
