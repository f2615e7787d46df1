// Two connection clients and the fake node on 127.0.0.1: each client's card thread sends
// frames while its receive loop handles the other's frames, learns peers, answers hellos
// from a third socket and runs its timer (peer checks included) as the test clock moves.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/system/posix_io.h"
#include "overlay/cli_v7_harness.h"
#include "overlay/overlay_test_constants.h"
#include "support/fake_server_node.h"
#include "support/scope_exit.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace qelt {
namespace qj_common_cli_v7_data_threads_test {
namespace {

using cli_v7_harness::ipv4;
using cli_v7_harness::Member;
using overlay_test_support::ScopedTestOverlay;

constexpr TByte6 kMacA = {0x02, 0x5A, 0x00, 0x00, 0x00, 0x0A};
constexpr TByte6 kMacB = {0x02, 0x5A, 0x00, 0x00, 0x00, 0x0B};
constexpr TByte6 kMacC = {0x02, 0x5A, 0x00, 0x00, 0x00, 0x0C};

constexpr int kFrames = 100;  // each way
constexpr int kWindow = 8;    // frames in flight: keeps the sockets' buffers from overflowing
constexpr int kHellos = 20;   // to each client

// The IPv4 frames a member received (its own ARP announcements are not counted).
std::vector<std::vector<uint8_t>> ipv4_frames(const Member& m) {
  std::lock_guard g(m.m);
  std::vector<std::vector<uint8_t>> out;
  for (const auto& f : m.frames) {
    if (f.size() > 13 && f[12] == 0x08 && f[13] == 0x00) out.push_back(f);
  }
  return out;
}

std::vector<uint8_t> nth_frame(const TByte6& dst, const TByte6& src, const char* from, const char* to, int i) {
  return cli_v7_harness::member_frame(dst, src, from, to, 60 + static_cast<size_t>(i * 37 % 1340),
                                      static_cast<uint8_t>(i));
}

// Says hello to both clients as an unknown member from 127.0.0.2 and counts the answers.
class Greeter {
 public:
  Greeter() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ipv4("127.0.0.2");
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  void hello(uint16_t port) {
    TYQ_TLQN_Packet p;
    packet_init(p, 2);
    p.msg_type = MSG_TYPE_REGISTER;
    p.cookie = overlay_test_support::test_constants().hello_check;
    p.src_mac = kMacC;
    packet_set_group_id(p, 7);
    const ByteSpan w = packet_pack(p);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = ipv4("127.0.0.1");
    ::sendto(fd_.get(), w.data(), w.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Takes what has come; returns the acknowledgements addressed to kMacC.
  int drain() {
    int acks = 0;
    for (;;) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (poll_retry(&p, 1, 0) <= 0) return acks;
      std::vector<uint8_t> b(4096);
      const ssize_t n = ::recv(fd_.get(), b.data(), b.size(), 0);
      if (n <= 0) return acks;
      TYQ_TLQN_Packet q;
      packet_init(q, 2);
      if (packet_unpack(q, ByteSpan(b.data(), static_cast<size_t>(n))) > 0 && q.msg_type == MSG_TYPE_REGISTER_ACK &&
          q.dst_mac == kMacC)
        ++acks;
    }
  }

 private:
  UniqueFd fd_;
};

TEST(CliV7DataThreads, CardThreadsSendWhileReceiveLoopsHandleAndTimersRun) {
  ScopedTestOverlay overlay;
  testing::ManualClock clock;
  testing::FakeNodeConfig cfg;
  cfg.port = 0;
  testing::FakeServerNode node(cfg);
  ASSERT_TRUE(node.ok());
  node.set_unanswered("get_dev_x_vpn");
  const std::string host = "127.0.0.1:" + std::to_string(node.port());
  // Direct paths on, so that the card threads look peers up while the loops learn them;
  // hellos and probes to loopback addresses are never sent, so all goes through the node.
  auto a = std::make_unique<Member>(kMacA, "10.77.0.2", host);
  auto b = std::make_unique<Member>(kMacB, "10.77.0.3", host);
  testing::ScopeExit stop([&] {
    b.reset();
    a.reset();
  });
  ASSERT_TRUE(testing::wait_for([&] { return a->cli.registered() && b->cli.registered(); }, std::chrono::seconds(30)));

  std::vector<std::vector<uint8_t>> ab, ba;
  for (int i = 0; i < kFrames; ++i) {
    ab.push_back(nth_frame(kMacB, kMacA, "10.77.0.2", "10.77.0.3", i));
    ba.push_back(nth_frame(kMacA, kMacB, "10.77.0.3", "10.77.0.2", i + 1000));
  }
  const auto card = [](Member& from, const Member& to, const std::vector<std::vector<uint8_t>>& frames) {
    for (int i = 0; i < kFrames; ++i) {
      if (!testing::wait_for([&] { return ipv4_frames(to).size() + kWindow > static_cast<size_t>(i); },
                             std::chrono::seconds(30)))
        return;
      from.send_frame(frames[static_cast<size_t>(i)]);
    }
  };
  std::thread card_a([&] { card(*a, *b, ab); });
  std::thread card_b([&] { card(*b, *a, ba); });

  Greeter greeter;
  int acks = 0;
  // Meanwhile: hellos to both receive loops and the clock moved a second at a time, so that
  // each timer runs past its peer checks (the 5th and 17th run).
  for (int step = 0; step < 40; ++step) {
    if (step < kHellos) {
      greeter.hello(static_cast<uint16_t>(a->cli.net_bind_port()));
      greeter.hello(static_cast<uint16_t>(b->cli.net_bind_port()));
    }
    acks += greeter.drain();
    if (step >= kHellos && a->loop->ticks_done() >= 18 && b->loop->ticks_done() >= 18) break;
    const int64_t ta = a->loop->ticks_done(), tb = b->loop->ticks_done();
    clock.advance(1000);
    a->loop->wake();
    b->loop->wake();
    testing::wait_for([&] { return a->loop->ticks_done() > ta && b->loop->ticks_done() > tb; },
                      std::chrono::seconds(1));
  }
  card_a.join();
  card_b.join();
  EXPECT_GE(a->loop->ticks_done(), 18);
  EXPECT_GE(b->loop->ticks_done(), 18);

  // Every frame arrived once and intact; nothing else came.
  ASSERT_TRUE(testing::wait_for([&] {
    return ipv4_frames(*b).size() >= static_cast<size_t>(kFrames) &&
           ipv4_frames(*a).size() >= static_cast<size_t>(kFrames);
  }, std::chrono::seconds(30)));
  for (const auto& [to, sent] : {std::pair{b.get(), &ab}, std::pair{a.get(), &ba}}) {
    auto got = ipv4_frames(*to);
    auto want = *sent;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
  // The node relayed as many data packets each way.
  size_t relayed_ab = 0, relayed_ba = 0;
  for (const auto& r : node.relayed()) {
    if (r.type != MSG_TYPE_PACKET) continue;
    if (r.src_mac == kMacA && r.dst_mac == kMacB) ++relayed_ab;
    if (r.src_mac == kMacB && r.dst_mac == kMacA) ++relayed_ba;
  }
  EXPECT_EQ(relayed_ab, static_cast<size_t>(kFrames));
  EXPECT_EQ(relayed_ba, static_cast<size_t>(kFrames));

  // Each hello was taken and, from an address nobody reported, left unanswered; both
  // clients learnt the members they met.
  EXPECT_TRUE(testing::wait_for([&] {
    return a->cli.hellos_unanswered() >= kHellos && b->cli.hellos_unanswered() >= kHellos;
  }, std::chrono::seconds(30)));
  EXPECT_EQ(a->cli.hellos_unanswered(), kHellos);
  EXPECT_EQ(b->cli.hellos_unanswered(), kHellos);
  acks += greeter.drain();
  EXPECT_EQ(acks, 0);
  EXPECT_TRUE(a->cli.Arp_Tabs.Find_By_Mac(kMacB, false));
  EXPECT_TRUE(b->cli.Arp_Tabs.Find_By_Mac(kMacA, false));
  EXPECT_TRUE(a->cli.Arp_Tabs.Find_By_Mac(kMacC, false));
  EXPECT_TRUE(b->cli.Arp_Tabs.Find_By_Mac(kMacC, false));
}

}  // namespace
}  // namespace qj_common_cli_v7_data_threads_test
}  // namespace qelt
