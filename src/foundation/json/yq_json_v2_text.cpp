// Reading JSON text into a tree and writing a tree as JSON text.
#include <fcntl.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "foundation/bytes/hex.h"
#include "foundation/bytes/small_copy.h"
#include "foundation/json/json_escape.h"
#include "foundation/json/yq_json_v2.h"
#include "foundation/system/ex_funcs_file.h"
#include "foundation/system/posix_io.h"
#include "foundation/text/yq_encoder_utf8.h"

// The writer reads whole 16-byte words past the end of short texts (inside their page);
// AddressSanitizer would report those loads, so it gets the byte loop instead.
#if defined(__SANITIZE_ADDRESS__)
#define QELT_JSON_TEXT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QELT_JSON_TEXT_ASAN 1
#endif
#endif

namespace qelt {

namespace {

// Bytes a JSON string cannot hold as they are: control bytes, '"', '/' and '\'.
struct EscapeTable {
  bool esc[256] = {};
  constexpr EscapeTable() {
    for (int i = 0; i < 0x20; ++i) esc[i] = true;
    esc[0x22] = esc[0x2F] = esc[0x5C] = true;  // '"', '/', '\\'
  }
};
constexpr EscapeTable kEscape;

// ---- Writer ----

// n bytes from sizeof(Word) to twice that: the first and the last Word, overlapping.
template <class Word>
[[gnu::always_inline]] inline void copy_two_words(char* d, const char* s, size_t n) noexcept {
  Word a, b;
  std::memcpy(&a, s, sizeof a);
  std::memcpy(&b, s + n - sizeof b, sizeof b);
  std::memcpy(d, &a, sizeof a);
  std::memcpy(d + n - sizeof b, &b, sizeof b);
}

// Copies n bytes, n at most 16, with two overlapping loads and stores.
[[gnu::always_inline]] inline void copy_short(char* d, const char* s, size_t n) noexcept {
  if (n >= 8) {
    copy_two_words<uint64_t>(d, s, n);
  } else if (n >= 4) {
    copy_two_words<uint32_t>(d, s, n);
  } else if (n > 0) {
    d[0] = s[0];
    d[n / 2] = s[n / 2];
    d[n - 1] = s[n - 1];
  }
}

// Copies n bytes; most pieces of a text are a few bytes long, and those go without a call.
[[gnu::always_inline]] inline void copy_piece(char* d, const char* s, size_t n) noexcept {
  if (n > 16)
    std::memcpy(d, s, n);
  else
    copy_short(d, s, n);
}

constexpr char kBlanks[] = "                                                                ";
constexpr size_t kBlankRun = sizeof kBlanks - 1;

template <class Sink>
void put_blanks(Sink& sink, int32_t n) {
  while (n > 0) {
    const size_t k = std::min(static_cast<size_t>(n), kBlankRun);
    sink.put(kBlanks, k);
    n -= static_cast<int32_t>(k);
  }
}

// A sink the writer may write into through a pointer (see StdStringSink::room).
template <class Sink>
concept DirectSink = requires(Sink& s, char* p) {
  { s.room(size_t{1}) } -> std::same_as<char*>;
  s.done(p);
};

template <class Sink>
inline void put_escaped(Sink& sink, unsigned char b) {
  if constexpr (DirectSink<Sink>) {
    sink.done(json_escape_unit<JsonEscapeStyle::light>(sink.room(6), b));
  } else {
    char buf[8];
    const char* end = json_escape_unit<JsonEscapeStyle::light>(buf, b);
    sink.put(buf, static_cast<size_t>(end - buf));
  }
}

// The length of the leading run of bytes that every writer copies as they are: ASCII
// that needs no escape. Sixteen at a time where the machine allows.
#if defined(__SSE2__)
// The bytes among 16 at p that stop a plain run, as a bit mask. As signed bytes, the control
// bytes and every byte from 0x80 on are below 0x20.
[[gnu::always_inline]] inline unsigned escape_mask16(const char* p) noexcept {
  const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i hit = _mm_or_si128(
      _mm_or_si128(_mm_cmplt_epi8(w, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(w, _mm_set1_epi8('"'))),
      _mm_or_si128(_mm_cmpeq_epi8(w, _mm_set1_epi8('/')), _mm_cmpeq_epi8(w, _mm_set1_epi8('\\'))));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

[[gnu::always_inline]] inline size_t ascii_plain_run(const char* s, size_t n) noexcept {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const unsigned mask = escape_mask16(s + i);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#if !defined(QELT_JSON_TEXT_ASAN)
  // Most keys and values are shorter than 16 bytes: one load of 16 covers them when it
  // stays inside the page (the bytes past the text are read but not used).
  if (i < n && (reinterpret_cast<uintptr_t>(s + i) & 4095) <= 4096 - 16) {
    const unsigned mask = escape_mask16(s + i) | (~0u << (n - i));
    return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
#endif
  for (; i < n; ++i) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80 || kEscape.esc[b]) break;
  }
  return i;
}

// Keys, and string values written for UTF-8 readers: every byte by the escape table, so
// every backslash is doubled.
template <class Sink>
void put_plain_string(Sink& sink, const char* s, size_t n) {
  sink.put('"');
  size_t run = 0;
  for (size_t i = ascii_plain_run(s, n); i < n;) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (!kEscape.esc[b]) {
      ++i;
      i += ascii_plain_run(s + i, n - i);
      continue;
    }
    sink.put(s + run, i - run);
    put_escaped(sink, b);
    run = ++i;
  }
  sink.put(s + run, n - run);
  sink.put('"');
}

// String values in code page 936: a byte of 0x80 or more starts a two-byte character. A
// backslash that is the second byte of such a character (after a byte of 0x81 or more) is
// written as it is, since readers pair it with the byte before. A first byte whose second
// byte would be written as an escape cannot stand before it (a reader would take the
// escape's backslash as its second byte): it begins no character, and is written as '?'.
template <class Sink>
void put_cp936_string(Sink& sink, const char* s, size_t n) {
  sink.put('"');
  size_t run = 0, i = 0;
  while (i < n) {
    i += ascii_plain_run(s + i, n - i);
    if (i >= n) break;
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (kEscape.esc[b]) {
        sink.put(s + run, i - run);
        put_escaped(sink, b);
        run = i + 1;
      }
      ++i;
      continue;
    }
    if (i + 1 >= n) {
      ++i;
      continue;
    }
    const unsigned char t = static_cast<unsigned char>(s[i + 1]);
    if (kEscape.esc[t] && !(t == '\\' && b >= 0x81)) {
      sink.put(s + run, i - run);
      sink.put('?');
      run = ++i;
      continue;
    }
    i += 2;
  }
  sink.put(s + run, n - run);
  sink.put('"');
}

template <class Sink>
void put_scalar(Sink& sink, const TJsonObject* n, bool utf8) {
  const TJsonObject::Payload& o = n->o;
  const TJsonType kind = n->JsonType();
  if constexpr (DirectSink<Sink>) {
    // The common scalars in one step: integers, and strings with nothing to escape.
    if (kind == json_type_int) {
      char* w = sink.room(24);
      sink.done(std::to_chars(w, w + 24, o.c_int).ptr);
      return;
    }
    if (kind == json_type_string) {
      const TJsonObject::Str t = n->str();
      if (ascii_plain_run(t.data(), t.size()) == t.size()) {
        char* w = sink.room(t.size() + 2);
        *w++ = '"';
        copy_piece(w, t.data(), t.size());
        w += t.size();
        *w++ = '"';
        sink.done(w);
        return;
      }
    }
  }
  switch (kind) {
    case json_type_null: sink.put("null", 4); break;
    case json_type_boolean:
      if (o.c_boolean)
        sink.put("true", 4);
      else
        sink.put("false", 5);
      break;
    case json_type_double: {
      char buf[340];
      sink.put(buf, json_format_double(o.c_double, buf, sizeof buf));
      break;
    }
    case json_type_int: {
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, o.c_int);
      sink.put(buf, static_cast<size_t>(r.ptr - buf));
      break;
    }
    case json_type_string:
      if (utf8)
        put_plain_string(sink, n->str().data(), n->str().size());
      else
        put_cp936_string(sink, n->str().data(), n->str().size());
      break;
    default: break;
  }
}

