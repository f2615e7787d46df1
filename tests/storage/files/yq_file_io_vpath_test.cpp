#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/containers/yq_classes_stream.h"
#include "storage/files/yq_file_io.h"
#include "support/temp_tree.h"
#include "support/test_clock.h"

namespace qelt {
namespace yq_file_io_vpath_test {

using testing::read_file;
using testing::run_command;
using testing::TempDir;
using testing::write_file;

std::string vp_pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed) * 13) & 0xFF);
  return s;
}

ByteString u8(const std::string& s) { return ByteString(s, CP_UTF8); }

// An independent reader of the one-file container: the tail, the index text and each
// item's sha256 as "url sha256" lines (url still escaped).
const char* kPyOneFileReader = R"PY(
import hashlib, struct, sys
b = open(sys.argv[1], 'rb').read()
ln, tag = struct.unpack('<II', b[-8:])
assert tag == 0x0DDFF098, hex(tag)
idx = b[-8 - ln:-8].decode('latin-1').split('\r\n')
assert idx[0].upper().startswith('#!ZVFIDX,'), idx[0]
for line in idx[1:]:
    if not line.startswith('#$-'):
        continue
    f = line.split(',')
    start, size = int(f[2]), int(f[3])
    print(f[4], hashlib.sha256(b[start:start + size]).hexdigest())
)PY";

std::string sha256sum_of(const std::string& path) {
  auto r = run_command({"sha256sum", path}, false);
  return r.output.substr(0, 64);
}

