// The page database over HTTP on 127.0.0.1, driven with curl as the page would: the
// schema the first "open" makes, the scrambled file, every operation of the table and the
// tag of "close" bound as a value.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "client/module/zuv_net_dm.h"
#include "client/temp_home.h"
#include "foundation/digest/yq_encoder_base64.h"
#include "storage/keyvalue/zuv_local_db.h"
#include "support/curl_answer.h"
#include "support/temp_tree.h"

namespace qelt {
namespace zuv_net_dm_db_net_test {

std::string b64(const std::string& s) { return base64_encode(s).str(); }

class PageDb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::program_on_path("curl")) GTEST_SKIP() << "curl missing";
    testing::write_file(home.data() + "conf/index.json", R"({"baseUrl":"http://old.example/"})");
    start();
  }
  void TearDown() override { dm.reset(); }
  void start() {
    dm = std::make_unique<TIYM_NET_DM>();
    ASSERT_TRUE(dm->start_web_svr());
  }
  // POST of body to "/@func/<route>"; the answer's body.
  std::string call(const std::string& route, const std::string& body) {
    const testing::CurlAnswer a =
        testing::curl_answer(dm->trusted_origin().str() + "/@func/" + route, {"--data-binary", body});
    EXPECT_EQ(a.status, 200) << route;
    return a.body;
  }
  std::string select(const std::string& sql) { return call("db/select", b64(sql)); }
  std::string file() const { return home.data() + "data/sys_kvdb.db"; }

  testing::TempHome home;
  std::unique_ptr<TIYM_NET_DM> dm;
};

TEST_F(PageDb, OpenMakesTheSchemaOnceAndTheVersionKey) {
  EXPECT_EQ(call("db/open", "x"), R"({"ret":1})");
  EXPECT_EQ(call("DB/Open", "x"), R"({"ret":1})");
  // The texts as given; SQLite keeps them whole (double blanks too) but for writing the
  // leading "create table" / "create index" in capitals.
  const std::string want =
      R"js([{"sql":"CREATE TABLE tbl_items(id integer PRIMARY KEY AUTOINCREMENT, )js"
      R"js(tag varchar(50) COLLATE NOCASE, p1 int default 0,  p2 int default 0,  p3 int default 0,  )js"
      R"js(s1 varchar(200),  s2 varchar(200),  s3 varchar(200), create_time datetime, d1 datetime, )js"
      R"js(d2 datetime, at_last_update datetime, t1 text, t2 text )"},)js"
      R"js({"sql":"CREATE INDEX tag_idx_0 on tbl_items(tag)"},)js"
      R"js({"sql":"CREATE INDEX tag_idx_1 on tbl_items(p1)"},)js"
      R"js({"sql":"CREATE INDEX tag_idx_2 on tbl_items(s1)"}])js";
  EXPECT_EQ(select("select sql from sqlite_master where tbl_name='tbl_items' order by rowid"), want);
  EXPECT_EQ(call("db/kv_get", b64("version")), "1001");
  EXPECT_EQ(select("select count(*) as n from tbl_kvdb_data"), R"([{"n":"1"}])");
}

TEST_F(PageDb, TheFileIsScrambledOwnerOnlyAndReadsBackWithTheKey) {
  ASSERT_EQ(call("db/open", ""), R"({"ret":1})");
  ASSERT_EQ(call("db/exec", b64("insert into tbl_items(tag, s1) values('keep', 'kept across runs')")),
            R"({"ret":1})");
  dm.reset();
  const std::string bytes = testing::read_file(file()).value_or("");
  ASSERT_GE(bytes.size(), 16u);
  EXPECT_NE(bytes.substr(0, 15), "SQLite format 3");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  if (testing::program_on_path("sqlite3")) {
    const testing::CommandResult r = testing::run_command({"sqlite3", file(), "select * from tbl_items;"});
    EXPECT_NE(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output.find("kept across runs"), std::string::npos);
  }
  start();
  EXPECT_EQ(select("select s1 from tbl_items"), R"({"ret":-1})") << "a new module before its open";
  ASSERT_EQ(call("db/open", ""), R"({"ret":1})");
  EXPECT_EQ(select("select s1 from tbl_items"), R"([{"s1":"kept across runs"}])");
}

