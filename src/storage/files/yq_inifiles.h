// Ini files on the program's one ini engine (TIni_Text): sections of name=value lines,
// names compared ignoring ASCII case, lines the engine does not understand kept as they
// are. On top: sections as JSON or parameter text, counters, scrambled passwords, values
// that expire, and class functions that change one key in one call.
//
// Every change rewrites the whole file through a new file beside it that is flushed and
// renamed over the old one, so a crash leaves either the old file or the new one. A file
// that holds a password is written with mode 0600; other files keep their mode.
//
// The object reads the file when it is made. Every change first re-reads the file when it
// changed on disk (another object or process wrote it), so no change is lost; reads look
// at the file again at most once a second (kRecheckMsec of the interval clock).
//
// Threads: none of its own; one object is used by one thread at a time. The class
// functions open a private object per call.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/text/ex_funcs_ini.h"

namespace qelt {

// The ini file as a shared interface: the four base reads and writes and the section as
// JSON. The last reference frees the object.
class YQ_inifile {
 public:
  virtual ~YQ_inifile() = default;
  virtual ByteString ReadString(std::string_view Section, std::string_view Ident,
                                std::string_view Default) = 0;
  virtual void WriteString(std::string_view Section, std::string_view Ident,
                           std::string_view Value) = 0;
  virtual int32_t ReadInteger(std::string_view Section, std::string_view Ident, int32_t Default) = 0;
  virtual void WriteInteger(std::string_view Section, std::string_view Ident, int32_t Value) = 0;
  virtual ByteString ReadSectionAsJson(std::string_view sec) = 0;
};

class TYQ_Inifile : public YQ_inifile {
 public:
  static constexpr int64_t kRecheckMsec = 1000;

  // Reads the file when it exists; a missing file reads as empty and is created by the
  // first change. Throws std::system_error when the file exists but cannot be read.
  explicit TYQ_Inifile(const ByteString& FileName);

  const ByteString& FileName() const { return fname_; }

  // ---- the base operations ----
  ByteString ReadString(std::string_view Section, std::string_view Ident,
                        std::string_view Default) override;
  // Throws std::system_error when the file cannot be rewritten (the old file stays).
  void WriteString(std::string_view Section, std::string_view Ident, std::string_view Value) override;
  // A value that is not a whole decimal (or $/0x hexadecimal) number reads as Default.
  int32_t ReadInteger(std::string_view Section, std::string_view Ident, int32_t Default) override;
  void WriteInteger(std::string_view Section, std::string_view Ident, int32_t Value) override;
  // The section's names=value pairs in file order; empty for a missing section.
  std::vector<std::pair<ByteString, ByteString>> ReadSectionPairs(std::string_view Section);
  bool ValueExists(std::string_view Section, std::string_view Ident);
  void DeleteKey(std::string_view Section, std::string_view Ident);

  // ---- additions ----
  // The new count.
  int32_t inc_Key(std::string_view sec, std::string_view key);
  // The new count, never below 0.
  int32_t Dec_key(std::string_view sec, std::string_view key);
  // {"section":"<sec>","<name>":"<value>",...} without blanks, every text escaped for JSON.
  ByteString ReadSectionAsJson(std::string_view sec) override;
  // "section=<sec>" then ",<name>=<value>" per line; ',' as "%2C" and '=' as "%3d".
  ByteString ReadSectionAsParams(std::string_view sec);
  // The section's lines "name=value", each followed by a line feed.
  ByteString ReadSectionValues(std::string_view sec);
  // Stores "##," + Value scrambled; nothing for an empty Sec or Key.
  void WritePassword(std::string_view Sec, std::string_view Key, std::string_view Value);
  // The password; a stored text that does not unscramble to "##,..." is a plain password,
  // which is stored scrambled before it is returned.
  ByteString ReadPassWord(std::string_view Sec, std::string_view Key, std::string_view DefValue);
  // The value under key in "kvdb"; empty once its "<key>.at_last" (ms since 2010-01-01
  // local time, 0 for never) has passed.
  ByteString kv_get(std::string_view key);
  // timeout_sec below 1: never expires; else now + timeout_sec * 1000 + 1000. Gives the
  // number of values written (2).
  int32_t kv_put(std::string_view key, std::string_view V, int32_t timeout_sec);

  // ---- class functions ----
  static std::shared_ptr<TYQ_Inifile> OpenReadWrite(const ByteString& fname);
  static bool ini_writeInteger(const ByteString& inifile, std::string_view sec, std::string_view key,
                               int32_t val);
  static bool ini_writeString(const ByteString& inifile, std::string_view sec, std::string_view key,
                              std::string_view val);
  static bool ini_delKey(const ByteString& inifile, std::string_view sec, std::string_view key);

 private:
  struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    int64_t mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
  };
  // Re-reads the file when it is not the one last read or written; without force only
  // when kRecheckMsec passed since the last look.
  void refresh(bool force);
  // The value of key in section through the section cache; none when missing. Valid until
  // the next change or reload.
  const ByteString* lookup(std::string_view section, std::string_view key);
  void save();
  static FileStamp stamp_of(const std::string& os_path);

  ByteString fname_;
  std::string os_path_;
  TIni_Text ini_;
  // Sections read so far, by name in lower case: each key (lower case) to its value, the
  // first of repeated keys kept, as the engine reads them. Emptied by every change.
  std::unordered_map<std::string, std::unordered_map<std::string, ByteString>> sections_;
  FileStamp stamp_;
  int64_t checked_at_ = 0;  // tick_msec of the last look at the file
  bool holds_password_ = false;
};

}  // namespace qelt
