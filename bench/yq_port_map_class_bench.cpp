// A mapped port (the port mapper with its direct uplink, in this process) against socat
// TCP-LISTEN,fork relaying to the same destination on 127.0.0.1, with the same client:
// - relay_1g: one connection reading 1 GiB that a source thread sends (MB/s), and the same
//   as an HTTP/1.0 GET of a 1 GiB file from nginx;
// - connect_16: 16 client threads, each connection 1 KiB echoed by the mixed server's echo
//   and closed, and the same as an HTTP/1.0 GET of a 1 KiB file from nginx
//   (connections/s).
// Every row carries the one-minute load average.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/system/posix_io.h"
#include "load_average.h"
#include "overlay/services/yq_port_map_class.h"
#include "support/mix_echo_conn.h"
#include "support/nginx_peer.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace {

using qelt::testing::connect_loopback;

// Raises only the soft limit and never lowers it. With a soft limit of 1024 and a hard limit of
// 1048576, n = 8192 sets the soft limit to 8192; with a hard limit of 4096 nothing changes,
// because an unprivileged process may not go past its hard limit.
void pm_raise_fd_limit(rlim_t n) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < n && (rl.rlim_max == RLIM_INFINITY || rl.rlim_max >= n)) {
    rl.rlim_cur = n;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// Whether something listens on 127.0.0.1:port (our own bind is refused), without
// connecting: a probe connection would reach the destination.
bool pm_port_taken(int port) {
  // No SO_REUSEADDR and no listen: the socket exists only to see whether bind is refused, and
  // closing it frees the port again at once.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  qelt::close_fd(fd);
  return taken;
}

class Mapping {
 public:
  virtual ~Mapping() = default;
  virtual int port() const = 0;
};

class OurMapping : public Mapping {
 public:
  explicit OurMapping(int dest_port) {
    pm_.SetActive(true);
    port_ = qelt::testing::free_loopback_port();
    // The entry is JSON in which local_port is a number while the destination is one "host:port"
    // string. The mapper is already active when the entry arrives.
    pm_.portmap_update("[{\"local_port\":" + std::to_string(port_) + ",\"dev_ip\":\"\",\"dest_host\":\"127.0.0.1:" +
                       std::to_string(dest_port) + "\",\"enabled\":1}]");
  }
  ~OurMapping() override { pm_.SetActive(false); }
  int port() const override { return port_; }

 private:
  qelt::TPM_Local_tcp_Svr pm_;
  int port_ = 0;
};

// Runs socat as a child process; its fork option gives each accepted connection a process of its
// own, so the connection rows include that cost.
class SocatMapping : public Mapping {
 public:
  explicit SocatMapping(int dest_port)
      : port_(qelt::testing::free_loopback_port()),
        child_({"socat", "TCP-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr,fork,backlog=512",
                "TCP:127.0.0.1:" + std::to_string(dest_port)}) {
    // Starting the child does not mean it listens yet, so the constructor holds the benchmark back
    // until the port is occupied, for at most ten seconds. Later connects would otherwise race
    // with socat's start.
    qelt::testing::wait_for([&] { return pm_port_taken(port_); }, std::chrono::seconds(10));
  }
  int port() const override { return port_; }

 private:
  // Must stay declared before child_: members are initialised in declaration order, and the
  // child's command line is built from port_.
  int port_;
  qelt::testing::Child child_;
};

// Serves one connection at a time, sending bytes_ bytes to each and then closing. The close marks
// the end of the stream for the reader, since no length is sent. A stray probe connection would
// occupy this single thread with a transfer of its own.
class PmSource {
 public:
  explicit PmSource(size_t bytes) : bytes_(bytes) {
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
          // The last piece is cut to what remains. For 1 GiB the loop sends exactly 1024 whole
          // pieces of 1 MiB.
          const size_t n = std::min(piece.size(), bytes_ - sent);
          // A failed write means this reader is gone; the connection is dropped and the thread
          // goes on to the next one.
          if (!qelt::write_all(c, piece.data(), n)) break;
          sent += n;
        }
        qelt::close_fd(c);
      }
    });
  }
  ~PmSource() {
    ::shutdown(ls_, SHUT_RDWR);
    // The shutdown makes the blocked accept4 fail, which ends the thread. The descriptor is closed
    // only after the join, so its number cannot be reused while the thread may still call accept4
    // on it.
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

class PmEcho {
 public:
  PmEcho() {
    // Address, thread count and connection factory are set before activation; the factory gives
    // each connection its own echo object. The port is asked of the server afterwards, as none is
    // chosen here.
    svr_.bind_ip = qelt::ByteString("127.0.0.1");
    svr_.set_MaxThreadCount(2);
    svr_.set_ConnClass([] { return std::make_shared<qelt::testing::MixEchoConn>(); });
    svr_.SetActive(true);
  }
  ~PmEcho() { svr_.SetActive(false); }
  int port() const { return svr_.Listen_port(); }

 private:
  qelt::TYQ_Socket_svr_New_mix svr_;
};

// nginx on 127.0.0.1 serving "big.bin" (1 GiB) and "k.bin" (1 KiB), made once; it is
// stopped and its folder removed when the process ends.
qelt::testing::NginxPeer& pm_nginx() {
  // A function-local static, so the rows that use nginx share one server and the 1 GiB file is
  // written once. When nginx did not start, no files are made and callers must check ok() first.
  static const std::unique_ptr<qelt::testing::NginxPeer> n = [] {
    auto p = std::make_unique<qelt::testing::NginxPeer>();
    if (p->ok()) {
      p->put("big.bin", "");
      std::ofstream f(p->root() + "/big.bin", std::ios::binary | std::ios::trunc);
      const std::string mib(1 << 20, 'n');
      // 1024 writes of 1 MiB give the 1 GiB that pm_relay_1g_nginx expects, without holding the
      // whole file in memory.
      for (int i = 0; i < 1024; i++) f.write(mib.data(), static_cast<std::streamsize>(mib.size()));
      p->put("k.bin", std::string(1024, 'k'));
    }
    return p;
  }();
  return *n;
}

// Reads an HTTP/1.0 answer to its end; the body's size, -1 without a whole head.
int64_t pm_http_get(int fd, const char* path, std::vector<char>& buf) {
  // HTTP/1.0 without keep-alive makes the server close after the answer, so the end of the stream
  // ends the body and no Content-Length has to be parsed.
  const std::string req = std::string("GET ") + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (!qelt::write_all(fd, req.data(), req.size())) return -1;
  std::string head;
  int64_t total = 0;
  int64_t head_end = -1;
  for (;;) {
    const ssize_t r = qelt::read_some(fd, buf.data(), buf.size());
    if (r <= 0) break;
    if (head_end < 0) {
      head.append(buf.data(), static_cast<size_t>(r));
      // The whole head collected so far is searched, so a blank line split across two reads is
      // still found. Bytes stop being collected once it is found; later ones are only counted.
      const size_t e = head.find("\r\n\r\n");
      if (e != std::string::npos) head_end = static_cast<int64_t>(e + 4);
    }
    total += r;
  }
  // total counts head and body together: a 240-byte head and 1264 bytes in all give 1024. nginx
  // answers an HTTP/1.0 request with an HTTP/1.1 status line, hence the prefix; another status
  // also gives -1. A body cut short is not noticed here, so callers compare the size.
  return head_end < 0 || head.compare(0, 12, "HTTP/1.1 200") != 0 ? -1 : total - head_end;
}

template <class M>
void pm_relay_1g_nginx(benchmark::State& st) {
  constexpr int64_t kBytes = int64_t{1} << 30;
  ::signal(SIGPIPE, SIG_IGN);
  qelt::testing::NginxPeer& nginx = pm_nginx();
  if (!nginx.ok()) {
    st.SkipWithError("no nginx");
    return;
  }
  // Built before the timed loop, so starting the mapping is not part of the measured time.
  M map(nginx.port());
  std::vector<char> buf(1 << 20);
  for (auto _ : st) {
    const int fd = connect_loopback(map.port());
    if (fd < 0) {
      st.SkipWithError("no connection");
      break;
    }
    const int64_t got = pm_http_get(fd, "/big.bin", buf);
    qelt::close_fd(fd);
    // Covers the -1 of a failed request as well as a body that is too short or too long.
    if (got != kBytes) {
      st.SkipWithError("short relay");
      break;
    }
  }
  st.SetBytesProcessed(st.iterations() * kBytes);
  qelt_bench::set_load1(st);
}

// 16 client threads, 100 connections each, every connection one exchange through the
// mapped port; a failed exchange is counted, and any makes the row an error.
void pm_connect_rounds(benchmark::State& st, int port, const std::function<bool(int fd)>& exchange) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 100;
  std::atomic<int64_t> done{0};
  std::atomic<int64_t> failed{0};
  for (auto _ : st) {
    // Starting and joining the threads is inside the timed part. One iteration makes 16 * 100 =
    // 1600 connections, and the joins keep the captured locals alive until the last thread is
    // done.
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; t++) {
      pool.emplace_back([&] {
        for (int i = 0; i < kPerThread; i++) {
          const int fd = connect_loopback(port);
          // Without a connection the exchange is not called, and the failure is counted once. The
          // close below runs for failed exchanges too, so they do not use up descriptors.
          if (fd < 0 || !exchange(fd)) {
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
  if (failed.load() > 0) st.SkipWithError("failed connections");
  st.SetItemsProcessed(done.load());
  qelt_bench::set_load1(st);
}

template <class M>
void pm_connect_16_nginx(benchmark::State& st) {
  ::signal(SIGPIPE, SIG_IGN);
  // Raised before the mapping is made, so a socat child started by it inherits the higher limit.
  pm_raise_fd_limit(8192);
  qelt::testing::NginxPeer& nginx = pm_nginx();
  if (!nginx.ok()) {
    st.SkipWithError("no nginx");
    return;
  }
  M map(nginx.port());
  pm_connect_rounds(st, map.port(), [](int fd) {
    // A buffer per call, because 16 threads run this function at the same time.
    std::vector<char> buf(4096);
    return pm_http_get(fd, "/k.bin", buf) == 1024;
  });
}

template <class M>
void pm_relay_1g(benchmark::State& st) {
  constexpr size_t kBytes = size_t{1} << 30;
  ::signal(SIGPIPE, SIG_IGN);
  PmSource src(kBytes);
  // Declared after the source, so it is destroyed first and the destination outlives the mapping.
  M map(src.port());
  std::vector<char> buf(1 << 20);
  for (auto _ : st) {
    const int fd = connect_loopback(map.port());
    if (fd < 0) {
      st.SkipWithError("no connection");
      break;
    }
    size_t got = 0;
    for (;;) {
      const ssize_t r = qelt::read_some(fd, buf.data(), buf.size());
      // The loop ends when the source's close has come through the mapping, so the time covers
      // passing on the end of the stream as well as the data.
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

template <class M>
void pm_connect_16(benchmark::State& st) {
  ::signal(SIGPIPE, SIG_IGN);
  pm_raise_fd_limit(8192);
  PmEcho echo;
  M map(echo.port());
  const std::string kib(1024, 'k');
  // The string is shared by all threads, which only read it. The echo must match byte for byte,
  // not just in length.
  pm_connect_rounds(st, map.port(), [&kib](int fd) {
    return qelt::write_all(fd, kib.data(), kib.size()) && qelt::testing::read_n(fd, kib.size()) == kib;
  });
}

}  // namespace

// Wall time is used because the relaying happens in other threads or processes, which the
// benchmark thread's processor time would miss. One iteration is enough, as each is a whole 1 GiB
// transfer or 1600 connections.
BENCHMARK(pm_relay_1g<OurMapping>)->Name("portmap_relay_1g/ours")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(pm_relay_1g<SocatMapping>)->Name("portmap_relay_1g/peer_socat")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(pm_connect_16<OurMapping>)->Name("portmap_connect_16/ours")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(pm_connect_16<SocatMapping>)->Name("portmap_connect_16/peer_socat")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(pm_relay_1g_nginx<OurMapping>)->Name("portmap_relay_1g_nginx/ours")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(pm_relay_1g_nginx<SocatMapping>)->Name("portmap_relay_1g_nginx/peer_socat")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(pm_connect_16_nginx<OurMapping>)->Name("portmap_connect_16_nginx/ours")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(pm_connect_16_nginx<SocatMapping>)->Name("portmap_connect_16_nginx/peer_socat")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
