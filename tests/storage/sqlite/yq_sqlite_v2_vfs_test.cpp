// The scrambling file system: the mask, real databases written through it (checked by
// SQLite's integrity check, by the sqlite3 program and by an independent Python unmasker),
// and a hot journal left by a writer killed with SIGKILL, rolled back on the next open.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "foundation/system/posix_io.h"
#include "storage/files/storage_constants.h"
#include "storage/sqlite/yq_sqlite_v2_funcs.h"
#include "support/scope_exit.h"
#include "support/temp_tree.h"

namespace qelt {
namespace yq_sqlite_v2_vfs_test {

constexpr const char* kKillChildEnv = "QELT_SQLITE_VFS_KILL_CHILD";

struct VfsHost : ISqlite_DB_Host {
  uint32_t key = 0;
  bool is_charset_utf8() const noexcept override { return true; }
  uint32_t FileEncrypt_key() const noexcept override { return key; }
  ByteString files_root() const override { return {}; }
};

// A connection opened through a freshly registered file system of the given key.
struct ScrambledDb {
  VfsHost host;
  TYQ_Sqlite_vfs_base vfs{&host};
  sqlite3* db = nullptr;
  int open_rc = -1;

  ScrambledDb(const std::string& path, uint32_t key) {
    host.key = key;
    std::lock_guard<std::mutex> g(TYQ_Sqlite_vfs_base::registry_lock());
    if (vfs.Register() != SQLITE_OK) return;
    open_rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, TYQ_Sqlite_vfs_base::kName);
  }
  ~ScrambledDb() {
    sqlite3_close(db);
    std::lock_guard<std::mutex> g(TYQ_Sqlite_vfs_base::registry_lock());
    vfs.Unregister();
  }
  ScrambledDb(const ScrambledDb&) = delete;
  ScrambledDb& operator=(const ScrambledDb&) = delete;

  int exec(const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }
  // The first column of the first row as text; "<ERR>" on failure.
  std::string one(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string out = "<ERR>";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* p = sqlite3_column_text(st, 0);
      out = p ? reinterpret_cast<const char*>(p) : "";
    }
    sqlite3_finalize(st);
    return out;
  }
};

std::string hex_text(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%X", v);
  return b;
}

std::string unmask_script() {
  const char* src = std::getenv("QELT_SOURCE_DIR");
  return std::string(src && *src ? src : ".") + "/tests/storage/data/sqlite_vfs_unmask.py";
}

