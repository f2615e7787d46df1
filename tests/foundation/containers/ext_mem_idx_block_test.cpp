/*
 * Checks a store of data blocks addressed by index: how far the unbroken run from index 0 reaches,
 * which indexes are missing, and how blocks are replaced, deleted, read and refused. The tests
 * fill a small store, mostly through add, and compare its counters and bytes with values worked
 * out by hand. Blocks may arrive in any order, since the index alone decides their place.
 */
#include "foundation/containers/ext_mem_idx_block.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/containers/ext_mem_fifo.h"

namespace qelt {
namespace ext_mem_idx_block_test {

void add(TYQ_IDX_Block_MEM& m, int32_t idx, const std::string& d) {
  m.add_block(idx, d.data(), static_cast<int32_t>(d.size()));
}

TEST(IdxBlockMem, GapsAndTheCompleteRun) {
  TYQ_IDX_Block_MEM m;
  add(m, 0, "aa");
  add(m, 1, "bbb");
  add(m, 3, "d");
  add(m, 5, "ffff");
  EXPECT_EQ(m.last_ok_idx(), 1);
  EXPECT_EQ(m.last_add_idx(), 5);
  EXPECT_EQ(m.data_count(), 4);
  int32_t err = -1;
  // The sum covers the blocks present, 2 + 3 + 1 + 4 bytes; the gaps are counted apart, in err.
  EXPECT_EQ(m.data_len_sum(&err), 10);
  EXPECT_EQ(err, 2);  // slots 2 and 4
  int32_t missing = 0;
  EXPECT_FALSE(m.check_data_ok(&missing));
  EXPECT_EQ(missing, 2);
  int32_t ok = 0;
  EXPECT_EQ(m.get_blank_idxs(0, &ok), (std::vector<uint16_t>{2, 4}));
  EXPECT_EQ(ok, 1);
  // A limit of 1 stops the list after the first gap, while 0 above means no limit.
  EXPECT_EQ(m.get_blank_idxs(1), (std::vector<uint16_t>{2}));

  // Announced blocks beyond the highest index are missing too.
  m.set_max_block_count(8);
  // With 8 blocks announced the indexes run from 0 to 7, so 6 and 7 join the gaps.
  EXPECT_EQ(m.get_blank_idxs(0), (std::vector<uint16_t>{2, 4, 6, 7}));
  m.set_max_block_count(7);
  m.data_len_sum(&err);
  EXPECT_EQ(err, 2 + 1);

  add(m, 2, "cc");
  add(m, 4, "ee");
  add(m, 6, "g");
  EXPECT_EQ(m.last_ok_idx(), 6);
  EXPECT_TRUE(m.check_data_ok());

  // A block removed inside the run shortens it.
  m.del_block(2, false);
  EXPECT_EQ(m.last_ok_idx(), 1);
  EXPECT_EQ(m.getIdxBlockDataAsString(2).str(), "");
  m.del_block_Range(0, 100, true);
  EXPECT_EQ(m.last_ok_idx(), -1);
  EXPECT_EQ(m.data_count(), 0);
}

TEST(IdxBlockMem, ReadsAndCopies) {
  TYQ_IDX_Block_MEM m;
  add(m, 2, "cc");
  add(m, 0, "a");
  add(m, 1, "bbbbbbbbbbbbbbbbbbbbbbbbb");
  add(m, 1, "B");  // reuses the larger block
  const uint8_t* p = nullptr;
  int32_t len = 0;
  EXPECT_EQ(m.getIdxBlockData(1, p, len), 1);
  // The length must be that of the replacement, not of the longer text stored first.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), len), "B");
  EXPECT_EQ(m.getIdxBlockData(9, p, len), 0);
  char out[8] = {};
  EXPECT_EQ(m.copyIdxBlock(2, out, 1), 1);
  EXPECT_EQ(out[0], 'c');

  Tfifo_Mem_stream s;
  // A negative start behaves like 0, so all three blocks are joined in index order.
  EXPECT_EQ(m.copyDataTo(-3, s), 4);
  EXPECT_EQ(s.asString().str(), "aBcc");
  // The byte limit may fall inside a block: "B" fits whole, then one byte of "cc".
  EXPECT_EQ(m.copyDataTo(1, out, 2), 2);
  EXPECT_EQ(std::string(out, 2), "Bc");

  m.reset();
  EXPECT_EQ(m.data_count(), 0);
  EXPECT_EQ(m.last_add_idx(), -1);
  EXPECT_EQ(m.last_ok_idx(), -1);
  EXPECT_EQ(m.max_block_count(), 0);
}

// The head's 16-bit fields cannot hold these: refused instead of wrapped.
TEST(IdxBlockMem, RefusesWhatTheHeadCannotHold) {
  TYQ_IDX_Block_MEM m;
  std::string big(TYQ_IDX_Block_MEM::kMaxBlockData + 1, 'x');
  m.add_block(0, big.data(), static_cast<int32_t>(big.size()));
  m.add_block(65536, "x", 1);
  m.add_block(-1, "x", 1);
  m.add_block(0, nullptr, 1);
  m.add_block(0, "x", 0);
  EXPECT_EQ(m.data_count(), 0);
  big.pop_back();
  // Both limits are met exactly here: the highest 16-bit index and, after pop_back, the largest
  // allowed block.
  m.add_block(65535, big.data(), static_cast<int32_t>(big.size()));
  EXPECT_EQ(m.getIdxBlockDataAsString(65535).size(), big.size());
}

}  // namespace
}  // namespace qelt
