// The TCP servers and the KCP client under loads that measure what they hold on to:
// - churn_<rate>: <rate> new connections a second for QELT_CHURN_SECONDS (10 by default),
//   each sending a short request and waiting for its echo, then closing; answered_pct is
//   the share of the planned requests answered, p99_ms the 99th percentile of connect to
//   whole answer. The pooled and mixed servers against the threaded one in the same run.
// - dead_paused: five peers each fill a connection to the server's high-water mark (the
//   server echoes and the peer reads nothing, or the server keeps the input) and then
//   leave, by a reset (closing with the echo unread) or a plain close; a second
//   later: the connections the server still holds, its heap in use above what it had
//   before the peers came (per peer), and its processor share over the next second (per
//   peer). The threaded server against the mixed one.
// - kcp_input_peak: a KCP client whose owner sends 64 MiB to the mixed server's KCP echo
//   and reads nothing for 3 s: the most its input buffer held (MB) and the most the
//   server's connection held in its buffers (MB); then it reads everything back.
// Every row carries the machine's one-minute load average.
#include <linux/sockios.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/system/posix_io.h"
#include "load_average.h"
#include "net/kcp/yq_kcp_udp_class.h"
#include "net/servers/yq_svr_socket_v3.h"
#include "net/tcp_servers_table.h"
#include "process_usage.h"
#include "support/connect_rate.h"
#include "support/mix_echo_conn.h"
#include "support/tcp_loopback.h"

