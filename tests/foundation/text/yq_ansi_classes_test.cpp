/*
 * Drives the byte-string list through adding, splitting, sorting, deleting, streaming and file
 * access, and reads the outcome back as plain strings with items(). Objects attached to items are
 * Tagged values on the test's own stack. A hook on the list, on_free_object, records which object
 * an item gives up, so the tests can see both the order of the texts and the fate of the objects.
 * The hook captures local variables and is cleared before they go out of scope. The last test
 * takes GNU sort as an independent judge of the order.
 */
#include "foundation/text/yq_ansi_classes.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/containers/yq_classes_stream.h"
#include "foundation/text/yq_encoder_utf8.h"
#include "support/temp_tree.h"

namespace qelt {
namespace yq_ansi_classes_test {

// The id lets a test name an attached object after sorting. The list hands back TObject pointers,
// so reading the id takes a cast that is valid only because the test attached nothing but Tagged
// objects.
struct Tagged : TObject {
  explicit Tagged(int i) : id(i) {}
  int id;
};

// Copies the texts in index order, so a result stays valid after the list changes. Attached
// objects are left out.
std::vector<std::string> items(TAnsiStringList& l) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < l.count(); ++i) out.push_back(l.GetItems(i).str());
  return out;
}

using V = std::vector<std::string>;

TEST(ByteStringList, EmptyList) {
  TAnsiStringList l;
  EXPECT_EQ(l.asJsonArray(0), "[]");
  EXPECT_EQ(l.Text(), "");
  // The list's own address serves as a non-null marker and is never dereferenced. Starting from
  // null would not show whether popup had stored a null.
  TObject* obj = reinterpret_cast<TObject*>(&l);
  EXPECT_EQ(l.popup(obj), "");
  EXPECT_EQ(obj, reinterpret_cast<TObject*>(&l));  // untouched
  EXPECT_EQ(l.lastItem(), "");
  EXPECT_EQ(l.lastObject(), nullptr);
  EXPECT_EQ(l.GetItems(0), "");
  // A list that has held no item already reports room for 64.
  EXPECT_EQ(l.Capacity(), 64);
}

TEST(ByteStringList, AddTextModes) {
  struct Case {
    const char* line_break;
    const char* text;
    V want;
  };
  // Only text split at CR LF keeps its empty lines. Bare line feeds under the CR LF setting and
  // custom breaks drop them: "a;;b;" gives a and b. A break at the end adds no empty item, and
  // half a break, as in "c<", stays part of the text.
  const Case cases[] = {
      {"\r\n", "a\r\n\r\nb", {"a", "", "b"}},
      {"\r\n", "a\n\nb", {"a", "b"}},
      {"\r\n", "x", {"x"}},
      {"\r\n", "a\r\nb\r\n", {"a", "b"}},
      {";", "a;;b;", {"a", "b"}},
      {"<>", "a<>b<><>c<", {"a", "b", "c<"}},
      {"", "p\r\nq", {"p", "q"}},  // an empty line break becomes CR LF
  };
  for (const Case& c : cases) {
    TAnsiStringList l;
    l.SetLineBreak(c.line_break);
    l.AddText(c.text);
    EXPECT_EQ(items(l), c.want) << c.text;
  }
}

TEST(ByteStringList, TextIsCachedAsWritten) {
  TAnsiStringList l;
  l.SetText("a\n\nb");
  // Until the list changes, Text returns the string exactly as it was set, even though the empty
  // line never became an item. Adding an item or changing the line break discards it, and the text
  // is then built from the items with a break after each.
  EXPECT_EQ(l.Text(), "a\n\nb");
  EXPECT_EQ(l.count(), 2);
  l.Add("c");
  EXPECT_EQ(l.Text(), "a\r\nb\r\nc\r\n");
  l.SetLineBreak("|");
  EXPECT_EQ(l.Text(), "a|b|c|");
}

