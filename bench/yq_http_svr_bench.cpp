// The older HTTP server against nginx, each driven by the same client in the same run:
// - small static files (2,000 bytes, from the cached file) per second, ab -c 50, every
//   request on a new connection (the server closes each one; nginx with
//   keepalive_timeout 0), nginx with one worker per core;
// - with QELT_HTTP_BIG set: a 1 GiB file fetched ranged ("Range: bytes=0-", so it is
//   streamed from the file) by curl, MB/s, nginx with sendfile as a user would run it and
//   ours with SIGPIPE ignored, as the program runs it (so it may use sendfile too).
#include <benchmark/benchmark.h>

#include <fcntl.h>

#include <cstdlib>
#include <string>

#include "foundation/system/posix_io.h"
#include "http/server/yq_http_svr.h"
#include "ab_peer.h"
#include "load_average.h"
#include "support/pipe_signal.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace {

using namespace qelt;

constexpr int kAbRequests = 20'000;
constexpr int64_t kBig = int64_t{1} << 30;

using qelt_bench::port_open;

// The files both servers serve: index.html (2,000 bytes) and, when asked, big (1 GiB).
struct Files {
  explicit Files(bool big) {
    testing::write_file(dir / "index.html", std::string(2000, 'x'));
    if (big) {
      UniqueFd fd(::open((dir / "big").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      std::string block(1 << 20, 'r');
      for (int i = 0; i < 1024; ++i) write_all(fd.get(), block.data(), block.size());
    }
  }
  testing::TempDir dir;
};

// Our server on a free port serving the folder; null when it did not start.
struct Ours {
  explicit Ours(const std::string& root) : pipe_signal(true) {
    svr.Bind_IP = "127.0.0.1";
    svr.http_Events.OnExec = [root](TYQ_http_svr_conn*, THttp_Request& rq, Thttp_Response& rs) {
      const ByteString path = TYQ_HTTP_Base::document_path(root, rq.Document.view());
      if (path.empty()) {
        rs.Response404("refused");
      } else {
        rs.SmartSendFile(path, &rq.Range);
      }
    };
    port = testing::free_loopback_port();
    svr.SetListen_port(port);
    svr.SetActive(true);
  }
  ~Ours() { svr.SetActive(false); }
  // As the program runs: SIGPIPE ignored, so files may go out through sendfile.
  testing::PipeSignal pipe_signal;
  TYQ_http_svr svr;
  int port = 0;
};

void small_files_ours(benchmark::State& st) {
  if (!testing::program_on_path("ab")) return st.SkipWithError("ab missing");
  Files f(false);
  Ours ours(f.dir.path());
  if (!ours.svr.Active() || !port_open(ours.port)) return st.SkipWithError("no server");
  qelt_bench::ab_loop(st, "http://127.0.0.1:" + std::to_string(ours.port) + "/index.html", kAbRequests);
}

void small_files_nginx(benchmark::State& st) {
  if (!testing::program_on_path("ab") || !testing::program_on_path("nginx")) return st.SkipWithError("missing");
  Files f(false);
  qelt_bench::NginxSite nginx(f.dir.path());
  if (!nginx.ok) return st.SkipWithError("nginx did not start");
  qelt_bench::ab_loop(st, nginx.url("/index.html"), kAbRequests);
}

BENCHMARK(small_files_ours)->Name("ab_c50_small_file/ours")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(small_files_nginx)
    ->Name("ab_c50_small_file/peer_nginx")
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

bool svr_big_wanted(benchmark::State& st) {
  if (std::getenv("QELT_HTTP_BIG")) return true;
  st.SkipWithError("set QELT_HTTP_BIG to run");
  return false;
}

void svr_curl_big(benchmark::State& st, const std::string& url) {
  for (auto _ : st) {
    const testing::CommandResult r =
        testing::run_command({"curl", "-s", "-r", "0-", "-o", "/dev/null", "-w", "%{size_download}", url}, false);
    if (r.exit_code != 0 || std::atoll(r.output.c_str()) != kBig) return st.SkipWithError("curl failed");
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kBig);
  qelt_bench::set_load1(st);
}

void ranged_big_ours(benchmark::State& st) {
  if (!svr_big_wanted(st)) return;
  Files f(true);
  Ours ours(f.dir.path());
  if (!ours.svr.Active() || !port_open(ours.port)) return st.SkipWithError("no server");
  svr_curl_big(st, "http://127.0.0.1:" + std::to_string(ours.port) + "/big");
}

void ranged_big_nginx(benchmark::State& st) {
  if (!svr_big_wanted(st) || !testing::program_on_path("nginx")) return;
  Files f(true);
  qelt_bench::NginxSite nginx(f.dir.path());
  if (!nginx.ok) return st.SkipWithError("nginx did not start");
  svr_curl_big(st, nginx.url("/big"));
}

BENCHMARK(ranged_big_ours)->Name("ranged_1gib_to_curl/ours")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ranged_big_nginx)
    ->Name("ranged_1gib_to_curl/peer_nginx")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
