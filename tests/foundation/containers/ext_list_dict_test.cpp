/*
 * Exercises a store that keeps text-keyed and integer-keyed entries in two separate trees, with
 * optional expiry and a binary save format. The tests act through the store's public calls, then
 * compare its content with expected lists, mostly by copying it out with walk_all. Expiry tests
 * hold a ManualClock for their whole length, so time moves in them by explicit steps. Format tests
 * build the expected bytes field by field with le. The last test replays random operations on the
 * store and on two std::map models, whose joined content must match the walk in order.
 */
#include "foundation/containers/ext_list_dict.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "foundation/containers/yq_classes_stream.h"
#include "foundation/system/ex_funcs_time.h"
#include "support/test_clock.h"

namespace qelt {
namespace ext_list_dict_test {

struct Obj : TObject {
  int id = 0;
};

// Holds owned copies of the key and the value text, so a result stays readable after the walk has
// ended and its entries were changed or removed.
struct Seen {
  int32_t index;
  std::string key;
  std::string text;
};

std::vector<Seen> walk_all(TDictionary& d) {
  std::vector<Seen> out;
  d.ForEach_Ex(
      [&](int32_t index, const ByteString& key, Variant& item, intptr_t, bool&) {
        out.push_back({index, key.str(), item.to_text().str()});
      },
      0);
  return out;
}

// Takes the length from Size, so zero bytes inside the data are kept; the stream position plays no
// part.
std::string bytes_of(TYQ_MemoryStream& ms) {
  return std::string(reinterpret_cast<const char*>(ms.Memory()), static_cast<size_t>(ms.Size()));
}

// Gives the n low bytes of v, lowest first: le(6, 4) is 06 00 00 00, and -3 cast to unsigned over
// 8 bytes is FD followed by seven FF. Higher bytes are dropped.
std::string le(uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

int64_t now_2010() { return msec_since_2010(now_datetime()); }

TEST(KeyedStore, ByteStringKeysIgnoreAsciiCase) {
  TDictionary d;
  d.SetValue("Abc", int64_t{7});
  EXPECT_EQ(d.GetValue_int("aBC", 5), 7);
  EXPECT_EQ(d.GetValue_int("abd", 5), 5);
  d.SetValue("ABC", ByteString("x"));  // the same key: replaced, not added
  EXPECT_EQ(walk_all(d).size(), 1u);
  EXPECT_EQ(d.GetValue("abc"), "x");
  // The same text in 936 and in UTF-8 is one key; the key ends at its first zero byte.
  d.SetValue(ByteString(std::string("\xC4\xE3", 2), CP_GBK), int64_t{1});
  d.SetValue(ByteString(std::string("\xE4\xBD\xA0", 3), CP_UTF8), int64_t{2});
  // Looking up by the 936 spelling finds the 2 that was set through the UTF-8 spelling, so the
  // second set replaced the 1.
  EXPECT_EQ(d.GetValue_int(ByteString(std::string("\xC4\xE3", 2), CP_GBK), 0), 2);
  EXPECT_EQ(d.GetValue_int(ByteString(std::string("abc\0zz", 6)), 0), 0);  // text "x"
  EXPECT_TRUE(d.KeyExists(ByteString(std::string("ABC\0q", 5))));
}

TEST(KeyedStore, WalkOrderAndKeyTexts) {
  TDictionary d;
  for (int64_t k : {1, 2, -1}) d.SetValue(k, k * 10);
  for (const char* k : {"b", "abc", "AB", "C", "a"}) d.SetValue(ByteString(k), ByteString(k));
  const auto seen = walk_all(d);
  std::vector<std::string> keys;
  for (const Seen& s : seen) keys.push_back(s.key);
  // Text keys come first, ascending without regard to case, with a prefix before the longer key
  // (AB before abc). Integer keys follow in descending unsigned order, where -1 is the largest
  // value and so precedes 2 and 1.
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "AB", "abc", "b", "C", "-1", "2", "1"}));
  // The index passed by ForEach_Ex tells the tree: 0 for the five text entries, 1 for the integer
  // ones.
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].index, i < 5 ? 0 : 1);
  EXPECT_EQ(seen[5].text, "-10");
  // ForEach passes index 0 for every entry and the same key texts.
  std::vector<std::string> plain;
  d.ForEach(
      [&](int32_t index, const ByteString& key, Variant&, int64_t tag) {
        EXPECT_EQ(index, 0);
        EXPECT_EQ(tag, 77);
        plain.push_back(key.str());
      },
      77);
  EXPECT_EQ(plain, keys);
  // The largest unsigned key, and negative keys, come first.
  d.SetValue(INT64_MAX, int64_t{1});
  d.SetValue(INT64_MIN, int64_t{1});
  const auto again = walk_all(d);
  // Positions 5 to 7 follow the five text entries. As unsigned values -1 is 2^64-1, INT64_MIN is
  // 2^63 and INT64_MAX is 2^63-1, which gives this order.
  EXPECT_EQ(again[5].key, "-1");
  EXPECT_EQ(again[6].key, "-9223372036854775808");
  EXPECT_EQ(again[7].key, "9223372036854775807");
}

