// multipart/form-data bodies as the client posts them.
//
// TYQ_MultiPart_FormDataStream builds a body and is itself the stream that is posted.
// Part heads, field values and bytes copied from a caller's stream are held in memory; a
// file added by name stays on disk and is read as the body is read, so a body of any
// size costs a few kilobytes. Its delimiter lines are the boundary text itself (27 dashes
// and the local date-time "mmddyyhhnnsszzz"), not "--" in front of it; the closing line
// is the boundary followed by "--". Peers of this system read that form.
//
// TYQ_Multipart_FormParser reads such a body back (nothing in the program makes one yet):
// whole from a stream, or in 64 KiB windows with file parts left where they lie.
//
// Threads: an object belongs to the thread building, posting or parsing it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/containers/stream.h"
#include "foundation/containers/yq_classes_stream.h"

namespace qelt {

class TYQ_MultiPart_FormDataStream : public TStream {
 public:
  // Copies from a source stream move this much at a time.
  static constexpr int32_t kCopyBlock = 65536;

  // The boundary from the local date-time now (the clock hook's): two bodies begun in
  // the same millisecond share it.
  TYQ_MultiPart_FormDataStream();
  ~TYQ_MultiPart_FormDataStream() override;
  TYQ_MultiPart_FormDataStream(const TYQ_MultiPart_FormDataStream&) = delete;
  TYQ_MultiPart_FormDataStream& operator=(const TYQ_MultiPart_FormDataStream&) = delete;

  // ---- the body as a stream ----
  // Reads from the position; a file part whose file gives fewer bytes than it had when
  // it was added ends the read there (the body is never made up).
  int32_t Read(void* buffer, int32_t count) override;
  // Appends at the end, wherever the position is: a body is built front to back.
  int32_t Write(const void* buffer, int32_t count) override;
  // Positions are kept within 0..Size.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return size_; }

  const ByteString& Boundary() const noexcept { return FBoundary; }
  // "multipart/form-data; boundary=" and the boundary: the request's content type.
  const ByteString& RequestContentType() const noexcept { return FRequestContentType; }

  // One field part; the value percent-encoded. A quote, CR or LF in the name is written
  // %22, %0D or %0A, so a name cannot end its quotes or add part headers.
  void AddFormField(std::string_view FieldName, std::string_view FieldValue);
  // One file part: its head with the file-name part of FileName (after the last "/" or
  // "\"), then the bytes of FileData from its position, all of them (add_size <= 0) or at
  // most add_size, copied in kCopyBlock blocks until a read gives nothing, then CR LF
  // (also after no bytes, so the next delimiter still starts a line).
  void AddFile(std::string_view FieldName, std::string_view FileName, std::string_view ContentType,
               TStream& FileData, int64_t add_size);
  // The same from the file FileName, read from its start; the open error propagates.
  // The file is held open and its bytes (as many as it had now) are read from disk when
  // the body is read.
  void AddFile(std::string_view FieldName, const ByteString& FileName, std::string_view ContentType);
  // Appends the closing line and puts the position at 0, ready to be posted.
  void PrepareStreamForDispatch();

 private:
  // A stretch of the body at `start`: bytes held here, or `length` bytes of `file` from
  // its start.
  struct Piece {
    int64_t start = 0;
    int64_t length = 0;
    std::string bytes;
    std::unique_ptr<TStream> file;
  };
  void append(std::string_view bytes);
  void file_head(std::string_view FieldName, std::string_view FileName, std::string_view ContentType);

