/*
 * Checks the in-memory containers with short scripted sequences whose results are worked out by
 * hand, and checks the ring against simple models as well. Each test builds its own object, apart
 * from one that looks at the process-wide stream pool, so the order of tests does not matter.
 * Within a test the order does matter, because most expectations depend on what earlier calls left
 * in the buffer. Refusals are covered alongside the normal path: sizes, offsets and pointers that
 * cannot be served must give a defined result and leave the content usable.
 */
#include "foundation/containers/ext_mem_buffers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace qelt {
namespace ext_mem_buffers_test {

std::string bytes_of(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// --- ring --------------------------------------------------------------------------------

TEST(Ring, TakesOnlyWhatFits) {
  TYQ_Ring_mem_buf r(8);
  EXPECT_EQ(r.Write("abcdef", 6), 6);
  // A write may be partial: 6 of 8 bytes are taken, so 2 of these 5 go in and the return value
  // tells the caller how many.
  EXPECT_EQ(r.Write("12345", 5), 2);
  EXPECT_TRUE(r.IsFull());
  EXPECT_EQ(r.FreeSpace(), 0);
  EXPECT_EQ(bytes_of(r.AsBytes(0)), "abcdef12");
  EXPECT_EQ(r.Write("x", 1), 0);
  EXPECT_EQ(r.Write("x", -1), 0);
  EXPECT_EQ(r.Capacity(), 8);
  EXPECT_EQ(r.SpaceSize(), 8);
}

TEST(Ring, ReadsAcrossTheWrapInOrder) {
  TYQ_Ring_mem_buf r(8);
  r.Write("ABCDEF", 6);
  char out[16] = {};
  EXPECT_EQ(r.Read_And_Remove(out, 4), 4);
  EXPECT_EQ(std::string(out, 4), "ABCD");
  EXPECT_EQ(r.Write("12345", 5), 5);  // 2 at the end of the ring, 3 at its start
  EXPECT_EQ(r.Read(out, 7), 7);
  EXPECT_EQ(std::string(out, 7), "EF12345");
  // The offset counts from the oldest held byte, not from the start of the storage. The content is
  // "EF12345", so offset 1 gives "F123", which itself runs over the wrap.
  EXPECT_EQ(r.ReadDataOffset(1, out, 4), 4);
  EXPECT_EQ(std::string(out, 4), "F123");
  // A positive argument limits the number of bytes, 0 means all of them, and a negative one gives
  // an empty result.
  EXPECT_EQ(bytes_of(r.AsBytes(3)), "EF1");
  EXPECT_TRUE(r.AsBytes(-1).empty());
  r.Delete(3);
  EXPECT_EQ(bytes_of(r.AsBytes(0)), "2345");
  // Asking for 100 is fine with a 16-byte array only because the copy stops at the 4 bytes held.
  EXPECT_EQ(r.Read_And_Remove(out, 100), 4);
  EXPECT_TRUE(r.IsEmpty());
  // Emptied: the next write starts at the front again and may fill the whole ring.
  EXPECT_EQ(r.Write("abcdefgh", 8), 8);
  EXPECT_EQ(bytes_of(r.AsBytes(0)), "abcdefgh");
}

TEST(Ring, ReadDataOffsetRefusals) {
  TYQ_Ring_mem_buf r(4);
  r.Write("abc", 3);
  char out[4];
  EXPECT_EQ(r.ReadDataOffset(-1, out, 4), 0);
  EXPECT_EQ(r.ReadDataOffset(0, nullptr, 4), 0);
  EXPECT_EQ(r.ReadDataOffset(0, out, 0), 0);
  // Offset 3 equals the length, so nothing is left to read, while offset 2 below still yields the
  // one last byte.
  EXPECT_EQ(r.ReadDataOffset(3, out, 4), 0);
  EXPECT_EQ(r.ReadDataOffset(2, out, 4), 1);
}

TEST(Ring, CreateRefusesSizesBelowOne) {
  for (int32_t bad : {0, -5}) {
    // Caught by hand because the message is checked too: it must carry the rejected size.
    try {
      TYQ_Ring_mem_buf r(bad);
      FAIL() << "no error for " << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                "TYQ_Ring_mem_buf capacity must be positive: " + std::to_string(bad));
    }
  }
}

// Every rotation of the content in the ring, every start: Pos agrees with a plain search,
// including the tags that straddle the wrap.
TEST(Ring, PosFindsTagsAcrossTheWrap) {
  const std::string data = "ab\r\n\r\nxy\r\n\r";
  const int32_t cap = 12;
  for (int32_t rot = 0; rot < cap; ++rot) {
    TYQ_Ring_mem_buf r(cap);
    if (rot) {
      std::string pad(rot, '.');
      r.Write(pad.data(), rot);
      r.Delete(rot);
    }
    ASSERT_EQ(r.Write(data.data(), static_cast<int32_t>(data.size())),
              static_cast<int32_t>(data.size()));
    // "\r\n\r\n" occurs once, at 2. From start 3 on, only the unfinished "\r\n\r" at the end
    // remains, which must not count as a match.
    for (const std::string tag : {"\r\n\r\n", "\r\n", "b\r", "y\r\n\r", "ab", "zz", ""}) {
      for (int32_t start = -1; start <= static_cast<int32_t>(data.size()); ++start) {
        SCOPED_TRACE("rot " + std::to_string(rot) + " start " + std::to_string(start) +
                     " tag " + tag);
        // A start of -1 is raised to 0. The empty tag needs its own case because std::string::find
        // would report a match for it, while Pos must return -1.
        size_t want = tag.empty() ? std::string::npos : data.find(tag, std::max(start, 0));
        EXPECT_EQ(r.Pos(tag, start), want == std::string::npos ? -1 : static_cast<int32_t>(want));
      }
    }
  }
}

// The fixed seed repeats the same steps on each run with the same library. The deque holds what
// the ring should hold, oldest byte first.
TEST(Ring, BehavesLikeADeque) {
  std::mt19937 rng(777);
  for (int round = 0; round < 30; ++round) {
    const auto cap = static_cast<int32_t>(1 + rng() % 300);
    TYQ_Ring_mem_buf r(cap);
    std::deque<uint8_t> m;
    for (int step = 0; step < 500; ++step) {
      // Reaches up to 19 above the capacity, so writes, reads and deletes that ask for too much
      // come up as well.
      const auto k = static_cast<int32_t>(rng() % (cap + 20));
      switch (rng() % 5) {
        case 0:
        case 1: {
          std::vector<uint8_t> d(k);
          for (auto& b : d) b = static_cast<uint8_t>(rng());
          const int32_t took = r.WriteBytes(d);
          ASSERT_EQ(took, std::min<int32_t>(k, cap - static_cast<int32_t>(m.size())));
          // Only the accepted front part of d enters the model; the rest was refused by the ring.
          m.insert(m.end(), d.begin(), d.begin() + took);
          break;
        }
        case 2: {
          // One byte larger than needed, so that data() is a real address even when k is 0.
          std::vector<uint8_t> out(k + 1);
          const int32_t n = r.Read_And_Remove(out.data(), k);
          ASSERT_EQ(n, std::min<int32_t>(k, static_cast<int32_t>(m.size())));
          ASSERT_TRUE(std::equal(out.begin(), out.begin() + n, m.begin()));
          m.erase(m.begin(), m.begin() + n);
          break;
        }
        case 3:
          r.Delete(k);
          m.erase(m.begin(), m.begin() + std::min<size_t>(k, m.size()));
          break;
        case 4: {
          // A tag needs two bytes. With one byte held the modulo below would divide by zero, and
          // with none the unsigned size would wrap.
          if (m.size() < 2) break;
          const size_t at = rng() % (m.size() - 1);
          const std::string tag{static_cast<char>(m[at]), static_cast<char>(m[at + 1])};
          const std::string mm(m.begin(), m.end());
          // The tag is taken from the content, so a match exists, but perhaps earlier than at; the
          // model is therefore searched as well.
          EXPECT_EQ(r.Pos(tag, 0), static_cast<int32_t>(mm.find(tag)));
          break;
        }
      }
      // Compared after every step, so a mismatch stops the test at the operation that caused it.
      ASSERT_EQ(r.DataLength(), static_cast<int32_t>(m.size()));
    }
    EXPECT_EQ(r.AsBytes(0), std::vector<uint8_t>(m.begin(), m.end()));
  }
}

// --- stack writer ------------------------------------------------------------------------

TEST(StackBuf, NeverReachesTheCapacity) {
  char mem[10];
  TYQ_Stack_Buf b;
  b.Init(mem, 10);
  EXPECT_TRUE(b.Append("12345", 5));
  EXPECT_TRUE(b.AppendStr("6789"));
  EXPECT_EQ(b.Length(), 9);
  EXPECT_FALSE(b.Append("0", 1));  // would reach 10
  EXPECT_EQ(b.asString().str(), "123456789");
  // Appending nothing counts as a failure, even where there is room.
  EXPECT_FALSE(b.AppendStr(""));
  EXPECT_FALSE(b.Append("x", 0));
  // Cut removes from the back: 9 - 4 leaves the first 5 characters. Cutting more than is held, as
  // further down, leaves 0.
  b.Cut(4);
  EXPECT_EQ(b.asString().str(), "12345");
  const uint8_t crlf[] = {'\r', '\n'};
  EXPECT_TRUE(b.AppendBytes(crlf));
  EXPECT_EQ(std::string(b.Data().data(), b.Data().size()), "12345\r\n");
  b.Cut(-3);  // never grows the content
  EXPECT_EQ(b.Length(), 7);
  b.Cut(100);
  EXPECT_EQ(b.Length(), 0);
  b.AppendStr("z");
  b.Clear();
  EXPECT_EQ(b.Length(), 0);
}

TEST(StackBuf, AppendStrsReportsAnyFailure) {
  struct Case {
    const char *s1, *s2, *s3;
    bool want;
    const char* content;
  };
  // The buffer below has 8 bytes and so takes at most 7 characters. In the fourth case "ab" and
  // "cdefgh" would make 8, so the second text is left out whole, yet "i" is still appended. An
  // empty second text does not count as a failure.
  const Case cases[] = {
      {"ab", "cd", "ef", true, "abcdef"},
      {"ab", "", "ef", true, "abef"},
      {"", "cd", "ef", false, "cdef"},      // an empty first text fails, the rest go in
      {"ab", "cdefgh", "i", false, "abi"},  // the second does not fit
      {"ab", "cd", "efghij", false, "abcd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.s1) + "|" + c.s2 + "|" + c.s3);
    char mem[8];
    TYQ_Stack_Buf b;
    b.Init(mem, 8);
    EXPECT_EQ(b.AppendStrs(c.s1, c.s2, c.s3), c.want);
    EXPECT_EQ(b.asString().str(), c.content);
  }
}

// --- stream pool -------------------------------------------------------------------------

TEST(StreamPool, RecyclesEmptiedStreamsUpToItsSize) {
  TMem_Stream_Pool pool;
  EXPECT_EQ(pool.Pool_Size.load(), 100);
  auto s = pool.Pop(64);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->SpaceSize(), 64);
  s->WriteString("leftover");
  // Keeps the address before ownership moves into the pool, to recognise the same stream when it
  // comes back.
  Tfifo_Mem_stream* raw = s.get();
  pool.Push(std::move(s));
  EXPECT_EQ(pool.Length(), 1);
  auto again = pool.Pop(64);
  EXPECT_EQ(again.get(), raw);
  EXPECT_EQ(again->DataLength(), 0);

  pool.Pool_Size = 2;
  // The pool is empty here, since its only stream is held by again; of the five pushed, three
  // stay.
  for (int i = 0; i < 5; ++i) pool.Push(std::make_unique<Tfifo_Mem_stream>(8));
  EXPECT_EQ(pool.Length(), 3);  // at most Pool_Size + 1
  pool.Push(nullptr);
  EXPECT_EQ(pool.Length(), 3);

  pool.Active = false;
  // Three streams are still stored, but an inactive pool hands out none, so callers must expect
  // null.
  EXPECT_EQ(pool.Pop(8), nullptr);
}

TEST(StreamPool, TheProcessPoolExistsBetweenStartAndShutdown) {
  ASSERT_NE(mem_stream_pool(), nullptr);
  EXPECT_TRUE(mem_stream_pool()->Active);
}

// --- the small classes -------------------------------------------------------------------

TEST(FifoDataList, WholeMessagesInOrder) {
  TFifo_Mem_Data_List l(0);
  l.Add_Data("hello", 5);
  // Neither an empty message nor a null pointer is queued: the message that follows "hello" is
  // "ab".
  l.Add_Data("x", 0);
  l.Add_Data(nullptr, 3);
  l.Add_Data("ab", 2);
  EXPECT_EQ(l.Query_FirstData_Len(), 5);
  char out[8];
  EXPECT_EQ(l.Get_Data(out, 4), -1);  // too small: the message stays
  EXPECT_EQ(l.Get_Data(out, 8), 5);
  EXPECT_EQ(std::string(out, 5), "hello");
  EXPECT_EQ(l.Get_Data(out, 8), 2);
  EXPECT_EQ(std::string(out, 2), "ab");
  // 0 means that no message is waiting, as opposed to -1 for a message that does not fit.
  EXPECT_EQ(l.Get_Data(out, 8), 0);
  EXPECT_EQ(l.Query_FirstData_Len(), 0);
  l.Add_Data("zz", 2);
  l.Reset();
  EXPECT_EQ(l.Query_FirstData_Len(), 0);
  EXPECT_EQ(l.buf.DataLength(), 0);
}

TEST(MemBlockList, PopsListedBlocksThenMakesNewOnes) {
  int made = 0, freed = 0;
  {
    // The list lives in an inner scope so that its destructor has run before the counts are
    // checked. The counters are captured by reference and must outlive it.
    Tmem_block_list l;
    l.CreateNew = [&] { ++made; return std::malloc(16); };
    l.FreeIt = [&](void* p) { ++freed; std::free(p); };
    void* a = l.Pop();
    EXPECT_EQ(made, 1);
    l.Push(a);
    EXPECT_EQ(l.Pop(), a);
    l.Push(a);
    l.Push(l.Pop());
    // A block that did not come from CreateNew is taken over as well. The list then holds two
    // blocks, hence one made but two freed.
    l.Push(std::malloc(16));
  }
  EXPECT_EQ(made, 1);
  EXPECT_EQ(freed, 2);
  Tmem_block_list d;  // the defaults: 4,096-byte blocks, freed with the list
  void* p = d.Pop();
  ASSERT_NE(p, nullptr);
  // Writes the whole block, so that a block shorter than the stated size can show up under a
  // memory checker.
  std::memset(p, 0, Tmem_block_list::kDefaultBlockSize);
  d.Push(p);
}

TEST(BlockDataStream, FramesWithMagicAndLength) {
  TBlock_Data_Stream s;
  ASSERT_TRUE(s.WriteBlock("abc", 3));
  // An empty block still gets its 8-byte head, so the reader can tell it from no block at all.
  ASSERT_TRUE(s.WriteBlock("", 0));
  const uint8_t want[] = {0x91, 0x78, 0x79, 0x00, 3, 0, 0, 0, 'a', 'b', 'c',
                          0x91, 0x78, 0x79, 0x00, 0, 0, 0, 0};
  EXPECT_EQ(s.AsBytes(), std::vector<uint8_t>(std::begin(want), std::end(want)));
  {
    auto h = s.Hold();
    const uint8_t* d = nullptr;
    int32_t n = 0;
    // The result is the whole frame, 8 bytes of head plus 3 of data, while n covers the data only.
    // This form does not consume: the read into buf below gets "abc" again.
    EXPECT_EQ(s.ReadBlock(h, d, n), 11);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d), n), "abc");
  }
  std::vector<uint8_t> buf;
  EXPECT_TRUE(s.ReadBlock(buf));
  EXPECT_EQ(bytes_of(buf), "abc");
  EXPECT_TRUE(s.ReadBlock(buf));
  EXPECT_TRUE(buf.empty());
  EXPECT_EQ(s.DataLength(), 0);
  EXPECT_FALSE(s.ReadBlock(buf));
}

