// The one file object every subsystem reads and writes through.
//
// TBufferedFileStream keeps one window of the file (32,768 bytes) in memory: small and
// sequential reads and writes go through it, a single access of at least the window's size
// goes straight to the file, and so does a small read that misses the window after a jump
// (it does not go on from the last read), without refilling the window. I/O is positional (pread/pwrite), so the stream's position is
// its own and several objects may hold one file open.
//
// TShareFile adds the file's lock (taken by callers around a position-and-read pair), its
// tag, typed little-endian I/O and the whole-file class functions. As `IShareFile` it is
// shared through std::shared_ptr; as a plain object it has one owner.
//
// Paths are byte strings of code page 936 (or tagged UTF-8); every backslash separator
// becomes '/' (path_slashes) and the path becomes UTF-8 only at the system call.
//
// Errors: opening raises std::system_error; writing out the window raises EStreamError
// ("Stream write error") and keeps the bytes pending; the class functions report through
// their results as each says.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/containers/stream.h"
#include "foundation/containers/tobject.h"
#include "foundation/system/posix_io.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/threads/rlock.h"

namespace qelt {

class Tfifo_Mem_stream;

// Every backslash that separates names becomes '/'. Code page 936 text is taken by
// characters: a byte of 0x81..0xFE leads a character and takes the next byte with it, so a
// second byte 0x5C (116 characters have one) stays part of its character. UTF-8 text, whose
// characters never hold the byte 0x5C, is taken byte by byte.
void path_slashes_in_place(std::string& path, uint16_t code_page);
ByteString path_slashes(const ByteString& path);
// Where the last name of the path begins: just after its last '/' or delim (a NUL delim
// counts '/' only), looked for by characters as above; 0 when there is neither.
size_t path_last_name_at(std::string_view path, uint16_t code_page, char delim);

class TBufferedFileStream : public TStream {
 public:
  static constexpr int32_t kBufferSize = 32768;

  // Takes ownership of an open descriptor.
  TBufferedFileStream(UniqueFd fd, int32_t buffer_size = kBufferSize);
  // Writes out pending bytes; a failure there is swallowed (call close() to see it).
  ~TBufferedFileStream() override;
  TBufferedFileStream(const TBufferedFileStream&) = delete;
  TBufferedFileStream& operator=(const TBufferedFileStream&) = delete;

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  // Measured by a seek to the end: pending bytes are written out first.
  int64_t Size() override;
  bool SetSize(int64_t new_size) override;

  // Writes out the window (FlushAndRefill without refill); EStreamError on failure.
  void FlushBuffer() { FlushAndRefill(false); }
  // Writes out pending bytes and closes the file: false when writing or closing failed.
  // Later operations on the stream fail.
  bool close() noexcept;
  // Only grows: writes out the window, replaces the buffer, moves to 0 and refills.
  void ResizeBuffer(int32_t new_size);

  int handle() const noexcept { return fd_.get(); }

 protected:
  void FlushAndRefill(bool refill);
  // The file's own size, without touching the window.
  int64_t file_size_now() const;

