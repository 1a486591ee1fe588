/*
 * Compares MD5 digests with known hexadecimal values and checks that input containing zero bytes
 * is hashed in full.
 */
#include "core/pkg/crypto/md5.h"

#include <gtest/gtest.h>

#include "core/pkg/crypto/hex.h"

namespace zorian::crypto {
namespace {

TEST(MD5Test, Rfc1321Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(want, HexEncode(MD5(in).value()));
  }
}

TEST(MD5Test, BinaryContentWithZeroBytes) {
  // The explicit 16 keeps the zero bytes.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  EXPECT_EQ(16u, MD5(png).value().size());
  // The first zero byte is at index 8, so hashing that stopped there would make both digests
  // equal.
  EXPECT_NE(MD5(png).value(), MD5(png.substr(0, 8)).value());
}

}  // namespace
}  // namespace zorian::crypto
