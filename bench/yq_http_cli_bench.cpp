// The older HTTP clients against what a user would pick, on loopback and in the same run:
//   get_text          200 HttpGetText calls for a 1 KiB file from nginx (one worker), each
//                     a new client and connection, against libcurl with a fresh handle each;
//   multipart_100m    a 100 MiB file posted as a multipart form by the queued client
//                     (which builds the whole body in memory first) to nginx, which reads
//                     and drops it, against `curl -F data=@file` to the same place.
// Counter peak_rss_MB: how far the resident size rose during the run (ours: this
// process's high-water mark, reset first, less its size before; curl: its maximum
// resident size, from GNU time).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "http/yq_http_cli.h"
#include "load_average.h"
#include "net/yq_idle_wait.h"
#include "support/nginx_peer.h"
#include "support/temp_tree.h"

namespace {

using namespace qelt;
using Clock = std::chrono::steady_clock;

constexpr int64_t kUpload = int64_t{100} << 20;
constexpr int kGets = 200;

struct Site {
  testing::TempDir dir;
  std::unique_ptr<testing::NginxPeer> nginx;
  bool ok = false;
  Site() {
    nginx = std::make_unique<testing::NginxPeer>(
        "client_max_body_size 0;\nlocation /up { return 200 \"ok\"; }");
    if (!nginx->ok()) return;
    nginx->put("small", std::string(1024, 's'));
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 + 7);
    std::ofstream f(dir / "up.bin", std::ios::binary);
    for (int64_t i = 0; i < kUpload >> 20; ++i) f.write(block.data(), static_cast<std::streamsize>(block.size()));
    ok = f.good();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(nginx->port()) + path;
  }
};

// Destroyed at exit, which stops nginx and removes its folder.
Site& site() {
  static Site s;
  return s;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// kB from a line of /proc/self/status.
int64_t status_kb(const std::string& key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1));
  }
  return 0;
}

void get_text_ours(benchmark::State& st) {
  if (!site().ok) return st.SkipWithError("nginx missing");
  const std::string url = site().url("/small");
  for (auto _ : st) {
    for (int i = 0; i < kGets; ++i) {
      if (HttpGetText(url, 10).size() != 1024) return st.SkipWithError("bad answer");
    }
  }
  st.SetItemsProcessed(st.iterations() * kGets);
  qelt_bench::set_load1(st);
}

size_t get_sink(char*, size_t size, size_t n, void* user) {
  *static_cast<int64_t*>(user) += static_cast<int64_t>(size * n);
  return size * n;
}

void get_text_libcurl(benchmark::State& st) {
  if (!site().ok) return st.SkipWithError("nginx missing");
  const std::string url = site().url("/small");
  for (auto _ : st) {
    for (int i = 0; i < kGets; ++i) {
      CURL* h = curl_easy_init();
      int64_t got = 0;
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, get_sink);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &got);
      const CURLcode rc = curl_easy_perform(h);
      curl_easy_cleanup(h);
      if (rc != CURLE_OK || got != 1024) return st.SkipWithError("libcurl failed");
    }
  }
  st.SetItemsProcessed(st.iterations() * kGets);
  qelt_bench::set_load1(st);
}

void multipart_ours(benchmark::State& st) {
  if (!site().ok) return st.SkipWithError("nginx missing");
  double peak_mb = 0;
  for (auto _ : st) {
    {
      std::ofstream clear("/proc/self/clear_refs");
      clear << "5";  // resets the high-water mark to the current size
    }
    const int64_t base = status_kb("VmRSS");
    const auto t0 = Clock::now();
    TYQ_Async_HTTP_Cli c;
    int32_t code = 0;
    bool ended = false;
    c.on_http_conn_error = [&](TYQ_Async_HTTP_Cli*, int32_t) { ended = true; };
    if (!c.httpPostFile_multi_part(site().url("/up"), ByteString(site().dir / "up.bin"), "",
                                   [&](TYQ_Async_HTTP_Cli*, void*, int32_t k, int64_t, const ByteString&,
                                       const ByteString&) {
                                     code = k;
                                     ended = true;
                                   })) {
      return st.SkipWithError("file not read");
    }
    TIdle_Wait w;
    while (!ended) {
      w.Reset();
      c.Execute();
      if (ended) break;
      c.Idle_Prepare(w);
      w.Wait(1000);
    }
    st.SetIterationTime(seconds_since(t0));
    if (code != 200) return st.SkipWithError("upload failed");
    peak_mb = std::max(peak_mb, static_cast<double>(status_kb("VmHWM") - base) / 1024.0);
  }
  st.SetBytesProcessed(st.iterations() * kUpload);
  st.counters["peak_rss_MB"] = peak_mb;
  qelt_bench::set_load1(st);
}

void multipart_curl(benchmark::State& st) {
  if (!site().ok) return st.SkipWithError("nginx missing");
  double peak_mb = 0;
  for (auto _ : st) {
    const auto t0 = Clock::now();
    // GNU time reports curl's own maximum resident size (a spawned child's rusage would
    // carry this process's size from before the exec).
    testing::Child child({"/usr/bin/time", "-f", "\nmaxrss_kb=%M", "curl", "-s", "-o", "/dev/null", "-w",
                          "%{http_code}", "-F", "data=@" + site().dir / "up.bin" + ";type=application/octet-stream",
                          site().url("/up")});
    const std::string out = child.read_to_end();
    const int rc = child.wait();
    st.SetIterationTime(seconds_since(t0));
    const size_t at = out.find("maxrss_kb=");
    if (rc != 0 || out.rfind("200", 0) != 0 || at == std::string::npos) return st.SkipWithError("curl failed");
    peak_mb = std::max(peak_mb, static_cast<double>(std::stoll(out.substr(at + 10))) / 1024.0);
  }
  st.SetBytesProcessed(st.iterations() * kUpload);
  st.counters["peak_rss_MB"] = peak_mb;
  qelt_bench::set_load1(st);
}

BENCHMARK(get_text_ours)->Name("get_text/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(get_text_libcurl)->Name("get_text/peer_libcurl")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(multipart_ours)->Name("multipart_100m/ours")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(multipart_curl)
    ->Name("multipart_100m/peer_curl")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
