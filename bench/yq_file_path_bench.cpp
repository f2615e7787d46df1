// Path helpers, ini files and Base64 files against the tools a user would reach for:
// a JSON listing of a 100,000-entry tree against find -printf of the same four fields, its
// removal against rm -rf, an ini file read 1,000 times and written once against GLib's
// GKeyFile (which also replaces the file and flushes it), and a 16 MiB file as Base64
// against base64 -w0. Times are wall-clock, so a peer's own process counts; every tree and
// file lives in $TMPDIR, served from the page cache after the first run.
#include <benchmark/benchmark.h>
#include <glib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "storage/files/yq_file_io.h"
#include "storage/files/yq_file_path.h"
#include "storage/files/yq_inifiles.h"
#include "support/temp_tree.h"

namespace {

// Runs four jobs twice each, once through the qelt classes and once through a peer tool or
// library, and registers each pair under a shared name prefix. Inputs live in one temporary
// directory. The listing tree, the ini file and the binary file are built on first use and kept
// for the whole process, and each benchmark fetches its input before its timing loop, so building
// them is not measured. The removal pair uses up its input, so it rebuilds the tree in every
// iteration with the clock paused.
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 999;  // 100 folders + 99,900 files = 100,000 entries

struct PathBenchFixture {
  qelt::testing::TempDir dir;
  std::string path(const std::string& name) const { return dir / name; }
};

// Built on the first call and shared by all benchmarks. The cached path strings below finish
// construction after it, so they are destroyed before it at exit.
PathBenchFixture& fx() {
  static PathBenchFixture f;
  return f;
}

// Blocks until the tool has ended and its output is collected, then returns the exit code. A
// non-null out is overwritten, not appended to.
int run_tool(const std::vector<std::string>& args, std::string* out = nullptr) {
  qelt::testing::CommandResult r = qelt::testing::run_command(args, false);
  if (out) *out = std::move(r.output);
  return r.exit_code;
}

// 100 folders of 999 one-byte files (the walk leaves empty files out, find does not).
void make_tree(const std::string& root) {
  ::mkdir(root.c_str(), 0777);
  // Results of mkdir are ignored, so a root or folder that already exists is simply reused. A
  // failed open just leaves the tree one file short.
  for (int d = 0; d < kFolders; ++d) {
    const std::string folder = root + "/dir" + std::to_string(d);
    ::mkdir(folder.c_str(), 0777);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      const std::string name = folder + "/file-" + std::to_string(f) + ".dat";
      int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) {
        [[maybe_unused]] ssize_t w = ::write(fd, "x", 1);
        ::close(fd);
      }
    }
  }
}

// Both listing benchmarks only read this tree, so one copy serves them and they walk the same
// entries.
const std::string& listing_tree() {
  static std::string root = [] {
    std::string r = fx().path("list");
    make_tree(r);
    return r;
  }();
  return root;
}

void list_json_ours(benchmark::State& st) {
  const qelt::ByteString root(listing_tree());
  size_t bytes = 0;
  for (auto _ : st) {
    qelt::ByteString js = qelt::TYQ_Path::listFilesAsJson(root, true);
    bytes = js.size();
    benchmark::DoNotOptimize(js.data());
  }
  st.counters["json_bytes"] = static_cast<double>(bytes);
  // 100 * (999 + 1) = 100,000 items per iteration: the added 1 stands for each folder's own entry.
  st.SetItemsProcessed(st.iterations() * kFolders * (kFilesPerFolder + 1));
}

void list_json_find(benchmark::State& st) {
  const std::string& root = listing_tree();
  std::string out;
  for (auto _ : st) {
    // -mindepth 1 leaves out the root itself, so find prints the 100,000 entries below it. The
    // records come out back to back, each with a trailing comma and no enclosing brackets.
    if (run_tool({"find", root, "-mindepth", "1", "-printf",
                  "{\"name\":\"%p\",\"size\":%s,\"type\":\"%y\",\"time\":\"%TY-%Tm-%Td %TH:%TM:%TS\"},"},
                 &out) != 0)
      st.SkipWithError("find failed");
    benchmark::DoNotOptimize(out.data());
  }
  st.counters["json_bytes"] = static_cast<double>(out.size());
  st.SetItemsProcessed(st.iterations() * kFolders * (kFilesPerFolder + 1));
}

// remove takes the root path and returns true on success. Each iteration needs a full tree because
// the one before deleted it.
template <class Remove>
void remove_tree(benchmark::State& st, Remove remove) {
  const std::string root = fx().path("doomed");
  for (auto _ : st) {
    st.PauseTiming();
    make_tree(root);
    st.ResumeTiming();
    if (!remove(root)) st.SkipWithError("removal failed");
  }
  st.SetItemsProcessed(st.iterations() * kFolders * (kFilesPerFolder + 1));
}

void remove_ours(benchmark::State& st) {
  remove_tree(st, [](const std::string& root) {
    // Succeeds only on a count of exactly 100,000, the folders plus the files; counting the root
    // as well would give 100,001 and fail.
    return qelt::TYQ_Path::RemovePath(qelt::ByteString(root), false) == kFolders * (kFilesPerFolder + 1);
  });
}

