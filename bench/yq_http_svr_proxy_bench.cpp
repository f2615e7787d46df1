// The uplinks behind the local web server against going straight to the far server, each
// driven by the same client in the same run:
// - a file from nginx to curl through the HTTP uplink (64 MiB; 1 GiB with QELT_HTTP_BIG),
//   against nginx relaying it with proxy_pass (buffering on and off) and against curl
//   fetching it from nginx directly (MB/s; the relay's processor time per GiB beside);
// - 125-byte WebSocket echoes one at a time from node ws's client through the WebSocket
//   uplink to a node ws echo server, against the client talking to that server directly,
//   through nginx's WebSocket proxy and through socat (echoes per second, median and 99th
//   percentile round trip);
// - what the relay holds while curl reads at 1 MB/s: the peak growth of this process's
//   resident memory and heap, against nginx relaying the same file with proxy_pass (the
//   peak growth of its worker's resident memory).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/system/posix_io.h"
#include "http/server/yq_http_svr_proxy.h"
#include "ab_peer.h"
#include "load_average.h"
#include "process_usage.h"
#include "support/heap_use.h"
#include "support/nginx_peer.h"
#include "support/route_relay.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"
#include "ws_echo_peer.h"

namespace {

using namespace qelt;

int64_t big_size() { return std::getenv("QELT_HTTP_BIG") ? int64_t{1} << 30 : int64_t{64} << 20; }

// A folder holding "big" of n bytes.
struct BigFile {
  testing::TempDir dir;
  explicit BigFile(int64_t n) {
    UniqueFd fd(::open((dir / "big").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    std::string block(1 << 20, 'r');
    for (int64_t left = n; left > 0; left -= static_cast<int64_t>(block.size())) {
      write_all(fd.get(), block.data(), static_cast<size_t>(std::min<int64_t>(left, block.size())));
    }
  }
};

// The local web server whose "/@func/ws" bridges to the WebSocket server at ws_url and
// whose other routes fetch far_url.
struct Relay : testing::RouteRelay {
  Relay(const std::string& far_url, const std::string& ws_url)
      : RouteRelay([far_url, ws_url](const std::string& name, const std::string&, const std::string& headers) {
          return name == "ws" ? TYQ_webSocket_proxy_connector::CreateWsUplink(ws_url, "", headers)
                              : TYQ_Http_proxy_connector::CreateHttpUplink("get", far_url, "", "");
        }) {}
};

// Processor time of this process's waited children (curl), in microseconds.
int64_t children_cpu_usec() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1'000'000LL + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}

// curl fetching url to nowhere once an iteration; the row carries bytes per second and
// the processor seconds per GiB of this process (the relay, in ours), of curl, and of the
// relay: this process, or relay_pid when a relay of another process is between.
void curl_fetch(benchmark::State& st, const std::string& url, int64_t size, pid_t relay_pid = 0) {
  int64_t self = 0, curl = 0, relay = 0;
  const auto relay_cpu = [&] { return relay_pid ? qelt_bench::proc_cpu_usec(relay_pid) : qelt_bench::self_cpu_usec(); };
  for (auto _ : st) {
    const int64_t self0 = qelt_bench::self_cpu_usec(), curl0 = children_cpu_usec(), relay0 = relay_cpu();
    const testing::CommandResult r =
        testing::run_command({"curl", "-s", "-o", "/dev/null", "-w", "%{size_download}", url}, false);
    self += qelt_bench::self_cpu_usec() - self0;
    curl += children_cpu_usec() - curl0;
    relay += relay_cpu() - relay0;
    // The relay passes nginx's head along: the body is what curl counts.
    if (r.exit_code != 0 || std::atoll(r.output.c_str()) != size) return st.SkipWithError("curl failed");
  }
  const double gib = static_cast<double>(st.iterations()) * static_cast<double>(size) / (1 << 30);
  st.counters["self_cpu_s_per_gib"] = static_cast<double>(self) / 1e6 / gib;
  st.counters["curl_cpu_s_per_gib"] = static_cast<double>(curl) / 1e6 / gib;
  st.counters["relay_cpu_s_per_gib"] = static_cast<double>(relay) / 1e6 / gib;
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * size);
  qelt_bench::set_load1(st);
}

void relay_file_ours(benchmark::State& st) {
  const int64_t size = big_size();
  BigFile file(size);
  qelt_bench::NginxSite nginx(file.dir.path());
  if (!nginx.ok) return st.SkipWithError("nginx did not start");
  Relay relay(nginx.url("/big"), "");
  curl_fetch(st, relay.url("proxy"), size);
}

void relay_file_nginx(benchmark::State& st) {
  const int64_t size = big_size();
  BigFile file(size);
  qelt_bench::NginxSite nginx(file.dir.path());
  if (!nginx.ok) return st.SkipWithError("nginx did not start");
  curl_fetch(st, nginx.url("/big"), size);
}

// The pids of the children of pid.
std::vector<pid_t> children_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  for (pid_t c = 0; f >> c;) out.push_back(c);
  return out;
}

