#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "overlay/vpn/qj_common.h"
#include "support/stress.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace qelt {
namespace qj_common_threads_test {

TByte6 mac_of(int i) { return TByte6{0x02, 0, 0, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                                     static_cast<uint8_t>(i)}; }

// Every thread asks for the same MACs with create: each MAC must end with one peer, and
// every thread must have been handed that one.
TEST(QJPeerListThreads, FindOrCreateGivesOnePeerPerMac) {
  testing::ManualClock clock;
  TQJ_Peer_List list;
  const int threads = testing::stress_threads();
  constexpr int kMacs = 500;
  std::vector<std::vector<TQJ_Peer_Ptr>> got(static_cast<size_t>(threads), std::vector<TQJ_Peer_Ptr>(kMacs));
  std::atomic<int> ready{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < threads) {
      }
      for (int i = 0; i < kMacs; ++i) {
        // Each thread walks the MACs from another start, so first calls really race.
        const int m = (i + t * 37) % kMacs;
        got[static_cast<size_t>(t)][static_cast<size_t>(m)] = list.Find_By_Mac(mac_of(m), true);
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(list.Count(), kMacs);
  for (int m = 0; m < kMacs; ++m) {
    for (int t = 1; t < threads; ++t)
      ASSERT_EQ(got[static_cast<size_t>(t)][static_cast<size_t>(m)], got[0][static_cast<size_t>(m)]) << m;
  }
}

// Lookups (which keep and use the peers they get) race purges and clears: a peer dropped
// by the list stays usable by the thread holding it.
TEST(QJPeerListThreads, PurgeAndClearAgainstLookups) {
  testing::ManualClock clock;
  TQJ_Peer_List list;
  const int lookers = std::max(1, testing::stress_threads() - 1);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> used{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < lookers; ++t) {
    ts.emplace_back([&, t] {
      int i = t;
      while (!stop.load()) {
        TQJ_Peer_Ptr p = list.Find_By_Mac(mac_of(i % 64), true);
        p->popo_recv();
        p->UpdateInfo_p2p_From(TYQ_TLQN_Packet{}, false);
        if (p->macAddrStr().size() == 17) used.fetch_add(1);
        ++i;
      }
    });
  }
  // The purges must meet lookups in flight: on a busy machine the lookers may not have run
  // at all before 300 rounds are over, so start once each is using peers and go on until
  // lookups were made during the rounds too.
  EXPECT_TRUE(testing::wait_for([&] { return used.load() >= lookers; }));
  const int64_t before_rounds = used.load();
  for (int round = 0; round < 300 || used.load() < before_rounds + 100; ++round) {
    clock.advance(300'001);  // everything not touched since is expired
    if (round % 3 == 0) list.clear();
    else list.Purge_ExpireNode([](TQJ_Peer_Node& n) { n.is_p2p_connected(); });
    list.for_each([](TQJ_Peer_Node& n) { n.clear_p2p_flags(); });
  }
  stop = true;
  for (auto& th : ts) th.join();
  EXPECT_GT(used.load(), 0);
  EXPECT_LE(list.Count(), 64);
}

}  // namespace qj_common_threads_test
}  // namespace qelt
