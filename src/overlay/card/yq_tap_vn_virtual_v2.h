// The in-process network card: an Ethernet endpoint with its own MAC and one or more IPv4
// addresses that lives in memory. Frames from the overlay go in through Write_Data; the
// frames the card makes wait in its send queue until the pump takes them with Read_Data,
// or the thread that queued them drains them (TVTap_Out_Path). It answers ARP and ICMP
// echo for its addresses, learns neighbours from ARP, resolves next hops, builds IPv4/UDP,
// ICMP and TCP packets, hands datagrams to the sockets in its table and segments to its
// TCP.
//
// Threads: Write_Data runs on the VPN client's receive thread; Execute and the timers on
// the pump; Read_Data under the out lock (the pump, or a thread draining what it queued);
// sockets bind, unbind and send from their users' threads. `lock` guards the neighbour
// table, the pending segments, the addresses, the socket table, its lookup cache and the
// ID counters; it is let go before a frame is queued (the queue has its own lock), before
// pending segments are re-sent and before a datagram is delivered (the table holds shared
// references, so a socket closing meanwhile stays valid).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/containers/ext_list_2.h"
#include "foundation/containers/yq_classes_values.h"
#include "foundation/system/posix_io.h"
#include "foundation/threads/loop_waker.h"
#include "net/sockets/yq_cli_socket_sync.h"
#include "net/sockets/yq_cli_socket_udp.h"
#include "overlay/card/yq_tap_raw_tcp_stacks.h"
#include "overlay/card/yq_tap_vn_base.h"

namespace qelt {

inline constexpr int32_t kVTap_MTU_Max = 1380;
inline constexpr int32_t kVTap_MTU_Min = 1320;
inline constexpr int32_t kVTap_Frame_Max = 2048;
// Read_Data hands out at most this much of a frame.
inline constexpr int32_t kVTap_Read_Max = 2046;
// What one VPN packet carries: a larger frame would be lost on the way.
inline constexpr int32_t kVTap_Frame_Out_Max = TLQN_MAX_RUN;
inline constexpr int32_t kVTap_Socket_Slots = 128;  // indices 1..127 used
inline constexpr int32_t kVTap_Pending_Max = 1024;
inline constexpr int64_t kVTap_Pending_Msec = 10'000;
inline constexpr int64_t kVTap_Arp_Gap_Msec = 1'500;
inline constexpr int64_t kVTap_Arp_Refresh_Msec = 15'000;
inline constexpr int64_t kVTap_Arp_Expire_Msec = 90'000;
// Neighbours the card keeps: a stream of ARP frames from made-up senders cannot grow the
// table (and the walk every send makes of it) without end. When full, a dead entry, else
// the one learned longest ago, makes way.
inline constexpr int32_t kVTap_Arp_Max = 256;
// An entry dead this long (no answer since it expired) is removed.
inline constexpr int64_t kVTap_Arp_Forget_Msec = 2 * kVTap_Arp_Expire_Msec;
// How long a reply to a request the card sent is taken: a reply nobody asked for teaches
// nothing, so a stranger cannot put its MAC in for an address it does not hold.
inline constexpr int64_t kVTap_Arp_Ask_Msec = 5'000;
// The reply buffer of echo_reply: a longer request goes unanswered.
inline constexpr int32_t kVTap_Echo_Max = 2000;

struct TYQ_ARP_Rec {
  bool Alive = false;
  uint32_t IP = 0;
  TByte6 mac{};
  int64_t last_sent = 0;
  int64_t Last_popo = 0;  // when last learned
};

struct TYQ_ARP_Pending_Packet {
  uint32_t DestIP = 0;
  int64_t QueuedAt = 0;
  std::vector<uint8_t> TCPData;  // the whole segment, header included
};

struct TYQ_VTAP_IP {
  uint32_t IP_Int = 0;
  ByteString IP_Str;
  uint32_t GW_IP = 0;
  uint32_t IP_Mask = 0;
  ByteString GW_IP_str;
  ByteString IP_Mask_str;
  int32_t Idx = 0;  // the VPN id of an additional address; 0 for the main one
};

// What a hold (below) lets go of when it ends.
class IVTap_Held_Wake {
 public:
  virtual ~IVTap_Held_Wake() = default;
  virtual void release_held() noexcept = 0;
};

// Wakes held back while one thread hands the card a run of frames, or queues a run of
// frames through it: each socket the run fills, and each pump the run queues frames for,
// is woken once, when the outermost hold on the thread ends, instead of once per datagram.
// So the owner of a socket takes the run in one pass, and the queued frames leave together
// (sent by the holder through the card's drain, or taken by the pump). Hold only around
// work that ends by itself (a bounded pass), never across a wait: a woken owner would
// otherwise wait for the holder.
class TVTap_Wake_Hold {
 public:
  TVTap_Wake_Hold() noexcept;
  ~TVTap_Wake_Hold();
  TVTap_Wake_Hold(const TVTap_Wake_Hold&) = delete;
  TVTap_Wake_Hold& operator=(const TVTap_Wake_Hold&) = delete;
  // Whether a hold is open on the calling thread.
  static bool held() noexcept;
  // Under a hold: w->release_held() runs when the outermost hold ends (once however often
  // given).
  static void defer(std::shared_ptr<IVTap_Held_Wake> w);
  // Under a hold: w->Wake() when the outermost hold ends (once however often given).
  static void defer_wake(std::shared_ptr<TLoopWaker> w);
};

// Hand-offs a thread other than the pump makes itself (TVTap_Out_Path): at most this many
// in a window. Past that the frames are a stream (a transfer's segments or its
// acknowledgements), which the pump sends in batches, a run of equal datagrams as one
// segmented message: one system call a frame on the senders' threads cost an overlay
// download a fifth to a third of its rate.
inline constexpr int32_t kVTap_Direct_Drains = 4;
inline constexpr int64_t kVTap_Direct_Window_Msec = 10;

// How the frames the card queues leave it. The pump takes them (holding lock() while it
// does), or, once the card's owner gives a drain, the thread that queued a frame sends it
// itself, at once (under a hold: when the hold ends, the run's frames together), so the
// pump need not wake only to pass on a keep-alive pair or an answer. A drain runs under
// lock(), so frames leave in the order they were queued; it gives false when it left
// frames queued or may not run on the calling thread (the pump's own), and the pump is
// woken for them. A thread that finds the lock taken, or the window's hand-offs used up,
// wakes the pump too, which takes the frame once the holder lets go.
// Shared: a hold may end after the card is gone. The owner clears the drain before it frees
// what the drain uses; clearing waits for a drain in progress.
class TVTap_Out_Path : public IVTap_Held_Wake, public std::enable_shared_from_this<TVTap_Out_Path> {
 public:
  void set_waker(std::shared_ptr<TLoopWaker> w);
  void set_drain(std::function<bool()> drain);
  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(m_); }
  // A frame was queued: under a hold, deferred to its end; otherwise drained here, or the
  // pump is woken.
  void queued();
  void wake_pump();
  void release_held() noexcept override;

