#include "overlay/vpn/qj_data_encoder.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/bytes/byte_order.h"
#include "foundation/digest/io_compress_synlz.h"
#include "foundation/digest/yq_encoder_base64.h"
#include "foundation/text/ex_funcs_num.h"
#include "overlay/vpn/overlay_constants.h"

namespace qelt {

namespace {

std::atomic<bool> g_qj_compress{false};

constexpr size_t kQjKeyBlobSize = 128;
constexpr size_t kQjT1Offset = 8;
constexpr size_t kQjT2Offset = 68;

// XORs n bytes with the key stream of table index `index`. Byte i of the data meets byte
// i mod 32 of the stream laid out as eight little-endian words, which is word j mod 8 for
// word j on any host. Whole 32-byte blocks go as two 16-byte vector XORs (unaligned moves
// through memcpy), the rest byte by byte.
typedef uint8_t QjBlock16 __attribute__((vector_size(16)));

void qj_mask(uint8_t* data, size_t n, uint32_t key, unsigned index, const TOverlay_Constants& c) noexcept {
  uint8_t ks[32];
  const uint32_t base = c.cipher_t1[index & 7] ^ key;
  for (size_t i = 0; i < 8; i++) store_le32_unchecked(ks + 4 * i, base ^ c.cipher_t2[i]);
  QjBlock16 k0, k1;
  std::memcpy(&k0, ks, 16);
  std::memcpy(&k1, ks + 16, 16);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    QjBlock16 a, b;
    std::memcpy(&a, data + i, 16);
    std::memcpy(&b, data + i + 16, 16);
    a ^= k0;
    b ^= k1;
    std::memcpy(data + i, &a, 16);
    std::memcpy(data + i + 16, &b, 16);
  }
  for (; i < n; i++) data[i] = static_cast<uint8_t>(data[i] ^ ks[i & 31]);
}

// Compresses length bytes into out when the result fits out_capacity and is shorter than
// the data; its length, or 0 when compression is not used.
int32_t qj_try_compress(const uint8_t* data, int32_t length, uint8_t* out, int32_t out_capacity) {
  if (out == nullptr || out_capacity <= 0) return 0;
  const int64_t bound = synlz_compress_bound(static_cast<uint32_t>(length));
  int32_t n = 0;
  if (out_capacity >= bound) {
    n = synlz_compress(data, static_cast<uint32_t>(length), out);
  } else {
    // The caller's buffer may hold the result but not the compressor's worst case.
    thread_local std::vector<uint8_t> scratch;
    scratch.resize(static_cast<size_t>(bound));
    n = synlz_compress(data, static_cast<uint32_t>(length), scratch.data());
    if (n >= length || n > out_capacity) return 0;
    std::memcpy(out, scratch.data(), static_cast<size_t>(n));
  }
  return n < length ? n : 0;
}

}  // namespace

bool TQJ_Encoder_Core::Encode_Data(uint8_t* data, int32_t length, uint32_t key, uint8_t*& out,
                                   int32_t out_capacity, int32_t& out_len, uint8_t& key_index,
                                   bool partial) {
  // No data is an empty payload, whatever length came with it.
  if (length < 0 || data == nullptr) length = 0;
  if (length < QJ_PARTIAL_BYTES) partial = false;
  uint8_t* payload = data;
  int32_t payload_len = length;
  bool compressed = false;
  if (!partial && length >= QJ_COMPRESS_MIN && g_qj_compress.load(std::memory_order_relaxed)) {
    const int32_t n = qj_try_compress(data, length, out, out_capacity);
    if (n > 0) {
      payload = out;
      payload_len = n;
      compressed = true;
    }
  }
  const unsigned index = static_cast<unsigned>(overlay_draw(1, 100)) % 8;
  key_index = static_cast<uint8_t>(index | (partial ? QJ_KEY_PARTIAL : 0) | (compressed ? QJ_KEY_COMPRESSED : 0));
  if (payload_len > 0) {
    const size_t n = partial ? static_cast<size_t>(QJ_PARTIAL_BYTES) : static_cast<size_t>(payload_len);
    qj_mask(payload, n, key, index, overlay_constants());
  }
  out = payload;
  out_len = payload_len;
  return true;
}

bool TQJ_Encoder_Core::Decode_Data(uint8_t key_index, uint8_t* data, int32_t length, uint32_t key,
                                   uint8_t*& out, int32_t out_capacity, int32_t& out_len) {
  out_len = 0;
  if (length <= 0 || data == nullptr || out == nullptr) return false;
  const bool partial = (key_index & QJ_KEY_PARTIAL) != 0 && length >= QJ_PARTIAL_BYTES;
  const size_t n = partial ? static_cast<size_t>(QJ_PARTIAL_BYTES) : static_cast<size_t>(length);
  qj_mask(data, n, key, key_index & QJ_KEY_INDEX_MASK, overlay_constants());
  if (key_index & QJ_KEY_COMPRESSED) {
    // What a peer sends decides the announced size: it is held to the caller's buffer.
    const int32_t m = synlz_decompress(data, length, out, out_capacity < 0 ? 0 : out_capacity);
    if (m < 0) return false;
    out_len = m;
    return true;
  }
  out = data;
  out_len = length;
  return true;
}

bool TQJ_Encoder_Core::Detect_Https_Acc_able(const uint8_t* frame, int32_t length) {
  if (frame == nullptr || length < QJ_PARTIAL_BYTES) return false;
  if (frame[12] != 0x08 || frame[13] != 0x00) return false;
  if (frame[23] != 6 && frame[23] != 17) return false;
  return frame[34] == 0x01 && frame[35] == 0xBB;
}

void TQJ_Encoder_Core::set_compress_mode(bool on) { g_qj_compress.store(on, std::memory_order_relaxed); }

ByteString TQJ_Encoder_Core::Global_generate_encoder_keys() {
  uint8_t blob[kQjKeyBlobSize];
  rand_bytes(blob, sizeof blob);
  return base64_encode_buf(blob, static_cast<int32_t>(sizeof blob));
}

bool TQJ_Encoder_Core::Global_change_encoder_keys(std::string_view text) {
  const ByteString raw = base64_decode(text);
  const std::string_view b = raw;
  if (b.size() != kQjKeyBlobSize) return false;
  TOverlay_Constants c = overlay_constants();
  for (size_t i = 0; i < 8; i++) {
    c.cipher_t1[i] = load_le32(as_bytes(b), kQjT1Offset + 4 * i);
    c.cipher_t2[i] = load_le32(as_bytes(b), kQjT2Offset + 4 * i);
  }
  set_overlay_constants(c);
  return true;
}

int64_t TQJ_Encoder_Core::init_test(int64_t count) {
  std::fputs("start test TQJ_Encoder_Core.init_test\n", stdout);
  std::fflush(stdout);
  std::vector<uint8_t> buf(1300);
  for (size_t i = 0; i < buf.size(); i++) buf[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> spare(buf.size());
  const uint32_t key = overlay_constants().fixed_key;
  const auto start = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < count; i++) {
    uint8_t* out = spare.data();
    int32_t out_len = 0;
    uint8_t key_index = 0;
    Encode_Data(buf.data(), static_cast<int32_t>(buf.size()), key, out,
                static_cast<int32_t>(spare.size()), out_len, key_index, false);
  }
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - start).count();
  // Keep the masked bytes observable, so the loop is measured as written.
  [[maybe_unused]] static volatile uint8_t sink;
  sink = buf[0] ^ buf[buf.size() - 1];
  std::printf("Time span=%lld\n", static_cast<long long>(ms));
  std::fflush(stdout);
  return ms;
}

}  // namespace qelt
