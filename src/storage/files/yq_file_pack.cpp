#include "storage/files/yq_file_pack.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "foundation/bytes/bounded_reader.h"
#include "foundation/digest/io_compress_synlz.h"
#include "foundation/system/ex_funcs_file.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/system/posix_io.h"
#include "foundation/text/yq_encoder_utf8.h"

namespace qelt {

namespace {

constexpr int64_t kPackLimit = 0xFFFFFFFFLL;  // every offset and size is a u32

// Builder and walk lines go to standard output, where the builder program's user reads them.
void pack_console_line(std::string_view line) {
  std::string l(line);
  l += '\n';
  std::fwrite(l.data(), 1, l.size(), stdout);
}

// The lookup's pass: each "//" becomes "/", left to right, without going back.
std::string fold_double_slash(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '/' && i + 1 < s.size() && s[i + 1] == '/') {
      r += '/';
      ++i;
    } else {
      r += s[i];
    }
  }
  return r;
}

// The length of the code-page-936 character at s[i]: 4 for a four-byte sequence (lead,
// digit, lead, digit), 2 for a lead byte with its trail byte, else 1. Name rules work on
// characters, so that a trail byte in 0x41..0x5A or equal to 0x5C ("\\") is part of its
// character and neither lowered nor made a "/".
size_t pack_char_len(std::string_view s, size_t i) noexcept {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  if (c < 0x81 || c == 0xFF || i + 1 >= s.size()) return 1;
  const unsigned char c2 = at(i + 1);
  if (c2 >= 0x30 && c2 <= 0x39) {
    if (i + 3 < s.size() && at(i + 2) >= 0x81 && at(i + 2) <= 0xFE && at(i + 3) >= 0x30 && at(i + 3) <= 0x39) return 4;
    return 1;
  }
  return c2 >= 0x40 && c2 <= 0xFE && c2 != 0x7F ? 2 : 1;
}

// Two normalised names are one when they agree character by character, ASCII letters in
// either case.
bool same_pack_name(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size();) {
    const size_t n = pack_char_len(a, i);
    if (n == 1) {
      if (fold_byte(static_cast<unsigned char>(a[i])) != fold_byte(static_cast<unsigned char>(b[i]))) return false;
    } else if (a.substr(i, n) != b.substr(i, n)) {
      return false;
    }
    i += n;
  }
  return true;
}

bool ends_with_folded(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && same_text(s.substr(s.size() - tail.size()), tail);
}

// The stored bytes of one entry read in blocks of up to 64 KiB through a per-thread
// buffer, so that a copy makes one positional read per block (the first one also brings
// the head) instead of one per chunk, and allocates nothing.
class PackRangeReader {
 public:
  static constexpr size_t kCap = 2 * kPackCopyBlock + kPackRecSize;

  // [start, start + size) of fd; its first `preloaded` bytes already sit in buf() from
  // offset `at`.
  PackRangeReader(int fd, int64_t start, int64_t size, size_t preloaded, size_t at = 0) noexcept
      : fd_(fd), next_(start + static_cast<int64_t>(preloaded)), end_(start + size), have_(at + preloaded), off_(at) {}

  static uint8_t* buf() {
    thread_local std::vector<uint8_t> b(kCap);
    return b.data();
  }

  // At least n bytes buffered (fewer only at the end of the range or the file).
  bool need(size_t n) {
    if (have_ - off_ >= n) return true;
    uint8_t* b = buf();
    if (off_) {
      std::memmove(b, b + off_, have_ - off_);
      have_ -= off_;
      off_ = 0;
    }
    while (have_ < n && next_ < end_) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(end_ - next_, static_cast<int64_t>(kCap - have_)));
      const ssize_t got = pread_all(fd_, b + have_, want, next_);
      if (got <= 0) return false;
      have_ += static_cast<size_t>(got);
      next_ += got;
    }
    return have_ >= n;
  }
  size_t buffered() const noexcept { return have_ - off_; }
  const uint8_t* front() { return buf() + off_; }
  void consume(size_t n) noexcept { off_ += n; }

 private:
  int fd_;
  int64_t next_;
  int64_t end_;
  size_t have_;
  size_t off_;
};

