// rk-http: the mask against what one would pick to hide a stream, OpenSSL's ChaCha20
// through EVP (key and nonce set once, the same buffers enciphered in place), in bytes per
// second; and whole requests, a new connection each, rkhttp_get from a one-thread rk-http
// server in this process against libcurl GETs of the same bodies from nginx (one worker)
// on the same loopback, in requests per second. Each row carries the load average as
// "load1".
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/system/posix_io.h"
#include "http/client/yq_rkhttp_cli_base.h"
#include "http/messages/http_constants.h"
#include "http/messages/yq_rkhttp_common.h"
#include "load_average.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace {

using namespace qelt;

// A repeatable pattern, with each byte reduced modulo 256. The i / 509 term shifts it so that it
// does not simply repeat every 256 bytes: byte 509 is 131 + 3563 + 1 = 3695, stored as 111, where
// the plain step would give 110.
std::string bench_body(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(131 + i * 7 + i / 509);
  return s;
}

void mask_ours(benchmark::State& st) {
  std::string buf = bench_body(static_cast<size_t>(st.range(0)));
  for (auto _ : st) {
    // Masks the same buffer in place on each pass, so each iteration works on the output of the
    // one before and no copy is timed.
    rkhttp_mask(1'234'567, as_writable_bytes(buf));
    benchmark::DoNotOptimize(buf.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
  qelt_bench::set_load1(st);
}

void mask_chacha20(benchmark::State& st) {
  std::string buf = bench_body(static_cast<size_t>(st.range(0)));
  const std::array<uint8_t, 32> key{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                    17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  // EVP_chacha20 takes 16 bytes here: a 32-bit block counter followed by the 96-bit nonce.
  const std::array<uint8_t, 16> iv{};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx || EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv.data()) != 1) {
    // Reached with a null context too, which EVP_CIPHER_CTX_free accepts.
    EVP_CIPHER_CTX_free(ctx);
    return st.SkipWithError("no ChaCha20");
  }
  auto* p = reinterpret_cast<unsigned char*>(buf.data());
  for (auto _ : st) {
    int out = 0;
    // Input and output are the same pointer, which EVP allows for in-place work. The context is
    // not set up again, so the key stream runs on from one iteration to the next and key setup
    // stays out of the measurement.
    EVP_EncryptUpdate(ctx, p, &out, p, static_cast<int>(buf.size()));
    benchmark::DoNotOptimize(out);
  }
  EVP_CIPHER_CTX_free(ctx);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
  qelt_bench::set_load1(st);
}

// A one-thread rk-http server: per connection its hello, the client's hello and request
// read, one RESP_OK with the body (encoded once), close.
class RkhttpBenchServer {
 public:
  explicit RkhttpBenchServer(const std::string& body) {
    TYQ_RKHTTP_Packet p;
    rkhttp_packet_init(p, "RESP_OK", "", body);
    // The same value goes out in the hello that run() sends, so the answer encoded here fits every
    // connection and encoding costs nothing per request.
    p.scramble_value = kServerValue;
    rkhttp_packet_encode(p, answer_);
    sockaddr_in a{};
    fd_ = testing::bind_loopback(SOCK_STREAM, a);
    // On failure port_ stays 0 and no thread starts; get_ours checks for that. The thread is
    // started last, when the answer and the socket it uses are ready.
    if (fd_ < 0 || ::listen(fd_, 128) != 0) return;
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] { run(); });
  }
  ~RkhttpBenchServer() {
    stop_.store(true);
    // Wakes the thread when it is blocked in accept4; the flag alone would not be seen until the
    // next connection. The join comes before the close, so the thread never uses a closed
    // descriptor.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (th_.joinable()) th_.join();
    close_fd(fd_);
  }
  int port() const { return port_; }

 private:
  static constexpr int32_t kServerValue = 1'500'000'001;

  void run() {
    std::array<uint8_t, 16> hello{};
    rkhttp_handshake_encode(TYQ_RKHTTP_Handshank_packet{http_constants().rkhttp_access_code,
                                                        static_cast<uint32_t>(kServerValue)},
                            hello);
    std::string in(65'536, '\0');
    // Connections are handled one after another. The request's content is not looked at: any whole
    // packet gets the same prepared answer.
    while (!stop_.load()) {
      const int c = retry_eintr([&] { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); });
      if (c < 0) break;
      // The server's hello goes out before anything is read, so a client that waits for it before
      // sending its request does not hang.
      write_all(c, hello.data(), hello.size());
      size_t have = 0;
      for (;;) {
        const ssize_t n = read_some(c, in.data() + have, in.size() - have);
        if (n <= 0) break;
        have += static_cast<size_t>(n);
        // TCP may deliver the hello and the request in any pieces. With 10 bytes the loop reads
        // on; with 40, the first 16 are the hello and the other 24 are the start of the packet.
        if (have < 16) continue;
        TYQ_RKHTTP_Handshank_packet h;
        if (rkhttp_handshake_decode(h, as_bytes(in).subspan(0, 16)) != 16) break;
        // The packet's length is worked out with the value from the client's own hello, not with
        // kServerValue. A negative result drops the connection; zero, or a length beyond what has
        // arrived, means reading on.
        const int64_t len = rkhttp_packet_wire_length(static_cast<int32_t>(h.second_value),
                                                      as_bytes(std::string_view(in).substr(16, have - 16)));
        if (len < 0) break;
        if (len > 0 && have >= 16 + static_cast<size_t>(len)) {
          write_all(c, answer_.data(), answer_.size());
          break;
        }
      }
      close_fd(c);
    }
  }

  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

