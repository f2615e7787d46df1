// The connection client's data path: frames of the virtual card out as data packets, the
// handlers of hellos, data packets, acknowledgements and peer-to-peer information, and
// the search for direct paths between members.
#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "foundation/system/ex_funcs_summary.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/threads/guarded_call.h"
#include "overlay/vpn/overlay_constants.h"
#include "overlay/vpn/qj_common_cli_v7.h"
#include "overlay/vpn/qj_data_encoder.h"

namespace qelt {

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

constexpr TByte6 kBroadcastMac = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

uint64_t addr_key(uint32_t ip, uint32_t port) noexcept { return uint64_t{ip} << 32 | (port & 0xFFFFu); }

uint8_t first_octet(uint32_t ip) noexcept { return static_cast<uint8_t>(ip & 0xFF); }

// Addresses no hello ever goes to.
bool hello_refused_octet(uint32_t ip) noexcept {
  const uint8_t f = first_octet(ip);
  return f == 0 || f == 127 || f == 128;
}

// Whether a hello may go to this address at all, whatever the log-in and settings: the
// send and the loop's plan of which peer checks send nothing take the same test.
bool hello_may_go(const TYQ_Peer_Addr& to) noexcept {
  return to.Enabled && to.Addr_v4 != 0 && to.Port != 0 && !hello_refused_octet(to.Addr_v4);
}

TByte6 mac_at(const uint8_t* p) noexcept {
  TByte6 m;
  std::memcpy(m.data(), p, 6);
  return m;
}

// The peer's direct address is somewhere other than its public one.
bool direct_elsewhere(const TQJ_Peer_Fields& f) noexcept {
  return f.p2p_active.Addr_v4 != f.pub_Socket.Addr_v4 || f.p2p_active.Port != f.pub_Socket.Port;
}

}  // namespace

// ---- trust ----

void TQJ_Common_net_cli_v7::remember_sent_to(uint32_t ip, uint32_t port) {
  const int64_t now = tick_msec();
  std::lock_guard<std::mutex> g(sent_to_m_);
  // Probes add 30 addresses a peer every 12 s: the stale ones go once the table grows.
  if (sent_to_.size() >= 4096) {
    std::erase_if(sent_to_, [&](const auto& e) { return now - e.second > kQJ_Direct_Trust_Msec; });
  }
  sent_to_[addr_key(ip, port)] = now;
}

namespace {

// An address map with times, at most 4096 entries (stale ones make room first).
void note_addr(std::unordered_map<uint32_t, int64_t>& m, uint32_t ip, int64_t now, int64_t keep) {
  if (m.size() >= 4096) std::erase_if(m, [&](const auto& e) { return now - e.second > keep; });
  if (m.size() < 4096 || m.count(ip) != 0) m[ip] = now;
}

bool addr_noted(const std::unordered_map<uint32_t, int64_t>& m, uint32_t ip, int64_t now, int64_t keep) {
  const auto it = m.find(ip);
  return it != m.end() && now - it->second <= keep;
}

}  // namespace

void TQJ_Common_net_cli_v7::remember_reported(uint32_t ip) {
  std::lock_guard<std::mutex> g(sent_to_m_);
  note_addr(reported_, ip, tick_msec(), kQJ_Peer_Expire_Msec);
}

bool TQJ_Common_net_cli_v7::recently_reported(uint32_t ip) {
  std::lock_guard<std::mutex> g(sent_to_m_);
  return addr_noted(reported_, ip, tick_msec(), kQJ_Peer_Expire_Msec);
}

void TQJ_Common_net_cli_v7::remember_heard(uint32_t ip) {
  std::lock_guard<std::mutex> g(sent_to_m_);
  note_addr(heard_, ip, tick_msec(), kQJ_Direct_Trust_Msec);
}

bool TQJ_Common_net_cli_v7::recently_heard(uint32_t ip) {
  std::lock_guard<std::mutex> g(sent_to_m_);
  return addr_noted(heard_, ip, tick_msec(), kQJ_Direct_Trust_Msec);
}

