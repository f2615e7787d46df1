// The KCP engine against Debian's Go port of KCP, both driven by one harness in one
// process: a bulk transfer through the simulated path at 0, 1, 5 and 10 % loss (each
// engine updated every millisecond; ours fed as our connection classes feed it, every
// datagram through kcp_input_at, which acknowledges a data datagram at once, and both
// flushed after a pass's reads; the Go port as its own sessions feed it), and the segment
// rates of input and flush.
//
// The transfer's figure is bytes per second of the harness thread's CPU time in its work
// (every pass but its sleep), so the ratio is the ratio of CPU per MB; the counters give
// the goodput over wall time, that CPU per MB, the process's CPU per MB (sleeps and the Go
// runtime's own threads included), retransmitted segments per MB and the mean wait of a
// resent segment from its first send to its second (at loss the sender spends nearly all
// of its wall time with its window held by a lost segment, so this wait sets the goodput).
// Ours also reports the same transfers on a virtual clock (the goodput the engine's rules
// allow when the harness costs nothing) and what held its sender: the mean cwnd, the share
// of passes in which cwnd alone held queued segments back, and its time-out resends. With
// no fast resend, cwnd back to 1 after every time-out and growing by about 1/16 segment
// per acknowledgement once past ssthresh stays far below the send window, so losses seldom
// share one time-out wait: each costs its own.
// Calls into the Go port cross the cgo boundary (about 0.1 to 0.2 us each, measured by the
// last row), so the transfer also runs as "peer_go_kcp_pure_go": the same loop written in
// Go around the Go port alone (kcp_go_peer sim-transfer), the figures it reports taken as
// its row's.
// The "_ack_nodelay" rows have the Go port acknowledge every datagram as it reads it, as
// ours does; set against ours by process_cpu_ms_per_MB they compare process with process.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "foundation/bytes/byte_order.h"
#include "net/kcp/kcp.h"
#include "net/kcp/yq_kcp_control.h"
#include "support/sim_link.h"
#include "support/temp_tree.h"

#ifdef QELT_KCP_GO_LIB
extern "C" {
typedef void (*kcpgo_output_fn)(void* user, const char* data, int len);
int kcpgo_new(uint32_t conv, int mtu, int sndwnd, int rcvwnd, int interval, kcpgo_output_fn out, void* user);
void kcpgo_free(int h);
int kcpgo_input(int h, char* data, int n);
int kcpgo_input_acks(int h, char* data, int n);
int kcpgo_send(int h, char* data, int n);
int kcpgo_recv(int h, char* data, int n);
void kcpgo_update(int h);
int kcpgo_wait_snd(int h);
typedef void (*kcpgo_body_fn)(void* arg);
void kcpgo_run(kcpgo_body_fn f, void* arg);
}
#endif

namespace {

using qelt::testing::SimLink;
using qelt::testing::SimLinkConfig;

constexpr uint32_t kConv = 0x3F00AA;

uint32_t now_ms() {
  using namespace std::chrono;
  return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Where an engine's datagrams go, and what the transfer counts on the way.
struct Sink {
  SimLink* link = nullptr;
  uint32_t now = 0;
  bool count_pushes = false;
  uint64_t pushes = 0;
  uint64_t distinct = 0;
  // Per sn (a transfer's sns run from 0): times sent and the time of the first send.
  std::vector<uint8_t> sends;
  std::vector<uint32_t> first_sent;
  // Over the segments sent more than once: the sum of the waits from the first send to
  // the second, and the count. A resend at the time-out waits at least the engine's
  // smallest time-out (100 ms at nodelay 0); an earlier one was not held by it.
  uint64_t resend_wait_ms = 0;
  uint64_t resent = 0;

  void put(const char* data, int len) {
    if (count_pushes) {
      const qelt::ByteSpan d(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len));
      for (size_t off = 0; off + 24 <= d.size(); off += 24 + qelt::load_le32(d, off + 20)) {
        if (d[off + 4] != qelt::KCP_CMD_PUSH) continue;
        ++pushes;
        const uint32_t sn = qelt::load_le32(d, off + 12);
        if (sn >= sends.size()) {
          sends.resize(size_t{sn} + 1024, 0);
          first_sent.resize(size_t{sn} + 1024, 0);
        }
        if (sends[sn] == 0) {
          ++distinct;
          first_sent[sn] = now;
        } else if (sends[sn] == 1) {
          ++resent;
          resend_wait_ms += now - first_sent[sn];
        }
        if (sends[sn] < 255) ++sends[sn];
      }
    }
    if (link) link->send(std::string_view(data, static_cast<size_t>(len)), now);
  }
};

// Our engine with the session profile of a client (sender) or a server (receiver).
class Ours {
 public:
  Ours(bool server, Sink* sink) : sink_(sink), kcp_(qelt::kcp_create(kConv, sink)) {
    qelt::kcp_apply_session_profile(kcp_, 0, server);
    qelt::kcp_set_nodelay(kcp_, 0, 10, 0, 0);  // the same pace as the Go port's lowest
    qelt::kcp_set_output(kcp_, [](const char* d, int n, qelt::TKcpCb*, void* user) {
      static_cast<Sink*>(user)->put(d, n);
      return 0;
    });
  }
  ~Ours() { qelt::kcp_release(kcp_); }
  int send(const char* d, int n) { return qelt::kcp_send(kcp_, d, n); }
  int recv(char* d, int n) { return qelt::kcp_recv(kcp_, d, n); }
  void input(const char* d, int n) { qelt::kcp_input(kcp_, d, n); }
  // A datagram of a transfer, as our connection classes feed one to their block.
  void feed(const char* d, int n) {
    qelt::kcp_input_at(kcp_, d, n, sink_->now);
    fed_ = true;
  }
  // The end of a pass that read datagrams.
  void after_feed() {
    if (fed_) qelt::kcp_flush(kcp_);
    fed_ = false;
  }
  void update(uint32_t now) {
    sink_->now = now;
    qelt::kcp_update(kcp_, now);
  }

