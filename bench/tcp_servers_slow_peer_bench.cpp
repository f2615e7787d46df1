// The three TCP server frameworks with peers that do not play along, each row against the
// threaded server (the one the local web server stands on) or socat in the same run:
// - echo_64k: round trips of 64 KiB on one connection; the median round trip (p50_us)
//   shows a server that holds back the last piece of an answer for the peer's delayed
//   acknowledgement;
// - stuck_peer_cpu: the processor share the process spends while one peer has sent 8 MiB
//   to the echo and reads nothing;
// - connect_2000: 2,000 clients connecting at once and each getting a one-byte echo; a
//   short listening backlog makes the burst wait out the system's connect retries.
// Every row carries the machine's one-minute load average, as the figures are threaded.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/containers/ext_mem_fifo.h"
#include "foundation/system/posix_io.h"
#include "load_average.h"
#include "net/servers/yq_svr_socket_ex2.h"
#include "net/servers/yq_svr_socket_tcp.h"
#include "net/servers/yq_svr_socket_v3.h"
#include "process_usage.h"
#include "support/mix_echo_conn.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"

namespace {

using qelt::UniqueFd;
using qelt::testing::connect_loopback;
using qelt::testing::free_loopback_port;

class EchoServer {
 public:
  virtual ~EchoServer() = default;
  virtual int port() const = 0;
};

class Pooled : public EchoServer {
 public:
  Pooled() {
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

 private:
  qelt::TYQ_TCP_SVR_Base svr_;
  int port_ = 0;
};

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

 private:
  qelt::TYQ_TCP_SVR_New svr_;
  int port_ = 0;
};

class Mixed : public EchoServer {
 public:
  Mixed() {
    svr_.bind_ip = "127.0.0.1";
    svr_.set_ConnClass([] { return std::make_shared<qelt::testing::MixEchoConn>(); });
    svr_.set_SVR_Socket_Mode(qelt::skm_tcp);
    svr_.set_Listen_port(free_loopback_port());
    svr_.SetActive(true);
  }
  ~Mixed() override { svr_.SetActive(false); }
  int port() const override { return svr_.Listen_port(); }

 private:
  qelt::TYQ_Socket_svr_New_mix svr_;
};

class Socat : public EchoServer {
 public:
  Socat() {
    port_ = free_loopback_port();
    child_ = std::make_unique<qelt::testing::Child>(
        std::vector<std::string>{"socat",
                                 "TCP4-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr,fork,backlog=512",
                                 "PIPE"},
        false);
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
  std::unique_ptr<qelt::testing::Child> child_;
  int port_ = 0;
};

bool read_exact(int fd, char* buf, size_t n) { return qelt::read_all(fd, buf, n) == static_cast<ssize_t>(n); }

template <class Server>
void echo_64k(benchmark::State& st) {
  Server s;
  UniqueFd c(connect_loopback(s.port()));
  const std::string msg(64 << 10, 'm');
  std::string back(msg.size(), '\0');
  std::vector<double> us;
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    std::thread w([&] { qelt::write_all(c.get(), msg.data(), msg.size()); });
    const bool ok = read_exact(c.get(), back.data(), back.size());
    w.join();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!ok) {
      st.SkipWithError("echo failed");
      break;
    }
  }
  if (!us.empty()) {
    std::nth_element(us.begin(), us.begin() + static_cast<std::ptrdiff_t>(us.size() / 2), us.end());
    st.counters["p50_us"] = us[us.size() / 2];
  }
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(msg.size()));
  qelt_bench::set_load1(st);
}

