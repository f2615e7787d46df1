// Any bytes from a client into a handler connection, starting in each handshake state and
// in the relay (the first byte picks the state and the size of the pieces the bytes come
// in). Whatever arrives, the handler never consumes more than it was given, never writes
// to an uplink before one connected, and relays every byte it took in the relay state.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "overlay/services/yq_socks_svr_base.h"

namespace {

class FuzzSocksUplink : public qelt::ISocks_uplink_socket {
 public:
  int32_t Read_Data(void*, int32_t, int32_t) override { return -1; }
  int32_t Write_Data(const void*, int32_t len) override {
    if (!up) std::abort();
    const int32_t n = std::min(len, limit);
    taken += n;
    return n;
  }
  bool Connected() override { return up; }
  int32_t Remote_Port() override { return 1; }
  qelt::ByteString Remote_IP() override { return qelt::ByteString("not an address"); }
  int32_t Local_Port() override { return 0; }
  qelt::ByteString Local_IP() override { return qelt::ByteString(); }
  void Set_Server_Host(std::string_view) override {}
  void Set_Conn_Event(qelt::TYQ_Socks_conn_event ev) override { event = std::move(ev); }
  void Open() override {}
  void Close() override {}
  void Execute() override {
    if (!up && event) {
      up = true;
      event(this, 1);
    }
  }
  bool up = false;
  int32_t limit = 7;
  int64_t taken = 0;
  qelt::TYQ_Socks_conn_event event;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  qelt::TYQ_Socks_svr_handler handler;
  const int start = data[0] & 3;
  handler.set_must_auth((data[0] & 0x80) && start != 3);
  handler.on_socks_auth = [](int32_t, const qelt::ByteString& u, const qelt::ByteString&) {
    return u.size() % 2 == 0;
  };
  std::shared_ptr<FuzzSocksUplink> up;
  handler.on_create_uplink_socket = [&](qelt::TYQ_Socks_svr_handler_conn&, const qelt::ByteString&) {
    up = std::make_shared<FuzzSocksUplink>();
    return up;
  };
  qelt::TYQ_Socks_svr_handler_conn conn;
  conn.parent_handler = &handler;
  conn.on_write_data_out = [](const void*, int32_t n) { return n; };
  if (start >= 1) {
    // Greeting for no authentication or for username/password, answered.
    qelt::Tfifo_Mem_stream g;
    const uint8_t greet[3] = {5, 1, static_cast<uint8_t>(start == 1 ? 2 : 0)};
    g.Write(greet, 3);
    handler.handle_tcp_data_come(1, conn, g);
  }
  if (start == 3) {
    qelt::Tfifo_Mem_stream r;
    const uint8_t req[10] = {5, 1, 0, 1, 127, 0, 0, 1, 0, 80};
    r.Write(req, 10);
    handler.handle_tcp_data_come(1, conn, r);
    conn.Execute();
    if (conn.state != qelt::TYQ_Socks_svr_handler_conn::kStateRelay) std::abort();
  }
  const size_t piece = 1 + (data[0] >> 2 & 15);
  qelt::Tfifo_Mem_stream input;
  int64_t given = 0;
  const bool relaying = start == 3;
  for (size_t at = 1; at < size; at += piece) {
    const size_t n = std::min(piece, size - at);
    input.Write(data + at, static_cast<int32_t>(n));
    given += static_cast<int64_t>(n);
    const int32_t before = input.DataLength();
    handler.handle_tcp_data_come(1, conn, input);
    if (input.DataLength() > before) std::abort();
    conn.Execute();
  }
  if (relaying) {
    // Partial writes leave the rest; passes take it all in the end.
    for (int i = 0; i < 4096 && input.DataLength() > 0; i++) handler.handle_tcp_data_come(1, conn, input);
    if (up->taken != given) std::abort();
  }
  return 0;
}
