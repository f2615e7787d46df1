// Name resolution: a cached resolve against the system resolver answering the same name
// from /etc/hosts, and the own A query against glibc's stub resolver (res_nquery, the
// engine under getaddrinfo's DNS step) asking the same dnsmasq on loopback.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <resolv.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "../tests/net/dns_test_peers.h"
#include "net/sockets/yq_socket_basefunc.h"
#include "net/sockets/yq_socketbase_dns.h"

namespace {

// A name of /etc/hosts other than localhost that the system resolver answers, or "".
std::string hosts_file_name() {
  std::ifstream f("/etc/hosts");
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string ip, name;
    // Blank lines and comment lines hold no address, and an address with a colon is IPv6, which
    // the AF_INET lookup of the getaddrinfo benchmark would not return.
    if (!(in >> ip) || ip.empty() || ip[0] == '#' || ip.find(':') != std::string::npos) continue;
    while (in >> name) {
      if (name == "localhost" || name[0] == '#') continue;
      // A result of 0 counts as no answer, so the search goes on to the next name, then to the
      // next line.
      if (qelt::dns_system_resolve(name) != 0) return name;
    }
  }
  return "";
}

void resolve_cached_ours(benchmark::State& st) {
  const std::string name = hosts_file_name();
  if (name.empty()) return st.SkipWithError("no name in /etc/hosts");
  qelt::sock_resolve_host(name);  // the first call stores the answer
  for (auto _ : st) benchmark::DoNotOptimize(qelt::sock_resolve_host(name));
}
void resolve_cached_getaddrinfo(benchmark::State& st) {
  const std::string name = hosts_file_name();
  if (name.empty()) return st.SkipWithError("no name in /etc/hosts");
  addrinfo hints{};
  // One family and one socket type keep getaddrinfo from returning the same address once for each
  // socket type.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  for (auto _ : st) {
    addrinfo* res = nullptr;
    benchmark::DoNotOptimize(::getaddrinfo(name.c_str(), nullptr, &hints, &res));
    // Each successful call allocates a new list, so freeing it is part of the measured work.
    if (res) ::freeaddrinfo(res);
  }
}

// Derives a 127.x.y.54 address from the process id, so that runs side by side rarely share one.
// Pid 12345 gives 100 + 45 = 145 and 1 + 123 = 124, hence 127.145.124.54. Two pids collide when
// they differ by a multiple of 25000.
std::string own_loopback_address() {
  const unsigned pid = static_cast<unsigned>(::getpid());
  return "127." + std::to_string(100 + pid % 100) + "." + std::to_string(1 + (pid / 100) % 250) +
         ".54";
}

// Built on the first call and shared by both query benchmarks, so each of them asks the same
// server.
qelt::testing::Dnsmasq& dnsmasq() {
  static qelt::testing::Dnsmasq d(own_loopback_address());
  return d;
}

void query_ours(benchmark::State& st) {
  if (!dnsmasq().ready()) return st.SkipWithError("dnsmasq did not start");
  qelt::testing::ScopedResolvers r(dnsmasq().address(), dnsmasq().address());
  for (auto _ : st) {
    // Any other value ends the run, so a failed query is not timed as a quick answer.
    if (qelt::dns_query_a("a.test") != 0x0302010Au) return st.SkipWithError("no answer");
  }
}
void query_res_nquery(benchmark::State& st) {
  if (!dnsmasq().ready()) return st.SkipWithError("dnsmasq did not start");
  struct __res_state rs{};
  // res_ninit fills the state from the system's resolver settings. The server list is then
  // overwritten below, which must come after this call or it would be lost.
  if (res_ninit(&rs) != 0) return st.SkipWithError("res_ninit failed");
  const std::string addr = dnsmasq().address();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The address has the form ip:port. The part after the colon becomes the port in network byte
  // order, and the part before it goes to inet_pton.
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.find(':') + 1))));
  ::inet_pton(AF_INET, addr.substr(0, addr.find(':')).c_str(), &sa.sin_addr);
  // With a count of one, the resolver asks just the entry set below and ignores the other
  // configured servers.
  rs.nscount = 1;
  rs.nsaddr_list[0] = sa;
  unsigned char answer[4096];
  for (auto _ : st) {
    if (res_nquery(&rs, "a.test", ns_c_in, ns_t_a, answer, sizeof answer) <= 0)
      return st.SkipWithError("no answer");
  }
  res_nclose(&rs);
}

}  // namespace

BENCHMARK(resolve_cached_ours)->Name("resolve_hosts_name/ours");
BENCHMARK(resolve_cached_getaddrinfo)->Name("resolve_hosts_name/peer_getaddrinfo");
// Wall time is used because the query waits for another process, and that wait would not show in
// this process's CPU time.
BENCHMARK(query_ours)->Name("a_query_dnsmasq/ours")->UseRealTime();
BENCHMARK(query_res_nquery)->Name("a_query_dnsmasq/peer_res_nquery")->UseRealTime();
