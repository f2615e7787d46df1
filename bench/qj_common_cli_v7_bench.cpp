// The connection client on loopback:
// - receive: text commands from the node's address, sent unpaced from another thread, that
//   the client's receive pass reads, unmasks, deciphers and dispatches, per second, against
//   a bare recvfrom loop on a plain socket fed the same way;
// - switch-on: from SetActive(true) to the node's acceptance handled on the receive
//   thread, against one round trip of a datagram through socat's UDP echo.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/system/posix_io.h"
#include "load_average.h"
#include "overlay/vpn/qj_common_cli_v7.h"
#include "support/fake_server_node.h"

namespace {

using namespace qelt;
using Clock = std::chrono::steady_clock;
// Shortest span of one receive iteration. The loops look at the clock only after a full pass, so
// the true span runs slightly over and is what gets reported.
constexpr auto kWindow = std::chrono::milliseconds(500);

// Binds to port 0 so that the kernel picks a free loopback port, then reads it back with
// getsockname. port is written only on success; on failure the result is an empty descriptor and
// port keeps its old value.
UniqueFd cli_bench_socket(uint16_t& port) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return UniqueFd();
  }
  port = ntohs(a.sin_port);
  return fd;
}

// The result of sendto is dropped: a datagram that could not be sent just goes uncounted in the
// floods, and in the echo row shows up as a poll that times out.
void cli_bench_send(int fd, uint16_t port, const std::vector<uint8_t>& d) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

std::vector<uint8_t> cli_bench_datagram() {
  // This address is also the NC_Mac_Addr that the receive row gives its client, so change the two
  // together.
  TYQ_TLQN_Packet p = testing::node_text_packet({0x02, 0, 0, 0, 0, 1}, 7, R"(notify_cust {"uuid":0,"text":"a note of some fifty bytes"})");
  const ByteSpan w = packet_pack(p);
  // w is only a view, so the bytes are copied out before p goes out of scope.
  return std::vector<uint8_t>(w.begin(), w.end());
}

// Sends d from fd to port without pause until stop.
std::thread cli_bench_flood(int fd, uint16_t port, std::atomic<bool>& stop) {
  // stop is captured by reference and must outlive the thread, so callers join before it goes out
  // of scope. fd stays owned by the caller.
  return std::thread([fd, port, &stop] {
    const std::vector<uint8_t> d = cli_bench_datagram();
    // Relaxed order is enough, since the flag guards no other data and the join does the
    // synchronizing.
    while (!stop.load(std::memory_order_relaxed)) {
      // Reading the flag once per 32 sends keeps its cost low. Up to 32 datagrams can still leave
      // after stop is set, which is why receivers drain after the join.
      for (int i = 0; i < 32; ++i) cli_bench_send(fd, port, d);
    }
  });
}

class CliBench : public TQJ_Common_net_cli_v7 {
 public:
  // Switches the client off on early returns too, while the object is still whole and before the
  // base destructor starts.
  ~CliBench() override { SetActive(false); }
};

