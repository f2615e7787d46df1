// The text rules of the overlay client's HTTP requests and downloads.
#include "overlay/core/vorn_cli_http.h"

#include <algorithm>
#include <string>

#include "foundation/json/ex_funcs_json.h"
#include "foundation/text/ex_funcs_param.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/text/yq_encoder_utf8.h"

namespace qelt {

namespace {

// The byte goes in as unsigned, so values of 0x80 and above are not handed over as negative
// numbers where char is signed.
char vhttp_lower(char c) { return static_cast<char>(fold_byte(static_cast<unsigned char>(c))); }

// The length test comes first and keeps s[i] in range below. An empty prefix matches any text.
bool vhttp_starts_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (vhttp_lower(s[i]) != vhttp_lower(prefix[i])) return false;
  }
  return true;
}

// Position of the first occurrence of needle in s, ASCII case ignored; npos when none.
size_t vhttp_find_ci(std::string_view s, std::string_view needle, size_t from = 0) {
  // An empty needle is found at once at from, as the standard find does, unless from lies past the
  // end.
  if (needle.empty()) return from <= s.size() ? from : std::string_view::npos;
  // Adding the needle's size to i, rather than subtracting it from s.size(), avoids an unsigned
  // wrap when the needle is longer than the text.
  for (size_t i = from; i + needle.size() <= s.size(); ++i) {
    if (vhttp_starts_ci(s.substr(i), needle)) return i;
  }
  return std::string_view::npos;
}

// Replaces from left to right without overlap, ignoring letter case. What was inserted is not
// searched again. The from text must not be empty: at would then never advance and the loop would
// not end.
std::string vhttp_replace_ci(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t at = 0;
  for (;;) {
    const size_t p = vhttp_find_ci(s, from, at);
    if (p == std::string_view::npos) break;
    out.append(s.substr(at, p - at));
    out.append(to);
    at = p + from.size();
  }
  out.append(s.substr(at));
  return out;
}

// The exact-case counterpart of vhttp_replace_ci, with the same need for a non-empty from. As
// output is not searched again, "//" to "/" turns "///" into "//".
std::string vhttp_replace(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t at = 0;
  for (;;) {
    const size_t p = s.find(from, at);
    if (p == std::string_view::npos) break;
    out.append(s.substr(at, p - at));
    out.append(to);
    at = p + from.size();
  }
  out.append(s.substr(at));
  return out;
}

// Strips blanks and control bytes at both ends, including the CR of a CRLF line. Without the
// unsigned casts, bytes from 0x80 up could count as negative and be stripped too.
std::string vhttp_trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 0x20) --e;
  return std::string(s.substr(b, e - b));
}

std::string vhttp_backslash_to_slash(std::string_view s) {
  std::string r(s);
  std::replace(r.begin(), r.end(), '\\', '/');
  return r;
}

// What follows the last "/" (the whole text when there is none).
std::string_view vhttp_last_name(std::string_view s) {
  const size_t p = s.rfind('/');
  return p == std::string_view::npos ? s : s.substr(p + 1);
}

}  // namespace

int32_t vorn_http_sync_timeout(int32_t sec) noexcept { return sec <= 0 ? 5 : std::min(sec, 60); }

int32_t vorn_http_async_timeout(int32_t sec) noexcept { return sec <= 0 ? 30 : std::min(sec, 60); }

int32_t vorn_http_async2_timeout(int32_t sec) noexcept { return sec <= 0 ? 30 : sec; }

ByteString vorn_http_async_url(std::string_view url) {
  if (vhttp_starts_ci(url, "vuhttp://")) return ByteString("udp-http://" + std::string(url.substr(9)));
  if (vhttp_starts_ci(url, "uhttp://")) return ByteString("udp-http://" + std::string(url.substr(8)));
  return ByteString(url);
}

ByteString vorn_http_async2_url(std::string_view url) {
  if (vhttp_starts_ci(url, "vuhttp://")) return ByteString("http://" + std::string(url.substr(9)));
  if (vhttp_starts_ci(url, "uhttp://")) return ByteString("http://" + std::string(url.substr(8)));
  return ByteString(url);
}

