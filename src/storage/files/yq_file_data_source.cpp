/*
 * Serves blocks of a file, or of a container of files, to callers that ask by offset. A factory
 * checks that there is something to read, records the size and hands back a source; ReadData then
 * answers for each offset. The plain source opens the file for each read, while the _ex one opens
 * it at the first read and shares the handle under a lock. The container sources move the
 * container's own position, and the 2in1 form adds the index file and an 8-byte tail behind the
 * data.
 */
#include "storage/files/yq_file_data_source.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/system/ex_funcs_file.h"

namespace qelt {

namespace {

// The size of a regular file (links followed); -1 when there is none.
int64_t ds_file_size(const ByteString& name) {
  struct stat st;
  std::string os = file_os_name(name);
  if (os.empty() || ::stat(os.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

// Opens a handle of its own, so a copy doesn't move the position of a handle that other readers
// share. Returns the bytes passed on, which is less than size when the file ends early.
int64_t ds_copy_from_file(const ByteString& fname, TStream& st, int64_t offset, int64_t size) {
  if (offset < 0) offset = 0;
  auto f = TShareFile::OpenRead(fname);
  f->SetPosition(offset);
  constexpr int64_t kBlock = 65536;
  std::vector<uint8_t> block(kBlock);
  int64_t done = 0;
  while (done < size) {
    // At most one block, so the cast fits: a size of 100,000 is read as 65,536 and then 34,464.
    int32_t want = static_cast<int32_t>(std::min(kBlock, size - done));
    int32_t n = f->ReadData(block.data(), want);
    if (n < 1) break;
    st.Write(block.data(), n);
    done += n;
  }
  return done;
}

// Fills the caller's array with the index size and the marker, both little-endian, and returns it;
// a size of 300 starts the tail with 2C 01 00 00.
const uint8_t* ds_tail(int32_t idx_size, uint8_t (&t)[8]) {
  for (int i = 0; i < 4; ++i) t[i] = static_cast<uint8_t>(static_cast<uint32_t>(idx_size) >> (8 * i));
  for (int i = 0; i < 4; ++i) t[4 + i] = static_cast<uint8_t>(TYQ_VPath_in_File::kTailMarker >> (8 * i));
  return t;
}

}  // namespace

// ---- TYQ_Data_source_File ----

std::unique_ptr<TYQ_Data_source_File> TYQ_Data_source_File::CreateFileDataSource(const ByteString& fname, bool freeMe) {
  int64_t size = ds_file_size(fname);
  if (size < 0) return nullptr;
  auto s = std::make_unique<TYQ_Data_source_File>();
  s->fileName = fname;
  s->SetSize(size);
  s->SetisFreeMe(freeMe);
  return s;
}

// Each call opens the file anew, so there is no position for parallel readers to disturb.
int32_t TYQ_Data_source_File::ReadData(void* buf, int32_t buflen, int64_t offset) {
  return TShareFile::ReadBufFromFile(fileName, buf, buflen, offset);
}

int64_t TYQ_Data_source_File::CopyDataTo(TStream& st, int64_t offset, int64_t size) {
  return ds_copy_from_file(fileName, st, offset, size);
}

// ---- TYQ_Data_source_File_ex ----

std::unique_ptr<TYQ_Data_source_File_ex> TYQ_Data_source_File_ex::CreateFileDataSource(const ByteString& fname,
                                                                                      bool freeMe) {
  int64_t size = ds_file_size(fname);
  if (size < 0) return nullptr;
  auto s = std::make_unique<TYQ_Data_source_File_ex>();
  s->fileName = fname;
  s->SetSize(size);
  s->SetisFreeMe(freeMe);
  return s;
}

int32_t TYQ_Data_source_File_ex::ReadData(void* buf, int32_t buflen, int64_t offset) {
  TShareFile* f = nullptr;
  {
    // This mutex guards only the opening. Once fh is set it isn't replaced, so the plain pointer
    // taken here stays good after the guard is left.
    std::lock_guard<std::mutex> g(open_);
    if (!fh) {
      try {
        fh = TShareFile::OpenRead(fileName);
      } catch (...) {
        // fh stays null after a failed open, so the next read tries again.
        return 0;
      }
    }
    f = fh.get();
  }
  // The position belongs to the shared handle: without the lock another reader could move it
  // between SetPosition and ReadData.
  f->lockEnter();
  int32_t n = 0;
  try {
    f->SetPosition(std::max<int64_t>(0, offset));
    n = f->ReadData(buf, buflen);
  } catch (...) {
    // The exception stops here so that lockExit below still runs; otherwise later readers would
    // wait forever.
    n = 0;
  }
  f->lockExit();
  return n;
}

int64_t TYQ_Data_source_File_ex::CopyDataTo(TStream& st, int64_t offset, int64_t size) {
  return ds_copy_from_file(fileName, st, offset, size);
}

// ---- TYQ_Data_source_vpath_file ----

std::unique_ptr<TYQ_Data_source_vpath_file> TYQ_Data_source_vpath_file::CreateVPathFileDS_FromIdx(
    const ByteString& idx_fname, bool freeMe) {
  if (ds_file_size(idx_fname) < 0) return nullptr;
  auto vp = TYQ_VPath_in_File::openRead(idx_fname, ByteString());
  // Set before ownership is given up by release, so that the source's destructor deletes the
  // container.
  vp->set_autoFreeByDS(true);
  return CreateVPathFileDS_From(vp.release(), freeMe);
}

std::unique_ptr<TYQ_Data_source_vpath_file> TYQ_Data_source_vpath_file::CreateVPathFileDS_From(
    TYQ_VPath_in_File* vp_file, bool freeMe) {
  if (!vp_file) return nullptr;
  auto s = std::make_unique<TYQ_Data_source_vpath_file>();
  s->vpath = vp_file;
  s->SetSize(vp_file->Size());
  s->SetisFreeMe(freeMe);
  return s;
}

TYQ_Data_source_vpath_file::~TYQ_Data_source_vpath_file() {
  // A container without the flag stays the caller's and must outlive this source.
  if (vpath && vpath->autoFreeByDS()) delete vpath;
}

int32_t TYQ_Data_source_vpath_file::ReadData(void* buf, int32_t buflen, int64_t offset) {
  if (!vpath) return -1;
  // The position is kept in the container and there is no lock here, so two reads at once would
  // disturb each other.
  vpath->set_position(offset);
  return vpath->ReadData(buf, buflen, true);
}

// ---- TYQ_Data_source_vpath_file_2in1 ----

std::unique_ptr<TYQ_Data_source_vpath_file_2in1> TYQ_Data_source_vpath_file_2in1::make(TYQ_VPath_in_File* vp_file,
                                                                                       bool freeMe) {
  auto s = std::unique_ptr<TYQ_Data_source_vpath_file_2in1>(new TYQ_Data_source_vpath_file_2in1());
  s->vpath = vp_file;
  s->SetisFreeMe(freeMe);
  s->idx_file = TShareFile::OpenRead(vp_file->idx_fname());
  s->idx_file_size = static_cast<int32_t>(std::min<int64_t>(s->idx_file->Size(), INT32_MAX));
  // With 1000 bytes of data and an index of 300 the size is 1308: data at 0 to 999, index at 1000
  // to 1299, tail at 1300 to 1307.
  s->SetSize(vp_file->Size() + s->idx_file_size + 8);
  return s;
}

std::unique_ptr<TYQ_Data_source_vpath_file_2in1> TYQ_Data_source_vpath_file_2in1::CreateVPathFileDS_FromIdx(
    const ByteString& idx_fname, bool freeMe) {
  if (ds_file_size(idx_fname) < 0) return nullptr;
  auto vp = TYQ_VPath_in_File::openRead(idx_fname, ByteString());
  vp->set_autoFreeByDS(true);
  TYQ_VPath_in_File* raw = vp.release();
  try {
    return make(raw, freeMe);
  } catch (...) {
    delete raw;
    throw;
  }
}

std::unique_ptr<TYQ_Data_source_vpath_file_2in1> TYQ_Data_source_vpath_file_2in1::CreateVPathFileDS_From(
    TYQ_VPath_in_File* vp_file, bool freeMe) {
  if (!vp_file) return nullptr;
  return make(vp_file, freeMe);
}

TYQ_Data_source_vpath_file_2in1::~TYQ_Data_source_vpath_file_2in1() {
  if (vpath && vpath->autoFreeByDS()) delete vpath;
}

// Picks the part that holds offset: data, index or tail. Reads may come back short at a part's
// end, so callers must go on from offset plus the returned count.
int32_t TYQ_Data_source_vpath_file_2in1::ReadData(void* buf, int32_t buflen, int64_t offset) {
  if (!vpath) return -1;
  if (!buf || buflen < 1 || offset < 0) return 0;
  const int64_t d = vpath->Size(), i = idx_file_size;
  auto* out = static_cast<uint8_t*>(buf);
  uint8_t t[8];
  if (offset >= d + i + 8) return 0;
  if (offset < d) {
    vpath->set_position(offset);
    // The count is cut at the end of the data, so index bytes are never asked of the container.
    return vpath->ReadData(buf, static_cast<int32_t>(std::min<int64_t>(d - offset, buflen)), false);
  }
  if (offset < d + i) {
    int32_t want = static_cast<int32_t>(std::min<int64_t>(buflen, d + i - offset));
    int32_t got = 0;
    try {
      idx_file->SetPosition(offset - d);
      // One read may give less than was asked, and the tail may be added only when the index has
      // been read to its end.
      while (got < want) {
        int32_t n = idx_file->ReadData(out + got, want - got);
        if (n <= 0) break;
        got += n;
      }
    } catch (...) {
      return 0;
    }
    // The tail goes along only when it fits whole. With an index of 300 at 1000, a buffer of 308
    // gets everything, while one of 305 gets 300 bytes and the next read, at 1300, gets the tail.
    if (offset + got == d + i && buflen - got >= 8) {
      std::memcpy(out + got, ds_tail(idx_file_size, t), 8);
      got += 8;
    }
    return got;
  }
  // Inside the tail: its rest (at its start only a buffer that holds all of it).
  int64_t into = offset - d - i;
  if (into == 0 && buflen < 8) return 0;
  int32_t n = static_cast<int32_t>(std::min<int64_t>(8 - into, buflen));
  // At offset 1303 in the same example into is 3, so at most the last 5 bytes of the tail are
  // copied.
  std::memcpy(out, ds_tail(idx_file_size, t) + into, static_cast<size_t>(n));
  return n;
}

}  // namespace qelt
