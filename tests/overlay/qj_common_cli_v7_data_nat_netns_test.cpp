// Direct paths through address translation, in network namespaces of the test's own: the
// node on 198.19.0.1 in the middle, two routers on its sides (WAN 198.19.1.2 and
// 198.19.2.2), a client behind each (198.18.1.2, 198.18.2.2). The routers translate with
// the kernel's MASQUERADE and drop what comes unasked from outside (skipped where the nat
// table is missing). All on the test clock.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "overlay/cli_v7_harness.h"
#include "overlay/overlay_test_constants.h"
#include "support/fake_server_node.h"
#include "support/netns.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace qelt {
namespace qj_common_cli_v7_data_nat_netns_test {
namespace {

using cli_v7_harness::ipv4;
using cli_v7_harness::Member;
using cli_v7_harness::member_frame;
using overlay_test_support::ScopedTestOverlay;
using testing::NetnsThread;

constexpr TByte6 kMacA = {0x02, 0x5A, 0x00, 0x00, 0x04, 0x0A};
constexpr TByte6 kMacB = {0x02, 0x5A, 0x00, 0x00, 0x04, 0x0B};

bool nat_ip(const std::vector<std::string>& args) {
  std::vector<std::string> cmd{"ip"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  return testing::run_command(cmd).exit_code == 0;
}

struct NattedHosts {
  NetnsThread n, ra, rb, a, b;
  std::string why;
  NattedHosts() {
    for (NetnsThread* t : {&n, &ra, &rb, &a, &b})
      if (why.empty()) why = t->why();
    if (!why.empty()) return;
    bool up = true;
    // inner has .2 on dev and its default route via outer's .1 on peer.
    const auto link = [&](NetnsThread& inner, NetnsThread& outer, const char* dev, const char* peer,
                          const std::string& net) {
      inner.run([&] {
        up = up && nat_ip({"link", "add", dev, "type", "veth", "peer", "name", peer, "netns", std::to_string(outer.tid())}) &&
             nat_ip({"addr", "add", net + ".2/24", "dev", dev}) && nat_ip({"link", "set", dev, "up"}) &&
             nat_ip({"route", "add", "default", "via", net + ".1"});
      });
      outer.run([&] { up = up && nat_ip({"addr", "add", net + ".1/24", "dev", peer}) && nat_ip({"link", "set", peer, "up"}); });
    };
    link(ra, n, "wan", "na", "198.19.1");
    link(rb, n, "wan", "nb", "198.19.2");
    link(a, ra, "lan", "la", "198.18.1");
    link(b, rb, "lan", "lb", "198.18.2");
    for (NetnsThread* t : {&n, &ra, &rb})
      t->run([&] { up = up && testing::run_command({"sysctl", "-qw", "net.ipv4.ip_forward=1"}).exit_code == 0; });
    n.run([&] { up = up && nat_ip({"addr", "add", "198.19.0.1/32", "dev", "lo"}); });
    if (!up) {
      why = "could not build the hosts";
      return;
    }
    // As a home router: translation out, and unasked datagrams from outside dropped, so
    // their tracking entries never hold a port an outgoing mapping wants (which would make
    // the kernel map that one to another port).
    bool nat = true;
    for (NetnsThread* t : {&ra, &rb}) {
      t->run([&] {
        nat = nat &&
              testing::run_command({"iptables", "-t", "nat", "-A", "POSTROUTING", "-o", "wan", "-j", "MASQUERADE"},
                                   false).exit_code == 0 &&
              testing::run_command({"iptables", "-A", "INPUT", "-i", "wan", "-m", "conntrack", "--ctstate", "NEW", "-j",
                                    "DROP"}, false).exit_code == 0;
      });
    }
    if (!nat) why = "no nat table (iptables)";
  }
};

TEST(CliV7DataNatNetns, MasqueradeOnBothRoutersGivesADirectPath) {
  NattedHosts hosts;
  if (!hosts.why.empty()) GTEST_SKIP() << hosts.why;
  ScopedTestOverlay overlay;
  testing::ManualClock clock;
  std::unique_ptr<testing::FakeServerNode> node;
  std::unique_ptr<Member> a, b;
  struct Stop {
    std::function<void()> f;
    ~Stop() { f(); }
  } stop{[&] {
    b.reset();
    a.reset();
    node.reset();
  }};
  hosts.n.run([&] {
    testing::FakeNodeConfig cfg;
    cfg.bind_host = "0.0.0.0";
    node = std::make_unique<testing::FakeServerNode>(cfg);
  });
  ASSERT_TRUE(node->ok());
  node->set_unanswered("get_dev_x_vpn");
  hosts.a.run([&] { a = std::make_unique<Member>(kMacA, "10.77.0.2", "198.19.0.1", hosts.a.tid()); });
  hosts.b.run([&] { b = std::make_unique<Member>(kMacB, "10.77.0.3", "198.19.0.1", hosts.b.tid()); });
  ASSERT_TRUE(testing::wait_for([&] { return a->cli.registered() && b->cli.registered(); }, std::chrono::seconds(30)));
  // Each sees itself as the node does: behind its router's WAN address.
  EXPECT_EQ(a->cli.params_snapshot().Public_Socket.Addr_v4, ipv4("198.19.1.2"));
  EXPECT_EQ(b->cli.params_snapshot().Public_Socket.Addr_v4, ipv4("198.19.2.2"));

  const auto both_direct = [&] {
    const TQJ_Peer_Ptr pa = a->cli.Arp_Tabs.Find_By_Mac(kMacB, false);
    const TQJ_Peer_Ptr pb = b->cli.Arp_Tabs.Find_By_Mac(kMacA, false);
    return pa && pb && pa->is_p2p_connected() && pb->is_p2p_connected();
  };
  // Frames both ways and a tick at a time (LAN information at tick 3, the periodic check
  // at tick 5 and 17) until both hold the direct path.
  uint8_t seed = 0;
  for (int tick = 0; tick < 30 && !both_direct(); ++tick) {
    a->send_frame(member_frame(kMacB, kMacA, "10.77.0.2", "10.77.0.3", 200, ++seed));
    b->send_frame(member_frame(kMacA, kMacB, "10.77.0.3", "10.77.0.2", 200, ++seed));
    if (testing::wait_for(both_direct, std::chrono::milliseconds(200))) break;
    const int64_t sa = a->loop->ticks_done(), sb = b->loop->ticks_done();
    clock.advance(1000);
    ASSERT_TRUE(testing::wait_for([&] { return a->loop->ticks_done() > sa && b->loop->ticks_done() > sb; },
                                  std::chrono::seconds(30)));
  }
  ASSERT_TRUE(both_direct());
  const TQJ_Peer_Fields at_a = a->cli.Arp_Tabs.Find_By_Mac(kMacB, false)->snapshot();
  EXPECT_EQ(at_a.p2p_active.Addr_v4, ipv4("198.19.2.2"));
  EXPECT_EQ(at_a.pub_Socket.Addr_v4, ipv4("198.19.2.2"));

  // A frame now crosses both translations without the node.
  const size_t relayed = node->relayed_count(MSG_TYPE_PACKET);
  const std::vector<uint8_t> f = member_frame(kMacB, kMacA, "10.77.0.2", "10.77.0.3", 1400, 200);
  a->send_frame(f);
  ASSERT_TRUE(testing::wait_for([&] { return b->has_frame(f); }, std::chrono::seconds(30)));
  EXPECT_FALSE(b->packet_of(f).relay);
  EXPECT_EQ(node->relayed_count(MSG_TYPE_PACKET), relayed);
}

}  // namespace
}  // namespace qj_common_cli_v7_data_nat_netns_test
}  // namespace qelt
