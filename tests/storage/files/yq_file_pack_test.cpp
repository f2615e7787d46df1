// The UI pack: name lookups, copies of plain and compressed entries, the builder and its
// folder walk, and packs whose bytes are damaged or cut.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/bytes/byte_order.h"
#include "foundation/digest/io_compress_synlz.h"
#include "storage/files/yq_file_pack.h"
#include "support/scope_exit.h"
#include "support/temp_tree.h"

namespace qelt {
namespace yq_file_pack_test {

// Collects what a copy writes; can be told to take only so many bytes.
class SinkStream : public TStream {
 public:
  // Everything accepted so far; its length also serves as the position that limit is measured
  // against.
  std::string data;
  // Total number of bytes to accept over all writes; a negative value means no limit.
  int64_t limit = -1;
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* p, int32_t n) override {
    int32_t take = n;
    // Takes what is still free below limit. With limit 5000 and 4000 bytes held, a write of 3000
    // takes 1000 and returns 1000, which is how the copy learns that the stream is full; the next
    // write takes 0.
    if (limit >= 0) take = static_cast<int32_t>(std::min<int64_t>(n, limit - static_cast<int64_t>(data.size())));
    data.append(static_cast<const char*>(p), static_cast<size_t>(take));
    return take;
  }
  int64_t Seek(int64_t, TSeekOrigin) override { return static_cast<int64_t>(data.size()); }
  int64_t Size() override { return static_cast<int64_t>(data.size()); }
};

// Bytes that compress somewhat and are not all the same.
std::string sample_bytes(size_t n, uint32_t seed) {
  // Every seventh byte is the top byte of a linear congruential generator, the rest are letters
  // that change every 13 positions, so there are repeats to find but no single long run. The same
  // n and seed give the same bytes, which lets a test rebuild its expected data.
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>((i % 7 == 0) ? (x >> 24) : ('a' + (i / 13) % 26));
  }
  return s;
}

// ret receives copyToStream's own result, which counts stored bytes, and written the bytes handed
// to the sink; they differ for compressed entries. For a missing name neither is touched, so a
// caller's start value stays visible.
std::string copy_out(TYQ_File_Pack& p, const std::string& name, int64_t* ret = nullptr, int64_t* written = nullptr) {
  int64_t pos = 0, size = 0;
  if (!p.FileExists(ByteString(name), pos, size)) return "<missing>";
  SinkStream s;
  const int64_t r = p.copyToStream(pos, size, s, written);
  if (ret) *ret = r;
  return s.data;
}

// A file that cannot be read gives "", so callers check the size or contents before they rely on
// offsets.
std::string read_bytes(const std::string& path) { return testing::read_file(path).value_or(""); }

// Overwrites n bytes in place. The file is opened without O_TRUNC, so the rest of the pack and its
// length stay as they were. A failed ASSERT leaves only this helper; the calling test goes on.
void patch(const std::string& path, int64_t off, const void* p, size_t n) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY));
  ASSERT_TRUE(fd);
  ASSERT_TRUE(pwrite_all(fd.get(), p, n, off));
}

// Pack integers are little-endian, so the value is stored byte by byte and not in the order of the
// host.
void patch32(const std::string& path, int64_t off, uint32_t v) {
  uint8_t b[4];
  store_le32(MutableByteSpan(b), 0, v);
  patch(path, off, b, 4);
}

TEST(FilePackNames, LookupFormsFindTheEntry) {
  testing::TempDir dir;
  testing::write_file(dir / "src/index.htm", "<html>hi</html>");
  testing::write_file(dir / "src/other.js", "x=1");
  const std::string pack = dir / "ui.pack";
  {
    // Mode 1 builds a pack and mode 0 below reads one. The inner scope ends the builder before the
    // pack is opened for reading.
    TYQ_File_Pack b(ByteString(pack), 1);
    b.add_File(ByteString(dir / "src/index.htm"), "Index.HTM");
    // With an empty pack name the entry takes the file's own name, here /other.js, without the src
    // folder.
    b.add_File(ByteString(dir / "src/other.js"), "");
    EXPECT_EQ(b.file_count(), 2);
  }
  TYQ_File_Pack p(ByteString(pack), 0);
  struct Case {
    const char* name;
    bool found;
  };
  const Case cases[] = {
      {"/index.htm", true},   {"/Index.HTM", true}, {"index.htm", true}, {"\\index.htm", true},
      {"//index.htm", true},  {"/other.js", true},  {"OTHER.JS", true},  {"", false},
      {"/", false},           {".", false},         {"..", false},       {"/index.htm/", false},
      {"///index.htm", false},  // one left-to-right pass leaves "//index.htm"
      {"/index.ht", false},
  };
  for (const Case& c : cases) EXPECT_EQ(p.FileExists(ByteString(c.name)), c.found) << c.name;
  int64_t pos = 0, size = 0;
  ASSERT_TRUE(p.FileExists("index.htm", pos, size));
  EXPECT_EQ(size, 15);
  // The header and index fill the first 262144 bytes. The first head follows with 140 bytes, and
  // its data starts right behind it at 262284.
  EXPECT_EQ(pos, 262144 + 140);
  // Found heads are cached: a second lookup gives the same answer.
  int64_t pos2 = 0, size2 = 0;
  ASSERT_TRUE(p.FileExists("/INDEX.htm", pos2, size2));
  EXPECT_EQ(pos2, pos);
  EXPECT_EQ(size2, size);
}

