// The card's datagram sockets, in network namespaces of the benchmark's own (needs root;
// without it the rows say so and skip):
// - KCP goodput: our KCP client on a card socket sending to our KCP server on the kernel's
//   side of the tap (the card's pump moving frames) against the same client on a kernel
//   socket sending to the same server over a veth pair; in 1 MiB iterations, and once
//   100 MiB in one go (the server must count every byte);
// - datagrams per second: a card socket sending 512-byte datagrams to a kernel socket
//   over the tap against a kernel socket sending them to a card socket the other way;
// - idle cost: the processor time of this whole process (clients, pump, server) per second
//   while 100 connected KCP clients on card sockets sit idle, against 100 on kernel
//   sockets over the veth pair (the row's time is that processor time).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/system/posix_io.h"
#include "load_average.h"
#include "veth_pair.h"
#include "process_usage.h"
#include "net/kcp/yq_kcp_udp_class.h"
#include "net/kcp/yq_kcp_udp_class_svr.h"
#include "overlay/tap_harness.h"
#include "overlay/vtap_test_frames.h"
#include "support/wait.h"

namespace {

using qelt::UniqueFd;
using qelt::testing::vtap_ip4;

// Default size for kcp_rows; the 100 MiB rows pass their own instead. At 64 KiB a piece, one
// iteration is 16 sends when each is accepted whole.
constexpr size_t kChunk = 1 << 20;  // bytes sent per iteration

// A KCP server counting what it receives.
struct CountingServer {
  // The read handler is set before the server goes active, so no bytes can arrive uncounted.
  // Callers run this on a namespace thread, because a kernel socket belongs to the namespace of
  // the thread that creates it.
  void start() {
    svr = std::make_unique<qelt::TYQ_KCP_UDP_SVR>();
    svr->onRead = [this](qelt::TYQ_KCP_UDP_SVR_Conn*, qelt::Tfifo_Mem_stream* in) {
      const int32_t n = in->DataLength();
      // The counted bytes are dropped from the stream here, so a later call does not find them and
      // count them again.
      in->Delete(n);
      got.fetch_add(n);
    };
    svr->SetActive(true);
  }
  std::unique_ptr<qelt::TYQ_KCP_UDP_SVR> svr;
  // Runs up over the server's whole life and is not reset between rows, so readers work from a
  // difference and not from the absolute value. Atomic because the handler and the benchmark
  // thread both touch it.
  std::atomic<int64_t> got{0};
};

struct TapKcp {
  TapKcp() : h(false) {
    // On a failed setup server.svr stays null, so a row must test h.why() before it hands the
    // server to kcp_rows or idle_rows, which dereference it.
    if (!h.why().empty()) return;
    h.sh({"ip", "link", "set", "qtap0", "mtu", "1400"});
    h.ns().run([&] { server.start(); });
  }
  qelt::testing::TapHarness h;
  CountingServer server;
};

// The server lives in b and the clients start in a, so the traffic has to cross the pair. As with
// TapKcp, a non-empty why means the server was never started.
struct VethKcp {
  VethKcp() {
    why = qelt_bench::make_veth_pair(a, b);
    if (why.empty()) b.run([&] { server.start(); });
  }
  qelt::testing::NetnsThread a, b;
  std::string why;
  CountingServer server;
};

// Connects one client, then times each iteration from the first send until the server has counted
// the last byte, so the figure is delivered data and not just queued data. Connecting happens
// before the timed loop. The veth rows pass a null factory.
void kcp_rows(benchmark::State& st, qelt::testing::NetnsThread& cli_ns, CountingServer& server,
              const std::string& host, const qelt::Tfunc_on_create_udp& factory, size_t per_iteration = kChunk) {
  qelt::TYQ_KCP_UDP_Cli cli(true);
  cli.func_on_create_udp = factory;
  cli.set_ServerHost(host + ":" + std::to_string(server.svr->Listen_port()));
  cli_ns.run([&] { cli.SetActive(true); });
  if (!qelt::testing::wait_for([&] { return cli.connected(); }, std::chrono::seconds(20))) {
    cli.SetActive(false);
    return st.SkipWithError("no KCP connection");
  }
  const std::string chunk(64 << 10, 'k');
  for (auto _ : st) {
    // Taken before the first send, since bytes may be counted while later ones are still being
    // sent. With 3 MiB already counted, a 1 MiB iteration waits for 4 MiB.
    const int64_t want = server.got.load() + static_cast<int64_t>(per_iteration);
    size_t sent = 0;
    while (sent < per_iteration) {
      // A send may accept only part of a piece, so sent advances by n. The last piece is cut to
      // what remains, which keeps the total exact. Each send can start at the beginning of chunk
      // because all its bytes are alike.
      const int32_t n = cli.SendData(chunk.data(), static_cast<int32_t>(std::min<size_t>(chunk.size(), per_iteration - sent)));
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (!cli.Active()) {
        return st.SkipWithError("client off");
      } else {
        // Nothing was accepted but the client is still active, so the same piece is offered again.
        std::this_thread::yield();
      }
    }
    if (!qelt::testing::wait_for([&] { return server.got.load() >= want; }, std::chrono::seconds(300))) {
      cli.SetActive(false);
      return st.SkipWithError("transfer stalled");
    }
    // The wait above ends on "at least", so surplus bytes would pass it; this turns them into an
    // error.
    if (server.got.load() != want) {
      cli.SetActive(false);
      return st.SkipWithError("the server counted more than was sent");
    }
  }
  cli.SetActive(false);
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(per_iteration));
  qelt_bench::set_load1(st);
}

