// Any bytes as a compressed payload from a peer: byte 0 is the key-index byte (bit 6 is
// forced), byte 1 times 16 the receiving buffer's size, the rest the SynLZ stream before
// masking. The stream is masked as a sender would, then decoded into a buffer of exactly
// that size: decoding never writes past it, reports a length that fits, and reports 0 when
// it refuses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "overlay/vpn/qj_data_encoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using qelt::TQJ_Encoder_Core;
  if (size < 2) return 0;
  const uint8_t key_index = static_cast<uint8_t>(data[0] | qelt::QJ_KEY_COMPRESSED);
  const int32_t capacity = data[1] * 16;
  std::vector<uint8_t> payload(data + 2, data + size);
  const int32_t len = static_cast<int32_t>(payload.size());
  const uint32_t key = 0x2468ACE1u;

  // Masking is its own inverse: "decoding" without the compressed bit masks.
  uint8_t* masked = payload.data();
  int32_t n = 0;
  TQJ_Encoder_Core::Decode_Data(static_cast<uint8_t>(key_index & ~qelt::QJ_KEY_COMPRESSED), payload.data(),
                                len, key, masked, 0, n);

  std::unique_ptr<uint8_t[]> buf(new uint8_t[capacity > 0 ? static_cast<size_t>(capacity) : 1]);
  uint8_t* out = buf.get();
  int32_t out_len = -1;
  const bool ok = TQJ_Encoder_Core::Decode_Data(key_index, payload.data(), len, key, out, capacity, out_len);
  if (ok) {
    if (out != buf.get() || out_len < 0 || out_len > capacity) std::abort();
  } else if (out_len != 0) {
    std::abort();
  }
  if (len == 0 && ok) std::abort();
  return 0;
}