// nginx's one worker under the master pid (its pid file comes before its worker does).
pid_t nginx_worker(pid_t master) {
  std::vector<pid_t> workers;
  if (!qelt_bench::wait_until([&] { return (workers = children_of(master)).size() == 1; }, std::chrono::seconds(10))) {
    return 0;
  }
  return workers[0];
}

// A relay as the peer: nginx (one worker) passing the file on from the same origin with
// proxy_pass, reading ahead of curl into its buffers (its default) or not.
void relay_file_nginx_proxy(benchmark::State& st, bool buffering) {
  const int64_t size = big_size();
  BigFile file(size);
  qelt_bench::NginxSite origin(file.dir.path());
  if (!origin.ok) return st.SkipWithError("nginx did not start");
  testing::NginxPeer relay("location / { proxy_pass " + origin.url("") + "; proxy_buffering " +
                           (buffering ? "on" : "off") + "; }");
  if (!relay.ok()) return st.SkipWithError("nginx relay did not start");
  const pid_t worker = nginx_worker(relay.pid());
  if (worker == 0) return st.SkipWithError("no nginx worker");
  curl_fetch(st, "http://127.0.0.1:" + std::to_string(relay.port()) + "/big", size, worker);
}

BENCHMARK(relay_file_ours)->Name("relay_file_to_curl/ours")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(relay_file_nginx)
    ->Name("relay_file_to_curl/peer_curl_from_nginx")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(relay_file_nginx_proxy, on, true)
    ->Name("relay_file_to_curl/peer_nginx_proxy_pass_buffering_on")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(relay_file_nginx_proxy, off, false)
    ->Name("relay_file_to_curl/peer_nginx_proxy_pass_buffering_off")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- WebSocket echoes ----

// The node ws echo server every echo row talks to, or nothing with the row skipped.
std::unique_ptr<qelt_bench::NodeWsEchoServer> echo_server(benchmark::State& st) {
  if (!qelt_bench::node_ws_present()) {
    st.SkipWithError("node ws missing (NODE_PATH=/usr/share/nodejs)");
    return nullptr;
  }
  auto server = std::make_unique<qelt_bench::NodeWsEchoServer>();
  if (server->port <= 0 || !qelt_bench::port_open(server->port)) {
    st.SkipWithError("node server did not start");
    return nullptr;
  }
  return server;
}

void ws_relay_ours(benchmark::State& st) {
  const std::unique_ptr<qelt_bench::NodeWsEchoServer> server = echo_server(st);
  if (!server) return;
  Relay relay("", "ws://127.0.0.1:" + std::to_string(server->port) + "/");
  qelt_bench::node_ws_client_round_trips(st, "ws://127.0.0.1:" + std::to_string(relay.port()) + "/@func/ws");
}

void ws_relay_node(benchmark::State& st) {
  const std::unique_ptr<qelt_bench::NodeWsEchoServer> server = echo_server(st);
  if (!server) return;
  qelt_bench::node_ws_client_round_trips(st, "ws://127.0.0.1:" + std::to_string(server->port) + "/");
}

// The relay a user would put in front of a WebSocket server: nginx (one worker) passing
// the upgrade on with proxy_pass; its worker's processor time per echo beside.
void ws_relay_nginx(benchmark::State& st) {
  const std::unique_ptr<qelt_bench::NodeWsEchoServer> server = echo_server(st);
  if (!server) return;
  testing::NginxPeer relay("location / { proxy_pass http://127.0.0.1:" + std::to_string(server->port) +
                           "; proxy_http_version 1.1; proxy_set_header Upgrade $http_upgrade;"
                           " proxy_set_header Connection \"upgrade\"; proxy_buffering off; }");
  if (!relay.ok()) return st.SkipWithError("nginx relay did not start");
  const pid_t worker = nginx_worker(relay.pid());
  if (worker == 0) return st.SkipWithError("no nginx worker");
  const int64_t cpu0 = qelt_bench::proc_cpu_usec(worker);
  qelt_bench::node_ws_client_round_trips(st, "ws://127.0.0.1:" + std::to_string(relay.port()) + "/");
  const int64_t echoes = static_cast<int64_t>(st.iterations()) * qelt_bench::ws_echo_count(st.range(0));
  st.counters["relay_cpu_us_per_op"] =
      static_cast<double>(qelt_bench::proc_cpu_usec(worker) - cpu0) / static_cast<double>(std::max<int64_t>(1, echoes));
}