TEST(KeyedStore, StoppingAtTheFirstTextEntrySkipsTheIntegerTree) {
  TDictionary d;
  d.SetValue("a", int64_t{1});
  d.SetValue("b", int64_t{2});
  d.SetValue(5, int64_t{3});
  int calls = 0;
  d.ForEach_Ex(
      [&](int32_t, const ByteString&, Variant&, intptr_t, bool& next) {
        ++calls;
        // Clearing the flag ends the whole walk, not just the current tree: neither "b" nor the
        // integer key 5 may be reported.
        next = false;
      },
      0);
  EXPECT_EQ(calls, 1);
  // A callback that raises is dropped and the walk goes on.
  calls = 0;
  d.ForEach([&](int32_t, const ByteString&, Variant&, int64_t) {
    ++calls;
    throw std::runtime_error("boom");
  }, 0);
  EXPECT_EQ(calls, 3);
  d.ForEach(nullptr, 0);
  d.ForEach_Ex(nullptr, 0);
}

TEST(KeyedStore, ZeroAndEmptyKeysHoldNothing) {
  TDictionary d;
  d.SetValue(0, int64_t{5});
  d.SetValue("", int64_t{5});
  // The key ends at its first zero byte, which is the first byte here, so this is the empty key
  // again despite its length of 2.
  d.SetValue(ByteString(std::string("\0x", 2)), int64_t{5});
  EXPECT_FALSE(d.KeyExists(0));
  EXPECT_FALSE(d.KeyExists(""));
  EXPECT_TRUE(walk_all(d).empty());
  EXPECT_EQ(d.GetValue_int("", 9), 9);
  EXPECT_TRUE(d.GetVarValue(0).is_empty());
}

TEST(KeyedStore, ExpiryFollowsTheClock) {
  testing::ManualClock clock;
  TDictionary d;
  auto obj = std::make_shared<Obj>();
  // A time-out below 1000 is raised to 1000 and 200 ms are added on top, so 500 gives 1200. Larger
  // values just gain the 200: 3000 becomes 3200.
  d.SetValueVar("k", Variant(int64_t{42}), 500);  // expires 1200 ms ahead
  d.SetValueVar("o", Variant(std::shared_ptr<TObject>(obj)), 500);
  d.SetValueVar(9, Variant(int64_t{1}), 500);
  clock.advance(1150);
  EXPECT_EQ(d.GetVarValue("k").int_bits(), 42);
  clock.advance(150);  // 1300 ms: past the expiry
  // Reads that do not check expiry still see the entries.
  EXPECT_EQ(d.GetValue_int("k", 0), 42);
  EXPECT_EQ(d.GetValueObject("o"), obj);
  EXPECT_TRUE(d.KeyExists("k"));
  EXPECT_EQ(walk_all(d).size(), 3u);
  // GetVarValue reads empty and removes.
  EXPECT_TRUE(d.GetVarValue("k").is_empty());
  EXPECT_FALSE(d.KeyExists("k"));
  // Unlike the text-key form used above, the integer-key GetValue_int checks expiry: entry 9 held
  // 1, yet it reads as 0 and is gone afterwards.
  EXPECT_EQ(d.GetValue_int(9), 0);
  EXPECT_FALSE(d.KeyExists(9));
  // A setter without time-out keeps an earlier expiry; with one it moves it.
  d.SetValueVar("m", Variant(int64_t{1}), 3000);  // 3200 ahead
  clock.advance(1000);
  // Changes the value only. The expiry stays at 3200 ms after the first set, so m is gone at 3300
  // although it was written again at 1000.
  d.SetValue("m", int64_t{2});
  d.SetValueVar("n", Variant(int64_t{1}), 3000);
  clock.advance(2300);  // m: 3300 since set, n: 2300
  EXPECT_TRUE(d.GetVarValue("m").is_empty());
  EXPECT_EQ(d.GetVarValue("n").int_bits(), 1);
  // Counting from when m was set, n would have expired at 4200. This set at 3300 moves that to
  // 4500, so n still reads at 4400 and is empty at 4600.
  d.SetValueVar("n", Variant(int64_t{3}), 100);  // min 1000 + 200 from now
  clock.advance(1100);
  EXPECT_EQ(d.GetVarValue("n").int_bits(), 3);
  clock.advance(200);
  EXPECT_TRUE(d.GetVarValue("n").is_empty());
}

