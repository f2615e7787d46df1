// The frame codec against hand-written frames (the RFC 6455 examples among them), the
// length forms at every boundary, incomplete and hostile input, a mixed stream cut at
// every position, and the file-transfer block head as little-endian bytes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "foundation/containers/ext_mem_fifo.h"
#include "foundation/system/posix_io.h"
#include "http/websocket/yq_websocket_common.h"

namespace qelt {
namespace yq_websocket_common_test {

// Checks frame and block bytes in both directions: what the encoder writes is compared with
// literal wire bytes, and what the decoder reads is compared with the payload that went in. The
// decoder's return value steers the tests: a positive count is the bytes one frame used, 0 means
// more input is needed, and a negative value is a protocol error. Small helpers build the wire
// strings and payload patterns, and a feeder repeats the decode over a growing buffer. The block
// tests follow the order begin, append, finish, parse, and one of them carries a finished block
// through a masked frame.
std::string hex_bytes(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
    out += ' ';
  }
  return out;
}

// Takes ints so that values above 127 can be listed without a narrowing error. Zero bytes are
// kept, because the string grows by single characters and not from a C string.
std::string bytes_of(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

// Encodes opcode/payload (a copy: the encode masks in place) into a fresh FIFO and
// returns the bytes; key null means unmasked.
std::string encode_frame(uint8_t opcode, const std::string& payload, const uint8_t* key,
                         uint8_t fin = 1) {
  TYQ_WS_Data_Frame f;
  // The init has to come first: it clears opcode, len and data and draws a new key, so fields set
  // before it would be lost.
  ws_frame_init_send(f);
  f.opcode = opcode;
  f.fin = fin;
  if (key) std::memcpy(f.mask_key, key, 4);
  else f.masked = 0;
  std::string copy = payload;
  f.data = reinterpret_cast<uint8_t*>(copy.data());
  f.len = static_cast<int64_t>(copy.size());
  Tfifo_Mem_stream out;
  const int64_t total = ws_frame_encode(f, out);
  // The FIFO started empty, so the returned total must equal its length: a masked "Hello" gives 2
  // head bytes, 4 key bytes and 5 payload bytes, 11 in all.
  EXPECT_EQ(total, out.DataLength());
  return out.asString().str();
}

// Copies exactly f.len bytes, so the result outlives the next decode into the same record and may
// contain zero bytes.
std::string payload_of(const TYQ_WS_Data_Frame& f) {
  return std::string(reinterpret_cast<const char*>(f.data), static_cast<size_t>(f.len));
}

// 131 is odd, so 256 bytes in a row all differ, and a payload shifted by a few bytes cannot
// compare equal. With seed 7 the first two bytes are 7 and 138.
std::string pattern(size_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) & 0xFF);
  return s;
}

// Masking XORs payload byte i with key byte i % 4: 'H' 0x48 ^ 0x37 is 0x7f, and the fifth byte
// wraps round to the first key byte, 'o' 0x6f ^ 0x37 = 0x58.
const uint8_t kRfcKey[4] = {0x37, 0xfa, 0x21, 0x3d};

// The examples of RFC 6455 section 5.7, both ways.
TEST(WsFrameRfc, ExamplesEncodeAndDecodeByteForByte) {
  struct Case {
    const char* name;
    uint8_t opcode;
    std::string payload;
    const uint8_t* key;
    std::string head;  // the wire bytes before the payload
    std::string wire_payload;
  };
  const std::string big256 = pattern(256), big64k = pattern(65536);
  // Byte 0 is the final flag 0x80 plus the opcode. Byte 1 is the mask flag 0x80 plus the length,
  // so 0x85 is a masked frame of 5 bytes. 0x7E announces two length bytes and 0x7F eight, both
  // high byte first.
  const std::vector<Case> cases = {
      {"unmasked Hello", 1, "Hello", nullptr, bytes_of({0x81, 0x05}), "Hello"},
      {"masked Hello", 1, "Hello", kRfcKey, bytes_of({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d}),
       bytes_of({0x7f, 0x9f, 0x4d, 0x51, 0x58})},
      {"256 bytes unmasked", 2, big256, nullptr, bytes_of({0x82, 0x7E, 0x01, 0x00}), big256},
      {"64 KiB unmasked", 2, big64k, nullptr,
       bytes_of({0x82, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}), big64k},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wire = c.head + c.wire_payload;
    EXPECT_EQ(encode_frame(c.opcode, c.payload, c.key), wire);

    TYQ_WS_Data_Frame f;
    ASSERT_EQ(ws_frame_decode(f, reinterpret_cast<const uint8_t*>(wire.data()),
                              static_cast<int64_t>(wire.size())),
              static_cast<int64_t>(wire.size()));
    EXPECT_EQ(f.fin, 1);
    EXPECT_EQ(f.opcode, c.opcode);
    EXPECT_EQ(f.masked, c.key ? 1 : 0);
    EXPECT_EQ(payload_of(f), c.payload);
    if (c.key) {
      EXPECT_EQ(std::memcmp(f.mask_key, c.key, 4), 0);
    }
  }
}

