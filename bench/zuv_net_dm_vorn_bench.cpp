// The "vorn" route's fetches against the tools a page would otherwise meet: a cached 1 GiB
// body to curl through the route against curl from nginx serving the same file; 50 MB from
// the user-space device over the overlay (the client core joined to the fake node on
// loopback) against curl from nginx on loopback, with the time to the first byte; and
// against the same route over KCP on loopback without the overlay (a peer of our own),
// which tells what the overlay costs from what the route and KCP's windows allow. The
// overlay row runs once more with the fake node's thread and the device's relay on the
// cores QELT_BENCH_STANDIN_CORES names (vorn_get_overlay_50mb_standins_apart): they stand
// for the service's node and the remote device, other hosts that never share the user's
// cores. The device's own client core and its HTTP server stay with the client's cores,
// as the device's server does in the row without the overlay; that row runs again beside
// it under its name, so that it has a ratio of its own. The node and the relay send
// what they batch as a service that batches would: a run of equal datagrams to one
// address as one segmented message, and the node takes such runs whole.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/fake_vorn_client.h"
#include "client/module/zuv_net_dm.h"
#include "client/temp_home.h"
#include "foundation/digest/yq_encoder_base64.h"
#include "foundation/system/posix_io.h"
#include "load_average.h"
#include "overlay/vpn/qj_common_cli_v7.h"
#include "support/fake_overlay_device.h"
#include "support/fake_server_node.h"
#include "support/nginx_peer.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace {

using namespace qelt;

constexpr int64_t kCached = int64_t{1} << 30;
constexpr int64_t kOverlay = 50 * (int64_t{1} << 20);

std::string vorn_bench_esc(const std::string& b64) {
  std::string r;
  for (const char c : b64) {
    if (c == '+') r += "%2B";
    else if (c == '/') r += "%2F";
    else if (c == '=') r += "%3D";
    else r += c;
  }
  return r;
}

// curl to /dev/null: bytes, total seconds, seconds to the first byte.
struct CurlRun {
  int64_t bytes = 0;
  double total = 0, first = 0;
};
CurlRun curl_run(const std::string& url) {
  const testing::CommandResult r = testing::run_command(
      {"curl", "-s", "-o", "/dev/null", "--max-time", "600", "-w", "%{size_download} %{time_total} %{time_starttransfer}",
       url},
      false);
  CurlRun c;
  char* end = nullptr;
  c.bytes = std::strtoll(r.output.c_str(), &end, 10);
  c.total = std::strtod(end, &end);
  c.first = std::strtod(end, nullptr);
  return c;
}