TEST(FilePackNames, NormalisedFormAndHash) {
  EXPECT_EQ(TYQ_File_Pack::normalize_name("A\\B/C.Htm").str(), "/a/b/c.htm");
  EXPECT_EQ(TYQ_File_Pack::normalize_name("/x").str(), "/x");
  // UTF-8 names become code page 936 first: U+4E2D is D6 D0 there.
  EXPECT_EQ(TYQ_File_Pack::normalize_name(ByteString(std::string("\xE4\xB8\xAD.JS"), CP_UTF8)).str(),
            "/\xD6\xD0.js");
  // By character: the trail byte of a two-byte character, and the bytes of a four-byte
  // one, are part of it and neither lowered nor turned into "/".
  const struct {
    // Some literals below are split in two because a hex escape takes every hex digit that
    // follows: "\x5CB" would be read as one escape.
    std::string in, want;
  } cases[] = {
      {"\x81\x41", "/\x81\x41"},
      {"\x81\x5C", "/\x81\x5C"},
      {"A\x81\x5C" "B\\C", "/a\x81\x5C" "b/c"},
      {"\x81\x30\x81\x30Z", "/\x81\x30\x81\x30z"},
      {"\x80Z", "/\x80z"},                  // a one-byte character (the euro sign)
      {"\x81" "5C", "/\x81" "5c"},         // a lead byte with a digit but no four-byte tail
      {"Q\x81", "/q\x81"},                  // a lead byte at the end
  };
  // Trace of the third row: "A" is lowered, 81 5C passes as one character, "B" is lowered, the
  // single "\\" becomes "/", "C" is lowered, and a "/" goes in front.
  for (const auto& c : cases) EXPECT_EQ(TYQ_File_Pack::normalize_name(ByteString(c.in)).str(), c.want) << c.in;
  // A fixed value, so the hash is checked even where the xxhsum program is not installed.
  EXPECT_EQ(TYQ_File_Pack::name_hash("/index.htm"), 0xd0239d5du);  // xxhsum -H0
}

TEST(FilePackNames, LongNamesAreCutAndDuplicatesTakeTheFirst) {
  testing::TempDir dir;
  testing::write_file(dir / "a", "first");
  testing::write_file(dir / "b", "second");
  const std::string pack = dir / "ui.pack";
  // 151 characters with the slash. The builder keeps the first 118, which are the slash and 117
  // letters.
  const std::string long_name = "/" + std::string(150, 'n');
  {
    TYQ_File_Pack b(ByteString(pack), 1);
    b.add_File(ByteString(dir / "a"), ByteString(long_name));
    b.add_File(ByteString(dir / "a"), "dup.txt");
    b.add_File(ByteString(dir / "b"), "dup.txt");
  }
  TYQ_File_Pack p(ByteString(pack), 0);
  // The reader does not cut the name it is asked for, so the full name misses; only the cut form
  // matches what was stored.
  EXPECT_FALSE(p.FileExists(ByteString(long_name)));
  EXPECT_TRUE(p.FileExists(ByteString(long_name.substr(0, 118))));
  EXPECT_EQ(copy_out(p, long_name.substr(0, 118)), "first");
  EXPECT_EQ(copy_out(p, "dup.txt"), "first");
  int32_t ret = 0;
  EXPECT_EQ(p.fileToStr("dup.txt", ret).str(), "first");
  // ret is the length of the string returned, the 5 bytes of "first".
  EXPECT_EQ(ret, 5);
}

