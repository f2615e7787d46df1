/*
 * Tests two containers: a queue that hands out numbered blocks in sequence although they arrive
 * mixed up, and a table of number pairs that can be filled, read and cleared from either side. The
 * queue trades delay for order, holding blocks back until enough wait and giving up on a gap when
 * too many do.
 */
#include "foundation/containers/ext_list_2_table.h"

#include <gtest/gtest.h>

namespace qelt {
namespace ext_list_2_table_test {

TEST(TYQ_Data_Sequ_Queue, PutsBlocksBackInOrder) {
  TYQ_Data_Sequ_Queue q(4);
  // Asked for 4, the queue still reports a limit of 10.
  EXPECT_EQ(q.MaxLength(), 10);
  EXPECT_EQ(q.last_get_sequ(), 1u);
  EXPECT_TRUE(q.push(4, "d", 1));
  EXPECT_TRUE(q.push(2, "bb", 2));
  EXPECT_FALSE(q.push(2, "xx", 2));  // already queued
  uint64_t s = 0;
  ByteString d;
  EXPECT_FALSE(q.Pop(s, d));  // fewer than 3 waiting
  EXPECT_TRUE(q.push(3, "ccc", 3));
  // Three wait now, and 2 directly follows the starting number 1.
  ASSERT_TRUE(q.Pop(s, d));
  EXPECT_EQ(s, 2u);
  EXPECT_EQ(d, "bb");
  EXPECT_TRUE(q.push(5, "e", 1));
  ASSERT_TRUE(q.Pop(s, d));
  EXPECT_EQ(s, 3u);
  EXPECT_EQ(d, "ccc");
  EXPECT_FALSE(q.Pop(s, d));  // 4 and 5 wait: fewer than 3
  EXPECT_EQ(q.last_get_sequ(), 3u);
}

TEST(TYQ_Data_Sequ_Queue, GapIsSkippedOnceTooManyWaitAndOldBlocksDropped) {
  TYQ_Data_Sequ_Queue q(10);
  for (uint64_t n = 20; n < 31; ++n) q.push(n, "x", 1);  // 11 waiting, 2..19 missing
  uint64_t s = 0;
  ByteString d;
  ASSERT_TRUE(q.Pop(s, d));  // more than MaxLength: the oldest goes anyway
  EXPECT_EQ(s, 20u);
  ASSERT_TRUE(q.Pop(s, d));  // 21 is next now
  EXPECT_EQ(s, 21u);
  q.Clear();
  EXPECT_EQ(q.count(), 0);
  EXPECT_EQ(q.last_get_sequ(), 1u);
  q.push(1, "old", 3);  // not above last_get_sequ once the gap rule takes it
  for (uint64_t n = 5; n < 16; ++n) q.push(n, "y", 1);
  // Twelve wait, over the limit of 10.
  EXPECT_FALSE(q.Pop(s, d));  // block 1 is dropped
  EXPECT_EQ(q.count(), 11);
}

TEST(TYQ_Table_aaa_x_bbb, PairsBothWays) {
  TYQ_Table_aaa_x_bbb t;
  EXPECT_TRUE(t.Allow_Zero_Value());
  // Counts new pairs only: 10, 11 and 12 go in, while 0, -3 and the second 11 don't.
  EXPECT_EQ(t.Add_AAA(1, "10,11, 12,0,-3,11"), 3);
  const int64_t more[] = {12, 13};
  EXPECT_EQ(t.Add_AAA(1, more), 1);
  // 1 is already paired with 10 from the first call, so just 2 and 3 are new.
  EXPECT_EQ(t.Add_BBB(10, "2,3,1"), 2);
  EXPECT_EQ(t.Get_AAA_X(1), "10,11,12,13");
  EXPECT_EQ(t.Get_BBB_X(10), "1,2,3");
  EXPECT_EQ(t.Get_AAA_X(9), "");
  int x = 0;
  EXPECT_TRUE(t.Put_Ptr_AAABBB(1, 11, &x));
  // A pointer can be attached only to an existing pair.
  EXPECT_FALSE(t.Put_Ptr_AAABBB(1, 99, &x));
  EXPECT_EQ(t.Get_Ptr_AAABBB(1, 11), &x);
  EXPECT_EQ(t.Get_Ptr_AAABBB(1, 10), nullptr);
  EXPECT_EQ(t.Delete_AAA_X(1, "11,13,77"), 2);
  EXPECT_EQ(t.Get_AAA_X(1), "10,12");
  EXPECT_EQ(t.Replace_AAA_X(1, "[5,6]"), 2);
  EXPECT_EQ(t.Get_AAA_X(1), "5,6");
  EXPECT_EQ(t.Clear_BBB(10), 2);  // (2,10) and (3,10)
  EXPECT_EQ(t.Clear_AAA(1), 2);
  EXPECT_EQ(t.count(), 0);
}

}  // namespace
}  // namespace qelt