// The sink of the base writer: every piece through the virtual Append.
struct VirtualSink {
  TJsonWriter* w;
  void put(const char* p, size_t n) {
    if (n) w->Append(p, static_cast<int32_t>(n));
  }
  void put(char c) { w->Append(&c, 1); }
};

// Straight into the string a caller gets, appended to what it holds: the string is grown
// ahead and written through a pointer, and cut to what was written when the sink ends.
class StdStringSink {
 public:
  StdStringSink(std::string* s, size_t expect) : s_(s), used_(s->size()) {
    s_->resize(used_ + std::max<size_t>(expect, 64));
    cur_ = s_->data() + used_;
    end_ = s_->data() + s_->size();
  }
  ~StdStringSink() { s_->resize(static_cast<size_t>(cur_ - s_->data())); }
  StdStringSink(const StdStringSink&) = delete;
  StdStringSink& operator=(const StdStringSink&) = delete;
  [[gnu::always_inline]] void put(const char* p, size_t n) {
    if (n > static_cast<size_t>(end_ - cur_)) grow(n);
    copy_piece(cur_, p, n);
    cur_ += n;
  }
  [[gnu::always_inline]] void put(char c) {
    if (cur_ == end_) grow(1);
    *cur_++ = c;
  }
  // Room for n bytes written straight through the pointer given; done() takes the end.
  [[gnu::always_inline]] char* room(size_t n) {
    if (n > static_cast<size_t>(end_ - cur_)) grow(n);
    return cur_;
  }
  [[gnu::always_inline]] void done(char* end) noexcept { cur_ = end; }

 private:
  void grow(size_t n) {
    const size_t have = static_cast<size_t>(cur_ - s_->data());
    if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max()) - have) {
      throw std::length_error("JSON text too long");
    }
    s_->resize(std::max(have + n, s_->size() * 2));
    cur_ = s_->data() + have;
    end_ = s_->data() + s_->size();
  }
  std::string* s_;
  size_t used_;
  char* cur_ = nullptr;
  char* end_ = nullptr;
};

struct StringSink {
  TJsonWriterString* w;
  void put(const char* p, size_t n) {
    if (n) w->append(p, n);
  }
  void put(char c) { w->append(c); }
};

}  // namespace

namespace {
// A stack of trivially copied entries, in the owner's frame up to N of them.
template <class T, size_t N>
class SmallStack {
 public:
  SmallStack() = default;
  SmallStack(const SmallStack&) = delete;
  SmallStack& operator=(const SmallStack&) = delete;
  [[gnu::always_inline]] void push_back(const T& v) {
    if (n_ == cap_) grow();
    p_[n_++] = v;
  }
  void pop_back() noexcept { --n_; }
  T& back() noexcept { return p_[n_ - 1]; }
  bool empty() const noexcept { return n_ == 0; }
  size_t size() const noexcept { return n_; }

 private:
  void grow() {
    auto bigger = std::make_unique<T[]>(cap_ * 2);
    std::copy(p_, p_ + n_, bigger.get());
    heap_ = std::move(bigger);
    p_ = heap_.get();
    cap_ *= 2;
  }
  T in_[N];
  T* p_ = in_;
  size_t n_ = 0;
  size_t cap_ = N;
  std::unique_ptr<T[]> heap_;
};
}  // namespace

// The tree walk behind every writer: an explicit stack of open containers (no recursion),
// the members of each object walked in member order on one shared stack of tree entries.
template <class Sink>
void json_write_tree(Sink& sink, const TJsonObject* node, bool format, int32_t level, bool utf8) {
  if (!node) return;
  struct Frame {
    const TJsonObject* node;
    size_t path_base;  // object: where its entries start on `path`
    int32_t index;     // array: the next slot
  };
  // The stacks start in the writer's own frame: a small tree is written without a heap
  // block for them.
  SmallStack<Frame, 16> frames;
  SmallStack<RJsonAvlEntry*, 64> path;
  auto push_earliest = [&path](RJsonAvlEntry* e) {
    for (; e; e = e->link[RJsonAvlEntry::kEarlier]) path.push_back(e);
  };
  // Writes a value: scalars at once, containers by opening them.
  auto open = [&](const TJsonObject* n) {
    if (!n) {
      sink.put("null", 4);
      return;
    }
    if (n->FJsonType == json_type_object) {
      sink.put('{');
      if (format) ++level;
      frames.push_back({n, path.size(), 0});
      push_earliest(n->o.c_object->FRoot);
    } else if (n->FJsonType == json_type_array) {
      sink.put('[');
      if (format) {
        ++level;
        sink.put('\n');
        put_blanks(sink, level);
      }
      frames.push_back({n, 0, 0});
    } else {
      put_scalar(sink, n, utf8);
    }
  };
  open(node);
  while (!frames.empty()) {
    Frame& f = frames.back();
    if (f.node->FJsonType == json_type_object) {
      if (path.size() == f.path_base) {
        if (format) {
          --level;
          sink.put('\n');
          put_blanks(sink, level);
        }
        sink.put('}');
        frames.pop_back();
        continue;
      }
      RJsonAvlEntry* e = path.back();
      path.pop_back();
      const bool first = f.index++ == 0;
      push_earliest(e->link[RJsonAvlEntry::kLater]);
      if constexpr (DirectSink<Sink>) {
        // A compact member name with nothing to escape: the comma, the quoted name and the
        // colon in one step.
        const size_t kn = e->key.size();
        if (!format && kn <= 16 && ascii_plain_run(e->key.data(), kn) == kn) {
          char* w = sink.room(kn + 4);
          *w = ',';
          w += first ? 0 : 1;
          *w++ = '"';
          copy_short(w, e->key.data(), kn);
          w += kn;
          *w++ = '"';
          *w++ = ':';
          sink.done(w);
          open(e->value);
          continue;
        }
      }
      if (!first) sink.put(',');
      if (format) {
        sink.put('\n');
        put_blanks(sink, level);
      }
      put_plain_string(sink, e->key.data(), e->key.size());
      sink.put(':');
      open(e->value);  // may push a frame: `f` is not used after this
    } else {
      const TJsonArray* a = f.node->o.c_array;
      if (f.index >= a->FLength) {
        if (format) --level;
        sink.put(']');
        frames.pop_back();
        continue;
      }
      const int32_t i = f.index++;
      if (i > 0) sink.put(',');
      open(a->FArray[static_cast<size_t>(i)]);
    }
  }
}

size_t json_format_double(double v, char* buf, size_t cap) noexcept {
  if (!std::isfinite(v)) {
    if (cap < 4) return 0;
    std::memcpy(buf, "null", 4);
    return 4;
  }
  // Below 9e9 the value in millionths is below 2^53: with the product's exact rounding error
  // (the fused multiply-add gives it) the nearest whole number of millionths is known, and
  // unless the value lies almost half-way between two of them, it is what the general
  // conversion would round to. Written as digits, that is the same text, at a fraction of
  // the cost.
  const double a = std::fabs(v);
  if (a < 9e9 && cap >= 32) {
    const double p = a * 1e6;
    const double err = std::fma(a, 1e6, -p);
    const double q = std::nearbyint(p);
    if (std::fabs((p - q) + err) < 0.4999) {
      const auto millionths = static_cast<uint64_t>(q);
      char* w = buf;
      if (std::signbit(v)) *w++ = '-';
      w = std::to_chars(w, buf + cap, millionths / 1000000).ptr;
      *w++ = '.';
      uint32_t frac = static_cast<uint32_t>(millionths % 1000000);
      for (int i = 5; i >= 0; --i) {
        w[i] = static_cast<char>('0' + frac % 10);
        frac /= 10;
      }
      return static_cast<size_t>(w + 6 - buf);
    }
  }
  const auto r = std::to_chars(buf, buf + cap, v, std::chars_format::fixed, 6);
  return r.ec == std::errc() ? static_cast<size_t>(r.ptr - buf) : 0;
}

void json_append_key(std::string& out, std::string_view key) {
  StdStringSink sink(&out, key.size() + 2);
  put_plain_string(sink, key.data(), key.size());
}

