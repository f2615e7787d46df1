/*
 * Plays a network card in memory, answering ARP and ping itself and handing UDP to bound sinks and
 * TCP to a replaceable stack. Frames from the network enter through take_frame; frames the card
 * builds pass through send_frame into the send queue, which Read_Data_Directly empties. Queueing a
 * frame either drains the queue on the spot or wakes the pump, and a TVTap_Wake_Hold puts that off
 * until the thread's outermost hold ends. One lock guards addresses, neighbours, waiting segments
 * and the socket table. It is let go before frames are sent, sinks are called or the TCP is
 * entered, since those paths come back into the card.
 */
#include "overlay/card/yq_tap_vn_virtual_v2.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <typeinfo>

#include "foundation/bytes/bounded_reader.h"
#include "foundation/bytes/byte_order.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/text/ex_funcs_num.h"
#include "foundation/threads/guarded_call.h"
#include "foundation/threads/threadfunc.h"
#include "foundation/threads/threadfunc_timer.h"
#include "net/sockets/yq_socket_basefunc.h"
#include "net/sockets/yq_socket_common.h"

namespace qelt {

namespace {

constexpr uint8_t kVTapProtoIcmp = 1;
constexpr uint8_t kVTapProtoTcp = 6;
constexpr uint8_t kVTapProtoUdp = 17;
constexpr uint32_t kVTapLoopback = 0x0100007Fu;  // 127.0.0.1 in network order

uint32_t vtap_load_ip(const uint8_t* p) noexcept { return load_le32_unchecked(p); }
void vtap_store_ip(uint8_t* p, uint32_t ip) noexcept { store_le32_unchecked(p, ip); }
void vtap_store_be16(uint8_t* p, uint16_t v) noexcept {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Neither address names a single neighbour, so such a MAC is not learned and not used as a next
// hop.
bool vtap_mac_usable(const TByte6& m) noexcept { return !is_zero_mac(m) && !is_broadcast_mac(m); }

// A send-queue item keeps its frame buffer in Data_ptr across reuse; the length rides in
// the inline bytes.
uint8_t* vtap_item_buffer(PYQ_FIFO_Item it) {
  // Allocated once at the full frame size, so a reused item fits whatever length send_frame
  // allows. The callback set in the card's constructor frees it.
  if (it->Data_ptr == nullptr) it->Data_ptr = new uint8_t[kVTap_Frame_Max];
  return static_cast<uint8_t*>(it->Data_ptr);
}

}  // namespace

// Writes the 14 Ethernet bytes and a 20-byte IPv4 header without options; the caller puts the
// payload at offset 34. total counts the IPv4 header and payload but not the Ethernet header.
void vtap_fill_ip_frame(uint8_t* f, const TByte6& dst_mac, const TByte6& src_mac, uint16_t total, uint16_t id,
                        uint8_t ttl, uint8_t proto, uint32_t src, uint32_t dst) noexcept {
  std::memcpy(f + TYQ_Ether_hdr::dhost, dst_mac.data(), 6);
  std::memcpy(f + TYQ_Ether_hdr::sHost, src_mac.data(), 6);
  f[12] = 0x08;
  f[13] = 0x00;
  // Version 4 and a header of 5 four-byte words, which is 20 bytes.
  f[TYQ_Ether_IP_PKT::Ver_N_LEN] = 0x45;
  f[TYQ_Ether_IP_PKT::DSCP] = 0;
  vtap_store_be16(f + TYQ_Ether_IP_PKT::Total_length, total);
  vtap_store_be16(f + TYQ_Ether_IP_PKT::PKT_ID, id);
  vtap_store_be16(f + TYQ_Ether_IP_PKT::FLAGS, 0);
  f[TYQ_Ether_IP_PKT::TTL] = ttl;
  f[TYQ_Ether_IP_PKT::protocal] = proto;
  // The sum covers its own field, so the field must be zero while the sum is taken.
  vtap_store_be16(f + TYQ_Ether_IP_PKT::header_check_sum, 0);
  vtap_store_ip(f + TYQ_Ether_IP_PKT::src_ip, src);
  vtap_store_ip(f + TYQ_Ether_IP_PKT::dest_ip, dst);
  vtap_store_be16(f + TYQ_Ether_IP_PKT::header_check_sum, vtap_checksum(f + 14, 20));
}

// Reads the fixed header fields into h and judges them at the end. h is filled in even when the
// answer is false, so it may be used only after true. The smallest frame that passes the first
// test has 34 bytes: 14 of Ethernet and 20 of IPv4.
bool vtap_read_ipv4(const uint8_t* frame, int32_t len, TVTap_IPv4_Head& h) noexcept {
  // The header length, the total length and the frame must agree.
  if (frame == nullptr || len <= 33) return false;
  BoundedReader r(ByteSpan(frame, static_cast<size_t>(len)).subspan(TYQ_Ether_hdr::size));
  uint8_t ver_ihl = 0, tos = 0, ttl = 0;
  uint16_t total = 0, id = 0, frag = 0, hsum = 0;
  r.u8(ver_ihl);
  r.u8(tos);
  r.u16be(total);
  r.u16be(id);
  r.u16be(frag);
  r.u8(ttl);
  r.u8(h.proto);
  r.u16be(hsum);
  r.u32le(h.src);
  r.u32le(h.dst);
  // The low four bits count four-byte words: 5 gives 20 bytes, 15 gives the longest header, 60.
  h.ihl = (ver_ihl & 0x0F) * 4;
  h.total = total;
  // total may be less than the frame holds, because short Ethernet frames are padded: a 60-byte
  // frame with total 28 passes and has 18 bytes of padding. A total beyond len - 14 would let
  // later code read past the frame.
  return r.ok() && h.ihl >= 20 && len >= h.ihl + 14 && total >= h.ihl && total <= len - 14;
}

// Builds a whole datagram frame in f, which must have room for len + 42 bytes: 14 Ethernet, 20
// IPv4 and 8 UDP. The IPv4 total is len + 28 and the UDP length len + 8, so 100 bytes of data give
// 128 and 108.
void vtap_fill_udp_frame(uint8_t* f, const TByte6& dst_mac, const TByte6& src_mac, uint16_t id, uint32_t src,
                         uint32_t dst, uint16_t sport, uint16_t dport, const uint8_t* data, int32_t len) noexcept {
  vtap_fill_ip_frame(f, dst_mac, src_mac, static_cast<uint16_t>(len + 28), id, 64, kVTapProtoUdp, src, dst);
  vtap_store_be16(f + 34, sport);
  vtap_store_be16(f + 36, dport);
  vtap_store_be16(f + 38, static_cast<uint16_t>(len + 8));
  // In UDP over IPv4 a zero checksum tells the receiver that none was computed.
  vtap_store_be16(f + 40, 0);
  if (len > 0) std::memcpy(f + 42, data, static_cast<size_t>(len));
}

// Builds a fixed 74-byte frame: 14 Ethernet, 20 IPv4, 8 ICMP header and 32 bytes of filler, hence
// the IPv4 total of 60. The ICMP identifier is always 1, so only the sequence number tells pings
// apart.
void vtap_fill_ping_frame(uint8_t* f, const TByte6& dst_mac, const TByte6& src_mac, uint16_t id, uint32_t src,
                          uint32_t dst, uint8_t type, uint16_t sequ) noexcept {
  vtap_fill_ip_frame(f, dst_mac, src_mac, 60, id, 128, kVTapProtoIcmp, src, dst);
  uint8_t* icmp = f + 34;
  icmp[0] = type;
  icmp[1] = 0;
  vtap_store_be16(icmp + 2, 0);
  vtap_store_be16(icmp + 4, 1);
  vtap_store_be16(icmp + 6, sequ);
  std::memset(icmp + 8, 'a', 32);
  // Comes last, because the sum covers the sequence number and the filler as well as the ICMP
  // header.
  vtap_store_be16(icmp + 2, vtap_checksum(icmp, 40));
}

// Turns a copy of the request into its reply in place. The order matters: the requester's address
// and MAC are taken from the source fields before those are overwritten. The caller must have
// checked that the ICMP part holds its 8-byte header.
void vtap_make_echo_reply(uint8_t* out, int32_t ihl, int32_t total, const TByte6& src_mac, uint32_t src_ip,
                          uint16_t id) noexcept {
  const uint32_t requester = vtap_load_ip(out + TYQ_Ether_IP_PKT::src_ip);
  std::memcpy(out + TYQ_Ether_hdr::dhost, out + TYQ_Ether_hdr::sHost, 6);
  std::memcpy(out + TYQ_Ether_hdr::sHost, src_mac.data(), 6);
  vtap_store_be16(out + TYQ_Ether_IP_PKT::PKT_ID, id);
  vtap_store_ip(out + TYQ_Ether_IP_PKT::src_ip, src_ip);
  vtap_store_ip(out + TYQ_Ether_IP_PKT::dest_ip, requester);
  vtap_store_be16(out + TYQ_Ether_IP_PKT::header_check_sum, 0);
  vtap_store_be16(out + TYQ_Ether_IP_PKT::header_check_sum, vtap_checksum(out + 14, static_cast<size_t>(ihl)));
  uint8_t* icmp = out + 14 + ihl;
  // Type 0 is an echo reply. Identifier, sequence number and data stay as they came, since the
  // requester matches the reply by them.
  icmp[0] = 0;
  vtap_store_be16(icmp + 2, 0);
  vtap_store_be16(icmp + 2, vtap_checksum(icmp, static_cast<size_t>(total - ihl)));
}

// Returns the complement of the ones'-complement sum; sum is a starting value already in network
// word order. The two bytes 45 00 load as 0x0045 on a little-endian machine, swap to 0x4500 and
// give 0xBAFF. Data that already contains its correct checksum gives 0.
uint16_t vtap_checksum(const uint8_t* p, size_t n, uint32_t sum) noexcept {
  // Eight bytes at a time in the machine's order with the carry added back (a ones'-
  // complement sum does not care how the words are cut or ordered), swapped to network
  // order once at the end: a full segment costs a few hundred adds, not 700.
  uint64_t s = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w = 0;
    std::memcpy(&w, p + i, 8);
    s += w;
    // A result below the addend means the 64-bit sum wrapped; the lost carry is worth 1 in
    // ones'-complement arithmetic. The added 1 cannot wrap again.
    if (s < w) ++s;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, p + i, n - i);  // the rest, zero-padded: a lone last byte is a word's first
  s += tail;
  if (s < tail) ++s;
  // Folds 64 bits down to 16. The last repetition is needed because a fold can itself carry:
  // 0x1FFFF becomes 0x10000 and only then 1.
  s = (s & 0xFFFFFFFF) + (s >> 32);
  s = (s & 0xFFFF) + (s >> 16);
  s = (s & 0xFFFF) + (s >> 16);
  s = (s & 0xFFFF) + (s >> 16);
  uint32_t folded = static_cast<uint32_t>(s);
  if constexpr (std::endian::native == std::endian::little)
    folded = static_cast<uint32_t>((folded >> 8 | folded << 8) & 0xFFFF);
  uint64_t t = uint64_t{folded} + sum;
  while (t >> 16) t = (t & 0xFFFF) + (t >> 16);
  return static_cast<uint16_t>(~t & 0xFFFF);
}

// addrs points at the source address followed directly by the destination, as they lie in an IPv4
// header. To compute a checksum for sending, the checksum field in seg must be zero beforehand.
uint16_t vtap_tcp_checksum(const uint8_t* addrs, const uint8_t* seg, int32_t len) noexcept {
  // The pseudo-header: source, destination, zero, protocol, TCP length.
  uint8_t ph[12];
  std::memcpy(ph, addrs, 8);
  ph[8] = 0;
  ph[9] = kVTapProtoTcp;
  vtap_store_be16(ph + 10, static_cast<uint16_t>(len));
  // vtap_checksum returns a complement, so it is inverted back to the plain sum before it can
  // start the sum over the segment.
  const uint16_t ph_sum = static_cast<uint16_t>(~vtap_checksum(ph, sizeof ph) & 0xFFFF);
  return vtap_checksum(seg, static_cast<size_t>(len), ph_sum);
}

// This TCP has no work of its own to wait for, so it gives the pump no time to wake at.
int64_t TYQ_VTap_TCP_Dropper::Next_Due_Msec() { return TExThread::kNoDue; }

// ---------------------------------------------------------------------------------------

TYQ_Tap_Drivers_virtual::TYQ_Tap_Drivers_virtual() : tcp_(std::make_unique<TYQ_VM_TCP_Base>(this)) {
  params.MTU_Length = kVTap_MTU_Max;
  uint8_t r[4];
  rand_bytes(r, sizeof r);
  // The even first byte marks a unicast address; the four random bytes make it unlikely that two
  // cards share one.
  RT.Local_Mac = TByte6{0x00, 0x0a, r[0], r[1], r[2], r[3]};
  params.NC_Name = ByteString("VNC") + rand_digits(10);
  params.NC_Mac_Addr = RT.Local_Mac;
  params.NC_Mac_Addr_String = mac_to_text(RT.Local_Mac);
  params.address_mode = "static";
  // Entry 0 is the main address and must exist for the card's whole life, as many methods index it
  // without a test. Deactivate therefore shrinks the list to one entry and not to none.
  IP_List.push_back(TYQ_VTAP_IP{});
  anchor_->card = this;
  // Matches the new[] in vtap_item_buffer. Clearing the pointer makes a reused item allocate
  // afresh instead of writing to freed memory.
  tap_Send_buf_list.set_on_item_free([](PYQ_FIFO_Item it) {
    delete[] static_cast<uint8_t*>(it->Data_ptr);
    it->Data_ptr = nullptr;
  });
}

// The order counts: first the anchor is cut, so that nobody new reaches the card through it, then
// the card is switched off while its own Deactivate can still run, and the timers and queued
// frames go last.
TYQ_Tap_Drivers_virtual::~TYQ_Tap_Drivers_virtual() {
  {
    // Sockets that outlive the card find it gone from here on.
    std::unique_lock<std::shared_mutex> g(anchor_->m);
    // Taking the mutex exclusively waits for whoever still holds it shared, so the pointer does
    // not vanish in the middle of their use.
    anchor_->card = nullptr;
  }
  SetActive(false);
  if (Timer_Task) Timer_Task->Clear();
  tap_Send_buf_list.Clear(true);
}

// A null is ignored, which keeps tcp_ usable without null tests elsewhere. The new TCP is not
// switched on here, only in Activate, so it has to be put in while the card is off.
void TYQ_Tap_Drivers_virtual::set_tcp(std::unique_ptr<IVTap_TCP> tcp) {
  if (tcp) tcp_ = std::move(tcp);
}

void TYQ_Tap_Drivers_virtual::Activate() {
  // Marks where the count of skippable ticks begins; count_empty_ticks and tick_due_msec both
  // start from it.
  on_since_.store(tick_msec(), std::memory_order_relaxed);
  {
    LockGuard g(lock);
    params.TunTap_mode = "virtual";
    if (params.MTU_Length < kVTap_MTU_Min || params.MTU_Length > kVTap_MTU_Max) params.MTU_Length = kVTap_MTU_Max;
    TYQ_VTAP_IP& main = IP_List[0];
    // An address given by set_ip_address, or kept from an earlier activation, wins over the static
    // parameters, which only fill an empty entry.
    if (main.IP_Int == 0) {
      main.IP_Str = params.Static_IP_Addr;
      main.IP_Int = TYQ_Socket_Funcs::IP_StrToint(params.Static_IP_Addr.view());
      main.IP_Mask = TYQ_Socket_Funcs::IP_StrToint(params.Static_IP_Mask.view());
      main.IP_Mask_str = params.Static_IP_Mask;
      RT.Local_Mac = params.NC_Mac_Addr;
    }
    // Socket indexes from an earlier activation end here, so sockets must bind again. The
    // remembered last hit goes too, since it holds a reference and would still answer for its
    // port.
    for (auto& s : bind_udp_client) s.reset();
    bind_udp_port.fill(0);
    bind_udp_idx_max = 0;
    last_udp_cli = Last_UDP_Cli{};
    ARP_Nodes.clear();
  }
  tap_Send_buf_list.Clear(true);
  // Last, when the tables and the queue are clean, and without the card's lock, because the TCP
  // sends by calling back into the card.
  tcp_->set_on(true);
}

void TYQ_Tap_Drivers_virtual::Deactivate() {
  // The TCP stops first, while the neighbours it may still want to send to are known.
  tcp_->set_on(false);
  LockGuard g(lock);
  ARP_Pending.clear();
  ARP_Nodes.clear();
  // Keeps only the main address; further ones must be added again after the next activation.
  IP_List.resize(1);
}

void TYQ_Tap_Drivers_virtual::tick_1s(int64_t n) {
  TYQ_Tap_Drivers_base::tick_1s(n);
  // Once in ten ticks, at 8, 18, 28 and so on. tick_empty repeats this test and must change with
  // it.
  if (n % 10 == 8) arp_refresh();
  tcp_->timer_1s(n);
}

// Tells whether tick n, run at time at, would find nothing to do, so that the pump may sleep
// through it. Work added to tick_1s must be reflected here or it will be skipped. The typeid test
// excludes derived cards, whose tick_1s may do more than this class knows of.
bool TYQ_Tap_Drivers_virtual::tick_empty(int64_t n, int64_t at) {
  return Active() && typeid(*this) == typeid(TYQ_Tap_Drivers_virtual) && tcp_->timer_1s_empty() &&
         (n % 10 != 8 || !arp_refresh_acts_at(at));
}

namespace {

// The two tests of a neighbour refresh at tick_msec time at: an entry dead for long is
// forgotten, a live one old enough is asked for again. The pump's plan of which ticks to
// sleep through takes the same tests, so the two never part.
bool arp_forgets(const TYQ_ARP_Rec& n, int64_t at) {
  return !n.Alive && std::abs(at - n.Last_popo) > kVTap_Arp_Forget_Msec;
}
bool arp_asks(const TYQ_ARP_Rec& n, int64_t at) {
  return n.Alive && n.IP != 0 && std::abs(at - n.Last_popo) > kVTap_Arp_Refresh_Msec;
}

}  // namespace

// Looks ahead: at may lie in the future, and the answer holds only for the present entries. That
// is why arp_learn wakes the pump when it adds or revives one.
bool TYQ_Tap_Drivers_virtual::arp_refresh_acts_at(int64_t at) {
  LockGuard g(lock);
  return std::any_of(ARP_Nodes.begin(), ARP_Nodes.end(),
                     [at](const auto& n) { return arp_forgets(*n, at) || arp_asks(*n, at); });
}

void TYQ_Tap_Drivers_virtual::count_empty_ticks() {
  // Ticks that came due while the card was off are not ones the pump slept through: the
  // list runs one of them, as it always has after a pause.
  Timer_Task->Count_Empty_Runs(tick_task_, on_since_.load(std::memory_order_relaxed),
                               [this](int64_t n, int64_t at) { return tick_empty(n, at); });
}

// Uses the same start and the same test as count_empty_ticks, so a tick the pump planned to sleep
// through is also one that is later counted as empty.
int64_t TYQ_Tap_Drivers_virtual::tick_due_msec() {
  return Timer_Task->Next_Due_Msec_Skipping(tick_task_, on_since_.load(std::memory_order_relaxed),
                                            [this](int64_t n, int64_t at) { return tick_empty(n, at); });
}

bool TYQ_Tap_Drivers_virtual::Execute() {
  // Accounts for the ticks slept through before the base's Execute gets its turn.
  if (Active()) count_empty_ticks();
  TYQ_Tap_Drivers_base::Execute();
  // Asked again, since the card can be switched off while the base's Execute runs.
  if (Active()) {
    drop_old_pending();
    tcp_->Execute();
  }
  return true;
}

void TYQ_Tap_Drivers_virtual::drop_old_pending() {
  const int64_t now = tick_msec();
  LockGuard g(lock);
  // The >= agrees with the due time in Next_Due_Msec. With a plain > the pump would wake exactly
  // at QueuedAt + kVTap_Pending_Msec, drop nothing and be due again at once.
  std::erase_if(ARP_Pending, [now](const TYQ_ARP_Pending_Packet& p) { return now - p.QueuedAt >= kVTap_Pending_Msec; });
}

// A frame in the send queue is due now. Otherwise the earliest of the next tick with work, the
// expiry of a waiting segment and the TCP's own time decides. The TCP is asked after the lock is
// let go.
int64_t TYQ_Tap_Drivers_virtual::Next_Due_Msec() {
  if (tap_Send_buf_list.count() > 0) return tick_msec();
  int64_t due = tick_due_msec();
  {
    LockGuard g(lock);
    for (const auto& p : ARP_Pending) due = std::min(due, p.QueuedAt + kVTap_Pending_Msec);
  }
  return std::min(due, tcp_->Next_Due_Msec());
}

// The timer list and the way out share one waker, so a changed timer and a queued frame end the
// same sleep.
void TYQ_Tap_Drivers_virtual::Set_Wake_Handle(std::shared_ptr<TLoopWaker> waker) {
  Timer_Task->Set_Wake_Handle(waker);
  out_->set_waker(std::move(waker));
}

void TYQ_Tap_Drivers_virtual::wake_pump() { out_->wake_pump(); }

// ---------------------------------------------------------------------------------------
// The way out

void TVTap_Out_Path::set_waker(std::shared_ptr<TLoopWaker> w) {
  // This mutex is separate from m_, which is held for the length of a drain, so a wake need not
  // wait for a drain to finish.
  std::lock_guard<std::mutex> g(waker_m_);
  waker_ = std::move(w);
}

// Waits for a running drain, because try_drain calls the function under m_; once this returns, the
// old function is no longer running. old is declared before the guard so that its captures are
// destroyed after the mutex is released.
void TVTap_Out_Path::set_drain(std::function<bool()> drain) {
  std::function<bool()> old;
  std::lock_guard<std::mutex> g(m_);
  old.swap(drain_);
  drain_ = std::move(drain);
}

// Copies the waker under its mutex and wakes outside it. Under a hold the wake is only noted, and
// the hold's end gives it.
void TVTap_Out_Path::wake_pump() {
  std::shared_ptr<TLoopWaker> w;
  {
    std::lock_guard<std::mutex> g(waker_m_);
    w = waker_;
  }
  if (!w) return;
  if (TVTap_Wake_Hold::held()) {
    TVTap_Wake_Hold::defer_wake(std::move(w));
  } else {
    w->Wake();
  }
}

// Drains the queue on the calling thread if nobody else is doing so, and never waits for the
// mutex. False means the caller has to wake the pump instead.
bool TVTap_Out_Path::try_drain() {
  std::unique_lock<std::mutex> g(m_, std::try_to_lock);
  if (!g.owns_lock() || !drain_) return false;
  const int64_t now = tick_msec();
  // Drains are counted per time window. The second test restarts the window if the clock reads
  // earlier than its start, which would otherwise leave the count standing.
  if (now - window_at_ >= kVTap_Direct_Window_Msec || now < window_at_) {
    window_at_ = now;
    window_drains_ = 0;
  }
  // Past this many drains in one window the rest is left to the pump, which can take many frames
  // in one go.
  if (window_drains_ >= kVTap_Direct_Drains) return false;
  ++window_drains_;
  // Stays false unless the drain itself reports success, so a drain that breaks off still leads to
  // a wake.
  bool done = false;
  guarded_call("TVTap_Out_Path.drain", [&] { done = drain_(); });
  return done;
}

// To be called after a frame is in the queue. Under a hold only the path is noted; otherwise it
// drains here, or wakes the pump if that fails.
void TVTap_Out_Path::queued() {
  if (TVTap_Wake_Hold::held()) {
    // The shared pointer keeps the path alive until the hold ends, even if the card goes first.
    // The path must therefore itself be owned by a shared_ptr.
    TVTap_Wake_Hold::defer(shared_from_this());
    return;
  }
  if (!try_drain()) wake_pump();
}

// The part of queued that was put off, run once for however many frames were queued under the
// hold.
void TVTap_Out_Path::release_held() noexcept {
  guarded_call("TVTap_Out_Path.release_held", [&] {
    if (!try_drain()) wake_pump();
  });
}

// ---------------------------------------------------------------------------------------
// Held wakes

namespace {

// What one thread has put off: depth counts its nested holds, and the lists keep each sink or
// waker once, in order of first use.
struct VTap_Held_Wakes {
  int32_t depth = 0;
  std::vector<std::shared_ptr<IVTap_Held_Wake>> sinks;
  std::vector<std::shared_ptr<TLoopWaker>> wakers;
};

// One per thread, so it needs no mutex, and a hold on one thread does not delay wakes given by
// another.
thread_local VTap_Held_Wakes t_vtap_held;

}  // namespace

TVTap_Wake_Hold::TVTap_Wake_Hold() noexcept { ++t_vtap_held.depth; }

// Only the outermost hold releases: with two nested, the inner takes depth from 2 to 1 and
// returns, the outer takes it to 0 and goes on. A hold must end on the thread that began it, since
// the count belongs to the thread.
TVTap_Wake_Hold::~TVTap_Wake_Hold() {
  VTap_Held_Wakes& h = t_vtap_held;
  if (--h.depth > 0) return;
  // Taken out first: a release that queues or delivers again does so unheld.
  std::vector<std::shared_ptr<IVTap_Held_Wake>> sinks;
  std::vector<std::shared_ptr<TLoopWaker>> wakers;
  sinks.swap(h.sinks);
  wakers.swap(h.wakers);
  for (const auto& s : sinks) s->release_held();
  for (const auto& w : wakers) w->Wake();
}

bool TVTap_Wake_Hold::held() noexcept { return t_vtap_held.depth > 0; }

// Without a hold the release happens at once, so callers need not test first. A sink already
// listed is not added again: 50 frames queued under one hold cause one release.
void TVTap_Wake_Hold::defer(std::shared_ptr<IVTap_Held_Wake> w) {
  if (!w) return;
  if (!held()) {
    w->release_held();
    return;
  }
  std::vector<std::shared_ptr<IVTap_Held_Wake>>& list = t_vtap_held.sinks;
  if (std::find(list.begin(), list.end(), w) == list.end()) list.push_back(std::move(w));
}

void TVTap_Wake_Hold::defer_wake(std::shared_ptr<TLoopWaker> w) {
  if (!w) return;
  if (!held()) {
    w->Wake();
    return;
  }
  std::vector<std::shared_ptr<TLoopWaker>>& list = t_vtap_held.wakers;
  if (std::find(list.begin(), list.end(), w) == list.end()) list.push_back(std::move(w));
}

// ---------------------------------------------------------------------------------------
// Addresses and parameters

bool TYQ_Tap_Drivers_virtual::set_mtu(int32_t n) {
  // Both limits are allowed values; outside them the old MTU stays.
  if (n < kVTap_MTU_Min || n > kVTap_MTU_Max) return false;
  LockGuard g(lock);
  params.MTU_Length = n;
  return true;
}

int32_t TYQ_Tap_Drivers_virtual::get_mtu() {
  LockGuard g(lock);
  return params.MTU_Length;
}

uint32_t TYQ_Tap_Drivers_virtual::get_local_ip() {
  LockGuard g(lock);
  return IP_List[0].IP_Int;
}

ByteString TYQ_Tap_Drivers_virtual::get_local_ip_str() {
  LockGuard g(lock);
  return IP_List[0].IP_Str;
}

std::vector<TYQ_VTAP_IP> TYQ_Tap_Drivers_virtual::ip_list() {
  LockGuard g(lock);
  return IP_List;
}

TByte6 TYQ_Tap_Drivers_virtual::local_mac() {
  LockGuard g(lock);
  return RT.Local_Mac;
}

// Writes the address both to the parameters, from which Activate fills an empty main entry, and to
// the main entry used for sending. The event fires after the lock is let go, so a handler can call
// the card without holding up other threads.
void TYQ_Tap_Drivers_virtual::set_ip_address(std::string_view ip, std::string_view mask) {
  {
    LockGuard g(lock);
    params.Static_IP_Addr = ByteString(ip);
    params.Static_IP_Mask = ByteString(mask);
    TYQ_VTAP_IP& main = IP_List[0];
    main.IP_Str = ByteString(ip);
    main.IP_Int = TYQ_Socket_Funcs::IP_StrToint(ip);
    main.IP_Mask_str = ByteString(mask);
    main.IP_Mask = TYQ_Socket_Funcs::IP_StrToint(mask);
    params.Current_IP_Int = main.IP_Int;
    params.Current_IP_Int2 = 0;
  }
  if (Active()) fire_ip_addr_change();
}

// Looks for the index first, then for the address, and appends only when both fail. A known index
// thus gets its address replaced, and a known address under a new index takes that index rather
// than being listed twice.
void TYQ_Tap_Drivers_virtual::set_add_ip_address2(int32_t index, std::string_view ip, std::string_view mask) {
  {
    const uint32_t a = TYQ_Socket_Funcs::IP_StrToint(ip);
    LockGuard g(lock);
    auto it = std::find_if(IP_List.begin(), IP_List.end(), [&](const TYQ_VTAP_IP& e) { return e.Idx == index; });
    if (it == IP_List.end()) {
      it = std::find_if(IP_List.begin(), IP_List.end(), [&](const TYQ_VTAP_IP& e) { return e.IP_Int == a; });
    }
    if (it == IP_List.end()) {
      IP_List.push_back(TYQ_VTAP_IP{});
      it = IP_List.end() - 1;
    }
    it->IP_Str = ByteString(ip);
    it->IP_Int = a;
    it->IP_Mask_str = ByteString(mask);
    it->IP_Mask = TYQ_Socket_Funcs::IP_StrToint(mask);
    it->Idx = index;
  }
  if (Active()) fire_ip_addr_change();
}

void TYQ_Tap_Drivers_virtual::set_mac_addr(std::string_view text) {
  TYQ_Tap_Drivers_base::set_mac_addr(text);
  LockGuard g(lock);
  // Frames are built from RT.Local_Mac, so the address the base stored in the parameters must be
  // copied there to take effect.
  RT.Local_Mac = params.NC_Mac_Addr;
}

// As with the other methods whose names end in _locked, the caller holds the lock.
bool TYQ_Tap_Drivers_virtual::is_own_ip_locked(uint32_t ip) const noexcept {
  return std::any_of(IP_List.begin(), IP_List.end(), [ip](const TYQ_VTAP_IP& e) { return e.IP_Int == ip; });
}

// The first entry whose subnet contains dest wins, so list order decides between overlapping
// subnets. With no match the main address is used.
uint32_t TYQ_Tap_Drivers_virtual::select_source_ip_locked(uint32_t dest) const noexcept {
  for (const TYQ_VTAP_IP& e : IP_List)
    if (TYQ_Socket_Funcs::is_ip_same_net(e.IP_Int, e.IP_Mask, dest)) return e.IP_Int;
  return IP_List[0].IP_Int;
}

uint32_t TYQ_Tap_Drivers_virtual::select_source_ip(uint32_t dest) {
  LockGuard g(lock);
  return select_source_ip_locked(dest);
}

uint16_t TYQ_Tap_Drivers_virtual::next_ip_id_locked() noexcept {
  const uint16_t v = RT.last_sequ_id;
  // After 0xFFFE comes 1, so stepping never yields 0 or 0xFFFF.
  RT.last_sequ_id = v >= 0xFFFE ? 1 : static_cast<uint16_t>(v + 1);
  return v;
}

uint16_t TYQ_Tap_Drivers_virtual::next_ip_id() {
  LockGuard g(lock);
  return next_ip_id_locked();
}

uint16_t TYQ_Tap_Drivers_virtual::next_icmp_sequ() {
  LockGuard g(lock);
  const uint16_t v = RT.icmp_last_sequ_id;
  RT.icmp_last_sequ_id = v >= 0xFFFE ? 1 : static_cast<uint16_t>(v + 1);
  return v;
}

// ---------------------------------------------------------------------------------------
// The send queue

int32_t TYQ_Tap_Drivers_virtual::send_frame(const uint8_t* frame, int32_t len) {
  // Returns 0 when the frame is refused. An accepted frame is copied, so the caller may reuse its
  // buffer at once.
  if (frame == nullptr || len <= 0 || len > kVTap_Frame_Max || !Active()) return 0;
  PYQ_FIFO_Item it = tap_Send_buf_list.Pop_Blank();
  std::memcpy(vtap_item_buffer(it), frame, static_cast<size_t>(len));
  store_le32_unchecked(it->Data_buf, static_cast<uint32_t>(len));
  tap_Send_buf_list.push(it);
  // Only after the push, since this may drain the queue right here and must find the frame in it.
  out_->queued();
  return len;
}

int32_t TYQ_Tap_Drivers_virtual::Read_Data(const uint8_t*& data, int32_t& len) {
  data = nullptr;
  len = 0;
  // The data handed out lies in the card's own buffer and lasts until the next Read_Data, so only
  // one thread may read this way.
  const int32_t n = Read_Data_Directly(EXT_ReadBuf, kVTap_Read_Max);
  if (n > 0) {
    data = EXT_ReadBuf;
    len = n;
  }
  return n;
}

int32_t TYQ_Tap_Drivers_virtual::Read_Data_Directly(uint8_t* buf, int32_t size) {
  if (!Active() || buf == nullptr || size <= 0) return 0;
  PYQ_FIFO_Item it = tap_Send_buf_list.Pop_Data();
  if (it == nullptr) return 0;
  // A frame longer than the caller's buffer is cut to size and the rest is lost, because the item
  // goes straight back for reuse.
  const int32_t n = std::min(static_cast<int32_t>(load_le32_unchecked(it->Data_buf)), size);
  std::memcpy(buf, it->Data_ptr, static_cast<size_t>(n));
  tap_Send_buf_list.push_blank(it);
  return n;
}

// ---------------------------------------------------------------------------------------
// Receiving

int32_t TYQ_Tap_Drivers_virtual::Write_Data(const uint8_t* frame, int32_t len) { return take_frame(frame, len, false); }

// The flag reaches only the TCP's input; for ARP, ICMP and UDP this is the same as Write_Data.
int32_t TYQ_Tap_Drivers_virtual::Write_Data_Sum_Known(const uint8_t* frame, int32_t len) {
  return take_frame(frame, len, true);
}

// Returns -1 only for a frame too short or inconsistent at the Ethernet, ARP or IPv4 level. A
// frame that is merely of no interest, or arrives while the card is off, counts as taken and
// returns len.
int32_t TYQ_Tap_Drivers_virtual::take_frame(const uint8_t* frame, int32_t len, bool sum_known) {
  if (frame == nullptr || len <= 13) return -1;
  if (!Active()) return len;
  const ByteSpan f(frame, static_cast<size_t>(len));
  const uint16_t etype = load_be16(f, TYQ_Ether_hdr::Etype1);
  if (etype == 0x0806) {
    if (len < static_cast<int32_t>(TYQ_Ether_ARP_PKT::size)) return -1;
    receive_arp(frame, len);
    return len;
  }
  if (etype != 0x0800) return len;

  TVTap_IPv4_Head ip;
  if (!vtap_read_ipv4(frame, len, ip)) return -1;
  const int32_t ihl = ip.ihl, total = ip.total;
  const uint8_t proto = ip.proto;
  const uint32_t src = ip.src, dst = ip.dst;
  const int32_t l4 = 14 + ihl;         // where the payload starts in the frame
  // Measured by the IPv4 header, not the frame, so Ethernet padding is not taken for data: total
  // 60 with a 20-byte header leaves 40, whatever len is.
  const int32_t l4_len = total - ihl;  // and its length by the header

  switch (proto) {
    case kVTapProtoIcmp: {
      // Only echo requests, type 8, are answered; replies to the card's own pings end here unused.
      if (l4_len < 8 || frame[l4] != 8) return len;
      bool mine = false;
      {
        LockGuard g(lock);
        mine = is_own_ip_locked(dst);
      }
      if (mine) echo_reply(frame, len, ihl, total);
      return len;
    }
    case kVTapProtoTcp:
      tcp_->input(frame, len, 14, ihl, frame + l4, l4_len, sum_known);
      // A segment may give the TCP a due time without queueing a frame (a delayed
      // acknowledgement, a session to drop, a zero window to probe): the pump, which
      // may be asleep until a tick seconds away, must look at it now.
      wake_pump();
      return len;
    case kVTapProtoUdp: {
      if (l4_len < 8) return len;
      BoundedReader u(f.subspan(static_cast<size_t>(l4), static_cast<size_t>(l4_len)));
      uint16_t sport = 0, dport = 0, ulen = 0;
      u.u16be(sport);
      u.u16be(dport);
      u.u16be(ulen);
      // A length the IPv4 payload cannot hold, or shorter than the header, is a lie.
      if (!u.ok() || ulen < 8 || ulen > l4_len) return len;
      // Ports 137 and 138 carry NetBIOS broadcasts. find_udp_by_port refuses the same four ports.
      if (dport == 0 || dport == 137 || dport == 138 || dport == 65535) return len;
      std::shared_ptr<IVTap_UDP_Sink> s = find_udp_by_port(dport);
      // Called without the lock; the shared pointer keeps the sink alive if it is unbound
      // meanwhile. The length comes from the UDP header: ulen 12 delivers 4 bytes, even if the
      // IPv4 payload holds more.
      if (s) s->deliver(src, sport, frame + l4 + 8, ulen - 8);
      return len;
    }
    default:
      return len;
  }
}

// Learns from two kinds of frame only: replies to a question the card asked, and requests for one
// of its own addresses, which it also answers.
void TYQ_Tap_Drivers_virtual::receive_arp(const uint8_t* frame, int32_t len) {
  uint16_t op = 0;
  if (!arp_frame_op(ByteSpan(frame, static_cast<size_t>(len)), op)) return;
  TByte6 sender_mac{};
  std::memcpy(sender_mac.data(), frame + TYQ_Ether_ARP_PKT::src_mac, 6);
  const uint32_t sender_ip = vtap_load_ip(frame + TYQ_Ether_ARP_PKT::src_ip);
  const uint32_t target_ip = vtap_load_ip(frame + TYQ_Ether_ARP_PKT::target_ip);
  if (op == 2) {
    bool wanted = false;
    {
      LockGuard g(lock);
      // A reply nobody asked for must not change the table, or it could redirect traffic of a
      // known neighbour.
      wanted = arp_reply_wanted_locked(sender_ip, tick_msec());
    }
    if (wanted) arp_learn(sender_ip, sender_mac);
    return;
  }
  if (op != 1) return;
  TByte6 own{};
  {
    LockGuard g(lock);
    if (!is_own_ip_locked(target_ip)) return;
    own = RT.Local_Mac;
  }
  // Whoever asks for the card is about to send to it, so learning from the request saves asking
  // back. It also releases segments waiting for that address.
  arp_learn(sender_ip, sender_mac);
  uint8_t reply[TYQ_Ether_ARP_PKT::size];
  // Starting from a copy keeps the hardware and protocol types and their lengths; the lines below
  // change only what differs in a reply.
  std::memcpy(reply, frame, sizeof reply);
  std::memcpy(reply + TYQ_Ether_hdr::dhost, sender_mac.data(), 6);
  std::memcpy(reply + TYQ_Ether_hdr::sHost, own.data(), 6);
  vtap_store_be16(reply + TYQ_Ether_ARP_PKT::arp_cmd, 2);
  std::memcpy(reply + TYQ_Ether_ARP_PKT::src_mac, own.data(), 6);
  // Answers as the address that was asked for, which may be one of the further addresses and not
  // the main one.
  vtap_store_ip(reply + TYQ_Ether_ARP_PKT::src_ip, target_ip);
  std::memcpy(reply + TYQ_Ether_ARP_PKT::target_mac, sender_mac.data(), 6);
  vtap_store_ip(reply + TYQ_Ether_ARP_PKT::target_ip, sender_ip);
  send_frame(reply, sizeof reply);
}

void TYQ_Tap_Drivers_virtual::echo_reply(const uint8_t* frame, int32_t len, int32_t ihl, int32_t total) {
  // The reply is the request as its IPv4 length gives it (no Ethernet padding).
  const int32_t n = 14 + total;
  // The reply is built on the stack, so a request larger than that buffer goes unanswered.
  if (n > kVTap_Echo_Max || n > len) return;
  uint8_t out[kVTap_Echo_Max];
  std::memcpy(out, frame, static_cast<size_t>(n));
  const uint32_t requester = vtap_load_ip(frame + TYQ_Ether_IP_PKT::src_ip);
  uint16_t id = 0;
  uint32_t src = 0;
  TByte6 own{};
  {
    LockGuard g(lock);
    id = next_ip_id_locked();
    src = select_source_ip_locked(requester);
    own = RT.Local_Mac;
  }
  vtap_make_echo_reply(out, ihl, total, own, src, id);
  send_frame(out, n);
}

// ---------------------------------------------------------------------------------------
// Neighbours

bool TYQ_Tap_Drivers_virtual::resolve_next_hop(uint32_t dest, TByte6& mac) {
  // Gives the MAC for dest, treating dest itself as the next hop. An unknown one is asked for and
  // false returned at once; the caller decides what becomes of its packet: TCP segments wait,
  // datagrams and pings are dropped.
  if (dest == 0 || !Active()) return false;
  {
    LockGuard g(lock);
    if (dest == kVTapLoopback || is_own_ip_locked(dest)) {
      mac = RT.Local_Mac;
      return true;
    }
    for (const auto& n : ARP_Nodes) {
      if (n->Alive && n->IP == dest && vtap_mac_usable(n->mac)) {
        mac = n->mac;
        return true;
      }
    }
  }
  // Sent after the lock is let go, because queueing the request may drain the send queue on this
  // thread.
  send_arp_request(dest, nullptr);
  return false;
}

void TYQ_Tap_Drivers_virtual::send_arp_request(uint32_t ip, const TByte6* target) {
  if (ip == 0 || ip == 0xFFFFFFFFu || !Active()) return;
  const int64_t now = tick_msec();
  TByte6 own{};
  uint32_t src = 0;
  {
    LockGuard g(lock);
    int64_t at = 0;
    // The same address is not asked for again within the gap, so a burst of packets to an unknown
    // neighbour sends one request.
    if (last_arp.is_last_value(ip, at) && std::abs(now - at) < kVTap_Arp_Gap_Msec) return;
    last_arp.set_last_value(ip, now);
    // Remembered so that the reply is taken; stale questions make room first.
    if (static_cast<int32_t>(arp_asked_.size()) >= kVTap_Arp_Max)
      std::erase_if(arp_asked_, [now](const auto& e) { return std::abs(now - e.second) > kVTap_Arp_Ask_Msec; });
    // If the map is still full, a new address is not remembered, while one already in it is
    // renewed; so the map does not grow past kVTap_Arp_Max.
    if (static_cast<int32_t>(arp_asked_.size()) < kVTap_Arp_Max || arp_asked_.count(ip) != 0) arp_asked_[ip] = now;
    own = RT.Local_Mac;
    src = select_source_ip_locked(ip);
  }
  static constexpr TByte6 kBroadcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  static constexpr TByte6 kZero{};
  // A refresh goes straight to the MAC last known; a first question has none and is broadcast.
  const TByte6 dst = (target == nullptr || is_zero_mac(*target)) ? kBroadcast : *target;
  uint8_t frame[TYQ_Ether_ARP_PKT::size];
  make_arp_frame(1, own, dst, src, own, ip, kZero, frame);
  send_frame(frame, sizeof frame);
}

// True for an address asked about recently enough, and at any time for the gateway of one of the
// card's addresses. The caller holds the lock.
bool TYQ_Tap_Drivers_virtual::arp_reply_wanted_locked(uint32_t ip, int64_t now) const {
  if (ip == 0) return false;
  const auto it = arp_asked_.find(ip);
  if (it != arp_asked_.end() && std::abs(now - it->second) <= kVTap_Arp_Ask_Msec) return true;
  return std::any_of(IP_List.begin(), IP_List.end(), [ip](const TYQ_VTAP_IP& a) { return a.GW_IP == ip; });
}

// Enters or renews the neighbour, then sends what waited for it. The record is sought in turn
// among live entries, dead ones with the same address, a victim when the table is full, and last a
// new one, which keeps one entry per address.
void TYQ_Tap_Drivers_virtual::arp_learn(uint32_t ip, const TByte6& mac) {
  if (ip == 0 || !Active() || !vtap_mac_usable(mac)) return;
  const int64_t now = tick_msec();
  bool fresh = false;
  {
    LockGuard g(lock);
    TYQ_ARP_Rec* rec = nullptr;
    for (auto& n : ARP_Nodes)
      if (n->Alive && n->IP == ip) rec = n.get();
    // Also true for a revived entry: like a new one it starts to need refreshing, which the pump's
    // present plan does not allow for.
    fresh = rec == nullptr;
    // An address whose entry died comes back to that entry rather than a new one each time.
    if (rec == nullptr) {
      for (auto& n : ARP_Nodes)
        if (!n->Alive && n->IP == ip) rec = n.get();
    }
    if (rec == nullptr && static_cast<int32_t>(ARP_Nodes.size()) >= kVTap_Arp_Max) {
      // Full: a dead entry makes way, else the one learned longest ago.
      auto victim = std::find_if(ARP_Nodes.begin(), ARP_Nodes.end(), [](const auto& n) { return !n->Alive; });
      if (victim == ARP_Nodes.end())
        victim = std::min_element(ARP_Nodes.begin(), ARP_Nodes.end(),
                                  [](const auto& a, const auto& b) { return a->Last_popo < b->Last_popo; });
      rec = victim->get();
      *rec = TYQ_ARP_Rec{};
      rec->IP = ip;
    }
    if (rec == nullptr) {
      ARP_Nodes.push_back(std::make_unique<TYQ_ARP_Rec>());
      rec = ARP_Nodes.back().get();
      rec->IP = ip;
    }
    rec->Alive = true;
    rec->mac = mac;
    rec->last_sent = now;
    rec->Last_popo = now;
  }
  // A new entry's refresh may come before the tick the pump sleeps to (it skips ticks
  // whose refresh finds nothing to do), so the pump plans again. A known one only ages later.
  if (fresh) wake_pump();
  // Must follow the update above, since the flush resolves the address again and needs a live
  // entry to find.
  pending_flush(ip);
}

// Only arp_learn renews Last_popo, so a neighbour that does not answer keeps ageing: it is asked
// for while live, marked dead at expiry and erased later. Once dead it is not asked for again from
// here, only when something is sent to it.
void TYQ_Tap_Drivers_virtual::arp_refresh() {
  const int64_t now = tick_msec();
  std::vector<std::pair<uint32_t, TByte6>> ask;
  {
    LockGuard g(lock);
    // Entries dead for long (nobody answered since they expired) go.
    std::erase_if(ARP_Nodes, [now](const auto& n) { return arp_forgets(*n, now); });
    for (auto& n : ARP_Nodes) {
      if (!arp_asks(*n, now)) continue;
      // Past the expiry it is asked for once more as a dead entry.
      if (std::abs(now - n->Last_popo) > kVTap_Arp_Expire_Msec) n->Alive = false;
      ask.emplace_back(n->IP, n->mac);
    }
  }
  // Works from copies after the lock is let go, because sending may drain the queue and come back
  // into the card.
  for (const auto& [ip, mac] : ask) send_arp_request(ip, &mac);
}

std::vector<TYQ_ARP_Rec> TYQ_Tap_Drivers_virtual::arp_nodes() {
  LockGuard g(lock);
  std::vector<TYQ_ARP_Rec> out;
  for (const auto& n : ARP_Nodes) out.push_back(*n);
  return out;
}

// Keeps a TCP segment until its neighbour's MAC is known; len means kept, -1 refused. The minimum
// of 20 bytes is the TCP header, which makes the reads of the first 8 bytes and of byte 13 below
// valid.
int32_t TYQ_Tap_Drivers_virtual::pending_add(uint32_t ip, const uint8_t* seg, int32_t len) {
  if (seg == nullptr || len < 20 || len > kVTap_Frame_Max) return -1;
  const int64_t now = tick_msec();
  LockGuard g(lock);
  // The first 8 bytes are the ports and the sequence number, byte 13 the flags. If these and the
  // length agree it is the same segment again, such as a repeated SYN, and the newer copy is kept
  // because its acknowledgement may have moved on.
  for (auto& p : ARP_Pending) {
    // A retransmission replaces the copy still waiting.
    if (p.DestIP == ip && p.TCPData.size() == static_cast<size_t>(len) &&
        std::memcmp(p.TCPData.data(), seg, 8) == 0 && p.TCPData[13] == seg[13]) {
      p.TCPData.assign(seg, seg + len);
      p.QueuedAt = now;
      return len;
    }
  }
  if (static_cast<int32_t>(ARP_Pending.size()) >= kVTap_Pending_Max) return -1;
  ARP_Pending.push_back(TYQ_ARP_Pending_Packet{ip, now, std::vector<uint8_t>(seg, seg + len)});
  return len;
}

// Takes the segments out under the lock and sends them afterwards in the order they were queued.
// If the neighbour is lost again meanwhile, send_tcp_packet puts them back to wait, and this loop
// still ends because it runs over its own list.
void TYQ_Tap_Drivers_virtual::pending_flush(uint32_t ip) {
  std::vector<TYQ_ARP_Pending_Packet> out;
  {
    LockGuard g(lock);
    for (auto it = ARP_Pending.begin(); it != ARP_Pending.end();) {
      if (it->DestIP == ip) {
        out.push_back(std::move(*it));
        it = ARP_Pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& p : out) send_tcp_packet(ip, p.TCPData.data(), static_cast<int32_t>(p.TCPData.size()));
}

int32_t TYQ_Tap_Drivers_virtual::pending_count() {
  LockGuard g(lock);
  return static_cast<int32_t>(ARP_Pending.size());
}

// ---------------------------------------------------------------------------------------
// Sending

void TYQ_Tap_Drivers_virtual::fill_ip_frame(uint8_t* f, const TByte6& dst_mac, const TByte6& src_mac, uint16_t total,
                                            uint16_t id, uint8_t ttl, uint8_t proto, uint32_t src,
                                            uint32_t dst) const noexcept {
  vtap_fill_ip_frame(f, dst_mac, src_mac, total, id, ttl, proto, src, dst);
}

// Returns len, or 0 if the datagram was not queued; an empty datagram gives 0 either way. Nothing
// waits here: the first datagram to an unknown neighbour is dropped while the ARP request goes
// out.
int32_t TYQ_Tap_Drivers_virtual::send_udp_datagram(int32_t index, uint32_t dest_ip, uint16_t dest_port,
                                                   const uint8_t* data, int32_t len) {
  if (index < 1 || index >= kVTap_Socket_Slots || len < 0 || (data == nullptr && len > 0)) return 0;
  // A frame one VPN packet cannot carry would be lost after this reported success.
  if (len + 42 > kVTap_Frame_Out_Max) return 0;
  int32_t sport = 0;
  std::shared_ptr<IVTap_UDP_Sink> s;
  {
    LockGuard g(lock);
    s = bind_udp_client[static_cast<size_t>(index)];
    sport = bind_udp_port[static_cast<size_t>(index)];
  }
  if (!s || !s->sink_active()) return 0;
  TByte6 mac{};
  if (!resolve_next_hop(dest_ip, mac)) return 0;
  uint8_t f[kVTap_Frame_Max];
  uint16_t id = 0;
  uint32_t src = 0;
  TByte6 own{};
  {
    LockGuard g(lock);
    id = next_ip_id_locked();
    src = select_source_ip_locked(dest_ip);
    own = RT.Local_Mac;
  }
  vtap_fill_udp_frame(f, mac, own, id, src, dest_ip, static_cast<uint16_t>(sport), dest_port, data, len);
  return send_frame(f, len + 42) > 0 ? len : 0;
}

// Wraps a segment in Ethernet and IPv4, 34 bytes in all. With no MAC yet the bare segment is
// parked and len returned as if sent; the headers are built only when it really goes.
int32_t TYQ_Tap_Drivers_virtual::send_tcp_packet(uint32_t dest_ip, const uint8_t* seg, int32_t len) {
  if (!Active() || seg == nullptr || len < 20 || len + 34 > kVTap_Frame_Max) return 0;
  TByte6 mac{};
  if (!resolve_next_hop(dest_ip, mac)) return pending_add(dest_ip, seg, len);
  uint8_t f[kVTap_Frame_Max];
  uint16_t id = 0;
  uint32_t src = 0;
  TByte6 own{};
  {
    LockGuard g(lock);
    id = next_ip_id_locked();
    src = select_source_ip_locked(dest_ip);
    own = RT.Local_Mac;
  }
  fill_ip_frame(f, mac, own, static_cast<uint16_t>(len + 20), id, 64, kVTapProtoTcp, src, dest_ip);
  uint8_t* t = f + 34;
  std::memcpy(t, seg, static_cast<size_t>(len));
  // The checksum is made here whatever the TCP put in, because it covers the source address, which
  // is chosen only above. The field is zeroed first as the sum includes it.
  vtap_store_be16(t + 16, 0);
  vtap_store_be16(t + 16, vtap_tcp_checksum(f + TYQ_Ether_IP_PKT::src_ip, t, len));
  return send_frame(f, len + 34) > 0 ? len : 0;
}

void TYQ_Tap_Drivers_virtual::ping(uint32_t ip, uint8_t type, uint16_t sequence) {
  TByte6 mac{};
  if (!resolve_next_hop(ip, mac)) return;
  // The fixed size that vtap_fill_ping_frame writes: 14 + 20 + 8 + 32.
  uint8_t f[74];
  uint16_t id = 0;
  uint32_t src = 0;
  TByte6 own{};
  {
    LockGuard g(lock);
    id = next_ip_id_locked();
    src = select_source_ip_locked(ip);
    own = RT.Local_Mac;
  }
  // An echo request takes the card's own running number; with another type the caller's sequence
  // is used, as a reply must repeat the one it answers.
  const uint16_t sequ = type == 8 ? next_icmp_sequ() : sequence;
  vtap_fill_ping_frame(f, mac, own, id, src, ip, type, sequ);
  send_frame(f, sizeof f);
}

void TYQ_Tap_Drivers_virtual::ping(std::string_view ip, uint8_t type) { ping(TYQ_Socket_Funcs::IP_StrToint(ip), type); }

// ---------------------------------------------------------------------------------------
// The socket table

std::shared_ptr<IVTap_UDP_Sink> TYQ_Tap_Drivers_virtual::find_udp_by_port(int32_t port) {
  if (port <= 0 || port == 137 || port == 138 || port >= 65535) return nullptr;
  LockGuard g(lock);
  // Datagrams tend to come in runs for one port, so the last hit spares the search. udp_unbind and
  // Activate must clear it, or a removed sink would go on receiving.
  if (last_udp_cli.is_hited && last_udp_cli.udp_port == port && last_udp_cli.cli) return last_udp_cli.cli;
  // Slots above the highest index handed out are empty, so the search stops there.
  for (int32_t i = 1; i <= bind_udp_idx_max; ++i) {
    const auto& s = bind_udp_client[static_cast<size_t>(i)];
    if (s && bind_udp_port[static_cast<size_t>(i)] == port) {
      last_udp_cli = Last_UDP_Cli{true, i, s, port};
      return s;
    }
  }
  return nullptr;
}

bool TYQ_Tap_Drivers_virtual::udp_port_held(int32_t port) {
  LockGuard g(lock);
  for (int32_t i = 1; i <= bind_udp_idx_max; ++i)
    if (bind_udp_client[static_cast<size_t>(i)] && bind_udp_port[static_cast<size_t>(i)] == port) return true;
  return false;
}

// Returns the slot index or -1. Port 0 asks for a free one, and the number drawn is written back
// through port.
int32_t TYQ_Tap_Drivers_virtual::udp_bind(std::shared_ptr<IVTap_UDP_Sink> sink, int32_t& port) {
  if (!sink || port < 0 || port > 65535) return -1;
  LockGuard g(lock);
  if (port == 0) {
    // udp_port_held takes the lock this method already holds, so the lock has to allow that on one
    // thread. Checking and entering under one hold keeps two sockets from getting the same port.
    do port = rand_int(40100, 50000);
    while (udp_port_held(port));
  } else if (udp_port_held(port)) {
    return -1;
  }
  int32_t idx = -1;
  // Ten random tries among slots 1 to 126, then the first free slot in order, so a bind fails only
  // when the table is full. Slot 0 is left out because sending and unbinding refuse index 0.
  for (int k = 0; k < 10 && idx < 0; ++k) {
    const int32_t i = rand_int(1, 126);
    if (!bind_udp_client[static_cast<size_t>(i)]) idx = i;
  }
  for (int32_t i = 1; i < kVTap_Socket_Slots && idx < 0; ++i)
    if (!bind_udp_client[static_cast<size_t>(i)]) idx = i;
  if (idx < 0) return -1;
  bind_udp_client[static_cast<size_t>(idx)] = std::move(sink);
  bind_udp_port[static_cast<size_t>(idx)] = port;
  bind_udp_idx_max = std::max(bind_udp_idx_max, idx);
  return idx;
}

void TYQ_Tap_Drivers_virtual::udp_unbind(int32_t index, const IVTap_UDP_Sink* sink) {
  if (index < 1 || index >= kVTap_Socket_Slots) return;
  std::shared_ptr<IVTap_UDP_Sink> dropped;  // let go outside the lock
  LockGuard g(lock);
  // Cleared even if the slot turns out to belong to another sink; that costs no more than one
  // search.
  last_udp_cli = Last_UDP_Cli{};
  auto& slot = bind_udp_client[static_cast<size_t>(index)];
  // The slot may have passed to another socket, for instance after the card was switched off and
  // on. The late unbind of the old one must then leave it alone.
  if (slot.get() != sink) return;
  dropped.swap(slot);
  bind_udp_port[static_cast<size_t>(index)] = 0;
}

}  // namespace qelt
