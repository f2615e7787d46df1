// The first in-process network card, which the driver base's CreateNew(true) gives and
// nothing else uses: one address, a gateway, 256 neighbour slots numbered by the last octet
// of the address, 200 datagram sockets, no queue for frames whose next hop is unknown, and
// a minimal TCP on the session table of the card's newer TCP (a SYN repeated every 300 ms,
// data sent once, no retransmission, no window tracking). Its classes share their names
// with the newer card's, hence the namespace of its own.
//
// Threads as the newer card's: Write_Data on the receiving thread, Execute and Read_Data on
// the pump, sockets from their users' threads. `lock` guards the neighbour slots, the
// route record and the socket table; the send queue has a lock of its own; the TCP takes
// its own lock around every call (before the card's, never after).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "net/sockets/yq_cli_socket_sync.h"
#include "net/sockets/yq_cli_socket_udp.h"
#include "overlay/card/yq_tap_raw_tcp_stacks.h"
#include "overlay/card/yq_tap_vn_base.h"
#include "overlay/card/yq_tap_vn_virtual_v2.h"

namespace qelt::yq_tap_vn_virtual {

inline constexpr int32_t kMTU = 1300;
inline constexpr int32_t kArp_Slots = 256;
inline constexpr int32_t kSocket_Slots = 201;  // indices 1..200 used
inline constexpr int32_t kFrame_Max = 2048;
inline constexpr int32_t kRead_Max = 2046;
inline constexpr uint16_t kSyn_Window = 26800;
inline constexpr uint16_t kAck_Window = 256;
inline constexpr int32_t kPiece = 1360;
inline constexpr int64_t kSyn_Repeat_Msec = 300;
inline constexpr int32_t kSyn_Tries = 5;
// MSS 1360, window scale 8, SACK permitted, three NOPs: in every SYN and SYN-ACK.
inline constexpr std::array<uint8_t, 12> kSyn_Options{0x02, 0x04, 0x05, 0x50, 0x03, 0x03,
                                                      0x08, 0x04, 0x02, 0x01, 0x01, 0x01};

// Where the console lines go (standard output unless a test catches them).
using TConsole_Sink = std::function<void(std::string_view line)>;

class TYQ_Tap_Drivers_virtual;
class TYQ_VM_TCP_Client;

// The card's datagram socket: sends through the card, takes what the card delivers to its
// port. Reads never wait.
class TYQ_VM_UDP_Client : public TActive_Base_Class, public IUDP_Socket {
 public:
  static constexpr int32_t kMaxDatagram = 3072;
  // What a stalled reader lets pile up before datagrams are dropped.
  static constexpr int64_t kRecvQueueBytes = 4 << 20;

  explicit TYQ_VM_UDP_Client(TYQ_Tap_Drivers_virtual& card) : card_(&card) {}
  ~TYQ_VM_UDP_Client() override { SetActive(false); }

  int32_t Listen_port() const { return FListen_port.load(); }
  void set_Listen_port(int32_t v) { FListen_port.store(v); }
  int32_t Bind_port() const { return FBind_port.load(); }
  void set_Bind_port(int32_t v) { FBind_port.store(v); }
  uint32_t Local_IP() const { return FLocal_IP.load(); }
  void set_Local_IP(uint32_t v) { FLocal_IP.store(v); }
  int32_t SocketHandle() const { return FSocketHandle.load(); }

  // The oldest datagram into buf (one longer than size is dropped): its length, or 0.
  int32_t recv_from(void* buf, int32_t size, uint32_t& ip, uint32_t& port);
  // -1 when off; else the card's send result (len, or 0).
  int32_t send_to(uint32_t ip, int32_t port, const void* data, int32_t len);
  // Called by the card, outside its lock.
  void deliver(uint32_t ip, uint16_t port, const uint8_t* data, int32_t len);

  // IUDP_Socket
  int socketHandle() override { return SocketHandle(); }
  bool Active() override { return TActive_Base_Class::Active(); }
  int32_t bind_port() override { return Bind_port(); }
  int32_t socket_kind() override { return 0; }
  int32_t ReadData(void* Data, int32_t buflen, int32_t timeout_msec, ByteString* from_ip, int32_t* From_port) override;
  int32_t ReadData(void* Data, int32_t buflen, int32_t timeout_msec, uint32_t& from_ip, uint32_t& From_port) override;
  int32_t ReadData(void* Data, int32_t buflen, uint32_t& from_ip, uint32_t& From_port) override;
  int32_t WriteDataTo(std::string_view dest_ip, int32_t dest_port, const void* data, int32_t dlen) override;
  int32_t WriteDataTo(uint32_t dest_ip, int32_t dest_port, const void* data, int32_t dlen) override;
  void reopen_on_port(int32_t port) override;

