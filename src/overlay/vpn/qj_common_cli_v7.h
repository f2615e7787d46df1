// The VPN connection client: one UDP socket towards the service's server node,
// registration with the node (renewed every 10 to 30 s), log-in by text command,
// keep-alive and delay measurement, text commands both ways, and the dispatch of every
// received datagram.
//
// The owner makes it active, drives Execute from one thread (its receive thread) and,
// between passes, waits idle on what Idle_Prepare names: the socket and the timer list's
// next due time. Other owner threads may send text commands, ask for a quick resume or a
// new group request, and read the state.
//
// Threads: the flags and counters of `sn` and `device`, the parameters and the socket
// reference are guarded by one client lock; callbacks (`On_Data_come`,
// `on_cloud_text_cmd`) are copied under it and called outside it. The peer and group
// tables carry their own locks.
//
// The data path (qj_common_cli_v7_data.cpp): frames of the virtual card go out as data
// packets, to a peer's direct address while a direct path is up and otherwise to the
// node; direct paths are found with hellos to the addresses the node reports and the
// peers' LAN addresses, and port probes around a peer's public port. The frame thread
// calls send_NC_packet2net while the receive thread runs the handlers and the periodic
// checks; they meet only in the locked peer and group tables and the client lock.
//
// Trust: the node's own message types are believed only when authentic. A registration
// answer (accepted or refused) must carry the card's MAC and the cookie of the last
// registration (a fresh cryptographic draw each step), from whatever address; such an
// answer teaches where the node answers from. Text commands count only from the address
// dialled or one so learned. Anything else of those types is dropped and counted.
//
// The device key, the token and the group key travel to the node under the fixed-key
// payload cipher, an XOR every member shares: on the wire they are as good as clear. None
// of them, nor any payload, is written to a log.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/system/ex_funcs_summary.h"
#include "foundation/threads/threadfunc_timer.h"
#include "foundation/threads/yq_classes_active.h"
#include "net/sockets/yq_cli_socket_udp.h"
#include "net/sockets/yq_idle_wait.h"
#include "net/sockets/yq_socket_basefunc.h"
#include "overlay/vpn/qj_common.h"
#include "overlay/vpn/tlqn_common.h"

