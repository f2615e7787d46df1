// The virtual card through the tap driver against the kernel itself, each in network
// namespaces of the benchmark's own (needs root; without it the rows say so and skip):
// the ICMP echo round trip from the kernel to the card (198.18.0.2 behind qtap0, the pump
// moving frames) against the round trip to another kernel over a veth pair (the floor) and
// against pasta answering the same ping from a namespace it serves; and UDP
// datagrams per second, kernel -> card -> kernel (a socket of the card echoing each
// datagram) against kernel -> kernel over the veth pair (an echo thread), 16 in flight.
// The echo rows also count how often the sender (and the card's pump) slept per echo: the
// veth pair answers inside the sender's own system call, the card after waking its pump.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "foundation/system/posix_io.h"
#include "load_average.h"
#include "overlay/tap_harness.h"
#include "overlay/vtap_test_frames.h"
#include "support/netns.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace {

using qelt::UniqueFd;
using qelt::testing::vtap_ip4;

constexpr uint32_t kCard = vtap_ip4(198, 18, 0, 2);
constexpr uint32_t kVethB = vtap_ip4(198, 18, 1, 2);
constexpr int kInFlight = 16;

// The card's socket on port 7 sends every datagram back where it came from.
class BenchEchoSink : public qelt::IVTap_UDP_Sink {
 public:
  explicit BenchEchoSink(qelt::TYQ_Tap_Drivers_virtual& card) : card_(card) {}
  bool sink_active() const override { return true; }
  void deliver(uint32_t ip, uint16_t port, const uint8_t* data, int32_t len) override {
    card_.send_udp_datagram(index.load(), ip, port, data, len);
  }
  std::atomic<int32_t> index{0};

 private:
  qelt::TYQ_Tap_Drivers_virtual& card_;
};

struct TapSide {
  TapSide() : h(false) {
    if (!h.why().empty()) return;
    sink = std::make_shared<BenchEchoSink>(h.card());
    int32_t port = 7;
    sink->index = h.card().udp_bind(sink, port);
  }
  qelt::testing::TapHarness h;
  std::shared_ptr<BenchEchoSink> sink;
};

