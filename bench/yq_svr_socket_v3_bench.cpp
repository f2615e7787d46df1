// The mixed TCP and KCP server over 127.0.0.1, against the server a user of Debian's Go port
// of KCP would write (tools/kcp_go_peer udp-server: the same control datagrams, an echo of
// every message) and against its own TCP side. Every server echoes what it gets.
//
// Sides: "ours" is the mixed server's KCP side; "peer_go_kcp" the Go server with the same
// clients; "peer_tcp_same_server" the same count of TCP connections on the same mixed server.
//
// - mix_cpu_{idle,active}_{100,1000}: processor seconds the server's process spends per
//   second of wall time (2 s measured) while that many sessions are connected, idle (KCP:
//   a keep-alive pair every 3 s) or each echoing a 64-byte message every 100 ms. The clients
//   run in a process of their own (kcp_go_peer load-client), so only the server is counted.
//   The row's time is that ratio in seconds (lower is better).
// - mix_mem_{100,1000}: growth of the server process's resident memory per session, each
//   session connected and one message echoed (glibc's free memory trimmed before both
//   readings of our process). The row's time is bytes per session with 1 s = 1e9 bytes
//   (shown as ns). Kernel socket buffers are not in it.
// - mix_goodput_{1,8}: bytes echoed back per second and session when 1 or 8 sessions each
//   send 4 MiB in 64 KiB writes at once; the clients are ours (the KCP client, blocking TCP
//   sockets) in this process.
// - mix_connect_to_first_echo: connects per second, one after another: our KCP client from
//   switch-on through the handshake to its first 4-byte echo, or a TCP connect to its
//   first echo.
// Counters: "load1" is the one-minute load average when the row ended; "echo_share" the
// share of the active load's messages echoed within the window (1: the server kept up).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "load_average.h"
#include "process_usage.h"
#include "net/kcp/yq_kcp_udp_class.h"
#include "net/servers/yq_svr_socket_v3.h"
#include "support/kcp_go_udp_peer.h"
#include "support/mix_echo_conn.h"
#include "support/tcp_loopback.h"

namespace qelt {
namespace {

#ifdef QELT_KCP_GO_PEER
using testing::KcpGoUdpPeer;
using Clock = std::chrono::steady_clock;

using qelt_bench::rss_bytes;
using qelt_bench::wait_until;

enum class Side { kcp_mix, tcp_mix, go_kcp };

// The server of a side: the mixed server in this process, or the Go server as a child.
class BenchServer {
 public:
  bool start(Side side) {
    side_ = side;
    if (side == Side::go_kcp) {
      if (!go_.start(QELT_KCP_GO_PEER, {"udp-server"})) return false;
      port_ = go_.server_port();
      return port_ > 0;
    }
    mix_ = std::make_unique<TYQ_Socket_svr_New_mix>();
    mix_->bind_ip = ByteString("127.0.0.1");
    mix_->set_ConnClass([] { return std::make_shared<testing::MixEchoConn>(); });
    // Every client of a run comes from 127.0.0.1: the limits against floods from one
    // address would hold back a load that is no flood, and the Go server has none.
    mix_->max_sessions_per_source = TYQ_Socket_svr_New_mix::kMaxKcpIndex;
    mix_->max_unconfirmed_sessions = TYQ_Socket_svr_New_mix::kMaxKcpIndex;
    mix_->max_ctl_replies_per_sec = 1'000'000;
    mix_->SetActive(true);
    port_ = mix_->Listen_port();
    return mix_->Active();
  }
  int port() const { return port_; }
  double cpu_seconds() const {
    const int64_t usec = side_ == Side::go_kcp ? qelt_bench::proc_cpu_usec(go_.pid()) : qelt_bench::self_cpu_usec();
    return static_cast<double>(usec) / 1e6;
  }
  int64_t rss() const {
    if (side_ == Side::go_kcp) return rss_bytes(go_.pid());
    malloc_trim(0);
    return rss_bytes();
  }
  // True once every session of the mixed server has ended (at once for the Go server, whose
  // sessions end with its process).
  bool drained() {
    return !mix_ || wait_until([&] { return mix_->connCount() == 0; }, std::chrono::seconds(30));
  }
  ~BenchServer() {
    if (mix_) mix_->SetActive(false);
    go_.stop();
  }

