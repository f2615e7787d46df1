/*
 * Checks how TQJ_Encoder_Core masks, compresses and restores frames, and how it loads new key
 * tables. The tests run data through encode and decode below: encode returns the bytes with their
 * key_index byte, and decode needs only these, the key and a buffer size to undo it. The low bits
 * of key_index choose the table entry and its flag bits say partial or compressed. The index draw
 * is pinned through the shared pinned_index_draw, so results can be stated byte for byte. Tests
 * that encode open a ScopedTestOverlay before anything else, since their expected values come from
 * the test tables.
 */
#include "overlay/vpn/qj_data_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "foundation/bytes/byte_order.h"
#include "foundation/digest/io_compress_synlz.h"
#include "foundation/digest/yq_encoder_base64.h"
#include "overlay/overlay_test_constants.h"

namespace qelt {
namespace qj_data_encoder_test {

using overlay_test_support::pinned_index_draw;
using overlay_test_support::ScopedTestOverlay;
using overlay_test_support::test_constants;

// Reads two digits at a time and steps over spaces between pairs: "79 38" gives 0x79, then skips
// index 2 and reads 0x38. A single digit left at the end is dropped, and std::stoi throws on a
// pair that does not start with a hex digit.
std::vector<uint8_t> hex(const std::string& text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      i++;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// One encoded payload with what a receiver needs to undo it; in_place records whether the encoder
// used the input's own memory or the spare buffer.
struct Encoded {
  std::vector<uint8_t> bytes;
  uint8_t key_index = 0;
  bool in_place = false;
};

// Takes data by value because masking in place overwrites it, so the caller's original stays
// intact for comparing. With spare_size 0 the encoder gets a null output pointer and has only the
// input's memory to write to.
Encoded encode(std::vector<uint8_t> data, uint32_t key, bool partial, int32_t spare_size = 0) {
  std::vector<uint8_t> spare(static_cast<size_t>(spare_size));
  Encoded e;
  uint8_t* out = spare_size > 0 ? spare.data() : nullptr;
  int32_t out_len = -1;
  EXPECT_TRUE(TQJ_Encoder_Core::Encode_Data(data.data(), static_cast<int32_t>(data.size()), key, out,
                                            spare_size, out_len, e.key_index, partial));
  // Encode_Data repoints out at the input when it worked in place, so comparing the pointers tells
  // which of the two buffers holds the result.
  e.in_place = out == data.data();
  const std::vector<uint8_t>& from = e.in_place ? data : spare;
  EXPECT_GE(out_len, 0);
  e.bytes.assign(from.begin(), from.begin() + out_len);
  return e;
}

// Undoes an encoding into a buffer of the given capacity; empty when refused.
std::vector<uint8_t> decode(const Encoded& e, uint32_t key, int32_t capacity, bool* ok = nullptr) {
  // A copy, so that decoding may overwrite its input while e stays usable; some tests decode the
  // same Encoded again with another capacity.
  std::vector<uint8_t> data = e.bytes;
  // At least one byte, so that data() is a real pointer even for capacity 0; the call below is
  // still told the true capacity.
  std::vector<uint8_t> buf(static_cast<size_t>(std::max(capacity, 1)));
  uint8_t* out = buf.data();
  int32_t out_len = -1;
  const bool r = TQJ_Encoder_Core::Decode_Data(e.key_index, data.data(), static_cast<int32_t>(data.size()),
                                               key, out, capacity, out_len);
  if (ok) *ok = r;
  if (!r) {
    EXPECT_EQ(out_len, 0);
    return {};
  }
  // Read through out and not buf, so the result is right wherever the call left the pointer.
  return std::vector<uint8_t>(out, out + out_len);
}

// Written out from the test tables: index 5 (draw 13), key DEADBEEF, so key-stream word i
// is B4A59687 ^ T2[i] ^ DEADBEEF: 7B193979 482A0A4A 2E4C6C2C ...; bytes go little-endian.
TEST(QjCipher, TwelveByteFrameMasksAsComputedByHand) {
  ScopedTestOverlay scope;
  std::vector<uint8_t> d(12);
  for (size_t i = 0; i < d.size(); i++) d[i] = static_cast<uint8_t>(i);
  const Encoded e = encode(d, 0xDEADBEEFu, false);
  EXPECT_TRUE(e.in_place);
  EXPECT_EQ(e.key_index, 5);
  // First word: 7B193979 is stored as 79 39 19 7B, and XOR with 00 01 02 03 gives 79 38 1B 78.
  EXPECT_EQ(e.bytes, hex("79 38 1B 78 4E 0F 2C 4F 24 65 46 25"));
  EXPECT_EQ(decode(e, 0xDEADBEEFu, 16), d);
}

// Index 4 (draw 100), the fixed key 5A5AA5A5: words BBAA6677 88995544 EEFF3322 2233FFEE
// A5B47869 5A4B8796 AA447799 55BB8866; byte 80 is the short last word, against 0x69.
TEST(QjCipher, EightyOneByteFrameMasksItsShortLastWordAndPartialLeavesIt) {
  ScopedTestOverlay scope;
  pinned_index_draw = 100;
  std::vector<uint8_t> d(81);
  // The multiplier makes byte 80 equal to 240, or F0, the value that the partial encoding must
  // leave as it is.
  for (size_t i = 0; i < d.size(); i++) d[i] = static_cast<uint8_t>(i * 3);
  const std::string head =
      "77 65 AC B2 48 5A 8B 9D 3A 28 E1 CF CA D8 19 0F 59 4B 82 9C AA B8 09 1F D1 3C 0A FB 32 DF E1 08"
      " 17 05 CC D2 28 3A EB FD 5A 48 81 6F 6A 78 B9 AF F9 EB 22 3C 0A 18 E9 FF 31 DC EA 1B D2 3F 01 E8"
      " B7 A5 6C 72 88 9A 4B 5D FA E8 21 0F 0A 18 D9 CF";
  const uint32_t key = test_constants().fixed_key;

  const Encoded whole = encode(d, key, false);
  EXPECT_EQ(whole.key_index, 4);
  // The eight key-stream words repeat every 32 bytes, so byte 80 opens word 20, which is word 4
  // again (A5B47869). Its lowest byte is 69, and F0 ^ 69 = 99.
  EXPECT_EQ(whole.bytes, hex(head + " 99"));
  EXPECT_EQ(decode(whole, key, 81), d);

  const Encoded part = encode(d, key, true);
  // The partial flag 0x80 together with index 4; without the flag a receiver would also unmask
  // byte 80 and spoil it.
  EXPECT_EQ(part.key_index, 0x84);
  EXPECT_EQ(part.bytes, hex(head + " F0"));
  EXPECT_EQ(decode(part, key, 81), d);
}

// Walks through every length up to 1600, so that last words of one, two and three bytes and both
// sides of the 80-byte limit are covered.
TEST(QjCipher, EveryLengthComesBackPartialOrNot) {
  ScopedTestOverlay scope;
  std::vector<uint8_t> src(1600);
  for (size_t i = 0; i < src.size(); i++) src[i] = static_cast<uint8_t>(i * 7 + 3);
  for (int32_t len = 1; len <= 1600; len++) {
    for (bool partial : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "length " << len << (partial ? " partial" : ""));
      // Draws run from 1 to 100 and the index is the draw modulo 8: length 79 draws 80 and gives
      // index 0, length 80 draws 81 and gives index 1.
      pinned_index_draw = 1 + len % 100;
      const std::vector<uint8_t> d(src.begin(), src.begin() + len);
      const Encoded e = encode(d, 0x0BADF00Du + static_cast<uint32_t>(len), partial);
      ASSERT_EQ(e.bytes.size(), d.size());
      EXPECT_EQ(e.key_index & 0x38, 0);  // bits 3-5 stay clear
      EXPECT_EQ(e.key_index & QJ_KEY_INDEX_MASK, (1 + len % 100) % 8);
      EXPECT_EQ(e.key_index & QJ_KEY_COMPRESSED, 0);
      // At exactly 80 bytes the flag is set although no byte is left unmasked; at 79 a partial
      // request is ignored.
      const bool is_partial = partial && len >= 80;
      EXPECT_EQ((e.key_index & QJ_KEY_PARTIAL) != 0, is_partial);
      if (is_partial) {
        // Bytes past 80 travel as they are.
        EXPECT_TRUE(std::equal(d.begin() + 80, d.end(), e.bytes.begin() + 80));
      }
      // The first word is masked (no key-stream word of these tables is zero).
      EXPECT_NE(std::memcmp(e.bytes.data(), d.data(), std::min<size_t>(4, d.size())), 0);
      // The capacity is exactly the length, so decoding may not ask for any room beyond the data
      // itself.
      ASSERT_EQ(decode(e, 0x0BADF00Du + static_cast<uint32_t>(len), len), d);
    }
  }
}

TEST(QjCipher, LengthZeroAndMissingBuffersAreRefused) {
  ScopedTestOverlay scope;
  uint8_t data[4] = {1, 2, 3, 4};
  uint8_t buf[4];
  struct Case {
    const char* what;
    uint8_t* data;
    int32_t length;
    bool give_out;
  } cases[] = {
      {"length 0", data, 0, true},
      {"negative length", data, -1, true},
      {"no data", nullptr, 4, true},
      {"no output buffer", data, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t* out = c.give_out ? buf : nullptr;
    // Starts at 99 so that the check below proves a refusal writes 0 and does not just leave the
    // variable alone.
    int32_t out_len = 99;
    EXPECT_FALSE(TQJ_Encoder_Core::Decode_Data(0, c.data, c.length, 1, out, 4, out_len));
    EXPECT_EQ(out_len, 0);
  }
  // Nothing was touched.
  EXPECT_EQ(data[0], 1);
  EXPECT_EQ(data[3], 4);

  // Encoding nothing gives nothing.
  for (uint8_t* d : {data, static_cast<uint8_t*>(nullptr)}) {
    uint8_t* out = buf;
    int32_t out_len = 99;
    uint8_t key_index = 0xFF;
    // Two ways of having nothing: a real pointer with length 0, and a null pointer with length 4.
    // Both count as success, unlike in decoding.
    EXPECT_TRUE(TQJ_Encoder_Core::Encode_Data(d, d ? 0 : 4, 1, out, 4, out_len, key_index, true));
    EXPECT_EQ(out_len, 0);
    // Partial was asked for, yet no flag may be set when there is no data. The start value 0xFF
    // would fail here if key_index were left unwritten.
    EXPECT_EQ(key_index & ~QJ_KEY_INDEX_MASK, 0);
  }
  EXPECT_EQ(data[0], 1);
}

// An Ethernet frame of len bytes: IPv4 (or the given type), protocol proto, source port sport.
std::vector<uint8_t> frame(int32_t len, uint16_t ether_type, uint8_t proto, uint16_t sport) {
  std::vector<uint8_t> f(static_cast<size_t>(len), 0x5C);
  MutableByteSpan s(f.data(), f.size());
  store_be16(s, 12, ether_type);
  // Version 4 with a header of five 32-bit words, 20 bytes, so the ports begin at 14 + 20 = 34 and
  // the protocol byte is at 14 + 9 = 23. Frames must be at least 38 bytes long to hold both ports.
  f[14] = 0x45;
  f[23] = proto;
  store_be16(s, 34, sport);
  store_be16(s, 36, 50000);
  return f;
}

// Each refused row differs from an accepted one in a single respect (length, source port, protocol
// or Ethernet type), so a failing row points at the test that broke.
TEST(QjHttps, OnlyIpv4TcpOrUdpFromPort443OfEightyBytesIsPartial) {
  struct Case {
    const char* what;
    std::vector<uint8_t> f;
    bool partial;
  } cases[] = {
      {"TCP from 443, 79 bytes", frame(79, 0x0800, 6, 443), false},
      {"TCP from 443, 80 bytes", frame(80, 0x0800, 6, 443), true},
      {"TCP from 443, 200 bytes", frame(200, 0x0800, 6, 443), true},
      {"UDP from 443, 200 bytes", frame(200, 0x0800, 17, 443), true},
      {"TCP from 80", frame(200, 0x0800, 6, 80), false},
      {"TCP to 443 from elsewhere", frame(200, 0x0800, 6, 50000), false},
      {"ICMP", frame(200, 0x0800, 1, 443), false},
      {"ARP", frame(200, 0x0806, 6, 443), false},
      {"IPv6", frame(200, 0x86DD, 6, 443), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(TQJ_Encoder_Core::Detect_Https_Acc_able(c.f.data(), static_cast<int32_t>(c.f.size())), c.partial);
  }
  EXPECT_FALSE(TQJ_Encoder_Core::Detect_Https_Acc_able(nullptr, 200));
}

TEST(QjHttps, FramesFrom443AreMaskedOnlyInTheirFirstEightyBytes) {
  ScopedTestOverlay scope;
  const uint32_t key = 0x13572468u;
  for (int32_t len : {79, 80, 200}) {
    SCOPED_TRACE(len);
    const auto f = frame(len, 0x0800, 6, 443);
    const bool partial = TQJ_Encoder_Core::Detect_Https_Acc_able(f.data(), len);
    const Encoded e = encode(f, key, partial);
    // The draw is still pinned, so both encodings use the same index and key stream and can be
    // compared byte by byte.
    const Encoded whole = encode(f, key, false);
    // The first 80 bytes (or all 79) are masked exactly as in a whole encoding.
    const size_t masked = std::min<size_t>(80, f.size());
    EXPECT_TRUE(std::equal(e.bytes.begin(), e.bytes.begin() + static_cast<long>(masked), whole.bytes.begin()));
    // For 79 and 80 bytes this range is empty; only the 200-byte frame has a tail that must travel
    // unmasked.
    EXPECT_TRUE(std::equal(e.bytes.begin() + static_cast<long>(masked), e.bytes.end(), f.begin() + static_cast<long>(masked)));
    EXPECT_EQ((e.key_index & QJ_KEY_PARTIAL) != 0, len >= 80);
    EXPECT_EQ(decode(e, key, len), f);
  }
  // A port 80 frame is masked whole.
  const auto f80 = frame(200, 0x0800, 6, 80);
  const Encoded e80 = encode(f80, key, TQJ_Encoder_Core::Detect_Https_Acc_able(f80.data(), 200));
  EXPECT_EQ(e80.key_index & QJ_KEY_PARTIAL, 0);
  EXPECT_FALSE(std::equal(e80.bytes.begin() + 80, e80.bytes.end(), f80.begin() + 80));
}

// Switches compression on for the life of the object. The mode is static and so shared by all
// tests; the destructor restores it even when an ASSERT leaves the test early. It sets the mode to
// off and not to its former value, so objects of this class must not be nested.
class QjCompressOn {
 public:
  QjCompressOn() { TQJ_Encoder_Core::set_compress_mode(true); }
  ~QjCompressOn() { TQJ_Encoder_Core::set_compress_mode(false); }
};

// The text is 26 characters long, so the modulo never reaches the terminating zero, and the
// repetition gives the compressor long matches.
std::vector<uint8_t> compressible(size_t n) {
  std::vector<uint8_t> d(n);
  for (size_t i = 0; i < n; i++) d[i] = static_cast<uint8_t>("GET /index.html HTTP/1.1\r\n"[i % 26]);
  return d;
}

TEST(QjCompress, UsedOnlyWhenSwitchedOnAndWhenItsResultFits) {
  ScopedTestOverlay scope;
  const auto d = compressible(1400);
  // Off (the mode the program runs in): never compressed.
  const Encoded off = encode(d, 7, false, 4096);
  EXPECT_TRUE(off.in_place);
  EXPECT_EQ(off.key_index & QJ_KEY_COMPRESSED, 0);

  // Stays on until the end of the test, so the plain cases further down are left uncompressed
  // because of their data or arguments, not because of the mode.
  QjCompressOn on;
  const Encoded e = encode(d, 7, false, 4096);
  EXPECT_FALSE(e.in_place);
  EXPECT_NE(e.key_index & QJ_KEY_COMPRESSED, 0);
  EXPECT_LT(e.bytes.size(), d.size());
  EXPECT_EQ(decode(e, 7, 1400), d);

  // A buffer that holds the result but not the compressor's worst case still gets it.
  const Encoded small = encode(d, 7, false, static_cast<int32_t>(e.bytes.size()));
  EXPECT_NE(small.key_index & QJ_KEY_COMPRESSED, 0);
  EXPECT_EQ(small.bytes, e.bytes);
  // One byte less and the data goes masked in place instead.
  const Encoded none = encode(d, 7, false, static_cast<int32_t>(e.bytes.size()) - 1);
  EXPECT_TRUE(none.in_place);
  EXPECT_EQ(none.key_index & QJ_KEY_COMPRESSED, 0);
  EXPECT_EQ(decode(none, 7, 1400), d);

  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    bool partial;
  } plain[] = {
      {"120 bytes", compressible(120), false},
      {"partial", compressible(1400), true},
      {"random bytes", [] {
         std::vector<uint8_t> r(1400);
         uint32_t x = 12345;
         // Takes the top byte of each step because the low bits of such a generator repeat after
         // short periods and could be compressed. The fixed seed gives the same bytes on every
         // run.
         for (auto& b : r) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
         return r;
       }(), false},
  };
  for (const Case& c : plain) {
    SCOPED_TRACE(c.what);
    const Encoded p = encode(c.data, 7, c.partial, 4096);
    EXPECT_TRUE(p.in_place);
    EXPECT_EQ(p.key_index & QJ_KEY_COMPRESSED, 0);
  }
}

TEST(QjCompress, DecompressionIsHeldToTheCallersBuffer) {
  ScopedTestOverlay scope;
  const auto d = compressible(1400);
  Encoded e;
  {
    // The inner block ends the mode before any decoding, which is what lets the checks below show
    // that receiving does not need it.
    QjCompressOn on;
    e = encode(d, 99, false, 4096);
  }
  ASSERT_NE(e.key_index & QJ_KEY_COMPRESSED, 0);
  // Receiving never depends on the mode: the bit says what to do.
  EXPECT_EQ(decode(e, 99, 1400), d);
  bool ok = true;
  // One byte less than the 1400 that the data expands to; decode also checks that the reported
  // length is 0.
  EXPECT_TRUE(decode(e, 99, 1399, &ok).empty());
  EXPECT_FALSE(ok);

  // A peer's payload that announces far more than the buffer (64 KiB of zeros).
  std::vector<uint8_t> zeros(65536, 0);
  std::vector<uint8_t> z(static_cast<size_t>(synlz_compress_bound(65536)));
  // The buffer is first sized for the worst case and then cut to the length really written, so
  // that no stray bytes follow the stream.
  z.resize(static_cast<size_t>(synlz_compress(zeros.data(), 65536, z.data())));
  Encoded hostile;
  hostile.bytes = z;
  hostile.key_index = QJ_KEY_COMPRESSED | 3;
  // Mask it as a sender would, so that decoding unmasks it back to the stream.
  {
    // With no output buffer the masking happens inside hostile.bytes itself, and the mode is off
    // here, so the stream is not compressed a second time.
    uint8_t* out = nullptr;
    int32_t n = 0;
    uint8_t ki = 0;
    pinned_index_draw = 3;
    TQJ_Encoder_Core::Encode_Data(hostile.bytes.data(), static_cast<int32_t>(hostile.bytes.size()), 5, out, 0, n, ki, false);
    // The index used must be the 3 already stored in hostile.key_index; otherwise decoding would
    // unmask to noise and the refusal would prove nothing about size.
    ASSERT_EQ(ki, 3);
  }
  ok = true;
  EXPECT_TRUE(decode(hostile, 5, 2048, &ok).empty());
  EXPECT_FALSE(ok);
  // Damaged compressed bytes are refused the same way.
  Encoded cut = e;
  // Masking goes by position, so the remaining half still unmasks correctly and it is the
  // decompressor that meets a stream cut short.
  cut.bytes.resize(cut.bytes.size() / 2);
  ok = true;
  decode(cut, 99, 4096, &ok);
  EXPECT_FALSE(ok);
}

TEST(QjKeys, GeneratedTextLoadsItsTablesFromTheirOffsets) {
  ScopedTestOverlay scope;
  const ByteString a = TQJ_Encoder_Core::Global_generate_encoder_keys();
  const ByteString b = TQJ_Encoder_Core::Global_generate_encoder_keys();
  const ByteString raw = base64_decode(a);
  ASSERT_EQ(std::string_view(raw).size(), 128u);
  EXPECT_NE(std::string_view(a), std::string_view(b));
  // Generating changes nothing in force.
  EXPECT_EQ(overlay_constants().cipher_t1, test_constants().cipher_t1);

  std::string blob(128, '\0');
  // Each byte holds its own offset, so a loaded word shows directly where in the 128 bytes it was
  // read.
  for (size_t i = 0; i < 128; i++) blob[i] = static_cast<char>(i);
  ASSERT_TRUE(TQJ_Encoder_Core::Global_change_encoder_keys(base64_encode(blob)));
  const TOverlay_Constants& c = overlay_constants();
  EXPECT_EQ(c.cipher_t1[0], 0x0B0A0908u);  // bytes 8..11, little-endian
  EXPECT_EQ(c.cipher_t1[7], 0x27262524u);  // bytes 36..39
  EXPECT_EQ(c.cipher_t2[0], 0x47464544u);  // bytes 68..71
  EXPECT_EQ(c.cipher_t2[7], 0x63626160u);  // bytes 96..99
  EXPECT_EQ(c.header_mask, test_constants().header_mask);
  EXPECT_EQ(c.fixed_key, test_constants().fixed_key);
  // The new tables are the ones encoding uses: one byte against T1[5] ^ T2[0] ^ key.
  std::vector<uint8_t> one = {0};
  pinned_index_draw = 5;
  const Encoded e = encode(one, 0, false);
  // With key 0 only the tables count: T1[5] comes from bytes 28..31 and T2[0] from 68..71, so the
  // byte is 1C ^ 44 = 58.
  EXPECT_EQ(e.bytes[0], static_cast<uint8_t>(0x1F1E1D1Cu ^ 0x47464544u));

  // Anything but 128 bytes changes nothing.
  for (const std::string& bad : {std::string(base64_encode(blob.substr(0, 127))),
                                 std::string(base64_encode(blob + "x")), std::string("not base64 at all")}) {
    EXPECT_FALSE(TQJ_Encoder_Core::Global_change_encoder_keys(bad));
    // What stays in force is the last table set loaded successfully, not the test tables the scope
    // began with.
    EXPECT_EQ(overlay_constants().cipher_t1[0], 0x0B0A0908u);
  }
}

TEST(QjSpeedTest, WritesItsTwoConsoleLines) {
  ScopedTestOverlay scope;
  ::testing::internal::CaptureStdout();
  const int64_t ms = TQJ_Encoder_Core::init_test(3);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_GE(ms, 0);
  // regex_match must cover the whole output, so any additional line or character fails the test.
  EXPECT_TRUE(std::regex_match(out, std::regex("start test TQJ_Encoder_Core\\.init_test\nTime span=[0-9]+\n"))) << out;
  // Ties the printed figure to the returned one; the two must come from the same measurement.
  EXPECT_NE(out.find("Time span=" + std::to_string(ms) + "\n"), std::string::npos);
}

}  // namespace qj_data_encoder_test
}  // namespace qelt
