// A minimal HTTP/1.1 connection over the threaded TCP server, for tests and benchmarks that
// put real HTTP clients (curl, wrk) in front of it: GET of a file under a root folder with
// one byte range ("bytes=a-b", "a-", "-n"), "/list" answers the concatenation of the data
// sources a factory makes (ranges too), keep-alive unless the request says "close" or is
// HTTP/1.0. Requests that arrive while an answer is still being sent wait for it.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "foundation/text/ex_funcs_text.h"
#include "net/servers/yq_svr_socket_ex2.h"
#include "net/servers/yq_svr_socket_v3.h"
#include "support/temp_tree.h"

namespace qelt::testing {

struct TinySite {
  std::string root;  // files are served from here
  std::function<std::vector<TYQ_Data_source_base*>()> list;  // "/list"
  std::atomic<int> requests{0};
};

// Over the threaded server's connection, or (TinyHttpConnOn<TYQ_Socket_svr_conn_v3>) over
// the mixed server's TCP connections.
template <class Base>
class TinyHttpConnOn : public Base {
 public:
  explicit TinyHttpConnOn(TinySite* site) : site_(site) {}
  ~TinyHttpConnOn() override { this->SetActive(false); }

 protected:
  void onRead() override { serve(); }
  void onWrite() override {
    Base::onWrite();
    if (!sending() && this->in_buf_data_len() > 0) serve();
  }

 private:
  bool sending() const {
    if constexpr (requires(const Base& b) { b.sending(); }) {
      return Base::sending();
    } else {
      return Base::Sendfile_Enabled();
    }
  }
  // Queues a whole answer, closing once it is out when close is set.
  void answer_text(const std::string& text, bool close) {
    this->SendData(text.data(), static_cast<int32_t>(text.size()), close);
  }

 private:
  static std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return s;
  }

  static std::string header_of(const std::string& head_lower, const std::string& name) {
    const std::string key = "\r\n" + name + ":";
    const size_t p = head_lower.find(key);
    if (p == std::string::npos) return {};
    const size_t b = p + key.size();
    const size_t e = head_lower.find("\r\n", b);
    std::string v = head_lower.substr(b, e == std::string::npos ? std::string::npos : e - b);
    while (!v.empty() && v.front() == ' ') v.erase(v.begin());
    while (!v.empty() && v.back() == ' ') v.pop_back();
    return v;
  }

  // [first, last] of a size-byte body; false when unsatisfiable.
  static bool parse_range(const std::string& r, int64_t size, int64_t& first, int64_t& last) {
    if (r.rfind("bytes=", 0) != 0) return false;
    const std::string spec = r.substr(6);
    const size_t dash = spec.find('-');
    if (dash == std::string::npos || size <= 0) return false;
    const std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
    if (a.empty()) {
      if (b.empty()) return false;
      const int64_t n = std::stoll(b);
      if (n <= 0) return false;
      first = n >= size ? 0 : size - n;
      last = size - 1;
      return true;
    }
    first = std::stoll(a);
    last = b.empty() ? size - 1 : std::min<int64_t>(std::stoll(b), size - 1);
    return first < size && first <= last;
  }

  void serve() {
    // Closed is 4 in both connection kinds.
    while (!sending() && this->state() != 4) {
      const ByteString head = this->in_buf()->fsc_Exists("\r\n\r\n");
      if (head.empty()) return;
      answer(std::string(head) + "\r\n");
    }
  }

  void answer(const std::string& head) {
    site_->requests.fetch_add(1);
    const std::string hl = lower(head);
    const size_t sp1 = head.find(' ');
    const size_t sp2 = head.find(' ', sp1 + 1);
    const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    const bool http10 = head.compare(sp2 + 1, 8, "HTTP/1.0") == 0;
    const bool close = http10 || header_of(hl, "connection") == "close";
    const std::string range = header_of(hl, "range");

    std::vector<TYQ_Data_source_base*> sources;
    std::string path;
    int64_t size = -1;
    if (target == "/list" && site_->list) {
      sources = site_->list();
      size = 0;
      for (auto* s : sources) size += s->Size();
    } else if (target.find("..") == std::string::npos && target.size() > 1) {
      path = site_->root + target;
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) size = st.st_size;
    }
    if (size < 0) {
      answer_text("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n" +
                      std::string(close ? "Connection: close\r\n" : "") + "\r\nnot found",
                  close);
      return;
    }
    int64_t first = 0, last = size - 1;
    std::string status = "200 OK";
    std::string extra;
    if (!range.empty()) {
      if (!parse_range(range, size, first, last)) {
        for (auto* s : sources) delete s;
        answer_text("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\nContent-Range: bytes */" +
                        std::to_string(size) + "\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n",
                    close);
        return;
      }
      status = "206 Partial Content";
      extra = "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
              std::to_string(size) + "\r\n";
    }
    const int64_t len = size == 0 ? 0 : last - first + 1;
    const std::string reply_head = "HTTP/1.1 " + status +
                                   "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                   std::to_string(len) + "\r\n" + extra + (close ? "Connection: close\r\n" : "") +
                                   "\r\n";
    if (len == 0) {
      for (auto* s : sources) delete s;
      answer_text(reply_head, close);
      return;
    }
    answer_text(reply_head, false);
    if (!path.empty()) {
      TYQ_Sendfile_Params p;
      p.offset = first;
      p.want_Send_length = len;
      this->yq_sendfile(ByteString(path), close, &p);
    } else {
      this->yq_sendFiles(sources, close, first, len);
    }
  }

  TinySite* site_;
};

using TinyHttpConn = TinyHttpConnOn<TYQ_TCP_Socket_svr_conn>;

// The files that HTTP peers fetch from a TinySite (and from the servers it is measured
// against), in a fresh folder: <root>/small, a line of text, and <root>/file, 1 MiB of a
// byte pattern in which no short run repeats at a short distance. Everyone may read them,
// since nginx's workers drop to an unprivileged user when root starts it.
struct TinyHttpFiles {
  TempDir dir;
  std::string root = dir / "www";
  std::string small = "hello, world\n";
  std::string file = std::string(size_t{1} << 20, '\0');

  TinyHttpFiles() {
    for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(131 + i * 7 + i / 509);
    write_file(root + "/small", small);
    write_file(root + "/file", file);
    for (const std::string& p : {dir.path(), root}) ::chmod(p.c_str(), 0755);
    for (const char* f : {"/small", "/file"}) ::chmod((root + f).c_str(), 0644);
  }
};

}  // namespace qelt::testing
