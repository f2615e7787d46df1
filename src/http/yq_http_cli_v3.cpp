/*
 * Holds one HTTP answer on the client side. take_header picks the length, range, type, charset and
 * server out of the raw header text, and add_resp_data then puts body bytes into the in_buf FIFO.
 * A chunked body passes through TYQ_Chunked_Decoder, a state machine that keeps its place between
 * calls, so input may be split at any byte. take_header has to come first, since add_resp_data
 * refuses data until then, and reset readies the object for another answer.
 */
#include "http/yq_http_cli_v3.h"

#include <algorithm>
#include <cstring>

#include "foundation/ex_funcs_param.h"

namespace qelt {

namespace {

// Ignores case for ASCII letters only: adding 32 turns 'A' (65) into 'a' (97), while bytes outside
// A-Z have to match exactly.
bool cli3_ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Strips blanks and control bytes, including the CR that ends a header line. The cast matters
// where char is signed: without it a byte of 0x80 or more would be negative and get trimmed too.
std::string_view cli3_trim(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) < 33) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) < 33) s.remove_suffix(1);
  return s;
}

// A non-negative decimal number; -1 when the text is not one (or too long to be a length).
int64_t cli3_num(std::string_view s) {
  s = cli3_trim(s);
  // Eighteen digits reach at most 999,999,999,999,999,999, which int64_t can hold, so the loop
  // below needs no overflow check.
  if (s.empty() || s.size() > 18) return -1;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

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
    if (eol == std::string_view::npos) eol = head.size();
    std::string_view line = head.substr(start, eol - start);
    // The strict size test keeps line[key.size()] in range. A line "Server:" counts as found with
    // an empty value, which is why found is reported apart from the text. The result is a view
    // into head.
    if (line.size() > key.size() && line[key.size()] == ':' &&
        cli3_ieq(line.substr(0, key.size()), key)) {
      found = true;
      return cli3_trim(line.substr(key.size() + 1));
    }
    start = eol + 1;
  }
  return {};
}

