// The key-value map and its file against the stores a user would pick instead: LMDB (no
// sync, write map; one transaction per put, a renewed read transaction per get; and
// "peer_lmdb_batch": a transaction per 1,000 puts, since our puts reach the file in a
// later pass) and GDBM
// (no sync; one lock around the handle for threads, which GDBM does not share). Rows:
//   get_1t, get_8t, put_1t, put_8t   over QELT_BENCH_KV_KEYS keys (default 1,000,000),
//                                    values of 100 bytes, our map writing its file from its
//                                    own thread meanwhile; the get rows (like LMDB, whose
//                                    puts are committed when they return) start once our
//                                    writer has written the puts of the rows before
//   pass_100k                        100,000 changed values (in a shuffled order) and our
//                                    write pass, against one LMDB transaction of the same
//                                    puts; pass_100k_in_key_order: the same in key order
//   load_100mb                       loading a file of about 100 MB into our map, against
//                                    an LMDB cursor scan copying every key and value
//   get_p99_12t_during_passes        the 99th percentile of one get (ns, as the row's
//                                    time) of 12 threads while one thread puts
//   memory_1m                        memory of the keys and values in our map (heap bytes
//                                    and its own regions) against std::unordered_map (heap
//                                    bytes), shown as the row's "ns"
// Every row carries the load average (load1).
#include <benchmark/benchmark.h>
#include <gdbm.h>
#include <lmdb.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "load_average.h"
#include "storage/keyvalue/yq_hugedata_index.h"
#include "storage/keyvalue/yq_hugedata_index_file.h"
#include "support/temp_tree.h"

namespace {

using qelt::ByteString;
using qelt::TYQ_Huge_HashMap;
using qelt::TYQ_Huge_HashMap_File;

int kv_keys() {
  const char* n = std::getenv("QELT_BENCH_KV_KEYS");
  return n && *n ? std::atoi(n) : 1'000'000;
}

std::string kv_key(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "key%07d", i);
  return b;
}

std::string kv_value(int i, int len, int gen = 0) {
  std::string v(static_cast<size_t>(len), static_cast<char>('a' + (i + gen) % 26));
  std::snprintf(v.data(), v.size(), "%d:%d", i, gen);
  return v;
}

void lmdb_check(int rc, const char* what) {
  if (rc != 0) {
    std::fprintf(stderr, "%s: %s\n", what, mdb_strerror(rc));
    std::abort();
  }
}

struct Lmdb {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  Lmdb(const std::string& dir, size_t map_size) {
    lmdb_check(mdb_env_create(&env), "mdb_env_create");
    lmdb_check(mdb_env_set_mapsize(env, map_size), "mdb_env_set_mapsize");
    lmdb_check(mdb_env_set_maxreaders(env, 64), "mdb_env_set_maxreaders");
    lmdb_check(mdb_env_open(env, dir.c_str(), MDB_NOSYNC | MDB_NOMETASYNC | MDB_WRITEMAP | MDB_NOTLS, 0600),
               "mdb_env_open");
    MDB_txn* txn = nullptr;
    lmdb_check(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin");
    lmdb_check(mdb_dbi_open(txn, nullptr, 0, &dbi), "mdb_dbi_open");
    lmdb_check(mdb_txn_commit(txn), "mdb_txn_commit");
  }
  ~Lmdb() { mdb_env_close(env); }
  // The keys from, ..., to - 1 in one transaction. (A loop of its own: clang 14 cannot
  // use libstdc++ 12's std::views::iota.)
  void put_many(int from, int to, int vlen, int gen = 0) {
    in_one_txn([&](MDB_txn* txn) {
      for (int i = from; i < to; ++i) put(txn, i, vlen, gen);
    });
  }
  // The keys of order, in that order, in one transaction.
  template <class Keys>
  void put_in_order(const Keys& order, int vlen, int gen) {
    in_one_txn([&](MDB_txn* txn) {
      for (int i : order) put(txn, i, vlen, gen);
    });
  }
  template <class F>
  void in_one_txn(F&& puts) {
    MDB_txn* txn = nullptr;
    lmdb_check(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin");
    puts(txn);
    lmdb_check(mdb_txn_commit(txn), "mdb_txn_commit");
  }
  void put(MDB_txn* txn, int i, int vlen, int gen) {
    std::string k = kv_key(i), v = kv_value(i, vlen, gen);
    MDB_val mk{k.size(), k.data()}, mv{v.size(), v.data()};
    lmdb_check(mdb_put(txn, dbi, &mk, &mv, 0), "mdb_put");
  }
};

// The stores of the get and put rows, filled once.
struct Stores {
  qelt::testing::TempDir dir;
  std::vector<ByteString> keys;
  std::unique_ptr<TYQ_Huge_HashMap_File> ours;
  std::unique_ptr<Lmdb> lmdb;

