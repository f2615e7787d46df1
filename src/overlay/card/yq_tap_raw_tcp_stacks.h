// The virtual card's TCP sessions: one record per connection (its transmit and receive
// segment lists and its two byte buffers) and the table that numbers the records, hands
// out ephemeral ports and keeps a closed port resting before it is used again.
//
// Threads: the card's TCP takes its one stack lock around everything it does with these
// records, so the records' own fields need no lock beyond it; `transport_lock` guards the
// segment lists as well for readers outside the stack (statistics). The table holds shared
// references: a record closed and removed while another holder still works on it stays
// valid until that holder lets go.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "foundation/containers/ext_mem_buffers.h"
#include "foundation/containers/ext_mem_fifo.h"
#include "foundation/threads/rlock.h"
#include "foundation/threads/yq_classes_active.h"

namespace qelt {

// Sequence numbers compare modulo 2^32: a is before b when a - b, read as a signed 32-bit
// number, is negative.
constexpr bool seq_before(uint32_t a, uint32_t b) noexcept { return static_cast<int32_t>(a - b) < 0; }
constexpr bool seq_after(uint32_t a, uint32_t b) noexcept { return static_cast<int32_t>(a - b) > 0; }
constexpr bool seq_not_after(uint32_t a, uint32_t b) noexcept { return !seq_after(a, b); }
constexpr bool seq_not_before(uint32_t a, uint32_t b) noexcept { return !seq_before(a, b); }

inline constexpr uint8_t kTCP_FIN = 0x01;
inline constexpr uint8_t kTCP_SYN = 0x02;
inline constexpr uint8_t kTCP_RST = 0x04;
inline constexpr uint8_t kTCP_PSH = 0x08;
inline constexpr uint8_t kTCP_ACK = 0x10;

// Session numbers 1000..1998; lookups take 1000..1999.
inline constexpr int32_t kTCP_Socket_First = 1000;
inline constexpr int32_t kTCP_Socket_Slots = 1000;
inline constexpr int32_t kTCP_Socket_Cursor_Max = 998;
inline constexpr int32_t kTCP_Max_Records = 900;
inline constexpr uint16_t kTCP_Ephemeral_First = 0xC000;
inline constexpr int64_t kTCP_Port_Rest_Msec = 60'000;
// Half-open sessions one listener keeps: a new SYN beyond it replaces the oldest, so a
// flood of SYNs from addresses that never answer cannot lock real clients out (RFC 4987).
inline constexpr int32_t kTCP_Half_Open_Max = 64;
inline constexpr uint32_t kTCP_ISN_Min = 999'999;
inline constexpr uint32_t kTCP_ISN_Max = 0x2FFFFFFF;

// State numbers.
inline constexpr int32_t kTCP_SYN_SENT = 1;
inline constexpr int32_t kTCP_ESTABLISHED_ACTIVE = 2;
inline constexpr int32_t kTCP_OPEN_FAILED = 3;
inline constexpr int32_t kTCP_CLOSED_ACTIVE = 4;
inline constexpr int32_t kTCP_SYN_RECEIVED = 11;
inline constexpr int32_t kTCP_ESTABLISHED_PASSIVE = 12;
inline constexpr int32_t kTCP_CLOSED_PASSIVE = 14;
inline constexpr int32_t kTCP_FIN_WAIT_1 = 20;
inline constexpr int32_t kTCP_CLOSE_WAIT = 21;
inline constexpr int32_t kTCP_FIN_WAIT_2 = 22;
inline constexpr int32_t kTCP_LAST_ACK = 23;
inline constexpr int32_t kTCP_TIME_WAIT = 24;

// One segment sent and not yet fully acknowledged.
struct TYQ_TCP_TX_Segment {
  uint32_t Seq = 0;
  uint8_t Flags = 0;
  std::vector<uint8_t> Data;
  int64_t SentAt = 0;
  uint32_t RTO = 0;
  int32_t Retries = 0;
  bool RTTValid = false;
  bool Sacked = false;
  bool SackRetransmitted = false;
  uint32_t EndSeq() const noexcept {
    return Seq + static_cast<uint32_t>(Data.size()) + ((Flags & kTCP_SYN) ? 1u : 0u) + ((Flags & kTCP_FIN) ? 1u : 0u);
  }
};

// Received ahead of rcv_nxt, held until the gap before it is filled. Held runs never
// overlap or touch: what arrives is cut to the bytes not held yet and joined to the runs it
// meets, so a peer repeating or interleaving segments costs no more than the bytes it fills.
// A deque: a run grows at either end, one segment at a time.
struct TYQ_TCP_RX_Segment {
  uint32_t Seq = 0;
  std::deque<uint8_t> Data;
  bool Fin = false;
  uint32_t EndSeq() const noexcept { return Seq + static_cast<uint32_t>(Data.size()) + (Fin ? 1u : 0u); }
};

// Orders sequence numbers modulo 2^32; consistent for keys within half the number space,
// as held runs are (they lie inside the receive window).
struct TSeq_Less {
  bool operator()(uint32_t a, uint32_t b) const noexcept { return seq_before(a, b); }
};

// At most this many separate runs are held; past it the highest goes (the peer sends it
// again), so a peer scattering single bytes over the window cannot make thousands.
inline constexpr size_t kTCP_Held_Runs_Max = 256;

struct TYQ_TCP_Option {
  uint16_t max_seg_size = 0;
  bool SACK = false;
  int32_t window_scale = 1;
  int64_t timeStamp = 0;
};

class TYQ_WLBK_TCP_session {
 public:
  TYQ_WLBK_TCP_session() = default;
  TYQ_WLBK_TCP_session(const TYQ_WLBK_TCP_session&) = delete;
  TYQ_WLBK_TCP_session& operator=(const TYQ_WLBK_TCP_session&) = delete;

