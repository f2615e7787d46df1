#include "http/websocket/yq_websocket_common.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "foundation/bytes/bounded_reader.h"
#include "foundation/bytes/byte_order.h"
#include "foundation/text/ex_funcs_num.h"

namespace qelt {

namespace {

// The key repeated over eight bytes, starting with key byte `phase`. Both halves hold the
// same four bytes in memory order, so the word is right on either byte order.
uint64_t ws_key_word(const uint8_t key[4], uint32_t phase) noexcept {
  uint8_t k[8];
  for (uint32_t i = 0; i < 8; ++i) k[i] = key[(i + phase) & 3];
  uint64_t w;
  std::memcpy(&w, k, sizeof w);
  return w;
}

// Mask keys come from the cryptographic source in batches: one kernel call a thousand
// frames instead of one every 32 (a server core frames every message it sends).
constexpr size_t kWsKeyPoolWords = 1024;
struct WsKeyPool {
  uint32_t words[kWsKeyPoolWords];
  size_t pos = kWsKeyPoolWords;
};
thread_local WsKeyPool t_ws_keys;

// A forked child must not send the keys its parent already holds.
void ws_drop_keys_in_child() noexcept { t_ws_keys.pos = kWsKeyPoolWords; }

// Uniform in [10000, 0x6FFFFFF]: a 32-bit draw below the largest multiple of the span is
// reduced modulo the span, a draw above it (1.6 %) is thrown away.
uint32_t ws_draw_mask_key() noexcept {
  // A function-local static: after the first call one guard byte is checked, where
  // std::call_once goes through pthread_once on every call.
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, ws_drop_keys_in_child);
    return true;
  }();
  (void)registered;
  constexpr uint32_t kLow = 10000, kSpan = 0x6FFFFFF - kLow + 1;
  constexpr uint32_t kAcceptBelow = (0xFFFFFFFFu / kSpan) * kSpan;
  WsKeyPool& p = t_ws_keys;
  for (;;) {
    if (p.pos == kWsKeyPoolWords) {
      rand_bytes(p.words, sizeof p.words);
      p.pos = 0;
    }
    const uint32_t r = p.words[p.pos];
    p.words[p.pos++] = 0;  // a key handed out is not kept around
    if (r < kAcceptBelow) return kLow + r % kSpan;
  }
}

bool ws_key_is_zero(const uint8_t key[4]) noexcept {
  return (key[0] | key[1] | key[2] | key[3]) == 0;
}

}  // namespace

// Whole words first (the compilers turn the 32-byte body into vector moves), then the tail
// byte by byte.
void ws_mask_copy(uint8_t* dst, const uint8_t* src, size_t n, const uint8_t key[4],
                  uint32_t phase) noexcept {
  const uint64_t w = ws_key_word(key, phase);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    uint64_t a[4];
    std::memcpy(a, src + i, sizeof a);
    a[0] ^= w;
    a[1] ^= w;
    a[2] ^= w;
    a[3] ^= w;
    std::memcpy(dst + i, a, sizeof a);
  }
  for (; i + 8 <= n; i += 8) {
    uint64_t a;
    std::memcpy(&a, src + i, sizeof a);
    a ^= w;
    std::memcpy(dst + i, &a, sizeof a);
  }
  for (; i < n; ++i) dst[i] = static_cast<uint8_t>(src[i] ^ key[(i + phase) & 3]);
}

void ws_mask_bytes(uint8_t* p, int64_t n, const uint8_t key[4], uint32_t phase) noexcept {
  if (!p || n <= 0) return;
  ws_mask_copy(p, p, static_cast<size_t>(n), key, phase);
}

void ws_frame_init_send(TYQ_WS_Data_Frame& frame) {
  frame.masked = 1;
  const uint32_t k = ws_draw_mask_key();
  store_le32(MutableByteSpan(frame.mask_key, 4), 0, k);
  frame.fin = 1;
  frame.len = 0;
  frame.data = nullptr;
  frame.inline_payload = 1;
  frame.opcode = 0;
}

int32_t ws_frame_head(TYQ_WS_Data_Frame& frame) {
  const int64_t len = frame.len;
  if (len < 0) return -1;
  const MutableByteSpan head(frame.head, sizeof frame.head);
  head[0] = static_cast<uint8_t>((frame.fin ? 0x80 : 0) | (frame.opcode & 15));
  head[1] = frame.masked ? 0x80 : 0;
  int32_t head_len = 2;
  if (len <= 125) {
    head[1] = static_cast<uint8_t>(head[1] | len);
  } else if (len <= 0xFFFF) {
    head[1] |= 126;
    store_be16(head, 2, static_cast<uint16_t>(len));
    head_len = 4;
  } else {
    head[1] |= 127;
    store_be64(head, 2, static_cast<uint64_t>(len));
    head_len = 10;
  }
  if (frame.masked) {
    std::memcpy(frame.head + head_len, frame.mask_key, 4);
    head_len += 4;
  }
  return head_len;
}

