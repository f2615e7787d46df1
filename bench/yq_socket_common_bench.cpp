// The datagram scrambler's throughput against memcpy of the same bytes, on a KCP datagram
// (1340 bytes), a small message (64 bytes) and a large buffer (64 KiB).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "net/sockets/net_constants.h"
#include "net/sockets/yq_socket_common.h"

namespace {

void scramble_ours(benchmark::State& st) {
  qelt::TYQ_Socket_Encoder e;
  e.init_key(qelt::net_constants().scrambler_key_text);
  std::string buf(static_cast<size_t>(st.range(0)), 'x');
  for (auto _ : st) {
    e.Encode(buf.data(), static_cast<int32_t>(buf.size()));
    benchmark::DoNotOptimize(buf.data());
  }
  st.SetBytesProcessed(st.iterations() * st.range(0));
}
void scramble_memcpy(benchmark::State& st) {
  std::string src(static_cast<size_t>(st.range(0)), 'x'), dst(src.size(), '\0');
  for (auto _ : st) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
  }
  st.SetBytesProcessed(st.iterations() * st.range(0));
}

}  // namespace

BENCHMARK(scramble_ours)->Name("scramble/ours")->Arg(64)->Arg(1340)->Arg(65536);
BENCHMARK(scramble_memcpy)->Name("scramble/peer_memcpy")->Arg(64)->Arg(1340)->Arg(65536);
