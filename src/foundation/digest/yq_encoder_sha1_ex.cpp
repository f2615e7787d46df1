/*
 * Computes SHA-1 and SHA-256 digests with OpenSSL's one-call EVP_Digest and returns them as raw
 * bytes, hex or Base64. The public functions build on sha_digest, whose zero length marks a
 * refusal and becomes an empty hex string.
 */
#include "foundation/digest/yq_encoder_sha1_ex.h"

#include <openssl/evp.h>

#include <algorithm>

#include "foundation/digest/yq_encoder_base64.h"
#include "foundation/digest/yq_encoder_md5.h"

namespace qelt {

namespace {

// The digest of text into md; returns its length (0 when the library refused).
unsigned int sha_digest(std::string_view text, const EVP_MD* md_type, unsigned char* md) {
  unsigned int md_len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &md_len, md_type, nullptr) != 1) return 0;
  return md_len;
}

}  // namespace

ByteString sha1_hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = sha_digest(text, EVP_sha1(), md);
  return n ? detail::digest_to_hex(md, n, detail::kHexLower) : ByteString();
}

ByteString sha256_hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = sha_digest(text, EVP_sha256(), md);
  return n ? detail::digest_to_hex(md, n, detail::kHexLower) : ByteString();
}

void sha1_digest(std::string_view text, std::array<uint8_t, 20>& out) {
  unsigned char md[EVP_MAX_MD_SIZE];
  if (sha_digest(text, EVP_sha1(), md) == 20) {
    std::copy(md, md + 20, out.begin());
  } else {
    // A refusal still leaves out fully written, with zeros.
    out.fill(0);
  }
}

ByteString sha1_base64(std::string_view text) {
  std::array<uint8_t, 20> d;
  sha1_digest(text, d);
  // Twenty bytes are six full groups and two bytes over, so the text ends in one =.
  return base64_encode_buf(d.data(), static_cast<int32_t>(d.size()));
}

}  // namespace qelt
