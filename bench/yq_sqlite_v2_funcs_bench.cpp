// The scrambling file system against SQLite's default one with the same pragmas (8 KiB
// pages, rollback journal, no memory mapping, synchronous NORMAL, 8000-page cache): 100,000
// inserts in transactions of 1,000 into a fresh file, and full scans of that file; and the
// unix_time function over 100,000 date texts against SQLite's own unixepoch().
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "storage/sqlite/yq_sqlite_v2_funcs.h"
#include "support/temp_tree.h"

namespace {

// Supplies the fixed settings that the file system and the SQL functions ask their host for. The
// key must stay the same throughout a run, since scan files are written by one connection and read
// by others.
struct BenchHost : qelt::ISqlite_DB_Host {
  bool is_charset_utf8() const noexcept override { return true; }
  uint32_t FileEncrypt_key() const noexcept override { return 0x1234ABCDu; }
  qelt::ByteString files_root() const override { return {}; }
};

// Keeps the host and the registered file system together. The host is declared before vfs because
// vfs is built with a pointer to it and must not outlive it.
struct SqlBenchFixture {
  qelt::testing::TempDir dir;
  BenchHost host;
  qelt::TYQ_Sqlite_vfs_base vfs{&host};
  SqlBenchFixture() {
    std::lock_guard<std::mutex> g(qelt::TYQ_Sqlite_vfs_base::registry_lock());
    vfs.Register();
  }
};

// Built on first use and kept until the process exits, so registration happens once. The plain
// runs build it as well, since they take their directory from it.
SqlBenchFixture& sql_fx() {
  static SqlBenchFixture f;
  return f;
}

// Opens a connection on which just the file system differs between the two sides; a null name
// means SQLite's default. The page size and encoding work only on a still empty file, so they are
// set before any table is made. The no-mutex flag means a connection must not be used by two
// threads at once.
sqlite3* open_bench_db(const std::string& path, bool scrambled) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                  scrambled ? qelt::TYQ_Sqlite_vfs_base::kName : nullptr);
  sqlite3_exec(db, "PRAGMA page_size=8192; PRAGMA encoding='UTF-8'; PRAGMA mmap_size=0; PRAGMA journal_mode=DELETE; "
               "PRAGMA synchronous=NORMAL; PRAGMA cache_size=8000; PRAGMA temp_store=MEMORY;",
               nullptr, nullptr, nullptr);
  return db;
}

// Creates the table and writes 100 batches of 1000 rows. Batch 2, row 5 gets the key "key2005" and
// the number 2005. The file must be new, or CREATE TABLE would fail and the rows would be added to
// old ones.
void fill_bench_db(sqlite3* db) {
  sqlite3_exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT, v TEXT, n INTEGER);", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(k, v, n) VALUES(?, ?, ?);", -1, &st, nullptr);
  const std::string v(100, 'v');
  for (int b = 0; b < 100; ++b) {
    // One transaction for each batch; without it every insert would commit by itself, and the time
    // would go mostly to journal handling.
    sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
    for (int i = 0; i < 1000; ++i) {
      const std::string k = "key" + std::to_string(b * 1000 + i);
      // The key string dies at the end of each pass, so SQLite is told to copy it. The value
      // outlives the statement, so it is bound without a copy.
      sqlite3_bind_text(st, 1, k.data(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
      sqlite3_bind_int64(st, 3, b * 1000 + i);
      sqlite3_step(st);
      // A statement that has been stepped must be reset before new values can be bound for the
      // next row.
      sqlite3_reset(st);
    }
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  }
  // Needed before the callers close the connection, as sqlite3_close fails while a statement is
  // open.
  sqlite3_finalize(st);
}

void inserts(benchmark::State& state, bool scrambled) {
  const std::string path = sql_fx().dir / (scrambled ? "ins_s.db" : "ins_p.db");
  for (auto _ : state) {
    // Gives every iteration an empty file. Removing, opening and closing the file all count in the
    // measured time.
    std::remove(path.c_str());
    sqlite3* db = open_bench_db(path, scrambled);
    fill_bench_db(db);
    sqlite3_close(db);
  }
  state.SetItemsProcessed(state.iterations() * 100'000);
}

void BM_sqlite_inserts_ours(benchmark::State& s) { inserts(s, true); }
void BM_sqlite_inserts_peer_default_vfs(benchmark::State& s) { inserts(s, false); }

void scans(benchmark::State& state, bool scrambled) {
  const std::string path = sql_fx().dir / (scrambled ? "scan_s.db" : "scan_p.db");
  {
    // The file is built once before timing, on a clean path, so the loop measures reading alone.
    std::remove(path.c_str());
    sqlite3* db = open_bench_db(path, scrambled);
    fill_bench_db(db);
    sqlite3_close(db);
  }
  for (auto _ : state) {
    // A fresh connection each time, so every page comes through the file system.
    sqlite3* db = open_bench_db(path, scrambled);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT k, v, n FROM t;", -1, &st, nullptr);
    // Column 1 is the 100-byte value, so a full scan adds up to 10,000,000. Using the sum keeps
    // the column reads from being dropped.
    int64_t sum = 0;
    while (sqlite3_step(st) == SQLITE_ROW) sum += sqlite3_column_bytes(st, 1);
    sqlite3_finalize(st);
    sqlite3_close(db);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 100'000);
}

void BM_sqlite_scan_ours(benchmark::State& s) { scans(s, true); }
void BM_sqlite_scan_peer_default_vfs(benchmark::State& s) { scans(s, false); }

// Times one SQL expression over the same in-memory table, so no file access enters the result. The
// expression text goes straight into the query and must refer to the column t.
void unix_times(benchmark::State& state, const char* expr) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // Makes unix_time known to this connection; without it the statement for our side would not
  // prepare.
  qelt::register_sqlite_udfs(db, &sql_fx().host);
  // Counts from 0 to 99,999 and stores date texts 37 seconds apart, starting at 2020-09-13
  // 12:26:40, so the rows hold different dates.
  sqlite3_exec(db, "CREATE TABLE d(t TEXT); WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM c WHERE i<99999) "
               "INSERT INTO d SELECT datetime(1600000000 + i * 37, 'unixepoch') FROM c;",
               nullptr, nullptr, nullptr);
  // The sum makes SQLite evaluate the expression for every row while returning a single one, so
  // one step does all the work.
  const std::string sql = std::string("SELECT sum(") + expr + ") FROM d;";
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    sqlite3_step(st);
    benchmark::DoNotOptimize(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * 100'000);
}

void BM_sqlite_unix_time_ours(benchmark::State& s) { unix_times(s, "unix_time(t)"); }
void BM_sqlite_unix_time_peer_unixepoch(benchmark::State& s) { unix_times(s, "unixepoch(t)"); }

}  // namespace

// Wall time includes the waits for the disk, which CPU time would leave out.
BENCHMARK(BM_sqlite_inserts_ours)->Name("sqlite_inserts_100k/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sqlite_inserts_peer_default_vfs)->Name("sqlite_inserts_100k/peer_default_vfs")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sqlite_scan_ours)->Name("sqlite_scan_100k/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sqlite_scan_peer_default_vfs)->Name("sqlite_scan_100k/peer_default_vfs")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sqlite_unix_time_ours)->Name("sqlite_unix_time_100k/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sqlite_unix_time_peer_unixepoch)->Name("sqlite_unix_time_100k/peer_unixepoch")->UseRealTime()->Unit(benchmark::kMillisecond);