TEST(ByteStringList, JsonArray) {
  TAnsiStringList l;
  for (const char* s : {"a\"b", "c", "d"}) l.Add(s);
  // The argument limits how many items are written, counted from the front. Zero and below stand
  // for the whole list.
  EXPECT_EQ(l.asJsonArray(2), "[\"a\\\"b\",\"c\"]");
  EXPECT_EQ(l.asJsonArray(0), "[\"a\\\"b\",\"c\",\"d\"]");
  TJsonObjectStrList j;
  for (const char* s : {"", "{\"a\":1}", "2"}) j.Add(s);
  // Here items are written as they are, without quotes or escapes, and the empty one is left out,
  // since it would leave a gap between commas.
  EXPECT_EQ(j.asJsonArray(-1), "[{\"a\":1},2]");
}

TEST(ByteStringList, NamesValuesAndObjects) {
  TAnsiStringList l;
  Tagged t1(1), t2(2);
  l.Add("key");
  l.Add("port=21", &t1);
  l.AddKV("a", "b=c");
  // The numbers are the lengths of the name and the value, giving "raw=v".
  l.AddKV("raw", 3, "v", 1);
  EXPECT_EQ(l.GetName(0), "key");
  EXPECT_EQ(l.GetValueFromIndex(0), "");
  EXPECT_EQ(l.IndexOfName("KEY"), 0);
  // The split is at the first separator, so "a=b=c" has the name a and the value "b=c".
  EXPECT_EQ(l.GetValues("A"), "b=c");
  // The name is found without regard to case, but the item is rewritten in the caller's spelling,
  // so port becomes Port. A name that is absent is appended as a new item, as "new" shows below.
  l.SetValues("Port", "80");
  EXPECT_EQ(l.GetItems(1), "Port=80");
  EXPECT_EQ(l.GetObjects(1), &t1);  // the object stays with its item
  l.SetValues("new", "1");
  EXPECT_EQ(l.lastItem(), "new=1");
  l.SetValueFromIndex(2, "x");
  EXPECT_EQ(l.GetItems(2), "a=x");
  std::vector<std::pair<std::string, TObject*>> released;
  l.on_free_object = [&](const ByteString& s, TObject* o) { released.emplace_back(s.str(), o); };
  l.SetObjectsOfName("port", &t2);
  l.SetObjects(1, &t2);  // the same object: no call
  // Replacing t1 with t2 reports t1 along with the item's text at that moment. Setting t2 again
  // reports nothing, so there is one entry.
  EXPECT_EQ(released, (std::vector<std::pair<std::string, TObject*>>{{"Port=80", &t1}}));
  EXPECT_EQ(l.GetObjectsOfName("PORT"), &t2);
  EXPECT_EQ(l.IndexOfObject(&t2), 1);
  EXPECT_EQ(l.lastObject(), nullptr);
  // Changing the separator recomputes every item's split.
  l.SetNameValueSeparator('r');
  // The item "raw=v" starts with the new separator, so its name is empty and everything after the
  // r is the value.
  EXPECT_EQ(l.GetName(3), "");
  EXPECT_EQ(l.GetValueFromIndex(3), "aw=v");
  // Locals are destroyed in reverse order, so the vector goes before the list. A hook still set
  // would write into a dead vector if the list called it while being destroyed.
  l.on_free_object = nullptr;
}

