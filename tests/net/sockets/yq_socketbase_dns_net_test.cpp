#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "net/sockets/yq_socket_basefunc.h"
#include "net/sockets/yq_socketbase_dns.h"
#include "net/dns_test_peers.h"
#include "support/temp_tree.h"
#include "support/tls_peer.h"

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

// A name server written apart from our code: each question name picks a reply whose answer
// records are built byte by byte here, compression pointers included.
constexpr const char* kOwnerCheckResponder = R"PY(
import socket, struct
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print("port", s.getsockname()[1], flush=True)
def name(n):
    return b"".join(bytes([len(p)]) + p.encode() for p in n.split(".")) + b"\0"
def rr(owner, typ, rdata):
    return owner + struct.pack(">HHIH", typ, 1, 60, len(rdata)) + rdata
def a(ip):
    return bytes(int(x) for x in ip.split("."))
def ptr(off):
    return struct.pack(">H", 0xC000 | off)
while True:
    q, peer = s.recvfrom(2048)
    labels, i = [], 12
    while q[i]:
        labels.append(q[i + 1:i + 1 + q[i]].decode())
        i += 1 + q[i]
    question = q[12:i + 5]
    qname = ".".join(labels).lower()
    at = 12 + len(question)  # where the first answer starts
    ans = []
    if qname == "good.test":
        ans = [rr(ptr(12), 1, a("10.1.2.3"))]
    elif qname == "caps.test":
        ans = [rr(name("CAPS.Test"), 1, a("10.1.2.4"))]
    elif qname == "other.test":
        ans = [rr(name("evil.test"), 1, a("10.6.6.6"))]
    elif qname == "self.test":
        ans = [rr(ptr(at), 1, a("10.6.6.7"))]
    elif qname == "past.test":
        ans = [rr(ptr(0x3FFF), 1, a("10.6.6.8"))]
    elif qname == "loop.test":
        ans = [rr(ptr(at + 16), 1, a("10.6.6.9")), rr(ptr(at), 1, a("10.6.6.10"))]
    elif qname == "chain.test":
        # ".test" of the question starts at 12 + 1 + len("chain")
        ans = [rr(name("decoy.test"), 1, a("10.6.6.11")),
               rr(ptr(12), 5, b"\x03mid" + ptr(18)),
               rr(name("MID.test"), 5, name("end.test")),
               rr(name("mid.test"), 1, a("10.6.6.12")),
               rr(name("end.test"), 1, a("10.4.5.6"))]
    head = q[:2] + struct.pack(">HHHHH", 0x8180, 1, len(ans), 0, 0)
    s.sendto(head + question + b"".join(ans), peer)
)PY";

TEST(OwnDnsQuery, AnAddressCountsOnlyForTheQuestionsNameOrTheEndOfItsAliasChain) {
  testing::Child py({"/usr/bin/python3", "-u", "-c", kOwnerCheckResponder});
  std::string seen;
  const int port = testing::read_port_after(py, "port ", &seen);
  ASSERT_GT(port, 0) << "the python3 responder did not start: " << seen;
  const std::string at = "127.0.0.1:" + std::to_string(port);
  ScopedResolvers r(at, at);
  struct Case {
    const char* host;
    uint32_t ip;
  } cases[] = {
      {"good.test", 0x0302010Au},   // owner: a pointer to the question's name
      {"caps.test", 0x0402010Au},   // owner written out in other letter case
      {"other.test", 0},            // owned by another name
      {"self.test", 0},             // owner: a pointer to itself
      {"past.test", 0},             // owner: a pointer past the end
      {"loop.test", 0},             // owners pointing at each other
      {"chain.test", 0x0605040Au},  // two aliases; decoy and mid-chain addresses passed over
  };
  for (const auto& c : cases) EXPECT_EQ(dns_query_a(c.host, 5000), c.ip) << c.host;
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