 protected:
  void Activate() override;
  void Deactivate() override;

 private:
  struct Datagram {
    uint32_t ip;
    uint16_t port;
    std::vector<uint8_t> data;
  };
  // The card the socket came from; the card outlives its sockets' use (it is test-only).
  TYQ_Tap_Drivers_virtual* const card_;
  std::atomic<int32_t> FListen_port{0};
  std::atomic<int32_t> FSocketHandle{-1};
  std::atomic<int32_t> FBind_port{0};
  std::atomic<uint32_t> FLocal_IP{0};
  std::mutex m_;  // guards the queue
  std::deque<Datagram> q_;
  int64_t q_bytes_ = 0;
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

// The minimal TCP: active opens, a SYN-ACK for a SYN to any port, data sent once in
// pieces, acknowledgements with a fixed window, the end at a FIN or RST.
class TYQ_VM_TCP_Base : public TActive_Base_Class {
 public:
  explicit TYQ_VM_TCP_Base(TYQ_Tap_Drivers_virtual* vtap) : vtap_(vtap) {}
  ~TYQ_VM_TCP_Base() override { SetActive(false); }

  // A segment for the card (header included) from src to dst.
  void input(uint32_t src, uint32_t dst, const uint8_t* seg, int32_t len);
  // Repeats due SYNs and fails opens that had their tries.
  void Execute();

  // The hooks: console lines; the connected one then sends "GET / HTTP/1.0\r\n\r\n".
  virtual void on_connected(const PTCP_Session& s);
  virtual void on_peer_closed(const PTCP_Session& s);
  virtual void on_error(const PTCP_Session& s);

  // By session number, -1 for an unknown one.
  int32_t socket_create_cli(uint32_t ip, uint16_t port);
  // Listening and accepting are not offered.
  int32_t socket_create_svr(int32_t /*port*/) { return 0; }
  int32_t socket_accept(int32_t /*listener*/) { return 0; }
  // Bytes read; -1 when nothing is left and the session ended (or is unknown).
  int32_t socket_read(int32_t number, void* buf, int32_t size);
  int32_t socket_read_buf_query(int32_t number, std::string_view pattern, int32_t& available);
  // Sends all of data at once in pieces of 1,360 bytes: len, or -1 outside states 2 and 12.
  int32_t socket_write(int32_t number, const void* data, int32_t len);
  // The state number; -2 for an unknown number.
  int32_t socket_query_state(int32_t number);
  // Frees the session at once: 1, or -1.
  int32_t socket_close(int32_t number);
  std::shared_ptr<TYQ_VM_TCP_Client> create_tcp_client();
  PTCP_Session debug_get_session(int32_t number);
  TYQ_Tap_Drivers_virtual* Vtap() const { return vtap_; }

 protected:
  void Activate() override;
  void Deactivate() override;

 private:
  // Builds the segment and hands it to the card.
  void send(TYQ_WLBK_TCP_session& s, uint32_t seq, uint8_t flags, uint16_t window, const uint8_t* opts,
            int32_t opt_len, const uint8_t* data, int32_t len);
  void send_syn(TYQ_WLBK_TCP_session& s, bool with_ack);
  // Runs the hooks gathered under the lock once it is let go.
  void run_hooks(std::vector<std::function<void()>>& hooks);

  TYQ_Tap_Drivers_virtual* const vtap_;
  std::recursive_mutex m_;
  std::unique_ptr<TYQ_WLBK_TCP_sessions> sessions_;  // under m_
  // An active open and when its SYN is due again (stands for the event bus).
  std::vector<std::pair<int64_t, int32_t>> syn_due_;  // under m_
};

class TYQ_Tap_Drivers_virtual : public TYQ_Tap_Drivers_base {
 public:
  TYQ_Tap_Drivers_virtual();
  ~TYQ_Tap_Drivers_virtual() override;

  void tick_1s(int64_t n) override;
  bool Execute() override;
  // -1 for a malformed frame, otherwise len.
  int32_t Write_Data(const uint8_t* frame, int32_t len) override;
  int32_t Read_Data(const uint8_t*& data, int32_t& len) override;
  int32_t Read_Data_Directly(uint8_t* buf, int32_t size) override;
  void set_ip_address(std::string_view ip, std::string_view mask) override;
  // Only fires the address event (the card holds one address).
  void set_add_ip_address2(int32_t index, std::string_view ip, std::string_view mask) override;
  void set_mac_addr(std::string_view text) override;
  // The gateway that destinations outside the subnet go to.
  void set_gateway(std::string_view ip);

