/*
 * Reads one request from a connection, has a hook answer it, and sends the answer from memory,
 * from a file or through an uplink. The connection's state decides what each call does: onRead
 * gathers head and body, dispatch runs the hook, and onWrite then moves a file or uplink forward
 * one step at a time. The rk-http connection swaps the wire format at both ends but shares
 * dispatch and the write steps. The server adds a monitor thread whose timer also drives the
 * session list. Hooks that answer later must clear AutoResponse or hand the connection to an
 * uplink.
 */
#include "http/server/yq_http_svr.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <exception>
#include <string>
#include <vector>

#include "foundation/system/ex_funcs_file.h"
#include "foundation/system/ex_funcs_summary.h"
#include "foundation/text/ex_funcs_num.h"
#include "foundation/text/ex_funcs_param.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/containers/ext_mem_fifo.h"
#include "foundation/threads/guarded_call.h"
#include "http/messages/http_constants.h"
#include "http/client/yq_rkhttp_cli_base.h"
#include "http/messages/yq_rkhttp_common.h"
#include "net/sockets/yq_socket_basefunc.h"

namespace qelt {

namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Methods that are dispatched on the head alone. For the others read_head insists on a length and
// try_dispatch waits until that many body bytes are in.
bool svr_dispatch_without_body(THTTPProtocols m) {
  switch (m) {
    case THTTPProtocols::hpHEAD:
    case THTTPProtocols::hpGET:
    case THTTPProtocols::hpDELETE:
    case THTTPProtocols::hpOPTIONS:
    case THTTPProtocols::hpMove:
    case THTTPProtocols::hpMkCol:
    case THTTPProtocols::hpCopy:
      return true;
    default:
      return false;
  }
}

// A plain file (a link to one counts); folders and missing names are not. The name is
// read as the file layer reads it, so the look-up and the answer reach the same file.
bool svr_is_file(const ByteString& fname) {
  struct stat st {};
  return ::stat(file_os_name(fname).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<uint8_t> svr_bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace

// ============================== response ==============================

TYQ_http_svr_conn* TYQ_http_Response2::svr_conn() const { return dynamic_cast<TYQ_http_svr_conn*>(Conn()); }

void TYQ_http_Response2::Close() {
  if (TYQ_http_svr_conn* c = svr_conn()) c->SendData(nullptr, 0, true);
}

// Only prepares the answer; dispatch sends it after the hook returns. Large files and ranges leave
// an open handle in Sending_File for onWrite to stream, while smaller whole files are loaded into
// Content by answer_cached_file.
void TYQ_http_Response2::SmartSendFile(const ByteString& fname, TYQ_HTTP_Range_REc* range) {
  TYQ_http_svr_conn* c = svr_conn();
  set_content_Type(TYQ_HTTP_Base::content_type_of_file(fname.view(), content_Type()));
  KeepAlive = false;
  const int64_t size = file_size(fname);
  const bool ranged = range && range->enabled;
  if (!c || !svr_is_file(fname)) {
    Response404("file not found.");
    return;
  }
  if (size > kStreamAbove || ranged) {
    std::unique_ptr<TShareFile> fh;
    try {
      // Opened before any header is set, so a file that cannot be read still gets a plain 404.
      fh = TShareFile::OpenRead(fname);
    } catch (const std::exception&) {
      fh.reset();
    }
    if (!fh) {
      Response404("file not found.");
      return;
    }
    // Both ends are inclusive: a file of 1000 bytes gives 0 to 999, hence the + 1 wherever a
    // length is computed from a span.
    TYQ_HTTP_Base::TSpan span{0, size - 1};
    Content.clear();
    Content_length = size;
    if (ranged) {
      span = TYQ_HTTP_Base::range_span(*range, size);
      if (span.end < span.start) {
        set_responseCode(416);
        set_responseCodeText(TYQ_HTTP_Base::httpCode(416));
        SetHeaders("Content-Range", ByteString(std::string_view("bytes */")) + int_to_text_fast(size));
        // No body: the length must not be taken from the file still to send.
        Content_length = -1;
        SetHeaders("Content-Length", "0");
        // Without a handle in Sending_File, dispatch ends the response right after the head.
        fh.reset();
      } else {
        set_responseCode(206);
        set_responseCodeText(TYQ_HTTP_Base::httpCode(206));
        SetHeaders("Content-Range", TYQ_HTTP_Base::range_text(span, size));
        // Bytes 100 to 199 give a length of 100.
        Content_length = span.end - span.start + 1;
      }
    }
    SetHeaders("ETAG2", url_encode(TYQ_HTTP_Base::file_name_part(fname.view()).view()));
    auto& sf = c->Sending_File;
    sf.fh = std::move(fh);
    // start and end stay fixed, while pos moves as file_step sends; the file is finished once pos
    // is greater than end.
    sf.start = span.start;
    sf.end = span.end;
    sf.pos = span.start;
    sf.ranged = ranged;
    if (Content_length == 0) {
      // An empty file: "Content-Length: 0" rather than a length taken from elsewhere.
      Content_length = -1;
      SetHeaders("Content-Length", "0");
    }
    return;
  }
  // Answers stay uncompressed: nothing here compresses a body, and announcing gzip
  // without one would leave the client with nothing.
  if (!answer_cached_file(fname, kNotModifiedSlackMsec, false)) {
    Response404("file not found.");
    return;
  }
  // No body (304, an empty file) is "Content-Length: 0", never a length from elsewhere.
  Content_length = static_cast<int64_t>(Content.size());
  if (Content_length == 0) {
    Content_length = -1;
    // A 304 goes out without the header, because a length there would describe the file and not
    // this empty answer.
    if (responseCode() != 304) SetHeaders("Content-Length", "0");
  }
}

// ============================== connection ==============================

TYQ_http_svr_conn::TYQ_http_svr_conn(int Socket) : TYQ_TCP_SVR_Conn(Socket) {}

TYQ_http_svr_conn::~TYQ_http_svr_conn() {
  // The request's destructor deletes a spool file that is still there.
  Response.reset();
  // Goes after Response, which holds a plain pointer to it.
  Request.reset();
}

// Links the response to the request with a plain pointer, so both objects must exist already and
// the request must outlive the response.
void TYQ_http_svr_conn::reset_exchange() {
  Request->Init();
  Response->Init();
  Response->set_responseCode(200);
  Response->set_responseCodeText("OK");
  Response->AutoResponse = true;
  Response->KeepAlive = false;
  Response->HeaderHaveBeenSent = false;
  Response->Request = Request.get();
}

// Makes a fresh request and response for each use of the connection object. Their connection
// pointer stays null until onConnect sets it.
void TYQ_http_svr_conn::Task_Init() {
  TYQ_TCP_SVR_Conn::Task_Init();
  Request = std::make_unique<THttp_Request>();
  Response = std::make_unique<TYQ_http_Response2>();
  Request->set_Conn(nullptr);
  Response->set_Conn(nullptr);
  reset_exchange();
  Session.reset();
  {
    std::lock_guard<std::mutex> g(uplink_m_);
    IUpload_proxy.reset();
  }
  Sending_File = TSendingFile{};
  keepAlive = TKeepAlive{};
  keepAlive.timeout_sec = 30;
  head_searched_ = 0;
  set_state(hcs_none);
}

void TYQ_http_svr_conn::Task_Done() {
  TYQ_TCP_SVR_Conn::Task_Done();
  std::shared_ptr<IHttp_Uplink_Proxy> gone;
  {
    std::lock_guard<std::mutex> g(uplink_m_);
    // Moved out under the lock and released after it, so the uplink's destructor does not run
    // while uplink_m_ is held.
    gone = std::move(IUpload_proxy);
  }
  gone.reset();
  Sending_File = TSendingFile{};
  Response.reset();
  Request.reset();
}

void TYQ_http_svr_conn::onConnect() {
  // The addresses are read here, on the worker, before the first request needs them.
  if (Request) {
    Request->set_Conn(this);
    Response->set_Conn(this);
  }
  TYQ_TCP_SVR_Conn::onConnect();
}

void TYQ_http_svr_conn::onDisconnect() {
  // A CGI continuation still waiting gets one last call here. It has to come before the state is
  // cleared and before the base class handles the disconnect.
  if (State() == hcs_cgi_executing && CGI_Call_Waiting.enabled && Events.onCGI_EXEC_Next && Request && Response) {
    guarded_call("TYQ_http_svr_conn.cgi_disconnect", [&] { Events.onCGI_EXEC_Next(this, *Request, *Response); });
  }
  set_state(hcs_none);
  TYQ_TCP_SVR_Conn::onDisconnect();
}

// File bytes not yet read from the file: with end 999 and pos 400 that is 600. Bytes already
// queued in the output are not counted.
int64_t TYQ_http_svr_conn::Sending_Size() {
  if (!Sending_File.fh) return 0;
  return std::max<int64_t>(0, Sending_File.end - Sending_File.pos + 1);
}

// Returns a shared reference, so the caller can use the uplink without the lock even if the
// connection drops it meanwhile.
std::shared_ptr<IHttp_Uplink_Proxy> TYQ_http_svr_conn::uplink() {
  std::lock_guard<std::mutex> g(uplink_m_);
  return IUpload_proxy;
}

// Succeeds only while the request is executing, so a connection that has begun its answer or
// already has an uplink refuses. A hook may call for this while it runs, or clear AutoResponse and
// have it done later.
bool TYQ_http_svr_conn::take_uplink(std::shared_ptr<IHttp_Uplink_Proxy> up) {
  if (!up) return false;
  std::lock_guard<std::mutex> g(uplink_m_);
  int32_t executing = hcs_executing;
  // The state changes and the uplink is stored under one lock: a worker that already sees
  // hcs_uplink_proxy waits in uplink() until the pointer and the zeroed offset are in place.
  if (!state_.compare_exchange_strong(executing, hcs_uplink_proxy)) return false;
  IUpload_proxy = std::move(up);
  proxt_fetched_sum = 0;
  return true;
}

void TYQ_http_svr_conn::onRead() {
  if (!Request) return;
  switch (State()) {
    case hcs_none:
      // The count is raised by dispatch and set by error_page, so above zero means this connection
      // has had its request.
      if (keepAlive.Request_Count > 0) {
        // One request a connection: after its answer the connection only drains and
        // closes, whatever else the client sent.
        in_buf()->Reset(false);
        break;
      }
      set_state(hcs_reading_header);
      read_head();
      break;
    case hcs_reading_header:
      read_head();
      break;
    case hcs_reading_context:
      read_body();
      break;
    case hcs_sending_response:
      in_buf()->Reset(false);
      break;
    case hcs_uplink_proxy: {
      std::shared_ptr<IHttp_Uplink_Proxy> up = uplink();
      if (!up) break;
      // What the client sends after the handover is passed to the uplink block by block until the
      // input is empty.
      std::vector<uint8_t> buf(kRelayBlock);
      for (;;) {
        const int32_t n = in_buf()->Read_And_Remove(buf.data(), kRelayBlock);
        if (n <= 0) break;
        guarded_call("IHttp_Uplink_Proxy.Write_Data", [&] { up->Write_Data(buf.data(), n); });
      }
      break;
    }
    default:
      break;  // executing: the bytes wait
  }
}

// Looks for the blank line that ends the head and returns to wait for more bytes if it is not
// there. With a complete head it parses, picks memory or a spool file for the body, and goes
// straight on to read_body.
void TYQ_http_svr_conn::read_head() {
  Tfifo_Mem_stream& in = *in_buf();
  int32_t head_len = 0;
  {
    Tfifo_Mem_stream::Held h = in.Hold();
    const int32_t len = h->DataLength();
    const std::string_view data(reinterpret_cast<const char*>(h.DataPointer(0)), static_cast<size_t>(len));
    // Starts where the last search stopped, so a head that trickles in is not scanned from the
    // beginning each time. The minimum keeps the start inside the data now present.
    const size_t from = static_cast<size_t>(std::min(head_searched_, len));
    size_t at = data.find("\r\n\r\n", from);
    if (at != std::string_view::npos) {
      // The length includes the terminator: a blank line found at offset 200 gives a head of 204
      // bytes, and the body starts right after it.
      head_len = static_cast<int32_t>(at + 4);
    } else if ((at = data.find("\n\n", from)) != std::string_view::npos) {
      head_len = static_cast<int32_t>(at + 2);
    } else {
      // The terminator may straddle the bytes still to come.
      head_searched_ = std::max(0, len - 3);
      return;
    }
  }
  head_searched_ = 0;
  std::string head(static_cast<size_t>(head_len), '\0');
  in.Read_And_Remove(head.data(), head_len);
  THttp_Request& rq = *Request;
  rq.Init_header(ByteString(std::move(head)));
  if (rq.LastError() != 0) {
    error_page(505, "Request Error.");
    return;
  }
  if (!svr_dispatch_without_body(rq.Method) && rq.Content_length < 0) {
    // Without a length the end of the body cannot be known (a chunked body included):
    // the request would wait for ever.
    error_page(411, "Length Required");
    return;
  }
  // Mode 1 keeps the body in a spool file, Mode 0 in memory. read_body chooses its target by this
  // value.
  if (rq.Content_length > kMemoryBodyMax) {
    rq.Content.Mode = 1;
    rq.Content.TMP_FileName = TYQ_HTTP_Base::spool_file();
    try {
      if (!rq.Content.TMP_FileName.empty()) rq.Content.FH = TShareFile::OpenWrite(rq.Content.TMP_FileName);
    } catch (const std::exception& e) {
      note_guarded_error("TYQ_http_svr_conn.spool", e.what());
    }
    // Covers both a missing spool name and a file that would not open.
    if (!rq.Content.FH) {
      ::unlink(rq.Content.TMP_FileName.c_str());
      rq.Content.TMP_FileName.clear();
      error_page(505, "Request Error.");
      return;
    }
  } else {
    rq.Content.Mode = 0;
    rq.Content.buf->Reset(false);
  }
  rq.Content.Get_Data_len = 0;
  out_buf()->Reset(false);
  // After the emptying, which would otherwise take the interim answer with it.
  if (same_text(rq.GetHeaders("Expect").view(), "100-continue")) SendString(kContinue, "");
  Response->Init();
  Response->set_responseCode(200);
  Response->set_responseCodeText("OK");
  Response->HeaderHaveBeenSent = false;
  Response->Request = &rq;
  set_state(hcs_reading_context);
  // Called at once because the body, or its beginning, may have arrived with the head, and no
  // further read event need follow. A request without a body is dispatched through here too.
  read_body();
}

void TYQ_http_svr_conn::read_body() {
  THttp_Request& rq = *Request;
  if (rq.Content_length > 0) {
    // Takes no more than is missing: with a length of 1000, 900 received and 300 waiting, it takes
    // 100 and leaves 200 in the input.
    const int64_t want = rq.Content_length - rq.Content.Get_Data_len;
    if (want > 0) {
      Tfifo_Mem_stream::Held h = in_buf()->Hold();
      const int32_t n = static_cast<int32_t>(std::min<int64_t>(want, h->DataLength()));
      if (n > 0) {
        if (rq.Content.Mode == 1) {
          // A short write means the spool file would lack part of the body, so the request is
          // refused and the hook is not run.
          if (rq.Content.FH->WriteBuf(h.DataPointer(0), n) != n) {
            h->Delete(n);
            error_page(505, "Request Error.");
            return;
          }
        } else {
          rq.Content.buf->Write(h.DataPointer(0), n);
        }
        h->Delete(n);
        rq.Content.Get_Data_len += n;
      }
    }
  }
  try_dispatch();
}

void TYQ_http_svr_conn::try_dispatch() {
  THttp_Request& rq = *Request;
  if (svr_dispatch_without_body(rq.Method) ||
      (rq.Content_length != -1 && rq.Content.Get_Data_len >= rq.Content_length)) {
    dispatch();
  }
}

// Runs the hook for a complete request and, unless the hook took the answer over, sends what it
// left in Response. The closing steps depend on the order here: spool file closed, hook run, spool
// file deleted, answer sent.
void TYQ_http_svr_conn::dispatch() {
  THttp_Request& rq = *Request;
  TYQ_http_Response2& rs = *Response;
  set_state(hcs_executing);
  if (rq.Content.FH) {
    // Flushed and closed first, so that a hook opening the spool file by name finds the whole
    // body.
    rq.Content.FH->FlushBuffer();
    rq.Content.FH.reset();
  }
  rs.KeepAlive = false;
  rs.EnabledGZIP = rq.EnabledGZIP;
  if (rq.RemoteIP.empty()) rq.RemoteIP = Remote_IP();
  if (rq.LocalIP.empty()) rq.LocalIP = Local_ip();
  rq.SetHeaders("REMOTE_ADDR", rq.RemoteIP);
  rq.SetHeaders("REMOTE_PORT", int_to_text_fast(Remote_port()));
  rq.SetHeaders("SERVER_ADDR", rq.LocalIP);
  rq.SetHeaders("SERVER_PORT", int_to_text_fast(Local_port()));
  keepAlive.Enabled = rq.KeepAlive;
  keepAlive.timeout_sec = keepAlive.Enabled ? kKeepAliveSec : kNoKeepAliveSec;
  // onWrite measures the keep-alive time from this moment.
  keepAlive.last_check = now_msec();
  ++keepAlive.Request_Count;
  // Set before the hook runs, so that the hook can clear it to keep the automatic answer from
  // being sent.
  rs.AutoResponse = true;
  try {
    onHttpExec();
  } catch (const std::exception& e) {
    rs.set_responseCode(505);
    rs.Content = svr_bytes(std::string("internal error 505 <br><br>") + e.what());
    rs.Content_length = 0;
  } catch (...) {
    rs.set_responseCode(505);
    rs.Content = svr_bytes("internal error 505 <br><br>");
    rs.Content_length = 0;
  }
  // The body has been read: a spooled one goes now.
  if (rq.Content.Mode == 1 && !rq.Content.TMP_FileName.empty()) {
    ::unlink(rq.Content.TMP_FileName.c_str());
    rq.Content.TMP_FileName.clear();
  }
  // Checks the state as well, since an uplink may have taken the connection while the hook ran;
  // sending here would mix two answers.
  if (rs.AutoResponse && State() == hcs_executing) {
    set_state(hcs_sending_response);
    send_answer();
    // With a file to send the response stays open, and file_step ends it once the last byte is
    // read.
    if (!Sending_File.fh) EndOfResponse();
  }
}

// The point where a request is answered: the OnExec hook if one is set, otherwise a fixed 200
// text. Exceptions from it are caught in dispatch.
void TYQ_http_svr_conn::onHttpExec() {
  if (Events.OnExec) {
    Events.OnExec(this, *Request, *Response);
    return;
  }
  debug_log("TYQ_http_svr", "please override on_http_exec function.", ByteString());
  Response->Response(200, "OK", ByteString("onHttpExec method does not implemented."));
}

// Answers a request that cannot be carried out and finishes the connection without running the
// hook. Code 411 with "Length Required" gives the body "Error: 411, Length Required".
void TYQ_http_svr_conn::error_page(int32_t code, const ByteString& text) {
  TYQ_http_Response2& rs = *Response;
  rs.Init();
  rs.HeaderHaveBeenSent = false;
  rs.KeepAlive = false;
  rs.set_responseCode(code);
  rs.set_responseCodeText(TYQ_HTTP_Base::httpCode(code));
  rs.Content = svr_bytes("Error: " + std::to_string(code) + ", " + text.str());
  set_state(hcs_sending_response);
  send_answer();
  // Marks the connection as used, so onRead throws away whatever is left of the rejected request
  // instead of parsing it as a new head.
  keepAlive.Request_Count = 1;
  EndOfResponse();
}

void TYQ_http_svr_conn::send_answer() { Response->Send_header(); }

// Plain HTTP queues body bytes as they are; the rk-http connection overrides this to wrap them in
// a packet.
void TYQ_http_svr_conn::send_body_bytes(const uint8_t* data, int32_t n) { out_buf()->Write(data, n); }

void TYQ_http_svr_conn::EndOfResponse() {
  set_state(hcs_none);
  SendData(nullptr, 0, true);
}

void TYQ_http_svr_conn::onWrite() {
  // Touched on each write step, so the session does not time out during a long download.
  if (Session) Session->Popo_Alive();
  switch (State()) {
    case hcs_sending_response:
      if (Sending_File.fh) file_step();
      break;
    case hcs_cgi_executing:
      if (Events.onCGI_EXEC_Next && Request && Response) {
        try {
          Events.onCGI_EXEC_Next(this, *Request, *Response);
        } catch (...) {
          // The continuation's failures are its own.
        }
      }
      break;
    case hcs_uplink_proxy:
      relay_step();
      break;
    case hcs_none:
      // Waits until the output is empty, then closes: at once without keep-alive, otherwise when
      // more than timeout_sec seconds have passed since the dispatch.
      if (keepAlive.Request_Count > 0 && out_buf()->DataLength() == 0 &&
          (!keepAlive.Enabled || now_msec() - keepAlive.last_check > int64_t{keepAlive.timeout_sec} * 1000)) {
        SendData(nullptr, 0, true);
      }
      break;
    default:
      break;
  }
}

// Sends the next part of Sending_File by one of two routes: from the kernel directly to the
// socket, or through the output queue. Both move pos forward and end the response once pos is past
// end.
void TYQ_http_svr_conn::file_step() {
  TSendingFile& f = Sending_File;
  Tfifo_Mem_stream& out = *out_buf();
  if (body_in_place() && out.DataLength() == 0 && SocketHandle() >= 0 && sendfile_safe()) {
    // Nothing queued ahead: the kernel takes the file straight to the socket, as much as
    // the socket takes now (only while SIGPIPE is ignored: sendfile cannot be told not to
    // raise it).
    int64_t off = f.pos;
    const int64_t n = sock_sendfile(SocketHandle(), f.fh->handle(), off, f.end - f.pos + 1);
    if (n > 0) {
      // The call advances off by what the socket accepted. If the socket would block, nothing
      // changes and the next step tries again from the same place.
      f.pos = off;
    } else if (n == 0 || !sock_would_block(sock_errno())) {
      // The file ended early, or the socket failed: the answer cannot be completed.
      f = TSendingFile{};
      Request_Close();
      return;
    }
    if (f.pos > f.end) {
      f = TSendingFile{};
      answer_done();
      EndOfResponse();
    }
    return;
  }
  // Blocks of 64 KiB until more than 499,999 bytes wait: one block a step would hold a
  // download to what the pool's step rate allows.
  while (f.pos <= f.end && out.DataLength() <= kFileQueueMax) {
    const int32_t want = static_cast<int32_t>(std::min<int64_t>(kFileBlock, f.end - f.pos + 1));
    // Seeks only when needed: for the start of a range, or when an earlier step sent by sendfile
    // and left the file's own position behind.
    if (f.fh->GetPosition() != f.pos) f.fh->SetPosition(f.pos);
    int32_t n = 0;
    if (body_in_place()) {
      // Straight into the output's free space: no copy between the file and the FIFO.
      Tfifo_Mem_stream::Held h = out.Hold();
      uint8_t* dst = h.WriteSpace(want);
      if (dst) {
        n = f.fh->ReadData(dst, want);
        // Commits only what was read, so a short read leaves no gap in the output.
        if (n > 0) h.Commit(n);
      }
    } else {
      // The block is a member, so its memory is kept from one step to the next.
      file_block_.resize(static_cast<size_t>(kFileBlock));
      n = f.fh->ReadData(file_block_.data(), want);
      if (n > 0) send_body_bytes(file_block_.data(), n);
    }
    if (n <= 0) {
      // The file shrank under the answer: what was announced cannot come, so the
      // connection ends rather than leaving the client waiting.
      f = TSendingFile{};
      EndOfResponse();
      return;
    }
    f.pos += n;
  }
  if (f.pos > f.end) {
    f = TSendingFile{};
    // Comes before EndOfResponse so that a closing packet, where the protocol has one, is queued
    // ahead of the close.
    answer_done();
    EndOfResponse();
  }
}

void TYQ_http_svr_conn::relay_step() {
  std::shared_ptr<IHttp_Uplink_Proxy> up = uplink();
  if (!up) return;
  // Starts at 0, so a call that sets nothing counts as "nothing ready". Negative means the uplink
  // has finished, positive that there is something to read.
  int32_t poll = 0;
  guarded_call("IHttp_Uplink_Proxy.Poll", [&] { poll = up->Poll(); });
  if (poll < 0) {
    answer_done();
    SendData(nullptr, 0, true);
    return;
  }
  if (poll == 0) return;
  std::vector<uint8_t> buf(kRelayBlock);
  // A fixed number of blocks a step, so one fast uplink cannot hold the worker for the whole
  // transfer.
  for (int i = 0; i < kRelayReads; ++i) {
    int32_t got = 0;
    guarded_call("IHttp_Uplink_Proxy.Read_Data",
                 [&] { got = up->Read_Data(proxt_fetched_sum, buf.data(), kRelayBlock); });
    if (got <= 0) break;
    // Keeps an uplink that reports more than it was asked for from making the code read past the
    // buffer.
    got = std::min(got, kRelayBlock);
    proxt_fetched_sum += got;
    send_body_bytes(buf.data(), got);
  }
}

// ============================== server ==============================

TYQ_http_svr::TYQ_http_svr() : Sessions(std::make_unique<THttp_SessionList>()), Timer_Task(new_timer_task(false)) {
  // The lambda calls the virtual new_conn when a connection arrives, not during construction, so a
  // derived server's version is used.
  ConnClass = [this](int socket) -> TYQ_TCP_SVR_Conn* { return new_conn(socket); };
  Set_Thread_pool(kPoolSize, kConnPerThread);
  Timer_Task->Add_Task(kTickMsec, 0, [this](int64_t, int64_t count, bool&) {
    ticks_.store(count);
    // The session list has its own timer but no thread; it advances only through this call.
    if (count % kSessionTickEvery == kSessionTickAt) Sessions->Execute();
  });
  monitorThread = TExThread::Create();
  monitorThread->Name = "http-monitor";
  monitorThread->onExec = [this](TExThread* th) { monitor_pass(th); };
  // Set before the thread starts, so that a change to the timer can end the thread's wait from the
  // first pass on.
  Timer_Task->Set_Wake_Handle(monitorThread->WakeHandle());
  monitorThread->start();
}

// The order matters: connections stop first, then the monitor thread, then the timer's tasks.
// Sessions goes last because the timer task uses it.
TYQ_http_svr::~TYQ_http_svr() {
  guarded_call("TYQ_http_svr.destroy", [&] { SetActive(false); });
  TExThread::CloseAndNil(monitorThread);
  Timer_Task->Clear();
  Sessions.reset();
}

void TYQ_http_svr::monitor_pass(TExThread* th) {
  Timer_Task->Execute();
  // Sleeps until the next task is due instead of polling.
  th->IdleUntil(Timer_Task->Next_Due_Msec());
}

TYQ_http_svr_conn* TYQ_http_svr::new_conn(int socket) {
  auto* c = new TYQ_http_svr_conn(socket);
  // The hooks are copied, so one set on the server later reaches only connections made after that.
  c->Events = http_Events;
  return c;
}

void TYQ_http_svr::Activate() { TYQ_TCP_SVR_Base::Activate(); }

void TYQ_http_svr::Deactivate() { TYQ_TCP_SVR_Base::Deactivate(); }

// Hands the answer of the connection on this socket to an uplink. False when the uplink is null,
// no HTTP connection has that socket, or its request is not executing; the caller then still has
// to deal with the uplink.
bool TYQ_http_svr::ProxyResponse(int32_t socketHandle, std::shared_ptr<IHttp_Uplink_Proxy> ProxyInter) {
  if (!ProxyInter) return false;
  bool taken = false;
  ForEachConn(
      [&](TYQ_TCP_SVR_Conn* conn, int64_t, bool& stop) {
        if (conn->SocketHandle() != socketHandle) return;
        stop = true;
        if (auto* c = dynamic_cast<TYQ_http_svr_conn*>(conn)) taken = c->take_uplink(ProxyInter);
      },
      0);
  return taken;
}

// ============================== rk-http ==============================

TYQ_http_svr_conn* TYQ_RKhttp_svr::new_conn(int socket) {
  auto* c = new TYQ_RKhttp_svr_conn(socket);
  c->Events = http_Events;
  return c;
}

void TYQ_RKhttp_svr_conn::onConnect() {
  TYQ_http_svr_conn::onConnect();
  // The server speaks first: its access code and the value its packets are masked with.
  server_value_ = rkhttp_draw_client_value();
  TYQ_RKHTTP_Handshank_packet hello{http_constants().rkhttp_access_code, static_cast<uint32_t>(server_value_)};
  std::array<uint8_t, kRkhttp_Hello_Size> bytes{};
  rkhttp_handshake_encode(hello, bytes);
  SendData(bytes.data(), kRkhttp_Hello_Size, false);
}

// Handles only the opening of a request: the client's hello, then one packet holding the whole
// request. In other states, and after the first request, the plain HTTP version takes over.
void TYQ_RKhttp_svr_conn::onRead() {
  const int32_t st = State();
  if ((st != hcs_none && st != hcs_reading_header) || (st == hcs_none && keepAlive.Request_Count > 0)) {
    TYQ_http_svr_conn::onRead();
    return;
  }
  set_state(hcs_reading_header);
  Tfifo_Mem_stream& in = *in_buf();
  if (!hello_in_) {
    // Nothing is removed from the input until the hello is complete, so the next read simply tries
    // again.
    if (in.DataLength() < kRkhttp_Hello_Size) return;  // the rest of the hello comes later
    std::array<uint8_t, kRkhttp_Hello_Size> bytes{};
    in.Read_And_Remove(bytes.data(), kRkhttp_Hello_Size);
    TYQ_RKHTTP_Handshank_packet hello;
    // The client's hello repeats our value: anything else is not an rk-http client.
    if (rkhttp_handshake_decode(hello, bytes) != kRkhttp_Hello_Size ||
        hello.first_value != static_cast<uint32_t>(server_value_)) {
      Request_Close();
      return;
    }
    // Needed before any packet can be measured or decoded, which is why the hello comes first.
    client_value_ = static_cast<int32_t>(hello.second_value);
    hello_in_ = true;
  }
  TYQ_RKHTTP_Packet packet;
  packet.scramble_value = client_value_;
  {
    Tfifo_Mem_stream::Held h = in.Hold();
    const ByteSpan front(h.DataPointer(0), static_cast<size_t>(h->DataLength()));
    const int64_t len = rkhttp_packet_wire_length(client_value_, front);
    if (len == 0) return;  // its head is not complete yet
    // The announced length is checked before waiting for the rest, so an oversized packet ends the
    // connection without being gathered first.
    if (len < 0 || len > kMaxPacket) {
      Request_Close();
      return;
    }
    if (len > static_cast<int64_t>(front.size())) return;  // the rest comes later
    // The decoder must consume exactly the announced length; otherwise the two readings of the
    // packet disagree.
    if (rkhttp_packet_decode(packet, front) != len) {
      Request_Close();
      return;
    }
    h->Delete(static_cast<int32_t>(len));
  }
  // The packet becomes the request head the HTTP parser reads, so both kinds of request
  // are one request to the hooks.
  std::string head = packet.method.str() + " " + (packet.url.empty() ? std::string("/") : packet.url.str()) +
                     " HTTP/1.1\r\n";
  // Items are "name=value" separated by commas: "A=1,B=2" becomes the lines "A: 1" and "B: 2". An
  // item without "=" or with an empty name is left out.
  const std::string_view items = packet.header.view();
  for (size_t at = 0; at < items.size();) {
    size_t end = items.find(',', at);
    if (end == std::string_view::npos) end = items.size();
    const std::string_view item = items.substr(at, end - at);
    // Moved on before the checks below, so that a skipped item does not repeat the loop for ever.
    at = end + 1;
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string name(item.substr(0, eq));
    const std::string value = param_unescape(item.substr(eq + 1)).str();
    // Tested after unescaping, because a line break may only appear then. It would end the header
    // line early and turn the rest into another header.
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) continue;
    // Dropped because the length line added after the loop comes from the size of the body
    // actually received.
    if (same_text(name, "Content-Length")) continue;
    head += name + ": " + value + "\r\n";
  }
  head += "Content-Length: " + std::to_string(packet.body.size()) + "\r\n\r\n";
  THttp_Request& rq = *Request;
  rq.Init_header(ByteString(std::move(head)));
  if (rq.LastError() != 0) {
    error_page(505, "Request Error.");
    return;
  }
  rq.Content.Mode = 0;
  rq.Content.buf->Reset(false);
  if (!packet.body.empty()) rq.Content.buf->Write(packet.body.data(), static_cast<int32_t>(packet.body.size()));
  // The body came whole with its packet, so it counts as fully read and dispatch follows without
  // the reading_context state.
  rq.Content.Get_Data_len = static_cast<int32_t>(packet.body.size());
  Response->Init();
  Response->set_responseCode(200);
  Response->set_responseCodeText("OK");
  Response->HeaderHaveBeenSent = false;
  Response->Request = &rq;
  dispatch();
}

// Masks the packet with the value sent in the server's hello and encodes it straight into the
// output. A null body is fine with a length of 0.
void TYQ_RKhttp_svr_conn::send_packet(std::string_view method, std::string_view header, const uint8_t* body,
                                      int32_t len) {
  TYQ_RKHTTP_Packet p;
  rkhttp_packet_init(p, method, "", std::string_view(reinterpret_cast<const char*>(body), static_cast<size_t>(len)));
  p.header = ByteString(header);
  p.scramble_value = server_value_;
  rkhttp_packet_encode(p, *out_buf());
}

void TYQ_RKhttp_svr_conn::send_answer() {
  TYQ_http_Response2& rs = *Response;
  // A second call sends nothing, so an answer gets one status packet.
  if (rs.HeaderHaveBeenSent) return;
  rs.HeaderHaveBeenSent = true;
  // Only the status code travels in the packet's header; a 200 gives "code=200,".
  const std::string header = "code=" + std::to_string(rs.responseCode()) + ",";
  if (Sending_File.fh) {
    // The file follows in data packets and an empty closing packet.
    send_packet("RESP_HEADER", header, nullptr, 0);
    return;
  }
  send_packet("RESP_OK", header, rs.Content.data(), static_cast<int32_t>(rs.Content.size()));
}

void TYQ_RKhttp_svr_conn::send_body_bytes(const uint8_t* data, int32_t n) { send_packet("RESP_DATA", "", data, n); }

// The empty packet tells the client that the data packets of a file or an uplink are complete.
void TYQ_RKhttp_svr_conn::answer_done() { send_packet("RESP_OK", "", nullptr, 0); }

}  // namespace qelt
