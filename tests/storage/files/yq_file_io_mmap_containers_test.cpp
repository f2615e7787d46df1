#include <gtest/gtest.h>

#include <limits>

#include <string>

#include "storage/files/yq_file_io_mmap.h"
#include "support/temp_tree.h"
#include "support/test_clock.h"

namespace qelt {
namespace yq_file_io_mmap_containers_test {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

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
  EXPECT_EQ(v.count(), 10);
  // Past the file's end: the file grows by 8,192 bytes.
  ASSERT_TRUE(v.SetBit((0x4000 - 300) * 8 + 3, true));
  EXPECT_EQ(v.get_item((0x4000 - 300) * 8 + 3), 1);
  EXPECT_EQ(read_file(path)->size(), 0x4000u + 8192u);
}

TEST(BitVectorMap, JsonBarsAndRefusedHeads) {
  TempDir dir;
  TYQ_BIT_Vector_Map v(dir / "j", 0, 256);
  for (int i = 0; i < 24; ++i) v.SetBit(i, true);  // 0xFF 0xFF 0xFF is "////" in Base64
  EXPECT_EQ(v.asJson(0, -1), "{\"count\":24,\"data\":\"||||\"}");
  EXPECT_EQ(v.asJson(1, 2), "{\"count\":24,\"data\":\"|w==\"}");
  v.reset();
  EXPECT_EQ(v.count(), 0);
  EXPECT_EQ(v.get_item(0), -1);

  std::string good(0x4000, '\0');
  good.replace(0, 4, std::string("\x55\xBB\xAA\x99", 4));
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
  EXPECT_EQ(r.time_span_sec(), 1);
  EXPECT_EQ(r.unit_size(), 24);
  EXPECT_EQ(r.max_unit_count(), 1024);
  const int64_t t0 = 1700000000000;
  EXPECT_EQ(r.add_data_default_format(t0, 1, 2, 3), 0);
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
  EXPECT_EQ(r.last_block_asJson().find("\"idx\":1}"), r.last_block_asJson().size() - 8);
  std::string all = r.asJson();
  EXPECT_EQ(all.find("\"idx\":2}"), all.find('}') - 7);
}

TEST(RingFileBuf, SlotNumberFromTheFileMustBeASlot) {
  TempDir dir;
  std::string head(128 + 1024 * 24, '\0');
  head.replace(16, 4, std::string("\xFF\xFF\x00\x00", 4));
  head.replace(20, 4, std::string("\x05\x00\x00\x00", 4));
  write_file(dir / "r", head);
  TYQ_Ring_File_Buf r(dir / "r", 1, 24, 1024, "qelt_ring_test_lock");
  ASSERT_TRUE(r.valid());
  EXPECT_EQ(r.add_data(5000, "0123456789ABCDEF"), 1);
  r.on_data_to_json = [](const std::string& unit) { return "\"" + unit.substr(12, 3) + "\""; };
  EXPECT_EQ(r.asJson(), "[\"CDE\"]");  // the unit's first 12 bytes are its head
}

int vm_cmp(const uint8_t* a, const uint8_t* b) { return static_cast<int>(le32_at(std::string(reinterpret_cast<const char*>(a), 4), 0)) - static_cast<int>(le32_at(std::string(reinterpret_cast<const char*>(b), 4), 0)); }

std::string vm_rec(uint32_t v) {
  std::string r(8, '\0');
  for (int i = 0; i < 4; ++i) r[i] = static_cast<char>(v >> (8 * i));
  r[7] = 'r';
  return r;
}

uint32_t vm_val(const TBytes& b) { return b.size() < 4 ? 0xFFFFFFFF : b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24; }

TEST(VectorMap, RecordsInTheFileAndTheirOperations) {
  TempDir dir;
  std::string path = dir / "vec";
  {
    auto m = TYQ_FileMap::OpenWrite(path, 0);
    ASSERT_TRUE(m);
    auto v = m->createVectorFromMap(100, 8);
    ASSERT_TRUE(v->valid());
    EXPECT_EQ(v->max_count(), 1);
    const uint32_t vals[] = {50, 10, 40, 30, 20};
    for (uint32_t x : vals) ASSERT_GE(v->Add(vm_rec(x).data()), 0);
    EXPECT_EQ(v->count(), 5);
    EXPECT_GE(v->max_count(), 5);  // grown by min(65,536, 8 x 2,048) bytes
    EXPECT_EQ(m->FileSize(), 100 + 16 + 16 + 16384);
    ASSERT_TRUE(v->Delete(1));  // shifts the rest down: 50 40 30 20
    EXPECT_EQ(vm_val(v->get_item(1)), 40u);
    v->bucketMode = true;
    ASSERT_TRUE(v->Delete(0));  // the last fills the hole: 20 40 30
    EXPECT_EQ(vm_val(v->get_item(0)), 20u);
    EXPECT_EQ(v->count(), 3);
    EXPECT_TRUE(v->get_item(3).empty());
    v->Sort(vm_cmp);
    EXPECT_EQ(vm_val(v->get_item(0)), 20u);
    EXPECT_EQ(vm_val(v->get_item(2)), 40u);
    EXPECT_EQ(v->IndexOf(vm_rec(30).data(), vm_cmp), 1);
    EXPECT_EQ(v->IndexOf(vm_rec(35).data(), vm_cmp), -1);
    EXPECT_FALSE(v->DeleteRange(2, 2));
  }
  auto f = read_file(path);
  ASSERT_TRUE(f);
  EXPECT_EQ(le32_at(*f, 100), 3u);
  EXPECT_EQ(le32_at(*f, 104), 8u);
  EXPECT_EQ(f->substr(116, 24), vm_rec(20) + vm_rec(30) + vm_rec(40));

  auto m = TYQ_FileMap::OpenWrite(path, 0);
  TYQ_Vector_Map_fixed_len fixed(m.get(), 100, 8, 4);
  ASSERT_TRUE(fixed.valid());
  EXPECT_EQ(fixed.Add(vm_rec(1).data()), 3);
  EXPECT_EQ(fixed.Add(vm_rec(2).data()), -1);
  fixed.Clear();
  EXPECT_EQ(fixed.count(), 0);
}

TEST(VectorMap, HeadsThatDoNotFitAreRefused) {
  TempDir dir;
  std::string head(200, '\0');
  auto put = [&](size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) head[at + i] = static_cast<char>(v >> (8 * i)); };
  put(0, 2);
  put(4, 8);
  write_file(dir / "h", head);
  auto m = TYQ_FileMap::OpenWrite(dir / "h", 0);
  struct Case {
    const char* what;
    int64_t rec;
    uint32_t stored_count;
  } cases[] = {{"record size 0", 0, 2}, {"size differs from the file's", 16, 2}, {"count past the file", 8, 23}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t cnt[4] = {static_cast<uint8_t>(c.stored_count), 0, 0, 0};
    m->SetPosition(0);
    m->WriteData(cnt, 4);
    TYQ_Vector_Map v(m.get(), 0, c.rec);
    EXPECT_FALSE(v.valid());
    EXPECT_EQ(v.Add(vm_rec(1).data()), -1);
    EXPECT_TRUE(v.get_item(0).empty());
  }
  uint8_t ok[4] = {22, 0, 0, 0};  // (200 - 16) / 8 - 1 = 22 records fit
  m->SetPosition(0);
  m->WriteData(ok, 4);
  EXPECT_TRUE(TYQ_Vector_Map(m.get(), 0, 8).valid());
}