// A chunk stream piece by piece: the u16 length, its bytes, its output. Stops at the end of
// the stored range, at a damaged chunk, or when the output would pass orig_size. Returns
// the stored bytes consumed; `produced` the bytes handed to `out`.
template <class Out>
int64_t walk_synlz_chunks(PackRangeReader& in, int64_t size, int64_t orig_size, int64_t& produced, Out&& out) {
  thread_local std::vector<uint8_t> plain(kPackChunkInput);
  int64_t consumed = 0;
  produced = 0;
  while (consumed + 2 <= size) {
    if (!in.need(2)) break;
    const int64_t len = load_le16_unchecked(in.front());
    if (len == 0 || consumed + 2 + len > size || !in.need(static_cast<size_t>(2 + len))) break;
    const uint8_t* chunk = in.front() + 2;
    const int32_t want = synlz_decompressed_len(chunk, static_cast<int32_t>(len));
    if (want < 0 || want > kPackChunkInput || produced + want > orig_size) break;
    if (synlz_decompress(chunk, static_cast<int32_t>(len), plain.data(), kPackChunkInput) != want) break;
    in.consume(static_cast<size_t>(2 + len));
    if (!out(plain.data(), want)) break;
    consumed += 2 + len;
    produced += want;
  }
  return consumed;
}

}  // namespace

// ---- TYQ_File_Rec ----

std::string_view TYQ_File_Rec::name() const noexcept {
  const char* p = Full_fileName.data();
  return std::string_view(p, strnlen(p, Full_fileName.size()));
}

void TYQ_File_Rec::set_name(std::string_view n) noexcept {
  Full_fileName.fill(0);
  std::memcpy(Full_fileName.data(), n.data(), std::min<size_t>(n.size(), kPackNameMax));
}

std::array<uint8_t, kPackRecSize> TYQ_File_Rec::bytes() const noexcept {
  std::array<uint8_t, kPackRecSize> b{};
  MutableByteSpan s(b);
  store_le32(s, 0, hash_id);
  std::memcpy(b.data() + 4, Full_fileName.data(), Full_fileName.size());
  store_le32(s, 124, start_pos);
  store_le32(s, 128, size);
  b[132] = fileType;
  b[133] = is_delete;
  store_le32(s, 134, orig_size);
  b[138] = un_use[0];
  b[139] = un_use[1];
  return b;
}

bool TYQ_File_Rec::parse(ByteSpan b, TYQ_File_Rec& out) noexcept {
  BoundedReader r(b);
  r.u32le(out.hash_id);
  r.copy(out.Full_fileName.data(), out.Full_fileName.size());
  r.u32le(out.start_pos);
  r.u32le(out.size);
  r.u8(out.fileType);
  r.u8(out.is_delete);
  r.u32le(out.orig_size);
  r.copy(out.un_use.data(), out.un_use.size());
  return r.ok();
}

// ---- names ----

ByteString TYQ_File_Pack::normalize_name(const ByteString& name) {
  std::string s = name.code_page() == CP_UTF8 ? utf8_to_cp936(name.view()) : name.str();
  for (size_t i = 0; i < s.size();) {
    const size_t n = pack_char_len(s, i);
    if (n == 1) {
      char& c = s[i];
      c = static_cast<char>(fold_byte(static_cast<unsigned char>(c)));
      if (c == '\\') c = '/';
    }
    i += n;
  }
  if (s.empty() || s[0] != '/') s.insert(s.begin(), '/');
  return ByteString(std::move(s), CP_GBK);
}

uint32_t TYQ_File_Pack::name_hash(std::string_view normalised) noexcept {
  return XXH32(normalised.data(), normalised.size(), 0);
}

// ---- open and close ----

TYQ_File_Pack::TYQ_File_Pack(const ByteString& dbFile, int32_t mode) : db_File_(dbFile), mode_(mode) {
  if (mode_ == 0) {
    open_pack_file();
  } else if (mode_ == 1) {
    create_pack_file();
  }
}