// Built on first use and never deleted, so the rows on the tap share one card and one server. A
// failed setup is not tried again: each later row finds the same reason and skips.
TapKcp& tap_kcp() {
  static TapKcp* t = new TapKcp();
  return *t;
}
VethKcp& veth_kcp() {
  static VethKcp* v = new VethKcp();
  return *v;
}

void kcp_goodput_ours(benchmark::State& st) {
  TapKcp& t = tap_kcp();
  if (!t.h.why().empty()) return st.SkipWithError(t.h.why().c_str());
  // The factory hands over a socket that is already active, or null if the card gave none. It may
  // keep a reference to t because that object is never destroyed.
  kcp_rows(st, t.h.ns(), t.server, "198.18.0.1", [&t]() -> std::shared_ptr<qelt::IUDP_Socket> {
    auto s = t.h.card().Create_UDP_Client();
    if (s) s->SetActive(true);
    return s;
  });
}

void kcp_goodput_veth(benchmark::State& st) {
  VethKcp& v = veth_kcp();
  if (!v.why.empty()) return st.SkipWithError(v.why.c_str());
  kcp_rows(st, v.a, v.server, "198.18.1.2", nullptr);
}

void kcp_100mb_ours(benchmark::State& st) {
  TapKcp& t = tap_kcp();
  if (!t.h.why().empty()) return st.SkipWithError(t.h.why().c_str());
  kcp_rows(st, t.h.ns(), t.server, "198.18.0.1", [&t]() -> std::shared_ptr<qelt::IUDP_Socket> {
    auto s = t.h.card().Create_UDP_Client();
    if (s) s->SetActive(true);
    return s;
  }, size_t{100} << 20);
}

void kcp_100mb_veth(benchmark::State& st) {
  VethKcp& v = veth_kcp();
  if (!v.why.empty()) return st.SkipWithError(v.why.c_str());
  kcp_rows(st, v.a, v.server, "198.18.1.2", nullptr, size_t{100} << 20);
}

// 512-byte datagrams, 64 a batch, counted by the receiver.
constexpr int kBatch = 64;

