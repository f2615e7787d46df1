// Datagram sockets over loopback: datagrams per second sent and received in windows of
// unpaced sending, ours (WriteDataTo, or ReadData on the receiving thread) against iperf3
// -u -b 0 at the same datagram size and against plain sendto and recv calls;
// and the blocking TCP client's request and answer round trip (WriteString, then
// WaitForString of the line end) against a plain blocking socket, both against one echo
// server thread.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "../tests/support/temp_tree.h"
#include "foundation/json/ex_funcs_json.h"
#include "foundation/system/posix_io.h"
#include "net/sockets/yq_cli_socket_sync.h"
#include "net/sockets/yq_cli_socket_udp.h"
#include "net/sockets/yq_socket_basefunc.h"

namespace {

using Clock = std::chrono::steady_clock;
using qelt::UniqueFd;

constexpr uint32_t kLoopback = 0x0100007F;  // 127.0.0.1
constexpr auto kWindow = std::chrono::milliseconds(500);

// A plain IPv4 socket on 127.0.0.1 and a port the system chooses.
UniqueFd plain_udp(int32_t& port) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = kLoopback;
  socklen_t sl = sizeof sa;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &sl) != 0) {
    return UniqueFd();
  }
  port = ntohs(sa.sin_port);
  return fd;
}

// One window: send() is called until the window ends; recv_one() runs on its own thread
// until then and a little after, while datagrams still come. Reports the rate of the
// datagrams sent (or received) per second of the window.
void run_windows(benchmark::State& st, bool count_received, const std::function<bool()>& send_one,
                 const std::function<bool()>& recv_one) {
  int64_t total = 0;
  for (auto _ : st) {
    std::atomic<bool> stop{false};
    std::atomic<int64_t> received{0};
    std::thread rx([&] {
      // Drains until told to stop and one wait found nothing more.
      for (;;) {
        if (recv_one()) {
          received.fetch_add(1, std::memory_order_relaxed);
        } else if (stop.load()) {
          break;
        }
      }
    });
    int64_t sent = 0;
    const auto t0 = Clock::now();
    auto t = t0;
    while (t - t0 < kWindow) {
      for (int i = 0; i < 64; ++i) sent += send_one() ? 1 : 0;
      t = Clock::now();
    }
    stop = true;
    rx.join();
    st.SetIterationTime(std::chrono::duration<double>(t - t0).count());
    total += count_received ? received.load() : sent;
  }
  st.SetItemsProcessed(total);
}

// A plain receiver and sender and our server socket, all on 127.0.0.1.
struct UdpSockets {
  int32_t rx_port = 0, tx_port = 0;
  UniqueFd rx = plain_udp(rx_port);
  UniqueFd tx = plain_udp(tx_port);
  qelt::TYQ_UDP_SVR_Socket s;
  UdpSockets() {
    s.bind_host = qelt::ByteString("127.0.0.1");
    s.SetActive(true);
  }
  bool ok() { return rx.get() >= 0 && tx.get() >= 0 && s.Active(); }
};