  UniqueFd fd_;
  int64_t FFilePos = 0;
  int64_t FBufStartPos = 0;
  int64_t FBufEndPos = 0;
  int64_t FLastReadEnd = 0;  // where the last small read ended: a read from there is sequential
  // The file's end as the stream last saw it (a refill that came back short, a look at the
  // size, a size set, its own writes past it); -1 while not known. A small write whose
  // window starts there or later does not refill it: the read could only come back empty,
  // one system call per window of a file written at its end. When another writer has
  // moved the end meanwhile, the window only holds less: what it does hold stays right.
  int64_t FKnownEnd = -1;
  std::vector<uint8_t> FBuffer;
  int32_t FBufferSize = 0;
  bool FModified = false;
  bool FBuffered = true;
  bool writable_ = false;  // the descriptor was opened for writing
};

// The reference-counted file interface shared with the split file.
class IShareFile {
 public:
  virtual ~IShareFile() = default;
  virtual int64_t GetPosition() = 0;
  virtual int64_t GetSize() = 0;
  virtual void SetPosition(int64_t pos) = 0;
  virtual int32_t ReadData(void* buf, int32_t count) = 0;
  virtual int32_t WriteData(const void* buf, int32_t count) = 0;
  virtual void FlushBuffer() = 0;
  virtual void PurgeOldParts() = 0;
};

struct TShareFileParams {
  int64_t D1 = 0, D2 = 0, D3 = 0, D4 = 0;
};

class TShareFile;
// Makes the right kind of file for a name: what a class reference does for the pool.
struct TShareFileClass {
  std::function<std::unique_ptr<TShareFile>(const ByteString&)> OpenRead;
  std::function<std::unique_ptr<TShareFile>(const ByteString&)> OpenWrite;
};

class TShareFile : public TBufferedFileStream, public IShareFile {
 public:
  // An existing file, read only; raises std::system_error when it is missing, a folder or
  // unreadable. buffer_size is ignored (the window is always 32,768 bytes).
  static std::unique_ptr<TShareFile> OpenRead(const ByteString& fname, int32_t buffer_size = 0);
  // Read and write; created empty when missing, never truncated; position 0. Raises when
  // the folder is missing or the file cannot be opened.
  static std::unique_ptr<TShareFile> OpenWrite(const ByteString& fname);
  // As OpenWrite, for files in folders others can write (the temporary folder): made 0600
  // when missing; a link at the name, or anything but a regular file of this user, is
  // refused (std::system_error).
  static std::unique_ptr<TShareFile> OpenWriteOwn(const ByteString& fname);
  static TShareFileClass Class();

  ~TShareFile() override;

  // ---- IShareFile ----
  int64_t GetPosition() override { return Position(); }
  int64_t GetSize() override { return Size(); }
  void SetPosition(int64_t pos) override { TStream::SetPosition(pos); }
  int32_t ReadData(void* buf, int32_t count) override;
  int32_t WriteData(const void* buf, int32_t count) override;
  void FlushBuffer() override { TBufferedFileStream::FlushBuffer(); }
  void PurgeOldParts() override {}

  // ---- typed and convenience I/O at the position ----
  int32_t WriteBuf(const void* buf, int32_t len);
  // Every unread byte of the FIFO, under its lock; the FIFO keeps its bytes.
  int32_t WriteBuf(Tfifo_Mem_stream& fifo);
  int32_t WriteInteger(int32_t i);
  int32_t WriteInt64(int64_t i);
  int32_t WriteBytes(const TBytes& bytes);
  // 32-bit little-endian length, then the bytes.
  int32_t WriteString_Ex(std::string_view s);
  // The inverse: EStreamError when the length is negative or runs past the end of the file.
  ByteString ReadString_EX();
  // 1 and 2 bytes unsigned, 4 signed 32-bit, any other width 8 bytes signed 64-bit; bytes
  // missing at the end of the file count as zero.
  int64_t ReadInt(int32_t fsize);
  // Writes at the end of the file; the bytes written.
  int32_t AppendData(const void* data, int32_t len);
  void setEndOfFile(int64_t size);
  // Files opened for writing only: size 0, position 0.
  void Reset();
  // True when the size differs from the one last seen; pos = the smaller of the two, len =
  // how much it grew (0 when it shrank).
  bool is_Data_Changed(int64_t& pos, int64_t& len);
  // Copies the whole file into newfname (which then holds exactly these bytes); the
  // position is kept. False when a read or write failed.
  bool CloneTofile(const ByteString& newfname);
  // Copies the rest of another file into this one at the position; the number of bytes
  // that were left in the source when the copy started (0 for a missing named file).
  int64_t CopyFromFile(const ByteString& fname);
  int64_t CopyFromFile(TShareFile& fh);
  // MD5 (lower-case hex) of min(block_size, size) bytes from offset; block_size <= 0: the
  // whole file by name.
  ByteString md5File(int64_t offset, int64_t block_size);

