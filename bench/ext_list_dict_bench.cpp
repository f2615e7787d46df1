// The keyed store against the containers a C++ programmer would pick: std::map with a
// case-insensitive comparison and std::unordered_map with a case-insensitive hash, on
// 100,000 mixed-case text keys and on 100,000 integer keys; reads, updates, and
// remove-then-insert churn. The store takes its lock in every operation; the peers have
// none. Last, how long RemoveExpire(10) holds the lock on a store of 1,000,000 entries.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/containers/ext_list_dict.h"
#include "foundation/system/ex_funcs_time.h"

namespace {

using qelt::ByteString;
using qelt::TDictionary;

constexpr int kKeys = 100'000;

// Neither "Sess-4aF" nor "sESS-4Af" is less than the other under this order, so std::map takes
// them for one key. strcasecmp stops at the first zero byte, which does no harm here because the
// generated keys hold none.
struct ICaseLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};
struct ICaseHash {
  size_t operator()(const std::string& s) const {
    size_t h = 1469598103934665603ull;
    // Each byte is folded to lower case before it is mixed in, because keys that ICaseEq calls
    // equal must hash alike or find would search the wrong bucket. Reading the bytes as unsigned
    // char keeps the argument of tolower in its valid range, and the unsigned product simply
    // wraps.
    for (unsigned char c : s) h = (h ^ static_cast<size_t>(std::tolower(c))) * 1099511628211ull;
    return h;
  }
};
struct ICaseEq {
  bool operator()(const std::string& a, const std::string& b) const {
    // The length test is cheap and settles unequal lengths before any text is compared.
    return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
  }
};

// Session-like keys in mixed case, and the same keys in another spelling for look-ups.
struct Keys {
  std::vector<std::string> stored, looked_up;
  std::vector<int64_t> ints;
  Keys() {
    // The fixed seed gives the same keys in the same order on every run, so the figures of ours
    // and the peers rest on identical data. Adding or removing a draw below would change all the
    // keys that follow it.
    std::mt19937_64 rng(5);
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < kKeys; ++i) {
      std::string k = "Sess-";
      for (int j = 0; j < 16; ++j) {
        char c = kHex[rng() % 16];
        // Each position uses up this second draw even when the first gave a digit, which toupper
        // leaves as it is; only the letters a to f end up in mixed case.
        if (rng() % 2) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        k.push_back(c);
      }
      std::string other = k;
      for (char& c : other) {
        // Swapping the case of each letter turns "Sess-4aF" into "sESS-4Af". The prefix has
        // letters in every key, so no look-up spelling equals its stored one byte for byte, and a
        // case-sensitive container would miss.
        c = std::isupper(static_cast<unsigned char>(c))
                ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      stored.push_back(std::move(k));
      looked_up.push_back(std::move(other));
      // The shift clears the top bit, so the cast cannot give a negative number, and adding 1
      // keeps 0 from being used as a key.
      ints.push_back(static_cast<int64_t>(rng() >> 1) + 1);
    }
  }
};
const Keys& keys() {
  // Built on the first call and shared from then on. The benchmarks call keys() before their timed
  // loops, so generating the keys is never part of a measurement.
  static const Keys k;
  return k;
}

// ---- Text keys ----

using StrMap = std::map<std::string, int64_t, ICaseLess>;
using StrUMap = std::unordered_map<std::string, int64_t, ICaseHash, ICaseEq>;

// The keys stored with their index as value.
void fill_strs(TDictionary& d) {
  const Keys& k = keys();
  for (int i = 0; i < kKeys; ++i) d.SetValue(ByteString(k.stored[static_cast<size_t>(i)]), int64_t{i});
}
// The plain overload above wins for a TDictionary, and this one serves the standard maps.
// operator[] would overwrite on a repeated key, so the last index would stand.
template <class Map>
void fill_strs(Map& m) {
  const Keys& k = keys();
  for (int i = 0; i < kKeys; ++i) m[k.stored[static_cast<size_t>(i)]] = i;
}

void BM_str_get_ours(benchmark::State& st) {
  const Keys& k = keys();
  TDictionary d;
  fill_strs(d);
  // The look-up keys are converted to ByteString ahead of the loop, so that the timing covers the
  // look-up and not the conversion.
  std::vector<ByteString> q(k.looked_up.begin(), k.looked_up.end());
  size_t i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(d.GetValue_int(q[i], -1));
    // Wrapping with a compare instead of a modulo spares the timed loop a division.
    if (++i == q.size()) i = 0;
  }
  st.SetItemsProcessed(st.iterations());
}
template <class Map>
void str_get_peer(benchmark::State& st) {
  const Keys& k = keys();
  Map m;
  fill_strs(m);
  size_t i = 0;
  for (auto _ : st) {
    auto it = m.find(k.looked_up[i]);
    // Reading the value makes the peer load it as ours does, rather than stop at finding the node.
    // The look-up spelling matches a stored key, so the -1 only guards against dereferencing
    // end().
    benchmark::DoNotOptimize(it == m.end() ? -1 : it->second);
    if (++i == k.looked_up.size()) i = 0;
  }
  st.SetItemsProcessed(st.iterations());
}

