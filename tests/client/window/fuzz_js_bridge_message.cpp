// The page's bridge messages on arbitrary bytes: the field cutting and decoding (not the
// commands). No crash, no read past the message; a message runs only with the marker and
// a number above 0; the number and the integer read back the same from a message rebuilt
// out of them; the local-GET check never lets a user part, another host or a control
// byte through.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/window/zuv_main_mac.h"
#include "foundation/text/ex_funcs_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  qelt::TJsBridgeMessage m;
  const bool runs = qelt::parse_js_bridge_message(qelt::ByteString(in), m);
  const bool marked = in.size() >= 4 && qelt::same_text(in.substr(0, 4), "AAA:");
  if (runs && (!marked || m.cmd <= 0)) std::abort();
  if (runs) {
    qelt::TJsBridgeMessage again;
    const std::string rebuilt = "AAA:|" + std::to_string(m.cmd) + "|" + std::to_string(m.p1);
    if (!qelt::parse_js_bridge_message(qelt::ByteString(rebuilt), again)) std::abort();
    if (again.cmd != m.cmd || again.p1 != m.p1 || !again.p2.empty() || !again.p3.empty()) std::abort();
  }

  if (qelt::is_local_get_url(in)) {
    const std::string_view authority = in.substr(7, in.find('/', 7) == std::string_view::npos ? std::string_view::npos
                                                                                               : in.find('/', 7) - 7);
    if (authority.substr(0, 10) != "127.0.0.1:" || authority.find('@') != std::string_view::npos) std::abort();
    for (const char c : in) {
      if (static_cast<uint8_t>(c) < 33) std::abort();
    }
  }
  return 0;
}
