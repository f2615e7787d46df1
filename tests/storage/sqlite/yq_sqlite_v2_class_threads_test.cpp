// One database object shared by many threads, as the web server's workers share the page
// database: statements, JSON selects and key-value calls at once, and increments of one key
// that never lose a count.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "storage/sqlite/yq_sqlite_v2_class.h"
#include "support/stress.h"
#include "support/temp_tree.h"

namespace qelt {
namespace yq_sqlite_v2_class_threads_test {

// Every thread works on rows and keys of its own, so each result is known in advance although the
// connection is shared. A count, a row or a value that belongs to another thread shows up as a
// failure.
TEST(SqliteDbThreads, TwelveWorkersOnOneObject) {
  testing::TempDir dir;
  for (bool scrambled : {false, true}) {
    TYQ_KVDB_SQLITE_V2_DB db{ByteString(dir / (scrambled ? "s.db" : "p.db"))};
    db.setIs_FileEncrypt(scrambled);
    db.setIs_charset_utf8(true);
    db.setActive(true);
    ASSERT_TRUE(db.Active());
    db.Execsql("create table items(w, i);");
    std::atomic<int> failures{0};
    std::vector<std::thread> ts;
    for (int w = 0; w < 12; ++w) {
      ts.emplace_back([&, w] {
        for (int i = 0; i < 25; ++i) {
          // The result must be the count of this very insert, 1, even while other threads insert.
          if (db.Execsql("insert into items values(?, ?);", {w, i}, true) != 1) ++failures;
          const ByteString rows = db.select_asJsonString("select i from items where w = %d and i = %d;", {w, i});
          if (std::string(rows.view()) != "[{\"i\":\"" + std::to_string(i) + "\"}]") ++failures;
          // Five keys per worker, each written again every fifth round, so both inserts and
          // updates take place.
          const ByteString key("w" + std::to_string(w) + "_" + std::to_string(i % 5));
          db.kv_put(key, ByteString(std::to_string(i)), 0);
          if (std::string(db.kv_get(key).view()) != std::to_string(i)) ++failures;
          // Applies to rounds 0, 10 and 20. The key was written just above and no other thread
          // uses it, so the removal must find it.
          if (i % 10 == 0 && !db.kv_remove(key)) ++failures;
        }
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(failures.load(), 0);
    ByteString n, unused;
    db.select_First_str("select count(*) from items", n, unused);
    // 12 workers times 25 rows.
    EXPECT_EQ(std::string(n.view()), "300");
  }
}

TEST(SqliteDbThreads, ConcurrentIncrementsAddUp) {
  TYQ_KVDB_SQLITE_V2_DB db{ByteString("")};
  db.setActive(true);
  const int threads = 8;
  // The expected total follows from this: 8 * 1000 = 8000, or 8 * 250 = 2000 on the smaller
  // setting.
  const int each = testing::stress_threads() >= 4 ? 1000 : 250;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      // The read, the addition and the write have to form one step. If two threads could both read
      // 5, both would write 6 and one count would be lost.
      for (int i = 0; i < each; ++i) db.kv_val_inc("counter");
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(std::string(db.kv_get("counter").view()), std::to_string(threads * each));
}

}  // namespace yq_sqlite_v2_class_threads_test
}  // namespace qelt
