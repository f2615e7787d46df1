// The KCP server across its threads: peers open sessions, feed them KCP segments and close
// them while the workers step and free them, and the server is switched off under traffic.
// Every session that raised its connect raises its disconnect once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/bytes/byte_order.h"
#include "net/kcp/yq_kcp_control.h"
#include "net/kcp/yq_kcp_udp_class_svr.h"
#include "net/sockets/yq_cli_socket_udp.h"
#include "support/stress.h"
#include "support/wait.h"

namespace qelt {
namespace yq_kcp_udp_class_svr_threads_test {

using testing::wait_for;

// One KCP data segment (24-byte head and 4 bytes) of conversation conv.
std::string segment(uint32_t conv, uint32_t sn) {
  std::string s(28, '\0');
  auto b = as_writable_bytes(s);
  store_le32(b, 0, conv);
  b[4] = 81;  // push
  store_le16(b, 6, 256);
  store_le32(b, 12, sn);
  store_le32(b, 20, 4);
  store_le32(b, 24, sn * 7);
  return s;
}

TEST(KcpUdpSvrThreadsTest, SessionsOpenedFedAndClosedFromManyPeersEndCleanly) {
  TYQ_KCP_UDP_SVR svr;
  std::atomic<int> connected{0}, disconnected{0};
  svr.onConnected = [&](TYQ_KCP_UDP_SVR_Conn*) { connected.fetch_add(1); };
  svr.onDisconnect = [&](TYQ_KCP_UDP_SVR_Conn*) { disconnected.fetch_add(1); };
  svr.onRead = [](TYQ_KCP_UDP_SVR_Conn* c, Tfifo_Mem_stream* in) {
    char buf[256];
    const int32_t n = in->Read_And_Remove(buf, sizeof buf);
    c->SendData(buf, n);  // echoed from the worker while the peer may be closing
  };
  svr.bind_ip = ByteString("127.0.0.1");
  svr.SetActive(true);
  ASSERT_TRUE(svr.Active());
  const int32_t port = svr.Listen_port();

  const int peers = testing::stress_threads(6);
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int p = 0; p < peers; ++p) {
    ts.emplace_back([&, p] {
      TYQ_UDP_SVR_Socket s;
      s.bind_host = ByteString("127.0.0.1");
      s.SetActive(true);
      auto send = [&](const void* d, size_t n) {
        s.WriteDataTo(std::string_view("127.0.0.1"), port, d, static_cast<int32_t>(n));
      };
      for (uint32_t r = 0; !stop.load(); ++r) {
        const uint32_t session = 100000u * static_cast<uint32_t>(p + 1) + r;
        const auto c = kcp_ctl_make(KCP_CTL_CONNECT, session);
        send(c.data(), c.size());
        for (uint32_t sn = 0; sn < 12; ++sn) {
          const std::string seg = segment(session, sn);
          send(seg.data(), seg.size());
        }
        const auto cl = kcp_ctl_make(KCP_CTL_CLOSE, session);
        send(cl.data(), cl.size());
        send(cl.data(), cl.size());
        std::this_thread::yield();
      }
    });
  }
  // Switched off while the peers are still at it, once sessions have come and gone:
  // sessions stop, the UDP server goes.
  const bool busy = wait_for([&] { return connected.load() >= 3 * peers && disconnected.load() >= peers; });
  svr.SetActive(false);
  stop = true;
  for (auto& t : ts) t.join();
  EXPECT_TRUE(busy);
  // The table is empty once the switch-off returns, even for sessions another thread was
  // switching off at that moment. A worker whose step closed a session just before may
  // still be raising its disconnect.
  EXPECT_EQ(svr.connCount(), 0);
  EXPECT_TRUE(wait_for([&] { return disconnected.load() == connected.load(); }))
      << disconnected.load() << " of " << connected.load();
  EXPECT_EQ(svr.listener(), nullptr);
}

}  // namespace
}  // namespace qelt