namespace qelt {

inline constexpr int32_t kQJ_Default_Node_Port = 30'053;
// Longer silence from the node counts as a lost registration.
inline constexpr int64_t kQJ_Node_Silence_Msec = 120'000;
// Longer silence noticed at a keep-alive counts as a lost log-in.
inline constexpr int64_t kQJ_Login_Silence_Msec = 90'000;
inline constexpr int32_t kQJ_Reads_Per_Pass = 100;
inline constexpr int32_t kQJ_Read_Wait_Msec = 2;
// Datagrams one system call reads (Execute under an owner's idle wait) or sends (a
// Send_Batch).
inline constexpr int32_t kQJ_Recv_Batch = 32;
inline constexpr int32_t kQJ_Send_Batch = 50;
// How many addresses the node was seen answering from are remembered.
inline constexpr size_t kQJ_Node_Addr_Slots = 8;
// A direct acknowledgement is believed from an address this client sent a hello,
// keep-alive or probe within this time (never because it answered one from there).
inline constexpr int64_t kQJ_Direct_Trust_Msec = 30'000;
// Answers (acknowledgements) per IPv4 address and second, whatever the port.
inline constexpr int32_t kQJ_Ack_Per_Sec = 4;
// Addresses the answer limit keeps count of within one second; past it nobody new is
// answered until the second ends.
inline constexpr size_t kQJ_Ack_Rate_Slots = 4096;
// Hello pacing on relayed traffic.
inline constexpr int64_t kQJ_Hello_Pace_Msec = 2'501;
inline constexpr int64_t kQJ_Hello_Data_Gap_Msec = 400;
// Kinds of peer-to-peer information.
inline constexpr uint8_t kQJ_P2P_Lan_Info = 0x0A;
inline constexpr int32_t kQJ_Lan_Info_Max = 50;

struct TQJ_Local_IPS {
  ByteString List_Str;         // own IPv4 addresses, each followed by ","
  std::vector<uint32_t> list;  // up to 50, network order
  uint16_t Port = 0;           // own local UDP port
  int32_t had_sent = 0;        // milliseconds; set at start, not read further
};

// Server-node state.
struct TQJ_SN_State {
  uint32_t DestIP = 0;  // network order
  uint32_t Local_Inter_IP = 0;
  uint32_t DestPort = 0;
  uint32_t local_inter_port = 0;
  int32_t LeftTime_Sec = 0;  // registration interval in seconds
  TByte6 Mac_Addr{};         // the MAC the node confirmed
  uint32_t Last_Cookie = 0;  // cookie of the current registration
  int64_t at_Last_Popo = 0;  // Unix ms of the last sign of life from the node
  int32_t fail_retry_count = 0;
  bool need_reset_count = false;
  bool LoginOK = false;  // registered
};

struct TQJ_Device_State {
  bool LoginOK = false;  // logged in
  int32_t Delay_ms_from_edge_to_clound = 0;
  uint32_t bind_dev_id = 0;
  ByteString token_id;
  ByteString dev_sn;
  ByteString dev_key;
  int32_t couter_get_dev_x_vpn = 0;
  ByteString last_got_vpn_x_cfg;
  int64_t at_last_recv_auth_ret = 0;
};

struct TQJ_Route_Lan {
  bool auto_route = false;
  uint32_t dev_net_type = 0;
  ByteString ip_str, mask_str, if_name, mac_addr;
  uint32_t ip_int = 0, mask_int = 0;
  ByteString wifi_ssid, wifi_key;
  bool wifi_hide_ssid = false;
};

struct TQJ_Cli_Params {
  ByteString auth_Token;  // not used here
  ByteString sn_host;     // host[:port]
  bool allow_routing = true;
  TYQ_Peer_Addr Public_Socket;  // own public address as the node saw it
  bool Allow_p2p = true;
  ByteString Additional_Info;
  ByteString dev_capa;
  ByteString edge_out_ip;
  ByteString edge_out_devName;
  ByteString configFile;  // not used here
  ByteString OS;
  ByteString Ver;
};

// Receives data packets and the registration acceptance: (packet, sender IP, sender port).
using TQJ_On_Data_Come = std::function<void(const TYQ_TLQN_Packet& packet, uint32_t ip, uint32_t port)>;
// Receives text commands and the client's own events; the result is ignored.
using TQJ_On_Cloud_Text_Cmd = std::function<ByteString(const ByteString& name, const ByteString& data)>;

// "host[:port]": the host and the node port (30053 when absent, not a number, or not a
// port from 1 to 65535).
void qj_split_sn_host(std::string_view sn_host, ByteString& host, int32_t& port);
// The CPU text of the registration: "X86" "_64" and "-LE" or "-BE" by the host's byte order.
ByteString qj_cpu_text();

class TQJ_Common_net_cli_v7 : public TActive_Base_Class {
 public:
  TQJ_Common_net_cli_v7();
  ~TQJ_Common_net_cli_v7() override;

  // ---- slots ----
  // Reopens the socket (code 1 receive error, 5 registration unanswered, 0 quick resume).
  virtual void Reset_conn(int32_t code);
  // A socket bound to 0.0.0.0 and a port the system picks, switched on; null on failure.
  virtual std::shared_ptr<IUDP_Socket> create_net_socket();
  // One datagram to ip:port; the socket's result, 0 without socket.
  virtual int32_t send_datagram(uint32_t ip, int32_t port, const void* buffer, int32_t length);
  // Dispatches one decoded packet (sender IP and port filled in).
  virtual void handle_packet(TYQ_TLQN_Packet& packet);
  // As send_datagram, leaving from the local address from_ip (0: as the system picks).
  virtual int32_t send_datagram_from(uint32_t from_ip, uint32_t ip, int32_t port,
                                     const void* buffer, int32_t length);
  // One pass: mode 0 reads up to 100 datagrams, then runs the due timers; mode 1 only the
  // timers. A read that finds nothing waits up to 2 ms for a datagram, unless the owner's
  // loop watches the socket (Idle_Prepare was called): then the loop's idle wait is where
  // the thread waits, and the pass ends as soon as the socket is empty.
  virtual void Execute(int32_t mode = 0);