bool TQJ_Common_net_cli_v7::recently_sent_to(uint32_t ip, uint32_t port) {
  std::lock_guard<std::mutex> g(sent_to_m_);
  const auto it = sent_to_.find(addr_key(ip, port));
  return it != sent_to_.end() && tick_msec() - it->second <= kQJ_Direct_Trust_Msec;
}

bool TQJ_Common_net_cli_v7::trusted_sender(const TYQ_TLQN_Packet& p, bool answer) {
  bool ok = false;
  if (p.relay) {
    ok = from_node(p.sender_ip, p.sender_port);
  } else if (answer && recently_sent_to(p.sender_ip, p.sender_port)) {
    ok = true;
  } else if (TQJ_Peer_Ptr peer = Arp_Tabs.Find_By_Mac(p.src_mac, false)) {
    const TQJ_Peer_Fields f = peer->snapshot();
    ok = f.p2p_active.Enabled && f.p2p_active.Addr_v4 == p.sender_ip && f.p2p_active.Port == p.sender_port;
  }
  if (!ok) untrusted_.fetch_add(1);
  return ok;
}

bool TQJ_Common_net_cli_v7::candidate_ok(uint32_t ip, uint16_t port) {
  if (ip == 0 || NC_binder.is_local_ip(ip)) return false;
  Guard g(lock_);
  if (std::find(Local_IPS.list.begin(), Local_IPS.list.end(), ip) != Local_IPS.list.end()) return false;
  return Local_IPS.list.empty() || port != Local_IPS.Port;
}

// ---- sending ----

void TQJ_Common_net_cli_v7::send_packet_to(TYQ_TLQN_Packet& p, uint32_t ip, uint32_t port, int32_t times,
                                           uint32_t from_ip) {
  const ByteSpan wire = packet_pack(p);
  if (wire.empty()) return;
  for (int32_t i = 0; i < times; ++i) {
    send_datagram_from(from_ip, ip, static_cast<int32_t>(port), wire.data(), static_cast<int32_t>(wire.size()));
  }
}

bool TQJ_Common_net_cli_v7::send_frame(const uint8_t* frame, int32_t length, uint32_t group_id, uint32_t key,
                                       bool partial, uint32_t dest_ip, uint32_t dest_port) {
  if (length > TLQN_MAX_RUN) {
    // Would go out as a packet without payload and count as sent.
    frames_too_long_.fetch_add(1);
    return false;
  }
  TYQ_TLQN_Packet p;
  packet_init(p, 2);
  p.msg_type = MSG_TYPE_PACKET;
  std::memcpy(p.dst_mac.data(), frame, 6);
  p.src_mac = NC_binder.NC_Mac_Addr;
  p.relay = false;
  packet_set_group_id(p, group_id);
  // The cipher works in place: the payload buffer takes a copy, so an ARP frame sent to
  // several groups stays readable for the next.
  std::memcpy(p.payload.data(), frame, static_cast<size_t>(length));
  uint8_t* out = p.payload.data();
  int32_t out_len = 0;
  uint8_t key_index = 0;
  TQJ_Encoder_Core::Encode_Data(p.payload.data(), length, key, out, 0, out_len, key_index, partial);
  p.payload_len = out_len;
  p.key_index = key_index;
  if (dest_ip == 0) {
    Guard g(lock_);
    dest_ip = sn.DestIP;
    dest_port = sn.DestPort;
  }
  send_packet_to(p, dest_ip, dest_port, 1);
  Guard g(lock_);
  avg_summary_add(summary.vpn_send, length);
  return true;
}

void TQJ_Common_net_cli_v7::send_arp_to_groups(const uint8_t* frame, int32_t length, uint32_t a, uint32_t b) {
  struct Target {
    uint32_t id, key, nc_ip;
  };
  std::vector<Target> targets;
  NC_binder.match_local_ip_forEach(a, b, nullptr, [&](void*, TQJ_IP_Bind_group& g) {
    targets.push_back({g.group_id, g.group_key, g.nc_ip});
    return true;
  });
  std::array<uint8_t, TLQN_MAX_RUN> copy;
  for (const Target& t : targets) {
    if (length > TLQN_MAX_RUN) {
      frames_too_long_.fetch_add(1);
      return;
    }
    std::memcpy(copy.data(), frame, static_cast<size_t>(length));
    std::memcpy(copy.data() + TYQ_Ether_ARP_PKT::src_ip, &t.nc_ip, 4);
    send_frame(copy.data(), length, t.id, t.key, false, 0, 0);
  }
}

