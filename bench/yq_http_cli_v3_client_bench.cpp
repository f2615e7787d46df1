// The polled HTTP client against what a user would pick for the same transfer, on
// loopback and in the same run:
//   download_1g       1 GiB from nginx (one worker), body drained as it comes, against
//                     `curl -s -o /dev/null`;
//   download_tls_1g   the same over TLS (test CA made by the openssl tool), against curl
//                     with that CA;
//   small_gets        200 GETs of a 1 KiB file, each on a new connection, against libcurl
//                     with a fresh handle and reuse forbidden;
//   small_posts       200 POSTs of a 1,000-byte body to a location nginx answers "ok", each
//                     on a new connection, against libcurl the same way (no Expect);
//   kcp_goodput_*     32 MiB from our mixed server over KCP through a UDP relay with 0 or
//                     2 % loss each way, against the same download over TCP (direct);
//   ws_echo           echoes per second of 125-byte and 64 KiB binary messages, one at a
//                     time, from a node ws echo server (tools/ws_echo_bench.js), against
//                     node ws's own client talking to the same server.
// Counter cpu_ms_per_GB: processor time of our stepping thread, or of the curl process.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "client_run.h"
#include "http/client/yq_http_cli_v3.h"
#include "load_average.h"
#include "ws_echo_peer.h"
#include "net/sockets/yq_idle_wait.h"
#include "net/sockets/yq_openssl_socket.h"
#include "net/servers/yq_svr_socket_v3.h"
#include "support/mix_http_conn.h"
#include "support/nginx_peer.h"
#include "support/temp_tree.h"
#include "support/tls_peer.h"
#include "support/udp_relay.h"

