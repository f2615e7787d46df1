/*
 * Wraps the Linux socket calls in functions over plain descriptors that report failure through
 * their return value, with errno as the system call left it. IPv4 addresses travel as 32-bit
 * numbers in network order in memory, ports as host-order integers; make_addr turns the pair into
 * the kernel's form. A socket is made here, configured, bound or connected, used for data and
 * released with sock_close. Batched UDP sending tries kernel segmentation first and falls back to
 * one message per datagram once the kernel refuses it. The only state kept between calls is the
 * cached list of local addresses, guarded by its own mutex.
 */
#include "net/sockets/yq_socket_basefunc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/system/ex_funcs_time.h"
#include "foundation/system/posix_io.h"

namespace qelt {

namespace {

// The port is cut to 16 bits, so callers must keep it within 0 to 65535: 65536 would come out as
// 0.
sockaddr_in make_addr(uint32_t ip, int32_t port) noexcept {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = ip;  // both are network order in memory
  return sa;
}

// The dotted quad of the text by the system's strict parser; 0 when it is not one.
uint32_t parse_dotted(std::string_view text) noexcept {
  char buf[INET_ADDRSTRLEN];
  if (text.empty() || text.size() >= sizeof buf) return 0;
  text.copy(buf, text.size());
  buf[text.size()] = 0;
  in_addr a{};
  if (::inet_pton(AF_INET, buf, &a) != 1) return 0;
  return a.s_addr;
}

// Passes the value as an int, the type the kernel expects for the options set through here; 0 on
// success, -1 with errno otherwise.
int set_int_option(int fd, int level, int name, int value) noexcept {
  return ::setsockopt(fd, level, name, &value, sizeof value);
}

// Splits milliseconds into the kernel's seconds and microseconds: 1500 becomes 1 s and 500000 us.
// A negative time becomes 0, which the kernel takes as "no limit".
int set_time_option(int fd, int name, int32_t ms) noexcept {
  if (ms < 0) ms = 0;
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
  return ::setsockopt(fd, SOL_SOCKET, name, &tv, sizeof tv);
}

// Close-on-exec is set in the same call that makes the socket. Setting it afterwards would leave a
// gap in which another thread's fork and exec could pass the descriptor to a child.
int new_socket(int domain, int type, int protocol) noexcept {
  return ::socket(domain, type | SOCK_CLOEXEC, protocol);
}

}  // namespace

// ---- Creation and release ----

int sock_new_tcp() noexcept { return new_socket(AF_INET, SOCK_STREAM, 0); }
int sock_new_udp() noexcept { return new_socket(AF_INET, SOCK_DGRAM, 0); }
int sock_new_udp6() noexcept { return new_socket(AF_INET6, SOCK_DGRAM, 0); }
// Raw sockets need a privilege on Linux; without it this gives -1.
int sock_new_icmp() noexcept { return new_socket(AF_INET, SOCK_RAW, IPPROTO_ICMP); }

// The shutdown comes first because it ends the connection itself, even when a duplicate of the
// descriptor is still open elsewhere, and it wakes threads blocked on the socket. Closing alone
// would only drop this one reference.
void sock_close(int fd) noexcept {
  if (fd < 0) return;
  ::shutdown(fd, SHUT_RDWR);
  close_fd(fd);
}

// ---- Configuration ----

int32_t sock_set_option(int fd, int32_t kind, int32_t value) noexcept {
  // A kind not listed here returns 0 and leaves the socket alone, so 0 does not prove that an
  // option was set.
  switch (kind) {
    case 1:
      return sock_set_nonblocking(fd, value != 0);
    case 2:
      // Linux doubles the size asked for and caps it at a system limit, so reading the option back
      // gives another number; the same holds for the send buffer.
      return set_int_option(fd, SOL_SOCKET, SO_RCVBUF, value);
    case 3:
      return set_int_option(fd, SOL_SOCKET, SO_SNDBUF, value);
    case 5:
      return set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, value);
    case 6:
      return set_int_option(fd, SOL_SOCKET, SO_BROADCAST, value);
    case 7:
      return set_time_option(fd, SO_RCVTIMEO, value);
    case 8:
    case 9:
      return set_time_option(fd, SO_SNDTIMEO, value);
    case 15:
      // Idle seconds before the first keepalive probe. The kernel refuses values below 1, so zero
      // and negative values become 64.
      return set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, value <= 0 ? 64 : value);
    case 21:
      return set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, value);
    case 26:
      // Transparent proxying needs a privilege the client usually lacks; the outcome is
      // not reported.
      set_int_option(fd, IPPROTO_IP, IP_TRANSPARENT, 1);
      return 0;
    default:
      return 0;
  }
}

int32_t sock_set_nonblocking(int fd, bool on) noexcept {
  return set_nonblocking(fd, on) ? 0 : -1;
}

int32_t sock_bind_device(int, std::string_view) noexcept { return 0; }

// ---- Binding, listening, accepting ----

