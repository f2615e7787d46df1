// The card's TCP on impaired and clean paths, in network namespaces of the benchmark's own
// (needs root; without it the rows say so and skip):
// - lossy: the card sending 1 MiB an iteration to a kernel socket through the tap harness
//   with 20 ms of delay each way and 0, 1 or 2 % loss each way, against one kernel sending
//   to another through the tap relay with the same impairment: with the system's default
//   congestion control (whatever net.ipv4.tcp_congestion_control names; a loss-blind one
//   such as bbr barely slows down at these losses) and with cubic, which like the card's
//   backs off at each loss. Besides goodput each row carries the sender's retransmitted
//   share of its segments ("retrans").
// - lossy to the card: the other way, a kernel socket sending to the card's listener,
//   against the same kernel relay row (both senders with the default congestion control).
// - clean: a kernel socket sending 4 MiB an iteration to a user-space stack behind a tap
//   in its namespace: the card's listener, slirp4netns and pasta (their gateway address
//   taken to a sink on the host's 127.0.0.1), and a kernel over a veth pair. The card's
//   row twice: its frames crossing the tap one system call each ("tcp_clean_kernel_to_stack"),
//   and with the tap's offload header ("tcp_clean_kernel_to_stack_offload": the kernel hands
//   over large segments the pump cuts into the card's MSS-sized frames, and takes runs of
//   the card's segments joined; the card's frames are the same). The user-space stacks run
//   at the card's MTU (1,380) and at their own default ("_default_mtu": 65,520 for pasta,
//   1,500 for slirp4netns); every clean row carries the segment size its sender took
//   ("mss": the far side's frames are that plus 40 bytes of headers).
#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/system/posix_io.h"
#include "load_average.h"
#include "overlay/tap_harness.h"
#include "support/wait.h"
#include "veth_pair.h"

