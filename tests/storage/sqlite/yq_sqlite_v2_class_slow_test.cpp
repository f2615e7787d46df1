// A write blocked by another process holding the file (Python's sqlite3 module in an
// exclusive transaction) is retried by the busy handler five times and then fails as busy.
// The waits add up to about 5 s: the calls are counted, the time is not asserted.
#include <gtest/gtest.h>

#include <string>

#include "foundation/system/posix_io.h"
#include "storage/sqlite/yq_sqlite_v2_class.h"
#include "support/temp_tree.h"

namespace qelt {
namespace yq_sqlite_v2_class_slow_test {

TEST(SqliteDbBusy, BlockedWriteFailsAfterFiveWaits) {
  testing::TempDir dir;
  const std::string path = dir / "busy.db";
  TYQ_SQLITE_V2_DataBase db{ByteString(path)};
  db.setActive(true);
  ASSERT_EQ(db.Execsql("create table t(a);"), 0);
  testing::Child holder({"/usr/bin/python3", "-c",
                         "import sqlite3,sys,time\n"
                         "c=sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                         "c.execute('BEGIN EXCLUSIVE')\nprint('held', flush=True)\ntime.sleep(120)\n",
                         path});
  ASSERT_TRUE(holder.started());
  std::string out;
  char buf[64];
  ssize_t n;
  while (out.find("held") == std::string::npos && (n = read_some(holder.output_fd(), buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<size_t>(n));
  }
  ASSERT_NE(out.find("held"), std::string::npos) << out;
  const int64_t before = db.busy_handler_calls();
  EXPECT_EQ(db.Execsql("insert into t values(1);"), -1);
  EXPECT_EQ(std::string(db.ErrorText().view()), "database is locked");
  // Asked for the counts 0 .. 5: waits after the first five, "busy" at the sixth.
  EXPECT_EQ(db.busy_handler_calls() - before, 6);
}

}  // namespace yq_sqlite_v2_class_slow_test
}  // namespace qelt