  // While a batch is open on the calling thread, the datagrams this client sends through
  // its own socket wait in it and leave together, one system call for up to
  // kQJ_Send_Batch of them (in order, when it fills and when it closes): the pump opens
  // one around the frames of its pass. One batch per client at a time; a second one, or
  // one over a socket without a descriptor, holds nothing and each datagram goes at once.
  // A run of datagrams of one size to one address (a transfer's full frames, or its
  // acknowledgements) leaves as one segmented message; a system that refuses that gets
  // the batch's datagrams one message each from then on.
  class Send_Batch {
   public:
    explicit Send_Batch(TQJ_Common_net_cli_v7& cli);
    ~Send_Batch();
    Send_Batch(const Send_Batch&) = delete;
    Send_Batch& operator=(const Send_Batch&) = delete;

   private:
    friend class TQJ_Common_net_cli_v7;
    // False when the datagram is not held (the caller sends it itself).
    bool add(uint32_t from_ip, uint32_t ip, int32_t port, const void* data, int32_t len);
    void flush() noexcept;
    TQJ_Common_net_cli_v7& cli_;
    std::unique_lock<std::mutex> own_;
    std::shared_ptr<IUDP_Socket> sock_;
    int fd_ = -1;
    Send_Batch* outer_ = nullptr;
    int32_t count_ = 0;
    std::array<TSock_Datagram, kQJ_Send_Batch> d_{};
  };

  // Names the socket and the timer list's next due time for the owner's idle wait (or no
  // wait, while datagrams already read wait to be handled). The
  // timer routine's ticks that do nothing (tick_empty) are not due times: the loop sleeps
  // through them and the next pass counts them as run at their due times, so every tick
  // that does something comes with the count and at the time the runs once a second
  // would give it, and the datagrams to the node go out as they would.
  void Idle_Prepare(TIdle_Sink sink);

  // A single blocking read of one datagram: a port probe is answered, anything else is
  // unpacked and dispatched; a read error reopens the socket. The read's result.
  int32_t Execute_ReadData();

  // ---- called by the owner ----
  // name + " " + data to the node under the fixed key. A text over 1,599 bytes is refused
  // (0, its name logged, counted). The send's result.
  int32_t send_text_cmd_to_sn(std::string_view name, std::string_view data);
  void quick_Resume_connection();
  void re_request_dev_x_vpn_info();
  void supernode_reset_count();
  void edge_refresh_routing_setting() {}
  // The known peer with that MAC forgets its direct path.
  void node_resume(const TByte6& mac);
  // One outgoing Ethernet frame of the card (frame thread). The frame's bytes are
  // enciphered in place.
  void send_NC_packet2net(uint8_t* frame, int32_t length);
  // The own ARP announcement; with second also the private one that makes peers forget
  // their direct path to this client.
  void do_send_arp_my_data(bool second);
  // The known peer with that MAC gets this virtual address (unless its first octet is 0,
  // 127, 128 or 255).
  void bind_mac_ip(const TByte6& mac, uint32_t ip);
  // Keep-alives, hellos and port probes for one peer (the 12-second check).
  void Check_Each_Node(TQJ_Peer_Node& peer);
  // The own LAN addresses as peer-to-peer information to every member, through the node.
  void send_lan_info();

  // ---- configuration and state (any thread) ----
  // Runs f on the parameters, the device record and the LAN record under the client lock;
  // set them before switching on.
  void edit(const std::function<void(TQJ_Cli_Params&, TQJ_Device_State&, TQJ_Route_Lan&)>& f);
  void set_On_Data_come(TQJ_On_Data_Come f);
  void set_on_cloud_text_cmd(TQJ_On_Cloud_Text_Cmd f);
  // Whether that callback takes "#30sec" (by default it does). An owner that ignores it
  // says so: the 30-second tick then wakes the loop only for a log-in to send.
  void set_wants_30sec(bool v) { wants_30sec_.store(v, std::memory_order_relaxed); }
  void set_Error_log_file(const ByteString& file);
  TQJ_SN_State sn_snapshot() const;
  TQJ_Device_State device_snapshot() const;
  TQJ_Cli_Params params_snapshot() const;
  TQJ_Local_IPS local_ips_snapshot() const;
  bool registered() const;
  bool logged_in() const;
  int32_t net_bind_port() const;
  int32_t Socket_Handle() const { return socket_handle_.load(); }
  // The node's addresses this client believes: the one dialled first, then those learned.
  std::vector<std::pair<uint32_t, uint32_t>> node_addresses() const;

