/*
 * Bounds, number text and random values, written to avoid undefined arithmetic at the edges of the
 * integer types. Short number texts take direct paths, while other input goes to one general
 * parser that checks the range. Random routines draw from a per-thread buffer that is refilled
 * from the kernel and wiped as it is used. Integers and digit strings both go through the same
 * rejection step, so no value is favoured. The buffer is also emptied in a forked child, which
 * needs the handler to be registered before the first draw.
 */
#include "foundation/text/ex_funcs_num.h"

#include <pthread.h>
#include <sys/random.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "foundation/bytes/hex.h"
#include "foundation/system/posix_io.h"

namespace qelt {

int32_t clamp_int(int32_t& v, int32_t bound1, int32_t bound2) noexcept {
  // Equal bounds take the second branch, where both tests together set v to that bound. With
  // bounds 10 and 0, a v of 15 becomes 10.
  if (bound1 < bound2) {
    if (v < bound1) v = bound1;
    if (v > bound2) v = bound2;
  } else {
    if (v > bound1) v = bound1;
    if (v < bound2) v = bound2;
  }
  return v;
}

int32_t dec_int(int32_t& v, int32_t n) noexcept {
  // Unsigned subtraction wraps, where signed overflow would be undefined: the lowest value minus 1
  // becomes the highest.
  v = static_cast<int32_t>(static_cast<uint32_t>(v) - static_cast<uint32_t>(n));
  return v;
}

bool int_in_array(int32_t v, std::span<const int32_t> list) noexcept {
  for (int32_t x : list)
    if (x == v) return true;
  return false;
}

bool int_in_list(int32_t v, std::span<const int32_t> list) noexcept { return int_in_array(v, list); }

uint32_t low_bits_mask(int32_t n) noexcept {
  if (n <= 1) return 1;
  // Handled apart because shifting a 32-bit value by 32 is undefined. For n = 5 the last line
  // gives 32 - 1 = 31.
  if (n >= 32) return 0xFFFFFFFFu;
  return (1u << n) - 1;
}

// ---- number text ----

namespace {

// "00".."99" back to back: the two digits of i are at 2*i.
constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the digits of u ending just before `end`; returns the first written byte.
char* write_digits(char* end, uint64_t u) noexcept {
  // Works from the right, two digits per division: 12345 writes "45", then "23", then the single
  // "1". The caller must leave 20 bytes before end for the largest value; zero yields one '0'.
  while (u >= 100) {
    unsigned r = static_cast<unsigned>(u % 100);
    u /= 100;
    end -= 2;
    std::memcpy(end, kPairs + 2 * r, 2);
  }
  if (u >= 10) {
    end -= 2;
    std::memcpy(end, kPairs + 2 * u, 2);
  } else {
    *--end = static_cast<char>('0' + u);
  }
  return end;
}

inline bool is_digit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

bool standard_to_int(std::string_view s, int64_t lo, int64_t hi, int64_t& out) noexcept {
  size_t i = 0, n = s.size();
  while (i < n && s[i] == ' ') ++i;
  bool neg = false;
  if (i < n && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  unsigned base = 10;
  if (i < n && (s[i] == '$' || s[i] == 'x' || s[i] == 'X')) {
    base = 16;
    ++i;
  } else if (i + 1 < n && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // Catches an empty text as well as a sign or hex prefix with no digits after it.
  if (i >= n) return false;
  // Magnitude limit: hi for positive, -lo for negative (as unsigned).
  const uint64_t limit = neg ? static_cast<uint64_t>(-(lo + 1)) + 1 : static_cast<uint64_t>(hi);
  uint64_t acc = 0;
  if (base == 10) {
    if constexpr (std::endian::native == std::endian::little) {
      // Eight digits at a time for the long texts (64-bit ids, sizes, times).
      while (i + 8 <= n) {
        uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        // The first test accepts bytes 30..3F. Adding 6 pushes 3A..3F into the 40s, so the second
        // leaves just the digits. On a failure the single-digit loop takes over and decides about
        // the rest.
        if ((w & 0xF0F0F0F0F0F0F0F0ull) != 0x3030303030303030ull ||
            ((w + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) != 0x3030303030303030ull)
          break;
        w -= 0x3030303030303030ull;
        // Joins neighbouring digits, so "12345678" has 12, 34, 56 and 78 in bytes 0, 2, 4 and 6.
        // The two multiplications then add 12 * 1000000 + 56 * 100 and 34 * 10000 + 78 in the
        // upper half, giving 12345678. The first character must be in the lowest byte, hence the
        // little-endian condition.
        w = w * 10 + (w >> 8);
        w = ((w & 0x000000FF000000FFull) * (100 + (1000000ull << 32)) +
             ((w >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32))) >> 32;
        if (__builtin_mul_overflow(acc, uint64_t{100000000}, &acc) || __builtin_add_overflow(acc, w, &acc))
          return false;
        i += 8;
      }
    }
    for (; i < n; ++i) {
      unsigned d = static_cast<unsigned char>(s[i]) - static_cast<unsigned>('0');
      if (d > 9) return false;
      // Wrapping of the accumulator fails here; the signed limit is checked after the loop.
      if (__builtin_mul_overflow(acc, uint64_t{10}, &acc) || __builtin_add_overflow(acc, d, &acc))
        return false;
    }
  } else {
    for (; i < n; ++i) {
      int d = hex_digit_value(static_cast<unsigned char>(s[i]));
      // Tested before the shift, so no bits are lost. With the 32-bit limit 7FFFFFFF (hex),
      // "$80000000" fails at its last digit, while "-$80000000" has the limit 80000000 and passes.
      if (d < 0 || acc > (limit >> 4)) return false;
      acc = acc << 4 | static_cast<uint64_t>(d);
    }
  }
  if (acc > limit) return false;
  // Negating as unsigned lets a magnitude of 2^63 become the lowest int64_t without signed
  // overflow.
  out = neg ? static_cast<int64_t>(0 - acc) : static_cast<int64_t>(acc);
  return true;
}

namespace {

int64_t standard32(std::string_view s) noexcept {
  int64_t v = 0;
  return standard_to_int(s, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), v)
             ? v
             : 0;
}

int64_t standard64(std::string_view s) noexcept {
  int64_t v = 0;
  return standard_to_int(s, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), v)
             ? v
             : 0;
}

}  // namespace

ByteString int_to_text_fast(int64_t v) {
  if (v >= 0 && v < 100) {
    if (v < 10) {
      const char c = static_cast<char>('0' + v);
      return ByteString(std::string_view(&c, 1));
    }
    return ByteString(std::string_view(kPairs + 2 * v, 2));
  }
  if (v >= 100 && v <= 9999) {
    char buf[4];
    // Splits into two halves: 1234 is 12 and 34, while 205 is 2 and 05, where the pair table
    // supplies the inner zero.
    int hi = static_cast<int>(v / 100), lo = static_cast<int>(v % 100);
    size_t n = 0;
    if (hi < 10) {
      buf[n++] = static_cast<char>('0' + hi);
    } else {
      std::memcpy(buf, kPairs + 2 * hi, 2);
      n = 2;
    }
    std::memcpy(buf + n, kPairs + 2 * lo, 2);
    return ByteString(std::string_view(buf, n + 2));
  }
  char buf[24];
  char* end = buf + sizeof buf;
  // Negated as unsigned because the lowest int64_t has no positive counterpart. Sign and digits
  // need at most 20 of the 24 bytes.
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  char* p = write_digits(end, u);
  if (v < 0) *--p = '-';
  return ByteString(std::string_view(p, static_cast<size_t>(end - p)));
}

int64_t text_to_int_fast(std::string_view s) noexcept {
  auto d = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // Chosen by length: up to four characters of plain digits are computed directly, and signs, hex
  // or errors fall back to the parser. Four characters cannot exceed 32 bits. An empty text goes
  // to the default case and gives 0.
  switch (s.size()) {
    case 1:
      if (s[0] == ' ') return 0;
      if (is_digit(d(0))) return d(0) - '0';
      return standard32(s);
    case 2:
      if (is_digit(d(0)) && is_digit(d(1))) return (d(0) - '0') * 10 + (d(1) - '0');
      return standard32(s);
    case 3:
      // One leading blank is accepted in the fast path, so " 12" gives 0 + 10 + 2 = 12.
      if ((s[0] == ' ' || is_digit(d(0))) && is_digit(d(1)) && is_digit(d(2)))
        return (s[0] == ' ' ? 0 : (d(0) - '0') * 100) + (d(1) - '0') * 10 + (d(2) - '0');
      return standard32(s);
    case 4:
      if (is_digit(d(0)) && is_digit(d(1)) && is_digit(d(2)) && is_digit(d(3)))
        return ((d(0) - '0') * 10 + (d(1) - '0')) * 100 + (d(2) - '0') * 10 + (d(3) - '0');
      return standard32(s);
    default:
      return standard64(s);
  }
}

// ---- random values ----

namespace {

// Per-thread buffer over getrandom: one system call per 256 bytes drawn.
struct RandBuffer {
  unsigned char buf[256];
  // Starting at the end marks the buffer as empty, so nothing is read from the kernel until a
  // thread first asks for bytes.
  size_t pos = sizeof buf;
};
thread_local RandBuffer t_rand;

void fill_from_kernel(void* p, size_t n) noexcept {
  auto* out = static_cast<unsigned char*>(p);
  while (n > 0) {
    // getrandom may deliver fewer bytes than asked for, so the loop advances by what arrived.
    ssize_t r = retry_eintr([&] { return ::getrandom(out, n, 0); });
    if (r < 0) {
      // The kernel source is available on every supported kernel; without it there is
      // no safe fallback for nonces, so stop rather than hand out predictable values.
      std::abort();
    }
    out += r;
    n -= static_cast<size_t>(r);
  }
}

// A forked child must not replay the bytes its parent already holds in the buffer.
void drop_buffer_in_child() noexcept { t_rand.pos = sizeof t_rand.buf; }

void register_fork_handler() noexcept {
  static std::once_flag once;
  std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, drop_buffer_in_child); });
}

uint64_t rand_u64() noexcept {
  uint64_t v;
  rand_bytes(&v, sizeof v);
  return v;
}

// Uniform in [0, span), span >= 1, by rejecting the short top slice of the 64-bit range.
uint64_t rand_below(uint64_t span) noexcept {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // For span 10, 2^64 mod 10 is 6, so the top 6 values are drawn again and the rest divide evenly
  // among the ten remainders. The outer % makes the cut zero when span divides 2^64. A span of 0
  // would divide by zero.
  const uint64_t accept_max = kMax - (kMax % span + 1) % span;  // 2^64 - (2^64 mod span) - 1
  for (;;) {
    uint64_t r = rand_u64();
    if (r <= accept_max) return r % span;
  }
}

ByteString rand_chars(int32_t n, const char* alphabet, uint64_t radix) {
  if (n <= 0) return ByteString();
  std::string s(static_cast<size_t>(n), '\0');
  // The first character skips alphabet[0], which must therefore be '0': for digits it is 1 + [0,
  // 9), so '1' to '9'. radix must match the alphabet's length and be at least 2.
  s[0] = alphabet[1 + rand_below(radix - 1)];
  for (int32_t i = 1; i < n; ++i) s[static_cast<size_t>(i)] = alphabet[rand_below(radix)];
  return ByteString(std::move(s));
}

}  // namespace

