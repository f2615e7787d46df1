// WebSocket frames: one frame encoded and decoded again per iteration, 125 bytes and
// 64 KiB, masked and unmasked, and masking throughput over 1 MiB, against wslay's frame
// layer on the same frames.
//
// Ours: the encode appends head and payload to a FIFO (masking the payload in place), the
// decode reads the frame from the FIFO's front into a reused record (unmasking into it)
// and the FIFO drops it, as a connection's buffers do. wslay: wslay_frame_send into a
// reused buffer through its send callback, wslay_frame_recv from that buffer, each
// payload chunk copied out into a reused buffer (wslay's chunk lives only until its next
// call, so a user must). Masking: ours XORs the caller's buffer in place; wslay masks
// while copying into its own send buffer (it has no other masking entry), its send
// callback taking the bytes without a copy.
#include <benchmark/benchmark.h>
#include <wslay/wslay.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/containers/ext_mem_fifo.h"
#include "http/websocket/yq_websocket_common.h"
#include "load_average.h"

namespace {

const uint8_t kBenchKey[4] = {0x3A, 0x91, 0x5C, 0xE7};

std::vector<uint8_t> bench_payload(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + 7);
  return v;
}

void BM_frame_ours(benchmark::State& st, size_t len, bool masked) {
  std::vector<uint8_t> payload = bench_payload(len);
  qelt::Tfifo_Mem_stream fifo(static_cast<int32_t>(len + 64));
  qelt::TYQ_WS_Data_Frame out, in;
  for (auto _ : st) {
    qelt::ws_frame_init_send(out);
    out.masked = masked ? 1 : 0;
    std::memcpy(out.mask_key, kBenchKey, 4);
    out.opcode = qelt::ws_op_binary;
    out.data = payload.data();
    out.len = static_cast<int64_t>(len);
    qelt::ws_frame_encode(out, fifo);
    {
      auto held = fifo.Hold();
      const int64_t used = qelt::ws_frame_decode(in, held.DataPointer(0), fifo.DataLength());
      if (used <= 0) st.SkipWithError("frame did not decode");
      fifo.Delete(static_cast<int32_t>(used));
    }
    benchmark::DoNotOptimize(in.data);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * len));
  qelt_bench::set_load1(st);
}

// wslay over memory: a send buffer its send callback appends to and its recv callback
// reads from.
struct WslayMem {
  std::string wire;
  size_t read_pos = 0;
  bool copy_out = true;

  static ssize_t send_cb(const uint8_t* data, size_t len, int, void* u) {
    auto* m = static_cast<WslayMem*>(u);
    if (m->copy_out) m->wire.append(reinterpret_cast<const char*>(data), len);
    else benchmark::DoNotOptimize(data[len - 1]);
    return static_cast<ssize_t>(len);
  }
  static ssize_t recv_cb(uint8_t* buf, size_t len, int, void* u) {
    auto* m = static_cast<WslayMem*>(u);
    const size_t n = std::min(len, m->wire.size() - m->read_pos);
    if (n == 0) return WSLAY_ERR_WANT_READ;
    std::memcpy(buf, m->wire.data() + m->read_pos, n);
    m->read_pos += n;
    return static_cast<ssize_t>(n);
  }
  static int mask_cb(uint8_t* buf, size_t len, void*) {
    std::memcpy(buf, kBenchKey, std::min<size_t>(len, 4));
    return 0;
  }
};

wslay_frame_context_ptr wslay_mem_context(WslayMem& m) {
  wslay_frame_callbacks cb{&WslayMem::send_cb, &WslayMem::recv_cb, &WslayMem::mask_cb};
  wslay_frame_context_ptr ctx = nullptr;
  wslay_frame_context_init(&ctx, &cb, &m);
  return ctx;
}

