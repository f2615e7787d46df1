// The HTTP/1.x message objects every server of the client parses requests and writes
// answers with: the request head parse, the body store, ranges, the answer writer, the
// deferred answer, the reason and media-type tables, and the interfaces of answer
// sources (uplinks) and request pools.
//
// Texts are byte strings of code page 936; header names compare ignoring ASCII case.
// A request and its response belong to the one worker that serves the connection; only
// the deferred answer is shared with another thread, and it carries its own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/bytes/tagged_value.h"
#include "foundation/containers/ext_list_kv.h"
#include "foundation/containers/ext_mem_fifo.h"
#include "foundation/containers/tobject.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/text/ex_funcs_text.h"
#include "net/servers/yq_svr_socket_ex2.h"
#include "net/sockets/yq_socket_common.h"
#include "storage/files/yq_file_io.h"

namespace qelt {

enum class THTTPProtocols : uint8_t {
  hpnone = 0,
  hpHEAD = 1,
  hpGET = 2,
  hpPUT = 3,
  hpDELETE = 4,
  hpPOST = 5,
  hpTRACE = 6,
  hpOPTIONS = 7,
  hpCONNECT = 8,
  hpMsg = 9,
  hpPROPFIND = 10,
  hpMove = 11,
  hpLock = 12,
  hpUnlock = 13,
  hpPropPatch = 14,
  hpMkCol = 15,
  hpCopy = 16,
  hpPatch = 17,
};

enum class THttp_ver : uint8_t { ver_1_0 = 0, ver_1_1 = 1, ver_2_0 = 2, ver_3_0 = 3 };

// A byte range. In a request: the parsed "Range" header; in a response: the
// "Content-Range" to announce. A Range_End of 0 or less means "to the end of the data":
// the file sender replaces it by the offset of the last byte.
struct TYQ_HTTP_Range_REc {
  bool enabled = false;
  int64_t Range_Start = 0;
  int64_t Range_End = 0;
  int64_t part_length = 0;
  int64_t sum_length = 0;
};

class Thttp_Response;
class TYQ_Data_source_base;

// Headers and the parsed request line.
class THttp_obj {
 public:
  THttp_obj();
  virtual ~THttp_obj();
  THttp_obj(const THttp_obj&) = delete;
  THttp_obj& operator=(const THttp_obj&) = delete;

  // The body as text (the base keeps only what was stored).
  virtual ByteString PostParams() { return FPostParams; }
  // Parses a request head: the request line, then one header a line (CR LF or LF).
  virtual void Init_header(const ByteString& h);
  // Resets for a new message. Method, Http_ver, Method_Str, Referer, Content_length and
  // KeepAlive stay as they are.
  virtual void Init();

  // The first header of that name, trimmed of bytes below 33; empty when absent.
  ByteString GetHeaders(std::string_view key);
  // Replaces the value of the first header of that name, or appends the header.
  void SetHeaders(const ByteString& key, const ByteString& Value);
  TYQ_KV_List& Headers() { return *fheader; }

  ByteString content_Type() { return GetHeaders("Content-type"); }
  void set_content_Type(const ByteString& v);

  ITF_TCP_SVR_Conn* Conn() const noexcept { return fconn; }
  // Also fills RemoteIP and LocalIP from the connection; nullptr clears only the reference.
  void set_Conn(ITF_TCP_SVR_Conn* c);

  int32_t LastError() const noexcept { return fErrorCode; }
  // The parsed head carried a header named REMOTE_ADDR, REMOTE_PORT, SERVER_ADDR or
  // SERVER_PORT (any case), the names a server sets on a request itself.
  bool HeadNamedServerHeaders() const noexcept { return parsed_.server_names; }
  const ByteString& RawHeaders() const noexcept { return fRawheaders; }

  ByteString Url;
  ByteString Document;  // percent-decoded, always beginning with "/"
  ByteString Host;
  ByteString RemoteIP;
  ByteString LocalIP;
  int64_t Content_length = -1;
  THTTPProtocols Method = THTTPProtocols::hpnone;
  THttp_ver Http_ver = THttp_ver::ver_1_0;
  ByteString Method_Str;
  ByteString Querys;  // raw text after the first "?"
  ByteString Referer;
  bool EnabledGZIP = false;
  bool KeepAlive = false;
  // The client sends nothing after this request's head: it said the request is its last on
  // the connection ("Connection: close", or HTTP/1.0 without a Connection header) and
  // announced no body (no Transfer-Encoding; no Content-Length, or 0).
  bool LastOnConnection = false;
  // Declared for the servers; nothing here fills it.
  std::vector<std::unique_ptr<TObject>> Cookies;