void TQJ_Common_net_cli_v7::send_NC_packet2net(uint8_t* frame, int32_t length) {
  if (frame == nullptr || length <= 33 || !registered()) return;
  const ByteSpan f(frame, static_cast<size_t>(length));
  const uint16_t etype = load_be16(f, TYQ_Ether_hdr::Etype1);
  if (etype == 0x0800) {
    if (is_multicast_or_broadcast_mac(MacSpan(frame, 6))) return;
    const TQJ_Group_Ptr grp = NC_binder.Match_Local_IP(load_le32(f, TYQ_Ether_IP_PKT::src_ip),
                                                       load_le32(f, TYQ_Ether_IP_PKT::dest_ip));
    if (!grp) return;
    uint32_t group_id = 0, key = 0;
    NC_binder.lock();
    group_id = grp->group_id;
    key = grp->group_key;
    NC_binder.unlock();
    const bool partial = TQJ_Encoder_Core::Detect_Https_Acc_able(frame, length);
    uint32_t ip = 0, port = 0;
    bool p2p = false;
    {
      Guard g(lock_);
      p2p = params.Allow_p2p;
    }
    TQJ_Peer_Ptr peer;
    if (p2p && (peer = Arp_Tabs.Find_By_Mac(mac_at(frame), false)) && peer->is_p2p_connected()) {
      const TQJ_Peer_Fields pf = peer->snapshot();
      ip = pf.p2p_active.Addr_v4;
      port = pf.p2p_active.Port;
    }
    if (send_frame(frame, length, group_id, key, partial, ip, port) && ip != 0) peer->popo_send();
    return;
  }
  if (etype != 0x0806 || length < static_cast<int32_t>(TYQ_Ether_ARP_PKT::size)) return;
  const uint16_t op = load_be16(f, TYQ_Ether_ARP_PKT::arp_cmd);
  const uint32_t sender_ip = load_le32(f, TYQ_Ether_ARP_PKT::src_ip);
  const uint32_t target_ip = load_le32(f, TYQ_Ether_ARP_PKT::target_ip);
  if (op == 1) {
    if (target_ip != 0) send_arp_to_groups(frame, length, target_ip, target_ip);
  } else if (op == 2) {
    const uint32_t t = target_ip == sender_ip ? 0 : target_ip;
    send_arp_to_groups(frame, length, sender_ip, t);
    if (t != 0) {
      if (TQJ_Peer_Ptr peer = Arp_Tabs.Find_By_Mac(mac_at(frame + TYQ_Ether_ARP_PKT::target_mac), false))
        peer->update([t](TQJ_Peer_Fields& pf) { pf.nc_ip = t; });
    }
  } else if (op == 0xAAAA) {
    send_arp_to_groups(frame, length, sender_ip, 0);
    Arp_Tabs.Node_Resume(mac_at(frame + TYQ_Ether_ARP_PKT::src_mac));
    Arp_Tabs.Node_Resume(mac_at(frame + TYQ_Ether_ARP_PKT::target_mac));
  }
}

void TQJ_Common_net_cli_v7::do_send_arp_my_data(bool second) {
  if (!registered()) return;
  const auto main = NC_binder.Main_snapshot();
  const uint32_t ip = main ? main->nc_ip : 0;
  const TByte6 me = NC_binder.NC_Mac_Addr;
  std::array<uint8_t, TYQ_Ether_ARP_PKT::size> frame;
  make_arp_frame(2, me, kBroadcastMac, ip, me, ip, me, frame);
  send_NC_packet2net(frame.data(), static_cast<int32_t>(frame.size()));
  if (!second) return;
  make_arp_frame(0xAAAA, me, kBroadcastMac, ip, me, ip, me, frame);
  send_NC_packet2net(frame.data(), static_cast<int32_t>(frame.size()));
}

