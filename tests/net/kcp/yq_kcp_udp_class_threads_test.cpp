// The KCP client's own loop thread against callers on other threads: one writes and
// flushes, one reads, one asks for sizes and rates, while the Go port of KCP (tools/
// kcp_go_peer udp-server) echoes everything back; then the client is switched off while
// they keep calling.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>

#include "net/kcp/yq_kcp_udp_class.h"
#include "support/kcp_go_udp_peer.h"
#include "support/wait.h"

namespace qelt {
namespace yq_kcp_udp_class_threads_test {

TEST(KcpClientThreads, WritersReadersAndObserversOnOtherThreadsWhileTheLoopRuns) {
#ifndef QELT_KCP_GO_PEER
  GTEST_SKIP() << "Go or Debian's Go port of KCP is not installed: no independent server to test against";
#else
  testing::KcpGoUdpPeer server;
  ASSERT_TRUE(server.start(QELT_KCP_GO_PEER, {"udp-server"}));
  const int port = server.server_port();
  ASSERT_GT(port, 0);
  TYQ_KCP_UDP_Cli cli(true);
  cli.set_ServerHost("127.0.0.1:" + std::to_string(port));
  cli.SetActive(true);
  ASSERT_TRUE(testing::wait_for([&] { return cli.connected(); }, std::chrono::seconds(30)));

  std::string data(512 << 10, '\0');
  std::mt19937_64 rng(5);
  for (auto& c : data) c = static_cast<char>(rng());
  std::string back;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    size_t sent = 0;
    while (sent < data.size() && !stop) {
      const int32_t n = cli.SendData(data.data() + sent, static_cast<int32_t>(std::min<size_t>(4096, data.size() - sent)));
      sent += static_cast<size_t>(std::max(n, 0));
      cli.flush();
      if (n <= 0) std::this_thread::yield();
    }
  });
  std::thread reader([&] {
    char buf[8192];
    while (back.size() < data.size() && !stop) {
      const int32_t n = cli.readData(buf, sizeof buf);
      if (n > 0) back.append(buf, static_cast<size_t>(n));
      else std::this_thread::yield();
    }
  });
  std::thread observer([&] {
    while (!stop) {
      EXPECT_GE(cli.DataIn_Send_Buffer_Size(), 0);
      cli.recv_speed();
      cli.send_speed();
      cli.is_have_data();
      std::this_thread::yield();
    }
  });
  writer.join();
  reader.join();
  EXPECT_TRUE(back == data) << "echoed " << back.size() << " of " << data.size();
  // Switching off while the observer still calls in.
  cli.SetActive(false);
  EXPECT_EQ(cli.DataIn_Send_Buffer_Size(), 0);
  EXPECT_EQ(cli.sendString("late"), 0);
  stop = true;
  observer.join();
#endif
}

}  // namespace
}  // namespace qelt
