// The UI pack against what a web server does without one: the unpacked files in a folder.
// Rows (1 and 12 threads, as the local web server's workers):
//   lookup_hit_*   FileExists of names found before (served from the head cache), against
//                  stat() of the unpacked file
//   lookup_miss_*  FileExists of names not in the pack, against stat() of a missing file
//   copy_20k_*     FileExists and copyToStream of a 20 KiB page into a buffer, against
//                  open, fstat, read and close of the unpacked file into a buffer
//   copy_synlz     copies of SynLZ entries against copies of the same entries stored plain
//                  (bytes per second of page content)
//   build_5000     building a pack of 5,000 files (plain) against `tar cf` of the folder
// Every row carries the load average (load1).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/system/posix_io.h"
#include "load_average.h"
#include "storage/files/yq_file_pack.h"
#include "support/temp_tree.h"

namespace {

using qelt::ByteString;
using qelt::TYQ_File_Pack;

// The number of pages in each pack and of names in each lookup table; the random index is taken
// modulo this, so every table must hold this many entries.
constexpr int kPages = 200;
constexpr size_t kPageSize = 20 * 1024;

// The same number always gives the same text. The page number and running offset make the lines
// differ, and the final resize cuts the last line so that the page is exactly 20,480 bytes.
std::string page_bytes(int i) {
  std::string s;
  while (s.size() < kPageSize) s += "<div class=\"row\">page " + std::to_string(i) + " line " + std::to_string(s.size()) + "</div>\n";
  s.resize(kPageSize);
  return s;
}

// A sink that keeps what is written in memory. It only appends: Read reports the end at once, and
// Seek ignores its arguments and returns the current size, so it cannot be used to overwrite
// earlier bytes. Write needs a count that is not negative.
class BufferStream : public qelt::TStream {
 public:
  std::string data;
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* p, int32_t n) override {
    data.append(static_cast<const char*>(p), static_cast<size_t>(n));
    return n;
  }
  int64_t Seek(int64_t, qelt::TSeekOrigin) override { return static_cast<int64_t>(data.size()); }
  int64_t Size() override { return static_cast<int64_t>(data.size()); }
};

// The builder's console lines go nowhere while it runs; the benchmark's own output stays.
class QuietStdout {
 public:
  // Redirects descriptor 1 for the whole process, not just the calling thread. The flush comes
  // first so that text already buffered still reaches the real output.
  QuietStdout() {
    std::fflush(stdout);
    saved_ = ::dup(1);
    qelt::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (null) ::dup2(null.get(), 1);
  }
  ~QuietStdout() {
    // Flushed while descriptor 1 still leads to /dev/null; after the restore, the buffered builder
    // lines would appear in the benchmark's output.
    std::fflush(stdout);
    if (saved_ >= 0) {
      ::dup2(saved_, 1);
      ::close(saved_);
    }
  }
  // A copy would restore and close the same saved descriptor a second time.
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_ = -1;
};

// Holds the same pages three ways: as loose files, in a pack of plain entries and in a pack of
// compressed ones. Equal indexes in names and files mean the same page, which keeps our rows and
// the peers' on the same content.
struct Packs {
  qelt::testing::TempDir dir;
  std::vector<std::string> names;       // "/pN.htm"
  std::vector<std::string> files;       // the unpacked files
  std::unique_ptr<TYQ_File_Pack> plain;
  std::unique_ptr<TYQ_File_Pack> synlz;
  Packs() {
    dir.remove_at_exit();  // the packs are kept to the process's end
    for (int i = 0; i < kPages; ++i) {
      names.push_back("/p" + std::to_string(i) + ".htm");
      files.push_back(dir / ("web/p" + std::to_string(i) + ".htm"));
      qelt::testing::write_file(files.back(), page_bytes(i));
    }
    {
      // Declared before the two builders, so it is destroyed after them and also hides what they
      // print while closing. The block ends before the packs are opened for reading below, so both
      // builders are gone by then.
      QuietStdout quiet;
      TYQ_File_Pack b(ByteString(dir / "plain.pack"), 1);
      TYQ_File_Pack c(ByteString(dir / "synlz.pack"), 1);
      for (int i = 0; i < kPages; ++i) {
        b.add_File(ByteString(files[i]), ByteString(names[i]));
        c.add_File_comp(ByteString(files[i]), ByteString(names[i]));
      }
    }
    plain = std::make_unique<TYQ_File_Pack>(ByteString(dir / "plain.pack"), 0);
    synlz = std::make_unique<TYQ_File_Pack>(ByteString(dir / "synlz.pack"), 0);
    // Looks up every name once in both packs, so that the timed hits do not include a first
    // lookup.
    for (const std::string& n : names) {
      plain->FileExists(ByteString(n));
      synlz->FileExists(ByteString(n));
    }
  }
};

