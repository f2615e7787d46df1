// The two lookups of the VPN data path: the peer of a frame's MAC among 1,000 peers, and
// the group of a source address among 16 groups, each against what one would pick for a
// keyed lookup shared by two threads: a std::unordered_map under a std::mutex handing out
// a shared pointer, as ours does. Lookups walk the keys in a scattered order, so the
// peer list's one-entry cache does not answer them.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "load_average.h"
#include "overlay/vpn/qj_common.h"

namespace {

using namespace qelt;

constexpr int kPeers = 1000;
constexpr int kGroups = 16;

TByte6 bench_mac(int i) {
  return TByte6{0x02, 0x11, 0x22, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                static_cast<uint8_t>(i)};
}

uint64_t bench_mac_key(const TByte6& m) {
  uint64_t k = 0;
  for (uint8_t b : m) k = k << 8 | b;
  return k;
}

// A scattered walk over n keys (7919 is prime, so it visits them all).
std::vector<int> scattered(int n) {
  std::vector<int> order(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) order[static_cast<size_t>(i)] = (i * 7919) % n;
  return order;
}

void find_by_mac_ours(benchmark::State& state) {
  TQJ_Peer_List list;
  std::vector<TByte6> macs;
  for (int i = 0; i < kPeers; ++i) {
    macs.push_back(bench_mac(i));
    list.Find_By_Mac(macs.back(), true);
  }
  const std::vector<int> order = scattered(kPeers);
  size_t i = 0;
  for (auto _ : state) {
    TQJ_Peer_Ptr p = list.Find_By_Mac(macs[static_cast<size_t>(order[i])], false);
    benchmark::DoNotOptimize(p);
    if (++i == order.size()) i = 0;
  }
  qelt_bench::set_load1(state);
}

void find_by_mac_map(benchmark::State& state) {
  std::mutex m;
  std::unordered_map<uint64_t, std::shared_ptr<int>> map;
  std::vector<TByte6> macs;
  for (int i = 0; i < kPeers; ++i) {
    macs.push_back(bench_mac(i));
    map.emplace(bench_mac_key(macs.back()), std::make_shared<int>(i));
  }
  const std::vector<int> order = scattered(kPeers);
  size_t i = 0;
  for (auto _ : state) {
    std::shared_ptr<int> p;
    {
      std::lock_guard<std::mutex> g(m);
      const auto it = map.find(bench_mac_key(macs[static_cast<size_t>(order[i])]));
      if (it != map.end()) p = it->second;
    }
    benchmark::DoNotOptimize(p);
    if (++i == order.size()) i = 0;
  }
  qelt_bench::set_load1(state);
}

// Source addresses 10.<g>.0.9 of the 16 groups 10.<g>.0.1/24.
uint32_t bench_src(int g) { return 10u | uint32_t(g) << 8 | 9u << 24; }

void match_local_ip_ours(benchmark::State& state) {
  TQJ_IP_Bind_group_list list;
  std::string j = "{\"vpn_list\":[";
  for (int g = 0; g < kGroups; ++g) {
    if (g) j += ',';
    j += "{\"vpn_id\":";
    j += std::to_string(g + 1);
    j += ",\"vpn_name\":\"g";
    j += std::to_string(g);
    j += "\",\"nc_ip\":\"10.";
    j += std::to_string(g);
    j += ".0.1\",\"nc_mask\":\"255.255.255.0\"}";
  }
  j += "]}";
  list.set_param(ByteString(j));
  const std::vector<int> order = scattered(kGroups);
  size_t i = 0;
  for (auto _ : state) {
    TQJ_Group_Ptr g = list.Match_Local_IP(bench_src(order[i]), 0);
    benchmark::DoNotOptimize(g);
    if (++i == order.size()) i = 0;
  }
  qelt_bench::set_load1(state);
}

void match_local_ip_map(benchmark::State& state) {
  std::mutex m;
  std::unordered_map<uint32_t, std::shared_ptr<int>> map;  // by the /24 network
  for (int g = 0; g < kGroups; ++g) map.emplace(bench_src(g) & 0x00FFFFFFu, std::make_shared<int>(g));
  const std::vector<int> order = scattered(kGroups);
  size_t i = 0;
  for (auto _ : state) {
    std::shared_ptr<int> p;
    {
      std::lock_guard<std::mutex> g(m);
      const auto it = map.find(bench_src(order[i]) & 0x00FFFFFFu);
      if (it != map.end()) p = it->second;
    }
    benchmark::DoNotOptimize(p);
    if (++i == order.size()) i = 0;
  }
  qelt_bench::set_load1(state);
}

}  // namespace

BENCHMARK(find_by_mac_ours)->Name("find_by_mac_1000/ours");
BENCHMARK(find_by_mac_map)->Name("find_by_mac_1000/peer_unordered_map");
BENCHMARK(match_local_ip_ours)->Name("match_local_ip_16/ours");
BENCHMARK(match_local_ip_map)->Name("match_local_ip_16/peer_unordered_map");
