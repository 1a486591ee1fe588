/*
 * Checks the statement text helpers as pure string functions, so no server is needed. Tables of
 * cases cover names and patterns, and each case is traced by its input so that a failure shows
 * which one broke.
 */
#include "core/internal/storage/sql_text.h"

#include <gtest/gtest.h>

namespace zorian::storage {
namespace {

// Lengths 64 and 65 sit on either side of the limit. The case with bytes above 0x7f shows that
// letters means ASCII letters here.
TEST(DatabaseName, AcceptsOnlyPlainIdentifiers) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"zorianTandem", true},
      {"a_b$c9", true},
      {"_1", true},
      {"", false},
      {"123", false},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"x`; DROP DATABASE mysql; --", false},
      {"x'y", false},
      {"x\"y", false},
      {"with space", false},
      {"dot.name", false},
      {"back\\slash", false},
      {"h\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidateDatabaseName(c.name).has_value(), c.valid);
  }
}

TEST(DatabaseName, QuotesWithBackquotes) {
  EXPECT_EQ(QuoteIdentifier("zorianTandem"), "`zorianTandem`");
  // Validation would refuse this name; the quoting is tested on its own.
  EXPECT_EQ(QuoteIdentifier("a`b"), "`a``b`");
}

// In "wow!" only the exclamation mark is doubled.
TEST(LikePattern, KeepsTheWildcardsAndEscapesOnlyTheEscapeCharacter) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"lamp", "%lamp%"}, {"", "%%"},          {"50%", "%50%%"},
      {"a_b", "%a_b%"},   {"wow!", "%wow!!%"}, {"it's \\ \"x\"", "%it's \\ \"x\"%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ContainsPattern(c.in), c.out);
  }
}

TEST(Placeholders, OnePerValue) {
  EXPECT_EQ(Placeholders(1), "?");
  EXPECT_EQ(Placeholders(3), "?, ?, ?");
}

}  // namespace
}  // namespace zorian::storage
