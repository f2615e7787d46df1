/*
 * Reads and writes files through one buffered window and builds the copying, moving, dumping and
 * caching helpers on top of it. FBuffer mirrors the file from FBufStartPos to FBufEndPos, FFilePos
 * is the logical position, and FModified marks bytes not yet written. FlushAndRefill writes those
 * bytes out and moves the window, so code that goes to the descriptor directly must flush first.
 * Write errors may show only at the last flush, so writers call close() and check it. The pool
 * shares open files by name, and the caching file reloads its copy when the modification time
 * changes.
 */
#include "storage/files/yq_file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "foundation/system/ex_funcs_file.h"
#include "foundation/containers/ext_mem_fifo.h"
#include "foundation/bytes/byte_order.h"
#include "foundation/digest/yq_encoder_base64.h"
#include "foundation/digest/yq_encoder_md5.h"

namespace qelt {

namespace {

[[noreturn]] void throw_open_error(int err, const std::string& os_path) {
  throw std::system_error(err, std::generic_category(), "open " + os_path);
}

[[noreturn]] void throw_write_error() { throw EStreamError("Stream write error"); }

ByteString slashed(const ByteString& fname) { return path_slashes(fname); }

// A byte that begins a character of two (or four) bytes in code page 936.
bool path_lead_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x81 && b <= 0xFE;
}

// An empty system name counts as a file that isn't there.
bool stat_of(const ByteString& fname, struct stat& st) {
  std::string os = file_os_name(slashed(fname));
  return !os.empty() && ::stat(os.c_str(), &st) == 0;
}

// A file (not a folder) exists at the name, links followed.
bool file_exists(const ByteString& fname) {
  struct stat st;
  return stat_of(fname, st) && !S_ISDIR(st.st_mode);
}

// Changes ASCII letters only and ignores the locale: 'A' is 0x41, and setting bit 0x20 gives 0x61,
// 'a'.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// One file under two names: the same bytes, or the same device and inode (a link, or a
// file system that folds letter case).
bool same_file(const ByteString& a, const ByteString& b) {
  if (slashed(a).view() == slashed(b).view()) return true;
  struct stat sa, sb;
  return stat_of(a, sa) && stat_of(b, sb) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Copies from src's position to dst's position, at most `limit` bytes (all when negative),
// in chunks; `copied` gets the count. False when a read failed before the end or a write
// failed; true when the source was read to its end (or the limit was reached).
bool copy_stream(TStream& src, TStream& dst, int64_t limit, int32_t chunk, int64_t& copied) {
  std::vector<uint8_t> buf(static_cast<size_t>(chunk));
  copied = 0;
  try {
    while (limit < 0 || copied < limit) {
      int32_t want = chunk;
      if (limit >= 0) want = static_cast<int32_t>(std::min<int64_t>(chunk, limit - copied));
      int32_t r = src.Read(buf.data(), want);
      // A read that gives nothing ends the copy as if the source were finished; CopyShareFile and
      // CopyShareFiles therefore also compare the count with the source's size.
      if (r <= 0) break;
      if (dst.Write(buf.data(), r) != r) return false;
      copied += r;
    }
    return true;
  } catch (const std::exception&) {
    // copied still tells how much got through before the exception.
    return false;
  }
}

// Counts days from 30 December 1899, which is 25,569 days before the Unix epoch: 43,200,000 ms,
// half a day, gives 25569.5.
double unix_msec_to_utc_datetime(int64_t ms) {
  constexpr double kDaysDateTimeToUnix = 25569.0;
  return static_cast<double>(ms) / 86400000.0 + kDaysDateTimeToUnix;
}

}  // namespace

void path_slashes_in_place(std::string& path, uint16_t code_page) {
  if (code_page == CP_UTF8) {
    // In UTF-8 the bytes of a longer character are all 0x80 or above, so a backslash byte is
    // always a real backslash.
    std::replace(path.begin(), path.end(), '\\', '/');
    return;
  }
  for (size_t i = 0; i < path.size(); ++i) {
    if (path_lead_byte(path[i])) {
      // The second byte of a code page 936 character may itself be 0x5C, the backslash; skipping
      // it keeps the character whole.
      ++i;
    } else if (path[i] == '\\') {
      path[i] = '/';
    }
  }
}

ByteString path_slashes(const ByteString& path) {
  ByteString out = path;
  path_slashes_in_place(out.str(), out.code_page());
  return out;
}

// Gives the index just after the last separator: 2 for "a/b.txt", 0 when there is none, and the
// path's length when it ends in one. A delim of 0 leaves '/' as the only separator.
size_t path_last_name_at(std::string_view path, uint16_t code_page, char delim) {
  const auto separates = [delim](char c) { return c == '/' || (delim != 0 && c == delim); };
  if (code_page == CP_UTF8) {
    size_t i = path.size();
    while (i > 0 && !separates(path[i - 1])) --i;
    return i;
  }
  // Whether a byte is a lead or a trail byte depends on those before it, so this code page has to
  // be scanned from the front.
  size_t at = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path_lead_byte(path[i])) {
      ++i;
    } else if (separates(path[i])) {
      at = i + 1;
    }
  }
  return at;
}

// ---------------------------------------------------------------------------------------
// TBufferedFileStream