  void lockEnter() { flock.lock(); }
  void lockExit() { flock.unlock(); }

  const ByteString& FileName() const { return pri_fname; }
  const ByteString& FileTagID() const { return fFileTagId; }

  int64_t LastSize = 0;
  int32_t Mode = 0;
  bool ReadOnly = true;
  // An object of the user's, freed with the file.
  std::unique_ptr<TObject> buffer;
  TShareFileParams params;

  // ---- class functions ----
  static int32_t ReadBufFromFile(const ByteString& fname, void* buf, int32_t bufLen, int64_t fromPos);
  static int32_t WriteBufToFile(const ByteString& fname, const void* buf, int32_t bufLen, int64_t offset);
  static int32_t AppendBufToFile(const ByteString& fname, const void* buf, int32_t bufLen);
  static bool CopyShareFile(const ByteString& sour, const ByteString& dest);
  static bool CopyShareFiles(const std::vector<ByteString>& sour, const ByteString& dest);
  static int64_t CopyFileClipTo(const ByteString& sour, int64_t offset, int64_t len,
                                const ByteString& dest);
  static bool MoveFile(const ByteString& sour, const ByteString& dest);
  static bool deleteFile(const ByteString& fname);
  static TBytes FileToRawData(const ByteString& fname, int64_t offset);
  using TFunc_utf_encode = std::function<ByteString(const ByteString&)>;
  static ByteString FileToText(const ByteString& fname, int64_t offset, bool is_EncodingText,
                               const TFunc_utf_encode& func_utf_encode = nullptr);
  // The file's Base64 as a source-code string constant on standard output.
  static void FileToBase64_Listing(const ByteString& fname);
  // The listing's text (what FileToBase64_Listing prints).
  static std::string Base64_Listing_Text(const ByteString& fname);
  static ByteString fileHexDump(const ByteString& fname, int64_t offset, int32_t dump_size);
  static ByteString FileNameOf(std::string_view fname);
  static ByteString file_ext(std::string_view fname);
  static ByteString change_file_ext(std::string_view fname, std::string_view new_ext);
  static std::unique_ptr<TShareFile> TryOpenFileRead(const ByteString& fname);
  static std::unique_ptr<TShareFile> tryCreateFile(const ByteString& fname);
  static int64_t CreateBlankFile(const ByteString& fname, int64_t sizeAtLeast);
  static int64_t StreamToFile(TStream* st, const ByteString& fname);
  static int64_t StreamFromFile(TStream& st, const ByteString& fname);
  static bool MakeLink(const ByteString& sour, const ByteString& dest, bool is_path);

  // Chunk sizes of the copies.
  static constexpr int32_t kCopyChunk = 163840;
  static constexpr int32_t kCopyFromChunk = 163841;
  static constexpr int32_t kStreamChunk = 262144;
  static constexpr int32_t kHexDumpMax = 8192;

 protected:
  TShareFile(UniqueFd fd, ByteString fname, int32_t mode);
  // Opens the (already slashed) path for reading or for reading and writing (created
  // when missing); raises std::system_error.
  static UniqueFd open_fd(const ByteString& path, bool write);

 private:
  ByteString pri_fname;
  ByteString fFileTagId;
  RecursiveLock flock;
};

// Open files by name (names compared ignoring ASCII case).
class TShare_File_pool {
 public:
  static constexpr int32_t kMaxFiles = 80;

  TShare_File_pool();
  ~TShare_File_pool();
  TShare_File_pool(const TShare_File_pool&) = delete;
  TShare_File_pool& operator=(const TShare_File_pool&) = delete;

  // The pooled file (its D4 counts the uses), or a newly opened one when the file exists;
  // null otherwise. Above 80 files one is evicted first.
  std::shared_ptr<TShareFile> OpenRead(const ByteString& fname);
  std::shared_ptr<TShareFile> OpenWrite(const ByteString& fname);
  void Close(const ByteString& fname);
  int32_t Count();

  RecursiveLock lock;
  TShareFileClass FileClass;