  // The longest request target kept; longer ones are cut before the query is split off.
  static constexpr int32_t kMaxTarget = 4096;

  // The headers the head parse itself reads, taken while the list is loaded (the first of
  // each name, trimmed): views into fRawheaders, valid until the next parse or Init.
  struct TParsedHeads {
    std::string_view host, content_length, connection, referer, range, real_ip, forwarded_for, transfer_encoding;
    bool server_names = false;  // a header named REMOTE_ADDR, REMOTE_PORT, SERVER_ADDR or SERVER_PORT
  };

 protected:
  std::unique_ptr<TYQ_KV_List> fheader;
  TParsedHeads parsed_;
  int32_t fErrorCode = 0;
  ITF_TCP_SVR_Conn* fconn = nullptr;
  ByteString Fcontent_Type;
  ByteString FPostParams;
  ByteString fRawheaders;
};

// A request: the head plus the body store and the parsed range.
class THttp_Request : public THttp_obj {
 public:
  struct TContent {
    // 0 in memory, 1 spooled to a temporary file; the server core sets -1 for no body.
    int32_t Mode = 0;
    int32_t Get_Data_len = 0;
    std::unique_ptr<Tfifo_Mem_stream> buf;
    ByteString TMP_FileName;
    std::unique_ptr<TShareFile> FH;
  };

  THttp_Request();
  ~THttp_Request() override;

  // "[FILE OBJECT]" for a spooled body, the memory body (every complete chunk decoded
  // when it is chunked), empty for any other mode. Kept until the next Init or head.
  ByteString PostParams() override;
  void Init_header(const ByteString& h) override;
  // Also closes and deletes a leftover body file and empties the memory body.
  void Init() override;

  // The raw query for "_ALL_" (exact), else the decoded value of key in the query.
  ByteString QuerysOf(std::string_view key);
  int64_t QuerysOfAsInt(std::string_view key);
  ByteString PostParamsOf(std::string_view key);

  TContent Content;
  TYQ_HTTP_Range_REc Range;

  // The decoded data of every complete chunk of a chunked body, in order; a first size
  // line that is not a number gives everything after it. Exposed for the fuzz target.
  static ByteString decode_chunked_body(std::string_view body);
  // The "Range" header value into a range record, as the head parse reads it.
  static TYQ_HTTP_Range_REc parse_range(std::string_view header_value);

 private:
  void drop_body_file();
  bool post_params_read_ = false;
};

// A deferred answer: completed by a result from another thread (finished) or by its
// time-out (docheck on the server's worker), whichever comes first. A lock guards the
// state and the link, and the linked response is written only while the state is 1 and
// under that lock, so the worker reads a settled answer once docheck said true.
class TYQ_Async_Response {
 public:
  static constexpr int32_t kWaiting = 1;
  static constexpr int32_t kTimedOut = 2;
  static constexpr int32_t kAnswered = 3;
  static constexpr int32_t kDefaultTimeout = 30'000;
  static constexpr int32_t kMaxTimeout = 120'000;

  struct TTimeout_Rec {
    int32_t resp_code = 0;
    int32_t timeout_msec = 0;
    int64_t abs_timeout_msec = 0;  // Unix ms
    ByteString data;
  };

  TYQ_Async_Response();
  ~TYQ_Async_Response();
  TYQ_Async_Response(const TYQ_Async_Response&) = delete;
  TYQ_Async_Response& operator=(const TYQ_Async_Response&) = delete;

  static std::shared_ptr<TYQ_Async_Response> Create_Async_Response();

  // 0 or less becomes 30,000 ms, above 120,000 becomes 120,000; back to waiting.
  void SetTimeoutDefault(int32_t timeout_msec, int32_t resp_code, const ByteString& data);
  // While waiting and linked: answers the linked response and moves to 3.
  void finished(int32_t resp_code, const ByteString& data);
  // Waiting and due: answers with the stored code and data and moves to 2. True once the
  // answer is ready (2 or 3).
  bool docheck();

  // Called outside the lock once finished has settled the answer, on the producer's
  // thread: the server wakes the connection that waits for it. Replaced, not chained.
  void set_on_settled(std::function<void()> f);
  // The interval-clock time (tick_msec) at which docheck answers with the time-out.
  int64_t due_tick() const;

  ByteString uuid() const { return Fuuid; }
  int32_t state() const;
  TTimeout_Rec timeout_rec() const;
  Thttp_Response* link_resp() const;

 private:
  friend class Thttp_Response;
  // The response side of the link (both under the lock).
  void link(Thttp_Response* r);
  void unlink(Thttp_Response* r);
  // Response on the linked response: applies the answer when still waiting.
  bool answer_from_response(Thttp_Response* r, int32_t code, const ByteString& text,
                            std::vector<uint8_t> content);

