// The SQL functions on a bare connection: results checked against Python's own date,
// digest and Base64 libraries (this file also runs under TZ=UTC, Asia/Shanghai and
// America/New_York), their side effects (one UDP datagram, a file write confined to its
// root folder) and their behaviour on arguments of every type.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>

#include "foundation/process/ex_funcs_process.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/system/posix_io.h"
#include "storage/sqlite/yq_sqlite_v2_funcs.h"
#include "support/scope_exit.h"
#include "support/temp_tree.h"
#include "support/test_clock.h"

namespace qelt {
namespace yq_sqlite_v2_funcs_test {

// Plain fields, so a test can change the settings between two statements. The functions ask the
// host while they run, so it has to outlive the connection; the tests declare it before the FuncDb
// for that reason.
struct FuncHost : ISqlite_DB_Host {
  bool utf8 = false;
  uint32_t key = 0;
  ByteString root;
  bool is_charset_utf8() const noexcept override { return utf8; }
  uint32_t FileEncrypt_key() const noexcept override { return key; }
  ByteString files_root() const override { return root; }
};

// An in-memory connection with the functions registered.
class FuncDb {
 public:
  // Registration can't be asserted inside a constructor, so its result is kept for register_rc().
  // -1 would mean it never ran.
  explicit FuncDb(FuncHost* host) {
    sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    rc_ = register_sqlite_udfs(db_, host);
  }
  // sqlite3_close refuses to close while statements are unfinished, which is why eval and type_of
  // finalize theirs before returning.
  ~FuncDb() { sqlite3_close(db_); }
  // A copy would close the same connection a second time.
  FuncDb(const FuncDb&) = delete;
  FuncDb& operator=(const FuncDb&) = delete;
  int register_rc() const { return rc_; }
  sqlite3* db() const { return db_; }

  // The first column of "SELECT <expr>": its text, "<NULL>", or "<ERR:message>".
  std::string eval(const std::string& expr) {
    sqlite3_stmt* st = nullptr;
    const std::string sql = "SELECT " + expr;
    // When preparation fails, SQLite leaves the statement null, so returning without a finalize
    // loses nothing.
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      return "<ERR:" + std::string(sqlite3_errmsg(db_)) + ">";
    }
    std::string out;
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      if (sqlite3_column_type(st, 0) == SQLITE_NULL) {
        out = "<NULL>";
      } else {
        const char* p = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        // The length is asked for after the text, so it belongs to the converted form. Using it
        // instead of a terminator keeps any NUL inside the result visible.
        out.assign(p, static_cast<size_t>(sqlite3_column_bytes(st, 0)));
      }
    } else {
      // An error raised by a function while it runs appears at the step, not at the preparation.
      // The message is taken before another call can replace it.
      out = "<ERR:" + std::string(sqlite3_errmsg(db_)) + ">";
    }
    sqlite3_finalize(st);
    return out;
  }
  // Gives the SQLite type code of the first column, or -1 if there is no row. A failed preparation
  // ends there too, since stepping a null statement returns an error code.
  int type_of(const std::string& expr) {
    sqlite3_stmt* st = nullptr;
    const std::string sql = "SELECT " + expr;
    sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr);
    const int t = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_type(st, 0) : -1;
    sqlite3_finalize(st);
    return t;
  }

 private:
  sqlite3* db_ = nullptr;
  int rc_ = -1;
};

