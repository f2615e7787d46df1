/*
 * Gives positioned access to a file through a movable window. A read map fills a heap buffer with
 * positioned reads, while a write map maps the file shared, so copying into the window is itself
 * the write. Reads and writes work at FPosition and call move_window when the current window does
 * not cover the range they need. In a write map FFileSize is the end of the real data and
 * disk_size_ the physical length, which may run ahead until the destructor trims it. The reader
 * stream and most one-shot helpers are thin layers over such a map.
 */
#include "storage/files/yq_file_io_mmap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "foundation/system/ex_funcs_file.h"
#include "storage/files/yq_file_io.h"

namespace qelt {

namespace {

std::string filemap_os_path(const ByteString& fname) {
  return file_os_name(path_slashes(fname));
}

int64_t filemap_fd_size(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  return st.st_size;
}

// Mapping offsets must be multiples of the page size, so move_window rounds down with this value.
// It is looked up once, with 4096 used if the system gives no answer.
int64_t filemap_page() {
  static const int64_t page = ::sysconf(_SC_PAGESIZE) > 0 ? ::sysconf(_SC_PAGESIZE) : 4096;
  return page;
}

}  // namespace

TYQ_FileMap::TYQ_FileMap() = default;

// The mapping goes before the file is cut, so no mapped page is left beyond the new end.
// FileHandle is still open here because members are destroyed after this body.
TYQ_FileMap::~TYQ_FileMap() {
  unmap();
  if (open_mode_ == 2 && FileHandle && f_auto_file_pack && disk_size_ > FFileSize) {
    // The window grew the file ahead of the data; what was never written goes.
    (void)retry_eintr([&] { return ::ftruncate(FileHandle.get(), FFileSize); });
  }
}

void TYQ_FileMap::unmap() {
  if (map_base_) ::munmap(map_base_, map_len_);
  map_base_ = nullptr;
  map_len_ = 0;
  ViewPointer = nullptr;
}

// Grows the physical file and never shrinks it. FFileSize stays as it is, so the added bytes,
// which read as zeros, do not count as data.
bool TYQ_FileMap::ensure_disk_size(int64_t size) {
  if (disk_size_ >= size) return true;
  if (retry_eintr([&] { return ::ftruncate(FileHandle.get(), size); }) != 0) return false;
  disk_size_ = size;
  if (fileSpaceSize < size) fileSpaceSize = size;
  return true;
}

// Places the window at p with room for at least n bytes. Success invalidates pointers taken from
// the earlier window, which is why on_map_change runs at the end.
bool TYQ_FileMap::move_window(int64_t p, int64_t n) {
  if (!FileHandle || p < 0 || n < 0) return false;
  if (open_mode_ == 1) {
    int64_t size = std::max(read_window_want_, n);
    // Stops the window at the end of the file unless the request itself is longer: with 10000
    // bytes, p 9000, n 100 and a wanted window of 65536, size becomes 1000.
    size = std::min(size, std::max<int64_t>(FFileSize - p, n));
    if (static_cast<int64_t>(read_buf_.size()) < size) read_buf_.resize(static_cast<size_t>(size));
    if (read_buf_.empty()) read_buf_.resize(1);
    ssize_t got = size > 0 ? pread_all(FileHandle.get(), read_buf_.data(), size, p) : 0;
    if (got < 0) {
      ViewPointer = nullptr;
      return false;
    }
    // The file may deliver fewer bytes than asked for, so the count that arrived is kept apart
    // from buf_size and ReadData clips to it.
    read_valid_ = got;
    read_filled_ = true;
    buf_start_pos = p;
    buf_size = size;
    ViewPointer = read_buf_.data();
  } else {
    // The window never reaches past the file's extent, except by the bytes this access
    // needs: the file on disk grows only as far as it is written.
    int64_t extent = std::max(FFileSize, disk_size_);
    // With a 10000-byte file, buf_size 4096, p 9000 and n 2000, the extent allows 1000 but the
    // access needs 2000, so the file grows to 11000.
    int64_t size = std::max(std::min(buf_size, extent - p), n);
    // A mapping cannot have zero length. An empty file is therefore extended to one byte here,
    // which the destructor removes again if nothing is written.
    if (size < 1) size = 1;
    if (!ensure_disk_size(p + size)) return false;
    unmap();
    // For p 9000, size 2000 and 4096-byte pages, base is 8192, len is 2808 and ViewPointer sits
    // 808 bytes into the mapping.
    int64_t base = p - p % filemap_page();
    size_t len = static_cast<size_t>(p + size - base);
    void* m = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, FileHandle.get(), base);
    // The old window is already gone, so ViewPointer stays null and later reads and writes return
    // -1.
    if (m == MAP_FAILED) return false;
    map_base_ = m;
    map_len_ = len;
    buf_start_pos = p;
    buf_size = size;
    ViewPointer = static_cast<uint8_t*>(m) + (p - base);
  }
  if (on_map_change) on_map_change();
  return true;
}