  ByteString FBoundary;
  ByteString FRequestContentType;
  std::vector<Piece> pieces_;
  int64_t size_ = 0;
  int64_t pos_ = 0;
};

// One file part of a parsed body: where its bytes lie in Link_Stream.
class THTTPFile {
 public:
  struct TPos {
    uint32_t PStart = 0;
    uint32_t PEnd = 0;
    uint32_t Size = 0;
    bool Enabled = false;
    TStream* Link_Stream = nullptr;
  };
  // The target's size becomes Size, then the bytes from PStart to PEnd are copied in
  // 64 KiB blocks; nothing without Link_Stream.
  void SaveToStream(TStream& Stream);
  // The same into a newly created file; false when it cannot be made.
  bool SaveToFile(const ByteString& SaveAsFile);

  TPos pos;
  ByteString FieldName;
  ByteString ContentType;
  ByteString FileName;
  // The copy of the part's bytes a whole-stream parse keeps (Link_Stream points to it).
  std::unique_ptr<TYQ_MemoryStream> own_data;
};

// The file list: owns its items.
class THTTPFiles {
 public:
  int32_t Count() const noexcept { return static_cast<int32_t>(items_.size()); }
  int32_t Add(std::unique_ptr<THTTPFile> f);
  // Frees the item; its index, or -1 when it is not in the list.
  int32_t Remove(THTTPFile* f);
  int32_t IndexOf(const THTTPFile* f) const;
  void Insert(int32_t index, std::unique_ptr<THTTPFile> f);
  // Null outside 0..Count-1.
  THTTPFile* GetItem(int32_t index) const;
  // Replaces (and frees) the item at index.
  void SetItem(int32_t index, std::unique_ptr<THTTPFile> f);
  void Clear() { items_.clear(); }

 private:
  std::vector<std::unique_ptr<THTTPFile>> items_;
};

class TYQ_Multipart_FormParser {
 public:
  static constexpr int32_t kWindow = 65536;

  TYQ_Multipart_FormParser() = default;
  ~TYQ_Multipart_FormParser();
  TYQ_Multipart_FormParser(const TYQ_Multipart_FormParser&) = delete;
  TYQ_Multipart_FormParser& operator=(const TYQ_Multipart_FormParser&) = delete;

  void Clear();
  // Parts from the stream's start: each head up to its empty line (an empty head ends),
  // its content up to the next Boundary (CR LF and the first head's first line). A part
  // with a content type becomes a file holding a copy of its bytes; any other adds
  // "name=content" to ContentFields.
  void LoadFromStream(TStream& Stream);
  // The same through 64 KiB windows: file parts stay in Stream (offsets, Enabled,
  // Link_Stream) and add "name=filename" to ContentFields; values are tagged UTF-8 when
  // they decode as such.
  void LoadFromStream_Ex(TStream& Stream);
  // Appends to CachedStream and parses it (windowed) once it holds TotalByteCount bytes;
  // the cached size, 0 without a cached stream.
  int64_t ParseData(const void* data, int32_t datalen);
  // LoadFromStream of the file; false when it cannot be opened.
  bool LoadFromFile(const ByteString& FileName);
  // Every field as name "=" percent-encoded value "&".
  ByteString GetFieldsAsFormData() const;

  THTTPFiles& Files() noexcept { return FHTTPFiles; }
  const std::vector<ByteString>& ContentFields() const noexcept { return FContentFields; }
  int32_t TotalByteCount() const noexcept { return FTotalByteCount; }
  void set_TotalByteCount(int32_t v) noexcept { FTotalByteCount = v; }
  TStream* CachedStream() const noexcept { return FCachedStream.get(); }
  void set_CachedStream(std::unique_ptr<TStream> s) { FCachedStream = std::move(s); }
  const ByteString& Boundary() const noexcept { return FBoundary; }

 private:
  void parse(TStream& Stream, bool windowed);

  THTTPFiles FHTTPFiles;
  std::vector<ByteString> FContentFields;
  int32_t FTotalByteCount = 0;
  std::unique_ptr<TStream> FCachedStream;
  struct {
    int32_t last_tag = 0;
    int32_t cpos = 0;
    int32_t plen = 0;
  } parse_rec;
  ByteString FBoundary;
};

}  // namespace qelt