int64_t ws_frame_encode(TYQ_WS_Data_Frame& frame, Tfifo_Mem_stream& out) {
  const int64_t len = frame.len;
  if (len < 0 || (len > 0 && !frame.data)) return -1;
  const size_t head_len = static_cast<size_t>(ws_frame_head(frame));
  frame.inline_payload = len < 126;
  const int64_t total = static_cast<int64_t>(head_len) + len;
  // The FIFO holds at most 2 GiB; a frame that cannot fit is refused whole.
  if (total > std::numeric_limits<int32_t>::max()) return -1;

  if (frame.masked && len > 0) ws_mask_bytes(frame.data, len, frame.mask_key);
  if (len <= ws_frame_inline_max) {
    // A small frame goes out in one append, which the FIFO makes whole under its lock.
    if (len > 0) std::memcpy(frame.head + head_len, frame.data, static_cast<size_t>(len));
    if (out.Write(frame.head, static_cast<int32_t>(total)) == total) return total;
    if (frame.masked && len > 0) ws_mask_bytes(frame.data, len, frame.mask_key);
    return -1;
  }
  auto held = out.Hold();
  const int32_t before = out.DataLength();
  bool ok = out.Write(frame.head, static_cast<int32_t>(head_len)) == static_cast<int32_t>(head_len);
  if (ok) ok = out.Write(frame.data, static_cast<int32_t>(len)) == len;
  if (!ok) {
    // Never leave half a frame behind: the stream would be out of step for the peer.
    out.SetSize(before);
    if (frame.masked) ws_mask_bytes(frame.data, len, frame.mask_key);
    return -1;
  }
  return total;
}

int64_t ws_frame_decode(TYQ_WS_Data_Frame& frame, const uint8_t* buf, int64_t avail) {
  if (!buf || avail < 2) return 0;
  BoundedReader r(ByteSpan(buf, static_cast<size_t>(avail)));
  uint8_t b0 = 0, b1 = 0;
  r.u8(b0);
  r.u8(b1);
  uint64_t len = b1 & 0x7F;
  if (len == 126) {
    uint16_t v = 0;
    if (!r.u16be(v)) return 0;
    len = v;
  } else if (len == 127) {
    if (!r.u64be(len)) return 0;
  }
  // Covers a 64-bit length with its top bit set too. Refused as soon as the length is
  // readable: waiting for such a payload would stall the connection for good.
  if (len > static_cast<uint64_t>(ws_frame_max_payload)) return ws_frame_protocol_error;
  const bool masked = (b1 & 0x80) != 0;
  uint8_t key[4] = {};
  if (masked && !r.copy(key, 4)) return 0;
  ByteSpan payload;
  if (!r.bytes(static_cast<size_t>(len), payload)) return 0;
  const size_t total = r.pos();

  frame.fin = (b0 & 0x80) ? 1 : 0;
  frame.opcode = b0 & 15;
  frame.masked = masked ? 1 : 0;
  std::memcpy(frame.mask_key, key, 4);
  frame.len = static_cast<int64_t>(len);
  const bool unmask = masked && !ws_key_is_zero(key);
  if (len <= static_cast<uint64_t>(ws_frame_inline_max)) {
    // At most 10 + 4 + 125 bytes: the whole frame fits the head.
    std::memcpy(frame.head, buf, total);
    frame.data = frame.head + (total - len);
    frame.inline_payload = 1;
    if (unmask) ws_mask_copy(frame.data, frame.data, len, key, 0);
  } else {
    if (frame.payload_buf.size() < len) frame.payload_buf.resize(len);
    frame.data = frame.payload_buf.data();
    frame.inline_payload = 0;
    if (unmask) ws_mask_copy(frame.data, payload.data(), len, key, 0);
    else std::memcpy(frame.data, payload.data(), len);
  }
  return static_cast<int64_t>(total);
}

void ws_block_begin(TYQ_WS_EX_DATA& blk, uint8_t* buffer) noexcept {
  blk.head = TYQ_WS_DATA_REC{};
  blk.data = buffer ? buffer + ws_block_head_size() : nullptr;
  blk.total = ws_block_head_size();
}

int32_t ws_block_append(TYQ_WS_EX_DATA& blk, const void* src, int32_t count) noexcept {
  if (!src || count <= 0 || !blk.data) return 0;
  // The room left, not only 65,200 per call: a second append must neither run past the
  // buffer nor wrap the 16-bit length.
  const int32_t room = ws_block_max_data - static_cast<int32_t>(blk.head.data_len);
  count = std::min(count, room);
  if (count <= 0) return 0;
  uint8_t* dst = blk.data + blk.head.data_len;
  if (src != dst) std::memmove(dst, src, static_cast<size_t>(count));
  blk.head.data_len = static_cast<uint16_t>(blk.head.data_len + count);
  return count;
}

void ws_block_finish(TYQ_WS_EX_DATA& blk) noexcept {
  if (!blk.data) return;
  blk.head.flag = ws_block_magic;
  const MutableByteSpan h(blk.data - ws_block_head_size(), ws_block_head_size());
  store_le32(h, 0, blk.head.flag);
  store_le32(h, 4, blk.head.SESS_ID);
  h[8] = blk.head.cmd;
  h[9] = blk.head.key;
  store_le16(h, 10, blk.head.data_len);
  store_le64(h, 12, static_cast<uint64_t>(blk.head.P1));
  blk.total = ws_block_head_size() + blk.head.data_len;
}

bool ws_block_parse(TYQ_WS_EX_DATA& blk, uint8_t* payload, int64_t payload_len) noexcept {
  if (!payload || payload_len < ws_block_head_size()) return false;
  BoundedReader r(ByteSpan(payload, static_cast<size_t>(payload_len)));
  TYQ_WS_DATA_REC h;
  uint64_t p1 = 0;
  r.u32le(h.flag);
  r.u32le(h.SESS_ID);
  r.u8(h.cmd);
  r.u8(h.key);
  r.u16le(h.data_len);
  r.u64le(p1);
  if (!r.ok() || h.flag != ws_block_magic || h.SESS_ID == 0) return false;
  // A block whose length runs past the payload would have its readers take bytes that
  // never arrived.
  if (h.data_len > r.remaining()) return false;
  h.P1 = static_cast<int64_t>(p1);
  blk.head = h;
  blk.data = payload + ws_block_head_size();
  blk.total = ws_block_head_size() + h.data_len;
  return true;
}

}  // namespace qelt
