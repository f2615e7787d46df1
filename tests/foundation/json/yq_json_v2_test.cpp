#include "foundation/json/yq_json_v2.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "foundation/containers/yq_classes_stream.h"
#include "support/temp_tree.h"

#include "foundation/bytes/hex.h"
#include "support/json_cases.h"

namespace qelt {
namespace yq_json_v2_test {

using testing::q;
std::string hex(std::string_view s) { return to_hex(s); }

// The compact text of a parse, or "<absent>".
std::string reparsed(const ByteString& text) {
  TJsonPtr n = TJsonObject::Parse(text);
  return n ? json(n).asJson(false).str() : "<absent>";
}

// ---------------------------------------------------------------------------------------
// Member index

TEST(JsonMemberIndex, KeyHashValues) {
  const struct {
    const char* key;
    uint32_t hash;
  } cases[] = {
      {"a", 0x9E370142}, {"A", 0x9E370142}, {"ab", 0x57EEA385}, {"", 0},
      {"name", 0x490BA4A5}, {"size", 0x49B17ABF}, {"type", 0x49D64746}, {"time", 0x49D235B3},
      // Longer keys: whole steps of several bytes and the bytes after them, high bytes too.
      {"Dev_ID", 0xAC6287D1}, {"abcdefgh", 0xCDF7422C}, {"x-Ab\xC8z\xFFq9", 0x4A9902BC},
      {"local_port", 0x3C060F19}, {"0123456789abcdefXYZ", 0xFA3BF140},
  };
  for (const auto& c : cases) EXPECT_EQ(key_hash(c.key), c.hash) << c.key;
}

TEST(JsonMemberIndex, MembersAreListedByHashDescending) {
  TJsonPtr o = TJsonObject::CreateObject();
  TJsonRef r(o);
  r.Put("name", "n");
  r.Put("size", int64_t{1});
  r.Put("type", int64_t{2});
  r.Put("time", int64_t{3});
  ASSERT_EQ(r.KeyCount(), 4);
  const char* want[] = {"type", "time", "size", "name"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(r.KeyOf(i), want[i]);
  EXPECT_EQ(r.KeyOf(4), "");
  EXPECT_EQ(r.KeyOf(-1), "");
  EXPECT_EQ(r.asJson(false), q("{QtypeQ:2,QtimeQ:3,QsizeQ:1,QnameQ:QnQ}"));
}

TEST(JsonMemberIndex, EqualHashesOrderByFoldedKey) {
  // "A\xC1" and "B@" share a hash; 'A' < 'B' decides. Case variants are one member.
  ASSERT_EQ(key_hash("A\xC1"), key_hash("B@"));
  TJsonTableString t;
  t.Put("B@", std::make_unique<TJsonObject>(int64_t{2}));
  t.Put("A\xC1", std::make_unique<TJsonObject>(int64_t{1}));
  t.Put("b@", std::make_unique<TJsonObject>(int64_t{3}));
  ASSERT_EQ(t.count(), 2);
  TJsonObject* v = nullptr;
  EXPECT_EQ(t.KeyOF(0, v), "A\xC1");
  EXPECT_EQ(json(v).AsInteger(), 1);
  EXPECT_EQ(t.KeyOF(1, v), "b@");  // the latest spelling, the latest value
  EXPECT_EQ(json(v).AsInteger(), 3);
  EXPECT_EQ(t.KeyOF(2, v), "");
  EXPECT_EQ(v, nullptr);
}

TEST(JsonMemberIndex, PutNoneRemovesAndFreesAndEmptyTableHasNoKeys) {
  TJsonTableString t;
  TJsonObject* v = nullptr;
  EXPECT_EQ(t.KeyOF(0, v), "");
  EXPECT_TRUE(t.IsEmpty());
  t.Put("KEY", std::make_unique<TJsonObject>(int64_t{1}));
  t.Put("Key", std::make_unique<TJsonObject>(int64_t{2}));
  EXPECT_EQ(t.count(), 1);
  EXPECT_EQ(t.KeyOF(0, v), "Key");
  EXPECT_EQ(t.Put("kEY", nullptr), nullptr);
  EXPECT_EQ(t.count(), 0);
  EXPECT_EQ(t.Get("key"), nullptr);
  t.Delete("missing");  // nothing happens
  EXPECT_EQ(t.count(), 0);
}

// Tree shape checks through a subclass that may see the root.
struct ProbeTable : TJsonTableString {
  // The height, or -1 when a balance factor is wrong or an entry is out of order.
  int check(TJsonAvlEntry e) {
    if (!e) return 0;
    const int a = check(e->link[RJsonAvlEntry::kEarlier]);
    const int b = check(e->link[RJsonAvlEntry::kLater]);
    if (a < 0 || b < 0 || b - a != e->balance || std::abs(b - a) > 1) return -1;
    if (e->link[0] && CompareEntries(e->link[0], e) >= 0) return -1;
    if (e->link[1] && CompareEntries(e->link[1], e) <= 0) return -1;
    return std::max(a, b) + 1;
  }
  int height() { return check(FRoot); }
  // The same check on any table.
  static int height_of(TJsonAvlTree& t) {
    TJsonAvlEntry TJsonAvlTree::*root = &ProbeTable::FRoot;
    ProbeTable probe;
    return probe.check(t.*root);
  }
};

TEST(JsonMemberIndex, RandomPutsAndDeletesStayBalancedAndMatchAModel) {
  std::mt19937 rng(7);
  ProbeTable t;
  std::map<std::string, int64_t> model;  // upper-cased key -> value
  auto upper = [](std::string s) {
    for (char& c : s)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
  };
  for (int step = 0; step < 6000; ++step) {
    std::string k = "k" + std::to_string(rng() % 700);
    if (rng() % 2) k[0] = 'K';
    if (rng() % 3 == 0) {
      t.Delete(k);
      model.erase(upper(k));
    } else {
      t.Put(k, std::make_unique<TJsonObject>(int64_t{step}));
      model[upper(k)] = step;
    }
    if (step % 500 == 0) {
      ASSERT_GE(t.height(), 0) << "step " << step;
    }
  }
  ASSERT_GE(t.height(), 0);
  EXPECT_LE(t.height(), 14);  // 1.44 log2(700) + 2
  ASSERT_EQ(t.count(), static_cast<int32_t>(model.size()));
  for (const auto& [k, v] : model) EXPECT_EQ(json(t.Get(k)).AsInteger(), v) << k;
  // Forward and backward walks give member order: hash descending.
  TJsonAvlIterator it(&t);
  std::vector<uint32_t> fwd;
  for (it.First(); it.GetIter(); it.Next()) fwd.push_back(it.GetIter()->hash);
  ASSERT_EQ(fwd.size(), model.size());
  EXPECT_TRUE(std::is_sorted(fwd.rbegin(), fwd.rend()));
  std::vector<uint32_t> back;
  for (it.Last(); it.GetIter(); it.Prior()) back.push_back(it.GetIter()->hash);
  std::reverse(back.begin(), back.end());
  EXPECT_EQ(back, fwd);
}

TEST(JsonMemberIndex, SearchFindsNeighboursInMemberOrder) {
  TJsonTableString t;
  for (const char* k : {"name", "size", "type", "time"})
    t.Put(k, std::make_unique<TJsonObject>(int64_t{0}));
  // Member order: type, time, size, name.
  const struct {
    const char* key;
    TJsonAvlSearchTypes types;
    const char* want;  // nullptr: none
  } cases[] = {
      {"time", stEQual, "time"},          {"TIME", stEQual, "time"},
      {"time", stLess, "type"},           {"time", stGreater, "size"},
      {"time", stLess | stEQual, "time"}, {"type", stLess, nullptr},
      {"name", stGreater, nullptr},       {"zzz", stEQual, nullptr},
  };
  for (const auto& c : cases) {
    TJsonAvlEntry e = t.Find(c.key, c.types);
    TJsonAvlIterator it(&t);
    it.Search(c.key, c.types);
    if (!c.want) {
      EXPECT_EQ(e, nullptr) << c.key << " " << int(c.types);
      EXPECT_EQ(it.GetIter(), nullptr);
      continue;
    }
    ASSERT_NE(e, nullptr) << c.key << " " << int(c.types);
    EXPECT_EQ(e->key, c.want);
    EXPECT_EQ(it.GetIter(), e);
    // The iterator keeps the path: it can walk on from there.
    it.Next();
    TJsonAvlIterator ref(&t);
    for (ref.First(); ref.GetIter() != e; ref.Next()) {
    }
    ref.Next();
    EXPECT_EQ(it.GetIter(), ref.GetIter());
  }
}

TEST(JsonMemberIndex, LookupsHoldForKeysSpreadOverTheHashRange) {
  std::mt19937 rng(11);
  for (int n : {10, 20, 3000}) {
    TJsonPtr o = TJsonObject::CreateObject();
    std::vector<std::string> keys;
    for (int i = 0; i < n; ++i) {
      std::string k;
      for (int j = 0; j < 8; ++j) k.push_back(static_cast<char>(0x21 + rng() % 0x5E));
      keys.push_back(k);
      json(o).Put(k, int64_t{i});
    }
    for (int i = 0; i < n; ++i) {
      // a later key may equal an earlier one when folded: it then holds the later index
      const int64_t got = json(o).GetInt(keys[static_cast<size_t>(i)], -1);
      EXPECT_GE(got, i);
      EXPECT_EQ(json(o).GetObject(keys[static_cast<size_t>(got)]).AsInteger(), got);
    }
  }
}

// A key's length class decides where its bytes live (in the entry, in the arena, with its
// length before the bytes, on the heap): each keeps its bytes and code page through a put,
// a lookup in other letter case, a new spelling, a read and a removal, in a table of a
// document and in a table made on its own.
TEST(JsonMemberIndex, KeysOfEveryLengthKeepTheirBytes) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{8}, size_t{9}, size_t{253}, size_t{254},
                   size_t{255}, size_t{300}, size_t{70000}}) {
    std::string lower;
    for (size_t i = 0; i < n; ++i) lower.push_back(static_cast<char>('a' + i % 26));
    std::string upper = lower;
    for (char& c : upper) c = static_cast<char>(c - 32);
    const ByteString key(lower, CP_UTF8);
    SCOPED_TRACE("key length " + std::to_string(n));

    TJsonTableString own;  // heap entries and keys
    own.Put(ByteString(upper), std::make_unique<TJsonObject>(int64_t{1}));
    own.Put(key, std::make_unique<TJsonObject>(int64_t{2}));  // same member, new spelling
    ASSERT_EQ(own.count(), 1);
    EXPECT_EQ(json(own.Get(ByteString(upper))).AsInteger(), 2);
    TJsonObject* v = nullptr;
    const ByteString k = own.KeyOF(0, v);
    EXPECT_EQ(k.str(), lower);
    EXPECT_EQ(k.code_page(), n ? CP_UTF8 : CP_GBK);
    own.Delete(ByteString(upper));
    EXPECT_EQ(own.count(), 0);
    own.Put(key, std::make_unique<TJsonObject>(int64_t{3}));  // freed with the table

    TJsonPtr doc = TJsonObject::CreateObject();
    json(doc).Put("other", int64_t{0});
    for (int round = 0; round < 50; ++round) {  // removed keys go back to the arena
      json(doc).Put(ByteString(upper), int64_t{1});
      json(doc).Put(key, int64_t{round});
      EXPECT_EQ(json(doc).GetInt(ByteString(upper), -1), round);
      json(doc).AsObject()->Delete(key);
      EXPECT_EQ(json(doc).KeyCount(), 1);
      if (round == 10) {
        const size_t settled = doc->DocumentArena()->heap_bytes();
        for (int i = 0; i < 40; ++i) {
          json(doc).Put(key, int64_t{i});
          json(doc).AsObject()->Delete(key);
        }
        EXPECT_EQ(doc->DocumentArena()->heap_bytes(), settled);
      }
    }
    json(doc).Put(key, int64_t{7});
    const std::string text = "{\"" + lower + "\":7}";
    EXPECT_EQ(json(doc).GetInt("other", -1), 0);
    EXPECT_EQ(json(doc).KeyOf(json(doc).KeyOf(0) == "other" ? 1 : 0).str(), lower);

    // Read: by the reader's one descent, and by the general reader (a comment first).
    for (const std::string& t : {text, "/**/" + text}) {
      TJsonPtr r = TJsonObject::Parse(t);
      ASSERT_TRUE(r);
      EXPECT_EQ(json(r).KeyOf(0).str(), lower);
      EXPECT_EQ(json(r).GetInt(ByteString(upper), -1), 7);
      EXPECT_EQ(json(r).asJson(false).str(), text);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Document model

TEST(JsonModel, ConversionsOfEveryKind) {
  TJsonPtr arr = std::make_unique<TJsonObject>(json_type_array);
  json(arr).AsArray().Add(int64_t{1});
  json(arr).AsArray().Add(int64_t{2});
  const struct {
    const char* name;
    TJsonPtr node;
    int64_t i;
    double d;
    bool b;
    const char* s;
  } cases[] = {
      {"absent", nullptr, 0, 0.0, false, ""},
      {"null", std::make_unique<TJsonObject>(json_type_null), 0, 0.0, true, "null"},
      {"true", std::make_unique<TJsonObject>(true), 1, 1.0, true, "true"},
      {"false", std::make_unique<TJsonObject>(false), 0, 0.0, false, "false"},
      {"2.5", std::make_unique<TJsonObject>(2.5), 2, 2.5, true, "2.500000"},
      {"3.5", std::make_unique<TJsonObject>(3.5), 4, 3.5, true, "3.500000"},
      {"-2.5", std::make_unique<TJsonObject>(-2.5), -2, -2.5, true, "-2.500000"},
      {"1e20", std::make_unique<TJsonObject>(1e20), std::numeric_limits<int64_t>::max(), 1e20,
       true, "100000000000000000000.000000"},
      {"-1e300", std::make_unique<TJsonObject>(-1e300), std::numeric_limits<int64_t>::min(),
       -1e300, true, nullptr},
      {"nan", std::make_unique<TJsonObject>(std::nan("")), 0, std::nan(""), true, "null"},
      {"int -7", std::make_unique<TJsonObject>(int64_t{-7}), -7, -7.0, true, "-7"},
      {"uint32 max", std::make_unique<TJsonObject>(uint32_t{4294967295u}), 4294967295, 4294967295.0,
       true, "4294967295"},
      {"object", TJsonObject::CreateObject(), 0, 0.0, true, "{}"},
      {"array", std::move(arr), 0, 0.0, true, "[1,2]"},
      {"'8080'", std::make_unique<TJsonObject>(ByteString("8080")), 8080, 8080.0, true, "8080"},
      {"'+12'", std::make_unique<TJsonObject>(ByteString("+12")), 12, 12.0, true, "+12"},
      {"'80x'", std::make_unique<TJsonObject>(ByteString("80x")), 0, 0.0, true, "80x"},
      {"'1.5e3'", std::make_unique<TJsonObject>(ByteString("1.5e3")), 0, 1500.0, true, "1.5e3"},
      {"'99999999999999999999'", std::make_unique<TJsonObject>(ByteString("99999999999999999999")),
       0, 1e20, true, "99999999999999999999"},
      {"'inf'", std::make_unique<TJsonObject>(ByteString("inf")), 0, 0.0, true, "inf"},
      {"''", std::make_unique<TJsonObject>(ByteString("")), 0, 0.0, false, ""},
  };
  for (const auto& c : cases) {
    TJsonRef r(c.node);
    EXPECT_EQ(r.AsInteger(), c.i) << c.name;
    if (std::isnan(c.d)) {
      EXPECT_TRUE(std::isnan(r.AsDouble())) << c.name;
    } else {
      EXPECT_EQ(r.AsDouble(), c.d) << c.name;
    }
    EXPECT_EQ(r.AsBoolean(), c.b) << c.name;
    if (c.s) {
      EXPECT_EQ(r.AsString(-1), c.s) << c.name;
    }
  }
}

TEST(JsonModel, StringLimitsAndBytes) {
  TJsonObject s(ByteString("abcdef"));
  const struct {
    int32_t limit;
    const char* want;
  } cases[] = {{-1, "abcdef"}, {0, ""}, {3, "abc"}, {6, "abcdef"}, {99, "abcdef"}};
  for (const auto& c : cases) EXPECT_EQ(json(&s).AsString(c.limit), c.want) << c.limit;
  TJsonObject n(int64_t{42});
  EXPECT_EQ(json(&n).asBytes(), (TBytes{'4', '2'}));
  EXPECT_TRUE(TJsonRef().asBytes().empty());
}

TEST(JsonModel, GettersOnMembers) {
  TJsonPtr o = TJsonObject::Parse(
      q("{QkQ:QQ,QdQ:1.5,QaQ:[1,2],QnQ:null,QportQ:Q8080Q,QbadQ:Q80xQ,QtQ:true,Qh1Q:2.5,"
        "Qh2Q:3.5,QwhenQ:Q2024-02-29 13:14:15Q}"));
  ASSERT_TRUE(o);
  TJsonRef r(o);
  EXPECT_EQ(r.GetString("k", "def"), "");
  EXPECT_EQ(r.GetString("d", "def"), "1.500000");
  EXPECT_EQ(r.GetString("a", "def"), "[1,2]");
  EXPECT_EQ(r.GetString("n", "def"), "def");
  EXPECT_EQ(r.GetInt("n", -3), -3);
  EXPECT_EQ(r.GetInt("PORT", 0), 8080);
  EXPECT_EQ(r.GetInt("bad", 7), 0);
  EXPECT_EQ(r.GetInt("t", 0), 1);
  EXPECT_EQ(r.GetInt("h1", 0), 2);
  EXPECT_EQ(r.GetInt("h2", 0), 4);
  EXPECT_EQ(r.GetFloat("port", 0), 8080.0);
  EXPECT_EQ(r.GetFloat("missing", 2.25), 2.25);
  EXPECT_EQ(msec_to_datetime(datetime_to_msec(r.GetDateTime("when"))), r.GetDateTime("when"));
  EXPECT_EQ(datetime_to_text(r.GetDateTime("when"), false), "2024-02-29 13:14:15");
  EXPECT_EQ(r.GetDateTime("k"), 0.0);
}

TEST(JsonModel, PutSpellingsAndKeys) {
  TJsonPtr o = TJsonObject::CreateObject();
  TJsonRef r(o);
  r.Put("Port", int64_t{1});
  r.Put("port", int64_t{2});
  EXPECT_EQ(r.KeyCount(), 1);
  EXPECT_EQ(r.KeyOf(0), "port");
  EXPECT_EQ(r.GetInt("PORT", 0), 2);

  r.Put("e", ByteString(""));
  EXPECT_TRUE(r.GetObject("e").IsType(json_type_string));
  r.Put("", ByteString("x"));  // a string under an empty key: nothing
  EXPECT_EQ(r.KeyCount(), 2);
  r.Put("", int64_t{5});  // an integer under an empty key: stored
  EXPECT_EQ(r.KeyCount(), 3);
  EXPECT_EQ(r.GetInt("", 0), 5);
  r.Put("d", 0.25);
  EXPECT_EQ(r.GetFloat("d", 0), 0.25);
  r.Put("d", TJsonPtr());  // an absent node removes
  EXPECT_FALSE(r.GetObject("d"));
  EXPECT_EQ(r.KeyCount(), 3);

  // Only objects take members.
  TJsonObject a(json_type_array);
  json(&a).Put("k", int64_t{1});
  EXPECT_EQ(json(&a).KeyCount(), 0);
}

TEST(JsonModel, Fc5cBecomesBadaOnlyAtCharacterStartsAndNotOnTheBinaryPath) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"a\xFC\x5C" "b", "a\xBA\xDA" "b"},
      {"\xFC\x5C\xFC\x5C", "\xBA\xDA\xBA\xDA"},
      {"\x81\xFC\x5C", "\x81\xFC\x5C"},  // FC is the second byte of 81 FC; 5C stands alone
      {"\xFC\xFC\x5C", "\xFC\xFC\x5C"},
      {"\xFC", "\xFC"},
      // Longer strings are looked at a word at a time: an FC in the first word, in a
      // later one, in the tail after the last whole word, and in a string of 32 or more.
      {"abcde\xFC\x5C" "fghij", "abcde\xBA\xDA" "fghij"},
      {"abcdefghijk\xFC\x5C" "lmn", "abcdefghijk\xBA\xDA" "lmn"},
      {"abcdefghijklmnop\xFC\x5C", "abcdefghijklmnop\xBA\xDA"},
      {"abcdefghijklmnopqrstuvwxyz012345\xFC\x5C", "abcdefghijklmnopqrstuvwxyz012345\xBA\xDA"},
      {"abcdefghijklmnopqrstuvwx\x81\xFC\x5C", "abcdefghijklmnopqrstuvwx\x81\xFC\x5C"},
  };
  for (const auto& c : cases) {
    TJsonObject n{ByteString(c.in)};
    EXPECT_EQ(hex(json(&n).AsString()), hex(c.out)) << hex(c.in);
  }
  // The same bytes read from text: FC takes the backslash as its second byte.
  TJsonPtr p = TJsonObject::Parse(q("[Qa\xFC\x5C" "bQ]"));
  ASSERT_TRUE(p);
  EXPECT_EQ(hex(json(p).GetArray_Item(0).AsString()), hex("a\xBA\xDA" "b"));

