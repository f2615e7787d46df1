// The device's network-interface description sent to the service. On this platform it
// names only the operating system; the address, mask, interface, MAC and Wi-Fi fields stay
// empty.
#pragma once

#include <string_view>

#include "foundation/bytes/byte_string.h"

namespace qelt {

struct TYQ_Net_Interface {
  ByteString os_name;  // "Linux", or "OpenWRT" on a router build
  ByteString ip;
  ByteString mask;
  ByteString if_name;
  ByteString mac;
  ByteString wifi_ssid;
  ByteString wifi_pass;
};

// marker_file: the file whose presence marks an OpenWRT system (tests give their own).
TYQ_Net_Interface yq_net_interface(std::string_view marker_file = "/etc/openwrt_version");

}  // namespace qelt