TEST(KeyedStore, RemoveExpireTakesTheFirstExpiredInKeyOrder) {
  testing::ManualClock clock;
  TDictionary d;
  // The keys go in unsorted, so the result can show that removal follows key order and not the
  // order of insertion.
  for (const char* k : {"e", "c", "a", "d", "b"}) d.SetValueVar(k, Variant(int64_t{1}), 1000);
  d.SetValue("aa", int64_t{1});        // never expires
  d.SetValueVar(7, Variant(int64_t{1}), 1000);  // integer entries are never touched
  clock.advance(5000);
  d.RemoveExpire(0);
  d.RemoveExpire(-3);
  EXPECT_EQ(walk_all(d).size(), 7u);
  // The argument limits the number of entries removed, not the number looked at: "aa" lies between
  // a and b, has no expiry and does not use up the count, so both a and b go.
  d.RemoveExpire(2);
  std::vector<std::string> keys;
  for (const Seen& s : walk_all(d)) keys.push_back(s.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"aa", "c", "d", "e", "7"}));
  // Takes the remaining expired text entries c, d and e without a limit, leaving "aa" and the
  // integer entry 7.
  d.pack();
  EXPECT_EQ(walk_all(d).size(), 2u);
}

TEST(KeyedStore, ObjectValuesAreTheirOwnKind) {
  TDictionary d;
  auto obj = std::make_shared<Obj>();
  // The weak pointer watches the object's lifetime without prolonging it, so the checks below see
  // only the references held by the test and by the store.
  std::weak_ptr<Obj> watch = obj;
  d.SetValue("o", std::shared_ptr<TObject>(obj));
  d.SetValue(3, std::shared_ptr<TObject>(obj));
  EXPECT_EQ(d.GetValueObject("O"), obj);
  EXPECT_EQ(d.GetValueObject(3), obj);
  EXPECT_EQ(d.GetValue_int("o", 5), 5);  // an object is no number
  EXPECT_EQ(d.GetValue_int(3), 0);
  EXPECT_EQ(d.GetValue("o"), "");
  // A number is never an object, whatever its value.
  const auto addr = static_cast<int64_t>(reinterpret_cast<uintptr_t>(obj.get()));
  // Stores the object's own address as a number and as text. A store that told objects from
  // numbers by their value would hand these back as objects.
  d.SetValue("n", addr);
  d.SetValue(4, addr);
  d.SetValue("t", ByteString(std::to_string(addr)));
  EXPECT_EQ(d.GetValueObject("n"), nullptr);
  EXPECT_EQ(d.GetValueObject(4), nullptr);
  EXPECT_EQ(d.GetValueObject("t"), nullptr);
  EXPECT_EQ(d.GetValueObject("missing"), nullptr);
  // Dropping the store's references releases the object; the entries stay.
  obj.reset();
  EXPECT_FALSE(watch.expired());
  d.FreeValuesAsOBject();
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(d.KeyExists("o"));
  // The entry survives with a null value, so a key check alone does not prove that an object is
  // still there.
  EXPECT_TRUE(d.GetVarValue("o").is_null());
  // Removing an entry releases its object at once.
  auto obj2 = std::make_shared<Obj>();
  std::weak_ptr<Obj> watch2 = obj2;
  // The pointer is moved in, which leaves the store as the only owner; removing the key must
  // therefore destroy the object.
  d.SetValue("p", std::shared_ptr<TObject>(std::move(obj2)));
  d.RemoveKey("P");
  EXPECT_TRUE(watch2.expired());
}

