// Digests and Base64 against OpenSSL called directly on the same data.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <random>
#include <string>

#include "foundation/digest/yq_encoder_base64.h"
#include "foundation/digest/yq_encoder_md5.h"
#include "foundation/digest/yq_encoder_sha1_ex.h"

namespace {

// Times digest and Base64 routines on one shared 1 MiB buffer, each paired with a benchmark that
// makes the matching OpenSSL call on the same bytes. The buffer is filled once, on first use, from
// a generator with a fixed seed, so both sides of a pair and repeated runs see identical data.
// Every benchmark fetches or derives its input before its timed loop, which keeps that setup out
// of the measurement, and passes its results to DoNotOptimize so that the work is not removed.
const std::string& data_1mib() {
  static const std::string d = [] {
    std::string s(1 << 20, '\0');
    std::mt19937 rng(1);
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  }();
  return d;
}

void md5_ours(benchmark::State& st) {
  const auto& d = data_1mib();
  for (auto _ : st) benchmark::DoNotOptimize(qelt::md5_hex_of_text(d));
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(d.size()));
}
void md5_openssl(benchmark::State& st) {
  const auto& d = data_1mib();
  // EVP_MAX_MD_SIZE has room for the longest digest OpenSSL makes; MD5 fills only the first 16
  // bytes. The result stays binary, with no hex text made in this loop.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  for (auto _ : st) {
    EVP_Digest(d.data(), d.size(), md, &n, EVP_md5(), nullptr);
    benchmark::DoNotOptimize(md);
  }
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(d.size()));
}
void sha256_ours(benchmark::State& st) {
  const auto& d = data_1mib();
  for (auto _ : st) benchmark::DoNotOptimize(qelt::sha256_hex(d));
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(d.size()));
}
void sha256_openssl(benchmark::State& st) {
  const auto& d = data_1mib();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  for (auto _ : st) {
    EVP_Digest(d.data(), d.size(), md, &n, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(md);
  }
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(d.size()));
}

void b64_encode_ours(benchmark::State& st) {
  const auto& d = data_1mib();
  for (auto _ : st) benchmark::DoNotOptimize(qelt::base64_encode(d));
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(d.size()));
}
void b64_encode_openssl(benchmark::State& st) {
  const auto& d = data_1mib();
  for (auto _ : st) {
    // Allocated per call, as our routine returns a new string.
    std::string out(4 * ((d.size() + 2) / 3) + 1, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                    reinterpret_cast<const unsigned char*>(d.data()), static_cast<int>(d.size()));
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(d.size()));
}
void b64_decode_ours(benchmark::State& st) {
  const std::string text = qelt::base64_encode(data_1mib()).str();
  for (auto _ : st) benchmark::DoNotOptimize(qelt::base64_decode(text));
  // The decode rates count the Base64 text read, not the bytes produced, so they don't compare
  // directly with the encode rates.
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(text.size()));
}
void b64_decode_openssl(benchmark::State& st) {
  const std::string text = qelt::base64_encode(data_1mib()).str();
  for (auto _ : st) {
    // EVP_DecodeBlock writes three bytes for every four characters, padding included: 1,398,104
    // characters need 1,048,578 bytes, two more than the original data.
    std::string out(text.size() / 4 * 3, '\0');
    EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                    reinterpret_cast<const unsigned char*>(text.data()),
                    static_cast<int>(text.size()));
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(text.size()));
}

BENCHMARK(md5_ours)->Name("md5_1MiB_wrapper_overhead/ours");
BENCHMARK(md5_openssl)->Name("md5_1MiB_wrapper_overhead/peer_openssl");
BENCHMARK(sha256_ours)->Name("sha256_1MiB_wrapper_overhead/ours");
BENCHMARK(sha256_openssl)->Name("sha256_1MiB_wrapper_overhead/peer_openssl");
BENCHMARK(b64_encode_ours)->Name("base64_encode_1MiB/ours");
BENCHMARK(b64_encode_openssl)->Name("base64_encode_1MiB/peer_openssl");
BENCHMARK(b64_decode_ours)->Name("base64_decode_1MiB/ours");
BENCHMARK(b64_decode_openssl)->Name("base64_decode_1MiB/peer_openssl");

}  // namespace
