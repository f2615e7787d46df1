// The facade's blocking HTTP requests, over libcurl.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/system/os_funcs_linux.h"
#include "foundation/system/os_funcs_platform.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/threads/guarded_call.h"

namespace qelt {

namespace {

void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Keeps the answer up to kUrlSessionMaxBody; past that the transfer ends as an error
// (a count other than the one handed in).
size_t curl_collect(char* p, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  const size_t len = size * n;
  if (len > kUrlSessionMaxBody - out->size()) return 0;
  out->append(p, len);
  return len;
}

}  // namespace

ByteString TYQ_OS_Funcs_linux::NS_http_get(const ByteString& url, const ByteString& headers) {
  int32_t status = 0;
  return url_session_request(url, "GET", headers, ByteString(), 20, status);
}

ByteString TYQ_OS_Funcs_linux::NS_http_post(const ByteString& url, const ByteString& headers,
                                            const ByteString& data) {
  int32_t status = 0;
  return url_session_request(url, "POST", headers, data, 20, status);
}

void TNSURLSyncHelper::TEvent::set() {
  {
    std::lock_guard<std::mutex> g(m_);
    set_ = true;
  }
  cv_.notify_all();
}

bool TNSURLSyncHelper::TEvent::wait_for(int64_t ms) {
  std::unique_lock<std::mutex> g(m_);
  if (ms <= 0) return set_;
  return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return set_; });
}

void TNSURLSyncHelper::Handler(const std::string* data, std::optional<int32_t> response_status,
                               std::optional<int32_t> error) {
  Body = data ? ByteString(*data) : ByteString();
  if (response_status) Status = *response_status;
  if (error) ErrCode = *error;
  Ev.set();
}

ByteString url_session_request(const ByteString& url, const ByteString& method,
                               const ByteString& headers, const ByteString& body,
                               int32_t timeout, int32_t& status) {
  status = 0;
  ByteString result;
  if (timeout <= 0) return result;  // no time to wait at all
  guarded_call("url_session_request", [&] {
    std::string u = os_text_of(url);
    if (u.empty() || u.find('\0') != std::string::npos) return;
    ensure_curl();
    std::unique_ptr<CURL, void (*)(CURL*)> c(curl_easy_init(), curl_easy_cleanup);
    if (!c) return;
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> list(nullptr, curl_slist_free_all);
    CURL* h = c.get();
    std::string response;
    std::string payload = os_text_of(body);
    std::string verb = method.empty() ? std::string("GET") : std::string(method.view());
    if (curl_easy_setopt(h, CURLOPT_URL, u.c_str()) != CURLE_OK) return;
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 16L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout) * 1000L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &curl_collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &response);
    // An announced length above the cap is refused before any of it is read.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kUrlSessionMaxBody));
    if (!payload.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.data());
      if (verb != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, verb.c_str());
    } else if (verb == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (verb == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, verb.c_str());
    }

    // Header lines: a later line of the same name (any letter case) replaces the value.
    std::vector<std::pair<std::string, std::string>> fields;
    std::string_view all = headers.view();
    size_t i = 0;
    while (i < all.size()) {
      size_t j = all.find('\n', i);
      if (j == std::string_view::npos) j = all.size();
      ByteString line = trim_text(ByteString(all.substr(i, j - i)));
      i = j + 1;
      size_t colon = line.view().find(':');
      if (colon == std::string_view::npos) continue;
      std::string name = trim_text(ByteString(line.view().substr(0, colon))).str();
      std::string value = trim_text(ByteString(line.view().substr(colon + 1))).str();
      // Header names ignore letter case: "HOST" is the same field as "Host".
      auto same_name = [](std::string_view a, std::string_view b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                 return std::tolower(static_cast<unsigned char>(x)) ==
                        std::tolower(static_cast<unsigned char>(y));
               });
      };
      if (name.empty() || same_name(name, "host")) continue;
      bool replaced = false;
      for (auto& f : fields) {
        if (same_name(f.first, name)) {
          f.second = value;
          replaced = true;
        }
      }
      if (!replaced) fields.emplace_back(std::move(name), std::move(value));
    }
    for (const auto& f : fields) {
      // "Name;" is how an empty value is sent; "Name:" alone would remove the field.
      std::string line = f.second.empty() ? f.first + ";" : f.first + ": " + f.second;
      curl_slist* next = curl_slist_append(list.get(), line.c_str());
      if (!next) return;
      list.release();
      list.reset(next);
    }
    if (list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

    // The transfer runs on this thread under curl's own time-out, so a completion can
    // never arrive after the caller has given up and freed the waiting state.
    TNSURLSyncHelper sync;
    CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_OK) {
      long code = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
      sync.Handler(&response, static_cast<int32_t>(code), std::nullopt);
    } else {
      sync.Handler(nullptr, std::nullopt, static_cast<int32_t>(rc));
    }
    if (sync.Ev.wait_for(static_cast<int64_t>(timeout) * 1000)) {
      result = sync.Body;
      status = sync.Status;
    }
  });
  return result;
}

}  // namespace qelt
