// What the facade asks of the platform's file (os_funcs_linux.cpp): plain queries with
// results in the operating system's own text (UTF-8). No platform header comes in here.
#pragma once

#include <string>
#include <string_view>

#include "foundation/bytes/byte_string.h"

namespace qelt {

enum class TUserFolder { documents, downloads, pictures, public_share };

// The user's folder of that kind, created when missing; empty when it cannot be had.
std::string platform_user_folder(TUserFolder kind);

// The first command-line argument of the running program, as it was given.
std::string platform_program_argument();

// A byte string of the client (a file name, a URL, a body) as UTF-8, decoded by its tag.
std::string os_text_of(const ByteString& s);

// UTF-8 text the operating system handed over, as a byte string of code page 936.
ByteString os_text_to_byte_string(std::string_view utf8);

}  // namespace qelt
