// Server-side helpers shared by the server frameworks.
#pragma once

#include <cstdint>

namespace qelt {

// A free TCP port for a server configured with port 0: the first port from a random start
// in 10000..50000 up to 65000 that one TCP socket binds on 0.0.0.0; the start port itself
// when none binds or no socket can be made.
int32_t get_free_tcp_port();

}  // namespace qelt