TEST(KeyedStore, NonNumericTextReadsAsTheDefault) {
  TDictionary d;
  d.SetValue("t", ByteString("hello"));
  d.SetValue("n", ByteString("123"));
  d.SetValue(1, ByteString("hello"));
  d.SetValue(2, ByteString("-45"));
  EXPECT_EQ(d.GetValue_int("t", 8), 8);
  EXPECT_EQ(d.GetValue_int("n", 8), 123);
  // The integer-key form takes no default here and falls back to 0, while the text-key form above
  // returns the caller's 8.
  EXPECT_EQ(d.GetValue_int(1), 0);
  EXPECT_EQ(d.GetValue_int(2), -45);
  EXPECT_EQ(d.GetValue(2), "-45");
  d.SetValue(5, int64_t{6});
  EXPECT_EQ(d.GetValue(5), "");  // the integer form gives text values only
  EXPECT_EQ(d.GetValue("missing"), "");
  d._Set_Values("x", "y");
  EXPECT_EQ(d._Get_Values("X"), "y");
}

TEST(KeyedStore, RemoveKeyAndClear) {
  TDictionary d;
  d.SetValue("A*b", int64_t{1});
  d.SetValue("ab", int64_t{2});
  d.SetValue(7, int64_t{3});
  d.RemoveKey("a*B");  // equal ignoring case, no pattern
  EXPECT_FALSE(d.KeyExists("A*b"));
  EXPECT_TRUE(d.KeyExists("ab"));
  d.RemoveKey("a*");
  EXPECT_TRUE(d.KeyExists("ab"));
  d.RemoveKey(7);
  d.RemoveKey(8);
  EXPECT_FALSE(d.KeyExists(7));
  d.SetValue(8, int64_t{3});
  d.clear();
  EXPECT_TRUE(walk_all(d).empty());
}

// A callback may change the store it is walking. The walk must go on from the current key's place
// in the order even if that entry is gone: new keys ahead are visited, removed ones are not, and
// keys added behind are missed.
TEST(KeyedStore, WalkCallbacksMayAddAndRemoveEntries) {
  TDictionary d;
  for (const char* k : {"a", "c", "e", "g"}) d.SetValue(ByteString(k), int64_t{1});
  for (int64_t k : {4, 3, 2, 1}) d.SetValue(k, k);
  std::vector<std::string> visited;
  d.ForEach(
      [&](int32_t, const ByteString& key, Variant& item, int64_t) {
        visited.push_back(key.str());
        if (key == "a") {
          d.RemoveKey("c");               // an entry still ahead
          d.SetValue("d", int64_t{2});    // a new entry ahead: visited
          d.SetValue("0", int64_t{2});    // a new entry behind: not visited
        }
        if (key == "d") d.RemoveKey("d");  // the entry being visited
        if (key == "e") {
          d.RemoveExpire(5);
          d.clear();                       // everything, the rest of the walk included
          // The item reference must stay usable after clear has removed its entry, and it then
          // reads as empty.
          EXPECT_TRUE(item.is_empty());
        }
        if (key == "3") d.RemoveKey(2);
      },
      0);
  EXPECT_EQ(visited, (std::vector<std::string>{"a", "d", "e"}));
  EXPECT_TRUE(walk_all(d).empty());

  for (int64_t k : {4, 3, 2, 1}) d.SetValue(k, k);
  visited.clear();
  d.ForEach(
      [&](int32_t, const ByteString& key, Variant&, int64_t) {
        visited.push_back(key.str());
        if (key == "3") {
          d.RemoveKey(2);
          // Removes the entry being visited along with its successor 2, so the walk has to find 1
          // as the next key below 3.
          d.RemoveKey(3);
          d.SetValue(-5, int64_t{1});  // before 4 in this order: not visited
        }
        EXPECT_EQ(d.GetValue_int(1), 1);  // re-entering with a read
      },
      0);
  EXPECT_EQ(visited, (std::vector<std::string>{"4", "3", "1"}));
  std::vector<std::string> left;
  for (const Seen& s : walk_all(d)) left.push_back(s.key);
  EXPECT_EQ(left, (std::vector<std::string>{"-5", "4", "1"}));
}