// Two namespaces joined by a veth pair, with a UDP echo thread on port 7 of the second.
struct VethSide {
  VethSide() {
    if (!a.why().empty() || !b.why().empty()) {
      why = a.why().empty() ? b.why() : a.why();
      return;
    }
    const std::string tid = std::to_string(b.tid());
    a.run([&] {
      qelt::testing::netns_ipv6_off();
      ok = qelt::testing::run_command({"ip", "link", "add", "va", "type", "veth", "peer", "name", "vb", "netns", tid})
                   .exit_code == 0 &&
           qelt::testing::run_command({"ip", "addr", "add", "198.18.1.1/24", "dev", "va"}).exit_code == 0 &&
           qelt::testing::run_command({"ip", "link", "set", "va", "up"}).exit_code == 0;
    });
    b.run([&] {
      qelt::testing::netns_ipv6_off();
      ok = ok && qelt::testing::run_command({"ip", "addr", "add", "198.18.1.2/24", "dev", "vb"}).exit_code == 0 &&
           qelt::testing::run_command({"ip", "link", "set", "vb", "up"}).exit_code == 0;
      echo_fd.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(7);
      sa.sin_addr.s_addr = kVethB;
      ok = ok && ::bind(echo_fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    });
    if (!ok) {
      why = "veth setup failed";
      return;
    }
    echo = std::thread([this] {
      char buf[2048];
      while (!stop.load()) {
        pollfd p{echo_fd.get(), POLLIN, 0};
        if (qelt::poll_retry(&p, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        const ssize_t n = ::recvfrom(echo_fd.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n > 0) ::sendto(echo_fd.get(), buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~VethSide() {
    stop.store(true);
    if (echo.joinable()) echo.join();
  }
  qelt::testing::NetnsThread a, b;
  std::string why;
  bool ok = false;
  UniqueFd echo_fd;
  std::atomic<bool> stop{false};
  std::thread echo;
};

uint16_t bench_icmp_sum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

// Echo request and answer through a raw ICMP socket opened in ns; false on a time-out.
void ping_rows(benchmark::State& st, qelt::testing::NetnsThread& ns, uint32_t dest) {
  UniqueFd s;
  ns.run([&] { s.reset(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP)); });
  if (!s) {
    st.SkipWithError("no raw socket");
    return;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = dest;
  uint8_t req[64] = {8, 0, 0, 0, 0x51, 0x52};
  uint8_t buf[256];
  uint16_t seq = 0;
  const auto echo = [&] {
    ++seq;
    req[6] = static_cast<uint8_t>(seq >> 8);
    req[7] = static_cast<uint8_t>(seq);
    req[2] = req[3] = 0;
    const uint16_t sum = bench_icmp_sum(req, sizeof req);
    req[2] = static_cast<uint8_t>(sum >> 8);
    req[3] = static_cast<uint8_t>(sum);
    ::sendto(s.get(), req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    for (;;) {
      pollfd p{s.get(), POLLIN, 0};
      if (qelt::poll_retry(&p, 1, 1000) <= 0) return false;
      const ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
      if (n < 28) continue;
      const size_t ihl = (buf[0] & 0x0F) * 4u;
      if (buf[ihl] == 0 && buf[ihl + 4] == 0x51 && buf[ihl + 6] == req[6] && buf[ihl + 7] == req[7]) return true;
    }
  };
  // Echoes untimed until one is answered: the first finds no neighbour entry yet, and a
  // user-space stack may not be serving yet when its routes are in place.
  bool answered = false;
  for (int i = 0; i < 5 && !answered; ++i) answered = echo();
  if (!answered) return st.SkipWithError("no echo answer");
  rusage ru0{};
  ::getrusage(RUSAGE_THREAD, &ru0);
  int64_t unanswered = 0;
  for (auto _ : st) {
    // A request left unanswered for a second counts, and is sent again once.
    if (!echo() && (++unanswered, !echo())) return st.SkipWithError("no echo answer");
  }
  st.counters["unanswered"] = static_cast<double>(unanswered);
  // How often the sender slept waiting for an answer (a wake-up each): never where the
  // answer came inside its own system call.
  rusage ru1{};
  ::getrusage(RUSAGE_THREAD, &ru1);
  if (st.iterations() > 0)
    st.counters["sender_sleeps"] =
        static_cast<double>(ru1.ru_nvcsw - ru0.ru_nvcsw) / static_cast<double>(st.iterations());
  qelt_bench::set_load1(st);
}

void udp_rows(benchmark::State& st, qelt::testing::NetnsThread& ns, uint32_t dest) {
  UniqueFd s;
  ns.run([&] { s.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); });
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(7);
  to.sin_addr.s_addr = dest;
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    st.SkipWithError("connect failed");
    return;
  }
  char data[512] = {};
  char buf[2048];
  // Prime the neighbour entries both ways before timing.
  ::send(s.get(), data, sizeof data, 0);
  pollfd p0{s.get(), POLLIN, 0};
  if (qelt::poll_retry(&p0, 1, 3000) <= 0) {
    st.SkipWithError("no echo");
    return;
  }
  ::recv(s.get(), buf, sizeof buf, 0);
  int64_t lost = 0;
  for (auto _ : st) {
    for (int i = 0; i < kInFlight; ++i) ::send(s.get(), data, sizeof data, 0);
    for (int i = 0; i < kInFlight; ++i) {
      pollfd p{s.get(), POLLIN, 0};
      if (qelt::poll_retry(&p, 1, 200) <= 0) {
        lost += kInFlight - i;
        break;
      }
      ::recv(s.get(), buf, sizeof buf, 0);
    }
  }
  // Late answers of a window that timed out would count in the next: drain them.
  while (::recv(s.get(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
  st.SetItemsProcessed(st.iterations() * kInFlight - lost);
  st.counters["lost"] = static_cast<double>(lost);
  qelt_bench::set_load1(st);
}

TapSide& tap_side() {
  static TapSide* t = new TapSide();  // kept for the process: its threads end with it
  return *t;
}
VethSide& veth_side() {
  static VethSide* v = new VethSide();
  return *v;
}

void ping_rtt_ours(benchmark::State& st) {
  TapSide& t = tap_side();
  if (!t.h.why().empty()) return st.SkipWithError(t.h.why().c_str());
  const int64_t cpu0 = t.h.pump_cpu_usec();
  const int64_t sleeps0 = t.h.pump_sleeps();
  ping_rows(st, t.h.ns(), kCard);
  // The pump's processor time per echo: its share of the round trip, which the machine's
  // load moves less than the round trip itself; and how often it slept (up to one an
  // echo: a request that finds it asleep wakes it).
  if (st.iterations() > 0) {
    const auto per_echo = [&](int64_t v) { return static_cast<double>(v) / static_cast<double>(st.iterations()); };
    st.counters["pump_us"] = per_echo(t.h.pump_cpu_usec() - cpu0);
    st.counters["pump_sleeps"] = per_echo(t.h.pump_sleeps() - sleeps0);
  }
}
void ping_rtt_veth(benchmark::State& st) {
  VethSide& v = veth_side();
  if (!v.why.empty()) return st.SkipWithError(v.why.c_str());
  ping_rows(st, v.a, kVethB);
}
// pasta answering the same ping. pasta answers an echo request with one of its own from a
// ping socket of the namespace it runs in, so it runs in an outer namespace of ours that
// holds the address pinged (198.18.5.1 on a veth end, where the kernel answers) and
// lets ping sockets be opened; the ping is sent from the inner namespace pasta serves.
void ping_rtt_pasta(benchmark::State& st) {
  using qelt::testing::run_command;
  if (!qelt::testing::program_on_path("pasta")) return st.SkipWithError("not installed: scripts/setup installs it");
  qelt::testing::NetnsThread outer, inner;
  if (!outer.why().empty() || !inner.why().empty())
    return st.SkipWithError((outer.why().empty() ? inner.why() : outer.why()).c_str());
  bool ok = false;
  outer.run([&] {
    qelt::testing::netns_ipv6_off();
    ok = run_command({"ip", "link", "set", "lo", "up"}).exit_code == 0 &&
         run_command({"ip", "link", "add", "o0", "type", "veth", "peer", "name", "o1"}).exit_code == 0 &&
         run_command({"ip", "addr", "add", "198.18.5.1/24", "dev", "o0"}).exit_code == 0 &&
         run_command({"ip", "link", "set", "o0", "up"}).exit_code == 0 &&
         run_command({"ip", "link", "set", "o1", "up"}).exit_code == 0 &&
         run_command({"ip", "route", "add", "default", "dev", "o0"}).exit_code == 0;
    // The namespace's own setting, opened from its thread.
    std::ofstream range("/proc/sys/net/ipv4/ping_group_range");
    range << "0 2147483647\n";
    range.flush();
    ok = ok && range.good();
  });
  if (!ok) return st.SkipWithError("outer namespace setup failed");
  inner.run([] { qelt::testing::netns_ipv6_off(); });
  // pasta opens a namespace bound onto a file, as `ip netns` keeps them (not a thread's
  // under /proc).
  qelt::testing::TempDir ns_dir;
  const std::string file = ns_dir / "net";
  std::ofstream{file};
  const std::string netns = "/proc/" + std::to_string(::getpid()) + "/task/" + std::to_string(inner.tid()) + "/ns/net";
  if (::mount(netns.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return st.SkipWithError("could not bind the namespace onto a file");
  struct Unbind {
    std::string file;
    ~Unbind() { ::umount2(file.c_str(), MNT_DETACH); }
  } bound{file};
  // A program started from a thread of the outer namespace runs in it. This process
  // ignores SIGPIPE, which pasta refuses; it starts as from a shell.
  std::unique_ptr<qelt::testing::Child> pasta;
  outer.run([&] {
    pasta = std::make_unique<qelt::testing::Child>(std::vector<std::string>{
        "env", "--default-signal=PIPE", "pasta", "--config-net", "-f", "-q", "--runas", "0", "-a", "198.18.4.2", "-n",
        "24", "-g", "198.18.4.1", "--netns", file});
  });
  if (!pasta->started()) return st.SkipWithError("pasta did not start");
  const bool up = qelt::testing::wait_for(
      [&] {
        std::string routes;
        inner.run([&] { routes = run_command({"ip", "route"}).output; });
        return routes.find("default") != std::string::npos;
      },
      std::chrono::seconds(5));
  if (!up) {
    ::kill(-pasta->pid(), SIGTERM);
    static std::string why;
    why = "no interface came up: " + pasta->read_to_end();
    return st.SkipWithError(why.c_str());
  }
  ping_rows(st, inner, vtap_ip4(198, 18, 5, 1));
}
void udp_echo_ours(benchmark::State& st) {
  TapSide& t = tap_side();
  if (!t.h.why().empty()) return st.SkipWithError(t.h.why().c_str());
  udp_rows(st, t.h.ns(), kCard);
}
void udp_echo_veth(benchmark::State& st) {
  VethSide& v = veth_side();
  if (!v.why.empty()) return st.SkipWithError(v.why.c_str());
  udp_rows(st, v.a, kVethB);
}

}  // namespace

BENCHMARK(ping_rtt_ours)->Name("tap_ping_rtt/ours")->UseRealTime();
BENCHMARK(ping_rtt_veth)->Name("tap_ping_rtt/peer_veth")->UseRealTime();
BENCHMARK(ping_rtt_pasta)->Name("tap_ping_rtt/peer_pasta")->UseRealTime();
BENCHMARK(udp_echo_ours)->Name("tap_udp_echo_16/ours")->UseRealTime();
BENCHMARK(udp_echo_veth)->Name("tap_udp_echo_16/peer_veth")->UseRealTime();
