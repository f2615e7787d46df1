// The KCP client and the mixed server's KCP connections with an owner that stops reading.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/kcp/yq_kcp_udp_class.h"
#include "net/servers/yq_svr_socket_v3.h"
#include "support/mix_echo_conn.h"
#include "support/scope_exit.h"
#include "support/tcp_loopback.h"
#include "support/wait.h"

namespace qelt {
namespace yq_kcp_udp_class_backpressure_net_test {

using testing::wait_for;

// The byte at offset i of the stream: no period a lost or doubled block could hide in.
char stream_byte(int64_t i) { return static_cast<char>(i * 131 + (i >> 16)); }

// A client sends 32 MiB to the mixed server's KCP echo and reads nothing. Both ends stop
// taking input at their marks (the client's input at its 300,000 bytes, the server's
// connection at its high-water mark) and the windows close, so the client's sends stall
// instead of the bytes piling up in either (its own block takes no more than its queue
// allows either). Then the owner reads: every byte comes back, in order.
TEST(KcpClientOwnerNotReading, IsHeldAtTheMarkThenGetsEveryByte) {
  constexpr int64_t kTotal = int64_t{32} << 20;
  constexpr int32_t kServerMark = 1 << 20;
  TYQ_Socket_svr_New_mix svr;
  svr.bind_ip = "127.0.0.1";
  svr.HighWaterMark.store(kServerMark);
  svr.set_ConnClass([] { return std::make_shared<testing::MixEchoConn>(); });
  svr.set_Listen_port(testing::free_loopback_port());
  svr.SetActive(true);
  ASSERT_TRUE(svr.Active());
  TYQ_KCP_UDP_Cli cli(true);
  testing::ScopeExit off([&] {
    cli.SetActive(false);
    svr.SetActive(false);
  });
  cli.set_ServerHost("127.0.0.1:" + std::to_string(svr.Listen_port()));
  cli.SetActive(true);
  ASSERT_TRUE(wait_for([&] { return cli.connected(); }, std::chrono::seconds(20)));

  std::string block(32 << 10, '\0');
  int64_t sent = 0;
  auto send_some = [&] {
    while (sent < kTotal) {
      const auto n = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(block.size()), kTotal - sent));
      for (int32_t j = 0; j < n; ++j) block[static_cast<size_t>(j)] = stream_byte(sent + j);
      const int32_t took = cli.SendData(block.data(), n);
      if (took <= 0) return;
      sent += took;
    }
  };
  int64_t in_most = 0, svr_most = 0;
  auto sample = [&] {
    in_most = std::max<int64_t>(in_most, cli.DataIn_Recv_Buffer_Size());
    // The server's worker moves bytes from the connection's input to its output while we
    // read the two: an input read before a move and an output read after it would count
    // the moved bytes twice. So the output is read first and again after the input, and a
    // reading counts only when the output stayed the same around it.
    svr.ForEachConn(
        [&](TYQ_Socket_svr_conn_v3* c, int64_t, bool&) {
          for (int tries = 0; tries < 100; ++tries) {
            const int64_t out = c->out_buf()->DataLength();
            const int64_t in = c->in_buf_data_len();
            if (c->out_buf()->DataLength() != out) continue;
            svr_most = std::max(svr_most, in + out);
            return;
          }
        },
        0);
  };
  // The client's input reaches its mark, then its sends stall: 200 looks in a row in
  // which it takes nothing more.
  int still = 0;
  int64_t last = -1;
  ASSERT_TRUE(wait_for([&] {
    send_some();
    sample();
    still = sent == last ? still + 1 : 0;
    last = sent;
    return still >= 200 && cli.DataIn_Recv_Buffer_Size() >= TYQ_KCP_UDP_Cli::kInBufHighWater;
  })) << sent << " sent, input " << cli.DataIn_Recv_Buffer_Size();
  EXPECT_LT(sent, kTotal) << "the stream was taken whole by buffers";
  EXPECT_LE(in_most, TYQ_KCP_UDP_Cli::kInBufHighWater + TYQ_KCP_UDP_Cli::kRecvBuf);
  // The server's connection takes at most one message past its mark (the client sends in
  // messages of at most 17,312 bytes).
  EXPECT_LE(svr_most, kServerMark + TYQ_KCP_UDP_Cli::kSendChunk);
  EXPECT_TRUE(cli.connected());

  // Now the owner reads while it sends the rest.
  std::vector<char> buf(1 << 16);
  int64_t got = 0;
  int64_t first_bad = -1;
  ASSERT_TRUE(wait_for(
      [&] {
        send_some();
        for (int32_t n; (n = cli.readData(buf.data(), static_cast<int32_t>(buf.size()))) > 0;) {
          for (int32_t j = 0; j < n && first_bad < 0; ++j) {
            if (buf[static_cast<size_t>(j)] != stream_byte(got + j)) first_bad = got + j;
          }
          got += n;
        }
        sample();
        return got >= kTotal || !cli.Active();
      },
      std::chrono::seconds(120)))
      << got << " of " << kTotal;
  EXPECT_EQ(got, kTotal);
  EXPECT_EQ(first_bad, -1);
  EXPECT_LE(in_most, TYQ_KCP_UDP_Cli::kInBufHighWater + TYQ_KCP_UDP_Cli::kRecvBuf);
  EXPECT_LE(svr_most, kServerMark + TYQ_KCP_UDP_Cli::kSendChunk);
}