 private:
  bool try_drain();
  std::mutex m_;  // held by whoever takes frames from the queue
  std::function<bool()> drain_;  // under m_
  // The window of direct hand-offs (tick_msec) and how many it has seen; under m_.
  int64_t window_at_ = 0;
  int32_t window_drains_ = 0;
  std::mutex waker_m_;
  std::shared_ptr<TLoopWaker> waker_;
};

// What the card's socket table holds: the receiving side of one of its datagram sockets.
class IVTap_UDP_Sink {
 public:
  virtual ~IVTap_UDP_Sink() = default;
  virtual bool sink_active() const = 0;
  // A datagram for the socket's port; called outside the card's lock.
  virtual void deliver(uint32_t src_ip, uint16_t src_port, const uint8_t* data, int32_t len) = 0;
};

// The card's TCP. The card hands it segments, runs it from Execute and its timer, and
// switches it with the card.
class IVTap_TCP {
 public:
  virtual ~IVTap_TCP() = default;
  virtual void set_on(bool on) = 0;
  // A segment addressed to the card: the whole frame, where its IPv4 header starts and
  // how long that is, and the segment (header included). sum_known: the caller vouches
  // for the segment's integrity, so its checksum is not looked at (see Write_Data_Sum_Known).
  virtual void input(const uint8_t* frame, int32_t frame_len, int32_t ip_off, int32_t ip_hlen, const uint8_t* seg,
                     int32_t seg_len, bool sum_known) = 0;
  virtual void Execute() = 0;
  virtual void timer_1s(int64_t n) = 0;
  // Whether timer_1s provably does nothing, whatever the count: the card may then sleep
  // through its empty ticks. A TCP that cannot tell says no.
  virtual bool timer_1s_empty() const { return false; }
  // When Execute next has work (tick_msec time), TExThread::kNoDue for none.
  virtual int64_t Next_Due_Msec() = 0;
  // The calling thread is about to hand over several frames in a row (on) or is done
  // (off): the TCP may keep its lock from the first segment to the end of the run.
  virtual void input_batch(bool on) { (void)on; }
};

// Until the card has a TCP, segments are counted and dropped, as a card without
// listeners or connections does.
class TYQ_VTap_TCP_Dropper : public IVTap_TCP {
 public:
  void set_on(bool on) override { on_.store(on); }
  void input(const uint8_t*, int32_t, int32_t, int32_t, const uint8_t*, int32_t, bool) override {
    dropped.fetch_add(1);
  }
  void Execute() override {}
  void timer_1s(int64_t) override {}
  bool timer_1s_empty() const override { return true; }
  int64_t Next_Due_Msec() override;
  bool is_on() const { return on_.load(); }
  std::atomic<int64_t> dropped{0};

 private:
  std::atomic<bool> on_{false};
};

class TYQ_Tap_Drivers_virtual;
class TYQ_VM_UDP_Client;
class TYQ_VM_UDP_SVR;
class TYQ_VM_TCP_Base;
class TYQ_VM_TCP_Client;

// What a card's sockets hold of it: the card while it lives. Users hold the lock shared
// while they call the card; the card's destruction takes it whole and clears the pointer,
// so a socket that outlives its card finds none instead of a freed one.
struct TVTap_Anchor {
  std::shared_mutex m;
  TYQ_Tap_Drivers_virtual* card = nullptr;
};

