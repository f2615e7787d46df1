// Request heads per second: the request parse of the message objects (request line,
// method, target cleaning and decoding, query split, header list, length, keep-alive,
// range) against http-parser collecting the method, the target and every header as
// name/value strings, both reusing their objects from head to head. Two heads: a 400-byte
// browser request and a 2 KiB one carrying cookies.
#include <benchmark/benchmark.h>
#include <http_parser.h>

#include <string>
#include <utility>
#include <vector>

#include "http/messages/yq_http_common.h"
#include "load_average.h"

namespace {

const std::string& browser_head() {
  // Built on first call and kept until exit, because the registrations below take its address
  // during static initialisation, before main runs.
  static const std::string h =
      "GET /app/index.html?lang=en&v=3 HTTP/1.1\r\n"
      "Host: 127.0.0.1:18080\r\n"
      "Connection: keep-alive\r\n"
      "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko)\r\n"
      "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
      "Accept-Encoding: gzip, deflate\r\n"
      "Accept-Language: en-US,en;q=0.9\r\n"
      "Referer: http://127.0.0.1:18080/app/\r\n"
      "Cache-Control: max-age=0\r\n"
      "Upgrade-Insecure-Requests: 1\r\n"
      "\r\n";
  return h;
}

const std::string& cookie_head() {
  static const std::string h = [] {
    std::string s =
        "POST /@func/db/select?tbl=items&limit=50 HTTP/1.1\r\n"
        "Host: 127.0.0.1:18080\r\n"
        "Connection: keep-alive\r\n"
        "Content-Length: 120\r\n"
        "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko)\r\n"
        "Content-Type: application/x-www-form-urlencoded; charset=UTF-8\r\n"
        "Accept: application/json, text/javascript, */*; q=0.01\r\n"
        "Origin: http://127.0.0.1:18080\r\n"
        "Referer: http://127.0.0.1:18080/app/index.html\r\n"
        "Accept-Encoding: gzip, deflate\r\n"
        "Accept-Language: en-US,en;q=0.9\r\n"
        "Range: bytes=0-1023\r\n"
        "Cookie: ";
    // Pads with numbered cookies until the head reaches 2000 bytes. From i = 10 each adds 38
    // bytes, so the loop stops by 2037 at the latest, and the 10-byte ending brings the head to at
    // most 2047.
    for (int i = 0; s.size() < 2000; ++i) {
      s.append("c").append(std::to_string(i)).append("=3f9a1b7c5d2e8f4a6b0c9d1e7f3a5b8c; ");
    }
    // A last cookie without "; " ends the list properly, and the blank line ends the head.
    s += "last=1\r\n\r\n";
    return s;
  }();
  return h;
}

void BM_ours(benchmark::State& st, const std::string* head) {
  // The server hands the parse the head as a byte string it received.
  const qelt::ByteString h(*head);
  qelt::THttp_Request r;
  for (auto _ : st) {
    r.Init_header(h);
    benchmark::DoNotOptimize(r.Document);
    benchmark::DoNotOptimize(r.Content_length);
  }
  st.SetItemsProcessed(st.iterations());
  st.counters["bytes"] = static_cast<double>(head->size());
  qelt_bench::set_load1(st);
}

// What the callbacks gather for one head. in_value says whether the latest callback was for a
// value, which is how a new header is told from more of the same name.
struct PeerHead {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  bool in_value = false;
  bool done = false;
};

int peer_on_url(http_parser* p, const char* at, size_t n) {
  static_cast<PeerHead*>(p->data)->url.append(at, n);
  return 0;
}
// http-parser may deliver a name in pieces. A piece following a value, or the very first one,
// opens a new pair; others extend the last name. So "Ho", "st", a value, then "Accept" gives two
// pairs, not three.
int peer_on_field(http_parser* p, const char* at, size_t n) {
  auto* h = static_cast<PeerHead*>(p->data);
  if (h->in_value || h->headers.empty()) {
    h->headers.emplace_back();
    h->in_value = false;
  }
  h->headers.back().first.append(at, n);
  return 0;
}
int peer_on_value(http_parser* p, const char* at, size_t n) {
  auto* h = static_cast<PeerHead*>(p->data);
  h->in_value = true;
  // back() needs a pair to exist, which holds because the parser reports a header's name before
  // its value.
  h->headers.back().second.append(at, n);
  return 0;
}
int peer_on_headers_complete(http_parser* p) {
  static_cast<PeerHead*>(p->data)->done = true;
  return 1;  // no body: the head is what is measured
}

void BM_peer_http_parser(benchmark::State& st, const std::string* head) {
  // Init nulls every callback, and the parser skips null ones, so just the four set here cost
  // time.
  http_parser_settings settings;
  http_parser_settings_init(&settings);
  settings.on_url = peer_on_url;
  settings.on_header_field = peer_on_field;
  settings.on_header_value = peer_on_value;
  settings.on_headers_complete = peer_on_headers_complete;
  PeerHead h;
  http_parser parser;
  for (auto _ : st) {
    // Clearing keeps the vector's storage but destroys its pairs, so longer header strings are
    // allocated again for each head.
    h.url.clear();
    h.headers.clear();
    h.in_value = false;
    h.done = false;
    // Starts a fresh message each round. The callbacks reach h through data, so it must be set
    // before execute, which runs them all before returning.
    http_parser_init(&parser, HTTP_REQUEST);
    parser.data = &h;
    http_parser_execute(&parser, &settings, head->data(), head->size());
    // done is set once the blank line is reached, so a head rejected midway cannot count as a fast
    // parse.
    if (!h.done) st.SkipWithError("http-parser did not finish the head");
    benchmark::DoNotOptimize(h.headers.data());
    benchmark::DoNotOptimize(parser.content_length);
  }
  st.SetItemsProcessed(st.iterations());
  st.counters["bytes"] = static_cast<double>(head->size());
  qelt_bench::set_load1(st);
}

BENCHMARK_CAPTURE(BM_ours, browser, &browser_head())->Name("http_head_400B/ours");
BENCHMARK_CAPTURE(BM_peer_http_parser, browser, &browser_head())->Name("http_head_400B/peer_http_parser");
BENCHMARK_CAPTURE(BM_ours, cookies, &cookie_head())->Name("http_head_2KiB_cookies/ours");
BENCHMARK_CAPTURE(BM_peer_http_parser, cookies, &cookie_head())->Name("http_head_2KiB_cookies/peer_http_parser");

}  // namespace
