// The generated Big5 to simplified GB2312 table (src/foundation/text/big5_table.cpp, made by
// tools/gen_big5_table.py).
#pragma once

#include <cstdint>

namespace qelt::big5 {

// Lead 0xA1..0xFE times 157 trail positions (0x40..0x7E, then 0xA1..0xFE).
inline constexpr int kBig5TableSize = 94 * 157;
// GB2312 code, high byte first; 0x2020 (two blanks) where there is none.
extern const uint16_t kBig5ToGb2312[kBig5TableSize];

}  // namespace qelt::big5
