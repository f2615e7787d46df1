// A connection of the mixed TCP and KCP server that sends back every byte it reads: the
// server side of echo tests and benchmarks over either transport.
#pragma once

#include <cstdint>

#include "foundation/bytes/byte_string.h"
#include "net/servers/yq_svr_socket_v3.h"

namespace qelt::testing {

class MixEchoConn : public TYQ_Socket_svr_conn_v3 {
 protected:
  void onRead() override {
    const ByteString all = in_buf()->asString(0);
    in_buf()->Delete(static_cast<int32_t>(all.size()));
    SendData(all.data(), static_cast<int32_t>(all.size()));
  }
};

}  // namespace qelt::testing
