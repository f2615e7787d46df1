/*
 * Serves reads from a borrowed block or an owned buffer through one position that moves on by the
 * bytes copied, with 0 returned at the end. The block stream keeps its position inside the block
 * and accepts no writes. The memory stream may stand past its end, and only a later write or
 * SetSize changes its size.
 */
#include "foundation/containers/yq_classes_stream.h"

#include <algorithm>
#include <cstring>

namespace qelt {

// A null pointer or a length of 0 or less gives an empty stream, so Read returns before it touches
// the pointer.
TYQ_DataBlock_Stream::TYQ_DataBlock_Stream(const void* fData, int32_t fdatalen) noexcept
    : data(static_cast<const uint8_t*>(fData)),
      datalen(fData && fdatalen > 0 ? fdatalen : 0) {}

std::unique_ptr<TYQ_DataBlock_Stream> TYQ_DataBlock_Stream::CreateFrom(const void* data,
                                                                       int32_t datalen) {
  return std::make_unique<TYQ_DataBlock_Stream>(data, datalen);
}

int32_t TYQ_DataBlock_Stream::Read(void* Buffer, int32_t Count) {
  if (!Buffer || Count <= 0 || inter_pos >= datalen) return 0;
  const int32_t n = std::min(Count, datalen - inter_pos);
  std::memcpy(Buffer, data + inter_pos, static_cast<size_t>(n));
  inter_pos += n;
  return n;
}

int32_t TYQ_DataBlock_Stream::Write(const void*, int32_t) { return 0; }

int64_t TYQ_DataBlock_Stream::Seek(int64_t offset, TSeekOrigin Origin) {
  int64_t p;
  switch (Origin) {
    case TSeekOrigin::soBeginning:
      // In a 10-byte block, -3 lands on 7, while -12 gives -2, which the clamp below turns into 0.
      p = offset >= 0 ? offset : datalen + offset;
      break;
    case TSeekOrigin::soCurrent:
      p = inter_pos + offset;
      break;
    case TSeekOrigin::soEnd:
      p = datalen + offset;
      break;
    default:
      return 0;
  }
  // Clamping in 64 bits first keeps the narrowing cast from losing bits.
  inter_pos = static_cast<int32_t>(std::clamp<int64_t>(p, 0, datalen));
  return inter_pos;
}

TYQ_MemoryStream::~TYQ_MemoryStream() {
  // A user that still holds the lock finishes before the memory goes.
  lock.lock();
  lock.unlock();
}

int32_t TYQ_MemoryStream::Read(void* Buffer, int32_t Count) {
  const auto size = static_cast<int64_t>(buf_.size());
  if (!Buffer || Count <= 0 || pos_ >= size) return 0;
  const auto n = static_cast<int32_t>(std::min<int64_t>(Count, size - pos_));
  std::memcpy(Buffer, buf_.data() + pos_, static_cast<size_t>(n));
  pos_ += n;
  return n;
}

int32_t TYQ_MemoryStream::Write(const void* Buffer, int32_t Count) {
  if (!Buffer || Count <= 0) return 0;
  const auto end = static_cast<size_t>(pos_) + static_cast<size_t>(Count);
  // At position 8 of a 5-byte stream, writing 2 bytes resizes to 10 and leaves bytes 5 to 7 zero.
  if (end > buf_.size()) buf_.resize(end);
  std::memcpy(buf_.data() + pos_, Buffer, static_cast<size_t>(Count));
  pos_ = static_cast<int64_t>(end);
  return Count;
}

int64_t TYQ_MemoryStream::Seek(int64_t offset, TSeekOrigin Origin) {
  int64_t p;
  switch (Origin) {
    case TSeekOrigin::soBeginning:
      p = offset;
      break;
    case TSeekOrigin::soCurrent:
      p = pos_ + offset;
      break;
    case TSeekOrigin::soEnd:
      p = static_cast<int64_t>(buf_.size()) + offset;
      break;
    default:
      return pos_;
  }
  pos_ = std::clamp<int64_t>(p, 0, INT32_MAX);
  return pos_;
}

void TYQ_MemoryStream::Reserve(int64_t total) {
  // A total above INT32_MAX is silently ignored. Size and position stay as they are.
  if (total > static_cast<int64_t>(buf_.capacity()) && total <= INT32_MAX) buf_.reserve(static_cast<size_t>(total));
}

bool TYQ_MemoryStream::SetSize(int64_t new_size) {
  if (new_size < 0 || new_size > INT32_MAX) return false;
  buf_.resize(static_cast<size_t>(new_size));
  // After a shrink the position moves back to the new end, so the next write leaves no gap.
  if (pos_ > new_size) pos_ = new_size;
  return true;
}

}  // namespace qelt
