// The card's TCP against the kernel's, in network namespaces of the benchmark's own (needs
// root; without it the rows say so and skip):
// - bulk: a kernel socket sending 1 MiB an iteration to a listener of the card over the
//   tap (the card's user reading it), and the card sending 1 MiB an iteration to a kernel
//   socket, against a kernel socket sending to another over a veth pair; the card's frames
//   cross the tap one system call each ("card_tcp_bulk_*"), or with the tap's offload
//   header ("card_tcp_bulk_offload_*": the kernel hands over and takes runs of the card's
//   MSS-sized segments as one large segment, cut and joined by the pump; the card sees
//   and sends the same frames);
// - connections per second: a kernel socket connecting to a listener of the card and
//   closing, against the same to a kernel listener over the veth pair.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/system/posix_io.h"
#include "load_average.h"
#include "veth_pair.h"
#include "overlay/tap_harness.h"
#include "overlay/vtap_test_frames.h"
#include "support/wait.h"

namespace {

using qelt::UniqueFd;
using qelt::testing::vtap_ip4;

constexpr size_t kChunk = 1 << 20;

sockaddr_in tcp_bench_addr(uint32_t ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = ip;
  return a;
}

UniqueFd tcp_bench_connect(uint32_t ip, uint16_t port) {
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in a = tcp_bench_addr(ip, port);
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) s.reset();
  return s;
}

bool tcp_bench_send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The card's side: a listener whose sessions are read and counted (and written to on
// demand), and whose sessions the peer closed are closed; on the thread of its own.
struct CardSide {
  explicit CardSide(qelt::TYQ_VM_TCP_Base& t, uint16_t port) : t(t) {
    listener = t.socket_create_svr(port);
    th = std::thread([this] { run(); });
  }
  ~CardSide() {
    stop.store(true);
    th.join();
  }
  void run() {
    std::vector<int32_t> open;
    std::vector<char> buf(1 << 20);
    while (!stop.load()) {
      bool worked = false;
      const int32_t n = t.socket_accept(listener);
      if (n > 0) {
        open.push_back(n);
        last.store(n);
        worked = true;
      }
      for (auto it = open.begin(); it != open.end();) {
        // The state before the read: nothing comes after the peer's FIN, so a read that
        // finds nothing after it is the end (the other way round, the last bytes and the
        // FIN could come between the two and be closed unread).
        const int32_t state = t.socket_query_state(*it);
        const int32_t r = t.socket_read(*it, buf.data(), static_cast<int32_t>(buf.size()));
        if (r > 0) {
          got.fetch_add(r);
          worked = true;
        }
        if (state == qelt::kTCP_CLOSE_WAIT && r <= 0) {
          t.socket_close(*it);
          it = open.erase(it);
          closed.fetch_add(1);
        } else {
          ++it;
        }
      }
      if (!worked) std::this_thread::yield();
    }
  }
  qelt::TYQ_VM_TCP_Base& t;
  int32_t listener = -1;
  std::atomic<int64_t> got{0};
  std::atomic<int64_t> closed{0};
  std::atomic<int32_t> last{0};
  std::atomic<bool> stop{false};
  std::thread th;
};

struct TapTcp {
  explicit TapTcp(bool offload) : h(false, offload) {}
  qelt::testing::TapHarness h;
};

TapTcp& tap_tcp(bool offload) {
  static TapTcp* plain = new TapTcp(false);
  static TapTcp* joined = new TapTcp(true);
  return offload ? *joined : *plain;
}

