/*
 * Checks both alphabets with known pairs in each direction, then texts that must be refused.
 */
#include "core/pkg/crypto/base64.h"

#include <gtest/gtest.h>

namespace zorian::crypto {
namespace {

TEST(Base64Test, StandardVectors) {
  // RFC 4648 section 10.
  struct Case {
    const char* plain;
    const char* encoded;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(c.encoded, Base64Encode(c.plain));
    EXPECT_EQ(c.plain, Base64Decode(c.encoded).value());
  }
}

TEST(Base64Test, UrlAlphabetWithoutPadding) {
  // These 24 bits split into 62, 63, 62, 63, the two values whose characters differ between the
  // alphabets.
  std::string bytes("\xfb\xff\xbf", 3);
  EXPECT_EQ("+/+/", Base64Encode(bytes));
  EXPECT_EQ("-_-_", Base64UrlEncode(bytes));
  EXPECT_EQ(bytes, Base64UrlDecode("-_-_").value());
  EXPECT_EQ("Zg", Base64UrlEncode("f"));
  EXPECT_EQ("f", Base64UrlDecode("Zg").value());
  // Padding is optional when decoding the URL-safe form.
  EXPECT_EQ("fo", Base64UrlDecode("Zm8=").value());
  EXPECT_EQ(43u, Base64UrlEncode(std::string(32, '\x7f')).size());
}

TEST(Base64Test, RefusesBadText) {
  // A length that is no multiple of 4, then a character outside the alphabet.
  EXPECT_FALSE(Base64Decode("abc"));
  EXPECT_FALSE(Base64Decode("ab!d"));
  EXPECT_FALSE(Base64UrlDecode("+/+/"));
  // Five characters leave a remainder of 1, which no padding can complete.
  EXPECT_FALSE(Base64UrlDecode("abcde"));
}

}  // namespace
}  // namespace zorian::crypto
