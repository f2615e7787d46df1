// The buffered TCP client against the programs a user would pick for the same job, on
// loopback and in the same run:
//   tcp_download   one connection taking 64 MiB from a local source, against socat
//                  writing the same stream to /dev/null;
//   tls_handshake  full TLS handshakes with openssl s_server, against openssl s_time -new;
//   tls_download   a 32 MiB file over TLS from s_server -WWW (handshake included),
//                  against libcurl in this process (not the curl program's start-up).
// Counter cpu_ms_per_MB: processor time of our owner thread, or of the peer process.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/system/posix_io.h"
#include "net/sockets/yq_cli_socket.h"
#include "net/sockets/yq_socket_basefunc.h"
#include "support/temp_tree.h"
#include "support/tls_peer.h"

namespace {

using qelt::TYQ_super_tcp_socket;
using Clock = std::chrono::steady_clock;

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kDownload = 64 * kMiB;
constexpr int64_t kTlsFile = 32 * kMiB;

double thread_cpu_s() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A peer program run to its end: wall time, its processor time and its output.
struct Run {
  double wall_s = 0;
  double cpu_s = 0;
  int exit_code = -1;
  std::string output;
};

Run run_program(const std::vector<std::string>& args) {
  Run r;
  const auto t0 = Clock::now();
  qelt::testing::Child child(args);
  if (!child.started()) return r;
  r.output = child.read_to_end();
  rusage ru{};
  r.exit_code = child.wait(&ru);
  r.wall_s = seconds_since(t0);
  r.cpu_s = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  return r;
}

// Reads and drops a long-running peer's output, so it never blocks on a full pipe.
class Drain {
 public:
  explicit Drain(int fd) : th_([fd] {
      char buf[4096];
      while (qelt::read_some(fd, buf, sizeof buf) > 0) {
      }
    }) {}
  ~Drain() { th_.join(); }

 private:
  std::thread th_;
};

// A loopback source: every connection gets `bytes` bytes, then the source closes it.
class Source {
 public:
  explicit Source(int64_t bytes) : bytes_(bytes), lfd_(qelt::sock_new_tcp()) {
    qelt::sock_listen_host(lfd_.get(), "127.0.0.1", 0);
    port_ = qelt::sock_local_port(lfd_.get());
    th_ = std::thread([this] { serve(); });
  }
  ~Source() {
    stop_ = true;
    ::shutdown(lfd_.get(), SHUT_RDWR);
    th_.join();
  }
  int32_t port() const { return port_; }

 private:
  void serve() {
    std::vector<char> block(1 << 18, 'x');
    while (!stop_) {
      qelt::UniqueFd c(qelt::sock_accept(lfd_.get()));
      if (!c) break;
      for (int64_t left = bytes_; left > 0;) {
        const auto n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
        if (!qelt::write_all(c.get(), block.data(), n)) break;
        left -= static_cast<int64_t>(n);
      }
    }
  }
  int64_t bytes_;
  qelt::UniqueFd lfd_;
  int32_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// Steps the client until the peer has closed; the bytes that arrived.
int64_t take_until_closed(TYQ_super_tcp_socket& s) {
  int64_t got = 0;
  s.events.onData_Event = [&](qelt::TObject*, qelt::Tfifo_Mem_stream& b) {
    got += b.DataLength();
    b.Reset(false);
    return true;
  };
  s.SetActive(true);
  const auto end = Clock::now() + std::chrono::seconds(120);
  while (s.Active() && s.Socket_Connect_Status() != qelt::TYQ_tcp_Socket_base::kStateFailed &&
         Clock::now() < end)
    s.check_execute(false);
  got += s.DataIn_Recv_Buffer_Size();
  s.Clear_Recv_buf();
  return got;
}

void tcp_download_ours(benchmark::State& st) {
  Source src(kDownload);
  double cpu = 0;
  for (auto _ : st) {
    TYQ_super_tcp_socket s;
    s.set_Server_host("127.0.0.1:" + std::to_string(src.port()));
    const double c0 = thread_cpu_s();
    const auto t0 = Clock::now();
    const int64_t got = take_until_closed(s);
    st.SetIterationTime(seconds_since(t0));
    cpu += thread_cpu_s() - c0;
    if (got != kDownload) return st.SkipWithError("short download");
  }
  st.SetBytesProcessed(st.iterations() * kDownload);
  st.counters["cpu_ms_per_MB"] = cpu * 1e3 / static_cast<double>(st.iterations() * (kDownload / kMiB));
}

void tcp_download_socat(benchmark::State& st) {
  if (!qelt::testing::tool_available({"socat", "-V"})) return st.SkipWithError("socat not installed");
  Source src(kDownload);
  double cpu = 0;
  for (auto _ : st) {
    Run r = run_program({"socat", "-u", "TCP4:127.0.0.1:" + std::to_string(src.port()), "OPEN:/dev/null"});
    if (r.exit_code != 0) return st.SkipWithError(("socat failed: " + r.output).c_str());
    st.SetIterationTime(r.wall_s);
    cpu += r.cpu_s;
  }
  st.SetBytesProcessed(st.iterations() * kDownload);
  st.counters["cpu_ms_per_MB"] = cpu * 1e3 / static_cast<double>(st.iterations() * (kDownload / kMiB));
}

// The test PKI and one s_server for the TLS rows.
struct TlsSetup {
  qelt::testing::TempDir dir;
  std::unique_ptr<qelt::testing::Child> server;
  std::unique_ptr<Drain> drain;
  int port = 0;
  std::string error;

