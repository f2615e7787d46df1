/*
 * Tests two streams on small buffers with known contents. The block stream is a fixed window over
 * memory the test owns: it reads and seeks there but refuses writes and resizing. The memory
 * stream runs as one sequence under its lock, so each expected size and text depends on the
 * position the previous step left.
 */
#include "foundation/containers/yq_classes_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace qelt {
namespace yq_classes_stream_test {

TEST(TYQ_DataBlock_Stream, ReadsTheCallersBlockInPlace) {
  const char block[4] = {'a', 'b', 'c', 'd'};
  auto s = TYQ_DataBlock_Stream::CreateFrom(block, 4);
  EXPECT_EQ(s->Size(), 4);
  char out[10] = {};
  EXPECT_EQ(s->Read(out, 10), 4);
  EXPECT_EQ(std::string(out, 4), "abcd");
  EXPECT_EQ(s->Read(out, 10), 0);
  EXPECT_EQ(s->Write("zz", 2), 0);
  EXPECT_FALSE(s->SetSize(1));
  EXPECT_EQ(s->Size(), 4);
  s->SetPosition(1);
  EXPECT_EQ(s->Read(out, 2), 2);
  EXPECT_EQ(std::string(out, 2), "bc");
  s.reset();
  EXPECT_EQ(std::string(block, 4), "abcd");  // never written, never freed
}

TEST(TYQ_DataBlock_Stream, SeeksStayInsideTheBlock) {
  struct Case {
    int64_t start;
    int64_t offset;
    TSeekOrigin origin;
    int64_t result;
  };
  // A negative offset from the beginning counts back from the end, so -3 in a block of 10 gives 7.
  // The last row passes an origin outside the four-row pattern above and expects 0, although it
  // starts at 3.
  const Case cases[] = {
      {0, 4, TSeekOrigin::soBeginning, 4},   {0, -3, TSeekOrigin::soBeginning, 7},
      {0, 0, TSeekOrigin::soEnd, 10},        {0, -4, TSeekOrigin::soEnd, 6},
      {5, 2, TSeekOrigin::soCurrent, 7},     {5, -2, TSeekOrigin::soCurrent, 3},
      // Outside the block: clamped, so a read never leaves it.
      {0, -30, TSeekOrigin::soBeginning, 0}, {5, -9, TSeekOrigin::soCurrent, 0},
      {0, 99, TSeekOrigin::soBeginning, 10}, {0, 5, TSeekOrigin::soEnd, 10},
      {0, -99, TSeekOrigin::soEnd, 0},       {3, 0, static_cast<TSeekOrigin>(7), 0},
  };
  const char block[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  for (const Case& c : cases) {
    TYQ_DataBlock_Stream s(block, 10);
    s.SetPosition(c.start);
    EXPECT_EQ(s.Seek(c.offset, c.origin), c.result) << c.start << " " << c.offset;
    char b = 0;
    const int64_t pos = s.Position();
    EXPECT_EQ(s.Read(&b, 1), pos < 10 ? 1 : 0);
    if (pos < 10) {
      EXPECT_EQ(b, block[pos]);
    }
  }
  // A null block counts as empty whatever length comes with it.
  TYQ_DataBlock_Stream empty(nullptr, 5);
  EXPECT_EQ(empty.Size(), 0);
  char b;
  EXPECT_EQ(empty.Read(&b, 1), 0);
}

TEST(TYQ_MemoryStream, GrowsOnWriteAndReadsBack) {
  TYQ_MemoryStream m;
  m.lockEnter();
  m.lockEnter();  // re-entrant
  EXPECT_EQ(m.Write("hello", 5), 5);
  EXPECT_EQ(m.Size(), 5);
  // Two before the end of 5 is position 3, so the 7 bytes replace "lo" and run on to a size of 3 +
  // 7 = 10.
  m.Seek(-2, TSeekOrigin::soEnd);
  EXPECT_EQ(m.Write("LOWORLD", 7), 7);
  EXPECT_EQ(m.Size(), 10);
  m.SetPosition(0);
  char out[16] = {};
  EXPECT_EQ(m.Read(out, 16), 10);
  EXPECT_EQ(std::string(out, 10), "helLOWORLD");
  m.Seek(12, TSeekOrigin::soBeginning);
  m.Write("!", 1);  // past the end: the gap becomes zeros
  EXPECT_EQ(m.Size(), 13);
  EXPECT_EQ(m.Memory()[10], 0);
  EXPECT_EQ(m.Memory()[12], '!');
  // The write at 12 left the position at 13; shrinking must pull it back to the new end.
  EXPECT_TRUE(m.SetSize(3));
  EXPECT_EQ(m.Position(), 3);
  EXPECT_EQ(m.Seek(-10, TSeekOrigin::soCurrent), 0);
  m.lockLeave();
  m.lockLeave();
}

}  // namespace
}  // namespace qelt