TYQ_File_Pack::~TYQ_File_Pack() { flush(); }

void TYQ_File_Pack::flush() {
  std::unique_lock<std::shared_mutex> g(fh_m_);
  if (!db_fh) return;
  db_fh->close();
  db_fh.reset();
}

void TYQ_File_Pack::open_pack_file() {
  db_fh = TShareFile::OpenRead(db_File_);
  struct stat st;
  if (::fstat(fd(), &st) != 0) return;
  file_size_ = st.st_size;
  if (file_size_ < kPackIndexEnd) return;
  std::vector<uint8_t> head(kPackIndexEnd);
  if (pread_all(fd(), head.data(), head.size(), 0) != static_cast<ssize_t>(head.size())) return;
  if (std::memcmp(head.data(), kPackMagic, sizeof kPackMagic) != 0) return;
  // The index end comes from outside: keep it inside the index region, on an entry boundary.
  uint32_t end = load_le32(ByteSpan(head), 7);
  end = std::clamp(end, kPackHeadSpace, kPackIndexEnd);
  end = kPackHeadSpace + (end - kPackHeadSpace) / kPackIndexEntry * kPackIndexEntry;
  last_entry_pos_ = end;
  last_rec_pos_ = file_size_;
  file_valided_ = true;
  BoundedReader r(ByteSpan(head).subspan(kPackHeadSpace, end - kPackHeadSpace));
  idx_list.reserve((end - kPackHeadSpace) / kPackIndexEntry);
  while (r.remaining() >= kPackIndexEntry) {
    IndexItem it;
    uint32_t reserved = 0;
    r.u32le(it.hash);
    r.u32le(it.offset);
    r.u32le(reserved);
    idx_list.push_back(it);
  }
}

void TYQ_File_Pack::create_pack_file() {
  db_fh = TShareFile::OpenWrite(db_File_);
  db_fh->setEndOfFile(kPackIndexEnd);
  // The whole index region is rewritten, so entries of an earlier pack in this file go.
  std::vector<uint8_t> head(kPackIndexEnd, 0);
  std::memcpy(head.data(), kPackMagic, sizeof kPackMagic);
  head[5] = 4;
  head[6] = 0;
  store_le32(MutableByteSpan(head), 7, kPackHeadSpace);
  if (!pwrite_all(fd(), head.data(), head.size(), 0)) {
    throw std::system_error(errno, std::generic_category(), "pack header");
  }
  last_entry_pos_ = kPackHeadSpace;
  last_rec_pos_ = kPackIndexEnd;
  file_size_ = kPackIndexEnd;
  file_count_ = 0;
}

// ---- lookups ----

bool TYQ_File_Pack::rec_in_file(const TYQ_File_Rec& rec, int64_t head_at) const noexcept {
  // A head's bytes follow it at once: one that names another place would have a copy run
  // past the size announced, or serve the bytes of the index or of other entries.
  return rec.start_pos >= kPackRecSize && static_cast<int64_t>(rec.start_pos) == head_at + kPackRecSize &&
         static_cast<int64_t>(rec.start_pos) + rec.size <= file_size_;
}

bool TYQ_File_Pack::read_rec_at(int64_t off, TYQ_File_Rec& rec) {
  if (off < 0 || off + kPackRecSize > file_size_) return false;
  std::array<uint8_t, kPackRecSize> b;
  if (pread_all(fd(), b.data(), b.size(), off) != static_cast<ssize_t>(b.size())) return false;
  return TYQ_File_Rec::parse(ByteSpan(b), rec);
}

