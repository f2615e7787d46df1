// The VPN data path between two connection clients in two network namespaces of the
// benchmark's own, routed through a third that holds the fake node (needs root; without it
// the rows say so and skip), against the kernel's VXLAN between the same two namespaces:
// - frames per second: bursts of 1,400-byte frames from one client to the other, direct
//   and through the node, counted on arrival, against iperf3 -u sending 1,400-byte
//   datagrams over the VXLAN interfaces (its receiver's packet count); the rows' time is
//   per delivered frame;
// - round trip: a 1,400-byte frame answered by the other client with one of its own,
//   direct and through the node, against a UDP echo of 1,400 bytes over the VXLAN;
// - time to a direct path: from the first relayed frame (one every 100 ms) until both
//   clients hold the direct path (our figure only).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/system/posix_io.h"
#include "load_average.h"
#include "overlay/cli_v7_harness.h"
#include "overlay/vpn/qj_data_encoder.h"
#include "support/fake_server_node.h"
#include "support/routed_hosts.h"
#include "support/wait.h"

namespace {

using qelt::TByte6;
using qelt::TQJ_Common_net_cli_v7;
using qelt::TYQ_TLQN_Packet;
using qelt::UniqueFd;

constexpr TByte6 kBenchMacA = {0x02, 0x5A, 0x00, 0x00, 0x03, 0x0A};
constexpr TByte6 kBenchMacB = {0x02, 0x5A, 0x00, 0x00, 0x03, 0x0B};
constexpr size_t kFrameLen = 1400;
constexpr int kBurst = 20'000;

// A client that counts the data frames it receives and may answer each with one of its own.
struct BenchMember {
  TQJ_Common_net_cli_v7 cli;
  std::unique_ptr<qelt::cli_v7_harness::CliLoop> loop;
  std::atomic<int64_t> frames{0};
  std::atomic<int64_t> last_arrival_ns{0};  // steady clock
  std::atomic<bool> answer{false};
  std::vector<uint8_t> reply;
  std::mutex m;
  std::condition_variable cv;

  BenchMember(const TByte6& mac, const char* nc_ip, pid_t tid) {
    qelt::cli_v7_harness::configure(cli, "198.19.0.1");
    // Off until the pair has exchanged its LAN information (whose hellos would find the
    // path before any frame), so that the time to a direct path starts at a relayed frame.
    set_p2p(false);
    cli.NC_binder.NC_Mac_Addr = mac;
    cli.NC_binder.set_param(qelt::ByteString(qelt::cli_v7_harness::groups_with(nc_ip)));
    cli.set_On_Data_come([this](const TYQ_TLQN_Packet& p, uint32_t, uint32_t) {
      if (p.msg_type != qelt::MSG_TYPE_PACKET || p.payload_len < static_cast<int32_t>(kFrameLen)) return;
      if (answer.load()) {
        std::vector<uint8_t> f = reply;
        cli.send_NC_packet2net(f.data(), static_cast<int32_t>(f.size()));
      }
      last_arrival_ns.store(std::chrono::steady_clock::now().time_since_epoch().count());
      {
        std::lock_guard g(m);
        frames.fetch_add(1);
      }
      cv.notify_all();
    });
    cli.SetActive(true);
    loop = std::make_unique<qelt::cli_v7_harness::CliLoop>(cli, tid);
  }
  ~BenchMember() {
    loop.reset();
    cli.SetActive(false);
  }
  void set_p2p(bool on) {
    cli.edit([on](qelt::TQJ_Cli_Params& p, qelt::TQJ_Device_State&, qelt::TQJ_Route_Lan&) { p.Allow_p2p = on; });
  }
  bool wait_frames(int64_t n, int ms) {
    std::unique_lock g(m);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return frames.load() >= n; });
  }
};

