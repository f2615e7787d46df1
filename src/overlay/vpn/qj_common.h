// The tables of the VPN connection client: the peers it has met (by card MAC), the VPN
// groups the device belongs to, and a packet filter that nothing builds yet.
//
// Peers are shared (std::shared_ptr): the frame thread may still hold one it found while
// a purge or a clear drops it from the list; it lives until its last user lets go. Finding
// and adding are one step under the list's lock, so one MAC never gets two peers. Each
// peer's fields carry the peer's own lock (two threads touch them: the receive thread and
// the pump); read them through snapshot().
//
// Groups are written while loading under the group list's lock; every list operation
// takes it, and code outside reads a group through the list (group_snapshot, or
// lock()/unlock() around direct access).
//
// IPv4 addresses are 32-bit values in network order (first octet in the lowest byte).
#pragma once

#include <cstdint>
#include <atomic>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/threads/rlock.h"
#include "foundation/threads/yq_classes_active.h"
#include "overlay/vpn/tlqn_common.h"

namespace qelt {

class TJsonRef;

// The subnet test: false for mask 0 and for x 0 or 255.255.255.255; otherwise x and a
// agree under the mask.
inline bool qj_subnet_holds(uint32_t a, uint32_t mask, uint32_t x) noexcept {
  if (mask == 0 || x == 0 || x == 0xFFFFFFFFu) return false;
  return (x & mask) == (a & mask);
}

// ---------------------------------------------------------------------------------------
// Peers

// A direct acknowledgement older than this means the direct path is gone.
inline constexpr int64_t kQJ_P2P_Alive_Msec = 20'999;
// A peer silent for longer is purged.
inline constexpr int64_t kQJ_Peer_Expire_Msec = 300'000;
// Strangers the peer list keeps (peers known only from a direct hello: neither reported
// by the node nor ever connected directly); a new one beyond it replaces the one made
// first, which has been silent longest.
inline constexpr size_t kQJ_Strangers_Max = 256;

struct TQJ_P2P_State {
  bool Connected = false;
  uint32_t testing_last_port = 0;  // how far port probes have got
  int64_t at_last_p2p_recv_ok = 0;
};

// The fields of a peer; a copy is a consistent snapshot.
struct TQJ_Peer_Fields {
  bool is_Broadcast_Address = false;
  bool fConnected = false;
  int64_t at_last_recv_popo = 0;
  int64_t at_last_send_popo = 0;
  TQJ_P2P_State p2p;
  int64_t at_last_send_Peer_popo = 0;
  uint32_t peer_popo_send_by = 0;  // 1 relayed traffic, 2 periodic check, 3 LAN information
  TYQ_Peer_Addr p2p_active;
  TYQ_Peer_Addr pub_Socket;
  TByte6 Mac_Addr{};
  uint32_t hit_count = 0;  // filled by snapshot() from the peer's own counter
  uint32_t Group_ID = 0;
  uint32_t nc_ip = 0;
};

// Sends one datagram (the probe) to ip:port; the result is not looked at.
using TQJ_Write_Func = std::function<void(uint32_t ip, int32_t port, ByteSpan data)>;

class TQJ_Peer_Node {
 public:
  explicit TQJ_Peer_Node(const TByte6& mac);
  TQJ_Peer_Node(const TQJ_Peer_Node&) = delete;
  TQJ_Peer_Node& operator=(const TQJ_Peer_Node&) = delete;

  // The MAC the list knows the peer by (fixed at creation).
  const TByte6& key_mac() const noexcept { return key_mac_; }

  TQJ_Peer_Fields snapshot() const;
  // Runs f on the fields under the peer's lock (for fields without their own operation:
  // nc_ip, peer_popo_send_by, at_last_send_Peer_popo).
  template <class F>
  void update(F&& f) {
    std::lock_guard<std::mutex> g(m_);
    f(f_);
  }

  bool Connected() const;
  void UpdateInfo_p2p_From(const TYQ_TLQN_Packet& packet, bool connected);
  bool is_p2p_connected() const;
  // Neither reported by the node (no public address) nor ever connected directly.
  bool is_stranger() const;
  bool is_Expire_Longtime() const;
  // The same at tick_msec time at (later than now: silent until then).
  bool is_Expire_Longtime_at(int64_t at) const;
  void Set_Socket_info(uint32_t ip, uint16_t port, bool is_ipv6);
  void Set_Socket_info(const TYQ_Peer_Addr& addr);
  void set_p2p_socket_info(uint32_t ip, uint16_t port, bool is_ipv6);
  void popo_send();
  void popo_recv();
  void clear_p2p_flags();
  int64_t TimeMsec_At_Last_Data() const;
  // Port probes towards a public address; widens the probed band by 15 ports each side
  // per call. The write routine runs outside the peer's lock.
  void send_p2p_port_testing(const TQJ_Write_Func& write, uint32_t ip, int32_t port);
  // Whether port probes to ip (network order) are never sent, whatever the peer's state:
  // its first octet is private, loopback, link-local, multicast or reserved.
  static bool port_probes_refused(uint32_t ip) noexcept;
  ByteString macAddrStr() const;

