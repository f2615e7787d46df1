/*
 * Checks that integers are read from and written to byte buffers correctly in both byte orders,
 * against bytes spelled out by hand. The span functions are tested for their values and for
 * refusing to pass the end, and the raw pointer forms in detail at each offset and again at
 * compile time. The rest covers a reader and a writer for records of mixed fields. The reader
 * moves a position forward and, once refused, stays failed; the writer appends to the caller's
 * string in call order.
 */
#include "foundation/bytes/byte_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <type_traits>

#include "foundation/bytes/bounded_reader.h"

namespace qelt {
namespace byte_order_test {

// Hand-written bytes: the value 0x0102030405060708 in both orders.
constexpr std::array<uint8_t, 8> kBig{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

TEST(ByteOrder, LoadsMatchHandWrittenBytes) {
  ByteSpan b(kBig);
  EXPECT_EQ(load_be16(b), 0x0102u);
  EXPECT_EQ(load_le16(b), 0x0201u);
  // The second argument is a byte offset, so these two read 05 06 07 08.
  EXPECT_EQ(load_be32(b, 4), 0x05060708u);
  EXPECT_EQ(load_le32(b, 4), 0x08070605u);
  EXPECT_EQ(load_be64(b), 0x0102030405060708ull);
  EXPECT_EQ(load_le64(b), 0x0807060504030201ull);
}

TEST(ByteOrder, StoresWriteTheExpectedBytes) {
  std::array<uint8_t, 8> out{};
  store_be64(out, 0, 0x0102030405060708ull);
  EXPECT_EQ(out, kBig);
  // The three stores, 4 + 2 + 2 bytes, cover the whole array, so nothing of the earlier value can
  // remain.
  store_le32(out, 0, 0xA1B2C3D4u);
  store_le16(out, 4, 0xE5F6u);
  store_be16(out, 6, 0x1234u);
  EXPECT_EQ(out, (std::array<uint8_t, 8>{0xD4, 0xC3, 0xB2, 0xA1, 0xF6, 0xE5, 0x12, 0x34}));
}

// The loads and stores as one move each, at every offset (unaligned ones too) and for
// signed integers, against the value built byte by byte here.
template <class T>
void check_moves_at_every_offset() {
  using U = std::make_unsigned_t<T>;
  // Several bytes have the top bit set so that mistakes in sign handling show: the first two read
  // big-endian give 0x8102, which is -32510 as int16_t.
  constexpr std::array<uint8_t, 16> bytes{0x81, 0x02, 0xF3, 0x04, 0x95, 0x06, 0xB7, 0x08,
                                          0xC9, 0x1A, 0x2B, 0xFC, 0x3D, 0x4E, 0xDF, 0x60};
  // An 8-byte type gets the offsets 0 to 8, the last one ending exactly at the array's end.
  for (size_t off = 0; off + sizeof(T) <= bytes.size(); ++off) {
    SCOPED_TRACE(::testing::Message() << sizeof(T) << " bytes at " << off);
    U le = 0, be = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
      // Built in the unsigned type to keep sign extension out. The cast is needed because 16-bit
      // operands are widened to int by the shift.
      le |= static_cast<U>(U{bytes[off + i]} << (8 * i));
      be = static_cast<U>((be << 8) | bytes[off + i]);
    }
    EXPECT_EQ(detail::load_le_raw<T>(bytes.data() + off), static_cast<T>(le));
    EXPECT_EQ(detail::load_be_raw<T>(bytes.data() + off), static_cast<T>(be));
    std::array<uint8_t, 16> out{};
    detail::store_le_raw<T>(out.data() + off, static_cast<T>(le));
    EXPECT_TRUE(std::equal(out.begin() + off, out.begin() + off + sizeof(T), bytes.begin() + off));
    // Cleared, or the bytes left by the little-endian store would let a big-endian store that
    // writes nothing pass.
    out = {};
    detail::store_be_raw<T>(out.data() + off, static_cast<T>(be));
    EXPECT_TRUE(std::equal(out.begin() + off, out.begin() + off + sizeof(T), bytes.begin() + off));
  }
}

TEST(ByteOrder, MovesMatchTheBytesAtEveryOffset) {
  check_moves_at_every_offset<uint16_t>();
  check_moves_at_every_offset<int16_t>();
  check_moves_at_every_offset<uint32_t>();
  check_moves_at_every_offset<int32_t>();
  check_moves_at_every_offset<uint64_t>();
  check_moves_at_every_offset<int64_t>();
}

// While compiling, the same calls take the bytes one at a time.
static_assert(detail::load_le_raw<uint32_t>(kBig.data()) == 0x04030201u);
static_assert(detail::load_be_raw<uint64_t>(kBig.data()) == 0x0102030405060708ull);
// Stores need a buffer that can change, so a lambda run by the compiler holds one. The one-byte
// store replaces the 0x02 written just before, and a wrong result stops the build.
static_assert([] {
  std::array<uint8_t, 2> out{};
  detail::store_be_raw<uint16_t>(out.data(), 0x0102);
  detail::store_le_raw<uint8_t>(out.data() + 1, 0x03);
  return out[0] == 0x01 && out[1] == 0x03;
}());

TEST(ByteOrder, AccessPastTheEndIsRefused) {
  // In four bytes, a 32-bit load at 1 and a 16-bit load at 3 would each need a fifth; the 32-bit
  // load at 0 just fits.
  std::array<uint8_t, 4> b{};
  EXPECT_THROW(load_le32(ByteSpan(b), 1), std::out_of_range);
  EXPECT_THROW(load_be16(ByteSpan(b), 3), std::out_of_range);
  EXPECT_THROW(load_le16(ByteSpan(b), SIZE_MAX), std::out_of_range);  // no wrap of off + n
  EXPECT_THROW(store_le64(MutableByteSpan(b), 0, 1), std::out_of_range);
  EXPECT_NO_THROW(load_le32(ByteSpan(b), 0));
}

TEST(BoundedReader, ReadsAFieldRecord) {
  // tag 0xB1, u16 be 0x0203, u32 le 0x07060504, then "xyz"
  const std::string rec("\xB1\x02\x03\x04\x05\x06\x07xyz", 10);
  BoundedReader r(rec);
  uint8_t tag;
  uint16_t a;
  uint32_t b;
  std::string_view t;
  // The && chain fixes the order of the reads and stops at the first refusal. 1 + 2 + 4 + 3 bytes
  // use up the record.
  ASSERT_TRUE(r.u8(tag) && r.u16be(a) && r.u32le(b) && r.text(3, t));
  EXPECT_EQ(tag, 0xB1);
  EXPECT_EQ(a, 0x0203);
  EXPECT_EQ(b, 0x07060504u);
  EXPECT_EQ(t, "xyz");
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_TRUE(r.ok());
}

TEST(BoundedReader, RefusalIsStickyAndKeepsThePosition) {
  const std::string rec("\x01\x02\x03", 3);
  struct Case {
    const char* what;
    bool (*read)(BoundedReader&);
  } cases[] = {
      {"u32 from 3 bytes", [](BoundedReader& r) { uint32_t v; return r.u32le(v); }},
      {"u64", [](BoundedReader& r) { uint64_t v; return r.u64be(v); }},
      {"4 bytes", [](BoundedReader& r) { ByteSpan b; return r.bytes(4, b); }},
      {"skip 4", [](BoundedReader& r) { return r.skip(4); }},
      {"huge skip", [](BoundedReader& r) { return r.skip(SIZE_MAX); }},
      {"seek past end", [](BoundedReader& r) { return r.seek(4); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a fresh reader, since a refusal can't be undone by the next read.
    BoundedReader r(rec);
    EXPECT_FALSE(c.read(r));
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.pos(), 0u);
    // Starts at 7 to show that a refused read sets its output to zero and doesn't leave it alone.
    uint8_t v = 7;
    EXPECT_FALSE(r.u8(v));  // even a read that would fit fails now
    EXPECT_EQ(v, 0);
  }
}

TEST(BoundedReader, SeekAndCallerFailure) {
  const std::string rec("abcdef");
  BoundedReader r(rec);
  // The position just past the last byte is a valid target, with nothing left to read; seeking
  // back from there works too.
  ASSERT_TRUE(r.seek(6));
  EXPECT_EQ(r.remaining(), 0u);
  ASSERT_TRUE(r.seek(2));
  std::string_view t;
  ASSERT_TRUE(r.text(2, t));
  EXPECT_EQ(t, "cd");
  EXPECT_EQ(r.rest().size(), 2u);
  // fail() itself returns false, so a caller can reject a record and return in one step. After it
  // even a skip of nothing is refused.
  EXPECT_FALSE(r.fail());
  EXPECT_FALSE(r.skip(0));
}

TEST(ByteWriter, WritesFieldsInOrder) {
  std::string out;
  ByteWriter(out).u8(0xB1).u16be(0x0203).u32le(0x07060504).u64be(1).text("z");
  // The length 16 is given because the zero bytes would end a plain C string: 1 + 2 + 4 + 8 + 1.
  EXPECT_EQ(out, std::string("\xB1\x02\x03\x04\x05\x06\x07\0\0\0\0\0\0\0\x01z", 16));
}

}  // namespace
}  // namespace qelt
