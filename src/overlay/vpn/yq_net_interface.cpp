/*
 * Tells OpenWRT from other Linux systems by whether stat finds the marker file, and fills in that
 * name alone.
 */
#include "overlay/vpn/yq_net_interface.h"

#include <sys/stat.h>

#include <string>

namespace qelt {

TYQ_Net_Interface yq_net_interface(std::string_view marker_file) {
  TYQ_Net_Interface r;
  struct stat st {};
  const std::string path(marker_file);
  r.os_name = ByteString(::stat(path.c_str(), &st) == 0 ? "OpenWRT" : "Linux");
  return r;
}

}  // namespace qelt