struct VethTcp {
  VethTcp() {
    why = qelt_bench::make_veth_pair(a, b);
    if (!why.empty()) return;
    bool ok = false;
    b.run([&] {
      lfd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      int one = 1;
      ::setsockopt(lfd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      const sockaddr_in at = tcp_bench_addr(vtap_ip4(198, 18, 1, 2), 7200);
      ok = ::bind(lfd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 && ::listen(lfd.get(), 512) == 0;
    });
    if (!ok) {
      why = "listener setup failed";
      return;
    }
    // One thread serves every connection, as an event-driven server would: the listener
    // and the accepted sockets in one epoll set, each read to its end and closed. (A
    // thread per connection would make the connection rows measure thread start-up.)
    ep.reset(::epoll_create1(EPOLL_CLOEXEC));
    qelt::set_nonblocking(lfd.get());
    epoll_event le{};
    le.events = EPOLLIN;
    le.data.fd = lfd.get();
    ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, lfd.get(), &le);
    server = std::thread([this] {
      std::vector<char> buf(1 << 20);
      epoll_event evs[64];
      while (!stop.load()) {
        const int n = ::epoll_wait(ep.get(), evs, 64, 50);
        for (int i = 0; i < n; ++i) {
          const int fd = evs[i].data.fd;
          if (fd == lfd.get()) {
            int c;
            while ((c = ::accept4(lfd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0) {
              epoll_event ce{};
              ce.events = EPOLLIN;
              ce.data.fd = c;
              ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, c, &ce);
            }
            continue;
          }
          ssize_t r;
          while ((r = ::recv(fd, buf.data(), buf.size(), 0)) > 0) got.fetch_add(r);
          if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) ::close(fd);  // leaves the set
        }
      }
    });
  }
  ~VethTcp() {
    stop.store(true);
    if (server.joinable()) server.join();
  }
  qelt::testing::NetnsThread a, b;
  std::string why;
  UniqueFd lfd, ep;
  std::thread server;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> got{0};
};

VethTcp& veth_tcp() {
  static VethTcp* v = new VethTcp();
  return *v;
}

// A stream, not a series of transfers: an iteration sends its chunk and then waits only
// for the one kLag chunks before it, so the path never drains between iterations (nor
// does a wake-up of the waiting loop, polled each millisecond, stand in the pipe's way).
// The last kLag chunks arrive after the timing, untimed on both rows alike.
constexpr int64_t kLag = 2;

template <class Send>
void bulk_stream(benchmark::State& st, const std::atomic<int64_t>& got, Send send) {
  const int64_t start = got.load();
  int64_t sent = 0;
  for (auto _ : st) {
    if (!send()) return st.SkipWithError("send failed");
    sent += static_cast<int64_t>(kChunk);
    const int64_t want = start + sent - kLag * static_cast<int64_t>(kChunk);
    if (!qelt::testing::wait_for([&] { return got.load() >= want; }, std::chrono::seconds(60)))
      return st.SkipWithError("transfer stalled");
  }
  if (!qelt::testing::wait_for([&] { return got.load() >= start + sent; }, std::chrono::seconds(60)))
    return st.SkipWithError("transfer stalled");
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(kChunk));
  qelt_bench::set_load1(st);
}

void bulk_rows(benchmark::State& st, int fd, const std::atomic<int64_t>& got) {
  const std::string chunk(kChunk, 'b');
  bulk_stream(st, got, [&] { return tcp_bench_send_all(fd, chunk.data(), chunk.size()); });
}

// The pump's processor time per MiB moved (chunks are 1 MiB): its work apart from how much
// of a processor the machine's load left it.
void set_pump_cpu(benchmark::State& st, int64_t usec) {
  if (st.iterations() > 0) st.counters["pump_us_per_MiB"] = static_cast<double>(usec) / static_cast<double>(st.iterations());
}

void bulk_kernel_to_card(benchmark::State& st, bool offload) {
  TapTcp& t = tap_tcp(offload);
  if (!t.h.why().empty()) return st.SkipWithError(t.h.why().c_str());
  CardSide card(*t.h.card().tcp_base(), 7100);
  UniqueFd s;
  t.h.ns().run([&] { s = tcp_bench_connect(vtap_ip4(198, 18, 0, 2), 7100); });
  if (!s) return st.SkipWithError("no connection to the card");
  const int64_t cpu = t.h.pump_cpu_usec();
  bulk_rows(st, s.get(), card.got);
  set_pump_cpu(st, t.h.pump_cpu_usec() - cpu);
}

