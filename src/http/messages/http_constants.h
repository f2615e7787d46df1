// Values every rk-http peer must share: the two word tables of the rk-http mask, the
// constant the hello's two values are XORed with, and the access code a client sends when
// its address names none. The mask and the hello constant only keep the stream from
// reading as plain HTTP at a glance: they are obfuscation, never encryption, and anyone
// holding this program holds them. The access code is what a server expects by default; it
// is a setting, and nothing writes it to a log line.
//
// They have built-in values of our own; a settings file (ini section "http") or a test may
// replace them. Every packet reads them, so the values in force are an immutable snapshot
// behind one atomic pointer: a reader takes a reference without a lock or a copy, and a
// replacement publishes a new snapshot. Replaced snapshots stay alive for the rest of the
// process (a reader may still hold one); replacements are rare (start-up, tests).
#pragma once

#include <array>
#include <cstdint>

#include "foundation/bytes/byte_string.h"

namespace qelt {

struct THttp_Constants {
  // The rk-http mask's word tables: the lowest bit of a packet's scramble value picks one.
  std::array<uint32_t, 8> rkhttp_table0{};
  std::array<uint32_t, 8> rkhttp_table1{};
  // XORed with both values of the rk-http hello.
  uint32_t rkhttp_hello_xor = 0;
  // The access code of an rk-http address without "code@".
  uint32_t rkhttp_access_code = 0;
};

// The built-in values.
THttp_Constants http_default_constants();
// The values in force. The reference stays valid for the life of the process; take it once
// per packet so that one packet never mixes two sets.
const THttp_Constants& http_constants() noexcept;
// Replaces the values in force (safe from any thread; readers see the old or the new set).
void set_http_constants(const THttp_Constants& c);
// Reads section "http" of an ini file over the values in force: "rkhttp_table0" and
// "rkhttp_table1" (eight hex words separated by ","), "rkhttp_hello_xor" (hex) and
// "rkhttp_access_code" (decimal, as it is written in front of an address). A key that is
// missing or does not read as its kind keeps its value. False when the file cannot be read.
bool load_http_constants(const ByteString& ini_file);

}  // namespace qelt
