// ab (apache2-utils) as the client of the HTTP server benchmarks, the wait for a
// server's port, and nginx serving a folder as the peer server.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "foundation/system/posix_io.h"
#include "load_average.h"
#include "support/stress.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace qelt_bench {

// What ab reports of n requests, concurrency at once, a new connection each: requests per
// second (0 when ab failed or any request failed) and the 99th percentile of a request's
// time in ms (-1 when not reported).
struct AbResult {
  double rps = 0;
  double p99_ms = -1;
};

inline AbResult ab_run(const std::string& url, int n, int concurrency) {
  const qelt::testing::CommandResult r = qelt::testing::run_command(
      {"ab", "-q", "-c", std::to_string(concurrency), "-n", std::to_string(n), url}, false);
  AbResult out;
  const size_t at = r.output.find("Requests per second:");
  const size_t failed = r.output.find("Failed requests:");
  if (r.exit_code != 0 || at == std::string::npos) return out;
  if (failed != std::string::npos && std::atoi(r.output.c_str() + failed + 16) != 0) return out;
  out.rps = std::atof(r.output.c_str() + at + 20);
  const size_t p99 = r.output.find(" 99% ");
  if (p99 != std::string::npos) out.p99_ms = std::atof(r.output.c_str() + p99 + 5);
  return out;
}

// Requests per second from ab's report of n requests, 50 at once, a new connection each;
// 0 when it failed or any request failed.
inline double ab_requests_per_s(const std::string& url, int n) { return ab_run(url, n, 50).rps; }

// Whether 127.0.0.1:port takes connections within 10 s.
inline bool port_open(int port) {
  return qelt::testing::wait_for(
      [&] {
        const int fd = qelt::testing::connect_loopback(port);
        if (fd < 0) return false;
        qelt::close_fd(fd);
        return true;
      },
      std::chrono::seconds(10));
}

// Runs ab over url once an iteration; the row carries the mean requests per second and the
// load average.
inline void ab_loop(benchmark::State& st, const std::string& url, int n) {
  double sum = 0;
  for (auto _ : st) {
    const double rps = ab_requests_per_s(url, n);
    if (rps <= 0) return st.SkipWithError("ab failed");
    sum += rps;
  }
  st.counters["req_per_s"] = sum / static_cast<double>(st.iterations());
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * n);
  set_load1(st);
}

// nginx on a free 127.0.0.1 port serving the folder root as a user would run it: one worker
// per core, sendfile on, no keep-alive (every request on a new connection).
struct NginxSite {
  explicit NginxSite(const std::string& root) {
    port = qelt::testing::free_loopback_port();
    const std::string d = dir.path();
    qelt::testing::write_file(
        dir / "nginx.conf",
        "worker_processes " + std::to_string(qelt::testing::cores_available()) + ";\npid " + d + "/nginx.pid;\nerror_log " + d +
            "/error.log;\ndaemon off;\nuser root;\nevents { worker_connections 1024; }\nhttp {\n"
            " access_log off;\n sendfile on;\n keepalive_timeout 0;\n client_body_temp_path " + d +
            "/b;\n proxy_temp_path " + d + "/p;\n fastcgi_temp_path " + d + "/f;\n uwsgi_temp_path " + d +
            "/u;\n scgi_temp_path " + d + "/s;\n server { listen 127.0.0.1:" + std::to_string(port) +
            "; root " + root + "; }\n}\n");
    child = std::make_unique<qelt::testing::Child>(
        std::vector<std::string>{"nginx", "-c", dir / "nginx.conf", "-p", d}, false);
    ok = port_open(port);
  }
  std::string url(const std::string& path) const {
    std::string u = "http://127.0.0.1:";
    return u.append(std::to_string(port)).append(path);
  }
  qelt::testing::TempDir dir;
  int port = 0;
  bool ok = false;
  std::unique_ptr<qelt::testing::Child> child;
};

}  // namespace qelt_bench
