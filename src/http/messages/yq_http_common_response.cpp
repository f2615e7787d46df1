// Thttp_Response (the answer writer) and TYQ_Async_Response (the deferred answer).
#include <exception>
#include <memory>
#include <string>

#include "foundation/json/ex_funcs_json.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/text/ex_funcs_num.h"
#include "foundation/text/ex_funcs_param.h"
#include "foundation/text/yq_encoder_utf8.h"
#include "foundation/threads/guarded_call.h"
#include "http/messages/yq_http_common.h"

namespace qelt {

namespace {

// Builds and sends HTTP answers, either at once or deferred. Thttp_Response gathers status,
// headers and body, and Send_header writes them to the connection once; send_content_data works
// only after that. A deferred answer starts as waiting and is settled by a result, by a direct
// Response call or by its time-out, whichever comes first. The response holds it by shared
// pointer, while it points back with a plain pointer that must be cleared before the response
// goes. Its lock guards that pointer, the state and the stored time-out answer.
std::vector<uint8_t> resp_bytes_of(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Texts for a body are kept in code page 936.
std::vector<uint8_t> resp_cp936_bytes(const ByteString& s) {
  // Only text marked as UTF-8 is converted; other code pages pass through byte for byte.
  if (s.code_page() == CP_UTF8) return resp_bytes_of(TYQ_UTF8::Decode(s).view());
  return resp_bytes_of(s.view());
}

bool resp_has_line_break(std::string_view s) {
  return s.find('\r') != std::string_view::npos || s.find('\n') != std::string_view::npos;
}

}  // namespace

// ---- TYQ_Async_Response ----

TYQ_Async_Response::TYQ_Async_Response() : Fuuid(std::string_view("AS") + rand_digits(20)) {}

// The response is not owned here, so the pointer is dropped and nothing is deleted.
TYQ_Async_Response::~TYQ_Async_Response() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  link_resp_ = nullptr;
}

std::shared_ptr<TYQ_Async_Response> TYQ_Async_Response::Create_Async_Response() {
  return std::make_shared<TYQ_Async_Response>();
}

// Arms the answer and keeps what to send if nothing else comes in time. A time of zero or less
// becomes kDefaultTimeout and longer ones are cut to kMaxTimeout. Calling it again sets the state
// back to waiting, even after an answer.
void TYQ_Async_Response::SetTimeoutDefault(int32_t timeout_msec, int32_t resp_code, const ByteString& data) {
  if (timeout_msec <= 0) timeout_msec = kDefaultTimeout;
  if (timeout_msec > kMaxTimeout) timeout_msec = kMaxTimeout;
  std::lock_guard<std::recursive_mutex> g(lock_);
  state_ = kWaiting;
  rec_.resp_code = resp_code;
  rec_.timeout_msec = timeout_msec;
  rec_.data = data;
  rec_.abs_timeout_msec = now_msec() + timeout_msec;
  // The due check runs on the interval clock, which a change of the wall clock does not move.
  due_tick_ = tick_msec() + timeout_msec;
}

// Delivers the producer's result. It is dropped without notice when the response has let go or an
// answer is already settled. The reason phrase stays the one the response holds, since only code
// and data are passed in.
void TYQ_Async_Response::finished(int32_t resp_code, const ByteString& data) {
  std::function<void()> wake;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (!link_resp_ || state_ != kWaiting) return;
    link_resp_->set_answer(resp_code, link_resp_->responseCodeText(), resp_bytes_of(data.view()));
    state_ = kAnswered;
    wake = on_settled_;
  }
  // The callback is copied under the lock but run after its release, so it can take other locks
  // without holding this one.
  if (wake) guarded_call("TYQ_Async_Response.on_settled", wake);
}

// Only finished() runs this callback; a time-out found by docheck() or an answer through the
// response settles without it.
void TYQ_Async_Response::set_on_settled(std::function<void()> f) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  on_settled_ = std::move(f);
}

int64_t TYQ_Async_Response::due_tick() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return due_tick_;
}

// Has to be called repeatedly, since no timer runs here. Armed at tick 5000 for 3000 ms, it
// returns false at 7999 and, at 8000, writes the stored answer and returns true. From then on it
// stays true until armed again.
bool TYQ_Async_Response::docheck() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (state_ == kWaiting && tick_msec() >= due_tick_) {
    if (link_resp_) {
      link_resp_->set_answer(rec_.resp_code, link_resp_->responseCodeText(), resp_bytes_of(rec_.data.view()));
    }
    state_ = kTimedOut;
  }
  return state_ == kTimedOut || state_ == kAnswered;
}

int32_t TYQ_Async_Response::state() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return state_;
}

TYQ_Async_Response::TTimeout_Rec TYQ_Async_Response::timeout_rec() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return rec_;
}

Thttp_Response* TYQ_Async_Response::link_resp() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return link_resp_;
}

void TYQ_Async_Response::link(Thttp_Response* r) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  link_resp_ = r;
}

