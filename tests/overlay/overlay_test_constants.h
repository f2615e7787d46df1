// The overlay's tests run under a set of shared values of their own and with the random
// draws pinned, so that expected bytes can be written out by hand.
#pragma once

#include <atomic>
#include <cstdint>

#include "overlay/vpn/overlay_constants.h"

namespace qelt::overlay_test_support {

// Header mask 11 22 .. CC; the cipher tables and keys are arbitrary distinct words.
inline TOverlay_Constants test_constants() {
  TOverlay_Constants c;
  c.header_mask = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC};
  c.cipher_t1 = {0x01234567u, 0x89ABCDEFu, 0x13579BDFu, 0x2468ACE0u,
                 0xF0E1D2C3u, 0xB4A59687u, 0x78695A4Bu, 0x3C2D1E0Fu};
  c.cipher_t2 = {0x11111111u, 0x22222222u, 0x44444444u, 0x88888888u,
                 0x0F0F0F0Fu, 0xF0F0F0F0u, 0x00FF00FFu, 0xFF00FF00u};
  c.fixed_key = 0x5A5AA5A5u;
  c.hello_check = 0xA1B2C3D4u;
  // The variant's values as built in: a client tells the success answer's length by its
  // first byte being 1, so a zero marker would make every variant uplink fail.
  const TOverlay_Constants built_in = overlay_default_constants();
  c.socks6_request_mask = built_in.socks6_request_mask;
  c.socks6_stream_mask = built_in.socks6_stream_mask;
  c.socks6_success_marker = built_in.socks6_success_marker;
  c.socks6_filler = built_in.socks6_filler;
  return c;
}

// The masking value and the draw behind the table index (index = draw mod 8).
inline std::atomic<int32_t> pinned_mask_value{0x2A};
inline std::atomic<int32_t> pinned_index_draw{13};

inline int32_t pinned_draw(int32_t lo, int32_t hi) noexcept {
  if (lo == 20 && hi == 200) return pinned_mask_value.load();
  if (lo == 1 && hi == 100) return pinned_index_draw.load();
  return lo;
}

// Puts the test values and the pinned draws in force for a scope, then the built-in values
// and the cryptographic source back.
class ScopedTestOverlay {
 public:
  explicit ScopedTestOverlay(const TOverlay_Constants& c = test_constants()) {
    set_overlay_constants(c);
    set_overlay_draw(&pinned_draw);
    pinned_mask_value = 0x2A;
    pinned_index_draw = 13;
  }
  ~ScopedTestOverlay() {
    set_overlay_draw(nullptr);
    set_overlay_constants(overlay_default_constants());
  }
  ScopedTestOverlay(const ScopedTestOverlay&) = delete;
  ScopedTestOverlay& operator=(const ScopedTestOverlay&) = delete;
};

}  // namespace qelt::overlay_test_support
