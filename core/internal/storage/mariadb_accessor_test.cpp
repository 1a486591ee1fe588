#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/internal/storage/mariadb_accessor_fixture.h"

namespace zorian::storage {
namespace {
using testsupport::AccessorTest;

TEST_F(AccessorTest, SeededConfigurationIsThere) {
  auto config = db_->GetZorianConfiguration();
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->UpdateLevel, "release");
}

}  // namespace
}  // namespace zorian::storage
