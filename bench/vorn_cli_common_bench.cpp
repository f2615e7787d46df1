// Uploads over the road, in network namespaces of the benchmark's own (needs root; without
// it the rows say so and skip). The client core sits behind the fake server node, whose tap
// device is a group member; in the tap's namespace our mixed server relays each KCP
// connection to the scripted WebSocket transfer server (python3-websockets; found through
// QELT_SOURCE_DIR, else the working folder). A veth pair joins a namespace of its own to
// the tap's, where a second relay (on the veth's address) leads to the same server and
// nginx takes PUTs.
// A folder of 1,000 files (QELT_UPLOAD_BENCH_MIB together, 256 by default) as one
// container:
// - ours: the core's folder upload, timed from the call to event 113 (the data is at the
//   server);
// - peer_kernel_veth: the same container, made by the same index writer, sent by the same
//   uploader (the HTTP client pool's WebSocket upload) on a kernel TCP socket over the veth
//   pair to the same server;
// - peer_kcp_veth_no_overlay: the same uploader over KCP on a kernel datagram socket over
//   the veth pair to the same relay (the mixed server takes KCP on its port too): ours
//   without the overlay;
// - peer_curl_put_veth: `curl -T` of that container to nginx's PUT over the veth pair.
// A row that makes no progress gives up after 120 s.
// nginx and the transfer server lead process groups of their own inside the road's
// namespace: left running they would keep it, its veth pair and their ports after the
// program. They end at exit (a failed row too) and on a signal that ends the program.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/json/ex_funcs_json.h"
#include "http/client/yq_http_cli_v3.h"
#include "load_average.h"
#include "net/servers/yq_svr_socket_v3.h"
#include "overlay/card/tap_linux.h"
#include "overlay/core/vorn_cli_common.h"
#include "overlay/core/vorn_cli_main_dm.h"
#include "overlay/overlay_test_constants.h"
#include "overlay/tap_harness.h"
#include "overlay/vorn_cli_harness.h"
#include "storage/files/yq_file_data_source.h"
#include "storage/files/yq_file_io.h"
#include "support/fake_server_node.h"
#include "support/kcp_test_peers.h"
#include "support/mix_tcp_relay_conn.h"
#include "support/netns.h"
#include "support/nginx_peer.h"
#include "support/temp_tree.h"
#include "support/wait.h"
#include "support/ws_transfer_peer.h"
#include "veth_pair.h"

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

// Waits for pred within limit, reading the transfer server's output all the while: it
// writes a line per block, and once its pipe is full it stops taking anything.
template <class Pred>
bool wait_draining(Pred pred, std::chrono::seconds limit) {
  return qelt::testing::wait_for([&] {
    qelt::testing::WsTransferServer::get().drain();
    return pred();
  }, limit);
}
// nginx's port on the veth's address (a namespace of our own: nothing else there).
constexpr int kVethNginxPort = 18081;

// The process groups to end: nginx's and the transfer server's (0: none).
std::atomic<pid_t> g_nginx_group{0};
std::atomic<pid_t> g_server_group{0};

// Async-signal-safe: only kill.
void end_peer_groups() {
  for (std::atomic<pid_t>* g : {&g_nginx_group, &g_server_group}) {
    const pid_t p = g->exchange(0);
    if (p > 0) ::kill(-p, SIGTERM);
  }
}