TBufferedFileStream::TBufferedFileStream(UniqueFd fd, int32_t buffer_size)
    : fd_(std::move(fd)), FBuffer(static_cast<size_t>(std::max(buffer_size, 1))),
      FBufferSize(std::max(buffer_size, 1)) {
  // Asked once: a write that fits the window then makes no system call at all.
  const int mode = fd_ ? fd_access_mode(fd_.get()) : -1;
  writable_ = mode == O_WRONLY || mode == O_RDWR;
  // Loads the first window at position 0; with no usable descriptor the read fails and the window
  // stays empty.
  FlushAndRefill(true);
}

TBufferedFileStream::~TBufferedFileStream() {
  try {
    FlushAndRefill(false);
  } catch (...) {
    // The owner that needs to know calls close() first.
  }
}

// Reports what the destructor has to swallow: false when the last flush or the closing of the
// descriptor failed.
bool TBufferedFileStream::close() noexcept {
  bool ok = true;
  try {
    FlushAndRefill(false);
  } catch (...) {
    ok = false;
  }
  if (fd_ && !fd_.close()) ok = false;
  // Bytes that could not be written are given up here, or the destructor would try to write them
  // to a closed descriptor.
  FModified = false;
  return ok;
}

// Writes out a changed window, then moves it to FFilePos: loaded from the file with refill, empty
// without. If the write throws, the window stays where it was.
void TBufferedFileStream::FlushAndRefill(bool refill) {
  if (FModified) {
    // The whole window is written, not just the changed part, so its bytes must have no gaps.
    // Write keeps to this by storing only from a position inside the window or at its end.
    size_t n = static_cast<size_t>(FBufEndPos - FBufStartPos);
    if (!pwrite_all(fd_.get(), FBuffer.data(), n, static_cast<off_t>(FBufStartPos))) {
      throw_write_error();  // FModified stays set: a later flush tries again
    }
    FModified = false;
  }
  FBufStartPos = FFilePos;
  if (refill) {
    ssize_t r = pread_all(fd_.get(), FBuffer.data(), static_cast<size_t>(FBufferSize),
                          static_cast<off_t>(FFilePos));
    // A failed read leaves an empty window and FKnownEnd as it was or unknown, rather than a false
    // end of file.
    FBufEndPos = FBufStartPos + std::max<ssize_t>(r, 0);
    // A short read shows where the file ends: with a 4096-byte buffer at position 10,000, getting
    // 2000 bytes sets the known end to 12,000. A value of -1 means the end isn't known.
    if (r >= 0 && r < FBufferSize) {
      FKnownEnd = FBufEndPos;
    } else if (FKnownEnd < FBufEndPos) {
      FKnownEnd = -1;  // the file goes on past what was known of it
    }
  } else {
    FBufEndPos = FBufStartPos;
  }
}

