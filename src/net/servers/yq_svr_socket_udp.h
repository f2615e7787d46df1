// The UDP server base: one bound UDP port whose datagrams reach a handler with their
// sender. A receive thread reads the socket (and an optional IPv6 twin on the same port)
// and either calls the handler itself or queues each datagram for one of up to four
// delivery threads; a sender's datagrams always go to the same queue, so they arrive in
// order while different senders spread over the threads. The queues are lock-free
// single-producer, single-consumer rings (or locked FIFOs), each bounded: a stalled
// handler loses datagrams, counted, instead of growing memory.
//
// Sending goes out of the same port; the server is also an IUDP_Socket whose reads give -1
// (it delivers through On_UDP_Data only). A server bound to every address learns the local
// address each IPv4 datagram arrived on (Arrival_IP, during On_UDP_Data), so that its owner
// can answer from that address (WriteDataFrom): a peer that reached a secondary address
// takes replies only from there. The IPv6 twin does the same for IPv6 peers: the handler's
// IPv4 sender is 0 for them, and Sender_V6 and Arrival_V6 give the real sender and the
// local address it reached, for a reply with WriteDataFrom_6.
//
// Threads: the receive thread is each ring's only producer, the delivery thread of queue k
// its only consumer. Every loop waits idle while it has nothing to do. WriteDataTo may be
// called from any thread. On_UDP_Data, DirectCallback and UseRingBuffer are set before the
// server is switched on and left alone while it is on.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/threads/threadfunc.h"
#include "foundation/containers/ext_list_2.h"
#include "net/sockets/yq_cli_socket_udp.h"

namespace qelt {


// An IPv6 address with its scope: the interface index of a link-local sender, or of the
// interface a datagram arrived on.
struct TUDP_Addr6 {
  in6_addr addr{};
  uint32_t scope_id = 0;
};

// One queued datagram. A ring never constructs its slots (see TYQ_SPSC_UDP_Ring): a push
// writes every field, so the type must stay an aggregate with a trivial destructor.
struct TYQ_SPSC_UDP_Ring_Slot {
  static constexpr int32_t kMaxData = 3072;
  uint32_t From_IP = 0;  // the socket layer's IPv4 form
  uint32_t From_Port = 0;
  uint32_t To_IP = 0;  // the local address it arrived on, 0 when unknown
  int32_t Datalen = 0;
  // An IPv6 sender (From_IP is 0 then) and the local address it reached.
  bool Is_V6 = false;
  TUDP_Addr6 From_V6, To_V6;
  uint8_t Data[kMaxData];
};

// A ring of 2^n datagram slots for exactly one pushing and one peeking thread. The head
// counts pushes, the tail removals; a slot's index is the counter masked. A push fills the
// slot before it publishes the new head (release), and a peek reads the head (acquire)
// before the slot, so the consumer never sees a half-written slot; the consumer's advance
// publishes the tail the same way before the producer may reuse the slot.
class TYQ_SPSC_UDP_Ring {
 public:
  explicit TYQ_SPSC_UDP_Ring(int32_t Log2Capacity);
  TYQ_SPSC_UDP_Ring(const TYQ_SPSC_UDP_Ring&) = delete;
  TYQ_SPSC_UDP_Ring& operator=(const TYQ_SPSC_UDP_Ring&) = delete;

  // False for no data or a length of 0 or less. False, counted in Dropped, when the ring
  // is full or the datagram is longer than a slot holds (a cut datagram would reach the
  // handler as if whole). Otherwise the datagram is queued.
  // An IPv6 datagram gives its sender and arrival address in from6 and to6.
  bool Push(uint32_t From_IP, uint32_t From_Port, const void* Data, int32_t DataLen,
            uint32_t To_IP = 0, const TUDP_Addr6* from6 = nullptr, const TUDP_Addr6* to6 = nullptr) noexcept;
  // The oldest queued slot, null when the ring is empty. Consumer only.
  TYQ_SPSC_UDP_Ring_Slot* Peek() noexcept;
  // Releases the slot Peek gave. Consumer only.
  void Advance() noexcept;

