/*
 * Checks two file-backed containers, a bit vector and a ring of timed units, through their return
 * values and through the bytes they leave on disk. Some steps write through an object and then
 * decode header fields from the file itself. Others craft a file with a damaged header first and
 * open a container over it. Each test keeps its files in its own temporary directory.
 */
#include <gtest/gtest.h>

#include <string>

#include "storage/yq_file_io_mmap.h"
#include "support/temp_tree.h"

namespace qelt {
namespace yq_file_io_mmap_containers_test {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Builds the value from the highest byte down, so 0A 00 00 00 gives 10. The cast stops a char of
// 0x80 or more from sign-extending into the upper bits. The caller must make sure that off + 4
// bytes exist.
uint32_t le32_at(const std::string& s, size_t off) {
  uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<uint8_t>(s[off + k]);
  return v;
}

TEST(BitVectorMap, NewFileBitNineAndGrowth) {
  TempDir dir;
  std::string path = dir / "bits";
  {
    TYQ_BIT_Vector_Map v(path, 0, 300);
    ASSERT_TRUE(v.valid());
    EXPECT_EQ(v.HeaderLen(), 236);
    ASSERT_TRUE(v.SetBit(9, true));
    // The count is the highest bit ever set plus one: bit 8 now reads 0, while bit 10 lies outside
    // and reads -1.
    EXPECT_EQ(v.count(), 10);
    EXPECT_EQ(v.get_item(9), 1);
    EXPECT_EQ(v.get_item(8), 0);
    EXPECT_EQ(v.get_item(10), -1);
    v.setHeader("user head");
  }
  auto f = read_file(path);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->size(), 0x4000u);
  EXPECT_EQ(f->substr(0, 4), std::string("\x55\xBB\xAA\x99", 4));
  EXPECT_EQ(le32_at(*f, 4), 10u);
  EXPECT_EQ(static_cast<uint8_t>((*f)[301]), 0x02);  // bit 1 of the second data byte
  EXPECT_EQ(f->substr(16, 9), "user head");
  TYQ_BIT_Vector_Map v(path, 0, 300);
  ASSERT_TRUE(v.valid());
  ASSERT_TRUE(v.SetBit(9, false));
  EXPECT_EQ(v.get_item(9), 0);
  // Clearing the last bit does not shrink the count.
  EXPECT_EQ(v.count(), 10);
  // Past the file's end: the file grows by 8,192 bytes.
  ASSERT_TRUE(v.SetBit((0x4000 - 300) * 8 + 3, true));
  // Data starts at byte 300, so the file holds 16,084 data bytes; this index is bit 3 of the first
  // byte beyond them.
  EXPECT_EQ(v.get_item((0x4000 - 300) * 8 + 3), 1);
  EXPECT_EQ(read_file(path)->size(), 0x4000u + 8192u);
}

TEST(BitVectorMap, JsonBarsAndRefusedHeads) {
  TempDir dir;
  TYQ_BIT_Vector_Map v(dir / "j", 0, 256);
  for (int i = 0; i < 24; ++i) v.SetBit(i, true);  // 0xFF 0xFF 0xFF is "////" in Base64
  EXPECT_EQ(v.asJson(0, -1), "{\"count\":24,\"data\":\"||||\"}");
  // One 0xFF byte is "/w==" in Base64, with the slash again turned into a bar; two bytes would
  // give "//8=".
  EXPECT_EQ(v.asJson(1, 2), "{\"count\":24,\"data\":\"|w==\"}");
  v.reset();
  EXPECT_EQ(v.count(), 0);
  EXPECT_EQ(v.get_item(0), -1);

  std::string good(0x4000, '\0');
  good.replace(0, 4, std::string("\x55\xBB\xAA\x99", 4));
  // The second case stores 0x1F801 = 129,025 bits, one more than the (16,384 - 256) * 8 = 129,024
  // that fit.
  struct Case {
    const char* name;
    size_t at;
    std::string bytes;
  } cases[] = {{"magic", 0, std::string("\x00\xBB\xAA\x99", 4)},
               {"bit count past the file", 4, std::string("\x01\xF8\x01\x00", 4)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = good;
    bad.replace(c.at, c.bytes.size(), c.bytes);
    write_file(dir / "bad", bad);
    TYQ_BIT_Vector_Map b(dir / "bad", 0, 256);
    EXPECT_FALSE(b.valid());
    EXPECT_FALSE(b.SetBit(1, true));
    EXPECT_EQ(b.get_item(0), -1);
  }
}

TEST(RingFileBuf, ClampsSlotsAndTheSpanRule) {
  TempDir dir;
  std::string path = dir / "ring";
  TYQ_Ring_File_Buf r(path, 0, 1, 5, "");
  ASSERT_TRUE(r.valid());
  // The requested 0, 1 and 5 are raised to a span of 1 second, units of 24 bytes and 1,024 slots.
  EXPECT_EQ(r.time_span_sec(), 1);
  EXPECT_EQ(r.unit_size(), 24);
  EXPECT_EQ(r.max_unit_count(), 1024);
  const int64_t t0 = 1700000000000;
  EXPECT_EQ(r.add_data_default_format(t0, 1, 2, 3), 0);
  // With a span of 1 second, a unit 989 ms after the last is refused and one at 990 ms is
  // accepted.
  EXPECT_EQ(r.add_data_default_format(t0 + 989, 4, 5, 6), -1);
  EXPECT_EQ(r.add_data_default_format(t0 + 990, 7, 8, 9), 1);
  auto f = read_file(path);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->size(), 128u + 1024u * 24u);
  EXPECT_EQ(le32_at(*f, 4), (t0 + 990) / 1000);
  EXPECT_EQ(le32_at(*f, 8), static_cast<uint32_t>(t0 + 990));
  EXPECT_EQ(le32_at(*f, 12), static_cast<uint32_t>((t0 + 990) >> 32));
  EXPECT_EQ(le32_at(*f, 16), 1u);
  EXPECT_EQ(le32_at(*f, 20), 2u);
  const size_t s1 = 128 + 24;
  EXPECT_EQ(le32_at(*f, s1), (t0 + 990) / 1000);
  EXPECT_EQ(le32_at(*f, s1 + 4), 1u);
  EXPECT_EQ(le32_at(*f, s1 + 8), 0x6ABB0098u);
  EXPECT_EQ(le32_at(*f, s1 + 12), 7u);
  EXPECT_EQ(le32_at(*f, s1 + 20), 9u);
  std::string sec0 = std::to_string(t0 / 1000), sec1 = std::to_string((t0 + 990) / 1000);
  EXPECT_EQ(r.asJson(), "[{\"time\":" + sec0 + ",\"k1\":1,\"k2\":2,\"val\":3,\"idx\":0},{\"time\":" + sec1 +
                            ",\"k1\":7,\"k2\":8,\"val\":9,\"idx\":1}]");
  EXPECT_EQ(r.last_block_asJson(), "{\"time\":" + sec1 + ",\"k1\":7,\"k2\":8,\"val\":9,\"idx\":1}");
  // The ring wraps: after 1,024 more inserts the oldest listed is slot 2.
  for (int i = 0; i < 1024; ++i) ASSERT_GE(r.add_data_default_format(t0 + 2000 + i * 1000LL, i, 0, 0), 0);
  // The loop starts at slot 2, so i = 1022 and 1023 land in slots 0 and 1. The match must be the
  // last 8 characters of the text.
  EXPECT_EQ(r.last_block_asJson().find("\"idx\":1}"), r.last_block_asJson().size() - 8);
  std::string all = r.asJson();
  EXPECT_EQ(all.find("\"idx\":2}"), all.find('}') - 7);
}

TEST(RingFileBuf, SlotNumberFromTheFileMustBeASlot) {
  TempDir dir;
  std::string head(128 + 1024 * 24, '\0');
  // Slot number 65,535 is beyond the last slot, 1,023; the insert below must land in slot 1, not
  // follow on from it.
  head.replace(16, 4, std::string("\xFF\xFF\x00\x00", 4));
  head.replace(20, 4, std::string("\x05\x00\x00\x00", 4));
  write_file(dir / "r", head);
  TYQ_Ring_File_Buf r(dir / "r", 1, 24, 1024, "qelt_ring_test_lock");
  ASSERT_TRUE(r.valid());
  EXPECT_EQ(r.add_data(5000, "0123456789ABCDEF"), 1);
  // Data passed to add_data lines up with the start of the unit, head included, so offset 12 holds
  // "C" and not "0".
  r.on_data_to_json = [](const std::string& unit) { return "\"" + unit.substr(12, 3) + "\""; };
  EXPECT_EQ(r.asJson(), "[\"CDE\"]");  // the unit's first 12 bytes are its head
}

}  // namespace yq_file_io_mmap_containers_test
}  // namespace qelt
