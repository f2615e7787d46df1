// Real peers for socket tests and benchmarks: a test PKI made by the openssl tool,
// `openssl s_server` and a socat echo server, each on a free loopback port.
// No test framework here, so benchmarks use it too.
#pragma once

#include <poll.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/system/posix_io.h"
#include "support/temp_tree.h"

namespace qelt::testing {

inline bool tool_available(const std::vector<std::string>& probe) {
  return run_command(probe).exit_code == 0;
}

// Makes in dir: a test CA (ca.pem, ca.key), a server certificate it signed for "localhost"
// (srv.pem, srv.key) and a self-signed one for the same name (self.pem, self.key). "" on
// success, otherwise what the failing openssl call printed.
inline std::string make_test_pki(const TempDir& dir) {
  auto run = [](std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    auto r = run_command(args);
    return r.exit_code == 0 ? std::string() : "openssl failed: " + r.output;
  };
  const std::vector<std::string> ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
  auto with_ec = [&](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), ec.begin(), ec.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  std::string e = run(with_ec({"req", "-x509"},
                              {"-keyout", dir / "ca.key", "-out", dir / "ca.pem", "-subj", "/CN=qelt test CA",
                               "-days", "2", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                               "keyUsage=critical,keyCertSign"}));
  if (!e.empty()) return e;
  e = run(with_ec({"req"}, {"-keyout", dir / "srv.key", "-out", dir / "srv.csr", "-subj", "/CN=localhost"}));
  if (!e.empty()) return e;
  write_file(dir / "ext.cnf", "subjectAltName=DNS:localhost\n");
  e = run({"x509", "-req", "-in", dir / "srv.csr", "-CA", dir / "ca.pem", "-CAkey", dir / "ca.key",
           "-CAcreateserial", "-out", dir / "srv.pem", "-days", "2", "-extfile", dir / "ext.cnf"});
  if (!e.empty()) return e;
  return run(with_ec({"req", "-x509"}, {"-keyout", dir / "self.key", "-out", dir / "self.pem", "-subj",
                                        "/CN=localhost", "-days", "2", "-addext",
                                        "subjectAltName=DNS:localhost"}));
}

// Reads the child's output until it has printed marker followed by a port number and a
// line end: that port, or 0 (seen gets what was read).
inline int read_port_after(Child& child, std::string_view marker, std::string* seen = nullptr,
                           std::chrono::seconds limit = std::chrono::seconds(20)) {
  std::string text;
  const auto end = std::chrono::steady_clock::now() + limit;
  int port = 0;
  while (port == 0 && std::chrono::steady_clock::now() < end) {
    pollfd p{child.output_fd(), POLLIN, 0};
    if (poll_retry(&p, 1, 200) <= 0) continue;
    char buf[512];
    ssize_t n = read_some(child.output_fd(), buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    auto at = text.find(marker);
    if (at != std::string::npos && text.find('\n', at) != std::string::npos)
      port = std::atoi(text.c_str() + at + marker.size());
  }
  if (seen) *seen = text;
  return port;
}

// `openssl s_server` on 127.0.0.1 with dir's cert.pem and cert.key, and the extra options
// (for example "-naccept", "1", "-www"). Its port, or 0.
inline int start_s_server(std::unique_ptr<Child>& server, const TempDir& dir, const std::string& cert,
                          const std::vector<std::string>& extra, std::string* seen = nullptr) {
  std::vector<std::string> args{"openssl", "s_server", "-accept", "127.0.0.1:0",
                                "-cert",   dir / (cert + ".pem"), "-key", dir / (cert + ".key")};
  args.insert(args.end(), extra.begin(), extra.end());
  server = std::make_unique<Child>(args);
  if (!server->started()) return 0;
  return read_port_after(*server, "ACCEPT 127.0.0.1:", seen);
}

// socat echoing every connection back (one process per connection). Its port, or 0.
inline int start_socat_echo(std::unique_ptr<Child>& server) {
  server = std::make_unique<Child>(
      std::vector<std::string>{"socat", "-d", "-d", "TCP4-LISTEN:0,bind=127.0.0.1,reuseaddr,fork", "PIPE"});
  if (!server->started()) return 0;
  return read_port_after(*server, "listening on AF=2 127.0.0.1:");
}

}  // namespace qelt::testing
