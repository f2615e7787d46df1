// The client core, in network namespaces of the benchmark's own (needs root; without it
// the rows say so and skip):
// - KCP goodput: our KCP client on a card socket from vudp_create2, through the core, the
//   VPN client and the fake node to the node's tap member, our KCP server on the kernel's
//   side of the tap, 4 MiB an iteration one way; against the same client on a kernel UDP
//   socket to the same server over a veth pair. Beside it iperf3 (TCP) over the kernel's
//   VXLAN on the same veth pair.
// - Idle cost: processor time per second of this process (the fake node in it idles) with
//   a logged-in core and nothing to carry, against the same with the bare VPN client
//   driven by one loop thread that idles on its socket and timers. The figure is the
//   processor time a wall second took (reported as the iteration's time).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "foundation/json/ex_funcs_json.h"
#include "foundation/threads/threadfunc.h"
#include "http/messages/http_constants.h"
#include "load_average.h"
#include "net/kcp/yq_kcp_udp_class.h"
#include "net/kcp/yq_kcp_udp_class_svr.h"
#include "overlay/card/tap_linux.h"
#include "overlay/core/vorn_cli_main_dm.h"
#include "overlay/tap_harness.h"
#include "overlay/vpn/overlay_constants.h"
#include "process_usage.h"
#include "support/fake_server_node.h"
#include "support/kcp_test_peers.h"
#include "support/netns.h"
#include "support/temp_tree.h"
#include "support/wait.h"
#include "veth_pair.h"

namespace {

using namespace qelt;
using Clock = std::chrono::steady_clock;
constexpr size_t kChunk = 4 << 20;
constexpr TByte6 kBenchTapMac = {0x02, 0x5A, 0x00, 0x00, 0x04, 0x01};

// Our KCP server that counts what it reads.
struct CountingKcpSink {
  std::unique_ptr<TYQ_KCP_UDP_SVR> svr;
  std::atomic<int64_t> got{0};
  void start() {
    svr = std::make_unique<TYQ_KCP_UDP_SVR>();
    svr->onRead = [this](TYQ_KCP_UDP_SVR_Conn*, Tfifo_Mem_stream* in) {
      const int32_t n = in->DataLength();
      in->Delete(n);
      got.fetch_add(n);
    };
    svr->SetActive(true);
  }
  ~CountingKcpSink() {
    if (svr) svr->SetActive(false);
  }
};

// Sends kChunk through cli per iteration and times until the sink has it all.
void kcp_goodput_rows(benchmark::State& st, TYQ_KCP_UDP_Cli& cli, CountingKcpSink& sink) {
  if (!qelt::testing::wait_for([&] { return cli.connected(); }, std::chrono::seconds(30))) {
    st.SkipWithError("KCP never connected");
    return;
  }
  const std::string data = qelt::testing::pattern(kChunk, 5);
  int64_t bytes = 0;
  for (auto _ : st) {
    const int64_t want = sink.got.load() + static_cast<int64_t>(kChunk);
    size_t sent = 0;
    const auto t0 = Clock::now();
    while (sink.got.load() < want) {
      if (!cli.connected()) break;
      while (sent < data.size()) {
        const int32_t n = cli.SendData(data.data() + sent, static_cast<int32_t>(std::min<size_t>(1 << 16, data.size() - sent)));
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (Clock::now() - t0 > std::chrono::seconds(120)) break;
    }
    if (sink.got.load() < want) {
      st.SkipWithError("transfer stalled");
      return;
    }
    st.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    bytes += static_cast<int64_t>(kChunk);
  }
  st.SetBytesProcessed(bytes);
  qelt_bench::set_load1(st);
}

void BM_vorn_kcp_ours(benchmark::State& st) {
  qelt::testing::NetnsThread ns;
  if (!ns.why().empty()) {
    st.SkipWithError(ns.why().c_str());
    return;
  }
  TYQ_Tap_Drivers_linux tap;
  std::unique_ptr<qelt::testing::FakeServerNode> node;
  CountingKcpSink sink;
  ns.run([&] {
    qelt::testing::netns_ipv6_off();
    tap.params.NC_Name = "qvb0";
    tap.params.NC_Mac_Addr_String = mac_to_text(kBenchTapMac);
    tap.params.NC_Mac_Addr = kBenchTapMac;
    tap.params.address_mode = "static";
    tap.params.Static_IP_Addr = "198.18.0.1";
    tap.params.Static_IP_Mask = "255.255.255.0";
    tap.params.MTU_Length = 1400;
    tap.SetActive(true);
    node = std::make_unique<qelt::testing::FakeServerNode>();
    sink.start();
  });
  if (!tap.Active() || !node || !node->ok() || sink.svr->Listen_port() <= 0) {
    st.SkipWithError("no tap, node or server");
    if (tap.Active()) ns.run([&] { tap.SetActive(false); });
    return;
  }
  node->set_unanswered("get_dev_x_vpn");
  node->attach_tap(tap.nc().device_handle, kBenchTapMac, 7, group_key_of("main"));
  void* h = nullptr;
  const std::string params = R"({"host":"127.0.0.1:)" + std::to_string(node->port()) +
                             R"(","dev_sn":"B1","group":"7:main","ip_addr":"198.18.0.2/24"})";
  ns.run([&] { h = vorn_cli_init(params.c_str(), nullptr, nullptr); });
  {
    TYQ_KCP_UDP_Cli kcp(true);
    kcp.func_on_create_udp = [h]() {
      std::shared_ptr<IUDP_Socket> s;
      vudp_create2(h, 0, &s);
      return s;
    };
    kcp.set_ServerHost("198.18.0.1:" + std::to_string(sink.svr->Listen_port()));
    const bool registered = qelt::testing::wait_for([&] {
      auto c = TYQ_Vorn_cli::hold(h);
      return c && c->sdn()->registered();
    }, std::chrono::seconds(30));
    if (!registered) {
      st.SkipWithError("never registered");
    } else {
      kcp.SetActive(true);
      kcp_goodput_rows(st, kcp, sink);
      kcp.SetActive(false);
    }
  }
  vorn_cli_close(h);
  sink.svr->SetActive(false);
  node.reset();
  ns.run([&] { tap.SetActive(false); });
}

