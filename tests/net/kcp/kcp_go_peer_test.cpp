// Our engine against an independent one (Debian's Go port of KCP, run as a child
// process by tools/kcp_go_peer) through the simulated path: our messages go to the peer,
// which sends each one back, so both directions carry every message.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "foundation/bytes/byte_order.h"
#include "foundation/system/posix_io.h"
#include "net/kcp/kcp.h"
#include "support/kcp_go_udp_peer.h"
#include "support/sim_link.h"
#include "support/temp_tree.h"

namespace qelt {
namespace kcp_go_peer_test {

using testing::SimLink;
using testing::SimLinkConfig;

uint32_t now_ms() {
  using namespace std::chrono;
  return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// The Go peer as a child process speaking frames over its standard input and output.
class GoPeer {
 public:
  bool start(const std::string& program, const std::vector<std::string>& args) {
    return child_.start(program, args) && set_nonblocking(child_.from_child());
  }

  bool send_datagram(std::string_view d) {
    std::string frame(5, 'D');
    store_le32(as_writable_bytes(frame), 1, static_cast<uint32_t>(d.size()));
    frame += d;
    return write_all(child_.to_child(), frame.data(), frame.size());
  }

  // Waits up to timeout_ms for output, then hands every whole datagram to f.
  template <class F>
  bool receive(int timeout_ms, F&& f) {
    pollfd p{child_.from_child(), POLLIN, 0};
    if (poll_retry(&p, 1, timeout_ms) < 0) return false;
    char buf[65536];
    for (;;) {
      const ssize_t n = read_some(child_.from_child(), buf, sizeof buf);
      if (n == 0) return false;  // the peer ended
      if (n < 0) break;          // nothing more now
      pending_.append(buf, static_cast<size_t>(n));
    }
    size_t pos = 0;
    while (pending_.size() - pos >= 5) {
      const uint32_t len = load_le32(as_bytes(pending_), pos + 1);
      if (pending_.size() - pos - 5 < len) break;
      if (pending_[pos] == 'D') f(std::string_view(pending_).substr(pos + 5, len));
      pos += 5 + len;
    }
    pending_.erase(0, pos);
    return true;
  }

 private:
  testing::KcpGoChild child_;  // end of input ends the peer
  std::string pending_;
};

std::string make_message(size_t i) {
  std::mt19937_64 rng(i * 7919 + 3);
  const uint32_t kind = rng() % 10;
  const size_t size = kind < 6 ? rng() % 300 : kind < 9 ? 300 + rng() % 4000 : 4000 + rng() % 12000;
  std::string m(size, '\0');
  for (auto& c : m) c = static_cast<char>(rng());
  return m;
}

struct Ours {
  SimLink* out;
  uint32_t now;
  static int output(const char* data, int len, TKcpCb*, void* user) {
    auto* o = static_cast<Ours*>(user);
    o->out->send(std::string_view(data, static_cast<size_t>(len)), o->now);
    return 0;
  }
};

struct Case {
  const char* name;
  SimLinkConfig link;
  size_t messages;
};

void exchange(const char* peer_path, const Case& c) {
  constexpr uint32_t kConv = 0x2A5107;
  GoPeer peer;
  ASSERT_TRUE(peer.start(peer_path, {std::to_string(kConv), "1360", "256", "512", "5"}));
  SimLinkConfig back = c.link;
  back.seed += 101;
  SimLink to_peer(c.link), from_peer(back);
  Ours ours{&to_peer, now_ms()};
  TKcpCb* kcp = kcp_create(kConv, &ours);
  kcp_apply_session_profile(kcp, 0, false);
  kcp_set_output(kcp, &Ours::output);

  size_t sent = 0, echoed = 0;
  std::vector<char> buf(64 * 1024);
  const uint32_t start = ours.now;
  while (echoed < c.messages && ours.now - start < 60000) {
    ours.now = now_ms();
    while (sent < c.messages && kcp_wait_snd(kcp) < 200) {
      const std::string m = make_message(sent++);
      ASSERT_EQ(kcp_send(kcp, m.data(), static_cast<int>(m.size())), 0);
    }
    kcp_update(kcp, ours.now);
    to_peer.deliver(ours.now, [&](std::string_view d) { ASSERT_TRUE(peer.send_datagram(d)); });
    from_peer.deliver(ours.now, [&](std::string_view d) {
      EXPECT_EQ(kcp_input(kcp, d.data(), static_cast<long>(d.size())), 0);
    });
    for (int n; (n = kcp_recv(kcp, buf.data(), static_cast<int>(buf.size()))) >= 0; ++echoed) {
      ASSERT_LT(echoed, c.messages);
      ASSERT_EQ(std::string(buf.data(), static_cast<size_t>(n)), make_message(echoed)) << "message " << echoed;
    }
    // Sleep until our engine, either path or the peer has something.
    uint32_t wait = kcp_next_update(kcp, ours.now) - ours.now;
    if (!to_peer.empty()) wait = std::min(wait, to_peer.next_due() - ours.now);
    if (!from_peer.empty()) wait = std::min(wait, from_peer.next_due() - ours.now);
    ASSERT_TRUE(peer.receive(static_cast<int>(std::min<uint32_t>(wait, 50)), [&](std::string_view d) {
      from_peer.send(d, now_ms());
    })) << "the peer ended";
  }
  EXPECT_EQ(sent, c.messages);
  EXPECT_EQ(echoed, c.messages);
  if (c.link.loss > 0) {
    EXPECT_GT(to_peer.dropped() + from_peer.dropped(), 0u);
  }
  kcp_release(kcp);
}

TEST(KcpGoPeerTest, MessagesCrossBothWaysWithTheGoPort) {
#ifndef QELT_KCP_GO_PEER
  GTEST_SKIP() << "Go or Debian's Go port of KCP is not installed: no independent peer to test against";
#else
  const Case cases[] = {
      {"clean, 20 ms", {0, 0, 20, 0, 1}, 40},
      {"5 % loss, reordering, duplicates, 20 ms", {0.05, 0.03, 20, 10, 2}, 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exchange(QELT_KCP_GO_PEER, c);
  }
#endif
}

// The peer keeps pace with the test that drives it, so it runs where the test is
// scheduled: a process group of its own (ended with its input) inside the test's session,
// not a session of its own, which the kernel may schedule as a group apart.
TEST(KcpGoPeerTest, PeerRunsInTheTestsSession) {
#ifndef QELT_KCP_GO_PEER
  GTEST_SKIP() << "Go or Debian's Go port of KCP is not installed";
#else
  testing::KcpGoUdpPeer peer;
  ASSERT_TRUE(peer.start(QELT_KCP_GO_PEER, {"udp-server", "0"}));
  ASSERT_GT(peer.server_port(), 0);
  const pid_t pid = peer.pid();
  EXPECT_EQ(::getpgid(pid), pid) << "the peer leads a process group";
  EXPECT_EQ(::getsid(pid), ::getsid(0));
  const auto group = [](const std::string& who) {
    const std::string text = testing::read_file("/proc/" + who + "/autogroup").value_or("");
    return text.substr(0, text.find(' '));
  };
  EXPECT_EQ(group(std::to_string(pid)), group("self"));
  EXPECT_EQ(peer.stop(), 0) << "the end of its input ends it";
#endif
}

}  // namespace
}  // namespace qelt
