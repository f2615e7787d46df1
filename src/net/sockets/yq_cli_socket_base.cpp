/*
 * Answers which addresses and ports the socket is using. Each reader loads the atomic handle once,
 * so its check and its call use the same number even if another thread changes the handle in
 * between.
 */
#include "net/sockets/yq_cli_socket_base.h"

#include "net/sockets/yq_socket_basefunc.h"

namespace qelt {

ByteString TYQ_Socket_base::Local_ip() const {
  int fd = socketHandle();
  return fd < 0 ? ByteString() : sock_local_ip_text(fd);
}

ByteString TYQ_Socket_base::Remote_ip() const {
  int fd = socketHandle();
  return fd < 0 ? ByteString() : sock_remote_ip_text(fd);
}

int32_t TYQ_Socket_base::Local_port() const noexcept {
  int fd = socketHandle();
  return fd < 0 ? 0 : sock_local_port(fd);
}

int32_t TYQ_Socket_base::Remote_port() const noexcept {
  int fd = socketHandle();
  return fd < 0 ? 0 : sock_remote_port(fd);
}

}  // namespace qelt
