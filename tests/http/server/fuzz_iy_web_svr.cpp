// The route policy's head rewriting over arbitrary far-side bytes: the first byte picks
// how they are cut into reads. Checks that whatever goes on to the browser is either
// nothing or begins with an HTTP status line followed by the policy line, and that the
// far side's bytes after the head reach it unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "http/server/iy_web_svr.h"

namespace qelt {
namespace fuzz_iy_web_svr {

class FuzzFarSide : public IHttp_Uplink_Proxy {
 public:
  FuzzFarSide(const uint8_t* data, size_t size, size_t piece) : data_(data), size_(size), piece_(piece) {}
  int32_t Response_Code() override { return 200; }
  int32_t Poll() override { return at_ < size_ ? static_cast<int32_t>(std::min(piece_, size_ - at_)) : -1; }
  ByteString Response_Text() override { return ByteString(); }
  int32_t Read_Data(int64_t, void* buffer, int32_t length) override {
    const size_t n = std::min({piece_, size_ - at_, static_cast<size_t>(length)});
    std::memcpy(buffer, data_ + at_, n);
    at_ += n;
    return static_cast<int32_t>(n);
  }
  int32_t Write_Data(const void*, int32_t length) override { return length; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t piece_;
  size_t at_ = 0;
};

}  // namespace fuzz_iy_web_svr
}  // namespace qelt

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] * 53u;
  ++data;
  --size;
  qelt::TIYM_Route_Uplink up(std::make_shared<qelt::fuzz_iy_web_svr::FuzzFarSide>(data, size, piece));
  std::string out;
  char buf[1000];
  for (size_t rounds = 0; rounds < 4 * size + 8; ++rounds) {
    if (up.Poll() < 0) break;
    int32_t got;
    while ((got = up.Read_Data(0, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(got));
  }
  if (out.empty()) return 0;
  const size_t lf = out.find('\n');
  if (out.compare(0, 5, "HTTP/") != 0 || lf == std::string::npos) std::abort();
  const std::string line = std::string("Content-Security-Policy: ") + qelt::kRouteAnswerPolicy + "\r\n";
  if (out.compare(lf + 1, line.size(), line) != 0) std::abort();
  // After the inserted line, the far side's bytes from its final status line's end on.
  const std::string rest = out.substr(lf + 1 + line.size());
  const std::string_view far(reinterpret_cast<const char*>(data), size);
  if (rest.size() > far.size() || far.substr(far.size() - rest.size()) != rest) std::abort();
  return 0;
}
