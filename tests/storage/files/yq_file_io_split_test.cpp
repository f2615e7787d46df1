/*
 * Checks one logical file kept as numbered parts: the bare name is part zero, then ".1", ".2" and
 * so on. Logical offsets are turned into a part and a place inside it, and most tests use parts of
 * 100 bytes so that the split can be worked out by hand. Results are compared through the class
 * and also through part lengths, cat, cmp and split, which know nothing of it. Sets are written
 * first and then reopened or read through the static functions.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "storage/files/yq_file_io.h"
#include "support/temp_tree.h"

namespace qelt {
namespace yq_file_io_split_test {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Seven has no factor in common with 26, so each run of 26 bytes uses every letter, and i / 26
// shifts the next run by one. The text repeats only after 676 bytes, so neighbouring parts of 100
// differ.
std::string split_pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 7 + i / 26) % 26);
  return s;
}

// Returns -1 for a part that is not there, which keeps a missing part apart from an empty one of
// length 0.
int64_t part_len(const std::string& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? -1 : static_cast<int64_t>(n);
}

TEST(SplitFile, ScanStopsAtTheFirstGapAndTakesPartSizeFromPartZero) {
  TempDir dir;
  std::string n = dir / "g";
  write_file(n, std::string(10, 'a'));
  // Part 1 is absent, so the scan ends after part zero and these five bytes are not counted.
  write_file(n + ".2", std::string(5, 'b'));
  EXPECT_EQ(TYQ_Splited_file::getFileLength(n), 10);
  // A part size of 0 asks for it to be taken from part zero, here 10. With no part zero the
  // default is used, and the count is still 1.
  auto f = TYQ_Splited_file::openRead(n, 0);
  EXPECT_EQ(f->size(), 10);
  EXPECT_EQ(f->part_size(), 10);
  EXPECT_EQ(TYQ_Splited_file::getFileLength(dir / "none"), 0);
  auto d = TYQ_Splited_file::openRead(dir / "none", 0);
  EXPECT_EQ(d->part_size(), TYQ_Splited_file::kDefaultPartSize);
  EXPECT_EQ(d->part_count(), 1);

  std::string m = dir / "k";
  std::string body = split_pattern(2000);
  write_file(m, body.substr(0, 1000));
  write_file(m + ".1", body.substr(1000));
  auto r = TYQ_Splited_file::openRead(m, 0);
  EXPECT_EQ(r->part_size(), 1000);
  EXPECT_EQ(r->size(), 2000);
  // With parts of 1000, offset 1500 falls in part 1 at place 500, so 500 bytes are left for the
  // read of 600.
  r->SetPosition(1500);
  EXPECT_EQ(r->current_part_file_name().str(), m + ".1");
  char buf[600];
  ASSERT_EQ(r->ReadData(buf, 600), 500);
  EXPECT_EQ(std::string(buf, 500), body.substr(1500));
  char one[4];
  // The size comes before the offset in this call. Reading 4 bytes at 998 takes two from each
  // part.
  EXPECT_EQ(TYQ_Splited_file::ReadDataFrom(m, one, 4, 998), 4);
  EXPECT_EQ(std::string(one, 4), body.substr(998, 4));
}

TEST(SplitFile, WritesAtTheEndMakeFullPartsAndReadBackAcrossThem) {
  TempDir dir;
  std::string n = dir / "w";
  std::string body = split_pattern(250);
  {
    auto f = TYQ_Splited_file::OpenWrite(n, 100);
    EXPECT_TRUE(f->rw_mode());
    // A single write is split as 100, 100 and 50. The last part stays short, and no empty part
    // follows it.
    ASSERT_EQ(f->WriteData(body.data(), 250), 250);
    EXPECT_EQ(f->GetSize(), 250);
    EXPECT_EQ(f->GetPosition(), 250);
    f->SetPosition(50);
    char buf[150];
    ASSERT_EQ(f->ReadData(buf, 150), 150);
    EXPECT_EQ(std::string(buf, 150), body.substr(50, 150));
  }
  EXPECT_EQ(part_len(n), 100);
  EXPECT_EQ(part_len(n + ".1"), 100);
  EXPECT_EQ(part_len(n + ".2"), 50);
  EXPECT_EQ(part_len(n + ".3"), -1);
  // The parts, joined by an outside tool, are the original bytes.
  auto joined = testing::run_command({"cat", n, n + ".1", n + ".2"}, false);
  ASSERT_EQ(joined.exit_code, 0);
  EXPECT_EQ(joined.output, body);
  write_file(dir / "original", body);
  // The second "sh" becomes $0, so the paths arrive as $1 to $4 and need no quoting inside the
  // script. cmp exits with a non-zero status if one byte or the length differs.
  auto same = testing::run_command(
      {"sh", "-c", "cat \"$1\" \"$2\" \"$3\" | cmp - \"$4\"", "sh", n, n + ".1", n + ".2", dir / "original"});
  EXPECT_EQ(same.exit_code, 0) << same.output;

  // Appending in blocks that do not divide the part size.
  {
    auto f = TYQ_Splited_file::OpenWrite(n, 100);
    EXPECT_EQ(f->size(), 250);
    // Moves to the end before adding data, so that the blocks follow the 250 bytes already there.
    // The second block covers 287 to 323 and so crosses into part 3 at 300.
    f->SetPosition(250);
    std::string more = split_pattern(333);
    for (size_t at = 0; at < more.size(); at += 37)
      ASSERT_EQ(f->WriteData(more.data() + at, static_cast<int32_t>(std::min<size_t>(37, more.size() - at))),
                static_cast<int32_t>(std::min<size_t>(37, more.size() - at)));
    body += more;
  }
  EXPECT_EQ(TYQ_Splited_file::getFileLength(n), 583);
  std::string back(600, '\0');
  ASSERT_EQ(TYQ_Splited_file::ReadDataFrom(n, back.data(), 600, 0), 583);
  EXPECT_EQ(back.substr(0, 583), body);
}

TEST(SplitFile, WritesBeforeAndPastTheEndKeepLogicalOffsets) {
  TempDir dir;
  std::string n = dir / "p";
  auto f = TYQ_Splited_file::OpenWrite(n, 100);
  // The set is still empty, so this write must first fill parts 0 and 1 to 100 bytes and part 2 up
  // to 50. Otherwise later offsets would land in the wrong part.
  f->SetPosition(250);
  ASSERT_EQ(f->WriteData("0123456789", 10), 10);
  EXPECT_EQ(f->size(), 260);
  // Ten bytes at 95 put five in part 0 and five in part 1, and the size must stay 260.
  f->SetPosition(95);
  ASSERT_EQ(f->WriteData("abcdefghij", 10), 10);
  f.reset();
  EXPECT_EQ(part_len(n), 100);
  EXPECT_EQ(part_len(n + ".1"), 100);
  EXPECT_EQ(TYQ_Splited_file::getFileLength(n), 260);
  std::string expect(260, '\0');
  expect.replace(250, 10, "0123456789");
  expect.replace(95, 10, "abcdefghij");
  // Filled with '#', so the zeros of the gap have to come from the files and not from the buffer.
  std::string back(260, '#');
  ASSERT_EQ(TYQ_Splited_file::ReadDataFrom(n, back.data(), 260, 0), 260);
  EXPECT_EQ(back, expect);
}

TEST(SplitFile, PurgeDropsPartsBeforeTheCurrentOne) {
  TempDir dir;
  std::string n = dir / "u";
  std::string body = split_pattern(250);
  { ASSERT_EQ(TYQ_Splited_file::OpenWrite(n, 100)->WriteData(body.data(), 250), 250); }
  auto f = TYQ_Splited_file::openRead(n, 100);
  f->SetPosition(210);
  char c;
  // The byte read at 210 makes part 2 the current one, so parts 0 and 1 are the ones to be
  // dropped.
  ASSERT_EQ(f->ReadData(&c, 1), 1);
  f->PurgeOldParts();
  EXPECT_EQ(part_len(n), -1);
  EXPECT_EQ(part_len(n + ".1"), -1);
  EXPECT_EQ(part_len(n + ".2"), 50);
  // Dropping parts does not renumber anything: size and position still count from the old start,
  // and 250 - 211 = 39 bytes remain to be read.
  EXPECT_EQ(f->size(), 250);
  EXPECT_EQ(f->position(), 211);
  char rest[100];
  ASSERT_EQ(f->ReadData(rest, 100), 39);
  EXPECT_EQ(std::string(rest, 39), body.substr(211));
}

TEST(SplitFile, ModesAndMissingParts) {
  TempDir dir;
  struct Case {
    const char* mode;
    bool writes;
  } cases[] = {{"rw", true}, {"READWRITE", true}, {"Wr", true}, {"r", false},
               {"", false},  {"rwx", false},      {"write", false}};
  // Letter case does not matter and both "rw" and "wr" allow writing, but the whole word must
  // match: "rwx" and "write" fall back to read-only.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(TYQ_Splited_file::create(dir / "m", c.mode, 100)->rw_mode(), c.writes);
  }
  // A read-only set never creates a part; positioning into a missing one raises.
  auto ro = TYQ_Splited_file::openRead(dir / "m", 100);
  EXPECT_THROW(ro->SetPosition(10), std::system_error);
  char buf[10];
  // Where SetPosition raises for a missing part, reading and writing just report 0 bytes.
  EXPECT_EQ(ro->ReadData(buf, 10), 0);
  EXPECT_EQ(ro->WriteData("x", 1), 0);
  // The loop above also made objects in write mode on this name, so this shows that creating one
  // makes no file by itself.
  EXPECT_FALSE(fs::exists(dir / "m"));
  // A read that runs into a missing part returns what it got.
  write_file(dir / "h", std::string(100, 'h'));
  auto h = TYQ_Splited_file::openRead(dir / "h", 100);
  char big[300];
  EXPECT_EQ(h->ReadData(big, 300), 100);
  EXPECT_EQ(h->ReadData(nullptr, 10), 0);
}

TEST(SplitFile, ReadsPartsMadeByTheSplitTool) {
  if (!testing::program_on_path("split")) GTEST_SKIP() << "split not installed";
  TempDir dir;
  std::string src = dir / "orig";
  std::string body = split_pattern(950);
  write_file(src, body);
  std::string n = dir / "s";
  // -d with -a 1 gives one-digit suffixes, ".0" to ".9", just enough for the ten parts of 950
  // bytes. Part zero carries no suffix in this scheme, so ".0" is renamed below.
  auto r = testing::run_command({"split", "-b", "100", "-d", "-a", "1", src, n + "."});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  fs::rename(n + ".0", n);
  EXPECT_EQ(TYQ_Splited_file::getFileLength(n), 950);
  std::string back(1000, '\0');
  ASSERT_EQ(TYQ_Splited_file::ReadDataFrom(n, back.data(), 1000, 0), 950);
  EXPECT_EQ(back.substr(0, 950), body);
}

}  // namespace yq_file_io_split_test
}  // namespace qelt
