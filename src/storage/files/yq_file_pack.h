// The UI pack: one read-only file holding the many small files of the user interface,
// addressed by path name, and the builder that writes it.
//
// The file (integers little-endian):
//   0..4    "PKDBF", then the bytes 4 and 0
//   7..10   u32 index end: just past the last used index entry (1,024 when empty)
//   1,024..262,143  12-byte index entries {u32 name hash, u32 head offset, u32 0}
//   262,144..  entries in the order they were added: a 140-byte head (TYQ_File_Rec) and
//              right after it the stored bytes, plain (type 0) or a series of chunks
//              {u16 length L, L bytes of SynLZ of at most 32,720 input bytes} (type 11).
// At most 21,760 entries; every offset and size is a u32, so a pack stays below 4 GiB.
//
// Names: converted to code page 936, ASCII letters lowered, "\" made "/", a "/" put in
// front; the builder cuts them to 118 bytes, a lookup folds "//" to "/" once, left to
// right. The name hash is XXH32 of the name with seed 0.
//
// Pack bytes come from outside (a downloaded pack replaces the file), so nothing in them
// is trusted: the index end is clamped to the index region on a 12-byte step, a head must
// lie inside the file and its stored range too, and a SynLZ chunk that would give more
// than 32,720 bytes or pass the entry's original size ends the copy.
//
// Threads: one pack object serves every worker of the local web server. `flock` guards
// the index scan; found heads are kept in a cache with its own lock, so a repeated lookup
// takes no pack lock. Copies read with positional reads and take no lock, so one large
// copy does not hold up the others. The builder runs on one thread.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/bytes/byte_order.h"
#include "foundation/bytes/byte_string.h"
#include "foundation/containers/stream.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/threads/rlock.h"
#include "storage/files/yq_file_io.h"
#include "storage/keyvalue/yq_hugedata_index.h"

namespace qelt {

inline constexpr char kPackMagic[5] = {'P', 'K', 'D', 'B', 'F'};
inline constexpr uint32_t kPackHeadSpace = 1024;
inline constexpr uint32_t kPackIndexEnd = 262144;  // also the smallest pack
inline constexpr uint32_t kPackIndexEntry = 12;
inline constexpr uint32_t kPackMaxEntries = (kPackIndexEnd - kPackHeadSpace) / kPackIndexEntry;
inline constexpr uint32_t kPackRecSize = 140;
inline constexpr uint32_t kPackNameMax = 118;
inline constexpr int32_t kPackChunkInput = 32720;
inline constexpr int32_t kPackCopyBlock = 65536;
inline constexpr uint8_t kPackTypePlain = 0;
inline constexpr uint8_t kPackTypeSynLZ = 11;

// An entry's 140-byte head.
struct TYQ_File_Rec {
  uint32_t hash_id = 0;
  std::array<char, 120> Full_fileName{};  // NUL-terminated, zero-filled
  uint32_t start_pos = 0;                 // the head's own offset + 140
  uint32_t size = 0;                      // stored bytes
  uint8_t fileType = 0;                   // 0 plain, 11 SynLZ chunks
  uint8_t is_delete = 0;
  uint32_t orig_size = 0;  // the file's own length
  std::array<uint8_t, 2> un_use{};

  // The name up to its NUL (all 120 bytes when it has none).
  std::string_view name() const noexcept;
  void set_name(std::string_view n) noexcept;
  // The 140 bytes; parse needs at least 140 bytes.
  std::array<uint8_t, kPackRecSize> bytes() const noexcept;
  static bool parse(ByteSpan b, TYQ_File_Rec& out) noexcept;
};

class TYQ_File_Pack {
 public:
  // mode 0 opens dbFile for reading (raises std::system_error when it cannot be opened),
  // mode 1 starts a new pack there for writing (an existing file is reused and its first
  // 262,144 bytes rewritten); any other mode opens nothing.
  TYQ_File_Pack(const ByteString& dbFile, int32_t mode);
  ~TYQ_File_Pack();
  TYQ_File_Pack(const TYQ_File_Pack&) = delete;
  TYQ_File_Pack& operator=(const TYQ_File_Pack&) = delete;

  bool FileExists(const ByteString& fname);
  // pos: where the stored bytes start; size: the length the entry yields (the original
  // size of a SynLZ entry), what the web server sends as the content length.
  bool FileExists(const ByteString& fname, int64_t& pos, int64_t& size);
  // Writes the entry whose stored bytes start at pos into st, decompressed; the entry's
  // head decides what is copied, `size` (what FileExists reported) only sizes the first
  // read. Returns the stored bytes consumed: the head's size
  // when the copy is whole. A copy can end short (a read came short, a damaged chunk, the
  // stream took fewer bytes): then it returns less than the head's size. A caller that
  // sent the length before the copy compares `written` (bytes written to st) with the
  // size FileExists gave and closes the connection when it is short; for a plain entry the
  // result itself already is below that size.
  int64_t copyToStream(int64_t pos, int64_t size, TStream& st, int64_t* written = nullptr);
  // The pack file's modification time in Unix milliseconds and as an HTTP date in UTC
  // ("Sun, 06 Nov 1994 08:49:37 GMT"), worked out once.
  int64_t fileAgeMsec();
  ByteString fileAgeGMTString();
  // The entry's content; ret = the bytes produced (0 when the name is missing or its type
  // unknown; fewer than the entry's size when it ends short).
  TBytes fileToBuf(const ByteString& filename, int32_t& ret);
  ByteString fileToStr(const ByteString& filename, int32_t& ret);
  // Overwrites a plain entry in place with Data when it fits its stored size: the head
  // gets the new size (stored and original) and its cached copy is dropped; returns the
  // new length. 0 when Data is longer or the entry is SynLZ (raw bytes would not decode).
  // A name not in the pack is added from the file of that name (add_File), returning 0.
  int32_t StrToFile(const ByteString& Data, const ByteString& FName);
  int32_t add_file_data() { return 0; }
  // Closes the pack file; lookups then find nothing new and copies copy nothing.
  void flush();