void dgram_card_to_kernel(benchmark::State& st) {
  TapKcp& t = tap_kcp();
  if (!t.h.why().empty()) return st.SkipWithError(t.h.why().c_str());
  UniqueFd k;
  t.h.ns().run([&] {
    // Created on the namespace thread, then used from this one: a socket keeps the namespace it
    // was created in.
    k.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9100);
    a.sin_addr.s_addr = vtap_ip4(198, 18, 0, 1);
    ::bind(k.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  });
  auto s = t.h.card().Create_UDP_Client();
  s->SetActive(true);
  char data[512] = {};
  char buf[2048];
  // Learn the kernel's MAC first.
  qelt::testing::wait_for([&] { return s->send_to(vtap_ip4(198, 18, 0, 1), 9100, data, 512) > 0; }, std::chrono::seconds(5));
  // Empties the queue of warm-up datagrams, which would otherwise count towards the first batch
  // and hide losses.
  while (::recv(k.get(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
  int64_t lost = 0;
  for (auto _ : st) {
    for (int i = 0; i < kBatch; ++i) s->send_to(vtap_ip4(198, 18, 0, 1), 9100, data, 512);
    for (int i = 0; i < kBatch; ++i) {
      pollfd p{k.get(), POLLIN, 0};
      if (qelt::poll_retry(&p, 1, 200) <= 0) {
        // After 200 ms without a datagram the rest of the batch is given up. If 60 of 64 arrived,
        // i is 60 and 4 are added. Send results are not checked, so a refused send shows up here
        // too.
        lost += kBatch - i;
        break;
      }
      ::recv(k.get(), buf, sizeof buf, 0);
    }
  }
  // Only datagrams that arrived count as items: 10 batches with 3 lost give 637.
  st.SetItemsProcessed(st.iterations() * kBatch - lost);
  st.counters["lost"] = static_cast<double>(lost);
  qelt_bench::set_load1(st);
}

void dgram_kernel_to_card(benchmark::State& st) {
  TapKcp& t = tap_kcp();
  if (!t.h.why().empty()) return st.SkipWithError(t.h.why().c_str());
  auto s = t.h.card().Create_UDP_Client();
  s->set_Bind_port(9200);
  s->SetActive(true);
  UniqueFd k;
  t.h.ns().run([&] { k.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); });
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9200);
  to.sin_addr.s_addr = vtap_ip4(198, 18, 0, 2);
  ::connect(k.get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
  char data[512] = {};
  char buf[4096];
  uint32_t ip = 0, port = 0;
  int64_t lost = 0;
  for (auto _ : st) {
    for (int i = 0; i < kBatch; ++i) ::send(k.get(), data, sizeof data, 0);
    int got = 0;
    // Each poll drains whatever the card socket holds, and got carries over between polls. If 61
    // have come when the 200 ms run out, 3 are added to lost.
    const bool all = qelt::testing::wait_for(
        [&] {
          while (s->recv_from(buf, sizeof buf, ip, port) > 0) ++got;
          return got >= kBatch;
        },
        std::chrono::milliseconds(200));
    if (!all) lost += kBatch - got;
  }
  st.SetItemsProcessed(st.iterations() * kBatch - lost);
  st.counters["lost"] = static_cast<double>(lost);
  qelt_bench::set_load1(st);
}

constexpr int kIdleClients = 100;

// All clients must be connected before measuring starts, so handshakes stay out of the figure.
// They are switched off on both paths, and the error is reported only after that.
void idle_rows(benchmark::State& st, qelt::testing::NetnsThread& cli_ns, CountingServer& server, const std::string& host,
               const qelt::Tfunc_on_create_udp& factory) {
  std::vector<std::unique_ptr<qelt::TYQ_KCP_UDP_Cli>> clients;
  for (int i = 0; i < kIdleClients; ++i) {
    auto c = std::make_unique<qelt::TYQ_KCP_UDP_Cli>(true);
    c->func_on_create_udp = factory;
    c->set_ServerHost(host + ":" + std::to_string(server.svr->Listen_port()));
    cli_ns.run([&] { c->SetActive(true); });
    clients.push_back(std::move(c));
  }
  const bool up = qelt::testing::wait_for(
      [&] {
        for (auto& c : clients)
          if (!c->connected()) return false;
        return true;
      },
      std::chrono::seconds(60));
  if (up) {
    for (auto _ : st) {
      const int64_t cpu0 = qelt_bench::self_cpu_usec();
      std::this_thread::sleep_for(std::chrono::seconds(1));  // the window measured
      // Processor microseconds become the iteration's time in seconds: 25,000 used during the
      // sleep are reported as 0.025.
      st.SetIterationTime(static_cast<double>(qelt_bench::self_cpu_usec() - cpu0) / 1e6);
    }
    qelt_bench::set_load1(st);
  }
  for (auto& c : clients) c->SetActive(false);
  if (!up) st.SkipWithError("not every client connected");
}

void idle_cpu_ours(benchmark::State& st) {
  TapKcp& t = tap_kcp();
  if (!t.h.why().empty()) return st.SkipWithError(t.h.why().c_str());
  idle_rows(st, t.h.ns(), t.server, "198.18.0.1", [&t]() -> std::shared_ptr<qelt::IUDP_Socket> {
    auto s = t.h.card().Create_UDP_Client();
    if (s) s->SetActive(true);
    return s;
  });
}

void idle_cpu_veth(benchmark::State& st) {
  VethKcp& v = veth_kcp();
  if (!v.why.empty()) return st.SkipWithError(v.why.c_str());
  idle_rows(st, v.a, v.server, "198.18.1.2", nullptr);
}

}  // namespace

// The iteration count is fixed because the reported time is far shorter than the one-second sleep
// behind it; left to itself, the library would repeat the sleep many times to gather enough time.
BENCHMARK(idle_cpu_ours)->Name("card_kcp_idle_100_cpu/ours")->UseManualTime()->Iterations(3);
BENCHMARK(idle_cpu_veth)->Name("card_kcp_idle_100_cpu/peer_kernel_veth")->UseManualTime()->Iterations(3);
// Wall time, because much of the work is done on threads other than the one running the loop.
BENCHMARK(kcp_goodput_ours)->Name("card_kcp_goodput/ours")->UseRealTime();
BENCHMARK(kcp_goodput_veth)->Name("card_kcp_goodput/peer_kernel_veth")->UseRealTime();
BENCHMARK(kcp_100mb_ours)->Name("card_kcp_100mib/ours")->UseRealTime()->Iterations(1);
BENCHMARK(kcp_100mb_veth)->Name("card_kcp_100mib/peer_kernel_veth")->UseRealTime()->Iterations(1);
BENCHMARK(dgram_card_to_kernel)->Name("card_udp_send_512/ours")->UseRealTime();
// This row also has a card socket, at the receiving end; the peer in its name is the kernel socket
// that sends.
BENCHMARK(dgram_kernel_to_card)->Name("card_udp_send_512/peer_kernel_socket")->UseRealTime();