TEST(KeyedStore, CopyFromAndClone) {
  testing::ManualClock clock;
  TDictionary a, b;
  a.SetValue("x", ByteString("1"));
  a.SetValueVar("y", Variant(int64_t{2}), 5000);
  a.SetValue(3, int64_t{3});
  b.SetValue("old", int64_t{0});
  b.CopyFrom(a);
  // CopyFrom replaces the target's content and does not merge into it.
  EXPECT_FALSE(b.KeyExists("old"));
  EXPECT_EQ(b.GetValue("x"), "1");
  EXPECT_EQ(b.GetValue_int(3), 3);
  a.SetValue("x", ByteString("changed"));
  EXPECT_EQ(b.GetValue("x"), "1");  // copies, not shared entries
  clock.advance(6000);
  EXPECT_TRUE(b.GetVarValue("y").is_empty());  // the expiry came along
  auto c = a.Clone();
  EXPECT_EQ(c->GetValue("x"), "changed");
  // Copying a store onto itself must keep its content; emptying the target before reading the
  // source would lose everything.
  c->CopyFrom(*c);
  EXPECT_EQ(c->GetValue_int(3), 3);
}

TEST(KeyedStore, SaveFormatBytes) {
  testing::ManualClock clock;
  {
    TDictionary empty;
    TYQ_MemoryStream ms;
    // An empty store still writes two four-byte counts, one for each tree, which makes 8 bytes.
    EXPECT_EQ(empty.SaveToStream(&ms), 8);
    EXPECT_EQ(bytes_of(ms), std::string(8, '\0'));
    EXPECT_EQ(empty.LoadFromStream(&ms), 0);
  }
  TDictionary d;
  d.SetValueVar("ab", Variant(ByteString("ab")), 4800);
  // Matches the 4800 ms time-outs plus the added 200. One value serves all records because the
  // clock is not advanced until after the first save.
  const int64_t exp = now_2010() + 5000;
  d.SetValueVar(ByteString(std::string("\xE4\xBD\xA0"), CP_UTF8), Variant(ByteString(std::string("\xE4\xBD\xA0"), CP_UTF8)),
                4800);
  d.SetValue("forever", int64_t{1});  // no expiry: not written, not counted
  d.SetValueVar(-2, Variant(int64_t{-3}), 4800);
  d.SetValueVar(5, Variant(true), 4800);
  d.SetValueVar(6, Variant(std::shared_ptr<TObject>(std::make_shared<Obj>())), 4800);
  d.SetValueVar(7, Variant(uint32_t{9}), 4800);
  d.SetValueVar(8, Variant(1.5), 4800);
  d.SetValueVar(9, Variant(WideString(u"w")), 4800);
  d.SetValueVar(10, Variant(int64_t{1}), 4800);
  d.RemoveKey(10);
  const std::string e = le(static_cast<uint64_t>(exp), 8);
  // An integer record is the 8-byte expiry, kind byte 1 and the 8-byte key, followed by a tag and
  // its value. Tag 0A carries an 8-byte integer, 0B a four-byte length and text, and 0C nothing
  // more.
  const auto int_rec = [&](int64_t key, const std::string& rest) {
    return e + "\x01" + le(static_cast<uint64_t>(key), 8) + rest;
  };
  // The integer tree is written first, with its count, in walk order: -2, then 9 down to 5. The
  // removed key 10 is not counted. The object, the uint32_t and the double are written as a bare
  // 0C, and true becomes the integer 1. Text records use kind byte 2 and a length before the key.
  const std::string want =
      le(6, 4) +
      int_rec(-2, "\x0A" + le(static_cast<uint64_t>(-3), 8)) +
      int_rec(9, "\x0B" + le(1, 4) + "w") +
      int_rec(8, "\x0C") +
      int_rec(7, "\x0C") +
      int_rec(6, "\x0C") +
      int_rec(5, "\x0A" + le(1, 8)) +
      le(2, 4) +
      e + "\x02" + le(2, 4) + "ab" + "\x0B" + std::string("\x02\x00\x00\x00", 4) + "ab" +
      // The key as stored; the value in the default code page (936).
      e + "\x02" + le(3, 4) + "\xE4\xBD\xA0" + "\x0B" + le(2, 4) + "\xC4\xE3";
  TYQ_MemoryStream ms;
  ms.Write("zz", 2);  // the result counts from the position it started at
  EXPECT_EQ(d.SaveToStream(&ms), static_cast<int32_t>(want.size()));
  EXPECT_EQ(bytes_of(ms), "zz" + want);
  // Entries already expired are not written either.
  clock.advance(6000);
  TYQ_MemoryStream ms2;
  // The 5000 ms expiries have passed after 6000 ms, and "forever" has none, so just the two zero
  // counts remain.
  EXPECT_EQ(d.SaveToStream(&ms2), 8);
}

