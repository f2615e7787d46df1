/*
 * Sorts file names into kinds by their ending and turns a file's content into Base64 text. The
 * kind tests never open the file: they compare the name's ending with fixed lists, so a wrong
 * ending gives a wrong kind. Raw images are matched by the last four characters, the other kinds
 * by what follows the last dot. The functions share no state and can be called in any order.
 */
#include <string_view>

#include "foundation/digest/yq_encoder_base64.h"
#include "foundation/text/ex_funcs_text.h"
#include "storage/files/yq_file_io.h"

namespace qelt {

namespace {

// Without a dot the whole name is returned, so a file named just "mp3" counts as audio. With
// several dots the last one decides: "a.tar.gz" gives "gz".
std::string_view file_type_ext(std::string_view fname) {
  const size_t dot = fname.rfind('.');
  return dot == std::string_view::npos ? fname : fname.substr(dot + 1);
}

template <size_t N>
bool file_type_ext_in(std::string_view fname, const std::string_view (&list)[N]) {
  const std::string_view ext = file_type_ext(fname);
  for (auto e : list)
    if (same_text(ext, e)) return true;
  return false;
}

constexpr std::string_view kPictureExts[] = {"bmp", "jpg", "jpeg", "gif", "png",
                                             "tif", "webp", "heif", "heic"};
constexpr std::string_view kAudioExts[] = {"mp3", "m4a", "wav",  "aac",  "gsm", "amr", "ape",
                                           "flac", "wma", "opus", "dff", "dnf", "dsd"};
constexpr std::string_view kVideoExts[] = {"webm", "mkv",  "avi", "mp4", "mpv",
                                           "wmv",  "rmvb", "rm",  "ts",  "m3u8"};
constexpr std::string_view kSourceExts[] = {"pas", "dlq", "c",    "cpp", "java", "js",
                                            "bat", "dpr", "html", "htm", "css",  "clip"};
constexpr std::string_view kTextExts[] = {"txt", "log", "conf", "cue"};
constexpr std::string_view kRawImageTails[] = {".crw", ".cr2", ".nef", ".raf",
                                               ".dng", ".mos", ".kdc", ".dcr"};

}  // namespace

bool TYQ_File_Funcs::is_picture_file(std::string_view fname) {
  return file_type_ext_in(fname, kPictureExts);
}
bool TYQ_File_Funcs::is_audio_file(std::string_view fname) { return file_type_ext_in(fname, kAudioExts); }
bool TYQ_File_Funcs::is_video_file(std::string_view fname) { return file_type_ext_in(fname, kVideoExts); }
bool TYQ_File_Funcs::is_source_file(std::string_view fname) {
  return file_type_ext_in(fname, kSourceExts);
}
// Source files count as text too, so a name can be of both kinds.
bool TYQ_File_Funcs::is_text_file(std::string_view fname) {
  return file_type_ext_in(fname, kTextExts) || is_source_file(fname);
}

bool TYQ_File_Funcs::is_raw_img_file(std::string_view fname) {
  if (fname.size() < 4) return false;
  // The tail includes the dot, so every entry in the list must be exactly four characters long; a
  // longer one would never match.
  const std::string_view tail = fname.substr(fname.size() - 4);
  for (auto e : kRawImageTails)
    if (same_text(tail, e)) return true;
  return false;
}

ByteString TYQ_File_Funcs::FileToBase64(const ByteString& fname) {
  TBytes raw = TShareFile::FileToRawData(fname, 0);
  // The whole content is held in memory along with its Base64 form, so this is meant for small
  // files. When no bytes come back, the result is an empty text.
  if (raw.empty()) return ByteString();
  return base64_encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

}  // namespace qelt
