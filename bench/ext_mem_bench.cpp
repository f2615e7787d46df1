// The connection pattern (append 1,460-byte segments, look for the end of a head, consume
// it) on the FIFO against an evbuffer and a plain vector with erase; the ring against a
// circular_buffer, and against a plain two-memcpy ring written here (without a lock, and
// with a std::mutex as ours takes its lock on every call) for small and large writes.
#include <benchmark/benchmark.h>
#include <event2/buffer.h>

#include <algorithm>
#include <boost/circular_buffer.hpp>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "foundation/containers/ext_mem_buffers.h"
#include "foundation/containers/ext_mem_fifo.h"

namespace {

constexpr size_t kSegment = 1460;
constexpr char kTag[] = "\r\n\r\n";
constexpr size_t kTagLen = 4;

// 4 MiB of heads: lines of text ending in CR LF, each head ending in an empty line. Small:
// 60 to 400 bytes (pipelined requests, several per segment); large: 1 to 12 KiB.
std::string make_input(size_t min_head, size_t max_head) {
  std::mt19937 rng(42);
  std::string s;
  s.reserve((4u << 20) + max_head);
  while (s.size() < (4u << 20)) {
    const size_t head = min_head + rng() % (max_head - min_head + 1);
    const size_t start = s.size();
    while (s.size() - start + kTagLen < head) {
      const size_t line = 10 + rng() % 60;
      for (size_t i = 0; i < line; ++i) s += static_cast<char>('a' + rng() % 26);
      s += "\r\n";
    }
    s += "\r\n";
  }
  return s;
}

const std::string& input(bool small) {
  static const std::string s = make_input(60, 400);
  static const std::string l = make_input(1024, 12 * 1024);
  return small ? s : l;
}

// One pass over the input; with count set, adds the bytes the appends move and the bytes
// consumed (outside the timed loop, so the extra calls do not weigh on the figure).
void conn_pass_ours(const std::string& in, int64_t* moved, int64_t* consumed) {
  qelt::Tfifo_Mem_stream f(32768);
  int32_t scanned = 0;  // bytes already searched without a tag
  for (size_t off = 0; off < in.size(); off += kSegment) {
    const auto n = static_cast<int32_t>(std::min(kSegment, in.size() - off));
    // The append moves the content when it does not fit behind it.
    if (moved && f.write_pos() + n > f.SpaceSize()) *moved += f.DataLength();
    f.Write(in.data() + off, n);
    for (;;) {
      const int32_t p = f.Pos(kTag, std::max(0, scanned - 3));
      if (p < 0) {
        scanned = f.DataLength();
        break;
      }
      f.Delete(p + 4);
      if (consumed) *consumed += p + 4;
      scanned = 0;
    }
  }
  benchmark::DoNotOptimize(f.DataLength());
}

void conn_ours(benchmark::State& st, bool small) {
  const std::string& in = input(small);
  int64_t moved = 0, consumed = 0;
  conn_pass_ours(in, &moved, &consumed);
  for (auto _ : st) conn_pass_ours(in, nullptr, nullptr);
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(in.size()));
  st.counters["moved_per_consumed"] = consumed ? static_cast<double>(moved) / consumed : 0;
}

void conn_evbuffer(benchmark::State& st, bool small) {
  const std::string& in = input(small);
  for (auto _ : st) {
    evbuffer* b = evbuffer_new();
    size_t scanned = 0;
    for (size_t off = 0; off < in.size(); off += kSegment) {
      evbuffer_add(b, in.data() + off, std::min(kSegment, in.size() - off));
      for (;;) {
        evbuffer_ptr start;
        evbuffer_ptr_set(b, &start, scanned > 3 ? scanned - 3 : 0, EVBUFFER_PTR_SET);
        const evbuffer_ptr p = evbuffer_search(b, kTag, kTagLen, &start);
        if (p.pos < 0) {
          scanned = evbuffer_get_length(b);
          break;
        }
        evbuffer_drain(b, static_cast<size_t>(p.pos) + kTagLen);
        scanned = 0;
      }
    }
    benchmark::DoNotOptimize(evbuffer_get_length(b));
    evbuffer_free(b);
  }
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(in.size()));
}

