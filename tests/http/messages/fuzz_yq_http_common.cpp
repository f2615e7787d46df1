// The request head parse with its range, forwarded-address and query lookups, the body
// text of a chunked body, and the document-to-path mapping, on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/process/ex_funcs_process.h"
#include "http/messages/yq_http_common.h"

namespace {

class FuzzConn final : public qelt::ITF_TCP_SVR_Conn {
 public:
  qelt::ByteString Remote_IP() override { return "127.0.0.1"; }
  qelt::ByteString Local_ip() override { return "127.0.0.1"; }
  int32_t Local_port() override { return 1; }
  int32_t Remote_port() override { return 2; }
  int32_t SendString(std::string_view a, std::string_view b) override {
    return static_cast<int32_t>(a.size() + b.size());
  }
  int32_t SendData(const void*, int32_t len, bool) override { return len; }
  int64_t Sending_Size() override { return 0; }
  int32_t SocketHandle() override { return 3; }
  qelt::Tfifo_Mem_stream* out_buf() override { return nullptr; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = [] {
    qelt::process_startup();
    return true;
  }();
  (void)started;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // The head is everything up to the first empty line; what follows is the body.
  const size_t end = in.find("\r\n\r\n");
  const std::string_view head = end == std::string_view::npos ? in : in.substr(0, end + 4);
  const std::string_view body = end == std::string_view::npos ? std::string_view() : in.substr(end + 4);

  FuzzConn conn;
  qelt::THttp_Request req;
  req.set_Conn(&conn);
  req.Init_header(qelt::ByteString(head));
  req.Content.buf->WriteString(body);
  (void)req.PostParams();
  (void)req.QuerysOf("a");
  (void)req.QuerysOfAsInt("n");
  (void)req.PostParamsOf("a");
  (void)qelt::THttp_Request::decode_chunked_body(body);
  (void)qelt::TYQ_HTTP_Base::document_path("/srv/www", req.Document.view());
  // A length is a count or absent, never signed.
  if (req.Content_length < -1) std::abort();
  // A root given in code page 936: a path, when there is one, is its system name itself
  // (a document naming the root folder, such as "/T.."'s ".") or lies below it.
  const qelt::ByteString mapped = qelt::TYQ_HTTP_Base::document_path(qelt::ByteString(std::string("/srv/\xB8\xF9")),
                                                                     req.Document.view());
  if (!mapped.empty() && mapped.view() != "/srv/\xE6\xA0\xB9" && mapped.view().substr(0, 9) != "/srv/\xE6\xA0\xB9/") {
    std::abort();
  }
  (void)qelt::TYQ_HTTP_Base::content_type_of_file(req.Document.view(), "x/y");

  // The same request answered: its range and headers go through the writer.
  qelt::Thttp_Response resp;
  resp.set_Conn(&conn);
  resp.Range = req.Range;
  resp.SetHeaders("Location", req.Document);
  resp.Send_header();
  return 0;
}
