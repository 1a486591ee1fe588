/*
 * Checks key lookup and renaming on small parsed documents, covering exact matches, case variants,
 * missing keys and values that are not objects.
 */
#include "core/pkg/httpclient/json_keys.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zorian::httpclient {
namespace {

TEST(JsonKeys, FindKey) {
  // The keys iterate as Name, SERIAL, name, nested, so "name" would yield "hc3" if the exact
  // lookup didn't come first.
  auto doc =
      nlohmann::json::parse(R"({"Name":"hc3","name":"exact","SERIAL":"x1","nested":{"A":1}})");
  struct Case {
    std::string key;
    const char* expected;  // nullptr: not found
  } cases[] = {
      {"name", "\"exact\""},  // an exact key wins over a case variant
      {"Name", "\"hc3\""},   {"serial", "\"x1\""}, {"Serial", "\"x1\""},
      {"serialx", nullptr},  {"", nullptr},        {"NESTED", R"({"A":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const nlohmann::json* found = FindKey(doc, c.key);
    if (!c.expected) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->dump(), c.expected);
    }
  }
  EXPECT_EQ(FindKey(nlohmann::json::array({1, 2}), "a"), nullptr);
  EXPECT_EQ(FindKey(nlohmann::json("text"), "a"), nullptr);
}

// Neither spelling equals "deviceId", so insertion order picks 7, while "deviceid" matches exactly
// and gives 8.
TEST(JsonKeys, FindKeyOrdered) {
  auto doc = nlohmann::ordered_json::parse(R"({"DeviceID":7,"deviceid":8})");
  ASSERT_NE(FindKey(doc, "deviceId"), nullptr);
  EXPECT_EQ(*FindKey(doc, "deviceId"), 7);  // the first one met
  EXPECT_EQ(*FindKey(doc, "deviceid"), 8);
}

// The array under Items shows that recursion passes through arrays as well as objects. NAME
// iterates before name, yet it stays because the canonical key already exists.
TEST(JsonKeys, CanonicalizeKeysAtEveryDepth) {
  auto doc = nlohmann::json::parse(
      R"({"ID":1,"Items":[{"VALUE":2,"other":3}],"name":"kept","NAME":"ignored","Deep":{"id":{"Value":4}}})");
  CanonicalizeKeys(doc, {"id", "items", "value", "name", "deep"});
  EXPECT_EQ(doc["id"], 1);
  EXPECT_EQ(doc["items"][0]["value"], 2);
  EXPECT_EQ(doc["items"][0]["other"], 3);
  EXPECT_EQ(doc["name"], "kept");  // the exact key stays
  EXPECT_EQ(doc["NAME"], "ignored");
  EXPECT_EQ(doc["deep"]["id"]["value"], 4);
  EXPECT_FALSE(doc.contains("ID"));
  EXPECT_FALSE(doc.contains("Items"));
}

}  // namespace
}  // namespace zorian::httpclient
