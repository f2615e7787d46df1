// A fake server node for the VPN connection client's tests: UDP on one port, speaking the
// VPN datagram format and the fixed-key payload cipher under whatever shared values are in
// force (the tests' own, see tests/overlay/overlay_test_constants.h).
//
// What it does with what it hears:
// - a registration (type 5) is deciphered and recorded (MAC, observed address, group,
//   cookie, payload text) and accepted with type 6 (hop count 2, the request's cookie and
//   MAC, a lifetime, the observed address, no second block), or refused with type 7;
// - text commands (type 10) are deciphered and recorded; "auth" is answered "auth_ret",
//   "get_dev_x_vpn" "vpn_x_dev_cfg2" with the group list set for the asking "dev_sn" (or
//   else the configured one), "#popo" "#popo" with the node's time "t"; other names get
//   no answer.
// - data packets and peer-to-peer information (types 3 and 9) are relayed within their
//   group (the group of the sender's last registration): to the member with the
//   destination MAC, or for a broadcast or multicast MAC to every other member; re-packed
//   with flags 0x20 and 0x40 and the sender's observed address as the address block (the
//   payload moves by 8), or, with a knob, without the block.
// - a tap device may join a group as a member of its own: data packets for its MAC (or a
//   broadcast or multicast one) are deciphered with the group key onto the tap, and each
//   frame the kernel writes to the tap goes to the member with its destination MAC (all
//   members for a broadcast) as a relayed data packet without an address block.
// Each answer leaves from the address its datagram arrived on (IP_PKTINFO), unless a test
// names another of the node's addresses. Knobs make it fall silent, refuse, push text
// commands to the last client (a raw text too), leave one command name unanswered,
// announce more groups, follow "auth_ret" with "#on_login_ok" and restart on the same port.
//
// Its TCP side, the control request, is tests/overlay/node_rpc_peer.h.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json/ex_funcs_json.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/system/posix_io.h"
#include "net/sockets/yq_socket_basefunc.h"
#include "overlay/vpn/overlay_constants.h"
#include "overlay/vpn/qj_data_encoder.h"
#include "overlay/vpn/tlqn_common.h"

namespace qelt::testing {

struct FakeNodeRegistration {
  std::array<uint8_t, 6> mac{};
  uint32_t ip = 0;  // observed sender, network order
  uint16_t port = 0;  // observed sender, host order
  uint32_t local_ip = 0;  // the node's address it arrived on, network order
  uint32_t group_id = 0;
  uint32_t cookie = 0;
  std::string payload;  // deciphered
};

struct FakeNodeCommand {
  std::array<uint8_t, 6> mac{};
  uint32_t ip = 0;
  uint16_t port = 0;
  uint32_t local_ip = 0;
  std::string name;
  std::string data;
};

// One datagram the node relayed.
struct FakeNodeRelay {
  int32_t type = 0;
  std::array<uint8_t, 6> src_mac{};
  std::array<uint8_t, 6> dst_mac{};
  uint32_t group_id = 0;
  uint32_t to_ip = 0;
  uint16_t to_port = 0;
  int32_t wire_len = 0;  // as sent
};

struct FakeNodeConfig {
  std::string bind_host = "127.0.0.1";
  uint16_t port = 30053;  // 0: any free port
  uint16_t lifetime = 300;
  std::string token_id = "tok-7";
  int64_t dev_id = 1001;
  std::string vpn_list = "[]";  // raw JSON array text
};

// The text of a payload under the fixed key (deciphered in place); empty when none.
inline std::string fixed_key_text(TYQ_TLQN_Packet& p) {
  MutableByteSpan pl = packet_payload(p);
  if (pl.empty()) return {};
  std::vector<uint8_t> room(8192);
  uint8_t* out = room.data();
  int32_t out_len = 0;
  if (!TQJ_Encoder_Core::Decode_Data(p.key_index, pl.data(), static_cast<int32_t>(pl.size()),
                                     overlay_constants().fixed_key, out,
                                     static_cast<int32_t>(room.size()), out_len)) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(out_len));
}

