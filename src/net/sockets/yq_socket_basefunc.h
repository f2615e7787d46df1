// The procedural layer over the socket calls. Every socket class opens, configures, binds,
// connects, waits on and reads from sockets only through these routines.
//
// Conventions: a socket is a plain descriptor, -1 meaning none. Routines return the system
// call's result (0 or a byte count on success, -1 on failure) unless a line says otherwise,
// and never raise. An IPv4 address is a 32-bit integer holding the four octets in network
// order in memory: read as a number, the first octet is the lowest byte (1.2.3.4 is
// 0x04030201). 0 means no address (and "0.0.0.0"); 0xFFFFFFFF is "255.255.255.255".
//
// Every send passes MSG_NOSIGNAL, so a broken connection never raises SIGPIPE; waits use
// poll, so descriptors of any number work.
#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/bytes/byte_string.h"
#include "foundation/containers/ext_mem_fifo.h"
#include "foundation/system/posix_io.h"

namespace qelt {

// ---- Creation and release (the descriptor or -1) ----
int sock_new_tcp() noexcept;
int sock_new_udp() noexcept;
int sock_new_udp6() noexcept;
// A raw IPv4 socket for ICMP (needs the right to open raw sockets).
int sock_new_icmp() noexcept;
// Shuts both directions down, then closes the descriptor. Callers set their handle to -1.
void sock_close(int fd) noexcept;

// ---- Configuration ----
// Option kinds (value a 32-bit integer):
//   1 non-blocking mode (value != 0 on)      2 SO_RCVBUF        3 SO_SNDBUF
//   5 SO_REUSEADDR (never SO_REUSEPORT, so nobody can silently share a port in use)
//   6 SO_BROADCAST   7 SO_RCVTIMEO in ms     8, 9 SO_SNDTIMEO in ms
//   15 TCP_KEEPIDLE in seconds (0 or less: 64)   21 TCP_NODELAY
//   26 IP_TRANSPARENT with 1 whatever the value; always gives 0
// Kinds 4, 11, 20, 25 and every kind not listed set nothing and give 0.
int32_t sock_set_option(int fd, int32_t kind, int32_t value) noexcept;
// Sets or clears O_NONBLOCK in the descriptor's status flags: 0, or -1 on failure.
int32_t sock_set_nonblocking(int fd, bool on) noexcept;
// Binding to a named device is not supported: changes nothing, gives 0.
int32_t sock_bind_device(int fd, std::string_view device) noexcept;

// ---- Binding, listening, accepting ----
// 0xFFFFFFFF binds the any-address, like 0.
int32_t sock_bind_ip(int fd, uint32_t ip, int32_t port) noexcept;
// The host text read as a dotted quad without any name look-up; anything else binds the
// any-address.
int32_t sock_bind_host(int fd, std::string_view host, int32_t port) noexcept;
// 0 when sock_bind_host succeeded, -1 otherwise.
int32_t sock_bind_check(int fd, std::string_view host, int32_t port) noexcept;
// Binds an IPv6 socket to the IPv6 any-address and the port; the text is not used.
int32_t sock_bind6(int fd, std::string_view host, int32_t port) noexcept;
// Connections the system queues for a listening socket before accept takes them. A
// burst beyond it (a page opening many connections at once, a reconnect storm) has its
// connects dropped and retried by the clients seconds later, so it is not small: 500
// clients connecting at once waited a second for their retried connect at 128.
inline constexpr int kListenBacklog = 511;
// -1 when the bind fails, else the result of listening with a backlog of kListenBacklog.
int32_t sock_listen_host(int fd, std::string_view host, int32_t port) noexcept;
// One pending connection's new descriptor, or -1.
int sock_accept(int fd, bool nonblocking = false) noexcept;
// sock_accept that also gives the peer's IPv4 address (network order) and port, which the
// accept learns anyway; both 0 for a peer of another family.
int sock_accept_from(int fd, bool nonblocking, uint32_t& ip, int32_t& port) noexcept;

// ---- Connecting ----
// Resolves the host (sock_resolve_host) and connects. -1 without connecting for port 0, a
// host that does not resolve, or 0xFFFFFFFF for any text but "255.255.255.255". On a
// non-blocking socket -1 with a would-block error number means the connect is under way.
int32_t sock_connect_host(int fd, std::string_view host, int32_t port) noexcept;

// ---- Data ----
// Bytes sent; 0 for a length of 0, no data or a negative fd.
int32_t sock_send(int fd, const void* data, int32_t len) noexcept;
// One send of up to `most` bytes from the front of a FIFO, straight from its memory under
// its hold (another thread's append waits for it), what went removed. A server's flush
// offers its pieces of a pass this way: they lie side by side at the front, so the socket
// takes of them in one call what it would have taken piece by piece. With a unit above 1
// only a whole number of units is offered (none while less than one is held).
struct TFifo_Send {
  int32_t offered = 0;  // 0 when the FIFO was empty (nothing was sent)
  int32_t sent = 0;     // as sock_send: -1 on failure
  bool short_send() const { return sent < offered; }
};
TFifo_Send sock_send_fifo_front(int fd, Tfifo_Mem_stream& fifo, int32_t most, int32_t unit = 1) noexcept;
// The connected TCP socket's largest segment (TCP_MAXSEG); 0 when the system does not say.
int32_t sock_tcp_segment(int fd) noexcept;
// Up to len bytes of the file file_fd from offset (moved past what went) straight from the
// page cache into the socket; bytes sent, 0 at the file's end, -1 with the error in
// sock_errno. There is no MSG_NOSIGNAL here: a peer that is gone raises SIGPIPE unless the
// process ignores it (sendfile_safe tells).
int64_t sock_sendfile(int fd, int file_fd, int64_t& offset, int64_t len) noexcept;
// Whether SIGPIPE is ignored now, so a kernel file send to a closed peer costs an error and
// not the process.
bool sendfile_safe() noexcept;
// Bytes read, 0 when the peer closed, -1 on error; peek leaves the data queued.
int32_t sock_recv(int fd, void* buf, int32_t size, bool peek) noexcept;
// As sock_recv, but never waits, even on a blocking socket: -1 with EAGAIN when nothing is
// queued.
int32_t sock_recv_now(int fd, void* buf, int32_t size) noexcept;
// A pipe for moving a stream socket's bytes to another socket without a copy in user
// space: both ends non-blocking, the pipe widened toward want bytes (the kernel may give
// less). False when the system has none to give.
bool sock_splice_pipe(UniqueFd& read_end, UniqueFd& write_end, int32_t want) noexcept;
// Up to len bytes from descriptor from to descriptor to, one of them a pipe, never
// waiting: the count, 0 when from has ended, -1 with the error in sock_errno (EAGAIN
// when either side cannot go on now).
int64_t sock_splice(int from, int to, int64_t len) noexcept;
// One datagram; on success the sender as "a.b.c.d" and its port, otherwise "" and 0.
// `flags` go to recvfrom (MSG_DONTWAIT: -1 with EAGAIN when none is queued).
int32_t sock_recvfrom_text(int fd, void* buf, int32_t size, ByteString& from_ip,
                           int32_t& from_port, int flags = 0) noexcept;
int32_t sock_recvfrom_int(int fd, void* buf, int32_t size, uint32_t& from_ip,
                          int32_t& from_port, int flags = 0) noexcept;
// As sock_recvfrom_int, also giving the local address the datagram arrived on (0 unless
// the socket has IP_PKTINFO switched on), so an answer can leave from it.
int32_t sock_recvfrom_int_at(int fd, void* buf, int32_t size, uint32_t& from_ip,
                             int32_t& from_port, uint32_t& local_ip, int flags = 0) noexcept;
// On an IPv6 socket; the sender as the system's IPv6 text.
int32_t sock_recvfrom_v6(int fd, void* buf, int32_t size, ByteString& from_ip,
                         int32_t& from_port, int flags = 0) noexcept;
// To the dotted quad of the text or, when that gives 0, the resolver's answer; 0 when fd
// is negative.
int32_t sock_sendto_host(int fd, std::string_view host, int32_t port, const void* data,
                         int32_t len) noexcept;
int32_t sock_sendto_ip(int fd, uint32_t ip, int32_t port, const void* data,
                       int32_t len) noexcept;
// As sock_sendto_ip, leaving from the local address from_ip (IP_PKTINFO; 0: the one the
// system picks), for a socket bound to every address that must answer from the address a
// peer reached.
int32_t sock_sendto_ip_from(int fd, uint32_t from_ip, uint32_t ip, int32_t port,
                            const void* data, int32_t len) noexcept;
// One datagram of a batch (sock_recvmmsg_at, sock_sendmmsg_ip_from). Reading: data and
// size give the room; the read fills len, the sender, the local address it arrived on (0
// unless IP_PKTINFO is on), cut (it was longer than the room: dropped, never handled as
// whole) and segment (see sock_set_udp_gro: 0 for one datagram; otherwise the room holds
// a run of datagrams of that many bytes each, the last possibly shorter). Sending: data
// and len, the destination, and local_ip, the local address to leave from (0: the one
// the system picks).
struct TSock_Datagram {
  uint8_t* data = nullptr;
  int32_t size = 0;
  int32_t len = 0;
  uint32_t ip = 0;  // network order
  int32_t port = 0;
  uint32_t local_ip = 0;
  bool cut = false;
  int32_t segment = 0;
};
inline constexpr int32_t kSock_Batch_Max = 64;
// Up to n (at most kSock_Batch_Max) messages in one system call, never waiting: the count
// read (at least 1), or -1 with the error in errno (EAGAIN when none is queued). On a
// socket with sock_set_udp_gro a message may hold a run of datagrams (segment > 0).
int32_t sock_recvmmsg_at(int fd, TSock_Datagram* d, int32_t n) noexcept;
// A run of datagrams a sender segmented (sock_sendmmsg_segmented) reaches this socket as
// one message (UDP_GRO), not cut into datagrams on the way: one read takes the run, and
// the receiving stack is walked once for it. Only sock_recvmmsg_at tells the datagrams of
// such a message apart, so every read of the socket goes through it, each room at least
// kSock_Gro_Room bytes (a message is cut at its room, and the rest of the run with it).
// 0, or -1 with errno when the system has no such option.
inline constexpr int32_t kSock_Gro_Room = 65536;
int32_t sock_set_udp_gro(int fd, bool on) noexcept;
// The length of the datagram at offset off of the message g holds (see segment).
inline int32_t sock_datagram_at(const TSock_Datagram& g, int32_t off) noexcept {
  const int32_t left = g.len - off;
  return g.segment > 0 && g.segment < left ? g.segment : left;
}
// d[0..n) (n at most kSock_Batch_Max) in one system call, each from its local_ip: the
// count the system took (those first in order), or -1 with the error in errno when it took
// none.
int32_t sock_sendmmsg_ip_from(int fd, const TSock_Datagram* d, int32_t n) noexcept;
// As sock_sendmmsg_ip_from, but a run of consecutive datagrams to the same destination
// from the same local address, all of one length but the last (which may be shorter),
// goes as one message the kernel cuts into those datagrams (UDP segmentation offload):
// the receiver gets the same datagrams, the sender's stack is walked once per run instead
// of once per datagram. A run holds at most kSock_Segment_Max datagrams and
// kSock_Segment_Bytes bytes. The count of datagrams the system took (whole runs, in
// order), or -1 with errno when it took none; messages, when given, the messages made.
// A system that refuses segmentation (older kernels, a route whose device cannot do it,
// a datagram longer than the route's MTU) answers EINVAL, EIO, ENOPROTOOPT, EOPNOTSUPP or
// EMSGSIZE for the run's message: send those datagrams with sock_sendmmsg_ip_from.
inline constexpr int32_t kSock_Segment_Max = 64;
inline constexpr int32_t kSock_Segment_Bytes = 60000;
int32_t sock_sendmmsg_segmented(int fd, const TSock_Datagram* d, int32_t n, int32_t* messages = nullptr) noexcept;
// True for the errors with which a system refuses a segmented message (see above).
bool sock_segmenting_refused(int err) noexcept;
// Sends all of d[0..n) (any n), in order: runs segmented until the system refuses that,
// from then on one message a datagram (unsegmented tells, and is kept for the caller's
// next batches). A datagram the system refuses is lost, as a single send's would be; the
// rest go on.
void sock_sendmmsg_runs(int fd, const TSock_Datagram* d, int32_t n, bool& unsegmented) noexcept;
// 0 when fd is negative or the text is not an IPv6 address.
int32_t sock_sendto_v6(int fd, std::string_view host, int32_t port, const void* data,
                       int32_t len) noexcept;

// ---- Waiting ----
// Waits for the requested conditions (each flag optional, in and out). A negative time-out
// waits without limit; 0 waits about 100 microseconds, never 0. False when the wait timed
// out; otherwise true and each requested flag tells whether its condition holds (all true
// after a failed wait).
bool sock_select_wait(int fd, int32_t timeout_ms, bool* want_read, bool* want_write,
                      bool* want_error) noexcept;
bool sock_wait_writable(int fd, int32_t timeout_ms) noexcept;
// Waits on all descriptors for reading and errors at once (no 100-microsecond floor).
// Clears ready[0..count) and error first; then scans in order, stops at the first socket in
// error (setting error) and marks each readable one. The number marked; 0 for count <= 0
// or a time-out.
int32_t sock_select_read_many(const int* fds, int32_t count, int32_t timeout_ms, bool* ready,
                              bool& error) noexcept;

// ---- Addresses of a connected or bound socket ("" or 0 for fd <= 0 or a failure) ----
ByteString sock_local_ip_text(int fd);
ByteString sock_remote_ip_text(int fd);
int32_t sock_local_port(int fd) noexcept;
int32_t sock_remote_port(int fd) noexcept;
uint32_t sock_remote_ip(int fd) noexcept;
// Both parts of one side's IPv4 address in one call (ip as sock_remote_ip gives it); false
// for fd <= 0, a failure or another family.
bool sock_end_address(int fd, bool peer, uint32_t& ip, int32_t& port) noexcept;

// ---- Conversions and tests ----
// Four "."-separated numbers 0..255 (text after a fourth "." ignored), first octet lowest;
// 0 for anything else.
uint32_t sock_ip_str_to_int(std::string_view text) noexcept;
// "a.b.c.d", lowest byte first.
ByteString sock_ip_int_to_str(uint32_t ip);
int sock_errno() noexcept;
// EINTR, EAGAIN/EWOULDBLOCK, EINPROGRESS and EALREADY: not done yet, never a failure.
bool sock_would_block(int err) noexcept;
bool sock_port_valid(int32_t port) noexcept;
// True when a new TCP socket with option kind 5 binds the any-address on the port.
bool sock_tcp_port_is_free(int32_t port) noexcept;
// The host's IPv4 interface addresses, each "a.b.c.d" followed by ",", without "127.0.0.1"
// and "0.0.0.0"; "" when the list cannot be read. A non-empty list is kept for 40,000 ms.
ByteString sock_local_ips();

// ---- Name resolution ----
// The host's IPv4 address, 0 when there is none: a dotted quad as it is, else the process
// cache, the system resolver, and the own A query (yq_socketbase_dns.h).
uint32_t sock_resolve_host(std::string_view host);

}  // namespace qelt
