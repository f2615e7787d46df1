/*
 * Runs the start-up copy against real folders and judges the result by what lies on disk. A
 * fixture lays out a bundle in a temporary tree, start() performs one copy for a given build
 * number, and expect_area() compares the whole data folder with a tree written by hand. The number
 * stored in qelt/qelt.VER carries state from one run to the next, so tests fill the area once,
 * change something, and start again to see what is kept. The later tests reach the same copy
 * through the facade, which finds the data folder from the environment, and the last one covers
 * path normalising.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/system/os_funcs.h"
#include "foundation/system/os_funcs_linux.h"
#include "support/temp_tree.h"

namespace qelt {
namespace os_funcs_startup_test {

using testing::read_file;
using testing::run_command;
using testing::TempDir;
using testing::write_file;

// Expected version files spell this number out as "10011243", and kBuild + 1 as "10011244", so
// changing it means changing those literals too.
constexpr int32_t kBuild = 10011243;

// A bundle laid out as installed: <root>/bin/qelt and <root>/lib/qelt, both with a
// StartUp tree, and an empty user's data folder.
class StartUpCopy : public ::testing::Test {
 protected:
  // The two StartUp trees hold different files, so a result with both index.json and extra.json
  // proves that they were merged. The empty style sheet checks that a file of length zero still
  // arrives.
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    res_ = tmp_ / "lib/qelt";
    exe_ = tmp_ / "bin/qelt";
    data_ = tmp_ / "home/.local/share";
    write_file(res_ + "/StartUp/qelt/conf/index.json", "{\"shipped\":1}");
    write_file(res_ + "/StartUp/qelt/pages/a.html", "<p>a</p>");
    write_file(res_ + "/StartUp/qelt/pages/empty.css", "");
    write_file(res_ + "/StartUp/readme.txt", "beside the app folder");
    write_file(tmp_ / "bin/StartUp/qelt/conf/extra.json", "[2]");
    // The second StartUp tree is the one beside this file, in bin.
    write_file(exe_, "#!/bin/sh\n");
    std::filesystem::create_directories(data_);
  }

  // The data folder is passed with its final slash, the resource folder without one.
  void start(int32_t ver) { copy_startup_files(data_ + "/", res_, exe_, "qelt", ver); }
  std::string in_data(const std::string& rel) const { return data_ + "/" + rel; }

  // The expected data area, written by hand: both trees plus the version file.
  void expect_area(const std::string& index_json, const std::optional<std::string>& ver) {
    // Built afresh per call, so nothing from an earlier comparison can linger in the expected
    // tree.
    TempDir want;
    write_file(want / "qelt/conf/index.json", index_json);
    write_file(want / "qelt/pages/a.html", "<p>a</p>");
    write_file(want / "qelt/pages/empty.css", "");
    write_file(want / "readme.txt", "beside the app folder");
    write_file(want / "qelt/conf/extra.json", "[2]");
    if (ver) write_file(want / "qelt/qelt.VER", *ver);
    // diff -r exits with 0 when both trees hold the same names and contents, so a surplus file
    // fails as well as a missing one. It follows links and ignores modes, which is why those have
    // checks of their own.
    auto r = run_command({"diff", "-r", want.path(), data_});
    EXPECT_EQ(r.exit_code, 0) << r.output;
  }

  TempDir tmp_;
  std::string res_, exe_, data_;
};

TEST_F(StartUpCopy, FirstStartCopiesBothTreesAndWritesTheBuild) {
  start(kBuild);
  expect_area("{\"shipped\":1}", "10011243");
}

// With the stored number equal to the build, existing files stay and missing ones are filled in:
// the edited index.json survives while the deleted a.html comes back.
TEST_F(StartUpCopy, SameBuildKeepsEditsAndRestoresDeletedFiles) {
  start(kBuild);
  write_file(in_data("qelt/conf/index.json"), "{\"edited\":1}");
  ASSERT_EQ(::unlink(in_data("qelt/pages/a.html").c_str()), 0);
  start(kBuild);
  expect_area("{\"edited\":1}", "10011243");
}

// The comparison has a direction. Stored 10011243 against build 10011244 overwrites the edit;
// stored 10011244 against 10011243 keeps it but still writes the lower number.
TEST_F(StartUpCopy, NewerBuildReplacesEditsAndDowngradeOnlyRewritesTheNumber) {
  start(kBuild);
  write_file(in_data("qelt/conf/index.json"), "{\"edited\":1}");
  start(kBuild + 1);
  expect_area("{\"shipped\":1}", "10011244");

  // The upgrade has just wiped the first edit, so a new one is needed to see what the downgrade
  // does.
  write_file(in_data("qelt/conf/index.json"), "{\"edited\":2}");
  start(kBuild);  // an older build: keeps files, stores its own number
  expect_area("{\"edited\":2}", "10011243");
}

// A stored value of zero makes any positive build look newer, so the edit made before the second
// start must be gone. "99999999x" begins with a number above 10011243: reading just its digits
// would look like a downgrade and keep the edit. "99999999999" does not fit in 32 bits.
TEST_F(StartUpCopy, VersionFileThatIsNoNumberOrUnreadableCountsAsZero) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
    // False where the number cannot be stored because the folder stays in its place; the full
    // comparison is then left out.
    bool ver_written;
  } cases[] = {
      {"text abc", [](const std::string& f) { write_file(f, "abc"); }, true},
      {"number with tail", [](const std::string& f) { write_file(f, "99999999x"); }, true},
      {"out of range", [](const std::string& f) { write_file(f, "99999999999"); }, true},
      {"empty", [](const std::string& f) { write_file(f, ""); }, true},
      // A folder where the file should be cannot be read, nor replaced.
      {"a folder", [](const std::string& f) { std::filesystem::create_directories(f); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data_);
    // The data folder itself has just been removed, so this first start also has to create it.
    start(kBuild);
    write_file(in_data("qelt/conf/index.json"), "{\"edited\":1}");
    // The first start left a regular file here, and create_directories in the last case would fail
    // on it.
    std::filesystem::remove_all(in_data("qelt/qelt.VER"));
    c.plant(in_data("qelt/qelt.VER"));
    start(kBuild);
    EXPECT_EQ(read_file(in_data("qelt/conf/index.json")), "{\"shipped\":1}");
    if (c.ver_written) expect_area("{\"shipped\":1}", "10011243");
  }
}

TEST_F(StartUpCopy, NoStartUpFolderCreatesOnlyTheAppFolder) {
  std::filesystem::remove_all(res_ + "/StartUp");
  std::filesystem::remove_all(tmp_ / "bin/StartUp");
  start(kBuild);
  struct stat st;
  ASSERT_EQ(::stat(in_data("qelt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // With -mindepth 1 the data folder itself is not listed, so a single line of output also proves
  // that no version file was written.
  auto r = run_command({"find", data_, "-mindepth", "1"});
  EXPECT_EQ(r.output, in_data("qelt") + "\n");
}

// What remains is the tree beside the program. Its file arrives and the build is stored, while
// readme.txt, which came from the removed tree, is absent.
TEST_F(StartUpCopy, OneSourceAloneIsEnough) {
  std::filesystem::remove_all(res_ + "/StartUp");
  start(kBuild);
  EXPECT_EQ(read_file(in_data("qelt/conf/extra.json")), "[2]");
  EXPECT_EQ(read_file(in_data("qelt/qelt.VER")), "10011243");
  EXPECT_FALSE(read_file(in_data("readme.txt")));
}

// Both links point at one outside file, so writing through either of them would change its text.
TEST_F(StartUpCopy, LinksPlantedInTheDataAreaAreReplacedNotWrittenThrough) {
  start(kBuild);
  write_file(tmp_ / "victim", "keep me");
  std::filesystem::remove(in_data("qelt/conf/index.json"));
  std::filesystem::remove(in_data("qelt/qelt.VER"));
  std::filesystem::create_symlink(tmp_ / "victim", in_data("qelt/conf/index.json"));
  std::filesystem::create_symlink(tmp_ / "victim", in_data("qelt/qelt.VER"));
  // The link makes the stored number unreadable as such ("keep me"), so all is copied.
  start(kBuild);
  EXPECT_EQ(read_file(tmp_ / "victim"), "keep me");
  // is_symlink looks at the entry itself; the diff below would follow a link and could not tell it
  // from a real file.
  EXPECT_FALSE(std::filesystem::is_symlink(in_data("qelt/conf/index.json")));
  EXPECT_FALSE(std::filesystem::is_symlink(in_data("qelt/qelt.VER")));
  expect_area("{\"shipped\":1}", "10011243");
}

TEST_F(StartUpCopy, OddSourceEntriesNeitherHangNorLoop) {
  std::string st = res_ + "/StartUp/";
  // Opening a pipe for reading blocks until a writer appears, so a copy that opened this entry
  // would hang.
  ASSERT_EQ(::mkfifo((st + "qelt/pipe").c_str(), 0644), 0);
  // The target is resolved from the link's own folder, so qelt/up is StartUp itself and following
  // it would go on as qelt/up/qelt/up.
  std::filesystem::create_symlink("..", st + "qelt/up");             // leads back up
  std::filesystem::create_symlink(st + "nowhere", st + "dangling");  // leads nowhere
  std::filesystem::create_symlink("qelt/pages", st + "pages-link");  // a linked folder
  start(kBuild);
  // A link to a folder elsewhere in the tree is followed, and its files arrive under the link's
  // name.
  EXPECT_EQ(read_file(in_data("pages-link/a.html")), "<p>a</p>");
  EXPECT_FALSE(std::filesystem::exists(in_data("qelt/pipe")));
  EXPECT_FALSE(std::filesystem::exists(in_data("dangling")));
  EXPECT_FALSE(std::filesystem::exists(in_data("qelt/up")));  // not copied into itself
  EXPECT_EQ(read_file(in_data("qelt/conf/index.json")), "{\"shipped\":1}");
}

TEST_F(StartUpCopy, CopiedFilesKeepTheirModeAndNoTemporariesRemain) {
  ::chmod((res_ + "/StartUp/qelt/pages/a.html").c_str(), 0755);
  start(kBuild);
  // The newer build overwrites the file, so the mode is checked after a replacement and not just
  // after a first copy.
  start(kBuild + 1);
  struct stat st;
  ASSERT_EQ(::stat(in_data("qelt/pages/a.html").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Leftovers are looked for by a leading dot in the name.
  auto r = run_command({"find", data_, "-name", ".*"});
  EXPECT_EQ(r.output, "");
}

TEST(StartUpFacade, UsesTheProgramsInstallLayout) {
  TempDir home;
  testing::ScopedEnv env("HOME", home.path().c_str());
  testing::ScopedEnv xdg("XDG_DATA_HOME", nullptr);
  std::string exe = TYQ_OS_Funcs_linux::bundle_executable_path();
  ASSERT_FALSE(exe.empty());
  char buf[4096];
  // readlink adds no terminating zero, so the string below is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(exe, std::string(buf, static_cast<size_t>(n)));
  // Two steps up from <prefix>/bin/<program> gives the prefix, from which the resource folder is
  // lib/qelt.
  auto prefix = std::filesystem::path(exe).parent_path().parent_path();
  EXPECT_EQ(TYQ_OS_Funcs_linux::bundle_resource_path(), (prefix / "lib/qelt").string());

  // The build tree ships no StartUp folder: only the application's folder appears.
  TYQ_OS_Funcs_linux::copyStartUpFilesByVersion("qelt", kBuild);
  EXPECT_TRUE(std::filesystem::is_directory(home / ".local/share/qelt"));
  EXPECT_FALSE(std::filesystem::exists(home / ".local/share/qelt/qelt.VER"));
}

// The data area is the XDG data folder's "qelt/": $XDG_DATA_HOME when absolute, otherwise
// (unset, empty, relative) the home's ".local/share/". The start-up copy lands in the same
// place, so the area the module uses is the one the copy filled.
TEST(StartUpFacade, DataAreaFollowsXdgDataHome) {
  TempDir tmp;
  const std::string home = tmp / "home";
  const std::string xdg = tmp / "xdg data";
  struct Case {
    // No value means the variable is unset, which is a different state from set but empty; both
    // lead to the home's folder.
    std::optional<std::string> value;
    std::string area;
  } cases[] = {
      {std::nullopt, home + "/.local/share/qelt/"},
      {"", home + "/.local/share/qelt/"},
      {"relative/share", home + "/.local/share/qelt/"},
      {xdg, xdg + "/qelt/"},
      {xdg + "/", xdg + "/qelt/"},
  };
  testing::ScopedEnv env("HOME", home.c_str());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? "XDG_DATA_HOME=" + *c.value : "XDG_DATA_HOME unset");
    // Both places are cleared per case, or a folder made by an earlier one would satisfy the
    // check.
    std::filesystem::remove_all(home);
    std::filesystem::remove_all(xdg);
    std::filesystem::create_directories(home);
    testing::ScopedEnv x("XDG_DATA_HOME", c.value ? c.value->c_str() : nullptr);
    EXPECT_EQ(app_data_os_path(), c.area);
    TYQ_OS_Funcs_linux::copyStartUpFilesByVersion("qelt", kBuild);
    EXPECT_TRUE(std::filesystem::is_directory(c.area));
    // Nothing under a relative name beside the working folder, nor "apps/" in the home.
    EXPECT_FALSE(std::filesystem::exists("relative"));
    EXPECT_FALSE(std::filesystem::exists(home + "/apps"));
  }
}

// Names are bytes on Linux: a shipped tree whose names are not UTF-8, below a home and an
// install folder whose names are not either, arrives byte for byte where it belongs.
TEST(StartUpRawNames, TreeHomeAndInstallFolderKeepTheirBytes) {
  TempDir tmp;
  // A hex escape runs on through every hex digit after it, so the character following one in these
  // names must not be a digit or a letter from a to f.
  const std::string root = tmp / "inst\xE9";
  const std::string home = tmp / "h\xF6me/";
  const std::vector<std::string> files = {
      "qelt/caf\xE9/menu\xFF.txt",
      "qelt/caf\xE9/sub\x80/deep",
      "qelt/\xE3\x91\x87.txt",  // U+3447, which code page 936 has no code for
      "top\xA0level",
  };
  // The content repeats the file's own name, so two files swapped on the way would show up in the
  // diff.
  for (const auto& f : files) write_file(root + "/lib/qelt/StartUp/" + f, "content of " + f);
  write_file(root + "/bin/qelt", "#!/bin/sh\n");
  std::filesystem::create_directories(home + "data");
  copy_startup_files(home + "data/", root + "/lib/qelt", root + "/bin/qelt", "qelt", kBuild);

  TempDir want;
  for (const auto& f : files) write_file(want / f, "content of " + f);
  write_file(want / "qelt/qelt.VER", "10011243");
  auto r = run_command({"diff", "-r", want.path(), home + "data"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

TEST(StartUpRawNames, FacadeUsesTheHomeAsTheSystemSpellsIt) {
  TempDir tmp;
  const std::string home = tmp / "h\xF6me";
  std::filesystem::create_directories(home);
  testing::ScopedEnv env("HOME", home.c_str());
  testing::ScopedEnv xdg("XDG_DATA_HOME", nullptr);
  TYQ_OS_Funcs_linux::copyStartUpFilesByVersion("qelt", kBuild);
  EXPECT_TRUE(std::filesystem::is_directory(home + "/.local/share/qelt"));
  // Nothing was made beside the home.
  int entries = 0;
  // The home is the one entry expected here; a converted spelling of its name would have produced
  // a second folder.
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

// A path that ends in a dot-dot segment gains a final slash, while one that ends in a name gets
// none. Steps above the root are dropped, so "/a/b/../../.." gives "/". In a relative path they
// stay: in "a/../../b/" the first step cancels "a" and the second remains, giving "../b/".
TEST(StartUpPaths, NormaliseResolvesDotSegments) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/usr/bin/qelt/../", "/usr/bin/"},
      {"/usr/bin/qelt/..", "/usr/bin/"},
      {"/a/./b//c/", "/a/b/c/"},
      {"/a/b/../../..", "/"},
      {"/", "/"},
      {"/a/b", "/a/b"},
      {"a/../../b/", "../b/"},
      {"/opt/x/bin/qelt/../../share/qelt", "/opt/x/share/qelt"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_os_path(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qelt
