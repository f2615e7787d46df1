/*
 * Turns the bytes of a sheet into header fields and a track list, and those into JSON. Both
 * factories feed load, which cuts the text into lines for parse_line. That function fills the
 * header until a FILE line, then fills current_, which finish_track hands to the list when the
 * next track or the end of the text arrives. Ferror leaves -1 only when load has run to its end,
 * and asJson depends on it.
 */
#include "client/media/io_fileformat_cue.h"

#include <sys/stat.h>

#include <climits>
#include <string>

#include "foundation/bytes/bounded_reader.h"
#include "foundation/json/ex_funcs_json.h"
#include "foundation/system/ex_funcs_file.h"
#include "foundation/text/ex_funcs_cp.h"
#include "foundation/text/ex_funcs_num.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/threads/guarded_call.h"

namespace qelt {

namespace {

// Keywords count only as written (letter case counting).
bool cue_has(std::string_view line, std::string_view keyword) { return line.find(keyword) != std::string_view::npos; }

// Double quotes removed, then bytes below 33 trimmed at both ends.
ByteString cue_clean(const ByteString& s) { return trim_text(replace_text(s, "\"", "", true)); }

// The text after the first blank, or nothing when there is no blank.
ByteString cue_drop_first_word(ByteString s) {
  if (s.view().find(' ') == std::string_view::npos) return ByteString();
  // fetch_token takes the word off s itself, so what stays in s is the answer; s is the function's
  // own copy and the caller's line is untouched.
  fetch_token(s, " ");
  return s;
}

ByteString cue_first_word(ByteString s) { return fetch_token(s, " "); }

// A whole number the way the sheet's numbers are read; 0 when it is none.
int32_t cue_int(std::string_view s) {
  int64_t v = 0;
  return standard_to_int(s, INT32_MIN, INT32_MAX, v) ? static_cast<int32_t>(v) : 0;
}

// "mm:ss:ff" to whole seconds; frames dropped, a field that is not a number counts 0.
int32_t cue_seconds(const ByteString& date_pos) {
  ByteString rest = date_pos;
  // "12:25:40" gives 12 * 60 + 25 = 745. The sum is made in 64 bits, where no pair of 32-bit
  // fields can overflow it.
  const int64_t minutes = cue_int(fetch_token(rest, ":").view());
  const int64_t seconds = cue_int(fetch_token(rest, ":").view());
  return static_cast<int32_t>(minutes * 60 + seconds);  // a sheet's nonsense wraps, never traps
}

// A file (links followed), not a folder.
bool cue_file_exists(const ByteString& name) {
  struct stat st{};
  return !name.empty() && ::stat(file_os_name(name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

TYQ_File_CUE::TYQ_File_CUE() = default;

// finish_track releases tracks into the list as bare pointers, so no unique_ptr frees them any
// more; a track still in current_ frees itself.
TYQ_File_CUE::~TYQ_File_CUE() { list.Clear(true); }

std::unique_ptr<TYQ_File_CUE> TYQ_File_CUE::create(const ByteString& file_name) {
  // The constructor is private, which make_unique cannot reach.
  std::unique_ptr<TYQ_File_CUE> c(new TYQ_File_CUE());
  c->Ffilename = file_name;
  c->FfilePath = extract_file_path(file_name.view());
  if (cue_file_exists(file_name)) {
    ByteString text;
    // A sheet that exists but cannot be read is treated as missing.
    if (guarded_call("TYQ_File_CUE.create", [&] { text = file_to_text(file_name); })) c->load(text.view());
  }
  return c;
}

std::unique_ptr<TYQ_File_CUE> TYQ_File_CUE::createFromData(std::string_view text) {
  std::unique_ptr<TYQ_File_CUE> c(new TYQ_File_CUE());
  c->load(text);
  return c;
}

void TYQ_File_CUE::load(std::string_view raw) {
  const ByteString text = is_big5_text(raw) ? big5_to_gbk(raw) : ByteString(raw);
  // Lines end at CR or LF; the reader walks the outside bytes and never past their end.
  BoundedReader r(text.view());
  std::string line;
  uint8_t b = 0;
  while (r.u8(b)) {
    if (b == '\r' || b == '\n') {
      // The LF of a CR LF pair ends an empty line, which is skipped here.
      if (!line.empty()) parse_line(ByteString(line));
      line.clear();
    } else {
      line.push_back(static_cast<char>(b));
    }
  }
  if (!line.empty()) parse_line(ByteString(line));
  // No further TRACK line follows the last track, so it is closed here.
  finish_track();
  Ferror = 0;
}

void TYQ_File_CUE::finish_track() {
  if (!current_) return;
  // The title is copied first because release() empties current_, and the order in which call
  // arguments are evaluated is not fixed.
  const ByteString t = current_->title;
  list.AddObject(t, current_.release());
}

void TYQ_File_CUE::parse_line(const ByteString& line) {
  const std::string_view v = line.view();
  // The first keyword in test order takes the line, wherever it stands: REM GENRE "Rock" sets
  // FGENRE to Rock.
  if (!in_tracks_) {
    if (cue_has(v, "TITLE")) {
      Ftitle = replace_text(cue_drop_first_word(line), "\"", "", true);
    } else if (cue_has(v, "GENRE")) {
      FGENRE = cue_clean(text_after(v, "GENRE"));
    } else if (cue_has(v, "DATE")) {
      FRelaseDate = cue_clean(text_after(v, "DATE"));
    } else if (cue_has(v, "DISCID")) {
      FDiscId = cue_clean(text_after(v, "DISCID"));
    } else if (cue_has(v, "PERFORMER")) {
      FPERFORMER = cue_clean(text_after(v, "PERFORMER"));
    } else if (cue_has(v, "COMMENT")) {
      Fcomment = cue_clean(text_after(v, "COMMENT"));
    } else if (cue_has(v, "FILE")) {
      FAudioFileName = cue_clean(cue_first_word(cue_drop_first_word(line)));
      // Nothing sets this back, so later TITLE and PERFORMER lines belong to tracks.
      in_tracks_ = true;
    }
    return;
  }
  if (cue_has(v, "TRACK")) {
    finish_track();
    current_ = std::make_unique<TYQ_CUE_song_Item>();
    // "TRACK 12 AUDIO" gives the number "12", index 12 and Track "TRACK 12".
    const ByteString number = cue_first_word(trim_text(text_after(v, "TRACK")));
    current_->index = cue_int(number.view());
    current_->Track = ByteString("TRACK ") + number;
  } else if (!current_) {
    // Lines between FILE and the first TRACK have no track to go to and are dropped.
    return;
  } else if (cue_has(v, "TITLE")) {
    current_->title = cue_clean(text_after(v, "TITLE"));
  } else if (cue_has(v, "INDEX")) {
    // Trimming comes first, or the leading blank would count as the first one and the index number
    // would stay: " 01 12:25:40" becomes "12:25:40". Each INDEX line overwrites the one before, so
    // a track's last one stands.
    current_->date_pos = cue_drop_first_word(trim_text(text_after(v, "INDEX")));
    current_->sec_pos = cue_seconds(current_->date_pos);
  } else if (cue_has(v, "PERFORMER")) {
    current_->singer = cue_clean(text_after(v, "PERFORMER"));
  }
}

ByteString TYQ_File_CUE::asJson() {
  if (Ferror < 0) return ByteString("{}");
  // Tracks changed through songs() or song() after the first call do not show in the kept text.
  if (!params.raw_asJson.empty()) return params.raw_asJson;
  std::string j;
  auto str = [&j](std::string_view name, const ByteString& value) {
    j.append("\"").append(name).append("\":\"").append(json_escape(value).view()).append("\"");
  };
  j.append("{");
  str("title", Ftitle);
  j.append(",");
  str("audioFile", FAudioFileName);
  j.append(",");
  str("performer", FPERFORMER);
  j.append(",");
  str("discId", FDiscId);
  j.append(",");
  str("date", FRelaseDate);
  j.append(",\"tracks\": [");
  const int32_t n = list.count();
  for (int32_t i = 0; i < n; ++i) {
    // The cast is unchecked: whatever is added to the list must be a TYQ_CUE_song_Item, as
    // finish_track's objects are.
    const auto* s = static_cast<const TYQ_CUE_song_Item*>(list.GetObjects(i));
    if (i) j.append(",");
    j.append("{");
    str("title", s->title);
    j.append(",\"index\":").append(std::to_string(s->index)).append(",");
    str("track", s->Track);
    j.append(",\"pos\":").append(std::to_string(s->sec_pos)).append(",");
    str("time", s->date_pos);
    j.append("}");
  }
  j.append("],\"count\":").append(std::to_string(n)).append("}");
  params.raw_asJson = ByteString(std::move(j));
  return params.raw_asJson;
}

ByteString TYQ_File_CUE::cueFile2Json(const ByteString& file_name) {
  if (!cue_file_exists(file_name)) return ByteString("{}");
  return create(file_name)->asJson();
}

ByteString TYQ_File_CUE::cueData2Json(std::string_view text) {
  if (text.size() <= 1) return ByteString("{}");
  return createFromData(text)->asJson();
}

}  // namespace qelt