void json_append_string_value(std::string& out, std::string_view bytes, uint16_t cp, bool utf8) {
  // Stored strings are folded when they are made: fold a copy, only when there is an FC.
  std::string folded;
  if (!bytes.empty() && std::memchr(bytes.data(), 0xFC, bytes.size())) {
    folded.assign(bytes);
    json_fold_fc5c(folded.data(), folded.size(), cp);
    bytes = folded;
  }
  StdStringSink sink(&out, bytes.size() + 2);
  if (utf8)
    put_plain_string(sink, bytes.data(), bytes.size());
  else
    put_cp936_string(sink, bytes.data(), bytes.size());
}

// ---- Writers ----

int32_t TJsonWriter::AppendText(const ByteString& s) {
  if (s.empty()) return 0;
  return Append(s.data(), s.len());
}

int32_t TJsonWriter::Write(const TJsonObject* node, bool format, int32_t level) {
  VirtualSink sink{this};
  json_write_tree(sink, node, format, level, is_utf8);
  return 0;
}

TJsonWriterString::TJsonWriterString() : FBuf(64, '\0'), FSize(64) {}

void TJsonWriterString::grow(size_t n) {
  const int64_t want = std::max<int64_t>(int64_t{2} * FSize, int64_t{FBPos} + static_cast<int64_t>(n) + 64);
  if (want > std::numeric_limits<int32_t>::max()) throw std::length_error("JSON text too long");
  FSize = static_cast<int32_t>(want);
  FBuf.resize(static_cast<size_t>(FSize));
}

int32_t TJsonWriterString::Append(const void* p, int32_t count) {
  if (!p || count <= 0) return 0;
  append(static_cast<const char*>(p), static_cast<size_t>(count));
  return count;
}

void TJsonWriterString::Clear() {
  FBPos = FDataLen = 0;
  FBuf[0] = '\0';
}

int32_t TJsonWriterString::Write(const TJsonObject* node, bool format, int32_t level) {
  StringSink sink{this};
  json_write_tree(sink, node, format, level, is_utf8);
  return 0;
}

int32_t TJsonWriterStream::Append(const void* p, int32_t count) {
  if (!p || count <= 0 || !FStream) return 0;
  return FStream->Write(p, count);
}

void TJsonWriterStream::Clear() {
  if (!FStream) return;
  FStream->SetSize(0);
  FStream->Seek(0, TSeekOrigin::soBeginning);
}

int32_t TJsonWriterFake::Append(const void* p, int32_t count) {
  if (!p || count <= 0) return 0;
  size += count;
  return count;
}

// ---- Text of a node ----

ByteString TJsonRef::asJson(bool format) const {
  if (!p_) return ByteString();
  // Written once, into the string returned, sized by the node's last text.
  TJsonObject::TextState& ts = p_->text_state();
  std::string text;
  {
    StdStringSink sink(&text, ts.last_len + 16);
    json_write_tree(sink, p_, format, 0, p_->is_utf8);
  }
  ts.last_len = text.size();
  return ByteString(std::move(text));
}

ByteString TJsonRef::AsJSonUtf8() const {
  if (!p_) return ByteString();
  TJsonWriterString w;
  w.is_utf8 = true;
  w.Write(p_, false, 0);
  return ByteString(std::string_view(w.bytes(), static_cast<size_t>(w.DataLen())), CP_UTF8);
}

std::pair<const char*, int32_t> TJsonRef::AsJSonData() const {
  if (!p_) return {nullptr, 0};
  // Kept with the node until its next text, in the same string each time.
  ByteString& c = p_->text_state().FCacheJsonString;
  std::string& text = c.str();
  const size_t last = text.size();
  text.clear();
  {
    StdStringSink sink(&text, last + 16);
    json_write_tree(sink, p_, false, 0, p_->is_utf8);
  }
  if (c.empty()) return {nullptr, 0};
  return {c.data(), c.len()};
}

namespace {
// Counts what reached the stream, so a short write shows.
class CheckedStreamWriter : public TJsonWriterStream {
 public:
  using TJsonWriterStream::TJsonWriterStream;
  int32_t Append(const void* p, int32_t count) override {
    const int32_t n = TJsonWriterStream::Append(p, count);
    if (count > 0 && n != count) failed = true;
    return n;
  }
  bool failed = false;
};

// The file that SaveTo writes: writes only, through the descriptor.
class FdWriteStream : public TStream {
 public:
  explicit FdWriteStream(int fd) noexcept : fd_(fd) {}
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* p, int32_t count) override {
    if (count <= 0 || !write_all(fd_, p, static_cast<size_t>(count))) return 0;
    size_ += count;
    return count;
  }
  int64_t Seek(int64_t, TSeekOrigin) override { return size_; }
  int64_t Size() override { return size_; }
  bool SetSize(int64_t n) override {
    if (::ftruncate(fd_, n) != 0) return false;
    size_ = n;
    return true;
  }

 private:
  int fd_;
  int64_t size_ = 0;
};
}  // namespace

int32_t TJsonRef::SaveTo(TStream* stream, bool format) const {
  if (!p_ || !stream) return 0;
  CheckedStreamWriter w(stream);
  w.is_utf8 = p_->is_utf8;
  w.Write(p_, format, 0);
  if (w.failed) {
    w.Clear();
    return 0;
  }
  return static_cast<int32_t>(std::min<int64_t>(stream->Size(), std::numeric_limits<int32_t>::max()));
}

int32_t TJsonRef::SaveTo(const ByteString& file_name, bool format) const {
  if (!p_) return 0;
  const std::string path = file_os_name(file_name);
  UniqueFd fd(retry_eintr(
      [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); }));
  if (!fd) throw std::system_error(errno, std::generic_category(), "cannot create " + path);
  FdWriteStream s(fd.get());
  const int32_t r = SaveTo(&s, format);
  return fd.close() ? r : 0;
}

int32_t TJsonRef::CalcSize(bool format) const {
  if (!p_) return 0;
  TJsonWriterFake w;
  w.is_utf8 = p_->is_utf8;
  w.Write(p_, format, 0);
  return w.size;
}

// ---- Reader ----

TJsonTokener::TJsonTokener() { Reset(); }

TJsonTokener::~TJsonTokener() { Reset(); }

// Nodes below the root live in the parse's arena, which goes as a whole when no root took
// it; only the root is a heap node of its own.
void TJsonTokener::drop_node(TJsonObject*& n) noexcept {
  if (n && !n->in_arena_) delete n;
  n = nullptr;
}

void TJsonTokener::ResetLevel(int32_t level) {
  if (level > high_) high_ = level;
  TJsonTokenerSrec& r = stack[level];
  r.state = json_tokener_state_eatws;
  r.saved_state = json_tokener_state_start;
  drop_node(r.current);
  r.obj_field_name.clear();
}

void TJsonTokener::Reset() {
  // Levels above the highest one entered since the last reset are as a reset left them.
  for (int32_t i = std::max(depth, high_); i >= 0; --i) ResetLevel(i);
  high_ = 0;
  drop_node(child_);
  delete std::exchange(arena_, nullptr);
  depth = 0;
  err = json_tokener_success;
}

TJsonObject* TJsonTokener::node(int32_t level, TJsonType kind) {
  if (level > 0 || kind == json_type_object || kind == json_type_array) {
    if (!arena_) arena_ = new TJsonArena;
  }
  if (level > 0) return TJsonObject::make(arena_, kind);
  // The root: a heap node whose parts come from the parse's arena; it owns the arena once
  // the parse succeeds.
  auto* n = new TJsonObject;
  n->FJsonType = kind;
  n->o.c_chars = nullptr;
  if (kind == json_type_object) {
    n->o.c_object = new (arena_->allocate(sizeof(TJsonTableString))) TJsonTableString(arena_);
  } else if (kind == json_type_array) {
    n->o.c_array = new (arena_->allocate(sizeof(TJsonArray))) TJsonArray(arena_);
  }
  return n;
}

