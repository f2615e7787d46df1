// What loops that look for work before sleeping cost once the work has stopped: after a
// burst of short exchanges, the processor time of this whole process over an idle window
// (30 s; QELT_IDLE_SECONDS for another length), read from /proc/self/task/*/schedstat.
// Each row's time is that processor time; "core_pct" is it as a share of one core, and
// "load1" the machine's load average when the window ended. Peers that run as children
// (the Go KCP server, node ws) are not counted.
// - idle_cpu_after_burst/card: the card behind the tap (needs root), its pump as the
//   client's, after 200 pings from the kernel.
// - idle_cpu_after_burst/kcp_client: a connected KCP client, after 256 KiB echoed.
// - idle_cpu_after_burst/relay: the local web server's WebSocket relay, after 2,000 125 B
//   echoes from node ws's client through it.
// QELT_BENCH_NO_LOOK=1 gives the same rows with every look switched off.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/system/posix_io.h"
#include "http/server/yq_http_svr_proxy.h"
#include "load_average.h"
#include "net/kcp/yq_kcp_udp_class.h"
#include "overlay/tap_harness.h"
#include "overlay/vtap_test_frames.h"
#include "process_usage.h"
#include "support/kcp_go_udp_peer.h"
#include "support/route_relay.h"
#include "ws_echo_peer.h"

namespace {

using namespace qelt;

int idle_seconds() {
  const char* v = std::getenv("QELT_IDLE_SECONDS");
  const int s = v != nullptr ? std::atoi(v) : 0;
  return s > 0 ? s : 30;
}

// Nanoseconds on a processor of every thread of this process so far.
int64_t process_run_ns() {
  int64_t sum = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/schedstat");
    int64_t ns = 0;
    if (f >> ns) sum += ns;
  }
  ::closedir(d);
  return sum;
}

void idle_window(benchmark::State& st) {
  const int secs = idle_seconds();
  for (auto _ : st) {
    const int64_t c0 = process_run_ns();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(secs));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = static_cast<double>(process_run_ns() - c0) / 1e9;
    st.SetIterationTime(cpu);
    st.counters["core_pct"] = 100.0 * cpu / wall;
  }
  qelt_bench::set_load1(st);
}

uint16_t icmp_sum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

void row_card(benchmark::State& st) {
  qelt::testing::TapHarness h(false);
  if (!h.why().empty()) return st.SkipWithError(h.why().c_str());
  UniqueFd s;
  h.ns().run([&] { s.reset(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP)); });
  if (!s) return st.SkipWithError("no raw socket");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = qelt::testing::vtap_ip4(198, 18, 0, 2);
  int answered = 0;
  uint8_t buf[256];
  for (uint16_t seq = 1; seq <= 200; ++seq) {
    uint8_t req[64] = {8, 0, 0, 0, 0x51, 0x52, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
    const uint16_t sum = icmp_sum(req, sizeof req);
    req[2] = static_cast<uint8_t>(sum >> 8);
    req[3] = static_cast<uint8_t>(sum);
    ::sendto(s.get(), req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{s.get(), POLLIN, 0};
    while (poll_retry(&p, 1, 1000) > 0) {
      const ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
      if (n >= 28 && buf[(buf[0] & 0x0F) * 4u] == 0) {
        ++answered;
        break;
      }
    }
  }
  if (answered == 0) return st.SkipWithError("no echo answer");
  st.counters["answered"] = answered;
  idle_window(st);
}

void row_kcp_client(benchmark::State& st) {
#ifdef QELT_KCP_GO_PEER
  qelt::testing::KcpGoUdpPeer server;
  if (!server.start(QELT_KCP_GO_PEER, {"udp-server"})) return st.SkipWithError("no Go peer");
  const int port = server.server_port();
  if (port <= 0) return st.SkipWithError("no Go peer");
  TYQ_KCP_UDP_Cli cli(true);
  cli.set_ServerHost("127.0.0.1:" + std::to_string(port));
  cli.SetActive(true);
  if (!qelt_bench::wait_until([&] { return cli.connected(); }, std::chrono::seconds(30)))
    return st.SkipWithError("no connection");
  std::string data(256 << 10, '\0');
  std::mt19937 rng(5);
  for (auto& c : data) c = static_cast<char>(rng());
  std::vector<char> buf(1 << 16);
  size_t sent = 0, got = 0;
  const bool done = qelt_bench::wait_until(
      [&] {
        while (sent < data.size()) {
          const int32_t n = cli.SendData(data.data() + sent, static_cast<int32_t>(std::min<size_t>(1 << 16, data.size() - sent)));
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
        for (int32_t n; (n = cli.readData(buf.data(), static_cast<int32_t>(buf.size()))) > 0;) got += static_cast<size_t>(n);
        return got >= data.size();
      },
      std::chrono::seconds(120));
  if (!done) return st.SkipWithError("echo incomplete");
  idle_window(st);
  st.counters["still_connected"] = cli.connected();
#else
  st.SkipWithError("built without the Go KCP peer");
#endif
}

void row_relay(benchmark::State& st) {
  if (!qelt_bench::node_ws_present()) return st.SkipWithError("node ws missing (NODE_PATH=/usr/share/nodejs)");
  qelt_bench::NodeWsEchoServer server;
  if (server.port <= 0) return st.SkipWithError("node server did not start");
  const std::string ws_url = "ws://127.0.0.1:" + std::to_string(server.port) + "/";
  qelt::testing::RouteRelay relay([ws_url](const std::string&, const std::string&, const std::string& headers) {
    return TYQ_webSocket_proxy_connector::CreateWsUplink(ws_url, "", headers);
  });
  const qelt::testing::CommandResult r = qelt::testing::run_command(
      {"node", qelt_bench::ws_echo_script(), "client", "ws://127.0.0.1:" + std::to_string(relay.port()) + "/@func/ws", "2000",
       "125"}, false);
  if (r.exit_code != 0) return st.SkipWithError("node client failed");
  idle_window(st);
}

void idle_args(benchmark::internal::Benchmark* b) {
  b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(row_card)->Name("idle_cpu_after_burst/card")->Apply(idle_args);
BENCHMARK(row_kcp_client)->Name("idle_cpu_after_burst/kcp_client")->Apply(idle_args);
BENCHMARK(row_relay)->Name("idle_cpu_after_burst/relay")->Apply(idle_args);

}  // namespace