 private:
  std::shared_ptr<TShareFile> find_locked(const ByteString& fname);
  std::vector<std::shared_ptr<TShareFile>> files_;
};

// A file held whole in memory with its modification time, reloaded when that changes.
class TCacheShareFile : public TShareFile {
 public:
  static constexpr int64_t kRecheckMsec = 1200;

  static std::unique_ptr<TCacheShareFile> OpenRead(const ByteString& fname, int32_t buffer_size = 0);
  static TShareFileClass Class();

  // True when this call saw a new modification time (and reloaded the bytes).
  bool CheckLastModifyTime();
  // A fresh copy of the bytes, re-checked first.
  TBytes CacheData();
  virtual void LoadCacheData();

  // The modification time as a local date-time, and as an HTTP date (UTC).
  double LastModifyDateTime() const { return fLastModifyDateTime; }
  const ByteString& GMTDateTimeStr() const { return fGMTDateTimeStr; }

  int64_t Last_Read_Time = 0;  // interval clock of the last check
  int64_t lastModify = 0;      // Unix ms
  bool Modify = false;
  std::function<void(TCacheShareFile&)> OnModify;

 protected:
  using TShareFile::TShareFile;

 private:
  bool checked_once = false;  // the first check always looks at the file
  double fLastModifyDateTime = 0;
  ByteString fGMTDateTimeStr;
  TBytes fcacheData;
};

// The kind of a file from its name, and a whole file as Base64 (yq_file_io_types.cpp).
// The extension is what follows the last '.' of the whole name (the whole name when it has
// none), compared ignoring ASCII letter case: every listed extension is ASCII, so the answer
// does not depend on the locale.
class TYQ_File_Funcs {
 public:
  TYQ_File_Funcs() = delete;
  static bool is_picture_file(std::string_view fname);
  static bool is_audio_file(std::string_view fname);
  static bool is_video_file(std::string_view fname);
  static bool is_source_file(std::string_view fname);
  // A text extension, or a source file.
  static bool is_text_file(std::string_view fname);
  // The name's last four bytes are a camera raw extension with its dot.
  static bool is_raw_img_file(std::string_view fname);
  // Base64 (standard alphabet, '=' padding) of the whole file; empty when it is missing
  // or empty. A file that exists but cannot be opened raises std::system_error.
  static ByteString FileToBase64(const ByteString& fname);
};

// ---- split file ----
// One logical file kept as numbered parts of a fixed size: part 0 is the base name n,
// part k the name n.k; every part but the last is exactly one part size long. At most one
// part is open at a time. Not synchronised: one thread uses a split file at a time.
// A write anywhere puts every byte at its logical offset; when it starts past the end the
// parts before it are filled to full size with zeros, so the length scan still sees one
// set.
class TYQ_Splited_file : public IShareFile {
 public:
  static constexpr int64_t kDefaultPartSize = 0x20000000;

  // Mode "rw", "readwrite" or "wr" (ASCII case ignored) opens for writing, anything else
  // read-only. Scans the parts; opens none yet. A part size below 1 is taken from part 0,
  // else 0x20000000.
  static std::shared_ptr<TYQ_Splited_file> create(const ByteString& fname, std::string_view Mode,
                                                  int64_t f_part_size);
  static std::shared_ptr<TYQ_Splited_file> OpenWrite(const ByteString& fname,
                                                     int64_t f_part_size);
  static std::shared_ptr<TYQ_Splited_file> openRead(const ByteString& fname, int64_t f_part_size);
  // Reads up to buflen bytes at offset from the set (part size from part 0): the count.
  static int32_t ReadDataFrom(const ByteString& fname, void* buf, int32_t buflen, int64_t offset);
  // The sum of parts 0, 1, 2 ... up to the first that is missing or empty.
  static int64_t getFileLength(const ByteString& fname);
  static ByteString part_name(const ByteString& fname, int64_t idx);

  ~TYQ_Splited_file() override;