namespace {

inline bool is_ws(unsigned char c) noexcept {
  return c == 0x20 || c == 0x0A || c == 0x0D || c == 0x09 || c == 0x08;
}
constexpr bool is_number_byte(unsigned char c) noexcept {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// The UTF-8 bytes of cp (surrogates too, as three bytes) into b; their count.
size_t utf8_encode(uint32_t cp, char* b) noexcept {
  if (cp < 0x80) {
    b[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    b[0] = static_cast<char>(0xC0 | (cp >> 6));
    b[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    b[0] = static_cast<char>(0xE0 | (cp >> 12));
    b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  b[0] = static_cast<char>(0xF0 | (cp >> 18));
  b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  b[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

void append_utf8(TJsonWriterString& pb, uint32_t cp) {
  char b[4];
  pb.append(b, utf8_encode(cp, b));
}

// The length of the run of bytes before the first `q`, backslash or NUL, sixteen or eight
// at a time.
[[gnu::always_inline]] inline size_t plain_run_length(const unsigned char* p, size_t n,
                                                      unsigned char q) noexcept {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  const uint64_t qs = kOnes * q, bs = kOnes * '\\';
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i vq = _mm_set1_epi8(static_cast<char>(q));
  const __m128i vb = _mm_set1_epi8('\\');
  const __m128i vz = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, vq), _mm_cmpeq_epi8(w, vb)),
                                     _mm_cmpeq_epi8(w, vz));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    // A zero byte in w, w ^ qs or w ^ bs sets its high bit here (exact for the first).
    const uint64_t a = w ^ qs, b = w ^ bs;
    const uint64_t hit = ((w - kOnes) & ~w) | ((a - kOnes) & ~a) | ((b - kOnes) & ~b);
    if (hit & kHighs) break;
  }
  while (i < n && p[i] != q && p[i] != '\\' && p[i] != 0) ++i;
  return i;
}

// Walks code page 936 characters from next_char (the start of one, counted from the
// text's first byte) until it reaches or passes `at`: a byte of 0x80 or more begins a
// character of two bytes, any other byte is one. Far from `at`, a run of ASCII is passed
// at once; near it (backslashes close together) byte by byte is cheaper.
inline void pass_characters(const unsigned char* whole, size_t& next_char, size_t at) noexcept {
  size_t c = next_char;  // a local: the bytes read could alias the caller's counter
  while (c < at && at - c >= 32) {
    if (whole[c] < 0x80)
      c += first_high_byte(std::string_view(reinterpret_cast<const char*>(whole) + c, at - c));
    else
      c += 2;
  }
  while (c < at) c += whole[c] >= 0x80 ? 2 : 1;
  next_char = c;
}

// The first min(st_pos + 1, n) bytes of the token equal those of the literal.
inline bool literal_prefix(const TJsonWriterString& pb, int32_t st_pos, const char* lit, int32_t n) {
  const int32_t k = std::min(st_pos + 1, n);
  return pb.DataLen() >= k && std::memcmp(pb.bytes(), lit, static_cast<size_t>(k)) == 0;
}

}  // namespace

// The reader's fast path: one descent over the text that builds the nodes the general
// reader would build from it, in the same order, from the same kind of arena. It reads
// containers at the top only, and gives up on whatever it does not take on: a comment, a
// NUL, an error of any kind, the text ending inside the document, nesting past the limit.
// The general reader then reads the text from its start and has the last word, also on
// the error and its offset; the nodes of the given-up attempt go with its arena.
struct TJsonObject::FastReader {
  FastReader(const unsigned char* text, int32_t len, uint16_t code_page, const unsigned char* all,
             size_t bom) noexcept
      : s(text), L(len), end(text + len), cp(code_page), pair(code_page == CP_GBK), whole(all), start(bom) {}

  const unsigned char* s;  // the text after a byte-order mark, with a NUL at s[L]
  int32_t L;
  const unsigned char* end;  // s + L
  uint16_t cp;
  // Code page 936: a backslash that is the second byte of a double-byte character in a
  // string value is that byte, not an escape; the characters are paired from the first
  // byte of the whole text, once, lazily (as the general reader does).
  bool pair;
  const unsigned char* whole;
  size_t start;
  size_t next_char = 0;
  TJsonArena* arena = nullptr;
  // The members of the objects open along the current path, each object's above its
  // parent's, placed into the object's table when it closes.
  struct MemberStack {
    static constexpr size_t kInline = 128;
    RJsonAvlEntry* inline_[kInline];
    std::unique_ptr<RJsonAvlEntry*[]> heap;
    RJsonAvlEntry** p = inline_;
    size_t cap = kInline;
    size_t n = 0;
    void push(RJsonAvlEntry* e) {
      if (n == cap) grow();
      p[n++] = e;
    }
    void grow() {
      auto bigger = std::make_unique<RJsonAvlEntry*[]>(cap * 2);
      std::copy_n(p, n, bigger.get());
      heap = std::move(bigger);
      p = heap.get();
      cap *= 2;
    }
  } members;
  // The keys of the last object closed at each level below the top, in the order read,
  // and the tree their table ended with. Rows of a list mostly repeat one set of keys:
  // an object whose keys are the same bytes in the same order gets the same tree (the
  // member order follows from the keys alone), without hashing a key or searching.
  struct Shape {
    static constexpr int kMax = 32;
    struct Key {
      const char* p;
      uint32_t len;
      uint32_t hash;
      int8_t link[2];  // read positions, -1 for none
      int8_t balance;
    };
    int n = 0;  // 0: none kept
    int root = 0;
    Key k[kMax];
  };
  // One a level, made when a second object below the top closes (a document with one or
  // none does without).
  std::unique_ptr<Shape[]> shapes;
  bool closed_below_top = false;
  std::string value_buf;  // an escaped string value, decoded
  // An escaped key of each level (made at the first one: most documents have none).
  std::unique_ptr<std::string[]> key_bufs;
  std::string& key_buf(int32_t depth) {
    if (!key_bufs) key_bufs = std::make_unique<std::string[]>(TJsonTokener::kMaxDepth + 1);
    return key_bufs[static_cast<size_t>(depth)];
  }

  // Positions in the text. A function that reads a part gives the position after it, or
  // none when the general reader is to read the text; the position lives in a register
  // along the way, not in the reader.
  using Pos = const unsigned char*;

  // Past white space. Compact text has none: a byte above the blank is the answer at once.
  // What comes next is checked by the caller, and no byte that may follow white space here
  // is a comment's '/' or a NUL (the text ends in one, at `end`): those are no part of any
  // value or separator, so they are refused where they stand.
  [[gnu::always_inline]] static Pos ws(Pos p) noexcept { return *p > 0x20 ? p : ws_run(p); }
  static Pos ws_run(Pos p) noexcept {
    while (is_ws(*p)) ++p;
    return p;
  }

  // The quoted text at p (its quote there): the bytes as they are when nothing in it is
  // escaped, else decoded into buf. Gives the position past the closing quote.
  // `escaped` tells whether the text held a backslash (was decoded).
  template <class Buf>
  [[gnu::always_inline]] Pos string(Pos p, bool key, std::string_view& out, bool& escaped, Buf&& get_buf) {
    const unsigned char q = *p;
    const Pos b = p + 1;
    const size_t run = plain_run_length(b, static_cast<size_t>(end - b), q);
    if (b[run] == q) {  // (the NUL at `end` is no quote)
      out = std::string_view(reinterpret_cast<const char*>(b), run);
      escaped = false;
      return b + run + 1;
    }
    escaped = true;
    const int32_t at = escaped_string(key, q, out, get_buf(), static_cast<int32_t>(b - s), static_cast<int32_t>(run));
    return at < 0 ? nullptr : s + at;
  }

  // The rest of a string whose first run of plain bytes (from i) ends at a backslash or at
  // the end of the text; gives the offset past its closing quote, or -1.
  int32_t escaped_string(bool key, unsigned char q, std::string_view& out, std::string& buf, int32_t i,
                         int32_t run) {
    // The pairing walk may start at the string's first byte: a byte below 0x80 (here the
    // quote) is a whole character or the second byte of one, so the byte after it always
    // begins a character, wherever the walk from the text's first byte stood.
    if (pair && !key) next_char = std::max(next_char, start + static_cast<size_t>(i));
    // Decoded into buf's first n bytes: buf is the room (kept from string to string), so
    // the bytes go in without a length check each.
    size_t n = 0;
    int64_t high_end = -1;  // n right after a \u high surrogate
    uint32_t high = 0;
    for (;;) {
      // Room for the run and for what one escape writes (at most 4 bytes).
      if (buf.size() < n + static_cast<size_t>(run) + 4)
        buf.resize(std::max(buf.size() * 2, n + static_cast<size_t>(run) + 64));
      char* d = buf.data();
      copy_bytes(d + n, reinterpret_cast<const char*>(s + i), static_cast<size_t>(run));
      n += static_cast<size_t>(run);
      i += run;
      if (i >= L || s[i] == 0) return -1;
      if (s[i] == q) break;
      // A backslash.
      if (pair && !key) {
        const size_t at = start + static_cast<size_t>(i);
        pass_characters(whole, next_char, at);
        if (next_char == at + 1) {
          d[n++] = '\\';
          ++i;
          run = static_cast<int32_t>(plain_run_length(s + i, static_cast<size_t>(L - i), q));
          continue;
        }
      }
      if (i + 1 >= L) return -1;
      const unsigned char e = s[i + 1];
      i += 2;
      switch (e) {
        case '"': case '/': case '\\': d[n++] = static_cast<char>(e); break;
        case 'b': d[n++] = '\b'; break;
        case 'n': d[n++] = '\n'; break;
        case 'r': d[n++] = '\r'; break;
        case 't': d[n++] = '\t'; break;
        case 'f': d[n++] = '\f'; break;
        case 'u': {
          if (L - i < 4) return -1;
          uint32_t u = 0;
          for (int k = 0; k < 4; ++k) {
            const int v = hex_digit_value(s[i + k]);
            if (v < 0) return -1;
            u = (u << 4) | static_cast<uint32_t>(v);
          }
          i += 4;
          if (u >= 0xDC00 && u <= 0xDFFF && high_end == static_cast<int64_t>(n)) {
            // A high surrogate written just before: the pair is one character.
            n -= 3;
            n += utf8_encode(0x10000 + ((high - 0xD800) << 10) + (u - 0xDC00), d + n);
            high_end = -1;
          } else {
            n += utf8_encode(u, d + n);
            if (u >= 0xD800 && u <= 0xDBFF) {
              high = u;
              high_end = static_cast<int64_t>(n);
            }
          }
          break;
        }
        default: return -1;
      }
      run = static_cast<int32_t>(plain_run_length(s + i, static_cast<size_t>(L - i), q));
    }
    out = std::string_view(buf.data(), n);
    return i + 1;
  }

  // A node of the kind in the document's arena, as make gives it (for a string, empty; a
  // container gets its table or slots from the caller).
  [[gnu::always_inline]] static TJsonObject* scalar_in(void* m, TJsonType kind) {
    auto* n = new (m) TJsonObject(InArena{}, kind);
    n->o.c_chars = nullptr;
    return n;
  }
  [[gnu::always_inline]] TJsonObject* scalar(TJsonType kind) {
    return scalar_in(arena->allocate_fresh(sizeof(TJsonObject)), kind);
  }
  // Most strings are short: up to 64 bytes go without a call (a call to the library's
  // copy, with its choice of method by size, cost more than the copy itself for the paths,
  // hashes and dates of a typical document), as overlapping 16-byte pieces from both ends.
  [[gnu::always_inline]] static void copy_bytes(char* d, const char* from, size_t n) noexcept {
    if (n <= 16) {
      copy_small_bytes(d, from, n);
      return;
    }
    if (n > 64) {
      std::memcpy(d, from, n);
      return;
    }
    struct Piece {
      char b[16];
    };
    Piece a, b;
    std::memcpy(&a, from, 16);
    std::memcpy(&b, from + n - 16, 16);
    if (n > 32) {
      Piece c, e;
      std::memcpy(&c, from + 16, 16);
      std::memcpy(&e, from + n - 32, 16);
      std::memcpy(d + 16, &c, 16);
      std::memcpy(d + n - 32, &e, 16);
    }
    std::memcpy(d, &a, 16);
    std::memcpy(d + n - 16, &b, 16);
  }

  // The number at p (a '-' or a digit there) into `out`.
  [[gnu::always_inline]] Pos number(Pos p, TJsonObject*& out) {
    const unsigned char c = *p;
    // Up to 18 digits with an optional '-', followed by a byte that ends the number: the
    // value as the digits go by. Anything else is scanned whole and converted below.
    {
      const Pos first = p + (c == '-' ? 1 : 0);
      const Pos most = first + 18;
      Pos k = first;
      uint64_t u = 0;
      // (The NUL at `end` ends a run of digits; it ends no number here, see number_end.)
      for (unsigned d; k < most && (d = static_cast<unsigned>(*k - '0')) <= 9u; ++k) u = u * 10 + d;
      if (k > first && number_end(*k)) {
        out = scalar(json_type_int);
        out->o.c_int = c == '-' ? -static_cast<int64_t>(u) : static_cast<int64_t>(u);
        return k;
      }
      // Digits, '.', digits, at most 15 digits in all, then a byte that ends the number:
      // the digits as an integer (exact below 2^53) divided by an exact power of ten is the
      // correctly rounded value, as the conversion below would give it.
      if (k > first && *k == '.' && k - first < 15) {
        static constexpr double kTens[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7,
                                           1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
        Pos j = k + 1;
        while (j - first - 1 < 15 && static_cast<unsigned>(*j - '0') <= 9u) u = u * 10 + static_cast<unsigned>(*j++ - '0');
        if (j > k + 1 && number_end(*j)) {
          const double d = static_cast<double>(u) / kTens[j - k - 1];
          out = scalar(json_type_double);
          out->o.c_double = c == '-' ? -d : d;
          return j;
        }
      }
    }
    return long_number(p, out);
  }
  // A byte that ends a number here: neither a number's byte nor a NUL. (A NUL, the text's
  // end included, is refused by whatever reads on; the general reader needs the byte after
  // a number, so a number at the end is refused here too, by the scan below.)
  static bool number_end(unsigned char c) noexcept { return kNumberByte[c] == 0; }
  static constexpr auto kNumberByte = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) t[static_cast<size_t>(c)] = is_number_byte(static_cast<unsigned char>(c)) ? 1 : 0;
    t[0] = 2;
    return t;
  }();
  // Any other number: scanned whole and converted as the general reader converts it.
  Pos long_number(Pos p, TJsonObject*& out) {
    Pos j = p;
    bool is_double = false;
    while (j < end && is_number_byte(*j)) {
      if (*j == '.' || *j == 'e' || *j == 'E') is_double = true;
      ++j;
    }
    if (j == end) return nullptr;
    const char* b = reinterpret_cast<const char*>(p);
    const char* e = reinterpret_cast<const char*>(j);
    if (is_double) {
      double d = 0.0;
      const auto r = std::from_chars(b, e, d, std::chars_format::general);
      if (r.ec != std::errc() || r.ptr != e) d = 0.0;
      out = scalar(json_type_double);
      out->o.c_double = d;
    } else {
      int64_t v = 0;
      const auto r = std::from_chars(b, e, v);
      if (r.ec != std::errc() || r.ptr != e) v = 0;
      out = scalar(json_type_int);
      out->o.c_int = v;
    }
    return j;
  }

  // The value at p (white space passed) at `depth` below the top, into `out` (none for
  // null). Inlined into the loops of arrays and objects: only a container costs a call.
  [[gnu::always_inline]] Pos value(Pos p, int32_t depth, TJsonObject*& out) {
    switch (*p) {
      case '-': case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        return number(p, out);
      case '"':
      case '\'': {
        std::string_view v;
        bool escaped = false;
        p = string(p, false, v, escaped, [this]() -> std::string& { return value_buf; });
        if (!p) return nullptr;
        out = scalar(json_type_string);
        // (The text is shorter than 2 GiB, so is the string.)
        out->str_len_ = static_cast<uint32_t>(v.size());
        char* d = out->o.c_inline;
        if (v.size() <= kInlineChars) {
          copy_small_bytes(d, v.data(), v.size());
        } else {
          d = static_cast<char*>(arena->allocate_fresh(v.size()));
          copy_bytes(d, v.data(), v.size());
          out->o.c_chars = d;
        }
        // Only a string with a backslash in its text can hold 5C, so only such a
        // string can hold an FC 5C to fold.
        if (escaped) json_fold_fc5c(d, v.size(), cp);
        return p;
      }
      case '[': {
        // The node and its array in one block (each part is given back on its own).
        char* m = static_cast<char*>(arena->allocate_fresh(sizeof(TJsonObject) + sizeof(TJsonArray)));
        out = scalar_in(m, json_type_array);
        out->o.c_array = new (m + sizeof(TJsonObject)) TJsonArray(arena);
        return array(p, depth, out);
      }
      case '{': {
        char* m = static_cast<char*>(arena->allocate_fresh(sizeof(TJsonObject) + sizeof(TJsonTableString)));
        out = scalar_in(m, json_type_object);
        out->o.c_object = new (m + sizeof(TJsonObject)) TJsonTableString(arena);
        return object(p, depth, out);
      }
      case 't':
        // A literal is done only at the byte after it, which the general reader needs.
        if (end - p < 5 || std::memcmp(p, "true", 4) != 0) return nullptr;
        out = scalar(json_type_boolean);
        out->o.c_boolean = true;
        return p + 4;
      case 'f':
        if (end - p < 6 || std::memcmp(p, "false", 5) != 0) return nullptr;
        out = scalar(json_type_boolean);
        out->o.c_boolean = false;
        return p + 5;
      case 'n':
        if (end - p < 5 || std::memcmp(p, "null", 4) != 0) return nullptr;
        out = nullptr;
        return p + 4;
      default:
        return nullptr;
    }
  }

  // The elements of the array node `a` at `depth`, p on its '['; the position after its
  // ']'. A comma may come before the ']', and a null element is left out, as with the
  // general reader.
  [[gnu::noinline]] Pos array(Pos p, int32_t depth, TJsonObject* a) {
    p = ws(p + 1);
    if (*p == ']') return p + 1;
    // Any element would lie past the limit.
    if (depth >= TJsonTokener::kMaxDepth) return nullptr;
    TJsonArray* arr = a->o.c_array;
    for (;;) {
      TJsonObject* child = nullptr;
      p = value(p, depth + 1, child);
      if (!p) return nullptr;
      arr->append_own(child);
      p = ws(p);
      if (*p == ',') {
        p = ws(p + 1);
        if (*p == ']') return p + 1;
        continue;
      }
      if (*p == ']') return p + 1;
      return nullptr;
    }
  }

  // The members of the object node `o` at `depth`, p on its '{'; the position after its
  // '}'.
  [[gnu::noinline]] Pos object(Pos p, int32_t depth, TJsonObject* o) {
    p = ws(p + 1);
    if (*p == '}') return p + 1;
    // Any member's value would lie past the limit.
    if (depth >= TJsonTokener::kMaxDepth) return nullptr;
    TJsonTableString* table = o->o.c_object;
    const size_t first = members.n;
    // The shape kept for this level while the keys so far follow it.
    Shape* shape = depth > 0 && shapes && shapes[depth].n > 0 ? &shapes[depth] : nullptr;
    for (;;) {
      if (*p != '"' && *p != '\'') return nullptr;
      std::string_view key;
      bool escaped = false;
      p = string(p, true, key, escaped, [this, depth]() -> std::string& { return key_buf(depth); });
      if (!p) return nullptr;
      uint32_t hash = 0;
      const size_t at = members.n - first;
      if (shape && at < static_cast<size_t>(shape->n) && same_key(key, shape->k[at]))
        hash = shape->k[at].hash;
      else {
        shape = nullptr;
        hash = key_hash(key);
      }
      p = ws(p);
      if (*p != ':') return nullptr;
      p = ws(p + 1);
      TJsonObject* child = nullptr;
      p = value(p, depth + 1, child);
      if (!p) return nullptr;
      if (!child) shape = nullptr;  // a null member is no member: one by one
      // An empty key reads as code page 936, as an empty byte string does.
      members.push(table->read_entry(key, key.empty() ? CP_GBK : cp, hash, child));
      p = ws(p);
      if (*p == ',') {
        p = ws(p + 1);
        if (*p != '}') continue;
      } else if (*p != '}') {
        return nullptr;
      }
      place(table, depth, first, shape);
      members.n = first;
      return p + 1;
    }
  }
  // The key has the bytes of the shape's key (short keys compared as their two ends).
  static bool same_key(std::string_view key, const Shape::Key& k) noexcept {
    const size_t n = key.size();
    if (n != k.len) return false;
    const char* a = key.data();
    const char* b = k.p;
    if (n > 8) return std::memcmp(a, b, n) == 0;
    if (n >= 4) {
      uint32_t x0, x1, y0, y1;
      std::memcpy(&x0, a, 4);
      std::memcpy(&y0, b, 4);
      std::memcpy(&x1, a + n - 4, 4);
      std::memcpy(&y1, b + n - 4, 4);
      return ((x0 ^ y0) | (x1 ^ y1)) == 0;
    }
    return n == 0 || (a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1]);
  }

