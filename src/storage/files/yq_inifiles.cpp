/*
 * Keeps the parsed text of one ini file in memory and in step with the file on disk. A read first
 * lets refresh compare the file's stamp and reload if it differs, then mostly goes through lookup,
 * which builds a per-section cache on demand. A change forces that refresh, edits the engine's
 * text and calls save, which replaces the file and records its new stamp. Counters, passwords and
 * expiring values are built from these same steps. Whatever alters the engine's text must also
 * empty the section cache, or reads would give old values.
 */
#include "storage/files/yq_inifiles.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "foundation/json/ex_funcs_json.h"
#include "foundation/system/ex_funcs_file.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/system/posix_io.h"
#include "foundation/text/ex_funcs_num.h"
#include "foundation/text/ex_funcs_param.h"
#include "foundation/text/ex_funcs_text.h"

namespace qelt {

namespace {

constexpr std::string_view kKvSection = "kvdb";
constexpr std::string_view kAtLastSuffix = ".at_last";
// Put in front of a password before scrambling; finding it after decoding is how ReadPassWord
// tells a scrambled text from a plain one.
constexpr std::string_view kPasswordMark = "##,";

// Names as the engine compares them: blanks around removed, ASCII letters in lower case.
std::string ini_fold_name(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

ByteString ini_json_text(std::string_view s) { return json_escape(ByteString(s), true); }

// ',' and '=' of a parameter text written as "%2C" and "%3d".
void ini_append_param_text(std::string& out, std::string_view s) {
  for (char c : s) {
    if (c == ',')
      out.append("%2C");
    else if (c == '=')
      out.append("%3d");
    else
      out.push_back(c);
  }
}

}  // namespace

// When stat fails, the default stamp with size -1 comes back, and refresh takes that as no file.
// The inode is part of the stamp, so a file renamed into place is noticed even with equal size and
// time.
TYQ_Inifile::FileStamp TYQ_Inifile::stamp_of(const std::string& os_path) {
  FileStamp s;
  struct stat st;
  if (::stat(os_path.c_str(), &st) != 0) return s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return s;
}

TYQ_Inifile::TYQ_Inifile(const ByteString& FileName)
    : fname_(FileName), os_path_(file_os_name(FileName)) {
  // For a missing file the stamp equals the default one, so nothing is loaded and the text starts
  // empty.
  refresh(true);
}

void TYQ_Inifile::refresh(bool force) {
  const int64_t tick = tick_msec();
  if (!force && tick - checked_at_ < kRecheckMsec) return;
  checked_at_ = tick;
  // The stamp is taken before the content is read. If the file changes in between, the stored
  // stamp is the older one and the next look reads again.
  FileStamp now = stamp_of(os_path_);
  if (now == stamp_) return;
  // A file that exists but cannot be read raises (file_to_text); a missing one is empty.
  ini_.Load(now.size >= 0 ? file_to_text(fname_).view() : std::string_view());
  sections_.clear();
  // Set last: when reading raises, the old stamp stays and a later look tries again.
  stamp_ = now;
}

// The first lookup in a section copies all its keys into the cache, and a missing section is
// cached as an empty one. emplace ignores a name already present, which keeps the first of
// repeated keys.
const ByteString* TYQ_Inifile::lookup(std::string_view section, std::string_view key) {
  std::string sec = ini_fold_name(section);
  auto it = sections_.find(sec);
  if (it == sections_.end()) {
    std::unordered_map<std::string, ByteString> keys;
    for (auto& [name, value] : ini_.ReadSection(section)) keys.emplace(ini_fold_name(name.view()), std::move(value));
    it = sections_.emplace(std::move(sec), std::move(keys)).first;
  }
  auto k = it->second.find(ini_fold_name(key));
  return k == it->second.end() ? nullptr : &k->second;
}

void TYQ_Inifile::save() {
  sections_.clear();
  const ByteString text = ini_.Text();
  // Stays -1 when there is no file yet, and the fchmod below is then skipped unless a password
  // sets 0600.
  int mode = -1;
  struct stat st;
  if (::stat(os_path_.c_str(), &st) == 0) mode = static_cast<int>(st.st_mode & 07777);
  if (holds_password_) mode = 0600;
  const int first_mode = mode;
  bool ok = replace_os_file(os_path_, mode, true, [&](int fd) {
    // Restrict the new file before a byte of it is written.
    if (first_mode >= 0 && ::fchmod(fd, static_cast<mode_t>(first_mode)) != 0) return false;
    return write_all(fd, text.data(), text.size());
  });
  if (!ok) {
    // Taken before any other call can change errno. EIO stands in for 0, so the exception does not
    // report success.
    const int err = errno ? errno : EIO;
    // Reads go on from the file as it is on disk, not from the change that failed.
    stamp_ = FileStamp{};
    // A failing re-read is caught so that it does not hide the write error, which is thrown below.
    try {
      refresh(true);
    } catch (const std::system_error&) {
      ini_.Load(std::string_view());
    }
    throw std::system_error(err, std::generic_category(), "ini write " + os_path_);
  }
  // Without the new stamp the next look would take this object's own write for a foreign change
  // and load the file again.
  stamp_ = stamp_of(os_path_);
  checked_at_ = tick_msec();
}

// May give a value up to kRecheckMsec old. The result is a copy, since the cached value goes with
// the next reload.
ByteString TYQ_Inifile::ReadString(std::string_view Section, std::string_view Ident,
                                   std::string_view Default) {
  refresh(false);
  const ByteString* v = lookup(Section, Ident);
  return v ? *v : ByteString(Default);
}

// The forced refresh puts the change on top of what the file holds now. The file is rewritten just
// when the engine reports a change.
void TYQ_Inifile::WriteString(std::string_view Section, std::string_view Ident,
                              std::string_view Value) {
  refresh(true);
  if (ini_.WriteString(Section, Ident, Value)) save();
}

int32_t TYQ_Inifile::ReadInteger(std::string_view Section, std::string_view Ident, int32_t Default) {
  refresh(false);
  const ByteString* v = lookup(Section, Ident);
  int64_t out = 0;
  // A number outside 32 bits, such as "3000000000", also gives Default.
  if (!v || !standard_to_int(v->view(), INT32_MIN, INT32_MAX, out)) return Default;
  return static_cast<int32_t>(out);
}

void TYQ_Inifile::WriteInteger(std::string_view Section, std::string_view Ident, int32_t Value) {
  WriteString(Section, Ident, int_to_text_fast(Value).view());
}

std::vector<std::pair<ByteString, ByteString>> TYQ_Inifile::ReadSectionPairs(std::string_view Section) {
  refresh(false);
  // Read from the engine and not from the cache, which folds the names to lower case and has no
  // file order.
  return ini_.ReadSection(Section);
}

bool TYQ_Inifile::ValueExists(std::string_view Section, std::string_view Ident) {
  refresh(false);
  return lookup(Section, Ident) != nullptr;
}

void TYQ_Inifile::DeleteKey(std::string_view Section, std::string_view Ident) {
  refresh(true);
  if (ini_.DeleteKey(Section, Ident)) save();
}

int32_t TYQ_Inifile::inc_Key(std::string_view sec, std::string_view key) {
  refresh(true);  // count from the file as it is now
  // Added as unsigned, so INT32_MAX wraps to INT32_MIN without signed overflow. A missing or
  // non-numeric value counts as 0 and becomes 1.
  const int32_t v = static_cast<int32_t>(static_cast<uint32_t>(ReadInteger(sec, key, 0)) + 1u);
  WriteInteger(sec, key, v);
  return v;
}

int32_t TYQ_Inifile::Dec_key(std::string_view sec, std::string_view key) {
  refresh(true);
  const int32_t old = ReadInteger(sec, key, 0);
  // Zero, a negative or a missing count all give 0, and that 0 is written.
  const int32_t v = old > 0 ? old - 1 : 0;
  WriteInteger(sec, key, v);
  return v;
}

ByteString TYQ_Inifile::ReadSectionAsJson(std::string_view sec) {
  std::string out = "{\"section\":\"";
  out.append(ini_json_text(sec).view()).append("\"");
  // The section member comes first, so each pair can start with a comma.
  for (const auto& [name, value] : ReadSectionPairs(sec)) {
    out.append(",\"").append(ini_json_text(name.view()).view()).append("\":\"");
    out.append(ini_json_text(value.view()).view()).append("\"");
  }
  out.append("}");
  return ByteString(std::move(out));
}

ByteString TYQ_Inifile::ReadSectionAsParams(std::string_view sec) {
  std::string out = "section=";
  ini_append_param_text(out, sec);
  for (const auto& [name, value] : ReadSectionPairs(sec)) {
    out.push_back(',');
    ini_append_param_text(out, name.view());
    out.push_back('=');
    ini_append_param_text(out, value.view());
  }
  return ByteString(std::move(out));
}

ByteString TYQ_Inifile::ReadSectionValues(std::string_view sec) {
  std::string out;
  for (const auto& [name, value] : ReadSectionPairs(sec))
    out.append(name.view()).append("=").append(value.view()).append("\n");
  return ByteString(std::move(out));
}

void TYQ_Inifile::WritePassword(std::string_view Sec, std::string_view Key, std::string_view Value) {
  if (Sec.empty() || Key.empty()) return;
  std::string plain;
  plain.append(kPasswordMark).append(Value);
  // Set before save, which then uses mode 0600, and not cleared again, so later changes through
  // this object keep that mode.
  holds_password_ = true;
  // A password already stored scrambled under the same key still forces the mode.
  refresh(true);
  const ByteString scrambled = hex_xor_encode(plain, "");
  // With the text unchanged, the file is still rewritten if group or others have any access: 0644
  // & 0077 leaves 0044, so save runs; 0600 leaves 0 and returns.
  if (!ini_.WriteString(Sec, Key, scrambled.view())) {
    struct stat st;
    if (::stat(os_path_.c_str(), &st) == 0 && (st.st_mode & 0077) == 0) return;
  }
  save();
}

ByteString TYQ_Inifile::ReadPassWord(std::string_view Sec, std::string_view Key,
                                     std::string_view DefValue) {
  if (Sec.empty() || Key.empty()) return ByteString(DefValue);
  refresh(true);
  ByteString stored;
  if (!ini_.Find(Sec, Key, stored)) return ByteString(DefValue);
  const ByteString plain = hex_xor_decode(stored.view());
  if (plain.view().substr(0, kPasswordMark.size()) == kPasswordMark) return ByteString(plain.view().substr(kPasswordMark.size()));
  // Reading must not fail because the file cannot take the scrambled form now.
  try {
    WritePassword(Sec, Key, stored.view());
  } catch (const std::system_error&) {
  }
  return stored;
}

ByteString TYQ_Inifile::kv_get(std::string_view key) {
  std::string at_key(key);
  at_key.append(kAtLastSuffix);
  const int64_t at_last = text_to_int_fast(ReadString(kKvSection, at_key, "0").view());
  // An expired value is only hidden; it stays in the file until it is overwritten or deleted. A
  // missing or zero time means no expiry.
  if (at_last > 0 && at_last < msec_since_2010(now_datetime())) return ByteString();
  return ReadString(kKvSection, key, "");
}

int32_t TYQ_Inifile::kv_put(std::string_view key, std::string_view V, int32_t timeout_sec) {
  std::string at_key(key);
  at_key.append(kAtLastSuffix);
  // The product is made in 64 bits: 3000000 seconds give 3000000000 ms, more than an int32_t
  // holds. A timeout of 5 ends 6000 ms from now.
  const int64_t at_last =
      timeout_sec < 1 ? 0 : msec_since_2010(now_datetime()) + int64_t{timeout_sec} * 1000 + 1000;
  WriteString(kKvSection, key, V);
  // Written for 0 as well, so that an earlier deadline of the same key does not hide the new
  // value.
  WriteString(kKvSection, at_key, int_to_text_fast(at_last).view());
  return 2;
}

// Each call makes its own object with its own copy of the text; two of them on one file meet only
// through the file.
std::shared_ptr<TYQ_Inifile> TYQ_Inifile::OpenReadWrite(const ByteString& fname) {
  return std::make_shared<TYQ_Inifile>(fname);
}

// A failed write raises from save, so false is not a result here.
bool TYQ_Inifile::ini_writeInteger(const ByteString& inifile, std::string_view sec,
                                   std::string_view key, int32_t val) {
  TYQ_Inifile f(inifile);
  f.WriteInteger(sec, key, val);
  return true;
}

bool TYQ_Inifile::ini_writeString(const ByteString& inifile, std::string_view sec,
                                  std::string_view key, std::string_view val) {
  TYQ_Inifile f(inifile);
  f.WriteString(sec, key, val);
  return true;
}

// True means the call ran through, also when the key was not there; false comes just from an empty
// argument.
bool TYQ_Inifile::ini_delKey(const ByteString& inifile, std::string_view sec, std::string_view key) {
  if (inifile.empty() || sec.empty() || key.empty()) return false;
  TYQ_Inifile f(inifile);
  f.DeleteKey(sec, key);
  return true;
}

}  // namespace qelt