void conn_vector(benchmark::State& st, bool small) {
  const std::string& in = input(small);
  int64_t moved = 0, consumed = 0;
  for (auto _ : st) {
    std::vector<char> v;
    v.reserve(32768);
    size_t scanned = 0;
    for (size_t off = 0; off < in.size(); off += kSegment) {
      v.insert(v.end(), in.data() + off, in.data() + off + std::min(kSegment, in.size() - off));
      for (;;) {
        const size_t from = scanned > 3 ? scanned - 3 : 0;
        const void* hit = ::memmem(v.data() + from, v.size() - from, kTag, kTagLen);
        if (!hit) {
          scanned = v.size();
          break;
        }
        const size_t n = static_cast<size_t>(static_cast<const char*>(hit) - v.data()) + kTagLen;
        v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
        moved += static_cast<int64_t>(v.size());
        consumed += static_cast<int64_t>(n);
        scanned = 0;
      }
    }
    benchmark::DoNotOptimize(v.size());
  }
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(in.size()));
  st.counters["moved_per_consumed"] = consumed ? static_cast<double>(moved) / consumed : 0;
}

BENCHMARK_CAPTURE(conn_ours, small, true)->Name("conn_pattern_small_heads/ours");
BENCHMARK_CAPTURE(conn_evbuffer, small, true)->Name("conn_pattern_small_heads/peer_evbuffer");
BENCHMARK_CAPTURE(conn_vector, small, true)->Name("conn_pattern_small_heads/peer_vector_erase");
BENCHMARK_CAPTURE(conn_ours, large, false)->Name("conn_pattern_large_heads/ours");
BENCHMARK_CAPTURE(conn_evbuffer, large, false)->Name("conn_pattern_large_heads/peer_evbuffer");
BENCHMARK_CAPTURE(conn_vector, large, false)->Name("conn_pattern_large_heads/peer_vector_erase");

// A long queue built from small appends and read only at the end (a child's output, a
// large body): 10,000 appends of 100 bytes into a stream that starts empty, against the
// same appends to a std::string and a std::vector.
constexpr int kAppends = 10000;
constexpr size_t kAppendSize = 100;

void long_append_ours(benchmark::State& st) {
  const std::string& in = input(true);
  for (auto _ : st) {
    qelt::Tfifo_Mem_stream f(0);
    for (int i = 0; i < kAppends; ++i) f.Write(in.data() + i * kAppendSize, static_cast<int32_t>(kAppendSize));
    benchmark::DoNotOptimize(f.DataLength());
  }
  st.SetBytesProcessed(st.iterations() * kAppends * static_cast<int64_t>(kAppendSize));
}

void long_append_string(benchmark::State& st) {
  const std::string& in = input(true);
  for (auto _ : st) {
    std::string s;
    for (int i = 0; i < kAppends; ++i) s.append(in.data() + i * kAppendSize, kAppendSize);
    benchmark::DoNotOptimize(s.data());
  }
  st.SetBytesProcessed(st.iterations() * kAppends * static_cast<int64_t>(kAppendSize));
}

void long_append_vector(benchmark::State& st) {
  const std::string& in = input(true);
  for (auto _ : st) {
    std::vector<char> v;
    for (int i = 0; i < kAppends; ++i) {
      const char* p = in.data() + i * kAppendSize;
      v.insert(v.end(), p, p + kAppendSize);
    }
    benchmark::DoNotOptimize(v.data());
  }
  st.SetBytesProcessed(st.iterations() * kAppends * static_cast<int64_t>(kAppendSize));
}

BENCHMARK(long_append_ours)->Name("long_queue_100B_appends/ours");
BENCHMARK(long_append_string)->Name("long_queue_100B_appends/peer_std_string");
BENCHMARK(long_append_vector)->Name("long_queue_100B_appends/peer_std_vector");

// The ring: a producer's 1,460-byte segments in, a consumer's 1,000-byte reads out, through
// a 64 KiB ring kept about half full.
constexpr int32_t kRingCap = 65536;
constexpr int32_t kRingRead = 1000;
constexpr int kRingRounds = 4096;

