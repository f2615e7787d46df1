// The pooled TCP server on loopback against socat as the server a user would pick for
// the same job (its echo through PIPE, a process per connection) and against the
// system's threaded TCP server: connections accepted and answered per second, round trips
// of small messages, bulk echo throughput; and the processor time the server spends on
// 1,000 idle connections. Every row carries the machine's one-minute load average, as the
// figures are threaded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/containers/ext_mem_fifo.h"
#include "load_average.h"
#include "process_usage.h"
#include "foundation/system/posix_io.h"
#include "net/servers/yq_svr_socket_ex2.h"
#include "net/servers/yq_svr_socket_tcp.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"

namespace {

using qelt::UniqueFd;
using qelt::testing::connect_loopback;
using qelt::testing::free_loopback_port;

bool read_exact(int fd, char* buf, size_t n) {
  return qelt::read_all(fd, buf, n) == static_cast<ssize_t>(n);
}

// ---- the servers ----

class EchoServer {
 public:
  virtual ~EchoServer() = default;
  virtual int port() const = 0;
};

class Ours : public EchoServer {
 public:
  Ours() {
    svr_.ConnClass = [this](int fd) {
      accepted_.fetch_add(1);
      return new qelt::TYQ_TCP_SVR_Conn(fd);
    };
    svr_.Events.onRead = [](qelt::TYQ_TCP_SVR_Conn* c) {
      qelt::Tfifo_Mem_stream* in = c->in_buf();
      const qelt::ByteString s = in->asString(0);
      in->Delete(s.len());
      c->SendData(s.data(), s.len(), false);
    };
    svr_.Bind_IP = "127.0.0.1";
    svr_.Add_Listen_port(0);
    svr_.SetActive(true);
    port_ = static_cast<int>(svr_.Listen_ports().at(0));
  }
  int port() const override { return port_; }
  qelt::TYQ_TCP_SVR_Base& svr() { return svr_; }
  int accepted() const { return accepted_.load(); }

 private:
  std::atomic<int> accepted_{0};
  qelt::TYQ_TCP_SVR_Base svr_;
  int port_ = 0;
};

// The threaded TCP server with the same echo handler, at its default worker count.
class Threaded : public EchoServer {
 public:
  Threaded() {
    qelt::TYQ_TCP_SVR_New::TEvents ev;
    ev.onRead = [](qelt::TYQ_TCP_Socket_svr_conn* c) {
      qelt::Tfifo_Mem_stream* in = c->in_buf();
      const qelt::ByteString s = in->asString(0);
      in->Delete(s.len());
      c->SendData(s.data(), s.len(), false);
    };
    svr_.SetEvents(ev);
    svr_.SetBind_host("127.0.0.1");
    port_ = free_loopback_port();
    svr_.SetListen_port(port_);
    svr_.SetActive(true);
  }
  ~Threaded() override { svr_.SetActive(false); }
  int port() const override { return port_; }
  int accepted() const { return svr_.connCount(); }

