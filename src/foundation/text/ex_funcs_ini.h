// Ini text: "[section]" lines and "key=value" lines, section and key names compared
// without ASCII letter case. The engine keeps every line it does not understand
// (comments, blank lines, lines without "="), so a rewrite changes only what was set.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/bytes/byte_string.h"

namespace qelt {

class TIni_Text {
 public:
  TIni_Text() = default;
  explicit TIni_Text(std::string_view text) { Load(text); }

  // Replaces the content with the lines of text (LF or CR LF).
  void Load(std::string_view text);
  // The whole text, each line ended by the break it was loaded with, so a rewrite keeps
  // mixed endings and a CR that is part of a line. Added lines, and a last line that had
  // no break, end in the break most loaded lines have (the first one's on a tie; LF when
  // there were none).
  ByteString Text() const;

  // The value of key in section (blanks around it removed); false when there is none.
  // The first of repeated sections or keys counts.
  bool Find(std::string_view section, std::string_view key, ByteString& value) const;
  ByteString ReadString(std::string_view section, std::string_view key,
                        std::string_view default_value) const;
  // Sets key in section, adding either when missing; true when the text changed.
  bool WriteString(std::string_view section, std::string_view key, std::string_view value);
  // Removes key from section; true when it was there.
  bool DeleteKey(std::string_view section, std::string_view key);
  // The section's keys and values in file order; empty when there is no such section.
  std::vector<std::pair<ByteString, ByteString>> ReadSection(std::string_view section) const;

 private:
  // Index of the section's header line, or -1.
  int find_section(std::string_view section) const;
  // Index of key's line inside the section starting at header index h, or -1.
  int find_key(int h, std::string_view key) const;
  // One past the section's last line.
  int section_end(int h) const;

  enum class Break : uint8_t { file, lf, crlf };  // file: the text's usual break
  struct Line {
    std::string text;
    Break brk = Break::file;
  };

  std::vector<Line> lines_;
  bool crlf_ = false;  // the text's usual break is CR LF
};

// Loads a settings file into `ini`. False, with `ini` untouched, when the name is not a
// regular file or cannot be read: a missing settings file leaves the values in force.
bool read_settings_file(const ByteString& file_name, TIni_Text& ini);

// The value of key in section of the ini file; empty when the file name, section or key
// is empty or the file does not exist, the default when the key is missing. Throws
// std::system_error when the file exists but cannot be read.
ByteString ini_read_text(const ByteString& file_name, std::string_view section,
                         std::string_view key, std::string_view default_value);
// Sets key in section of the ini file, rewriting the file (safely, see text_to_file) only
// when something changed; nothing for an empty file name, section or key. Errors dropped.
void ini_write_text(const ByteString& file_name, std::string_view section, std::string_view key,
                    std::string_view value);

}  // namespace qelt