class TYQ_Tap_Drivers_virtual : public TYQ_Tap_Drivers_base {
 public:
  TYQ_Tap_Drivers_virtual();
  ~TYQ_Tap_Drivers_virtual() override;

  void tick_1s(int64_t n) override;
  void tick_30s() override {}
  bool Execute() override;
  // -1 for a malformed frame, otherwise len (also for what is dropped).
  int32_t Write_Data(const uint8_t* frame, int32_t len) override;
  // Write_Data for a frame that came straight from the local kernel, which left its TCP
  // checksum for the card to finish (the tap's offload header says so): nothing lay
  // between to damage it, so the TCP does not sum it to check it, as a network card that
  // checks sums in hardware tells its driver. Anything else goes through Write_Data.
  int32_t Write_Data_Sum_Known(const uint8_t* frame, int32_t len);
  // Brackets a run of Write_Data calls from one thread (a pump's pass over what its
  // device or socket holds). The TCP takes its lock at the run's first segment and keeps
  // it to the end, instead of once a segment: socket users wait for the run rather than
  // slipping in between its segments, so a reader takes the run's bytes in one read and
  // sends one window update for them, not one a segment. Frames that are not TCP take
  // nothing. Runs of one thread do not nest; another thread's frames wait for the run.
  void Write_Batch(bool on) { tcp_->input_batch(on); }
  int32_t Read_Data(const uint8_t*& data, int32_t& len) override;
  int32_t Read_Data_Directly(uint8_t* buf, int32_t size) override;
  void set_ip_address(std::string_view ip, std::string_view mask) override;
  void set_add_ip_address2(int32_t index, std::string_view ip, std::string_view mask) override;
  void set_mac_addr(std::string_view text) override;

  // Accepted only in 1320..1380.
  bool set_mtu(int32_t n);
  int32_t get_mtu();
  uint32_t get_local_ip();
  ByteString get_local_ip_str();
  std::vector<TYQ_VTAP_IP> ip_list();
  TByte6 local_mac();

  // One ICMP message (an echo request for type 8, which draws the next sequence).
  void ping(uint32_t ip, uint8_t type, uint16_t sequence = 0);
  void ping(std::string_view ip, uint8_t type);

  // The datagram socket at index (1..127) sends len bytes: len when queued, 0 when it is
  // not bound and active, the frame would not fit one VPN packet, or the next hop is not
  // known yet (an ARP request went out; the datagram is not kept).
  int32_t send_udp_datagram(int32_t index, uint32_t dest_ip, uint16_t dest_port, const uint8_t* data, int32_t len);
  // A TCP segment (header included, checksum filled in here): len when queued, the result
  // of pending_add while the next hop is unknown, 0 when inactive or too long.
  int32_t send_tcp_packet(uint32_t dest_ip, const uint8_t* seg, int32_t len);
  // Queues a copy of a whole frame: len, or 0 (inactive, empty, over 2,048 bytes).
  int32_t send_frame(const uint8_t* frame, int32_t len);
  std::shared_ptr<IVTap_UDP_Sink> find_udp_by_port(int32_t port);

  // The socket table, for the card's datagram sockets. bind enters sink under port (0:
  // a free one drawn from 40100..50000, written back) and returns its index, or -1 when
  // the port is taken or the table is full. unbind clears the index if it still holds sink.
  int32_t udp_bind(std::shared_ptr<IVTap_UDP_Sink> sink, int32_t& port);
  void udp_unbind(int32_t index, const IVTap_UDP_Sink* sink);
  bool udp_port_held(int32_t port);

  // Routing and neighbours.
  bool resolve_next_hop(uint32_t dest, TByte6& mac);
  uint32_t select_source_ip(uint32_t dest);
  // target null or all-zero: broadcast.
  void send_arp_request(uint32_t ip, const TByte6* target);
  // Enters ip at mac (no questions asked: replies and requests are sorted out before).
  void arp_learn(uint32_t ip, const TByte6& mac);
  void arp_refresh();
  std::vector<TYQ_ARP_Rec> arp_nodes();
  int32_t pending_add(uint32_t ip, const uint8_t* seg, int32_t len);
  void pending_flush(uint32_t ip);
  int32_t pending_count();
  uint16_t next_ip_id();
  uint16_t next_icmp_sequ();

  // The pump: when Execute next has work (tick_msec time; now when frames wait), and
  // the waker to call when a frame is queued or a timer is added. Per-second ticks that
  // provably do nothing (tick_empty) are not work: the pump sleeps through them and
  // Execute counts them as run at their due times, so each tick that does something
  // comes with the count and at the time the runs once a second would give it.
  int64_t Next_Due_Msec();
  void Set_Wake_Handle(std::shared_ptr<TLoopWaker> waker);
  int32_t queued_frames() const { return tap_Send_buf_list.count(); }
  // How queued frames leave (see TVTap_Out_Path): the pump holds Out_Lock while it takes
  // them; Set_Drain gives the drain (empty: none), waiting for one in progress.
  std::unique_lock<std::mutex> Out_Lock() { return out_->lock(); }
  void Set_Drain(std::function<bool()> drain) { out_->set_drain(std::move(drain)); }

