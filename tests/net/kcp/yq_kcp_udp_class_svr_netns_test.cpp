// Control-datagram floods against both our KCP servers, in a network namespace the test
// makes where the whole of 198.18.0.0/16 is local, so that one process can send from any
// number of source addresses (the forged ones) and read what the server sends back to them.
// Checked: sessions per source address stop at their cap, unconfirmed sessions in all stop
// at theirs, and the server never sends more bytes than the flood brought.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "net/kcp/yq_kcp_udp_class_svr.h"
#include "net/servers/yq_svr_socket_v3.h"
#include "net/sockets/yq_cli_socket_udp.h"
#include "support/heap_use.h"
#include "support/kcp_test_peers.h"
#include "support/netns.h"
#include "support/temp_tree.h"
#include "support/wait.h"


namespace qelt {
namespace yq_kcp_udp_class_svr_netns_test {

using testing::ctl;
using testing::heap_in_use;
using testing::NetnsThread;
using testing::wait_for;

// The real clock plus an offset the test moves, so that idle sessions time out at once.
std::atomic<int64_t> g_flood_offset{0};
int64_t flood_clock() { return real_now_msec() + g_flood_offset.load(); }

constexpr int32_t kPerSource = 20;
constexpr int32_t kUnconfirmed = 100;
constexpr int32_t kRepliesPerSec = 50;
// Heap a session that never had data may hold: its object, tag and table entries, but no
// KCP block and no FIFO buffer (those came to about 13.6 KB on the KCP server and 23 KB on
// the mixed server).
constexpr int64_t kUnconfirmedSessionBytes = 4 * 1024;

// Either server, bound to every address of the namespace, with small limits.
struct FloodedServer {
  std::unique_ptr<TYQ_KCP_UDP_SVR> kcp;
  std::unique_ptr<TYQ_Socket_svr_New_mix> mix;
  explicit FloodedServer(bool mixed) {
    if (mixed) {
      mix = std::make_unique<TYQ_Socket_svr_New_mix>();
      mix->max_sessions_per_source = kPerSource;
      mix->max_unconfirmed_sessions = kUnconfirmed;
      mix->max_ctl_replies_per_sec = kRepliesPerSec;
      mix->SetActive(true);
    } else {
      kcp = std::make_unique<TYQ_KCP_UDP_SVR>();
      kcp->max_sessions_per_source = kPerSource;
      kcp->max_unconfirmed_sessions = kUnconfirmed;
      kcp->max_ctl_replies_per_sec = kRepliesPerSec;
      kcp->SetActive(true);
    }
  }
  ~FloodedServer() {
    if (mix) mix->SetActive(false);
    if (kcp) kcp->SetActive(false);
  }
  int32_t port() { return mix ? mix->Listen_port() : kcp->Listen_port(); }
  int32_t sessions() { return mix ? mix->connCount() : kcp->connCount(); }
  int32_t unconfirmed() { return mix ? mix->unconfirmedCount() : kcp->unconfirmedCount(); }
};

struct Peer {
  TYQ_UDP_SVR_Socket s;
  int64_t got = 0;     // datagrams received
  bool accepted = false;
  // Reads what has arrived without waiting.
  void drain() {
    char buf[2048];
    uint32_t ip = 0, port = 0;
    for (int32_t n; (n = s.ReadData(buf, sizeof buf, 0, ip, port)) > 0;) {
      ++got;
      if (n == 13 && buf[0] == 2) accepted = true;
    }
  }
};

TEST(KcpServerFloodNetns, RepliesAndSessionsStayWithinTheirLimits) {
  NetnsThread ns;
  if (!ns.why().empty()) GTEST_SKIP() << ns.why();
  bool up = false;
  ns.run([&] { up = testing::run_command({"ip", "route", "add", "local", "198.18.0.0/16", "dev", "lo"}).exit_code == 0; });
  if (!up) GTEST_SKIP() << "could not make 198.18.0.0/16 local";

  struct Case {
    const char* name;
    bool mixed;
    bool forged;  // many source addresses; otherwise one address, many ports
  } cases[] = {{"KCP server, one address", false, false},
               {"KCP server, forged sources", false, true},
               {"mixed server, one address", true, false},
               {"mixed server, forged sources", true, true}};
  // Hooked from the start: the server's loops then look at the clock every millisecond
  // instead of sleeping until a due time read off the real clock, so the jump below that
  // idles the sessions out is seen at once.
  set_clock_hook(&flood_clock);
  struct Unhook {
    ~Unhook() { set_clock_hook(nullptr); }
  } unhook;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FloodedServer> server;
    constexpr int kPeers = 400;
    std::vector<std::unique_ptr<Peer>> peers;
    ns.run([&] {
      server = std::make_unique<FloodedServer>(c.mixed);
      for (int i = 0; i < kPeers; ++i) {
        auto p = std::make_unique<Peer>();
        p->s.bind_host = ByteString(c.forged ? "198.18." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250)
                                             : std::string("198.18.0.9"));
        p->s.SetActive(true);
        peers.push_back(std::move(p));
      }
    });
    const int32_t port = server->port();
    ASSERT_GT(port, 0);
    for (auto& p : peers) ASSERT_TRUE(p->s.Active());
    // The server's first datagrams make its receive buffers and worker state once: a
    // session from elsewhere opens and closes before the heap is read.
    {
      Peer warm;
      ns.run([&] {
        warm.s.bind_host = ByteString("198.18.8.1");
        warm.s.SetActive(true);
      });
      const std::string open = ctl(1, 0x0101, 4242);
      const std::string close = ctl(4, 0x0202, 4242);
      warm.s.WriteDataTo(std::string_view("198.18.0.1"), port, open.data(), 13);
      ASSERT_TRUE(wait_for([&] {
        warm.drain();
        return warm.accepted;
      }));
      warm.s.WriteDataTo(std::string_view("198.18.0.1"), port, close.data(), 13);
      ASSERT_TRUE(wait_for([&] { return server->sessions() == 0 && server->unconfirmed() == 0; }));
      ns.run([&] { warm.s.SetActive(false); });
    }
    const int64_t heap_before = heap_in_use();