  // ---- IShareFile ----
  int64_t GetPosition() override { return Fposition; }
  int64_t GetSize() override { return Fsize; }
  // Raises the open error when the position lies in the current part, no part is open
  // and the set is read-only and lacks that part.
  void SetPosition(int64_t pos) override { set_position(pos); }
  int32_t ReadData(void* data, int32_t datalen) override;
  int32_t WriteData(const void* data, int32_t datalen) override { return writeData(data, datalen); }
  void FlushBuffer() override;
  // Deletes parts 0 to the current part - 1; size and position stay.
  void PurgeOldParts() override;

  int32_t writeData(const void* data, int32_t datalen);
  void set_position(int64_t p);
  int64_t position() const { return Fposition; }
  int64_t size() const { return Fsize; }
  int64_t part_size() const { return Fpart_size; }
  const ByteString& fileName() const { return FfileName; }
  ByteString current_part_file_name() const { return part_name(FfileName, last_idx); }
  bool rw_mode() const { return is_RW_mode; }
  int32_t part_count() const { return clip_count; }

 private:
  TYQ_Splited_file() = default;
  void close_part();
  // Opens the current part (read-write sets create it); false when a read-only set lacks
  // it and `quiet`, else raises.
  bool open_part(bool quiet);
  void select_part_of(int64_t p);

  bool is_RW_mode = false;
  std::unique_ptr<TShareFile> last_fh;
  int32_t last_idx = 0;
  int64_t last_file_size = 0;
  int64_t last_begin_pos = 0;
  int64_t last_end_pos = 0;
  int32_t clip_count = 0;
  int64_t Fpart_size = 0;
  int64_t Fsize = 0;
  int64_t Fposition = 0;
  ByteString FfileName;
};

// ---- virtual-path container ----
// Many files described as one: each item has a virtual path (file_url, '/'-rooted), the
// physical file it came from and its place in one logical byte sequence in which the
// files' bytes lie back to back. The description is a text index (first line
// "#!ZVFIDX,...") or a binary one ("#!ZVBINX", 256-byte head, 388-byte records). The bytes
// come from the physical files or from one data file holding them back to back; a
// one-file container is that data, its text index, the index's u32 length and the u32
// tail 0x0DDFF098.
//
// Names are stored as bytes; utf8_mode only says how they are encoded. A container read
// from a one-file container or a split set (bytes another host may have made) reads only
// its own data, never the physical paths its index names.
class TYQ_vpath_File_item {
 public:
  int32_t fileMode = 0;
  int64_t pos_start = 0;
  int64_t fileSize = 0;
  ByteString file_url;
  ByteString phy_file;
  bool posInFile(int64_t pos) const {
    // Unsigned: starts and sizes may come from a file, and the difference must not overflow.
    return pos_start <= pos && static_cast<uint64_t>(pos) - static_cast<uint64_t>(pos_start) <
                                   static_cast<uint64_t>(std::max<int64_t>(fileSize, 0));
  }
};

class TYQ_VPath_in_File {
 public:
  static constexpr uint32_t kTailMarker = 0x0DDFF098;
  static constexpr int64_t kBinHead = 256;
  static constexpr int64_t kBinRecord = 388;
  static constexpr uint16_t kBinTag = 0x3FAB;
  static constexpr int64_t kBinNameMax = 178;
  static constexpr int64_t kIdxWriteEveryMsec = 300;
  static constexpr int32_t kIdxBatchLines = 100;
  static constexpr int32_t kExtractPiece = 196608;
  static constexpr int32_t kCopyPiece = 65536;

  // (item, its file_url, the path written, user data)
  using TFunc_vpath_each_file = std::function<void(TYQ_vpath_File_item& item, const ByteString& file_url,
                                                   const ByteString& written, void* userData)>;
  // (out file, data file path)
  using TFunc_open_vpath_file = std::function<void(std::shared_ptr<IShareFile>& out, const ByteString& data_fname)>;
  // (index file name, may be changed for this write; always true; the container): false
  // writes nothing.
  using TOnSaveIdxFile = std::function<bool(ByteString& idx_fname, bool flag, TYQ_VPath_in_File& self)>;

