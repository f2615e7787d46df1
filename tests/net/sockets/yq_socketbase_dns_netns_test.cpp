// Resolver and interface-list rules that need a network of the test's own: each test runs
// its body on a thread moved into a new network namespace that has only a loopback device,
// so nothing it sends can leave the machine (the system resolver's configured servers have
// no route there).
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "net/dns_test_peers.h"
#include "net/sockets/yq_socket_basefunc.h"
#include "net/sockets/yq_socketbase_dns.h"
#include "support/netns.h"
#include "support/temp_tree.h"
#include "support/test_clock.h"

namespace qelt {
namespace yq_socketbase_dns_netns_test {

using testing::Dnsmasq;
using testing::in_new_netns;
using testing::FakeResolver;
using testing::make_reply;
using testing::run_command;
using testing::ScopedResolvers;

TEST(ResolverNetns, SecondResolverWhenTheFirstHasNoRoute) {
  std::string why = in_new_netns([] {
    Dnsmasq dns("127.0.0.1");
    if (!dns.ready()) {
      ADD_FAILURE() << "dnsmasq did not start in the namespace";
      return;
    }
    {
      ScopedResolvers r("198.18.0.1", dns.address());  // no route to the first
      EXPECT_EQ(dns_query_a("a.test"), 0x0302010Au);
    }
    {
      ScopedResolvers r("198.18.0.1", "198.18.0.2");  // neither: 0 at once
      auto t0 = std::chrono::steady_clock::now();
      EXPECT_EQ(dns_query_a("a.test"), 0u);
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    }
  });
  if (!why.empty()) GTEST_SKIP() << why;
}

TEST(ResolverNetns, LanNamesSkipTheCacheAndFailuresAreRemembered) {
  std::string why = in_new_netns([] {
    testing::ManualClock clock;
    std::atomic<int> nx{0};
    FakeResolver fake("127.0.0.1", [&](const std::string& q) {
      nx++;
      return std::vector<std::string>{make_reply(q, 0x8183, {})};
    });
    Dnsmasq dns("127.0.0.2");
    if (!dns.ready()) {
      ADD_FAILURE() << "dnsmasq did not start in the namespace";
      return;
    }
    {
      ScopedResolvers r(dns.address(), dns.address());
      // A stored address for a ".lan" name is never the answer: the look-up runs.
      dns_cacher().put("Printer.LAN", 0x01010101u);
      EXPECT_EQ(sock_resolve_host("printer.lan"), 0x0707070Au);
      // An answer of the own query is stored and reused.
      EXPECT_EQ(sock_resolve_host("alias.test"), 0x0302010Au);
      EXPECT_EQ(dns_cacher().Get("alias.test"), 0x0302010Au);
    }
    ScopedResolvers r(fake.address(), fake.address());
    EXPECT_EQ(sock_resolve_host("gone.test"), 0u);
    EXPECT_EQ(nx.load(), 1);
    clock.advance(TYQ_DNS_Cacher::kFailureLifeMs);
    EXPECT_EQ(sock_resolve_host("gone.test"), 0u);  // remembered: no query
    EXPECT_EQ(nx.load(), 1);
    clock.advance(1);
    EXPECT_EQ(sock_resolve_host("gone.test"), 0u);  // forgotten after a minute: asked again
    EXPECT_EQ(nx.load(), 2);
    // Stored answers outlive a change of resolvers.
    EXPECT_EQ(sock_resolve_host("alias.test"), 0x0302010Au);
    EXPECT_EQ(nx.load(), 2);
  });
  if (!why.empty()) GTEST_SKIP() << why;
}

TEST(LocalIpsNetns, ListAndItsLifetime) {
  std::string why = in_new_netns([] {
    // Past whatever another test of this process stored on the real clock (kept 40 s), and
    // past anything stored on a test clock: the list is read afresh.
    testing::ManualClock clock(real_now_msec() + 100'000);
    // Only loopback: an empty list, which is not kept.
    EXPECT_EQ(sock_local_ips(), "");
    ASSERT_EQ(run_command({"ip", "addr", "add", "198.19.0.1/24", "dev", "lo"}).exit_code, 0);
    EXPECT_EQ(sock_local_ips(), "198.19.0.1,");
    ASSERT_EQ(run_command({"ip", "addr", "add", "198.19.0.2/24", "dev", "lo"}).exit_code, 0);
    clock.advance(39'999);
    EXPECT_EQ(sock_local_ips(), "198.19.0.1,");  // kept for 40 s
    clock.advance(1);
    EXPECT_EQ(sock_local_ips(), "198.19.0.1,198.19.0.2,");
  });
  if (!why.empty()) GTEST_SKIP() << why;
}

}  // namespace
}  // namespace qelt