TEST(KeyedStore, EntryRecordReadsBackAndRefusesBadRecords) {
  testing::ManualClock clock;
  TDictionary_TreeNode n;
  n.Node_type = 2;
  n.set_key("Key");
  n.value = Variant(ByteString("val"));
  n.Timeout_PTS_MSec = now_2010() + 10000;
  TYQ_MemoryStream ms;
  const int32_t w = n.SaveToStream(&ms);
  // Expiry 8, kind 1, key length 4, "Key" 3, tag 1, value length 4 and "val" 3 make 24 bytes.
  EXPECT_EQ(w, 8 + 1 + 4 + 3 + 1 + 4 + 3);
  ms.SetPosition(0);
  TDictionary_TreeNode r;
  EXPECT_EQ(r.LoadFromStream(&ms), w);
  EXPECT_EQ(r.key, "Key");
  EXPECT_EQ(r.Node_type, 2);
  EXPECT_EQ(r.value.to_text(), "val");
  EXPECT_EQ(r.Timeout_PTS_MSec, n.Timeout_PTS_MSec);
  n.Timeout_PTS_MSec = 0;
  // A node without an expiry writes nothing and returns 0, which is why such entries are absent
  // from a saved store.
  EXPECT_EQ(n.SaveToStream(&ms), 0);

  struct Bad {
    const char* what;
    std::string bytes;
  };
  // Each record breaks at a different check: 5 bytes cannot hold the expiry, 3 is no known kind,
  // 0xFFFFFFF0 is -16 as a signed length, two lengths exceed the bytes left, and the last gives 4
  // of the 8 value bytes.
  const Bad bad[] = {
      {"short", std::string(5, '\0')},
      {"kind 3", le(0, 8) + "\x03"},
      {"negative key length", le(0, 8) + "\x02" + le(0xFFFFFFF0u, 4)},
      {"key longer than the stream", le(0, 8) + "\x02" + le(1000000, 4) + "ab"},
      {"value longer than the stream", le(0, 8) + "\x01" + le(1, 8) + "\x0B" + le(0x7FFFFFFF, 4)},
      {"missing value", le(0, 8) + "\x01" + le(1, 8) + "\x0A" + "1234"},
  };
  for (const Bad& b : bad) {
    TYQ_DataBlock_Stream in(b.bytes.data(), static_cast<int32_t>(b.bytes.size()));
    EXPECT_EQ(r.LoadFromStream(&in), -1) << b.what;
    // The node still holds the key from the good read above, so a refused record must not replace
    // it, even when the failure comes late in the record.
    EXPECT_EQ(r.key, "Key") << b.what;  // unchanged
  }
  // A record with another tag leaves the value as it was.
  const std::string other = le(0, 8) + "\x01" + le(4, 8) + "\x0C";
  TYQ_DataBlock_Stream in(other.data(), static_cast<int32_t>(other.size()));
  // Expiry 8, kind 1, key 8 and tag 1 make 18 bytes. The key fields are replaced, so the old text
  // key is emptied as the node becomes an integer one.
  EXPECT_EQ(r.LoadFromStream(&in), 18);
  EXPECT_EQ(r.Key_int, 4);
  EXPECT_EQ(r.key, "");
  EXPECT_EQ(r.value.to_text(), "val");
  auto copy = r.Clone();
  EXPECT_EQ(copy->Key_int, 4);
  EXPECT_EQ(copy->value.to_text(), "val");
}