namespace {

using namespace qelt;
using Clock = std::chrono::steady_clock;

constexpr int64_t kBig = int64_t{1} << 30;

double thread_cpu_s() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// One nginx for the process: a plain and a TLS port, a sparse 1 GiB file and a small one.
struct Site {
  testing::TempDir pki;
  std::unique_ptr<testing::NginxPeer> nginx;
  bool ok = false;
  Site() {
    if (!testing::tool_available({"openssl", "version"}) || !testing::make_test_pki(pki).empty()) return;
    nginx = std::make_unique<testing::NginxPeer>(
        "location = /sink { return 200 \"ok\"; }", std::vector<testing::NginxTlsSite>{{"", pki / "srv.pem", pki / "srv.key"}});
    if (!nginx->ok()) return;
    nginx->put("small", std::string(1024, 's'));
    nginx->put("big", "");
    // Sparse: nginx sends it from the page cache without our writing a gigabyte first.
    ok = ::truncate((nginx->root() + "/big").c_str(), kBig) == 0;
  }
};

// Destroyed at exit, which stops nginx and removes its folder.
Site& site() {
  static Site s;
  return s;
}

// Runs one GET to its end on this thread, draining the body at every arrival; bytes taken.
int64_t our_get(const std::string& url) {
  TYQ_http_client_v3 cl;
  cl.set_read_wait_msec(0);  // this loop waits on what the client names
  auto r = TYQ_HTTP_Cli_Request::CreateFromUrlGet(url, "");
  int64_t got = 0;
  bool ok = false;
  r->func_http_conn_event = [&](TYQ_HTTP_Cli_Request*, int32_t ev, const ByteString&) {
    if (ev == 12 && cl.Response) {
      got += cl.Response->body().DataLength();
      cl.Response->body().Reset(false);
    }
  };
  r->func_http_ret_ex = [&](int32_t code, const ByteString&) { ok = code == 200; };
  cl.Http_cmd(std::move(r));
  cl.SetActive(true);
  qelt_bench::run_client(cl);
  return ok ? got : -1;
}

struct CurlRun {
  double wall_s = 0, cpu_s = 0;
  int exit_code = -1;
};

CurlRun run_curl(const std::vector<std::string>& args) {
  CurlRun r;
  const auto t0 = Clock::now();
  testing::Child child(args);
  if (!child.started()) return r;
  (void)child.read_to_end();
  rusage ru{};
  r.exit_code = child.wait(&ru);
  r.wall_s = seconds_since(t0);
  r.cpu_s = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  return r;
}

void set_cpu_per_gb(benchmark::State& st, double cpu, int64_t bytes_each) {
  st.counters["cpu_ms_per_GB"] =
      cpu * 1e3 / (static_cast<double>(st.iterations()) * static_cast<double>(bytes_each) / 1e9);
  qelt_bench::set_load1(st);
}

std::string plain_url(const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(site().nginx->port()) + path;
}

void download_ours(benchmark::State& st) {
  if (!site().ok) return st.SkipWithError("nginx or openssl missing");
  double cpu = 0;
  for (auto _ : st) {
    const double c0 = thread_cpu_s();
    const auto t0 = Clock::now();
    if (our_get(plain_url("/big")) != kBig) return st.SkipWithError("short download");
    st.SetIterationTime(seconds_since(t0));
    cpu += thread_cpu_s() - c0;
  }
  st.SetBytesProcessed(st.iterations() * kBig);
  set_cpu_per_gb(st, cpu, kBig);
}

void download_curl(benchmark::State& st) {
  if (!site().ok) return st.SkipWithError("nginx or openssl missing");
  double cpu = 0;
  for (auto _ : st) {
    const CurlRun r = run_curl({"curl", "-s", "-o", "/dev/null", plain_url("/big")});
    if (r.exit_code != 0) return st.SkipWithError("curl failed");
    st.SetIterationTime(r.wall_s);
    cpu += r.cpu_s;
  }
  st.SetBytesProcessed(st.iterations() * kBig);
  set_cpu_per_gb(st, cpu, kBig);
}

void download_tls_ours(benchmark::State& st) {
  if (!site().ok) return st.SkipWithError("nginx or openssl missing");
  testing::ScopedEnv trust("SSL_CERT_FILE", (site().pki / "ca.pem").c_str());
  // The certificate names localhost; the URL keeps 127.0.0.1, so the creator checks that name.
  set_ssl_handler_creator([](std::string_view, bool verify) { return create_default_ssl_handler("localhost", verify); });
  const std::string url = "https://127.0.0.1:" + std::to_string(site().nginx->tls_port()) + "/big";
  double cpu = 0;
  for (auto _ : st) {
    const double c0 = thread_cpu_s();
    const auto t0 = Clock::now();
    if (our_get(url) != kBig) return st.SkipWithError("short download");
    st.SetIterationTime(seconds_since(t0));
    cpu += thread_cpu_s() - c0;
  }
  set_ssl_handler_creator(nullptr);
  st.SetBytesProcessed(st.iterations() * kBig);
  set_cpu_per_gb(st, cpu, kBig);
}

void download_tls_curl(benchmark::State& st) {
  if (!site().ok) return st.SkipWithError("nginx or openssl missing");
  const std::string port = std::to_string(site().nginx->tls_port());
  double cpu = 0;
  for (auto _ : st) {
    const CurlRun r = run_curl({"curl", "-s", "-o", "/dev/null", "--cacert", site().pki / "ca.pem", "--resolve",
                                "localhost:" + port + ":127.0.0.1", "https://localhost:" + port + "/big"});
    if (r.exit_code != 0) return st.SkipWithError("curl failed");
    st.SetIterationTime(r.wall_s);
    cpu += r.cpu_s;
  }
  st.SetBytesProcessed(st.iterations() * kBig);
  set_cpu_per_gb(st, cpu, kBig);
}

constexpr int kSmallGets = 200;

void small_gets_ours(benchmark::State& st) {
  if (!site().ok) return st.SkipWithError("nginx or openssl missing");
  const std::string url = plain_url("/small");
  for (auto _ : st) {
    for (int i = 0; i < kSmallGets; ++i) {
      if (our_get(url) != 1024) return st.SkipWithError("bad answer");
    }
  }
  st.SetItemsProcessed(st.iterations() * kSmallGets);
  qelt_bench::set_load1(st);
}

size_t small_sink(char*, size_t size, size_t n, void* user) {
  *static_cast<int64_t*>(user) += static_cast<int64_t>(size * n);
  return size * n;
}

// One request as a program using libcurl makes it: a fresh handle, a new connection and
// none kept; a POST of body when one is given. Whether the answer had `expect` bytes.
bool libcurl_once(const std::string& url, const std::string* body, curl_slist* head, int64_t expect) {
  CURL* h = curl_easy_init();
  int64_t got = 0;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  if (body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  if (head) curl_easy_setopt(h, CURLOPT_HTTPHEADER, head);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, small_sink);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &got);
  const CURLcode rc = curl_easy_perform(h);
  curl_easy_cleanup(h);
  return rc == CURLE_OK && got == expect;
}

