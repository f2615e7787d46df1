// The frame codec against wslay's frame layer (Debian libwslay-dev) as an independent
// oracle, around every length boundary, masked and unmasked: our frames are the very
// bytes wslay writes for the same frame and key, wslay reads ours, and we read wslay's.
// wslay is strict about the length form (it refuses a longer form than needed), so it
// also stands for the browsers that are.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/containers/ext_mem_fifo.h"
#include "http/websocket/yq_websocket_common.h"

#if QELT_HAVE_WSLAY
#include <wslay/wslay.h>
#endif

namespace qelt {
namespace yq_websocket_wslay_test {

#if QELT_HAVE_WSLAY

// One wslay frame context over memory: what it sends is appended to `sent`, what it
// receives is taken from `in`.
class WslayPeer {
 public:
  WslayPeer() {
    wslay_frame_callbacks cb{};
    cb.send_callback = [](const uint8_t* data, size_t len, int, void* u) -> ssize_t {
      static_cast<WslayPeer*>(u)->sent.append(reinterpret_cast<const char*>(data), len);
      return static_cast<ssize_t>(len);
    };
    cb.recv_callback = [](uint8_t* buf, size_t len, int, void* u) -> ssize_t {
      auto* self = static_cast<WslayPeer*>(u);
      const size_t n = std::min(len, self->in.size() - self->in_pos);
      if (n == 0) return WSLAY_ERR_WANT_READ;
      std::memcpy(buf, self->in.data() + self->in_pos, n);
      self->in_pos += n;
      return static_cast<ssize_t>(n);
    };
    cb.genmask_callback = [](uint8_t* buf, size_t len, void* u) -> int {
      std::memcpy(buf, static_cast<WslayPeer*>(u)->key, std::min<size_t>(len, 4));
      return 0;
    };
    wslay_frame_context_init(&ctx_, &cb, this);
  }
  ~WslayPeer() { wslay_frame_context_free(ctx_); }
  WslayPeer(const WslayPeer&) = delete;
  WslayPeer& operator=(const WslayPeer&) = delete;

  // Sends one frame; false when wslay refuses it.
  bool send(uint8_t opcode, const std::string& payload, bool masked) {
    wslay_frame_iocb io{};
    io.fin = 1;
    io.opcode = opcode;
    io.mask = masked ? 1 : 0;
    io.payload_length = payload.size();
    size_t done = 0;
    do {
      io.data = reinterpret_cast<const uint8_t*>(payload.data()) + done;
      io.data_length = payload.size() - done;
      const ssize_t r = wslay_frame_send(ctx_, &io);
      if (r < 0) return false;
      done += static_cast<size_t>(r);
    } while (done < payload.size());
    return true;
  }

  struct Got {
    int result = 0;  // 0, or wslay's error
    uint8_t fin = 0, opcode = 0, mask = 0;
    uint64_t payload_length = 0;
    std::string payload;
  };
  // Receives one whole frame from `in`.
  Got recv() {
    Got g;
    for (;;) {
      wslay_frame_iocb io{};
      const ssize_t r = wslay_frame_recv(ctx_, &io);
      if (r < 0) {
        g.result = static_cast<int>(r);
        return g;
      }
      g.fin = io.fin;
      g.opcode = io.opcode;
      g.mask = io.mask;
      g.payload_length = io.payload_length;
      g.payload.append(reinterpret_cast<const char*>(io.data), io.data_length);
      if (g.payload.size() >= io.payload_length) return g;
    }
  }

  std::string sent;
  std::string in;
  size_t in_pos = 0;
  uint8_t key[4] = {0x5C, 0x01, 0xF0, 0x9E};

 private:
  wslay_frame_context_ptr ctx_ = nullptr;
};

std::string pattern_bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 167 + seed) >> 1);
  return s;
}

std::string our_frame(uint8_t opcode, std::string payload, const uint8_t* key) {
  TYQ_WS_Data_Frame f;
  ws_frame_init_send(f);
  f.opcode = opcode;
  if (key) std::memcpy(f.mask_key, key, 4);
  else f.masked = 0;
  f.data = reinterpret_cast<uint8_t*>(payload.data());
  f.len = static_cast<int64_t>(payload.size());
  Tfifo_Mem_stream out;
  EXPECT_GT(ws_frame_encode(f, out), 0);
  return out.asString().str();
}