// Names of two-byte characters whose trail byte is a capital letter or "\\": the builder
// keeps them apart and stores their bytes as they are, and the reader finds each under
// its own name.
TEST(FilePackNames, TwoByteCharactersKeepTheirTrailBytes) {
  testing::TempDir dir;
  testing::write_file(dir / "upper", "upper");
  testing::write_file(dir / "lower", "lower");
  testing::write_file(dir / "slash", "slash");
  const std::string pack = dir / "ui.pack";
  {
    TYQ_File_Pack b(ByteString(pack), 1);
    b.add_File(ByteString(dir / "upper"), ByteString(std::string("\x81\x41.htm")));
    b.add_File(ByteString(dir / "lower"), ByteString(std::string("\x81\x61.htm")));
    b.add_File(ByteString(dir / "slash"), ByteString(std::string("d\\\x81\x5C.js")));
  }
  // The names as the heads hold them, read from the bytes.
  const std::string bytes = read_bytes(pack);
  const std::string want_names[] = {"/\x81\x41.htm", "/\x81\x61.htm", "/d/\x81\x5C.js"};
  int64_t head = 262144;
  for (const std::string& w : want_names) {
    // Guards the reads below: the whole head and at least one byte of data must lie inside the
    // file.
    ASSERT_LT(static_cast<size_t>(head + 140), bytes.size());
    // The name follows the 4-byte hash and ends at its first NUL, where this constructor stops.
    EXPECT_EQ(std::string(bytes.c_str() + head + 4), w);
    // The stored size at offset 128 leads to the next head: 262144 + 140 + 5 = 262289 after
    // "upper".
    head += 140 + static_cast<int64_t>(load_le32(as_bytes(std::string_view(bytes)), static_cast<size_t>(head) + 128));
  }
  TYQ_File_Pack p(ByteString(pack), 0);
  EXPECT_EQ(copy_out(p, "\x81\x41.htm"), "upper");
  EXPECT_EQ(copy_out(p, "\x81\x61.HTM"), "lower");
  EXPECT_EQ(copy_out(p, "/D/\x81\x5C.js"), "slash");
  EXPECT_EQ(copy_out(p, "d\\\x81\x5C.js"), "slash");
  // This name would be found if the 5C trail byte had been turned into "/" on the way in.
  EXPECT_EQ(copy_out(p, "/d/\x81/.js"), "<missing>");
}

TEST(FilePackCopy, PlainAndCompressedEntries) {
  testing::TempDir dir;
  // Ten SynLZ pieces and a plain entry of three blocks: both cross the 64 KiB blocks
  // the builder writes and the reader reads in.
  const std::string big = sample_bytes(300000, 1);
  // 20000 bytes fit in one block, while the two larger samples need several.
  const std::string small = sample_bytes(20000, 2);
  const std::string plain_big = sample_bytes(150000, 6);
  testing::write_file(dir / "big.js", big);
  testing::write_file(dir / "plain.bin", plain_big);
  testing::write_file(dir / "small.css", small);
  testing::write_file(dir / "tail.txt", "tail bytes");
  const std::string pack = dir / "ui.pack";
  {
    ::testing::internal::CaptureStdout();
    TYQ_File_Pack b(ByteString(pack), 1);
    b.add_File(ByteString(dir / "small.css"), "");
    b.add_File_comp(ByteString(dir / "big.js"), "");
    b.add_File(ByteString(dir / "tail.txt"), "");
    b.add_File(ByteString(dir / "plain.bin"), "");
    const std::string out = ::testing::internal::GetCapturedStdout();
    // 300000 bytes split into nine pieces of 32720, together 294480, and a last one of 5520. Both
    // lengths must show up in the builder's output.
    EXPECT_NE(out.find("Compress file ret: 32720=>"), std::string::npos) << out;
    EXPECT_NE(out.find("Compress file ret: 5520=>"), std::string::npos) << out;
  }
  TYQ_File_Pack p(ByteString(pack), 0);
  int64_t pos = 0, size = 0;
  ASSERT_TRUE(p.FileExists("/big.js", pos, size));
  EXPECT_EQ(size, 300000);  // the original size, for the content length
  // The stored size from the head: the pieces and their 2-byte lengths.
  uint8_t head[140];
  UniqueFd fd(::open(pack.c_str(), O_RDONLY));
  // pos is where the data starts, so the head is the 140 bytes in front of it.
  ASSERT_EQ(pread_all(fd.get(), head, 140, pos - 140), 140);
  TYQ_File_Rec rec;
  ASSERT_TRUE(TYQ_File_Rec::parse(ByteSpan(head), rec));
  EXPECT_EQ(rec.fileType, 11);
  EXPECT_EQ(rec.orig_size, 300000u);
  EXPECT_LT(rec.size, 300000u);
  // The stored form must itself be longer than one 64 KiB block; otherwise the reader would not
  // have to decode a piece that lies across two of its reads.
  EXPECT_GT(rec.size, 65536u);

  int64_t ret = 0, written = 0;
  EXPECT_EQ(copy_out(p, "/big.js", &ret, &written), big);
  // The return value counts the stored bytes consumed, written the decoded bytes delivered. For
  // the plain entries below both are the same number.
  EXPECT_EQ(ret, rec.size);
  EXPECT_EQ(written, 300000);
  EXPECT_EQ(copy_out(p, "/plain.bin", &ret, &written), plain_big);
  EXPECT_EQ(ret, 150000);
  EXPECT_EQ(copy_out(p, "/small.css", &ret, &written), small);
  EXPECT_EQ(ret, 20000);
  EXPECT_EQ(copy_out(p, "/tail.txt"), "tail bytes");
  int32_t n = 0;
  const TBytes b = p.fileToBuf("/big.js", n);
  EXPECT_EQ(n, 300000);
  EXPECT_EQ(std::string(b.begin(), b.end()), big);
  EXPECT_EQ(p.fileToStr("/plain.bin", n).str(), plain_big);
  EXPECT_EQ(p.fileToStr("/missing", n).str(), "");
  // A missing name gives an empty string and sets the count to 0, replacing the value left by the
  // call before.
  EXPECT_EQ(n, 0);

  // A stream that takes fewer bytes ends the copy short, and says so.
  SinkStream s;
  // The entry is plain, so 5000 bytes accepted are also 5000 stored bytes and both counts agree.
  s.limit = 5000;
  ASSERT_TRUE(p.FileExists("/small.css", pos, size));
  EXPECT_EQ(p.copyToStream(pos, size, s, &written), 5000);
  EXPECT_EQ(written, 5000);
}

