// Small shared value classes: the last few values seen with their times, and a value that
// reads as empty once its lifetime has passed.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "foundation/bytes/byte_string.h"

namespace qelt {

// The last few 32-bit values with the time each was last set, newest first.
class TYQ_Last_3_value {
 public:
  struct Entry {
    uint32_t V = 0;
    int64_t at_last = 0;
  };

  // len entries, all 0 at time 0; a table needs at least one entry, so len below 1 gives 1.
  explicit TYQ_Last_3_value(int32_t len = 3);

  // True, with the entry's time in at_time, when an entry holds V (first match from the
  // newest); false, at_time untouched, otherwise. 0 is an ordinary value.
  bool is_last_value(uint32_t V, int64_t& at_time) const noexcept;
  // An entry holding V gets the new time and nothing moves; otherwise every entry moves
  // one place towards the end (the last one is dropped) and (V, Now) becomes the first.
  void set_last_value(uint32_t V, int64_t Now) noexcept;

  const std::vector<Entry>& vals() const noexcept { return vals_; }

 private:
  std::vector<Entry> vals_;
};

// A value embedded in its owner that reads as empty once its lifetime in milliseconds has
// passed (0: it never expires). Times come from now_msec. No lock of its own.
struct TTimeout_Value {
  using Value = std::variant<std::monostate, int64_t, bool, ByteString>;

  Value value;
  int64_t expire_at = 0;
  int64_t at_last_set = 0;
  int32_t timeout_msec = 0;

  // Sets the lifetime; a value already set keeps its expiry.
  void SetTimeout(int32_t msec) noexcept { timeout_msec = msec; }
  void SetValue(Value v);
  void SetAsInteger(int32_t v) { SetValue(Value(static_cast<int64_t>(v))); }
  // Empty when the lifetime is not 0 and now is at or past the expiry.
  Value GetValue() const;
  // False under the same expiry condition; otherwise the held value as a bool: a bool as
  // it is, an integer when not 0, a text when it is "true" (any case) or a non-zero number.
  bool GetAsBoolean() const noexcept;

 private:
  bool expired() const noexcept;
};

}  // namespace qelt