bool wslay_send_all(wslay_frame_context_ptr ctx, const std::vector<uint8_t>& payload, bool masked) {
  wslay_frame_iocb io{};
  io.fin = 1;
  io.opcode = WSLAY_BINARY_FRAME;
  io.mask = masked ? 1 : 0;
  io.payload_length = payload.size();
  size_t done = 0;
  do {
    io.data = payload.data() + done;
    io.data_length = payload.size() - done;
    const ssize_t r = wslay_frame_send(ctx, &io);
    if (r < 0) return false;
    done += static_cast<size_t>(r);
  } while (done < payload.size());
  return true;
}

void BM_frame_peer_wslay(benchmark::State& st, size_t len, bool masked) {
  const std::vector<uint8_t> payload = bench_payload(len);
  WslayMem m;
  m.wire.reserve(len + 64);
  std::vector<uint8_t> got(len);
  wslay_frame_context_ptr ctx = wslay_mem_context(m);
  for (auto _ : st) {
    m.wire.clear();
    m.read_pos = 0;
    if (!wslay_send_all(ctx, payload, masked)) st.SkipWithError("wslay refused the frame");
    size_t have = 0;
    for (;;) {
      wslay_frame_iocb io{};
      const ssize_t r = wslay_frame_recv(ctx, &io);
      if (r < 0) {
        st.SkipWithError("wslay did not read the frame");
        break;
      }
      std::memcpy(got.data() + have, io.data, io.data_length);
      have += io.data_length;
      if (have >= io.payload_length) break;
    }
    benchmark::DoNotOptimize(got.data());
    benchmark::ClobberMemory();
  }
  wslay_frame_context_free(ctx);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * len));
  qelt_bench::set_load1(st);
}

constexpr size_t kMaskBytes = 1 << 20;

void BM_mask_ours(benchmark::State& st) {
  std::vector<uint8_t> buf = bench_payload(kMaskBytes);
  for (auto _ : st) {
    qelt::ws_mask_bytes(buf.data(), static_cast<int64_t>(buf.size()), kBenchKey);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kMaskBytes));
  qelt_bench::set_load1(st);
}

void BM_mask_peer_wslay(benchmark::State& st) {
  const std::vector<uint8_t> payload = bench_payload(kMaskBytes);
  WslayMem m;
  m.copy_out = false;
  wslay_frame_context_ptr ctx = wslay_mem_context(m);
  for (auto _ : st) {
    if (!wslay_send_all(ctx, payload, true)) st.SkipWithError("wslay refused the frame");
    benchmark::ClobberMemory();
  }
  wslay_frame_context_free(ctx);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kMaskBytes));
  qelt_bench::set_load1(st);
}

BENCHMARK_CAPTURE(BM_frame_ours, b125u, 125, false)->Name("ws_frame_125B_unmasked/ours");
BENCHMARK_CAPTURE(BM_frame_peer_wslay, b125u, 125, false)->Name("ws_frame_125B_unmasked/peer_wslay");
BENCHMARK_CAPTURE(BM_frame_ours, b125m, 125, true)->Name("ws_frame_125B_masked/ours");
BENCHMARK_CAPTURE(BM_frame_peer_wslay, b125m, 125, true)->Name("ws_frame_125B_masked/peer_wslay");
BENCHMARK_CAPTURE(BM_frame_ours, k64u, 65536, false)->Name("ws_frame_64KiB_unmasked/ours");
BENCHMARK_CAPTURE(BM_frame_peer_wslay, k64u, 65536, false)->Name("ws_frame_64KiB_unmasked/peer_wslay");
BENCHMARK_CAPTURE(BM_frame_ours, k64m, 65536, true)->Name("ws_frame_64KiB_masked/ours");
BENCHMARK_CAPTURE(BM_frame_peer_wslay, k64m, 65536, true)->Name("ws_frame_64KiB_masked/peer_wslay");
BENCHMARK(BM_mask_ours)->Name("ws_mask_1MiB/ours");
BENCHMARK(BM_mask_peer_wslay)->Name("ws_mask_1MiB/peer_wslay");

}  // namespace