// Files the SynLZ pieces would not shorten are stored plain, never larger than they are:
// a run of one byte (one piece, and several pieces past the builder's 64 KiB blocks) and
// bytes without repeats. The pack then ends where the last entry ends.
TEST(FilePackCopy, WhatCompressionWouldGrowIsStoredPlain) {
  testing::TempDir dir;
  std::string noise(5000, '\0');
  // The top byte of each generator step is used, which gives the 5000 bytes no repeats worth
  // encoding.
  uint32_t x = 7;
  for (char& c : noise) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  const struct {
    const char* name;
    std::string data;
  } cases[] = {{"run", std::string(20000, 'a')}, {"long-run", std::string(200000, '\xFF')}, {"noise", noise}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(dir / c.name, c.data);
    const std::string pack = dir / (std::string(c.name) + ".pack");
    {
      ::testing::internal::CaptureStdout();
      TYQ_File_Pack b(ByteString(pack), 1);
      b.add_File_comp(ByteString(dir / c.name), "");
      ::testing::internal::GetCapturedStdout();
    }
    const std::string bytes = read_bytes(pack);
    // The exact size proves that nothing of the compressed attempt is left behind the entry. The
    // long run matters most here, as several blocks were handled before the entry ended up plain.
    ASSERT_EQ(bytes.size(), 262144 + 140 + c.data.size());
    TYQ_File_Rec rec;
    ASSERT_TRUE(TYQ_File_Rec::parse(as_bytes(std::string_view(bytes)).subspan(262144, 140), rec));
    EXPECT_EQ(rec.fileType, 0);
    // In a plain entry the stored and the original size are equal.
    EXPECT_EQ(rec.size, c.data.size());
    EXPECT_EQ(rec.orig_size, c.data.size());
    EXPECT_EQ(bytes.substr(262144 + 140), c.data);
    TYQ_File_Pack p(ByteString(pack), 0);
    EXPECT_EQ(copy_out(p, std::string("/") + c.name), c.data);
  }
}

TEST(FilePackCopy, DamagedChunksEndTheCopy) {
  testing::TempDir dir;
  // 70000 bytes make three pieces: two of 32720 and one of 4560. Damage to the second can
  // therefore leave a whole first piece to deliver.
  const std::string big = sample_bytes(70000, 3);
  testing::write_file(dir / "big.js", big);
  const std::string pack = dir / "ui.pack";
  {
    ::testing::internal::CaptureStdout();
    TYQ_File_Pack b(ByteString(pack), 1);
    b.add_File_comp(ByteString(dir / "big.js"), "");
    ::testing::internal::GetCapturedStdout();
  }
  // Here lies the 2-byte length of the first chunk. Its bytes start at data + 2, and the length of
  // the second chunk is at data + 2 + first_len.
  const int64_t data = 262144 + 140;
  const std::string good = read_bytes(pack);
  const uint16_t first_len = load_le16(as_bytes(good), data);
  struct Case {
    const char* what;
    std::function<void(const std::string&)> damage;
    size_t produced;  // bytes a whole first piece gives before the damage stops the copy
  };
  const Case cases[] = {
      {"second chunk length past the stored range",
       [&](const std::string& f) {
         uint8_t b[2] = {0xFF, 0xFF};
         patch(f, data + 2 + first_len, b, 2);
       },
       32720},
      {"first chunk announcing more than a piece",
       [&](const std::string& f) {
         // A size head of 40,000: two words, 40000 mod 32768 with bit 15, then 1.
         uint8_t b[4] = {0x40, 0x9C, 0x01, 0x00};
         patch(f, data + 2, b, 4);
       },
       0},
      {"original size smaller than the pieces",
       [&](const std::string& f) { patch32(f, data - 140 + 134, 1000); }, 0},
      {"first chunk's items cut",
       [&](const std::string& f) {
         uint8_t b[2];
         store_le16(MutableByteSpan(b), 0, 10);
         patch(f, data, b, 2);
       },
       0},
  };
  for (const Case& c : cases) {
    // The intact pack is restored first, so each case carries only its own damage.
    testing::write_file(pack, good);
    c.damage(pack);
    TYQ_File_Pack p(ByteString(pack), 0);
    // Starts at -1 so that a copy that failed to report a count would show up; an expected 0 has
    // to be set by the copy.
    int64_t written = -1;
    const std::string got = copy_out(p, "/big.js", nullptr, &written);
    EXPECT_EQ(got.size(), c.produced) << c.what;
    // What does arrive must be a true start of the original, not merely the right number of bytes.
    EXPECT_EQ(got, big.substr(0, c.produced)) << c.what;
    EXPECT_EQ(static_cast<size_t>(written), c.produced) << c.what;
    int32_t n = -1;
    // fileToBuf has to stop at the same place and report the shortened length, not the original
    // size from the head.
    const TBytes b = p.fileToBuf("/big.js", n);
    EXPECT_EQ(static_cast<size_t>(n), c.produced) << c.what;
  }
}

