// The request pool and the thin clients against what a user would pick, on loopback and
// in the same run:
//   default_pool_gets  1,000 GETs of a 1 KiB file from nginx through Default_Pool, 50 in
//                      flight (each answer queues the next), against `ab -n 1000 -c 50`;
//                      counter cpu_us_per_req: processor time of this process (the
//                      pool's loop; the waiting main thread adds next to nothing), or of
//                      the ab process, per request;
//   get_to_file_1g     a 1 GiB file from nginx into a file by HttpGetToFile, against
//                      `curl -s -o FILE`;
//   https_gets         100 https GETs of a 1 KiB file from nginx (test CA, TLS 1.3), a
//                      new client and connection each (TYQ_New_HTTP_Cli::http_Get),
//                      against libcurl with a fresh handle each. Neither side resumes a
//                      session: our sessions are never cached, and libcurl keeps its
//                      session cache (and its trust store cache) in the handle.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/client/yq_http_cli_v3_ssl.h"
#include "http/client/yq_http_new_cli.h"
#include "ab_peer.h"
#include "foundation/system/posix_io.h"
#include "load_average.h"
#include "support/nginx_peer.h"
#include "support/temp_tree.h"
#include "support/tls_peer.h"

namespace {

using namespace qelt;
using Clock = std::chrono::steady_clock;

constexpr int64_t kBig = int64_t{1} << 30;
constexpr int kGets = 1000;
constexpr int kInFlight = 50;
constexpr int kHttpsGets = 100;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// User and system time of this process (RUSAGE_SELF) or of its waited-for children.
double rusage_s(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void set_cpu_per_req(benchmark::State& st, double cpu_s, int per_iteration) {
  st.counters["cpu_us_per_req"] = cpu_s * 1e6 / (static_cast<double>(st.iterations()) * per_iteration);
}

struct Site {
  testing::TempDir pki, out;
  std::unique_ptr<testing::ScopedEnv> trust;
  std::unique_ptr<testing::NginxPeer> nginx;
  bool ok = false;
  Site() {
    if (!testing::make_test_pki(pki).empty()) return;
    // A certificate of the test CA for the address the URLs name.
    testing::write_file(pki / "ip.cnf", "subjectAltName=IP:127.0.0.1\n");
    if (testing::run_command({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                              "-keyout", pki / "ip.key", "-out", pki / "ip.csr", "-subj", "/CN=127.0.0.1"})
                .exit_code != 0 ||
        testing::run_command({"openssl", "x509", "-req", "-in", pki / "ip.csr", "-CA", pki / "ca.pem", "-CAkey",
                              pki / "ca.key", "-CAcreateserial", "-out", pki / "ip.pem", "-days", "2", "-extfile",
                              pki / "ip.cnf"})
                .exit_code != 0) {
      return;
    }
    trust = std::make_unique<testing::ScopedEnv>("SSL_CERT_FILE", (pki / "ca.pem").c_str());
    install_ssl_handler_provider();
    // nginx 1.22 offers up to TLS 1.2 unless told otherwise; both clients speak 1.3 (the
    // same version and cipher, X25519, no resumption on either side), as they would with
    // a current server.
    nginx = std::make_unique<testing::NginxPeer>(
        "ssl_protocols TLSv1.2 TLSv1.3;", std::vector<testing::NginxTlsSite>{{"", pki / "ip.pem", pki / "ip.key"}});
    if (!nginx->ok()) return;
    nginx->put("small", std::string(1024, 's'));
    nginx->put("big", "");
    ok = ::truncate((nginx->root() + "/big").c_str(), kBig) == 0;
    // Read once here, so that whichever download row runs first does not pay for putting
    // the file's gigabyte into the page cache (nginx's first read of it took seconds).
    if (ok) {
      UniqueFd fd(::open((nginx->root() + "/big").c_str(), O_RDONLY | O_CLOEXEC));
      std::vector<char> buf(size_t{1} << 20);
      while (fd && ::read(fd.get(), buf.data(), buf.size()) > 0) {
      }
    }
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(nginx->port()) + path; }
  std::string tls_url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(nginx->tls_port()) + path;
  }
};

// Destroyed at exit, which stops nginx and removes its folders.
Site& site() {
  static Site s;
  return s;
}

void default_pool_gets_ours(benchmark::State& st) {
  if (!site().ok) return st.SkipWithError("nginx or openssl missing");
  std::shared_ptr<TYQ_HTTP_Cli_Pool_new> pool = TYQ_HTTP_Cli_Pool_new::Default_Pool();
  const std::string url = site().url("/small");
  const double cpu0 = rusage_s(RUSAGE_SELF);
  for (auto _ : st) {
    std::mutex m;
    std::condition_variable cv;
    int issued = 0, done = 0, good = 0;
    std::function<void()> next;
    // Each answer (on the pool's loop) queues the next request.
    auto answer = [&](int32_t code, const ByteString&, const ByteString& body) {
      std::lock_guard g(m);
      ++done;
      if (code == 200 && body.size() == 1024) ++good;
      if (issued < kGets) {
        ++issued;
        next();
      }
      if (done == kGets) cv.notify_one();
    };
    next = [&] { pool->Start_Request("get", url, "", "", answer); };
    const auto t0 = Clock::now();
    {
      std::lock_guard g(m);
      for (; issued < kInFlight; ++issued) next();
    }
    std::unique_lock lk(m);
    if (!cv.wait_for(lk, std::chrono::seconds(120), [&] { return done == kGets; })) {
      return st.SkipWithError("answers missing");
    }
    if (good != kGets) return st.SkipWithError("bad answers");
    st.SetIterationTime(seconds_since(t0));
  }
  set_cpu_per_req(st, rusage_s(RUSAGE_SELF) - cpu0, kGets);
  st.SetItemsProcessed(st.iterations() * kGets);
  qelt_bench::set_load1(st);
}

void default_pool_gets_ab(benchmark::State& st) {
  if (!site().ok) return st.SkipWithError("nginx or openssl missing");
  if (!testing::program_on_path("ab")) return st.SkipWithError("ab missing (apache2-utils)");
  static_assert(kInFlight == 50, "ab_requests_per_s runs 50 at once");
  const double cpu0 = rusage_s(RUSAGE_CHILDREN);
  for (auto _ : st) {
    const double per_s = qelt_bench::ab_requests_per_s(site().url("/small"), kGets);
    if (per_s <= 0) return st.SkipWithError("ab failed");
    st.SetIterationTime(kGets / per_s);
  }
  set_cpu_per_req(st, rusage_s(RUSAGE_CHILDREN) - cpu0, kGets);
  st.SetItemsProcessed(st.iterations() * kGets);
  qelt_bench::set_load1(st);
}

void get_to_file_ours(benchmark::State& st) {
  if (!site().ok) return st.SkipWithError("nginx or openssl missing");
  const std::string save = site().out / "ours.bin";
  for (auto _ : st) {
    ::unlink(save.c_str());
    const auto t0 = Clock::now();
    TYQ_Async_HTTP_Cli_new c;
    if (c.HttpGetToFile(site().url("/big"), "", ByteString(save), nullptr) != 1) {
      return st.SkipWithError("download failed");
    }
    st.SetIterationTime(seconds_since(t0));
    struct stat sb{};
    if (::stat(save.c_str(), &sb) != 0 || sb.st_size != kBig) return st.SkipWithError("short file");
  }
  ::unlink(save.c_str());
  st.SetBytesProcessed(st.iterations() * kBig);
  qelt_bench::set_load1(st);
}

void get_to_file_curl(benchmark::State& st) {
  if (!site().ok) return st.SkipWithError("nginx or openssl missing");
  const std::string save = site().out / "curl.bin";
  for (auto _ : st) {
    ::unlink(save.c_str());
    const auto t0 = Clock::now();
    if (testing::run_command({"curl", "-s", "-o", save, site().url("/big")}).exit_code != 0) {
      return st.SkipWithError("curl failed");
    }
    st.SetIterationTime(seconds_since(t0));
  }
  ::unlink(save.c_str());
  st.SetBytesProcessed(st.iterations() * kBig);
  qelt_bench::set_load1(st);
}

void https_gets_ours(benchmark::State& st) {
  if (!site().ok) return st.SkipWithError("nginx or openssl missing");
  const std::string url = site().tls_url("/small");
  for (auto _ : st) {
    for (int i = 0; i < kHttpsGets; ++i) {
      if (TYQ_New_HTTP_Cli::http_Get(url, "").size() != 1024) return st.SkipWithError("bad answer");
    }
  }
  st.SetItemsProcessed(st.iterations() * kHttpsGets);
  qelt_bench::set_load1(st);
}

size_t https_sink(char*, size_t size, size_t n, void* user) {
  *static_cast<int64_t*>(user) += static_cast<int64_t>(size * n);
  return size * n;
}

void https_gets_libcurl(benchmark::State& st) {
  if (!site().ok) return st.SkipWithError("nginx or openssl missing");
  const std::string url = site().tls_url("/small");
  const std::string ca = site().pki / "ca.pem";
  for (auto _ : st) {
    for (int i = 0; i < kHttpsGets; ++i) {
      CURL* h = curl_easy_init();
      int64_t got = 0;
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
      curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, https_sink);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &got);
      const CURLcode rc = curl_easy_perform(h);
      curl_easy_cleanup(h);
      if (rc != CURLE_OK || got != 1024) return st.SkipWithError("libcurl failed");
    }
  }
  st.SetItemsProcessed(st.iterations() * kHttpsGets);
  qelt_bench::set_load1(st);
}

}  // namespace

BENCHMARK(default_pool_gets_ours)->Name("default_pool_gets/ours")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(default_pool_gets_ab)->Name("default_pool_gets/peer_ab")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(get_to_file_ours)->Name("get_to_file_1g/ours")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(get_to_file_curl)->Name("get_to_file_1g/peer_curl")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(https_gets_ours)->Name("https_gets/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(https_gets_libcurl)->Name("https_gets/peer_libcurl")->UseRealTime()->Unit(benchmark::kMillisecond);
