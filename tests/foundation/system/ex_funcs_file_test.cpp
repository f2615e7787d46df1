#include "foundation/system/ex_funcs_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <stdexcept>

#include "foundation/digest/yq_encoder_md5.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/system/posix_io.h"
#include "foundation/text/ex_funcs_ini.h"
#include "foundation/text/yq_encoder_utf8.h"
#include "support/small_fs.h"
#include "support/temp_tree.h"

namespace qelt {
namespace ex_funcs_file_test {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_command;
using testing::TempDir;
using testing::write_file;

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> r;
  for (const auto& e : fs::directory_iterator(dir)) r.insert(e.path().filename().string());
  return r;
}

// First field of a command's output (a digest from md5sum).
std::string shell_digest(const std::string& script) {
  auto r = run_command({"sh", "-c", script});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  return r.output.substr(0, r.output.find(' '));
}

TEST(WholeFiles, MissingEmptySmallAndFolder) {
  TempDir t;
  write_file(t / "empty", "");
  write_file(t / "three", std::string("\xFF\0a", 3));
  EXPECT_EQ(file_to_text(ByteString(t / "missing")), "");
  EXPECT_EQ(file_to_text(ByteString(t / "empty")), "");
  EXPECT_EQ(file_to_text(ByteString(t / "three")).str(), std::string("\xFF\0a", 3));
  EXPECT_EQ(file_to_text(ByteString(t.path())), "");
  EXPECT_EQ(file_to_bytes(ByteString(t / "three")), (TBytes{0xFF, 0x00, 'a'}));
  EXPECT_TRUE(file_to_bytes(ByteString(t / "missing")).empty());
  // Through a symbolic link, the target's bytes.
  fs::create_symlink(t / "three", t / "link");
  EXPECT_EQ(file_to_text(ByteString(t / "link")).size(), 3u);
}

TEST(WholeFiles, ExistingButUnopenableRaises) {
  // A socket's name exists in the folder but cannot be opened as a file.
  TempDir t;
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(sock);
  const int s = sock.get();
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string p = t / "sock";
  ASSERT_LT(p.size(), sizeof a.sun_path);
  std::copy(p.begin(), p.end(), a.sun_path);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_THROW(file_to_text(ByteString(p)), std::system_error);
  EXPECT_THROW(file_to_bytes(ByteString(p)), std::system_error);
  EXPECT_THROW(md5_file(ByteString(p)), std::system_error);
}

TEST(WholeFiles, TextToFileReplacesAndLeavesNothingBehind) {
  TempDir t;
  ByteString f(t / "a.txt");
  EXPECT_EQ(text_to_file("", f), 0);
  EXPECT_EQ(read_file(t / "a.txt"), "");
  EXPECT_EQ(text_to_file("hello", f), 5);
  EXPECT_EQ(text_to_file("hi", f), 2);
  EXPECT_EQ(read_file(t / "a.txt"), "hi");
  EXPECT_EQ(names_in(t.path()), std::set<std::string>{"a.txt"});
  EXPECT_EQ(text_to_file("x", ""), 0);
  EXPECT_EQ(text_to_file("x", ByteString(t / "no/such/folder.txt")), -1);
  EXPECT_EQ(text_to_file("x", ByteString(t.path())), -1);  // a folder is not replaced
  EXPECT_TRUE(fs::is_directory(t.path()));
}

TEST(WholeFiles, BufToFileReportsFailure) {
  TempDir t;
  EXPECT_FALSE(buf_to_file("abc", 3, ""));
  EXPECT_TRUE(buf_to_file("abc", 3, ByteString(t / "b")));
  EXPECT_EQ(read_file(t / "b"), "abc");
  EXPECT_TRUE(buf_to_file(nullptr, 3, ByteString(t / "b")));
  EXPECT_EQ(read_file(t / "b"), "");
  EXPECT_FALSE(buf_to_file("abc", 3, ByteString(t / "missing/b")));
}

// Writes into files of a folder that refuses new entries; 0 when every check held, else
// the number of the failed one. Runs as the user who cannot write the folder.
int read_only_folder_checks(const std::string& dir) {
  const ByteString f(dir + "/f.txt"), link(dir + "/link");
  if (text_to_file("new text", f) != 8) return 1;
  if (read_file(dir + "/f.txt") != "new text") return 2;
  if (!buf_to_file("ab", 2, f)) return 3;
  if (read_file(dir + "/f.txt") != "ab") return 4;
  if (text_to_file("", f) != 0 || read_file(dir + "/f.txt") != "") return 5;
  // A link there is not written through, and a missing file cannot be made.
  if (text_to_file("x", link) != -1) return 6;
  if (read_file(dir + "/../target") != "target") return 7;
  if (text_to_file("x", ByteString(dir + "/missing")) != -1) return 8;
  if (names_in(dir) != std::set<std::string>{"f.txt", "link"}) return 9;
  return 0;
}

// A whole-file write needs a temporary file beside the target; where the folder refuses
// one, a file that may be written is written in place.
TEST(WholeFiles, WritableFileInAReadOnlyFolder) {
  TempDir t;
  const std::string dir = t / "ro";
  write_file(dir + "/f.txt", "old");
  write_file(t / "target", "target");
  fs::create_symlink("../target", dir + "/link");
  ::chmod(t.path().c_str(), 0755);
  ::chmod(dir.c_str(), 0555);
  ::chmod((dir + "/f.txt").c_str(), 0666);
  ::chmod((t / "target").c_str(), 0666);
  if (::geteuid() != 0) {
    EXPECT_EQ(read_only_folder_checks(dir), 0);
  } else {
    // The owner of everything here may write anywhere: check as another user.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(77);
      ::_exit(read_only_folder_checks(dir));
    }
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) == 77) GTEST_SKIP() << "cannot switch to another user";
    EXPECT_EQ(WEXITSTATUS(st), 0);
  }
  ::chmod(dir.c_str(), 0755);
}