// Packs whose bytes cannot be trusted: each finds nothing or copies nothing, and never
// reads outside the file.
TEST(FilePackDamage, ShortWrongAndEmptyPacksFindNothing) {
  testing::TempDir dir;
  testing::write_file(dir / "index.htm", "hello");
  const std::string pack = dir / "ui.pack";
  {
    TYQ_File_Pack b(ByteString(pack), 1);
    b.add_File(ByteString(dir / "index.htm"), "");
  }
  const std::string good = read_bytes(pack);
  {
    // The untouched pack is checked first, so the failures below come from the changed bytes and
    // not from the setup.
    TYQ_File_Pack p(ByteString(pack), 0);
    EXPECT_TRUE(p.FileExists("/index.htm"));
    EXPECT_TRUE(p.file_valided());
  }
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string wrong = good;
  // Changes the last letter of the leading "PKDBF".
  wrong[4] = 'G';
  std::string empty_pack = good;
  // The 4 bytes at offset 7 hold the end of the index. The index starts at 1024, so an end of 1024
  // means no entries, although the entry and its data are still in the file.
  store_le32(as_writable_bytes(empty_pack), 7, 1024);
  // 262143 is one byte less than the header and index region, so that pack is cut before its first
  // head.
  const Case cases[] = {
      {"262,143 bytes", good.substr(0, 262143)},
      {"wrong magic", wrong},
      {"empty pack", empty_pack},
      {"nothing at all", ""},
  };
  for (const Case& c : cases) {
    testing::write_file(pack, c.bytes);
    TYQ_File_Pack p(ByteString(pack), 0);
    EXPECT_FALSE(p.FileExists("/index.htm")) << c.what;
    EXPECT_EQ(p.index_count(), 0u) << c.what;
  }
  // A pack that does not exist is an error when it is opened, unlike a damaged one, which opens
  // and finds nothing.
  EXPECT_THROW(TYQ_File_Pack(ByteString(dir / "none.pack"), 0), std::system_error);
}

TEST(FilePackDamage, IndexEndAndHeadsAreCheckedAgainstTheFile) {
  testing::TempDir dir;
  testing::write_file(dir / "a.htm", "aaaa");
  testing::write_file(dir / "b.htm", "bbbbbbbb");
  const std::string pack = dir / "ui.pack";
  {
    TYQ_File_Pack b(ByteString(pack), 1);
    b.add_File(ByteString(dir / "a.htm"), "");
    b.add_File(ByteString(dir / "b.htm"), "");
  }
  const std::string good = read_bytes(pack);
  // The second head comes after the first head and the 4 bytes of "aaaa", at 262288.
  const int64_t head_b = 262144 + 140 + 4;
  struct Case {
    const char* what;
    int64_t off;
    uint32_t value;
    size_t index_count;
    bool a_found, b_found;
  };
  // Offset 7 is the index end; 1024 + 12 + 4 is the head offset in the second index entry; 124 and
  // 128 in a head are start_pos and the stored size. An end past the region is held to (262144 -
  // 1024) / 12 = 21760 entries, and an end of 1043 leaves (1043 - 1024) / 12 = 1 whole entry. A
  // start_pos is accepted only directly after its own head.
  const Case cases[] = {
      {"index end past the region", 7, 0xFFFFFFF0u, 21760, true, true},
      {"index end below the region", 7, 3, 0, false, false},
      {"index end off the 12-byte step", 7, 1024 + 12 + 7, 1, true, false},
      {"head offset past the end", 1024 + 12 + 4, 0x7FFFFFF0u, 2, true, false},
      {"head offset 139 bytes before the end", 1024 + 12 + 4, static_cast<uint32_t>(good.size() - 139), 2, true, false},
      {"stored size past the end", head_b + 128, 9, 2, true, false},
      {"start_pos past the end", head_b + 124, static_cast<uint32_t>(good.size()), 2, true, false},
      {"start_pos 4 bytes after its head", head_b + 124, static_cast<uint32_t>(head_b + 140 + 4), 2, true, false},
      {"start_pos at the index", head_b + 124, 1024, 2, true, false},
      {"start_pos at the entry before", head_b + 124, 262144 + 140, 2, true, false},
  };
  for (const Case& c : cases) {
    testing::write_file(pack, good);
    patch32(pack, c.off, c.value);
    TYQ_File_Pack p(ByteString(pack), 0);
    EXPECT_EQ(p.index_count(), c.index_count) << c.what;
    // Damage to the second entry must not cost the first one, so only an index cut to nothing
    // loses /a.htm.
    EXPECT_EQ(p.FileExists("/a.htm"), c.a_found) << c.what;
    EXPECT_EQ(p.FileExists("/b.htm"), c.b_found) << c.what;
    if (c.a_found) {
      EXPECT_EQ(copy_out(p, "/a.htm"), "aaaa") << c.what;
    }
  }
  // A copy from the place a head names when that is not right after the head: nothing.
  {
    testing::write_file(pack, good);
    patch32(pack, head_b + 124, static_cast<uint32_t>(head_b + 140 + 4));
    TYQ_File_Pack p(ByteString(pack), 0);
    SinkStream s;
    EXPECT_EQ(p.copyToStream(head_b + 140 + 4, 8, s), 0);
    EXPECT_TRUE(s.data.empty());
  }
  // A copy asked for a position the caller made up reads no head outside the file.
  testing::write_file(pack, good);
  TYQ_File_Pack p(ByteString(pack), 0);
  SinkStream s;
  // 0 and 139 leave no room for a 140-byte head in front of them, the file size leaves no data
  // behind, and 2^40 is far outside the file.
  for (int64_t pos : {int64_t{0}, int64_t{139}, static_cast<int64_t>(good.size()), int64_t{1} << 40}) {
    EXPECT_EQ(p.copyToStream(pos, 10, s), 0) << pos;
  }
  EXPECT_TRUE(s.data.empty());
  // A copy from a pack cut after its open ends short and says so.
  int64_t pos = 0, size = 0;
  // The lookup happens before the cut, so pos and size are still those of the full 8 bytes when
  // only 3 remain on disk.
  ASSERT_TRUE(p.FileExists("/b.htm", pos, size));
  ASSERT_EQ(::truncate(pack.c_str(), pos + 3), 0);
  int64_t written = 0;
  EXPECT_EQ(p.copyToStream(pos, size, s, &written), 3);
  EXPECT_EQ(written, 3);
}