void BM_vorn_kcp_peer_kernel_veth(benchmark::State& st) {
  qelt::testing::NetnsThread a, b;
  const std::string why = qelt_bench::make_veth_pair(a, b);
  if (!why.empty()) {
    st.SkipWithError(why.c_str());
    return;
  }
  CountingKcpSink sink;
  b.run([&] { sink.start(); });
  {
    std::unique_ptr<TYQ_KCP_UDP_Cli> kcp;
    a.run([&] {
      kcp = std::make_unique<TYQ_KCP_UDP_Cli>(true);
      kcp->set_ServerHost("198.18.1.2:" + std::to_string(sink.svr->Listen_port()));
      kcp->SetActive(true);
    });
    kcp_goodput_rows(st, *kcp, sink);
    kcp->SetActive(false);
  }
  sink.svr->SetActive(false);
}

// iperf3 over VXLAN on the veth pair: each iteration one second of TCP, timed by iperf3.
void BM_vorn_kcp_peer_iperf3_vxlan(benchmark::State& st) {
  qelt::testing::NetnsThread a, b;
  const std::string why = qelt_bench::make_veth_pair(a, b);
  if (!why.empty() || !qelt::testing::program_on_path("iperf3")) {
    st.SkipWithError(why.empty() ? "no iperf3" : why.c_str());
    return;
  }
  const auto vx = [](const char* local, const char* remote, const char* dev, const char* addr) {
    qelt::testing::run_command({"ip", "link", "add", "vx0", "type", "vxlan", "id", "42", "local", local, "remote", remote,
                          "dstport", "4789", "dev", dev});
    qelt::testing::run_command({"ip", "addr", "add", addr, "dev", "vx0"});
    qelt::testing::run_command({"ip", "link", "set", "vx0", "up"});
  };
  a.run([&] { vx("198.18.1.1", "198.18.1.2", "va", "198.18.3.1/24"); });
  b.run([&] { vx("198.18.1.2", "198.18.1.1", "vb", "198.18.3.2/24"); });
  std::unique_ptr<qelt::testing::Child> server;
  b.run([&] { server = std::make_unique<qelt::testing::Child>(std::vector<std::string>{"iperf3", "-s", "-B", "198.18.3.2"}); });
  int64_t bytes = 0;
  for (auto _ : st) {
    qelt::testing::CommandResult r;
    for (int tries = 0; tries < 50; ++tries) {
      a.run([&] { r = qelt::testing::run_command({"iperf3", "-c", "198.18.3.2", "-t", "1", "-J"}, false); });
      if (r.exit_code == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the server is starting
    }
    const ByteString j(r.output);
    const ByteString end = json_get_object(j, "sum_received");
    const int64_t got = json_get_int(end, "bytes");
    const double secs = std::atof(json_get(end, "seconds").c_str());
    if (r.exit_code != 0 || got <= 0 || secs <= 0) {
      st.SkipWithError("iperf3 failed");
      return;
    }
    st.SetIterationTime(secs);
    bytes += got;
  }
  st.SetBytesProcessed(bytes);
  qelt_bench::set_load1(st);
}

// ---------------------------------------------------------------------------------------
// Idle cost

void idle_rows(benchmark::State& st) {
  // Settle: the first registration, log-in and group request are behind us.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (auto _ : st) {
    const int64_t c0 = qelt_bench::self_cpu_usec();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    st.SetIterationTime(static_cast<double>(qelt_bench::self_cpu_usec() - c0) / 1e6);
  }
  qelt_bench::set_load1(st);
}

