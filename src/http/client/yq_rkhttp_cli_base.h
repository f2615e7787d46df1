// The rk-http client: one blocking request over TCP on the caller's thread. Connect, read
// the server's hello and check its access code, answer with our own hello, send one
// request packet masked with our value, and gather the answer packets, masked with the
// server's value, until the answer ends. Only the answer body comes back; every failure
// gives what was gathered so far (empty before the first answer packet), and nothing is
// thrown. Calls share nothing, so any number may run at once on different threads.
#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/bytes/byte_string.h"

namespace qelt {

// An address "[code@]host[:port]" taken apart.
struct TRkhttp_Address {
  // The number before the first "@"; the default access code of http_constants() when there
  // is no "@" or the text there is not a 32-bit number.
  uint32_t access_code = 0;
  // Up to the first ":".
  ByteString host;
  // The number after the first ":" when it is a port (1..65535); the default port otherwise.
  int32_t port = 0;
};

inline constexpr int32_t kRkhttp_Default_Port = 37'005;

TRkhttp_Address rkhttp_parse_address(std::string_view address, int32_t default_port = kRkhttp_Default_Port);

// The waits of one request. The defaults are the protocol's; tests change the default port
// and the answer limit.
struct TRkhttp_Limits {
  int32_t default_port = kRkhttp_Default_Port;
  int32_t connect_msec = 15'000;
  // The server's hello: within hello_msec, each wait at most hello_wait_msec.
  int32_t hello_msec = 5'000;
  int32_t hello_wait_msec = 1'000;
  // The answer: within answer_msec, each wait at most answer_wait_msec for at most
  // read_block bytes.
  int32_t answer_msec = 20'000;
  int32_t answer_wait_msec = 500;
  int32_t read_block = 4'096;
  // A packet announcing a longer body, or answer data gathered past it, ends the request
  // with what was gathered so far: nothing waits for gigabytes a head merely announces.
  int64_t max_answer = int64_t{64} << 20;
};

// address: "[code@]host[:port]"; method: a method name ("GET", "POST", ...); target: the
// request's "_url_"; header: name=value items each followed by "," (may be empty).
ByteString rkhttp_request(std::string_view address, std::string_view method, std::string_view target,
                          std::string_view header, std::string_view body);
ByteString rkhttp_request(const TRkhttp_Limits& limits, std::string_view address, std::string_view method,
                          std::string_view target, std::string_view header, std::string_view body);
// rkhttp_request with "GET", no header text and no body.
ByteString rkhttp_get(std::string_view address, std::string_view target);
// rkhttp_request with "POST" and no header text.
ByteString rkhttp_post(std::string_view address, std::string_view target, std::string_view body);

// The value a client masks its request with: drawn from the cryptographic source,
// 1,112,211 to 1,879,048,191 inclusive.
int32_t rkhttp_draw_client_value() noexcept;

}  // namespace qelt
