/*
 * Computes an MD5 through OpenSSL's EVP interface and returns it as 32 hex characters, or as an
 * empty string when the digest fails.
 */
#include "foundation/yq_encoder_md5.h"

#include <openssl/evp.h>

#include <memory>

namespace qelt {

namespace detail {

ByteString digest_to_hex(const unsigned char* digest, size_t n, const char* digits) {
  std::string r(n * 2, '\0');
  for (size_t i = 0; i < n; ++i) {
    r[2 * i] = digits[digest[i] >> 4];
    r[2 * i + 1] = digits[digest[i] & 15];
  }
  return ByteString(std::move(r));
}

}  // namespace detail

ByteString md5_hex_of_buf(const void* p, int32_t len) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  static const unsigned char kNothing = 0;
  // A null pointer or a length of zero or less is digested as zero bytes, with data still pointing
  // at a real byte.
  const void* data = (p && len > 0) ? p : &kNothing;
  size_t n = (p && len > 0) ? static_cast<size_t>(len) : 0;
  if (EVP_Digest(data, n, md, &md_len, EVP_md5(), nullptr) != 1 || md_len != 16) return {};
  return detail::digest_to_hex(md, md_len, detail::kHexUpper);
}

ByteString md5_hex_of_text(std::string_view text) {
  return md5_hex_of_buf(text.data(), static_cast<int32_t>(text.size()));
}

}  // namespace qelt
