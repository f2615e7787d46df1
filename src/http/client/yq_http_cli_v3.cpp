/*
 * Turns received bytes into a parsed HTTP answer and a stored request into outgoing bytes, with no
 * socket of its own. For an answer, take_header must run first: it picks the framing, by chunks or
 * by length, that add_resp_data, take_resp_fifo and have_got_all_resp_data then follow while the
 * body gathers in in_buf. For a request, the setters fill one header list and one body source.
 * send_headers then passes the head to a callback, and Send_postData passes the body on from where
 * the last call stopped. A reset on either side is needed before the object serves another
 * exchange.
 */
#include "http/client/yq_http_cli_v3.h"

#include <algorithm>
#include <cstring>

#include <sys/random.h>

#include "foundation/digest/yq_encoder_base64.h"
#include "foundation/text/ex_funcs_param.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/threads/guarded_call.h"
#include "http/client/yq_http_cli_rules.h"

namespace qelt {

namespace {

// Everything up to the space counts as blank, control bytes and a trailing CR included. The cast
// keeps bytes from 128 up, which may be negative as char, from being cut as blanks.
std::string_view cli3_trim(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) < 33) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) < 33) s.remove_suffix(1);
  return s;
}

// A non-negative decimal number; -1 when the text is not one (or too long to be a length).
int64_t cli3_num(std::string_view s) {
  s = cli3_trim(s);
  // Eighteen digits stay below 10^18, which fits in 64 bits, so the multiplication below cannot
  // overflow. A sign is refused too: "-5" gives -1.
  if (s.empty() || s.size() > 18) return -1;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The -1 for a byte that is no hex digit is how take_size_line finds where the number ends.
int cli3_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the first header line named key (at the text's start or after a line
// feed, followed by ":"), trimmed; found reports whether there was one.
std::string_view cli3_header_value(std::string_view head, std::string_view key, bool& found) {
  found = false;
  if (key.empty()) return {};
  size_t start = 0;
  while (start < head.size()) {
    size_t eol = head.find('\n', start);
    // A last line without a line feed still counts as a line.
    if (eol == std::string_view::npos) eol = head.size();
    std::string_view line = head.substr(start, eol - start);
    // The size test comes first because it guards the index. The colon must directly follow the
    // name, so a longer name that merely begins with key does not match.
    if (line.size() > key.size() && line[key.size()] == ':' &&
        same_text(line.substr(0, key.size()), key)) {
      found = true;
      // The line still ends in its CR here; trimming removes it along with the blank after the
      // colon.
      return cli3_trim(line.substr(key.size() + 1));
    }
    start = eol + 1;
  }
  return {};
}

ByteString cli3_charset_name(std::string_view cs) {
  // Several spellings fold into one name, so "cp936" and "gbk" both come out as "gb2312". An
  // unlisted name passes unchanged, and an empty one stays empty.
  if (same_text(cs, "utf8") || same_text(cs, "utf") || same_text(cs, "65001")) return "utf-8";
  if (same_text(cs, "gbk") || same_text(cs, "cp936") || same_text(cs, "gb-2312")) return "gb2312";
  return ByteString(cs);
}

}  // namespace

// ---- chunked decoder ----

void TYQ_Chunked_Decoder::reset() {
  st_ = State::size_line;
  line_.clear();
  left_ = 0;
  seen_cr_ = false;
  decoded_ = 0;
}

// Reads the line gathered in line_, without its line feed, and moves to the next state. For
// "1A;x=1" v goes 1, then 1 * 16 + 10 = 26, stops at ";", and 26 data bytes are expected next.
bool TYQ_Chunked_Decoder::take_size_line() {
  std::string_view l(line_);
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  int64_t v = 0;
  size_t i = 0;
  for (; i < l.size(); ++i) {
    const int d = cli3_hex_digit(l[i]);
    if (d < 0) break;
    v = v * 16 + d;
    // Tested after each digit, so a long run of hex digits is refused once it passes the limit and
    // is not multiplied further.
    if (v > kMaxChunk) return false;
  }
  // Without this an empty line would read as size 0 and end the body early.
  if (i == 0) return false;
  // Blanks may sit before an extension; anything else after the digits is not a size.
  while (i < l.size() && (l[i] == ' ' || l[i] == '\t')) ++i;
  if (i < l.size() && l[i] != ';') return false;
  line_.clear();
  // Size 0 marks the last chunk. No data follows it, but trailer lines may come before the empty
  // line that ends the framing.
  if (v == 0) {
    st_ = State::trailer;
  } else {
    st_ = State::data;
    left_ = v;
  }
  return true;
}

// Returns how many bytes belong to the framing, which is less than n when the body ends inside the
// piece. All progress is kept in members, so the input may be split at any byte. The 13 bytes
// "3\r\nabc\r\n0\r\n\r\n" give 13 consumed and 3 decoded, whatever follows them.
size_t TYQ_Chunked_Decoder::feed(const uint8_t* p, size_t n, Tfifo_Mem_stream* out) {
  size_t i = 0;
  while (i < n) {
    switch (st_) {
      case State::size_line:
      case State::trailer: {
        const void* lf = std::memchr(p + i, '\n', n - i);
        const size_t end = lf ? static_cast<size_t>(static_cast<const uint8_t*>(lf) - p) : n;
        // A line may be kMaxLine bytes plus its CR; check before copying, so a hostile
        // line never grows the buffer beyond that.
        if (line_.size() + (end - i) > kMaxLine + 1) return fail();
        // A line cut off by the end of the input waits in line_ and is completed by the next call.
        line_.append(reinterpret_cast<const char*>(p + i), end - i);
        i = end;
        if (!lf) break;
        ++i;  // the line feed
        if (st_ == State::size_line) {
          if (!take_size_line()) return fail();
        } else {
          // Trailer fields are dropped unread; the first empty line ends the body.
          const bool empty = line_.empty() || line_ == "\r";
          line_.clear();
          if (empty) {
            st_ = State::done;
            // Leaving at once keeps the bytes after the framing out of the returned count.
            return i;
          }
        }
        break;
      }
      case State::data: {
        // The cap of 1 << 30 keeps k within the 32-bit length that Write takes. A chunk larger
        // than the input or the cap is worked off over several rounds or calls through left_.
        const int64_t k = std::min<int64_t>({left_, static_cast<int64_t>(n - i), 1 << 30});
        // A null out still counts and follows the framing but stores nothing, which add_resp_data
        // uses in raw-relay mode.
        if (out && out->Write(p + i, static_cast<int32_t>(k)) < 0) return fail();
        decoded_ += k;
        left_ -= k;
        i += static_cast<size_t>(k);
        if (left_ == 0) {
          st_ = State::data_end;
          seen_cr_ = false;
        }
        break;
      }
      case State::data_end:
        // Chunk data must be followed by CR LF or a lone LF. seen_cr_ allows a single CR and is a
        // member because the LF may arrive in the next call.
        if (p[i] == '\r' && !seen_cr_) {
          seen_cr_ = true;
        } else if (p[i] == '\n') {
          st_ = State::size_line;
        } else {
          return fail();
        }
        ++i;
        break;
      case State::done:
      case State::failed:
        return i;
    }
  }
  return i;
}

// ---- response ----

TYQ_HTTP_Cli_Response::TYQ_HTTP_Cli_Response() { reset(); }

// Needed before the object takes another answer, since take_header does not zero
// f_content_got_size. raw_relay_ is not touched, so that mode outlasts a reset.
void TYQ_HTTP_Cli_Response::reset() {
  f_cmd_str = ByteString();
  f_raw_header = ByteString();
  f_Request_tag = ByteString();
  f_response_code = 0;
  f_have_got_header = false;
  f_content_got_size = 0;
  // -1 stands for an unknown length, as opposed to a known length of 0.
  f_content_length = -1;
  f_content_type = ByteString();
  f_charset = ByteString();
  f_server_ver = ByteString();
  f_is_chunked_data = false;
  f_is_empty_content = false;
  f_closed_complete = false;
  f_length_conflict = false;
  Range = TYQ_HTTP_Cli_Range{};
  chunked_.reset();
  auto h = in_buf.Hold();
  in_buf.Reset(true);
}

void TYQ_HTTP_Cli_Response::take_header(std::string_view cmd_str, std::string_view raw_header,
                                        int32_t code) {
  f_cmd_str = ByteString(cmd_str);
  f_raw_header = ByteString(raw_header);
  f_response_code = code;
  f_have_got_header = true;
  // The slices below point into the stored copy, not into the caller's text, so f_raw_header must
  // not be assigned again while they are in use.
  const std::string_view head = f_raw_header.str();
  bool found = false;

  const std::string_view clen = cli3_header_value(head, "Content-Length", found);
  f_is_empty_content = found && (clen == "0" || clen == "00");
  // A length that is present but unreadable becomes -1, the same as an absent one.
  f_content_length = found ? cli3_num(clen) : -1;

  const std::string_view cr = cli3_header_value(head, "content-Range", found);
  Range = TYQ_HTTP_Cli_Range{};
  if (found) {
    // bytes first-last/total; each part that is not a number (the "*" of an
    // unsatisfiable range) reads as -1.
    Range.Enabled = true;
    const size_t slash = cr.find('/');
    Range.full_content_length = slash == std::string_view::npos ? -1 : cli3_num(cr.substr(slash + 1));
    const std::string_view span = cr.substr(0, slash);
    const size_t blank = span.find(' ');
    const size_t dash = span.find('-');
    // The dash must lie after the blank, or the unsigned subtraction for the length of the first
    // number would wrap around.
    Range.pos_start = (blank == std::string_view::npos || dash == std::string_view::npos || dash < blank)
                          ? -1
                          : cli3_num(span.substr(blank + 1, dash - blank - 1));
    Range.pos_end = dash == std::string_view::npos ? -1 : cli3_num(span.substr(dash + 1));
    // Taken before the chunked branch below sets f_content_length to -1, so it keeps the length
    // the header stated.
    Range.clip_length = f_content_length;
  }

  const std::string_view ct = cli3_header_value(head, "content-type", found);
  const size_t semi = ct.find(';');
  f_content_type = ByteString(cli3_trim(ct.substr(0, semi)));
  // A separate "charset" header wins; the parameter of the content type is searched when that
  // header is absent or empty.
  std::string_view cs = cli3_header_value(head, "charset", found);
  if (cs.empty() && semi != std::string_view::npos) {
    std::string_view rest = ct.substr(semi + 1);
    // With "text/html; charset=\"gbk\"" the word is found at k = 1, the text after "=" loses its
    // quotes, and gbk is then stored as gb2312.
    for (size_t k = 0; k + 7 <= rest.size(); ++k) {
      if (!same_text(rest.substr(k, 7), "charset")) continue;
      const size_t eq = rest.find('=', k + 7);
      if (eq == std::string_view::npos) break;
      cs = rest.substr(eq + 1);
      cs = cli3_trim(cs.substr(0, cs.find(';')));
      if (cs.size() >= 2 && cs.front() == '"' && cs.back() == '"') cs = cs.substr(1, cs.size() - 2);
      break;
    }
  }
  f_charset = cli3_charset_name(cli3_trim(cs));

  f_server_ver = ByteString(cli3_header_value(head, "server", found));

  f_is_chunked_data = same_text(cli3_header_value(head, "Transfer-Encoding", found), "chunked");
  // Chunked framing overrides a stated length: f_content_length stays -1 until add_resp_data sees
  // the last chunk. Differing length lines are looked for only in the other case, where the length
  // decides where the body ends.
  if (f_is_chunked_data) {
    f_content_length = -1;
    chunked_.reset();
  } else {
    f_length_conflict = hcli_lengths_differ(head);
  }
  if (f_is_empty_content) {
    auto h = in_buf.Hold();
    in_buf.Reset(true);
  }
}

// Returns len when the piece was dealt with, even if part of it was surplus and dropped. It gives
// -1 before a header, on empty input or on a failed write of an unchunked body, and
// kBadChunkedBody when a chunked body cannot go on.
int32_t TYQ_HTTP_Cli_Response::add_resp_data(const void* data, int32_t len) {
  if (!f_have_got_header || !data || len < 1) return -1;
  const auto* p = static_cast<const uint8_t*>(data);
  if (!f_is_chunked_data) {
    // The length ends the body: what follows it is not the answer's.
    int64_t take = f_is_empty_content ? 0 : len;
    // With length 10, 8 bytes received and 5 arriving, take is 2 and the other 3 are dropped. The
    // lower bound of 0 covers a count already past the length.
    if (f_content_length >= 0) take = std::clamp<int64_t>(f_content_length - f_content_got_size, 0, take);
    if (take > 0 && in_buf.Write(p, static_cast<int32_t>(take)) < 0) return -1;
    f_content_got_size += take;
    return len;
  }
  // A decoder failure is lasting: each later piece gets the same error until the decoder is reset.
  if (chunked_.failed()) return kBadChunkedBody;
  if (chunked_.done()) return len;
  const int64_t before = chunked_.decoded();
  // In raw-relay mode the decoder merely finds the end of the framing; the used bytes then go to
  // in_buf as they came, size lines included.
  const size_t used = chunked_.feed(p, static_cast<size_t>(len), raw_relay_ ? nullptr : &in_buf);
  if (raw_relay_) {
    if (in_buf.Write(p, static_cast<int32_t>(used)) < 0) return kBadChunkedBody;
    f_content_got_size += static_cast<int64_t>(used);
  } else {
    // decoded() is a running total, so the part added by this piece is the difference.
    f_content_got_size += chunked_.decoded() - before;
  }
  if (chunked_.failed()) return kBadChunkedBody;
  // The length becomes what the FIFO received: the decoded body, or in raw-relay mode the
  // bytes through the end of the framing.
  if (chunked_.done()) f_content_length = f_content_got_size;
  return len;
}

// Hands over a whole piece by swapping buffers instead of copying. On false neither FIFO has been
// changed, and the caller can fall back to add_resp_data.
bool TYQ_HTTP_Cli_Response::take_resp_fifo(Tfifo_Mem_stream& from) {
  if (!f_have_got_header || f_is_chunked_data || &from == &in_buf) return false;
  auto held_from = from.Hold();
  auto held_body = in_buf.Hold();
  const int32_t n = from.DataLength();
  // in_buf must be empty, because a swap would push its earlier body bytes out into from.
  if (n < 1 || in_buf.DataLength() != 0 || f_is_empty_content) return false;
  // Bytes past the length stay out: the caller copies the body's part instead.
  if (f_content_length >= 0 && n > f_content_length - f_content_got_size) return false;
  in_buf.SwapContent(from);
  f_content_got_size += n;
  return true;
}

// The value is URL-decoded, so one that contains percent escapes differs from what get_header_raw
// returns.
ByteString TYQ_HTTP_Cli_Response::get_header(std::string_view key) const {
  if (!f_have_got_header || key.empty()) return ByteString();
  bool found = false;
  return url_decode(cli3_header_value(f_raw_header.str(), key, found));
}

ByteString TYQ_HTTP_Cli_Response::get_header_raw(std::string_view key) const {
  if (!f_have_got_header || key.empty()) return ByteString();
  bool found = false;
  return ByteString(cli3_header_value(f_raw_header.str(), key, found));
}

std::vector<uint8_t> TYQ_HTTP_Cli_Response::Content_Data() { return in_buf.AsBytes(); }

ByteString TYQ_HTTP_Cli_Response::Content_asString() { return in_buf.asString(); }

// Declares the answer bodiless whatever its header says: stored bytes are discarded,
// have_got_all_resp_data turns true, and later unchunked data is accepted without being kept.
void TYQ_HTTP_Cli_Response::set_empty_content() {
  f_is_empty_content = true;
  auto h = in_buf.Hold();
  in_buf.Reset(true);
}

// A close counts as the end only when neither chunks nor a length frame the body. With length 100
// and 60 bytes received the answer stays incomplete and the result is false.
bool TYQ_HTTP_Cli_Response::end_by_close() {
  if (f_have_got_header && !f_is_chunked_data && f_content_length < 0) {
    f_closed_complete = true;
    f_content_length = f_content_got_size;
  }
  return have_got_all_resp_data();
}

bool TYQ_HTTP_Cli_Response::have_got_all_resp_data() const {
  if (f_is_empty_content || f_closed_complete) return true;
  if (f_is_chunked_data) return chunked_.done();
  // An unknown length of -1 fails the first test, so such a body is not complete until
  // end_by_close fixes its length.
  return f_content_length > 0 && f_content_got_size >= f_content_length;
}

// Returns how many bytes left in_buf, measured on the source side. f_content_got_size is not
// reduced, so the body can be drained while it arrives without upsetting the completeness test.
int32_t TYQ_HTTP_Cli_Response::move_in_buf_to(Tfifo_Mem_stream& buf) {
  auto h = in_buf.Hold();
  const int32_t before = in_buf.DataLength();
  in_buf.MoveTo(buf);
  return before - in_buf.DataLength();
}

// ---- request ----

namespace {

// The explicit length 3 keeps the NUL in the search set; a plain literal would end before it. CR
// or LF inside a header would start a new line in the request.
bool cli3_bad_header_byte(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Sixteen decimal digits, the first 1..9, from the system's random source.
ByteString cli3_ws_key_digits() {
  uint8_t r[16];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop asks
  // again for the rest.
  while (got < sizeof r) {
    const ssize_t n = getrandom(r + got, sizeof r - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  std::string k(16, '0');
  // The remainder 0 to 8 is shifted to 1 to 9, so a byte of 26 gives 8 and the digit 9. Sixteen
  // characters match the 16 bytes a WebSocket key must decode to.
  k[0] = static_cast<char>('1' + r[0] % 9);
  for (int i = 1; i < 16; ++i) k[i] = static_cast<char>('0' + r[i] % 10);
  return ByteString(k);
}

}  // namespace

// The separator is set here once; reset clears the list but does not set it again.
TYQ_HTTP_Cli_Request::TYQ_HTTP_Cli_Request() {
  headers.SetNameValueSeparator(':');
  reset();
}

TYQ_HTTP_Cli_Request::~TYQ_HTTP_Cli_Request() { reset(); }

// Cuts the name to kMethodMax characters and upper-cases ASCII letters. Only Fmethod changes:
// cmd_str, which send_headers writes, is not rebuilt here.
void TYQ_HTTP_Cli_Request::set_method(std::string_view m) {
  std::string u(m.substr(0, kMethodMax));
  for (char& c : u) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  Fmethod = ByteString(u);
}

std::unique_ptr<TYQ_HTTP_Cli_Request> TYQ_HTTP_Cli_Request::CreateFromUrlGet(std::string_view url,
                                                                             std::string_view custom_header) {
  auto r = std::make_unique<TYQ_HTTP_Cli_Request>();
  r->set_method("get");
  r->set_url(url);
  r->add_headers(custom_header);
  return r;
}

std::unique_ptr<TYQ_HTTP_Cli_Request> TYQ_HTTP_Cli_Request::CreateFromUrlHead(std::string_view url,
                                                                              std::string_view custom_header) {
  auto r = CreateFromUrlGet(url, custom_header);
  r->set_method("head");
  return r;
}

std::unique_ptr<TYQ_HTTP_Cli_Request> TYQ_HTTP_Cli_Request::CreateFromUrlPost(std::string_view url,
                                                                              std::string_view postData,
                                                                              std::string_view custom_header) {
  // The caller's headers go in before the body, so a content type among them is already known when
  // set_post_data decides whether to add its default.
  auto r = CreateFromUrlGet(url, custom_header);
  r->set_method("post");
  r->set_post_data(postData);
  return r;
}

std::unique_ptr<TYQ_HTTP_Cli_Request> TYQ_HTTP_Cli_Request::CreateFromUrlPut(std::string_view url,
                                                                             const ByteString& local_fname,
                                                                             std::string_view custom_header) {
  auto r = CreateFromUrlGet(url, custom_header);
  r->set_method("PUT");
  r->set_post_file(local_fname, 0);
  return r;
}

std::unique_ptr<TYQ_HTTP_Cli_Request> TYQ_HTTP_Cli_Request::CreateFromWSConn(std::string_view url,
                                                                             std::string_view hdrs) {
  // The upgrade headers are not added at this point; send_headers adds them when ws_conn.enabled
  // is on.
  auto r = CreateFromUrlGet(url, hdrs);
  r->set_WS_conn_mode(true);
  return r;
}

// An empty value removes the header and still returns true, even if there was none. Trimming comes
// before the byte check, so a line end around the text is dropped, while one inside it makes the
// call fail.
bool TYQ_HTTP_Cli_Request::add_header(std::string_view key, std::string_view value) {
  key = cli3_trim(key);
  value = cli3_trim(value);
  if (key.empty()) return false;
  if (cli3_bad_header_byte(key) || cli3_bad_header_byte(value)) return false;
  if (value.empty()) {
    const int32_t i = headers.IndexOfName(key);
    if (i >= 0) headers.Delete(i);
    return true;
  }
  headers.SetValues(ByteString(key), ByteString(value));
  // Keeps the separate field in step with the list, since the body setters look at the field
  // before applying a default type.
  if (same_text(key, "content-type")) Fcontent_type = ByteString(value);
  return true;
}

void TYQ_HTTP_Cli_Request::add_headers(std::string_view key_vals) {
  size_t start = 0;
  while (start <= key_vals.size()) {
    size_t eol = key_vals.find('\n', start);
    if (eol == std::string_view::npos) eol = key_vals.size();
    const std::string_view line = cli3_trim(key_vals.substr(start, eol - start));
    // The split is at the first colon, so "Host: a:81" gives the value "a:81". A line without a
    // colon is skipped, and "Accept:" removes that header through add_header's empty value.
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) add_header(line.substr(0, colon), line.substr(colon + 1));
    start = eol + 1;
  }
}

ByteString TYQ_HTTP_Cli_Request::get_header(std::string_view key) {
  if (key.empty()) return ByteString();
  return headers.GetValues(key);
}

void TYQ_HTTP_Cli_Request::set_content_length(int64_t v) {
  Fcontent_length = v;
  // Zero or less takes the header out of the list, while Fcontent_length still keeps the number
  // given.
  if (v > 0) {
    add_header("Content-length", std::to_string(v));
  } else {
    add_header("Content-length", "");
  }
}

void TYQ_HTTP_Cli_Request::set_content_type(std::string_view v) {
  Fcontent_type = ByteString(v);
  add_header("Content-type", v);
}

// Replaces any earlier body. The other sources are released first, so the request holds one at a
// time.
TYQ_HTTP_Cli_Request* TYQ_HTTP_Cli_Request::set_post_data(std::string_view data) {
  post_data.data_stream.reset();
  post_data.data_file.reset();
  post_data.data_ds_stream.reset();
  // The number tells Send_postData where to read: 1 the string, 2 the stream, 3 the file, 4 the
  // data source, and 0 after a reset means none.
  post_data.sour_type = 1;
  post_data.data_str = ByteString(data);
  set_content_length(static_cast<int64_t>(data.size()));
  post_data.pos = 0;
  post_data.sum = Fcontent_length;
  post_data.from_sour_offset = 0;
  if (Fcontent_type.str().empty()) set_content_type("application/x-www-form-urlencoded");
  return this;
}

bool TYQ_HTTP_Cli_Request::set_post_file(const ByteString& filename, int64_t offset_in_file) {
  std::unique_ptr<TShareFile> f;
  try {
    // The file is opened before anything is released, so a failure leaves the previous body and
    // its length as they were.
    f = TShareFile::OpenRead(filename);
  } catch (const std::exception&) {
    return false;
  }
  const int64_t off = offset_in_file > 0 ? offset_in_file : 0;
  f->SetPosition(off);
  post_data.data_stream.reset();
  post_data.data_ds_stream.reset();
  post_data.sour_type = 3;
  // For a file of 1000 bytes and offset 200, sum becomes 800, pos starts at 0 and from_sour_offset
  // is 200. Reads are placed at offset plus pos.
  const int64_t n = f->GetSize() - f->GetPosition();
  post_data.data_file = std::move(f);
  set_content_length(n);
  post_data.sum = n;
  post_data.pos = 0;
  post_data.from_sour_offset = off;
  if (Fcontent_type.str().empty()) set_content_type("application/octet-stream");
  return true;
}

bool TYQ_HTTP_Cli_Request::set_post_Stream(std::unique_ptr<TStream> st) {
  if (!st) return false;
  post_data.data_file.reset();
  post_data.data_ds_stream.reset();
  post_data.sour_type = 2;
  // The body starts at the stream's current position, not at its beginning. The request owns the
  // stream from here on.
  const int64_t at = st->Position();
  const int64_t n = st->Size() - at;
  post_data.data_stream = std::move(st);
  set_content_length(n);
  post_data.sum = n;
  post_data.pos = 0;
  post_data.from_sour_offset = at;
  if (Fcontent_type.str().empty()) set_content_type("application/octet-stream");
  return true;
}

bool TYQ_HTTP_Cli_Request::set_post_stream(std::unique_ptr<TYQ_Data_source_base> ds, int64_t offset) {
  if (!ds) return false;
  const int64_t off = offset > 0 ? offset : 0;
  post_data.data_stream.reset();
  post_data.data_file.reset();
  post_data.sour_type = 4;
  // This source is given an absolute offset with every read, so its size is reduced by the offset
  // and no position has to be set.
  const int64_t n = ds->Size() - off;
  post_data.data_ds_stream = std::move(ds);
  set_content_length(n);
  post_data.sum = n;
  post_data.pos = 0;
  post_data.from_sour_offset = off;
  if (Fcontent_type.str().empty()) set_content_type("application/octet-stream");
  return true;
}

void TYQ_HTTP_Cli_Request::set_Requ_range(int64_t pos_start, int64_t pos_end) {
  // An end of 0 means open: 100 and 0 give "bytes=100-", while 0 and 499 ask for 500 bytes because
  // the end is inclusive. A range of just the first byte therefore cannot be expressed.
  add_header("range", pos_end != 0 ? "bytes=" + std::to_string(pos_start) + "-" + std::to_string(pos_end)
                                   : "bytes=" + std::to_string(pos_start) + "-");
}

// Passes the head to func piece by piece: cmd_str as it stands, one line per header, then the
// blank line. cmd_str must be ready before the call.
void TYQ_HTTP_Cli_Request::send_headers(const func_send_string& func) {
  if (!func) return;
  if (ws_conn.enabled) {
    // No extension is offered: frames here are never compressed, and a server that took
    // one would send frames this side reads as garbage.
    add_header("Upgrade", "websocket");
    add_header("Connection", "Upgrade");
    // A key already present in encoded form is kept. A generated one is stored in the same field,
    // so sending again uses the same key until ws_conn is reset.
    if (!ws_conn.ws_key_encoded.str().empty()) {
      ws_conn.ws_key = base64_decode(ws_conn.ws_key_encoded.str());
    } else {
      ws_conn.ws_key = cli3_ws_key_digits();
      ws_conn.ws_key_encoded = base64_encode(ws_conn.ws_key.str());
    }
    add_header("Sec-WebSocket-Key", ws_conn.ws_key_encoded.str());
    add_header("Sec-WebSocket-Version", "13");
  }
  func(cmd_str);
  for (int32_t i = 0; i < headers.Count(); ++i) {
    const ByteString v = headers.GetValueFromIndex(i);
    if (v.str().empty()) continue;
    func(ByteString(headers.GetName_idx(i).str() + ": " + v.str() + "\r\n"));
  }
  func(ByteString("\r\n"));
}

// Sends until the body is finished, the source runs dry or func takes nothing, and returns the
// bytes sent by this call. Nothing left to send gives -2. Progress lives in pos, so calling again
// resumes there.
int32_t TYQ_HTTP_Cli_Request::Send_postData(const func_send_data& func) {
  if (!func) return 0;
  auto& pd = post_data;
  if (pd.sum <= 0) pd.sum = Fcontent_length;
  if (pd.pos >= pd.sum) return -2;
  std::vector<uint8_t> buf;
  // The stream or file is placed anew at each call, so its position need not survive between
  // calls. The data source gets its offset with the read instead.
  if (pd.sour_type == 2 && pd.data_stream) pd.data_stream->SetPosition(pd.from_sour_offset + pd.pos);
  if (pd.sour_type == 3 && pd.data_file) pd.data_file->SetPosition(pd.from_sour_offset + pd.pos);
  int32_t total = 0;
  while (pd.pos < pd.sum) {
    const int32_t want = static_cast<int32_t>(std::min<int64_t>(kPostPiece, pd.sum - pd.pos));
    const uint8_t* p = nullptr;
    int32_t n = 0;
    const int64_t at = pd.from_sour_offset + pd.pos;
    switch (pd.sour_type) {
      case 1:
        if (at < static_cast<int64_t>(pd.data_str.size())) {
          p = reinterpret_cast<const uint8_t*>(pd.data_str.data()) + at;
          n = static_cast<int32_t>(std::min<int64_t>(want, static_cast<int64_t>(pd.data_str.size()) - at));
        }
        break;
      case 2:
      case 3:
      case 4:
        buf.resize(static_cast<size_t>(want));
        if (pd.sour_type == 2 && pd.data_stream) n = pd.data_stream->Read(buf.data(), want);
        if (pd.sour_type == 3 && pd.data_file) n = pd.data_file->ReadData(buf.data(), want);
        if (pd.sour_type == 4 && pd.data_ds_stream) n = pd.data_ds_stream->ReadData(buf.data(), want, at);
        p = buf.data();
        break;
      default:
        break;
    }
    // The source ended before sum was reached; total then covers what was really sent.
    if (n <= 0) break;
    const int32_t r = func(p, n);
    // An error from func is passed on as it is. Bytes sent earlier in this call are missing from
    // the result but are already counted in pos.
    if (r < 0) return r;
    if (r == 0) break;
    // func must not report more than the n bytes it was given. If it takes 4 of 10, pos becomes 4
    // and the next piece starts at the fifth byte.
    pd.pos += r;
    total += r;
    // A sender that took only part of a piece read from a stream or file: the source is
    // positioned again at what it left, or those bytes would be skipped.
    if (r < n && pd.sour_type == 2) pd.data_stream->SetPosition(pd.from_sour_offset + pd.pos);
    if (r < n && pd.sour_type == 3) pd.data_file->SetPosition(pd.from_sour_offset + pd.pos);
  }
  return total;
}

// Also run by the constructor and the destructor. It releases the owned body source, drops the
// callbacks and any WebSocket key, and sets the method to GET rather than leaving it empty.
void TYQ_HTTP_Cli_Request::reset() {
  cmd_str = ByteString();
  headers.Clear();
  Furl = ByteString();
  f_tag = ByteString();
  timer = TYQ_HTTP_Cli_Requ_timer{};
  Fcontent_type = ByteString();
  Fcontent_length = 0;
  func_http_ret = nullptr;
  func_http_conn_event = nullptr;
  func_http_ret_ex = nullptr;
  func_ws_conn_event = nullptr;
  post_data.data_stream.reset();
  post_data.data_file.reset();
  post_data.data_ds_stream.reset();
  post_data.data_str = ByteString();
  post_data.sour_type = 0;
  post_data.from_sour_offset = 0;
  post_data.pos = 0;
  post_data.sum = 0;
  UserData = TFifo_Params{};
  ws_conn = TYQ_HTTP_Cli_WS_conn{};
  Fmethod = ByteString("GET");
}

TYQ_HTTP_Cli_conn_event TEventToRef::warp(std::unique_ptr<TEventToRef>& obj,
                                          TYQ_HTTP_Cli_conn_event_ref func_ev_ref) {
  obj = std::make_unique<TEventToRef>();
  obj->event_ref = std::move(func_ev_ref);
  // The returned callback holds this plain pointer while obj owns the target, so obj must outlive
  // the callback. Wrapping into the same obj again destroys the target an earlier callback still
  // points to.
  TEventToRef* self = obj.get();
  return [self](TYQ_HTTP_Cli_Request* Requ, int32_t ev, const ByteString& ev_data) {
    guarded_call("TEventToRef", [&] {
      if (self->event_ref) self->event_ref(Requ, ev, ev_data);
    });
  };
}

// The same ownership rule applies as for the other overload, and the two share the holder type:
// using one obj for both kinds of event would free the first holder.
TYQ_WS_conn_event TEventToRef::warp(std::unique_ptr<TEventToRef>& obj, TYQ_WS_conn_event_ref func_ev_ref) {
  obj = std::make_unique<TEventToRef>();
  obj->ws_event_ref = std::move(func_ev_ref);
  TEventToRef* self = obj.get();
  return [self](TYQ_HTTP_Cli_Request* Requ, int32_t ev, const ByteString& ev_data, uint8_t* data, int32_t len) {
    guarded_call("TEventToRef", [&] {
      if (self->ws_event_ref) self->ws_event_ref(Requ, ev, ev_data, data, len);
    });
  };
}

}  // namespace qelt