TEST(FilePackBuilder, HeaderAndIndexBytes) {
  testing::TempDir dir;
  testing::write_file(dir / "x.js", "xyz");
  const std::string pack = dir / "ui.pack";
  // A file that was there is reused: its old tail and index entries go.
  testing::write_file(pack, std::string(300000, '\x55'));
  {
    TYQ_File_Pack b(ByteString(pack), 1);
    b.add_File(ByteString(dir / "x.js"), "");
    // One 12-byte entry after the index start at 1024.
    EXPECT_EQ(b.last_entry_pos(), 1036u);
    EXPECT_EQ(b.last_rec_pos(), 262144 + 140 + 3);
  }
  const std::string f = read_bytes(pack);
  ASSERT_EQ(f.size(), 262144u + 140 + 3);
  const ByteSpan s = as_bytes(f);
  // The length is passed because the text holds a NUL, at which a plain literal would stop.
  EXPECT_EQ(f.substr(0, 7), std::string("PKDBF\x04\x00", 7));
  EXPECT_EQ(load_le32(s, 7), 1036u);
  // Everything between the 11 header bytes and the index is zero, so the first byte found is that
  // of the entry's hash.
  EXPECT_EQ(f.find_first_not_of('\0', 11), 1024u);
  // An index entry is the name hash, the head offset and 4 bytes of zero.
  EXPECT_EQ(load_le32(s, 1024), TYQ_File_Pack::name_hash("/x.js"));
  EXPECT_EQ(load_le32(s, 1028), 262144u);
  EXPECT_EQ(load_le32(s, 1032), 0u);
  // The unused part of the index is zero up to the first head.
  EXPECT_EQ(f.find_first_not_of('\0', 1036), 262144u);
  TYQ_File_Rec r;
  ASSERT_TRUE(TYQ_File_Rec::parse(s.subspan(262144), r));
  EXPECT_EQ(r.hash_id, TYQ_File_Pack::name_hash("/x.js"));
  EXPECT_EQ(r.name(), "/x.js");
  EXPECT_EQ(r.start_pos, 262144u + 140);
  EXPECT_EQ(r.size, 3u);
  EXPECT_EQ(r.orig_size, 3u);
  EXPECT_EQ(r.fileType, 0);
  // The name field has 120 bytes; "/x.js" uses 5 and the other 115 are zero.
  EXPECT_EQ(f.substr(262144 + 4 + 5, 115), std::string(115, '\0'));
  // The last 8 bytes of the head: the type at 132 is 0, the original size at 134 is 3, and the 2
  // bytes at 138 are zero.
  EXPECT_EQ(f.substr(262144 + 132, 8), std::string(8, '\0').replace(2, 1, "\x03"));
  EXPECT_EQ(f.substr(262144 + 140), "xyz");
}

