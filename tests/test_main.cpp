// The main of every test program: the process state lives from start-up to shutdown,
// as in the client itself.
//
// A folder's test files are built into one program; CTest runs it once per file with
// --qelt_file=<file name without .cpp>, which runs exactly the tests defined in that file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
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

// Sets the test filter to the tests defined in `file`. Fails, saying why, when the file
// has no tests in this program or when two files define the same full test name (the
// name would then run under both files' entries).
bool select_file(const std::string& file) {
  const testing::UnitTest& all = *testing::UnitTest::GetInstance();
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
      } else if (stem == file) {
        if (!filter.empty()) filter += ':';
        filter += name;
      }
    }
  }
  if (clash) return false;
  if (filter.empty()) {
    std::fprintf(stderr, "no test of this program is defined in %s\n", file.c_str());
    return false;
  }
  GTEST_FLAG_SET(filter, filter);
  return true;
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

}  // namespace

int main(int argc, char** argv) {
  // Take --qelt_file out before GoogleTest sees the arguments, so that programs it starts
  // again (death tests) do not get it.
  std::string file;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i > 0 && arg.starts_with(kFileFlag)) {
      file = std::string(arg.substr(kFileFlag.size()));
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);

  PrivateRuntimeDir runtime_dir;
  qelt::process_startup();
  testing::InitGoogleTest(&count, args.data());
  int rc = 2;
  if (!file.empty() && GTEST_FLAG_GET(filter) != "*") {
    std::fprintf(stderr, "--qelt_file and a test filter cannot be combined\n");
  } else if (file.empty() || select_file(file)) {
    rc = RUN_ALL_TESTS();
  }
  qelt::process_shutdown();
  return rc;
}
