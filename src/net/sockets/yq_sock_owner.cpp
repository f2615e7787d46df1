#include "net/sockets/yq_sock_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>

#include "foundation/bytes/bounded_reader.h"
#include "foundation/system/posix_io.h"

namespace qelt {

namespace {

// TCP states whose table entry is not the far end of a connection: a listener (the
// lookup falls back to one when no connection matches).
constexpr uint8_t kTcpListen = 10;
// How long the kernel's answer may take (it is normally there when the request returns).
constexpr int kReplyWaitMsec = 1000;

// An address as 16 bytes, an IPv4 one in its IPv6-mapped form, so both families compare.
void sock_owner_v6_form(int family, const uint8_t* addr, uint8_t out[16]) {
  if (family == AF_INET) {
    std::memset(out, 0, 10);
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out + 12, addr, 4);
  } else {
    std::memcpy(out, addr, 16);
  }
}

bool sock_owner_same_addr(int fa, const uint8_t* a, int fb, const uint8_t* b) {
  uint8_t x[16];
  uint8_t y[16];
  sock_owner_v6_form(fa, a, x);
  sock_owner_v6_form(fb, b, y);
  return std::memcmp(x, y, 16) == 0;
}

// One end of the socket as the lookup wants it; false for families other than IPv4 and 6.
bool sock_owner_end(const sockaddr_storage& ss, int& family, uint8_t addr[16], uint16_t& port) {
  if (ss.ss_family == AF_INET) {
    sockaddr_in a;
    std::memcpy(&a, &ss, sizeof a);
    family = AF_INET;
    std::memcpy(addr, &a.sin_addr, 4);
    port = ntohs(a.sin_port);
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    sockaddr_in6 a;
    std::memcpy(&a, &ss, sizeof a);
    family = AF_INET6;
    std::memcpy(addr, &a.sin6_addr, 16);
    port = ntohs(a.sin6_port);
    return true;
  }
  return false;
}

std::atomic<uint32_t> g_sock_owner_seq{0};

}  // namespace

int64_t sock_diag_reply_uid(ByteSpan reply, const TSockDiagEnds& asked) {
  BoundedReader r(reply);
  nlmsghdr nh{};
  if (!r.copy(&nh, sizeof nh)) return -1;
  if (nh.nlmsg_type != SOCK_DIAG_BY_FAMILY || nh.nlmsg_len < sizeof nh + sizeof(inet_diag_msg) ||
      nh.nlmsg_len > reply.size()) {
    return -1;
  }
  inet_diag_msg m{};
  if (!r.copy(&m, sizeof m)) return -1;
  if (m.idiag_family != AF_INET && m.idiag_family != AF_INET6) return -1;
  uint8_t src[16];
  uint8_t dst[16];
  std::memcpy(src, m.id.idiag_src, sizeof src);
  std::memcpy(dst, m.id.idiag_dst, sizeof dst);
  if (ntohs(m.id.idiag_sport) != asked.sport || ntohs(m.id.idiag_dport) != asked.dport ||
      !sock_owner_same_addr(m.idiag_family, src, asked.family, asked.src) ||
      !sock_owner_same_addr(m.idiag_family, dst, asked.family, asked.dst)) {
    return -1;
  }
  // A connection that waits out its close, one not yet accepted and one whose process let
  // go of it carry no owner (the kernel reports user 0 for the first two): only a socket
  // some process holds open answers.
  if (m.idiag_state == kTcpListen || m.idiag_inode == 0) return -1;
  return m.idiag_uid;
}

int64_t sock_peer_owner_uid(int fd) {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t ll = sizeof local;
  socklen_t pl = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) {
    return -1;
  }
  TSockDiagEnds e;
  int local_family = 0;
  if (!sock_owner_end(peer, e.family, e.src, e.sport) || !sock_owner_end(local, local_family, e.dst, e.dport) ||
      local_family != e.family) {
    return -1;
  }

  const UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (nl.get() < 0) return -1;
  struct {
    nlmsghdr nh;
    inet_diag_req_v2 rq;
  } req{};
  req.nh.nlmsg_len = sizeof req;
  req.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.nh.nlmsg_flags = NLM_F_REQUEST;
  req.nh.nlmsg_seq = g_sock_owner_seq.fetch_add(1) + 1;
  req.rq.sdiag_family = static_cast<uint8_t>(e.family);
  req.rq.sdiag_protocol = IPPROTO_TCP;
  req.rq.idiag_states = ~0u;
  // The socket whose own end is the far end of ours.
  req.rq.id.idiag_sport = htons(e.sport);
  req.rq.id.idiag_dport = htons(e.dport);
  std::memcpy(req.rq.id.idiag_src, e.src, e.family == AF_INET ? 4 : 16);
  std::memcpy(req.rq.id.idiag_dst, e.dst, e.family == AF_INET ? 4 : 16);
  req.rq.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.rq.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  const ssize_t sent = retry_eintr([&] {
    return ::sendto(nl.get(), &req, sizeof req, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  });
  if (sent != static_cast<ssize_t>(sizeof req)) return -1;

  alignas(nlmsghdr) uint8_t buf[8192];
  for (;;) {
    pollfd p{nl.get(), POLLIN, 0};
    if (poll_retry(&p, 1, kReplyWaitMsec) <= 0) return -1;
    sockaddr_nl from{};
    socklen_t fl = sizeof from;
    const ssize_t n = retry_eintr(
        [&] { return ::recvfrom(nl.get(), buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl); });
    if (n <= 0) return -1;
    // Only the kernel's answer to this request counts.
    if (from.nl_pid != 0) continue;
    const ByteSpan reply(buf, static_cast<size_t>(n));
    nlmsghdr nh{};
    BoundedReader r(reply);
    if (!r.copy(&nh, sizeof nh)) return -1;
    if (nh.nlmsg_seq != req.nh.nlmsg_seq) continue;
    return sock_diag_reply_uid(reply, e);
  }
}

}  // namespace qelt
