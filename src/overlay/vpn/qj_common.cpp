/*
 * Keeps the run-time tables of the VPN client: peers by MAC, groups by id, and the rules of a
 * frame filter. A peer is found or made through its list, which holds its own lock only for the
 * lookup; the peer's fields then change under the peer's own lock. Some list operations ask a peer
 * a question while they hold the list's lock, so the order is list first, then peer. Groups are
 * filled from JSON and changed in place under the group list's lock, and per-frame matching walks
 * an array kept in step with the map. The filter works on its own configuration and shares nothing
 * with the other two.
 */
#include "overlay/vpn/qj_common.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "foundation/json/yq_json_v2.h"
#include "foundation/system/ex_funcs_time.h"
#include "net/sockets/yq_socket_common.h"
#include "overlay/vpn/overlay_constants.h"

namespace qelt {

// ---------------------------------------------------------------------------------------
// TQJ_Peer_Node

TQJ_Peer_Node::TQJ_Peer_Node(const TByte6& mac) : key_mac_(mac) {
  f_.Mac_Addr = mac;
  f_.is_Broadcast_Address = is_multicast_or_broadcast_mac(mac) || is_zero_mac(mac);
  // Both times start at creation, not at 0, because the expiry test takes 0 as "never expires"; a
  // peer that is made and never heard from can thus still be purged.
  const int64_t now = tick_msec();
  f_.at_last_send_popo = now;
  f_.at_last_recv_popo = now;
}

TQJ_Peer_Fields TQJ_Peer_Node::snapshot() const {
  std::lock_guard<std::mutex> g(m_);
  TQJ_Peer_Fields out = f_;
  // The counter lives outside f_ and is written under the list's lock, so it is merged into the
  // copy here; it may be slightly newer or older than the other fields.
  out.hit_count = hits_.load(std::memory_order_relaxed);
  return out;
}

bool TQJ_Peer_Node::Connected() const {
  std::lock_guard<std::mutex> g(m_);
  return f_.fConnected;
}

// With connected set, the packet counts as proof of a direct path: it refreshes the silence timer
// and the path's age, and makes the sender's address the active one. Without it only the MAC,
// group and broadcast flag are taken over.
void TQJ_Peer_Node::UpdateInfo_p2p_From(const TYQ_TLQN_Packet& packet, bool connected) {
  std::lock_guard<std::mutex> g(m_);
  if (connected) {
    const int64_t now = tick_msec();
    f_.at_last_recv_popo = now;
    f_.fConnected = true;
    f_.p2p.Connected = true;
    f_.p2p.at_last_p2p_recv_ok = now;
    // Starting from an empty address drops whatever the earlier one held, such as its IPv6 flag.
    f_.p2p_active = TYQ_Peer_Addr{};
    f_.p2p_active.Addr_v4 = packet.sender_ip;
    f_.p2p_active.Port = static_cast<uint16_t>(packet.sender_port);
    f_.p2p_active.Enabled = true;
    // The path is open, so the probe band goes back to 0; if the path is lost later, probing
    // starts again next to the public port.
    f_.p2p.testing_last_port = 0;
  }
  // Only the reported MAC changes here. The list indexes the peer by key_mac_, which is constant,
  // so the entry can still be found and erased.
  f_.Mac_Addr = packet.src_mac;
  // Group 0 in a header means no group was given, so the known one is kept.
  if (packet.header.group_id != 0) f_.Group_ID = packet.header.group_id;
  f_.is_Broadcast_Address = is_multicast_or_broadcast_mac(f_.Mac_Addr) || is_zero_mac(f_.Mac_Addr);
}

bool TQJ_Peer_Node::is_p2p_connected() const {
  std::lock_guard<std::mutex> g(m_);
  // The flag alone is not enough, since nothing clears it when acknowledgements stop coming; the
  // age test makes a path lapse by itself after 20,999 ms.
  return f_.p2p.Connected && !f_.is_Broadcast_Address &&
         tick_msec() - f_.p2p.at_last_p2p_recv_ok <= kQJ_P2P_Alive_Msec;
}

bool TQJ_Peer_Node::is_stranger() const {
  std::lock_guard<std::mutex> g(m_);
  return !f_.fConnected && !f_.pub_Socket.Enabled;
}

bool TQJ_Peer_Node::is_Expire_Longtime() const { return is_Expire_Longtime_at(tick_msec()); }

bool TQJ_Peer_Node::is_Expire_Longtime_at(int64_t at) const {
  std::lock_guard<std::mutex> g(m_);
  // The limit itself still counts as alive: a peer last heard at 1,000 is kept at 301,000 and
  // expires at 301,001. Being later than the limit while the time is 0 never expires it.
  return f_.at_last_recv_popo != 0 && at - f_.at_last_recv_popo > kQJ_Peer_Expire_Msec;
}

void TQJ_Peer_Node::Set_Socket_info(uint32_t ip, uint16_t port, bool is_ipv6) {
  if (ip == 0 || port == 0) return;
  std::lock_guard<std::mutex> g(m_);
  // A new public address makes the ports already tried meaningless, so probing starts over. The
  // same address reported again keeps the progress, and the band goes on widening.
  if (f_.pub_Socket.Addr_v4 != ip || f_.pub_Socket.Port != port) f_.p2p.testing_last_port = 0;
  f_.pub_Socket.Addr_v4 = ip;
  f_.pub_Socket.Port = port;
  f_.pub_Socket.is_IPV6 = is_ipv6;
  f_.pub_Socket.Enabled = true;
}

void TQJ_Peer_Node::Set_Socket_info(const TYQ_Peer_Addr& addr) {
  if (!addr.Enabled || addr.Addr_v4 == 0 || addr.Port == 0) return;
  // The lock is left to the other overload; m_ is not recursive, so taking it here as well would
  // deadlock.
  Set_Socket_info(addr.Addr_v4, addr.Port, addr.is_IPV6);
}

// Sets the address of the direct path without marking the path as connected; that takes a packet
// passed to UpdateInfo_p2p_From.
void TQJ_Peer_Node::set_p2p_socket_info(uint32_t ip, uint16_t port, bool is_ipv6) {
  if (ip == 0 || port == 0) return;
  std::lock_guard<std::mutex> g(m_);
  f_.p2p_active.Addr_v4 = ip;
  f_.p2p_active.Port = port;
  f_.p2p_active.is_IPV6 = is_ipv6;
  f_.p2p_active.Enabled = true;
}

void TQJ_Peer_Node::popo_send() {
  std::lock_guard<std::mutex> g(m_);
  f_.at_last_send_popo = tick_msec();
}

void TQJ_Peer_Node::popo_recv() {
  std::lock_guard<std::mutex> g(m_);
  f_.at_last_recv_popo = tick_msec();
}

// Forgets the direct path and the probe progress but leaves fConnected and the silence timer, so
// the peer does not become a stranger again and expires as before.
void TQJ_Peer_Node::clear_p2p_flags() {
  std::lock_guard<std::mutex> g(m_);
  f_.p2p.Connected = false;
  f_.p2p.testing_last_port = 0;
  f_.p2p.at_last_p2p_recv_ok = 0;
}

int64_t TQJ_Peer_Node::TimeMsec_At_Last_Data() const {
  std::lock_guard<std::mutex> g(m_);
  // Measured from the last send, not the last receive, despite the name.
  return std::llabs(tick_msec() - f_.at_last_send_popo);
}

bool TQJ_Peer_Node::port_probes_refused(uint32_t ip) noexcept {
  // Private, loopback, link-local, multicast and reserved first octets: nobody to reach
  // through a NAT there.
  const uint32_t first = ip & 0xFF;
  return first == 0 || first == 10 || first == 127 || first == 169 || first == 172 || first == 192 || first >= 225;
}

// Sends one probe to each of up to 30 ports around the given one, further out on every call, and
// none once the direct path is up. The given port itself is not probed.
void TQJ_Peer_Node::send_p2p_port_testing(const TQJ_Write_Func& write, uint32_t ip, int32_t port) {
  if (port_probes_refused(ip)) return;
  if (port == 0 || !write) return;
  int64_t s = 0;
  {
    std::lock_guard<std::mutex> g(m_);
    if (f_.p2p.Connected) return;
    s = f_.p2p.testing_last_port;
    // The band is claimed under the lock before anything is sent, so two overlapping calls get
    // different bands, and write may call back into this peer without a deadlock.
    f_.p2p.testing_last_port += 15;
  }
  const ByteSpan probe(TLQN_PROBE.data(), TLQN_PROBE.size());
  for (int64_t i = 1; i <= 15; ++i) {
    // With port 40000 the first call (s = 0) covers 40001 to 40015 and 39999 to 39985, the second
    // (s = 15) 40016 to 40030 and 39984 to 39970. Ports only move outwards, so the first one
    // beyond a limit ends its loop.
    const int64_t p = port + s + i;
    if (p > 65'533) break;
    write(ip, static_cast<int32_t>(p), probe);
  }
  for (int64_t i = 1; i <= 15; ++i) {
    const int64_t p = port - s - i;
    if (p < 1'025) break;
    write(ip, static_cast<int32_t>(p), probe);
  }
}

ByteString TQJ_Peer_Node::macAddrStr() const {
  std::lock_guard<std::mutex> g(m_);
  return mac_to_text(f_.Mac_Addr);
}

// ---------------------------------------------------------------------------------------
// TQJ_Peer_List

TQJ_Peer_Ptr TQJ_Peer_List::Find_By_Mac(const TByte6& mac, bool create, bool stranger) {
  LockGuard g(lock);
  const uint64_t key = mac_key(mac);
  // A repeat of the last MAC skips the hash lookup and leaves hits_ alone, so a run of frames from
  // one peer counts once.
  if (last_get.enabled && last_get.last_mac == key) return *last_get.last_node;
  const auto it = index_.find(key);
  if (it != index_.end()) {
    const TQJ_Peer_Ptr& found = it->second.node;
    std::atomic<uint32_t>& hits = found->hits_;
    hits.store(hits.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    last_get.enabled = true;
    last_get.last_mac = key;
    last_get.last_node = &found;
    return found;
  }
  if (!create) return nullptr;
  auto node = std::make_shared<TQJ_Peer_Node>(mac);
  const auto pos = XList.insert(XList.end(), node);
  index_.emplace(key, Slot{node, pos});
  // Inserting does not move existing slots, even on a rehash, but the eviction below may erase the
  // very slot last_get points at, so the cache goes off first.
  disable_cache_locked();
  if (stranger) {
    strangers_.push_back(key);
    while (strangers_.size() > kQJ_Strangers_Max) {
      const uint64_t k = strangers_.front();
      strangers_.pop_front();
      const auto old = index_.find(k);
      // A key whose peer is gone or has been confirmed is just dropped from the queue; that peer
      // is then no longer subject to eviction. is_stranger takes the peer's lock under the list's
      // lock, so code holding a peer's lock must not call into the list.
      if (old == index_.end() || !old->second.node->is_stranger()) continue;
      // The list entry goes first, because erasing from index_ destroys the slot that holds pos.
      XList.erase(old->second.pos);
      index_.erase(old);
    }
  }
  return node;
}

bool TQJ_Peer_List::Node_Resume(const TByte6& mac) {
  TQJ_Peer_Ptr n = Find_By_Mac(mac, false);
  if (!n) return false;
  n->clear_p2p_flags();
  return true;
}

std::vector<TQJ_Peer_Ptr> TQJ_Peer_List::snapshot_list() {
  LockGuard g(lock);
  return {XList.begin(), XList.end()};
}

// Clears only the connected flag; unlike clear_p2p_flags it keeps the probe progress and the time
// of the last acknowledgement. The peers are updated from a copy, after the list's lock is
// released.
void TQJ_Peer_List::clear_all_node_p2p_flag() {
  std::vector<TQJ_Peer_Ptr> all;
  {
    LockGuard g(lock);
    disable_cache_locked();
    all.assign(XList.begin(), XList.end());
  }
  for (const TQJ_Peer_Ptr& n : all) n->update([](TQJ_Peer_Fields& f) { f.p2p.Connected = false; });
}

void TQJ_Peer_List::clear() {
  std::list<TQJ_Peer_Ptr> dropped;
  {
    LockGuard g(lock);
    dropped.swap(XList);
    index_.clear();
    strangers_.clear();
    disable_cache_locked();
  }
  // Our references go here, outside the lock; a peer another thread holds lives on.
}

// The callbacks see a copy of the list, while expiry is judged afterwards on the live list: a peer
// heard from during the callbacks survives, and one that expires is still seen by cb before it
// goes.
void TQJ_Peer_List::Purge_ExpireNode(const TQJ_Peer_Func& cb) {
  std::vector<TQJ_Peer_Ptr> all = snapshot_list();
  if (cb) {
    for (auto it = all.rbegin(); it != all.rend(); ++it) cb(**it);
  }
  // Declared outside the locked block so that the last references are released, and peers
  // destroyed, after the lock is free.
  std::vector<TQJ_Peer_Ptr> dropped;
  {
    LockGuard g(lock);
    disable_cache_locked();
    for (auto it = XList.end(); it != XList.begin();) {
      --it;
      if (!(*it)->is_Expire_Longtime()) continue;
      // The key must be read before the pointer is moved out. Erasing returns the entry after the
      // removed one, so the next step back lands on the one before it and none is skipped.
      index_.erase(mac_key((*it)->key_mac()));
      dropped.push_back(std::move(*it));
      it = XList.erase(it);
    }
  }
}

bool TQJ_Peer_List::any_expire_longtime_at(int64_t at) {
  LockGuard g(lock);
  return std::any_of(XList.begin(), XList.end(), [at](const TQJ_Peer_Ptr& p) { return p->is_Expire_Longtime_at(at); });
}

void TQJ_Peer_List::timer_1sec_exec(int64_t n) {
  if (timer_1sec_acts(n)) Purge_ExpireNode(nullptr);
}

void TQJ_Peer_List::for_each(const TQJ_Peer_Func& cb) {
  if (!cb) return;
  // cb works on a copy of the list, so it may add or remove peers; a peer dropped meanwhile is
  // still visited.
  for (const TQJ_Peer_Ptr& n : snapshot_list()) cb(*n);
}

int32_t TQJ_Peer_List::Count() {
  LockGuard g(lock);
  return static_cast<int32_t>(XList.size());
}

}  // namespace qelt

namespace qelt {

// ---------------------------------------------------------------------------------------
// TQJ_IP_Bind_group

void TQJ_IP_Bind_group::set_static_ip(std::string_view ip, std::string_view mask) {
  // Text and number are set together: the number serves the subnet tests, the text is what
  // remove_local_ips looks for.
  nc_ip_str = ByteString(ip);
  nc_ip = TYQ_Socket_Funcs::IP_StrToint(ip);
  nc_mask_str = ByteString(mask);
  nc_mask = TYQ_Socket_Funcs::IP_StrToint(mask);
}

bool TQJ_IP_Bind_group::is_have_lan_dest_ip(uint32_t ip) const noexcept {
  // The group's own address counts as one of its destinations even when it is not listed.
  return ip == nc_ip || std::find(lan_dest_ips.begin(), lan_dest_ips.end(), ip) != lan_dest_ips.end();
}

bool TQJ_IP_Bind_group::is_have_lan_dest_ip(std::string_view ip) const noexcept {
  return is_have_lan_dest_ip(TYQ_Socket_Funcs::IP_StrToint(ip));
}

// Only a split group outside server mode is restricted, to its listed addresses; its own address
// gets no exception here, unlike in is_have_lan_dest_ip.
bool TQJ_IP_Bind_group::is_arp_allowed(uint32_t ip) const noexcept {
  if (is_port_splited && !port_splite.is_svr_mode)
    return std::find(lan_dest_ips.begin(), lan_dest_ips.end(), ip) != lan_dest_ips.end();
  return true;
}

bool TQJ_IP_Bind_group::add_lan_dest_ip(uint32_t ip) {
  // holds needs the group's address and mask, so set_static_ip has to come first; with mask 0
  // nothing can be added.
  if (ip == 0 || !holds(ip)) return false;
  if (std::find(lan_dest_ips.begin(), lan_dest_ips.end(), ip) != lan_dest_ips.end()) return false;
  lan_dest_ips.push_back(ip);
  return true;
}

// ---------------------------------------------------------------------------------------
// TQJ_IP_Bind_group_list

namespace {

TQJ_Group_Snapshot qj_copy_group(const TQJ_IP_Bind_group& g) {
  TQJ_Group_Snapshot s = g;
  // The copy leaves the lock's protection, so it must not carry a pointer back into the list.
  s.parent = nullptr;
  return s;
}

// Tells an intentionally empty list from text that fails to parse: the first clears the groups,
// the second must not be mistaken for it.
bool qj_list_text_is_empty(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\r' || t.front() == '\n'))
    t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r' || t.back() == '\n'))
    t.remove_suffix(1);
  return t.empty() || t == "[]" || t == "null";
}

}  // namespace

// The caller holds lock_. A group made here has no address or mask yet, so holds is false for
// every address and it matches no frame until it is loaded.
TQJ_Group_Ptr TQJ_IP_Bind_group_list::find_locked(uint32_t id, bool create) {
  const std::string key = std::to_string(id);
  const auto it = List.find(key);
  if (it != List.end()) return it->second;
  if (!create) return nullptr;
  auto g = std::make_shared<TQJ_IP_Bind_group>();
  g->parent = this;
  g->group_id = id;
  g->enabled = true;
  g->vpn_mode = 0;
  List.emplace(key, g);
  // order_ has to follow the map's order, and a new key may land in the middle: "10" sorts before
  // "9". Rebuilding costs a full walk, but only when a group is added.
  order_.clear();
  for (const auto& [k, grp] : List) order_.push_back(grp);
  return g;
}

// The pointer keeps the group alive after it leaves the list, but its fields are still rewritten
// under lock_, so direct access needs lock() and unlock().
TQJ_Group_Ptr TQJ_IP_Bind_group_list::Find_By_Group_id(uint32_t id, bool create) {
  LockGuard g(lock_);
  return find_locked(id, create);
}

std::optional<TQJ_Group_Snapshot> TQJ_IP_Bind_group_list::group_snapshot(uint32_t id) {
  LockGuard g(lock_);
  TQJ_Group_Ptr p = find_locked(id, false);
  if (!p) return std::nullopt;
  return qj_copy_group(*p);
}

TQJ_Group_Ptr TQJ_IP_Bind_group_list::Main() {
  LockGuard g(lock_);
  return Main_;
}

std::optional<TQJ_Group_Snapshot> TQJ_IP_Bind_group_list::Main_snapshot() {
  LockGuard g(lock_);
  if (!Main_) return std::nullopt;
  return qj_copy_group(*Main_);
}

int32_t TQJ_IP_Bind_group_list::Count() {
  LockGuard g(lock_);
  return static_cast<int32_t>(List.size());
}

std::vector<uint32_t> TQJ_IP_Bind_group_list::group_ids() {
  LockGuard g(lock_);
  std::vector<uint32_t> ids;
  for (const auto& [k, grp] : List) ids.push_back(grp->group_id);
  return ids;
}

void TQJ_IP_Bind_group_list::remove_all_locked() {
  order_.clear();
  List.clear();
  Main_.reset();
}

// Prefers the first enabled group of mode 10, then the first enabled one of another mode. First
// means text order of the ids: of two enabled mode 0 groups 9 and 10, group 10 becomes Main. With
// none enabled Main stays null.
void TQJ_IP_Bind_group_list::choose_main_locked() {
  Main_.reset();
  for (const auto& [k, grp] : List) {
    if (grp->enabled && grp->vpn_mode == 10) {
      Main_ = grp;
      return;
    }
  }
  for (const auto& [k, grp] : List) {
    if (grp->enabled) {
      Main_ = grp;
      return;
    }
  }
}

void TQJ_IP_Bind_group_list::load_group_locked(TQJ_IP_Bind_group& g, const TJsonRef& el) {
  // Address and mask come first because dest_list and add_lan_dest_ip below drop whatever lies
  // outside this subnet.
  g.set_static_ip(el.GetString("nc_ip", "").view(), el.GetString("nc_mask", "").view());
  g.vpn_mode = static_cast<int32_t>(el.GetInt("vpn_mode", 0));
  g.group_id = static_cast<uint32_t>(el.GetInt("vpn_id", 0));
  g.group_name = el.GetString("vpn_name", "");
  g.group_key = group_key_of(g.group_name.view());
  g.access_pass = el.GetString("vpn_pass", "");
  g.auto_route = el.GetInt("auto_route", 0) > 0;
  g.vpn_x_vpn_mode = g.vpn_mode >= 11 && g.vpn_mode <= 15;
  g.is_port_splited = el.GetInt("is_port_splited", 0) > 0;
  g.enabled = true;
  if (g.vpn_x_vpn_mode || g.is_port_splited) {
    const TJsonRef ips = el.GetObject("ips");
    // "ips" may be a JSON array or plain text; an array is turned back into text so that dest_list
    // reads both forms.
    const ByteString text = ips.IsType(json_type_array) ? ips.asJson(false) : ips.AsString();
    for (uint32_t ip : dest_list(g, text.view())) g.add_lan_dest_ip(ip);
  }
  if (g.is_port_splited)
    g.port_splite.is_svr_mode = std::find(g.lan_dest_ips.begin(), g.lan_dest_ips.end(), g.nc_ip) != g.lan_dest_ips.end();
}

void TQJ_IP_Bind_group_list::apply_list_locked(const TJsonRef& list, bool whole) {
  const bool is_array = list.IsType(json_type_array);
  if (!list || (is_array && list.ArrayLength() == 0)) {
    // An empty list removes all groups in both modes, also when only some groups were to be
    // updated.
    remove_all_locked();
    return;
  }
  if (whole) {
    // Each group is switched off first and load_group_locked switches the listed ones back on.
    // Groups missing from a whole list thus stay in the map, disabled, and those who hold their
    // pointers keep valid objects.
    for (auto& [k, grp] : List) grp->enabled = false;
  }
  if (is_array) {
    const int32_t n = list.ArrayLength();
    for (int32_t i = 0; i < n; ++i) {
      const TJsonRef el = list.GetArray_Item(i);
      if (!el.IsType(json_type_object)) continue;
      const int64_t id = el.GetInt("vpn_id", 0);
      // Id 0 stands for a missing or unusable id, and such an element is skipped.
      if (id == 0) continue;
      TQJ_Group_Ptr g = find_locked(static_cast<uint32_t>(id), true);
      load_group_locked(*g, el);
    }
  }
  if (whole) choose_main_locked();
}

void TQJ_IP_Bind_group_list::set_param(const ByteString& answer) {
  const TJsonPtr doc = TJsonObject::Parse(answer);
  TJsonRef list = json(doc).GetObject("vpn_list");
  // The list may also come as the text of an array.
  TJsonPtr inner;
  if (list.IsType(json_type_string)) {
    const ByteString text = list.AsString();
    if (qj_list_text_is_empty(text.view())) {
      list = TJsonRef();
    } else {
      inner = TJsonObject::Parse(text);
      if (inner) list = TJsonRef(inner);
    }
  }
  // Parsing is done before the lock is taken, so the frame path does not wait for it.
  LockGuard g(lock_);
  apply_list_locked(list, true);
}

void TQJ_IP_Bind_group_list::set_param_group_list(const ByteString& array_text) {
  TJsonPtr doc;
  if (!qj_list_text_is_empty(array_text.view())) doc = TJsonObject::Parse(array_text);
  LockGuard g(lock_);
  if (!doc && !qj_list_text_is_empty(array_text.view())) return;  // unreadable: nothing to apply
  apply_list_locked(TJsonRef(doc), false);
}

void TQJ_IP_Bind_group_list::set_main_group(uint32_t id, std::string_view name) {
  TJsonPtr el = TJsonObject::CreateObject();
  json(el).Put("vpn_id", static_cast<int64_t>(id));
  json(el).Put("vpn_name", ByteString(name));
  json(el).Put("nc_ip", "169.254.1.1");
  json(el).Put("nc_mask", "255.255.255.0");
  LockGuard g(lock_);
  // Acts only as a fallback: once any group exists, even a disabled one, the call changes nothing.
  // The test and the insertion share one lock, so a list loaded at the same time is not mixed with
  // it.
  if (!List.empty()) return;
  TQJ_Group_Ptr grp = find_locked(id, true);
  Main_ = grp;
  load_group_locked(*grp, TJsonRef(el));
}

bool TQJ_IP_Bind_group_list::is_local_ip(uint32_t ip) {
  LockGuard g(lock_);
  for (const TQJ_Group_Ptr& grp : order_)
    if (grp->enabled && grp->holds(ip)) return true;
  return false;
}

bool TQJ_IP_Bind_group_list::is_group_inside(uint32_t id) {
  LockGuard g(lock_);
  return find_locked(id, false) != nullptr;
}

std::vector<uint32_t> TQJ_IP_Bind_group_list::dest_list(const TQJ_IP_Bind_group& g, std::string_view text) {
  std::string t;
  t.reserve(text.size());
  for (char c : text) {
    if (c == '"') continue;
    t += (c == '[' || c == ']' || c == '|') ? ',' : c;
  }
  std::vector<uint32_t> out;
  size_t pos = 0;
  while (pos <= t.size()) {
    size_t end = t.find(',', pos);
    if (end == std::string::npos) end = t.size();
    const std::string_view tok = std::string_view(t).substr(pos, end - pos);
    if (!tok.empty()) {
      const uint32_t ip = TYQ_Socket_Funcs::IP_StrToint(tok);
      if (ip != 0 && g.holds(ip)) out.push_back(ip);
    }
    pos = end + 1;
  }
  return out;
}

void TQJ_IP_Bind_group_list::vpn_dest_ips_add(uint32_t id, std::string_view text) {
  LockGuard lg(lock_);
  TQJ_Group_Ptr g = find_locked(id, false);
  if (!g) return;
  for (uint32_t ip : dest_list(*g, text)) g->add_lan_dest_ip(ip);
}

void TQJ_IP_Bind_group_list::add_vpn_x_dest_ips(uint32_t id, std::string_view text) { vpn_dest_ips_add(id, text); }

void TQJ_IP_Bind_group_list::vpn_dest_ips_del(uint32_t id, std::string_view text) {
  LockGuard lg(lock_);
  TQJ_Group_Ptr g = find_locked(id, false);
  if (!g) return;
  for (uint32_t ip : dest_list(*g, text)) std::erase(g->lan_dest_ips, ip);
}

void TQJ_IP_Bind_group_list::reset_vpn_x_dest_ips(uint32_t id, std::string_view text) {
  LockGuard lg(lock_);
  TQJ_Group_Ptr g = find_locked(id, false);
  if (!g) return;
  // The old addresses go even when the text holds no usable one, which leaves the group without
  // destinations.
  g->lan_dest_ips.clear();
  for (uint32_t ip : dest_list(*g, text)) g->add_lan_dest_ip(ip);
}

TQJ_Group_Ptr TQJ_IP_Bind_group_list::Match_Local_IP(uint32_t s, uint32_t d) {
  LockGuard lg(lock_);
  // Whole groups come first, split groups only when none matched: one walk keeps the
  // first split candidate aside instead of walking the list twice.
  const TQJ_Group_Ptr* split = nullptr;
  for (const TQJ_Group_Ptr& g : order_) {
    const TQJ_IP_Bind_group& r = *g;
    if (!r.enabled || !r.holds(s)) continue;
    if (!r.is_port_splited) {
      // A whole group wins at once. A vpn_x group also needs the destination to be its own or a
      // listed address, unless d is 0, which means the destination is not known.
      if (!r.vpn_x_vpn_mode || d == 0 || r.is_have_lan_dest_ip(d)) return g;
    } else if (split == nullptr && (r.port_splite.is_svr_mode || r.is_have_lan_dest_ip(d))) {
      split = &g;
    }
  }
  // split points into order_, which stays unchanged while the lock is held; the returned pointer
  // is copied before the guard lets go.
  return split != nullptr ? *split : nullptr;
}

int32_t TQJ_IP_Bind_group_list::match_local_ip_forEach(uint32_t a, uint32_t b, void* context,
                                                       const std::function<bool(void*, TQJ_IP_Bind_group&)>& routine) {
  if (!routine) return 0;
  LockGuard lg(lock_);
  int32_t runs = 0;
  // The routine may call the list, as the lock is recursive, but must not add or remove groups:
  // that would rebuild order_ in the middle of this walk. Split groups get no special treatment
  // here, unlike in Match_Local_IP.
  for (const TQJ_Group_Ptr& g : order_) {
    if (!(g->enabled && g->holds(a) && (!g->vpn_x_vpn_mode || b == 0 || g->is_have_lan_dest_ip(b)))) continue;
    // Counted before the call, so the run that stops the walk is included.
    ++runs;
    if (!routine(context, *g)) break;
  }
  return runs;
}

TQJ_Group_Ptr TQJ_IP_Bind_group_list::Match_dest_ip(uint32_t ip) {
  LockGuard lg(lock_);
  for (const TQJ_Group_Ptr& g : order_)
    if (g->enabled && g->is_have_lan_dest_ip(ip)) return g;
  return nullptr;
}

ByteString TQJ_IP_Bind_group_list::remove_local_ips(std::string_view text) {
  std::string t = ",";
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') t += c;
  t += ',';
  // Every match, searching on after the text it replaced.
  const auto replace_all = [&t](std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(t.size());
    size_t pos = 0;
    for (size_t f; (f = t.find(from, pos)) != std::string::npos; pos = f + from.size()) {
      out.append(t, pos, f - pos);
      out.append(to);
    }
    out.append(t, pos, std::string::npos);
    t.swap(out);
  };
  {
    LockGuard lg(lock_);
    for (const auto& [k, g] : List) {
      if (!g->enabled || g->nc_ip_str.empty()) continue;
      replace_all("," + g->nc_ip_str.str() + ",", ",");
    }
  }
  while (t.find(",,") != std::string::npos) replace_all(",,", ",");
  if (!t.empty() && t.front() == ',') t.erase(0, 1);
  return ByteString(std::move(t));
}

// Goes round the groups in turn rather than drawing at random: with three groups and the counter
// at 4, the second is returned. Disabled groups take their turn too, and 0 means there are no
// groups.
uint32_t TQJ_IP_Bind_group_list::get_random_group_id() {
  LockGuard lg(lock_);
  if (List.empty()) return 0;
  auto it = List.begin();
  std::advance(it, static_cast<std::ptrdiff_t>(RT.count_last_group_id_idx % List.size()));
  ++RT.count_last_group_id_idx;
  if (RT.count_last_group_id_idx > 16'777'215) RT.count_last_group_id_idx = 0;
  return it->second->group_id;
}

}  // namespace qelt

namespace qelt {

// ---------------------------------------------------------------------------------------
// TYQ_QJ_Firewall

namespace {

// Reads ports separated by "|". A piece must be a number from end to end and lie in 1 to 65535,
// otherwise it is skipped: "80|443|x|70000" gives 80 and 443.
std::vector<int32_t> qj_port_list(std::string_view text) {
  std::vector<int32_t> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('|', pos);
    if (end == std::string_view::npos) end = text.size();
    int32_t v = 0;
    const std::string_view tok = text.substr(pos, end - pos);
    const auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v);
    if (!tok.empty() && ec == std::errc() && p == tok.data() + tok.size() && v > 0 && v <= 65'535) out.push_back(v);
    pos = end + 1;
  }
  return out;
}

// One matching side is enough, so a rule for a port lets in both requests to it and answers from
// it.
bool qj_listed(const std::vector<int32_t>& ports, int32_t a, int32_t b) {
  return std::find(ports.begin(), ports.end(), a) != ports.end() ||
         std::find(ports.begin(), ports.end(), b) != ports.end();
}

}  // namespace

TYQ_QJ_Firewall::Config TYQ_QJ_Firewall::cfg() {
  std::lock_guard<std::mutex> g(m_);
  return cfg_;
}

void TYQ_QJ_Firewall::define_rule(const ByteString& rule) {
  const TJsonPtr doc = TJsonObject::Parse(rule);
  const TJsonRef r = json(doc);
  std::lock_guard<std::mutex> g(m_);
  // Only the settings the rule names are changed. A port list is replaced, not extended, so text
  // without a valid port leaves it empty.
  if (r.GetObject("icmp")) {
    const int64_t v = r.GetInt("icmp", 2);
    cfg_.if_icmp = (v >= -3 && v <= -1) ? 2 : static_cast<int32_t>(v);
  }
  if (r.GetObject("tcp")) cfg_.if_tcp = r.GetInt("tcp", 0) > 0;
  if (r.GetObject("udp")) cfg_.if_udp = r.GetInt("udp", 0) > 0;
  if (r.GetObject("tcp_ports")) cfg_.tcp_ports = qj_port_list(r.GetString("tcp_ports", "").view());
  if (r.GetObject("udp_ports")) cfg_.udp_ports = qj_port_list(r.GetString("udp_ports", "").view());
}

void TYQ_QJ_Firewall::add_rule(const ByteString& rule) {
  const TJsonPtr doc = TJsonObject::Parse(rule);
  const TJsonRef r = json(doc);
  if (r.GetString("action", "").view() != "add_ports") return;
  const int64_t tcp = r.GetInt("tcp_port", 0);
  const int64_t udp = r.GetInt("udp_port", 0);
  std::lock_guard<std::mutex> g(m_);
  // qj_listed compares two ports, so the same one is passed twice to test for a duplicate.
  if (tcp > 0 && !qj_listed(cfg_.tcp_ports, static_cast<int32_t>(tcp), static_cast<int32_t>(tcp)))
    cfg_.tcp_ports.push_back(static_cast<int32_t>(tcp));
  if (udp > 0 && !qj_listed(cfg_.udp_ports, static_cast<int32_t>(udp), static_cast<int32_t>(udp)))
    cfg_.udp_ports.push_back(static_cast<int32_t>(udp));
}

void TYQ_QJ_Firewall::Deactivate() {
  std::lock_guard<std::mutex> g(m_);
  // The protocol switches in cfg_ stay as they were, but with empty lists no TCP or UDP frame
  // passes after a new activation until ports are defined again.
  cfg_.tcp_ports.clear();
  cfg_.udp_ports.clear();
}

bool TYQ_QJ_Firewall::check_in_pkt(ByteSpan frame) {
  // The filter takes part only when it is both enabled and active; otherwise each frame passes.
  if (!Enabled() || !Active()) return true;
  // ARP (type 0x0806) passes whatever the rules say, since without it hosts could not resolve the
  // addresses of permitted traffic.
  if (frame.size() >= TYQ_Ether_hdr::size && frame[TYQ_Ether_hdr::Etype1] == 0x08 &&
      frame[TYQ_Ether_hdr::Etype2] == 0x06)
    return true;
  if (!is_ipv4_frame(frame)) return false;
  using IP = TYQ_Ether_IP_PKT;
  const uint8_t proto = frame[IP::protocal];
  std::lock_guard<std::mutex> g(m_);
  if (proto == 1) {
    if (cfg_.if_icmp == 1) return true;
    if (cfg_.if_icmp != 2) return false;
    const uint32_t dest = load_le32(frame, IP::dest_ip);
    // The address is loaded with its first octet lowest, so the mask keeps the first three octets
    // and ignores the last: the comparison of a /24. An if_icmp other than 1 or 2 has already
    // dropped the ping.
    return (dest & 0x00FFFFFFu) == (overlay_constants().firewall_icmp_net & 0x00FFFFFFu);
  }
  // TCP and UDP both begin with source and destination port, so the UDP offsets serve for both.
  if (frame.size() < TYQ_Ether_IP_PKT_UDP::dest_port + 2) return false;
  const int32_t src = load_be16(frame, TYQ_Ether_IP_PKT_UDP::src_port);
  const int32_t dst = load_be16(frame, TYQ_Ether_IP_PKT_UDP::dest_port);
  if (proto == 6) return cfg_.if_tcp && qj_listed(cfg_.tcp_ports, src, dst);
  // The switch alone opens nothing: UDP is on by default, yet with an empty port list each UDP
  // frame is dropped.
  if (proto == 17) return cfg_.if_udp && qj_listed(cfg_.udp_ports, src, dst);
  return false;
}

}  // namespace qelt
