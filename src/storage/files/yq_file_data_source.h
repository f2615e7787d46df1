// Data sources over files, for the senders that read a source block by block: a file
// opened per read, a file held open, a virtual-path container read as its files back to
// back, and the same container as one self-describing stream (its data, its text index,
// the index's u32 length and the u32 tail 0x0DDFF098), so that a folder travels as a
// one-file container.
//
// Size is fixed when a source is made: a file that changes afterwards is read as it is
// then, and reads past its end give fewer bytes. A vpath source frees its container when
// the container's autoFreeByDS is set (it then owns it).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "net/sockets/yq_socket_common.h"
#include "storage/files/yq_file_io.h"

namespace qelt {

// Opens and closes the file for every read: safe for parallel readers.
class TYQ_Data_source_File : public TYQ_Data_source_base {
 public:
  // Null when the file does not exist.
  static std::unique_ptr<TYQ_Data_source_File> CreateFileDataSource(const ByteString& fname, bool freeMe);
  int32_t ReadData(void* buf, int32_t buflen, int64_t offset) override;
  // Blocks of 65,536 bytes from offset (negative: 0) until size bytes or a read gives
  // nothing; raises std::system_error when the file has vanished.
  int64_t CopyDataTo(TStream& st, int64_t offset, int64_t size) override;

  ByteString fileName;
};

// Keeps the file open from the first read on; a position-and-read pair runs under the
// file's lock, so parallel readers never interleave them.
class TYQ_Data_source_File_ex : public TYQ_Data_source_base {
 public:
  static std::unique_ptr<TYQ_Data_source_File_ex> CreateFileDataSource(const ByteString& fname, bool freeMe);
  int32_t ReadData(void* buf, int32_t buflen, int64_t offset) override;
  int64_t CopyDataTo(TStream& st, int64_t offset, int64_t size) override;

  ByteString fileName;

 private:
  std::mutex open_;
  std::unique_ptr<TShareFile> fh;
};

class TYQ_Data_source_vpath_file : public TYQ_Data_source_base {
 public:
  // Null when the index file does not exist; the container (read-only, no data file) is
  // the source's own.
  static std::unique_ptr<TYQ_Data_source_vpath_file> CreateVPathFileDS_FromIdx(const ByteString& idx_fname, bool freeMe);
  // Null for a null container; the source owns it only when its autoFreeByDS is set.
  static std::unique_ptr<TYQ_Data_source_vpath_file> CreateVPathFileDS_From(TYQ_VPath_in_File* vp_file, bool freeMe);
  ~TYQ_Data_source_vpath_file() override;

  // From the container's position offset, across its files: -1 without a container.
  int32_t ReadData(void* buf, int32_t buflen, int64_t offset) override;

  TYQ_VPath_in_File* vpath = nullptr;
};

// The container's data D, its index file I and the tail T = {u32 I's size, u32 0x0DDFF098}.
// One reader at a time.
class TYQ_Data_source_vpath_file_2in1 : public TYQ_Data_source_base {
 public:
  static std::unique_ptr<TYQ_Data_source_vpath_file_2in1> CreateVPathFileDS_FromIdx(const ByteString& idx_fname,
                                                                                     bool freeMe);
  static std::unique_ptr<TYQ_Data_source_vpath_file_2in1> CreateVPathFileDS_From(TYQ_VPath_in_File* vp_file,
                                                                                  bool freeMe);
  ~TYQ_Data_source_vpath_file_2in1() override;

  // Inside D at most the rest of the file holding offset; inside I the index bytes,
  // followed by T when it fits; at I's end T (8 bytes, or 0 for a smaller buffer); inside
  // T the rest of T; past the end 0.
  int32_t ReadData(void* buf, int32_t buflen, int64_t offset) override;

  TYQ_VPath_in_File* vpath = nullptr;
  int32_t idx_file_size = 0;

 private:
  static std::unique_ptr<TYQ_Data_source_vpath_file_2in1> make(TYQ_VPath_in_File* vp_file, bool freeMe);
  std::unique_ptr<TShareFile> idx_file;
};

}  // namespace qelt
