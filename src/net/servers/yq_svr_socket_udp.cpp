/*
 * Runs a UDP server on one port: a receive pass drains the sockets in batches, parses each
 * datagram's sender and local address, and either calls the handler at once or queues it for a
 * delivery thread. Within a queue the receive side only moves the ring's head and the delivery
 * side only its tail, so the two need no lock. Senders copy the socket reference under a short
 * lock and use it outside. Thread-local state carries the addresses of the datagram being handled
 * and the open send batch. Switching on builds the sockets before publishing them; switching off
 * clears the flag, drops the references, then waits for a running read.
 */
#include "net/servers/yq_svr_socket_udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <thread>
#include <type_traits>

#include "foundation/system/posix_io.h"
#include "foundation/threads/guarded_call.h"
#include "foundation/threads/threadfunc.h"
#include "net/sockets/yq_socket_basefunc.h"

namespace qelt {

// ---- TYQ_SPSC_UDP_Ring ----

TYQ_SPSC_UDP_Ring::TYQ_SPSC_UDP_Ring(int32_t Log2Capacity)
    : FBuf(static_cast<TYQ_SPSC_UDP_Ring_Slot*>(::operator new(sizeof(TYQ_SPSC_UDP_Ring_Slot) << Log2Capacity))),
      FCapMask((int64_t{1} << Log2Capacity) - 1) {
  static_assert(std::is_aggregate_v<TYQ_SPSC_UDP_Ring_Slot> &&
                    std::is_trivially_destructible_v<TYQ_SPSC_UDP_Ring_Slot>,
                "the slots live in raw storage: an aggregate with a trivial destructor begins its life there");
}

// Head and tail count upwards without wrapping; only the slot index is masked. With 1024 slots the
// mask is 1023, so push number 1025 (head 1024) lands in slot 0 again.
bool TYQ_SPSC_UDP_Ring::Push(uint32_t From_IP, uint32_t From_Port, const void* Data,
                             int32_t DataLen, uint32_t To_IP, const TUDP_Addr6* from6,
                             const TUDP_Addr6* to6) noexcept {
  if (Data == nullptr || DataLen <= 0) return false;
  const int64_t head = FHead.load(std::memory_order_relaxed);  // ours alone
  // The ring is full when head minus tail reaches the capacity: 1024 - 0 > 1023 refuses, 1024 - 1
  // does not. The acquire pairs with the release in Advance, so the consumer has finished with a
  // slot before it is written again.
  if (DataLen > TYQ_SPSC_UDP_Ring_Slot::kMaxData ||
      head - FTail.load(std::memory_order_acquire) > FCapMask) {
    FDropped.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  TYQ_SPSC_UDP_Ring_Slot& s = FBuf[static_cast<size_t>(head & FCapMask)];
  s.From_IP = From_IP;
  s.From_Port = From_Port;
  s.To_IP = To_IP;
  s.Is_V6 = from6 != nullptr;
  // Written for IPv4 datagrams too: a reused slot still holds the addresses of the datagram
  // before, and a new one holds raw memory.
  s.From_V6 = from6 ? *from6 : TUDP_Addr6{};
  s.To_V6 = to6 ? *to6 : TUDP_Addr6{};
  s.Datalen = DataLen;
  std::memcpy(s.Data, Data, static_cast<size_t>(DataLen));
  FHead.store(head + 1, std::memory_order_release);
  return true;
}

// Does not remove anything: calling it again before Advance gives the same slot, whose contents
// stay put because the producer cannot reuse it until the tail moves.
TYQ_SPSC_UDP_Ring_Slot* TYQ_SPSC_UDP_Ring::Peek() noexcept {
  const int64_t head = FHead.load(std::memory_order_acquire);
  const int64_t tail = FTail.load(std::memory_order_relaxed);  // ours alone
  if (tail >= head) return nullptr;
  return &FBuf[static_cast<size_t>(tail & FCapMask)];
}

// Does not check for an empty ring. Call it once for each non-null Peek, or the tail would pass
// the head and the counts would no longer match the slots.
void TYQ_SPSC_UDP_Ring::Advance() noexcept {
  FTail.store(FTail.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// ---- TYQ_UDP_Server_Base ----

namespace {

// The two pointers refer to a ring slot or to locals of the receive code, not to copies, so they
// must not outlive the handler call.
thread_local uint32_t t_arrival_ip = 0;
thread_local const TUDP_Addr6* t_sender_v6 = nullptr;
thread_local const TUDP_Addr6* t_arrival_v6 = nullptr;

// The thread's open send batch: its server (null when none is open) and the datagrams it
// holds, copied into room (made for the thread's first datagram).
struct UdpSendBatchState {
  TYQ_UDP_Server_Base* svr = nullptr;
  int32_t count = 0;
  std::array<TSock_Datagram, TYQ_UDP_Send_Batch::kMaxDatagrams> d{};
  std::vector<uint8_t> room;
};
thread_local UdpSendBatchState t_udp_send_batch;

// Sets the datagram's addresses for the handler's call on this thread.
class ArrivalScope {
 public:
  explicit ArrivalScope(uint32_t ip, const TUDP_Addr6* from6 = nullptr, const TUDP_Addr6* to6 = nullptr) noexcept {
    t_arrival_ip = ip;
    t_sender_v6 = from6;
    // The delivery pass hands in the slot's To_V6 for IPv4 datagrams as well; without an IPv6
    // sender it is dropped, so Arrival_V6 stays null for them.
    t_arrival_v6 = from6 ? to6 : nullptr;
  }
  // Clears the values instead of restoring earlier ones, so a read outside a handler call finds 0
  // and null.
  ~ArrivalScope() {
    t_arrival_ip = 0;
    t_sender_v6 = t_arrival_v6 = nullptr;
  }
  ArrivalScope(const ArrivalScope&) = delete;
  ArrivalScope& operator=(const ArrivalScope&) = delete;
};

// The IPv6 twin shares its port number with the IPv4 socket. Marked IPv6-only, the two
// hold the port side by side without address reuse (which would also let a second
// server bind the same port), and IPv4 datagrams all reach the IPv4 socket.
class TwinSocketV6 : public TYQ_UDP_SVR_Socket_V6 {
 public:
  // The server holds its sockets by shared reference, so the descriptor closes when the last
  // holder lets go, which may be a send still in progress.
  ~TwinSocketV6() override { close_socket(); }
  void SetActive(bool on) override {
    if (!on) return close_socket();
    if (FActive) return;
    FSocketHandle = sock_new_udp6();
    // Each failure leaves FActive false, which is how the server's activate learns that there is
    // no twin.
    if (FSocketHandle < 0) return close_socket();
    const int one = 1;
    // The IPv6-only mark has to be set before the bind; set afterwards it could not prevent the
    // clash with the IPv4 socket on the same port.
    if (::setsockopt(FSocketHandle, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0 ||
        sock_bind6(FSocketHandle, bind_host, Fbind_port) != 0) {
      return close_socket();
    }
    FActive = true;
  }
};

}  // namespace

// All four lists and rings are made even with a single delivery thread, so code that walks or
// indexes them meets no null. The threads start last, once the tables they read are filled.
TYQ_UDP_Server_Base::TYQ_UDP_Server_Base(bool ThreadMode, bool MultiCoreMode) {
  for (int32_t k = 0; k < kQueueCount; ++k) {
    Data_Lists[k] = std::make_unique<TYQ_MT_UDP_Data_Pool>();
    Data_Rings[k] = std::make_unique<TYQ_SPSC_UDP_Ring>(kRingLog2);
  }
  // MultiCoreMode() has no flag of its own: it looks at whether slot 1 of the thread table is
  // filled here.
  const int32_t threads = MultiCoreMode ? kQueueCount : 1;
  for (int32_t k = 0; k < threads; ++k) {
    event_out_thread[k] = TExThread::Create();
    event_out_thread[k]->Name = "udp-out";
    event_out_thread[k]->onExec = [this, k](TExThread* th) { deliver_pass(k, th); };
  }
  // Every slot is filled before any thread runs, so queue_index reads a settled table.
  for (int32_t k = 0; k < threads; ++k) event_out_thread[k]->start();
  if (ThreadMode) {
    TExThread* t = TExThread::Create();
    t->Name = "udp-receive";
    t->onExec = [this](TExThread* th) { receive_pass(th); };
    Select_Thread = TExThreadRef(t);
    t->start();
  }
}

// The order matters: reception stops first, then the thread that fills the queues ends, then those
// that empty them. All of them are gone before the members they use are destroyed.
TYQ_UDP_Server_Base::~TYQ_UDP_Server_Base() {
  SetActive(false);
  TExThread::CloseAndNil(Select_Thread);
  for (auto& t : event_out_thread) TExThread::CloseAndNil(t);
}

// Asking for the state it already has does nothing. A switch-on reports no failure itself; the
// caller checks Active() afterwards.
void TYQ_UDP_Server_Base::SetActive(bool on) {
  std::lock_guard g(active_m_);
  if (FActive.load(std::memory_order_acquire) == on) return;
  if (on) {
    activate();
  } else {
    deactivate();
  }
}

// Works on local references until both sockets are ready, so no other thread sees a half-prepared
// one. Without the IPv4 socket the server stays off; without the twin it runs on IPv4 alone.
void TYQ_UDP_Server_Base::activate() {
  auto v4 = create_udp_socket(false);
  v4->bind_host = FBindIP;
  v4->set_bind_port(BindPort());
  v4->SetActive(true);
  if (!v4->Active()) return;  // stays off
  const int fd4 = v4->socketHandle();
  // Read back before the twin is made, so both share one number. With BindPort 0 and a system
  // choice of 40000, the twin binds 40000 too, and a later switch-on asks for 40000 again.
  set_BindPort(sock_local_port(fd4));
  sock_set_option(fd4, 2, kRecvBufBytes);
  const int one = 1;
  // Each datagram's local address comes with it, for replies from that address.
  ::setsockopt(fd4, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  // An address that converts to 0 means the server listens on every local address, so a reply has
  // to name the one it should leave from.
  bound_to_one_ = sock_ip_str_to_int(FBindIP.view()) != 0;
  std::shared_ptr<TYQ_UDP_Cli_Socket> v6;
  if (FIS_Use_IpV6) {
    v6 = create_udp_socket(true);
    v6->set_bind_port(BindPort());
    v6->SetActive(true);
    if (v6->Active()) {
      sock_set_option(v6->socketHandle(), 2, kRecvBufBytes);
      ::setsockopt(v6->socketHandle(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
    } else {
      v6.reset();
    }
  }
  {
    // Both references are in place before FActive turns true, so a pass that sees the server
    // active finds its sockets.
    std::lock_guard s(sock_m_);
    udp_Listener = std::move(v4);
    udp_listener_v6 = std::move(v6);
  }
  FActive.store(true, std::memory_order_release);
  if (Select_Thread) Select_Thread->Wake();
  // Datagrams kept in the rings from before are delivered now.
  for (const TExThreadRef& t : event_out_thread) {
    if (t) t->Wake();
  }
}

void TYQ_UDP_Server_Base::deactivate() {
  // Cleared first, because the read and delivery loops test it between steps: a running pass ends
  // early and the wait below stays short.
  FActive.store(false, std::memory_order_release);
  std::shared_ptr<TYQ_UDP_Cli_Socket> v4, v6;
  {
    std::lock_guard s(sock_m_);
    v4 = std::move(udp_Listener);
    v6 = std::move(udp_listener_v6);
  }
  // A pass reading them is done (unless this is that pass: a handler called directly on
  // the receive thread switching its server off).
  if (reader_.load(std::memory_order_acquire) != std::this_thread::get_id()) {
    // Taken and released at once, only to wait for the pass to leave. On the reading thread itself
    // this would wait for a lock that thread already holds.
    std::lock_guard r(read_m_);
  }
  v4.reset();
  v6.reset();
  // The receive thread may be waiting on the closed descriptors.
  if (Select_Thread) Select_Thread->Wake();
  // The rings are left alone, since only a delivery thread may move a ring's tail.
  for (auto& l : Data_Lists) l->Clear(false);
}

// Port 0 lets the system choose afresh, while a negative one reuses BindPort. The two switches
// lock separately, so another thread's switch can fall between them.
void TYQ_UDP_Server_Base::reopen_on_port(int32_t port) {
  SetActive(false);
  if (port >= 0) set_BindPort(port);
  SetActive(true);
}

std::shared_ptr<TYQ_UDP_Cli_Socket> TYQ_UDP_Server_Base::create_udp_socket(bool ipv6) {
  if (ipv6) return std::make_shared<TwinSocketV6>();
  return std::make_shared<TYQ_UDP_SVR_Socket>();
}

int32_t TYQ_UDP_Server_Base::queue_index(uint32_t ip) {
  if (!MultiCoreMode()) return 0;
  return static_cast<int32_t>(((ip & 0xFF) + ((ip >> 8) & 0xFF) + ((ip >> 16) & 0xFF) + (ip >> 24)) % 4);
}

ByteString TYQ_UDP_Server_Base::IP_Int_ToStr(uint32_t ip) { return sock_ip_int_to_str(ip); }

// Gives the bare number without holding the socket, so a switch-off on another thread may close it
// after the return.
int TYQ_UDP_Server_Base::SocketHandle(bool ipv6) {
  std::lock_guard s(sock_m_);
  const auto& sock = ipv6 ? udp_listener_v6 : udp_Listener;
  return sock ? sock->socketHandle() : -1;
}

ByteString TYQ_UDP_Server_Base::Local_IP() {
  const int fd = SocketHandle(false);
  return fd < 0 ? ByteString() : sock_local_ip_text(fd);
}

int32_t TYQ_UDP_Server_Base::Local_Port() {
  const int fd = SocketHandle(false);
  return fd < 0 ? 0 : sock_local_port(fd);
}

namespace {

// Fills sa with the socket's own address, port in network order. False covers a missing
// descriptor, a failed query and a socket of another family.
bool local_v6(int fd, sockaddr_in6& sa) {
  socklen_t sl = sizeof sa;
  return fd >= 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl) == 0 &&
         sa.sin6_family == AF_INET6;
}

}  // namespace

ByteString TYQ_UDP_Server_Base::Local_IP_V6() {
  std::shared_ptr<TYQ_UDP_Cli_Socket> s;
  {
    // The copy keeps the socket open while its address is read outside the lock.
    std::lock_guard g(sock_m_);
    s = udp_listener_v6;
  }
  sockaddr_in6 sa{};
  char text[INET6_ADDRSTRLEN] = {};
  if (!s || !local_v6(s->socketHandle(), sa) || !::inet_ntop(AF_INET6, &sa.sin6_addr, text, sizeof text)) {
    return {};
  }
  return ByteString(std::string_view(text));
}

int32_t TYQ_UDP_Server_Base::Local_Port_V6() {
  std::shared_ptr<TYQ_UDP_Cli_Socket> s;
  {
    std::lock_guard g(sock_m_);
    s = udp_listener_v6;
  }
  sockaddr_in6 sa{};
  return s && local_v6(s->socketHandle(), sa) ? ntohs(sa.sin6_port) : 0;
}

// ---- TYQ_UDP_Send_Batch ----

static_assert(TYQ_UDP_Send_Batch::kMaxDatagrams <= kSock_Batch_Max);

// Only the batch that finds the thread's state free becomes its owner. An inner one keeps own_
// false, so its end neither sends nor closes what the outer one holds.
TYQ_UDP_Send_Batch::TYQ_UDP_Send_Batch(TYQ_UDP_Server_Base* svr) noexcept {
  UdpSendBatchState& t = t_udp_send_batch;
  if (svr == nullptr || t.svr != nullptr) return;
  t.svr = svr;
  t.count = 0;
  own_ = true;
}

// Clearing own_ first makes the destructor harmless after an explicit end. The state belongs to
// the thread, so a batch must end on the thread that opened it, while its server still exists.
void TYQ_UDP_Send_Batch::end() noexcept {
  if (!own_) return;
  own_ = false;
  UdpSendBatchState& t = t_udp_send_batch;
  // Comes before the state is cleared, because send_batched does nothing unless the state still
  // names its server.
  t.svr->send_batched();
  t.svr = nullptr;
  t.count = 0;
}

// True means copied, not sent: the caller then reports dlen as its result, although the system may
// still refuse the datagram when the batch leaves.
bool TYQ_UDP_Server_Base::batched(uint32_t from_ip, uint32_t dest_ip, int32_t dest_port, const void* data,
                                  int32_t dlen) {
  UdpSendBatchState& t = t_udp_send_batch;
  if (t.svr != this) return false;
  // What a send would refuse unsent keeps that answer; a datagram longer than a slot goes
  // by itself after what was written before it.
  if (data == nullptr || dlen <= 0 || dest_ip == 0 || dest_port <= 0 || dest_port > 65535) return false;
  // A datagram of 1472 bytes is copied; one of 1473 first flushes the batch, then false makes the
  // caller send it directly, which keeps the order.
  if (dlen > TYQ_UDP_Send_Batch::kMaxBytes) {
    send_batched();
    return false;
  }
  if (t.room.empty()) {
    // Made by the thread's first datagram, not its first batch: a worker that steps only
    // sessions without data holds none.
    try {
      t.room.resize(size_t{TYQ_UDP_Send_Batch::kMaxBytes} * TYQ_UDP_Send_Batch::kMaxDatagrams);
    } catch (...) {
      return false;  // no room: it goes by itself
    }
  }
  // The 65th datagram sends the 64 held ones. That resets the count to 0, so the new one takes the
  // first slot.
  if (t.count == TYQ_UDP_Send_Batch::kMaxDatagrams) send_batched();
  TSock_Datagram& g = t.d[static_cast<size_t>(t.count)];
  g = TSock_Datagram{};
  g.data = t.room.data() + size_t{TYQ_UDP_Send_Batch::kMaxBytes} * static_cast<size_t>(t.count);
  std::memcpy(g.data, data, static_cast<size_t>(dlen));
  g.size = g.len = dlen;
  g.ip = dest_ip;
  g.port = dest_port;
  // With the server bound to one address the source is left at 0, since the socket's own binding
  // already decides it.
  g.local_ip = bound_to_one_.load(std::memory_order_relaxed) ? 0 : from_ip;
  ++t.count;
  return true;
}

void TYQ_UDP_Server_Base::send_batched() noexcept {
  UdpSendBatchState& t = t_udp_send_batch;
  if (t.svr != this || t.count == 0) return;
  const int32_t n = t.count;
  // Reset before the socket is looked up, so datagrams held when the server is off are dropped and
  // not kept for a later send.
  t.count = 0;
  std::shared_ptr<TYQ_UDP_Cli_Socket> s;
  {
    std::lock_guard g(sock_m_);
    s = udp_Listener;
  }
  const int fd = s && Active() ? s->socketHandle() : -1;
  if (fd < 0) return;  // as each send would have found it
  // Starts from what earlier batches found. Once set, the flag stays set for the server, so later
  // batches do not try segmented messages again.
  bool unsegmented = batch_unsegmented_.load(std::memory_order_relaxed);
  sock_sendmmsg_runs(fd, t.d.data(), n, unsegmented);
  if (unsegmented) batch_unsegmented_.store(true, std::memory_order_relaxed);
}

int32_t TYQ_UDP_Server_Base::WriteDataTo(std::string_view dest_ip, int32_t dest_port,
                                         const void* data, int32_t dlen) {
  send_batched();
  std::shared_ptr<TYQ_UDP_Cli_Socket> s;
  {
    std::lock_guard g(sock_m_);
    s = udp_Listener;
  }
  if (!s || !Active()) return 0;
  return s->WriteDataTo(dest_ip, dest_port, data, dlen);
}

int32_t TYQ_UDP_Server_Base::WriteDataTo(uint32_t dest_ip, int32_t dest_port, const void* data,
                                         int32_t dlen) {
  // A batched datagram returns its full length at once; the path below serves threads with no open
  // batch and datagrams the batch declined.
  if (batched(0, dest_ip, dest_port, data, dlen)) return dlen;
  std::shared_ptr<TYQ_UDP_Cli_Socket> s;
  {
    std::lock_guard g(sock_m_);
    s = udp_Listener;
  }
  if (!s || !Active()) return 0;
  return s->WriteDataTo(dest_ip, dest_port, data, dlen);
}

uint32_t TYQ_UDP_Server_Base::Arrival_IP() noexcept { return t_arrival_ip; }
const TUDP_Addr6* TYQ_UDP_Server_Base::Sender_V6() noexcept { return t_sender_v6; }
const TUDP_Addr6* TYQ_UDP_Server_Base::Arrival_V6() noexcept { return t_arrival_v6; }

int32_t TYQ_UDP_Server_Base::WriteDataFrom(uint32_t from_ip, uint32_t dest_ip, int32_t dest_port,
                                           const void* data, int32_t dlen) {
  if (batched(from_ip, dest_ip, dest_port, data, dlen)) return dlen;
  if (from_ip == 0 || bound_to_one_.load(std::memory_order_relaxed)) return WriteDataTo(dest_ip, dest_port, data, dlen);
  std::shared_ptr<TYQ_UDP_Cli_Socket> s;
  {
    std::lock_guard g(sock_m_);
    s = udp_Listener;
  }
  if (!s || !Active() || !data || dlen <= 0 || dest_port < 0 || dest_port > 65535) return 0;
  const int32_t n = sock_sendto_ip_from(s->socketHandle(), from_ip, dest_ip, dest_port, data, dlen);
  // Every failure becomes -1, which keeps it apart from 0, the answer when no send was tried.
  return n < 0 ? -1 : n;
}

int32_t TYQ_UDP_Server_Base::WriteDataTo_6(std::string_view dest_ip_v6, int32_t dest_port,
                                           const void* data, int32_t dlen) {
  send_batched();
  std::shared_ptr<TYQ_UDP_Cli_Socket> s;
  {
    std::lock_guard g(sock_m_);
    s = udp_listener_v6;
  }
  if (!s || !Active()) return 0;
  return s->WriteDataTo(dest_ip_v6, dest_port, data, dlen);
}

// Names the source address through a control message, because the socket is shared by all peers
// and its own address cannot be changed for each send.
int32_t TYQ_UDP_Server_Base::WriteDataFrom_6(const TUDP_Addr6* from, const TUDP_Addr6& dest, int32_t dest_port,
                                             const void* data, int32_t dlen) {
  send_batched();
  std::shared_ptr<TYQ_UDP_Cli_Socket> s;
  {
    std::lock_guard g(sock_m_);
    s = udp_listener_v6;
  }
  if (!s || !Active() || !data || dlen <= 0 || dest_port < 0 || dest_port > 65535) return 0;
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_addr = dest.addr;
  to.sin6_scope_id = dest.scope_id;
  to.sin6_port = htons(static_cast<uint16_t>(dest_port));
  iovec iov{const_cast<void*>(data), static_cast<size_t>(dlen)};
  // Aligned for the header that is written into it. CMSG_SPACE counts the padding and sizes the
  // buffer, while CMSG_LEN below gives the length of the message itself.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
  msghdr msg{};
  msg.msg_name = &to;
  msg.msg_namelen = sizeof to;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (from) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
    in6_pktinfo pi{};
    pi.ipi6_addr = from->addr;
    // The interface goes with the address, as a link-local address means nothing without it; 0
    // leaves the choice to the system.
    pi.ipi6_ifindex = from->scope_id;
    std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
  }
  const int fd = s->socketHandle();
  const ssize_t n = retry_eintr([&] { return ::sendmsg(fd, &msg, MSG_NOSIGNAL); });
  return n < 0 ? -1 : static_cast<int32_t>(n);
}

// Adds counters that other threads may be raising, so the sum is not an exact snapshot. take
// refuses datagrams too long for a slot before Push sees them, so they are not counted twice.
int64_t TYQ_UDP_Server_Base::Dropped() const noexcept {
  int64_t n = Oversize_Dropped();
  for (const auto& r : Data_Rings) n += r->Dropped();
  return n;
}

void TYQ_UDP_Server_Base::take(int32_t k, uint32_t ip, uint32_t port, const uint8_t* data,
                               int32_t len, uint32_t to_ip, const TUDP_Addr6* from6,
                               const TUDP_Addr6* to6) {
  // The handler runs on the reading thread here and k is unused. The data points into the read
  // buffer, which the next receive call overwrites, so a handler that needs it later must copy it.
  if (DirectCallback.load(std::memory_order_relaxed)) {
    if (On_UDP_Data) {
      ArrivalScope arrival(to_ip, from6, to6);
      guarded_call("TYQ_UDP_Server_Base.On_UDP_Data",
                   [&] { On_UDP_Data(ip, static_cast<int32_t>(port), data, len); });
    }
    return;
  }
  // The read takes up to 4096 bytes but a slot holds 3072, so a datagram of 3500 bytes reaches the
  // handler only in direct mode.
  if (len > TYQ_SPSC_UDP_Ring_Slot::kMaxData) {
    FOversize.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  bool queued;
  if (from6 || UseRingBuffer.load(std::memory_order_relaxed)) {
    queued = Data_Rings[k]->Push(ip, port, data, len, to_ip, from6, to6);
  } else {
    queued = Data_Lists[k]->push(ip, port, data, len, to_ip);
  }
  // Post first, then wake: a wake during the delivery pass is kept for its wait.
  if (queued && event_out_thread[k]) event_out_thread[k]->Wake();
}

bool TYQ_UDP_Server_Base::read_socket(int fd, bool ipv6) {
  constexpr size_t kControlSize = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo)) + 64;
  // Takes 32 buffers of 4096 bytes, 131072 in all. Both sockets use the same area, one after the
  // other, while the pass holds read_m_.
  if (read_area_.empty()) read_area_.resize(size_t{kReadBatch} * kReadBufSize);
  mmsghdr msgs[kReadBatch];
  iovec iovs[kReadBatch];
  sockaddr_storage names[kReadBatch];
  alignas(cmsghdr) char controls[kReadBatch][kControlSize];
  bool got = false;
  // Up to kReadBatch datagrams a call, kReadsPerPass a pass; a call that finds fewer than
  // it asked for has emptied the queue.
  for (int32_t done = 0; done < kReadsPerPass && Active();) {
    // Caps the last call at what the pass may still take. Under a flood, 1024 datagrams come in 32
    // full calls.
    const int32_t want = std::min(kReadBatch, kReadsPerPass - done);
    for (int32_t i = 0; i < want; ++i) {
      iovs[i] = iovec{read_area_.data() + size_t(i) * kReadBufSize, kReadBufSize};
      msghdr& m = msgs[i].msg_hdr;
      // Built anew for every call, because recvmmsg overwrites the name length, the control length
      // and the flags with what it received.
      m = msghdr{};
      m.msg_name = &names[i];
      m.msg_namelen = sizeof names[i];
      m.msg_iov = &iovs[i];
      m.msg_iovlen = 1;
      m.msg_control = controls[i];
      m.msg_controllen = kControlSize;
      msgs[i].msg_len = 0;
    }
    // MSG_TRUNC gives each datagram's real length, so a cut one is recognised.
    const int n = retry_eintr([&] {
      return ::recvmmsg(fd, msgs, static_cast<unsigned>(want), MSG_DONTWAIT | MSG_TRUNC, nullptr);
    });
    if (n <= 0) break;  // nothing more (or an error the next wait reports again)
    got = true;
    done += n;
    // The whole batch is handed on before the next call, which writes into the same buffers.
    for (int i = 0; i < n; ++i) deliver_read(msgs[i], ipv6);
    if (n < want) break;
  }
  return got;
}

// Turns one received message into the arguments of take. The sender comes from the message name,
// the local address from the control data; if that is absent, the address stays 0.
void TYQ_UDP_Server_Base::deliver_read(mmsghdr& mm, bool ipv6) {
  const int64_t n = mm.msg_len;
  msghdr& msg = mm.msg_hdr;
  if (n == 0) return;
  // A datagram of 5000 bytes reports 5000 here though only 4096 arrived; it is counted and
  // dropped, since the handler could not tell it was cut.
  if (n > kReadBufSize || (msg.msg_flags & MSG_TRUNC)) {
    FOversize.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const auto& sa = *static_cast<const sockaddr_storage*>(msg.msg_name);
  uint32_t ip = 0;
  uint32_t port = 0;
  uint32_t to_ip = 0;
  if (sa.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(sa);
    ip = a.sin_addr.s_addr;
    port = ntohs(a.sin_port);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
          c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
        in_pktinfo pi;
        std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
        // ipi_spec_dst is the local address a reply can leave from; the header's destination, in
        // ipi_addr, may be a broadcast address.
        to_ip = pi.ipi_spec_dst.s_addr;
      }
    }
  } else if (sa.ss_family == AF_INET6) {
    // The handler speaks IPv4 addresses: a mapped one is given as such, any other as 0,
    // with the real sender and the address it reached beside it (Sender_V6, Arrival_V6).
    const auto& a = reinterpret_cast<const sockaddr_in6&>(sa);
    port = ntohs(a.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      std::memcpy(&ip, &a.sin6_addr.s6_addr[12], 4);
    } else {
      TUDP_Addr6 from6{a.sin6_addr, a.sin6_scope_id};
      TUDP_Addr6 to6;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
            c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
          in6_pktinfo pi;
          std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
          to6 = TUDP_Addr6{pi.ipi6_addr, pi.ipi6_ifindex};
        }
      }
      // IPv6 senders all use queue 0, which exists in both thread modes and keeps their order.
      // from6 and to6 are locals: Push copies them, and a direct handler call ends before they do.
      take(0, 0, port, static_cast<const uint8_t*>(msg.msg_iov->iov_base), static_cast<int32_t>(n), 0, &from6,
           &to6);
      return;
    }
  }
  take(ipv6 ? 0 : queue_index(ip), ip, port, static_cast<const uint8_t*>(msg.msg_iov->iov_base),
       static_cast<int32_t>(n), to_ip, nullptr, nullptr);
}

// Without a receive thread the owner calls this itself. The copied references keep both sockets
// open through the reads, even if a switch-off drops the server's own.
bool TYQ_UDP_Server_Base::Execute() {
  if (!Active() || enabled_rio_recv_mode || enable_recvmmsg_mode) return false;
  std::shared_ptr<TYQ_UDP_Cli_Socket> v4, v6;
  {
    std::lock_guard g(sock_m_);
    v4 = udp_Listener;
    v6 = udp_listener_v6;
  }
  std::lock_guard r(read_m_);
  // Lets deactivate recognise a handler that switches the server off from inside this pass, and
  // skip the wait that would never end.
  reader_.store(std::this_thread::get_id(), std::memory_order_release);
  bool got = false;
  if (v4) got |= read_socket(v4->socketHandle(), false);
  // Read even when the IPv4 socket gave something, so a busy IPv4 side does not starve the twin.
  if (v6) got |= read_socket(v6->socketHandle(), true);
  reader_.store(std::thread::id(), std::memory_order_release);
  return got;
}

void TYQ_UDP_Server_Base::receive_pass(TExThread* th) {
  if (Execute()) return;  // more may wait: the next pass comes at the loop's pace
  // Nothing waited: sleep until a socket is readable or a switch wakes the loop.
  if (Active() && !enabled_rio_recv_mode && !enable_recvmmsg_mode) {
    // The lock keeps a switch-off from taking the references away while their descriptors are
    // registered for the wait.
    std::lock_guard g(sock_m_);
    if (udp_Listener) th->IdleWatch(udp_Listener->socketHandle(), POLLIN);
    if (udp_listener_v6) th->IdleWatch(udp_listener_v6->socketHandle(), POLLIN);
  }
  th->IdleUntil(TExThread::kNoDue);
}

// The only consumer of queue k. Without a handler the datagrams are still removed, so the queue
// does not fill up with them.
void TYQ_UDP_Server_Base::deliver_pass(int32_t k, TExThread* th) {
  bool emptied = true;
  if (Active()) {
    const bool ring = UseRingBuffer.load(std::memory_order_relaxed);
    int32_t n = 0;
    for (; n < kDeliverPerPass && Active(); ++n) {
      // The ring first also in FIFO mode: IPv6 datagrams always come through it.
      if (TYQ_SPSC_UDP_Ring_Slot* s = Data_Rings[k]->Peek()) {
        if (On_UDP_Data) {
          ArrivalScope arrival(s->To_IP, s->Is_V6 ? &s->From_V6 : nullptr, &s->To_V6);
          guarded_call("TYQ_UDP_Server_Base.On_UDP_Data", [&] {
            On_UDP_Data(s->From_IP, static_cast<int32_t>(s->From_Port), s->Data, s->Datalen);
          });
        }
        // Only after the handler has returned, because it reads straight from the slot and the
        // producer may overwrite that once the tail moves.
        Data_Rings[k]->Advance();
      } else if (ring) {
        break;
      } else {
        TYQ_MT_UDP_data_rec* d = Data_Lists[k]->Pop_Data();
        if (!d) break;
        if (On_UDP_Data) {
          ArrivalScope arrival(d->To_IP);
          guarded_call("TYQ_UDP_Server_Base.On_UDP_Data",
                       [&] { On_UDP_Data(d->From_IP, d->From_Port, d->Data, d->Datalen); });
        }
        // The record goes back to the pool after the handler has finished reading its data.
        Data_Lists[k]->push_blank(d);
      }
    }
    // A count of 201 means the limit ended the loop and more may wait, so the thread does not go
    // to sleep; a lower count means the queue ran dry or the server went off.
    emptied = n < kDeliverPerPass;
  }
  // Empty (or switched off): sleep until the receive thread queues more or a switch-on.
  if (emptied) th->IdleUntil(TExThread::kNoDue);
}

}  // namespace qelt
