// Datagrams per second a receiver takes from one sender that floods it over loopback for
// one second: the UDP server base (receive thread, ring, delivery thread, a counting
// handler) against iperf3's UDP receiver (-u -b 0, its own flooding sender). Each run
// reports the delivered datagrams per second of receive time, the share lost, and the
// machine's load average (both senders are as fast as the machine lets them be, so the
// figures move with its load).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "load_average.h"
#include "net/servers/yq_svr_socket_udp.h"
#include "net/sockets/yq_cli_socket_udp.h"
#include "support/temp_tree.h"

namespace {

using Clock = std::chrono::steady_clock;

void udp_flood_ours(benchmark::State& st, int32_t size) {
  qelt::TYQ_UDP_Server_Base svr(true, false);
  std::atomic<int64_t> delivered{0};
  std::atomic<int64_t> last_ns{0};
  svr.On_UDP_Data = [&](uint32_t, int32_t, const void*, int32_t) {
    delivered.fetch_add(1, std::memory_order_relaxed);
    last_ns.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  };
  svr.set_BindIP("127.0.0.1");
  svr.SetActive(true);
  if (!svr.Active()) return st.SkipWithError("no port");
  qelt::TYQ_UDP_SVR_Socket tx;
  tx.bind_host = qelt::ByteString("127.0.0.1");
  tx.SetActive(true);
  const std::string payload(static_cast<size_t>(size), 'd');
  int64_t sent_total = 0, got_total = 0;
  const int64_t dropped_before = svr.Dropped();
  for (auto _ : st) {
    delivered = 0;
    const auto start = Clock::now();
    int64_t sent = 0;
    while (Clock::now() - start < std::chrono::seconds(1)) {
      for (int i = 0; i < 64; ++i) {
        if (tx.WriteDataTo(std::string_view("127.0.0.1"), svr.BindPort(), payload.data(), size) == size) ++sent;
      }
    }
    // Drained: everything sent is delivered, dropped by the server, or lost in the kernel
    // (then nothing more arrives).
    int64_t seen = -1;
    while (delivered.load() != seen || svr.Data_Ring(0).Count() > 0) {
      seen = delivered.load();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double secs = std::chrono::duration<double>(
        Clock::duration(last_ns.load() - start.time_since_epoch().count())).count();
    st.SetIterationTime(secs > 0 ? secs : 1e-9);
    sent_total += sent;
    got_total += delivered.load();
  }
  // Of the lost ones, those the server dropped (full ring) rather than the kernel.
  st.counters["ring_dropped_pct"] =
      sent_total ? 100.0 * static_cast<double>(svr.Dropped() - dropped_before) / static_cast<double>(sent_total) : 0;
  st.SetItemsProcessed(got_total);
  st.counters["sent_per_s"] = static_cast<double>(sent_total) / static_cast<double>(st.iterations());
  st.counters["lost_pct"] = sent_total ? 100.0 * static_cast<double>(sent_total - got_total) / static_cast<double>(sent_total) : 0;
  qelt_bench::set_load1(st);
  svr.SetActive(false);
}

// The number after "key": in the last "sum" object of iperf3's JSON (the receiver's
// totals of a UDP test).
double json_number(const std::string& j, const std::string& key) {
  const size_t sum = j.rfind("\"sum\"");
  if (sum == std::string::npos) return -1;
  const size_t k = j.find("\"" + key + "\"", sum);
  if (k == std::string::npos) return -1;
  return std::strtod(j.c_str() + j.find(':', k) + 1, nullptr);
}

void udp_flood_iperf3(benchmark::State& st, int32_t bytes) {
  const std::string size = std::to_string(bytes);
  int64_t sent_total = 0, got_total = 0;
  int port = 0;
  {
    qelt::TYQ_UDP_SVR_Socket probe;  // a free port for the server
    probe.bind_host = qelt::ByteString("127.0.0.1");
    probe.SetActive(true);
    port = probe.bind_port();
  }
  // One server for every run (ended when it goes out of scope); its reports go to no one.
  qelt::testing::Child server(
      {"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(port), "--logfile", "/dev/null"}, false);
  if (!server.started()) return st.SkipWithError("iperf3 is not installed");
  for (auto _ : st) {
    std::string json;
    for (int attempt = 0; attempt < 50; ++attempt) {
      // With --json its errors are in the JSON as well. A loaded machine can make it report
      // an error after a full test, so its exit code does not count.
      json = qelt::testing::run_command({"iperf3", "-c", "127.0.0.1", "-p", std::to_string(port), "-u", "-b", "0",
                                         "-l", size, "-t", "1", "--connect-timeout", "1000", "--json"},
                                        false)
                 .output;
      if (json_number(json, "packets") > 0) break;
      json.clear();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the server is not up yet
    }
    const double packets = json_number(json, "packets"), lost = json_number(json, "lost_packets"),
                 secs = json_number(json, "seconds");
    if (packets <= 0 || secs <= 0) {
      return st.SkipWithError("no iperf3 result");
    }
    st.SetIterationTime(secs);
    sent_total += static_cast<int64_t>(packets);
    got_total += static_cast<int64_t>(packets - lost);
  }
  st.SetItemsProcessed(got_total);
  st.counters["sent_per_s"] = static_cast<double>(sent_total) / static_cast<double>(st.iterations());
  st.counters["lost_pct"] = sent_total ? 100.0 * static_cast<double>(sent_total - got_total) / static_cast<double>(sent_total) : 0;
  qelt_bench::set_load1(st);
}

// One row pair per datagram size, named "<routine>/ours" and "<routine>/peer_iperf3".
[[maybe_unused]] const bool registered = [] {
  for (int32_t size : {64, 1200}) {
    const std::string routine = "udp_flood_receive_" + std::to_string(size) + "B";
    benchmark::RegisterBenchmark((routine + "/ours").c_str(), udp_flood_ours, size)
        ->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((routine + "/peer_iperf3").c_str(), udp_flood_iperf3, size)
        ->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
