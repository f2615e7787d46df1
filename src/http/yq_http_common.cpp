// THttp_obj: the header list and the request head parse.
#include "http/yq_http_common.h"

#include <arpa/inet.h>

#include <array>
#include <limits>

#include "foundation/ex_funcs_param.h"

namespace qelt {

namespace {

struct MethodWord {
  std::string_view word;
  THTTPProtocols method;
};

// Init_header walks this table in order and takes the first match. The array size has to equal the
// number of entries: a spare slot would hold an empty word, which an empty request line would
// match.
constexpr std::array<MethodWord, 17> kMethodWords = {{
    {"get", THTTPProtocols::hpGET},
    {"post", THTTPProtocols::hpPOST},
    {"head", THTTPProtocols::hpHEAD},
    {"query", THTTPProtocols::hpHEAD},
    {"options", THTTPProtocols::hpOPTIONS},
    {"msg", THTTPProtocols::hpMsg},
    {"move", THTTPProtocols::hpMove},
    {"copy", THTTPProtocols::hpCopy},
    {"propfind", THTTPProtocols::hpPROPFIND},
    {"proppatch", THTTPProtocols::hpPropPatch},
    {"patch", THTTPProtocols::hpPatch},
    {"mkcol", THTTPProtocols::hpMkCol},
    {"lock", THTTPProtocols::hpLock},
    {"unlock", THTTPProtocols::hpUnlock},
    {"delete", THTTPProtocols::hpDELETE},
    {"del", THTTPProtocols::hpDELETE},
    {"put", THTTPProtocols::hpPUT},
}};

// Cuts every byte up to and including the blank (32) at both ends, which also removes the CR left
// over when text is split at line feeds.
std::string_view head_trim_below33(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) < 33) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) < 33) s.remove_suffix(1);
  return s;
}

// Position of needle in text ignoring ASCII case, npos when absent.
size_t head_find_folded(std::string_view text, std::string_view needle) {
  // An empty needle counts as absent here, unlike in std::string_view::find, which would report
  // position 0.
  if (needle.empty() || needle.size() > text.size()) return std::string_view::npos;
  for (size_t i = 0; i + needle.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && fold_byte(static_cast<unsigned char>(text[i + k])) ==
                                    fold_byte(static_cast<unsigned char>(needle[k]))) {
      ++k;
    }
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

// A whole 32-bit signed decimal ("-" or "+" allowed); false for anything else.
bool head_read_int32_decimal(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i >= s.size()) return false;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    // One past the maximum, 2,147,483,648, is let through because a minus sign may still make it
    // the valid minimum. The range test after the loop rejects it when positive. Stopping here
    // also keeps v far from overflowing on long input.
    if (v > int64_t{std::numeric_limits<int32_t>::max()} + 1) return false;
  }
  v = neg ? -v : v;
  if (v > std::numeric_limits<int32_t>::max() || v < std::numeric_limits<int32_t>::min()) return false;
  out = v;
  return true;
}

}  // namespace

// With ':' as the separator the list splits "Name: value" lines, leaving the blank in front of the
// value for GetHeaders to trim.
THttp_obj::THttp_obj() : fheader(std::make_unique<TYQ_KV_List>()) { fheader->SetNameValueSeparator(':'); }

THttp_obj::~THttp_obj() = default;

// Clears what one request leaves behind but keeps fconn, so the object can serve the next request
// on the same connection. The default type goes into the field only; no Content-type line is added
// to the list.
void THttp_obj::Init() {
  fErrorCode = 0;
  fheader->Clear();
  Fcontent_Type = "text/html";
  Url.clear();
  Document.clear();
  Querys.clear();
  FPostParams.clear();
  Host.clear();
  RemoteIP.clear();
  LocalIP.clear();
  EnabledGZIP = false;
}

// An absent header and one with an empty value both give an empty string.
ByteString THttp_obj::GetHeaders(std::string_view key) {
  const int32_t i = fheader->IndexOfName(key);
  if (i < 0) return ByteString();
  return ByteString(head_trim_below33(fheader->GetValueFromIndex(i).view()));
}

void THttp_obj::SetHeaders(const ByteString& key, const ByteString& Value) { fheader->SetValues(key, Value); }

// Updates the field and the header list together so that the two agree.
void THttp_obj::set_content_Type(const ByteString& v) {
  Fcontent_Type = v;
  SetHeaders("Content-type", v);
}

// A null connection is stored, but the addresses keep their last values.
void THttp_obj::set_Conn(ITF_TCP_SVR_Conn* c) {
  fconn = c;
  if (c) {
    RemoteIP = c->Remote_IP();
    LocalIP = c->Local_ip();
  }
}