TEST(ByteStringList, DeleteRemoveAndPopup) {
  for (bool bucket : {false, true}) {
    TAnsiStringList l;
    l.SetBucketMode(bucket);
    for (const char* s : {"a", "b", "c"}) l.Add(s);
    EXPECT_EQ(l.Delete(0), 2);
    // Bucket mode fills the gap with the last item instead of moving the rest down, so the order
    // changes: deleting a from a, b, c leaves c, b.
    EXPECT_EQ(items(l), bucket ? V({"c", "b"}) : V({"b", "c"}));
    EXPECT_EQ(l.Delete(5), 2);
    EXPECT_EQ(l.Delete(-1), 2);
  }
  TAnsiStringList l;
  for (const char* s : {"a", "b", "c"}) l.Add(s);
  // The second argument is an index and not a count: (2, 1) removes nothing, where a count of one
  // would remove c. An end beyond the list is clamped, but a negative start makes the call do
  // nothing.
  EXPECT_EQ(l.DeleteRange(5, 9), 3);
  EXPECT_EQ(l.DeleteRange(2, 1), 3);
  EXPECT_EQ(l.DeleteRange(-1, 1), 3);
  EXPECT_EQ(l.DeleteRange(1, 99), 1);
  EXPECT_EQ(items(l), V({"a"}));
  for (const char* s : {"k1=1", "K2=2", "x"}) l.Add(s);
  // Remove and RemoveKey return the index the item had, or -1, whereas Delete and DeleteRange
  // return how many items remain.
  EXPECT_EQ(l.Remove("X"), 3);
  EXPECT_EQ(l.Remove("x"), -1);
  EXPECT_EQ(l.RemoveKey("k2"), 2);
  EXPECT_EQ(l.RemoveKey("k2"), -1);
  Tagged t(1);
  l.InsertAt(0, "first", &t);
  // An index past the end and a negative one both append.
  l.InsertAt(99, "last", nullptr);
  l.InsertAt(-1, "after", nullptr);
  TObject* obj = nullptr;
  // popup takes the first item and hands over its object through the argument.
  EXPECT_EQ(l.popup(obj), "first");
  EXPECT_EQ(obj, &t);
  EXPECT_EQ(items(l), V({"a", "k1=1", "last", "after"}));
  EXPECT_EQ(l.popup(), "a");
}

TEST(ByteStringList, SplitTrimsAndDropsEmptyParts) {
  EXPECT_EQ(items(*TAnsiStringList::Split(" a, ,b ,", ',')), V({"a", "b"}));
  // Empty input gives an empty list, not a list with one empty item.
  EXPECT_EQ(items(*TAnsiStringList::Split("", ',')), V({}));
  EXPECT_EQ(items(*TAnsiStringList::TextToList("x\r\ny")), V({"x", "y"}));
}

TEST(ByteStringList, SortedListHoldsEachTextOnce) {
  TAnsiStringList l;
  std::vector<std::pair<std::string, TObject*>> released;
  l.on_free_object = [&](const ByteString& s, TObject* o) { released.emplace_back(s.str(), o); };
  l.SetSorted(true);
  Tagged o1(1), o2(2), o3(3);
  l.AddObject("Beta", &o1);
  l.AddObject("alpha", &o2);
  // ALPHA equals alpha when case is ignored, so no item is added: the old text stays, takes the
  // new object and releases o2.
  l.AddObject("ALPHA", &o3);
  EXPECT_EQ(items(l), V({"alpha", "Beta"}));
  EXPECT_EQ(l.GetObjects(0), &o3);
  EXPECT_EQ(l.GetObjects(1), &o1);
  EXPECT_EQ(released, (std::vector<std::pair<std::string, TObject*>>{{"alpha", &o2}}));
  l.on_free_object = nullptr;
  // Every way of adding or changing a text keeps the order.
  l.SetValues("gamma", "1");      // a miss: inserted at its place
  l.InsertAt(0, "zeta", nullptr);  // the index is ignored
  // Alpha is already present, so delta is the only new item.
  l.AddText("delta\r\nAlpha\r\n");
  l.SetItems(0, "omega");         // alpha moves to the end
  l.SetValueFromIndex(0, "x");    // Beta becomes Beta=x
  EXPECT_EQ(items(l), V({"Beta=x", "delta", "gamma=1", "omega", "zeta"}));
  // Six more items bring the list to eleven, with omega at index 6 behind Beta=x, delta, gamma=1,
  // m, n and o.
  for (const char* s : {"m", "n", "o", "p", "q", "r"}) l.Add(s);
  ASSERT_GE(l.count(), 11);
  const V all = items(l);
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(l.IndexOf(ByteString(all[i])), static_cast<int32_t>(i)) << all[i];
  }
  EXPECT_EQ(l.IndexOf("OMEGA"), 6);  // bisection, case ignored
  EXPECT_EQ(l.IndexOf("absent"), -1);
  l.Delete(0);
  EXPECT_EQ(l.IndexOf("zeta"), l.count() - 1);
  // Switching sorting off: later additions append; doSort takes the caller's order.
  TAnsiStringList u;
  for (const char* s : {"b", "A", "a", "C"}) u.Add(s);
  u.SetSorted(true);
  u.SetSorted(false);
  u.Add("0");
  // "0" would sort first, so finding it at the end shows that it was appended.
  EXPECT_EQ(u.lastItem(), "0");
  // The arguments are swapped to sort downwards by plain bytes. Case counts here, so both small
  // letters come before C and A.
  u.doSort([](const TAnsiStringItem* a, const TAnsiStringItem* b) {
    return b->Str.view().compare(a->Str.view());
  });
  EXPECT_EQ(items(u), V({"b", "a", "C", "A", "0"}));
}

