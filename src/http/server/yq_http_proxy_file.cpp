/*
 * Presents a local file as a far server's HTTP answer: a made-up head first, then the file's
 * bytes. Poll tells whether Read_Data has more to give; both go by the same progress counters, so
 * the answer can be read only once, front to back.
 */
#include "http/server/yq_http_proxy_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "foundation/system/ex_funcs_file.h"
#include "foundation/text/ex_funcs_num.h"

namespace qelt {

std::shared_ptr<IHttp_Uplink_Proxy> TYQ_Http_proxy_from_file::CreateProxylink(const ByteString& local_file) {
  struct stat st {};
  if (local_file.empty() || ::stat(file_os_name(local_file).c_str(), &st) != 0) return nullptr;
  return std::make_shared<TYQ_Http_proxy_from_file>(local_file);
}

TYQ_Http_proxy_from_file::TYQ_Http_proxy_from_file(const ByteString& fname) : fh(TShareFile::OpenRead(fname)) {
  // Taken once, so the content-length sent and the limit on reading agree even if the file's size
  // changes later.
  announced_ = fh->Size();
  RT.headers = std::string_view("HTTP/1.0 200 OK\r\nconnection:close\r\ncontent-length: ") + int_to_text_fast(announced_) +
               "\r\ncontent-type:application/octet-stream\r\n\r\n";
}

TYQ_Http_proxy_from_file::~TYQ_Http_proxy_from_file() {
  if (fh) fh->close();
}

int32_t TYQ_Http_proxy_from_file::Poll() {
  if (head_sent_ < RT.headers.size()) return 1;
  // A file that shrank never reaches announced_; file_ended_ then finishes the answer.
  if (file_sent_ < announced_ && !file_ended_) return 1;
  return -99;
}

// The offset is ignored. Head and file bytes never share a call: after the head, a 10-byte file
// read with length 4 gives 4, 4, 2, then 0.
int32_t TYQ_Http_proxy_from_file::Read_Data(int64_t offset, void* buffer, int32_t length) {
  (void)offset;
  if (!buffer || length <= 0) return 0;
  if (head_sent_ < RT.headers.size()) {
    const size_t n = std::min(RT.headers.size() - head_sent_, static_cast<size_t>(length));
    std::memcpy(buffer, RT.headers.data() + head_sent_, n);
    head_sent_ += n;
    RT.is_header_sent = head_sent_ == RT.headers.size();
    return static_cast<int32_t>(n);
  }
  // Bytes the file gained after the head went out would make the answer longer than it
  // said: the client would take them for the start of another answer.
  const int64_t left = announced_ - file_sent_;
  if (left <= 0 || file_ended_) return 0;
  const int32_t want = static_cast<int32_t>(std::min<int64_t>(left, length));
  const int32_t got = fh->ReadData(buffer, want);
  if (got <= 0) {
    file_ended_ = true;
    return 0;
  }
  file_sent_ += got;
  return got;
}

int32_t TYQ_Http_proxy_from_file::Write_Data(const void* buffer, int32_t length) {
  (void)buffer;
  (void)length;
  return 0;
}

}  // namespace qelt
