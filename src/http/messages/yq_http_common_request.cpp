// THttp_Request: the body store, the range, the forwarded address and the query lookups.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <limits>
#include <string>

#include "foundation/bytes/bounded_reader.h"
#include "foundation/system/ex_funcs_file.h"
#include "foundation/text/ex_funcs_param.h"
#include "http/messages/yq_http_common.h"

namespace qelt {

namespace {

std::string_view req_trim_blanks(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 32) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 32) s.remove_suffix(1);
  return s;
}

// A whole signed 64-bit decimal (blanks around it allowed); false for anything else or
// a value that does not fit.
bool req_read_int64(std::string_view s, int64_t& out) {
  s = req_trim_blanks(s);
  if (s.empty()) return false;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i >= s.size()) return false;
  uint64_t v = 0;
  const uint64_t limit = neg ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// Wrapping arithmetic: range numbers come from outside and may sit at the 64-bit ends.
int64_t req_wrap_part_length(int64_t end, int64_t start) {
  return static_cast<int64_t>(static_cast<uint64_t>(end) - static_cast<uint64_t>(start) + 1u);
}

// A chunk size: hexadecimal digits before any ";" (blanks around them allowed).
bool req_read_chunk_size(std::string_view line, uint64_t& out) {
  const size_t semi = line.find(';');
  if (semi != std::string_view::npos) line = line.substr(0, semi);
  line = req_trim_blanks(line);
  if (line.empty() || line.size() > 15) return false;
  uint64_t v = 0;
  for (const char c : line) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v * 16 + static_cast<uint64_t>(d);
  }
  out = v;
  return true;
}

// Whether the text is a loopback address (127.0.0.0/8, ::1 or 127.x mapped into IPv6).
bool req_is_loopback(std::string_view ip) {
  const std::string s(ip);
  in_addr a4{};
  if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

THttp_Request::THttp_Request() { THttp_Request::Init(); }

THttp_Request::~THttp_Request() { drop_body_file(); }

void THttp_Request::drop_body_file() {
  ByteString name = Content.FH ? Content.FH->FileName() : Content.TMP_FileName;
  if (name.empty()) name = Content.TMP_FileName;
  if (Content.FH) {
    Content.FH->close();
    Content.FH.reset();
  }
  if (!name.empty()) delete_file(name);
}

void THttp_Request::Init() {
  THttp_obj::Init();
  drop_body_file();
  if (!Content.buf) {
    Content.buf = std::make_unique<Tfifo_Mem_stream>(8192);
  } else {
    Content.buf->Reset(true);
  }
  Content.Mode = 0;
  Content.Get_Data_len = 0;
  Content.TMP_FileName.clear();
  Range.enabled = false;
  post_params_read_ = false;
}

TYQ_HTTP_Range_REc THttp_Request::parse_range(std::string_view header_value) {
  TYQ_HTTP_Range_REc rg;
  std::string lower(header_value);
  for (char& c : lower) c = static_cast<char>(fold_byte(static_cast<unsigned char>(c)));
  if (lower.empty() || lower.find("bytes") == std::string::npos) return rg;
  const size_t eq = lower.find('=');
  const std::string_view r = req_trim_blanks(eq == std::string::npos ? std::string_view(lower)
                                                                      : std::string_view(lower).substr(eq + 1));
  const bool zero_to_end = r == "0-";
  const size_t dash = r.find('-');
  rg.enabled = dash != std::string_view::npos;
  if (rg.enabled) {
    if (dash == 0) {
      // A suffix: the last n bytes, kept as a negative start.
      int64_t v = 0;
      rg.Range_Start = req_read_int64(r, v) ? v : 0;
      rg.Range_End = 0;
      rg.sum_length = 0;
      rg.enabled = rg.Range_Start < 0;
    } else {
      int64_t v = 0;
      rg.Range_Start = req_read_int64(r.substr(0, dash), v) ? v : -1;
      if (rg.Range_Start < 0) {
        rg.enabled = false;
      } else {
        const std::string_view tail = r.substr(dash + 1);
        const size_t slash = tail.find('/');
        const std::string_view end_text = slash == std::string_view::npos ? tail : tail.substr(0, slash);
        rg.Range_End = req_read_int64(end_text, v) ? v : 0;
        rg.enabled = rg.Range_End >= 0;
        rg.sum_length = 0;
        if (slash != std::string_view::npos) rg.sum_length = req_read_int64(tail.substr(slash + 1), v) ? v : 0;
      }
    }
    rg.part_length = req_wrap_part_length(rg.Range_End, rg.Range_Start);
  }
  if (zero_to_end) {
    rg.enabled = true;
    rg.Range_Start = 0;
    rg.Range_End = -1;
    rg.part_length = 0;
  }
  return rg;
}

void THttp_Request::Init_header(const ByteString& h) {
  THttp_obj::Init_header(h);
  FPostParams.clear();
  post_params_read_ = false;
  Range.enabled = false;
  Range = parse_range(parsed_.range);

  // A forwarded client address counts only when a proxy on this host says it: from any
  // other peer the two headers would let a remote host pass for 127.0.0.1.
  if (!parsed_.real_ip.empty() && !parsed_.forwarded_for.empty() && fconn &&
      req_is_loopback(fconn->Remote_IP().view())) {
    RemoteIP = ByteString(parsed_.real_ip);
  }
}

ByteString THttp_Request::decode_chunked_body(std::string_view body) {
  std::string out;
  BoundedReader rd(body);
  bool first = true;
  while (rd.ok() && rd.remaining() > 0) {
    const size_t at = rd.pos();
    const size_t crlf = body.find("\r\n", at);
    if (crlf == std::string_view::npos) break;
    uint64_t size = 0;
    if (!req_read_chunk_size(body.substr(at, crlf - at), size)) {
      // A body that does not start with a size line is taken as it is after that line.
      if (first) return ByteString(body.substr(crlf + 2));
      break;
    }
    if (size == 0) break;  // the last chunk; trailers are not part of the text
    if (!rd.seek(crlf + 2)) break;
    std::string_view data;
    if (size > rd.remaining() || !rd.text(static_cast<size_t>(size), data)) break;
    out.append(data);
    first = false;
    if (rd.remaining() == 0) break;
    std::string_view end;
    if (rd.remaining() < 2 || !rd.text(2, end) || end != "\r\n") break;
  }
  return ByteString(std::move(out));
}

ByteString THttp_Request::PostParams() {
  if (post_params_read_) return FPostParams;
  post_params_read_ = true;
  if (Content.Mode == 1) {
    FPostParams = "[FILE OBJECT]";
  } else if (Content.Mode == 0 && Content.buf) {
    const ByteString all = Content.buf->asString();
    FPostParams = same_text(GetHeaders("Transfer-Encoding").view(), "chunked") ? decode_chunked_body(all.view()) : all;
  } else {
    FPostParams.clear();
  }
  return FPostParams;
}

ByteString THttp_Request::QuerysOf(std::string_view key) {
  if (key == "_ALL_") return Querys;
  return url_decode(param_get(Querys.view(), key, "&", "=").view());
}

int64_t THttp_Request::QuerysOfAsInt(std::string_view key) {
  int64_t v = 0;
  return req_read_int64(QuerysOf(key).view(), v) ? v : 0;
}

ByteString THttp_Request::PostParamsOf(std::string_view key) {
  const ByteString body = PostParams();
  return url_decode(param_get(body.view(), key, "&", "=").view());
}

}  // namespace qelt
