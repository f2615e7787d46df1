/*
 * Holds one process-wide set of rk-http values, starting from the built-in ones, and lets a
 * settings file override single keys. Loading copies the set in force, changes the copy key by key
 * and publishes it in one step, so readers never meet a half-loaded set. The text readers write
 * their output only on success, which is what lets a bad key keep its old value.
 */
#include "http/messages/http_constants.h"

#include <charconv>

#include "foundation/system/settings_snapshot.h"
#include "foundation/text/ex_funcs_ini.h"
#include "foundation/text/ex_funcs_text.h"

namespace qelt {

namespace {

TSettingsSnapshot<THttp_Constants>& http_constants_store() {
  // Never destroyed: a request finishing during static destruction still finds its values.
  static auto* s = new TSettingsSnapshot<THttp_Constants>(http_default_constants());
  return *s;
}

bool http_read_number(std::string_view text, int base, uint32_t& out) {
  // A named copy, because s below is a view into it.
  const ByteString trimmed = trim_text(ByteString(text));
  std::string_view s = trimmed;
  // from_chars takes no "0x" itself. A bare "0x" is left alone and fails below, as parsing stops
  // at the "x".
  if (base == 16 && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  if (s.empty()) return false;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // The whole text must be digits, and 64 bits leave room to see an overflow: hex "100000000"
  // parses as 4294967296 and is refused, not cut to 0.
  if (ec != std::errc() || end != s.data() + s.size() || v > 0xFFFFFFFFu) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

// Eight hex words separated by ","; all or nothing.
bool http_read_table(std::string_view s, std::array<uint32_t, 8>& out) {
  // Filled apart from out, so a bad eighth word cannot leave seven new ones behind.
  std::array<uint32_t, 8> t{};
  ByteString rest(s);
  for (uint32_t& w : t) {
    if (rest.empty()) return false;
    if (!http_read_number(fetch_token(rest, ","), 16, w)) return false;
  }
  // Text left after the eighth word refuses the table too.
  if (!rest.empty()) return false;
  out = t;
  return true;
}

}  // namespace

THttp_Constants http_default_constants() {
  THttp_Constants c;
  c.rkhttp_table0 = {0x6B2E94D1u, 0x0C7A53F8u, 0xD3915E27u, 0x48F0B6ACu,
                     0xA15C0D73u, 0x3E86F249u, 0xF7243A9Eu, 0x59DB6105u};
  c.rkhttp_table1 = {0x92C6E03Bu, 0x2D4B7F16u, 0xE8059AC4u, 0x7731C85Fu,
                     0x14EA2D90u, 0xBC9F4167u, 0x4360B7E2u, 0xC51D8A3Cu};
  c.rkhttp_hello_xor = 0x3A7C51E9u;
  c.rkhttp_access_code = 20180611u;
  return c;
}

const THttp_Constants& http_constants() noexcept { return http_constants_store().get(); }

void set_http_constants(const THttp_Constants& c) { http_constants_store().set(c); }

bool load_http_constants(const ByteString& ini_file) {
  TIni_Text ini;
  if (!read_settings_file(ini_file, ini)) return false;
  THttp_Constants c = http_constants();
  ByteString v;
  // The result can be ignored: a refused table leaves c as it was.
  if (ini.Find("http", "rkhttp_table0", v)) http_read_table(v, c.rkhttp_table0);
  if (ini.Find("http", "rkhttp_table1", v)) http_read_table(v, c.rkhttp_table1);
  uint32_t n = 0;
  if (ini.Find("http", "rkhttp_hello_xor", v) && http_read_number(v, 16, n)) c.rkhttp_hello_xor = n;
  if (ini.Find("http", "rkhttp_access_code", v) && http_read_number(v, 10, n)) c.rkhttp_access_code = n;
  set_http_constants(c);
  // True means the file was read, even if no key was taken from it.
  return true;
}

}  // namespace qelt
