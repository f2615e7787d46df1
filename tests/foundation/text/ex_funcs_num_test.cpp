/*
 * Checks the number helpers against fixed tables, the standard library's conversions and, for
 * random values, statistics over many draws. The random tests set no seed, so apart from one-value
 * ranges they assert bounds, coverage and loose counts that a fair source practically never
 * misses. Conversion is tested both ways: int_to_text_fast must match std::to_chars, and text from
 * std::to_chars must come back unchanged through text_to_int_fast. The fork test depends on order,
 * since the parent has to draw before it forks.
 */
#include "foundation/text/ex_funcs_num.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>

#include "foundation/system/posix_io.h"

namespace qelt {
namespace ex_funcs_num_test {

TEST(Num, RangeAndClamp) {
  // The bounds may come in either order, and both ends belong to the range.
  EXPECT_TRUE(in_range(5, 10, 1));
  EXPECT_FALSE(in_range(11, 1, 10));
  EXPECT_TRUE(in_range(1, 1, 1));
  EXPECT_FALSE(in_range(0, 1, 10));

  struct Case { int32_t v, b1, b2, want; };
  const Case cases[] = {{15, 10, 1, 10}, {-3, 1, 10, 1}, {5, 1, 10, 5}, {11, 1, 10, 10},
                        {0, 10, 1, 1},   {7, 3, 3, 3}};
  for (const Case& c : cases) {
    // The call changes v in place and returns the same result, so both are checked. For 15 with
    // bounds 10 and 1, both are 10.
    int32_t v = c.v;
    EXPECT_EQ(clamp_int(v, c.b1, c.b2), c.want) << c.v << " " << c.b1 << " " << c.b2;
    EXPECT_EQ(v, c.want);
  }
  int32_t v = 10;
  EXPECT_EQ(dec_int(v, 3), 7);
  EXPECT_EQ(v, 7);
  v = std::numeric_limits<int32_t>::min();
  EXPECT_EQ(dec_int(v, 1), std::numeric_limits<int32_t>::max());  // wraps, no UB
}

TEST(Num, ChoicesAndMembership) {
  EXPECT_EQ(iif_text(true, "a", "b"), "a");
  EXPECT_EQ(iif_text(false, "a", "b"), "b");
  EXPECT_EQ(iif_int(false, 1, INT64_MIN), INT64_MIN);
  EXPECT_EQ(min_int(-1, 2), -1);
  EXPECT_EQ(max_int64(INT64_MIN, 3), 3);
  EXPECT_TRUE(int_eq3(4, 1, 2, 4));
  EXPECT_FALSE(int_eq2(4, 1, 2));
  EXPECT_TRUE(int64_eq2(1LL << 40, 0, 1LL << 40));
  const int32_t list[] = {3, -7, 12};
  EXPECT_TRUE(int_in_array(-7, list));
  EXPECT_TRUE(int_in_list(12, list));
  EXPECT_FALSE(int_in_array(4, list));
  EXPECT_FALSE(int_in_list(0, {}));
}

TEST(Num, LowBitsMask) {
  struct Case { int32_t n; uint32_t want; };
  // Counts below 1 act as 1 and counts above 32 as 32; 24 gives 2^24 - 1 = 16,777,215. Shifting a
  // 32-bit value by 32 is undefined in C++, so full width needs its own handling.
  const Case cases[] = {{-5, 1}, {0, 1}, {1, 1}, {2, 3}, {8, 255}, {24, 16'777'215},
                        {31, 0x7FFFFFFF}, {32, 0xFFFFFFFF}, {40, 0xFFFFFFFF}};
  for (const Case& c : cases) EXPECT_EQ(low_bits_mask(c.n), c.want) << c.n;
}

// Every value must agree with the standard conversion, small table values and large alike.
TEST(Num, IntToTextAgreesWithToChars) {
  const int64_t samples[] = {0, 7, 9, 10, 99, 100, 123, 1000, 9999, 10000, 65535, -1, -5,
                             -100, -9999, INT64_MAX, INT64_MIN, 4'294'967'296};
  for (int64_t v : samples) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    ByteString s = int_to_text_fast(v);
    EXPECT_EQ(s.view(), std::string_view(buf, static_cast<size_t>(r.ptr - buf))) << v;
    EXPECT_EQ(s.code_page(), CP_GBK);
  }
  // This run crosses zero and each step in length from one digit to five.
  for (int64_t v = -200; v <= 10100; ++v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    ASSERT_EQ(int_to_text_fast(v).view(), std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
  }
}

TEST(Num, TextToInt) {
  struct Case { const char* text; int64_t want; };
  // Text that is not wholly a number, or lies outside int64_t, gives 0, so the result alone cannot
  // tell a failure from a real 0. Leading blanks are skipped, a trailing one fails. Hex is read as
  // a magnitude, not as a bit pattern: $8000000000000000 is 2^63, one above INT64_MAX, and gives
  // 0. In ASCII '/' and ':' sit right beside '0' and '9', so they catch a digit test that is off
  // by one.
  const Case cases[] = {
      {"", 0}, {" ", 0}, {"7", 7}, {"a", 0}, {"-", 0},
      {"42", 42}, {" 5", 5}, {"-5", -5}, {"$F", 15}, {"4 ", 0},
      {" 12", 12}, {"1 2", 0}, {"007", 7}, {"-12", -12}, {"abc", 0}, {"$ff", 255},
      {"1234", 1234}, {"$FF", 255}, {"0x10", 16}, {"0X1f", 31}, {"x10", 16}, {"-$10", -16},
      {"+77", 77}, {"0x", 0}, {"12 ", 0},
      {"12345", 12345}, {"  -42", -42}, {"12345678901", 12'345'678'901}, {"-2147483649", -2'147'483'649},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0}, {"$7FFFFFFFFFFFFFFF", INT64_MAX}, {"$8000000000000000", 0},
      {"0x7fffffff", 0x7fffffff}, {"1.5e3", 0}, {"12a45", 0},
      // Long texts go eight digits at a time: a bad byte anywhere in a block must fail it.
      {"12345678", 12345678}, {"1234567:", 0}, {"1234567/", 0}, {":2345678", 0},
      {"123456789012345678", 123456789012345678}, {"12345678901234567x", 0},
      {"00000000000000000042", 42}, {"18446744073709551616", 0}, {"99999999999999999999", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(text_to_int_fast(c.text), c.want) << '"' << c.text << '"';
  // Short texts take the 32-bit conversion: a 32-bit overflow in four characters is not
  // reachable, but the rule still holds for the hex forms.
  EXPECT_EQ(text_to_int_fast("$FFF"), 0xFFF);
}

// Every value's decimal text reads back the way the standard conversion reads it.
TEST(Num, TextToIntAgreesWithFromChars) {
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 20000; ++i) {
    // A xorshift step; the fixed seed repeats the same values on each run, and it must not be
    // zero, which would stay zero.
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // Shifting by 0 to 59 bits keeps the sign and varies the length; a shift of 59 leaves only -16
    // to 15.
    int64_t v = static_cast<int64_t>(x) >> (x % 60);
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
    ASSERT_EQ(text_to_int_fast(text), v) << text;
  }
}

TEST(Num, ByteSwaps) {
  EXPECT_EQ(bswap16(0x1234), 0x3412);
  EXPECT_EQ(bswap16_in(0xABCD), 0xCDAB);
  EXPECT_EQ(bswap32(0x01020304u), 0x04030201u);
  EXPECT_EQ(bswap32_in(0xC0A80001u), 0x0100A8C0u);
  EXPECT_EQ(bswap64(0x0102030405060708ull), 0x0807060504030201ull);
}

TEST(Num, RandIntStaysWithinEitherOrderOfBounds) {
  EXPECT_EQ(rand_int(7, 7), 7);
  EXPECT_EQ(rand_int(INT32_MIN, INT32_MIN), INT32_MIN);
  std::set<int32_t> seen;
  for (int i = 0; i < 2000; ++i) {
    int32_t v = rand_int(10, 1);
    ASSERT_GE(v, 1);
    ASSERT_LE(v, 10);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 10u);  // all ten values come up in 2000 draws
}

// A span far above 7,340,019 must be covered in full: half of the draws over [0, 2^31-1]
// lie above 2^30, and the full 32-bit span gives both signs.
TEST(Num, RandIntCoversLargeSpans) {
  int high = 0, neg = 0, pos = 0;
  for (int i = 0; i < 400; ++i) {
    if (rand_int(0, INT32_MAX) > (1 << 30)) ++high;
    // This span holds 2^32 values, one more than uint32_t can count, so a 32-bit width would wrap
    // to 0.
    int32_t w = rand_int(INT32_MAX, INT32_MIN);
    (w < 0 ? neg : pos)++;
  }
  // Each count expects 200 with a standard deviation of 10, so 120 lies eight deviations below.
  EXPECT_GT(high, 120);
  EXPECT_GT(neg, 120);
  EXPECT_GT(pos, 120);
}

// A rough uniformity check over a small span: each bucket within 25% of its expectation
// (20,000 draws, 10 buckets: a fair source fails this with negligible probability).
TEST(Num, RandIntIsRoughlyUniform) {
  int counts[10] = {};
  // Adding 5 maps the draws -5 to 4 onto the indices 0 to 9.
  for (int i = 0; i < 20000; ++i) counts[rand_int(-5, 4) + 5]++;
  for (int c : counts) {
    EXPECT_GT(c, 1500);
    EXPECT_LT(c, 2500);
  }
}

TEST(Num, RandDigitsAndHex) {
  EXPECT_TRUE(rand_digits(0).empty());
  EXPECT_TRUE(rand_digits(-3).empty());
  EXPECT_TRUE(rand_hex_text(0).empty());
  std::set<char> first_digits, first_hex, hex_chars;
  for (int i = 0; i < 1000; ++i) {
    ByteString d = rand_digits(1);
    ASSERT_EQ(d.size(), 1u);
    ASSERT_TRUE(d[0] >= '1' && d[0] <= '9') << d.view();
    first_digits.insert(d[0]);
    ByteString h = rand_hex_text(12);
    ASSERT_EQ(h.size(), 12u);
    ASSERT_NE(h[0], '0');
    first_hex.insert(h[0]);
    for (char c : h.view()) {
      ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << h.view();
      hex_chars.insert(c);
    }
  }
  // A first character is never '0', which leaves 9 decimal and 15 hex choices; later hex positions
  // allow it, so all 16 turn up.
  EXPECT_EQ(first_digits.size(), 9u);
  EXPECT_EQ(first_hex.size(), 15u);
  EXPECT_EQ(hex_chars.size(), 16u);
  ByteString ten = rand_digits(10);
  EXPECT_EQ(ten.size(), 10u);
  EXPECT_EQ(ten.view().find_first_not_of("0123456789"), std::string_view::npos);
}

// A forked child must not hand out the bytes its parent had buffered.
TEST(Num, ForkedChildDrawsFreshBytes) {
  uint64_t warm;
  // Has to come before the fork: with nothing buffered, the child would have no copied bytes to
  // repeat and the test would prove nothing.
  rand_bytes(&warm, sizeof warm);  // fills this thread's buffer
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd from_child(fds[0]), to_parent(fds[1]);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, which skips exit handlers and stream flushing, so output the
  // parent had buffered is not written twice.
  if (pid == 0) {
    uint64_t v;
    rand_bytes(&v, sizeof v);
    ::_exit(write_all(to_parent.get(), &v, sizeof v) ? 0 : 1);
  }
  uint64_t child = 0, mine = 0;
  // Drawn after the fork, so a buffer copied unchanged into the child would give both sides the
  // same value.
  rand_bytes(&mine, sizeof mine);
  ASSERT_EQ(read_all(from_child.get(), &child, sizeof child), static_cast<ssize_t>(sizeof child));
  int status = 0;
  retry_eintr([&] { return ::waitpid(pid, &status, 0); });
  EXPECT_NE(child, mine);
}

TEST(Num, Pointers) {
  char buf[16];
  EXPECT_EQ(ptr_add(buf, 5), buf + 5);
  EXPECT_EQ(ptr_inc(static_cast<const void*>(buf), -0), buf);
  EXPECT_EQ(ptr_add(static_cast<void*>(nullptr), 1234), nullptr);
  EXPECT_EQ(ptr_inc(static_cast<void*>(nullptr), -8), nullptr);
  EXPECT_TRUE(ptr_valid(buf));
  EXPECT_FALSE(ptr_valid(nullptr));
  // The limit lies between 100, which is refused, and 101, which is accepted.
  EXPECT_FALSE(ptr_valid(reinterpret_cast<const void*>(64)));
  EXPECT_FALSE(ptr_valid(reinterpret_cast<const void*>(100)));
  EXPECT_TRUE(ptr_valid(reinterpret_cast<const void*>(101)));
  EXPECT_FALSE(ptr_valid(reinterpret_cast<const void*>(intptr_t{-64})));
}

// The destructor counts its call before it throws, in a counter outside the object that can still
// be read afterwards. Destructors are noexcept by default, so without noexcept(false) the throw
// would end the program through std::terminate.
struct Throwing {
  int* destroyed;
  ~Throwing() noexcept(false) {
    ++*destroyed;
    throw std::runtime_error("release failed");
  }
};

TEST(Num, FreeAndNilSafe) {
  std::unique_ptr<Throwing> empty;
  free_and_nil_safe(empty);
  EXPECT_EQ(empty, nullptr);
  int destroyed = 0;
  std::unique_ptr<Throwing> p(new Throwing{&destroyed});
  EXPECT_NO_THROW(free_and_nil_safe(p));
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(destroyed, 1);  // freed exactly once; ASan reports a leak if the storage stayed
}

TEST(Num, AtomicSwap) {
  std::atomic<int32_t> flag{3};
  EXPECT_EQ(atomic_swap(flag, 9), 3);
  EXPECT_EQ(flag.load(), 9);
}

}  // namespace
}  // namespace qelt
