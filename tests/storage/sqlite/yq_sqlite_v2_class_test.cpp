// The SQLite database object and its key-value table: opening and its callbacks, the
// pragmas, running SQL and its error log, the JSON results, the binding rules, the batch,
// the guard against writing files elsewhere, and the key-value calls. Python's sqlite3
// module reads what we stored, byte for byte.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "foundation/system/ex_funcs_time.h"
#include "storage/sqlite/yq_sqlite_v2_class.h"
#include "support/temp_tree.h"
#include "support/test_clock.h"

namespace qelt {
namespace yq_sqlite_v2_class_test {

// Records the order of the open's callbacks and reaches the "call " row writer.
class RecordingDb : public TYQ_SQLITE_V2_DataBase {
 public:
  using TYQ_SQLITE_V2_DataBase::TYQ_SQLITE_V2_DataBase;
  // Closing here, while the derived part still exists, means nothing the close may call can reach
  // a RecordingDb whose events vector is already gone. By the time the base destructor runs, that
  // vector has been destroyed.
  ~RecordingDb() override { setActive(false); }
  // The override records the call and creates no table, so a RecordingDb starts with whatever its
  // file already holds.
  void init_tables() override { events.push_back("init"); }
  // Holds the object's lock for the whole call and passes the statement on unchanged. `single`
  // picks one bare object instead of an array, and `code` comes back as 0 on success and -1 on
  // failure.
  ByteString call_rows(const ByteString& sql, bool single, int32_t& code) {
    LockGuard_ g(*this);
    return call_rows_as_json(sql, single, code);
  }
  // Unlocks in its destructor, so the lock is released only after the return value has been built,
  // and also when the call throws.
  struct LockGuard_ {
    explicit LockGuard_(TYQ_SQLITE_V2_DataBase& d) : db(d) { db.lock(); }
    ~LockGuard_() { db.unlock(); }
    TYQ_SQLITE_V2_DataBase& db;
  };
  std::vector<std::string> events;
};

using JsonRow = std::map<std::string, std::string>;

// The members of a JSON object text (their order is the document model's own).
JsonRow json_row(TJsonRef o) {
  // Values are read in text form, so a JSON number and a string of the same digits compare equal
  // here. Tests that care about the difference compare the raw text instead. "<absent>" shows up
  // only if a listed key can't be looked up again, which keeps that case apart from an empty
  // value.
  JsonRow r;
  for (int32_t i = 0; i < o.KeyCount(); ++i) {
    const ByteString k = o.KeyOf(i);
    r[std::string(k.view())] = std::string(o.GetString(k, "<absent>").view());
  }
  return r;
}
// Text that doesn't parse, or isn't an object, becomes a one-entry map holding that text. A
// comparison then fails and prints what really came back, such as an error message, instead of
// touching a null document.
JsonRow json_object(const ByteString& text) {
  TJsonPtr doc = TJsonObject::Parse(text);
  return doc && json(doc).IsType(json_type_object) ? json_row(doc) : JsonRow{{"<not an object>", std::string(text.view())}};
}
// Keeps the rows in the order of the array, while the columns within each row are sorted by the
// map. A result that is no array becomes one marker row, as in json_object.
std::vector<JsonRow> json_rows(const ByteString& text) {
  TJsonPtr doc = TJsonObject::Parse(text);
  std::vector<JsonRow> rows;
  if (!doc || !json(doc).IsType(json_type_array)) return {{{"<not an array>", std::string(text.view())}}};
  for (int32_t i = 0; i < json(doc).ArrayLength(); ++i) rows.push_back(json_row(json(doc).GetArray_Item(i)));
  return rows;
}

std::string first_value(TYQ_SQLITE_V2_DataBase& db, const std::string& sql) {
  ByteString a, b;
  return db.select_First_str(ByteString(sql), a, b) ? std::string(a.view()) : "<none>";
}

TEST(SqliteDb, InMemoryOpensNewEveryTime) {
  RecordingDb db(ByteString(""));
  EXPECT_EQ(std::string(db.FileName().view()), ":memory:");
  EXPECT_TRUE(db.is_in_Memory());
  db.on_db_create_new = [&](TYQ_SQLITE_V2_DataBase* s) { EXPECT_EQ(s, &db); db.events.push_back("new"); };
  db.on_db_ready = [&](TYQ_SQLITE_V2_DataBase*) { db.events.push_back("ready"); };
  db.setActive(true);
  ASSERT_TRUE(db.Active());
  db.setActive(true);  // no second open
  db.setActive(false);
  EXPECT_FALSE(db.Active());
  db.setActive(true);
  // Each open of an in-memory database counts as new, so the two real opens give three events
  // each. Had the repeated setActive(true) opened again, there would be nine entries instead of
  // six.
  EXPECT_EQ(db.events, (std::vector<std::string>{"new", "init", "ready", "new", "init", "ready"}));
  // A database without a file has no folder, hence no root below which files could be written.
  EXPECT_TRUE(db.files_root().empty());
}

TEST(SqliteDb, MissingFolderIsMadeAndCallbacksRunInOrder) {
  testing::TempDir dir;
  const std::string path = dir / "a/b/c.db";
  {
    // The inner scope destroys this object, and so closes the file, before `again` opens the same
    // path.
    RecordingDb db{ByteString(path)};
    db.on_db_create_new = [&](TYQ_SQLITE_V2_DataBase*) { db.events.push_back("new"); };
    db.on_db_ready = [&](TYQ_SQLITE_V2_DataBase*) { db.events.push_back("ready"); };
    db.setActive(true);
    ASSERT_TRUE(db.Active());
    EXPECT_EQ(db.events, (std::vector<std::string>{"new", "init", "ready"}));
    EXPECT_EQ(db.Execsql("create table t(a);"), 0);
    // The root is a folder named "files" beside the database file: a/b/c.db gives a/b/files.
    EXPECT_EQ(std::string(db.files_root().view()), dir / "a/b/files");
  }
  EXPECT_TRUE(std::filesystem::exists(path));
  RecordingDb again{ByteString(path)};
  again.on_db_create_new = [&](TYQ_SQLITE_V2_DataBase*) { again.events.push_back("new"); };
  again.setActive(true);
  // The file now exists, so the "new" callback stays silent, while init_tables runs at this open
  // too. An init_tables override must therefore cope with tables that are already there. "ready"
  // is missing only because this object sets no such callback.
  EXPECT_EQ(again.events, (std::vector<std::string>{"init"}));
  // A file that cannot be opened leaves the object closed.
  TYQ_SQLITE_V2_DataBase bad{ByteString(dir / "a")};  // a folder
  bad.setActive(true);
  EXPECT_FALSE(bad.Active());
  // A failed open isn't reported by setActive itself. The caller sees it through Active(), or
  // through the -1 that Execsql returns on a closed object.
  EXPECT_EQ(bad.Execsql("select 1;"), -1);
}

// The settings are read back through SQL from the live connection, so the test sees what SQLite
// accepted and not merely what was asked for.
TEST(SqliteDb, PragmasReadBackInBothModes) {
  testing::TempDir dir;
  struct Mode {
    bool scrambled;
    const char* journal;
    const char* mmap;
  };
  // A plain file runs with a write-ahead log and a memory map of 64 * 1024 * 1024 = 67108864
  // bytes. A scrambled one uses the rollback journal and no map.
  for (const Mode m : {Mode{false, "wal", "67108864"}, Mode{true, "delete", "0"}}) {
    TYQ_SQLITE_V2_DataBase db{ByteString(dir / (m.scrambled ? "s.db" : "p.db"))};
    // The mode and key are set before the open, because the journal and map settings checked below
    // depend on the mode.
    db.setIs_FileEncrypt(m.scrambled);
    db.setFileEncrypt_key(77);
    db.setActive(true);
    ASSERT_TRUE(db.Active());
    // SQLite can't change the page size of a database once it is in WAL mode, so the size has to
    // be set before the journal mode on a new file. With the order reversed, the plain case would
    // not read back 8192.
    EXPECT_EQ(first_value(db, "PRAGMA page_size"), "8192");
    EXPECT_EQ(first_value(db, "PRAGMA encoding"), "UTF-8");
    EXPECT_EQ(first_value(db, "PRAGMA journal_mode"), m.journal);
    EXPECT_EQ(first_value(db, "PRAGMA mmap_size"), m.mmap);
    // SQLite reports this setting as a number: 1 is NORMAL, and the 0 expected further down is
    // OFF.
    EXPECT_EQ(first_value(db, "PRAGMA synchronous"), "1");
    // A positive cache_size counts pages, not kibibytes, so 8000 pages of 8192 bytes allow about
    // 62.5 MiB.
    EXPECT_EQ(first_value(db, "PRAGMA cache_size"), "8000");
    // 2 means MEMORY: temporary tables and indices don't go to disk.
    EXPECT_EQ(first_value(db, "PRAGMA temp_store"), "2");
    EXPECT_EQ(first_value(db, "SELECT 'a' LIKE 'A'"), "1");
    EXPECT_EQ(first_value(db, "SELECT part_fileext('x.txt')"), ".txt");  // the functions are there
    // The setter works on the connection that is already open; no reopen is needed.
    db.setSynchronous(false);
    EXPECT_EQ(first_value(db, "PRAGMA synchronous"), "0");
  }
}

// The plain form of Execsql returns the number of changed rows, or -1 when the object is closed,
// the text is empty or the statement fails. The form with bound values reports failure
// differently, as the later lines show.
TEST(SqliteDb, ExecsqlTrimsCountsAndFails) {
  TYQ_SQLITE_V2_DataBase db{ByteString("")};
  EXPECT_EQ(db.Execsql("create table t(a);"), -1);  // closed
  db.setActive(true);
  EXPECT_EQ(db.Execsql(""), -1);
  EXPECT_EQ(db.Execsql(" \r\n\t create table t(a) \r\n "), 0);
  EXPECT_EQ(db.Execsql("insert into t values(1),(2),(3);"), 3);
  // found_rows repeats the count of the last statement, so a caller may ask for it afterwards. Any
  // further Execsql replaces it.
  EXPECT_EQ(db.found_rows(), 3);
  EXPECT_EQ(db.ErrorCode(), 0);
  EXPECT_EQ(db.Execsql("insert into nosuch values(1);"), -1);
  EXPECT_EQ(db.ErrorCode(), 1);
  EXPECT_EQ(std::string(db.ErrorText().view()), "no such table: nosuch");
  // With `false` the values are formatted into the SQL text. The rows 1, 2, 3 become 1, 12, 13,
  // because only 2 and 3 are greater than 1, hence a count of 2.
  EXPECT_EQ(db.Execsql("update t set a = a + %d where a > %d;", {10, 1}, false), 2);
  // With `true` the values are bound to the question marks. Just the row still holding 1 matches
  // and becomes 7.
  EXPECT_EQ(db.Execsql("update t set a = ? where a = ?;", {7, 1}, true), 1);
  EXPECT_EQ(db.Execsql("update t set a = ? where a = ?;", {7, 999}, true), 0);
  // A failing statement with bound values returns 0, not -1. That is the same result as an update
  // that matches no row, so a caller of this form has to look at ErrorCode to tell them apart.
  EXPECT_EQ(db.Execsql("not sql at all ?;", {1}, true), 0);
  EXPECT_EQ(db.ErrorCode(), 1);
  // A failed step reports no rows, not the count of an earlier statement.
  EXPECT_EQ(db.Execsql("create table u(a unique); insert into u values(1),(2);"), 2);
  EXPECT_EQ(db.Execsql("insert into u values(?);", {1}, true), 0);
  // ErrorCode reads 1 here although SQLite's own primary code for a broken constraint is 19, so
  // this value doesn't say which kind of failure it was.
  EXPECT_EQ(db.ErrorCode(), 1);
  // The failed insert leaves the last row id alone. It is still 2, from the second row put into u,
  // and not the 3 left by the earlier inserts into t.
  EXPECT_EQ(db.last_insert_id(), 2);
}

TEST(SqliteDb, ErrorLogEntryBytesAndNoBoundValues) {
  testing::TempDir dir;
  const std::string log = dir / "err.log";
  TYQ_SQLITE_V2_DataBase db{ByteString("")};
  db.setActive(true);
  // Fails before a log is set. The pattern below has to match the whole file, so it also proves
  // that this error isn't kept back and written later.
  db.Execsql("select * from nosuch;");
  EXPECT_FALSE(std::filesystem::exists(log));  // no log set, nothing written
  db.setError_log_file(ByteString(log));
  db.Execsql("select * from nosuch;");
  // The bound value must not reach the log: the entry shows the statement with its question mark.
  // Values formatted into the SQL with the %d form would be part of the logged text.
  db.Execsql("insert into nosuch values(?);", {"secret-value"}, true);
  // A missing log file becomes an empty string, which fails the match below with a readable
  // message.
  const std::string text = testing::read_file(log).value_or("");
  // An entry is a timestamp with milliseconds, the SQL line and the error line, each ended by CR
  // LF, followed by two empty lines. regex_match must consume the whole text, so exactly two
  // entries are allowed.
  const std::regex entry(
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\r\nSQL: select \\* from nosuch;\r\nERR: code=1, MSG=no such "
      "table: nosuch\r\n\r\n\r\n"
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\r\nSQL: insert into nosuch values\\(\\?\\);\r\nERR: code=1, "
      "MSG=no such table: nosuch\r\n\r\n\r\n");
  EXPECT_TRUE(std::regex_match(text, entry)) << text;
  EXPECT_EQ(text.find("secret-value"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // The mask drops the file type bits. 0600 lets only the owner read the log, which matters
  // because it holds SQL text.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SqliteDb, JsonResults) {
  RecordingDb db{ByteString("")};
  db.setActive(true);
  db.Execsql("create table t(a, b text);");
  struct Case {
    std::string got;
    std::string want;
  };
  // No rows give "[]" from the array form and "{}" from the single-row form. The error texts
  // differ too: the array form puts a space after "ERROR:" and select_First doesn't, so code that
  // tests the prefix should compare only up to the colon.
  const Case before[] = {
      {std::string(db.select_asJsonString("select * from t;").view()), "[]"},
      {std::string(db.select_First("select * from t;").view()), "{}"},
      {std::string(db.select_asJsonString("select * from nosuch;").view()), "ERROR: no such table: nosuch"},
      {std::string(db.select_First("select * from nosuch;").view()), "ERROR:no such table: nosuch"},
  };
  for (const Case& c : before) EXPECT_EQ(c.got, c.want);
  db.Execsql("insert into t values(12, 'x\"y'), (NULL, 'z');");
  // Values are written as JSON strings, so the integer 12 becomes "12". NULL becomes an empty
  // string and can't be told from empty text in this output.
  EXPECT_EQ(std::string(db.select_asJsonString("  select a from t;  ").view()), "[{\"a\":\"12\"},{\"a\":\"\"}]");
  EXPECT_EQ(db.found_rows(), 2);
  EXPECT_EQ(json_object(db.select_First("select a, b from t;")), (JsonRow{{"a", "12"}, {"b", "x\"y"}}));
  // The row whose a is NULL drops out because NULL > 5 isn't true in SQL, which leaves only 12.
  EXPECT_EQ(std::string(db.select_asJsonString("select a from t where a > %d;", {TaggedValue(5)}).view()),
            "[{\"a\":\"12\"}]");
  EXPECT_EQ(std::string(db.select_First("select b from t where a = ?;", {TaggedValue(12)}, true).view()),
            "{\"b\":\"x\\\"y\"}");
  EXPECT_EQ(std::string(db.select_First("select b from t where a = ?;", {TaggedValue(13)}, true).view()), "{}");
  std::vector<std::optional<TaggedValue>> rets;
  // This form keeps the SQL types and returns the number of columns, here 5. Both the blob and the
  // NULL come back as an empty optional, so it can't be used to read blobs.
  EXPECT_EQ(db.select_First("select a, 1.5, b, x'00', NULL from t;", {}, rets), 5);
  ASSERT_EQ(rets.size(), 5u);
  EXPECT_EQ(rets[0]->as_int(), 12);
  EXPECT_EQ(rets[1]->as_float(), 1.5);
  EXPECT_EQ(std::string(rets[2]->as_text().view()), "x\"y");
  EXPECT_FALSE(rets[3].has_value());
  EXPECT_FALSE(rets[4].has_value());
  EXPECT_TRUE(db.SelectExists("select 1 from t where a = 12;"));
  EXPECT_FALSE(db.SelectExists("select 1 from t where a = %d;", {TaggedValue(99)}));
  // Both start at 5 so that the 0 expected in v2 proves it was written and not left untouched.
  int64_t v1 = 5, v2 = 5;
  EXPECT_TRUE(db.select_First_ints("select a, b from t;", v1, v2));
  EXPECT_EQ(v1, 12);
  EXPECT_EQ(v2, 0);  // text that is no number
  EXPECT_FALSE(db.select_First_ints("select a from t where 0;", v1, v2));
  EXPECT_TRUE(db.TabExists("t"));
  // The name has to be treated as data. Pasted between quotes as it stands, it would turn the
  // condition into one that holds for every row, and the answer would be true.
  EXPECT_FALSE(db.TabExists("x' or '1'='1"));
  EXPECT_TRUE(db.fieldExists("t", "b"));
  EXPECT_FALSE(db.fieldExists("t", "c"));
  // "call " statements go to the row writer; SQLite itself has no CALL.
  EXPECT_EQ(std::string(db.select_asJsonString("CALL proc();").view()).rfind("ERROR: near \"CALL\"", 0), 0u);
  int32_t code = 0;
  // Quotes inside a column name are escaped, and a column with an empty name is called "k" plus
  // its position counted from 1, hence "k2". This writer separates rows with a comma and a space,
  // whereas select_asJsonString writes a bare comma.
  EXPECT_EQ(std::string(db.call_rows("select a as \"we\"\"ird\", b as \"\" from t;", false, code).view()),
            "[{\"we\\\"ird\":\"12\",\"k2\":\"x\\\"y\"}, {\"we\\\"ird\":\"\",\"k2\":\"z\"}]");
  EXPECT_EQ(code, 0);
  // With `single` set, only the first of the two rows is written, and without brackets. When there
  // is no row, that form gives "{}" and the other "[]".
  EXPECT_EQ(std::string(db.call_rows("select a from t;", true, code).view()), "{\"a\":\"12\"}");
  EXPECT_EQ(std::string(db.call_rows("select a from t where 0;", true, code).view()), "{}");
  EXPECT_EQ(std::string(db.call_rows("select a from t where 0;", false, code).view()), "[]");
  EXPECT_EQ(std::string(db.call_rows("select nope;", false, code).view()), "ERROR: no such column: nope");
  // The failure is reported twice, in the text and in `code`.
  EXPECT_EQ(code, -1);
}

// select_asJsonString writes its text without building a document: byte for byte what the
// rows' document gives (member order and spelling of repeated or empty names, escapes,
// code page 936 pairs and the FC 5C fold, several statements, errors after rows).
TEST(SqliteDb, JsonTextIsTheDocumentsText) {
  // Both routines get the same queries, so no expected text is written by hand. Besides names and
  // escapes, the list holds a text with three statements, one that only makes sense if its
  // statements run in order, an empty text, a preparation error after a good statement, and an
  // abs() overflow that fails while rows are being read.
  const char* const queries[] = {
      "select 1 as a, 2 as b, 3 as c, 'x' as Zeta, 5 as \"\", 6 as k",
      "select 1 as a, 2 as A, 3 as b, 4 as a",
      "select 'v' as \"\xE5\x90\x8D\", 'w' as \"\xC3\x9F\", 'q' as \"we\"\"ird/\\\"",
      "select char(0x22, 0x2F, 0x5C, 8, 9, 10, 12, 13, 1, 31, 127) as ctl, NULL as n, 1.5 as f, -7 as i, x'00' as z",
      ("select x'FC5C41' as b1, cast(x'41FC5C' as text) as b2, x'D65C22' as b3, x'D6' as b4, x'81' as b5,"
       " x'C0AF' as b6, x'E4B8AD5C' as b7, x'FCFC5C' as b8"),
      "select * from t",
      "select * from t where 0; select a from t; select 2 as two",
      "create temp table q(x); insert into q values('in q'); select * from q",
      "-- a comment\nselect 1 as a /* another */;  ",
      "",
      "select * from t; select * from nosuch",
      "select a from t; select abs(-9223372036854775808) as o from t",
      "select nope",
  };
  // Names and values are converted on the way out according to this setting, so both routines have
  // to agree under each.
  for (bool utf8 : {false, true}) {
    TYQ_SQLITE_V2_DataBase db{ByteString("")};
    db.setIs_charset_utf8(utf8);
    db.setActive(true);
    db.Execsql("create table t(a, b text, \"A\" int);");
    db.Execsql("insert into t values(12, 'x\"y', 3), (NULL, 'z\\\\', NULL), (x'FC5C', '\xE4\xB8\xAD', -1);");
    for (const char* q : queries) {
      // One query creates temp.q, and each query runs twice on the same connection. Without the
      // drops, the second run would stop at a table that already exists and the two results would
      // differ.
      db.Execsql("drop table if exists temp.q;");
      ByteString want;
      {
        // The lock spans the select and the reads of the error code and text, so that all three
        // belong to the same call.
        db.lock();
        TJsonPtr doc = db.select_asJson(ByteString(q));
        // An error replaces the whole result: rows that earlier statements already produced don't
        // appear in the text.
        want = db.ErrorCode() != 0 ? ByteString("ERROR: ") + db.ErrorText() : json(doc).AsString();
        db.unlock();
      }
      // Has to be read before the drop below, because Execsql sets found_rows as well.
      const int32_t want_rows = db.found_rows();
      db.Execsql("drop table if exists temp.q;");
      const ByteString got = db.select_asJsonString(ByteString(q));
      EXPECT_EQ(std::string(got.view()), std::string(want.view())) << q << " utf8=" << utf8;
      EXPECT_EQ(db.found_rows(), want_rows) << q;
    }
  }
}

// Python's json module reads the text as the rows Python's sqlite3 module reads.
TEST(SqliteDb, JsonTextReadsBackInPython) {
  testing::TempDir dir;
  const std::string path = dir / "j.db";
  const std::string out = dir / "out.json";
  TYQ_SQLITE_V2_DataBase db{ByteString(path)};
  // Python decodes the file as UTF-8, so the JSON text must be produced in UTF-8 and not in the
  // default code page.
  db.setIs_charset_utf8(true);
  db.setActive(true);
  db.Execsql("create table t(id integer primary key, name text, n int, note text);");
  // The values cover quotes, slashes, control characters, the largest 64-bit integer, a character
  // of four UTF-8 bytes and an empty text. The last note is a backslash, a "u" and four digits as
  // plain text, and must come back as those six characters and not as "A".
  db.Execsql("insert into t(name, n, note) values('plain', 1, NULL), ('q\"uo\\te/sl', -2, char(1, 9, 10, 13, 31, 127)),"
             " ('\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80', 9223372036854775807, '</script>'), ('', 0, '\\u0041');");
  const ByteString text = db.select_asJsonString("select id, name as \"Na\"\"me\", n, note as \"\xC3\xA9t\xC3\xA9\" from t;");
  // Checks that the text starts like an array of objects, so that an "ERROR:" text stops the test
  // here with its message instead of confusing Python.
  ASSERT_EQ(std::string(text.view()).rfind("[{", 0), 0u) << text.view();
  {
    FILE* f = std::fopen(out.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  // Closes the database before Python opens it. The last connection to a WAL database normally
  // moves the log into the main file as it closes.
  db.setActive(false);
  // Python builds its own rows with None as '' and everything else through str(), which are the
  // rules the JSON text follows. Comparing dictionaries ignores the order of the members but not
  // the order of the rows.
  const auto r = testing::run_command(
      {"/usr/bin/python3", "-c",
       "import json,sqlite3,sys\n"
       "got=json.load(open(sys.argv[2],encoding='utf-8'))\n"
       "c=sqlite3.connect(sys.argv[1])\n"
       "cur=c.execute('select id, name as \"Na\"\"me\", n, note as \"\\u00e9t\\u00e9\" from t')\n"
       "names=[d[0] for d in cur.description]\n"
       "want=[{k:('' if v is None else str(v)) for k,v in zip(names,row)} for row in cur]\n"
       "print('same' if got==want else 'differ: %r\\n%r' % (got,want))",
       path, out});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, "same\n");
}

TEST(SqliteDb, BindingRulesAndCodePages) {
  TYQ_SQLITE_V2_DataBase db{ByteString("")};
  db.setActive(true);
  db.Execsql("create table b(v);");
  // A text that starts with "$BLOB$:" in either case is bound as a blob of what follows, so "abc"
  // is stored as the bytes 61 62 63. The prefix alone binds NULL, and a text without it stays
  // text.
  for (const char* v : {"$BLOB$:abc", "$blob$:abc", "$BLOB$:", "plain"}) {
    db.Execsql("insert into b values(?);", {TaggedValue(v)}, true);
  }
  EXPECT_EQ(json_rows(db.select_asJsonString("select typeof(v) as t, hex(v) as h from b;")),
            (std::vector<JsonRow>{{{"h", "616263"}, {"t", "blob"}}, {{"h", "616263"}, {"t", "blob"}},
                                  {{"h", ""}, {"t", "null"}}, {{"h", "706C61696E"}, {"t", "text"}}}));
  // Code page 936 in and out; the database holds UTF-8.
  const std::string gbk = "\xd6\xd0\xce\xc4";  // two Han characters in 936
  const std::string utf8 = "\xe4\xb8\xad\xe6\x96\x87";
  db.Execsql("create table c(v);");
  db.Execsql(ByteString("insert into c values('") + std::string_view(gbk) + "');");
  // The ByteString carries its code page, 936, and is converted when bound. The line above takes
  // the other route, with the same bytes inside the SQL text. Both must store the same six UTF-8
  // bytes.
  db.Execsql("insert into c values(?);", {ByteString(gbk, 936)}, true);
  EXPECT_EQ(std::string(db.select_asJsonString("select hex(v) as h from c;").view()),
            "[{\"h\":\"E4B8ADE69687\"},{\"h\":\"E4B8ADE69687\"}]");
  EXPECT_EQ(std::string(db.select_First("select v from c;").view()), "{\"v\":\"" + gbk + "\"}");
  // The setting takes effect on the open connection: the same stored row now comes back as UTF-8
  // without conversion.
  db.setIs_charset_utf8(true);
  EXPECT_EQ(std::string(db.select_First("select v from c;").view()), "{\"v\":\"" + utf8 + "\"}");
  // The reader already stands on the first row, so its columns can be read before any call of
  // next(). Calling next() first would skip that row.
  auto r = db.SelectToReader("select v, length(v), 2.5, x'0001', NULL, 7 as \"\" from c;", {});
  ASSERT_TRUE(r);
  ByteString s;
  // For text, the result is its length in bytes: 6 for two characters of three bytes each. SQL's
  // length() in the next column counts characters and gives 2.
  EXPECT_EQ(r->getColVal(0, s), 6);
  EXPECT_EQ(std::string(s.view()), utf8);
  int64_t n = 0;
  // For an integer, the result is the size of the 64-bit value, 8, and not the value itself, which
  // arrives in n.
  EXPECT_EQ(r->getColVal(1, n), 8);
  EXPECT_EQ(n, 2);
  double d = 0;
  r->getColVal(2, d);
  EXPECT_EQ(d, 2.5);
  ByteString blob;
  // The length comes back separately because the blob holds a NUL byte, which a C string couldn't
  // carry.
  EXPECT_EQ(r->getColBlob(3, blob), 2);
  EXPECT_EQ(std::string(blob.view()), std::string("\0\1", 2));
  EXPECT_EQ(r->getColType(4), SQLITE_NULL);
  EXPECT_EQ(r->getColType(3), SQLITE_BLOB);
  EXPECT_EQ(std::string(r->colName(5).view()), "");
  // Columns without a name get "k" and their position here too, hence "k6". Columns without an
  // alias keep the text of their expression, NULL becomes an empty string, and blob bytes are
  // passed through as they are.
  EXPECT_EQ(json_object(r->firstAsJson()), (JsonRow{{"2.5", "2.5"}, {"NULL", ""}, {"k6", "7"}, {"length(v)", "2"},
                                                    {"v", utf8}, {"x'0001'", std::string("\0\1", 2)}}));
  // Table c holds two rows: this moves from the first to the second, and the next call finds no
  // more.
  EXPECT_TRUE(r->next());
  EXPECT_EQ(r->rowCount(), 2);
  EXPECT_FALSE(r->next());
  r.reset();
  // The insertor: 1-based parameters, bindings kept across a reset.
  auto ins = db.BatchInsert("insert into b values(?);");
  ASSERT_TRUE(ins);
  // 1 << 40 is 1099511627776, too large for 32 bits, so a value cut short on the way would be
  // missed by the count below.
  EXPECT_EQ(ins->setColVal(1, int64_t{1} << 40), SQLITE_OK);
  EXPECT_EQ(ins->StepThenReset(), SQLITE_DONE);
  // Inserts the same value a second time, because the reset cleared the statement's progress but
  // not its binding.
  EXPECT_EQ(ins->Next(), SQLITE_DONE);
  // The length is given explicitly because the second byte is NUL.
  ins->setColBlob(1, "\xff\x00", 2);
  EXPECT_EQ(ins->Step(), SQLITE_DONE);
  ins.reset();
  // Three rows: the large integer from StepThenReset, the same again from Next, and the two-byte
  // blob from the last Step.
  EXPECT_EQ(std::string(db.select_asJsonString("select count(*) as n from b where v = 1099511627776 or v = x'ff00';").view()),
            "[{\"n\":\"3\"}]");
  // A statement that can't be prepared yields an empty pointer, so the result has to be tested
  // before it is used.
  EXPECT_FALSE(db.BatchInsert("insert into nosuch values(?);"));
}

TEST(SqliteDb, CallbackSelects) {
  TYQ_SQLITE_V2_DataBase db{ByteString("")};
  db.setActive(true);
  db.Execsql("create table t(a, b); insert into t values(1, 'x'), (2, NULL);");
  std::vector<std::string> seen;
  // The callback runs once for each row with parallel lists of names and values, and `&seen` is
  // handed through as its first argument. NULL arrives as empty text, hence "b=" for the second
  // row.
  const int32_t rows = db.select("select a, b from t;", &seen, [](void* u, const TYQ_SQLITE_Names& n, const TYQ_SQLITE_Names& v) {
    static_cast<std::vector<std::string>*>(u)->push_back(std::string(n[0].view()) + "=" + std::string(v[0].view()) + "," +
                                                         std::string(n[1].view()) + "=" + std::string(v[1].view()));
    return false;  // not used: every row still comes
  });
  EXPECT_EQ(rows, 2);
  EXPECT_EQ(seen, (std::vector<std::string>{"a=1,b=x", "a=2,b="}));
  // Without a callback the rows are still stepped through and counted.
  EXPECT_EQ(db.select("select a from t;", nullptr, nullptr), 2);
  int count = 0;
  EXPECT_EQ(db.select2("select a from t;", nullptr, [&](void*, const TYQ_SQLITE_Names&, const TYQ_SQLITE_Names&) { return ++count > 0; }), 2);
  EXPECT_EQ(count, 2);
  std::string got;
  TYQ_SQL_Ref_obj ref{&got, [](void* u, const TYQ_SQLITE_Names&, const TYQ_SQLITE_Names& v) {
                        *static_cast<std::string*>(u) += std::string(v[0].view()) + ";";
                        return true;
                      }};
  // The empty text is bound as NULL, so "? is null" holds for every row and both come back. Bound
  // as an empty string it would be false, and only the row with b = 'x' would match.
  EXPECT_EQ(db.select3("select a from t where b = ? or ? is null;", ref.userData, ref.cb_func, {ByteString("x"), ByteString("")}), 2);
  EXPECT_EQ(got, "1;2;");
  // A failing select returns 0, just like one without rows, so ErrorCode has to be checked to tell
  // them apart.
  EXPECT_EQ(db.select("select * from nosuch;", nullptr, nullptr), 0);
  EXPECT_EQ(db.ErrorCode(), 1);
  // This path reports SQLite's general text for code 1, while Execsql gives the specific "no such
  // table: nosuch".
  EXPECT_EQ(std::string(db.ErrorText().view()), "SQL logic error");
  // ResetTables leaves t without rows; removeTables then takes the table itself away.
  db.ResetTables({"t"});
  EXPECT_FALSE(db.SelectExists("select 1 from t;"));
  db.removeTables({"t"});
  EXPECT_FALSE(db.TabExists("t"));
}

// A batch whose second statement fails leaves no trace of the first, in both modes.
TEST(SqliteDb, BatchIsAllOrNothing) {
  testing::TempDir dir;
  for (bool scrambled : {false, true}) {
    TYQ_SQLITE_V2_DataBase db{ByteString(dir / (scrambled ? "s.db" : "p.db"))};
    db.setIs_FileEncrypt(scrambled);
    db.setActive(true);
    db.Execsql("create table t(a);");
    // The first insert succeeds before the second fails, so the batch has something to undo, and
    // the result is -1 and not a partial count.
    EXPECT_EQ(db.ExecSql({"insert into t values(1);", "insert into nosuch values(2);", "insert into t values(3);"}), -1);
    // The failed batch must end its own transaction. Left open, it would swallow the statements
    // that follow and make the next BEGIN fail.
    EXPECT_FALSE(db.TransactionOpen());
    EXPECT_EQ(first_value(db, "select count(*) from t"), "0");
    EXPECT_EQ(db.ExecSql({"insert into t values(1);", "insert into t values(2);"}), 2);
    EXPECT_EQ(db.ExecSql({}), 0);
    EXPECT_EQ(first_value(db, "select count(*) from t"), "2");
    db.BeginTransaction();
    EXPECT_TRUE(db.TransactionOpen());
    db.Execsql("insert into t values(9);");
    db.Rollback();
    EXPECT_FALSE(db.TransactionOpen());
    EXPECT_EQ(first_value(db, "select count(*) from t"), "2");
    db.BeginTransaction();
    // Nothing commits this row, so the reopened file has to show the two rows from the batch and
    // not three.
    db.Execsql("insert into t values(9);");
    db.setActive(false);  // closing rolls the open transaction back
    db.setActive(true);
    EXPECT_EQ(first_value(db, "select count(*) from t"), "2");
  }
}

// The page's SQL cannot write files elsewhere: ATTACH and VACUUM INTO a named file fail
// and create nothing; a plain VACUUM runs.
TEST(SqliteDb, AttachAndVacuumIntoAreRefused) {
  testing::TempDir dir;
  TYQ_SQLITE_V2_DataBase db{ByteString(dir / "g.db")};
  db.setActive(true);
  db.Execsql("create table t(a); insert into t values(1);");
  const std::string other = dir / "other.db";
  const std::string copy = dir / "copy.db";
  EXPECT_EQ(db.Execsql("ATTACH '" + other + "' AS o;"), -1);
  EXPECT_EQ(db.Execsql("VACUUM INTO '" + copy + "';"), -1);
  // Neither statement may work from page SQL: detaching a database, or loading a library into the
  // process through an SQL function.
  EXPECT_EQ(db.Execsql("DETACH temp;"), -1);
  EXPECT_EQ(db.Execsql("SELECT load_extension('/nonexistent');"), -1);
  EXPECT_FALSE(std::filesystem::exists(other));
  EXPECT_FALSE(std::filesystem::exists(copy));
  // In SQLite a plain VACUUM attaches a temporary database with an empty name. A guard that
  // refused every attach would break it, so only named files may be turned down.
  EXPECT_GE(db.Execsql("VACUUM;"), 0);
  EXPECT_EQ(first_value(db, "select count(*) from t"), "1");
  // Defensive mode: the schema cannot be written directly.
  EXPECT_EQ(db.Execsql("PRAGMA writable_schema=ON; UPDATE sqlite_master SET sql='x';"), -1);
}

// ---- Key-value table ----

TEST(SqliteKv, PutGetRemoveAndCase) {
  TYQ_KVDB_SQLITE_V2_DB db{ByteString("")};
  // On a closed object a read gives an empty value and a write gives false. Neither raises an
  // error.
  EXPECT_TRUE(db.kv_get("abc").empty());  // closed
  EXPECT_FALSE(db.kv_put("abc", "v", 0));
  db.setActive(true);
  EXPECT_TRUE(db.TabExists("tbl_kvdb_data"));
  // kv_put returns true only when it changed an existing row. False means inserted, but also
  // refused, as with the empty key below, so it is no sign of failure.
  EXPECT_FALSE(db.kv_put("abc", "one", 0));  // inserted
  // Keys are compared without regard to case, so "ABC" finds the row stored as "abc", and the put
  // below updates it instead of adding another.
  EXPECT_EQ(std::string(db.kv_get("ABC").view()), "one");
  EXPECT_TRUE(db.kv_put("ABC", "two", 0));  // updated
  EXPECT_EQ(std::string(db.kv_get("abc").view()), "two");
  EXPECT_FALSE(db.kv_put("", "x", 0));
  EXPECT_TRUE(db.kv_get("").empty());
  EXPECT_TRUE(db.kv_put("abc", "", 0));  // an empty value removes: kv_remove's answer
  EXPECT_TRUE(db.kv_get("abc").empty());
  EXPECT_FALSE(db.kv_remove("abc"));
  for (const char* k : {"abc", "axc", "ac", "abd", "zzz", "a'b"}) db.kv_put(k, "v", 0);
  // "?" stands for exactly one character: "abc" and "axc" go, while "ac" is too short and stays.
  EXPECT_TRUE(db.kv_remove("a?c"));
  EXPECT_TRUE(db.kv_get("abc").empty());
  EXPECT_TRUE(db.kv_get("axc").empty());
  EXPECT_FALSE(db.kv_get("ac").empty());
  // "*" stands for a run of characters of any length, and patterns ignore case as well. This takes
  // "ac", "abd" and "a'b" and leaves "zzz".
  EXPECT_TRUE(db.kv_remove("A*"));
  EXPECT_TRUE(db.kv_get("abd").empty());
  EXPECT_TRUE(db.kv_get("a'b").empty());
  EXPECT_FALSE(db.kv_get("zzz").empty());
  EXPECT_FALSE(db.kv_remove("q*"));
}

TEST(SqliteKv, ValuesKeepEveryByteUnderBothCharsets) {
  // The length 12 is needed because the second byte is NUL: built from the bare literal, the
  // string would end after "a".
  const std::string value("a\0b\xff\xfe\x80\xd6\xd0 end", 12);
  for (bool utf8 : {false, true}) {
    TYQ_KVDB_SQLITE_V2_DB db{ByteString("")};
    db.setIs_charset_utf8(utf8);
    db.setActive(true);
    db.kv_put("k", ByteString(value), 0);
    EXPECT_EQ(std::string(db.kv_get("k").view()), value) << utf8;
    // The value is stored as a blob, so no code page conversion applies to it on the way in or
    // out, whichever charset is set.
    EXPECT_EQ(first_value(db, "select typeof(val) from tbl_kvdb_data"), "blob");
  }
}

TEST(SqliteKv, ExpiryOnTheClockAndPurge) {
  // Replaces the running time, so expiry is tested by moving the clock and not by sleeping.
  testing::ManualClock clock;
  TYQ_KVDB_SQLITE_V2_DB db{ByteString("")};
  db.setActive(true);
  // The last argument is a lifetime in seconds, with 0 meaning no expiry. A step of 1001 ms is
  // therefore just enough to end a lifetime of 1.
  db.kv_put("t", "soon", 1);
  db.kv_put("f", "forever", 0);
  EXPECT_EQ(std::string(db.kv_get("t").view()), "soon");
  clock.advance(1001);
  EXPECT_TRUE(db.kv_get("t").empty());
  EXPECT_EQ(std::string(db.kv_get("f").view()), "forever");
  EXPECT_EQ(first_value(db, "select count(*) from tbl_kvdb_data"), "2");  // kept until the purge
  db.purge_kvdb();
  EXPECT_EQ(first_value(db, "select count(*) from tbl_kvdb_data"), "1");
  db.kv_put("r", "v", 1);
  // The new lifetime of 10 seconds replaces the first one. At 5000 ms the row would long be gone
  // with its original single second.
  EXPECT_TRUE(db.kv_renew("r", 10));
  clock.advance(5000);
  EXPECT_EQ(std::string(db.kv_get("r").view()), "v");
  EXPECT_FALSE(db.kv_renew("absent", 10));
  // An expired row is updated in place by the next put.
  clock.advance(10'000);
  // 15 seconds have now passed, so the row has expired, but it still occupies its key. The put
  // therefore reports an update, and the lifetime 0 makes the value readable again.
  EXPECT_TRUE(db.kv_put("r", "w", 0));
  EXPECT_EQ(std::string(db.kv_get("r").view()), "w");
}

TEST(SqliteKv, Increments) {
  TYQ_KVDB_SQLITE_V2_DB db{ByteString("")};
  db.setActive(true);
  EXPECT_EQ(db.kv_val_inc("n"), 1);
  EXPECT_EQ(db.kv_val_inc("n"), 2);
  db.kv_put("text", "abc", 0);
  // A value that isn't a number counts as 0, so the result is 1 and the old text is lost.
  EXPECT_EQ(db.kv_val_inc("text"), 1);
  // An empty key gives 0 here, whereas kv_json_inc and kv_json_set below answer 1 for an empty
  // key.
  EXPECT_EQ(db.kv_val_inc(""), 0);
  EXPECT_EQ(db.kv_json_inc("j", "hits"), 1);
  EXPECT_EQ(db.kv_json_inc("j", "hits"), 2);
  // The counter is stored as a JSON number, without quotes.
  EXPECT_EQ(std::string(db.kv_get("j").view()), "{\"hits\":2}");
  EXPECT_EQ(db.kv_json_inc("", "hits"), 1);
  EXPECT_EQ(db.kv_json_set("s", "name", "x"), 1);
  // Adds a member to the stored object and keeps "name", as the check below confirms.
  EXPECT_EQ(db.kv_json_set("s", "other", "y\"z"), 1);
  EXPECT_EQ(json_object(db.kv_get("s")), (JsonRow{{"name", "x"}, {"other", "y\"z"}}));
  EXPECT_EQ(db.kv_json_set("", "name", "x"), 1);
}

// The key-value statements are prepared once per connection. They must hold nothing
// between calls (a DROP TABLE right after a get succeeds), follow the table when it is
// dropped and made again in another column order, and belong to one connection: after a
// close and an open the calls work on the new one.
TEST(SqliteKv, CachedStatementsFollowSchemaAndConnection) {
  testing::TempDir dir;
  TYQ_KVDB_SQLITE_V2_DB db{ByteString(dir / "kv.db")};
  db.setActive(true);
  // The first calls cover an insert, an update, a read and a removal by pattern, so those
  // statements have been used before the table is dropped.
  EXPECT_FALSE(db.kv_put("a", "one", 0));
  EXPECT_TRUE(db.kv_put("a", "two", 0));
  EXPECT_EQ(std::string(db.kv_get("A").view()), "two");
  EXPECT_TRUE(db.kv_remove("a*"));
  db.kv_put("b", "bee", 0);
  EXPECT_EQ(std::string(db.kv_get("b").view()), "bee");
  // SQLite refuses to drop a table while a statement is still reading it, so this fails if a call
  // above left its statement without a reset.
  EXPECT_GE(db.Execsql("drop table tbl_kvdb_data;"), 0) << db.ErrorText().view();
  // A missing table looks like a missing key in the result; only ErrorCode and ErrorText show the
  // difference.
  EXPECT_TRUE(db.kv_get("b").empty());
  EXPECT_EQ(db.ErrorCode(), 1);
  EXPECT_NE(std::string(db.ErrorText().view()).find("no such table"), std::string::npos) << db.ErrorText().view();
  EXPECT_FALSE(db.kv_put("b", "x", 0));
  EXPECT_EQ(db.ErrorCode(), 1);
  // The columns come in a new order with an extra one among them, so code that relied on column
  // positions would now read or write the wrong field.
  ASSERT_GE(db.Execsql("create table tbl_kvdb_data(abs_timeout int, val text, extra text, "
                       "id integer PRIMARY KEY AUTOINCREMENT, k varchar(100) COLLATE NOCASE);"
                       "create UNIQUE index file_idx_0 on tbl_kvdb_data(k);"),
            0);
  EXPECT_FALSE(db.kv_put("b", "new", 0));
  EXPECT_EQ(db.ErrorCode(), 0);
  EXPECT_TRUE(db.kv_put("B", "newer", 0));
  EXPECT_EQ(std::string(db.kv_get("b").view()), "newer");
  // An update keeps the key as it was first written: the put with "B" changed the value, but the
  // row is still named "b".
  EXPECT_EQ(first_value(db, "select k || '=' || val from tbl_kvdb_data"), "b=newer");
  // Two rounds, so that statements made after the first reopen go through a close as well. Each
  // round uses a key of its own, and the removal returns true only if the insert really reached
  // the new connection.
  for (int round = 0; round < 2; ++round) {
    db.setActive(false);
    EXPECT_TRUE(db.kv_get("b").empty());  // closed
    db.setActive(true);
    EXPECT_EQ(std::string(db.kv_get("b").view()), "newer") << round;
    EXPECT_FALSE(db.kv_put("c" + std::to_string(round), "see", 0));
    EXPECT_TRUE(db.kv_remove("c" + std::to_string(round)));
  }
  // An in-memory database is new at every open, and so are its statements.
  TYQ_KVDB_SQLITE_V2_DB mem{ByteString("")};
  mem.setActive(true);
  mem.kv_put("m", "v", 0);
  mem.setActive(false);
  mem.setActive(true);
  // The earlier database vanished with its connection, so the key is absent and the next put is an
  // insert again.
  EXPECT_TRUE(mem.kv_get("m").empty());
  EXPECT_FALSE(mem.kv_put("m", "w", 0));
  EXPECT_EQ(std::string(mem.kv_get("m").view()), "w");
}

// Python's own sqlite3 module reads the plain file: the rows and the BLOB values, byte for
// byte.
TEST(SqliteKv, PythonReadsThePlainFile) {
  testing::TempDir dir;
  const std::string path = dir / "kv.db";
  {
    TYQ_KVDB_SQLITE_V2_DB db{ByteString(path)};
    db.setActive(true);
    // Starts with a NUL byte and holds bytes that aren't valid UTF-8, so any treatment as text
    // would show.
    db.kv_put("one", ByteString(std::string("\x00\x01\xfe\xff", 4)), 0);
    db.kv_put("two", "plain text", 0);
  }
  // bytes(v) works for a blob but raises an error for a Python str, so a value stored as text
  // would fail the script as well as the comparison.
  const auto r = testing::run_command(
      {"/usr/bin/python3", "-c",
       "import sqlite3,sys\nc=sqlite3.connect(sys.argv[1])\n"
       "for k,v,t in c.execute('select k,val,typeof(val) from tbl_kvdb_data order by k'): print(k, bytes(v).hex(), t)",
       path});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, "one 0001feff blob\ntwo 706c61696e2074657874 blob\n");
}

}  // namespace yq_sqlite_v2_class_test
}  // namespace qelt
