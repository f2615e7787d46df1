/*
 * Checks how file names are sorted into kinds by extension, and how a whole file is turned into
 * Base64. The name table folds six yes/no answers into one bit mask, so a single comparison also
 * catches a kind that wrongly claims a name. The Base64 tests write their input into a temporary
 * folder and compare with literals or with the base64 program.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "storage/files/yq_file_io.h"
#include "support/temp_tree.h"

namespace qelt {
namespace yq_file_io_types_test {

using testing::TempDir;
using testing::write_file;

// Distinct bits, so kinds can be combined; a further kind needs an unused bit and its own term in
// kinds_of.
constexpr unsigned kPic = 1, kAudio = 2, kVideo = 4, kSource = 8, kText = 16, kRaw = 32;

// Kinds may overlap: "main.cpp" is both source and text, giving 8 | 16 = 24.
unsigned kinds_of(std::string_view n) {
  return (TYQ_File_Funcs::is_picture_file(n) ? kPic : 0u) |
         (TYQ_File_Funcs::is_audio_file(n) ? kAudio : 0u) |
         (TYQ_File_Funcs::is_video_file(n) ? kVideo : 0u) |
         (TYQ_File_Funcs::is_source_file(n) ? kSource : 0u) |
         (TYQ_File_Funcs::is_text_file(n) ? kText : 0u) |
         (TYQ_File_Funcs::is_raw_img_file(n) ? kRaw : 0u);
}

// Raw images differ on names without a dot: "mp3" counts as audio, but "cr2" gives 0 while ".dcr"
// matches.
TEST(TYQFileFuncsTypes, Table) {
  const struct {
    const char* name;
    unsigned want;
  } cases[] = {
      {"photo.JPG", kPic},
      {"a/b.HeIc", kPic},
      {"mp3", kAudio},  // no dot: the whole name is the extension
      {"x.tar.gz", 0},
      {"song.flac", kAudio},
      {"clip.M3U8", kVideo},
      {"x.rm", kVideo},
      {"x.rmvb", kVideo},
      {"main.cpp", kSource | kText},
      {"x.clip", kSource | kText},
      {"notes.TXT", kText},
      {"x.cue", kText},
      {"IMG_1.CR2", kRaw},
      {"IMG_1.cr2x", 0},
      {"a.nef", kRaw},
      {".dcr", kRaw},
      {"cr2", 0},
      {"a.jpg.", 0},  // the extension after the last dot is empty
      {"dir.jpg/file", 0},
      {"", 0},
      // Only ASCII letters fold: these bytes are no letters of any listed extension.
      {"x.\xc3\x89PG", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kinds_of(c.name), c.want);
  }
}

TEST(TYQFileFuncsBase64, SmallCases) {
  TempDir t;
  ASSERT_FALSE(t.path().empty());
  write_file(t / "abc", "abc");
  write_file(t / "empty", "");
  write_file(t / "two", "ab");
  EXPECT_EQ(TYQ_File_Funcs::FileToBase64(ByteString(t / "abc")).str(), "YWJj");
  EXPECT_EQ(TYQ_File_Funcs::FileToBase64(ByteString(t / "two")).str(), "YWI=");
  EXPECT_EQ(TYQ_File_Funcs::FileToBase64(ByteString(t / "empty")).str(), "");
  // A missing file gives the same empty text as an empty one, so the result alone can't tell them
  // apart.
  EXPECT_EQ(TYQ_File_Funcs::FileToBase64(ByteString(t / "missing")).str(), "");
}

// Random bytes of an odd length against coreutils' encoder.
TEST(TYQFileFuncsBase64, MatchesBase64Tool) {
  if (!testing::program_on_path("base64")) GTEST_SKIP() << "base64 missing";
  TempDir t;
  ASSERT_FALSE(t.path().empty());
  std::mt19937 rng(7);
  // 100001 = 3 * 33333 + 2, so the last group is short and the padding is tested too.
  std::string bytes(100001, '\0');
  for (auto& c : bytes) c = static_cast<char>(rng());
  write_file(t / "r.bin", bytes);
  // -w0 turns off line wrapping, which would otherwise put newlines into the expected text.
  auto r = testing::run_command({"base64", "-w0", t / "r.bin"}, false);
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(TYQ_File_Funcs::FileToBase64(ByteString(t / "r.bin")).str(), r.output);
}

}  // namespace yq_file_io_types_test
}  // namespace qelt
