// A stand-in for ffplay: notes its arguments and folder in args.log beside itself, prints
// ffplay's duration line and two status lines ended by a carriage return alone (positions
// 41.20 and 41.50 of 100 seconds), then waits to be stopped. No sound, no display.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "support/temp_tree.h"

namespace qelt::testing {

inline constexpr const char* kFfplayStandIn =
    "#!/bin/sh\n"
    "log=\"$(dirname \"$0\")/args.log\"\n"
    "for a in \"$@\"; do printf 'arg[%s]\\n' \"$a\"; done > \"$log.part\"\n"
    "printf 'pwd[%s]\\n' \"$(pwd)\" >> \"$log.part\"\n"
    "mv \"$log.part\" \"$log\"\n"
    "printf '  Duration: 00:01:40.00, start: 0.000000, bitrate: 1411 kb/s\\n' >&2\n"
    "printf '  41.20 M-A: 0.000 fd=   0\\r  41.50 M-A: 0.000 fd=   0\\r' >&2\n"
    "exec sleep 30\n";

// Writes the stand-in as folder + "ffplay" (folder ends in "/").
inline void write_ffplay_stand_in(const std::string& folder) {
  write_file(folder + "ffplay", kFfplayStandIn);
  ::chmod((folder + "ffplay").c_str(), 0755);
}

// What args.log holds after a run with these words from that folder.
inline std::string stand_in_log(const std::vector<ByteString>& args, const std::string& folder) {
  std::string s;
  for (const ByteString& a : args) s += "arg[" + a.str() + "]\n";
  return s + "pwd[" + folder.substr(0, folder.size() - 1) + "]\n";
}

}  // namespace qelt::testing
