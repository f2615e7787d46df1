// The demo as a user gets it: the demo service and the program on a data area of the
// test's own, under the test's Xvfb. The window comes up with the page filling it; the
// demo's start page reports each step through the host bridge (signed in, joined, proxy, mapping, the device's page
// over the overlay); then the mapped port gives the device's page byte for byte across the
// overlay (the node relays it) and the SOCKS port the demo's own page, straight from its
// web endpoint. The client's log holds each step and no secret. SIGTERM ends the program
// with its state saved and none of its processes left, and the demo service cleanly,
// neither with a sanitizer report.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "foundation/digest/yq_encoder_sha1_ex.h"
#include "foundation/json/ex_funcs_json.h"
#include "foundation/text/ex_funcs_ini.h"
#include "support/curl_answer.h"
#include "support/temp_tree.h"
#include "support/wait.h"
#include "support/x_windows.h"
#include "support/xvfb_session.h"

namespace qelt {
namespace qelt_demo_gui_test {

using testing::Child;

std::string built(const std::string& path) {
  const char* bin = std::getenv("QELT_BINARY_DIR");
  return bin ? std::string(bin) + path : std::string();
}

std::string field(const std::string& json, const char* key) { return json_get(ByteString(json), key).str(); }
int64_t int_field(const std::string& json, const char* key) { return json_get_int(ByteString(json), key); }

// The process ids below root (children, their children, ...) with their start times, so
// that a reused id is not taken for a survivor.
std::map<int, std::string> descendants(int root) {
  std::map<int, int> parent;
  std::map<int, std::string> started;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = testing::read_file("/proc/" + name + "/stat").value_or("");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::vector<std::string> f;
    std::string rest = stat.substr(close + 2);
    for (size_t p = 0; p < rest.size();) {
      const size_t q = rest.find(' ', p);
      f.push_back(rest.substr(p, q == std::string::npos ? std::string::npos : q - p));
      if (q == std::string::npos) break;
      p = q + 1;
    }
    if (f.size() < 20) continue;
    parent[std::stoi(name)] = std::stoi(f[1]);
    started[std::stoi(name)] = f[19];  // field 22 of the whole line
  }
  std::map<int, std::string> out;
  bool grew = true;
  while (grew) {
    grew = false;
    for (const auto& [pid, ppid] : parent) {
      if ((ppid == root || out.count(ppid) != 0) && out.count(pid) == 0) {
        out[pid] = started[pid];
        grew = true;
      }
    }
  }
  return out;
}

bool still_running(int pid, const std::string& start) {
  const std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || stat.size() < close + 3 || stat[close + 2] == 'Z') return false;
  return stat.find(" " + start + " ") != std::string::npos;
}

bool sanitizer_report(const std::string& out) {
  return out.find("ERROR: AddressSanitizer") != std::string::npos ||
         out.find("ERROR: LeakSanitizer") != std::string::npos || out.find("runtime error:") != std::string::npos;
}

class QeltDemoGui : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::XvfbSession& x = testing::xvfb_session();
    if (!x.ready()) GTEST_SKIP() << x.why_not();
    if (!testing::x_windows().connected()) GTEST_SKIP() << "no connection to the display " << x.display();
    if (!testing::program_on_path("curl")) GTEST_SKIP() << "curl is not installed";
    for (const std::string& p : {built("/src/client/gtk/qelt"), built("/tools/qelt_demo_service")}) {
      if (!std::filesystem::exists(p)) GTEST_SKIP() << "not built: " << p;
    }
  }
};