bool bench_ip(qelt::testing::NetnsThread& ns, const std::vector<std::string>& args) {
  bool ok = false;
  ns.run([&] {
    std::vector<std::string> cmd{"ip"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    ok = qelt::testing::run_command(cmd).exit_code == 0;
  });
  return ok;
}

struct VpnPair {
  qelt::testing::RoutedHosts hosts;
  std::string why;
  std::unique_ptr<qelt::testing::FakeServerNode> node;
  std::unique_ptr<BenchMember> a, b;
  std::vector<uint8_t> ab, ba;
  double msec_to_direct = 0;

  VpnPair() {
    why = hosts.why();
    if (!why.empty()) return;
    // VXLAN between A and B over the routed hosts, 10.99.0.1 and 10.99.0.2.
    if (!bench_ip(hosts.a, {"link", "add", "vx0", "type", "vxlan", "id", "42", "remote", "198.18.2.2", "local",
                            "198.18.1.2", "dstport", "4789", "dev", "va"}) ||
        !bench_ip(hosts.a, {"addr", "add", "10.99.0.1/24", "dev", "vx0"}) || !bench_ip(hosts.a, {"link", "set", "vx0", "up"}) ||
        !bench_ip(hosts.b, {"link", "add", "vx0", "type", "vxlan", "id", "42", "remote", "198.18.1.2", "local",
                            "198.18.2.2", "dstport", "4789", "dev", "vb"}) ||
        !bench_ip(hosts.b, {"addr", "add", "10.99.0.2/24", "dev", "vx0"}) || !bench_ip(hosts.b, {"link", "set", "vx0", "up"})) {
      why = "no VXLAN";
      return;
    }
    hosts.r.run([&] {
      qelt::testing::FakeNodeConfig cfg;
      cfg.bind_host = "0.0.0.0";
      node = std::make_unique<qelt::testing::FakeServerNode>(cfg);
    });
    node->set_unanswered("get_dev_x_vpn");
    hosts.a.run([&] { a = std::make_unique<BenchMember>(kBenchMacA, "10.77.0.2", hosts.a.tid()); });
    hosts.b.run([&] { b = std::make_unique<BenchMember>(kBenchMacB, "10.77.0.3", hosts.b.tid()); });
    if (!qelt::testing::wait_for([&] { return a->cli.registered() && b->cli.registered(); }, std::chrono::seconds(20))) {
      why = "no registration";
      return;
    }
    ab = qelt::cli_v7_harness::member_frame(kBenchMacB, kBenchMacA, "10.77.0.2", "10.77.0.3", kFrameLen, 1);
    ba = qelt::cli_v7_harness::member_frame(kBenchMacA, kBenchMacB, "10.77.0.3", "10.77.0.2", kFrameLen, 2);
    b->reply = ba;
    // The LAN information the registrations sent has come and gone (a pause, not a state
    // to wait on: it changes nothing while direct paths are off).
    qelt::testing::wait_for([&] { return node->relayed_count(qelt::MSG_TYPE_PACKET_EX) >= 2; }, std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    a->set_p2p(true);
    b->set_p2p(true);
    // One relayed frame every 100 ms until both hold the direct path.
    const auto t0 = std::chrono::steady_clock::now();
    const auto direct = [&] {
      const qelt::TQJ_Peer_Ptr pa = a->cli.Arp_Tabs.Find_By_Mac(kBenchMacB, false);
      const qelt::TQJ_Peer_Ptr pb = b->cli.Arp_Tabs.Find_By_Mac(kBenchMacA, false);
      return pa && pb && pa->is_p2p_connected() && pb->is_p2p_connected();
    };
    for (int i = 0; i < 200 && !direct(); ++i) {
      send_ab();
      qelt::testing::wait_for(direct, std::chrono::milliseconds(100));
    }
    if (!direct()) {
      why = "no direct path";
      return;
    }
    msec_to_direct = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  ~VpnPair() {
    b.reset();
    a.reset();
    node.reset();
  }
  void send_ab() {
    std::vector<uint8_t> f = ab;
    a->cli.send_NC_packet2net(f.data(), static_cast<int32_t>(f.size()));
  }
};

VpnPair& pair() {
  static VpnPair* p = new VpnPair();
  return *p;
}

void frames_ours(benchmark::State& st, bool direct) {
  VpnPair& p = pair();
  if (!p.why.empty()) return st.SkipWithError(p.why.c_str());
  p.a->set_p2p(direct);
  int64_t got = 0;
  double secs = 0;
  for (auto _ : st) {
    const int64_t before = p.b->frames.load();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBurst; ++i) p.send_ab();
    // Until every frame is in, or none came for 200 ms.
    int64_t seen = p.b->frames.load();
    while (seen - before < kBurst && p.b->wait_frames(seen + 1, 200)) seen = p.b->frames.load();
    const std::chrono::steady_clock::time_point t1{std::chrono::steady_clock::duration(p.b->last_arrival_ns.load())};
    const int64_t n = seen - before;
    if (n <= 0) return st.SkipWithError("no frame arrived");
    got += n;
    const double s = std::chrono::duration<double>(t1 - t0).count();
    secs += s;
    // The row's time is per delivered frame, as the peer's.
    st.SetIterationTime(s / static_cast<double>(n));
  }
  p.a->set_p2p(true);
  st.counters["frames_per_s"] = static_cast<double>(got) / secs;
  st.counters["delivered"] = static_cast<double>(got) / static_cast<double>(kBurst * st.iterations());
  qelt_bench::set_load1(st);
}

void frames_direct_ours(benchmark::State& st) { frames_ours(st, true); }
void frames_relayed_ours(benchmark::State& st) { frames_ours(st, false); }

// iperf3 -u from A to B over the VXLAN, 1,400-byte datagrams as fast as it can.
void frames_vxlan(benchmark::State& st) {
  VpnPair& p = pair();
  if (!p.why.empty()) return st.SkipWithError(p.why.c_str());
  std::unique_ptr<qelt::testing::Child> server;
  p.hosts.b.run([&] {
    server = std::make_unique<qelt::testing::Child>(std::vector<std::string>{"iperf3", "-s", "-B", "10.99.0.2", "-p", "5299"});
  });
  qelt::testing::wait_for([&] {
    qelt::testing::CommandResult r;
    p.hosts.b.run([&] { r = qelt::testing::run_command({"ss", "-ltn", "sport = :5299"}); });
    return r.output.find("5299") != std::string::npos;
  }, std::chrono::seconds(5));
  double pps = 0;
  for (auto _ : st) {
    qelt::testing::CommandResult r;
    p.hosts.a.run([&] {
      r = qelt::testing::run_command({"iperf3", "-c", "10.99.0.2", "-p", "5299", "-u", "-b", "0", "-l", "1400", "-t", "1", "-J"});
    });
    // The receiver's packets and seconds from the JSON summary.
    const auto num = [&](const std::string& key, size_t from) {
      const size_t k = r.output.find("\"" + key + "\"", from);
      return k == std::string::npos ? 0.0 : std::atof(r.output.c_str() + r.output.find(':', k) + 1);
    };
    const size_t sum = r.output.find("\"sum\"", r.output.find("\"end\""));
    const double packets = num("packets", sum), lost = num("lost_packets", sum), seconds = num("seconds", sum);
    if (seconds <= 0) return st.SkipWithError("iperf3 gave no summary");
    pps = (packets - lost) / seconds;
    if (pps <= 0) return st.SkipWithError("iperf3 delivered nothing");
    st.SetIterationTime(1.0 / pps);
  }
  server.reset();
  st.counters["frames_per_s"] = pps;
  qelt_bench::set_load1(st);
}

void rtt_ours(benchmark::State& st, bool direct) {
  VpnPair& p = pair();
  if (!p.why.empty()) return st.SkipWithError(p.why.c_str());
  p.a->set_p2p(direct);
  p.b->set_p2p(direct);
  p.b->answer = true;
  for (auto _ : st) {
    const int64_t want = p.a->frames.load() + 1;
    p.send_ab();
    if (!p.a->wait_frames(want, 2000)) {
      p.b->answer = false;
      return st.SkipWithError("a frame was lost");
    }
  }
  p.b->answer = false;
  p.a->set_p2p(true);
  p.b->set_p2p(true);
  qelt_bench::set_load1(st);
}

void rtt_direct_ours(benchmark::State& st) { rtt_ours(st, true); }
void rtt_relayed_ours(benchmark::State& st) { rtt_ours(st, false); }

// A 1,400-byte UDP echo over the VXLAN.
void rtt_vxlan(benchmark::State& st) {
  VpnPair& p = pair();
  if (!p.why.empty()) return st.SkipWithError(p.why.c_str());
  UniqueFd srv, cli;
  p.hosts.b.run([&] { srv.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); });
  p.hosts.a.run([&] { cli.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); });
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(5300);
  sa.sin_addr.s_addr = qelt::cli_v7_harness::ipv4("10.99.0.2");
  ::bind(srv.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    std::vector<uint8_t> b(2048);
    while (!stop.load()) {
      pollfd pf{srv.get(), POLLIN, 0};
      if (qelt::poll_retry(&pf, 1, 100) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(srv.get(), b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) ::sendto(srv.get(), b.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
  std::vector<uint8_t> msg(kFrameLen, 7), in(2048);
  for (auto _ : st) {
    ::sendto(cli.get(), msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    pollfd pf{cli.get(), POLLIN, 0};
    if (qelt::poll_retry(&pf, 1, 2000) <= 0) {
      st.SkipWithError("a datagram was lost");
      break;
    }
    (void)::recv(cli.get(), in.data(), in.size(), 0);
  }
  stop = true;
  echo.join();
  qelt_bench::set_load1(st);
}

void time_to_direct(benchmark::State& st) {
  VpnPair& p = pair();
  if (!p.why.empty()) return st.SkipWithError(p.why.c_str());
  for (auto _ : st) st.SetIterationTime(p.msec_to_direct / 1000.0);  // seconds
  st.counters["msec"] = p.msec_to_direct;
}

}  // namespace

BENCHMARK(time_to_direct)->Name("vpn_time_to_direct_path/ours")->UseManualTime()->Iterations(1);
BENCHMARK(frames_direct_ours)->Name("vpn_frames_1400_direct/ours")->UseManualTime()->Iterations(3);
BENCHMARK(frames_vxlan)->Name("vpn_frames_1400_direct/peer_kernel_vxlan_iperf3")->UseManualTime()->Iterations(3);
BENCHMARK(frames_relayed_ours)->Name("vpn_frames_1400_relayed/ours")->UseManualTime()->Iterations(3);
BENCHMARK(frames_vxlan)->Name("vpn_frames_1400_relayed/peer_kernel_vxlan_iperf3")->UseManualTime()->Iterations(3);
BENCHMARK(rtt_direct_ours)->Name("vpn_rtt_1400_direct/ours")->UseRealTime();
BENCHMARK(rtt_vxlan)->Name("vpn_rtt_1400_direct/peer_kernel_vxlan")->UseRealTime();
BENCHMARK(rtt_relayed_ours)->Name("vpn_rtt_1400_relayed/ours")->UseRealTime();
BENCHMARK(rtt_vxlan)->Name("vpn_rtt_1400_relayed/peer_kernel_vxlan")->UseRealTime();
