// The database object's key-value calls against the same SQL on SQLite's C API (prepared
// once, one connection with the same flags and pragmas behind one mutex, the scrambled rows
// through the same file system): puts and gets per second with their 99th percentile
// latency, on 1 and 12 threads. And select_asJsonString of 100,000 rows against the sqlite3
// program's -json output of the same query on the same file (its process start included).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/system/ex_funcs_time.h"
#include "storage/sqlite/yq_sqlite_v2_class.h"
#include "support/temp_tree.h"

namespace {

constexpr int kKvKeys = 1000;
// Twice the number of keys, so in one round each thread touches every key two times.
constexpr int kKvOpsPerThread = 2000;

// One directory for all key-value and JSON benchmarks of the process. The database files stay in
// it between benchmarks, so a later run with the same path opens a file that is already filled.
qelt::testing::TempDir& kv_bench_dir() {
  static qelt::testing::TempDir d;
  return d;
}

// Run in this order right after opening. The page size and encoding take effect only while the
// database is still empty, so they must come before the table is created; on a file that already
// has its table they change nothing.
const char* const kKvPragmas[] = {"PRAGMA page_size   = 8192;", "PRAGMA encoding    = 'UTF-8'; ",
                                  "PRAGMA synchronous = NORMAL;", "PRAGMA cache_size  = 8000;",
                                  "PRAGMA temp_store  = MEMORY; ", "PRAGMA case_sensitive_like  = 0; "};

// The peer: the same statements on the C API, one connection, one mutex.
struct RawKv {
  sqlite3* db = nullptr;
  // Prepared once in the constructor and reused under the mutex. Each use must end with a reset
  // before the statement is bound again.
  sqlite3_stmt *find = nullptr, *upd = nullptr, *ins = nullptr, *get = nullptr;
  std::mutex m;
  qelt::TYQ_SQLITE_V2_DataBase host{qelt::ByteString("")};  // key and file root for the file system
  // Stays null for the plain database. It holds a pointer to host, so it is declared after it and
  // therefore destroyed before it.
  std::unique_ptr<qelt::TYQ_Sqlite_vfs_base> vfs;