// Runs the Python script with the test's own clock value, so both sides compute for the same
// instant. Each output line is a name, a tab and a value. A failed run gives an empty map, which
// the caller must check, because looking up a missing name would quietly yield an empty text.
std::map<std::string, std::string> python_expectations(int64_t clock_ms) {
  const char* src = std::getenv("QELT_SOURCE_DIR");
  const std::string script = std::string(src && *src ? src : ".") + "/tests/storage/data/sqlite_funcs_peer.py";
  const testing::CommandResult r = testing::run_command({"/usr/bin/python3", script, std::to_string(clock_ms)}, false);
  std::map<std::string, std::string> m;
  if (r.exit_code != 0) return m;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first tab only, so a value may itself contain tabs.
    const size_t tab = line.find('\t');
    if (tab != std::string::npos) m[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return m;
}

TEST(SqliteFuncs, RegistersTheTwentyFiveInOrder) {
  const auto t = sqlite_udf_table();
  // Has to stop the test on a mismatch, because the loop below indexes two fixed arrays by this
  // size.
  ASSERT_EQ(t.size(), 25u);
  const char* names[] = {"unix_time", "now", "from_unixtime", "UNIX_TIMESTAMP", "date_add", "year", "month",
                         "day", "hour", "minute", "second", "md5", "sha1", "sha2", "getRcode", "to_base64",
                         "from_base64", "json_get", "json_get_int", "send_host", "concat", "str2file",
                         "part_path", "part_filename", "part_fileext"};
  // As in SQLite's own registration call, -1 accepts any number of arguments; such a function has
  // to check the number itself.
  const int argcs[] = {-1, 0, -1, -1, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, -1, 1, 2, 2, 2, -1, 2, 1, 1, 1};
  for (size_t i = 0; i < t.size(); ++i) {
    EXPECT_STREQ(t[i].name, names[i]);
    EXPECT_EQ(t[i].argc, argcs[i]) << names[i];
  }
  FuncHost host;
  FuncDb db(&host);
  EXPECT_EQ(db.register_rc(), SQLITE_OK);
}

// Every result that depends on the zone, digest or encoding, against Python in the zone
// this process runs in.
TEST(SqliteFuncs, ResultsMatchPythonInThisZone) {
  testing::ManualClock clock(1'700'000'123'456);
  auto py = python_expectations(clock.get());
  ASSERT_FALSE(py.empty()) << "python3 peer failed";
  // Checked first because a different zone offset would make the local-time cases below fail
  // without showing why.
  ASSERT_EQ(std::to_string(os_info.tz_msec), py["offset_ms"]) << "zone offset differs from Python's";
  FuncHost host;
  FuncDb db(&host);
  const std::string han = "'\xe4\xb8\xad\xe6\x96\x87\xe7\xbc\x96\xe7\xa0\x81'";
  struct Case {
    std::string expr;
    std::string want;
  };
  // Some rules are easy to miss. unix_time with two arguments falls back to the clock, and a text
  // of digits counts as milliseconds. The part functions such as year give -1 for a real, NULL, a
  // blob or a text that is no date. Adding one month to 31 January 2024 stops at 29 February, and
  // 03:04:05 minus four hours is 23:04:05 on the day before. For to_base64, mode 1 encodes UTF-8,
  // mode 2 code page 936, and mode 3 follows the database.
  const Case cases[] = {
      {"unix_time()", py["clock"]},
      {"unix_time('now')", py["clock"]},
      {"unix_time('now()')", py["clock"]},
      {"UNIX_TIMESTAMP()", py["clock"]},
      {"unix_time(1, 2)", py["clock"]},
      {"now()", py["now"]},
      {"from_unixtime()", py["now"]},
      {"unix_time('2024-01-02 03:04:05')", py["dt_ms"]},
      {"UNIX_TIMESTAMP('2024-01-02 03:04:05')", py["dt_ms"]},
      {"unix_time('abc')", "0"},
      {"unix_time('12345')", "12345"},
      {"from_unixtime(0)", py["from0"]},
      {"from_unixtime(" + py["dt_ms"] + ")", "2024-01-02 03:04:05"},
      {"year(0)", py["year0"]},
      {"year(1.5)", "-1"},
      {"year('abc')", "-1"},
      {"year(NULL)", "-1"},
      {"year(x'00')", "-1"},
      {"month(1704164645123)", py["month_t"]},
      {"day(1704164645123)", py["day_t"]},
      {"hour(1704164645123)", py["hour_t"]},
      {"minute(1704164645123)", py["minute_t"]},
      {"second(1704164645123)", py["second_t"]},
      {"year('2024-01-02 03:04:05')", "2024"},
      {"hour('2024-01-02 03:04:05')", "3"},
      {"second('2024-01-02')", "0"},
      {"date_add('2024-01-31 10:00:00', 'm', 1)", "2024-02-29 10:00:00"},
      {"date_add('2024-01-02 03:04:05', 'hour', -4)", "2024-01-01 23:04:05"},
      {"date_add('nodate', 'd', 1)", ""},
      {"md5('')", py["md5_empty"]},
      {"md5(" + han + ")", py["md5_han"]},
      {"sha1(" + han + ")", py["sha1_han"]},
      {"sha2(" + han + ")", py["sha2_han"]},
      {"sha2('abc')", py["sha2_abc"]},
      {"to_base64('abc')", py["b64_abc"]},
      {"to_base64('abc', 1)", py["b64_abc"]},
      {"to_base64('abc', 2)", py["b64_abc"]},
      {"to_base64(" + han + ", 1)", py["b64_han_utf8"]},
      {"to_base64(" + han + ", 2)", py["b64_han_gbk"]},
      {"to_base64(" + han + ", 3)", py["b64_han_gbk"]},  // the database works in 936
      {"to_base64(" + han + ")", py["b64_han_gbk"]},
      {"to_base64()", "<NULL>"},
      {"to_base64('a', 1, 2)", "<NULL>"},
      {"from_base64('" + py["b64_han_gbk"] + "')", "\xd6\xd0\xce\xc4\xb1\xe0\xc2\xeb"},
      {"from_base64('YQBi')", "a"},  // "a", NUL, "b": cut at the NUL
      {"json_get('{\"Name\":\"x y\",\"n\":12}', 'name')", "x y"},
      {"json_get('{\"a\":1}', 'zz')", ""},
      {"json_get_int('{\"Name\":\"x\",\"n\":12}', 'N')", "12"},
      {"json_get_int('{\"n\":\"abc\"}', 'q')", "0"},
      {"concat('a', NULL, 3, 'b')", "a3b"},
      {"concat()", ""},
      {"part_filename('a/b/c.txt')", "c.txt"},
      {"part_filename('abc')", "abc"},
      {"part_fileext('a/b/c.txt')", ".txt"},
      {"part_fileext('a.b/c')", ""},
      {"part_fileext('x.ABC')", ".ABC"},
      {"part_path('a\\b')", "a/b/"},
      {"part_path('a//b/')", "a/b/"},
      {"part_path('')", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(db.eval(c.expr), c.want) << c.expr;
  // eval turns everything into text, so the types are checked separately: times and date parts
  // must be integers, or SQL would compare them as strings.
  EXPECT_EQ(db.type_of("unix_time()"), SQLITE_INTEGER);
  EXPECT_EQ(db.type_of("year(0)"), SQLITE_INTEGER);
  EXPECT_EQ(db.type_of("now()"), SQLITE_TEXT);
  host.utf8 = true;  // mode 3 and the one-argument form follow the database
  EXPECT_EQ(db.eval("to_base64(" + han + ", 3)"), py["b64_han_utf8"]);
  EXPECT_EQ(db.eval("to_base64(" + han + ")"), py["b64_han_utf8"]);
  EXPECT_EQ(db.eval("to_base64(" + han + ", 2)"), py["b64_han_gbk"]);
}

// unix_time reads the stored date form on a path of its own: it must agree with the
// general date reading for every text, valid or not.
TEST(SqliteFuncs, UnixTimeAgreesWithTheGeneralDateReading) {
  testing::ManualClock clock;  // texts the general reading takes as "now" give one value
  FuncHost host;
  FuncDb db(&host);
  // A fixed seed repeats the same texts on every run, so a failure can be reproduced.
  std::mt19937 rng(11);
  // Edges picked by hand: first and last year, a leap day and the same day in a common year,
  // values one past their range, a time before 1970, and near misses of the stored form with a
  // "T", a missing digit or a leading space.
  std::vector<std::string> texts = {"0001-01-01 00:00:00", "9999-12-31 23:59:59", "2024-02-29 12:00:00",
                                    "2023-02-29 12:00:00", "2024-13-01 00:00:00", "2024-01-01 24:00:00",
                                    "2024-01-01 23:60:00", "0000-01-01 00:00:00", "1969-12-31 23:59:59",
                                    "2024-01-01T10:00:00", "2024-1-01 10:00:00", " 2024-01-01 10:00:00"};
  for (int i = 0; i < 3000; ++i) {
    char b[32];
    // Each range reaches just outside what is valid, such as months 0 to 13, days 0 to 32 and
    // hours 0 to 24, so the 3000 texts mix good and bad dates of the same 19-character shape.
    std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(rng() % 10000),
                  static_cast<int>(rng() % 14), static_cast<int>(rng() % 33), static_cast<int>(rng() % 25),
                  static_cast<int>(rng() % 61), static_cast<int>(rng() % 61));
    texts.push_back(b);
  }
  for (const std::string& t : texts) {
    EXPECT_EQ(db.eval("unix_time('" + t + "')"), std::to_string(text_to_msec(t))) << t;
  }
}

TEST(SqliteFuncs, GetRcodeGivesDigitsWithANonZeroFirst) {
  FuncHost host;
  FuncDb db(&host);
  const std::regex one("[1-9]"), six("[1-9][0-9]{5}");
  for (int i = 0; i < 50; ++i) {
    // Zero, a negative number and a text that is no number all give a single digit.
    EXPECT_TRUE(std::regex_match(db.eval("getRcode(0)"), one));
    EXPECT_TRUE(std::regex_match(db.eval("getRcode(-3)"), one));
    EXPECT_TRUE(std::regex_match(db.eval("getRcode('x')"), one));
    EXPECT_TRUE(std::regex_match(db.eval("getRcode(6)"), six));
  }
  // A length beyond SQLite's limit is refused before anything is allocated.
  EXPECT_EQ(db.eval("getRcode(1000000000000)").substr(0, 5), "<ERR:");
  // Lowers the limit of this connection so that the exact boundary can be tried cheaply: 1000
  // characters pass and 1001 are refused.
  sqlite3_limit(db.db(), SQLITE_LIMIT_LENGTH, 1000);
  EXPECT_EQ(db.eval("length(getRcode(1000))"), "1000");
  EXPECT_EQ(db.eval("getRcode(1001)").substr(0, 5), "<ERR:");
  // Each part fits the limit, but together they make 1200 characters, so the check has to cover
  // the result and not only the arguments.
  EXPECT_EQ(db.eval("concat(getRcode(600), getRcode(600))").substr(0, 5), "<ERR:");
  // Base64 turns every 3 bytes into 4 characters, so 900 bytes grow to 1200 and pass the limit
  // although the input doesn't.
  EXPECT_EQ(db.eval("to_base64(getRcode(900), 1)").substr(0, 5), "<ERR:");
}

// Each function with arguments of every type and extreme values: a result or an SQL error
// (too big), never a crash or a sanitizer report.
TEST(SqliteFuncs, AnyArgumentTypeGivesAResult) {
  testing::TempDir dir;
  FuncHost host;
  host.root = ByteString(dir / "files");
  FuncDb db(&host);
  const char* values[] = {"NULL", "0", "-1", "1.5", "-1e308", "9223372036854775807", "-9223372036854775808",
                          "''", "'abc'", "x''", "x'00ff80'", "'\xff\xfe'", "'2024-13-45 99:99:99'",
                          "'9999-12-31 23:59:59'", "'0001-01-01'", "'{\"a\":'", "'127.0.0.1:'", "'..'"};
  for (const TYQ_Sqlite_UDF& f : sqlite_udf_table()) {
    // Functions that take any number of arguments are tried with three.
    const int argc = f.argc < 0 ? 3 : f.argc;
    // These two act outside the database, by writing a file and by sending a datagram, so they
    // have tests of their own.
    if (std::string(f.name) == "str2file" || std::string(f.name) == "send_host") continue;
    for (const char* v : values) {
      std::string args;
      for (int i = 0; i < argc; ++i) args += (i ? ", " : "") + std::string(v);
      const std::string r = db.eval(std::string(f.name) + "(" + args + ")");
      // Accepts any result, and of the errors only "too big". Any other SQL error fails the test
      // and names the function and its arguments.
      EXPECT_TRUE(r.rfind("<ERR:", 0) != 0 || r.find("too big") != std::string::npos) << f.name << "(" << args << "): " << r;
    }
  }
  // Times and sums beyond what a date can hold give empty text, or -1 for a date part, instead of
  // wrapping round to some other date.
  EXPECT_EQ(db.eval("from_unixtime(9223372036854775807)"), "");
  EXPECT_EQ(db.eval("year(-9223372036854775808)"), "-1");
  EXPECT_EQ(db.eval("date_add('2024-01-01 00:00:00', 'y', 9223372036854775807)"), "");
}

TEST(SqliteFuncs, SendHostSendsOneDatagramAndNothingForEmptyText) {
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(s);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the zeroed address is 0, so the system picks a free one, and getsockname below
  // tells which. A fixed port could already be in use.
  ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string addr = "'127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "'";
  FuncHost host;
  FuncDb db(&host);
  // The result is the length of the text. Empty text and NULL give 0.
  EXPECT_EQ(db.eval("send_host(" + addr + ", '')"), "0");
  EXPECT_EQ(db.eval("send_host(" + addr + ", NULL)"), "0");
  EXPECT_EQ(db.eval("send_host(" + addr + ", 'hi')"), "2");
  // The result is 2 although the host isn't an address, so this number doesn't prove that anything
  // was sent.
  EXPECT_EQ(db.eval("send_host('localhost:1', 'xy')"), "2");  // no look-up, no error
  auto recv_one = [&](std::string& out) {
    pollfd p{s.get(), POLLIN, 0};
    // Waits at most ten seconds, so a datagram that never arrives fails the test instead of
    // hanging it.
    if (poll_retry(&p, 1, 10'000) != 1) return false;
    char buf[64];
    const ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
    if (n < 0) return false;
    out.assign(buf, static_cast<size_t>(n));
    return true;
  };
  std::string got;
  ASSERT_TRUE(recv_one(got));
  EXPECT_EQ(got, "hi");  // the empty texts sent nothing before it
  EXPECT_EQ(db.eval("send_host(" + addr + ", 'end')"), "3");
  ASSERT_TRUE(recv_one(got));
  EXPECT_EQ(got, "end");
}

// str2file writes only below its root: ".." and absolute names elsewhere, NULs and links
// (a planted file link, a folder link) change nothing; the result is the text's length.
TEST(SqliteFuncs, Str2FileStaysInsideItsRoot) {
  testing::TempDir dir;
  const std::string root = dir / "files";
  const std::string outside = dir / "outside.txt";
  // This file and the one below serve as markers: any write that leaves the root would change
  // their "keep".
  testing::write_file(outside, "keep");
  testing::write_file(dir / "elsewhere/x.txt", "keep");
  FuncHost host;
  host.root = ByteString(root);
  FuncDb db(&host);
  EXPECT_EQ(db.eval("str2file('hello', 'a.txt')"), "5");
  EXPECT_EQ(testing::read_file(root + "/a.txt").value_or("?"), "hello");
  // A second write replaces the content and doesn't append to it.
  EXPECT_EQ(db.eval("str2file('again', 'a.txt')"), "5");
  EXPECT_EQ(testing::read_file(root + "/a.txt").value_or("?"), "again");
  std::filesystem::create_directories(root + "/sub");
  // "./" and the doubled slash are accepted, as long as the path stays below the root and its
  // folder exists.
  EXPECT_EQ(db.eval("str2file('in sub', './sub//b.txt')"), "6");
  EXPECT_EQ(testing::read_file(root + "/sub/b.txt").value_or("?"), "in sub");
  // An absolute name is allowed when it lies below the root.
  EXPECT_EQ(db.eval("str2file('abs', '" + root + "/c.txt')"), "3");
  EXPECT_EQ(testing::read_file(root + "/c.txt").value_or("?"), "abs");
  std::filesystem::create_symlink(outside, root + "/link.txt");
  std::filesystem::create_directory_symlink(dir / "elsewhere", root + "/ldir");
  // Covers climbing out directly and through a subfolder, a link to a file, a path through a
  // linked folder, a missing folder, a name that is itself a folder, and an absolute path
  // elsewhere.
  const char* refused[] = {"../outside.txt", "sub/../../outside.txt", "link.txt", "ldir/x.txt",
                           "nosuchdir/x.txt", "sub", "/etc/x.txt"};
  for (const char* name : refused) {
    // A refused write still returns 3, the length of 'bad', so SQL can't see the refusal. Only the
    // file checks below show it.
    EXPECT_EQ(db.eval(std::string("str2file('bad', '") + name + "')"), "3") << name;
  }
  EXPECT_EQ(db.eval("str2file('bad', '" + outside + "')"), "3");
  // The name holds a NUL after the "n". If it were cut there, a file called "n" would appear in
  // the root, which is checked further down.
  EXPECT_EQ(db.eval("str2file('bad', 'n' || char(0) || 'ul')"), "3");
  EXPECT_EQ(db.eval("str2file('bad', '')"), "3");
  EXPECT_EQ(testing::read_file(outside).value_or("?"), "keep");
  EXPECT_EQ(testing::read_file(dir / "elsewhere/x.txt").value_or("?"), "keep");
  // The link must still be a link: replacing it with a regular file would leave the outside file
  // intact but still count as a write.
  EXPECT_TRUE(std::filesystem::is_symlink(root + "/link.txt"));
  EXPECT_FALSE(std::filesystem::exists(root + "/n"));
  EXPECT_FALSE(std::filesystem::exists(dir / "nosuchdir"));
  // Nothing else appeared in the root (no temporary files left behind).
  int entries = 0;
  // Counts what is directly inside the root; b.txt lies in sub and isn't counted.
  for (const auto& e : std::filesystem::directory_iterator(root)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 5);  // a.txt, c.txt, sub, link.txt, ldir
  // Without a root nothing is written at all.
  FuncHost rootless;
  // Its host has an empty root. A relative name must not fall back to the working directory of the
  // process, while the result is still the length of the text.
  FuncDb db2(&rootless);
  EXPECT_EQ(db2.eval("str2file('x', 'rootless.txt')"), "1");
  EXPECT_FALSE(std::filesystem::exists("rootless.txt"));
}

}  // namespace yq_sqlite_v2_funcs_test
}  // namespace qelt