  // A new, inactive datagram socket of this card; null while the card is off.
  std::shared_ptr<TYQ_VM_UDP_Client> Create_UDP_Client();
  std::shared_ptr<TYQ_VM_UDP_SVR> Create_UDP_SVR(int32_t port);
  const std::shared_ptr<TVTap_Anchor>& anchor() const { return anchor_; }

  // The TCP; replaceable while the card is off (tests put a counting one in its place).
  IVTap_TCP& TCP_Base() { return *tcp_; }
  void set_tcp(std::unique_ptr<IVTap_TCP> tcp);
  // The card's own TCP, or null when another stands in its place.
  TYQ_VM_TCP_Base* tcp_base();
  // A new, active TCP client of the card's TCP; null while the card is off.
  std::shared_ptr<TYQ_VM_TCP_Client> Create_TCP_Client();
  // Opens a card TCP client to the self-test endpoint of the overlay's constants, sends
  // "GET /state/ HTTP/1.0\r\n\r\n" and waits up to 10 s for the end of an answer head.
  // Whether that came; the outcome goes to the debug log.
  bool test_tcp_cli();

 protected:
  void Activate() override;
  void Deactivate() override;

 private:
  struct RT_Rec {
    TByte6 GW_Mac{};
    TByte6 Local_Mac{};
    bool Link_GW_Only = false;
    uint16_t last_sequ_id = 1;
    uint16_t icmp_last_sequ_id = 1;
  };
  struct Last_UDP_Cli {
    bool is_hited = false;
    int32_t idx = 0;
    std::shared_ptr<IVTap_UDP_Sink> cli;
    int32_t udp_port = 0;
  };

  int32_t take_frame(const uint8_t* frame, int32_t len, bool sum_known);
  void echo_reply(const uint8_t* frame, int32_t len, int32_t ihl, int32_t total);
  void receive_arp(const uint8_t* frame, int32_t len);
  // Whether a reply from ip is one the card asked for (or its gateway's); under lock.
  bool arp_reply_wanted_locked(uint32_t ip, int64_t now) const;
  bool is_own_ip_locked(uint32_t ip) const noexcept;
  uint32_t select_source_ip_locked(uint32_t dest) const noexcept;
  uint16_t next_ip_id_locked() noexcept;
  // Ethernet + IPv4 header (no options, flags 0) into f; checksum filled.
  void fill_ip_frame(uint8_t* f, const TByte6& dst_mac, const TByte6& src_mac, uint16_t total, uint16_t id, uint8_t ttl,
                     uint8_t proto, uint32_t src, uint32_t dst) const noexcept;
  void drop_old_pending();
  void wake_pump();
  // Whether the per-second tick with count n, due at tick_msec time at, does nothing: the
  // card's own tick_1s and tick_30s (no subclass hooks them), a TCP whose timer hook is
  // empty, the card on, and no neighbour refresh at n or none that would find an entry
  // to ask for or forget at that time. Entries only age later once learned again, and a
  // new one wakes the pump, so a due time planned before stays right.
  bool tick_empty(int64_t n, int64_t at);
  // Whether arp_refresh at tick_msec time at would ask for or forget an entry.
  bool arp_refresh_acts_at(int64_t at);
  // Counts the due ticks that do nothing as run (at their due times), up to the first
  // that does something.
  void count_empty_ticks();
  // When the timer list next has something to do, the ticks that do nothing left out
  // (tick_msec time).
  int64_t tick_due_msec();

  TYQ_Last_3_value last_arp{5};
  std::vector<std::unique_ptr<TYQ_ARP_Rec>> ARP_Nodes;
  // The addresses ARP requests went to, and when (at most kVTap_Arp_Max).
  std::unordered_map<uint32_t, int64_t> arp_asked_;
  std::vector<TYQ_ARP_Pending_Packet> ARP_Pending;
  int32_t bind_udp_idx_max = 0;
  std::array<std::shared_ptr<IVTap_UDP_Sink>, kVTap_Socket_Slots> bind_udp_client;
  std::array<int32_t, kVTap_Socket_Slots> bind_udp_port{};
  std::vector<TYQ_VTAP_IP> IP_List;  // [0] is Main_IP
  std::unique_ptr<IVTap_TCP> tcp_;
  RT_Rec RT;
  Last_UDP_Cli last_udp_cli;
  TYQ_FIFO_Pool tap_Send_buf_list;
  uint8_t EXT_ReadBuf[kVTap_Frame_Max] = {};
  const std::shared_ptr<TVTap_Out_Path> out_ = std::make_shared<TVTap_Out_Path>();
  // When the card was last switched on (tick_msec).
  std::atomic<int64_t> on_since_{0};
  const std::shared_ptr<TVTap_Anchor> anchor_ = std::make_shared<TVTap_Anchor>();
};

// ---------------------------------------------------------------------------------------
// The card's datagram sockets: to their users ordinary datagram sockets (IUDP_Socket) that
// send and receive through the card. A socket is used from its owner's threads; the card's
// receive thread appends to its queue.
class TYQ_VM_UDP_Client : public TActive_Base_Class, public IUDP_Socket {
 public:
  // Received datagrams beyond this much payload are dropped (and counted), as a kernel
  // socket's receive buffer bounds what a stalled reader lets pile up.
  static constexpr int64_t kRecvQueueBytes = 4 << 20;
  static constexpr int32_t kMaxDatagram = 3072;

