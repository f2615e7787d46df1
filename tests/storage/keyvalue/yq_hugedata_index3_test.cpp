#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xxhash.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/system/ex_funcs_time.h"
#include "foundation/system/posix_io.h"
#include "storage/files/yq_sharemm_class.h"
#include "storage/keyvalue/yq_hugedata_index3.h"
#include "storage/keyvalue/yq_hugedata_index_hashdb.h"
#include "support/scope_exit.h"
#include "support/temp_tree.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace qelt {
namespace yq_hugedata_index3_test {

using testing::ManualClock;
using testing::TempDir;

std::string run_python(const std::string& script, const std::string& arg) {
  const std::string cmd = "/usr/bin/python3 -c '" + script + "' " + arg + " </dev/null";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// An independent reader of the file: the header and every item as one line of numbers,
// the key and the raw (scrambled) value bytes in hex.
const char* kPyReader = R"PY(
import struct, sys
b = open(sys.argv[1], "rb").read()
flag, count, end, ver = struct.unpack_from("<IiqQ", b, 0)
print("head", end, ver)
pos = 0x100700
while pos + 40 <= end:
    f, exp, space, hid, kint, vint, own, gen = struct.unpack_from("<HqiIIqqH", b, pos)
    key = b""
    val = b""
    if f in (0xFFAA, 0xFFBB):
        key = b[pos + 40:pos + 40 + kint]
    if f in (0xFFAA, 0xFFCC):
        val = b[pos + 40 + len(key):pos + 40 + len(key) + vint]
    print("item", pos, f, exp, space, hid, kint, vint, own, gen, key.hex() or "-", val.hex() or "-")
    pos += 40 + space
)PY";

struct PyItem {
  int64_t pos = 0;
  uint32_t flag = 0;
  int64_t expiry = 0, space = 0;
  uint32_t hash = 0, key_int = 0;
  int64_t val_int = 0, own = 0;
  uint32_t gen = 0;
  std::string key, raw_value;
};

std::string unhex(const std::string& h) {
  if (h == "-") return "";
  std::string s;
  for (size_t i = 0; i + 1 < h.size(); i += 2) s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return s;
}

std::vector<PyItem> py_items(const std::string& path, int64_t& end) {
  std::istringstream in(run_python(kPyReader, path));
  std::vector<PyItem> items;
  std::string word;
  while (in >> word) {
    if (word == "head") {
      uint64_t ver = 0;
      in >> end >> ver;
      continue;
    }
    PyItem it;
    std::string k, v;
    in >> it.pos >> it.flag >> it.expiry >> it.space >> it.hash >> it.key_int >> it.val_int >> it.own >> it.gen >> k >> v;
    it.key = unhex(k);
    it.raw_value = unhex(v);
    items.push_back(it);
  }
  return items;
}

uint32_t xxh79(const std::string& s) { return XXH32(s.data(), s.size(), 79); }

TEST(HashDB3, ItemsMatchAnIndependentStructReader) {
  TempDir dir;
  const std::string path = dir / "paged.db";
  {
    TYQ_HashDB3 db(ByteString(path), false);
    db.WaitingForLoadData();
    db.Put(ByteString("alpha"), ByteString("one"), 0, false);
    db.Put(ByteString("n"), int64_t{-7}, 0);
    db.Put(5u, ByteString("five"), 0);
    db.Put(9u, int64_t{99}, 0);
    db.Put(ByteString("mem"), ByteString("only here"), 0, true);
    db.Put(ByteString("gone"), ByteString("x"), 0, false);
    db.Flush();
    db.Remove(ByteString("gone"));
    db.Flush();
  }
  // Spaces: "alpha" 5 + 8 + 3 + 64, "n" 64 (the least), 5 4 + 64, 9 64, "gone" 4 + 8 + 1 + 64.
  EXPECT_EQ(std::filesystem::file_size(path), 1050368u + 5 * 40 + 80 + 64 + 68 + 64 + 77);
  int64_t end = 0;
  const std::vector<PyItem> items = py_items(path, end);
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(end, static_cast<int64_t>(std::filesystem::file_size(path)));
  const TStorage_Constants c = storage_constants();
  int seen = 0;
  for (const PyItem& it : items) {
    EXPECT_EQ(it.own, it.pos);
    if (it.flag == 0xFFFF) {
      EXPECT_EQ(it.space, 77);  // "gone": its place marked deleted
      continue;
    }
    EXPECT_EQ(it.gen, 1u);
    std::string value = it.raw_value;
    BufCrypt(as_writable_bytes(value), it.pos, c.hashdb3_crypt_seed);
    if (it.flag == 0xFFAA) {
      EXPECT_EQ(it.key, "alpha");
      EXPECT_EQ(it.hash, xxh79("alpha"));
      EXPECT_EQ(it.key_int, 5u);
      EXPECT_EQ(it.val_int, 3);
      EXPECT_NE(it.raw_value, "one");
      EXPECT_EQ(value, "one");
      EXPECT_EQ(it.space, 5 + 8 + 3 + 64);
    } else if (it.flag == 0xFFBB) {
      EXPECT_EQ(it.key, "n");
      EXPECT_EQ(it.hash, xxh79("n"));
      EXPECT_EQ(it.val_int, -7);
      EXPECT_EQ(it.space, 64);
    } else if (it.flag == 0xFFCC) {
      EXPECT_EQ(it.hash, 5u);
      EXPECT_EQ(it.key_int, 5u);
      EXPECT_EQ(value, "five");
      EXPECT_EQ(it.space, 68);
    } else if (it.flag == 0xFFDD) {
      EXPECT_EQ(it.key_int, 9u);
      EXPECT_EQ(it.val_int, 99);
    }
    ++seen;
  }
  EXPECT_EQ(seen, 4);

  TYQ_HashDB3 again(ByteString(path), false);
  again.WaitingForLoadData();
  EXPECT_EQ(std::string_view(again.Get(ByteString("alpha"))), "one");
  int64_t v = 0;
  EXPECT_TRUE(again.Get(ByteString("n"), v));
  EXPECT_EQ(v, -7);
  ByteString s;
  EXPECT_TRUE(again.Get(5u, s));
  EXPECT_EQ(std::string_view(s), "five");
  EXPECT_TRUE(again.Get(9u, v));
  EXPECT_EQ(v, 99);
  EXPECT_EQ(std::string_view(again.Get(ByteString("mem"))), "");
  EXPECT_EQ(std::string_view(again.Get(ByteString("gone"))), "");
  // The deleted place is on the free list, and a put that fits takes it.
  EXPECT_EQ(again.mapfile()->free_entry(0).second, 77u);
  const int64_t freed = again.mapfile()->free_entry(0).first;
  again.Put(77u, int64_t{1}, 0);
  again.Flush();
  EXPECT_EQ(again.mapfile()->free_entry(0).first, 0);
  bool reused = false;
  for (const PyItem& it : py_items(path, end)) reused |= it.pos == freed && it.flag == 0xFFDD && it.key_int == 77;
  EXPECT_TRUE(reused);
}

TEST(HashDB3, LyingLengthsSkipTheItem) {
  TempDir dir;
  const std::string path = dir / "lie.db";
  {
    TYQ_HashDB3 db(ByteString(path), false);
    db.WaitingForLoadData();
    db.Put(ByteString("first"), ByteString("1"), 0, false);
    db.Flush();
    db.Put(ByteString("second"), ByteString("2"), 0, false);
    db.Flush();
  }
  struct Case {
    const char* name;
    size_t at;  // offset in the first item's record
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"space past the end", 10, std::string("\xF0\xFF\xFF\x7F", 4)},
      {"negative space", 10, std::string("\xFF\xFF\xFF\xFF", 4)},
      {"key longer than the space", 18, std::string("\x00\x10\x00\x00", 4)},
      {"value longer than the space", 22, std::string("\x00\x00\x00\x10\x00\x00\x00\x00", 8)},
      {"negative value length", 22, std::string(8, '\xFF')},
      {"hash of another key", 14, std::string("\x01\x02\x03\x04", 4)},
  };
  std::string whole;
  {
    auto f = testing::read_file(path);
    ASSERT_TRUE(f);
    whole = *f;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = whole;
    bytes.replace(0x100700 + c.at, c.bytes.size(), c.bytes);
    const std::string p2 = dir / "case.db";
    testing::write_file(p2, bytes);
    TYQ_HashDB3 db(ByteString(p2), false);
    db.WaitingForLoadData();
    EXPECT_EQ(std::string_view(db.Get(ByteString("first"))), "");
    EXPECT_EQ(std::string_view(db.Get(ByteString("second"))), "2");
  }
}

