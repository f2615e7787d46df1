#include "http/client/yq_rkhttp_cli_base.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/system/ex_funcs_time.h"
#include "foundation/text/ex_funcs_num.h"
#include "http/messages/http_constants.h"
#include "http/messages/yq_rkhttp_common.h"
#include "net/sockets/yq_cli_socket_sync.h"

namespace qelt {

namespace {

constexpr int32_t kRkhttpClientValueLow = 1'112'211;
constexpr int32_t kRkhttpClientValueHigh = 1'879'048'191;

bool rkhttp_whole_number(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

int32_t rkhttp_wait_step(int64_t deadline, int32_t step) {
  const int64_t left = deadline - tick_msec();
  return static_cast<int32_t>(std::clamp<int64_t>(left, 0, step));
}

// Writes all of data; false when a write sends nothing.
bool rkhttp_write_all(TYQ_Sync_TCP_Socket& sock, std::string_view data) {
  while (!data.empty()) {
    const int32_t n = sock.WriteData(data.data(), static_cast<int32_t>(data.size()));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The answer bytes not taken yet. The socket reads straight into its free tail, so a byte
// is copied once on its way from the socket to the packet. It grows by doubling and moves
// what is left to the front only when the front half is spent.
class RkhttpAnswerBuffer {
 public:
  // Room for n more bytes at tail().
  void reserve_tail(size_t n) {
    if (cap_ - end_ >= n) return;
    if (begin_ > 0 && begin_ >= cap_ / 2 && cap_ - (end_ - begin_) >= n) {
      std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      return;
    }
    const size_t cap = std::max(cap_ * 2, (end_ - begin_) + n);
    std::unique_ptr<char[]> d(new char[cap]);
    if (end_ > begin_) std::memcpy(d.get(), data_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    data_ = std::move(d);
    cap_ = cap;
  }
  char* tail() { return data_.get() + end_; }
  void added(size_t n) { end_ += n; }
  ByteSpan front() const { return {reinterpret_cast<const uint8_t*>(data_.get()) + begin_, end_ - begin_}; }
  void take(size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }

 private:
  std::unique_ptr<char[]> data_;
  size_t cap_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// One block of the answer: what is already there is taken without a wait, and only when
// nothing is there does the socket wait (a large answer then costs one call per block, not
// two). Results as WaitData's.
int32_t rkhttp_read_block(TYQ_Sync_TCP_Socket& sock, char* buf, int32_t size, int32_t wait_msec) {
  const int fd = sock.socketHandle();
  if (fd >= 0) {
    const ssize_t n = ::recv(fd, buf, static_cast<size_t>(size), MSG_DONTWAIT);
    if (n > 0) return static_cast<int32_t>(n);
  }
  // Nothing there yet, the peer closed or the socket failed: the wait tells which.
  return sock.WaitData(buf, size, wait_msec);
}

// The server's hello within the limits: true with its 16 bytes in out.
bool rkhttp_read_hello(TYQ_Sync_TCP_Socket& sock, const TRkhttp_Limits& limits,
                       std::array<uint8_t, kRkhttp_Hello_Size>& out) {
  const int64_t deadline = tick_msec() + limits.hello_msec;
  size_t have = 0;
  while (have < out.size()) {
    if (tick_msec() >= deadline) return false;
    // Never more than the hello: the server's next bytes are not ours to take yet.
    const int32_t n = sock.WaitData(out.data() + have, static_cast<int32_t>(out.size() - have),
                                    rkhttp_wait_step(deadline, limits.hello_wait_msec));
    if (n == 0) return false;
    if (n < 0) {
      // A socket error disconnects: every later wait would fail at once.
      if (!sock.Connected()) return false;
      continue;
    }
    have += static_cast<size_t>(n);
  }
  return true;
}

// Takes the complete packets at the front of the buffer. False once the answer has ended.
bool rkhttp_take_answers(RkhttpAnswerBuffer& in, int32_t server_value, const TRkhttp_Limits& limits,
                         ByteString& result, bool& had_data) {
  TYQ_RKHTTP_Packet packet;
  packet.scramble_value = server_value;
  for (;;) {
    const ByteSpan front = in.front();
    if (front.empty()) return true;
    const int64_t len = rkhttp_packet_wire_length(server_value, front);
    if (len < 0) return false;
    if (len == 0) return true;
    if (len - kRkhttp_Head_Size > limits.max_answer) return false;
    if (len > static_cast<int64_t>(front.size())) return true;
    // A code outside the table would leave the last method in place: start clean.
    packet.method = ByteString();
    const int64_t taken = rkhttp_packet_decode(packet, front);
    if (taken <= 0) return false;
    in.take(static_cast<size_t>(taken));
    const std::string_view method = packet.method.view();
    if (method == "RESP_OK") {
      // An empty closing packet after data packets ends the answer without wiping it.
      if (!(had_data && packet.body.empty())) result = std::move(packet.body);
      return false;
    }
    if (method == "RESP_DATA") {
      if (static_cast<int64_t>(result.size() + packet.body.size()) > limits.max_answer) return false;
      result.str().append(packet.body.view());
      had_data = true;
    }
    // "RESP_HEADER" and everything else add nothing.
  }
}

}  // namespace

TRkhttp_Address rkhttp_parse_address(std::string_view address, int32_t default_port) {
  TRkhttp_Address a;
  a.access_code = http_constants().rkhttp_access_code;
  a.port = default_port;
  std::string_view rest = address;
  const size_t at = address.find('@');
  if (at != std::string_view::npos) {
    int64_t code = 0;
    if (rkhttp_whole_number(address.substr(0, at), code) && code >= INT32_MIN && code <= int64_t{UINT32_MAX})
      a.access_code = static_cast<uint32_t>(code);
    rest = address.substr(at + 1);
  }
  const size_t colon = rest.find(':');
  a.host = ByteString(rest.substr(0, colon));
  if (colon != std::string_view::npos) {
    int64_t port = 0;
    if (rkhttp_whole_number(rest.substr(colon + 1), port) && port > 0 && port <= 65'535)
      a.port = static_cast<int32_t>(port);
  }
  return a;
}

int32_t rkhttp_draw_client_value() noexcept {
  const uint64_t span = uint64_t{kRkhttpClientValueHigh} - kRkhttpClientValueLow + 1;
  uint64_t r = 0;
  // Rejecting the top partial range keeps every value equally likely.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % span;
  do {
    rand_bytes(&r, sizeof r);
  } while (r >= limit);
  return static_cast<int32_t>(kRkhttpClientValueLow + static_cast<int64_t>(r % span));
}

ByteString rkhttp_request(const TRkhttp_Limits& limits, std::string_view address, std::string_view method,
                          std::string_view target, std::string_view header, std::string_view body) {
  ByteString result;
  try {
    const TRkhttp_Address a = rkhttp_parse_address(address, limits.default_port);
    TYQ_Sync_TCP_Socket sock;
    if (!sock.Connect(a.host.str() + ":" + std::to_string(a.port), limits.connect_msec)) return result;

    std::array<uint8_t, kRkhttp_Hello_Size> hello_bytes{};
    if (!rkhttp_read_hello(sock, limits, hello_bytes)) return result;
    TYQ_RKHTTP_Handshank_packet server_hello;
    if (rkhttp_handshake_decode(server_hello, hello_bytes) != kRkhttp_Hello_Size) return result;
    if (server_hello.first_value != a.access_code) return result;

    const int32_t server_value = static_cast<int32_t>(server_hello.second_value);
    const int32_t client_value = rkhttp_draw_client_value();
    TYQ_RKHTTP_Handshank_packet our_hello{server_hello.second_value, static_cast<uint32_t>(client_value)};
    std::array<uint8_t, kRkhttp_Hello_Size> our_bytes{};
    rkhttp_handshake_encode(our_hello, our_bytes);

    TYQ_RKHTTP_Packet request;
    rkhttp_packet_init(request, method, target, body);
    request.header = ByteString(header);
    request.scramble_value = client_value;
    std::string out(reinterpret_cast<const char*>(our_bytes.data()), our_bytes.size());
    if (rkhttp_packet_encode(request, out) < 0) return result;
    if (!rkhttp_write_all(sock, out)) return result;
    out = std::string();

    RkhttpAnswerBuffer in;
    bool had_data = false;
    const int64_t deadline = tick_msec() + limits.answer_msec;
    while (tick_msec() < deadline) {
      in.reserve_tail(static_cast<size_t>(limits.read_block));
      const int32_t n = rkhttp_read_block(sock, in.tail(), limits.read_block,
                                          rkhttp_wait_step(deadline, limits.answer_wait_msec));
      if (n == 0) break;
      if (n < 0) {
        if (!sock.Connected()) break;
        continue;
      }
      in.added(static_cast<size_t>(n));
      if (!rkhttp_take_answers(in, server_value, limits, result, had_data)) break;
    }
  } catch (...) {
    // Whatever failed, the caller gets the body gathered so far.
  }
  return result;
}

ByteString rkhttp_request(std::string_view address, std::string_view method, std::string_view target,
                          std::string_view header, std::string_view body) {
  return rkhttp_request(TRkhttp_Limits{}, address, method, target, header, body);
}

ByteString rkhttp_get(std::string_view address, std::string_view target) {
  return rkhttp_request(address, "GET", target, "", "");
}

ByteString rkhttp_post(std::string_view address, std::string_view target, std::string_view body) {
  return rkhttp_request(address, "POST", target, "", body);
}

}  // namespace qelt
