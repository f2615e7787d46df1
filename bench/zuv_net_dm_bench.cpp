// The service data module's start against nginx on the same folder, each timed from
// nothing to the first 200 of the start page (one GET on a new connection, retried until
// it answers 200):
// - ours: the module made in a home folder whose data area holds the page (folders,
//   configuration, client id), its web server started and given the data area as root;
// - nginx: the program started with one worker on that data area.
// Rows carry the resident memory of what serves the page: for ours the growth of this
// process while one module runs (read it from a run of that row alone in a fresh process:
// later repetitions reuse the memory the first one took), for nginx its master and worker
// together.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/module/zuv_net_dm.h"
#include "foundation/system/os_funcs.h"
#include "foundation/system/posix_io.h"
#include "load_average.h"
#include "process_usage.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"

namespace {

using namespace qelt;
using Clock = std::chrono::steady_clock;

// One GET of the page on a new connection: whether it answered 200.
bool start_page_ok(int port, const std::string& page) {
  const int fd = testing::connect_loopback(port);
  if (fd < 0) return false;
  UniqueFd owned(fd);
  const std::string rq = "GET /" + page + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                         "\r\nConnection: close\r\n\r\n";
  if (!write_all(fd, rq.data(), rq.size())) return false;
  const std::string head = testing::read_n(fd, 12, 5'000);
  return head == "HTTP/1.1 200";
}

// Until the page answers 200 (at most 10 s): false when it never did.
bool first_200(int port, const std::string& page) {
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (!start_page_ok(port, page)) {
    if (Clock::now() > end) return false;
  }
  return true;
}

// HOME points at a folder whose data area holds the start page (XDG_DATA_HOME unset, so
// the area is the home's .local/share/qelt/); both put back at the end.
struct BenchHome {
  BenchHome() {
    if (const char* h = std::getenv("HOME")) old = h;
    if (const char* x = std::getenv("XDG_DATA_HOME")) old_data = x;
    ::setenv("HOME", dir.path().c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    data = dir.path() + "/.local/share/" + std::string(app_word) + "/";
    testing::write_file(data + "index.htm", std::string(4096, 'p'));
    testing::write_file(data + "cuuid.inf", "1a2b3c4d5e6f");
  }
  ~BenchHome() {
    if (old) ::setenv("HOME", old->c_str(), 1);
    if (old_data) ::setenv("XDG_DATA_HOME", old_data->c_str(), 1);
  }
  testing::TempDir dir;
  std::string data;
  std::optional<std::string> old;
  std::optional<std::string> old_data;
};

void start_to_first_200_ours(benchmark::State& st) {
  BenchHome home;
  const int64_t rss_before = qelt_bench::rss_bytes();
  int64_t rss_up = 0;
  for (auto _ : st) {
    const auto t0 = Clock::now();
    auto dm = std::make_unique<TIYM_NET_DM>();
    dm->start_web_svr();
    dm->set_web_svr_root_path(ByteString());
    const std::string origin = dm->trusted_origin().str();
    const int port = std::atoi(origin.c_str() + origin.rfind(':') + 1);
    if (!first_200(port, "index.htm")) return st.SkipWithError("no 200");
    st.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    rss_up = qelt_bench::rss_bytes();
  }
  st.counters["rss_kb"] = static_cast<double>(rss_up - rss_before) / 1024.0;
  qelt_bench::set_load1(st);
}

// The pids of a process's children (its nginx worker).
std::vector<pid_t> child_pids(pid_t pid) {
  std::vector<pid_t> out;
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t c = 0;
  while (f >> c) out.push_back(c);
  return out;
}

void start_to_first_200_nginx(benchmark::State& st) {
  if (!testing::program_on_path("nginx")) return st.SkipWithError("nginx missing");
  BenchHome home;
  testing::TempDir run;
  const std::string d = run.path();
  int64_t rss = 0;
  for (auto _ : st) {
    const int port = testing::free_loopback_port();
    testing::write_file(run / "nginx.conf",
                        "worker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
                            "/error.log;\ndaemon off;\n" + (::geteuid() == 0 ? "user root;\n" : "") +
                            "events { worker_connections 1024; }\nhttp {\n access_log off;\n sendfile on;\n"
                            " keepalive_timeout 0;\n client_body_temp_path " + d + "/b;\n proxy_temp_path " + d +
                            "/p;\n fastcgi_temp_path " + d + "/f;\n uwsgi_temp_path " + d + "/u;\n scgi_temp_path " +
                            d + "/s;\n server { listen 127.0.0.1:" + std::to_string(port) + "; root " + home.data +
                            "; index index.htm; }\n}\n");
    const auto t0 = Clock::now();
    testing::Child nginx({"nginx", "-c", run / "nginx.conf", "-p", d}, false);
    if (!first_200(port, "index.htm")) return st.SkipWithError("no 200");
    st.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    rss = qelt_bench::rss_bytes(nginx.pid());
    for (pid_t w : child_pids(nginx.pid())) rss += qelt_bench::rss_bytes(w);
  }
  st.counters["rss_kb"] = static_cast<double>(rss) / 1024.0;
  qelt_bench::set_load1(st);
}

}  // namespace

BENCHMARK(start_to_first_200_ours)
    ->Name("start_to_first_200/ours")
    ->UseManualTime()
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(start_to_first_200_nginx)
    ->Name("start_to_first_200/peer_nginx")
    ->UseManualTime()
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);