TEST(BlockDataStream, IncompleteAndBadHeads) {
  TBlock_Data_Stream s;
  const uint8_t head[] = {0x91, 0x78, 0x79, 0x00, 10, 0, 0, 0, 'x'};
  s.WriteBytes(head);
  std::vector<uint8_t> buf;
  EXPECT_FALSE(s.ReadBlock(buf));  // announces 10, holds 1: wait for the rest
  EXPECT_EQ(s.DataLength(), 9);
  // 9 bytes held plus these 9 make 18, exactly the head of 8 and the announced 10.
  s.WriteString("123456789");
  EXPECT_TRUE(s.ReadBlock(buf));
  EXPECT_EQ(bytes_of(buf), "x123456789");

  const uint8_t bad[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  s.WriteBytes(bad);
  auto h = s.Hold();
  const uint8_t* d = nullptr;
  int32_t n = 0;
  // A wrong magic is an error, not a reason to wait, and the content is dropped with it.
  EXPECT_EQ(s.ReadBlock(h, d, n), -1);
  EXPECT_EQ(s.DataLength(), 0);
  // The magic is right, but the length reads as -1 in a signed 32-bit integer and must be refused.
  const uint8_t negative[] = {0x91, 0x78, 0x79, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
  s.WriteBytes(negative);
  EXPECT_EQ(s.ReadBlock(h, d, n), -1);
}

TEST(SmallStreams, StringBufferAndInStack) {
  TStringBuffer sb;
  EXPECT_EQ(sb.AppendString("abc", 3), 3);
  EXPECT_EQ(sb.asString().str(), "abc");
  char stack[64];
  TYQ_Data_Stream_In_Stack st(stack, sizeof stack);
  // The array passed in does not count as capacity; the write below works all the same.
  EXPECT_EQ(st.SpaceSize(), 0);
  st.WriteString("q");
  EXPECT_EQ(st.asString().str(), "q");
}

TEST(DataBlock, CopyAndResize) {
  TData_Block b;
  EXPECT_EQ(b.DataP(), nullptr);
  b.CopyData("hello", 5);
  EXPECT_EQ(b.Datalen, 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.DataP()), 5), "hello");
  b.CopyData(b.DataP(), 3);  // the buffer itself: length only
  EXPECT_EQ(b.Datalen, 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.DataP()), 3), "hel");
  b.CopyData("hello", 5);
  b.CopyData(b.DataP() + 1, 4);  // overlapping source inside the buffer
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.DataP()), 4), "ello");
  b.CopyData("0123456789", 10);
  EXPECT_EQ(b.DataBuf.size(), 10u);
  // Shrinking the buffer also cuts the length from 10 to 2, so that it never points past the end.
  b.SetBufSize(2);
  EXPECT_EQ(b.DataBuf.size(), 2u);
  EXPECT_EQ(b.Datalen, 2);
}

