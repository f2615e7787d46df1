// What the connection client's tests share: a client that records every datagram it sends
// (with the clock time and what the datagram says), the events it passes on, and a loop
// thread that drives it as its owner would, waiting idle on the socket and the timers.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/threads/threadfunc.h"
#include "overlay/vpn/overlay_constants.h"
#include "overlay/vpn/qj_common_cli_v7.h"
#include "overlay/vpn/qj_data_encoder.h"
#include "overlay/vpn/tlqn_common.h"
#include "support/fake_server_node.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace qelt::cli_v7_harness {

inline constexpr TByte6 kCliMac = {0x02, 0x5A, 0x00, 0x00, 0x00, 0x07};

inline uint32_t ipv4(const char* text) {
  in_addr a{};
  ::inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

struct Sent {
  int64_t at = 0;  // clock time
  uint32_t ip = 0;
  int32_t port = 0;
  int32_t type = -1;  // -1: not a VPN datagram
  uint32_t cookie = 0;
  std::string text;  // deciphered payload
  std::string name;  // type 10: the text up to its first blank
  std::thread::id thread;  // the sender
  uint32_t from = 0;  // the local address asked for (0: as the system picks)
  int32_t wire_len = 0;
  uint8_t ttl = 0;
  uint8_t flags = 0;
  uint32_t group = 0;
  TByte6 src_mac{}, dst_mac{};
  TYQ_Peer_Addr addr;
  uint8_t key_index = 0;
  std::vector<uint8_t> payload;  // as sent (enciphered)
  std::vector<uint8_t> bytes;    // the whole datagram
};

struct Event {
  int64_t at = 0;
  std::string name;
  std::string data;
};

class RecordingCli : public TQJ_Common_net_cli_v7 {
 public:
  RecordingCli() {
    set_on_cloud_text_cmd([this](const ByteString& name, const ByteString& data) {
      std::lock_guard g(m_);
      events_.push_back({now_msec(), name.str(), data.str()});
      return ByteString();
    });
  }
  ~RecordingCli() override { SetActive(false); }

  int32_t send_datagram(uint32_t ip, int32_t port, const void* buffer, int32_t length) override {
    record(0, ip, port, buffer, length);
    return TQJ_Common_net_cli_v7::send_datagram(ip, port, buffer, length);
  }
  int32_t send_datagram_from(uint32_t from_ip, uint32_t ip, int32_t port, const void* buffer,
                             int32_t length) override {
    if (from_ip == 0) return send_datagram(ip, port, buffer, length);
    record(from_ip, ip, port, buffer, length);
    return TQJ_Common_net_cli_v7::send_datagram_from(from_ip, ip, port, buffer, length);
  }

  void record(uint32_t from_ip, uint32_t ip, int32_t port, const void* buffer, int32_t length) {
    Sent s;
    s.from = from_ip;
    s.wire_len = length;
    s.bytes.assign(static_cast<const uint8_t*>(buffer), static_cast<const uint8_t*>(buffer) + length);
    s.at = now_msec();
    s.thread = std::this_thread::get_id();
    s.ip = ip;
    s.port = port;
    TYQ_TLQN_Packet p;
    packet_init(p, 2);
    if (packet_unpack(p, ByteSpan(static_cast<const uint8_t*>(buffer), static_cast<size_t>(length))) > 0) {
      s.type = p.msg_type;
      s.cookie = p.cookie;
      if (p.msg_type == MSG_TYPE_REGISTER_SUPER || p.msg_type == MSG_TYPE_CMD_MSG) s.text = testing::fixed_key_text(p);
      if (p.msg_type == MSG_TYPE_CMD_MSG) s.name = s.text.substr(0, s.text.find(' '));
      s.ttl = p.header.ttl;
      s.flags = p.flags;
      s.group = p.header.group_id;
      s.src_mac = p.src_mac;
      s.dst_mac = p.dst_mac;
      s.addr = p.addr;
      s.key_index = p.key_index;
      const MutableByteSpan pl = packet_payload(p);
      s.payload.assign(pl.begin(), pl.end());
    }
    std::lock_guard g(m_);
    sent_.push_back(s);
  }
  // Forgets what was sent so far.
  void clear_sent() {
    std::lock_guard g(m_);
    sent_.clear();
  }
  // The datagrams of one type sent so far.
  std::vector<Sent> sent_of(int32_t type) const {
    std::vector<Sent> out;
    for (const Sent& s : sent()) {
      if (s.type == type) out.push_back(s);
    }
    return out;
  }

  std::vector<Sent> sent() const {
    std::lock_guard g(m_);
    return sent_;
  }
  // How many datagrams went to ip:port so far (ip in network order).
  size_t sent_count_to(uint32_t ip, int32_t port) const {
    std::lock_guard g(m_);
    return static_cast<size_t>(
        std::count_if(sent_.begin(), sent_.end(), [&](const Sent& s) { return s.ip == ip && s.port == port; }));
  }
  std::vector<Event> events() const {
    std::lock_guard g(m_);
    return events_;
  }
  // Clock times of the datagrams of a type (and, for type 10, a name).
  std::vector<int64_t> sent_at(int32_t type, const std::string& name = {}) const {
    std::vector<int64_t> out;
    for (const Sent& s : sent()) {
      if (s.type == type && (name.empty() || s.name == name)) out.push_back(s.at);
    }
    return out;
  }
  size_t event_count(const std::string& name) const {
    size_t n = 0;
    for (const Event& e : events()) n += e.name == name ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex m_;
  std::vector<Sent> sent_;
  std::vector<Event> events_;
};

// Settings of a client that dials host[:port].
inline void configure(TQJ_Common_net_cli_v7& c, const std::string& sn_host) {
  c.NC_binder.NC_Mac_Addr = kCliMac;
  c.edit([&](TQJ_Cli_Params& p, TQJ_Device_State& d, TQJ_Route_Lan&) {
    p.sn_host = sn_host;
    p.Ver = "1.0.7";
    p.dev_capa = "c1";
    d.dev_sn = "SN-1";
    d.dev_key = "K-1";
  });
}

// The owner's receive loop: Execute, then the idle wait on what the client names. Switches
// the client on on its own thread and off before the thread ends.
class CliLoop {
 public:
  // netns_tid: a thread (testing::NetnsThread::tid) whose network namespace the loop
  // enters first, so that what the client opens or lists later belongs there; 0: none.
  explicit CliLoop(TQJ_Common_net_cli_v7& c, pid_t netns_tid = 0) : c_(c) {
    th_ = TExThread::Create();
    if (netns_tid != 0) {
      th_->onStart = [netns_tid](TExThread*) {
        const int fd = ::open(("/proc/" + std::to_string(netns_tid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
          (void)::setns(fd, CLONE_NEWNET);
          ::close(fd);
        }
      };
    }
    th_->onExec = [this](TExThread* t) {
      c_.Execute(0);
      ticks_done_.store(c_.timer_ticks());
      passes_.fetch_add(1);
      c_.Idle_Prepare(*t);
    };
    th_->start();
  }
  ~CliLoop() { stop(); }
  CliLoop(const CliLoop&) = delete;
  CliLoop& operator=(const CliLoop&) = delete;

  void stop() { TExThread::CloseAndNil(th_); }
  // Ends the loop's idle wait now (say, after the test clock moved past its due time).
  void wake() {
    if (th_) th_->Wake();
  }
  int64_t passes() const { return passes_.load(); }
  // The client's timer runs counted at the end of the last pass.
  int64_t ticks_done() const { return ticks_done_.load(); }

 private:
  TQJ_Common_net_cli_v7& c_;
  TExThreadRef th_;
  std::atomic<int64_t> passes_{0};
  std::atomic<int64_t> ticks_done_{0};
};

// A member of a VPN group: a recording client with its loop, whose data frames are
// deciphered (group "main") and kept with their packets.
inline constexpr const char* kMainGroupName = "main";

inline std::string groups_with(const char* nc_ip) {
  return std::string(R"({"vpn_list":[{"vpn_id":7,"vpn_name":"main","nc_ip":")") + nc_ip +
         R"(","nc_mask":"255.255.255.0"}]})";
}