void BM_cli_receive_ours(benchmark::State& st) {
  uint16_t node_port = 0;
  // One socket plays the node throughout: it takes the registration and later sends the flood, so
  // the commands come from the very address the client was given as sn_host.
  UniqueFd node = cli_bench_socket(node_port);
  CliBench cli;
  cli.NC_binder.NC_Mac_Addr = {0x02, 0, 0, 0, 0, 1};
  cli.edit([&](TQJ_Cli_Params& p, TQJ_Device_State&, TQJ_Route_Lan&) {
    p.sn_host = "127.0.0.1:" + std::to_string(node_port);
  });
  cli.SetActive(true);
  // The client's port, from its first registration.
  sockaddr_in from{};
  socklen_t len = sizeof from;
  uint8_t b[4096];
  pollfd pf{node.get(), POLLIN, 0};
  // The client binds its own port, so the source address of its first datagram is the only place
  // to learn it. An inactive client skips the 5 s wait.
  if (!cli.Active() || poll_retry(&pf, 1, 5000) <= 0 ||
      ::recvfrom(node.get(), b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len) <= 0) {
    st.SkipWithError("no registration");
    return;
  }
  const uint16_t cli_port = ntohs(from.sin_port);
  int64_t total = 0;
  for (auto _ : st) {
    std::atomic<bool> stop{false};
    std::thread tx = cli_bench_flood(node.get(), cli_port, stop);
    const int64_t before = cli.datagrams_handled();
    const auto t0 = Clock::now();
    auto t = t0;
    // The time is taken after each pass, so the span covers whole passes: if the last one ends at
    // 503 ms, its datagrams are counted and divided by 503 ms, not 500.
    while (t - t0 < kWindow) {
      cli.Execute(0);
      t = Clock::now();
    }
    // Read before the flood stops, so that the datagrams drained below stay out of the count.
    const int64_t got = cli.datagrams_handled() - before;
    stop = true;
    // Join first, then drain: with the sender still running, new datagrams could land after the
    // drain and leak into the next window.
    tx.join();
    cli.Execute(0);  // drains what is left outside the window
    st.SetIterationTime(std::chrono::duration<double>(t - t0).count());
    total += got;
  }
  // The rate divides by the summed manual time: 300,000 datagrams over six windows of 0.5 s give
  // 100,000 per second.
  st.counters["datagrams_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  qelt_bench::set_load1(st);
}

void BM_cli_receive_peer_recvfrom(benchmark::State& st) {
  uint16_t node_port = 0;
  UniqueFd node = cli_bench_socket(node_port);
  uint16_t rx_port = 0;
  UniqueFd rx = cli_bench_socket(rx_port);
  int64_t total = 0;
  uint8_t b[2049];
  for (auto _ : st) {
    std::atomic<bool> stop{false};
    std::thread tx = cli_bench_flood(node.get(), rx_port, stop);
    int64_t got = 0;
    const auto t0 = Clock::now();
    auto t = t0;
    while (t - t0 < kWindow) {
      // 64 tries per clock reading keep the clock's cost small. With MSG_DONTWAIT an empty queue
      // fails at once and is not counted, so this loop spins just as the client's zero-wait passes
      // do.
      for (int i = 0; i < 64; ++i) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        if (::recvfrom(rx.get(), b, sizeof b, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len) > 0) got++;
      }
      t = Clock::now();
    }
    stop = true;
    tx.join();
    // Empties the queue once the sender has ended, so the next window starts from nothing.
    while (::recv(rx.get(), b, sizeof b, MSG_DONTWAIT) > 0) {
    }
    st.SetIterationTime(std::chrono::duration<double>(t - t0).count());
    total += got;
  }
  st.counters["datagrams_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  qelt_bench::set_load1(st);
}

void BM_cli_switch_on_ours(benchmark::State& st) {
  testing::FakeNodeConfig cfg;
  // Port 0 leaves the choice to the system; the real port is read back from node.port() below.
  cfg.port = 0;
  testing::FakeServerNode node(cfg);
  if (!node.ok()) {
    st.SkipWithError("no node");
    return;
  }
  const std::string host = "127.0.0.1:" + std::to_string(node.port());
  for (auto _ : st) {
    CliBench cli;
    cli.NC_binder.NC_Mac_Addr = {0x02, 0, 0, 0, 0, 1};
    cli.edit([&](TQJ_Cli_Params& p, TQJ_Device_State&, TQJ_Route_Lan&) { p.sn_host = host; });
    // Registered counts from the moment the acceptance is handled (its data callback),
    // not from the end of the reads of that pass.
    Clock::time_point t1{};
    // t1 is held by reference, so the client is switched off below while t1 still exists.
    cli.set_On_Data_come([&](const TYQ_TLQN_Packet&, uint32_t, uint32_t) { t1 = Clock::now(); });
    const auto t0 = Clock::now();
    cli.SetActive(true);
    while (!cli.registered() && cli.Active()) cli.Execute(0);
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    // The row's time is the one set by hand above; the pause only keeps the switch-off out of the
    // CPU time.
    st.PauseTiming();
    cli.SetActive(false);
    st.ResumeTiming();
  }
  qelt_bench::set_load1(st);
}

void BM_cli_switch_on_peer_socat_echo(benchmark::State& st) {
  // The probe socket lives only for its own block: it finds a free port and closes, so that socat
  // can bind it.
  uint16_t port = 0;
  { UniqueFd probe = cli_bench_socket(port); }
  // One peer, echoed without a process per datagram.
  const std::string listen = "UDP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1";
  // The listen string is built before the fork, leaving the child nothing to do but exec. If socat
  // is not installed the child exits with 127, no echo comes, and the row is skipped.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("socat", "socat", listen.c_str(), "PIPE", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  uint16_t mine = 0;
  // The same socket probes and measures, because UDP4-LISTEN ties itself to the first sender and
  // would not echo to a second one.
  UniqueFd fd = cli_bench_socket(mine);
  const std::vector<uint8_t> d = cli_bench_datagram();
  uint8_t b[4096];
  // Until socat answers.
  bool up = false;
  // At most 200 tries of 20 ms, so about 4 s for socat to start.
  for (int i = 0; i < 200 && !up; ++i) {
    cli_bench_send(fd.get(), port, d);
    pollfd pf{fd.get(), POLLIN, 0};
    up = poll_retry(&pf, 1, 20) > 0 && ::recv(fd.get(), b, sizeof b, 0) > 0;
  }
  // Neither branch returns early: both must reach the kill and waitpid below, or the child would
  // be left running.
  if (!up) {
    st.SkipWithError("socat did not answer");
  } else {
    for (auto _ : st) {
      const auto t0 = Clock::now();
      cli_bench_send(fd.get(), port, d);
      pollfd pf{fd.get(), POLLIN, 0};
      if (poll_retry(&pf, 1, 5000) <= 0 || ::recv(fd.get(), b, sizeof b, 0) <= 0) {
        st.SkipWithError("no echo");
        break;
      }
      st.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  qelt_bench::set_load1(st);
}

}  // namespace

// Fixed counts bound the run: six windows of 500 ms are about 3 s of measured receiving, for each
// of the two receive rows.
BENCHMARK(BM_cli_receive_ours)->Name("cli_v7_receive/ours")->UseManualTime()->Iterations(6);
BENCHMARK(BM_cli_receive_peer_recvfrom)->Name("cli_v7_receive/peer_recvfrom")->UseManualTime()->Iterations(6);
BENCHMARK(BM_cli_switch_on_ours)->Name("cli_v7_switch_on/ours")->UseManualTime()->Iterations(200);
BENCHMARK(BM_cli_switch_on_peer_socat_echo)->Name("cli_v7_switch_on/peer_socat_echo")->UseManualTime()->Iterations(200);
