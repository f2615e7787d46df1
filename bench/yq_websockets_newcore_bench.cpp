// The HTTP and WebSocket server core against its peers, each driven by the same client in
// the same run:
// - requests per second of a tiny answer, ab at 1, 50 and 500 connections at once without
//   keep-alive (every request on a new connection, which is all the core serves), against
//   nginx's "return 200" with one worker per core, both measured in turns; both sides'
//   processor time per request and ab's 99th percentile beside;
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
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// Both servers of a concurrency are measured in one pass, in turns: a sample of ours, one of
// nginx, and so on. The processor time a request costs moves with the other work on the
// machine, which comes in spells (a build, a test program) of a few seconds; measured a row
// after the other, nginx's own figure swung by up to 2x between rounds, and the ratio with
// it. Taken in turns, both sides' samples meet the same spells, and each side's figure is
// the median of its samples, which leaves the worst spells out. The lowest and highest
// sample stand beside. Both sides' time is the scheduler's sum over the server's threads:
// nginx's master and workers, and every thread of this process but the one driving ab.
constexpr int kAbSample = 5'000;
constexpr int kAbSamples = 12;  // a side's samples; 4 make one iteration of its row
// The warm-up: every thread and pool of either server in its working size (our kept
// connection objects fill up at 500 connections at once).
constexpr int kAbWarm = 2'000;

using qelt_bench::port_open;

// What one side of a pass measured.
struct AbSide {
  std::vector<double> cpu_us_per_req;  // a sample each
  std::vector<double> secs;            // ab's wall time of each sample
  double rps = 0, p99_ms = 0;          // sums over the samples
  int64_t switches = 0;                // ours: thread switches over its samples
  bool reported = false;
};

struct AbPass {
  bool done = false;
  const char* error = nullptr;
  AbSide side[2];  // 0 ours, 1 nginx
  double own_closed = -1;
};

// nginx's "return 200" with one worker per core, without keep-alive.
struct TinyNginx {
  TinyNginx() {
    port = testing::free_loopback_port();
    const std::string d = dir.path();
    testing::write_file(dir / "nginx.conf",
                        "worker_processes " + std::to_string(qelt::testing::cores_available()) + ";\npid " + d +
                            "/nginx.pid;\nerror_log " + d +
                            "/error.log;\ndaemon off;\nuser root;\nevents { worker_connections 1024; }\nhttp {\n"
                            " access_log off;\n client_body_temp_path " + d + "/b;\n proxy_temp_path " + d +
                            "/p;\n fastcgi_temp_path " + d + "/f;\n uwsgi_temp_path " + d + "/u;\n scgi_temp_path " +
                            d + "/s;\n server { listen 127.0.0.1:" + std::to_string(port) +
                            "; keepalive_timeout 0; location / { return 200 \"ok\"; } }\n}\n");
    child = std::make_unique<testing::Child>(
        std::vector<std::string>{"nginx", "-c", dir / "nginx.conf", "-p", d}, false);
    if (!port_open(port)) return;
    // nginx listens before it writes its pid file.
    testing::wait_for(
        [&] {
          const std::optional<std::string> pid_text = testing::read_file(dir / "nginx.pid");
          master = pid_text ? static_cast<pid_t>(std::atoi(pid_text->c_str())) : 0;
          return master > 0;
        },
        std::chrono::seconds(10));
  }
  testing::TempDir dir;
  int port = 0;
  pid_t master = 0;
  std::unique_ptr<testing::Child> child;
};

int64_t switches_now() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_nvcsw + ru.ru_nivcsw;
}