  TJsonPtr o = TJsonObject::CreateObject();
  const uint8_t bin[] = {0xFC, 0x5C, 0x00, 0xFF, 0x22};
  json(o).put("blob", bin, sizeof bin);
  EXPECT_EQ(json(o).GetString("blob", ""), ":BIN:/FwA/yI=");
  TBytes out{1, 2, 3};
  EXPECT_EQ(json(o).GetBin("blob", out), 5);
  EXPECT_EQ(out, TBytes(bin, bin + sizeof bin));
  json(o).Put("lower", ":bin:AAE=");
  EXPECT_EQ(json(o).GetBin("lower", out), 2);
  EXPECT_EQ(out, (TBytes{0, 1}));
  json(o).Put("plain", "AAE=");
  EXPECT_EQ(json(o).GetBin("plain", out), 0);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(json(o).GetBin("missing", out), 0);
}

// Strings of every length around what a node holds in itself (the longer ones live in the
// arena or on the heap), through every path that makes a string node: each keeps its
// bytes (FC 5C folded where the path folds), replaced over and over without growing the
// document.
TEST(JsonModel, StringsAroundTheNodesOwnRoomKeepTheirBytes) {
  for (size_t n = 0; n <= 18; ++n) {
    SCOPED_TRACE(n);
    std::string in;
    for (size_t i = 0; i < n; ++i) in += static_cast<char>('a' + i);
    if (n >= 2) in.replace(n - 2, 2, "\xFC\x5C");
    std::string folded = in;
    if (n >= 2) folded.replace(n - 2, 2, "\xBA\xDA");

    TJsonObject heap{ByteString(in)};
    EXPECT_EQ(hex(json(&heap).AsString()), hex(folded));
    TJsonObject raw{TBytes(in.begin(), in.end())};
    EXPECT_EQ(hex(json(&raw).AsString()), hex(in));
    TJsonPtr heap_copy = json(&heap).Clone();
    EXPECT_EQ(hex(json(heap_copy).AsString()), hex(folded));

    TJsonPtr doc = TJsonObject::CreateObject();
    json(doc).Put("s", ByteString(in));
    json(doc).Put("given", std::make_unique<TJsonObject>(ByteString(in)));
    json(doc).Put("raw", std::make_unique<TJsonObject>(TBytes(in.begin(), in.end())));
    json(doc).Put("list", std::make_unique<TJsonObject>(json_type_array));
    json(doc).GetObject("list").AsArray().Add(ByteString(in));
    EXPECT_EQ(hex(json(doc).GetString("s", "-")), hex(folded));
    EXPECT_EQ(hex(json(doc).GetString("given", "-")), hex(folded));
    EXPECT_EQ(hex(json(doc).GetString("raw", "-")), hex(in));
    EXPECT_EQ(hex(json(doc).GetObject("list").GetArray_Item(0).AsString()), hex(folded));
    TJsonPtr copy = json(doc).Clone();
    EXPECT_EQ(hex(json(copy).GetString("RAW", "-")), hex(folded));  // a copy folds again

    // Read from text, as it is and after an escape (FC takes the backslash after it as
    // its second byte).
    const std::string plain = "[\"" + in + "\"]";
    TJsonPtr read = TJsonObject::Parse(plain);
    ASSERT_TRUE(read);
    EXPECT_EQ(hex(json(read).GetArray_Item(0).AsString()), hex(folded));
    const std::string esc = "[\"\\u0041" + in + "\"]";
    TJsonPtr read_esc = TJsonObject::Parse(esc);
    ASSERT_TRUE(read_esc);
    EXPECT_EQ(hex(json(read_esc).GetArray_Item(0).AsString()), hex("A" + folded));
    EXPECT_EQ(json(read_esc).asJson(false), json(TJsonObject::Parse("/**/" + esc)).asJson(false));

    // Replaced many times, the document settles.
    const auto churn = [&](int rounds) {
      for (int i = 0; i < rounds; ++i) {
        json(doc).Put("s", ByteString(in));
        json(doc).GetObject("list").AsArray().Put(0, std::make_unique<TJsonObject>(ByteString(in)));
      }
    };
    churn(20);
    const size_t settled = doc->DocumentArena()->heap_bytes();
    churn(500);
    EXPECT_EQ(doc->DocumentArena()->heap_bytes(), settled);
    EXPECT_EQ(hex(json(doc).GetString("s", "-")), hex(folded));
  }
}

