// Uploads over the road, in network namespaces of the benchmark's own (needs root; without
// it the rows say so and skip). The client core sits behind the fake server node, whose tap
// device is a group member; in the tap's namespace our mixed server relays each KCP
// connection to the scripted WebSocket transfer server (python3-websockets).
// - A folder of 1,000 files as one container: the core's folder upload, timed from the call
//   to event 113 (the data is at the server); against the same uploader (the HTTP client
//   pool's WebSocket upload of the same container) on a kernel TCP socket to the same
//   server, from inside the server's namespace.
// - One big file: the core's upload of it, against `curl -T` of the same file to nginx's
//   PUT (dav) on the kernel's loopback.
// The size of each (the folder's sum, the big file) is QELT_UPLOAD_BENCH_MIB, 256 by default.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/ex_funcs_json.h"
#include "http/ws_transfer_peer.h"
#include "http/yq_http_cli_v3.h"
#include "load_average.h"
#include "net/yq_svr_socket_v3.h"
#include "overlay/overlay_test_constants.h"
#include "overlay/tap_harness.h"
#include "overlay/tap_linux.h"
#include "overlay/vorn_cli_common.h"
#include "overlay/vorn_cli_harness.h"
#include "overlay/vorn_cli_main_dm.h"
#include "storage/yq_file_io.h"
#include "support/fake_server_node.h"
#include "support/kcp_test_peers.h"
#include "support/mix_tcp_relay_conn.h"
#include "support/netns.h"
#include "support/nginx_peer.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace {

using namespace qelt;
using Clock = std::chrono::steady_clock;
using overlay_test_support::ScopedTestOverlay;

constexpr TByte6 kTapMac = {0x02, 0x5A, 0x00, 0x00, 0x04, 0x01};
constexpr TByte6 kCardMac = {0x02, 0x5A, 0x00, 0x00, 0x04, 0x02};
constexpr const char* kList =
    R"([{"vpn_id":7,"vpn_name":"main","vpn_mode":10,"nc_ip":"198.18.0.2","nc_mask":"255.255.255.0"}])";
constexpr int kFiles = 1000;
constexpr auto kLimit = std::chrono::seconds(120);  // a stalled upload skips its row

int64_t bench_bytes() {
  const char* mib = std::getenv("QELT_UPLOAD_BENCH_MIB");
  return (mib && std::atoll(mib) > 0 ? std::atoll(mib) : 256) << 20;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The upload events the core raises (101/1), by tag.
struct Recorder {
  std::mutex m;
  std::vector<std::pair<std::string, int64_t>> list;
  bool saw(const std::string& tag, int64_t ret) {
    std::lock_guard<std::mutex> g(m);
    for (const auto& e : list) {
      if (e.first == tag && e.second == ret) return true;
    }
    return false;
  }
};
int32_t record(void* ud, int32_t type, int32_t subtype, const char* name, const uint8_t* data, int32_t len) {
  if (type != 101 || subtype != 1) return 0;
  auto* r = static_cast<Recorder*>(ud);
  const ByteString text(std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len)));
  std::lock_guard<std::mutex> g(r->m);
  r->list.emplace_back(name, json_get_int(text, "ret"));
  return 0;
}

// The road and the sources, made once for the process (the python server lives in the
// namespace it was started in).
class Road {
 public:
  static Road& get() {
    static Road* r = new Road();  // kept to the end of the process, with its threads
    return *r;
  }
  std::string why;
  qelt::testing::NetnsThread ns;
  ScopedTestOverlay overlay;
  TYQ_Tap_Drivers_linux tap;
  std::unique_ptr<qelt::testing::FakeServerNode> node;
  std::unique_ptr<TYQ_Socket_svr_New_mix> mix;
  qelt::testing::TempDir dir;
  Recorder events;
  void* h = nullptr;
  int ws_port = 0;
  std::string base;    // "ws://198.18.0.1:<relay port>"
  std::string folder;  // the 1,000 files
  std::string big;     // the one big file
  int seq = 0;