  // Counters.
  int64_t vpn_recv_total() const;
  int64_t vpn_send_total() const;
  // Datagrams longer than the 2,048-byte buffer, dropped whole.
  int64_t oversize_dropped() const noexcept { return oversize_.load(); }
  // Node-only types that were not authentic.
  int64_t forged_dropped() const noexcept { return forged_.load(); }
  // Text commands refused for their length.
  int64_t refused_cmds() const noexcept { return refused_cmds_.load(); }
  int64_t reset_count() const noexcept { return resets_.load(); }
  // Datagrams read and dealt with (dispatched or dropped), counted once done.
  int64_t datagrams_handled() const noexcept { return handled_.load(); }
  // Runs of the timer routine so far.
  int64_t timer_ticks() const noexcept { return ticks_.load(); }
  // Frames too long for one data packet, dropped.
  int64_t frames_too_long() const noexcept { return frames_too_long_.load(); }
  // Relayed datagrams not from the node and direct ones from an address not trusted.
  int64_t untrusted_dropped() const noexcept { return untrusted_.load(); }
  // Acknowledgements left unsent by the per-address limit.
  int64_t acks_limited() const noexcept { return acks_limited_.load(); }
  // Hellos left unanswered: from an address this client has no reason to look for the
  // peer at.
  int64_t hellos_unanswered() const noexcept { return hellos_unanswered_.load(); }

  TQJ_Peer_List Arp_Tabs;
  TQJ_IP_Bind_group_list NC_binder;
  const std::shared_ptr<ITimer_Task> Timer_Task;

 protected:
  void Activate() override;    // start
  void Deactivate() override;  // stop

  // The timer routine, run once a second with its run count.
  void timer_routine(int64_t n);
  // Whether the timer routine at count n, due at tick_msec time at, provably does
  // nothing. The registration step counts by the interval it has now: that changes only
  // in a pass of the owner's loop, or at a start, which wakes the loop. The 30-second
  // step is empty while logged in for an owner that does not take "#30sec"; the purge
  // when no peer will have been silent long enough by then; the peer check when
  // check_slept (the loop sleeps through it, see stamp_slept_checks). A log-in lost on
  // another thread wakes the loop (wake_loop), and peers are made and heard from in its
  // passes only, so a due time planned before stays right. The other steps count as work
  // whatever the state.
  bool tick_empty(int64_t n, int64_t at, bool check_slept = false);
  // Whether the 12-second peer check would send nothing now: no peer has a direct path
  // (keep-alives), and none has an address a hello or a port probe may go to. Only
  // datagrams read in the loop's passes give a peer a path or an address (elsewhere they
  // are only cleared), so the answer holds until the loop's next pass.
  bool peer_check_sends_nothing();
  // The peer check also stamps every peer's at_last_send_Peer_popo, which paces the
  // hellos of data packets. The loop sleeps through a check that would send nothing
  // (planned by Idle_Prepare) and, before the next pass reads anything, stamps the peers
  // with the check's due time and counts it as run: a reader sees what a check run on
  // time would have left. A check due exactly at the pass runs as it is.
  void stamp_slept_checks();
  // Ends the owner loop's idle wait, so that it plans its due time again.
  void wake_loop();
  // Registration step with count n.
  void register_step(int32_t n);
  void send_registration();
  // Log-in: sent when forced or not logged in.
  void send_login(bool forced);
  void schedule_group_request(int32_t delay_msec);
  void handle_text_cmd(TYQ_TLQN_Packet& p);
  void handle_register_ack(const TYQ_TLQN_Packet& p);
  void handle_register_nak(const TYQ_TLQN_Packet& p);
  // Whether ip:port is the node's (dialled or learned).
  bool from_node(uint32_t ip, uint32_t port) const;
  void learn_node_address(uint32_t ip, uint32_t port);
  // A whole datagram as read: probes answered when answer_probes, anything else unpacked
  // and dispatched.
  void handle_datagram(ByteSpan datagram, uint32_t ip, uint32_t port, bool answer_probes);
  // Sends to the node the packet, its payload the text under the fixed key; the send's
  // result, 0 when the text does not fit.
  int32_t send_to_node(TYQ_TLQN_Packet& p, std::string_view text);
  void refresh_local_ips(uint16_t port);