TEST(JsonModel, ArrayGrowthPutAndRemove) {
  TJsonObject a(json_type_array);
  TJsonArrayRef arr = json(&a).AsArray();
  EXPECT_EQ(arr.Size(), 32);
  arr.Put(40, std::make_unique<TJsonObject>(int64_t{7}));
  EXPECT_EQ(arr.Size(), 64);
  EXPECT_EQ(arr.Length(), 41);
  for (int i = 0; i < 40; ++i) EXPECT_FALSE(json(&a).GetArray_Item(i)) << i;
  std::string want = "[";
  for (int i = 0; i < 40; ++i) want += "null,";
  EXPECT_EQ(json(&a).asJson(false), want + "7]");

  TJsonObject b(json_type_array);
  json(&b).AsArray().Put(100, std::make_unique<TJsonObject>(int64_t{1}));
  EXPECT_EQ(json(&b).AsArray().Size(), 132);
  EXPECT_EQ(json(&b).ArrayLength(), 101);

  // Huge indexes are refused; the node is freed (the sanitizer would see a leak).
  json(&b).AsArray().Put(1 << 24, std::make_unique<TJsonObject>(int64_t{1}));
  json(&b).AsArray().Put(-1, std::make_unique<TJsonObject>(int64_t{1}));
  EXPECT_EQ(json(&b).ArrayLength(), 101);
  EXPECT_EQ(json(&b).AsArray().Size(), 132);

  TJsonObject c(json_type_array);
  for (const char* s : {"a", "b", "c"}) json(&c).AsArray().Add(ByteString(s));
  json(&c).AsArray().Remove(0);
  EXPECT_EQ(json(&c).asJson(false), q("[QcQ,QbQ]"));
  json(&c).AsArray().Remove(5);
  json(&c).AsArray().Remove(1);
  EXPECT_EQ(json(&c).asJson(false), q("[QcQ]"));

  // Add of an absent node stores nothing and still gives the index.
  EXPECT_EQ(json(&c).AsArray().Add(TJsonPtr()), 1);
  EXPECT_EQ(json(&c).ArrayLength(), 1);
}

TEST(JsonModel, JsonFromText) {
  const struct {
    const char* text;
    const char* want;  // compact text, or nullptr for absent
  } cases[] = {
      {"  {}  ", "{}"},   {"null", "{}"},      {"{{}}", "{}"},   {"[]", "[]"},
      {"[[]]", "[]"},     {"\t[1, 2]\n", "[1,2]"}, {"123 ", nullptr}, {"\"s\"", nullptr},
      {"[1,", nullptr},   {"", nullptr},       {"{'a':1}", "{\"a\":1}"},
  };
  for (const auto& c : cases) {
    TJsonPtr n = json_from_text(c.text);
    if (!c.want) {
      EXPECT_FALSE(n) << c.text;
    } else {
      EXPECT_EQ(json(n).asJson(false), c.want) << c.text;
    }
  }
}

TEST(JsonModel, AbsentAndWrongKindSubjectsActAsMissing) {
  TJsonRef none;
  TJsonObject obj(json_type_object);
  for (TJsonRef r : {none, TJsonRef(&obj)}) {
    EXPECT_EQ(r.ArrayLength(), 0);
    EXPECT_FALSE(r.GetArray_Item(0));
    EXPECT_FALSE(r.GetEnumerator());
    EXPECT_FALSE(r.GetEnumerator().MoveNext());
    EXPECT_FALSE(r.asArray_Get(0, 0));
    EXPECT_FALSE(r.AsArray());
    r.SetArray_Item(0, std::make_unique<TJsonObject>(int64_t{1}));
    EXPECT_FALSE(r.addToArray(std::make_unique<TJsonObject>(int64_t{1})));
    EXPECT_FALSE(r.First_InArray());
  }
  EXPECT_EQ(none.JsonType(), json_type_null);
  EXPECT_FALSE(none.IsType(json_type_null));
  EXPECT_FALSE(json_is_array(none));
  EXPECT_EQ(none.GetString("k", "d"), "d");
  EXPECT_EQ(none.GetInt("k", 9), 9);
  EXPECT_EQ(none.GetFloat("k", 1.5), 1.5);
  EXPECT_FALSE(none.GetObject("k").GetObject("j"));
  none.Put("k", int64_t{1});
  none.Put("k", "v");
  none.Put("k", std::make_unique<TJsonObject>(int64_t{1}));
  none.put("k", "ab", 2);
  EXPECT_EQ(none.KeyCount(), 0);
  EXPECT_EQ(none.KeyOf(0), "");
  EXPECT_EQ(none.asJson(true), "");
  EXPECT_EQ(none.AsJSonUtf8(), "");
  EXPECT_EQ(none.AsJSonData().first, nullptr);
  EXPECT_EQ(none.CalcSize(false), 0);
  EXPECT_FALSE(none.Clone());
  EXPECT_EQ(none.Compare(none), cpError);
  EXPECT_EQ(none.DataPtr(), nullptr);
  none.SetDataPtr(&obj);
  TBytes out{1};
  EXPECT_EQ(none.GetBin("k", out), 0);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(none.GetField("k").as_text(), "");
  TJsonArrayRef no_array;
  EXPECT_EQ(no_array.Length(), 0);
  EXPECT_FALSE(no_array.Get(0));
  no_array.Put(0, std::make_unique<TJsonObject>(int64_t{1}));
  no_array.Remove(0);
  EXPECT_EQ(no_array.Add(std::make_unique<TJsonObject>(int64_t{1})), -1);
}