// The head at every length boundary, masked and not: the shortest form always (65,001 to
// 65,535 in the 16-bit form, which strict peers demand).
TEST(WsFrameRfc, HeadLengthFormsAtEveryBoundary) {
  struct Case {
    size_t len;
    std::string len_bytes;  // byte 1's low bits and the extended length
  };
  // The form changes between 125 and 126 and between 65535 and 65536. The extended bytes are
  // big-endian: 65001 is 0xFDE9, and 70000 is 0x11170, written as five zero bytes and then 01 11
  // 70.
  const std::vector<Case> cases = {
      {0, bytes_of({0x00})},
      {125, bytes_of({0x7D})},
      {126, bytes_of({0x7E, 0x00, 0x7E})},
      {65000, bytes_of({0x7E, 0xFD, 0xE8})},
      {65001, bytes_of({0x7E, 0xFD, 0xE9})},
      {65535, bytes_of({0x7E, 0xFF, 0xFF})},
      {65536, bytes_of({0x7F, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00})},
      {70000, bytes_of({0x7F, 0, 0, 0, 0, 0, 0x01, 0x11, 0x70})},
  };
  const uint8_t key[4] = {1, 2, 3, 4};
  for (const auto& c : cases) {
    for (bool masked : {false, true}) {
      SCOPED_TRACE(std::to_string(c.len) + (masked ? " masked" : " unmasked"));
      const std::string payload = pattern(c.len);
      const std::string wire = encode_frame(2, payload, masked ? key : nullptr);
      std::string head = bytes_of({0x82}) + c.len_bytes;
      // Masking sets the top bit of byte 1 and puts the key after the extended length. For 126
      // bytes the head becomes 82 FE 00 7E 01 02 03 04.
      if (masked) head[1] = static_cast<char>(head[1] | 0x80), head += bytes_of({1, 2, 3, 4});
      ASSERT_EQ(wire.size(), head.size() + c.len);
      // Compared as hex text so that a failure prints readable bytes.
      EXPECT_EQ(hex_bytes(wire.substr(0, head.size())), hex_bytes(head));

      TYQ_WS_Data_Frame f;
      ASSERT_EQ(ws_frame_decode(f, reinterpret_cast<const uint8_t*>(wire.data()),
                                static_cast<int64_t>(wire.size())),
                static_cast<int64_t>(wire.size()));
      EXPECT_EQ(payload_of(f), payload);
      // The flag follows the payload length alone: up to 125 bytes the payload counts as inline,
      // whether the frame is masked or not.
      EXPECT_EQ(f.inline_payload, c.len <= 125 ? 1 : 0);
    }
  }
}

TEST(WsFrameRfc, FinOpcodeAndReservedBits) {
  const std::string wire = encode_frame(0, "abc", nullptr, 0);
  EXPECT_EQ(static_cast<uint8_t>(wire[0]), 0x00);  // continuation, not final
  TYQ_WS_Data_Frame f;
  // Reserved bits set by a peer are ignored.
  const std::string rsv = bytes_of({0xF9, 0x01, 0x5A});
  // 0xF9 is the final flag 0x80, the three reserved bits 0x70 and opcode 9, so dropping the
  // reserved bits leaves a final ping.
  ASSERT_EQ(ws_frame_decode(f, reinterpret_cast<const uint8_t*>(rsv.data()), 3), 3);
  EXPECT_EQ(f.fin, 1);
  EXPECT_EQ(f.opcode, ws_op_ping);
  EXPECT_EQ(payload_of(f), "Z");
}

