// The WebSocket uploader sending a 1 GiB file over loopback to a node ws transfer sink
// (tools/ws_transfer_bench.js), against a node ws client sending the same blocks under the
// same limit to the same sink: MB/s, and the sender's processor seconds per GB beside
// ("cpu_s_per_gb": ours is this process's time, the peer's the node client's). Times run
// from the connect (ours) or the open (node's) to the server's "upload_finished". The size
// can be lowered with QELT_WS_BENCH_MIB.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "client_run.h"
#include "foundation/system/posix_io.h"
#include "http/websocket/yq_http_cli_v3_wsfile.h"
#include "load_average.h"
#include "process_usage.h"
#include "support/temp_tree.h"

namespace {

using namespace qelt;

std::string wsfile_script() {
  const char* src = std::getenv("QELT_SOURCE_DIR");
  return std::string(src && *src ? src : ".") + "/tools/ws_transfer_bench.js";
}

bool wsfile_node_present() {
  // Debian's node modules live there, outside node's own search path.
  ::setenv("NODE_PATH", "/usr/share/nodejs", 0);
  return testing::run_command({"node", "-e", "require('ws')"}).exit_code == 0;
}

int64_t wsfile_size() {
  const char* mib = std::getenv("QELT_WS_BENCH_MIB");
  return (mib && std::atoll(mib) > 0 ? std::atoll(mib) : 1024) << 20;
}

// The file both sides send, made once per process.
const std::string& wsfile_source() {
  static testing::TempDir dir;
  static const std::string path = [] {
    const std::string p = dir / "src.bin";
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + (i >> 12));
    UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    for (int64_t left = wsfile_size(); left > 0; left -= static_cast<int64_t>(block.size())) {
      if (!write_all(fd.get(), block.data(), block.size())) return std::string();
    }
    return p;
  }();
  return path;
}

// A line of the child's output (its port, or a count), or "" after limit_ms.
std::string wsfile_line(int fd, int limit_ms) {
  std::string line;
  char c;
  while (line.size() < 32) {
    pollfd p{fd, POLLIN, 0};
    if (poll_retry(&p, 1, limit_ms) <= 0 || read_some(fd, &c, 1) != 1) return "";
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

// The node sink, started for one row: port() is 0 when it is not there.
class WsfileSink {
 public:
  WsfileSink() : child_({"node", wsfile_script(), "sink"}, false) {
    port_ = std::atoi(wsfile_line(child_.output_fd(), 10'000).c_str());
  }
  int port() const { return port_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }
  // The byte count the sink took in the upload that just ended.
  int64_t got() { return std::atoll(wsfile_line(child_.output_fd(), 10'000).c_str()); }

 private:
  testing::Child child_;
  int port_ = 0;
};

// Why a row cannot run, or "".
std::string wsfile_missing() {
  if (!wsfile_node_present()) return "node ws missing (NODE_PATH=/usr/share/nodejs)";
  if (wsfile_source().empty()) return "no source file";
  return "";
}

void wsfile_report(benchmark::State& st, double cpu_s) {
  const double bytes = static_cast<double>(wsfile_size()) * static_cast<double>(st.iterations());
  st.SetBytesProcessed(static_cast<int64_t>(bytes));
  st.counters["cpu_s_per_gb"] = cpu_s / (bytes / 1e9);
  qelt_bench::set_load1(st);
}

void upload_ours(benchmark::State& st) {
  if (const std::string why = wsfile_missing(); !why.empty()) return st.SkipWithError(why.c_str());
  WsfileSink sink;
  if (sink.port() <= 0) return st.SkipWithError("node sink did not start");
  double cpu_s = 0;
  for (auto _ : st) {
    TYQ_ws_uploader_cli c;
    c.Reset();
    c.set_read_wait_msec(0);  // the loop below waits on what the client names
    c.Http_cmd(TYQ_HTTP_Cli_Request::CreateFromWSConn(sink.url(), "key: k"));
    c.local_sour_fname = ByteString(wsfile_source());
    c.rt.file_sum_size = wsfile_size();
    const int64_t cpu0 = qelt_bench::self_cpu_usec();
    const auto t0 = std::chrono::steady_clock::now();
    c.SetActive(true);
    qelt_bench::run_client(c);
    st.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    cpu_s += static_cast<double>(qelt_bench::self_cpu_usec() - cpu0) / 1e6;
    const int64_t got = sink.got();
    if (c.State() != TYQ_http_client_v3::kStFinished || got != wsfile_size()) {
      return st.SkipWithError("upload did not finish whole");
    }
  }
  wsfile_report(st, cpu_s);
}

void upload_node(benchmark::State& st) {
  if (const std::string why = wsfile_missing(); !why.empty()) return st.SkipWithError(why.c_str());
  WsfileSink sink;
  if (sink.port() <= 0) return st.SkipWithError("node sink did not start");
  double cpu_s = 0;
  for (auto _ : st) {
    testing::Child client({"node", wsfile_script(), "client", sink.url(), wsfile_source()}, false);
    const std::string out = client.read_to_end();
    rusage ru{};
    const int rc = client.wait(&ru);
    cpu_s += static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
             static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    const int64_t got = sink.got();
    if (rc != 0 || std::atof(out.c_str()) <= 0 || got != wsfile_size()) {
      return st.SkipWithError("node client failed");
    }
    // From the open to the server's "upload_finished", as the node client timed it (its
    // start-up left out; ours counts its connect).
    st.SetIterationTime(std::atof(out.c_str()) / 1000.0);
  }
  wsfile_report(st, cpu_s);
}

BENCHMARK(upload_ours)->Name("ws_upload_file/ours")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(upload_node)
    ->Name("ws_upload_file/peer_node_ws")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
