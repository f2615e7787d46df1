/*
 * Stores copies of data blocks by index and works out which indexes are still missing. add_block
 * fills a slot, the deleting methods invalidate or free it, and the copy, count and gap methods
 * pass over whatever valid_block rejects. idx_len is one past the highest index added since the
 * last reset and does not shrink on deletion, while the announced Fmax_block_count can stretch the
 * gap checks beyond it. The methods take a recursive lock, so they can call one another and run
 * inside xlock.
 */
#include "foundation/containers/ext_mem_idx_block.h"

#include <algorithm>
#include <cstring>

namespace qelt {

namespace {
constexpr int32_t kInitialSlots = 48;
constexpr int32_t kSpareSlots = 16;
}  // namespace

TYQ_IDX_Block_MEM::TYQ_IDX_Block_MEM() { list.resize(kInitialSlots); }

int32_t TYQ_IDX_Block_MEM::max_block_count() const {
  LockGuard g(lock);
  return Fmax_block_count;
}

void TYQ_IDX_Block_MEM::set_max_block_count(int32_t v) {
  LockGuard g(lock);
  Fmax_block_count = v;
}

int32_t TYQ_IDX_Block_MEM::last_add_idx() const {
  LockGuard g(lock);
  return f_last_add_idx;
}

const TYQ_IDX_Block_MEM::Block* TYQ_IDX_Block_MEM::valid_block(int32_t idx) const {
  if (idx < 0 || idx >= idx_len) return nullptr;
  const Block* b = list[static_cast<size_t>(idx)].get();
  return b && b->valid ? b : nullptr;
}

// Counted from index 0 every time, so a block deleted inside the run shortens it and a
// missing block 0 gives -1 whatever was stored before.
int32_t TYQ_IDX_Block_MEM::scan_last_ok() {
  int32_t i = -1;
  while (valid_block(i + 1)) ++i;
  f_last_ok_idx = i;
  return i;
}

int32_t TYQ_IDX_Block_MEM::last_ok_idx() {
  LockGuard g(lock);
  return scan_last_ok();
}

// With idx_len 5, an announced count of 8 gives 8 and one of 3 gives 5. The cap at kMaxIndex + 1
// keeps reported indexes within 16 bits.
int32_t TYQ_IDX_Block_MEM::blank_end() const {
  return std::max(idx_len, std::min(Fmax_block_count, kMaxIndex + 1));
}

TYQ_IDX_Block_MEM& TYQ_IDX_Block_MEM::add_block(int32_t idx, const void* data, int32_t len) {
  // These limits also make the 16-bit casts below lossless: the largest len plus 16 is exactly
  // 65535.
  if (!data || len <= 0 || idx < 0 || idx > kMaxIndex || len > kMaxBlockData) return *this;
  LockGuard g(lock);
  if (idx >= idx_len) {
    // Index 40 on the initial 48 slots wants 57, so the list grows to 57 while idx_len becomes 41.
    const size_t want = static_cast<size_t>(idx) + 1 + kSpareSlots;
    if (list.size() < want) list.resize(want);
    idx_len = idx + 1;
  }
  auto& slot = list[static_cast<size_t>(idx)];
  const int32_t need = len + 16;
  // A slot is reused while its allocation suffices. A 100-byte block gets alloc_size 116; a later
  // 90-byte one needs 106 and overwrites it in place, while 101 bytes need 117 and a new Block,
  // which ends the life of addresses given out by getIdxBlockData.
  if (!slot || slot->alloc_size < need) {
    auto b = std::make_unique<Block>();
    b->alloc_size = static_cast<uint16_t>(need);
    b->data = std::make_unique<uint8_t[]>(static_cast<size_t>(need - 8));
    // The count of stores at this index carries over to the larger block; being 8 bits wide, it
    // wraps after 255.
    if (slot) b->counter = slot->counter;
    slot = std::move(b);
  }
  slot->valid = 1;
  ++slot->counter;
  slot->index = static_cast<uint16_t>(idx);
  slot->data_len = static_cast<uint16_t>(len);
  std::memcpy(slot->data.get(), data, static_cast<size_t>(len));
  f_last_add_idx = std::max(f_last_add_idx, idx);
  if (idx == 0) f_last_ok_idx = 0;
  if (idx == f_last_ok_idx + 1) f_last_ok_idx = idx;
  return *this;
}

// Without freeIt the allocation and its counter stay for the next add_block; with it both are
// lost. Either way the index then counts as missing.
TYQ_IDX_Block_MEM& TYQ_IDX_Block_MEM::del_block(int32_t idx, bool freeIt) {
  LockGuard g(lock);
  if (idx < 0 || idx >= idx_len) return *this;
  auto& slot = list[static_cast<size_t>(idx)];
  if (!slot) return *this;
  if (freeIt) {
    slot.reset();
  } else {
    slot->valid = 0;
  }
  return *this;
}

TYQ_IDX_Block_MEM& TYQ_IDX_Block_MEM::del_block_Range(int32_t idxFrom, int32_t IdxTo, bool freeIt) {
  LockGuard g(lock);
  const int32_t from = std::max(idxFrom, 0);
  // Clipping to the used range makes an oversized or reversed range harmless; del_block takes the
  // lock again on each pass.
  const int32_t to = std::min(IdxTo, idx_len - 1);
  for (int32_t i = from; i <= to; ++i) del_block(i, freeIt);
  return *this;
}

int32_t TYQ_IDX_Block_MEM::getIdxBlockData(int32_t idx, const uint8_t*& data, int32_t& len) {
  LockGuard g(lock);
  data = nullptr;
  len = 0;
  const Block* b = valid_block(idx);
  if (!b) return 0;
  data = b->data.get();
  len = b->data_len;
  return len;
}

ByteString TYQ_IDX_Block_MEM::getIdxBlockDataAsString(int32_t idx) {
  LockGuard g(lock);
  const Block* b = valid_block(idx);
  if (!b) return ByteString();
  return ByteString(b->data.get(), b->data_len);
}

int32_t TYQ_IDX_Block_MEM::copyIdxBlock(int32_t idx, void* dest, int32_t len) {
  if (!dest || len <= 0) return 0;
  LockGuard g(lock);
  const Block* b = valid_block(idx);
  if (!b) return 0;
  const int32_t n = std::min<int32_t>(b->data_len, len);
  std::memcpy(dest, b->data.get(), static_cast<size_t>(n));
  return n;
}

// Gaps leave no mark in the output: blocks 0 and 2 are written back to back when 1 is missing.
int32_t TYQ_IDX_Block_MEM::copyDataTo(int32_t from_idx, TStream& dest) {
  LockGuard g(lock);
  int32_t total = 0;
  for (int32_t i = std::max(from_idx, 0); i < idx_len; ++i) {
    if (const Block* b = valid_block(i)) {
      const int32_t w = dest.Write(b->data.get(), b->data_len);
      if (w > 0) total += w;
    }
  }
  return total;
}

int32_t TYQ_IDX_Block_MEM::copyDataTo(int32_t from_idx, void* dest, int32_t len) {
  if (!dest || len <= 0) return 0;
  LockGuard g(lock);
  auto* d = static_cast<uint8_t*>(dest);
  int32_t total = 0;
  for (int32_t i = std::max(from_idx, 0); i < idx_len && total < len; ++i) {
    if (const Block* b = valid_block(i)) {
      // The last block is cut to the room left: two 100-byte blocks into len 150 copy 100 and then
      // 50.
      const int32_t n = std::min<int32_t>(b->data_len, len - total);
      std::memcpy(d + total, b->data.get(), static_cast<size_t>(n));
      total += n;
    }
  }
  return total;
}

int32_t TYQ_IDX_Block_MEM::data_count() {
  LockGuard g(lock);
  int32_t n = 0;
  for (int32_t i = 0; i < idx_len; ++i) n += valid_block(i) ? 1 : 0;
  return n;
}

int32_t TYQ_IDX_Block_MEM::data_len_sum(int32_t* err) {
  LockGuard g(lock);
  int32_t sum = 0, empty = 0;
  for (int32_t i = 0; i < idx_len; ++i) {
    if (const Block* b = valid_block(i)) {
      sum += b->data_len;
    } else {
      ++empty;
    }
  }
  // With idx_len 5, an announced 7 adds 2 but an announced 8 adds nothing; check_data_ok counts
  // the whole distance.
  if (Fmax_block_count == idx_len + 1) empty += 1;
  if (Fmax_block_count == idx_len + 2) empty += 2;
  if (err) *err = empty;
  return sum;
}

bool TYQ_IDX_Block_MEM::check_data_ok(int32_t* err_count) {
  LockGuard g(lock);
  const int32_t end = blank_end();
  int32_t missing = 0;
  for (int32_t i = scan_last_ok() + 1; i < end; ++i) {
    if (valid_block(i)) continue;
    ++missing;
    // Without a counter to fill, the first gap settles the answer. An empty store with no
    // announced count passes.
    if (!err_count) break;
  }
  if (err_count) *err_count = missing;
  return missing == 0;
}

// With blocks 0, 1 and 3 and an announced count of 6, the complete run ends at 1 and the result is
// 2, 4, 5; a max of 2 stops after 2 and 4.
std::vector<uint16_t> TYQ_IDX_Block_MEM::get_blank_idxs(int32_t max, int32_t* last_ok_idx) {
  LockGuard g(lock);
  const int32_t ok = scan_last_ok();
  if (last_ok_idx) *last_ok_idx = ok;
  std::vector<uint16_t> out;
  const int32_t end = blank_end();
  for (int32_t i = ok + 1; i < end; ++i) {
    if (max > 0 && static_cast<int32_t>(out.size()) >= max) break;
    if (!valid_block(i)) out.push_back(static_cast<uint16_t>(i));
  }
  return out;
}

TYQ_IDX_Block_MEM& TYQ_IDX_Block_MEM::reset() {
  LockGuard g(lock);
  // Blocks stay allocated for reuse. Their valid flags must be cleared because a later add_block
  // at a high index raises idx_len over these slots again, and old data would reappear.
  for (auto& b : list) {
    if (b) b->valid = 0;
  }
  idx_len = 0;
  Fmax_block_count = 0;
  f_last_add_idx = -1;
  f_last_ok_idx = -1;
  return *this;
}

}  // namespace qelt