TEST(WsFrameDecode, ShortFramesDecodeWithoutWaitingForMore) {
  struct Case {
    const char* name;
    std::string wire;
    uint8_t opcode;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {"empty close", bytes_of({0x88, 0x00}), ws_op_close, ""},
      {"empty pong", bytes_of({0x8A, 0x00}), ws_op_pong, ""},
      {"one-byte text", bytes_of({0x81, 0x01, 'A'}), ws_op_text, "A"},
      {"masked empty ping", bytes_of({0x89, 0x80, 9, 9, 9, 9}), ws_op_ping, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* p = reinterpret_cast<const uint8_t*>(c.wire.data());
    TYQ_WS_Data_Frame f;
    // Each shorter prefix has to answer 0. The masked empty ping shows why the key counts: it has
    // no payload, yet it is complete only at byte 6, once all four key bytes are in.
    for (size_t n = 0; n < c.wire.size(); ++n) EXPECT_EQ(ws_frame_decode(f, p, static_cast<int64_t>(n)), 0);
    ASSERT_EQ(ws_frame_decode(f, p, static_cast<int64_t>(c.wire.size())),
              static_cast<int64_t>(c.wire.size()));
    EXPECT_EQ(f.opcode, c.opcode);
    EXPECT_EQ(payload_of(f), c.payload);
  }
  TYQ_WS_Data_Frame f;
  // A null buffer reads as "nothing yet" even with a positive length, and not as a protocol error.
  EXPECT_EQ(ws_frame_decode(f, nullptr, 10), 0);
}

TEST(WsFrameDecode, LongerLengthFormsThanNeededAreRead) {
  const std::string p126 = pattern(126), p5 = "fives";
  struct Case {
    const char* name;
    std::string wire;
    std::string payload;
  };
  // The encoder picks the shortest form, but the decoder takes the length from whichever marker
  // the peer used. The zero key in the last case leaves the payload bytes as they are, so they can
  // be written in plain text.
  const std::vector<Case> cases = {
      {"126 behind marker 127", bytes_of({0x82, 0x7F, 0, 0, 0, 0, 0, 0, 0, 126}) + p126, p126},
      {"5 behind marker 126", bytes_of({0x82, 0x7E, 0, 5}) + p5, p5},
      {"5 behind marker 127, masked with a zero key",
       bytes_of({0x82, 0xFF, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0}) + p5, p5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TYQ_WS_Data_Frame f;
    ASSERT_EQ(ws_frame_decode(f, reinterpret_cast<const uint8_t*>(c.wire.data()),
                              static_cast<int64_t>(c.wire.size())),
              static_cast<int64_t>(c.wire.size()));
    EXPECT_EQ(payload_of(f), c.payload);
  }
}

TEST(WsFrameDecode, ZeroKeyGivesThePayloadAsSent) {
  const std::string wire = bytes_of({0x82, 0x83, 0, 0, 0, 0, 'x', 'y', 'z'});
  TYQ_WS_Data_Frame f;
  ASSERT_EQ(ws_frame_decode(f, reinterpret_cast<const uint8_t*>(wire.data()), 9), 9);
  // The mask flag is still reported although XOR with zero changed nothing; the frame is 2 head
  // bytes, 4 key bytes and 3 payload bytes.
  EXPECT_EQ(f.masked, 1);
  EXPECT_EQ(payload_of(f), "xyz");
}

// A length nobody should send is refused as soon as it can be read, not waited for.
TEST(WsFrameDecode, OverLongAndTopBitLengthsAreProtocolErrors) {
  struct Case {
    const char* name;
    std::string wire;
    int64_t expect;
  };
  // The largest accepted length is 0x10000000, 268,435,456 bytes; one more is refused. A set top
  // bit would turn negative in a signed 64-bit length. The all-ones case has its mask flag set but
  // no key bytes, so the refusal must come before the decoder waits for the key.
  const std::vector<Case> cases = {
      {"one above the limit", bytes_of({0x82, 0x7F, 0, 0, 0, 0, 0x10, 0, 0, 0x01}),
       ws_frame_protocol_error},
      {"top bit set", bytes_of({0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0x05}), ws_frame_protocol_error},
      {"all ones, masked", bytes_of({0x82, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       ws_frame_protocol_error},
      {"exactly the limit waits", bytes_of({0x82, 0x7F, 0, 0, 0, 0, 0x10, 0, 0, 0}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TYQ_WS_Data_Frame f;
    EXPECT_EQ(ws_frame_decode(f, reinterpret_cast<const uint8_t*>(c.wire.data()),
                              static_cast<int64_t>(c.wire.size())),
              c.expect);
    // Nine bytes of a 64-bit length are still only incomplete.
    EXPECT_EQ(ws_frame_decode(f, reinterpret_cast<const uint8_t*>(c.wire.data()), 9), 0);
  }
}

TEST(WsFrameEncode, MasksTheCallersBufferInPlace) {
  std::string payload = "Hello";
  TYQ_WS_Data_Frame f;
  ws_frame_init_send(f);
  // The key is overwritten after the init, which had drawn a random one; the expected bytes need
  // this fixed key.
  std::memcpy(f.mask_key, kRfcKey, 4);
  f.opcode = ws_op_text;
  f.data = reinterpret_cast<uint8_t*>(payload.data());
  f.len = 5;
  Tfifo_Mem_stream out;
  ASSERT_EQ(ws_frame_encode(f, out), 11);
  // The caller's buffer holds the masked bytes after the encode, so a caller that still needs the
  // plain payload must keep a copy.
  EXPECT_EQ(payload, bytes_of({0x7f, 0x9f, 0x4d, 0x51, 0x58}));
}

TEST(WsFrameEncode, RefusesAFrameWithoutPayloadAndAppendsNothing) {
  TYQ_WS_Data_Frame f;
  ws_frame_init_send(f);
  f.len = 10;  // data left null
  Tfifo_Mem_stream out;
  // Bytes already in the FIFO show that a refused frame neither adds a partial head nor disturbs
  // what was queued before it.
  out.WriteString("before");
  EXPECT_EQ(ws_frame_encode(f, out), -1);
  f.len = -1;
  EXPECT_EQ(ws_frame_encode(f, out), -1);
  EXPECT_EQ(out.asString().str(), "before");
}

TEST(WsFrameEncode, InitSendDrawsKeysInRangeAsLittleEndianBytes) {
  std::set<uint32_t> seen;
  for (int i = 0; i < 2000; ++i) {
    TYQ_WS_Data_Frame f;
    // Stale values are set on purpose, so the checks below prove that the init resets them.
    f.opcode = 5;
    f.len = 3;
    ws_frame_init_send(f);
    ASSERT_EQ(f.masked, 1);
    ASSERT_EQ(f.fin, 1);
    ASSERT_EQ(f.opcode, 0);
    ASSERT_EQ(f.len, 0);
    ASSERT_EQ(f.data, nullptr);
    ASSERT_EQ(f.inline_payload, 1);
    // Rebuilds the key with byte 0 lowest. The fourth byte is widened to unsigned first, because a
    // plain int shifted by 24 could run into the sign bit.
    const uint32_t k = f.mask_key[0] | (f.mask_key[1] << 8) | (f.mask_key[2] << 16) |
                       (static_cast<uint32_t>(f.mask_key[3]) << 24);
    ASSERT_GE(k, 10000u);
    ASSERT_LE(k, 0x6FFFFFFu);
    seen.insert(k);
  }
  // About 117 million keys are possible, so 2000 random draws should hardly ever repeat; the
  // margin of a few keeps a chance duplicate from failing the test.
  EXPECT_GT(seen.size(), 1990u);
}

// Keys are drawn ahead in batches; a forked child must not send the ones its parent is
// about to send.
TEST(WsFrameEncode, ForkedChildDrawsOtherKeysThanItsParent) {
  // Returns eight keys of 4 bytes each, the 32 bytes the parent later expects from the pipe.
  auto draw = [] {
    std::string keys;
    for (int i = 0; i < 8; ++i) {
      TYQ_WS_Data_Frame f;
      ws_frame_init_send(f);
      keys.append(reinterpret_cast<const char*>(f.mask_key), 4);
    }
    return keys;
  };
  // This has to happen before the fork: only keys already drawn ahead in the parent could be
  // copied into the child and come out twice.
  draw();  // the pool of this thread is filled now
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child only writes its keys and leaves through _exit, so it does not run the parent's exit
  // handlers or flush its copied output buffers.
  if (pid == 0) {
    const std::string k = draw();
    const bool ok = ::write(fds[1], k.data(), k.size()) == static_cast<ssize_t>(k.size());
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  std::string child(32, '\0');
  size_t got = 0;
  // A read may return fewer bytes than asked for, hence the loop. The parent has closed its own
  // write end above; with that still open, a child that died early would leave this read waiting
  // forever.
  while (got < child.size()) {
    const ssize_t r = read_some(fds[0], child.data() + got, child.size() - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fds[0]);
  int status = 0;
  // The child is reaped before the assertions, so a failing one does not leave a zombie behind.
  retry_eintr([&] { return ::waitpid(pid, &status, 0); });
  ASSERT_EQ(got, child.size());
  EXPECT_NE(child, draw());
}

// A receive buffer that grows a little at a time: the caller decodes while frames are
// complete and removes what each used.
struct StreamFeeder {
  std::string buf;
  std::vector<std::pair<uint8_t, std::string>> frames;
  bool error = false;
  // Decodes from the front of the buffer until a call returns 0 or an error. On 0 the unfinished
  // tail stays for the next feed; on an error the flag is set for good and the bytes stay where
  // they are.
  void feed(const std::string& bytes) {
    buf += bytes;
    TYQ_WS_Data_Frame f;
    for (;;) {
      const int64_t n = ws_frame_decode(f, reinterpret_cast<const uint8_t*>(buf.data()),
                                        static_cast<int64_t>(buf.size()));
      if (n < 0) error = true;
      if (n <= 0) return;
      // The payload is copied out before the erase and the next decode, which reuses the same
      // record.
      frames.emplace_back(f.opcode, payload_of(f));
      buf.erase(0, static_cast<size_t>(n));
    }
  }
};

TEST(WsFrameDecode, MixedStreamFedByteByByteAndSplitAtEveryPosition) {
  const uint8_t key[4] = {0xA1, 0xB2, 0xC3, 0xD4};
  std::vector<std::pair<uint8_t, std::string>> want = {
      {ws_op_close, ""}, {ws_op_text, "A"},        {ws_op_binary, pattern(300)},
      {ws_op_ping, "p"}, {ws_op_text, pattern(125)}, {ws_op_pong, ""},
      {ws_op_binary, pattern(126, 3)},
  };
  std::string stream;
  // Frames at odd positions are masked and the others are not, so the decoder has to switch
  // between the two within one stream.
  for (size_t i = 0; i < want.size(); ++i) stream += encode_frame(want[i].first, want[i].second, i % 2 ? key : nullptr);
  // A non-minimal length in the middle, written by hand.
  stream += bytes_of({0x82, 0x7F, 0, 0, 0, 0, 0, 0, 0, 2, 'o', 'k'});
  want.emplace_back(ws_op_binary, "ok");

  // The stream is 595 bytes long, so this makes 596 rounds. The first and last feed one empty
  // part, which must neither produce a frame nor raise an error.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    StreamFeeder s;
    s.feed(stream.substr(0, cut));
    s.feed(stream.substr(cut));
    ASSERT_FALSE(s.error) << cut;
    ASSERT_EQ(s.frames, want) << "cut at " << cut;
    ASSERT_TRUE(s.buf.empty());
  }

  // Byte by byte, with a 70,000-byte frame among them.
  const std::string big = pattern(70000, 11);
  std::string stream2 = stream + encode_frame(ws_op_binary, big, key) + encode_frame(ws_op_text, "end", nullptr);
  auto want2 = want;
  want2.emplace_back(ws_op_binary, big);
  want2.emplace_back(ws_op_text, "end");
  StreamFeeder s;
  // Each byte triggers a decode from the start of the pending frame, so the big frame is answered
  // with 0 for 70,013 calls and completes on the next: 10 length and flag bytes, 4 key bytes and
  // 70,000 payload bytes.
  for (char c : stream2) s.feed(std::string(1, c));
  EXPECT_FALSE(s.error);
  EXPECT_EQ(s.frames, want2);
}

// The record's own buffer is reused: a shorter large payload after a longer one reads
// right, and a small one goes back to the head.
TEST(WsFrameDecode, RecordReusedAcrossFrames) {
  TYQ_WS_Data_Frame f;
  const std::string a = encode_frame(2, pattern(5000, 1), nullptr);
  const std::string b = encode_frame(2, pattern(200, 2), kRfcKey);
  const std::string c = encode_frame(1, "tiny", kRfcKey);
  // The order matters: long, shorter, tiny. Bytes left over from the 5000-byte payload would show
  // up in the 200-byte one if the length or the buffer start were not set anew.
  for (const auto& [wire, payload] : {std::pair{a, pattern(5000, 1)}, std::pair{b, pattern(200, 2)},
                                      std::pair{c, std::string("tiny")}}) {
    ASSERT_EQ(ws_frame_decode(f, reinterpret_cast<const uint8_t*>(wire.data()),
                              static_cast<int64_t>(wire.size())),
              static_cast<int64_t>(wire.size()));
    EXPECT_EQ(payload_of(f), payload);
  }
  EXPECT_EQ(f.inline_payload, 1);
  EXPECT_EQ(f.data, f.head + 6);  // the copied frame: 2 head bytes, 4 key bytes, payload
  // The large buffer keeps its size after the smaller frames, so a later big payload can use it
  // again.
  EXPECT_GE(f.payload_buf.size(), 5000u);
}

TEST(WsMask, MatchesBytewiseXorAtEveryPhaseAndTail) {
  const uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
  for (uint32_t phase = 0; phase < 4; ++phase) {
    // The sizes lie on and around 8 and 32 bytes, with 0 and 100 besides, so loops that work in
    // wider steps must also get their remainders right.
    for (size_t n : {0u, 1u, 7u, 8u, 31u, 32u, 33u, 100u}) {
      std::string s = pattern(n), want = s;
      // The phase is the key position of the first byte: with phase 1, byte 0 is XORed with 0x22
      // and byte 3 wraps round to 0x11. This lets a payload be masked in pieces.
      for (size_t i = 0; i < n; ++i) want[i] = static_cast<char>(want[i] ^ key[(i + phase) % 4]);
      ws_mask_bytes(reinterpret_cast<uint8_t*>(s.data()), static_cast<int64_t>(n), key, phase);
      EXPECT_EQ(s, want) << "phase " << phase << " n " << n;
    }
  }
}

// ---- file-transfer blocks ----

TEST(WsBlock, FinishLaysTheHeadLittleEndian) {
  std::vector<uint8_t> buf(ws_block_head_size() + ws_block_max_data);
  TYQ_WS_EX_DATA blk;
  ws_block_begin(blk, buf.data());
  // The head alone is 20 bytes: magic 4, session 4, command 2, data length 2 and P1 8. Data
  // therefore starts at offset 20, and three data bytes make a total of 23.
  EXPECT_EQ(blk.total, 20);
  EXPECT_EQ(ws_block_data(blk), buf.data() + 20);
  blk.head.SESS_ID = 0x11223344;
  blk.head.cmd = 12;
  blk.head.P1 = 0x0102030405060708;
  EXPECT_EQ(ws_block_append(blk, "abc", 3), 3);
  ws_block_finish(blk);
  EXPECT_EQ(blk.total, 23);
  // Low bytes come first in each field: session 0x11223344 is sent as 44 33 22 11, and the data
  // length 3 as 03 00 at offset 10.
  const std::string want = bytes_of({0x05, 0xFB, 0x88, 0x09, 0x44, 0x33, 0x22, 0x11, 12, 0, 3, 0,
                                     0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}) +
                           "abc";
  EXPECT_EQ(hex_bytes(std::string(reinterpret_cast<char*>(buf.data()), 23)), hex_bytes(want));
}

TEST(WsBlock, ParseReadsAGoldenBlock) {
  // Download data: session 7, offset 65536 (negative offsets stay signed), 4 data bytes
  // and one byte more in the payload than the block needs.
  std::string wire = bytes_of({0x05, 0xFB, 0x88, 0x09, 7, 0, 0, 0, 22, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 0}) +
                     "dataX";
  TYQ_WS_EX_DATA blk;
  ASSERT_TRUE(ws_block_parse(blk, reinterpret_cast<uint8_t*>(wire.data()), static_cast<int64_t>(wire.size())));
  EXPECT_EQ(blk.head.flag, ws_block_magic);
  EXPECT_EQ(blk.head.SESS_ID, 7u);
  EXPECT_EQ(blk.head.cmd, 22);
  EXPECT_EQ(blk.head.data_len, 4);
  EXPECT_EQ(blk.head.P1, 65536);
  // The total counts only the block itself, 20 + 4, and leaves out the extra byte behind it.
  EXPECT_EQ(blk.total, 24);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ws_block_data(blk)), 4), "data");

  // Bytes 12 to 19 are P1; all of them 0xFF must read as -1 and not as a huge unsigned offset.
  for (int i = 12; i < 20; ++i) wire[i] = static_cast<char>(0xFF);
  ASSERT_TRUE(ws_block_parse(blk, reinterpret_cast<uint8_t*>(wire.data()), static_cast<int64_t>(wire.size())));
  EXPECT_EQ(blk.head.P1, -1);
}

TEST(WsBlock, ParseRefusesBadBlocksAndLeavesTheViewAlone) {
  const std::string good = bytes_of({0x05, 0xFB, 0x88, 0x09, 7, 0, 0, 0, 12, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0}) +
                           "data";
  struct Case {
    const char* name;
    std::string wire;
  };
  // The size cases each miss by one byte: 23 bytes hold the head and three of the four announced
  // data bytes, and 19 bytes are one short of a head.
  std::vector<Case> cases = {
      {"wrong magic", good},
      {"session 0", good},
      {"data_len past the payload", good.substr(0, 23)},
      {"shorter than a head", good.substr(0, 19)},
      {"empty", ""},
  };
  cases[0].wire[0] = 0x06;
  // Byte 4 is the low byte of the session id, which was 7, so clearing it makes the whole id 0.
  cases[1].wire[4] = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TYQ_WS_EX_DATA blk;
    // Marker values: if a refused parse had written to the view, 99 and 5 would be gone.
    blk.head.SESS_ID = 99;
    blk.total = 5;
    EXPECT_FALSE(ws_block_parse(blk, reinterpret_cast<uint8_t*>(c.wire.data()), static_cast<int64_t>(c.wire.size())));
    EXPECT_EQ(blk.head.SESS_ID, 99u);
    EXPECT_EQ(blk.total, 5);
    EXPECT_EQ(blk.data, nullptr);
  }
  // The unchanged bytes do parse, so each refusal above comes from its one alteration.
  std::string copy = good;
  TYQ_WS_EX_DATA blk;
  EXPECT_TRUE(ws_block_parse(blk, reinterpret_cast<uint8_t*>(copy.data()), static_cast<int64_t>(copy.size())));
}

TEST(WsBlock, AppendCutsToTheBlockLimit) {
  // The 64 extra bytes of 0xEE lie behind the largest block; the first of them, at offset 65220,
  // would change if an append wrote too far.
  std::vector<uint8_t> buf(ws_block_head_size() + ws_block_max_data + 64, 0xEE);
  const std::string src = pattern(70000);
  TYQ_WS_EX_DATA blk;
  ws_block_begin(blk, buf.data());
  EXPECT_EQ(ws_block_append(blk, src.data(), 70000), 65200);
  EXPECT_EQ(blk.head.data_len, 65200);
  EXPECT_EQ(std::memcmp(buf.data() + 20, src.data(), 65200), 0);
  // A full block takes nothing more and nothing runs past its buffer.
  EXPECT_EQ(ws_block_append(blk, "x", 1), 0);
  EXPECT_EQ(buf[20 + 65200], 0xEE);
  ws_block_finish(blk);
  EXPECT_EQ(blk.total, 65220);

  // Two appends share the limit.
  ws_block_begin(blk, buf.data());
  EXPECT_EQ(ws_block_append(blk, src.data(), 40000), 40000);
  // Only 65,200 - 40,000 = 25,200 bytes still fit. The append cuts the data and returns what it
  // took, so a caller has to look at the result to know what is left to send.
  EXPECT_EQ(ws_block_append(blk, src.data(), 40000), 25200);
  EXPECT_EQ(blk.head.data_len, 65200);
  EXPECT_EQ(buf[20 + 65200], 0xEE);

  // Nothing for a null source or a count of 0 or less.
  ws_block_begin(blk, buf.data());
  EXPECT_EQ(ws_block_append(blk, nullptr, 10), 0);
  EXPECT_EQ(ws_block_append(blk, src.data(), 0), 0);
  EXPECT_EQ(ws_block_append(blk, src.data(), -5), 0);
  EXPECT_EQ(blk.head.data_len, 0);
}

// Data read straight into the block is counted where it lies.
TEST(WsBlock, AppendOfDataAlreadyInPlace) {
  std::vector<uint8_t> buf(ws_block_head_size() + ws_block_max_data);
  TYQ_WS_EX_DATA blk;
  ws_block_begin(blk, buf.data());
  std::memcpy(ws_block_data(blk), "read", 4);
  // The source is the very place where the data would go. The next piece must therefore be written
  // right behind the bytes already counted, at offset 4 here; otherwise the count and the content
  // would not match.
  EXPECT_EQ(ws_block_append(blk, ws_block_data(blk), 4), 4);
  std::memcpy(ws_block_data(blk) + 4, "more", 4);
  EXPECT_EQ(ws_block_append(blk, ws_block_data(blk) + 4, 4), 4);
  blk.head.SESS_ID = 1;
  ws_block_finish(blk);
  TYQ_WS_EX_DATA back;
  // Parses only blk.total bytes, 28 here, and not the whole buffer, so finish must have set the
  // total first.
  ASSERT_TRUE(ws_block_parse(back, buf.data(), blk.total));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ws_block_data(back)), back.head.data_len), "readmore");
}

