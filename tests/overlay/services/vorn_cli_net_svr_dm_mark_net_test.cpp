#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "foundation/system/posix_io.h"
#include "overlay/overlay_hex.h"
#include "overlay/socks_proxy_server.h"
#include "support/scope_exit.h"
#include "support/tcp_loopback.h"
#include "support/wait.h"

namespace qelt {
namespace vorn_cli_net_svr_dm_mark_net_test {

using overlay_test_support::hex;

// The proxy connection, recording the most output it ever held for its client.
class RecordingConn : public TVORN_PX_svr_conn {
 public:
  RecordingConn(TYQ_Socks_svr_handler* h, std::atomic<int64_t>* most)
      : TVORN_PX_svr_conn(h), most_(most) {}

 protected:
  void Execute() override {
    TVORN_PX_svr_conn::Execute();
    const int64_t held = out_buf_data_len();
    int64_t seen = most_->load();
    while (held > seen && !most_->compare_exchange_weak(seen, held)) {
    }
  }

 private:
  std::atomic<int64_t>* most_;
};

char pattern_at(size_t i) { return static_cast<char>(i * 13 + (i >> 11)); }

TEST(SocksProxyConnMark, SlowClientHoldsTheRelayAtTheHighWaterMark) {
  constexpr int32_t kMark = 256 << 10;
  constexpr size_t kTotal = 24u << 20;
  // Before the proxy: its workers may still run a connection's pass, which writes here,
  // while the proxy is being torn down.
  std::atomic<int64_t> most{0};
  socks_test_support::ProxyServer proxy(2);
  proxy.svr.SetActive(false);
  proxy.svr.HighWaterMark = kMark;
  proxy.svr.set_ConnClass([&] { return std::make_shared<RecordingConn>(&proxy.handler, &most); });
  proxy.svr.SetActive(true);
  ASSERT_GT(proxy.svr.Listen_port(), 0);

  // The destination sends kTotal bytes as fast as the proxy takes them; it notes when its
  // socket is full.
  sockaddr_in a{};
  const int ls = testing::bind_loopback(SOCK_STREAM, a);
  ASSERT_GE(ls, 0);
  ASSERT_EQ(::listen(ls, 1), 0);
  std::atomic<bool> stalled{false};
  std::atomic<size_t> written{0};
  std::thread dest([&] {
    const int c = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    ::fcntl(c, F_SETFL, ::fcntl(c, F_GETFL) | O_NONBLOCK);
    std::string piece(65536, '\0');
    size_t at = 0;
    while (at < kTotal) {
      const size_t n = std::min(piece.size(), kTotal - at);
      for (size_t i = 0; i < n; i++) piece[i] = pattern_at(at + i);
      size_t off = 0;
      while (off < n) {
        const ssize_t w = ::send(c, piece.data() + off, n - off, MSG_NOSIGNAL);
        if (w > 0) {
          off += static_cast<size_t>(w);
          written = at + off;
          continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EINTR) {
          close_fd(c);
          return;
        }
        stalled = true;
        pollfd p{c, POLLOUT, 0};
        poll_retry(&p, 1, 60'000);
        stalled = false;
      }
      at += n;
    }
    close_fd(c);
  });

  // The client asks for the destination, then reads nothing for a while; a small receive
  // buffer keeps what the kernel holds for it small.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // However the test ends: the client's close ends the relay (and the destination's
  // sends), the listener's shutdown an accept still waiting.
  testing::ScopeExit cleanup([&] {
    if (fd >= 0) close_fd(fd);
    ::shutdown(ls, SHUT_RDWR);
    dest.join();
    close_fd(ls);
  });
  const int small = 32 << 10;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in pa{};
  pa.sin_family = AF_INET;
  pa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  pa.sin_port = htons(static_cast<uint16_t>(proxy.svr.Listen_port()));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&pa), sizeof pa), 0);
  auto req = hex("05 01 00 05 01 00 01 7F 00 00 01");
  req.push_back(static_cast<uint8_t>(ntohs(a.sin_port) >> 8));
  req.push_back(static_cast<uint8_t>(ntohs(a.sin_port)));
  ASSERT_TRUE(write_all(fd, req.data(), req.size()));
  ASSERT_EQ(testing::read_n(fd, 12).size(), 12u);

  // The proxy fills its output up to the mark and then leaves the destination's bytes in
  // the uplink's socket, so the destination cannot send on.
  ASSERT_TRUE(testing::wait_for([&] { return stalled.load() && most.load() >= kMark; },
                                std::chrono::seconds(30)))
      << "held " << most.load() << ", destination wrote " << written.load();
  EXPECT_LT(written.load(), kTotal);
  // One pump read may cross the mark; nothing more.
  const int64_t bound = kMark + TYQ_Socks_svr_handler_conn::kPumpRead;
  EXPECT_LE(most.load(), bound);

  // Now the client reads it all, and gets every byte in order.
  size_t got = 0;
  bool same = true;
  char buf[65536];
  while (got < kTotal) {
    pollfd p{fd, POLLIN, 0};
    if (poll_retry(&p, 1, 30'000) <= 0) break;
    const ssize_t r = read_some(fd, buf, sizeof buf);
    if (r <= 0) break;
    for (ssize_t i = 0; i < r; i++) same = same && buf[i] == pattern_at(got + static_cast<size_t>(i));
    got += static_cast<size_t>(r);
  }
  EXPECT_EQ(got, kTotal);
  EXPECT_TRUE(same);
  EXPECT_LE(most.load(), bound);
}

}  // namespace vorn_cli_net_svr_dm_mark_net_test
}  // namespace qelt
