// TYQ_HTTP_Base: reason phrases, media types, URL scheme tests and document paths.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "foundation/system/ex_funcs_file.h"
#include "foundation/system/posix_io.h"
#include "foundation/text/ex_funcs_num.h"
#include "http/messages/yq_http_common.h"

namespace qelt {

namespace {

// Answers the small questions HTTP messages raise: the reason phrase for a status code, the media
// type for a file name, whether a text is a web address, where a requested document lies on disk
// and which bytes a range covers. The lookups walk constant tables from the top. document_path
// builds on document_relative, which refuses a path that climbs, and range_text prints what
// range_span worked out. The spool folder is the state kept between calls: it is made on first
// use, guarded by a mutex and used by spool_file for its new files.
struct ReasonRow {
  int32_t code;
  std::string_view text;
};

// The row count is spelled out. An extra row fails to compile, but a count above the rows leaves
// zeroed entries, and code 0 would then find an empty phrase.
constexpr std::array<ReasonRow, 39> kReasonRows = {{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Time-out"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Large"},
    {415, "Unsupported Media Type"},
    {416, "Requested range not satisfiable"},
    {417, "Expectation Failed"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Time-out"},
}};

// One test of the media-type table: the extension begins with (prefix) or equals one of
// the texts; the first row that holds decides.
struct MediaRow {
  // True compares the beginning, so .htm also covers .html; false wants the whole extension, so
  // .ts does not catch .tsx.
  bool prefix;
  std::array<std::string_view, 6> ext;
  std::string_view type;
};

// Order matters when rows overlap: .js as a prefix row would swallow .json further down.
constexpr std::array<MediaRow, 24> kMediaRows = {{
    {true, {".htm"}, "text/html"},
    {true, {".txt"}, "text/html"},
    {false, {".js"}, "text/javascript"},
    {true, {".xml"}, "text/xml"},
    {false, {".jpg", ".jpeg"}, "image/jpeg"},
    {true, {".png"}, "image/png"},
    {true, {".gif"}, "image/gif"},
    {true, {".bmp"}, "image/bmp"},
    {true, {".webp"}, "image/webp"},
    {true, {".webm"}, "video/webm"},
    {true, {".swf"}, "application/x-shockwave-flash"},
    {false, {".ts"}, "video/MP2T"},
    {false, {".mp4"}, "video/mp4"},
    {false, {".mkv"}, "video/x-matroska"},
    {false, {".flac"}, "audio/flac"},
    {false, {".wav", ".wave"}, "audio/wav"},
    {false, {".ape"}, "audio/ape"},
    {false, {".mov"}, "video/quicktime"},
    {false, {".bin", ".iso", ".zip", ".rar", ".gz", ".7z"}, "application/octet-stream"},
    {false, {".apk", ".aar", ".ipa"}, "application/octet-stream"},
    {false, {".wasm"}, "application/wasm"},
    {false, {".json"}, "application/json"},
    {false, {".svg"}, "image/svg+xml"},
    {false, {".css"}, "text/css"},
}};

// The casts matter where char is signed: bytes from 0x80 up would turn negative, count as below 33
// and be cut from UTF-8 text. The result points into the caller's bytes and lives no longer than
// they do.
std::string_view base_trim_below33(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) < 33) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) < 33) s.remove_suffix(1);
  return s;
}

}  // namespace

ByteString TYQ_HTTP_Base::httpCode(int32_t code) {
  for (const ReasonRow& r : kReasonRows) {
    if (r.code == code) return ByteString(r.text);
  }
  // A code with no row, such as 306, still gives a printable text, "unknown code: 306".
  return std::string_view("unknown code: ") + int_to_text_fast(code);
}

ByteString TYQ_HTTP_Base::content_type_of_file(std::string_view fname, const ByteString& DefType) {
  // The extension runs from the last dot and includes it: "a.tar.gz" gives ".gz". A name with no
  // dot gives an empty one and ends at DefType.
  const size_t dot = fname.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : fname.substr(dot);
  for (const MediaRow& row : kMediaRows) {
    for (const std::string_view e : row.ext) {
      // Rows with fewer than six texts leave empty slots, which must not be compared with an empty
      // extension.
      if (e.empty()) continue;
      if (row.prefix ? starts_text(ext, e) : same_text(ext, e)) return ByteString(row.type);
    }
  }
  return DefType;
}

bool TYQ_HTTP_Base::isUrl(std::string_view url) {
  const std::string_view u = base_trim_below33(url);
  return starts_text(u, "http://") || starts_text(u, "https://");
}