// One iteration is 200 ms of the stuck peer.
template <class Server>
void stuck_peer_cpu(benchmark::State& st) {
  Server s;
  UniqueFd c(connect_loopback(s.port()));
  const int fl = ::fcntl(c.get(), F_GETFL);
  ::fcntl(c.get(), F_SETFL, fl | O_NONBLOCK);
  const std::string block(64 << 10, 's');
  size_t sent = 0;
  // Until 8 MiB are out, or the server stops taking them (it paused reading).
  for (int idle = 0; sent < (8u << 20) && idle < 200;) {
    const ssize_t n = ::send(c.get(), block.data(), block.size(), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      idle = 0;
    } else {
      ++idle;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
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
  st.counters["sent_mib"] = static_cast<double>(sent) / (1 << 20);
  qelt_bench::set_load1(st);
}

template <class Server>
void connect_2000(benchmark::State& st) {
  constexpr int kConns = 2000;
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 4400 && (rl.rlim_max == RLIM_INFINITY || rl.rlim_max >= 4400)) {
    rl.rlim_cur = 4400;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  Server s;
  if constexpr (std::is_same_v<Server, Socat>) {
    if (!s.ok()) return st.SkipWithError("socat not installed");
  }
  for (auto _ : st) {
    // Every client connects first (non-blocking, as a burst of browsers would), then each
    // sends one byte and waits for it.
    std::vector<UniqueFd> cs;
    std::vector<pollfd> ps;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(s.port()));
    auto dial = [&](UniqueFd& fd) {
      fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    };
    for (int i = 0; i < kConns; ++i) {
      cs.emplace_back();
      dial(cs.back());
    }
    int done = 0;
    int64_t redials = 0;
    std::vector<int> stage(kConns, 0);  // 0 connecting, 1 sent, 2 echoed
    // A client whose connect looked done while the server's queue was full may hear nothing
    // for good: without its echo within this time it dials again, as a browser would.
    std::vector<std::chrono::steady_clock::time_point> since(kConns, std::chrono::steady_clock::now());
    constexpr auto kGiveUp = std::chrono::seconds(3);
    const auto t_end = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (done < kConns && std::chrono::steady_clock::now() < t_end) {
      const auto now = std::chrono::steady_clock::now();
      for (int i = 0; i < kConns; ++i) {
        if (stage[i] == 1 && now - since[i] > kGiveUp) {
          dial(cs[i]);
          stage[i] = 0;
          ++redials;
        }
      }
      ps.clear();
      for (int i = 0; i < kConns; ++i) {
        if (stage[i] < 2) ps.push_back(pollfd{cs[i].get(), static_cast<short>(stage[i] == 0 ? POLLOUT : POLLIN), 0});
      }
      if (qelt::poll_retry(ps.data(), ps.size(), 100) <= 0) continue;
      size_t k = 0;
      for (int i = 0; i < kConns; ++i) {
        if (stage[i] >= 2) continue;
        const pollfd& p = ps[k++];
        if (p.revents == 0) continue;
        char b = 'c';
        if ((p.revents & (POLLERR | POLLHUP)) != 0) {
          // A connect the system gave up on (its retries ran out): the client dials again.
          dial(cs[i]);
          stage[i] = 0;
          ++redials;
          continue;
        }
        if (stage[i] == 0) {
          if (::send(p.fd, &b, 1, MSG_NOSIGNAL) == 1) {
            stage[i] = 1;
            since[i] = std::chrono::steady_clock::now();
          }
        } else if (::recv(p.fd, &b, 1, 0) == 1) {
          stage[i] = 2;
          ++done;
        }
      }
    }
    st.counters["redials"] = static_cast<double>(redials);
    if (done < kConns) {
      st.SkipWithError("not every client got its echo");
      break;
    }
  }
  qelt_bench::set_load1(st);
}

void socat_echo_64k(benchmark::State& st) {
  if (!Socat().ok()) return st.SkipWithError("socat not installed");
  echo_64k<Socat>(st);
}

}  // namespace

BENCHMARK(echo_64k<Pooled>)->Name("echo_64k_pooled/ours")->UseRealTime();
BENCHMARK(echo_64k<Threaded>)->Name("echo_64k_pooled/peer_threaded_server")->UseRealTime();
BENCHMARK(echo_64k<Mixed>)->Name("echo_64k_mixed/ours")->UseRealTime();
BENCHMARK(echo_64k<Threaded>)->Name("echo_64k_mixed/peer_threaded_server")->UseRealTime();
BENCHMARK(socat_echo_64k)->Name("echo_64k_threaded/peer_socat")->UseRealTime();
BENCHMARK(echo_64k<Threaded>)->Name("echo_64k_threaded/ours")->UseRealTime();
BENCHMARK(stuck_peer_cpu<Mixed>)->Name("stuck_peer_cpu_mixed/ours")->Iterations(5)->UseRealTime();
BENCHMARK(stuck_peer_cpu<Threaded>)->Name("stuck_peer_cpu_mixed/peer_threaded_server")->Iterations(5)->UseRealTime();
BENCHMARK(stuck_peer_cpu<Pooled>)->Name("stuck_peer_cpu_pooled/ours")->Iterations(5)->UseRealTime();
BENCHMARK(stuck_peer_cpu<Threaded>)->Name("stuck_peer_cpu_pooled/peer_threaded_server")->Iterations(5)->UseRealTime();
BENCHMARK(connect_2000<Threaded>)->Name("connect_2000/ours")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(connect_2000<Socat>)->Name("connect_2000/peer_socat")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