int32_t sock_bind_ip(int fd, uint32_t ip, int32_t port) noexcept {
  // The all-ones address stands for "any local address" here, as 0 does. Its bytes are equal, so
  // byte order plays no part in the test.
  if (ip == 0xFFFFFFFFu) ip = 0;
  sockaddr_in sa = make_addr(ip, port);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

// Names are not resolved. Text that is not a dotted quad, the empty one included, parses to 0 and
// therefore binds to all local addresses.
int32_t sock_bind_host(int fd, std::string_view host, int32_t port) noexcept {
  return sock_bind_ip(fd, parse_dotted(host), port);
}

int32_t sock_bind_check(int fd, std::string_view host, int32_t port) noexcept {
  return sock_bind_host(fd, host, port) == 0 ? 0 : -1;
}

int32_t sock_bind6(int fd, std::string_view, int32_t port) noexcept {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(static_cast<uint16_t>(port));
  sa.sin6_addr = in6addr_any;
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

int32_t sock_listen_host(int fd, std::string_view host, int32_t port) noexcept {
  // Listening must not go ahead after a failed bind: the kernel would give an unbound socket a
  // port of its own choosing.
  if (sock_bind_host(fd, host, port) != 0) return -1;
  return ::listen(fd, kListenBacklog);
}

// On Linux an accepted socket does not inherit the listener's non-blocking mode, so it is asked
// for here, in the same call that creates the descriptor.
int sock_accept(int fd, bool nonblocking) noexcept {
  const int flags = SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0);
  return retry_eintr([&] { return ::accept4(fd, nullptr, nullptr, flags); });
}

int sock_accept_from(int fd, bool nonblocking, uint32_t& ip, int32_t& port) noexcept {
  const int flags = SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const int s = retry_eintr([&] { return ::accept4(fd, reinterpret_cast<sockaddr*>(&ss), &len, flags); });
  // Both outputs are cleared first, so a failed accept or a peer that is not IPv4 leaves 0 and 0
  // rather than the caller's old values. The descriptor is returned even when the address cannot
  // be given.
  ip = 0;
  port = 0;
  if (s >= 0 && ss.ss_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
    ip = sa->sin_addr.s_addr;
    port = ntohs(sa->sin_port);
  }
  return s;
}

// ---- Connecting ----

int32_t sock_connect_host(int fd, std::string_view host, int32_t port) noexcept {
  // Port 0 names no service to connect to, so it is turned away before any lookup.
  if (port == 0) return -1;
  uint32_t ip = 0;
  try {
    // The lookup may throw, and an exception leaving this noexcept function would end the process;
    // it is turned into -1.
    ip = sock_resolve_host(host);
  } catch (...) {
    return -1;
  }
  // All ones and 0 count as a failed lookup unless the caller wrote exactly that address. Without
  // the two tests a name that did not resolve would go on to connect to a special address.
  if (ip == 0xFFFFFFFFu && host != "255.255.255.255") return -1;
  if (ip == 0 && host != "0.0.0.0") return -1;
  sockaddr_in sa = make_addr(ip, port);
  // Not retried on EINTR: the connect goes on in the background and a second call would
  // report EALREADY; callers treat EINTR as "under way".
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

// ---- Data ----

int32_t sock_send(int fd, const void* data, int32_t len) noexcept {
  // Nothing to send gives 0, not an error, so a 0 from here says nothing about the peer.
  if (len <= 0 || !data || fd < 0) return 0;
  // With MSG_NOSIGNAL a closed connection gives -1 and EPIPE instead of a signal that would end
  // the process. The kernel may take fewer bytes than len; the rest is the caller's to send again.
  return static_cast<int32_t>(
      retry_eintr([&] { return ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL); }));
}

// Sends straight from the queue's front without a copy. The same held access gives the length and
// the bytes and then deletes them, so what is removed is what was sent.
TFifo_Send sock_send_fifo_front(int fd, Tfifo_Mem_stream& fifo, int32_t most, int32_t unit) noexcept {
  TFifo_Send r;
  Tfifo_Mem_stream::Held held = fifo.Hold();
  r.offered = std::min(most, held->DataLength());
  // Offers whole units only: with 900 bytes held, a limit of 1000 and a unit of 188, 900 % 188 is
  // 148, so 752 are offered. Less than one unit offers nothing.
  if (unit > 1) r.offered -= r.offered % unit;
  if (r.offered <= 0) {
    r.offered = 0;
    return r;
  }
  r.sent = sock_send(fd, held.DataPointer(0), r.offered);
  // Just the bytes the kernel took leave the queue. A partial send keeps the rest at the front,
  // and it may end inside a unit; a failed send removes nothing.
  if (r.sent > 0) held->Delete(r.sent);
  return r;
}

// The connection's maximum segment size in bytes, or 0 when the descriptor is negative or the
// kernel refuses the question, as for a socket that is not TCP.
int32_t sock_tcp_segment(int fd) noexcept {
  int v = 0;
  socklen_t len = sizeof v;
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &v, &len) != 0) return 0;
  return v;
}