void bulk_card_to_kernel(benchmark::State& st, bool offload) {
  TapTcp& t = tap_tcp(offload);
  if (!t.h.why().empty()) return st.SkipWithError(t.h.why().c_str());
  qelt::TYQ_VM_TCP_Base& tcp = *t.h.card().tcp_base();
  UniqueFd l;
  t.h.ns().run([&] {
    l.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(l.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in at = tcp_bench_addr(vtap_ip4(198, 18, 0, 1), 7101);
    ::bind(l.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at);
    ::listen(l.get(), 128);
  });
  const int32_t n = tcp.socket_create_cli(vtap_ip4(198, 18, 0, 1), 7101);
  UniqueFd c(::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (n < 0 || !c || !qelt::testing::wait_for([&] { return tcp.socket_query_state(n) == qelt::kTCP_ESTABLISHED_ACTIVE; }))
    return st.SkipWithError("no connection from the card");
  std::atomic<int64_t> got{0};
  std::thread reader([&] {
    std::vector<char> buf(1 << 20);
    ssize_t r;
    while ((r = ::recv(c.get(), buf.data(), buf.size(), 0)) > 0) got.fetch_add(r);
  });
  const std::string chunk(kChunk, 'c');
  const int64_t cpu = t.h.pump_cpu_usec();
  bulk_stream(st, got, [&] {
    for (size_t done = 0; done < kChunk;) {
      const int32_t w = tcp.socket_write(n, chunk.data() + done, static_cast<int32_t>(kChunk - done));
      if (w < 0) return false;
      if (w == 0) std::this_thread::yield();
      done += static_cast<size_t>(w);
    }
    return true;
  });
  set_pump_cpu(st, t.h.pump_cpu_usec() - cpu);
  tcp.socket_close(n);
  ::shutdown(c.get(), SHUT_RDWR);
  reader.join();
}

void bulk_veth(benchmark::State& st) {
  VethTcp& v = veth_tcp();
  if (!v.why.empty()) return st.SkipWithError(v.why.c_str());
  UniqueFd s;
  v.a.run([&] { s = tcp_bench_connect(vtap_ip4(198, 18, 1, 2), 7200); });
  if (!s) return st.SkipWithError("no connection over veth");
  bulk_rows(st, s.get(), v.got);
}

void connect_rows(benchmark::State& st, qelt::testing::NetnsThread& ns, uint32_t ip, uint16_t port) {
  int64_t failed = 0;
  // Sockets belong to the namespace they were made in: made there in batches outside the
  // timing, so a row measures the connect and close, not a hop to the namespace's thread.
  std::vector<UniqueFd> pool;
  const sockaddr_in to = tcp_bench_addr(ip, port);
  // Every closed connection rests in TIME-WAIT on this side: the widest port range, so the
  // repetitions do not run out of ports.
  ns.run([] { std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "1024 65535\n"; });
  for (auto _ : st) {
    if (pool.empty()) {
      st.PauseTiming();
      ns.run([&] {
        for (int i = 0; i < 64; ++i) pool.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      });
      st.ResumeTiming();
    }
    UniqueFd s = std::move(pool.back());
    pool.pop_back();
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) ++failed;
  }
  st.SetItemsProcessed(st.iterations() - failed);
  st.counters["failed"] = static_cast<double>(failed);
  qelt_bench::set_load1(st);
}

void connect_card(benchmark::State& st) {
  TapTcp& t = tap_tcp(false);
  if (!t.h.why().empty()) return st.SkipWithError(t.h.why().c_str());
  CardSide card(*t.h.card().tcp_base(), 7102);
  connect_rows(st, t.h.ns(), vtap_ip4(198, 18, 0, 2), 7102);
  // Let the card's side finish its closes before the next row.
  qelt::testing::wait_for([&] { return t.h.card().tcp_base()->session_count() <= 1; }, std::chrono::seconds(10));
}

void connect_veth(benchmark::State& st) {
  VethTcp& v = veth_tcp();
  if (!v.why.empty()) return st.SkipWithError(v.why.c_str());
  connect_rows(st, v.a, vtap_ip4(198, 18, 1, 2), 7200);
}

}  // namespace

BENCHMARK_CAPTURE(bulk_kernel_to_card, plain, false)->Name("card_tcp_bulk_kernel_to_card/ours")->UseRealTime();
BENCHMARK_CAPTURE(bulk_card_to_kernel, plain, false)->Name("card_tcp_bulk_card_to_kernel/ours")->UseRealTime();
BENCHMARK(bulk_veth)->Name("card_tcp_bulk_kernel_to_card/peer_kernel_veth")->UseRealTime();
BENCHMARK(bulk_veth)->Name("card_tcp_bulk_card_to_kernel/peer_kernel_veth")->UseRealTime();
BENCHMARK_CAPTURE(bulk_kernel_to_card, offload, true)->Name("card_tcp_bulk_offload_kernel_to_card/ours")->UseRealTime();
BENCHMARK_CAPTURE(bulk_card_to_kernel, offload, true)->Name("card_tcp_bulk_offload_card_to_kernel/ours")->UseRealTime();
BENCHMARK(bulk_veth)->Name("card_tcp_bulk_offload_kernel_to_card/peer_kernel_veth")->UseRealTime();
BENCHMARK(bulk_veth)->Name("card_tcp_bulk_offload_card_to_kernel/peer_kernel_veth")->UseRealTime();
BENCHMARK(connect_card)->Name("card_tcp_connect_close/ours")->UseRealTime();
BENCHMARK(connect_veth)->Name("card_tcp_connect_close/peer_kernel_veth")->UseRealTime();