TEST(SqliteVfsMask, IsItsOwnInverseInAnyPieces) {
  const TYQ_Sqlite_Mask m(0x12345678u, 0xA7);
  std::mt19937 rng(7);
  std::vector<uint8_t> plain(40'000);
  for (auto& b : plain) b = static_cast<uint8_t>(rng());
  const int64_t base = 4096 * 3 - 5;  // straddles block borders and word alignment
  std::vector<uint8_t> whole = plain;
  m.apply(whole.data(), whole.size(), base);
  EXPECT_NE(whole, plain);
  std::vector<uint8_t> pieces = plain;
  for (size_t at = 0; at < pieces.size();) {
    const size_t n = std::min<size_t>(1 + rng() % 9000, pieces.size() - at);
    m.apply(pieces.data() + at, n, base + static_cast<int64_t>(at));
    at += n;
  }
  EXPECT_EQ(pieces, whole);
  for (size_t i = 0; i < 300; ++i) EXPECT_EQ(whole[i] ^ plain[i], m.mask_at(base + static_cast<int64_t>(i)));
  m.apply(whole.data(), whole.size(), base);
  EXPECT_EQ(whole, plain);
  // Another key or constant byte masks differently.
  std::vector<uint8_t> a(64, 0), b(64, 0), c(64, 0);
  m.apply(a.data(), a.size(), 0);
  TYQ_Sqlite_Mask(0x12345679u, 0xA7).apply(b.data(), b.size(), 0);
  TYQ_Sqlite_Mask(0x12345678u, 0xA6).apply(c.data(), c.size(), 0);
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
}

// A database written heavily through the file system: it reads back through it, SQLite's
// own checks pass, the sqlite3 program refuses the stored file, and Python unmasking it with
// the documented formula gives a plain database the sqlite3 program checks as "ok".
TEST(SqliteVfs, ScrambledDatabaseRoundTripsAndUnmasksIndependently) {
  testing::TempDir dir;
  const std::string path = dir / "s.db";
  const uint32_t key = 0x5EED1234u;
  constexpr int kRounds = 4;
  constexpr int kRows = kRounds * 500;
  {
    ScrambledDb s(path, key);
    ASSERT_EQ(s.open_rc, SQLITE_OK);
    ASSERT_EQ(s.exec("PRAGMA page_size=8192; PRAGMA journal_mode=DELETE; PRAGMA mmap_size=268435456; "
                     "PRAGMA cache_size=50;"),
              SQLITE_OK);
    ASSERT_EQ(s.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT, b BLOB); CREATE INDEX t_v ON t(v);"), SQLITE_OK);
    // Four rounds of 500 rows: about four times the 50 pages of cache, so pages are spilled,
    // freed and reused through the file system many times.
    for (int round = 0; round < kRounds; ++round) {
      ASSERT_EQ(s.exec("BEGIN; WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<500) "
                       "INSERT INTO t(v, b) SELECT hex(randomblob(16)), randomblob(300 + abs(random()) % 900) FROM c; "
                       "UPDATE t SET v = v || 'x' WHERE id % 7 = 0; DELETE FROM t WHERE id % 11 = 0; COMMIT;"),
                SQLITE_OK);
    }
    ASSERT_EQ(s.exec("BEGIN; INSERT INTO t(v) VALUES('gone'); ROLLBACK;"), SQLITE_OK);
    EXPECT_EQ(s.one("PRAGMA integrity_check"), "ok");
  }
  std::string rows;
  {
    ScrambledDb s(path, key);
    ASSERT_EQ(s.open_rc, SQLITE_OK);
    EXPECT_EQ(s.one("PRAGMA integrity_check"), "ok");
    rows = s.one("SELECT count(*) FROM t");
    EXPECT_EQ(rows, std::to_string(kRows - kRows / 11));
    EXPECT_EQ(s.one("SELECT count(*) FROM t WHERE v = 'gone'"), "0");
  }
  const auto stored = testing::read_file(path);
  ASSERT_TRUE(stored && stored->size() > 1'000'000);
  EXPECT_NE(stored->substr(0, 16), std::string("SQLite format 3\0", 16));
  EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
  if (!testing::program_on_path("sqlite3")) GTEST_SKIP() << "no sqlite3 program";
  const auto refused = testing::run_command({"sqlite3", path, "SELECT count(*) FROM t;"});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.output.find("not a database"), std::string::npos) << refused.output;
  const std::string plain = dir / "plain.db";
  const auto un = testing::run_command({"/usr/bin/python3", unmask_script(), path, plain, hex_text(key),
                                        hex_text(storage_constants().sqlite_vfs_byte)});
  ASSERT_EQ(un.exit_code, 0) << un.output;
  EXPECT_EQ(testing::read_file(plain)->substr(0, 16), std::string("SQLite format 3\0", 16));
  const auto check = testing::run_command({"sqlite3", plain, "PRAGMA integrity_check; SELECT count(*) FROM t;"});
  EXPECT_EQ(check.exit_code, 0);
  EXPECT_EQ(check.output, "ok\n" + rows + "\n");
}

TEST(SqliteVfs, AnotherKeyReadsNoDatabase) {
  testing::TempDir dir;
  const std::string path = dir / "k.db";
  {
    ScrambledDb s(path, 1);
    ASSERT_EQ(s.exec("CREATE TABLE t(a); INSERT INTO t VALUES(42);"), SQLITE_OK);
  }
  {
    ScrambledDb s(path, 2);
    EXPECT_EQ(s.one("SELECT a FROM t"), "<ERR>");
    EXPECT_EQ(sqlite3_errcode(s.db), SQLITE_NOTADB);
  }
  ScrambledDb s(path, 1);
  EXPECT_EQ(s.one("SELECT a FROM t"), "42");
}

// The name belongs to the newest registration; taking an older record off the list
// leaves the newer one registered, and connections keep the record they opened with.
TEST(SqliteVfs, RegistrationReplacesAndUnregistersOnlyItself) {
  testing::TempDir dir;
  ScrambledDb a(dir / "a.db", 11);
  ASSERT_EQ(a.exec("CREATE TABLE t(x); INSERT INTO t VALUES('a');"), SQLITE_OK);
  EXPECT_EQ(sqlite3_vfs_find("zv_vfs"), a.vfs.vfs_ptr());
  {
    ScrambledDb b(dir / "b.db", 22);
    ASSERT_EQ(b.exec("CREATE TABLE t(x); INSERT INTO t VALUES('b');"), SQLITE_OK);
    EXPECT_EQ(sqlite3_vfs_find("zv_vfs"), b.vfs.vfs_ptr());
    EXPECT_FALSE(a.vfs.registered());
    // a still writes and reads with its own key.
    ASSERT_EQ(a.exec("INSERT INTO t VALUES('a2');"), SQLITE_OK);
    EXPECT_EQ(a.one("SELECT group_concat(x) FROM t"), "a,a2");
    {
      std::lock_guard<std::mutex> g(TYQ_Sqlite_vfs_base::registry_lock());
      a.vfs.Unregister();
    }
    EXPECT_EQ(sqlite3_vfs_find("zv_vfs"), b.vfs.vfs_ptr());
  }
  EXPECT_EQ(sqlite3_vfs_find("zv_vfs"), nullptr);
  EXPECT_NE(sqlite3_vfs_find(nullptr), nullptr);  // the default is untouched
  ScrambledDb again(dir / "a.db", 11);
  EXPECT_EQ(again.one("SELECT group_concat(x) FROM t"), "a,a2");
}