  Stores() {
    dir.remove_at_exit();  // the stores are kept to the process's end
    const int n = kv_keys();
    keys.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) keys.emplace_back(kv_key(i));
    ours = std::make_unique<TYQ_Huge_HashMap_File>(dir / "ours.db", true, true);
    for (int i = 0; i < n; ++i) ours->Put(keys[i], kv_value(i, 100), 0, false);
    ours->FlashData();
    std::filesystem::create_directories(dir / "lmdb");
    lmdb = std::make_unique<Lmdb>(dir / "lmdb", size_t{4} << 30);
    lmdb->put_many(0, n, 100);
  }
};

std::atomic<Stores*> stores_made{nullptr};

Stores& stores() {
  static Stores* s = [] {
    auto* made = new Stores();
    stores_made.store(made);
    return made;
  }();
  return *s;
}

// LMDB has committed every put of the rows before a row starts; our map's writer may
// still be writing the puts of earlier put rows from its thread. A row that is not about
// puts first lets that pass end (one pass now), so that it neither slows our gets nor
// takes a core from the peer's rows. Called by one thread of a row, before the timed loop
// (whose start the row's other threads wait for).
void settle_writer(const benchmark::State& st) {
  if (st.thread_index() != 0) return;
  if (Stores* s = stores_made.load()) s->ours->FlashData();
}

// The GDBM file of the same keys, made only when a GDBM row runs: filling it takes minutes,
// several times all the other rows together, so a run filtered to ours and LMDB skips it.
struct GdbmStore {
  qelt::testing::TempDir dir;
  GDBM_FILE gdbm = nullptr;
  std::mutex m;