TEST(JsonModel, EnumeratorWalksElements) {
  TJsonObject empty(json_type_array);
  TJObjectEnumerator e0 = json(&empty).GetEnumerator();
  ASSERT_TRUE(e0);
  EXPECT_FALSE(e0.GetCurrent());
  EXPECT_FALSE(e0.MoveNext());

  TJsonPtr a = TJsonObject::Parse("[1,2,3] ");
  TJObjectEnumerator e = json(a).GetEnumerator();
  EXPECT_FALSE(e.GetCurrent());  // before the first MoveNext
  std::vector<int64_t> seen;
  while (e.MoveNext()) seen.push_back(e.GetCurrent().AsInteger());
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_FALSE(e.GetCurrent());
}

TEST(JsonModel, ArrayItemOperations) {
  TJsonObject a(json_type_array);
  TJsonRef r(&a);
  r.SetArray_Item(5, std::make_unique<TJsonObject>(int64_t{1}));  // appended at the end
  r.SetArray_Item(0, std::make_unique<TJsonObject>(int64_t{2}));  // replaces
  TJsonRef added = r.addToArray(std::make_unique<TJsonObject>(json_type_array));
  added.AsArray().Add(int64_t{9});
  EXPECT_EQ(r.asJson(false), "[2,[9]]");
  EXPECT_EQ(r.asArray_Get(1, 0).AsInteger(), 9);
  EXPECT_EQ(r.asArray_Get(0).AsInteger(), 2);
  std::shared_ptr<TJsonObject> first = r.First_InArray();
  ASSERT_TRUE(first);
  EXPECT_NE(first.get(), r.asArray_Get(0).get());
  EXPECT_EQ(json(first.get()).AsInteger(), 2);

  EXPECT_EQ(r.AsArray().AddObject("{\"x\":1}"), 2);
  EXPECT_EQ(r.AsArray().AddObject("{\"x\":"), -1);
  const TaggedValue pairs[] = {"id", 7, "ok", true, "ratio", 0.5, "", "skipped", "name", "n"};
  EXPECT_EQ(r.AsArray().addObject2(pairs, 10), 3);
  EXPECT_EQ(r.asArray_Get(3).asJson(false), q("{QratioQ:Q0.50Q,QokQ:Q1Q,QidQ:7,QnameQ:QnQ}"));
  EXPECT_EQ(r.AsArray().addObject2(pairs, 0), -1);

  TJsonPtr o = TJsonObject::CreateObject();
  json(o).SetField("f", TaggedValue(int64_t{12}));
  EXPECT_EQ(json(o).GetField("f").as_text(), "12");
  EXPECT_EQ(json(o).GetField("none").as_text(), "");
}

TEST(JsonModel, CloneDropsNullsAndCopiesDeeply) {
  TJsonPtr src = TJsonObject::CreateObject();
  TJsonRef s(src);
  s.Put("n", std::make_unique<TJsonObject>(json_type_null));
  s.Put("str", ByteString("v"));
  TJsonRef arr = s.GetObject("a");
  s.Put("a", std::make_unique<TJsonObject>(json_type_array));
  arr = s.GetObject("a");
  arr.AsArray().Add(int64_t{1});
  arr.AsArray().Add(std::make_unique<TJsonObject>(json_type_null));
  arr.AsArray().Put(4, std::make_unique<TJsonObject>(2.5));
  arr.AsArray().Add(TJsonObject::CreateObject());
  EXPECT_EQ(s.asJson(false), q("{QstrQ:QvQ,QnQ:null,QaQ:[1,null,null,null,2.500000,{}]}"));
  TJsonPtr c = s.Clone();
  EXPECT_EQ(json(c).asJson(false), q("{QstrQ:QvQ,QaQ:[1,2.500000,{}]}"));
  // Deep: changing the copy leaves the source alone.
  json(c).GetObject("a").AsArray().Add(int64_t{3});
  EXPECT_EQ(s.GetObject("a").ArrayLength(), 6);
  EXPECT_FALSE(TJsonObject(json_type_null).IsType(json_type_int));
  TJsonObject nul(json_type_null);
  EXPECT_FALSE(json(&nul).Clone());
}

TEST(JsonModel, CompareTable) {
  auto n = [](auto v) { return std::make_unique<TJsonObject>(v); };
  const struct {
    TJsonPtr a, b;
    TJsonCompareResult want;
  } cases[] = {
      {n(int64_t{1}), n(int64_t{2}), cpLess},
      {n(int64_t{2}), n(1.5), cpGreat},
      {n(true), n(int64_t{1}), cpEqu},
      {n(false), n(0.5), cpLess},
      {n(std::nan("")), n(1.0), cpGreat},
      {n(ByteString("abc")), n(ByteString("ABC")), cpEqu},
      {n(ByteString("abc")), n(ByteString("abd")), cpLess},
      {n(ByteString("10")), n(int64_t{9}), cpLess},  // as texts: "10" < "9"
      {n(int64_t{9}), n(ByteString("10")), cpGreat},
      {n(ByteString("true")), n(true), cpEqu},
      {n(json_type_null), n(json_type_null), cpError},
      {n(json_type_object), n(json_type_object), cpError},
      {n(json_type_array), n(int64_t{1}), cpError},
      {n(ByteString("x")), TJsonPtr(), cpError},
      {n(int64_t{std::numeric_limits<int64_t>::max()}),
       n(int64_t{std::numeric_limits<int64_t>::max() - 1}), cpGreat},
  };
  int i = 0;
  for (const auto& c : cases) EXPECT_EQ(json(c.a).Compare(json(c.b)), c.want) << "case " << i++;
}

TEST(JsonModel, DataPtrAndUtf8FlagBelongToTheNode) {
  TJsonObject n(int64_t{1});
  int marker = 0;
  json(&n).SetDataPtr(&marker);
  EXPECT_EQ(json(&n).DataPtr(), &marker);
  EXPECT_FALSE(n.is_utf8);
}

TEST(JsonModel, InterfacesForwardToTheNode) {
  TJsonObject o(json_type_object);
  IJson_Object& io = o;
  io.Put("a", int64_t{3});
  io.Put("b", ByteString("x"));
  io.Put("c", 1.0);
  io.Put("d", std::make_unique<TJsonObject>(json_type_array));
  EXPECT_TRUE(io.IsType(json_type_object));
  EXPECT_EQ(io.GetInt("A", 0), 3);
  EXPECT_EQ(io.GetString("b", ""), "x");
  EXPECT_EQ(io.asJson(false), json(&o).asJson(false));
  IJson_Array& ia = *json(&o).GetObject("d").AsArray().get();
  EXPECT_EQ(ia.Add(ByteString("s")), 0);
  EXPECT_EQ(ia.Add(int64_t{4}), 1);
  ia.Remove(0);
  EXPECT_EQ(ia.Length(), 1);
}

// ---------------------------------------------------------------------------------------
// Reading

TEST(JsonReader, ErrorCodesAndOffsets) {
  const struct {
    std::string text;
    TJsonTokenerError err;
    int32_t offset;
  } cases[] = {
      {"{'a':1}", json_tokener_success, 7},
      {"{'a':1} x", json_tokener_success, 8},
      {"{'a':1", json_tokener_continue, 6},
      {"123", json_tokener_continue, 3},
      {std::string(33, '[') + std::string(33, ']'), json_tokener_error_depth, 32},
      {"{\"a\":{\"b\":" + std::string(30, '[') + "1" + std::string(30, ']') + "}}",
       json_tokener_error_depth, 40},
      {std::string("\"ab\0\"", 5), json_tokener_error_parse_eof, 4},
      {std::string("['a\0", 4), json_tokener_error_parse_eof, 4},
      {"[,1]", json_tokener_error_parse_unexpected, 1},
      {"+1", json_tokener_error_parse_unexpected, 0},
      {"nul ", json_tokener_error_parse_null, 3},
      {"Null ", json_tokener_error_parse_null, 0},
      {"True ", json_tokener_error_parse_boolean, 0},
      {"fals ", json_tokener_error_parse_boolean, 4},
      {"[1E5 x]", json_tokener_error_parse_array, 5},
      {"[1 2]", json_tokener_error_parse_array, 3},
      {"{a:1}", json_tokener_error_parse_object_key_name, 1},
      {"{'a' 1}", json_tokener_error_parse_object_key_sep, 5},
      {"{'a':1 'b':2}", json_tokener_error_parse_object_value_sep, 7},
      {"['\\v']", json_tokener_error_parse_string, 3},
      // A NUL ends the text: inside an open comment or container the value is not whole.
      {std::string("[1 /*\0", 6), json_tokener_error_parse_eof, 6},
      {std::string("[1 //\0", 6), json_tokener_error_parse_eof, 6},
      {std::string("{'a':[1] /* x\0", 14), json_tokener_error_parse_eof, 14},
      {std::string("[[1 /**\0", 8), json_tokener_error_parse_eof, 8},
      {std::string("[1,2\0", 5), json_tokener_error_parse_array, 4},
      {std::string("['ab\0'", 6), json_tokener_error_parse_eof, 5},
      {std::string("{'a\0':1}", 8), json_tokener_error_parse_eof, 4},
      // Whole before the NUL: the value stands, whatever follows.
      {std::string("[1]\0[", 5), json_tokener_success, 3},
      {std::string("[1] /*\0", 7), json_tokener_success, 7},
      {std::string("1 /*\0", 5), json_tokener_success, 5},
      {"['\\'']", json_tokener_error_parse_string, 3},
      {"['\\u00g0']", json_tokener_error_parse_string, 6},
      {"/x [1]", json_tokener_error_parse_comment, 1},
  };
  for (const auto& c : cases) {
    TJsonParseResult r = TJsonObject::ParseChecked(ByteString(c.text));
    EXPECT_EQ(r.err, c.err) << c.text;
    EXPECT_EQ(r.offset, c.offset) << c.text;
    EXPECT_EQ(static_cast<bool>(r.node), c.err == json_tokener_success) << c.text;
  }
}

