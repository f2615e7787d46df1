// The HTTP and WebSocket server core against its peers, each driven by the same client in
// the same run:
// - requests per second of a tiny answer, ab at 1, 50 and 500 connections at once without
//   keep-alive (every request on a new connection, which is all the core serves), against
//   nginx's "return 200" with one worker per core; both sides' processor time per request
//   (nginx's master and workers from /proc) and ab's 99th percentile beside;
// - with QELT_HTTP_BIG set: 1 GiB relayed from an uplink that makes its bytes on demand to
//   curl, against nginx sending a 1 GiB file to curl (the peak RSS of this process beside);
// - WebSocket echoes per second of 125-byte and 64 KiB binary messages from a node ws
//   client, one message at a time, against a node ws echo server, with the median and 99th
//   percentile round trip.
// Our rows also give this process's processor time and thread switches per request or echo
// (the clients run as children, which are not counted).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "foundation/system/posix_io.h"
#include "http/server/yq_websockets_newcore.h"
#include "ab_peer.h"
#include "ws_echo_peer.h"
#include "load_average.h"
#include "process_usage.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace {

using namespace qelt;

constexpr int kAbRequests = 20'000;

using qelt_bench::port_open;

// ab at the row's concurrency over the server at port; cpu_usec reads the server's processor
// time so far. The row carries requests per second, the mean 99th percentile, the server's
// processor time per request and the load.
template <class Cpu>
void ab_loop(benchmark::State& st, int port, Cpu cpu_usec) {
  const int concurrency = static_cast<int>(st.range(0));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  qelt_bench::ab_run(url, 500, concurrency);  // warm: workers, the answer path
  double sum = 0, p99 = 0;
  int64_t cpu = 0;
  for (auto _ : st) {
    const int64_t c0 = cpu_usec();
    const qelt_bench::AbResult r = qelt_bench::ab_run(url, kAbRequests, concurrency);
    cpu += cpu_usec() - c0;
    if (r.rps <= 0) return st.SkipWithError("ab failed");
    sum += r.rps;
    p99 += r.p99_ms;
  }
  const double n = static_cast<double>(st.iterations());
  st.counters["req_per_s"] = sum / n;
  st.counters["p99_ms"] = p99 / n;
  st.counters["cpu_us_per_req"] = static_cast<double>(cpu) / (n * kAbRequests);
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * kAbRequests);
  qelt_bench::set_load1(st);
}

// local_setup: as the local web server runs the core, with the listening socket handing over
// a connection once its request came (TCP_DEFER_ACCEPT) and the owner of each peer checked
// at accept (a netlink round trip per connection).
void tiny_answer_ours(benchmark::State& st, bool local_setup) {
  if (!testing::program_on_path("ab")) return st.SkipWithError("ab missing");
  TYQ_New_HTTP_Server svr;
  svr.SetBind_host("127.0.0.1");
  svr.SetAcceptWithData(local_setup);
  svr.SetOwnUserOnly(local_setup);
  svr.on_http_exec = [](THttp_Request&, Thttp_Response& rs) { rs.Response200("ok"); };
  svr.SetActive(true);
  if (!svr.Active()) return st.SkipWithError("no server");
  const qelt_bench::SelfUsage before = qelt_bench::SelfUsage::now();
  ab_loop(st, svr.Listen_port(), [] { return qelt_bench::self_cpu_usec(); });
  qelt_bench::set_self_usage(st, before, static_cast<int64_t>(st.iterations()) * kAbRequests);
  // Connections the owner check closed, the warm-up's included. None of them carried a
  // request: ab, at more than one connection at a time, ends with a few connections it
  // opened and never wrote to (none at 1, a handful at 50, up to a few hundred at 500 of
  // 20,000 requests), and closes them as it exits. The listening socket hands each over
  // with its FIN, when no process holds the far end any more, so the check finds no
  // owner and closes it; nothing was asked on it. Closing a connection whose request
  // came would reset it, and ab stops at a reset (the row fails), so a row that ran
  // refused no request.
  if (local_setup) st.counters["own_closed"] = static_cast<double>(svr.foreign_conns_closed());
  svr.SetActive(false);
}