int64_t sock_sendfile(int fd, int file_fd, int64_t& offset, int64_t len) noexcept {
  if (len <= 0 || fd < 0 || file_fd < 0) return 0;
  // Given an offset of its own, sendfile leaves the file descriptor's position alone, so several
  // transfers can share one open file.
  off_t off = static_cast<off_t>(offset);
  const ssize_t n = retry_eintr([&] { return ::sendfile(fd, file_fd, &off, static_cast<size_t>(len)); });
  // The caller's offset moves only by what was sent. After an error or at the end of the file it
  // stays, and the call can be repeated with it.
  if (n > 0) offset = off;
  return n;
}

// sendfile takes no flag like MSG_NOSIGNAL, so writing to a closed connection raises SIGPIPE. The
// answer is true only when the process ignores that signal; an installed handler does not count.
bool sendfile_safe() noexcept {
  struct sigaction sa {};
  return ::sigaction(SIGPIPE, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN;
}

// A result of 0 means the peer closed, but a size of 0 or less gives 0 as well, so callers need a
// real buffer to tell a close. Peeked bytes stay queued for the next read.
int32_t sock_recv(int fd, void* buf, int32_t size, bool peek) noexcept {
  if (size < 0) size = 0;
  return static_cast<int32_t>(retry_eintr(
      [&] { return ::recv(fd, buf, static_cast<size_t>(size), peek ? MSG_PEEK : 0); }));
}

// Does not wait for this one call, whatever mode the descriptor is in; with nothing queued it
// gives -1 and EAGAIN.
int32_t sock_recv_now(int fd, void* buf, int32_t size) noexcept {
  if (size < 0) size = 0;
  return static_cast<int32_t>(retry_eintr([&] { return ::recv(fd, buf, static_cast<size_t>(size), MSG_DONTWAIT); }));
}

// On failure the caller's two ends are left as they were. On success they take ownership of the
// new descriptors, both non-blocking and close-on-exec.
bool sock_splice_pipe(UniqueFd& read_end, UniqueFd& write_end, int32_t want) noexcept {
  int p[2];
  if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) return false;
  read_end.reset(p[0]);
  write_end.reset(p[1]);
  // Beyond the system's limit for unprivileged pipes the default size stays: still sound.
  (void)::fcntl(p[0], F_SETPIPE_SZ, want);
  return true;
}

// One of the two descriptors has to be a pipe. SPLICE_F_NONBLOCK covers the pipe side; whether the
// socket side waits also depends on the socket's own mode.
int64_t sock_splice(int from, int to, int64_t len) noexcept {
  if (len <= 0) return 0;
  return static_cast<int64_t>(retry_eintr([&] {
    return ::splice(from, nullptr, to, nullptr, static_cast<size_t>(len), SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
  }));
}

int32_t sock_recvfrom_int(int fd, void* buf, int32_t size, uint32_t& from_ip,
                          int32_t& from_port, int flags) noexcept {
  from_ip = 0;
  from_port = 0;
  if (size < 0) size = 0;
  sockaddr_in sa{};
  socklen_t sl = sizeof sa;
  auto n = retry_eintr([&] {
    return ::recvfrom(fd, buf, static_cast<size_t>(size), flags, reinterpret_cast<sockaddr*>(&sa),
                      &sl);
  });
  // The source is given only with data: an empty datagram returns 0 and leaves address and port at
  // 0, unlike in sock_recvfrom_int_at.
  if (n > 0 && sa.sin_family == AF_INET) {
    from_ip = sa.sin_addr.s_addr;
    from_port = ntohs(sa.sin_port);
  }
  return static_cast<int32_t>(n);
}

// Also tells which local address the datagram was sent to, so that a reply can leave from it
// through sock_sendto_ip_from. The kernel adds this only when IP_PKTINFO is enabled on the socket;
// otherwise local_ip stays 0.
int32_t sock_recvfrom_int_at(int fd, void* buf, int32_t size, uint32_t& from_ip,
                             int32_t& from_port, uint32_t& local_ip, int flags) noexcept {
  from_ip = 0;
  from_port = 0;
  local_ip = 0;
  if (size < 0) size = 0;
  sockaddr_in sa{};
  iovec iov{buf, static_cast<size_t>(size)};
  // CMSG_SPACE counts header, data and padding, and the alignment lets the kernel's headers be
  // read in place.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr msg{};
  msg.msg_name = &sa;
  msg.msg_namelen = sizeof sa;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const auto n = retry_eintr([&] { return ::recvmsg(fd, &msg, flags); });
  if (n < 0) return static_cast<int32_t>(n);
  if (sa.sin_family == AF_INET) {
    from_ip = sa.sin_addr.s_addr;
    from_port = ntohs(sa.sin_port);
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
        c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
      // Copied out because the data of a control message is not guaranteed to be aligned for the
      // structure.
      in_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      local_ip = pi.ipi_addr.s_addr;
    }
  }
  return static_cast<int32_t>(n);
}

int32_t sock_recvfrom_text(int fd, void* buf, int32_t size, ByteString& from_ip,
                           int32_t& from_port, int flags) noexcept {
  uint32_t ip = 0;
  int32_t n = sock_recvfrom_int(fd, buf, size, ip, from_port, flags);
  // Making the text may throw, but the datagram has already left the socket: its length is still
  // returned, with an empty address.
  try {
    from_ip = n > 0 ? sock_ip_int_to_str(ip) : ByteString();
  } catch (...) {
    from_ip = ByteString();
  }
  return n;
}

