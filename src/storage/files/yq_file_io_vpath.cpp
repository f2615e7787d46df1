// The virtual-path container: its text and binary indexes, the one-file container, reads
// through the physical files or the data file, and extraction under a folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/bytes/bounded_reader.h"
#include "foundation/json/ex_funcs_json.h"
#include "foundation/system/ex_funcs_file.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/system/posix_io.h"
#include "foundation/text/ex_funcs_num.h"
#include "foundation/text/ex_funcs_param.h"
#include "foundation/text/yq_encoder_utf8.h"
#include "storage/files/yq_file_io.h"
#include "storage/files/yq_file_io_mmap.h"

namespace qelt {

namespace {

// The comma belongs to the mark: load_text_index splits the head at commas, so field 1 is the
// count, 2 the size and 3 the character set.
constexpr std::string_view kVpTextMagic = "#!ZVFIDX,";
constexpr std::string_view kVpBinMagic = "#!ZVBINX";

// Only the letters a to z are folded, independent of the locale.
bool vp_starts_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 32);
    if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 32);
    if (a != b) return false;
  }
  return true;
}

bool vp_equal_ci(std::string_view a, std::string_view b) { return a.size() == b.size() && vp_starts_ci(a, b); }

// The index's escaping, in its order; CR and LF too, so a name cannot break its line.
std::string vp_escape(std::string_view s) {
  // Lines are split at commas and line ends, so these must not appear inside a name. One pass over
  // the input keeps the new percent signs from being escaped again: "a,b%" becomes "a%2Cb%25".
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    switch (c) {
      case '%': out += "%25"; break;
      case '#': out += "%23"; break;
      case ',': out += "%2C"; break;
      case ':': out += "%3A"; break;
      case '"': out += "%22"; break;
      case '+': out += "%2B"; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out += c;
    }
  }
  return out;
}

// A decimal field; anything unreadable is 0.
int64_t vp_number(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  int64_t v = 0;
  // The number must fill the whole field: "12x" gives 0, and so does a value too large for 64
  // bits.
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return (r.ec == std::errc() && r.ptr == s.data() + s.size()) ? v : 0;
}

// Empty fields are kept, so "a,,b" gives three and an empty text gives one. The views point into
// s, which must outlive them.
std::vector<std::string_view> vp_split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t b = 0;
  for (;;) {
    size_t e = s.find(sep, b);
    out.push_back(s.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
    if (e == std::string_view::npos) break;
    b = e + 1;
  }
  return out;
}

// Reads past the end give 0, so a short record yields zeros instead of an error. Widths other than
// 1, 2 and 4 read 8 bytes.
uint64_t vp_take_le(BoundedReader& r, int width) {
  uint8_t b8 = 0;
  uint16_t b16 = 0;
  uint32_t b32 = 0;
  uint64_t b64 = 0;
  switch (width) {
    case 1: return r.u8(b8) ? b8 : 0;
    case 2: return r.u16le(b16) ? b16 : 0;
    case 4: return r.u32le(b32) ? b32 : 0;
    default: return r.u64le(b64) ? b64 : 0;
  }
}

