// scripts/run on what stops a start: a package that does not install, a demo service that
// fails, stays silent or says nonsense, a mapped port another program holds, a display that
// does not answer, and no display with no Xvfb. Each ends the script with one line beginning
// "run: " and exit 1, with the demo service stopped and no client left running (none
// started at all unless the failure comes after the client's start, and then ended by
// SIGTERM, so it saves its state). Then what it says of a client that ends, before or after
// its start, and of a demo step that fails (the window stays open until Ctrl-C). The demo
// service and the client are stand-in scripts (the script's orchestration is what is
// tested; the program itself has its own tests).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "foundation/system/posix_io.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"
#include "support/wait.h"
#include "support/xvfb_session.h"

namespace qelt {
namespace run_script_gui_test {

using testing::read_file;
using testing::run_command;
using testing::TempDir;
using testing::write_file;

std::string last_line(const std::string& out) {
  std::string s = out;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  const size_t nl = s.rfind('\n');
  return nl == std::string::npos ? s : s.substr(nl + 1);
}

// The process whose id the file holds has ended (or the file was never written).
bool ended(const std::string& pid_file) {
  const auto pid = read_file(pid_file);
  return !pid || ::kill(std::stoi(*pid), 0) != 0;
}

void write_program(const std::string& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body + "\n");
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

// A stand-in client's body: it writes its pid, runs until SIGTERM, then writes saved_file
// and ends with status 0, as the program saves its state. It waits in the shell's wait
// builtin (which a trapped signal ends at once), not in a loop that starts a sleep every
// tenth of a second for as long as it runs.
std::string saves_on_sigterm(const std::string& pid_file, const std::string& saved_file) {
  return "echo $$ > '" + pid_file + "'\ntrap 'echo saved > \"" + saved_file +
         "\"; kill $! 2>/dev/null; exit 0' TERM\nwhile :; do sleep 600 & wait $!; done";
}

TEST(RunScript, EveryFailedStartIsOneLineAndLeavesNothingRunning) {
  testing::XvfbSession& x = testing::xvfb_session();
  if (!x.ready()) GTEST_SKIP() << x.why_not();
  const char* src = std::getenv("QELT_SOURCE_DIR");
  ASSERT_NE(src, nullptr);

  TempDir tmp;
  const std::string pid_file = tmp / "demo.pid";
  // A build tree whose client ends on SIGTERM after saving, as the program does.
  const std::string tree = tmp / "tree";
  const std::string client_pid = tmp / "client.pid";
  const std::string saved = tmp / "client.saved";
  std::filesystem::create_directories(tree + "/src/client/gtk");
  write_program(tree + "/src/client/gtk/qelt", saves_on_sigterm(client_pid, saved));
  // A port another program holds.
  sockaddr_in held_at{};
  const UniqueFd holder(testing::bind_loopback(SOCK_STREAM, held_at));
  ASSERT_TRUE(holder && ::listen(holder.get(), 1) == 0);
  const std::string held = std::to_string(ntohs(held_at.sin_port));
  const std::string ready_line = "qelt-demo ready {\"map_port\":" + held +
                                 ",\"map_url\":\"http://127.0.0.1:" + held +
                                 "/\",\"socks_url\":\"http://127.0.0.1:9/\",\"map_sha256\":\"00\",\"socks_sha256\":\"00\"}";
  // A free port for the case that gets as far as starting the client.
  const std::string free_port = std::to_string(testing::free_loopback_port());
  const std::string free_ready = "qelt-demo ready {\"map_port\":" + free_port +
                                 ",\"map_url\":\"http://127.0.0.1:" + free_port +
                                 "/\",\"socks_url\":\"http://127.0.0.1:9/\",\"map_sha256\":\"00\",\"socks_sha256\":\"00\"}";

  // A PATH with the tools the script needs before it looks for a display, but no Xvfb.
  const std::string no_xvfb = tmp / "no-xvfb";
  std::filesystem::create_directories(no_xvfb);
  for (const char* tool : {"dirname", "mkdir", "rm", "nproc", "mktemp", "sleep", "grep", "tail", "head", "sed", "cat",
                           "setsid", "env", "python3", "id", "wc", "cut", "sha256sum", "kill", "sort", "ln"}) {
    const std::string path = run_command({"sh", "-c", std::string("command -v ") + tool}, false).output;
    if (path.empty() || path[0] != '/') continue;
    std::filesystem::create_symlink(path.substr(0, path.find('\n')), no_xvfb + "/" + tool);
  }

  // apt as it answers for a package it does not know; every package counts as missing.
  const std::string no_apt = tmp / "no-apt";
  std::filesystem::create_directories(no_apt);
  write_program(no_apt + "/dpkg-query", "exit 1");
  write_program(no_apt + "/apt-get",
                "[ \"$1\" = update ] && exit 0\necho 'Reading package lists...'\n"
                "echo 'E: Unable to locate package libwebkit2gtk-4.1-dev'\nexit 100");
  write_program(no_apt + "/sudo", "exec \"$@\"");
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";

  struct Case {
    const char* name;
    std::string demo;  // the stand-in's shell commands
    std::vector<std::string> env;
    std::string says;
    bool client_started;
    bool install = false;
  } cases[] = {
      {"package does not install", "exec sleep 600", {"PATH=" + no_apt + ":" + path},
       "", false, true},
      {"demo service fails",
       "echo 'qelt-demo: cannot bind 127.0.0.1:9: Permission denied' >&2; exit 3",
       {},
       "run: the demo service did not answer: qelt-demo: cannot bind 127.0.0.1:9: Permission denied",
       false},
      {"demo service silent", "exec sleep 600", {"QELT_DEMO_WAIT=1"},
       "run: the demo service did not answer: no ready line within 1 s", false},
      {"ready line not JSON", "echo 'qelt-demo ready {map_port'; exec sleep 600", {},
       "run: the demo service's ready line is not what this script reads: qelt-demo ready {map_port", false},
      {"mapped port taken", "echo '" + ready_line + "'; exec sleep 600", {},
       "run: port " + held + ", which the demo's client maps to the device, is taken by another program (gtk_tests, pid " +
           std::to_string(::getpid()) + ")",
       false},
      {"display does not answer", "exec sleep 600", {"-u", "WAYLAND_DISPLAY", "DISPLAY=:987"},
       "run: the display (DISPLAY=:987) does not answer; start this from a desktop session, or unset DISPLAY and "
       "WAYLAND_DISPLAY to run under an Xvfb of its own",
       false},
      {"no display, no Xvfb", "exec sleep 600", {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "PATH=" + no_xvfb},
       "run: no display (DISPLAY and WAYLAND_DISPLAY are unset) and no Xvfb to make one (Debian's package xvfb)",
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string run_dir = tmp / ("run" + std::to_string(++n));
    const std::string demo = tmp / ("demo" + std::to_string(n));
    write_program(demo, "echo $$ > '" + pid_file + "'\n" + c.demo);
    for (const std::string& f : {pid_file, client_pid, saved}) std::filesystem::remove(f);

    std::vector<std::string> cmd = {"/usr/bin/env"};
    cmd.insert(cmd.end(), c.env.begin(), c.env.end());
    cmd.insert(cmd.end(), {"QELT_RUN_DIR=" + run_dir, "QELT_DEMO_SERVICE=" + demo, "/bin/bash",
                           std::string(src) + "/scripts/run", "--no-build", "--build-dir", tree});
    if (!c.install) cmd.push_back("--no-install");
    const auto r = run_command(cmd);
    EXPECT_EQ(r.exit_code, 1) << r.output;
    if (c.install) {
      // Every package of the list is named, then apt's own reason.
      const std::string l = last_line(r.output);
      EXPECT_EQ(l.rfind("run: could not install ", 0), 0u) << r.output;
      EXPECT_NE(l.find(" libwebkit2gtk-4.1-dev "), std::string::npos) << r.output;
      EXPECT_NE(l.find(": E: Unable to locate package libwebkit2gtk-4.1-dev"), std::string::npos) << r.output;
    } else {
      EXPECT_EQ(last_line(r.output), c.says) << r.output;
    }
    // Every other line the script wrote is its own progress, never a child's noise.
    for (size_t at = 0; at < r.output.size();) {
      size_t end = r.output.find('\n', at);
      if (end == std::string::npos) end = r.output.size();
      EXPECT_EQ(r.output.compare(at, 5, "run: "), 0) << r.output;
      at = end + 1;
    }
    // The demo service was stopped; the client never started, or was ended as the user
    // would end it.
    EXPECT_TRUE(ended(pid_file)) << "the demo service still runs";
    EXPECT_EQ(std::filesystem::exists(client_pid), c.client_started);
    EXPECT_TRUE(ended(client_pid)) << "the client still runs";
    EXPECT_EQ(std::filesystem::exists(saved), c.client_started);
  }
}

// A stand-in build tree whose client runs body.
std::string client_tree(const TempDir& tmp, const std::string& name, const std::string& body) {
  const std::string tree = tmp / name;
  std::filesystem::create_directories(tree + "/src/client/gtk");
  write_program(tree + "/src/client/gtk/qelt", body);
  return tree;
}

// The client alone: "qelt runs" only once it is up (its web server listens); a client that
// ends, before or after, is said with how it ended, its last line and its log, never with
// bash's own notice of a killed job. Each run keeps its logs in a folder of its own.
TEST(RunScript, TheClientIsSaidToRunOnlyOnceUpAndItsEndIsSaid) {
  testing::XvfbSession& x = testing::xvfb_session();
  if (!x.ready()) GTEST_SKIP() << x.why_not();
  const char* src = std::getenv("QELT_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  TempDir tmp;
  const std::string run_dir = tmp / "run";
  // The stand-in client of the last case ends once the test writes to this pipe, which it
  // does when the script has said "qelt runs".
  const std::string release = tmp / "release";
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  struct Ran {
    int exit_code;
    std::string output;
  };
  const auto run = [&](const std::string& tree) {
    testing::Child script({"/usr/bin/env", "QELT_RUN_DIR=" + run_dir, "QELT_CLIENT_WAIT=20", "/bin/bash",
                           std::string(src) + "/scripts/run", "--no-demo", "--no-build", "--no-install",
                           "--build-dir", tree});
    std::string out;
    for (std::string line; (line = script.read_line(std::chrono::seconds(60))) != "";) {
      out += line + "\n";
      if (line.rfind("run: qelt runs", 0) != 0) continue;
      const UniqueFd w(::open(release.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      if (w) {
        EXPECT_EQ(::write(w.get(), "x", 1), 1);
      }
    }
    out += script.read_to_end();
    return Ran{script.wait(), out};
  };
  // Listens on a loopback port, as the client's web server does, and is killed once it has
  // been said to run.
  const std::string listen_then_die =
      "exec /usr/bin/python3 -c 'import os, socket\n"
      "s = socket.socket(); s.bind((\"127.0.0.1\", 0)); s.listen(1)\n"
      "print(\"listening\", flush=True); open(\"" + release + "\").read(1); os.kill(os.getpid(), 9)'";
  struct Case {
    const char* name;
    std::string client;
    std::string says;  // the last line
    bool runs;         // "qelt runs" was said before
  } cases[] = {
      {"cannot start", "echo 'qelt: cannot open display :5'; exit 1",
       "run: the client ended early: it ended with status 1: qelt: cannot open display :5 (its output: ", false},
      {"killed while starting", "kill -9 $$", "run: the client ended early: it was killed by SIGKILL (its output: ",
       false},
      {"killed after the start", listen_then_die,
       "run: the client has ended: it was killed by SIGKILL: listening (its output: ", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run(client_tree(tmp, "tree" + std::to_string(++n), c.client));
    EXPECT_NE(r.exit_code, 0) << r.output;
    const std::string last = last_line(r.output);
    EXPECT_EQ(last.rfind(c.says, 0), 0u) << r.output;
    // The log named is this run's own, and holds the client's output.
    const size_t at = last.find("(its output: ");
    ASSERT_NE(at, std::string::npos) << r.output;
    const std::string log = last.substr(at + 13, last.size() - at - 14);
    EXPECT_EQ(log.rfind(run_dir + "/logs/", 0), 0u) << log;
    EXPECT_NE(log, run_dir + "/logs/qelt.log");
    EXPECT_TRUE(read_file(log).has_value()) << log;
    EXPECT_EQ(r.output.find("qelt runs") != std::string::npos, c.runs) << r.output;
    EXPECT_EQ(r.output.find("Killed"), std::string::npos) << r.output;
  }
  // Three runs, three folders of logs, each with its own client output; latest is the last.
  std::set<std::string> folders;
  for (const auto& e : std::filesystem::directory_iterator(run_dir + "/logs")) {
    if (!e.is_symlink()) folders.insert(e.path().filename().string());
  }
  EXPECT_EQ(folders.size(), 3u);
  EXPECT_EQ(read_file(run_dir + "/logs/latest/qelt.log").value_or("").rfind("listening", 0), 0u);
}

// A demo step that fails is said, and the window stays open on it until Ctrl-C, which then
// ends the client as the user would (it saves) and the demo service; the run fails.
TEST(RunScript, AFailedDemoStepKeepsTheWindowOpenUntilCtrlC) {
  testing::XvfbSession& x = testing::xvfb_session();
  if (!x.ready()) GTEST_SKIP() << x.why_not();
  const char* src = std::getenv("QELT_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  TempDir tmp;
  const std::string client_pid = tmp / "client.pid";
  const std::string saved = tmp / "client.saved";
  const std::string demo_pid = tmp / "demo.pid";
  const std::string tree = client_tree(tmp, "tree", saves_on_sigterm(client_pid, saved));
  const std::string port = std::to_string(testing::free_loopback_port());
  const std::string demo = tmp / "demo";
  write_program(demo, "echo $$ > '" + demo_pid + "'\necho 'qelt-demo ready {\"map_port\":" + port +
                          ",\"map_url\":\"http://127.0.0.1:" + port +
                          "/\",\"socks_url\":\"http://127.0.0.1:9/\",\"map_sha256\":\"00\",\"socks_sha256\":\"00\"}'\n"
                          "sleep 1; echo 'qelt-demo step {\"step\":\"error\",\"msg\":\"sign-in refused\"}'\n"
                          "exec sleep 600");
  testing::Child script({"/usr/bin/env", "QELT_RUN_DIR=" + (tmp / "run"), "QELT_DEMO_SERVICE=" + demo, "/bin/bash",
                         std::string(src) + "/scripts/run", "--no-build", "--no-install", "--build-dir", tree});
  ASSERT_TRUE(script.started());
  std::string out;
  for (std::string line; (line = script.read_line(std::chrono::seconds(60))) != "";) {
    out += line + "\n";
    if (line.rfind("run: its window stays open on the failed step", 0) == 0) break;
  }
  EXPECT_NE(out.find("run: the start page stopped: sign-in refused\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("qelt runs"), std::string::npos) << out;
  // The window stays: the client still runs a while after the step was said.
  EXPECT_FALSE(testing::wait_for([&] { return ended(client_pid); }, std::chrono::seconds(2))) << out;
  ::kill(script.pid(), SIGINT);
  out += script.read_to_end();
  EXPECT_EQ(script.wait(), 1) << out;
  EXPECT_TRUE(ended(client_pid)) << "the client still runs";
  EXPECT_TRUE(std::filesystem::exists(saved)) << "the client was not ended as the user would end it";
  EXPECT_TRUE(ended(demo_pid)) << "the demo service still runs";
}

}  // namespace run_script_gui_test
}  // namespace qelt
