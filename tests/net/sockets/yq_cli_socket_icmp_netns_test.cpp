// The ICMP echo socket against the kernel's own echo answers, on the loopback device of a
// network namespace the test makes. Needs root (namespaces, raw sockets): skips elsewhere.
#include "net/sockets/yq_cli_socket_icmp.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "foundation/system/posix_io.h"
#include "net/sockets/yq_socket_basefunc.h"
#include "support/netns.h"

namespace qelt {
namespace yq_cli_socket_icmp_netns_test {

constexpr uint32_t kLoopback = 0x0100007F;  // 127.0.0.1

TEST(IcmpChecksum, MatchesHandComputedSums) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint16_t sum;
  };
  const Case cases[] = {
      // The worked example of RFC 1071: the sum is 0xDDF2.
      {"rfc 1071 example", {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7}, 0x220D},
      // An odd last byte counts as the high byte of a word.
      {"odd length", {0x01}, 0xFEFF},
      {"odd tail", {0x12, 0x34, 0x56}, static_cast<uint16_t>(~(0x1234 + 0x5600))},
      // 0xFFFF + 0xFFFF + 0x0001 = 0x1FFFF: the first fold carries again.
      {"carry after the first fold", {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01}, 0xFFFE},
      {"empty", {}, 0xFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(icmp_checksum(c.bytes), c.sum);
  }
}

TEST(IcmpReadMessage, TypeAndPayloadFollowTheHeadTheMessageSizes) {
  struct Case {
    const char* name;
    std::string msg;
    bool ok;
    uint8_t type;
    std::string payload;
  };
  const std::string head("\x45\0\0\0\0\0\0\0\x40\x01\0\0\x7F\0\0\x01\x7F\0\0\x01", 20);
  const std::string head_opts = "\x46" + head.substr(1) + std::string("\x01\x01\x01\x00", 4);
  const std::string icmp("\x00\x00\xAB\xCD\x00\x03\x00\x01", 8);
  const Case cases[] = {
      {"echo answer", head + icmp + "pay", true, 0, "pay"},
      {"options in the IPv4 head", head_opts + "\x08" + icmp.substr(1) + "p", true, 8, "p"},
      {"no payload", head + icmp, false, 0, ""},
      {"cut in the ICMP head", head + icmp.substr(0, 5), false, 0, ""},
      {"head length below 20", "\x44" + head.substr(1) + icmp + "x", false, 0, ""},
      {"empty", "", false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t type = 0xEE;
    ByteSpan payload;
    ASSERT_EQ(icmp_read_message(as_bytes(c.msg), type, payload), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(payload.data()), payload.size()),
              c.payload);
  }
}

// Opens a raw ICMP socket of the test's own, which sees every ICMP message of the
// namespace, independently of the socket under test. -1 without the right.
int open_watcher() { return ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP); }

// The next ICMP message (from its IPv4 head on) the watcher sees within the limit.
std::string watch_next(int fd, int ms = 3'000) {
  pollfd p{fd, POLLIN, 0};
  if (poll_retry(&p, 1, ms) <= 0) return {};
  char buf[4'096];
  ssize_t n = retry_eintr([&] { return ::recv(fd, buf, sizeof buf, 0); });
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(IcmpSocketNetns, KernelAnswersTheEchoRequests) {
  std::string no_raw;
  std::string why = testing::in_new_netns([&no_raw] {
    UniqueFd watcher(open_watcher());
    TYQ_ICMP_Socket s;
    s.SetActive(true);
    if (watcher.get() < 0 || !s.Active()) {
      no_raw = "no right to open raw sockets";
      return;
    }
    struct Got {
      uint8_t type;
      uint32_t from;
      std::string payload;
    };
    std::vector<Got> got;
    s.on_icmp_data = [&](uint8_t type, uint32_t from, const uint8_t* data, int32_t len) {
      got.push_back({type, from, std::string(reinterpret_cast<const char*>(data),
                                             static_cast<size_t>(len))});
    };
    // Waits for the kernel's echo answer carrying payload (requests are seen too, since
    // they arrive on the same loopback device).
    auto answered = [&](const std::string& payload) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (std::chrono::steady_clock::now() < end) {
        s.execute();
        for (const auto& g : got) {
          if (g.type == 0 && g.payload == payload) {
            EXPECT_EQ(g.from, kLoopback);
            return true;
          }
        }
      }
      return false;
    };

    struct Case {
      const char* name;
      std::string data;  // what the caller passes
      std::string sent;  // the payload that goes out
    };
    const std::string big(1'500, '\xFF');
    const Case cases[] = {
        {"no data: 32 bytes of 'a'", "", std::string(32, 'a')},
        {"odd length", "abcde", "abcde"},
        {"cut to 1,024 bytes", big, big.substr(0, 1'024)},
    };
    uint16_t seq = 1;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      got.clear();
      const int32_t want = 8 + static_cast<int32_t>(c.sent.size());
      ASSERT_EQ(s.ping_request(kLoopback, c.data.empty() ? nullptr : c.data.data(),
                               static_cast<int32_t>(c.data.size())),
                want);
      // The request as it went out: echo request, code 0, our handle, the next number, a
      // checksum the kernel accepted (it answers only those).
      std::string req = watch_next(watcher.get());
      ASSERT_EQ(req.size(), 20u + static_cast<size_t>(want));
      ByteSpan icmp = as_bytes(req).subspan(20);
      EXPECT_EQ(icmp[0], 8);
      EXPECT_EQ(icmp[1], 0);
      EXPECT_EQ(load_be16(icmp, 4), static_cast<uint16_t>(s.socketHandle()));
      EXPECT_EQ(load_be16(icmp, 6), seq++);
      EXPECT_EQ(icmp_checksum(icmp), 0);  // a valid message sums to zero
      EXPECT_TRUE(answered(c.sent));
      watch_next(watcher.get());  // the answer
    }

    // The text form of the address; sequence numbers wrap after 65,533.
    s.last_sequ_id = TYQ_ICMP_Socket::kLastSequence;
    EXPECT_EQ(s.ping_request("127.0.0.1", "x", 1), 9);
    EXPECT_EQ(load_be16(as_bytes(watch_next(watcher.get())), 26), 65'533);
    watch_next(watcher.get());
    EXPECT_EQ(s.ping_request("127.0.0.1", "y", 1), 9);
    EXPECT_EQ(load_be16(as_bytes(watch_next(watcher.get())), 26), 1);
    EXPECT_EQ(s.ping_request("not an address", "z", 1), 0);

    // The one-shot form sends the default request from a socket of its own.
    got.clear();
    EXPECT_EQ(TYQ_ICMP_Socket::ping_ip(kLoopback), 8 + 32);
    EXPECT_TRUE(answered(std::string(32, 'a')));

    s.SetActive(false);
    EXPECT_EQ(s.socketHandle(), -1);
    EXPECT_EQ(s.ping_request(kLoopback), 0);
  });
  if (why.empty()) why = no_raw;
  if (!why.empty()) GTEST_SKIP() << why;
}

}  // namespace
}  // namespace qelt