void TYQ_Async_Response::unlink(Thttp_Response* r) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // Clears the pointer only if it still names the caller; a response linked later keeps its place.
  if (link_resp_ == r) link_resp_ = nullptr;
}

// Writes into r under the lock, so finished() and docheck() on another thread cannot write at the
// same time. Returns false and leaves r alone once an answer is settled.
bool TYQ_Async_Response::answer_from_response(Thttp_Response* r, int32_t code, const ByteString& text,
                                              std::vector<uint8_t> content) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // The first answer wins: after the time-out or a result, the worker may already be
  // sending it.
  if (state_ != kWaiting) return false;
  r->set_answer(code, text, std::move(content));
  state_ = kAnswered;
  return true;
}

// ---- Thttp_Response ----

Thttp_Response::Thttp_Response() { Thttp_Response::Init(); }

Thttp_Response::~Thttp_Response() { release_async(); }

// unlink waits for the lock, so a result being written finishes first. A producer may still hold
// its own share; its later finished() finds no response and does nothing.
void Thttp_Response::release_async() {
  if (async_resp) {
    async_resp->unlink(this);
    async_resp.reset();
  }
}

void Thttp_Response::Init() {
  // First let go of a deferred answer, so a result that still arrives from its producer
  // cannot write into the fields reset below.
  release_async();
  THttp_obj::Init();
  FresponseCode = 200;
  fresponseCodeText = "OK";
  HeaderHaveBeenSent = false;
  AutoResponse = true;
  Content_length = 0;
  // So "Content-type" is the first header of every answer.
  set_content_Type("text/html");
  CharSet.clear();
  Expires = 0;
  Content.clear();
  Range.enabled = false;
  dropped_headers_ = 0;
}

void Thttp_Response::set_answer(int32_t code, const ByteString& codeText, std::vector<uint8_t> content) {
  FresponseCode = code;
  // An empty phrase becomes "OK" whatever the code is.
  fresponseCodeText = codeText.empty() ? ByteString("OK") : codeText;
  Content = std::move(content);
}

void Thttp_Response::Response(int32_t code, const ByteString& codeText, const std::vector<uint8_t>& fContent) {
  // With a deferred answer attached, the content must go through its lock and state, and is
  // discarded if that answer is already settled.
  if (async_resp) {
    async_resp->answer_from_response(this, code, codeText, fContent);
    return;
  }
  set_answer(code, codeText, fContent);
}

void Thttp_Response::Response(int32_t code, const ByteString& codeText, const ByteString& fContent) {
  Response(code, codeText, resp_bytes_of(fContent.view()));
}

// Writes the fields directly, without asking a deferred answer. Clearing KeepAlive makes
// Send_header announce "Connection: Close".
void Thttp_Response::Response404(const ByteString& str) {
  KeepAlive = false;
  Content = resp_cp936_bytes(str);
  if (Content.empty()) Content = resp_bytes_of("File not found.");
  fresponseCodeText = "ERROR";
  AutoResponse = true;
  FresponseCode = 404;
}

void Thttp_Response::Response505(const ByteString& str) {
  FresponseCode = 505;
  fresponseCodeText = "Internal Error";
  Content = resp_cp936_bytes(str);
  AutoResponse = true;
  KeepAlive = false;
}

// Unlike the 404 and 505 answers, this leaves KeepAlive and AutoResponse as they were.
void Thttp_Response::Response401(const ByteString& str) {
  FresponseCode = 401;
  fresponseCodeText = "Unauthorized";
  Content = resp_cp936_bytes(str);
}

void Thttp_Response::ReDirect(const ByteString& url) {
  AutoResponse = true;
  FresponseCode = 302;
  fresponseCodeText = "Moved Temporarily";
  SetHeaders("Location", url);
}

void Thttp_Response::ResponJson(TaggedList values) { Response200(json_make(values)); }

void Thttp_Response::ResponJson(std::initializer_list<TaggedValue> values) { Response200(json_make(values)); }

void Thttp_Response::DelayResponse(int32_t Rcode, const ByteString& fContent, int32_t delay_msec) {
  if (delay_msec <= 0) {
    Response(Rcode, fresponseCodeText, fContent);
    return;
  }
  // The delay is a time-out in disguise: the wanted answer is stored as the time-out answer and no
  // producer is given the object, so docheck() delivers it after delay_msec, at most kMaxTimeout.
  auto as = TYQ_Async_Response::Create_Async_Response();
  as->SetTimeoutDefault(delay_msec, Rcode, fContent);
  StartAsyncResponse(std::move(as));
}

void Thttp_Response::StartAsyncResponse(std::shared_ptr<TYQ_Async_Response> HTTP_AS) {
  // Passing the object already attached must not release it, so only a different one is let go.
  if (async_resp && async_resp != HTTP_AS) release_async();
  // Linking comes before the move, which leaves HTTP_AS empty.
  if (HTTP_AS) HTTP_AS->link(this);
  async_resp = std::move(HTTP_AS);
  AutoResponse = false;
}

