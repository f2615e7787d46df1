// The virtual-path container against the tools a user would run instead, on folders in
// $TMPDIR made once (page cache warm for both sides):
// - a folder sent as the one-file stream (addPath with its index, then the 2in1 source read
//   in 65,536-byte asks as a sender reads it) against `tar cf -` of the folder, its output
//   drained from a pipe (tar skips reading the files when it writes to /dev/null itself):
//   10,000 files of 4 KiB, and one file of QELT_BENCH_FILE_MB MiB (default 1024);
// - addPath with its index for 100,000 files against `find -type f -printf '%s %P\n'`
//   drained from a pipe;
// - extracting a one-file container of the 10,000 files against `tar xf` of a tar of them.
// Times are wall-clock, so the peer's own process counts.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "storage/files/yq_file_data_source.h"
#include "storage/files/yq_file_io.h"
#include "support/temp_tree.h"

namespace {

int64_t vpb_big_bytes() {
  const char* mb = std::getenv("QELT_BENCH_FILE_MB");
  return (mb && *mb ? std::atoll(mb) : 1024) * 1024 * 1024;
}

qelt::testing::TempDir& vpb_dir() {
  static qelt::testing::TempDir d;
  return d;
}

std::string vpb_make_small(const std::string& name, int files, size_t bytes) {
  std::string root = vpb_dir() / name;
  std::string body(bytes, 'x');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 + 7);
  for (int k = 0; k < files; ++k) {
    // Appended piece by piece: gcc 12 warns falsely about "d" + std::to_string(...).
    std::string path = root;
    path += "/d";
    path += std::to_string(k / 1000);
    path += "/f";
    path += std::to_string(k);
    qelt::testing::write_file(path, body);
  }
  return root;
}

const std::string& vpb_small_folder() {
  static std::string root = vpb_make_small("small", 10000, 4096);
  return root;
}

const std::string& vpb_tiny_folder() {
  static std::string root = vpb_make_small("tiny", 100000, 1);
  return root;
}

const std::string& vpb_big_folder() {
  static std::string root = [] {
    std::string r = vpb_dir() / "big";
    int64_t total = vpb_big_bytes();
    std::filesystem::create_directories(r);
    auto f = qelt::TShareFile::OpenWrite(qelt::ByteString(r + "/one.bin"));
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
    for (int64_t done = 0; done < total; done += static_cast<int64_t>(block.size()))
      f->WriteData(block.data(), static_cast<int32_t>(block.size()));
    f->close();
    return r;
  }();
  return root;
}

// Runs argv with its standard output on a pipe that we read and throw away: the bytes.
int64_t vpb_drain(const std::vector<std::string>& args) {
  qelt::testing::Child c(args, false);
  if (!c.started()) return -1;
  std::vector<char> buf(1 << 16);
  int64_t total = 0;
  for (ssize_t n; (n = qelt::read_some(c.output_fd(), buf.data(), buf.size())) > 0;) total += n;
  return c.wait() == 0 ? total : -1;
}

// addPath, the index written as the container is freed, then the whole stream read.
int64_t vpb_send_folder(const std::string& folder, const std::string& idx) {
  {
    auto v = qelt::TYQ_VPath_in_File::openWrite(qelt::ByteString(idx));
    v->addPath(qelt::ByteString(folder, qelt::CP_UTF8), true, 0);
  }
  auto s = qelt::TYQ_Data_source_vpath_file_2in1::CreateVPathFileDS_FromIdx(qelt::ByteString(idx), true);
  std::vector<char> buf(65536);
  int64_t off = 0;
  for (int32_t n; (n = s->ReadData(buf.data(), 65536, off)) > 0;) off += n;
  return off == s->Size() ? off : -1;
}

// The rate is the folder's file bytes per second on both sides (the two streams frame
// them differently).
void vpb_send(benchmark::State& st, const std::string& folder, int64_t file_bytes) {
  std::string idx = vpb_dir() / "send.idx";
  for (auto _ : st) {
    if (vpb_send_folder(folder, idx) < file_bytes) st.SkipWithError("short stream");
  }
  st.SetBytesProcessed(st.iterations() * file_bytes);
}

