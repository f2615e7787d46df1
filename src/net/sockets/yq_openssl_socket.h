// TLS client sessions over a TCP connection our own socket classes have already opened.
// One handler per connection; the TCP client binds it to the connected descriptor, runs
// the handshake step by step on a non-blocking socket, then reads and writes through it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace qelt {

// Reference-counted TLS session interface (held by std::shared_ptr).
class ISocket_SSL {
 public:
  virtual ~ISocket_SSL() = default;
  // Bytes read, as SSL_read gives them; 0 or less: ask ssl_last_error. -99 before the
  // handshake finished. A peer's close (close_notify or the connection ending without it)
  // reads 0 with the error category SSL_ERROR_ZERO_RETURN.
  virtual int32_t ssl_read(void* buf, int32_t len) = 0;
  // Bytes written, as SSL_write gives them; -99 before the handshake finished.
  virtual int32_t ssl_write(const void* buf, int32_t len) = 0;
  // 1 done, -1 try again when the socket is ready, -2 failed, -3 TLS error (a failed
  // certificate or name check included) or descriptor not accepted.
  virtual int32_t ssl_handshake(int fd) = 0;
  // Forgets the descriptor and starts a fresh session for the next connection.
  virtual void ssl_reset() = 0;
  // The library's error category (SSL_get_error) for the given read or write result.
  virtual int32_t ssl_last_error(int32_t code) = 0;
  // Decrypted bytes already held inside the session: readable without waiting on the socket.
  virtual int32_t ssl_pending() = 0;
};

enum class TSSLType { stAny, stSSLv2, stSSLv3, stTLSv1, stTLSv1_1, stTLSv1_2, stTLSv1_3 };

// What a client keeps as its handler creator: the server's host name (checked against its
// certificate and sent as SNI) and whether the peer is verified.
using TFunc_Create_SSL_Socket =
    std::function<std::shared_ptr<ISocket_SSL>(std::string_view host, bool verify)>;
using TFunc_Create_SSL_Socket_STD = std::shared_ptr<ISocket_SSL> (*)(std::string_view host,
                                                                      bool verify);

// Starts the TLS library once per process; true when it is usable.
bool ssl_library_init();

class TYQ_SSL_Handler final : public ISocket_SSL {
 public:
  // Always comes into being; error_code() tells whether it is usable. With verify on, the
  // peer's chain is checked against the system trust store and its name against host.
  // The trust store is loaded once per process (per value of SSL_CERT_FILE and
  // SSL_CERT_DIR, and again once a day), not per handler.
  TYQ_SSL_Handler(TSSLType ssltype, std::string_view host, bool verify = true);
  ~TYQ_SSL_Handler() override;
  TYQ_SSL_Handler(const TYQ_SSL_Handler&) = delete;
  TYQ_SSL_Handler& operator=(const TYQ_SSL_Handler&) = delete;

  // A new usable handler, or none when the library could not make one.
  static std::shared_ptr<ISocket_SSL> CreateSSLHandler(TSSLType ssltype, std::string_view host,
                                                       bool verify = true);

  int32_t ssl_read(void* buf, int32_t len) override;
  int32_t ssl_write(const void* buf, int32_t len) override;
  int32_t ssl_handshake(int fd) override;
  void ssl_reset() override;
  int32_t ssl_last_error(int32_t code) override;
  int32_t ssl_pending() override;

  // 0, or -1 library start failed, -2 no context, -3 no session.
  int32_t error_code() const { return error_code_; }
  TSSLType ssl_type() const { return ssl_type_; }

 private:
  bool new_session_locked();
  int32_t io_result_locked(int32_t r);

  std::mutex lock_;
  SSL_CTX* ctx_ = nullptr;  // the context shared by handlers of this setting (a reference of our own)
  SSL* ssl_ = nullptr;
  TSSLType ssl_type_;
  std::string host_;
  bool verify_;
  int ssl_socket_handle_ = 0;  // the bound descriptor plus 1; 0 = none bound yet
  bool connected_ = false;
  int32_t error_code_ = 0;
  // Category of the last read or write that returned 0 or less, taken right after the
  // call (the library's error queue belongs to the calling thread).
  int32_t last_error_ = 0;
  int32_t last_result_ = 1;
};

// The default creator that HTTP clients register: a handler of the generic TLS type.
std::shared_ptr<ISocket_SSL> create_default_ssl_handler(std::string_view host, bool verify);

}  // namespace qelt