bool TYQ_File_Pack::find_file_rec(const ByteString& fname, TYQ_File_Rec& rec) {
  rec = TYQ_File_Rec{};
  const std::string_view raw = fname.view();
  if (raw.empty() || raw == "/" || raw == "." || raw == "..") return false;
  const std::string name = fold_double_slash(normalize_name(fname).view());

  // The cache is this object's own: keyed by the name itself and holding the head's bytes,
  // so a hit costs no digest and no decoding.
  const ByteString key = ByteString(std::string("file:") + name);
  ByteString cached;
  if (hashDB.Get(key, cached) && cached.size() >= kPackRecSize &&
      TYQ_File_Rec::parse(as_bytes(cached.view()), rec) && rec.hash_id != 0) {
    return true;
  }
  rec = TYQ_File_Rec{};

  const uint32_t h = name_hash(name);
  std::shared_lock<std::shared_mutex> fg(fh_m_);
  if (!db_fh) return false;
  std::lock_guard<RecursiveLock> g(flock);
  for (const IndexItem& it : idx_list) {
    if (it.hash != h) continue;
    TYQ_File_Rec r;
    if (!read_rec_at(it.offset, r)) continue;
    if (r.hash_id != h || !same_pack_name(r.name(), name) || !rec_in_file(r, it.offset)) continue;
    const auto b = r.bytes();
    hashDB.Put(key, ByteString(b.data(), b.size()), 0, false);
    rec = r;
    return true;
  }
  return false;
}

bool TYQ_File_Pack::FileExists(const ByteString& fname) {
  TYQ_File_Rec rec;
  return find_file_rec(fname, rec);
}

bool TYQ_File_Pack::FileExists(const ByteString& fname, int64_t& pos, int64_t& size) {
  TYQ_File_Rec rec;
  if (!find_file_rec(fname, rec)) return false;
  pos = rec.start_pos;
  size = rec.fileType == kPackTypeSynLZ ? rec.orig_size : rec.size;
  return true;
}

// ---- copies ----

int64_t TYQ_File_Pack::copyToStream(int64_t pos, int64_t size, TStream& st, int64_t* written) {
  if (written) *written = 0;
  std::shared_lock<std::shared_mutex> fg(fh_m_);
  if (!db_fh || pos < kPackRecSize || pos > file_size_) return 0;
  // The head and the first block of the stored bytes in one read. The head decides what
  // is copied; the caller's size (what the lookup reported) only sizes this first read.
  uint8_t* b = PackRangeReader::buf();
  const int64_t hint = std::clamp<int64_t>(size, 0, kPackCopyBlock);
  const size_t first = static_cast<size_t>(std::min<int64_t>(kPackRecSize + hint, file_size_ - (pos - kPackRecSize)));
  const ssize_t got = pread_all(fd(), b, first, pos - kPackRecSize);
  TYQ_File_Rec rec;
  if (got < static_cast<ssize_t>(kPackRecSize) || !TYQ_File_Rec::parse(ByteSpan(b, kPackRecSize), rec)) return 0;
  if (!rec_in_file(rec, pos - kPackRecSize)) return 0;
  const size_t preloaded = std::min<size_t>(static_cast<size_t>(got) - kPackRecSize, rec.size);
  PackRangeReader in(fd(), pos, rec.size, preloaded, kPackRecSize);
  int64_t out = 0;
  int64_t consumed = 0;
  if (rec.fileType == kPackTypePlain) {
    while (consumed < rec.size && in.need(1)) {
      const size_t n = std::min<size_t>(in.buffered(), kPackCopyBlock);
      const int32_t w = st.Write(in.front(), static_cast<int32_t>(n));
      if (w > 0) out += w;
      if (w != static_cast<int32_t>(n)) {
        consumed += std::max(w, 0);
        break;
      }
      in.consume(n);
      consumed += static_cast<int64_t>(n);
    }
  } else if (rec.fileType == kPackTypeSynLZ) {
    int64_t produced = 0;
    consumed = walk_synlz_chunks(in, rec.size, rec.orig_size, produced, [&](const uint8_t* p, int32_t n) {
      const int32_t w = st.Write(p, n);
      if (w > 0) out += w;
      return w == n;
    });
  }
  if (written) *written = out;
  return consumed;
}