void tiny_answer_nginx(benchmark::State& st) {
  if (!testing::program_on_path("ab") || !testing::program_on_path("nginx")) return st.SkipWithError("missing");
  testing::TempDir dir;
  const int port = testing::free_loopback_port();
  const std::string d = dir.path();
  testing::write_file(dir / "nginx.conf",
                      "worker_processes " + std::to_string(qelt::testing::cores_available()) + ";\npid " + d + "/nginx.pid;\nerror_log " + d +
                          "/error.log;\ndaemon off;\nuser root;\nevents { worker_connections 1024; }\nhttp {\n"
                          " access_log off;\n client_body_temp_path " + d + "/b;\n proxy_temp_path " + d +
                          "/p;\n fastcgi_temp_path " + d + "/f;\n uwsgi_temp_path " + d + "/u;\n scgi_temp_path " +
                          d + "/s;\n server { listen 127.0.0.1:" + std::to_string(port) +
                          "; keepalive_timeout 0; location / { return 200 \"ok\"; } }\n}\n");
  testing::Child nginx({"nginx", "-c", dir / "nginx.conf", "-p", d}, false);
  if (!port_open(port)) return st.SkipWithError("nginx did not start");
  const std::optional<std::string> pid_text = testing::read_file(dir / "nginx.pid");
  const pid_t master = pid_text ? static_cast<pid_t>(std::atoi(pid_text->c_str())) : 0;
  if (master <= 0) return st.SkipWithError("no nginx pid");
  ab_loop(st, port, [master] { return qelt_bench::proc_tree_cpu_usec(master); });
}

// Concurrency 1, 50 and 500: one connection after another, the usual load, and more
// connections at once than the listening backlog of either server.
void ab_concurrency(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(50)->Arg(500)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK_CAPTURE(tiny_answer_ours, plain, false)->Name("ab_tiny_answer/ours")->Apply(ab_concurrency);
BENCHMARK(tiny_answer_nginx)->Name("ab_tiny_answer/peer_nginx")->Apply(ab_concurrency);
BENCHMARK_CAPTURE(tiny_answer_ours, local, true)->Name("ab_tiny_answer_local_setup/ours")->Apply(ab_concurrency);
BENCHMARK(tiny_answer_nginx)->Name("ab_tiny_answer_local_setup/peer_nginx")->Apply(ab_concurrency);

// ---- a large relay ----

constexpr int64_t kBig = int64_t{1} << 30;

// Hands out kBig bytes of a fixed block, as fast as they are asked for.
class BigUplink : public IHttp_Uplink_Proxy {
 public:
  BigUplink() { std::memset(block_, 'r', sizeof block_); }
  int32_t Response_Code() override { return 200; }
  int32_t Poll() override {
    if (!head_.empty()) return 1;
    return sent_ < kBig ? 1 : -1;
  }
  ByteString Response_Text() override { return ByteString(); }
  int32_t Read_Data(int64_t, void* buffer, int32_t length) override {
    if (!head_.empty()) {
      const size_t n = std::min(head_.size(), static_cast<size_t>(length));
      std::memcpy(buffer, head_.data(), n);
      head_.erase(0, n);
      return static_cast<int32_t>(n);
    }
    const int64_t n = std::min<int64_t>({length, kBig - sent_, static_cast<int64_t>(sizeof block_)});
    std::memcpy(buffer, block_, static_cast<size_t>(n));
    sent_ += n;
    return static_cast<int32_t>(n);
  }
  int32_t Write_Data(const void*, int32_t length) override { return length; }

 private:
  std::string head_ = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBig) + "\r\nConnection: close\r\n\r\n";
  char block_[32768];
  int64_t sent_ = 0;
};

bool big_wanted(benchmark::State& st) {
  if (std::getenv("QELT_HTTP_BIG")) return true;
  st.SkipWithError("set QELT_HTTP_BIG to run");
  return false;
}

void curl_big(benchmark::State& st, const std::string& url) {
  for (auto _ : st) {
    const testing::CommandResult r =
        testing::run_command({"curl", "-s", "-o", "/dev/null", "-w", "%{size_download}", url}, false);
    if (r.exit_code != 0 || std::atoll(r.output.c_str()) != kBig) return st.SkipWithError("curl failed");
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kBig);
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  st.counters["self_max_rss_mib"] = static_cast<double>(u.ru_maxrss) / 1024.0;
  qelt_bench::set_load1(st);
}

