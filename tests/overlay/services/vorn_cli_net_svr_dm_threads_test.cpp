#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/system/posix_io.h"
#include "overlay/overlay_hex.h"
#include "overlay/services/vorn_cli_net_svr_dm.h"
#include "support/mix_echo_conn.h"
#include "support/stress.h"
#include "support/tcp_loopback.h"
#include "support/wait.h"

namespace qelt {
namespace vorn_cli_net_svr_dm_threads_test {

using overlay_test_support::hex;

// One client session through the proxy, opened by SOCKS 4, 5 with credentials, or the
// variant, to the echo server; what it sends comes back, so every byte crosses both ways.
struct Session {
  int fd = -1;
  int ver = 5;
  uint32_t seed = 1;
  std::string sent;

  bool open(int proxy_port, int echo_port) {
    fd = testing::connect_loopback(proxy_port);
    if (fd < 0) return false;
    const uint8_t ph = static_cast<uint8_t>(echo_port >> 8);
    const uint8_t pl = static_cast<uint8_t>(echo_port);
    if (ver == 4 || ver == 6) {
      std::vector<uint8_t> req = {static_cast<uint8_t>(ver), 1, ph, pl, 127, 0, 0, 1, 'u', 0};
      if (ver == 6) socks6_mask_request(req);
      if (!send_all(req)) return false;
      const std::string a = testing::read_n(fd, ver == 4 ? 8 : 13);
      if (ver == 4) return a.size() == 8 && a[0] == 0 && a[1] == 0x5A;
      const auto ok = socks6_success_answer();
      return a == std::string(ok.begin(), ok.end());
    }
    // Greeting, credentials and request in one write.
    std::vector<uint8_t> m = hex("05 01 02  01 03 62 6F 62 02 70 77  05 01 00 01 7F 00 00 01");
    m.push_back(ph);
    m.push_back(pl);
    if (!send_all(m)) return false;
    const std::string a = testing::read_n(fd, 2 + 2 + 10);
    return a.size() == 14 && a.compare(0, 4, "\x05\x02\x01\x00", 4) == 0 && a[4] == 5 && a[5] == 0;
  }
  bool send_all(const std::vector<uint8_t>& b) {
    return write_all(fd, b.data(), b.size());
  }
  // Sends the next n bytes (masked for the variant); the plain bytes are kept.
  bool send_piece(size_t n) {
    std::vector<uint8_t> b(n);
    for (auto& x : b) {
      seed = seed * 1103515245u + 12345u;
      x = static_cast<uint8_t>(seed >> 24);
    }
    sent.append(b.begin(), b.end());
    if (ver == 6) socks6_mask_stream(b);
    return send_all(b);
  }
};

TEST(SocksProxyConnThreads, SixtyFourSessionsRelayBothWays) {
  TYQ_Socket_svr_New_mix echo;
  echo.bind_ip = ByteString("127.0.0.1");
  echo.set_MaxThreadCount(2);
  echo.set_ConnClass([] { return std::make_shared<testing::MixEchoConn>(); });
  echo.SetActive(true);
  ASSERT_GT(echo.Listen_port(), 0);

  std::atomic<int> auth_calls{0};
  TYQ_Socks_svr_handler handler;
  handler.on_socks_auth = [&](int32_t, const ByteString& user, const ByteString& pass) {
    auth_calls.fetch_add(1, std::memory_order_relaxed);
    return user == "u" || (user == "bob" && pass == "pw");
  };
  TYQ_Socket_svr_New_mix proxy;
  proxy.bind_ip = ByteString("127.0.0.1");
  proxy.set_MaxThreadCount(4);
  proxy.set_ConnClass([&] { return std::make_shared<TVORN_PX_svr_conn>(&handler); });
  proxy.SetActive(true);
  ASSERT_GT(proxy.Listen_port(), 0);

  constexpr int kSessions = 64;
  constexpr int kRounds = 6;
  constexpr size_t kPiece = 8192;
  const int threads = testing::stress_threads(4);
  std::atomic<int> opened{0};
  std::atomic<int> echoed{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++) {
    pool.emplace_back([&, t] {
      std::vector<Session> mine;
      for (int i = t; i < kSessions; i += threads) {
        Session s;
        s.ver = i % 3 == 0 ? 4 : i % 3 == 1 ? 5 : 6;
        s.seed = static_cast<uint32_t>(i + 1);
        if (s.open(proxy.Listen_port(), echo.Listen_port())) opened.fetch_add(1);
        mine.push_back(std::move(s));
      }
      // Every session of this thread is open at once: a round writes to all of them,
      // then reads each one's echo.
      for (int r = 0; r < kRounds; r++) {
        for (auto& s : mine)
          if (s.fd >= 0) s.send_piece(kPiece);
        for (auto& s : mine) {
          if (s.fd < 0) continue;
          const std::string back = testing::read_n(s.fd, kPiece);
          if (back == s.sent.substr(s.sent.size() - kPiece)) echoed.fetch_add(1);
        }
      }
      for (auto& s : mine)
        if (s.fd >= 0) close_fd(s.fd);
    });
  }
  for (auto& th : pool) th.join();
  EXPECT_EQ(opened.load(), kSessions);
  EXPECT_EQ(echoed.load(), kSessions * kRounds);
  EXPECT_EQ(auth_calls.load(), kSessions);
  // Each client's close ends its proxy connection and, with it, its uplink.
  EXPECT_TRUE(testing::wait_for([&] { return proxy.connCount() == 0; }, std::chrono::seconds(30)));
  EXPECT_TRUE(testing::wait_for([&] { return echo.connCount() == 0; }, std::chrono::seconds(30)));
  proxy.SetActive(false);
  echo.SetActive(false);
}

}  // namespace vorn_cli_net_svr_dm_threads_test
}  // namespace qelt
