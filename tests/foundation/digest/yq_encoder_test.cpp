/*
 * Checks the digest and Base64 functions against published vectors and against OpenSSL. The same
 * inputs go through the text, buffer and byte-vector entry points where these exist, so the
 * variants cannot drift apart unnoticed. Letter case is part of the contract: MD5 hex is expected
 * in upper case, SHA hex in lower case. The Base64 tests also fix how damaged or loosely formatted
 * text is treated, where failure shows as an empty result.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "foundation/digest/yq_encoder_base64.h"
#include "foundation/digest/yq_encoder_md5.h"
#include "foundation/digest/yq_encoder_sha1_ex.h"

namespace qelt {
namespace yq_encoder_test {

// The cast to unsigned char matters because toupper is undefined for negative values other than
// EOF, which a signed char could hold.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// RFC 1321's test suite; our MD5 results are upper case.
TEST(Md5, Rfc1321SuiteInUpperCase) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890"
       "1234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string(1'000'000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
  };
  // The million-byte input makes the digest run over many 64-byte blocks; the message prints just
  // 20 characters of it.
  for (const auto& [in, hex] : cases) {
    EXPECT_EQ(md5_hex_of_text(in).str(), upper(hex)) << in.substr(0, 20);
    EXPECT_EQ(md5_hex_of_buf(in.data(), static_cast<int32_t>(in.size())).str(), upper(hex));
  }
}

TEST(Md5, AbsentPointerOrNonPositiveLengthDigestsNothing) {
  // This is the digest of empty text, the same as the first row of the suite above. A null pointer
  // must give it even with a length of 10, so the length alone must not lead to a read.
  const char* empty_md5 = "D41D8CD98F00B204E9800998ECF8427E";
  EXPECT_EQ(md5_hex_of_buf(nullptr, 10), empty_md5);
  EXPECT_EQ(md5_hex_of_buf("abc", 0), empty_md5);
  EXPECT_EQ(md5_hex_of_buf("abc", -5), empty_md5);
}

// FIPS 180-4 examples; the SHA results are lower case.
TEST(Sha, Fips180SuiteInLowerCase) {
  struct Case {
    std::string in;
    const char* sha1;
    const char* sha256;
  };
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha1_hex(c.in), c.sha1) << c.in.substr(0, 20);
    EXPECT_EQ(sha256_hex(c.in), c.sha256) << c.in.substr(0, 20);
  }
}

TEST(Sha, RawDigestAndWebSocketAccept) {
  std::array<uint8_t, 20> d{};
  // The raw bytes must match the hex form of the same input: a9993e36...d89d starts with a9 99 and
  // ends with 9d.
  sha1_digest("abc", d);
  EXPECT_EQ(d[0], 0xa9);
  EXPECT_EQ(d[1], 0x99);
  EXPECT_EQ(d[19], 0x9d);
  // RFC 6455 section 1.3: the server's answer to the sample key.
  EXPECT_EQ(sha1_base64("dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11"),
            "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"a", "YQ=="},    {"ab", "YWI="},         {"abc", "YWJj"},
  };
  // The rows cover every remainder of the length by 3: one byte left over gives two padding signs,
  // two give one, and none gives no padding. Each pair is run in both directions.
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(base64_encode(raw), text) << raw;
    EXPECT_EQ(base64_decode(text), raw) << text;
    // strlen is enough here because no vector contains a zero byte; the random test below covers
    // binary data.
    std::vector<uint8_t> raw_bytes(raw, raw + strlen(raw));
    std::vector<uint8_t> text_bytes(text, text + strlen(text));
    EXPECT_EQ(base64_encode_bytes(raw_bytes), text_bytes) << raw;
    EXPECT_EQ(base64_decode_bytes(text_bytes), raw_bytes) << text;
  }
  EXPECT_EQ(base64_encode_buf(nullptr, 3), "");
  EXPECT_EQ(base64_encode_buf("abc", -1), "");
}

// Every length and every byte value, against OpenSSL's block encoder and decoder.
TEST(Base64, AgreesWithOpenSslOnRandomData) {
  // The fixed seed makes a failure repeatable, and the length in the message identifies the
  // failing round.
  std::mt19937 rng(7);
  for (int len = 1; len <= 200; ++len) {
    std::string raw(len, '\0');
    for (auto& c : raw) c = static_cast<char>(rng());
    // Each started group of 3 bytes becomes 4 characters, and EVP_EncodeBlock adds a terminating
    // zero. For 200 bytes that is 4 * 67 + 1 = 269.
    std::string ref(4 * ((len + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(ref.data()),
                            reinterpret_cast<const unsigned char*>(raw.data()), len);
    // The returned length leaves out the terminating zero, so this cuts it off before the
    // comparison.
    ref.resize(n);
    ASSERT_EQ(base64_encode(raw).str(), ref) << len;
    ASSERT_EQ(base64_decode(ref).str(), raw) << len;
  }
}

TEST(Base64, StrictThenTolerantDecoding) {
  struct Case {
    std::string text;
    std::string as_string;  // base64_decode: blanks read as '+'
    std::string as_bytes;   // base64_decode_bytes: blanks dropped
  };
  // The two decoders differ only on blanks. Four characters "  //" become "++//" in the string
  // decoder, giving FB EF FF, while the byte decoder is left with "//", an incomplete group. In
  // "Zm9v YmFy" the blank makes nine characters for the string decoder, which fails, but the byte
  // decoder drops it and succeeds. Characters such as '-' and '_' are skipped by both, not read as
  // the URL-safe alphabet.
  const Case cases[] = {
      {"YWJj", "abc", "abc"},
      {"YWJj\r\n", "abc", "abc"},
      {"Zm9v\nYmFy", "foobar", "foobar"},
      {std::string("Zm9v\0", 5), "foo", "foo"},
      {"Zm-9_v", "foo", "foo"},
      {"YWJ", "", ""},
      {"YW=j", "", ""},
      {"====", "", ""},
      {"Zg", "", ""},
      {"  //", "\xFB\xEF\xFF", ""},
      {"Zm9v YmFy", "", "foobar"},
      {"\r\n", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_decode(c.text).str(), c.as_string) << c.text;
    std::vector<uint8_t> in(c.text.begin(), c.text.end());
    std::vector<uint8_t> want(c.as_bytes.begin(), c.as_bytes.end());
    EXPECT_EQ(base64_decode_bytes(in), want) << c.text;
  }
}

TEST(Base64, PaddingBitsAreNotChecked) {
  // 'Zh==' carries stray low bits after the 'f'; they are ignored, not refused.
  EXPECT_EQ(base64_decode("Zh=="), "f");
  // The '9' is 111101 in binary; its upper four bits finish the 'o' and the low 01 is dropped. The
  // regular form "Zm8=" has 00 there.
  EXPECT_EQ(base64_decode("Zm9="), "fo");
}

}  // namespace
}  // namespace qelt
