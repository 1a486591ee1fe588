/*
 * Checks sizes, the empty request, and that two 32-byte draws differ; equal ones by chance are
 * practically impossible.
 */
#include "core/pkg/crypto/random.h"

#include <gtest/gtest.h>

namespace zorian::crypto {
namespace {

TEST(SecureRandomTest, GivesTheRequestedCountAndDiffers) {
  SecureRandom random;
  EXPECT_EQ("", random.Bytes(0).value());
  auto a = random.Bytes(32);
  auto b = random.Bytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(32u, a->size());
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace zorian::crypto