TEST(VPathTextIndex, NamesEscapeAndReadBack) {
  TempDir dir;
  // Comma and percent, a newline, an emoji, Korean: each must come back as it went in.
  const std::vector<std::string> urls = {"/a,b%c.txt", "/line\nbreak\r.txt", "/emoji \xF0\x9F\x98\x80.bin",
                                         "/\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4.txt", "/q\"#:+.dat"};
  for (size_t k = 0; k < urls.size(); ++k) write_file(dir / ("f" + std::to_string(k)), vp_pattern(10 + k, 1));
  {
    auto v = TYQ_VPath_in_File::openWrite(u8(dir / "idx.txt"));
    v->set_utf8_mode(true);
    for (size_t k = 0; k < urls.size(); ++k)
      ASSERT_EQ(v->addFile(u8(urls[k]), u8(dir / ("f" + std::to_string(k))), 0, 0, false), 2);
  }
  std::string text = *read_file(dir / "idx.txt");
  EXPECT_NE(text.find(",/a%2Cb%25c.txt,"), std::string::npos) << text;
  EXPECT_NE(text.find("/line%0Abreak%0D.txt"), std::string::npos) << text;
  EXPECT_NE(text.find("/q%22%23%3A%2B.dat"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);  // the head and one line per file
  auto r = TYQ_VPath_in_File::openRead(u8(dir / "idx.txt"), ByteString());
  EXPECT_TRUE(r->utf8_mode());
  ASSERT_EQ(r->fileCount(), 5);
  for (size_t k = 0; k < urls.size(); ++k) {
    EXPECT_EQ(r->items()[k]->file_url.str(), urls[k]);
    EXPECT_EQ(r->items()[k]->phy_file.str(), dir / ("f" + std::to_string(k)));
  }
}

TEST(VPathTextIndex, HeadIsNotTrustedAndShortLinesLoad) {
  TempDir dir;
  write_file(dir / "i", "#!zvfidx,5,999,GBK,  \r\n#$-1,7,0,10,/a,/phy/a\r\nnoise\r\n#$-2,0,10,20,/b\r\n#$-3,x,y\r\n");
  auto v = TYQ_VPath_in_File::openRead(dir / "i", ByteString());
  ASSERT_EQ(v->fileCount(), 3);
  EXPECT_EQ(v->Size(), 30);
  EXPECT_FALSE(v->utf8_mode());
  EXPECT_EQ(v->items()[0]->fileMode, 7);
  EXPECT_EQ(v->items()[0]->phy_file.str(), "/phy/a");
  EXPECT_EQ(v->items()[1]->file_url.str(), "/b");
  EXPECT_EQ(v->items()[1]->phy_file.str(), "");
  EXPECT_EQ(v->items()[2]->fileMode, 0);  // unreadable numbers read as 0
  write_file(dir / "bad", "#!ZVFID,1,1,gbk\r\n#$-1,0,0,1,/a\r\n");
  EXPECT_EQ(TYQ_VPath_in_File::openRead(dir / "bad", ByteString())->fileCount(), 0);
}

// A binary index built here byte by byte, independently of the writer.
std::string golden_bin_record(uint32_t number, uint8_t mode, int64_t start, int64_t size, const std::string& url,
                              const std::string& phy) {
  std::string r(388, '\0');
  auto put = [&](size_t at, uint64_t v, int w) {
    for (int i = 0; i < w; ++i) r[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
  };
  put(0, 0x3FAB, 2);
  put(2, number, 4);
  put(6, mode, 1);
  put(7, static_cast<uint64_t>(start), 8);
  put(15, static_cast<uint64_t>(size), 8);
  r.replace(28, std::min<size_t>(url.size(), 178), url.substr(0, 178));
  r.replace(208, std::min<size_t>(phy.size(), 178), phy.substr(0, 178));
  return r;
}

TEST(VPathBinaryIndex, GoldenBytesLongNamesAndACutRecord) {
  TempDir dir;
  std::string long_url = "/" + std::string(299, 'L');
  write_file(dir / "a", vp_pattern(10, 2));
  write_file(dir / "b", vp_pattern(20, 3));
  std::string head(256, '\0');
  head.replace(0, 8, "#!ZVBINX");
  head[8] = 2;
  head[12] = 30;
  head[20] = 1;
  std::string golden = head + golden_bin_record(1, 0, 0, 10, "/a", dir / "a") +
                       golden_bin_record(2, 0, 10, 20, long_url, dir / "b");
  {
    auto v = TYQ_VPath_in_File::openWrite(u8(dir / "bin.idx"));
    v->set_utf8_mode(true);
    v->set_is_binIdx_mode(true);
    v->addFile(u8("/a"), u8(dir / "a"), 0, 0, false);
    v->addFile(u8(long_url), u8(dir / "b"), 0, 0, false);
  }
  std::string got = *read_file(dir / "bin.idx");
  ASSERT_EQ(got.size(), golden.size());
  EXPECT_TRUE(got == golden);
  // Reading: the long name comes back as its first 178 bytes; a cut last record is ignored,
  // a record with a wrong tag skipped.
  std::string bad_tag = golden_bin_record(3, 0, 30, 5, "/skip", "");
  bad_tag[0] = 0;
  write_file(dir / "cut.idx", golden + bad_tag + golden_bin_record(4, 0, 30, 5, "/cut", "").substr(0, 200));
  auto r = TYQ_VPath_in_File::openRead(u8(dir / "cut.idx"), ByteString());
  ASSERT_EQ(r->fileCount(), 2);
  EXPECT_EQ(r->Size(), 30);
  EXPECT_TRUE(r->utf8_mode());
  EXPECT_EQ(r->items()[1]->file_url.str(), long_url.substr(0, 178));
  write_file(dir / "short.idx", golden.substr(0, 255));
  EXPECT_EQ(TYQ_VPath_in_File::openRead(u8(dir / "short.idx"), ByteString())->fileCount(), 0);
}

TEST(VPathWrite, DuplicateCheckThrottleAndTheFinalHead) {
  TempDir dir;
  testing::ManualClock clock;
  for (const char* n : {"x", "y", "z"}) write_file(dir / n, vp_pattern(5, 1));
  write_file(dir / "empty", "");
  std::string idx = dir / "w.idx";
  {
    auto v = TYQ_VPath_in_File::openWrite(idx);
    EXPECT_EQ(v->addFile("/x", dir / "x", 0, 0, true), 2);
    EXPECT_EQ(v->addFile("/X", dir / "x", 0, 0, true), 1);  // ASCII case ignored
    EXPECT_EQ(v->addFile("/e", dir / "empty", 0, 0, false), -1);
    EXPECT_EQ(v->addFile("/m", dir / "missing", 0, 0, false), -1);
    clock.advance(50);
    EXPECT_EQ(v->addFile("/y", dir / "y", 0, 0, false), 2);
    EXPECT_EQ(v->addFile("/z", dir / "z", 0, 0, false), 2);
    EXPECT_EQ(v->fileCount(), 3);
    EXPECT_FALSE(read_file(idx).has_value());  // within 300 ms of creation: nothing written
  }
  std::string want = "#!ZVFIDX,3,15,gbk,  " + std::string(54, ' ') + "\r\n" +
                     "#$-1,0,0,5,/x," + dir / "x" + "\r\n" + "#$-2,0,5,5,/y," + dir / "y" + "\r\n" +
                     "#$-3,0,10,5,/z," + dir / "z" + "\r\n";
  EXPECT_EQ(*read_file(idx), want);
  // Past 300 ms the write happens as files are added; the head is rewritten in place.
  {
    auto v = TYQ_VPath_in_File::openWrite(dir / "w2.idx");
    clock.advance(301);
    v->addFile("/x", dir / "x", 0, 0, false);
    std::string now = *read_file(dir / "w2.idx");
    EXPECT_EQ(now.substr(0, 20), "#!ZVFIDX,1,5,gbk,  " + std::string(1, ' '));
    EXPECT_EQ(now.size(), 75u + 14 + (dir / "x").size() + 2);
  }
  auto ro = TYQ_VPath_in_File::openRead(idx, ByteString());
  EXPECT_EQ(ro->addFile("/q", dir / "x", 0, 0, false), -1);
  EXPECT_EQ(ro->addPath(dir.path(), true, 0), 0);
}

// Index files kept in a folder others can write: a link planted at the index's name is
// never written through by any of the index writers (the file it points at stays as it
// was), nor is a file of another user; openWriteTemp makes its own new index file, 0600,
// under a name no one could have planted, and the container's index goes there.
TEST(VPathWrite, IndexFilesAreNeverWrittenThroughALinkOrIntoOthersFiles) {
  TempDir dir;
  write_file(dir / "a.txt", "aaaa");
  write_file(dir / "victim", "keep");
  const std::string planted = dir / "up.idx";
  std::filesystem::create_symlink(dir / "victim", planted);
  {
    auto v = TYQ_VPath_in_File::openWrite(planted);
    EXPECT_EQ(v->addFile("/a.txt", dir / "a.txt", 0, 0, false), 2);
    int64_t size = 0;
    EXPECT_EQ(v->SaveIdxFileOut(planted, size, true), 0);
    EXPECT_EQ(v->SaveBinIdxFileOut(planted, size, true), 0);
    v->SaveIdxFileOut(ByteString(), size, true);  // the forced incremental write
  }  // and the one at destruction
  {
    auto v = TYQ_VPath_in_File::openWrite(planted);
    v->set_is_binIdx_mode(true);
    v->addFile("/a.txt", dir / "a.txt", 0, 0, false);
  }  // a binary index at destruction
  EXPECT_EQ(read_file(dir / "victim").value_or(""), "keep");
  EXPECT_TRUE(std::filesystem::is_symlink(planted));
  if (::geteuid() == 0) {
    const std::string theirs = dir / "theirs.idx";
    write_file(theirs, "theirs");
    ASSERT_EQ(::chmod(theirs.c_str(), 0666), 0);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    {
      auto v = TYQ_VPath_in_File::openWrite(theirs);
      v->addFile("/a.txt", dir / "a.txt", 0, 0, false);
    }
    EXPECT_EQ(read_file(theirs).value_or(""), "theirs");
  }
  auto t1 = TYQ_VPath_in_File::openWriteTemp(dir.path(), "up.");
  auto t2 = TYQ_VPath_in_File::openWriteTemp(dir.path(), "up.");
  ASSERT_TRUE(t1 && t2);
  const std::string n1 = t1->idx_fname().str(), n2 = t2->idx_fname().str();
  EXPECT_NE(n1, n2);
  for (const std::string& n : {n1, n2}) {
    const std::string base = n.substr(n.rfind('/') + 1);
    ASSERT_EQ(base.size(), 3 + 32 + 10) << base;
    EXPECT_EQ(base.substr(0, 3), "up.");
    EXPECT_EQ(base.substr(35), ".vpath.idx");
    EXPECT_EQ(base.substr(3, 32).find_first_not_of("0123456789abcdef"), std::string::npos) << base;
    struct stat st {};
    ASSERT_EQ(::lstat(n.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
  }
  t1->addFile("/a.txt", dir / "a.txt", 0, 0, false);
  t1.reset();
  auto back = TYQ_VPath_in_File::openRead(n1, ByteString());
  ASSERT_EQ(back->fileCount(), 1);
  EXPECT_EQ(back->items()[0]->file_url.str(), "/a.txt");
  EXPECT_FALSE(TYQ_VPath_in_File::openWriteTemp(dir / "no-such-folder", "up."));
}

TEST(VPathRead, FullFillCrossesItemsAndLostBytesAreZeros) {
  TempDir dir;
  std::string a = vp_pattern(30, 4), b = vp_pattern(100, 5);
  write_file(dir / "a", a);
  write_file(dir / "b", b);
  write_file(dir / "i", "#!ZVFIDX,2,130,gbk,  \r\n#$-1,0,0,30,/a," + dir / "a" + "\r\n#$-2,0,30,100,/b," + dir / "b" + "\r\n");
  auto v = TYQ_VPath_in_File::openRead(dir / "i", ByteString());
  std::string buf(100, '#');
  v->set_position(0);
  ASSERT_EQ(v->ReadData(buf.data(), 100, true), 100);
  EXPECT_EQ(buf, a + b.substr(0, 70));
  EXPECT_EQ(v->position(), 100);
  v->set_position(0);
  EXPECT_EQ(v->ReadData(buf.data(), 100, false), 30);  // without full fill: one item only
  // b loses its last 10 bytes: they read as zeros, the layout stays.
  ASSERT_EQ(::truncate((dir / "b").c_str(), 90), 0);
  v->set_position(110);
  ASSERT_EQ(v->ReadData(buf.data(), 100, true), 20);
  EXPECT_EQ(buf.substr(0, 20), b.substr(80, 10) + std::string(10, '\0'));
  v->set_position(130);
  EXPECT_EQ(v->ReadData(buf.data(), 100, true), 0);
}

// In a code-page-936 container a Korean name is stored in 936 and a name that is no
// UTF-8 at all keeps the system's bytes: both files open again when read.
TEST(VPathRead, AddedFilesOpenAgainWhateverTheirNames) {
  TempDir dir;
  const std::string korean = "\xED\x95\x9C\xEA\xB5\xAD", raw = "\xFF\xFE-raw";
  write_file(dir / ("src/" + korean), "first-");
  write_file(dir / ("src/" + raw), "second");
  auto v = TYQ_VPath_in_File::openWrite(dir / "i");
  ASSERT_EQ(v->addPath(u8(dir / "src"), false, 0), 2);
  ASSERT_EQ(v->Size(), 12);
  std::string all(12, '#');
  v->set_position(0);
  ASSERT_EQ(v->ReadData(all.data(), 12, true), 12);
  EXPECT_TRUE(all == "first-second" || all == "secondfirst-") << all;
  // The name that is no UTF-8 keeps the system's bytes.
  int raw_kept = 0;
  for (const auto& it : v->items())
    if (it->phy_file.code_page() == CP_UTF8 && it->phy_file.str().find(raw) != std::string::npos) ++raw_kept;
  EXPECT_EQ(raw_kept, 1);
}

TEST(VPathRead, DataFileReadStopsAtTheDataSize) {
  TempDir dir;
  // The physical files are gone; the data file holds the bytes and then something else.
  write_file(dir / "data", "0123456789ABCDEFGHIJ" + std::string("INDEX-TEXT"));
  write_file(dir / "i", "#!ZVFIDX,2,20,gbk,  \r\n#$-1,0,0,10,/a,/gone/a\r\n#$-2,0,10,10,/b,/gone/b\r\n");
  auto v = TYQ_VPath_in_File::openRead(dir / "i", dir / "data");
  std::string buf(64, '#');
  v->set_position(5);
  ASSERT_EQ(v->ReadData(buf.data(), 64, true), 15);
  EXPECT_EQ(buf.substr(0, 15), "56789ABCDEFGHIJ");
}

TEST(VPathOneFile, IndependentReaderAndTheContainerAgree) {
  if (!testing::program_on_path("sha256sum")) GTEST_SKIP() << "sha256sum missing";
  TempDir dir;
  write_file(dir / "src/top.txt", vp_pattern(1000, 1));
  write_file(dir / "src/sub/deep.bin", vp_pattern(70000, 2));  // more than one copy piece
  write_file(dir / "src/sub/x,y.dat", vp_pattern(3, 3));
  write_file(dir / "src/empty", "");
  ASSERT_EQ(::symlink("/etc/hostname", (dir / "src/link").c_str()), 0);
  std::string one = dir / "all.one";
  {
    auto v = TYQ_VPath_in_File::openWrite(u8(dir / "idx"));
    v->set_utf8_mode(true);
    EXPECT_EQ(v->addPath(u8(dir / "src"), true, 0), 3);  // no empty file, no link
    EXPECT_EQ(v->SaveAll_to_1File(u8(one)), 71003);
  }
  auto py = run_command({"/usr/bin/python3", "-c", kPyOneFileReader, one}, true);
  ASSERT_EQ(py.exit_code, 0) << py.output;
  std::string want = "/sub/deep.bin " + sha256sum_of(dir / "src/sub/deep.bin") + "\n" + "/sub/x%2Cy.dat " +
                     sha256sum_of(dir / "src/sub/x,y.dat") + "\n" + "/top.txt " + sha256sum_of(dir / "src/top.txt") +
                     "\n";
  std::vector<std::string> got_lines, want_lines;
  for (auto* p : {&py.output, &want}) {
    std::vector<std::string>& out = p == &want ? want_lines : got_lines;
    size_t b = 0;
    for (size_t e; (e = p->find('\n', b)) != std::string::npos; b = e + 1) out.push_back(p->substr(b, e - b));
    std::sort(out.begin(), out.end());
  }
  EXPECT_EQ(got_lines, want_lines);
  auto r = TYQ_VPath_in_File::openReadFrom_1File(u8(one));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->fileCount(), 3);
  EXPECT_EQ(r->Size(), 71003);
  EXPECT_TRUE(r->items()[0]->phy_file.empty());
  std::string all(71003, '\0');
  r->set_position(0);
  EXPECT_EQ(r->ReadData(all.data(), 71003, true), 71003);
  EXPECT_EQ(all, read_file(one)->substr(0, 71003));
  // A wrong tail is no container.
  std::string bytes = *read_file(one);
  bytes.back() = 0x0C;
  write_file(dir / "bad.one", bytes);
  EXPECT_FALSE(TYQ_VPath_in_File::openReadFrom_1File(dir / "bad.one"));
  EXPECT_FALSE(TYQ_VPath_in_File::openReadFrom_1File(dir / "missing"));
}

// A received container naming local files as its physical paths, with items that reach
// outside its data and a tail length that does not fit.
TEST(VPathOneFile, ReceivedBytesReadOnlyTheirOwnData) {
  TempDir dir;
  write_file(dir / "secret", "TOP-SECRET-BYTES");
  std::string index = "#!ZVFIDX,3,40,gbk,  \r\n#$-1,0,0,6,/a," + dir / "secret" + "\r\n#$-2,0,-4,4,/neg\r\n#$-3,0,2,900,/far\r\n";
  std::string data = "public";
  std::string file = data + index;
  uint32_t len = static_cast<uint32_t>(index.size());
  for (int i = 0; i < 4; ++i) file += static_cast<char>(len >> (8 * i));
  file += std::string("\x98\xF0\xDF\x0D", 4);
  write_file(dir / "in.one", file);
  auto v = TYQ_VPath_in_File::openReadFrom_1File(dir / "in.one");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->fileCount(), 1);  // the items outside the data are dropped
  std::string buf(16, '#');
  v->set_position(0);
  ASSERT_EQ(v->ReadData(buf.data(), 16, true), 6);
  EXPECT_EQ(buf.substr(0, 6), "public");
  std::filesystem::create_directories(dir / "out");
  v->set_position(3);
  EXPECT_EQ(v->copyFileOut("/a", dir / "out/"), 6);
  EXPECT_EQ(*read_file(dir / "out/a"), "public");
  // A length that claims more than the file holds.
  std::string big = file;
  big[big.size() - 8] = '\xFF';
  big[big.size() - 7] = '\xFF';
  write_file(dir / "big.one", big);
  EXPECT_FALSE(TYQ_VPath_in_File::openReadFrom_1File(dir / "big.one"));
  std::string zero = data + std::string(4, '\0') + std::string("\x98\xF0\xDF\x0D", 4);
  write_file(dir / "zero.one", zero);
  EXPECT_FALSE(TYQ_VPath_in_File::openReadFrom_1File(dir / "zero.one"));
}

// Items of a received container that overlap one another, or reach into the index: only
// the ones that begin where the kept ones before them end stay, so the size never passes
// the data and no read returns a byte of the index or the tail.
TEST(VPathOneFile, OverlappingItemsAreRefused) {
  TempDir dir;
  const std::string data = "0123456789";
  const struct {
    const char* what;
    std::string lines;
    std::vector<std::string> urls;
  } cases[] = {
      {"back to back", "#$-1,0,0,4,/a\r\n#$-2,0,4,6,/b\r\n", {"/a", "/b"}},
      {"second inside the first", "#$-1,0,0,8,/a\r\n#$-2,0,2,4,/b\r\n#$-3,0,8,2,/c\r\n", {"/a", "/c"}},
      {"second over the end of the first", "#$-1,0,0,6,/a\r\n#$-2,0,4,6,/b\r\n", {"/a"}},
      {"same place twice", "#$-1,0,0,10,/a\r\n#$-2,0,0,10,/b\r\n", {"/a"}},
      {"out of order", "#$-1,0,5,5,/a\r\n#$-2,0,0,5,/b\r\n", {"/a"}},
      {"into the index", "#$-1,0,0,5,/a\r\n#$-2,0,5,12,/b\r\n", {"/a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string index = std::string("#!ZVFIDX,9,99,gbk,  \r\n") + c.lines;
    std::string file = data + index;
    const auto len = static_cast<uint32_t>(index.size());
    for (int i = 0; i < 4; ++i) file += static_cast<char>(len >> (8 * i));
    file += std::string("\x98\xF0\xDF\x0D", 4);
    write_file(dir / "in.one", file);
    auto v = TYQ_VPath_in_File::openReadFrom_1File(dir / "in.one");
    ASSERT_TRUE(v);
    std::vector<std::string> urls;
    for (const auto& it : v->items()) urls.push_back(it->file_url.str());
    EXPECT_EQ(urls, c.urls);
    EXPECT_LE(v->Size(), static_cast<int64_t>(data.size()));
    // Everything the container yields from the start is data.
    std::string got, buf(64, '\0');
    v->set_position(0);
    for (int32_t n; (n = v->ReadData(buf.data(), 64, true)) > 0;) got += buf.substr(0, static_cast<size_t>(n));
    EXPECT_EQ(got.find('#'), std::string::npos) << got;
    EXPECT_LE(got.size(), data.size());
  }
}

// Names of a code-page-936 container are cut at separators by characters and written as
// the system's UTF-8: "\x9C\x5C" is one character, not a folder "\x9C" and a separator.
TEST(VPathExtract, ANameWithA5CSecondByteKeepsItsPlace) {
  TempDir dir;
  write_file(dir / "data", "AAAABBBB");
  write_file(dir / "i", "#!ZVFIDX,2,8,gbk,  \r\n#$-1,0,0,4,/docs/\x9C\x5C.txt\r\n#$-2,0,4,4,\\docs\\\x9C\x5C\\b.txt\r\n");
  auto v = TYQ_VPath_in_File::openRead(dir / "i", dir / "data");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->ExtractToPath(dir / "dest", nullptr, nullptr, nullptr, false), 2);
  EXPECT_EQ(read_file(dir / "dest/docs/\xE6\xB7\xBA.txt").value_or(""), "AAAA");
  EXPECT_EQ(read_file(dir / "dest/docs/\xE6\xB7\xBA/b.txt").value_or(""), "BBBB");
}

TEST(VPathExtract, ItemsStayInsideTheDestination) {
  TempDir dir;
  std::filesystem::create_directories(dir / "outside");
  std::filesystem::create_directories(dir / "dest");
  // A link planted in the destination that points outside it.
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "dest/planted").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "outside/f").c_str(), (dir / "dest/leaf").c_str()), 0);
  std::string data = "AAAABBBBCCCCDDDDEEEE";
  write_file(dir / "data", data);
  write_file(dir / "i", "#!ZVFIDX,5,20,gbk,  \r\n#$-1,0,0,4,/ok/a.txt\r\n#$-2,0,4,4,/../escape\r\n"
                        "#$-3,0,8,4,/planted/x\r\n#$-4,0,12,4,\\win\\b.txt\r\n#$-5,0,16,4,/leaf\r\n");
  auto v = TYQ_VPath_in_File::openRead(dir / "i", dir / "data");
  EXPECT_EQ(v->ExtractToPath(dir / "dest", nullptr, nullptr, nullptr, false), 2);
  EXPECT_EQ(*read_file(dir / "dest/ok/a.txt"), "AAAA");
  EXPECT_EQ(*read_file(dir / "dest/win/b.txt"), "DDDD");
  EXPECT_FALSE(std::filesystem::exists(dir / "escape"));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "outside"));
  // With a callback every item goes to a fresh "vtmp." name.
  std::vector<std::string> seen;
  EXPECT_EQ(v->ExtractToPath(dir / "tmp", nullptr,
                             [&](TYQ_vpath_File_item&, const ByteString& url, const ByteString& written, void*) {
                               seen.push_back(url.str() + "=" + *read_file(written.str()));
                               std::string leaf = written.str().substr(written.str().rfind('/') + 1);
                               EXPECT_EQ(leaf.size(), 35u);
                               EXPECT_EQ(leaf.substr(0, 5), "vtmp.");
                             },
                             nullptr, false),
            5);
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[1], "/../escape=BBBB");
}