TEST(JsonReader, NullEmptyAndErrorAreTold) {
  TJsonParseResult n = TJsonObject::ParseChecked("null ");
  EXPECT_TRUE(n.ok());
  EXPECT_TRUE(n.is_null);
  EXPECT_FALSE(n.node);
  TJsonParseResult e = TJsonObject::ParseChecked("");
  EXPECT_TRUE(e.is_empty);
  EXPECT_FALSE(e.is_null);
  TJsonParseResult f = TJsonObject::ParseChecked("nul");
  EXPECT_FALSE(f.ok());
  EXPECT_FALSE(f.is_null);
  EXPECT_FALSE(TJsonObject::Parse("null "));
  EXPECT_FALSE(TJsonObject::Parse(""));
}

TEST(JsonReader, AcceptedTextsAndTheTreesTheyGive) {
  const struct {
    std::string text;
    const char* want;  // compact text of the result
  } cases[] = {
      {"{'a':1}xyz", "{\"a\":1}"},
      {"\xEF\xBB\xBF[1]", "[1]"},
      {"123 ", "123"},
      {"true ", "true"},
      {"false\n", "false"},
      {"[1,null,2]", "[1,2]"},
      {"{'a':null}", "{}"},
      {"{'a':1,'a':null}", "{}"},
      {"[1,2,]", "[1,2]"},
      {"{'a':1,}", "{\"a\":1}"},
      {"[1e5]", "[100000.000000]"},
      {"[1E5]", "[100000.000000]"},
      {"[1.5]", "[1.500000]"},
      {"[-]", "[0]"},
      {"[1-2, 1.2.3, 99999999999999999999]", "[0,0.000000,0]"},
      {"[-9223372036854775808]", "[-9223372036854775808]"},
      {"{'a':1,'A':2}", "{\"A\":2}"},
      {"[\"it's\", 'say \"hi\"', '\\\"']", "[\"it's\",\"say \\\"hi\\\"\",\"\\\"\"]"},
      {std::string(32, '[') + std::string(32, ']'),
       "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]"},
      {"[1]/* c */", "[1]"},
      {"/* c */[1]", "[1]"},
      {"// line\n[1]", "[1]"},
      {"/* a **/ [1]", "[1]"},
      {"/***/[1]", "[1]"},
      {std::string("[1]//\0", 6), "[1]"},
      {"['a\\fb']", "[\"a\\u000cb\"]"},
      {"{'\\f':'\\f\\b'}", "{\"\\u000c\":\"\\u000c\\b\"}"},
      {"['\\u00e9', '\\u00E9']", "[\"\xC3\xA9\",\"\xC3\xA9\"]"},
      {"['\\u0041\\u07FF\\u0800\\uFFFF']", "[\"A\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\"]"},
      {"['\\uD83D\\uDE00']", "[\"\xF0\x9F\x98\x80\"]"},
      {"['\\ud83d\\ude00x']", "[\"\xF0\x9F\x98\x80x\"]"},
      {"['\\uD83D']", "[\"\xED\xA0\xBD\"]"},
      {"['\\uDE00\\uD83D']", "[\"\xED\xB8\x80\xED\xA0\xBD\"]"},
      {"['\\uD83Dx\\uDE00']", "[\"\xED\xA0\xBDx\xED\xB8\x80\"]"},
      {"['\\u0000']", "[\"\\u0000\"]"},
      {"['a\tb\x01']", "[\"a\\tb\\u0001\"]"},
      {"{'k\\u00e9\\n':1}", "{\"k\xC3\xA9\\n\":1}"},
      {"\b[\t1\r]\n", "[1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(reparsed(ByteString(c.text)), c.want) << c.text;
}

TEST(JsonWriter, DoublesAreWrittenAsPrintfWritesSixDecimals) {
  // Whole millionths, values half-way between two and their neighbours, the edges of
  // the short form (below 9e9), signs and zeros, and random values of every magnitude.
  std::vector<double> values = {0.0, -0.0, 1.5, -2.5, 5e-7, 1.5e-6, 2.5e-6, 1e-7, -1e-9, 0.1, 0.7,
                                123456.1234565, 8999999999.999999, 8999999999.9999995, 9e9,
                                9.5e9, 1e300, -1e-300, 5e-324, 4503599627.3704995, 0.0000004999999};
  std::mt19937_64 rng(7);
  for (int i = 0; i < 3000; ++i) {
    const double k = static_cast<double>(rng() % 9000000000000000ull);
    for (double v : {k / 1e6, (k + 0.5) / 1e6})
      values.insert(values.end(), {v, std::nextafter(v, 0.0), std::nextafter(v, 1e300), -v});
    const int e = static_cast<int>(rng() % 80) - 40;
    values.push_back(std::ldexp(static_cast<double>(rng() >> 11), e - 53) * (i % 2 ? 1 : -1));
  }
  std::vector<std::string> wrong;
  for (double v : values) {
    char want[400];
    std::snprintf(want, sizeof want, "%.6f", v);
    char got[340];
    const std::string text(got, json_format_double(v, got, sizeof got));
    if (text != want && wrong.size() < 5) wrong.push_back(text + " for " + want);
  }
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}

TEST(JsonReader, BackslashAfterADoubleByteCharacterOnlyIn936Text) {
  // "\xB0\x5C" is one 936 character whose second byte is a backslash.
  const std::string gbk = "[\"\xB0\x5C\"]";
  TJsonPtr a = TJsonObject::Parse(ByteString(gbk, CP_GBK));
  ASSERT_TRUE(a);
  EXPECT_EQ(hex(json(a).GetArray_Item(0).AsString()), "b05c");
  // In UTF-8 text a backslash after a CJK character is an escape: U+4E2D is E4 B8 AD.
  const std::string utf8 = "[\"\xE4\xB8\xAD\\n\"]";
  TJsonPtr b = TJsonObject::Parse(ByteString(utf8, CP_UTF8));
  ASSERT_TRUE(b);
  EXPECT_EQ(hex(json(b).GetArray_Item(0).AsString()), "e4b8ad0a");
  // Pairing runs from the first byte of the text: here the B0 before the string takes the
  // quote as its second byte, so the string's own first byte starts a character.
  TJsonPtr c = TJsonObject::Parse(ByteString(std::string("{'\xB0':'\xC1\x5C'}"), CP_GBK));
  ASSERT_TRUE(c);
  EXPECT_EQ(hex(json(c).GetString("\xB0", "")), "c15c");
  // After a byte-order mark, whose last byte takes the '[' as its second.
  TJsonPtr m = TJsonObject::Parse(ByteString(std::string("\xEF\xBB\xBF[\"\xB0\x5C\", \"\xB0\\\\n\"]"), CP_GBK));
  ASSERT_TRUE(m);
  EXPECT_EQ(hex(json(m).GetArray_Item(0).AsString()), "b05c");
  EXPECT_EQ(hex(json(m).GetArray_Item(1).AsString()), "b05c0a");
  // Keys never pair: a backslash in a key is always an escape.
  TJsonPtr k = TJsonObject::Parse(ByteString(std::string("{'\xB0\\\\':1}"), CP_GBK));
  ASSERT_TRUE(k);
  EXPECT_EQ(hex(json(k).KeyOf(0)), "b05c");
}

// The pairing of 936 characters holds across long runs of ASCII (passed in bulk), in the
// fast reader and in the general one (a leading comment sends the text there).
TEST(JsonReader, BackslashPairingHoldsAcrossLongAsciiRuns) {
  const std::string a19(19, 'a'), a20(20, 'a'), b17(17, 'b'), c16(16, 'c'), d33(33, 'd');
  const struct {
    std::string body;  // between the quotes
    std::string want;  // the value's bytes
  } cases[] = {
      {a20 + "\xB0\x5C" + b17 + "\\n", a20 + "\xB0\x5C" + b17 + "\n"},
      {a19 + "\xB0\x41" + c16 + "\xC1\x5C", a19 + "\xB0\x41" + c16 + "\xC1\x5C"},
      {"x\\n" + d33 + "\xD6\xD0\\t", "x\n" + d33 + "\xD6\xD0\t"},
      {d33 + "\xB0" + d33 + "\\\\", d33 + "\xB0" + d33 + "\\"},
  };
  for (const auto& c : cases) {
    for (const std::string& lead : {std::string(), std::string("/**/")}) {
      const std::string text = lead + "[\"" + c.body + "\"]";
      TJsonPtr n = TJsonObject::Parse(ByteString(text, CP_GBK));
      ASSERT_TRUE(n) << hex(text);
      EXPECT_EQ(hex(json(n).GetArray_Item(0).AsString()), hex(c.want)) << hex(text);
    }
  }
}

TEST(JsonReader, KeysFoldByTheDocumentsOwnCodePage) {
  // U+4E2D is E4 B8 AD in UTF-8; read as code page 936 its last byte would pair with the
  // ASCII letter after it, and the letter would escape folding. D6 D0 is U+4E2D in 936.
  const struct {
    std::string text;
    uint16_t cp;
    std::string lookup;  // tagged like the document
    int32_t members;
    int64_t found;       // the looked-up member's value, -1 when there is none
  } cases[] = {
      {"{\"\xE4\xB8\xAD" "a\":1,\"\xE4\xB8\xAD" "A\":2}", CP_UTF8, "\xE4\xB8\xAD" "a", 1, 2},
      {"{\"\xE4\xB8\xAD" "A\":1,\"\xE4\xB8\xAD" "a\":2}", CP_UTF8, "\xE4\xB8\xAD" "A", 1, 2},
      {"{\"\xE4\xB8\xAD" "a\":1}", CP_UTF8, "\xE4\xB8\xAD" "A", 1, 1},
      {"{\"a\xE4\xB8\xAD\":1}", CP_UTF8, "A\xE4\xB8\xAD", 1, 1},
      {"{\"\xE4\xB8\xAD" "a\":1}", CP_UTF8, "\xE4\xB8\xAD" "b", 1, -1},
      {"{\"\xD6\xD0" "a\":1,\"\xD6\xD0" "A\":2}", CP_GBK, "\xD6\xD0" "a", 1, 2},
      // In 936 a letter can be the second byte of a character: 81 61 and 81 41 differ.
      {"{\"\x81" "a\":1,\"\x81" "A\":2}", CP_GBK, "\x81" "a", 2, 1},
  };
  for (const auto& c : cases) {
    TJsonPtr n = TJsonObject::Parse(ByteString(c.text, c.cp));
    ASSERT_TRUE(n) << hex(c.text);
    EXPECT_EQ(json(n).KeyCount(), c.members) << hex(c.text);
    EXPECT_EQ(json(n).GetInt(ByteString(c.lookup, c.cp), -1), c.found) << hex(c.text);
    EXPECT_EQ(json(n).KeyOf(0).code_page(), c.cp) << hex(c.text);
  }
  // A look-up with the document's exact bytes finds the member whatever the key's tag.
  TJsonPtr u = TJsonObject::Parse(ByteString(std::string("{\"\xE4\xB8\xAD" "a\":7}"), CP_UTF8));
  ASSERT_TRUE(u);
  EXPECT_EQ(json(u).GetInt(ByteString(std::string("\xE4\xB8\xAD" "a"), CP_GBK), -1), 7);
}

// Text that starts with a comment is read by the general reader alone; the same text
// without it mostly by the fast path. Both give the same outcome, offset and tree.
TEST(JsonReader, FastPathAndGeneralReaderAgree) {
  const std::string deep31 = std::string(31, '[') + "1" + std::string(31, ']');
  const std::string deep32 = std::string(32, '[') + "1" + std::string(32, ']');
  const struct {
    std::string text;
    uint16_t cp;
  } cases[] = {
      {"{\"a\":1,\"b\":[true,false,null,1.5,-2,\"x\"],\"c\":{}}", CP_UTF8},
      {"{'a':1,'A':2,'a':null,'b':3,}", CP_GBK},
      {"[1,null,2,]  xyz", CP_GBK},
      {"[1, 2 ,\t3\r\n]\b", CP_GBK},
      {"{\"k\\u00e9\\n\":\"\\uD83D\\uDE00\\uD83Dx\\uDE00\\/\\b\\f\\t\\r\"}", CP_UTF8},
      {"[\"\xB0\x5C\", \"\xB0\\n\", {\"\xB0\\\\\": \"\xC1\x5C\\\"\"}]", CP_GBK},
      {"[\"\xE4\xB8\xAD\\n\"]", CP_UTF8},
      {"[1e5, 1E-2, 1-2, 1.2.3, 99999999999999999999, -]", CP_GBK},
      {"{\"a\":[[],{}],\"b\":'single \"quoted\"'}", CP_UTF8},
      {"{\"\":1}", CP_UTF8},
      // 936 pairing across strings: a string or key whose last byte begins a character
      // takes its closing quote as that character's second byte.
      {"[\"\xB0\", \"x\xB0\\\\n\", \"\xB0\xB0\xB0\", \"\xC1\x5C\\t\"]", CP_GBK},
      {"{\"\xB0\":\"\xC1\x5C\", \"k\xB0\":[\"\xB0\x5C\\n\"]}", CP_GBK},
      // FC before a backslash, plain or escaped, and alone.
      {"[\"\xFC\\\\\", \"a\xFC\x5C\", \"\xFC\\u0041\", \"\xFC\"]", CP_GBK},
      {"[\"\xFC\\\\\", \"\xFC\\u0041\", \"\xFC\"]", CP_UTF8},
      // Escaped strings that outgrow the room taken to decode them, here once between the
      // two halves of a surrogate pair.
      {"[\"" + std::string(100, 'a') + "\\n" + std::string(200, 'b') + "\\uD83D\\uDE00" +
           std::string(55, 'c') + "\\uD83D\\uDE00\\\"\"]",
       CP_UTF8},
      {"[null,null,1,2,3,4,5,[null,[]],[6]]", CP_GBK},
      {deep31, CP_GBK},
      {deep32, CP_GBK},
      {"[true", CP_GBK},
      {"[1", CP_GBK},
      {"[tru]", CP_GBK},
      {"{\"a\" 1}", CP_GBK},
      {"[\"\\v\"]", CP_GBK},
      {"[\"\\u12\"]", CP_GBK},
      {std::string("[\"a\0\"]", 6), CP_GBK},
      {std::string("[1]\0x", 5), CP_GBK},
      {"[1] // after", CP_GBK},
      {"[1] /", CP_GBK},
      {"[1 /* inside */]", CP_GBK},
      {"\"top\" ", CP_GBK},
      {"12 ", CP_GBK},
      // A comment, a NUL or the end where a value, a key or a separator is due: the fast
      // path refuses each where it stands.
      {"[/**/1]", CP_GBK},
      {"[1,/**/2]", CP_GBK},
      {"[1,2//x\n]", CP_GBK},
      {"{/**/\"a\":1}", CP_GBK},
      {"{\"a\"/**/:1}", CP_GBK},
      {"{\"a\":/**/1}", CP_GBK},
      {"{\"a\":1/**/}", CP_GBK},
      {"{\"a\":1,/**/\"b\":2}", CP_GBK},
      {"{\"a\":1 , /**/}", CP_GBK},
      {std::string("[1\0]", 4), CP_GBK},
      {std::string("[1.5\0]", 6), CP_GBK},
      {std::string("[-1e\0]", 6), CP_GBK},
      {std::string("[ \0 ]", 5), CP_GBK},
      {std::string("{\"a\":\0}", 7), CP_GBK},
      {std::string("{\"a\"\0:1}", 8), CP_GBK},
      {"[1.5", CP_GBK},
      {"[-", CP_GBK},
      {"{\"a\":12", CP_GBK},
      {"{\"a\"", CP_GBK},
      {"[12,", CP_GBK},
      // Numbers whose quick reading stops short: at a byte of a number, at 18 digits, at
      // 15 digits around a point.
      {"[123456789012345678,1234567890123456789,-999999999999999999,12.5e1,7E2]", CP_GBK},
      {"[12345678901234.5,123456789012345.5,0.000000000000001,1.0000000000000001,-0.5]", CP_GBK},
      // Containers at the last level: empty ones only.
      {std::string(31, '[') + "{}" + std::string(31, ']'), CP_GBK},
      {std::string(31, '[') + "{\"a\":1}" + std::string(31, ']'), CP_GBK},
      {std::string(31, '[') + "[]" + std::string(31, ']'), CP_GBK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.text));
    const TJsonParseResult a = TJsonObject::ParseChecked(ByteString(c.text, c.cp));
    const TJsonParseResult b = TJsonObject::ParseChecked(ByteString("/**/" + c.text, c.cp));
    EXPECT_EQ(a.err, b.err);
    EXPECT_EQ(a.offset + 4, b.offset);
    EXPECT_EQ(a.is_null, b.is_null);
    ASSERT_EQ(a.node == nullptr, b.node == nullptr);
    if (a.node) {
      EXPECT_EQ(json(a.node).asJson(true), json(b.node).asJson(true));
      EXPECT_EQ(json(a.node).KeyCount(), json(b.node).KeyCount());
    }
  }
}

// A list of rows mostly repeats one set of keys, which the reader places without a search;
// every near miss of that set is placed one by one. Each row ends as the general reader
// leaves it, its table in member order and balanced.
TEST(JsonReader, RowsOfOneShapeAndTheirNearMissesReadAsTheGeneralReaderReadsThem) {
  const std::string r = "{\"id\":1,\"name\":\"a\",\"path\":\"p\",\"a_key_longer_than_8\":true}";
  std::string big;  // more keys than a shape keeps
  for (int i = 0; i < 40; ++i) big += (i ? ",\"k" : "{\"k") + std::to_string(i) + "\":" + std::to_string(i);
  big += "}";
  const std::vector<std::string> rows = {
      r, r, r, r,
      "{\"id\":1,\"name\":\"a\",\"path\":null,\"a_key_longer_than_8\":true}",  // a null member
      r,
      "{\"id\":1,\"name\":\"a\",\"id\":2,\"a_key_longer_than_8\":true}",  // a duplicate
      "{\"id\":1,\"name\":\"a\",\"ID\":2,\"a_key_longer_than_8\":true}",  // one in another case
      r,
      "{\"id\":1,\"name\":\"a\",\"path\":\"p\",\"a_key_longer_than_8\":true,\"x\":1}",  // one more
      "{\"id\":1,\"name\":\"a\",\"path\":\"p\"}",                                      // one fewer
      "{\"name\":\"a\",\"id\":1,\"path\":\"p\",\"a_key_longer_than_8\":true}",         // reordered
      "{\"id\":1,\"name\":\"a\",\"path\":\"p\",\"a_key_longer_than_9\":true}",         // last byte
      "{\"id\":1,\"name\":\"a\",\"pbth\":\"p\",\"a_key_longer_than_8\":true}",         // a middle byte
      "{\"id\":1,\"Name\":\"a\",\"path\":\"p\",\"a_key_longer_than_8\":true}",         // first byte
      r, r,
      "{\"\":1,\"a\":2,\"ab\":3,\"abc\":4}", "{\"\":1,\"a\":2,\"ab\":3,\"abc\":4}",
      "{\"\":1,\"a\":2,\"ab\":3,\"axc\":4}", "{\"\":1,\"b\":2,\"ab\":3,\"abc\":4}",
      "{\"\":1,\"a\":2,\"ax\":3,\"abc\":4}", "{\"x\":1,\"a\":2,\"ab\":3,\"abc\":4}",
      "{\"o\":" + r + "}", "{\"o\":" + r + "}", "{\"o\":" + r + ",\"p\":" + r + "}",
      big, big, big,
      "{\"a\":1,\"a\":null}", "{\"a\":1,\"a\":null}", "{\"a\":null,\"a\":1}", "{\"a\":null,\"a\":1}",
      "{}", "{}", r};
  std::string text = "[";
  for (const auto& row : rows) text += (text.size() > 1 ? "," : "") + row;
  text += "]";
  for (uint16_t cp : {CP_UTF8, CP_GBK}) {
    const TJsonParseResult fast = TJsonObject::ParseChecked(ByteString(text, cp));
    const TJsonParseResult general = TJsonObject::ParseChecked(ByteString("/**/" + text, cp));
    ASSERT_TRUE(fast.node && general.node);
    ASSERT_EQ(json(fast.node).ArrayLength(), static_cast<int32_t>(rows.size()));
    for (int32_t i = 0; i < json(fast.node).ArrayLength(); ++i) {
      SCOPED_TRACE(rows[static_cast<size_t>(i)]);
      const TJsonRef a = json(fast.node).GetArray_Item(i), b = json(general.node).GetArray_Item(i);
      EXPECT_EQ(a.asJson(false), b.asJson(false));
      EXPECT_EQ(a.KeyCount(), b.KeyCount());
      for (const TJsonRef& row : {a, a.GetObject("o"), a.GetObject("p")}) {
        if (!row.AsObject()) continue;
        EXPECT_GE(ProbeTable::height_of(*row.AsObject()), 0);
        for (int32_t k = 0; k < row.KeyCount(); ++k) EXPECT_TRUE(row.GetObject(row.KeyOf(k)).get());
      }
    }
    // The placed tables take changes as any other.
    for (const TJsonParseResult* t : {&fast, &general}) {
      json(t->node).GetArray_Item(3).AsObject()->Delete("NAME");
      json(t->node).GetArray_Item(3).AsObject()->Delete("missing");
    }
    const TJsonRef row = json(fast.node).GetArray_Item(3);
    EXPECT_GE(ProbeTable::height_of(*row.AsObject()), 0);
    EXPECT_EQ(row.KeyCount(), 3);
    EXPECT_EQ(row.asJson(false), json(general.node).GetArray_Item(3).asJson(false));
  }
}

// Objects read by the fast path (at the top and inside an array) hold the members that Put
// in the order read gives, as the general reader puts them: the last of the same member
// decides, a null removes it, and equal hashes order by the folded key.
TEST(JsonReader, ObjectsReadAsTheirMembersPutInOrder) {
  const auto Q = [](std::string s) { return q(std::move(s)).str(); };
  std::mt19937 rng(11);
  std::string many = "{";  // more members than fit the reader's room on the stack
  for (int i = 0; i < 300; ++i) {
    std::string k = "k" + std::to_string(rng() % 120);
    if (rng() % 2) k[0] = 'K';
    many += (i ? "," : "") + Q("Q" + k + "Q:") + (rng() % 5 == 0 ? "null" : std::to_string(i));
  }
  many += "}";
  ASSERT_EQ(key_hash("A\xC1"), key_hash("B@"));
  const std::vector<std::string> objects = {
      Q("{QaQ:1,QbQ:2,QAQ:3}"),
      Q("{QaQ:1,QaQ:null}"),
      Q("{QaQ:null,QaQ:1}"),
      Q("{QaQ:1,QAQ:null,QaQ:2}"),
      Q("{QaQ:null}"),
      Q("{QxQ:null,QyQ:1}"),
      Q("{QB@Q:1,QA\xC1Q:2,Qb@Q:3}"),
      Q("{QA\xC1Q:1,QB@Q:2,QA\xC1Q:null}"),
      Q("{QQ:1,QQ:2,QaQ:3}"),
      Q("{QnameQ:1,QsizeQ:2,QtypeQ:3,QtimeQ:4,QNAMEQ:5,QTimeQ:null}"),
      many,
  };
  for (uint16_t cp : {CP_UTF8, CP_GBK}) {
    for (const std::string& o : objects) {
      for (const std::string& text : {o, "[" + o + "," + o + "]"}) {
        SCOPED_TRACE(text.substr(0, 120));
        const TJsonParseResult fast = TJsonObject::ParseChecked(ByteString(text, cp));
        const TJsonParseResult general = TJsonObject::ParseChecked(ByteString("/**/" + text, cp));
        ASSERT_TRUE(fast.node && general.node);
        const bool top = json(fast.node).IsType(json_type_object);
        for (int32_t i = 0; i < (top ? 1 : 2); ++i) {
          const TJsonRef a = top ? json(fast.node) : json(fast.node).GetArray_Item(i);
          const TJsonRef b = top ? json(general.node) : json(general.node).GetArray_Item(i);
          ASSERT_TRUE(a.AsObject() && b.AsObject());
          EXPECT_EQ(a.asJson(false), b.asJson(false));
          ASSERT_EQ(a.KeyCount(), b.KeyCount());
          EXPECT_GE(ProbeTable::height_of(*a.AsObject()), 0);
          for (int32_t k = 0; k < a.KeyCount(); ++k) {
            EXPECT_EQ(hex(a.KeyOf(k)), hex(b.KeyOf(k)));
            EXPECT_EQ(a.GetObject(a.KeyOf(k)).AsInteger(), b.GetObject(b.KeyOf(k)).AsInteger());
          }
          // The table takes changes as any other.
          a.AsObject()->Delete("a");
          a.Put("K7", int64_t{-1});
          EXPECT_GE(ProbeTable::height_of(*a.AsObject()), 0);
        }
      }
    }
  }
}

TEST(JsonReader, DeepTextIsRefusedWithoutRecursion) {
  const std::string deep(200000, '[');
  TJsonParseResult r = TJsonObject::ParseChecked(deep);
  EXPECT_EQ(r.err, json_tokener_error_depth);
  EXPECT_EQ(r.offset, 32);
}

// ---------------------------------------------------------------------------------------
// Writing

TEST(JsonWriter, ExactBytesCompactAndFormatted) {
  const struct {
    const char* text;
    const char* compact;
    const char* formatted;
  } cases[] = {
      {"{'a':1}", "{\"a\":1}", "{\n \"a\":1\n}"},
      {"[1,2]", "[1,2]", "[\n 1,2]"},
      {"{}", "{}", "{\n}"},
      {"[]", "[]", "[\n ]"},
      // member order: c (hash 9E370144) before a (9E370142)
      {"{'a':[1,{'b':true}],'c':{}}", "{\"c\":{},\"a\":[1,{\"b\":true}]}",
       "{\n \"c\":{\n },\n \"a\":[\n  1,{\n   \"b\":true\n  }]\n}"},
      {"[[],[[]]]", "[[],[[]]]", "[\n [\n  ],[\n  [\n   ]]]"},
      {"['x',-0.0,1.25e-7,-3]", "[\"x\",-0.000000,0.000000,-3]",
       "[\n \"x\",-0.000000,0.000000,-3]"},
  };
  for (const auto& c : cases) {
    TJsonPtr n = TJsonObject::Parse(c.text);
    ASSERT_TRUE(n) << c.text;
    EXPECT_EQ(json(n).asJson(false), c.compact) << c.text;
    EXPECT_EQ(json(n).asJson(true), c.formatted) << c.text;
    EXPECT_EQ(json(n).CalcSize(false), static_cast<int32_t>(strlen(c.compact)));
    EXPECT_EQ(json(n).CalcSize(true), static_cast<int32_t>(strlen(c.formatted)));
  }
}

TEST(JsonWriter, StringEscapes) {
  const struct {
    std::string bytes;
    bool utf8;
    std::string want;  // the written string, quotes included
  } cases[] = {
      {"\x01\x1F/\"", false, "\"\\u0001\\u001f\\/\\\"\""},
      {"a\\", false, "\"a\\\\\""},
      {std::string("\0\b\t\n\r\x7F", 6), false, "\"\\u0000\\b\\t\\n\\r\x7F\""},
      {"\xB0\x5C", false, "\"\xB0\x5C\""},
      {"\xB0\x5C", true, "\"\xB0\x5C\x5C\""},
      {"\xB0\x5C\x5C", false, "\"\xB0\x5C\\\\\""},
      // A first byte before a byte that needs an escape begins no character: '?'.
      {"\x81\n", false, "\"?\\n\""},
      {"\x81\"", false, "\"?\\\"\""},
      {"\x80\x5C", false, "\"?\\\\\""},   // 80 pairs, but is below 81: the backslash doubles
      {"\xFF\x5C", false, "\"\xFF\x5C\""},
      {"\x81\n", true, "\"\x81\\n\""},
      {"\xB0\xA1\x5C", false, "\"\xB0\xA1\\\\\""},  // B0 A1 is a character; 5C stands alone
      {"\xE4\xB8\xAD\x5C", false, "\"\xE4\xB8\xAD\x5C\""},
      {"\x81", false, "\"\x81\""},
  };
  for (const auto& c : cases) {
    TJsonObject n{TBytes(c.bytes.begin(), c.bytes.end())};
    const ByteString got = c.utf8 ? json(&n).AsJSonUtf8() : json(&n).asJson(false);
    EXPECT_EQ(hex(got), hex(c.want)) << hex(c.bytes) << " utf8=" << c.utf8;
  }
}

TEST(JsonWriter, KeysAreEscapedWithBackslashesDoubled) {
  TJsonPtr o = TJsonObject::CreateObject();
  json(o).Put("a\"b", int64_t{1});
  json(o).Put("\xB0\\", int64_t{2});
  json(o).Put("c\n", int64_t{3});
  const ByteString text = json(o).asJson(false);
  for (const std::string& part : {std::string("\"a\\\"b\":1"), std::string("\"\xB0\\\\\":2"),
                                  std::string("\"c\\n\":3")})
    EXPECT_NE(text.view().find(part), std::string_view::npos) << hex(part) << " in " << hex(text);
  TJsonPtr back = TJsonObject::Parse(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(json(back).KeyCount(), 3);
  EXPECT_EQ(json(back).GetInt("a\"b", 0), 1);
  EXPECT_EQ(json(back).GetInt("\xB0\\", 0), 2);
  EXPECT_EQ(json(back).GetInt("c\n", 0), 3);
  EXPECT_EQ(json(back).asJson(false), text);
}

// Decimals are read to the nearest double, bit for bit what strtod gives, whether or not
// they take the reader's short path (at most 15 digits around one '.').
TEST(JsonReader, DecimalsReadToTheNearestDouble) {
  const char* const cases[] = {
      "0.1", "2.5", "-0.0", "-0.5", "0.000000000000001", "3.14159265358979",
      "123456789012.345", "99999999999999.9", "1234567890123.456", "0.30000000000000004",
      "9007199254740.993", "1.7976931348623157", "01.5", "1.5e3", "-12.75E-1", "5.0000000000000001",
      // multiplying by a tenth's power instead of dividing rounds these differently
      "484.90", "6201256.71982660", "77.431504",
  };
  for (const char* c : cases) {
    const double want = std::strtod(c, nullptr);
    for (const std::string& text : {"[" + std::string(c) + "]", "{\"v\":" + std::string(c) + "}"}) {
      TJsonPtr n = TJsonObject::Parse(text);
      ASSERT_TRUE(n) << text;
      const TJsonRef v = json(n).IsType(json_type_array) ? json(n).GetArray_Item(0) : json(n).GetObject("v");
      ASSERT_TRUE(v.IsType(json_type_double)) << text;
      const double got = v.AsDouble();
      EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << text << ": " << got << " against " << want;
    }
  }
}

TEST(JsonWriter, DoublesAsSixDecimalsAndNonNumbersAsNull) {
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {1.5, "1.500000"},
      {1e20, "100000000000000000000.000000"},
      {-0.0000004, "-0.000000"},
      {0.0000005, "0.000000"},  // ties go to even, as printf does
      {0.0000015, "0.000002"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    TJsonObject n(c.v);
    EXPECT_EQ(json(&n).asJson(false), c.want) << c.v;
    char buf[64];
    if (std::isfinite(c.v)) {
      std::snprintf(buf, sizeof buf, "%.6f", c.v);
      EXPECT_EQ(json(&n).asJson(false), buf);
    }
  }
  TJsonPtr o = TJsonObject::CreateObject();
  json(o).Put("x", std::nan(""));
  TJsonPtr back = TJsonObject::Parse(json(o).asJson(false));
  ASSERT_TRUE(back);  // null is valid JSON; the member is then dropped
  EXPECT_EQ(json(back).KeyCount(), 0);
}

// Nested arrays built in code, far deeper than the reader allows.
TJsonPtr deep_arrays(int depth) {
  TJsonPtr root = std::make_unique<TJsonObject>(json_type_array);
  TJsonRef at(root);
  for (int i = 1; i < depth; ++i) at = at.addToArray(std::make_unique<TJsonObject>(json_type_array));
  at.AsArray().Add(int64_t{1});
  return root;
}

// Runs fn on a thread with a small stack, where recursion over a deep tree would crash.
void on_small_stack(void (*fn)()) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, &attr, [](void* f) -> void* {
              reinterpret_cast<void (*)()>(f)();
              return nullptr;
            }, reinterpret_cast<void*>(fn)),
            0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(JsonWriter, DeepTreesAreWrittenClonedAndFreedWithoutRecursion) {
  on_small_stack([] {
    const int depth = 10000;
    TJsonPtr root = deep_arrays(depth);
    const ByteString text = json(root).asJson(false);
    ASSERT_EQ(text.size(), 2u * depth + 1);
    EXPECT_EQ(text.view().substr(depth - 1, 3), "[1]");
    TJsonPtr copy = json(root).Clone();
    EXPECT_EQ(json(copy).asJson(false), text);
    EXPECT_EQ(json(root).CalcSize(false), static_cast<int32_t>(text.size()));
    TJsonPtr obj = TJsonObject::CreateObject();
    TJsonRef at(obj);
    for (int i = 0; i < depth; ++i) {
      at.Put("k", TJsonObject::CreateObject());
      at = at.GetObject("k");
    }
    EXPECT_EQ(json(obj).CalcSize(false), 6 * depth + 2);
  });

  // Indentation follows the true depth past 127 levels.
  TJsonPtr d = deep_arrays(130);
  const ByteString f = json(d).asJson(true);
  const std::string want_tail = "\n" + std::string(130, ' ') + "1" + std::string(130, ']');
  ASSERT_GE(f.size(), want_tail.size());
  EXPECT_EQ(f.view().substr(f.size() - want_tail.size()), want_tail);

  TJsonPtr o = TJsonObject::CreateObject();
  TJsonRef at(o);
  for (int i = 0; i < 200; ++i) {
    at.Put("k", TJsonObject::CreateObject());
    at = at.GetObject("k");
  }
  const ByteString of = json(o).asJson(true);
  EXPECT_NE(of.view().find("\n" + std::string(200, ' ') + "\"k\":{\n" + std::string(200, ' ') +
                           "}"),
            std::string_view::npos);
}

TEST(JsonWriter, NodeWriterCacheAndOtherSinks) {
  TJsonPtr n = TJsonObject::Parse("{'a':[1,2],'b':'x'}");
  ASSERT_TRUE(n);
  const auto [p, len] = json(n).AsJSonData();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string_view(p, static_cast<size_t>(len)), "{\"b\":\"x\",\"a\":[1,2]}");

  TYQ_MemoryStream ms;
  ms.Write("junk", 4);
  TJsonWriterStream ws(&ms);
  ws.Clear();
  EXPECT_EQ(ms.Size(), 0);
  EXPECT_EQ(json(n).SaveTo(&ms, true), json(n).CalcSize(true));
  ms.SetPosition(0);
  std::string back(static_cast<size_t>(ms.Size()), '\0');
  ms.Read(back.data(), static_cast<int32_t>(back.size()));
  EXPECT_EQ(back, json(n).asJson(true).str());

  testing::TempDir dir;
  const std::string file = dir / "out.json";
  testing::write_file(file, "old content that is longer than the new one..........");
  EXPECT_EQ(json(n).SaveTo(ByteString(file), false), 19);
  EXPECT_EQ(testing::read_file(file).value_or(""), "{\"b\":\"x\",\"a\":[1,2]}");
  EXPECT_THROW(json(n).SaveTo(ByteString(dir / "no/such/dir/x.json"), false), std::system_error);

  TJsonWriterString w;
  EXPECT_EQ(w.Size(), 64);
  EXPECT_EQ(w.Append(nullptr, 5), 0);
  EXPECT_EQ(w.AppendText(""), 0);
  const std::string big(100, 'x');
  EXPECT_EQ(w.Append(big.data(), 100), 100);
  EXPECT_EQ(w.Size(), 164);  // max(2 x 64, 0 + 100 + 64)
  EXPECT_EQ(w.Position(), 100);
  w.Clear();
  EXPECT_EQ(w.Data(), "");
  EXPECT_EQ(w.Size(), 164);
}

