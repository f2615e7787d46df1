// Any text as a saved login handed back by the page, as it is and as "KTW:" + the hex of
// the bytes: nothing opens that this installation did not seal. And any printable user,
// password and mode sealed here open to exactly themselves.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "client/module/zuv_net_dm_login.h"
#include "foundation/bytes/byte_string.h"

namespace {

constexpr const char* kFuzzLoginClient = "a1b2c3d4e5f6";
constexpr int64_t kFuzzLoginHour = 490'000;

std::string fuzz_login_hex(const uint8_t* data, size_t size) {
  static const char* d = "0123456789abcdef";
  std::string h = "KTW:";
  for (size_t i = 0; i < size; ++i) {
    h += d[data[i] >> 4];
    h += d[data[i] & 15];
  }
  return h;
}

// Printable ASCII (quotes and backslashes included) from the bytes.
std::string fuzz_login_field(const uint8_t* data, size_t size) {
  std::string s;
  for (size_t i = 0; i < size; ++i) s += static_cast<char>(0x20 + data[i] % 0x5F);
  return s;
}

char fuzz_login_dir[] = "/tmp/qelt-fuzz-login-XXXXXX";

void fuzz_login_cleanup() {
  const std::string qelt = std::string(fuzz_login_dir) + "/qelt";
  ::unlink((qelt + "/saved_login.key").c_str());
  ::rmdir(qelt.c_str());
  ::rmdir(fuzz_login_dir);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The key lives in a folder of the run's own.
  if (::mkdtemp(fuzz_login_dir) == nullptr) std::abort();
  std::atexit(fuzz_login_cleanup);
  ::setenv("XDG_CONFIG_HOME", fuzz_login_dir, 1);
  if (qelt::seal_saved_login("u", "p", "zvlogin", kFuzzLoginClient, kFuzzLoginHour).empty()) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qelt;
  ByteString m, u, p;
  const ByteString raw(std::string(reinterpret_cast<const char*>(data), size));
  if (open_saved_login(raw, kFuzzLoginClient, kFuzzLoginHour, m, u, p)) std::abort();
  if (open_saved_login(ByteString(fuzz_login_hex(data, size)), kFuzzLoginClient, kFuzzLoginHour, m, u, p)) std::abort();

  if (size < 3) return 0;
  const size_t a = 1 + data[0] % (size - 1);
  const size_t b = a + (size - a) / 2;
  const std::string user = fuzz_login_field(data + 1, a - 1);
  const std::string pass = fuzz_login_field(data + a, b - a);
  const std::string mode = fuzz_login_field(data + b, size - b);
  const ByteString sealed = seal_saved_login(ByteString(user), ByteString(pass), ByteString(mode), kFuzzLoginClient,
                                             kFuzzLoginHour);
  if (!open_saved_login(sealed, kFuzzLoginClient, kFuzzLoginHour + 400, m, u, p)) std::abort();
  if (u.str() != user || p.str() != pass || m.str() != mode) std::abort();
  return 0;
}