  mutable std::recursive_mutex lock_;
  ByteString Fuuid;
  TTimeout_Rec rec_;
  int64_t due_tick_ = 0;  // tick_msec when the time-out answers
  int32_t state_ = kWaiting;
  Thttp_Response* link_resp_ = nullptr;
  std::function<void()> on_settled_;
};

// An answer: status, body and the head writer.
class Thttp_Response : public THttp_obj {
 public:
  Thttp_Response();
  ~Thttp_Response() override;

  void Init() override;
  // The server core's answer class replaces these four.
  virtual void Close() {}
  // range may be null; an end of 0 or less in it is replaced by the last byte's offset.
  virtual void SmartSendFile(const ByteString& fname, TYQ_HTTP_Range_REc* range) {
    (void)fname;
    (void)range;
  }
  virtual void SmartSendDS(const std::vector<TYQ_Data_source_base*>& DS_list, TYQ_HTTP_Range_REc* range) {
    (void)DS_list;
    (void)range;
  }
  // Links both ways and turns AutoResponse off.
  virtual void StartAsyncResponse(std::shared_ptr<TYQ_Async_Response> HTTP_AS);

  int32_t responseCode() const noexcept { return FresponseCode; }
  void set_responseCode(int32_t c) noexcept { FresponseCode = c; }
  const ByteString& responseCodeText() const noexcept { return fresponseCodeText; }
  void set_responseCodeText(const ByteString& t) { fresponseCodeText = t; }

  // Sets code, text ("OK" when empty) and body; sends nothing. Ignored once a deferred
  // answer of this response has been settled.
  void Response(int32_t code, const ByteString& codeText, const ByteString& fContent);
  void Response(int32_t code, const ByteString& codeText, const std::vector<uint8_t>& fContent);
  void Response200(const ByteString& fContent) { Response(200, "OK", fContent); }
  void Response404(const ByteString& str);
  void Response505(const ByteString& str);
  void Response401(const ByteString& str);
  void ReDirect(const ByteString& url);
  // Response200 of the one-level JSON object of the name/value pairs.
  void ResponJson(TaggedList values);
  void ResponJson(std::initializer_list<TaggedValue> values);
  // Answers now (delay <= 0) or through a deferred answer after delay_msec.
  void DelayResponse(int32_t Rcode, const ByteString& fContent, int32_t delay_msec);

  // Writes the head and the body to the connection once; nothing without a connection.
  void Send_header();
  // After the head: the connection's SendData result; before it: 0.
  int32_t send_content_data(const void* data, int32_t len);

  // A small file's whole answer from the cached file: "ETAG2" (the name part), "ETAG"
  // (the file's tag), and either 304 "Not Modify" without a body, when the request's
  // If-Modified-Since reads as a date within slack_msec of the file's time, or
  // "Last-Modified" (and "Date" when with_date) and the whole file as the body. False,
  // and nothing changed, when the file cannot be opened.
  bool answer_cached_file(const ByteString& fname, int64_t slack_msec, bool with_date);

  // Headers left out of a head because a CR or LF in them would have split it.
  int32_t dropped_headers() const noexcept { return dropped_headers_; }

  THttp_Request* Request = nullptr;  // not owned
  std::vector<uint8_t> Content;
  bool HeaderHaveBeenSent = false;
  bool AutoResponse = true;
  ByteString CharSet;
  ByteString Server;
  TDateTime Expires = 0;  // local date-time; 0 = none
  TYQ_HTTP_Range_REc Range;
  std::shared_ptr<TYQ_Async_Response> async_resp;

 private:
  friend class TYQ_Async_Response;
  void set_answer(int32_t code, const ByteString& codeText, std::vector<uint8_t> content);
  void release_async();

  int32_t FresponseCode = 200;
  ByteString fresponseCodeText = "OK";
  int32_t dropped_headers_ = 0;
};

// Reason phrases, media types, URL scheme tests and the document-to-file mapping.
class TYQ_HTTP_Base {
 public:
  // The reason phrase; "unknown code: <code>" for codes not in the table.
  static ByteString httpCode(int32_t code);
  // By the extension from the file name's last "."; DefType when nothing matches.
  static ByteString content_type_of_file(std::string_view fname, const ByteString& DefType);
  static bool isUrl(std::string_view url);
  static bool isWebsocketUrl(std::string_view url);
  // The file under root that a request document names, or empty when the document may not
  // be served from a folder: a NUL byte, or a ".." segment (backslashes count as "/", as
  // the file layer reads them). "." and empty segments are dropped; a trailing "/" stays.
  // The path is the system's own: root converted through its code page, the document's
  // bytes (UTF-8, as browsers send them) as they are; it is tagged UTF-8, so the file
  // layer and system calls on its bytes reach the same file.
  static ByteString document_path(const ByteString& root, std::string_view document);
  // The same document as a path below the root folder, the one normalisation every rule
  // about served files reads: its segments joined by "/" with no leading "/", "." and
  // empty segments dropped, backslashes counted as "/" ("/a//b/./c" gives "a/b/c", "/"
  // gives ""). False, and nothing to serve, for a NUL byte or a ".." segment.
  static bool document_relative(std::string_view document, std::string& relative);

