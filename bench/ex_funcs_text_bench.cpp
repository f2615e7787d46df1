#include <benchmark/benchmark.h>
#include <string.h>

#include <random>
#include <string>

#include "foundation/ex_funcs_text.h"

namespace {

constexpr size_t kMiB = 1 << 20;

// 1 MiB of lower-case words with the needle, in mixed case, only at the very end: the
// whole text is scanned.
const std::string& haystack() {
  static const std::string text = [] {
    std::mt19937 rng(42);
    std::string s;
    s.reserve(kMiB + 1);
    while (s.size() < kMiB - 32) s += (rng() % 7 == 0) ? ' ' : static_cast<char>('a' + rng() % 26);
    s += "Content-LENGTH: 42";
    return s;
  }();
  return text;
}
constexpr const char* kNeedle = "content-length:";

void pos_text_ours(benchmark::State& state) {
  const std::string& t = haystack();
  for (auto _ : state) benchmark::DoNotOptimize(qelt::pos_text(kNeedle, t));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}
BENCHMARK(pos_text_ours)->Name("pos_text_1MiB/ours");

void pos_text_strcasestr(benchmark::State& state) {
  const std::string& t = haystack();
  for (auto _ : state) benchmark::DoNotOptimize(strcasestr(t.c_str(), kNeedle));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}
BENCHMARK(pos_text_strcasestr)->Name("pos_text_1MiB/peer_strcasestr");

void mem_pos_ours(benchmark::State& state) {
  const std::string& t = haystack();
  const char* pat = "LENGTH: 42";
  std::span<const uint8_t> p(reinterpret_cast<const uint8_t*>(pat), strlen(pat));
  for (auto _ : state)
    benchmark::DoNotOptimize(qelt::mem_pos(p, t.data(), static_cast<int32_t>(t.size()), 0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}
BENCHMARK(mem_pos_ours)->Name("mem_pos_1MiB/ours");

void mem_pos_memmem(benchmark::State& state) {
  const std::string& t = haystack();
  const char* pat = "LENGTH: 42";
  for (auto _ : state) benchmark::DoNotOptimize(memmem(t.data(), t.size(), pat, strlen(pat)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}
BENCHMARK(mem_pos_memmem)->Name("mem_pos_1MiB/peer_memmem");

// A 64 KiB text with an occurrence every ~100 bytes, replaced by a longer text.
const std::string& replace_source() {
  static const std::string text = [] {
    std::string s;
    while (s.size() < 64 * 1024) s += "some words before the marker {name} and some after it. ";
    return s;
  }();
  return text;
}

void replace_text_ours(benchmark::State& state) {
  qelt::ByteString src(replace_source());
  for (auto _ : state) benchmark::DoNotOptimize(qelt::replace_text(src, "{name}", "the value", true));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(replace_text_ours)->Name("replace_text_64KiB/ours");

void replace_text_std_string(benchmark::State& state) {
  const std::string& src = replace_source();
  for (auto _ : state) {
    std::string out;
    size_t done = 0;
    for (size_t at; (at = src.find("{name}", done)) != std::string::npos;) {
      out.append(src, done, at - done).append("the value");
      done = at + 6;
    }
    out.append(src, done);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(replace_text_std_string)->Name("replace_text_64KiB/peer_std_string");

}  // namespace
