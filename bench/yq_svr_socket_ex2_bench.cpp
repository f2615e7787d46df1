// The threaded TCP server with a small HTTP handler against nginx serving the same files
// from the same loopback, both with 12 workers, loaded by wrk: requests per second for a
// small file with and without keep-alive, MB/s of a 1 MiB file (nginx with sendfile off,
// its default, and on, as ours sends files); and with 2,000 idle
// connections open, the memory each one costs and the processor time all of them take.
// The 1 MiB file's processor time per MiB served, of the threaded server and of the mixed
// server's TCP side (same handler, same 12 workers), against nginx with sendfile off and
// on (its default is off); and the mixed server copying the file (SIGPIPE not ignored).
//
// The last three are not speeds: their figure shows in the table's "ns" column and reads
// as bytes per idle connection, as microseconds of processor time per second of idling,
// and as microseconds of processor time per MiB (lower is better for all, as for times).
// Each row carries the load average as "load1".
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/system/posix_io.h"
#include "load_average.h"
#include "process_usage.h"
#include "net/servers/yq_svr_socket.h"
#include "net/servers/yq_svr_socket_ex2.h"
#include "net/servers/yq_svr_socket_v3.h"
#include "support/pipe_signal.h"
#include "support/temp_tree.h"
#include "support/tiny_http_conn.h"

namespace qelt {
namespace {

constexpr int kWorkers = 12;
constexpr int kIdleConns = 2000;

// The files both servers serve.
using Files = testing::TinyHttpFiles;

// One side of a comparison: a base URL and the processes whose memory and time count.
class Side {
 public:
  virtual ~Side() = default;
  virtual std::string url() const = 0;
  virtual int64_t rss_bytes() = 0;
  virtual int64_t cpu_usec() = 0;
  virtual int32_t conns() = 0;
};

class Ours : public Side {
 public:
  explicit Ours(Files& files) {
    site.root = files.root;
    svr.SetConnClass([this] { return new testing::TinyHttpConn(&site); });
    svr.SetMaxThreadCount(kWorkers);
    svr.SetBind_host("127.0.0.1");
    svr.SetActive(true);
  }
  ~Ours() override { svr.SetActive(false); }
  bool ok() const { return svr.Active(); }
  std::string url() const override { return "http://127.0.0.1:" + std::to_string(svr.Listen_port()); }
  int64_t rss_bytes() override { return qelt_bench::rss_bytes(); }
  int64_t cpu_usec() override { return qelt_bench::self_cpu_usec(); }
  int32_t conns() override { return svr.connCount(); }

  testing::TinySite site;
  TYQ_TCP_SVR_New svr;
};

// The mixed server's TCP side with the same handler.
class OursMixed : public Side {
 public:
  explicit OursMixed(Files& files) {
    site.root = files.root;
    svr.bind_ip = ByteString("127.0.0.1");
    svr.set_SVR_Socket_Mode(skm_tcp);
    svr.set_ConnClass([this] { return std::make_shared<testing::TinyHttpConnOn<TYQ_Socket_svr_conn_v3>>(&site); });
    svr.set_MaxThreadCount(kWorkers);
    svr.SetActive(true);
  }
  ~OursMixed() override { svr.SetActive(false); }
  bool ok() const { return svr.Active(); }
  std::string url() const override { return "http://127.0.0.1:" + std::to_string(svr.Listen_port()); }
  int64_t rss_bytes() override { return qelt_bench::rss_bytes(); }
  int64_t cpu_usec() override { return qelt_bench::self_cpu_usec(); }
  int32_t conns() override { return svr.connCount(); }

  testing::TinySite site;
  TYQ_Socket_svr_New_mix svr;
};

// The same with SIGPIPE at its default while it serves: the server cannot hand blocks to
// the kernel (sendfile would raise the signal) and copies each one through its output
// buffer, as it does for every file it sends over KCP.
class OursMixedCopy : public OursMixed {
 public:
  explicit OursMixedCopy(Files& files) : OursMixed(files) {}