TEST_F(PageDb, EveryOperationAsThePageCallsIt) {
  struct Case {
    std::string route, body, answer;
  };
  const std::string gbk_zhongwen = "\xD6\xD0\xCE\xC4";
  const std::vector<Case> cases = {
      // Before "open" nothing reaches a database.
      {"db/select", b64("select 1 as a"), R"({"ret":-1})"},
      {"db/exec", b64("create table t(a)"), R"({"ret":-1})"},
      {"db/kv_get", b64("version"), ""},
      {"db/kv_put", R"({"key":"k","val":"dg==","time_out":0})", R"({"ret":-1})"},
      {"db/open", "", R"({"ret":1})"},
      {"db/nothing", "", R"({"ret":-1})"},
      // SQL errors are answers.
      {"db/exec", b64("insert into no_such_table values(1)"),
       R"({"ret":-1,"error":"no such table: no_such_table"})"},
      {"db/exec", "", R"({"ret":-1,"error":"empty SQL text"})"},
      {"db/select", b64("select * from no_such_table"), "ERROR: no such table: no_such_table"},
      // A parameter that is not Base64 decodes leniently into SQL that fails, never a crash.
      {"db/exec", "bm90IF*NRTA==", R"({"ret":-1,"error":"near \"not\": syntax error"})"},
      {"db/exec",
       b64("insert into tbl_items(tag, s1) values('Alpha', 'a1'), ('alpha', 'a2'), ('beta', 'b1'), "
           "('x'' or ''1''=''1', 'q1'), ('gamma', '\xE4\xB8\xAD\xE6\x96\x87')"),
       R"({"ret":1})"},
      // Texts leave in code page 936.
      {"db/SELECT", b64("select s1 from tbl_items where tag='gamma'"), "[{\"s1\":\"" + gbk_zhongwen + "\"}]"},
      // clearIt 0 removes nothing; 1 removes the tag in any letter case.
      {"db/close", b64(R"({"clearIt":0,"tag":"alpha"})"), R"({"ret":1})"},
      {"db/select", b64("select count(*) as n from tbl_items"), R"([{"n":"5"}])"},
      {"db/close", b64(R"({"clearIt":1,"tag":"ALPHA"})"), R"({"ret":1})"},
      {"db/select", b64("select s1 from tbl_items order by id"),
       "[{\"s1\":\"b1\"},{\"s1\":\"q1\"},{\"s1\":\"" + gbk_zhongwen + "\"}]"},
      // A tag that would be SQL removes only the rows tagged with that very text.
      {"db/close", b64(R"({"clearIt":1,"tag":"x' or '1'='1"})"), R"({"ret":1})"},
      {"db/select", b64("select tag from tbl_items order by id"), R"([{"tag":"beta"},{"tag":"gamma"}])"},
      // The database stays open after "close".
      {"db/kv_put", R"({"key":"k1","val":")" + b64("value one") + R"(","time_out":0})", R"({"ret":1})"},
      {"db/kv_put", R"({"key":"k2","val":")" + b64("value two") + R"(","time_out":-5})", R"({"ret":1})"},
      {"db/kv_put", R"({"key":"k3","val":")" + b64("three") + R"(","time_out":3600})", R"({"ret":1})"},
      {"db/kv_get", b64("k1"), "value one"},
      {"db/Kv_Get", b64("k2"), "value two"},
      {"db/kv_get", b64("k3"), "three"},
      {"db/select", b64("select k from tbl_kvdb_data where abs_timeout > 0"), R"([{"k":"k3"}])"},
      {"db/kv_remove", b64("k?"), R"({"ret":1})"},
      {"db/kv_get", b64("k1"), ""},
      {"db/kv_get", b64("version"), "1001"},
      {"db/kv_remove", b64("*"), R"({"ret":1})"},
      {"db/kv_get", b64("version"), ""},
      {"db/select", b64("select count(*) as n from tbl_kvdb_data"), R"([{"n":"0"}])"},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.route, c.body), c.answer) << c.route << " " << c.body;
}

TEST_F(PageDb, OpenPurgesExpiredKeys) {
  ASSERT_EQ(call("db/open", ""), R"({"ret":1})");
  ASSERT_EQ(call("db/kv_put", R"({"key":"old","val":")" + b64("v") + R"(","time_out":3600})"), R"({"ret":1})");
  // Ages the key by hand, as an hour passing would.
  ASSERT_EQ(call("db/exec", b64("update tbl_kvdb_data set abs_timeout = 1 where k = 'old'")), R"({"ret":1})");
  ASSERT_EQ(call("db/open", ""), R"({"ret":1})");
  EXPECT_EQ(select("select count(*) as n from tbl_kvdb_data where k = 'old'"), R"([{"n":"0"}])");
}

// A body too large for memory is spooled by the server and never reaches a route: the
// query answers 413 rather than "[]" as if it had run. Just below the line it runs.
TEST_F(PageDb, AQueryInABodyTooLargeForMemoryAnswers413) {
  ASSERT_EQ(call("db/open", ""), R"({"ret":1})");
  ASSERT_EQ(call("db/exec", b64("insert into tbl_items(tag, s1) values('t', 'row')")), R"({"ret":1})");
  struct Case {
    size_t body_size;
    int status;
  };
  for (const Case c : {Case{3'000'000, 200}, Case{3'072'004, 413}, Case{8'000'000, 413}}) {
    SCOPED_TRACE(c.body_size);
    // Base64 of "select s1 from tbl_items where tag = 't' or tag = 'xxx...'", padded so
    // the encoded body has the size asked for.
    const std::string head = "select s1 from tbl_items where tag = 't' or tag = '";
    const size_t sql_size = c.body_size / 4 * 3;
    const std::string sql = head + std::string(sql_size - head.size() - 1, 'x') + "'";
    const std::string body = b64(sql);
    ASSERT_EQ(body.size(), c.body_size);
    testing::TempDir dir;
    testing::write_file(dir.path() + "/body", body);
    const testing::CurlAnswer a = testing::curl_answer(dm->trusted_origin().str() + "/@func/db/select",
                                                       {"--data-binary", "@" + dir.path() + "/body"});
    EXPECT_EQ(a.status, c.status);
    if (c.status == 200) {
      EXPECT_NE(a.body.find("row"), std::string::npos) << a.body.substr(0, 200);
    } else {
      EXPECT_EQ(a.body.find("[]"), std::string::npos) << a.body.substr(0, 200);
    }
  }
}

}  // namespace zuv_net_dm_db_net_test
}  // namespace qelt
