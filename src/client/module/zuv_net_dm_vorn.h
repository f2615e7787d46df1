// The pure text rules of the "vorn" route, apart so the tests and the fuzzer reach them.
#pragma once

#include <string_view>

#include "foundation/bytes/byte_string.h"

namespace qelt {

// The value of the request head's first header line named Range (ASCII case ignored),
// with bytes below 33 trimmed at both ends; empty when there is none. Only a line's name
// counts: a Referer holding "orange" or the query text appended to the head is no range.
ByteString vorn_request_range(std::string_view head);

// Whether a cache key may name a cache file: at least 6 characters, each of
// [A-Za-z0-9_-], so its pieces can never leave the cache folder.
bool vorn_cache_key_ok(std::string_view key) noexcept;

// temp_path + C[4..5] + "/" + C[6..7] + "/" + C + ".cah" (characters counted from 1);
// empty when the key may not name one.
ByteString vorn_cache_file(const ByteString& temp_path, std::string_view key);

// The range passed on to the device for the page's own: an open range from the start
// becomes the first 512 KiB unless a media library (user agent "Lavf/") asks.
ByteString vorn_device_range(const ByteString& range, std::string_view head);

// The header lines for the device: the page's lines, then the range line when there is a
// range, every "\n\n" made one "\n".
ByteString vorn_device_headers(const ByteString& page_lines, const ByteString& range);

// Every "%2F" (any letter case) made "/".
ByteString vorn_fix_url(const ByteString& url);

// The names of the header lines, for the log: the values may carry tokens.
ByteString vorn_header_names(std::string_view lines);

}  // namespace qelt