// Asks the system, so bytes still waiting in the window aren't counted; Size() flushes before it
// asks. A failure gives 0.
int64_t TBufferedFileStream::file_size_now() const {
  struct stat st;
  if (!fd_ || ::fstat(fd_.get(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

// Takes one of three ways: large reads go straight to the caller's buffer, small jumps do too, and
// small reads in sequence are served from the window. A result below count means the end or an
// error.
int32_t TBufferedFileStream::Read(void* buffer, int32_t count) {
  if (count <= 0 || !fd_) return 0;
  if (count >= FBufferSize) {
    // Changed bytes must reach the file first, or this direct read would return the old ones.
    FlushAndRefill(false);
    ssize_t r = pread_all(fd_.get(), buffer, static_cast<size_t>(count), static_cast<off_t>(FFilePos));
    if (r <= 0) return 0;
    FFilePos += r;
    FLastReadEnd = FFilePos;
    return static_cast<int32_t>(r);
  }
  if (FFilePos < FBufStartPos || FFilePos + count > FBufEndPos) {
    // A read that misses the window and does not go on from the last one (a jump: the
    // next is as unlikely to follow) takes only what it asks for, straight into the
    // caller's buffer. A read that goes on from the last refills the window ahead of it.
    if (FFilePos != FLastReadEnd) {
      // The range may overlap unwritten bytes in the window. An unchanged window is left alone and
      // can still serve later reads.
      if (FModified) FlushAndRefill(false);
      ssize_t r = pread_all(fd_.get(), buffer, static_cast<size_t>(count), static_cast<off_t>(FFilePos));
      if (r <= 0) return 0;
      FFilePos += r;
      FLastReadEnd = FFilePos;
      return static_cast<int32_t>(r);
    }
    FlushAndRefill(true);
  }
  // Near the end the refilled window may hold less than count, or nothing when the position lies
  // past the end.
  int64_t avail = std::max<int64_t>(FBufEndPos - FFilePos, 0);
  int32_t n = static_cast<int32_t>(std::min<int64_t>(count, avail));
  if (n > 0) std::memcpy(buffer, FBuffer.data() + (FFilePos - FBufStartPos), static_cast<size_t>(n));
  FFilePos += n;
  FLastReadEnd = FFilePos;
  return n;
}

int32_t TBufferedFileStream::Write(const void* buffer, int32_t count) {
  if (count <= 0 || !fd_) return 0;
  if (!writable_) return 0;  // nothing to flush later
  if (count >= FBufferSize) {
    // The older buffered bytes must go out before the new ones; flushed later, they could
    // overwrite this block.
    FlushAndRefill(false);
    if (!pwrite_all(fd_.get(), buffer, static_cast<size_t>(count), static_cast<off_t>(FFilePos))) {
      return 0;
    }
    FFilePos += count;
    // Leaves an empty window at the new position, so that no stale copy of the block just written
    // is served.
    FBufStartPos = FBufEndPos = FFilePos;
    if (FKnownEnd >= 0 && FFilePos > FKnownEnd) FKnownEnd = FFilePos;
    return count;
  }
  if (FFilePos < FBufStartPos || FFilePos > FBufEndPos || FFilePos + count > FBufStartPos + FBufferSize) {
    // At or past the known end there is nothing to load, so a writer that appends is spared a read
    // for each new window.
    FlushAndRefill(FKnownEnd < 0 || FFilePos < FKnownEnd);
  }
  std::memcpy(FBuffer.data() + (FFilePos - FBufStartPos), buffer, static_cast<size_t>(count));
  FModified = true;
  FFilePos += count;
  // The end only moves outwards: overwriting bytes in the middle keeps the loaded ones behind
  // them.
  if (FFilePos > FBufEndPos) FBufEndPos = FFilePos;
  if (FKnownEnd >= 0 && FFilePos > FKnownEnd) FKnownEnd = FFilePos;
  return count;
}

// Returns the new position, or -1 with the position unchanged when the target lies before the
// start. A target past the end is allowed.
int64_t TBufferedFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t target;
  switch (origin) {
    case TSeekOrigin::soBeginning:
      target = offset;
      break;
    case TSeekOrigin::soCurrent:
      target = FFilePos + offset;
      break;
    default:
      // Buffered bytes may make the file longer, so they are written before its size is asked.
      // With 100 bytes and an offset of -10 the target is 90.
      if (FBuffered) FlushAndRefill(false);
      FKnownEnd = file_size_now();
      target = FKnownEnd + offset;
      if (target < 0) return -1;
      FFilePos = target;
      return FFilePos;
  }
  if (target < 0) return -1;  // the position never goes before the start
  // A target inside the window or exactly at its end keeps it, so appending stays buffered; any
  // other target writes changed bytes out now.
  if (FBuffered && (target < FBufStartPos || target > FBufEndPos)) FlushAndRefill(false);
  FFilePos = target;
  return FFilePos;
}

// Goes to the end and back, which flushes and empties the window. The position is unchanged
// afterwards, but the call costs system calls and isn't a plain getter.
int64_t TBufferedFileStream::Size() {
  int64_t pos = FFilePos;
  int64_t size = Seek(0, TSeekOrigin::soEnd);
  Seek(pos, TSeekOrigin::soBeginning);
  return size;
}

bool TBufferedFileStream::SetSize(int64_t new_size) {
  if (new_size < 0 || !fd_) return false;
  // A window that reaches past the new end must be written and dropped before the cut; flushed
  // afterwards, it would make the file grow again.
  if (new_size < FBufEndPos) FlushAndRefill(false);
  FBuffered = false;
  bool ok = ::ftruncate(fd_.get(), static_cast<off_t>(new_size)) == 0;
  // The position moves to the new end, for growing as well as cutting, so callers that write from
  // the start must seek back to 0.
  if (ok) FFilePos = FKnownEnd = new_size;
  FBuffered = true;
  return ok;
}

// Only grows the buffer, and puts the position back to 0, so the caller must seek again. The flush
// comes first because assign discards the old bytes.
void TBufferedFileStream::ResizeBuffer(int32_t new_size) {
  if (new_size <= FBufferSize) return;
  FlushAndRefill(false);
  FBuffer.assign(static_cast<size_t>(new_size), 0);
  FBufferSize = new_size;
  FFilePos = 0;
  FlushAndRefill(true);
}

// ---------------------------------------------------------------------------------------
// TShareFile

TShareFile::TShareFile(UniqueFd fd, ByteString fname, int32_t mode)
    : TBufferedFileStream(std::move(fd)), pri_fname(std::move(fname)) {
  Mode = mode;
  ReadOnly = mode == 0;
  // The starting point against which is_Data_Changed compares.
  LastSize = file_size_now();
  std::string lowered = pri_fname.str();
  for (auto& c : lowered) c = ascii_lower(c);
  // The tag is taken from the name in ASCII lower case, so names that differ only in such letters
  // share it.
  fFileTagId = md5_buf(lowered.data(), static_cast<int32_t>(lowered.size()));
}

TShareFile::~TShareFile() {
  // Wait for a thread that is inside a locked section before the file goes.
  flock.lock();
  flock.unlock();
}

// Opening for writing creates a missing file but doesn't cut an existing one: callers that replace
// the contents must set the size themselves.
UniqueFd TShareFile::open_fd(const ByteString& path, bool write) {
  std::string os = file_os_name(path);
  if (os.empty()) throw_open_error(ENOENT, os);
  if (!write) {
    struct stat st;
    if (::stat(os.c_str(), &st) != 0) throw_open_error(errno, os);
    // open() with O_RDONLY would succeed on a folder and only the reads would fail, so it is
    // refused here.
    if (S_ISDIR(st.st_mode)) throw_open_error(EISDIR, os);
  }
  int flags = write ? (O_RDWR | O_CREAT | O_CLOEXEC) : (O_RDONLY | O_CLOEXEC);
  UniqueFd fd(retry_eintr([&] { return ::open(os.c_str(), flags, 0666); }));
  if (!fd) throw_open_error(errno, os);
  return fd;
}

std::unique_ptr<TShareFile> TShareFile::OpenRead(const ByteString& fname, int32_t) {
  ByteString path = slashed(fname);
  UniqueFd fd = open_fd(path, false);
  return std::unique_ptr<TShareFile>(new TShareFile(std::move(fd), std::move(path), 0));
}

std::unique_ptr<TShareFile> TShareFile::OpenWrite(const ByteString& fname) {
  ByteString path = slashed(fname);
  UniqueFd fd = open_fd(path, true);
  return std::unique_ptr<TShareFile>(new TShareFile(std::move(fd), std::move(path), 1));
}

// Opens for writing only a regular file owned by the effective user. O_NOFOLLOW refuses a symbolic
// link as the last part of the path, and a newly created file is readable and writable by its
// owner alone.
std::unique_ptr<TShareFile> TShareFile::OpenWriteOwn(const ByteString& fname) {
  ByteString path = slashed(fname);
  const std::string os = file_os_name(path);
  if (os.empty()) throw_open_error(ENOENT, os);
  UniqueFd fd(retry_eintr([&] { return ::open(os.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); }));
  if (!fd) throw_open_error(errno, os);
  struct stat st;
  // The checks use the open descriptor, not the name, so they apply to the very file that will be
  // written.
  if (::fstat(fd.get(), &st) != 0) throw_open_error(errno, os);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) throw_open_error(EPERM, os);
  return std::unique_ptr<TShareFile>(new TShareFile(std::move(fd), std::move(path), 1));
}

TShareFileClass TShareFile::Class() {
  return {[](const ByteString& n) { return OpenRead(n); },
          [](const ByteString& n) { return OpenWrite(n); }};
}

int32_t TShareFile::ReadData(void* buf, int32_t count) {
  return (buf && count != 0) ? Read(buf, count) : 0;
}

int32_t TShareFile::WriteData(const void* buf, int32_t count) {
  return (buf && count != 0) ? Write(buf, count) : 0;
}

int32_t TShareFile::WriteBuf(const void* buf, int32_t len) {
  return (buf && len > 0) ? Write(buf, len) : 0;
}

int32_t TShareFile::WriteBuf(Tfifo_Mem_stream& fifo) {
  // held has to live until Write returns, since the data pointer is obtained through it. Nothing
  // here removes the bytes from the fifo.
  auto held = fifo.Hold();
  int32_t n = fifo.DataLength();
  return n > 0 ? Write(held.DataPointer(0), n) : 0;
}

int32_t TShareFile::WriteInteger(int32_t i) {
  uint8_t b[4];
  // Little-endian on every host: -2 is written as FE FF FF FF.
  store_le32(b, 0, static_cast<uint32_t>(i));
  return Write(b, 4);
}

int32_t TShareFile::WriteInt64(int64_t i) {
  uint8_t b[8];
  store_le64(b, 0, static_cast<uint64_t>(i));
  return Write(b, 8);
}

int32_t TShareFile::WriteBytes(const TBytes& bytes) {
  return bytes.empty() ? 0 : Write(bytes.data(), static_cast<int32_t>(bytes.size()));
}

// Writes a 4-byte length and then the bytes, the form ReadString_EX reads: "abc" becomes 03 00 00
// 00 61 62 63 and returns 7. An empty string still writes its length and returns 4.
int32_t TShareFile::WriteString_Ex(std::string_view s) {
  int32_t n = WriteInteger(static_cast<int32_t>(s.size()));
  if (!s.empty()) n += Write(s.data(), static_cast<int32_t>(s.size()));
  return n;
}

ByteString TShareFile::ReadString_EX() {
  uint8_t b[4];
  if (Read(b, 4) != 4) throw EStreamError("ReadString_EX: no length");
  int32_t len = static_cast<int32_t>(load_le32(b));
  // A zero or negative length reads as an empty string, with the position just after the length.
  if (len <= 0) return ByteString();
  // The length comes from the file: never allocate more than the file still holds.
  if (len > Size() - Position()) throw EStreamError("ReadString_EX: length past the end");
  std::string s(static_cast<size_t>(len), '\0');
  if (Read(s.data(), len) != len) throw EStreamError("ReadString_EX: short read");
  return ByteString(std::move(s));
}

// One and two bytes are read unsigned, four and eight signed: FF FF gives 65,535 and FF FF FF FF
// gives -1. Sizes other than 1, 2 and 4 read eight bytes.
int64_t TShareFile::ReadInt(int32_t fsize) {
  // Zeroed because the read counts aren't checked: bytes missing at the end of the file count as
  // zero.
  uint8_t b[8] = {};
  switch (fsize) {
    case 1:
      Read(b, 1);
      return b[0];
    case 2:
      Read(b, 2);
      return load_le16(b);
    case 4:
      Read(b, 4);
      return static_cast<int32_t>(load_le32(b));
    default:
      Read(b, 8);
      return static_cast<int64_t>(load_le64(b));
  }
}

// Leaves the position behind the appended bytes; an earlier position isn't restored.
int32_t TShareFile::AppendData(const void* data, int32_t len) {
  Seek(0, TSeekOrigin::soEnd);
  return WriteBuf(data, len);
}

void TShareFile::setEndOfFile(int64_t size) {
  if (!ReadOnly && size >= 0) SetSize(size);
}

void TShareFile::Reset() {
  if (Mode != 1) return;
  SetSize(0);
  TStream::SetPosition(0);
}

// Compares lengths only, so a rewrite of the same length goes unnoticed. Growing from 100 to 150
// gives pos 100 and len 50; shrinking from 150 to 40 gives pos 40 and len 0.
bool TShareFile::is_Data_Changed(int64_t& pos, int64_t& len) {
  int64_t now = Size();
  if (now == LastSize) return false;
  pos = std::min(now, LastSize);
  len = std::max<int64_t>(now - LastSize, 0);
  // Each change is reported once, because the new length becomes the base for the next call.
  LastSize = now;
  return true;
}

bool TShareFile::CloneTofile(const ByteString& newfname) {
  auto dest = OpenWrite(newfname);
  // The copy reads through this stream and moves its position, which is put back at the end.
  int64_t keep = Position();
  TStream::SetPosition(0);
  int64_t copied = 0;
  bool ok = copy_stream(*this, *dest, -1, kCopyChunk, copied);
  // An existing target may be longer, so it is cut to the copied length. close() is part of the
  // result because the last buffered bytes are written there.
  ok = ok && dest->SetSize(copied) && dest->close();
  TStream::SetPosition(keep);
  return ok;
}

// Writes at this file's current position. A missing source gives 0 rather than an exception.
int64_t TShareFile::CopyFromFile(const ByteString& fname) {
  if (!file_exists(fname)) return 0;
  auto src = OpenRead(fname);
  return CopyFromFile(*src);
}

int64_t TShareFile::CopyFromFile(TShareFile& fh) {
  int64_t left = fh.Size() - fh.Position();
  int64_t copied = 0;
  copy_stream(fh, *this, -1, kCopyFromChunk, copied);
  return left;
}

ByteString TShareFile::md5File(int64_t offset, int64_t block_size) {
  // The digest is read from the file itself, not from the window, so buffered bytes have to be
  // written first.
  FlushBuffer();
  if (block_size <= 0) return md5_file(pri_fname);
  // Bounded by the whole file, not by what follows offset. For 1000 bytes, offset 900 and block
  // 500, the loop stops after the 100 bytes that exist and the digest covers those.
  int64_t want = std::min(block_size, file_size_now());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return ByteString();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  std::vector<uint8_t> buf(kCopyChunk);
  int64_t done = 0;
  while (done < want && offset >= 0) {
    size_t n = static_cast<size_t>(std::min<int64_t>(want - done, kCopyChunk));
    // pread takes its own offset, so the stream's position isn't disturbed.
    ssize_t r = pread_all(fd_.get(), buf.data(), n, static_cast<off_t>(offset + done));
    if (r <= 0) break;
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(r));
    done += r;
  }
  unsigned char digest[16];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  return detail::digest_to_hex(digest, len, detail::kHexLower);
}

// ---- class functions ----

int32_t TShareFile::ReadBufFromFile(const ByteString& fname, void* buf, int32_t bufLen, int64_t fromPos) {
  // A missing file or a negative position gives 0, but a file that exists and can't be opened
  // still throws.
  if (!file_exists(fname) || fromPos < 0) return 0;
  auto f = OpenRead(fname);
  f->TStream::SetPosition(fromPos);
  return f->Read(buf, bufLen);
}

// Overwrites in place and creates a missing file; bytes outside the written range stay as they
// were.
int32_t TShareFile::WriteBufToFile(const ByteString& fname, const void* buf, int32_t bufLen, int64_t offset) {
  if (offset < 0) return 0;
  auto f = OpenWrite(fname);
  f->TStream::SetPosition(offset);
  int32_t n = f->WriteBuf(buf, bufLen);
  // A small write may still be in the window, so its count holds only once close() has succeeded;
  // otherwise the result is -1.
  return f->close() ? n : -1;
}

int32_t TShareFile::AppendBufToFile(const ByteString& fname, const void* buf, int32_t bufLen) {
  auto f = OpenWrite(fname);
  int32_t n = f->AppendData(buf, bufLen);
  return f->close() ? n : -1;
}

bool TShareFile::CopyShareFile(const ByteString& sour, const ByteString& dest) {
  if (!file_exists(sour)) return false;
  if (same_file(sour, dest)) return true;  // truncating dest would empty the source
  auto src = OpenRead(sour);
  auto dst = OpenWrite(dest);
  int64_t copied = 0;
  bool ok = copy_stream(*src, *dst, -1, kCopyChunk, copied);
  // Replacing 100 bytes by 60 would leave 40 old ones without this cut. The call stands before "&&
  // ok" so that it also runs after a failed copy.
  ok = dst->SetSize(copied) && ok;
  ok = dst->close() && ok;
  // Catches a source whose reads stopped before its end, which copy_stream reports as success.
  return ok && copied == src->Size();
}

bool TShareFile::CopyShareFiles(const std::vector<ByteString>& sour, const ByteString& dest) {
  // All sources are looked for before dest is opened, so a missing one leaves dest untouched.
  for (const auto& s : sour) {
    if (!file_exists(s)) return false;
  }
  auto dst = OpenWrite(dest);
  int64_t total = 0;
  bool ok = true;
  for (const auto& s : sour) {
    auto src = OpenRead(s);
    int64_t copied = 0;
    // A part that falls short ends the joining; dest is then cut to the bytes copied so far and
    // the result is false.
    ok = copy_stream(*src, *dst, -1, kCopyChunk, copied) && copied == src->Size();
    total += copied;
    if (!ok) break;
  }
  ok = dst->SetSize(total) && ok;
  ok = dst->close() && ok;
  return ok;
}

int64_t TShareFile::CopyFileClipTo(const ByteString& sour, int64_t offset, int64_t len,
                                    const ByteString& dest) {
  if (!file_exists(sour)) return 0;
  auto src = OpenRead(sour);
  if (offset > 0) src->TStream::SetPosition(offset);
  auto dst = OpenWrite(dest);
  int64_t copied = 0;
  // copy_stream takes a negative limit as "everything", so a negative len is raised to 0, which
  // copies nothing and leaves dest empty.
  copy_stream(*src, *dst, std::max<int64_t>(len, 0), kCopyChunk, copied);
  dst->SetSize(copied);
  dst->close();
  return copied;
}

bool TShareFile::MoveFile(const ByteString& sour, const ByteString& dest) {
  if (!file_exists(sour)) return false;
  if (same_file(sour, dest)) return true;
  ByteString d = slashed(dest);
  // rename() doesn't create folders, so the target's folder is made first.
  force_dir(extract_file_path(d.view()));
  std::string os_s = file_os_name(slashed(sour)), os_d = file_os_name(d);
  // Within one file system this is a single step that also replaces an existing target.
  if (::rename(os_s.c_str(), os_d.c_str()) == 0) return true;
  // Another file system: copy, and remove the source only once the copy is complete.
  if (!CopyShareFile(sour, dest)) return false;
  deleteFile(sour);
  return true;
}

// Judges by the outcome: a file that was already missing counts as deleted.
bool TShareFile::deleteFile(const ByteString& fname) {
  std::string os = file_os_name(slashed(fname));
  if (os.empty()) return true;
  ::unlink(os.c_str());
  struct stat st;
  // lstat looks at the name itself, so a link whose target is missing still counts as present.
  return ::lstat(os.c_str(), &st) != 0;
}

TBytes TShareFile::FileToRawData(const ByteString& fname, int64_t offset) {
  TBytes out;
  if (!file_exists(fname)) return out;
  auto f = OpenRead(fname);
  int64_t size = f->Size();
  offset = std::max<int64_t>(offset, 0);
  // An offset at or past the end gives no bytes, and the subtraction below can't go negative.
  if (offset >= size) return out;
  out.resize(static_cast<size_t>(size - offset));
  ssize_t r = pread_all(f->handle(), out.data(), out.size(), static_cast<off_t>(offset));
  // Keeps just the bytes that were read, in case the file shrank after its size was taken.
  out.resize(static_cast<size_t>(std::max<ssize_t>(r, 0)));
  return out;
}

ByteString TShareFile::FileToText(const ByteString& fname, int64_t offset, bool is_EncodingText,
                                  const TFunc_utf_encode& func_utf_encode) {
  TBytes raw = FileToRawData(fname, offset < 1 ? 0 : offset);
  ByteString text(std::string(raw.begin(), raw.end()));
  if (!is_EncodingText) return text;
  // When text follows the UTF-8 mark EF BB BF, the mark is dropped and func_utf_encode isn't
  // called.
  if (raw.size() > 3 && raw[0] == 0xEF && raw[1] == 0xBB && raw[2] == 0xBF) {
    return ByteString(text.view().substr(3));
  }
  return func_utf_encode ? func_utf_encode(text) : text;
}

// Cuts the Base64 text into quoted pieces of 120 characters joined by "+" at the line ends: 130
// characters give one line of 120 and one of 10, closed by a semicolon. An empty file gives ''.
std::string TShareFile::Base64_Listing_Text(const ByteString& fname) {
  TBytes raw = FileToRawData(fname, 0);
  std::string b64 = base64_encode_buf(raw.data(), static_cast<int32_t>(raw.size())).str();
  std::string out;
  for (size_t i = 0; i < b64.size(); i += 120) {
    if (i > 0) out += "+\n";
    out += '\'';
    out += b64.substr(i, 120);
    out += '\'';
  }
  if (b64.empty()) out = "''";
  out += ";\n";
  return out;
}

void TShareFile::FileToBase64_Listing(const ByteString& fname) {
  std::string text = Base64_Listing_Text(fname);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

ByteString TShareFile::fileHexDump(const ByteString& fname, int64_t offset, int32_t dump_size) {
  // The request is held between 0 and kHexDumpMax, which also bounds the buffer.
  int32_t want = std::min(kHexDumpMax, std::max(dump_size, 0));
  std::vector<uint8_t> buf(static_cast<size_t>(want));
  int32_t n = want > 0 ? ReadBufFromFile(fname, buf.data(), want, offset) : 0;
  std::string out;
  for (int32_t i = 0; i < n; ++i) {
    if (i % 16 == 0) out += format_text("%.8x |  ", {offset + i}).str();
    out += format_text("%.2x ", {static_cast<int32_t>(buf[static_cast<size_t>(i)])}).str();
    // The text column follows a complete row of 16, so in a dump of 20 bytes the last 4 appear as
    // hex only.
    if (i % 16 == 15) {
      out += " |  ";
      for (int32_t j = i - 15; j <= i; ++j) {
        uint8_t c = buf[static_cast<size_t>(j)];
        out += (c >= 0x20 && c <= 0x7F) ? static_cast<char>(c) : '.';
      }
      out += "\r\n";
      // Adds a blank line after each 256 bytes, counted from the start of the dump and not from
      // the file's offset.
      if ((i + 1) % 256 == 0) out += "\r\n";
    }
  }
  return ByteString(std::move(out));
}

ByteString TShareFile::FileNameOf(std::string_view fname) {
  size_t p = fname.find_last_of("/\\");
  return ByteString(p == std::string_view::npos ? fname : fname.substr(p + 1));
}

ByteString TShareFile::file_ext(std::string_view fname) {
  size_t p = fname.rfind('.');
  if (p == std::string_view::npos) return ByteString();
  // The dot belongs to the result, which is at most 10 bytes long: "x.verylongext" gives
  // ".verylonge".
  return ByteString(fname.substr(p, 10));
}

ByteString TShareFile::change_file_ext(std::string_view fname, std::string_view new_ext) {
  size_t seg = fname.find_last_of("/\\");
  size_t start = seg == std::string_view::npos ? 0 : seg + 1;
  size_t dot = fname.rfind('.');
  std::string out(fname);
  // Only a dot in the last name counts: "a.b/c" with ".txt" becomes "a.b/c.txt", and "x.tar.gz"
  // with ".zip" becomes "x.tar.zip".
  if (dot != std::string_view::npos && dot >= start) out.resize(dot);
  out += new_ext;
  return ByteString(std::move(out));
}

// Turns the exception of a failed open into null, for callers that expect the file may be missing.
std::unique_ptr<TShareFile> TShareFile::TryOpenFileRead(const ByteString& fname) {
  try {
    return OpenRead(fname);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Like OpenWrite, keeps the contents of a file that already exists; null when it can't be opened.
std::unique_ptr<TShareFile> TShareFile::tryCreateFile(const ByteString& fname) {
  try {
    return OpenWrite(fname);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Grows a file but never cuts it, and returns the resulting size: an existing 500 bytes with 300
// asked for stays at 500.
int64_t TShareFile::CreateBlankFile(const ByteString& fname, int64_t sizeAtLeast) {
  ByteString path = slashed(fname);
  force_dir(extract_file_path(path.view()));
  auto f = OpenWrite(path);
  int64_t size = f->Size();
  if (size < sizeAtLeast && f->SetSize(sizeAtLeast)) size = sizeAtLeast;
  return size;
}

int64_t TShareFile::StreamToFile(TStream* st, const ByteString& fname) {
  if (!st) return 0;
  int64_t size = st->Size();
  // An empty or null stream returns before the target is opened, so an existing file keeps its
  // contents.
  if (size <= 0) return 0;
  auto f = OpenWrite(fname);
  // Cuts an older, longer file. SetSize leaves the position at the new end, so it has to go back
  // to 0 before the copy.
  f->SetSize(size);
  f->TStream::SetPosition(0);
  st->SetPosition(0);
  int64_t copied = 0;
  copy_stream(*st, *f, -1, kStreamChunk, copied);
  return f->close() ? copied : -1;
}

int64_t TShareFile::StreamFromFile(TStream& st, const ByteString& fname) {
  auto f = OpenRead(fname);
  // The target stream is sized before it is filled; the returned count tells how many bytes were
  // really copied.
  st.SetSize(f->Size());
  st.SetPosition(0);
  int64_t copied = 0;
  copy_stream(*f, st, -1, kStreamChunk, copied);
  return copied;
}

bool TShareFile::MakeLink(const ByteString& sour, const ByteString& dest, bool) {
  std::string s = file_os_name(slashed(sour)), d = file_os_name(slashed(dest));
  // symlink() fails when dest already exists, so an existing file or link isn't replaced.
  return !s.empty() && !d.empty() && ::symlink(s.c_str(), d.c_str()) == 0;
}

// ---------------------------------------------------------------------------------------
// TShare_File_pool

TShare_File_pool::TShare_File_pool() : FileClass(TShareFile::Class()) {}

TShare_File_pool::~TShare_File_pool() {
  LockGuard g(lock);
  // Drops the pool's own references; a file that a caller still holds stays open until that
  // reference goes.
  files_.clear();
}

// The caller must hold the lock. Slashes are unified before comparing, since the stored names went
// through the same step.
std::shared_ptr<TShareFile> TShare_File_pool::find_locked(const ByteString& fname) {
  ByteString name = slashed(fname);
  for (auto& f : files_) {
    if (same_ignoring_ascii_case(f->FileName().view(), name.view())) return f;
  }
  return nullptr;
}

std::shared_ptr<TShareFile> TShare_File_pool::OpenRead(const ByteString& fname) {
  std::shared_ptr<TShareFile> evicted;  // freed after the lock is left
  std::shared_ptr<TShareFile> f;
  {
    LockGuard g(lock);
    if ((f = find_locked(fname))) {
      // D4 counts the uses of an entry, and the eviction below goes by it.
      f->params.D4 += 1;
      return f;
    }
    if (!file_exists(fname)) return nullptr;
    if (static_cast<int32_t>(files_.size()) > kMaxFiles) {
      // Among the first entries up to the tenth from the end: the first used less than
      // twice, else the least used.
      size_t last = files_.size() - 10;
      // Of 40 entries, indexes 0 to 30 are examined and the nine newest are spared, so a file just
      // opened isn't thrown out for its low count.
      size_t pick = 0;
      for (size_t i = 0; i <= last; ++i) {
        if (files_[i]->params.D4 < 2) {
          pick = i;
          break;
        }
        if (files_[i]->params.D4 < files_[pick]->params.D4) pick = i;
      }
      evicted = files_[pick];
      // The file only leaves the list; callers that hold it can go on using it.
      files_.erase(files_.begin() + static_cast<std::ptrdiff_t>(pick));
    }
    // Opened while the lock is held, so two threads asking for one name can't both add it.
    f = std::shared_ptr<TShareFile>(FileClass.OpenRead(fname));
    f->params.D4 += 1;
    files_.push_back(f);
  }
  return f;
}

// Adds to the list without evicting; trimming happens in OpenRead, one entry for each newly opened
// name.
std::shared_ptr<TShareFile> TShare_File_pool::OpenWrite(const ByteString& fname) {
  LockGuard g(lock);
  if (auto f = find_locked(fname)) return f;
  auto f = std::shared_ptr<TShareFile>(FileClass.OpenWrite(fname));
  files_.push_back(f);
  return f;
}

void TShare_File_pool::Close(const ByteString& fname) {
  // Declared before the guard and so destroyed after it: the file's destructor may wait for its
  // own lock, and the pool shouldn't be held during that wait.
  std::shared_ptr<TShareFile> gone;
  LockGuard g(lock);
  auto name = slashed(fname);
  for (auto it = files_.begin(); it != files_.end(); ++it) {
    if (same_ignoring_ascii_case((*it)->FileName().view(), name.view())) {
      gone = *it;
      files_.erase(it);
      break;
    }
  }
}

int32_t TShare_File_pool::Count() {
  LockGuard g(lock);
  return static_cast<int32_t>(files_.size());
}

// ---------------------------------------------------------------------------------------
// TCacheShareFile

std::unique_ptr<TCacheShareFile> TCacheShareFile::OpenRead(const ByteString& fname, int32_t) {
  ByteString path = slashed(fname);
  UniqueFd fd = open_fd(path, false);
  std::unique_ptr<TCacheShareFile> f(new TCacheShareFile(std::move(fd), std::move(path), 0));
  // The first check isn't held back by the recheck interval, so the cache is loaded before the
  // file is handed out.
  f->CheckLastModifyTime();
  return f;
}

// Files opened for writing through this class pair are plain TShareFile objects without a cache.
TShareFileClass TCacheShareFile::Class() {
  return {[](const ByteString& n) -> std::unique_ptr<TShareFile> { return OpenRead(n); },
          [](const ByteString& n) { return TShareFile::OpenWrite(n); }};
}

bool TCacheShareFile::CheckLastModifyTime() {
  int64_t now = tick_msec();
  // Limits the calls to stat to one per kRecheckMsec, so a change may be noticed that much later.
  if (checked_once && abs_diff(now, Last_Read_Time) <= kRecheckMsec) return false;
  checked_once = true;
  // Set before the stat, so a missing file isn't asked for again at each call either.
  Last_Read_Time = now;
  struct stat st;
  if (!stat_of(FileName(), st)) return false;  // gone: the cached bytes stay
  // Milliseconds from both parts: 5 s and 250,000,000 ns give 5250.
  int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  // Any difference counts, so a file replaced by one with an older time is loaded too.
  if (mtime == lastModify) return false;
  Modify = true;
  lastModify = mtime;
  fLastModifyDateTime = msec_to_datetime(mtime);
  fGMTDateTimeStr = http_date_text(unix_msec_to_utc_datetime(mtime));
  LoadCacheData();
  if (OnModify) {
    try {
      // Called after the load, so the handler finds the new bytes. What it throws is dropped, and
      // the change is still reported.
      OnModify(*this);
    } catch (...) {
    }
  }
  return true;
}

void TCacheShareFile::LoadCacheData() {
  // The file may change size while it is read: keep exactly the bytes that were read.
  fcacheData.resize(static_cast<size_t>(file_size_now()));
  FlushBuffer();  // the window may hold the old bytes
  TStream::SetPosition(0);
  size_t got = 0;
  while (got < fcacheData.size()) {
    // Read takes a 32-bit count, so a larger file is fetched in several rounds.
    int32_t want = static_cast<int32_t>(std::min<size_t>(fcacheData.size() - got, INT32_MAX));
    int32_t r = Read(fcacheData.data() + got, want);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  fcacheData.resize(got);
}

TBytes TCacheShareFile::CacheData() {
  // Cleared before the check, so afterwards Modify tells whether this very call loaded new data.
  Modify = false;
  CheckLastModifyTime();
  return fcacheData;
}

}  // namespace qelt