  uint32_t local_ip = 0;
  uint32_t dest_ip = 0;
  uint16_t local_port = 0;
  uint16_t dest_port = 0;
  uint32_t session_id = 0;
  uint32_t remote_sequ_num_base = 0;
  uint32_t current_ack_sequ = 0;
  uint32_t current_sequ = 0;
  uint32_t sequ_num_base = 0;
  TYQ_TCP_Option tcp_option;
  uint32_t snd_una = 0;
  uint32_t snd_nxt = 0;
  uint32_t rcv_nxt = 0;
  uint32_t snd_wnd = 65535;
  // The segment that last set snd_wnd (its sequence and acknowledgement numbers): an older
  // one, reordered on the way, does not set it back.
  uint32_t snd_wl1 = 0;
  uint32_t snd_wl2 = 0;
  // The largest window the peer has offered: acknowledgements further back than this
  // behind snd_una cannot be the peer's.
  uint32_t max_snd_wnd = 0;
  uint32_t cwnd = 13400;
  uint32_t ssthresh = 0x100000;
  uint16_t local_mss = 1340;
  uint16_t peer_mss = 1340;
  uint8_t local_window_scale = 4;
  uint8_t peer_window_scale = 0;
  bool peer_window_scale_present = false;
  bool window_scale_negotiated = false;
  uint32_t srtt_msec = 0;
  uint32_t rttvar_msec = 0;
  uint32_t rto_msec = 1000;
  uint32_t duplicate_ack_count = 0;
  uint32_t retransmit_count = 0;
  uint32_t sack_retransmit_count = 0;
  uint32_t sack_highest = 0;
  uint32_t sack_recovery_point = 0;
  uint32_t sack_recent_left = 0;
  uint32_t sack_recent_right = 0;
  bool sack_recovery_active = false;
  bool sack_recent_valid = false;
  int64_t last_activity_msec = 0;
  int64_t last_ack_msec = 0;
  int64_t zero_window_probe_msec = 0;
  int64_t out_of_window_ack_msec = 0;  // when an empty segment outside the window was last answered
  bool delayed_ack_pending = false;
  uint8_t delayed_ack_segments = 0;
  int64_t delayed_ack_deadline_msec = 0;
  RecursiveLock transport_lock;
  // A deque: acknowledgements take from the front of thousands of segments in flight.
  std::deque<TYQ_TCP_TX_Segment> tx_segments;
  // Held runs by their first sequence number, and the payload bytes they hold together.
  std::map<uint32_t, TYQ_TCP_RX_Segment, TSeq_Less> rx_segments;
  uint32_t rx_held_bytes = 0;
  int32_t receive_buffer_limit = 0x100000;
  int32_t send_buffer_limit = 0x100000;
  int32_t listen_parent = -1;
  bool accepted = false;
  bool closing = false;
  bool fin_queued = false;
  bool peer_fin = false;
  // End of TIME-WAIT; for a closed session in FIN-WAIT-2, when it is given up.
  int64_t time_wait_until_msec = 0;
  int32_t socket = 0;
  struct { int32_t check_connect_count = 0; } cli_connections;
  bool connected = false;
  int32_t conn_type = 0;  // 1 active open, 2 opened by a listener, 3 listener
  int32_t state = 0;
  struct { uint32_t recv_pkt_count = 0; uint32_t send_pkt_count = 0; } RT;

