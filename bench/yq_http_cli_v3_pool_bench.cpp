// The client worker pool and its downloader against what a user would pick, on loopback
// and in the same run:
//   pool_gets_w3, pool_gets_w16  1,000 GETs of a 1 KiB file from nginx through the pool
//                                (3 or 16 workers, at most 15 running), against
//                                `ab -n 1000 -c 15`;
//   download_1g                  a 1 GiB file from nginx into a file through the pool's
//                                downloader, against `curl -s -o FILE`; counter peak_MiB
//                                (ours: the process's peak resident size during the
//                                download, the peak reset at its start; curl: its maximum
//                                resident size);
//   idle_ws                      a pool holding one idle WebSocket (python3-websockets
//                                server): counter cpu_pct, the process's processor time in
//                                per cent of one core over 3 s (no peer).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/client/yq_http_cli_v3.h"
#include "load_average.h"
#include "process_usage.h"
#include "support/nginx_peer.h"
#include "support/temp_tree.h"
#include "support/tls_peer.h"

namespace {

using namespace qelt;
using Clock = std::chrono::steady_clock;

// Measures a worker pool on many small GETs, on one large download to disk and while it holds an
// idle WebSocket. The GET and download runs share one nginx, started on first use, with the ab and
// curl runs. Pool results arrive in callbacks, so the benchmark thread shares its counters with
// them under a mutex and sleeps until the last result or a time limit. Iteration times are set by
// hand, which keeps later checks out of them.
constexpr int64_t kBig = int64_t{1} << 30;
constexpr int kGets = 1000;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// ok turns true only once nginx runs and the big file has its full length. Benchmarks that use the
// site test it before calling url(), which needs nginx.
struct Site {
  std::unique_ptr<testing::NginxPeer> nginx;
  testing::TempDir out;
  bool ok = false;
  Site() {
    nginx = std::make_unique<testing::NginxPeer>();
    if (!nginx->ok()) return;
    nginx->put("small", std::string(1024, 's'));
    nginx->put("big", "");
    // The empty file has to exist before truncate can lengthen it. The added gigabyte is a hole
    // that reads as zeros, so nothing has to be written first.
    ok = ::truncate((nginx->root() + "/big").c_str(), kBig) == 0;
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(nginx->port()) + path; }
};

// Destroyed at exit, which stops nginx and removes its folder.
Site& site() {
  static Site s;
  return s;
}

void pool_gets(benchmark::State& st, int workers) {
  if (!site().ok) return st.SkipWithError("nginx missing");
  // Created outside the loop, so later iterations reuse the same pool, and its set-up is not in
  // the iteration time.
  auto pool = TYQ_HTTP_Cli_pool_v3::Create();
  pool->SetMaxThreadCount(workers);
  // The same ceiling as ab's -c 15, whatever the worker count.
  pool->SetMaxTaskExecCount(15);
  const std::string url = site().url("/small");
  const auto usage = qelt_bench::SelfUsage::now();
  for (auto _ : st) {
    std::mutex m;
    std::condition_variable cv;
    int done = 0, good = 0;
    // Taken before the first add, so queueing the 1,000 requests is part of the measured time.
    const auto t0 = Clock::now();
    for (int i = 0; i < kGets; ++i) {
      pool->add_http_get(url, [&](int32_t code, const ByteString& body) {
        std::lock_guard g(m);
        // Every answer counts here, failed ones too, so a bad answer ends in the good check below
        // and not in a 120 s wait.
        ++done;
        if (code == 200 && body.size() == 1024) ++good;
        // Notifying with the lock still held keeps the waiter from leaving the iteration, and
        // destroying cv, before this call returns.
        if (done == kGets) cv.notify_one();
      });
    }
    std::unique_lock lk(m);
    // The predicate is tested before sleeping, so answers that all came in before this point are
    // not missed.
    if (!cv.wait_for(lk, std::chrono::seconds(120), [&] { return done == kGets; })) {
      return st.SkipWithError("answers missing");
    }
    if (good != kGets) return st.SkipWithError("bad answers");
    st.SetIterationTime(seconds_since(t0));
  }
  qelt_bench::set_self_usage(st, usage, st.iterations() * kGets);
  st.SetItemsProcessed(st.iterations() * kGets);
  qelt_bench::set_load1(st);
}

void pool_gets_ab(benchmark::State& st) {
  if (!site().ok) return st.SkipWithError("nginx missing");
  if (!testing::program_on_path("ab")) return st.SkipWithError("ab missing (apache2-utils)");
  const int64_t cpu0 = qelt_bench::children_cpu_usec();
  for (auto _ : st) {
    // The time includes starting ab and collecting its report.
    const auto t0 = Clock::now();
    const auto r = testing::run_command({"ab", "-q", "-n", std::to_string(kGets), "-c", "15", site().url("/small")});
    // The search text must match ab's column spacing exactly; any other layout is taken as a
    // failed run.
    if (r.exit_code != 0 || r.output.find("Failed requests:        0") == std::string::npos) {
      return st.SkipWithError("ab failed");
    }
    st.SetIterationTime(seconds_since(t0));
  }
  // ab's own processor time: it is the client here, as the pool is in ours.
  st.counters["cpu_us_per_op"] = static_cast<double>(qelt_bench::children_cpu_usec() - cpu0) /
                                 static_cast<double>(std::max<int64_t>(1, st.iterations() * kGets));
  st.SetItemsProcessed(st.iterations() * kGets);
  qelt_bench::set_load1(st);
}

void pool_gets_w3(benchmark::State& st) { pool_gets(st, 3); }
void pool_gets_w16(benchmark::State& st) { pool_gets(st, 16); }

// Starts a new peak resident size of this process (Linux: clear_refs 5).
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
// Finds the VmHWM line, cuts off its six-character label and lets stoll skip the blanks and stop
// before the unit. The figure is in KiB, so 2048 gives 2,097,152 bytes. Without such a line the
// result is 0, which leaves the caller's maximum as it was.
int64_t peak_rss() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

void download_ours(benchmark::State& st) {
  if (!site().ok) return st.SkipWithError("nginx missing");
  auto pool = TYQ_HTTP_Cli_pool_v3::Create();
  const std::string save = site().out / "ours.bin";
  int64_t peak = 0;
  for (auto _ : st) {
    ::unlink(save.c_str());
    std::mutex m;
    std::condition_variable cv;
    // 0 means not ended yet; the callback stores the final event here under the lock.
    int end_ev = 0;
    // Done before the clock starts and again for each iteration, so memory peaks of earlier
    // benchmarks in this process don't count.
    reset_peak_rss();
    const auto t0 = Clock::now();
    pool->add_http_down_file(site().url("/big"), "", ByteString(save), "b",
                             [&](TYQ_HTTP_Cli_Request*, int32_t ev, const ByteString&) {
                               // Lower events pass without waking the waiter. From 103 up the
                               // download is over, and only 103 itself is accepted as success
                               // below.
                               if (ev < 103) return;
                               std::lock_guard g(m);
                               end_ev = ev;
                               cv.notify_one();
                             },
                             false);
    std::unique_lock lk(m);
    if (!cv.wait_for(lk, std::chrono::seconds(300), [&] { return end_ev != 0; })) return st.SkipWithError("timeout");
    if (end_ev != 103) return st.SkipWithError("download failed");
    st.SetIterationTime(seconds_since(t0));
    peak = std::max(peak, peak_rss());
    struct stat sb{};
    // The success event alone is not enough: the file must also hold exactly 1,073,741,824 bytes.
    if (::stat(save.c_str(), &sb) != 0 || sb.st_size != kBig) return st.SkipWithError("short file");
  }
  ::unlink(save.c_str());
  st.SetBytesProcessed(st.iterations() * kBig);
  st.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
  qelt_bench::set_load1(st);
}

void download_curl(benchmark::State& st) {
  if (!site().ok) return st.SkipWithError("nginx missing");
  const std::string save = site().out / "curl.bin";
  int64_t peak = 0;
  for (auto _ : st) {
    ::unlink(save.c_str());
    const auto t0 = Clock::now();
    testing::Child child({"curl", "-s", "-o", save, site().url("/big")});
    (void)child.read_to_end();
    // Filled by wait for this one child, so the peak is curl's own and not that of the benchmark
    // process.
    rusage ru{};
    if (child.wait(&ru) != 0) return st.SkipWithError("curl failed");
    st.SetIterationTime(seconds_since(t0));
    // Linux gives ru_maxrss in KiB, hence the factor to bytes.
    peak = std::max<int64_t>(peak, ru.ru_maxrss * 1024);
  }
  ::unlink(save.c_str());
  st.SetBytesProcessed(st.iterations() * kBig);
  st.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
  qelt_bench::set_load1(st);
}

void idle_ws(benchmark::State& st) {
  // Probes the same interpreter that runs the server below, so a missing module skips the
  // benchmark with a clear message.
  if (testing::run_command({"/usr/bin/python3", "-c", "import websockets"}).exit_code != 0) {
    return st.SkipWithError("python3-websockets missing");
  }
  // Unset and empty both fall back to the current directory.
  const char* src = std::getenv("QELT_SOURCE_DIR");
  // Declared before the pool, so on return the pool is destroyed first, while the server process
  // object still exists.
  testing::Child server({"/usr/bin/python3", std::string(src && *src ? src : ".") + "/tests/http/data/ws_v3_server.py"});
  const int port = testing::read_port_after(server, "");
  if (port <= 0) return st.SkipWithError("no server");
  auto pool = TYQ_HTTP_Cli_pool_v3::Create();
  std::atomic<bool> open{false};
  pool->add_ws_conn("ws://127.0.0.1:" + std::to_string(port) + "/", "", "idle",
                    [&](TYQ_HTTP_Cli_Request*, int32_t ev, const ByteString&, uint8_t*, int32_t) {
                      if (ev == 15) open = true;
                    });
  // Waiting for the upgrade keeps the cost of connecting out of the idle window.
  if (!qelt_bench::wait_until([&] { return open.load(); }, std::chrono::seconds(20))) {
    return st.SkipWithError("no upgrade");
  }
  double pct = 0;
  for (auto _ : st) {
    const int64_t c0 = qelt_bench::self_cpu_usec();
    const auto t0 = Clock::now();
    // The window the pool is left alone in.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double wall = seconds_since(t0);
    // Microseconds to seconds, over the measured wall time: 15,000 us in 3 s gives 0.5. The whole
    // process is counted, including this sleeping thread.
    pct = static_cast<double>(qelt_bench::self_cpu_usec() - c0) / 1e6 / wall * 100;
    st.SetIterationTime(wall);
  }
  st.counters["cpu_pct"] = pct;
  qelt_bench::set_load1(st);
}

}  // namespace

BENCHMARK(pool_gets_w3)->Name("pool_gets_w3/ours")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(pool_gets_ab)->Name("pool_gets_w3/peer_ab")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(pool_gets_w16)->Name("pool_gets_w16/ours")->UseManualTime()->Unit(benchmark::kMillisecond);
// The same ab run as in the w3 row, since ab is given no worker count.
BENCHMARK(pool_gets_ab)->Name("pool_gets_w16/peer_ab")->UseManualTime()->Unit(benchmark::kMillisecond);
// A fixed count limits each run to two transfers of 1 GiB.
BENCHMARK(download_ours)->Name("download_1g/ours")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(download_curl)->Name("download_1g/peer_curl")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
// One window is enough; pct keeps only the last iteration's value, so more would not be averaged.
BENCHMARK(idle_ws)->Name("idle_ws_cpu/ours")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