struct Member {
  RecordingCli cli;
  std::unique_ptr<CliLoop> loop;
  mutable std::mutex m;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<TYQ_TLQN_Packet> packets;

  // Switches the client on (on the calling thread: its socket lives in that thread's
  // namespace) and starts its loop (in netns_tid's namespace when given).
  Member(const TByte6& mac, const char* nc_ip, const std::string& sn_host, pid_t netns_tid = 0,
         bool allow_p2p = true) {
    configure(cli, sn_host);
    cli.edit([&](TQJ_Cli_Params& p, TQJ_Device_State&, TQJ_Route_Lan&) { p.Allow_p2p = allow_p2p; });
    cli.NC_binder.NC_Mac_Addr = mac;
    cli.NC_binder.set_param(ByteString(groups_with(nc_ip)));
    cli.set_On_Data_come([this](const TYQ_TLQN_Packet& p, uint32_t, uint32_t) {
      if (p.msg_type != MSG_TYPE_PACKET) return;
      auto q = std::make_unique<TYQ_TLQN_Packet>(p);
      MutableByteSpan pl = packet_payload(*q);
      uint8_t* out = pl.data();
      int32_t n = 0;
      if (!TQJ_Encoder_Core::Decode_Data(q->key_index, pl.data(), static_cast<int32_t>(pl.size()),
                                         group_key_of(kMainGroupName), out, 1, n))
        return;
      std::lock_guard g(m);
      frames.emplace_back(out, out + n);
      packets.push_back(p);
    });
    cli.SetActive(true);
    loop = std::make_unique<CliLoop>(cli, netns_tid);
  }
  ~Member() { loop.reset(); }
  size_t frame_count() const {
    std::lock_guard g(m);
    return frames.size();
  }
  bool has_frame(const std::vector<uint8_t>& f) const {
    std::lock_guard g(m);
    return std::find(frames.begin(), frames.end(), f) != frames.end();
  }
  TYQ_TLQN_Packet packet_of(const std::vector<uint8_t>& f) const {
    std::lock_guard g(m);
    for (size_t i = 0; i < frames.size(); ++i)
      if (frames[i] == f) return packets[i];
    return {};
  }
  // Sends a copy of the frame as the card would.
  void send_frame(std::vector<uint8_t> f) { cli.send_NC_packet2net(f.data(), static_cast<int32_t>(f.size())); }
};

// An IPv4 frame between two members' MACs and virtual addresses, its bytes a pattern.
inline std::vector<uint8_t> member_frame(const TByte6& dst, const TByte6& src, const char* from, const char* to,
                                         size_t len, uint8_t seed) {
  std::vector<uint8_t> f(len);
  for (size_t i = 0; i < len; ++i) f[i] = static_cast<uint8_t>(i * 13 + seed);
  std::memcpy(f.data(), dst.data(), 6);
  std::memcpy(f.data() + 6, src.data(), 6);
  f[12] = 0x08;
  f[13] = 0x00;
  const uint32_t s = ipv4(from), d = ipv4(to);
  std::memcpy(f.data() + 26, &s, 4);
  std::memcpy(f.data() + 30, &d, 4);
  return f;
}

}  // namespace qelt::cli_v7_harness
