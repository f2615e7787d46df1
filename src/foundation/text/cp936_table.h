// The generated code-page-936 tables (src/foundation/text/cp936_table.cpp, made by
// tools/gen_cp936_table.py).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qelt::cp936 {

inline constexpr int kDbcsLeadFirst = 0x81;  // leads 0x81..0xFE
inline constexpr int kDbcsTrailFirst = 0x40;  // trails 0x40..0xFE (0x7F never maps)
inline constexpr int kDbcsLeads = 126;
inline constexpr int kDbcsTrails = 191;

// The code point of each double-byte pair; 0 where the pair is not a character.
extern const uint16_t kDbcsToUnicode[kDbcsLeads * kDbcsTrails];

// A run of GB18030 four-byte sequences whose linear indexes and BMP code points both
// count up by one.
struct FourByteRange {
  uint32_t index;
  uint32_t code_point;
  uint32_t count;
};
// Sorted by index.
extern const FourByteRange kFourByteRanges[];
extern const size_t kFourByteRangeCount;

}  // namespace qelt::cp936
