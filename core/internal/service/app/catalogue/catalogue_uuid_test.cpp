/*
 * Checks that drawn UUIDs have the version 4 shape and differ from each other, that near misses
 * and path-like texts are refused, and that removing dashes keeps the digits in order.
 */
#include "core/internal/service/app/catalogue/catalogue_uuid.h"
#include "core/pkg/utils/strings.h"

#include <gtest/gtest.h>

#include <set>

namespace zorian::service::catalogue {
namespace {

TEST(CatalogueUuid, NewUuidsAreRandomVersion4InLowerCaseText) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto u = NewRandomUUID();
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_TRUE(IsCanonicalUUID(*u)) << *u;
    // Offset 14 is the first digit of the third group, which holds the version.
    EXPECT_EQ((*u)[14], '4') << *u;
    // Offset 19 opens the fourth group; its top two bits are the fixed variant 10, which leaves 8,
    // 9, a or b.
    EXPECT_NE(std::string("89ab").find((*u)[19]), std::string::npos) << *u;
    EXPECT_EQ(*u, utils::Lower(*u));
    seen.insert(*u);
  }
  // The set drops duplicates, so 50 entries mean that no two draws were equal.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(CatalogueUuid, OnlyCanonicalTextIsAccepted) {
  struct Case {
    std::string text;
    bool canonical;
  };
  // Several bad texts are exactly 36 characters long, so they pass the length check and must fail
  // in the character loop. The last one needs its explicit length to keep the trailing NUL.
  const Case cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"", false},
      {"../x", false},
      {"..", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},    // one digit short
      {"0f8fad5b-d9cb-469f-a165-70867728950e0", false},  // one digit long
      {"0f8fad5bd9cb469fa16570867728950e", false},       // no dashes
      {"0f8fad5b-d9cb-469f-a165/70867728950e", false},
      {"0f8fad5b-d9cb-469f-a165-7086772895.e", false},
      {"../../../../etc/passwd-aaaa-bbbbbbbbbb", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
      {"{f8fad5b-d9cb-469f-a165-70867728950e", false},
      {std::string("0f8fad5b-d9cb-469f-a165-70867728950\0", 36), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsCanonicalUUID(c.text), c.canonical);
  }
}

TEST(CatalogueUuid, DashesAreRemoved) {
  EXPECT_EQ(UUIDWithoutDashes("0f8fad5b-d9cb-469f-a165-70867728950e"),
            "0f8fad5bd9cb469fa16570867728950e");
}

}  // namespace
}  // namespace zorian::service::catalogue
