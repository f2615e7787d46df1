#include "foundation/digest/io_compress_synlz.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace qelt {
namespace io_compress_synlz_test {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes compress(const Bytes& in, int variant = 0) {
  Bytes out(synlz_compress_bound(static_cast<uint32_t>(in.size())));
  int32_t n = variant == 0   ? synlz_compress(in.data(), static_cast<uint32_t>(in.size()), out.data())
              : variant == 1 ? synlz_compress_small(in.data(), static_cast<uint32_t>(in.size()), out.data())
                             : synlz_compress_big(in.data(), static_cast<uint32_t>(in.size()), out.data());
  EXPECT_GT(n, 0);
  EXPECT_LE(n, static_cast<int64_t>(out.size()));
  out.resize(n);
  return out;
}

// Decompresses into a buffer of exactly the announced size, so that AddressSanitizer sees
// any write past it; returns the result code and the output.
std::pair<int32_t, Bytes> decompress(const Bytes& stream) {
  int32_t n = synlz_decompressed_len(stream.data(), static_cast<int32_t>(stream.size()));
  if (n < 0) return {-1, {}};
  // The source too is copied to a buffer of its exact size.
  std::unique_ptr<uint8_t[]> src(new uint8_t[stream.size()]);
  std::copy(stream.begin(), stream.end(), src.get());
  Bytes out(static_cast<size_t>(n));
  int32_t r = synlz_decompress(src.get(), static_cast<int32_t>(stream.size()), out.data(), n);
  return {r, out};
}

std::string text_corpus(size_t n) {
  static const char* words[] = {"the ", "network ", "<div class=\"row\">", "client ", "overlay ",
                                "function(a,b){return a+b;} ", "\r\n", "color: #fff; ", "0123 "};
  std::mt19937 rng(42);
  std::string s;
  while (s.size() < n) s += words[rng() % std::size(words)];
  s.resize(n);
  return s;
}

TEST(SynLZ, GoldenStreams) {
  struct Case {
    const char* what;
    Bytes in;
    Bytes out;  // empty: check size and layout below
  };
  Bytes abc;
  for (int i = 0; i < 200; ++i) abc.insert(abc.end(), {'A', 'B', 'C'});
  const Bytes abc_stream = {0x58, 0x02, 0x38, 0x00, 0x00, 0x00, 0x41, 0x42, 0x43, 0x50,
                            0x67, 0xFF, 0x50, 0x67, 0xFF, 0x50, 0x67, 0x20, 0x43};
  Bytes ten = bytes_of("0123456789");
  Bytes ten_stream = {0x0A, 0x00, 0, 0, 0, 0};
  ten_stream.insert(ten_stream.end(), ten.begin(), ten.end());

  const Case cases[] = {
      {"empty", {}, {0x00, 0x00}},
      {"ten literals", ten, ten_stream},
      {"ABC x 200", abc, abc_stream},
  };
  for (const auto& c : cases) {
    for (int variant = 0; variant < 3; ++variant) {
      EXPECT_EQ(compress(c.in, variant), c.out) << c.what << " variant " << variant;
    }
    auto [r, out] = decompress(c.out);
    EXPECT_EQ(r, static_cast<int32_t>(c.in.size())) << c.what;
    EXPECT_EQ(out, c.in) << c.what;
  }
}

TEST(SynLZ, RunsOfOneOrTwoBytesStayLiteral) {
  // Every slot then holds a position one or two bytes back: too near for a match.
  Bytes same(64, 'x');
  Bytes s = compress(same);
  ASSERT_EQ(s.size(), 78u);  // head, 3 control words (the last empty), 64 literals
  EXPECT_EQ(Bytes(s.begin(), s.begin() + 6), (Bytes{64, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(s.end() - 4, s.end()), (Bytes{0, 0, 0, 0}));
  Bytes pairs;
  for (int i = 0; i < 32; ++i) pairs.insert(pairs.end(), {'a', 'b'});
  EXPECT_EQ(compress(pairs).size(), 78u);
}

TEST(SynLZ, SizeHeads) {
  const std::pair<uint32_t, Bytes> cases[] = {
      {32767, {0xFF, 0x7F}},
      {32768, {0x00, 0x80, 0x01, 0x00}},
      {100000, {0xA0, 0x86, 0x03, 0x00}},  // 100000 = 3 * 32768 + 1696
  };
  for (const auto& [n, head] : cases) {
    Bytes in(n);
    std::mt19937 rng(n);
    for (auto& b : in) b = static_cast<uint8_t>(rng());
    Bytes s = compress(in);
    EXPECT_EQ(Bytes(s.begin(), s.begin() + head.size()), head) << n;
    EXPECT_EQ(synlz_decompressed_len(s.data(), static_cast<int32_t>(s.size())), static_cast<int32_t>(n));
    auto [r, out] = decompress(s);
    EXPECT_EQ(r, static_cast<int32_t>(n));
    EXPECT_EQ(out, in);
  }
}

TEST(SynLZ, RoundTripsAndBothCompressorsAgree) {
  std::mt19937 rng(3);
  const size_t sizes[] = {1, 2, 3, 11, 12, 31, 32, 33, 100, 1000, 16383, 16384, 70000, 300000};
  for (size_t n : sizes) {
    std::string t = text_corpus(n);
    Bytes text(t.begin(), t.end());
    Bytes random(n);
    for (auto& b : random) b = static_cast<uint8_t>(rng() % 7);  // low entropy, many matches
    for (const Bytes* in : {&text, &random}) {
      Bytes s = compress(*in);
      if (n <= 16383 * 4) {
        // The small compressor's table survives between calls; its output must not depend
        // on what ran before, and must equal the clearing compressor's.
        compress(random, 1);
        EXPECT_EQ(compress(*in, 1), s) << n;
        EXPECT_EQ(compress(*in, 2), s) << n;
      }
      auto [r, out] = decompress(s);
      ASSERT_EQ(r, static_cast<int32_t>(n));
      ASSERT_EQ(out, *in) << n;
    }
  }
  // Text compresses: a rough check that matches are taken at all.
  std::string t = text_corpus(100000);
  EXPECT_LT(compress(Bytes(t.begin(), t.end())).size(), 50000u);
}

TEST(SynLZ, SmallCompressorSurvivesGenerationWrap) {
  std::string t = text_corpus(5000);
  Bytes in(t.begin(), t.end());
  Bytes want = compress(in, 2);
  Bytes other(300, 'q');
  for (int i = 0; i < 600; ++i) {
    compress(other, 1);
    if (i % 50 == 0) {
      ASSERT_EQ(compress(in, 1), want) << i;
    }
  }
}

TEST(SynLZ, DamagedStreamsFailInsideTheirBounds) {
  std::string t = text_corpus(3000);
  Bytes in(t.begin(), t.end());
  Bytes s = compress(in);
  // Every cut-short stream fails (its head still announces 3000 bytes).
  for (size_t cut = 0; cut < s.size(); ++cut) {
    Bytes part(s.begin(), s.begin() + cut);
    EXPECT_EQ(decompress(part).first, -1) << cut;
  }
  // A head announcing more than the items produce, or less.
  Bytes more = s;
  more[0] += 1;
  EXPECT_EQ(decompress(more).first, -1);
  Bytes less = s;
  less[0] -= 1;
  EXPECT_EQ(decompress(less).first, -1);
  // A match naming a slot never filled: head 5, control word with bit 0, word slot 1 t 3.
  EXPECT_EQ(decompress(Bytes{5, 0, 1, 0, 0, 0, 0x13, 0x00}).first, -1);
  // Random damage: never out of bounds, and a success gives the announced size.
  std::mt19937 rng(9);
  for (int i = 0; i < 2000; ++i) {
    Bytes bad = s;
    for (int k = 0; k < 1 + i % 4; ++k) bad[2 + rng() % (bad.size() - 2)] ^= static_cast<uint8_t>(1 + rng() % 255);
    auto [r, out] = decompress(bad);
    EXPECT_TRUE(r == -1 || r == 3000) << i;
  }
}

TEST(SynLZ, SlotsFilledByAnEarlierCallReadAsEmpty) {
  // The first stream enters "ABC" at position 0 in the slot of "ABC". The second starts
  // with ten literals of other bytes, then names that slot: it was never filled in this
  // stream, so the stream is damaged, whatever an earlier call left in the slot.
  const uint32_t abc = 'A' | ('B' << 8) | ('C' << 16);
  const uint32_t slot = (abc ^ (abc >> 12)) & 0xFFF;
  Bytes first = compress(bytes_of("ABCdefghijklmnop"));
  ASSERT_EQ(decompress(first).first, 16);
  Bytes second{13, 0, 0x00, 0x04, 0, 0};  // head 13; items 0-9 literals, item 10 a match
  for (char c : std::string("zzzzzzzzzz")) second.push_back(static_cast<uint8_t>(c));
  const uint32_t w = (slot << 4) | 1;  // length 3
  second.push_back(static_cast<uint8_t>(w));
  second.push_back(static_cast<uint8_t>(w >> 8));
  EXPECT_EQ(decompress(second).first, -1);
  // The same two calls many times over still decode the first stream right.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(decompress(second).first, -1);
    ASSERT_EQ(decompress(first).second, bytes_of("ABCdefghijklmnop"));
  }
}

// A group whose items are mostly 3-byte long matches leaves few source bytes for its last
// literal while much output is still to come: a decoder that moves literal runs in wide
// blocks must still stop at the source's end. Hand-built: "ABC", 28 matches of 18 bytes
// from the slot of "ABC", 'X'; then a match of 273 bytes (from position 489, the last
// "ABC" entered) and "YYYYY".
TEST(SynLZ, LongMatchesThenLiteralsAtTheSourceEnd) {
  const uint32_t abc_slot = (0x434241u ^ (0x434241u >> 12)) & 0xFFF;
  const auto word = [&](uint8_t len_byte) {
    return Bytes{uint8_t(abc_slot << 4), uint8_t(abc_slot >> 4), len_byte};
  };
  Bytes s = {0x12, 0x03};  // 786
  uint32_t ctrl = 0;
  for (int i = 3; i < 31; ++i) ctrl |= 1u << i;
  s.insert(s.end(), {uint8_t(ctrl), uint8_t(ctrl >> 8), uint8_t(ctrl >> 16), uint8_t(ctrl >> 24)});
  s.insert(s.end(), {'A', 'B', 'C'});
  for (int i = 0; i < 28; ++i) {
    Bytes w = word(0);
    s.insert(s.end(), w.begin(), w.end());
  }
  s.push_back('X');
  s.insert(s.end(), {1, 0, 0, 0});
  Bytes w = word(255);
  s.insert(s.end(), w.begin(), w.end());
  s.insert(s.end(), {'Y', 'Y', 'Y', 'Y', 'Y'});

  std::string want;
  while (want.size() < 3 + 28 * 18) want += "ABC";
  want += "X";
  for (int j = 0; j < 273; ++j) want.push_back(want[489 + j]);
  want += "YYYYY";
  auto [r, out] = decompress(s);
  ASSERT_EQ(r, 786);
  EXPECT_EQ(std::string(out.begin(), out.end()), want);
}

TEST(SynLZ, CapacityBelowTheHeadIsRefusedWithoutWriting) {
  Bytes in = bytes_of("abcdefghijklmnopqrstuvwxyz");
  Bytes s = compress(in);
  Bytes out(10, 0xEE);
  EXPECT_EQ(synlz_decompress(s.data(), static_cast<int32_t>(s.size()), out.data(), 10), -1);
  EXPECT_EQ(out, Bytes(10, 0xEE));
  EXPECT_EQ(synlz_decompressed_len(s.data(), 1), -1);
  Bytes big_head = {0x00, 0x80};  // announces a 4-byte head but has only 2
  EXPECT_EQ(synlz_decompressed_len(big_head.data(), 2), -1);
}

}  // namespace
}  // namespace qelt
