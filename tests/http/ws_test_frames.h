// WebSocket frames written out by hand in the layout of RFC 6455, for tests that play a
// peer over a raw socket: an independent writer, not the frame codec under test.
#pragma once

#include <cstdint>
#include <string>

namespace qelt::ws_test_frames {

// One frame of op and payload (under 65,536 bytes) with fin set (fin false: clear),
// masked with key when one is given.
inline std::string frame(uint8_t op, const std::string& payload, const uint8_t* key = nullptr, bool fin = true) {
  std::string f(1, static_cast<char>((fin ? 0x80 : 0) | op));
  const char mask = key ? static_cast<char>(0x80) : 0;
  if (payload.size() < 126) {
    f += static_cast<char>(mask | static_cast<char>(payload.size()));
  } else {
    f += static_cast<char>(mask | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  }
  if (!key) return f + payload;
  f.append(reinterpret_cast<const char*>(key), 4);
  for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ static_cast<char>(key[i % 4]));
  return f;
}

}  // namespace qelt::ws_test_frames
