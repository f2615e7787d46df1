// An in-memory server connection for the HTTP message tests: what the answer writer
// queues is appended to one byte string, in order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/bytes/byte_string.h"
#include "foundation/containers/ext_mem_fifo.h"
#include "net/sockets/yq_socket_common.h"

namespace qelt::testing {

// Keeps in memory what a socket would carry, so a test can compare whole answers byte for byte.
// Both send methods append to sent, add one to sends and report the full length as taken. The
// addresses come from the constructor; the ports and the handle are constants.
class MemoryConn final : public ITF_TCP_SVR_Conn {
 public:
  explicit MemoryConn(std::string remote = "127.0.0.1", std::string local = "127.0.0.1")
      : remote_(std::move(remote)), local_(std::move(local)) {}

  ByteString Remote_IP() override { return ByteString(remote_); }
  ByteString Local_ip() override { return ByteString(local_); }
  int32_t Local_port() override { return 8080; }
  int32_t Remote_port() override { return 40000; }
  int32_t SendString(std::string_view str, std::string_view str2) override {
    sent.append(str).append(str2);
    ++sends;
    return static_cast<int32_t>(str.size() + str2.size());
  }
  // A null pointer or a length of zero or less adds no bytes, yet it counts as a send and len
  // comes back.
  int32_t SendData(const void* data, int32_t len, bool thenCloseConn) override {
    if (data && len > 0) sent.append(static_cast<const char*>(data), static_cast<size_t>(len));
    ++sends;
    // Once set, the wish to close stays set through later sends.
    close_after = close_after || thenCloseConn;
    return len;
  }
  int64_t Sending_Size() override { return sending_size; }
  int32_t SocketHandle() override { return 7; }
  Tfifo_Mem_stream* out_buf() override { return &out; }

  std::string sent;
  int sends = 0;
  bool close_after = false;
  int64_t sending_size = 0;
  Tfifo_Mem_stream out;

 private:
  std::string remote_;
  std::string local_;
};

}  // namespace qelt::testing