void end_peers_on_signal(int sig) {
  end_peer_groups();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Once, before the first peer starts; at_exit: what else to end at a normal exit.
void end_peers_at_exit(void (*at_exit)()) {
  std::atexit(at_exit);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS}) {
    struct sigaction sa{};
    sa.sa_handler = end_peers_on_signal;
    ::sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    ::sigaction(sig, &sa, nullptr);
  }
}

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
    static Road* r = instance = new Road();  // kept to the end of the process, with its threads
    return *r;
  }
  std::string why;
  qelt::testing::NetnsThread ns;
  ScopedTestOverlay overlay;
  TYQ_Tap_Drivers_linux tap;
  std::unique_ptr<qelt::testing::FakeServerNode> node;
  std::unique_ptr<TYQ_Socket_svr_New_mix> mix;
  // The veth side: namespace a (198.18.1.1) and, in ns, the relay on 198.18.1.2 and nginx.
  qelt::testing::NetnsThread a;
  std::unique_ptr<TYQ_Socket_svr_New_mix> veth_mix;
  std::unique_ptr<qelt::testing::NginxPeer> nginx;
  std::string veth_why;
  qelt::testing::TempDir dir;
  Recorder events;
  void* h = nullptr;
  int ws_port = 0;
  std::string base;    // "ws://198.18.0.1:<relay port>"
  std::string folder;     // the 1,000 files
  std::string container;  // their container, made once for the peers
  int seq = 0;

 private:
  static inline Road* instance = nullptr;

  // At exit the peers end and their folders and ours go: the core's threads run on, but
  // no row does any more.
  static void end() {
    end_peer_groups();
    if (instance == nullptr) return;
    instance->nginx.reset();
    std::error_code ec;
    std::filesystem::remove_all(instance->dir.path(), ec);
  }

  Road() {
    end_peers_at_exit(&Road::end);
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
      g_server_group = qelt::testing::WsTransferServer::get().pid();
      mix = std::make_unique<TYQ_Socket_svr_New_mix>();
      mix->bind_ip = ByteString("198.18.0.1");
      const int p = ws_port;
      mix->set_ConnClass([p] { return std::make_shared<qelt::testing::MixTcpRelayConn>(p); });
      if (tap.Active()) mix->SetActive(true);
    });
    if (!tap.Active() || !node->ok() || ws_port <= 0 || mix->Listen_port() <= 0) {
      why = ws_port <= 0 ? "no transfer server (set QELT_SOURCE_DIR to the source tree)"
                         : "no tap, node or relay";
      return;
    }
    veth_why = qelt_bench::make_veth_pair(a, ns);
    if (veth_why.empty()) {
      ns.run([&] {
        veth_mix = std::make_unique<TYQ_Socket_svr_New_mix>();
        veth_mix->bind_ip = ByteString("198.18.1.2");
        const int p = ws_port;
        veth_mix->set_ConnClass([p] { return std::make_shared<qelt::testing::MixTcpRelayConn>(p); });
        veth_mix->SetActive(true);
        nginx = std::make_unique<qelt::testing::NginxPeer>(
            "listen 198.18.1.2:" + std::to_string(kVethNginxPort) +
            "; location / { dav_methods PUT; client_max_body_size 0; create_full_put_path on; }");
        g_nginx_group = nginx->pid();
      });
      if (veth_mix->Listen_port() <= 0) veth_why = "no relay on the veth";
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

// The folder's container index, made by the same index writer the core uses (the uploader
// deletes it once sent): its name, empty when none; size: the container's size.
std::string make_index(Road& r, int64_t* size) {
  const ByteString idx(r.dir / "kernel.vpath.idx");
  std::unique_ptr<TYQ_VPath_in_File> vp = TYQ_VPath_in_File::openWrite(idx);
  if (!vp) return std::string();
  vp->addPath(vorn_upload_folder(r.folder), true, 0);
  vp.reset();
  std::unique_ptr<TYQ_Data_source_vpath_file_2in1> ds = TYQ_Data_source_vpath_file_2in1::CreateVPathFileDS_FromIdx(idx, true);
  if (!ds) return std::string();
  *size = ds->Size();
  return idx.str();
}

// The container's bytes as one plain file (for curl), made once.
const std::string& container_file(Road& r) {
  if (r.container.empty()) {
    int64_t size = 0;
    const std::string idx = make_index(r, &size);
    std::unique_ptr<TYQ_Data_source_vpath_file_2in1> ds =
        idx.empty() ? nullptr : TYQ_Data_source_vpath_file_2in1::CreateVPathFileDS_FromIdx(ByteString(idx), true);
    if (!ds) return r.container;
    const std::string out = r.dir / "container.bin";
    std::ofstream f(out, std::ios::binary | std::ios::trunc);
    std::vector<char> buf(1 << 16);
    int64_t at = 0;
    for (int32_t n; (n = ds->ReadData(buf.data(), static_cast<int32_t>(buf.size()), at)) > 0; at += n)
      f.write(buf.data(), n);
    f.close();
    if (at == size && file_size(out) == size) r.container = out;
  }
  return r.container;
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
    // A 114 (the connection dropped) is followed by the rest on a new one.
    if (!wait_draining([&] { return r.events.saw(tag, 113); }, kLimit)) {
      return st.SkipWithError(r.events.saw(tag, 114) ? "upload never finished (114 seen)" : "upload never finished");
    }
    st.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (end_ret != 113 && !wait_draining([&] { return r.events.saw(tag, end_ret); }, std::chrono::seconds(120))) {
      return st.SkipWithError("no extraction");
    }
    if (want_at_sink >= 0 && file_size(run.sink_path) != want_at_sink) {
      return st.SkipWithError(("sink not whole: " + std::to_string(file_size(run.sink_path)) + " of " +
                               std::to_string(want_at_sink)).c_str());
    }
    bytes += bench_bytes();
  }
  report(st, bytes);
}

void BM_folder_ours(benchmark::State& st) {
  Road& r = Road::get();
  if (!r.why.empty()) return st.SkipWithError(r.why.c_str());
  int64_t size = 0;
  if (make_index(r, &size).empty()) return st.SkipWithError("no container");
  road_rows(st, "/append?-r", "PATH@" + r.folder, size, 116);
}