// The size of a regular file (links followed); -1 when there is none.
int64_t vp_file_size(const ByteString& name) {
  struct stat st;
  std::string os = file_os_name(name);
  if (os.empty() || ::stat(os.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

// out must already reach to at + width; nothing is appended.
void vp_put_le(std::string& out, size_t at, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
}

// Replaces the file's bytes with text (created when missing).
bool vp_write_whole(const ByteString& fname, std::string_view text) {
  try {
    auto f = TShareFile::OpenWriteOwn(fname);
    f->setEndOfFile(0);
    f->SetPosition(0);
    if (!text.empty() && f->WriteData(text.data(), static_cast<int32_t>(text.size())) != static_cast<int32_t>(text.size()))
      return false;
    // Closing can fail as well, so success is reported only after it.
    return f->close();
  } catch (...) {
    return false;
  }
}

// One virtual path as folder names and a file name below a destination, each as the
// system takes it: empty when a segment is "..", a NUL appears, or nothing is left. The
// separators are found by characters, so a name of the container's code page stays whole.
std::vector<std::string> vp_safe_segments(const ByteString& url) {
  // "/a/./b.txt" gives "a" and "b.txt", while "a/../b" gives nothing at all, so callers skip that
  // item rather than write it elsewhere.
  std::vector<std::string> segs;
  if (url.view().find('\0') != std::string_view::npos) return {};
  std::string u = url.str();
  path_slashes_in_place(u, url.code_page());
  for (std::string_view seg : vp_split(u, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") return {};
    std::string os = file_os_name(ByteString(std::string(seg), url.code_page()));
    // Tested again after the change to the system's form, because only that form reaches the file
    // calls.
    if (os.empty() || os == "." || os == ".." || os.find('/') != std::string::npos) return {};
    segs.push_back(std::move(os));
  }
  return segs;
}

}  // namespace

// ---- construction ----

TYQ_VPath_in_File::TYQ_VPath_in_File() : at_last_write_idx(now_msec()) {}

std::unique_ptr<TYQ_VPath_in_File> TYQ_VPath_in_File::create() {
  return std::unique_ptr<TYQ_VPath_in_File>(new TYQ_VPath_in_File());
}

std::unique_ptr<TYQ_VPath_in_File> TYQ_VPath_in_File::openRead(const ByteString& idx_fname,
                                                               const ByteString& data_fname) {
  auto v = create();
  v->f_idx_fileName = idx_fname;
  v->f_data_fileName = data_fname;
  ByteString text = file_to_text(idx_fname);
  // The first bytes of the index decide its form. An index that neither loader accepts leaves an
  // empty container, not a null pointer.
  if (vp_starts_ci(text.str(), kVpBinMagic)) v->load_bin_index(text.str());
  else v->load_text_index(text.str());
  return v;
}

std::unique_ptr<TYQ_VPath_in_File> TYQ_VPath_in_File::openWrite(const ByteString& idx_fname) {
  auto v = create();
  v->FRW = true;
  v->f_idx_fileName = idx_fname;
  // 0 makes the next incremental write start the index file afresh instead of appending to an
  // older one.
  v->writedItemIdx = 0;
  return v;
}

std::unique_ptr<TYQ_VPath_in_File> TYQ_VPath_in_File::openWriteTemp(const ByteString& folder,
                                                                    const ByteString& prefix) {
  std::string dir = file_os_name(folder);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // A prefix with a slash could lead out of the folder, so it is refused.
  if (dir.empty() || prefix.view().find('/') != std::string_view::npos) return nullptr;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string name = dir + "/" + file_os_name(prefix) + rand_hex_text(32).str() + ".vpath.idx";
    // O_EXCL makes the call fail when the name exists, so the index never takes over another file.
    // The descriptor only reserves the name and is closed again; the index writer opens the file
    // by name.
    UniqueFd fd(retry_eintr(
        [&] { return ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); }));
    if (fd) return openWrite(ByteString(name, CP_UTF8));
    // Only a name already in use is worth another try; other errors would come back each time.
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

namespace {

// The tail of a container of `total` bytes read through `read_at`: the index text, or
// nothing when the tail is not there or its length does not fit before it.
template <typename ReadAt>
bool vp_read_tail(int64_t total, ReadAt read_at, std::string& index, int64_t& data_size) {
  // The container is data, then index, then 4 bytes of index length, then 4 bytes of marker. With
  // 1000 bytes in total and an index length of 92, the index starts at 900 and the data takes the
  // 900 bytes before it.
  if (total < 8) return false;
  uint8_t tail[8];
  if (read_at(tail, 8, total - 8) != 8) return false;
  BoundedReader r(std::string_view(reinterpret_cast<const char*>(tail), 8));
  uint32_t len = static_cast<uint32_t>(vp_take_le(r, 4));
  if (vp_take_le(r, 4) != TYQ_VPath_in_File::kTailMarker) return false;
  // The length comes from the file: it must leave room for itself and the marker.
  if (len == 0 || static_cast<int64_t>(len) > total - 8) return false;
  index.assign(len, '\0');
  if (read_at(index.data(), static_cast<int32_t>(len), total - 8 - len) != static_cast<int32_t>(len)) return false;
  data_size = total - 8 - len;
  return true;
}

}  // namespace

std::unique_ptr<TYQ_VPath_in_File> TYQ_VPath_in_File::from_own_tail(const ByteString& fname,
                                                                  std::string_view index, int64_t data_size,
                                                                  bool split) {
  auto v = create();
  v->f_idx_fileName = fname;
  v->f_data_fileName = fname;
  // The items are read from the container itself; the physical names in its index are not opened.
  v->f_own_data_only = true;
  v->data_split_ = split;
  if (vp_starts_ci(index, kVpBinMagic)) v->load_bin_index(index);
  else v->load_text_index(index);
  // Items that do not lie inside the data go, and so does an item that does not begin at
  // or after the end of the one kept before it: the container's bytes are outside input,
  // and items that overlap would make the sizes add up to more than the data, so that a
  // read runs on into the index and the tail.
  auto& l = v->file_item_list;
  // The end of the last item kept. With 100 bytes of data and items at 0 (40 long), 30 (20 long)
  // and 40 (60 long), the second goes because it starts below 40, and the third stays.
  int64_t kept_end = 0;
  l.erase(std::remove_if(l.begin(), l.end(),
                         [&](const auto& it) {
                           // The start is compared with kept_end and data_size first, so the
                           // subtraction in the last test cannot overflow.
                           if (it->pos_start < kept_end || it->fileSize < 0 || it->pos_start > data_size ||
                               it->fileSize > data_size - it->pos_start) {
                             return true;
                           }
                           kept_end = it->pos_start + it->fileSize;
                           return false;
                         }),
          l.end());
  // The loader counted the items before some were dropped, so FSize and ordered_ have to be worked
  // out again.
  v->recount();
  return v;
}

std::unique_ptr<TYQ_VPath_in_File> TYQ_VPath_in_File::openReadFrom_1File(const ByteString& fname) {
  int64_t total = vp_file_size(fname);
  std::string index;
  int64_t data_size = 0;
  auto read_at = [&](void* buf, int32_t n, int64_t at) {
    return static_cast<int32_t>(TYQ_FileMap::_ReadDataFrom(fname, at, buf, n));
  };
  // A missing file has a total of -1, which vp_read_tail refuses like a file that is too short.
  if (!vp_read_tail(total, read_at, index, data_size)) return nullptr;
  return from_own_tail(fname, index, data_size, false);
}

std::unique_ptr<TYQ_VPath_in_File> TYQ_VPath_in_File::openReadFrom_Splited_File(const ByteString& fname) {
  std::shared_ptr<TYQ_Splited_file> f;
  try {
    f = TYQ_Splited_file::openRead(fname, 0);
  } catch (...) {
    return nullptr;
  }
  if (!f) return nullptr;
  int64_t total = f->GetSize();
  std::string index;
  int64_t data_size = 0;
  // The tail may lie across two part files, so reading goes on until n bytes are there or the set
  // ends.
  auto read_at = [&](void* buf, int32_t n, int64_t at) -> int32_t {
    try {
      f->SetPosition(at);
      int32_t done = 0;
      while (done < n) {
        int32_t got = f->ReadData(static_cast<char*>(buf) + done, n - done);
        if (got <= 0) break;
        done += got;
      }
      return done;
    } catch (...) {
      return -1;
    }
  };
  if (!vp_read_tail(total, read_at, index, data_size)) return nullptr;
  return from_own_tail(fname, index, data_size, true);
}

// Writes the index one last time, since the timed writes may have left items out. Nothing may
// leave a destructor as an exception, so a failure here goes unreported.
TYQ_VPath_in_File::~TYQ_VPath_in_File() {
  if (FRW) {
    try {
      if (f_is_binIdx_mode) {
        int64_t n = 0;
        SaveBinIdxFileOut(f_idx_fileName, n, true);
      } else {
        write_idx_incremental(true);
      }
    } catch (...) {
    }
  }
}

// Names are tagged with UTF-8 or code page 936, according to the mode read from the index head;
// the loaders therefore set f_utf8_mode before they build items.
ByteString TYQ_VPath_in_File::name_tagged(std::string_view bytes) const {
  return ByteString(bytes, f_utf8_mode ? CP_UTF8 : static_cast<uint16_t>(936));
}

// Derives FfileCount, FSize and ordered_ from the list. ordered_ holds when no size is negative
// and each item starts at or after the end of the one before: 0 (10 long) and then 10 is ordered,
// 0 (10 long) and then 8 is not. item_at relies on this to search by halving.
void TYQ_VPath_in_File::recount() {
  std::lock_guard<RecursiveLock> g(xlock);
  FfileCount = static_cast<int32_t>(file_item_list.size());
  FSize = 0;
  ordered_ = true;
  const TYQ_vpath_File_item* prev = nullptr;
  // Sizes and starts may come from a file: the sum saturates, the order test never overflows.
  constexpr int64_t kMaxSize = INT64_MAX / 4;
  for (const auto& it : file_item_list) {
    // Comparing with the room left avoids the overflow that adding first could cause.
    if (it->fileSize > 0) FSize = it->fileSize > kMaxSize - FSize ? kMaxSize : FSize + it->fileSize;
    int64_t gap = 0;
    if (it->fileSize < 0 || (prev && (__builtin_sub_overflow(it->pos_start, prev->pos_start, &gap) || gap < prev->fileSize)))
      ordered_ = false;
    prev = it.get();
  }
}

void TYQ_VPath_in_File::clear() {
  std::lock_guard<RecursiveLock> g(xlock);
  file_item_list.clear();
  FfileCount = 0;
  FSize = 0;
  ordered_ = true;
}

// ---- index reading ----

bool TYQ_VPath_in_File::load_text_index(std::string_view text) {
  std::vector<std::string_view> lines = vp_split(text, '\n');
  if (lines.empty()) return false;
  auto strip_cr = [](std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return l;
  };
  std::string_view head = strip_cr(lines[0]);
  // Leaving before clear means that a text without the mark keeps the present list.
  if (!vp_starts_ci(head, kVpTextMagic)) return false;
  std::vector<std::string_view> hf = vp_split(head, ',');
  if (hf.size() > 3) {
    // Any other name of a character set, or none, leaves f_utf8_mode as it was or turns it off: a
    // fourth field that is not one of these three spellings sets it to false.
    std::string_view cs = hf[3];
    while (!cs.empty() && cs.back() == ' ') cs.remove_suffix(1);
    f_utf8_mode = vp_equal_ci(cs, "utf-8") || vp_equal_ci(cs, "utf8") || vp_equal_ci(cs, "utf");
  }
  std::lock_guard<RecursiveLock> g(xlock);
  // clear and recount take xlock again, which works because the lock is recursive.
  clear();
  for (size_t k = 1; k < lines.size(); ++k) {
    std::string_view l = strip_cr(lines[k]);
    // Lines without the item mark are passed over, so empty lines and the end of the text do no
    // harm.
    if (!vp_starts_ci(l, "#$-")) continue;
    std::vector<std::string_view> f = vp_split(l, ',');
    // Missing fields become 0 or an empty name. An index saved without physical names has five
    // fields, so phy_file stays empty.
    auto it = std::make_unique<TYQ_vpath_File_item>();
    it->fileMode = static_cast<int32_t>(f.size() > 1 ? vp_number(f[1]) : 0);
    it->pos_start = f.size() > 2 ? vp_number(f[2]) : 0;
    it->fileSize = f.size() > 3 ? vp_number(f[3]) : 0;
    it->file_url = name_tagged(f.size() > 4 ? url_decode(f[4]).str() : std::string());
    it->phy_file = name_tagged(f.size() > 5 ? url_decode(f[5]).str() : std::string());
    file_item_list.push_back(std::move(it));
  }
  // The count and size written in the head are not used; they are taken from the items themselves.
  recount();
  return true;
}

bool TYQ_VPath_in_File::load_bin_index(std::string_view bytes) {
  if (bytes.size() < static_cast<size_t>(kBinHead) || !vp_starts_ci(bytes, kVpBinMagic)) return false;
  BoundedReader r(bytes);
  // Passes the 8-byte mark, the count in 4 and the size in 8, to reach the UTF-8 flag at byte 20.
  r.skip(20);
  f_utf8_mode = static_cast<int32_t>(vp_take_le(r, 4)) > 0;
  std::lock_guard<RecursiveLock> g(xlock);
  clear();
  auto name_of = [&](std::string_view field) {
    // A name that fills its whole field has no NUL; the field is then taken in full.
    size_t nul = field.find('\0');
    return name_tagged(field.substr(0, nul));
  };
  // Only whole records are read, so a cut-off record at the end is ignored. A record with a wrong
  // tag is skipped, and reading goes on at the next fixed step.
  for (size_t at = kBinHead; at + kBinRecord <= bytes.size(); at += kBinRecord) {
    BoundedReader rec(bytes.substr(at, kBinRecord));
    if (vp_take_le(rec, 2) != kBinTag) continue;
    // The running number is not needed, because the order in the file gives the order in the list.
    rec.skip(4);
    auto it = std::make_unique<TYQ_vpath_File_item>();
    it->fileMode = static_cast<int32_t>(vp_take_le(rec, 1));
    it->pos_start = static_cast<int64_t>(vp_take_le(rec, 8));
    it->fileSize = static_cast<int64_t>(vp_take_le(rec, 8));
    it->file_url = name_of(bytes.substr(at + 28, 180));
    it->phy_file = name_of(bytes.substr(at + 208, 180));
    file_item_list.push_back(std::move(it));
  }
  recount();
  return true;
}

// ---- index writing ----

std::string TYQ_VPath_in_File::head_line(const char* pad) const {
  // Count, total size, character set and padding, for example "#!ZVFIDX,3,1200,utf8,  ". The line
  // end is left to the caller, because write_idx_incremental puts a new head over an old one.
  return std::string(kVpTextMagic) + std::to_string(FfileCount) + "," + std::to_string(FSize) + "," +
         (f_utf8_mode ? "utf8" : "gbk") + "," + pad;
}

std::string TYQ_VPath_in_File::item_line(const TYQ_vpath_File_item& it, int32_t number, bool with_phy) const {
  // A line looks like "#$-1,0,0,1200,/a.txt,/data/a.txt". The number starts at 1, and
  // load_text_index reads the other fields in this order.
  std::string l = "#$-" + std::to_string(number) + "," + std::to_string(it.fileMode) + "," +
                  std::to_string(it.pos_start) + "," + std::to_string(it.fileSize) + "," + vp_escape(it.file_url.str());
  if (with_phy) l += "," + vp_escape(it.phy_file.str());
  return l + "\r\n";
}

// The hook can refuse the write, and an empty name refuses it as well. Callers pass their own copy
// of the name, so f_idx_fileName stays unchanged.
bool TYQ_VPath_in_File::ask_hook(ByteString& name) {
  if (on_save_idx_file && !on_save_idx_file(name, true, *this)) return false;
  return !name.empty();
}

// Appends the items added since the last call and returns the file's size, or 0 when nothing was
// written. Unless forced, it does so at most once per kIdxWriteEveryMsec, so adding many files
// does not open the index each time. Binary mode does not append; its index is written as a whole.
int64_t TYQ_VPath_in_File::write_idx_incremental(bool forced) {
  if (f_is_binIdx_mode) return 0;
  if (!forced) {
    int64_t now = now_msec();
    if (now - at_last_write_idx < kIdxWriteEveryMsec) return 0;
    at_last_write_idx = now;
  }
  ByteString name = f_idx_fileName;
  if (!ask_hook(name)) return 0;
  std::lock_guard<RecursiveLock> g(xlock);
  // The 56 spaces leave room for the head to grow: count and size may gain up to 54 digits
  // together before the two spaces of the later head would meet the line end.
  if (writedItemIdx < 1 && !vp_write_whole(name, head_line(std::string(56, ' ').c_str()) + "\r\n")) return 0;
  try {
    auto f = TShareFile::OpenWriteOwn(name);
    std::string batch;
    int32_t in_batch = 0;
    auto flush = [&] {
      if (!batch.empty()) f->AppendData(batch.data(), static_cast<int32_t>(batch.size()));
      batch.clear();
      in_batch = 0;
    };
    // writedItemIdx is the number of items already written and so also the position of the next
    // one. It relies on the list growing only at its end.
    for (size_t k = static_cast<size_t>(writedItemIdx); k < file_item_list.size(); ++k) {
      batch += item_line(*file_item_list[k], static_cast<int32_t>(k) + 1, true);
      ++writedItemIdx;
      if (++in_batch >= kIdxBatchLines) flush();
    }
    flush();
    if (forced || writedItemIdx >= static_cast<int32_t>(file_item_list.size())) {
      // Over the padded head: the rest of the padding and its line end stay, so the item
      // lines keep their place.
      std::string head = head_line("  ");
      f->SetPosition(0);
      // For example, "1,9" may have become "1500,73400320" by now; the longer head takes ten of
      // the spaces and no item line moves.
      f->WriteData(head.data(), static_cast<int32_t>(head.size()));
    }
    int64_t size = f->Size();
    f->close();
    return size;
  } catch (...) {
    return 0;
  }
}

void TYQ_VPath_in_File::execute() {
  if (FRW) write_idx_incremental(false);
}

// With a name, the result is the number of item lines and idx_fsize gets the file's size. With an
// empty name, the container's own index is brought up to date, and both are the size.
int64_t TYQ_VPath_in_File::SaveIdxFileOut(const ByteString& dest_idx_fname, int64_t& idx_fsize,
                                          bool is_include_phy_file_info) {
  if (dest_idx_fname.empty()) {
    idx_fsize = write_idx_incremental(true);
    return idx_fsize;
  }
  idx_fsize = 0;
  ByteString name = dest_idx_fname;
  if (!ask_hook(name)) return 0;
  std::lock_guard<RecursiveLock> g(xlock);
  if (!vp_write_whole(name, head_line("  ") + "\r\n")) return 0;
  int32_t lines = 0;
  try {
    auto f = TShareFile::OpenWriteOwn(name);
    std::string batch;
    for (size_t k = 0; k < file_item_list.size(); ++k) {
      batch += item_line(*file_item_list[k], static_cast<int32_t>(k) + 1, is_include_phy_file_info);
      ++lines;
      // The second test writes the last, incomplete batch.
      if (lines % kIdxBatchLines == 0 || k + 1 == file_item_list.size()) {
        f->AppendData(batch.data(), static_cast<int32_t>(batch.size()));
        batch.clear();
      }
    }
    idx_fsize = f->Size();
    f->close();
  } catch (...) {
    return lines;
  }
  return lines;
}

// Writes from the stream's present position and returns the bytes written; SaveAll_to_1File stores
// that number as the index length.
int64_t TYQ_VPath_in_File::SaveIdxFileOut(TStream& dest_idx, bool is_include_phy_file_info) {
  std::lock_guard<RecursiveLock> g(xlock);
  std::string pending = head_line("  ") + "\r\n";
  int64_t written = 0;
  auto flush = [&] {
    if (!pending.empty()) written += dest_idx.Write(pending.data(), static_cast<int32_t>(pending.size()));
    pending.clear();
  };
  for (size_t k = 0; k < file_item_list.size(); ++k) {
    pending += item_line(*file_item_list[k], static_cast<int32_t>(k) + 1, is_include_phy_file_info);
    // Sends the text in pieces of a little over 60000 bytes, so the whole index is never held at
    // once.
    if (pending.size() > 60000) flush();
  }
  flush();
  return written;
}

std::string TYQ_VPath_in_File::bin_index(bool with_phy) const {
  // Starting with zeros fills the unused bytes and also ends each name that is shorter than its
  // field.
  std::string out(static_cast<size_t>(kBinHead + kBinRecord * static_cast<int64_t>(file_item_list.size())), '\0');
  std::memcpy(out.data(), kVpBinMagic.data(), 8);
  vp_put_le(out, 8, static_cast<uint32_t>(FfileCount), 4);
  vp_put_le(out, 12, static_cast<uint64_t>(FSize), 8);
  vp_put_le(out, 20, f_utf8_mode ? 1 : 0, 4);
  size_t at = kBinHead;
  for (size_t k = 0; k < file_item_list.size(); ++k, at += kBinRecord) {
    const auto& it = *file_item_list[k];
    vp_put_le(out, at, kBinTag, 2);
    vp_put_le(out, at + 2, k + 1, 4);
    // Only the low byte of the mode is stored, so values above 255 do not come back the same.
    vp_put_le(out, at + 6, static_cast<uint8_t>(it.fileMode), 1);
    vp_put_le(out, at + 7, static_cast<uint64_t>(it.pos_start), 8);
    vp_put_le(out, at + 15, static_cast<uint64_t>(it.fileSize), 8);
    // Longer names are cut at kBinNameMax without notice. The places 28 and 208 must match those
    // in load_bin_index.
    std::memcpy(out.data() + at + 28, it.file_url.data(), std::min<size_t>(it.file_url.size(), kBinNameMax));
    if (with_phy)
      std::memcpy(out.data() + at + 208, it.phy_file.data(), std::min<size_t>(it.phy_file.size(), kBinNameMax));
  }
  return out;
}

int64_t TYQ_VPath_in_File::SaveBinIdxFileOut(const ByteString& dest_idx_fname, int64_t& idx_fsize,
                                             bool is_include_phy_file_info) {
  idx_fsize = 0;
  ByteString name = dest_idx_fname;
  if (!ask_hook(name)) return 0;
  std::lock_guard<RecursiveLock> g(xlock);
  std::string bytes = bin_index(is_include_phy_file_info);
  try {
    auto f = TShareFile::OpenWriteOwn(name);
    // Cuts off the old records first, so a shorter index leaves none of them behind.
    f->setEndOfFile(kBinHead);
    f->SetPosition(0);
    int64_t done = 0;
    while (done < static_cast<int64_t>(bytes.size())) {
      // An index of 150000 bytes goes out as 60000, 60000 and 30000.
      int32_t piece = static_cast<int32_t>(std::min<int64_t>(60000, static_cast<int64_t>(bytes.size()) - done));
      done += f->WriteData(bytes.data() + done, piece);
    }
    if (!f->close()) return 0;
  } catch (...) {
    return 0;
  }
  idx_fsize = static_cast<int64_t>(bytes.size());
  return idx_fsize;
}

int64_t TYQ_VPath_in_File::SaveBinIdxFileOut(TStream& dest_idx, bool is_include_phy_file_info) {
  std::lock_guard<RecursiveLock> g(xlock);
  std::string bytes = bin_index(is_include_phy_file_info);
  int64_t done = 0;
  while (done < static_cast<int64_t>(bytes.size())) {
    int32_t piece = static_cast<int32_t>(std::min<int64_t>(60000, static_cast<int64_t>(bytes.size()) - done));
    int32_t n = dest_idx.Write(bytes.data() + done, piece);
    // A stream that takes no more ends the loop; the result is then below the full size, which is
    // how a caller notices it.
    if (n <= 0) break;
    done += n;
  }
  return done;
}

// Answers from the first 256 bytes without loading the index. The same -404 comes back for an
// unreadable file and for one with neither mark.
ByteString TYQ_VPath_in_File::ReadPathInfo(const ByteString& idx_fname) {
  const ByteString missing("{\"ret\":-404}");
  std::string head(256, '\0');
  int64_t got = TYQ_FileMap::_ReadDataFrom(idx_fname, 0, head.data(), 256);
  if (got <= 0) return missing;
  head.resize(static_cast<size_t>(got));
  int64_t fsize = std::max<int64_t>(0, vp_file_size(idx_fname));
  ByteString date = datetime_to_text(now_datetime(), false);
  if (vp_starts_ci(head, kVpTextMagic)) {
    std::string_view line(head);
    line = line.substr(0, line.find_first_of("\r\n"));
    std::vector<std::string_view> f = vp_split(line, ',');
    // The count is written as the number it reads as, never as the head's raw text.
    int64_t count = f.size() > 1 ? vp_number(f[1]) : 0;
    int64_t total = f.size() > 2 ? vp_number(f[2]) : 0;
    ByteString out("{\"ret\":1,\"file_count\":" + std::to_string(count) + ",\"date\":\"" + date.str() + "\"}");
    json_set_int(out, "data-size", total);
    // The data, this index file and the 8 bytes of length and marker that end a one-file
    // container: 1000 of data and an index of 300 give 1308.
    json_set_int(out, "size", total + fsize + 8);
    return out;
  }
  // 20 bytes cover the mark, the count and the size, which are all that is read here.
  if (vp_starts_ci(head, kVpBinMagic) && got >= 20) {
    BoundedReader r{std::string_view(head)};
    r.skip(8);
    int64_t count = static_cast<int64_t>(vp_take_le(r, 4));
    int64_t total = static_cast<int64_t>(vp_take_le(r, 8));
    return json_make({"ret", 1, "file_count", count, "date", date, "data-size", total, "size",
                      total + fsize + 8});
  }
  return missing;
}

// ---- adding ----

int32_t TYQ_VPath_in_File::addFile(const ByteString& file_url, const ByteString& phy_file, int32_t /*compress_mode*/,
                                   int64_t size, bool is_check_exists) {
  // Returns 2 when the item was added, 1 when its virtual name is already there and -1 when it was
  // refused: the container is read-only, the physical file is missing, or it is empty and no size
  // was given.
  if (!FRW) return -1;
  int64_t real = vp_file_size(phy_file);
  if (real < 0) return -1;
  // A size given by the caller wins over the real one. If the file turns out shorter, ReadData
  // fills the rest with zeros.
  if (size < 1) size = real;
  if (size < 1) return -1;
  int32_t result = 2;
  {
    std::lock_guard<RecursiveLock> g(xlock);
    // Looks through the whole list, so checking each of many files gets slower as the list grows;
    // addPath leaves the check out.
    bool there = false;
    if (is_check_exists)
      for (const auto& it : file_item_list)
        if (vp_equal_ci(it->file_url.str(), file_url.str())) there = true;
    if (there) {
      result = 1;
    } else {
      auto it = std::make_unique<TYQ_vpath_File_item>();
      // Each new item starts where the data so far ends: after files of 40 and 60 bytes the third
      // one starts at 100.
      it->pos_start = FSize;
      it->fileSize = size;
      // If the last item reaches beyond FSize, the new one overlaps it, and item_at must look at
      // the items one by one.
      if (!file_item_list.empty() &&
          FSize - file_item_list.back()->pos_start < file_item_list.back()->fileSize)
        ordered_ = false;
      it->file_url = file_url;
      it->phy_file = phy_file;
      FSize += size;
      file_item_list.push_back(std::move(it));
    }
    FfileCount = static_cast<int32_t>(file_item_list.size());
  }
  write_idx_incremental(false);
  return result;
}

namespace {

// One listed name as the container keeps it: the system's bytes in UTF-8 mode; else the
// name in code page 936 when that spells the same entry again, else the system's bytes
// (tagged, so the file still opens).
ByteString vp_listed_name(const std::string& sys, bool utf8_mode) {
  ByteString raw(sys, CP_UTF8);
  if (utf8_mode) return raw;
  // The way there and back shows whether code page 936 can hold the name; a character lost on the
  // way would make the file impossible to open.
  ByteString gbk = TYQ_UTF8::Decode(raw);
  if (TYQ_UTF8::Encode(gbk).str() == sys) return gbk;
  return raw;
}

void vp_walk(const std::string& os_dir, const std::string& rel, bool sub,
             std::vector<std::pair<std::string, int64_t>>& out) {
  DIR* d = ::opendir(os_dir.c_str());
  // A folder that cannot be opened is left out, and the walk goes on.
  if (!d) return;
  // Subfolders are collected and walked after this folder is closed, so the number of open folders
  // does not grow with the depth. They are sorted; files stay in the order the system lists them.
  std::vector<std::string> subdirs;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    // lstat: a link is neither followed nor added.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // Empty files are left out here, since ReadData could never reach an item without bytes.
      if (sub) subdirs.push_back(n);
    } else if (S_ISREG(st.st_mode) && st.st_size > 0) {
      out.emplace_back(rel + n, st.st_size);
    }
  }
  ::closedir(d);
  std::sort(subdirs.begin(), subdirs.end());
  for (const auto& s : subdirs) vp_walk(os_dir + s + "/", rel + s + "/", sub, out);
}

}  // namespace

int32_t TYQ_VPath_in_File::addPath(const ByteString& phy_path, bool is_include_sub_dir, int32_t compress_mode) {
  if (!FRW) return 0;
  std::string root = file_os_name(phy_path);
  std::replace(root.begin(), root.end(), '\\', '/');
  root += "/";
  // Leaves a single slash at each place, so "/data//in" becomes "/data/in/"; vp_walk needs the one
  // at the end to join names.
  for (size_t p; (p = root.find("//")) != std::string::npos;) root.erase(p, 1);
  std::vector<std::pair<std::string, int64_t>> found;
  vp_walk(root, "", is_include_sub_dir, found);
  int32_t n = 0;
  for (const auto& [rel, size] : found) {
    std::string url = "/" + rel;
    for (size_t p; (p = url.find("//")) != std::string::npos;) url.erase(p, 1);
    // The virtual name begins at the given folder and the physical one keeps the full path:
    // "/sub/a.txt" stands for "/data/in/sub/a.txt".
    addFile(vp_listed_name(url, f_utf8_mode), vp_listed_name(root + rel, f_utf8_mode), compress_mode, size, false);
    ++n;
  }
  // Forced, because the time limit may have held back the last items.
  write_idx_incremental(true);
  return n;
}

// ---- reading ----

TYQ_vpath_File_item* TYQ_VPath_in_File::item_at(int64_t pos) {
  // The pointer returned belongs to the list, so it is valid only as long as the item stays there.
  std::lock_guard<RecursiveLock> g(xlock);
  if (ordered_) {
    // Items one after another without overlap (what the writers make): the last one
    // starting at or before pos is the only one that can hold it.
    auto after = std::upper_bound(file_item_list.begin(), file_item_list.end(), pos,
                                  [](int64_t p, const auto& it) { return p < it->pos_start; });
    if (after == file_item_list.begin()) return nullptr;
    TYQ_vpath_File_item* it = std::prev(after)->get();
    // With items starting at 0, 40 and 100, position 60 finds the one at 40; posInFile then
    // settles whether it reaches that far, since there may be a gap.
    return it->posInFile(pos) ? it : nullptr;
  }
  for (auto& it : file_item_list)
    if (it->posInFile(pos)) return it.get();
  return nullptr;
}

// Setting the position and reading are two steps on one shared handle, so data_lock_ covers both.
// The handle is opened at the first read and kept. An exception counts as 0 bytes, which callers
// treat as the end.
int32_t TYQ_VPath_in_File::read_data_file(void* buf, int32_t n, int64_t at) {
  std::lock_guard<RecursiveLock> g(data_lock_);
  try {
    if (!data_fh) {
      if (data_split_) data_fh = TYQ_Splited_file::openRead(f_data_fileName, 0);
      else data_fh = std::shared_ptr<IShareFile>(TShareFile::OpenRead(f_data_fileName).release());
    }
    if (!data_fh) return 0;
    data_fh->SetPosition(at);
    int32_t done = 0;
    while (done < n) {
      int32_t got = data_fh->ReadData(static_cast<char*>(buf) + done, n - done);
      if (got <= 0) break;
      done += got;
    }
    return done;
  } catch (...) {
    return 0;
  }
}

// Reads at Fposition and moves it on. Physical files come first, unless the container carries its
// own data; the data file is used when the first item's physical file is not there. Without
// is_full_fill_buf a call stops at the end of one item.
int32_t TYQ_VPath_in_File::ReadData(void* buf, int32_t buflen, bool is_full_fill_buf) {
  if (!buf || buflen < 1) return 0;
  auto* out = static_cast<uint8_t*>(buf);
  TYQ_vpath_File_item* it = item_at(Fposition);
  if (!it) return 0;
  int32_t done = 0;
  if (!f_own_data_only) {
    bool first = true;
    while (it && done < buflen) {
      // The item holds Fposition, so what is left of it is below its size (unsigned: the
      // start may come from a file and lie far below).
      uint64_t into = static_cast<uint64_t>(Fposition) - static_cast<uint64_t>(it->pos_start);
      int64_t n = std::min<int64_t>(it->fileSize - static_cast<int64_t>(into), buflen - done);
      int64_t got = TYQ_FileMap_Reader_Stream::ReadDataFrom(it->phy_file, Fposition - it->pos_start, out + done, n);
      // Only a container opened for reading stops here; while writing, a missing file falls
      // through and reads as zeros.
      if (got < 0 && !FRW) {
        // The physical file is gone: the first item may still come from the data file.
        if (first) break;
        return done;
      }
      // If 1000 bytes are due and the file gives 600, then 400 zeros follow and Fposition still
      // moves by 1000, so later items keep their places.
      got = std::max<int64_t>(got, 0);
      // What the file can no longer supply reads as zeros, so the layout stays.
      if (got < n) std::memset(out + done + got, 0, static_cast<size_t>(n - got));
      done += static_cast<int32_t>(n);
      Fposition += n;
      first = false;
      if (!is_full_fill_buf) return done;
      it = item_at(Fposition);
    }
    if (done > 0) return done;
  }
  // From the data file, never past the data into what follows it (the index).
  if (f_data_fileName.empty() || Fposition >= FSize) return 0;
  // The limit at FSize matters in a one-file container, where the index follows the data directly.
  int32_t n = static_cast<int32_t>(std::min<int64_t>(buflen, FSize - Fposition));
  int32_t got = read_data_file(out, n, Fposition);
  Fposition += got;
  return got;
}

// The item is the one that holds Fposition; file_url only supplies the file name when dest_file
// ends in a slash. The result is the size of the written file, or 0.
int64_t TYQ_VPath_in_File::copyFileOut(const ByteString& file_url, const ByteString& dest_file) {
  TYQ_vpath_File_item item;
  {
    std::lock_guard<RecursiveLock> g(xlock);
    TYQ_vpath_File_item* it = item_at(Fposition);
    if (!it) return 0;
    // A copy, because the list may change once the lock is released during the long copying.
    item = *it;
  }
  ByteString dest = dest_file;
  if (!dest.empty() && (dest.str().back() == '/' || dest.str().back() == '\\'))
    dest = ByteString(dest.str() + TShareFile::FileNameOf(file_url.str()).str(), dest.code_page());
  // The physical file is copied whole, whatever fileSize says. If there is none, the item's range
  // is cut out of the data file or its parts.
  if (!f_own_data_only && vp_file_size(item.phy_file) >= 0) {
    if (!TShareFile::CopyShareFile(item.phy_file, dest)) return 0;
  } else if (data_split_) {
    try {
      auto out = TShareFile::OpenWrite(dest);
      out->setEndOfFile(0);
      std::vector<char> piece(kCopyPiece);
      for (int64_t done = 0; done < item.fileSize;) {
        int32_t n = static_cast<int32_t>(std::min<int64_t>(kCopyPiece, item.fileSize - done));
        int32_t got = read_data_file(piece.data(), n, item.pos_start + done);
        if (got <= 0) break;
        out->WriteData(piece.data(), got);
        done += got;
      }
      out->close();
    } catch (...) {
      return 0;
    }
  } else if (vp_file_size(f_data_fileName) >= 0) {
    if (TShareFile::CopyFileClipTo(f_data_fileName, item.pos_start, item.fileSize, dest) < 0) return 0;
  } else {
    return 0;
  }
  return std::max<int64_t>(0, vp_file_size(dest));
}

// Writes all data, then the index without physical names, then length and marker, which is what
// openReadFrom_1File expects. Starts and sizes in the list are changed to those of the new file.
// xlock is held throughout, so adding files waits. The result is the size of the data alone.
int64_t TYQ_VPath_in_File::SaveAll_to_1File(const ByteString& dest_fname) {
  auto out = TShareFile::OpenWrite(dest_fname);
  out->SetPosition(0);
  std::lock_guard<RecursiveLock> g(xlock);
  std::vector<char> piece(kCopyPiece);
  int64_t total = 0;
  for (auto& it : file_item_list) {
    int64_t start = total, written = 0;
    if (f_own_data_only) {
      // Our own data: the item's bytes come from where the data file holds them.
      for (;;) {
        int32_t want = static_cast<int32_t>(std::min<int64_t>(kCopyPiece, it->fileSize - written));
        if (want <= 0) break;
        // The old start is still needed here; it is replaced only after the item's bytes are
        // copied.
        int32_t got = read_data_file(piece.data(), want, it->pos_start + written);
        if (got <= 0) break;
        out->WriteData(piece.data(), got);
        written += got;
      }
    } else {
      auto in = TShareFile::OpenRead(it->phy_file);
      // Reads to the real end of the file, so a file that has grown or shrunk since it was added
      // is recorded with the length actually copied.
      for (int32_t got; (got = in->ReadData(piece.data(), kCopyPiece)) > 0;) {
        out->WriteData(piece.data(), got);
        written += got;
      }
    }
    it->pos_start = start;
    it->fileSize = written;
    total += written;
  }
  FSize = total;
  ordered_ = true;
  // Comes after the starts, sizes and FSize are final, because the index text contains them.
  int64_t idx_len = SaveIdxFileOut(*out, false);
  uint8_t tail[8];
  // Lowest byte first, length before marker, as vp_read_tail takes them apart.
  for (int i = 0; i < 4; ++i) tail[i] = static_cast<uint8_t>(static_cast<uint32_t>(idx_len) >> (8 * i));
  for (int i = 0; i < 4; ++i) tail[4 + i] = static_cast<uint8_t>(kTailMarker >> (8 * i));
  out->WriteData(tail, 8);
  // If the destination held a longer file, its rest is cut off; otherwise the marker would not be
  // at the very end, where it is looked for.
  out->setEndOfFile(out->Position());
  out->close();
  return total;
}

// ---- extraction ----

namespace {

// Opens (creating) the folders of segs[0 .. n-2] below dir_fd without following a link,
// then creates the last one as a file: its descriptor, or an invalid one.
UniqueFd vp_create_below(int dir_fd, const std::vector<std::string>& segs, bool exclusive) {
  // Works on a duplicate, so the caller's dir_fd stays open while cur moves down. segs must hold
  // at least one name.
  UniqueFd cur(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  for (size_t k = 0; cur && k + 1 < segs.size(); ++k) {
    (void)::mkdirat(cur.get(), segs[k].c_str(), 0755);
    // Each folder is opened from the one above it, so a link put in its place makes the open fail
    // and ends the loop. The result of mkdirat is not needed: a folder that already exists is
    // fine, and a missing one shows here.
    cur = UniqueFd(retry_eintr(
        [&] { return ::openat(cur.get(), segs[k].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  }
  if (!cur) return UniqueFd();
  // Exclusive fails on an existing file; otherwise the old content is emptied.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  return UniqueFd(retry_eintr([&] { return ::openat(cur.get(), segs.back().c_str(), flags, 0644); }));
}

}  // namespace

// Writes each item below dest_path and returns how many were written. Without func an item goes to
// its virtual path; with func it goes to a random name, and func receives that path together with
// the virtual name.
int32_t TYQ_VPath_in_File::ExtractToPath(const ByteString& dest_path, void* user_data, const TFunc_vpath_each_file& func,
                                         const TFunc_open_vpath_file& func_open_file, bool purge_old_file) {
  force_dir(ByteString(dest_path.str() + "/", dest_path.code_page()));
  std::string dest_os = file_os_name(dest_path);
  UniqueFd dir(retry_eintr([&] { return ::open(dest_os.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!dir) return 0;
  std::shared_ptr<IShareFile> data;
  try {
    // The caller's function may supply the data itself; otherwise the parts or the single data
    // file are opened.
    if (func_open_file) func_open_file(data, f_data_fileName);
    else if (data_split_) data = TYQ_Splited_file::openRead(f_data_fileName, 0);
    else data = std::shared_ptr<IShareFile>(TShareFile::OpenRead(f_data_fileName).release());
  } catch (...) {
    return 0;
  }
  if (!data) return 0;
  // Works on copies, so xlock is not held while files are written and func runs.
  std::vector<TYQ_vpath_File_item> items;
  {
    std::lock_guard<RecursiveLock> g(xlock);
    for (const auto& it : file_item_list) items.push_back(*it);
  }
  int32_t written = 0;
  bool seen_zero = false;
  std::vector<char> piece(kExtractPiece);
  for (auto& it : items) {
    if (it.file_url.empty() || it.pos_start < 0) continue;
    // Only the first item at position 0 is extracted. vp_number reads an unreadable start as 0, so
    // such items are mostly passed over here.
    if (it.pos_start == 0) {
      if (seen_zero) continue;
      seen_zero = true;
    }
    // An exception ends just this item, and the next one is tried.
    try {
      std::vector<std::string> segs;
      std::string target;
      UniqueFd fd;
      if (func) {
        // A temporary name that nobody can have prepared: created exclusively.
        for (int tries = 0; tries < 4 && !fd; ++tries) {
          segs = {"vtmp." + rand_digits(30).str()};
          fd = vp_create_below(dir.get(), segs, true);
        }
      } else {
        segs = vp_safe_segments(it.file_url);
        if (segs.empty()) continue;
        fd = vp_create_below(dir.get(), segs, false);
      }
      if (!fd) continue;
      target = dest_os;
      for (const auto& s : segs) target += "/" + s;
      data->SetPosition(it.pos_start);
      for (int64_t done = 0; done < it.fileSize;) {
        int32_t want = static_cast<int32_t>(std::min<int64_t>(kExtractPiece, it.fileSize - done));
        int32_t got = data->ReadData(piece.data(), want);
        // If the data ends early, the file keeps what has arrived and is still counted.
        if (got <= 0) break;
        if (!write_all(fd.get(), piece.data(), static_cast<size_t>(got))) break;
        done += got;
      }
      // Closed before func is called, so func finds the file complete and can move or open it.
      fd.reset();
      // Removes the part files that reading has passed. This needs items in ascending order, as a
      // later item further back would find its part gone.
      if (purge_old_file) data->PurgeOldParts();
      ++written;
      if (func) func(it, it.file_url, ByteString(target, CP_UTF8), user_data);
    } catch (...) {
    }
  }
  return written;
}

}  // namespace qelt
