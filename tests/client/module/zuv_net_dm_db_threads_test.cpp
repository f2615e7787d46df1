// The page database under eight threads at once, as the web server's workers reach it:
// first "open"s racing, statements, selects and the key-value table side by side.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/module/zuv_net_dm.h"
#include "client/temp_home.h"
#include "foundation/digest/yq_encoder_base64.h"
#include "storage/sqlite/yq_sqlite_v2_class.h"
#include "support/temp_tree.h"

namespace qelt {
namespace zuv_net_dm_db_threads_test {

// Calls the route handler directly on the caller's thread, with no HTTP between; the status left
// in code is dropped, so callers judge by the answer text alone.
std::string route(TIYM_NET_DM& dm, const std::string& name, const std::string& params) {
  int32_t code = 200;
  return dm.on_web_func_call(0, ByteString(name), ByteString(params), ByteString(), code).str();
}
std::string b64(const std::string& s) { return base64_encode(s).str(); }

TEST(PageDbThreads, EightThreadsShareOneDatabase) {
  testing::TempHome home;
  testing::write_file(home.data() + "conf/index.json", R"({"baseUrl":"http://old.example/"})");
  TIYM_NET_DM dm;
  constexpr int kThreads = 8;
  constexpr int kRounds = 15;
  std::atomic<int> ready{0};
  std::atomic<int> failures{0};
  // One slot per thread, sized before any thread starts, so each writes its own element without a
  // lock; they are read only after the joins.
  std::vector<const void*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // A start gate: each thread spins until all eight have counted themselves in, so the first
      // opens overlap.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      if (route(dm, "db/open", "") != R"({"ret":1})") failures.fetch_add(1);
      seen[static_cast<size_t>(t)] = dm.get_db().get();
      const std::string tag = "t" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        if (route(dm, "db/exec", b64("insert into tbl_items(tag, p1) values('" + tag + "', " + std::to_string(i) + ")")) !=
            R"({"ret":1})") {
          failures.fetch_add(1);
        }
        // The tag belongs to this thread alone, so the count is exact whatever the others insert:
        // 1 after round 0, 15 after round 14.
        const std::string n = route(dm, "db/select", b64("select count(*) as n from tbl_items where tag='" + tag + "'"));
        if (n != "[{\"n\":\"" + std::to_string(i + 1) + "\"}]") failures.fetch_add(1);
        const std::string key = tag + "_" + std::to_string(i);
        // The answer is not checked here; a lost put shows in the kv_get that follows.
        route(dm, "db/kv_put", R"({"key":")" + key + R"(","val":")" + b64("v" + key) + R"(","time_out":0})");
        if (route(dm, "db/kv_get", b64(key)) != "v" + key) failures.fetch_add(1);
        // Opens again in rounds 4, 9 and 14, while other threads may be mid-statement.
        if (i % 5 == 4 && route(dm, "DB/Open", "") != R"({"ret":1})") failures.fetch_add(1);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(std::set<const void*>(seen.begin(), seen.end()).size(), 1u) << "one database object";
  // Eight null pointers would also collapse to a set of one, so null is ruled out separately.
  EXPECT_NE(seen[0], nullptr);
  EXPECT_EQ(route(dm, "db/select", b64("select count(*) as n from tbl_items")),
            "[{\"n\":\"" + std::to_string(kThreads * kRounds) + "\"}]");
  // The table and its three indexes, made once despite the racing opens.
  EXPECT_EQ(route(dm, "db/select", b64("select count(*) as n from sqlite_master where tbl_name='tbl_items'")),
            R"([{"n":"4"}])");
  EXPECT_EQ(route(dm, "db/kv_get", b64("version")), "1001");
  // 8 * 15 = 120 keys from the threads, plus "version", gives 121.
  EXPECT_EQ(route(dm, "db/select", b64("select count(*) as n from tbl_kvdb_data")),
            "[{\"n\":\"" + std::to_string(kThreads * kRounds + 1) + "\"}]");
}

}  // namespace zuv_net_dm_db_threads_test
}  // namespace qelt
