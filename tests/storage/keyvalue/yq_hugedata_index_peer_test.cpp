// The key-value file against an independent reader and writer in Python
// (tests/storage/data/hashmap_peer.py, with python3-xxhash for the buckets).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "storage/keyvalue/yq_hugedata_index_file.h"
#include "support/temp_tree.h"

namespace qelt {
namespace yq_hugedata_index_peer_test {

// An unset or empty variable falls back to the current directory, which then has to be the source
// root.
std::string peer_script() {
  const char* src = std::getenv("QELT_SOURCE_DIR");
  return std::string(src && *src ? src : ".") + "/tests/storage/data/hashmap_peer.py";
}

// Padded to eight digits: 255 becomes 000000FF.
std::string hex32(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%08X", v);
  return b;
}

std::string to_hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string r;
  // The bytes are taken unsigned; a signed char of 0x80 or more would shift to a negative index
  // into the digit table.
  for (unsigned char c : s) {
    r += d[c >> 4];
    r += d[c & 15];
  }
  return r;
}

// Undoes to_hex: "6b31" gives "k1". An odd last digit is dropped, and a pair that doesn't start
// with a hex digit makes stoi throw.
std::string from_hex(std::string_view h) {
  std::string r;
  for (size_t i = 0; i + 1 < h.size(); i += 2) r += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return r;
}

// Skips when python3 or its xxhash module is missing.
bool peer_ready() {
  // One import tests both needs: a missing interpreter or a missing module must give a nonzero
  // exit code.
  const auto r = testing::run_command({"/usr/bin/python3", "-c", "import xxhash"});
  return r.exit_code == 0;
}

// Runs one command of the script and returns its output lines without the empty ones. A nonzero
// exit fails the test but doesn't stop it, so callers still get whatever was printed.
std::vector<std::string> run_peer(const std::string& cmd, const std::string& file) {
  // Both sides must use the same scramble constants to read each other's files, so they are passed
  // on the command line instead of being repeated in the script.
  const TStorage_Constants c = storage_constants();
  const auto r = testing::run_command(
      {"/usr/bin/python3", peer_script(), cmd, file, hex32(c.kv_scramble_seed), hex32(c.kv_scramble_mult)}, false);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  std::vector<std::string> lines;
  std::istringstream in(r.output);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) lines.push_back(l);
  }
  return lines;
}

TEST(HugeHashFilePeer, PythonReadsWhatWeWrote) {
  if (!peer_ready()) GTEST_SKIP() << "python3 with xxhash is not installed (scripts/setup)";
  testing::TempDir dir;
  const std::string path = dir / "kv.db";
  std::vector<std::string> want;
  {
    // The block ends the map before the peer opens the file. The changes after FlashData have no
    // other flush, so they reach the disk through the map's destruction.
    TYQ_Huge_HashMap_File m(path, true, false);
    // Every byte value once, so a zero byte or a line break inside a value would show if it were
    // treated as an end.
    std::string binary;
    for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
    m.Put("plain", "value", 0, false);
    m.Put("binary", binary, 0, false);
    m.Put("ttl", "soon", 42, false);
    m.Put("\xD6\xD0\xCE\xC4", "gbk key", 0, false);
    m.Put(123456u, ByteString("by integer"));
    m.Put(123457u, int64_t{-99});
    m.Put("removed", "x", 0, false);
    m.Put("grown", "small", 0, false);
    // The last argument keeps this entry out of the file, so it is absent from the expected lines.
    m.Put("memory", "never written", 0, true);
    // Puts the first versions on disk, so that removing "removed" and enlarging "grown" each free
    // a record. "grown2" is put twice after this point; its short value is never written and frees
    // nothing.
    m.FlashData();
    m.Remove("removed");
    m.Put("grown", std::string(200, 'g'), 0, false);
    m.Put("grown2", std::string(10, 'h'), 0, false);
    m.Put("grown2", std::string(60, 'i'), 0, false);
  }
  const std::vector<std::string> got = run_peer("read", path);
  std::vector<std::string> live;
  std::vector<std::string> freed;
  for (const auto& l : got) (l[0] == 'F' ? freed : live).push_back(l);
  std::string binary;
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  // Fields are kind, key, value in hex, integer value and expiry. An empty value leaves two spaces
  // in a row, as for 123457. The expiry of "ttl" is the bare 42, since timeouts below 100 are
  // stored as given and never expire.
  want = {
      "S " + to_hex("plain") + " " + to_hex("value") + " 0 0",
      "S " + to_hex("binary") + " " + to_hex(binary) + " 0 0",
      "S " + to_hex("ttl") + " " + to_hex("soon") + " 0 42",
      "S " + to_hex("\xD6\xD0\xCE\xC4") + " " + to_hex("gbk key") + " 0 0",
      "I 123456 " + to_hex("by integer") + " 0 0",
      "I 123457  -99 0",
      "S " + to_hex("grown") + " " + to_hex(std::string(200, 'g')) + " 0 0",
      "S " + to_hex("grown2") + " " + to_hex(std::string(60, 'i')) + " 0 0",
  };
  // Only this side is sorted, so the comparison also needs the script to print live records in
  // byte order.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(live, want);
  EXPECT_EQ(freed.size(), 2u);  // "removed" and the first "grown"
}