TEST(WholeFiles, AppendsAndDeletes) {
  TempDir t;
  ByteString f(t / "log.txt");
  EXPECT_EQ(append_line_to_file("x", f), 3);
  EXPECT_EQ(append_line_to_file("x", f), 3);
  EXPECT_EQ(read_file(t / "log.txt"), "x\r\nx\r\n");
  EXPECT_EQ(append_to_file("", f), 0);
  EXPECT_EQ(append_to_file("abc", ""), 0);
  EXPECT_EQ(append_to_file("abc", ByteString(t / "missing/x")), -1);
  EXPECT_EQ(delete_file(f), 0);
  EXPECT_EQ(delete_file(f), -1);
  EXPECT_EQ(delete_file(ByteString(t.path())), -1);
}

TEST(WholeFiles, DeleteFilesByMask) {
  TempDir t;
  for (auto n : {"a.log", "b.log", "c.txt", "ab.log1"}) write_file(t / n, "1");
  fs::create_directory(t / "d.log");
  delete_files(ByteString(t / "*.log"));
  EXPECT_EQ(names_in(t.path()), (std::set<std::string>{"ab.log1", "c.txt", "d.log"}));
  delete_files(ByteString(t / "?.txt"));
  EXPECT_EQ(names_in(t.path()), (std::set<std::string>{"ab.log1", "d.log"}));
  delete_files(ByteString(t / "zz*"));  // nothing matches: nothing goes
  EXPECT_EQ(names_in(t.path()).size(), 2u);
}

TEST(FileInfo, SizesThroughLinks) {
  TempDir t;
  write_file(t / "f", "12345");
  fs::create_symlink(t / "f", t / "l");
  fs::create_symlink(t / "gone", t / "dangling");
  EXPECT_EQ(file_size(ByteString(t / "f")), 5);
  EXPECT_EQ(file_size(ByteString(t / "l")), 5);
  EXPECT_EQ(file_size(ByteString(t / "dangling")), 0);
  EXPECT_EQ(file_size(ByteString(t / "missing")), 0);
  struct stat st;
  ASSERT_EQ(::stat(t.path().c_str(), &st), 0);
  EXPECT_EQ(file_size(ByteString(t.path())), st.st_size);
}