int32_t sock_recvfrom_v6(int fd, void* buf, int32_t size, ByteString& from_ip,
                         int32_t& from_port, int flags) noexcept {
  from_port = 0;
  if (size < 0) size = 0;
  sockaddr_in6 sa{};
  socklen_t sl = sizeof sa;
  auto n = retry_eintr([&] {
    return ::recvfrom(fd, buf, static_cast<size_t>(size), flags, reinterpret_cast<sockaddr*>(&sa),
                      &sl);
  });
  // The port is set after the text, so if making the text throws, the port is still 0 while the
  // byte count is returned.
  try {
    from_ip = ByteString();
    if (n > 0 && sa.sin6_family == AF_INET6) {
      char text[INET6_ADDRSTRLEN] = {};
      if (::inet_ntop(AF_INET6, &sa.sin6_addr, text, sizeof text)) from_ip = ByteString(text);
      from_port = ntohs(sa.sin6_port);
    }
  } catch (...) {
  }
  return static_cast<int32_t>(n);
}

int32_t sock_sendto_ip(int fd, uint32_t ip, int32_t port, const void* data,
                       int32_t len) noexcept {
  if (fd < 0) return 0;
  // A length of 0 is still sent, as an empty datagram, which UDP allows. A null pointer with a
  // positive length is treated the same way.
  if (len < 0 || (len > 0 && !data)) len = 0;
  sockaddr_in sa = make_addr(ip, port);
  return static_cast<int32_t>(retry_eintr([&] {
    return ::sendto(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  }));
}

int32_t sock_sendto_ip_from(int fd, uint32_t from_ip, uint32_t ip, int32_t port,
                            const void* data, int32_t len) noexcept {
  if (fd < 0) return 0;
  if (len < 0 || (len > 0 && !data)) len = 0;
  sockaddr_in to = make_addr(ip, port);
  // The cast only satisfies iovec, which has no const form; sendmsg just reads the bytes.
  iovec iov{const_cast<void*>(data), static_cast<size_t>(len)};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr msg{};
  msg.msg_name = &to;
  msg.msg_namelen = sizeof to;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // With from_ip 0 no control message is attached and the kernel picks the source address by
  // route.
  if (from_ip != 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo pi{};
    // On sending, ipi_spec_dst is the field that sets the source address. The interface index
    // stays 0, which leaves the choice of interface to routing.
    pi.ipi_spec_dst.s_addr = from_ip;
    std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
  }
  return static_cast<int32_t>(retry_eintr([&] { return ::sendmsg(fd, &msg, MSG_NOSIGNAL); }));
}

// Takes what is already queued, up to n datagrams, without waiting; -1 with EAGAIN when there is
// none. Entries beyond the returned count are not touched.
int32_t sock_recvmmsg_at(int fd, TSock_Datagram* d, int32_t n) noexcept {
  // The arrays below have a fixed size, so a larger request is cut to kSock_Batch_Max and the
  // caller has to call again for the rest.
  n = std::clamp(n, 0, kSock_Batch_Max);
  if (fd < 0 || d == nullptr || n == 0) {
    errno = EINVAL;
    return -1;
  }
  mmsghdr msgs[kSock_Batch_Max];
  iovec iov[kSock_Batch_Max];
  sockaddr_in from[kSock_Batch_Max];
  // Each row has room for two control messages, the local address and the segment size of a merged
  // run. With less, the kernel would drop what does not fit.
  alignas(cmsghdr) char control[kSock_Batch_Max][CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(int))];
  for (int32_t i = 0; i < n; ++i) {
    iov[i] = iovec{d[i].data, static_cast<size_t>(std::max(d[i].size, 0))};
    from[i] = sockaddr_in{};
    msgs[i] = mmsghdr{};
    msghdr& m = msgs[i].msg_hdr;
    m.msg_name = &from[i];
    m.msg_namelen = sizeof from[i];
    m.msg_iov = &iov[i];
    m.msg_iovlen = 1;
    m.msg_control = control[i];
    m.msg_controllen = sizeof control[i];
  }
  const int r = retry_eintr([&] { return ::recvmmsg(fd, msgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr); });
  if (r <= 0) return r < 0 ? -1 : 0;
  for (int i = 0; i < r; ++i) {
    const msghdr& m = msgs[i].msg_hdr;
    TSock_Datagram& g = d[i];
    g.len = static_cast<int32_t>(std::min<unsigned>(msgs[i].msg_len, static_cast<unsigned>(std::max(g.size, 0))));
    // Set when the datagram was longer than the buffer; the part beyond it is lost.
    g.cut = (m.msg_flags & MSG_TRUNC) != 0;
    g.ip = from[i].sin_family == AF_INET ? from[i].sin_addr.s_addr : 0;
    g.port = from[i].sin_family == AF_INET ? ntohs(from[i].sin_port) : 0;
    g.local_ip = 0;
    g.segment = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&m), c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
        in_pktinfo pi;
        std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
        g.local_ip = pi.ipi_addr.s_addr;
      } else if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        // The kernel gives the size of each datagram in a merged run: 3000 bytes with a segment of
        // 1200 are datagrams of 1200, 1200 and 600. With segment 0 the buffer holds a single one.
        int seg = 0;
        std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
        // A run of one datagram is that datagram.
        g.segment = seg > 0 && seg < g.len ? seg : 0;
      }
    }
  }
  return r;
}

