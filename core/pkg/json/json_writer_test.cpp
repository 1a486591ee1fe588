/*
 * Pins the exact text that Write produces and the documents and errors that Parse returns. Most
 * tests walk a table of cases, with SCOPED_TRACE naming the failing row. The two directions also
 * check each other: written strings must parse again, and parsed documents must write back to the
 * text they came from. Expected strings are compared byte for byte, so a change in spacing,
 * escaping or number format shows up here.
 */
#include "core/pkg/json/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

namespace zorian::json {
namespace {

using nlohmann::ordered_json;

// The rows sit on both sides of the format switch in WriteDouble. 1e20 is below 1e21 and is
// written as plain digits, while 1e21 itself takes the exponent form; 0.000001 is not below 1e-6
// and stays plain, while 1e-7 becomes "1e-07", since std::to_chars writes at least two exponent
// digits. The float 0.1f shows more digits than 0.1 because widening keeps its float rounding.
TEST(JsonWrite, NumbersTable) {
  struct Case {
    ordered_json value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-7, "-7"},
      {int64_t{-9000000000}, "-9000000000"},
      {uint64_t{18446744073709551615u}, "18446744073709551615"},
      {0.0, "0"},
      {-0.0, "-0"},
      {21.0, "21"},
      {21.5, "21.5"},
      {0.1, "0.1"},
      {-3.25, "-3.25"},
      {100000.0, "100000"},
      {1e20, "100000000000000000000"},
      {123456789.0, "123456789"},
      {1e21, "1e+21"},
      {-1.5e21, "-1.5e+21"},
      {1e100, "1e+100"},
      {0.000001, "0.000001"},
      {1e-7, "1e-07"},
      {1.5e-7, "1.5e-07"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
      {static_cast<double>(20.5f), "20.5"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto out = Write(c.value);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, c.text);
    // Integer rows skip this, as a double cannot hold each 64-bit integer exactly. The comparison
    // treats 0.0 and -0.0 as equal, so only the text check above covers the sign of zero.
    if (c.value.is_number_float()) {
      // The written form reads back to the same double.
      EXPECT_EQ(std::strtod(out->c_str(), nullptr), c.value.get<double>());
    }
  }
}

TEST(JsonWrite, NonFiniteNumbersAreErrors) {
  struct Case {
    double value;
    const char* message;
  } cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The bad number sits in an array inside an object, after values already written, so the error
    // has to travel out through two levels of WriteValue and no partial text may be returned.
    ordered_json doc = {{"a", 1}, {"b", {1.0, c.value}}};
    auto out = Write(doc);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), c.message);
  }
}

TEST(JsonWrite, StringsTable) {
  struct Case {
    std::string value;
    const char* text;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"quote\" backslash\\", R"("quote\" backslash\\")"},
      {"line\nfeed\ttab\rreturn", R"("line\nfeed\ttab\rreturn")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x1f\b\f", R"("\u0001\u001f\u0008\u000c")"},
      {"slash/ok", R"("slash/ok")"},
      {"\x7f", "\"\x7f\""},
      {"Grüße °C €", "\"Grüße °C €\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto out = Write(ordered_json(c.value));
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, c.text);
  }
}

// The four-byte row shows the resynchronising: 0xf0 wants three continuation bytes but finds 'x'
// as the third, so only 0xf0 is replaced; 0x9f and 0x98 are then read as stray bytes and replaced
// one by one, and 'x' is kept.
TEST(JsonWrite, InvalidUtf8IsWrittenAsReplacementPerBadByte) {
  struct Case {
    std::string value;
    const char* text;
  } cases[] = {
      {"Caf\xe9", R"("Caf\ufffd")"},                          // Latin-1 SSID
      {"\xff", R"("\ufffd")"},                                // never valid
      {"ab\xc3", R"("ab\ufffd")"},                            // truncated sequence
      {"\xf0\x9f\x98x", R"("\ufffd\ufffd\ufffdx")"},          // truncated four-byte sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},            // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"\x80", R"("\ufffd")"},                                // lone continuation byte
      {"\xe9t\xc3\xa9<", "\"\\ufffdt\xc3\xa9\\u003c\""},  // valid text after a bad byte survives
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto out = Write(ordered_json(c.value));
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, c.text);
    // Keys are written the same way.
    ordered_json doc;
    doc[c.value] = 1;
    // The expected text already carries its quotes, so it serves unchanged as the key.
    EXPECT_EQ(Write(doc).value(), std::string("{") + c.text + ":1}");
    // What the writer produced reads back as valid JSON.
    EXPECT_TRUE(Parse(*out).has_value());
  }
}

TEST(JsonWrite, ObjectKeyOrder) {
  ordered_json record;
  record["zeta"] = 1;
  record["alpha"] = "a";
  record["mid"] = nullptr;
  EXPECT_EQ(Write(record).value(), R"({"zeta":1,"alpha":"a","mid":null})");

  // Plain json sorts keys by byte value, which puts "Mid" before "alpha": 'M' is 0x4d and 'a' is
  // 0x61.
  nlohmann::json map;
  map["zeta"] = 1;
  map["alpha"] = "a";
  map["Mid"] = true;
  map["mid"] = false;
  EXPECT_EQ(Write(map).value(), R"({"Mid":true,"alpha":"a","mid":false,"zeta":1})");
}