void BM_str_set_ours(benchmark::State& st) {
  const Keys& k = keys();
  TDictionary d;
  // Filling first makes the timed writes updates of existing entries; on an empty store the first
  // pass would measure inserts instead.
  fill_strs(d);
  std::vector<ByteString> q(k.looked_up.begin(), k.looked_up.end());
  size_t i = 0;
  int64_t v = 0;
  for (auto _ : st) {
    d.SetValue(q[i], ++v);
    if (++i == q.size()) i = 0;
  }
  st.SetItemsProcessed(st.iterations());
}
template <class Map>
void str_set_peer(benchmark::State& st) {
  const Keys& k = keys();
  Map m;
  fill_strs(m);
  size_t i = 0;
  int64_t v = 0;
  for (auto _ : st) {
    // operator[] finds the entry through the other spelling and changes only its value. The map
    // keeps the key as first stored and stays the same size however long the loop runs.
    m[k.looked_up[i]] = ++v;
    if (++i == k.looked_up.size()) i = 0;
  }
  st.SetItemsProcessed(st.iterations());
}

// One remove and one insert of the same key per iteration.
void BM_str_remove_insert_ours(benchmark::State& st) {
  const Keys& k = keys();
  TDictionary d;
  std::vector<ByteString> s(k.stored.begin(), k.stored.end());
  fill_strs(d);
  size_t i = 0;
  for (auto _ : st) {
    // Removing first makes the following SetValue an insert. The store is one entry short only
    // between the two calls, so its size is the same at the start of each iteration.
    d.RemoveKey(s[i]);
    d.SetValue(s[i], int64_t{1});
    if (++i == s.size()) i = 0;
  }
  st.SetItemsProcessed(st.iterations() * 2);
}
template <class Map>
void str_remove_insert_peer(benchmark::State& st) {
  const Keys& k = keys();
  Map m;
  fill_strs(m);
  size_t i = 0;
  for (auto _ : st) {
    m.erase(k.stored[i]);
    // emplace leaves an existing entry untouched, so it inserts here only because the erase has
    // just taken the key out. It builds a new node with its own copy of the key, and that cost
    // belongs to the figure.
    m.emplace(k.stored[i], 1);
    if (++i == k.stored.size()) i = 0;
  }
  st.SetItemsProcessed(st.iterations() * 2);
}

// ---- Integer keys ----

void fill_ints(TDictionary& d) {
  const Keys& k = keys();
  for (int i = 0; i < kKeys; ++i) d.SetValue(k.ints[static_cast<size_t>(i)], int64_t{i});
}
template <class Map>
void fill_ints(Map& m) {
  const Keys& k = keys();
  // The signed keys become uint64_t in both map types; being positive, they keep their value.
  for (int i = 0; i < kKeys; ++i) m[k.ints[static_cast<size_t>(i)]] = i;
}

void BM_int_get_ours(benchmark::State& st) {
  const Keys& k = keys();
  TDictionary d;
  fill_ints(d);
  size_t i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(d.GetValue_int(k.ints[i]));
    if (++i == k.ints.size()) i = 0;
  }
  st.SetItemsProcessed(st.iterations());
}
template <class Map>
void int_get_peer(benchmark::State& st) {
  const Keys& k = keys();
  Map m;
  fill_ints(m);
  size_t i = 0;
  for (auto _ : st) {
    auto it = m.find(k.ints[i]);
    benchmark::DoNotOptimize(it == m.end() ? 0 : it->second);
    if (++i == k.ints.size()) i = 0;
  }
  st.SetItemsProcessed(st.iterations());
}
void BM_int_set_ours(benchmark::State& st) {
  const Keys& k = keys();
  TDictionary d;
  fill_ints(d);
  size_t i = 0;
  int64_t v = 0;
  for (auto _ : st) {
    d.SetValue(k.ints[i], ++v);
    if (++i == k.ints.size()) i = 0;
  }
  st.SetItemsProcessed(st.iterations());
}
template <class Map>
void int_set_peer(benchmark::State& st) {
  const Keys& k = keys();
  Map m;
  fill_ints(m);
  size_t i = 0;
  int64_t v = 0;
  for (auto _ : st) {
    m[k.ints[i]] = ++v;
    if (++i == k.ints.size()) i = 0;
  }
  st.SetItemsProcessed(st.iterations());
}
void BM_int_remove_insert_ours(benchmark::State& st) {
  const Keys& k = keys();
  TDictionary d;
  fill_ints(d);
  size_t i = 0;
  for (auto _ : st) {
    d.RemoveKey(k.ints[i]);
    d.SetValue(k.ints[i], int64_t{1});
    if (++i == k.ints.size()) i = 0;
  }
  st.SetItemsProcessed(st.iterations() * 2);
}
template <class Map>
void int_remove_insert_peer(benchmark::State& st) {
  const Keys& k = keys();
  Map m;
  fill_ints(m);
  size_t i = 0;
  for (auto _ : st) {
    // As with the text keys, erase and emplace of one key keep the map at its full size, and each
    // iteration counts as two items.
    m.erase(k.ints[i]);
    m.emplace(k.ints[i], 1);
    if (++i == k.ints.size()) i = 0;
  }
  st.SetItemsProcessed(st.iterations() * 2);
}

