// A user-space address translator for UDP, for the data path's tests (RFC 4787 terms): in
// a router namespace a tun device takes the datagrams the LAN sends out (a routing rule
// sends everything arriving from the LAN there); each goes out from a socket of the
// translator's own on the WAN address, the mapping chosen by a policy; what comes back on
// such a socket passes the filtering policy and goes into the tun as an IPv4 datagram to
// the inside host, which the kernel routes onto the LAN.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "foundation/system/posix_io.h"
#include "support/netns.h"
#include "support/temp_tree.h"

namespace qelt::testing {

enum class NatMapping {
  endpoint_independent,  // one outside port per inside address and port
  next_port_per_dest,    // a new outside port for each destination, one above the last
  random_per_dest,       // a new random outside port for each destination
};

enum class NatFiltering {
  endpoint_independent,  // anyone may send to a mapped port
  port_restricted,       // only the addresses and ports the mapping sent to
};

class UserNat {
 public:
  // In router's namespace: device "nat0", datagrams from LAN device lan_dev translated to
  // the WAN address wan_ip (dotted). why() is empty when it runs.
  UserNat(NetnsThread& router, const std::string& lan_dev, const std::string& wan_ip, NatMapping mapping,
          NatFiltering filtering, uint16_t first_port)
      : router_(router), wan_ip_(::inet_addr(wan_ip.c_str())), mapping_(mapping), filtering_(filtering),
        next_port_(first_port), rng_(first_port) {
    router.run([&] {
      tun_.reset(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
      ifreq ifr{};
      ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
      std::strncpy(ifr.ifr_name, "nat0", IFNAMSIZ - 1);
      if (!tun_ || ::ioctl(tun_.get(), TUNSETIFF, &ifr) != 0) {
        why_ = "no tun device";
        return;
      }
      const auto sh = [](const std::vector<std::string>& a) { return run_command(a).exit_code == 0; };
      // A translator before this one on the router left its rule.
      sh({"ip", "rule", "del", "iif", lan_dev, "lookup", "100"});
      if (!sh({"ip", "link", "set", "nat0", "up"}) || !sh({"ip", "rule", "add", "iif", lan_dev, "lookup", "100"}) ||
          !sh({"ip", "route", "add", "default", "dev", "nat0", "table", "100"}) ||
          !sh({"sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0"}) ||
          !sh({"sysctl", "-qw", "net.ipv4.conf.nat0.rp_filter=0"})) {
        why_ = "could not route the LAN into the tun device";
      }
    });
    if (!why_.empty()) return;
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    th_ = std::thread([this] { loop(); });
  }
  // The device goes with its descriptor, and with it the route through it.
  ~UserNat() {
    stop_ = true;
    const uint64_t one = 1;
    if (wake_) (void)!::write(wake_.get(), &one, sizeof one);
    if (th_.joinable()) th_.join();
  }
  UserNat(const UserNat&) = delete;
  UserNat& operator=(const UserNat&) = delete;

  const std::string& why() const { return why_; }
  // Forgets every mapping: what the inside sends next gets new outside ports.
  void remap() {
    std::lock_guard g(m_);
    remap_ = true;
  }
  // Datagrams dropped by the filtering.
  uint64_t filtered() const { return filtered_.load(); }

 private:
  struct Mapping {
    UniqueFd sock;
    uint16_t port = 0;
    uint32_t in_ip = 0;
    uint16_t in_port = 0;
    std::set<std::pair<uint32_t, uint16_t>> sent_to;
  };

  Mapping* open_mapping(uint32_t in_ip, uint16_t in_port) {
    for (int tries = 0; tries < 50; ++tries) {
      uint16_t port = 0;
      if (mapping_ == NatMapping::random_per_dest) {
        port = static_cast<uint16_t>(std::uniform_int_distribution<int>(20000, 60000)(rng_));
      } else {
        port = next_port_++;
      }
      UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = wan_ip_;
      a.sin_port = htons(port);
      if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
      auto m = std::make_unique<Mapping>();
      m->sock = std::move(s);
      m->port = port;
      m->in_ip = in_ip;
      m->in_port = in_port;
      maps_.push_back(std::move(m));
      return maps_.back().get();
    }
    return nullptr;
  }

  // The mapping an inside datagram to dst leaves through.
  Mapping* mapping_for(uint32_t in_ip, uint16_t in_port, uint32_t dst_ip, uint16_t dst_port) {
    const auto key = std::make_tuple(in_ip, in_port, mapping_ == NatMapping::endpoint_independent ? 0u : dst_ip,
                                     mapping_ == NatMapping::endpoint_independent ? uint16_t{0} : dst_port);
    const auto it = by_key_.find(key);
    if (it != by_key_.end()) return it->second;
    Mapping* m = open_mapping(in_ip, in_port);
    if (m) by_key_[key] = m;
    return m;
  }

  static uint16_t ip_checksum(const uint8_t* h, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(h[i] << 8 | h[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
  }

  // An IPv4/UDP datagram into the tun (UDP checksum 0: none, allowed over IPv4).
  void to_inside(const Mapping& m, uint32_t src_ip, uint16_t src_port, const uint8_t* data, size_t n) {
    std::vector<uint8_t> p(28 + n);
    p[0] = 0x45;
    const uint16_t total = static_cast<uint16_t>(p.size());
    p[2] = static_cast<uint8_t>(total >> 8);
    p[3] = static_cast<uint8_t>(total);
    p[8] = 64;
    p[9] = 17;
    std::memcpy(&p[12], &src_ip, 4);
    std::memcpy(&p[16], &m.in_ip, 4);
    const uint16_t c = ip_checksum(p.data(), 20);
    p[10] = static_cast<uint8_t>(c >> 8);
    p[11] = static_cast<uint8_t>(c);
    p[20] = static_cast<uint8_t>(src_port >> 8);
    p[21] = static_cast<uint8_t>(src_port);
    p[22] = static_cast<uint8_t>(m.in_port >> 8);
    p[23] = static_cast<uint8_t>(m.in_port);
    const uint16_t ulen = static_cast<uint16_t>(8 + n);
    p[24] = static_cast<uint8_t>(ulen >> 8);
    p[25] = static_cast<uint8_t>(ulen);
    std::memcpy(&p[28], data, n);
    (void)!::write(tun_.get(), p.data(), p.size());
  }

  void from_inside(const uint8_t* p, size_t n) {
    if (n < 28 || (p[0] >> 4) != 4 || p[9] != 17) return;
    const size_t ihl = (p[0] & 0x0F) * 4u;
    if (n < ihl + 8) return;
    uint32_t src = 0, dst = 0;
    std::memcpy(&src, p + 12, 4);
    std::memcpy(&dst, p + 16, 4);
    const uint16_t sport = static_cast<uint16_t>(p[ihl] << 8 | p[ihl + 1]);
    const uint16_t dport = static_cast<uint16_t>(p[ihl + 2] << 8 | p[ihl + 3]);
    Mapping* m = mapping_for(src, sport, dst, dport);
    if (m == nullptr) return;
    m->sent_to.insert({dst, dport});
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = dst;
    to.sin_port = htons(dport);
    (void)::sendto(m->sock.get(), p + ihl + 8, n - ihl - 8, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  void loop() {
    // Sockets the loop opens belong to the router's namespace.
    const int ns = ::open(("/proc/" + std::to_string(router_.tid()) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (ns >= 0) {
      (void)::setns(ns, CLONE_NEWNET);
      ::close(ns);
    }
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      {
        std::lock_guard g(m_);
        if (remap_) {
          remap_ = false;
          by_key_.clear();
          maps_.clear();
        }
      }
      std::vector<pollfd> fds{{wake_.get(), POLLIN, 0}, {tun_.get(), POLLIN, 0}};
      for (const auto& m : maps_) fds.push_back({m->sock.get(), POLLIN, 0});
      if (poll_retry(fds.data(), fds.size(), 100) < 0) break;
      if (fds[1].revents & POLLIN) {
        ssize_t n;
        while ((n = ::read(tun_.get(), buf.data(), buf.size())) > 0) from_inside(buf.data(), static_cast<size_t>(n));
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        Mapping& m = *maps_[i - 2];
        for (;;) {
          sockaddr_in from{};
          socklen_t len = sizeof from;
          const ssize_t n = ::recvfrom(m.sock.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
          if (n < 0) break;
          const uint16_t fport = ntohs(from.sin_port);
          if (filtering_ == NatFiltering::port_restricted && !m.sent_to.count({from.sin_addr.s_addr, fport})) {
            filtered_++;
            continue;
          }
          to_inside(m, from.sin_addr.s_addr, fport, buf.data(), static_cast<size_t>(n));
        }
      }
    }
  }

  NetnsThread& router_;
  const uint32_t wan_ip_;
  const NatMapping mapping_;
  const NatFiltering filtering_;
  uint16_t next_port_;
  std::mt19937 rng_;
  std::string why_;
  UniqueFd tun_, wake_;
  std::thread th_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> filtered_{0};
  std::mutex m_;
  bool remap_ = false;
  std::vector<std::unique_ptr<Mapping>> maps_;
  std::map<std::tuple<uint32_t, uint16_t, uint32_t, uint16_t>, Mapping*> by_key_;
};

}  // namespace qelt::testing
