// Values every reader and writer of the storage layer's files must share. They have fixed
// defaults; a settings file (ini section "storage") or a test may replace them. The
// key-value file's scrambler only hides keys and values from casual inspection: it is
// obfuscation, not a secret.
#pragma once

#include <cstdint>

#include "foundation/bytes/byte_string.h"

namespace qelt {

struct TStorage_Constants {
  // kv_scramble: the mask of a key or value is mixed from its length and its record's
  // bucket with these two words.
  uint32_t kv_scramble_seed = 0;
  uint32_t kv_scramble_mult = 0;
  // The scrambled SQLite file system mixes this byte with the database's 32-bit key into
  // the mask of every stored byte. Files written with one value read back as garbage
  // with another.
  uint8_t sqlite_vfs_byte = 0;
  // The paged hash database's value scrambler: the key stream of a value is mixed from
  // this word and the file position of its item.
  uint32_t hashdb3_crypt_seed = 0;
};

// A 64-bit mixing step (splitmix64's finaliser) that the storage scramblers build their
// key streams from.
inline uint64_t storage_mix64(uint64_t z) noexcept {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The built-in values.
TStorage_Constants storage_default_constants();
// The values in force (a copy; safe from any thread).
TStorage_Constants storage_constants();
// Replaces the values in force. Objects that already hold a copy (an open key-value
// file's writer) keep theirs.
void set_storage_constants(const TStorage_Constants& c);
// Reads section "storage" of an ini file over the values in force: keys
// "kv_scramble_seed", "kv_scramble_mult", "sqlite_vfs_byte" and "hashdb3_crypt_seed" (hex). A key that is missing or does not read
// as hex keeps its value. False when the file cannot be read.
bool load_storage_constants(const ByteString& ini_file);

}  // namespace qelt
