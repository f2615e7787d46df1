// CUE sheets: the text file that lists the tracks of one audio file, read into an album
// header and a track list and given to the page as JSON.
//
// The reading rules are the program's own and deliberately loose: a keyword counts
// wherever it stands in a line (letter case counting), the text after it is found
// ignoring case, and the header ends at the first line that holds "FILE". A sheet that
// follows none of this still gives a result (perhaps an empty track list), never an error.
//
// Texts are code page 936; a sheet whose bytes look like Big5 is converted to GBK first.
// Threads: an object belongs to the thread that made it.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "foundation/bytes/byte_string.h"
#include "foundation/containers/tobject.h"
#include "foundation/text/yq_ansi_classes.h"

namespace qelt {

// One track.
class TYQ_CUE_song_Item : public TObject {
 public:
  ByteString title;
  ByteString date_pos;  // the start as written, minutes:seconds:frames
  int32_t sec_pos = 0;  // the start in whole seconds (frames dropped)
  int32_t index = 0;    // the track number
  ByteString Track;     // "TRACK " + the number as written
  ByteString singer;    // the track's performer (not in the JSON)
};

class TYQ_File_CUE {
 public:
  // Reads the file when it exists (filename and filePath are set either way).
  static std::unique_ptr<TYQ_File_CUE> create(const ByteString& file_name);
  static std::unique_ptr<TYQ_File_CUE> createFromData(std::string_view text);
  ~TYQ_File_CUE();
  TYQ_File_CUE(const TYQ_File_CUE&) = delete;
  TYQ_File_CUE& operator=(const TYQ_File_CUE&) = delete;

  // "{}" until a text has been parsed; the JSON is built on the first call and kept.
  ByteString asJson();

  // "{}" for a missing file, or a text of at most one byte.
  static ByteString cueFile2Json(const ByteString& file_name);
  static ByteString cueData2Json(std::string_view text);

  TAnsiStringList& songs() { return list; }
  int32_t count() { return list.count(); }
  TYQ_CUE_song_Item* song(int32_t i) { return static_cast<TYQ_CUE_song_Item*>(list.GetObjects(i)); }

  const ByteString& comment() const noexcept { return Fcomment; }
  const ByteString& GENRE() const noexcept { return FGENRE; }
  const ByteString& filename() const noexcept { return Ffilename; }
  const ByteString& RelaseDate() const noexcept { return FRelaseDate; }
  const ByteString& title() const noexcept { return Ftitle; }
  const ByteString& PERFORMER() const noexcept { return FPERFORMER; }
  const ByteString& filePath() const noexcept { return FfilePath; }
  int32_t total_sec() const noexcept { return Ftotal_sec; }
  int32_t error() const noexcept { return Ferror; }
  const ByteString& AudioFileName() const noexcept { return FAudioFileName; }
  const ByteString& DiscId() const noexcept { return FDiscId; }

 private:
  TYQ_File_CUE();
  void load(std::string_view raw);
  void parse_line(const ByteString& line);
  void finish_track();

  struct {
    ByteString raw_asJson;
  } params;
  TAnsiStringList list;
  ByteString Fcomment, FGENRE, Ffilename, FRelaseDate, Ftitle, FPERFORMER, FfilePath;
  int32_t Ftotal_sec = 0;
  int32_t Ferror = -1;
  ByteString FAudioFileName, FDiscId;

  // While parsing: past the header, and the track being read.
  bool in_tracks_ = false;
  std::unique_ptr<TYQ_CUE_song_Item> current_;
};

}  // namespace qelt
