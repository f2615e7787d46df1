/*
 * Finds a port by trial binding; the probe socket closes on return, so the port is not reserved.
 */
#include "net/servers/yq_svr_socket.h"

#include "foundation/system/posix_io.h"
#include "foundation/text/ex_funcs_num.h"
#include "net/sockets/yq_socket_basefunc.h"

namespace qelt {

int32_t get_free_tcp_port() {
  const int32_t start = rand_int(10000, 50000);
  UniqueFd fd(sock_new_tcp());
  if (fd.get() <= 0) return start;
  // A failed bind leaves the socket unbound, so one descriptor serves every try.
  for (int32_t port = start; port <= 65000; port++)
    if (sock_bind_ip(fd.get(), 0, port) == 0) return port;
  return start;
}

}  // namespace qelt
