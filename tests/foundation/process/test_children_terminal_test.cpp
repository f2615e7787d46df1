// The children that tests start never touch the terminal the suite was typed in. Run under
// a pseudo-terminal (script(1) makes one), a child that reads its standard input or opens
// the terminal, as curl's password prompt and ffmpeg's keys do, must end by itself: a child
// in a background process group of that terminal would be stopped by job control and hold
// its test up until the time limit.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/temp_tree.h"

namespace qelt {
namespace test_children_terminal_test {

constexpr const char* kInnerVariable = "QELT_CHILDREN_UNDER_TERMINAL";

bool inside_terminal_run() { return std::getenv(kInnerVariable) != nullptr; }

// The child's whole output, or nullopt when it did not end within limit (stopped or stuck);
// the Child's destructor then ends it.
std::optional<std::string> output_within(testing::Child& child, std::chrono::seconds limit) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{child.output_fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(child.output_fd(), buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string shell_quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs only inside the pseudo-terminal that the test below makes.
TEST(TestChildrenUnderTerminal, ChildrenThatAskTheTerminalEndByThemselves) {
  if (!inside_terminal_run()) GTEST_SKIP() << "runs inside the pseudo-terminal of NoChildIsStoppedUnderATerminal";
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    const char* expected;  // in the output; nullptr: only that it ends
  };
  std::vector<Case> cases = {
      {"reads standard input", {"/bin/sh", "-c", "read line; echo read-ended"}, "read-ended"},
      {"opens the controlling terminal",
       {"/bin/sh", "-c", "if (exec 3</dev/tty) 2>/dev/null; then echo has-terminal; else echo no-terminal; fi"},
       "no-terminal"},
  };
  // A proxy user without a password: curl asks the terminal for one before it connects.
  if (testing::program_on_path("curl")) {
    cases.push_back({"curl asking for a proxy password",
                     {"curl", "-sS", "--max-time", "5", "--socks5", "127.0.0.1:9", "--proxy-user", "bob",
                      "-o", "/dev/null", "http://127.0.0.1:9/"},
                     nullptr});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::Child child(c.argv);
    ASSERT_TRUE(child.started());
    const auto out = output_within(child, std::chrono::seconds(20));
    ASSERT_TRUE(out.has_value()) << "the child did not end: stopped by the terminal's job control?";
    if (c.expected) {
      EXPECT_NE(out->find(c.expected), std::string::npos) << *out;
    }
  }
}

TEST(TestChildrenUnderTerminal, NoChildIsStoppedUnderATerminal) {
  if (inside_terminal_run()) GTEST_SKIP() << "this is the inner run";
  if (!testing::program_on_path("script")) GTEST_SKIP() << "script(1) is not installed (Debian's bsdutils)";
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  const std::string inner = std::string(kInnerVariable) + "=1 exec " + shell_quoted(self) +
                            " --gtest_color=no --gtest_filter=TestChildrenUnderTerminal.ChildrenThatAskTheTerminalEndByThemselves";
  testing::Child script({"script", "-qec", inner, "/dev/null"});
  ASSERT_TRUE(script.started());
  const auto out = output_within(script, std::chrono::seconds(120));
  ASSERT_TRUE(out.has_value()) << "the run under a pseudo-terminal did not end";
  EXPECT_EQ(script.wait(), 0) << *out;
  EXPECT_NE(out->find("[  PASSED  ] 1 test"), std::string::npos) << *out;
}

}  // namespace test_children_terminal_test
}  // namespace qelt
