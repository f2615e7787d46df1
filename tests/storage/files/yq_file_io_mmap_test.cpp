/*
 * Checks file access through mapped windows by comparing what comes back with known bytes. Each
 * test builds its files in its own TempDir, then goes through the one-shot reader, a map object,
 * the class-level functions or the stream wrapper. A map keeps a position that reads and writes
 * move on, so the steps inside a test depend on their order. The write tests that look at the file
 * on disk destroy the map first and read the file back by path.
 */
#include "storage/files/yq_file_io_mmap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/temp_tree.h"

namespace qelt {
namespace yq_file_io_mmap_test {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Bytes that differ at every offset within a window, so a copy from the wrong place shows.
std::string mmap_pattern(size_t n) {
  std::string s(n, '\0');
  // The seed must not be zero, since the shifts and xors below would then give zeros for ever.
  // Each call starts from this same seed, so a shorter pattern is a prefix of a longer one.
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

// Gives the file a length without writing data, so it reads as zeros. An ASSERT that fails here
// returns from this helper alone; the calling test goes on.
void make_sparse(const std::string& path, off_t size) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

TEST(FileMapOneShot, ReadDataFromTable) {
  TempDir dir;
  std::string body = mmap_pattern(120);
  write_file(dir / "f120", body);
  write_file(dir / "empty", "");
  ::mkdir((dir / "folder").c_str(), 0755);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // no writer: an open would wait
  struct Case {
    const char* name;
    int64_t offset, size;
    int64_t want;  // count, or -2 for "0 or less"
    int64_t from;  // where the bytes come from
  } cases[] = {
      {"f120", 50, 100, 70, 50},   {"f120", 0, 120, 120, 0}, {"f120", 119, 10, 1, 119},
      {"f120", 120, 10, 0, 0},     {"f120", 500, 10, 0, 0},  {"missing", 0, 10, -2, 0},
      {"empty", 0, 10, -2, 0},     {"folder", 0, 10, -2, 0}, {"fifo", 0, 10, -2, 0},
  };
  // For f120 at offset 50 with 100 asked, 120 - 50 = 70 bytes are left, so the count is 70 and the
  // other 130 '#' of the buffer must stay as they were. An offset at or past the end gives exactly
  // 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " @" + std::to_string(c.offset));
    std::string buf(200, '#');
    int64_t got = TYQ_FileMap_Reader_Stream::ReadDataFrom(dir / c.name, c.offset, buf.data(), c.size);
    if (c.want == -2) {
      // Zero and a negative code both pass here; what matters is that a failed read leaves the
      // caller's buffer untouched.
      EXPECT_LE(got, 0);
      EXPECT_EQ(buf, std::string(200, '#'));
      continue;
    }
    ASSERT_EQ(got, c.want);
    EXPECT_EQ(buf.substr(0, got), body.substr(c.from, got));
    EXPECT_EQ(buf.substr(got), std::string(200 - got, '#'));
  }
  char one = 'x';
  EXPECT_EQ(TYQ_FileMap_Reader_Stream::ReadDataFrom(dir / "f120", 0, nullptr, 10), 0);
  EXPECT_EQ(TYQ_FileMap_Reader_Stream::ReadDataFrom(dir / "f120", 0, &one, 0), 0);
  EXPECT_EQ(one, 'x');
}

TEST(FileMapOneShot, OpenReadWindowSizes) {
  TempDir dir;
  make_sparse(dir / "big", 5000000);
  // The window column follows from bufSize: 1000 and 0x9FFFF are raised to 0xA0000 (655360), 0
  // gives 2 MiB, and -1 takes the whole file. The result is cut to what lies after the offset, so
  // 0x300000 at 4000000 leaves 1000000. A negative offset counts back from the end: 5000000 - 100
  // = 4999900.
  struct Case {
    int64_t offset, bufSize, window, position;
  } cases[] = {
      {0, 1000, 655360, 0},       {0, 0x9FFFF, 0xA0000, 0},     {0, 0, 0x200000, 0},
      {0, -1, 5000000, 0},        {-100, 0, 100, 4999900},      {4000000, 0x300000, 1000000, 4000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "/" + std::to_string(c.bufSize));
    auto m = TYQ_FileMap::OpenRead(dir / "big", c.offset, c.bufSize);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->window_size(), c.window);
    EXPECT_EQ(m->Position(), c.position);
    EXPECT_EQ(m->FileSize(), 5000000);
    EXPECT_EQ(m->open_mode(), 1);
  }
  write_file(dir / "empty", "");
  // An empty file has no bytes to map, so opening it for reading yields a null result, the same as
  // a missing file.
  EXPECT_FALSE(TYQ_FileMap::OpenRead(dir / "empty", 0, 0));
  EXPECT_FALSE(TYQ_FileMap::OpenRead(dir / "missing", 0, 0));
}

TEST(FileMapRead, ReadsAcrossWindowsReturnFileBytes) {
  TempDir dir;
  // At 3145745 bytes the file is more than four windows of 0xA0000 long, so the steps below cannot
  // be served from one mapping.
  std::string body = mmap_pattern(3 * 1024 * 1024 + 17);
  write_file(dir / "f", body);
  auto m = TYQ_FileMap::OpenRead(dir / "f", 0, 0xA0000);
  ASSERT_TRUE(m);
  int moves = 0;
  m->on_map_change = [&] { ++moves; };
  // Steps that straddle window edges, jump back, and read past the end.
  const int64_t steps[][2] = {{0, 100000}, {655300, 200}, {100, 50}, {1500000, 1000000},
                              {static_cast<int64_t>(body.size()) - 10, 100}, {2000000, 0xA0000 + 1}};
  // The second step starts at 655300, 60 bytes before the edge of the window opened at 0, and
  // needs 140 bytes from beyond it. The last step asks for one byte more than a whole window, so
  // no single window can hold it.
  for (const auto& s : steps) {
    SCOPED_TRACE(s[0]);
    m->SetPosition(s[0]);
    std::string buf(static_cast<size_t>(s[1]), '\0');
    // A read near the end is cut to what is left: the fifth step asks for 100 bytes with 10
    // remaining and must return 10.
    int64_t want = std::min<int64_t>(s[1], static_cast<int64_t>(body.size()) - s[0]);
    ASSERT_EQ(m->ReadData(buf.data(), s[1]), want);
    EXPECT_EQ(buf.substr(0, want), body.substr(s[0], want));
    EXPECT_EQ(m->Position(), s[0] + want);
  }
  // Proves that the window moved and the callback ran; the number of moves is left open.
  EXPECT_GT(moves, 0);
  m->SetPosition(12345);
  ASSERT_NE(m->dataPtr(), nullptr);
  EXPECT_EQ(*m->dataPtr(), static_cast<uint8_t>(body[12345]));
  EXPECT_EQ(m->WriteData("x", 1), -1);  // a read map never writes
  m->SetFileSize(10);                   // nor changes the size
  EXPECT_EQ(m->FileSize(), static_cast<int64_t>(body.size()));
}

TEST(FileMapWrite, WritesReachTheFileThroughOneSharedMapping) {
  TempDir dir;
  std::string path = dir / "w";
  // The path does not exist yet: opening for writing creates the file, with a logical size of 0.
  auto m = TYQ_FileMap::OpenWrite(path, 0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->FileSize(), 0);
  EXPECT_EQ(m->open_mode(), 2);
  std::string a = mmap_pattern(3000000);
  ASSERT_EQ(m->WriteData(a.data(), 1000), 1000);
  // Another descriptor on the file sees the bytes at once: the window is the file.
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char seen[1000];
  // The map is still open here and nothing has been flushed or closed, which is the point of the
  // check.
  ASSERT_EQ(::pread(fd, seen, sizeof seen, 0), 1000);
  ::close(fd);
  EXPECT_EQ(std::string(seen, 1000), a.substr(0, 1000));
  // A write that crosses the 2 MiB window, one past the end, and an append.
  m->SetPosition(1000);
  // Runs from 1000 to 3000000 in one call, so it must carry on past the window edge at 2097152 and
  // still report the full count.
  ASSERT_EQ(m->WriteData(a.data() + 1000, 2999000), 2999000);
  // Leaves a gap of 100 bytes after 3000000 that must read as zeros. "tail" then ends at 3000104
  // and the appended byte makes the size 3000105.
  m->SetPosition(3000100);
  ASSERT_EQ(m->WriteData("tail", 4), 4);
  ASSERT_EQ(m->AppendData("!", 1), 1);
  EXPECT_EQ(m->FileSize(), 3000105);
  // Two of these six bytes lie before the 2 MiB edge at 2097152 and four after it.
  m->SetPosition(2097150);
  char back[6];
  ASSERT_EQ(m->ReadData(back, 6), 6);
  EXPECT_EQ(std::string(back, 6), a.substr(2097150, 6));
  // The map goes away before the comparison, so this checks the length the file is left with as
  // well as its bytes.
  m.reset();
  auto disk = read_file(path);
  ASSERT_TRUE(disk);
  EXPECT_EQ(*disk, a + std::string(100, '\0') + "tail!");
}

TEST(FileMapWrite, FileSizeSetterAndExistingFile) {
  TempDir dir;
  std::string path = dir / "s";
  write_file(path, mmap_pattern(5000));
  auto m = TYQ_FileMap::OpenWrite(path, 100);  // below the file's size: min(2 MiB, 5000)
  ASSERT_TRUE(m);
  EXPECT_EQ(m->window_size(), 5000);
  EXPECT_EQ(m->FileSize(), 5000);
  m->SetPosition(4000);
  // The position, 4000, now lies past the new end, so it is pulled back to 3000 and a read there
  // finds nothing.
  m->SetFileSize(3000);
  EXPECT_EQ(m->Position(), 3000);
  EXPECT_EQ(m->FileSize(), 3000);
  char c;
  EXPECT_EQ(m->ReadData(&c, 1), 0);
  // Growing again must not bring back the old pattern: bytes 3000 to 5999 are zeros, although the
  // file once held data up to 5000.
  m->SetFileSize(6000);
  m->SetPosition(5999);
  ASSERT_EQ(m->ReadData(&c, 1), 1);
  EXPECT_EQ(c, '\0');
  // Reserving 1 MiB must not show in the logical size, nor in the file after closing, which is
  // 6000 bytes long.
  m->preAllocFileBuf(1 << 20);
  EXPECT_EQ(m->FileSize(), 6000);
  m.reset();
  auto disk = read_file(path);
  ASSERT_TRUE(disk);
  EXPECT_EQ(*disk, mmap_pattern(5000).substr(0, 3000) + std::string(3000, '\0'));
}

TEST(FileMapClassFunctions, WholeFileAndOneShotForms) {
  TempDir dir;
  std::string path = dir / "c";
  std::string body = mmap_pattern(700000);
  EXPECT_EQ(TYQ_FileMap::WriteDataToFile(path, body.data(), 700000, 0), 700000);
  // The second call keeps the first call's bytes and leaves ten zeros between 700000 and 700010,
  // for a total of 700012.
  EXPECT_EQ(TYQ_FileMap::WriteDataToFile(path, "zz", 2, 700010), 2);
  std::string expect = body + std::string(10, '\0') + "zz";
  EXPECT_EQ(TYQ_FileMap::FileToStr(path), expect);
  EXPECT_EQ(TYQ_FileMap::FileToStr(dir / "none"), "");

  std::vector<char> buf(5000);
  // From 699000 there are 700012 - 699000 = 1012 bytes left, fewer than the 5000 asked for.
  EXPECT_EQ(TYQ_FileMap::_ReadDataFrom(path, 699000, buf.data(), 5000), 1012);
  EXPECT_EQ(std::string(buf.data(), 1012), expect.substr(699000));
  EXPECT_EQ(TYQ_FileMap::_ReadDataFrom(dir / "none", 0, buf.data(), 10), -1);
  TBytes out;
  // The offset -12 counts from the end. The whole of out is compared below, so it must be sized to
  // the 12 bytes found, not to the 100 requested.
  EXPECT_EQ(TYQ_FileMap::_ReadDataFrom(path, -12, 100, out), 12);
  EXPECT_EQ(std::string(out.begin(), out.end()), expect.substr(expect.size() - 12));
}

TEST(FileMapReaderStream, SeekReadAndNoWrites) {
  TempDir dir;
  std::string body = mmap_pattern(1000);
  write_file(dir / "r", body);
  auto st = TYQ_FileMap_Reader_Stream::Create(dir / "r");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Size(), 1000);
  // The two seeks chain: 1000 - 10 = 990, then 990 - 90 = 900, which leaves 100 bytes for the read
  // of 200.
  EXPECT_EQ(st->Seek(-10, TSeekOrigin::soEnd), 990);
  EXPECT_EQ(st->Seek(-90, TSeekOrigin::soCurrent), 900);
  char buf[200];
  EXPECT_EQ(st->Read(buf, 200), 100);
  EXPECT_EQ(std::string(buf, 100), body.substr(900));
  // A refused write on the stream reports 0, whereas WriteData on a read map reports -1.
  EXPECT_EQ(st->Write("a", 1), 0);
  EXPECT_EQ(st->Write64("a", 1), 0);
  EXPECT_FALSE(st->SetSize(5));
  EXPECT_EQ(st->Size(), 1000);
  st->Seek(0, TSeekOrigin::soBeginning);
  std::string all(1000, '\0');
  EXPECT_EQ(st->Read64(all.data(), 1000), 1000);
  EXPECT_EQ(all, body);
  EXPECT_FALSE(TYQ_FileMap_Reader_Stream::Create(dir / "none"));
}

}  // namespace yq_file_io_mmap_test
}  // namespace qelt