// The item area ends with the head of a record, too short to be an item but already
// naming its kind and its own place. The first item added after it completes that record:
// were the head left as it is, the next load would take it as an item whose space covers
// the new one, and the new key would be gone.
TEST(HashDB3, AHeadAtTheEndNeverTakesTheItemAddedAfterIt) {
  struct Case {
    const char* name;
    uint16_t flag;
    size_t length;  // bytes of the head in the file
    int32_t space;
  };
  const std::vector<Case> cases = {
      {"number item, 38 bytes", kHashDB3IntInt, 38, 0},
      {"number item, 39 bytes", kHashDB3IntInt, 39, 0},
      {"deleted item spanning what comes after", kHashDB3Deleted, 38, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "tail.db";
    THashDB_Item_Rec rec;
    rec.flag = c.flag;
    rec.item_space_len = c.space;
    rec.abs_file_pos = kHashDB3HeadArea;
    std::string bytes(static_cast<size_t>(kHashDB3HeadArea + kHashDB3ItemRec), '\0');
    rec.store(as_writable_bytes(bytes).subspan(static_cast<size_t>(kHashDB3HeadArea)));
    bytes.resize(static_cast<size_t>(kHashDB3HeadArea) + c.length);
    // The header's end of the item data: the end of the file.
    store_le64(as_writable_bytes(bytes), 8, static_cast<uint64_t>(bytes.size()));
    testing::write_file(path, bytes);
    {
      TYQ_HashDB3 db(ByteString(path), false);
      db.WaitingForLoadData();
      db.Put(ByteString("added"), ByteString("after the head"), 0, false);
      db.Flush();
    }
    TYQ_HashDB3 db(ByteString(path), false);
    db.WaitingForLoadData();
    EXPECT_EQ(std::string_view(db.Get(ByteString("added"))), "after the head");
  }
}

TEST(HashDB3, ValuesDroppedAfterAMinuteUnreadAndExpiry) {
  ManualClock clock;
  TempDir dir;
  TYQ_HashDB3 db(ByteString(dir / "purge.db"), false);
  db.WaitingForLoadData();
  db.Put(ByteString("v"), ByteString("value"), 0, false);
  db.Put(ByteString("t"), ByteString("short"), 5000, false);
  db.Flush();
  EXPECT_EQ(db.values_in_memory(), 2);
  clock.advance(61000);
  db.Step();
  EXPECT_EQ(db.purge_count(), 1);
  EXPECT_EQ(db.values_in_memory(), 0);
  EXPECT_EQ(std::string_view(db.Get(ByteString("v"))), "value");  // read again from the file
  EXPECT_EQ(std::string_view(db.Get(ByteString("t"))), "");
  EXPECT_EQ(db.values_in_memory(), 1);
  db.ReNew(ByteString("v"), 2000);
  clock.advance(2001);
  EXPECT_EQ(std::string_view(db.Get(ByteString("v"))), "");
}

// A renew takes the rule of a put: below 100 ms the value never expires, from 100 ms on it
// expires that long after the renew. Readable at once in every case, in memory and after a
// reload, and gone (in both) once its time has passed.
TEST(HashDB3, ReNewTakesThePutRuleAtEveryEdge) {
  ManualClock clock;
  TempDir dir;
  const struct {
    int64_t timeout;
    bool expires;
  } cases[] = {{0, false}, {1, false}, {99, false}, {100, true}, {101, true}, {5000, true}};
  const std::string file = dir / "renew.db";
  {
    TYQ_HashDB3 db(ByteString(file), false);
    db.WaitingForLoadData();
    for (const auto& c : cases) {
      const ByteString key("r" + std::to_string(c.timeout));
      db.Put(key, ByteString("v"), 0, false);
      db.ReNew(key, c.timeout);
      EXPECT_EQ(std::string_view(db.Get(key)), "v") << c.timeout;
    }
    db.Flush();
  }
  {
    TYQ_HashDB3 db(ByteString(file), false);
    db.WaitingForLoadData();
    for (const auto& c : cases) EXPECT_EQ(std::string_view(db.Get(ByteString("r" + std::to_string(c.timeout)))), "v") << c.timeout;
    clock.advance(5001);
    for (const auto& c : cases) {
      EXPECT_EQ(std::string_view(db.Get(ByteString("r" + std::to_string(c.timeout)))), c.expires ? "" : "v") << c.timeout;
    }
  }
}

// Two keys that differ only in letter case and share their XXH32 (seed 79), so they meet in
// one bucket under one HashId: they are still two keys, in memory and after a reload.
TEST(HashDB3, KeysDifferingInCaseStayApartUnderOneHash) {
  const std::string a = "ColliSioNcASEkeyabcd", b = "coLLISiOncAsekeyAbcd";
  ASSERT_EQ(XXH32(a.data(), a.size(), 79), XXH32(b.data(), b.size(), 79));
  TempDir dir;
  const ByteString name(dir / "case.db");
  {
    TYQ_HashDB3 db(name, false);
    db.WaitingForLoadData();
    db.Put(ByteString(a), ByteString("first"), 0, false);
    db.Put(ByteString(b), ByteString("second"), 0, false);
    EXPECT_EQ(std::string_view(db.Get(ByteString(a))), "first");
    EXPECT_EQ(std::string_view(db.Get(ByteString(b))), "second");
    db.Flush();
  }
  TYQ_HashDB3 db(name, false);
  db.WaitingForLoadData();
  EXPECT_EQ(std::string_view(db.Get(ByteString(a))), "first");
  EXPECT_EQ(std::string_view(db.Get(ByteString(b))), "second");
  db.Remove(ByteString(b));
  EXPECT_EQ(std::string_view(db.Get(ByteString(a))), "first");
  EXPECT_EQ(std::string_view(db.Get(ByteString(b))), "");
}

TEST(HashDB3, OneBucketOfManyItemsKeepsEveryKey) {
  // Integer keys 32,768 apart share a bucket; put out of order, so that items go in at the
  // front, the middle and the end, past the room a bucket has for its first few.
  const std::vector<uint32_t> order = {7, 0, 3, 9, 1, 8, 2, 6, 4, 5};
  auto key = [](uint32_t j) { return 5 + 32768 * j; };
  auto value = [](uint32_t j) { return ByteString("v" + std::to_string(j)); };
  TempDir dir;
  const ByteString name(dir / "bucket.db");
  {
    TYQ_HashDB3 db(name, false);
    db.WaitingForLoadData();
    for (uint32_t j : order) db.Put(key(j), value(j), 0);
    for (uint32_t j : {0u, 4u, 9u}) db.Remove(key(j));  // the first, a middle one, the last
    for (uint32_t j = 0; j < 10; ++j) {
      ByteString v;
      const bool gone = j == 0 || j == 4 || j == 9;
      EXPECT_EQ(db.Get(key(j), v), !gone) << j;
      EXPECT_EQ(std::string_view(v), gone ? "" : std::string_view(value(j))) << j;
    }
    db.Put(key(4), ByteString("again"), 0);
    db.Flush();
  }
  TYQ_HashDB3 db(name, false);
  db.WaitingForLoadData();
  for (uint32_t j = 0; j < 10; ++j) {
    ByteString v;
    db.Get(key(j), v);
    EXPECT_EQ(std::string_view(v), j == 0 || j == 9 ? "" : j == 4 ? "again" : std::string_view(value(j))) << j;
  }
}

TEST(HashDB3, HintsFollowTheTableAsItGrows) {
  THashDB3_Hints h;
  ASSERT_EQ(h.slots(), THashDB3_Hints::kMinSlots);
  int a = 0, b = 0, c = 0;
  const uint32_t id = 5 + THashDB3_Hints::kMinSlots;  // slot 5 now
  h.note(id, &a, &b);
  h.fit(THashDB3_Hints::kMinSlots);  // not outnumbered yet
  EXPECT_EQ(h.slots(), THashDB3_Hints::kMinSlots);
  h.fit(3 * THashDB3_Hints::kMinSlots);
  ASSERT_EQ(h.slots(), 4 * THashDB3_Hints::kMinSlots);
  // Every HashId that shared the old slot still finds its hint.
  for (uint32_t k = 0; k < 8; ++k) {
    const auto [item, value] = h.hint(5 + k * THashDB3_Hints::kMinSlots);
    EXPECT_EQ(item, &a) << k;
    EXPECT_EQ(value, &b) << k;
  }
  h.note(id, &c, nullptr);
  EXPECT_EQ(h.hint(id).first, &c);
  EXPECT_EQ(h.hint(id).second, nullptr);
  EXPECT_EQ(h.hint(5).first, &a);  // now a slot of its own
  h.fit(int64_t{1} << 40);
  EXPECT_EQ(h.slots(), THashDB3_Hints::kMaxSlots);
}

TEST(HashDB3, StaleHintsNeverChangeWhatAGetFinds) {
  // Items move in memory (values rewritten, items removed and made anew) while the hints'
  // table grows under them: every get must still give the value last put.
  TempDir dir;
  TYQ_HashDB3 db(ByteString(dir / "hints.db"), false);
  db.WaitingForLoadData();
  std::map<std::string, std::string> want;
  const int n = 3000;
  for (int i = 0; i < n; ++i) {
    const std::string k = "k" + std::to_string(i);
    db.Put(ByteString(k), ByteString("first" + std::to_string(i)), 0, false);
    want[k] = "first" + std::to_string(i);
    if (i % 7 == 0) {
      const std::string earlier = "k" + std::to_string(i / 2);
      EXPECT_EQ(std::string_view(db.Get(ByteString(earlier))), want[earlier]);
    }
  }
  EXPECT_EQ(db.items_in_memory(), n);
  EXPECT_GE(db.hint_slots(), static_cast<uint32_t>(n));
  for (int i = 0; i < n; i += 3) {
    db.Remove(ByteString("k" + std::to_string(i)));
    want.erase("k" + std::to_string(i));
  }
  for (int i = 1; i < n; i += 3) {
    const std::string v(200 + i % 50, static_cast<char>('a' + i % 26));  // a longer value: new storage
    db.Put(ByteString("k" + std::to_string(i)), ByteString(v), 0, false);
    want["k" + std::to_string(i)] = v;
  }
  db.Flush();  // the removed items leave the lists once saved
  EXPECT_EQ(db.items_in_memory(), static_cast<int64_t>(want.size()));
  for (int i = 0; i < n; i += 3) db.Put(ByteString("k" + std::to_string(i)), ByteString("back"), 0, false);
  for (int i = 0; i < n; i += 3) want["k" + std::to_string(i)] = "back";
  for (int i = 0; i < n; ++i) {
    const std::string k = "k" + std::to_string(i);
    ByteString v;
    EXPECT_TRUE(db.Get(ByteString(k), v)) << k;
    EXPECT_EQ(std::string_view(v), want[k]) << k;
  }
}

// ---- two processes ----

bool read_line(int fd, std::string& line) {
  line.clear();
  char c;
  while (read_all(fd, &c, 1) == 1) {
    if (c == '\n') return true;
    line += c;
  }
  return false;
}

TEST(SharedHashDB, TwoProcessesSeeEachOthersChanges) {
  TempDir dir;
  const std::string name = dir / "shared.kv";
  TYQ_SharedHashDB db(ByteString(name), 0);
  EXPECT_EQ(std::filesystem::file_size(name), 1269760u);
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    int rc = 1;
    {
      TYQ_SharedHashDB c(ByteString(name), 0);
      c.Put(ByteString("from child"), ByteString("c1"), 0, false);
      // More changes than the head's recent slots keep: the parent looks at every bucket.
      for (int i = 0; i < 20; ++i) c.Put(ByteString("many." + std::to_string(i)), ByteString(std::to_string(i)), 0, false);
      write_all(from_child[1], "put\n", 4);
      std::string line;
      if (read_line(to_child[0], line) && line == "look") {
        const bool saw = std::string_view(c.Get(ByteString("from parent"))) == "p1";
        c.Remove(ByteString("from child"));
        c.Put(ByteString("local"), ByteString("stays"), 50, false);
        write_all(from_child[1], saw ? "saw\n" : "missed\n", saw ? 4 : 7);
        rc = 0;
      }
    }
    ::_exit(rc);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  std::string line;
  ASSERT_TRUE(read_line(from_child[0], line));
  EXPECT_EQ(std::string_view(db.Get(ByteString("from child"))), "c1");
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(std::string_view(db.Get(ByteString("many." + std::to_string(i)))), std::to_string(i));
  }
  db.Put(ByteString("from parent"), ByteString("p1"), 0, false);
  write_all(to_child[1], "look\n", 5);
  ASSERT_TRUE(read_line(from_child[0], line));
  EXPECT_EQ(line, "saw");
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(std::string_view(db.Get(ByteString("from child"))), "");
  EXPECT_EQ(std::string_view(db.Get(ByteString("local"))), "");  // expiry 1 to 100 stays in its process
  ::close(to_child[1]);
  ::close(from_child[0]);
}

