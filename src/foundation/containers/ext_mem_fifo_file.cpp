// The FIFO's file, digest and wide-text members, over the file and code-page routines.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>

#include "foundation/containers/ext_mem_fifo.h"
#include "foundation/system/ex_funcs_file.h"
#include "foundation/system/posix_io.h"
#include "foundation/text/yq_encoder_utf8.h"

namespace qelt {

namespace {

// Call it straight after the failed system call, before anything else can change errno.
[[noreturn]] void raise_errno(const char* what, const ByteString& fname) {
  throw std::system_error(errno, std::generic_category(),
                          std::string(what) + " " + fname.str());
}

}  // namespace

WideString Tfifo_Mem_stream::asWideString(int32_t len) { return text_to_unicode(asString(len)); }

ByteString Tfifo_Mem_stream::MD5Buf() {
  LockGuard g(iLock);
  // An empty stream may hold no buffer, so it is answered before front() is used.
  if (data_len_ == 0) return ByteString();
  return md5_buf(front(), data_len_);
}

void Tfifo_Mem_stream::SaveToFile(const ByteString& fname) {
  const std::string os_name = file_os_name(fname);
  UniqueFd f(::open(os_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!f) raise_errno("cannot open", fname);
  // Held across the write and the truncation, so both work from the same data_len_.
  LockGuard g(iLock);
  if (!pwrite_all(f.get(), front(), static_cast<size_t>(data_len_), 0)) {
    raise_errno("cannot write", fname);
  }
  // A longer old file keeps no tail behind the new content.
  if (::ftruncate(f.get(), data_len_) != 0) raise_errno("cannot truncate", fname);
}

int32_t Tfifo_Mem_stream::LoadFromFile(const ByteString& fname) {
  LockGuard g(iLock);
  // Emptying first means that a missing file, or a failure further down, leaves an empty stream
  // instead of the old content.
  Reset(false);
  const std::string os_name = file_os_name(fname);
  UniqueFd f(::open(os_name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) {
    if (errno == ENOENT) return 0;
    raise_errno("cannot open", fname);
  }
  struct stat st;
  if (::fstat(f.get(), &st) != 0) raise_errno("cannot stat", fname);
  // The margin of 64 keeps size + 64 below within int32_t.
  if (st.st_size >= std::numeric_limits<int32_t>::max() - 64) {
    throw EStreamError("file too large for a memory stream: " + fname.str());
  }
  const auto size = static_cast<int32_t>(st.st_size);
  // Nothing old needs copying, so a fresh block replaces the buffer. The old one is freed only
  // after malloc succeeds, which keeps databuf and capacity_ matching when bad_alloc is thrown. A
  // 4096-byte file gets 4160 bytes, so up to 64 bytes added since fstat are still read.
  if (capacity_ < size) {
    auto* nb = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size) + 64));
    if (!nb) throw std::bad_alloc();
    std::free(databuf);
    databuf = nb;
    capacity_ = size + 64;
  }
  // Read what the file holds now, never more than the buffer takes.
  const ssize_t r = read_all(f.get(), databuf, static_cast<size_t>(capacity_));
  if (r < 0) raise_errno("cannot read", fname);
  const auto got = static_cast<int32_t>(r);
  Read_pos_ = 0;
  // Set only after a successful read, from the bytes that arrived and not from the fstat size.
  data_len_ = write_pos_ = got;
  publish_length();
  return got;
}

}  // namespace qelt