  static std::unique_ptr<TYQ_VPath_in_File> create();
  // Items from the index (text or binary); a missing or rejected index: empty.
  static std::unique_ptr<TYQ_VPath_in_File> openRead(const ByteString& idx_fname, const ByteString& data_fname);
  // Index files are written without following a link at their name and only when they
  // are regular files of this user (0600 when made).
  static std::unique_ptr<TYQ_VPath_in_File> openWrite(const ByteString& idx_fname);
  // Open for writing, its index a new file "<folder>/<prefix><32 random hex digits>
  // .vpath.idx" made here exclusively (never an existing name, never through a link),
  // 0600: for an index kept in a folder others can write. Null when none can be made.
  static std::unique_ptr<TYQ_VPath_in_File> openWriteTemp(const ByteString& folder, const ByteString& prefix);
  // Null unless the file ends with the tail marker and the index length fits before it.
  static std::unique_ptr<TYQ_VPath_in_File> openReadFrom_1File(const ByteString& fname);
  static std::unique_ptr<TYQ_VPath_in_File> openReadFrom_Splited_File(const ByteString& fname);
  // {"ret":-404} for a missing file or one that is no index; else the head's facts.
  static ByteString ReadPathInfo(const ByteString& idx_fname);

  // A container open for writing completes its index here.
  ~TYQ_VPath_in_File();
  TYQ_VPath_in_File(const TYQ_VPath_in_File&) = delete;
  TYQ_VPath_in_File& operator=(const TYQ_VPath_in_File&) = delete;

  // -1 (not writable, missing or empty file), 1 (already there, with is_check_exists) or 2.
  int32_t addFile(const ByteString& file_url, const ByteString& phy_file, int32_t compress_mode,
                  int64_t size, bool is_check_exists);
  // Every regular file above 0 bytes under the root (links neither followed nor added):
  // the number passed to addFile; 0 when not writable.
  int32_t addPath(const ByteString& phy_path, bool is_include_sub_dir, int32_t compress_mode);

  // Bytes at position into buf (position advances).
  int32_t ReadData(void* buf, int32_t buflen, bool is_full_fill_buf);
  // The item holding position copied to dest_file (a trailing '/' takes the url's name):
  // the size of dest_file afterwards, 0 when nothing was copied.
  int64_t copyFileOut(const ByteString& file_url, const ByteString& dest_file);
  // Every item into a file under dest_path: the number of items written. Virtual paths
  // with a ".." segment or a NUL are skipped, and nothing is created through a link.
  int32_t ExtractToPath(const ByteString& dest_path, void* userData, const TFunc_vpath_each_file& func,
                        const TFunc_open_vpath_file& func_open_file, bool purge_old_file);

  // With a name: the whole text index into it (the number of item lines); empty name: the
  // forced incremental write (the index file's size).
  int64_t SaveIdxFileOut(const ByteString& dest_idx_fname, int64_t& idx_fsize, bool is_include_phy_file_info);
  int64_t SaveIdxFileOut(TStream& dest_idx, bool is_include_phy_file_info);
  int64_t SaveBinIdxFileOut(const ByteString& dest_idx_fname, int64_t& idx_fsize, bool is_include_phy_file_info);
  int64_t SaveBinIdxFileOut(TStream& dest_idx, bool is_include_phy_file_info);
  // The one-file container: the number of data bytes. Raises when an item cannot be opened.
  int64_t SaveAll_to_1File(const ByteString& dest_fname);
  int64_t SaveAll_to_2File(const ByteString&, const ByteString&) { return 0; }

  void lock() { xlock.lock(); }
  void unlock() { xlock.unlock(); }
  void clear();
  // The incremental index write, throttled (containers open for writing).
  void execute();