struct FrameCase {
  uint8_t opcode;
  size_t len;
};

std::vector<FrameCase> boundary_cases() {
  std::vector<FrameCase> v = {{ws_op_close, 0}, {ws_op_ping, 125}, {ws_op_pong, 1}, {ws_op_text, 0},
                              {ws_op_continuation, 3}};
  for (size_t len : {0, 1, 124, 125, 126, 127, 255, 256, 65000, 65001, 65534, 65535, 65536,
                     65537, 70000, 1 << 20})
    v.push_back({ws_op_binary, len});
  return v;
}

TEST(WsWslay, OurFramesAreWslaysBytesAndWslayReadsThem) {
  for (const auto& c : boundary_cases()) {
    for (bool masked : {false, true}) {
      SCOPED_TRACE("opcode " + std::to_string(c.opcode) + " len " + std::to_string(c.len) +
                   (masked ? " masked" : ""));
      const std::string payload = pattern_bytes(c.len, c.opcode);
      WslayPeer peer;
      const std::string ours = our_frame(c.opcode, payload, masked ? peer.key : nullptr);
      ASSERT_TRUE(peer.send(c.opcode, payload, masked));
      EXPECT_TRUE(ours == peer.sent) << "sizes " << ours.size() << " and " << peer.sent.size();

      peer.in = ours;
      const auto got = peer.recv();
      ASSERT_EQ(got.result, 0);
      EXPECT_EQ(got.fin, 1);
      EXPECT_EQ(got.opcode, c.opcode);
      EXPECT_EQ(got.mask, masked ? 1 : 0);
      EXPECT_EQ(got.payload_length, c.len);
      EXPECT_TRUE(got.payload == payload);
    }
  }
}

// One stream a role: a real endpoint never mixes masked and unmasked frames, and wslay
// keeps applying the last key to unmasked frames sent after masked ones.
TEST(WsWslay, WeReadWslaysFramesOneStream) {
  const auto cases = boundary_cases();
  for (bool masked : {false, true}) {
    SCOPED_TRACE(masked ? "masked" : "unmasked");
    WslayPeer peer;
    peer.key[0] = 0;  // a key with a zero byte in it
    std::vector<std::string> payloads;
    for (size_t i = 0; i < cases.size(); ++i) {
      payloads.push_back(pattern_bytes(cases[i].len, static_cast<unsigned>(i)));
      ASSERT_TRUE(peer.send(cases[i].opcode, payloads.back(), masked));
    }
    TYQ_WS_Data_Frame f;
    size_t off = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(i);
      const int64_t n = ws_frame_decode(f, reinterpret_cast<const uint8_t*>(peer.sent.data()) + off,
                                        static_cast<int64_t>(peer.sent.size() - off));
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
      EXPECT_EQ(f.opcode, cases[i].opcode);
      EXPECT_EQ(f.fin, 1);
      EXPECT_EQ(f.masked, masked ? 1 : 0);
      EXPECT_EQ(f.len, static_cast<int64_t>(cases[i].len));
      EXPECT_TRUE(std::string(reinterpret_cast<const char*>(f.data), static_cast<size_t>(f.len)) == payloads[i]);
    }
    EXPECT_EQ(off, peer.sent.size());
  }
}

// Why 65,001 to 65,535 bytes go in the 16-bit form: a strict reader fails the frame that
// announces them in the 64-bit form.
TEST(WsWslay, StrictReaderRefusesALongerLengthFormThanNeeded) {
  WslayPeer peer;
  const std::string payload(65001, 'x');
  peer.in = std::string("\x82\x7F\0\0\0\0\0\0\xFD\xE9", 10) + payload;
  EXPECT_EQ(peer.recv().result, WSLAY_ERR_PROTO);
}

#else

TEST(WsWslay, NeedsLibwslay) { GTEST_SKIP() << "libwslay-dev is missing: scripts/setup installs it"; }

#endif

}  // namespace yq_websocket_wslay_test
}  // namespace qelt