// Folds several spellings into one, so "GBK" gives "gb2312". A name not listed here comes back
// unchanged, letter case included, and an empty one stays empty.
ByteString cli3_charset_name(std::string_view cs) {
  if (cli3_ieq(cs, "utf8") || cli3_ieq(cs, "utf") || cli3_ieq(cs, "65001")) return "utf-8";
  if (cli3_ieq(cs, "gbk") || cli3_ieq(cs, "cp936") || cli3_ieq(cs, "gb-2312")) return "gb2312";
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

// Reads line_ as a hexadecimal size. For "1A;x=1\r" the CR is dropped, the digits give 1 * 16 + 10
// = 26, and 26 data bytes are expected next; a size of 0 leads to the trailer instead. On false
// the state is unchanged, and feed turns that into a failure.
bool TYQ_Chunked_Decoder::take_size_line() {
  std::string_view l(line_);
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  int64_t v = 0;
  size_t i = 0;
  for (; i < l.size(); ++i) {
    const int d = cli3_hex_digit(l[i]);
    if (d < 0) break;
    v = v * 16 + d;
    // Testing after each digit means v is within kMaxChunk before the next multiplication, however
    // many digits the line has.
    if (v > kMaxChunk) return false;
  }
  if (i == 0) return false;
  // Blanks may sit before an extension; anything else after the digits is not a size.
  while (i < l.size() && (l[i] == ' ' || l[i] == '\t')) ++i;
  if (i < l.size() && l[i] != ';') return false;
  line_.clear();
  if (v == 0) {
    st_ = State::trailer;
  } else {
    st_ = State::data;
    left_ = v;
  }
  return true;
}

// Returns how many bytes of p were used, which is less than n when the body ends inside the block;
// what follows the end is left to the caller. With a null out the framing is still followed and
// decoded bytes are counted, but not stored.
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
        line_.append(reinterpret_cast<const char*>(p + i), end - i);
        i = end;
        // The line continues in a later block: its start stays in line_, and since i equals n the
        // loop ends here.
        if (!lf) break;
        ++i;  // the line feed
        if (st_ == State::size_line) {
          if (!take_size_line()) return fail();
        } else {
          // line_ holds no line feed, so the blank line that ends the trailer is either empty or a
          // lone CR. Other trailer lines are dropped.
          const bool empty = line_.empty() || line_ == "\r";
          line_.clear();
          if (empty) {
            st_ = State::done;
            return i;
          }
        }
        break;
      }
      case State::data: {
        // The 1 << 30 limit keeps k within the int32_t that Write takes; a larger piece goes
        // through in several rounds.
        const int64_t k = std::min<int64_t>({left_, static_cast<int64_t>(n - i), 1 << 30});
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
        // Chunk data must be followed by CR LF or a bare LF. The CR is remembered in a member
        // because its LF may only arrive with the next call.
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

// Returns to the state before take_header, with -1 as the unknown length. raw_relay_ is not
// touched, so the relay mode carries over to the next answer.
void TYQ_HTTP_Cli_Response::reset() {
  f_cmd_str = ByteString();
  f_raw_header = ByteString();
  f_Request_tag = ByteString();
  f_response_code = 0;
  f_have_got_header = false;
  f_content_got_size = 0;
  f_content_length = -1;
  f_content_type = ByteString();
  f_charset = ByteString();
  f_server_ver = ByteString();
  f_is_chunked_data = false;
  f_is_empty_content = false;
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
  // Views the member copy rather than the caller's text, so the views taken below hold only while
  // f_raw_header stays unchanged.
  const std::string_view head = f_raw_header.str();
  bool found = false;

  const std::string_view clen = cli3_header_value(head, "Content-Length", found);
  f_is_empty_content = found && (clen == "0" || clen == "00");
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
    // For "bytes 0-499/1234" the span is "bytes 0-499": the blank is at 5 and the dash at 7,
    // giving start 0, end 499 and a total of 1234.
    const size_t blank = span.find(' ');
    const size_t dash = span.find('-');
    Range.pos_start = (blank == std::string_view::npos || dash == std::string_view::npos || dash < blank)
                          ? -1
                          : cli3_num(span.substr(blank + 1, dash - blank - 1));
    Range.pos_end = dash == std::string_view::npos ? -1 : cli3_num(span.substr(dash + 1));
    // Copied while f_content_length still has the header's number; the chunked branch below sets
    // it to -1.
    Range.clip_length = f_content_length;
  }

  const std::string_view ct = cli3_header_value(head, "content-type", found);
  const size_t semi = ct.find(';');
  f_content_type = ByteString(cli3_trim(ct.substr(0, semi)));
  // A header line of its own named "charset" takes precedence over the parameter inside
  // Content-Type.
  std::string_view cs = cli3_header_value(head, "charset", found);
  if (cs.empty() && semi != std::string_view::npos) {
    std::string_view rest = ct.substr(semi + 1);
    // For "text/html; charset=GBK" the rest is " charset=GBK": the word matches at k = 1, '=' is
    // found at 8, and cs becomes "GBK". Surrounding double quotes are removed before the name is
    // folded.
    for (size_t k = 0; k + 7 <= rest.size(); ++k) {
      if (!cli3_ieq(rest.substr(k, 7), "charset")) continue;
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

  f_is_chunked_data = cli3_ieq(cli3_header_value(head, "Transfer-Encoding", found), "chunked");
  if (f_is_chunked_data) {
    // The chunk framing decides where the body ends, so a Content-Length sent along with it is
    // dropped.
    f_content_length = -1;
    chunked_.reset();
  }
  if (f_is_empty_content) {
    auto h = in_buf.Hold();
    in_buf.Reset(true);
  }
}

// Returns len when the block was accepted, -1 for a call before take_header, for empty input or
// for a failed plain write, and kBadChunkedBody once the framing is broken.
int32_t TYQ_HTTP_Cli_Response::add_resp_data(const void* data, int32_t len) {
  if (!f_have_got_header || !data || len < 1) return -1;
  const auto* p = static_cast<const uint8_t*>(data);
  if (!f_is_chunked_data) {
    if (in_buf.Write(p, len) < 0) return -1;
    f_content_got_size += len;
    return len;
  }
  if (chunked_.failed()) return kBadChunkedBody;
  // Bytes arriving after the end of a chunked body are reported as taken but not stored.
  if (chunked_.done()) return len;
  const int64_t before = chunked_.decoded();
  // In relay mode the decoder gets no output and serves only to find the end of the framing; the
  // bytes up to there are then stored undecoded.
  const size_t used = chunked_.feed(p, static_cast<size_t>(len), raw_relay_ ? nullptr : &in_buf);
  if (raw_relay_) {
    if (in_buf.Write(p, static_cast<int32_t>(used)) < 0) return kBadChunkedBody;
    f_content_got_size += static_cast<int64_t>(used);
  } else {
    f_content_got_size += chunked_.decoded() - before;
  }
  if (chunked_.failed()) return kBadChunkedBody;
  // The length becomes what the FIFO received: the decoded body, or in raw-relay mode the
  // bytes through the end of the framing.
  if (chunked_.done()) f_content_length = f_content_got_size;
  return len;
}

// Gives the value URL-decoded, while get_header_raw leaves it as received. A missing header and an
// empty one both yield an empty string.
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

// With neither a length nor chunked framing f_content_length is -1 and this stays false, so the
// end of such a body has to be recognised elsewhere.
bool TYQ_HTTP_Cli_Response::have_got_all_resp_data() const {
  if (f_is_empty_content) return true;
  if (f_is_chunked_data) return chunked_.done();
  return f_content_length > 0 && f_content_got_size >= f_content_length;
}

// Returns the number of bytes that left in_buf, measured as the difference in its length instead
// of assuming that everything moved.
int32_t TYQ_HTTP_Cli_Response::move_in_buf_to(Tfifo_Mem_stream& buf) {
  auto h = in_buf.Hold();
  const int32_t before = in_buf.DataLength();
  in_buf.MoveTo(buf);
  return before - in_buf.DataLength();
}

}  // namespace qelt