void TQJ_Common_net_cli_v7::bind_mac_ip(const TByte6& mac, uint32_t ip) {
  const uint8_t f = first_octet(ip);
  if (f == 0 || f == 127 || f == 128 || f == 255) return;
  if (TQJ_Peer_Ptr peer = Arp_Tabs.Find_By_Mac(mac, false)) peer->update([ip](TQJ_Peer_Fields& pf) { pf.nc_ip = ip; });
}

void TQJ_Common_net_cli_v7::send_peer_hello(uint32_t group_id, const TYQ_Peer_Addr& to, const TByte6& dst_mac) {
  if (!hello_may_go(to)) return;
  if (is_multicast_or_broadcast_mac(dst_mac)) return;
  TYQ_Peer_Addr mine;
  {
    Guard g(lock_);
    if (!sn.LoginOK || !params.Allow_p2p) return;
    mine = params.Public_Socket;
  }
  if (from_node(to.Addr_v4, to.Port)) return;
  send_control(MSG_TYPE_REGISTER, overlay_constants().hello_check, group_id, dst_mac, mine.Enabled ? &mine : nullptr,
               to.Addr_v4, to.Port, 2);
}

void TQJ_Common_net_cli_v7::send_control(int32_t type, uint32_t cookie, uint32_t group_id, const TByte6& dst_mac,
                                         const TYQ_Peer_Addr* mine, uint32_t ip, uint16_t port, int32_t times,
                                         uint32_t from_ip) {
  TYQ_TLQN_Packet p;
  packet_init(p, 2);
  p.msg_type = type;
  p.cookie = cookie;
  p.src_mac = NC_binder.NC_Mac_Addr;
  p.dst_mac = dst_mac;
  if (mine) packet_set_peer_addr(p, *mine);
  packet_set_group_id(p, group_id);
  remember_sent_to(ip, port);
  send_packet_to(p, ip, port, times, from_ip);
}

void TQJ_Common_net_cli_v7::send_lan_hello(uint32_t group_id, uint32_t ip, uint16_t port, const TByte6& dst_mac) {
  if (ip == 0 || ip == 0x00FFFFFFu || hello_refused_octet(ip) || port == 0 || !registered()) return;
  send_control(MSG_TYPE_REGISTER, overlay_constants().hello_check, group_id, dst_mac, nullptr, ip, port, 1);
}

bool TQJ_Common_net_cli_v7::answer_allowed(uint32_t ip) {
  const int64_t sec = tick_msec() / 1000;
  std::lock_guard<std::mutex> g(sent_to_m_);
  if (ack_rate_.size() >= kQJ_Ack_Rate_Slots) std::erase_if(ack_rate_, [&](const auto& e) { return e.second.first != sec; });
  auto it = ack_rate_.find(ip);
  if (it == ack_rate_.end()) {
    if (ack_rate_.size() >= kQJ_Ack_Rate_Slots) return false;
    it = ack_rate_.emplace(ip, std::make_pair(sec, 0)).first;
  }
  auto& r = it->second;
  if (r.first != sec) r = {sec, 0};
  if (r.second >= kQJ_Ack_Per_Sec) return false;
  r.second++;
  return true;
}

void TQJ_Common_net_cli_v7::send_peer_ack(const TYQ_TLQN_Packet& rx, uint8_t hop) {
  TYQ_TLQN_Packet p;
  packet_init(p, hop);
  p.msg_type = MSG_TYPE_REGISTER_ACK;
  p.cookie = rx.cookie;
  p.src_mac = NC_binder.NC_Mac_Addr;
  p.dst_mac = rx.src_mac;
  packet_set_group_id(p, rx.header.group_id);
  const ByteSpan wire = packet_pack(p);
  if (wire.empty()) return;
  const int64_t size = static_cast<int64_t>(wire.size());
  // Whoever forges the sender's address aims the answers at someone else: they never
  // carry more bytes than the datagram that asked, at most a few a second reach one
  // address (whatever its port), and answering confers no trust on anyone.
  int64_t budget = rx.wire_len;
  const auto answer = [&](uint32_t ip, uint32_t port, uint32_t from_ip) {
    if (size > budget) return;
    if (!answer_allowed(ip)) {
      acks_limited_.fetch_add(1);
      return;
    }
    budget -= size;
    send_datagram_from(from_ip, ip, static_cast<int32_t>(port), wire.data(), static_cast<int32_t>(size));
  };
  if (!from_node(rx.sender_ip, rx.sender_port)) answer(rx.sender_ip, rx.sender_port, arrival_ip_);
  const TYQ_Peer_Addr& a = rx.addr;
  if (!a.Enabled || a.is_IPV6 || a.Addr_v4 == 0 || a.Port == 0) return;
  if (a.Addr_v4 == rx.sender_ip && a.Port == rx.sender_port) return;
  // The carried address is only what the datagram says: it is answered only where the
  // node reported the same address for this peer.
  const TQJ_Peer_Ptr peer = Arp_Tabs.Find_By_Mac(rx.src_mac, false);
  if (!peer) return;
  const TQJ_Peer_Fields f = peer->snapshot();
  if (!f.pub_Socket.Enabled || f.pub_Socket.Addr_v4 != a.Addr_v4 || f.pub_Socket.Port != a.Port) return;
  answer(a.Addr_v4, a.Port, 0);
}