namespace {

using qelt::UniqueFd;
using qelt::testing::SimLinkConfig;

constexpr size_t kLossyChunk = 1 << 20;
constexpr size_t kCleanChunk = 4 << 20;

uint32_t path_ip(const char* text) { return ::inet_addr(text); }

sockaddr_in path_addr(uint32_t ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = ip;
  return a;
}

// A listener (made in the calling thread's namespace) whose one connection is read to its
// end on a thread of its own, counting bytes.
struct PathSink {
  bool listen(uint32_t ip, uint16_t port) {
    l.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(l.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in at = path_addr(ip, port);
    if (::bind(l.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(l.get(), 8) != 0) return false;
    sockaddr_in got{};
    socklen_t n = sizeof got;
    ::getsockname(l.get(), reinterpret_cast<sockaddr*>(&got), &n);
    bound_port = ntohs(got.sin_port);
    return true;
  }
  void start() {
    th = std::thread([this] {
      c.reset(::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) return;
      std::vector<char> buf(1 << 20);
      ssize_t r;
      while ((r = ::recv(c.get(), buf.data(), buf.size(), 0)) > 0) bytes.fetch_add(r);
    });
  }
  ~PathSink() {
    if (c) ::shutdown(c.get(), SHUT_RDWR);
    ::shutdown(l.get(), SHUT_RDWR);
    if (th.joinable()) th.join();
  }
  UniqueFd l, c;
  uint16_t bound_port = 0;
  std::thread th;
  std::atomic<int64_t> bytes{0};
};

// The calling thread's namespace's TCP counters: segments sent and sent again (the
// thread's own view: /proc/net is the process's first thread's).
void tcp_counters(int64_t& out_segs, int64_t& retrans_segs) {
  std::ifstream in("/proc/thread-self/net/snmp");
  std::string head, values;
  while (std::getline(in, head) && std::getline(in, values)) {
    if (head.rfind("Tcp:", 0) != 0) continue;
    std::istringstream h(head), v(values);
    std::string name, value;
    while (h >> name && v >> value) {
      if (name == "OutSegs") out_segs = std::stoll(value);
      if (name == "RetransSegs") retrans_segs = std::stoll(value);
    }
  }
}

// One pair of seeds is one loss pattern, and a pattern can fall luckily for one side: a
// dozen losses more or less moves a row's retransmitted share by half. So each run of a row
// (each repeat) takes the next pattern, the k-th run of every row the same one, and the
// repeats' median is over several patterns. The first run keeps the pair the tests replay.
SimLinkConfig lossy_link(const std::string& row, int percent, uint64_t seed) {
  static std::map<std::string, uint64_t> runs;  // rows run one at a time
  seed += 1'000 * runs[row + "/" + std::to_string(percent)]++;
  return SimLinkConfig{percent / 100.0, 0, 20, 0, seed};
}

// Sends the chunk each iteration through send(), then waits for the receiver's count to
// have it.
template <class Send>
void lossy_rows(benchmark::State& st, const std::atomic<int64_t>& got, size_t chunk, Send send) {
  for (auto _ : st) {
    const int64_t want = got.load() + static_cast<int64_t>(chunk);
    if (!send() || !qelt::testing::wait_for([&] { return got.load() >= want; }, std::chrono::seconds(120))) {
      st.SkipWithError("transfer stalled");
      return;
    }
  }
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(chunk));
  qelt_bench::set_load1(st);
}

void lossy_card(benchmark::State& st) {
  const int percent = static_cast<int>(st.range(0));
  qelt::testing::TapHarness h(false);
  if (!h.why().empty()) return st.SkipWithError(h.why().c_str());
  const char* row = "tcp_lossy_20ms/ours";
  h.set_links(lossy_link(row, percent, 101), lossy_link(row, percent, 102));
  PathSink sink;
  bool ok = false;
  h.ns().run([&] { ok = sink.listen(path_ip(qelt::testing::kTapKernelIp), 7300); });
  if (!ok) return st.SkipWithError("listener setup failed");
  sink.start();
  qelt::TYQ_VM_TCP_Base& t = *h.card().tcp_base();
  const int32_t n = t.socket_create_cli(path_ip(qelt::testing::kTapKernelIp), 7300);
  if (n < 0 || !qelt::testing::wait_for([&] { return t.socket_query_state(n) == qelt::kTCP_ESTABLISHED_ACTIVE; }))
    return st.SkipWithError("no connection from the card");
  const std::string chunk(kLossyChunk, 'c');
  lossy_rows(st, sink.bytes, kLossyChunk, [&] {
    for (size_t done = 0; done < chunk.size();) {
      const int32_t w = t.socket_write(n, chunk.data() + done, static_cast<int32_t>(chunk.size() - done));
      if (w < 0) return false;
      if (w == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      done += static_cast<size_t>(w);
    }
    return true;
  });
  if (qelt::PTCP_Session s = t.debug_get_session(n)) {
    const double segs = static_cast<double>(st.iterations()) * kLossyChunk / s->peer_mss;
    st.counters["retrans"] = s->retransmit_count / (segs + s->retransmit_count);
  }
  st.counters["lost"] = static_cast<double>(h.lost());
  t.socket_close(n);
}

// cc: the sender's congestion control, or null for the system's default; row: the row's
// name, which picks its loss patterns.
void lossy_kernel(benchmark::State& st, const char* cc, const char* row) {
  const int percent = static_cast<int>(st.range(0));
  qelt::testing::TapRelay relay;
  if (!relay.why().empty()) return st.SkipWithError(relay.why().c_str());
  relay.set_links(lossy_link(row, percent, 101), lossy_link(row, percent, 102));
  PathSink sink;
  bool ok = false;
  relay.ns(0).run([&] { ok = sink.listen(path_ip(qelt::testing::kTapKernelIp), 7301); });
  if (!ok) return st.SkipWithError("listener setup failed");
  sink.start();
  UniqueFd s;
  int64_t out0 = 0, re0 = 0, out1 = 0, re1 = 0;
  relay.ns(1).run([&] {
    s.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (cc != nullptr && ::setsockopt(s.get(), IPPROTO_TCP, TCP_CONGESTION, cc, static_cast<socklen_t>(std::strlen(cc))) != 0)
      s.reset();
    const sockaddr_in to = path_addr(path_ip(qelt::testing::kTapKernelIp), 7301);
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) s.reset();
    tcp_counters(out0, re0);
  });
  if (!s) return st.SkipWithError("no connection through the relay");
  const std::string chunk(kLossyChunk, 'k');
  lossy_rows(st, sink.bytes, kLossyChunk, [&] { return qelt::write_all(s.get(), chunk.data(), chunk.size()); });
  relay.ns(1).run([&] { tcp_counters(out1, re1); });
  if (out1 > out0) st.counters["retrans"] = static_cast<double>(re1 - re0) / static_cast<double>(out1 - out0);
  st.counters["lost"] = static_cast<double>(relay.lost());
}

// A kernel socket in ns sends to ip:port, kCleanChunk an iteration, until sink has it.
void clean_rows(benchmark::State& st, qelt::testing::NetnsThread& ns, uint32_t ip, uint16_t port,
                const std::atomic<int64_t>& got) {
  UniqueFd s;
  ns.run([&] {
    s.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in to = path_addr(ip, port);
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) s.reset();
  });
  if (!s) return st.SkipWithError("no connection");
  // The segment size the sender took: what the far side's MTU let it (each side's frames
  // are this plus 40 bytes of headers, or larger runs of it through an offloading tap).
  int mss = 0;
  socklen_t mss_len = sizeof mss;
  if (::getsockopt(s.get(), IPPROTO_TCP, TCP_MAXSEG, &mss, &mss_len) == 0) st.counters["mss"] = mss;
  // A stream, not a series of transfers: an iteration waits only for the chunk before
  // it, so the path never drains between iterations; the last chunk arrives untimed, on
  // every row alike.
  const std::string chunk(kCleanChunk, 'x');
  const int64_t start = got.load();
  int64_t sent = 0;
  for (auto _ : st) {
    if (!qelt::write_all(s.get(), chunk.data(), chunk.size())) return st.SkipWithError("transfer stalled");
    sent += static_cast<int64_t>(kCleanChunk);
    const int64_t want = start + sent - static_cast<int64_t>(kCleanChunk);
    if (!qelt::testing::wait_for([&] { return got.load() >= want; }, std::chrono::seconds(60)))
      return st.SkipWithError("transfer stalled");
  }
  if (!qelt::testing::wait_for([&] { return got.load() >= start + sent; }, std::chrono::seconds(60)))
    return st.SkipWithError("transfer stalled");
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(kCleanChunk));
  qelt_bench::set_load1(st);
}