std::vector<ByteString> vorn_down_split_list(std::string_view list) {
  // A blank after the comma splits as well, with or without a run lacking it.
  std::string s = vhttp_replace(vhttp_replace(list, "\",\"", "|"), "\", \"", "|");
  std::vector<ByteString> out;
  size_t at = 0;
  for (;;) {
    const size_t p = s.find('|', at);
    std::string piece = s.substr(at, p == std::string::npos ? std::string::npos : p - at);
    piece.erase(std::remove_if(piece.begin(), piece.end(), [](char c) { return c == '[' || c == ']' || c == '"'; }),
                piece.end());
    // Trimming follows the removal of quotes and brackets, which would otherwise shield blanks
    // inside them.
    piece = vhttp_replace_ci(vhttp_trim(piece), "%2F", "/");
    if (!piece.empty()) out.emplace_back(piece);
    // The end is tested after the piece is stored, so the last url, which has no "|" behind it, is
    // kept.
    if (p == std::string::npos) break;
    at = p + 1;
  }
  return out;
}

TVorn_Save_Target vorn_down_save_target(std::string_view save_path) {
  TVorn_Save_Target t;
  if (!save_path.empty() && (save_path.back() == '/' || save_path.back() == '\\')) {
    t.folder = ByteString(vhttp_backslash_to_slash(save_path));
    return t;
  }
  const size_t p = save_path.rfind('/');
  if (p != std::string_view::npos) t.folder = ByteString(save_path.substr(0, p + 1));
  // The file keeps its whole path, not just its name: "dir/a.txt" gives folder "dir/" and file
  // "dir/a.txt". vorn_down_local_file can therefore return it unchanged.
  t.file = ByteString(save_path);
  return t;
}

// Segments are compared whole, so "a/../b" is refused while "a..b" passes. Empty segments are
// tolerated, as in "a//b", but a name made only of separators, or an empty one, yields false.
bool vorn_down_name_safe(std::string_view rel) {
  bool named = false;
  size_t at = 0;
  for (;;) {
    size_t p = rel.find_first_of("/\\", at);
    const std::string_view seg = rel.substr(at, p == std::string_view::npos ? std::string_view::npos : p - at);
    if (seg == "." || seg == "..") return false;
    if (!seg.empty()) named = true;
    for (char c : seg) {
      if (static_cast<unsigned char>(c) < 0x20) return false;
    }
    if (p == std::string_view::npos) break;
    at = p + 1;
  }
  return named;
}

ByteString vorn_down_local_file(const TVorn_Save_Target& t, std::string_view url) {
  if (!t.file.empty()) return t.file;
  const std::string_view name = vhttp_last_name(url);
  // The second test is stricter than vorn_down_name_safe, which accepts "a\b" as two segments;
  // here the name must be a single one.
  if (!vorn_down_name_safe(name) || name.find_first_of("/\\") != std::string_view::npos) return ByteString();
  return ByteString(t.folder.str() + std::string(name));
}

TVorn_Folder_Download TVorn_Folder_Download::Make(std::string_view remote_url, std::string_view save_path,
                                                  std::string_view headers, std::string_view tag) {
  TVorn_Folder_Download d;
  d.hstr = ByteString(headers);
  d.tag_str = ByteString(tag);
  d.orig_url = ByteString(remote_url);
  std::string folder = vhttp_replace(save_path, "//", "/");
  if (folder.empty() || folder.back() != '/') folder += '/';
  std::string f2 = vhttp_backslash_to_slash(folder);
  while (!f2.empty() && f2.back() == '/') f2.pop_back();
  d.saveto = TYQ_UTF8::Decode(ByteString(folder));
  // Appended piece by piece: GCC 12's optimiser takes "/" + a temporary for an
  // overlapping copy.
  std::string last(1, '/');
  last.append(vhttp_last_name(f2));
  last.push_back('/');
  d.lastName = TYQ_UTF8::Decode(ByteString(last));
  // Unescaping comes before the search, so a "/get/" written with escaped slashes is found as
  // well.
  const std::string url = vhttp_replace_ci(remote_url, "%2f", "/");
  const size_t g = url.find("/get/");
  if (g == std::string::npos) {
    d.url_base = ByteString(url);
  } else {
    d.url_base = ByteString(url.substr(0, g));
    d.remote_path = ByteString(url.substr(g + 5));
  }
  return d;
}

