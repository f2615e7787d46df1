// Log files: one line per call, "<local time> [<tag>] <message>" and CR LF, appended under
// the process-wide lock so lines of different threads never interleave.
#pragma once

#include <string_view>

#include "foundation/bytes/byte_string.h"
#include "foundation/bytes/tagged_value.h"
#include "foundation/system/ex_funcs_time.h"

namespace qelt {

// "yyyy-m-d h:n:s.zzz": four-digit year, month to second without leading zeros, three-digit
// milliseconds.
ByteString log_time_text(TDateTime t);
// Appends the line to the file ("\" read as "/", then "//" as "/"); nothing for an empty
// name or before start-up; errors dropped.
void log_to_file(const ByteString& file_name, std::string_view tag, std::string_view message);
// The pattern with backslash-t as a tab and backslash-n as CR LF (either letter case),
// formatted with the arguments (format_text), then log_to_file.
void log_fmt(const ByteString& file_name, std::string_view tag, std::string_view pattern,
             TaggedList args);
void log_fmt(const ByteString& file_name, std::string_view tag, std::string_view pattern,
             std::initializer_list<TaggedValue> args);

}  // namespace qelt
