// The rk-http packet and hello decoders on arbitrary bytes. The first four bytes are the
// scramble value (little-endian), the rest is what arrived.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/bytes/byte_order.h"
#include "http/messages/yq_rkhttp_common.h"
#include "http/rkhttp_test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The seeds are the tests' hand-written bytes, made with the tests' table values.
  static const bool constants_set = [] {
    qelt::set_http_constants(qelt::testing::rkhttp_test_constants());
    return true;
  }();
  (void)constants_set;
  if (size < 4) return 0;
  const int32_t key = static_cast<int32_t>(qelt::load_le32(qelt::ByteSpan(data, 4)));
  const qelt::ByteSpan in(data + 4, size - 4);

  qelt::TYQ_RKHTTP_Packet p;
  p.scramble_value = key;
  const int64_t n = qelt::rkhttp_packet_decode(p, in);
  const int64_t len = qelt::rkhttp_packet_wire_length(key, in);
  if (n > 0 && n != len) std::abort();
  if (n > static_cast<int64_t>(in.size())) std::abort();
  if (len == -1 && n != -1) std::abort();
  if (n > 0) {
    // What was read goes out again and reads back the same.
    qelt::TYQ_RKHTTP_Packet again = p;
    std::string wire;
    if (qelt::rkhttp_packet_encode(again, wire) > 0) {
      qelt::TYQ_RKHTTP_Packet back;
      back.scramble_value = key;
      if (qelt::rkhttp_packet_decode(back, qelt::as_bytes(wire)) != static_cast<int64_t>(wire.size())) std::abort();
      if (back.body.str() != p.body.str()) std::abort();
    }
  }

  qelt::TYQ_RKHTTP_Handshank_packet h;
  if (qelt::rkhttp_handshake_decode(h, in) == 16) {
    uint8_t out[16];
    qelt::rkhttp_handshake_encode(h, std::span<uint8_t, 16>(out));
    qelt::TYQ_RKHTTP_Handshank_packet back;
    if (qelt::rkhttp_handshake_decode(back, qelt::ByteSpan(out, 16)) != 16 ||
        back.first_value != h.first_value || back.second_value != h.second_value)
      std::abort();
  }
  return 0;
}