  // ---- the data path (qj_common_cli_v7_data.cpp) ----
  void handle_peer_hello(TYQ_TLQN_Packet& p);
  void handle_data_packet(TYQ_TLQN_Packet& p);
  void handle_peer_ack(TYQ_TLQN_Packet& p);
  void handle_packet_ex(TYQ_TLQN_Packet& p);
  void handle_p2p_info(TYQ_TLQN_Packet& p);
  // Whether a datagram may be believed: relayed ones from the node, direct ones from the
  // peer's direct address or an address recently sent to. Counts what it refuses.
  // Whether a packet is believed: relayed ones only from the node; a direct one only from
  // the address on which its peer answered this client's own hello (p2p_active), or, for an
  // acknowledgement (answer), from an address this client recently sent a hello,
  // keep-alive or probe to.
  bool trusted_sender(const TYQ_TLQN_Packet& p, bool answer = false);
  // Whether one more answer may go to ip this second (counted when it may).
  bool answer_allowed(uint32_t ip);
  void remember_sent_to(uint32_t ip, uint32_t port);
  bool recently_sent_to(uint32_t ip, uint32_t port);
  // LAN addresses of peers the node passed on (LAN information), by IPv4 address.
  void remember_reported(uint32_t ip);
  bool recently_reported(uint32_t ip);
  // Addresses whose hello went unanswered: said hello to once the node reports them.
  void remember_heard(uint32_t ip);
  bool recently_heard(uint32_t ip);
  bool candidate_ok(uint32_t ip, uint16_t port);
  void send_peer_hello(uint32_t group_id, const TYQ_Peer_Addr& to, const TByte6& dst_mac);
  void send_lan_hello(uint32_t group_id, uint32_t ip, uint16_t port, const TByte6& dst_mac);
  void send_peer_ack(const TYQ_TLQN_Packet& rx, uint8_t hop);
  void send_keep_alive(uint32_t group_id, uint32_t ip, uint16_t port, const TByte6& mac);
  // A hello or keep-alive of this client straight to ip:port, sent `times` times (mine:
  // this client's public address to carry, when given).
  void send_control(int32_t type, uint32_t cookie, uint32_t group_id, const TByte6& dst_mac,
                    const TYQ_Peer_Addr* mine, uint32_t ip, uint16_t port, int32_t times, uint32_t from_ip = 0);
  // group_id 0: the Main group's; -1: the next in turn.
  void send_p2p_info(int64_t group_id, const TByte6& dst_mac, ByteSpan data, int32_t repeat);
  // A frame as a data packet of the group, to dest (or the node when dest is 0).
  bool send_frame(const uint8_t* frame, int32_t length, uint32_t group_id, uint32_t key,
                  bool partial, uint32_t dest_ip, uint32_t dest_port);
  void send_arp_to_groups(const uint8_t* frame, int32_t length, uint32_t a, uint32_t b);
  // Sends a built packet once or twice to ip:port (from the local address from_ip).
  void send_packet_to(TYQ_TLQN_Packet& p, uint32_t ip, uint32_t port, int32_t times,
                      uint32_t from_ip = 0);
  void pass_on(const ByteString& name, const ByteString& data);
  std::shared_ptr<IUDP_Socket> net() const;
  // Execute's reads under an owner's idle wait, on a kernel socket.
  void execute_batch_reads(int fd);
  // Execute's reads otherwise: one datagram a read.
  void execute_single_reads(IUDP_Socket& s, int32_t wait);
  // One read of up to want messages from the kernel socket into rx_msgs_, waiting up to
  // wait_msec (below 0: without limit) when none is queued: the count, 0 when none came,
  // -1 (errno set) on error. Only once the last read's datagrams are all handed out.
  int32_t rx_read(int fd, int32_t want, int32_t wait_msec);
  // The next datagram of the last read, its sender and (arrival_ip_) the local address it
  // came to; false when every one is handed out. A cut message is one datagram too long.
  bool rx_next(ByteSpan& datagram, uint32_t& ip, uint32_t& port);
  bool rx_pending() const noexcept { return rx_at_ < rx_count_; }
  // True when a send batch of this client is open on the calling thread and took the
  // datagram; false when the caller sends it itself.
  bool held_in_batch(uint32_t from_ip, uint32_t ip, int32_t port, const void* buffer, int32_t length);

