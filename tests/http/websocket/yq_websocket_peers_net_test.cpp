// The frame codec against python3-websockets' frame parser and writer over TCP on
// 127.0.0.1 (tests/http/data/ws_frame_peer.py under Debian's python3): it reads the
// frames we encode around every length boundary, masked as a client sends them and
// unmasked as a server does, and echoes each with its own writer for us to read.
#include <gtest/gtest.h>
#include <poll.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/containers/ext_mem_fifo.h"
#include "foundation/system/posix_io.h"
#include "http/websocket/yq_websocket_common.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"

namespace qelt {
namespace yq_websocket_peers_net_test {

std::string peer_script() {
  const char* src = std::getenv("QELT_SOURCE_DIR");
  return std::string(src && *src ? src : ".") + "/tests/http/data/ws_frame_peer.py";
}

bool python_websockets_present() {
  return testing::run_command({"/usr/bin/python3", "-c", "import websockets.frames"}).exit_code == 0;
}

// The first line the child prints (its port), or 0 when none comes in time.
int read_port_line(testing::Child& child) {
  std::string line;
  char c;
  while (line.size() < 16) {
    pollfd p{child.output_fd(), POLLIN, 0};
    if (poll_retry(&p, 1, 20'000) <= 0 || read_some(child.output_fd(), &c, 1) != 1) return 0;
    if (c == '\n') return std::atoi(line.c_str());
    line += c;
  }
  return 0;
}

std::string peer_pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + seed * 13 + (i >> 8));
  return s;
}

// One connection to the peer: frames go out through our encoder, answers come back
// through our decoder.
class PeerLink {
 public:
  PeerLink(int port, bool masked) : fd_(testing::connect_loopback(port)), masked_(masked) {
    if (static_cast<bool>(fd_)) write_all(fd_.get(), masked ? "M" : "U", 1);
  }
  bool connected() const { return static_cast<bool>(fd_); }

  bool send(uint8_t opcode, std::string payload) {
    TYQ_WS_Data_Frame f;
    ws_frame_init_send(f);
    f.masked = masked_ ? 1 : 0;
    f.opcode = opcode;
    f.data = reinterpret_cast<uint8_t*>(payload.data());
    f.len = static_cast<int64_t>(payload.size());
    Tfifo_Mem_stream out;
    if (ws_frame_encode(f, out) <= 0) return false;
    const std::string bytes = out.asString().str();
    return write_all(fd_.get(), bytes.data(), bytes.size());
  }

  // Reads until one whole frame is in; false when the peer closed or went quiet first.
  bool recv(TYQ_WS_Data_Frame& f) {
    for (;;) {
      const int64_t n = ws_frame_decode(f, reinterpret_cast<const uint8_t*>(in_.data()),
                                        static_cast<int64_t>(in_.size()));
      if (n < 0) return false;
      if (n > 0) {
        in_.erase(0, static_cast<size_t>(n));
        return true;
      }
      pollfd p{fd_.get(), POLLIN, 0};
      if (poll_retry(&p, 1, 20'000) <= 0) return false;
      char buf[65536];
      const ssize_t r = read_some(fd_.get(), buf, sizeof buf);
      if (r <= 0) return false;
      in_.append(buf, static_cast<size_t>(r));
    }
  }

 private:
  UniqueFd fd_;
  bool masked_;
  std::string in_;
};

TEST(WsPythonPeer, FramesBothWaysAroundEveryLengthBoundary) {
  if (!python_websockets_present()) GTEST_SKIP() << "python3-websockets is missing: scripts/setup installs it";
  testing::Child peer({"/usr/bin/python3", peer_script()}, false);
  ASSERT_TRUE(peer.started());
  const int port = read_port_line(peer);
  ASSERT_GT(port, 0);

  struct Case {
    uint8_t opcode;
    size_t len;
  };
  std::vector<Case> cases = {{ws_op_ping, 0}, {ws_op_ping, 125}, {ws_op_pong, 3}, {ws_op_text, 5}};
  for (size_t len : {0, 1, 125, 126, 127, 65000, 65001, 65535, 65536, 65537, 70000, 1 << 20})
    cases.push_back({ws_op_binary, len});

  for (bool masked : {true, false}) {
    SCOPED_TRACE(masked ? "we send masked" : "we send unmasked");
    PeerLink link(port, masked);
    ASSERT_TRUE(link.connected());
    for (const auto& c : cases) {
      SCOPED_TRACE("opcode " + std::to_string(c.opcode) + " len " + std::to_string(c.len));
      const std::string payload = peer_pattern(c.len, c.opcode);
      ASSERT_TRUE(link.send(c.opcode, payload));
      TYQ_WS_Data_Frame f;
      ASSERT_TRUE(link.recv(f)) << "the peer refused or lost the frame";
      EXPECT_EQ(f.opcode, c.opcode);
      EXPECT_EQ(f.fin, 1);
      EXPECT_EQ(f.masked, masked ? 0 : 1);  // it answers in the other role
      EXPECT_EQ(f.len, static_cast<int64_t>(c.len));
      EXPECT_TRUE(std::string(reinterpret_cast<const char*>(f.data), static_cast<size_t>(f.len)) == payload);
    }
    // A close ends the connection after its echo.
    ASSERT_TRUE(link.send(ws_op_close, std::string("\x03\xE8", 2)));
    TYQ_WS_Data_Frame f;
    ASSERT_TRUE(link.recv(f));
    EXPECT_EQ(f.opcode, ws_op_close);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data), 2), std::string("\x03\xE8", 2));
  }
}

}  // namespace yq_websocket_peers_net_test
}  // namespace qelt