  void flush() { qelt::kcp_flush(kcp_); }
  int wait_snd() { return qelt::kcp_wait_snd(kcp_); }
  qelt::TKcpCb* kcp() { return kcp_; }
  template <class F>
  static void run(F&& f) {
    f();
  }

 private:
  Sink* sink_;
  qelt::TKcpCb* kcp_;
  bool fed_ = false;
};

#ifdef QELT_KCP_GO_LIB
// ack_at_once: a datagram of a transfer acknowledged as soon as it is read, as ours
// acknowledges it (the port's ackNoDelay); otherwise at the port's next flush, as its
// sessions start.
template <bool ack_at_once>
class GoPortT {
 public:
  GoPortT(bool server, Sink* sink)
      : sink_(sink), h_(kcpgo_new(kConv, server ? 1360 : 1340, 256, 512, 10, &GoPortT::out, sink)) {}
  ~GoPortT() { kcpgo_free(h_); }
  int send(const char* d, int n) { return kcpgo_send(h_, const_cast<char*>(d), n); }
  int recv(char* d, int n) { return kcpgo_recv(h_, d, n); }
  void input(const char* d, int n) { kcpgo_input(h_, const_cast<char*>(d), n); }
  void feed(const char* d, int n) {
    if (ack_at_once) {
      kcpgo_input_acks(h_, const_cast<char*>(d), n);
    } else {
      input(d, n);
    }
  }
  void after_feed() {}
  void update(uint32_t now) {
    sink_->now = now;
    kcpgo_update(h_);  // the Go port reads its own clock
  }
  int wait_snd() { return kcpgo_wait_snd(h_); }
  // Runs f inside a call from Go, so that the calls it makes into the Go port do not
  // each pay for attaching a foreign thread to the Go runtime.
  template <class F>
  static void run(F&& f) {
    kcpgo_run([](void* arg) { (*static_cast<F*>(arg))(); }, &f);
  }

 private:
  static void out(void* user, const char* d, int n) { static_cast<Sink*>(user)->put(d, n); }
  Sink* sink_;
  int h_;
};
using GoPort = GoPortT<false>;
using GoPortAcks = GoPortT<true>;
#endif

double thread_cpu_s() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double process_cpu_s() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void sleep_to_next_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_nsec = (ts.tv_nsec / 1'000'000 + 1) * 1'000'000;
  if (ts.tv_nsec >= 1'000'000'000) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1'000'000'000;
  }
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}

// What one transfer took and, for our engine, what held its sender.
struct TransferResult {
  double wall_s = 0, work_s = 0, process_s = 0;
  uint64_t retrans = 0, resent = 0, resend_wait_ms = 0;
  // Our engine only, sampled at the end of every pass: the sender's cwnd, the passes in
  // which segments waited in its queue while cwnd alone (below both windows) kept them
  // there, and its time-out resends.
  uint64_t passes = 0, cwnd_held_passes = 0, timeout_resends = 0;
  double cwnd_sum = 0;
};