  explicit TYQ_VM_UDP_Client(TYQ_Tap_Drivers_virtual& card);
  static std::shared_ptr<TYQ_VM_UDP_Client> CreateFromTap(TYQ_Tap_Drivers_virtual& card) {
    return std::make_shared<TYQ_VM_UDP_Client>(card);
  }
  ~TYQ_VM_UDP_Client() override;

  int32_t Listen_port() const { return FListen_port.load(); }
  void set_Listen_port(int32_t v) { FListen_port.store(v); }
  int32_t Bind_port() const { return FBind_port.load(); }
  void set_Bind_port(int32_t v) { FBind_port.store(v); }
  uint32_t Local_IP() const { return FLocal_IP.load(); }
  void set_Local_IP(uint32_t v) { FLocal_IP.store(v); }
  int32_t SocketHandle() const { return FSocketHandle.load(); }
  struct Icmp_Rec {
    uint32_t dest_ip = 0;
    uint32_t dest_port = 0;
    int32_t err_code = 0;
  };
  Icmp_Rec icmp() const;
  // Datagrams dropped: longer than the reader's buffer, or beyond the queue's bound.
  int64_t Dropped_count() const { return dropped_->load(); }

  // The oldest datagram into buf: its length, 0 when off or none is queued (never waits).
  // One longer than size is dropped and counted.
  int32_t recv_from(void* buf, int32_t size, uint32_t& ip, uint32_t& port);
  // -1 when off; else the card's send result (len, or 0: next hop unknown, too long).
  int32_t send_to(uint32_t ip, int32_t port, const void* data, int32_t len);
  // "a.b.c.d:port"
  int32_t send_to(std::string_view addr, const void* data, int32_t len);
  void ping(uint32_t ip);
  void ping(std::string_view ip);

  // IUDP_Socket
  int socketHandle() override { return SocketHandle(); }
  bool Active() override;
  int32_t bind_port() override { return Bind_port(); }
  int32_t socket_kind() override { return 0; }
  int32_t ReadData(void* Data, int32_t buflen, int32_t timeout_msec, ByteString* from_ip,
                   int32_t* From_port) override;
  int32_t ReadData(void* Data, int32_t buflen, int32_t timeout_msec, uint32_t& from_ip,
                   uint32_t& From_port) override;
  int32_t ReadData(void* Data, int32_t buflen, uint32_t& from_ip, uint32_t& From_port) override;
  int32_t WriteDataTo(std::string_view dest_ip, int32_t dest_port, const void* data, int32_t dlen) override;
  int32_t WriteDataTo(uint32_t dest_ip, int32_t dest_port, const void* data, int32_t dlen) override;
  void reopen_on_port(int32_t port) override;
  void set_data_waker(std::shared_ptr<TLoopWaker> waker) override;
  // An event descriptor, made on the first call, readable while a datagram is queued.
  int wait_handle() override;

 protected:
  void Activate() override;
  void Deactivate() override;

 private:
  struct Datagram {
    uint32_t ip;
    uint16_t port;
    std::vector<uint8_t> data;
  };
  // The socket's entry in the card's table: the card delivers here, outside its lock, and
  // may still do so just after the socket let go of it; the queue lives as long as either.
  class Receiver : public IVTap_UDP_Sink, public IVTap_Held_Wake, public std::enable_shared_from_this<Receiver> {
   public:
    explicit Receiver(std::shared_ptr<std::atomic<int64_t>> dropped, std::shared_ptr<TLoopWaker> waker)
        : dropped_(std::move(dropped)), waker_(std::move(waker)) {}
    bool sink_active() const override { return on.load(); }
    // Under a TVTap_Wake_Hold the descriptor and the waker are told when the hold ends.
    void deliver(uint32_t src_ip, uint16_t src_port, const uint8_t* data, int32_t len) override;
    void release_held() noexcept override;
    // The front datagram copied into buf (when it fits: size at least its length) and
    // removed; false when the queue is empty. Its buffer is kept for a later delivery.
    bool take_into(void* buf, int32_t size, uint32_t& ip, uint16_t& port, int32_t& len);
    void set_waker(std::shared_ptr<TLoopWaker> w);
    // The socket's event descriptor: readable exactly while the queue holds a datagram.
    void set_ready_fd(std::shared_ptr<UniqueFd> fd);
    std::atomic<bool> on{true};

   private:
    std::mutex m_;
    std::deque<Datagram> q_;
    // Buffers of datagrams already read, reused by the next deliveries: a transfer then
    // allocates nothing per datagram, where a buffer made by the delivering thread and
    // freed by the reading one cost two allocator calls and kept the allocator's heap
    // growing and shrinking with the queue.
    std::vector<std::vector<uint8_t>> spare_;
    static constexpr size_t kSpareMax = 64;
    int64_t bytes_ = 0;
    std::shared_ptr<std::atomic<int64_t>> dropped_;
    std::shared_ptr<TLoopWaker> waker_;
    std::shared_ptr<UniqueFd> ready_fd_;
    bool held_ = false;         // deferred to a hold that has not ended yet
    bool signal_held_ = false;  // the descriptor is to be marked when that hold ends
  };
  std::shared_ptr<Receiver> receiver();

