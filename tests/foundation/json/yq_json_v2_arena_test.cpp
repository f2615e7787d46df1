// The JSON document's arena: one document's parts come from a few big blocks and go with
// one release; nodes given to a document, copied into it or replaced in it keep their
// lifetimes apart from every other document's.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "foundation/json/yq_json_v2.h"

namespace qelt {
namespace yq_json_v2_arena_test {

// n rows of members whose keys and strings are too long for a string's inline buffer.
std::string long_rows(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    s += "{\"identifier_of_the_row\":" + std::to_string(i) +
         ",\"a_rather_long_member_name\":\"a string value longer than any inline buffer " +
         std::to_string(i) + "\",\"list\":[1,2.5,true,\"x\"]}";
  }
  return s + "]";
}

TEST(JsonArena, LargeDocumentIsHeldInFewBlocksAndFreedWithOneRelease) {
  const int rows = 20000;  // 160,001 values
  TJsonPtr doc = TJsonObject::Parse(long_rows(rows));
  ASSERT_TRUE(doc);
  ASSERT_EQ(json(doc).ArrayLength(), rows);
  EXPECT_EQ(json(doc).GetArray_Item(rows - 1).GetString("A_RATHER_LONG_MEMBER_NAME", ""),
            "a string value longer than any inline buffer 19999");
  const TJsonArena* arena = doc->DocumentArena();
  ASSERT_NE(arena, nullptr);
  // One heap block per node, key or string would be over 300,000; the arena's chunks grow
  // to 1 MiB, so the document is a few dozen blocks. LeakSanitizer checks that ending the
  // root gives every one of them back.
  EXPECT_LT(arena->heap_blocks(), 64u);
  EXPECT_GT(arena->heap_bytes(), 160000u * 40);
  doc.reset();
}

TEST(JsonArena, NodesKeepTheirLifetimeAcrossDocuments) {
  TJsonPtr first = TJsonObject::Parse(R"({"inner":{"name":"a value long enough for the heap","n":[1,2,3]}})");
  TJsonPtr second = TJsonObject::Parse(R"({"own":1})");
  ASSERT_TRUE(first && second);
  // Copied: the copy is second's, so first may end.
  json(second).Put("copied", json(first).GetObject("inner").Clone());
  // Moved: a whole document given to another keeps its address and stays usable there.
  TJsonPtr made = TJsonObject::CreateObject();
  const TJsonRef made_ref(made);
  json(second).Put("moved", std::move(made));
  made_ref.Put("added_after_the_move", ByteString("still reachable through the old ref"));
  first.reset();
  EXPECT_EQ(json(second).asJson(false),
            json(TJsonObject::Parse(
                     R"({"own":1,"copied":{"name":"a value long enough for the heap","n":[1,2,3]},)"
                     R"("moved":{"added_after_the_move":"still reachable through the old ref"}})"))
                .asJson(false));
  // Replacing the moved document frees it at once (AddressSanitizer sees a double free or
  // a leak if the document's end frees it again or never).
  json(second).Put("moved", int64_t{7});
  EXPECT_EQ(json(second).GetInt("moved", 0), 7);
  second.reset();
}

TEST(JsonArena, ReplacedValuesAreReusedSoALongLivedDocumentDoesNotGrow) {
  TJsonPtr doc = TJsonObject::CreateObject();
  const std::string text(200, 'v');
  auto churn = [&](int rounds) {
    for (int i = 0; i < rounds; ++i) {
      json(doc).Put("status", ByteString(text));
      TJsonPtr sub = TJsonObject::Parse(R"({"a":[1,2,3],"b":"text of a sub-document"})");
      json(doc).Put("sub", json(sub).Clone());
      json(doc).GetObject("sub").asJson(false);  // cached text freed with the node
      json(doc).AsObject()->Delete("sub");
      TJsonRef list = json(doc).GetObject("list");
      if (!list) {
        json(doc).Put("list", std::make_unique<TJsonObject>(json_type_array));
        list = json(doc).GetObject("list");
      }
      list.AsArray().Add(ByteString(text));
      list.AsArray().Remove(0);
    }
  };
  churn(100);
  const size_t settled = doc->DocumentArena()->heap_bytes();
  churn(5000);
  EXPECT_EQ(doc->DocumentArena()->heap_bytes(), settled);
  EXPECT_EQ(json(doc).GetString("status", "").size(), text.size());
}

// A node that gains side state (its text, a data pointer) still knows its document's
// arena: it says so, and when replaced it goes back to that arena for the next value.
TEST(JsonArena, ValuesWithSideStateStayInTheirDocumentsArena) {
  TJsonPtr doc = TJsonObject::Parse(R"({"a":"text","b":[1,2],"c":3})");
  ASSERT_TRUE(doc);
  TJsonArena* arena = doc->DocumentArena();
  int marker = 0;
  auto dress = [&] {
    for (const char* k : {"a", "b", "c"}) {
      TJsonRef v = json(doc).GetObject(k);
      v.SetDataPtr(&marker);
      v.asJson(false);
      EXPECT_EQ(v.get()->DocumentArena(), arena) << k;
      EXPECT_EQ(v.DataPtr(), &marker) << k;
    }
  };
  dress();
  EXPECT_EQ(json(doc).GetObject("a").asJson(false), "\"text\"");
  auto churn = [&](int rounds) {
    for (int i = 0; i < rounds; ++i) {
      json(doc).Put("a", ByteString("text"));
      json(doc).Put("c", int64_t{3});
      EXPECT_EQ(json(doc).GetObject("a").DataPtr(), nullptr);
      dress();
    }
  };
  // The root's own side state, apart from its members'.
  int root_marker = 0;
  json(doc).SetDataPtr(&root_marker);
  churn(10);
  const size_t settled = arena->heap_bytes();
  churn(500);
  EXPECT_EQ(arena->heap_bytes(), settled);
  EXPECT_EQ(json(doc).asJson(false), json(TJsonObject::Parse(R"({"a":"text","b":[1,2],"c":3})")).asJson(false));
  EXPECT_EQ(json(doc).DataPtr(), &root_marker);
  EXPECT_EQ(json(doc).GetObject("b").DataPtr(), &marker);
  // Moved into another document, with its side state.
  TJsonPtr holder = TJsonObject::CreateObject();
  TJsonObject* moved = doc.get();
  json(holder).Put("moved", std::move(doc));
  EXPECT_EQ(json(holder).GetObject("moved").get(), moved);
  EXPECT_EQ(json(moved).DataPtr(), &root_marker);
  EXPECT_EQ(json(moved).AsJSonData().second, 28);
}

// A node in a document holds no pointer to its arena: a scalar finds it from where it
// lies (the arena's own first bytes, a small chunk, a doubling one, a full-size one), also
// in chunks that served a document that ended, and beside a document that still lives.
TEST(JsonArena, ScalarsFindTheirDocumentsArenaWhereverTheyLie) {
  const auto check = [](const TJsonPtr& doc, const char* what) {
    TJsonArena* arena = doc->DocumentArena();
    ASSERT_NE(arena, nullptr) << what;
    const int n = json(doc).ArrayLength();
    for (int i = 0; i < n; i += std::max(1, n / 400)) {
      const TJsonRef row = json(doc).GetArray_Item(i);
      ASSERT_EQ(row.get()->DocumentArena(), arena) << what << " row " << i;
      for (const char* k : {"identifier_of_the_row", "a_rather_long_member_name"})
        ASSERT_EQ(row.GetObject(k).get()->DocumentArena(), arena) << what << " row " << i << ' ' << k;
      for (int j = 0; j < 4; ++j)
        ASSERT_EQ(row.GetObject("list").GetArray_Item(j).get()->DocumentArena(), arena)
            << what << " row " << i << " element " << j;
    }
  };
  for (const int rows : {1, 12, 200, 20000}) {
    SCOPED_TRACE(rows);
    const std::string text = long_rows(rows);
    TJsonPtr first = TJsonObject::Parse(text);
    ASSERT_TRUE(first);
    check(first, "first");
    TJsonPtr beside = TJsonObject::Parse(text);  // while the first lives
    ASSERT_TRUE(beside);
    check(beside, "beside");
    first.reset();
    TJsonPtr after = TJsonObject::Parse(text);  // in what the first left
    ASSERT_TRUE(after);
    check(after, "after");
    check(beside, "beside, later");
    // Side state of a scalar deep in the document, freed when the document ends.
    int marker = 0;
    TJsonRef deep = json(after).GetArray_Item(rows - 1).GetObject("list").GetArray_Item(3);
    deep.SetDataPtr(&marker);
    EXPECT_EQ(deep.asJson(false), "\"x\"");
    EXPECT_EQ(deep.DataPtr(), &marker);
    EXPECT_EQ(json(after).GetArray_Item(rows - 1).GetObject("list").GetArray_Item(2).DataPtr(), nullptr);
  }
}

TEST(JsonArena, DeepChainOfDocumentsInsideDocumentsIsFreedWithoutRecursion) {
  // Each level a document of its own held by the one above: ending the top must not
  // recurse through 100,000 nested releases.
  TJsonPtr root = TJsonObject::CreateObject();
  TJsonRef at(root);
  for (int i = 0; i < 100000; ++i) {
    TJsonPtr next = TJsonObject::CreateObject();
    const TJsonRef next_ref(next);
    at.Put("next", std::move(next));
    at = next_ref;
  }
  at.Put("end", int64_t{1});
  root.reset();
}

}  // namespace yq_json_v2_arena_test
}  // namespace qelt