  // Places the members read into an object's (empty) table: by the level's shape when all
  // keys followed it (`shape` is then still set: no value was null), else one by one;
  // then keeps the keys and tree of a table without duplicate or null members as the
  // level's shape.
  void place(TJsonTableString* table, int32_t depth, size_t first, const Shape* shape) {
    RJsonAvlEntry** e = members.p + first;
    const size_t n = members.n - first;
    if (shape && n == static_cast<size_t>(shape->n)) {
      for (size_t i = 0; i < n; ++i) {
        const Shape::Key& k = shape->k[i];
        e[i]->link[0] = k.link[0] < 0 ? nullptr : e[k.link[0]];
        e[i]->link[1] = k.link[1] < 0 ? nullptr : e[k.link[1]];
        e[i]->balance = k.balance;
      }
      table->FRoot = e[shape->root];
      table->FCount = static_cast<int32_t>(n);
      return;
    }
    table->place_read(e, n);
    if (depth == 0 || n > static_cast<size_t>(Shape::kMax) || table->FCount != static_cast<int32_t>(n)) return;
    if (!shapes) {
      if (!std::exchange(closed_below_top, true)) return;
      shapes.reset(new Shape[TJsonTokener::kMaxDepth + 1]);
    }
    Shape& sh = shapes[depth];
    const auto read_at = [&](const RJsonAvlEntry* x) -> int8_t {
      if (!x) return -1;
      for (size_t i = 0; i < n; ++i)
        if (e[i] == x) return static_cast<int8_t>(i);
      return -1;
    };
    for (size_t i = 0; i < n; ++i) {
      const std::string_view kv = e[i]->key.view();
      sh.k[i] = {kv.data(), static_cast<uint32_t>(kv.size()), e[i]->hash,
                 {read_at(e[i]->link[0]), read_at(e[i]->link[1])}, static_cast<int8_t>(e[i]->balance)};
    }
    sh.root = read_at(table->FRoot);
    sh.n = static_cast<int>(n);
  }

