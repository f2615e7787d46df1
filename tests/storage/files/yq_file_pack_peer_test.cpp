// The UI pack against independent tools: a python3 writer and checker of the format
// (tests/storage/data/pack_peer.py, python3-xxhash), xxhsum for the name hash, sha256sum
// for the bytes copied out, and the builder program run as a user runs it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "storage/files/yq_file_pack.h"
#include "support/temp_tree.h"

namespace qelt {
namespace yq_file_pack_peer_test {

// Joins rel to QELT_SOURCE_DIR. An unset or empty variable falls back to ".", so without it the
// test has to be started from the top of the source tree for pack_peer.py to be found.
std::string source_path(const std::string& rel) {
  const char* src = std::getenv("QELT_SOURCE_DIR");
  return std::string(src && *src ? src : ".") + "/" + rel;
}

// Same fallback with QELT_BINARY_DIR: with no variable the builder is looked for at
// ./tools/qelt_pack.
std::string builder_path() {
  const char* bin = std::getenv("QELT_BINARY_DIR");
  return std::string(bin && *bin ? bin : ".") + "/tools/qelt_pack";
}

// Exit code 0 needs both the interpreter and its xxhash module, so a missing module skips a test
// instead of failing it.
bool python_ready() { return testing::run_command({"/usr/bin/python3", "-c", "import xxhash"}).exit_code == 0; }

// std::getline drops the newline and yields no extra empty line after a final one, so "a\nb\n"
// gives two lines and the line count can be compared exactly.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> r;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) r.push_back(l);
  return r;
}

// The loop variable is unsigned char so that bytes from 0x80 up index the digit table with 0 to
// 15; a signed char would shift to a negative index. 0xD6 becomes "d6".
std::string to_hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string r;
  for (unsigned char c : s) {
    r += d[c >> 4];
    r += d[c & 15];
  }
  return r;
}

// The first field of sha256sum's line for the file.
std::string sha256_of(const std::string& path) {
  const auto r = testing::run_command({"sha256sum", path}, false);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  return r.output.substr(0, r.output.find(' '));
}

// Accepts every write whole and keeps it in memory, so a short copy can only come from the pack
// and not from the sink.
class PackSink : public TStream {
 public:
  std::string data;
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* p, int32_t n) override {
    data.append(static_cast<const char*>(p), static_cast<size_t>(n));
    return n;
  }
  int64_t Seek(int64_t, TSeekOrigin) override { return static_cast<int64_t>(data.size()); }
  int64_t Size() override { return static_cast<int64_t>(data.size()); }
};

// Takes the two steps a server of the pack takes: FileExists turns the name into pos and size, and
// copyToStream gets exactly that pair. "<missing>" keeps an absent name apart from an entry that
// yields no bytes.
std::string pack_copy(TYQ_File_Pack& p, const ByteString& name) {
  int64_t pos = 0, size = 0;
  if (!p.FileExists(name, pos, size)) return "<missing>";
  PackSink s;
  int64_t written = 0;
  p.copyToStream(pos, size, s, &written);
  // For a compressed entry size is the original size, so this also checks that decoding gave the
  // full length.
  EXPECT_EQ(written, size) << name.str();
  return s.data;
}

std::string pseudo_text(size_t n, unsigned seed) {
  std::string s;
  while (s.size() < n) s += "line " + std::to_string(seed++ * 7919 % 100003) + " of the page;\n";
  s.resize(n);
  return s;
}

