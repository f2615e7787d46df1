// Shared by the rk-http tests: values of the tests' own for the shared constants, the
// Python peer (tests/http/data/rkhttp_peer.py, an independent codec and scripted server)
// and hex helpers.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/messages/http_constants.h"

namespace qelt::testing {

inline THttp_Constants rkhttp_test_constants() {
  THttp_Constants c;
  c.rkhttp_table0 = {0x01020304u, 0x05060708u, 0x090A0B0Cu, 0x0D0E0F10u,
                     0x11121314u, 0x15161718u, 0x191A1B1Cu, 0x1D1E1F20u};
  c.rkhttp_table1 = {0xA0A1A2A3u, 0xB0B1B2B3u, 0xC0C1C2C3u, 0xD0D1D2D3u,
                     0xE0E1E2E3u, 0xF0F1F2F3u, 0x80818283u, 0x90919293u};
  c.rkhttp_hello_xor = 0x11223344u;
  c.rkhttp_access_code = 424242u;
  return c;
}

// Puts the tests' values in force for its lifetime.
class RkhttpTestConstants {
 public:
  RkhttpTestConstants() { set_http_constants(rkhttp_test_constants()); }
  ~RkhttpTestConstants() { set_http_constants(http_default_constants()); }
  RkhttpTestConstants(const RkhttpTestConstants&) = delete;
  RkhttpTestConstants& operator=(const RkhttpTestConstants&) = delete;
};

inline std::string rkhttp_peer_script() {
  const char* src = std::getenv("QELT_SOURCE_DIR");
  return std::string(src && *src ? src : ".") + "/tests/http/data/rkhttp_peer.py";
}

// The constants in force as the peer's CONFIG argument.
inline std::string rkhttp_peer_config() {
  const THttp_Constants& c = http_constants();
  auto list = [](const std::array<uint32_t, 8>& t) {
    std::string s = "[";
    for (size_t i = 0; i < t.size(); i++) s += (i ? "," : "") + std::to_string(t[i]);
    return s + "]";
  };
  return "{\"t0\":" + list(c.rkhttp_table0) + ",\"t1\":" + list(c.rkhttp_table1) +
         ",\"hx\":" + std::to_string(c.rkhttp_hello_xor) + "}";
}

inline std::string rkhttp_hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string r;
  r.reserve(s.size() * 2);
  for (unsigned char c : s) {
    r += d[c >> 4];
    r += d[c & 15];
  }
  return r;
}

// "-" stands for empty.
inline std::string rkhttp_hex_field(std::string_view s) { return s.empty() ? "-" : rkhttp_hex(s); }

// Hex digits (blanks between pairs allowed) to bytes; "-" is empty.
inline std::string rkhttp_unhex(std::string_view h) {
  std::string r;
  if (h == "-") return r;
  auto val = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i < h.size();) {
    if (h[i] == ' ') {
      i++;
      continue;
    }
    r += static_cast<char>(val(h[i]) * 16 + val(h[i + 1]));
    i += 2;
  }
  return r;
}

}  // namespace qelt::testing
