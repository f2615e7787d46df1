/*
 * Keeps one process-wide set of storage constants behind a mutex. Readers take a copy and writers
 * replace the whole set, so nobody sees one half changed. Loading a settings file starts from a
 * copy of the current set, changes the values that parse and then puts the result in force in one
 * step.
 */
#include "storage/files/storage_constants.h"

#include <charconv>
#include <mutex>

#include "foundation/text/ex_funcs_ini.h"
#include "foundation/text/ex_funcs_text.h"

namespace qelt {

namespace {

// A function-local static is built on first use, so the lock also works for calls made during
// static initialisation.
std::mutex& storage_constants_mutex() {
  static std::mutex m;
  return m;
}

// Hands out a reference to the shared set, so callers must hold the mutex while they use it.
TStorage_Constants& storage_constants_in_force() {
  static TStorage_Constants c = storage_default_constants();
  return c;
}

// "0x1F" and " 1f " both give 31. A bare "0x", trailing characters or more than 32 bits give false
// and leave out unchanged.
bool read_storage_hex32(std::string_view text, uint32_t& out) {
  const ByteString trimmed = trim_text(ByteString(text));
  std::string_view s = trimmed;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  if (s.empty()) return false;
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  out = v;
  return true;
}

}  // namespace

TStorage_Constants storage_default_constants() {
  TStorage_Constants c;
  c.kv_scramble_seed = 0x5A3C96E1u;
  c.kv_scramble_mult = 0x2C1B3C6Du;
  c.sqlite_vfs_byte = 0xA7u;
  c.hashdb3_crypt_seed = 0x6B43A9E5u;
  return c;
}

TStorage_Constants storage_constants() {
  std::lock_guard<std::mutex> g(storage_constants_mutex());
  return storage_constants_in_force();
}

void set_storage_constants(const TStorage_Constants& c) {
  std::lock_guard<std::mutex> g(storage_constants_mutex());
  storage_constants_in_force() = c;
}

bool load_storage_constants(const ByteString& ini_file) {
  TIni_Text ini;
  if (!read_settings_file(ini_file, ini)) return false;
  TStorage_Constants c = storage_constants();
  ByteString v;
  uint32_t w = 0;
  if (ini.Find("storage", "kv_scramble_seed", v) && read_storage_hex32(v, w)) c.kv_scramble_seed = w;
  if (ini.Find("storage", "kv_scramble_mult", v) && read_storage_hex32(v, w)) c.kv_scramble_mult = w;
  if (ini.Find("storage", "hashdb3_crypt_seed", v) && read_storage_hex32(v, w)) c.hashdb3_crypt_seed = w;
  // The range test stops a value such as 0x1A7 from being cut to 0xA7 by the cast.
  if (ini.Find("storage", "sqlite_vfs_byte", v) && read_storage_hex32(v, w) && w <= 0xFFu) {
    c.sqlite_vfs_byte = static_cast<uint8_t>(w);
  }
  set_storage_constants(c);
  return true;
}

}  // namespace qelt