  // With a body size, s_server serves files (-WWW) from the folder that holds body.bin.
  explicit TlsSetup(int64_t body_bytes = 0) {
    if (!qelt::testing::tool_available({"openssl", "version"})) {
      error = "no openssl tool";
      return;
    }
    error = qelt::testing::make_test_pki(dir);
    if (!error.empty()) return;
    std::vector<std::string> extra;
    const auto cwd = std::filesystem::current_path();
    if (body_bytes > 0) {
      qelt::testing::write_file(dir / "body.bin", std::string(static_cast<size_t>(body_bytes), 'b'));
      extra.push_back("-WWW");
      std::filesystem::current_path(dir.path());  // the server's working folder
    } else {
      extra.push_back("-www");  // answers requests itself; reads nothing from its input
    }
    port = qelt::testing::start_s_server(server, dir, "srv", extra);
    std::filesystem::current_path(cwd);
    if (port == 0) {
      error = "s_server did not start";
      return;
    }
    drain = std::make_unique<Drain>(server->output_fd());
  }
  ~TlsSetup() {
    server.reset();  // ends s_server, which ends the drain's reads
    drain.reset();
  }
};

void tls_handshake_ours(benchmark::State& st) {
  TlsSetup tls;
  if (!tls.error.empty()) return st.SkipWithError(tls.error.c_str());
  TYQ_super_tcp_socket s;
  // No verification, as s_time does none: the same handshake work on both sides.
  s.SetSSLMode(qelt::create_default_ssl_handler("localhost", false));
  s.set_Server_host("127.0.0.1:" + std::to_string(tls.port));
  int64_t done = 0;
  for (auto _ : st) {
    s.SetActive(true);
    while (s.Active() && !s.Connected() &&
           s.Socket_Connect_Status() != qelt::TYQ_tcp_Socket_base::kStateFailed)
      s.check_execute(false);
    if (!s.Connected()) return st.SkipWithError("handshake failed");
    s.SetActive(false);
    ++done;
  }
  st.SetItemsProcessed(done);
}

void tls_handshake_s_time(benchmark::State& st) {
  TlsSetup tls;
  if (!tls.error.empty()) return st.SkipWithError(tls.error.c_str());
  int64_t done = 0;
  for (auto _ : st) {
    Run r = run_program({"openssl", "s_time", "-connect", "127.0.0.1:" + std::to_string(tls.port), "-new",
                         "-time", "3"});
    // "N connections in T.TTs; ..." (T: its processor time). It reports real time only in
    // whole seconds, so the wall time of the run stands for it.
    long n = 0;
    const auto at = r.output.find(" connections in ");
    const auto line = at == std::string::npos ? std::string::npos : r.output.rfind('\n', at);
    if (at == std::string::npos ||
        std::sscanf(r.output.c_str() + (line == std::string::npos ? 0 : line + 1), "%ld connections", &n) != 1)
      return st.SkipWithError(("s_time: " + r.output).c_str());
    const double t = r.wall_s;
    st.SetIterationTime(t);
    done += n;
  }
  st.SetItemsProcessed(done);
}

void tls_download_ours(benchmark::State& st) {
  TlsSetup tls(kTlsFile);
  if (!tls.error.empty()) return st.SkipWithError(tls.error.c_str());
  qelt::testing::ScopedEnv trust("SSL_CERT_FILE", (tls.dir / "ca.pem").c_str());
  double cpu = 0;
  for (auto _ : st) {
    TYQ_super_tcp_socket s;
    s.SetSSLMode(qelt::create_default_ssl_handler("localhost", true));
    s.set_Server_host("127.0.0.1:" + std::to_string(tls.port));
    bool sent = false;
    s.events.Connected_event = [&](qelt::TObject*) {
      sent = s.WriteStrln("GET /body.bin HTTP/1.0\r\n") > 0;
    };
    const double c0 = thread_cpu_s();
    const auto t0 = Clock::now();
    const int64_t got = take_until_closed(s);
    st.SetIterationTime(seconds_since(t0));
    cpu += thread_cpu_s() - c0;
    if (!sent || got < kTlsFile) return st.SkipWithError("short TLS download");
  }
  st.SetBytesProcessed(st.iterations() * kTlsFile);
  st.counters["cpu_ms_per_MB"] = cpu * 1e3 / static_cast<double>(st.iterations() * (kTlsFile / kMiB));
}

// libcurl in this process, as a program would use it: one easy handle per download (a new
// connection and handshake, as ours makes), the body counted and dropped by the write
// callback. Processor time is this thread's, as for ours.
size_t count_curl_body(char*, size_t size, size_t n, void* user) {
  *static_cast<int64_t*>(user) += static_cast<int64_t>(size * n);
  return size * n;
}

void tls_download_libcurl(benchmark::State& st) {
  TlsSetup tls(kTlsFile);
  if (!tls.error.empty()) return st.SkipWithError(tls.error.c_str());
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string port = std::to_string(tls.port);
  const std::string url = "https://localhost:" + port + "/body.bin";
  const std::string ca = tls.dir / "ca.pem";
  curl_slist* resolve = curl_slist_append(nullptr, ("localhost:" + port + ":127.0.0.1").c_str());
  double cpu = 0;
  std::string failure;
  for (auto _ : st) {
    CURL* h = curl_easy_init();
    int64_t got = 0;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, count_curl_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &got);
    const double c0 = thread_cpu_s();
    const auto t0 = Clock::now();
    const CURLcode rc = curl_easy_perform(h);
    st.SetIterationTime(seconds_since(t0));
    cpu += thread_cpu_s() - c0;
    curl_easy_cleanup(h);
    if (rc != CURLE_OK || got < kTlsFile) {
      failure = std::string("libcurl: ") + curl_easy_strerror(rc);
      break;
    }
  }
  curl_slist_free_all(resolve);
  if (!failure.empty()) return st.SkipWithError(failure.c_str());
  st.SetBytesProcessed(st.iterations() * kTlsFile);
  st.counters["cpu_ms_per_MB"] = cpu * 1e3 / static_cast<double>(st.iterations() * (kTlsFile / kMiB));
}

}  // namespace

BENCHMARK(tcp_download_ours)->Name("tcp_download_64MiB/ours")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(tcp_download_socat)->Name("tcp_download_64MiB/peer_socat")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(tls_handshake_ours)->Name("tls_handshake/ours")->Unit(benchmark::kMicrosecond)->MinTime(3.0);
BENCHMARK(tls_handshake_s_time)->Name("tls_handshake/peer_s_time")->UseManualTime()->Iterations(1);
BENCHMARK(tls_download_ours)->Name("tls_download_32MiB/ours")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(tls_download_libcurl)->Name("tls_download_32MiB/peer_libcurl")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