 private:
  testing::PipeSignal pipe_{false};  // set once the server (and its start-up) runs
};

// nginx as an unprivileged process on a 127.0.0.1 port with its configuration in a
// temporary folder; sendfile as its default leaves it (off) unless asked.
class Nginx : public Side {
 public:
  explicit Nginx(Files& files, bool sendfile = false) {
    port_ = get_free_tcp_port();
    const std::string d = dir_.path();
    testing::write_file(dir_ / "nginx.conf",
                        "worker_processes " + std::to_string(kWorkers) + ";\npid " + d +
                            "/nginx.pid;\nerror_log " + d + "/error.log;\ndaemon off;\n"
                            "worker_rlimit_nofile 8192;\n"
                            "events { worker_connections 4096; }\nhttp {\n access_log off;\n sendfile " +
                            (sendfile ? "on" : "off") + ";\n"
                            " keepalive_requests 1000000;\n client_body_temp_path " + d + "/b;\n"
                            " proxy_temp_path " + d + "/p;\n fastcgi_temp_path " + d + "/f;\n"
                            " uwsgi_temp_path " + d + "/u;\n scgi_temp_path " + d + "/s;\n"
                            " server { listen 127.0.0.1:" + std::to_string(port_) + "; root " +
                            files.root + "; }\n}\n");
    child_ = std::make_unique<testing::Child>(
        std::vector<std::string>{"nginx", "-c", dir_ / "nginx.conf", "-p", d}, false);
    // Ready once it answers.
    for (int i = 0; i < 500; ++i) {
      if (testing::run_command({"curl", "-s", "-o", "/dev/null", url() + "/small"}, false).exit_code == 0) {
        ok_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  bool ok() const { return ok_; }
  std::string url() const override { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<pid_t> pids() {
    std::vector<pid_t> v;
    const auto text = testing::read_file(dir_ / "nginx.pid");
    if (!text) return v;
    const pid_t master = static_cast<pid_t>(std::atoi(text->c_str()));
    v.push_back(master);
    for (const pid_t p : qelt_bench::proc_children(master)) v.push_back(p);
    return v;
  }
  int64_t rss_bytes() override {
    int64_t sum = 0;
    for (pid_t p : pids()) sum += qelt_bench::rss_bytes(p);
    return sum;
  }
  int64_t cpu_usec() override {
    int64_t sum = 0;
    for (pid_t p : pids()) sum += qelt_bench::proc_cpu_usec(p);
    return sum;
  }
  int32_t conns() override { return -1; }

 private:
  testing::TempDir dir_;
  int32_t port_ = 0;
  bool ok_ = false;
  std::unique_ptr<testing::Child> child_;
};

class NginxSendfile : public Nginx {
 public:
  explicit NginxSendfile(Files& files) : Nginx(files, true) {}
};

struct WrkResult {
  double requests = 0;
  double seconds = 0;
  bool ok = false;
  std::string output;
};

WrkResult run_wrk(const std::string& url, bool keep_alive, int seconds) {
  std::vector<std::string> args{"wrk", "-t4", "-c64", "-d" + std::to_string(seconds) + "s"};
  if (!keep_alive) args.insert(args.end(), {"-H", "Connection: close"});
  args.push_back(url);
  WrkResult r;
  const auto out = testing::run_command(args, false);
  r.output = out.output;
  const size_t p = out.output.find(" requests in ");
  if (out.exit_code != 0 || p == std::string::npos) return r;
  const size_t b = out.output.rfind('\n', p) + 1;
  r.requests = std::stod(out.output.substr(b, p - b));
  r.seconds = std::stod(out.output.substr(p + 13));  // "3.01s"
  r.ok = out.output.find("Non-2xx") == std::string::npos;
  return r;
}

template <class S>
std::unique_ptr<S> start(benchmark::State& state, Files& files) {
  if (!testing::program_on_path("wrk") || !testing::program_on_path("nginx") || !testing::program_on_path("curl")) {
    state.SkipWithError("wrk, nginx or curl is not installed");
    return nullptr;
  }
  auto s = std::make_unique<S>(files);
  if (!s->ok()) {
    state.SkipWithError("the server did not start");
    return nullptr;
  }
  return s;
}

template <class S>
void BM_http(benchmark::State& state, const char* path, bool keep_alive, bool bytes) {
  Files files;
  auto side = start<S>(state, files);
  if (!side) return;
  double total = 0;
  for (auto _ : state) {
    const WrkResult r = run_wrk(side->url() + path, keep_alive, 3);
    if (!r.ok) {
      state.SkipWithError(("wrk failed: " + r.output).c_str());
      return;
    }
    state.SetIterationTime(r.seconds);
    total += r.requests;
  }
  if (bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(total) * static_cast<int64_t>(files.file.size()));
  } else {
    state.SetItemsProcessed(static_cast<int64_t>(total));
  }
  qelt_bench::set_load1(state);
}

// Processor time of the server per MiB of the 1 MiB file it served to wrk.
template <class S>
void BM_file_cpu(benchmark::State& state) {
  Files files;
  auto side = start<S>(state, files);
  if (!side) return;
  run_wrk(side->url() + "/file", true, 1);  // warm: workers, buffers, the page cache
  for (auto _ : state) {
    const int64_t c0 = side->cpu_usec();
    const WrkResult r = run_wrk(side->url() + "/file", true, 3);
    const int64_t c1 = side->cpu_usec();
    if (!r.ok || r.requests <= 0) {
      state.SkipWithError(("wrk failed: " + r.output).c_str());
      return;
    }
    const double mib = r.requests * static_cast<double>(files.file.size()) / (1 << 20);
    const double usec_per_mib = static_cast<double>(c1 - c0) / mib;
    state.SetIterationTime(usec_per_mib * 1e-9);
    state.counters["cpu_usec_per_MiB"] = usec_per_mib;
    state.counters["MiB_per_s"] = mib / r.seconds;
  }
  qelt_bench::set_load1(state);
}

// Opens kIdleConns connections that send nothing; keeps them while f runs.
template <class F>
bool with_idle_conns(Side& side, const std::string& url, F f) {
  const int32_t port = std::stoi(url.substr(url.rfind(':') + 1));
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 2 * kIdleConns + 300) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 2 * kIdleConns + 300);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<UniqueFd> conns;
  for (int i = 0; i < kIdleConns; ++i) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return false;
    conns.push_back(std::move(fd));
    // The listening backlog is short: let the server catch up now and then.
    if (i % 16 == 15) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Settled: every connection accepted and set up.
  for (int i = 0; i < 3000 && side.conns() >= 0 && side.conns() < kIdleConns; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  f();
  return true;
}

template <class S>
void BM_idle_memory(benchmark::State& state) {
  Files files;
  auto side = start<S>(state, files);
  if (!side) return;
  // Warm: the workers and the first connections' allocations are not per connection.
  run_wrk(side->url() + "/small", false, 1);
  for (auto _ : state) {
    const int64_t before = side->rss_bytes();
    int64_t after = before;
    if (!with_idle_conns(*side, side->url(), [&] { after = side->rss_bytes(); })) {
      state.SkipWithError("could not open the idle connections");
      return;
    }
    state.SetIterationTime(static_cast<double>(after - before) / kIdleConns * 1e-9);
    state.counters["bytes_per_conn"] = static_cast<double>(after - before) / kIdleConns;
  }
  qelt_bench::set_load1(state);
}

template <class S>
void BM_idle_cpu(benchmark::State& state) {
  Files files;
  auto side = start<S>(state, files);
  if (!side) return;
  for (auto _ : state) {
    double usec_per_s = 0;
    if (!with_idle_conns(*side, side->url(), [&] {
          const int64_t c0 = side->cpu_usec();
          const auto t0 = std::chrono::steady_clock::now();
          std::this_thread::sleep_for(std::chrono::seconds(3));
          const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
          usec_per_s = static_cast<double>(side->cpu_usec() - c0) / wall;
        })) {
      state.SkipWithError("could not open the idle connections");
      return;
    }
    state.SetIterationTime(usec_per_s * 1e-9);
    state.counters["cpu_usec_per_s"] = usec_per_s;
  }
  qelt_bench::set_load1(state);
}

void BM_small_keepalive_ours(benchmark::State& s) { BM_http<Ours>(s, "/small", true, false); }
void BM_small_keepalive_nginx(benchmark::State& s) { BM_http<Nginx>(s, "/small", true, false); }
void BM_small_close_ours(benchmark::State& s) { BM_http<Ours>(s, "/small", false, false); }
void BM_small_close_nginx(benchmark::State& s) { BM_http<Nginx>(s, "/small", false, false); }
void BM_file_ours(benchmark::State& s) { BM_http<Ours>(s, "/file", true, true); }
void BM_file_nginx(benchmark::State& s) { BM_http<Nginx>(s, "/file", true, true); }
void BM_file_nginx_sendfile(benchmark::State& s) { BM_http<NginxSendfile>(s, "/file", true, true); }

BENCHMARK(BM_small_keepalive_ours)->Name("http_small_keepalive/ours")->UseManualTime()->Iterations(1);
BENCHMARK(BM_small_keepalive_nginx)->Name("http_small_keepalive/peer_nginx")->UseManualTime()->Iterations(1);
BENCHMARK(BM_small_close_ours)->Name("http_small_close/ours")->UseManualTime()->Iterations(1);
BENCHMARK(BM_small_close_nginx)->Name("http_small_close/peer_nginx")->UseManualTime()->Iterations(1);
BENCHMARK(BM_file_ours)->Name("http_file_1MiB/ours")->UseManualTime()->Iterations(1);
BENCHMARK(BM_file_nginx)->Name("http_file_1MiB/peer_nginx_sendfile_off")->UseManualTime()->Iterations(1);
BENCHMARK(BM_file_nginx_sendfile)->Name("http_file_1MiB/peer_nginx_sendfile_on")->UseManualTime()->Iterations(1);
BENCHMARK(BM_file_cpu<Ours>)->Name("http_file_cpu_usec_per_MiB/ours")->UseManualTime()->Iterations(1);
BENCHMARK(BM_file_cpu<Nginx>)->Name("http_file_cpu_usec_per_MiB/peer_nginx_sendfile_off")->UseManualTime()->Iterations(1);
BENCHMARK(BM_file_cpu<NginxSendfile>)->Name("http_file_cpu_usec_per_MiB/peer_nginx_sendfile_on")->UseManualTime()->Iterations(1);
BENCHMARK(BM_file_cpu<OursMixed>)->Name("http_file_cpu_usec_per_MiB_mixed/ours")->UseManualTime()->Iterations(1);
BENCHMARK(BM_file_cpu<Nginx>)->Name("http_file_cpu_usec_per_MiB_mixed/peer_nginx_sendfile_off")->UseManualTime()->Iterations(1);
BENCHMARK(BM_file_cpu<NginxSendfile>)->Name("http_file_cpu_usec_per_MiB_mixed/peer_nginx_sendfile_on")->UseManualTime()->Iterations(1);
BENCHMARK(BM_file_cpu<OursMixedCopy>)->Name("http_file_cpu_usec_per_MiB_mixed_copy/ours")->UseManualTime()->Iterations(1);
BENCHMARK(BM_file_cpu<Nginx>)->Name("http_file_cpu_usec_per_MiB_mixed_copy/peer_nginx_sendfile_off")->UseManualTime()->Iterations(1);
BENCHMARK(BM_idle_memory<Ours>)->Name("idle_conn_memory_bytes/ours")->UseManualTime()->Iterations(1);
BENCHMARK(BM_idle_memory<Nginx>)->Name("idle_conn_memory_bytes/peer_nginx")->UseManualTime()->Iterations(1);
BENCHMARK(BM_idle_cpu<Ours>)->Name("idle_2000_cpu_usec_per_s/ours")->UseManualTime()->Iterations(1);
BENCHMARK(BM_idle_cpu<Nginx>)->Name("idle_2000_cpu_usec_per_s/peer_nginx")->UseManualTime()->Iterations(1);

}  // namespace
}  // namespace qelt
