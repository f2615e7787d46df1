// Blocking TCP clients over loopback for server tests, and loopback ports of the system's
// choosing.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "foundation/system/posix_io.h"

namespace qelt::testing {

// A socket of type (SOCK_STREAM, SOCK_DGRAM) bound to 127.0.0.1 at a port of the system's
// choice, its address in a; -1 on failure.
inline int bind_loopback(int type, sockaddr_in& a) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  a = sockaddr_in{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close_fd(fd);
    return -1;
  }
  return fd;
}

// A loopback port of type that nobody holds right now (the system's pick, let go again);
// 0 on failure.
inline int free_loopback_port(int type = SOCK_STREAM) {
  sockaddr_in a{};
  const int fd = bind_loopback(type, a);
  if (fd < 0) return 0;
  close_fd(fd);
  return ntohs(a.sin_port);
}

// A blocking client connected to 127.0.0.1:port (-1 on failure). A connect to a port of
// the range the kernel picks a client's own port from can meet itself when nothing
// listens there (the kernel chose that very port for the client): that counts as failure,
// or a readiness probe would take a peer that has not bound yet for a listening one.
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
  sockaddr_in own{};
  socklen_t len = sizeof own;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) != 0 || own.sin_port == a.sin_port) {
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

}  // namespace qelt::testing