void small_gets_libcurl(benchmark::State& st) {
  if (!site().ok) return st.SkipWithError("nginx or openssl missing");
  const std::string url = plain_url("/small");
  for (auto _ : st) {
    for (int i = 0; i < kSmallGets; ++i) {
      if (!libcurl_once(url, nullptr, nullptr, 1024)) return st.SkipWithError("libcurl failed");
    }
  }
  st.SetItemsProcessed(st.iterations() * kSmallGets);
  qelt_bench::set_load1(st);
}

constexpr int kSmallPosts = 200;
const std::string kPostBody(1000, 'q');

// Runs one POST of body to its end on this thread; whether it was answered "ok".
bool our_post(const std::string& url) {
  TYQ_http_client_v3 cl;
  cl.set_read_wait_msec(0);
  auto r = TYQ_HTTP_Cli_Request::CreateFromUrlPost(url, kPostBody, "Content-Type: application/octet-stream");
  bool ok = false;
  r->func_http_ret_ex = [&](int32_t code, const ByteString& body) { ok = code == 200 && body.str() == "ok"; };
  cl.Http_cmd(std::move(r));
  cl.SetActive(true);
  qelt_bench::run_client(cl);
  return ok;
}

void small_posts_ours(benchmark::State& st) {
  if (!site().ok) return st.SkipWithError("nginx or openssl missing");
  const std::string url = plain_url("/sink");
  for (auto _ : st) {
    for (int i = 0; i < kSmallPosts; ++i) {
      if (!our_post(url)) return st.SkipWithError("bad answer");
    }
  }
  st.SetItemsProcessed(st.iterations() * kSmallPosts);
  qelt_bench::set_load1(st);
}

void small_posts_libcurl(benchmark::State& st) {
  if (!site().ok) return st.SkipWithError("nginx or openssl missing");
  const std::string url = plain_url("/sink");
  const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> head(
      curl_slist_append(curl_slist_append(nullptr, "Content-Type: application/octet-stream"), "Expect:"),
      curl_slist_free_all);
  for (auto _ : st) {
    for (int i = 0; i < kSmallPosts; ++i) {
      if (!libcurl_once(url, &kPostBody, head.get(), 2)) return st.SkipWithError("libcurl failed");
    }
  }
  st.SetItemsProcessed(st.iterations() * kSmallPosts);
  qelt_bench::set_load1(st);
}

constexpr int64_t kGoodput = 32 << 20;

struct MixSite {
  TYQ_Socket_svr_New_mix svr;
  MixSite() {
    svr.bind_ip = ByteString("127.0.0.1");
    svr.set_ConnClass([] { return std::make_shared<testing::MixHttpConn>(); });
    svr.SetActive(true);
  }
};

MixSite& mix_site() {
  static MixSite* s = new MixSite();
  return *s;
}

void goodput(benchmark::State& st, double loss, bool kcp) {
  testing::SimLinkConfig up{}, down{};
  up.loss = down.loss = loss;
  up.seed = 21;
  down.seed = 22;
  testing::UdpRelay relay(mix_site().svr.Listen_port(), up, down);
  const std::string url = kcp ? "vtcp://127.0.0.1:" + std::to_string(relay.port()) + "/bytes/" + std::to_string(kGoodput)
                              : "tcp://127.0.0.1:" + std::to_string(mix_site().svr.Listen_port()) + "/bytes/" +
                                    std::to_string(kGoodput);
  for (auto _ : st) {
    const auto t0 = Clock::now();
    if (our_get(url) != kGoodput) return st.SkipWithError("short download");
    st.SetIterationTime(seconds_since(t0));
  }
  st.SetBytesProcessed(st.iterations() * kGoodput);
  qelt_bench::set_load1(st);
}

