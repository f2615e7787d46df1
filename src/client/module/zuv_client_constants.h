// Built-in values of the client that a settings file may replace.
//
// The page database's file key only selects the storage layer's scrambling of the file:
// it is obfuscation that keeps the file from being read at a glance by a tool, never
// encryption and never a secret (anyone holding this program holds it). A file written
// with one key reads only with that key, so a replaced key makes older files unreadable.
#pragma once

#include <cstdint>

#include "foundation/bytes/byte_string.h"

namespace qelt {

// The page database's scrambling key when the settings say nothing.
inline constexpr uint32_t kPageDbObfuscationKeyDefault = 0x5A3C96E1u;
// The domain of the service's own hosts in the proxy auto-configuration script; empty
// until a settings file names one.
inline constexpr const char* kServiceDomainDefault = "";

// The key from the settings text's "page_db_obfuscation_key" (hex, up to eight digits, an
// optional "0x"), else the built-in one. A value that does not read as hex keeps the
// built-in key.
uint32_t page_db_obfuscation_key(const ByteString& config_text);
// The settings text's "service_domain" when it is a plain host name (letters, digits,
// '-' and '.'), else the built-in (empty) one.
ByteString service_domain(const ByteString& config_text);

}  // namespace qelt