void get_ours(benchmark::State& st) {
  const std::string body = bench_body(static_cast<size_t>(st.range(0)));
  RkhttpBenchServer server(body);
  if (server.port() == 0) return st.SkipWithError("no listening socket");
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  for (auto _ : st) {
    const ByteString got = rkhttp_get(address, "/file");
    // Only the size is compared, which keeps the check cheap inside the timed loop.
    if (got.size() != body.size()) return st.SkipWithError("short answer");
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
  qelt_bench::set_load1(st);
}

// nginx as an unprivileged process on a 127.0.0.1 port with one worker and its files and
// configuration in a temporary folder.
class BenchNginx {
 public:
  explicit BenchNginx(const std::string& body) {
    port_ = testing::free_loopback_port();
    const std::string d = dir_.path();
    testing::write_file(dir_ / "www/file", body);
    // nginx started by root runs its worker as another user, which needs search permission on both
    // folders to reach the file.
    for (const std::string& p : {d, dir_ / "www"}) ::chmod(p.c_str(), 0755);
    ::chmod((dir_ / "www/file").c_str(), 0644);
    // The pid file, log and temporary paths all lie in the folder, so nothing is written to the
    // system's default places. "daemon off" keeps nginx as the child process itself, so that the
    // child object controls it.
    testing::write_file(dir_ / "nginx.conf",
                        "worker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
                            "/error.log;\ndaemon off;\nevents { worker_connections 1024; }\nhttp {\n"
                            " access_log off;\n client_body_temp_path " + d + "/b;\n proxy_temp_path " + d +
                            "/p;\n fastcgi_temp_path " + d + "/f;\n uwsgi_temp_path " + d +
                            "/u;\n scgi_temp_path " + d + "/s;\n server { listen 127.0.0.1:" +
                            std::to_string(port_) + "; root " + d + "/www; }\n}\n");
    child_ = std::make_unique<testing::Child>(
        std::vector<std::string>{"nginx", "-c", dir_ / "nginx.conf", "-p", d}, false);
    // Ready once a connection is accepted. Connecting as a probe does no harm here, since nginx
    // just sees it close.
    ok_ = testing::wait_for(
        [&] {
          const int fd = testing::connect_loopback(port_);
          if (fd < 0) return false;
          close_fd(fd);
          return true;
        },
        std::chrono::seconds(10));
  }
  bool ok() const { return ok_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/file"; }

 private:
  testing::TempDir dir_;
  int port_ = 0;
  bool ok_ = false;
  // Declared after dir_, so it is destroyed first and the server's files are still there while the
  // child is being ended.
  std::unique_ptr<testing::Child> child_;
};

// libcurl may hand over one body in several calls, so the pieces are appended. Returning anything
// other than the number of bytes given would make it abort the transfer.
size_t bench_curl_collect(char* p, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(p, size * n);
  return size * n;
}

void get_curl_nginx(benchmark::State& st) {
  const std::string body = bench_body(static_cast<size_t>(st.range(0)));
  BenchNginx nginx(body);
  if (!nginx.ok()) return st.SkipWithError("nginx did not start");
  CURL* h = curl_easy_init();
  if (!h) return st.SkipWithError("no curl handle");
  std::string got;
  // libcurl keeps its own copy of the URL, so the temporary string may go. The string given as
  // CURLOPT_WRITEDATA is used by pointer and has to outlive the transfers.
  curl_easy_setopt(h, CURLOPT_URL, nginx.url().c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, bench_curl_collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &got);
  // A new connection each, as rkhttp_get makes.
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  // FRESH_CONNECT stops a transfer from taking an open connection, and this closes the connection
  // after use, so none are left in the handle's pool.
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  for (auto _ : st) {
    // Without this the bodies would pile up and the second 1 KiB answer would fail the size check
    // at 2048 bytes. The capacity is kept, so later iterations need not grow the string again.
    got.clear();
    if (curl_easy_perform(h) != CURLE_OK || got.size() != body.size()) {
      curl_easy_cleanup(h);
      return st.SkipWithError("curl failed");
    }
  }
  curl_easy_cleanup(h);
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
  qelt_bench::set_load1(st);
}

}  // namespace

// The mask rows do all their work on the calling thread, so the default processor time fits. The
// request rows below use wall time, because the server's share of the work is done in another
// thread or process.
BENCHMARK(mask_ours)->Name("rkhttp_mask_64k/ours")->Arg(65'536);
BENCHMARK(mask_chacha20)->Name("rkhttp_mask_64k/peer_chacha20")->Arg(65'536);
BENCHMARK(mask_ours)->Name("rkhttp_mask_1m/ours")->Arg(1 << 20);
BENCHMARK(mask_chacha20)->Name("rkhttp_mask_1m/peer_chacha20")->Arg(1 << 20);
BENCHMARK(get_ours)->Name("rkhttp_get_1k/ours")->Arg(1'024)->UseRealTime();
BENCHMARK(get_curl_nginx)->Name("rkhttp_get_1k/peer_curl_nginx")->Arg(1'024)->UseRealTime();
BENCHMARK(get_ours)->Name("rkhttp_get_1m/ours")->Arg(1 << 20)->UseRealTime();
BENCHMARK(get_curl_nginx)->Name("rkhttp_get_1m/peer_curl_nginx")->Arg(1 << 20)->UseRealTime();