  // ---- the builder (mode 1); each returns 0 ----
  // Adds the file stored plain (add_File) or in SynLZ chunks (add_File_comp) under
  // desc_file, or under its bare name when desc_file is empty. Skipped: the pack itself
  // and anything that is not an existing file. Refused with a console line, the pack left
  // valid: a 21,761st entry, or an entry that would take the pack past 4 GiB.
  int32_t add_File(const ByteString& sour_file, const ByteString& desc_file);
  // Stores the file as SynLZ pieces, or plain (type 0) when the pieces would not be
  // smaller than the file (a run of equal bytes, bytes already compressed).
  int32_t add_File_comp(const ByteString& sour_file, const ByteString& desc_file);
  // Adds every non-empty file (and every symbolic link) under the folder sour_path
  // (relative to the working folder, or absolute), named by its path below it with a
  // leading "/"; with `addpathx` set, files not ending in ".png" or ".jpg" are compressed.
  // Prints "<full path> =>  <entry name>" per file. desc_path is not used.
  int32_t add_Path(const ByteString& sour_path, const ByteString& desc_path);

  // The normalised form of a name (without the lookup's "//" folding): code page 936,
  // character by character ASCII letters lowered and "\\" made "/", a leading "/". The
  // bytes of a two- or four-byte character stay as they are.
  static ByteString normalize_name(const ByteString& name);
  static uint32_t name_hash(std::string_view normalised) noexcept;

  // Compress what add_Path adds (the builder program's "addpathx").
  bool addpathx = false;
  ByteString RootPath;  // kept, not read

  const ByteString& db_File() const noexcept { return db_File_; }
  int32_t mode() const noexcept { return mode_; }
  uint32_t last_entry_pos() const noexcept { return last_entry_pos_; }
  int64_t last_rec_pos() const noexcept { return last_rec_pos_; }
  int32_t file_count() const noexcept { return file_count_; }
  bool file_valided() const noexcept { return file_valided_; }
  // Index entries loaded at open.
  size_t index_count() const noexcept { return idx_list.size(); }
  // Files the builder refused (full index, 4 GiB, unreadable source).
  int32_t refused_count() const noexcept { return refused_; }

 private:
  struct IndexItem {
    uint32_t hash = 0;
    uint32_t offset = 0;
  };

  void open_pack_file();
  void create_pack_file();
  // The head of a name, from the cache or the index (hash_id 0 when missing).
  bool find_file_rec(const ByteString& fname, TYQ_File_Rec& rec);
  // A head whose stored range lies inside the file.
  // The head read at head_at names the bytes right after it, inside the file.
  bool rec_in_file(const TYQ_File_Rec& rec, int64_t head_at) const noexcept;
  bool read_rec_at(int64_t off, TYQ_File_Rec& rec);
  int32_t add_file_to_pack(const ByteString& sour_file, const ByteString& desc_file, bool compress);
  void refuse(std::string_view why, const ByteString& sour_file);
  void add_path_walk(const std::string& folder, const std::string& root);
  // Writes the index entries added since the last call and the index end.
  bool write_pending_index();
  int fd() const noexcept { return db_fh ? db_fh->handle() : -1; }

  const ByteString db_File_;
  const int32_t mode_;
  uint32_t last_entry_pos_ = kPackHeadSpace;
  int64_t last_rec_pos_ = 0;
  int32_t file_count_ = 0;
  bool file_valided_ = false;
  int32_t refused_ = 0;
  std::vector<uint8_t> pending_index_;  // entries not written yet (a folder walk writes them at its end)
  bool batch_index_ = false;
  int64_t file_size_ = 0;  // at open; heads and ranges must lie inside it

  RecursiveLock flock;                 // the index scan
  std::shared_mutex fh_m_;             // shared by readers of db_fh, exclusive to close it
  std::unique_ptr<TShareFile> db_fh;
  std::vector<IndexItem> idx_list;     // read only after the open
  TYQ_Huge_HashMap hashDB;             // found heads: "file:" + normalised name -> the 140 bytes

  std::once_flag age_once_;
  int64_t age_msec_ = 0;
  ByteString age_text_;
};

}  // namespace qelt
