// The Go port of KCP (tools/kcp_go_peer) run as a child process for transport tests and
// benchmarks: in any of its modes through KcpGoChild, in its UDP modes (udp-server,
// udp-client) through KcpGoUdpPeer. Closing its standard input ends it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/system/posix_io.h"
#include "support/process_state.h"
#include "support/temp_tree.h"

extern char** environ;

namespace qelt::testing {

// The Go peer program as a child process whose standard input and output are pipes of the
// caller. Closing its input ends it.
class KcpGoChild {
 public:
  // Starts program with args; true once it is running.
  bool start(const std::string& program, const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
    to_child_.reset(in[1]);
    from_child_.reset(out[0]);
    UniqueFd child_in(in[0]), child_out(out[1]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, child_in.get(), 0);
    posix_spawn_file_actions_adddup2(&fa, child_out.get(), 1);
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // In the test's session: where the kernel groups scheduling by session, a session of
    // its own was a group of its own, and on two loaded cores the peer sat runnable but
    // unscheduled for over 9 s while the test's threads ran, so a client in the test
    // declared the link dead. Its input and output are pipes: it never reads the terminal.
    posix_spawnattr_t attr;
    init_child_spawnattr(attr, ChildSession::shared);
    const int rc = ::posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }
  // Its standard input (-1 once stopped) and output.
  int to_child() const { return to_child_.get(); }
  int from_child() const { return from_child_.get(); }
  // The running child's process id, -1 when none runs.
  pid_t pid() const { return pid_; }
  // On failure: how long the running child's threads have run and have waited runnable for
  // a processor: a peer that fell silent because it went unscheduled shows a long wait.
  std::string sched_note() const {
    if (pid_ <= 0) return "the peer is not running";
    const SchedTimes t = process_sched_times(pid_);
    return "the peer's threads ran " + std::to_string(t.run_ns / 1'000'000) + " ms and waited runnable " +
           std::to_string(t.wait_ns / 1'000'000) + " ms";
  }
  // Closes its standard input and waits for its end; its exit status (-1 when it did not
  // exit by itself or never ran).
  int stop() {
    to_child_.reset();
    int status = -1;
    if (pid_ > 0) {
      int st = 0;
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
      if (WIFEXITED(st)) status = WEXITSTATUS(st);
    }
    return status;
  }
  ~KcpGoChild() { stop(); }

 private:
  UniqueFd to_child_, from_child_;
  pid_t pid_ = -1;
};

// The peer in one of its UDP modes, spoken to in lines.
class KcpGoUdpPeer {
 public:
  // Starts the peer with args (after the program path); true once it is running.
  bool start(const std::string& program, const std::vector<std::string>& args) { return child_.start(program, args); }
  // The next line the peer writes, without its end; empty when it ended or after timeout_ms.
  std::string read_line(int timeout_ms) {
    for (;;) {
      const auto eol = pending_.find('\n');
      if (eol != std::string::npos) {
        std::string line = pending_.substr(0, eol);
        pending_.erase(0, eol + 1);
        return line;
      }
      pollfd p{child_.from_child(), POLLIN, 0};
      if (poll_retry(&p, 1, timeout_ms) <= 0) return {};
      char buf[4096];
      const ssize_t n = read_some(child_.from_child(), buf, sizeof buf);
      if (n <= 0) return {};
      pending_.append(buf, static_cast<size_t>(n));
    }
  }
  // The server's port from its "PORT n" line; 0 when it did not start.
  int server_port(int timeout_ms = 10'000) {
    const std::string line = read_line(timeout_ms);
    return line.rfind("PORT ", 0) == 0 ? std::stoi(line.substr(5)) : 0;
  }
  // Writes one line to the peer's standard input; false when it has ended.
  bool write_line(const std::string& line) {
    ::signal(SIGPIPE, SIG_IGN);  // a peer that ended costs the write an error, not the caller its life
    const std::string l = line + "\n";
    return child_.to_child() >= 0 && write_all(child_.to_child(), l.data(), l.size());
  }
  // The running peer's process id, -1 when none runs.
  pid_t pid() const { return child_.pid(); }
  std::string sched_note() const { return child_.sched_note(); }
  // Closes its standard input and waits for its end; its exit status (-1 when it did not
  // exit by itself or never ran).
  int stop() { return child_.stop(); }

 private:
  KcpGoChild child_;
  std::string pending_;
};

}  // namespace qelt::testing