 private:
  Road() {
    if (!ns.why().empty()) {
      why = ns.why();
      return;
    }
    if (!qelt::testing::have_websockets()) {
      why = "python3-websockets is missing";
      return;
    }
    set_vorn_task_folder(ByteString(dir / "tasks"));
    folder = dir / "folder";
    const size_t each = static_cast<size_t>(bench_bytes() / kFiles);
    for (int i = 0; i < kFiles; ++i) {
      write_file(folder + "/d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".bin",
                 qelt::testing::pattern(each, static_cast<uint64_t>(i) + 1));
    }
    big = dir / "big.bin";
    {
      std::ofstream f(big, std::ios::binary | std::ios::trunc);
      const std::string block = qelt::testing::pattern(1 << 20, 77);
      for (int64_t left = bench_bytes(); left > 0; left -= static_cast<int64_t>(block.size())) {
        f.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
    }
    ns.run([&] {
      qelt::testing::netns_ipv6_off();
      tap.params.NC_Name = "qub0";
      tap.params.NC_Mac_Addr_String = mac_to_text(kTapMac);
      tap.params.NC_Mac_Addr = kTapMac;
      tap.params.address_mode = "static";
      tap.params.Static_IP_Addr = "198.18.0.1";
      tap.params.Static_IP_Mask = "255.255.255.0";
      tap.params.MTU_Length = 1400;
      tap.SetActive(true);
      qelt::testing::FakeNodeConfig c;
      c.port = 0;
      node = std::make_unique<qelt::testing::FakeServerNode>(c);
      ws_port = qelt::testing::WsTransferServer::get().port();
      mix = std::make_unique<TYQ_Socket_svr_New_mix>();
      mix->bind_ip = ByteString("198.18.0.1");
      const int p = ws_port;
      mix->set_ConnClass([p] { return std::make_shared<qelt::testing::MixTcpRelayConn>(p); });
      if (tap.Active()) mix->SetActive(true);
    });
    if (!tap.Active() || !node->ok() || ws_port <= 0 || mix->Listen_port() <= 0) {
      why = "no tap, node, transfer server or relay";
      return;
    }
    base = "ws://198.18.0.1:" + std::to_string(mix->Listen_port());
    node->set_unanswered("get_dev_x_vpn");
    node->attach_tap(tap.nc().device_handle, kTapMac, vorn_cli_harness::kGroupId,
                     group_key_of(vorn_cli_harness::kGroupName));
    const std::string params = R"({"host":"127.0.0.1:)" + std::to_string(node->port()) +
                               R"(","dev_sn":"SN-B1","key":"K-1","group":"7:main","mac":")" +
                               mac_to_text(kCardMac).str() + "\"}";
    ns.run([&] { h = vorn_cli_init(params.c_str(), &record, &events); });
    if (h == nullptr ||
        !qelt::testing::wait_for([&] {
          std::shared_ptr<TYQ_Vorn_cli> c = TYQ_Vorn_cli::hold(h);
          return c && c->sdn() && c->sdn()->registered();
        }, std::chrono::seconds(30))) {
      why = "never registered";
      return;
    }
    node->push_text("vpn_x_dev_cfg2", std::string(R"({"ret":1,"state":1,"vpn_list":)") + kList + "}");
    if (!qelt::testing::wait_for([&] {
          std::shared_ptr<TYQ_Vorn_cli> c = TYQ_Vorn_cli::hold(h);
          if (!c || !c->card()) return false;
          for (const TYQ_VTAP_IP& a : c->card()->ip_list()) {
            if (a.IP_Str.str() == "198.18.0.2") return true;
          }
          return false;
        }, std::chrono::seconds(30))) {
      why = "the card never got its address";
    }
  }
};

// A run of the transfer server: its sink file, and the headers naming it.
struct Run {
  explicit Run(const std::string& sink)
      : sink_path(sink), peer(R"({"key":"k","sink":")" + sink + R"(","extract_ret":1})") {
    const std::string h = peer.headers("key: k");
    const size_t at = h.find("x-run: ") + 7;
    const std::string run = h.substr(at, h.find('\r', at) - at);
    headers = h + "\r\ntoken: " + run + "\r\narea: a1\r\n";
  }
  ~Run() { ::unlink(sink_path.c_str()); }
  std::string sink_path;
  qelt::testing::WsTransferPeer peer;
  std::string headers;
};

int64_t file_size(const std::string& p) {
  struct stat s{};
  return ::stat(p.c_str(), &s) == 0 ? static_cast<int64_t>(s.st_size) : -1;
}

void report(benchmark::State& st, int64_t bytes) {
  st.SetBytesProcessed(bytes);
  qelt_bench::set_load1(st);
}