// A row measures one side: ours sends with WriteDataTo to a plain receiver, or receives
// with ReadData from a plain sender; the plain row has plain calls on both sides.
void udp_window_row(benchmark::State& st, int64_t bytes, bool count_received, bool ours) {
  const auto size = static_cast<size_t>(bytes);
  UdpSockets u;
  if (!u.ok()) return st.SkipWithError("no sockets");
  // The buffer sizes our server sockets ask for.
  const int buf_size = 1'048'576;
  ::setsockopt(u.rx.get(), SOL_SOCKET, SO_RCVBUF, &buf_size, sizeof buf_size);
  ::setsockopt(u.tx.get(), SOL_SOCKET, SO_SNDBUF, &buf_size, sizeof buf_size);
  timeval tv{0, 20'000};
  ::setsockopt(u.rx.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const int32_t dest_port = ours && count_received ? u.s.bind_port() : u.rx_port;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = kLoopback;
  to.sin_port = htons(static_cast<uint16_t>(dest_port));
  const std::string data(size, 'd');
  std::function<bool()> send_one = [&] {
    return ::sendto(u.tx.get(), data.data(), size, 0, reinterpret_cast<sockaddr*>(&to),
                    sizeof to) > 0;
  };
  std::function<bool()> recv_one = [&] {
    char buf[65'536];
    return ::recv(u.rx.get(), buf, sizeof buf, 0) > 0;
  };
  if (ours && !count_received) {
    send_one = [&] {
      return u.s.WriteDataTo(kLoopback, dest_port, data.data(), static_cast<int32_t>(size)) > 0;
    };
  }
  if (ours && count_received) {
    recv_one = [&] {
      char buf[65'536];
      uint32_t ip = 0, from_port = 0;
      return u.s.ReadData(buf, sizeof buf, 20, ip, from_port) > 0;
    };
  }
  run_windows(st, count_received, send_one, recv_one);
}

void udp_ours(benchmark::State& st, int64_t bytes, bool count_received) {
  udp_window_row(st, bytes, count_received, true);
}
void udp_libc(benchmark::State& st, int64_t bytes, bool count_received) {
  udp_window_row(st, bytes, count_received, false);
}

// The receiving side alone: a burst of datagrams is queued first (a receive buffer large
// enough to hold it, so none is dropped), then timed while it is read back, with ReadData,
// with plain recv calls, or with recvfrom calls, which like ReadData give each datagram's
// sender. Unlike the windows above, the sender's pace plays no part.
enum class Drain { ours, recv, recvfrom };
void udp_drain_row(benchmark::State& st, int64_t bytes, Drain how) {
  const bool ours = how == Drain::ours;
  constexpr int kBurst = 20'000;
  const auto size = static_cast<size_t>(bytes);
  UdpSockets u;
  if (!u.ok()) return st.SkipWithError("no sockets");
  const int rx_fd = ours ? u.s.socketHandle() : u.rx.get();
  const int big = 64 << 20;
  if (::setsockopt(rx_fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0) {
    return st.SkipWithError("SO_RCVBUFFORCE needs CAP_NET_ADMIN");
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = kLoopback;
  to.sin_port = htons(static_cast<uint16_t>(ours ? u.s.bind_port() : u.rx_port));
  const std::string data(size, 'd');
  int64_t total = 0;
  for (auto _ : st) {
    int queued = 0;
    for (int i = 0; i < kBurst; ++i) {
      queued += ::sendto(u.tx.get(), data.data(), size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0;
    }
    char buf[65'536];
    int got = 0;
    const auto t0 = Clock::now();
    if (ours) {
      uint32_t ip = 0, from_port = 0;
      while (got < queued && u.s.ReadData(buf, sizeof buf, 20, ip, from_port) > 0) ++got;
    } else if (how == Drain::recv) {
      while (got < queued && ::recv(rx_fd, buf, sizeof buf, 0) > 0) ++got;
    } else {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      while (got < queued && ::recvfrom(rx_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) > 0) {
        ++got;
        len = sizeof from;
      }
    }
    st.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (got != kBurst) return st.SkipWithError("datagrams were lost before the read");
    total += got;
  }
  st.SetItemsProcessed(total);
}

// iperf3 -u unpaced for one second per iteration, against its own server on loopback.
void udp_iperf3(benchmark::State& st, int64_t size, bool count_received) {
  int32_t port = 0;
  { plain_udp(port); }  // a port that was just free; iperf3 binds it for TCP and UDP
  qelt::testing::Child server({"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(port)});
  if (!server.started()) return st.SkipWithError("iperf3 not installed");
  int64_t total = 0;
  for (auto _ : st) {
    qelt::ByteString json;
    // The server listens a moment after it starts: retry the first run (bounded).
    for (int attempt = 0; attempt < 50 && json.empty(); ++attempt) {
      auto r = qelt::testing::run_command({"iperf3", "-c", "127.0.0.1", "-p", std::to_string(port),
                                           "-u", "-b", "0", "-l", std::to_string(size), "-t", "1",
                                           "-J"},
                                          false);
      // It ends with 0 also when it could not connect, and says so in the JSON.
      if (r.exit_code == 0 && r.output.find("\"error\"") == std::string::npos) {
        json = qelt::ByteString(r.output);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    if (json.empty()) return st.SkipWithError("iperf3 did not run");
    const qelt::ByteString side =
        qelt::json_get_object(json, count_received ? "sum_received" : "sum_sent");
    const std::string secs(qelt::json_get(side, "seconds"));
    const double seconds = std::strtod(secs.c_str(), nullptr);
    if (seconds <= 0) return st.SkipWithError("iperf3 gave no result");
    st.SetIterationTime(seconds);
    total += qelt::json_get_int(side, "bytes") / size;
  }
  st.SetItemsProcessed(total);
}


// An echo server thread on loopback: each connection's bytes go straight back.
class EchoServer {
 public:
  EchoServer() : listen_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = kLoopback;
    socklen_t sl = sizeof sa;
    if (::bind(listen_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listen_.get(), 4) != 0 ||
        ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&sa), &sl) != 0) {
      return;
    }
    port_ = ntohs(sa.sin_port);
    th_ = std::thread([this] {
      UniqueFd c(qelt::retry_eintr([&] { return ::accept(listen_.get(), nullptr, nullptr); }));
      int one = 1;
      ::setsockopt(c.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      char buf[16'384];
      ssize_t n;
      while ((n = qelt::read_some(c.get(), buf, sizeof buf)) > 0) {
        if (!qelt::write_all(c.get(), buf, static_cast<size_t>(n))) break;
      }
    });
  }
  // The one connection is served until the client closes it; an accept still waiting
  // ends with the listening socket's shutdown.
  ~EchoServer() {
    ::shutdown(listen_.get(), SHUT_RDWR);
    if (th_.joinable()) th_.join();
  }
  int32_t port() const { return port_; }

 private:
  UniqueFd listen_;
  int32_t port_ = 0;
  std::thread th_;
};

std::string request_of(int64_t size) {
  std::string r(static_cast<size_t>(size) - 2, 'q');
  return r + "\r\n";
}

void sync_tcp_roundtrip_ours(benchmark::State& st, int64_t size) {
  const std::string req = request_of(size);
  EchoServer echo;
  {
    qelt::TYQ_Sync_TCP_Socket c;
    if (!c.Connect("127.0.0.1:" + std::to_string(echo.port()), 3'000)) {
      return st.SkipWithError("no connection");
    }
    qelt::ByteString answer;
    for (auto _ : st) {
      c.WriteString(req);
      if (!c.WaitForString("\r\n", answer)) return st.SkipWithError("no answer");
    }
    st.SetItemsProcessed(st.iterations());
  }
}

void sync_tcp_roundtrip_plain(benchmark::State& st, int64_t size) {
  const std::string req = request_of(size);
  EchoServer echo;
  UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = kLoopback;
  sa.sin_port = htons(static_cast<uint16_t>(echo.port()));
  if (::connect(c.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return st.SkipWithError("no connection");
  }
  std::string answer;
  char buf[4'096];
  for (auto _ : st) {
    ::send(c.get(), req.data(), req.size(), MSG_NOSIGNAL);
    answer.clear();
    while (answer.find("\r\n") == std::string::npos) {
      ssize_t n = qelt::read_some(c.get(), buf, sizeof buf);
      if (n <= 0) return st.SkipWithError("no answer");
      answer.append(buf, static_cast<size_t>(n));
    }
  }
  st.SetItemsProcessed(st.iterations());
}

// Rows named "<routine>/ours" and "<routine>/peer_<name>", the size in the routine's name.
// The datagram rows run two windows of 0.5 s (iperf3 one second, its shortest run).
const bool registered = [] {
  using benchmark::RegisterBenchmark;
  for (int64_t size : {64, 1'400}) {
    const std::string n = std::to_string(size) + "B/";
    for (bool recv : {false, true}) {
      const std::string r = std::string(recv ? "udp_recv_" : "udp_send_") + n;
      RegisterBenchmark((r + "ours").c_str(), udp_ours, size, recv)->Iterations(2)->UseManualTime();
      RegisterBenchmark((r + "peer_iperf3").c_str(), udp_iperf3, size, recv)
          ->Iterations(1)
          ->UseManualTime();
      RegisterBenchmark((r + (recv ? "peer_recv" : "peer_sendto")).c_str(), udp_libc, size, recv)
          ->Iterations(2)
          ->UseManualTime();
    }
  }
  for (int64_t size : {64, 1'400}) {
    const std::string r = "udp_drain_" + std::to_string(size) + "B/";
    for (const auto& [name, how] : {std::pair{"ours", Drain::ours}, std::pair{"peer_recv", Drain::recv},
                                     std::pair{"peer_recvfrom", Drain::recvfrom}}) {
      RegisterBenchmark((r + name).c_str(), udp_drain_row, size, how)->Iterations(20)->UseManualTime();
    }
  }
  for (int64_t size : {64, 2'000}) {
    const std::string r = "sync_tcp_roundtrip_" + std::to_string(size) + "B/";
    RegisterBenchmark((r + "ours").c_str(), sync_tcp_roundtrip_ours, size);
    RegisterBenchmark((r + "peer_plain_socket").c_str(), sync_tcp_roundtrip_plain, size);
  }
  return true;
}();

}  // namespace
