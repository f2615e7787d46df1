// A far end for tests of a sender's short writes: it acknowledges what comes only when
// its delayed ACK runs out, as a server does that has nothing to answer yet, and the
// sender's socket tells what it still holds back.
#pragma once

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/system/posix_io.h"
#include "net/sockets/yq_cli_socket.h"
#include "support/tcp_loopback.h"

namespace qelt::testing {

// The request bodies a sender is tried with: one that leaves in one write with its head,
// and one that takes several writes of the buffered client socket.
struct THeld_Ack_Body {
  const char* name;
  size_t size;
};
inline constexpr THeld_Ack_Body kHeldAckBodies[] = {
    {"a small body", 200}, {"a body of several writes", 2 * TYQ_super_tcp_socket::kPlainWriteChunk + 100}};

// The connection waiting on listener (within 20 s), its quick ACKs turned off. -1 when
// none came, or when bytes came before the switch (those were acknowledged at once).
inline int accept_holding_acks(int listener) {
  pollfd lp{listener, POLLIN, 0};
  if (poll_retry(&lp, 1, 20'000) != 1) return -1;
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return -1;
  pollfd fp{fd, POLLIN, 0};
  const int off = 0;
  if (poll_retry(&fp, 1, 0) != 0 || ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off) != 0) {
    close_fd(fd);
    return -1;
  }
  return fd;
}

// Bytes a connected socket has taken but not sent yet; -1 when the kernel cannot say.
inline int unsent_bytes(int fd) {
  int n = -1;
  return ::ioctl(fd, SIOCOUTQNSD, &n) == 0 ? n : -1;
}

// Segments with data a connected socket has sent so far; -1 when the kernel cannot say.
// The C library's tcp_info stops before this counter: it sits at byte 156 of the kernel's
// (tcpi_data_segs_out, there since Linux 4.6; the layout only ever grows at the end).
inline int64_t data_segments_out(int fd) {
  constexpr size_t kAt = 156;
  uint8_t info[kAt + sizeof(uint32_t)] = {};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, info, &len) != 0 || len < sizeof info) return -1;
  uint32_t n = 0;
  std::memcpy(&n, info + kAt, sizeof n);
  return n;
}

// A request's head up to and with its empty line, read a byte at a time so that nothing
// of the body is taken; what came before the peer stopped, when it stopped first.
inline std::string read_request_head(int fd) {
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    const std::string more = read_n(fd, 1);
    if (more.empty()) break;
    head += more;
  }
  return head;
}

}  // namespace qelt::testing
