/*
 * Checks JSONPath selection and JSON decoding end to end. Path cases go through one helper that
 * decodes the document, parses the path and selects with a fresh budget, so a failure in any of
 * these steps comes back as one result. Successful results are compared as formatted text, which
 * pins their order as well as their values. Further tests pin error messages, the work limit and
 * how the decoder treats numbers, duplicate keys and broken UTF-8.
 */
#include <gtest/gtest.h>

#include "core/pkg/evaluator/functions.h"
#include "core/pkg/evaluator/interpreter.h"
#include "core/pkg/evaluator/parser.h"

namespace zorian::evaluator {
namespace {

const char* kStore = R"({
  "store": {
    "book": [
      {"category": "reference", "author": "Nigel Rees", "title": "Sayings of the Century", "price": 8.95},
      {"category": "fiction", "author": "Evelyn Waugh", "title": "Sword of Honour", "price": 12.99},
      {"category": "fiction", "author": "Herman Melville", "title": "Moby Dick", "isbn": "0-553-21311-3", "price": 8.99},
      {"category": "fiction", "author": "J. R. R. Tolkien", "title": "The Lord of the Rings", "isbn": "0-395-19395-8", "price": 22.99}
    ],
    "bicycle": {"color": "red", "price": 19.95}
  },
  "expensive": 10
})";

// TRY hands back the first failure, so callers test syntax and selection errors alike. The budget
// starts at zero in each call, so one case never counts against the next.
Result<Dynamic> select(const char* document, const char* pathText) {
  auto decoded = TRY(DecodeJson(document));
  auto path = TRY(ParseJsonPath(pathText, BaseFunctions()));
  Budget budget;
  return SelectJsonPath(*path, decoded, budget);
}

TEST(JsonPathTest, Selections) {
  struct Case {
    const char* path;
    const char* formatted;  // "%v" of the result
  };
  // A path that can give only one value formats bare, the others as a list even with one match or
  // none. In [0,"x",9] the items that match nothing are skipped, while [10] alone is an error in
  // the next test. Index -1 in four books is 4 - 1 = 3.
  const Case cases[] = {
      {"$.store.bicycle.color", "red"},
      {"$['store']['bicycle']['price']", "19.95"},
      {"$[\"store\"].bicycle[\"price\"]", "19.95"},
      {"$.store.book[0].title", "Sayings of the Century"},
      {"$.store.book[-1].title", "The Lord of the Rings"},
      {"$.expensive", "10"},
      {"$.store.book[*].author", "[Nigel Rees Evelyn Waugh Herman Melville J. R. R. Tolkien]"},
      {"$.store.book.*.author", "[Nigel Rees Evelyn Waugh Herman Melville J. R. R. Tolkien]"},
      {"$..author", "[Nigel Rees Evelyn Waugh Herman Melville J. R. R. Tolkien]"},
      {"$.store..price", "[19.95 8.95 12.99 8.99 22.99]"},
      {"$..book[2].title", "[Moby Dick]"},
      {"$.store.bicycle.*", "[red 19.95]"},
      {"$.store.book[0,1].price", "[8.95 12.99]"},
      {"$.store.book[0,\"x\",9].price", "[8.95]"},
      {"$.store.bicycle['color','price']", "[red 19.95]"},
      {"$.store.book[:2].price", "[8.95 12.99]"},
      {"$.store.book[1:3].price", "[12.99 8.99]"},
      {"$.store.book[-2:].price", "[8.99 22.99]"},
      {"$.store.book[::2].price", "[8.95 8.99]"},
      {"$.store.book[::-1].price", "[22.99 8.99 12.99 8.95]"},
      {"$.store.book[5:9].price", "[]"},
      {"$.store.book[*].isbn", "[0-553-21311-3 0-395-19395-8]"},
      {"$.store.book[?(@.isbn)].title", "[Moby Dick The Lord of the Rings]"},
      {"$.store.book[?(@.price < 10)].title", "[Sayings of the Century Moby Dick]"},
      {"$.store.book[?(@.price < $.expensive && @.category == \"fiction\")].title", "[Moby Dick]"},
      {"$.store.book[?(@.price > $.store.bicycle.price)].title", "[The Lord of the Rings]"},
      {"$..book[?(@.author =~ \"Tolkien$\")].price", "[22.99]"},
      {"$.store[?(@.color)].price", "[19.95]"},
      {"$..[?(@.price > 20)].title", "[The Lord of the Rings]"},
      {"$.store.book[?(@.missing == 1)]", "[]"},
      {"$.store.book[?(@.price * 2 > 40)].author", "[J. R. R. Tolkien]"},
      {"$.store.book[?(@.category in [\"reference\"])].author", "[Nigel Rees]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = select(kStore, c.path);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(FormatV(*result), c.formatted);
  }
  auto whole = select("[1, {\"a\": null}]", "$");
  ASSERT_TRUE(whole);
  EXPECT_EQ(FormatV(*whole), "[1 map[a:<nil>]]");
  auto all = select(kStore, "$..*");
  ASSERT_TRUE(all);
  ASSERT_TRUE(all->holds<Dynamic::List>());
  // store, expensive, bicycle, color, price, book, 4 books with 4 or 5 members each.
  EXPECT_EQ(all->get<Dynamic::List>().size(), 6u + 4u + 18u);
}

TEST(JsonPathTest, Errors) {
  struct Case {
    const char* path;
    const char* message;
  };
  const Case cases[] = {
      {"$.store.missing", "unknown key missing"},
      {"$.store.book.title", "unknown key title"},
      {"$.store.book[10]", "index 10 out of bounds"},
      {"$.expensive[0]", "index 0 out of bounds"},
      {"$.store.book[::0]", "slice step cannot be zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = select(kStore, c.path);
    ASSERT_FALSE(result) << FormatV(*result);
    EXPECT_EQ(result.error().message(), c.message);
  }
  // These fail before anything is selected. $[1.5] lexes as one number but not a whole one, the
  // 20-digit index does not fit 64 bits, and $.a b leaves a token after the path.
  const char* syntax[] = {"store",
                          "$.",
                          "$[",
                          "$[1",
                          "$[?(@.a]",
                          "$..",
                          "$.a b",
                          "$[1.5]",
                          "$[*",
                          "@.a",
                          "$[99999999999999999999]"};
  for (const char* text : syntax) {
    SCOPED_TRACE(text);
    auto result = select(kStore, text);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message().find("parsing error"), std::string::npos)
        << result.error().message();
  }
}

TEST(JsonPathTest, WorkIsBounded) {
  // A wide document searched recursively with a filter that walks it again.
  std::string doc = "[";
  // This makes 3000 arrays and 9000 numbers, about 12,000 values. One walk per value would already
  // be about 144 million visits, far above the 4,000,000 steps allowed.
  for (int i = 0; i < 3000; ++i) doc += (i ? ",[1,2,3]" : "[1,2,3]");
  doc += "]";
  auto result = select(doc.c_str(), "$..[?($..[?($..* == 7)])]");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "expression exceeds the evaluation work limit");
}