ByteString TVorn_Folder_Download::listing_url() const {
  return ByteString(url_base.str() + "/dir2/" + remote_path.str() + "?-ra");
}

std::vector<TZV_Down_item> TVorn_Folder_Download::listing_items(std::string_view body) const {
  // The remote folder as a listed path begins: "/" + its path + "/".
  std::string remote = vhttp_backslash_to_slash(remote_path.view());
  while (!remote.empty() && remote.back() == '/') remote.pop_back();
  if (remote.empty() || remote.front() != '/') remote.insert(remote.begin(), '/');
  remote += '/';
  // Decoded the same way as each listed name below, so the prefix comparison works on bytes of one
  // code page.
  const std::string remote936 = TYQ_UTF8::Decode(ByteString(remote)).str();
  std::vector<TZV_Down_item> out;
  size_t at = 0;
  while (at <= body.size()) {
    size_t nl = body.find('\n', at);
    if (nl == std::string_view::npos) nl = body.size();
    const std::string line = vhttp_trim(body.substr(at, nl - at));
    at = nl + 1;
    // Only the first comma separates, so a path may contain commas itself. Lines without one, such
    // as the empty piece after a final newline, are skipped.
    const size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    std::string path = vhttp_trim(std::string_view(line).substr(comma + 1));
    if (path.empty()) continue;
    if (path.front() != '/') path.insert(path.begin(), '/');
    TZV_Down_item item;
    std::string enc = url_encode(std::string_view(path).substr(1)).str();
    // Slashes are escaped after encoding; done earlier, the encoder would meet the new percent
    // signs as text.
    item.url = ByteString(url_base.str() + "/get/" + vhttp_replace(enc, "/", "%2F"));
    // Backslashes are changed before decoding, because in code page 936 the byte 0x5C can be the
    // second half of a character.
    const std::string name = TYQ_UTF8::Decode(ByteString(vhttp_backslash_to_slash(path))).str();
    std::string rel;
    if (vhttp_starts_ci(name, remote936)) {
      // The minus 1 keeps the slash that ends the prefix: "/a/b/" is 5 long, so "/a/b/c/d.txt" is
      // cut at 4 and leaves "/c/d.txt".
      rel = name.substr(remote936.size() - 1);
    } else {
      const size_t p = vhttp_find_ci(name, lastName.view());
      // With lastName "/pic/", "/z/pic/e.txt" matches at 2 and is cut at 6, leaving "/e.txt".
      // Without a match rel stays empty and the line is skipped below.
      if (p != std::string::npos) rel = name.substr(p + lastName.size() - 1);
    }
    // Passing this test also means rel is not empty, which front() on the next line relies on.
    if (!vorn_down_name_safe(rel)) continue;
    if (rel.front() != '/') rel.insert(rel.begin(), '/');
    // The leading slash is dropped because saveto already ends in one. The joined text is a plain
    // string, so the code page is handed over again.
    item.saveTo = ByteString(saveto.str() + vhttp_replace(std::string_view(rel).substr(1), "/", "\\"), saveto.code_page());
    out.push_back(std::move(item));
  }
  return out;
}

// Works on a copy, leaving the caller's JSON unchanged; an empty text becomes "{}" so the fields
// have an object to go into.
ByteString vorn_down_event_text(int32_t ev, const ByteString& json) {
  ByteString t = json.empty() ? ByteString("{}") : json;
  json_set_str(t, "ev", ByteString("download"));
  if (ev == 1 || ev == 6) json_set_int(t, "error", 1);
  return t;
}

// The url reported is orig_url, so the owner sees the text it passed in, with any "%2f" still
// escaped.
ByteString vorn_down_start_text(const TVorn_Folder_Download& d) {
  ByteString t("{}");
  json_set_str(t, "cmd", ByteString("task_start"));
  json_set_str(t, "tag", d.tag_str);
  json_set_str(t, "ev", ByteString("download"));
  json_set_str(t, "url", d.orig_url);
  return t;
}

ByteString vorn_down_path_info_text(const TVorn_Folder_Download& d, int32_t file_count) {
  ByteString t("{}");
  json_set_str(t, "cmd", ByteString("path_info"));
  json_set_str(t, "tag", d.tag_str);
  json_set_str(t, "ev", ByteString("download"));
  json_set_int(t, "file_count", file_count);
  return t;
}

}  // namespace qelt
