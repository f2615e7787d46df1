// A store of numbered data blocks with gap tracking, for a sender or receiver that gets
// blocks out of order and needs to know which are still missing.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/containers/ext_mem_fifo.h"
#include "foundation/containers/stream.h"
#include "foundation/threads/rlock.h"

namespace qelt {

// The owner's parameter record.
using TParam = TFifo_Params;

class TYQ_IDX_Block_MEM {
 public:
  // The block head keeps the allocation size (data + 16), the index and the data length in
  // 16-bit fields; larger blocks and indexes are refused rather than wrapped.
  static constexpr int32_t kMaxBlockData = 65535 - 16;
  static constexpr int32_t kMaxIndex = 65535;

  TYQ_IDX_Block_MEM();
  TYQ_IDX_Block_MEM(const TYQ_IDX_Block_MEM&) = delete;
  TYQ_IDX_Block_MEM& operator=(const TYQ_IDX_Block_MEM&) = delete;

  int32_t max_block_count() const;
  void set_max_block_count(int32_t v);
  int32_t last_add_idx() const;
  // The end of the run of present blocks from index 0; -1 when block 0 is missing.
  int32_t last_ok_idx();

  void xlock() { lock.lock(); }
  void xunlock() { lock.unlock(); }

  // Stores a copy of the data at idx. Nothing for null data, len <= 0, a negative index,
  // an index above kMaxIndex or more than kMaxBlockData bytes.
  TYQ_IDX_Block_MEM& add_block(int32_t idx, const void* data, int32_t len);
  TYQ_IDX_Block_MEM& del_block(int32_t idx, bool freeIt);
  TYQ_IDX_Block_MEM& del_block_Range(int32_t idxFrom, int32_t IdxTo, bool freeIt);
  // The block's data in place and its length (the result); 0 when the index has no valid
  // block. The address stays valid while the caller holds xlock and changes nothing.
  int32_t getIdxBlockData(int32_t idx, const uint8_t*& data, int32_t& len);
  ByteString getIdxBlockDataAsString(int32_t idx);
  int32_t copyIdxBlock(int32_t idx, void* dest, int32_t len);
  // Writes every valid block from from_idx on, in index order; returns the total.
  int32_t copyDataTo(int32_t from_idx, TStream& dest);
  int32_t copyDataTo(int32_t from_idx, void* dest, int32_t len);
  int32_t data_count();
  // Total data length of the valid blocks; err counts the empty slots below idx_len, plus
  // 1 or 2 when the announced count is one or two beyond it.
  int32_t data_len_sum(int32_t* err = nullptr);
  // True when no block is missing after the complete run from 0, counting announced blocks
  // beyond the highest index as missing. With err_count every missing one is counted.
  bool check_data_ok(int32_t* err_count = nullptr);
  // The missing indexes after the complete run from 0, ascending, at most max (when > 0),
  // announced ones beyond the highest index included.
  std::vector<uint16_t> get_blank_idxs(int32_t max, int32_t* last_ok_idx = nullptr);
  TYQ_IDX_Block_MEM& reset();

  TParam userData;

 private:
  struct Block {
    uint8_t valid = 0;
    uint8_t counter = 0;
    uint16_t alloc_size = 0;  // data length + 16 when made
    uint16_t index = 0;
    uint16_t data_len = 0;
    std::unique_ptr<uint8_t[]> data;  // alloc_size - 8 bytes
  };
  const Block* valid_block(int32_t idx) const;  // lock held
  int32_t scan_last_ok();                        // lock held
  int32_t blank_end() const;                     // lock held: one past the last index to check

  mutable RecursiveLock lock;
  int32_t Fmax_block_count = 0;
  int32_t f_last_add_idx = 0;
  int32_t f_last_ok_idx = 0;
  std::vector<std::unique_ptr<Block>> list;
  int32_t idx_len = 0;
};

}  // namespace qelt