void rand_bytes(void* p, size_t n) noexcept {
  register_fork_handler();
  auto* out = static_cast<unsigned char*>(p);
  RandBuffer& b = t_rand;
  // Large requests go straight to the caller's memory and leave the buffered bytes for later.
  if (n >= sizeof b.buf) {
    fill_from_kernel(out, n);
    return;
  }
  while (n > 0) {
    if (b.pos == sizeof b.buf) {
      fill_from_kernel(b.buf, sizeof b.buf);
      b.pos = 0;
    }
    // A request may span a refill: at pos 250, 8 bytes are served as 6, then 2 from the new fill.
    size_t take = std::min(n, sizeof b.buf - b.pos);
    std::memcpy(out, b.buf + b.pos, take);
    // Bytes handed out are not kept around in the buffer.
    std::memset(b.buf + b.pos, 0, take);
    b.pos += take;
    out += take;
    n -= take;
  }
}

int32_t rand_int(int32_t a, int32_t b) noexcept {
  if (a == b) return a;
  // Widened to 64 bits because the full int32_t range has 2^32 values, which overflows 32-bit
  // arithmetic. For 5 and -2, lo is -2 and span is 8.
  int64_t lo = std::min(a, b), hi = std::max(a, b);
  uint64_t span = static_cast<uint64_t>(hi - lo) + 1;
  return static_cast<int32_t>(lo + static_cast<int64_t>(rand_below(span)));
}

ByteString rand_digits(int32_t n) { return rand_chars(n, "0123456789", 10); }

ByteString rand_hex_text(int32_t n) { return rand_chars(n, "0123456789abcdef", 16); }

}  // namespace qelt
