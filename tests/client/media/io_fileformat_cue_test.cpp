// CUE sheets: the reading rules with their quirks, the JSON byte for byte, Big5 sheets,
// and the header, track count and start times checked against cuetools on the same files.
#include "client/media/io_fileformat_cue.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/text/ex_funcs_cp.h"
#include "support/temp_tree.h"

namespace qelt {
namespace io_fileformat_cue_test {

using testing::TempDir;

// The literal behind the byte-for-byte test, with CRLF line ends. It packs in a lone backslash,
// which JSON must escape, quotes inside a quoted title, a PERFORMER inside a track, and an INDEX
// 00 ahead of INDEX 01. A change to any line here has to be carried into the expected JSON.
constexpr const char* kSheet =
    "REM GENRE Rock\r\n"
    "REM DATE 1999\r\n"
    "REM DISCID 8A0B2C0D\r\n"
    "REM COMMENT \"ripped\"\r\n"
    "PERFORMER \"The Band\"\r\n"
    "TITLE \"Best \\ Of\"\r\n"
    "FILE \"best.flac\" WAVE\r\n"
    "  TRACK 01 AUDIO\r\n"
    "    TITLE \"One\"\r\n"
    "    PERFORMER \"Singer A\"\r\n"
    "    INDEX 01 00:00:00\r\n"
    "  TRACK 02 AUDIO\r\n"
    "    TITLE \"Two \\\"live\\\"\"\r\n"
    "    INDEX 00 03:20:00\r\n"
    "    INDEX 01 03:25:40\r\n";

// For the comparison with cuetools: quotes only around whole values, as both read them alike.
constexpr const char* kPeerSheet =
    "REM GENRE Rock\r\n"
    "REM DATE 2001\r\n"
    "PERFORMER \"Various Artists\"\r\n"
    "TITLE \"Summer Tapes, Vol. 2\"\r\n"
    "FILE \"summer tapes.flac\" WAVE\r\n"
    "  TRACK 01 AUDIO\r\n    TITLE \"Opening\"\r\n    INDEX 01 00:00:00\r\n"
    "  TRACK 02 AUDIO\r\n    TITLE \"Long Road Home\"\r\n    PERFORMER \"Someone\"\r\n"
    "    INDEX 00 05:58:20\r\n    INDEX 01 06:01:05\r\n"
    "  TRACK 03 AUDIO\r\n    TITLE \"Closing\"\r\n    INDEX 01 59:59:74\r\n"
    "  TRACK 04 AUDIO\r\n    TITLE \"Hidden\"\r\n    INDEX 01 75:00:00\r\n";

// Compares the JSON as text and not as a parsed object, so member order and the blank in "tracks":
// [ count too. The second assertion group reads what the JSON leaves out through the accessors.
TEST(TYQ_File_CUE_Json, AWholeSheetGivesTheJsonByteForByte) {
  auto c = TYQ_File_CUE::createFromData(kSheet);
  EXPECT_EQ(c->error(), 0);
  // In the second title the inner quotes are dropped but their backslashes stay, giving Two
  // \live\, and JSON then doubles each backslash. Its position comes from the later INDEX line:
  // 03:25:40 is 3 * 60 + 25 = 205 seconds, the 40 frames ignored, while "time" keeps the full
  // text.
  EXPECT_EQ(c->asJson().str(),
            "{\"title\":\"Best \\\\ Of\",\"audioFile\":\"best.flac\",\"performer\":\"The Band\","
            "\"discId\":\"8A0B2C0D\",\"date\":\"1999\",\"tracks\": ["
            "{\"title\":\"One\",\"index\":1,\"track\":\"TRACK 01\",\"pos\":0,\"time\":\"00:00:00\"},"
            "{\"title\":\"Two \\\\live\\\\\",\"index\":2,\"track\":\"TRACK 02\",\"pos\":205,\"time\":\"03:25:40\"}"
            "],\"count\":2}");
  // Genre and comment come from REM lines and have no member in the JSON, so only these accessors
  // show that they were read.
  EXPECT_EQ(c->GENRE().str(), "Rock");
  EXPECT_EQ(c->comment().str(), "ripped");
  ASSERT_EQ(c->count(), 2);
  // The singer of a track is likewise absent from the JSON; the "performer" there is the one from
  // the header.
  EXPECT_EQ(c->song(0)->singer.str(), "Singer A");
  // The list from songs() holds the titles unescaped, in track order.
  EXPECT_EQ(c->songs().GetItems(1).str(), "Two \\live\\");
  // Built once and kept.
  EXPECT_EQ(c->asJson().str(), c->asJson().str());
}

// One sheet with the complete JSON expected for it; the name is printed when the comparison fails.
struct Case {
  const char* name;
  const char* sheet;
  const char* json;
};

TEST(TYQ_File_CUE_Json, RulesAndQuirks) {
  // Two results are easy to misread. TITLE followed by two blanks keeps one of them, as only the
  // keyword and one character after it are cut before the quotes go. The FILE line holding TITLE
  // loses its first six characters in the same way, leaving TITLE.wav WAVE; as no FILE has been
  // taken then, the TRACK after it adds nothing. Numbers that do not parse count as 0: 1x gives
  // index 0, and xx:07:00 gives 0 * 60 + 7 = 7.
  const Case cases[] = {
      {"a later INDEX replaces an earlier one; frames dropped",
       "FILE x.wav WAVE\nTRACK 07 AUDIO\nINDEX 00 00:00:00\nINDEX 01 00:02:74\n",
       "{\"title\":\"\",\"audioFile\":\"x.wav\",\"performer\":\"\",\"discId\":\"\",\"date\":\"\",\"tracks\": ["
       "{\"title\":\"\",\"index\":7,\"track\":\"TRACK 07\",\"pos\":2,\"time\":\"00:02:74\"}],\"count\":1}"},
      {"no FILE line: no tracks",
       "TITLE \"Alone\"\nTRACK 01 AUDIO\nINDEX 01 01:00:00\n",
       "{\"title\":\"Alone\",\"audioFile\":\"\",\"performer\":\"\",\"discId\":\"\",\"date\":\"\",\"tracks\": [],"
       "\"count\":0}"},
      {"FILE keeps its first word only; the album title is not trimmed",
       "TITLE  \"Two  blanks\" \nFILE \"My Song.wav\" WAVE\n",
       "{\"title\":\" Two  blanks \",\"audioFile\":\"My\",\"performer\":\"\",\"discId\":\"\",\"date\":\"\",\"tracks\": [],"
       "\"count\":0}"},
      {"a FILE line holding TITLE counts as the title and the header goes on",
       "FILE \"TITLE.wav\" WAVE\nTRACK 01 AUDIO\n",
       "{\"title\":\"TITLE.wav WAVE\",\"audioFile\":\"\",\"performer\":\"\",\"discId\":\"\",\"date\":\"\",\"tracks\": [],"
       "\"count\":0}"},
      {"keywords count with their case; lower-case lines are ignored",
       "FILE a.wav WAVE\ntrack 01 audio\nTRACK 1x AUDIO\ntitle \"no\"\nINDEX 01 xx:07:00\n",
       "{\"title\":\"\",\"audioFile\":\"a.wav\",\"performer\":\"\",\"discId\":\"\",\"date\":\"\",\"tracks\": ["
       "{\"title\":\"\",\"index\":0,\"track\":\"TRACK 1x\",\"pos\":7,\"time\":\"xx:07:00\"}],\"count\":1}"},
      {"lines before the first TRACK of the track part are dropped",
       "FILE a.wav WAVE\nTITLE \"orphan\"\nINDEX 01 00:01:00\n",
       "{\"title\":\"\",\"audioFile\":\"a.wav\",\"performer\":\"\",\"discId\":\"\",\"date\":\"\",\"tracks\": [],"
       "\"count\":0}"},
      {"a line that is only a keyword",
       "FILE\nTRACK\nINDEX\nTITLE",
       "{\"title\":\"\",\"audioFile\":\"\",\"performer\":\"\",\"discId\":\"\",\"date\":\"\",\"tracks\": ["
       "{\"title\":\"\",\"index\":0,\"track\":\"TRACK \",\"pos\":0,\"time\":\"\"}],\"count\":1}"},
  };
  // EXPECT and not ASSERT, so one failing case does not hide those after it.
  for (const Case& c : cases) {
    EXPECT_EQ(TYQ_File_CUE::cueData2Json(c.sheet).str(), c.json) << c.name;
  }
}

// Separates no sheet from an empty one: texts of zero or one byte and unreadable paths give {},
// while two bytes are enough for the full object with empty members.
TEST(TYQ_File_CUE_Json, EmptyAndMissingGiveEmptyObjects) {
  TempDir dir;
  EXPECT_EQ(TYQ_File_CUE::cueData2Json("").str(), "{}");
  EXPECT_EQ(TYQ_File_CUE::cueData2Json("T").str(), "{}");
  EXPECT_EQ(TYQ_File_CUE::cueFile2Json(dir / "none.cue").str(), "{}");
  EXPECT_EQ(TYQ_File_CUE::cueFile2Json(dir.path()).str(), "{}");  // a folder is no sheet
  // A failed read still returns an object that can be asked: the error is -1, the JSON is {}, and
  // the folder part of the path is filled in, with its closing slash.
  auto missing = TYQ_File_CUE::create(dir / "none.cue");
  EXPECT_EQ(missing->error(), -1);
  EXPECT_EQ(missing->asJson().str(), "{}");
  EXPECT_EQ(missing->filePath().str(), dir.path() + "/");
  // Two bytes are parsed: no header, no tracks.
  EXPECT_EQ(TYQ_File_CUE::cueData2Json("\r\n").str(),
            "{\"title\":\"\",\"audioFile\":\"\",\"performer\":\"\",\"discId\":\"\",\"date\":\"\",\"tracks\": [],"
            "\"count\":0}");
}

// ---- against cuetools and iconv -----------------------------------------------------------

std::string iconv_to(const std::string& text, const char* from, const char* to, const TempDir& dir) {
  // Each call overwrites the same input file, so calls sharing a folder must run one after
  // another. A failed conversion is recorded by EXPECT, as ASSERT cannot be used in a function
  // that returns a value, and the output is returned regardless.
  const std::string in = dir / "iconv.in";
  testing::write_file(in, text);
  const testing::CommandResult r = testing::run_command({"iconv", "-f", from, "-t", to, in}, false);
  EXPECT_EQ(r.exit_code, 0) << from << " -> " << to;
  return r.output;
}

// "m:ss.ff" as cuebreakpoints writes a start "mm:ss:ff".
std::string breakpoint_text(const std::string& date_pos) {
  int m = 0, s = 0, f = 0;
  // Text without three numbers becomes "?", which cannot match a breakpoint line, so the
  // comparison fails visibly. Otherwise 06:01:05 turns into 6:01.05: minutes lose their leading
  // zero, seconds and frames keep two digits.
  if (std::sscanf(date_pos.c_str(), "%d:%d:%d", &m, &s, &f) != 3) return "?";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d:%02d.%02d", m, s, f);
  return buf;
}

// Each sheet is written to disk once, then read by both our reader and cuetools, and three answers
// are compared as whole texts: header with track count, track titles, and start times. The Big5
// sheet gets further checks after the loop.
TEST(TYQ_File_CUE_Peer, HeaderCountAndStartsMatchCuetools) {
  if (!testing::program_on_path("cueprint") || !testing::program_on_path("cuebreakpoints") ||
      !testing::program_on_path("iconv")) {
    GTEST_SKIP() << "cuetools or iconv missing (scripts/setup installs them)";
  }
  TempDir dir;
  // A sheet in UTF-8 turned into Big5 by iconv: read as GBK after conversion.
  const std::string big5_src =
      "PERFORMER \"\xE9\x84\xA7\xE9\xBA\x97\xE5\x90\x9B\"\n"  // a singer, in traditional characters
      "TITLE \"\xE6\xAD\x8C\xE6\x9B\xB2\xE9\x9B\x86\"\n"
      "FILE \"album.ape\" WAVE\n"
      "  TRACK 01 AUDIO\n    TITLE \"\xE6\x9C\x88\xE4\xBA\xAE\"\n    INDEX 01 00:00:00\n"
      "  TRACK 02 AUDIO\n    TITLE \"\xE5\xB0\x8F\xE5\x9F\x8E\"\n    INDEX 01 04:12:33\n"
      "  TRACK 03 AUDIO\n    TITLE \"\xE7\x94\x9C\xE8\x9C\x9C\xE8\x9C\x9C\"\n"
      "    INDEX 00 07:59:00\n    INDEX 01 08:01:10\n";
  // Holds the bytes in a std::string because one sheet is the output of iconv and not a literal.
  struct Sheet {
    std::string name;
    std::string bytes;
  };
  std::vector<Sheet> sheets;
  sheets.push_back({"plain.cue", kPeerSheet});
  sheets.push_back({"big5.cue", iconv_to(big5_src, "UTF-8", "BIG5", dir)});
  for (const Sheet& s : sheets) {
    const std::string file = dir / s.name;
    testing::write_file(file, s.bytes);
    auto c = TYQ_File_CUE::create(file);
    ASSERT_EQ(c->error(), 0) << s.name;
    EXPECT_EQ(c->filename().str(), file);

    // cuetools reads the file's own bytes and answers in them: for the Big5 sheet its
    // answer goes through the same character table, the question here being which bytes
    // each field holds. The table itself is checked against iconv below.
    const testing::CommandResult disc = testing::run_command({"cueprint", "-d", "%T\\n%P\\n%N\\n", "-t", "", file});
    ASSERT_EQ(disc.exit_code, 0) << disc.output;
    std::string expect = disc.output;
    // Only the converted sheet needs this; the line ends and the track count are ASCII and pass
    // through unchanged.
    if (s.name == "big5.cue") expect = big5_to_gbk(expect).str();
    // Joined in the order of the format given to cueprint, title, performer, count, each with its
    // own line end.
    EXPECT_EQ(c->title().str() + "\n" + c->PERFORMER().str() + "\n" + std::to_string(c->count()) + "\n", expect)
        << s.name;

    // The empty disc format silences the header part, leaving one title per line. The string
    // passes a backslash and an n, which cueprint itself turns into a line end.
    const testing::CommandResult tracks = testing::run_command({"cueprint", "-d", "", "-t", "%t\\n", file});
    ASSERT_EQ(tracks.exit_code, 0);
    std::string titles;
    for (int32_t i = 0; i < c->count(); ++i) titles += c->song(i)->title.str() + "\n";
    std::string want_titles = tracks.output;
    if (s.name == "big5.cue") want_titles = big5_to_gbk(want_titles).str();
    EXPECT_EQ(titles, want_titles) << s.name;

    const testing::CommandResult breaks = testing::run_command({"cuebreakpoints", file});
    ASSERT_EQ(breaks.exit_code, 0);
    std::string ours;
    // Starts at the second track because breakpoints lie between tracks, so the first has none.
    // For the plain sheet the lines are 6:01.05, 59:59.74 and 75:00.00; the INDEX 00 at 05:58:20
    // must not show up.
    for (int32_t i = 1; i < c->count(); ++i) ours += breakpoint_text(c->song(i)->date_pos.str()) + "\n";
    EXPECT_EQ(ours, breaks.output) << s.name;
  }
  // The Big5 sheet really was converted, traditional characters to their simplified GBK
  // spelling (the performer), the others as they are (the title).
  auto big = TYQ_File_CUE::create(dir / "big5.cue");
  // GBK can also encode the traditional characters, so a plain change of encoding would give other
  // bytes than these simplified ones.
  EXPECT_EQ(big->PERFORMER().str(), iconv_to("\xE9\x82\x93\xE4\xB8\xBD\xE5\x90\x9B", "UTF-8", "GBK", dir));
  EXPECT_EQ(big->title().str(), iconv_to("\xE6\xAD\x8C\xE6\x9B\xB2\xE9\x9B\x86", "UTF-8", "GBK", dir));
  // Shows that the title's bytes differ between the two encodings; without that, the check above
  // would also pass on an unconverted sheet.
  EXPECT_NE(big->title().str(), iconv_to("\xE6\xAD\x8C\xE6\x9B\xB2\xE9\x9B\x86", "UTF-8", "BIG5", dir));
  // 08:01:10 is 8 * 60 + 1 = 481; taking the INDEX 00 at 07:59:00 instead would give 479.
  EXPECT_EQ(big->song(2)->sec_pos, 481);
}

}  // namespace io_fileformat_cue_test
}  // namespace qelt