void remove_rm(benchmark::State& st) {
  remove_tree(st, [](const std::string& root) { return run_tool({"rm", "-rf", root}) == 0; });
}

// ---- ini: one load, 1,000 reads of 200 keys in 5 sections, one changed value saved ----

const std::string& ini_file() {
  // Values number the keys across sections: key3 in section2 holds "value number 83" (2 * 40 + 3).
  // Both ini benchmarks rewrite this same file, adding the key "changed" to section2.
  static std::string p = [] {
    std::string text;
    for (int s = 0; s < 5; ++s) {
      text += "[section" + std::to_string(s) + "]\n";
      for (int k = 0; k < 40; ++k) text += "key" + std::to_string(k) + "=value number " + std::to_string(s * 40 + k) + "\n";
      text += "\n";
    }
    std::string path = fx().path("bench.ini");
    qelt::testing::write_file(path, text);
    return path;
  }();
  return p;
}

void ini_ours(benchmark::State& st) {
  const qelt::ByteString path(ini_file());
  int round = 0;
  for (auto _ : st) {
    // Constructed inside the loop, so every iteration pays for a new object as well as the reads
    // and the write.
    qelt::TYQ_Inifile f(path);
    size_t total = 0;
    for (int i = 0; i < 1000; ++i) {
      const std::string sec = "section" + std::to_string(i % 5);
      // Section and key both depend on i modulo 40: i = 1 and i = 41 each give section1 and key7.
      // The loop therefore visits 40 distinct pairs, 25 times each, and the GKeyFile loop below
      // uses the same sequence.
      const std::string key = "key" + std::to_string((i * 7) % 40);
      total += f.ReadString(sec, key, "").size();
    }
    // The growing counter makes each write within a run differ from the one before it.
    f.WriteString("section2", "changed", std::to_string(++round));
    benchmark::DoNotOptimize(total);
  }
}

void ini_gkeyfile(benchmark::State& st) {
  const std::string& path = ini_file();
  int round = 0;
  for (auto _ : st) {
    GKeyFile* kf = g_key_file_new();
    if (!g_key_file_load_from_file(kf, path.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr)) {
      st.SkipWithError("GKeyFile load failed");
    }
    size_t total = 0;
    for (int i = 0; i < 1000; ++i) {
      const std::string sec = "section" + std::to_string(i % 5);
      const std::string key = "key" + std::to_string((i * 7) % 40);
      // GLib returns a newly allocated copy, or null when the key is missing; g_free accepts both.
      gchar* v = g_key_file_get_string(kf, sec.c_str(), key.c_str(), nullptr);
      if (v) total += std::char_traits<char>::length(v);
      g_free(v);
    }
    g_key_file_set_string(kf, "section2", "changed", std::to_string(++round).c_str());
    if (!g_key_file_save_to_file(kf, path.c_str(), nullptr)) st.SkipWithError("GKeyFile save failed");
    g_key_file_free(kf);
    benchmark::DoNotOptimize(total);
  }
}

// ---- 16 MiB as Base64 ----

const std::string& base64_file() {
  static std::string p = [] {
    std::string bytes(16 << 20, '\0');
    // The fixed seed gives the same bytes in every run.
    std::mt19937 rng(3);
    for (auto& c : bytes) c = static_cast<char>(rng());
    std::string path = fx().path("b64.bin");
    qelt::testing::write_file(path, bytes);
    return path;
  }();
  return p;
}

void base64_ours(benchmark::State& st) {
  const qelt::ByteString path(base64_file());
  for (auto _ : st) {
    qelt::ByteString b = qelt::TYQ_File_Funcs::FileToBase64(path);
    // Base64 turns each started group of 3 bytes into 4 characters: (16,777,216 + 2) / 3 =
    // 5,592,406 groups, so 22,369,624 characters. A line break anywhere in the text would fail
    // this check, which looks at length only.
    if (b.size() != ((16u << 20) + 2) / 3 * 4) st.SkipWithError("wrong length");
    benchmark::DoNotOptimize(b.data());
  }
  // Throughput counts the input bytes, not the longer Base64 text.
  st.SetBytesProcessed(st.iterations() * (16 << 20));
}

void base64_tool(benchmark::State& st) {
  const std::string& path = base64_file();
  std::string out;
  for (auto _ : st) {
    if (run_tool({"base64", "-w0", path}, &out) != 0) st.SkipWithError("base64 failed");
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(st.iterations() * (16 << 20));
}

}  // namespace

// Real time is needed because a child process's work does not show in this process's CPU time.
BENCHMARK(list_json_ours)->Name("list_json_100k/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(list_json_find)->Name("list_json_100k/peer_find")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(remove_ours)->Name("remove_tree_100k/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(remove_rm)->Name("remove_tree_100k/peer_rm_rf")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ini_ours)->Name("ini_1000_reads_1_write/ours")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(ini_gkeyfile)->Name("ini_1000_reads_1_write/peer_gkeyfile")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(base64_ours)->Name("file_to_base64_16m/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(base64_tool)->Name("file_to_base64_16m/peer_base64")->UseRealTime()->Unit(benchmark::kMillisecond);
