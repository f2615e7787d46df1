// The WebSocket test servers of the clients' tests: tests/http/data/ws_v3_server.py under
// Debian's python3-websockets and ws_v3_server.js under node ws. Each prints its port,
// echoes text and binary messages, and acts on "ping-me", "pong-me", "frag" and "close-me".
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_tree.h"

namespace qelt::ws_test_servers {

// Starts the "python" or "node" server; null with *missing saying what is not installed.
inline std::unique_ptr<testing::Child> start(const std::string& kind, std::string* missing) {
  const char* src = std::getenv("QELT_SOURCE_DIR");
  const std::string data = std::string(src && *src ? src : ".") + "/tests/http/data/";
  if (kind == "python") {
    if (testing::run_command({"/usr/bin/python3", "-c", "import websockets"}).exit_code != 0) {
      *missing = "python3-websockets is missing: scripts/setup installs it";
      return nullptr;
    }
    return std::make_unique<testing::Child>(std::vector<std::string>{"/usr/bin/python3", data + "ws_v3_server.py"});
  }
  testing::ScopedEnv path("NODE_PATH", "/usr/share/nodejs");
  if (testing::run_command({"node", "-e", "require('ws')"}).exit_code != 0) {
    *missing = "node-ws is missing: scripts/setup installs it";
    return nullptr;
  }
  return std::make_unique<testing::Child>(std::vector<std::string>{"node", data + "ws_v3_server.js"});
}

}  // namespace qelt::ws_test_servers
