/*
 * Numbers, finds and retires TCP session records and gives each one its byte buffers on demand. A
 * record is held twice, in list (creation order, for searches) and in sockets (by number, for
 * direct lookup); add_locked enters it in both, and close_session and clear remove it from both.
 * Methods ending in _locked expect the caller to hold the table's lock. Ephemeral ports are
 * reserved when handed out and rest after the close.
 */
#include "overlay/card/yq_tap_raw_tcp_stacks.h"

#include <algorithm>
#include <limits>

#include "foundation/system/ex_funcs_time.h"
#include "foundation/text/ex_funcs_num.h"

namespace qelt {

// The limit is read once, at first use; changing send_buffer_limit later does not resize the ring.
// A limit of 0 or less still gives a ring of one byte.
TYQ_Ring_mem_buf& TYQ_WLBK_TCP_session::out_buf() {
  if (!out_buf_) out_buf_ = std::make_unique<TYQ_Ring_mem_buf>(std::max(send_buffer_limit, 1));
  return *out_buf_;
}

Tfifo_Mem_stream& TYQ_WLBK_TCP_session::in_buf() {
  if (!in_buf_) in_buf_ = std::make_unique<Tfifo_Mem_stream>(65536);
  return *in_buf_;
}

uint32_t TYQ_WLBK_TCP_session::BytesInFlight() {
  LockGuard g(transport_lock);
  return flight_;
}

// SYN and FIN count one each, as they use up a sequence number: 1,340 bytes with FIN add 1,341,
// and a Sacked segment adds nothing.
void TYQ_WLBK_TCP_session::flight_recount() {
  LockGuard g(transport_lock);
  uint32_t n = 0;
  for (const auto& t : tx_segments)
    if (!t.Sacked) n += t.EndSeq() - t.Seq;
  flight_ = n;
}

uint32_t TYQ_WLBK_TCP_session::ReceiveWindow() {
  // Held runs are not subtracted: each is cut to the window already offered when it comes,
  // so in_buf and they together stay within the limit; subtracting them would pull the
  // window's right edge back with each one held, and the peer's segments already on the
  // way beyond the new edge would be dropped and sent again.
  const int64_t used = in_len();
  // With a limit of 1,048,576 and 1,000,000 bytes unread this offers 48,576. Testing first keeps
  // an overfull buffer from turning into a huge unsigned window.
  return used >= receive_buffer_limit ? 0 : static_cast<uint32_t>(receive_buffer_limit - used);
}

// ---------------------------------------------------------------------------------------

TYQ_WLBK_TCP_sessions::TYQ_WLBK_TCP_sessions() = default;

// Done here rather than left to the base, whose destructor could no longer reach this class's
// Deactivate.
TYQ_WLBK_TCP_sessions::~TYQ_WLBK_TCP_sessions() { SetActive(false); }

void TYQ_WLBK_TCP_sessions::Activate() {
  clear();
  LockGuard g(lock);
  std::fill(port_reuse_after.begin(), port_reuse_after.end(), 0);
  last_socket_id = 0;
  // The cursor is advanced before use, so a start of 0xBFFF hands out 0xC000 first and 0xFFFE
  // hands out 0xFFFF.
  local_port_cursor = static_cast<uint16_t>(rand_int(0xBFFF, 0xFFFE));
}

void TYQ_WLBK_TCP_sessions::Deactivate() { clear(); }

void TYQ_WLBK_TCP_sessions::clear() {
  std::vector<PTCP_Session> gone;  // let go outside the lock
  LockGuard g(lock);
  gone.swap(list);
  // gone still refers to the same records, so emptying the slots destroys none of them under the
  // lock.
  for (auto& s : sockets) s.reset();
}

int32_t TYQ_WLBK_TCP_sessions::count() {
  LockGuard g(lock);
  return static_cast<int32_t>(list.size());
}

// The copy holds its own references, so a pass can walk it while sessions are closed.
std::vector<PTCP_Session> TYQ_WLBK_TCP_sessions::snapshot() {
  LockGuard g(lock);
  return list;
}

int64_t TYQ_WLBK_TCP_sessions::port_rest_until(uint16_t port) {
  LockGuard g(lock);
  // 0 means no restriction, the int64 maximum a port handed out and still in use, anything else
  // the tick at which its rest ends.
  return port_reuse_after[port];
}

uint16_t TYQ_WLBK_TCP_sessions::take_ephemeral_port_locked(int64_t now) {
  // 16,384 tries are one full circle over 0xC000..0xFFFF; after that no port is free and 0 is
  // returned.
  for (int tries = 0; tries < 16384; ++tries) {
    local_port_cursor = local_port_cursor >= 0xFFFF ? kTCP_Ephemeral_First : static_cast<uint16_t>(local_port_cursor + 1);
    if (local_port_cursor < kTCP_Ephemeral_First) local_port_cursor = kTCP_Ephemeral_First;
    const uint16_t p = local_port_cursor;
    if (now < port_reuse_after[p]) continue;
    // A caller may have named this port itself in init_session, which makes no reservation, so the
    // records are checked too.
    if (std::any_of(list.begin(), list.end(), [p](const PTCP_Session& s) { return s->local_port == p; })) continue;
    // Reserved without end until close_session replaces this with a real time.
    port_reuse_after[p] = std::numeric_limits<int64_t>::max();
    return p;
  }
  return 0;
}

// Searches from just past the last number given, so a closed number is reused as late as possible.
// Slots 0..998 are used, and 1,200 probes cover them all; with at most 900 records a slot is
// always found. Taking slot 998 returns 1998 and sends the cursor back to 0.
int32_t TYQ_WLBK_TCP_sessions::take_number_locked() {
  int32_t c = last_socket_id;
  for (int probe = 0; probe < 1200; ++probe) {
    if (c > kTCP_Socket_Cursor_Max) c = 0;
    if (!sockets[static_cast<size_t>(c)]) {
      last_socket_id = static_cast<uint16_t>(c >= kTCP_Socket_Cursor_Max ? 0 : c + 1);
      return c + kTCP_Socket_First;
    }
    ++c;
  }
  return -1;
}

PTCP_Session TYQ_WLBK_TCP_sessions::add_locked(PTCP_Session s) {
  const int32_t n = take_number_locked();
  if (n < 0) return nullptr;
  s->socket = n;
  sockets[static_cast<size_t>(n - kTCP_Socket_First)] = s;
  list.push_back(s);
  return s;
}

PTCP_Session TYQ_WLBK_TCP_sessions::init_session(uint32_t dest_ip, uint16_t dest_port, uint16_t local_port,
                                                 bool create) {
  LockGuard g(lock);
  // An existing record wins even with create set, so create_new_session may return a session
  // already in use.
  for (const auto& s : list)
    if (s->conn_type != 3 && s->dest_ip == dest_ip && s->dest_port == dest_port && s->local_port == local_port)
      return s;
  if (!create || !Active() || static_cast<int32_t>(list.size()) >= kTCP_Max_Records) return nullptr;
  auto s = std::make_shared<TYQ_WLBK_TCP_session>();
  s->dest_ip = dest_ip;
  s->dest_port = dest_port;
  s->local_port = local_port;
  if (local_port == 0) {
    s->local_port = take_ephemeral_port_locked(tick_msec());
    if (s->local_port == 0) return nullptr;
  }
  s->sequ_num_base = static_cast<uint32_t>(rand_int(static_cast<int32_t>(kTCP_ISN_Min), static_cast<int32_t>(kTCP_ISN_Max)));
  return add_locked(std::move(s));
}

PTCP_Session TYQ_WLBK_TCP_sessions::get_session(int32_t number) {
  if (number < kTCP_Socket_First || number >= kTCP_Socket_First + kTCP_Socket_Slots) return nullptr;
  LockGuard g(lock);
  // Number 1999 passes the range check, but its slot is never filled, so it gives null.
  return sockets[static_cast<size_t>(number - kTCP_Socket_First)];
}

int32_t TYQ_WLBK_TCP_sessions::close_session(int32_t number) {
  if (number < kTCP_Socket_First || number >= kTCP_Socket_First + kTCP_Socket_Slots) return -1;
  PTCP_Session gone;  // let go outside the lock
  LockGuard g(lock);
  auto& slot = sockets[static_cast<size_t>(number - kTCP_Socket_First)];
  if (!slot) return -1;
  gone.swap(slot);
  // A port closed at tick 5,000 may be handed out again from 65,000. Listener ports do not rest,
  // so the same port can be listened on again at once.
  if (gone->local_port >= kTCP_Ephemeral_First && gone->conn_type != 3)
    port_reuse_after[gone->local_port] = tick_msec() + kTCP_Port_Rest_Msec;
  std::erase(list, gone);
  return 1;
}

PTCP_Session TYQ_WLBK_TCP_sessions::create_listener(uint16_t port) {
  LockGuard g(lock);
  if (!Active() || static_cast<int32_t>(list.size()) >= kTCP_Max_Records) return nullptr;
  auto s = std::make_shared<TYQ_WLBK_TCP_session>();
  s->local_port = port;
  // Type 3 keeps the record out of init_session, accept_session and half_open, which would
  // otherwise treat it as a connection.
  s->conn_type = 3;
  s->connected = true;
  s->state = kTCP_ESTABLISHED_PASSIVE;
  return add_locked(std::move(s));
}

PTCP_Session TYQ_WLBK_TCP_sessions::find_listener(uint16_t port) {
  LockGuard g(lock);
  for (const auto& s : list)
    if (s->conn_type == 3 && s->local_port == port) return s;
  return nullptr;
}

int32_t TYQ_WLBK_TCP_sessions::accept_session(int32_t listener) {
  LockGuard g(lock);
  for (const auto& s : list) {
    if (s->conn_type != 2 || s->listen_parent != listener || s->accepted) continue;
    if (s->connected || s->state == kTCP_CLOSE_WAIT) {
      // Marked under the same lock as the search, so two callers cannot get one session. Numbers
      // start at 1000, which leaves 0 free to mean none.
      s->accepted = true;
      return s->socket;
    }
  }
  return 0;
}

int32_t TYQ_WLBK_TCP_sessions::half_open(int32_t listener, PTCP_Session* oldest) {
  LockGuard g(lock);
  int32_t n = 0;
  // The list keeps the order records were made in.
  for (const auto& s : list) {
    if (s->conn_type != 2 || s->listen_parent != listener || s->state != kTCP_SYN_RECEIVED) continue;
    // Written only at the first match: with no half-open session, *oldest keeps what the caller
    // put there.
    if (n++ == 0 && oldest) *oldest = s;
  }
  return n;
}

}  // namespace qelt