// A server connection that sends its bytes as soon as the session is up and closes once
// they are acknowledged.
class SendThenCloseConn : public TYQ_Socket_svr_conn_v3 {
 public:
  explicit SendThenCloseConn(const std::string& bytes) : bytes_(bytes) {}

 protected:
  void onConnect() override { SendData(bytes_.data(), static_cast<int32_t>(bytes_.size()), true); }

 private:
  const std::string& bytes_;
};

// The server sends and closes while the owner reads nothing: what arrived before the close
// (all in the input, or the input at its mark and the rest held in the block) is still
// read whole afterwards, then the client tells the end and switches itself off.
TEST(KcpClientServerCloses, OwnerReadingLateGetsEveryByte) {
  for (const int64_t total : {int64_t{100} << 10, int64_t{800} << 10}) {
    SCOPED_TRACE(total);
    std::string bytes(static_cast<size_t>(total), '\0');
    for (int64_t i = 0; i < total; ++i) bytes[static_cast<size_t>(i)] = stream_byte(i);
    TYQ_Socket_svr_New_mix svr;
    svr.bind_ip = "127.0.0.1";
    svr.set_ConnClass([&bytes] { return std::make_shared<SendThenCloseConn>(bytes); });
    svr.set_Listen_port(testing::free_loopback_port());
    svr.SetActive(true);
    ASSERT_TRUE(svr.Active());
    TYQ_KCP_UDP_Cli cli(true);
    testing::ScopeExit off([&] {
      cli.SetActive(false);
      svr.SetActive(false);
    });
    std::atomic<int> ends{0};
    cli.onDisconnected = [&](TYQ_KCP_UDP_Cli*, int32_t code) {
      if (code == -103) ends.fetch_add(1);
    };
    cli.set_ServerHost("127.0.0.1:" + std::to_string(svr.Listen_port()));
    cli.SetActive(true);
    ASSERT_TRUE(wait_for([&] { return cli.connected(); }, std::chrono::seconds(20)));
    // The session ends by the server's close.
    ASSERT_TRUE(wait_for([&] { return ends.load() > 0; }, std::chrono::seconds(30)));
    EXPECT_FALSE(cli.connected());
    EXPECT_EQ(cli.SendData("x", 1), 0);
    // Past the mark too: nothing more can come, so nothing stays behind in the block.
    EXPECT_EQ(cli.DataIn_Recv_Buffer_Size(), total);

    std::string got;
    std::vector<char> buf(1 << 16);
    ASSERT_TRUE(wait_for([&] {
      for (int32_t n; (n = cli.readData(buf.data(), static_cast<int32_t>(buf.size()))) > 0;) got.append(buf.data(), static_cast<size_t>(n));
      return got.size() >= bytes.size() || !cli.Active();
    }));
    EXPECT_EQ(got.size(), bytes.size());
    EXPECT_TRUE(got == bytes);
    EXPECT_TRUE(cli.read_ended());
    EXPECT_TRUE(wait_for([&] { return !cli.Active(); }));
    EXPECT_TRUE(cli.read_ended());
    EXPECT_EQ(ends.load(), 1);
  }
}

// The owner that closes the client instead of reading drops what was left.
TEST(KcpClientServerCloses, OwnerClosingDropsTheUnreadInput) {
  std::string bytes(100 << 10, 'a');
  TYQ_Socket_svr_New_mix svr;
  svr.bind_ip = "127.0.0.1";
  svr.set_ConnClass([&bytes] { return std::make_shared<SendThenCloseConn>(bytes); });
  svr.set_Listen_port(testing::free_loopback_port());
  svr.SetActive(true);
  ASSERT_TRUE(svr.Active());
  TYQ_KCP_UDP_Cli cli(true);
  testing::ScopeExit off([&] {
    cli.SetActive(false);
    svr.SetActive(false);
  });
  cli.set_ServerHost("127.0.0.1:" + std::to_string(svr.Listen_port()));
  cli.SetActive(true);
  ASSERT_TRUE(wait_for([&] { return cli.peer_ended(); }, std::chrono::seconds(30)));
  EXPECT_GT(cli.DataIn_Recv_Buffer_Size(), 0);
  EXPECT_FALSE(cli.read_ended());
  cli.close();
  // The client's thread switches it off first and then drops its buffers: Active() can read
  // false a moment before the unread input is gone.
  EXPECT_TRUE(wait_for([&] { return !cli.Active() && cli.DataIn_Recv_Buffer_Size() == 0; }))
      << "active " << cli.Active() << ", unread " << cli.DataIn_Recv_Buffer_Size();
  EXPECT_TRUE(cli.read_ended());
}

}  // namespace yq_kcp_udp_class_backpressure_net_test
}  // namespace qelt
