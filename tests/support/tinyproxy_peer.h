// tinyproxy as a forward proxy on 127.0.0.1 for client tests: its configuration in a
// temporary folder, a free port, started in the foreground and stopped with the object.
#pragma once

#include <memory>
#include <string>

#include "foundation/system/posix_io.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"
#include "support/tls_peer.h"
#include "support/wait.h"

namespace qelt::testing {

class TinyproxyPeer {
 public:
  TinyproxyPeer() {
    if (!tool_available({"tinyproxy", "-v"})) return;
    port_ = free_loopback_port();
    write_file(dir_ / "tp.conf", "Port " + std::to_string(port_) +
                                     "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nLogLevel Critical\n");
    child_ = std::make_unique<Child>(std::vector<std::string>{"tinyproxy", "-d", "-c", dir_ / "tp.conf"});
    ok_ = wait_for([&] {
      const int fd = connect_loopback(port_);
      if (fd >= 0) close_fd(fd);
      return fd >= 0;
    });
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  TempDir dir_;
  int port_ = 0;
  bool ok_ = false;
  std::unique_ptr<Child> child_;
};

}  // namespace qelt::testing