void TQJ_Common_net_cli_v7::send_keep_alive(uint32_t group_id, uint32_t ip, uint16_t port, const TByte6& mac) {
  if (ip == 0 || port == 0 || from_node(ip, port)) return;
  send_control(MSG_TYPE_REGISTER_ACK, overlay_constants().fixed_key, group_id, mac, nullptr, ip, port, 1);
}

void TQJ_Common_net_cli_v7::send_p2p_info(int64_t group_id, const TByte6& dst_mac, ByteSpan data, int32_t repeat) {
  if (!registered() || data.empty() || data.size() > static_cast<size_t>(TLQN_MAX_RUN)) return;
  uint32_t gid = 0;
  if (group_id == 0) {
    const auto main = NC_binder.Main_snapshot();
    gid = main ? main->group_id : 0;
  } else if (group_id == -1) {
    gid = NC_binder.get_random_group_id();
  } else {
    gid = static_cast<uint32_t>(group_id);
  }
  TYQ_TLQN_Packet p;
  packet_init(p, 2);
  p.msg_type = MSG_TYPE_PACKET_EX;
  p.dst_mac = dst_mac;
  p.src_mac = NC_binder.NC_Mac_Addr;
  p.relay = false;
  packet_set_group_id(p, gid);
  std::memcpy(p.payload.data(), data.data(), data.size());
  uint8_t* out = p.payload.data();
  int32_t out_len = 0;
  uint8_t key_index = 0;
  TQJ_Encoder_Core::Encode_Data(p.payload.data(), static_cast<int32_t>(data.size()), overlay_constants().fixed_key,
                                out, 0, out_len, key_index, false);
  p.payload_len = out_len;
  p.key_index = key_index;
  uint32_t ip = 0, port = 0;
  if (!is_multicast_or_broadcast_mac(dst_mac) && data[0] != kQJ_P2P_Lan_Info) {
    if (TQJ_Peer_Ptr peer = Arp_Tabs.Find_By_Mac(dst_mac, false); peer && peer->is_p2p_connected()) {
      const TQJ_Peer_Fields f = peer->snapshot();
      ip = f.p2p_active.Addr_v4;
      port = f.p2p_active.Port;
    }
  }
  if (ip == 0) {
    Guard g(lock_);
    ip = sn.DestIP;
    port = sn.DestPort;
  }
  send_packet_to(p, ip, port, repeat >= 2 ? 2 : 1);
}

void TQJ_Common_net_cli_v7::send_lan_info() {
  std::vector<uint8_t> d;
  {
    Guard g(lock_);
    if (Local_IPS.list.empty()) return;
    const size_t n = std::min<size_t>(Local_IPS.list.size(), kQJ_Lan_Info_Max);
    d.resize(4 + 4 * n);
    d[0] = kQJ_P2P_Lan_Info;
    d[1] = static_cast<uint8_t>(n);
    d[2] = static_cast<uint8_t>(Local_IPS.Port >> 8);
    d[3] = static_cast<uint8_t>(Local_IPS.Port);
    for (size_t i = 0; i < n; ++i) std::memcpy(d.data() + 4 + 4 * i, &Local_IPS.list[i], 4);
  }
  send_p2p_info(-1, kBroadcastMac, ByteSpan(d.data(), d.size()), 1);
  send_p2p_info(0, kBroadcastMac, ByteSpan(d.data(), d.size()), 1);
}