void ring_ours(benchmark::State& st) {
  const std::string& in = input(false);
  std::vector<uint8_t> out(kRingRead);
  qelt::TYQ_Ring_mem_buf r(kRingCap);
  int64_t bytes = 0;
  for (auto _ : st) {
    size_t off = 0;
    for (int i = 0; i < kRingRounds; ++i) {
      bytes += r.Write(in.data() + off, static_cast<int32_t>(kSegment));
      off = (off + kSegment) % (in.size() - kSegment);
      while (r.DataLength() > kRingCap / 2) r.Read_And_Remove(out.data(), kRingRead);
    }
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(bytes);
}

void ring_boost(benchmark::State& st) {
  const std::string& in = input(false);
  std::vector<uint8_t> out(kRingRead);
  boost::circular_buffer<uint8_t> r(kRingCap);
  int64_t bytes = 0;
  for (auto _ : st) {
    size_t off = 0;
    for (int i = 0; i < kRingRounds; ++i) {
      // Take what fits, as the ring does.
      const size_t n = std::min(kSegment, r.capacity() - r.size());
      r.insert(r.end(), in.data() + off, in.data() + off + n);
      bytes += static_cast<int64_t>(n);
      off = (off + kSegment) % (in.size() - kSegment);
      while (r.size() > kRingCap / 2) {
        const size_t k = std::min<size_t>(kRingRead, r.size());
        std::copy(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(k), out.begin());
        r.erase_begin(k);
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(bytes);
}

BENCHMARK(ring_ours)->Name("ring_segments/ours");
BENCHMARK(ring_boost)->Name("ring_segments/peer_circular_buffer");

// A ring as one writes it by hand: positions modulo the capacity, at most two memcpy a
// call, Write takes what fits and Read_And_Remove what is there, as ours does. Lock is
// the lock taken around every call (ours takes its re-entrant lock the same way).
struct NoLock {
  void lock() {}
  void unlock() {}
};

template <class Lock>
class MemcpyRing {
 public:
  explicit MemcpyRing(int32_t capacity)
      : buf_(std::make_unique<uint8_t[]>(static_cast<size_t>(capacity))), cap_(capacity) {}

  int32_t Write(const void* data, int32_t count) {
    std::lock_guard<Lock> g(lock_);
    const int32_t n = std::min(count, cap_ - len_);
    if (n <= 0) return 0;
    const int32_t first = std::min(n, cap_ - write_);
    std::memcpy(buf_.get() + write_, data, static_cast<size_t>(first));
    std::memcpy(buf_.get(), static_cast<const uint8_t*>(data) + first, static_cast<size_t>(n - first));
    write_ = (write_ + n) % cap_;
    len_ += n;
    return n;
  }
  int32_t Read_And_Remove(void* dest, int32_t count) {
    std::lock_guard<Lock> g(lock_);
    const int32_t n = std::min(count, len_);
    if (n <= 0) return 0;
    const int32_t first = std::min(n, cap_ - read_);
    std::memcpy(dest, buf_.get() + read_, static_cast<size_t>(first));
    std::memcpy(static_cast<uint8_t*>(dest) + first, buf_.get(), static_cast<size_t>(n - first));
    read_ = (read_ + n) % cap_;
    len_ -= n;
    return n;
  }
  int32_t DataLength() {
    std::lock_guard<Lock> g(lock_);
    return len_;
  }

 private:
  std::unique_ptr<uint8_t[]> buf_;
  const int32_t cap_;
  int32_t read_ = 0, write_ = 0, len_ = 0;
  Lock lock_;
};

// Writes of one size in, reads of the same size out, through a 64 KiB ring kept about
// half full; 100 bytes written first put the positions off the block size, so some
// writes and reads wrap. Each iteration is one write and one read.
template <class Ring>
void ring_chunks(benchmark::State& st, int32_t chunk) {
  const std::string& in = input(false);
  std::vector<uint8_t> out(static_cast<size_t>(chunk));
  Ring r(kRingCap);
  r.Write(in.data(), 100);
  int64_t bytes = 0;
  size_t off = 0;
  for (auto _ : st) {
    bytes += r.Write(in.data() + off, chunk);
    off = (off + static_cast<size_t>(chunk)) % (in.size() - static_cast<size_t>(chunk));
    while (r.DataLength() > kRingCap / 2) r.Read_And_Remove(out.data(), chunk);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(bytes);
}

[[maybe_unused]] const bool ring_chunk_rows = [] {
  for (int32_t chunk : {64, 16384}) {
    const std::string routine = "ring_writes_" + std::string(chunk == 64 ? "64B" : "16KiB");
    benchmark::RegisterBenchmark((routine + "/ours").c_str(), ring_chunks<qelt::TYQ_Ring_mem_buf>, chunk);
    benchmark::RegisterBenchmark((routine + "/peer_memcpy_ring").c_str(), ring_chunks<MemcpyRing<NoLock>>, chunk);
    benchmark::RegisterBenchmark((routine + "/peer_memcpy_ring_mutex").c_str(), ring_chunks<MemcpyRing<std::mutex>>,
                                 chunk);
  }
  return true;
}();

}  // namespace
