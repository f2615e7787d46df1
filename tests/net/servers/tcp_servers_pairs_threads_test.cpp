// Every connection of the three TCP server frameworks that was reported connected is
// reported disconnected exactly once, also when the server is switched off under it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/system/posix_io.h"
#include "net/tcp_servers_table.h"
#include "support/stress.h"
#include "support/wait.h"

namespace qelt {
namespace tcp_servers_pairs_threads_test {

using testing::EchoSide;
using testing::make_echo_side;
using testing::wait_for;

class TcpServersPairs : public ::testing::TestWithParam<int> {};

std::string pairs_kind_name(const ::testing::TestParamInfo<int>& i) {
  static const char* const names[] = {"pooled", "threaded", "mixed"};
  return names[i.param];
}

TEST_P(TcpServersPairs, SwitchOffEndsEveryLiveConnectionOnce) {
  std::unique_ptr<EchoSide> side = make_echo_side(GetParam());
  constexpr int kConns = 60;
  std::vector<UniqueFd> cs;
  for (int i = 0; i < kConns; ++i) {
    cs.emplace_back(testing::connect_loopback(side->port()));
    ASSERT_TRUE(cs.back());
  }
  ASSERT_TRUE(wait_for([&] { return side->book.connects() == kConns; })) << side->book.connects();
  side->set_active(false);
  ASSERT_TRUE(wait_for([&] { return side->book.disconnects() == kConns; }))
      << side->name() << ": " << side->book.disconnects() << " of " << kConns;
  EXPECT_EQ(side->book.faults(), 0);
  EXPECT_EQ(side->book.live(), 0u);
}

// Clients connect, echo and leave in a loop while the server goes off and on 20 times.
TEST_P(TcpServersPairs, OffOnCyclesUnderChurnPairEveryConnect) {
  std::unique_ptr<EchoSide> side = make_echo_side(GetParam());
  const int port = side->port();
  std::atomic<bool> stop{false};
  std::atomic<int> echoed{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < testing::stress_threads(4); ++t) {
    clients.emplace_back([&] {
      while (!stop.load()) {
        UniqueFd c(testing::connect_loopback(port));
        if (!c) continue;  // switched off just now
        if (!write_all(c.get(), "ping", 4)) continue;
        if (testing::read_n(c.get(), 4, 2000) == "ping") echoed.fetch_add(1);
      }
    });
  }
  struct Join {
    std::atomic<bool>& stop;
    std::vector<std::thread>& ts;
    ~Join() {
      stop.store(true);
      for (auto& t : ts) t.join();
    }
  } join{stop, clients};
  for (int cycle = 0; cycle < 20; ++cycle) {
    const int before = side->book.connects();
    // Some connections are live or just made when the switch comes.
    ASSERT_TRUE(wait_for([&] { return side->book.connects() >= before + 5; })) << cycle;
    side->set_active(false);
    side->set_active(true);
  }
  stop.store(true);
  for (auto& t : clients) t.join();
  clients.clear();
  ASSERT_TRUE(wait_for([&] { return side->book.live() == 0; }))
      << side->name() << ": " << side->book.live() << " still connected";
  EXPECT_EQ(side->book.connects(), side->book.disconnects());
  EXPECT_EQ(side->book.faults(), 0) << side->name();
  EXPECT_GT(echoed.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TcpServersPairs, ::testing::Values(0, 1, 2), pairs_kind_name);

}  // namespace tcp_servers_pairs_threads_test
}  // namespace qelt
