// The TCP client base with its connect reports recorded, for the socket tests.
#pragma once

#include <cstdint>
#include <vector>

#include "net/sockets/yq_cli_socket.h"

namespace qelt::testing {

class RecordingSocket : public TYQ_tcp_Socket_base {
 public:
  ~RecordingSocket() override { SetActive(false); }
  std::vector<int32_t> results;

 protected:
  void on_connect_result(int32_t code) override {
    results.push_back(code);
    TYQ_tcp_Socket_base::on_connect_result(code);
  }
};

}  // namespace qelt::testing