// Puts text, enciphered with the fixed key, as the packet's payload; false when it does
// not fit one run.
inline bool put_fixed_key_text(TYQ_TLQN_Packet& p, std::string text) {
  std::vector<uint8_t> room(text.size() + 64);
  uint8_t* out = room.data();
  int32_t out_len = 0;
  uint8_t key_index = 0;
  TQJ_Encoder_Core::Encode_Data(reinterpret_cast<uint8_t*>(text.data()),
                                static_cast<int32_t>(text.size()), overlay_constants().fixed_key,
                                out, static_cast<int32_t>(room.size()), out_len, key_index, false);
  p.key_index = key_index;
  return packet_append_payload(p, out, out_len);
}

// A text command as the node sends it: type 10, cookie 0, the client's MAC.
inline TYQ_TLQN_Packet node_text_packet(const std::array<uint8_t, 6>& mac, uint32_t group,
                                        std::string text) {
  TYQ_TLQN_Packet a;
  packet_init(a, 2);
  a.msg_type = MSG_TYPE_CMD_MSG;
  a.cookie = 0;
  a.mac = mac;
  packet_set_group_id(a, group);
  put_fixed_key_text(a, std::move(text));
  return a;
}

class FakeServerNode {
 public:
  explicit FakeServerNode(FakeNodeConfig cfg = {}) : cfg_(std::move(cfg)) {
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    open_socket();
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeServerNode() {
    stop_ = true;
    wake();
    thread_.join();
  }
  FakeServerNode(const FakeServerNode&) = delete;
  FakeServerNode& operator=(const FakeServerNode&) = delete;

  // False when the port could not be bound.
  bool ok() const { return port_ != 0; }
  // Moves the node's thread onto cpus (a benchmark keeps the service's node off the
  // client's cores); false when the system refuses.
  bool pin_to(const cpu_set_t& cpus) {
    return ::pthread_setaffinity_np(thread_.native_handle(), sizeof cpus, &cpus) == 0;
  }
  uint16_t port() const { return port_; }

  // Knobs.
  void set_silent(bool on) { silent_ = on; }
  void set_refuse(bool on) { refuse_ = on; }
  void set_is_more(bool on) { is_more_ = on; }
  // After each "auth_ret" it also sends "#on_login_ok" with the same token, as the
  // service does once a device has signed in.
  void set_login_ok_after_auth(bool on) { login_ok_after_auth_ = on; }
  // Makes the tap descriptor (non-blocking, tap mode without packet information; the
  // test keeps it open) a member of group with the MAC the kernel uses on it; the group's
  // frames are enciphered with key.
  void attach_tap(int fd, const std::array<uint8_t, 6>& mac, uint32_t group, uint32_t key) {
    {
      std::lock_guard lk(mu_);
      tap_ = TapMember{fd, mac, group, key};
    }
    wake();
  }
  uint64_t tap_frames_in() const { return tap_in_.load(); }
  uint64_t tap_frames_out() const { return tap_out_.load(); }
  // Relays without the sender's address block.
  void set_relay_without_addr(bool on) { relay_without_addr_ = on; }
  // Answers leave from this address (network order; 0: the one the datagram arrived on).
  void set_answer_from(uint32_t ip) { answer_from_ = ip; }
  // Closes the socket and opens it again on the same port, forgetting the last client;
  // returns when the node listens again.
  void restart() {
    std::unique_lock lk(mu_);
    const uint64_t want = restarts_done_ + 1;
    restart_wanted_ = true;
    wake();
    cv_.wait(lk, [&] { return restarts_done_ >= want; });
  }
  // Text commands of this name are recorded but get no answer ("" answers all again).
  void set_unanswered(const std::string& name) {
    std::lock_guard lk(mu_);
    unanswered_ = name;
  }
  // The group list (raw JSON array text) that "get_dev_x_vpn" from dev_sn is answered with,
  // in place of the configured one: each device has addresses of its own in a group.
  void set_vpn_list_for(const std::string& dev_sn, const std::string& list) {
    std::lock_guard lk(mu_);
    vpn_lists_[dev_sn] = list;
  }
  // Sends a text command to the client that spoke last; false when none has.
  bool push_text(const std::string& name, const std::string& data) {
    return push_raw_text(name + " " + data);
  }
  // The same with the whole text as given (a text without a blank, say).
  bool push_raw_text(const std::string& text) {
    std::lock_guard lk(mu_);
    if (last_port_ == 0) return false;
    send_text_locked(last_mac_, last_group_, last_ip_, last_port_, last_local_, text);
    return true;
  }

  // What it heard.
  std::vector<FakeNodeRegistration> registrations() const {
    std::lock_guard lk(mu_);
    return regs_;
  }
  std::vector<FakeNodeCommand> commands() const {
    std::lock_guard lk(mu_);
    return cmds_;
  }
  size_t registration_count() const {
    std::lock_guard lk(mu_);
    return regs_.size();
  }
  size_t command_count(const std::string& name) const {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& c : cmds_) n += c.name == name ? 1 : 0;
    return n;
  }
  // The first kRelayedKept datagrams it relayed: a long transfer (a benchmark's) is
  // counted but not recorded, so the node's cost per datagram stays that of a relay.
  static constexpr size_t kRelayedKept = 4096;
  std::vector<FakeNodeRelay> relayed() const {
    std::lock_guard lk(mu_);
    return relayed_;
  }
  // All it relayed of this type, recorded or not.
  size_t relayed_count(int32_t type) const {
    std::lock_guard lk(mu_);
    return type >= 0 && type < static_cast<int32_t>(relayed_by_type_.size()) ? relayed_by_type_[static_cast<size_t>(type)] : 0;
  }
  // Datagrams it sent to this address (network order; port in host order): answers,
  // pushes and relays, counted before they leave.
  uint64_t sent_to(uint32_t ip, uint16_t port) const {
    std::lock_guard lk(mu_);
    const auto it = sent_to_.find(uint64_t{ip} << 16 | port);
    return it == sent_to_.end() ? 0 : it->second;
  }
  // Datagrams that did not parse as VPN datagrams.
  uint64_t dropped() const { return dropped_.load(); }
  // Datagrams read, and datagrams sent (answers and pushes).
  uint64_t datagrams_in() const { return in_.load(); }
  uint64_t datagrams_out() const { return out_.load(); }