TEST(VariableMap, AppendsLengthAndBytes) {
  TempDir dir;
  std::string path = dir / "var";
  {
    auto m = TYQ_FileMap::OpenWrite(path, 0);
    TYQ_Variable_Map v(m.get(), 4);
    ASSERT_TRUE(v.valid());
    EXPECT_EQ(v.Add("abc", 3), 0);
    EXPECT_EQ(v.Add("hello", 5), 1);
    EXPECT_EQ(v.count(), 2);
    EXPECT_EQ(v.used(), 24);
    EXPECT_EQ(v.get_item(0), 0);
  }
  auto f = read_file(path);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->substr(4, 12), std::string("\x02\0\0\0\x18\0\0\0\0\0\0\0", 12));
  EXPECT_EQ(f->substr(16), std::string("\x03\0\0\0\0\0\0\0abc\x05\0\0\0\0\0\0\0hello", 24));
  // Used bytes that run past the file are refused.
  std::string bad = *f;
  bad[8] = 100;
  write_file(path, bad);
  auto m = TYQ_FileMap::OpenWrite(path, 0);
  TYQ_Variable_Map v(m.get(), 4);
  EXPECT_FALSE(v.valid());
  EXPECT_EQ(v.Add("x", 1), -1);
}


uint64_t le64_at(const std::string& s, size_t off) {
  return (static_cast<uint64_t>(le32_at(s, off + 4)) << 32) | le32_at(s, off);
}