  GdbmStore() {
    dir.remove_at_exit();
    const std::string g = dir / "gdbm.db";
    gdbm = gdbm_open(g.c_str(), 0, GDBM_NEWDB, 0600, nullptr);
    if (!gdbm) std::abort();
    const int n = kv_keys();
    for (int i = 0; i < n; ++i) {
      std::string k = kv_key(i), v = kv_value(i, 100);
      datum dk{k.data(), static_cast<int>(k.size())}, dv{v.data(), static_cast<int>(v.size())};
      gdbm_store(gdbm, dk, dv, GDBM_REPLACE);
    }
  }
  ~GdbmStore() { gdbm_close(gdbm); }
};

GdbmStore& gdbm_store_of_keys() {
  static GdbmStore* g = new GdbmStore();
  return *g;
}

void get_ours(benchmark::State& st) {
  auto& s = stores();
  settle_writer(st);
  std::mt19937 rng(static_cast<uint32_t>(st.thread_index() + 1));
  const auto n = static_cast<uint32_t>(s.keys.size());
  size_t bytes = 0;
  for (auto _ : st) {
    const ByteString v = s.ours->Get(s.keys[rng() % n]);
    bytes += v.size();
  }
  benchmark::DoNotOptimize(bytes);
  st.SetItemsProcessed(st.iterations());
  qelt_bench::set_load1(st);
}

void get_lmdb(benchmark::State& st) {
  auto& s = stores();
  settle_writer(st);
  std::mt19937 rng(static_cast<uint32_t>(st.thread_index() + 1));
  const auto n = static_cast<uint32_t>(s.keys.size());
  MDB_txn* txn = nullptr;
  lmdb_check(mdb_txn_begin(s.lmdb->env, nullptr, MDB_RDONLY, &txn), "mdb_txn_begin");
  mdb_txn_reset(txn);
  size_t bytes = 0;
  for (auto _ : st) {
    const ByteString& k = s.keys[rng() % n];
    lmdb_check(mdb_txn_renew(txn), "mdb_txn_renew");
    MDB_val mk{k.size(), const_cast<char*>(k.data())}, mv{};
    if (mdb_get(txn, s.lmdb->dbi, &mk, &mv) == 0) {
      std::string v(static_cast<const char*>(mv.mv_data), mv.mv_size);  // a copy, as ours returns
      bytes += v.size();
    }
    mdb_txn_reset(txn);
  }
  mdb_txn_abort(txn);
  benchmark::DoNotOptimize(bytes);
  st.SetItemsProcessed(st.iterations());
  qelt_bench::set_load1(st);
}

void get_gdbm(benchmark::State& st) {
  auto& s = stores();
  settle_writer(st);
  auto& db = gdbm_store_of_keys();
  std::mt19937 rng(static_cast<uint32_t>(st.thread_index() + 1));
  const auto n = static_cast<uint32_t>(s.keys.size());
  size_t bytes = 0;
  for (auto _ : st) {
    const ByteString& k = s.keys[rng() % n];
    datum dk{const_cast<char*>(k.data()), static_cast<int>(k.size())};
    std::lock_guard<std::mutex> g(db.m);
    datum v = gdbm_fetch(db.gdbm, dk);
    if (v.dptr) {
      std::string copy(v.dptr, static_cast<size_t>(v.dsize));
      bytes += copy.size();
      std::free(v.dptr);
    }
  }
  benchmark::DoNotOptimize(bytes);
  st.SetItemsProcessed(st.iterations());
  qelt_bench::set_load1(st);
}

void put_ours(benchmark::State& st) {
  auto& s = stores();
  std::mt19937 rng(static_cast<uint32_t>(st.thread_index() + 11));
  const auto n = static_cast<uint32_t>(s.keys.size());
  int gen = 0;
  for (auto _ : st) {
    const uint32_t i = rng() % n;
    s.ours->Put(s.keys[i], kv_value(static_cast<int>(i), 100, ++gen), 0, false);
  }
  st.SetItemsProcessed(st.iterations());
  qelt_bench::set_load1(st);
}

void put_lmdb(benchmark::State& st) {
  auto& s = stores();
  std::mt19937 rng(static_cast<uint32_t>(st.thread_index() + 11));
  const auto n = static_cast<uint32_t>(s.keys.size());
  int gen = 0;
  for (auto _ : st) {
    const uint32_t i = rng() % n;
    const ByteString& k = s.keys[i];
    std::string v = kv_value(static_cast<int>(i), 100, ++gen);
    MDB_txn* txn = nullptr;
    lmdb_check(mdb_txn_begin(s.lmdb->env, nullptr, 0, &txn), "mdb_txn_begin");
    MDB_val mk{k.size(), const_cast<char*>(k.data())}, mv{v.size(), v.data()};
    lmdb_check(mdb_put(txn, s.lmdb->dbi, &mk, &mv, 0), "mdb_put");
    lmdb_check(mdb_txn_commit(txn), "mdb_txn_commit");
  }
  st.SetItemsProcessed(st.iterations());
  qelt_bench::set_load1(st);
}

// The same puts committed a batch at a time (kPutBatch puts a transaction, the last one
// short): LMDB's cost of a put when, like our map, it need not have it in its file at
// once. Threads take turns at LMDB's one writer, a batch each; a thread commits before its
// last iteration ends, since the threads meet at the loop's end, where one still holding
// the writer would keep the others from getting there.
constexpr int kPutBatch = 1000;
void put_lmdb_batch(benchmark::State& st) {
  auto& s = stores();
  std::mt19937 rng(static_cast<uint32_t>(st.thread_index() + 11));
  const auto n = static_cast<uint32_t>(s.keys.size());
  int gen = 0;
  MDB_txn* txn = nullptr;
  int in_txn = 0;
  benchmark::IterationCount done = 0;
  for (auto _ : st) {
    const uint32_t i = rng() % n;
    const ByteString& k = s.keys[i];
    std::string v = kv_value(static_cast<int>(i), 100, ++gen);
    if (!txn) lmdb_check(mdb_txn_begin(s.lmdb->env, nullptr, 0, &txn), "mdb_txn_begin");
    MDB_val mk{k.size(), const_cast<char*>(k.data())}, mv{v.size(), v.data()};
    lmdb_check(mdb_put(txn, s.lmdb->dbi, &mk, &mv, 0), "mdb_put");
    ++done;
    if (++in_txn == kPutBatch || done == st.max_iterations) {
      lmdb_check(mdb_txn_commit(txn), "mdb_txn_commit");
      txn = nullptr;
      in_txn = 0;
    }
  }
  if (txn) lmdb_check(mdb_txn_commit(txn), "mdb_txn_commit");
  st.SetItemsProcessed(st.iterations());
  qelt_bench::set_load1(st);
}

void put_gdbm(benchmark::State& st) {
  auto& s = stores();
  auto& db = gdbm_store_of_keys();
  std::mt19937 rng(static_cast<uint32_t>(st.thread_index() + 11));
  const auto n = static_cast<uint32_t>(s.keys.size());
  int gen = 0;
  for (auto _ : st) {
    const uint32_t i = rng() % n;
    const ByteString& k = s.keys[i];
    std::string v = kv_value(static_cast<int>(i), 100, ++gen);
    datum dk{const_cast<char*>(k.data()), static_cast<int>(k.size())};
    datum dv{v.data(), static_cast<int>(v.size())};
    std::lock_guard<std::mutex> g(db.m);
    gdbm_store(db.gdbm, dk, dv, GDBM_REPLACE);
  }
  st.SetItemsProcessed(st.iterations());
  qelt_bench::set_load1(st);
}

constexpr int kPassKeys = 100'000;

// The order in which the pass rows change their keys. A program changes its keys in the
// order its work takes them, which is no order of theirs: the main row takes one fixed
// shuffle, the same for both stores. In key order LMDB's puts walk its leaf pages one
// after the other (each page is copied once and stays in cache), a B-tree's best case; that
// row is kept beside it so both are seen.
const std::vector<int>& pass_order(bool shuffled) {
  static const std::vector<int> in_key_order = [] {
    std::vector<int> o(kPassKeys);
    for (int i = 0; i < kPassKeys; ++i) o[static_cast<size_t>(i)] = i;
    return o;
  }();
  static const std::vector<int> in_shuffle = [] {
    std::vector<int> o = in_key_order;
    std::shuffle(o.begin(), o.end(), std::mt19937(20261216));
    return o;
  }();
  return shuffled ? in_shuffle : in_key_order;
}

void pass_ours(benchmark::State& st, bool shuffled) {
  settle_writer(st);
  const std::vector<int>& order = pass_order(shuffled);
  qelt::testing::TempDir dir;
  TYQ_Huge_HashMap_File m(dir / "pass.db", true, false);
  for (int i = 0; i < kPassKeys; ++i) m.Put(kv_key(i), kv_value(i, 100), 0, false);
  m.FlashData();
  int gen = 0;
  for (auto _ : st) {
    ++gen;
    for (int i : order) m.Put(kv_key(i), kv_value(i, 100, gen), 0, false);
    m.FlashData();
  }
  st.SetItemsProcessed(st.iterations() * kPassKeys);
  qelt_bench::set_load1(st);
}

void pass_lmdb(benchmark::State& st, bool shuffled) {
  settle_writer(st);
  const std::vector<int>& order = pass_order(shuffled);
  qelt::testing::TempDir dir;
  Lmdb l(dir.path(), size_t{1} << 30);
  l.put_many(0, kPassKeys, 100);
  int gen = 0;
  for (auto _ : st) l.put_in_order(order, 100, ++gen);
  st.SetItemsProcessed(st.iterations() * kPassKeys);
  qelt_bench::set_load1(st);
}

// About 100 MB: records of 36 + 10 + 8 + 200 + 64 bytes.
constexpr int kLoadKeys = 330'000;
constexpr int kLoadValue = 200;

struct LoadFiles {
  qelt::testing::TempDir dir;
  std::string ours_file;
  std::unique_ptr<Lmdb> lmdb;
  int64_t bytes = 0;
  LoadFiles() {
    dir.remove_at_exit();
    ours_file = dir / "load.db";
    {
      TYQ_Huge_HashMap_File m(ours_file, true, false);
      for (int i = 0; i < kLoadKeys; ++i) m.Put(kv_key(i), kv_value(i, kLoadValue), 0, false);
    }
    bytes = static_cast<int64_t>(std::filesystem::file_size(ours_file));
    std::filesystem::create_directories(dir / "lmdb");
    lmdb = std::make_unique<Lmdb>(dir / "lmdb", size_t{1} << 30);
    lmdb->put_many(0, kLoadKeys, kLoadValue);
  }
};

LoadFiles& load_files() {
  static LoadFiles* f = new LoadFiles();
  return *f;
}

void load_ours(benchmark::State& st) {
  settle_writer(st);
  auto& f = load_files();
  for (auto _ : st) {
    auto m = std::make_unique<TYQ_Huge_HashMap_File>(f.ours_file, true, false);
    st.PauseTiming();
    if (m->node_count() != kLoadKeys) std::abort();
    m.reset();
    st.ResumeTiming();
  }
  st.SetBytesProcessed(st.iterations() * f.bytes);
  qelt_bench::set_load1(st);
}

void load_lmdb(benchmark::State& st) {
  settle_writer(st);
  auto& f = load_files();
  for (auto _ : st) {
    MDB_txn* txn = nullptr;
    lmdb_check(mdb_txn_begin(f.lmdb->env, nullptr, MDB_RDONLY, &txn), "mdb_txn_begin");
    MDB_cursor* c = nullptr;
    lmdb_check(mdb_cursor_open(txn, f.lmdb->dbi, &c), "mdb_cursor_open");
    MDB_val k{}, v{};
    int64_t n = 0;
    size_t sum = 0;
    while (mdb_cursor_get(c, &k, &v, n == 0 ? MDB_FIRST : MDB_NEXT) == 0) {
      std::string ks(static_cast<const char*>(k.mv_data), k.mv_size);
      std::string vs(static_cast<const char*>(v.mv_data), v.mv_size);
      sum += ks.size() + vs.size();
      ++n;
    }
    mdb_cursor_close(c);
    mdb_txn_abort(txn);
    if (n != kLoadKeys) std::abort();
    benchmark::DoNotOptimize(sum);
  }
  st.SetBytesProcessed(st.iterations() * f.bytes);
  qelt_bench::set_load1(st);
}

// 12 readers for about two seconds while one thread puts; the row's time is the p99.
template <class Get, class Put>
double p99_during_writes(Get get, Put put) {
  constexpr int kReaders = 12;
  std::atomic<bool> stop{false};
  std::vector<std::vector<int64_t>> lat(kReaders);
  std::thread writer([&] {
    for (int g = 0; !stop.load(std::memory_order_relaxed); ++g) put(g);
  });
  std::vector<std::thread> readers;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      std::mt19937 rng(static_cast<uint32_t>(r + 100));
      lat[r].reserve(1 << 22);
      while (std::chrono::steady_clock::now() < end) {
        const auto t0 = std::chrono::steady_clock::now();
        get(rng);
        lat[r].push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
      }
    });
  }
  for (auto& t : readers) t.join();
  stop.store(true);
  writer.join();
  std::vector<int64_t> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  const size_t at = all.size() * 99 / 100;
  std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(at), all.end());
  return static_cast<double>(all[at]);
}