  mutable std::recursive_mutex lock_;
  TQJ_SN_State sn;
  TQJ_Device_State device;
  TQJ_Route_Lan route_lan;
  TQJ_Cli_Params params;
  TQJ_Local_IPS Local_IPS;
  struct {
    TEX_AVG_Summary vpn_recv;
    TEX_AVG_Summary vpn_send;
  } summary;
  struct {
    uint32_t last_notify_id = 0;
  } rt;
  ByteString Error_log_file;
  TQJ_On_Data_Come On_Data_come;
  TQJ_On_Cloud_Text_Cmd on_cloud_text_cmd;

 private:
  std::shared_ptr<IUDP_Socket> net_;
  std::atomic<int32_t> socket_handle_{-1};
  // Set by Idle_Prepare: the owner's idle wait watches the socket, so reads do not wait.
  std::atomic<bool> loop_watches_{false};
  std::atomic<bool> wants_30sec_{true};
  // The owner loop's waker, from Idle_Prepare (under lock_).
  std::shared_ptr<TLoopWaker> loop_waker_;
  // The timer routine's task, and when the client was last started (tick_msec).
  int64_t tick_task_ = 0;
  std::atomic<int64_t> on_since_{0};
  // Due times of peer checks the loop's last plan sleeps through, and those of them
  // stamped in this pass (loop thread, under lock_).
  std::vector<int64_t> planned_checks_;
  std::vector<int64_t> slept_checks_;
  // Learned node addresses (ip, port), newest first.
  std::vector<std::pair<uint32_t, uint32_t>> node_learned_;
  // Send time of the last log-in, which paces the log-in a refusal asks for.
  int64_t at_last_login_ = 0;
  std::atomic<int64_t> oversize_{0};
  std::atomic<int64_t> forged_{0};
  std::atomic<int64_t> refused_cmds_{0};
  std::atomic<int64_t> resets_{0};
  std::atomic<int64_t> ticks_{0};
  std::atomic<int64_t> handled_{0};
  std::atomic<int64_t> frames_too_long_{0};
  std::atomic<int64_t> untrusted_{0};
  std::atomic<int64_t> acks_limited_{0};
  std::atomic<int64_t> hellos_unanswered_{0};
  // The local address the datagram being handled arrived on (receive thread only).
  uint32_t arrival_ip_ = 0;
  // Addresses sent a hello, keep-alive or probe: (ip << 32 | port) to the time; answers
  // per IPv4 address: the address to (second, count).
  std::mutex sent_to_m_;
  std::unordered_map<uint64_t, int64_t> sent_to_;
  std::unordered_map<uint64_t, std::pair<int64_t, int32_t>> ack_rate_;
  std::unordered_map<uint32_t, int64_t> reported_;  // LAN addresses the node passed on, and when
  std::unordered_map<uint32_t, int64_t> heard_;     // addresses of unanswered hellos, and when
  // The receive buffer of a socket without a descriptor: one byte over the wire size, so
  // that a longer datagram shows.
  std::array<uint8_t, TLQN_WIRE_SIZE + 1> rx_{};
  // Reads of a kernel socket (receive thread only): kQJ_Recv_Batch rooms of
  // kSock_Gro_Room bytes (made on first use and left unwritten until a read fills them),
  // the messages of the last read, and the next datagram to hand out of them. The socket
  // takes a segmented run whole (sock_set_udp_gro); its datagrams are handled one at a
  // time, and those a pass has no room left for are the next pass's first.
  std::unique_ptr<uint8_t[]> rx_room_;
  std::array<TSock_Datagram, kQJ_Recv_Batch> rx_msgs_{};
  int32_t rx_count_ = 0;
  int32_t rx_at_ = 0;
  int32_t rx_off_ = 0;
  // The open send batch's datagrams, kQJ_Send_Batch of TLQN_WIRE_SIZE (made on first
  // use); the batch holds batch_m_ while it is open.
  std::mutex batch_m_;
  std::vector<uint8_t> batch_room_;
  // The socket's system refused a segmented message: batches send one message a datagram.
  bool batch_unsegmented_ = false;  // under batch_m_
};

}  // namespace qelt