TEST(HugeHashFilePeer, WeLoadWhatPythonWrote) {
  if (!peer_ready()) GTEST_SKIP() << "python3 with xxhash is not installed (scripts/setup)";
  testing::TempDir dir;
  const std::string path = dir / "peer.db";
  const std::vector<std::string> expected = run_peer("write", path);
  // With no lines the loop below would check nothing and pass.
  ASSERT_FALSE(expected.empty());
  TYQ_Huge_HashMap_File m(path, true, false);
  size_t freed = 0;
  for (const auto& l : expected) {
    SCOPED_TRACE(l);
    std::istringstream in(l);
    std::string kind, key, value;
    int64_t ival = 0, expiry = 0;
    in >> kind;
    if (kind == "F") {
      int64_t pos = 0;
      int32_t cap = 0;
      in >> pos >> cap;
      const auto units = m.blank_units();
      // Searched by position and size, so the order of the free list doesn't matter.
      EXPECT_TRUE(std::any_of(units.begin(), units.end(), [&](const TYQ_Blank_unit_rec& u) {
        return u.abs_file_pos == pos && u.space_size == cap;
      }));
      ++freed;
      continue;
    }
    in >> key;
    // Extraction skips any run of spaces, so with an empty value the integer would be read as the
    // value: "I 5  -99 0" would give value "-99" and integer 0.
    if (l.find("  ") != std::string::npos) {
      value.clear();
    } else {
      in >> value;
    }
    in >> ival >> expiry;
    if (kind == "S") {
      ByteString v;
      int64_t iv = 0;
      // The typed Get looks the key up untrimmed, which suits keys of arbitrary bytes. Text and
      // integer are both asked for, as a record carries the two side by side.
      EXPECT_TRUE(m.Get(ByteString(from_hex(key)), v));
      EXPECT_EQ(v, from_hex(value));
      EXPECT_TRUE(m.Get(ByteString(from_hex(key)), iv));
      EXPECT_EQ(iv, ival);
    } else {
      const auto k = static_cast<uint32_t>(std::stoul(key));
      ByteString v;
      int64_t iv = 0;
      EXPECT_TRUE(m.Get(k, v));
      EXPECT_EQ(v, from_hex(value));
      EXPECT_TRUE(m.Get(k, iv));
      EXPECT_EQ(iv, ival);
    }
  }
  // Each freed line was found above; equal counts rule out extra free units.
  EXPECT_EQ(m.blank_units().size(), freed);
  EXPECT_EQ(m.Get("gone"), "");
}

}  // namespace yq_hugedata_index_peer_test
}  // namespace qelt