  // The document, or none when the general reader is to read the text; `offset` is where
  // the reading stopped.
  TJsonObject* document(int32_t& offset) {
    Pos p = ws(s);
    if (*p != '{' && *p != '[') return nullptr;
    const TJsonType kind = *p == '{' ? json_type_object : json_type_array;
    // The root: a heap node whose parts come from the document's arena, which it owns once
    // the read succeeds.
    std::unique_ptr<TJsonArena> own_arena(new TJsonArena);
    arena = own_arena.get();
    auto* root = new TJsonObject;
    root->FJsonType = kind;
    root->o.c_chars = nullptr;
    bool ok = false;
    try {
      if (kind == json_type_object) {
        root->o.c_object = new (arena->allocate(sizeof(TJsonTableString))) TJsonTableString(arena);
        p = object(p, 0, root);
      } else {
        root->o.c_array = new (arena->allocate(sizeof(TJsonArray))) TJsonArray(arena);
        p = array(p, 0, root);
      }
      // After the document: white space, then the end or any byte but a comment's or a NUL.
      if (p) p = ws_run(p);
      ok = p && (p == end || (*p != '/' && *p != 0));
    } catch (...) {
      delete root;
      throw;
    }
    if (!ok) {
      delete root;
      return nullptr;
    }
    root->owns_arena_ = true;
    own_arena.release();
    offset = static_cast<int32_t>(p - s);
    return root;
  }
};

