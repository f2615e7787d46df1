#include "storage/files/yq_file_data_source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/containers/yq_classes_stream.h"
#include "support/temp_tree.h"

namespace qelt {
namespace yq_file_data_source_test {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::string ds_pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed)) & 0xFF);
  return s;
}

std::string stream_text(TYQ_MemoryStream& ms) {
  return std::string(reinterpret_cast<char*>(ms.Memory()), static_cast<size_t>(ms.Size()));
}

TEST(FileDataSource, SizesReadsAndCopies) {
  TempDir dir;
  std::string body = ds_pattern(1000000, 1);
  write_file(dir / "big", body);
  EXPECT_FALSE(TYQ_Data_source_File::CreateFileDataSource(dir / "none", true));
  EXPECT_FALSE(TYQ_Data_source_File_ex::CreateFileDataSource(dir / "none", true));
  auto a = TYQ_Data_source_File::CreateFileDataSource(dir / "big", false);
  auto b = TYQ_Data_source_File_ex::CreateFileDataSource(dir / "big", true);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Size(), 1000000);
  EXPECT_FALSE(a->isFreeMe());
  EXPECT_TRUE(b->isFreeMe());
  struct Case {
    int64_t offset, size, want_from, want_len;
  } cases[] = {{10, 100, 10, 100}, {-5, 20, 0, 20}, {999990, 100, 999990, 10}, {1000000, 10, 0, 0}};
  for (TYQ_Data_source_base* s : {static_cast<TYQ_Data_source_base*>(a.get()), static_cast<TYQ_Data_source_base*>(b.get())}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.size));
      TYQ_MemoryStream ms;
      EXPECT_EQ(s->CopyDataTo(ms, c.offset, c.size), c.want_len);
      EXPECT_EQ(stream_text(ms), body.substr(static_cast<size_t>(c.want_from), static_cast<size_t>(c.want_len)));
    }
    std::string buf(300000, '#');
    EXPECT_EQ(s->ReadData(buf.data(), 300000, 800000), 200000);
    EXPECT_EQ(buf.substr(0, 200000), body.substr(800000));
  }
}

// A container of files of 10, 20 and 30 bytes and an index file of exactly 200 bytes.
struct TwoInOneFixture {
  TempDir dir;
  std::string a = ds_pattern(10, 2), b = ds_pattern(20, 3), c = ds_pattern(30, 4);
  std::string index;
  TwoInOneFixture() {
    write_file(dir / "a", a);
    write_file(dir / "b", b);
    write_file(dir / "c", c);
    index = "#!ZVFIDX,3,60,gbk,  \r\n#$-1,0,0,10,/a," + dir / "a" + "\r\n#$-2,0,10,20,/b," + dir / "b" +
            "\r\n#$-3,0,30,30,/c," + dir / "c" + "\r\n";
    index += "#pad" + std::string(200 - index.size() - 6, '.') + "\r\n";
    write_file(dir / "idx", index);
  }
};

TEST(VPathDataSource, TwoInOneReadsAsDataIndexAndTail) {
  TwoInOneFixture fx;
  ASSERT_EQ(fx.index.size(), 200u);
  auto s = TYQ_Data_source_vpath_file_2in1::CreateVPathFileDS_FromIdx(fx.dir / "idx", true);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Size(), 268);
  const std::string tail("\xC8\x00\x00\x00\x98\xF0\xDF\x0D", 8);
  std::string buf(1000, '#');
  EXPECT_EQ(s->ReadData(buf.data(), 1000, 0), 10);
  EXPECT_EQ(buf.substr(0, 10), fx.a);
  EXPECT_EQ(s->ReadData(buf.data(), 1000, 15), 15);  // the rest of the second file
  EXPECT_EQ(buf.substr(0, 15), fx.b.substr(5));
  ASSERT_EQ(s->ReadData(buf.data(), 1000, 60), 208);
  EXPECT_EQ(buf.substr(0, 208), fx.index + tail);
  ASSERT_EQ(s->ReadData(buf.data(), 204, 60), 200);
  EXPECT_EQ(s->ReadData(buf.data(), 1000, 260), 8);
  EXPECT_EQ(buf.substr(0, 8), tail);
  EXPECT_EQ(s->ReadData(buf.data(), 7, 260), 0);
  EXPECT_EQ(s->ReadData(buf.data(), 1000, 263), 5);  // inside the tail: its rest
  EXPECT_EQ(buf.substr(0, 5), tail.substr(3));
  EXPECT_EQ(s->ReadData(buf.data(), 1000, 268), 0);
  // The whole stream is a one-file container of the three files.
  TYQ_MemoryStream ms;
  EXPECT_EQ(s->CopyDataTo(ms, 0, s->Size()), 268);
  write_file(fx.dir / "all.one", stream_text(ms));
  auto v = TYQ_VPath_in_File::openReadFrom_1File(fx.dir / "all.one");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->fileCount(), 3);
  std::string data(60, '\0');
  v->set_position(0);
  EXPECT_EQ(v->ReadData(data.data(), 60, true), 60);
  EXPECT_EQ(data, fx.a + fx.b + fx.c);
}

TEST(VPathDataSource, PlainVPathSourceCrossesFilesAndOwnership) {
  TwoInOneFixture fx;
  auto s = TYQ_Data_source_vpath_file::CreateVPathFileDS_FromIdx(fx.dir / "idx", false);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Size(), 60);
  EXPECT_TRUE(s->vpath->autoFreeByDS());
  std::string buf(25, '#');
  EXPECT_EQ(s->ReadData(buf.data(), 25, 5), 25);
  EXPECT_EQ(buf, fx.a.substr(5) + fx.b);
  TYQ_MemoryStream ms;
  EXPECT_EQ(s->CopyDataTo(ms, 0, 1000), 60);
  EXPECT_EQ(stream_text(ms), fx.a + fx.b + fx.c);
  EXPECT_FALSE(TYQ_Data_source_vpath_file::CreateVPathFileDS_FromIdx(fx.dir / "none", true));
  EXPECT_FALSE(TYQ_Data_source_vpath_file::CreateVPathFileDS_From(nullptr, true));
  EXPECT_FALSE(TYQ_Data_source_vpath_file_2in1::CreateVPathFileDS_From(nullptr, true));
  // A caller's container stays the caller's.
  auto mine = TYQ_VPath_in_File::openRead(fx.dir / "idx", ByteString());
  {
    auto t = TYQ_Data_source_vpath_file_2in1::CreateVPathFileDS_From(mine.get(), true);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Size(), 268);
  }
  EXPECT_EQ(mine->fileCount(), 3);
}

}  // namespace yq_file_data_source_test
}  // namespace qelt
