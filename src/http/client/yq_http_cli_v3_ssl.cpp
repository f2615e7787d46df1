/*
 * Registers a captureless callback that builds a TLS handler when called, passing host and verify
 * flag through unchanged.
 */
#include "http/client/yq_http_cli_v3_ssl.h"

#include "http/client/yq_http_cli_v3.h"
#include "net/sockets/yq_openssl_socket.h"

namespace qelt {

void install_ssl_handler_provider() {
  set_ssl_handler_creator([](std::string_view host, bool verify) {
    return TYQ_SSL_Handler::CreateSSLHandler(TSSLType::stAny, host, verify);
  });
}

}  // namespace qelt