// The same container by the same uploader over the veth pair: on a kernel TCP socket
// (mode "TCP"), or over KCP on a kernel datagram socket (mode "UDP": the route ours takes,
// without the card, the node and the tap).
void folder_veth_rows(benchmark::State& st, const char* socket_mode) {
  Road& r = Road::get();
  if (!r.why.empty()) return st.SkipWithError(r.why.c_str());
  if (!r.veth_why.empty()) return st.SkipWithError(r.veth_why.c_str());
  std::shared_ptr<TYQ_HTTP_Cli_pool_v3> pool;
  r.a.run([&] {
    pool = TYQ_HTTP_Cli_pool_v3::Create();
    pool->SetMaxTaskExecCount(30);
    pool->SetMaxThreadCount(4);
    pool->set_default_socket_mode(socket_mode);
  });
  int64_t bytes = 0;
  std::atomic<int32_t> last{0};
  std::atomic<int32_t> seen{0};
  for (auto _ : st) {
    Run run(r.dir / "sink");
    last = 0;
    int64_t size = 0;
    const std::string container = make_index(r, &size);
    if (container.empty()) {
      pool->Destroy();
      return st.SkipWithError("no container");
    }
    const std::string dest = "ws://198.18.1.2:" + std::to_string(r.veth_mix->Listen_port()) + "/append/" +
                             vorn_upload_container_name(vorn_upload_folder(r.folder).view()).str();
    const ByteString p = vorn_upload_params("k" + std::to_string(++r.seq), dest, ByteString(container), true, size);
    const auto t0 = Clock::now();
    r.a.run([&] {
      pool->add_ws_put_file(dest, run.headers, ByteString(container), p,
                            [&last, &seen](TYQ_HTTP_Cli_Request*, int32_t ev, const ByteString&, uint8_t*, int32_t) {
                              seen = ev;
                              if (ev == 113) last = ev;
                            });
    });
    if (!wait_draining([&] { return last.load() != 0; }, kLimit)) {
      pool->Destroy();
      return st.SkipWithError(("upload never finished, last event " + std::to_string(seen.load())).c_str());
    }
    st.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (file_size(run.sink_path) != size) {
      pool->Destroy();
      return st.SkipWithError(("sink not whole: " + std::to_string(file_size(run.sink_path)) + " of " +
                               std::to_string(size)).c_str());
    }
    bytes += bench_bytes();
  }
  pool->Destroy();
  report(st, bytes);
}

void BM_folder_peer_kernel_veth(benchmark::State& st) { folder_veth_rows(st, "TCP"); }
void BM_folder_peer_kcp_veth(benchmark::State& st) { folder_veth_rows(st, "UDP"); }

void BM_folder_peer_curl_put_veth(benchmark::State& st) {
  Road& r = Road::get();
  if (!r.why.empty()) return st.SkipWithError(r.why.c_str());
  if (!r.veth_why.empty()) return st.SkipWithError(r.veth_why.c_str());
  if (!qelt::testing::program_on_path("curl")) return st.SkipWithError("no curl");
  if (!r.nginx || !r.nginx->ok()) return st.SkipWithError("no nginx");
  ::chmod(r.nginx->root().c_str(), 0777);  // the worker (not root) writes the upload there
  const std::string container = container_file(r);
  if (container.empty()) return st.SkipWithError("no container");
  const int64_t size = file_size(container);
  int64_t bytes = 0;
  for (auto _ : st) {
    const std::string url = "http://198.18.1.2:" + std::to_string(kVethNginxPort) + "/c.idx";
    qelt::testing::CommandResult c;
    const auto t0 = Clock::now();
    r.a.run([&] {
      c = qelt::testing::run_command({"curl", "-sS", "-f", "--max-time", "600", "-o", "/dev/null", "-T", container, url},
                                     false);
    });
    st.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (c.exit_code != 0 || file_size(r.nginx->root() + "/c.idx") != size) {
      return st.SkipWithError(("curl -T failed (" + std::to_string(c.exit_code) + "): " + c.output).c_str());
    }
    ::unlink((r.nginx->root() + "/c.idx").c_str());
    bytes += bench_bytes();
  }
  report(st, bytes);
}

}  // namespace

BENCHMARK(BM_folder_ours)->Name("vorn_upload_folder_1000/ours")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_folder_peer_kernel_veth)
    ->Name("vorn_upload_folder_1000/peer_kernel_veth")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_folder_peer_kcp_veth)
    ->Name("vorn_upload_folder_1000/peer_kcp_veth_no_overlay")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_folder_peer_curl_put_veth)
    ->Name("vorn_upload_folder_1000/peer_curl_put_veth")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