void vpb_tar(benchmark::State& st, const std::string& folder, int64_t file_bytes) {
  for (auto _ : st) {
    if (vpb_drain({"tar", "cf", "-", "-C", folder, "."}) < file_bytes) st.SkipWithError("tar failed");
  }
  st.SetBytesProcessed(st.iterations() * file_bytes);
}



void Send10k_Ours(benchmark::State& st) { vpb_send(st, vpb_small_folder(), 10000 * 4096); }
void Send10k_Tar(benchmark::State& st) { vpb_tar(st, vpb_small_folder(), 10000 * 4096); }
void SendBig_Ours(benchmark::State& st) { vpb_send(st, vpb_big_folder(), vpb_big_bytes()); }
void SendBig_Tar(benchmark::State& st) { vpb_tar(st, vpb_big_folder(), vpb_big_bytes()); }

void AddPath_Ours(benchmark::State& st) {
  const std::string& folder = vpb_tiny_folder();
  std::string idx = vpb_dir() / "tiny.idx";
  for (auto _ : st) {
    auto v = qelt::TYQ_VPath_in_File::openWrite(qelt::ByteString(idx));
    if (v->addPath(qelt::ByteString(folder, qelt::CP_UTF8), true, 0) != 100000) st.SkipWithError("count");
  }
  st.SetItemsProcessed(st.iterations() * 100000);
}

void AddPath_Find(benchmark::State& st) {
  const std::string& folder = vpb_tiny_folder();
  for (auto _ : st) {
    if (vpb_drain({"find", folder, "-type", "f", "-printf", "%s %P\\n"}) <= 0) st.SkipWithError("find failed");
  }
  st.SetItemsProcessed(st.iterations() * 100000);
}

const std::string& vpb_one_file() {
  static std::string one = [] {
    std::string p = vpb_dir() / "small.one";
    auto v = qelt::TYQ_VPath_in_File::openWrite(qelt::ByteString(vpb_dir() / "small1.idx"));
    v->addPath(qelt::ByteString(vpb_small_folder(), qelt::CP_UTF8), true, 0);
    v->SaveAll_to_1File(qelt::ByteString(p));
    return p;
  }();
  return one;
}

const std::string& vpb_tar_file() {
  static std::string t = [] {
    std::string p = vpb_dir() / "small.tar";
    qelt::testing::run_command({"tar", "cf", p, "-C", vpb_small_folder(), "."});
    return p;
  }();
  return t;
}

void Extract_Ours(benchmark::State& st) {
  const std::string& one = vpb_one_file();
  std::string out = vpb_dir() / "x-ours";
  for (auto _ : st) {
    st.PauseTiming();
    std::filesystem::remove_all(out);
    st.ResumeTiming();
    auto v = qelt::TYQ_VPath_in_File::openReadFrom_1File(qelt::ByteString(one));
    if (!v || v->ExtractToPath(qelt::ByteString(out), nullptr, nullptr, nullptr, false) != 10000)
      st.SkipWithError("extract failed");
  }
  st.SetItemsProcessed(st.iterations() * 10000);
}

void Extract_Tar(benchmark::State& st) {
  const std::string& tar = vpb_tar_file();
  std::string out = vpb_dir() / "x-tar";
  for (auto _ : st) {
    st.PauseTiming();
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    st.ResumeTiming();
    if (qelt::testing::run_command({"tar", "xf", tar, "-C", out}).exit_code != 0) st.SkipWithError("tar failed");
  }
  st.SetItemsProcessed(st.iterations() * 10000);
}

BENCHMARK(Send10k_Ours)->Name("vpath_send_10k_files/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Send10k_Tar)->Name("vpath_send_10k_files/peer_tar")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SendBig_Ours)->Name("vpath_send_1_big_file/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SendBig_Tar)->Name("vpath_send_1_big_file/peer_tar")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(AddPath_Ours)->Name("vpath_addpath_100k/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(AddPath_Find)->Name("vpath_addpath_100k/peer_find")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Extract_Ours)->Name("vpath_extract_10k/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Extract_Tar)->Name("vpath_extract_10k/peer_tar")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
