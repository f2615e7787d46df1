// What the client keeps after a burst of parallel transfers: the overlay uplink's real
// road (curl to the local web server, whose function route hands each connection to the
// overlay uplink, which fetches over KCP from the device's mixed server, which relays to
// nginx), three fetches of 20 MB at a time for several rounds, then idle. The rows report
// this process's resident memory before the burst, right after it and after the idle
// spell, and what the allocator says is in use (live blocks) against what it holds from
// the system, so that memory kept by live buffers can be told from memory the allocator
// keeps free. The device's server runs in this process too (its own namespace), as the
// other overlay rows do.
// Each row runs in a child process of its own, as the allocator's settings hold for a
// whole process:
// - ours: the allocator set up as the client's program sets it (big blocks unmapped when
//   freed);
// - peer_glibc_default: glibc's allocator as it comes (the client before that setting);
// - peer_glibc_default_trim_after_idle: the same, then malloc_trim(0) at the end of the
//   idle spell: what handing the heaps' free pages back on idle would give instead.
// QELT_BURST_ROUNDS (5) and QELT_BURST_IDLE_SEC (60) change the burst and the idle spell.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "foundation/system/os_funcs_linux.h"
#include "load_average.h"
#include "net/servers/yq_svr_socket_v3.h"
#include "overlay/core/yq_http_svr_proxy_v3_kcp_udp.h"
#include "process_usage.h"
#include "support/mix_tcp_relay_conn.h"
#include "support/netns.h"
#include "support/nginx_peer.h"
#include "support/route_relay.h"
#include "support/temp_tree.h"
#include "veth_pair.h"

