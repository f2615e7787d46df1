// A veth pair between two network namespaces of the benchmark's own: "va" with
// 198.18.1.1/24 in the first, "vb" with 198.18.1.2/24 in the second, both up. The kernel
// to kernel path that the card's rows are measured against.
#pragma once

#include <string>

#include "support/netns.h"
#include "support/temp_tree.h"

namespace qelt_bench {

// Empty when the pair is up; otherwise what was missing.
inline std::string make_veth_pair(qelt::testing::NetnsThread& a, qelt::testing::NetnsThread& b) {
  if (!a.why().empty()) return a.why();
  if (!b.why().empty()) return b.why();
  bool ok = false;
  a.run([&] {
    ok = qelt::testing::run_command({"ip", "link", "add", "va", "type", "veth", "peer", "name", "vb", "netns",
                                     std::to_string(b.tid())}).exit_code == 0 &&
         qelt::testing::run_command({"ip", "addr", "add", "198.18.1.1/24", "dev", "va"}).exit_code == 0 &&
         qelt::testing::run_command({"ip", "link", "set", "va", "up"}).exit_code == 0;
  });
  b.run([&] {
    ok = ok && qelt::testing::run_command({"ip", "addr", "add", "198.18.1.2/24", "dev", "vb"}).exit_code == 0 &&
         qelt::testing::run_command({"ip", "link", "set", "vb", "up"}).exit_code == 0;
  });
  return ok ? std::string() : std::string("veth setup failed");
}

}  // namespace qelt_bench
