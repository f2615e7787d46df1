// Arbitrary bytes through the 936, UTF-8 and UTF-16 conversions: no crash, no read past
// the input, valid UTF-8 out, 936 text that comes back to the same characters, and the
// Big5 guess and conversion on the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/text/ex_funcs_cp.h"
#include "foundation/text/yq_encoder_utf8.h"

using namespace qelt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // 936 bytes, whatever they are, decode to valid UTF-8 that encodes and decodes back.
  std::string u = cp936_to_utf8(in);
  if (utf8_sanitize(u) != u) std::abort();
  if (cp936_to_utf8(utf8_to_cp936(u)) != u) std::abort();
  if (utf16_to_utf8(cp936_to_utf16(in)) != u) std::abort();

  // UTF-8 input: both decoders give the same replacements.
  std::string clean = utf8_sanitize(in);
  if (utf16_to_utf8(utf8_to_utf16(in)) != clean) std::abort();

  ByteString gbk(in, CP_GBK), utf8(in, CP_UTF8);
  ByteString e = TYQ_UTF8::Encode(gbk);
  if (first_high_byte(in) < in.size() && e.view() != u) std::abort();
  (void)TYQ_UTF8::Encode(utf8);
  (void)TYQ_UTF8::Decode(utf8);
  (void)TYQ_UTF8::TryDecode(gbk);
  (void)TYQ_UTF8::TryEncode(gbk);
  (void)TYQ_UTF8::QuanJiao_2_BanJiao(utf8);

  int32_t guess = guess_cjk_encoding(in);
  if (guess < 0 || guess > 2) std::abort();
  if (big5_to_gbk(in).size() != in.size()) std::abort();
  (void)fullwidth_to_ascii(in);
  return 0;
}
