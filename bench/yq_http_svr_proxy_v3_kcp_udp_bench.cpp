// The overlay HTTP uplink on the page's road against the same KCP client fetching straight
// from the device, and against the plain kernel path, in the same run. Two network
// namespaces of the benchmark's own joined by a veth pair: the device's side (198.18.1.1)
// holds nginx with a 100 MB file and our mixed server, which answers KCP and relays each
// connection to nginx; the client's side holds the rest:
// - ours: curl to the local web server, whose function route hands the connection to the
//   overlay uplink, which fetches the file over KCP on a kernel datagram socket;
// - peer_kcp_client_direct: the uplink's own HTTP client over KCP fetching the same file
//   from the device, its body dropped as it arrives (what the uplink adds is the rest);
// - peer_curl_nginx_veth: curl fetching the file from nginx over the veth pair (TCP).
// QELT_OVERLAY_BIG=1 moves 1 GiB instead.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "client_run.h"
#include "http/client/yq_http_cli_v3.h"
#include "load_average.h"
#include "net/servers/yq_svr_socket_v3.h"
#include "overlay/core/yq_http_svr_proxy_v3_kcp_udp.h"
#include "support/mix_tcp_relay_conn.h"
#include "support/netns.h"
#include "support/nginx_peer.h"
#include "support/route_relay.h"
#include "support/temp_tree.h"
#include "veth_pair.h"

namespace {

using namespace qelt;

int64_t file_size_each() {
  const char* v = std::getenv("QELT_OVERLAY_BIG");
  return v != nullptr && std::string(v) == "1" ? int64_t{1} << 30 : int64_t{100'000'000};
}

constexpr int kNginxVethPort = 8080;

struct Road {
  Road() {
    why = qelt_bench::make_veth_pair(dev_ns, cli_ns);
    if (!why.empty()) return;
    size = file_size_each();
    dev_ns.run([&] {
      nginx = std::make_unique<testing::NginxPeer>("listen 198.18.1.1:" + std::to_string(kNginxVethPort) + ";\n");
      if (!nginx->ok()) return;
      nginx->put("big", "");
      // Sparse: nginx sends it from the page cache without our writing it first.
      if (::truncate((nginx->root() + "/big").c_str(), size) != 0) return;
      dev = std::make_unique<TYQ_Socket_svr_New_mix>();
      dev->bind_ip = ByteString("198.18.1.1");
      const int target = nginx->port();
      dev->set_ConnClass([target] { return std::make_shared<testing::MixTcpRelayConn>(target); });
      dev->SetActive(true);
    });
    if (!dev || dev->Listen_port() <= 0) {
      why = "nginx or the device did not start";
      return;
    }
    device_url = "http://198.18.1.1:" + std::to_string(dev->Listen_port()) + "/big";
    const std::string from = device_url;
    cli_ns.run([&] {
      relay = std::make_unique<testing::RouteRelay>([from](const std::string&, const std::string&, const std::string&) {
        return TYQ_vuHttp_v3_proxy_connector::CreateHttpUplink("get", from, "", "", nullptr);
      });
    });
  }
  ~Road() {
    relay.reset();
    if (dev) dev->SetActive(false);
  }

  testing::NetnsThread dev_ns, cli_ns;
  std::string why;
  int64_t size = 0;
  std::unique_ptr<testing::NginxPeer> nginx;
  std::unique_ptr<TYQ_Socket_svr_New_mix> dev;
  std::unique_ptr<testing::RouteRelay> relay;
  std::string device_url;
};

// curl in the client's namespace fetching url to nowhere; false unless every byte came.
bool curl_all(Road& road, const std::string& url, int64_t size) {
  testing::CommandResult r;
  road.cli_ns.run([&] {
    r = testing::run_command({"curl", "-s", "-o", "/dev/null", "-w", "%{size_download}", url}, false);
  });
  return r.exit_code == 0 && std::atoll(r.output.c_str()) == size;
}

// The uplink's client, as the uplink sets it up, on this thread: the body dropped at every
// arrival; the bytes taken, -1 unless the answer was a complete 200.
int64_t kcp_get(const std::string& url) {
  TYQ_http_client_v3 cl;
  cl.set_default_socket_mode("udp");
  cl.set_TimeOut_sec(TYQ_vuHttp_v3_proxy_connector::kClientTimeoutSec);
  cl.set_read_wait_msec(0);  // this loop waits on what the client names
  auto r = TYQ_HTTP_Cli_Request::CreateFromUrlGet(url, "");
  int64_t got = 0;
  bool ok = false;
  r->func_http_conn_event = [&](TYQ_HTTP_Cli_Request*, int32_t ev, const ByteString&) {
    if ((ev == 12 || ev == 5) && cl.Response) {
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

void finish(benchmark::State& st, int64_t size) {
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * size);
  qelt_bench::set_load1(st);
}

void to_curl_ours(benchmark::State& st) {
  // A road of its own: its servers' threads end with the row, before the process's
  // shutdown waits for every thread.
  Road r;
  if (!r.why.empty()) return st.SkipWithError(r.why.c_str());
  for (auto _ : st) {
    if (!curl_all(r, r.relay->url("vorn"), r.size)) return st.SkipWithError("curl through the uplink failed");
  }
  finish(st, r.size);
}

void to_curl_kcp_direct(benchmark::State& st) {
  // A road of its own: its servers' threads end with the row, before the process's
  // shutdown waits for every thread.
  Road r;
  if (!r.why.empty()) return st.SkipWithError(r.why.c_str());
  for (auto _ : st) {
    int64_t got = -1;
    r.cli_ns.run([&] { got = kcp_get(r.device_url); });
    if (got != r.size) return st.SkipWithError("the KCP client's fetch failed");
  }
  finish(st, r.size);
}

void to_curl_nginx_veth(benchmark::State& st) {
  // A road of its own: its servers' threads end with the row, before the process's
  // shutdown waits for every thread.
  Road r;
  if (!r.why.empty()) return st.SkipWithError(r.why.c_str());
  for (auto _ : st) {
    if (!curl_all(r, "http://198.18.1.1:" + std::to_string(kNginxVethPort) + "/big", r.size)) {
      return st.SkipWithError("curl from nginx failed");
    }
  }
  finish(st, r.size);
}

BENCHMARK(to_curl_ours)->Name("overlay_http_file/ours")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(to_curl_kcp_direct)
    ->Name("overlay_http_file/peer_kcp_client_direct")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(to_curl_nginx_veth)
    ->Name("overlay_http_file/peer_curl_nginx_veth")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