TEST(ByteStringList, SortingReordersAndNeverRemoves) {
  // Texts equal but for letter case all stay, each with its own object; equal texts keep
  // the order they had.
  Tagged o1(1), o2(2), o3(3), o4(4);
  const struct {
    V texts;  // added in this order with objects o1, o2, ...
    V want;
    std::vector<int> objects;  // the objects' ids in the sorted order
  } cases[] = {
      {{"b", "A", "a", "C"}, {"A", "a", "b", "C"}, {2, 3, 1, 4}},
      {{"Readme.txt", "README.TXT", "readme.txt", "a.txt"},
       {"a.txt", "Readme.txt", "README.TXT", "readme.txt"}, {4, 1, 2, 3}},
      {{"x", "x", "X"}, {"x", "x", "X"}, {1, 2, 3}},
      {{"b", "a"}, {"a", "b"}, {2, 1}},
      {{"only"}, {"only"}, {1}},
  };
  Tagged* objs[] = {&o1, &o2, &o3, &o4};
  for (const auto& c : cases) {
    TAnsiStringList l;
    int released = 0;
    l.on_free_object = [&](const ByteString&, TObject*) { ++released; };
    // Objects are attached in the order of adding, so an id is the item's old index plus one. For
    // b, A, a, C the sorted ids are 2, 3, 1, 4: A and a compare equal and keep their order.
    for (size_t i = 0; i < c.texts.size(); ++i) l.AddObject(ByteString(c.texts[i]), objs[i]);
    l.SetSorted(true);
    EXPECT_EQ(items(l), c.want) << c.texts[0];
    std::vector<int> ids;
    for (int32_t i = 0; i < l.count(); ++i) ids.push_back(static_cast<Tagged*>(l.GetObjects(i))->id);
    EXPECT_EQ(ids, c.objects) << c.texts[0];
    EXPECT_EQ(released, 0) << c.texts[0];
    l.on_free_object = nullptr;
  }
  // An add to a sorted list still skips an equal text: it only takes the new object.
  TAnsiStringList l;
  for (const char* s : {"Readme.txt", "README.TXT", "b"}) l.Add(s, &o1);
  l.SetSorted(true);
  std::vector<std::string> released;
  l.on_free_object = [&](const ByteString& s, TObject*) { released.push_back(s.str()); };
  l.AddObject("readme.TXT", &o2);
  l.Add("B", &o3);
  EXPECT_EQ(l.count(), 3);
  EXPECT_EQ(released.size(), 2u);
  EXPECT_EQ(items(l), V({"b", "Readme.txt", "README.TXT"}));
  EXPECT_EQ(l.GetObjects(0), &o3);
  // Two stored texts equal the added one, and the search may land on either, so the test accepts
  // both places.
  EXPECT_TRUE(l.GetObjects(1) == &o2 || l.GetObjects(2) == &o2);
  l.on_free_object = nullptr;
}

TEST(ByteStringList, LetterSeparatorMatchesBothCases) {
  // The first separator in either case splits the item, and later ones stay in the value: "axbXc"
  // split at X gives a and "bXc".
  const struct {
    char sep;
    const char* item;
    const char* name;
    const char* value;
  } cases[] = {
      {'x', "aXb", "a", "b"},
      {'x', "axb", "a", "b"},
      {'X', "axbXc", "a", "bXc"},
      {'X', "aXbxc", "a", "bxc"},
      {'=', "a=b", "a", "b"},
      {'@', "a`b", "a`b", ""},  // 0x40 and 0x60 are not letters
      {'[', "a{b", "a{b", ""},
  };
  for (const auto& c : cases) {
    TAnsiStringList l;
    l.SetNameValueSeparator(c.sep);
    l.Add(c.item);
    EXPECT_EQ(l.GetName(0), c.name) << c.sep << " " << c.item;
    EXPECT_EQ(l.GetValueFromIndex(0), c.value) << c.sep << " " << c.item;
  }
}