TBytes TYQ_File_Pack::fileToBuf(const ByteString& filename, int32_t& ret) {
  ret = 0;
  TYQ_File_Rec rec;
  if (!find_file_rec(filename, rec)) return {};
  std::shared_lock<std::shared_mutex> fg(fh_m_);
  if (!db_fh) return {};
  TBytes data;
  if (rec.fileType == kPackTypePlain) {
    data.resize(rec.size);
    const ssize_t got = pread_all(fd(), data.data(), data.size(), rec.start_pos);
    data.resize(got > 0 ? static_cast<size_t>(got) : 0);
  } else if (rec.fileType == kPackTypeSynLZ) {
    // Grown with what the chunks give, never sized from the head up front.
    int64_t produced = 0;
    PackRangeReader in(fd(), rec.start_pos, rec.size, 0);
    walk_synlz_chunks(in, rec.size, rec.orig_size, produced, [&](const uint8_t* p, int32_t n) {
      data.insert(data.end(), p, p + n);
      return true;
    });
  }
  ret = static_cast<int32_t>(std::min<size_t>(data.size(), INT32_MAX));
  return data;
}

ByteString TYQ_File_Pack::fileToStr(const ByteString& filename, int32_t& ret) {
  const TBytes b = fileToBuf(filename, ret);
  return ByteString(b.data(), b.size());
}

int64_t TYQ_File_Pack::fileAgeMsec() {
  std::call_once(age_once_, [this] {
    int64_t ms = 0;
    if (!file_age_msec(db_File_, ms)) ms = 0;
    age_msec_ = ms;
    // TDateTime counts days from 1899-12-30; the Unix epoch is day 25,569.
    const double utc_days = static_cast<double>(ms / 1000) / 86400.0 + 25569.0;
    age_text_ = http_date_text(utc_days);
  });
  return age_msec_;
}

ByteString TYQ_File_Pack::fileAgeGMTString() {
  fileAgeMsec();
  return age_text_;
}

int32_t TYQ_File_Pack::StrToFile(const ByteString& Data, const ByteString& FName) {
  TYQ_File_Rec rec;
  if (!find_file_rec(FName, rec)) {
    add_File(FName, ByteString());
    return 0;
  }
  if (rec.fileType != kPackTypePlain || Data.size() > rec.size) return 0;
  std::lock_guard<RecursiveLock> g(flock);
  if (TShareFile::WriteBufToFile(db_File_, Data.data(), Data.len(), rec.start_pos) != Data.len()) return 0;
  rec.size = static_cast<uint32_t>(Data.size());
  rec.orig_size = rec.size;
  const auto b = rec.bytes();
  if (TShareFile::WriteBufToFile(db_File_, b.data(), static_cast<int32_t>(b.size()),
                                 static_cast<int64_t>(rec.start_pos) - kPackRecSize) != static_cast<int32_t>(b.size())) {
    return 0;
  }
  hashDB.Remove(ByteString("file:" + fold_double_slash(normalize_name(FName).view())));
  return Data.len();
}

// ---- the builder ----

void TYQ_File_Pack::refuse(std::string_view why, const ByteString& sour_file) {
  ++refused_;
  pack_console_line(std::string(why) + ": " + file_os_name(sour_file));
}

int32_t TYQ_File_Pack::add_File(const ByteString& sour_file, const ByteString& desc_file) {
  return add_file_to_pack(sour_file, desc_file, false);
}

int32_t TYQ_File_Pack::add_File_comp(const ByteString& sour_file, const ByteString& desc_file) {
  return add_file_to_pack(sour_file, desc_file, true);
}

