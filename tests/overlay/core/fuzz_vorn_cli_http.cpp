// Any bytes as a folder listing's answer body. Every file it yields is fetched from the
// remote folder's "/get/" address and saved under the local folder: no saved name climbs
// out of it or is empty, and every url carries its path percent-encoded (no "/" after
// "/get/").
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "overlay/core/vorn_cli_http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const qelt::TVorn_Folder_Download d =
      qelt::TVorn_Folder_Download::Make("http://10.0.0.2:81/get/disk%2Fpics", "/tmp/x/pics/", "", "f");
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (const qelt::TZV_Down_item& it : d.listing_items(body)) {
    const std::string_view url = it.url.view();
    const std::string_view base = "http://10.0.0.2:81/get/";
    if (url.substr(0, base.size()) != base || url.substr(base.size()).find('/') != std::string_view::npos) {
      std::abort();
    }
    const std::string_view save = it.saveTo.view();
    const std::string_view folder = d.saveto.view();
    if (save.substr(0, folder.size()) != folder) std::abort();
    if (!qelt::vorn_down_name_safe(save.substr(folder.size()))) std::abort();
  }
  return 0;
}
