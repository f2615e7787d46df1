// The scripted WebSocket file-transfer server of the transfer tests
// (tests/support/ws_transfer_server.py on Debian's python3 and python3-websockets,
// bound to 127.0.0.1): one process for the whole test program, started on first use and
// stopped at exit, its output read line by line and sorted by run; a WsTransferPeer is one
// run with its script, named to the server by request headers.
#pragma once

#include <poll.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/json/ex_funcs_json.h"
#include "foundation/system/posix_io.h"
#include "support/temp_tree.h"

namespace qelt::testing {

// The one server of this program (started on first use, stopped at exit) and its output,
// read line by line and sorted by run.
class WsTransferServer {
 public:
  static WsTransferServer& get() {
    static WsTransferServer s;
    return s;
  }
  int port() const { return port_; }
  // The server's process, which leads a process group of its own (0 when none runs).
  pid_t pid() const { return child_->pid(); }
  int fd() const { return child_->output_fd(); }
  // Takes in what the server has written so far.
  void drain() {
    std::lock_guard g(m_);
    for (;;) {
      pollfd p{fd(), POLLIN, 0};
      if (poll_retry(&p, 1, 0) <= 0) return;
      char buf[4096];
      const ssize_t n = read_some(fd(), buf, sizeof buf);
      if (n <= 0) return;
      part_.append(buf, static_cast<size_t>(n));
      for (size_t e; (e = part_.find('\n')) != std::string::npos;) {
        const std::string line = part_.substr(0, e);
        part_.erase(0, e + 1);
        lines_[json_get(ByteString(line), "id").str()].push_back(line);
      }
    }
  }
  std::vector<std::string> lines(const std::string& run) {
    drain();
    std::lock_guard g(m_);
    return lines_[run];
  }

 private:
  WsTransferServer() {
    const char* src = std::getenv("QELT_SOURCE_DIR");
    const std::string py = std::string(src && *src ? src : ".") + "/tests/support/ws_transfer_server.py";
    child_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/python3", py}, false);
    std::string first;
    char c;
    while (first.size() < 16) {
      pollfd p{fd(), POLLIN, 0};
      if (poll_retry(&p, 1, 20'000) <= 0 || read_some(fd(), &c, 1) != 1) return;
      if (c == '\n') break;
      first += c;
    }
    port_ = std::atoi(first.c_str());
  }
  std::unique_ptr<Child> child_;
  std::mutex m_;
  std::string part_;
  std::map<std::string, std::vector<std::string>> lines_;
  int port_ = 0;
};

// One run of the server with its script: the request headers name both.
class WsTransferPeer {
 public:
  // An empty script sends no "x-script" header.
  explicit WsTransferPeer(const std::string& script)
      : run_(std::to_string(++next_run())),
        headers_("\r\nx-run: " + run_ + (script.empty() ? std::string() : "\r\nx-script: " + script)) {}
  int port() const { return WsTransferServer::get().port(); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/up"; }
  // The run's headers after the caller's.
  std::string headers(const std::string& mine) const { return mine + headers_; }
  int fd() const { return WsTransferServer::get().fd(); }
  void drain() { WsTransferServer::get().drain(); }
  // Lines of kind t ("text", "block", "bad", "done", "conn") of this run.
  std::vector<ByteString> of(const std::string& t) {
    std::vector<ByteString> r;
    for (const auto& l : WsTransferServer::get().lines(run_)) {
      if (json_get(ByteString(l), "t").view() == t) r.emplace_back(l);
    }
    return r;
  }
  // The texts the client sent whose "cmd" is cmd, in order.
  std::vector<ByteString> texts(std::string_view cmd) {
    std::vector<ByteString> r;
    for (const auto& t : of("text")) {
      ByteString m = json_get(t, "msg");
      if (json_get(m, "cmd").view() == cmd) r.push_back(std::move(m));
    }
    return r;
  }
  std::string last_line() {
    const auto l = WsTransferServer::get().lines(run_);
    return l.empty() ? std::string() : l.back();
  }

 private:
  static int& next_run() {
    static int n = 0;
    return n;
  }
  std::string run_;
  std::string headers_;
};

inline bool have_websockets() {
  return testing::run_command({"/usr/bin/python3", "-c", "import websockets"}).exit_code == 0;
}

}  // namespace qelt::testing
