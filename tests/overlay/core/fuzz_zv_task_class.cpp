// Any bytes as a task file of an upload task (what the task folder may hold): loading
// never reads past the record, the parameter text stays within its bound, the list's JSON
// of the task parses, and the task saves back to a record that loads to the same fields.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/json/yq_json_v2.h"
#include "overlay/core/vorn_cli_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65535) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  qelt::TZV_upload_Task t;
  t.set_task_id("fuzz-task");
  t.load_bytes(bytes);
  if (t.raw_params().size() > static_cast<size_t>(qelt::TZV_Task_v3::kParamsMax)) std::abort();
  if (size < static_cast<size_t>(qelt::TZV_Task_v3::kRecordSize) && (t.state() != 0 || !t.raw_params().empty())) {
    std::abort();
  }
  const qelt::ByteString j = t.asJson();
  if (!qelt::TJsonObject::Parse(j)) std::abort();
  (void)t.dest_header();
  (void)t.is_vpath();
  std::array<uint8_t, qelt::TZV_Task_v3::kRecordSize> rec{};
  if (!t.record_bytes(rec)) std::abort();
  qelt::TZV_upload_Task back;
  back.load_bytes(std::string_view(reinterpret_cast<const char*>(rec.data()), rec.size()));
  if (back.raw_params().str() != t.raw_params().str() || back.state() != t.state()) std::abort();
  for (int32_t n = 1; n <= 8; ++n) {
    if (back.T(n) != t.T(n)) std::abort();
  }
  return 0;
}
