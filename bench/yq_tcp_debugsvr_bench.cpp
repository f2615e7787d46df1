// The remote log client: log lines a second from four threads to a loopback sink, against
// util-linux's logger sending the same lines over TCP (four processes, one per thread,
// each fed its lines on its standard input); and what an idle connected client and a
// searcher left on in thread mode cost in processor time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "load_average.h"
#include "overlay/services/yq_net_dev_discovery_v5.h"
#include "overlay/services/yq_tcp_debugsvr.h"
#include "process_usage.h"
#include "foundation/text/ex_funcs_param.h"
#include "support/netns.h"
#include "veth_pair.h"
#include "support/tcp_loopback.h"

extern char** environ;

namespace {

using namespace qelt;

constexpr int kThreads = 4;
constexpr int kLinesPerThread = 5'000;
const std::string kText(80, 'x');

// Accepts every connection on 127.0.0.1 and counts the bytes and the ends it sees.
class CountingSink {
 public:
  CountingSink() {
    sockaddr_in a{};
    lfd_ = testing::bind_loopback(SOCK_STREAM, a);
    ::listen(lfd_, 128);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] { run(); });
  }
  ~CountingSink() {
    stop_ = true;
    th_.join();
    for (int fd : conns_) ::close(fd);
    ::close(lfd_);
  }
  int port() const { return port_; }
  int64_t bytes() const { return bytes_.load(); }
  int64_t ends() const { return ends_.load(); }

 private:
  void run() {
    std::vector<char> buf(1 << 16);
    while (!stop_) {
      std::vector<pollfd> p{{lfd_, POLLIN, 0}};
      for (int fd : conns_) p.push_back({fd, POLLIN, 0});
      if (::poll(p.data(), p.size(), 200) <= 0) continue;
      if (p[0].revents & POLLIN) {
        const int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) conns_.push_back(c);
      }
      for (size_t i = 1; i < p.size(); ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t r = ::read(p[i].fd, buf.data(), buf.size());
        if (r > 0) {
          bytes_ += r;
        } else {
          ends_ += 1;
          ::close(p[i].fd);
          conns_.erase(std::find(conns_.begin(), conns_.end(), p[i].fd));
          break;  // the poll list no longer matches
        }
      }
    }
  }
  int lfd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> bytes_{0};
  std::atomic<int64_t> ends_{0};
  std::vector<int> conns_;
  std::thread th_;
};

void log_lines_ours(benchmark::State& state) {
  CountingSink sink;
  auto c = TYQ_debugsvr_cli::init_connect("127.0.0.1:" + std::to_string(sink.port()), nullptr);
  if (!qelt_bench::wait_until([&] { return c->Connected(); }, std::chrono::seconds(10))) {
    state.SkipWithError("no connection");
    TYQ_debugsvr_cli::release_instance();
    return;
  }
  // "yyyy-mm-dd hh:nn:ss [BENCH] " + text, behind an 8-byte head.
  const int64_t per_line = 8 + 19 + 2 + 5 + 2 + static_cast<int64_t>(kText.size());
  for (auto _ : state) {
    const int64_t want = sink.bytes() + per_line * kThreads * kLinesPerThread;
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> ws;
    for (int w = 0; w < kThreads; ++w) {
      ws.emplace_back([] {
        for (int k = 0; k < kLinesPerThread; ++k) TYQ_debugsvr_cli::debugsvr_writelog("BENCH", kText);
      });
    }
    for (auto& t : ws) t.join();
    qelt_bench::wait_until([&] { return sink.bytes() >= want; }, std::chrono::seconds(60));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(kThreads * kLinesPerThread) * state.iterations(),
                                                     benchmark::Counter::kIsRate);
  qelt_bench::set_load1(state);
  TYQ_debugsvr_cli::release_instance();
}

