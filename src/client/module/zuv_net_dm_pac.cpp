// The proxy auto-configuration script the local web server gives for "/@proxy-pac...",
// and the proxy address it names: the local proxy service's port, followed through the
// overlay client's "start_ens" and "stop_ens" commands.
#include <string>
#include <string_view>

#include "client/module/zuv_client_constants.h"
#include "client/module/zuv_net_dm.h"
#include "foundation/json/ex_funcs_json.h"
#include "foundation/text/ex_funcs_text.h"

namespace qelt {

namespace {

// Loopback hosts return DIRECT before the inserted body runs, so no mode can send them to the
// proxy. The body has to end in a return of its own, since nothing follows it.
constexpr std::string_view kPacTemplate =
    "function FindProxyForURL(url, host) { if (shExpMatch(host, \"localhost\") || shExpMatch(host, "
    "\"127.0.0.1\")) {return \"DIRECT\";}  /*$NEXT$*/  }";
// A JavaScript comment, so the template stays valid script even with the marker left in place.
constexpr std::string_view kPacMarker = "/*$NEXT$*/";

bool ends_with_text(std::string_view s, std::string_view suffix) noexcept {
  // The length test comes first because the unsigned subtraction would wrap for a shorter s.
  return s.size() >= suffix.size() && same_text(s.substr(s.size() - suffix.size()), suffix);
}

// The body for the mode; patterns are the first `count` service host groups.
std::string service_hosts_body(const std::string& domain, const std::string& proxy, int count) {
  static constexpr const char* kGroups[] = {"*.d.", "*.dev.", "*.pub.", "*.app."};
  std::string b = " if (";
  // Each later pass closes the call before it, and the text after the loop closes the last one.
  // With count 2 and domain "example.com" the condition reads shExpMatch(host, "*.d.example.com")
  // || shExpMatch(host, "*.dev.example.com"). count must stay within 1 to 4: 0 gives a broken
  // condition, and 5 reads past kGroups.
  for (int i = 0; i < count; ++i) {
    b += i == 0 ? "shExpMatch(host, \"" : ") || shExpMatch(host, \"";
    b += kGroups[i];
    b += domain;
    b += "\"";
  }
  b += ") ) { return \"SOCKS5 ";
  b += proxy;
  b += "\"; } return \"DIRECT\"; ";
  return b;
}

}  // namespace

// The ending of the path alone picks the mode; an unknown ending yields a script that sends every
// host direct.
ByteString TIYM_NET_DM::build_proxy_pac(const ByteString& path, const ByteString& querys) {
  (void)querys;
  const std::string_view p = path.view();
  std::string body;
  if (ends_with_text(p, "-a")) {
    body = service_hosts_body(service_domain(config_string()).str(), get_pac_proxy_base().str(), 4);
  } else if (ends_with_text(p, "-b")) {
    body = " return \"SOCKS5 " + get_pac_proxy_base().str() + "\"; ";
  } else if (ends_with_text(p, "-m1") || ends_with_text(p, "-m2")) {
    body = service_hosts_body(service_domain(config_string()).str(), get_pac_proxy_base().str(), 2);
  } else {
    body = " return \"DIRECT\"; ";
  }
  return replace_text(ByteString(kPacTemplate), kPacMarker, body, false);
}

void TIYM_NET_DM::note_vorn_cmd_answer(const ByteString& cmd, const ByteString& answer) {
  // An answer without "ret" reads as 0, which the branches testing for a negative value do not
  // count as an error.
  const int64_t ret = json_get_int(answer, "ret", 0);
  if (same_text(cmd.view(), "start_ens")) {
    const int64_t port = json_get_int(answer, "listen_port", 0);
    // The port decides success here, not ret: a missing "listen_port" reads as 0 and lands in the
    // error branch, leaving the proxy setting unchanged.
    if (port > 0 && port < 65536) {
      set_pac_proxy_opt(static_cast<int32_t>(port));
      log_event("proxy", "local SOCKS proxy started on 127.0.0.1:" + std::to_string(port));
    } else {
      log_event("error", "local SOCKS proxy did not start (ret " + std::to_string(ret) + ")");
    }
  } else if (same_text(cmd.view(), "stop_ens")) {
    {
      // The inner block releases the lock before the event is logged.
      std::lock_guard<std::mutex> g(fields_m_);
      pac_proxy = {};
    }
    log_event("proxy", "local SOCKS proxy stopped");
  } else if (same_text(cmd.view(), "portmap_update")) {
    log_event(ret < 0 ? "error" : "port-map", "port maps updated (ret " + std::to_string(ret) + ")");
  } else if (same_text(cmd.view(), "portmap_state")) {
    log_event(ret == 1 ? "port-map" : "error", std::string("port map ") + (ret == 1 ? "listens" : "does not listen") +
                                                  " (ret " + std::to_string(ret) + ")");
  } else if (ret < 0) {
    log_event("error", cmd.str() + " answered ret " + std::to_string(ret));
  }
}

}  // namespace qelt