  int32_t get_mtu() const { return kMTU; }
  uint32_t get_local_ip();
  TByte6 local_mac();
  // The neighbour slot (0..255).
  TYQ_ARP_Rec arp_node(int32_t slot);
  TByte6 gw_mac();

  void ping(uint32_t ip, uint8_t type, uint16_t sequence = 0);
  void ping(std::string_view ip, uint8_t type);
  // New, inactive datagram sockets (the card need not be on); a TCP client while on.
  std::shared_ptr<TYQ_VM_UDP_Client> Create_UDP_Client();
  std::shared_ptr<TYQ_VM_UDP_SVR> Create_UDP_SVR(int32_t port);
  std::shared_ptr<TYQ_VM_TCP_Client> Create_TCP_Client();
  // Connects to the self-test endpoint of the overlay's constants, writes
  // "GET /index.html HTTP/1.0\r\n\r\n" and writes the answer's lines to the console:
  // whether an answer came within 10 s.
  bool test_tcp_cli();

  TYQ_VM_TCP_Base& TCP_Base() { return *TCP_Base_; }
  // The console: standard output unless set.
  void set_console(TConsole_Sink sink);
  void console(std::string_view line);

  // Used by the card's sockets and TCP.
  int32_t send_udp_datagram(int32_t index, uint32_t dest_ip, uint16_t dest_port, const uint8_t* data, int32_t len);
  // len when queued, 0 when inactive, too long or the next hop is unknown (dropped).
  int32_t send_tcp_packet(uint32_t dest_ip, const uint8_t* seg, int32_t len);
  int32_t send_frame(const uint8_t* frame, int32_t len);
  bool resolve_next_hop(uint32_t dest, TByte6& mac);
  void send_arp_request(uint32_t ip, const TByte6* target);
  // The socket table: an index (1..200) for the socket on its port, or -1.
  int32_t udp_bind(TYQ_VM_UDP_Client* s, int32_t& port);
  void udp_unbind(int32_t index, const TYQ_VM_UDP_Client* s);

 protected:
  void Activate() override;
  void Deactivate() override;

 private:
  struct RT_Rec {
    ByteString GW_Ip_str;
    ByteString Local_ip_Str;
    uint32_t GW_IP = 0;
    uint32_t local_netmask = 0;
    uint32_t Local_ip = 0;
    TByte6 GW_Mac{};
    TByte6 Local_Mac{};
    int32_t GW_node = -1;  // the gateway's neighbour slot; -1 unset
    bool Link_GW_Only = false;
    uint16_t last_sequ_id = 1;
    uint16_t icmp_last_sequ_id = 1;
  };
  void receive_arp(const uint8_t* frame, int32_t len);
  void echo_reply(const uint8_t* frame, int32_t ihl, int32_t total);
  uint16_t next_ip_id_locked() noexcept;
  // The next IPv4 identification, the card's address and MAC for a frame it builds.
  void next_header(uint16_t& id, uint32_t& src, TByte6& own);
  void arp_refresh();

  std::array<TYQ_ARP_Rec, kArp_Slots> ARP_Nodes{};
  std::array<TYQ_VM_UDP_Client*, kSocket_Slots> bind_udp_client{};
  std::unique_ptr<TYQ_VM_TCP_Base> TCP_Base_;
  RT_Rec RT;
  std::mutex send_m_;  // guards the send queue
  std::deque<std::vector<uint8_t>> tap_Send_buf_list;
  uint8_t EXT_ReadBuf[kFrame_Max] = {};
  std::mutex console_m_;
  TConsole_Sink console_;
};

// The blocking client over the minimal TCP.
class TYQ_VM_TCP_Client : public TActive_Base_Class, public ITCP_Socket {
 public:
  explicit TYQ_VM_TCP_Client(TYQ_VM_TCP_Base& base) : base_(base) {}
  ~TYQ_VM_TCP_Client() override { SetActive(false); }
  // "a.b.c.d:port"; runs the TCP while it waits, up to the time-out (30 s when <= 0).
  bool Connect(std::string_view dest_host, int32_t wait_Timeout_MSec) override;
  int32_t WaitData(void* data, int32_t datalen, int32_t wait_timeout_MSec) override;
  bool WaitForString(std::string_view eol, ByteString& Data) override;
  int32_t WriteData(const void* data, int32_t len) override;
  int32_t WriteString(std::string_view Data) override;
  void Disconnect() override;
  bool Connected() override;
  int32_t Socket() const { return socket_.load(); }

 protected:
  void Activate() override {}
  void Deactivate() override {}

 private:
  TYQ_VM_TCP_Base& base_;
  std::atomic<int32_t> socket_{-1};
};

}  // namespace qelt::yq_tap_vn_virtual
