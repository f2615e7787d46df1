// Name servers for the resolver tests, all on loopback: dnsmasq started by the test with a
// fixed zone, and a scripted fake server that answers each query with datagrams the test
// chooses.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/system/posix_io.h"
#include "net/sockets/net_constants.h"
#include "net/sockets/yq_socket_basefunc.h"
#include "net/sockets/yq_socketbase_dns.h"
#include "support/temp_tree.h"

extern char** environ;

namespace qelt::testing {

// Points the own query at the given resolvers for the life of the object.
class ScopedResolvers {
 public:
  ScopedResolvers(const std::string& first, const std::string& second) : saved_(net_constants()) {
    TNet_Constants k = saved_;
    k.dns_resolver1 = first;
    k.dns_resolver2 = second;
    set_net_constants(k);
  }
  ~ScopedResolvers() { set_net_constants(saved_); }
  ScopedResolvers(const ScopedResolvers&) = delete;
  ScopedResolvers& operator=(const ScopedResolvers&) = delete;

 private:
  TNet_Constants saved_;
};

// A UDP port on the address that nothing uses right now.
inline int32_t free_udp_port(const std::string& ip) {
  UniqueFd fd(sock_new_udp());
  if (sock_bind_host(fd.get(), ip, 0) != 0) return 0;
  return sock_local_port(fd.get());
}

// dnsmasq answering for ".test" and ".lan" only (never forwarding), on ip and a free port:
//   a.test A 10.1.2.3, alias.test CNAME a.test, six.test AAAA only, printer.lan A 10.7.7.7;
// every other name under .test has no such name. Started from the calling thread, so it
// lives in that thread's network namespace.
class Dnsmasq {
 public:
  explicit Dnsmasq(const std::string& ip) : ip_(ip) {
    port_ = free_udp_port(ip);
    if (port_ == 0) return;
    std::vector<std::string> args = {
        "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
        "--no-poll", "--pid-file=", "--user=root", "--bind-interfaces",
        "--listen-address=" + ip, "--port=" + std::to_string(port_),
        "--host-record=a.test,10.1.2.3", "--cname=alias.test,a.test",
        "--host-record=six.test,fd00::1", "--host-record=printer.lan,10.7.7.7",
        "--local=/test/", "--local=/lan/"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    // In the test's session, like the other peers a test waits on under a time limit: in
    // a session of its own the kernel schedules it as a group apart, which on loaded cores
    // can leave it unscheduled for seconds.
    init_child_spawnattr(attr, ChildSession::shared);
    if (::posix_spawnp(&pid_, "dnsmasq", &fa, &attr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (pid_ > 0) ready_ = wait_ready();
  }
  ~Dnsmasq() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  Dnsmasq(const Dnsmasq&) = delete;
  Dnsmasq& operator=(const Dnsmasq&) = delete;

  // False when dnsmasq is missing or did not answer within 20 s.
  bool ready() const { return ready_; }
  std::string address() const { return ip_ + ":" + std::to_string(port_); }

 private:
  bool wait_ready() {
    ScopedResolvers r(address(), address());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = 0;  // it ended: not installed, or it could not listen
        return false;
      }
      if (dns_query_a("a.test", 200) == 0x0302010Au) return true;
    }
    return false;
  }

  std::string ip_;
  int32_t port_ = 0;
  pid_t pid_ = 0;
  bool ready_ = false;
};

// A name server on ip that hands each query it receives to a script, which returns the
// datagrams to send back (in order). Counts the queries.
class FakeResolver {
 public:
  using Script = std::function<std::vector<std::string>(const std::string& query)>;
  FakeResolver(const std::string& ip, Script script)
      : fd_(sock_new_udp()), script_(std::move(script)) {
    sock_bind_host(fd_.get(), ip, 0);
    address_ = ip + ":" + std::to_string(sock_local_port(fd_.get()));
    thread_ = std::thread([this] { run(); });
  }
  ~FakeResolver() {
    stop_ = true;
    thread_.join();
  }
  FakeResolver(const FakeResolver&) = delete;
  FakeResolver& operator=(const FakeResolver&) = delete;

  const std::string& address() const { return address_; }
  int queries() const { return queries_.load(); }

 private:
  void run() {
    char buf[2048];
    while (!stop_) {
      bool rd = true;
      if (!sock_select_wait(fd_.get(), 20, &rd, nullptr, nullptr) || !rd) continue;
      uint32_t ip = 0;
      int32_t port = 0;
      int32_t n = sock_recvfrom_int(fd_.get(), buf, sizeof buf, ip, port);
      if (n <= 0) continue;
      queries_++;
      for (const std::string& d : script_(std::string(buf, static_cast<size_t>(n))))
        sock_sendto_ip(fd_.get(), ip, port, d.data(), static_cast<int32_t>(d.size()));
    }
  }

  UniqueFd fd_;
  Script script_;
  std::string address_;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

// A reply to query (its id and question) with the given flags and A addresses (each four
// bytes in wire order).
inline std::string make_reply(const std::string& query, uint16_t flags,
                              const std::vector<std::string>& addresses) {
  std::string r = query.substr(0, 2);
  r += static_cast<char>(flags >> 8);
  r += static_cast<char>(flags & 0xFF);
  r += std::string("\x00\x01\x00", 3) + static_cast<char>(addresses.size()) +
       std::string(4, '\0');
  r += query.substr(12);
  for (const std::string& a : addresses)
    r += std::string("\xC0\x0C\x00\x01\x00\x01\x00\x00\x00\x3C\x00\x04", 12) + a;
  return r;
}

}  // namespace qelt::testing