// The writer takes name=path arguments, with "=z" asking for a compressed entry. Names are given
// in mixed case, with "\\" and with or without a leading "/", so the lookups below succeed only if
// both sides normalise alike.
TEST(FilePackPeer, PythonWrittenPackIsServed) {
  if (!python_ready()) GTEST_SKIP() << "python3 with xxhash is not installed (scripts/setup)";
  testing::TempDir dir;
  const std::string page = pseudo_text(70000, 1);
  testing::write_file(dir / "index.htm", page);
  testing::write_file(dir / "app.js", "var app = 1;");
  testing::write_file(dir / "second.js", "second");
  const std::string pack = dir / "py.pack";
  const auto w = testing::run_command({"/usr/bin/python3", source_path("tests/storage/data/pack_peer.py"), "write",
                                       pack, "Index.HTM=" + (dir / "index.htm"), "js\\App.js=" + (dir / "app.js") + "=z",
                                       "/js/app.js=" + (dir / "second.js")});
  ASSERT_EQ(w.exit_code, 0) << w.output;
  TYQ_File_Pack p(ByteString(pack), 0);
  // Two of the three names normalise to /js/app.js, yet both keep their index entry; the lookup
  // picks between them.
  EXPECT_EQ(p.index_count(), 3u);
  EXPECT_EQ(pack_copy(p, "/index.htm"), page);
  EXPECT_EQ(pack_copy(p, "//Index.htm"), page);
  EXPECT_EQ(pack_copy(p, "/js/app.js"), "var app = 1;");  // the first of two
  int32_t n = 0;
  EXPECT_EQ(p.fileToStr("js/APP.js", n).str(), "var app = 1;");
}

// Names in code page 936 whose characters have a capital letter or "\\" as their trail
// byte, written by the python writer (which normalises by character too): each is found
// under its own name, and the names that differ only in that byte stay two entries.
TEST(FilePackPeer, PythonWrittenTwoByteNamesAreFound) {
  if (!python_ready()) GTEST_SKIP() << "python3 with xxhash is not installed (scripts/setup)";
  testing::TempDir dir;
  testing::write_file(dir / "a", "capital trail");
  testing::write_file(dir / "b", "small trail");
  testing::write_file(dir / "c", "backslash trail");
  const std::string pack = dir / "py936.pack";
  const auto w = testing::run_command({"/usr/bin/python3", source_path("tests/storage/data/pack_peer.py"), "write",
                                       pack, "\x81\x41.htm=" + (dir / "a"), "\x81\x61.htm=" + (dir / "b"),
                                       "X\\\x81\x5C.js=" + (dir / "c") + "=z"});
  ASSERT_EQ(w.exit_code, 0) << w.output;
  const auto r = testing::run_command({"/usr/bin/python3", source_path("tests/storage/data/pack_peer.py"), "read", pack});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // The writer's stored form is checked before the reader is tried: "X\\" has become "/x/" while
  // the 5C after 81 is untouched, and 11 is the type of a compressed entry.
  EXPECT_NE(r.output.find(to_hex("/x/\x81\x5C.js") + " 11 "), std::string::npos) << r.output;
  TYQ_File_Pack p(ByteString(pack), 0);
  // 41 and 61 are "A" and "a" as single bytes. Lowering byte by byte would merge the first two
  // entries, and this lookup could then not return "capital trail".
  EXPECT_EQ(pack_copy(p, "\x81\x41.HTM"), "capital trail");
  EXPECT_EQ(pack_copy(p, "/\x81\x61.htm"), "small trail");
  EXPECT_EQ(pack_copy(p, "x/\x81\x5C.JS"), "backslash trail");
  EXPECT_EQ(pack_copy(p, "X\\\x81\x5C.js"), "backslash trail");
}