TJsonObject* TJsonObject::read_fast(const ByteString& text, int32_t& offset) {
  const char* whole = text.c_str();  // the reader relies on the NUL after the last byte
  size_t start = 0;
  if (text.size() > 2 && std::memcmp(whole, "\xEF\xBB\xBF", 3) == 0) start = 3;
  if (text.size() - start > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return nullptr;
  const uint16_t cp = text.code_page();
  FastReader r(reinterpret_cast<const unsigned char*>(whole + start), static_cast<int32_t>(text.size() - start),
               cp, reinterpret_cast<const unsigned char*>(whole), start);
  return r.document(offset);
}

TJsonPtr TJsonObject::ParseEx_New(TJsonTokener& tok, const ByteString& text) {
  tok.Reset();
  int32_t offset = 0;
  if (TJsonObject* r = read_fast(text, offset)) {
    tok.char_offset = offset;
    tok.err = json_tokener_success;
    return TJsonPtr(r);
  }
  return parse_general(tok, text);
}

TJsonPtr TJsonObject::parse_general(TJsonTokener& tok, const ByteString& text) {
  tok.Reset();
  const char* whole = text.data();
  size_t start = 0;
  if (text.size() > 2 && std::memcmp(whole, "\xEF\xBB\xBF", 3) == 0) start = 3;
  tok.char_offset = 0;
  tok.err = json_tokener_success;
  if (text.size() - start > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    tok.err = json_tokener_error_parse_eof;  // longer than a byte string may be
    return nullptr;
  }
  const auto* s = reinterpret_cast<const unsigned char*>(whole + start);
  const int32_t L = static_cast<int32_t>(text.size() - start);
  const uint16_t cp = text.code_page();
  // Backslashes that are the second byte of a double-byte character are not escapes. The
  // pairing runs from the first byte of the text (a byte-order mark included) and is
  // followed once, lazily, so the test costs nothing extra per backslash. Only text in
  // code page 936 is paired: in UTF-8 a backslash is always a backslash.
  const bool pair = cp == CP_GBK;
  size_t next_char = 0;  // the start of the first character not yet passed (whole text)
  TJsonWriterString& pb = tok.pb;
  int32_t off = 0;

  auto fail = [&tok](TJsonTokenerError e) { tok.err = e; };
  // White space (and comments) first, then the state `next`.
  auto eat_ws_then = [](TJsonTokenerSrec& st, TJsonTokenerState next) {
    st.saved_state = next;
    st.state = json_tokener_state_eatws;
  };
  // Inside a quoted text: the bytes from off up to the closing quote, a backslash or a NUL
  // go to the buffer at once; off is left on the last of them.
  auto take_plain_run = [&] {
    const unsigned char q = static_cast<unsigned char>(tok.quote_char);
    const int32_t j = off + 1 + static_cast<int32_t>(plain_run_length(s + off + 1, static_cast<size_t>(L - off - 1), q));
    pb.append(reinterpret_cast<const char*>(s + off), static_cast<size_t>(j - off));
    off = j - 1;
  };

  for (;;) {
    if (off == L) {
      const TJsonTokenerSrec& st = tok.stack[tok.depth];
      tok.err = (tok.depth == 0 && st.state == json_tokener_state_eatws &&
                 st.saved_state == json_tokener_state_finish)
                    ? json_tokener_success
                    : json_tokener_continue;
      break;
    }
    unsigned char c = s[off];
  again:
    TJsonTokenerSrec& st = tok.stack[tok.depth];
    switch (st.state) {
      case json_tokener_state_eatws:
        if (is_ws(c)) {
          while (off + 1 < L && is_ws(s[off + 1])) ++off;
          break;
        }
        if (c == '/') {
          pb.truncate(0);
          st.state = json_tokener_state_comment_start;
          break;
        }
        st.state = st.saved_state;
        goto again;

      case json_tokener_state_start:
        switch (c) {
          case '"':
          case '\'':
            tok.quote_char = static_cast<char>(c);
            pb.truncate(0);
            tok.high_surrogate_end_ = -1;
            st.state = json_tokener_state_string;
            break;
          case '-': case '0': case '1': case '2': case '3': case '4':
          case '5': case '6': case '7': case '8': case '9':
            pb.truncate(0);
            tok.is_double = 0;
            st.state = json_tokener_state_number;
            goto again;
          case 't': case 'T': case 'f': case 'F':
            pb.truncate(0);
            tok.st_pos = 0;
            st.state = json_tokener_state_boolean;
            goto again;
          case 'n': case 'N':
            pb.truncate(0);
            tok.st_pos = 0;
            st.state = json_tokener_state_null;
            goto again;
          case '[':
            st.current = tok.node(tok.depth, json_type_array);
            eat_ws_then(st, json_tokener_state_array);
            break;
          case '{':
            st.current = tok.node(tok.depth, json_type_object);
            eat_ws_then(st, json_tokener_state_object_field_start);
            break;
          default:
            fail(json_tokener_error_parse_unexpected);
        }
        break;

      case json_tokener_state_finish:
        if (tok.depth == 0) {
          tok.err = json_tokener_success;
          goto done;
        }
        tok.child_ = st.current;
        st.current = nullptr;
        tok.ResetLevel(tok.depth);
        --tok.depth;
        goto again;

      case json_tokener_state_null:
        pb.append(static_cast<char>(c));
        if (!literal_prefix(pb, tok.st_pos, "null", 4)) {
          fail(json_tokener_error_parse_null);
          break;
        }
        if (tok.st_pos == 4) {
          st.current = nullptr;
          eat_ws_then(st, json_tokener_state_finish);
          goto again;
        }
        ++tok.st_pos;
        break;

      case json_tokener_state_comment_start:
        if (c == '*')
          st.state = json_tokener_state_comment;
        else if (c == '/')
          st.state = json_tokener_state_comment_eol;
        else
          fail(json_tokener_error_parse_comment);
        break;

      case json_tokener_state_comment:
        if (c == '*') st.state = json_tokener_state_comment_end;
        break;

      case json_tokener_state_comment_eol:
        if (c == 0x0A) st.state = json_tokener_state_eatws;
        break;

      case json_tokener_state_comment_end:
        // "**/" closes too: another '*' keeps the comment ready to end.
        if (c == '/')
          st.state = json_tokener_state_eatws;
        else if (c != '*')
          st.state = json_tokener_state_comment;
        break;

      case json_tokener_state_string:
        if (c == static_cast<unsigned char>(tok.quote_char)) {
          if (tok.depth > 0 && !tok.arena_) tok.arena_ = new TJsonArena;
          st.current = string_node(std::string_view(pb.bytes(), static_cast<size_t>(pb.DataLen())), cp,
                                   tok.depth > 0 ? tok.arena_ : nullptr);
          eat_ws_then(st, json_tokener_state_finish);
          break;
        }
        if (c == '\\') {
          bool trail = false;
          if (pair) {
            const size_t at = start + static_cast<size_t>(off);
            const auto* w = reinterpret_cast<const unsigned char*>(whole);
            pass_characters(w, next_char, at);
            trail = next_char == at + 1;
          }
          if (trail) {
            pb.append('\\');
          } else {
            st.saved_state = json_tokener_state_string;
            st.state = json_tokener_state_string_escape;
          }
          break;
        }
        if (c == 0) {
          pb.append('\0');  // consumed below, where it ends the parse
          break;
        }
        take_plain_run();
        break;

      case json_tokener_state_string_escape:
        switch (c) {
          case '"':
          case '/':
          case '\\': pb.append(static_cast<char>(c)); st.state = st.saved_state; break;
          case 'b': pb.append('\b'); st.state = st.saved_state; break;
          case 'n': pb.append('\n'); st.state = st.saved_state; break;
          case 'r': pb.append('\r'); st.state = st.saved_state; break;
          case 't': pb.append('\t'); st.state = st.saved_state; break;
          // Written by other JSON writers for a form feed; ours writes \u000c.
          case 'f': pb.append('\f'); st.state = st.saved_state; break;
          case 'u':
            tok.ucs_char = 0;
            tok.st_pos = 0;
            st.state = json_tokener_state_escape_unicode;
            break;
          default: fail(json_tokener_error_parse_string);
        }
        break;

      case json_tokener_state_escape_unicode: {
        const int v = hex_digit_value(c);
        if (v < 0) {
          fail(json_tokener_error_parse_string);
          break;
        }
        tok.ucs_char += static_cast<uint32_t>(v) << (4 * (3 - tok.st_pos));
        if (++tok.st_pos < 4) break;
        const uint32_t u = tok.ucs_char;
        if (u >= 0xDC00 && u <= 0xDFFF && tok.high_surrogate_end_ == pb.DataLen()) {
          // A high surrogate written just before: the pair is one character.
          pb.truncate(pb.DataLen() - 3);
          const uint32_t hi = tok.pending_high_;
          append_utf8(pb, 0x10000 + ((hi - 0xD800) << 10) + (u - 0xDC00));
          tok.high_surrogate_end_ = -1;
        } else {
          append_utf8(pb, u);
          if (u >= 0xD800 && u <= 0xDBFF) {
            tok.pending_high_ = u;
            tok.high_surrogate_end_ = pb.DataLen();
          }
        }
        st.state = st.saved_state;
        break;
      }

      case json_tokener_state_boolean: {
        pb.append(static_cast<char>(c));
        bool done_lit = false, value = false;
        if (literal_prefix(pb, tok.st_pos, "true", 4)) {
          if (tok.st_pos == 4) done_lit = value = true;
        } else if (literal_prefix(pb, tok.st_pos, "false", 5)) {
          if (tok.st_pos == 5) done_lit = true;
        } else {
          fail(json_tokener_error_parse_boolean);
          break;
        }
        if (done_lit) {
          st.current = tok.node(tok.depth, json_type_boolean);
          st.current->o.c_boolean = value;
          eat_ws_then(st, json_tokener_state_finish);
          goto again;
        }
        ++tok.st_pos;
        break;
      }

      case json_tokener_state_number: {
        if (is_number_byte(c)) {
          int32_t j = off;
          while (j < L && is_number_byte(s[j])) {
            if (s[j] == '.' || s[j] == 'e' || s[j] == 'E') tok.is_double = 1;
            ++j;
          }
          pb.append(reinterpret_cast<const char*>(s + off), static_cast<size_t>(j - off));
          off = j - 1;
          break;
        }
        const char* b = pb.bytes();
        const char* e = b + pb.DataLen();
        if (tok.is_double) {
          double d = 0.0;
          const auto r = std::from_chars(b, e, d, std::chars_format::general);
          if (r.ec != std::errc() || r.ptr != e) d = 0.0;
          st.current = tok.node(tok.depth, json_type_double);
          st.current->o.c_double = d;
        } else {
          int64_t v = 0;
          const auto r = std::from_chars(b, e, v);
          if (r.ec != std::errc() || r.ptr != e) v = 0;
          st.current = tok.node(tok.depth, json_type_int);
          st.current->o.c_int = v;
        }
        eat_ws_then(st, json_tokener_state_finish);
        goto again;
      }

      case json_tokener_state_array:
        if (c == ']') {
          eat_ws_then(st, json_tokener_state_finish);
          break;
        }
        if (tok.depth >= TJsonTokener::kMaxDepth) {
          fail(json_tokener_error_depth);
          break;
        }
        st.state = json_tokener_state_array_add;
        ++tok.depth;
        tok.ResetLevel(tok.depth);
        goto again;

      case json_tokener_state_array_add:
        st.current->o.c_array->put_own(st.current->o.c_array->FLength, std::exchange(tok.child_, nullptr));
        eat_ws_then(st, json_tokener_state_array_sep);
        goto again;

      case json_tokener_state_array_sep:
        if (c == ']') {
          eat_ws_then(st, json_tokener_state_finish);
        } else if (c == ',') {
          eat_ws_then(st, json_tokener_state_array);
        } else {
          fail(json_tokener_error_parse_array);
        }
        break;

      case json_tokener_state_object_field_start:
        if (c == '}') {
          eat_ws_then(st, json_tokener_state_finish);
        } else if (c == '"' || c == '\'') {
          tok.quote_char = static_cast<char>(c);
          pb.truncate(0);
          tok.high_surrogate_end_ = -1;
          st.state = json_tokener_state_object_field;
        } else {
          fail(json_tokener_error_parse_object_key_name);
        }
        break;

      case json_tokener_state_object_field:
        if (c == static_cast<unsigned char>(tok.quote_char)) {
          st.obj_field_name.str().assign(pb.bytes(), static_cast<size_t>(pb.DataLen()));
          // Keys fold by the text's own code page: read as 936, UTF-8 bytes would pair a
          // CJK character's last byte with the letter after it.
          st.obj_field_name.set_code_page(cp);
          eat_ws_then(st, json_tokener_state_object_field_end);
        } else if (c == '\\') {
          st.saved_state = json_tokener_state_object_field;
          st.state = json_tokener_state_string_escape;
        } else if (c == 0) {
          pb.append('\0');
        } else {
          take_plain_run();
        }
        break;

      case json_tokener_state_object_field_end:
        if (c == ':') {
          eat_ws_then(st, json_tokener_state_object_value);
        } else {
          fail(json_tokener_error_parse_object_key_sep);
        }
        break;

      case json_tokener_state_object_value:
        if (tok.depth >= TJsonTokener::kMaxDepth) {
          fail(json_tokener_error_depth);
          break;
        }
        st.state = json_tokener_state_object_value_add;
        ++tok.depth;
        tok.ResetLevel(tok.depth);
        goto again;

      case json_tokener_state_object_value_add:
        st.current->o.c_object->put_own(st.obj_field_name, std::exchange(tok.child_, nullptr));
        eat_ws_then(st, json_tokener_state_object_sep);
        goto again;

      case json_tokener_state_object_sep:
        if (c == '}') {
          eat_ws_then(st, json_tokener_state_finish);
        } else if (c == ',') {
          eat_ws_then(st, json_tokener_state_object_field_start);
        } else {
          fail(json_tokener_error_parse_object_value_sep);
        }
        break;
    }
    if (tok.err != json_tokener_success) break;
    ++off;
    if (c == 0) {
      // A NUL ends the text. Only a whole top-level value stands: a finished value inside
      // an open container (a NUL in a comment after it) is what was read so far.
      const TJsonTokenerSrec& now = tok.stack[tok.depth];
      tok.err = (tok.depth == 0 && (now.state == json_tokener_state_finish ||
                                    now.saved_state == json_tokener_state_finish))
                    ? json_tokener_success
                    : json_tokener_error_parse_eof;
      break;
    }
  }
done:
  tok.char_offset = off;
  if (tok.err != json_tokener_success) return nullptr;
  TJsonObject* r = tok.stack[tok.depth].current;
  tok.stack[tok.depth].current = nullptr;
  if (r && r->in_arena_) {
    // Never a value below the root as things are (a NUL inside a container is an error);
    // should one be the result, it leaves as a document of its own, not as a part of the
    // reader's arena.
    return TJsonPtr(copy_document(r));
  }
  if (r && r->arena() && r->arena() == tok.arena_) {
    r->owns_arena_ = true;  // the document and its arena leave the reader together
    tok.arena_ = nullptr;
  }
  return TJsonPtr(r);
}

TJsonParseResult TJsonObject::ParseChecked(const ByteString& text) {
  TJsonParseResult r;
  if (text.empty()) {
    r.is_empty = true;
    return r;
  }
  if (TJsonObject* n = read_fast(text, r.offset)) {
    r.node.reset(n);
    return r;
  }
  TJsonTokener tok;
  r.node = parse_general(tok, text);
  r.err = tok.err;
  r.offset = tok.char_offset;
  r.is_null = r.ok() && !r.node;
  return r;
}

TJsonPtr TJsonObject::Parse(const ByteString& text) {
  if (text.empty()) return nullptr;
  int32_t offset = 0;
  if (TJsonObject* r = read_fast(text, offset)) return TJsonPtr(r);
  TJsonTokener tok;
  return parse_general(tok, text);
}

}  // namespace qelt