std::unique_ptr<testing::NginxPeer> file_nginx(int64_t size) {
  auto n = std::make_unique<testing::NginxPeer>();
  if (!n->ok()) return nullptr;
  std::string block(1 << 20, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 + i / 4096);
  UniqueFd fd(::open((n->root() + "/big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  for (int64_t i = 0; i < size >> 20; ++i) write_all(fd.get(), block.data(), block.size());
  return n;
}

void rows(benchmark::State& st, const std::vector<std::string>& urls, int64_t size) {
  double first = 0;
  for (auto _ : st) {
    for (const std::string& u : urls) {
      const CurlRun c = curl_run(u);
      if (c.bytes != size) return st.SkipWithError(("curl got " + std::to_string(c.bytes) + " in " + std::to_string(c.total) + " s, first " + std::to_string(c.first)).c_str());
      st.SetIterationTime(c.total);
      first = c.first;
    }
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * size);
  st.counters["first_byte_ms"] = first * 1000;
  qelt_bench::set_load1(st);
}

void cached_rows(benchmark::State& st, bool ours) {
  std::unique_ptr<testing::NginxPeer> nginx = file_nginx(kCached);
  if (!nginx) return st.SkipWithError("nginx did not start");
  if (!ours) return rows(st, {"http://127.0.0.1:" + std::to_string(nginx->port()) + "/big.bin"}, kCached);
  testing::TempHome home;
  testing::FakeClient fake;
  testing::g_fake = &fake;
  {
    testing::FakeVornDm dm;
    if (!dm.start_web_svr()) return st.SkipWithError("no web server");
    TIYM_Func_Request rq;
    rq.params = ByteString("{\"cmd\":\"connect\",\"data\":\"cA==\"}");
    (void)dm.do_vorn_call(rq);
    const std::string key = "benchkey01";
    const std::string folder = home.data() + "temp/" + key.substr(3, 2) + "/" + key.substr(5, 2);
    const std::string cache = folder + "/" + key + ".cah";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(nginx->root() + "/big.bin", cache);
    const std::string u = vorn_bench_esc(base64_encode(std::string("http://unused/")).str());
    rows(st, {dm.trusted_origin().str() + "/@func/vorn?cmd=vudp_http_get&u=" + u + "&h=&ck=" + key + "&sz=" +
              std::to_string(kCached)},
         kCached);
  }
  std::vector<void*> t;
  TVORN_Cli_class::load_vorn_static_link(vorn_cli_static_link_table(t));
  testing::g_fake = nullptr;
}

// The cores for the stand-ins of other hosts, from QELT_BENCH_STANDIN_CORES ("3" or
// "2,4-5"): which cores are free of the measured ones and of other measurements is the
// machine's to say, so without it the row does not run. Empty when unset.
cpu_set_t standin_cores() {
  cpu_set_t out;
  CPU_ZERO(&out);
  const char* e = std::getenv("QELT_BENCH_STANDIN_CORES");
  for (const char* p = e != nullptr ? e : ""; *p != '\0';) {
    char* end = nullptr;
    const long a = std::strtol(p, &end, 10);
    if (end == p) break;
    long b = a;
    if (*end == '-') b = std::strtol(end + 1, &end, 10);
    for (long c = a; c <= b && c >= 0 && c < CPU_SETSIZE; ++c) CPU_SET(static_cast<int>(c), &out);
    p = *end == ',' ? end + 1 : end;
  }
  return out;
}

// apart: the node's thread and the device's relay run on standin_cores().
void overlay_rows(benchmark::State& st, bool ours, bool apart = false) {
  if (!ours) {
    std::unique_ptr<testing::NginxPeer> nginx = file_nginx(kOverlay);
    if (!nginx) return st.SkipWithError("nginx did not start");
    return rows(st, {"http://127.0.0.1:" + std::to_string(nginx->port()) + "/big.bin"}, kOverlay);
  }
  testing::TempHome home;
  testing::FakeNodeConfig c;
  c.port = 0;
  testing::FakeServerNode node(c);
  node.set_unanswered("get_dev_x_vpn");
  const std::string host = "127.0.0.1:" + std::to_string(node.port());
  testing::FakeOverlayDevice dev(host, "198.18.0.3", 80);
  if (!dev.start()) return st.SkipWithError("device did not start");
  if (apart) {
    const cpu_set_t cores = standin_cores();
    if (CPU_COUNT(&cores) == 0) return st.SkipWithError("QELT_BENCH_STANDIN_CORES names no core for the stand-ins");
    if (!node.pin_to(cores) || !dev.pin_relay_to(cores)) return st.SkipWithError("the stand-ins could not be moved");
    st.counters["standin_cores"] = CPU_COUNT(&cores);
  }
  TIYM_NET_DM dm;
  if (!dm.start_web_svr()) return st.SkipWithError("no web server");
  const std::string params =
      "{\"host\":\"" + host + "\",\"dev_sn\":\"PAGE\",\"group\":\"7:main\",\"ip_addr\":\"198.18.0.2/24\"}";
  TIYM_Func_Request rq;
  rq.params = ByteString("{\"cmd\":\"connect\",\"data\":\"" + base64_encode(params).str() + "\"}");
  (void)dm.do_vorn_call(rq);
  const std::shared_ptr<TVORN_Cli_class> cli = dm.get_VORN_Cli();
  if (!cli || !testing::wait_for([&] {
        const std::shared_ptr<TYQ_Vorn_cli> core = TYQ_Vorn_cli::hold(cli->cli());
        return dev.registered() && core && core->sdn() && core->sdn()->registered();
      }, std::chrono::seconds(30))) {
    return st.SkipWithError("never registered");
  }
  // The path's first packets may take seconds on a loaded machine (the cards learn each
  // other's addresses), longer than the connector's silence limit: a small fetch, untimed,
  // opens it, so the row times a warm path.
  const std::string small = vorn_bench_esc(base64_encode(dev.url("/bytes/10")).str());
  if (!testing::wait_for([&] {
        return curl_run(dm.trusted_origin().str() + "/@func/vorn?cmd=vudp_http_get&u=" + small + "&h=").bytes == 10;
      }, std::chrono::seconds(90))) {
    return st.SkipWithError("the device never answered over the overlay");
  }
  // The device's body is made before the clock runs: its first byte is the road's.
  (void)testing::mix_http_body(kOverlay);
  const std::string u = vorn_bench_esc(base64_encode(dev.url("/bytes/" + std::to_string(kOverlay))).str());
  rows(st, {dm.trusted_origin().str() + "/@func/vorn?cmd=vudp_http_get&u=" + u + "&h="}, kOverlay);
}

// The same route and device server with KCP on a kernel socket over loopback, no overlay:
// what the route and KCP give without the cards, the node and the device's relay.
void kcp_loopback_row(benchmark::State& st) {
  testing::TempHome home;
  testing::FakeClient fake;
  fake.kernel_sockets = true;
  testing::g_fake = &fake;
  {
    TYQ_Socket_svr_New_mix dev;
    dev.bind_ip = ByteString("127.0.0.1");
    dev.set_ConnClass([] { return std::make_shared<testing::MixHttpConn>(); });
    dev.SetActive(true);
    testing::FakeVornDm dm;
    if (dev.Listen_port() <= 0 || !dm.start_web_svr()) {
      st.SkipWithError("no device or web server");
    } else {
      TIYM_Func_Request rq;
      rq.params = ByteString("{\"cmd\":\"connect\",\"data\":\"cA==\"}");
      (void)dm.do_vorn_call(rq);
      (void)testing::mix_http_body(kOverlay);
      const std::string u = vorn_bench_esc(
          base64_encode("http://127.0.0.1:" + std::to_string(dev.Listen_port()) + "/bytes/" + std::to_string(kOverlay))
              .str());
      rows(st, {dm.trusted_origin().str() + "/@func/vorn?cmd=vudp_http_get&u=" + u + "&h="}, kOverlay);
    }
    dev.SetActive(false);
  }
  std::vector<void*> t;
  TVORN_Cli_class::load_vorn_static_link(vorn_cli_static_link_table(t));
  testing::g_fake = nullptr;
}

void BM_cached_ours(benchmark::State& st) { cached_rows(st, true); }
void BM_cached_nginx(benchmark::State& st) { cached_rows(st, false); }
void BM_overlay_ours(benchmark::State& st) { overlay_rows(st, true); }
void BM_overlay_nginx(benchmark::State& st) { overlay_rows(st, false); }
void BM_overlay_apart(benchmark::State& st) { overlay_rows(st, true, true); }
// The route without the overlay again under the apart row's name, so that the table gives
// that row a ratio of its own round; it runs only when the apart row does.
void BM_kcp_loopback_apart(benchmark::State& st) {
  const cpu_set_t cores = standin_cores();
  if (CPU_COUNT(&cores) == 0) return st.SkipWithError("QELT_BENCH_STANDIN_CORES names no core for the stand-ins");
  kcp_loopback_row(st);
}

}  // namespace

BENCHMARK(BM_cached_ours)->Name("vorn_get_cached_1gib/ours")->UseManualTime()->Iterations(1);
BENCHMARK(BM_cached_nginx)->Name("vorn_get_cached_1gib/peer_nginx")->UseManualTime()->Iterations(1);
BENCHMARK(BM_overlay_ours)->Name("vorn_get_overlay_50mb/ours")->UseManualTime()->Iterations(1);
BENCHMARK(BM_overlay_apart)->Name("vorn_get_overlay_50mb_standins_apart/ours")->UseManualTime()->Iterations(1);
BENCHMARK(BM_overlay_nginx)->Name("vorn_get_overlay_50mb/peer_nginx_loopback")->UseManualTime()->Iterations(1);
BENCHMARK(kcp_loopback_row)->Name("vorn_get_overlay_50mb/peer_route_kcp_loopback_no_overlay")->UseManualTime()->Iterations(1);
BENCHMARK(BM_kcp_loopback_apart)
    ->Name("vorn_get_overlay_50mb_standins_apart/peer_route_kcp_loopback_no_overlay")
    ->UseManualTime()
    ->Iterations(1);
