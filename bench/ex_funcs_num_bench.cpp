// Number text against the standard library's locale-free conversions.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/text/ex_funcs_num.h"

namespace {

// Small values (the JSON and parameter-list case) and full-width 64-bit values.
std::vector<int64_t> values(bool small) {
  std::vector<int64_t> v;
  // The seed must not be zero: the shifts and xors below turn zero into zero for good. Being
  // fixed, it gives each row of a pair the same 1024 values.
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 1024; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // Small values run from 0 to 9999, one to four digits and no sign. The full-width ones keep
    // all 64 bits, so those with the top bit set come out negative and their text carries a minus.
    v.push_back(small ? static_cast<int64_t>(x % 10000) : static_cast<int64_t>(x));
  }
  return v;
}

std::vector<std::string> texts(bool small) {
  std::vector<std::string> t;
  for (int64_t v : values(small)) t.push_back(std::to_string(v));
  return t;
}

void to_text_ours(benchmark::State& state, bool small) {
  std::vector<int64_t> v = values(small);
  for (auto _ : state)
    for (int64_t x : v) benchmark::DoNotOptimize(qelt::int_to_text_fast(x));
  // One item is one conversion, 1024 to a pass; the values are made before the loop and stay out
  // of the time.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * v.size()));
}
// The same result: a string holding the digits.
void to_text_to_chars(benchmark::State& state, bool small) {
  std::vector<int64_t> v = values(small);
  for (auto _ : state)
    for (int64_t x : v) {
      // The longest text, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
      // room here.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, x);
      // to_chars writes no terminator; r.ptr marks the end of the digits.
      benchmark::DoNotOptimize(std::string(buf, r.ptr));
    }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * v.size()));
}

void to_int_ours(benchmark::State& state, bool small) {
  std::vector<std::string> t = texts(small);
  for (auto _ : state)
    for (const std::string& s : t) benchmark::DoNotOptimize(qelt::text_to_int_fast(s));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}
void to_int_from_chars(benchmark::State& state, bool small) {
  std::vector<std::string> t = texts(small);
  for (auto _ : state)
    for (const std::string& s : t) {
      int64_t v = 0;
      // The result needs no check, as std::to_string made each text from an int64_t.
      std::from_chars(s.data(), s.data() + s.size(), v);
      benchmark::DoNotOptimize(v);
    }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

}  // namespace

BENCHMARK_CAPTURE(to_text_ours, s, true)->Name("int_to_text_small/ours");
BENCHMARK_CAPTURE(to_text_to_chars, s, true)->Name("int_to_text_small/peer_to_chars");
BENCHMARK_CAPTURE(to_text_ours, l, false)->Name("int_to_text_int64/ours");
BENCHMARK_CAPTURE(to_text_to_chars, l, false)->Name("int_to_text_int64/peer_to_chars");
BENCHMARK_CAPTURE(to_int_ours, s, true)->Name("text_to_int_small/ours");
BENCHMARK_CAPTURE(to_int_from_chars, s, true)->Name("text_to_int_small/peer_from_chars");
BENCHMARK_CAPTURE(to_int_ours, l, false)->Name("text_to_int_int64/ours");
BENCHMARK_CAPTURE(to_int_from_chars, l, false)->Name("text_to_int_int64/peer_from_chars");