bool TQJ_Common_net_cli_v7::peer_check_sends_nothing() {
  bool quiet = true;
  Arp_Tabs.for_each([&](TQJ_Peer_Node& peer) {
    if (!quiet) return;
    const TQJ_Peer_Fields f = peer.snapshot();
    // A direct path, however old, may still be taken at the check: keep-alives.
    if (f.p2p.Connected) quiet = false;
    if (!is_multicast_or_broadcast_mac(f.Mac_Addr) &&
        (hello_may_go(f.pub_Socket) || (direct_elsewhere(f) && hello_may_go(f.p2p_active)))) {
      quiet = false;
    }
    if (f.pub_Socket.Enabled && f.pub_Socket.Port != 0 && !TQJ_Peer_Node::port_probes_refused(f.pub_Socket.Addr_v4))
      quiet = false;
  });
  return quiet;
}

void TQJ_Common_net_cli_v7::Check_Each_Node(TQJ_Peer_Node& peer) {
  const TQJ_Peer_Fields f = peer.snapshot();
  if (peer.is_p2p_connected()) {
    if (f.p2p_active.Addr_v4 == f.pub_Socket.Addr_v4) {
      send_keep_alive(f.Group_ID, f.p2p_active.Addr_v4, f.p2p_active.Port, f.Mac_Addr);
    } else {
      send_keep_alive(f.Group_ID, f.pub_Socket.Addr_v4, f.pub_Socket.Port, f.Mac_Addr);
      const uint32_t gid = f.Group_ID, ip = f.p2p_active.Addr_v4;
      const uint16_t port = f.p2p_active.Port;
      const TByte6 mac = f.Mac_Addr;
      Timer_Task->Delay_Run(200, [this, gid, ip, port, mac] {
        if (Active()) send_keep_alive(gid, ip, port, mac);
      });
    }
  } else {
    send_peer_hello(f.Group_ID, f.pub_Socket, f.Mac_Addr);
    if (direct_elsewhere(f)) send_peer_hello(f.Group_ID, f.p2p_active, f.Mac_Addr);
    if (!peer.is_Expire_Longtime() && f.pub_Socket.Enabled) {
      peer.send_p2p_port_testing(
          [this](uint32_t ip, int32_t port, ByteSpan probe) {
            remember_sent_to(ip, static_cast<uint32_t>(port));
            send_datagram(ip, port, probe.data(), static_cast<int32_t>(probe.size()));
          },
          f.pub_Socket.Addr_v4, f.pub_Socket.Port);
    }
  }
  const int64_t now = tick_msec();
  peer.update([now](TQJ_Peer_Fields& pf) {
    pf.at_last_send_Peer_popo = now;
    pf.peer_popo_send_by = 2;
  });
}

// ---- receiving ----