  int64_t Size() const { return FSize; }
  int64_t position() const { return Fposition; }
  void set_position(int64_t p) { Fposition = p; }
  int32_t fileCount() const { return FfileCount; }
  bool is_RW_mode() const { return FRW; }
  const ByteString& idx_fname() const { return f_idx_fileName; }
  const ByteString& data_fname() const { return f_data_fileName; }
  bool autoFreeByDS() const { return FautoFreeByDS; }
  void set_autoFreeByDS(bool v) { FautoFreeByDS = v; }
  bool utf8_mode() const { return f_utf8_mode; }
  void set_utf8_mode(bool v) { f_utf8_mode = v; }
  bool is_binIdx_mode() const { return f_is_binIdx_mode; }
  void set_is_binIdx_mode(bool v) { f_is_binIdx_mode = v; }
  bool own_data_only() const { return f_own_data_only; }
  // The items, for callers that hold lock().
  const std::vector<std::unique_ptr<TYQ_vpath_File_item>>& items() const { return file_item_list; }

  TOnSaveIdxFile on_save_idx_file;
  void* userData = nullptr;

 private:
  TYQ_VPath_in_File();
  int64_t write_idx_incremental(bool forced);
  bool load_text_index(std::string_view text);
  bool load_bin_index(std::string_view bytes);
  // A container holding its own index at its tail: the items that lie inside its data.
  static std::unique_ptr<TYQ_VPath_in_File> from_own_tail(const ByteString& fname, std::string_view index,
                                                          int64_t data_size, bool split);
  void recount();
  TYQ_vpath_File_item* item_at(int64_t pos);
  std::string head_line(const char* pad) const;
  std::string item_line(const TYQ_vpath_File_item& it, int32_t number, bool with_phy) const;
  std::string bin_index(bool with_phy) const;
  bool ask_hook(ByteString& name);
  // Reads from the data file at `at` (under its own lock): the count.
  int32_t read_data_file(void* buf, int32_t n, int64_t at);
  ByteString name_tagged(std::string_view bytes) const;

  bool FRW = false;
  int32_t FfileCount = 0;
  int64_t FSize = 0;
  int64_t Fposition = 0;
  int32_t writedItemIdx = 0;
  int64_t at_last_write_idx = 0;
  std::vector<std::unique_ptr<TYQ_vpath_File_item>> file_item_list;
  RecursiveLock xlock;
  ByteString f_idx_fileName;
  ByteString f_data_fileName;
  std::shared_ptr<IShareFile> data_fh;
  RecursiveLock data_lock_;
  bool data_split_ = false;
  bool FautoFreeByDS = false;
  bool f_utf8_mode = false;
  bool f_is_binIdx_mode = false;
  bool f_own_data_only = false;
  // The items lie one after another without overlap: lookups by position bisect.
  bool ordered_ = true;
};

// ---- indexed and time-stamped record files ----
// A sorted key index (".FDX": a 256-byte zero head, then 12-byte {u32 key, i64 value}
// entries in ascending key order) and a record file of data blocks keyed by a 64-bit time
// stamp ("FPTS"; first stamp at 20, meta text at 256, an 8,192-byte head, then records
// {u32 0x0F998822, i64 stamp, u32 length, the bytes, u32 the record's own start}), with a
// JSON meta file (".FDI") beside it. Both files are read back from disk: lengths and
// offsets from them are checked against the file before use.
struct TYQI_KV_Item {
  uint32_t Key = 0;
  int64_t V = 0;
};

class TYQ_Indexed_File {
 public:
  static constexpr int64_t kHead = 256;
  static constexpr int64_t kItem = 12;
  struct TParams {
    int64_t P1 = 0, P2 = 0, p3 = 0, p4 = 0;
  };

  // "r": read only (no file: nothing loads); "w" or "rw": created when missing, a zero head
  // when shorter than 256 bytes, positioned at the end.
  static std::unique_ptr<TYQ_Indexed_File> Create(const ByteString& fname, std::string_view Mode);
  TYQ_Indexed_File& Append(uint32_t key, int64_t V);
  // Loads every entry again when the file's size changed since the last load.
  void Reload();
  // -1 when nothing is loaded. "=": the entry with Key or -1; "left": the nearest at or
  // below Key (-1 when every key is above it); "right": the nearest at or above Key (-1
  // when every key is below it).
  int64_t FindKey(uint32_t Key, std::string_view findmethod) const;
  const TYQI_KV_Item* Items(int64_t idx) const;
  int64_t item_len() const { return static_cast<int64_t>(bufs.size()); }
  void LoadFromFile() {}
  void SaveToFile() {}
  const ByteString& FileName() const { return fileName_; }