TEST(VPathInfo, TextAndBinaryHeadsAndMissing) {
  TempDir dir;
  EXPECT_EQ(TYQ_VPath_in_File::ReadPathInfo(dir / "none").str(), "{\"ret\":-404}");
  write_file(dir / "junk", "hello");
  EXPECT_EQ(TYQ_VPath_in_File::ReadPathInfo(dir / "junk").str(), "{\"ret\":-404}");
  std::string text = "#!ZVFIDX,7x,120,gbk,  \r\n";
  write_file(dir / "t", text);
  std::string t = TYQ_VPath_in_File::ReadPathInfo(dir / "t").str();
  EXPECT_EQ(t.substr(0, 23), "{\"ret\":1,\"file_count\":0");  // "7x" reads as no number
  EXPECT_NE(t.find("\"data-size\":120"), std::string::npos) << t;
  EXPECT_NE(t.find("\"size\":" + std::to_string(120 + text.size() + 8)), std::string::npos) << t;
  std::string bin(256, '\0');
  bin.replace(0, 8, "#!zvbinx");
  bin[8] = 4;
  bin[12] = 100;
  write_file(dir / "b", bin);
  std::string b = TYQ_VPath_in_File::ReadPathInfo(dir / "b").str();
  EXPECT_NE(b.find("\"file_count\":4"), std::string::npos) << b;
  EXPECT_NE(b.find("\"size\":364"), std::string::npos) << b;
}

