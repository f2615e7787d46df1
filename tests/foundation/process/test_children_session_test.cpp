// Where the children that tests start run: by default a session of their own; with
// ChildSession::shared a process group of their own inside the test's session (and so in
// the test's scheduling group where the kernel groups by session). Either way the Child's
// end stops the whole group, a grandchild included.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>

#include "support/process_state.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace qelt {
namespace test_children_session_test {

// The scheduling group's name ("/autogroup-N"), or "" where the kernel keeps none.
std::string autogroup_of(const std::string& pid) {
  const std::string text = testing::read_file("/proc/" + pid + "/autogroup").value_or("");
  return text.substr(0, text.find(' '));
}

// Gone, or ended and waiting for whoever reaps it.
bool process_ended(pid_t pid) {
  const char state = testing::process_state(pid);
  return state == 0 || state == 'Z';
}

TEST(TestChildrenSession, SharedChildStaysInTheTestsSessionAndOwnChildLeadsItsOwn) {
  if (!testing::program_on_path("python3")) GTEST_SKIP() << "python3 missing";
  // The child starts a grandchild in its group, names it and waits: both live until the
  // Child ends them.
  const std::vector<std::string> argv = {
      "/bin/sh", "-c", "/usr/bin/python3 -c 'import signal; signal.pause()' & echo $!; wait"};
  struct Case {
    const char* what;
    testing::ChildSession session;
    bool in_tests_session;
  };
  const Case cases[] = {
      {"own session", testing::ChildSession::own, false},
      {"test's session", testing::ChildSession::shared, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pid_t grandchild = 0;
    {
      testing::Child child(argv, true, c.session);
      ASSERT_TRUE(child.started());
      grandchild = static_cast<pid_t>(std::stol("0" + child.read_line()));
      ASSERT_GT(grandchild, 0);
      const pid_t pid = child.pid();
      EXPECT_EQ(::getpgid(pid), pid) << "the child leads a process group";
      EXPECT_EQ(::getpgid(grandchild), pid) << "the grandchild is in the child's group";
      if (c.in_tests_session) {
        EXPECT_EQ(::getsid(pid), ::getsid(0));
        EXPECT_EQ(autogroup_of(std::to_string(pid)), autogroup_of("self"));
      } else {
        EXPECT_EQ(::getsid(pid), pid);
        if (!autogroup_of("self").empty()) {
          EXPECT_NE(autogroup_of(std::to_string(pid)), autogroup_of("self"));
        }
      }
    }
    EXPECT_TRUE(testing::wait_for([&] { return process_ended(grandchild); }, std::chrono::seconds(20)))
        << "the grandchild outlived the Child";
  }
}

}  // namespace test_children_session_test
}  // namespace qelt