// Keys and strings of every short length come out whole (the writer copies short pieces
// without a call).
TEST(JsonWriter, PiecesOfEveryLengthAreWrittenWhole) {
  const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (size_t n = 0; n <= 40; ++n) {
    const std::string s = letters.substr(n % 7, n);
    const std::string key = s.empty() ? "k" : s;
    TJsonPtr o = TJsonObject::CreateObject();
    json(o).Put(ByteString(key), ByteString(s));
    json(o).Put(ByteString("\x01" + s), int64_t{7});
    const std::string got = json(o).asJson(false).str();
    const std::string a = "\"" + key + "\":\"" + s + "\"", b = "\"\\u0001" + s + "\":7";
    EXPECT_TRUE(got == "{" + a + "," + b + "}" || got == "{" + b + "," + a + "}") << n << ": " << got;
  }
}

TEST(JsonReader, StringsOfEveryLengthAreReadWhole) {
  // Every length around the reader's copy widths (8, 16, 32, 64), plain and with an escape
  // splitting the text into runs of every length: each byte must arrive, in its place.
  std::string letters;
  for (int i = 0; i < 90; ++i) letters += static_cast<char>('0' + (i * 7) % 75);
  for (size_t n = 0; n <= 80; ++n) {
    std::string s = letters.substr(0, n);
    for (char& c : s)
      if (c == '"' || c == '\\') c = '#';
    const TJsonPtr plain = TJsonObject::Parse(ByteString("[\"" + s + "\"]"));
    ASSERT_TRUE(plain) << n;
    EXPECT_EQ(json(plain).GetArray_Item(0).AsString(), s) << n;
    const std::string text = "[\"" + s.substr(0, n / 3) + "\\n" + s.substr(n / 3) + "\"]";
    const TJsonPtr escaped = TJsonObject::Parse(ByteString(text));
    ASSERT_TRUE(escaped) << n;
    EXPECT_EQ(json(escaped).GetArray_Item(0).AsString(), s.substr(0, n / 3) + "\n" + s.substr(n / 3)) << n;
  }
}

