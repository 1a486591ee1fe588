/*
 * Runs all four key functions over one table, so each key's results can be compared side by side.
 */
#include "core/pkg/sharedtypes/device_category.h"

#include <gtest/gtest.h>

namespace zorian {
namespace {

struct CategoryCase {
  std::string key;
  std::string base;
  std::string baseName;
  std::string subName;
  bool isBase;
};

TEST(DeviceCategoryTest, KeyOperations) {
  // The edge rows matter most: an empty half still counts as a part, so "lights." and ".kitchen"
  // are valid, while "a.b.*" is a base category by its ending yet has too many parts to split.
  const CategoryCase cases[] = {
      {"lights.kitchen", "lights.*", "lights", "kitchen", false},
      {"lights.*", "lights.*", "lights", "*", true},
      {"lights", "undefined", "undefined", "undefined", false},
      {"a.b.c", "undefined", "undefined", "undefined", false},
      {"lights.", "lights.*", "lights", "", false},
      {".kitchen", ".*", "", "kitchen", false},
      {"*", "undefined", "undefined", "undefined", false},
      {".*", ".*", "", "*", true},
      {"", "undefined", "undefined", "undefined", false},
      {"a.b.*", "undefined", "undefined", "undefined", true},
  };
  for (const auto& c : cases) {
    // Names the key in a failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.key);
    EXPECT_EQ(BaseCategory(c.key), c.base);
    EXPECT_EQ(BaseCategoryName(c.key), c.baseName);
    EXPECT_EQ(SubcategoryName(c.key), c.subName);
    EXPECT_EQ(IsBaseCategory(c.key), c.isBase);
  }
}

}  // namespace
}  // namespace zorian