// One bulk transfer of `bytes` in 8 KiB messages from a client engine to a server engine
// through a path of 1 ms each way that drops `loss` of the datagrams both ways. On the
// virtual clock (our engine only: the Go port reads its own clock) each pass is exactly
// 1 ms later than the last and costs no time, so the wall time it gives is what the
// engine's rules alone allow on this path with these losses.
template <class Engine>
TransferResult transfer_once(double loss, size_t bytes, uint64_t seed, bool virtual_clock) {
  const std::string msg(8192, 'k');
  std::vector<char> buf(1 << 20);
  TransferResult res;
  SimLink fwd(SimLinkConfig{loss, 0, 1, 0, seed}), back(SimLinkConfig{loss, 0, 1, 0, seed + 1});
  Sink to_server, to_client;
  to_server.link = &fwd;
  to_server.count_pushes = true;
  to_client.link = &back;
  Engine client(false, &to_server), server(true, &to_client);
  size_t queued = 0, received = 0;
  const auto t0 = std::chrono::steady_clock::now();
  const double p0 = process_cpu_s();
  uint32_t now = virtual_clock ? 1 : now_ms();
  const uint32_t start = now;
  while (received < bytes) {
    const double w0 = thread_cpu_s();
    if (!virtual_clock) now = now_ms();
    while (queued < bytes && client.wait_snd() < 512) {
      client.send(msg.data(), static_cast<int>(msg.size()));
      queued += msg.size();
    }
    client.update(now);
    server.update(now);
    fwd.deliver(now, [&](std::string_view d) { server.feed(d.data(), static_cast<int>(d.size())); });
    back.deliver(now, [&](std::string_view d) { client.feed(d.data(), static_cast<int>(d.size())); });
    server.after_feed();
    client.after_feed();
    for (int n; (n = server.recv(buf.data(), static_cast<int>(buf.size()))) > 0;) received += static_cast<size_t>(n);
    res.work_s += thread_cpu_s() - w0;
    if constexpr (std::is_same_v<Engine, Ours>) {
      const qelt::TKcpCb* k = client.kcp();
      ++res.passes;
      res.cwnd_sum += k->cwnd;
      const uint32_t window = std::min(k->snd_wnd, k->rmt_wnd);
      if (!k->nocwnd && k->nsnd_que > 0 && k->cwnd < window && k->snd_nxt - k->snd_una >= k->cwnd) ++res.cwnd_held_passes;
    }
    if (received >= bytes) break;
    if (virtual_clock) {
      ++now;
    } else {
      sleep_to_next_ms();
    }
  }
  if constexpr (std::is_same_v<Engine, Ours>) res.timeout_resends = client.kcp()->xmit;
  res.wall_s = virtual_clock ? static_cast<double>(now - start + 1) / 1e3
                             : std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  res.process_s = process_cpu_s() - p0;
  res.retrans = to_server.pushes - to_server.distinct;
  res.resent = to_server.resent;
  res.resend_wait_ms = to_server.resend_wait_ms;
  return res;
}

// The transfer rows. Ours also reports, from the same seeds on the virtual clock,
// rules_goodput_MBps: the goodput the engine's rules allow with this harness costing
// nothing, so goodput_MBps against it is the share the code around the engine keeps;
// and what held its sender: cwnd_mean, cwnd_held_share (of the passes) and
// timeout_resends_per_MB.
template <class Engine>
void BM_transfer(benchmark::State& state) {
  const double loss = static_cast<double>(state.range(0)) / 100.0;
  const size_t bytes = static_cast<size_t>(state.range(1)) << 10;
  TransferResult sum;
  uint64_t seed = 1;
  double rules_wall_s = 0;
  for (auto _ : state) Engine::run([&] {
    const TransferResult r = transfer_once<Engine>(loss, bytes, seed, false);
    state.SetIterationTime(r.work_s);
    sum.wall_s += r.wall_s;
    sum.work_s += r.work_s;
    sum.process_s += r.process_s;
    sum.retrans += r.retrans;
    sum.resent += r.resent;
    sum.resend_wait_ms += r.resend_wait_ms;
    sum.passes += r.passes;
    sum.cwnd_held_passes += r.cwnd_held_passes;
    sum.cwnd_sum += r.cwnd_sum;
    sum.timeout_resends += r.timeout_resends;
    if constexpr (std::is_same_v<Engine, Ours>) rules_wall_s += transfer_once<Engine>(loss, bytes, seed, true).wall_s;
    ++seed;
  });
  const double mb = static_cast<double>(bytes) * static_cast<double>(state.iterations()) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["goodput_MBps"] = mb / sum.wall_s;
  state.counters["retrans_per_MB"] = static_cast<double>(sum.retrans) / mb;
  state.counters["first_resend_wait_ms"] =
      sum.resent ? static_cast<double>(sum.resend_wait_ms) / static_cast<double>(sum.resent) : 0.0;
  state.counters["wall_s"] = sum.wall_s / static_cast<double>(state.iterations());
  state.counters["work_cpu_ms_per_MB"] = sum.work_s * 1e3 / mb;
  state.counters["process_cpu_ms_per_MB"] = sum.process_s * 1e3 / mb;
  if (sum.passes > 0) {
    state.counters["rules_goodput_MBps"] = mb / rules_wall_s;
    state.counters["cwnd_mean"] = sum.cwnd_sum / static_cast<double>(sum.passes);
    state.counters["cwnd_held_share"] =
        static_cast<double>(sum.cwnd_held_passes) / static_cast<double>(sum.passes);
    state.counters["timeout_resends_per_MB"] = static_cast<double>(sum.timeout_resends) / mb;
  }
}

