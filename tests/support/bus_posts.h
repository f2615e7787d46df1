// The interface commands posted on the default event bus (kind 11, {"dest","cmd","param"}
// with the parameter in Base64), taken off the bus and decoded, as a test's consumer.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "foundation/digest/yq_encoder_base64.h"
#include "foundation/json/ex_funcs_json.h"
#include "foundation/threads/yq_event_bus.h"

namespace qelt::testing {

struct BusPost {
  std::string dest, cmd, param;
  bool operator==(const BusPost&) const = default;
};

inline std::ostream& operator<<(std::ostream& o, const BusPost& p) {
  return o << "{" << p.dest << " / " << p.cmd << " / " << p.param << "}";
}

// Takes every due kind-11 event off the default bus, in order.
inline std::vector<BusPost> take_bus_posts() {
  std::vector<BusPost> out;
  TYQ_Event_bus* bus = default_event_bus();
  for (;;) {
    TYQ_Event_Handle ev = bus->Take(TYQ_Event_Filter{kEvPostedCmd, false});
    if (!ev) break;
    const ByteString json(std::string(reinterpret_cast<const char*>(ev->data), ev->Datalen));
    out.push_back({json_get(json, "dest").str(), json_get(json, "cmd").str(),
                   base64_decode(json_get(json, "param").view()).str()});
  }
  return out;
}

}  // namespace qelt::testing
