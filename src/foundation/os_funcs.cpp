/*
 * Supplies the portable half of the operating system facade: base methods, standard folders, and
 * conversion between UTF-8 and the program's own string types. os_funcs() hands out the single
 * instance, which init() creates for the platform. The path methods take UTF-8 from the
 * environment or the platform_ helpers and finish in os_utf8_to_wide or os_text_to_byte_string.
 */
#include "foundation/os_funcs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "foundation/os_funcs_platform.h"

namespace qelt {

// A platform class must override the methods that throw before they are used; showHint does
// nothing instead, so a platform without hints needs no override.
void TYQ_OS_Funcs::openURL(const WideString&) { throw EAbstractError("openURL"); }
void TYQ_OS_Funcs::showHint(const WideString&) {}
void TYQ_OS_Funcs::log(const WideString&) { throw EAbstractError("log"); }
int32_t TYQ_OS_Funcs::GetMemUsage(int32_t) { throw EAbstractError("GetMemUsage"); }
bool TYQ_OS_Funcs::is_process_alive(int32_t) { throw EAbstractError("is_process_alive"); }

ByteString TYQ_OS_Funcs::get_download_path() {
  return os_text_to_byte_string(platform_user_folder(TUserFolder::downloads));
}

ByteString TYQ_OS_Funcs::get_app_id_name() {
  return app_id_from_program_path(platform_program_argument());
}

// HOME wins over the account database, and the result ends in a slash: "/home/u" becomes
// "/home/u/". If neither source names a folder, the result is "/".
WideString TYQ_OS_Funcs::getHomePath() {
  std::string home;
  if (const char* h = std::getenv("HOME")) home = h;
  if (home.empty()) {
    long n = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it knows no limit, hence the fixed size. The strings in pw point into
    // buf, so home has to be copied while buf still lives.
    std::vector<char> buf(n > 0 ? static_cast<size_t>(n) : 16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_dir)
      home = found->pw_dir;
  }
  if (home.empty() || home.back() != '/') home += '/';
  return os_utf8_to_wide(home);
}

WideString TYQ_OS_Funcs::getDataPath() {
  return os_utf8_to_wide(platform_user_folder(TUserFolder::documents));
}

TYQ_OS_Funcs* os_funcs() {
  // Made once and never freed: the facade outlives every other object of the process.
  static TYQ_OS_Funcs* const the_one = TYQ_OS_Funcs::init();
  return the_one;
}

// The folder part goes first, so dots in folder names do not count; then the name is cut at its
// first dot: "/opt/v1.2/demo.x.bin" gives "demo".
ByteString app_id_from_program_path(std::string_view program_path) {
  std::string_view name = program_path;
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (auto dot = name.find('.'); dot != std::string_view::npos) name = name.substr(0, dot);
  return os_text_to_byte_string(name);
}

std::string os_text_of(const ByteString& s) { return s.str(); }

ByteString os_text_to_byte_string(std::string_view utf8) {
  for (unsigned char c : utf8)
    if (c >= 0x80) return ByteString(utf8, CP_UTF8);
  return ByteString(utf8);
}

WideString os_utf8_to_wide(std::string_view s) {
  WideString out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    int len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // C0 and C1 could only start overlong forms, and F5 and up lie past U+10FFFF, so they leave
    // len at 0 and fail below. For E2 82 AC, cp goes 2, 0x82, 0x20AC.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07, min = 0x10000;
    }
    bool ok = len > 0 && i + len <= n;
    for (int k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      // Only one byte is skipped, so a valid character right after a broken lead byte is still
      // decoded.
      out.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, which splits into D83D and DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::string os_wide_to_utf8(const WideString& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    // A high surrogate counts only with a low one after it; a lone half becomes U+FFFD, since
    // UTF-8 may not encode surrogates.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace qelt
