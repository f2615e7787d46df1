// The mixed server under churn: KCP and TCP peers connect, echo and leave from several
// threads while the table is walked, and the server is switched off with peers still on.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/yq_kcp_udp_class.h"
#include "net/yq_svr_socket_v3.h"
#include "support/kcp_test_peers.h"
#include "support/stress.h"
#include "support/tcp_loopback.h"
#include "support/wait.h"

namespace qelt {
namespace {

using testing::wait_for;

// Echoes whatever arrives. The factory given to set_ConnClass makes these connections, so KCP and
// TCP peers are answered by the same code.
class EchoConn : public TYQ_Socket_svr_conn_v3 {
 protected:
  void onRead() override {
    const ByteString all = in_buf()->asString(0);
    // The size comes from what was just read, so exactly the echoed bytes leave the buffer.
    // Message bounds don't matter: a peer compares the whole stream.
    in_buf()->Delete(static_cast<int32_t>(all.size()));
    SendData(all.data(), static_cast<int32_t>(all.size()));
  }
};

TEST(MixSvrThreadsTest, PeersComeAndGoWhileDataFlows) {
  TYQ_Socket_svr_New_mix svr;
  svr.bind_ip = ByteString("127.0.0.1");
  svr.set_ConnClass([] { return std::make_shared<EchoConn>(); });
  std::atomic<int> connected{0}, disconnected{0};
  svr.onConnected = [&](TYQ_Socket_svr_conn_v3*) { connected.fetch_add(1); };
  svr.onDisconnect = [&](TYQ_Socket_svr_conn_v3*) { disconnected.fetch_add(1); };
  svr.SetActive(true);
  ASSERT_TRUE(svr.Active());
  // No port is set above, so the peers ask for the one in use; both kinds connect to the same
  // number.
  const int32_t port = svr.Listen_port();
  constexpr int kRounds = 6;
  std::atomic<int> ok{0};
  std::vector<std::thread> peers;
  const int kcp_threads = testing::stress_threads(3);
  for (int t = 0; t < kcp_threads; ++t) {
    peers.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // Made with false, this client is driven by the execute() calls inside the two waits
        // below.
        TYQ_KCP_UDP_Cli cli(false);
        cli.set_ServerHost("127.0.0.1:" + std::to_string(port));
        cli.SetActive(true);
        if (!wait_for([&] { cli.execute(); return cli.connected(); })) return;
        // The seed differs by thread and round (thread 2, round 3 gives 203), so another peer's
        // echo should not pass for this one.
        const std::string data = testing::pattern(32 << 10, static_cast<uint64_t>(t * 100 + r));
        cli.SendData(data.data(), static_cast<int32_t>(data.size()));
        std::string back;
        char buf[8192];
        // The result is not checked here: after a time-out `back` is short, the comparison fails
        // and the round goes uncounted.
        wait_for([&] {
          cli.execute();
          for (int32_t n; (n = cli.readData(buf, sizeof buf)) > 0;) back.append(buf, static_cast<size_t>(n));
          return back.size() >= data.size();
        });
        if (back == data) ok.fetch_add(1);
        cli.SetActive(false);
      }
    });
  }
  peers.emplace_back([&] {
    for (int r = 0; r < kRounds; ++r) {
      const int fd = testing::connect_loopback(port);
      const std::string data = testing::pattern(16 << 10, static_cast<uint64_t>(900 + r));
      if (fd < 0 || !write_all(fd, data.data(), data.size())) return;
      if (testing::read_n(fd, data.size()) == data) ok.fetch_add(1);
      close_fd(fd);
    }
  });
  std::atomic<bool> stop{false};
  std::thread walker([&] {
    while (!stop) {
      svr.ForEachConn([](TYQ_Socket_svr_conn_v3* c, int64_t, bool&) { (void)c->out_buf_data_len(); }, 0);
      svr.BroadCastSend("", 0, 0);
      (void)svr.connCount();
      std::this_thread::yield();
    }
  });
  // The peers are joined before the walker stops, so the table is walked during all their rounds.
  for (auto& p : peers) p.join();
  stop = true;
  walker.join();
  // With three KCP threads this is (3 + 1) * 6 = 24; a peer that returned early leaves it short.
  EXPECT_EQ(ok, (kcp_threads + 1) * kRounds);
  // The last peers may still be closing; switching off ends them before the transports.
  TYQ_KCP_UDP_Cli left(true);
  left.set_ServerHost("127.0.0.1:" + std::to_string(port));
  left.SetActive(true);
  ASSERT_TRUE(wait_for([&] { return left.connected(); }));
  // `left` is still connected here, and the counts are compared without waiting, so its disconnect
  // must be reported before this call returns.
  svr.SetActive(false);
  EXPECT_EQ(svr.connCount(), 0);
  EXPECT_EQ(connected.load(), disconnected.load());
}

}  // namespace
}  // namespace qelt