int32_t TYQ_File_Pack::add_file_to_pack(const ByteString& sour_file, const ByteString& desc_file, bool compress) {
  if (mode_ != 1 || !db_fh || sour_file.empty()) return 0;
  // The pack itself is never added, under whatever name the source gives it.
  const std::string src = file_os_name(sour_file);
  const std::string pack = file_os_name(db_File_);
  std::string expanded = src;
  if (expanded.rfind("./", 0) == 0) expanded.erase(0, 2);
  if (same_text(expanded, pack) || same_text(src, pack) || pos_text(pack, src) > 0) return 0;

  UniqueFd in(retry_eintr([&] { return ::open(src.c_str(), O_RDONLY | O_CLOEXEC); }));
  struct stat st;
  if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  const int64_t src_size = st.st_size;

  ByteString name = normalize_name(
      desc_file.empty() ? ByteString(TShareFile::FileNameOf(sour_file.view()).str(), sour_file.code_page())
                        : desc_file);
  if (name.size() > kPackNameMax) name.resize(kPackNameMax);

  if (last_entry_pos_ + kPackIndexEntry > kPackIndexEnd) {
    refuse("Pack index full, file left out", sour_file);
    return 0;
  }
  int64_t worst = src_size;
  if (compress) {
    const int64_t pieces = (src_size + kPackChunkInput - 1) / kPackChunkInput;
    worst = pieces * (2 + synlz_compress_bound(kPackChunkInput));
  }
  if (last_rec_pos_ + kPackRecSize + worst > kPackLimit) {
    refuse("Pack would pass 4 GiB, file left out", sour_file);
    return 0;
  }

  const int64_t head_pos = last_rec_pos_;
  const int64_t data_pos = head_pos + kPackRecSize;
  TYQ_File_Rec rec;
  rec.hash_id = name_hash(name.view());
  rec.set_name(name.view());
  rec.start_pos = static_cast<uint32_t>(data_pos);
  rec.fileType = compress ? kPackTypeSynLZ : kPackTypePlain;

  // Never more than the size seen at the start, and the head tells what was really
  // stored, so a file that changes while it is copied still leaves a sound entry. The
  // bytes gather behind a slot for the head and go out in blocks; an entry that fits one
  // block goes out with its head in one write.
  std::string out(kPackRecSize, '\0');
  int64_t flushed = 0;  // stored bytes already written
  bool head_written_later = false;
  int64_t read_total = 0;
  bool ok = true;
  bool stored_plain_after_pieces = false;
  auto flush_out = [&](bool last) {
    if (!last && out.size() < kPackRecSize + kPackCopyBlock) return true;
    const size_t skip = head_written_later ? 0 : kPackRecSize;
    if (last && !head_written_later) return true;  // head and bytes go out together below
    const int64_t at = data_pos + flushed;
    if (!pwrite_all(fd(), out.data() + skip, out.size() - skip, at)) return false;
    flushed += static_cast<int64_t>(out.size() - skip);
    out.clear();
    head_written_later = true;
    return true;
  };
  auto copy_plain = [&] {
    std::vector<uint8_t> buf(kPackCopyBlock);
    while (read_total < src_size) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(src_size - read_total, kPackCopyBlock));
      const ssize_t got = read_all(in.get(), buf.data(), want);
      if (got <= 0) break;
      out.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(got));
      read_total += got;
      if (!(ok = flush_out(false))) break;
    }
  };
  if (!compress) {
    copy_plain();
  } else {
    std::vector<uint8_t> buf(kPackChunkInput);
    std::vector<uint8_t> packed(2 + synlz_compress_bound(kPackChunkInput));
    while (read_total < src_size) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(src_size - read_total, kPackChunkInput));
      const ssize_t got = read_all(in.get(), buf.data(), want);
      if (got <= 0) break;
      const int32_t len = synlz_compress(buf.data(), static_cast<uint32_t>(got), packed.data() + 2);
      store_le16(MutableByteSpan(packed), 0, static_cast<uint16_t>(len));
      pack_console_line("Compress file ret: " + std::to_string(got) + "=>" + std::to_string(len));
      out.append(reinterpret_cast<const char*>(packed.data()), static_cast<size_t>(len) + 2);
      read_total += got;
      if (!(ok = flush_out(false))) break;
    }
    // Pieces no smaller than the file (SynLZ never shortens a run of one byte, and adds
    // a control word every 32 literals): the file is stored as it is instead, which every
    // reader takes as well. What the pieces left beyond it is cut off below.
    const int64_t packed_len = flushed + static_cast<int64_t>(out.size()) - (head_written_later ? 0 : kPackRecSize);
    if (ok && packed_len >= read_total && ::lseek(in.get(), 0, SEEK_SET) == 0) {
      rec.fileType = kPackTypePlain;
      out.assign(kPackRecSize, '\0');
      flushed = 0;
      head_written_later = false;
      read_total = 0;
      copy_plain();
      stored_plain_after_pieces = true;
    }
  }
  if (ok) ok = flush_out(true);
  const int64_t stored = flushed + static_cast<int64_t>(out.size()) - (head_written_later ? 0 : kPackRecSize);
  rec.size = static_cast<uint32_t>(stored);
  rec.orig_size = static_cast<uint32_t>(read_total);
  const auto head = rec.bytes();
  if (ok) {
    if (head_written_later) {
      ok = pwrite_all(fd(), head.data(), head.size(), head_pos);
    } else {
      std::memcpy(out.data(), head.data(), head.size());
      ok = pwrite_all(fd(), out.data(), out.size(), head_pos);
    }
  }
  if (ok && stored_plain_after_pieces) ok = ::ftruncate(fd(), data_pos + stored) == 0;
  if (!ok) {
    // Nothing points at the bytes written so far; the next entry goes over them.
    refuse("Pack write failed, file left out", sour_file);
    return 0;
  }

  // Bytes and head, then the index entry, then the index end: a pack cut off anywhere in
  // between still ends its index before the unfinished entry. A folder walk writes its
  // index entries together when it ends.
  uint8_t entry[kPackIndexEntry] = {};
  store_le32(MutableByteSpan(entry), 0, rec.hash_id);
  store_le32(MutableByteSpan(entry), 4, static_cast<uint32_t>(head_pos));
  pending_index_.insert(pending_index_.end(), entry, entry + sizeof entry);
  last_entry_pos_ += kPackIndexEntry;
  last_rec_pos_ = data_pos + stored;
  file_size_ = std::max(file_size_, last_rec_pos_);
  ++file_count_;
  if (!batch_index_ && !write_pending_index()) refuse("Pack write failed, index left short", sour_file);
  return 0;
}