// Random operations against std::map models of both trees, several seeds.
TEST(KeyedStore, MatchesMapModelsOnRandomOperations) {
  // Fixed seeds make a failing run repeatable; the seed is printed with the final comparison.
  for (uint32_t seed : {3u, 17u, 256u, 9001u}) {
    std::mt19937_64 rng(seed);
    TDictionary d;
    // Integer model ordered as the store orders: descending unsigned.
    std::map<uint64_t, int64_t, std::greater<>> ints;
    // Text model keyed by the upper-cased key, keeping the first spelling.
    std::map<std::string, std::pair<std::string, int64_t>> strs;
    // Keys have 0 to 3 characters from a small alphabet, so empty keys and keys differing only in
    // case turn up often.
    const auto rand_key = [&] {
      static const char kAlpha[] = "aAbBzZ_";
      std::string k;
      const int n = static_cast<int>(rng() % 4);
      for (int i = 0; i < n; ++i) k.push_back(kAlpha[rng() % 7]);
      return k;
    };
    // Folding to upper case also fixes the sort order: '_' comes after 'Z' but before 'a', so a
    // store that compared in lower case would order these keys differently.
    const auto upper = [](std::string s) {
      for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return s;
    };
    for (int step = 0; step < 3000; ++step) {
      const int op = static_cast<int>(rng() % 8);
      const int64_t ik = static_cast<int64_t>(rng() % 40) - 20 +
                         ((rng() % 5 == 0) ? INT64_MIN / 2 : 0);
      const std::string sk = rand_key();
      const auto val = static_cast<int64_t>(rng() % 1000);
      switch (op) {
        case 0:
        case 1:
          d.SetValue(ik, val);
          // Key 0 holds nothing in the store, so the model must skip it too; the empty text key is
          // treated the same way below.
          if (ik != 0) ints[static_cast<uint64_t>(ik)] = val;
          break;
        case 2:
        case 3:
          d.SetValue(ByteString(sk), val);
          if (!sk.empty()) {
            auto it = strs.find(upper(sk));
            if (it == strs.end()) {
              strs[upper(sk)] = {sk, val};
            } else {
              // Only the value changes. Setting "aB" to 5 and then "Ab" to 9 leaves a single entry
              // that walks as aB=9.
              it->second.second = val;
            }
          }
          break;
        case 4:
          d.RemoveKey(ik);
          ints.erase(static_cast<uint64_t>(ik));
          break;
        case 5:
          d.RemoveKey(ByteString(sk));
          strs.erase(upper(sk));
          break;
        case 6: {
          auto it = ints.find(static_cast<uint64_t>(ik));
          ASSERT_EQ(d.GetValue_int(ik), it == ints.end() ? 0 : it->second);
          // Needed beside the value check, because a missing integer key and a stored 0 both read
          // as 0.
          ASSERT_EQ(d.KeyExists(ik), it != ints.end());
          break;
        }
        default: {
          auto it = strs.find(upper(sk));
          // Stored values run from 0 to 999, so -1 can only mean that the key is missing.
          ASSERT_EQ(d.GetValue_int(ByteString(sk), -1),
                    (sk.empty() || it == strs.end()) ? -1 : it->second.second);
          break;
        }
      }
    }
    std::vector<std::string> want, got;
    // Text entries are listed before integers to mirror the walk, so the comparison checks order
    // and spelling as well as content.
    for (const auto& [u, kv] : strs) want.push_back(kv.first + "=" + std::to_string(kv.second));
    for (const auto& [k, v] : ints) {
      want.push_back(std::to_string(static_cast<int64_t>(k)) + "=" + std::to_string(v));
    }
    for (const Seen& s : walk_all(d)) got.push_back(s.key + "=" + s.text);
    ASSERT_EQ(got, want) << "seed " << seed;
  }
}

}  // namespace
}  // namespace qelt