  int64_t Dropped() const noexcept { return FDropped.load(std::memory_order_relaxed); }
  int32_t Capacity() const noexcept { return static_cast<int32_t>(FCapMask + 1); }
  // Queued datagrams; from a thread other than the two ends, a hint.
  int64_t Count() const noexcept {
    return FHead.load(std::memory_order_acquire) - FTail.load(std::memory_order_acquire);
  }

 private:
  struct SlotsFree {
    void operator()(TYQ_SPSC_UDP_Ring_Slot* p) const noexcept { ::operator delete(p); }
  };
  // Raw storage, never constructed: a push writes every field of its slot before the
  // consumer may see it, so the pages of the slots are committed only as datagrams fill
  // them. Constructed, the four rings of a UDP server wrote 12.7 MB at its creation,
  // most of it for rings only IPv6 datagrams or the ring mode use.
  std::unique_ptr<TYQ_SPSC_UDP_Ring_Slot[], SlotsFree> FBuf;
  int64_t FCapMask;
  // Apart, so the two ends do not fight over one cache line.
  alignas(64) std::atomic<int64_t> FHead{0};
  alignas(64) std::atomic<int64_t> FTail{0};
  alignas(64) std::atomic<int64_t> FDropped{0};
};

// (sender address in the socket layer's IPv4 form, sender port, data, length)
using TON_UDP_DATA_event =
    std::function<void(uint32_t RemoteIP, int32_t RemotePort, const void* Data, int32_t len)>;

class TYQ_UDP_Server_Base;

// While one is open on a thread, the datagrams that thread sends out of its server's IPv4
// socket (WriteDataTo with a numeric address, WriteDataFrom) are copied into it and leave
// together when it ends or fills: a system call for many datagrams, and a run of equal
// datagrams to one peer as one segmented message, instead of a send each. They leave in
// the order they were written, with the same bytes; one the system refuses is lost as its
// own send would be, and the rest still go. Sends of the same server through its other
// forms leave what the batch holds first. Whoever sends a peer's datagrams from several
// threads ends the batch before another thread may send that peer's next ones (the mixed
// server's session holds its lock across it), so each peer's datagrams keep their order.
// One batch a thread: a second one opened while one is open holds nothing, and the open
// one goes on. A null server opens nothing.
class TYQ_UDP_Send_Batch {
 public:
  explicit TYQ_UDP_Send_Batch(TYQ_UDP_Server_Base* svr) noexcept;
  ~TYQ_UDP_Send_Batch() { end(); }
  TYQ_UDP_Send_Batch(const TYQ_UDP_Send_Batch&) = delete;
  TYQ_UDP_Send_Batch& operator=(const TYQ_UDP_Send_Batch&) = delete;
  // Sends what it holds and closes it; later sends of the thread go one by one.
  void end() noexcept;
  // The most datagrams one holds before it sends them, and the longest it copies (a longer
  // one is sent at once, after what the batch held): a datagram that fits an Ethernet
  // frame, as KCP's are. A thread's first held datagram makes its room, kept for the
  // thread's later batches.
  static constexpr int32_t kMaxDatagrams = 64;
  static constexpr int32_t kMaxBytes = 1472;

 private:
  bool own_ = false;
};

class TYQ_UDP_Server_Base : public IUDP_Socket {
 public:
  static constexpr int32_t kQueueCount = 4;
  static constexpr int32_t kRingLog2 = 10;              // 1024 datagrams per ring
  static constexpr int32_t kReadBufSize = 4096;         // one receive
  static constexpr int32_t kRecvBufBytes = 1'966'080;   // SO_RCVBUF of the port
  static constexpr int32_t kDeliverPerPass = 201;       // per delivery pass and queue
  // Receives per socket and pass, so that Close and the IPv6 twin get their turn under a
  // flood.
  static constexpr int32_t kReadsPerPass = 1024;
  // Datagrams taken by one recvmmsg call.
  static constexpr int32_t kReadBatch = 32;