void kcp0_ours(benchmark::State& st) { goodput(st, 0, true); }
void kcp0_tcp(benchmark::State& st) { goodput(st, 0, false); }
void kcp2_ours(benchmark::State& st) { goodput(st, 0.02, true); }
void kcp2_tcp(benchmark::State& st) { goodput(st, 0.02, false); }

// ---- WebSocket echoes ----

// Destroyed at exit, which stops node.
qelt_bench::NodeWsEchoServer& node_ws() {
  static qelt_bench::NodeWsEchoServer s;
  return s;
}

// Our client sends a message, waits for its echo on the connection, sends the next.
void ws_echo_ours(benchmark::State& st) {
  if (node_ws().port <= 0) return st.SkipWithError("node ws missing (NODE_PATH=/usr/share/nodejs)");
  const int64_t size = st.range(0);
  const int n = qelt_bench::ws_echo_count(size);
  const std::string payload(static_cast<size_t>(size), '\x07');
  double secs = 0;
  for (auto _ : st) {
    TYQ_http_client_v3 cl;
    cl.set_read_wait_msec(0);  // this loop waits on what the client names
    auto r = TYQ_HTTP_Cli_Request::CreateFromWSConn("ws://127.0.0.1:" + std::to_string(node_ws().port) + "/", "");
    bool open = false, bad = false;
    int left = n;
    r->func_ws_conn_event = [&](TYQ_HTTP_Cli_Request*, int32_t ev, const ByteString&, uint8_t*, int32_t len) {
      if (ev == 15) open = true;
      if (ev != 17) return;
      if (len != size) bad = true;
      --left;
    };
    cl.Http_cmd(std::move(r));
    cl.SetActive(true);
    TIdle_Wait w;
    auto step_until = [&](auto pred) {
      const auto end = Clock::now() + std::chrono::seconds(60);
      while (!pred() && !bad && cl.Active() && Clock::now() < end) {
        w.Reset();
        cl.execute();
        if (pred()) break;
        cl.Idle_Prepare(w);
        w.Wait(1000);
      }
      return pred() && !bad;
    };
    if (!step_until([&] { return open; })) return st.SkipWithError("no WebSocket");
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      const int want = left - 1;
      if (cl.ws_sendData(reinterpret_cast<const uint8_t*>(payload.data()), static_cast<int32_t>(size)) <= 0) {
        return st.SkipWithError("send refused");
      }
      if (!step_until([&] { return left == want; })) return st.SkipWithError("echo lost");
    }
    secs += seconds_since(t0);
    cl.SetActive(false);
  }
  qelt_bench::set_echo_rate(st, n, secs);
}

void ws_echo_node(benchmark::State& st) {
  if (node_ws().port <= 0) return st.SkipWithError("node ws missing (NODE_PATH=/usr/share/nodejs)");
  qelt_bench::node_ws_client_echoes(st, "ws://127.0.0.1:" + std::to_string(node_ws().port) + "/");
}

BENCHMARK(download_ours)->Name("download_1g/ours")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(download_curl)->Name("download_1g/peer_curl")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(download_tls_ours)
    ->Name("download_tls_1g/ours")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK(download_tls_curl)
    ->Name("download_tls_1g/peer_curl")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK(small_gets_ours)->Name("small_gets/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(small_gets_libcurl)->Name("small_gets/peer_libcurl")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(small_posts_ours)->Name("small_posts/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(small_posts_libcurl)->Name("small_posts/peer_libcurl")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(kcp0_ours)->Name("kcp_goodput_0/ours")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(kcp0_tcp)->Name("kcp_goodput_0/peer_tcp")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(kcp2_ours)->Name("kcp_goodput_2pct/ours")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(kcp2_tcp)->Name("kcp_goodput_2pct/peer_tcp")->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK(ws_echo_ours)->Name("ws_echo/ours")->Arg(125)->Arg(65536)->Iterations(3)->UseRealTime();
BENCHMARK(ws_echo_node)->Name("ws_echo/peer_node_ws")->Arg(125)->Arg(65536)->Iterations(3)->UseRealTime();

}  // namespace