void TQJ_Common_net_cli_v7::handle_peer_hello(TYQ_TLQN_Packet& p) {
  if (p.cookie != overlay_constants().hello_check) return;
  {
    Guard g(lock_);
    if (!params.Allow_p2p) return;
  }
  if (!NC_binder.is_group_inside(p.header.group_id)) return;
  if (p.relay && !from_node(p.sender_ip, p.sender_port)) {
    untrusted_.fetch_add(1);
    return;
  }
  // A peer first heard of here is a stranger: the table keeps a bounded number of them.
  TQJ_Peer_Ptr peer = Arp_Tabs.Find_By_Mac(p.src_mac, true, true);
  if (peer) peer->UpdateInfo_p2p_From(p, false);
  // Only a hello from where this client has reason to look for the peer is answered: an
  // address it sent a hello, keep-alive or probe to, a LAN address the node passed on, or
  // the address (any port, as NATs move them) the node reported for the peer or the peer
  // answered from. A stranger's
  // hello gets nothing: answering it would make this client a reflector aimed by forged
  // source addresses, and tell the sender of a path this end does not believe in.
  TQJ_Peer_Fields f;
  if (peer) f = peer->snapshot();
  const bool known = recently_sent_to(p.sender_ip, p.sender_port) || recently_reported(p.sender_ip) ||
                     (f.pub_Socket.Enabled && f.pub_Socket.Addr_v4 == p.sender_ip) ||
                     (f.p2p_active.Enabled && f.p2p_active.Addr_v4 == p.sender_ip);
  if (!known) {
    hellos_unanswered_.fetch_add(1);
    remember_heard(p.sender_ip);
    return;
  }
  if (recently_sent_to(p.sender_ip, p.sender_port)) {
    // Our own hello went there, so the acknowledgement this draws back will be believed:
    // the path comes up both ways.
    send_peer_ack(p, 2);
    return;
  }
  // Answering with an acknowledgement would have the sender trust a path this end does
  // not (answering trusts nobody here). A hello of our own answers instead, once and no
  // larger than the one that asked; its acknowledgement opens the path both ways.
  if (!answer_allowed(p.sender_ip)) {
    acks_limited_.fetch_add(1);
    return;
  }
  TYQ_Peer_Addr mine;
  {
    Guard g(lock_);
    if (!sn.LoginOK) return;
    mine = params.Public_Socket;
  }
  const bool block = mine.Enabled && p.addr.Enabled;
  send_control(MSG_TYPE_REGISTER, overlay_constants().hello_check, p.header.group_id, p.src_mac, block ? &mine : nullptr,
               p.sender_ip, static_cast<uint16_t>(p.sender_port), 1, arrival_ip_);
  if (peer) {
    const int64_t now = tick_msec();
    peer->update([now](TQJ_Peer_Fields& pf) {
      pf.at_last_send_Peer_popo = now;
      pf.peer_popo_send_by = 1;
    });
  }
}

void TQJ_Common_net_cli_v7::handle_data_packet(TYQ_TLQN_Packet& p) {
  if (!registered() || !NC_binder.is_group_inside(p.header.group_id)) return;
  if (!trusted_sender(p)) return;
  TQJ_On_Data_Come cb;
  bool p2p = false;
  {
    Guard g(lock_);
    cb = On_Data_come;
    avg_summary_add(summary.vpn_recv, p.payload_len);
    if (p.relay) sn.at_Last_Popo = now_msec();
    p2p = params.Allow_p2p;
  }
  if (cb) guarded_call("TQJ_Common_net_cli_v7.On_Data_come", [&] { cb(p, p.sender_ip, p.sender_port); });
  if (!p.relay || !p.addr.Enabled || p.addr.Port == 0) return;
  TQJ_Peer_Ptr peer = Arp_Tabs.Find_By_Mac(p.src_mac, true);
  peer->popo_recv();
  if (!p2p) return;
  peer->Set_Socket_info(p.addr);
  if (p.wire_len != 42) {
    const int64_t now = tick_msec();
    if (now - peer->snapshot().at_last_send_Peer_popo < kQJ_Hello_Pace_Msec) return;
    if (peer->TimeMsec_At_Last_Data() <= kQJ_Hello_Data_Gap_Msec) return;
  }
  if (peer->is_p2p_connected()) return;
  send_peer_hello(p.header.group_id, p.addr, p.src_mac);
  const int64_t now = tick_msec();
  peer->update([now](TQJ_Peer_Fields& f) {
    f.at_last_send_Peer_popo = now;
    f.peer_popo_send_by = 1;
  });
}

void TQJ_Common_net_cli_v7::handle_peer_ack(TYQ_TLQN_Packet& p) {
  if (p.relay || !NC_binder.is_group_inside(p.header.group_id)) return;
  {
    Guard g(lock_);
    if (!params.Allow_p2p) return;
  }
  if (!trusted_sender(p, true)) return;
  TQJ_Peer_Ptr peer = Arp_Tabs.Find_By_Mac(p.src_mac, false);
  if (!peer) return;
  // The peer believes direct data from here only once this answer reached it: it leaves
  // before the path is taken, so no frame sent the moment the path opens overtakes it
  // and is dropped over there.
  const uint8_t hop = packet_get_ttl(p);
  if (hop >= 2) send_peer_ack(p, static_cast<uint8_t>(hop - 1));
  peer->UpdateInfo_p2p_From(p, true);
  peer->set_p2p_socket_info(p.sender_ip, static_cast<uint16_t>(p.sender_port), false);
}

