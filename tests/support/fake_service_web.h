// A stand-in for the service's sign-in address on 127.0.0.1, on the HTTP server core: the
// plain body (Base64 of {"user","pass","key"}, MD5s checked against its accounts) and the
// two-step form (step 1 answers a fresh "snonce"; step 2's key is recomputed from the
// account's password, the client's cnonce, that snonce and the client id). Knobs make it
// answer step 2 with ret 5 or 103 or with "code":0 instead of ret 1, give empty step-2
// answers, refuse step 1, or hold requests without answering until released. A successful
// step 2 may carry further members (what the service tells a signed-in client), and
// documents other than the sign-in address may be answered by a handler of the owner's.
//
// The service's other web endpoints (the folder listing, "/get/" files and the extraction
// request of uploads) are answered by the servers the overlay's HTTP and upload tests use.
//
// Digests and Base64 here come from OpenSSL directly, not from the client's own routines.
#pragma once

#include <openssl/evp.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/json/ex_funcs_json.h"
#include "foundation/text/ex_funcs_num.h"
#include "http/server/yq_websockets_newcore.h"

namespace qelt::testing {

class FakeServiceWeb {
 public:
  struct Account {
    std::string user, pass;
  };
  // How step 2 answers a right key.
  enum class Step2 { ok, code0, ret5, ret103 };
  struct Request {
    std::string document, head, body;
    int step = 0;  // 0 plain (or unreadable), else the step
  };

  explicit FakeServiceWeb(std::vector<Account> accounts) : accounts_(std::move(accounts)) {
    svr_.SetBind_host("127.0.0.1");
    svr_.on_http_exec = [this](THttp_Request& rq, Thttp_Response& rs) { handle(rq, rs); };
    svr_.SetActive(true);
  }
  ~FakeServiceWeb() {
    release();
    svr_.SetActive(false);
  }
  FakeServiceWeb(const FakeServiceWeb&) = delete;
  FakeServiceWeb& operator=(const FakeServiceWeb&) = delete;

  bool ok() const { return svr_.Active() && svr_.Listen_port() > 0; }
  std::string login_url() const { return "http://127.0.0.1:" + std::to_string(svr_.Listen_port()) + "/api/login"; }

  // Answers a request for a document other than the sign-in address; false leaves it to
  // the sign-in handling. Called on the server's worker threads, outside the lock.
  using PageHandler = std::function<bool(const Request&, Thttp_Response&)>;

  // ---- knobs ----
  void set_pages(PageHandler h) {
    std::lock_guard<std::mutex> g(m_);
    pages_ = std::move(h);
  }
  // Members (a JSON text without braces, e.g. "\"a\":1") added to a successful step 2.
  void set_step2_extra(std::string members) {
    std::lock_guard<std::mutex> g(m_);
    step2_extra_ = std::move(members);
  }
  void set_step2(Step2 s) {
    std::lock_guard<std::mutex> g(m_);
    step2_ = s;
  }
  // The next n step-2 requests get an empty answer (200, no body).
  void set_empty_step2(int n) {
    std::lock_guard<std::mutex> g(m_);
    empty_step2_ = n;
  }
  // The next n step-1 requests are refused: 503 with no body.
  void set_refuse_step1(int n) {
    std::lock_guard<std::mutex> g(m_);
    refuse_step1_ = n;
  }
  // While on, every request is held unanswered until release() (or the end).
  void set_silent(bool on) {
    std::lock_guard<std::mutex> g(m_);
    silent_ = on;
  }
  void release() {
    std::lock_guard<std::mutex> g(m_);
    silent_ = false;
    ++released_;
    cv_.notify_all();
  }

  // ---- what it saw ----
  std::vector<Request> requests() const {
    std::lock_guard<std::mutex> g(m_);
    return requests_;
  }
  int count(int step) const {
    std::lock_guard<std::mutex> g(m_);
    int n = 0;
    for (const Request& r : requests_) n += r.step == step ? 1 : 0;
    return n;
  }
  // Requests held unanswered now.
  int held() const {
    std::lock_guard<std::mutex> g(m_);
    return held_;
  }
  // Tokens handed out, in order.
  std::vector<std::string> tokens() const {
    std::lock_guard<std::mutex> g(m_);
    return tokens_;
  }