void BM_vorn_idle_ours(benchmark::State& st) {
  qelt::testing::FakeNodeConfig cfg;
  cfg.port = 0;
  qelt::testing::FakeServerNode node(cfg);
  if (!node.ok()) {
    st.SkipWithError("no node");
    return;
  }
  const std::string params = R"({"host":"127.0.0.1:)" + std::to_string(node.port()) +
                             R"(","dev_sn":"B2","group":"7:main","ip_addr":"198.18.0.2/24"})";
  void* h = vorn_cli_init(params.c_str(), nullptr, nullptr);
  if (h == nullptr || !qelt::testing::wait_for([&] { return TYQ_Vorn_cli::hold(h)->sdn()->logged_in(); },
                                         std::chrono::seconds(30))) {
    st.SkipWithError("never logged in");
    vorn_cli_close(h);
    return;
  }
  idle_rows(st);
  vorn_cli_close(h);
}

class IdleBareCli : public TQJ_Common_net_cli_v7 {
 public:
  ~IdleBareCli() override { SetActive(false); }
};

void BM_vorn_idle_peer_bare_cli(benchmark::State& st) {
  qelt::testing::FakeNodeConfig cfg;
  cfg.port = 0;
  qelt::testing::FakeServerNode node(cfg);
  if (!node.ok()) {
    st.SkipWithError("no node");
    return;
  }
  IdleBareCli cli;
  cli.NC_binder.NC_Mac_Addr = {0x02, 0x5A, 0, 0, 4, 9};
  cli.NC_binder.set_main_group(7, "main");
  cli.edit([&](TQJ_Cli_Params& p, TQJ_Device_State& d, TQJ_Route_Lan&) {
    p.sn_host = "127.0.0.1:" + std::to_string(node.port());
    d.dev_sn = "B3";
  });
  cli.SetActive(true);
  TExThreadRef th = TExThread::Create();
  th->onExec = [&cli](TExThread* t) {
    cli.Execute(0);
    cli.Idle_Prepare(*t);
  };
  th->start();
  if (!qelt::testing::wait_for([&] { return cli.logged_in(); }, std::chrono::seconds(30))) {
    st.SkipWithError("never logged in");
  } else {
    idle_rows(st);
  }
  TExThread::CloseAndNil(th);
}

}  // namespace

BENCHMARK(BM_vorn_kcp_ours)->Name("vorn_kcp_goodput/ours")->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_vorn_kcp_peer_kernel_veth)->Name("vorn_kcp_goodput/peer_kernel_veth")->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_vorn_kcp_peer_iperf3_vxlan)->Name("vorn_kcp_goodput/peer_iperf3_vxlan")->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_vorn_idle_ours)->Name("vorn_idle_cpu_per_s/ours")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_vorn_idle_peer_bare_cli)->Name("vorn_idle_cpu_per_s/peer_bare_cli")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
