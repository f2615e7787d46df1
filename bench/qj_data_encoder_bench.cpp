// One 1,300-byte Ethernet frame through the VPN datagram path: building a datagram
// (payload appended, enciphered in place, packed with the masked header) and taking one
// apart (unpacked, deciphered in place), against what one would pick to protect frames,
// OpenSSL's ChaCha20-Poly1305 through EVP (key set once, a fresh nonce and a tag per
// frame), and against a plain copy of the frame. Plus the cipher's own speed test.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "load_average.h"
#include "overlay/vpn/overlay_constants.h"
#include "overlay/vpn/qj_data_encoder.h"
#include "overlay/vpn/tlqn_common.h"

namespace {

using namespace qelt;

constexpr int kFrame = 1300;
// Both directions must use the same value, or the frame check at the end of the receive row fails.
constexpr uint32_t kGroupKey = 0x7E3A19C5u;

// Built once and shared, so every row works on identical bytes.
const std::vector<uint8_t>& frame_bytes() {
  static const std::vector<uint8_t> f = [] {
    std::vector<uint8_t> v(kFrame);
    uint32_t x = 1;
    // A fixed linear generator, so runs are repeatable. Unsigned arithmetic wraps at 32 bits and
    // the top byte is kept: the first step gives 1015568748, whose top byte is 60.
    for (auto& b : v) b = static_cast<uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
    // Written after the fill, which would overwrite them. The offsets count a 14-byte Ethernet
    // header: the protocol is at 14 + 9 = 23, and the source port at 14 + 20 = 34 behind a 20-byte
    // IPv4 header.
    v[12] = 0x08;  // IPv4, TCP, from port 50000: masked whole
    v[13] = 0x00;
    v[23] = 6;
    v[34] = 0xC3;
    v[35] = 0x50;
    return v;
  }();
  return f;
}

// Builds the datagram of one frame into p; returns its length.
size_t build_datagram(TYQ_TLQN_Packet& p, const std::vector<uint8_t>& f) {
  // Callers reuse p, so it is reset before each frame is appended.
  packet_init(p, 2);
  p.msg_type = MSG_TYPE_PACKET;
  packet_set_group_id(p, 1);
  packet_append_payload(p, f.data(), static_cast<int32_t>(f.size()));
  // Taken after the append, so that the span covers the frame to be enciphered.
  const MutableByteSpan pl = packet_payload(p);
  uint8_t* out = nullptr;
  int32_t out_len = 0;
  // Runs before packet_pack, so the packed datagram carries the enciphered payload, and the
  // key_index that the receiving side hands to Decode_Data. The detection reads the plain frame f,
  // not the payload being enciphered.
  TQJ_Encoder_Core::Encode_Data(pl.data(), static_cast<int32_t>(pl.size()), kGroupKey, out, 0, out_len,
                                p.key_index,
                                TQJ_Encoder_Core::Detect_Https_Acc_able(f.data(), static_cast<int32_t>(f.size())));
  return packet_pack(p).size();
}

void frame_send_ours(benchmark::State& st) {
  const auto& f = frame_bytes();
  TYQ_TLQN_Packet p;
  for (auto _ : st) {
    benchmark::DoNotOptimize(build_datagram(p, f));
    // Makes the compiler treat the written datagram as observed, so the work is not optimized
    // away.
    benchmark::ClobberMemory();
  }
  // Counts only the frame's bytes, leaving out headers and tags, so the rows compare by useful
  // data.
  st.SetBytesProcessed(st.iterations() * kFrame);
  qelt_bench::set_load1(st);
}

void frame_recv_ours(benchmark::State& st) {
  const auto& f = frame_bytes();
  TYQ_TLQN_Packet sent;
  const size_t n = build_datagram(sent, f);
  // A separate copy that the loop never changes. Deciphering overwrites the payload in p, so each
  // round unpacks this copy again.
  const std::vector<uint8_t> datagram(sent.wire.begin(), sent.wire.begin() + static_cast<long>(n));
  TYQ_TLQN_Packet p;
  for (auto _ : st) {
    if (packet_unpack(p, ByteSpan(datagram.data(), datagram.size())) == 0) st.SkipWithError("unpack refused");
    const MutableByteSpan pl = packet_payload(p);
    // Output and input are the same memory, so the frame is deciphered in place.
    uint8_t* out = pl.data();
    int32_t out_len = 0;
    TQJ_Encoder_Core::Decode_Data(p.key_index, pl.data(), static_cast<int32_t>(pl.size()), kGroupKey, out,
                                  static_cast<int32_t>(pl.size()), out_len);
    benchmark::DoNotOptimize(out_len);
    benchmark::ClobberMemory();
  }
  // Checks the last round only, outside the loop, so the comparison costs the measured time
  // nothing.
  if (std::memcmp(p.payload.data(), f.data(), f.size()) != 0) st.SkipWithError("frame did not come back");
  st.SetBytesProcessed(st.iterations() * kFrame);
  qelt_bench::set_load1(st);
}

// Owns ctx and frees it on destruction, so it is passed by reference and not copied.
struct ChachaPeer {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  uint8_t key[32];
  uint8_t nonce[12] = {};
  uint64_t counter = 0;
  explicit ChachaPeer(bool encrypt) {
    // Sealing and opening objects derive the same key from this formula: 1, 12, 23 and so on,
    // wrapping at 256, so that i = 24 gives 265 - 256 = 9.
    for (int i = 0; i < 32; i++) key[i] = static_cast<uint8_t>(i * 11 + 1);
    EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, nullptr, encrypt ? 1 : 0);
  }
  ~ChachaPeer() { EVP_CIPHER_CTX_free(ctx); }
  void next_nonce() {
    // Incremented before use, so the first nonce holds 1. The counter fills bytes 4 to 11 and the
    // first four stay zero. When sealing, a nonce must not repeat under one key.
    ++counter;
    std::memcpy(nonce + 4, &counter, sizeof counter);
  }
};

