// GBK <-> UTF-8 on 64 MiB of mixed Chinese and ASCII text against iconv(3), and the ASCII
// fast path against a plain copy.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <cstring>
#include <random>
#include <string>

#include "foundation/text/yq_encoder_utf8.h"

namespace {

// Measures conversion between CP936 and UTF-8 in both directions on large generated texts, with
// iconv as the peer, and the conversion of pure ASCII with a string copy as the peer. The inputs
// are static strings built on first use and then shared, and the UTF-8 text is itself derived from
// the CP936 one. Each benchmark takes its input before the timed loop starts, so generation is not
// counted. Throughput is based on input bytes in every case.
constexpr size_t kSize = 64u << 20;

// Runs of ASCII words between runs of GB2312 Chinese, roughly half and half by bytes.
const std::string& mixed_gbk() {
  static const std::string text = [] {
    std::mt19937 rng(936);
    std::string s;
    s.reserve(kSize + 64);
    while (s.size() < kSize) {
      // A round adds one to six words of two to nine letters, each with a space after it, then 2
      // to 13 two-byte characters. The last round can run past kSize, so the text is cut back
      // after the loop.
      int words = 1 + static_cast<int>(rng() % 6);
      for (int w = 0; w < words; ++w) {
        int len = 2 + static_cast<int>(rng() % 8);
        for (int k = 0; k < len; ++k) s.push_back(static_cast<char>('a' + rng() % 26));
        s.push_back(' ');
      }
      int chars = 2 + static_cast<int>(rng() % 12);
      for (int k = 0; k < chars; ++k) {
        s.push_back(static_cast<char>(0xB0 + rng() % 0x27));  // B0..D6: level-1 hanzi
        // The second byte runs from A1 to FE (0xA1 + 0x5D), so both bytes of a pair have the high
        // bit set and neither can pass for ASCII.
        s.push_back(static_cast<char>(0xA1 + rng() % 0x5E));
      }
    }
    s.resize(kSize);
    if (static_cast<unsigned char>(s.back()) >= 0x80) s.back() = ' ';
    return s;
  }();
  return text;
}

// The text is longer than kSize, because a hanzi of two bytes in CP936 takes three in UTF-8; the
// rates therefore use its real size.
const std::string& mixed_utf8() {
  static const std::string text = qelt::cp936_to_utf8(mixed_gbk());
  return text;
}

const std::string& ascii_text() {
  static const std::string text = [] {
    std::string s(kSize, ' ');
    // Cycles through the 95 printable characters: i = 94 gives 0x7E and i = 95 starts again at
    // 0x20.
    for (size_t i = 0; i < kSize; ++i) s[i] = static_cast<char>(0x20 + i % 95);
    return s;
  }();
  return text;
}

void run_iconv(benchmark::State& state, const char* to, const char* from, const std::string& in) {
  iconv_t h = iconv_open(to, from);
  for (auto _ : state) {
    // A fresh output string each time, as ours returns one.
    std::string out;
    // The worst growth is two bytes to three, from CP936 to UTF-8, so one and a half times the
    // input is enough; the other direction does not grow.
    out.resize(in.size() * 3 / 2 + 16);
    // The descriptor is reused by every iteration; a call with null buffers puts it back in its
    // initial state.
    iconv(h, nullptr, nullptr, nullptr, nullptr);
    // iconv advances these pointers and lowers the counts as it goes, so they are set anew for
    // each iteration. The cast only satisfies its signature; the input bytes are not written.
    char* ip = const_cast<char*>(in.data());
    size_t il = in.size();
    char* op = out.data();
    size_t ol = out.size();
    if (iconv(h, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) {
      state.SkipWithError("iconv stopped on the input");
      // Leaving by break rather than return still reaches iconv_close below.
      break;
    }
    // op now stands just past the last byte written, so its distance from the start is the
    // converted length.
    out.resize(static_cast<size_t>(op - out.data()));
    benchmark::DoNotOptimize(out);
  }
  iconv_close(h);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void gbk_to_utf8_ours(benchmark::State& state) {
  const std::string& in = mixed_gbk();
  for (auto _ : state) benchmark::DoNotOptimize(qelt::cp936_to_utf8(in));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
void gbk_to_utf8_iconv(benchmark::State& state) { run_iconv(state, "UTF-8", "CP936", mixed_gbk()); }

void utf8_to_gbk_ours(benchmark::State& state) {
  const std::string& in = mixed_utf8();
  for (auto _ : state) benchmark::DoNotOptimize(qelt::utf8_to_cp936(in));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
void utf8_to_gbk_iconv(benchmark::State& state) { run_iconv(state, "CP936", "UTF-8", mixed_utf8()); }

void ascii_ours(benchmark::State& state) {
  const std::string& in = ascii_text();
  for (auto _ : state) benchmark::DoNotOptimize(qelt::cp936_to_utf8(in));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
// The floor: a fresh string of the same bytes, with no look at them.
void ascii_memcpy(benchmark::State& state) {
  const std::string& in = ascii_text();
  for (auto _ : state) {
    std::string out(in.data(), in.size());  // allocation and memcpy
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

}  // namespace

BENCHMARK(gbk_to_utf8_ours)->Name("gbk_to_utf8_64MiB/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(gbk_to_utf8_iconv)->Name("gbk_to_utf8_64MiB/peer_iconv")->Unit(benchmark::kMillisecond);
BENCHMARK(utf8_to_gbk_ours)->Name("utf8_to_gbk_64MiB/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(utf8_to_gbk_iconv)->Name("utf8_to_gbk_64MiB/peer_iconv")->Unit(benchmark::kMillisecond);
BENCHMARK(ascii_ours)->Name("ascii_to_utf8_64MiB/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(ascii_memcpy)->Name("ascii_to_utf8_64MiB/peer_memcpy")->Unit(benchmark::kMillisecond);
