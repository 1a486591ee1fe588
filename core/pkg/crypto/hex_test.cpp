/*
 * Checks both directions of the hexadecimal conversion with fixed pairs, the exact error texts,
 * and a round trip over all 256 byte values.
 */
#include "core/pkg/crypto/hex.h"

#include <gtest/gtest.h>

namespace zorian::crypto {
namespace {

TEST(HexTest, EncodesLowerCase) {
  EXPECT_EQ("", HexEncode(""));
  // The length is given because the bytes start with a zero, which would end a plain C string.
  EXPECT_EQ("00ff10ab", HexEncode(std::string("\x00\xff\x10\xab", 4)));
}

TEST(HexTest, DecodesBothCases) {
  struct Case {
    const char* text;
    std::string bytes;
  } cases[] = {
      {"", ""},
      {"00ff10ab", std::string("\x00\xff\x10\xab", 4)},
      {"00FF10AB", std::string("\x00\xff\x10\xab", 4)},
      {"aBcD", "\xab\xcd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = HexDecode(c.text);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(c.bytes, *decoded);
  }
}

TEST(HexTest, RefusesBadTextWithoutQuotingIt) {
  // "abc" fails on its length before any digit is looked at. A "0x" prefix is not accepted: its x
  // is character 2.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"abc", "invalid hexadecimal text: odd length"},
      {"zz", "invalid hexadecimal text: character 1 is not a hexadecimal digit"},
      {"a g0", "invalid hexadecimal text: character 2 is not a hexadecimal digit"},
      {"00x0", "invalid hexadecimal text: character 3 is not a hexadecimal digit"},
      {"0x00", "invalid hexadecimal text: character 2 is not a hexadecimal digit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = HexDecode(c.text);
    ASSERT_FALSE(decoded);
    // Comparing the whole message also proves that no input text is in it.
    EXPECT_EQ(c.error, decoded.error().message());
  }
}

TEST(HexTest, RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(all, HexDecode(HexEncode(all)).value());
}

}  // namespace
}  // namespace zorian::crypto