  TParams params;

 private:
  std::vector<TYQI_KV_Item> bufs;
  std::unique_ptr<TShareFile> FH;
  int64_t r_last_size = -1;
  int64_t append_at_ = -1;  // where the next entry goes; -1: ask the file
  ByteString fileName_;
};

// One record in memory; Data is the caller's buffer of Data_cap bytes.
struct TZV_Data_packet {
  uint32_t Block_Flag = 0;
  int64_t PTS_IDX = 0;
  uint32_t Data_len = 0;
  uint8_t* Data = nullptr;
  uint32_t Data_cap = 0;
  uint32_t Last_Flag_Step = 0;
};

enum class TZV_Pos_mode { pm_none, pm_start, pm_last_pos, pm_abs_pos };

class TYQ_PTS_DB_File : public TShareFile {
 public:
  static constexpr int64_t Header_Size = 8192;
  static constexpr uint32_t kBlockFlag = 0x0F998822;
  static constexpr int64_t kMetaAt = 256;
  static constexpr int64_t kMetaMax = 7932;
  // (packet, user data, continue: cleared to stop)
  using TYQ_search_data_func = std::function<void(TZV_Data_packet& pkt, void* userData, bool& cont)>;

  // Raise as TShareFile's do.
  static std::unique_ptr<TYQ_PTS_DB_File> OpenWrite(const ByteString& fname);
  static std::unique_ptr<TYQ_PTS_DB_File> OpenRead(const ByteString& fname, TZV_Pos_mode pos_Mode);
  ~TYQ_PTS_DB_File() override;

  // The record's start; 0 for no packet, a stamp not above 0, or a start at 4 GiB or more
  // (the record's own-start field is 32 bits).
  int64_t Put(TZV_Data_packet& pkt, int64_t to_pos);
  // Data_len + 20; 0 when no whole record is there; -2 without a buffer or when the record
  // is longer than Data_cap; -3 when no record starts there (the next call tries one byte on).
  int64_t Get(TZV_Data_packet& pkt, int64_t from_pos);
  // From the record at or before pts_start (the first one when it lies before them all) up
  // to the first record not below pts_end; nothing when pts_start lies after the last record.
  int64_t select(int64_t pts_start, int64_t pts_end, void* userData, const TYQ_search_data_func& func);
  // False (the read position unchanged) when no record is at or after start_pts.
  bool Seek_PTS_Min(int64_t start_pts);
  bool Seek_PTS_Max(int64_t start_pts);
  void put_meta_data(std::string_view key, std::string_view V);
  void put_meta_data(std::string_view ALL_KV);
  ByteString get_meta_data_json();
  // False when the meta text does not fit the head (more than 7,932 bytes).
  bool finish_File();
  void Clear_Recorded_Data();
  int64_t last_pts() const;
  void Seek_Percent(double) {}
  int64_t RebuildFile() { return 0; }
  int64_t ReBuildFileIndex() { return 0; }
  int64_t first_pts() const { return first_pts_int; }
  int64_t read_pos() const { return r_state.last_block_pos; }
  TYQ_Indexed_File* index() { return idx_fh.get(); }

 private:
  struct TState {
    bool active = false;
    int64_t last_block_pos = Header_Size;
    int64_t last_pts = 0;
  };
  using TShareFile::TShareFile;
  bool seek_pts(int64_t start_pts, bool min);
  ByteString meta_name() const;

  TState r_state, w_state;
  TZV_Pos_mode Pos_mode = TZV_Pos_mode::pm_none;
  std::unique_ptr<TYQ_Indexed_File> idx_fh;
  ByteString meta;
  int64_t first_pts_int = 0;
};

}  // namespace qelt
