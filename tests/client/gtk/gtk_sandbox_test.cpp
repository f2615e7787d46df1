// The look at WebKit's sandbox before the window: a stand-in for bubblewrap that refuses,
// succeeds or is missing gives the reason line the program prints, or none.
#include "client/gtk/gtk_sandbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/temp_tree.h"

namespace qelt {
namespace gtk_sandbox_test {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

std::string stand_in(const TempDir& dir, const std::string& name, const std::string& body) {
  const std::string path = dir / name;
  write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(WebKitSandbox, ReasonLineFromWhatBubblewrapSays) {
  TempDir dir;
  ScopedEnv on("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", nullptr);
  const std::string refuses =
      stand_in(dir, "refuses", "echo 'bwrap: No permissions to create a new namespace' >&2\necho second >&2\nexit 1\n");
  const std::string silent = stand_in(dir, "silent", "exit 1\n");
  const std::string works = stand_in(dir, "works", "[ \"$1\" = --unshare-all ] || exit 3\nexit 0\n");
  const std::string not_executable = dir / "plain";
  write_file(not_executable, "#!/bin/sh\nexit 0\n");
  struct Case {
    std::string bwrap;
    std::string why;
  } cases[] = {
      {refuses, refuses + " failed: bwrap: No permissions to create a new namespace"},
      {silent, silent + " failed without a word"},
      {works, ""},
      {dir / "missing", dir / "missing" + " is missing or not executable (Debian's package bubblewrap provides it)"},
      {not_executable, not_executable + " is missing or not executable (Debian's package bubblewrap provides it)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bwrap);
    EXPECT_EQ(webkit_sandbox_problem(c.bwrap), c.why);
  }
  EXPECT_FALSE(webkit_sandbox_switched_off());
}

// WebKit's own switch-off variable is the user's choice: no look, no reason, but noted.
TEST(WebKitSandbox, SwitchedOffByTheUserIsNoProblem) {
  TempDir dir;
  ScopedEnv off("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1");
  EXPECT_TRUE(webkit_sandbox_switched_off());
  EXPECT_EQ(webkit_sandbox_problem(dir / "missing"), "");
}

}  // namespace gtk_sandbox_test
}  // namespace qelt
