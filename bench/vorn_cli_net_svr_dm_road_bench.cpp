// The user's road to a device's web server, in network namespaces of the benchmark's own
// (needs root; without it the rows say so and skip). Each iteration curl downloads one
// file (QELT_ROAD_BENCH_MIB, 64 by default) from nginx beside the device's proxy:
// - ours: curl to a port the client's proxy service maps with the uplink
//   "usocks6://198.18.0.1:<p>": the mix uplink's KCP on a card socket of the client core,
//   the VPN datagrams through the fake node to its tap, the device's proxy (our mixed
//   server bound to 198.18.0.1 in the tap's namespace), nginx there;
// - peer_kernel_veth: the same service and uplink with the KCP on a kernel datagram socket,
//   over a veth pair to the same kind of device proxy and nginx in the other namespace;
// - peer_curl_veth: curl straight to that nginx over the veth pair (the plain kernel path).
// Every row carries the one-minute load average.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "load_average.h"
#include "overlay/card/tap_linux.h"
#include "overlay/core/vorn_cli_main_dm.h"
#include "overlay/services/vorn_cli_net_svr_dm.h"
#include "overlay/socks_proxy_server.h"
#include "overlay/tap_harness.h"
#include "support/fake_server_node.h"
#include "support/kcp_test_peers.h"
#include "support/netns.h"
#include "support/nginx_peer.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"
#include "support/wait.h"
#include "veth_pair.h"

namespace {

using namespace qelt;
namespace qt = qelt::testing;
using Clock = std::chrono::steady_clock;
using socks_test_support::ProxyServer;

constexpr TByte6 kRoadTapMac = {0x02, 0x5A, 0x00, 0x00, 0x05, 0x01};
// nginx's second port, on the veth's address (a namespace of our own: nothing else there).
constexpr int kVethNginxPort = 18080;

int64_t road_bytes() {
  const char* mib = std::getenv("QELT_ROAD_BENCH_MIB");
  return (mib && std::atoll(mib) > 0 ? std::atoll(mib) : 64) << 20;
}

// nginx in the calling thread's namespace, serving "road.bin"; `extra` adds lines to its
// server block.
std::unique_ptr<qt::NginxPeer> road_nginx(const std::string& extra = "") {
  auto n = std::make_unique<qt::NginxPeer>(extra);
  if (!n->ok()) return n;
  n->put("road.bin", "");
  std::ofstream f(n->root() + "/road.bin", std::ios::binary | std::ios::trunc);
  const std::string mib = qt::pattern(1 << 20, 3);
  for (int64_t left = road_bytes(); left > 0; left -= static_cast<int64_t>(mib.size()))
    f.write(mib.data(), static_cast<std::streamsize>(mib.size()));
  return n;
}

int64_t road_file_size(const std::string& p) {
  struct stat s{};
  return ::stat(p.c_str(), &s) == 0 ? static_cast<int64_t>(s.st_size) : -1;
}

// One curl download per iteration, run by `in` (a namespace's thread, or this one), timed.
template <class RunIn>
void road_rows(benchmark::State& st, const std::string& url, RunIn in) {
  qt::TempDir dir;
  const std::string out = dir / "got.bin";
  int64_t bytes = 0;
  for (auto _ : st) {
    qt::CommandResult c;
    const auto t0 = Clock::now();
    in([&] { c = qt::run_command({"curl", "-sS", "--max-time", "600", "-o", out, url}, false); });
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (c.exit_code != 0 || road_file_size(out) != road_bytes()) {
      st.SkipWithError(("curl failed: " + c.output).c_str());
      return;
    }
    st.SetIterationTime(secs);
    ::unlink(out.c_str());
    bytes += road_bytes();
  }
  st.SetBytesProcessed(bytes);
  qelt_bench::set_load1(st);
}

std::string road_rule(int local_port, const std::string& proxy, int dest_port) {
  return "[{\"local_port\":" + std::to_string(local_port) + ",\"dev_ip\":\"usocks6://" + proxy +
         "\",\"dest_host\":\"127.0.0.1:" + std::to_string(dest_port) + "\",\"enabled\":1}]";
}

void BM_road_ours(benchmark::State& st) {
  if (!qt::program_on_path("curl")) return st.SkipWithError("no curl");
  qt::NetnsThread ns;
  if (!ns.why().empty()) return st.SkipWithError(ns.why().c_str());
  TYQ_Tap_Drivers_linux tap;
  std::unique_ptr<qt::FakeServerNode> node;
  std::unique_ptr<qt::NginxPeer> nginx;
  std::unique_ptr<ProxyServer> device;
  ns.run([&] {
    qt::netns_ipv6_off();
    tap.params.NC_Name = "qrb0";
    tap.params.NC_Mac_Addr_String = mac_to_text(kRoadTapMac);
    tap.params.NC_Mac_Addr = kRoadTapMac;
    tap.params.address_mode = "static";
    tap.params.Static_IP_Addr = "198.18.0.1";
    tap.params.Static_IP_Mask = "255.255.255.0";
    tap.params.MTU_Length = 1400;
    tap.SetActive(true);
    node = std::make_unique<qt::FakeServerNode>();
    nginx = road_nginx();
    if (tap.Active()) device = std::make_unique<ProxyServer>(4, "198.18.0.1");
  });
  const auto stop = [&] {
    ns.run([&] {
      device.reset();
      nginx.reset();
      node.reset();
      if (tap.Active()) tap.SetActive(false);
    });
  };
  if (!tap.Active() || !node->ok() || !nginx->ok() || !device || device->svr.Listen_port() <= 0) {
    st.SkipWithError("no tap, node, nginx or device proxy");
    return stop();
  }
  node->set_unanswered("get_dev_x_vpn");
  node->attach_tap(tap.nc().device_handle, kRoadTapMac, 7, group_key_of("main"));
  void* h = nullptr;
  const std::string params = R"({"host":"127.0.0.1:)" + std::to_string(node->port()) +
                             R"(","dev_sn":"R1","group":"7:main","ip_addr":"198.18.0.2/24"})";
  ns.run([&] { h = vorn_cli_init(params.c_str(), nullptr, nullptr); });
  const bool registered = qt::wait_for([&] {
    auto c = TYQ_Vorn_cli::hold(h);
    return c && c->sdn()->registered();
  }, std::chrono::seconds(30));
  if (!registered) {
    st.SkipWithError("never registered");
  } else if (vorn_cli_cmd(h, "start_ens", "") == nullptr) {
    st.SkipWithError("no proxy service");
  } else {
    const int lp = qt::free_loopback_port();
    const char* r = vorn_cli_cmd(h, "portmap_update", road_rule(lp, device->addr(), nginx->port()).c_str());
    if (r == nullptr || std::string(r) != "{\"ret\":1}") {
      st.SkipWithError("no mapping");
    } else {
      road_rows(st, "http://127.0.0.1:" + std::to_string(lp) + "/road.bin", [](auto f) { f(); });
    }
  }
  vorn_cli_close(h);
  stop();
}

