// The card's TCP: sessions, segments, states, acknowledgements and retransmission.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>
#include <typeinfo>

#include "foundation/bytes/byte_order.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/text/ex_funcs_num.h"
#include "foundation/threads/guarded_call.h"
#include "foundation/threads/threadfunc.h"
#include "net/sockets/yq_socket_basefunc.h"
#include "overlay/card/yq_tap_vn_virtual_v2.h"
#include "overlay/vpn/overlay_constants.h"

namespace qelt {

namespace {

void vtcp_put16(uint8_t* p, uint16_t v) noexcept {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void vtcp_put32(uint8_t* p, uint32_t v) noexcept {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint16_t vtcp_get16(const uint8_t* p) noexcept { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t vtcp_get32(const uint8_t* p) noexcept {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

bool vtcp_synchronized(int32_t state) noexcept {
  return state == kTCP_ESTABLISHED_ACTIVE || state == kTCP_ESTABLISHED_PASSIVE ||
         (state >= kTCP_FIN_WAIT_1 && state <= kTCP_TIME_WAIT);
}

// Calls f(kind, option start, length) for each option of the header up to the end of the
// list; NOPs are skipped, and an option whose length byte is missing, below 2 or past the
// header ends the walk.
template <class F>
void vtcp_each_option(const TVTap_TCP_Seg& v, F f) {
  const uint8_t* o = v.opts;
  int32_t i = 0;
  while (i < v.opt_len) {
    const uint8_t kind = o[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= v.opt_len) break;
    const int32_t l = o[i + 1];
    if (l < 2 || i + l > v.opt_len) break;
    f(kind, o + i, l);
    i += l;
  }
}


// Appends a held run's bytes from skip on to the receive buffer.
void vtcp_write_deque(Tfifo_Mem_stream& to, const std::deque<uint8_t>& d, uint32_t skip) {
  uint8_t buf[4096];
  auto it = d.begin() + static_cast<std::ptrdiff_t>(skip);
  while (it != d.end()) {
    const size_t n = std::min<size_t>(sizeof buf, static_cast<size_t>(d.end() - it));
    std::copy_n(it, n, buf);
    to.Write(buf, static_cast<int32_t>(n));
    it += static_cast<std::ptrdiff_t>(n);
  }
}

// Holds [seq, seq + len) (inside the window, after rcv_nxt) with its FIN. Only the bytes no
// run holds yet are stored; runs the segment touches become one, the smaller one's bytes
// moved into the larger, so each byte moves O(log n) times however the peer orders its
// segments. Under transport_lock.
void vtcp_hold(TYQ_WLBK_TCP_session& s, uint32_t seq, const uint8_t* data, int32_t len, bool fin) {
  auto& rx = s.rx_segments;
  const uint32_t a = seq, b = seq + static_cast<uint32_t>(len);
  if (!rx.empty()) {
    const TYQ_TCP_RX_Segment& last = std::prev(rx.end())->second;
    const uint32_t last_end = last.Seq + static_cast<uint32_t>(last.Data.size());
    // Nothing follows a FIN the peer sent already; a FIN before held data is not its end.
    if (last.Fin && seq_after(b, last_end)) return;
    if (fin && seq_after(last_end, b)) fin = false;
  }
  const auto end_of = [](const TYQ_TCP_RX_Segment& r) { return r.Seq + static_cast<uint32_t>(r.Data.size()); };
  const auto bytes = [&](uint32_t from, uint32_t to) {
    return std::make_pair(data + (from - a), data + (to - a));
  };
  using It = decltype(rx.begin());
  const auto rekey = [&rx](It it, uint32_t key) {
    auto nh = rx.extract(it);
    nh.key() = key;
    nh.mapped().Seq = key;
    return rx.insert(std::move(nh)).position;
  };
  It run = rx.end();  // the run that ends at cur, once there is one
  uint32_t cur = a;   // the bytes before cur are held
  It next = rx.upper_bound(a);
  if (next != rx.begin()) {
    const It before = std::prev(next);
    if (seq_not_before(end_of(before->second), a)) {
      run = before;
      cur = std::max(cur, end_of(before->second), TSeq_Less{});
    }
  }
  for (;;) {
    const bool meets = next != rx.end() && seq_not_after(next->first, b);
    const uint32_t upto = meets ? next->first : b;
    bool joined = false;
    if (seq_before(cur, upto)) {
      const auto [p, q] = bytes(cur, upto);
      if (run != rx.end()) {
        run->second.Data.insert(run->second.Data.end(), p, q);
      } else if (meets) {
        // In front of the next run: it grows at its front instead of being copied.
        next->second.Data.insert(next->second.Data.begin(), p, q);
        run = rekey(next, cur);
        next = std::next(run);
        joined = true;
      } else {
        TYQ_TCP_RX_Segment r;
        r.Seq = cur;
        r.Data.assign(p, q);
        run = rx.emplace(cur, std::move(r)).first;
        next = std::next(run);
      }
      s.rx_held_bytes += upto - cur;
      cur = upto;
    }
    if (!meets) break;
    if (!joined) {
      if (run == rx.end()) {
        run = next;
      } else {
        // Two runs become one: the smaller one's bytes go to the larger.
        TYQ_TCP_RX_Segment& l = run->second;
        TYQ_TCP_RX_Segment& r = next->second;
        if (l.Data.size() >= r.Data.size()) {
          l.Data.insert(l.Data.end(), r.Data.begin(), r.Data.end());
          l.Fin = r.Fin;
          rx.erase(next);
        } else {
          r.Data.insert(r.Data.begin(), l.Data.begin(), l.Data.end());
          const uint32_t key = l.Seq;
          rx.erase(run);
          run = rekey(next, key);
        }
      }
      next = std::next(run);
    }
    cur = std::max(cur, end_of(run->second), TSeq_Less{});
    if (seq_not_before(cur, b)) break;
  }
  if (fin && run != rx.end() && end_of(run->second) == b && std::next(run) == rx.end()) run->second.Fin = true;
  if (fin && run == rx.end() && len == 0) {
    TYQ_TCP_RX_Segment r;
    r.Seq = a;
    r.Fin = true;
    rx.emplace(a, std::move(r));
  }
  while (rx.size() > kTCP_Held_Runs_Max) {
    const auto top = std::prev(rx.end());
    s.rx_held_bytes -= static_cast<uint32_t>(top->second.Data.size());
    rx.erase(top);
  }
}
}  // namespace

bool vtap_tcp_parse(const uint8_t* seg, int32_t len, TVTap_TCP_Seg& out) noexcept {
  if (seg == nullptr || len < 20) return false;
  const int32_t hlen = (seg[12] >> 4) * 4;
  if (hlen < 20 || hlen > len) return false;
  out.sport = vtcp_get16(seg);
  out.dport = vtcp_get16(seg + 2);
  out.seq = vtcp_get32(seg + 4);
  out.ack = vtcp_get32(seg + 8);
  out.flags = seg[13];
  out.window = vtcp_get16(seg + 14);
  out.urgent = vtcp_get16(seg + 18);
  out.opts = seg + 20;
  out.opt_len = hlen - 20;
  out.data = seg + hlen;
  out.len = len - hlen;
  return true;
}

// The stack lock for one call; hooks posted meanwhile run once the outermost call has let
// go of it.
class TYQ_VM_TCP_Base::Section {
 public:
  explicit Section(TYQ_VM_TCP_Base& b) : b_(b) { b_.enter_section(); }
  ~Section() { b_.leave_section(); }
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;

 private:
  TYQ_VM_TCP_Base& b_;
};

namespace {
// The run of input the calling thread has open (Write_Batch), and whether it holds the
// stack lock for it yet: per thread, as the lock is.
struct VTcpBatch {
  const void* base = nullptr;
  bool held = false;
};
thread_local VTcpBatch t_vtcp_batch;
}  // namespace

TYQ_VM_TCP_Base::TYQ_VM_TCP_Base(TYQ_Tap_Drivers_virtual* vtap) : vtap_(vtap) {}

void TYQ_VM_TCP_Base::input_batch(bool on) {
  VTcpBatch& b = t_vtcp_batch;
  if (on) {
    if (b.base == nullptr) b.base = this;
    return;
  }
  if (b.base != this) return;
  const bool held = b.held;
  b = VTcpBatch{};
  // The run's own hold ends like a section: hooks posted during it run after the lock.
  if (held) leave_section();
}

void TYQ_VM_TCP_Base::enter_section() {
  stack_lock_.lock();
  ++depth_;
}

void TYQ_VM_TCP_Base::leave_section() {
  std::vector<std::function<void()>> run;
  if (--depth_ == 0) run.swap(hooks_);
  stack_lock_.unlock();
  for (auto& f : run) guarded_call("TYQ_VM_TCP_Base.hook", f);
}

TYQ_VM_TCP_Base::~TYQ_VM_TCP_Base() { SetActive(false); }

void TYQ_VM_TCP_Base::Activate() {
  Section sec(*this);
  sessions_ = std::make_unique<TYQ_WLBK_TCP_sessions>();
  sessions_->SetActive(true);
  rechecks_.clear();
}

void TYQ_VM_TCP_Base::Deactivate() {
  std::unique_ptr<TYQ_WLBK_TCP_sessions> gone;
  {
    Section sec(*this);
    gone.swap(sessions_);
    rechecks_.clear();
  }
  // Records still held by a caller stay alive with that caller.
  if (gone) gone->SetActive(false);
}

void TYQ_VM_TCP_Base::post_hook(std::function<void()> f) { hooks_.push_back(std::move(f)); }

int32_t TYQ_VM_TCP_Base::session_count() {
  Section sec(*this);
  return sessions_ ? sessions_->count() : 0;
}

uint16_t TYQ_VM_TCP_Base::mss_from_mtu() {
  const int32_t mtu = vtap_ ? vtap_->get_mtu() : kVTap_MTU_Max;
  return static_cast<uint16_t>(std::clamp(mtu - 40, 256, 1340));
}

int32_t TYQ_VM_TCP_Base::send_ip_packet(uint32_t dest_ip, const uint8_t* seg, int32_t len) {
  if (vtap_ == nullptr) return -1;
  return vtap_->send_tcp_packet(dest_ip, seg, len);
}

// ---------------------------------------------------------------------------------------
// Building and sending

int32_t TYQ_VM_TCP_Base::send_segment(TYQ_WLBK_TCP_session& s, uint32_t seq, uint8_t flags, const uint8_t* data,
                                      int32_t len) {
  if (len < 0 || len > s.peer_mss || (len > 0 && data == nullptr)) return -1;
  uint8_t b[kVTap_TCP_Seg_Buf];
  int32_t opt = 0;
  if (flags & kTCP_SYN) {
    uint8_t* o = b + 20;
    o[0] = 2;
    o[1] = 4;
    vtcp_put16(o + 2, s.local_mss);
    o[4] = 3;
    o[5] = 3;
    o[6] = s.local_window_scale;
    o[7] = 4;
    o[8] = 2;
    o[9] = o[10] = o[11] = 1;
    opt = kVTap_TCP_Syn_Options;
  } else if ((flags & kTCP_ACK) && len == 0) {
    opt = build_sack_option(s, b + 20, 40);
  }
  const int32_t hlen = 20 + opt;
  if (hlen % 4 != 0 || hlen + len > kVTap_TCP_Seg_Buf) return -1;
  uint32_t wnd = s.ReceiveWindow();
  if (s.window_scale_negotiated && !(flags & kTCP_SYN)) wnd >>= s.local_window_scale;
  wnd = std::min<uint32_t>(wnd, 65535);
  vtcp_put16(b, s.local_port);
  vtcp_put16(b + 2, s.dest_port);
  vtcp_put32(b + 4, seq);
  vtcp_put32(b + 8, s.rcv_nxt);
  b[12] = static_cast<uint8_t>((hlen / 4) << 4);
  b[13] = flags;
  vtcp_put16(b + 14, static_cast<uint16_t>(wnd));
  vtcp_put16(b + 16, 0);  // the card fills the checksum in
  vtcp_put16(b + 18, 0);
  if (len > 0) std::memcpy(b + hlen, data, static_cast<size_t>(len));
  const int32_t r = send_ip_packet(s.dest_ip, b, hlen + len);
  if (r < 0) return r;
  const int64_t now = tick_msec();
  ++s.RT.send_pkt_count;
  s.last_activity_msec = now;
  if (flags & kTCP_ACK) {
    s.delayed_ack_pending = false;
    s.delayed_ack_segments = 0;
    s.delayed_ack_deadline_msec = 0;
    s.last_ack_msec = now;
  }
  return r;
}

int32_t TYQ_VM_TCP_Base::queue_segment(TYQ_WLBK_TCP_session& s, uint8_t flags, const uint8_t* data, int32_t len) {
  if (len < 0 || len > s.peer_mss) return -1;
  TYQ_TCP_TX_Segment t;
  t.Flags = flags;
  if (len > 0) t.Data.assign(data, data + len);
  t.RTO = s.rto_msec == 0 ? 500 : s.rto_msec;
  t.RTTValid = true;
  t.SentAt = tick_msec();
  uint32_t seq = 0;
  {
    LockGuard g(s.transport_lock);
    t.Seq = s.snd_nxt;
    seq = t.Seq;
    s.snd_nxt = t.EndSeq();
    s.current_sequ = s.snd_nxt;
    s.flight_add(t.EndSeq() - t.Seq);
    s.tx_segments.push_back(std::move(t));
  }
  return send_segment(s, seq, flags, data, len);
}

void TYQ_VM_TCP_Base::send_ack(TYQ_WLBK_TCP_session& s) { send_segment(s, s.snd_nxt, kTCP_ACK, nullptr, 0); }

void TYQ_VM_TCP_Base::send_fin(TYQ_WLBK_TCP_session& s) {
  if (s.fin_queued) return;
  s.fin_queued = true;
  s.state = (s.peer_fin || s.state == kTCP_CLOSE_WAIT) ? kTCP_LAST_ACK : kTCP_FIN_WAIT_1;
  queue_segment(s, kTCP_FIN | kTCP_ACK, nullptr, 0);
}

void TYQ_VM_TCP_Base::abort_session(const PTCP_Session& s, int32_t code) {
  s->connected = false;
  {
    // Nothing of a dead session is sent again or delivered later.
    LockGuard g(s->transport_lock);
    s->tx_segments.clear();
    s->flight_recount();
    s->rx_segments.clear();
  }
  s->delayed_ack_pending = false;
  if (s->conn_type == 1) {
    s->state = s->state == kTCP_SYN_SENT ? kTCP_OPEN_FAILED : kTCP_CLOSED_ACTIVE;
    post_hook([this, s, code] { on_error(s, code); });
  } else {
    s->state = kTCP_CLOSED_PASSIVE;
    // Nobody holds the number of a session never accepted: it goes with the next pass.
    if (!s->accepted) s->closing = true;
  }
}

void TYQ_VM_TCP_Base::output_step(const PTCP_Session& sp) {
  TYQ_WLBK_TCP_session& s = *sp;
  if (!may_send(s)) return;
  const int64_t now = tick_msec();
  if (s.snd_wnd != 0 || s.out_len() == 0) {
    if (s.snd_wnd != 0) s.zero_window_probe_msec = 0;
    uint8_t buf[kVTap_TCP_Seg_Buf];
    // Taken once: what this loop queues is added as it goes, so a window of thousands of
    // segments is not summed again for each new one.
    uint32_t flight = s.BytesInFlight();
    for (;;) {
      const uint32_t usable = std::min(s.snd_wnd, s.cwnd);
      if (flight >= usable) break;
      // SACKed bytes leave the flight but still sit in the peer's window: nothing goes past
      // its right edge, snd_una + snd_wnd.
      const uint32_t sent = s.snd_nxt - s.snd_una;
      if (sent >= s.snd_wnd) break;
      const int32_t n = static_cast<int32_t>(std::min<uint32_t>(
          {usable - flight, s.snd_wnd - sent, s.peer_mss, static_cast<uint32_t>(s.out_len())}));
      if (n <= 0) break;
      // A piece cut short by the windows while data is in flight waits for the next ACK:
      // cwnd grows by odd amounts (the SYN counts one byte, avoidance adds mss * mss /
      // cwnd), and sending each such sliver would cut the stream into segments of a few
      // bytes that cost a frame each and shift every later boundary.
      if (flight > 0 && static_cast<uint32_t>(n) < s.peer_mss && n < s.out_len()) break;
      const int32_t got = s.out_buf().Read_And_Remove(buf, n);
      if (got <= 0) break;
      queue_segment(s, kTCP_PSH | kTCP_ACK, buf, got);
      flight += static_cast<uint32_t>(got);
    }
    if (s.closing && !s.fin_queued && s.out_len() == 0) send_fin(s);
  } else {
    zero_window_probe(s, now);
  }
}

void TYQ_VM_TCP_Base::zero_window_probe(TYQ_WLBK_TCP_session& s, int64_t now) {
  if (s.zero_window_probe_msec == 0) {
    s.zero_window_probe_msec = now;  // the first probe is one interval after the window closed
    return;
  }
  if (now - s.zero_window_probe_msec < std::max<int64_t>(s.rto_msec, 1000)) return;
  s.zero_window_probe_msec = now;
  TYQ_TCP_TX_Segment first;
  bool outstanding = false;
  {
    LockGuard g(s.transport_lock);
    if (!s.tx_segments.empty()) {
      outstanding = true;
      first = s.tx_segments.front();
    }
  }
  if (outstanding) {
    if (!first.Data.empty()) send_segment(s, first.Seq, kTCP_PSH | kTCP_ACK, first.Data.data(), 1);
    return;
  }
  uint8_t one = 0;
  if (s.out_buf().Read_And_Remove(&one, 1) == 1) queue_segment(s, kTCP_PSH | kTCP_ACK, &one, 1);
}

void TYQ_VM_TCP_Base::delayed_ack_check(TYQ_WLBK_TCP_session& s, int64_t now) {
  if (s.delayed_ack_pending && now >= s.delayed_ack_deadline_msec) send_ack(s);
}

void TYQ_VM_TCP_Base::ack_rule(TYQ_WLBK_TCP_session& s, bool immediate, int64_t now) {
  if (!s.delayed_ack_pending) {
    s.delayed_ack_pending = true;
    s.delayed_ack_segments = 0;
    s.delayed_ack_deadline_msec = now + kVTap_TCP_Delayed_Ack_Msec;
  }
  if (s.delayed_ack_segments < 255) ++s.delayed_ack_segments;
  if (immediate || s.delayed_ack_segments > 1) send_ack(s);
}

// ---------------------------------------------------------------------------------------
// Input

void TYQ_VM_TCP_Base::tcp_input(const uint8_t* frame, int32_t frame_len, int32_t ip_off, int32_t ip_hlen,
                                const uint8_t* seg, int32_t seg_len, bool sum_known) {
  if (!Active() || frame == nullptr || ip_off < 0 || ip_hlen < 20 || ip_off + 20 > frame_len) return;
  TVTap_TCP_Seg v;
  if (!vtap_tcp_parse(seg, seg_len, v)) return;
  // A segment damaged on the way is dropped as if it never came: the peer sends it again.
  // Taken, a flipped bit would become data, a sequence number or a reset.
  if (!sum_known && vtap_tcp_checksum(frame + ip_off + 12, seg, seg_len) != 0) return;
  const uint32_t src = load_le32_unchecked(frame + ip_off + 12);
  const uint32_t dst = load_le32_unchecked(frame + ip_off + 16);
  if (VTcpBatch& b = t_vtcp_batch; b.base == this && !b.held) {
    enter_section();
    b.held = true;
  }
  Section sec(*this);
  if (!sessions_) return;
  const int64_t now = tick_msec();
  if ((v.flags & kTCP_SYN) && !(v.flags & kTCP_ACK)) {
    if (!(v.flags & kTCP_RST)) take_syn(src, dst, v, now);
    return;
  }
  PTCP_Session s = sessions_->init_session(src, v.sport, v.dport, false);
  if (!s) return;
  s->last_activity_msec = now;
  if (v.flags & kTCP_RST) {
    take_rst(s, v);
    return;
  }
  // A session that failed or was closed takes nothing more.
  if (s->state == kTCP_OPEN_FAILED || s->state == kTCP_CLOSED_ACTIVE || s->state == kTCP_CLOSED_PASSIVE) return;
  const bool syn = (v.flags & kTCP_SYN) != 0;
  const bool fin = (v.flags & kTCP_FIN) != 0;
  // A segment whose sequence numbers lie outside the receive window is answered with an
  // acknowledgement and goes no further: its acknowledgement and window could be a blind
  // guess or an old duplicate. Data is always answered; an empty segment (a zero-window
  // probe or keep-alive sits one byte before rcv_nxt) at most twice a second.
  if (!syn && vtcp_synchronized(s->state) &&
      !seq_acceptable(*s, v.seq, static_cast<uint32_t>(v.len) + (fin ? 1u : 0u))) {
    if (v.len > 0 || fin) {
      send_ack(*s);
    } else {
      limited_ack(*s, now);
    }
    return;
  }
  if (v.flags & kTCP_ACK) {
    // An acknowledgement of what was never sent, or of more than a window back, is not the
    // peer's: a challenge ACK tells a real peer where we stand, and the segment is dropped.
    if (!ack_acceptable(*s, v.ack)) {
      if (s->state != kTCP_SYN_SENT) limited_ack(*s, now);
      return;
    }
  }
  if (syn) read_options(*s, v);
  // The acknowledgement that completes a passive open already carries a scaled window.
  if (!syn && s->state == kTCP_SYN_RECEIVED && (v.flags & kTCP_ACK) && v.ack == s->snd_nxt)
    s->window_scale_negotiated = s->peer_window_scale_present;
  if (v.flags & kTCP_ACK) {
    read_sack_blocks(*s, v);
    const bool pure = v.len == 0 && !(v.flags & (kTCP_SYN | kTCP_FIN));
    process_ack(s, v.seq, v.ack, v.window, syn, pure);
  }
  if (syn) {
    if (s->state == kTCP_SYN_SENT) {
      if (v.ack != s->snd_nxt) return;
      s->remote_sequ_num_base = v.seq;
      s->rcv_nxt = v.seq + 1;
      s->current_ack_sequ = s->rcv_nxt;
      s->connected = true;
      s->state = kTCP_ESTABLISHED_ACTIVE;
      s->window_scale_negotiated = s->peer_window_scale_present;
      send_ack(*s);
      post_hook([this, s] { on_connected(s); });
    } else {
      // A SYN-ACK again (ours was lost): acknowledge it once more.
      if (vtcp_synchronized(s->state)) send_ack(*s);
      return;
    }
  } else if (s->state == kTCP_SYN_RECEIVED) {
    if (!(v.flags & kTCP_ACK) || v.ack != s->snd_nxt) return;
    s->connected = true;
    s->state = kTCP_ESTABLISHED_PASSIVE;
    s->window_scale_negotiated = s->peer_window_scale_present;
  } else if (s->state == kTCP_SYN_SENT) {
    return;
  }
  if ((v.len > 0 || fin) && vtcp_synchronized(s->state)) {
    const uint32_t seq = v.seq + (syn ? 1u : 0u);
    const bool immediate = data_step(s, seq, v.data, v.len, fin, now);
    ack_rule(*s, immediate, now);
  }
  if (may_send(*s)) output_step(s);
}

bool TYQ_VM_TCP_Base::acceptable_empty(TYQ_WLBK_TCP_session& s, uint32_t seq) {
  const uint32_t wnd = s.ReceiveWindow();
  if (wnd == 0) return seq == s.rcv_nxt;
  return seq_not_before(seq, s.rcv_nxt) && seq_before(seq, s.rcv_nxt + wnd);
}

bool TYQ_VM_TCP_Base::seq_acceptable(TYQ_WLBK_TCP_session& s, uint32_t seq, uint32_t len) {
  if (len == 0) return acceptable_empty(s, seq);
  const uint32_t wnd = s.ReceiveWindow();
  // A closed window takes no data, but the acknowledgement a segment at rcv_nxt carries
  // still counts.
  if (wnd == 0) return seq == s.rcv_nxt;
  const uint32_t last = seq + len - 1;
  const auto inside = [&](uint32_t x) { return seq_not_before(x, s.rcv_nxt) && seq_before(x, s.rcv_nxt + wnd); };
  // A segment reaching from before rcv_nxt to beyond the window holds all of it.
  return inside(seq) || inside(last) || (seq_before(seq, s.rcv_nxt) && seq_not_before(last, s.rcv_nxt + wnd));
}

bool TYQ_VM_TCP_Base::ack_acceptable(const TYQ_WLBK_TCP_session& s, uint32_t ack) {
  if (s.state == kTCP_SYN_SENT) return ack == s.snd_nxt;
  return seq_not_after(ack, s.snd_nxt) && seq_not_before(ack, s.snd_una - s.max_snd_wnd);
}

void TYQ_VM_TCP_Base::limited_ack(TYQ_WLBK_TCP_session& s, int64_t now) {
  if (s.out_of_window_ack_msec != 0 && now - s.out_of_window_ack_msec < kVTap_TCP_Out_Of_Window_Ack_Msec) return;
  s.out_of_window_ack_msec = now;
  send_ack(s);
}

void TYQ_VM_TCP_Base::take_syn(uint32_t src, uint32_t dst, const TVTap_TCP_Seg& v, int64_t now) {
  PTCP_Session listener = sessions_->find_listener(v.dport);
  if (!listener) return;
  PTCP_Session s = sessions_->init_session(src, v.sport, v.dport, false);
  if (s) {
    if (s->state == kTCP_SYN_RECEIVED) {
      TYQ_TCP_TX_Segment again;
      bool have = false;
      {
        LockGuard g(s->transport_lock);
        if (!s->tx_segments.empty() && (s->tx_segments.front().Flags & kTCP_SYN)) {
          s->tx_segments.front().SentAt = now;
          again = s->tx_segments.front();
          have = true;
        }
      }
      if (have) send_segment(*s, again.Seq, again.Flags, nullptr, 0);
      return;
    }
    // A SYN on a synchronized session never sets it up again over its buffers: the
    // acknowledgement tells a peer that really restarted where this one stands.
    if (vtcp_synchronized(s->state) && s->state != kTCP_TIME_WAIT) {
      send_ack(*s);
      return;
    }
    if (s->state == kTCP_SYN_SENT) return;
    // A record that is over (closed, failed or in TIME-WAIT) makes way for a fresh one.
    sessions_->close_session(s->socket);
    s.reset();
  }
  // A listener holds a bounded number of half-open sessions: the oldest makes way, so
  // SYNs from forged addresses that never complete cannot fill the table and hold it for
  // the minutes their SYN-ACKs are retried; a real client's SYN is taken at once.
  PTCP_Session oldest;
  if (sessions_->half_open(listener->socket, &oldest) >= kTCP_Half_Open_Max && oldest) {
    abort_session(oldest, -104);
    sessions_->close_session(oldest->socket);
  }
  s = sessions_->create_new_session(src, v.sport, v.dport);
  if (!s) return;
  s->local_mss = mss_from_mtu();
  s->peer_mss = s->local_mss;
  s->cwnd = 10u * s->local_mss;
  s->conn_type = 2;
  s->listen_parent = listener->socket;
  s->local_ip = dst;
  s->remote_sequ_num_base = v.seq;
  s->rcv_nxt = v.seq + 1;
  s->current_ack_sequ = s->rcv_nxt;
  s->snd_una = s->snd_nxt = s->sequ_num_base;
  s->current_sequ = s->snd_nxt;
  s->state = kTCP_SYN_RECEIVED;
  s->last_activity_msec = now;
  read_options(*s, v);
  s->snd_wnd = v.window;
  s->max_snd_wnd = v.window;
  s->snd_wl1 = v.seq;
  s->snd_wl2 = 0;
  queue_segment(*s, kTCP_SYN | kTCP_ACK, nullptr, 0);
}

void TYQ_VM_TCP_Base::take_rst(const PTCP_Session& s, const TVTap_TCP_Seg& v) {
  if (s->state == kTCP_SYN_SENT) {
    // Only a reset that answers our SYN ends the open.
    if ((v.flags & kTCP_ACK) && v.ack == s->snd_nxt) abort_session(s, -104);
    return;
  }
  if (s->state == kTCP_OPEN_FAILED || s->state == kTCP_CLOSED_ACTIVE || s->state == kTCP_CLOSED_PASSIVE) return;
  if (v.seq == s->rcv_nxt) {
    abort_session(s, -104);
    return;
  }
  // Elsewhere in the window: a challenge ACK, which a peer that really reset answers with
  // a reset at the right place; a blind guess learns nothing from it.
  const uint32_t wnd = std::max<uint32_t>(s->ReceiveWindow(), 1);
  if (seq_after(v.seq, s->rcv_nxt) && seq_before(v.seq, s->rcv_nxt + wnd)) send_ack(*s);
}

void TYQ_VM_TCP_Base::read_options(TYQ_WLBK_TCP_session& s, const TVTap_TCP_Seg& v) {
  vtcp_each_option(v, [&s](uint8_t kind, const uint8_t* o, int32_t l) {
    if (kind == 2 && l == 4) {
      uint32_t mss = vtcp_get16(o + 2);
      mss = std::max<uint32_t>(mss, 256);
      mss = std::min<uint32_t>(mss, s.local_mss);
      s.peer_mss = static_cast<uint16_t>(mss);
      s.tcp_option.max_seg_size = s.peer_mss;
    } else if (kind == 3 && l == 3) {
      s.peer_window_scale_present = true;
      s.peer_window_scale = std::min<uint8_t>(o[2], 14);
      s.tcp_option.window_scale = 1 << s.peer_window_scale;
    } else if (kind == 4 && l == 2) {
      s.tcp_option.SACK = true;
    }
  });
}

bool TYQ_VM_TCP_Base::data_step(const PTCP_Session& sp, uint32_t seq, const uint8_t* data, int32_t len, bool fin,
                                int64_t now) {
  TYQ_WLBK_TCP_session& s = *sp;
  const uint32_t old = s.rcv_nxt;
  const uint32_t first = seq;
  bool all_taken = true;
  const bool had_fin = s.peer_fin;
  // Nothing follows the peer's FIN: a retransmitted FIN or a stray segment is only
  // acknowledged again (taking it would move rcv_nxt past what the peer sent).
  if (had_fin) return true;
  bool go = true;
  if (seq_before(seq, s.rcv_nxt)) {
    const uint32_t end = seq + static_cast<uint32_t>(len);
    if (seq_after(end, s.rcv_nxt)) {
      const uint32_t cut = s.rcv_nxt - seq;
      data += cut;
      len -= static_cast<int32_t>(cut);
      seq = s.rcv_nxt;
    } else if (fin && end == s.rcv_nxt) {
      len = 0;
      seq = s.rcv_nxt;
    } else {
      go = false;  // an old duplicate
    }
  }
  if (go && seq == s.rcv_nxt) {
    const int32_t room = std::max(0, s.receive_buffer_limit - s.in_len());
    const int32_t take = std::min(len, room);
    if (take > 0) {
      s.in_buf().Write(data, take);
      s.rcv_nxt += static_cast<uint32_t>(take);
    }
    if (take < len) all_taken = false;
    if (fin && all_taken) {
      s.rcv_nxt += 1;
      s.peer_fin = true;
    }
    LockGuard g(s.transport_lock);
    auto& rx = s.rx_segments;
    while (!rx.empty() && !s.peer_fin && seq_not_after(rx.begin()->first, s.rcv_nxt)) {
      TYQ_TCP_RX_Segment& h = rx.begin()->second;
      const uint32_t size = static_cast<uint32_t>(h.Data.size());
      const uint32_t skip = s.rcv_nxt - h.Seq;  // what of it was taken already
      if (skip < size) {
        vtcp_write_deque(s.in_buf(), h.Data, skip);
        s.rcv_nxt += size - skip;
      }
      if (h.Fin && seq_not_before(s.rcv_nxt, h.Seq + size)) {
        s.rcv_nxt += 1;
        s.peer_fin = true;
      }
      s.rx_held_bytes -= size;
      rx.erase(rx.begin());
    }
    if (s.peer_fin) {
      rx.clear();
      s.rx_held_bytes = 0;
    }
  } else if (go) {
    const uint32_t wnd = s.ReceiveWindow();
    const uint32_t edge = s.rcv_nxt + wnd;
    if (seq_not_before(seq, edge)) {
      all_taken = false;
    } else {
      const uint32_t space = edge - seq;
      if (static_cast<uint32_t>(len) > space) {
        len = static_cast<int32_t>(space);
        fin = false;
        all_taken = false;
      }
      if (len > 0 || fin) {
        if (s.tcp_option.SACK && len > 0) {
          s.sack_recent_left = seq;
          s.sack_recent_right = seq + static_cast<uint32_t>(len);
          s.sack_recent_valid = true;
        }
        LockGuard g(s.transport_lock);
        vtcp_hold(s, seq, data, len, fin);
      }
    }
  }
  if (s.sack_recent_valid && seq_not_after(s.sack_recent_right, s.rcv_nxt)) s.sack_recent_valid = false;
  s.current_ack_sequ = s.rcv_nxt;
  ++s.RT.recv_pkt_count;
  if (s.peer_fin && !had_fin) {
    s.connected = false;
    bool tx_empty = false;
    {
      LockGuard g(s.transport_lock);
      tx_empty = s.tx_segments.empty();
    }
    if (!s.closing) {
      s.state = kTCP_CLOSE_WAIT;
    } else if (s.fin_queued && tx_empty) {
      s.state = kTCP_TIME_WAIT;
      s.time_wait_until_msec = now + kVTap_TCP_Time_Wait_Msec;
    } else if (!s.fin_queued) {
      // Closed by the user with bytes still to send: they go first, then the FIN.
      s.state = kTCP_CLOSE_WAIT;
    }
    post_hook([this, sp] { on_peer_closed(sp); });
  }
  return fin || first != old || !all_taken;
}

// ---------------------------------------------------------------------------------------
// Acknowledgements, SACK and retransmission

void TYQ_VM_TCP_Base::rtt_sample(TYQ_WLBK_TCP_session& s, int64_t sample) {
  const uint32_t m = static_cast<uint32_t>(std::clamp<int64_t>(sample, 1, 0x7FFFFFFF));
  if (s.srtt_msec == 0) {
    s.srtt_msec = m;
    s.rttvar_msec = m / 2;
  } else {
    const uint32_t diff = s.srtt_msec > m ? s.srtt_msec - m : m - s.srtt_msec;
    s.rttvar_msec = (diff + 3 * s.rttvar_msec) / 4;
    s.srtt_msec = (7 * s.srtt_msec + m) / 8;
  }
  const uint32_t rto = s.srtt_msec + std::max<uint32_t>(200, 4 * s.rttvar_msec);
  s.rto_msec = std::clamp<uint32_t>(rto, 200, 60'000);
}

void TYQ_VM_TCP_Base::set_closed_by_ack(TYQ_WLBK_TCP_session& s, int64_t now) {
  if (s.state == kTCP_FIN_WAIT_1) {
    if (s.peer_fin) {
      s.state = kTCP_TIME_WAIT;
      s.time_wait_until_msec = now + kVTap_TCP_Time_Wait_Msec;
    } else {
      s.state = kTCP_FIN_WAIT_2;
      s.time_wait_until_msec = now + kVTap_TCP_Fin_Wait_2_Msec;
    }
  } else if (s.state == kTCP_LAST_ACK) {
    s.connected = false;
    s.state = s.conn_type == 1 ? kTCP_CLOSED_ACTIVE : kTCP_CLOSED_PASSIVE;
  }
}

void TYQ_VM_TCP_Base::process_ack(const PTCP_Session& sp, uint32_t seq, uint32_t ack, uint32_t window, bool syn,
                                  bool pure) {
  TYQ_WLBK_TCP_session& s = *sp;
  const int64_t now = tick_msec();
  const uint32_t old_wnd = s.snd_wnd;
  if (seq_after(ack, s.snd_nxt)) return;
  // An acknowledgement behind snd_una is an old duplicate: it says nothing of the window.
  if (seq_before(ack, s.snd_una)) return;
  // The window comes from the newest segment only (RFC 9293 SND.WL1/SND.WL2): one sent
  // earlier and reordered on the way would set an old window back.
  if (syn || seq_before(s.snd_wl1, seq) || (s.snd_wl1 == seq && seq_not_before(ack, s.snd_wl2))) {
    s.snd_wnd = (s.window_scale_negotiated && !syn) ? window << s.peer_window_scale : window;
    s.snd_wl1 = seq;
    s.snd_wl2 = ack;
    s.max_snd_wnd = std::max(s.max_snd_wnd, s.snd_wnd);
  }
  if (s.snd_wnd == 0 && ack == s.snd_una) {
    // The peer answers while its window is closed: what is sent meanwhile are probes, and
    // an answered probe is no loss (RFC 9293 3.8.6.1). Only probes nobody answers count
    // toward giving up.
    LockGuard g(s.transport_lock);
    if (!s.tx_segments.empty()) s.tx_segments.front().Retries = 0;
  }
  const uint32_t mss = s.peer_mss;
  if (ack == s.snd_una) {
    bool outstanding = false;
    {
      LockGuard g(s.transport_lock);
      outstanding = !s.tx_segments.empty();
    }
    // Only a bare acknowledgement with the window unchanged is a duplicate: one carrying
    // data, SYN or FIN says nothing of loss, and a window change starts the count again.
    const bool window_changed = s.snd_wnd != old_wnd;
    const bool dup = !window_changed && pure && outstanding;
    if (window_changed) {
      s.duplicate_ack_count = 0;
    } else if (dup) {
      ++s.duplicate_ack_count;
    }
    if (!outstanding) return;
    // The SACK scoreboard tells of a loss whatever the window did: a receiver whose buffer
    // is growing advertises a larger window on nearly every acknowledgement, and with data
    // both ways most acknowledgements carry some, so the count alone would leave every
    // loss to the retransmission time-out.
    const bool start = !s.sack_recovery_active &&
                       ((dup && s.duplicate_ack_count == 3) || (s.tcp_option.SACK && sack_shows_loss(s)));
    if (start) {
      enter_recovery(s);
      if (!sack_retransmit(s, true)) {
        TYQ_TCP_TX_Segment again;
        {
          LockGuard g(s.transport_lock);
          if (s.tx_segments.empty()) return;
          TYQ_TCP_TX_Segment& f = s.tx_segments.front();
          f.SentAt = now;
          ++f.Retries;
          f.RTTValid = false;
          if (s.sack_recovery_active) f.SackRetransmitted = true;
          again = f;
        }
        ++s.retransmit_count;
        send_segment(s, again.Seq, again.Flags, again.Data.data(), static_cast<int32_t>(again.Data.size()));
      }
      return;
    }
    if (s.sack_recovery_active) {
      // SACKed segments have left the flight already, which makes room for what follows;
      // growing the window for each duplicate as well would count them twice.
      sack_retransmit(s);
      return;
    }
    if (dup && s.duplicate_ack_count > 3 && s.cwnd < kVTap_TCP_Cwnd_Max - mss) s.cwnd += mss;
    return;
  }
  const uint32_t acked = ack - s.snd_una;
  s.snd_una = ack;
  s.duplicate_ack_count = 0;
  bool tx_empty = false;
  {
    LockGuard g(s.transport_lock);
    auto& tx = s.tx_segments;
    size_t n = 0;
    while (n < tx.size() && seq_not_after(tx[n].EndSeq(), ack)) {
      const TYQ_TCP_TX_Segment& t = tx[n];
      if (t.RTTValid && t.SentAt > 0 && now >= t.SentAt) rtt_sample(s, now - t.SentAt);
      if (!t.Sacked) s.flight_add(-static_cast<int64_t>(t.EndSeq() - t.Seq));
      ++n;
    }
    tx.erase(tx.begin(), tx.begin() + static_cast<std::ptrdiff_t>(n));
    if (!tx.empty() && seq_after(ack, tx.front().Seq)) {
      TYQ_TCP_TX_Segment& f = tx.front();
      const uint32_t cut = std::min<uint32_t>(ack - f.Seq, static_cast<uint32_t>(f.Data.size()));
      f.Data.erase(f.Data.begin(), f.Data.begin() + cut);
      if (!f.Sacked) s.flight_add(-static_cast<int64_t>(cut));
      f.Seq = ack;
      f.RTTValid = false;
      f.SackRetransmitted = false;
    }
    tx_empty = tx.empty();
  }
  if (s.closing && tx_empty) set_closed_by_ack(s, now);
  if (s.sack_recovery_active) {
    if (seq_not_before(ack, s.sack_recovery_point)) {
      s.sack_recovery_active = false;
      s.cwnd = s.ssthresh;
    } else {
      s.cwnd = s.ssthresh + 3u * mss;
      sack_retransmit(s);
    }
  } else if (s.cwnd < s.ssthresh) {
    s.cwnd += acked;
  } else {
    s.cwnd += std::max<uint32_t>(1, static_cast<uint32_t>(uint64_t{mss} * mss / std::max<uint32_t>(s.cwnd, 1)));
  }
  if (seq_before(s.sack_highest, ack)) s.sack_highest = ack;
  // A loss further on, told by the SACK blocks this acknowledgement carried.
  if (!s.sack_recovery_active && s.tcp_option.SACK && sack_shows_loss(s)) {
    enter_recovery(s);
    sack_retransmit(s, true);
  }
  s.cwnd = std::min(s.cwnd, kVTap_TCP_Cwnd_Max);
}

void TYQ_VM_TCP_Base::enter_recovery(TYQ_WLBK_TCP_session& s) {
  const uint32_t mss = s.peer_mss;
  // Half of what is not cumulatively acknowledged, SACKed segments included: the SACK
  // blocks that tell of the loss have taken three segments or more out of the flight
  // already, and halving what is left would cut a small window to a third.
  s.ssthresh = std::max((s.snd_nxt - s.snd_una) / 2, 2u * mss);
  s.cwnd = s.ssthresh + 3u * mss;
  s.sack_recovery_active = s.tcp_option.SACK;
  s.sack_recovery_point = s.snd_nxt;
}

namespace {

// Whether the SACKed segments after `it` mark it lost: three of them, or more than two
// segments' bytes. One or two segments above a hole are what reordering looks like.
bool vtcp_lost_below(std::deque<TYQ_TCP_TX_Segment>::const_iterator it,
                     std::deque<TYQ_TCP_TX_Segment>::const_iterator end, uint32_t mss) {
  uint32_t segments = 0, bytes = 0;
  for (++it; it != end; ++it) {
    if (!it->Sacked) continue;
    ++segments;
    bytes += it->EndSeq() - it->Seq;
    if (segments >= 3 || bytes > 2 * mss) return true;
  }
  return false;
}

}  // namespace

bool TYQ_VM_TCP_Base::sack_shows_loss(TYQ_WLBK_TCP_session& s) {
  if (!seq_after(s.sack_highest, s.snd_una)) return false;
  LockGuard g(s.transport_lock);
  const auto& tx = s.tx_segments;
  const auto first = std::find_if(tx.begin(), tx.end(), [](const TYQ_TCP_TX_Segment& t) { return !t.Sacked; });
  return first != tx.end() && !first->SackRetransmitted && vtcp_lost_below(first, tx.end(), s.peer_mss);
}

void TYQ_VM_TCP_Base::read_sack_blocks(TYQ_WLBK_TCP_session& s, const TVTap_TCP_Seg& v) {
  if ((v.flags & kTCP_SYN) || !s.tcp_option.SACK) return;
  vtcp_each_option(v, [&s](uint8_t kind, const uint8_t* o, int32_t l) {
    if (kind != 5 || l < 10 || (l - 2) % 8 != 0) return;
    for (int32_t b = 2; b + 8 <= l; b += 8) {
      uint32_t left = vtcp_get32(o + b);
      uint32_t right = vtcp_get32(o + b + 4);
      if (!seq_before(left, right) || !seq_after(right, s.snd_una) || !seq_before(left, s.snd_nxt)) continue;
      if (seq_before(left, s.snd_una)) left = s.snd_una;
      if (seq_after(right, s.snd_nxt)) right = s.snd_nxt;
      if (seq_before(s.sack_highest, right)) s.sack_highest = right;
      LockGuard g(s.transport_lock);
      for (auto& t : s.tx_segments)
        if (!t.Sacked && seq_not_before(t.Seq, left) && seq_not_after(t.EndSeq(), right)) {
          t.Sacked = true;
          s.flight_add(-static_cast<int64_t>(t.EndSeq() - t.Seq));
        }
    }
  });
}

bool TYQ_VM_TCP_Base::sack_retransmit(TYQ_WLBK_TCP_session& s, bool first_lost) {
  if (!s.tcp_option.SACK || !seq_after(s.sack_highest, s.snd_una)) return false;
  // Nothing new can go: the send buffer is empty or the peer's window is full.
  const bool no_new_data = s.out_len() == 0 || seq_not_before(s.snd_nxt, s.snd_una + s.snd_wnd);
  TYQ_TCP_TX_Segment again;
  {
    LockGuard g(s.transport_lock);
    auto& tx = s.tx_segments;
    const auto hole = [&s](const TYQ_TCP_TX_Segment& t) {
      return !t.Sacked && !t.SackRetransmitted && seq_before(t.Seq, s.sack_highest);
    };
    auto it = std::find_if(tx.begin(), tx.end(), hole);
    if (it == tx.end()) return false;
    // SACKed data above a segment only shrinks further up: when the first hole is not
    // lost, none after it is.
    if (!first_lost && !vtcp_lost_below(it, tx.end(), s.peer_mss) && !no_new_data) return false;
    it->SackRetransmitted = true;
    it->SentAt = tick_msec();
    ++it->Retries;
    it->RTTValid = false;
    again = *it;
  }
  ++s.retransmit_count;
  ++s.sack_retransmit_count;
  send_segment(s, again.Seq, again.Flags, again.Data.data(), static_cast<int32_t>(again.Data.size()));
  return true;
}

int32_t TYQ_VM_TCP_Base::build_sack_option(TYQ_WLBK_TCP_session& s, uint8_t* buf, int32_t space) {
  if (!s.tcp_option.SACK || space < 12) return 0;
  std::vector<std::pair<uint32_t, uint32_t>> blocks;
  LockGuard g(s.transport_lock);
  const auto& rx = s.rx_segments;
  if (rx.empty()) {
    s.sack_recent_valid = false;
    return 0;
  }
  const auto add = [&blocks](uint32_t l, uint32_t r) {
    if (blocks.size() >= 4 || !seq_before(l, r)) return;
    for (const auto& [bl, br] : blocks)
      if (seq_before(l, br) && seq_before(bl, r)) return;
    blocks.emplace_back(l, r);
  };
  // Held runs never touch, so each is a block of its own, and the recent block is the run
  // that holds it now.
  const auto run_of = [](const TYQ_TCP_RX_Segment& h) {
    return std::make_pair(h.Seq, h.Seq + static_cast<uint32_t>(h.Data.size()));
  };
  if (s.sack_recent_valid) {
    auto it = rx.upper_bound(s.sack_recent_left);
    const bool found = it != rx.begin() && !std::prev(it)->second.Data.empty() &&
                       seq_not_before(run_of(std::prev(it)->second).second, s.sack_recent_right);
    if (!found || seq_not_after(run_of(std::prev(it)->second).second, s.rcv_nxt)) {
      s.sack_recent_valid = false;
    } else {
      const auto [l, r] = run_of(std::prev(it)->second);
      add(l, r);
    }
  }
  for (auto it = rx.rbegin(); it != rx.rend() && blocks.size() < 4; ++it) {
    if (it->second.Data.empty()) continue;
    const auto [l, r] = run_of(it->second);
    add(l, r);
  }
  size_t n = blocks.size();
  if (static_cast<int32_t>(8 * n + 4) > space) n = static_cast<size_t>((space - 4) / 8);
  if (n == 0) return 0;
  buf[0] = 1;
  buf[1] = 1;
  buf[2] = 5;
  buf[3] = static_cast<uint8_t>(8 * n + 2);
  for (size_t i = 0; i < n; ++i) {
    vtcp_put32(buf + 4 + 8 * i, blocks[i].first);
    vtcp_put32(buf + 8 + 8 * i, blocks[i].second);
  }
  return static_cast<int32_t>(4 + 8 * n);
}

void TYQ_VM_TCP_Base::retransmit_check(const PTCP_Session& sp, int64_t now) {
  TYQ_WLBK_TCP_session& s = *sp;
  TYQ_TCP_TX_Segment again;
  {
    LockGuard g(s.transport_lock);
    if (s.tx_segments.empty()) return;
    TYQ_TCP_TX_Segment& f = s.tx_segments.front();
    if (now - f.SentAt < static_cast<int64_t>(f.RTO)) return;
    if (f.Retries >= kVTap_TCP_Max_Retries) {
      again.Retries = -1;
    } else {
      f.SentAt = now;
      ++f.Retries;
      f.RTTValid = false;
      f.RTO = std::min<uint32_t>(std::max<uint32_t>(2 * f.RTO, 500), 60'000);
      for (auto& t : s.tx_segments) t.Sacked = t.SackRetransmitted = false;
      s.flight_recount();
      again = f;
    }
  }
  if (again.Retries < 0) {
    abort_session(sp, -110);
    return;
  }
  ++s.retransmit_count;
  s.sack_highest = s.snd_una;
  s.sack_recovery_active = false;
  s.ssthresh = std::max(s.BytesInFlight() / 2, 2u * s.peer_mss);
  s.cwnd = s.peer_mss;
  send_segment(s, again.Seq, again.Flags, again.Data.data(), static_cast<int32_t>(again.Data.size()));
}

// ---------------------------------------------------------------------------------------
// The pass

void TYQ_VM_TCP_Base::Execute() {
  if (!Active()) return;
  Section sec(*this);
  if (!sessions_) return;
  const int64_t now = tick_msec();
  for (const PTCP_Session& s : sessions_->snapshot()) {
    if (s->conn_type == 3) continue;
    if (s->closing && (s->state == kTCP_CLOSED_ACTIVE || s->state == kTCP_CLOSED_PASSIVE)) {
      sessions_->close_session(s->socket);
      continue;
    }
    if ((s->state == kTCP_TIME_WAIT || (s->state == kTCP_FIN_WAIT_2 && s->closing)) &&
        now >= s->time_wait_until_msec) {
      sessions_->close_session(s->socket);
      continue;
    }
    delayed_ack_check(*s, now);
    retransmit_check(s, now);
    if (may_send(*s)) output_step(s);
  }
  int taken = 0;
  for (auto it = rechecks_.begin(); it != rechecks_.end() && taken < 200;) {
    if (it->first > now) {
      ++it;
      continue;
    }
    const int32_t number = it->second;
    it = rechecks_.erase(it);
    ++taken;
    guarded_call("TYQ_VM_TCP_Base.recheck", [&] {
      PTCP_Session s = sessions_ ? sessions_->get_session(number) : nullptr;
      if (!s || s->state == kTCP_ESTABLISHED_ACTIVE || s->state == kTCP_OPEN_FAILED ||
          s->state == kTCP_CLOSED_ACTIVE)
        return;
      retransmit_check(s, now);
    });
  }
}

bool TYQ_VM_TCP_Base::timer_1s_empty() const { return typeid(*this) == typeid(TYQ_VM_TCP_Base); }

int64_t TYQ_VM_TCP_Base::Next_Due_Msec() {
  int64_t due = TExThread::kNoDue;
  if (!Active()) return due;
  LockGuard g(stack_lock_);
  if (!sessions_) return due;
  const int64_t now = tick_msec();
  for (const PTCP_Session& s : sessions_->snapshot()) {
    if (s->conn_type == 3) continue;
    if (s->closing && (s->state == kTCP_CLOSED_ACTIVE || s->state == kTCP_CLOSED_PASSIVE)) return now;
    if (s->state == kTCP_TIME_WAIT || (s->state == kTCP_FIN_WAIT_2 && s->closing))
      due = std::min(due, s->time_wait_until_msec);
    if (s->delayed_ack_pending) due = std::min(due, s->delayed_ack_deadline_msec);
    if (s->snd_wnd == 0 && s->out_len() > 0 && may_send(*s))
      due = std::min(due, s->zero_window_probe_msec == 0
                              ? now
                              : s->zero_window_probe_msec + std::max<int64_t>(s->rto_msec, 1000));
    LockGuard t(s->transport_lock);
    if (!s->tx_segments.empty()) {
      const TYQ_TCP_TX_Segment& f = s->tx_segments.front();
      due = std::min(due, f.SentAt + static_cast<int64_t>(f.RTO));
    }
  }
  for (const auto& [at, number] : rechecks_) due = std::min(due, at);
  return due;
}

// ---------------------------------------------------------------------------------------
// The socket interface

int32_t TYQ_VM_TCP_Base::socket_create_cli(uint32_t ip, uint16_t port) {
  if (!Active()) return -1;
  Section sec(*this);
  if (!sessions_ || ip == 0 || port == 0) return -1;
  PTCP_Session s = sessions_->create_new_session(ip, port, 0);
  if (!s) return -1;
  const int64_t now = tick_msec();
  s->local_mss = mss_from_mtu();
  s->peer_mss = s->local_mss;
  s->cwnd = 10u * s->local_mss;
  s->state = kTCP_SYN_SENT;
  s->conn_type = 1;
  s->local_ip = vtap_ ? vtap_->get_local_ip() : 0;
  s->snd_una = s->snd_nxt = s->sequ_num_base;
  s->current_sequ = s->snd_nxt;
  s->rcv_nxt = 0;
  s->last_activity_msec = now;
  const int32_t r = queue_segment(*s, kTCP_SYN, nullptr, 0);
  rechecks_.emplace_back(now + kVTap_TCP_Recheck_Msec, s->socket);
  return r < 0 ? -1 : s->socket;
}

int32_t TYQ_VM_TCP_Base::socket_create_svr(int32_t port) {
  if (!Active() || port < 1 || port > 65535) return -1;
  Section sec(*this);
  if (!sessions_) return -1;
  if (PTCP_Session l = sessions_->find_listener(static_cast<uint16_t>(port))) return l->socket;
  PTCP_Session l = sessions_->create_listener(static_cast<uint16_t>(port));
  return l ? l->socket : -1;
}

int32_t TYQ_VM_TCP_Base::socket_accept(int32_t listener) {
  Section sec(*this);
  if (!sessions_) return -1;
  PTCP_Session l = sessions_->get_session(listener);
  if (!l || l->conn_type != 3) return -1;
  return sessions_->accept_session(listener);
}

namespace {
bool vtcp_readable(int32_t state) noexcept {
  return state == kTCP_ESTABLISHED_ACTIVE || state == kTCP_ESTABLISHED_PASSIVE || state == kTCP_CLOSE_WAIT;
}
}  // namespace

int32_t TYQ_VM_TCP_Base::socket_read(int32_t number, void* buf, int32_t size) {
  Section sec(*this);
  PTCP_Session s = sessions_ ? sessions_->get_session(number) : nullptr;
  if (!s || s->conn_type == 3 || !vtcp_readable(s->state)) return -1;
  if (buf == nullptr || size <= 0 || s->in_len() == 0) return 0;
  const int32_t r = s->in_buf().Read_And_Remove(buf, size);
  if (r > 0) send_ack(*s);
  return r;
}

int32_t TYQ_VM_TCP_Base::socket_read_buf_query(int32_t number, std::string_view pattern, int32_t& available) {
  available = 0;
  Section sec(*this);
  PTCP_Session s = sessions_ ? sessions_->get_session(number) : nullptr;
  if (!s || s->conn_type == 3 || !vtcp_readable(s->state)) return -1;
  available = s->in_len();
  if (pattern.empty() || available == 0) return 0;
  const int32_t at = s->in_buf().Pos(pattern);
  return at < 0 ? 0 : at + 1;
}

int32_t TYQ_VM_TCP_Base::socket_write(int32_t number, const void* data, int32_t len) {
  Section sec(*this);
  PTCP_Session s = sessions_ ? sessions_->get_session(number) : nullptr;
  // CLOSE-WAIT still sends: the peer that half-closed after its request reads the answer.
  if (!s || s->closing ||
      (s->state != kTCP_ESTABLISHED_ACTIVE && s->state != kTCP_ESTABLISHED_PASSIVE && s->state != kTCP_CLOSE_WAIT) ||
      s->conn_type == 3)
    return -1;
  if (data == nullptr || len <= 0) return 0;
  const int32_t taken = s->out_buf().Write(data, len);
  if (taken > 0) output_step(s);
  return taken;
}

int32_t TYQ_VM_TCP_Base::socket_query_state(int32_t number) {
  Section sec(*this);
  PTCP_Session s = sessions_ ? sessions_->get_session(number) : nullptr;
  return s ? s->state : -2;
}

int32_t TYQ_VM_TCP_Base::socket_close(int32_t number) {
  Section sec(*this);
  PTCP_Session s = sessions_ ? sessions_->get_session(number) : nullptr;
  if (!s) return -1;
  if (s->conn_type == 3) {
    // What the listener made and nobody accepted has no other owner: it goes with the
    // listener instead of holding records toward the 900 for good. Silently, as the stack
    // never resets; the peer's retransmissions give up.
    for (const PTCP_Session& c : sessions_->snapshot())
      if (c->conn_type == 2 && c->listen_parent == number && !c->accepted) {
        abort_session(c, -104);
        sessions_->close_session(c->socket);
      }
    sessions_->close_session(number);
    return 1;
  }
  if ((!s->connected && s->state != kTCP_CLOSE_WAIT) || s->closing) {
    sessions_->close_session(number);
    return 1;
  }
  s->closing = true;
  // Bytes already taken go out first, then the FIN (also in CLOSE-WAIT).
  output_step(s);
  return 1;
}

PTCP_Session TYQ_VM_TCP_Base::debug_get_session(int32_t number) {
  Section sec(*this);
  return sessions_ ? sessions_->get_session(number) : nullptr;
}

std::shared_ptr<TYQ_VM_TCP_Client> TYQ_VM_TCP_Base::create_tcp_client() {
  if (vtap_ == nullptr) return nullptr;
  auto c = std::make_shared<TYQ_VM_TCP_Client>(*vtap_);
  c->SetActive(true);
  return c;
}

// ---------------------------------------------------------------------------------------
// The blocking client

TYQ_VM_TCP_Client::TYQ_VM_TCP_Client(TYQ_Tap_Drivers_virtual& card) : origin_(card.anchor()) {}

template <class F>
int32_t TYQ_VM_TCP_Client::with_base(F f, int32_t none) {
  std::shared_ptr<TVTap_Anchor> a = origin_.lock();
  if (!a) return none;
  std::shared_lock<std::shared_mutex> g(a->m);
  TYQ_VM_TCP_Base* b = a->card ? a->card->tcp_base() : nullptr;
  return b ? f(*b) : none;
}

bool TYQ_VM_TCP_Client::Connect(std::string_view dest_host, int32_t wait_Timeout_MSec) {
  const size_t colon = dest_host.rfind(':');
  if (colon == std::string_view::npos) return false;
  const uint32_t ip = TYQ_Socket_Funcs::IP_StrToint(dest_host.substr(0, colon));
  int64_t port = 0;
  if (!standard_to_int(dest_host.substr(colon + 1), 1, 65535, port) || ip == 0) return false;
  const int32_t n = with_base([&](TYQ_VM_TCP_Base& b) { return b.socket_create_cli(ip, static_cast<uint16_t>(port)); }, -1);
  if (n < 0) return false;
  socket_.store(n);
  const int64_t limit = wait_Timeout_MSec <= 0 ? 30'000 : wait_Timeout_MSec;
  const int64_t start = tick_msec();
  for (;;) {
    const int32_t st = with_base(
        [&](TYQ_VM_TCP_Base& b) {
          b.Execute();
          return b.socket_query_state(n);
        },
        -2);
    if (st == kTCP_ESTABLISHED_ACTIVE) return true;
    // A refused or dead open does not wait out the time-out.
    if (st == -2 || st == kTCP_OPEN_FAILED || st == kTCP_CLOSED_ACTIVE) break;
    if (tick_msec() - start >= limit) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Disconnect();
  return false;
}

int32_t TYQ_VM_TCP_Client::WaitData(void* data, int32_t datalen, int32_t wait_timeout_MSec) {
  const int32_t n = socket_.load();
  int64_t first_empty = -1;
  for (;;) {
    const int32_t r = with_base([&](TYQ_VM_TCP_Base& b) { return b.socket_read(n, data, datalen); }, -1);
    if (r != 0) return r;
    const int64_t now = tick_msec();
    if (first_empty < 0) first_empty = now;
    if (now - first_empty >= wait_timeout_MSec) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool TYQ_VM_TCP_Client::WaitForString(std::string_view eol, ByteString& Data) {
  const int32_t n = socket_.load();
  int32_t available = 0;
  const int32_t at =
      with_base([&](TYQ_VM_TCP_Base& b) { return b.socket_read_buf_query(n, eol, available); }, -1);
  if (at <= 0) return false;
  const int32_t want = at - 1 + static_cast<int32_t>(eol.size());
  std::string text(static_cast<size_t>(want), '\0');
  const int32_t got = with_base([&](TYQ_VM_TCP_Base& b) { return b.socket_read(n, text.data(), want); }, -1);
  if (got != want) return false;
  Data = ByteString(std::move(text));
  return true;
}

int32_t TYQ_VM_TCP_Client::WriteData(const void* data, int32_t len) {
  if (data == nullptr || len <= 0) return 0;
  const int32_t n = socket_.load();
  return with_base([&](TYQ_VM_TCP_Base& b) { return b.socket_write(n, data, len); }, -1);
}

int32_t TYQ_VM_TCP_Client::WriteString(std::string_view Data) {
  if (Data.empty()) return 0;
  return WriteData(Data.data(), static_cast<int32_t>(Data.size()));
}

void TYQ_VM_TCP_Client::Disconnect() {
  const int32_t n = socket_.load();
  if (n < 0) return;
  with_base([&](TYQ_VM_TCP_Base& b) { return b.socket_close(n); }, -1);
}

bool TYQ_VM_TCP_Client::Connected() {
  const int32_t n = socket_.load();
  if (n <= 0) return false;
  return with_base([&](TYQ_VM_TCP_Base& b) { return b.socket_query_state(n); }, -2) == kTCP_ESTABLISHED_ACTIVE;
}

// ---------------------------------------------------------------------------------------
// The card's side

TYQ_VM_TCP_Base* TYQ_Tap_Drivers_virtual::tcp_base() { return dynamic_cast<TYQ_VM_TCP_Base*>(tcp_.get()); }

std::shared_ptr<TYQ_VM_TCP_Client> TYQ_Tap_Drivers_virtual::Create_TCP_Client() {
  TYQ_VM_TCP_Base* b = tcp_base();
  if (!Active() || b == nullptr) return nullptr;
  return b->create_tcp_client();
}

bool TYQ_Tap_Drivers_virtual::test_tcp_cli() {
  auto c = Create_TCP_Client();
  if (!c) return false;
  const TOverlay_Constants& k = overlay_constants();
  const std::string host = socket_ip_intToStr(k.tcp_self_test_ip).str() + ":" + std::to_string(k.tcp_self_test_port);
  bool ok = c->Connect(host, 10'000) && c->WriteString("GET /state/ HTTP/1.0\r\n\r\n") > 0;
  if (ok) {
    ok = false;
    ByteString head;
    const int64_t start = tick_msec();
    while (tick_msec() - start < 10'000) {
      if (c->WaitForString("\r\n\r\n", head)) {
        ok = true;
        break;
      }
      if (!c->Connected()) {
        ok = c->WaitForString("\r\n\r\n", head);  // the answer may have come with the peer's FIN
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (debug_setting_on())
    std::fprintf(stderr, "test_tcp_cli %s: %s\n", host.c_str(), ok ? "connected and answered" : "failed");
  c->Disconnect();
  c->SetActive(false);
  return ok;
}

}  // namespace qelt