Packs& packs() {
  // The first caller builds everything while other benchmark threads wait in the static's
  // initialisation. The object is never deleted, so its destructors do not run at exit; that is
  // why the folder is registered for removal separately.
  static Packs* p = new Packs();
  return *p;
}

void lookup_hit_ours(benchmark::State& st) {
  auto& p = packs();
  // Each thread has its own fixed seed, and the stat row uses the same one, so both sides draw the
  // same sequence of pages and repeat it on every run.
  std::mt19937 rng(static_cast<uint32_t>(st.thread_index() + 1));
  // Converted ahead of the loop, so that building the names is not timed.
  std::vector<ByteString> names(p.names.begin(), p.names.end());
  int found = 0;
  for (auto _ : st) found += p.plain->FileExists(names[rng() % kPages]);
  // Both counts belong to this thread alone, so they must match at any thread count.
  if (found != st.iterations()) st.SkipWithError("a name went missing");
  st.SetItemsProcessed(st.iterations());
  qelt_bench::set_load1(st);
}

void lookup_hit_stat(benchmark::State& st) {
  auto& p = packs();
  std::mt19937 rng(static_cast<uint32_t>(st.thread_index() + 1));
  int found = 0;
  for (auto _ : st) {
    struct stat s;
    found += ::stat(p.files[rng() % kPages].c_str(), &s) == 0;
  }
  if (found != st.iterations()) st.SkipWithError("a file went missing");
  st.SetItemsProcessed(st.iterations());
  qelt_bench::set_load1(st);
}

void lookup_miss_ours(benchmark::State& st) {
  auto& p = packs();
  std::mt19937 rng(static_cast<uint32_t>(st.thread_index() + 1));
  std::vector<ByteString> names;
  for (int i = 0; i < kPages; ++i) names.emplace_back("/missing" + std::to_string(i) + ".htm");
  int found = 0;
  for (auto _ : st) found += p.plain->FileExists(names[rng() % kPages]);
  benchmark::DoNotOptimize(found);
  st.SetItemsProcessed(st.iterations());
  qelt_bench::set_load1(st);
}

void lookup_miss_stat(benchmark::State& st) {
  auto& p = packs();
  std::mt19937 rng(static_cast<uint32_t>(st.thread_index() + 1));
  std::vector<std::string> files;
  // The web folder exists, so stat fails on the last name and not on a missing directory.
  for (int i = 0; i < kPages; ++i) files.push_back(p.dir / ("web/missing" + std::to_string(i) + ".htm"));
  int found = 0;
  for (auto _ : st) {
    struct stat s;
    found += ::stat(files[rng() % kPages].c_str(), &s) == 0;
  }
  benchmark::DoNotOptimize(found);
  st.SetItemsProcessed(st.iterations());
  qelt_bench::set_load1(st);
}

void copy_pages(benchmark::State& st, TYQ_File_Pack& pack) {
  auto& p = packs();
  std::mt19937 rng(static_cast<uint32_t>(st.thread_index() + 1));
  std::vector<ByteString> names(p.names.begin(), p.names.end());
  BufferStream out;
  // clear() keeps the capacity, so pages of up to 20 KiB are appended without a new allocation in
  // the timed loop.
  out.data.reserve(kPageSize);
  int64_t bytes = 0;
  for (auto _ : st) {
    int64_t pos = 0, size = 0;
    // The lookup fills in the position and size that copyToStream needs, so a page costs one
    // lookup and one copy. The pack is shared by all threads; the output buffer is not.
    if (!pack.FileExists(names[rng() % kPages], pos, size)) {
      st.SkipWithError("missing");
      break;
    }
    out.data.clear();
    pack.copyToStream(pos, size, out);
    // Counts the bytes that arrived, not the size the lookup gave.
    bytes += static_cast<int64_t>(out.data.size());
  }
  st.SetBytesProcessed(bytes);
  st.SetItemsProcessed(st.iterations());
  qelt_bench::set_load1(st);
}

void copy_20k_ours(benchmark::State& st) { copy_pages(st, *packs().plain); }

