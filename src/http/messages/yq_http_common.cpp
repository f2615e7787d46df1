// THttp_obj: the header list and the request head parse.
#include "http/messages/yq_http_common.h"

#include <arpa/inet.h>

#include <array>
#include <limits>

#include "foundation/text/ex_funcs_param.h"

namespace qelt {

namespace {

struct MethodWord {
  std::string_view word;
  THTTPProtocols method;
};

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

std::string_view head_trim_below33(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) < 33) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) < 33) s.remove_suffix(1);
  return s;
}

// Position of " http" in text ignoring ASCII case, npos when absent.
size_t head_find_blank_http(std::string_view text) {
  for (size_t i = text.find(' '); i != std::string_view::npos && i + 5 <= text.size(); i = text.find(' ', i + 1)) {
    if (same_text(text.substr(i + 1, 4), "http")) return i;
  }
  return std::string_view::npos;
}

// A length: decimal digits only, at most 2^31 - 1; false for anything else. A sign is
// no part of a length: "+3" or "-1" would let two readers of one head disagree on where
// the body ends.
bool head_read_int32_decimal(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  int64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    if (v > std::numeric_limits<int32_t>::max()) return false;
  }
  out = v;
  return true;
}

using THttp_obj_parsed_heads = THttp_obj::TParsedHeads;

// The header lines of a head into the list: name, ":", value; CR LF or LF endings; names
// trimmed (and cut to the list's longest name); lines without ":" or without a name skipped.
void head_load_header_lines(TYQ_KV_List& list, std::string_view all, THttp_obj_parsed_heads& seen) {
  size_t start = 0;
  while (start < all.size()) {
    const size_t lf = all.find('\n', start);
    const size_t end = lf == std::string_view::npos ? all.size() : lf;
    std::string_view line = all.substr(start, end - start);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = lf == std::string_view::npos ? all.size() : lf + 1;
    const size_t sep = line.find(':');
    if (sep == std::string_view::npos) continue;
    std::string_view name = line.substr(0, sep);
    while (!name.empty() && static_cast<unsigned char>(name.front()) <= 0x20) name.remove_prefix(1);
    name = name.substr(0, TYQ_KV_List::kNameMax);
    while (!name.empty() && static_cast<unsigned char>(name.back()) <= 0x20) name.remove_suffix(1);
    if (name.empty()) continue;
    const std::string_view value = line.substr(sep + 1);
    list.Add(name.data(), static_cast<int32_t>(name.size()), value.data(), static_cast<int32_t>(value.size()));
    std::string_view* slot = nullptr;
    switch (name.size()) {
      case 4: slot = same_text(name, "host") ? &seen.host : nullptr; break;
      case 5: slot = same_text(name, "range") ? &seen.range : nullptr; break;
      case 7: slot = same_text(name, "referer") ? &seen.referer : nullptr; break;
      case 9: slot = same_text(name, "x-real-ip") ? &seen.real_ip : nullptr; break;
      case 10: slot = same_text(name, "connection") ? &seen.connection : nullptr; break;
      case 11:
        seen.server_names = seen.server_names || same_text(name, "remote_addr") || same_text(name, "remote_port") ||
                            same_text(name, "server_addr") || same_text(name, "server_port");
        break;
      case 14: slot = same_text(name, "content-length") ? &seen.content_length : nullptr; break;
      case 15: slot = same_text(name, "x-forwarded-for") ? &seen.forwarded_for : nullptr; break;
      case 17: slot = same_text(name, "transfer-encoding") ? &seen.transfer_encoding : nullptr; break;
      default: break;
    }
    // The first header of a name counts, as for GetHeaders.
    if (slot && slot->data() == nullptr) *slot = head_trim_below33(value);
  }
}

}  // namespace

THttp_obj::THttp_obj() : fheader(std::make_unique<TYQ_KV_List>()) { fheader->SetNameValueSeparator(':'); }

THttp_obj::~THttp_obj() = default;