  // The part of a body of total bytes a request's range asks for (inclusive offsets):
  // a negative start counts back from the end (a suffix longer than the body is the whole
  // body); otherwise an end of 0 or less (written back into r) means the last byte, and
  // the end is cut to it. end < start when the range cannot be met.
  struct TSpan {
    int64_t start = 0;
    int64_t end = -1;
  };
  static TSpan range_span(TYQ_HTTP_Range_REc& r, int64_t total);
  // "bytes <start>-<end>/<total>".
  static ByteString range_text(const TSpan& s, int64_t total);
  // What follows the last "/" or "\\" of a file name.
  static ByteString file_name_part(std::string_view fname);
  // A new empty file for a request body, made with O_EXCL and mode 0600 in a private
  // folder (mode 0700, made once per process under $TMPDIR or /tmp), so nobody else can
  // read a body or plant a link under its name; empty when none could be made.
  static ByteString spool_file();
  // That private folder (made on first use); empty when it cannot be made.
  static ByteString spool_folder();
};

// An answer source a server connection relays to its client (the whole answer, status
// line included). Shared: the connection holds it while relaying.
class IHttp_Uplink_Proxy {
 public:
  virtual ~IHttp_Uplink_Proxy() = default;
  virtual int32_t Response_Code() = 0;
  // > 0 bytes can be read; 0 none yet; < 0 the answer is complete and read.
  virtual int32_t Poll() = 0;
  virtual ByteString Response_Text() = 0;
  // Bytes placed into buffer (0 when none); offset counts what the relay took so far.
  virtual int32_t Read_Data(int64_t offset, void* buffer, int32_t length) = 0;
  // Bytes accepted from the client toward the far side; negative when they cannot go on.
  virtual int32_t Write_Data(const void* buffer, int32_t length) = 0;
  // While Poll gives 0: the descriptors and the interval-clock due time after which Poll
  // may give more, so the relaying connection sleeps until then. False when it names
  // nothing: the relay then polls again after a short back-off.
  virtual bool Idle_Prepare(TSvr_Idle_Wait& w) {
    (void)w;
    return false;
  }
  // Told by the relay before each step's first Poll: quiet is true when the relay slept
  // since its last step on what Idle_Prepare named, all of it watched for input, and
  // nothing of it has reported, so a source whose last read found its descriptors drained
  // need not read them again now. False for every step the relay cannot vouch for.
  virtual void Idle_Quiet(bool quiet) { (void)quiet; }
  // The uplink whose buffer or socket a relay may take bytes from without Read_Data:
  // itself, or, for an uplink that wraps another and has handed out its own part of the
  // answer, the one it wraps. Whatever it returns lives as long as this uplink (a relay
  // keeps what it learnt of the object while the object stays the same).
  virtual IHttp_Uplink_Proxy* Bulk_Source() { return this; }
};

// (task id, url, answer headers, answer body, user data, status code)
using TYQ_AsyncHTTP_RET_Func =
    std::function<void(uint32_t requ_id, const ByteString& url, const ByteString& Headers,
                       const ByteString& Response_content, const ByteString& userData,
                       int32_t ret_code)>;
// (status code, answer headers, answer body)
using TYQ_HTTP_RET_Func_ref = std::function<void(int32_t ret_code, const ByteString& Resp_headers,
                                                 const ByteString& Response_content)>;

// A request pool that answers with a numbered task and a result function.
class IHTTP_Async_Cli_pool {
 public:
  virtual ~IHTTP_Async_Cli_pool() = default;
  // The task id of the queued request.
  virtual uint32_t Async_Request(const ByteString& method, const ByteString& url,
                                 const ByteString& data, const ByteString& headers,
                                 const ByteString& userData, TYQ_AsyncHTTP_RET_Func ret_func,
                                 int32_t delay) = 0;
  virtual uint32_t Async_Request(const ByteString& method, const ByteString& url,
                                 const ByteString& data, const ByteString& headers,
                                 TYQ_HTTP_RET_Func_ref ret_proc, int32_t delay) = 0;
  // One pass over the queue.
  virtual void Execute() = 0;
};

}  // namespace qelt