// Once on, a single read may return several datagrams from one sender joined together. The socket
// must then be read with sock_recvmmsg_at, which reports where to split them.
int32_t sock_set_udp_gro(int fd, bool on) noexcept {
  const int v = on ? 1 : 0;
  return ::setsockopt(fd, SOL_UDP, UDP_GRO, &v, sizeof v);
}

// Sends one message per datagram and returns how many the kernel took, which may be fewer than n.
// -1 means that the first one failed; a later failure only shortens the count.
int32_t sock_sendmmsg_ip_from(int fd, const TSock_Datagram* d, int32_t n) noexcept {
  n = std::clamp(n, 0, kSock_Batch_Max);
  if (fd < 0 || d == nullptr || n == 0) {
    errno = EINVAL;
    return -1;
  }
  mmsghdr msgs[kSock_Batch_Max];
  iovec iov[kSock_Batch_Max];
  sockaddr_in to[kSock_Batch_Max];
  alignas(cmsghdr) char control[kSock_Batch_Max][CMSG_SPACE(sizeof(in_pktinfo))];
  for (int32_t i = 0; i < n; ++i) {
    to[i] = make_addr(d[i].ip, d[i].port);
    iov[i] = iovec{d[i].data, static_cast<size_t>(std::max(d[i].len, 0))};
    msgs[i] = mmsghdr{};
    msghdr& m = msgs[i].msg_hdr;
    m.msg_name = &to[i];
    m.msg_namelen = sizeof to[i];
    m.msg_iov = &iov[i];
    m.msg_iovlen = 1;
    if (d[i].local_ip != 0) {
      // The control rows are not initialized when declared, so a row is cleared before its fields
      // are filled in; rows without a local address are never handed to the kernel.
      std::memset(control[i], 0, sizeof control[i]);
      m.msg_control = control[i];
      m.msg_controllen = sizeof control[i];
      cmsghdr* c = CMSG_FIRSTHDR(&m);
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo pi{};
      pi.ipi_spec_dst.s_addr = d[i].local_ip;
      std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
    }
  }
  const int r = retry_eintr([&] { return ::sendmmsg(fd, msgs, static_cast<unsigned>(n), MSG_NOSIGNAL); });
  return r < 0 ? -1 : r;
}

// Joins neighbouring datagrams into runs that the kernel splits again, which saves work per
// packet. Lengths 1200, 1200, 500, 1200 to one destination make two messages, of three datagrams
// and one. The result counts datagrams, not messages.
int32_t sock_sendmmsg_segmented(int fd, const TSock_Datagram* d, int32_t n, int32_t* messages) noexcept {
  if (messages) *messages = 0;
  n = std::clamp(n, 0, kSock_Batch_Max);
  if (fd < 0 || d == nullptr || n == 0) {
    errno = EINVAL;
    return -1;
  }
  mmsghdr msgs[kSock_Batch_Max];
  iovec iov[kSock_Batch_Max];
  sockaddr_in to[kSock_Batch_Max];
  // One slot more than the messages, for the end mark that turns a message count into a datagram
  // count. In the example above it holds 0, 3, 4.
  int32_t first[kSock_Batch_Max + 1];  // the first datagram of each message
  constexpr size_t kControl = CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(uint16_t));
  alignas(cmsghdr) char control[kSock_Batch_Max][kControl];
  int32_t m = 0;
  for (int32_t i = 0; i < n;) {
    const int32_t seg = std::max(d[i].len, 0);
    // The run: same destination and local address, the same length but a shorter last.
    int32_t j = i + 1;
    int32_t bytes = seg;
    // An empty datagram never starts or joins a run, since the kernel splits by size and could not
    // restore it. Both the number of datagrams and the total bytes of a run are limited.
    while (j < n && j - i < kSock_Segment_Max && seg > 0 && d[j].ip == d[i].ip && d[j].port == d[i].port &&
           d[j].local_ip == d[i].local_ip && d[j].len > 0 && d[j].len <= seg &&
           bytes + d[j].len <= kSock_Segment_Bytes) {
      bytes += d[j].len;
      ++j;
      // The kernel cuts at a fixed size, so only the last piece may be shorter. Adding another
      // after it would shift the datagram boundaries.
      if (d[j - 1].len < seg) break;
    }
    for (int32_t k = i; k < j; ++k) iov[k] = iovec{d[k].data, static_cast<size_t>(std::max(d[k].len, 0))};
    to[m] = make_addr(d[i].ip, d[i].port);
    msgs[m] = mmsghdr{};
    msghdr& h = msgs[m].msg_hdr;
    h.msg_name = &to[m];
    h.msg_namelen = sizeof to[m];
    // Slices keep their datagram's index, so a run's slices lie side by side and the message can
    // point at the first.
    h.msg_iov = &iov[i];
    h.msg_iovlen = static_cast<size_t>(j - i);
    // Some C libraries look at the length in the next header inside CMSG_NXTHDR; leftover bytes
    // there could make it return null.
    std::memset(control[m], 0, sizeof control[m]);
    h.msg_control = control[m];
    size_t used = 0;
    cmsghdr* c = nullptr;
    if (d[i].local_ip != 0) {
      h.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
      c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo pi{};
      pi.ipi_spec_dst.s_addr = d[i].local_ip;
      std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
      used = CMSG_SPACE(sizeof(in_pktinfo));
    }
    if (j - i > 1) {
      // The length must grow before the next header is asked for: CMSG_NXTHDR returns null for one
      // that does not fit the stated length.
      h.msg_controllen = used + CMSG_SPACE(sizeof(uint16_t));
      c = c == nullptr ? CMSG_FIRSTHDR(&h) : CMSG_NXTHDR(&h, c);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      // The kernel wants the segment size as 16 bits. It is the length of the run's first
      // datagram, which the others do not exceed.
      const auto size = static_cast<uint16_t>(seg);
      std::memcpy(CMSG_DATA(c), &size, sizeof size);
    }
    // A lone datagram without a local address carries no control data at all.
    if (h.msg_controllen == 0) h.msg_control = nullptr;
    first[m++] = i;
    i = j;
  }
  first[m] = n;
  // Counts the messages built, and is set before the send, so it holds even when the send fails.
  if (messages) *messages = m;
  const int r = retry_eintr([&] { return ::sendmmsg(fd, msgs, static_cast<unsigned>(m), MSG_NOSIGNAL); });
  // Converts messages taken into datagrams: with starts 0, 3, 4, one message sent gives 3 and two
  // give 4.
  return r <= 0 ? -1 : first[r];
}

