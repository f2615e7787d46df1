// The Go port of KCP as a UDP server or client (tools/kcp_go_peer, modes udp-server and
// udp-client), run as a child process for transport tests and benchmarks. Closing its
// standard input ends it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/posix_io.h"

extern char** environ;

namespace qelt::testing {

class KcpGoUdpPeer {
 public:
  // Starts the peer with args (after the program path); true once it is running.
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
    const int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0;
  }
  // The next line the peer writes, without its end; empty when it ended or after timeout_ms.
  std::string read_line(int timeout_ms) {
    for (;;) {
      const auto eol = pending_.find('\n');
      if (eol != std::string::npos) {
        std::string line = pending_.substr(0, eol);
        pending_.erase(0, eol + 1);
        return line;
      }
      pollfd p{from_child_.get(), POLLIN, 0};
      if (poll_retry(&p, 1, timeout_ms) <= 0) return {};
      char buf[4096];
      const ssize_t n = read_some(from_child_.get(), buf, sizeof buf);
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
    return to_child_.get() >= 0 && write_all(to_child_.get(), l.data(), l.size());
  }
  // The running peer's process id, -1 when none runs.
  pid_t pid() const { return pid_; }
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
  ~KcpGoUdpPeer() { stop(); }

 private:
  UniqueFd to_child_, from_child_;
  pid_t pid_ = -1;
  std::string pending_;
};

}  // namespace qelt::testing
