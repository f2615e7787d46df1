// The older HTTP clients against what a user would pick, on loopback and in the same run:
//   get_text          200 HttpGetText calls for a 1 KiB file from nginx (one worker), each
//                     a new client and connection, against libcurl with a fresh handle each;
//   multipart_100m    a 100 MiB file posted as a multipart form by the queued client
//                     (which builds the whole body in memory first) against
//                     `curl -F data=@file`, both to a sink in this program that reads the
//                     whole body before it answers (nginx answers such a POST at once, and
//                     a client that hears the answer may stop sending: that timed no upload
//                     at all). Counter build_ms: our time until the request is queued;
//   post_file_100m    the same file as the whole body of a POST by the polled client,
//                     which reads it piece by piece as its socket takes them, against
//                     `curl -X POST -T file`, which streams it too, to the same sink.
// Counter peak_rss_MB: how far the resident size rose during the run (ours: this
// process's high-water mark, reset first, less its size before; curl: its maximum
// resident size, from GNU time).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/client/yq_http_cli.h"
#include "http/client/yq_http_cli_v3.h"
#include "client_run.h"
#include "load_average.h"
#include "net/sockets/yq_idle_wait.h"
#include "support/nginx_peer.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"

namespace {

using namespace qelt;
using Clock = std::chrono::steady_clock;

constexpr int64_t kUpload = int64_t{100} << 20;
constexpr int kGets = 200;

// One connection at a time on 127.0.0.1: the request head, "100 Continue" when asked, the
// body by its Content-Length read into one small buffer and dropped, then "200" and the
// close. Counts the body bytes it read.
class BodySink {
 public:
  BodySink() {
    sockaddr_in a{};
    fd_ = testing::bind_loopback(SOCK_STREAM, a);
    if (fd_ < 0 || ::listen(fd_, 16) != 0) return;
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] { run(); });
  }
  ~BodySink() {
    stop_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (th_.joinable()) th_.join();
    close_fd(fd_);
  }
  int port() const { return port_; }
  int64_t last_body() const { return last_body_; }

 private:
  void run() {
    std::vector<char> buf(256 * 1024);
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR) continue;
        return;
      }
      serve(c, buf);
      close_fd(c);
    }
  }
  void serve(int c, std::vector<char>& buf) {
    std::string head;
    size_t end = std::string::npos;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t r = read_some(c, buf.data(), 4096);
      if (r <= 0) return;
      head.append(buf.data(), static_cast<size_t>(r));
    }
    std::string lower = head.substr(0, end);
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const size_t cl = lower.find("content-length:");
    int64_t want = cl == std::string::npos ? 0 : std::stoll(lower.substr(cl + 15));
    if (lower.find("expect: 100-continue") != std::string::npos) {
      const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
      write_all(c, cont.data(), cont.size());
    }
    int64_t got = static_cast<int64_t>(head.size() - end - 4);
    while (got < want) {
      const ssize_t r = read_some(c, buf.data(), static_cast<size_t>(std::min<int64_t>(want - got, buf.size())));
      if (r <= 0) break;
      got += r;
    }
    last_body_ = got;
    if (got < want) return;
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    write_all(c, ok.data(), ok.size());
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> last_body_{0};
  std::thread th_;
};

