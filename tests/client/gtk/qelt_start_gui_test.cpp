// The program's start off the happy path, under the test's Xvfb: its command line answers
// without a display; a data area it cannot write (read-only, a full disk) gives its own
// error window, the reason on standard error and a non-zero status; a second start on
// the same data area ends and leaves the first running; a start with no service says so
// with the real paths and leaves a settings file to fill in.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/module/zuv_data_area.h"
#include "support/temp_tree.h"
#include "support/wait.h"
#include "support/x_windows.h"
#include "support/xvfb_session.h"

namespace qelt {
namespace qelt_start_gui_test {

using testing::Child;
using testing::run_command;

std::string program() {
  const char* bin = std::getenv("QELT_BINARY_DIR");
  return bin ? std::string(bin) + "/src/client/gtk/qelt" : std::string();
}

// The id of the first visible window with exactly this title, "" when none.
std::string window_titled(const std::string& title) { return testing::x_windows().visible_named(title); }

// Whether the child has ended by itself (its status is left to collect).
bool has_ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

// Whether this machine lets the test make a private mount namespace and mount in it.
bool can_mount_privately() {
  return run_command({"unshare", "-m", "--propagation", "private", "sh", "-c",
                      "mount -t tmpfs -o size=4k tmpfs /mnt"})
             .exit_code == 0;
}

class QeltStartGui : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(program())) GTEST_SKIP() << "the program is not built: " << program();
  }
  // The display, for the cases that open a window.
  static void need_display() {
    testing::XvfbSession& x = testing::xvfb_session();
    if (!x.ready()) GTEST_SKIP() << x.why_not();
    if (!testing::x_windows().connected()) GTEST_SKIP() << "no connection to the display " << x.display();
  }
};

// No display at all: an answer that opened a window (or tried to) would fail to.
TEST_F(QeltStartGui, CommandLineAnswersWithoutADisplay) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::vector<std::string> said;
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, {"Usage:", "--version", "--display", "qelt/"}},
      {{"-h"}, 0, {"Usage:"}},
      {{"--version"}, 0, {"qelt 1.0.3 (build 10011243)"}},
      // GTK's own options are taken, not refused.
      {{"--g-fatal-warnings", "--class=qelt", "--version"}, 0, {"qelt 1.0.3"}},
      {{"--no-such-option"}, 2, {"--no-such-option", "qelt --help"}},
      {{"stray"}, 2, {"stray", "qelt --help"}},
  };
  // An answer goes to standard output, a refusal to standard error only: each start's
  // standard error goes to a file, read once it has ended.
  testing::TempDir dir;
  const std::string err_file = dir.path() + "/stderr";
  for (const Case& c : cases) {
    std::vector<std::string> cmd = {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "sh", "-c", "exec \"$@\" 2>\"$0\"",
                                    err_file, program()};
    cmd.insert(cmd.end(), c.args.begin(), c.args.end());
    const testing::CommandResult r = run_command(cmd);
    const std::string err = testing::read_file(err_file).value_or("");
    const std::string both = r.output + err;
    EXPECT_EQ(r.exit_code, c.code) << c.args[0] << ": " << both;
    for (const std::string& s : c.said) {
      EXPECT_NE((c.code == 0 ? r.output : err).find(s), std::string::npos)
          << c.args[0] << ": standard output:\n" << r.output << "standard error:\n" << err;
    }
    if (c.code != 0) {
      EXPECT_EQ(r.output, "") << c.args[0];
    }
    EXPECT_EQ(both.find("open the display"), std::string::npos) << c.args[0] << " tried a display: " << both;
  }
}

// A data area the program cannot write: its own window says so (no page from a server
// that could not start), standard error says what failed and where, and closing it ends
// the program with status 1. Each case mounts in a private mount namespace of its own.
TEST_F(QeltStartGui, UnwritableDataAreaShowsWhyAndEndsWithAnError) {
  need_display();
  if (!can_mount_privately()) GTEST_SKIP() << "no private mount namespace here (unshare -m needs root or a user namespace)";
  struct Case {
    const char* name;
    const char* script;  // $1 is the data home, $2 the program
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"read-only", "mkdir -p \"$1/qelt\" && mount --bind \"$1/qelt\" \"$1/qelt\" && "
                    "mount -o remount,bind,ro \"$1/qelt\" && exec \"$2\"",
       "Read-only file system"},
      // A first start: the data area does not exist yet, and the disk has no room left.
      {"full disk", "mount -t tmpfs -o size=64k tmpfs \"$1\" && { head -c 1M /dev/zero >\"$1/fill\" 2>/dev/null; exec \"$2\"; }",
       "No space left on device"},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    const std::string home = dir.path() + "/data";
    std::filesystem::create_directories(home);
    Child run({"env", "XDG_DATA_HOME=" + home, "unshare", "-m", "--propagation", "private", "sh", "-c", c.script, "sh",
               home, program()});
    ASSERT_TRUE(run.started());
    std::string id;
    EXPECT_TRUE(testing::wait_for_every(testing::kProgramPoll,
        [&] { return !(id = window_titled("qelt cannot start")).empty() || has_ended(run.pid()); },
        std::chrono::seconds(120)))
        << c.name;
    EXPECT_FALSE(id.empty()) << c.name << ": no error window";
    // The window stays until it is closed, so the user can read it.
    EXPECT_FALSE(has_ended(run.pid())) << c.name;
    ::kill(run.pid(), SIGTERM);
    const std::string out = run.read_to_end();
    EXPECT_EQ(run.wait(), 1) << c.name << ": " << out;
    EXPECT_NE(out.find(c.reason), std::string::npos) << c.name << ": " << out;
    EXPECT_NE(out.find(home + "/qelt/"), std::string::npos) << c.name << ": " << out;
    EXPECT_NE(out.find("XDG_DATA_HOME"), std::string::npos) << c.name << ": no advice in " << out;
    EXPECT_EQ(out.find("AddressSanitizer"), std::string::npos) << out;
  }
}