TEST(FilePackBuilder, SkipsThePackAndWhatIsNotAFile) {
  testing::TempDir dir;
  testing::write_file(dir / "ok.txt", "ok");
  std::filesystem::create_directories(dir / "sub");
  const std::string pack = dir / "UI.pack";
  testing::write_file(dir / "ui.pack.bak", "old");
  TYQ_File_Pack b(ByteString(pack), 1);
  b.add_File(ByteString(pack), "");
  b.add_File(ByteString(dir / "ui.PACK"), "");      // the pack's name ignoring case
  b.add_File(ByteString(dir / "ui.pack.bak"), "");  // holds the pack's name
  b.add_File(ByteString(dir / "sub"), "");
  b.add_File(ByteString(dir / "missing"), "");
  // Each of these calls returns without adding an entry and without throwing, so a caller can pass
  // on whatever it finds in a folder.
  EXPECT_EQ(b.file_count(), 0);
  b.add_File(ByteString(dir / "ok.txt"), "");
  EXPECT_EQ(b.file_count(), 1);
  // Skipped paths are not refusals; that count is for files left out because the pack has no room.
  EXPECT_EQ(b.refused_count(), 0);
}

TEST(FilePackBuilder, WalkLeavesOutEmptyFilesAndNeverCompressesImages) {
  testing::TempDir dir;
  // Long enough and repetitive enough to shrink, so the type of its entry shows which mode the
  // walk ran in.
  const std::string page = sample_bytes(5000, 4);
  testing::write_file(dir / "web/index.htm", page);
  testing::write_file(dir / "web/img/logo.PNG", "png bytes");
  testing::write_file(dir / "web/img/photo.jpg", "jpg bytes");
  testing::write_file(dir / "web/empty.txt", "");
  testing::write_file(dir / "web/js/app.js", "app();");
  // A link to a file is followed: the entry is stored under the link's name with the target's
  // bytes.
  ASSERT_EQ(::symlink("index.htm", (dir / "web/link.htm").c_str()), 0);
  for (bool compress : {false, true}) {
    const std::string pack = dir / (compress ? "x.pack" : "p.pack");
    ::testing::internal::CaptureStdout();
    {
      TYQ_File_Pack b(ByteString(pack), 1);
      b.addpathx = compress;
      // The second argument has no effect on the names, which are relative to the web folder:
      // /js/app.js and not /ignored/js/app.js.
      b.add_Path(ByteString(dir / "web"), "ignored");
      // Four files with content and the link; the empty file is not counted.
      EXPECT_EQ(b.file_count(), 5);
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(dir / "web/js/app.js =>  /js/app.js\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("empty.txt"), std::string::npos) << out;
    TYQ_File_Pack p(ByteString(pack), 0);
    EXPECT_FALSE(p.FileExists("/empty.txt"));
    struct Want {
      const char* name;
      std::string bytes;
      bool compressed;
    };
    const Want wants[] = {
        {"/index.htm", page, compress},     {"/img/logo.png", "png bytes", false},
        // Six bytes SynLZ would only lengthen: stored plain even under "addpathx".
        {"/img/photo.jpg", "jpg bytes", false}, {"/js/app.js", "app();", false},
        {"/link.htm", page, compress},
    };
    for (const Want& w : wants) {
      int64_t pos = 0, size = 0;
      ASSERT_TRUE(p.FileExists(ByteString(w.name), pos, size)) << w.name;
      EXPECT_EQ(copy_out(p, w.name), w.bytes) << w.name;
      const std::string f = read_bytes(pack);
      // The type is at offset 132 of the head, and the head starts 140 bytes before pos.
      EXPECT_EQ(static_cast<uint8_t>(f[static_cast<size_t>(pos) - 140 + 132]), w.compressed ? 11 : 0) << w.name;
    }
  }
}

TEST(FilePackBuilder, RelativeRootAndWorkingFolderKept) {
  testing::TempDir dir;
  testing::write_file(dir / "web/a.htm", "a");
  char before[4096];
  ASSERT_TRUE(::getcwd(before, sizeof before));
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  // Declared after dir, so it runs first: the process is back in its old folder before the
  // temporary one goes away, also when an ASSERT ends the test early.
  testing::ScopeExit back([&] { (void)::chdir(before); });
  {
    ::testing::internal::CaptureStdout();
    TYQ_File_Pack b(ByteString(dir / "r.pack"), 1);
    b.add_Path("web", "");
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(b.file_count(), 1);
  }
  char after[4096];
  ASSERT_TRUE(::getcwd(after, sizeof after));
  // getcwd returns a path with links resolved, so the temporary path has to be made canonical
  // before the two are compared.
  EXPECT_EQ(std::string(after), std::filesystem::canonical(dir.path()).string());
  TYQ_File_Pack p(ByteString(dir / "r.pack"), 0);
  EXPECT_EQ(copy_out(p, "/a.htm"), "a");
}

TEST(FilePackBuilder, RefusesPastTheIndexAndPast4GiB) {
  testing::TempDir dir;
  testing::write_file(dir / "f", "1");
  // A sparse source file of 4 GiB: refused from its size before any byte is read.
  {
    UniqueFd fd(::open((dir / "huge").c_str(), O_CREAT | O_WRONLY, 0600));
    ASSERT_TRUE(fd);
    // ftruncate sets the length to 2^32 without writing data, so the file takes next to no disk
    // space.
    ASSERT_EQ(::ftruncate(fd.get(), int64_t{1} << 32), 0);
  }
  const std::string pack = dir / "full.pack";
  ::testing::internal::CaptureStdout();
  {
    TYQ_File_Pack b(ByteString(pack), 1);
    b.add_File(ByteString(dir / "huge"), "");
    b.add_File_comp(ByteString(dir / "huge"), "");
    // Both ways of adding refuse the file, and neither uses up an index entry: the loop below can
    // still fill all 21760.
    EXPECT_EQ(b.refused_count(), 2);
    // Fills the index completely: 21760 entries of 12 bytes take the 261120 bytes from 1024 up to
    // the first head at 262144.
    for (uint32_t i = 0; i < kPackMaxEntries; ++i) b.add_File(ByteString(dir / "f"), ByteString("/" + std::to_string(i)));
    EXPECT_EQ(b.file_count(), 21760);
    b.add_File(ByteString(dir / "f"), "/one-too-many");
    EXPECT_EQ(b.file_count(), 21760);
    // The two huge files and the one entry too many.
    EXPECT_EQ(b.refused_count(), 3);
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Pack would pass 4 GiB, file left out: " + (dir / "huge")), std::string::npos);
  EXPECT_NE(out.find("Pack index full, file left out: " + (dir / "f")), std::string::npos);
  TYQ_File_Pack p(ByteString(pack), 0);
  EXPECT_EQ(p.index_count(), 21760u);
  EXPECT_TRUE(p.FileExists("/0"));
  // The last slot of the index has to be readable as well, not only counted.
  EXPECT_EQ(copy_out(p, "/21759"), "1");
  EXPECT_FALSE(p.FileExists("/one-too-many"));
}

TEST(FilePackMisc, AgeStrToFileAndFlush) {
  testing::TempDir dir;
  testing::write_file(dir / "a.txt", "0123456789");
  testing::write_file(dir / "c.txt", sample_bytes(3000, 5));
  const std::string pack = dir / "ui.pack";
  {
    ::testing::internal::CaptureStdout();
    TYQ_File_Pack b(ByteString(pack), 1);
    b.add_File(ByteString(dir / "a.txt"), "");
    b.add_File_comp(ByteString(dir / "c.txt"), "");
    EXPECT_EQ(b.add_file_data(), 0);
    ::testing::internal::GetCapturedStdout();
  }
  // 2001-09-09 01:46:40 UTC.
  struct timespec ts[2] = {{1000000000, 0}, {1000000000, 0}};
  // The time is set after the builder is done, since its writes would change it, and before the
  // reader opens the pack.
  ASSERT_EQ(::utimensat(AT_FDCWD, pack.c_str(), ts, 0), 0);
  TYQ_File_Pack p(ByteString(pack), 0);
  // 1000000000 seconds in milliseconds, a value that does not fit in 32 bits.
  EXPECT_EQ(p.fileAgeMsec(), 1000000000000);
  EXPECT_EQ(p.fileAgeGMTString().str(), "Sun, 09 Sep 2001 01:46:40 GMT");

  EXPECT_EQ(copy_out(p, "/a.txt"), "0123456789");  // caches the head
  // Overwrites the entry inside the finished pack; 3 bytes fit in the place of the 10 stored
  // there.
  EXPECT_EQ(p.StrToFile("abc", "/a.txt"), 3);
  int64_t pos = 0, size = 0;
  ASSERT_TRUE(p.FileExists("/a.txt", pos, size));
  EXPECT_EQ(size, 3);  // the cached head was dropped
  EXPECT_EQ(copy_out(p, "/a.txt"), "abc");
  // 12 bytes are more than the entry ever held. The call returns 0 and writes nothing, as the
  // bytes behind the entry belong to the next head.
  EXPECT_EQ(p.StrToFile("too long now", "/a.txt"), 0);
  EXPECT_EQ(p.StrToFile("raw", "/c.txt"), 0);  // raw bytes would not decode
  EXPECT_EQ(copy_out(p, "/c.txt"), sample_bytes(3000, 5));
  {
    // A second reader has no cached heads, so it shows that the change reached the file and not
    // just the state of p.
    TYQ_File_Pack q(ByteString(pack), 0);
    EXPECT_EQ(copy_out(q, "/a.txt"), "abc");
  }
  p.flush();
  SinkStream s;
  // pos and size were good before the flush; afterwards the same pair copies nothing.
  EXPECT_EQ(p.copyToStream(pos, size, s), 0);
}

}  // namespace yq_file_pack_test
}  // namespace qelt