TEST(JsonWriter, UtfTextKeepsTheNodeWriterAndIsTagged) {
  TJsonObject n{ByteString("\xB0\x5C")};
  const ByteString before = json(&n).asJson(false);
  const ByteString u = json(&n).AsJSonUtf8();
  EXPECT_EQ(u.code_page(), CP_UTF8);
  EXPECT_EQ(hex(u), hex("\"\xB0\x5C\x5C\""));
  EXPECT_EQ(json(&n).AsJSonData().second, before.len());
  n.is_utf8 = true;
  EXPECT_EQ(json(&n).asJson(false), u);
}

// The oracle of the fuzz target, on a few fixed inputs: what we write reads back into a
// tree that writes the same bytes.
TEST(JsonWriter, WrittenTextReadsBackToTheSameBytes) {
  const std::string cases[] = {
      // raw 81 0A, 80 5C (a pair), B0 5C (a pair), a raw quote
      "{'\xB0':'\x81\n\x80\x5C\xB0\x5C\"x\"'}",
      "['\xFF', '\xFF\\\\\\', '\\u00ff\\ud800', {'k\\\\':'\\/'}]",
      "[1.5e300, -0.0, 12345678901234, true, false, '', {}]",
  };
  for (const auto& text : cases) {
    TJsonPtr a = TJsonObject::Parse(ByteString(text, CP_GBK));
    ASSERT_TRUE(a) << text;
    for (bool format : {false, true}) {
      const ByteString w1 = json(a).asJson(format);
      TJsonPtr b = TJsonObject::Parse(ByteString(w1.str(), CP_GBK));
      ASSERT_TRUE(b) << hex(w1);
      EXPECT_EQ(hex(json(b).asJson(format)), hex(w1));
    }
  }
}

}  // namespace
}  // namespace qelt