// The core's upload of source to url, timed to its event 113; then (untimed) its end.
void road_rows(benchmark::State& st, const std::string& path, const std::string& source, int64_t want_at_sink,
               int64_t end_ret) {
  Road& r = Road::get();
  if (!r.why.empty()) return st.SkipWithError(r.why.c_str());
  int64_t bytes = 0;
  for (auto _ : st) {
    Run run(r.dir / "sink");
    const std::string tag = "b" + std::to_string(++r.seq);
    const auto t0 = Clock::now();
    if (vudp_http_upload(r.h, (r.base + path).c_str(), run.headers.c_str(), source.c_str(), tag.c_str(), 0) != 1) {
      return st.SkipWithError("upload refused");
    }
    if (!qelt::testing::wait_for([&] { return r.events.saw(tag, 113) || r.events.saw(tag, 114); }, kLimit) ||
        !r.events.saw(tag, 113)) {
      return st.SkipWithError("upload never finished");
    }
    st.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (end_ret != 113 && !qelt::testing::wait_for([&] { return r.events.saw(tag, end_ret); }, std::chrono::seconds(120))) {
      return st.SkipWithError("no extraction");
    }
    if (want_at_sink >= 0 && file_size(run.sink_path) != want_at_sink) return st.SkipWithError("sink not whole");
    bytes += bench_bytes();
  }
  report(st, bytes);
}

void BM_folder_ours(benchmark::State& st) {
  Road& r = Road::get();
  road_rows(st, "/append?-r", "PATH@" + r.folder, -1, 116);
}

// The same container, made by the same index writer, sent by the same pool's uploader on a
// kernel TCP socket from inside the server's namespace.
void BM_folder_peer_kernel(benchmark::State& st) {
  Road& r = Road::get();
  if (!r.why.empty()) return st.SkipWithError(r.why.c_str());
  const ByteString idx(r.dir / "kernel.vpath.idx");
  int64_t size = 0;
  {
    std::unique_ptr<TYQ_VPath_in_File> vp = TYQ_VPath_in_File::openWrite(idx);
    if (!vp) return st.SkipWithError("no index");
    vp->addPath(vorn_upload_folder(r.folder), true, 0);
    size = vp->Size();
  }
  std::shared_ptr<TYQ_HTTP_Cli_pool_v3> pool;
  r.ns.run([&] {
    pool = TYQ_HTTP_Cli_pool_v3::Create();
    pool->SetMaxTaskExecCount(30);
    pool->SetMaxThreadCount(4);
  });
  int64_t bytes = 0;
  std::atomic<int32_t> last{0};
  for (auto _ : st) {
    Run run(r.dir / "sink");
    last = 0;
    const std::string dest = "ws://198.18.0.1:" + std::to_string(r.ws_port) + "/append/" +
                             vorn_upload_container_name(vorn_upload_folder(r.folder).view()).str();
    const ByteString p = vorn_upload_params("k" + std::to_string(++r.seq), dest, idx, true, size);
    const auto t0 = Clock::now();
    r.ns.run([&] {
      pool->add_ws_put_file(dest, run.headers, idx, p,
                            [&last](TYQ_HTTP_Cli_Request*, int32_t ev, const ByteString&, uint8_t*, int32_t) {
                              if (ev == 113 || ev == 114) last = ev;
                            });
    });
    if (!qelt::testing::wait_for([&] { return last.load() != 0; }, kLimit) || last.load() != 113) {
      pool->Destroy();
      return st.SkipWithError("upload never finished");
    }
    st.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    bytes += bench_bytes();
  }
  pool->Destroy();
  report(st, bytes);
}

void BM_big_ours(benchmark::State& st) {
  Road& r = Road::get();
  road_rows(st, "/put/d/big.bin", r.big, bench_bytes(), 113);
}

void BM_big_peer_curl_nginx(benchmark::State& st) {
  Road& r = Road::get();
  if (r.big.empty()) return st.SkipWithError(r.why.c_str());
  if (!qelt::testing::program_on_path("curl")) return st.SkipWithError("no curl");
  qelt::testing::NginxPeer nginx("location / { dav_methods PUT; client_max_body_size 0; create_full_put_path on; }");
  if (!nginx.ok()) return st.SkipWithError("no nginx");
  ::chmod(nginx.root().c_str(), 0777);  // the worker (not root) writes the upload there
  int64_t bytes = 0;
  for (auto _ : st) {
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/big.bin";
    const auto t0 = Clock::now();
    const qelt::testing::CommandResult c =
        qelt::testing::run_command({"curl", "-sS", "-f", "-o", "/dev/null", "-T", r.big, url}, false);
    st.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (c.exit_code != 0 || file_size(nginx.root() + "/big.bin") != bench_bytes()) {
      return st.SkipWithError("curl -T failed");
    }
    ::unlink((nginx.root() + "/big.bin").c_str());
    bytes += bench_bytes();
  }
  report(st, bytes);
}

}  // namespace

BENCHMARK(BM_folder_ours)->Name("vorn_upload_folder_1000/ours")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_folder_peer_kernel)
    ->Name("vorn_upload_folder_1000/peer_kernel_socket")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_big_ours)->Name("vorn_upload_big/ours")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_big_peer_curl_nginx)
    ->Name("vorn_upload_big/peer_curl_nginx")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