void relay_big_ours(benchmark::State& st) {
  if (!big_wanted(st)) return;
  TYQ_New_HTTP_Server svr;
  svr.SetBind_host("127.0.0.1");
  svr.on_http_exec = [&svr](THttp_Request& rq, Thttp_Response& rs) {
    rs.AutoResponse = false;
    svr.ProxyResponse(rq.Conn()->SocketHandle(), std::make_shared<BigUplink>());
  };
  svr.SetActive(true);
  if (!svr.Active()) return st.SkipWithError("no server");
  curl_big(st, "http://127.0.0.1:" + std::to_string(svr.Listen_port()) + "/big");
  svr.SetActive(false);
}

void relay_big_nginx(benchmark::State& st) {
  if (!big_wanted(st)) return;
  testing::TempDir dir;
  const std::string d = dir.path();
  {
    UniqueFd fd(::open((dir / "big").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    std::string block(1 << 20, 'r');
    for (int i = 0; i < 1024; ++i) write_all(fd.get(), block.data(), block.size());
  }
  const int port = testing::free_loopback_port();
  testing::write_file(dir / "nginx.conf",
                      "worker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
                          "/error.log;\ndaemon off;\nuser root;\nevents { worker_connections 64; }\nhttp {\n"
                          " access_log off;\n sendfile on;\n client_body_temp_path " + d + "/b;\n proxy_temp_path " + d +
                          "/p;\n fastcgi_temp_path " + d + "/f;\n uwsgi_temp_path " + d + "/u;\n scgi_temp_path " +
                          d + "/s;\n server { listen 127.0.0.1:" + std::to_string(port) + "; root " + d + "; }\n}\n");
  testing::Child nginx({"nginx", "-c", dir / "nginx.conf", "-p", d}, false);
  if (!port_open(port)) return st.SkipWithError("nginx did not start");
  curl_big(st, "http://127.0.0.1:" + std::to_string(port) + "/big");
}

BENCHMARK(relay_big_ours)->Name("relay_1gib_to_curl/ours")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(relay_big_nginx)
    ->Name("relay_1gib_to_curl/peer_nginx")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- WebSocket echoes ----

using qelt_bench::node_ws_client_round_trips;
using qelt_bench::node_ws_present;

void ws_echo_ours(benchmark::State& st) {
  if (!node_ws_present()) return st.SkipWithError("node ws missing (NODE_PATH=/usr/share/nodejs)");
  TYQ_WebSocket_Server svr;
  svr.SetBind_host("127.0.0.1");
  svr.on_ws_conn_binary_data_come = [](TYQ_WS_Conn* c, const ByteString&, const void* d, int32_t n) {
    c->ws_sendData(d, n);
  };
  svr.SetActive(true);
  if (!svr.Active()) return st.SkipWithError("no server");
  const qelt_bench::SelfUsage before = qelt_bench::SelfUsage::now();
  node_ws_client_round_trips(st, "ws://127.0.0.1:" + std::to_string(svr.Listen_port()) + "/echo");
  qelt_bench::set_self_usage(st, before, static_cast<int64_t>(st.iterations()) * qelt_bench::ws_echo_count(st.range(0)));
  svr.SetActive(false);
}

void ws_echo_node(benchmark::State& st) {
  if (!node_ws_present()) return st.SkipWithError("node ws missing (NODE_PATH=/usr/share/nodejs)");
  qelt_bench::NodeWsEchoServer server;
  if (server.port <= 0 || !port_open(server.port)) return st.SkipWithError("node server did not start");
  node_ws_client_round_trips(st, "ws://127.0.0.1:" + std::to_string(server.port) + "/echo");
}

BENCHMARK(ws_echo_ours)->Name("ws_echo/ours")->Arg(125)->Arg(65536)->Iterations(3)->UseRealTime();
BENCHMARK(ws_echo_node)->Name("ws_echo/peer_node_ws")->Arg(125)->Arg(65536)->Iterations(3)->UseRealTime();

}  // namespace