// Errors that speak against segmentation itself: an unsupported option, a device that cannot do
// it, or a segment too large for the path. Others, such as a full send buffer, do not count, so
// segmentation stays in use after them.
bool sock_segmenting_refused(int err) noexcept {
  return err == EINVAL || err == EIO || err == ENOPROTOOPT || err == EOPNOTSUPP || err == EMSGSIZE;
}

// Works through the whole batch and reports no errors. The caller keeps the unsegmented flag
// between calls, so after one refusal later batches skip the segmented attempt.
void sock_sendmmsg_runs(int fd, const TSock_Datagram* d, int32_t n, bool& unsegmented) noexcept {
  int32_t sent = 0;
  while (sent < n) {
    if (!unsegmented) {
      // Cleared so that the test below cannot take an older error for a refusal.
      errno = 0;
      const int32_t r = sock_sendmmsg_segmented(fd, d + sent, n - sent);
      if (r > 0) {
        sent += r;
        continue;
      }
      // Refused: this run and everything after it go one message a datagram.
      if (sock_segmenting_refused(errno)) unsegmented = true;
    }
    const int32_t r = sock_sendmmsg_ip_from(fd, d + sent, n - sent);
    // When even the first datagram fails it is skipped as lost, as UDP permits. Advancing by at
    // least one is what makes the loop end.
    sent += r > 0 ? r : 1;
  }
}

int32_t sock_sendto_host(int fd, std::string_view host, int32_t port, const void* data,
                         int32_t len) noexcept {
  if (fd < 0) return 0;
  uint32_t ip = parse_dotted(host);
  if (ip == 0) {
    try {
      ip = sock_resolve_host(host);
    } catch (...) {
      ip = 0;
    }
  }
  return sock_sendto_ip(fd, ip, port, data, len);
}

int32_t sock_sendto_v6(int fd, std::string_view host, int32_t port, const void* data,
                       int32_t len) noexcept {
  if (fd < 0) return 0;
  char buf[INET6_ADDRSTRLEN];
  // Takes address text only, not names. Empty, overlong or unparsable text, one with a zone suffix
  // included, sends nothing and gives 0.
  if (host.empty() || host.size() >= sizeof buf) return 0;
  host.copy(buf, host.size());
  buf[host.size()] = 0;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET6, buf, &sa.sin6_addr) != 1) return 0;
  if (len < 0 || (len > 0 && !data)) len = 0;
  return static_cast<int32_t>(retry_eintr([&] {
    return ::sendto(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  }));
}

// ---- Waiting ----

