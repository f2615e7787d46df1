// The program itself under the test's own Xvfb with a window manager: on a seeded data
// area it shows the page, keeps its size and place over closes and starts, opens
// maximised for "max", and on SIGTERM saves its state and ends cleanly.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "foundation/text/ex_funcs_ini.h"
#include "storage/keyvalue/zuv_local_db.h"
#include "support/temp_tree.h"
#include "support/wait.h"
#include "support/x_windows.h"
#include "support/xvfb_session.h"

namespace qelt {
namespace qelt_program_gui_test {

using testing::Child;

std::string program() {
  const char* bin = std::getenv("QELT_BINARY_DIR");
  return bin ? std::string(bin) + "/src/client/gtk/qelt" : std::string();
}

std::string data_area() { return testing::xvfb_session().home() + "/.local/share/qelt/"; }

// The page says it is shown through an alert, which the program sends as a debug line to
// UDP 127.0.0.1:23998.
constexpr const char* kPage =
    "<html><head><title>qelt-page</title></head><body>page<script>alert('qelt-page-shown')</script></body></html>";

void seed(const std::string& index_json) {
  const std::string data = data_area();
  std::filesystem::remove_all(data);
  std::filesystem::create_directories(data + "conf");
  testing::write_file(data + "conf/index.json", index_json);
  testing::write_file(data + "index.htm", kPage);  // the default start page
}

using Geometry = testing::XWindowGeometry;

std::string first_window(const std::string& title) { return testing::x_windows().visible_named(title); }

Geometry geometry_of(const std::string& id) { return testing::x_windows().geometry(id); }

class DebugLines {
 public:
  DebugLines() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(23998);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~DebugLines() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }
  // Every line received until pred holds for the lines so far (or limit passes).
  template <class Pred>
  std::vector<std::string> lines_until(Pred pred, std::chrono::milliseconds limit) {
    std::vector<std::string> got;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred(got) && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) got.emplace_back(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // Waits for a line holding text.
  bool wait_for_text(const std::string& text, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0 && std::string(buf, static_cast<size_t>(n)).find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

class ProgramRun {
 public:
  explicit ProgramRun(const std::string& title) : title_(title), child_(std::make_unique<Child>(std::vector<std::string>{program()})) {}
  bool started() const { return child_->started(); }
  // Its window's id, "" when none showed. Under the sanitizers, with the other gui tests
  // starting theirs, a start on a loaded machine showed no window in 60 s (twice in one
  // run of the whole suite; the same test passed alone there).
  std::string window() {
    std::string id;
    testing::wait_for_every(testing::kProgramPoll, [&] { return !(id = first_window(title_)).empty(); },
                            std::chrono::seconds(180));
    return id;
  }
  // Whether the program has ended by itself; then its exit code and output.
  bool ended(int& code, std::string& output) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child_->pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid == 0) {
      return false;
    }
    output = child_->read_to_end();
    code = child_->wait();
    return true;
  }
  // SIGTERM; the exit code and everything the program printed.
  int stop(std::string& output) {
    ::kill(child_->pid(), SIGTERM);
    output = child_->read_to_end();
    return child_->wait();
  }
  // Why no window came: whether the program ended by itself (else it is stopped now), its
  // exit code and what it printed.
  std::string why_no_window() {
    int code = -1;
    std::string output;
    const bool by_itself = ended(code, output);
    if (!by_itself) code = stop(output);
    return std::string(by_itself ? "it ended by itself" : "it was still running") + ", exit code " +
           std::to_string(code) + ", output:\n" + output;
  }

 private:
  std::string title_;
  std::unique_ptr<Child> child_;
};

class QeltProgramGui : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::XvfbSession& x = testing::xvfb_session();
    if (!x.ready()) GTEST_SKIP() << x.why_not();
    if (!testing::x_windows().connected()) GTEST_SKIP() << "no connection to the display " << x.display();
    if (!x.start_window_manager()) GTEST_SKIP() << "openbox did not start";
    if (!std::filesystem::exists(program())) GTEST_SKIP() << "the program is not built: " << program();
  }
};

TEST_F(QeltProgramGui, ShowsThePageKeepsItsPlaceAndSavesOnSigterm) {
  const std::string title = "qelt-gui-keeps";
  seed(R"({"app.title":")" + title + R"(","window.main.size":"800x600"})");
  DebugLines lines;
  Geometry first;
  for (int start = 0; start < 3; ++start) {
    ProgramRun run(title);
    ASSERT_TRUE(run.started());
    const std::string id = run.window();
    ASSERT_FALSE(id.empty()) << "no window titled " << title << " (start " << start << "): " << run.why_no_window();
    if (start == 0 && lines.bound()) {
      EXPECT_TRUE(lines.wait_for_text("qelt-page-shown", std::chrono::seconds(180))) << "the page did not load";
    } else if (start == 0) {
      std::printf("the debug-line port is taken: whether the page loaded is not seen\n");
    }
    Geometry g;
    // The window manager places it after mapping; wait for it to settle where it goes.
    testing::wait_for_every(testing::kProgramPoll, [&] {
      const Geometry a = geometry_of(id);
      g = geometry_of(id);
      return a == g && g.w == 800 && g.h == 600;
    });
    EXPECT_EQ(g.w, 800) << start;
    EXPECT_EQ(g.h, 600) << start;
    if (start == 0) {
      first = g;
    } else {
      EXPECT_EQ(g, first) << "start " << start << " at " << g.x << "," << g.y << " against " << first.x << ","
                          << first.y;
    }
    std::string output;
    EXPECT_EQ(run.stop(output), 0) << output;
    EXPECT_EQ(output.find("LeakSanitizer"), std::string::npos) << output;
    EXPECT_EQ(output.find("ERROR: AddressSanitizer"), std::string::npos) << output;
    const std::string rt = data_area() + "conf/rt.cfg";
    EXPECT_EQ(ini_read_text(rt, "window", "size", "").str(), "800X600");
    EXPECT_TRUE(std::regex_match(ini_read_text(rt, "window", "pos", "").str(), std::regex("\\d+X\\d+")));
  }
}

