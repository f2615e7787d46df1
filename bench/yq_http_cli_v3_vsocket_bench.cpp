// Loopback echo through the mixed client connection against the bare transport client it
// forwards to, in the same loop: 16 MiB sent in 64 KiB pieces with at most 1 MiB in
// flight, read back as it returns, idling on the connection's wait record between
// passes. The echo peer is our mixed server's echo connection on 127.0.0.1 (one port for
// TCP and KCP).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "http/client/yq_http_cli_v3.h"
#include "net/servers/yq_svr_socket_v3.h"
#include "net/sockets/yq_idle_wait.h"
#include "support/mix_echo_conn.h"

namespace {

using namespace qelt;

// Drives one templated echo loop over three thin wrappers that give different clients the same
// calls. A wrapper activates its client in the constructor and deactivates it in the destructor.
// run_until steps the client, tests a condition and otherwise sleeps on the wait record.
// Connecting is done before the timed loop, and one connection then serves all iterations. The
// echo server lives in the same process.
constexpr int64_t kTotal = 16 << 20;
constexpr int32_t kPiece = 64 << 10;
constexpr int64_t kInFlight = 1 << 20;

TYQ_Socket_svr_New_mix& echo_server() {
  // Built on first use and never deleted, so the server outlasts every client and no destructor
  // runs for it at exit.
  static TYQ_Socket_svr_New_mix* svr = [] {
    auto* s = new TYQ_Socket_svr_New_mix();
    s->bind_ip = ByteString("127.0.0.1");
    s->set_ConnClass([] { return std::make_shared<testing::MixEchoConn>(); });
    s->SetActive(true);
    return s;
  }();
  return *svr;
}

std::string peer_host() { return "127.0.0.1:" + std::to_string(echo_server().Listen_port()); }

// One face for the three clients measured.
struct MixConn {
  // The type selects TCP or KCP; it and the host are set before activation.
  TYQ_VSocket_mix m;
  explicit MixConn(int32_t type) {
    m.set_socket_type(type);
    m.set_server_host(peer_host());
    m.SetActive(true);
  }
  ~MixConn() { m.SetActive(false); }
  void step() { m.execute(); }
  bool up() const { return m.connected(); }
  int32_t send(const char* p, int32_t n) { return m.Send_Data(p, n); }
  int32_t read(char* p, int32_t n) { return m.readData(p, n); }
  void idle(TIdle_Wait& w) { m.Idle_Prepare(w); }
};

struct BareTcp {
  TYQ_super_tcp_socket s;
  BareTcp() {
    s.set_Server_host(peer_host());
    s.SetActive(true);
  }
  ~BareTcp() { s.SetActive(false); }
  void step() { s.check_execute(); }
  bool up() const { return s.Connected(); }
  int32_t send(const char* p, int32_t n) {
    // Returns 0 while the queue is above the mixed client's named limit. The echo loop reads 0 as
    // full for now and tries again after the next step.
    return s.DataIn_Send_Buffer_Size() > TYQ_VSocket_mix::kTcpSendQueueMax ? 0 : s.WriteData(p, n);
  }
  int32_t read(char* p, int32_t n) { return s.ReadData(p, n); }
  void idle(TIdle_Wait& w) { s.Idle_Prepare(w); }
};

struct BareKcp {
  TYQ_KCP_UDP_Cli c{false};
  BareKcp() {
    c.set_ServerHost(peer_host());
    c.SetActive(true);
  }
  ~BareKcp() { c.SetActive(false); }
  void step() { c.execute(); }
  bool up() const { return c.connected(); }
  int32_t send(const char* p, int32_t n) { return c.SendData(p, n); }
  int32_t read(char* p, int32_t n) { return c.readData(p, n); }
  // KCP also has work due by time, such as resends, so the sleep must end at the next due moment
  // as well as on incoming data.
  void idle(TIdle_Wait& w) {
    if (c.socketHandle() >= 0) w.IdleWatch(c.socketHandle(), POLLIN);
    w.IdleUntil(c.next_due_msec());
  }
};

// pred runs after each step and before the sleep, and may do work itself: echo sends and reads
// inside it. The 60 s limit is per call, so each iteration gets its own.
template <class Conn, class Pred>
bool run_until(Conn& c, TIdle_Wait& w, Pred pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    w.Reset();
    c.step();
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    c.idle(w);
    w.Wait(100);
  }
}

template <class Conn, class... Args>
void echo(benchmark::State& state, Args... args) {
  Conn c(args...);
  TIdle_Wait w;
  if (!run_until(c, w, [&] { return c.up(); })) {
    state.SkipWithError("no connection");
    return;
  }
  const std::string piece(kPiece, 'e');
  std::string buf(kPiece, '\0');
  for (auto _ : state) {
    int64_t sent = 0, back = 0;
    const bool ok = run_until(c, w, [&] {
      while (sent < kTotal && sent - back < kInFlight) {
        const int32_t n = c.send(piece.data(), static_cast<int32_t>(std::min<int64_t>(kPiece, kTotal - sent)));
        // A refused send ends only this pass; reading goes on and the next step can make room.
        if (n <= 0) break;
        // Only accepted bytes count, so a partial send is followed by the rest.
        sent += n;
      }
      // Reads until nothing is left, since returned bytes are what reopen the in-flight window.
      // Bytes are counted, not compared.
      for (int32_t n; (n = c.read(buf.data(), kPiece)) > 0;) back += n;
      return back >= kTotal;
    });
    if (!ok) {
      state.SkipWithError("echo stalled");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTotal);
}

void vsocket_echo_tcp_ours(benchmark::State& s) { echo<MixConn>(s, int32_t{st_tcp}); }
void vsocket_echo_tcp_peer(benchmark::State& s) { echo<BareTcp>(s); }
void vsocket_echo_kcp_ours(benchmark::State& s) { echo<MixConn>(s, int32_t{st_udp}); }
void vsocket_echo_kcp_peer(benchmark::State& s) { echo<BareKcp>(s); }

// Wall time, because this thread sleeps between passes and its processor time would leave the
// waiting out.
BENCHMARK(vsocket_echo_tcp_ours)->Name("vsocket_echo_tcp/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(vsocket_echo_tcp_peer)
    ->Name("vsocket_echo_tcp/peer_bare_tcp_client")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(vsocket_echo_kcp_ours)->Name("vsocket_echo_kcp/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(vsocket_echo_kcp_peer)
    ->Name("vsocket_echo_kcp/peer_bare_kcp_client")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
