/*
 * Keeps one process-wide set of network constants behind a mutex and hands it out only by copy, so
 * a reader never holds a reference into shared state. The set starts from the built-in defaults on
 * first use. Loading a settings file edits a private copy and then publishes it in one step.
 */
#include "net/sockets/net_constants.h"

#include <charconv>
#include <mutex>

#include "foundation/text/ex_funcs_ini.h"
#include "foundation/text/ex_funcs_text.h"

namespace qelt {

namespace {

std::mutex& constants_mutex() {
  static std::mutex m;
  return m;
}

// The reference is to the shared object itself: hold constants_mutex() for as long as it is used.
TNet_Constants& constants_in_force() {
  static TNet_Constants c = net_default_constants();
  return c;
}

// The "0x" prefix is optional and is stripped here because from_chars does not accept it in base
// 16. "0x1F" gives 31; a bare "0x", trailing characters or more than 64 bits fail and leave out
// untouched.
bool read_hex64(std::string_view text, uint64_t& out) {
  const ByteString trimmed = trim_text(ByteString(text));
  std::string_view s = trimmed;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  if (s.empty()) return false;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  out = v;
  return true;
}

// Eight hex words separated by ","; all or nothing.
bool read_table(std::string_view s, std::array<uint32_t, 8>& out) {
  std::array<uint32_t, 8> t{};
  ByteString rest(s);
  for (size_t i = 0; i < t.size(); i++) {
    if (rest.empty()) return false;
    uint64_t v = 0;
    // Parsing in 64 bits lets a word such as 100000000 be refused instead of cut to 0.
    if (!read_hex64(fetch_token(rest, ","), v) || v > 0xFFFFFFFFu) return false;
    t[i] = static_cast<uint32_t>(v);
  }
  if (!rest.empty()) return false;
  out = t;
  return true;
}

}  // namespace

TNet_Constants net_default_constants() {
  TNet_Constants c;
  c.scrambler_table1 = {0x7C3A91E5u, 0x1B6F04D2u, 0xE84D27A9u, 0x52C9B13Eu,
                        0x9A0E6F71u, 0x3D58C2B4u, 0xC617E08Du, 0x64B3592Fu};
  c.scrambler_table2 = {0xA5D2473Cu, 0x0F9B6E18u, 0x71E43DC6u, 0xDB2085A3u,
                        0x48C7F90Bu, 0xB61A2E57u, 0x2E95D4F0u, 0x8F3C6B19u};
  c.scrambler_seed = 0x9E3779B97F4A7C15ull;
  c.scrambler_key_text = "qelt-udp-mask!";
  c.dns_resolver1 = "1.1.1.1";
  c.dns_resolver2 = "8.8.8.8";
  return c;
}

TNet_Constants net_constants() {
  std::lock_guard<std::mutex> g(constants_mutex());
  return constants_in_force();
}

void set_net_constants(const TNet_Constants& c) {
  std::lock_guard<std::mutex> g(constants_mutex());
  constants_in_force() = c;
}

bool load_net_constants(const ByteString& ini_file) {
  TIni_Text ini;
  if (!read_settings_file(ini_file, ini)) return false;
  TNet_Constants c = net_constants();
  ByteString v;
  if (ini.Find("net", "scrambler_table1", v)) read_table(v, c.scrambler_table1);
  if (ini.Find("net", "scrambler_table2", v)) read_table(v, c.scrambler_table2);
  uint64_t seed = 0;
  if (ini.Find("net", "scrambler_seed", v) && read_hex64(v, seed)) c.scrambler_seed = seed;
  if (ini.Find("net", "scrambler_key_text", v) && !v.empty()) c.scrambler_key_text = v;
  if (ini.Find("net", "dns_resolver1", v) && !v.empty()) c.dns_resolver1 = v;
  if (ini.Find("net", "dns_resolver2", v) && !v.empty()) c.dns_resolver2 = v;
  // Published once, after all keys are read, so other threads never see a half-loaded set.
  set_net_constants(c);
  return true;
}

}  // namespace qelt