void p99_ours(benchmark::State& st) {
  auto& s = stores();
  const auto n = static_cast<uint32_t>(s.keys.size());
  for (auto _ : st) {
    const uint64_t passes0 = static_cast<uint64_t>(s.ours->SaveFile()->pass_count());
    const double p99 = p99_during_writes(
        [&](std::mt19937& rng) { benchmark::DoNotOptimize(s.ours->Get(s.keys[rng() % n])); },
        [&](int g) { s.ours->Put(s.keys[static_cast<uint32_t>(g * 7919) % n], kv_value(g, 100, g), 0, false); });
    st.SetIterationTime(p99 * 1e-9);
    st.counters["passes"] = static_cast<double>(static_cast<uint64_t>(s.ours->SaveFile()->pass_count()) - passes0);
  }
  qelt_bench::set_load1(st);
}

void p99_lmdb(benchmark::State& st) {
  auto& s = stores();
  const auto n = static_cast<uint32_t>(s.keys.size());
  for (auto _ : st) {
    const double p99 = p99_during_writes(
        [&](std::mt19937& rng) {
          // One read transaction per reader thread, ended with the thread: a reader slot
          // left behind by each repetition would soon use up the environment's readers.
          struct Reader {
            MDB_txn* txn = nullptr;
            ~Reader() {
              if (txn) mdb_txn_abort(txn);
            }
          };
          thread_local Reader reader;
          MDB_txn*& txn = reader.txn;
          if (!txn) {
            lmdb_check(mdb_txn_begin(s.lmdb->env, nullptr, MDB_RDONLY, &txn), "mdb_txn_begin");
          } else {
            lmdb_check(mdb_txn_renew(txn), "mdb_txn_renew");
          }
          const ByteString& k = s.keys[rng() % n];
          MDB_val mk{k.size(), const_cast<char*>(k.data())}, mv{};
          if (mdb_get(txn, s.lmdb->dbi, &mk, &mv) == 0) {
            std::string v(static_cast<const char*>(mv.mv_data), mv.mv_size);
            benchmark::DoNotOptimize(v);
          }
          mdb_txn_reset(txn);
        },
        [&](int g) {
          const ByteString& k = s.keys[static_cast<uint32_t>(g * 7919) % n];
          std::string v = kv_value(g, 100, g);
          MDB_txn* txn = nullptr;
          lmdb_check(mdb_txn_begin(s.lmdb->env, nullptr, 0, &txn), "mdb_txn_begin");
          MDB_val mk{k.size(), const_cast<char*>(k.data())}, mv{v.size(), v.data()};
          lmdb_check(mdb_put(txn, s.lmdb->dbi, &mk, &mv, 0), "mdb_put");
          lmdb_check(mdb_txn_commit(txn), "mdb_txn_commit");
        });
    st.SetIterationTime(p99 * 1e-9);
  }
  qelt_bench::set_load1(st);
}

