/*
 * Builds timestamped text lines and appends them to a log file. A formatted call expands the
 * pattern's escapes, fills in the arguments and passes the result to log_to_file. That function
 * prepares the name and the line first and takes the process-wide lock last, so other threads wait
 * only for the append.
 */
#include "foundation/system/ex_funcs_log.h"

#include <cstdio>

#include "foundation/process/ex_funcs_process.h"
#include "foundation/system/ex_funcs_file.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/threads/guarded_call.h"

namespace qelt {

ByteString log_time_text(TDateTime t) {
  TDateParts p = decode_datetime(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%d-%d %d:%d:%d.%03d", p.year, p.month, p.day, p.hour, p.minute,
                p.second, p.msec);
  return ByteString(buf);
}

void log_to_file(const ByteString& file_name, std::string_view tag, std::string_view message) {
  ByteString name = replace_text(file_name, "\\", "/", true);
  // Runs after the backslashes are turned, so a doubled backslash collapses to one slash too.
  name = replace_text(name, "//", "/", true);
  ByteString time = log_time_text(now_datetime());
  std::string line;
  line.reserve(time.size() + tag.size() + message.size() + 4);
  line.append(time.view()).append(" [").append(tag).append("] ").append(message);
  RecursiveLock* lock = global_lock();
  // The lock keeps lines apart, so without one nothing is written.
  if (!lock) return;
  LockGuard guard(*lock);
  if (!name.empty()) guarded_call("log_to_file", [&] { append_line_to_file(line, name); });
}

namespace {

std::string expand_escapes(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 8);
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    // An unknown escape or a trailing backslash is copied as it stands.
    if (c == '\\' && i + 1 < pattern.size()) {
      char n = pattern[i + 1];
      if (n == 't' || n == 'T') {
        out.push_back('\t');
        ++i;
        continue;
      }
      if (n == 'n' || n == 'N') {
        out.append("\r\n");
        ++i;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

void log_fmt(const ByteString& file_name, std::string_view tag, std::string_view pattern,
             TaggedList args) {
  // Escapes are expanded before the arguments go in, so an argument such as C:\temp keeps its
  // backslash and t.
  ByteString text = format_text(expand_escapes(pattern), args);
  log_to_file(file_name, tag, text.view());
}

void log_fmt(const ByteString& file_name, std::string_view tag, std::string_view pattern,
             std::initializer_list<TaggedValue> args) {
  log_fmt(file_name, tag, pattern, TaggedList(args.begin(), args.size()));
}

}  // namespace qelt
