// The file uplink: answers a request a server connection holds open with a local file,
// as a fixed HTTP/1.0 head and then the file's bytes, through IHttp_Uplink_Proxy. Used
// to send a cached copy of an earlier download or a file registered for a link.
//
// Only the worker serving the connection calls it; it has no lock of its own.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/bytes/byte_string.h"
#include "http/messages/yq_http_common.h"
#include "storage/files/yq_file_io.h"

namespace qelt {

class TYQ_Http_proxy_from_file : public IHttp_Uplink_Proxy {
 public:
  struct TRT {
    ByteString headers;  // the complete head
    bool is_header_sent = false;
  };

  // A new uplink on the file (symbolic links followed), or nullptr when there is no such
  // file. A file that exists but cannot be opened raises std::system_error.
  static std::shared_ptr<IHttp_Uplink_Proxy> CreateProxylink(const ByteString& local_file);

  // Opens the file for reading (std::system_error when it cannot) and builds the head
  // with its size.
  explicit TYQ_Http_proxy_from_file(const ByteString& fname);
  ~TYQ_Http_proxy_from_file() override;

  int32_t Response_Code() override { return 200; }
  // 1 while head or announced file bytes remain; -99 once all went out (or the file
  // ended before its announced size).
  int32_t Poll() override;
  ByteString Response_Text() override { return ByteString(); }
  // The head first (as much as fits, the rest on the next calls), then the file read
  // sequentially, never past the size the head announced. The offset is not used.
  int32_t Read_Data(int64_t offset, void* buffer, int32_t length) override;
  // What the client sends is discarded.
  int32_t Write_Data(const void* buffer, int32_t length) override;

  const ByteString& FileName() const { return fh->FileName(); }
  // The file size the head announced.
  int64_t announced_size() const noexcept { return announced_; }

  std::unique_ptr<TShareFile> fh;
  TRT RT;

 private:
  int64_t announced_ = 0;
  size_t head_sent_ = 0;    // bytes of the head handed out so far
  int64_t file_sent_ = 0;   // file bytes handed out so far
  bool file_ended_ = false; // a read found the end before the announced size
};

}  // namespace qelt