// Parses a whole request head: the first line gives method, target and version, and the rest
// becomes the header list. The list is filled before the target is handled because Url needs the
// Host header.
void THttp_obj::Init_header(const ByteString& h) {
  fErrorCode = 0;
  Init();
  // The servers fill the addresses from the connection when the parse left them empty;
  // doing it here keeps a parsed request complete on its own.
  if (fconn) {
    RemoteIP = fconn->Remote_IP();
    LocalIP = fconn->Local_ip();
  }

  const std::string_view all = h.view();
  const size_t lf = all.find('\n');
  const std::string_view line = head_trim_below33(lf == std::string_view::npos ? all : all.substr(0, lf));
  const std::string_view rest_of_head = lf == std::string_view::npos ? std::string_view() : all.substr(lf + 1);
  fRawheaders = ByteString(rest_of_head);
  fheader->SetText(fRawheaders);

  // Method word, target, version text.
  const size_t blank = line.find(' ');
  const std::string_view word = head_trim_below33(blank == std::string_view::npos ? line : line.substr(0, blank));
  const std::string_view after = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
  // For "GET /a HTTP/1.1" after is "/a HTTP/1.1" and http_at is 2, so the target is "/a" and the
  // version text "/1.1". Without " http" everything after the method is the target, and the
  // version falls back to 1.0.
  const size_t http_at = head_find_folded(after, " http");
  std::string_view target = http_at == std::string_view::npos ? after : after.substr(0, http_at);
  const std::string_view version =
      http_at == std::string_view::npos ? std::string_view() : after.substr(http_at + 5);

  // An unknown word must not keep the method of the connection's previous request.
  Method = THTTPProtocols::hpnone;
  for (const MethodWord& m : kMethodWords) {
    if (same_text(word, m.word)) {
      Method = m.method;
      break;
    }
  }
  Method_Str = ByteString(word);

  if (version.find("1.1") != std::string_view::npos) {
    Http_ver = THttp_ver::ver_1_1;
  } else if (version.find("2.0") != std::string_view::npos) {
    Http_ver = THttp_ver::ver_2_0;
  } else {
    Http_ver = THttp_ver::ver_1_0;
  }

  // Target cleaning: "%3F" is "?", at most kMaxTarget bytes, no control bytes or blanks.
  std::string cleaned;
  cleaned.reserve(target.size() < static_cast<size_t>(kMaxTarget) ? target.size() : kMaxTarget);
  {
    // "%3F" has to become '?' before the query is split off below: "/a%3Fb=1" turns into "/a?b=1",
    // which gives the path "/a" and the query "b=1".
    std::string q;
    q.reserve(target.size());
    for (size_t i = 0; i < target.size(); ++i) {
      if (target[i] == '%' && i + 2 < target.size() && target[i + 1] == '3' &&
          (target[i + 2] == 'F' || target[i + 2] == 'f')) {
        q.push_back('?');
        i += 2;
      } else {
        q.push_back(target[i]);
      }
    }
    std::string_view cut = q;
    // The cut comes before control bytes and blanks are dropped, so the cleaned target may end up
    // shorter than kMaxTarget even when the original was longer.
    if (cut.size() > static_cast<size_t>(kMaxTarget)) cut = cut.substr(0, kMaxTarget);
    for (const char c : cut) {
      if (static_cast<unsigned char>(c) > 32) cleaned.push_back(c);
    }
  }

  Host = GetHeaders("Host");
  const size_t qm = cleaned.find('?');
  // This view and raw_doc point into cleaned, which must not be modified from here on.
  const std::string_view cleaned_view = cleaned;
  const std::string_view raw_doc = qm == std::string::npos ? cleaned_view : cleaned_view.substr(0, qm);
  Querys = qm == std::string::npos ? ByteString() : ByteString(cleaned_view.substr(qm + 1));
  std::string url;
  url.reserve(7 + Host.size() + cleaned.size() + 1);
  url.append("http://").append(Host.view()).append(raw_doc);
  // A '?' with nothing after it leaves Querys empty and does not appear in Url.
  if (!Querys.empty()) url.append("?").append(Querys.view());
  Url = ByteString(std::move(url));

  // Only the path is decoded. Url and Querys keep their escapes, so an encoded '&' in a query
  // value is not mistaken for a separator.
  std::string doc = url_decode(raw_doc).str();
  if (!doc.empty() && doc[0] == '\\') doc[0] = '/';
  // Document begins with '/' whatever was sent: "index.htm" becomes "/index.htm", and an empty
  // path becomes "/".
  if (doc.empty() || doc[0] != '/') doc.insert(doc.begin(), '/');
  Document = ByteString(std::move(doc));

  // The address fields are already filled at this point, so a request with an unknown method can
  // still be identified by its Url and Document.
  if (Method == THTTPProtocols::hpnone) {
    fErrorCode = -1;
    return;
  }
  int64_t len = -1;
  // A missing, malformed or too large value gives -1; "3000000000", for example, exceeds the
  // 32-bit range.
  Content_length = head_read_int32_decimal(GetHeaders("Content-Length").view(), len) ? len : -1;
  const ByteString conn = GetHeaders("connection");
  // Version 1.1 stays open unless a Connection header says something other than keep-alive; the
  // other versions need an explicit keep-alive.
  KeepAlive = same_text(conn.view(), "keep-alive") || (Http_ver == THttp_ver::ver_1_1 && conn.empty());
  Referer = GetHeaders("referer");
}

}  // namespace qelt