struct Site {
  testing::TempDir dir;
  std::unique_ptr<testing::NginxPeer> nginx;
  BodySink sink;
  bool ok = false;
  Site() {
    nginx = std::make_unique<testing::NginxPeer>();
    if (!nginx->ok() || sink.port() == 0) return;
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
  std::string sink_url() const { return "http://127.0.0.1:" + std::to_string(sink.port()) + "/up"; }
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
  double peak_mb = 0, build_s = 0;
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
    if (!c.httpPostFile_multi_part(site().sink_url(), ByteString(site().dir / "up.bin"), "",
                                   [&](TYQ_Async_HTTP_Cli*, void*, int32_t k, int64_t, const ByteString&,
                                       const ByteString&) {
                                     code = k;
                                     ended = true;
                                   })) {
      return st.SkipWithError("file not read");
    }
    build_s += seconds_since(t0);
    TIdle_Wait w;
    while (!ended) {
      w.Reset();
      c.Execute();
      if (ended) break;
      c.Idle_Prepare(w);
      w.Wait(1000);
    }
    st.SetIterationTime(seconds_since(t0));
    if (code != 200 || site().sink.last_body() < kUpload) return st.SkipWithError("upload failed");
    peak_mb = std::max(peak_mb, static_cast<double>(status_kb("VmHWM") - base) / 1024.0);
  }
  st.SetBytesProcessed(st.iterations() * kUpload);
  st.counters["peak_rss_MB"] = peak_mb;
  st.counters["build_ms"] = build_s * 1000 / static_cast<double>(st.iterations());
  qelt_bench::set_load1(st);
}

// curl with the arguments that say what to upload, to the sink.
void curl_upload(benchmark::State& st, const std::vector<std::string>& upload) {
  if (!site().ok) return st.SkipWithError("nginx missing");
  double peak_mb = 0;
  for (auto _ : st) {
    const auto t0 = Clock::now();
    // GNU time reports curl's own maximum resident size (a spawned child's rusage would
    // carry this process's size from before the exec).
    std::vector<std::string> args{"/usr/bin/time", "-f", "\nmaxrss_kb=%M", "curl", "-s", "-o", "/dev/null", "-w",
                                  "%{http_code}"};
    args.insert(args.end(), upload.begin(), upload.end());
    args.push_back(site().sink_url());
    testing::Child child(args);
    const std::string out = child.read_to_end();
    const int rc = child.wait();
    st.SetIterationTime(seconds_since(t0));
    const size_t at = out.find("maxrss_kb=");
    if (rc != 0 || out.rfind("200", 0) != 0 || at == std::string::npos || site().sink.last_body() < kUpload) {
      return st.SkipWithError("curl failed");
    }
    peak_mb = std::max(peak_mb, static_cast<double>(std::stoll(out.substr(at + 10))) / 1024.0);
  }
  st.SetBytesProcessed(st.iterations() * kUpload);
  st.counters["peak_rss_MB"] = peak_mb;
  qelt_bench::set_load1(st);
}

void multipart_curl(benchmark::State& st) {
  curl_upload(st, {"-F", "data=@" + site().dir / "up.bin" + ";type=application/octet-stream"});
}

void post_file_ours(benchmark::State& st) {
  if (!site().ok) return st.SkipWithError("nginx missing");
  for (auto _ : st) {
    const auto t0 = Clock::now();
    TYQ_http_client_v3 c;
    c.set_read_wait_msec(0);
    auto rq = TYQ_HTTP_Cli_Request::CreateFromUrlPost(site().sink_url(), "", "");
    if (!rq->set_post_file(ByteString(site().dir / "up.bin"), 0)) return st.SkipWithError("file not read");
    int32_t code = 0;
    rq->func_http_ret_ex = [&](int32_t k, const ByteString&) { code = k; };
    c.Http_cmd(std::move(rq));
    c.SetActive(true);
    qelt_bench::run_client(c);
    st.SetIterationTime(seconds_since(t0));
    if (code != 200 || site().sink.last_body() < kUpload) {
      return st.SkipWithError("upload failed");
    }
  }
  st.SetBytesProcessed(st.iterations() * kUpload);
  qelt_bench::set_load1(st);
}

void post_file_curl(benchmark::State& st) {
  curl_upload(st, {"-X", "POST", "-T", site().dir / "up.bin", "-H", "Content-Type: application/octet-stream"});
}

BENCHMARK(get_text_ours)->Name("get_text/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(get_text_libcurl)->Name("get_text/peer_libcurl")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(multipart_ours)->Name("multipart_100m/ours")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(multipart_curl)
    ->Name("multipart_100m/peer_curl")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(post_file_ours)->Name("post_file_100m/ours")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(post_file_curl)
    ->Name("post_file_100m/peer_curl")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