  // The card this socket came from, while it lives.
  const std::weak_ptr<TVTap_Anchor> origin_;
  std::atomic<int32_t> FListen_port{0};
  std::atomic<int32_t> FSocketHandle{-1};
  std::atomic<int32_t> FBind_port{0};
  std::atomic<uint32_t> FLocal_IP{0};
  const std::shared_ptr<std::atomic<int64_t>> dropped_ = std::make_shared<std::atomic<int64_t>>(0);
  mutable std::mutex m_;  // guards the fields below
  Icmp_Rec icmp_;
  std::shared_ptr<Receiver> recv_;  // recv_buf_list: made on switching on, let go on switching off
  std::shared_ptr<TLoopWaker> waker_;
  // Shared with the receivers, so that a delivery still in flight after the socket is
  // gone writes to a live descriptor.
  std::shared_ptr<UniqueFd> ready_fd_;
};

class TYQ_VM_UDP_SVR : public TYQ_VM_UDP_Client {
 public:
  using TData_Come = std::function<void(uint32_t ip, uint32_t port, const uint8_t* data, int32_t len)>;
  explicit TYQ_VM_UDP_SVR(TYQ_Tap_Drivers_virtual& card) : TYQ_VM_UDP_Client(card) {}
  ~TYQ_VM_UDP_SVR() override { SetActive(false); }
  // Takes up to 31 queued datagrams and hands each to on_data_come (when set).
  void Execute();
  TData_Come on_data_come;
};

// ---------------------------------------------------------------------------------------
// The card's TCP: sessions by number behind a socket-style interface, driven by the card's
// Execute and fed by its input. It never answers with a reset: segments for no session,
// segments whose checksum does not hold and connection requests to a port without a
// listener are dropped.
//
// Threads: input on the VPN receive thread, Execute on the pump, socket calls on their
// users' threads. One stack lock is held around each of them, so a session is worked on
// by one thread at a time; the lock order is stack, then card, then the card's send
// queue. The hooks (on_connected, on_peer_closed, on_error) run after the outermost call
// lets go of the lock, never under it.

// A TCP segment as it came: the header fields, the options and the payload (pointers into
// the caller's bytes).
struct TVTap_TCP_Seg {
  uint16_t sport = 0;
  uint16_t dport = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  uint16_t urgent = 0;
  const uint8_t* opts = nullptr;
  int32_t opt_len = 0;
  const uint8_t* data = nullptr;
  int32_t len = 0;
};
// False when the header does not fit: data offset below 20 bytes or past the segment.
bool vtap_tcp_parse(const uint8_t* seg, int32_t len, TVTap_TCP_Seg& out) noexcept;

// The options of every SYN and SYN-ACK: MSS, window scale, SACK permitted, three NOPs.
inline constexpr int32_t kVTap_TCP_Syn_Options = 12;
inline constexpr int64_t kVTap_TCP_Time_Wait_Msec = 60'000;
// A closed session whose peer never sends its FIN is given up after this long in
// FIN-WAIT-2, as the kernel's tcp_fin_timeout does.
inline constexpr int64_t kVTap_TCP_Fin_Wait_2_Msec = 60'000;
inline constexpr int64_t kVTap_TCP_Delayed_Ack_Msec = 10;
// The least time between two acknowledgements answering empty segments outside the
// window (the kernel's tcp_invalid_ratelimit).
inline constexpr int64_t kVTap_TCP_Out_Of_Window_Ack_Msec = 500;
inline constexpr int64_t kVTap_TCP_Recheck_Msec = 200;
inline constexpr int32_t kVTap_TCP_Seg_Buf = 2048;
inline constexpr int32_t kVTap_TCP_Max_Retries = 8;
inline constexpr uint32_t kVTap_TCP_Cwnd_Max = 0x400000;

class TYQ_VM_TCP_Base : public TActive_Base_Class, public IVTap_TCP {
 public:
  explicit TYQ_VM_TCP_Base(TYQ_Tap_Drivers_virtual* vtap);
  ~TYQ_VM_TCP_Base() override;

  // IVTap_TCP: the card's side.
  void set_on(bool on) override { SetActive(on); }
  void input(const uint8_t* frame, int32_t frame_len, int32_t ip_off, int32_t ip_hlen, const uint8_t* seg,
             int32_t seg_len, bool sum_known) override {
    tcp_input(frame, frame_len, ip_off, ip_hlen, seg, seg_len, sum_known);
  }
  void Execute() override;
  void timer_1s(int64_t n) override { on_timer(n); }
  // Only this class's own empty hook: a subclass may hook on_timer (or timer_1s).
  bool timer_1s_empty() const override;
  int64_t Next_Due_Msec() override;
  void input_batch(bool on) override;

