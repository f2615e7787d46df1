/*
 * Checks how the FIFO memory stream exchanges its content with files, and how it turns that
 * content into a digest or wide text. The file tests share a fixture that gives each of them its
 * own temporary folder and helpers independent of the stream, so an error in saving cannot be
 * hidden by the same error in loading. Names pass through a byte string in the code page on their
 * way to the stream, while the helpers take them as they are.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "foundation/containers/ext_mem_fifo.h"
#include "support/temp_tree.h"

namespace qelt {
namespace ext_mem_fifo_file_test {

namespace fs = std::filesystem;

class FifoFile : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test works with an empty folder
  // path.
  void SetUp() override { ASSERT_FALSE(tmp.path().empty()); }

  // Files are written and read here with the test helpers, not with the stream.
  void write_file(const std::string& name, const std::string& bytes) {
    testing::write_file(tmp / name, bytes);
  }
  // A missing file reads as empty text, so a test that expects an empty file must check separately
  // that it exists.
  std::string read_file(const std::string& name) {
    return testing::read_file(tmp / name).value_or(std::string());
  }
  ByteString path(const std::string& name) { return ByteString(tmp / name); }

  testing::TempDir tmp;
  // Refers to the path inside tmp, so tmp has to stay declared before it.
  const std::string& dir = tmp.path();
};

TEST_F(FifoFile, LoadThenAppend) {
  std::string hundred;
  // The values run past 255 and wrap, so zero bytes and bytes above 0x7F are both covered.
  for (int i = 0; i < 100; ++i) hundred += static_cast<char>(i * 3);
  write_file("in.bin", hundred);
  Tfifo_Mem_stream s(0);
  EXPECT_EQ(s.LoadFromFile(path("in.bin")), 100);
  EXPECT_EQ(s.DataLength(), 100);
  EXPECT_GE(s.SpaceSize(), 100);
  s.WriteString("abcde");
  EXPECT_EQ(s.asString().str(), hundred + "abcde");
}

TEST_F(FifoFile, LoadingAMissingFileEmptiesTheStream) {
  Tfifo_Mem_stream s;
  s.WriteString("old content");
  EXPECT_EQ(s.LoadFromFile(path("missing.bin")), 0);
  EXPECT_EQ(s.DataLength(), 0);
}

TEST_F(FifoFile, SaveCutsALongerFileAndKeepsTheContent) {
  write_file("out.bin", std::string(5000, 'z'));
  Tfifo_Mem_stream s(8);
  s.WriteString("..saved bytes");
  // Moves the content away from the start of the buffer; only the remaining 11 bytes may reach the
  // file, and saving must not consume them.
  s.Delete(2);
  s.SaveToFile(path("out.bin"));
  EXPECT_EQ(read_file("out.bin"), "saved bytes");
  EXPECT_EQ(s.DataLength(), 11);
  Tfifo_Mem_stream empty;
  empty.SaveToFile(path("empty.bin"));  // created
  EXPECT_TRUE(fs::exists(dir + "/empty.bin"));
  EXPECT_EQ(fs::file_size(dir + "/empty.bin"), 0u);
}

TEST_F(FifoFile, FailuresRaise) {
  Tfifo_Mem_stream s;
  s.WriteString("x");
  EXPECT_THROW(s.SaveToFile(path("no/such/folder/f.bin")), std::system_error);
  fs::create_directory(dir + "/sub");
  // A folder exists but cannot be read as a file, so this raises, whereas a missing file just
  // loads as empty.
  EXPECT_THROW(s.LoadFromFile(path("sub")), std::system_error);
}

// File names are in the default code page and reach the file system as UTF-8.
TEST_F(FifoFile, CodePageFileNames) {
  Tfifo_Mem_stream s;
  s.WriteString("gbk");
  const std::string gbk_name = "\xC4\xE3\xBA\xC3.txt";  // "你好.txt" in code page 936
  s.SaveToFile(path(gbk_name));
  EXPECT_EQ(read_file("\xE4\xBD\xA0\xE5\xA5\xBD.txt"), "gbk");
  Tfifo_Mem_stream t;
  EXPECT_EQ(t.LoadFromFile(path(gbk_name)), 3);
}

TEST(FifoText, Md5AndWideText) {
  Tfifo_Mem_stream s;
  // With no content the result is empty text, not the digest of zero bytes.
  EXPECT_EQ(s.MD5Buf().str(), "");
  s.WriteString("xxabc");
  s.Delete(2);
  EXPECT_EQ(s.MD5Buf().str(), "900150983cd24fb0d6963f7d28e17f72");  // RFC 1321 "abc"
  Tfifo_Mem_stream w;
  w.WriteString("\xC4\xE3\xBA\xC3!");
  EXPECT_EQ(w.asWideString(), u"\u4F60\u597D!");
  // The argument counts bytes, not characters: 2 bytes in the code page make one wide character.
  EXPECT_EQ(w.asWideString(2), u"\u4F60");
}

}  // namespace
}  // namespace qelt
