#include "storage/files/yq_file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "foundation/containers/ext_mem_fifo.h"
#include "foundation/system/ex_funcs_file.h"
#include "foundation/system/posix_io.h"
#include "support/small_fs.h"
#include "support/temp_tree.h"
#include "support/test_clock.h"

namespace qelt {
namespace yq_file_io_test {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::string bytes_of(const TBytes& b) { return std::string(b.begin(), b.end()); }

// ---- The buffered stream against a model ----

// Random seeks, reads, writes, size changes and flushes, with sizes around the window, on
// the file and on a std::string: every result and the final bytes must agree. Another
// descriptor also writes past the end now and then, so the end the stream knows of falls
// behind the file's.
TEST(BufferedStream, MatchesAnInMemoryModel) {
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE(seed);
    TempDir t;
    const ByteString name(t / "m.bin");
    auto f = TShareFile::OpenWrite(name);
    const UniqueFd other(::open(name.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(other);
    std::string model;
    int64_t pos = 0;
    std::mt19937 rng(seed);
    auto size_around_window = [&] {
      static const int32_t sizes[] = {1, 7, 100, 4096, 32767, 32768, 32769, 40000, 70000};
      int32_t base = sizes[rng() % 9];
      return std::max<int32_t>(1, base + static_cast<int32_t>(rng() % 5) - 2);
    };
    for (int step = 0; step < 400; ++step) {
      switch (rng() % 8) {
        case 0: {  // write
          int32_t n = size_around_window();
          std::string data(static_cast<size_t>(n), '\0');
          for (auto& c : data) c = static_cast<char>(rng());
          ASSERT_EQ(f->Write(data.data(), n), n);
          if (model.size() < static_cast<size_t>(pos + n)) model.resize(static_cast<size_t>(pos + n), '\0');
          model.replace(static_cast<size_t>(pos), static_cast<size_t>(n), data);
          pos += n;
          break;
        }
        case 1:
        case 2: {  // read
          int32_t n = size_around_window();
          std::string got(static_cast<size_t>(n), '\0');
          int32_t r = f->Read(got.data(), n);
          int64_t avail = std::max<int64_t>(0, static_cast<int64_t>(model.size()) - pos);
          ASSERT_EQ(r, std::min<int64_t>(n, avail));
          if (r > 0) {
            ASSERT_EQ(got.substr(0, static_cast<size_t>(r)),
                      model.substr(static_cast<size_t>(pos), static_cast<size_t>(r)));
          }
          pos += r;
          break;
        }
        case 3: {  // seek
          int64_t size = static_cast<int64_t>(model.size());
          int which = static_cast<int>(rng() % 3);
          int64_t off = static_cast<int64_t>(rng() % static_cast<uint32_t>(size + 40000)) - 20000;
          int64_t expect = which == 0 ? off : which == 1 ? pos + off : size + off;
          int64_t r = f->Seek(off, static_cast<TSeekOrigin>(which));
          if (expect < 0) {
            ASSERT_EQ(r, -1);
          } else {
            ASSERT_EQ(r, expect);
            pos = expect;
          }
          break;
        }
        case 4:
          ASSERT_EQ(f->Size(), static_cast<int64_t>(model.size()));
          ASSERT_EQ(f->Position(), pos);
          break;
        case 5: {  // size change
          int64_t n = static_cast<int64_t>(rng() % 120000);
          ASSERT_TRUE(f->SetSize(n));
          model.resize(static_cast<size_t>(n), '\0');
          pos = n;
          break;
        }
        case 6: {  // another writer, past every byte the stream may still hold
          const size_t at = model.size() + rng() % 100;
          std::string data(static_cast<size_t>(size_around_window()), '\0');
          for (auto& c : data) c = static_cast<char>(rng());
          ASSERT_TRUE(pwrite_all(other.get(), data.data(), data.size(), static_cast<off_t>(at)));
          model.resize(at, '\0');
          model += data;
          break;
        }
        default:
          f->FlushBuffer();
          break;
      }
    }
    ASSERT_TRUE(f->close());
    EXPECT_EQ(read_file(name.str()), model);
  }
}

// ---- Opening and the instance operations ----

TEST(ShareFile, OpenWriteKeepsTheFileAndOpenReadRefusesWhatItCannotRead) {
  TempDir t;
  write_file(t / "a", std::string(100, 'a'));
  {
    auto f = TShareFile::OpenWrite(ByteString(t / "a"));
    EXPECT_EQ(f->Position(), 0);
    EXPECT_EQ(f->WriteData("0123456789", 10), 10);
    EXPECT_EQ(f->Mode, 1);
    EXPECT_FALSE(f->ReadOnly);
  }
  EXPECT_EQ(read_file(t / "a"), "0123456789" + std::string(90, 'a'));
  EXPECT_THROW(TShareFile::OpenRead(ByteString(t / "missing")), std::system_error);
  EXPECT_THROW(TShareFile::OpenRead(ByteString(t.path())), std::system_error);
  EXPECT_THROW(TShareFile::OpenWrite(ByteString(t / "no/such/folder/f")), std::system_error);
  EXPECT_EQ(TShareFile::TryOpenFileRead(ByteString(t / "missing")), nullptr);

  // Backslashes are folder separators; the tag is the MD5 of the lower-cased path.
  write_file(t / "A", "x");
  auto r = TShareFile::OpenRead(ByteString(t.path() + "\\A"));
  EXPECT_EQ(r->FileName(), ByteString(t / "A"));
  std::string lowered = t / "a";
  for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(r->FileTagID(), md5_text(lowered));
  EXPECT_EQ(r->FileTagID().size(), 32u);
}

TEST(ShareFile, SizeWritesOutPendingBytesAndReadOnlyRefusesWrites) {
  TempDir t;
  auto f = TShareFile::OpenWrite(ByteString(t / "s"));
  f->Write("0123456789", 10);
  EXPECT_EQ(read_file(t / "s"), "");  // still in the window
  EXPECT_EQ(f->Size(), 10);
  EXPECT_EQ(read_file(t / "s"), "0123456789");
  EXPECT_EQ(f->Position(), 10);

  auto ro = TShareFile::OpenRead(ByteString(t / "s"));
  EXPECT_EQ(ro->Write("x", 1), 0);
  EXPECT_TRUE(ro->close());
}

TEST(ShareFile, SmallWritesMakeSystemCallsOnlyWhenTheWindowFills) {
  TempDir t;
  auto f = TShareFile::OpenWrite(ByteString(t / "ints"));
  const uint64_t before = posix_calls_this_thread();
  for (int32_t i = 0; i < 100'000; ++i) f->WriteInteger(i);
  const uint64_t calls = posix_calls_this_thread() - before;
  // 400,000 bytes fill the 32 KiB window 12 times; each fill writes the window out, and
  // nothing lies past the file's end to read in: one call a fill.
  constexpr uint64_t kFills = 400'000 / TBufferedFileStream::kBufferSize;
  EXPECT_LE(calls, kFills) << calls << " system calls";
  // Writes inside one window make none (moving the window back writes it out, and the
  // first write there reads the window in).
  f->SetPosition(0);
  f->WriteInteger(0);
  const uint64_t in_window = posix_calls_this_thread();
  for (int32_t i = 1; i < 1000; ++i) f->WriteInteger(i);
  EXPECT_EQ(posix_calls_this_thread(), in_window);
  f->FlushBuffer();
  const std::string bytes = read_file(t / "ints").value_or("");
  ASSERT_EQ(bytes.size(), 400'000u);
  for (int32_t i = 0; i < 100'000; i += 9'999) {
    int32_t v = 0;
    std::memcpy(&v, bytes.data() + 4 * i, 4);  // this machine is little-endian, like the file
    EXPECT_EQ(v, i);
  }
}

TEST(ShareFile, ALargeReadBypassesTheWindowAndTheNextReadRefills) {
  TempDir t;
  write_file(t / "big", std::string(50000, 'o'));
  auto f = TShareFile::OpenRead(ByteString(t / "big"));
  std::string buf(40000, '\0');
  ASSERT_EQ(f->Read(buf.data(), 40000), 40000);
  // Change the head behind the object's back: a stale window would still show 'o'.
  {
    auto w = TShareFile::OpenWrite(ByteString(t / "big"));
    w->Write("NEW", 3);
  }
  f->SetPosition(0);
  char head[10];
  ASSERT_EQ(f->Read(head, 10), 10);
  EXPECT_EQ(std::string(head, 3), "NEW");
}

// A small read after a jump takes only its own bytes from the file, without filling the
// window; a read that goes on from the last one fills the window ahead of it. Bytes changed
// behind the object's back show which reads went to the file and which to the window (a
// window is a copy: it does not see a change made after it was filled).
TEST(ShareFile, ASmallReadAfterAJumpReadsStraightAndSequentialReadsFillTheWindow) {
  TempDir t;
  write_file(t / "f", std::string(100000, 'a'));
  auto f = TShareFile::OpenRead(ByteString(t / "f"));
  char b[16];
  ASSERT_EQ(f->Read(b, 10), 10);
  f->SetPosition(60000);
  std::string jump(4096, '\0');
  ASSERT_EQ(f->Read(jump.data(), 4096), 4096);
  auto change_at = [&](int64_t pos, const char* text) {
    auto w = TShareFile::OpenWrite(ByteString(t / "f"));
    w->SetPosition(pos);
    w->Write(text, 3);
  };
  change_at(64099, "SEQ");
  change_at(90000, "FAR");
  ASSERT_EQ(f->Read(b, 3), 3);  // goes on from the jump: the window is filled from 64096
  EXPECT_EQ(std::string(b, 3), "aaa");
  ASSERT_EQ(f->Read(b, 3), 3);
  EXPECT_EQ(std::string(b, 3), "SEQ") << "the jump's read filled a window before the change";
  change_at(64102, "OLD");
  ASSERT_EQ(f->Read(b, 3), 3);  // from the window filled before that change
  EXPECT_EQ(std::string(b, 3), "aaa");
  f->SetPosition(90000);
  ASSERT_EQ(f->Read(b, 3), 3);  // inside the window
  EXPECT_EQ(std::string(b, 3), "FAR");
}

TEST(ShareFile, TypedValues) {
  TempDir t;
  auto f = TShareFile::OpenWrite(ByteString(t / "v"));
  f->WriteInteger(-2);
  f->WriteInt64(0x0102030405060708);
  f->WriteString_Ex("hello");
  f->WriteBytes(TBytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  f->FlushBuffer();
  EXPECT_EQ(read_file(t / "v"),
            std::string("\xFE\xFF\xFF\xFF\x08\x07\x06\x05\x04\x03\x02\x01\x05\0\0\0hello"
                        "\xFF\xFF\xFF\xFF\xFF\xFF",
                        27));
  f->SetPosition(0);
  EXPECT_EQ(f->ReadInt(4), -2);
  EXPECT_EQ(f->ReadInt(8), 0x0102030405060708);
  EXPECT_EQ(f->ReadString_EX(), "hello");
  EXPECT_EQ(f->ReadInt(2), 65535);
  EXPECT_EQ(f->ReadInt(4), -1);

  // A length that runs past the end is refused without allocating it.
  f->SetSize(0);
  f->WriteInteger(0x7FFFFFF0);
  f->SetPosition(0);
  EXPECT_THROW(f->ReadString_EX(), EStreamError);
}

TEST(ShareFile, FifoAppendAndChangeDetection) {
  TempDir t;
  write_file(t / "c", std::string(100, 'x'));
  auto f = TShareFile::OpenWrite(ByteString(t / "c"));
  Tfifo_Mem_stream fifo;
  fifo.WriteString(std::string(50, 'y'));
  f->Seek(0, TSeekOrigin::soEnd);
  EXPECT_EQ(f->WriteBuf(fifo), 50);
  EXPECT_EQ(fifo.DataLength(), 50);  // the FIFO keeps its bytes
  int64_t pos = -1, len = -1;
  EXPECT_TRUE(f->is_Data_Changed(pos, len));
  EXPECT_EQ(pos, 100);
  EXPECT_EQ(len, 50);
  EXPECT_FALSE(f->is_Data_Changed(pos, len));
  f->setEndOfFile(20);
  EXPECT_TRUE(f->is_Data_Changed(pos, len));
  EXPECT_EQ(pos, 20);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(f->AppendData("zz", 2), 2);
  f->Reset();
  EXPECT_EQ(f->Size(), 0);
}

TEST(ShareFile, CloneCopyFromAndMd5) {
  TempDir t;
  std::string body(200000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  write_file(t / "src", body);
  write_file(t / "clone", std::string(300000, 'q'));
  auto f = TShareFile::OpenWrite(ByteString(t / "src"));
  f->SetPosition(123);
  EXPECT_TRUE(f->CloneTofile(ByteString(t / "clone")));
  EXPECT_EQ(f->Position(), 123);
  EXPECT_EQ(read_file(t / "clone"), body);

  write_file(t / "part", "0123456789");
  auto src = TShareFile::OpenRead(ByteString(t / "part"));
  src->SetPosition(4);
  auto dst = TShareFile::OpenWrite(ByteString(t / "dst"));
  EXPECT_EQ(dst->CopyFromFile(*src), 6);
  EXPECT_EQ(dst->CopyFromFile(ByteString(t / "part")), 10);
  EXPECT_EQ(dst->CopyFromFile(ByteString(t / "none")), 0);
  dst->FlushBuffer();
  EXPECT_EQ(read_file(t / "dst"), "4567890123456789");

  // MD5 against the md5sum tool.
  auto sum = testing::run_command({"md5sum", t / "part"});
  ASSERT_EQ(sum.exit_code, 0);
  EXPECT_EQ(src->md5File(0, 0), sum.output.substr(0, 32));
  EXPECT_EQ(src->md5File(2, 3), "289dff07669d7a23de0ef88d2f7129e7");  // md5("234")
}

// ---- Class functions ----

TEST(ShareFileClass, WholeFileRoutines) {
  TempDir t;
  write_file(t / "ten", "0123456789");
  struct Case {
    int64_t offset;
    int32_t len;
    int32_t result;
    std::string after;
  } writes[] = {
      {50, 3, 3, std::string("0123456789") + std::string(40, '\0') + "abc"},
      {-1, 3, 0, "0123456789"},
      {2, 3, 3, "01abc56789"},
  };
  for (const auto& c : writes) {
    write_file(t / "w", "0123456789");
    EXPECT_EQ(TShareFile::WriteBufToFile(ByteString(t / "w"), "abc", c.len, c.offset), c.result);
    EXPECT_EQ(read_file(t / "w"), c.after);
  }
  char buf[8];
  EXPECT_EQ(TShareFile::ReadBufFromFile(ByteString(t / "ten"), buf, 8, 6), 4);
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_EQ(TShareFile::ReadBufFromFile(ByteString(t / "none"), buf, 8, 0), 0);
  EXPECT_EQ(TShareFile::AppendBufToFile(ByteString(t / "ten"), "AB", 2), 2);
  EXPECT_EQ(read_file(t / "ten"), "0123456789AB");

  write_file(t / "hundred", std::string(100, 'h'));
  EXPECT_TRUE(TShareFile::CopyShareFile(ByteString(t / "ten"), ByteString(t / "hundred")));
  EXPECT_EQ(read_file(t / "hundred"), "0123456789AB");
  EXPECT_TRUE(TShareFile::CopyShareFile(ByteString(t / "ten"), ByteString(t / "ten")));
  EXPECT_EQ(read_file(t / "ten"), "0123456789AB");
  EXPECT_FALSE(TShareFile::CopyShareFile(ByteString(t / "none"), ByteString(t / "x")));

  EXPECT_TRUE(TShareFile::CopyShareFiles({ByteString(t / "ten"), ByteString(t / "w")}, ByteString(t / "both")));
  EXPECT_EQ(read_file(t / "both"), "0123456789AB01abc56789");
  EXPECT_FALSE(TShareFile::CopyShareFiles({ByteString(t / "ten"), ByteString(t / "none")}, ByteString(t / "x")));
  EXPECT_FALSE(fs::exists(t / "x"));

  EXPECT_EQ(TShareFile::CopyFileClipTo(ByteString(t / "ten"), 8, 100, ByteString(t / "clip")), 4);
  EXPECT_EQ(read_file(t / "clip"), "89AB");

  EXPECT_EQ(bytes_of(TShareFile::FileToRawData(ByteString(t / "ten"), -5)), "0123456789AB");
  EXPECT_TRUE(TShareFile::FileToRawData(ByteString(t / "ten"), 12).empty());

  EXPECT_EQ(TShareFile::CreateBlankFile(ByteString(t / "deep/er/blank"), 4096), 4096);
  EXPECT_EQ(TShareFile::CreateBlankFile(ByteString(t / "ten"), 4), 12);  // never shrinks
  EXPECT_TRUE(TShareFile::deleteFile(ByteString(t / "deep/er/blank")));
  EXPECT_TRUE(TShareFile::deleteFile(ByteString(t / "never-was")));

  EXPECT_TRUE(TShareFile::MakeLink(ByteString(t / "ten"), ByteString(t / "link"), false));
  EXPECT_EQ(read_file(t / "link"), "0123456789AB");
}

TEST(ShareFileClass, FileToTextByteOrderMark) {
  TempDir t;
  struct Case {
    std::string bytes;
    bool encoding;
    std::string expect;
  } cases[] = {
      {"\xEF\xBB\xBF", true, "<\xEF\xBB\xBF>"},  // only the mark: not taken as one
      {"\xEF\xBB\xBF" "A", true, "A"},
      {"\xEF\xBB\xBF" "A", false, "\xEF\xBB\xBF" "A"},
      {"plain", true, "<plain>"},
  };
  TShareFile::TFunc_utf_encode wrap = [](const ByteString& s) { return ByteString("<" + s.str() + ">"); };
  for (const auto& c : cases) {
    write_file(t / "f", c.bytes);
    ByteString got = TShareFile::FileToText(ByteString(t / "f"), 0, c.encoding,
                                            wrap);
    EXPECT_EQ(got.str(), c.expect) << c.bytes;
  }
  EXPECT_EQ(TShareFile::FileToText(ByteString(t / "f"), 2, false).str(), "ain");
  EXPECT_EQ(TShareFile::FileToText(ByteString(t / "none"), 0, true).str(), "");
}

TEST(ShareFileClass, HexDumpOfTwentyBytes) {
  TempDir t;
  write_file(t / "h", std::string("ABCDEFGHIJKLMNOP\x01\x7F\x80 ", 20));
  EXPECT_EQ(TShareFile::fileHexDump(ByteString(t / "h"), 0, 100).str(),
            "00000000 |  41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  |  ABCDEFGHIJKLMNOP\r\n"
            "00000010 |  01 7f 80 20 ");
  EXPECT_EQ(TShareFile::fileHexDump(ByteString(t / "h"), 16, 2).str(), "00000010 |  01 7f ");
  EXPECT_EQ(TShareFile::fileHexDump(ByteString(t / "none"), 0, 10).str(), "");
}

TEST(ShareFileClass, PathTexts) {
  struct Case {
    const char* path;
    const char* name;
    const char* ext;
    const char* changed;  // change_file_ext(path, ".x")
  } cases[] = {
      {"dir/file.txt", "file.txt", ".txt", "dir/file.x"},
      {"a.b/readme", "readme", ".b/readme", "a.b/readme.x"},
      {"c:\\w\\n.tar.gz", "n.tar.gz", ".gz", "c:\\w\\n.tar.x"},
      {"noext", "noext", "", "noext.x"},
      {"x.verylongextension", "x.verylongextension", ".verylonge", "x.x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TShareFile::FileNameOf(c.path), c.name) << c.path;
    EXPECT_EQ(TShareFile::file_ext(c.path), c.ext) << c.path;
    EXPECT_EQ(TShareFile::change_file_ext(c.path, ".x"), c.changed) << c.path;
  }
}

// Separators are found by characters in code page 936: the second byte of a character may be
// 0x5C ("\xE6\xB7\xBA", bytes 9C 5C, is one), and a folder transfer that turned it into "/"
// saved the file under a split name. UTF-8 text is taken byte by byte.
TEST(FilePaths, SeparatorsAreFoundByCharacters) {
  struct Case {
    const char* what;
    std::string path;
    uint16_t cp;
    std::string slashed;
    size_t name_at;  // path_last_name_at with '\\'
  } cases[] = {
      {"plain", "a\\b/c", 936, "a/b/c", 4},
      {"second byte 0x5C", "docs\\\x9C\x5C.txt", 936, "docs/\x9C\x5C.txt", 5},
      {"second byte 0x5C last", "docs\\\x9C\x5C", 936, "docs/\x9C\x5C", 5},
      {"four-byte character", "\x95\x32\x82\x36\\x", 936, "\x95\x32\x82\x36/x", 5},
      {"0x80 stands alone", "\x80\\x", 936, "\x80/x", 2},
      {"lead byte at the end", "a\\\x9C", 936, "a/\x9C", 2},
      {"UTF-8 byte by byte", "d\\\xE6\xB7\xBA\\x", CP_UTF8, "d/\xE6\xB7\xBA/x", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(path_slashes(ByteString(c.path, c.cp)).str(), c.slashed);
    EXPECT_EQ(path_slashes(ByteString(c.path, c.cp)).code_page(), c.cp);
    EXPECT_EQ(path_last_name_at(c.path, c.cp, '\\'), c.name_at);
  }
  EXPECT_EQ(path_last_name_at("a\\b", 936, '\0'), 0u);  // a NUL delim counts '/' only
}

// The file layer opens such a name where it belongs: the file, not a folder "\x9C" holding ".txt".
TEST(FilePaths, AFileWhoseNameEndsInA5CSecondByteOpensInItsFolder) {
  TempDir t;
  fs::create_directories(t / "docs");
  const ByteString name((t / "docs") + "\\\x9C\x5C.txt");
  {
    std::unique_ptr<TShareFile> f = TShareFile::OpenWrite(name);
    ASSERT_NE(f, nullptr);
    f->WriteData("abc", 3);
  }
  EXPECT_EQ(read_file(t / "docs/\xE6\xB7\xBA.txt").value_or(""), "abc");
  const TBytes back = TShareFile::FileToRawData(name, 0);
  EXPECT_EQ(std::string(back.begin(), back.end()), "abc");
}

TEST(ShareFileClass, Base64Listing) {
  TempDir t;
  write_file(t / "b", std::string(100, 'z'));  // 136 Base64 characters: two pieces
  std::string text = TShareFile::Base64_Listing_Text(ByteString(t / "b"));
  auto nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(nl, 123u);  // quote, 120 characters, quote, '+'
  EXPECT_EQ(text.substr(121, 2), "'+");
  EXPECT_EQ(text.size(), 124u + 18u + 2u);  // the second piece: 16 characters quoted, ";\n"
}

// ---- Moving files ----

TEST(ShareFileClass, MoveFileKeepsLetterCaseApartAndCrossesFileSystems) {
  TempDir t;
  write_file(t / "a.txt", "lower");
  // On Linux a.txt and A.txt are two files: the move happens and nothing is lost.
  EXPECT_TRUE(TShareFile::MoveFile(ByteString(t / "a.txt"), ByteString(t / "A.txt")));
  EXPECT_FALSE(fs::exists(t / "a.txt"));
  EXPECT_EQ(read_file(t / "A.txt"), "lower");
  // The same name is the same file.
  EXPECT_TRUE(TShareFile::MoveFile(ByteString(t / "A.txt"), ByteString(t / "A.txt")));
  EXPECT_EQ(read_file(t / "A.txt"), "lower");
  EXPECT_FALSE(TShareFile::MoveFile(ByteString(t / "none"), ByteString(t / "x")));

  // From tmpfs to the disk: rename fails, the copy is made, then the source goes.
  std::optional<TempDir> shm;
  {
    const testing::ScopedEnv on_tmpfs("TMPDIR", "/dev/shm");
    shm.emplace();
  }
  if (shm->path().empty()) GTEST_SKIP() << "no /dev/shm";
  std::string src = *shm / "m";
  write_file(src, std::string(200000, 'm'));
  EXPECT_TRUE(TShareFile::MoveFile(ByteString(src), ByteString(t / "new/dir/m")));
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(read_file(t / "new/dir/m"), std::string(200000, 'm'));
}

// ---- A full file system ----

// On a 64 KiB file system: a write that cannot fit is reported, and what was written
// before stays. 0 when every check held, else the failed check's number.
int full_disk_checks(const std::string& dir) {
  ByteString f(dir + "/keep.bin");
  std::string first(20000, 'k');
  if (TShareFile::WriteBufToFile(f, first.data(), 20000, 0) != 20000) return 1;
  std::string big(200000, 'x');
  if (TShareFile::WriteBufToFile(f, big.data(), 200000, 20000) == 200000) return 2;
  auto r = read_file(dir + "/keep.bin");
  if (!r || r->substr(0, 20000) != first) return 3;
  // Small writes through the window: writing the window out fails loudly, and so does
  // closing with the bytes still pending.
  auto w = TShareFile::OpenWrite(ByteString(dir + "/small.bin"));
  bool raised = false;
  try {
    for (int i = 0; i < 100; ++i) w->Write(big.data(), 1000);
  } catch (const EStreamError&) {
    raised = true;
  }
  if (!raised) return 4;
  if (w->close()) return 5;
  return 0;
}

TEST(ShareFile, FullFileSystemReportsTheFailureAndKeepsWhatWasWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  TempDir t;
  fs::create_directory(t / "small");
  int rc = testing::run_on_small_tmpfs(t / "small", full_disk_checks);
  if (rc == 77) GTEST_SKIP() << "unshare or mount refused";
  EXPECT_EQ(rc, 0) << "failed check number " << rc;
}

// ---- The pool ----

TEST(SharePool, FindsByNameIgnoringCaseAndEvictsAboveEighty) {
  TempDir t;
  TShare_File_pool pool;
  EXPECT_EQ(pool.OpenRead(ByteString(t / "missing")), nullptr);
  for (int i = 0; i < 82; ++i) write_file(t / ("f" + std::to_string(i)), "x");
  auto first = pool.OpenRead(ByteString(t / "f0"));
  EXPECT_EQ(pool.OpenRead(ByteString(t / "F0")), first);  // ASCII case folded
  EXPECT_EQ(first->params.D4, 2);
  for (int i = 1; i <= 80; ++i) pool.OpenRead(ByteString(t / ("f" + std::to_string(i))));
  EXPECT_EQ(pool.Count(), 81);
  // Above 80: the first entry used less than twice goes (f1; f0 was used twice).
  pool.OpenRead(ByteString(t / "f81"));
  EXPECT_EQ(pool.Count(), 81);
  EXPECT_EQ(pool.OpenRead(ByteString(t / "f0")), first);
  pool.Close(ByteString(t / "f0"));
  EXPECT_EQ(pool.Count(), 80);
  EXPECT_NE(pool.OpenWrite(ByteString(t / "new")), nullptr);
}

// ---- The cached file ----

std::string http_date_of_mtime(const std::string& path) {
  struct stat st;
  ::stat(path.c_str(), &st);
  char buf[64];
  struct tm tm;
  ::gmtime_r(&st.st_mtim.tv_sec, &tm);
  ::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

void set_mtime(const std::string& path, time_t sec) {
  struct timespec ts[2] = {{sec, 0}, {sec, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

TEST(CacheShareFile, ReloadsOnlyAfterTheRecheckInterval) {
  testing::ManualClock clock;
  TempDir t;
  write_file(t / "c", "0123456789");
  set_mtime(t / "c", 1700000000);
  auto f = TCacheShareFile::OpenRead(ByteString(t / "c"));
  EXPECT_EQ(bytes_of(f->CacheData()), "0123456789");
  EXPECT_EQ(f->GMTDateTimeStr().str(), http_date_of_mtime(t / "c"));
  EXPECT_EQ(f->GMTDateTimeStr().str(), "Tue, 14 Nov 2023 22:13:20 GMT");

  write_file(t / "c", "changed");
  set_mtime(t / "c", 1700000100);
  clock.advance(1200);
  EXPECT_FALSE(f->CheckLastModifyTime());  // not more than 1,200 ms since the last check
  int modified = 0;
  f->OnModify = [&](TCacheShareFile&) {
    ++modified;
    throw std::runtime_error("swallowed");
  };
  clock.advance(1);
  TBytes copy = f->CacheData();
  EXPECT_EQ(bytes_of(copy), "changed");
  EXPECT_EQ(modified, 1);
  copy[0] = 'X';
  EXPECT_EQ(bytes_of(f->CacheData()), "changed");  // every call hands out its own copy

  fs::remove(t / "c");
  clock.advance(5000);
  EXPECT_EQ(bytes_of(f->CacheData()), "changed");  // a vanished file keeps its bytes
}

}  // namespace
}  // namespace qelt
