// The TLS provider of the HTTP clients: one install call, made by the program's start-up,
// hands the socket layer's session creator to every client of this layer (the polled
// client, the thin clients, the pool's workers). Sessions check the server's certificate
// against the system trust store and its name against the URL's host, and send that host
// as SNI, unless a client turns verification off.
#pragma once

namespace qelt {

// Installs the creator (TYQ_SSL_Handler::CreateSSLHandler of any TLS version); calling it
// again changes nothing.
void install_ssl_handler_provider();

}  // namespace qelt