// local_setup: ours as the local web server runs the core, with the listening socket handing
// over a connection once its request came (TCP_DEFER_ACCEPT) and the owner of each peer
// checked at accept (a netlink round trip per connection).
void run_pass(AbPass& pass, int concurrency, bool local_setup) {
  pass.done = true;
  if (!testing::program_on_path("ab") || !testing::program_on_path("nginx")) {
    pass.error = "ab or nginx missing";
    return;
  }
  TYQ_New_HTTP_Server svr;
  svr.SetBind_host("127.0.0.1");
  svr.SetAcceptWithData(local_setup);
  svr.SetOwnUserOnly(local_setup);
  svr.on_http_exec = [](THttp_Request&, Thttp_Response& rs) { rs.Response200("ok"); };
  svr.SetActive(true);
  TinyNginx nginx;
  if (!svr.Active()) pass.error = "no server";
  if (nginx.master <= 0) pass.error = "nginx did not start";
  if (pass.error) return;
  const std::string url[2] = {"http://127.0.0.1:" + std::to_string(svr.Listen_port()) + "/",
                              "http://127.0.0.1:" + std::to_string(nginx.port) + "/"};
  const pid_t master = nginx.master;
  const auto cpu_usec = [master](int s) {
    return s == 0 ? qelt_bench::self_others_cpu_usec() : qelt_bench::proc_tree_run_usec(master);
  };
  for (int s = 0; s < 2; ++s) qelt_bench::ab_run(url[s], kAbWarm, concurrency);
  for (int i = 0; i < kAbSamples; ++i) {
    for (int k = 0; k < 2; ++k) {
      const int s = (i + k) % 2;  // each side goes first in every other turn
      AbSide& side = pass.side[s];
      const int64_t sw0 = switches_now();
      const int64_t c0 = cpu_usec(s);
      const auto t0 = std::chrono::steady_clock::now();
      const qelt_bench::AbResult r = qelt_bench::ab_run(url[s], kAbSample, concurrency);
      const auto t1 = std::chrono::steady_clock::now();
      const int64_t used = cpu_usec(s) - c0;
      if (s == 0) side.switches += switches_now() - sw0;
      if (r.rps <= 0) {
        pass.error = "ab failed";
        return;
      }
      side.cpu_us_per_req.push_back(static_cast<double>(used) / kAbSample);
      side.secs.push_back(std::chrono::duration<double>(t1 - t0).count());
      side.rps += r.rps;
      side.p99_ms += r.p99_ms;
    }
  }
  // Connections the owner check closed, the warm-up's included. None of them carried a
  // request: ab, at more than one connection at a time, ends with a few connections it
  // opened and never wrote to (none at 1, a handful at 50, up to a few hundred at 500 of
  // 20,000 requests), and closes them as it exits. The listening socket hands each over
  // with its FIN, when no process holds the far end any more, so the check finds no
  // owner and closes it; nothing was asked on it. Closing a connection whose request
  // came would reset it, and ab stops at a reset (the row fails), so a row that ran
  // refused no request.
  if (local_setup) pass.own_closed = static_cast<double>(svr.foreign_conns_closed());
  svr.SetActive(false);
}

// The row of one side: the first of the two rows of a concurrency runs the pass, the other
// reports what it measured. A row's iterations are groups of 4 samples, each timed by ab's
// wall time, so its requests per second are ab's.
void tiny_answer(benchmark::State& st, bool local_setup, int s) {
  static std::map<std::pair<int64_t, bool>, AbPass> passes;
  const int concurrency = static_cast<int>(st.range(0));
  AbPass& pass = passes[{concurrency, local_setup}];
  if (!pass.done) run_pass(pass, concurrency, local_setup);
  const AbSide side = pass.side[s];
  const char* const error = pass.error;
  const double own_closed = pass.own_closed;
  pass.side[s].reported = true;
  if (pass.side[1 - s].reported) pass = AbPass{};  // a repetition measures again
  if (error) return st.SkipWithError(error);
  constexpr int kPerIteration = kAbSamples / 3;
  size_t at = 0;
  for (auto _ : st) {
    double secs = 0;
    for (int k = 0; k < kPerIteration && at < side.secs.size(); ++k) secs += side.secs[at++];
    st.SetIterationTime(secs);
  }
  std::vector<double> per_req = side.cpu_us_per_req;
  const double n = static_cast<double>(per_req.size());
  std::sort(per_req.begin(), per_req.end());
  const size_t mid = per_req.size() / 2;
  st.counters["req_per_s"] = side.rps / n;
  st.counters["p99_ms"] = side.p99_ms / n;
  st.counters["cpu_us_per_req"] = per_req.size() % 2 ? per_req[mid] : (per_req[mid - 1] + per_req[mid]) / 2;
  st.counters["cpu_us_per_req_lo"] = per_req.front();
  st.counters["cpu_us_per_req_hi"] = per_req.back();
  if (s == 0) st.counters["switches_per_op"] = static_cast<double>(side.switches) / (n * kAbSample);
  if (s == 0 && local_setup) st.counters["own_closed"] = own_closed;
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * kPerIteration * kAbSample);
  qelt_bench::set_load1(st);
}

// Concurrency 1, 50 and 500: one connection after another, the usual load, and more
// connections at once than the listening backlog of either server.
void ab_concurrency(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(50)->Arg(500)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK_CAPTURE(tiny_answer, ours, false, 0)->Name("ab_tiny_answer/ours")->Apply(ab_concurrency);
BENCHMARK_CAPTURE(tiny_answer, nginx, false, 1)->Name("ab_tiny_answer/peer_nginx")->Apply(ab_concurrency);
BENCHMARK_CAPTURE(tiny_answer, ours_local, true, 0)->Name("ab_tiny_answer_local_setup/ours")->Apply(ab_concurrency);
BENCHMARK_CAPTURE(tiny_answer, nginx_local, true, 1)
    ->Name("ab_tiny_answer_local_setup/peer_nginx")
    ->Apply(ab_concurrency);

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
