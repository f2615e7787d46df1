/*
 * Builds a multipart/form-data body as a readable stream, and parses such a body back into fields
 * and file parts. The builder lays its parts end to end in a list of pieces, each holding bytes in
 * memory or an open file, and Read walks that list by position. Parts therefore go in first, then
 * PrepareStreamForDispatch closes the body and rewinds it for reading. The parser loops over head
 * and content, learns the delimiter from the first head, and sorts what it finds into a file list
 * and a list of "name=value" strings. In windowed mode file parts only point into the source
 * stream, so that stream must outlive them.
 */
#include "http/client/yq_http_webuploader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/bytes/bounded_reader.h"
#include "foundation/system/ex_funcs_file.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/text/ex_funcs_param.h"
#include "storage/files/yq_file_io.h"

namespace qelt {

namespace {

// A name inside the part head's quotes: the bytes that would end the quotes or the head
// line are escaped the way browsers escape them.
std::string webup_quoted_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view webup_file_name_part(std::string_view path) {
  // Both separators count whatever the platform: "C:\dir/a.txt" gives "a.txt". A path ending in a
  // separator gives an empty name.
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace

TYQ_MultiPart_FormDataStream::TYQ_MultiPart_FormDataStream() {
  const TDateParts p = decode_datetime(now_datetime());
  char stamp[32];
  // Six two-digit numbers and three digits of milliseconds make 15 characters, well within the 32
  // bytes; with the dashes the boundary is 42 characters long.
  snprintf(stamp, sizeof stamp, "%02d%02d%02d%02d%02d%02d%03d", p.month, p.day, p.year % 100, p.hour, p.minute,
           p.second, p.msec);
  FBoundary = ByteString(std::string(27, '-') + stamp);
  FRequestContentType = ByteString("multipart/form-data; boundary=" + FBoundary.str());
}

TYQ_MultiPart_FormDataStream::~TYQ_MultiPart_FormDataStream() = default;

int32_t TYQ_MultiPart_FormDataStream::Read(void* buffer, int32_t count) {
  if (buffer == nullptr || count <= 0) return 0;
  auto* out = static_cast<char*>(buffer);
  int32_t done = 0;
  // The last piece that starts at or before the position.
  auto it = std::upper_bound(pieces_.begin(), pieces_.end(), pos_,
                             [](int64_t at, const Piece& p) { return at < p.start; });
  // The first piece starts at 0 and the position is never negative, so this holds only while the
  // body is empty.
  if (it == pieces_.begin()) return 0;
  // With pieces starting at 0 and 100, position 99 steps back to the first and position 100 to the
  // second.
  --it;
  while (done < count && pos_ < size_ && it != pieces_.end()) {
    const int64_t off = pos_ - it->start;
    // Reached when the piece has been used up by the previous round; the position then equals the
    // start of the next one, where the offset becomes 0.
    if (off >= it->length) {
      ++it;
      continue;
    }
    const auto want = static_cast<int32_t>(std::min<int64_t>(count - done, it->length - off));
    int32_t n = want;
    if (it->file) {
      // The file is positioned before each read because Seek moves only pos_ and leaves the files
      // alone. The piece covers the file from its start, so the offset in the piece is also the
      // offset in the file.
      it->file->SetPosition(off);
      // A negative result counts as 0, so a failed read can move neither the count nor the
      // position backwards.
      n = std::max(it->file->Read(out + done, want), 0);
    } else {
      std::memcpy(out + done, it->bytes.data() + off, static_cast<size_t>(want));
    }
    done += n;
    pos_ += n;
    if (n < want) break;  // the file shrank under us
  }
  return done;
}

int32_t TYQ_MultiPart_FormDataStream::Write(const void* buffer, int32_t count) {
  if (buffer == nullptr || count <= 0) return 0;
  append(std::string_view(static_cast<const char*>(buffer), static_cast<size_t>(count)));
  return count;
}

int64_t TYQ_MultiPart_FormDataStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t to = offset;
  if (origin == TSeekOrigin::soCurrent) to = pos_ + offset;
  if (origin == TSeekOrigin::soEnd) to = size_ + offset;
  // With a size of 100, -10 from the end gives 90, while +10 from the end stays at 100. Read
  // relies on this range when it looks up the piece.
  pos_ = std::clamp<int64_t>(to, 0, size_);
  return pos_;
}

void TYQ_MultiPart_FormDataStream::append(std::string_view bytes) {
  if (!bytes.empty()) {
    // Text after text grows the same piece; a new one is opened only at the start of the body or
    // after a file, which must keep its own stretch. Empty input opens none, so piece starts
    // strictly increase, as the binary search in Read needs.
    if (pieces_.empty() || pieces_.back().file) pieces_.push_back(Piece{size_, 0, {}, nullptr});
    Piece& p = pieces_.back();
    p.bytes.append(bytes);
    p.length += static_cast<int64_t>(bytes.size());
    size_ += static_cast<int64_t>(bytes.size());
  }
  // Adding leaves the position at the end, even for empty input, so a Read straight afterwards
  // gives nothing until the position is set back.
  pos_ = size_;
}

void TYQ_MultiPart_FormDataStream::file_head(std::string_view FieldName, std::string_view FileName,
                                             std::string_view ContentType) {
  // No line break is written in front of the boundary: the part before has already ended with CR
  // LF, and the first part starts the body.
  append(FBoundary.str() + "\r\nContent-Disposition: form-data; name=\"" + webup_quoted_name(FieldName) +
         "\"; filename=\"" + webup_quoted_name(webup_file_name_part(FileName)) + "\"\r\nContent-Type: " +
         std::string(ContentType) + "\r\n\r\n");
}

void TYQ_MultiPart_FormDataStream::AddFormField(std::string_view FieldName, std::string_view FieldValue) {
  append(FBoundary.str() + "\r\nContent-Disposition: form-data; name=\"" + webup_quoted_name(FieldName) +
         "\"\r\n\r\n" + url_encode(FieldValue).str() + "\r\n");
}

void TYQ_MultiPart_FormDataStream::AddFile(std::string_view FieldName, std::string_view FileName,
                                           std::string_view ContentType, TStream& FileData, int64_t add_size) {
  file_head(FieldName, FileName, ContentType);
  // The caller's stream is not ours to keep: its bytes are copied. The copy grows once
  // to what the source says it holds, not by doubling copies.
  const int64_t avail = FileData.Size() - FileData.Position();
  if (avail > 0) {
    // This is the piece holding the head just written, since file_head always appends text. The
    // copied blocks and the closing CR LF land in the same piece, hence the 2 extra bytes
    // reserved.
    Piece& p = pieces_.back();
    p.bytes.reserve(p.bytes.size() + static_cast<size_t>(add_size > 0 ? std::min(add_size, avail) : avail) + 2);
  }
  std::vector<char> block(kCopyBlock);
  // Without a limit the count is in effect endless, and the loop ends at the first read that gives
  // nothing.
  int64_t left = add_size > 0 ? add_size : INT64_MAX;
  while (left > 0) {
    const int32_t want = static_cast<int32_t>(std::min<int64_t>(left, kCopyBlock));
    const int32_t n = FileData.Read(block.data(), want);
    if (n <= 0) break;  // a source shorter than it claimed ends the copy, never stalls it
    append(std::string_view(block.data(), static_cast<size_t>(n)));
    left -= n;
  }
  append("\r\n");
}

void TYQ_MultiPart_FormDataStream::AddFile(std::string_view FieldName, const ByteString& FileName,
                                           std::string_view ContentType) {
  // The file is opened and measured before the head is written, so an open error leaves the body
  // as it was.
  std::unique_ptr<TStream> f = TShareFile::OpenRead(FileName);
  const int64_t length = f->Size();
  file_head(FieldName, FileName.str(), ContentType);
  // An empty file gets no piece, which keeps zero-length pieces out of the list; the head and the
  // CR LF are still written.
  if (length > 0) {
    pieces_.push_back(Piece{size_, length, {}, std::move(f)});
    size_ += length;
  }
  append("\r\n");
}

void TYQ_MultiPart_FormDataStream::PrepareStreamForDispatch() {
  // To be called once, after the last part: whatever is added later would lie behind the closing
  // line.
  append(FBoundary.str() + "--\r\n");
  SetPosition(0);
}

// ---- the parser ----

namespace {

// Where needle next lies at or after from in the first size bytes of s (-1: nowhere),
// read kWindow bytes at a time with an overlap of the needle's length less one.
int64_t webup_find(TStream& s, std::string_view needle, int64_t from, int64_t size) {
  if (needle.empty()) return -1;
  std::string buf;
  for (int64_t at = from; at < size;) {
    const int64_t want = std::min<int64_t>(TYQ_Multipart_FormParser::kWindow + static_cast<int64_t>(needle.size()),
                                           size - at);
    buf.resize(static_cast<size_t>(want));
    s.SetPosition(at);
    const int32_t got = s.Read(buf.data(), static_cast<int32_t>(want));
    if (got <= 0) return -1;
    buf.resize(static_cast<size_t>(got));
    const size_t p = buf.find(needle);
    if (p != std::string::npos) return at + static_cast<int64_t>(p);
    // A buffer shorter than the needle could not move the search forward, and one that reached the
    // end leaves nothing more to look at.
    if (buf.size() < needle.size() || at + got >= size) return -1;
    // The step keeps the last needle-length-less-one bytes for the next window, so a match across
    // the edge is not missed. For a 4-byte needle a full window reads 65540 bytes and moves on by
    // 65537.
    at += got - static_cast<int64_t>(needle.size()) + 1;
  }
  return -1;
}

std::string webup_read(TStream& s, int64_t from, int64_t to) {
  std::string out;
  if (to <= from) return out;
  out.resize(static_cast<size_t>(to - from));
  s.SetPosition(from);
  const int32_t got = s.Read(out.data(), static_cast<int32_t>(out.size()));
  // A short read shortens the result and a failed one empties it, so the text never carries filler
  // bytes.
  out.resize(static_cast<size_t>(std::max(got, 0)));
  return out;
}

// Changes ASCII letters only and keeps the length, so an offset found in the lowered text is valid
// in the original head too.
std::string webup_lower(std::string_view t) {
  std::string r(t);
  for (char& c : r) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return r;
}

// The quoted text after key ("name=", "filename=") in a head, through the bounded reader.
std::string webup_quoted_after(std::string_view head, const std::string& lower, std::string_view key) {
  const size_t k = lower.find(std::string(key) + "\"");
  if (k == std::string::npos) return {};
  // For name="ab" at the start of a head, k is 0 and the key has 5 characters, so the text starts
  // at 6, past the opening quote, and ends before the quote at 8. Without a closing quote it runs
  // to the end of the head.
  const size_t start = k + key.size() + 1;
  const size_t end = head.find('"', start);
  BoundedReader r(head);
  std::string_view out;
  if (!r.skip(start) || !r.text((end == std::string_view::npos ? head.size() : end) - start, out)) return {};
  return std::string(out);
}

bool webup_is_utf8(std::string_view t) {
  size_t i = 0;
  while (i < t.size()) {
    const auto c = static_cast<unsigned char>(t[i]);
    // The lead byte sets the length: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4. A continuation byte
    // such as 0x80 in lead position gives 0 and fails the text.
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > t.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(t[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

void THTTPFile::SaveToStream(TStream& Stream) {
  if (pos.Link_Stream == nullptr) return;
  Stream.SetSize(pos.Size);
  Stream.SetPosition(0);
  std::vector<char> block(65536);
  for (int64_t at = pos.PStart; at < pos.PEnd;) {
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(65536, pos.PEnd - at));
    // Positioned anew for each block, because parts of a windowed parse share one source stream
    // and its position may be anywhere.
    pos.Link_Stream->SetPosition(at);
    const int32_t got = pos.Link_Stream->Read(block.data(), n);
    if (got <= 0) break;
    Stream.Write(block.data(), got);
    at += got;
  }
}

bool THTTPFile::SaveToFile(const ByteString& SaveAsFile) {
  if (pos.Link_Stream == nullptr) return false;
  std::unique_ptr<TShareFile> f;
  // Only the opening is guarded; an exception thrown while copying reaches the caller.
  try {
    f = TShareFile::OpenWrite(SaveAsFile);
  } catch (...) {
    return false;
  }
  if (!f) return false;
  SaveToStream(*f);
  return true;
}

int32_t THTTPFiles::Add(std::unique_ptr<THTTPFile> f) {
  items_.push_back(std::move(f));
  return Count() - 1;
}

int32_t THTTPFiles::Remove(THTTPFile* f) {
  const int32_t i = IndexOf(f);
  // Erasing destroys the object, so f must not be used afterwards, and the items behind it move
  // down by one index.
  if (i >= 0) items_.erase(items_.begin() + i);
  return i;
}

int32_t THTTPFiles::IndexOf(const THTTPFile* f) const {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].get() == f) return static_cast<int32_t>(i);
  }
  return -1;
}

void THTTPFiles::Insert(int32_t index, std::unique_ptr<THTTPFile> f) {
  // An index out of range is pulled to the nearest end: 99 in a list of two appends, -5 puts the
  // item first.
  index = std::clamp(index, 0, Count());
  items_.insert(items_.begin() + index, std::move(f));
}

THTTPFile* THTTPFiles::GetItem(int32_t index) const {
  return index >= 0 && index < Count() ? items_[static_cast<size_t>(index)].get() : nullptr;
}

void THTTPFiles::SetItem(int32_t index, std::unique_ptr<THTTPFile> f) {
  // With an index out of range nothing is stored, and the passed item is destroyed on return
  // because this method owns it.
  if (index >= 0 && index < Count()) items_[static_cast<size_t>(index)] = std::move(f);
}

TYQ_Multipart_FormParser::~TYQ_Multipart_FormParser() {
  // The parts go first, since those of a windowed parse may point into the cached stream released
  // below.
  Clear();
  // A cached body in a shared file is scratch: it goes with the parser.
  if (auto* f = dynamic_cast<TShareFile*>(FCachedStream.get())) {
    // The name is copied before reset destroys the stream it comes from, and the stream is
    // released before its file is deleted.
    const ByteString name = f->FileName();
    FCachedStream.reset();
    delete_file(name);
  }
}

void TYQ_Multipart_FormParser::Clear() {
  FHTTPFiles.Clear();
  FContentFields.clear();
}

void TYQ_Multipart_FormParser::LoadFromStream(TStream& Stream) { parse(Stream, false); }

void TYQ_Multipart_FormParser::LoadFromStream_Ex(TStream& Stream) { parse(Stream, true); }

void TYQ_Multipart_FormParser::parse(TStream& Stream, bool windowed) {
  Clear();
  FBoundary = ByteString();
  // Part offsets are kept as uint32_t, so nothing beyond that range is parsed.
  const int64_t size = std::min<int64_t>(Stream.Size(), UINT32_MAX);
  int64_t pos = 0;
  bool first = true;
  while (pos < size) {
    const int64_t head_end = webup_find(Stream, "\r\n\r\n", pos, size);
    // This is also the normal end: after the closing delimiter only "--" and CR LF remain, which
    // hold no empty line.
    if (head_end < 0 || head_end - pos > kWindow) break;  // no head, or none of a sane size
    std::string head = webup_read(Stream, pos, head_end);
    if (head.empty()) break;
    if (first) {
      first = false;
      // The leading CR LF belongs to the delimiter, so it is not counted as content. A first line
      // "--X" gives a 5-byte delimiter that starts with CR LF.
      FBoundary = ByteString("\r\n" + head.substr(0, head.find("\r\n")));
    }
    const std::string lower = webup_lower(head);
    const std::string name = webup_quoted_after(head, lower, "name=");
    std::string file_name = webup_quoted_after(head, lower, "filename=");
    const size_t cut = file_name.find_last_of("/\\");
    if (cut != std::string::npos) file_name.erase(0, cut + 1);
    std::string content_type;
    const size_t ct = lower.find("content-type: ");
    // 14 is the length of "content-type: ". The value runs to the end of the head, which fits
    // heads that put this line last, as file_head does.
    if (ct != std::string::npos) content_type = head.substr(ct + 14);
    const int64_t data_at = head_end + 4;
    int64_t data_end = webup_find(Stream, FBoundary.str(), data_at, size);
    const bool last = data_end < 0;
    // Without a further delimiter the content takes the rest of the stream, and this is the last
    // round.
    if (last) data_end = size;
    // The content type decides, not the file name: a part with a filename but no content type is
    // stored as a field.
    if (!content_type.empty()) {
      auto f = std::make_unique<THTTPFile>();
      f->FieldName = ByteString(name);
      f->FileName = ByteString(file_name);
      f->ContentType = ByteString(content_type);
      f->pos.Enabled = true;
      if (windowed) {
        f->pos.PStart = static_cast<uint32_t>(data_at);
        f->pos.PEnd = static_cast<uint32_t>(data_end);
        f->pos.Link_Stream = &Stream;
        FContentFields.push_back(ByteString(name + "=" + file_name));
      } else {
        f->own_data = std::make_unique<TYQ_MemoryStream>();
        const std::string bytes = webup_read(Stream, data_at, data_end);
        if (!bytes.empty()) f->own_data->Write(bytes.data(), static_cast<int32_t>(bytes.size()));
        f->pos.PStart = 0;
        f->pos.PEnd = static_cast<uint32_t>(bytes.size());
        // The link stays valid when the item moves into the list, because only the owning pointer
        // moves and the part keeps its own copy.
        f->pos.Link_Stream = f->own_data.get();
      }
      f->pos.Size = f->pos.PEnd - f->pos.PStart;
      FHTTPFiles.Add(std::move(f));
    } else {
      const std::string value = webup_read(Stream, data_at, data_end);
      ByteString field(name + "=" + value);
      if (windowed && webup_is_utf8(value)) field = ByteString(field.str(), 65001);
      FContentFields.push_back(std::move(field));
    }
    if (last) break;
    // The next head begins right behind the delimiter, with the CR LF that ends the delimiter
    // line; the lookups search within the head, so this does no harm.
    pos = data_end + static_cast<int64_t>(FBoundary.size());
  }
}

int64_t TYQ_Multipart_FormParser::ParseData(const void* data, int32_t datalen) {
  if (!FCachedStream) return 0;
  if (data != nullptr && datalen > 0) {
    // Parsing moves the position of the cached stream, so each block is explicitly put at the end.
    FCachedStream->Seek(0, TSeekOrigin::soEnd);
    FCachedStream->Write(data, datalen);
  }
  const int64_t have = FCachedStream->Size();
  // With a total of 100, blocks of 60 and 40 return 60 and then 100, and only the second parses.
  // Further calls parse again from the start, and parse clears the earlier results first.
  if (have >= FTotalByteCount) LoadFromStream_Ex(*FCachedStream);
  return have;
}

bool TYQ_Multipart_FormParser::LoadFromFile(const ByteString& FileName) {
  std::unique_ptr<TShareFile> f;
  try {
    f = TShareFile::OpenRead(FileName);
  } catch (...) {
    return false;
  }
  if (!f) return false;
  // The copying parse is needed here: the file stream is gone on return, and windowed parts would
  // be left pointing to it.
  LoadFromStream(*f);
  return true;
}

ByteString TYQ_Multipart_FormParser::GetFieldsAsFormData() const {
  std::string out;
  for (const ByteString& f : FContentFields) {
    const std::string_view t = f.str();
    // Only the first "=" splits, so "a=b=c" has the name "a" and the value "b=c". An entry without
    // one becomes a name with an empty value.
    const size_t eq = t.find('=');
    out += std::string(t.substr(0, eq)) + "=" +
           (eq == std::string_view::npos ? std::string() : url_encode(t.substr(eq + 1)).str()) + "&";
  }
  return ByteString(out);
}

}  // namespace qelt