// One logger process per thread; its standard input is a pipe the thread writes the lines
// into. The row ends when every logger has sent its lines and closed its connection.
void log_lines_logger(benchmark::State& state) {
  CountingSink sink;
  const std::string port = std::to_string(sink.port());
  std::string block;
  for (int k = 0; k < kLinesPerThread; ++k) block += kText + "\n";
  for (auto _ : state) {
    const int64_t ends_before = sink.ends();
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> ws;
    for (int w = 0; w < kThreads; ++w) {
      ws.emplace_back([&] {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[0], 0);
        const char* argv[] = {"logger", "--tcp", "-n", "127.0.0.1", "-P", port.c_str(), "-t", "BENCH", nullptr};
        pid_t pid = 0;
        const int rc = posix_spawnp(&pid, "logger", &fa, nullptr, const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(p[0]);
        if (rc == 0) {
          size_t off = 0;
          while (off < block.size()) {
            const ssize_t r = ::write(p[1], block.data() + off, block.size() - off);
            if (r <= 0) break;
            off += static_cast<size_t>(r);
          }
        }
        ::close(p[1]);
        if (rc == 0) ::waitpid(pid, nullptr, 0);
      });
    }
    for (auto& t : ws) t.join();
    qelt_bench::wait_until([&] { return sink.ends() >= ends_before + kThreads; }, std::chrono::seconds(60));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(kThreads * kLinesPerThread) * state.iterations(),
                                                     benchmark::Counter::kIsRate);
  qelt_bench::set_load1(state);
}

// Processor time a second of an idle, connected client (keep-alives only).
void idle_log_client_cpu(benchmark::State& state) {
  CountingSink sink;
  auto c = TYQ_debugsvr_cli::init_connect("127.0.0.1:" + std::to_string(sink.port()), nullptr);
  qelt_bench::wait_until([&] { return c->Connected(); }, std::chrono::seconds(10));
  for (auto _ : state) {
    const int64_t cpu0 = qelt_bench::self_cpu_usec();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["cpu_us_per_s"] = static_cast<double>(qelt_bench::self_cpu_usec() - cpu0) / secs;
    state.SetIterationTime(secs);
  }
  qelt_bench::set_load1(state);
  TYQ_debugsvr_cli::release_instance();
}

// The same of a searcher left on in thread mode, in a namespace of its own (only loopback
// there, so its searches go nowhere). Needs root; skipped otherwise.
void idle_searcher_cpu(benchmark::State& state) {
  testing::NetnsThread ns;
  if (!ns.why().empty()) {
    state.SkipWithError(ns.why().c_str());
    return;
  }
  std::unique_ptr<TZV_Dev_Searchor> s;
  ns.run([&] {
    s = std::make_unique<TZV_Dev_Searchor>(true);
    s->Dev_TYpe = "tdt_cam";
    s->SetActive(true);
  });
  for (auto _ : state) {
    const int64_t cpu0 = qelt_bench::self_cpu_usec();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["cpu_us_per_s"] = static_cast<double>(qelt_bench::self_cpu_usec() - cpu0) / secs;
    state.SetIterationTime(secs);
  }
  s.reset();
  qelt_bench::set_load1(state);
}

// From a device's answer leaving a plain socket in one namespace to the device being
// listed by a searcher in thread mode in the other (over a veth pair). Needs root.
void answer_to_listing(benchmark::State& state) {
  testing::NetnsThread a, b;
  const std::string why = qelt_bench::make_veth_pair(a, b);
  if (!why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  std::unique_ptr<TZV_Dev_Searchor> s;
  a.run([&] {
    s = std::make_unique<TZV_Dev_Searchor>(true);
    s->Dev_TYpe = "tdt_cam";
    s->SetActive(true);
  });
  int fd = -1;
  b.run([&] { fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(36500);
  to.sin_addr.s_addr = inet_addr("198.18.1.255");
  int64_t n = 0;
  for (auto _ : state) {
    const std::string uuid = "bench-" + std::to_string(++n);
    const std::string text(hex_xor_encode("uuid=" + uuid + ",dev_type=tdt_cam,", "31").view());
    std::string d = "\x76\x98";
    d += static_cast<char>(text.size() & 0xFF);
    d += static_cast<char>(text.size() >> 8);
    d += text;
    const auto t0 = std::chrono::steady_clock::now();
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    const auto end = t0 + std::chrono::seconds(5);
    while (!s->Find_Dev(uuid) && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (n % 50 == 0) s->reset();
  }
  ::close(fd);
  s.reset();
  qelt_bench::set_load1(state);
}

}  // namespace

BENCHMARK(answer_to_listing)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(log_lines_ours)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(log_lines_logger)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(idle_log_client_cpu)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(idle_searcher_cpu)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
