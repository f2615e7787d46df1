// Test peers for the pooled TCP server: an echo handler and blocking loopback clients.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "foundation/ext_mem_fifo.h"
#include "foundation/posix_io.h"
#include "net/yq_svr_socket_tcp.h"

namespace qelt::testing {

// A blocking client connected to 127.0.0.1:port (-1 on failure).
inline int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (retry_eintr([&] { return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a); }) != 0) {
    close_fd(fd);
    return -1;
  }
  return fd;
}

// Reads until n bytes arrived, the peer closed or limit_ms passed without data.
inline std::string read_n(int fd, size_t n, int limit_ms = 20'000) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll_retry(&p, 1, limit_ms) <= 0) break;
    const ssize_t r = read_some(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// True once the peer has closed (a read gives 0) within limit_ms.
inline bool sees_eof(int fd, int limit_ms = 20'000) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll_retry(&p, 1, limit_ms) <= 0) return false;
    const ssize_t r = read_some(fd, buf, sizeof buf);
    if (r == 0) return true;
    if (r < 0) return errno == ECONNRESET;
  }
}

// Sends back whatever arrives.
inline void echo(TYQ_TCP_SVR_Conn* c) {
  Tfifo_Mem_stream* in = c->in_buf();
  const ByteString s = in->asString(0);
  in->Delete(s.len());
  c->SendData(s.data(), s.len(), false);
}

// Raises the soft descriptor limit to at least n; false when the hard limit is lower.
inline bool raise_fd_limit(rlim_t n) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  if (rl.rlim_cur >= n) return true;
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < n) return false;
  rl.rlim_cur = n;
  return ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

}  // namespace qelt::testing
