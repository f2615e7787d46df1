#include "net/sockets/yq_openssl_socket.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>

#include "foundation/system/ex_funcs_time.h"
#include "net/sockets/yq_socket_basefunc.h"

namespace qelt {

namespace {

constexpr int32_t kNotConnected = -99;

bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Every type negotiates with the generic client method: the library picks the best
// version both ends speak.
SSL_CTX* new_client_context(bool verify) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return nullptr;
  // A write that waits for send room is retried from the caller's queue, whose bytes may
  // have moved in between (the queue grows or compacts); the content stays the same.
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (verify) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) ERR_clear_error();
  }
  return ctx;
}

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The client contexts that sessions are made from, one per verification setting and trust
// store. Making a context and loading the trust store into it cost far more than a
// session does, and the store's certificates do not change from one connection to the
// next: a context is made on first use and shared by every handler of the same setting.
// Checks that differ per connection (the host name, the address) live in the session.
// The trust store is the one the environment names when the context is made, so a
// context is kept per value of those variables; it is made again once it is a day old, so
// that a long-running client sees an updated system store.
class TSSL_Client_Contexts {
 public:
  static constexpr int64_t kMaxAgeMsec = 24 * 3600 * 1000;

  // A reference of the caller's own (freed with SSL_CTX_free), or null.
  SSL_CTX* get(bool verify) {
    std::string key = verify ? "v" : "n";
    if (verify) {
      // The variables the library's default trust locations follow.
      key += env_text(X509_get_default_cert_file_env());
      key.push_back('\0');
      key += env_text(X509_get_default_cert_dir_env());
    }
    const int64_t now = tick_msec();
    std::lock_guard<std::mutex> g(lock_);
    Entry& e = contexts_[key];
    if (e.ctx && (now - e.made < 0 || now - e.made >= kMaxAgeMsec)) {
      SSL_CTX_free(e.ctx);  // handlers made from it keep their own references
      e.ctx = nullptr;
    }
    if (!e.ctx) {
      e.ctx = new_client_context(verify);
      e.made = now;
      if (!e.ctx) return nullptr;
    }
    SSL_CTX_up_ref(e.ctx);
    return e.ctx;
  }

 private:
  struct Entry {
    SSL_CTX* ctx = nullptr;
    int64_t made = 0;
  };
  std::mutex lock_;
  std::map<std::string, Entry> contexts_;
};

SSL_CTX* shared_client_context(bool verify) {
  // Never destroyed: handlers may outlive static destruction, and the library tears its
  // own state down at exit.
  static TSSL_Client_Contexts* contexts = new TSSL_Client_Contexts;
  return contexts->get(verify);
}

}  // namespace

bool ssl_library_init() {
  // OpenSSL 3 guards its own start and its internal state; this only makes sure it ran.
  static const bool ok = OPENSSL_init_ssl(0, nullptr) == 1;
  return ok;
}

TYQ_SSL_Handler::TYQ_SSL_Handler(TSSLType ssltype, std::string_view host, bool verify)
    : ssl_type_(ssltype), host_(host), verify_(verify) {
  if (!ssl_library_init()) {
    error_code_ = -1;
    return;
  }
  ctx_ = shared_client_context(verify_);
  if (!ctx_) {
    error_code_ = -2;
    return;
  }
  std::lock_guard<std::mutex> g(lock_);
  if (!new_session_locked()) error_code_ = -3;
}

TYQ_SSL_Handler::~TYQ_SSL_Handler() {
  if (ssl_) {
    // Only a session still connected says goodbye on its descriptor; one its socket
    // closed was reset first.
    if (connected_) SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  connected_ = false;
  if (ctx_) SSL_CTX_free(ctx_);
  ERR_clear_error();
}

bool TYQ_SSL_Handler::new_session_locked() {
  ssl_ = SSL_new(ctx_);
  if (!ssl_) return false;
  if (!host_.empty()) {
    if (is_ip_literal(host_)) {
      // Addresses are matched against the certificate's IP entries and never sent as SNI.
      if (verify_) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host_.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_, host_.c_str());
      if (verify_) SSL_set1_host(ssl_, host_.c_str());
    }
  }
  ERR_clear_error();
  return true;
}