TEST(JsonPathTest, DecodesLikeTheJsonReader) {
  auto v = DecodeJson(
      R"({"n": 1, "big": 18446744073709551615, "f": -0.5, "s": "\u00e4", "a": [], "dup": 1, "dup": 2})");
  ASSERT_TRUE(v) << v.error().message();
  const auto& map = v->get<Dynamic::Map>();
  EXPECT_EQ(map.at("n"), Dynamic(1.0));
  EXPECT_EQ(map.at("big"), Dynamic(18446744073709551615.0));
  EXPECT_EQ(map.at("f"), Dynamic(-0.5));
  EXPECT_EQ(map.at("s"), Dynamic("\xc3\xa4"));
  EXPECT_EQ(map.at("a"), Dynamic(Dynamic::List{}));
  EXPECT_EQ(map.at("dup"), Dynamic(2.0));
  // The literal is split after \xB0 because C is a hex digit and would join the escape.
  auto latin1 = DecodeJson(
      "{\"unit\": \"\xB0"
      "C\", \"bad\": \"\xC0\xAF\xED\xA0\x80\"}");
  ASSERT_TRUE(latin1) << latin1.error().message();
  EXPECT_EQ(latin1->get<Dynamic::Map>().at("unit"), Dynamic("\xEF\xBF\xBD"
                                                            "C"));
  // Five bytes give five U+FFFD: C0 starts no valid sequence, AF is a stray continuation, and the
  // surrogate ED A0 80 is replaced byte by byte.
  EXPECT_EQ(latin1->get<Dynamic::Map>().at("bad"),
            Dynamic("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"));
  // A number beyond the float range, an absent member value, empty text and text after the
  // document are errors, not nulls.
  EXPECT_FALSE(DecodeJson("1e400"));
  EXPECT_FALSE(DecodeJson("{\"a\":}"));
  EXPECT_FALSE(DecodeJson(""));
  EXPECT_FALSE(DecodeJson("[1] x"));
}

}  // namespace
}  // namespace zorian::evaluator
