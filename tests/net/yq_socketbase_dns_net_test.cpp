#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "net/yq_socket_basefunc.h"
#include "net/yq_socketbase_dns.h"
#include "net/dns_test_peers.h"

namespace qelt {
namespace yq_socketbase_dns_net_test {

using testing::Dnsmasq;
using testing::FakeResolver;
using testing::make_reply;
using testing::ScopedResolvers;

// A loopback address of this process's own, so parallel runs never meet.
std::string own_loopback_address() {
  const unsigned pid = static_cast<unsigned>(::getpid());
  return "127." + std::to_string(100 + pid % 100) + "." + std::to_string(1 + (pid / 100) % 250) +
         ".53";
}

TEST(OwnDnsQuery, AnswersFromDnsmasq) {
  Dnsmasq dns(own_loopback_address());
  if (!dns.ready()) GTEST_SKIP() << "dnsmasq is not installed or did not start";
  ScopedResolvers r(dns.address(), dns.address());
  struct Case {
    const char* host;
    uint32_t ip;
  } cases[] = {
      {"a.test", 0x0302010Au},     // A
      {"A.TEST", 0x0302010Au},     // names ignore letter case
      {"alias.test", 0x0302010Au}, // a CNAME before the A
      {"none.test", 0},            // no such name: an error code, answered at once
      {"six.test", 0},             // AAAA only
  };
  for (const auto& c : cases) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(dns_query_a(c.host), c.ip) << c.host;
    // A definite answer ends the wait; only a lost reply would take the full bound.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << c.host;
  }
  // A resolver's own dotted text answers itself without a query.
  EXPECT_EQ(dns_query_a(own_loopback_address()), sock_ip_str_to_int(own_loopback_address()));
}

TEST(OwnDnsQuery, ForgedRepliesAreIgnored) {
  const std::string good("\x0A\x01\x01\x01", 4), forged("\x0A\x09\x09\x09", 4);
  FakeResolver fake("127.0.0.1", [&](const std::string& q) {
    std::string wrong_id = make_reply(q, 0x8180, {forged});
    wrong_id[1] = static_cast<char>(wrong_id[1] ^ 0x5A);
    std::string other_question = make_reply(q, 0x8180, {forged});
    other_question[13] = static_cast<char>(other_question[13] ^ 0x20 ^ 0x01);
    std::string not_a_response = make_reply(q, 0x0180, {forged});
    return std::vector<std::string>{wrong_id, other_question, not_a_response, "junk",
                                    make_reply(q, 0x8180, {good, forged})};
  });
  ScopedResolvers r(fake.address(), fake.address());
  EXPECT_EQ(dns_query_a("host.test"), 0x0101010Au);
  EXPECT_EQ(fake.queries(), 1);
}

TEST(OwnDnsQuery, QueryBytesAsARealServerReadsThem) {
  // The fake server checks what arrives: the query of the wire format with a fresh id.
  std::vector<std::string> seen;
  std::mutex m;
  FakeResolver fake("127.0.0.1", [&](const std::string& q) {
    std::lock_guard<std::mutex> g(m);
    seen.push_back(q);
    return std::vector<std::string>{make_reply(q, 0x8183, {})};
  });
  ScopedResolvers r(fake.address(), fake.address());
  EXPECT_EQ(dns_query_a("Www.Example.test"), 0u);
  EXPECT_EQ(dns_query_a("www.example.test"), 0u);
  std::lock_guard<std::mutex> g(m);
  ASSERT_EQ(seen.size(), 2u);
  const std::string tail = std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10) +
                           "\x03Www\x07" "Example\x04test" + std::string("\x00\x00\x01\x00\x01", 5);
  EXPECT_EQ(seen[0].substr(2), tail);
  EXPECT_EQ(seen[0].size(), 16u + 18u);
  EXPECT_NE(seen[0].substr(0, 2), seen[1].substr(0, 2));  // ids differ (1 in 65536 not)
}

TEST(OwnDnsQuery, NothingListeningEndsTheQuery) {
  // A closed port answers with an error the socket reports; no 12.8 s wait.
  const int32_t port = testing::free_udp_port("127.0.0.1");
  ScopedResolvers r("127.0.0.1:" + std::to_string(port), "127.0.0.1:" + std::to_string(port));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(dns_query_a("x.test"), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  // Names that cannot be asked are refused before any socket is made.
  EXPECT_EQ(dns_query_a(std::string(64, 'x') + ".test"), 0u);
}

}  // namespace
}  // namespace qelt
