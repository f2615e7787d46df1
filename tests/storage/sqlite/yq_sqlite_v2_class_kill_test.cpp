// Writers killed with SIGKILL in the middle of batches, plain (write-ahead log) and
// scrambled (masked rollback journal): the database reopens with integrity "ok" and every
// batch is whole or absent. The child is this program again, in the role
// SqliteDbKillChild.Run.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/system/posix_io.h"
#include "storage/sqlite/yq_sqlite_v2_class.h"
#include "support/temp_tree.h"

namespace qelt {
namespace yq_sqlite_v2_class_kill_test {

// The parent passes the child's parameters through the environment. Without a path the child's
// test skips itself, which is what happens in an ordinary run of the whole program.
constexpr const char* kDbKillPath = "QELT_SQLITE_DB_KILL_PATH";
// Only its presence counts, not its text: plain mode needs it unset.
constexpr const char* kDbKillScrambled = "QELT_SQLITE_DB_KILL_SCRAMBLED";
// Each round's batches are numbered from its own start, so the rounds never share one.
constexpr const char* kDbKillStart = "QELT_SQLITE_DB_KILL_START";
// Used by the writer and by the parent's check, which takes any other row count for a torn batch.
constexpr int kBatchRows = 300;

// Parent and child both open through here, since a scrambled file needs the same mode and key on
// each side. Both are set before the database is activated.
void open_kill_db(TYQ_SQLITE_V2_DataBase& db, bool scrambled) {
  db.setIs_FileEncrypt(scrambled);
  db.setFileEncrypt_key(0xBADC0DEu);
  db.setActive(true);
}

TEST(SqliteDbKillChild, Run) {
  const char* path = std::getenv(kDbKillPath);
  if (!path) GTEST_SKIP() << "only as the child of SqliteDbKill";
  TYQ_SQLITE_V2_DataBase db{ByteString(path)};
  open_kill_db(db, std::getenv(kDbKillScrambled) != nullptr);
  ASSERT_TRUE(db.Active());
  // Later rounds reopen the file of the earlier ones, where the table may already exist.
  db.Execsql("create table if not exists t(batch, n, pad);");
  const char* start = std::getenv(kDbKillStart);
  const int first = start ? std::atoi(start) : 0;
  for (int batch = 1; batch < 1'000'000; ++batch) {
    std::vector<ByteString> sqls;
    for (int i = 0; i < kBatchRows; ++i) {
      sqls.push_back(ByteString("insert into t values(" + std::to_string(first + batch) + ", " + std::to_string(i) +
                                ", randomblob(200));"));
    }
    // The whole batch goes in one call, and its line is printed only after the call returns, so a
    // reported batch is a finished one.
    ASSERT_EQ(db.ExecSql(sqls), kBatchRows);
    std::printf("batch %d\n", batch);
    // Stdout is a pipe here and would be buffered in full; unflushed lines would leave the parent
    // waiting.
    std::fflush(stdout);
  }
}

void kill_round(const std::string& path, bool scrambled, int after_batches, int start) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  // These must be in place before the child starts, as it inherits the environment.
  testing::ScopedEnv env_path(kDbKillPath, path.c_str());
  testing::ScopedEnv env_mode(kDbKillScrambled, scrambled ? "1" : nullptr);
  const std::string start_text = std::to_string(start);
  testing::ScopedEnv env_start(kDbKillStart, start_text.c_str());
  testing::Child child({self, "--gtest_filter=SqliteDbKillChild.Run"}, false);
  ASSERT_TRUE(child.started());
  // The newline makes the match exact: "batch 2" alone would also be found in "batch 20".
  const std::string want = "batch " + std::to_string(after_batches) + "\n";
  std::string out;
  char buf[512];
  ssize_t n;
  // A line may be split over two reads, so the whole text so far is searched. End of output or a
  // read error ends the loop, and the assertion below then fails.
  while (out.find(want) == std::string::npos && (n = read_some(child.output_fd(), buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<size_t>(n));
  }
  ASSERT_NE(out.find(want), std::string::npos) << out;
  ::kill(child.pid(), SIGKILL);
  // Death by signal gives -1; an exit code would mean the child had ended by itself.
  EXPECT_EQ(child.wait(), -1);
}

TEST(SqliteDbKill, EveryBatchWholeOrAbsentInBothModes) {
  for (bool scrambled : {false, true}) {
    testing::TempDir dir;
    const std::string path = dir / "k.db";
    // The rounds share one file and kill after at least 2, 3 and 4 reported batches, so each later
    // child writes to a database that has already been through a kill.
    for (int round = 0; round < 3; ++round) {
      kill_round(path, scrambled, 2 + round, round * 100'000);
      TYQ_SQLITE_V2_DataBase db{ByteString(path)};
      open_kill_db(db, scrambled);
      ASSERT_TRUE(db.Active());
      ByteString ok, unused;
      ASSERT_TRUE(db.select_First_str("PRAGMA integrity_check", ok, unused));
      EXPECT_EQ(std::string(ok.view()), "ok") << "scrambled " << scrambled << " round " << round;
      ByteString bad;
      // A batch cut off after 120 rows, say, would form a group of 120 instead of 300 and raise
      // this count to 1.
      db.select_First_str("select count(*) from (select batch from t group by batch having count(*) <> " +
                              std::to_string(kBatchRows) + ")",
                          bad, unused);
      EXPECT_EQ(std::string(bad.view()), "0") << "scrambled " << scrambled << " round " << round;
      ByteString batches;
      db.select_First_str("select count(distinct batch) from t", batches, unused);
      // Without this lower bound an empty table would pass the check above; the first round alone
      // reported two batches.
      EXPECT_GE(std::atoi(std::string(batches.view()).c_str()), 2);
    }
  }
}

}  // namespace yq_sqlite_v2_class_kill_test
}  // namespace qelt