namespace {

using qelt::UniqueFd;
using qelt::testing::EchoSide;

// Bytes of heap in use, large blocks (mapped on their own) included.
int64_t heap_bytes() {
  const struct mallinfo2 m = ::mallinfo2();
  return static_cast<int64_t>(m.uordblks + m.hblkhd);
}

void raise_fd_limit(rlim_t n) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < n && (rl.rlim_max == RLIM_INFINITY || rl.rlim_max >= n)) {
    rl.rlim_cur = n;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

double churn_seconds() {
  const char* s = std::getenv("QELT_CHURN_SECONDS");
  const double v = s ? std::atof(s) : 10.0;
  return v > 0 ? v : 10.0;
}

// kind: 0 pooled, 1 threaded, 2 mixed (tcp_servers_table.h).
void churn(benchmark::State& st, int kind, int rate) {
  raise_fd_limit(16384);
  std::unique_ptr<EchoSide> side = qelt::testing::make_echo_side(kind);
  qelt::testing::ConnectRateResult r;
  for (auto _ : st) {
    qelt::testing::ConnectRateOptions o;
    o.port = side->port();
    o.rate = rate;
    o.seconds = churn_seconds();
    o.most_open = 4000;
    r = qelt::testing::run_connect_rate(o);
    st.SetIterationTime(r.run_seconds);
  }
  st.counters["answered_pct"] = r.planned ? 100.0 * static_cast<double>(r.answered) / static_cast<double>(r.planned) : 0;
  st.counters["p99_ms"] = r.percentile(0.99);
  st.counters["late_starts"] = static_cast<double>(r.late_starts);
  qelt_bench::set_load1(st);
}

// Sends to fd (non-blocking) until the socket takes nothing for 300 ms in a row: the
// server stopped reading.
int64_t fill_until_stalled(int fd) {
  const std::string block(64 << 10, 'f');
  int64_t sent = 0;
  auto quiet_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - quiet_since < std::chrono::milliseconds(300)) {
    const ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += n;
      quiet_since = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return sent;
}

void dead_paused(benchmark::State& st, int kind, bool reset) {
  constexpr int kPeers = 5;
  std::unique_ptr<EchoSide> side = qelt::testing::make_echo_side(kind);
  // A peer that resets floods the echo and reads nothing; one that closes sends a little
  // more than the server's mark while the server keeps the input, and closes once all of
  // it has been acknowledged (behind unsent bytes its end of stream would never leave).
  side->hold = !reset;
  const int64_t mark = side->high_water_mark();
  int64_t held = 0;
  double heap_mb = 0, cpu_pct = 0;
  for (auto _ : st) {
    const int64_t heap0 = heap_bytes();
    std::vector<UniqueFd> peers;
    std::vector<std::thread> fillers;
    for (int i = 0; i < kPeers; ++i) peers.emplace_back(qelt::testing::connect_loopback(side->port()));
    for (int i = 0; i < kPeers; ++i) {
      fillers.emplace_back([&, i] {
        const int fd = peers[static_cast<size_t>(i)].get();
        if (reset) {
          fill_until_stalled(fd);
          return;
        }
        // The mark and 16 KiB more: what waits in the server's socket beyond its last read
        // fits the socket's window, so nothing stays unsent ahead of the end of stream.
        const std::string block(64 << 10, 'c');
        for (int64_t sent = 0; sent < mark; sent += static_cast<int64_t>(block.size())) {
          qelt::write_all(fd, block.data(), std::min<size_t>(block.size(), static_cast<size_t>(mark - sent)));
        }
        qelt::write_all(fd, block.data(), 16 << 10);
        qelt_bench::wait_until([&] {
          int unacked = -1;
          ::ioctl(fd, SIOCOUTQ, &unacked);
          return unacked == 0;
        }, std::chrono::seconds(10));
      });
    }
    for (auto& t : fillers) t.join();
    for (UniqueFd& p : peers) {
      if (reset) {
        const linger lg{1, 0};
        ::setsockopt(p.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      }
      p.reset();
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int64_t c0 = qelt_bench::self_cpu_usec();
    const auto w0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double wall = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - w0).count();
    cpu_pct = 100.0 * static_cast<double>(qelt_bench::self_cpu_usec() - c0) / wall / kPeers;
    heap_mb = static_cast<double>(heap_bytes() - heap0) / 1e6 / kPeers;
    held = side->book.connects() - side->book.disconnects();
    st.SetIterationTime(1.0);
  }
  st.counters["held_conns"] = static_cast<double>(held);
  st.counters["heap_mb_per_peer"] = heap_mb;
  st.counters["cpu_pct_per_peer"] = cpu_pct;
  qelt_bench::set_load1(st);
}

void kcp_input_peak(benchmark::State& st) {
  constexpr int64_t kTotal = int64_t{64} << 20;
  qelt::TYQ_Socket_svr_New_mix svr;
  svr.bind_ip = "127.0.0.1";
  svr.set_ConnClass([] { return std::make_shared<qelt::testing::MixEchoConn>(); });
  svr.set_Listen_port(qelt::testing::free_loopback_port());
  svr.SetActive(true);
  double in_peak = 0, svr_peak = 0;
  bool all_back = false;
  for (auto _ : st) {
    qelt::TYQ_KCP_UDP_Cli cli(true);
    cli.set_ServerHost("127.0.0.1:" + std::to_string(svr.Listen_port()));
    cli.SetActive(true);
    if (!qelt_bench::wait_until([&] { return cli.connected(); }, std::chrono::seconds(10))) {
      st.SkipWithError("no KCP session");
      break;
    }
    const std::string block(64 << 10, 'k');
    int64_t sent = 0, got = 0;
    int64_t in_most = 0, svr_most = 0;
    auto sample = [&] {
      in_most = std::max<int64_t>(in_most, cli.DataIn_Recv_Buffer_Size());
      svr.ForEachConn(
          [&](qelt::TYQ_Socket_svr_conn_v3* c, int64_t, bool&) {
            svr_most = std::max<int64_t>(svr_most, int64_t{c->in_buf_data_len()} + c->out_buf()->DataLength());
          },
          0);
    };
    // The owner sends and reads nothing for 3 s.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) {
      if (sent < kTotal) {
        const int32_t n = cli.SendData(block.data(), static_cast<int32_t>(block.size()));
        if (n > 0) sent += n;
      }
      sample();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Then it reads everything back while sending the rest.
    std::vector<char> buf(1 << 16);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (got < kTotal && std::chrono::steady_clock::now() < limit) {
      if (sent < kTotal) {
        const int32_t n = cli.SendData(block.data(), static_cast<int32_t>(block.size()));
        if (n > 0) sent += n;
      }
      const int32_t n = cli.readData(buf.data(), static_cast<int32_t>(buf.size()));
      if (n > 0) {
        got += n;
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      sample();
    }
    all_back = got == kTotal;
    in_peak = static_cast<double>(in_most) / 1e6;
    svr_peak = static_cast<double>(svr_most) / 1e6;
    cli.SetActive(false);
    st.SetIterationTime(1.0);
  }
  svr.SetActive(false);
  st.counters["input_peak_mb"] = in_peak;
  st.counters["server_conn_peak_mb"] = svr_peak;
  st.counters["all_back"] = all_back ? 1 : 0;
  qelt_bench::set_load1(st);
}

void once(benchmark::internal::Benchmark* b) { b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond); }

}  // namespace

BENCHMARK_CAPTURE(churn, pooled_2000, 0, 2000)->Name("churn_2000_pooled/ours")->Apply(once);
BENCHMARK_CAPTURE(churn, threaded_2000, 1, 2000)->Name("churn_2000_pooled/peer_threaded_server")->Apply(once);
BENCHMARK_CAPTURE(churn, pooled_5000, 0, 5000)->Name("churn_5000_pooled/ours")->Apply(once);
BENCHMARK_CAPTURE(churn, threaded_5000, 1, 5000)->Name("churn_5000_pooled/peer_threaded_server")->Apply(once);
BENCHMARK_CAPTURE(churn, pooled_10000, 0, 10000)->Name("churn_10000_pooled/ours")->Apply(once);
BENCHMARK_CAPTURE(churn, threaded_10000, 1, 10000)->Name("churn_10000_pooled/peer_threaded_server")->Apply(once);
BENCHMARK_CAPTURE(churn, mixed_10000, 2, 10000)->Name("churn_10000_mixed/ours")->Apply(once);
BENCHMARK_CAPTURE(churn, threaded_10000m, 1, 10000)->Name("churn_10000_mixed/peer_threaded_server")->Apply(once);
BENCHMARK_CAPTURE(dead_paused, threaded_reset, 1, true)->Name("dead_paused_reset/ours")->Apply(once);
BENCHMARK_CAPTURE(dead_paused, mixed_reset, 2, true)->Name("dead_paused_reset/peer_mixed_server")->Apply(once);
BENCHMARK_CAPTURE(dead_paused, threaded_close, 1, false)->Name("dead_paused_close/ours")->Apply(once);
BENCHMARK_CAPTURE(dead_paused, mixed_close, 2, false)->Name("dead_paused_close/peer_mixed_server")->Apply(once);
BENCHMARK(kcp_input_peak)->Name("kcp_input_peak/ours")->Apply(once);
