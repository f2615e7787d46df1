// A peer process of another user: the test's command run as nobody (65534) through
// setpriv, for rules about who owns the other end of a socket. Only a test running as
// root can switch; the others say why they skip.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/temp_tree.h"

namespace qelt::testing {

inline constexpr uid_t kOtherUid = 65534;

// cmd as nobody (groups cleared).
inline std::vector<std::string> as_other_user(const std::vector<std::string>& cmd) {
  std::vector<std::string> out = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  out.insert(out.end(), cmd.begin(), cmd.end());
  return out;
}

// Empty when this test can start a process as nobody; else the reason it cannot.
inline std::string other_user_unavailable() {
  if (::geteuid() != 0) return "switching users needs root";
  if (!program_on_path("setpriv")) return "setpriv is not installed";
  if (run_command(as_other_user({"/usr/bin/true"})).exit_code != 0) return "setpriv cannot switch to uid 65534 here";
  return "";
}

// A TCP client in Python: connects to 127.0.0.1:<port>, sends <request>, reads until the
// end and prints "EOF <n>" or "RESET <n>" (n: the bytes received) on its first line, then
// the bytes received.
inline std::vector<std::string> python_tcp_client(int port, const std::string& request) {
  static const char* const kScript =
      "import socket, sys\n"
      "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
      "s.sendall(sys.argv[2].encode('latin-1'))\n"
      "out = b''\n"
      "end = 'EOF'\n"
      "try:\n"
      "    while True:\n"
      "        b = s.recv(65536)\n"
      "        if not b:\n"
      "            break\n"
      "        out += b\n"
      "except ConnectionResetError:\n"
      "    end = 'RESET'\n"
      "sys.stdout.write('%s %d\\n' % (end, len(out)))\n"
      "sys.stdout.write(out.decode('latin-1'))\n";
  return {"/usr/bin/python3", "-c", kScript, std::to_string(port), request};
}

}  // namespace qelt::testing
