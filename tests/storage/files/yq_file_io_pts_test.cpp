/*
 * Checks a file of time-stamped records together with the key index kept beside it. Records go in
 * through Put and finish_File, then the raw bytes are decoded by a small helper here, so an error
 * shared by the writer and the reader cannot hide. After that the reader is tried by time range,
 * by position and on damaged input. The index class is also tested alone, on lookups and partial
 * files.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/files/yq_file_io.h"
#include "support/temp_tree.h"

namespace qelt {
namespace yq_file_io_pts_test {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Works from the highest byte down, so the bytes 22 88 99 0F give 0x0F998822. The cast to uint8_t
// keeps a byte above 0x7F from being sign-extended over the others. Width may be at most 8.
uint64_t pts_le_at(const std::string& s, size_t at, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
  return v;
}

// The packet points into this function's own copy of the text, so that pointer is good only until
// Put returns. With to_pos left at -1 the tests expect the record at the end of the data.
int64_t put_text(TYQ_PTS_DB_File& f, int64_t pts, std::string text, int64_t to_pos = -1) {
  TZV_Data_packet p;
  p.PTS_IDX = pts;
  p.Data = reinterpret_cast<uint8_t*>(text.data());
  p.Data_len = static_cast<uint32_t>(text.size());
  return f.Put(p, to_pos);
}

TEST(PtsDbFile, RecordsIndexAndSelectByTime) {
  TempDir dir;
  std::string name = dir / "cam.d/rec.pts";  // a dot in a folder name is no extension
  write_file(dir / "cam.d/keep", "");
  {
    auto f = TYQ_PTS_DB_File::OpenWrite(name);
    // Put returns where the record starts. The head takes 8192 bytes, and a record takes 20 plus
    // its data: mark 4, stamp 8, length 4, and its own start 4 at the tail. "one" therefore takes
    // 23 and "two!" 24.
    EXPECT_EQ(put_text(*f, 1000, "one"), 8192);
    EXPECT_EQ(put_text(*f, 2000, "two!"), 8192 + 23);
    EXPECT_EQ(put_text(*f, 3000, ""), 8192 + 23 + 24);
    // A stamp of 0 is refused with 0, which cannot be mistaken for a position because records
    // start at 8192. The last stamp stays 3000 and the file does not grow.
    EXPECT_EQ(put_text(*f, 0, "no stamp"), 0);
    EXPECT_EQ(f->last_pts(), 3000);
    f->put_meta_data("cam", "front");
    EXPECT_TRUE(f->finish_File());
  }
  // The bytes, read here without our reader.
  std::string b = *read_file(name);
  ASSERT_EQ(b.size(), 8192u + 23 + 24 + 20);
  EXPECT_EQ(b.substr(0, 4), "FPTS");
  // The head holds the first stamp at 20, the length of the meta text at 256 and the text itself
  // from 260.
  EXPECT_EQ(pts_le_at(b, 20, 8), 1000u);
  EXPECT_EQ(pts_le_at(b, 256, 4), 15u);  // {"cam":"front"}
  EXPECT_EQ(b.substr(260, 15), "{\"cam\":\"front\"}");
  EXPECT_EQ(pts_le_at(b, 8192, 4), 0x0F998822u);
  EXPECT_EQ(pts_le_at(b, 8196, 8), 1000u);
  EXPECT_EQ(pts_le_at(b, 8204, 4), 3u);
  EXPECT_EQ(b.substr(8208, 3), "one");
  EXPECT_EQ(pts_le_at(b, 8211, 4), 8192u);
  ASSERT_TRUE(read_file(dir / "cam.d/rec.FDX").has_value());
  std::string idx = *read_file(dir / "cam.d/rec.FDX");
  ASSERT_EQ(idx.size(), 256u + 36);
  EXPECT_EQ(idx.substr(0, 256), std::string(256, '\0'));
  // Index entries are 12 bytes, a 4-byte key and an 8-byte record position, after a 256-byte head.
  // The key is the stamp less the first stamp, so 3000 is stored as 2000.
  const uint64_t keys[] = {0, 1000, 2000}, offs[] = {8192, 8215, 8239};
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(pts_le_at(idx, 256 + 12 * k, 4), keys[k]);
    EXPECT_EQ(pts_le_at(idx, 260 + 12 * k, 8), offs[k]);
  }
  EXPECT_EQ(*read_file(dir / "cam.d/rec.FDI"), "{\"cam\":\"front\"}");

  auto r = TYQ_PTS_DB_File::OpenRead(name, TZV_Pos_mode::pm_start);
  EXPECT_EQ(r->first_pts(), 1000);
  std::vector<std::string> got;
  // A start between two records begins with the earlier one, so 1500 picks up the record at 1000.
  // The end is exclusive: the record stamped 3000 is left out.
  int64_t calls = r->select(1500, 3000, nullptr, [&](TZV_Data_packet& p, void*, bool&) {
    got.push_back(std::to_string(p.PTS_IDX) + ":" + std::string(reinterpret_cast<char*>(p.Data), p.Data_len));
  });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(got, (std::vector<std::string>{"1000:one", "2000:two!"}));
  // Ranges by where they start: before the first record, at the last one, past it; each
  // from a reader just opened, whose position is at the first record.
  const struct {
    // A start of 3001 gives nothing, though by the rule for starts between records it might seem
    // to begin at 3000; past the last stamp that rule does not apply.
    int64_t start, end;
    std::vector<std::string> want;
  } ranges[] = {{0, 2500, {"1000:one", "2000:two!"}},
                {3000, 9999, {"3000:"}},
                {3001, 9999, {}},
                {50000, 60000, {}}};
  for (const auto& c : ranges) {
    got.clear();
    auto fresh = TYQ_PTS_DB_File::OpenRead(name, TZV_Pos_mode::pm_start);
    calls = fresh->select(c.start, c.end, nullptr, [&](TZV_Data_packet& p, void*, bool&) {
      got.push_back(std::to_string(p.PTS_IDX) + ":" + std::string(reinterpret_cast<char*>(p.Data), p.Data_len));
    });
    EXPECT_EQ(got, c.want) << c.start;
    EXPECT_EQ(calls, static_cast<int64_t>(c.want.size())) << c.start;
  }
  // Stopping from the callback.
  EXPECT_EQ(r->select(0, 99999, nullptr, [](TZV_Data_packet&, void*, bool& cont) { cont = false; }), 1);
  auto last = TYQ_PTS_DB_File::OpenRead(name, TZV_Pos_mode::pm_last_pos);
  EXPECT_EQ(last->last_pts(), 3000);
  // 8239 is the start of the last record, not the end of the file, so a Get from here would read
  // that record.
  EXPECT_EQ(last->read_pos(), 8239);
}

TEST(PtsDbFile, GetResynchronisesAndRefusesWhatDoesNotFit) {
  TempDir dir;
  std::string name = dir / "r";
  {
    auto f = TYQ_PTS_DB_File::OpenWrite(name);
    put_text(*f, 5, "0123456789");
  }
  auto r = TYQ_PTS_DB_File::OpenRead(name, TZV_Pos_mode::pm_start);
  uint8_t small[4], big[64];
  TZV_Data_packet p;
  EXPECT_EQ(r->Get(p, 0), -2);  // no buffer
  p.Data = small;
  p.Data_cap = sizeof small;
  EXPECT_EQ(r->Get(p, 0), -2);  // longer than the buffer: refused, nothing written past it
  p.Data = big;
  p.Data_cap = sizeof big;
  // The result is the full record size, 20 bytes of framing plus 10 of data, not the data length.
  EXPECT_EQ(r->Get(p, 0), 30);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(big), 10), "0123456789");
  EXPECT_EQ(p.Last_Flag_Step, 8192u);
  // 8193 is not on a record mark. The failed Get leaves the position one byte further on, and -1
  // means "from the current position", so repeated calls step 8194, 8195 and on towards the next
  // mark.
  EXPECT_EQ(r->Get(p, 8193), -3);
  EXPECT_EQ(r->read_pos(), 8194);
  EXPECT_EQ(r->Get(p, -1), -3);
  EXPECT_EQ(r->read_pos(), 8195);
  // A record whose length claims more than the file holds reads as nothing.
  std::string b = *read_file(name);
  // 8204 is the lowest byte of the length, 12 bytes into the record, so the length goes from 10 to
  // 127 while the file still holds 10 bytes of data. The buffer of 128 has room for 127, so its
  // size is not what stops the read.
  b[8204] = '\x7F';
  write_file(dir / "cut", b);
  auto c = TYQ_PTS_DB_File::OpenRead(dir / "cut", TZV_Pos_mode::pm_start);
  uint8_t huge[0x80];
  p.Data = huge;
  p.Data_cap = 0xFFFFFFFF;  // a caller that claims room: the file still bounds the read
  EXPECT_EQ(c->Get(p, 0), 0);
  // The meta text must fit the head.
  auto f = TYQ_PTS_DB_File::OpenWrite(name);
  // The head has 8192 - 260 = 7932 bytes for the text, so 7933 is one too many. The failure shows
  // in finish_File, and a shorter text set afterwards puts it right.
  f->put_meta_data(std::string(7933, 'm'));
  EXPECT_FALSE(f->finish_File());
  f->put_meta_data(std::string(7932, 'm'));
  EXPECT_TRUE(f->finish_File());
  // Clearing drops the records and keeps the head, so the next record starts at 8192 again.
  f->Clear_Recorded_Data();
  EXPECT_EQ(f->Size(), 8192);
  EXPECT_EQ(f->last_pts(), 0);
  EXPECT_EQ(put_text(*f, 9, "x", -1), 8192);
  EXPECT_EQ(put_text(*f, 10, "y", 0x100000000LL), 0);  // its own start would not fit 32 bits
}

TEST(IndexedFile, FindKeyTable) {
  TempDir dir;
  auto x = TYQ_Indexed_File::Create(dir / "k.FDX", "rw");
  EXPECT_EQ(x->FindKey(1, "="), -1);
  x->Append(10, 100).Append(20, 200).Append(30, 300);
  x->Reload();
  ASSERT_EQ(x->item_len(), 3);
  // "=" wants an exact key, "left" the last key not above it, "right" the first key not below it,
  // and -1 means there is none. For 25 among 10, 20, 30, left is 1 and right is 2. The key
  // 0x80000000 catches a signed comparison, which would place it before 10.
  struct Case {
    uint32_t key;
    const char* how;
    int64_t want;
  } cases[] = {{20, "=", 1},     {25, "=", -1},    {5, "left", -1},  {10, "left", 0},  {25, "left", 1},
               {30, "left", 2},  {35, "left", 2},  {5, "right", 0},  {10, "right", 0}, {25, "right", 2},
               {30, "right", 2}, {35, "right", -1}, {0x80000000u, "left", 2}, {0x80000000u, "right", -1}};
  for (const auto& c : cases) EXPECT_EQ(x->FindKey(c.key, c.how), c.want) << c.key << " " << c.how;
  EXPECT_EQ(x->Items(1)->V, 200);
  EXPECT_EQ(x->Items(3), nullptr);
  // A file that grew by half an entry loads the whole entries only.
  write_file(dir / "h.FDX", std::string(256, '\0') + std::string(12, '\1') + std::string(6, '\2'));
  auto h = TYQ_Indexed_File::Create(dir / "h.FDX", "r");
  h->Reload();
  EXPECT_EQ(h->item_len(), 1);
  // A missing index opened for reading counts as empty and does not raise.
  auto none = TYQ_Indexed_File::Create(dir / "none.FDX", "r");
  none->Reload();
  EXPECT_EQ(none->item_len(), 0);
}

}  // namespace yq_file_io_pts_test
}  // namespace qelt
