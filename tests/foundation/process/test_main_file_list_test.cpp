// The test programs' file selection: --qelt_file=<a>,<b> runs exactly the tests of those
// files in one process (the shared CTest entries of short files), refuses a name that has
// no tests, and after a failure names the file of each failed test.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_tree.h"

namespace qelt {
namespace test_main_file_list_test {

// Set in the runs this file starts of its own program, where the checks below must not
// start runs again and the failing test fails.
constexpr const char* kChildVariable = "QELT_TEST_MAIN_FILE_LIST_CHILD";
constexpr const char* kThisFile = "test_main_file_list_test";
constexpr const char* kOtherFile = "ex_funcs_process_test";

bool inside_child() { return std::getenv(kChildVariable) != nullptr; }

testing::CommandResult run_self(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/env", std::string(kChildVariable) + "=1",
                                   std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_color=no"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::run_command(argv);
}

// The rest of the line that starts with `key` in `output`, or "" when none does.
std::string line_after(const std::string& output, const std::string& key) {
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with(key)) return line.substr(key.size());
  }
  return "";
}

// "Suite.Test" of every test a --gtest_list_tests run names.
std::set<std::string> listed(const std::string& output) {
  std::set<std::string> names;
  std::istringstream lines(output);
  std::string line;
  std::string suite;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    const std::string name = line.substr(0, line.find(" #"));
    if (name[0] != ' ') {
      suite = name;  // "Suite." (with its trailing dot)
    } else {
      names.insert(suite + name.substr(name.find_first_not_of(' ')));
    }
  }
  return names;
}

TEST(TestMainFileList, CommaListSelectsExactlyTheTestsOfEachFile) {
  if (inside_child()) GTEST_SKIP() << "a run this file started";
  const std::string both = std::string(kThisFile) + "," + kOtherFile;
  std::vector<std::set<std::string>> runs;
  for (const std::string& files : {std::string(kThisFile), std::string(kOtherFile), both}) {
    const testing::CommandResult r = run_self({"--qelt_file=" + files, "--gtest_list_tests"});
    ASSERT_EQ(r.exit_code, 0) << files << "\n" << r.output;
    runs.push_back(listed(r.output));
    EXPECT_FALSE(runs.back().empty()) << files << "\n" << r.output;
  }
  std::set<std::string> together = runs[0];
  together.insert(runs[1].begin(), runs[1].end());
  EXPECT_EQ(together.size(), runs[0].size() + runs[1].size()) << "the two files share a test";
  EXPECT_EQ(runs[2], together);
}

TEST(TestMainFileList, UnknownNamesAndFailuresAreNamedByFile) {
  if (inside_child()) GTEST_SKIP() << "a run this file started";
  const std::string both = std::string(kThisFile) + "," + kOtherFile;
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {{"--qelt_file=" + both + ",no_such_file_test"},
       2,
       {"no test of this program is defined in no_such_file_test"},
       {"Running", "defined in " + std::string(kThisFile)}},
      {{"--qelt_file=,"}, 2, {"--qelt_file names no file"}, {"Running"}},
      {{"--qelt_file=" + both, "--gtest_filter=TestMainFileList.*"}, 2, {"cannot be combined"}, {"Running"}},
      // Both files' tests run in the one process; only the one that fails on purpose fails.
      {{"--qelt_file=" + both, "--gtest_also_run_disabled_tests"},
       1,
       {"failed in test_main_file_list_test.cpp: TestMainFileListChild.DISABLED_FailsOnPurpose",
        "ProcessState.GlobalLockIsReentrantAndExclusive"},
       {"failed in ex_funcs_process_test.cpp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const testing::CommandResult r = run_self(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.output;
    for (const std::string& text : c.present) EXPECT_NE(r.output.find(text), std::string::npos) << text << "\n" << r.output;
    for (const std::string& text : c.absent) EXPECT_EQ(r.output.find(text), std::string::npos) << text << "\n" << r.output;
  }
}

// Started by hand, without CTest's environment, a test program still finds the checkout
// and the build tree; folders set in the environment win.
TEST(TestMainFileList, StartedByHandItKnowsItsTreesFolders) {
  if (inside_child()) GTEST_SKIP() << "a run this file started";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string probe = "--gtest_filter=TestMainFileListChild.DISABLED_PrintsTreeFolders";
  const std::vector<std::string> head = {"/usr/bin/env", "-u", "QELT_SOURCE_DIR", "-u", "QELT_BINARY_DIR",
                                         std::string(kChildVariable) + "=1"};
  std::vector<std::string> by_hand = head;
  by_hand.insert(by_hand.end(), {self, "--gtest_also_run_disabled_tests", probe});
  const testing::CommandResult r = testing::run_command(by_hand);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  const std::string source = line_after(r.output, "source=");
  const std::string binary = line_after(r.output, "binary=");
  EXPECT_TRUE(std::filesystem::exists(source + "/tests/test_main.cpp")) << r.output;
  EXPECT_TRUE(std::filesystem::exists(binary + "/CMakeCache.txt")) << r.output;

  std::vector<std::string> set = head;
  set.insert(set.end(), {"QELT_SOURCE_DIR=/src-here", "QELT_BINARY_DIR=/bin-here", self,
                         "--gtest_also_run_disabled_tests", probe});
  const testing::CommandResult s = testing::run_command(set);
  ASSERT_EQ(s.exit_code, 0) << s.output;
  EXPECT_EQ(line_after(s.output, "source="), "/src-here") << s.output;
  EXPECT_EQ(line_after(s.output, "binary="), "/bin-here") << s.output;
}

TEST(TestMainFileListChild, DISABLED_PrintsTreeFolders) {
  if (!inside_child()) GTEST_SKIP() << "prints only for the check above";
  const char* source = std::getenv("QELT_SOURCE_DIR");
  const char* binary = std::getenv("QELT_BINARY_DIR");
  std::printf("source=%s\nbinary=%s\n", source ? source : "", binary ? binary : "");
}

// Runs only when asked for disabled tests, and fails only in a run the tests above started.
TEST(TestMainFileListChild, DISABLED_FailsOnPurpose) {
  if (!inside_child()) GTEST_SKIP() << "fails only inside the checks above";
  ADD_FAILURE() << "on purpose";
}

}  // namespace test_main_file_list_test
}  // namespace qelt
