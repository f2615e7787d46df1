/*
 * Acts as a small IPv4 host inside the process, with ARP, ping, UDP sockets and a minimal TCP.
 * Frames from the overlay enter through Write_Data, which answers ARP and echo requests itself and
 * passes UDP to the bound sockets and TCP to the session code. Outgoing frames are built in full
 * and queued until Read_Data or Read_Data_Directly collects them. A packet whose next hop has no
 * known MAC is dropped and an ARP request goes out instead, so senders must try again. The owner
 * has to keep calling Execute, which drives the ARP refresh and the SYN repeats.
 */
#include "overlay/card/yq_tap_vn_virtual.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "foundation/bytes/bounded_reader.h"
#include "foundation/bytes/byte_order.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/text/ex_funcs_num.h"
#include "foundation/text/ex_funcs_text.h"
#include "net/sockets/yq_socket_basefunc.h"
#include "net/sockets/yq_socket_common.h"
#include "overlay/vpn/overlay_constants.h"

namespace qelt::yq_tap_vn_virtual {

namespace {

constexpr uint32_t kLoopback = 0x0100007Fu;  // 127.0.0.1 in network order

void put_be16(uint8_t* p, uint16_t v) noexcept {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
// For numbers such as TCP sequence numbers: 0x01020304 is stored as 01 02 03 04. IPv4 addresses in
// this code have their first octet in the low byte, so this function would reverse them.
void put_be32(uint8_t* p, uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
// An empty ARP record holds the zero MAC, and a broadcast MAC does not identify one neighbour;
// neither may serve as a next hop.
bool mac_usable(const TByte6& m) noexcept { return !is_zero_mac(m) && !is_broadcast_mac(m); }
// The last octet of an address in network order (first octet in the low byte).
size_t last_octet(uint32_t ip) noexcept { return ip >> 24; }

}  // namespace

// ---------------------------------------------------------------------------------------
// The card

TYQ_Tap_Drivers_virtual::TYQ_Tap_Drivers_virtual() : TCP_Base_(std::make_unique<TYQ_VM_TCP_Base>(this)) {
  params.MTU_Length = kMTU;
  uint8_t r[4];
  rand_bytes(r, sizeof r);
  // The fixed first two octets keep the group bit clear and the address non-zero, so whatever the
  // random bytes are, the result is a usable unicast MAC.
  RT.Local_Mac = TByte6{0x00, 0x0a, r[0], r[1], r[2], r[3]};
  params.NC_Name = ByteString("VNC") + rand_digits(10);
  params.NC_Mac_Addr = RT.Local_Mac;
  params.NC_Mac_Addr_String = mac_to_text(RT.Local_Mac);
  params.address_mode = "static";
}

TYQ_Tap_Drivers_virtual::~TYQ_Tap_Drivers_virtual() {
  SetActive(false);
  // The periodic task calls into this object, so it is removed while the fields it uses still
  // exist.
  if (Timer_Task) Timer_Task->Clear();
}

void TYQ_Tap_Drivers_virtual::Activate() {
  {
    LockGuard g(lock);
    // With this mode the base's set_arp_response does nothing, since it requires "tap"; requests
    // for the card's address are answered in receive_arp.
    params.TunTap_mode = "virtual";
    params.MTU_Length = kMTU;
    // An address already in place, from set_ip_address or an earlier activation, survives
    // switching off and on. The static parameters are read just while there is none.
    if (RT.Local_ip == 0) {
      RT.Local_ip_Str = params.Static_IP_Addr;
      RT.Local_ip = TYQ_Socket_Funcs::IP_StrToint(params.Static_IP_Addr.view());
      RT.local_netmask = TYQ_Socket_Funcs::IP_StrToint(params.Static_IP_Mask.view());
      RT.Local_Mac = params.NC_Mac_Addr;
    }
    ARP_Nodes.fill(TYQ_ARP_Rec{});
  }
  {
    // Frames left from an earlier active period must not go out under the new one.
    std::lock_guard<std::mutex> g(send_m_);
    tap_Send_buf_list.clear();
  }
  // TCP starts last, once the address is ready, and outside the card lock. The session code takes
  // its own mutex first and the card lock second when it sends, so holding them the other way
  // round could deadlock.
  TCP_Base_->SetActive(true);
}

void TYQ_Tap_Drivers_virtual::Deactivate() {
  // Stopped before the card lock is taken, to keep the same lock order as in Activate.
  TCP_Base_->SetActive(false);
  LockGuard g(lock);
  ARP_Nodes.fill(TYQ_ARP_Rec{});
}

void TYQ_Tap_Drivers_virtual::tick_1s(int64_t n) {
  TYQ_Tap_Drivers_base::tick_1s(n);
  // Runs 8, 18, 28 and so on refresh the neighbours, about every ten seconds while Execute is
  // called regularly.
  if (Active() && n % 10 == 8) arp_refresh();
}

bool TYQ_Tap_Drivers_virtual::Execute() {
  // The timer goes first, then TCP gets its turn to repeat connection requests that are due.
  TYQ_Tap_Drivers_base::Execute();
  if (Active()) TCP_Base_->Execute();
  return true;
}

void TYQ_Tap_Drivers_virtual::set_ip_address(std::string_view ip, std::string_view mask) {
  {
    // params is what others read and RT is what the packet code uses; both change in one hold so
    // that no frame is built from a mix of old and new.
    LockGuard g(lock);
    params.Static_IP_Addr = ByteString(ip);
    params.Static_IP_Mask = ByteString(mask);
    RT.Local_ip_Str = ByteString(ip);
    RT.Local_ip = TYQ_Socket_Funcs::IP_StrToint(ip);
    RT.local_netmask = TYQ_Socket_Funcs::IP_StrToint(mask);
    params.Current_IP_Int = RT.Local_ip;
  }
  if (Active()) fire_ip_addr_change();
}

void TYQ_Tap_Drivers_virtual::set_add_ip_address2(int32_t, std::string_view, std::string_view) {
  // The second address is not stored; the call just notifies the owner, where the base version
  // raises.
  if (Active()) fire_ip_addr_change();
}

void TYQ_Tap_Drivers_virtual::set_mac_addr(std::string_view text) {
  TYQ_Tap_Drivers_base::set_mac_addr(text);
  LockGuard g(lock);
  // If the base refused the text, params still has the old MAC and this copy changes nothing.
  RT.Local_Mac = params.NC_Mac_Addr;
}

void TYQ_Tap_Drivers_virtual::set_gateway(std::string_view ip) {
  LockGuard g(lock);
  RT.GW_Ip_str = ByteString(ip);
  RT.GW_IP = TYQ_Socket_Funcs::IP_StrToint(ip);
  // The zero MAC makes resolve_next_hop ask for the new gateway. It becomes usable when
  // receive_arp sees a reply from that address, even if the ARP table already has a record for it.
  RT.GW_Mac = TByte6{};
  RT.GW_node = -1;
}

uint32_t TYQ_Tap_Drivers_virtual::get_local_ip() {
  LockGuard g(lock);
  return RT.Local_ip;
}

TByte6 TYQ_Tap_Drivers_virtual::local_mac() {
  LockGuard g(lock);
  return RT.Local_Mac;
}

TYQ_ARP_Rec TYQ_Tap_Drivers_virtual::arp_node(int32_t slot) {
  LockGuard g(lock);
  // Returns a copy, so the caller needs no lock; a slot out of range gives an empty record.
  return slot >= 0 && slot < kArp_Slots ? ARP_Nodes[static_cast<size_t>(slot)] : TYQ_ARP_Rec{};
}

TByte6 TYQ_Tap_Drivers_virtual::gw_mac() {
  LockGuard g(lock);
  return RT.GW_Mac;
}

void TYQ_Tap_Drivers_virtual::next_header(uint16_t& id, uint32_t& src, TByte6& own) {
  // One hold for all three, so a header cannot pair a new address with an old MAC.
  LockGuard g(lock);
  id = next_ip_id_locked();
  src = RT.Local_ip;
  own = RT.Local_Mac;
}

uint16_t TYQ_Tap_Drivers_virtual::next_ip_id_locked() noexcept {
  const uint16_t v = RT.last_sequ_id;
  // Returns the current value and moves on, from 0xFFFE back to 1, so neither 0 nor 0xFFFF comes
  // up after a wrap. The caller must hold the lock, or two packets could share a number.
  RT.last_sequ_id = v >= 0xFFFE ? 1 : static_cast<uint16_t>(v + 1);
  return v;
}

void TYQ_Tap_Drivers_virtual::set_console(TConsole_Sink sink) {
  std::lock_guard<std::mutex> g(console_m_);
  console_ = std::move(sink);
}

void TYQ_Tap_Drivers_virtual::console(std::string_view line) {
  TConsole_Sink sink;
  {
    std::lock_guard<std::mutex> g(console_m_);
    // Called from the copy after the mutex is released, so a sink may itself call set_console.
    sink = console_;
  }
  if (sink) {
    sink(line);
  } else {
    // A string_view need not end in a zero byte, hence the explicit length.
    std::fprintf(stdout, "%.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stdout);
  }
}

// ---------------------------------------------------------------------------------------
// The send queue

int32_t TYQ_Tap_Drivers_virtual::send_frame(const uint8_t* frame, int32_t len) {
  // The result is len when queued and 0 when refused: null, empty, too long for kFrame_Max, or the
  // card is off.
  if (frame == nullptr || len <= 0 || len > kFrame_Max || !Active()) return 0;
  std::lock_guard<std::mutex> g(send_m_);
  // The bytes are copied, which is why callers can build frames in local arrays.
  tap_Send_buf_list.emplace_back(frame, frame + len);
  return len;
}

int32_t TYQ_Tap_Drivers_virtual::Read_Data(const uint8_t*& data, int32_t& len) {
  data = nullptr;
  // Every call fills the same buffer, so two threads must not use Read_Data at once;
  // Read_Data_Directly has no such limit.
  len = Read_Data_Directly(EXT_ReadBuf, kRead_Max);
  if (len > 0) data = EXT_ReadBuf;
  return len;
}

int32_t TYQ_Tap_Drivers_virtual::Read_Data_Directly(uint8_t* buf, int32_t size) {
  if (!Active() || buf == nullptr || size <= 0) return 0;
  std::lock_guard<std::mutex> g(send_m_);
  if (tap_Send_buf_list.empty()) return 0;
  const std::vector<uint8_t>& f = tap_Send_buf_list.front();
  // A buffer smaller than the frame receives its first size bytes, and the frame still leaves the
  // queue: 1000 bytes of room for a 1400-byte frame returns 1000 and the other 400 are gone.
  const int32_t n = std::min(static_cast<int32_t>(f.size()), size);
  std::memcpy(buf, f.data(), static_cast<size_t>(n));
  // Removed after the copy because f refers into the queue's front element.
  tap_Send_buf_list.pop_front();
  return n;
}

// ---------------------------------------------------------------------------------------
// Receiving

int32_t TYQ_Tap_Drivers_virtual::Write_Data(const uint8_t* frame, int32_t len) {
  // -1 marks a malformed frame; fewer than 14 bytes cannot hold the Ethernet header. Frames that
  // are merely of no interest return len, as if taken.
  if (frame == nullptr || len <= 13) return -1;
  if (!Active()) return len;
  const ByteSpan f(frame, static_cast<size_t>(len));
  const uint16_t etype = load_be16(f, TYQ_Ether_hdr::Etype1);
  if (etype == 0x0806) {
    // receive_arp reads at fixed offsets, so the full size is required first.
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
  // Offset of the transport header from the start of the frame: 34 for a plain 20-byte IPv4
  // header.
  const int32_t l4 = 14 + ihl;
  // Taken from the IPv4 total, not from len, so Ethernet padding is left out. A 60-byte frame with
  // total 40 and ihl 20 carries 20 transport bytes, although 26 follow the IPv4 header.
  const int32_t l4_len = total - ihl;
  uint32_t own = 0;
  {
    LockGuard g(lock);
    own = RT.Local_ip;
  }
  switch (proto) {
    case 1:  // ICMP: echo requests to the card's address are answered, the rest ignored
      if (l4_len >= 8 && frame[l4] == 8 && dst == own) echo_reply(frame, ihl, total);
      return len;
    case 6:
      console("TCP data-come! len=" + std::to_string(l4_len));
      // Called without the card lock, because input may send a reply while holding the TCP mutex.
      TCP_Base_->input(src, dst, frame + l4, l4_len);
      return len;
    case 17: {
      if (l4_len < 8) return len;
      // The reader is confined to the IPv4 payload. With ulen 28 the datagram delivered below has
      // 20 bytes, the 8-byte header taken off.
      BoundedReader u(f.subspan(static_cast<size_t>(l4), static_cast<size_t>(l4_len)));
      uint16_t sport = 0, dport = 0, ulen = 0;
      u.u16be(sport);
      u.u16be(dport);
      u.u16be(ulen);
      // A UDP length the IPv4 payload cannot hold, or below the header's, is refused.
      if (!u.ok() || ulen < 8 || ulen > l4_len || dport == 137 || dport == 138) return len;
      TYQ_VM_UDP_Client* s = nullptr;
      {
        LockGuard g(lock);
        // Slot 0 is never handed out by udp_bind, so the search starts at 1 and stops at the first
        // socket on that port.
        for (int32_t i = 1; i < kSocket_Slots && s == nullptr; ++i) {
          TYQ_VM_UDP_Client* c = bind_udp_client[static_cast<size_t>(i)];
          if (c != nullptr && c->Bind_port() == dport) s = c;
        }
        // Delivered under the lock: a socket unbinds under it too, so it cannot go meanwhile.
        if (s != nullptr) s->deliver(src, sport, frame + l4 + 8, ulen - 8);
      }
      return len;
    }
    default:
      return len;
  }
}

void TYQ_Tap_Drivers_virtual::receive_arp(const uint8_t* frame, int32_t len) {
  uint16_t op = 0;
  if (!arp_frame_op(ByteSpan(frame, static_cast<size_t>(len)), op)) return;
  TByte6 sender_mac{};
  std::memcpy(sender_mac.data(), frame + TYQ_Ether_ARP_PKT::src_mac, 6);
  // Little-endian loading puts the first octet in the low byte, the form used for RT and the ARP
  // table: bytes 0a 00 00 07 become 0x0700000a.
  const uint32_t sender_ip = load_le32_unchecked(frame + TYQ_Ether_ARP_PKT::src_ip);
  const uint32_t target_ip = load_le32_unchecked(frame + TYQ_Ether_ARP_PKT::target_ip);
  if (op == 2) {
    // Replies are learned only from the card's subnet, into the slot of the last octet
    // (or the live record the address already has).
    LockGuard g(lock);
    if (sender_ip == 0 || !mac_usable(sender_mac) ||
        !TYQ_Socket_Funcs::is_ip_same_net(RT.Local_ip, RT.local_netmask, sender_ip))
      return;
    // An address ending in 7 goes to slot 7. In a subnet wider than 256 addresses two hosts can
    // share a slot, and a newcomer then replaces the record there; an address that is already live
    // keeps its slot.
    size_t slot = last_octet(sender_ip);
    for (size_t i = 0; i < ARP_Nodes.size(); ++i)
      if (ARP_Nodes[i].Alive && ARP_Nodes[i].IP == sender_ip) slot = i;
    TYQ_ARP_Rec& rec = ARP_Nodes[slot];
    const int64_t now = tick_msec();
    // Both times start at now, so the record's age in arp_refresh counts from this reply.
    rec = TYQ_ARP_Rec{true, sender_ip, sender_mac, now, now};
    // The gateway's MAC is kept apart from the table because off-subnet traffic takes it from RT
    // directly.
    if (sender_ip == RT.GW_IP && RT.GW_IP != 0) {
      RT.GW_Mac = sender_mac;
      RT.GW_node = static_cast<int32_t>(slot);
    }
    return;
  }
  if (op != 1) return;
  TByte6 own{};
  {
    LockGuard g(lock);
    // Only requests for the card's own address are answered; a card without an address stays
    // silent.
    if (target_ip != RT.Local_ip || RT.Local_ip == 0) return;
    own = RT.Local_Mac;
  }
  std::array<uint8_t, TYQ_Ether_ARP_PKT::size> reply{};
  make_arp_frame(2, own, sender_mac, target_ip, own, sender_ip, sender_mac, reply);
  send_frame(reply.data(), static_cast<int32_t>(reply.size()));
}

void TYQ_Tap_Drivers_virtual::echo_reply(const uint8_t* frame, int32_t ihl, int32_t total) {
  // For an IPv4 total of 84 the frame is 98 bytes. A ping too large for the local buffer gets no
  // answer.
  const int32_t n = 14 + total;
  if (n > 2000) return;
  uint8_t out[2000];
  // The reply carries the request's payload, so the whole frame is copied and then rewritten in
  // place; the caller's frame is const. The lengths have already been accepted by vtap_read_ipv4.
  std::memcpy(out, frame, static_cast<size_t>(n));
  uint16_t id = 0;
  uint32_t own_ip = 0;
  TByte6 own{};
  {
    LockGuard g(lock);
    id = next_ip_id_locked();
    own_ip = RT.Local_ip;
    own = RT.Local_Mac;
  }
  vtap_make_echo_reply(out, ihl, total, own, own_ip, id);
  send_frame(out, n);
}

// ---------------------------------------------------------------------------------------
// Neighbours and sending

bool TYQ_Tap_Drivers_virtual::resolve_next_hop(uint32_t dest, TByte6& mac) {
  // True means mac is filled. False means the packet cannot go now: where there is an address to
  // ask for, an ARP request has been sent, and the caller drops its packet. The reply arrives
  // later through Write_Data, so a second attempt can succeed.
  if (dest == 0 || !Active()) return false;
  uint32_t ask = 0;
  {
    LockGuard g(lock);
    // The card is its own next hop here; such frames still go through the send queue like others.
    if (dest == RT.Local_ip || dest == kLoopback) {
      mac = RT.Local_Mac;
      return true;
    }
    // A neighbour on the subnet is asked for directly. Any other destination depends on the
    // gateway's MAC, so it is the gateway that is asked for, not the destination.
    if (TYQ_Socket_Funcs::is_ip_same_net(RT.Local_ip, RT.local_netmask, dest)) {
      for (const TYQ_ARP_Rec& n : ARP_Nodes) {
        if (n.Alive && n.IP == dest && mac_usable(n.mac)) {
          mac = n.mac;
          return true;
        }
      }
      ask = dest;
    } else if (mac_usable(RT.GW_Mac)) {
      mac = RT.GW_Mac;
      return true;
    } else {
      ask = RT.GW_IP;
    }
  }
  // Sent after the lock is released. Without a gateway ask is 0 and send_arp_request returns
  // without sending.
  send_arp_request(ask, nullptr);
  return false;
}

void TYQ_Tap_Drivers_virtual::send_arp_request(uint32_t ip, const TByte6* target) {
  if (ip == 0 || ip == 0xFFFFFFFFu || !Active()) return;
  TByte6 own{};
  uint32_t src = 0;
  {
    LockGuard g(lock);
    own = RT.Local_Mac;
    src = RT.Local_ip;
  }
  static constexpr TByte6 kBroadcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  // A known MAC is asked directly, which spares the other hosts during a refresh; otherwise the
  // question is broadcast. Either way the target MAC inside the ARP body is left zero.
  const TByte6 dst = (target == nullptr || is_zero_mac(*target)) ? kBroadcast : *target;
  std::array<uint8_t, TYQ_Ether_ARP_PKT::size> frame{};
  make_arp_frame(1, own, dst, src, own, ip, TByte6{}, frame);
  send_frame(frame.data(), static_cast<int32_t>(frame.size()));
}

void TYQ_Tap_Drivers_virtual::arp_refresh() {
  const int64_t now = tick_msec();
  std::vector<std::pair<uint32_t, TByte6>> ask;
  {
    LockGuard g(lock);
    for (TYQ_ARP_Rec& n : ARP_Nodes) {
      if (!n.Alive || n.IP == 0) continue;
      const int64_t age = std::abs(now - n.Last_popo);
      // The two tests are separate on purpose of effect: at 20 seconds a record is asked again and
      // stays usable, at 95 seconds it is dead but asked one last time, and the next pass skips
      // it. A reply makes it live again with age 0.
      if (age > 90'000) n.Alive = false;
      if (age > 15'000) ask.emplace_back(n.IP, n.mac);
    }
  }
  // Requests wait until the table lock is free, since each one takes the card lock and the queue
  // mutex.
  for (const auto& [ip, mac] : ask) send_arp_request(ip, &mac);
}

int32_t TYQ_Tap_Drivers_virtual::send_udp_datagram(int32_t index, uint32_t dest_ip, uint16_t dest_port,
                                                   const uint8_t* data, int32_t len) {
  // 42 is the Ethernet, IPv4 and UDP headers together, 14 + 20 + 8. The result is the payload
  // length, or 0 when nothing was queued; an empty datagram gives 0 as well. An unbound socket's
  // handle of -1 ends here.
  if (index < 1 || index >= kSocket_Slots || len < 0 || (data == nullptr && len > 0) || len + 42 > kFrame_Max)
    return 0;
  int32_t sport = 0;
  {
    LockGuard g(lock);
    const TYQ_VM_UDP_Client* s = bind_udp_client[static_cast<size_t>(index)];
    if (s == nullptr) return 0;
    // Only the port is kept beyond the lock, as the socket may unbind and go once it is released.
    sport = s->Bind_port();
  }
  TByte6 mac{};
  if (!resolve_next_hop(dest_ip, mac)) return 0;
  uint8_t f[kFrame_Max];
  uint16_t id = 0;
  uint32_t src = 0;
  TByte6 own{};
  next_header(id, src, own);
  vtap_fill_udp_frame(f, mac, own, id, src, dest_ip, static_cast<uint16_t>(sport), dest_port, data, len);
  return send_frame(f, len + 42) > 0 ? len : 0;
}

int32_t TYQ_Tap_Drivers_virtual::send_tcp_packet(uint32_t dest_ip, const uint8_t* seg, int32_t len) {
  // A segment holds at least its 20-byte TCP header, and 34 more bytes go in front for Ethernet
  // and IPv4.
  if (!Active() || seg == nullptr || len < 20 || len + 34 > kFrame_Max) return 0;
  TByte6 mac{};
  if (!resolve_next_hop(dest_ip, mac)) return 0;  // no queue for unresolved segments
  uint8_t f[kFrame_Max];
  uint16_t id = 0;
  uint32_t src = 0;
  TByte6 own{};
  next_header(id, src, own);
  vtap_fill_ip_frame(f, mac, own, static_cast<uint16_t>(len + 20), id, 64, 6, src, dest_ip);
  uint8_t* t = f + 34;
  std::memcpy(t, seg, static_cast<size_t>(len));
  // The checksum covers its own field, which must therefore be zero during the sum. It also covers
  // the IPv4 addresses, read from the header just written, so vtap_fill_ip_frame has to come
  // first.
  put_be16(t + 16, 0);
  put_be16(t + 16, vtap_tcp_checksum(f + TYQ_Ether_IP_PKT::src_ip, t, len));
  return send_frame(f, len + 34) > 0 ? len : 0;
}

void TYQ_Tap_Drivers_virtual::ping(uint32_t ip, uint8_t type, uint16_t sequence) {
  TByte6 mac{};
  // The first ping to an unknown neighbour sends just the ARP request; it has to be repeated once
  // the reply is in.
  if (!resolve_next_hop(ip, mac)) return;
  uint8_t f[74];
  uint16_t id = 0, sequ = sequence;
  uint32_t src = 0;
  TByte6 own{};
  {
    LockGuard g(lock);
    id = next_ip_id_locked();
    // Echo requests are numbered from the card's own counter and the sequence argument is ignored;
    // other types carry the caller's number. The counter goes from 0xFFFE to 1.
    if (type == 8) {
      sequ = RT.icmp_last_sequ_id;
      RT.icmp_last_sequ_id = sequ >= 0xFFFE ? 1 : static_cast<uint16_t>(sequ + 1);
    }
    src = RT.Local_ip;
    own = RT.Local_Mac;
  }
  vtap_fill_ping_frame(f, mac, own, id, src, ip, type, sequ);
  send_frame(f, sizeof f);
}

void TYQ_Tap_Drivers_virtual::ping(std::string_view ip, uint8_t type) { ping(TYQ_Socket_Funcs::IP_StrToint(ip), type); }

// ---------------------------------------------------------------------------------------
// The socket table

std::shared_ptr<TYQ_VM_UDP_Client> TYQ_Tap_Drivers_virtual::Create_UDP_Client() {
  // The socket calls back into the card to bind, send and unbind, so the card must outlive it.
  return std::make_shared<TYQ_VM_UDP_Client>(*this);
}

std::shared_ptr<TYQ_VM_UDP_SVR> TYQ_Tap_Drivers_virtual::Create_UDP_SVR(int32_t port) {
  auto s = std::make_shared<TYQ_VM_UDP_SVR>(*this);
  // Set before the socket is activated, because Activate picks its port from the listening port.
  s->set_Listen_port(port);
  return s;
}

// Claims a table slot and returns its index, 1 or higher, or -1 when the port is out of range or
// taken, or the table is full. A port of 0 asks for a free one, which is written back through
// port.
int32_t TYQ_Tap_Drivers_virtual::udp_bind(TYQ_VM_UDP_Client* s, int32_t& port) {
  if (s == nullptr || port < 0 || port > 65535) return -1;
  // One hold covers both the search and the claim, so two sockets cannot be given the same port.
  LockGuard g(lock);
  const auto held = [&](int32_t p) {
    return std::any_of(bind_udp_client.begin() + 1, bind_udp_client.end(),
                       [p](const TYQ_VM_UDP_Client* c) { return c != nullptr && c->Bind_port() == p; });
  };
  if (port == 0) {
    // Drawn again until no bound socket has it.
    do port = rand_int(40100, 50000);
    while (held(port));
  } else if (held(port)) {
    return -1;
  }
  for (int32_t i = 1; i < kSocket_Slots; ++i) {
    if (bind_udp_client[static_cast<size_t>(i)] == nullptr) {
      bind_udp_client[static_cast<size_t>(i)] = s;
      return i;
    }
  }
  return -1;
}

void TYQ_Tap_Drivers_virtual::udp_unbind(int32_t index, const TYQ_VM_UDP_Client* s) {
  if (index < 1 || index >= kSocket_Slots) return;
  LockGuard g(lock);
  // The pointer is compared so that a stale index cannot release a slot another socket has since
  // taken.
  if (bind_udp_client[static_cast<size_t>(index)] == s) bind_udp_client[static_cast<size_t>(index)] = nullptr;
}

std::shared_ptr<TYQ_VM_TCP_Client> TYQ_Tap_Drivers_virtual::Create_TCP_Client() {
  if (!Active()) return nullptr;
  return TCP_Base_->create_tcp_client();
}

bool TYQ_Tap_Drivers_virtual::test_tcp_cli() {
  // Connect and the read loop below block this thread, so another thread must keep moving frames
  // in and out of the card; otherwise the waits simply run out.
  auto c = Create_TCP_Client();
  if (!c) return false;
  const TOverlay_Constants& k = overlay_constants();
  const std::string host =
      socket_ip_intToStr(k.vn_self_test_ip).str() + ":" + std::to_string(k.vn_self_test_port);
  bool answered = false;
  if (c->Connect(host, 10'000) && c->WriteString("GET /index.html HTTP/1.0\r\n\r\n") > 0) {
    const int64_t start = tick_msec();
    ByteString line;
    while (tick_msec() - start < 10'000) {
      if (c->WaitForString("\n", line)) {
        answered = true;
        console(trim_text(line).str());
        // Goes straight to the next line without sleeping, as several may be buffered.
        continue;
      }
      // Tested after the buffer gave no full line, so lines that came before the peer closed are
      // still printed.
      if (!c->Connected()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  c->Disconnect();
  c->SetActive(false);
  return answered;
}

// ---------------------------------------------------------------------------------------
// Datagram sockets

void TYQ_VM_UDP_Client::Activate() {
  {
    // Datagrams queued under an earlier binding are discarded. The mutex is released before
    // udp_bind takes the card lock.
    std::lock_guard<std::mutex> g(m_);
    q_.clear();
    q_bytes_ = 0;
  }
  // A listening port wins over the bind port. Without one the last bind port is used again, so
  // switching off and on keeps a port drawn at random; 0 draws a new one.
  if (FListen_port.load() > 0) FBind_port.store(FListen_port.load());
  int32_t port = FBind_port.load();
  const int32_t idx = card_->udp_bind(this, port);
  if (idx < 0) {
    // A port that is taken or a full table leaves the socket switched off, with no slot stored.
    SetActive(false);
    return;
  }
  FBind_port.store(port);
  FSocketHandle.store(idx);
}

void TYQ_VM_UDP_Client::Deactivate() {
  // The exchange makes the slot number available once, so a repeated call unbinds nothing.
  const int32_t idx = FSocketHandle.exchange(-1);
  if (idx > 0) card_->udp_unbind(idx, this);
}

void TYQ_VM_UDP_Client::deliver(uint32_t ip, uint16_t port, const uint8_t* data, int32_t len) {
  const int32_t n = std::min(len, kMaxDatagram);
  // Runs with the card lock already held, so the order is card lock, then m_. Code that holds m_
  // must not call into the card.
  std::lock_guard<std::mutex> g(m_);
  // The bound is on bytes, not on datagrams. When it would be passed the new datagram is dropped
  // and the older ones stay.
  if (q_bytes_ + n > kRecvQueueBytes) return;
  q_.push_back(Datagram{ip, port, std::vector<uint8_t>(data, data + n)});
  q_bytes_ += n;
}

int32_t TYQ_VM_UDP_Client::recv_from(void* buf, int32_t size, uint32_t& ip, uint32_t& port) {
  std::lock_guard<std::mutex> g(m_);
  while (!q_.empty()) {
    // Moved out and subtracted before the size test, so dropped datagrams free their share of the
    // queue too. A result of 0 means an empty queue or a zero-length datagram.
    Datagram d = std::move(q_.front());
    q_.pop_front();
    q_bytes_ -= static_cast<int64_t>(d.data.size());
    // The caller's buffer bounds the copy: a longer datagram is dropped, never cut.
    if (buf == nullptr || static_cast<int32_t>(d.data.size()) > size) continue;
    std::memcpy(buf, d.data.data(), d.data.size());
    ip = d.ip;
    port = d.port;
    return static_cast<int32_t>(d.data.size());
  }
  return 0;
}

int32_t TYQ_VM_UDP_Client::send_to(uint32_t ip, int32_t port, const void* data, int32_t len) {
  // -1 tells a switched-off socket from 0, which means the card did not queue the datagram, for
  // instance while the next hop is being asked for.
  if (!TActive_Base_Class::Active()) return -1;
  return card_->send_udp_datagram(FSocketHandle.load(), ip, static_cast<uint16_t>(port),
                                  static_cast<const uint8_t*>(data), len);
}

// Never waits: the unnamed argument is ignored and an empty queue returns 0 at once. The sender is
// written only when data came, and either pointer may be null.
int32_t TYQ_VM_UDP_Client::ReadData(void* Data, int32_t buflen, int32_t, ByteString* from_ip, int32_t* From_port) {
  uint32_t ip = 0, port = 0;
  const int32_t n = recv_from(Data, buflen, ip, port);
  if (n > 0) {
    if (from_ip != nullptr) *from_ip = TYQ_Tap_Drivers_base::socket_ip_intToStr(ip);
    if (From_port != nullptr) *From_port = static_cast<int32_t>(port);
  }
  return n;
}

int32_t TYQ_VM_UDP_Client::ReadData(void* Data, int32_t buflen, int32_t, uint32_t& from_ip, uint32_t& From_port) {
  return recv_from(Data, buflen, from_ip, From_port);
}

int32_t TYQ_VM_UDP_Client::ReadData(void* Data, int32_t buflen, uint32_t& from_ip, uint32_t& From_port) {
  return recv_from(Data, buflen, from_ip, From_port);
}

int32_t TYQ_VM_UDP_Client::WriteDataTo(std::string_view dest_ip, int32_t dest_port, const void* data, int32_t dlen) {
  return send_to(TYQ_Socket_Funcs::IP_StrToint(dest_ip), dest_port, data, dlen);
}

int32_t TYQ_VM_UDP_Client::WriteDataTo(uint32_t dest_ip, int32_t dest_port, const void* data, int32_t dlen) {
  return send_to(dest_ip, dest_port, data, dlen);
}

void TYQ_VM_UDP_Client::reopen_on_port(int32_t) {
  SetActive(false);
  // The argument is not used. Clearing the bind port makes Activate draw a random one, unless a
  // listening port is set, which is then bound again.
  FBind_port.store(0);
  SetActive(true);
}

void TYQ_VM_UDP_SVR::Execute() {
  uint8_t buf[4096];
  // At most 31 datagrams per call, so a busy socket cannot hold the caller; the rest wait for the
  // next call. Those longer than the 4096-byte buffer are dropped by recv_from.
  for (int i = 0; i < 31; ++i) {
    uint32_t ip = 0, port = 0;
    const int32_t n = recv_from(buf, sizeof buf, ip, port);
    if (n <= 0) return;
    if (on_data_come) on_data_come(ip, port, buf, n);
  }
}

// ---------------------------------------------------------------------------------------
// The minimal TCP

void TYQ_VM_TCP_Base::Activate() {
  std::lock_guard<std::recursive_mutex> g(m_);
  // A new table each time, so session numbers from an earlier activation do not reach old
  // sessions.
  sessions_ = std::make_unique<TYQ_WLBK_TCP_sessions>();
  sessions_->SetActive(true);
  syn_due_.clear();
}

void TYQ_VM_TCP_Base::Deactivate() {
  std::lock_guard<std::recursive_mutex> g(m_);
  if (sessions_) sessions_->SetActive(false);
  // With no table, the socket calls below report failure or do nothing until the next activation.
  sessions_.reset();
  syn_due_.clear();
}

void TYQ_VM_TCP_Base::run_hooks(std::vector<std::function<void()>>& hooks) {
  // Must run after m_ is released: hooks print to a console sink and may send, and foreign code
  // should not hold up the sessions.
  for (auto& h : hooks) h();
  hooks.clear();
}

void TYQ_VM_TCP_Base::on_connected(const PTCP_Session& s) {
  vtap_->console("cli_conn connected !");
  static constexpr std::string_view kGet = "GET / HTTP/1.0\r\n\r\n";
  // Works because the session is marked established before this hook is queued; socket_write
  // refuses other states.
  socket_write(s->socket, kGet.data(), static_cast<int32_t>(kGet.size()));
}

void TYQ_VM_TCP_Base::on_peer_closed(const PTCP_Session&) { vtap_->console("cli_conn disconnected !"); }

void TYQ_VM_TCP_Base::on_error(const PTCP_Session&) { vtap_->console("cli_conn connecte ERROR !"); }

// Builds one segment from the session's ports and numbers and passes it down for the IPv4 header
// and checksum. It does not move snd_nxt; the caller does. The caller also holds m_. A segment
// that cannot leave, because it is too long or the MAC is unknown, is lost without a result.
void TYQ_VM_TCP_Base::send(TYQ_WLBK_TCP_session& s, uint32_t seq, uint8_t flags, uint16_t window, const uint8_t* opts,
                           int32_t opt_len, const uint8_t* data, int32_t len) {
  uint8_t seg[kFrame_Max];
  const int32_t hlen = 20 + opt_len;
  if (hlen + len + 34 > kFrame_Max) return;
  put_be16(seg, s.local_port);
  put_be16(seg + 2, s.dest_port);
  put_be32(seg + 4, seq);
  put_be32(seg + 8, (flags & kTCP_ACK) ? s.rcv_nxt : 0);
  // The header length goes in the high half of the byte in 4-byte words: 20 gives 0x50, and 12
  // option bytes make 32 and 0x80. Options must therefore come in multiples of four.
  seg[12] = static_cast<uint8_t>((hlen / 4) << 4);
  seg[13] = flags;
  put_be16(seg + 14, window);
  put_be16(seg + 16, 0);
  put_be16(seg + 18, 0);
  if (opt_len > 0) std::memcpy(seg + 20, opts, static_cast<size_t>(opt_len));
  if (len > 0) std::memcpy(seg + hlen, data, static_cast<size_t>(len));
  vtap_->send_tcp_packet(s.dest_ip, seg, hlen + len);
  ++s.RT.send_pkt_count;
  s.last_activity_msec = tick_msec();
}

void TYQ_VM_TCP_Base::send_syn(TYQ_WLBK_TCP_session& s, bool with_ack) {
  // Starts from sequ_num_base, so each repeat carries the same number as the first SYN and the
  // peer sees a duplicate, not a new connection.
  send(s, s.sequ_num_base, with_ack ? (kTCP_SYN | kTCP_ACK) : kTCP_SYN, kSyn_Window, kSyn_Options.data(),
       static_cast<int32_t>(kSyn_Options.size()), nullptr, 0);
}

int32_t TYQ_VM_TCP_Base::socket_create_cli(uint32_t ip, uint16_t port) {
  std::lock_guard<std::recursive_mutex> g(m_);
  if (!sessions_ || ip == 0 || port == 0) return -1;
  PTCP_Session s = sessions_->create_new_session(ip, port, 0);
  if (!s) return -1;
  s->local_ip = vtap_->get_local_ip();
  s->conn_type = 1;
  s->state = kTCP_SYN_SENT;
  s->snd_una = s->sequ_num_base;
  // A SYN uses up one sequence number: with a base of 1000 the peer must acknowledge 1001, and the
  // first data byte is 1001 as well.
  s->snd_nxt = s->sequ_num_base + 1;
  s->current_sequ = s->snd_nxt;
  send_syn(*s, false);
  // The first SYN is often lost to an unknown MAC, so a repeat is planned at once. This returns
  // without waiting; the state tells how it went.
  syn_due_.emplace_back(tick_msec() + kSyn_Repeat_Msec, s->socket);
  return s->socket;
}

void TYQ_VM_TCP_Base::Execute() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::recursive_mutex> g(m_);
    if (!sessions_) return;
    const int64_t now = tick_msec();
    for (auto it = syn_due_.begin(); it != syn_due_.end();) {
      if (now < it->first) {
        ++it;
        continue;
      }
      PTCP_Session s = sessions_->get_session(it->second);
      // The connection was answered or closed meanwhile, so its entry goes.
      if (!s || s->state != kTCP_SYN_SENT) {
        it = syn_due_.erase(it);
        continue;
      }
      // The first SYN is not counted here. Counting from zero, a limit of 3 would give three
      // repeats, four SYNs in all, and the next due time would fail the session.
      if (++s->cli_connections.check_connect_count > kSyn_Tries) {
        s->state = kTCP_OPEN_FAILED;
        hooks.emplace_back([this, s] { on_error(s); });
        it = syn_due_.erase(it);
        continue;
      }
      send_syn(*s, false);
      // Measured from now, so a late Execute sends one repeat rather than a burst to catch up.
      it->first = now + kSyn_Repeat_Msec;
      ++it;
    }
  }
  run_hooks(hooks);
}

void TYQ_VM_TCP_Base::input(uint32_t src, uint32_t dst, const uint8_t* seg, int32_t len) {
  TVTap_TCP_Seg v;
  if (!vtap_tcp_parse(seg, len, v)) return;
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::recursive_mutex> g(m_);
    if (!sessions_) return;
    PTCP_Session s = sessions_->init_session(src, v.sport, v.dport, false);
    if (!s) {
      // A SYN to any port is answered; everything else without a session is dropped.
      if ((v.flags & (kTCP_SYN | kTCP_ACK | kTCP_RST)) != kTCP_SYN) return;
      s = sessions_->create_new_session(src, v.sport, v.dport);
      if (!s) return;
      s->local_ip = dst;
      s->conn_type = 2;
      // First half of a passive open. For a peer SYN numbered 5000 the next expected byte is 5001,
      // and the connection is established once the peer acknowledges snd_nxt.
      s->state = kTCP_SYN_RECEIVED;
      s->remote_sequ_num_base = v.seq;
      s->rcv_nxt = v.seq + 1;
      s->snd_una = s->sequ_num_base;
      s->snd_nxt = s->sequ_num_base + 1;
      send_syn(*s, true);
      return;
    }
    ++s->RT.recv_pkt_count;
    s->last_activity_msec = tick_msec();
    // The peer's SYN again (our SYN-ACK was lost, or went nowhere while its MAC was not
    // known): answered again.
    if (s->state == kTCP_SYN_RECEIVED && (v.flags & (kTCP_SYN | kTCP_ACK | kTCP_RST)) == kTCP_SYN &&
        v.seq + 1 == s->rcv_nxt) {
      send_syn(*s, true);
      return;
    }
    // A finished session takes no more segments, but it stays in the table so that unread data can
    // still be fetched.
    if (s->state == kTCP_OPEN_FAILED || s->state == kTCP_CLOSED_ACTIVE || s->state == kTCP_CLOSED_PASSIVE) return;
    if (v.flags & kTCP_RST) {
      s->state = s->conn_type == 1 ? kTCP_CLOSED_ACTIVE : kTCP_CLOSED_PASSIVE;
      s->connected = false;
      hooks.emplace_back([this, s] { on_peer_closed(s); });
    } else if (s->state == kTCP_SYN_SENT) {
      // Only a SYN-ACK for exactly our SYN is taken. Anything else except a reset is ignored here
      // and the SYN repeats go on.
      if ((v.flags & (kTCP_SYN | kTCP_ACK)) == (kTCP_SYN | kTCP_ACK) && v.ack == s->snd_nxt) {
        s->remote_sequ_num_base = v.seq;
        s->rcv_nxt = v.seq + 1;
        s->snd_una = v.ack;
        s->state = kTCP_ESTABLISHED_ACTIVE;
        s->connected = true;
        // Completes the handshake. It comes after rcv_nxt is set, because send puts that value in
        // the acknowledgement field.
        send(*s, s->snd_nxt, kTCP_ACK, kAck_Window, nullptr, 0, nullptr, 0);
        hooks.emplace_back([this, s] { on_connected(s); });
      }
    } else {
      // snd_una moves forward only, and not past what has been sent; old or impossible
      // acknowledgements are ignored.
      if ((v.flags & kTCP_ACK) && seq_after(v.ack, s->snd_una) && seq_not_after(v.ack, s->snd_nxt)) s->snd_una = v.ack;
      // The last step of a passive open. Data in the same segment is handled below in the same
      // pass.
      if (s->state == kTCP_SYN_RECEIVED && (v.flags & kTCP_ACK) && v.ack == s->snd_nxt) {
        s->state = kTCP_ESTABLISHED_PASSIVE;
        s->connected = true;
      }
      bool ack_now = false;
      if (v.len > 0) {
        // In order it is taken; anything else is answered with what is expected.
        if (v.seq == s->rcv_nxt) {
          s->in_buf().Write(v.data, v.len);
          // 100 bytes at 5001 move it to 5101. A segment that starts anywhere else leaves it, so
          // the peer is told 5001 again and can resend from there.
          s->rcv_nxt += static_cast<uint32_t>(v.len);
        }
        ack_now = true;
      }
      // Holds only when everything before the FIN has arrived. With 100 bytes at 5001, rcv_nxt is
      // now 5101 and matches; the FIN takes one number and it becomes 5102. A FIN that is ahead of
      // missing data has no effect yet.
      if ((v.flags & kTCP_FIN) && v.seq + static_cast<uint32_t>(v.len) == s->rcv_nxt) {
        s->rcv_nxt += 1;
        s->peer_fin = true;
        s->connected = false;
        s->state = s->conn_type == 1 ? kTCP_CLOSED_ACTIVE : kTCP_CLOSED_PASSIVE;
        hooks.emplace_back([this, s] { on_peer_closed(s); });
        ack_now = true;
      }
      s->current_ack_sequ = s->rcv_nxt;
      // One acknowledgement covers data and FIN. A bare acknowledgement is not answered, or the
      // two sides would keep acknowledging each other.
      if (ack_now) send(*s, s->snd_nxt, kTCP_ACK, kAck_Window, nullptr, 0, nullptr, 0);
    }
  }
  run_hooks(hooks);
}

int32_t TYQ_VM_TCP_Base::socket_write(int32_t number, const void* data, int32_t len) {
  std::lock_guard<std::recursive_mutex> g(m_);
  PTCP_Session s = sessions_ ? sessions_->get_session(number) : nullptr;
  // -1 means there is no established session, while null or empty data gives 0.
  if (!s || (s->state != kTCP_ESTABLISHED_ACTIVE && s->state != kTCP_ESTABLISHED_PASSIVE)) return -1;
  if (data == nullptr || len <= 0) return 0;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (int32_t done = 0; done < len;) {
    // Sent in pieces that fit a frame: were kPiece 1000, 2500 bytes would go as 1000, 1000 and
    // 500. Each starts at the advanced snd_nxt, and none waits for the previous one to be
    // acknowledged.
    const int32_t n = std::min(kPiece, len - done);
    send(*s, s->snd_nxt, kTCP_PSH | kTCP_ACK, kAck_Window, nullptr, 0, p + done, n);
    s->snd_nxt += static_cast<uint32_t>(n);
    done += n;
  }
  s->current_sequ = s->snd_nxt;
  return len;
}

int32_t TYQ_VM_TCP_Base::socket_read(int32_t number, void* buf, int32_t size) {
  std::lock_guard<std::recursive_mutex> g(m_);
  PTCP_Session s = sessions_ ? sessions_->get_session(number) : nullptr;
  if (!s || s->conn_type == 3) return -1;
  // Buffered bytes are served before the state is looked at, so data that came before a close is
  // not lost. After that -1 means the session has ended and 0 that nothing is there yet.
  const int32_t n = std::min(size, s->in_len());
  if (n > 0) return s->in_buf().Read_And_Remove(buf, n);
  const bool ended = s->state == kTCP_OPEN_FAILED || s->state == kTCP_CLOSED_ACTIVE || s->state == kTCP_CLOSED_PASSIVE;
  return ended ? -1 : 0;
}

int32_t TYQ_VM_TCP_Base::socket_read_buf_query(int32_t number, std::string_view pattern, int32_t& available) {
  std::lock_guard<std::recursive_mutex> g(m_);
  PTCP_Session s = sessions_ ? sessions_->get_session(number) : nullptr;
  available = 0;
  if (!s) return -1;
  available = s->in_len();
  if (pattern.empty() || available == 0) return 0;
  const int32_t at = s->in_buf().Pos(pattern);
  // Counted from 1 so that 0 can mean not found: a line feed after four characters gives 5.
  // Nothing is removed from the buffer.
  return at < 0 ? 0 : at + 1;
}

int32_t TYQ_VM_TCP_Base::socket_query_state(int32_t number) {
  std::lock_guard<std::recursive_mutex> g(m_);
  PTCP_Session s = sessions_ ? sessions_->get_session(number) : nullptr;
  // -2 stands for no such session, which lets Connect stop waiting.
  return s ? s->state : -2;
}

int32_t TYQ_VM_TCP_Base::socket_close(int32_t number) {
  std::lock_guard<std::recursive_mutex> g(m_);
  return sessions_ ? sessions_->close_session(number) : -1;
}

PTCP_Session TYQ_VM_TCP_Base::debug_get_session(int32_t number) {
  std::lock_guard<std::recursive_mutex> g(m_);
  return sessions_ ? sessions_->get_session(number) : nullptr;
}

std::shared_ptr<TYQ_VM_TCP_Client> TYQ_VM_TCP_Base::create_tcp_client() {
  // The client calls into this object for all its work and must not outlive it.
  auto c = std::make_shared<TYQ_VM_TCP_Client>(*this);
  c->SetActive(true);
  return c;
}

// ---------------------------------------------------------------------------------------
// The blocking client

bool TYQ_VM_TCP_Client::Connect(std::string_view dest_host, int32_t wait_Timeout_MSec) {
  const size_t colon = dest_host.find(':');
  if (colon == std::string_view::npos) return false;
  const uint32_t ip = TYQ_Socket_Funcs::IP_StrToint(dest_host.substr(0, colon));
  int64_t port = 0;
  if (ip == 0 || !standard_to_int(dest_host.substr(colon + 1), 1, 65535, port)) return false;
  const int32_t n = base_.socket_create_cli(ip, static_cast<uint16_t>(port));
  if (n < 0) return false;
  // Stored before the wait, so Disconnect can close an attempt that timed out.
  socket_.store(n);
  const int64_t limit = wait_Timeout_MSec <= 0 ? 30'000 : wait_Timeout_MSec;
  for (const int64_t start = tick_msec(); tick_msec() - start < limit;) {
    // Drives the SYN repeats from here, so they go out even if the owner's Execute is not running.
    // Incoming frames still have to be fed by another thread.
    base_.Execute();
    if (Connected()) return true;
    const int32_t st = base_.socket_query_state(n);
    // Once the session has left SYN_SENT without connecting, waiting longer is pointless.
    if (st != kTCP_SYN_SENT) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int32_t TYQ_VM_TCP_Client::WaitData(void* data, int32_t datalen, int32_t wait_timeout_MSec) {
  for (const int64_t start = tick_msec();;) {
    const int32_t r = base_.socket_read(socket_.load(), data, datalen);
    // The read comes before the time test, so a timeout of 0 still makes one attempt. 0 means the
    // time ran out, -1 that the session ended.
    if (r != 0 || tick_msec() - start >= wait_timeout_MSec) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool TYQ_VM_TCP_Client::WaitForString(std::string_view eol, ByteString& Data) {
  int32_t available = 0;
  const int32_t at = base_.socket_read_buf_query(socket_.load(), eol, available);
  if (at <= 0) return false;
  // Despite the name it looks once and does not wait. For "OK", a line feed and more text, at is 3
  // and the size is 2 + 1, so the terminator is part of the result and the rest stays buffered.
  std::string text(static_cast<size_t>(at - 1) + eol.size(), '\0');
  // The search and the read are separate calls, so a client should have one reader; if another
  // took bytes in between, the line could be short or a different one.
  if (base_.socket_read(socket_.load(), text.data(), static_cast<int32_t>(text.size())) !=
      static_cast<int32_t>(text.size()))
    return false;
  Data = ByteString(std::move(text));
  return true;
}

int32_t TYQ_VM_TCP_Client::WriteData(const void* data, int32_t len) {
  if (data == nullptr || len <= 0) return 0;
  return base_.socket_write(socket_.load(), data, len);
}

int32_t TYQ_VM_TCP_Client::WriteString(std::string_view Data) {
  return WriteData(Data.data(), static_cast<int32_t>(Data.size()));
}

void TYQ_VM_TCP_Client::Disconnect() {
  if (socket_.load() > 0) base_.socket_close(socket_.load());
}

bool TYQ_VM_TCP_Client::Connected() {
  // The client is the side that opens, so only the active state counts. It turns false when the
  // peer closes, even while received data is still unread.
  return socket_.load() > 0 && base_.socket_query_state(socket_.load()) == kTCP_ESTABLISHED_ACTIVE;
}

}  // namespace qelt::yq_tap_vn_virtual