 private:
  void wake() {
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  void open_socket() {
    UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s) return;
    const int one = 1;
    ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(s.get(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    const int rcvbuf = 1'966'080;
    ::setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    // A client's segmented run arrives as one message, as a node that batches would take it.
    (void)sock_set_udp_gro(s.get(), true);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_.load() != 0 ? port_.load() : cfg_.port);
    if (::inet_pton(AF_INET, cfg_.bind_host.c_str(), &a.sin_addr) != 1) return;
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    sock_ = std::move(s);
  }

  void loop() {
    std::vector<uint8_t> buf(4096);
    while (!stop_) {
      int tap_fd = -1;
      {
        std::lock_guard lk(mu_);
        tap_fd = tap_.fd;
      }
      pollfd fds[3] = {{wake_.get(), POLLIN, 0}, {sock_.get(), POLLIN, 0}, {tap_fd, POLLIN, 0}};
      if (poll_retry(fds, 3, -1) < 0) break;
      if (fds[2].revents & POLLIN) {
        ssize_t n;
        {
          std::lock_guard lk(mu_);
          hold_sends_ = true;
        }
        while ((n = ::read(tap_fd, buf.data(), buf.size())) > 0) from_tap(ByteSpan(buf.data(), static_cast<size_t>(n)));
        std::lock_guard lk(mu_);
        flush_sends_locked();
        hold_sends_ = false;
      }
      if (fds[0].revents & POLLIN) {
        uint64_t v;
        (void)!::read(wake_.get(), &v, sizeof v);
        std::lock_guard lk(mu_);
        if (restart_wanted_) {
          restart_wanted_ = false;
          flush_sends_locked();
          sock_.reset();
          last_port_ = 0;
          members_.clear();
          open_socket();
          restarts_done_++;
          cv_.notify_all();
        }
      }
      if (fds[1].revents & POLLIN) receive_all();
    }
  }

  // Everything queued on the socket, several messages (each a datagram or a segmented
  // run of them) a system call; what the datagrams lead to is sent the same way, once per
  // batch read, runs segmented (as a node on a host of its own would, its cost in a
  // benchmark is not the client's).
  void receive_all() {
    constexpr size_t kRoom = kSock_Gro_Room;
    if (rx_room_.empty()) rx_room_.resize(kRoom * kNodeBatch);
    {
      std::lock_guard lk(mu_);
      hold_sends_ = true;
    }
    std::array<TSock_Datagram, kNodeBatch> d{};
    for (;;) {
      for (size_t i = 0; i < d.size(); ++i) {
        d[i].data = rx_room_.data() + kRoom * i;
        d[i].size = static_cast<int32_t>(kRoom);
      }
      const int32_t got = sock_recvmmsg_at(sock_.get(), d.data(), static_cast<int32_t>(d.size()));
      for (int32_t i = 0; i < got; ++i) {
        const TSock_Datagram& g = d[static_cast<size_t>(i)];
        if (g.cut) continue;
        int32_t off = 0, n = 0;
        do {
          n = sock_datagram_at(g, off);
          handle(ByteSpan(g.data + off, static_cast<size_t>(n)), g.ip, static_cast<uint16_t>(g.port), g.local_ip);
          off += n;
        } while (n > 0 && off < g.len);
      }
      std::lock_guard lk(mu_);
      flush_sends_locked();
      if (got < static_cast<int32_t>(d.size())) {
        hold_sends_ = false;
        return;
      }
    }
  }

  // One datagram from the node's socket: now, or with the batch the loop is handling.
  bool send_wire_locked(uint32_t from, uint32_t ip, uint16_t port, ByteSpan wire) {
    ++sent_to_[uint64_t{ip} << 16 | port];
    if (!hold_sends_ || wire.size() > kNodeOutRoom) {
      return sock_sendto_ip_from(sock_.get(), from, ip, port, wire.data(), static_cast<int32_t>(wire.size())) > 0;
    }
    if (out_n_ == kNodeBatch) flush_sends_locked();
    if (out_room_.empty()) out_room_.resize(kNodeOutRoom * kNodeBatch);
    TSock_Datagram& g = out_d_[static_cast<size_t>(out_n_)];
    g.data = out_room_.data() + kNodeOutRoom * static_cast<size_t>(out_n_);
    std::memcpy(g.data, wire.data(), wire.size());
    g.len = static_cast<int32_t>(wire.size());
    g.ip = ip;
    g.port = port;
    g.local_ip = from;
    ++out_n_;
    return true;
  }

  void flush_sends_locked() {
    sock_sendmmsg_runs(sock_.get(), out_d_.data(), out_n_, unsegmented_);
    out_n_ = 0;
  }

  void handle(ByteSpan datagram, uint32_t ip, uint16_t port, uint32_t local) {
    TYQ_TLQN_Packet p;
    packet_init(p, 2);
    if (packet_unpack(p, datagram) == 0) {
      dropped_++;
      in_++;
      return;
    }
    std::lock_guard lk(mu_);
    // Counted once what it leads to is recorded and answered.
    struct CountIn {
      std::atomic<uint64_t>& n;
      ~CountIn() { n++; }
    } count_in{in_};
    if (p.msg_type == MSG_TYPE_REGISTER_SUPER) {
      FakeNodeRegistration r;
      r.mac = p.mac;
      r.ip = ip;
      r.port = port;
      r.local_ip = local;
      r.group_id = packet_get_group_id(p);
      r.cookie = p.cookie;
      r.payload = fixed_key_text(p);
      regs_.push_back(r);
      remember_locked(p, ip, port, local);
      members_[p.mac] = Member{ip, port, local, r.group_id};
      if (silent_) return;
      TYQ_TLQN_Packet a;
      packet_init(a, 2);
      a.msg_type = refuse_ ? MSG_TYPE_REGISTER_SUPER_NAK : MSG_TYPE_REGISTER_SUPER_ACK;
      a.cookie = p.cookie;
      a.mac = p.mac;
      packet_set_group_id(a, r.group_id);
      if (!refuse_) {
        a.lifetime = cfg_.lifetime;
        TYQ_Peer_Addr seen;
        seen.Enabled = true;
        seen.Port = port;
        seen.Addr_v4 = ip;
        packet_set_peer_addr(a, seen);
        a.second_addr = 0;
        a.flags = TLQN_FLAG_ADDR;
      }
      send_locked(a, ip, port, local);
    } else if (p.msg_type == MSG_TYPE_PACKET || p.msg_type == MSG_TYPE_PACKET_EX) {
      relay_locked(p, ip, port);
    } else if (p.msg_type == MSG_TYPE_CMD_MSG) {
      const std::string text = fixed_key_text(p);
      FakeNodeCommand c;
      c.mac = p.mac;
      c.ip = ip;
      c.port = port;
      c.local_ip = local;
      const size_t blank = text.find(' ');
      c.name = text.substr(0, blank);
      c.data = blank == std::string::npos ? std::string() : text.substr(blank + 1);
      cmds_.push_back(c);
      remember_locked(p, ip, port, local);
      if (silent_ || (!unanswered_.empty() && c.name == unanswered_)) return;
      const uint32_t group = packet_get_group_id(p);
      if (c.name == "auth") {
        send_text_locked(p.mac, group, ip, port, local,
                         "auth_ret {\"ret\":1,\"token_id\":\"" + cfg_.token_id +
                             "\",\"dev_id\":" + std::to_string(cfg_.dev_id) + "}");
        if (login_ok_after_auth_) {
          send_text_locked(p.mac, group, ip, port, local, "#on_login_ok {\"token_id\":\"" + cfg_.token_id + "\"}");
        }
      } else if (c.name == "get_dev_x_vpn") {
        const auto own = vpn_lists_.find(json_get(ByteString(c.data), "dev_sn").str());
        send_text_locked(p.mac, group, ip, port, local,
                         std::string("vpn_x_dev_cfg2 {\"ret\":1,\"state\":1,\"is_more\":") +
                             (is_more_ ? "1" : "0") + ",\"vpn_list\":" +
                             (own != vpn_lists_.end() ? own->second : cfg_.vpn_list) + "}");
      } else if (c.name == "#popo") {
        send_text_locked(p.mac, group, ip, port, local,
                         "#popo {\"t\":" + std::to_string(now_msec()) + "}");
      }
    }
  }

  struct Member {
    uint32_t ip = 0;
    uint16_t port = 0;
    uint32_t local = 0;
    uint32_t group = 0;
  };

  struct TapMember {
    int fd = -1;
    std::array<uint8_t, 6> mac{};
    uint32_t group = 0;
    uint32_t key = 0;
  };

  // A frame the kernel wrote to the tap, to the members it is for.
  void from_tap(ByteSpan frame) {
    if (frame.size() < 14 || frame.size() > static_cast<size_t>(TLQN_MAX_RUN)) return;
    tap_in_++;
    std::lock_guard lk(mu_);
    TYQ_TLQN_Packet q;
    packet_init(q, 2);
    q.msg_type = MSG_TYPE_PACKET;
    q.flags = TLQN_FLAG_RELAYED;
    std::memcpy(q.dst_mac.data(), frame.data(), 6);
    std::memcpy(q.src_mac.data(), frame.data() + 6, 6);
    packet_set_group_id(q, tap_.group);
    std::vector<uint8_t> copy(frame.begin(), frame.end());
    uint8_t* out = copy.data();
    int32_t n = 0;
    uint8_t ki = 0;
    TQJ_Encoder_Core::Encode_Data(copy.data(), static_cast<int32_t>(copy.size()), tap_.key, out, 0, n, ki, false);
    q.key_index = ki;
    if (!packet_append_payload(q, out, n)) return;
    const bool all = is_multicast_or_broadcast_mac(q.dst_mac);
    for (const auto& [mac, m] : members_) {
      if (m.group != tap_.group || (!all && mac != q.dst_mac)) continue;
      TYQ_TLQN_Packet o = q;
      const ByteSpan wire = packet_pack(o);
      if (send_wire_locked(m.local, m.ip, m.port, wire)) out_++;
    }
  }

  // A member's data packet for the tap, deciphered onto it.
  void to_tap_locked(const TYQ_TLQN_Packet& p) {
    if (tap_.fd < 0 || p.msg_type != MSG_TYPE_PACKET || packet_get_group_id(p) != tap_.group) return;
    if (!is_multicast_or_broadcast_mac(p.dst_mac) && p.dst_mac != tap_.mac) return;
    TYQ_TLQN_Packet q = p;
    MutableByteSpan pl = packet_payload(q);
    uint8_t* out = pl.data();
    int32_t n = 0;
    if (!TQJ_Encoder_Core::Decode_Data(q.key_index, pl.data(), static_cast<int32_t>(pl.size()), tap_.key, out, 1, n))
      return;
    if (::write(tap_.fd, out, static_cast<size_t>(n)) == n) tap_out_++;
  }

  // p, the datagram just read, is rewritten in place into what the node relays: a packet
  // record is some 4 KiB, too much to copy twice per datagram of a transfer.
  void relay_locked(TYQ_TLQN_Packet& p, uint32_t ip, uint16_t port) {
    const auto self = members_.find(p.src_mac);
    if (self == members_.end() || self->second.ip != ip || self->second.port != port) return;
    to_tap_locked(p);
    const uint32_t group = packet_get_group_id(p);
    p.relay = false;
    p.flags = TLQN_FLAG_RELAYED;
    p.addr = TYQ_Peer_Addr{};
    if (!relay_without_addr_) {
      p.addr.Enabled = true;
      p.addr.Addr_v4 = ip;
      p.addr.Port = port;
    }
    const bool all = is_multicast_or_broadcast_mac(p.dst_mac);
    for (const auto& [mac, m] : members_) {
      if (mac == p.src_mac || m.group != group || (!all && mac != p.dst_mac)) continue;
      // Packed again for each member, each with a mask of its own.
      p.packed = false;
      const ByteSpan wire = packet_pack(p);
      if (wire.empty()) continue;
      if (send_wire_locked(m.local, m.ip, m.port, wire)) {
        out_++;
        relayed_by_type_[static_cast<uint8_t>(p.msg_type)]++;
        if (relayed_.size() < kRelayedKept) {
          relayed_.push_back({p.msg_type, p.src_mac, p.dst_mac, group, m.ip, m.port, static_cast<int32_t>(wire.size())});
        }
      }
    }
  }

  void remember_locked(const TYQ_TLQN_Packet& p, uint32_t ip, uint16_t port, uint32_t local) {
    last_mac_ = p.mac;
    last_group_ = packet_get_group_id(p);
    last_ip_ = ip;
    last_port_ = port;
    last_local_ = local;
  }

  void send_text_locked(const std::array<uint8_t, 6>& mac, uint32_t group, uint32_t ip,
                        uint16_t port, uint32_t local, std::string text) {
    if (text.size() > static_cast<size_t>(TLQN_MAX_RUN)) return;
    TYQ_TLQN_Packet a = node_text_packet(mac, group, std::move(text));
    send_locked(a, ip, port, local);
  }

  void send_locked(TYQ_TLQN_Packet& a, uint32_t ip, uint16_t port, uint32_t local) {
    const ByteSpan wire = packet_pack(a);
    if (wire.empty()) return;
    const uint32_t from = answer_from_.load() != 0 ? answer_from_.load() : local;
    if (send_wire_locked(from, ip, port, wire)) out_++;
  }

  FakeNodeConfig cfg_;
  UniqueFd wake_;
  UniqueFd sock_;
  std::atomic<uint16_t> port_{0};
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> silent_{false};
  std::atomic<bool> refuse_{false};
  std::atomic<bool> is_more_{false};
  std::atomic<bool> login_ok_after_auth_{false};
  std::atomic<bool> relay_without_addr_{false};
  std::atomic<uint64_t> tap_in_{0};
  std::atomic<uint64_t> tap_out_{0};
  std::atomic<uint32_t> answer_from_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> in_{0};
  std::atomic<uint64_t> out_{0};

  static constexpr size_t kNodeBatch = 32;
  static constexpr size_t kNodeOutRoom = 2048;
  std::vector<uint8_t> rx_room_;  // the loop's batch reads

  mutable std::mutex mu_;
  std::condition_variable cv_;
  // While the loop handles a batch it read, what it sends waits here (under mu_).
  bool hold_sends_ = false;
  std::vector<uint8_t> out_room_;
  std::array<TSock_Datagram, kNodeBatch> out_d_{};
  int32_t out_n_ = 0;
  bool unsegmented_ = false;  // the system refused a segmented send
  bool restart_wanted_ = false;
  uint64_t restarts_done_ = 0;
  std::string unanswered_;
  std::map<std::string, std::string> vpn_lists_;  // by dev_sn
  std::vector<FakeNodeRegistration> regs_;
  std::vector<FakeNodeCommand> cmds_;
  std::vector<FakeNodeRelay> relayed_;
  std::array<size_t, 256> relayed_by_type_{};
  std::map<uint64_t, uint64_t> sent_to_;  // by address << 16 | port
  std::map<std::array<uint8_t, 6>, Member> members_;
  TapMember tap_;
  std::array<uint8_t, 6> last_mac_{};
  uint32_t last_group_ = 0;
  uint32_t last_ip_ = 0;
  uint16_t last_port_ = 0;
  uint32_t last_local_ = 0;
};

}  // namespace qelt::testing