TEST(FileInfo, TimesInWholeSeconds) {
  TempDir t;
  write_file(t / "f", "1");
  fs::create_symlink(t / "f", t / "l");
  const timespec file_time[2] = {{0, UTIME_OMIT}, {1714979289, 987654321}};
  const timespec link_time[2] = {{0, UTIME_OMIT}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (t / "f").c_str(), file_time, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, (t / "l").c_str(), link_time, AT_SYMLINK_NOFOLLOW), 0);

  int64_t ms = 0;
  ASSERT_TRUE(file_age_msec(ByteString(t / "l"), ms));  // links followed
  EXPECT_EQ(ms, 1'714'979'289'000);
  TDateTime dt = 0;
  ASSERT_TRUE(file_mtime(ByteString(t / "f"), dt));
  EXPECT_EQ(datetime_to_msec(dt), 1'714'979'289'000);
  EXPECT_EQ(datetime_to_msec(file_date(ByteString(t / "l"))), 1'600'000'000'000);  // the link's own
  EXPECT_EQ(file_date(ByteString(t / "missing")), 0);

  // A time at the epoch is not after it.
  const timespec epoch[2] = {{0, UTIME_OMIT}, {0, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (t / "f").c_str(), epoch, 0), 0);
  dt = 42;
  EXPECT_FALSE(file_mtime(ByteString(t / "f"), dt));
  EXPECT_EQ(dt, 42);
  EXPECT_FALSE(file_age_msec(ByteString(t / "missing"), ms));
}