  // Bytes the user wrote, not yet segmented, and in-order bytes not yet read. Made when
  // the session first carries data (a listener never does), so 900 idle records do not
  // each reserve a megabyte.
  TYQ_Ring_mem_buf& out_buf();
  Tfifo_Mem_stream& in_buf();
  int32_t out_len() const { return out_buf_ ? out_buf_->DataLength() : 0; }
  int32_t in_len() const { return in_buf_ ? in_buf_->DataLength() : 0; }

  // Sum of EndSeq - Seq over transmit segments not marked Sacked. Kept as a running sum
  // under transport_lock by whoever changes tx_segments or a Sacked mark (flight_add,
  // flight_recount), so the output step does not walk thousands of segments per call.
  uint32_t BytesInFlight();
  void flight_add(int64_t delta) { flight_ = static_cast<uint32_t>(static_cast<int64_t>(flight_) + delta); }
  void flight_recount();
  // What the receive buffer still takes: the limit less what in_buf holds, 0 when it
  // reaches it. Held runs are cut to this window as they come, so in_buf and they together
  // stay within the limit while the window's right edge never moves back.
  uint32_t ReceiveWindow();

 private:
  uint32_t flight_ = 0;  // under transport_lock
  std::unique_ptr<TYQ_Ring_mem_buf> out_buf_;
  std::unique_ptr<Tfifo_Mem_stream> in_buf_;
};

using PTCP_Session = std::shared_ptr<TYQ_WLBK_TCP_session>;

// The session table: records, their numbers and the local ports in use or resting.
class TYQ_WLBK_TCP_sessions : public TActive_Base_Class {
 public:
  TYQ_WLBK_TCP_sessions();
  ~TYQ_WLBK_TCP_sessions() override;

  // The record with exactly these three values (listeners never match); with create, a
  // new one when absent and the table holds fewer than 900 records (local port 0: an
  // ephemeral one). Null otherwise.
  PTCP_Session init_session(uint32_t dest_ip, uint16_t dest_port, uint16_t local_port, bool create);
  PTCP_Session create_new_session(uint32_t dest_ip, uint16_t dest_port, uint16_t local_port) {
    return init_session(dest_ip, dest_port, local_port, true);
  }
  PTCP_Session get_session(int32_t number);
  // Removes the record and lets go of the table's reference; its local port rests 60 s
  // when ephemeral. 1, or -1 for an unknown number.
  int32_t close_session(int32_t number);
  // A listener record on port, or null when the table is full.
  PTCP_Session create_listener(uint16_t port);
  PTCP_Session find_listener(uint16_t port);
  // The first session the listener made that is connected (or already has the peer's FIN
  // and its data) and not yet accepted, marked accepted: its number, or 0.
  int32_t accept_session(int32_t listener);
  // How many sessions the listener made are still half open (SYN-RECEIVED), and the one
  // of them made first (null when none).
  int32_t half_open(int32_t listener, PTCP_Session* oldest);
  void clear();
  void Execute() {}
  int32_t count();
  // Every record, for the stack's passes.
  std::vector<PTCP_Session> snapshot();
  // The earliest time the port may be handed out again.
  int64_t port_rest_until(uint16_t port);

 protected:
  void Activate() override;
  void Deactivate() override;

 private:
  uint16_t take_ephemeral_port_locked(int64_t now);
  int32_t take_number_locked();
  PTCP_Session add_locked(PTCP_Session s);

  std::vector<PTCP_Session> list;
  RecursiveLock lock;
  uint16_t last_socket_id = 0;
  uint16_t local_port_cursor = 0;
  std::vector<int64_t> port_reuse_after = std::vector<int64_t>(65536, 0);
  std::array<PTCP_Session, kTCP_Socket_Slots> sockets;
};

}  // namespace qelt