// Five transfers a row, each with the next seed: at 5 and 10 % loss a few repeated losses of
// one segment (each doubling its wait) decide the time, and the two harnesses draw their
// losses from different generators, so one seed's pattern would stand for luck.
void transfer_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"loss_pct", "KiB"});
  b->Args({0, 2048})->Args({1, 1024})->Args({5, 256})->Args({10, 256});
  b->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
}

void BM_transfer_ours(benchmark::State& state) { BM_transfer<Ours>(state); }
BENCHMARK(BM_transfer_ours)->Name("kcp_transfer/ours")->Apply(transfer_args);
#ifdef QELT_KCP_GO_LIB
void BM_transfer_go(benchmark::State& state) { BM_transfer<GoPort>(state); }
BENCHMARK(BM_transfer_go)->Name("kcp_transfer/peer_go_kcp")->Apply(transfer_args);
void BM_transfer_go_acks(benchmark::State& state) { BM_transfer<GoPortAcks>(state); }
BENCHMARK(BM_transfer_go_acks)->Name("kcp_transfer/peer_go_kcp_ack_nodelay")->Apply(transfer_args);
#endif

#ifdef QELT_KCP_GO_PEER
// The transfer in the Go harness: wall time, the harness thread's and the process's CPU
// time and the retransmissions as that program reports them. ack_nodelay: the port's
// ackNoDelay (every input acknowledged at once, as ours acknowledges every data datagram);
// off is how its sessions start. early_retrans_per_MB counts the resends the port makes
// before a segment's time-out (a later segment's acknowledgement skipped it and the flush
// had nothing new to send): with no fast resend in this profile, every resend of ours
// waits for the time-out, at least 100 ms at nodelay 0, which is where the lossy rows'
// wall time goes.
void transfer_pure_go(benchmark::State& state, bool ack_nodelay) {
  uint64_t seed = 1;
  double wall_s = 0, work_s = 0, process_s = 0;
  uint64_t retrans = 0, early = 0;
  const size_t bytes = static_cast<size_t>(state.range(1)) << 10;
  for (auto _ : state) {
    const auto r = qelt::testing::run_command({QELT_KCP_GO_PEER, "sim-transfer", std::to_string(state.range(0)),
                                               std::to_string(state.range(1)), std::to_string(seed++),
                                               ack_nodelay ? "1" : "0"},
                                              false);
    double w = 0, c = 0, p = 0;
    unsigned long long re = 0, er = 0;
    if (r.exit_code != 0 ||
        std::sscanf(r.output.c_str(), "wall_s=%lf work_cpu_s=%lf process_cpu_s=%lf retrans=%llu early_retrans=%llu", &w,
                    &c, &p, &re, &er) != 5) {
      state.SkipWithError(("sim-transfer: " + r.output).c_str());
      return;
    }
    state.SetIterationTime(c);
    wall_s += w;
    work_s += c;
    process_s += p;
    retrans += re;
    early += er;
  }
  const double mb = static_cast<double>(bytes) * static_cast<double>(state.iterations()) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["goodput_MBps"] = mb / wall_s;
  state.counters["retrans_per_MB"] = static_cast<double>(retrans) / mb;
  state.counters["early_retrans_per_MB"] = static_cast<double>(early) / mb;
  state.counters["wall_s"] = wall_s / static_cast<double>(state.iterations());
  state.counters["work_cpu_ms_per_MB"] = work_s * 1e3 / mb;
  state.counters["process_cpu_ms_per_MB"] = process_s * 1e3 / mb;
}
void BM_transfer_pure_go(benchmark::State& state) { transfer_pure_go(state, false); }
BENCHMARK(BM_transfer_pure_go)->Name("kcp_transfer/peer_go_kcp_pure_go")->Apply(transfer_args);
void BM_transfer_pure_go_acks(benchmark::State& state) { transfer_pure_go(state, true); }
BENCHMARK(BM_transfer_pure_go_acks)->Name("kcp_transfer/peer_go_kcp_pure_go_ack_nodelay")->Apply(transfer_args);
#endif

