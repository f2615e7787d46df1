#include "storage/files/yq_file_io_mmap.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/temp_tree.h"

namespace qelt {
namespace yq_file_io_mmap_threads_test {

using testing::TempDir;

// One thread cuts the file and grows it back in a loop while another reads it through the
// one-shot reader: the reads see shorter counts, never a signal.
TEST(FileMapThreads, ReadingAFileThatIsCutGivesShortCounts) {
  TempDir dir;
  std::string path = dir / "cut";
  const std::string body(3 * 1024 * 1024, 'q');
  testing::write_file(path, body);
  std::atomic<bool> stop{false};
  std::atomic<int> cuts{0};
  std::thread cutter([&] {
    int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0) return;
    while (!stop.load()) {
      if (::ftruncate(fd, 1000) != 0) break;
      if (::pwrite(fd, body.data(), body.size(), 0) != static_cast<ssize_t>(body.size())) break;
      cuts.fetch_add(1);
    }
    ::close(fd);
  });
  struct StopGuard {
    std::atomic<bool>& s;
    std::thread& t;
    ~StopGuard() {
      s.store(true);
      t.join();
    }
  } guard{stop, cutter};
  std::string buf(0xA0000, '\0');
  int short_reads = 0;
  for (int i = 0; i < 400 && (i < 50 || cuts.load() < 5); ++i) {
    int64_t off = (i * 524287) % static_cast<int64_t>(body.size());
    int64_t got = TYQ_FileMap_Reader_Stream::ReadDataFrom(path, off, buf.data(),
                                                          static_cast<int64_t>(buf.size()));
    int64_t full = std::min<int64_t>(buf.size(), body.size() - off);
    ASSERT_LE(got, full);
    if (got < full) ++short_reads;
    for (int64_t k = 0; k < got; ++k) {
      // Bytes are the file's or zeros of a region that was being rewritten.
      if (buf[k] != 'q' && buf[k] != '\0') FAIL() << "foreign byte at " << off + k;
    }
  }
  EXPECT_GT(cuts.load(), 0);
  RecordProperty("short_reads", short_reads);
}

}  // namespace yq_file_io_mmap_threads_test
}  // namespace qelt