// The device's side over the veth pair: nginx (also on 198.18.1.2) and the device proxy in
// namespace b.
struct VethDevice {
  qt::NetnsThread a, b;
  std::string why;
  std::unique_ptr<qt::NginxPeer> nginx;
  std::unique_ptr<ProxyServer> device;
  VethDevice() {
    why = qelt_bench::make_veth_pair(a, b);
    if (!why.empty()) return;
    b.run([&] {
      nginx = road_nginx("listen 198.18.1.2:" + std::to_string(kVethNginxPort) + ";");
      device = std::make_unique<ProxyServer>(4, "198.18.1.2");
    });
    if (!nginx->ok() || device->svr.Listen_port() <= 0) why = "no nginx or device proxy";
  }
  ~VethDevice() {
    b.run([&] {
      device.reset();
      nginx.reset();
    });
  }
};

void BM_road_peer_kernel_veth(benchmark::State& st) {
  if (!qt::program_on_path("curl")) return st.SkipWithError("no curl");
  VethDevice v;
  if (!v.why.empty()) return st.SkipWithError(v.why.c_str());
  std::unique_ptr<TYQ_VORN_pxy_svr> svc;
  int lp = 0;
  bool mapped = false;
  v.a.run([&] {
    svc = std::make_unique<TYQ_VORN_pxy_svr>();
    svc->SetActive(true);
    lp = qt::free_loopback_port();
    mapped = svc->port_maper() && svc->port_maper()->portmap_update(road_rule(lp, v.device->addr(), v.nginx->port()));
  });
  if (!mapped) {
    st.SkipWithError("no mapping");
  } else {
    road_rows(st, "http://127.0.0.1:" + std::to_string(lp) + "/road.bin", [&](auto f) { v.a.run(f); });
  }
  v.a.run([&] { svc.reset(); });
}

void BM_road_peer_curl_veth(benchmark::State& st) {
  if (!qt::program_on_path("curl")) return st.SkipWithError("no curl");
  VethDevice v;
  if (!v.why.empty()) return st.SkipWithError(v.why.c_str());
  road_rows(st, "http://198.18.1.2:" + std::to_string(kVethNginxPort) + "/road.bin", [&](auto f) { v.a.run(f); });
}

}  // namespace

BENCHMARK(BM_road_ours)->Name("portmap_road_goodput/ours")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_road_peer_kernel_veth)
    ->Name("portmap_road_goodput/peer_kernel_veth")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_road_peer_curl_veth)
    ->Name("portmap_road_goodput/peer_curl_veth")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
