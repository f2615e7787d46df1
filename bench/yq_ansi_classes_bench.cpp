// The sorted byte-string list: IndexOf on 10,000 sorted items against std::map with a
// case-insensitive comparison, and 100,000 inserts into a sorted list against the same map.
#include <benchmark/benchmark.h>

#include <strings.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "foundation/text/yq_ansi_classes.h"

namespace {

// Times the list and the map on identical input: words() returns the same strings for the same
// count and seed, so both lookup rows use one set and both insert rows another. The lookup rows
// fill their container once, before the timed loop, while the insert rows build and destroy a
// fresh one in every iteration. ICaseLess makes the map treat keys that differ only in case as one
// key.
struct ICaseLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};

std::vector<std::string> words(int n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
  for (int i = 0; i < n; ++i) {
    std::string w = "item";
    const int len = 6 + static_cast<int>(rng() % 12);
    // The modulus equals the 64 characters of kChars, so its terminating NUL is never picked.
    for (int j = 0; j < len; ++j) w.push_back(kChars[rng() % 64]);
    out.push_back(std::move(w));
  }
  return out;
}

void BM_indexof_ours(benchmark::State& st) {
  const auto w = words(10'000, 1);
  qelt::TAnsiStringList l;
  l.SetSorted(true);
  for (const auto& s : w) l.Add(qelt::ByteString(s));
  // Converted before the loop, so the timing excludes building a ByteString per lookup.
  std::vector<qelt::ByteString> q(w.begin(), w.end());
  size_t i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(l.IndexOf(q[i]));
    if (++i == q.size()) i = 0;
  }
  st.SetItemsProcessed(st.iterations());
}

void BM_indexof_map(benchmark::State& st) {
  const auto w = words(10'000, 1);
  std::map<std::string, int, ICaseLess> m;
  for (size_t k = 0; k < w.size(); ++k) m.emplace(w[k], static_cast<int>(k));
  size_t i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(m.find(w[i]));
    // Queries follow generation order rather than sorted order, and wrap after the last word.
    if (++i == w.size()) i = 0;
  }
  st.SetItemsProcessed(st.iterations());
}

void BM_sorted_inserts_ours(benchmark::State& st) {
  const auto w = words(100'000, 2);
  std::vector<qelt::ByteString> q(w.begin(), w.end());
  for (auto _ : st) {
    qelt::TAnsiStringList l;
    l.SetSorted(true);
    for (const auto& s : q) l.Add(s);
    benchmark::DoNotOptimize(l.count());
  }
  // The factor repeats the count given to words(); change both together or the rate is wrong.
  st.SetItemsProcessed(st.iterations() * 100'000);
}

void BM_sorted_inserts_map(benchmark::State& st) {
  const auto w = words(100'000, 2);
  for (auto _ : st) {
    std::map<std::string, void*, ICaseLess> m;
    for (const auto& s : w) m.emplace(s, nullptr);
    benchmark::DoNotOptimize(m.size());
  }
  st.SetItemsProcessed(st.iterations() * 100'000);
}

}  // namespace

BENCHMARK(BM_indexof_ours)->Name("sorted_indexof_10k/ours");
BENCHMARK(BM_indexof_map)->Name("sorted_indexof_10k/peer_map_icase");
BENCHMARK(BM_sorted_inserts_ours)->Name("sorted_inserts_100k/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sorted_inserts_map)->Name("sorted_inserts_100k/peer_map_icase")->Unit(benchmark::kMillisecond);
