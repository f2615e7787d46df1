/*
 * Runs the TYQ_Path and TYQ_Disk functions on literal path texts and on trees built in a temporary
 * folder. The text rules sit in tables whose rows are run in a loop; the removal, walk and listing
 * tests build a tree, make the call and compare the result with what the file system itself shows.
 * Links to folders recur in them because a link counts as an entry of the tree, yet must not be
 * followed. Changes to the working folder or to permissions are undone by guard objects declared
 * after the TempDir, so they are reversed before it is destroyed, even when an assertion ends the
 * test early.
 */
#include "storage/files/yq_file_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "foundation/system/ex_funcs_file.h"
#include "foundation/text/yq_encoder_utf8.h"
#include "support/temp_tree.h"

namespace qelt {
namespace yq_file_path_test {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// One row of the table. The call is wrapped in a function so that it runs inside the loop, under
// the trace that carries the row's name, and not while the table is being built.
struct PathCase {
  const char* what;
  std::function<ByteString()> run;
  // Null marks the one row whose expected text is built at run time from too_long; the loop
  // supplies it.
  const char* want;
};

// Every text rule in one table: separators, the ext cut at 9 bytes, the fold of "//".
TEST(TYQPathText, Table) {
  const std::string long_ext(99, 'e');  // dot + 99 = 100 bytes: still an extension
  // One byte more, dot + 100 = 101 bytes, is no longer taken as an extension: changeFileExt keeps
  // it as part of the name and appends ".x" behind it, where the 100-byte one is replaced.
  const std::string too_long(100, 'e');
  // In the upLevelPath rows a closing separator is dropped before the last name, so "/a/b/c/" and
  // "/a/b/c" both give "/a/b/"; the delimiter argument decides the separators of the result, not
  // which ones are understood on input. The rows that capture by reference borrow long_ext and
  // too_long, which live until the test ends.
  const PathCase cases[] = {
      {"name after /", [] { return TYQ_Path::extractfileName("a/b/c.txt", '/'); }, "c.txt"},
      {"name without sep", [] { return TYQ_Path::extractfileName("c.txt", '/'); }, "c.txt"},
      {"name of folder", [] { return TYQ_Path::extractfileName("a/b/", '/'); }, ""},
      {"name after Delim", [] { return TYQ_Path::extractfileName("a\\b\\c.txt", '\\'); }, "c.txt"},
      {"name: / counts beside Delim", [] { return TYQ_Path::extractfileName("a\\b/c", '\\'); }, "c"},
      {"name: NUL Delim means /", [] { return TYQ_Path::extractfileName("a\\b/c", '\0'); }, "c"},
      {"fileName", [] { return TYQ_Path::fileName("/x/y.z"); }, "y.z"},
      {"path with \\", [] { return TYQ_Path::ExtractFilePath("a/b/c.txt", '\\'); }, "a\\b\\"},
      {"path without sep", [] { return TYQ_Path::ExtractFilePath("c.txt", '/'); }, "/"},
      {"path without sep, \\", [] { return TYQ_Path::ExtractFilePath("c.txt", '\\'); }, "\\"},
      {"path without sep, NUL", [] { return TYQ_Path::ExtractFilePath("c.txt", '\0'); }, "/"},
      {"path with /", [] { return TYQ_Path::filePath("/a/b/c", '/'); }, "/a/b/"},
      {"ext of .tar.gz", [] { return TYQ_Path::extractfileExt("a/b/archive.tar.gz", false); }, ".gz"},
      {"ext cut to 9", [] { return TYQ_Path::extractfileExt("x.ABCDEFGHIJ", false); }, ".ABCDEFGH"},
      {"ext lower", [] { return TYQ_Path::extractfileExt("x.ABCDEFGHIJ", true); }, ".abcdefgh"},
      {"ext behind folder dot", [] { return TYQ_Path::extractfileExt("a/b.c/d", true); }, ""},
      {"ext behind \\", [] { return TYQ_Path::extractfileExt("a\\b.c\\d", true); }, ""},
      {"ext none", [] { return TYQ_Path::extractfileExt("abc", true); }, ""},
      {"fileExt", [] { return TYQ_Path::fileExt("P.JPG"); }, ".jpg"},
      {"lastName //", [] { return TYQ_Path::getPathLastName("/data/music//"); }, "music"},
      {"lastName bare", [] { return TYQ_Path::getPathLastName("music"); }, "music"},
      {"lastName /a/b", [] { return TYQ_Path::getPathLastName("/a/b"); }, "b"},
      {"upLevel", [] { return TYQ_Path::upLevelPath("/a/b/c/", '/'); }, "/a/b/"},
      {"upLevel file", [] { return TYQ_Path::upLevelPath("/a/b/c", '/'); }, "/a/b/"},
      {"upLevel \\ in", [] { return TYQ_Path::upLevelPath("\\a\\b\\\\c\\", '/'); }, "/a/b/"},
      {"upLevel \\ out", [] { return TYQ_Path::upLevelPath("/a/b/c/", '\\'); }, "\\a\\b\\"},
      {"upLevel blank delim", [] { return TYQ_Path::upLevelPath("/a/b/c/", ' '); }, "/a/b/"},
      {"upLevel no sep", [] { return TYQ_Path::upLevelPath("abc", '/'); }, ""},
      {"changeExt", [] { return TYQ_Path::changeFileExt("a/b.txt", ".log"); }, "a/b.log"},
      {"changeExt none", [] { return TYQ_Path::changeFileExt("a/b", ".log"); }, "a/b.log"},
      {"changeExt folder", [] { return TYQ_Path::changeFileExt("a/", ".log"); }, "a/"},
      {"changeExt folder dot", [] { return TYQ_Path::changeFileExt("a.d/b", ".log"); }, "a.d/b.log"},
      {"changeExt \\ and //", [] { return TYQ_Path::changeFileExt("a\\\\b.txt", ".x"); }, "a/b.x"},
      {"changeExt 100-byte ext",
       [&] { return TYQ_Path::changeFileExt(ByteString("f." + long_ext), ".x"); }, "f.x"},
      {"changeExt 101-byte ext appends",
       [&] { return TYQ_Path::changeFileExt(ByteString("f." + too_long), ".x"); },
       nullptr},
      {"relative", [] { return TYQ_Path::ToRelativePath("/root", "/root\\a\\\\b"); }, "/a/b"},
      {"relative adds /", [] { return TYQ_Path::ToRelativePath("/root/", "/root/a"); }, "/a"},
      {"relative short", [] { return TYQ_Path::ToRelativePath("/longer/than", "/x"); }, "/"},
      {"last and file", [] { return TYQ_Path::getPathLastAndFileName("/a/b/c.txt"); }, "b/c.txt"},
      // A double-byte character whose second byte is 0x5C holds no separator.
      {"name after \\, 5C second byte", [] { return TYQ_Path::extractfileName("d\\\x9C\x5C.txt", '\\'); },
       "\x9C\x5C.txt"},
      {"path with \\, 5C second byte", [] { return TYQ_Path::ExtractFilePath("d\\\x9C\x5C", '\\'); }, "d\\"},
      {"upLevel, 5C second byte", [] { return TYQ_Path::upLevelPath("/a/\x9C\x5C/b", '/'); }, "/a/\x9C\x5C/"},
      {"changeExt, 5C second byte", [] { return TYQ_Path::changeFileExt("d\\\x9C\x5C.txt", ".x"); },
       "d/\x9C\x5C.x"},
      {"relative, 5C second byte", [] { return TYQ_Path::ToRelativePath("/r", "/r\\\x9C\x5C\\b"); },
       "/\x9C\x5C/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A std::string must not be built from a null pointer, so the row without a want takes the
    // other branch.
    if (c.want)
      EXPECT_EQ(c.run().str(), std::string(c.want));
    else
      EXPECT_EQ(c.run().str(), "f." + too_long + ".x");
  }
}

// isFilePath goes by the last character alone, and either separator will do. IsRelativePath goes
// by a leading "/": a leading backslash still counts as relative, and so does the empty text.
TEST(TYQPathText, Predicates) {
  EXPECT_TRUE(TYQ_Path::isFilePath("a/"));
  EXPECT_TRUE(TYQ_Path::isFilePath("a\\"));
  EXPECT_FALSE(TYQ_Path::isFilePath("a"));
  EXPECT_FALSE(TYQ_Path::isFilePath(""));
  EXPECT_TRUE(TYQ_Path::IsRelativePath(""));
  EXPECT_TRUE(TYQ_Path::IsRelativePath("a/b"));
  EXPECT_TRUE(TYQ_Path::IsRelativePath("\\a"));
  EXPECT_FALSE(TYQ_Path::IsRelativePath("/a"));
}

// Names a walk met that code page 936 cannot hold arrive tagged UTF-8: cutting them must
// keep that tag, or the file layer would decode the bytes a second time.
TEST(TYQPathText, ResultsKeepTheTag) {
  // FF FE is not valid UTF-8 either, so a result that had been decoded and encoded again on the
  // way would not come back with the same two bytes.
  ByteString p(std::string("/d/\xff\xfe.bin"), CP_UTF8);
  EXPECT_EQ(TYQ_Path::fileName(p).code_page(), CP_UTF8);
  EXPECT_EQ(TYQ_Path::ExtractFilePath(p, '/').code_page(), CP_UTF8);
  EXPECT_EQ(TYQ_Path::changeFileExt(p, ".x").str(), "/d/\xff\xfe.x");
  EXPECT_EQ(TYQ_Path::changeFileExt(p, ".x").code_page(), CP_UTF8);
}

// Restores the working folder however the test ends.
class CwdGuard {
 public:
  CwdGuard() : old_(fs::current_path()) {}
  ~CwdGuard() {
    std::error_code ec;
    // The overload with an error code does not throw; an exception leaving a destructor would end
    // the whole test program.
    fs::current_path(old_, ec);
  }

 private:
  fs::path old_;
};

TEST(TYQPathText, ExtractPhyPathAgainstTheWorkingFolder) {
  TempDir t;
  ASSERT_FALSE(t.path().empty());
  // Three levels deep, so that "../../a" still resolves to a place inside the temporary folder.
  fs::create_directories(t / "w1/w2/w3");
  // Declared after t and so destroyed before it: the process has left the folder by the time t
  // ends.
  CwdGuard guard;
  fs::current_path(t / "w1/w2/w3");
  const std::string wd = fs::current_path().string();  // the real path (no links)
  // With wd ending in w1/w2/w3, up1 ends in w1/w2 and up2 in w1, which makes "../../a" come out as
  // w1/a.
  const std::string up1 = fs::path(wd).parent_path().string();
  const std::string up2 = fs::path(up1).parent_path().string();
  // want is a std::string here because the expected texts are put together from the working folder
  // at run time. A closing "." or "*" stands for the folder itself and leaves the separator,
  // whereas "..a" is an ordinary name.
  struct {
    const char* in;
    std::string want;
  } cases[] = {
      {"/abs\\x//y", "/abs/x/y"},
      {"", wd + "/"},
      {"x/y", wd + "/x/y"},
      {"./x", wd + "/x"},
      {".\\x\\y", wd + "/x/y"},
      {"x/.", wd + "/x/"},
      {"x/*", wd + "/x/"},
      {"x\\*", wd + "/x/"},
      {"..", up1 + "/"},
      {"../a", up1 + "/a"},
      {"../../a", up2 + "/a"},
      {"..\\a", up1 + "/a"},
      {"..a", wd + "/..a"},
      {".", wd + "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TYQ_Path::ExtractPhyPath(c.in).str(), c.want);
  }
}

// ---- walks and removals ----

std::set<std::string> tree_names(const std::string& root) {
  // The names below root, relative to it, as a set, so two trees compare equal whatever order the
  // file system returns entries in.
  std::set<std::string> out;
  std::error_code ec;
  // The iterator does not enter linked folders by default, so a link is one name and a loop of
  // links cannot trap it. With the error code a missing or unreadable root gives an empty set
  // instead of an exception.
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec))
    out.insert(it->path().lexically_relative(root).string());
  return out;
}

// A link to an outside folder and a loop of links: the links go, the outside folder and
// everything in it stays; empty files and a name with no 936 form are removed too.
TEST(TYQPathRemove, RemovesLinksNotWhatTheyPointTo) {
  TempDir t;
  ASSERT_FALSE(t.path().empty());
  write_file(t / "outside/keep.txt", "keep");
  write_file(t / "outside/sub/deep.txt", "deep");
  write_file(t / "tree/a.txt", "a");
  write_file(t / "tree/empty", "");
  write_file(t / "tree/d1/d2/b.txt", "b");
  write_file(t / "tree/d1/\xff\xfe-raw", "raw");
  fs::create_directories(t / "tree/d1/emptydir");
  fs::create_directory_symlink(t / "outside", t / "tree/to_outside");
  // This link points at its own ancestor: a walk that followed it would come back to d1 again and
  // again.
  fs::create_directory_symlink(t / "tree/d1", t / "tree/d1/d2/loop");
  fs::create_symlink(t / "outside/keep.txt", t / "tree/file_link");
  // Taken before the removal, as the measure for what must still be there afterwards.
  const auto before_outside = tree_names(t / "outside");

  // a.txt empty d1 d2 b.txt raw emptydir to_outside loop file_link
  EXPECT_EQ(TYQ_Path::RemovePath(ByteString(t / "tree"), false), 10);
  // tree_names also gives an empty set for a root that is gone, so the folder itself has to be
  // checked separately.
  EXPECT_TRUE(fs::is_directory(t / "tree"));
  EXPECT_TRUE(tree_names(t / "tree").empty());
  EXPECT_EQ(tree_names(t / "outside"), before_outside);
  // The name set would not notice a file that had been emptied, hence the look at the contents.
  EXPECT_EQ(testing::read_file(t / "outside/keep.txt").value_or(""), "keep");
}

// The result 0 covers three cases in which nothing is removed: a missing path, a path that is a
// file, which stays, and a folder that was already empty. -1 is kept for entries that are left
// over.
TEST(TYQPathRemove, MissingFolderFileAndLeftovers) {
  TempDir t;
  ASSERT_FALSE(t.path().empty());
  EXPECT_EQ(TYQ_Path::RemovePath(ByteString(t / "nope"), false), 0);
  write_file(t / "f", "x");
  EXPECT_EQ(TYQ_Path::RemovePath(ByteString(t / "f"), false), 0);
  EXPECT_TRUE(fs::exists(t / "f"));
  fs::create_directories(t / "e");
  EXPECT_EQ(TYQ_Path::RemovePath(ByteString(t / "e"), false), 0);
  // A folder whose entries cannot go: every pass fails, the result is -1. Root removes
  // from a read-only folder, so for root the file is made immutable instead.
  write_file(t / "ro/locked/x", "x");
  const bool root = ::geteuid() == 0;
  // Undoes the lock when the test is left, by whichever way. It is created before the lock is set,
  // so the early returns of GTEST_SKIP and ASSERT_EQ pass through its destructor too, and it runs
  // before t is destroyed.
  struct Unlock {
    std::string dir, file;
    bool root;
    ~Unlock() {
      if (root)
        testing::run_command({"chattr", "-i", file});
      else
        ::chmod(dir.c_str(), 0700);
    }
  } unlock{t / "ro/locked", t / "ro/locked/x", root};
  if (root) {
    auto r = testing::run_command({"chattr", "+i", t / "ro/locked/x"});
    // Not every file system supports the immutable attribute, and without it root would simply
    // succeed in removing the file.
    if (r.exit_code != 0) GTEST_SKIP() << "no immutable files here: " << r.output;
  } else {
    // 0500 leaves the folder readable and searchable but takes away writing, which is what
    // removing an entry needs; the mode of x itself plays no part.
    ASSERT_EQ(::chmod((t / "ro/locked").c_str(), 0500), 0);
  }
  EXPECT_EQ(TYQ_Path::RemovePath(ByteString(t / "ro"), false), -1);
  EXPECT_TRUE(fs::exists(t / "ro/locked/x"));
}

// With include_sub_path the folder goes with everything below it, behind the guard against
// short paths and system folders; a link to a folder is not the folder and stays, as does
// what it points at.
TEST(TYQPathRemove, IncludeSubPathRemovesTheFolderBehindTheGuard) {
  TempDir t;
  ASSERT_FALSE(t.path().empty());
  write_file(t / "d/x", "x");
  write_file(t / "d/sub/y", "y");
  write_file(t / "target/z", "z");
  fs::create_directory_symlink(t / "target", t / "link");
  // The order of the rows matters: "d/x" must be tried, and refused as a file, before the last row
  // takes the whole of d away. That row counts x, sub, y and d itself, which makes 4. The system
  // folders are the real ones of the machine, so a change to the guard is tried out on them.
  const struct {
    std::string path;
    int32_t want;
  } cases[] = {{"/usr", 0}, {"/etc", 0}, {"/var", 0}, {"/tmp", 0}, {"/home", 0}, {"/run", 0},
               {"/sys", 0}, {"/boot", 0}, {"/HOME", 0}, {"/ab", 0}, {"", 0}, {"/abcd-not-there", 0},
               {t / "link", 0}, {t / "d/x", 0}, {t / "d", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(TYQ_Path::RemovePath(ByteString(c.path), true), c.want);
  }
  EXPECT_FALSE(fs::exists(t / "d"));
  EXPECT_TRUE(fs::is_symlink(t / "link"));
  EXPECT_EQ(testing::read_file(t / "target/z").value_or(""), "z");
}

TEST(TYQPathRemove, RemoveEmptyPath) {
  TempDir t;
  ASSERT_FALSE(t.path().empty());
  // A chain of folders in which only c is empty at first: b becomes empty when c goes, and a when
  // b goes, so the count of 4 is reached only if children are handled before their parents.
  fs::create_directories(t / "top/a/b/c");
  fs::create_directories(t / "top/e");
  write_file(t / "top/full/f", "x");
  fs::create_directories(t / "elsewhere/inner");
  fs::create_directory_symlink(t / "elsewhere", t / "top/link");
  // a, b, c and e go; full holds a file, the link is no folder of this tree.
  EXPECT_EQ(TYQ_Path::RemoveEmptyPath(ByteString(t / "top"), false), 4);
  EXPECT_EQ(tree_names(t / "top"), (std::set<std::string>{"full", "full/f", "link"}));
  EXPECT_TRUE(fs::exists(t / "elsewhere/inner"));
  // Nothing is empty any more, but full and the link are still there, and the answer is -1. The
  // first call had the same leftovers and still returned its count, so -1 means leftovers with
  // nothing removed.
  EXPECT_EQ(TYQ_Path::RemoveEmptyPath(ByteString(t / "top"), false), -1);
  // With f and the link out of the way, full is empty and then top is as well; include_sub_path
  // lets top go too, hence 2.
  fs::remove(t / "top/full/f");
  fs::remove(t / "top/link");
  EXPECT_EQ(TYQ_Path::RemoveEmptyPath(ByteString(t / "top"), true), 2);
  EXPECT_FALSE(fs::exists(t / "top"));
}

// ---- listings ----

// Names with non-ASCII letters, an emoji, a quote, a backslash and a newline: python3's json
// reads the text and finds exactly the names os.walk finds (the text crosses as UTF-8).
TEST(TYQPathList, JsonParsesAndNamesMatchTheFileSystem) {
  if (!testing::program_on_path("python3")) GTEST_SKIP() << "python3 missing";
  TempDir t;
  ASSERT_FALSE(t.path().empty());
  const std::string root = t / "tree";
  // On Linux a name may hold any byte but "/" and NUL, so these are all legal. The quote, the
  // backslash and the control bytes need escapes in JSON, and python's parser rejects raw control
  // characters inside a string.
  const std::vector<std::string> names = {"plain.txt", "\xe4\xb8\xad\xe6\x96\x87.txt",
                                          "smile-\xf0\x9f\x98\x80", "quo\"te", "back\\slash",
                                          "new\nline", "tab\tand\x01"};
  // Each file gets some content because the listing leaves empty files out, while os.walk would
  // still name them.
  for (const auto& n : names) write_file(root + "/" + n, "x");
  for (const auto& n : names) write_file(root + "/sub-" + "\xe4\xb8\xad" + "/" + n, "xy");
  // os.walk names a linked folder among dirs without entering it, so the listing has to show this
  // link once, as a dir, with nothing below it.
  fs::create_directory_symlink(t / "tree", root + "/self_link");

  ByteString js = TYQ_Path::listFilesAsJson(ByteString(root), true);
  // The list is saved beside the tree, not in it; otherwise os.walk would find list.json as an
  // extra name.
  write_file(t / "list.json", cp936_to_utf8(js.view()));
  // Sorted lists are compared, not sets, so a name listed twice fails as well.
  const std::string script =
      "import json, os, sys\n"
      "root, listing = sys.argv[1], sys.argv[2]\n"
      "items = json.load(open(listing, encoding='utf-8'))\n"
      "got = sorted(i['name'] for i in items)\n"
      "want = []\n"
      "for d, dirs, files in os.walk(root):\n"
      "    for n in dirs + files:\n"
      "        want.append(os.path.join(d, n))\n"
      "want.sort()\n"
      "types = {i['name']: i['type'] for i in items}\n"
      "assert got == want, (got, want)\n"
      "assert types[root + '/self_link'] == 'dir'\n"
      "assert types[root + '/plain.txt'] == 'file'\n"
      "assert all(len(i['time']) == 19 for i in items)\n"
      "print('ok', len(items))\n";
  auto r = testing::run_command({"/usr/bin/python3", "-c", script, root, t / "list.json"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // Seven names in each of the two folders, plus the subfolder and the link: 2 * 7 + 2 = 16. The
  // number also rules out that two empty lists agreed with each other.
  EXPECT_EQ(r.output, "ok " + std::to_string(2 * names.size() + 2) + "\n");
}

TEST(TYQPathList, ObjectsAndOrder) {
  TempDir t;
  ASSERT_FALSE(t.path().empty());
  write_file(t / "d/sub/f.bin", "12345");
  write_file(t / "d/empty", "");  // the walk does not report empty files
  TJsonPtr flat = TYQ_Path::listFilesAsJsonArray(ByteString(t / "d"), false);
  // Just "sub" remains: f.bin lies one level deeper and the empty file is not reported.
  ASSERT_EQ(json(flat).ArrayLength(), 1);
  TJsonRef o = json(flat).GetArray_Item(0);
  EXPECT_EQ(o.GetString("name", "").str(), t / "d/sub");
  EXPECT_EQ(o.GetString("type", "").str(), "dir");
  // The default of -1 tells a stored size of 0 from a missing field.
  EXPECT_EQ(o.GetInt("size", -1), 0);

  // The closing "/" on the root must not show up as a double one in the names below.
  TJsonPtr deep = TYQ_Path::listFilesAsJsonArray(ByteString(t / "d/"), true);
  ASSERT_EQ(json(deep).ArrayLength(), 2);
  TJsonRef f = json(deep).GetArray_Item(1);
  EXPECT_EQ(f.GetString("name", "").str(), t / "d/sub/f.bin");
  EXPECT_EQ(f.GetString("type", "").str(), "file");
  EXPECT_EQ(f.GetInt("size", -1), 5);
  TDateTime mt = 0;
  // The expected text is made from the file's own time, so it does not matter when the test runs.
  ASSERT_TRUE(file_mtime(ByteString(t / "d/sub/f.bin"), mt));
  EXPECT_EQ(f.GetString("time", "").str(), datetime_to_text(mt, false).str());
  EXPECT_EQ(TYQ_Path::listFilesAsJson(ByteString(t / "missing"), true).str(), "[]");
}

// The name pointer tells the two kinds of entry apart. For a folder it is null and path is the
// folder's own path without a closing "/"; for a file path is the folder that holds it, with the
// "/", and name is the bare name.
TEST(TYQPathList, DirFilesCallbackArguments) {
  TempDir t;
  ASSERT_FALSE(t.path().empty());
  write_file(t / "d/sub/f.bin", "1");
  write_file(t / "d/top.txt", "2");
  std::vector<std::string> seen;
  TYQ_Path::DirFiles(ByteString(t / "d"), true,
                     [&](const ByteString& path, const ByteString* name, const TSearch_Rec& rec) {
                       seen.push_back((name ? "F " + path.str() + "|" + name->str()
                                            : "D " + path.str()) +
                                      " " + std::to_string(rec.Size));
                     });
  // Siblings may come in any order, so the entries are compared as a set and the one order that is
  // promised is checked separately below.
  std::set<std::string> got(seen.begin(), seen.end());
  struct stat st;
  ASSERT_EQ(::lstat((t / "d/sub").c_str(), &st), 0);
  // The size of a folder depends on the file system, so the expected number is read from the disk.
  const std::string dsz = std::to_string(st.st_size);
  EXPECT_EQ(got, (std::set<std::string>{"D " + t / "d/sub" + " " + dsz,
                                        "F " + t / "d/sub/" + "|f.bin 1",
                                        "F " + t / "d/" + "|top.txt 1"}));
  // A folder comes before its contents.
  auto pos = [&](const std::string& prefix) {
    // rfind with position 0 tests for a prefix. Without a match the result is the length of seen,
    // past each real index, so a missing folder entry fails the comparison below.
    for (size_t i = 0; i < seen.size(); ++i)
      if (seen[i].rfind(prefix, 0) == 0) return i;
    return seen.size();
  };
  EXPECT_LT(pos("D " + t / "d/sub"), pos("F " + t / "d/sub/"));
  seen.clear();
  TYQ_Path::DirFiles(ByteString(t / "d"), false,
                     [&](const ByteString& p, const ByteString*, const TSearch_Rec&) {
                       seen.push_back(p.str());
                     });
  // Without subfolders the callback still gets the folder sub itself, next to top.txt, but not
  // f.bin.
  EXPECT_EQ(seen.size(), 2u);
}

TEST(TYQDisk, VolumeQuestions) {
  TempDir t;
  EXPECT_EQ(TYQ_Disk::getVolumeUUID("/anything").str(), std::string(28, '0'));
  EXPECT_GT(TYQ_Disk::getFreeSpaceSize(ByteString(t.path())), 0);
  // A path that cannot be looked up gives -1, which differs from a volume with 0 bytes free.
  EXPECT_EQ(TYQ_Disk::getFreeSpaceSize(ByteString(t / "missing/x")), -1);
}

}  // namespace yq_file_path_test
}  // namespace qelt