 private:
  Side side_ = Side::kcp_mix;
  std::unique_ptr<TYQ_Socket_svr_New_mix> mix_;
  KcpGoUdpPeer go_;
  int port_ = 0;
};

// ---- load: CPU and memory ----

enum class Load { idle, active, memory };
constexpr int kActivePeriodMs = 100;
constexpr int kCpuWindowMs = 2000;

void load_run(benchmark::State& state, Side side, int sessions, Load load) {
  BenchServer server;
  if (!server.start(side)) return state.SkipWithError("the server did not start");
  const int64_t rss0 = server.rss();
  KcpGoUdpPeer clients;
  if (!clients.start(QELT_KCP_GO_PEER, {"load-client", side == Side::tcp_mix ? "tcp" : "kcp",
                                        std::to_string(server.port()), std::to_string(sessions),
                                        std::to_string(load == Load::active ? kActivePeriodMs : 0)}))
    return state.SkipWithError("no Go peer");
  if (clients.read_line(120'000).rfind("READY ", 0) != 0) return state.SkipWithError("the sessions did not connect");
  int64_t echoed0 = 0;
  auto echoed = [&] {
    clients.write_line("STATS");
    const std::string line = clients.read_line(10'000);
    return line.rfind("ECHOED ", 0) == 0 ? std::stoll(line.substr(7)) : -1;
  };
  if (load == Load::active) {
    // Every session has sent at least once more before the window opens.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * kActivePeriodMs));
    echoed0 = echoed();
  }
  double wall = 0;
  for (auto _ : state) {
    if (load == Load::memory) {
      const double per_session = static_cast<double>(server.rss() - rss0) / sessions;
      state.SetIterationTime(per_session * 1e-9);
      state.counters["bytes_per_session"] = per_session;
      continue;
    }
    const double c0 = server.cpu_seconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(kCpuWindowMs));
    const double c1 = server.cpu_seconds();
    wall = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime((c1 - c0) / wall);
  }
  if (load == Load::active) {
    const int64_t e = echoed();
    // A session sends 64 bytes every 100 ms: the share of those that came back in the
    // window (a busy machine or server falls behind; none at all is no load).
    state.counters["echo_share"] = static_cast<double>(e - echoed0) / (sessions * 64.0 * (1000.0 / kActivePeriodMs) * wall);
    if (e <= echoed0) state.SkipWithError("the echoes did not flow");
  }
  if (clients.stop() != 0) state.SkipWithError("the load client failed");
  if (!server.drained()) state.SkipWithError("sessions were left on the server");
  qelt_bench::set_load1(state);
}

void load_args(benchmark::internal::Benchmark* b) {
  b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

#define QELT_MIX_LOAD_ROWS(metric, load_kind, n)                                                            \
  BENCHMARK_CAPTURE(load_run, metric##_##n##_ours, Side::kcp_mix, n, load_kind)                                \
      ->Name("mix_" #metric "_" #n "/ours")->Apply(load_args);                                                  \
  BENCHMARK_CAPTURE(load_run, metric##_##n##_go, Side::go_kcp, n, load_kind)                                   \
      ->Name("mix_" #metric "_" #n "/peer_go_kcp")->Apply(load_args);                                           \
  BENCHMARK_CAPTURE(load_run, metric##_##n##_tcp, Side::tcp_mix, n, load_kind)                                 \
      ->Name("mix_" #metric "_" #n "/peer_tcp_same_server")->Apply(load_args);

QELT_MIX_LOAD_ROWS(cpu_idle, Load::idle, 100)
QELT_MIX_LOAD_ROWS(cpu_idle, Load::idle, 1000)
QELT_MIX_LOAD_ROWS(cpu_active, Load::active, 100)
QELT_MIX_LOAD_ROWS(cpu_active, Load::active, 1000)
QELT_MIX_LOAD_ROWS(mem, Load::memory, 100)
QELT_MIX_LOAD_ROWS(mem, Load::memory, 1000)

// ---- goodput ----

constexpr size_t kGoodputBytes = size_t{4} << 20;
constexpr size_t kWrite = 64 << 10;

// One KCP session's echo of the data; true when all came back.
bool kcp_echo(TYQ_KCP_UDP_Cli& cli, const std::string& data) {
  size_t sent = 0, got = 0;
  std::vector<char> buf(kWrite);
  return wait_until(
      [&] {
        while (sent < data.size()) {
          const int32_t n = cli.SendData(data.data() + sent, static_cast<int32_t>(std::min(kWrite, data.size() - sent)));
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
        for (int32_t n; (n = cli.readData(buf.data(), static_cast<int32_t>(buf.size()))) > 0;) got += static_cast<size_t>(n);
        return got >= data.size();
      },
      std::chrono::seconds(120));
}

// One TCP connection's echo of the data, writing and reading as the socket allows.
bool tcp_echo(int fd, const std::string& data) {
  size_t sent = 0, got = 0;
  std::vector<char> buf(kWrite);
  const auto end = Clock::now() + std::chrono::seconds(120);
  while (got < data.size()) {
    if (Clock::now() > end) return false;
    pollfd p{fd, static_cast<short>(POLLIN | (sent < data.size() ? POLLOUT : 0)), 0};
    if (poll_retry(&p, 1, 1000) < 0) return false;
    if ((p.revents & POLLOUT) && sent < data.size()) {
      const ssize_t n = ::send(fd, data.data() + sent, std::min(kWrite, data.size() - sent), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n == 0) return false;
      if (n > 0) got += static_cast<size_t>(n);
    }
  }
  return true;
}

void goodput_run(benchmark::State& state, Side side, int sessions) {
  BenchServer server;
  if (!server.start(side)) return state.SkipWithError("the server did not start");
  std::string data(kGoodputBytes, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (auto _ : state) {
    std::vector<std::unique_ptr<TYQ_KCP_UDP_Cli>> clis;
    std::vector<int> fds;
    for (int i = 0; i < sessions; ++i) {
      if (side == Side::tcp_mix) {
        fds.push_back(testing::connect_loopback(server.port()));
        if (fds.back() < 0) return state.SkipWithError("no TCP connection");
      } else {
        clis.push_back(std::make_unique<TYQ_KCP_UDP_Cli>(true));
        clis.back()->set_ServerHost("127.0.0.1:" + std::to_string(server.port()));
        clis.back()->SetActive(true);
      }
    }
    for (auto& c : clis)
      if (!wait_until([&] { return c->connected(); }, std::chrono::seconds(30))) return state.SkipWithError("no KCP session");
    std::atomic<int> failed{0};
    const auto t0 = Clock::now();
    std::vector<std::thread> ts;
    for (int i = 0; i < sessions; ++i) {
      ts.emplace_back([&, i] {
        const bool ok = side == Side::tcp_mix ? tcp_echo(fds[static_cast<size_t>(i)], data)
                                              : kcp_echo(*clis[static_cast<size_t>(i)], data);
        if (!ok) failed.fetch_add(1);
      });
    }
    for (auto& t : ts) t.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    for (int fd : fds) close_fd(fd);
    for (auto& c : clis) c->SetActive(false);
    if (failed > 0) return state.SkipWithError("an echo was incomplete");
  }
  state.SetBytesProcessed(static_cast<int64_t>(kGoodputBytes) * state.iterations());
  if (!server.drained()) state.SkipWithError("sessions were left on the server");
  qelt_bench::set_load1(state);
}

void goodput_args(benchmark::internal::Benchmark* b) {
  b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

#define QELT_MIX_GOODPUT_ROWS(n)                                                                             \
  BENCHMARK_CAPTURE(goodput_run, goodput_##n##_ours, Side::kcp_mix, n)->Name("mix_goodput_" #n "/ours")        \
      ->Apply(goodput_args);                                                                                     \
  BENCHMARK_CAPTURE(goodput_run, goodput_##n##_go, Side::go_kcp, n)->Name("mix_goodput_" #n "/peer_go_kcp")    \
      ->Apply(goodput_args);                                                                                     \
  BENCHMARK_CAPTURE(goodput_run, goodput_##n##_tcp, Side::tcp_mix, n)                                          \
      ->Name("mix_goodput_" #n "/peer_tcp_same_server")->Apply(goodput_args);

QELT_MIX_GOODPUT_ROWS(1)
QELT_MIX_GOODPUT_ROWS(8)

// ---- connects ----

void connect_run(benchmark::State& state, Side side) {
  BenchServer server;
  if (!server.start(side)) return state.SkipWithError("the server did not start");
  for (auto _ : state) {
    if (side == Side::tcp_mix) {
      const auto t0 = Clock::now();
      const int fd = testing::connect_loopback(server.port());
      if (fd < 0 || !write_all(fd, "ping", 4) || testing::read_n(fd, 4) != "ping") {
        close_fd(fd);
        return state.SkipWithError("no TCP echo");
      }
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
      close_fd(fd);
      continue;
    }
    TYQ_KCP_UDP_Cli cli(true);
    cli.set_ServerHost("127.0.0.1:" + std::to_string(server.port()));
    const auto t0 = Clock::now();
    cli.SetActive(true);
    char buf[8];
    int32_t got = 0;
    bool sent = false;
    const bool ok = wait_until(
        [&] {
          if (!cli.connected()) return false;
          if (!sent) sent = cli.SendData("ping", 4) == 4;
          for (int32_t n; (n = cli.readData(buf, sizeof buf)) > 0;) got += n;
          return got >= 4;
        },
        std::chrono::seconds(30));
    if (!ok) return state.SkipWithError("no KCP echo");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    cli.SetActive(false);
  }
  state.SetItemsProcessed(state.iterations());
  if (!server.drained()) state.SkipWithError("sessions were left on the server");
  qelt_bench::set_load1(state);
}

void connect_args(benchmark::internal::Benchmark* b) {
  b->Iterations(20)->UseManualTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK_CAPTURE(connect_run, ours, Side::kcp_mix)->Name("mix_connect_to_first_echo/ours")->Apply(connect_args);
BENCHMARK_CAPTURE(connect_run, go, Side::go_kcp)->Name("mix_connect_to_first_echo/peer_go_kcp")->Apply(connect_args);
BENCHMARK_CAPTURE(connect_run, tcp, Side::tcp_mix)
    ->Name("mix_connect_to_first_echo/peer_tcp_same_server")
    ->Apply(connect_args);
#endif

}  // namespace
}  // namespace qelt
