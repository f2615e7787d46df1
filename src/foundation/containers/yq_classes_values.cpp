/*
 * Keeps a short table of recent values with their times, and hides a held value once its expiry is
 * reached. Expiry is checked on each read against the time stored by SetValue, so no timer is
 * involved.
 */
#include "foundation/containers/yq_classes_values.h"

#include <algorithm>

#include "foundation/system/ex_funcs_time.h"
#include "foundation/text/ex_funcs_num.h"
#include "foundation/text/ex_funcs_text.h"

namespace qelt {

TYQ_Last_3_value::TYQ_Last_3_value(int32_t len) : vals_(static_cast<size_t>(std::max<int32_t>(len, 1))) {}

bool TYQ_Last_3_value::is_last_value(uint32_t V, int64_t& at_time) const noexcept {
  for (const Entry& e : vals_) {
    if (e.V == V) {
      at_time = e.at_last;
      return true;
    }
  }
  return false;
}

void TYQ_Last_3_value::set_last_value(uint32_t V, int64_t Now) noexcept {
  for (Entry& e : vals_) {
    if (e.V == V) {
      e.at_last = Now;
      return;
    }
  }
  // Shifts from the end so each entry is copied before it is overwritten: 5, 7, 9 becomes 4, 5, 7
  // when 4 arrives.
  for (size_t i = vals_.size() - 1; i > 0; --i) vals_[i] = vals_[i - 1];
  vals_[0] = Entry{V, Now};
}

void TTimeout_Value::SetValue(Value v) {
  value = std::move(v);
  // With a lifetime of 0 both times keep their old contents, so SetTimeout belongs before
  // SetValue.
  if (timeout_msec > 0) {
    const int64_t now = now_msec();
    expire_at = now + timeout_msec;
    at_last_set = now;
  }
}

bool TTimeout_Value::expired() const noexcept { return timeout_msec != 0 && now_msec() >= expire_at; }

TTimeout_Value::Value TTimeout_Value::GetValue() const {
  // The stored value isn't erased, only withheld.
  if (expired()) return Value();
  return value;
}

bool TTimeout_Value::GetAsBoolean() const noexcept {
  if (expired()) return false;
  if (const bool* b = std::get_if<bool>(&value)) return *b;
  if (const int64_t* i = std::get_if<int64_t>(&value)) return *i != 0;
  if (const ByteString* s = std::get_if<ByteString>(&value)) {
    return same_text(*s, "true") || text_to_int_fast(*s) != 0;
  }
  return false;
}

}  // namespace qelt
