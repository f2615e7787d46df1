// The mixed server with the Go port of KCP as a foreign client: the peer opens its session
// with control datagrams it writes itself, sends a seeded stream that a connection class of
// the server echoes, checks every byte and closes the session.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "net/servers/yq_svr_socket_v3.h"
#include "support/kcp_go_udp_peer.h"
#include "support/mix_echo_conn.h"
#include "support/wait.h"

namespace qelt {
namespace yq_svr_socket_v3_peers_net_test {

TEST(MixSvrPeersTest, TheGoPortOfKcpIsServedThroughAnEchoConnectionClass) {
#ifndef QELT_KCP_GO_PEER
  GTEST_SKIP() << "Go or Debian's Go port of KCP is not installed: no independent peer to test against";
#else
  struct Case {
    const char* name;
    uint32_t session;
    int bytes;
  };
  for (const Case& k : {Case{"small", 0x0BADF00D, 1000}, Case{"about 1 MB", 0x7EA5E11, 1'048'583}}) {
    SCOPED_TRACE(k.name);
    TYQ_Socket_svr_New_mix svr;
    svr.bind_ip = ByteString("127.0.0.1");
    svr.set_ConnClass([] { return std::make_shared<testing::MixEchoConn>(); });
    std::atomic<int> connected{0}, disconnected{0};
    std::atomic<uint32_t> session{0};
    std::atomic<int32_t> handle{0};
    svr.onConnected = [&](TYQ_Socket_svr_conn_v3* c) {
      if (c->socket_mode() == skm_udp && c->UDP_SVR_Conn()) session = c->UDP_SVR_Conn()->session_id();
      handle = c->SocketHandle();
      connected.fetch_add(1);
    };
    svr.onDisconnect = [&](TYQ_Socket_svr_conn_v3*) { disconnected.fetch_add(1); };
    svr.SetActive(true);
    ASSERT_TRUE(svr.Active());

    testing::KcpGoUdpPeer go;
    ASSERT_TRUE(go.start(QELT_KCP_GO_PEER, {"udp-client", "127.0.0.1", std::to_string(svr.Listen_port()),
                                            std::to_string(k.session), std::to_string(k.bytes)}));
    EXPECT_EQ(go.read_line(60'000), "OK " + std::to_string(k.bytes));
    EXPECT_EQ(go.stop(), 0) << "1 usage, 3 never accepted, 4 time-out, 5 wrong bytes";
    EXPECT_EQ(connected, 1);
    EXPECT_EQ(session, k.session) << "the session carries the peer's own id";
    EXPECT_GT(handle, TYQ_Socket_svr_conn_v3::kKcpHandleBase);
    // Its close pair ends the session.
    EXPECT_TRUE(testing::wait_for([&] { return disconnected == 1 && svr.connCount() == 0; }));
    svr.SetActive(false);
  }
#endif
}

}  // namespace
}  // namespace qelt
