// Test peers for the pooled TCP server: an echo handler and blocking loopback clients.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "foundation/containers/ext_mem_fifo.h"
#include "foundation/system/posix_io.h"
#include "net/servers/yq_svr_socket_tcp.h"
#include "support/tcp_loopback.h"

namespace qelt::testing {

// Sends back whatever arrives.
inline void echo_what_arrives(TYQ_TCP_SVR_Conn* c) {
  Tfifo_Mem_stream* in = c->in_buf();
  const ByteString s = in->asString(0);
  in->Delete(s.len());
  c->SendData(s.data(), s.len(), false);
}

// Raises the soft descriptor limit to at least n; false when the hard limit is lower.
inline bool raise_fd_limit(rlim_t n) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  if (rl.rlim_cur >= n) return true;
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < n) return false;
  rl.rlim_cur = n;
  return ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

}  // namespace qelt::testing