bool sock_select_wait(int fd, int32_t timeout_ms, bool* want_read, bool* want_write,
                      bool* want_error) noexcept {
  // The flags go in as what to wait for and come out as what happened; a null or false one is not
  // asked about.
  pollfd p{};
  p.fd = fd;
  if (want_read && *want_read) p.events |= POLLIN;
  if (want_write && *want_write) p.events |= POLLOUT;
  // Errors are always reported by poll; POLLPRI stands for the exceptional condition.
  if (want_error && *want_error) p.events |= POLLPRI;
  // A zero timeout still waits 100 us. The 64-bit product matters for long waits: 3,000,000 ms are
  // 3,000,000,000 us, more than 32 signed bits hold.
  int64_t us = timeout_ms < 0 ? -1 : timeout_ms == 0 ? 100 : int64_t{timeout_ms} * 1000;
  int r = poll_retry_us(&p, 1, us);
  if (r == 0) {
    if (want_read) *want_read = false;
    if (want_write) *want_write = false;
    if (want_error) *want_error = false;
    return false;
  }
  // A failed wait reports the requested conditions as met, so the caller goes on to its read or
  // write and meets the error there.
  if (r < 0) {
    if (want_read && *want_read) *want_read = true;
    if (want_write && *want_write) *want_write = true;
    if (want_error && *want_error) *want_error = true;
    return true;
  }
  const short failed = POLLERR | POLLNVAL;
  // A hang-up counts as readable, since a read then returns at once with the remaining data or the
  // end. Error states satisfy whatever was asked, or the caller would keep waiting on a dead
  // socket.
  if (want_read && *want_read) *want_read = (p.revents & (POLLIN | POLLHUP | failed)) != 0;
  if (want_write && *want_write) *want_write = (p.revents & (POLLOUT | failed)) != 0;
  if (want_error && *want_error) *want_error = (p.revents & (POLLPRI | failed)) != 0;
  return true;
}

// True also for a socket in an error state, so a true result does not prove that a connect
// succeeded; the next operation tells.
bool sock_wait_writable(int fd, int32_t timeout_ms) noexcept {
  bool w = true;
  return sock_select_wait(fd, timeout_ms, nullptr, &w, nullptr) && w;
}

int32_t sock_select_read_many(const int* fds, int32_t count, int32_t timeout_ms, bool* ready,
                              bool& error) noexcept {
  error = false;
  if (count <= 0 || !fds) return 0;
  // Cleared before anything can return, so a timeout or failure leaves no old marks. The array is
  // optional; without it only the count is given.
  if (ready)
    for (int32_t i = 0; i < count; i++) ready[i] = false;
  std::vector<pollfd> ps;
  try {
    ps.resize(static_cast<size_t>(count));
  } catch (...) {
    return 0;
  }
  for (int32_t i = 0; i < count; i++) {
    ps[static_cast<size_t>(i)].fd = fds[i];
    ps[static_cast<size_t>(i)].events = POLLIN | POLLPRI;
  }
  int r = poll_retry(ps.data(), ps.size(), timeout_ms);
  if (r <= 0) return 0;
  int32_t marked = 0;
  for (int32_t i = 0; i < count; i++) {
    short ev = ps[static_cast<size_t>(i)].revents;
    // The first descriptor with an error ends the scan. If the second of three fails, the first
    // may be marked and counted, while the third is not looked at.
    if (ev & (POLLERR | POLLNVAL | POLLPRI)) {
      error = true;
      break;
    }
    if (ev & (POLLIN | POLLHUP)) {
      if (ready) ready[i] = true;
      marked++;
    }
  }
  return marked;
}

// ---- Addresses of a socket ----

namespace {

// Descriptor 0 counts as "no socket" here, as negative ones do. An IPv6 address is cut to fit the
// buffer, but its family is intact and makes the answer false.
bool local_addr(int fd, sockaddr_in& sa) noexcept {
  if (fd <= 0) return false;
  socklen_t sl = sizeof sa;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl) == 0 &&
         sa.sin_family == AF_INET;
}

// Also false while the socket has no peer, since getpeername then fails.
bool remote_addr(int fd, sockaddr_in& sa) noexcept {
  if (fd <= 0) return false;
  socklen_t sl = sizeof sa;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &sl) == 0 &&
         sa.sin_family == AF_INET;
}

}  // namespace

ByteString sock_local_ip_text(int fd) {
  sockaddr_in sa{};
  return local_addr(fd, sa) ? sock_ip_int_to_str(sa.sin_addr.s_addr) : ByteString();
}

ByteString sock_remote_ip_text(int fd) {
  sockaddr_in sa{};
  return remote_addr(fd, sa) ? sock_ip_int_to_str(sa.sin_addr.s_addr) : ByteString();
}

int32_t sock_local_port(int fd) noexcept {
  sockaddr_in sa{};
  return local_addr(fd, sa) ? ntohs(sa.sin_port) : 0;
}

int32_t sock_remote_port(int fd) noexcept {
  sockaddr_in sa{};
  return remote_addr(fd, sa) ? ntohs(sa.sin_port) : 0;
}

uint32_t sock_remote_ip(int fd) noexcept {
  sockaddr_in sa{};
  return remote_addr(fd, sa) ? sa.sin_addr.s_addr : 0;
}

// Gets address and port with one system call, where the separate functions need two. On false both
// outputs keep their former values.
bool sock_end_address(int fd, bool peer, uint32_t& ip, int32_t& port) noexcept {
  sockaddr_in sa{};
  if (!(peer ? remote_addr(fd, sa) : local_addr(fd, sa))) return false;
  ip = sa.sin_addr.s_addr;
  port = ntohs(sa.sin_port);
  return true;
}

// ---- Conversions and tests ----

