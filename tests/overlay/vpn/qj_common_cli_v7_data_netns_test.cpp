// Direct paths between two connection clients, each in a network namespace of the test's
// own behind a router namespace that holds the fake node (198.19.0.1): hellos paced on the
// relayed traffic, the acknowledgement chain, frames going straight to the peer once it
// answered, LAN information still through the node, and the node again 21 s after the
// last acknowledgement. All on the test clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "overlay/cli_v7_harness.h"
#include "overlay/overlay_test_constants.h"
#include "support/fake_server_node.h"
#include "support/netns.h"
#include "support/routed_hosts.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace qelt {
namespace qj_common_cli_v7_data_netns_test {
namespace {

using cli_v7_harness::ipv4;
using cli_v7_harness::Member;
using cli_v7_harness::member_frame;
using cli_v7_harness::Sent;
using overlay_test_support::ScopedTestOverlay;

constexpr TByte6 kMacA = {0x02, 0x5A, 0x00, 0x00, 0x01, 0x0A};
constexpr TByte6 kMacB = {0x02, 0x5A, 0x00, 0x00, 0x01, 0x0B};

TEST(CliV7DataNetns, DirectPathFoundUsedAndLost) {
  testing::RoutedHosts hosts;
  if (!hosts.why().empty()) GTEST_SKIP() << hosts.why();
  ScopedTestOverlay overlay;
  testing::ManualClock clock;
  std::unique_ptr<testing::FakeServerNode> node;
  std::unique_ptr<Member> a, b;
  hosts.r.run([&] {
    testing::FakeNodeConfig cfg;
    cfg.bind_host = "0.0.0.0";
    node = std::make_unique<testing::FakeServerNode>(cfg);
  });
  ASSERT_TRUE(node->ok());
  node->set_unanswered("get_dev_x_vpn");
  const auto stop = [&] {
    b.reset();
    a.reset();
    node.reset();
  };
  struct Stop {
    std::function<void()> f;
    ~Stop() { f(); }
  } stop_at_end{stop};

  hosts.a.run([&] { a = std::make_unique<Member>(kMacA, "10.77.0.2", "198.19.0.1", hosts.a.tid()); });
  // A takes no hellos at first, so that B's stay unanswered while their pacing shows.
  a->cli.edit([](TQJ_Cli_Params& p, TQJ_Device_State&, TQJ_Route_Lan&) { p.Allow_p2p = false; });
  ASSERT_TRUE(testing::wait_for([&] { return a->cli.registered(); }, std::chrono::seconds(30)));
  hosts.b.run([&] { b = std::make_unique<Member>(kMacB, "10.77.0.3", "198.19.0.1", hosts.b.tid()); });
  ASSERT_TRUE(testing::wait_for([&] { return b->cli.registered(); }, std::chrono::seconds(30)));
  const uint16_t port_a = static_cast<uint16_t>(a->cli.net_bind_port());
  const uint16_t port_b = static_cast<uint16_t>(b->cli.net_bind_port());

  uint8_t seed = 0;
  // A sends B a frame and waits until B has dealt with it.
  const auto a_to_b = [&] {
    const std::vector<uint8_t> f = member_frame(kMacB, kMacA, "10.77.0.2", "10.77.0.3", 300, ++seed);
    a->send_frame(f);
    return testing::wait_for([&] { return b->has_frame(f); }, std::chrono::seconds(30)) &&
           testing::wait_for([&] { return b->packet_of(f).msg_type != 0; }, std::chrono::seconds(1));
  };
  // B's peer hellos (those with its public address block) to A's address.
  const auto hellos = [&] {
    size_t n = 0;
    for (const Sent& s : b->cli.sent_of(MSG_TYPE_REGISTER))
      n += s.ip == ipv4("198.18.1.2") && s.port == port_a && s.wire_len == 36 ? 1 : 0;
    return n;
  };
  // Handled means the hello, sent after the frame is handed on, is out too.
  const auto b_done = [&](int64_t before) {
    return testing::wait_for([&] { return b->cli.datagrams_handled() > before; }, std::chrono::seconds(30));
  };

  // The test clock stands still while datagrams travel, so what a tick sends (LAN
  // information through the node, say) could otherwise arrive a tick or two later and be
  // stamped with that later time. Quiet: every datagram the node and the members sent one
  // another has been handled. The handled counts are read before the sent ones, and a
  // datagram counts as handled only once what it led to was sent, so a datagram sent after
  // the reads began follows one that shows as not yet handled.
  const uint32_t node_ip = ipv4("198.19.0.1"), ip_a = ipv4("198.18.1.2"), ip_b = ipv4("198.18.2.2");
  const auto quiet = [&] {
    const uint64_t node_in = node->datagrams_in();
    const int64_t in_a = a->cli.datagrams_handled(), in_b = b->cli.datagrams_handled();
    return node_in == a->cli.sent_count_to(node_ip, node->port()) + b->cli.sent_count_to(node_ip, node->port()) &&
           static_cast<uint64_t>(in_a) == node->sent_to(ip_a, port_a) + b->cli.sent_count_to(ip_a, port_a) &&
           static_cast<uint64_t>(in_b) == node->sent_to(ip_b, port_b) + a->cli.sent_count_to(ip_b, port_b);
  };
  // Whole ticks, each waited for on both loops, from a quiet network to a quiet network.
  const auto tick = [&](int k) {
    for (int i = 0; i < k; ++i) {
      ASSERT_TRUE(testing::wait_for(quiet, std::chrono::seconds(30)));
      const int64_t sa = a->loop->ticks_done(), sb = b->loop->ticks_done();
      clock.advance(1000);
      a->loop->wake();
      b->loop->wake();
      ASSERT_TRUE(testing::wait_for([&] { return a->loop->ticks_done() > sa && b->loop->ticks_done() > sb; },
                                    std::chrono::seconds(30)));
    }
    ASSERT_TRUE(testing::wait_for(quiet, std::chrono::seconds(30)));
  };
  // Tick 3 exchanges LAN information through the node (each learns the other's public
  // address); at tick 5 the periodic check says hello (A, not taking hellos, answers
  // nothing). Ticks 6 to 10 send nothing to peers.
  ASSERT_NO_FATAL_FAILURE(tick(3));
  // B's entry for A may come before the node's LAN information fills in A's address.
  ASSERT_TRUE(testing::wait_for(
      [&] {
        const auto p = b->cli.Arp_Tabs.Find_By_Mac(kMacA, false);
        return p != nullptr && p->snapshot().pub_Socket.Addr_v4 != 0;
      },
      std::chrono::seconds(30)));
  const TQJ_Peer_Fields seen = b->cli.Arp_Tabs.Find_By_Mac(kMacA, false)->snapshot();
  EXPECT_EQ(seen.pub_Socket.Addr_v4, ipv4("198.18.1.2"));
  EXPECT_EQ(seen.pub_Socket.Port, port_a);
  ASSERT_NO_FATAL_FAILURE(tick(2));
  ASSERT_TRUE(testing::wait_for([&] { return hellos() == 2; }, std::chrono::seconds(30)));
  EXPECT_EQ(b->cli.Arp_Tabs.Find_By_Mac(kMacA, false)->snapshot().peer_popo_send_by, 2u);
  // Relayed frames: a hello once 2,501 ms have passed since the last, not before.
  const auto frame_then_hellos = [&] {
    const int64_t before = b->cli.datagrams_handled();
    EXPECT_TRUE(a_to_b());
    EXPECT_TRUE(b_done(before));
    return hellos();
  };
  ASSERT_NO_FATAL_FAILURE(tick(2));  // 2,000 ms after the check's hello
  EXPECT_EQ(frame_then_hellos(), 2u);
  ASSERT_NO_FATAL_FAILURE(tick(1));  // 3,000 ms
  EXPECT_EQ(frame_then_hellos(), 4u);
  EXPECT_EQ(b->cli.Arp_Tabs.Find_By_Mac(kMacA, false)->snapshot().peer_popo_send_by, 1u);
  ASSERT_NO_FATAL_FAILURE(tick(2));  // 2,000 ms after that one
  EXPECT_EQ(frame_then_hellos(), 4u);
  EXPECT_FALSE(b->cli.Arp_Tabs.Find_By_Mac(kMacA, false)->is_p2p_connected());

  // A answers now, once a frame of B's through the node told it where B is: hellos,
  // acknowledgements (hop 2), acknowledgements (hop 1) and both ends hold the direct path.
  a->cli.edit([](TQJ_Cli_Params& p, TQJ_Device_State&, TQJ_Route_Lan&) { p.Allow_p2p = true; });
  ASSERT_NO_FATAL_FAILURE(tick(1));
  const std::vector<uint8_t> from_b = member_frame(kMacA, kMacB, "10.77.0.3", "10.77.0.2", 300, ++seed);
  b->send_frame(from_b);
  ASSERT_TRUE(testing::wait_for([&] { return a->has_frame(from_b); }, std::chrono::seconds(30)));
  ASSERT_TRUE(a_to_b());
  ASSERT_TRUE(testing::wait_for([&] {
    const TQJ_Peer_Ptr pa = a->cli.Arp_Tabs.Find_By_Mac(kMacB, false);
    const TQJ_Peer_Ptr pb = b->cli.Arp_Tabs.Find_By_Mac(kMacA, false);
    return pa && pb && pa->is_p2p_connected() && pb->is_p2p_connected();
  }, std::chrono::seconds(30)));
  // The chain ends at hop 1: no acknowledgement ever carries less. The last one may still
  // be on its way out when both ends already hold the path.
  const auto hop1 = [&] {
    size_t n = 0;
    for (Member* m : {a.get(), b.get()}) {
      for (const Sent& s : m->cli.sent_of(MSG_TYPE_REGISTER_ACK)) n += s.ttl == 1 ? 1 : 0;
    }
    return n;
  };
  EXPECT_TRUE(testing::wait_for([&] { return hop1() >= 2; }, std::chrono::seconds(30))) << hop1();
  for (Member* m : {a.get(), b.get()}) {
    for (const Sent& s : m->cli.sent_of(MSG_TYPE_REGISTER_ACK)) EXPECT_GE(s.ttl, 1);
  }

  // Frames now go straight to the peer: the node relays none of them.
  const size_t relayed = node->relayed_count(MSG_TYPE_PACKET);
  const std::vector<uint8_t> direct = member_frame(kMacB, kMacA, "10.77.0.2", "10.77.0.3", 1400, 99);
  a->send_frame(direct);
  ASSERT_TRUE(testing::wait_for([&] { return b->has_frame(direct); }, std::chrono::seconds(30)));
  EXPECT_FALSE(b->packet_of(direct).relay);
  EXPECT_EQ(node->relayed_count(MSG_TYPE_PACKET), relayed);
  const std::vector<Sent> data = a->cli.sent_of(MSG_TYPE_PACKET);
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(data.back().ip, ipv4("198.18.2.2"));
  EXPECT_EQ(data.back().port, port_b);

  // LAN information goes through the node all the same.
  a->cli.clear_sent();
  a->cli.send_lan_info();
  for (const Sent& s : a->cli.sent_of(MSG_TYPE_PACKET_EX)) EXPECT_EQ(s.ip, ipv4("198.19.0.1"));

  // B falls silent: A keeps the direct path for 20,999 ms after the last acknowledgement
  // and then sends through the node again.
  b->loop->stop();
  const int64_t last_ack = a->cli.Arp_Tabs.Find_By_Mac(kMacB, false)->snapshot().p2p.at_last_p2p_recv_ok;
  const auto a_sends_to = [&] {
    a->cli.clear_sent();
    a->send_frame(member_frame(kMacB, kMacA, "10.77.0.2", "10.77.0.3", 100, ++seed));
    const std::vector<Sent> d = a->cli.sent_of(MSG_TYPE_PACKET);
    return d.size() == 1 ? d[0].ip : 0u;
  };
  clock.set(last_ack + 20'999);
  EXPECT_EQ(a_sends_to(), ipv4("198.18.2.2"));
  clock.set(last_ack + 21'000);
  EXPECT_EQ(a_sends_to(), ipv4("198.19.0.1"));
}

}  // namespace
}  // namespace qj_common_cli_v7_data_netns_test
}  // namespace qelt