  // ThreadMode: a receive thread is made and started now (it idles until the server is
  // switched on); without it the owner calls Execute. MultiCoreMode: four delivery
  // threads (queues 0 to 3) instead of one (queue 0).
  TYQ_UDP_Server_Base(bool ThreadMode, bool MultiCoreMode);
  ~TYQ_UDP_Server_Base() override;
  TYQ_UDP_Server_Base(const TYQ_UDP_Server_Base&) = delete;
  TYQ_UDP_Server_Base& operator=(const TYQ_UDP_Server_Base&) = delete;

  // True binds BindIP:BindPort (a port of 0: the system's choice, read back into
  // BindPort) and starts receiving; a port that cannot be bound leaves the server off.
  // False closes the sockets and empties the FIFOs; datagrams left in the rings are
  // delivered after the next switch-on.
  void SetActive(bool on);
  bool Active() override { return FActive.load(std::memory_order_acquire); }

  // Stored; they take effect at the next switch-on.
  const ByteString& BindIP() const { return FBindIP; }
  void set_BindIP(std::string_view ip) { FBindIP = ByteString(ip); }
  int32_t BindPort() const { return FBindPort.load(std::memory_order_acquire); }
  void set_BindPort(int32_t port) { FBindPort.store(port, std::memory_order_release); }
  bool IS_Use_IpV6() const { return FIS_Use_IpV6; }
  void set_IS_Use_IpV6(bool on) { FIS_Use_IpV6 = on; }
  // Receive modes the server does not provide: while either is set, a pass reads nothing.
  std::atomic<bool> enabled_rio_recv_mode{false};
  std::atomic<bool> enable_recvmmsg_mode{false};

  ByteString Local_IP();
  int32_t Local_Port();
  ByteString Local_IP_V6();
  int32_t Local_Port_V6();
  // The IPv6 or the IPv4 socket's descriptor, -1 when there is none.
  int SocketHandle(bool ipv6);

  // One datagram from the IPv4 socket: the socket's result, 0 when not active.
  int32_t WriteDataTo(std::string_view dest_ip, int32_t dest_port, const void* data,
                      int32_t dlen) override;
  int32_t WriteDataTo(uint32_t dest_ip, int32_t dest_port, const void* data,
                      int32_t dlen) override;
  // As WriteDataTo, from the local address from_ip (0: the one the system picks).
  int32_t WriteDataFrom(uint32_t from_ip, uint32_t dest_ip, int32_t dest_port, const void* data,
                        int32_t dlen);
  // During On_UDP_Data: the local IPv4 address the datagram being handled arrived on, 0
  // when unknown (an IPv6 datagram). Per thread.
  static uint32_t Arrival_IP() noexcept;
  // During On_UDP_Data of a datagram from an IPv6 sender: that sender (with its port as
  // the handler's port), and the local address it arrived on; null for an IPv4 datagram.
  // Per thread, valid until the handler returns.
  static const TUDP_Addr6* Sender_V6() noexcept;
  static const TUDP_Addr6* Arrival_V6() noexcept;
  // The same from the IPv6 socket, 0 when there is none.
  int32_t WriteDataTo_6(std::string_view dest_ip_v6, int32_t dest_port, const void* data,
                        int32_t dlen);
  // From the IPv6 socket to dest, leaving from the local address from (null: the one the
  // system picks); the socket's result, 0 when there is no IPv6 socket.
  int32_t WriteDataFrom_6(const TUDP_Addr6* from, const TUDP_Addr6& dest, int32_t dest_port,
                          const void* data, int32_t dlen);

  // Multicast channels are not joined: does nothing.
  void Add_MultiCast(std::string_view /*ch*/) {}
  static ByteString IP_Int_ToStr(uint32_t ip);

  // The queue of a sender: with four delivery threads the sum of the address's four
  // bytes modulo 4, otherwise 0.
  virtual int32_t queue_index(uint32_t ip);
  int32_t socket_kind() override { return 10; }
  virtual std::shared_ptr<TYQ_UDP_Cli_Socket> create_udp_socket(bool ipv6);
  // One receive pass: reads what waits on the sockets without blocking and hands it on.
  // True when anything was read.
  virtual bool Execute();

