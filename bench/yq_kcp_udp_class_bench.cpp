// The KCP client over real UDP on 127.0.0.1 against the session a user of Debian's Go port
// of KCP would write (tools/kcp_go_peer udp-bench-client, the same control datagrams). Both talk
// to the same server, the Go port behind the control-datagram shim (udp-server), which
// echoes every message, and, where named, through the same user-space relay (seeded loss
// and a fixed delay each way).
//
// - kcp_cli_goodput: bytes sent and echoed back whole, per second of wall time; directly
//   and through the relay at 1 % loss with 20 ms delay.
// - kcp_cli_connect: switch-on to accepted.
// - kcp_cli_idle_cpu: processor time of 100 connected sessions that carry nothing, over
//   2 s (ours: 100 clients each on its own loop thread; the Go port: 100 sessions, each a
//   goroutine that updates its engine every interval, as the port asks).
// Run with --benchmark_repetitions=3 (or more) for medians. The "load1" counter is the machine's one-minute load average when the run ended.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "load_average.h"
#include "process_usage.h"
#include "net/kcp/yq_kcp_udp_class.h"
#include "support/kcp_go_udp_peer.h"
#include "support/udp_relay.h"

namespace qelt {
namespace {

#ifdef QELT_KCP_GO_PEER
using testing::KcpGoUdpPeer;
using testing::SimLinkConfig;
using testing::UdpRelay;
using Clock = std::chrono::steady_clock;

using qelt_bench::wait_until;

double cpu_seconds() { return static_cast<double>(qelt_bench::self_cpu_usec()) / 1e6; }

// The server, and the relay in front of it when the link is lossy.
struct Path {
  KcpGoUdpPeer server;
  std::unique_ptr<UdpRelay> relay;
  int port = 0;
  bool start(bool lossy) {
    if (!server.start(QELT_KCP_GO_PEER, {"udp-server"})) return false;
    port = server.server_port();
    if (port <= 0) return false;
    if (lossy) {
      relay = std::make_unique<UdpRelay>(port, SimLinkConfig{0.01, 0, 20, 0, 11}, SimLinkConfig{0.01, 0, 20, 0, 12});
      port = relay->port();
    }
    return true;
  }
};

// Loopback: 8 MiB each way; through the relay: 1 MiB.
constexpr size_t kLoopbackBytes = 8 << 20;
constexpr size_t kRelayBytes = 1 << 20;

void goodput_args(benchmark::internal::Benchmark* b) {
  b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

void goodput_ours(benchmark::State& state, bool lossy, size_t bytes) {
  Path path;
  if (!path.start(lossy)) return state.SkipWithError("no Go peer");
  TYQ_KCP_UDP_Cli cli(true);
  cli.set_ServerHost("127.0.0.1:" + std::to_string(path.port));
  cli.SetActive(true);
  if (!wait_until([&] { return cli.connected(); }, std::chrono::seconds(30))) return state.SkipWithError("no connection");
  std::string data(bytes, '\0');
  std::mt19937_64 rng(3);
  for (auto& c : data) c = static_cast<char>(rng());
  std::vector<char> buf(1 << 16);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    size_t sent = 0, got = 0;
    const bool done = wait_until(
        [&] {
          while (sent < bytes) {
            const int32_t n = cli.SendData(data.data() + sent, static_cast<int32_t>(std::min<size_t>(1 << 16, bytes - sent)));
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
          }
          for (int32_t n; (n = cli.readData(buf.data(), static_cast<int32_t>(buf.size()))) > 0;) got += static_cast<size_t>(n);
          return got >= bytes;
        },
        std::chrono::seconds(300));
    if (!done) return state.SkipWithError("echo incomplete");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  qelt_bench::set_load1(state);
}
void BM_goodput_loopback_ours(benchmark::State& s) { goodput_ours(s, false, kLoopbackBytes); }
void BM_goodput_relay_ours(benchmark::State& s) { goodput_ours(s, true, kRelayBytes); }
BENCHMARK(BM_goodput_loopback_ours)->Name("kcp_cli_goodput_loopback/ours")->Apply(goodput_args);
BENCHMARK(BM_goodput_relay_ours)->Name("kcp_cli_goodput_relay_1pct_20ms/ours")->Apply(goodput_args);

// Runs the Go client to the path; the value of its line with the given key, in µs.
double go_client(int port, int sessions, size_t bytes, int idle_ms, const char* key) {
  KcpGoUdpPeer cli;
  if (!cli.start(QELT_KCP_GO_PEER, {"udp-bench-client", std::to_string(port), std::to_string(sessions),
                                    std::to_string(bytes), std::to_string(idle_ms)}))
    return -1;
  const std::string want = std::string(key) + " ";
  for (std::string line; !(line = cli.read_line(300'000)).empty();)
    if (line.rfind(want, 0) == 0) return std::stod(line.substr(want.size()));
  return -1;
}

void goodput_go(benchmark::State& state, bool lossy, size_t bytes) {
  Path path;
  if (!path.start(lossy)) return state.SkipWithError("no Go peer");
  for (auto _ : state) {
    const double us = go_client(path.port, 1, bytes, 0, "ECHO");
    if (us < 0) return state.SkipWithError("Go client failed");
    state.SetIterationTime(us / 1e6);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  qelt_bench::set_load1(state);
}
void BM_goodput_loopback_go(benchmark::State& s) { goodput_go(s, false, kLoopbackBytes); }
void BM_goodput_relay_go(benchmark::State& s) { goodput_go(s, true, kRelayBytes); }
BENCHMARK(BM_goodput_loopback_go)->Name("kcp_cli_goodput_loopback/peer_go_kcp")->Apply(goodput_args);
BENCHMARK(BM_goodput_relay_go)->Name("kcp_cli_goodput_relay_1pct_20ms/peer_go_kcp")->Apply(goodput_args);

void connect_args(benchmark::internal::Benchmark* b) {
  b->Iterations(20)->UseManualTime()->Unit(benchmark::kMicrosecond);
}

void BM_connect_ours(benchmark::State& state) {
  Path path;
  if (!path.start(false)) return state.SkipWithError("no Go peer");
  for (auto _ : state) {
    TYQ_KCP_UDP_Cli cli(true);
    cli.set_ServerHost("127.0.0.1:" + std::to_string(path.port));
    const auto t0 = Clock::now();
    cli.SetActive(true);
    if (!wait_until([&] { return cli.connected(); }, std::chrono::seconds(30))) return state.SkipWithError("no connection");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  qelt_bench::set_load1(state);
}
BENCHMARK(BM_connect_ours)->Name("kcp_cli_connect/ours")->Apply(connect_args);

void BM_connect_go(benchmark::State& state) {
  Path path;
  if (!path.start(false)) return state.SkipWithError("no Go peer");
  for (auto _ : state) {
    const double us = go_client(path.port, 1, 0, 0, "CONNECTED");
    if (us < 0) return state.SkipWithError("Go client failed");
    state.SetIterationTime(us / 1e6);
  }
  qelt_bench::set_load1(state);
}
BENCHMARK(BM_connect_go)->Name("kcp_cli_connect/peer_go_kcp")->Apply(connect_args);

constexpr int kIdleSessions = 100;
constexpr int kIdleMs = 2000;

void idle_args(benchmark::internal::Benchmark* b) {
  b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

// The reported time is the processor time the 100 idle sessions used in 2 s.
void BM_idle_cpu_ours(benchmark::State& state) {
  Path path;
  if (!path.start(false)) return state.SkipWithError("no Go peer");
  std::vector<std::unique_ptr<TYQ_KCP_UDP_Cli>> clis;
  for (int i = 0; i < kIdleSessions; ++i) {
    clis.push_back(std::make_unique<TYQ_KCP_UDP_Cli>(true));
    clis.back()->set_ServerHost("127.0.0.1:" + std::to_string(path.port));
    clis.back()->SetActive(true);
  }
  for (auto& c : clis)
    if (!wait_until([&] { return c->connected(); }, std::chrono::seconds(30))) return state.SkipWithError("no connection");
  for (auto _ : state) {
    const double c0 = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(kIdleMs));
    state.SetIterationTime(cpu_seconds() - c0);
  }
  bool all = true;
  for (auto& c : clis) all &= c->connected();
  state.counters["still_connected"] = all;
  qelt_bench::set_load1(state);
}
BENCHMARK(BM_idle_cpu_ours)->Name("kcp_cli_idle_cpu/ours")->Apply(idle_args);

void BM_idle_cpu_go(benchmark::State& state) {
  Path path;
  if (!path.start(false)) return state.SkipWithError("no Go peer");
  for (auto _ : state) {
    const double us = go_client(path.port, kIdleSessions, 0, kIdleMs, "IDLE_CPU");
    if (us < 0) return state.SkipWithError("Go client failed");
    state.SetIterationTime(us / 1e6);
  }
  qelt_bench::set_load1(state);
}
BENCHMARK(BM_idle_cpu_go)->Name("kcp_cli_idle_cpu/peer_go_kcp")->Apply(idle_args);
#endif

}  // namespace
}  // namespace qelt
