// The base of every client socket class (TCP, UDP, blocking TCP, ICMP): the socket handle
// and its address readers. Apart from the TCP classes, so that the datagram sockets need
// none of their types.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/bytes/byte_string.h"
#include "foundation/containers/tobject.h"

namespace qelt {

// The socket handle and its address readers; base of every client socket class.
class TYQ_Socket_base : public TObject {
 public:
  TYQ_Socket_base() = default;
  ~TYQ_Socket_base() override = default;
  TYQ_Socket_base(const TYQ_Socket_base&) = delete;
  TYQ_Socket_base& operator=(const TYQ_Socket_base&) = delete;

  // The descriptor, -1 when there is none.
  int socketHandle() const noexcept { return FSocketHandle.load(std::memory_order_acquire); }
  // Read from the socket each time; "" or 0 without a socket.
  ByteString Local_ip() const;
  ByteString Remote_ip() const;
  int32_t Local_port() const noexcept;
  int32_t Remote_port() const noexcept;

 protected:
  // Atomic because writers on other threads of the buffered client look at it.
  std::atomic<int> FSocketHandle{-1};
};

}  // namespace qelt
