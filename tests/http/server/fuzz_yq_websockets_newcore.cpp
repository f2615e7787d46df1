// A server connection's data-read step over arbitrary bytes, without sockets: the first
// byte picks the server mode and how the rest is cut into reads; every read is appended to
// the connection's input and handed to the step, as the TCP server does. Checks that a
// waiting head never holds more than the head limit and one read, and that the request
// state stays one the core knows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "http/server/yq_websockets_newcore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int32_t mode = 1 + data[0] % 3;
  const size_t piece = 1 + (data[0] >> 2) * 37u;
  ++data;
  --size;
  qelt::TYQ_WebSocket_Server svr;
  svr.SetSVR_Mode(mode);
  svr.on_http_exec = [](qelt::THttp_Request& rq, qelt::Thttp_Response& rs) {
    const qelt::ByteString body = rq.PostParams();
    if (rq.Document == "/throw") throw std::runtime_error("hook");
    rs.Response200(body);
  };
  svr.on_ws_conn_data_come = [](qelt::TYQ_WS_Conn* c, const qelt::ByteString&, const qelt::ByteString& d) {
    c->ws_sendString(d);
  };
  svr.on_ws_conn_binary_data_come = [](qelt::TYQ_WS_Conn* c, const qelt::ByteString&, const void* d, int32_t n) {
    c->ws_sendData(d, n);
  };
  qelt::TYQ_WS_Conn conn;
  conn.SetActive(true);
  conn.Execute();  // started: no socket, so only the start runs
  svr.DoConnected(&conn);
  for (size_t off = 0; off < size; off += piece) {
    const size_t n = std::min(piece, size - off);
    conn.in_buf()->Write(data + off, static_cast<int32_t>(n));
    svr.DoDataRead(&conn);
    const int32_t st = conn.State();
    const bool known = st == -1 || (st >= 1 && st <= 4) || (st >= 11 && st <= 16);
    if (!known) std::abort();
    if (st == qelt::TYQ_WS_Conn::kWaitHead &&
        conn.in_buf_data_len() > qelt::TYQ_WS_Conn::kMaxHead + static_cast<int32_t>(piece)) {
      std::abort();
    }
    // Answered output is never taken by a socket here: keep the run small.
    conn.out_buf()->Reset(true);
  }
  conn.SetActive(false);
  return 0;
}
