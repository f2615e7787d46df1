// Temporary folders, small files and child commands for tests that touch the file system.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/system/posix_io.h"

extern char** environ;

namespace qelt::testing {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qelt-test-XXXXXX";
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder, without a trailing "/".
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  // For a folder of a fixture the process keeps to its end and never destroys (its
  // threads may still use it): the folder is removed when the process exits instead.
  void remove_at_exit() const {
    struct Left {
      std::mutex m;
      std::vector<std::string> paths;
    };
    // Made with its exit handler, which uses it: never destroyed.
    static Left* const left = [] {
      std::atexit([] {
        std::lock_guard<std::mutex> g(left->m);
        for (const std::string& p : left->paths) {
          std::error_code ec;
          std::filesystem::remove_all(p, ec);
        }
      });
      return new Left();
    }();
    if (path_.empty()) return;
    std::lock_guard<std::mutex> g(left->m);
    left->paths.push_back(path_);
  }

 private:
  std::string path_;
};

// Writes text to path, creating the missing parent folders.
inline void write_file(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// The file's bytes, or nothing when it cannot be opened.
inline std::optional<std::string> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

struct CommandResult {
  int exit_code = -1;  // -1 when it could not be started or was killed
  std::string output;  // stdout and stderr together
};

// A child started from argv (searched on PATH) without a shell, its stdout and (unless
// with_stderr is false: then it shares the test's) its stderr on one pipe that the test
// reads. It leads a session (and so a process group) of its own, and the destructor stops
// the whole group (SIGTERM) and reaps the child: a program started through a wrapper script
// that does not exec it (headless browsers are) would otherwise outlive the test.
// Its standard input is /dev/null and it has no controlling terminal, so a suite typed in a
// terminal runs as under CI: a program that asks the terminal (curl's password prompt,
// ffmpeg's keys) reads nothing instead of being stopped by job control.
//
// ChildSession::shared leads only a process group of its own, inside the test's session.
// Where the kernel groups scheduling by session (autogroup), a new session is a scheduling
// group of its own, which competes with the test's whole session as one: a peer that must
// keep pace with the test (a sink the test streams into under a stall limit) was seen to go
// unscheduled for 9 to 12 s, runnable, while low-priority loops of the test's session held
// both cores. In the test's session it takes its share by priority beside the test. Only
// for a peer that never reads the terminal: it keeps the test's controlling terminal.
enum class ChildSession { own, shared };

// The spawn attributes of a test's child: its session as above, and the signals a test
// sends its children at their default action. A suite started as a background job
// (`scripts/test &`, nohup) ignores SIGINT, SIGQUIT and SIGHUP, an ignored signal stays
// ignored across exec, and a shell cannot trap one it was started with ignored, so a
// script that the test stops with SIGINT ran on. The caller destroys attr.
inline void init_child_spawnattr(posix_spawnattr_t& attr, ChildSession session) {
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  if (session == ChildSession::own) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
  } else {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
  }
}

class Child {
 public:
  explicit Child(const std::vector<std::string>& args, bool with_stderr = true,
                 ChildSession session = ChildSession::own) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    UniqueFd write_end(fds[1]);
    out_.reset(fds[0]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, write_end.get(), 1);
    if (with_stderr) posix_spawn_file_actions_adddup2(&fa, write_end.get(), 2);
    posix_spawnattr_t attr;
    init_child_spawnattr(attr, session);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (!args.empty()) program_ = args[0];
    if (::posix_spawnp(&pid_, argv[0], &fa, &attr, argv.data(), environ) != 0) {
      pid_ = 0;
      out_.reset();
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
  }
  // A child that is still running after the grace period (stopped, or with SIGTERM
  // blocked or ignored) is named on stderr with its signal state and killed, so a peer that
  // does not end can never hold the test up.
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    if (!ended_within(std::chrono::seconds(10))) {
      report_stuck();
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
    }
    wait();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  // The child's process id (0 once reaped or when it never started).
  pid_t pid() const { return pid_; }
  // The read end of the child's output.
  int output_fd() const { return out_.get(); }
  // Everything the child still writes, up to its end of output.
  std::string read_to_end() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read_some(out_.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  // One line of the child's output, waiting up to limit for it ("" at its end or on
  // time-out).
  std::string read_line(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{out_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char ch = 0;
      if (::read(out_.get(), &ch, 1) != 1) break;
      if (ch == '\n') return line;
      line += ch;
    }
    return line;
  }
  // Waits for the child to end: its exit code, or -1 when it was killed or never started.
  // With usage given, the processor time and other figures the child used go there.
  int wait(rusage* usage = nullptr) {
    if (pid_ <= 0) return -1;
    int st = 0;
    pid_t r = retry_eintr([&] { return ::wait4(pid_, &st, 0, usage); });
    pid_ = 0;
    return r > 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  // True once the child has ended (it is left for wait() to reap), waiting up to limit.
  bool ended_within(std::chrono::milliseconds limit) {
    const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    if (pidfd.get() >= 0) {
      pollfd p{pidfd.get(), POLLIN, 0};
      return poll_retry(&p, 1, static_cast<int>(limit.count())) == 1;
    }
    // Without pidfd_open: look every 10 ms.
    const auto end = std::chrono::steady_clock::now() + limit;
    siginfo_t info{};
    while (std::chrono::steady_clock::now() < end) {
      info.si_pid = 0;
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
      if (info.si_pid != 0) return true;
      ::poll(nullptr, 0, 10);
    }
    return false;
  }
  void report_stuck() const {
    std::string status = read_file("/proc/" + std::to_string(pid_) + "/status").value_or("");
    std::string seen;
    for (const char* key : {"Name:", "State:", "SigBlk:", "SigIgn:", "SigPnd:", "ShdPnd:"}) {
      const size_t at = status.find(std::string("\n") + key);
      if (at == std::string::npos) continue;
      const size_t end = status.find('\n', at + 1);
      seen += ' ';
      seen.append(status, at + 1, end - at - 1);
    }
    std::fprintf(stderr, "test child %d (%s) still ran 10 s after SIGTERM; killing it:%s\n",
                 static_cast<int>(pid_), program_.c_str(), seen.c_str());
  }

  pid_t pid_ = 0;
  std::string program_;
  UniqueFd out_;
};

// Runs argv (searched on PATH) to its end, without a shell; with_stderr as for Child.
inline CommandResult run_command(const std::vector<std::string>& args, bool with_stderr = true) {
  CommandResult r;
  Child child(args, with_stderr);
  if (!child.started()) return r;
  r.output = child.read_to_end();
  r.exit_code = child.wait();
  return r;
}

// True when prog names an executable file in one of the folders of PATH.
inline bool program_on_path(const std::string& prog) {
  const char* path = std::getenv("PATH");
  const std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t b = 0; b <= dirs.size();) {
    size_t e = dirs.find(':', b);
    if (e == std::string::npos) e = dirs.size();
    const std::string dir = e > b ? dirs.substr(b, e - b) : std::string(".");
    if (::access((dir + "/" + prog).c_str(), X_OK) == 0) return true;
    b = e + 1;
  }
  return false;
}

// Sets (or with nullptr unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace qelt::testing