  RawKv(const std::string& path, bool scrambled) {
    const char* vfs_name = nullptr;
    if (scrambled) {
      host.setFileEncrypt_key(0x600DF00Du);
      // The registry lock covers creation and registration and is released at the end of this
      // block, before the database is opened by the registered name.
      std::lock_guard<std::mutex> g(qelt::TYQ_Sqlite_vfs_base::registry_lock());
      vfs = std::make_unique<qelt::TYQ_Sqlite_vfs_base>(&host);
      vfs->Register();
      vfs_name = qelt::TYQ_Sqlite_vfs_base::kName;
    }
    // The flags are read-write, create, no mutex and shared cache. Without SQLite's own connection
    // mutex, calls from several threads must be serialized by m. A null vfs_name selects SQLite's
    // default file system.
    sqlite3_open_v2(path.c_str(), &db, 0x28006, vfs_name);
    for (const char* p : kKvPragmas) sqlite3_exec(db, p, nullptr, nullptr, nullptr);
    // The two modes differ here: scrambled files use a rollback journal without memory mapping,
    // while plain files use a write-ahead log and map up to 64 MiB (67108864 bytes).
    sqlite3_exec(db, scrambled ? "PRAGMA mmap_size = 0; PRAGMA journal_mode= DELETE;"
                               : "PRAGMA mmap_size = 67108864; PRAGMA journal_mode= WAL;",
                 nullptr, nullptr, nullptr);
    // Both statements do nothing on a file that already has the table. NOCASE together with the
    // unique index makes "Key1" and "key1" the same row.
    sqlite3_exec(db, "create table if not exists tbl_kvdb_data(id integer  PRIMARY KEY AUTOINCREMENT, k varchar(100) "
                     "COLLATE NOCASE, val text, abs_timeout int); create UNIQUE index if not exists file_idx_0 on "
                     "tbl_kvdb_data(k);",
                 nullptr, nullptr, nullptr);
    // The id is column 1 of this result, since column 0 is the constant 1. A length of -1 lets
    // SQLite read the text up to its terminating zero.
    sqlite3_prepare_v2(db, "select 1 as ret,id from tbl_kvdb_data where k=?;", -1, &find, nullptr);
    sqlite3_prepare_v2(db, "update tbl_kvdb_data set val=?,abs_timeout=? where id=?;", -1, &upd, nullptr);
    sqlite3_prepare_v2(db, "insert into tbl_kvdb_data(k,val,abs_timeout) values(?,?,?);", -1, &ins, nullptr);
    sqlite3_prepare_v2(db, "select val,abs_timeout from tbl_kvdb_data where k=?;", -1, &get, nullptr);
  }
  // The order matters: statements are finalized first, because sqlite3_close refuses a connection
  // that still has some, and the file system is unregistered last, because the connection uses it
  // until it is closed.
  ~RawKv() {
    for (sqlite3_stmt* s : {find, upd, ins, get}) sqlite3_finalize(s);
    sqlite3_close(db);
    if (vfs) {
      std::lock_guard<std::mutex> g(qelt::TYQ_Sqlite_vfs_base::registry_lock());
      vfs->Unregister();
    }
  }
  // Looks the key up, then updates the row by id or inserts a new one, and returns whether the key
  // was already there. The lock spans both steps; otherwise two threads could both miss the same
  // key, and the second insert would break the unique index.
  bool put(const std::string& k, const std::string& v) {
    std::lock_guard<std::mutex> g(m);
    sqlite3_bind_text(find, 1, k.data(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
    const bool found = sqlite3_step(find) == SQLITE_ROW;
    const int64_t id = found ? sqlite3_column_int64(find, 1) : 0;
    // The id has been copied by now, as column values are no longer valid after a reset. Resetting
    // also ends the read before the write begins.
    sqlite3_reset(find);
    sqlite3_stmt* st = found ? upd : ins;
    if (found) {
      // Bound as a blob, so the bytes are stored unchanged, embedded zeros included, even though
      // the column is declared as text. The update takes value, timeout, id, while the insert
      // takes key, value, timeout.
      sqlite3_bind_blob(st, 1, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 2, 0);
      sqlite3_bind_int64(st, 3, id);
    } else {
      sqlite3_bind_text(st, 1, k.data(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
      sqlite3_bind_blob(st, 2, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 3, 0);
    }
    sqlite3_step(st);
    sqlite3_reset(st);
    return found;
  }
  // Returns a copy of the value, or an empty string when the key is missing or its time has
  // passed; the caller cannot tell these from a stored empty value.
  std::string kv_get(const std::string& k) {
    std::lock_guard<std::mutex> g(m);
    sqlite3_bind_text(get, 1, k.data(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
    std::string out;
    if (sqlite3_step(get) == SQLITE_ROW) {
      const int64_t t = sqlite3_column_int64(get, 1);
      // A timeout of 0 means the row does not expire. A positive one is compared with the current
      // time in milliseconds, and an expired row is skipped but not deleted.
      if (!(t > 0 && t < qelt::now_msec())) {
        out.assign(static_cast<const char*>(sqlite3_column_blob(get, 0)), static_cast<size_t>(sqlite3_column_bytes(get, 0)));
      }
    }
    // Must follow the copy into out, because the reset invalidates the blob pointer.
    sqlite3_reset(get);
    return out;
  }
};

// Wraps the number into the fixed key set: 7919 gives "key919". The number must not be negative,
// or the key would fall outside the seeded ones.
std::string kv_bench_key(int i) { return "key" + std::to_string(i % kKvKeys); }

// Runs op(thread, i) on `threads` threads, kKvOpsPerThread each; adds each op's latency.
template <class Op>
void kv_bench_round(int threads, std::vector<double>& lat_us, Op op) {
  // Each thread writes to its own vector, so recording needs no lock. The outer vector gets its
  // full size before the threads start, which keeps their references valid.
  std::vector<std::vector<double>> per(static_cast<size_t>(threads));
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    // The thread number is captured by value because the loop changes it. The rest is captured by
    // reference, which holds because the threads are joined before this function returns.
    ts.emplace_back([&, t] {
      auto& mine = per[static_cast<size_t>(t)];
      // Room for the whole round, so the vector does not grow between operations.
      mine.reserve(kKvOpsPerThread);
      for (int i = 0; i < kKvOpsPerThread; ++i) {
        const auto a = std::chrono::steady_clock::now();
        op(t, i);
        mine.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - a).count());
      }
    });
  }
  // The per-thread results may be read only after all threads have ended. They are appended, so
  // lat_us gathers the samples of every round.
  for (auto& t : ts) t.join();
  for (auto& v : per) lat_us.insert(lat_us.end(), v.begin(), v.end());
}

// Finds the 99th percentile by partial ordering, which is cheaper than a full sort but leaves
// lat_us rearranged. With 2000 samples the index is 1980, with 24000 it is 23760; the division
// rounds down, so the index stays below the size.
void report_p99(benchmark::State& state, std::vector<double>& lat_us, int threads) {
  if (!lat_us.empty()) {
    const size_t at = lat_us.size() * 99 / 100;
    std::nth_element(lat_us.begin(), lat_us.begin() + static_cast<ptrdiff_t>(at), lat_us.end());
    state.counters["p99_us"] = lat_us[at];
  }
  state.SetItemsProcessed(state.iterations() * threads * kKvOpsPerThread);
}

const std::string kKvValue(100, 'v');

// Sets the object up, activates it, and stores all keys before timing starts. The measured puts
// therefore meet existing keys and the gets find a value. Latencies are collected over all
// iterations and reported once at the end.
void kv_ours(benchmark::State& state, bool scrambled, bool put, int threads) {
  const std::string path = kv_bench_dir() / (std::string("ours_") + (scrambled ? "s" : "p") + ".db");
  qelt::TYQ_KVDB_SQLITE_V2_DB db{qelt::ByteString(path)};
  db.setIs_charset_utf8(true);
  db.setIs_FileEncrypt(scrambled);
  db.setFileEncrypt_key(0x600DF00Du);
  db.setActive(true);
  for (int i = 0; i < kKvKeys; ++i) db.kv_put(qelt::ByteString(kv_bench_key(i)), qelt::ByteString(kKvValue), 0);
  std::vector<double> lat;
  for (auto _ : state) {
    kv_bench_round(threads, lat, [&](int t, int i) {
      // The factor 7919 spreads the threads over the key set: thread 0 starts at key 0, thread 1
      // at 919, thread 2 at 838. The key is built inside the timed operation, as it is in kv_raw.
      const qelt::ByteString k(kv_bench_key(t * 7919 + i));
      if (put) {
        db.kv_put(k, qelt::ByteString(kKvValue), 0);
      } else {
        benchmark::DoNotOptimize(db.kv_get(k));
      }
    });
  }
  report_p99(state, lat, threads);
}

// Mirrors kv_ours step by step with the same keys, values and thread pattern, so that a change to
// the workload of one has to be made in the other too. The files have different names, so the two
// never share a database.
void kv_raw(benchmark::State& state, bool scrambled, bool put, int threads) {
  const std::string path = kv_bench_dir() / (std::string("raw_") + (scrambled ? "s" : "p") + ".db");
  RawKv db(path, scrambled);
  for (int i = 0; i < kKvKeys; ++i) db.put(kv_bench_key(i), kKvValue);
  std::vector<double> lat;
  for (auto _ : state) {
    kv_bench_round(threads, lat, [&](int t, int i) {
      const std::string k = kv_bench_key(t * 7919 + i);
      if (put) {
        db.put(k, kKvValue);
      } else {
        benchmark::DoNotOptimize(db.kv_get(k));
      }
    });
  }
  report_p99(state, lat, threads);
}

// The benchmark macro takes a function of the state alone, so each wrapper fixes one combination.
// The arguments are scrambled, put and the number of threads, in that order.
void BM_kv_put_plain_1_ours(benchmark::State& s) { kv_ours(s, false, true, 1); }
void BM_kv_put_plain_1_raw(benchmark::State& s) { kv_raw(s, false, true, 1); }
void BM_kv_put_plain_12_ours(benchmark::State& s) { kv_ours(s, false, true, 12); }
void BM_kv_put_plain_12_raw(benchmark::State& s) { kv_raw(s, false, true, 12); }
void BM_kv_put_scrambled_1_ours(benchmark::State& s) { kv_ours(s, true, true, 1); }
void BM_kv_put_scrambled_1_raw(benchmark::State& s) { kv_raw(s, true, true, 1); }
void BM_kv_put_scrambled_12_ours(benchmark::State& s) { kv_ours(s, true, true, 12); }
void BM_kv_put_scrambled_12_raw(benchmark::State& s) { kv_raw(s, true, true, 12); }
void BM_kv_get_plain_1_ours(benchmark::State& s) { kv_ours(s, false, false, 1); }
void BM_kv_get_plain_1_raw(benchmark::State& s) { kv_raw(s, false, false, 1); }
void BM_kv_get_plain_12_ours(benchmark::State& s) { kv_ours(s, false, false, 12); }
void BM_kv_get_plain_12_raw(benchmark::State& s) { kv_raw(s, false, false, 12); }
void BM_kv_get_scrambled_1_ours(benchmark::State& s) { kv_ours(s, true, false, 1); }
void BM_kv_get_scrambled_1_raw(benchmark::State& s) { kv_raw(s, true, false, 1); }
void BM_kv_get_scrambled_12_ours(benchmark::State& s) { kv_ours(s, true, false, 12); }
void BM_kv_get_scrambled_12_raw(benchmark::State& s) { kv_raw(s, true, false, 12); }

// The function-local static builds the file on the first call, whichever JSON benchmark comes
// first, and later calls just return the path.
const std::string& json_bench_file() {
  static const std::string path = [] {
    const std::string p = kv_bench_dir() / "json.db";
    sqlite3* db = nullptr;
    sqlite3_open(p.c_str(), &db);
    // The recursive query counts from 1 to 100,000. Row 3 becomes "name 3", 21 and a note
    // containing double quotes, which makes both sides escape text in their JSON.
    sqlite3_exec(db, "create table t(id integer primary key, name text, n integer, note text); "
                     "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<100000) "
                     "INSERT INTO t(name, n, note) SELECT 'name ' || i, i * 7, 'a \"quoted\" note' FROM c;",
                 nullptr, nullptr, nullptr);
    // Closed before use, so the sqlite3 program and the database object each open a finished file.
    sqlite3_close(db);
    return p;
  }();
  return path;
}

// The object is opened once, outside the timed loop, so an iteration covers the query and the
// building of the string.
void BM_json_ours(benchmark::State& state) {
  qelt::TYQ_SQLITE_V2_DataBase db{qelt::ByteString(json_bench_file())};
  db.setIs_charset_utf8(true);
  db.setActive(true);
  for (auto _ : state) benchmark::DoNotOptimize(db.select_asJsonString("select id, name, n, note from t;"));
  state.SetItemsProcessed(state.iterations() * 100'000);
}

void BM_json_sqlite3_cli(benchmark::State& state) {
  const std::string file = json_bench_file();
  for (auto _ : state) {
    const auto r = qelt::testing::run_command({"sqlite3", "-json", file, "select id, name, n, note from t;"}, false);
    // Each of the 100,000 rows needs more than one byte of JSON, so a shorter output means the
    // query did not deliver them all.
    if (r.exit_code != 0 || r.output.size() < 100'000) state.SkipWithError("sqlite3 -json failed");
    benchmark::DoNotOptimize(r.output.data());
  }
  state.SetItemsProcessed(state.iterations() * 100'000);
}

}  // namespace

// Wall time is needed here: the work happens in threads started by each round, or in the sqlite3
// process, and the CPU time of the benchmark's main thread would miss it.
#define QELT_KV_BENCH(fn, name) BENCHMARK(fn)->Name(name)->UseRealTime()->Unit(benchmark::kMillisecond)
QELT_KV_BENCH(BM_kv_put_plain_1_ours, "kv_put_plain_1t/ours");
QELT_KV_BENCH(BM_kv_put_plain_1_raw, "kv_put_plain_1t/peer_c_api");
QELT_KV_BENCH(BM_kv_put_plain_12_ours, "kv_put_plain_12t/ours");
QELT_KV_BENCH(BM_kv_put_plain_12_raw, "kv_put_plain_12t/peer_c_api");
QELT_KV_BENCH(BM_kv_put_scrambled_1_ours, "kv_put_scrambled_1t/ours");
QELT_KV_BENCH(BM_kv_put_scrambled_1_raw, "kv_put_scrambled_1t/peer_c_api");
QELT_KV_BENCH(BM_kv_put_scrambled_12_ours, "kv_put_scrambled_12t/ours");
QELT_KV_BENCH(BM_kv_put_scrambled_12_raw, "kv_put_scrambled_12t/peer_c_api");
QELT_KV_BENCH(BM_kv_get_plain_1_ours, "kv_get_plain_1t/ours");
QELT_KV_BENCH(BM_kv_get_plain_1_raw, "kv_get_plain_1t/peer_c_api");
QELT_KV_BENCH(BM_kv_get_plain_12_ours, "kv_get_plain_12t/ours");
QELT_KV_BENCH(BM_kv_get_plain_12_raw, "kv_get_plain_12t/peer_c_api");
QELT_KV_BENCH(BM_kv_get_scrambled_1_ours, "kv_get_scrambled_1t/ours");
QELT_KV_BENCH(BM_kv_get_scrambled_1_raw, "kv_get_scrambled_1t/peer_c_api");
QELT_KV_BENCH(BM_kv_get_scrambled_12_ours, "kv_get_scrambled_12t/ours");
QELT_KV_BENCH(BM_kv_get_scrambled_12_raw, "kv_get_scrambled_12t/peer_c_api");
QELT_KV_BENCH(BM_json_ours, "select_json_100k/ours");
QELT_KV_BENCH(BM_json_sqlite3_cli, "select_json_100k/peer_sqlite3_json");
#undef QELT_KV_BENCH