// A removal of a key another process put since this copy last read anything: the removal
// must reach the file, so neither this copy nor a new one finds the key afterwards.
TEST(SharedHashDB, RemovingAKeyAnotherProcessJustPutRemovesIt) {
  TempDir dir;
  const std::string name = dir / "remove.kv";
  TYQ_SharedHashDB db(ByteString(name), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int rc = 1;
    {
      TYQ_SharedHashDB c(ByteString(name), 0);
      c.Put(ByteString("theirs"), ByteString("v"), 0, false);
      c.Put(ByteString("kept"), ByteString("k"), 0, false);
      rc = 0;
    }
    ::_exit(rc);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  db.Remove(ByteString("theirs"));
  EXPECT_EQ(std::string_view(db.Get(ByteString("theirs"))), "");
  EXPECT_EQ(std::string_view(db.Get(ByteString("kept"))), "k");
  TYQ_SharedHashDB fresh(ByteString(name), 0);
  EXPECT_EQ(std::string_view(fresh.Get(ByteString("theirs"))), "");
  EXPECT_EQ(std::string_view(fresh.Get(ByteString("kept"))), "k");
}

// Two copies of one file, each changing keys the other then reads: a few changes at a
// time (the reader looks only at the places they name and the ones it knew for their
// buckets) and more than the head remembers (it looks at every bucket). Values of many
// lengths make changes move their items, reuse freed places and grow the file; pairs of
// keys share a bucket, so a change must not lose its neighbour.
TEST(SharedHashDB, CopiesFollowEachOthersChangesToTheKey) {
  TempDir dir;
  const std::string name = dir / "places.kv";
  TYQ_SharedHashDB a(ByteString(name), 0), b(ByteString(name), 0);
  std::vector<std::string> keys;
  {
    std::map<int32_t, std::string> first;
    for (int i = 0; keys.size() < 24; ++i) {
      std::string k = "key." + std::to_string(i);
      auto [at, fresh] = first.emplace(TYQ_HashDB3::bucket_of(k), k);
      if (!fresh) {
        keys.push_back(at->second);
        keys.push_back(k);
      }
    }
  }
  for (int i = 0; i < 24; ++i) keys.push_back("lone." + std::to_string(i));
  std::map<std::string, std::string> model;
  std::mt19937 rng(5);
  for (int round = 0; round < 40; ++round) {
    TYQ_SharedHashDB& writer = round % 3 == 2 ? a : b;
    TYQ_SharedHashDB& reader = round % 3 == 2 ? b : a;
    const int changes = 1 + static_cast<int>(rng() % 7);  // up to 7: past the head's 6 now and then
    for (int c = 0; c < changes; ++c) {
      const std::string& k = keys[rng() % keys.size()];
      if (rng() % 4 == 0) {
        writer.Remove(ByteString(k));
        model.erase(k);
      } else {
        std::string v(1 + rng() % 150, static_cast<char>('a' + round % 26));
        v += std::to_string(round);
        writer.Put(ByteString(k), ByteString(v), 0, false);
        model[k] = v;
      }
    }
    for (const std::string& k : keys) {
      const auto m = model.find(k);
      ASSERT_EQ(std::string_view(reader.Get(ByteString(k))), m == model.end() ? "" : m->second)
          << "round " << round << " key " << k;
    }
  }
}

// A holder that dies after writing a change but before raising data_version leaves the
// change named in the head and its item in the file, the key's old place marked deleted.
// The next change of the same bucket must not take that name over: a copy rereading the
// bucket would find the key's old place deleted and its new one named nowhere.
TEST(SharedHashDB, ABucketReadAgainShowsNothingOfItsItemsFormerKeysOrKinds) {
  // A reread takes the bucket's items out and fills them again from the file: a key, value
  // or kind an item held before must not show through under another key.
  TempDir dir;
  const std::string name = dir / "kinds.kv";
  TYQ_SharedHashDB a(ByteString(name), 0), b(ByteString(name), 0);
  const std::string lng = "a.long.key." + std::string(60, 'k');
  std::vector<std::string> keys = {lng};
  for (int i = 0; keys.size() < 3; ++i) {
    std::string k = "s" + std::to_string(i);
    if (TYQ_HashDB3::bucket_of(k) == TYQ_HashDB3::bucket_of(lng)) keys.push_back(k);
  }
  const std::string &s1 = keys[1], &s2 = keys[2];
  a.Put(ByteString(lng), ByteString(std::string(300, 'L')), 0, false);
  a.Put(ByteString(s1), int64_t{7}, 0);
  a.Put(ByteString(s2), ByteString("two"), 0, false);
  int64_t n = 0;
  EXPECT_EQ(std::string_view(b.Get(ByteString(lng))), std::string(300, 'L'));
  EXPECT_TRUE(b.Get(ByteString(s1), n));
  EXPECT_EQ(n, 7);
  EXPECT_EQ(std::string_view(b.Get(ByteString(s2))), "two");
  a.Remove(ByteString(lng));
  a.Put(ByteString(s1), ByteString("one"), 0, false);
  a.Put(ByteString(s2), int64_t{22}, 0);
  ByteString v("stale");
  EXPECT_FALSE(b.Get(ByteString(lng), v));
  EXPECT_EQ(std::string_view(v), "");
  EXPECT_TRUE(b.Get(ByteString(s1), v));
  EXPECT_EQ(std::string_view(v), "one");
  EXPECT_TRUE(b.Get(ByteString(s2), v));
  EXPECT_EQ(std::string_view(v), "");  // an integer's item has no bytes
  EXPECT_TRUE(b.Get(ByteString(s2), n));
  EXPECT_EQ(n, 22);
}

TEST(SharedHashDB, AChangeItsWriterDiedBeforePublishingStaysFound) {
  TempDir dir;
  const std::string name = dir / "died.kv";
  std::string k1, k2;
  {
    std::map<int32_t, std::string> first;
    for (int i = 0; k2.empty(); ++i) {
      std::string k = "key." + std::to_string(i);
      auto [at, fresh] = first.emplace(TYQ_HashDB3::bucket_of(k), k);
      if (!fresh) {
        k1 = at->second;
        k2 = k;
      }
    }
  }
  TYQ_SharedHashDB writer(ByteString(name), 0), reader(ByteString(name), 0);
  writer.Put(ByteString(k1), ByteString("first"), 0, false);
  ASSERT_EQ(std::string_view(reader.Get(ByteString(k1))), "first");
  writer.Put(ByteString(k1), ByteString("second"), 0, false);
  // As if the writer had died just before raising the version.
  TYQ_HashDB_mapfile& file = *writer.mapfile();
  file.set_data_version(file.data_version() - 1);
  TYQ_SharedHashDB next(ByteString(name), 0);
  next.Put(ByteString(k2), ByteString("other"), 0, false);
  EXPECT_EQ(std::string_view(reader.Get(ByteString(k2))), "other");
  EXPECT_EQ(std::string_view(reader.Get(ByteString(k1))), "second");
}

TEST(SharedHashDB, AHolderKilledWithSigkillDoesNotBlock) {
  TempDir dir;
  const std::string name = dir / "held.kv";
  TYQ_SharedHashDB db(ByteString(name), 0);
  int from_child[2];
  ASSERT_EQ(::pipe(from_child), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(from_child[0]);
    TYQ_SharedHashDB c(ByteString(name), 0);
    c.share_lock().Acquire();
    write_all(from_child[1], "held\n", 5);
    for (;;) ::pause();
  }
  ::close(from_child[1]);
  std::string line;
  ASSERT_TRUE(read_line(from_child[0], line));
  EXPECT_FALSE(db.share_lock().TryAcquire());
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  db.Put(ByteString("after"), ByteString("ok"), 0, false);
  EXPECT_EQ(std::string_view(db.Get(ByteString("after"))), "ok");
  ::close(from_child[0]);
}

TEST(SharedHashDB, RelativeNamesLiveInTheRuntimeFolder) {
  TempDir dir;
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = old ? old : "";
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  const ByteString f = TYQ_SharedHashDB::shared_file_name(ByteString("zuv/x"));
  EXPECT_EQ(std::string_view(f), dir.path() + "/zuv_x.shm");
  {
    TYQ_SharedHashDB db(ByteString("zuv/x"), 4096);
    struct stat st {};
    ASSERT_EQ(::stat(std::string(f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 1050368);  // never below the head area
  }
  if (old) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
}

// Without $XDG_RUNTIME_DIR the shared file and the lock file lie in the temporary folder,
// where anyone may plant a name first: a link there (to a file the owner could write) or a
// file of another user is refused, and what the link points at stays as it was.
TEST(SharedHashDB, LinksAndOthersFilesAtTheSharedNamesAreRefused) {
  TempDir dir;
  const char* old_xdg = std::getenv("XDG_RUNTIME_DIR");
  const char* old_tmp = std::getenv("TMPDIR");
  const std::string saved_xdg = old_xdg ? old_xdg : "", saved_tmp = old_tmp ? old_tmp : "";
  const testing::ScopeExit restore([&] {
    if (old_xdg) ::setenv("XDG_RUNTIME_DIR", saved_xdg.c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
    if (old_tmp) ::setenv("TMPDIR", saved_tmp.c_str(), 1);
    else ::unsetenv("TMPDIR");
  });
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  testing::write_file(dir / "victim", "keep");
  const std::string shm = dir / "plant.shm", lock = dir / "plant_lock";
  const bool root = ::geteuid() == 0;
  enum Plant { kLink, kOthersFile };
  const struct {
    const char* what;
    std::string at;
    Plant plant;
  } cases[] = {{"link at the shared file", shm, kLink},
               {"link at the lock file", lock, kLink},
               {"another user's shared file", shm, kOthersFile},
               {"another user's lock file", lock, kOthersFile}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(shm);
    std::filesystem::remove(lock);
    if (c.plant == kLink) {
      std::filesystem::create_symlink(dir / "victim", c.at);
    } else {
      if (!root) continue;  // only root can give a file to another user
      testing::write_file(c.at, "");
      ASSERT_EQ(::chmod(c.at.c_str(), 0666), 0);
      ASSERT_EQ(::chown(c.at.c_str(), 65534, 65534), 0);
    }
    EXPECT_THROW(TYQ_SharedHashDB(ByteString("plant"), 0), std::runtime_error);
    EXPECT_EQ(testing::read_file(dir / "victim").value_or(""), "keep");
  }
  // Nothing planted: both files are made, ours and 0600.
  std::filesystem::remove(shm);
  std::filesystem::remove(lock);
  {
    TYQ_SharedHashDB db(ByteString("plant"), 0);
    db.Put(ByteString("k"), ByteString("v"), 0, false);
    EXPECT_EQ(std::string_view(db.Get(ByteString("k"))), "v");
  }
  for (const std::string& f : {shm, lock}) {
    struct stat st {};
    ASSERT_EQ(::lstat(f.c_str(), &st), 0) << f;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << f;
    EXPECT_EQ(st.st_uid, ::geteuid()) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
}

// ---- killed while saving ----

uint32_t kill3_sum(std::string_view s) { return XXH32(s.data(), s.size(), 7); }

std::string kill3_value(int key, int64_t gen) {
  const std::string body = "k" + std::to_string(key) + ":" + std::to_string(gen) + ":" +
                           std::string(static_cast<size_t>(5 + (gen * 11 + key) % 90), 'a' + key % 26);
  return body + ":" + std::to_string(kill3_sum(body));
}

bool kill3_sound(int key, std::string_view v) {
  const size_t last = v.rfind(':');
  if (last == std::string::npos) return false;
  const std::string_view body = v.substr(0, last);
  return std::to_string(kill3_sum(body)) == v.substr(last + 1) && body.rfind("k" + std::to_string(key) + ":", 0) == 0;
}

TEST(HashDB3Kill, EveryKeyHoldsAGivenValueAfterSigkill) {
  TempDir dir;
  const std::string path = dir / "kill.db";
  const std::string folder = dir / "buckets";
  constexpr int kKeys = 120;
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    int from_child[2];
    ASSERT_EQ(::pipe(from_child), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(from_child[0]);
      TYQ_HashDB3 db(ByteString(path), false);
      db.WaitingForLoadData();
      TYQ_HashDB b(false);
      b.set_SnapFilePath(ByteString(folder));
      b.WaitingForLoadData();
      for (int64_t gen = 1;; ++gen) {
        for (int k = 0; k < kKeys; ++k) {
          db.Put(ByteString("k" + std::to_string(k)), ByteString(kill3_value(k, gen)), 0, false);
          b.Put(ByteString("k" + std::to_string(k)), ByteString(kill3_value(k, gen)), 0);
        }
        db.Flush();
        b.Flush();
        write_all(from_child[1], "w\n", 2);
      }
    }
    ::close(from_child[1]);
    const int gens = std::uniform_int_distribution<int>(1, 5)(rng);
    std::string line;
    for (int g = 0; g < gens; ++g) ASSERT_TRUE(read_line(from_child[0], line));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(from_child[0]);

    TYQ_HashDB3 db(ByteString(path), false);
    db.WaitingForLoadData();
    for (int k = 0; k < kKeys; ++k) {
      const ByteString v = db.Get(ByteString("k" + std::to_string(k)));
      EXPECT_TRUE(kill3_sound(k, v)) << k << " holds '" << std::string_view(v) << "'";
    }
    // Every bucket file reads whole.
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
      if (!e.is_regular_file()) continue;
      auto bytes = testing::read_file(e.path().string());
      ASSERT_TRUE(bytes);
      size_t consumed = 0;
      read_hashdb_bucket(as_bytes(*bytes), 0, [](TYQ_HashDB_Item&) {}, &consumed);
      EXPECT_EQ(consumed, bytes->size()) << e.path();
    }
    TYQ_HashDB b(false);
    b.set_SnapFilePath(ByteString(folder));
    b.WaitingForLoadData();
    for (int k = 0; k < kKeys; ++k) {
      const ByteString v = b.Get(ByteString("k" + std::to_string(k)));
      EXPECT_TRUE(kill3_sound(k, v)) << k;
    }
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace yq_hugedata_index3_test
}  // namespace qelt