// 256 one-segment datagrams of full size (as a client sends them), the sn patched per
// round so that every round is new data.
std::vector<std::string> full_datagrams() {
  std::vector<std::string> out;
  struct Collect {
    std::vector<std::string>* out;
  } collect{&out};
  qelt::TKcpCb* k = qelt::kcp_create(kConv, &collect);
  qelt::kcp_apply_session_profile(k, 0, false);
  k->nocwnd = 1;
  k->rmt_wnd = 256;
  qelt::kcp_set_output(k, [](const char* d, int n, qelt::TKcpCb*, void* user) {
    static_cast<Collect*>(user)->out->emplace_back(d, static_cast<size_t>(n));
    return 0;
  });
  const std::string data(k->mss, 'd');
  for (int i = 0; i < 256; ++i) qelt::kcp_send(k, data.data(), static_cast<int>(data.size()));
  qelt::kcp_update(k, 1);
  qelt::kcp_release(k);
  return out;
}

// Input of full segments, receive of the messages and the flush of their acks.
template <class Engine>
void input_rounds(benchmark::State& state);

template <class Engine>
void BM_input(benchmark::State& state) {
  Engine::run([&] { input_rounds<Engine>(state); });
}

template <class Engine>
void input_rounds(benchmark::State& state) {
  std::vector<std::string> grams = full_datagrams();
  if (grams.size() != 256) state.SkipWithError("the sender made the wrong datagrams");
  Sink sink;
  Engine rx(true, &sink);
  std::vector<char> buf(1 << 16);
  uint32_t base = 0;
  uint32_t now = 1;
  int64_t segments = 0;
  for (auto _ : state) {
    for (auto& g : grams) {
      qelt::MutableByteSpan b(reinterpret_cast<uint8_t*>(g.data()), g.size());
      qelt::store_le32(b, 12, base + qelt::load_le32(b, 12) % 256);
      rx.input(g.data(), static_cast<int>(g.size()));
    }
    int got = 0;
    while (rx.recv(buf.data(), static_cast<int>(buf.size())) > 0) ++got;
    if (got != static_cast<int>(grams.size())) {
      state.SkipWithError("not every segment was received");
      break;
    }
    rx.update(now += 10);
    base += 256;
    segments += static_cast<int64_t>(grams.size());
  }
  state.SetItemsProcessed(segments);
}
void BM_input_ours(benchmark::State& state) { BM_input<Ours>(state); }
BENCHMARK(BM_input_ours)->Name("kcp_input/ours");
#ifdef QELT_KCP_GO_LIB
void BM_input_go(benchmark::State& state) { BM_input<GoPort>(state); }
BENCHMARK(BM_input_go)->Name("kcp_input/peer_go_kcp");
#endif

// Flush of 256 new full segments, then the ack (una) that clears them.
void BM_flush_ours(benchmark::State& state) {
  Sink sink;
  Ours tx(false, &sink);
  qelt::TKcpCb* k = tx.kcp();
  k->nocwnd = 1;
  const std::string data(k->mss, 'f');
  std::string ack(24, '\0');
  qelt::MutableByteSpan a(reinterpret_cast<uint8_t*>(ack.data()), ack.size());
  qelt::store_le32(a, 0, kConv);
  a[4] = qelt::KCP_CMD_ACK;
  qelt::store_le16(a, 6, 512);
  tx.update(1);
  int64_t segments = 0;
  for (auto _ : state) {
    for (int i = 0; i < 256; ++i) tx.send(data.data(), static_cast<int>(data.size()));
    tx.flush();
    qelt::store_le32(a, 16, k->snd_nxt);  // una: everything received
    tx.input(ack.data(), 24);
    segments += 256;
  }
  state.SetItemsProcessed(segments);
}
BENCHMARK(BM_flush_ours)->Name("kcp_flush/ours");

}  // namespace

#ifdef QELT_KCP_GO_LIB
namespace {
// The cost of one call into the Go port that does nearly nothing: the share of the cgo
// boundary in the peer's rows.
void BM_cgo_call(benchmark::State& state) {
  Sink sink;
  GoPort g(true, &sink);
  GoPort::run([&] {
    for (auto _ : state) benchmark::DoNotOptimize(g.wait_snd());
  });
}
BENCHMARK(BM_cgo_call)->Name("kcp_cgo_call/peer_go_kcp");
}  // namespace
#endif
