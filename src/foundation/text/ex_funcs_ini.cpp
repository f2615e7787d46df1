/*
 * Holds an ini text as a list of lines and edits it in place, so untouched lines come back as they
 * were loaded. Lookups scan the lines anew: the section header is found first, then the key
 * between that header and the next one, and no index has to be kept in step with edits. Line
 * breaks are stored beside the text and put back when the text is joined. The file routines at the
 * end read the whole file, work on such a list, and write back only after a real change.
 */
#include "foundation/text/ex_funcs_ini.h"

#include <sys/stat.h>

#include "foundation/system/ex_funcs_file.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/threads/guarded_call.h"

namespace qelt {

namespace {

// Blanks here are bytes up to 0x20, which takes in tabs and a stray CR. The cast matters where
// char is signed: bytes from 0x80 up would be negative and Chinese text would be trimmed away.
std::string_view trim_view(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  return s;
}

// The name of a "[name]" line, or false.
bool section_name(std::string_view line, std::string_view& name) {
  std::string_view t = trim_view(line);
  if (t.size() < 2 || t.front() != '[' || t.back() != ']') return false;
  // "[ Main ]" gives "Main", and "[]" counts as a header with an empty name, so it still ends the
  // section before it.
  name = trim_view(t.substr(1, t.size() - 2));
  return true;
}

// The key and value of a "key=value" line, or false (comments, blanks, lines without "=").
bool key_value(std::string_view line, std::string_view& key, std::string_view& value) {
  std::string_view t = trim_view(line);
  if (t.empty() || t.front() == ';' || t.front() == '#' || t.front() == '[') return false;
  // The first '=' splits the line, so "a = b=c" gives key "a" and value "b=c".
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return false;
  key = trim_view(t.substr(0, eq));
  value = trim_view(t.substr(eq + 1));
  return !key.empty();
}

std::string make_line(std::string_view key, std::string_view value) {
  std::string s;
  s.reserve(key.size() + value.size() + 1);
  s.append(key).append("=").append(value);
  return s;
}

}  // namespace

void TIni_Text::Load(std::string_view text) {
  // The old lines are released before text is read, so text must not be a view into this object's
  // own lines.
  lines_.clear();
  size_t crlf_lines = 0, lf_lines = 0;
  bool first_crlf = false;
  size_t start = 0;
  for (size_t nl; start < text.size() && (nl = text.find('\n', start)) != std::string_view::npos;
       start = nl + 1) {
    std::string_view line = text.substr(start, nl - start);
    const bool crlf = !line.empty() && line.back() == '\r';
    if (crlf) line.remove_suffix(1);
    if (crlf_lines + lf_lines == 0) first_crlf = crlf;
    ++(crlf ? crlf_lines : lf_lines);
    lines_.push_back({std::string(line), crlf ? Break::crlf : Break::lf});
  }
  // For "a\r\nb\nc" the counts tie at 1 to 1 and the first break was CR LF, so the last line "c"
  // will be written with CR LF.
  crlf_ = crlf_lines > lf_lines || (crlf_lines == lf_lines && first_crlf);
  if (start < text.size()) {
    // The last line without a break. In a CR LF text a CR at its end is the break cut
    // short; elsewhere it is part of the line.
    std::string_view line = text.substr(start);
    if (crlf_ && line.back() == '\r') line.remove_suffix(1);
    lines_.push_back({std::string(line), Break::file});
  }
}

ByteString TIni_Text::Text() const {
  std::string out;
  for (const auto& l : lines_) {
    // The usual break is resolved here, and the last line gets one too, even if the loaded text
    // ended without it.
    const bool crlf = l.brk == Break::crlf || (l.brk == Break::file && crlf_);
    out.append(l.text).append(crlf ? "\r\n" : "\n");
  }
  return ByteString(std::move(out));
}

int TIni_Text::find_section(std::string_view section) const {
  std::string_view want = trim_view(section);
  for (size_t i = 0; i < lines_.size(); ++i) {
    std::string_view name;
    if (section_name(lines_[i].text, name) && same_text(name, want)) return static_cast<int>(i);
  }
  return -1;
}

int TIni_Text::section_end(int h) const {
  std::string_view name;
  // h must be a real header index. The scan starts after it, since the header itself would end the
  // section at once.
  size_t i = static_cast<size_t>(h) + 1;
  while (i < lines_.size() && !section_name(lines_[i].text, name)) ++i;
  return static_cast<int>(i);
}

int TIni_Text::find_key(int h, std::string_view key) const {
  std::string_view want = trim_view(key);
  int end = section_end(h);
  for (int i = h + 1; i < end; ++i) {
    std::string_view k, v;
    if (key_value(lines_[static_cast<size_t>(i)].text, k, v) && same_text(k, want)) return i;
  }
  return -1;
}

bool TIni_Text::Find(std::string_view section, std::string_view key, ByteString& value) const {
  int h = find_section(section);
  if (h < 0) return false;
  int i = find_key(h, key);
  if (i < 0) return false;
  std::string_view k, v;
  // find_key returns only the position, so the line is split again here; it is known to parse. A
  // key with nothing after '=' is found with an empty value, and ReadString then returns that
  // instead of the default.
  key_value(lines_[static_cast<size_t>(i)].text, k, v);
  value = ByteString(v);
  return true;
}

ByteString TIni_Text::ReadString(std::string_view section, std::string_view key,
                                 std::string_view default_value) const {
  ByteString v;
  return Find(section, key, v) ? v : ByteString(default_value);
}

bool TIni_Text::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  std::string_view k = trim_view(key);
  std::string_view val = trim_view(value);
  int h = find_section(section);
  if (h < 0) {
    // Puts a blank line before the new section, unless the text is empty or already ends in one.
    if (!lines_.empty() && !trim_view(lines_.back().text).empty()) lines_.push_back({});
    std::string header;
    header.append("[").append(trim_view(section)).append("]");
    lines_.push_back({std::move(header), Break::file});
    lines_.push_back({make_line(k, val), Break::file});
    return true;
  }
  int i = find_key(h, k);
  if (i >= 0) {
    std::string_view old_key, old_value;
    key_value(lines_[static_cast<size_t>(i)].text, old_key, old_value);
    // The exact comparison, letter case included, tells ini_write_text that no rewrite is needed.
    if (old_value == val) return false;
    // Keeps the key's spelling from the file but drops blanks around '=': "Name = x" set to y
    // becomes "Name=y". old_key points into the line being replaced, which works because make_line
    // builds the new string before the assignment. The line's own break is kept.
    lines_[static_cast<size_t>(i)].text = make_line(old_key, val);
    return true;
  }
  // After the section's last non-blank line, so a blank line before the next section stays.
  int at = section_end(h);
  while (at > h + 1 && trim_view(lines_[static_cast<size_t>(at - 1)].text).empty()) --at;
  // With the header at 0, "a=1" at 1, a blank at 2 and the next header at 3, at goes from 3 back
  // to 2 and the new key lands above the blank.
  lines_.insert(lines_.begin() + at, Line{make_line(k, val), Break::file});
  return true;
}