  // ---- IUDP_Socket ----
  int socketHandle() override { return SocketHandle(false); }
  int32_t bind_port() override { return BindPort(); }
  int32_t ReadData(void*, int32_t, int32_t, ByteString*, int32_t*) override { return -1; }
  int32_t ReadData(void*, int32_t, int32_t, uint32_t&, uint32_t&) override { return -1; }
  int32_t ReadData(void*, int32_t, uint32_t&, uint32_t&) override { return -1; }
  // Off, BindPort = port (kept when negative), on.
  void reopen_on_port(int32_t port) override;

  // Datagrams dropped: every ring's full-ring drops plus the datagrams that were too long
  // to pass whole (longer than the read, or than a queue slot).
  int64_t Dropped() const noexcept;
  int64_t Oversize_Dropped() const noexcept { return FOversize.load(std::memory_order_relaxed); }
  TYQ_SPSC_UDP_Ring& Data_Ring(int32_t k) { return *Data_Rings[k]; }
  TYQ_MT_UDP_Data_Pool& Data_List(int32_t k) { return *Data_Lists[k]; }
  bool MultiCoreMode() const noexcept { return event_out_thread[1] != nullptr; }

  std::atomic<bool> DirectCallback{false};
  std::atomic<bool> UseRingBuffer{true};
  TON_UDP_DATA_event On_UDP_Data;
  int64_t tag_id = 0;

 private:
  void activate();
  void deactivate();
  // Hands one datagram on: to the handler, or onto queue k (an IPv6 one, with from6 and
  // to6, always onto ring k: the locked FIFOs carry IPv4 addresses only).
  void take(int32_t k, uint32_t ip, uint32_t port, const uint8_t* data, int32_t len,
            uint32_t to_ip, const TUDP_Addr6* from6, const TUDP_Addr6* to6);
  // Reads fd until it has nothing more (or kReadsPerPass); whether anything was read.
  bool read_socket(int fd, bool ipv6);
  // Hands one datagram of a recvmmsg batch on.
  void deliver_read(mmsghdr& mm, bool ipv6);
  void deliver_pass(int32_t k, TExThread* th);
  void receive_pass(TExThread* th);
  // The datagram queued in this thread's open batch of this server: true when it took it.
  bool batched(uint32_t from_ip, uint32_t dest_ip, int32_t dest_port, const void* data, int32_t dlen);
  // Sends what this thread's open batch of this server holds, if any.
  void send_batched() noexcept;
  friend class TYQ_UDP_Send_Batch;

  TExThreadRef event_out_thread[kQueueCount] = {};
  TExThreadRef Select_Thread;
  std::unique_ptr<TYQ_MT_UDP_Data_Pool> Data_Lists[kQueueCount];
  std::unique_ptr<TYQ_SPSC_UDP_Ring> Data_Rings[kQueueCount];

  ByteString FBindIP;
  std::atomic<bool> FActive{false};
  std::atomic<int32_t> FBindPort{0};
  bool FIS_Use_IpV6 = false;

  std::mutex active_m_;  // one switch at a time
  // Guards the two socket references: holders copy them and use the copy, so a socket
  // stays open for a send or read in progress.
  std::mutex sock_m_;
  std::shared_ptr<TYQ_UDP_Cli_Socket> udp_Listener, udp_listener_v6;
  // Held by a receive pass while it reads; a switch-off takes it after dropping the
  // references, so the port is free once the switch-off returns.
  std::mutex read_m_;
  std::atomic<std::thread::id> reader_{};  // the thread inside a read pass, if any
  std::atomic<int64_t> FOversize{0};
  // Bound to one address: replies leave from it anyway, without naming it per datagram.
  std::atomic<bool> bound_to_one_{false};
  // The socket's system refused a segmented message: batches go one message a datagram.
  std::atomic<bool> batch_unsegmented_{false};
  // The receiving side's only buffers: kReadBatch of kReadBufSize, made on the first read.
  std::vector<uint8_t> read_area_;
};

}  // namespace qelt
