/*
 * Computes MD5 digests through OpenSSL's EVP interface, in one call for memory and in chunks for
 * files, and renders them in upper case with digest_to_hex. If OpenSSL cannot set up or finish the
 * digest the result is empty, while a failure to open or read an existing file throws.
 */
#include "foundation/digest/yq_encoder_md5.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "foundation/system/ex_funcs_file.h"
#include "foundation/system/posix_io.h"

namespace qelt {

namespace detail {

ByteString digest_to_hex(const unsigned char* digest, size_t n, const char* digits) {
  // Each byte becomes two digits, high half first: 0x3F gives 3 then F with the upper-case table.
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
  // Gives EVP_Digest a valid address when there is nothing to digest; with n = 0 it is not read.
  static const unsigned char kNothing = 0;
  const void* data = (p && len > 0) ? p : &kNothing;
  size_t n = (p && len > 0) ? static_cast<size_t>(len) : 0;
  if (EVP_Digest(data, n, md, &md_len, EVP_md5(), nullptr) != 1 || md_len != 16) return {};
  return detail::digest_to_hex(md, md_len, detail::kHexUpper);
}

ByteString md5_hex_of_text(std::string_view text) {
  return md5_hex_of_buf(text.data(), static_cast<int32_t>(text.size()));
}

ByteString md5_hex_of_file(const ByteString& file_name) {
  const std::string path = file_os_name(file_name);
  struct stat st;
  // Missing files and folders are sorted out before the open, so they return empty instead of
  // throwing.
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return {};
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) throw std::system_error(errno, std::generic_category(), "open " + path);
  const int fd = file.get();
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return {};
  // Asked of the open descriptor, so the size belongs to the file being read even if the path was
  // replaced after the stat.
  int64_t size = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  std::vector<unsigned char> buf(16384);
  // Reads until the size it had at the start; a file that shrinks meanwhile ends early.
  for (int64_t pos = 0; pos < size;) {
    ssize_t n = read_some(fd, buf.data(), buf.size());
    if (n < 0) throw std::system_error(errno, std::generic_category(), "read " + path);
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    pos += n;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &md_len) != 1 || md_len != 16) return {};
  return detail::digest_to_hex(md, md_len, detail::kHexUpper);
}

}  // namespace qelt