 private:
  friend class TQJ_Peer_List;
  const TByte6 key_mac_;
  // Lookups that found the peer in the index. Written only by the list under its own lock
  // (so a load and a store count exactly, without a locked add or the peer's lock on the
  // frame path); atomic because snapshot() reads it without that lock.
  std::atomic<uint32_t> hits_{1};
  mutable std::mutex m_;
  TQJ_Peer_Fields f_;
};

using TQJ_Peer_Ptr = std::shared_ptr<TQJ_Peer_Node>;
using TQJ_Peer_Func = std::function<void(TQJ_Peer_Node&)>;

class TQJ_Peer_List {
 public:
  TQJ_Peer_List() = default;
  TQJ_Peer_List(const TQJ_Peer_List&) = delete;
  TQJ_Peer_List& operator=(const TQJ_Peer_List&) = delete;

  // The peer with that MAC, or null; with create a missing peer is added in the same step.
  // With stranger the new peer counts among the strangers (at most kQJ_Strangers_Max; the
  // one made first goes when it is still a stranger, never a peer confirmed since).
  TQJ_Peer_Ptr Find_By_Mac(const TByte6& mac, bool create, bool stranger = false);
  // clear_p2p_flags of a known peer; false when unknown.
  bool Node_Resume(const TByte6& mac);
  void clear_all_node_p2p_flag();
  void clear();
  // Calls cb (when set) for every peer, last to first, then drops those silent for longer
  // than 300 s. Callbacks run outside the list's lock.
  void Purge_ExpireNode(const TQJ_Peer_Func& cb = nullptr);
  // The once-a-second tick: purges at n mod 60 = 50.
  void timer_1sec_exec(int64_t n);
  // Whether timer_1sec_exec does anything at count n.
  static bool timer_1sec_acts(int64_t n) noexcept { return n % 60 == 50; }
  // Whether a purge at tick_msec time at would drop a peer (none heard from before then).
  bool any_expire_longtime_at(int64_t at);
  // Calls cb for every peer in list order, outside the list's lock.
  void for_each(const TQJ_Peer_Func& cb);
  void print_nodes_info() {}
  int32_t Count();

 private:
  static uint64_t mac_key(const TByte6& mac) noexcept {
    uint64_t k = 0;
    for (uint8_t b : mac) k = k << 8 | b;
    return k;
  }
  std::vector<TQJ_Peer_Ptr> snapshot_list();

  void disable_cache_locked() noexcept {
    last_get.enabled = false;
    last_get.last_node = nullptr;
  }

  RecursiveLock lock;
  // List order. A linked list, so that evicting a stranger from the middle (every new one
  // past the cap, in a hello flood) unlinks one node instead of moving the whole list.
  std::list<TQJ_Peer_Ptr> XList;
  // The MAC index: a lookup among many peers costs a hash, not a scan. Each entry also
  // keeps its peer's place in XList.
  struct Slot {
    TQJ_Peer_Ptr node;
    std::list<TQJ_Peer_Ptr>::iterator pos;
  };
  std::unordered_map<uint64_t, Slot> index_;
  // The strangers' MAC keys in the order they were made (some may have been confirmed or
  // purged since, and are skipped).
  std::deque<uint64_t> strangers_;
  // The last peer found. It points at the peer's slot in index_ rather than holding a
  // reference of its own, so refreshing it on every lookup costs two stores, not a
  // reference-count round trip; a slot stays put until its peer is erased, and every
  // erase (clear, purge) disables the cache first.
  struct {
    bool enabled = false;
    uint64_t last_mac = 0;  // mac_key of the MAC
    const TQJ_Peer_Ptr* last_node = nullptr;
  } last_get;
};

// ---------------------------------------------------------------------------------------
// Groups

class TQJ_IP_Bind_group_list;

class TQJ_IP_Bind_group {
 public:
  std::vector<uint32_t> lan_dest_ips;
  struct {
    bool is_svr_mode = false;
  } port_splite;
  TQJ_IP_Bind_group_list* parent = nullptr;
  uint32_t group_id = 0;
  ByteString group_name;
  uint32_t group_key = 0;
  ByteString access_pass;
  int32_t vpn_mode = 0;
  bool vpn_x_vpn_mode = false;
  bool is_port_splited = false;
  uint32_t nc_ip = 0;
  ByteString nc_ip_str;
  uint32_t nc_mask = 0;
  ByteString nc_mask_str;
  bool auto_route = false;
  bool enabled = false;