TEST(ShareMemMap, BlocksListedReusedWhenExpiredAndReadBack) {
  TempDir dir;
  std::string path = dir / "blocks";
  testing::ManualClock clock(1'000'000);
  const int64_t base = TYQ_Share_MEM_Map_base::kDataStart;
  int64_t a, b, c;
  {
    TYQ_Share_MEM_Map_base m(path, "rw", 0x200000);
    ASSERT_TRUE(m.valid());
    a = m.MoveDataTo("hello", 5, 0);         // never expires
    b = m.get_mem_buf(1000, 500);            // expires at 1,000,500
    ASSERT_EQ(a, base + 12);                 // the smallest block is 256 bytes
    ASSERT_EQ(b, base + 256 + 12);
    EXPECT_EQ(m.block_expiry(b), 1'000'500);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(m.MemBufOffsetToPtr(a)), 5), "hello");
    // Not yet expired: a new block at the end; once expired the first fitting one returns.
    c = m.get_mem_buf(900, 0);
    EXPECT_EQ(c, base + 256 + 1012 + 12);
    clock.advance(501);
    EXPECT_EQ(m.get_mem_buf(200, 0), b);     // the never-expiring 256-byte block is kept
    EXPECT_EQ(m.block_size(b), 200);
    EXPECT_EQ(m.block_count(), 3);
    EXPECT_EQ(m.get_mem_buf(0x200000, 0), -1);  // no room left in the file
    EXPECT_EQ(m.MemBufOffsetToPtr(100), nullptr);
    // Offsets read from outside may be anything, the lowest values included.
    EXPECT_EQ(m.MemBufOffsetToPtr(std::numeric_limits<int64_t>::min()), nullptr);
    EXPECT_EQ(m.block_size(std::numeric_limits<int64_t>::min() + 5), -1);
  }
  auto f = read_file(path);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->size(), 0x200000u);
  EXPECT_EQ(le64_at(*f, 16), static_cast<uint64_t>(base + 256 + 1012 + 912));
  EXPECT_EQ(le32_at(*f, 128), 3u);                        // list count
  EXPECT_EQ(le32_at(*f, 128 + 16 + 12), 1012u);           // second entry: capacity, offset
  EXPECT_EQ(le64_at(*f, 128 + 16 + 16), static_cast<uint64_t>(base + 256));
  EXPECT_EQ(le32_at(*f, base), 5u);
  EXPECT_EQ(f->substr(base + 12, 5), "hello");
  TYQ_Share_MEM_Map_base r(path, "r", 0);
  ASSERT_TRUE(r.valid());
  EXPECT_EQ(r.get_mem_buf(10, 0), -1);  // read-only
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.MemBufOffsetToPtr(a)), 5), "hello");
}

TEST(ShareMemMap, ListEntriesAndHeadsFromTheFileMustFit) {
  TempDir dir;
  std::string path = dir / "bad";
  const int64_t base = TYQ_Share_MEM_Map_base::kDataStart;
  {
    TYQ_Share_MEM_Map_base m(path, "rw", base + 4096);
    ASSERT_TRUE(m.valid());
    ASSERT_GE(m.MoveDataTo("x", 1, 0), 0);
  }
  std::string f = *read_file(path);
  // An entry claiming a free 4 KiB block past the used space that would reach past the
  // file's end, and a head claiming 1 GiB.
  auto put = [&](size_t off, uint64_t v, int w) {
    for (int i = 0; i < w; ++i) f[off + i] = static_cast<char>(v >> (8 * i));
  };
  put(128, 2, 4);
  put(128 + 16 + 12, 4096, 4);
  put(128 + 16 + 16, static_cast<uint64_t>(base + 1024), 8);
  put(base + 1024 + 4, ~0ULL, 8);
  put(base, 1u << 30, 4);
  write_file(path, f);
  TYQ_Share_MEM_Map_base m(path, "rw", 0);
  ASSERT_TRUE(m.valid());
  EXPECT_EQ(m.MemBufOffsetToPtr(base + 12), nullptr);
  EXPECT_EQ(m.block_size(base + 12), -1);
  EXPECT_EQ(m.get_mem_buf(100, 0), base + 256 + 12);  // a new block, not the bogus one
  EXPECT_EQ(TYQ_Share_MEM_Map_base(dir / "none", "r", 0).valid(), false);
  EXPECT_EQ(TYQ_Share_MEM_Map_base(path, "x", 0).valid(), false);
}

}  // namespace yq_file_io_mmap_containers_test
}  // namespace qelt
