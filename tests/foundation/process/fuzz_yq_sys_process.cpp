// Bytes from another process: the command frames a parent writes to the child side, and
// command lines split into argument words.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/process/ex_funcs_process.h"
#include "foundation/process/yq_sys_process_child.h"
#include "foundation/process/yq_sys_process_runner.h"

namespace {

class Frames : public qelt::TYQ_Child_proc_String_Command {
 public:
  Frames() : TYQ_Child_proc_String_Command(false) {}
  void feed(const uint8_t* d, size_t n) { on_parent_data(d, static_cast<int32_t>(n)); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = (qelt::process_startup(), true);
  (void)started;
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t words = 0;
  for (const auto& w : qelt::split_command_line(text)) words += w.size();
  if (words > size) __builtin_trap();  // words are parts of the line

  static int nul = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  Frames f;
  f.Input_FD = nul;
  f.on_parent_command_out = [&](qelt::TYQ_Child_process_App*, const qelt::ByteString& c, const qelt::ByteString& p) {
    if (c.size() + p.size() > size) __builtin_trap();
  };
  f.SetActive(true);
  // Fed in two pieces, as a pipe may cut it anywhere.
  size_t half = size / 2;
  f.feed(data, half);
  f.feed(data + half, size - half);
  f.SetActive(false);
  return 0;
}