  static std::string md5_hex(const std::string& s) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
    static const char* x = "0123456789abcdef";
    std::string h;
    for (unsigned int i = 0; i < n; ++i) {
      h += x[d[i] >> 4];
      h += x[d[i] & 15];
    }
    return h;
  }
  static std::string base64_to_bytes(const std::string& s) {
    std::string out(s.size() / 4 * 3 + 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
    if (n < 0) return {};
    size_t len = static_cast<size_t>(n);
    for (size_t i = s.size(); i > 0 && s[i - 1] == '=' && len > 0; --i) --len;
    out.resize(len);
    return out;
  }

 private:
  struct Pending {
    std::string uid, cnonce, snonce;
  };

  const Account* account(const std::string& user) const {
    for (const Account& a : accounts_) {
      if (a.user == user) return &a;
    }
    return nullptr;
  }

  void handle(THttp_Request& rq, Thttp_Response& rs) {
    const std::string body = rq.PostParams().str();
    const ByteString json(body);
    Request r{rq.Document.str(), rq.RawHeaders().str(), body, 0};
    if (!body.empty() && body[0] == '{') r.step = static_cast<int>(json_get_int(json, "step"));
    if (r.document != "/api/login") {
      PageHandler pages;
      {
        std::lock_guard<std::mutex> g(m_);
        pages = pages_;
      }
      if (pages && pages(r, rs)) return;
    }
    std::unique_lock<std::mutex> g(m_);
    requests_.push_back(r);
    if (silent_) {
      const int seen = released_;
      ++held_;
      cv_.wait(g, [&] { return released_ != seen; });
      --held_;
      rs.Response(503, "Unavailable", ByteString());
      return;
    }
    if (r.step == 1) {
      if (refuse_step1_ > 0) {
        --refuse_step1_;
        rs.Response(503, "Unavailable", ByteString());
        return;
      }
      Pending p{json_get(json, "uid").str(), json_get(json, "cnonce").str(), rand_hex_text(16).str()};
      pending_[json_get(json, "cuuid").str()] = p;
      rs.Response200(ByteString("{\"ret\":1,\"snonce\":\"" + p.snonce + "\"}"));
      return;
    }
    if (r.step == 2) {
      if (empty_step2_ > 0) {
        --empty_step2_;
        rs.Response200(ByteString());
        return;
      }
      const std::string cuuid = json_get(json, "cuuid").str();
      const auto it = pending_.find(cuuid);
      const Account* a = it == pending_.end() ? nullptr : account(it->second.uid);
      const bool right = a && json_get(json, "key").str() ==
                                  md5_hex(md5_hex(a->pass) + it->second.cnonce + it->second.snonce + cuuid);
      if (!right) {
        rs.Response200(ByteString("{\"ret\":2,\"msg\":\"key mismatch\"}"));
        return;
      }
      switch (step2_) {
        case Step2::ret5:
          rs.Response200(ByteString("{\"ret\":5,\"msg\":\"busy\"}"));
          return;
        case Step2::ret103:
          rs.Response200(ByteString("{\"ret\":103,\"msg\":\"locked\"}"));
          return;
        case Step2::ok:
        case Step2::code0: {
          const std::string token = "tok-" + rand_hex_text(24).str();
          tokens_.push_back(token);
          const std::string extra = step2_extra_.empty() ? std::string() : "," + step2_extra_;
          if (step2_ == Step2::ok) {
            rs.Response200(
                ByteString("{\"ret\":1,\"Token\":\"" + token + "\",\"user\":\"" + a->user + "\"" + extra + "}"));
          } else {
            rs.Response200(ByteString("{\"code\":0,\"msg\":\"ok\",\"Token\":\"" + token + "\"" + extra + "}"));
          }
          return;
        }
      }
    }
    // The plain form: Base64 of {"user","pass","key"}.
    const ByteString plain(base64_to_bytes(body));
    const Account* a = account(json_get(plain, "user").str());
    if (a && json_get(plain, "pass").str() == md5_hex(a->pass) &&
        json_get(plain, "key").str() == md5_hex(a->user + a->pass)) {
      rs.Response200(ByteString("{\"ret\":1,\"msg\":\"plain ok\",\"user\":\"" + a->user + "\"}"));
    } else {
      rs.Response200(ByteString("{\"ret\":-1,\"msg\":\"plain refused\"}"));
    }
  }

  std::vector<Account> accounts_;
  TYQ_New_HTTP_Server svr_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  Step2 step2_ = Step2::ok;
  PageHandler pages_;
  std::string step2_extra_;
  int empty_step2_ = 0;
  int refuse_step1_ = 0;
  bool silent_ = false;
  int released_ = 0;
  int held_ = 0;
  std::map<std::string, Pending> pending_;
  std::vector<Request> requests_;
  std::vector<std::string> tokens_;
};

}  // namespace qelt::testing