TEST(ByteStringList, StreamFormat) {
  TAnsiStringList l;
  l.Add("ab");
  l.Add("");
  TYQ_MemoryStream ms;
  // Four bytes for the count, four for the first length, two for "ab" and four for the second
  // length make 14.
  EXPECT_EQ(l.SaveToStream(&ms), 14);
  // The literal is broken before "ab" because a and b are hex digits and would be read as part of
  // the escape. The explicit length keeps the zero bytes.
  const std::string want("\x02\x00\x00\x00\x02\x00\x00\x00" "ab" "\x00\x00\x00\x00", 14);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ms.Memory()), 14), want);
  TAnsiStringList back;
  back.Add("old");
  // Reading has to begin at the count again and not behind the bytes just written.
  ms.SetPosition(0);
  EXPECT_EQ(back.LoadFromStream(&ms), 14);
  EXPECT_EQ(items(back), V({"ab", ""}));
  EXPECT_EQ(back.GetName(0), "ab");
  // Hostile streams are refused without a large allocation; the list stays as it was.
  const std::string bad[] = {
      std::string("\xFF\xFF\xFF\xFF", 4),                                  // count -1
      std::string("\xFF\xFF\xFF\x7F", 4),                                  // count 2^31-1
      std::string("\x01\x00\x00\x00\xFF\xFF\xFF\xFF", 8),                  // length -1
      std::string("\x01\x00\x00\x00\x00\x00\x00\x40" "abc", 11),           // length 1 GiB
      std::string("\x02\x00\x00\x00\x01\x00\x00\x00" "a", 9),              // short
      std::string("\x01\x00", 2),
  };
  // The same list meets every bad stream in turn, so an item left behind by a partial load would
  // show up.
  for (const std::string& b : bad) {
    TYQ_DataBlock_Stream in(b.data(), static_cast<int32_t>(b.size()));
    EXPECT_EQ(back.LoadFromStream(&in), -1);
    EXPECT_EQ(items(back), V({"ab", ""}));
  }
  // A sorted list stays sorted when it loads, and keeps every stored text.
  TAnsiStringList s;
  s.SetSorted(true);
  TAnsiStringList src;
  for (const char* x : {"b", "a", "B"}) src.Add(x);
  TYQ_MemoryStream ms2;
  src.SaveToStream(&ms2);
  ms2.SetPosition(0);
  s.LoadFromStream(&ms2);
  // Loading sorts without dropping equal texts: b and B both stay, in stored order. Adding them
  // one by one would have kept just the first.
  EXPECT_EQ(items(s), V({"a", "b", "B"}));
}

TEST(ByteStringList, AssignCopiesTextsAndSharesObjects) {
  TAnsiStringList a, b;
  Tagged t(1);
  a.SetLineBreak("\n");
  a.Add("x=1", &t);
  a.Add("y");
  b.Add("old");
  b.Assign(&a);
  EXPECT_EQ(items(b), V({"x=1", "y"}));
  EXPECT_EQ(b.GetObjects(0), &t);
  // The line break is taken over along with the items, otherwise CR LF would appear here.
  EXPECT_EQ(b.Text(), "x=1\ny\n");
  EXPECT_EQ(b.Capacity(), 6);
  b.Assign(nullptr);
  // Assigning a list to itself must not clear it first, since the source would be lost. Null also
  // leaves the list alone.
  b.Assign(&b);
  EXPECT_EQ(b.count(), 2);
}

