// Ini text from outside on arbitrary bytes: no crash, no read past the text; the text
// written back reads the same sections, keys and values; setting a key makes it read back
// the value set and leaves every other section as it was.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/text/ex_funcs_ini.h"

namespace {

// A name of one to eight characters from [a-z0-9] taken from the input's first bytes.
std::string take_name(std::string_view& in) {
  std::string name;
  size_t n = in.empty() ? 1 : 1 + static_cast<unsigned char>(in.front()) % 8;
  if (!in.empty()) in.remove_prefix(1);
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = in.empty() ? 0 : static_cast<unsigned char>(in.front());
    if (!in.empty()) in.remove_prefix(1);
    name.push_back("abcdefghijklmnopqrstuvwxyz0123456789"[c % 36]);
  }
  return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string section = take_name(in);
  const std::string key = take_name(in);
  const std::string other = take_name(in);
  const std::string value = "v" + take_name(in);

  qelt::TIni_Text ini(in);
  qelt::TIni_Text again(ini.Text().view());
  for (const std::string& s : {section, other}) {
    if (again.ReadSection(s) != ini.ReadSection(s)) std::abort();
  }

  const auto other_before = ini.ReadSection(other);
  ini.WriteString(section, key, value);
  qelt::ByteString got;
  if (!ini.Find(section, key, got) || got != value) std::abort();
  if (other != section && ini.ReadSection(other) != other_before) std::abort();
  qelt::TIni_Text reloaded(ini.Text().view());
  if (!reloaded.Find(section, key, got) || got != value) std::abort();
  return 0;
}