  // Slots.
  virtual int32_t send_ip_packet(uint32_t dest_ip, const uint8_t* seg, int32_t len);
  virtual void on_timer(int64_t /*tick*/) {}
  virtual void on_connected(const PTCP_Session& /*s*/) {}
  virtual void on_peer_closed(const PTCP_Session& /*s*/) {}
  virtual void on_error(const PTCP_Session& /*s*/, int32_t /*code*/) {}

  // The socket interface, by session number: -1 for an unknown number unless said.
  int32_t socket_create_cli(uint32_t ip, uint16_t port);
  int32_t socket_create_svr(int32_t port);
  int32_t socket_accept(int32_t listener);
  int32_t socket_read(int32_t number, void* buf, int32_t size);
  int32_t socket_read_buf_query(int32_t number, std::string_view pattern, int32_t& available);
  int32_t socket_write(int32_t number, const void* data, int32_t len);
  // The state number; -2 for an unknown number.
  int32_t socket_query_state(int32_t number);
  // A listener goes with the sessions it made that were never accepted; a session sends
  // what it holds, then its FIN.
  int32_t socket_close(int32_t number);
  std::shared_ptr<TYQ_VM_TCP_Client> create_tcp_client();
  PTCP_Session debug_get_session(int32_t number);
  // The session table while on (tests and statistics); null while off.
  TYQ_WLBK_TCP_sessions* Tcp_sessions() { return sessions_.get(); }
  int32_t session_count();

  // The segment machinery (all with the stack lock held by the caller's path).
  void tcp_input(const uint8_t* frame, int32_t frame_len, int32_t ip_off, int32_t ip_hlen, const uint8_t* seg,
                 int32_t seg_len, bool sum_known = false);
  int32_t send_segment(TYQ_WLBK_TCP_session& s, uint32_t seq, uint8_t flags, const uint8_t* data, int32_t len);
  // Whether an empty segment at seq lies in the receive window (at rcv_nxt when it is 0).
  static bool acceptable_empty(TYQ_WLBK_TCP_session& s, uint32_t seq);
  int32_t queue_segment(TYQ_WLBK_TCP_session& s, uint8_t flags, const uint8_t* data, int32_t len);
  void output_step(const PTCP_Session& s);
  void delayed_ack_check(TYQ_WLBK_TCP_session& s, int64_t now);
  void send_fin(TYQ_WLBK_TCP_session& s);
  void send_ack(TYQ_WLBK_TCP_session& s);
  void abort_session(const PTCP_Session& s, int32_t code);
  // An acknowledgement the acceptability check let through (ack_acceptable); seq is the
  // segment's, for the window update rule.
  void process_ack(const PTCP_Session& s, uint32_t seq, uint32_t ack, uint32_t window, bool syn, bool pure);
  // Whether a segment's acknowledgement number can be the peer's: in SYN-SENT exactly
  // snd_nxt, otherwise from snd_una less the largest window the peer offered up to snd_nxt.
  static bool ack_acceptable(const TYQ_WLBK_TCP_session& s, uint32_t ack);
  // Whether a synchronized session takes a segment of len sequence numbers (payload and
  // FIN) at seq: some of it in the receive window, or at rcv_nxt when that is 0.
  static bool seq_acceptable(TYQ_WLBK_TCP_session& s, uint32_t seq, uint32_t len);
  void read_sack_blocks(TYQ_WLBK_TCP_session& s, const TVTap_TCP_Seg& seg);
  // Sends again the first segment the scoreboard holds for lost (SACKed data above it:
  // three segments, or more than two segments' bytes); with first_lost, the first segment
  // not SACKed counts as lost whatever lies above it (the start of recovery). With nothing
  // lost and no new data to send, the first hole below the highest SACK edge goes instead.
  // Whether a segment was sent.
  bool sack_retransmit(TYQ_WLBK_TCP_session& s, bool first_lost = false);
  int32_t build_sack_option(TYQ_WLBK_TCP_session& s, uint8_t* buf, int32_t space);
  void retransmit_check(const PTCP_Session& s, int64_t now);

  TYQ_Tap_Drivers_virtual* Vtap() const { return vtap_; }

 protected:
  void Activate() override;
  void Deactivate() override;

 private:
  class Section;
  friend class Section;

  void take_syn(uint32_t src, uint32_t dst, const TVTap_TCP_Seg& v, int64_t now);
  void take_rst(const PTCP_Session& s, const TVTap_TCP_Seg& v);
  void read_options(TYQ_WLBK_TCP_session& s, const TVTap_TCP_Seg& v);
  // Takes payload and FIN in; true when an acknowledgement must go at once.
  bool data_step(const PTCP_Session& s, uint32_t seq, const uint8_t* data, int32_t len, bool fin, int64_t now);
  void ack_rule(TYQ_WLBK_TCP_session& s, bool immediate, int64_t now);
  // An acknowledgement for a segment that was refused, at most once per
  // kVTap_TCP_Out_Of_Window_Ack_Msec, so that two confused ends do not bounce them.
  void limited_ack(TYQ_WLBK_TCP_session& s, int64_t now);
  void zero_window_probe(TYQ_WLBK_TCP_session& s, int64_t now);
  void rtt_sample(TYQ_WLBK_TCP_session& s, int64_t sample);
  // Fast recovery begins: the windows halve and the recovery point is snd_nxt.
  static void enter_recovery(TYQ_WLBK_TCP_session& s);
  // Whether SACKed data above the first segment not SACKed marks that segment lost.
  static bool sack_shows_loss(TYQ_WLBK_TCP_session& s);
  void set_closed_by_ack(TYQ_WLBK_TCP_session& s, int64_t now);
  uint16_t mss_from_mtu();
  void post_hook(std::function<void()> f);
  // Takes the stack lock for a call (or a run of input); leaving the outermost one runs
  // the hooks posted meanwhile, after the lock is let go.
  void enter_section();
  void leave_section();
  static bool may_send(const TYQ_WLBK_TCP_session& s) { return s.connected || s.state == kTCP_CLOSE_WAIT; }

