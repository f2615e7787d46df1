// The local proxy (the mixed server with a proxy connection per client, SOCKS 5 through
// the handler, the direct uplink) against microsocks on 127.0.0.1, the same client and the
// same destination for both:
// - relay_1g: one SOCKS 5 session downloading 1 GiB from a source thread (MB/s);
// - connect_16: 16 client threads, each session connect, handshake, 1 KiB echoed through
//   the proxy by the mixed echo server, close (sessions/s);
// - idle_1000: 1,000 sessions opened and left idle; the proxy process's resident memory
//   growth per session (kb_per_session; ns is meaningless there).
// Our proxy runs in this process with 4 workers; microsocks as a child. Every row carries
// the one-minute load average.
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/system/posix_io.h"
#include "load_average.h"
#include "overlay/services/vorn_cli_net_svr_dm.h"
#include "process_usage.h"
#include "support/mix_echo_conn.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace {

using qelt::testing::connect_loopback;

void raise_fd_limit(rlim_t n) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < n && (rl.rlim_max == RLIM_INFINITY || rl.rlim_max >= n)) {
    rl.rlim_cur = n;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// A SOCKS 5 server to measure: its port and its process (0: this one).
class Proxy {
 public:
  virtual ~Proxy() = default;
  virtual int port() const = 0;
  virtual pid_t pid() const = 0;
};

class OurProxy : public Proxy {
 public:
  OurProxy() {
    svr_.bind_ip = qelt::ByteString("127.0.0.1");
    svr_.set_MaxThreadCount(4);
    svr_.set_ConnClass([this] { return std::make_shared<qelt::TVORN_PX_svr_conn>(&handler_); });
    svr_.SetActive(true);
  }
  ~OurProxy() override { svr_.SetActive(false); }
  int port() const override { return svr_.Listen_port(); }
  pid_t pid() const override { return 0; }

 private:
  qelt::TYQ_Socks_svr_handler handler_;
  qelt::TYQ_Socket_svr_New_mix svr_;
};

class Microsocks : public Proxy {
 public:
  Microsocks() : port_(qelt::testing::free_loopback_port()) {
    // It logs every connection: to /dev/null, so a full pipe never holds it up.
    child_ = std::make_unique<qelt::testing::Child>(std::vector<std::string>{
        "sh", "-c", "exec microsocks -i 127.0.0.1 -p " + std::to_string(port_) + " >/dev/null 2>&1"});
    qelt::testing::wait_for([&] {
      const int fd = connect_loopback(port_);
      if (fd >= 0) qelt::close_fd(fd);
      return fd >= 0;
    }, std::chrono::seconds(10));
  }
  int port() const override { return port_; }
  pid_t pid() const override { return child_->pid(); }

 private:
  int port_;
  std::unique_ptr<qelt::testing::Child> child_;
};

template <class P>
std::unique_ptr<Proxy> make_proxy() {
  return std::make_unique<P>();
}

// A blocking SOCKS 5 session to 127.0.0.1:dest_port (-1 on failure): greeting, method
// answer, request, answer, as a standard client sends them.
int socks5_open(int proxy_port, int dest_port) {
  const int fd = connect_loopback(proxy_port);
  if (fd < 0) return -1;
  const uint8_t greet[3] = {5, 1, 0};
  const uint8_t req[10] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(dest_port >> 8),
                           static_cast<uint8_t>(dest_port)};
  if (!qelt::write_all(fd, greet, 3) || qelt::testing::read_n(fd, 2) != std::string("\x05\x00", 2) ||
      !qelt::write_all(fd, req, 10) || qelt::testing::read_n(fd, 10).size() != 10) {
    qelt::close_fd(fd);
    return -1;
  }
  return fd;
}

// Sends `bytes` on every connection it accepts, then closes it.
class Source {
 public:
  explicit Source(size_t bytes) : bytes_(bytes) {
    sockaddr_in a{};
    ls_ = qelt::testing::bind_loopback(SOCK_STREAM, a);
    ::listen(ls_, 16);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] {
      std::string piece(1 << 20, 'x');
      for (;;) {
        const int c = ::accept4(ls_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        size_t sent = 0;
        while (sent < bytes_) {
          const size_t n = std::min(piece.size(), bytes_ - sent);
          if (!qelt::write_all(c, piece.data(), n)) break;
          sent += n;
        }
        qelt::close_fd(c);
      }
    });
  }
  ~Source() {
    ::shutdown(ls_, SHUT_RDWR);
    th_.join();
    qelt::close_fd(ls_);
  }
  int port() const { return port_; }

 private:
  size_t bytes_;
  int ls_ = -1;
  int port_ = 0;
  std::thread th_;
};