TEST(ByteStringList, FilesAndCopyTo) {
  testing::TempDir dir;
  const ByteString f(dir / "list.txt");
  TAnsiStringList l;
  l.Add("one");
  l.Add("two");
  // Saving returns bytes, two words of three letters with two break bytes each, while loading
  // below returns the number of items.
  EXPECT_EQ(l.SaveTextToFile(f), 10);
  EXPECT_EQ(testing::read_file(f.str()).value_or(""), "one\r\ntwo\r\n");
  TAnsiStringList r;
  EXPECT_EQ(r.LoadFromFile(f), 2);
  EXPECT_EQ(items(r), V({"one", "two"}));
  // Starting from true proves that a failed read sets the flag to false.
  bool ok = true;
  EXPECT_EQ(TAnsiStringList::FileToStr(ByteString(dir / "missing"), &ok), "");
  EXPECT_FALSE(ok);
  EXPECT_EQ(r.LoadFromFile(ByteString(dir / "missing")), -1);
  EXPECT_EQ(items(r), V({"one", "two"}));
  testing::write_file(dir / "empty", "");
  EXPECT_EQ(r.LoadFromFile(ByteString(dir / "empty")), 0);  // empty, yet not missing
  // An empty file name gives 0, whereas a path that cannot be opened gives -1.
  EXPECT_EQ(TAnsiStringList::StrToFile("x", ""), 0);
  EXPECT_EQ(TAnsiStringList::StrToFile("x", ByteString(dir / "no/such/dir/f")), -1);
  EXPECT_EQ(l.SaveTextToFile(ByteString(dir / "no/such/dir/f")), -1);
  char mem[12];
  TYQ_Stack_Buf buf;
  buf.Init(mem, sizeof mem);
  // The text needs ten of the twelve bytes, and 0 reports success.
  EXPECT_EQ(l.CopyTo(&buf), 0);
  EXPECT_EQ(buf.asString(), "one\r\ntwo\r\n");
}

// GNU sort -f under C.UTF-8 as the peer for the sorted order of 1,000 random words of
// Chinese characters (code page 936) and ASCII letters and digits.
TEST(ByteStringList, SortedOrderAgreesWithGnuSort) {
  std::mt19937 rng(2024);
  // Words are kept distinct after folding. The list would drop a second word that differs only in
  // case, and its count would no longer match the file given to sort.
  std::set<std::string> folded;
  std::vector<ByteString> words;
  while (words.size() < 1000) {
    std::string w;
    const int n = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) {
      const uint32_t kind = rng() % 3;
      if (kind == 0) {  // a GB2312 character: lead B0..D7, trail A1..FE
        w.push_back(static_cast<char>(0xB0 + rng() % 0x28));
        w.push_back(static_cast<char>(0xA1 + rng() % 0x5E));
      } else if (kind == 1) {
        static const char kAlnum[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
        w.push_back(kAlnum[rng() % 62]);
      } else {
        w.push_back(static_cast<char>('a' + rng() % 26));
      }
    }
    std::string up = w;
    // Bytes of double-byte characters start at A1 here, so this pass cannot alter half of one.
    for (char& c : up) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    // A byte pair without a character decodes to a question mark, which the generator never
    // produces itself, so such words are skipped.
    if (cp936_to_utf16(w).find(u'?') != std::u16string::npos) continue;
    if (!folded.insert(up).second) continue;
    words.emplace_back(w, CP_GBK);
  }
  TAnsiStringList l;
  l.SetSorted(true);
  std::string input;
  for (const ByteString& w : words) {
    l.Add(w);
    // In this locale sort orders by code point. The list must therefore order by character too,
    // since the bytes of code page 936 follow a different sequence.
    input += cp936_to_utf8(w.view()) + "\n";
  }
  ASSERT_EQ(l.count(), 1000);
  testing::TempDir dir;
  testing::write_file(dir / "words", input);
  const auto r = testing::run_command({"env", "LC_ALL=C.UTF-8", "sort", "-f", dir / "words"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  std::string ours;
  for (int32_t i = 0; i < l.count(); ++i) ours += cp936_to_utf8(l.GetItems(i).view()) + "\n";
  EXPECT_EQ(ours, r.output);
}

}  // namespace
}  // namespace qelt
