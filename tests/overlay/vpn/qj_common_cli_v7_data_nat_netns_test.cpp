// Direct paths through address translation, in network namespaces of the test's own: the
// node on 198.19.0.1 in the middle, two routers on its sides (WAN 198.19.1.2 and
// 198.19.2.2), a client behind each (198.18.1.2, 198.18.2.2). The routers translate with
// a user-space translator of the test's (user_nat.h) under several mapping and filtering
// policies (and one router with two clients on its LAN), or with the kernel's MASQUERADE dropping what comes unasked from outside
// (skipped where the nat table is missing). All on the test clock.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "overlay/cli_v7_harness.h"
#include "overlay/overlay_test_constants.h"
#include "overlay/user_nat.h"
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
  explicit NattedHosts(bool kernel_nat) {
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
    if (!kernel_nat) return;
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

// Two registered clients behind the routers and the node between them.
struct NatPair {
  ScopedTestOverlay overlay;
  testing::ManualClock clock;
  std::unique_ptr<testing::FakeServerNode> node;
  std::unique_ptr<Member> a, b;
  uint8_t seed = 0;
  std::vector<std::vector<uint8_t>> sent_ab, sent_ba;

  explicit NatPair(NattedHosts& hosts) {
    hosts.n.run([&] {
      testing::FakeNodeConfig cfg;
      cfg.bind_host = "0.0.0.0";
      node = std::make_unique<testing::FakeServerNode>(cfg);
    });
    node->set_unanswered("get_dev_x_vpn");
    hosts.a.run([&] { a = std::make_unique<Member>(kMacA, "10.77.0.2", "198.19.0.1", hosts.a.tid()); });
    hosts.b.run([&] { b = std::make_unique<Member>(kMacB, "10.77.0.3", "198.19.0.1", hosts.b.tid()); });
  }
  ~NatPair() {
    b.reset();
    a.reset();
    node.reset();
  }
  bool registered() {
    return testing::wait_for([&] { return a->cli.registered() && b->cli.registered(); }, std::chrono::seconds(30));
  }
  static bool direct(Member& m, const TByte6& peer) {
    const TQJ_Peer_Ptr p = m.cli.Arp_Tabs.Find_By_Mac(peer, false);
    return p && p->is_p2p_connected();
  }
  bool both_direct() { return direct(*a, kMacB) && direct(*b, kMacA); }
  // A frame each way, then a tick on both loops; false when a tick was not seen.
  bool round() {
    sent_ab.push_back(member_frame(kMacB, kMacA, "10.77.0.2", "10.77.0.3", 200, ++seed));
    sent_ba.push_back(member_frame(kMacA, kMacB, "10.77.0.3", "10.77.0.2", 200, ++seed));
    a->send_frame(sent_ab.back());
    b->send_frame(sent_ba.back());
    // A short look: a handshake the frames start usually ends within it, and the next
    // round looks again.
    testing::wait_for([&] { return both_direct(); }, std::chrono::milliseconds(20));
    const int64_t sa = a->loop->ticks_done(), sb = b->loop->ticks_done();
    clock.advance(1000);
    a->loop->wake();
    b->loop->wake();
    return testing::wait_for([&] { return a->loop->ticks_done() > sa && b->loop->ticks_done() > sb; },
                             std::chrono::seconds(30));
  }
  // Rounds until both hold the direct path, at most limit; the rounds it took, -1 when not.
  int rounds_to_direct(int limit) {
    for (int i = 0; i < limit; ++i) {
      if (both_direct()) return i;
      if (!round()) return -1;
    }
    return both_direct() ? limit : -1;
  }
  // Every frame of the rounds arrived.
  bool all_delivered() {
    return testing::wait_for([&] {
      for (const auto& f : sent_ab)
        if (!b->has_frame(f)) return false;
      for (const auto& f : sent_ba)
        if (!a->has_frame(f)) return false;
      return true;
    }, std::chrono::seconds(30));
  }
  // A frame from A reaches B directly, the node relaying nothing.
  void expect_direct_frame() {
    const size_t relayed = node->relayed_count(MSG_TYPE_PACKET);
    const std::vector<uint8_t> f = member_frame(kMacB, kMacA, "10.77.0.2", "10.77.0.3", 1400, ++seed);
    a->send_frame(f);
    ASSERT_TRUE(testing::wait_for([&] { return b->has_frame(f); }, std::chrono::seconds(30)));
    EXPECT_FALSE(b->packet_of(f).relay);
    EXPECT_EQ(node->relayed_count(MSG_TYPE_PACKET), relayed);
  }
};

using testing::NatFiltering;
using testing::NatMapping;

struct NatKind {
  NatMapping mapping;
  NatFiltering filtering;
};

// The translators on both routers.
struct UserNatCase {
  NattedHosts& hosts;
  std::unique_ptr<testing::UserNat> nat_a, nat_b;
  std::string why;
  UserNatCase(NattedHosts& h, NatKind ka, NatKind kb) : hosts(h) {
    why = hosts.why;
    if (!why.empty()) return;
    nat_a = std::make_unique<testing::UserNat>(hosts.ra, "la", "198.19.1.2", ka.mapping, ka.filtering, 30000);
    nat_b = std::make_unique<testing::UserNat>(hosts.rb, "lb", "198.19.2.2", kb.mapping, kb.filtering, 40000);
    if (why.empty()) why = nat_a->why();
    if (why.empty()) why = nat_b->why();
  }
};

TEST(CliV7DataNatNetns, UserSpaceTranslatorsByKind) {
  struct Case {
    const char* what;
    NatKind a, b;
    bool direct;
  };
  const Case cases[] = {
      {"endpoint-independent mapping on both sides",
       {NatMapping::endpoint_independent, NatFiltering::port_restricted},
       {NatMapping::endpoint_independent, NatFiltering::port_restricted},
       true},
      {"next port per destination facing a port-restricted one (the probes find it)",
       {NatMapping::next_port_per_dest, NatFiltering::port_restricted},
       {NatMapping::endpoint_independent, NatFiltering::port_restricted},
       true},
      {"random ports on both sides",
       {NatMapping::random_per_dest, NatFiltering::port_restricted},
       {NatMapping::random_per_dest, NatFiltering::port_restricted},
       false},
  };
  // One set of hosts for every case: only the translators and the clients are new.
  NattedHosts hosts(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UserNatCase nat(hosts, c.a, c.b);
    if (!nat.why.empty()) GTEST_SKIP() << nat.why;
    NatPair pair(nat.hosts);
    ASSERT_TRUE(pair.registered());
    // 20 rounds hold the periodic checks of ticks 5 and 17 with their probes; a path
    // expected may take longer on a busy machine (a handshake missing its round).
    const int rounds = pair.rounds_to_direct(c.direct ? 40 : 20);
    if (c.direct) {
      ASSERT_GE(rounds, 0);
      ASSERT_NO_FATAL_FAILURE(pair.expect_direct_frame());
    } else {
      EXPECT_EQ(rounds, -1);
      // Every frame of those rounds went through the node and arrived.
      EXPECT_TRUE(pair.all_delivered());
      EXPECT_GE(pair.node->relayed_count(MSG_TYPE_PACKET), 40u);
    }
  }
}

TEST(CliV7DataNatNetns, AMappingThatChangesFallsBackToTheNodeAndComesBack) {
  const NatKind eim{NatMapping::endpoint_independent, NatFiltering::port_restricted};
  NattedHosts hosts(false);
  UserNatCase nat(hosts, eim, eim);
  if (!nat.why.empty()) GTEST_SKIP() << nat.why;
  NatPair pair(nat.hosts);
  ASSERT_TRUE(pair.registered());
  ASSERT_GE(pair.rounds_to_direct(40), 0);
  // B's direct path to A: the port A's router gave A's socket.
  const auto port_at_b = [&] {
    const TQJ_Peer_Ptr p = pair.b->cli.Arp_Tabs.Find_By_Mac(kMacA, false);
    return p && p->is_p2p_connected() ? p->snapshot().p2p_active.Port : 0;
  };
  const uint16_t old_port = port_at_b();
  ASSERT_NE(old_port, 0);
  // A's router forgets its mappings: what A sends leaves from new ports, and what B sends
  // to the old one is lost. A then falls back to the node, unless the node's next
  // registration brings B A's new mapping first: the direct path then moves there before
  // A's old one has run out, without a gap A could show. A path kept on the old mapping
  // is the fault either way.
  nat.nat_a->remap();
  int rounds = 0;
  bool fell_back = false;
  bool moved = false;
  while (rounds < 40) {
    fell_back = !NatPair::direct(*pair.a, kMacB);
    const uint16_t now_at_b = port_at_b();
    moved = now_at_b != 0 && now_at_b != old_port;
    if (fell_back || moved) break;
    ASSERT_TRUE(pair.round());
    ++rounds;
  }
  EXPECT_TRUE(fell_back || moved) << "still direct on the old mapping after " << rounds << " rounds";
  // The node sees A's new address with its next registration and relays it to B, whose
  // hellos find the new mapping.
  ASSERT_GE(pair.rounds_to_direct(40), 0);
  ASSERT_NO_FATAL_FAILURE(pair.expect_direct_frame());
}

// Two clients on one LAN (a bridge in the router, 198.18.1.2 and 198.18.1.3) behind one
// translator that does not loop datagrams for its own outside address back in: their
// public addresses cannot reach each other, their LAN addresses can.
TEST(CliV7DataNatNetns, TwoClientsBehindOneRouterMeetByLanHello) {
  NetnsThread n, ra, a, a2;
  std::string why;
  for (NetnsThread* t : {&n, &ra, &a, &a2})
    if (why.empty()) why = t->why();
  if (!why.empty()) GTEST_SKIP() << why;
  bool up = true;
  ra.run([&] {
    up = nat_ip({"link", "add", "wan", "type", "veth", "peer", "name", "na", "netns", std::to_string(n.tid())}) &&
         nat_ip({"addr", "add", "198.19.1.2/24", "dev", "wan"}) && nat_ip({"link", "set", "wan", "up"}) &&
         nat_ip({"route", "add", "default", "via", "198.19.1.1"}) && nat_ip({"link", "add", "br0", "type", "bridge"}) &&
         nat_ip({"addr", "add", "198.18.1.1/24", "dev", "br0"}) && nat_ip({"link", "set", "br0", "up"}) &&
         testing::run_command({"sysctl", "-qw", "net.ipv4.ip_forward=1"}).exit_code == 0;
  });
  n.run([&] {
    up = up && nat_ip({"addr", "add", "198.19.1.1/24", "dev", "na"}) && nat_ip({"link", "set", "na", "up"}) &&
         nat_ip({"addr", "add", "198.19.0.1/32", "dev", "lo"});
  });
  const auto lan_host = [&](NetnsThread& host, const char* dev, const char* peer, const char* addr) {
    host.run([&] {
      up = up && nat_ip({"link", "add", dev, "type", "veth", "peer", "name", peer, "netns", std::to_string(ra.tid())}) &&
           nat_ip({"addr", "add", addr, "dev", dev}) && nat_ip({"link", "set", dev, "up"}) &&
           nat_ip({"route", "add", "default", "via", "198.18.1.1"});
    });
    ra.run([&] { up = up && nat_ip({"link", "set", peer, "master", "br0"}) && nat_ip({"link", "set", peer, "up"}); });
  };
  lan_host(a, "lan", "la", "198.18.1.2/24");
  lan_host(a2, "lan", "la2", "198.18.1.3/24");
  ASSERT_TRUE(up);
  testing::UserNat nat(ra, "br0", "198.19.1.2", NatMapping::endpoint_independent, NatFiltering::port_restricted, 30000);
  if (!nat.why().empty()) GTEST_SKIP() << nat.why();

  ScopedTestOverlay overlay;
  testing::ManualClock clock;
  std::unique_ptr<testing::FakeServerNode> node;
  std::unique_ptr<Member> m1, m2;
  struct Stop {
    std::function<void()> f;
    ~Stop() { f(); }
  } stop{[&] {
    m2.reset();
    m1.reset();
    node.reset();
  }};
  n.run([&] {
    testing::FakeNodeConfig cfg;
    cfg.bind_host = "0.0.0.0";
    node = std::make_unique<testing::FakeServerNode>(cfg);
  });
  node->set_unanswered("get_dev_x_vpn");
  a.run([&] { m1 = std::make_unique<Member>(kMacA, "10.77.0.2", "198.19.0.1", a.tid()); });
  a2.run([&] { m2 = std::make_unique<Member>(kMacB, "10.77.0.3", "198.19.0.1", a2.tid()); });
  ASSERT_TRUE(testing::wait_for([&] { return m1->cli.registered() && m2->cli.registered(); }, std::chrono::seconds(30)));
  const auto both = [&] { return NatPair::direct(*m1, kMacB) && NatPair::direct(*m2, kMacA); };
  // The LAN information of tick 3 names each one's LAN address to the other.
  for (int tick = 0; tick < 8 && !both(); ++tick) {
    const int64_t s1 = m1->loop->ticks_done(), s2 = m2->loop->ticks_done();
    clock.advance(1000);
    m1->loop->wake();
    m2->loop->wake();
    ASSERT_TRUE(testing::wait_for([&] { return m1->loop->ticks_done() > s1 && m2->loop->ticks_done() > s2; },
                                  std::chrono::seconds(30)));
    testing::wait_for(both, std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(both());
  const TQJ_Peer_Fields f = m1->cli.Arp_Tabs.Find_By_Mac(kMacB, false)->snapshot();
  EXPECT_EQ(f.p2p_active.Addr_v4, ipv4("198.18.1.3"));
  EXPECT_EQ(f.pub_Socket.Addr_v4, ipv4("198.19.1.2"));
}

TEST(CliV7DataNatNetns, MasqueradeOnBothRoutersGivesADirectPath) {
  NattedHosts hosts(true);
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
  std::vector<std::vector<uint8_t>> to_b, to_a;
  for (int tick = 0; tick < 30 && !both_direct(); ++tick) {
    to_b.push_back(member_frame(kMacB, kMacA, "10.77.0.2", "10.77.0.3", 200, ++seed));
    to_a.push_back(member_frame(kMacA, kMacB, "10.77.0.3", "10.77.0.2", 200, ++seed));
    a->send_frame(to_b.back());
    b->send_frame(to_a.back());
    if (testing::wait_for(both_direct, std::chrono::milliseconds(200))) break;
    const int64_t sa = a->loop->ticks_done(), sb = b->loop->ticks_done();
    clock.advance(1000);
    a->loop->wake();
    b->loop->wake();
    ASSERT_TRUE(testing::wait_for([&] { return a->loop->ticks_done() > sa && b->loop->ticks_done() > sb; },
                                  std::chrono::seconds(30)));
  }
  ASSERT_TRUE(both_direct());
  const TQJ_Peer_Fields at_a = a->cli.Arp_Tabs.Find_By_Mac(kMacB, false)->snapshot();
  EXPECT_EQ(at_a.p2p_active.Addr_v4, ipv4("198.19.2.2"));
  EXPECT_EQ(at_a.pub_Socket.Addr_v4, ipv4("198.19.2.2"));

  // The frames above may still be on their way through the node: all of them in first,
  // so that the count below is the big frame's alone.
  ASSERT_TRUE(testing::wait_for([&] {
    for (const auto& f : to_b)
      if (!b->has_frame(f)) return false;
    for (const auto& f : to_a)
      if (!a->has_frame(f)) return false;
    return true;
  }, std::chrono::seconds(30)));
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
