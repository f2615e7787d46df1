#include "net/sockets/yq_socketbase_dns.h"

#include <gtest/gtest.h>

#include <string>

#include "net/sockets/net_constants.h"
#include "net/sockets/yq_socket_basefunc.h"
#include "support/test_clock.h"

namespace qelt {
namespace yq_socketbase_dns_test {

using namespace std::string_literals;

TEST(DnsQuery, BytesOfAnAQuery) {
  TDNS_Request q;
  ASSERT_TRUE(dns_build_query("a.Test", 0x1234, q));
  EXPECT_EQ(q.buf,
            "\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
            "\x01" "a" "\x04" "Test" "\x00"
            "\x00\x01\x00\x01"s);
  EXPECT_EQ(q.buf.size(), 16u + 8u);
  // One trailing dot names the same host.
  TDNS_Request q2;
  ASSERT_TRUE(dns_build_query("a.Test.", 0x1234, q2));
  EXPECT_EQ(q2.buf, q.buf);
}

TEST(DnsQuery, NamesThatCannotBeAskedAreRefused) {
  const std::string label63(63, 'x'), label64(64, 'x');
  // 4 labels of 63 bytes encode to 4 * 64 + 1 = 257 bytes; 3 of 63 and one of 61 to 255.
  const std::string long_name = label63 + "." + label63 + "." + label63 + "." + label63;
  const std::string max_name = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'y');
  struct Case {
    std::string host;
    bool ok;
  } cases[] = {
      {"", false},          {".", false},           {"a..b", false}, {".a", false},
      {label64 + ".test", false}, {label63 + ".test", true}, {long_name, false},
      {max_name, true},     {"localhost", true},
  };
  for (const auto& c : cases) {
    TDNS_Request q;
    EXPECT_EQ(dns_build_query(c.host, 7, q), c.ok) << c.host.size() << " " << c.host.substr(0, 10);
  }
}

// A reply for "alias.test": a CNAME whose owner is a pointer, then the A record with an
// uncompressed owner name, then an additional A that does not count.
const std::string kCnameThenA =
    "\xBE\xEF\x81\x80\x00\x01\x00\x02\x00\x00\x00\x01"
    "\x05" "alias" "\x04" "test" "\x00" "\x00\x01\x00\x01"
    "\xC0\x0C" "\x00\x05\x00\x01" "\x00\x00\x00\x3C" "\x00\x04" "\x01" "a" "\xC0\x12"
    "\x01" "a" "\x04" "test" "\x00" "\x00\x01\x00\x01" "\x00\x00\x00\x3C" "\x00\x04"
    "\x0A\x01\x02\x03"
    "\xC0\x0C" "\x00\x01\x00\x01" "\x00\x00\x00\x3C" "\x00\x04" "\x09\x09\x09\x09"s;

TEST(DnsReply, CnameBeforeTheAGivesTheAddress) {
  TDNS_Response r;
  ASSERT_TRUE(dns_parse_reply(kCnameThenA.data(), static_cast<int32_t>(kCnameThenA.size()), r));
  EXPECT_EQ(r.ip, 0x0302010Au);  // 10.1.2.3, first octet lowest
  EXPECT_EQ(r.ips, std::vector<uint32_t>{0x0302010Au});
  EXPECT_EQ(r.name, "alias.test");
  EXPECT_EQ(r.last_type, 1);
  EXPECT_FALSE(r.has_aaaa);
}

TEST(DnsReply, RecordLengthsAndCountsAreObeyed) {
  // An A-typed record whose data is 6 bytes is skipped by its length; the real A after it
  // counts. An AAAA record sets the flag.
  const std::string odd =
      "\x00\x01\x81\x80\x00\x01\x00\x03\x00\x00\x00\x00"
      "\x01" "b" "\x00" "\x00\x01\x00\x01"
      "\xC0\x0C" "\x00\x1C\x00\x01" "\x00\x00\x00\x3C" "\x00\x10"
      "\xFD\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01"
      "\xC0\x0C" "\x00\x01\x00\x01" "\x00\x00\x00\x3C" "\x00\x06" "\x01\x01\x01\x01\x01\x01"
      "\xC0\x0C" "\x00\x01\x00\x01" "\x00\x00\x00\x3C" "\x00\x04" "\x7F\x00\x00\x02"s;
  TDNS_Response r;
  ASSERT_TRUE(dns_parse_reply(odd.data(), static_cast<int32_t>(odd.size()), r));
  EXPECT_EQ(r.ip, 0x0200007Fu);
  EXPECT_TRUE(r.has_aaaa);

  // No answers, an A in the additional section: no address.
  const std::string additional_only =
      "\x00\x01\x81\x80\x00\x01\x00\x00\x00\x00\x00\x01"
      "\x01" "b" "\x00" "\x00\x01\x00\x01"
      "\xC0\x0C" "\x00\x01\x00\x01" "\x00\x00\x00\x3C" "\x00\x04" "\x0A\x00\x00\x01"s;
  ASSERT_TRUE(dns_parse_reply(additional_only.data(),
                              static_cast<int32_t>(additional_only.size()), r));
  EXPECT_EQ(r.ip, 0u);

  // A record cut short by the end of the datagram stops the walk without reading past it.
  // (The additional record is not an answer: dropping it changes nothing.)
  std::string cut = kCnameThenA.substr(0, kCnameThenA.size() - 16);
  ASSERT_TRUE(dns_parse_reply(cut.data(), static_cast<int32_t>(cut.size()), r));
  EXPECT_EQ(r.ip, 0x0302010Au);
  cut = kCnameThenA.substr(0, kCnameThenA.size() - 16 - 2);
  ASSERT_TRUE(dns_parse_reply(cut.data(), static_cast<int32_t>(cut.size()), r));
  EXPECT_EQ(r.ip, 0u);
  cut = kCnameThenA.substr(0, 12 + 16 + 16 + 10);
  ASSERT_TRUE(dns_parse_reply(cut.data(), static_cast<int32_t>(cut.size()), r));
  EXPECT_EQ(r.ip, 0u);

  // Shorter than a head, or a question past the end: refused.
  EXPECT_FALSE(dns_parse_reply(kCnameThenA.data(), 11, r));
  EXPECT_FALSE(dns_parse_reply(kCnameThenA.data(), 20, r));
  // A pointer loop in an owner name ends the walk.
  const std::string loop =
      "\x00\x01\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00"
      "\x01" "b" "\x00" "\x00\x01\x00\x01"
      "\x01" "x" "\x40"s;
  ASSERT_TRUE(dns_parse_reply(loop.data(), static_cast<int32_t>(loop.size()), r));
  EXPECT_EQ(r.ip, 0u);
}

TEST(DnsReply, OnlyAnAnswerToOurQuestionIsAccepted) {
  TDNS_Request q;
  ASSERT_TRUE(dns_build_query("ALIAS.test", 0xBEEF, q));
  auto check = [&](std::string reply) {
    TDNS_Response r;
    return dns_parse_reply(reply.data(), static_cast<int32_t>(reply.size()), r) &&
           dns_reply_matches(q, r);
  };
  auto address = [&](std::string reply) {
    TDNS_Response r;
    dns_parse_reply(reply.data(), static_cast<int32_t>(reply.size()), r);
    return dns_reply_address(q, r);
  };
  EXPECT_TRUE(check(kCnameThenA));  // the name compares without letter case
  EXPECT_EQ(address(kCnameThenA), 0x0302010Au);
  std::string wrong_id = kCnameThenA;
  wrong_id[1] = '\xEE';
  EXPECT_FALSE(check(wrong_id));
  std::string not_response = kCnameThenA;
  not_response[2] = '\x01';
  EXPECT_FALSE(check(not_response));
  // An error code ends the query with no address, even beside an A record.
  std::string nxdomain = kCnameThenA;
  nxdomain[3] = '\x83';
  EXPECT_TRUE(check(nxdomain));
  EXPECT_EQ(address(nxdomain), 0u);
  EXPECT_EQ(address(wrong_id), 0u);
  std::string notify = kCnameThenA;  // opcode 4
  notify[2] = '\xA1';
  EXPECT_FALSE(check(notify));
  std::string other_name = kCnameThenA;
  other_name[13] = 'b';
  EXPECT_FALSE(check(other_name));
  std::string aaaa_question = kCnameThenA;
  aaaa_question[12 + 12 + 1] = '\x1C';
  EXPECT_FALSE(check(aaaa_question));
}

TEST(DnsResolverSetting, AddressWithOptionalPort) {
  uint32_t ip = 0;
  int32_t port = 0;
  ASSERT_TRUE(dns_parse_resolver("127.0.0.53", ip, port));
  EXPECT_EQ(ip, 0x3500007Fu);
  EXPECT_EQ(port, 53);
  ASSERT_TRUE(dns_parse_resolver("127.1.2.3:5353", ip, port));
  EXPECT_EQ(port, 5353);
  for (const char* bad : {"", "dns.example", "1.2.3.4:", "1.2.3.4:0", "1.2.3.4:70000",
                          "1.2.3.4:x", "0.0.0.0"})
    EXPECT_FALSE(dns_parse_resolver(bad, ip, port)) << bad;
}

TEST(DnsCache, AgesOfAnswersAndFailures) {
  testing::ManualClock clock;
  TYQ_DNS_Cacher c;
  c.put("Host.Example", 0x04030201u);
  c.put("gone.example", 0xFFFFFFFFu);
  EXPECT_EQ(c.Get("host.example"), 0x04030201u);  // names ignore letter case
  EXPECT_EQ(c.Get("gone.example"), 0xFFFFFFFFu);
  clock.advance(TYQ_DNS_Cacher::kFailureLifeMs);
  EXPECT_EQ(c.Get("gone.example"), 0xFFFFFFFFu);
  clock.advance(1);
  EXPECT_EQ(c.Get("gone.example"), 0u);
  EXPECT_EQ(c.Get("host.example"), 0x04030201u);
  clock.advance(TYQ_DNS_Cacher::kAnswerLifeMs - TYQ_DNS_Cacher::kFailureLifeMs - 1);
  EXPECT_EQ(c.Get("host.example"), 0x04030201u);
  clock.advance(1);
  EXPECT_EQ(c.Get("host.example"), 0u);
  // A new put restarts the age.
  c.put("host.example", 0x08070605u);
  EXPECT_EQ(c.Get("HOST.EXAMPLE"), 0x08070605u);
}

TEST(DnsCache, PutSkipsWhatMustNotBeStored) {
  TYQ_DNS_Cacher c;
  for (const char* name : {"", "127.0.0.1", "localhost", "LocalHost"}) {
    c.put(name, 0x0100007Fu);
    EXPECT_EQ(c.Get(name), 0u) << name;
  }
  c.put("zero.example", 0);
  EXPECT_EQ(c.Get("zero.example"), 0u);
  EXPECT_EQ(c.Get("never.example"), 0u);
}

TEST(DnsCache, ProcessCacheIsPreloaded) {
  // The preload reads the resolver settings when the cache is first used.
  TNet_Constants k = net_constants();
  uint32_t ip1 = 0, ip2 = 0;
  int32_t port = 0;
  ASSERT_TRUE(dns_parse_resolver(k.dns_resolver1, ip1, port));
  ASSERT_TRUE(dns_parse_resolver(k.dns_resolver2, ip2, port));
  EXPECT_EQ(dns_cacher().Get(sock_ip_int_to_str(ip1)), ip1);
  EXPECT_EQ(dns_cacher().Get(sock_ip_int_to_str(ip2)), ip2);
  EXPECT_EQ(dns_cacher().Get("255.255.255.255"), 0xFFFFFFFFu);
  EXPECT_EQ(dns_cacher().Get("0.0.0.0"), 0u);
}

TEST(ResolveHost, AnsweredWithoutAnyLookUp) {
  // Names the test stores in the process cache answer from it; dotted quads and "0.0.0.0"
  // never reach the cache or a resolver.
  // The cache's first use, which stamps its preloaded entries, comes before the manual
  // clock: stamped with the manual clock's past time, the preloaded failure entry would
  // have aged out for a later test of this process that reads it (ProcessCacheIsPreloaded).
  dns_cacher();
  testing::ManualClock clock;
  dns_cacher().put("cached.example", 0x0A0B0C0Du);
  dns_cacher().put("failed.example", 0xFFFFFFFFu);
  EXPECT_EQ(sock_resolve_host("cached.example"), 0x0A0B0C0Du);
  EXPECT_EQ(sock_resolve_host("CACHED.example"), 0x0A0B0C0Du);
  EXPECT_EQ(sock_resolve_host("failed.example"), 0u);
  EXPECT_EQ(sock_resolve_host("0.0.0.0"), 0u);
  EXPECT_EQ(sock_resolve_host("10.1.2.3"), 0x0302010Au);
  EXPECT_EQ(sock_resolve_host("255.255.255.255"), 0xFFFFFFFFu);
  EXPECT_EQ(sock_resolve_host("localhost"), 0x0100007Fu);  // /etc/hosts
  EXPECT_EQ(dns_cacher().Get("localhost"), 0u);
}

}  // namespace
}  // namespace qelt