// A first start with nothing configured: the start-up copy's placeholder page is there and
// no conf/index.json. The window shows the program's own page (its title in the caption)
// and the settings file is made, 0600, with its members empty and an example beside it.
TEST_F(QeltStartGui, NoServiceShowsItsOwnPageAndMakesTheSettingsFile) {
  need_display();
  testing::TempDir dir;
  const std::string home = dir.path() + "/data";
  const std::string area = home + "/qelt/";
  testing::write_file(area + "index.htm", std::string("<html><head>") + kPlaceholderMark + "</head><body>x</body></html>");
  Child run({"env", "XDG_DATA_HOME=" + home, program()});
  ASSERT_TRUE(run.started());
  std::string id;
  EXPECT_TRUE(testing::wait_for_every(testing::kProgramPoll,
      [&] { return !(id = window_titled("qelt: no service is configured")).empty() || has_ended(run.pid()); },
      std::chrono::seconds(180)));
  EXPECT_FALSE(id.empty()) << "no window with the no-service page";
  const std::string made = testing::read_file(area + "conf/index.json").value_or("");
  EXPECT_NE(made.find("\"baseUrl\": \"\""), std::string::npos) << made;
  EXPECT_NE(made.find("\"ui_pack_file\": \"\""), std::string::npos) << made;
  struct stat st {};
  EXPECT_EQ(::stat((area + "conf/index.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(std::filesystem::exists(area + "conf/index.example.json"));
  ::kill(run.pid(), SIGTERM);
  const std::string out = run.read_to_end();
  EXPECT_EQ(run.wait(), 0) << out;
  EXPECT_EQ(out.find("AddressSanitizer"), std::string::npos) << out;
}

// The test's screen is 1280 by 800: the default 1360 by 820 does not fit it, so the first
// window is made to fit the work area. A second start on the same data area then ends,
// saying which client runs, and leaves the first running with its window (that first
// start serves both: what the second start meets does not depend on its size).
TEST_F(QeltStartGui, FirstWindowFitsTheWorkAreaAndASecondClientEndsLeavingItRunning) {
  need_display();
  testing::TempDir dir;
  const std::string home = dir.path() + "/data";
  const std::string title = "qelt-start-fits";
  testing::write_file(home + "/qelt/conf/index.json", R"({"app.title":")" + title + R"("})");
  testing::write_file(home + "/qelt/index.htm", "<html><body>fits</body></html>");
  Child first({"env", "XDG_DATA_HOME=" + home, program()});
  ASSERT_TRUE(first.started());
  std::string id;
  ASSERT_TRUE(testing::wait_for_every(testing::kProgramPoll,
      [&] { return !(id = window_titled(title)).empty() || has_ended(first.pid()); },
      std::chrono::seconds(180)));
  ASSERT_FALSE(id.empty()) << "the first client showed no window: " << first.read_to_end();
  int w = 0, h = 0;
  const auto size_now = [&] {
    const testing::XWindowGeometry g = testing::x_windows().geometry(id);
    w = g.w;
    h = g.h;
    return w > 0 && h > 0;
  };
  // Mapped at its size once it has one.
  EXPECT_TRUE(testing::wait_for_every(testing::kProgramPoll, [&] { return size_now() && w != 719; }));
  EXPECT_LE(w, 1280);
  EXPECT_LE(h, 800);
  EXPECT_GE(w, 1000) << "the window should take what the screen has";
  {
    Child second({"env", "XDG_DATA_HOME=" + home, program()});
    ASSERT_TRUE(second.started());
    ASSERT_TRUE(testing::wait_for([&] { return has_ended(second.pid()); }, std::chrono::seconds(120)))
        << "the second client is still running";
    const std::string said = second.read_to_end();
    EXPECT_EQ(second.wait(), 0) << said;
    EXPECT_NE(said.find("already running (pid " + std::to_string(first.pid()) + ")"), std::string::npos) << said;
  }
  // The first goes on, with its window.
  EXPECT_FALSE(has_ended(first.pid()));
  EXPECT_EQ(window_titled(title), id);
  ::kill(first.pid(), SIGTERM);
  const std::string out = first.read_to_end();
  EXPECT_EQ(first.wait(), 0) << out;
}

}  // namespace qelt_start_gui_test
}  // namespace qelt