void copy_20k_open_read(benchmark::State& st) {
  auto& p = packs();
  std::mt19937 rng(static_cast<uint32_t>(st.thread_index() + 1));
  std::string buf;
  int64_t bytes = 0;
  for (auto _ : st) {
    qelt::UniqueFd fd(::open(p.files[rng() % kPages].c_str(), O_RDONLY | O_CLOEXEC));
    struct stat s;
    if (!fd || ::fstat(fd.get(), &s) != 0) {
      st.SkipWithError("open");
      break;
    }
    // All files have one size, so only the first pass allocates and fills the buffer.
    buf.resize(static_cast<size_t>(s.st_size));
    bytes += qelt::read_all(fd.get(), buf.data(), buf.size());
  }
  st.SetBytesProcessed(bytes);
  st.SetItemsProcessed(st.iterations());
  qelt_bench::set_load1(st);
}

void copy_synlz_ours(benchmark::State& st) { copy_pages(st, *packs().synlz); }
// The same work as copy_20k_ours, registered again as the single-threaded partner of the
// compressed row.
void copy_synlz_plain(benchmark::State& st) { copy_pages(st, *packs().plain); }

constexpr int kBuildFiles = 5000;

struct BuildFolder {
  qelt::testing::TempDir dir;
  int64_t bytes = 0;
  BuildFolder() {
    dir.remove_at_exit();
    for (int i = 0; i < kBuildFiles; ++i) {
      const std::string f = dir / ("web/d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".js");
      // Sizes run from 500 to 4,400 bytes in steps of 100. File 83 goes to d33 with 500 + 3 * 100
      // = 800 bytes; all 5,000 together hold 12,250,000.
      const std::string body = page_bytes(i).substr(0, 500 + static_cast<size_t>(i % 40) * 100);
      qelt::testing::write_file(f, body);
      bytes += static_cast<int64_t>(body.size());
    }
  }
};

BuildFolder& build_folder() {
  static BuildFolder* b = new BuildFolder();
  return *b;
}

void build_5000_ours(benchmark::State& st) {
  auto& b = build_folder();
  QuietStdout quiet;
  for (auto _ : st) {
    // The pack is written beside the web folder, not inside it, so add_Path does not come across
    // its own output. It is destroyed at the end of each iteration, within the timing.
    TYQ_File_Pack pack(ByteString(b.dir / "out.pack"), 1);
    pack.add_Path(ByteString(b.dir / "web"), "");
    if (pack.file_count() != kBuildFiles) st.SkipWithError("files left out");
  }
  st.SetBytesProcessed(st.iterations() * b.bytes);
  qelt_bench::set_load1(st);
}

void build_5000_tar(benchmark::State& st) {
  auto& b = build_folder();
  for (auto _ : st) {
    const auto r = qelt::testing::run_command({"tar", "cf", b.dir / "out.tar", "-C", b.dir / "web", "."});
    if (r.exit_code != 0) st.SkipWithError("tar failed");
  }
  st.SetBytesProcessed(st.iterations() * b.bytes);
  qelt_bench::set_load1(st);
}

void register_all() {
  for (int t : {1, 12}) {
    const std::string n = std::to_string(t) + "t";
    // The thread count becomes part of the name, as in lookup_hit_12t/ours. Wall time is used so
    // that the rates show what all threads achieve together.
    benchmark::RegisterBenchmark(("lookup_hit_" + n + "/ours").c_str(), lookup_hit_ours)->Threads(t)->UseRealTime();
    benchmark::RegisterBenchmark(("lookup_hit_" + n + "/peer_stat").c_str(), lookup_hit_stat)->Threads(t)->UseRealTime();
    benchmark::RegisterBenchmark(("lookup_miss_" + n + "/ours").c_str(), lookup_miss_ours)->Threads(t)->UseRealTime();
    benchmark::RegisterBenchmark(("lookup_miss_" + n + "/peer_stat").c_str(), lookup_miss_stat)->Threads(t)->UseRealTime();
    benchmark::RegisterBenchmark(("copy_20k_" + n + "/ours").c_str(), copy_20k_ours)->Threads(t)->UseRealTime();
    benchmark::RegisterBenchmark(("copy_20k_" + n + "/peer_open_read").c_str(), copy_20k_open_read)->Threads(t)->UseRealTime();
  }
  benchmark::RegisterBenchmark("copy_synlz/ours", copy_synlz_ours);
  benchmark::RegisterBenchmark("copy_synlz/peer_plain", copy_synlz_plain);
  benchmark::RegisterBenchmark("build_5000/ours", build_5000_ours)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("build_5000/peer_tar", build_5000_tar)->Unit(benchmark::kMillisecond)->UseRealTime();
}

// The initialiser runs the registration before main starts; the comma expression only supplies a
// value. No pack or folder is built here, as that waits for the first benchmark that asks for it.
const int registered = (register_all(), 0);

}  // namespace
