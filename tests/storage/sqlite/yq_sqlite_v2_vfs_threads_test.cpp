// Scrambled databases of different keys opened at once on several threads: registration
// and the open that follows run under one process-wide lock, so no connection opens through
// another database's record and every file reads back with its own key.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "storage/sqlite/yq_sqlite_v2_funcs.h"
#include "support/stress.h"
#include "support/temp_tree.h"

namespace qelt {
namespace yq_sqlite_v2_vfs_threads_test {

struct KeyHost : ISqlite_DB_Host {
  uint32_t key = 0;
  bool is_charset_utf8() const noexcept override { return true; }
  uint32_t FileEncrypt_key() const noexcept override { return key; }
  ByteString files_root() const override { return {}; }
};

// Opens path through a fresh registration of key and runs sql; the first column of the
// last row, or "<ERR>".
std::string run_scrambled(const std::string& path, uint32_t key, const std::string& sql) {
  KeyHost host;
  host.key = key;
  TYQ_Sqlite_vfs_base vfs(&host);
  sqlite3* db = nullptr;
  {
    std::lock_guard<std::mutex> g(TYQ_Sqlite_vfs_base::registry_lock());
    if (vfs.Register() != SQLITE_OK) return "<ERR>";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        TYQ_Sqlite_vfs_base::kName) != SQLITE_OK) {
      sqlite3_close(db);
      return "<ERR>";
    }
  }
  std::string out = "<ERR>";
  sqlite3_exec(db, sql.c_str(), [](void* o, int, char** v, char**) {
    *static_cast<std::string*>(o) = v[0] ? v[0] : "";
    return 0;
  }, &out, nullptr);
  if (out == "<ERR>") out += std::string(sqlite3_errmsg(db)) + " " + std::to_string(sqlite3_extended_errcode(db));
  sqlite3_close(db);
  std::lock_guard<std::mutex> g(TYQ_Sqlite_vfs_base::registry_lock());
  vfs.Unregister();
  return out;
}

TEST(SqliteVfsThreads, ConcurrentOpensKeepTheirOwnKeys) {
  testing::TempDir dir;
  const int threads = std::max(2, testing::stress_threads());
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      const std::string path = dir / ("t" + std::to_string(t) + ".db");
      const uint32_t key = 0x1000u + static_cast<uint32_t>(t);
      if (run_scrambled(path, key, "CREATE TABLE c(n); INSERT INTO c VALUES(0); SELECT n FROM c;") != "0") ++failures;
      for (int i = 1; i <= 20; ++i) {
        const std::string got = run_scrambled(path, key, "UPDATE c SET n = n + 1; SELECT n FROM c;");
        if (got != std::to_string(i)) {
          ++failures;
          ADD_FAILURE() << "thread " << t << " round " << i << ": " << got;
        }
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(sqlite3_vfs_find(TYQ_Sqlite_vfs_base::kName), nullptr);
}

}  // namespace yq_sqlite_v2_vfs_threads_test
}  // namespace qelt
