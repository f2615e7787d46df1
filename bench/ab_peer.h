// ab (apache2-utils) as the client of the HTTP server benchmarks, and the wait for a
// server's port.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>

#include "foundation/posix_io.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace qelt_bench {

// Requests per second from ab's report of n requests, 50 at once, a new connection each;
// 0 when it failed or any request failed.
inline double ab_requests_per_s(const std::string& url, int n) {
  const qelt::testing::CommandResult r =
      qelt::testing::run_command({"ab", "-q", "-c", "50", "-n", std::to_string(n), url}, false);
  const size_t at = r.output.find("Requests per second:");
  const size_t failed = r.output.find("Failed requests:");
  if (r.exit_code != 0 || at == std::string::npos) return 0;
  if (failed != std::string::npos && std::atoi(r.output.c_str() + failed + 16) != 0) return 0;
  return std::atof(r.output.c_str() + at + 20);
}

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

}  // namespace qelt_bench