// The journal's file takes no locks; the database file must keep taking them after its
// journal was opened, or a second connection writes at the same time.
TEST(SqliteVfs, LocksHoldAfterTheJournalWasOpened) {
  testing::TempDir dir;
  const std::string path = dir / "l.db";
  ScrambledDb a(path, 9);
  ASSERT_EQ(a.exec("PRAGMA journal_mode=DELETE; CREATE TABLE t(x); INSERT INTO t VALUES(1);"), SQLITE_OK);
  ASSERT_EQ(a.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES(2);"), SQLITE_OK);
  ScrambledDb b(path, 9);
  ASSERT_EQ(b.open_rc, SQLITE_OK);
  EXPECT_EQ(b.exec("BEGIN IMMEDIATE;"), SQLITE_BUSY);
  ASSERT_EQ(a.exec("COMMIT;"), SQLITE_OK);
  ASSERT_EQ(b.exec("INSERT INTO t VALUES(3);"), SQLITE_OK);
  EXPECT_EQ(a.one("SELECT group_concat(x) FROM t"), "1,2,3");
  EXPECT_EQ(a.one("PRAGMA integrity_check"), "ok");
}

// The child: commits 200 rows, then fills one large transaction whose pages spill to the
// file (a small cache), says so, and keeps writing until it is killed.
TEST(SqliteVfsKillChild, Run) {
  const char* path = std::getenv(kKillChildEnv);
  if (!path) GTEST_SKIP() << "only as the child of SqliteVfs.HotJournalRollsBackAfterSigkill";
  ScrambledDb s(path, 0xC0FFEEu);
  ASSERT_EQ(s.open_rc, SQLITE_OK);
  ASSERT_EQ(s.exec("PRAGMA page_size=8192; PRAGMA journal_mode=DELETE; PRAGMA cache_size=20;"), SQLITE_OK);
  ASSERT_EQ(s.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, b BLOB); WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL "
                   "SELECT i+1 FROM c WHERE i<200) INSERT INTO t(b) SELECT randomblob(500) FROM c;"),
            SQLITE_OK);
  ASSERT_EQ(s.exec("BEGIN; UPDATE t SET b = randomblob(600);"), SQLITE_OK);
  // Half a megabyte more than the 20 pages of cache hold: pages of the open transaction
  // are written into the database itself, so only the journal can undo them.
  for (int i = 0; i < 500; ++i) ASSERT_EQ(s.exec("INSERT INTO t(b) VALUES(randomblob(1000));"), SQLITE_OK);
  std::printf("spilled\n");
  std::fflush(stdout);
  for (int i = 0; i < 10'000'000; ++i) ASSERT_EQ(s.exec("INSERT INTO t(b) VALUES(randomblob(1000));"), SQLITE_OK);
}

TEST(SqliteVfs, HotJournalRollsBackAfterSigkill) {
  testing::TempDir dir;
  const std::string path = dir / "j.db";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  {
    testing::ScopedEnv env(kKillChildEnv, path.c_str());
    testing::Child child({self, "--gtest_filter=SqliteVfsKillChild.Run"}, false);
    ASSERT_TRUE(child.started());
    std::string out;
    char buf[256];
    ssize_t n;
    while (out.find("spilled") == std::string::npos && (n = read_some(child.output_fd(), buf, sizeof buf)) > 0) {
      out.append(buf, static_cast<size_t>(n));
    }
    ASSERT_NE(out.find("spilled"), std::string::npos) << out;
    ::kill(child.pid(), SIGKILL);
    EXPECT_EQ(child.wait(), -1);
  }
  const auto journal = testing::read_file(path + "-journal");
  ASSERT_TRUE(journal && journal->size() > 8192) << "no hot journal";
  // The journal is masked on disk like the database: its header magic shows only unmasked.
  const std::string magic("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8);
  EXPECT_NE(journal->substr(0, 8), magic);
  std::string head = journal->substr(0, 8);
  TYQ_Sqlite_Mask(0xC0FFEEu, storage_constants().sqlite_vfs_byte)
      .apply(reinterpret_cast<uint8_t*>(head.data()), head.size(), 0);
  EXPECT_EQ(head, magic);
  ScrambledDb s(path, 0xC0FFEEu);
  ASSERT_EQ(s.open_rc, SQLITE_OK);
  EXPECT_EQ(s.one("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(s.one("SELECT count(*) FROM t"), "200");
  EXPECT_EQ(s.one("SELECT min(length(b)) || ',' || max(length(b)) FROM t"), "500,500");
  EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
}

}  // namespace yq_sqlite_v2_vfs_test
}  // namespace qelt
