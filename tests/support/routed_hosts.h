// Three network namespaces of a test's own: host A (198.18.1.2) and host B (198.18.2.2),
// each on a veth pair ("va", "vb") to the router R (198.18.1.1, 198.18.2.1), which
// forwards between them and holds 198.19.0.1 on its loopback, where a server can listen.
// Making them needs root: why() says what was missing.
#pragma once

#include <string>
#include <vector>

#include "support/netns.h"
#include "support/temp_tree.h"

namespace qelt::testing {

class RoutedHosts {
 public:
  RoutedHosts() {
    for (NetnsThread* t : {&r, &a, &b})
      if (why_.empty()) why_ = t->why();
    if (!why_.empty()) return;
    bool up = true;
    const auto ip = [](const std::vector<std::string>& args) {
      std::vector<std::string> cmd{"ip"};
      cmd.insert(cmd.end(), args.begin(), args.end());
      return run_command(cmd).exit_code == 0;
    };
    const auto link = [&](NetnsThread& host, const char* dev, const char* peer, const std::string& net) {
      host.run([&] {
        up = up && ip({"link", "add", dev, "type", "veth", "peer", "name", peer, "netns", std::to_string(r.tid())}) &&
             ip({"addr", "add", net + ".2/24", "dev", dev}) && ip({"link", "set", dev, "up"}) &&
             ip({"route", "add", "default", "via", net + ".1"});
      });
      r.run([&] { up = up && ip({"addr", "add", net + ".1/24", "dev", peer}) && ip({"link", "set", peer, "up"}); });
    };
    link(a, "va", "ra", "198.18.1");
    link(b, "vb", "rb", "198.18.2");
    r.run([&] {
      up = up && ip({"addr", "add", "198.19.0.1/32", "dev", "lo"}) &&
           run_command({"sysctl", "-qw", "net.ipv4.ip_forward=1"}).exit_code == 0;
    });
    if (!up) why_ = "could not build the routed hosts";
  }
  RoutedHosts(const RoutedHosts&) = delete;
  RoutedHosts& operator=(const RoutedHosts&) = delete;

  const std::string& why() const { return why_; }
  NetnsThread r, a, b;

 private:
  std::string why_;
};

}  // namespace qelt::testing
