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

}  // namespace
}  // namespace zorian::utils
