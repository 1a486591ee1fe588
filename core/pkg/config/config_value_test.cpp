/*
 * Checks the conversions by tables: a row gives a text and the expected optional, with nullopt for
 * a refused value. The text parsers are tested on bare strings, then the node functions on
 * hand-built nodes, so no YAML parsing is involved.
 */
#include "core/pkg/config/config_value.h"

#include <gtest/gtest.h>

namespace zorian::config {
namespace {

// Sets the plain flag by hand, so the same text can be tried both as a plain and as a quoted
// scalar.
ConfigNode Scalar(std::string text, bool plain) {
  ConfigNode node;
  node.kind = ConfigNode::Kind::Scalar;
  node.text = std::move(text);
  node.plain = plain;
  return node;
}

// The rows around 2^63 pin the uneven range: -9223372036854775808 fits, the same digits without
// the sign do not. "60.0" passes as a whole number while "60." and "60.5" fail.
TEST(ConfigValueTest, IntegerText) {
  struct Case {
    const char* text;
    std::optional<int64_t> value;
  } cases[] = {
      {"9999", 9999},
      {"-5", -5},
      {"+7", 7},
      {" 8080\n", 8080},
      {"0", 0},
      {"007", 7},
      {"0x60", 96},
      {"0X1f", 31},
      {"0o17", 15},
      {"0b101", 5},
      {"60.0", 60},
      {"60.000", 60},
      {"-0x10", -16},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"60.5", std::nullopt},
      {"60.", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"0x", std::nullopt},
      {"0xg1", std::nullopt},
      {"12abc", std::nullopt},
      {"1e3", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.value, ParseIntegerText(c.text));
  }
}

// Spellings are matched against a fixed list, so the mixed case "tRuE" is refused, as are "yes"
// and "on".
TEST(ConfigValueTest, BoolText) {
  struct Case {
    const char* text;
    std::optional<bool> value;
  } cases[] = {
      {"1", true},           {"t", true},          {"T", true},
      {"TRUE", true},        {"true", true},       {"True", true},
      {"0", false},          {"f", false},         {"F", false},
      {"FALSE", false},      {"false", false},     {"False", false},
      {"yes", std::nullopt}, {"on", std::nullopt}, {"tRuE", std::nullopt},
      {"2", std::nullopt},   {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.value, ParseBoolText(c.text));
  }
}

// Rows with equal text but different plain flags show where typing matters: 60 is true when plain
// but no bool when quoted, and "true" is the integer 1 only when plain. 1e400 overflows to
// infinity, which has no integer but is nonzero, hence true.
TEST(ConfigValueTest, PlainScalarsFollowYamlTyping) {
  struct Case {
    const char* text;
    bool plain;
    std::optional<int64_t> integer;
    std::optional<bool> flag;
  } cases[] = {
      {"60", true, 60, true},
      {"60", false, 60, std::nullopt},
      {"0", true, 0, false},
      {"60.5", true, 60, true},
      {"60.5", false, std::nullopt, std::nullopt},
      {"-2.9", true, -2, true},
      {"1e3", true, 1000, true},
      {"0.0", true, 0, false},
      {".inf", true, std::nullopt, true},
      {"true", true, 1, true},
      {"false", true, 0, false},
      {"true", false, std::nullopt, true},
      {"1", false, 1, true},
      {"yes", true, std::nullopt, std::nullopt},
      {"1e400", true, std::nullopt, true},
      {"text", true, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Some texts occur both plain and quoted, so the trace has to tell the two rows apart.
    SCOPED_TRACE(std::string(c.text) + (c.plain ? " plain" : " quoted"));
    ConfigNode node = Scalar(c.text, c.plain);
    EXPECT_EQ(c.integer, NodeToInteger(node));
    EXPECT_EQ(c.flag, NodeToBool(node));
    EXPECT_EQ(std::optional<std::string>(c.text), NodeToText(node));
  }
}

// The text stays empty here; the kind alone must be enough to refuse the conversion.
TEST(ConfigValueTest, MappingsAndListsConvertToNothing) {
  for (auto kind : {ConfigNode::Kind::Mapping, ConfigNode::Kind::Sequence}) {
    ConfigNode node;
    node.kind = kind;
    EXPECT_EQ(std::nullopt, NodeToInteger(node));
    EXPECT_EQ(std::nullopt, NodeToBool(node));
    EXPECT_EQ(std::nullopt, NodeToText(node));
  }
}

}  // namespace
}  // namespace zorian::config