void Thttp_Response::Send_header() {
  if (HeaderHaveBeenSent || !fconn) return;
  SetHeaders("Connection", KeepAlive ? "Keep-Alive" : "Close");
  ByteString ct = content_Type();
  if (ct.empty()) {
    ct = "text/html";
    set_content_Type(ct);
  }
  // Binary types lose the charset, but any type naming json keeps it: "application/wasm" goes out
  // bare, "application/json" with its charset.
  if (pos_text("json", ct) == 0 &&
      (pos_text("application/", ct) > 0 || pos_text("image/", ct) > 0 || pos_text("video/", ct) > 0)) {
    CharSet.clear();
  }
  if (!CharSet.empty()) set_content_Type(ct + "; charset=" + CharSet);
  if (Expires > 100.0) {
    // Expires is a local date-time: shifted by the process's own zone offset to GMT.
    SetHeaders("Expires", http_date_text(utc8_to_gmt(Expires)));
  }
  if (!Server.empty()) SetHeaders("Server", Server);
  // Zero means "not set": the body size is tried first, then the size the connection reports. A
  // negative length sends no Content-Length header.
  if (Content_length == 0) Content_length = static_cast<int64_t>(Content.size());
  if (Content_length == 0) Content_length = fconn->Sending_Size();
  if (Content_length >= 0) SetHeaders("Content-Length", int_to_text_fast(Content_length));
  if (Range.enabled) {
    // Fills in an end left open: start 500 with part length 200 gives 699. The sum is done
    // unsigned because signed overflow would be undefined.
    if (Range.Range_End == 0 && Range.Range_Start > 0) {
      Range.Range_End = static_cast<int64_t>(static_cast<uint64_t>(Range.Range_Start) +
                                             static_cast<uint64_t>(Range.part_length) - 1u);
    }
    SetHeaders("Content-Range", std::string_view("bytes ") + int_to_text_fast(Range.Range_Start) + "-" +
                                    int_to_text_fast(Range.Range_End) + "/" + int_to_text_fast(Range.sum_length));
  }
  if (fresponseCodeText.empty()) fresponseCodeText = "OK";

  std::string head;
  head.reserve(256);
  head.append("HTTP/1.1 ").append(int_to_text_fast(FresponseCode).view()).append(" ");
  head.append(fresponseCodeText.view()).append("\r\n");
  TYQ_KV_List& list = *fheader;
  for (int32_t i = 0; i < list.Count(); ++i) {
    const ByteString name = list.GetName_idx(i);
    const ByteString value = list.GetValueFromIndex(i);
    if (resp_has_line_break(name.view()) || resp_has_line_break(value.view())) {
      // A CR or LF would end the line early and let the rest pass for headers or body of
      // the peer's choosing (a redirect to an address from outside, say).
      ++dropped_headers_;
      note_guarded_error("Thttp_Response.Send_header", "a header with CR or LF was left out");
      continue;
    }
    head.append(name.view()).append(": ").append(value.view()).append("\r\n");
  }
  head.append("\r\n");
  fconn->SendString(head, "");
  // The body follows here only if it is held in Content; otherwise it is sent in pieces through
  // send_content_data.
  if (Content_length > 0 && !Content.empty()) {
    fconn->SendData(Content.data(), static_cast<int32_t>(Content.size()), false);
  }
  HeaderHaveBeenSent = true;
}

int32_t Thttp_Response::send_content_data(const void* data, int32_t len) {
  // Body bytes sent before the header would be read by the peer as the status line, so nothing
  // goes out and 0 is returned.
  if (!HeaderHaveBeenSent || !fconn) return 0;
  return fconn->SendData(data, len, false);
}

// Returns true when the response is filled, with the file or as 304, and false before touching any
// header when the file cannot be opened.
bool Thttp_Response::answer_cached_file(const ByteString& fname, int64_t slack_msec, bool with_date) {
  std::unique_ptr<TCacheShareFile> f;
  try {
    f = TCacheShareFile::OpenRead(fname);
  } catch (const std::exception&) {
    return false;  // missing or unreadable
  }
  if (!f) return false;
  f->CheckLastModifyTime();
  SetHeaders("ETAG2", url_encode(TYQ_HTTP_Base::file_name_part(fname.view()).view()));
  SetHeaders("ETAG", f->FileTagID());
  // Only a date the client sent and that reads as one can say "not modified".
  const ByteString since = Request ? Request->GetHeaders("If-Modified-Since") : ByteString();
  const int64_t since_ms = since.empty() ? -1 : http_date_to_msec(since.view());
  // HTTP dates carry whole seconds. A file changed at 10:00:00.730 comes back as 10:00:00, a
  // difference of 730 ms, which a slack of 1000 still accepts as unchanged.
  if (since_ms != -1 && abs_diff(f->lastModify, since_ms) <= slack_msec) {
    set_responseCode(304);
    set_responseCodeText("Not Modify");
    Content.clear();
  } else {
    if (with_date) SetHeaders("Date", f->GMTDateTimeStr());
    SetHeaders("Last-Modified", f->GMTDateTimeStr());
    Content = f->CacheData();
  }
  return true;
}

}  // namespace qelt