void TQJ_Common_net_cli_v7::handle_packet_ex(TYQ_TLQN_Packet& p) {
  if (!NC_binder.is_group_inside(p.header.group_id) || !trusted_sender(p)) return;
  if (p.payload_len > 0 && registered()) handle_p2p_info(p);
  if (!p.relay) return;
  bool p2p = false;
  {
    Guard g(lock_);
    sn.at_Last_Popo = now_msec();
    p2p = params.Allow_p2p;
  }
  TQJ_Peer_Ptr peer = Arp_Tabs.Find_By_Mac(p.src_mac, true);
  peer->popo_recv();
  if (!p2p || peer->is_p2p_connected()) return;
  peer->Set_Socket_info(p.addr);
  send_lan_hello(p.header.group_id, p.addr.Enabled ? p.addr.Addr_v4 : 0, p.addr.Port, p.src_mac);
  const int64_t now = tick_msec();
  peer->update([now](TQJ_Peer_Fields& f) {
    f.at_last_send_Peer_popo = now;
    f.peer_popo_send_by = 1;
  });
  peer->popo_send();
}

void TQJ_Common_net_cli_v7::handle_p2p_info(TYQ_TLQN_Packet& p) {
  MutableByteSpan pl = packet_payload(p);
  // Deciphered into a copy: the packet stays as it came for the rest of the handler.
  std::array<uint8_t, TLQN_PAYLOAD_SIZE> plain;
  std::memcpy(plain.data(), pl.data(), pl.size());
  std::array<uint8_t, 4 * TLQN_MAX_RUN> room;
  uint8_t* out = room.data();
  int32_t n = 0;
  if (!TQJ_Encoder_Core::Decode_Data(p.key_index, plain.data(), static_cast<int32_t>(pl.size()),
                                     overlay_constants().fixed_key, out, static_cast<int32_t>(room.size()), n) ||
      n < 2) {
    return;
  }
  // Only LAN information does anything, and it travels through the node.
  if (out[0] != kQJ_P2P_Lan_Info || !p.relay || n < 4) return;
  TQJ_Peer_Ptr peer = Arp_Tabs.Find_By_Mac(p.src_mac, true);
  {
    Guard g(lock_);
    if (!params.Allow_p2p) return;
  }
  // A count beyond the payload is cut to the addresses that are there.
  const int32_t count = std::min<int32_t>(out[1], (n - 4) / 4);
  // The node passed these on: a hello from one of them is worth an answer, whichever end
  // says hello first. One that said hello before this came (and went unanswered) is
  // said hello to now, whatever the pacing below.
  const uint16_t lan_port = static_cast<uint16_t>(out[2] << 8 | out[3]);
  for (int32_t i = 0; i < count; ++i) {
    uint32_t ip = 0;
    std::memcpy(&ip, out + 4 + 4 * i, 4);
    if (ip == 0) continue;
    const bool heard = recently_heard(ip);
    remember_reported(ip);
    if (heard && candidate_ok(ip, lan_port) && !peer->is_p2p_connected()) send_lan_hello(p.header.group_id, ip, lan_port, p.src_mac);
  }
  if (peer->TimeMsec_At_Last_Data() <= 300) return;
  const int64_t now = tick_msec();
  peer->update([now](TQJ_Peer_Fields& f) {
    f.at_last_send_Peer_popo = now;
    f.peer_popo_send_by = 3;
  });
  const uint16_t port = static_cast<uint16_t>(out[2] << 8 | out[3]);
  for (int32_t i = 0; i < count; ++i) {
    uint32_t ip = 0;
    std::memcpy(&ip, out + 4 + 4 * i, 4);
    if (!candidate_ok(ip, port)) continue;
    const TQJ_Peer_Fields f = peer->snapshot();
    if (peer->is_p2p_connected() && direct_elsewhere(f)) break;
    send_lan_hello(p.header.group_id, ip, port, p.src_mac);
    peer->popo_send();
  }
}

}  // namespace qelt
