// The split file: one logical file as numbered part files.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "foundation/system/ex_funcs_file.h"
#include "storage/files/yq_file_io.h"

namespace qelt {

namespace {

std::string split_os_path(const ByteString& fname) {
  return file_os_name(path_slashes(fname));
}

// The part's size, or -1 when it is missing or not a regular file.
int64_t split_part_size(const ByteString& name) {
  std::string os = split_os_path(name);
  struct stat st;
  if (os.empty() || ::stat(os.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

// Upper and lower case count the same, so "RW" writes; a plain "w" does not and opens for reading.
bool split_mode_writes(std::string_view mode) {
  std::string m(mode);
  for (auto& c : m)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
  return m == "rw" || m == "readwrite" || m == "wr";
}

}  // namespace

// The first part carries the plain name and the others a number: a.dat, a.dat.1, a.dat.2.
ByteString TYQ_Splited_file::part_name(const ByteString& fname, int64_t idx) {
  if (idx <= 0) return fname;
  return ByteString(fname.str() + "." + std::to_string(idx), fname.code_page());
}

// Finds the parts by counting up from 0 and stops at the first one that is missing or empty, so
// later parts behind a gap are not seen. Parts of 100, 100 and 40 bytes give a part size of 100,
// Fsize 240 and clip_count 3.
std::shared_ptr<TYQ_Splited_file> TYQ_Splited_file::create(const ByteString& fname,
                                                           std::string_view Mode,
                                                           int64_t f_part_size) {
  std::shared_ptr<TYQ_Splited_file> f(new TYQ_Splited_file());
  f->FfileName = fname;
  f->is_RW_mode = split_mode_writes(Mode);
  f->Fpart_size = f_part_size;
  for (int64_t k = 0;; ++k) {
    int64_t sz = split_part_size(part_name(fname, k));
    if (sz <= 0) break;
    // Without a given size the first part sets it, which holds because only the last part of a set
    // may be shorter.
    if (f->Fpart_size == 0) f->Fpart_size = sz;
    f->clip_count++;
    f->Fsize += sz;
  }
  if (f->clip_count < 1) f->clip_count = 1;
  if (f->Fpart_size < 1) f->Fpart_size = kDefaultPartSize;
  // The range of part 0 is selected but nothing is opened; last_fh stays empty until a read, a
  // write or set_position needs it.
  f->last_idx = 0;
  f->last_begin_pos = 0;
  f->last_end_pos = f->Fpart_size;
  f->Fposition = 0;
  return f;
}

std::shared_ptr<TYQ_Splited_file> TYQ_Splited_file::OpenWrite(const ByteString& fname,
                                                              int64_t f_part_size) {
  return create(fname, "rw", f_part_size);
}

std::shared_ptr<TYQ_Splited_file> TYQ_Splited_file::openRead(const ByteString& fname,
                                                             int64_t f_part_size) {
  return create(fname, "r", f_part_size);
}

// Opens the set anew for each call, so it suits single reads. A negative offset counts as 0.
int32_t TYQ_Splited_file::ReadDataFrom(const ByteString& fname, void* buf, int32_t buflen,
                                       int64_t offset) {
  auto f = openRead(fname, 0);
  f->set_position(offset < 0 ? 0 : offset);
  return f->ReadData(buf, buflen);
}

// Uses the same stop rule as create, so both agree on the length.
int64_t TYQ_Splited_file::getFileLength(const ByteString& fname) {
  int64_t total = 0;
  for (int64_t k = 0;; ++k) {
    int64_t sz = split_part_size(part_name(fname, k));
    if (sz <= 0) return total;
    total += sz;
  }
}

TYQ_Splited_file::~TYQ_Splited_file() { close_part(); }

void TYQ_Splited_file::close_part() {
  if (last_fh) (void)last_fh->close();
  last_fh.reset();
}

// Opens the part in last_idx. When writing, a missing part is created; when reading, quiet turns a
// missing part into false, which ReadData takes as the end.
bool TYQ_Splited_file::open_part(bool quiet) {
  ByteString name = part_name(FfileName, last_idx);
  if (is_RW_mode) {
    last_fh = TShareFile::OpenWrite(name);
  } else {
    if (quiet && split_part_size(name) < 0) return false;
    last_fh = TShareFile::OpenRead(name);  // raises when the part is missing
  }
  last_file_size = last_fh->GetSize();
  clip_count = std::max(clip_count, last_idx + 1);
  return true;
}

// Keeps the open part while p lies in its range; otherwise closes it and only works out the new
// range. With a part size of 100, p = 250 selects part 2 with the range 200 to 300, end excluded.
// Callers open the part themselves.
void TYQ_Splited_file::select_part_of(int64_t p) {
  if (p >= last_begin_pos && p < last_end_pos) return;
  close_part();
  last_idx = static_cast<int32_t>(p / Fpart_size);
  last_begin_pos = static_cast<int64_t>(last_idx) * Fpart_size;
  last_end_pos = last_begin_pos + Fpart_size;
}

// The position may go beyond the end; writeData fills the gap then. Moving to another part does
// not open it, so a missing part shows only when it is used.
void TYQ_Splited_file::set_position(int64_t p) {
  if (p < 0) p = 0;
  Fposition = p;
  if (p < last_begin_pos || p >= last_end_pos) {
    select_part_of(p);
    return;
  }
  if (!last_fh) open_part(false);
  last_fh->SetPosition(p - last_begin_pos);
}

int32_t TYQ_Splited_file::ReadData(void* data, int32_t datalen) {
  if (!data || datalen < 1) return 0;
  auto* out = static_cast<uint8_t*>(data);
  int32_t total = 0;
  while (total < datalen) {
    select_part_of(Fposition);
    if (!last_fh && !open_part(true)) break;
    // A read is cut at the part's end and goes on in the next: with parts of 100, 50 bytes from 80
    // take 20 from part 0 and 30 from part 1.
    int64_t want = std::min<int64_t>(datalen - total, last_end_pos - Fposition);
    // Fposition is the one that counts, so the part's own position is set from it before each
    // read.
    last_fh->SetPosition(Fposition - last_begin_pos);
    int32_t got = last_fh->ReadData(out + total, static_cast<int32_t>(want));
    if (got <= 0) break;
    total += got;
    Fposition += got;
  }
  return total;
}

int32_t TYQ_Splited_file::writeData(const void* data, int32_t datalen) {
  if (!data || datalen < 1 || !is_RW_mode) return 0;
  // With a part size of 100, an end at 150 and a write at 420, parts 1, 2 and 3 are brought to 100
  // bytes and the data then starts at byte 20 of part 4.
  if (Fposition > Fsize) {
    // Every part before the one the write starts in becomes full, so the set stays one
    // run of parts and each byte keeps its logical offset.
    int64_t first = Fsize / Fpart_size, last = Fposition / Fpart_size;
    for (int64_t k = first; k < last; ++k) {
      // The part that is already open is grown through its own handle instead of being opened a
      // second time.
      if (k == last_idx && last_fh) {
        if (last_fh->GetSize() < Fpart_size) last_fh->SetSize(Fpart_size);
        last_file_size = Fpart_size;
        continue;
      }
      auto part = TShareFile::OpenWrite(part_name(FfileName, k));
      if (part->GetSize() < Fpart_size) part->SetSize(Fpart_size);
      (void)part->close();
    }
    clip_count = std::max<int32_t>(clip_count, static_cast<int32_t>(last));
  }
  const auto* in = static_cast<const uint8_t*>(data);
  int32_t done = 0;
  while (done < datalen) {
    select_part_of(Fposition);
    if (!last_fh) open_part(false);
    int64_t at = Fposition - last_begin_pos;
    int64_t n = std::min<int64_t>(datalen - done, Fpart_size - at);
    last_fh->SetPosition(at);
    int32_t put = last_fh->WriteData(in + done, static_cast<int32_t>(n));
    // A failed write ends the loop, and the result tells how many bytes were stored; Fposition
    // stands right behind them.
    if (put <= 0) break;
    last_file_size = std::max(last_file_size, at + put);
    done += put;
    Fposition += put;
    if (Fposition > Fsize) Fsize = Fposition;
  }
  return done;
}

void TYQ_Splited_file::FlushBuffer() {
  if (last_fh) last_fh->FlushBuffer();
}

// Deletes the parts before the current one, for a reader that only moves forward. Going back is
// then impossible, and create would stop at once because part 0 is gone.
void TYQ_Splited_file::PurgeOldParts() {
  for (int32_t k = 0; k < last_idx; ++k) {
    std::string os = split_os_path(part_name(FfileName, k));
    if (!os.empty()) ::unlink(os.c_str());
  }
}

}  // namespace qelt