uint32_t sock_ip_str_to_int(std::string_view text) noexcept {
  uint32_t ip = 0;
  size_t pos = 0;
  for (int part = 0; part < 4; part++) {
    size_t dot = text.find('.', pos);
    if (part < 3 && dot == std::string_view::npos) return 0;
    std::string_view s = text.substr(pos, dot == std::string_view::npos ? text.size() - pos
                                                                       : dot - pos);
    // At most three digits keep the sum at 999 or below, so it cannot overflow before the range
    // test. Leading zeros are read as decimal: "010" is 10.
    if (s.empty() || s.size() > 3) return 0;
    uint32_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return 0;
      v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    if (v > 255) return 0;
    ip |= v << (8 * part);
    // After the last number dot may be npos and the sum wraps to 0, but the loop ends there and
    // the value is not used.
    pos = dot + 1;
  }
  return ip;
}

// Formatted by hand: the HTTP server asks for both ends of every connection, and a
// formatted print cost more than the rest of the call.
ByteString sock_ip_int_to_str(uint32_t ip) {
  // Four numbers of three digits and three dots make 15 characters. No terminator is written; the
  // length n goes along instead.
  char buf[16];
  size_t n = 0;
  for (int i = 0; i < 4; ++i) {
    const unsigned v = (ip >> (8 * i)) & 0xFFu;
    if (i > 0) buf[n++] = '.';
    if (v >= 100) buf[n++] = static_cast<char>('0' + v / 100);
    // Tests the whole value, not the digit, so an inner zero is kept: 105 gives '1', then 10 % 10
    // = '0', then '5'.
    if (v >= 10) buf[n++] = static_cast<char>('0' + v / 10 % 10);
    buf[n++] = static_cast<char>('0' + v % 10);
  }
  return ByteString(std::string_view(buf, n));
}

// Ask right after the failed call, before another library call can change the value.
int sock_errno() noexcept { return errno; }

// Groups the errors that mean "not yet": an interrupted call, a full or empty buffer, and a
// connect still under way. The TLS handshake uses it to choose between trying again and failing.
bool sock_would_block(int err) noexcept {
  return err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS ||
         err == EALREADY;
}

// Port 0 passes, since a bind may use it to let the kernel choose; sock_connect_host refuses it.
bool sock_port_valid(int32_t port) noexcept { return port >= 0 && port < 65536; }

// Tries a bind on all local addresses and releases it at once, so the answer holds only for that
// moment. A port the process has no right to bind also reads as not free.
bool sock_tcp_port_is_free(int32_t port) noexcept {
  UniqueFd fd(sock_new_tcp());
  if (!fd) return false;
  // Kind 5 is address reuse; without it, old connections in TIME_WAIT would make the port look
  // taken.
  sock_set_option(fd.get(), 5, 1);
  return sock_bind_ip(fd.get(), 0, port) == 0;
}

namespace {

// Shared by all threads: text, stored_at and netns belong together and are touched only under m.
struct LocalIpsHolder {
  std::mutex m;
  ByteString text;
  int64_t stored_at = 0;
  uint64_t netns = 0;  // the network namespace the list was read in
};

// The calling thread's network namespace (its inode), 0 when unknown. Threads of one
// process may live in different ones (the tests put clients in namespaces of their own).
uint64_t thread_netns() noexcept {
  // Asks through thread-self, because the plain process entry would describe the main thread's
  // namespace.
  struct stat st {};
  return ::stat("/proc/thread-self/ns/net", &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

LocalIpsHolder& local_ips_holder() {
  static LocalIpsHolder h;
  return h;
}

constexpr int64_t kLocalIpsLifeMs = 40'000;

ByteString read_local_ips() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return ByteString();
  ByteString r;
  try {
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      // An interface without an address has a null pointer here, so that is tested before the
      // family.
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
      uint32_t ip = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
      ByteString t = sock_ip_int_to_str(ip);
      if (t == "127.0.0.1" || t == "0.0.0.0") continue;
      r += t;
      r += ',';
    }
  } catch (...) {
    ::freeifaddrs(list);
    // The list comes from the C library and has no owner object, so it is freed by hand before the
    // exception goes on.
    throw;
  }
  ::freeifaddrs(list);
  return r;
}

}  // namespace

ByteString sock_local_ips() {
  auto& h = local_ips_holder();
  const uint64_t ns = thread_netns();
  {
    std::lock_guard<std::mutex> g(h.m);
    // A list stored "in the future" (the clock was set back) is read again, or it would be
    // kept until the clock caught up.
    const int64_t age = now_msec() - h.stored_at;
    // A list from another namespace does not count, as its addresses may not exist in the
    // caller's.
    if (!h.text.empty() && age >= 0 && age < kLocalIpsLifeMs && h.netns == ns) return h.text;
  }
  // Read without the lock, so a slow system call does not hold up other threads. Two may read at
  // the same time; the later one's list is kept.
  ByteString r = read_local_ips();
  // An empty result is not stored, so the next call asks the system again instead of repeating a
  // failure for 40 seconds.
  if (!r.empty()) {
    std::lock_guard<std::mutex> g(h.m);
    h.text = r;
    h.netns = ns;
    h.stored_at = now_msec();
  }
  return r;
}

}  // namespace qelt