bool TYQ_File_Pack::write_pending_index() {
  if (pending_index_.empty()) return true;
  const uint32_t first = last_entry_pos_ - static_cast<uint32_t>(pending_index_.size());
  uint8_t end[4];
  store_le32(MutableByteSpan(end), 0, last_entry_pos_);
  const bool ok = pwrite_all(fd(), pending_index_.data(), pending_index_.size(), first) &&
                  pwrite_all(fd(), end, sizeof end, 7);
  pending_index_.clear();
  return ok;
}

int32_t TYQ_File_Pack::add_Path(const ByteString& sour_path, const ByteString& /*desc_path*/) {
  if (mode_ != 1 || !db_fh) return 0;
  // Paths stay the system's own bytes (UTF-8) for the walk; names become 936 when added.
  std::string sub = file_os_name(sour_path);
  std::replace(sub.begin(), sub.end(), '\\', '/');
  std::string root;
  if (!sub.empty() && sub[0] == '/') {
    root = sub;
  } else {
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return 0;
    root = cwd;
    if (root.empty() || root.back() != '/') root += '/';
    if (sub == "." || sub == "./") sub.clear();
    if (sub.rfind("./", 0) == 0) sub.erase(0, 2);
    root += sub;
  }
  if (root.empty() || root.back() != '/') root += '/';
  batch_index_ = true;
  add_path_walk(root, root);
  batch_index_ = false;
  if (!write_pending_index()) refuse("Pack write failed, index left short", sour_path);
  std::fflush(stdout);
  return 0;
}

void TYQ_File_Pack::add_path_walk(const std::string& folder, const std::string& root) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  // Sorted, so the same folder always gives the same pack.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    const std::string full = folder + n;
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      add_path_walk(full + "/", root);
      continue;
    }
    if (st.st_size <= 0 && !S_ISLNK(st.st_mode)) continue;  // empty files are left out
    std::string entry = full.substr(root.size() - 1, 1000);
    pack_console_line(full + " =>  " + entry);
    const ByteString src(full, CP_UTF8);
    const ByteString dest(entry, CP_UTF8);
    if (addpathx && !ends_with_folded(full, ".png") && !ends_with_folded(full, ".jpg")) {
      add_File_comp(src, dest);
    } else {
      add_File(src, dest);
    }
  }
}

}  // namespace qelt