// A finished block travels as a binary frame's payload and reads back on the other side.
TEST(WsBlock, BlockThroughAFrame) {
  std::vector<uint8_t> buf(ws_block_head_size() + ws_block_max_data);
  const std::string file = pattern(64832, 5);
  TYQ_WS_EX_DATA blk;
  ws_block_begin(blk, buf.data());
  blk.head.SESS_ID = 42;
  blk.head.cmd = 12;
  blk.head.P1 = 65536;
  ws_block_append(blk, file.data(), static_cast<int32_t>(file.size()));
  ws_block_finish(blk);
  TYQ_WS_Data_Frame f;
  ws_frame_init_send(f);
  f.opcode = ws_op_binary;
  f.data = buf.data();
  f.len = blk.total;
  Tfifo_Mem_stream out;
  // 4 bytes of flags and 16-bit length, 4 key bytes, then the 20-byte block head with 64,832 bytes
  // of file data.
  ASSERT_EQ(ws_frame_encode(f, out), 4 + 4 + 64852);

  TYQ_WS_Data_Frame in;
  auto held = out.Hold();
  ASSERT_EQ(ws_frame_decode(in, held.DataPointer(0), out.DataLength()), out.DataLength());
  TYQ_WS_EX_DATA got;
  // The encode has masked buf in place, so the block is read from the decoded frame, where the
  // masking is undone.
  ASSERT_TRUE(ws_block_parse(got, in.data, in.len));
  EXPECT_EQ(got.head.cmd, 12);
  EXPECT_EQ(got.head.P1, 65536);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ws_block_data(got)), got.head.data_len), file);
}

