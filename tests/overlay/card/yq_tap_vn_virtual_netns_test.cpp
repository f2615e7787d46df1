// The first virtual card against the kernel through the tap harness (a namespace of the
// test's own: kernel 198.18.0.1, card 198.18.0.2). Needs root.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "overlay/card/yq_tap_vn_virtual.h"
#include "overlay/tap_harness.h"
#include "overlay/vtap_test_frames.h"
#include "support/wait.h"

namespace qelt {
namespace yq_tap_vn_virtual_netns_test {

using Harness = testing::BasicTapHarness<yq_tap_vn_virtual::TYQ_Tap_Drivers_virtual>;

// The TCP header of a frame one way with exactly these flags, or false.
bool tcp_of(const testing::TapFrame& f, bool to_card, uint8_t flags, TVTap_TCP_Seg& v) {
  if (f.to_card != to_card || f.bytes.size() < 54 || f.bytes[12] != 0x08 || f.bytes[23] != 6) return false;
  const size_t ihl = (f.bytes[14] & 0x0F) * 4u;
  return vtap_tcp_parse(f.bytes.data() + 14 + ihl, static_cast<int32_t>(f.bytes.size() - 14 - ihl), v) &&
         v.flags == flags;
}

TEST(FirstVirtualCardNetns, KernelPingsAndConnectsToAnyPort) {
  Harness h;
  if (!h.why().empty()) GTEST_SKIP() << h.why();
  h.card().set_console([](std::string_view) {});
  // The card learns neighbours only from ARP replies and keeps nothing while it asks.
  h.card().send_arp_request(testing::vtap_ip4(198, 18, 0, 1), nullptr);
  ASSERT_TRUE(testing::wait_for([&] { return h.card().arp_node(1).Alive; }));
  // A deadline (-w), not a reply time-out (-W): once one reply came, ping waits only two
  // round trips for the next, and a loaded machine's second reply came later than that.
  // With a count and a deadline ping goes on until it has the count of replies (it may
  // send more meanwhile), and exits 0 only when it got them.
  const auto ping = h.sh({"ping", "-n", "-c", "2", "-i", "0.1", "-w", "20", testing::kTapCardIp});
  EXPECT_EQ(ping.exit_code, 0) << ping.output;
  // The kernel's connect to a port nobody listens on completes: the card answers every SYN.
  const auto c = h.sh({"/usr/bin/python3", "-c",
                       "import socket; s = socket.create_connection(('198.18.0.2', 4321), timeout=5); print('open')"});
  EXPECT_EQ(c.output, "open\n");
  // A kernel that waited past its retransmission time (a loaded machine) sends its SYN
  // again, and the card rightly answers that one too: one answer per SYN, never more.
  size_t syn_acks = 0, syns = 0;
  for (const testing::TapFrame& f : h.frames()) {
    TVTap_TCP_Seg v;
    if (tcp_of(f, true, kTCP_SYN, v)) ++syns;
    if (!tcp_of(f, false, kTCP_SYN | kTCP_ACK, v)) continue;
    ++syn_acks;
    EXPECT_EQ(v.sport, 4321);
    EXPECT_EQ(v.window, 26800);
    EXPECT_EQ(std::vector<uint8_t>(v.opts, v.opts + v.opt_len),
              std::vector<uint8_t>(yq_tap_vn_virtual::kSyn_Options.begin(), yq_tap_vn_virtual::kSyn_Options.end()));
  }
  EXPECT_GE(syn_acks, 1u);
  EXPECT_LE(syn_acks, syns);
  testing::tap_expect_clean_capture(h, "first-card");
}

// Nothing comes back from the port (every IPv4 frame towards the card is lost): the SYN
// goes six times, 300 ms apart, then the open has failed.
TEST(FirstVirtualCardNetns, SynRepeatsToASilentPortThenFails) {
  Harness h;
  if (!h.why().empty()) GTEST_SKIP() << h.why();
  h.card().set_console([](std::string_view) {});
  // The kernel's MAC is learned first.
  h.card().send_arp_request(testing::vtap_ip4(198, 18, 0, 1), nullptr);
  ASSERT_TRUE(testing::wait_for([&] { return h.card().arp_node(1).Alive; }));
  h.set_links(testing::SimLinkConfig{1.0, 0, 0, 0, 5}, testing::SimLinkConfig{});
  auto& t = h.card().TCP_Base();
  const auto start = std::chrono::steady_clock::now();
  const int32_t n = t.socket_create_cli(testing::vtap_ip4(198, 18, 0, 1), 9);
  ASSERT_GE(n, 1000);
  ASSERT_TRUE(testing::wait_for([&] { return t.socket_query_state(n) == kTCP_OPEN_FAILED; }, std::chrono::seconds(10)));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1800));
  const size_t syns = h.count([](const testing::TapFrame& f) {
    TVTap_TCP_Seg v;
    return tcp_of(f, false, kTCP_SYN, v) && v.dport == 9;
  });
  EXPECT_EQ(syns, 6u);
}

}  // namespace yq_tap_vn_virtual_netns_test
}  // namespace qelt