// Runs the builder as a separate process, then checks its pack twice: the python reader lists the
// entries, and the bytes TYQ_File_Pack copies out are compared with the source files by digest.
TEST(FilePackPeer, BuilderProgramPackCheckedByPythonAndSha256) {
  if (!python_ready()) GTEST_SKIP() << "python3 with xxhash is not installed (scripts/setup)";
  testing::TempDir dir;
  std::map<std::string, std::string> files = {
      {"index.html", pseudo_text(100000, 2)},
      {"css/site.css", pseudo_text(3000, 3)},
      {"img/logo.png", pseudo_text(4000, 4)},
      {"js/lib/app.js", pseudo_text(40000, 5)},
      {"\xE4\xB8\xAD\xE6\x96\x87.txt", "utf-8 name"},  // U+4E2D U+6587
  };
  for (const auto& [rel, bytes] : files) testing::write_file(dir / ("web/" + rel), bytes);
  // Kept out of the files map because the builder leaves empty files out; the count of 5 and the
  // last check of the test depend on that.
  testing::write_file(dir / "web/empty.txt", "");
  const std::string pack = dir / "ui.pack";
  const auto b = testing::run_command({builder_path(), "addpathx", pack, dir / "web"});
  ASSERT_EQ(b.exit_code, 0) << b.output;
  EXPECT_NE(b.output.find(dir / "web/css/site.css =>  /css/site.css"), std::string::npos) << b.output;
  // 32720 is the input length of a full SynLZ piece, so this line shows that compression was
  // really tried on the larger files.
  EXPECT_NE(b.output.find("Compress file ret: 32720=>"), std::string::npos) << b.output;
  EXPECT_NE(b.output.find("5 files packed"), std::string::npos) << b.output;

  const auto r = testing::run_command({"/usr/bin/python3", source_path("tests/storage/data/pack_peer.py"), "read", pack});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // Sorted walk: folders and files by their bytes; names in code page 936 ("中文" is D6D0 CEC4).
  const std::vector<std::string> want = {
      to_hex("/css/site.css") + " 11 ",
      to_hex("/img/logo.png") + " 0 4000 4000",
      to_hex("/index.html") + " 11 ",
      to_hex("/js/lib/app.js") + " 11 ",
      to_hex("/\xD6\xD0\xCE\xC4.txt") + " 0 10 10",  // ten bytes SynLZ would lengthen: plain
      "ok 5",
  };
  const auto got = lines_of(r.output);
  ASSERT_EQ(got.size(), want.size()) << r.output;
  // rfind with position 0 matches only at the start of the line, which lets the shortened rows
  // above serve as prefixes.
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i].rfind(want[i], 0), 0u) << got[i] << " / " << want[i];

  TYQ_File_Pack p(ByteString(pack), 0);
  for (const auto& [rel, bytes] : files) {
    // The name is tagged as UTF-8, so the lookup has to convert it to code page 936 before it can
    // meet the stored D6 D0 CE C4.
    const ByteString name(std::string("/") + rel, CP_UTF8);
    const std::string out = dir / "out.bin";
    testing::write_file(out, pack_copy(p, name));
    EXPECT_EQ(sha256_of(out), sha256_of(dir / ("web/" + rel))) << rel;
  }
  EXPECT_FALSE(p.FileExists("/empty.txt"));
}

// name_hash is given raw bytes and hashes them as they are, without normalising: the last name has
// no leading "/" and still has to agree. Its 118 bytes are the longest name an entry keeps.
TEST(FilePackPeer, NameHashAgreesWithXxhsum) {
  const auto ready = testing::run_command({"xxhsum", "-H0", "/dev/null"});
  if (ready.exit_code != 0) GTEST_SKIP() << "xxhsum is not installed (scripts/setup)";
  testing::TempDir dir;
  for (const std::string& name : {std::string("/index.htm"), std::string("/js/lib/app.js"), std::string("/\xD6\xD0\xCE\xC4.txt"), std::string(118, 'x')}) {
    // Written without a newline, since xxhsum would hash that byte too.
    testing::write_file(dir / "name", name);
    const auto r = testing::run_command({"xxhsum", "-H0", dir / "name"}, false);
    ASSERT_EQ(r.exit_code, 0);
    char hex[16];
    // The zero padding matters: xxhsum prints eight digits, so a hash with leading zeros would not
    // match a plain %x.
    std::snprintf(hex, sizeof hex, "%08x", TYQ_File_Pack::name_hash(name));
    EXPECT_EQ(r.output.substr(0, 8), hex) << name;
  }
}

// Exit codes of the program: 2 for too few arguments, a source folder that is missing and a pack
// that cannot be created, 0 for a pack that was built. Needs no python, so it has no skip.
TEST(FilePackPeer, BuilderProgramFailures) {
  testing::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  testing::write_file(dir / "web/a.txt", "a");
  const Case cases[] = {
      {{}, 2},
      {{"only-a-pack"}, 2},
      {{dir / "p.pack", dir / "missing"}, 2},
      {{dir / "no/such/folder/p.pack", dir / "web"}, 2},
      {{dir / "p.pack", dir / "web"}, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {builder_path()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = testing::run_command(argv);
    EXPECT_EQ(r.exit_code, c.code) << r.output;
  }
}

}  // namespace yq_file_pack_peer_test
}  // namespace qelt