// The mixed server's echo: the destination of the short sessions.
class Echo {
 public:
  Echo() {
    svr_.bind_ip = qelt::ByteString("127.0.0.1");
    svr_.set_MaxThreadCount(2);
    svr_.set_ConnClass([] { return std::make_shared<qelt::testing::MixEchoConn>(); });
    svr_.SetActive(true);
  }
  ~Echo() { svr_.SetActive(false); }
  int port() const { return svr_.Listen_port(); }

 private:
  qelt::TYQ_Socket_svr_New_mix svr_;
};

template <class P>
void relay_1g(benchmark::State& st) {
  constexpr size_t kBytes = size_t{1} << 30;
  const auto proxy = make_proxy<P>();
  Source src(kBytes);
  std::vector<char> buf(1 << 20);
  for (auto _ : st) {
    const int fd = socks5_open(proxy->port(), src.port());
    if (fd < 0) {
      st.SkipWithError("no session");
      break;
    }
    size_t got = 0;
    for (;;) {
      const ssize_t r = qelt::read_some(fd, buf.data(), buf.size());
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    qelt::close_fd(fd);
    if (got != kBytes) {
      st.SkipWithError("short relay");
      break;
    }
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kBytes));
  qelt_bench::set_load1(st);
}

template <class P>
void connect_16(benchmark::State& st) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 100;
  raise_fd_limit(8192);
  const auto proxy = make_proxy<P>();
  Echo echo;
  std::atomic<int64_t> done{0};
  std::atomic<int64_t> failed{0};
  for (auto _ : st) {
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; t++) {
      pool.emplace_back([&] {
        const std::string kib(1024, 'k');
        for (int i = 0; i < kPerThread; i++) {
          const int fd = socks5_open(proxy->port(), echo.port());
          if (fd < 0 || !qelt::write_all(fd, kib.data(), kib.size()) ||
              qelt::testing::read_n(fd, kib.size()) != kib) {
            failed.fetch_add(1);
          } else {
            done.fetch_add(1);
          }
          if (fd >= 0) qelt::close_fd(fd);
        }
      });
    }
    for (auto& th : pool) th.join();
  }
  if (failed.load() > 0) st.SkipWithError("failed sessions");
  st.SetItemsProcessed(done.load());
  qelt_bench::set_load1(st);
}

// The destination of the idle sessions: a child holding every connection it accepts.
constexpr const char* kHolder = R"PY(
import resource, selectors, socket, sys
resource.setrlimit(resource.RLIMIT_NOFILE, (8192, 8192))
ls = socket.socket(); ls.bind(("127.0.0.1", 0)); ls.listen(1024)
print(ls.getsockname()[1], flush=True)
sel = selectors.DefaultSelector(); sel.register(ls, selectors.EVENT_READ)
while True:
    for k, _ in sel.select():
        if k.fileobj is ls:
            c, _ = ls.accept(); sel.register(c, selectors.EVENT_READ)
        elif not k.fileobj.recv(65536):
            sel.unregister(k.fileobj); k.fileobj.close()
)PY";

template <class P>
void idle_1000(benchmark::State& st) {
  constexpr int kSessions = 1000;
  raise_fd_limit(8192);
  qelt::testing::Child holder({"/usr/bin/python3", "-c", kHolder});
  const int dest_port = std::atoi(holder.read_line().c_str());
  double per_session = 0;
  bool all_opened = true;
  for (auto _ : st) {
    st.PauseTiming();
    const auto proxy = make_proxy<P>();
    // Memory earlier rows freed would otherwise be taken again unseen.
    if (proxy->pid() == 0) ::malloc_trim(0);
    const int64_t before = qelt_bench::rss_bytes(proxy->pid());
    st.ResumeTiming();
    std::vector<int> fds;
    for (int i = 0; i < kSessions; i++) {
      const int fd = socks5_open(proxy->port(), dest_port);
      if (fd >= 0) fds.push_back(fd);
    }
    st.PauseTiming();
    const int64_t after = qelt_bench::rss_bytes(proxy->pid());
    per_session = static_cast<double>(after - before) / kSessions;
    all_opened = all_opened && static_cast<int>(fds.size()) == kSessions;
    for (int fd : fds) qelt::close_fd(fd);
    st.ResumeTiming();
  }
  if (!all_opened) st.SkipWithError("sessions failed");
  st.counters["kb_per_session"] = per_session / 1024;
  qelt_bench::set_load1(st);
}

}  // namespace

BENCHMARK(relay_1g<OurProxy>)->Name("socks5_relay_1g/ours")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(relay_1g<Microsocks>)->Name("socks5_relay_1g/peer_microsocks")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(connect_16<OurProxy>)->Name("socks5_connect_16/ours")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(connect_16<Microsocks>)->Name("socks5_connect_16/peer_microsocks")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(idle_1000<OurProxy>)->Name("socks5_idle_1000/ours")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(idle_1000<Microsocks>)->Name("socks5_idle_1000/peer_microsocks")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