std::unique_ptr<TYQ_FileMap> TYQ_FileMap::OpenRead(const ByteString& fname, int64_t offset,
                                                   int64_t bufSize) {
  std::string os = filemap_os_path(fname);
  if (os.empty()) return nullptr;
  UniqueFd fd(retry_eintr([&] { return ::open(os.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) return nullptr;
  struct stat st;
  // Empty files are refused along with missing ones, so callers of OpenRead cannot tell the two
  // apart.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return nullptr;
  int64_t fsize = st.st_size;
  if (bufSize < 0) bufSize = fsize;
  else if (bufSize == 0) bufSize = kDefaultWindow;
  else if (bufSize < kMinReadWindow) bufSize = kMinReadWindow;
  // A negative offset counts from the end: -100 in a 1000-byte file gives 900, and -2000 is
  // clamped to 0. An offset past the end is accepted, and reads there return 0.
  int64_t pos = offset < 0 ? fsize + offset : offset;
  if (pos < 0) pos = 0;
  std::unique_ptr<TYQ_FileMap> m(new TYQ_FileMap());
  m->FileHandle = std::move(fd);
  m->f_fileName = fname;
  m->open_mode_ = 1;
  m->FFileSize = fsize;
  m->fileSpaceSize = fsize;
  m->FPosition = pos;
  m->read_window_want_ = bufSize;
  int64_t win = std::max<int64_t>(0, std::min({fsize, bufSize, fsize - pos}));
  m->buf_size = win;
  m->buf_start_pos = pos;
  // The window is read on first use: a one-shot read never pays for a whole window.
  m->read_buf_.resize(1);
  // Must not be null even though no file data is loaded yet, because the read methods take a null
  // ViewPointer as a broken map.
  m->ViewPointer = m->read_buf_.data();
  return m;
}

std::unique_ptr<TYQ_FileMap> TYQ_FileMap::OpenWrite(const ByteString& fname, int64_t bufSize) {
  std::string os = filemap_os_path(fname);
  if (os.empty()) return nullptr;
  // There is no O_TRUNC, so existing content survives and writes overlay it.
  UniqueFd fd(retry_eintr([&] { return ::open(os.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666); }));
  if (!fd) return nullptr;
  int64_t fsize = filemap_fd_size(fd.get());
  if (fsize < 0) return nullptr;
  if (bufSize <= 0) bufSize = kDefaultWindow;
  else if (bufSize < fsize) bufSize = std::min(kDefaultWindow, fsize);
  std::unique_ptr<TYQ_FileMap> m(new TYQ_FileMap());
  m->FileHandle = std::move(fd);
  m->f_fileName = fname;
  m->open_mode_ = 2;
  m->FFileSize = fsize;
  m->fileSpaceSize = fsize;
  m->disk_size_ = fsize;
  m->FPosition = 0;
  m->f_auto_file_pack = true;
  m->buf_size = bufSize;
  if (!m->move_window(0, 0)) return nullptr;
  return m;
}

// Returns the bytes copied, 0 at or past the end, or -1 on failure. FPosition advances by what was
// delivered, not by what was asked.
int64_t TYQ_FileMap::ReadData(void* buf, int64_t buf_len) {
  if (!ViewPointer) return -1;
  int64_t n = std::min(FFileSize - FPosition, buf_len);
  if (n <= 0 || !buf) return 0;
  if (open_mode_ == 1 && n >= read_window_want_) {
    // A read larger than any window goes straight into the caller's buffer.
    ssize_t got = pread_all(FileHandle.get(), buf, n, FPosition);
    if (got < 0) return -1;
    FPosition += got;
    return got;
  }
  if (!window_holds(FPosition, n) && !move_window(FPosition, n)) return -1;
  int64_t at = FPosition - buf_start_pos;
  if (open_mode_ == 1) n = std::max<int64_t>(0, std::min(n, read_valid_ - at));
  if (n > 0) std::memcpy(buf, ViewPointer + at, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

// Bypasses the window entirely and leaves it unchanged, so a one-shot read costs a single
// positioned read. Write maps are refused.
int64_t TYQ_FileMap::ReadDataDirect(void* buf, int64_t buf_len) {
  if (open_mode_ != 1 || !ViewPointer) return -1;
  int64_t n = std::min(FFileSize - FPosition, buf_len);
  if (n <= 0 || !buf) return 0;
  ssize_t got = pread_all(FileHandle.get(), buf, n, FPosition);
  if (got < 0) return -1;
  FPosition += got;
  return got;
}

int64_t TYQ_FileMap::WriteData(const void* Data, int64_t data_len) {
  if (open_mode_ != 2 || !ViewPointer) return -1;
  if (data_len <= 0 || !Data) return 0;
  // Moving the window also extends the file on disk, so the copy below lands in pages that the
  // file backs.
  if (!window_holds(FPosition, data_len) && !move_window(FPosition, data_len)) return -1;
  std::memcpy(ViewPointer + (FPosition - buf_start_pos), Data, static_cast<size_t>(data_len));
  FPosition += data_len;
  File_write_size = 1;
  // Overwriting inside the file leaves the size alone; only a write ending past the old end raises
  // it.
  if (FPosition > FFileSize) FFileSize = FPosition;
  return data_len;
}

int64_t TYQ_FileMap::AppendData(const void* Data, int64_t data_len) {
  // Uses the end of the data, not disk_size_, which may already be larger.
  FPosition = FFileSize;
  return WriteData(Data, data_len);
}

// Reserves disk space and maps through to its end, so later writes in that range need no
// remapping. FFileSize does not change, and the unused part is trimmed on close.
void TYQ_FileMap::preAllocFileBuf(int64_t size) {
  if (open_mode_ != 2 || fileSpaceSize >= size) return;
  fileSpaceSize = size;
  buf_size = size;
  ensure_disk_size(size);
  move_window(buf_start_pos, size - buf_start_pos > 0 ? size - buf_start_pos : 1);
}

void TYQ_FileMap::SetFileSize(int64_t v) {
  if (open_mode_ != 2 || v < 0 || v == FFileSize) return;
  if (v > FFileSize) {
    if (!ensure_disk_size(v)) return;
    FFileSize = v;
    if (!window_holds(FPosition, 0)) move_window(FPosition, 0);
    return;
  }
  FFileSize = v;
  if (FPosition > v) FPosition = v;
  // Bytes past the new end must not stay reachable through the window: the file is cut,
  // and touching a mapped page beyond its end would fault.
  unmap();
  // If the cut fails, disk_size_ keeps the larger value and the destructor tries again.
  if (retry_eintr([&] { return ::ftruncate(FileHandle.get(), v); }) == 0) disk_size_ = v;
  // With the position at the new end, say 500, the one-byte minimum window makes the disk length
  // 501 while FFileSize remains 500.
  move_window(FPosition, 0);
}

void TYQ_FileMap::SetPosition(int64_t v) {
  if (v < 0) v = 0;
  FPosition = v;
  // A read map moves its window on the next read, so a seek costs no read.
  if (ViewPointer && open_mode_ == 2 && !window_holds(v, 0)) move_window(v, 0);
}

// The pointer holds until the window next moves. Storing through it advances neither FPosition nor
// FFileSize, so bytes put past the end of the data are not counted as written.
uint8_t* TYQ_FileMap::dataPtr() {
  if (!ViewPointer) return nullptr;
  if (!window_holds(FPosition, 1) && !move_window(FPosition, 1)) return nullptr;
  return ViewPointer + (FPosition - buf_start_pos);
}

int64_t TYQ_FileMap::_ReadDataFrom(const ByteString& fname, int64_t offset, void* buf,
                                   int64_t bufSize) {
  auto m = OpenRead(fname, offset, bufSize + kOneShotExtra);
  if (!m) return -1;
  return m->ReadDataDirect(buf, bufSize);
}

// The result is sized to what was read: 500 bytes asked at offset 900 of a 1000-byte file give
// 100. A failed read leaves it empty and returns -1.
int64_t TYQ_FileMap::_ReadDataFrom(const ByteString& fname, int64_t offset, int64_t size,
                                   TBytes& out_data) {
  out_data.clear();
  auto m = OpenRead(fname, offset, size + kOneShotExtra);
  if (!m) return -1;
  int64_t avail = std::max<int64_t>(0, std::min(size, m->FileSize() - m->Position()));
  out_data.resize(static_cast<size_t>(avail));
  int64_t got = avail > 0 ? m->ReadDataDirect(out_data.data(), avail) : 0;
  out_data.resize(static_cast<size_t>(std::max<int64_t>(0, got)));
  return got;
}

// Bytes outside the written range are kept: 10 bytes written at offset 0 of a 100-byte file leave
// the other 90 in place. SetPosition turns a negative offset into 0.
int64_t TYQ_FileMap::WriteDataToFile(const ByteString& fname, const void* data, int64_t len,
                                     int64_t offset) {
  auto m = OpenWrite(fname, len);
  if (!m) return -1;
  m->SetPosition(offset);
  return m->WriteData(data, len);
}

// An unreadable file and an empty one both give an empty string.
std::string TYQ_FileMap::FileToStr(const ByteString& fname) {
  auto m = OpenRead(fname, 0, 0);
  if (!m) return {};
  std::string out(static_cast<size_t>(m->FileSize()), '\0');
  int64_t got = m->ReadData(out.data(), m->FileSize());
  out.resize(static_cast<size_t>(std::max<int64_t>(0, got)));
  return out;
}

// ---- reader stream ----

std::unique_ptr<TYQ_FileMap_Reader_Stream> TYQ_FileMap_Reader_Stream::Create(
    const ByteString& fname) {
  auto m = TYQ_FileMap::OpenRead(fname, 0, kWindow);
  if (!m) return nullptr;
  return std::unique_ptr<TYQ_FileMap_Reader_Stream>(new TYQ_FileMap_Reader_Stream(std::move(m)));
}

int32_t TYQ_FileMap_Reader_Stream::Read(void* buffer, int32_t count) {
  int64_t got = map_->ReadData(buffer, count);
  // A failure is reported as 0, so callers see it as the end of the data.
  return got < 0 ? 0 : static_cast<int32_t>(got);
}

int64_t TYQ_FileMap_Reader_Stream::Read64(void* buffer, int64_t count) {
  int64_t total = 0;
  auto* out = static_cast<uint8_t*>(buffer);
  while (total < count) {
    int64_t piece = count - total > 0xFFFFFFFELL ? kRead64Piece : count - total;
    int64_t got = map_->ReadData(out + total, piece);
    if (got <= 0) break;
    total += got;
    // A short piece ends the loop at once, saving a further read that would find nothing. A
    // failure after earlier pieces still returns what they delivered.
    if (got < piece) break;
  }
  return total;
}

int64_t TYQ_FileMap_Reader_Stream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = origin == TSeekOrigin::soBeginning ? 0
                 : origin == TSeekOrigin::soCurrent ? map_->Position()
                                                    : map_->FileSize();
  map_->SetPosition(base + offset);
  // Reports the position after clamping: seeking -10 from the end of 1000 bytes gives 990, while a
  // target below zero gives 0.
  return map_->Position();
}

int64_t TYQ_FileMap_Reader_Stream::ReadDataFrom(const ByteString& fname, int64_t offset,
                                                void* buf, int64_t bufSize) {
  if (!buf || bufSize < 1) return 0;
  // What a reader stream would do (open, position, read, close) without its window or a
  // size query: a read at or past the end of a file, or of an empty one, gives 0 and
  // leaves the buffer alone, a missing file -1. O_NONBLOCK keeps a FIFO from stalling the
  // open; a read from one (or from a folder) then fails.
  std::string os = filemap_os_path(fname);
  if (os.empty()) return -1;
  UniqueFd fd(retry_eintr(
      [&] { return ::open(os.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); }));
  if (!fd) return -1;
  // A negative offset means the start here, unlike in OpenRead, where it counts back from the end.
  ssize_t got = pread_all(fd.get(), buf, static_cast<size_t>(bufSize), std::max<int64_t>(0, offset));
  return got < 0 ? -1 : got;
}

}  // namespace qelt