std::shared_ptr<ISocket_SSL> TYQ_SSL_Handler::CreateSSLHandler(TSSLType ssltype,
                                                               std::string_view host,
                                                               bool verify) {
  auto h = std::make_shared<TYQ_SSL_Handler>(ssltype, host, verify);
  if (h->error_code() < 0) return nullptr;
  return h;
}

std::shared_ptr<ISocket_SSL> create_default_ssl_handler(std::string_view host, bool verify) {
  return TYQ_SSL_Handler::CreateSSLHandler(TSSLType::stAny, host, verify);
}

int32_t TYQ_SSL_Handler::io_result_locked(int32_t r) {
  last_result_ = r;
  if (r > 0) {
    last_error_ = SSL_ERROR_NONE;
    return r;
  }
  const int saved_errno = errno;
  int e = SSL_get_error(ssl_, r);
  // The peer's close, with close_notify or by ending the connection without it, reads 0
  // as a close: a step that only saw "error" would keep polling a readable socket.
  if (e == SSL_ERROR_ZERO_RETURN ||
      (e == SSL_ERROR_SSL &&
       ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) ||
      (e == SSL_ERROR_SYSCALL && saved_errno == 0)) {
    e = SSL_ERROR_ZERO_RETURN;
    r = 0;
  }
  last_error_ = e;
  last_result_ = r;
  ERR_clear_error();
  errno = saved_errno;
  return r;
}

int32_t TYQ_SSL_Handler::ssl_read(void* buf, int32_t len) {
  std::lock_guard<std::mutex> g(lock_);
  if (!connected_) return kNotConnected;
  ERR_clear_error();
  errno = 0;
  return io_result_locked(SSL_read(ssl_, buf, len < 0 ? 0 : len));
}

int32_t TYQ_SSL_Handler::ssl_write(const void* buf, int32_t len) {
  std::lock_guard<std::mutex> g(lock_);
  if (!connected_) return kNotConnected;
  ERR_clear_error();
  errno = 0;
  return io_result_locked(SSL_write(ssl_, buf, len < 0 ? 0 : len));
}

int32_t TYQ_SSL_Handler::ssl_pending() {
  std::lock_guard<std::mutex> g(lock_);
  if (!connected_) return 0;
  return SSL_pending(ssl_);
}

int32_t TYQ_SSL_Handler::ssl_handshake(int fd) {
  std::lock_guard<std::mutex> g(lock_);
  if (connected_) return 1;
  if (!ssl_) return -3;
  // Checking a name needs a name: a verifying handler without one never connects.
  if (verify_ && host_.empty()) return -3;
  if (ssl_socket_handle_ == 0) {
    if (fd >= 0 && SSL_set_fd(ssl_, fd) > 0) ssl_socket_handle_ = fd + 1;
    ERR_clear_error();
    if (ssl_socket_handle_ == 0) return -3;
  }
  ERR_clear_error();
  errno = 0;
  const int r = SSL_connect(ssl_);
  if (r == 1) {
    connected_ = true;
    return 1;
  }
  const int err = errno;
  const int e = SSL_get_error(ssl_, r);
  ERR_clear_error();
  // Either direction the library waits for is "not yet": a handshake message that did not
  // fit into the socket's send buffer is as normal as an answer that has not arrived.
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return -1;
  if (e == SSL_ERROR_SSL) return -3;
  if (e == SSL_ERROR_SYSCALL && sock_would_block(err)) return -1;
  return -2;
}

void TYQ_SSL_Handler::ssl_reset() {
  std::lock_guard<std::mutex> g(lock_);
  const bool used = connected_ || ssl_socket_handle_ != 0;
  ssl_socket_handle_ = 0;
  last_error_ = 0;
  last_result_ = 1;
  if (!used || !ctx_) return;
  // A session that began a handshake, finished or not, is never reused: the next
  // connection starts from a clean one.
  if (connected_) SSL_shutdown(ssl_);
  connected_ = false;
  SSL_free(ssl_);
  ssl_ = nullptr;
  if (!new_session_locked()) error_code_ = -3;
}

int32_t TYQ_SSL_Handler::ssl_last_error(int32_t code) {
  std::lock_guard<std::mutex> g(lock_);
  if (code > 0) return SSL_ERROR_NONE;
  if (code == last_result_) return last_error_;
  if (!ssl_) return SSL_ERROR_SSL;
  return SSL_get_error(ssl_, code);
}

}  // namespace qelt