// Nothing creates the transfer record yet; it starts clear and frees what it owns.
TEST(WsFileInfo, StartsClearAndFreesItsSource) {
  struct CountedSource : TYQ_Data_source_base {
    explicit CountedSource(int* n) : n_(n) {}
    // Counts destructions, so the test can tell a source freed once from one leaked or freed
    // twice.
    ~CountedSource() override { ++*n_; }
    int32_t ReadData(void*, int32_t, int64_t) override { return 0; }
    int* n_;
  };
  int freed = 0;
  {
    // The inner scope ends the record's life before the count is read. The record owns the source,
    // so leaving the scope must delete it through the base pointer.
    TYQ_WS_File_info info;
    EXPECT_FALSE(info.Exists || info.Ready || info.efs_file_exists || info.is_http_url_file || info.is_vpath_file);
    EXPECT_TRUE(info.efs_url.empty() && info.phy_file_name.empty() && info.tag_str.empty());
    EXPECT_EQ(info.recv.got_file_size, 0);
    EXPECT_EQ(info.send.file_sent_pos, 0);
    EXPECT_EQ(info.link_fh, nullptr);
    info.sour_ds = std::make_unique<CountedSource>(&freed);
  }
  EXPECT_EQ(freed, 1);
}

}  // namespace yq_websocket_common_test
}  // namespace qelt