// The card's listener on port, its one session read to the end on a thread of its own,
// counting bytes.
struct CardReader {
  CardReader(qelt::TYQ_VM_TCP_Base& t, uint16_t port) : tcp(t), listener(t.socket_create_svr(port)) {
    th = std::thread([this] {
      int32_t n = 0;
      std::vector<char> buf(1 << 20);
      while (!stop.load()) {
        if (n <= 0) n = tcp.socket_accept(listener);
        const int32_t r = n > 0 ? tcp.socket_read(n, buf.data(), static_cast<int32_t>(buf.size())) : 0;
        if (r > 0) got.fetch_add(r);
        else std::this_thread::yield();
      }
    });
  }
  ~CardReader() {
    stop.store(true);
    th.join();
  }
  qelt::TYQ_VM_TCP_Base& tcp;
  const int32_t listener;
  std::atomic<int64_t> got{0};
  std::atomic<bool> stop{false};
  std::thread th;
};

// A kernel socket sending to the card through the lossy path (the kernel sender's
// congestion control is the system's default, as in the relay row it is set against).
void lossy_to_card(benchmark::State& st) {
  const int percent = static_cast<int>(st.range(0));
  qelt::testing::TapHarness h(false);
  if (!h.why().empty()) return st.SkipWithError(h.why().c_str());
  const char* row = "tcp_lossy_20ms_to_card/ours";
  h.set_links(lossy_link(row, percent, 101), lossy_link(row, percent, 102));
  CardReader reader(*h.card().tcp_base(), 7304);
  UniqueFd s;
  int64_t out0 = 0, re0 = 0, out1 = 0, re1 = 0;
  h.ns().run([&] {
    s.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in to = path_addr(path_ip(qelt::testing::kTapCardIp), 7304);
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) s.reset();
    tcp_counters(out0, re0);
  });
  if (!s) return st.SkipWithError("no connection to the card");
  const std::string chunk(kLossyChunk, 'k');
  lossy_rows(st, reader.got, kLossyChunk, [&] { return qelt::write_all(s.get(), chunk.data(), chunk.size()); });
  h.ns().run([&] { tcp_counters(out1, re1); });
  if (out1 > out0) st.counters["retrans"] = static_cast<double>(re1 - re0) / static_cast<double>(out1 - out0);
  st.counters["lost"] = static_cast<double>(h.lost());
}

