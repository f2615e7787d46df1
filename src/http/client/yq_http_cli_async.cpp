// The queued HTTP/1.0 client.
#include <poll.h>

#include <algorithm>
#include <string>

#include "foundation/digest/yq_encoder_base64.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/text/ex_funcs_param.h"
#include "foundation/threads/guarded_call.h"
#include "http/client/yq_http_cli.h"
#include "http/client/yq_http_cli_rules.h"
#include "http/client/yq_http_webuploader.h"
#include "storage/files/yq_file_io.h"

namespace qelt {

// Runs HTTP requests one after another over a single socket, moved forward by repeated calls of
// Execute instead of blocking. HttpGet, HttpPost and httpPostFile_multi_part pack a request into a
// queue record, which submit starts at once or leaves for step to pick up when the socket is free.
// start_request builds the head and opens the socket; the socket's events then lead through
// send_request and on_data_received to deliver_result, or to on_connect_error on failure.
// Response.completed is the shared mark that a request is over, and later events check it before
// they act.
TYQ_Async_HTTP_Cli::TYQ_Async_HTTP_Cli(bool Default_TCP) {
  if (!Default_TCP) return;
  Socket = std::make_unique<TYQ_super_tcp_socket>();
  // A read step runs only once a look found the socket readable: the socket's own wait
  // before its read would only look a second time.
  Socket->set_read_wait_msec(0);
  Socket->events.onData_Event = [this](TObject* conn, Tfifo_Mem_stream& buf) { return on_data_received(conn, buf); };
  Socket->events.Connected_event = [this](TObject*) { on_connected(); };
  Socket->events.Disconnected_event = [this](TObject*) { on_disconnected(); };
  Socket->events.connecte_fail = [this](TObject*) { on_connect_error(); };
}

TYQ_Async_HTTP_Cli::~TYQ_Async_HTTP_Cli() {
  if (Socket) {
    // The handlers capture this, so they are dropped before the socket is closed; otherwise the
    // close could call on_disconnected on an object that is being destroyed.
    Socket->events = TYQ_super_tcp_socket::Tevents{};
    Socket->SetActive(false);
  }
}

// Goes by the socket, not by Response.completed. While a result handler runs from on_data_received
// the socket is still active, so a request made inside that handler is queued and starts in a
// later step.
bool TYQ_Async_HTTP_Cli::busy() const { return Socket && Socket->Active(); }

// Empties the record: the callback and the post stream are moved out, so q can't be run twice.
void TYQ_Async_HTTP_Cli::run_queued(THttp_Queue_Rec& q) {
  Result_func = std::move(q.ret_func);
  Result_userData = q.userData;
  // The hook runs before start_request copies base_headers_, so headers it sets through SetHeaders
  // still go out with this request.
  if (q.onBeforeCall) guarded_call("TYQ_Async_HTTP_Cli.onBeforeCall", [&] { q.onBeforeCall(this); });
  if (q.Method == 3) {
    // The multipart body built when it was queued.
    Request.post_stream = std::move(q.post_stream);
    Request.post_content_type = q.post_content_type;
    // Has to be set before start_request, which throws away post_stream when this flag is off or
    // the method does not start with POST.
    Request.post_stream_mode = true;
    start_request(q.url.str(), "POST", "", q.cust_headers.str());
  } else {
    start_request(q.url.str(), q.Method == 2 ? "POST" : "GET", q.postData.str(), q.cust_headers.str());
  }
}

void TYQ_Async_HTTP_Cli::submit(std::unique_ptr<THttp_Queue_Rec> q) {
  if (busy()) {
    Request_Queue.push_back(std::move(q));
  } else {
    run_queued(*q);
  }
}

void TYQ_Async_HTTP_Cli::HttpGet(std::string_view url, std::string_view cust_headers, TYQ_Http_Result_func ret_func,
                                 void* ud, TYQ_Http_Before_Call onBeforeCall) {
  auto q = std::make_unique<THttp_Queue_Rec>();
  q->ret_func = std::move(ret_func);
  q->url = ByteString(url);
  q->cust_headers = ByteString(cust_headers);
  q->userData = ud;
  q->Method = 1;
  q->onBeforeCall = std::move(onBeforeCall);
  submit(std::move(q));
}

void TYQ_Async_HTTP_Cli::HttpPost(std::string_view url, std::string_view PostData, std::string_view cust_headers,
                                  TYQ_Http_Result_func ret_func, void* ud, TYQ_Http_Before_Call onBeforeCall) {
  auto q = std::make_unique<THttp_Queue_Rec>();
  q->ret_func = std::move(ret_func);
  q->url = ByteString(url);
  q->postData = ByteString(PostData);
  q->cust_headers = ByteString(cust_headers);
  q->userData = ud;
  q->Method = 2;
  q->onBeforeCall = std::move(onBeforeCall);
  submit(std::move(q));
}

// A false return means nothing was queued, so neither ret_func nor onBeforeCall will run for this
// call.
bool TYQ_Async_HTTP_Cli::httpPostFile_multi_part(std::string_view url, const ByteString& sour_fname,
                                                 std::string_view cust_headers, TYQ_Http_Result_func ret_func,
                                                 void* ud, TYQ_Http_Before_Call onBeforeCall) {
  auto form = std::make_unique<TYQ_MultiPart_FormDataStream>();
  try {
    form->AddFile("data", sour_fname, "application/octet-stream");
  } catch (const std::exception&) {
    return false;
  }
  form->PrepareStreamForDispatch();
  // The shift is done in int64_t because 1 << 31 does not fit an int. The limit is 2147483648, so
  // the largest form that passes is 2147483647 bytes, the top of int32_t.
  if (form->Size() >= (int64_t(1) << 31)) return false;
  auto q = std::make_unique<THttp_Queue_Rec>();
  // Read while form still owns the stream; after the move on the next line form is null.
  q->post_content_type = form->RequestContentType();
  q->post_stream = std::move(form);
  q->ret_func = std::move(ret_func);
  q->url = ByteString(url);
  q->cust_headers = ByteString(cust_headers);
  q->userData = ud;
  q->Method = 3;
  q->onBeforeCall = std::move(onBeforeCall);
  submit(std::move(q));
  return true;
}

// Takes a block of header lines and hands each to SetHeaders. The split is at the first colon, so
// a value may hold colons itself, and a line without one is skipped. For example "A:1\nB:" sets A
// to 1 and removes B, because an empty value means removal.
void TYQ_Async_HTTP_Cli::setHeaders(std::string_view headers) {
  while (!headers.empty()) {
    const size_t eol = headers.find('\n');
    const std::string_view line = hcli_trim(headers.substr(0, eol));
    // Without a further line end the rest becomes empty, which ends the loop after this last line.
    headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    SetHeaders(hcli_trim(line.substr(0, colon)), hcli_trim(line.substr(colon + 1)));
  }
}

// Keeps headers that start_request copies into each later request, until they are removed by an
// empty value. The list is created on the first value that is set, so it may be null and its users
// test for that.
void TYQ_Async_HTTP_Cli::SetHeaders(std::string_view key, std::string_view Value) {
  if (key.empty()) return;
  if (Value.empty()) {
    if (base_headers_) base_headers_->Remove(key);
  } else {
    if (!base_headers_) base_headers_ = std::make_unique<TYQ_KV_List>();
    base_headers_->SetValues(ByteString(key), ByteString(Value));
  }
}

// Looks in the head the server sent, not in the headers set through SetHeaders, and passes the
// value through url_decode.
ByteString TYQ_Async_HTTP_Cli::GetHeaders(std::string_view key) const {
  return url_decode(hcli_head_value(Response.header.str(), key));
}

// The socket is closed before Response is replaced, so anything a disconnect event writes during
// the close is wiped too. The request queue, the callbacks and base_headers_ stay as they are.
void TYQ_Async_HTTP_Cli::reset() {
  watched_fd_ = -1;
  if (Socket) Socket->SetActive(false);
  FHeader_Have_Sent = false;
  Response = TResponseRec{};
  live_stream_mode_rec = TLiveRec{};
  Flive_stream_mode = false;
}

// Ends the current request without a callback. The result handler goes first, then both marks are
// set before the socket closes: on_disconnected returns when Response.completed is set, and
// on_connect_error returns when conn_error_reported_ is set. Queued requests stay and the next
// step starts the first of them.
void TYQ_Async_HTTP_Cli::abort() {
  Result_func = nullptr;
  Result_userData = nullptr;
  conn_error_reported_ = true;
  Response.completed = true;
  watched_fd_ = -1;
  if (Socket) Socket->SetActive(false);
  Response.context = ByteString();
  body_.Reset(true);
}

// Makes the client forget its owner. abort has to come first, since it silences the callbacks
// before reset touches the socket; the queue is then cleared so that no later step starts a
// request for the former owner.
void TYQ_Async_HTTP_Cli::retire() {
  abort();
  reset();
  Request_Queue.clear();
  userData = nullptr;
  on_http_ret_data = nullptr;
  on_http_got_header = nullptr;
  on_http_conn_error = nullptr;
  have_head_ = false;
  chunked_ = false;
  decoder_.reset();
  Request.postData = ByteString();
  Request.post_stream.reset();
  Request.post_stream_mode = false;
}

// Restarts the idle limit that step checks, for a request that is alive although no response bytes
// arrive, such as a long upload.
void TYQ_Async_HTTP_Cli::touch_data_time() { Response.at_last_got_data = tick_msec(); }

// With null, start_request ends an https request in on_connect_error before anything is sent.
std::shared_ptr<ISocket_SSL> TYQ_Async_HTTP_Cli::create_ssl_handler() { return nullptr; }

// Clears all that is left of the previous response, builds the request head in Request and begins
// to connect; the head itself goes out later from on_connected. Result_func is not touched, so the
// caller has to set it beforehand, as run_queued does.
void TYQ_Async_HTTP_Cli::start_request(std::string_view url_in, std::string_view method, std::string_view postData,
                                       std::string_view cust_headers) {
  FHeader_Have_Sent = false;
  watched_fd_ = -1;
  live_stream_mode_rec.pos = 0;
  Response = TResponseRec{};
  Response.completed = false;
  Response.at_last_got_data = tick_msec();
  conn_error_reported_ = false;
  have_head_ = false;
  chunked_ = false;
  decoder_.reset();
  body_.Reset(true);
  Request.method = ByteString(hcli_upper(method));
  Request.postData = ByteString(postData);
  // A stream left over from an earlier POST must not go out with another method, and without
  // stream mode it is released.
  if (!Request.method.str().starts_with("POST")) Request.post_stream_mode = false;
  if (!Request.post_stream_mode) Request.post_stream.reset();
  if (!Socket) return;
  Socket->SetActive(false);
  const TYQ_Url_Parts u = http_url_split(url_in);
  const bool https = hcli_ieq(u.scheme.str(), "https");
  f_host = u.host;  // the TLS session checks and sends this name
  std::shared_ptr<ISocket_SSL> ssl;
  if (https) guarded_call("TYQ_Async_HTTP_Cli.create_ssl_handler", [&] { ssl = create_ssl_handler(); });
  // An empty scheme is accepted and handled as plain http, with port 80 unless the URL names one.
  if ((!https && !hcli_ieq(u.scheme.str(), "http") && !u.scheme.empty()) || u.host.empty() || (https && !ssl)) {
    // Not a URL this client can reach, or https without a TLS session: nothing goes out.
    on_connect_error();
    return;
  }
  const int32_t port = u.port > 0 ? u.port : (https ? 443 : 80);
  Request.header = ByteString(Request.method.str() + " " + hcli_request_target(u.target.str()) + " HTTP/1.0\r\n");
  TYQ_KV_List& h = Request.list;
  // The order of the next steps decides which value stays when a name occurs twice: kept headers,
  // then the URL's user info, then the headers of this call, then the fixed ones. The auth_user
  // pair comes last and so replaces an Authorization from any earlier source.
  h.Clear();
  if (base_headers_) h.copyFrom(base_headers_.get());
  if (u.has_userinfo) h.SetValues(ByteString("Authorization"), ByteString("Basic " + base64_encode(u.userinfo.str()).str()));
  // Parses like setHeaders, with one difference: an empty value is stored in the list here instead
  // of removing the name.
  for (std::string_view rest = cust_headers; !rest.empty();) {
    const size_t eol = rest.find('\n');
    const std::string_view line = hcli_trim(rest.substr(0, eol));
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = hcli_trim(line.substr(0, colon));
    if (!name.empty()) h.SetValues(ByteString(name), ByteString(hcli_trim(line.substr(colon + 1))));
  }
  h.SetValues(ByteString("Host"), ByteString(u.host.str() + ":" + std::to_string(port)));
  h.SetValues(ByteString("Connection"), ByteString("Close"));
  h.SetValues(ByteString("Accept"), ByteString("*/*"));
  // The only one of these fixed headers that gives way to a value the caller has set.
  if (h.GetValues("User-Agent").empty()) {
    h.SetValues(ByteString("User-Agent"), ByteString("Mozilla/5.0 (Windows; U; Windows NT 6.1; zh-CN;)"));
  }
  h.SetValues(ByteString("Accept-Charset"), ByteString("GB2312,GBK,UTF-8,UTF8;"));
  if (!auth_user.empty()) {
    h.SetValues(ByteString("Authorization"), ByteString("Basic " + base64_encode(auth_user.str() + ":" + auth_pass.str()).str()));
  }
  Socket->set_Server_host(u.host.str() + ":" + std::to_string(port));
  Socket->SetSSLMode(ssl);
  // Seconds to milliseconds, held between 0 and kConnectCapMsec: -5 gives 0, and 3 gives 3000
  // unless the cap is lower.
  Socket->set_Connect_timeout_Msec(std::min(std::max(f_timeout_sec, 0) * 1000, kConnectCapMsec));
  // Comes last because the connect uses the host, TLS session and timeout set above, and its event
  // sends the head from Request.
  Socket->SetActive(true);
}

void TYQ_Async_HTTP_Cli::on_connected() {
  Response.header = ByteString();
  Response.context = ByteString();
  // The idle limit starts afresh here, so time spent connecting is not counted against the wait
  // for the response.
  Response.at_last_got_data = tick_msec();
  send_request();
}

// Completes the headers that depend on the body and sends the head. The body has one of three
// sources: post_stream, read piece by piece by pump_post_stream; a live stream, written by the
// caller afterwards; or postData, written here in one go.
void TYQ_Async_HTTP_Cli::send_request() {
  TYQ_KV_List& h = Request.list;
  const bool post = Request.method == "POST", put = Request.method == "PUT";
  if (post || put) {
    if (Request.post_stream_mode && Request.post_stream) {
      h.SetValues(ByteString("Content-Length"), ByteString(std::to_string(Request.post_stream->Size())));
      h.SetValues(ByteString("Content-Type"), Request.post_content_type);
      // Content-Length is the size of the whole stream, so reading has to begin at its start.
      Request.post_stream->SetPosition(0);
    } else if (Flive_stream_mode) {
      // With no length known in live mode, the header is removed instead of sending a zero that
      // would announce an empty body.
      if (live_stream_mode_rec.content_length > 0) {
        h.SetValues(ByteString("Content-Length"), ByteString(std::to_string(live_stream_mode_rec.content_length)));
      } else {
        h.Remove("Content-Length");
      }
      if (h.GetValues("Content-Type").empty()) {
        h.SetValues(ByteString("Content-Type"),
                    ByteString(put ? "application/octet-stream" : "application/x-www-form-urlencoded"));
      }
    } else {
      h.SetValues(ByteString("Content-Length"), ByteString(std::to_string(Request.postData.size())));
      if (h.GetValues("Content-Type").empty()) {
        h.SetValues(ByteString("Content-Type"), ByteString("application/x-www-form-urlencoded"));
      }
    }
  }
  std::string head(Request.header.str());
  for (int32_t i = 0; i < h.Count(); ++i) {
    const ByteString k = h.GetName_idx(i), v = h.GetValueFromIndex(i);
    // A name or value holding a line break would add lines of its own to the head, so the whole
    // header is left out.
    if (hcli_splits_line(k.str()) || hcli_splits_line(v.str())) continue;
    head += k.str() + ": " + v.str() + "\r\n";
  }
  head += "\r\n";
  Socket->WriteData(head.data(), static_cast<int32_t>(head.size()));
  if ((post || put) && !Request.post_stream_mode && !Request.postData.empty()) {
    Socket->WriteData(Request.postData.data(), static_cast<int32_t>(Request.postData.size()));
  }
  // Set only after the head was handed to the socket. The put client's WriteData accepts nothing
  // before this, which keeps body bytes behind the head.
  FHeader_Have_Sent = true;
  pump_post_stream();
}

// Tops up the send buffer and returns; step calls it again until the stream is used up. The size
// is tested before each write, so the buffer can pass kSendBufferCeiling by up to one piece. This
// way a large file is never loaded whole.
void TYQ_Async_HTTP_Cli::pump_post_stream() {
  if (!Request.post_stream_mode || !Request.post_stream || !Socket || !Socket->Connected()) return;
  std::vector<uint8_t> buf(kPostPiece);
  while (Socket->DataIn_Send_Buffer_Size() <= kSendBufferCeiling) {
    const int32_t n = Request.post_stream->Read(buf.data(), kPostPiece);
    if (n <= 0) {
      // All of it queued: the stream has served its request.
      Request.post_stream.reset();
      Request.post_stream_mode = false;
      break;
    }
    Socket->WriteData(buf.data(), n);
  }
}

void TYQ_Async_HTTP_Cli::deliver_result(const ByteString& body) {
  Response.completed = true;
  Response.context = body;
  if (!Result_func) return;
  // A handler that queues the next request sees this one finished.
  TYQ_Http_Result_func f = Result_func;
  guarded_call("TYQ_Async_HTTP_Cli.Result_func", [&] {
    f(this, Result_userData, Response.Response_Code, Response.content_length, Response.header, body);
  });
}

// Hands body bytes on in blocks of at most kLiveBlock, each with the offset at which it starts.
// With a block size of 4, 10 bytes from offset 0 go out as 4, 4 and 2 at offsets 0, 4 and 8. The
// position advances even without a handler, because on_data_received finds the end of the body by
// it.
void TYQ_Async_HTTP_Cli::live_out(const uint8_t* p, int32_t n) {
  while (n > 0) {
    const int32_t k = std::min(n, kLiveBlock);
    if (on_http_ret_data) {
      guarded_call("TYQ_Async_HTTP_Cli.on_http_ret_data", [&] {
        on_http_ret_data(this, Response.content_length, live_stream_mode_rec.pos, p, k);
      });
    }
    live_stream_mode_rec.pos += k;
    p += k;
    n -= k;
  }
}

// Called with whatever has arrived, cut at any point. It takes the head once it is complete, then
// as much body as belongs to the response; bytes it can't use yet stay in buf for the next call.
bool TYQ_Async_HTTP_Cli::on_data_received(TObject*, Tfifo_Mem_stream& buf) {
  // Anything that arrives after the request is over is thrown away.
  if (Response.completed) {
    buf.Reset(true);
    return true;
  }
  if (!have_head_) {
    if (buf.DataLength() <= 12) return true;
    const int32_t a = buf.Pos("\r\n\r\n");
    const int32_t b = buf.Pos("\n\n");
    if (a < 0 && b < 0) return true;
    // Heads ending in CRLF or bare LF pairs are both accepted, and the earlier end wins. With a at
    // 40 and b at 90 the cut is at 40, so an empty line inside the body can't be taken for the end
    // of the head.
    const bool crlf = a >= 0 && (b < 0 || a <= b);
    const std::string head(buf.fsc_Exists(crlf ? "\r\n\r\n" : "\n\n").str());
    have_head_ = true;
    Response.Response_Code = hcli_status_code(head);
    const size_t eol = head.find('\n');
    // Drops the status line and gives the last header line back the line end lost in the cut. A
    // head of only a status line leaves this empty.
    Response.header = ByteString(eol == std::string::npos ? std::string() : head.substr(eol + 1) + (crlf ? "\r\n" : "\n"));
    Response.content_length = hcli_content_length(Response.header.str());
    chunked_ = hcli_icontains(hcli_head_value(Response.header.str(), "Transfer-Encoding"), "chunked");
    // Chunked coding overrides Content-Length, so differing lengths matter only without it.
    if (!chunked_ && hcli_lengths_differ(Response.header.str())) {
      // Two lengths: any body read from here could be cut or run into what follows.
      on_connect_error();
      if (Socket) Socket->SetActive(false);
      return true;
    }
    // These responses have no body, whatever their headers say. Length 0 lets the code below reach
    // the end in this same call instead of waiting for bytes.
    if (Request.method == "HEAD" || Response.Response_Code == 204 || Response.Response_Code == 304) {
      chunked_ = false;
      Response.content_length = 0;
    }
    // -1 stands for an unknown length, and the handlers receive it as such.
    if (chunked_) Response.content_length = -1;
    if (on_http_got_header) {
      guarded_call("TYQ_Async_HTTP_Cli.on_http_got_header",
                   [&] { on_http_got_header(this, Response.Response_Code, Response.header); });
    }
    if (Response.completed) return true;  // the handler stopped it
  }
  // Reached only once the head is complete, so bytes of an unfinished head do not extend the idle
  // limit.
  Response.at_last_got_data = tick_msec();
  bool end = false;
  if (chunked_) {
    Tfifo_Mem_stream out;
    {
      auto h = buf.Hold();
      const int32_t n = buf.DataLength();
      // Removes just the bytes the decoder consumed; the others stay in buf for the next round.
      if (n > 0) buf.Delete(static_cast<int32_t>(decoder_.feed(h.DataPointer(0), static_cast<size_t>(n), &out)));
    }
    // What decoded before a fault is handed on however the bytes were cut.
    const ByteString piece = out.asString(0);
    if (Flive_stream_mode) {
      live_out(reinterpret_cast<const uint8_t*>(piece.data()), static_cast<int32_t>(piece.size()));
    } else {
      body_.Write(piece.data(), static_cast<int32_t>(piece.size()));
    }
    if (decoder_.failed()) {
      on_connect_error();
      // Closed after the error is reported: Response.completed is set by then, so on_disconnected
      // returns without a second report.
      if (Socket) Socket->SetActive(false);
      return true;
    }
    end = decoder_.done();
  } else {
    const int64_t have = Flive_stream_mode ? live_stream_mode_rec.pos : body_.DataLength();
    int64_t take = buf.DataLength();
    // Never takes more than the stated length. With length 100, 90 bytes held and 25 waiting, 10
    // are taken and 15 stay in buf.
    if (Response.content_length >= 0) take = std::min<int64_t>(take, Response.content_length - have);
    if (take > 0) {
      auto h = buf.Hold();
      if (Flive_stream_mode) {
        live_out(h.DataPointer(0), static_cast<int32_t>(take));
      } else {
        body_.Write(h.DataPointer(0), static_cast<int32_t>(take));
      }
      buf.Delete(static_cast<int32_t>(take));
    }
    const int64_t now_have = Flive_stream_mode ? live_stream_mode_rec.pos : body_.DataLength();
    // Without a length this stays false, and on_disconnected finishes the response instead.
    end = Response.content_length >= 0 && now_have >= Response.content_length;
  }
  if (end) {
    // In live mode the bytes have already gone to on_http_ret_data, so the result handler gets an
    // empty body.
    deliver_result(Flive_stream_mode ? ByteString() : body_.asString(0));
    body_.Reset(true);
    if (Socket) Socket->SetActive(false);
  }
  return true;
}

void TYQ_Async_HTTP_Cli::on_disconnected() {
  if (Response.completed) return;
  // Bytes still in the socket's input buffer belong to this answer and are passed on before the
  // result, or its tail would be lost.
  if (have_head_ && !chunked_ && Response.content_length < 0) {
    // An answer without length or chunks ends with the connection: whole now.
    Tfifo_Mem_stream& in = Socket->in_buf();
    if (Flive_stream_mode) {
      const int32_t n = in.DataLength();
      if (n > 0) {
        auto h = in.Hold();
        live_out(h.DataPointer(0), n);
        in.Delete(n);
      }
      deliver_result(ByteString());
    } else {
      const int32_t n = in.DataLength();
      if (n > 0) {
        auto h = in.Hold();
        body_.Write(h.DataPointer(0), n);
        in.Delete(n);
      }
      deliver_result(body_.asString(0));
    }
    body_.Reset(true);
    return;
  }
  // Closed before the answer was whole.
  on_connect_error();
}

// Reports at most once per request, although several paths may lead here for the same failure.
// Result_func is not called; a failed request is announced only through on_http_conn_error.
void TYQ_Async_HTTP_Cli::on_connect_error() {
  if (conn_error_reported_) return;
  conn_error_reported_ = true;
  Response.completed = true;
  if (on_http_conn_error) guarded_call("TYQ_Async_HTTP_Cli.on_http_conn_error", [&] { on_http_conn_error(this, -1); });
}

void TYQ_Async_HTTP_Cli::Execute() { step(-1); }

// Uses the events seen by the thread's last wait if Idle_Prepare named a handle for it; -1 makes
// step look at the socket itself.
void TYQ_Async_HTTP_Cli::Execute(const TExThread& seen) { step(watched_fd_ >= 0 ? seen.IdleEvents(watched_fd_) : -1); }

// One turn of the client: move the socket, switch off a failed connect, refill the upload, check
// the idle limit, and start the next queued request if the socket is free.
void TYQ_Async_HTTP_Cli::step(int32_t seen_events) {
  const int watched = watched_fd_;
  // Cleared at once, so the events of one wait serve one step only.
  watched_fd_ = -1;
  if (Socket && Socket->Active()) {
    // A connected socket that has nothing to read takes no read step (it would wait on
    // the empty socket): only its queued bytes go out.
    const auto& ssl = Socket->ssl_handler();
    // Bytes already held inside the TLS session do not show up in poll, so with any pending the
    // read step is taken without looking.
    if (Socket->Socket_Connect_Status() == TYQ_tcp_Socket_base::kStateConnected && !(ssl && ssl->ssl_pending() > 0)) {
      bool readable;
      // The events count only if the handle is still the one that was waited on; a reconnect in
      // between may have changed it.
      if (seen_events >= 0 && watched >= 0 && watched == Socket->socketHandle()) {
        // Errors and hang-ups count as readable, since it is the read step that notices the closed
        // connection.
        readable = (seen_events & (POLLIN | POLLPRI | POLLERR | POLLHUP | POLLNVAL)) != 0;
      } else {
        pollfd p{Socket->socketHandle(), POLLIN, 0};
        // Zero timeout, so this never blocks. A failing poll returns -1, which also counts as
        // readable and leads to the read step.
        readable = ::poll(&p, 1, 0) != 0;
      }
      if (readable) {
        Socket->check_execute();
      } else if (Socket->DataIn_Send_Buffer_Size() > 0) {
        Socket->flashData();
      }
    } else {
      Socket->check_execute();
    }
    // A connect that failed was reported; the socket waits to be switched off.
    if (Socket->Active() && Socket->Connect_Result() == -1) Socket->SetActive(false);
    if (Socket->Active() && Request.post_stream_mode) {
      pump_post_stream();
      Socket->flashData();
    }
    // Covers connecting, sending and receiving alike: only the time since at_last_got_data
    // matters.
    if (Socket->Active() && !Response.completed && tick_msec() - Response.at_last_got_data > idle_msec_) {
      on_connect_error();
      Socket->SetActive(false);
      return;
    }
  }
  if ((!Socket || !Socket->Active()) && !Request_Queue.empty()) {
    Response.at_last_got_data = 0;
    // The record is taken out of the queue before it runs, because its hook may submit further
    // requests and change the queue.
    std::unique_ptr<THttp_Queue_Rec> q = std::move(Request_Queue.front());
    Request_Queue.erase(Request_Queue.begin());
    run_queued(*q);
  }
}

// Tells the coming wait when and for what to wake. A time of now means no waiting: a failed
// connect has to be switched off, a queued request can start, or the upload has room for more.
void TYQ_Async_HTTP_Cli::Idle_Prepare(TIdle_Sink to) {
  watched_fd_ = -1;
  if (Socket && Socket->Active()) {
    if (Socket->Connect_Result() == -1) to.IdleUntil(tick_msec());
    Socket->Idle_Prepare(to);
    // What the socket named for input when connected (the step after the wait may take
    // the wait's events for it).
    if (Socket->Socket_Connect_Status() == TYQ_tcp_Socket_base::kStateConnected && Socket->Wants_Input()) {
      watched_fd_ = Socket->socketHandle();
    }
    // The extra 1 matches the strict comparison in step. With the last data at 1000 and a limit of
    // 500, step gives up at 1501, not at 1500, so an earlier wake would find nothing to do.
    if (!Response.completed) to.IdleUntil(Response.at_last_got_data + idle_msec_ + 1);
    if (Request.post_stream_mode && Socket->DataIn_Send_Buffer_Size() <= kSendBufferCeiling) to.IdleUntil(tick_msec());
  } else if (!Request_Queue.empty()) {
    to.IdleUntil(tick_msec());
  }
}

}  // namespace qelt
