#include "http/server/iy_web_svr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "foundation/bytes/bounded_reader.h"
#include "foundation/system/ex_funcs_file.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/system/posix_io.h"
#include "foundation/text/ex_funcs_num.h"
#include "foundation/text/ex_funcs_param.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/threads/guarded_call.h"
#include "net/servers/yq_svr_socket.h"

namespace qelt {

namespace {

constexpr std::string_view kStartPages[] = {"index.html", "index.htm", "default.html", "start.html"};

bool web_begins_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && same_text(s.substr(0, prefix.size()), prefix);
}

// Every "\r\n\r\n" becomes "\r\n" until none is left, so the hook's header text never
// holds an empty line.
std::string web_fold_blank_lines(std::string s) {
  for (size_t at = s.find("\r\n\r\n"); at != std::string::npos; at = s.find("\r\n\r\n")) s.erase(at, 2);
  return s;
}

// A regular file (links followed), its name read as the file layer reads it.
bool web_is_file(const ByteString& name) {
  struct stat st {};
  return !name.empty() && ::stat(file_os_name(name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The path with every link resolved; empty when it cannot be resolved.
std::string web_real_path(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return std::string();
  std::string out(real);
  std::free(real);
  return out;
}

// A Unix time in seconds as the HTTP date of that instant.
ByteString web_http_date(int64_t unix_sec) {
  // A date-time counts days from 1899-12-30; the Unix epoch is day 25,569.
  return http_date_text(static_cast<double>(unix_sec) / 86400.0 + 25569.0);
}

ByteString web_utf8_charset(THttp_Request& rq) {
  ByteString v = rq.QuerysOf("chset");
  if (v.empty()) v = rq.QuerysOf("charset");
  if (same_text(v.view(), "utf8") || same_text(v.view(), "utf-8")) return ByteString("utf-8");
  return ByteString();
}

void web_not_modified(Thttp_Response& rs) {
  rs.Response(304, "Not Modified", ByteString());
}

ByteString web_dec(int64_t v) { return int_to_text_fast(v); }

}  // namespace

std::string web_html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

TIYM_web_svr::TIYM_web_svr() : kvdb_(std::make_unique<TDictionary>()) {}

TIYM_web_svr::~TIYM_web_svr() {
  guarded_call("TIYM_web_svr.destroy", [&] { SetActive(false); });
  std::shared_ptr<TYQ_New_HTTP_Server> s;
  {
    std::lock_guard<std::mutex> g(svr_m_);
    s = std::move(svr_);
  }
  s.reset();
  std::lock_guard<std::mutex> g(pack_m_);
  pack_.reset();
}

// ---- settings ----

ByteString TIYM_web_svr::RootFilePath() const {
  std::lock_guard<std::mutex> g(cfg_m_);
  return FRootFilePath;
}

void TIYM_web_svr::SetRootFilePath(const ByteString& path) {
  std::lock_guard<std::mutex> g(cfg_m_);
  FRootFilePath = path;
}

ByteString TIYM_web_svr::default_page() const {
  std::lock_guard<std::mutex> g(cfg_m_);
  return Fdefault_page;
}

void TIYM_web_svr::Setdefault_page(const ByteString& page) {
  std::lock_guard<std::mutex> g(cfg_m_);
  Fdefault_page = page;
}

ByteString TIYM_web_svr::default_charset() const {
  std::lock_guard<std::mutex> g(cfg_m_);
  return f_default_charset;
}

void TIYM_web_svr::Setdefault_charset(const ByteString& cs) {
  std::lock_guard<std::mutex> g(cfg_m_);
  f_default_charset = cs;
}

ByteString TIYM_web_svr::pack_file() const {
  std::lock_guard<std::mutex> g(pack_m_);
  return Fpack_file;
}

std::shared_ptr<TYQ_File_Pack> TIYM_web_svr::pack() const {
  std::lock_guard<std::mutex> g(pack_m_);
  return pack_;
}

std::shared_ptr<TYQ_New_HTTP_Server> TIYM_web_svr::svr() const {
  std::lock_guard<std::mutex> g(svr_m_);
  return svr_;
}

std::shared_ptr<TYQ_File_Pack> TIYM_web_svr::open_pack(const ByteString& name, bool& exists) {
  exists = web_is_file(name);
  if (!exists) return nullptr;
  try {
    return std::make_shared<TYQ_File_Pack>(name, 0);
  } catch (const std::exception& e) {
    note_guarded_error("TIYM_web_svr.pack", e.what());
  }
  return nullptr;
}

void TIYM_web_svr::Setpack_file(const ByteString& name) {
  std::lock_guard<std::mutex> one(pack_switch_m_);
  {
    std::lock_guard<std::mutex> g(pack_m_);
    if (name.view() == Fpack_file.view()) return;
    Fpack_file = name;
  }
  switch_pack(name);
}

void TIYM_web_svr::reload_packfile() {
  std::lock_guard<std::mutex> one(pack_switch_m_);
  ByteString name;
  {
    std::lock_guard<std::mutex> g(pack_m_);
    name = Fpack_file;
  }
  switch_pack(name);
}

void TIYM_web_svr::switch_pack(const ByteString& name) {
  // Opened outside pack_m_, so requests are not held up while the pack's index is read;
  // until then they are answered from the pack that was open. Requests still copying from
  // the old pack hold it until they are done.
  bool exists = false;
  std::shared_ptr<TYQ_File_Pack> p = open_pack(name, exists);
  std::lock_guard<std::mutex> g(pack_m_);
  pack_ = std::move(p);
  if (!exists) Fpack_file.clear();
}

ByteString TIYM_web_svr::LocalFullURL() {
  std::string url = "http://127.0.0.1:";
  url.append(std::to_string(Listen_Port())).append("/");
  const ByteString page = default_page();
  if (!page.empty()) return ByteString(url + page.str());
  // Looked up as a request for it would be, so the page named is one this server serves.
  const ByteString root = RootFilePath();
  for (const std::string_view name : kStartPages) {
    if (web_is_file(TYQ_HTTP_Base::document_path(root, std::string("/").append(name)))) {
      return ByteString(url + std::string(name));
    }
  }
  return ByteString(url);
}

void TIYM_web_svr::ProxyResponse(int32_t socketHandle, std::shared_ptr<IHttp_Uplink_Proxy> ProxyInter) {
  std::shared_ptr<TYQ_New_HTTP_Server> s = svr();
  if (s && Active() && ProxyInter) {
    s->ProxyResponse(socketHandle, std::make_shared<TIYM_Route_Uplink>(std::move(ProxyInter)));
  }
}

// ---- the route policy in a relayed head ----

namespace {

// The code of a whole status line: "HTTP/", the version, one blank, three digits, then a
// blank or the line's end; -1 for anything else.
int32_t route_status_code(std::string_view line) {
  BoundedReader r(line);
  std::string_view name;
  if (!r.text(5, name) || name != "HTTP/") return -1;
  const size_t blank = line.find(' ');
  std::string_view code;
  std::string_view after;
  if (blank == std::string_view::npos || !r.seek(blank + 1) || !r.text(3, code) || !r.text(1, after)) return -1;
  if (code.find_first_not_of("0123456789") != std::string_view::npos) return -1;
  if (after != " " && after != "\r" && after != "\n") return -1;
  return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

}  // namespace

TIYM_Route_Uplink::TIYM_Route_Uplink(std::shared_ptr<IHttp_Uplink_Proxy> inner) : inner_(std::move(inner)) {}

IHttp_Uplink_Proxy* TIYM_Route_Uplink::Bulk_Source() {
  if (stage_ == Stage::kPass && ready_at_ >= ready_.size()) return inner_->Bulk_Source();
  return this;
}

int32_t TIYM_Route_Uplink::Poll() {
  if (stage_ == Stage::kRefused) return -1;
  if (ready_at_ < ready_.size()) return static_cast<int32_t>(std::min<size_t>(ready_.size() - ready_at_, INT32_MAX));
  if (stage_ == Stage::kPass) return inner_->Poll();
  const int32_t n = inner_->Poll();
  if (n < 0) {
    // The far side ended inside its head: nothing of it goes to the browser.
    stage_ = Stage::kRefused;
    return -1;
  }
  if (n == 0) return 0;
  pull_head();
  if (stage_ == Stage::kRefused) return -1;
  return ready_at_ < ready_.size() ? static_cast<int32_t>(std::min<size_t>(ready_.size() - ready_at_, INT32_MAX))
                                   : 0;
}

int32_t TIYM_Route_Uplink::Read_Data(int64_t offset, void* buffer, int32_t length) {
  (void)offset;
  if (buffer == nullptr || length <= 0 || stage_ == Stage::kRefused) return 0;
  if (stage_ != Stage::kPass) pull_head();
  if (ready_at_ < ready_.size()) {
    const size_t n = std::min(ready_.size() - ready_at_, static_cast<size_t>(length));
    std::memcpy(buffer, ready_.data() + ready_at_, n);
    ready_at_ += n;
    if (ready_at_ == ready_.size()) {
      ready_.clear();
      ready_.shrink_to_fit();
      ready_at_ = 0;
    }
    return static_cast<int32_t>(n);
  }
  if (stage_ != Stage::kPass) return 0;
  const int32_t got = inner_->Read_Data(inner_read_, buffer, length);
  if (got > 0) inner_read_ += got;
  return got;
}

void TIYM_Route_Uplink::pull_head() {
  char buf[4096];
  while (stage_ == Stage::kStatus || stage_ == Stage::kInterim) {
    const int32_t got = inner_->Read_Data(inner_read_, buf, static_cast<int32_t>(sizeof buf));
    if (got <= 0) return;
    const size_t n = std::min(static_cast<size_t>(got), sizeof buf);
    inner_read_ += static_cast<int64_t>(n);
    feed(buf, n);
  }
}

void TIYM_Route_Uplink::feed(const char* data, size_t n) {
  size_t at = 0;
  while (at < n) {
    switch (stage_) {
      case Stage::kRefused:
        return;
      case Stage::kPass:
        ready_.append(data + at, n - at);
        return;
      case Stage::kInterim: {
        // Up to and including the empty line that ends the interim head.
        for (; at < n; ++at) {
          if (++interim_ > kInterimMax) {
            stage_ = Stage::kRefused;
            return;
          }
          const char c = data[at];
          if (c == '\n') {
            if (!interim_text_) {
              ++at;
              stage_ = Stage::kStatus;
              break;
            }
            interim_text_ = false;
          } else if (c != '\r') {
            interim_text_ = true;
          }
        }
        break;
      }
      case Stage::kStatus: {
        const char* lf = static_cast<const char*>(std::memchr(data + at, '\n', n - at));
        const size_t take = lf ? static_cast<size_t>(lf - (data + at)) + 1 : n - at;
        line_.append(data + at, take);
        at += take;
        const size_t lead = std::min<size_t>(line_.size(), 5);
        if (line_.size() > kStatusLineMax || line_.compare(0, lead, "HTTP/", lead) != 0) {
          stage_ = Stage::kRefused;
          return;
        }
        if (!lf) break;
        const int32_t code = route_status_code(line_);
        if (code < 0) {
          stage_ = Stage::kRefused;
          return;
        }
        if (code >= 100 && code < 200 && code != 101) {
          interim_ += line_.size();
          interim_text_ = false;
          line_.clear();
          stage_ = interim_ > kInterimMax ? Stage::kRefused : Stage::kInterim;
          break;
        }
        ready_.append(line_).append("Content-Security-Policy: ").append(kRouteAnswerPolicy).append("\r\n");
        line_.clear();
        line_.shrink_to_fit();
        stage_ = Stage::kPass;
        break;
      }
    }
  }
}

void TIYM_web_svr::closeAllConn() {
  if (std::shared_ptr<TYQ_New_HTTP_Server> s = svr()) s->closeAllConn();
}

void TIYM_web_svr::Setis_Allow_Localhost_only(bool v) {
  f_is_Allow_Localhost_only.store(v);
  if (std::shared_ptr<TYQ_New_HTTP_Server> s = svr()) s->SetOwnUserOnly(v);
}

int32_t TIYM_web_svr::choose_free_port() { return get_free_tcp_port(); }

// ---- switching ----

void TIYM_web_svr::Activate() {
  int32_t port = FListen_Port.load();
  const bool chosen_here = port == 0;
  if (chosen_here) port = choose_free_port();
  {
    std::lock_guard<std::mutex> one(pack_switch_m_);
    ByteString name;
    {
      std::lock_guard<std::mutex> g(pack_m_);
      if (!pack_) name = Fpack_file;
    }
    if (!name.empty()) switch_pack(name);
  }
  auto s = std::make_shared<TYQ_New_HTTP_Server>();
  // Only this host's pages are served: nothing else can connect.
  s->SetBind_host("127.0.0.1");
  // Browsers speak first: a connection comes to a worker with its request.
  s->SetAcceptWithData(true);
  s->SetOwnUserOnly(is_Allow_Localhost_only());
  s->on_http_exec = [this](THttp_Request& rq, Thttp_Response& rs) { handle_request(rq, rs); };
  for (;;) {
    s->SetListen_port(port);
    s->SetActive(true);
    // A port taken since the probe found it free: the next one.
    if (s->Active() || !chosen_here || port >= 65000) break;
    ++port;
  }
  if (!s->Active()) {
    SetActive(false);
    return;
  }
  FListen_Port.store(port);
  {
    std::lock_guard<std::mutex> g(svr_m_);
    svr_ = s;
  }
  // A change of the rule made while the server was being started reached no server.
  s->SetOwnUserOnly(is_Allow_Localhost_only());
}

void TIYM_web_svr::Deactivate() {
  if (std::shared_ptr<TYQ_New_HTTP_Server> s = svr()) s->SetActive(false);
  std::lock_guard<std::mutex> g(pack_m_);
  pack_.reset();
}

// ---- the handler ----

void TIYM_web_svr::handle_request(THttp_Request& rq, Thttp_Response& rs) {
  const ByteString charset = default_charset();
  if (!charset.empty()) rs.CharSet = charset;
  rs.Content.clear();
  rs.Content_length = 0;
  if (is_Allow_Localhost_only()) {
    // The socket's own peer: forwarded-address headers are the client's to choose.
    const ByteString peer = rq.Conn() ? rq.Conn()->Remote_IP() : rq.RemoteIP;
    if (peer.view() != "127.0.0.1") {
      rs.Response200(ByteString(std::string_view("OK:")) + datetime_to_text(now_datetime(), false));
      return;
    }
  }
  const ByteString& doc = rq.Document;
  if (web_begins_with(doc.view(), "/@func")) {
    func_route(rq, rs, doc);
    return;
  }
  // The root folder is the client's data area: a site whose name was rebound to
  // 127.0.0.1 must not read it, nor the proxy script.
  if (!names_this_server(rq.Host.view())) {
    refused_host_.fetch_add(1);
    rs.Response(403, "Forbidden", ByteString("Forbidden"));
    return;
  }
  if (web_begins_with(doc.view(), "/@proxy-pac")) {
    pac_route(rq, rs, doc);
  } else {
    static_file(rq, rs, doc);
  }
}

bool TIYM_web_svr::names_this_server(std::string_view hostport) const {
  std::string ip = "127.0.0.1:";
  ip.append(std::to_string(Listen_Port()));
  const std::string_view port = std::string_view(ip).substr(9);
  return same_text(hostport, ip) ||
         (hostport.size() == 9 + port.size() && same_text(hostport.substr(0, 9), "localhost") &&
          hostport.substr(9) == port);
}

bool TIYM_web_svr::own_page(THttp_Request& rq) const {
  const auto names_us = [this](std::string_view hostport) { return names_this_server(hostport); };
  if (!names_us(rq.Host.view())) return false;
  // A browser names the page a request comes from; a request it sends for another site's
  // page (an image tag, a form, a link) may carry no Origin. Tools that send none of these
  // headers are local programs and keep working.
  if (rq.Headers().IndexOfName("Sec-Fetch-Site") >= 0) {
    // "same-site" too: a page on another port of this host is another origin.
    const ByteString site = rq.GetHeaders("Sec-Fetch-Site");
    if (!same_text(site.view(), "same-origin") && !same_text(site.view(), "none")) return false;
  }
  if (rq.Headers().IndexOfName("Referer") >= 0) {
    // The page's address: this server's origin, then its path, query or nothing.
    const ByteString ref = rq.GetHeaders("Referer");
    std::string_view r = ref.view();
    if (!web_begins_with(r, "http://")) return false;
    r.remove_prefix(7);
    if (!names_us(r.substr(0, r.find_first_of("/?#")))) return false;
  }
  if (rq.Headers().IndexOfName("Origin") < 0) return true;
  const ByteString origin = rq.GetHeaders("Origin");
  return web_begins_with(origin.view(), "http://") && names_us(origin.view().substr(7));
}

void TIYM_web_svr::func_route(THttp_Request& rq, Thttp_Response& rs, const ByteString& doc) {
  rs.set_content_Type("text/html");
  rs.SetHeaders("Content-Security-Policy", kRouteAnswerPolicy);
  if (!own_page(rq)) {
    refused_func_.fetch_add(1);
    rs.Response(403, "Forbidden", ByteString("Forbidden"));
    return;
  }
  const int32_t at = pos_text("/@func/", doc.view());
  const ByteString name = at > 0 ? ByteString(doc.view().substr(static_cast<size_t>(at) - 1 + 7)) : ByteString();
  ByteString params = rq.PostParams();
  if (params.empty()) params = url_decode(rq.Querys.view());
  if (same_text(name.view(), "clearCache")) {
    kvdb_->clear();
    rs.Response200("OK");
    return;
  }
  if (rq.Content.Mode == 1) {
    // A body too large for memory went to a file, which no route reads: a route handed
    // the stand-in text would answer as if it had read the request (a query giving "[]").
    rs.Response(413, "Payload Too Large", ByteString("Payload Too Large"));
    return;
  }
  int32_t code = 200;
  ByteString result;
  if (!on_func_call) {
    code = 404;
  } else {
    std::string headers = rq.RawHeaders().str();
    headers.append("\r\nhttp_querys:").append(rq.Querys.view()).append("\r\n");
    const int32_t handle = rq.Conn() ? rq.Conn()->SocketHandle() : -1;
    result = on_func_call(handle, name, params, ByteString(web_fold_blank_lines(std::move(headers))), code);
  }
  if (code == kCodeProxied) {
    // The uplink given to ProxyResponse writes the whole answer.
    rs.set_responseCode(200);
    rs.AutoResponse = false;
    return;
  }
  rs.Response(code, "OK", result);
  if (code == 404) rs.Response404("func not found!");
}

void TIYM_web_svr::pac_route(THttp_Request& rq, Thttp_Response& rs, const ByteString& doc) {
  ByteString text;
  if (on_get_proxy_pac) text = on_get_proxy_pac(doc, rq.Querys);
  if (text.empty()) text = kDirectScript;
  rs.Response200(text);
}

void TIYM_web_svr::static_file(THttp_Request& rq, Thttp_Response& rs, const ByteString& doc) {
  rs.set_content_Type(TYQ_HTTP_Base::content_type_of_file(doc.view(), "application/octet-stream"));
  const ByteString root = RootFilePath();
  if (pack_entry(rq, rs, doc, root)) return;
  root_file(rq, rs, doc, root);
}

bool TIYM_web_svr::pack_entry(THttp_Request& rq, Thttp_Response& rs, const ByteString& doc, const ByteString& root) {
  std::shared_ptr<TYQ_File_Pack> p = pack();
  if (!p) return false;
  int64_t pos = 0;
  int64_t size = 0;
  if (!p->FileExists(doc, pos, size)) return false;
  // The tag names the entry as the folder path it stands for, with the pack's date.
  std::string path = root.str() + doc.str();
  for (size_t at = path.find("//"); at != std::string::npos; at = path.find("//", at + 1)) path.erase(at, 1);
  const ByteString lastmod = p->fileAgeGMTString();
  const ByteString etag = sha1_text(path + lastmod.str());
  if (same_text(rq.GetHeaders("If-Modified-Since").view(), lastmod.view()) ||
      same_text(rq.GetHeaders("If-None-Match").view(), etag.view())) {
    web_not_modified(rs);
    return true;
  }
  rs.SetHeaders("Last-Modified", lastmod);
  rs.SetHeaders("ETAG", etag);
  if (ByteString cs = web_utf8_charset(rq); !cs.empty()) rs.CharSet = cs;
  rs.Content_length = size;
  rs.AutoResponse = false;
  ITF_TCP_SVR_Conn* c = rq.Conn();
  if (!c) return true;
  rs.Send_header();
  if (size > 0) {
    int64_t written = 0;
    p->copyToStream(pos, size, *c->out_buf(), &written);
    // The length went out with the head: a short copy must not pass for the whole entry.
    if (written < size) {
      c->SendData(nullptr, 0, true);
      return true;
    }
    c->SendData(nullptr, 0, false);
  }
  return true;
}

ByteString TIYM_web_svr::cached_tag(const std::string& path, int64_t size, int64_t mtime_ns) {
  std::lock_guard<std::mutex> g(tags_m_);
  auto it = tags_.find(path);
  if (it != tags_.end() && it->second.size == size && it->second.mtime_ns == mtime_ns) return it->second.md5;
  return ByteString();
}

ByteString TIYM_web_svr::md5_tag(const ByteString& file, int64_t size, int64_t mtime_ns,
                                 const std::vector<uint8_t>* body) {
  const std::string path = file.str();
  if (ByteString known = cached_tag(path, size, mtime_ns); !known.empty()) return known;
  ByteString md5;
  if (body) {
    md5 = md5_buf(body->data(), static_cast<int32_t>(body->size()));
  } else {
    try {
      md5 = md5_file(file);
    } catch (const std::exception& e) {
      note_guarded_error("TIYM_web_svr.md5", e.what());
      return ByteString();
    }
  }
  if (md5.empty()) return md5;
  std::lock_guard<std::mutex> g(tags_m_);
  if (tags_.size() >= kTagCacheMax) tags_.clear();
  tags_[path] = TagEntry{size, mtime_ns, md5};
  return md5;
}

bool TIYM_web_svr::private_root_file(std::string_view doc, const ByteString& root, const ByteString& mapped) const {
  if (!is_private_file) return false;
  std::string relative;
  if (!TYQ_HTTP_Base::document_relative(doc, relative) || is_private_file(relative)) return true;
  // A link below the root that leads to a private file must not serve it under its own
  // name: the file is judged again by where it really lies. A file that lies outside the
  // root once links are followed is no file of the root's owner.
  const std::string real = web_real_path(mapped.str());
  const std::string real_root = web_real_path(TYQ_HTTP_Base::document_path(root, "").str());
  if (real.empty() || real_root.empty()) return true;
  const std::string below = real_root.back() == '/' ? real_root : real_root + "/";
  if (real.size() <= below.size() || real.compare(0, below.size(), below) != 0) return false;
  return is_private_file(std::string_view(real).substr(below.size()));
}

void TIYM_web_svr::root_file(THttp_Request& rq, Thttp_Response& rs, const ByteString& doc, const ByteString& root) {
  // A document that would leave the root (or holds a NUL) is answered as a missing file.
  // mapped is the system's name of the file: every look-up, read, tag and stream below
  // goes through it, never through the root's own text.
  const ByteString mapped = TYQ_HTTP_Base::document_path(root, doc.view());
  struct stat st {};
  if (mapped.empty() || ::stat(mapped.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      private_root_file(doc.view(), root, mapped)) {
    rs.Response404(ByteString(web_html_escape(doc.view()) + " not found!"));
    return;
  }
  const std::string path = mapped.str();
  if (ByteString cs = web_utf8_charset(rq); !cs.empty()) rs.CharSet = cs;
  const bool debug = debug_mode();
  const ByteString lastmod = web_http_date(st.st_mtim.tv_sec);
  if (!debug && same_text(rq.GetHeaders("If-Modified-Since").view(), lastmod.view())) {
    web_not_modified(rs);
    return;
  }
  const int64_t size = st.st_size;
  const int64_t mtime_ns = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  int64_t offset = 0;
  int64_t length = size;
  if (rq.Range.enabled) {
    // Clamped to the file; a suffix longer than the file is the whole file.
    TYQ_HTTP_Range_REc r = rq.Range;
    int64_t start = r.Range_Start;
    int64_t end = r.Range_End < 1 ? size - 1 : std::min(r.Range_End, size - 1);
    if (start < 0) {
      start = std::max<int64_t>(0, size + start);
      end = size - 1;
    }
    if (end < start) {
      rs.SetHeaders("content-range", ByteString(std::string_view("bytes */")) + web_dec(size));
      rs.Response(416, TYQ_HTTP_Base::httpCode(416), ByteString());
      return;
    }
    offset = start;
    length = end - start + 1;
    rs.SetHeaders("content-range", ByteString(std::string_view("bytes ")) + web_dec(start) + "-" + web_dec(end) +
                                       "/" + web_dec(size));
    rs.set_responseCode(206);
    rs.set_responseCodeText("OK");
  }
  // A body is read into memory when it is small, or when its tag must be worked out and it
  // is at most 1 MiB (the tag then comes from the bytes sent); anything else goes from the
  // file to the socket.
  const bool tagged = !rq.Range.enabled && !debug;
  const bool in_memory =
      length <= kSmallFileMax || (length <= kMemoryFileMax && tagged && cached_tag(path, size, mtime_ns).empty());
  std::vector<uint8_t> body;
  if (in_memory && length > 0) {
    body.resize(static_cast<size_t>(length));
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const int64_t got = fd.get() >= 0 ? pread_all(fd.get(), body.data(), body.size(), offset) : -1;
    if (got != length) {
      // Gone or cut since the look-up.
      rs.Response404(ByteString(web_html_escape(doc.view()) + " not found!"));
      rs.Range.enabled = false;
      return;
    }
  }
  if (tagged) {
    const ByteString etag = md5_tag(mapped, size, mtime_ns, in_memory ? &body : nullptr);
    if (!etag.empty() && same_text(rq.GetHeaders("If-None-Match").view(), etag.view())) {
      web_not_modified(rs);
      return;
    }
    if (!etag.empty()) rs.SetHeaders("ETAG", etag);
    rs.SetHeaders("Last-Modified", lastmod);
  }
  if (in_memory) {
    rs.Response(rs.responseCode(), rs.responseCodeText(), body);
    return;
  }
  auto* c = dynamic_cast<TYQ_TCP_Socket_svr_conn*>(rq.Conn());
  if (!c) return;
  rs.Content_length = length;
  rs.AutoResponse = false;
  rs.Send_header();
  TYQ_Sendfile_Params p;
  p.offset = offset;
  p.want_Send_length = length;
  if (!c->yq_sendfile(mapped, true, &p)) c->SendData(nullptr, 0, true);
}

}  // namespace qelt
