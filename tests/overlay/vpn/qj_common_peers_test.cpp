#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "overlay/vpn/qj_common.h"
#include "support/test_clock.h"

namespace qelt {
namespace qj_common_peers_test {

using testing::ManualClock;

TByte6 mac_n(uint8_t n) { return TByte6{0x02, 0, 0, 0, 0, n}; }

constexpr uint32_t ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t{a} | uint32_t{b} << 8 | uint32_t{c} << 16 | uint32_t{d} << 24;
}

TYQ_TLQN_Packet from_peer(const TByte6& mac, uint32_t group, uint32_t ip, uint32_t port) {
  TYQ_TLQN_Packet p{};
  p.src_mac = mac;
  p.header.group_id = group;
  p.sender_ip = ip;
  p.sender_port = port;
  return p;
}

TEST(QJPeer, DirectPathLastsUpTo20999Ms) {
  ManualClock clock;
  TQJ_Peer_Node n(mac_n(1));
  EXPECT_FALSE(n.is_p2p_connected());
  n.UpdateInfo_p2p_From(from_peer(mac_n(1), 7, ip4(203, 0, 113, 5), 40'000), true);
  const TQJ_Peer_Fields f = n.snapshot();
  EXPECT_TRUE(f.fConnected && f.p2p.Connected);
  EXPECT_EQ(f.p2p_active.Addr_v4, ip4(203, 0, 113, 5));
  EXPECT_EQ(f.p2p_active.Port, 40'000);
  EXPECT_TRUE(f.p2p_active.Enabled);
  EXPECT_EQ(f.Group_ID, 7u);
  clock.advance(20'999);
  EXPECT_TRUE(n.is_p2p_connected());
  clock.advance(1);
  EXPECT_FALSE(n.is_p2p_connected());
}

TEST(QJPeer, UpdateKeepsGroupOnZeroAndBroadcastIsNeverDirect) {
  ManualClock clock;
  TQJ_Peer_Node n(mac_n(1));
  n.UpdateInfo_p2p_From(from_peer(mac_n(1), 9, ip4(203, 0, 113, 5), 1), false);
  n.UpdateInfo_p2p_From(from_peer(mac_n(1), 0, ip4(203, 0, 113, 5), 1), false);
  EXPECT_EQ(n.snapshot().Group_ID, 9u);
  EXPECT_FALSE(n.snapshot().p2p.Connected);  // not acknowledged: nothing of the path set

  const TByte6 bcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  TQJ_Peer_Node b(bcast);
  b.UpdateInfo_p2p_From(from_peer(bcast, 1, ip4(203, 0, 113, 5), 1), true);
  EXPECT_TRUE(b.snapshot().is_Broadcast_Address);
  EXPECT_FALSE(b.is_p2p_connected());
}

TEST(QJPeer, ExpiresPast300000MsAndTimesSinceData) {
  ManualClock clock;
  TQJ_Peer_Node n(mac_n(1));
  clock.advance(300'000);
  EXPECT_FALSE(n.is_Expire_Longtime());
  clock.advance(1);
  EXPECT_TRUE(n.is_Expire_Longtime());
  n.popo_recv();
  EXPECT_FALSE(n.is_Expire_Longtime());
  EXPECT_EQ(n.TimeMsec_At_Last_Data(), 300'001);
  n.popo_send();
  clock.advance(250);
  EXPECT_EQ(n.TimeMsec_At_Last_Data(), 250);
  clock.advance(-1'000);  // a clock set back still gives a distance
  EXPECT_EQ(n.TimeMsec_At_Last_Data(), 750);
}

TEST(QJPeer, SocketInfo) {
  ManualClock clock;
  TQJ_Peer_Node n(mac_n(1));
  const uint32_t pub = ip4(198, 51, 100, 7);
  n.Set_Socket_info(pub, 5'000, false);
  n.update([](TQJ_Peer_Fields& f) { f.p2p.testing_last_port = 45; });
  n.Set_Socket_info(pub, 5'000, false);  // unchanged: the probes go on widening
  EXPECT_EQ(n.snapshot().p2p.testing_last_port, 45u);
  n.Set_Socket_info(0, 5'001, false);  // ignored
  n.Set_Socket_info(pub, 0, false);    // ignored
  EXPECT_EQ(n.snapshot().pub_Socket.Port, 5'000);
  n.Set_Socket_info(pub, 5'001, false);  // changed: the probes start again
  EXPECT_EQ(n.snapshot().p2p.testing_last_port, 0u);
  EXPECT_EQ(n.snapshot().pub_Socket.Port, 5'001);

  TYQ_Peer_Addr a{};
  a.Addr_v4 = ip4(198, 51, 100, 8);
  a.Port = 6'000;
  n.Set_Socket_info(a);  // not marked present: ignored
  EXPECT_EQ(n.snapshot().pub_Socket.Addr_v4, pub);
  a.Enabled = true;
  n.Set_Socket_info(a);
  EXPECT_EQ(n.snapshot().pub_Socket.Addr_v4, ip4(198, 51, 100, 8));
  EXPECT_TRUE(n.snapshot().pub_Socket.Enabled);

  n.set_p2p_socket_info(0, 1, false);
  EXPECT_FALSE(n.snapshot().p2p_active.Enabled);
  n.set_p2p_socket_info(ip4(192, 168, 3, 4), 7'000, false);
  EXPECT_EQ(n.snapshot().p2p_active.Addr_v4, ip4(192, 168, 3, 4));
  EXPECT_EQ(n.snapshot().p2p_active.Port, 7'000);

  n.UpdateInfo_p2p_From(from_peer(mac_n(1), 1, pub, 1), true);
  n.clear_p2p_flags();
  const TQJ_Peer_Fields f = n.snapshot();
  EXPECT_FALSE(f.p2p.Connected);
  EXPECT_EQ(f.p2p.at_last_p2p_recv_ok, 0);
  EXPECT_TRUE(f.fConnected);  // the peer's own flag stays
  EXPECT_EQ(n.macAddrStr().str(), "02:00:00:00:00:01");
}

struct Probes {
  std::vector<std::pair<uint32_t, int32_t>> sent;
  TQJ_Write_Func writer() {
    return [this](uint32_t ip, int32_t port, ByteSpan data) {
      EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.end()), std::vector<uint8_t>(4, 0xCC));
      sent.emplace_back(ip, port);
    };
  }
  std::vector<int32_t> ports() const {
    std::vector<int32_t> p;
    for (const auto& s : sent) p.push_back(s.second);
    return p;
  }
};

std::vector<int32_t> range(int32_t from, int32_t to) {  // inclusive, either direction
  std::vector<int32_t> r;
  for (int32_t p = from;; p += from <= to ? 1 : -1) {
    r.push_back(p);
    if (p == to) break;
  }
  return r;
}

std::vector<int32_t> cat(std::vector<int32_t> a, const std::vector<int32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(QJPeer, PortProbesNearTheEnds) {
  ManualClock clock;
  const uint32_t pub = ip4(198, 51, 100, 7);
  {
    TQJ_Peer_Node n(mac_n(1));
    Probes p;
    n.send_p2p_port_testing(p.writer(), pub, 65'530);
    EXPECT_EQ(p.ports(), cat(range(65'531, 65'533), range(65'529, 65'515)));
    for (const auto& s : p.sent) EXPECT_EQ(s.first, pub);
    // The next call widens the band by 15 each way.
    p.sent.clear();
    n.send_p2p_port_testing(p.writer(), pub, 40'000);
    EXPECT_EQ(p.ports(), cat(range(40'016, 40'030), range(39'984, 39'970)));
    EXPECT_EQ(n.snapshot().p2p.testing_last_port, 30u);
  }
  {
    TQJ_Peer_Node n(mac_n(1));
    Probes p;
    n.send_p2p_port_testing(p.writer(), pub, 1'030);
    EXPECT_EQ(p.ports(), cat(range(1'031, 1'045), range(1'029, 1'025)));
  }
}

TEST(QJPeer, PortProbesSkipped) {
  ManualClock clock;
  const uint8_t skipped_first_octets[] = {0, 10, 127, 169, 172, 192, 225, 240, 255};
  for (uint8_t o : skipped_first_octets) {
    TQJ_Peer_Node n(mac_n(1));
    Probes p;
    n.send_p2p_port_testing(p.writer(), ip4(o, 1, 2, 3), 5'000);
    EXPECT_TRUE(p.sent.empty()) << int(o);
  }
  const uint8_t probed[] = {1, 11, 168, 173, 191, 193, 224};
  for (uint8_t o : probed) {
    TQJ_Peer_Node n(mac_n(1));
    Probes p;
    n.send_p2p_port_testing(p.writer(), ip4(o, 1, 2, 3), 5'000);
    EXPECT_EQ(p.sent.size(), 30u) << int(o);
  }
  TQJ_Peer_Node n(mac_n(1));
  Probes p;
  n.send_p2p_port_testing(p.writer(), ip4(8, 8, 4, 4), 0);
  n.UpdateInfo_p2p_From(from_peer(mac_n(1), 1, ip4(8, 8, 4, 4), 5'000), true);
  n.send_p2p_port_testing(p.writer(), ip4(8, 8, 4, 4), 5'000);  // direct path up: no probes
  EXPECT_TRUE(p.sent.empty());
}

TEST(QJPeerList, FindCreatesOnceAndCaches) {
  ManualClock clock;
  TQJ_Peer_List list;
  EXPECT_EQ(list.Find_By_Mac(mac_n(1), false), nullptr);
  const TQJ_Peer_Ptr a = list.Find_By_Mac(mac_n(1), true);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->snapshot().hit_count, 1u);
  const TQJ_Peer_Ptr b = list.Find_By_Mac(mac_n(2), true);
  EXPECT_EQ(list.Find_By_Mac(mac_n(1), true), a);  // found: counted, now cached
  EXPECT_EQ(a->snapshot().hit_count, 2u);
  EXPECT_EQ(list.Find_By_Mac(mac_n(1), false), a);  // from the cache: not counted
  EXPECT_EQ(a->snapshot().hit_count, 2u);
  EXPECT_EQ(list.Count(), 2);

  a->UpdateInfo_p2p_From(from_peer(mac_n(1), 1, ip4(8, 8, 8, 8), 9), true);
  b->UpdateInfo_p2p_From(from_peer(mac_n(2), 1, ip4(8, 8, 8, 9), 9), true);
  EXPECT_TRUE(list.Node_Resume(mac_n(1)));
  EXPECT_FALSE(list.Node_Resume(mac_n(3)));
  EXPECT_FALSE(a->snapshot().p2p.Connected);
  EXPECT_TRUE(b->snapshot().p2p.Connected);
  list.clear_all_node_p2p_flag();
  EXPECT_FALSE(b->snapshot().p2p.Connected);

  std::vector<ByteString> order;
  list.for_each([&](TQJ_Peer_Node& n) { order.push_back(n.macAddrStr()); });
  EXPECT_EQ(order, (std::vector<ByteString>{"02:00:00:00:00:01", "02:00:00:00:00:02"}));

  list.clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Find_By_Mac(mac_n(1), false), nullptr);  // the cache went with the peers
  EXPECT_EQ(a->macAddrStr().str(), "02:00:00:00:00:01");   // still ours to use
}

TEST(QJPeerList, PurgeDropsEveryExpiredPeerOnce) {
  ManualClock clock;
  TQJ_Peer_List list;
  std::vector<TQJ_Peer_Ptr> held;
  for (uint8_t i = 1; i <= 5; ++i) held.push_back(list.Find_By_Mac(mac_n(i), true));
  clock.advance(200'000);
  held[1]->popo_recv();  // peers 2 and 4 stay fresh
  held[3]->popo_recv();
  // Asked ahead (a loop planning its sleep): nobody to drop until 1, 3 and 5 are past 300 s.
  EXPECT_FALSE(list.any_expire_longtime_at(tick_msec() + 100'000));
  EXPECT_TRUE(list.any_expire_longtime_at(tick_msec() + 100'001));
  clock.advance(100'001);  // 1, 3 and 5 are past 300 s
  std::vector<ByteString> seen;
  list.Purge_ExpireNode([&](TQJ_Peer_Node& n) { seen.push_back(n.macAddrStr()); });
  // The callback saw every peer, last to first.
  EXPECT_EQ(seen, (std::vector<ByteString>{"02:00:00:00:00:05", "02:00:00:00:00:04", "02:00:00:00:00:03",
                                           "02:00:00:00:00:02", "02:00:00:00:00:01"}));
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Find_By_Mac(mac_n(1), false), nullptr);
  EXPECT_EQ(list.Find_By_Mac(mac_n(3), false), nullptr);
  EXPECT_EQ(list.Find_By_Mac(mac_n(5), false), nullptr);
  EXPECT_EQ(list.Find_By_Mac(mac_n(2), false), held[1]);
  EXPECT_EQ(list.Find_By_Mac(mac_n(4), false), held[3]);
  EXPECT_FALSE(list.any_expire_longtime_at(tick_msec() + 199'999));  // 2 and 4: heard 100,001 ms ago
  EXPECT_TRUE(list.any_expire_longtime_at(tick_msec() + 200'000));
  // The list let go of the purged peers; only the test holds them now.
  EXPECT_EQ(held[0].use_count(), 1);
  EXPECT_EQ(held[2].use_count(), 1);
  EXPECT_EQ(held[4].use_count(), 1);
  // A new peer for a purged MAC is a new peer.
  EXPECT_NE(list.Find_By_Mac(mac_n(1), true), held[0]);
}

// Strangers past the cap replace the oldest ones still strangers, wherever they sit in the
// list; a stranger confirmed since (connected directly, or given a public address by the
// node) leaves the count without being dropped. The survivors keep their list order.
TEST(QJPeerList, StrangersPastTheCapEvictTheOldestUnconfirmedInOrder) {
  ManualClock clock;
  TQJ_Peer_List list;
  const auto stranger_mac = [](uint32_t i) {
    return TByte6{0x02, 0x5e, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 1};
  };
  constexpr uint32_t kMax = static_cast<uint32_t>(kQJ_Strangers_Max);
  std::vector<TByte6> expected;  // list order
  list.Find_By_Mac(mac_n(1), true);  // a peer the node reported: never a stranger
  expected.push_back(mac_n(1));
  std::vector<TQJ_Peer_Ptr> first;
  for (uint32_t i = 0; i < kMax; ++i) {
    first.push_back(list.Find_By_Mac(stranger_mac(i), true, true));
    expected.push_back(stranger_mac(i));
    if (i == 100) {  // another peer in the middle of the strangers
      list.Find_By_Mac(mac_n(2), true);
      expected.push_back(mac_n(2));
    }
  }
  ASSERT_EQ(list.Count(), static_cast<int32_t>(kMax) + 2);
  first[0]->UpdateInfo_p2p_From(from_peer(stranger_mac(0), 1, ip4(203, 0, 113, 5), 40'000), true);
  first[2]->Set_Socket_info(ip4(203, 0, 113, 6), 40'001, false);
  first[200]->Set_Socket_info(ip4(203, 0, 113, 7), 40'002, false);

  // Each new stranger takes the oldest place in the count: 0 and 2 (confirmed) leave it
  // and stay; 1, 3, 4, 5, ... go, and so does 201 (200 was confirmed).
  const uint32_t added = kMax - 1;
  for (uint32_t i = kMax; i < kMax + added; ++i) {
    list.Find_By_Mac(stranger_mac(i), true, true);
    expected.push_back(stranger_mac(i));
  }
  const std::vector<uint32_t> kept_first = {0, 2, 200, kMax - 1};
  std::erase_if(expected, [&](const TByte6& m) {
    if (m == mac_n(1) || m == mac_n(2)) return false;
    const uint32_t i = uint32_t{m[2]} << 16 | uint32_t{m[3]} << 8 | m[4];
    return i < kMax && std::find(kept_first.begin(), kept_first.end(), i) == kept_first.end();
  });
  std::vector<TByte6> order;
  list.for_each([&](TQJ_Peer_Node& n) { order.push_back(n.key_mac()); });
  EXPECT_EQ(order, expected);
  EXPECT_EQ(list.Count(), static_cast<int32_t>(expected.size()));
  EXPECT_EQ(list.Find_By_Mac(stranger_mac(1), false), nullptr);
  EXPECT_EQ(list.Find_By_Mac(stranger_mac(201), false), nullptr);
  EXPECT_EQ(list.Find_By_Mac(stranger_mac(kMax - 1), false), first[kMax - 1]);
  EXPECT_EQ(list.Find_By_Mac(stranger_mac(200), false), first[200]);
  EXPECT_EQ(first[1].use_count(), 1);  // the list let go of the evicted ones

  // The next one evicts the last of the first strangers, then the second round's oldest.
  list.Find_By_Mac(stranger_mac(kMax + added), true, true);
  EXPECT_EQ(list.Find_By_Mac(stranger_mac(kMax - 1), false), nullptr);
  list.Find_By_Mac(stranger_mac(kMax + added + 1), true, true);
  EXPECT_EQ(list.Find_By_Mac(stranger_mac(kMax), false), nullptr);
  EXPECT_NE(list.Find_By_Mac(stranger_mac(kMax + 1), false), nullptr);
  EXPECT_NE(list.Find_By_Mac(mac_n(2), false), nullptr);
}

TEST(QJPeerList, TimerPurgesAtFiftyOfEachMinute) {
  ManualClock clock;
  TQJ_Peer_List list;
  list.Find_By_Mac(mac_n(1), true);
  clock.advance(300'001);
  for (int64_t n : {0, 49, 51, 59, 60, 109}) {
    list.timer_1sec_exec(n);
    EXPECT_EQ(list.Count(), 1) << n;
  }
  list.timer_1sec_exec(110);
  EXPECT_EQ(list.Count(), 0);
}

}  // namespace qj_common_peers_test
}  // namespace qelt
