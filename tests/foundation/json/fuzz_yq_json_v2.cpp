// The JSON reader on arbitrary bytes, read both as code page 936 and as UTF-8, with a
// round-trip oracle: a tree that was read writes text that reads back into a tree that
// writes the same bytes (compact and formatted), its copy writes them too, and the
// counting writer agrees with the length. And a second oracle: the reader's fast path
// agrees with the general reader, which alone reads text that starts with a comment, on
// the text and on every number, bit for bit.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/json/yq_json_v2.h"

namespace {

using qelt::ByteString;
using qelt::TJsonObject;
using qelt::TJsonPtr;

void json_check(bool ok) {
  if (!ok) std::abort();
}

// Scalars at the top level need a byte after them to be complete.
ByteString readable(const TJsonPtr& n, const ByteString& text) {
  if (n->IsType(qelt::json_type_object) || n->IsType(qelt::json_type_array)) return text;
  return ByteString(text.str() + " ", text.code_page());
}

void round_trip(const std::string& input, uint16_t cp) {
  TJsonPtr a = TJsonObject::Parse(ByteString(input, cp));
  if (!a) return;
  const bool utf8 = cp == qelt::CP_UTF8;
  a->is_utf8 = utf8;
  for (bool format : {false, true}) {
    const ByteString w1 = qelt::json(a).asJson(format);
    json_check(qelt::json(a).CalcSize(format) == w1.len());
    TJsonPtr b = TJsonObject::Parse(readable(a, ByteString(w1.str(), cp)));
    json_check(b != nullptr);
    b->is_utf8 = utf8;
    json_check(qelt::json(b).asJson(format) == w1);
    TJsonPtr c = qelt::json(a).Clone();
    if (c) {
      c->is_utf8 = utf8;
      json_check(qelt::json(c).asJson(format) == w1);
    }
  }
}

// The numbers of two trees of the same shape are the same, bit for bit (their text shows
// doubles to six decimals only).
bool same_numbers(qelt::TJsonRef a, qelt::TJsonRef b) {
  if (a.JsonType() != b.JsonType()) return false;
  switch (a.JsonType()) {
    case qelt::json_type_double: {
      const double x = a.AsDouble(), y = b.AsDouble();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case qelt::json_type_int: return a.AsInteger() == b.AsInteger();
    case qelt::json_type_array:
      if (a.ArrayLength() != b.ArrayLength()) return false;
      for (int32_t i = 0; i < a.ArrayLength(); ++i)
        if (!same_numbers(a.GetArray_Item(i), b.GetArray_Item(i))) return false;
      return true;
    case qelt::json_type_object:
      if (a.KeyCount() != b.KeyCount()) return false;
      for (int32_t i = 0; i < a.KeyCount(); ++i) {
        const ByteString key = a.KeyOf(i);
        if (!same_numbers(a.GetObject(key), b.GetObject(key))) return false;
      }
      return true;
    default: return true;
  }
}

// The same text behind a leading comment goes to the general reader: the same outcome,
// the same tree, the offset 4 further.
void fast_agrees_with_general(const std::string& input, uint16_t cp) {
  if (input.size() >= 3 && input.compare(0, 3, "\xEF\xBB\xBF") == 0) return;  // the mark must lead
  const qelt::TJsonParseResult a = TJsonObject::ParseChecked(ByteString(input, cp));
  const qelt::TJsonParseResult b = TJsonObject::ParseChecked(ByteString("/**/" + input, cp));
  if (a.is_empty) return;
  json_check(a.err == b.err);
  json_check(a.offset + 4 == b.offset);
  json_check(a.is_null == b.is_null);
  json_check((a.node == nullptr) == (b.node == nullptr));
  if (a.node) {
    json_check(qelt::json(a.node).asJson(true) == qelt::json(b.node).asJson(true));
    json_check(a.node->JsonType() == b.node->JsonType());
    json_check(same_numbers(qelt::json(a.node), qelt::json(b.node)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  round_trip(input, qelt::CP_GBK);
  round_trip(input, qelt::CP_UTF8);
  fast_agrees_with_general(input, qelt::CP_GBK);
  fast_agrees_with_general(input, qelt::CP_UTF8);
  qelt::TJsonParseResult r = TJsonObject::ParseChecked(ByteString(input));
  json_check(r.offset >= 0 && static_cast<size_t>(r.offset) <= size);
  json_check(r.ok() == (r.node != nullptr || r.is_null || r.is_empty));
  return 0;
}