bool TIni_Text::DeleteKey(std::string_view section, std::string_view key) {
  int h = find_section(section);
  if (h < 0) return false;
  int i = find_key(h, key);
  if (i < 0) return false;
  // Only the first match goes; a repeated key further down then becomes the one that Find returns.
  lines_.erase(lines_.begin() + i);
  return true;
}

std::vector<std::pair<ByteString, ByteString>> TIni_Text::ReadSection(std::string_view section) const {
  std::vector<std::pair<ByteString, ByteString>> out;
  int h = find_section(section);
  if (h < 0) return out;
  int end = section_end(h);
  for (int i = h + 1; i < end; ++i) {
    std::string_view k, v;
    // Repeated keys are all listed here, unlike in Find, but only from the first section of that
    // name.
    if (key_value(lines_[static_cast<size_t>(i)].text, k, v)) out.emplace_back(ByteString(k), ByteString(v));
  }
  return out;
}

bool read_settings_file(const ByteString& file_name, TIni_Text& ini) {
  struct stat st;
  if (file_name.empty() || ::stat(file_os_name(file_name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return false;
  try {
    // The file is read completely before Load is entered, so a failed read leaves ini as it was.
    ini.Load(file_to_text(file_name).view());
  } catch (...) {
    return false;
  }
  return true;
}

ByteString ini_read_text(const ByteString& file_name, std::string_view section,
                         std::string_view key, std::string_view default_value) {
  if (file_name.empty() || section.empty() || key.empty()) return {};
  struct stat st;
  // A missing file gives an empty result, not default_value; the default applies only once there
  // is a text to search.
  if (::stat(file_os_name(file_name).c_str(), &st) != 0) return {};
  return TIni_Text(file_to_text(file_name).view()).ReadString(section, key, default_value);
}

void ini_write_text(const ByteString& file_name, std::string_view section, std::string_view key,
                    std::string_view value) {
  if (file_name.empty() || section.empty() || key.empty()) return;
  guarded_call("ini_write_text", [&] {
    TIni_Text ini(file_to_text(file_name).view());
    if (ini.WriteString(section, key, value)) text_to_file(ini.Text().view(), file_name);
  });
}

}  // namespace qelt