namespace {

using namespace qelt;

constexpr int64_t kFileSize = 20'000'000;
constexpr int kParallel = 3;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

struct Road {
  Road() {
    why = qelt_bench::make_veth_pair(dev_ns, cli_ns);
    if (!why.empty()) return;
    dev_ns.run([&] {
      nginx = std::make_unique<testing::NginxPeer>("");
      if (!nginx->ok()) return;
      nginx->put("big", "");
      // Sparse: nginx sends it from the page cache without our writing it first.
      if (::truncate((nginx->root() + "/big").c_str(), kFileSize) != 0) return;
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
    const std::string from = "http://198.18.1.1:" + std::to_string(dev->Listen_port()) + "/big";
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
  std::unique_ptr<testing::NginxPeer> nginx;
  std::unique_ptr<TYQ_Socket_svr_New_mix> dev;
  std::unique_ptr<testing::RouteRelay> relay;
};

// kParallel curls at once (one curl, parallel transfers) through the uplink; false
// unless every transfer brought every byte.
bool burst_once(Road& road) {
  const std::string url = road.relay->url("vorn");
  std::vector<std::string> args{"curl", "-s", "--no-progress-meter", "-Z", "--parallel-max", std::to_string(kParallel), "-w",
                                "%{size_download}\\n"};
  for (int i = 0; i < kParallel; ++i) {
    args.push_back("-o");
    args.push_back("/dev/null");
    args.push_back(url);
  }
  testing::CommandResult r;
  road.cli_ns.run([&] { r = testing::run_command(args, false); });
  if (r.exit_code != 0) return false;
  std::istringstream in(r.output);
  int64_t n = 0;
  int count = 0;
  while (in >> n) {
    if (n != kFileSize) return false;
    ++count;
  }
  return count == kParallel;
}

double mb(int64_t bytes) { return static_cast<double>(bytes) / 1e6; }

struct Heap {
  int64_t in_use = 0;  // live blocks
  int64_t held = 0;    // taken from the system (main arena, other arenas, mmapped blocks)
  static Heap now() {
    const struct mallinfo2 m = ::mallinfo2();
    return {static_cast<int64_t>(m.uordblks + m.hblkhd), static_cast<int64_t>(m.arena + m.hblkhd)};
  }
};

enum class Allocator { unmap_big_blocks, glibc_default, glibc_default_trim_after_idle };

// What one run found, handed from the child that ran it.
struct Figures {
  double rss_before = 0, rss_burst = 0, rss_idle = 0;
  double used_before = 0, used_burst = 0, used_idle = 0, held_idle = 0;
  char error[96] = {};
};

// The road, the burst and the idle spell in this process (a child of the row's): the
// allocator's settings hold for a whole process and cannot be undone.
Figures run_here(Allocator how, int rounds, int idle_sec) {
  Figures f;
  auto fail = [&](const char* why) {
    std::snprintf(f.error, sizeof f.error, "%s", why);
    return f;
  };
  if (how == Allocator::unmap_big_blocks && !set_allocator_to_unmap_big_blocks()) {
    return fail("the allocator's bound could not be set");
  }
  Road r;
  if (!r.why.empty()) return fail(r.why.c_str());
  // One fetch first, so that the baseline holds what any use sets up once (threads,
  // pools), not only the idle road.
  if (!burst_once(r)) return fail("a warm-up fetch through the uplink failed");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  f.rss_before = mb(qelt_bench::rss_bytes());
  const Heap before = Heap::now();
  for (int i = 0; i < rounds; ++i) {
    if (!burst_once(r)) return fail("a burst through the uplink failed");
  }
  f.rss_burst = mb(qelt_bench::rss_bytes());
  const Heap burst = Heap::now();
  std::this_thread::sleep_for(std::chrono::seconds(idle_sec));
  if (how == Allocator::glibc_default_trim_after_idle) ::malloc_trim(0);
  f.rss_idle = mb(qelt_bench::rss_bytes());
  const Heap idle = Heap::now();
  f.used_before = mb(before.in_use);
  f.used_burst = mb(burst.in_use);
  f.used_idle = mb(idle.in_use);
  f.held_idle = mb(idle.held);
  return f;
}

void burst_then_idle(benchmark::State& st, Allocator how) {
  const int rounds = env_int("QELT_BURST_ROUNDS", 5);
  const int idle_sec = env_int("QELT_BURST_IDLE_SEC", 60);
  Figures f;
  for (auto _ : st) {
    int fds[2];
    if (::pipe(fds) != 0) return st.SkipWithError("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) return st.SkipWithError("fork failed");
    if (pid == 0) {
      ::close(fds[0]);
      const Figures mine = run_here(how, rounds, idle_sec);
      const ssize_t n = ::write(fds[1], &mine, sizeof mine);
      ::_exit(n == static_cast<ssize_t>(sizeof mine) ? 0 : 1);
    }
    ::close(fds[1]);
    size_t got = 0;
    while (got < sizeof f) {
      const ssize_t n = ::read(fds[0], reinterpret_cast<char*>(&f) + got, sizeof f - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (got != sizeof f) return st.SkipWithError("the measuring child ended without its figures");
    if (f.error[0] != '\0') return st.SkipWithError(f.error);
  }
  st.counters["rss_before_MB"] = f.rss_before;
  st.counters["rss_burst_MB"] = f.rss_burst;
  st.counters["rss_idle_MB"] = f.rss_idle;
  st.counters["kept_MB"] = f.rss_idle - f.rss_before;
  st.counters["heap_used_before_MB"] = f.used_before;
  st.counters["heap_used_burst_MB"] = f.used_burst;
  st.counters["heap_used_idle_MB"] = f.used_idle;
  st.counters["heap_held_idle_MB"] = f.held_idle;
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * rounds * kParallel * kFileSize);
  qelt_bench::set_load1(st);
}

void ours(benchmark::State& st) { burst_then_idle(st, Allocator::unmap_big_blocks); }
void glibc_default(benchmark::State& st) { burst_then_idle(st, Allocator::glibc_default); }
void glibc_default_trim(benchmark::State& st) { burst_then_idle(st, Allocator::glibc_default_trim_after_idle); }

BENCHMARK(ours)->Name("burst_memory/ours")->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(glibc_default)
    ->Name("burst_memory/peer_glibc_default")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(glibc_default_trim)
    ->Name("burst_memory/peer_glibc_default_trim_after_idle")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