void THttp_obj::Init() {
  fErrorCode = 0;
  parsed_ = TParsedHeads{};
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

ByteString THttp_obj::GetHeaders(std::string_view key) {
  const int32_t i = fheader->IndexOfName(key);
  if (i < 0) return ByteString();
  ByteString v = fheader->GetValueFromIndex(i);
  // Trimmed in place: a request head asks for several headers, each a copy already.
  const std::string_view t = head_trim_below33(v.view());
  if (t.size() != v.size()) {
    std::string& s = v.str();
    const size_t front = static_cast<size_t>(t.data() - s.data());
    s.resize(front + t.size());
    s.erase(0, front);
  }
  return v;
}

void THttp_obj::SetHeaders(const ByteString& key, const ByteString& Value) { fheader->SetValues(key, Value); }

void THttp_obj::set_content_Type(const ByteString& v) {
  Fcontent_Type = v;
  SetHeaders("Content-type", v);
}

void THttp_obj::set_Conn(ITF_TCP_SVR_Conn* c) {
  fconn = c;
  if (c) {
    RemoteIP = c->Remote_IP();
    LocalIP = c->Local_ip();
  }
}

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
  parsed_ = TParsedHeads{};
  head_load_header_lines(*fheader, fRawheaders.view(), parsed_);

  // Method word, target, version text.
  const size_t blank = line.find(' ');
  const std::string_view word = head_trim_below33(blank == std::string_view::npos ? line : line.substr(0, blank));
  const std::string_view after = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
  const size_t http_at = head_find_blank_http(after);
  std::string_view target = http_at == std::string_view::npos ? after : after.substr(0, http_at);
  const std::string_view version =
      http_at == std::string_view::npos ? std::string_view() : after.substr(http_at + 5);

  // An unknown word must not keep the method of the connection's previous request.
  Method = THTTPProtocols::hpnone;
  LastOnConnection = false;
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
  // One pass: the cut counts bytes after "%3F" became "?" and before blanks and control
  // bytes are dropped.
  std::string cleaned;
  cleaned.reserve(target.size() < static_cast<size_t>(kMaxTarget) ? target.size() : kMaxTarget);
  {
    size_t kept = 0;  // bytes of the target after the "%3F" replacement, up to the cut
    for (size_t i = 0; i < target.size() && kept < static_cast<size_t>(kMaxTarget); ++i, ++kept) {
      char c = target[i];
      if (c == '%' && i + 2 < target.size() && target[i + 1] == '3' &&
          (target[i + 2] == 'F' || target[i + 2] == 'f')) {
        c = '?';
        i += 2;
      }
      if (static_cast<unsigned char>(c) > 32) cleaned.push_back(c);
    }
  }

  Host = ByteString(parsed_.host);
  const size_t qm = cleaned.find('?');
  const std::string_view cleaned_view = cleaned;
  const std::string_view raw_doc = qm == std::string::npos ? cleaned_view : cleaned_view.substr(0, qm);
  Querys = qm == std::string::npos ? ByteString() : ByteString(cleaned_view.substr(qm + 1));
  std::string url;
  url.reserve(7 + Host.size() + cleaned.size() + 1);
  url.append("http://").append(Host.view()).append(raw_doc);
  if (!Querys.empty()) url.append("?").append(Querys.view());
  Url = ByteString(std::move(url));

  std::string doc = url_decode(raw_doc).str();
  if (!doc.empty() && doc[0] == '\\') doc[0] = '/';
  if (doc.empty() || doc[0] != '/') doc.insert(doc.begin(), '/');
  Document = ByteString(std::move(doc));

  if (Method == THTTPProtocols::hpnone) {
    fErrorCode = -1;
    return;
  }
  int64_t len = -1;
  Content_length = head_read_int32_decimal(parsed_.content_length, len) ? len : -1;
  KeepAlive = same_text(parsed_.connection, "keep-alive") ||
              (Http_ver == THttp_ver::ver_1_1 && parsed_.connection.empty());
  LastOnConnection = (same_text(parsed_.connection, "close") ||
                      (Http_ver == THttp_ver::ver_1_0 && parsed_.connection.data() == nullptr)) &&
                     parsed_.transfer_encoding.data() == nullptr &&
                     (parsed_.content_length.data() == nullptr || Content_length == 0);
  Referer = ByteString(parsed_.referer);
}

}  // namespace qelt
