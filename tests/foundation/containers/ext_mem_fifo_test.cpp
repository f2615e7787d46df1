#include "foundation/containers/ext_mem_fifo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace qelt {
namespace ext_mem_fifo_test {

// The content, read under the lock; the length read without it must agree.
std::string content(Tfifo_Mem_stream& s) {
  std::string c = s.asString().str();
  EXPECT_EQ(s.DataLength(), static_cast<int32_t>(c.size()));
  return c;
}

void put(Tfifo_Mem_stream& s, std::string_view v) {
  ASSERT_EQ(s.Write(v.data(), static_cast<int32_t>(v.size())), static_cast<int32_t>(v.size()));
}

// A plain positioned memory stream, standing in for the other stream kinds.
class VecStream : public TStream {
 public:
  explicit VecStream(std::string d = {}) : data(std::move(d)) {}
  int32_t Read(void* b, int32_t n) override {
    const auto k = static_cast<int32_t>(std::min<size_t>(n, data.size() - pos));
    std::memcpy(b, data.data() + pos, k);
    pos += k;
    return k;
  }
  int32_t Write(const void* b, int32_t n) override {
    data.replace(pos, std::min<size_t>(n, data.size() - pos), static_cast<const char*>(b), n);
    pos += n;
    return n;
  }
  int64_t Seek(int64_t off, TSeekOrigin o) override {
    if (o == TSeekOrigin::soBeginning) pos = off;
    if (o == TSeekOrigin::soCurrent) pos += off;
    if (o == TSeekOrigin::soEnd) pos = data.size() + off;
    return pos;
  }
  int64_t Size() override { return static_cast<int64_t>(data.size()); }
  std::string data;
  size_t pos = 0;
};

// --- growth and compaction -------------------------------------------------------------

TEST(Fifo, CapacityAndCompaction) {
  struct Case {
    const char* what;
    int32_t cap;
    int32_t write1, del, write2;
    int32_t want_cap, want_read_pos;
  };
  const Case cases[] = {
      {"first write into an empty buffer grows to n + slack", 0, 100, 0, 0, 100 + 8192, 0},
      {"fits behind the content: nothing moves", 100, 10, 4, 3, 100, 4},
      {"does not fit behind but fits: compacts in place", 10, 10, 4, 3, 10, 0},
      {"does not fit at all: grows to held + new + slack", 10, 10, 4, 5, 6 + 5 + 8192, 0},
      {"draining completely resets to offset 0", 50, 20, 20, 7, 50, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tfifo_Mem_stream s(c.cap);
    std::string model;
    for (int32_t i = 0; i < c.write1; ++i) model += static_cast<char>('a' + i % 26);
    put(s, model);
    s.Delete(c.del);
    model.erase(0, c.del);
    std::string more(c.write2, 'Z');
    if (c.write2) put(s, more);
    model += more;
    EXPECT_EQ(s.SpaceSize(), c.want_cap);
    EXPECT_EQ(s.Read_pos(), c.want_read_pos);
    EXPECT_EQ(s.write_pos(), s.Read_pos() + s.DataLength());
    EXPECT_EQ(content(s), model);
  }
}

// A long queue built from small appends: the buffer must grow by a factor, not by a fixed
// step, or every few appends copy the whole content again. The copies are counted from the
// outside: an append that changes the capacity moved what was held before it.
TEST(Fifo, LongQueueGrowsGeometrically) {
  Tfifo_Mem_stream s(0);
  const std::string piece(100, 'q');
  int growths = 0;
  int64_t copied = 0;
  for (int i = 0; i < 10000; ++i) {
    const int32_t cap = s.SpaceSize(), held = s.DataLength();
    put(s, piece);
    if (s.SpaceSize() != cap) {
      ++growths;
      copied += held;
    }
  }
  ASSERT_EQ(s.DataLength(), 1000000);
  // Doubling from 8,292 bytes reaches 1 MB in 7 steps and copies about as much as it
  // holds; a fixed 8 KiB step takes about 120 and copies some 60 MB.
  EXPECT_LE(growths, 10);
  EXPECT_LE(copied, 2000000);
  EXPECT_EQ(s.Pos("x"), -1);
  // Emptied, the large buffer is still given back.
  s.Delete(s.DataLength());
  EXPECT_EQ(s.SpaceSize(), Tfifo_Mem_stream::kCompactTo);
}

TEST(Fifo, EmptyingGivesBackLargeBuffersOnlyAboveTheThreshold) {
  struct Case {
    int32_t cap;
    bool auto_compact;
    int32_t want_cap;
  };
  const Case cases[] = {{600000, true, 32768}, {512000, true, 512000}, {600000, false, 600000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cap);
    Tfifo_Mem_stream s(c.cap);
    s.auto_compact_space = c.auto_compact;
    put(s, "0123456789");
    s.Delete(1000);  // more than held
    EXPECT_EQ(s.DataLength(), 0);
    EXPECT_EQ(s.SpaceSize(), c.want_cap);
  }
}

TEST(Fifo, ReadPeeksAndReadAndRemoveConsumes) {
  Tfifo_Mem_stream s(16);
  put(s, "0123456789");
  char buf[100];
  EXPECT_EQ(s.Read(buf, 100), 10);
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  EXPECT_EQ(s.DataLength(), 10);
  EXPECT_EQ(s.Read_And_Remove(buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "0123");
  EXPECT_EQ(content(s), "456789");
  EXPECT_EQ(s.Read_And_Remove(buf, 0), 0);
  EXPECT_EQ(s.Write(buf, 0), 0);
  EXPECT_EQ(s.Write(buf, -5), 0);
  s.Delete(0);
  s.Delete(-3);
  EXPECT_EQ(content(s), "456789");
}

// Sizes that do not fit the signed 32-bit lengths are refused before any allocation, and
// the content is left as it was.
TEST(Fifo, SizesNearTwoGiBAreRefused) {
  Tfifo_Mem_stream s(32);
  put(s, "keep");
  const char dummy[1] = {0};
  EXPECT_EQ(s.Write(dummy, std::numeric_limits<int32_t>::max() - 4000), -1);
  EXPECT_EQ(s.Write(dummy, std::numeric_limits<int32_t>::max()), -1);
  EXPECT_FALSE(s.SetSize(std::numeric_limits<int32_t>::max()));
  EXPECT_FALSE(s.SetSize(int64_t{1} << 33));
  EXPECT_FALSE(s.SetSize(-1));
  EXPECT_EQ(content(s), "keep");
  EXPECT_EQ(s.SpaceSize(), 32);
}

// Growing the size must hand out zero bytes, not whatever the buffer held before.
TEST(Fifo, SetSizeShrinksAtTheBackAndGrowsWithZeros) {
  Tfifo_Mem_stream s(16);
  put(s, "ABCDEFGH");
  EXPECT_TRUE(s.SetSize(2));
  EXPECT_EQ(content(s), "AB");
  EXPECT_TRUE(s.SetSize(6));
  EXPECT_EQ(content(s), std::string("AB\0\0\0\0", 6));
  EXPECT_EQ(s.Size(), 6);
  // Growth that needs a new buffer is zeroed as well.
  EXPECT_TRUE(s.SetSize(40000));
  auto b = s.AsBytes();
  ASSERT_EQ(b.size(), 40000u);
  EXPECT_EQ(std::count(b.begin() + 2, b.end(), 0), 40000 - 2);
  EXPECT_EQ(s.Seek(100, TSeekOrigin::soBeginning), 0);
  EXPECT_EQ(s.Position(), 0);
}

// --- searching and cutting ---------------------------------------------------------------

TEST(Fifo, PosCases) {
  struct Case {
    std::string data, tag;
    int32_t start, want;
  };
  const Case cases[] = {
      {"abc", "\r\n\r\n", 0, -1},           // shorter than the tag: not searched
      {"ab\r\n\r\ncd", "\r\n\r\n", 0, 2},   //
      {"ab\r\n\r\ncd", "\r\n\r\n", 3, -1},  // starts after the only occurrence
      {"xAxA", "A", 2, 3},                  // offset counts from the front, not from start
      {"abcABC", "abc", 1, -1},             // case-sensitive
      {"abc", "", 0, -1},                   // empty tag
      {"abc", "a", -5, 0},                  // a negative start counts as 0
      {std::string("a\0b", 3), std::string("\0b", 2), 0, 1},
      {"a\r\n\r\r\n\r\n", "\r\n\r\n", 0, 4},  // a near miss just before the tag
      {"xxABCDEFGHIJKLMNOPQRSTxABCDEFGHIJKLMNOPQRSTUz", "ABCDEFGHIJKLMNOPQRSTU", 0, 23},
      {"xxABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOPQRSTU", 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data + "|" + c.tag);
    Tfifo_Mem_stream s(4);
    if (!c.data.empty()) put(s, c.data);
    EXPECT_EQ(s.Pos(c.tag, c.start), c.want);
  }
  Tfifo_Mem_stream s;
  put(s, "a--b--c");
  EXPECT_EQ(s.lastPos("--"), 4);
  EXPECT_EQ(s.lastPos("x"), -1);
}

TEST(Fifo, FscAndFscExists) {
  struct Case {
    std::string data, tag;
    int32_t start;
    bool exists;  // fsc_Exists instead of fsc
    std::string want, left;
  };
  const Case cases[] = {
      {"abc\r\ndef", "\r\n", 0, true, "abc", "def"},
      {"abc\r\ndef", "\r\n", 0, false, "abc", "def"},
      {"abc", "\r\n", 0, true, "", "abc"},          // no tag: nothing consumed
      {"abc", "\r\n", 0, false, "abc", ""},         // no tag: all of it, emptied
      {"\r\nxyz", "\r\n", 0, true, "", "xyz"},      // tag at the front: empty text, tag gone
      {"a\r\nb\r\nc", "\r\n", 2, true, "a\r\nb", "c"},  // text counts from the front
      {"ab", "\r\n\r\n", 0, false, "", "ab"},       // shorter than the tag: unchanged
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\nbody", "\r\n\r\n", 0, true,
       "GET / HTTP/1.1\r\nHost: x", "body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data + "|" + std::to_string(c.exists));
    Tfifo_Mem_stream s;
    put(s, c.data);
    ByteString got = c.exists ? s.fsc_Exists(c.tag, c.start) : s.fsc(c.tag, c.start);
    EXPECT_EQ(got.str(), c.want);
    EXPECT_EQ(content(s), c.left);
  }
}

TEST(Fifo, AsStringLengths) {
  Tfifo_Mem_stream s;
  put(s, "hello");
  EXPECT_EQ(s.asString(0).str(), "hello");
  EXPECT_EQ(s.asString(3).str(), "hel");
  EXPECT_EQ(s.asString(99).str(), "hello");
  EXPECT_EQ(s.AsBytes(2), (std::vector<uint8_t>{'h', 'e'}));
  EXPECT_EQ(s.DataLength(), 5);
}

// --- typed values: bytes checked against hand-written little- and big-endian forms ----

TEST(Fifo, TypedWritesProduceTheseBytes) {
  Tfifo_Mem_stream s;
  s.WriteInteger(1);
  s.WriteInteger(-2);
  s.WriteInt64(0x0102030405060708LL);
  s.WriteDouble(1.0);
  s.WriteDouble(-2.5);
  const uint8_t ff_aa[] = {0xFF, 0xAA};
  s.WriteBytes(ff_aa);
  s.WriteString("x", "", "yz");
  const uint8_t want[] = {0x01, 0x00, 0x00, 0x00,  // 1
                          0xFE, 0xFF, 0xFF, 0xFF,  // -2
                          0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
                          0x3F, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 1.0, BE
                          0xC0, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // -2.5, BE
                          0xFF, 0xAA, 'x', 'y', 'z'};
  EXPECT_EQ(s.AsBytes(), std::vector<uint8_t>(std::begin(want), std::end(want)));
}

TEST(Fifo, TypedReadsLookWithoutConsuming) {
  Tfifo_Mem_stream s;
  const uint8_t b[] = {0xFF, 0xAA, 0x00, 0x80, 0x01, 0x02, 0x03, 0x04};
  s.WriteBytes(b);
  EXPECT_EQ(s.ReadInt16(), 0xAAFF);
  EXPECT_EQ(s.ReadInteger(), static_cast<int32_t>(0x8000AAFFu));
  EXPECT_EQ(s.Readint64(), 0x04030201'8000AAFFLL);
  EXPECT_EQ(s.DataLength(), 8);

  Tfifo_Mem_stream t;
  const uint8_t str[] = {3, 0, 0, 0, 'a', 'b', 'c', 'd'};
  t.WriteBytes(str);
  EXPECT_EQ(t.ReadString_Ex().str(), "abc");
  EXPECT_EQ(t.DataLength(), 8);
  Tfifo_Mem_stream z;
  z.WriteInteger(-7);
  EXPECT_EQ(z.ReadString_Ex().str(), "");

  char dst[8] = {};
  EXPECT_EQ(s.ReadDataOffset(6, dst, 8), 2);
  EXPECT_EQ(dst[0], 0x03);
  EXPECT_EQ(s.ReadDataOffset(-3, dst, 2), 2);
  EXPECT_EQ(static_cast<uint8_t>(dst[0]), 0xFF);
  EXPECT_LE(s.ReadDataOffset(9, dst, 8), 0);
}

// Too little content: the read raises the stream's error and never looks past the content.
TEST(Fifo, ShortTypedReadsRaise) {
  struct Case {
    std::vector<uint8_t> data;
    int which;  // 0 int32, 1 int64, 2 int16, 3 string, 4 last int32, 5 last word, 6 last byte
  };
  const Case cases[] = {
      {{1, 2, 3}, 0},
      {{1, 2, 3, 4, 5, 6, 7}, 1},
      {{1}, 2},
      {{1, 2, 3}, 3},
      {{5, 0, 0, 0, 'a', 'b', 'c', 'd'}, 3},          // announces 5, holds 4
      {{0xFF, 0xFF, 0xFF, 0x7F, 'a'}, 3},             // announces 2 GiB - 1
      {{1, 2, 3}, 4},
      {{1}, 5},
      {{}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.which);
    // Consumed space in front of the content, so reading past it would still be in bounds
    // of the allocation and only a checked read notices.
    Tfifo_Mem_stream s(64);
    put(s, std::string(20, 'q'));
    s.Delete(10);
    s.Delete(10);
    s.WriteBytes(c.data);
    auto h = s.Hold();
    switch (c.which) {
      case 0: EXPECT_THROW(s.ReadInteger(), EStreamError); break;
      case 1: EXPECT_THROW(s.Readint64(), EStreamError); break;
      case 2: EXPECT_THROW(s.ReadInt16(), EStreamError); break;
      case 3: EXPECT_THROW(s.ReadString_Ex(), EStreamError); break;
      case 4: EXPECT_THROW(h.lastInteger(), EStreamError); break;
      case 5: EXPECT_THROW(h.lastWord(), EStreamError); break;
      case 6: EXPECT_THROW(h.lastByte(), EStreamError); break;
    }
    EXPECT_EQ(s.DataLength(), static_cast<int32_t>(c.data.size()));
  }
}

TEST(Fifo, HeldAccessors) {
  Tfifo_Mem_stream s(8);
  put(s, "xxGET / HTTP/1.1\r\n\r\n");
  s.Delete(2);
  auto h = s.Hold();
  EXPECT_EQ(h.lastInteger(), 0x0A0D0A0D);  // how header readers test for a complete head
  EXPECT_EQ(h.lastWord(), 0x0A0D);
  EXPECT_EQ(h.lastByte(), '\n');
  ASSERT_NE(h.DataPointer(0), nullptr);
  EXPECT_EQ(*h.DataPointer(0), 'G');
  EXPECT_EQ(*h.DataAsArray(17), '\n');
  EXPECT_EQ(h.DataPointer(18), nullptr);
  EXPECT_EQ(h->DataLength(), 18);
  EXPECT_EQ(DataLength(static_cast<Tfifo_Mem_stream*>(nullptr)), 0);
  Lock(nullptr);
  unLock(nullptr);
}

// A reader filling the free space in place: only what it commits becomes content, behind
// what was there, also when the room had to be made by moving or growing the buffer.
TEST(Fifo, WriteSpaceThenCommitAppendsInPlace) {
  Tfifo_Mem_stream s(16);
  put(s, "0123456789abcd");
  s.Delete(10);  // "abcd" at offset 10 of a 16-byte buffer: room only by moving or growing
  {
    auto h = s.Hold();
    uint8_t* dst = h.WriteSpace(40);
    ASSERT_NE(dst, nullptr);
    std::memcpy(dst, "EFGHIJ", 6);
    h.Commit(6);
    EXPECT_EQ(h.WriteSpace(0), nullptr);
    h.Commit(0);
  }
  EXPECT_EQ(content(s), "abcdEFGHIJ");
  put(s, "!");
  EXPECT_EQ(content(s), "abcdEFGHIJ!");
}

// Whether an append moves much of what is held: only when its room is ahead of content
// longer than what was consumed there.
TEST(Fifo, AppendMovesLittleOnlyWhenTheMoveIsShort) {
  struct Case {
    const char* name;
    int32_t consumed;  // of 16 bytes written into a 32-byte buffer
    int32_t count;
    bool little;
  };
  const Case cases[] = {
      {"fits behind", 10, 16, true},
      {"grows", 4, 24, true},
      {"moves 6 after 10 consumed", 10, 20, true},
      {"moves 8 after 8 consumed", 8, 20, true},
      {"moves 10 after 6 consumed", 6, 20, false},
      {"moves 15 after 1 consumed", 1, 17, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tfifo_Mem_stream s(32);
    put(s, "0123456789abcdef");
    s.Delete(c.consumed);
    auto h = s.Hold();
    EXPECT_EQ(h.AppendMovesLittle(c.count), c.little);
  }
}

// --- moving and copying ------------------------------------------------------------------

TEST(Fifo, MoveToAppendsAndConsumes) {
  Tfifo_Mem_stream a, b;
  put(a, "123");
  put(b, "abc");
  a.MoveTo(b);
  EXPECT_EQ(content(a), "");
  EXPECT_EQ(content(b), "abc123");
  b.MoveTo(b);
  EXPECT_EQ(content(b), "abc123");
}

// Exchanging content keeps each side's bytes whole, wherever they sat in the buffer (a
// consumed front, a grown buffer), and both sides keep working afterwards.
TEST(Fifo, SwapContentExchangesBytesAndBuffers) {
  Tfifo_Mem_stream a(4), b;
  put(a, "0123456789");
  a.Delete(3);  // content no longer at the buffer's start
  put(b, "xyz");
  a.SwapContent(b);
  EXPECT_EQ(content(a), "xyz");
  EXPECT_EQ(content(b), "3456789");
  put(a, "!");
  b.Delete(2);
  put(b, "ab");
  EXPECT_EQ(content(a), "xyz!");
  EXPECT_EQ(content(b), "56789ab");
  a.SwapContent(a);
  EXPECT_EQ(content(a), "xyz!");
  Tfifo_Mem_stream empty;
  b.SwapContent(empty);
  EXPECT_EQ(content(b), "");
  EXPECT_EQ(content(empty), "56789ab");
  put(b, "new");
  EXPECT_EQ(content(b), "new");
}

// Copying a stream into itself appends a copy of its content, even when the append has to
// move or reallocate the buffer the bytes come from.
TEST(Fifo, CopyStreamIntoItself) {
  for (int32_t cap : {0, 7, 12, 100}) {
    SCOPED_TRACE(cap);
    Tfifo_Mem_stream s(cap);
    put(s, "..abcdef");
    s.Delete(2);
    EXPECT_EQ(s.CopyStream(s, -1), 6);
    EXPECT_EQ(content(s), "abcdefabcdef");
    EXPECT_EQ(s.CopyStream(s, 3), 3);
    EXPECT_EQ(content(s), "abcdefabcdefabc");
  }
  // The same through Write with an address inside the buffer.
  Tfifo_Mem_stream s(6);
  put(s, "xyz");
  const uint8_t* p = s.Hold().DataPointer(0);
  EXPECT_EQ(s.Write(p, 3), 3);
  EXPECT_EQ(content(s), "xyzxyz");
}

TEST(Fifo, CopyStreamFromOtherStreams) {
  Tfifo_Mem_stream src;
  put(src, "0123456789");
  Tfifo_Mem_stream dst;
  EXPECT_EQ(dst.CopyStream(src, 4), 4);
  EXPECT_EQ(dst.CopyStream(src, -1), 10);
  EXPECT_EQ(dst.CopyStream(src, 50), 10);
  EXPECT_EQ(content(dst), "0123" "0123456789" "0123456789");
  EXPECT_EQ(src.DataLength(), 10);  // not consumed

  std::string big(20000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  VecStream vs(big);
  vs.pos = 100;
  Tfifo_Mem_stream d2;
  EXPECT_EQ(d2.CopyStream(vs, -1), 19900);  // from the position to the end
  EXPECT_EQ(content(d2), big.substr(100));
  vs.pos = 0;
  Tfifo_Mem_stream d3;
  EXPECT_EQ(d3.CopyStream(vs, 9000), 9000);
  EXPECT_EQ(content(d3), big.substr(0, 9000));
}

TEST(Fifo, WriteStreamCopiesFromThePositionInChunks) {
  std::string big(70000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  VecStream vs(big);
  vs.pos = 5;
  Tfifo_Mem_stream d;
  EXPECT_EQ(d.WriteStream(vs, 1000000), 70000 - 5);
  EXPECT_EQ(content(d), big.substr(5));
  // A FIFO source is not a positioned stream: its bytes must come out once, in order.
  Tfifo_Mem_stream f;
  put(f, big);
  Tfifo_Mem_stream d2;
  EXPECT_EQ(d2.WriteStream(f, 40000), 40000);
  EXPECT_EQ(content(d2), big.substr(0, 40000));
  EXPECT_EQ(d2.WriteDataToSTDOUT(5), 40000);
}

// --- a randomized model test against std::deque -----------------------------------------

TEST(Fifo, BehavesLikeADeque) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; ++round) {
    Tfifo_Mem_stream s(static_cast<int32_t>(rng() % 64));
    std::deque<char> m;
    auto model = [&] { return std::string(m.begin(), m.end()); };
    for (int step = 0; step < 400; ++step) {
      const int op = static_cast<int>(rng() % 9);
      const auto k = static_cast<int32_t>(rng() % 3000);
      switch (op) {
        case 0:
        case 1: {
          std::string d(k, '\0');
          for (auto& ch : d) ch = "ab\r\n"[rng() % 4];
          EXPECT_EQ(s.Write(d.data(), k), k);
          m.insert(m.end(), d.begin(), d.end());
          break;
        }
        case 2:
          s.Delete(k);
          m.erase(m.begin(), m.begin() + std::min<size_t>(k, m.size()));
          break;
        case 3: {
          std::string buf(k, '\0');
          const int32_t n = s.Read_And_Remove(buf.data(), k);
          ASSERT_EQ(n, static_cast<int32_t>(std::min<size_t>(k, m.size())));
          EXPECT_EQ(buf.substr(0, n), model().substr(0, n));
          m.erase(m.begin(), m.begin() + n);
          break;
        }
        case 4: {
          const std::string mm = model();
          const size_t p = mm.find("\r\n\r\n");
          ByteString got = s.fsc_Exists("\r\n\r\n");
          if (p == std::string::npos) {
            EXPECT_TRUE(got.empty());
          } else {
            EXPECT_EQ(got.str(), mm.substr(0, p));
            m.erase(m.begin(), m.begin() + p + 4);
          }
          break;
        }
        case 5: {
          const int32_t start = k % 50;
          const std::string mm = model();
          const size_t p = mm.size() < start + 2u ? std::string::npos : mm.find("ab", start);
          EXPECT_EQ(s.Pos("ab", start), p == std::string::npos ? -1 : static_cast<int32_t>(p));
          break;
        }
        case 6: {
          const int32_t n = k % (static_cast<int32_t>(m.size()) + 100);
          EXPECT_TRUE(s.SetSize(n));
          m.resize(n, '\0');
          break;
        }
        case 7:
          if (rng() % 8 == 0) {
            s.Reset(rng() % 2);
            m.clear();
          }
          break;
        case 8: {
          Tfifo_Mem_stream other;
          s.MoveTo(other);
          EXPECT_EQ(content(other), model());
          other.MoveTo(s);
          break;
        }
      }
      ASSERT_EQ(s.DataLength(), static_cast<int32_t>(m.size()));
      ASSERT_EQ(s.write_pos(), s.Read_pos() + s.DataLength());
      ASSERT_LE(s.write_pos(), s.SpaceSize());
      if (step % 16 == 0) {
        ASSERT_EQ(content(s), model());
      }
    }
    EXPECT_EQ(content(s), model());
  }
}

}  // namespace
}  // namespace qelt