void clean_card(benchmark::State& st, bool offload) {
  qelt::testing::TapHarness h(false, offload);
  if (!h.why().empty()) return st.SkipWithError(h.why().c_str());
  CardReader reader(*h.card().tcp_base(), 7302);
  clean_rows(st, h.ns(), path_ip(qelt::testing::kTapCardIp), 7302, reader.got);
}

// A user-space stack program attached to a fresh namespace: the namespace gets
// 198.18.N.100/24 with the program's gateway at .2, which it takes to the host's loopback.
// At the card's MTU (1,380), or at the program's own default (mtu 0: 65,520 for pasta,
// 1,500 for slirp4netns).
void clean_user_stack(benchmark::State& st, const char* program, int mtu) {
  if (!qelt::testing::program_on_path(program)) return st.SkipWithError("not installed: scripts/setup installs it");
  qelt::testing::NetnsThread ns;
  if (!ns.why().empty()) return st.SkipWithError(ns.why().c_str());
  const std::string netns = "/proc/" + std::to_string(::getpid()) + "/task/" + std::to_string(ns.tid()) + "/ns/net";
  const bool slirp = std::string(program) == "slirp4netns";
  const char* gw = slirp ? "198.18.2.2" : "198.18.3.1";
  // pasta does not open a thread's namespace under /proc ("Couldn't open network
  // namespace"), but it opens one bound onto a file, as `ip netns` keeps them.
  qelt::testing::TempDir ns_dir;
  struct Unbind {
    std::string file;
    ~Unbind() {
      if (!file.empty()) ::umount2(file.c_str(), MNT_DETACH);
    }
  } bound;
  if (!slirp) {
    const std::string file = ns_dir / "net";
    std::ofstream{file};
    if (::mount(netns.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return st.SkipWithError("could not bind the namespace onto a file");
    bound.file = file;
  }
  std::vector<std::string> args =
      slirp ? std::vector<std::string>{"slirp4netns", "--configure", "--cidr=198.18.2.0/24", "--netns-type=path",
                                       netns, "tap0"}
            : std::vector<std::string>{"pasta", "--config-net", "-f", "-q", "--runas", "0", "-a", "198.18.3.2",
                                       "-n", "24", "-g", gw, "--netns", bound.file};
  if (mtu > 0) {
    // Before the last two arguments (slirp4netns: the namespace and the device's name;
    // pasta: --netns and its file).
    const std::vector<std::string> set_mtu =
        slirp ? std::vector<std::string>{"--mtu=" + std::to_string(mtu)} : std::vector<std::string>{"-m", std::to_string(mtu)};
    args.insert(args.end() - 2, set_mtu.begin(), set_mtu.end());
  }
  // This process ignores SIGPIPE and a spawned program inherits that; pasta refuses to run
  // with it ignored ("Couldn't install signal handlers"), so both start as from a shell.
  args.insert(args.begin(), {"env", "--default-signal=PIPE"});
  qelt::testing::Child stack(args);
  if (!stack.started()) return st.SkipWithError("could not start");
  const bool up = qelt::testing::wait_for(
      [&] {
        std::string routes;
        ns.run([&] { routes = qelt::testing::run_command({"ip", "route"}).output; });
        return routes.find("default") != std::string::npos;
      },
      std::chrono::seconds(5));
  if (!up) {
    ::kill(-stack.pid(), SIGTERM);
    static std::string why;
    why = "no interface came up: " + stack.read_to_end();
    return st.SkipWithError(why.c_str());
  }
  PathSink sink;
  if (!sink.listen(path_ip("127.0.0.1"), 0)) return st.SkipWithError("sink setup failed");
  sink.start();
  clean_rows(st, ns, path_ip(gw), sink.bound_port, sink.bytes);
}

void clean_slirp(benchmark::State& st) { clean_user_stack(st, "slirp4netns", 1380); }
void clean_pasta(benchmark::State& st) { clean_user_stack(st, "pasta", 1380); }
void clean_slirp_default_mtu(benchmark::State& st) { clean_user_stack(st, "slirp4netns", 0); }
void clean_pasta_default_mtu(benchmark::State& st) { clean_user_stack(st, "pasta", 0); }

void clean_veth(benchmark::State& st) {
  qelt::testing::NetnsThread a, b;
  const std::string why = qelt_bench::make_veth_pair(a, b);
  if (!why.empty()) return st.SkipWithError(why.c_str());
  PathSink sink;
  bool ok = false;
  b.run([&] { ok = sink.listen(path_ip("198.18.1.2"), 7303); });
  if (!ok) return st.SkipWithError("listener setup failed");
  sink.start();
  clean_rows(st, a, path_ip("198.18.1.2"), 7303, sink.bytes);
}

}  // namespace

BENCHMARK(lossy_card)->Name("tcp_lossy_20ms/ours")->Arg(0)->Arg(1)->Arg(2)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(lossy_kernel, default, nullptr, "tcp_lossy_20ms/peer_kernel_relay")->Name("tcp_lossy_20ms/peer_kernel_relay")->Arg(0)->Arg(1)->Arg(2)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(lossy_kernel, cubic, "cubic", "tcp_lossy_20ms/peer_kernel_relay_cubic")->Name("tcp_lossy_20ms/peer_kernel_relay_cubic")->Arg(0)->Arg(1)->Arg(2)->Iterations(3)->UseRealTime();
BENCHMARK(lossy_to_card)->Name("tcp_lossy_20ms_to_card/ours")->Arg(1)->Arg(2)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(lossy_kernel, default, nullptr, "tcp_lossy_20ms_to_card/peer_kernel_relay")->Name("tcp_lossy_20ms_to_card/peer_kernel_relay")->Arg(1)->Arg(2)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(clean_card, plain, false)->Name("tcp_clean_kernel_to_stack/ours")->UseRealTime();
BENCHMARK(clean_slirp)->Name("tcp_clean_kernel_to_stack/peer_slirp4netns")->UseRealTime();
BENCHMARK(clean_pasta)->Name("tcp_clean_kernel_to_stack/peer_pasta")->UseRealTime();
BENCHMARK(clean_veth)->Name("tcp_clean_kernel_to_stack/peer_kernel_veth")->UseRealTime();
BENCHMARK(clean_slirp_default_mtu)->Name("tcp_clean_kernel_to_stack/peer_slirp4netns_default_mtu")->UseRealTime();
BENCHMARK(clean_pasta_default_mtu)->Name("tcp_clean_kernel_to_stack/peer_pasta_default_mtu")->UseRealTime();
BENCHMARK_CAPTURE(clean_card, offload, true)->Name("tcp_clean_kernel_to_stack_offload/ours")->UseRealTime();
BENCHMARK(clean_slirp)->Name("tcp_clean_kernel_to_stack_offload/peer_slirp4netns")->UseRealTime();
BENCHMARK(clean_pasta)->Name("tcp_clean_kernel_to_stack_offload/peer_pasta")->UseRealTime();
BENCHMARK(clean_veth)->Name("tcp_clean_kernel_to_stack_offload/peer_kernel_veth")->UseRealTime();
BENCHMARK(clean_pasta_default_mtu)->Name("tcp_clean_kernel_to_stack_offload/peer_pasta_default_mtu")->UseRealTime();