// Heap bytes in use (malloc's own count, its overhead included): the arenas' chunks and
// the large blocks malloc maps on their own (our map's blocks of entries are such blocks;
// counting the arenas alone left them out).
size_t heap_in_use() {
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

void memory_ours(benchmark::State& st) {
  const int n = kv_keys();
  for (auto _ : st) {
    const size_t before = heap_in_use();
    auto m = std::make_unique<TYQ_Huge_HashMap>();
    for (int i = 0; i < n; ++i) m->Put(kv_key(i), kv_value(i, 100), 0, false);
    // A large map's entries lie in regions of their own, outside the heap's counts.
    const size_t used = heap_in_use() - before + m->region_bytes();
    st.SetIterationTime(static_cast<double>(used) * 1e-9);
    st.counters["bytes_per_key"] = static_cast<double>(used) / n;
  }
  qelt_bench::set_load1(st);
}

void memory_unordered_map(benchmark::State& st) {
  const int n = kv_keys();
  for (auto _ : st) {
    const size_t before = heap_in_use();
    auto m = std::make_unique<std::unordered_map<std::string, std::string>>();
    for (int i = 0; i < n; ++i) (*m)[kv_key(i)] = kv_value(i, 100);
    const size_t used = heap_in_use() - before;
    st.SetIterationTime(static_cast<double>(used) * 1e-9);
    st.counters["bytes_per_key"] = static_cast<double>(used) / n;
  }
  qelt_bench::set_load1(st);
}

void register_all() {
  for (int t : {1, 8}) {
    const std::string n = std::to_string(t) + "t";
    benchmark::RegisterBenchmark(("get_" + n + "/ours").c_str(), get_ours)->Threads(t)->UseRealTime();
    benchmark::RegisterBenchmark(("get_" + n + "/peer_lmdb").c_str(), get_lmdb)->Threads(t)->UseRealTime();
    benchmark::RegisterBenchmark(("get_" + n + "/peer_gdbm").c_str(), get_gdbm)->Threads(t)->UseRealTime();
    benchmark::RegisterBenchmark(("put_" + n + "/ours").c_str(), put_ours)->Threads(t)->UseRealTime();
    benchmark::RegisterBenchmark(("put_" + n + "/peer_lmdb").c_str(), put_lmdb)->Threads(t)->UseRealTime();
    benchmark::RegisterBenchmark(("put_" + n + "/peer_lmdb_batch").c_str(), put_lmdb_batch)->Threads(t)->UseRealTime();
    benchmark::RegisterBenchmark(("put_" + n + "/peer_gdbm").c_str(), put_gdbm)->Threads(t)->UseRealTime();
  }
  for (const bool shuffled : {true, false}) {
    const std::string row = shuffled ? "pass_100k" : "pass_100k_in_key_order";
    benchmark::RegisterBenchmark((row + "/ours").c_str(), pass_ours, shuffled)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((row + "/peer_lmdb").c_str(), pass_lmdb, shuffled)->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("load_100mb/ours", load_ours)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("load_100mb/peer_lmdb", load_lmdb)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("get_p99_12t_during_passes/ours", p99_ours)->UseManualTime()->Iterations(1);
  benchmark::RegisterBenchmark("get_p99_12t_during_passes/peer_lmdb", p99_lmdb)->UseManualTime()->Iterations(1);
  benchmark::RegisterBenchmark("memory_1m/ours", memory_ours)->UseManualTime()->Iterations(1);
  benchmark::RegisterBenchmark("memory_1m/peer_unordered_map", memory_unordered_map)->UseManualTime()->Iterations(1);
}

const int registered = (register_all(), 0);

}  // namespace
