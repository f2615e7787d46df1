// Values every peer of the overlay must share, and the addresses this client's own name
// queries go to. They have fixed defaults; a settings file (ini section "net") or a test
// may replace them. The datagram scrambler's tables and key only hide datagrams from
// casual inspection: they are obfuscation, not a secret.
#pragma once

#include <array>
#include <cstdint>

#include "foundation/bytes/byte_string.h"

namespace qelt {

struct TNet_Constants {
  // The datagram scrambler: key words 0-7 and 8-15 before keying, the XXH64 seed, and the
  // 14-character key text both ends key it with.
  std::array<uint32_t, 8> scrambler_table1{};
  std::array<uint32_t, 8> scrambler_table2{};
  uint64_t scrambler_seed = 0;
  ByteString scrambler_key_text;
  // The resolvers of the own A query, "a.b.c.d" or "a.b.c.d:port" (port 53 when absent);
  // the second is used only when the first cannot be reached.
  ByteString dns_resolver1;
  ByteString dns_resolver2;
};

// The built-in values.
TNet_Constants net_default_constants();
// The values in force (a copy; safe from any thread).
TNet_Constants net_constants();
// Replaces the values in force.
void set_net_constants(const TNet_Constants& c);
// Reads section "net" of an ini file over the values in force: keys "scrambler_table1" and
// "scrambler_table2" (eight hex words separated by ","), "scrambler_seed" (hex),
// "scrambler_key_text", "dns_resolver1", "dns_resolver2". A key that is missing or does
// not read as its kind keeps its value. False when the file cannot be read.
bool load_net_constants(const ByteString& ini_file);

}  // namespace qelt
