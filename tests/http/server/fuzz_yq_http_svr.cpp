// The older server connection's read step over arbitrary bytes, without sockets: the
// first byte picks plain HTTP or rk-http and how the rest is cut into reads; each read is
// appended to the connection's input and handed to onRead, as the pooled server does.
// Checks that the state stays one of the seven, and that a body never holds more than its
// announced length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "foundation/containers/ext_mem_fifo.h"
#include "http/server/yq_http_svr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool rk = (data[0] & 1) != 0;
  const size_t piece = 1 + (data[0] >> 1) * 37u;
  ++data;
  --size;
  std::unique_ptr<qelt::TYQ_http_svr_conn> conn(rk ? new qelt::TYQ_RKhttp_svr_conn(-1)
                                                    : new qelt::TYQ_http_svr_conn(-1));
  conn->Events.OnExec = [](qelt::TYQ_http_svr_conn*, qelt::THttp_Request& rq, qelt::Thttp_Response& rs) {
    if (rq.Document == "/throw") throw std::runtime_error("hook");
    rs.Response200(rq.PostParams());
  };
  conn->Task_Init();
  conn->onConnect();
  for (size_t off = 0; off < size; off += piece) {
    const size_t n = std::min(piece, size - off);
    conn->in_buf()->Write(data + off, static_cast<int32_t>(n));
    conn->onRead();
    conn->onWrite();
    const int32_t st = conn->State();
    if (st < qelt::hcs_none || st > qelt::hcs_uplink_proxy) std::abort();
    const qelt::THttp_Request& rq = *conn->Request;
    if (rq.Content_length >= 0 && rq.Content.Get_Data_len > rq.Content_length) std::abort();
    conn->out_buf()->Reset(true);
  }
  conn->Task_Done();
  return 0;
}