// The plainest relay: socat copying bytes between the two TCP connections, without
// looking at them (its forked child per connection; no processor time taken).
void ws_relay_socat(benchmark::State& st) {
  if (!testing::tool_available({"socat", "-V"})) return st.SkipWithError("socat missing");
  const std::unique_ptr<qelt_bench::NodeWsEchoServer> server = echo_server(st);
  if (!server) return;
  const int port = testing::free_loopback_port();
  testing::Child socat({"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork,nodelay",
                        "TCP:127.0.0.1:" + std::to_string(server->port) + ",nodelay"},
                       false);
  if (!qelt_bench::wait_until([&] { return qelt_bench::port_open(port); }, std::chrono::seconds(10))) {
    return st.SkipWithError("socat did not start");
  }
  qelt_bench::node_ws_client_round_trips(st, "ws://127.0.0.1:" + std::to_string(port) + "/");
}

BENCHMARK(ws_relay_ours)->Name("ws_echo_relay/ours")->Arg(125)->Iterations(3)->UseRealTime();
BENCHMARK(ws_relay_node)->Name("ws_echo_relay/peer_node_ws_direct")->Arg(125)->Iterations(3)->UseRealTime();
BENCHMARK(ws_relay_nginx)->Name("ws_echo_relay/peer_nginx_ws_proxy")->Arg(125)->Iterations(3)->UseRealTime();
BENCHMARK(ws_relay_socat)->Name("ws_echo_relay/peer_socat_tcp")->Arg(125)->Iterations(3)->UseRealTime();

// ---- a slow reader ----

constexpr int64_t kSlowSize = 16 << 20;

// Samples f() every 20 ms on a thread of its own while the object lives; peak() is the
// largest value seen.
class PeakSampler {
 public:
  template <class F>
  explicit PeakSampler(F f) : t_([this, f] {
      while (!stop_.load()) {
        peak_.store(std::max(peak_.load(), f()));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }) {}
  ~PeakSampler() { finish(); }
  int64_t finish() {
    stop_.store(true);
    if (t_.joinable()) t_.join();
    return peak_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> peak_{0};
  std::thread t_;
};

void slow_curl(benchmark::State& st, const std::string& url) {
  const testing::CommandResult r = testing::run_command(
      {"curl", "-s", "--limit-rate", "1M", "-o", "/dev/null", "-w", "%{size_download}", url}, false);
  if (r.exit_code != 0 || std::atoll(r.output.c_str()) != kSlowSize) st.SkipWithError("curl failed");
}

void slow_reader_ours(benchmark::State& st) {
  BigFile file(kSlowSize);
  qelt_bench::NginxSite nginx(file.dir.path());
  if (!nginx.ok) return st.SkipWithError("nginx did not start");
  Relay relay(nginx.url("/big"), "");
  double rss = 0, heap = 0;
  for (auto _ : st) {
    const int64_t rss0 = qelt_bench::rss_bytes(), heap0 = testing::heap_in_use();
    PeakSampler rss_peak([] { return qelt_bench::rss_bytes(); });
    PeakSampler heap_peak([] { return testing::heap_in_use(); });
    slow_curl(st, relay.url("proxy"));
    rss += static_cast<double>(rss_peak.finish() - rss0);
    heap += static_cast<double>(heap_peak.finish() - heap0);
  }
  st.counters["peak_rss_growth_mib"] = rss / static_cast<double>(st.iterations()) / (1 << 20);
  st.counters["peak_heap_growth_mib"] = heap / static_cast<double>(st.iterations()) / (1 << 20);
  qelt_bench::set_load1(st);
}

void slow_reader_nginx(benchmark::State& st) {
  BigFile file(kSlowSize);
  qelt_bench::NginxSite origin(file.dir.path());
  if (!origin.ok) return st.SkipWithError("nginx did not start");
  // nginx as the relay (one worker, so its resident memory is one process's).
  testing::NginxPeer relay("location / { proxy_pass " + origin.url("") + "; }");
  if (!relay.ok()) return st.SkipWithError("nginx relay did not start");
  const pid_t worker = nginx_worker(relay.pid());
  if (worker == 0) return st.SkipWithError("no nginx worker");
  double rss = 0;
  for (auto _ : st) {
    const int64_t rss0 = qelt_bench::rss_bytes(worker);
    PeakSampler rss_peak([&] { return qelt_bench::rss_bytes(worker); });
    slow_curl(st, "http://127.0.0.1:" + std::to_string(relay.port()) + "/big");
    rss += static_cast<double>(rss_peak.finish() - rss0);
  }
  st.counters["peak_rss_growth_mib"] = rss / static_cast<double>(st.iterations()) / (1 << 20);
  qelt_bench::set_load1(st);
}

BENCHMARK(slow_reader_ours)->Name("relay_1mbps_reader/ours")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(slow_reader_nginx)
    ->Name("relay_1mbps_reader/peer_nginx_proxy_pass")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
