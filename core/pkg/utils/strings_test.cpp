#include "core/pkg/utils/strings.h"

#include <gtest/gtest.h>

namespace zorian::utils {
namespace {

TEST(EqualFold, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Content-Type", "content-type", true},
      {"VALUE", "value", true},
      {"", "", true},
      {"value", "values", false},
      {"[", "{", false},                // 0x5B and 0x7B differ by the case bit but are no letters
      {"\xC3\x84", "\xC3\xA4", false},  // Ä and ä: not folded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " ~ " + c.b);
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal);
  }
}

TEST(Trim, Table) {
  struct Case {
    std::string_view in;
    std::string_view set;
    std::string_view want;
  } cases[] = {
      {"  key\n", kAsciiSpace, "key"},
      {"\t\r\n\v\f", kAsciiSpace, ""},
      {"", kAsciiSpace, ""},
      {"a b", kAsciiSpace, "a b"},  // inner space stays
      {"\r\nvalue \t", kHttpSpace, "\r\nvalue"},
      {"\xC2\xA0x\xC2\xA0", kAsciiSpace, "\xC2\xA0x\xC2\xA0"},  // no-break space is no ASCII space
      {"--x--", "-", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(Trim(c.in, c.set), c.want);
  }
  static_assert(Trim(" x ") == "x");
}

TEST(LowerUpper, Table) {
  struct Case {
    std::string_view in, lower, upper;
  } cases[] = {
      {"Content-Type", "content-type", "CONTENT-TYPE"},
      {"", "", ""},
      {"aa:BB:0f", "aa:bb:0f", "AA:BB:0F"},
      {"@[`{", "@[`{", "@[`{"},  // neighbours of the letter ranges stay
      {"\xC3\x84\xC3\xA4", "\xC3\x84\xC3\xA4", "\xC3\x84\xC3\xA4"},  // UTF-8 bytes untouched
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(Lower(c.in), c.lower);
    EXPECT_EQ(Upper(c.in), c.upper);
  }
}

}  // namespace
}  // namespace zorian::utils