// In these initializers a list whose elements are all pairs starting with a string becomes an
// object, and other lists become arrays. So {1.0, 2.0} is an array, and {{"k<", "v&"}} is an
// object with one member.
TEST(JsonWrite, CompactNestedDocuments) {
  struct Case {
    ordered_json value;
    const char* text;
  } cases[] = {
      {nullptr, "null"},
      {true, "true"},
      {false, "false"},
      {ordered_json::array(), "[]"},
      {ordered_json::object(), "{}"},
      {{1, "two", 3.5, nullptr, false}, R"([1,"two",3.5,null,false])"},
      {{{"list", {1.0, 2.0}}, {"o", {{"k<", "v&"}}}},
       R"({"list":[1,2],"o":{"k\u003c":"v\u0026"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto out = Write(c.value);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, c.text);
  }
}

TEST(JsonWrite, BinaryIsAnError) {
  ordered_json doc = ordered_json::binary({1, 2, 3});
  EXPECT_FALSE(Write(doc).has_value());
}

// The texts must already be in the writer's own form (no spaces, '<' escaped, exponent with a
// sign), or the round trip would not give back the same bytes.
TEST(JsonParse, KeepsOrderAndRoundTrips) {
  const char* texts[] = {
      R"({"z":1,"a":[true,null,"x\u003c"],"m":{"b":2.5,"a":-1}})",
      R"([])",
      R"("Grüße")",
      R"(1e+21)",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto doc = Parse(text);
    ASSERT_TRUE(doc.has_value()) << doc.error().message();
    EXPECT_EQ(Write(*doc).value(), text);
  }
}

// The last two rows go beyond broken syntax: text after a complete document is refused, and so is
// invalid UTF-8, which Write would have replaced.
TEST(JsonParse, ErrorsCarryTheReadersMessage) {
  const char* texts[] = {"", "{", "{\"a\":}", "[1,]", "nul", "{\"a\":1} x", "\"\xff\""};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto doc = Parse(text);
    ASSERT_FALSE(doc.has_value());
    EXPECT_NE(doc.error().message().find("parse error"), std::string::npos)
        << doc.error().message();
    // Word for word the library reader's own message.
    try {
      (void)ordered_json::parse(text);
      // Reached only if the library's parse did not throw, which would mean that the two readers
      // disagree.
      ADD_FAILURE() << "the library reader accepted it";
    } catch (const nlohmann::json::exception& e) {
      EXPECT_EQ(doc.error().message(), e.what());
    }
  }
}

TEST(JsonParse, NestingBeyondTheLimitIsRefused) {
  // Puts a 1 inside depth copies of the open and close texts. An open text with two brackets adds
  // two levels per copy, so the mixed rows use kMaxDepth / 2: 32 copies make 64 levels, and one
  // more list around them makes 65.
  auto nested = [](int depth, const std::string& open, const std::string& close) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += "1";
    for (int i = 0; i < depth; ++i) text += close;
    return text;
  };
  // The sibling row holds two branches of 63 levels in one list. Each reaches 64, and it passes
  // only if closing a container gives its level back; counting all containers opened would refuse
  // it.
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  } cases[] = {
      {"lists at the limit", nested(kMaxDepth, "[", "]"), true},
      {"objects at the limit", nested(kMaxDepth, "{\"k\":", "}"), true},
      {"lists one past", nested(kMaxDepth + 1, "[", "]"), false},
      {"objects one past", nested(kMaxDepth + 1, "{\"k\":", "}"), false},
      {"mixed at the limit", nested(kMaxDepth / 2, "[{\"k\":", "}]"), true},
      {"mixed one past", "[" + nested(kMaxDepth / 2, "[{\"k\":", "}]") + "]", false},
      {"siblings at the limit",
       "[" + nested(kMaxDepth - 1, "[", "]") + "," + nested(kMaxDepth - 1, "{\"k\":", "}") + "]",
       true},
      {"deep inside a wide document", "[1,2,{\"a\":[]}," + nested(kMaxDepth, "[", "]") + "]",
       false},
      // A hostile body: thousands of levels in a few kilobytes, also never
      // closed, so the refusal comes before the reader reaches the end.
      {"4000 levels", nested(4000, "[", "]"), false},
      {"unclosed", std::string(100000, '['), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = Parse(c.text);
    if (c.accepted) {
      ASSERT_TRUE(doc.has_value()) << doc.error().message();
      EXPECT_EQ(Write(*doc).value(), c.text);
    } else {
      ASSERT_FALSE(doc.has_value());
      // Checks the identity of the error as well as its text. The text spells out 64, so changing
      // kMaxDepth means changing the literal below too.
      EXPECT_TRUE(is(doc.error(), ErrNestingTooDeep));
      EXPECT_EQ(doc.error().message(), "json: document nested deeper than 64 levels");
    }
  }
}

// The second "b" finds the existing member, so its value changes from 1 to {"c":2} while the key
// stays ahead of "a".
TEST(JsonParse, DuplicateKeysKeepTheFirstPlaceAndTheLastValue) {
  auto doc = Parse(R"({"b":1,"a":[1],"b":{"c":2}})");
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  EXPECT_EQ(Write(*doc).value(), R"({"b":{"c":2},"a":[1]})");
}

}  // namespace
}  // namespace zorian::json