  void set_static_ip(std::string_view ip, std::string_view mask);
  bool holds(uint32_t x) const noexcept { return qj_subnet_holds(nc_ip, nc_mask, x); }
  bool is_have_lan_dest_ip(uint32_t ip) const noexcept;
  bool is_have_lan_dest_ip(std::string_view ip) const noexcept;
  bool is_arp_allowed(uint32_t ip) const noexcept;
  // Added when not 0, inside the group's subnet and not yet present.
  bool add_lan_dest_ip(uint32_t ip);
};

using TQJ_Group_Ptr = std::shared_ptr<TQJ_IP_Bind_group>;
// The fields of a group as one copy (parent cleared).
using TQJ_Group_Snapshot = TQJ_IP_Bind_group;

class TQJ_IP_Bind_group_list {
 public:
  TQJ_IP_Bind_group_list() = default;
  TQJ_IP_Bind_group_list(const TQJ_IP_Bind_group_list&) = delete;
  TQJ_IP_Bind_group_list& operator=(const TQJ_IP_Bind_group_list&) = delete;

  struct {
    uint32_t count_last_group_id_idx = 0;
  } RT;
  TByte6 NC_Mac_Addr{};
  ByteString NC_IF_Name;

  // For callers that read several groups' fields directly.
  void lock() { lock_.lock(); }
  void unlock() { lock_.unlock(); }

  TQJ_Group_Ptr Find_By_Group_id(uint32_t id, bool create);
  std::optional<TQJ_Group_Snapshot> group_snapshot(uint32_t id);
  TQJ_Group_Ptr Main();
  std::optional<TQJ_Group_Snapshot> Main_snapshot();
  int32_t Count();
  // The groups' ids in list order (the decimal ids sorted as text).
  std::vector<uint32_t> group_ids();

  // From a service answer holding "vpn_list".
  void set_param(const ByteString& json);
  // From the array text itself; the other groups stay as they are and Main is not chosen.
  void set_param_group_list(const ByteString& array_text);
  void set_main_group(uint32_t id, std::string_view name);
  bool is_local_ip(uint32_t ip);
  bool is_group_inside(uint32_t id);
  void add_vpn_x_dest_ips(uint32_t id, std::string_view text);
  void vpn_dest_ips_add(uint32_t id, std::string_view text);
  void vpn_dest_ips_del(uint32_t id, std::string_view text);
  void reset_vpn_x_dest_ips(uint32_t id, std::string_view text);
  TQJ_Group_Ptr Match_Local_IP(uint32_t src, uint32_t dest);
  // The routine runs under the list's lock; false stops the walk. The number of runs.
  int32_t match_local_ip_forEach(uint32_t a, uint32_t b, void* context,
                                 const std::function<bool(void*, TQJ_IP_Bind_group&)>& routine);
  TQJ_Group_Ptr Match_dest_ip(uint32_t ip);
  ByteString remove_local_ips(std::string_view text);
  uint32_t get_random_group_id();

 private:
  // list: the "vpn_list" node (absent, an array, or something else).
  void apply_list_locked(const TJsonRef& list, bool whole);
  void remove_all_locked();
  void choose_main_locked();
  void load_group_locked(TQJ_IP_Bind_group& g, const TJsonRef& element);
  TQJ_Group_Ptr find_locked(uint32_t id, bool create);
  static std::vector<uint32_t> dest_list(const TQJ_IP_Bind_group& g, std::string_view text);

  RecursiveLock lock_;
  // Key: the group id in decimal, sorted as text.
  std::map<std::string, TQJ_Group_Ptr> List;
  // The same groups in List's order, as one array: the data path walks it per frame.
  std::vector<TQJ_Group_Ptr> order_;
  TQJ_Group_Ptr Main_;
};

// ---------------------------------------------------------------------------------------
// Declared for the device record the service knows; nothing uses it.
struct TYQ_QJ_Main_Dev {
  TByte6 Mac_Addr{};
  uint32_t edge_out_ip = 0;
  uint16_t edge_udp_port = 0;
  ByteString local_ips;
  ByteString edge_lan_net;
  ByteString wifi_ssid;
  ByteString wifi_pass;
};

// A packet filter for frames coming in from the overlay. Nothing builds one yet.
class TYQ_QJ_Firewall : public TActive_Base_Class {
 public:
  struct Config {
    int32_t if_icmp = 2;  // 0 drop, 1 pass, 2 pass only towards the fixed private /24
    bool if_tcp = false;
    bool if_udp = true;
    std::vector<int32_t> tcp_ports;
    std::vector<int32_t> udp_ports;
  };

  TYQ_QJ_Firewall() = default;
  ~TYQ_QJ_Firewall() override { SetActive(false); }

  bool Enabled() const noexcept { return f_enabled_.load(); }
  void SetEnabled(bool v) noexcept { f_enabled_.store(v); }
  Config cfg();

  void define_rule(const ByteString& json);
  void add_rule(const ByteString& json);
  void del_rule(const ByteString&) {}
  void clear_rule() {}
  bool check_in_pkt(ByteSpan frame);
  bool check_out_pkt(ByteSpan) { return true; }

 protected:
  void Activate() override {}
  void Deactivate() override;

 private:
  std::atomic<bool> f_enabled_{false};
  std::mutex m_;
  Config cfg_;
};

}  // namespace qelt
