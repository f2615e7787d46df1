#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "http/messages/http_constants.h"
#include "overlay/node_rpc_peer.h"
#include "overlay/vpn/tlqn_common.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace qelt {
namespace tlqn_common_rpc_net_test {

using overlay_test_support::NodeRpcPeer;
using Answer = NodeRpcPeer::Answer;

constexpr int32_t kCode = 7'654'321;

std::string addr(int port) { return std::to_string(kCode) + "@127.0.0.1:" + std::to_string(port); }

TEST(NodeRpc, RequestFrameAndAnswer) {
  NodeRpcPeer peer(kCode, Answer::Frame, "RESP_OK", "{\"ok\":1}");
  ASSERT_NE(peer.port(), 0);
  const ByteString r = server_node_rpc(addr(peer.port()), "get_dev_x_vpn_det", "{\"dev\":\"a\"}");
  EXPECT_EQ(r.str(), "{\"ok\":1}");
  ASSERT_TRUE(peer.got_request());
  // No hello: the first byte on the wire is the frame marker.
  ASSERT_EQ(peer.head.size(), 4u);
  EXPECT_EQ(static_cast<uint8_t>(peer.head[0]), 0xF3);
  EXPECT_EQ(static_cast<uint8_t>(peer.head[1]), 0x20);  // a short packet: bits 16-19 are 0
  EXPECT_EQ(static_cast<int64_t>(peer.packet_len), peer.request_used);
  EXPECT_EQ(peer.request.method.str(), "POST");
  EXPECT_EQ(peer.request.url.str(), "get_dev_x_vpn_det");
  EXPECT_EQ(peer.request.body.str(), "{\"dev\":\"a\"}");
  EXPECT_EQ(peer.request.header.str(), "");
}

TEST(NodeRpc, AnswerKnobs) {
  struct Case {
    const char* name;
    Answer answer;
    const char* method;
    const char* body;
    const char* want;
  } cases[] = {
      {"one-byte writes are assembled", Answer::ByteByByte, "RESP_OK", "split answer", "split answer"},
      {"first byte not F3", Answer::BadMarker, "RESP_OK", "never", ""},
      {"closed without answer", Answer::CloseAtOnce, "RESP_OK", "", ""},
      {"RESP_DATA body counts too", Answer::Frame, "RESP_DATA", "data", "data"},
  };
  for (const Case& c : cases) {
    NodeRpcPeer peer(kCode, c.answer, c.method, c.body);
    ASSERT_NE(peer.port(), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(server_node_rpc(addr(peer.port()), "f", "b").str(), c.want) << c.name;
    // Every case ends by what the node sent, never by the 20-second answer limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << c.name;
    EXPECT_TRUE(peer.got_request()) << c.name;
  }
}

// An answer with empty header text and body is 8 bytes long and complete as it stands.
TEST(NodeRpc, EightByteAnswerEndsAtOnce) {
  NodeRpcPeer peer(kCode, Answer::Frame, "RESP_OK", "");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server_node_rpc(addr(peer.port()), "f", "b").str(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_TRUE(peer.got_request());
}

TEST(NodeRpc, DefaultPortAndCode) {
  EXPECT_EQ(TNode_Rpc_Limits{}.default_port, 37'005);
  NodeRpcPeer peer(static_cast<int32_t>(http_constants().rkhttp_access_code), Answer::Frame, "RESP_OK", "hi");
  TNode_Rpc_Limits limits;
  limits.default_port = peer.port();
  // Neither a code nor a port in the address.
  EXPECT_EQ(server_node_rpc(limits, "127.0.0.1", "f", "").str(), "hi");
  NodeRpcPeer peer2(static_cast<int32_t>(http_constants().rkhttp_access_code), Answer::Frame, "RESP_OK", "hi");
  limits.default_port = peer2.port();
  // "x" is not a number, so the default code holds; port 0 is no port.
  EXPECT_EQ(server_node_rpc(limits, "x@127.0.0.1:0", "f", "").str(), "hi");
}

TEST(NodeRpc, StallEndsAfterTwentySecondsOfTheClock) {
  NodeRpcPeer peer(kCode, Answer::Stall);
  testing::ManualClock clock;
  auto done = std::async(std::launch::async, [&] { return server_node_rpc(addr(peer.port()), "f", "b"); });
  ASSERT_TRUE(testing::wait_for([&] { return peer.got_request(); }));
  clock.advance(19'000);
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // The 20 s count from the end of the write, which the request's arrival does not tell
  // us exactly: the request may still have been reading the clock during the first move.
  // Move on a second at a time; it must end by 20 s after that move at the latest.
  int64_t moved = 19'000;
  while (done.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready && moved < 40'000) {
    clock.advance(1'000);
    moved += 1'000;
  }
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_GE(moved, 20'000);
  EXPECT_EQ(done.get().str(), "");
}

TEST(NodeRpc, PacketOfTwoToTheTwentyIsRefused) {
  // The packet's own length besides the body, from our codec.
  TYQ_RKHTTP_Packet probe;
  rkhttp_packet_init(probe, "POST", "f", "");
  std::string bytes;
  const int64_t base = rkhttp_packet_encode(probe, bytes);
  ASSERT_GT(base, 0);
  {
    NodeRpcPeer peer(kCode, Answer::Frame, "RESP_OK", "fits");
    const std::string body(static_cast<size_t>((int64_t{1} << 20) - 1 - base), 'x');
    EXPECT_EQ(server_node_rpc(addr(peer.port()), "f", body).str(), "fits");
    ASSERT_TRUE(peer.got_request());
    EXPECT_EQ(peer.packet_len, (size_t{1} << 20) - 1);
    EXPECT_EQ(static_cast<uint8_t>(peer.head[1]), 0x2F);
    EXPECT_EQ(peer.request.body.size(), body.size());
  }
  {
    NodeRpcPeer peer(kCode, Answer::Frame, "RESP_OK", "never");
    const std::string body(static_cast<size_t>((int64_t{1} << 20) - base), 'x');
    EXPECT_EQ(server_node_rpc(addr(peer.port()), "f", body).str(), "");
    EXPECT_FALSE(peer.accepted());
  }
}

TEST(NodeRpc, TakeAnswerTable) {
  TYQ_RKHTTP_Packet a;
  rkhttp_packet_init(a, "RESP_OK", "", "body");
  a.scramble_value = kCode;
  std::string packet;
  ASSERT_GT(rkhttp_packet_encode(a, packet), 0);
  const size_t n = packet.size();
  const std::string frame = std::string("\xF3\x20", 2) + static_cast<char>(n >> 8) + static_cast<char>(n & 0xFF) + packet;
  std::string short_len = frame;  // announces one byte less than the packet holds
  short_len[3] = static_cast<char>(n - 1);
  struct Case {
    const char* name;
    std::string bytes;
    int64_t want;
  } cases[] = {
      {"whole", frame, static_cast<int64_t>(n)},
      {"head only", frame.substr(0, 4), 0},
      {"three bytes", frame.substr(0, 3), 0},
      {"frame less one byte", frame.substr(0, frame.size() - 1), 0},
      {"bad marker", "\xF2" + frame.substr(1), -1},
      {"frame cuts the packet", short_len, -1},
  };
  for (const Case& c : cases) {
    TYQ_RKHTTP_Packet out;
    out.scramble_value = kCode;
    EXPECT_EQ(node_rpc_take_answer(as_bytes(c.bytes), out), c.want) << c.name;
    if (c.want > 0) {
      EXPECT_EQ(out.body.str(), "body") << c.name;
    }
  }
}

}  // namespace tlqn_common_rpc_net_test
}  // namespace qelt