// Also true for http and https addresses, so the result does not tell the schemes apart.
bool TYQ_HTTP_Base::isWebsocketUrl(std::string_view url) {
  const std::string_view u = base_trim_below33(url);
  return isUrl(url) || starts_text(u, "ws://") || starts_text(u, "wss://");
}

// Rebuilds the path from its segments, with either slash as separator: "/a//./b\c" becomes
// "a/b/c". Any ".." segment fails the whole path, even in "a/../b", while a name such as "..a" is
// kept. On failure relative is left empty.
bool TYQ_HTTP_Base::document_relative(std::string_view document, std::string& relative) {
  relative.clear();
  // System calls stop at a NUL, so the path opened would be shorter than the one tested here.
  if (document.find('\0') != std::string_view::npos) return false;
  for (size_t i = 0; i <= document.size();) {
    size_t j = i;
    while (j < document.size() && document[j] != '/' && document[j] != '\\') ++j;
    const std::string_view seg = document.substr(i, j - i);
    if (seg == "..") {
      relative.clear();
      return false;
    }
    if (!seg.empty() && seg != ".") {
      if (!relative.empty()) relative.push_back('/');
      relative.append(seg);
    }
    i = j + 1;
  }
  return true;
}

ByteString TYQ_HTTP_Base::document_path(const ByteString& root, std::string_view document) {
  std::string relative;
  if (root.empty() || !document_relative(document, relative)) return ByteString();
  std::string path = file_os_name(root);
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  if (!relative.empty()) path.append("/").append(relative);
  const char last = document.empty() ? '\0' : document.back();
  // Segments lose a closing slash, so it is put back: root "/srv/www/" and document "/docs/" give
  // "/srv/www/docs/".
  if (path.empty() || ((last == '/' || last == '\\') && path.back() != '/')) path.push_back('/');
  return ByteString(std::move(path), CP_UTF8);
}

// Both ends are inclusive. For a total of 1000, a start of -200 gives 800 to 999, and 500 with an
// end of 2000 gives 500 to 999.
TYQ_HTTP_Base::TSpan TYQ_HTTP_Base::range_span(TYQ_HTTP_Range_REc& r, int64_t total) {
  TSpan s;
  if (r.Range_Start < 0) {
    // A suffix longer than the body is the whole body, never a negative offset.
    s.start = std::max<int64_t>(0, total + r.Range_Start);
    s.end = total - 1;
  } else {
    s.start = r.Range_Start;
    // An end of zero or less means "to the last byte"; it is written back into the caller's record
    // too.
    if (r.Range_End <= 0) r.Range_End = total - 1;
    s.end = std::min(total - 1, r.Range_End);
  }
  return s;
}

ByteString TYQ_HTTP_Base::range_text(const TSpan& s, int64_t total) {
  return ByteString(std::string_view("bytes ")) + int_to_text_fast(s.start) + "-" + int_to_text_fast(s.end) + "/" +
         int_to_text_fast(total);
}

ByteString TYQ_HTTP_Base::file_name_part(std::string_view fname) {
  const size_t p = fname.find_last_of("/\\");
  return ByteString(p == std::string_view::npos ? fname : fname.substr(p + 1));
}

ByteString TYQ_HTTP_Base::spool_folder() {
  static std::mutex m;
  static std::string dir;
  std::lock_guard<std::mutex> g(m);
  struct stat st {};
  // lstat does not follow links, so a link put in the folder's place fails the directory test and
  // a new folder is made.
  if (!dir.empty() && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ByteString(dir);
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qelt-spool-XXXXXX";
  // mkdtemp fills in the X letters inside tmpl itself, so dir is taken from tmpl only after it
  // succeeds.
  if (::mkdtemp(tmpl.data()) == nullptr) return ByteString();
  dir = tmpl;
  // Its files go with their connections; the empty folder goes with the process.
  static const int registered = std::atexit([] { ::rmdir(dir.c_str()); });
  (void)registered;
  return ByteString(dir);
}

// Creates an empty file and returns its name, or an empty name on failure. The descriptor is
// closed again, so whoever takes the name opens the file anew and has to delete it.
ByteString TYQ_HTTP_Base::spool_file() {
  const ByteString dir = spool_folder();
  if (dir.empty()) return ByteString();
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string name = dir.str() + "/" + rand_digits(24).str() + ".tmp";
    const int fd = retry_eintr(
        [&] { return ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); });
    if (fd >= 0) {
      close_fd(fd);
      return ByteString(name);
    }
    // Only a name already taken is worth another draw; other errors, such as a full disk, would
    // just repeat.
    if (errno != EEXIST) break;
  }
  return ByteString();
}

}  // namespace qelt
