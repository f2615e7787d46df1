// The system's own SQL functions. Their arguments come from the page's SQL: each reads
// them through SQLite's accessors (any type reads as text or number), keeps its results
// within SQLite's length limit and turns an exception into an SQL error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/digest/yq_encoder_base64.h"
#include "foundation/digest/yq_encoder_sha1_ex.h"
#include "foundation/json/ex_funcs_json.h"
#include "foundation/process/ex_funcs_process.h"
#include "foundation/system/ex_funcs_file.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/system/ex_funcs_udp.h"
#include "foundation/system/posix_io.h"
#include "foundation/text/ex_funcs_num.h"
#include "foundation/text/yq_encoder_utf8.h"
#include "foundation/threads/guarded_call.h"
#include "storage/files/yq_file_path.h"
#include "storage/sqlite/yq_sqlite_v2_funcs.h"

namespace qelt {

namespace {

// Unix ms of 0001-01-01 and 10000-01-01 (UTC): integer date arguments outside them have
// no date text, whatever the zone.
constexpr int64_t kUdfFirstMsec = -62'135'596'800'000;
constexpr int64_t kUdfEndMsec = 253'402'300'800'000;
// One day in milliseconds, more than any time zone's offset, so a value that passes the range
// check still has a four-digit year after the shift to local time.
constexpr int64_t kUdfZoneMargin = 86'400'000;

// The text is fetched before its length because sqlite3_value_text may convert the value, and
// sqlite3_value_bytes then reports the converted size. SQL NULL gives an empty view. The view
// points into SQLite's memory and must not be kept beyond the function call.
std::string_view udf_text(sqlite3_value* v) noexcept {
  const unsigned char* p = sqlite3_value_text(v);
  if (!p) return {};
  return {reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_value_bytes(v))};
}

// The argument's text converted from UTF-8 to code page 936.
ByteString udf_converted(sqlite3_value* v) {
  return TYQ_UTF8::Decode(ByteString(udf_text(v), 65001));
}

// The pointer is the one given to register_sqlite_udfs; it may be null, so callers test it before
// use.
ISqlite_DB_Host* udf_host(sqlite3_context* ctx) noexcept {
  return static_cast<ISqlite_DB_Host*>(sqlite3_user_data(ctx));
}

// A text result: a transient copy that ends at the first NUL byte.
void udf_result_text(sqlite3_context* ctx, std::string_view s) {
  const void* nul = s.empty() ? nullptr : std::memchr(s.data(), 0, s.size());
  if (nul) s = s.substr(0, static_cast<size_t>(static_cast<const char*>(nul) - s.data()));
  // SQLite turns a null text pointer into SQL NULL, so an empty view is passed as "" to give an
  // empty string instead. The transient copy lets callers pass views of temporaries.
  sqlite3_result_text64(ctx, s.empty() ? "" : s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

bool udf_msec_in_range(int64_t ms) noexcept {
  return ms > kUdfFirstMsec + kUdfZoneMargin && ms < kUdfEndMsec - kUdfZoneMargin;
}

// Runs the body of one function; an exception becomes an SQL error (memory: SQLite's own).
template <class F>
void udf_guard(sqlite3_context* ctx, const char* where, F&& f) noexcept {
  // No exception may unwind through SQLite's C frames, so each body runs inside this call.
  // bad_alloc is caught first because it derives from std::exception and would otherwise be
  // reported as an ordinary error.
  try {
    f();
  } catch (const std::bad_alloc&) {
    note_guarded_error(where, "out of memory");
    sqlite3_result_error_nomem(ctx);
  } catch (const std::exception& e) {
    note_guarded_error(where, e.what());
    sqlite3_result_error(ctx, e.what(), -1);
  } catch (...) {
    note_guarded_error(where, "unknown exception");
    sqlite3_result_error(ctx, "unknown exception", -1);
  }
}

int64_t udf_length_limit(sqlite3_context* ctx) noexcept {
  // A new limit of -1 leaves the setting unchanged and just returns the current one.
  return sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LENGTH, -1);
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t udf_days_from_civil(int64_t y, int64_t m, int64_t d) noexcept {
  // January and February count as months of the previous year, so the leap day falls at the end of
  // a year and needs no special case. For 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe 135080;
  // 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Integer division rounds toward zero, so a negative year is lowered by 399 first to land in the
  // era below.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// "yyyy-mm-dd hh:nn:ss", the form dates are stored in, read without the general parser;
// false for anything else (which the general parser then reads, with the same result).
bool udf_fast_datetime_msec(std::string_view s, int64_t& ms) noexcept {
  // Length and separators are checked first, which makes the fixed digit offsets below valid
  // indexes.
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':') return false;
  int v[6] = {};
  static constexpr size_t kAt[6] = {0, 5, 8, 11, 14, 17};
  for (int f = 0; f < 6; ++f) {
    const size_t n = f == 0 ? 4 : 2;
    for (size_t i = 0; i < n; ++i) {
      const char c = s[kAt[f] + i];
      if (c < '0' || c > '9') return false;
      v[f] = v[f] * 10 + (c - '0');
    }
  }
  // Before 1900 the general reading has rules of its own (a date before its epoch reads as
  // now): leave those to it.
  if (v[0] < 1900 || !is_valid_date(v[0], v[1], v[2]) || v[3] > 23 || v[4] > 59 || v[5] > 59) return false;
  const int64_t days = udf_days_from_civil(v[0], v[1], v[2]);
  // The text is local time, so the zone offset is subtracted to reach UTC. With tz_msec at
  // 28,800,000, "1970-01-01 08:00:00" gives 0.
  ms = (((days * 24 + v[3]) * 60 + v[4]) * 60 + v[5]) * 1000 - os_info.tz_msec;
  return true;
}

void udf_unix_time(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  udf_guard(ctx, "sql unix_time", [&] {
    // Any argument count other than one, zero included, returns the current time. The result is in
    // milliseconds.
    if (argc != 1) {
      sqlite3_result_int64(ctx, now_msec());
      return;
    }
    const std::string_view t = udf_text(argv[0]);
    int64_t ms = 0;
    sqlite3_result_int64(ctx, udf_fast_datetime_msec(t, ms) ? ms : text_to_msec(t));
  });
}

void udf_now(sqlite3_context* ctx, int, sqlite3_value**) {
  udf_guard(ctx, "sql now", [&] { udf_result_text(ctx, datetime_to_text(now_datetime(), false)); });
}

void udf_from_unixtime(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  udf_guard(ctx, "sql from_unixtime", [&] {
    if (argc != 1) {
      udf_result_text(ctx, datetime_to_text(now_datetime(), false));
      return;
    }
    const int64_t ms = sqlite3_value_int64(argv[0]);
    // A temporary text made here lives until the end of the whole statement, so the view into it
    // is still valid while SQLite copies it. A value out of range gives an empty string.
    udf_result_text(ctx, udf_msec_in_range(ms) ? std::string_view(datetime_to_text(msec_to_datetime(ms), false))
                                               : std::string_view());
  });
}

void udf_date_add(sqlite3_context* ctx, int, sqlite3_value** argv) {
  udf_guard(ctx, "sql date_add", [&] {
    const int64_t n = sqlite3_value_int64(argv[2]);
    // Clamped before narrowing: 3,000,000,000 becomes 2,147,483,647 instead of wrapping to a
    // negative count.
    const int32_t count = static_cast<int32_t>(std::clamp<int64_t>(n, INT32_MIN, INT32_MAX));
    udf_result_text(ctx, date_text_add(udf_text(argv[0]), udf_text(argv[1]), count));
  });
}

// The calendar fields of a date argument: an INTEGER is Unix ms shown in local time, a
// TEXT is read as a local date-time; false for anything else.
bool udf_date_parts(sqlite3_value* v, TDateParts& p) {
  // The type is read before any accessor can convert the value, since SQLite leaves it undefined
  // afterwards. REAL, BLOB and NULL arguments have no date.
  const int type = sqlite3_value_type(v);
  if (type == SQLITE_INTEGER) {
    const int64_t ms = sqlite3_value_int64(v);
    if (!udf_msec_in_range(ms)) return false;
    p = decode_datetime(msec_to_datetime(ms));
    return true;
  }
  if (type == SQLITE_TEXT) {
    TDateTime t;
    if (!text_to_datetime(udf_text(v), t)) return false;
    p = decode_datetime(t);
    return true;
  }
  return false;
}

// One body serves year to second; the member pointer picks the field at compile time. Without a
// readable date the result is -1, which no calendar field can hold.
template <int TDateParts::*Field>
void udf_date_field(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  udf_guard(ctx, "sql date field", [&] {
    TDateParts p;
    sqlite3_result_int(ctx, argc == 1 && udf_date_parts(argv[0], p) ? p.*Field : -1);
  });
}

void udf_md5(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // The digest covers the code page 936 bytes, as in sha1 and sha2 below: ASCII text hashes the
  // same as in UTF-8, but other characters give a different digest than their UTF-8 form would.
  udf_guard(ctx, "sql md5", [&] { udf_result_text(ctx, md5_text(udf_converted(argv[0]))); });
}

void udf_sha1(sqlite3_context* ctx, int, sqlite3_value** argv) {
  udf_guard(ctx, "sql sha1", [&] { udf_result_text(ctx, sha1_hex(udf_converted(argv[0]))); });
}

void udf_sha2(sqlite3_context* ctx, int, sqlite3_value** argv) {
  udf_guard(ctx, "sql sha2", [&] { udf_result_text(ctx, sha256_hex(udf_converted(argv[0]))); });
}

void udf_get_rcode(sqlite3_context* ctx, int, sqlite3_value** argv) {
  udf_guard(ctx, "sql getRcode", [&] {
    int64_t n = sqlite3_value_int64(argv[0]);
    // Zero, negative numbers, NULL and text without a leading number all end up as one digit.
    if (n <= 0) n = 1;
    // Both bounds are tested before the cast, so the count cannot wrap and no string longer than
    // SQLite would accept is built.
    if (n > udf_length_limit(ctx) || n > INT32_MAX) {
      sqlite3_result_error_toobig(ctx);
      return;
    }
    udf_result_text(ctx, rand_digits(static_cast<int32_t>(n)));
  });
}

void udf_to_base64(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  udf_guard(ctx, "sql to_base64", [&] {
    if (argc != 1 && argc != 2) {
      sqlite3_result_null(ctx);
      return;
    }
    const int64_t mode = argc == 2 ? sqlite3_value_int64(argv[1]) : 0;
    ISqlite_DB_Host* host = udf_host(ctx);
    // Mode 1 encodes the UTF-8 bytes and mode 2 the code page 936 bytes. Any other mode follows
    // the host's charset, and without a host the text is converted.
    const bool keep_utf8 = mode == 1 ? true : mode == 2 ? false : host && host->is_charset_utf8();
    const std::string_view text = udf_text(argv[0]);
    // Base64 grows the text by a third: refuse what could not come back.
    if (static_cast<int64_t>(text.size()) / 3 * 4 + 4 > udf_length_limit(ctx)) {
      // The estimate is never below the padded length of the UTF-8 text: 10 bytes give 10 / 3 * 4
      // + 4 = 16, which is exact, and 9 bytes give 16 where 12 are needed.
      sqlite3_result_error_toobig(ctx);
      return;
    }
    udf_result_text(ctx, keep_utf8 ? base64_encode(text) : base64_encode(udf_converted(argv[0])));
  });
}

void udf_from_base64(sqlite3_context* ctx, int, sqlite3_value** argv) {
  udf_guard(ctx, "sql from_base64", [&] { udf_result_text(ctx, base64_decode(udf_converted(argv[0]))); });
}

void udf_json_get(sqlite3_context* ctx, int, sqlite3_value** argv) {
  udf_guard(ctx, "sql json_get", [&] {
    udf_result_text(ctx, json_get_simple(ByteString(udf_text(argv[0])), udf_converted(argv[1])));
  });
}

void udf_json_get_int(sqlite3_context* ctx, int, sqlite3_value** argv) {
  udf_guard(ctx, "sql json_get_int", [&] {
    // The last argument is the default, so a field that is not found reads as 0.
    sqlite3_result_int64(ctx, json_get_int(ByteString(udf_text(argv[0])), udf_converted(argv[1]), 0));
  });
}

void udf_send_host(sqlite3_context* ctx, int, sqlite3_value** argv) {
  udf_guard(ctx, "sql send_host", [&] {
    const ByteString addr = udf_converted(argv[0]);
    const ByteString text = udf_converted(argv[1]);
    // The send call takes a 32-bit length, so longer text is cut to INT32_MAX. Empty text sends
    // nothing.
    const size_t n = std::min<size_t>(text.size(), INT32_MAX);
    if (n > 0) udp_send_to_addr(addr, text.data(), static_cast<int32_t>(n));
    // The result is the length of the converted text in bytes and says nothing about whether the
    // datagram was sent.
    sqlite3_result_int64(ctx, static_cast<int64_t>(text.size()));
  });
}

void udf_concat(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  udf_guard(ctx, "sql concat", [&] {
    const int64_t limit = udf_length_limit(ctx);
    std::string out;
    for (int i = 0; i < argc; ++i) {
      const std::string_view t = udf_text(argv[i]);
      // Checked before appending, so the buffer never grows past the limit. NULL arguments add
      // nothing, and a call without arguments returns an empty string.
      if (static_cast<int64_t>(out.size() + t.size()) > limit) {
        sqlite3_result_error_toobig(ctx);
        return;
      }
      out.append(t);
    }
    udf_result_text(ctx, out);
  });
}

void udf_str2file(sqlite3_context* ctx, int, sqlite3_value** argv) {
  udf_guard(ctx, "sql str2file", [&] {
    const std::string_view text = udf_text(argv[0]);
    const std::string_view name = udf_text(argv[1]);
    ISqlite_DB_Host* host = udf_host(ctx);
    if (!name.empty() && host) sqlite_str2file(text, name, host->files_root());
    // The result is the text's byte length whether or not a file was written; an empty name, a
    // missing host or a refused path does not show in it.
    sqlite3_result_int64(ctx, static_cast<int64_t>(text.size()));
  });
}

void udf_part_path(sqlite3_context* ctx, int, sqlite3_value** argv) {
  udf_guard(ctx, "sql part_path", [&] {
    std::string s(udf_text(argv[0]));
    // The closing slash makes the last component count as a folder. It is added before backslashes
    // are turned, so text ending in a backslash briefly ends in two slashes, which the folding
    // below reduces to one.
    if (s.empty() || s.back() != '/') s.push_back('/');
    for (char& c : s) {
      if (c == '\\') c = '/';
    }
    // Every "//" by one '/', left to right without looking at what a replacement made.
    std::string folded;
    folded.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
      // Pairs are consumed two characters at a time, so "a///b/" becomes "a//b/" and not "a/b/".
      if (s[i] == '/' && i + 1 < s.size() && s[i + 1] == '/') {
        folded.push_back('/');
        i += 2;
      } else {
        folded.push_back(s[i++]);
      }
    }
    udf_result_text(ctx, TYQ_Path::ExtractFilePath(ByteString(folded), '/'));
  });
}

void udf_part_filename(sqlite3_context* ctx, int, sqlite3_value** argv) {
  udf_guard(ctx, "sql part_filename", [&] {
    udf_result_text(ctx, TYQ_Path::extractfileName(ByteString(udf_text(argv[0])), '/'));
  });
}

void udf_part_fileext(sqlite3_context* ctx, int, sqlite3_value** argv) {
  udf_guard(ctx, "sql part_fileext", [&] {
    udf_result_text(ctx, TYQ_Path::extractfileExt(ByteString(udf_text(argv[0])), false));
  });
}

// SQLite enforces a fixed argument count, so those functions index argv without checking; entries
// with -1 must look at argc themselves. Keep the array size equal to the number of rows: a larger
// size would leave entries with a null name.
constexpr std::array<TYQ_Sqlite_UDF, 25> kSqliteUdfs = {{
    {"unix_time", -1, &udf_unix_time},
    {"now", 0, &udf_now},
    {"from_unixtime", -1, &udf_from_unixtime},
    {"UNIX_TIMESTAMP", -1, &udf_unix_time},
    {"date_add", 3, &udf_date_add},
    {"year", 1, &udf_date_field<&TDateParts::year>},
    {"month", 1, &udf_date_field<&TDateParts::month>},
    {"day", 1, &udf_date_field<&TDateParts::day>},
    {"hour", 1, &udf_date_field<&TDateParts::hour>},
    {"minute", 1, &udf_date_field<&TDateParts::minute>},
    {"second", 1, &udf_date_field<&TDateParts::second>},
    {"md5", 1, &udf_md5},
    {"sha1", 1, &udf_sha1},
    {"sha2", 1, &udf_sha2},
    {"getRcode", 1, &udf_get_rcode},
    {"to_base64", -1, &udf_to_base64},
    {"from_base64", 1, &udf_from_base64},
    {"json_get", 2, &udf_json_get},
    {"json_get_int", 2, &udf_json_get_int},
    {"send_host", 2, &udf_send_host},
    {"concat", -1, &udf_concat},
    {"str2file", 2, &udf_str2file},
    {"part_path", 1, &udf_part_path},
    {"part_filename", 1, &udf_part_filename},
    {"part_fileext", 1, &udf_part_fileext},
}};

// ---- str2file's confined write ----

// The parts of name below root; false when name cannot stand for a file below root.
bool str2file_parts(std::string_view name, std::string_view root, std::vector<std::string_view>& parts) {
  // A NUL inside the name would end it early once it is passed to the system as a C string, so a
  // different file would be opened than the one checked.
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  if (name.front() == '/') {
    while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
    // The character after the root must be a slash, so with root "/data" the name "/data/x" passes
    // and "/database/x" does not.
    if (name.size() <= root.size() || name.substr(0, root.size()) != root || name[root.size()] != '/') {
      return false;
    }
    name.remove_prefix(root.size() + 1);
  }
  size_t b = 0;
  // Empty and "." parts are dropped, so "a/./b//c" gives a, b, c, and a trailing slash has no
  // effect. The parts are views into name and are valid only while its text lives.
  while (b <= name.size()) {
    size_t e = name.find('/', b);
    if (e == std::string_view::npos) e = name.size();
    const std::string_view part = name.substr(b, e - b);
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts.push_back(part);
    b = e + 1;
  }
  // A name such as "." or "./" leaves no part and so names no file.
  return !parts.empty();
}

}  // namespace

std::span<const TYQ_Sqlite_UDF> sqlite_udf_table() noexcept { return kSqliteUdfs; }

// Stops at the first refusal, with the functions before it already registered. The host pointer is
// stored as it is, so the host must outlive every call made through this connection.
int register_sqlite_udfs(sqlite3* db, ISqlite_DB_Host* host) {
  for (const TYQ_Sqlite_UDF& f : kSqliteUdfs) {
    const int rc = sqlite3_create_function(db, f.name, f.argc, SQLITE_UTF8, host, f.func, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

bool sqlite_str2file(std::string_view text, std::string_view name, const ByteString& root) {
  if (root.empty()) return false;
  const std::string os_root = file_os_name(root);
  std::vector<std::string_view> parts;
  // The name is checked before force_dir, so a refused name does not create the root folder
  // either. An absolute name is compared with the root in its operating system form.
  if (!str2file_parts(name, os_root, parts)) return false;
  force_dir(root);
  // Each later step opens relative to a folder descriptor instead of a full path, so renaming a
  // folder during the walk does not redirect it.
  UniqueFd dir(retry_eintr([&] { return ::open(os_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!dir) return false;
  // Folders below root are entered without following links, so none leads elsewhere.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    // A part is a view without a terminating NUL, so openat needs a string copy. For "a/b/c.txt"
    // the loop enters a and b and leaves c.txt as the leaf.
    const std::string part(parts[i]);
    UniqueFd next(retry_eintr([&] {
      return ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }));
    if (!next) return false;
    dir = std::move(next);
  }
  const std::string leaf(parts.back());
  struct stat st;
  // A leaf that does not exist passes, since fstatat then fails, and so does a regular file; a
  // link, folder or device is refused.
  if (::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) return false;
  // The new content goes to a fresh file beside the old one, renamed over it at the end:
  // a link planted meanwhile is replaced, never written through.
  const std::string tmp = "." + leaf + "." + std::string(rand_digits(12)) + ".tmp";
  // The temporary file sits in the target's own folder, so the rename stays within one file
  // system. O_EXCL makes the open fail if the name already exists, even as a link.
  UniqueFd out(retry_eintr([&] {
    return ::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  }));
  if (!out) return false;
  bool ok = write_all(out.get(), text.data(), text.size());
  // close_fd comes first in the expression so that the descriptor is closed even after a failed
  // write. Its result counts too, because some write errors surface only on close. release hands
  // over ownership, so the destructor does not close it again.
  ok = close_fd(out.release()) && ok;
  // The rename swaps the file in one step: a reader sees either the old content or the complete
  // new one.
  if (ok) ok = ::renameat(dir.get(), tmp.c_str(), dir.get(), leaf.c_str()) == 0;
  // After a failed write, close or rename the temporary file is removed and the previous file
  // keeps its content.
  if (!ok) ::unlinkat(dir.get(), tmp.c_str(), 0);
  return ok;
}

}  // namespace qelt
