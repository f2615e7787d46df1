// python3-aiohttp (Debian's python3) as a chunked-answer peer on 127.0.0.1.
#pragma once

#include <cstddef>
#include <string>

#include "support/temp_tree.h"

namespace qelt::testing {

// An aiohttp server whose /b?n=N answers N bytes of a fixed pattern, chunked, in writes of
// varying size (aiohttp frames each write as one chunk; N = 0 sends only the last chunk).
inline const char* kAiohttpPeer = R"(
import asyncio
from aiohttp import web
def body(n):
    return bytes(((i * 131 + (i >> 8)) & 0xff) for i in range(n))
async def big(req):
    r = web.StreamResponse()
    r.enable_chunked_encoding()
    await r.prepare(req)
    data, at, k = body(int(req.query.get("n", "0"))), 0, 1
    while at < len(data):
        step = (k * 7919) % 20000 + 1
        k += 1
        await r.write(data[at:at + step])
        at += step
    await r.write_eof()
    return r
async def main():
    app = web.Application()
    app.router.add_get("/b", big)
    runner = web.AppRunner(app)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    print("PORT", site._server.sockets[0].getsockname()[1], flush=True)
    await asyncio.Event().wait()
asyncio.run(main())
)";

inline bool aiohttp_present() {
  return run_command({"/usr/bin/python3", "-c", "import aiohttp"}).exit_code == 0;
}

inline std::string aiohttp_pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + (i >> 8)) & 0xff);
  return s;
}

}  // namespace qelt::testing
