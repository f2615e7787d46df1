// Any bytes from a SOCKS server into the uplink's client, after its opening for SOCKS 4,
// 5 (with or without credentials, to an address or a name) or the variant (the first byte
// picks which and the size of the pieces the bytes come in). Whatever the server answers,
// the client reports at most one outcome (connected or an error), hands over data only
// once connected, and never hands over or drops more than it was given.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "overlay/services/yq_socks_cli.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* const kUrls[] = {"socks4://u@127.0.0.1:1080", "socks5://127.0.0.1:1080",
                                      "socks5://bob:pw@127.0.0.1:1080", "socks6://127.0.0.1:1080"};
  qelt::TYQ_Socks_cli_socket_mix cli;
  // A transport type that opens nothing: the test stands in for it.
  cli.set_socket_type(7);
  cli.setting().set_url(kUrls[data[0] & 3]);
  cli.set_server_host((data[0] & 4) ? "host.test:80" : "127.0.0.1:80");
  int connected = 0;
  int errors = 0;
  int64_t handed = 0;
  cli.events.on_connected = [&](qelt::TObject*) { connected++; };
  cli.events.on_connect_error = [&](qelt::TObject*, int32_t) { errors++; };
  cli.events.on_conn_data_come = [&](qelt::TObject*, qelt::Tfifo_Mem_stream& b) {
    if (connected != 1) std::abort();
    handed += b.DataLength();
    b.Delete(b.DataLength());
    return true;
  };
  cli.SetActive(true);
  cli.on_transport_connected();
  const size_t piece = 1 + (data[0] >> 3 & 31);
  qelt::Tfifo_Mem_stream input;
  int64_t given = 0;
  for (size_t at = 1; at < size; at += piece) {
    const size_t n = std::min(piece, size - at);
    input.Write(data + at, static_cast<int32_t>(n));
    given += static_cast<int64_t>(n);
    const int32_t before = input.DataLength();
    cli.on_transport_data(input);
    if (input.DataLength() > before) std::abort();
    if (connected + errors > 1) std::abort();
    const int32_t st = cli.state().socks_state;
    if (st != 0 && st != 1 && st != 3 && st != 5) std::abort();
    if ((st == 5) != (connected == 1)) std::abort();
  }
  // Once connected, everything after the answer is data: nothing stays behind.
  if (connected == 1 && input.DataLength() != 0) std::abort();
  if (handed > given) std::abort();
  return 0;
}