  TYQ_Tap_Drivers_virtual* const vtap_;
  RecursiveLock stack_lock_;
  int32_t depth_ = 0;                          // under stack_lock_
  std::vector<std::function<void()>> hooks_;   // under stack_lock_, run outside it
  std::unique_ptr<TYQ_WLBK_TCP_sessions> sessions_;
  // Stands for the private event bus: a session number and when its active open is
  // looked at again.
  std::vector<std::pair<int64_t, int32_t>> rechecks_;
};

// The blocking TCP client over the card's TCP. It holds the card through its anchor, so a
// client that outlives its card finds none instead of a freed one.
class TYQ_VM_TCP_Client : public TActive_Base_Class, public ITCP_Socket {
 public:
  explicit TYQ_VM_TCP_Client(TYQ_Tap_Drivers_virtual& card);
  ~TYQ_VM_TCP_Client() override { SetActive(false); }

  // "a.b.c.d:port"; waits (running the card's TCP) up to the time-out, 30 s when <= 0.
  bool Connect(std::string_view dest_host, int32_t wait_Timeout_MSec) override;
  // Bytes; -1 for a session that cannot be read; 0 when nothing came within the time-out.
  int32_t WaitData(void* data, int32_t datalen, int32_t wait_timeout_MSec) override;
  // Takes everything up to and including the pattern when it is already in; no waiting.
  bool WaitForString(std::string_view eol, ByteString& Data) override;
  int32_t WriteData(const void* data, int32_t len) override;
  int32_t WriteString(std::string_view Data) override;
  void Disconnect() override;
  // A session of an active open that is established (state 2).
  bool Connected() override;
  // The session number (-1 before Connect); set_Socket takes over an existing session.
  int32_t Socket() const { return socket_.load(); }
  void set_Socket(int32_t number) { socket_.store(number); }

 protected:
  void Activate() override {}
  void Deactivate() override {}

 private:
  template <class F>
  int32_t with_base(F f, int32_t none);
  const std::weak_ptr<TVTap_Anchor> origin_;
  std::atomic<int32_t> socket_{-1};
};

// The Internet checksum (RFC 1071) with a starting sum, for pseudo-headers.
uint16_t vtap_checksum(const uint8_t* p, size_t n, uint32_t sum = 0) noexcept;
// The TCP checksum of a segment: addrs is the IPv4 header's source and destination (8
// bytes, as on the wire). Over a segment carrying its checksum, 0 when that is right.
uint16_t vtap_tcp_checksum(const uint8_t* addrs, const uint8_t* seg, int32_t len) noexcept;
// Ethernet and IPv4 header (no options, flags 0) into f, checksum filled; both cards'.
void vtap_fill_ip_frame(uint8_t* f, const TByte6& dst_mac, const TByte6& src_mac, uint16_t total, uint16_t id,
                        uint8_t ttl, uint8_t proto, uint32_t src, uint32_t dst) noexcept;
// What the cards read of a received IPv4 frame.
struct TVTap_IPv4_Head {
  int32_t ihl = 0;    // header length in bytes
  int32_t total = 0;  // total length by the header
  uint8_t proto = 0;
  uint32_t src = 0;
  uint32_t dst = 0;
};
// False when the frame (at least 34 bytes) and its header's lengths do not agree.
bool vtap_read_ipv4(const uint8_t* frame, int32_t len, TVTap_IPv4_Head& h) noexcept;
// A whole IPv4/UDP frame (checksum 0) of len payload bytes into f (at least len + 42).
void vtap_fill_udp_frame(uint8_t* f, const TByte6& dst_mac, const TByte6& src_mac, uint16_t id, uint32_t src,
                         uint32_t dst, uint16_t sport, uint16_t dport, const uint8_t* data, int32_t len) noexcept;
// The 74-byte ICMP message of a ping (identifier 1, 32 bytes of "a", TTL 128) into f.
void vtap_fill_ping_frame(uint8_t* f, const TByte6& dst_mac, const TByte6& src_mac, uint16_t id, uint32_t src,
                          uint32_t dst, uint8_t type, uint16_t sequ) noexcept;
// Turns a copy of an echo request (n = 14 + total bytes in out) into its reply from
// src_ip and src_mac, with identification id.
void vtap_make_echo_reply(uint8_t* out, int32_t ihl, int32_t total, const TByte6& src_mac, uint32_t src_ip,
                          uint16_t id) noexcept;

}  // namespace qelt