TEST_F(QeltDemoGui, StartPageSignsInJoinsAndBothFetchesGiveTheirPages) {
  // The data area is home + "apps/qelt/", which is also $XDG_DATA_HOME/qelt/ here.
  const std::string home = testing::xvfb_session().home();
  testing::ScopedEnv data_home{"XDG_DATA_HOME", (home + "/apps").c_str()};
  testing::ScopedEnv state_home{"XDG_STATE_HOME", (home + "/.local/state").c_str()};
  const std::string area = home + "/apps/qelt/";
  std::filesystem::remove_all(area);

  Child demo({built("/tools/qelt_demo_service"), "--area", area});
  ASSERT_TRUE(demo.started());
  std::string demo_out;
  // The demo's lines that begin with prefix, up to the one for which done holds.
  const auto next_line = [&](const std::string& prefix, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const std::string line = demo.read_line(std::chrono::seconds(5));
      if (!line.empty()) demo_out += line + "\n";
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    }
    return std::string();
  };
  const std::string ready = next_line("qelt-demo ready ", std::chrono::seconds(120));
  ASSERT_FALSE(ready.empty()) << demo_out;

  Child program({built("/src/client/gtk/qelt")});
  ASSERT_TRUE(program.started());
  const int program_pid = program.pid();
  std::string window;
  EXPECT_TRUE(testing::wait_for_every(testing::kProgramPoll, [&] {
    window = testing::x_windows().visible_named("qelt demo");
    return !window.empty();
  }, std::chrono::seconds(120))) << "no window titled \"qelt demo\"";

  // The page's steps, as the demo heard them from the bridge.
  std::vector<std::string> steps;
  std::string last;
  while (true) {
    last = next_line("qelt-demo step ", std::chrono::seconds(240));
    if (last.empty()) break;
    steps.push_back(field(last, "step"));
    if (steps.back() == "ready" || steps.back() == "error") break;
  }
  const std::vector<std::string> want = {"loaded", "signed_in", "joined", "proxy", "mapped", "device_page", "ready"};
  ASSERT_EQ(steps, want) << demo_out;
  // The page fills the window: the web view follows the window's size.
  const testing::XWindowGeometry geometry = testing::x_windows().geometry(window);
  ASSERT_GT(geometry.w, 0) << "window " << window;
  EXPECT_EQ(field(last, "viewport"), std::to_string(geometry.w) + "x" + std::to_string(geometry.h));
  const int64_t socks_port = int_field(last, "socks_port");
  ASSERT_GT(socks_port, 0) << last;
  EXPECT_EQ(int_field(last, "map_port"), int_field(ready, "map_port"));
  const std::string status_url = field(ready, "status_url");
  const std::string status = testing::curl_answer(status_url).body;
  // Joined: the node has the client's registration.
  EXPECT_NE(status.find("\"qelt-demo-page\""), std::string::npos) << status;

  // The mapped port: the device's page, across the overlay.
  const std::string device_page = testing::curl_answer(field(ready, "device_page_url")).body;
  ASSERT_EQ(sha256_hex(device_page).str(), field(ready, "map_sha256"));
  const int64_t relayed_before = int_field(status, "relayed");
  testing::CurlAnswer mapped;
  EXPECT_TRUE(testing::wait_for_every(testing::kProgramPoll, [&] {
    mapped = testing::curl_answer(field(ready, "map_url"), {"--max-time", "30"});
    return mapped.status == 200;
  }, std::chrono::seconds(120))) << mapped.status_line;
  EXPECT_TRUE(mapped.body == device_page) << mapped.body;
  const std::string after_map = testing::curl_answer(status_url).body;
  EXPECT_GT(int_field(after_map, "relayed"), relayed_before) << after_map;

  // The SOCKS port: the demo's own page, served direct; the device is not asked.
  const std::string socks_page = testing::curl_answer(field(ready, "socks_url")).body;
  ASSERT_EQ(sha256_hex(socks_page).str(), field(ready, "socks_sha256"));
  const testing::CurlAnswer direct = testing::curl_answer(
      field(ready, "socks_url"), {"--max-time", "30", "--socks5-hostname", "127.0.0.1:" + std::to_string(socks_port)});
  EXPECT_EQ(direct.status, 200) << direct.status_line;
  EXPECT_TRUE(direct.body == socks_page) << direct.body;
  // The page's SOCKS line, run as it is shown (split at its blanks, no shell).
  const std::string commands = field(last, "commands");
  const std::string socks_line = commands.substr(0, commands.find('\n'));
  std::vector<std::string> argv;
  for (size_t at = 0; at < socks_line.size();) {
    size_t end = socks_line.find(' ', at);
    if (end == std::string::npos) end = socks_line.size();
    if (end > at) argv.push_back(socks_line.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_GE(argv.size(), 3u) << commands;
  EXPECT_EQ(argv[0], "curl") << socks_line;
  argv.insert(argv.begin() + 1, {"-s", "--max-time", "30"});
  const testing::CommandResult pasted = testing::run_command(argv, false);
  EXPECT_EQ(pasted.exit_code, 0) << socks_line;
  EXPECT_EQ(sha256_hex(pasted.output).str(), field(ready, "socks_sha256")) << socks_line;
  const std::string after_socks = testing::curl_answer(status_url).body;
  EXPECT_EQ(int_field(after_socks, "socks_page_hits"), int_field(after_map, "socks_page_hits") + 3) << after_socks;
  EXPECT_EQ(int_field(after_socks, "device_page_hits"), int_field(after_map, "device_page_hits")) << after_socks;

  // The client's own log: a line for each step, none with the password or a token.
  const std::string log = testing::read_file(area + "log/qelt.log").value_or("");
  const std::string pass = field(testing::read_file(area + "demo.json").value_or(""), "pass");
  ASSERT_FALSE(pass.empty());
  for (const std::string& line :
       {std::string("[sign-in] user demo at http"), std::string("[overlay] connecting"), std::string("[overlay] joined"),
        "[proxy] local SOCKS proxy started on 127.0.0.1:" + std::to_string(socks_port), std::string("[port-map] port maps updated"),
        std::string("[port-map] port map listens")}) {
    EXPECT_NE(log.find(line), std::string::npos) << "no " << line << " in\n" << log;
  }
  EXPECT_EQ(log.find(pass), std::string::npos) << log;
  EXPECT_EQ(log.find("tok-"), std::string::npos) << log;
  EXPECT_EQ(log.find("[error]"), std::string::npos) << log;

  // A clean end: state saved, exit 0, nothing of the program left, no sanitizer report.
  const std::map<int, std::string> children = descendants(program_pid);
  EXPECT_FALSE(children.empty()) << "the program runs no web processes";
  ::kill(program_pid, SIGTERM);
  // Looked at the moment its status can be collected, before the end of its output (which
  // a child's copy of the pipe would hold open): WebKit's processes end before it does.
  EXPECT_TRUE(testing::wait_for([&] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(program_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
  }, std::chrono::seconds(120))) << "the program did not end on SIGTERM";
  for (const auto& [pid, start] : children) {
    EXPECT_FALSE(still_running(pid, start)) << "process " << pid << " of the program outlived it: "
                                            << testing::read_file("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
  }
  const std::string program_out = program.read_to_end();
  EXPECT_EQ(program.wait(), 0) << program_out;
  EXPECT_FALSE(sanitizer_report(program_out)) << program_out;
  EXPECT_TRUE(std::regex_match(ini_read_text(area + "conf/rt.cfg", "window", "size", "").str(),
                               std::regex("\\d+X\\d+")));

  ::kill(demo.pid(), SIGTERM);
  demo_out += demo.read_to_end();
  EXPECT_EQ(demo.wait(), 0) << demo_out;
  EXPECT_FALSE(sanitizer_report(demo_out)) << demo_out;
}

}  // namespace qelt_demo_gui_test
}  // namespace qelt
