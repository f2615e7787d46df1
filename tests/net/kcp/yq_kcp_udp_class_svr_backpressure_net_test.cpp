// The KCP server with an owner that does not read its session's input.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/kcp/yq_kcp_udp_class.h"
#include "net/kcp/yq_kcp_udp_class_svr.h"
#include "support/scope_exit.h"
#include "support/wait.h"

namespace qelt {
namespace yq_kcp_udp_class_svr_backpressure_net_test {

using testing::wait_for;

// The byte at offset i of the stream: no period a lost or doubled block could hide in.
char svr_stream_byte(int64_t i) { return static_cast<char>(i * 131 + (i >> 16)); }

// A client sends 32 MiB to a session that nobody reads. The session stops taking messages
// at the server's high-water mark, the window closes and the client's sends stall, instead
// of the whole stream piling up in the server. Then the owner reads: every byte arrives, in
// order.
TEST(KcpServerOwnerNotReading, IsHeldAtTheMarkThenGetsEveryByte) {
  constexpr int64_t kTotal = int64_t{32} << 20;
  constexpr int32_t kServerMark = 1 << 20;
  TYQ_KCP_UDP_SVR svr;
  svr.bind_ip = ByteString("127.0.0.1");
  svr.HighWaterMark.store(kServerMark);
  svr.onRead = [](TYQ_KCP_UDP_SVR_Conn*, Tfifo_Mem_stream*) {};  // reads nothing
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
      for (int32_t j = 0; j < n; ++j) block[static_cast<size_t>(j)] = svr_stream_byte(sent + j);
      const int32_t took = cli.SendData(block.data(), n);
      if (took <= 0) return;
      sent += took;
    }
  };
  auto session = [&] {
    return svr.ForEachConn([](TYQ_KCP_UDP_SVR_Conn*, int64_t, bool& stop) { stop = true; }, 0);
  };
  int64_t svr_most = 0;
  auto sample = [&] {
    if (auto s = session()) svr_most = std::max<int64_t>(svr_most, s->recv_buf_data_len());
  };
  // The session's input reaches the mark, then the client's sends stall: 200 looks in a
  // row in which it takes nothing more.
  int still = 0;
  int64_t last = -1;
  ASSERT_TRUE(wait_for([&] {
    send_some();
    sample();
    still = sent == last ? still + 1 : 0;
    last = sent;
    const auto s = session();
    return still >= 200 && s && s->recv_buf_data_len() >= kServerMark;
  })) << sent << " sent";
  EXPECT_LT(sent, kTotal) << "the stream was taken whole by the server";
  // At most one message past the mark (the client sends messages of at most 17,312 bytes).
  EXPECT_LE(svr_most, kServerMark + TYQ_KCP_UDP_Cli::kSendChunk);

  // Now the owner reads while the client sends the rest.
  std::vector<char> buf(1 << 16);
  int64_t got = 0;
  int64_t first_bad = -1;
  ASSERT_TRUE(wait_for(
      [&] {
        send_some();
        sample();
        const auto s = session();
        Tfifo_Mem_stream* in = s ? s->in_buf() : nullptr;
        if (in == nullptr) return true;  // the session ended: reported below
        for (int32_t n; (n = in->Read_And_Remove(buf.data(), static_cast<int32_t>(buf.size()))) > 0;) {
          for (int32_t j = 0; j < n && first_bad < 0; ++j) {
            if (buf[static_cast<size_t>(j)] != svr_stream_byte(got + j)) first_bad = got + j;
          }
          got += n;
        }
        return got >= kTotal;
      },
      std::chrono::seconds(120)))
      << got << " of " << kTotal;
  EXPECT_EQ(got, kTotal);
  EXPECT_EQ(first_bad, -1);
  EXPECT_LE(svr_most, kServerMark + TYQ_KCP_UDP_Cli::kSendChunk);
}

}  // namespace yq_kcp_udp_class_svr_backpressure_net_test
}  // namespace qelt