TEST(FileInfo, DigestsAreLowerCase) {
  EXPECT_EQ(md5_text(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_buf("abc", 3), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(sha1_text("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  TempDir t;
  write_file(t / "e", "");
  EXPECT_EQ(md5_file(ByteString(t / "e")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_file(ByteString(t / "missing")), "");
  EXPECT_EQ(md5_file_fast(ByteString(t / "missing")), "");
}

// md5_file reads in 16 KiB steps and md5_file_fast reads two 64 KiB ends of large files:
// both checked against md5sum, head and tail around the 1,000,000-byte limit.
TEST(FileInfo, FileDigestsAgainstCoreutils) {
  TempDir t;
  std::mt19937 rng(5);
  std::string data(1'000'001, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  write_file(t / "big", data);
  write_file(t / "limit", data.substr(0, 1'000'000));
  const std::string big = t / "big", limit = t / "limit";

  EXPECT_EQ(md5_file(ByteString(big)).str(), shell_digest("md5sum '" + big + "'"));
  EXPECT_EQ(md5_hex_of_file(ByteString(big)).str().size(), 32u);
  EXPECT_EQ(md5_file_fast(ByteString(limit)), md5_file(ByteString(limit)));
  std::string head = shell_digest("head -c 65536 '" + big + "' | md5sum");
  std::string tail = shell_digest("tail -c 65536 '" + big + "' | md5sum");
  std::string want = shell_digest("printf '%s%s%s' " + head + " " + tail + " 1000001 | md5sum");
  EXPECT_EQ(md5_file_fast(ByteString(big)).str(), want);
  EXPECT_NE(md5_file_fast(ByteString(big)), md5_file(ByteString(big)));
}

TEST(FileInfo, VolumeAndFreeSpace) {
  EXPECT_EQ(volume_uuid_text().str(), std::string(28, '0'));
  std::array<uint64_t, 4> ids{1, 2, 3, 4};
  get_volume_ids(ids);
  EXPECT_EQ(ids, (std::array<uint64_t, 4>{0, 0, 0, 0}));
  TempDir t;
  auto r = run_command({"df", "--output=avail", "-B1", t.path()});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  int64_t df = std::stoll(r.output.substr(r.output.find('\n') + 1));
  int64_t ours = disk_free_space(ByteString(t.path()));
  EXPECT_NEAR(static_cast<double>(ours), static_cast<double>(df), 256.0 * 1024 * 1024);
  EXPECT_EQ(disk_free_bytes(ByteString(t / "missing/x")), -1);
}

TEST(Paths, CutsAndForms) {
  const std::pair<const char*, const char*> file_paths[] = {
      {"/a/b.txt", "/a/"}, {"b.txt", ""}, {"/", "/"}, {"a/b/", "a/b/"}};
  for (auto [in, want] : file_paths) EXPECT_EQ(extract_file_path(in), want) << in;
  const std::pair<const char*, const char*> expanded[] = {
      {"./x/y.txt", "x/y.txt"}, {"./y.txt", "y.txt"}, {"a/./b", "a/./b"}, {"/abs/f", "/abs/f"},
      {"f", "f"}};
  for (auto [in, want] : expanded) EXPECT_EQ(expand_path("/ignored/", in), want) << in;
  EXPECT_TRUE(path_is_absolute("  /a"));
  EXPECT_TRUE(path_is_absolute("\t/"));
  EXPECT_FALSE(path_is_absolute("a/b"));
  EXPECT_FALSE(path_is_absolute(""));
  EXPECT_EQ(temp_path(), "");
}

TEST(Paths, ForceDirNormalisesSeparators) {
  TempDir t;
  force_dir(ByteString(t.path() + "\\a\\b\\\\c"));
  EXPECT_TRUE(fs::is_directory(t / "a/b/c"));
  force_dir(ByteString(t / "a/b/c"));  // existing: fine
  force_dir("/");
  force_dir("");
  write_file(t / "file", "x");
  force_dir(ByteString(t / "file/sub"));  // under a file: silently nothing
  EXPECT_FALSE(fs::exists(t / "file/sub"));
}

TEST(Paths, AppDirAndTempFileName) {
  ByteString exe_dir = app_dir(true);
  ASSERT_FALSE(exe_dir.empty());
  EXPECT_EQ(exe_dir.view().back(), '/');
  EXPECT_EQ(exe_dir.str(), fs::read_symlink("/proc/self/exe").parent_path().string() + "/");
  ByteString arg_dir = app_dir(false);
  EXPECT_TRUE(arg_dir.empty() || arg_dir.view().back() == '/');

  TempDir t;
  fs::path old = fs::current_path();
  fs::current_path(t.path());
  ByteString a = temp_file_name();
  ByteString b = temp_file_name();
  fs::current_path(old);
  ASSERT_EQ(a.size(), 28u);
  EXPECT_NE(a, b);
  EXPECT_NE(a[0], '0');
  EXPECT_TRUE(std::all_of(a.data(), a.data() + 24, [](char c) { return c >= '0' && c <= '9'; }));
  EXPECT_TRUE(a.view().ends_with(".tmp"));
  // Made at once, empty and private.
  struct stat st;
  ASSERT_EQ(::stat((t / a.str()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
}

TEST(Paths, NamesCrossToTheSystemAsUtf8) {
  TempDir t;
  // The 936 bytes of U+4E2D, written as UTF-8 on disk.
  ByteString name = ByteString(t.path() + "/") + ByteString(std::string("\xD6\xD0.txt"));
  EXPECT_EQ(text_to_file("x", name), 1);
  EXPECT_TRUE(fs::exists(t / "\xE4\xB8\xAD.txt"));
  EXPECT_EQ(file_to_text(name), "x");
  EXPECT_EQ(file_size(name), 1);
  ByteString utf8_tagged(t / "\xE4\xB8\xAD.txt", CP_UTF8);
  EXPECT_EQ(file_to_text(utf8_tagged), "x");
}

TEST(Environment, VariablesAndPid) {
  testing::ScopedEnv e("QELT_FILE_TEST_VAR", "v1");
  EXPECT_EQ(get_env("QELT_FILE_TEST_VAR"), "v1");
  EXPECT_EQ(get_env("QELT_FILE_TEST_UNSET_VAR"), "");
  EXPECT_EQ(current_pid(), static_cast<int32_t>(::getpid()));
}

// ---- Folder walks ----

struct Seen {
  std::vector<std::pair<std::string, std::string>> entries;  // path + name, "d"/"f"/"l"
  int stop_after = -1;
  bool throw_first = false;
};

// Kinds: "d" folder, "f" file, "l" link, "ld" link reported as a folder.
void record(intptr_t tag, const ByteString& path, bool is_dir, const TSearch_Rec& rec, bool& go_next) {
  auto* seen = reinterpret_cast<Seen*>(tag);
  std::string name(rec.Name.begin(), rec.Name.end());  // ASCII names in these tests
  std::string kind = (rec.Attr & kWalkAttrSymLink) ? (is_dir ? "ld" : "l") : is_dir ? "d" : "f";
  seen->entries.emplace_back(path.str() + name, kind);
  if (seen->throw_first && seen->entries.size() == 1) throw std::runtime_error("callback fault");
  if (seen->stop_after >= 0 && static_cast<int>(seen->entries.size()) >= seen->stop_after) go_next = false;
}

std::set<std::pair<std::string, std::string>> as_set(const Seen& s) {
  return {s.entries.begin(), s.entries.end()};
}

TEST(Walk, ReportsFoldersAndNonEmptyFiles) {
  TempDir t;
  write_file(t / "e", "");
  write_file(t / "f", "1");
  write_file(t / "d/g", "22");
  const std::string root = t.path() + "/";
  Seen flat;
  for_each_file(ByteString(t.path()), reinterpret_cast<intptr_t>(&flat), record, false);
  EXPECT_EQ(as_set(flat), (std::set<std::pair<std::string, std::string>>{{root + "f", "f"}, {root + "d", "d"}}));
  Seen deep;
  for_each_file(ByteString(root), reinterpret_cast<intptr_t>(&deep), record, true);
  EXPECT_EQ(as_set(deep), (std::set<std::pair<std::string, std::string>>{
                              {root + "f", "f"}, {root + "d", "d"}, {root + "d/g", "f"}}));
  Seen one;
  one.stop_after = 1;
  for_each_file(ByteString(root), reinterpret_cast<intptr_t>(&one), record, true);
  EXPECT_EQ(one.entries.size(), 1u);
  // A throwing callback is dropped; the walk goes on.
  Seen thrower;
  thrower.throw_first = true;
  for_each_file(ByteString(root), reinterpret_cast<intptr_t>(&thrower), record, false);
  EXPECT_EQ(thrower.entries.size(), 2u);
  // Masks, missing folders, no callback.
  Seen masked;
  TDir_Walk_Context ctx{record, reinterpret_cast<intptr_t>(&masked), true};
  dir_walk(ctx, ByteString(t.path()), "?");
  EXPECT_EQ(masked.entries.size(), 3u);  // f, d and d/g all have one-letter names
  dir_walk(ctx, ByteString(t / "missing"), "*");
  dir_walk(TDir_Walk_Context{nullptr, 0, true}, ByteString(t.path()), "");
  EXPECT_EQ(masked.entries.size(), 3u);
}

TEST(Walk, SymbolicLinkLoopEnds) {
  TempDir t;
  write_file(t / "a/file", "x");
  fs::create_directory_symlink(t.path(), t / "a/up");  // a/up -> the root: a cycle
  fs::create_symlink(t / "a/file", t / "a/flink");
  Seen s;
  for_each_file(ByteString(t.path()), reinterpret_cast<intptr_t>(&s), record, true);
  const std::string root = t.path() + "/";
  // The link to a folder is reported as a folder, and still not walked into.
  EXPECT_EQ(as_set(s), (std::set<std::pair<std::string, std::string>>{
                           {root + "a", "d"}, {root + "a/file", "f"}, {root + "a/up", "ld"},
                           {root + "a/flink", "l"}}));
}

// Each entry's record as its visitor saw it, by the name the system spells.
struct RecordOf {
  std::map<std::string, TSearch_Rec> rec;
  std::map<std::string, bool> is_dir;
};

void record_fields(intptr_t tag, const ByteString&, bool is_dir, const TSearch_Rec& rec, bool&) {
  auto* r = reinterpret_cast<RecordOf*>(tag);
  r->rec[rec.OsName] = rec;
  r->is_dir[rec.OsName] = is_dir;
}

// Every field of every record is the entry's own, whatever came before it in the folder:
// long and short names, a hidden one, names that are not ASCII or not UTF-8, links to a
// file and to a folder (their own size and time), a folder; an empty file is left out.
TEST(Walk, EveryRecordHoldsItsOwnEntrysFields) {
  TempDir t;
  struct Entry {
    std::string name;
    std::string content;  // a file's bytes; for a link its target, for "/" a folder
    enum { file, link, folder } kind;
    int32_t attr;
  };
  const Entry entries[] = {
      {"a-rather-long-ascii-name-to-come-first.txt", "12345", Entry::file, 0},
      {"b", "1", Entry::file, 0},
      {".hidden", "22", Entry::file, 0},
      {"\xE4\xB8\xAD\xE6\x96\x87.txt", "333", Entry::file, 0},
      {"x\xFF", "4444", Entry::file, 0},
      {"sub", "", Entry::folder, kWalkAttrFolder},
      {"link", "a-rather-long-ascii-name-to-come-first.txt", Entry::link, kWalkAttrSymLink},
      {"dirlink", "sub", Entry::link, kWalkAttrSymLink | kWalkAttrFolder},
  };
  const std::string root = t.path() + "/";
  int64_t sec = 1'600'000'000;
  for (const Entry& e : entries) {
    const std::string p = root + e.name;
    if (e.kind == Entry::file) write_file(p, e.content);
    if (e.kind == Entry::folder) fs::create_directory(p);
    if (e.kind == Entry::link) fs::create_symlink(e.content, p);
    const timespec times[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << e.name;
    sec += 86'400 + 7;
  }
  write_file(root + "empty", "");
  RecordOf seen;
  for_each_file(ByteString(t.path()), reinterpret_cast<intptr_t>(&seen), record_fields, false);
  EXPECT_EQ(seen.rec.size(), std::size(entries));
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.name);
    auto it = seen.rec.find(e.name);
    ASSERT_NE(it, seen.rec.end());
    const TSearch_Rec& r = it->second;
    struct stat st;
    ASSERT_EQ(::lstat((root + e.name).c_str(), &st), 0);
    EXPECT_EQ(r.Name, utf8_to_utf16(e.name));
    EXPECT_EQ(r.Size, static_cast<int64_t>(st.st_size));
    if (e.kind != Entry::folder) {
      EXPECT_EQ(r.Size, static_cast<int64_t>(e.content.size()));
    }
    EXPECT_EQ(r.Attr, e.attr);
    EXPECT_EQ(r.Time, msec_to_datetime(static_cast<int64_t>(st.st_mtime) * 1000));
    EXPECT_EQ(seen.is_dir[e.name], (e.attr & kWalkAttrFolder) != 0);
  }
}

// What a walk of a tree whose names are bytes found: each entry's path relative to the
// root, as the system spells it, and for files the content read through that path.
struct RawWalk {
  std::string root;
  std::map<std::string, std::string> files;
  std::set<std::string> folders;
  std::vector<std::string> bad;
};

void record_raw(intptr_t tag, const ByteString& path, bool is_dir, const TSearch_Rec& rec, bool&) {
  auto* w = reinterpret_cast<RawWalk*>(tag);
  const ByteString entry = walk_entry_path(path, rec);
  const std::string os = file_os_name(entry);
  if (os.rfind(w->root, 0) != 0 || os.substr(os.rfind('/') + 1) != rec.OsName) {
    w->bad.push_back(os);
    return;
  }
  const std::string rel = os.substr(w->root.size());
  if (is_dir) {
    w->folders.insert(rel);
  } else {
    w->files[rel] = file_to_text(entry).str();
  }
}

// Linux names are bytes and need not be UTF-8: a walk hands out paths that reach the very
// entries they name, also through folders so named, and for names holding a character
// that code page 936 has no code for.
TEST(Walk, NamesThatAreNotUtf8ReachTheirEntries) {
  TempDir t;
  const std::vector<std::string> files = {
      "caf\xE9/x\xFF.txt",             // Latin-1 folder and file names
      "caf\xE9/sub\x80/deep",          // a folder below one that is not UTF-8
      "\xE4\xB8\xAD/\xE3\x91\x87",        // U+4E2D, then U+3447 (no 936 code)
      "plain/cut\xE4\xB8",              // UTF-8 cut short
      "plain/ok.txt",
  };
  for (const auto& f : files) write_file(t / f, "content of " + f);
  RawWalk w;
  w.root = t.path() + "/";
  for_each_file(ByteString(t.path()), reinterpret_cast<intptr_t>(&w), record_raw, true);
  EXPECT_TRUE(w.bad.empty()) << w.bad.front();
  std::map<std::string, std::string> want;
  for (const auto& f : files) want[f] = "content of " + f;
  EXPECT_EQ(w.files, want);
  EXPECT_EQ(w.folders, (std::set<std::string>{"caf\xE9", "caf\xE9/sub\x80", "\xE4\xB8\xAD", "plain"}));
}

// A name tagged UTF-8 keeps its tag through the folder routines, so a non-ASCII folder is
// made and cleared where it is named, also one whose name is not UTF-8.
TEST(Paths, FolderRoutinesKeepAUtf8Tag) {
  TempDir t;
  for (std::string folder : {"\xE4\xB8\xAD\xE6\x96\x87", "caf\xE9"}) {
    force_dir(ByteString(t / folder + "\\sub", CP_UTF8));
    ASSERT_TRUE(fs::is_directory(t / folder + "/sub")) << folder;
    for (const char* n : {"a.log", "b.log", "c.txt"}) write_file(t / folder + "/sub/" + n, "1");
    delete_files(ByteString(t / folder + "/sub/*.log", CP_UTF8));
    EXPECT_EQ(names_in(t / folder + "/sub"), (std::set<std::string>{"c.txt"})) << folder;
  }
  const ByteString u(std::string_view("a\\b\xE9"), CP_UTF8);
  EXPECT_EQ(replace_text(u, "\\", "/", true).code_page(), CP_UTF8);   // same length
  EXPECT_EQ(replace_text(u, "\\", "//", true).code_page(), CP_UTF8);  // longer
  EXPECT_EQ(replace_text(u, "x", "y", true).code_page(), CP_UTF8);     // nothing found
}

// ---- A full file system keeps the old content ----

// On a 64 KiB file system, writes that cannot fit. 0 when every check held, else the
// number of the failed check.
int full_disk_checks(const std::string& dir) {
  ByteString f(dir + "/keep.txt");
  if (text_to_file("old content", f) != 11) return 1;
  std::string big(1 << 20, 'x');
  if (text_to_file(big, f) != -1) return 2;
  if (file_to_text(f) != "old content") return 3;
  if (buf_to_file(big.data(), static_cast<int32_t>(big.size()), f)) return 4;
  if (file_to_text(f) != "old content") return 5;
  if (append_to_file(big, ByteString(dir + "/other.log")) != -1) return 6;
  // Nothing left behind but the kept file and the partial append.
  int count = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++count;
  }
  if (count != 2) return 7;
  return 0;
}

TEST(WholeFiles, FullFileSystemKeepsTheOldContent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  TempDir t;
  fs::create_directory(t / "small");
  int rc = testing::run_on_small_tmpfs(t / "small", full_disk_checks);
  if (rc == 77) GTEST_SKIP() << "unshare or mount refused";
  EXPECT_EQ(rc, 0) << "failed check number " << rc;
}

}  // namespace
}  // namespace qelt