TEST_F(QeltProgramGui, MaxOpensMaximised) {
  const std::string title = "qelt-gui-max";
  seed(R"({"app.title":")" + title + R"(","window.main.size":"max"})");
  ProgramRun run(title);
  ASSERT_TRUE(run.started());
  const std::string id = run.window();
  ASSERT_FALSE(id.empty()) << run.why_no_window();
  std::string state;
  EXPECT_TRUE(testing::wait_for_every(testing::kProgramPoll, [&] {
    state.clear();
    for (const std::string& a : testing::x_windows().atom_names(id, "_NET_WM_STATE")) state += a + " ";
    return state.find("_NET_WM_STATE_MAXIMIZED_VERT ") != std::string::npos &&
           state.find("_NET_WM_STATE_MAXIMIZED_HORZ ") != std::string::npos;
  })) << state;
  std::string output;
  EXPECT_EQ(run.stop(output), 0) << output;
  // The restored size is what is kept.
  EXPECT_EQ(ini_read_text(data_area() + "conf/rt.cfg", "window", "size", "").str(), "1360X820");
}

// The page reaches the host through the function routes: "call" with "load_completed"
// answers {"ret":1} and makes two posts, each giving the page the device information;
// "main-close" then closes the program as the user would, its state saved. The page
// keeps what it saw in the local key-value store ("kv-put"), read back once it has ended.
TEST_F(QeltProgramGui, PageCallsLoadCompletedThenMainClose) {
  const std::string title = "qelt-gui-routes";
  seed(R"({"app.title":")" + title + R"(","window.main.size":"800x600"})");
  testing::write_file(data_area() + "index.htm", R"(<html><head><title>p</title></head><body><script>
var seen = [];
var answered = false;
// The host's events may come before the call's answer: the page closes once it has both.
function closeWhenAllSeen() {
  if (answered && seen.filter(s => s == "ev:_set_device_info").length == 2) closeWhenSized();
}
function _from_host_event(cmd, param, enc) {
  seen.push("ev:" + cmd);
  closeWhenAllSeen();
}
// Closed once the test says the window has its configured size (go.txt appears in the
// data area, the server's root folder), so the size saved is that one.
function closeWhenSized() {
  fetch("/go.txt").then(r => {
    if (!r.ok) { setTimeout(closeWhenSized, 100); return; }
    var put = {cmd: "kv-put", key: "gui-seen", data: btoa(seen.join("|")), timeout: 0};
    fetch("/@func/call", {method: "POST", body: JSON.stringify(put)}).then(r => fetch("/@func/main-close"));
  });
}
fetch("/@func/call", {method: "POST", body: JSON.stringify({cmd: "load_completed"})})
  .then(r => r.text()).then(t => { seen.unshift("answer:" + t); answered = true; closeWhenAllSeen(); });
</script></body></html>)");
  ProgramRun run(title);
  ASSERT_TRUE(run.started());
  const std::string id = run.window();
  ASSERT_FALSE(id.empty()) << "no window titled " << title << ": " << run.why_no_window();
  Geometry g;
  EXPECT_TRUE(testing::wait_for_every(testing::kProgramPoll, [&] {
    g = geometry_of(id);
    return g.w == 800 && g.h == 600;
  })) << g.w << "x" << g.h;
  testing::write_file(data_area() + "go.txt", "go");
  // The program ends by itself, with its state saved.
  int code = -2;
  std::string output;
  EXPECT_TRUE(testing::wait_for([&] { return run.ended(code, output); }, std::chrono::seconds(180)));
  if (code == -2) run.stop(output);
  EXPECT_EQ(code, 0) << output;
  EXPECT_EQ(output.find("AddressSanitizer"), std::string::npos) << output;
  EXPECT_EQ(ini_read_text(data_area() + "conf/rt.cfg", "window", "size", "").str(), "800X600");
  std::unique_ptr<TIYM_Local_DB> kv = TIYM_Local_DB::create(ByteString(data_area() + "data/zuv.kv.db.0"), false);
  ASSERT_TRUE(kv);
  EXPECT_EQ(kv->Get("gui-seen").str(), "answer:{\"ret\":1}|ev:_set_device_info|ev:_set_device_info");
}

}  // namespace qelt_program_gui_test
}  // namespace qelt
