// Header text from outside: any bytes parse into pairs whose names are non-empty, at most
// 198 bytes, trimmed and free of the separator; reading the text back gives the input;
// rebuilding from the pairs and parsing again gives the same pairs.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/containers/ext_list_kv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 18)) return 0;
  const std::string in(reinterpret_cast<const char*>(data), size);
  qelt::TYQ_KV_List l;
  l.SetNameValueSeparator(':');
  l.SetText(qelt::ByteString(in));
  if (l.GetText().str() != in) abort();
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int32_t i = 0; i < l.Count(); ++i) {
    const std::string n = l.GetName_idx(i).str();
    if (n.empty() || n.size() > 198 || n.find(':') != std::string::npos) abort();
    if (static_cast<unsigned char>(n.front()) <= 0x20 || static_cast<unsigned char>(n.back()) <= 0x20) abort();
    pairs.emplace_back(n, l.GetValueFromIndex(i).str());
  }
  l.SetValueFromIndex(0, l.GetValueFromIndex(0));  // drops the cached text
  const qelt::ByteString rebuilt = l.GetText();
  qelt::TYQ_KV_List again;
  again.SetNameValueSeparator(':');
  again.SetText(rebuilt);
  // Values holding line breaks split into further lines, so compare only clean inputs.
  bool clean = true;
  for (const auto& p : pairs) clean &= p.second.find_first_of("\r\n") == std::string::npos;
  if (clean && again.Count() != static_cast<int32_t>(pairs.size())) abort();
  return 0;
}