 private:
  qelt::TYQ_TCP_SVR_New svr_;
  int port_ = 0;
};

class Socat : public EchoServer {
 public:
  Socat() {
    port_ = free_loopback_port();
    // Its messages go to the benchmark's standard error; it writes nothing else.
    child_ = std::make_unique<qelt::testing::Child>(
        std::vector<std::string>{"socat", "TCP4-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr,fork,backlog=512",
                                 "PIPE"},
        false);
    // Ready once it accepts.
    for (int i = 0; i < 2000 && child_->started(); ++i) {
      const int fd = connect_loopback(port_);
      if (fd >= 0) {
        qelt::close_fd(fd);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  bool ok() const { return child_->started(); }
  int port() const override { return port_; }

 private:
  std::unique_ptr<qelt::testing::Child> child_;  // stopped and collected when it goes
  int port_ = 0;
};

// ---- the routines ----

// One connection per iteration: connect, a one-byte echo, close.
void accept_echo(benchmark::State& st, EchoServer& s) {
  char b = 'a';
  for (auto _ : st) {
    UniqueFd c(connect_loopback(s.port()));
    if (!c || !qelt::write_all(c.get(), &b, 1) || !read_exact(c.get(), &b, 1)) {
      st.SkipWithError("connection failed");
      break;
    }
  }
  st.SetItemsProcessed(st.iterations());
  qelt_bench::set_load1(st);
}

// Round trips of range(0) bytes on one connection.
void round_trip(benchmark::State& st, EchoServer& s) {
  UniqueFd c(connect_loopback(s.port()));
  const std::string msg(static_cast<size_t>(st.range(0)), 'm');
  std::string back(msg.size(), '\0');
  for (auto _ : st) {
    if (!qelt::write_all(c.get(), msg.data(), msg.size()) || !read_exact(c.get(), back.data(), back.size())) {
      st.SkipWithError("echo failed");
      break;
    }
  }
  st.SetItemsProcessed(st.iterations());
  st.SetBytesProcessed(st.iterations() * st.range(0));
  qelt_bench::set_load1(st);
}

// 4 MiB per iteration through the echo, written and read at once.
void bulk_echo(benchmark::State& st, EchoServer& s) {
  constexpr size_t kBytes = 4 << 20;
  UniqueFd c(connect_loopback(s.port()));
  const std::string msg(kBytes, 'b');
  std::string back(64 << 10, '\0');
  for (auto _ : st) {
    std::thread w([&] { qelt::write_all(c.get(), msg.data(), msg.size()); });
    size_t got = 0;
    while (got < kBytes) {
      const ssize_t n = qelt::read_some(c.get(), back.data(), std::min(back.size(), kBytes - got));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    w.join();
    if (got < kBytes) {
      st.SkipWithError("echo failed");
      break;
    }
  }
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(kBytes));
  qelt_bench::set_load1(st);
}

// Processor time of the whole process (the server's threads) per second of wall time
// while 1,000 connections stay open and silent. One iteration is 200 ms of waiting.
template <class Server>
void idle_cpu(benchmark::State& st) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 2200 && (rl.rlim_max == RLIM_INFINITY || rl.rlim_max >= 2200)) {
    rl.rlim_cur = 2200;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  Server s;
  std::vector<UniqueFd> cs;
  for (int i = 0; i < 1000; ++i) {
    cs.emplace_back(connect_loopback(s.port()));
    if (!cs.back()) {
      st.SkipWithError("connect failed");
      return;
    }
    // Running further ahead than the listening backlog would wait out connect retries.
    while (s.accepted() < i - 8) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  while (s.accepted() < 1000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Settled: every connection has been stepped at least once.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int64_t cpu = 0, wall = 0;
  for (auto _ : st) {
    const int64_t c0 = qelt_bench::self_cpu_usec();
    const auto w0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cpu += qelt_bench::self_cpu_usec() - c0;
    wall += std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - w0).count();
  }
  st.counters["cpu_percent"] = wall ? 100.0 * static_cast<double>(cpu) / static_cast<double>(wall) : 0;
  qelt_bench::set_load1(st);
}

// Each run makes its own server: nothing outlives the run's threads.
void accept_ours(benchmark::State& st) {
  Ours s;
  accept_echo(st, s);
}
void accept_socat(benchmark::State& st) {
  Socat s;
  if (!s.ok()) return st.SkipWithError("socat not installed");
  accept_echo(st, s);
}
void rtt_ours(benchmark::State& st) {
  Ours s;
  round_trip(st, s);
}
void rtt_socat(benchmark::State& st) {
  Socat s;
  if (!s.ok()) return st.SkipWithError("socat not installed");
  round_trip(st, s);
}
void bulk_ours(benchmark::State& st) {
  Ours s;
  bulk_echo(st, s);
}
void accept_threaded(benchmark::State& st) {
  Threaded s;
  accept_echo(st, s);
}
void rtt_threaded(benchmark::State& st) {
  Threaded s;
  round_trip(st, s);
}
void bulk_threaded(benchmark::State& st) {
  Threaded s;
  bulk_echo(st, s);
}
void bulk_socat(benchmark::State& st) {
  Socat s;
  if (!s.ok()) return st.SkipWithError("socat not installed");
  bulk_echo(st, s);
}

}  // namespace

BENCHMARK(accept_ours)->Name("accept_echo/ours")->UseRealTime();
BENCHMARK(accept_socat)->Name("accept_echo/peer_socat")->UseRealTime();
BENCHMARK(accept_threaded)->Name("accept_echo/peer_threaded_server")->UseRealTime();
BENCHMARK(rtt_ours)->Name("round_trip/ours")->Arg(64)->Arg(16384)->UseRealTime();
BENCHMARK(rtt_socat)->Name("round_trip/peer_socat")->Arg(64)->Arg(16384)->UseRealTime();
BENCHMARK(rtt_threaded)->Name("round_trip/peer_threaded_server")->Arg(64)->Arg(16384)->UseRealTime();
BENCHMARK(bulk_ours)->Name("bulk_echo/ours")->UseRealTime();
BENCHMARK(bulk_socat)->Name("bulk_echo/peer_socat")->UseRealTime();
BENCHMARK(bulk_threaded)->Name("bulk_echo/peer_threaded_server")->UseRealTime();
BENCHMARK(idle_cpu<Ours>)->Name("idle_1000_conns/ours")->Iterations(10)->UseRealTime();
BENCHMARK(idle_cpu<Threaded>)->Name("idle_1000_conns/peer_threaded_server")->Iterations(10)->UseRealTime();