TEST(VPathMisc, CopyOutSplitSetAndStreamIndex) {
  TempDir dir;
  write_file(dir / "a", "alpha");
  write_file(dir / "b", "bravo!");
  auto v = TYQ_VPath_in_File::openWrite(dir / "i");
  v->addFile("/d/a", dir / "a", 0, 0, false);
  v->addFile("/d/b", dir / "b", 0, 0, false);
  v->set_position(7);
  std::filesystem::create_directories(dir / "out");
  EXPECT_EQ(v->copyFileOut("/d/b", dir / "out/"), 6);
  EXPECT_EQ(*read_file(dir / "out/b"), "bravo!");
  v->set_position(99);
  EXPECT_EQ(v->copyFileOut("/d/b", dir / "none"), 0);
  EXPECT_EQ(v->SaveAll_to_2File(dir / "x", dir / "y"), 0);
  TYQ_MemoryStream ms;
  int64_t n = v->SaveIdxFileOut(ms, false);
  EXPECT_EQ(n, ms.Size());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ms.Memory()), static_cast<size_t>(n)),
            "#!ZVFIDX,2,11,gbk,  \r\n#$-1,0,0,5,/d/a\r\n#$-2,0,5,6,/d/b\r\n");
  // A one-file container cut into parts of 16 bytes reads back through the split set.
  ASSERT_EQ(v->SaveAll_to_1File(dir / "one"), 11);
  std::string one = *read_file(dir / "one");
  for (size_t k = 0; k * 16 < one.size(); ++k)
    write_file(dir / (k == 0 ? std::string("s") : "s." + std::to_string(k)), one.substr(k * 16, 16));
  auto s = TYQ_VPath_in_File::openReadFrom_Splited_File(dir / "s");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->fileCount(), 2);
  std::string buf(11, '#');
  s->set_position(0);
  EXPECT_EQ(s->ReadData(buf.data(), 11, true), 11);
  EXPECT_EQ(buf, "alphabravo!");
  EXPECT_EQ(s->ExtractToPath(dir / "x", nullptr, nullptr, nullptr, false), 2);
  EXPECT_EQ(*read_file(dir / "x/d/b"), "bravo!");
}

}  // namespace yq_file_io_vpath_test
}  // namespace qelt