TEST(BitStream, BitsAndExpGolombCodes) {
  // 1 | 010 | 011 | 00100 | 00101 | 0001000, then padding: codes 0, 1, 2, 3, 4, 7.
  const std::string bits = "1" "010" "011" "00100" "00101" "0001000";
  // The 24 bits fill 3 bytes; one zero byte follows as padding.
  std::vector<uint8_t> bytes((bits.size() + 7) / 8 + 1, 0);
  // Bits are packed from the highest down: the first eight, 10100110, become 0xA6.
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits[i] == '1') bytes[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  TBitStream b;
  b.init_Data(bytes.data(), static_cast<uint32_t>(bytes.size()));
  // A code with n leading zeros is worth the binary number after them minus 1: 00101 has two
  // zeros, then 101, so 5 - 1 = 4.
  for (uint32_t want : {0u, 1u, 2u, 3u, 4u, 7u}) EXPECT_EQ(b.Read_UE(), want);
  EXPECT_EQ(b.bitPos, bits.size());

  b.init_Data(bytes.data(), static_cast<uint32_t>(bytes.size()));
  b.skip_bits(1);
  // Signed codes alternate around zero: 1, 2, 3, 4 become 1, -1, 2, -2. The skipped bit was code
  // 0.
  for (int32_t want : {1, -1, 2, -2}) EXPECT_EQ(b.Read_se(), want);

  const uint8_t raw[] = {0xA5, 0x0F, 0xF0, 0x12, 0x34};
  b.init_Data(raw, 5);
  EXPECT_EQ(b.Read_Bits(4), 0xAu);
  EXPECT_EQ(b.Read_Bits(32), 0x50FF0123u);  // does not start on a byte
  // Counts of 0 and 33 return 0 and do not move: the stream stays at bit 36, which is byte 4.
  EXPECT_EQ(b.Read_Bits(0), 0u);
  EXPECT_EQ(b.Read_Bits(33), 0u);
  EXPECT_EQ(b.position(), 4u);
  EXPECT_EQ(b.Read_Bits(8), 0x40u);  // 4 bits left, the rest reads as zero
  EXPECT_TRUE(b.is_End());
  b.set_position(1);
  EXPECT_EQ(b.Read_Bits(8), 0x0Fu);
}

}  // namespace
}  // namespace qelt