// Header (12 bytes, as ours), ciphertext, 16-byte tag.
size_t chacha_seal(ChachaPeer& c, const std::vector<uint8_t>& f, uint8_t* wire) {
  c.next_nonce();
  // Null cipher and key keep those set in the constructor; only the nonce changes, which spares
  // the key setup per frame.
  EVP_CipherInit_ex(c.ctx, nullptr, nullptr, nullptr, c.nonce, 1);
  // Filler that takes the place of a header; it is not fed to the cipher, so the tag does not
  // cover it.
  std::memset(wire, 0x03, 12);
  int n = 0, m = 0;
  EVP_CipherUpdate(c.ctx, wire + 12, &n, f.data(), static_cast<int>(f.size()));
  EVP_CipherFinal_ex(c.ctx, wire + 12 + n, &m);
  // The tag exists only after the final call. A 1,300-byte frame gives 12 + 1300 + 16 = 1328
  // bytes, so wire needs 28 bytes more than the frame.
  EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_GET_TAG, 16, wire + 12 + n + m);
  return static_cast<size_t>(12 + n + m + 16);
}

void frame_send_chacha(benchmark::State& st) {
  const auto& f = frame_bytes();
  ChachaPeer c(true);
  std::vector<uint8_t> wire(2048);
  for (auto _ : st) {
    benchmark::DoNotOptimize(chacha_seal(c, f, wire.data()));
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(st.iterations() * kFrame);
  qelt_bench::set_load1(st);
}

void frame_recv_chacha(benchmark::State& st) {
  const auto& f = frame_bytes();
  ChachaPeer enc(true);
  std::vector<uint8_t> wire(2048);
  const size_t n = chacha_seal(enc, f, wire.data());
  ChachaPeer dec(false);
  dec.counter = enc.counter - 1;
  std::vector<uint8_t> plain(2048);
  uint8_t tag[16];
  std::memcpy(tag, wire.data() + n - 16, 16);
  for (auto _ : st) {
    // After one seal enc.counter is 1, so this sets 0 and next_nonce brings it back to 1, the
    // nonce the frame was sealed with.
    dec.counter = enc.counter - 1;  // the same frame every time
    dec.next_nonce();
    EVP_CipherInit_ex(dec.ctx, nullptr, nullptr, nullptr, dec.nonce, 0);
    int a = 0, b = 0;
    EVP_CipherUpdate(dec.ctx, plain.data(), &a, wire.data() + 12, static_cast<int>(n - 12 - 16));
    // The expected tag must be set before the final call, which returns 1 only if it matches the
    // ciphertext.
    EVP_CIPHER_CTX_ctrl(dec.ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag);
    if (EVP_CipherFinal_ex(dec.ctx, plain.data() + a, &b) != 1) st.SkipWithError("tag refused");
    benchmark::DoNotOptimize(plain.data());
    benchmark::ClobberMemory();
  }
  if (std::memcmp(plain.data(), f.data(), f.size()) != 0) st.SkipWithError("frame did not come back");
  st.SetBytesProcessed(st.iterations() * kFrame);
  qelt_bench::set_load1(st);
}

// The floor for both directions: moving the frame with no protection at all. It is registered
// twice, once beside the send rows and once beside the receive rows.
void frame_memcpy(benchmark::State& st) {
  const auto& f = frame_bytes();
  std::vector<uint8_t> wire(2048);
  for (auto _ : st) {
    std::memcpy(wire.data(), f.data(), f.size());
    benchmark::DoNotOptimize(wire.data());
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(st.iterations() * kFrame);
  qelt_bench::set_load1(st);
}

// The speed test as the program has it: 2,000,001 encodings of 1,300 bytes; its own
// milliseconds are the figure.
void init_test_shape(benchmark::State& st) {
  for (auto _ : st) {
    const int64_t ms = TQJ_Encoder_Core::init_test();
    // init_test reports milliseconds, while the benchmark expects seconds.
    st.SetIterationTime(static_cast<double>(ms) / 1000.0);
  }
  qelt_bench::set_load1(st);
}

BENCHMARK(frame_send_ours)->Name("frame_send_1300/ours");
BENCHMARK(frame_send_chacha)->Name("frame_send_1300/peer_chacha20_poly1305");
BENCHMARK(frame_memcpy)->Name("frame_send_1300/peer_memcpy");
BENCHMARK(frame_recv_ours)->Name("frame_recv_1300/ours");
BENCHMARK(frame_recv_chacha)->Name("frame_recv_1300/peer_chacha20_poly1305");
BENCHMARK(frame_memcpy)->Name("frame_recv_1300/peer_memcpy");
// A single iteration, since one call already repeats the encoding many times.
BENCHMARK(init_test_shape)->Name("init_test_2000001/ours")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
