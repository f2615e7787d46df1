/*
 * Checks TYQ_Inifile through its effect on real files: what the readers return, which bytes a
 * change leaves on disk and with which mode. Several tests open the same file through more than
 * one object, since each object caches the text and looks at the file again only after
 * kRecheckMsec, while a change starts from the file as it is. A ManualClock replaces waiting
 * wherever time matters. Python and crudini serve as independent readers and writers of the
 * format. The last part starts this program again as a child that rewrites one file without end,
 * kills it and checks that the file is whole.
 */
#include "storage/files/yq_inifiles.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "foundation/text/ex_funcs_ini.h"
#include "foundation/text/ex_funcs_num.h"
#include "foundation/text/ex_funcs_param.h"
#include "support/temp_tree.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace qelt {
namespace yq_inifiles_test {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_command;
using testing::TempDir;
using testing::write_file;

// Permission bits without the file type, so the result compares directly with an octal mode. If
// the file cannot be looked at the result is -1, which equals no mode.
int mode_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST(TYQInifileSection, JsonAndParams) {
  TempDir t;
  ASSERT_FALSE(t.path().empty());
  // The first "=" ends the key, so "c,d=e=f" is the key "c,d" with the value "e=f".
  write_file(t / "a.ini", "[one]\na=1\n[odd]\nq\"k=v\"al\nb\\s=x\\y\nc,d=e=f\n[empty]\n");
  TYQ_Inifile f(ByteString(t / "a.ini"));
  EXPECT_EQ(f.ReadSectionAsJson("one").str(), "{\"section\":\"one\",\"a\":\"1\"}");
  EXPECT_EQ(f.ReadSectionAsJson("empty").str(), "{\"section\":\"empty\"}");
  // A missing section reads exactly like an empty one; the caller cannot tell them apart here.
  EXPECT_EQ(f.ReadSectionAsJson("missing").str(), "{\"section\":\"missing\"}");
  EXPECT_EQ(f.ReadSectionAsJson("odd").str(),
            "{\"section\":\"odd\",\"q\\\"k\":\"v\\\"al\",\"b\\\\s\":\"x\\\\y\",\"c,d\":\"e=f\"}");
  EXPECT_EQ(f.ReadSectionAsParams("one").str(), "section=one,a=1");
  // In the params form a comma separates pairs and "=" ends a key, so these are escaped inside
  // names and values, while quotes and backslashes stay as they are. The JSON form above escapes
  // the opposite pair of characters.
  EXPECT_EQ(f.ReadSectionAsParams("odd").str(),
            "section=odd,q\"k=v\"al,b\\s=x\\y,c%2Cd=e%3df");
  EXPECT_EQ(f.ReadSectionAsParams("a,b").str(), "section=a%2Cb");
  EXPECT_EQ(f.ReadSectionValues("odd").str(), "q\"k=v\"al\nb\\s=x\\y\nc,d=e=f\n");
}

// A control byte and a non-ASCII value: what python's json reads back is what was stored.
TEST(TYQInifileSection, JsonParsesInPython) {
  if (!testing::program_on_path("python3")) GTEST_SKIP() << "python3 missing";
  TempDir t;
  ASSERT_FALSE(t.path().empty());
  TYQ_Inifile f(ByteString(t / "c.ini"));
  f.WriteString("s", "tab", "a\tb");
  f.WriteString("s", "ctl", "x\x01y");
  f.WriteString("s", "slash", "a/b\\c\"d");
  // JSON does not allow a raw control byte in a string, so byte 1 has to be written as an escape
  // or the parser refuses the text.
  write_file(t / "out.json", f.ReadSectionAsJson("s").str());
  auto r = run_command({"/usr/bin/python3", "-c",
                        "import json,sys; d=json.load(open(sys.argv[1],'rb'));"
                        "print(sorted(d.items()))",
                        t / "out.json"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // Python prints the values in its own escaped form: \x01 stands for the single byte 1, and the
  // doubled backslash for one backslash.
  EXPECT_EQ(r.output,
            "[('ctl', 'x\\x01y'), ('section', 's'), ('slash', 'a/b\\\\c\"d'), ('tab', 'a\\tb')]\n");
}

TEST(TYQInifileCounters, IncAndDec) {
  TempDir t;
  ASSERT_FALSE(t.path().empty());
  TYQ_Inifile f(ByteString(t / "n.ini"));
  // A missing key counts as 0 and is not taken below it. The 0 is also stored, which the next line
  // shows by not getting its default of -1.
  EXPECT_EQ(f.Dec_key("c", "n"), 0);
  EXPECT_EQ(f.ReadInteger("c", "n", -1), 0);
  EXPECT_EQ(f.inc_Key("c", "n"), 1);
  EXPECT_EQ(f.inc_Key("c", "n"), 2);
  EXPECT_EQ(f.Dec_key("c", "n"), 1);
  EXPECT_EQ(read_file(t / "n.ini").value_or(""), "[c]\nn=1\n");
  // Text that is not wholly a number is not read as 12: ReadInteger falls back to its default, and
  // inc_Key starts from 0, giving 1.
  f.WriteString("c", "bad", "12abc");
  EXPECT_EQ(f.ReadInteger("c", "bad", 7), 7);
  EXPECT_EQ(f.inc_Key("c", "bad"), 1);
  // A leading "$" marks hexadecimal: 1 * 16 + 15 = 31.
  f.WriteString("c", "hex", "$1F");
  EXPECT_EQ(f.ReadInteger("c", "hex", 0), 31);
}

TEST(TYQInifileKv, ExpiryFollowsTheClock) {
  TempDir t;
  ASSERT_FALSE(t.path().empty());
  // Set up before the first kv_put and moved only by advance, so now_datetime below returns the
  // same moment the entries were written at.
  testing::ManualClock clock;
  TYQ_Inifile f(ByteString(t / "kv.ini"));
  f.kv_put("forever", "v0", 0);
  f.kv_put("short", "v1", 1);
  const int64_t now2010 = msec_since_2010(now_datetime());
  // The expiry lies beside the value under the key plus ".at_last", and 0 means that the entry
  // does not expire.
  EXPECT_EQ(f.ReadString("kvdb", "forever.at_last", "").str(), "0");
  EXPECT_EQ(f.ReadString("kvdb", "short.at_last", "").str(), std::to_string(now2010 + 2000));
  EXPECT_EQ(f.kv_get("short").str(), "v1");
  // This lands exactly on the stored moment, which is still valid; one millisecond later the entry
  // reads as empty.
  clock.advance(2000);
  EXPECT_EQ(f.kv_get("short").str(), "v1");
  clock.advance(1);
  EXPECT_EQ(f.kv_get("short").str(), "");
  // The LL keeps the product in 64 bits: 315,360,000,000 milliseconds do not fit into 32.
  clock.advance(10LL * 365 * 86400 * 1000);
  EXPECT_EQ(f.kv_get("forever").str(), "v0");
  EXPECT_EQ(f.kv_get("missing").str(), "");
}

TEST(TYQInifilePassword, RoundTripsAndFileMode) {
  TempDir t;
  ASSERT_FALSE(t.path().empty());
  const std::string path = t / "p.ini";
  {
    // The braces are needed: with round ones around ByteString(path) the line would declare a
    // function taking a parameter named path.
    TYQ_Inifile f{ByteString(path)};
    f.WritePassword("acc", "pw", "s3cret,=#");
    EXPECT_EQ(mode_of(path), 0600);
    const ByteString stored = f.ReadString("acc", "pw", "");
    EXPECT_EQ(stored.view().find("s3cret"), std::string_view::npos);
    // The stored text holds the marker "##," in front of the password. ReadPassWord takes off just
    // that marker, so commas and "#" within the password itself survive.
    EXPECT_EQ(hex_xor_decode(stored.view()).str(), "##,s3cret,=#");
    EXPECT_EQ(f.ReadPassWord("acc", "pw", "def").str(), "s3cret,=#");
    EXPECT_EQ(f.ReadPassWord("acc", "none", "def").str(), "def");
    EXPECT_EQ(f.ReadPassWord("", "pw", "def").str(), "def");
    f.WritePassword("", "pw", "x");  // ignored
    EXPECT_FALSE(f.ValueExists("", "pw"));
  }
  // Scrambled by hand with the prefix "42": each byte XOR 42 in two hex digits.
  write_file(t / "h.ini", "[a]\nk=420909065A5D\n");
  EXPECT_EQ(TYQ_Inifile(ByteString(t / "h.ini")).ReadPassWord("a", "k", "").str(), "pw");

  // A plain password typed into a 0644 file reads back and is then stored scrambled, and
  // the file is no longer readable by others.
  write_file(t / "plain.ini", "; mine\n[a]\nk=hunter2\n");
  ::chmod((t / "plain.ini").c_str(), 0644);
  TYQ_Inifile f(ByteString(t / "plain.ini"));
  // This read also writes: finding a plain value, it rewrites the file before returning, which the
  // checks below look at.
  EXPECT_EQ(f.ReadPassWord("a", "k", "").str(), "hunter2");
  const std::string after = read_file(t / "plain.ini").value_or("");
  EXPECT_EQ(after.find("hunter2"), std::string::npos);
  // The comment line, the section and the key stay in place; only the value behind "k=" has
  // changed.
  EXPECT_EQ(after.rfind("; mine\n[a]\nk=", 0), 0u) << after;
  EXPECT_EQ(mode_of(t / "plain.ini"), 0600);
  EXPECT_EQ(f.ReadPassWord("a", "k", "").str(), "hunter2");
  // A later plain write keeps the restricted mode.
  TYQ_Inifile::ini_writeString(ByteString(t / "plain.ini"), "b", "x", "1");
  EXPECT_EQ(mode_of(t / "plain.ini"), 0600);
}

TEST(TYQInifileFile, KeepsUnknownLinesAndSeesOtherWriters) {
  TempDir t;
  ASSERT_FALSE(t.path().empty());
  const std::string path = t / "k.ini";
  write_file(path, "# head\r\n[S]\r\nKey=1\r\nnot a pair\r\n\r\n[T]\r\nx=2\r\n");
  ::chmod(path.c_str(), 0640);
  // As long as the clock stands still, no object looks at the file again merely to read, so the
  // test decides when b notices the change.
  testing::ManualClock clock;
  std::shared_ptr<TYQ_Inifile> a = TYQ_Inifile::OpenReadWrite(ByteString(path));
  std::shared_ptr<YQ_inifile> b = TYQ_Inifile::OpenReadWrite(ByteString(path));
  EXPECT_EQ(a->ReadInteger("s", "KEY", 0), 1);  // names ignore ASCII case
  // The value is replaced on its existing line: the key keeps the spelling "Key" and the line
  // keeps its CR LF, although the call names it "key".
  a->WriteInteger("s", "key", 5);
  EXPECT_EQ(read_file(path).value_or(""),
            "# head\r\n[S]\r\nKey=5\r\nnot a pair\r\n\r\n[T]\r\nx=2\r\n");
  EXPECT_EQ(mode_of(path), 0640);
  EXPECT_EQ(b->ReadInteger("S", "key", 0), 1);  // b looked at the file less than a second ago
  clock.advance(TYQ_Inifile::kRecheckMsec);
  EXPECT_EQ(b->ReadInteger("S", "key", 0), 5);
  // A change starts from the file as it is: neither object loses the other's change.
  a->WriteString("T", "z", "4");
  // The clock has not moved since the last check, so b can keep z only by reading the file again
  // before it changes it; the same holds for a and y on the next line. New keys go to the end of
  // their section.
  b->WriteString("T", "y", "3");
  a->WriteString("T", "w", "5");
  EXPECT_EQ(read_file(path).value_or(""),
            "# head\r\n[S]\r\nKey=5\r\nnot a pair\r\n\r\n[T]\r\nx=2\r\nz=4\r\ny=3\r\nw=5\r\n");
  auto other = TYQ_Inifile::OpenReadWrite(ByteString(path));
  // Each increment starts from the number on disk, so two objects counting in turn give 1, 2, 3
  // without a repeat.
  EXPECT_EQ(a->inc_Key("c", "n"), 1);
  EXPECT_EQ(other->inc_Key("c", "n"), 2);
  EXPECT_EQ(a->inc_Key("c", "n"), 3);
  // An empty section and an empty file name are refused with false.
  EXPECT_FALSE(TYQ_Inifile::ini_delKey(ByteString(path), "", "x"));
  EXPECT_FALSE(TYQ_Inifile::ini_delKey(ByteString(), "T", "x"));
  EXPECT_TRUE(TYQ_Inifile::ini_delKey(ByteString(path), "T", "x"));
  clock.advance(TYQ_Inifile::kRecheckMsec);
  EXPECT_EQ(a->ReadString("T", "x", "gone").str(), "gone");
  EXPECT_TRUE(TYQ_Inifile::ini_writeInteger(ByteString(t / "new.ini"), "n", "i", -3));
  EXPECT_EQ(read_file(t / "new.ini").value_or(""), "[n]\ni=-3\n");
  // No temporary files are left behind.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(t.path())) ++entries;
  // k.ini and new.ini.
  EXPECT_EQ(entries, 2u);
}

TEST(TYQInifileFile, UnwritableFolderRaisesAndKeepsTheFile) {
  TempDir t;
  ASSERT_FALSE(t.path().empty());
  write_file(t / "ro/x.ini", "[a]\nb=1\n");
  // Root writes into a read-only folder, so for root the folder is made immutable.
  const bool root = ::geteuid() == 0;
  // Lifts the lock before t is destroyed. It exists before the lock is set, so skipping or failing
  // below goes through it as well.
  struct Unlock {
    std::string dir;
    bool root;
    ~Unlock() {
      if (root)
        run_command({"chattr", "-i", dir});
      else
        ::chmod(dir.c_str(), 0700);
    }
  } unlock{t / "ro", root};
  if (root) {
    auto r = run_command({"chattr", "+i", t / "ro"});
    if (r.exit_code != 0) GTEST_SKIP() << "no immutable folders here: " << r.output;
  } else {
    // The folder is locked, not x.ini: the change must fail because a rewrite has to alter entries
    // of the folder, and it must do so before the old file is touched.
    ASSERT_EQ(::chmod((t / "ro").c_str(), 0500), 0);
  }
  TYQ_Inifile f(ByteString(t / "ro/x.ini"));
  EXPECT_THROW(f.WriteString("a", "b", "2"), std::system_error);
  EXPECT_EQ(read_file(t / "ro/x.ini").value_or(""), "[a]\nb=1\n");
  // The object does not keep the failed change in memory either; it still answers with what is on
  // disk.
  EXPECT_EQ(f.ReadString("a", "b", "").str(), "1");
}

// ---- other readers and writers of the format ----

TEST(TYQInifileCross, PythonAndCrudiniReadOurs) {
  if (!testing::program_on_path("python3") || !testing::program_on_path("crudini"))
    GTEST_SKIP() << "python3 or crudini missing";
  TempDir t;
  ASSERT_FALSE(t.path().empty());
  const std::string path = t / "ours.ini";
  TYQ_Inifile f{ByteString(path)};
  f.WriteString("net", "host", "example.test");
  f.WriteInteger("net", "port", 8080);
  f.WriteString("ui", "title", "a b c");
  f.kv_put("tok", "abc", 0);
  // Interpolation is turned off so that python returns the values as they stand, without giving
  // "%" a meaning.
  auto py = run_command({"/usr/bin/python3", "-c",
                         "import configparser,sys; c=configparser.ConfigParser(interpolation=None);"
                         "c.read(sys.argv[1]);"
                         "print(c['net']['host'], c['net'].getint('port'), c['ui']['title'],"
                         " c['kvdb']['tok'], c['kvdb']['tok.at_last'])",
                         path});
  EXPECT_EQ(py.exit_code, 0) << py.output;
  EXPECT_EQ(py.output, "example.test 8080 a b c abc 0\n");
  auto cr = run_command({"crudini", "--get", path, "ui", "title"});
  EXPECT_EQ(cr.exit_code, 0) << cr.output;
  EXPECT_EQ(cr.output, "a b c\n");
}

TEST(TYQInifileCross, WeReadTheirs) {
  if (!testing::program_on_path("python3") || !testing::program_on_path("crudini"))
    GTEST_SKIP() << "python3 or crudini missing";
  TempDir t;
  ASSERT_FALSE(t.path().empty());
  const std::string path = t / "theirs.ini";
  // ConfigParser writes its keys in lower case and puts spaces around "=", so reading these values
  // back also shows that the spaces are trimmed.
  auto py = run_command({"/usr/bin/python3", "-c",
                         "import configparser,sys; c=configparser.ConfigParser();"
                         "c['Main']={'Name':'some value','Count':'42'};"
                         "c['Other']={'k':'v=w'};"
                         "c.write(open(sys.argv[1],'w'))",
                         path});
  ASSERT_EQ(py.exit_code, 0) << py.output;
  ASSERT_EQ(run_command({"crudini", "--set", path, "Added", "flag", "on"}).exit_code, 0);
  TYQ_Inifile f{ByteString(path)};
  EXPECT_EQ(f.ReadString("main", "name", "").str(), "some value");
  EXPECT_EQ(f.ReadInteger("Main", "count", 0), 42);
  EXPECT_EQ(f.ReadString("Other", "k", "").str(), "v=w");
  EXPECT_EQ(f.ReadString("Added", "flag", "").str(), "on");
  // Our change leaves their lines alone, and they still read the file.
  f.WriteString("Main", "count", "43");
  auto back = run_command({"crudini", "--get", path, "Main", "count"});
  EXPECT_EQ(back.output, "43\n");
  auto name = run_command({"crudini", "--get", path, "Main", "name"});
  EXPECT_EQ(name.output, "some value\n");
}

// ---- a writer killed at random moments ----

constexpr const char* kCrashEnv = "QELT_INI_CRASH_CHILD_FILE";

// The padding a rewrite with counter n carries: the file is whole when they agree.
std::string crash_pad(int64_t n) { return std::string(static_cast<size_t>(n % 4096) + 1, 'a' + n % 26); }

// Parses the file afresh on each call instead of going through a TYQ_Inifile, whose cached text
// would delay sight of the child's progress. A missing file or key counts as 0.
int64_t crash_counter(const std::string& path) {
  return text_to_int_fast(TIni_Text(read_file(path).value_or("")).ReadString("w", "n", "0").view());
}

// Not a test of its own: the body of the child that CrashLeavesOldOrNewFile starts and kills.
TEST(TYQInifileCrashChild, RewriteLoop) {
  // Without the variable the test skips itself; in an ordinary run of all tests the loop below
  // would never return.
  const char* file = std::getenv(kCrashEnv);
  if (!file) GTEST_SKIP() << "runs only as the child of TYQInifileCrash";
  TYQ_Inifile f{ByteString(std::string(file))};
  // There is no end condition, the parent's kill stops it. Starting at the stored counter plus 1
  // lets each round carry on from the file the last one left.
  for (int64_t n = f.ReadInteger("w", "n", 0) + 1;; ++n) {
    // Two separate rewrites, the pad first. The parent's check relies on this order: between them
    // the file holds the pad of n beside the counter n - 1.
    f.WriteString("w", "pad", crash_pad(n));
    f.WriteInteger("w", "n", static_cast<int32_t>(n));
  }
}

TEST(TYQInifileCrash, CrashLeavesOldOrNewFile) {
  TempDir t;
  ASSERT_FALSE(t.path().empty());
  const std::string path = t / "crash.ini";
  write_file(path, "; kept\n[w]\nn=0\npad=" + crash_pad(0) + "\n");
  std::mt19937 rng(std::random_device{}());
  // Set before the child starts, which inherits the environment and finds the file to work on
  // there.
  testing::ScopedEnv env(kCrashEnv, path.c_str());
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const int64_t start = crash_counter(path);
    // The child has to move the counter on by 1 to 40 before the kill, so it is known to be
    // writing by then.
    const int64_t target = start + 1 + static_cast<int64_t>(rng() % 40);
    // /proc/self/exe is this same test program; the filter makes the new process run nothing but
    // the rewrite loop.
    testing::Child child({"/proc/self/exe", "--gtest_filter=TYQInifileCrashChild.RewriteLoop"});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(testing::wait_for([&] { return crash_counter(path) >= target; }));
    // A few microseconds more, so the kill lands anywhere inside a rewrite.
    for (uint32_t spin = rng() % 200000; spin > 0; --spin) std::atomic_signal_fence(std::memory_order_seq_cst);
    ::kill(child.pid(), SIGKILL);
    // Waits until the child is gone, so nothing can change the file while it is checked.
    child.wait();
    const std::string text = read_file(path).value_or("");
    TIni_Text ini(text);
    const int64_t n = text_to_int_fast(ini.ReadString("w", "n", "").view());
    // Neighbouring counters always differ in their pad. Killed between the two writes with n at 5,
    // the file holds crash_pad(6), seven times "g"; otherwise it holds crash_pad(5), six times
    // "f". A mixed or shortened pad matches neither.
    const std::string pad = ini.ReadString("w", "pad", "").str();
    // The pad is written before the counter: a whole file holds pad(n) or pad(n + 1).
    EXPECT_TRUE(pad == crash_pad(n) || pad == crash_pad(n + 1)) << n << " " << pad.size();
    EXPECT_EQ(text.rfind("; kept\n[w]\n", 0), 0u);
    EXPECT_EQ(text.back(), '\n');
    // The next round would start from the damaged file and only repeat the failure.
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace yq_inifiles_test
}  // namespace qelt
