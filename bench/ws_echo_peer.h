// The node ws peers of the WebSocket echo benchmarks (tools/ws_echo_bench.js on Debian's
// node-ws): an echo server, and node's own client sending one message at a time.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "load_average.h"
#include "process_usage.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"

namespace qelt_bench {

inline std::string ws_echo_script() {
  const char* src = std::getenv("QELT_SOURCE_DIR");
  return std::string(src && *src ? src : ".") + "/tools/ws_echo_bench.js";
}

inline bool node_ws_present() {
  // Debian's node modules live there, outside node's own search path.
  ::setenv("NODE_PATH", "/usr/share/nodejs", 0);
  return qelt::testing::run_command({"node", "-e", "require('ws')"}).exit_code == 0;
}

// Messages a row echoes: fewer of the large ones.
inline int ws_echo_count(int64_t size) { return size > 1024 ? 2'000 : 20'000; }

inline void set_echo_rate(benchmark::State& st, int n, double seconds) {
  st.counters["echo_per_s"] = static_cast<double>(n) * static_cast<double>(st.iterations()) / seconds;
  set_load1(st);
}

// A node ws echo server on a free 127.0.0.1 port; port 0 when it did not start. Stopped
// with the object.
struct NodeWsEchoServer {
  std::unique_ptr<qelt::testing::Child> child;
  int port = 0;
  NodeWsEchoServer() {
    if (!node_ws_present()) return;
    child = std::make_unique<qelt::testing::Child>(std::vector<std::string>{"node", ws_echo_script(), "server"}, false);
    port = std::atoi(qelt::testing::read_n(child->output_fd(), 6, 10'000).c_str());
  }
};

// Node ws's client echoing messages of the row's size through url, one at a time.
inline void node_ws_client_echoes(benchmark::State& st, const std::string& url) {
  const int64_t size = st.range(0);
  const int n = ws_echo_count(size);
  double ms = 0;
  for (auto _ : st) {
    const qelt::testing::CommandResult r = qelt::testing::run_command(
        {"node", ws_echo_script(), "client", url, std::to_string(n), std::to_string(size)}, false);
    const double t = std::atof(r.output.c_str());
    if (r.exit_code != 0 || t <= 0) return st.SkipWithError("node client failed");
    ms += t;
  }
  set_echo_rate(st, n, ms / 1000.0);
}

// The same, also giving the median and 99th percentile round trip (microseconds, the
// mean of the runs' figures) as counters p50_us and p99_us.
inline void node_ws_client_round_trips(benchmark::State& st, const std::string& url) {
  const int64_t size = st.range(0);
  const int n = ws_echo_count(size);
  double ms = 0, p50 = 0, p99 = 0;
  const SelfUsage usage = SelfUsage::now();
  const int64_t client_cpu0 = children_cpu_usec();
  for (auto _ : st) {
    const qelt::testing::CommandResult r = qelt::testing::run_command(
        {"node", ws_echo_script(), "client", url, std::to_string(n), std::to_string(size)}, false);
    std::istringstream in(r.output);
    double t = 0, a = 0, b = 0;
    in >> t >> a >> b;
    if (r.exit_code != 0 || t <= 0) return st.SkipWithError("node client failed");
    ms += t;
    p50 += a;
    p99 += b;
  }
  set_echo_rate(st, n, ms / 1000.0);
  // This process (a relay, when the row has one) and the node client, per echo.
  const int64_t echoes = st.iterations() * n;
  set_self_usage(st, usage, echoes);
  st.counters["client_cpu_us_per_op"] =
      static_cast<double>(children_cpu_usec() - client_cpu0) / static_cast<double>(std::max<int64_t>(1, echoes));
  st.counters["p50_us"] = p50 / static_cast<double>(st.iterations());
  st.counters["p99_us"] = p99 / static_cast<double>(st.iterations());
}

}  // namespace qelt_bench