using IntMap = std::map<uint64_t, int64_t, std::greater<>>;
using IntUMap = std::unordered_map<uint64_t, int64_t>;

// ---- Lock hold of RemoveExpire(10) on 1,000,000 entries ----

std::atomic<int64_t> g_clock{1'700'000'000'000};
// Time stands still between changes of g_clock, so how long the fill or the loop really takes has
// no effect on which entries are due.
int64_t bench_clock() { return g_clock.load(); }

// The call holds lock_Str throughout, so its time is the lock hold. "none_due": no entry
// has expired yet, the worst case, a walk over all entries; "all_due": every entry has
// expired and the call stops after ten.
void remove_expire(benchmark::State& st, bool due) {
  // The hook goes in before the fill, so that storing the entries and expiring them go by the same
  // clock.
  qelt::set_clock_hook(&bench_clock);
  TDictionary d;
  for (int i = 0; i < 1'000'000; ++i) {
    d.SetValueVar(ByteString("key" + std::to_string(i)), qelt::Variant(int64_t{i}), 60'000);
  }
  // Every entry was given 60,000, so a step of 120,000 puts the clock well past them all. Without
  // the step the clock still reads what it did during the fill, and nothing is due.
  g_clock += due ? 120'000 : 0;
  for (auto _ : st) d.RemoveExpire(10);
  // The library may call this function several times while it settles on an iteration count, so
  // the step is undone to let each call start from the same time.
  g_clock -= due ? 120'000 : 0;
  // The hook is global state; clearing it keeps the fixed clock from reaching benchmarks that run
  // later.
  qelt::set_clock_hook(nullptr);
}
void BM_remove_expire_1m_none_due(benchmark::State& st) { remove_expire(st, false); }
void BM_remove_expire_1m_all_due(benchmark::State& st) { remove_expire(st, true); }

}  // namespace

BENCHMARK(BM_str_get_ours)->Name("str_get/ours");
BENCHMARK(str_get_peer<StrMap>)->Name("str_get/peer_map_icase");
BENCHMARK(str_get_peer<StrUMap>)->Name("str_get/peer_unordered_map_icase");
BENCHMARK(BM_str_set_ours)->Name("str_set/ours");
BENCHMARK(str_set_peer<StrMap>)->Name("str_set/peer_map_icase");
BENCHMARK(str_set_peer<StrUMap>)->Name("str_set/peer_unordered_map_icase");
BENCHMARK(BM_str_remove_insert_ours)->Name("str_remove_insert/ours");
BENCHMARK(str_remove_insert_peer<StrMap>)->Name("str_remove_insert/peer_map_icase");
BENCHMARK(str_remove_insert_peer<StrUMap>)->Name("str_remove_insert/peer_unordered_map_icase");
BENCHMARK(BM_int_get_ours)->Name("int_get/ours");
BENCHMARK(int_get_peer<IntMap>)->Name("int_get/peer_map");
BENCHMARK(int_get_peer<IntUMap>)->Name("int_get/peer_unordered_map");
BENCHMARK(BM_int_set_ours)->Name("int_set/ours");
BENCHMARK(int_set_peer<IntMap>)->Name("int_set/peer_map");
BENCHMARK(int_set_peer<IntUMap>)->Name("int_set/peer_unordered_map");
BENCHMARK(BM_int_remove_insert_ours)->Name("int_remove_insert/ours");
BENCHMARK(int_remove_insert_peer<IntMap>)->Name("int_remove_insert/peer_map");
BENCHMARK(int_remove_insert_peer<IntUMap>)->Name("int_remove_insert/peer_unordered_map");
BENCHMARK(BM_remove_expire_1m_none_due)->Name("remove_expire_1m_none_due/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_remove_expire_1m_all_due)->Name("remove_expire_1m_all_due/ours")->Unit(benchmark::kMicrosecond);
