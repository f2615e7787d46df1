// The main of every test program: the process state lives from start-up to shutdown,
// as in the client itself.
//
// A folder's test files are built into one program; CTest runs it once per file with
// --qelt_file=<file name without .cpp>, which runs exactly the tests defined in that file,
// or once per batch of short files with --qelt_file=<a>,<b>,<c>: the tests of those files,
// in one process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/process/ex_funcs_process.h"

namespace {

constexpr std::string_view kFileFlag = "--qelt_file=";

std::string file_stem(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path.substr(0, path.rfind('.')));
}

// The file names of a comma list, each once, in their order.
std::vector<std::string> split_files(std::string_view list) {
  std::vector<std::string> files;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view one = list.substr(0, comma);
    if (!one.empty() && std::find(files.begin(), files.end(), one) == files.end()) files.emplace_back(one);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return files;
}

// Sets the test filter to the tests defined in `files`. Fails, saying why, when a file
// has no tests in this program or when two files define the same full test name (the
// name would then run under both files' entries). The file of each selected test goes to
// file_of_test, so that a batch's failures can be told by file.
bool select_files(const std::vector<std::string>& files, std::map<std::string, std::string>& file_of_test) {
  const testing::UnitTest& all = *testing::UnitTest::GetInstance();
  const std::set<std::string> wanted(files.begin(), files.end());
  std::set<std::string> seen;
  std::map<std::string, std::string> file_of;
  std::string filter;
  bool clash = false;
  for (int i = 0; i < all.total_test_suite_count(); ++i) {
    const testing::TestSuite& suite = *all.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const testing::TestInfo& test = *suite.GetTestInfo(j);
      std::string name = std::string(suite.name()) + "." + test.name();
      std::string stem = file_stem(test.file());
      auto [it, fresh] = file_of.emplace(name, stem);
      if (!fresh) {
        std::fprintf(stderr, "test %s is defined in both %s and %s: give one a unique name\n",
                     name.c_str(), it->second.c_str(), stem.c_str());
        clash = true;
      } else if (wanted.count(stem)) {
        seen.insert(stem);
        file_of_test.emplace(name, stem);
        if (!filter.empty()) filter += ':';
        filter += name;
      }
    }
  }
  if (clash) return false;
  bool missing = false;
  for (const std::string& file : files) {
    if (seen.count(file)) continue;
    std::fprintf(stderr, "no test of this program is defined in %s\n", file.c_str());
    missing = true;
  }
  if (missing || filter.empty()) return false;
  GTEST_FLAG_SET(filter, filter);
  return true;
}

// After a run of several files' tests: each failed test beside the file that defines it.
void report_failures_by_file(const std::map<std::string, std::string>& file_of_test) {
  const testing::UnitTest& all = *testing::UnitTest::GetInstance();
  for (int i = 0; i < all.total_test_suite_count(); ++i) {
    const testing::TestSuite& suite = *all.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const testing::TestInfo& test = *suite.GetTestInfo(j);
      if (!test.should_run() || !test.result()->Failed()) continue;
      const std::string name = std::string(suite.name()) + "." + test.name();
      const auto it = file_of_test.find(name);
      std::fprintf(stderr, "failed in %s.cpp: %s\n", it == file_of_test.end() ? "?" : it->second.c_str(),
                   name.c_str());
    }
  }
}

// Stores shared between processes keep their lock files in the runtime folder, where they
// stay by design. A test program gets a folder of its own for them, removed when it ends,
// so that test runs leave nothing behind; programs it starts share their parent's folder.
class PrivateRuntimeDir {
 public:
  PrivateRuntimeDir() {
    if (std::getenv("QELT_TEST_RUNTIME_DIR")) return;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qelt-run-XXXXXX";
    if (!::mkdtemp(pattern.data())) return;
    path_ = pattern;
    owner_ = ::getpid();
    ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
    ::setenv("QELT_TEST_RUNTIME_DIR", path_.c_str(), 1);
  }
  ~PrivateRuntimeDir() {
    // A forked child that returns through main must not take the folder from its parent.
    if (path_.empty() || ::getpid() != owner_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  PrivateRuntimeDir(const PrivateRuntimeDir&) = delete;
  PrivateRuntimeDir& operator=(const PrivateRuntimeDir&) = delete;

 private:
  std::string path_;
  pid_t owner_ = 0;
};

// CTest gives every entry the checkout's and the build tree's folders, where tests find
// their data and helper programs. Started by hand, a test program takes the ones it was
// built with, so that it runs as it does under CTest; a setting in the environment wins.
void default_tree_folders() {
  ::setenv("QELT_SOURCE_DIR", QELT_TEST_SOURCE_DIR, 0);
  ::setenv("QELT_BINARY_DIR", QELT_TEST_BINARY_DIR, 0);
}

}  // namespace

int main(int argc, char** argv) {
  // Take --qelt_file out before GoogleTest sees the arguments, so that programs it starts
  // again (death tests) do not get it.
  std::string file_list;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i > 0 && arg.starts_with(kFileFlag)) {
      file_list = std::string(arg.substr(kFileFlag.size()));
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);

  default_tree_folders();
  PrivateRuntimeDir runtime_dir;
  qelt::process_startup();
  testing::InitGoogleTest(&count, args.data());
  const std::vector<std::string> files = split_files(file_list);
  std::map<std::string, std::string> file_of_test;
  int rc = 2;
  if (!file_list.empty() && files.empty()) {
    std::fprintf(stderr, "--qelt_file names no file\n");
  } else if (!files.empty() && GTEST_FLAG_GET(filter) != "*") {
    std::fprintf(stderr, "--qelt_file and a test filter cannot be combined\n");
  } else if (files.empty() || select_files(files, file_of_test)) {
    rc = RUN_ALL_TESTS();
    if (rc != 0 && files.size() > 1) report_failures_by_file(file_of_test);
  }
  qelt::process_shutdown();
  return rc;
}