    // One connect each, with a session of its own: 13 bytes a request.
    int64_t request_bytes = 0;
    for (int i = 0; i < kPeers; ++i) {
      const std::string d = ctl(1, static_cast<uint16_t>(100 + i), 5000 + static_cast<uint32_t>(i));
      ASSERT_EQ(peers[i]->s.WriteDataTo(std::string_view("198.18.0.1"), port, d.data(), 13), 13);
      request_bytes += 13;
    }
    const int32_t cap = c.forged ? kUnconfirmed : kPerSource;
    auto replies = [&] {
      int64_t n = 0;
      for (auto& p : peers) {
        p->drain();
        n += p->got;
      }
      return n;
    };
    ASSERT_TRUE(wait_for([&] { return replies() >= 2 * cap; })) << "replies " << replies();
    // Everything sent before it has been handled once the answer to a later datagram
    // comes: a keep-alive from an accepted peer (the KCP server has one delivery thread),
    // or an echo through each of the mixed server's four queues.
    if (!c.mixed) {
      Peer* first = nullptr;
      uint32_t session = 0;
      for (int i = 0; i < kPeers && !first; ++i) {
        if (peers[i]->accepted) {
          first = peers[i].get();
          session = 5000 + static_cast<uint32_t>(i);
        }
      }
      ASSERT_NE(first, nullptr);
      const std::string k = ctl(3, 0x7777, session);
      first->s.WriteDataTo(std::string_view("198.18.0.1"), port, k.data(), 13);
      request_bytes += 13;
      const int64_t before = first->got;
      ASSERT_TRUE(wait_for([&] {
        first->drain();
        return first->got >= before + 2;
      }));
    } else {
      std::vector<std::unique_ptr<Peer>> probes;
      ns.run([&] {
        for (int q = 0; q < 4; ++q) {
          auto p = std::make_unique<Peer>();
          p->s.bind_host = ByteString("198.18.9." + std::to_string(q + 1));
          p->s.SetActive(true);
          probes.push_back(std::move(p));
        }
      });
      const std::string e = ctl(5, 0x0505, 0);
      for (auto& p : probes) p->s.WriteDataTo(std::string_view("198.18.0.1"), port, e.data(), 13);
      for (auto& p : probes) {
        ASSERT_TRUE(wait_for([&] {
          p->drain();
          return p->got == 2;
        }));
      }
    }
    const int64_t total = replies();
    EXPECT_EQ(server->sessions(), cap);
    EXPECT_EQ(server->unconfirmed(), cap);
    const int64_t per_session = (heap_in_use() - heap_before) / cap;
    EXPECT_LE(per_session, kUnconfirmedSessionBytes) << "heap per session without data";
    std::printf("[ INFO     ] %s: %lld heap bytes per session without data\n", c.name,
                static_cast<long long>(per_session));
    EXPECT_EQ(total, 2 * cap + (c.mixed ? 0 : 2)) << "one accepted pair per session made";
    EXPECT_LE(total * 13, request_bytes) << "the server sent more than the flood brought";

    // Once the sessions idle out (silently: none ever had data) the heap is back.
    g_flood_offset += 20'000;
    ASSERT_TRUE(wait_for([&] { return server->sessions() == 0 && server->unconfirmed() == 0; }))
        << server->sessions() << " sessions left";
    EXPECT_LE(heap_in_use() - heap_before, int64_t{2} << 20) << "bytes still held after the sessions went";
    EXPECT_EQ(replies(), total) << "sessions without data idle out without a word";
    ns.run([&] {
      peers.clear();
      server.reset();
    });
  }
}

}  // namespace yq_kcp_udp_class_svr_netns_test
}  // namespace qelt

