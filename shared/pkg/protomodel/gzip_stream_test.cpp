/*
 * Pins the exact header bytes the writer produces, then feeds the reader its own output, joined
 * members, damaged copies and a stream at the size cap. The damaged cases check the message and
 * also whether the failure is blamed on the first header.
 */
#include "shared/pkg/protomodel/gzip_stream.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace zorian::protomodel {
namespace {

std::string bytes(std::initializer_list<unsigned> values) {
  std::string out;
  for (unsigned v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(GzipStream, HeaderCarriesNameAndCommentAndNoTime) {
  auto packed = GzipCompress("hello", GzipHeader{"backup", "zoRIAN backup"});
  ASSERT_TRUE(packed) << packed.error().message();
  // The flag byte 0x18 is 0x08 for a name plus 0x10 for a comment. The four bytes after it are the
  // time, and the closing 0xff is the unknown operating system.
  std::string expected = bytes({0x1f, 0x8b, 0x08, 0x18, 0, 0, 0, 0, 0, 0xff});
  // The length 21 is 6 + 1 + 13 + 1: both texts with their zero bytes, which a plain C string
  // would cut at the first.
  expected += std::string("backup\0zoRIAN backup\0", 21);
  EXPECT_EQ(packed->substr(0, expected.size()), expected);
}

TEST(GzipStream, PlainHeaderHasNoFlags) {
  auto packed = GzipCompress("hello", GzipHeader{});
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->substr(0, 10), bytes({0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0xff}));
}

TEST(GzipStream, RoundTripsLargeIncompressibleData) {
  std::string data;
  uint32_t x = 12345;
  // 300000 bytes fill the reader's 64 KiB buffer more than four times, so the output is joined
  // from several chunks.
  for (int i = 0; i < 300000; ++i) {
    x = x * 1103515245 + 12345;
    data.push_back(static_cast<char>(x >> 24));
  }
  auto packed = GzipCompress(data, GzipHeader{"n", "c"});
  ASSERT_TRUE(packed);
  auto plain = GzipDecompress(*packed);
  ASSERT_TRUE(plain) << plain.error().error.message();
  EXPECT_EQ(*plain, data);
}

TEST(GzipStream, ReadsPastAnyHeaderAndConcatenatedMembers) {
  auto a = GzipCompress("first ", GzipHeader{"x", ""});
  auto b = GzipCompress("second", GzipHeader{});
  ASSERT_TRUE(a && b);
  std::string stamped = *a;
  stamped[4] = 0x12;  // a modification time is not covered by any check
  stamped[7] = 0x5f;
  auto plain = GzipDecompress(stamped + *b);
  ASSERT_TRUE(plain) << plain.error().error.message();
  EXPECT_EQ(*plain, "first second");
}

TEST(GzipStream, RefusesBrokenStreams) {
  auto good = GzipCompress(std::string(1000, 'a') + "tail", GzipHeader{"backup", ""});
  ASSERT_TRUE(good);
  std::string badCrc = *good;
  // A member ends with four bytes of CRC and four of length, so size - 6 falls in the CRC and size
  // - 2, below, in the length.
  badCrc[badCrc.size() - 6] ^= 0x01;
  std::string badLength = *good;
  badLength[badLength.size() - 2] ^= 0x01;
  std::string badDeflate = *good;
  // The header takes 17 bytes, 10 fixed and 7 for "backup" with its zero byte, so 20 and 21 lie in
  // the deflate data. Which error zlib finds there is left open by the null message.
  badDeflate[20] = static_cast<char>(0xff);
  badDeflate[21] = static_cast<char>(0xff);

  struct Case {
    const char* name;
    std::string input;
    bool inHeader;
    const char* message;
  } cases[] = {
      {"empty", "", true, "EOF"},
      {"not gzip", "PK\x03\x04 this is a zip", true, "invalid header"},
      {"header cut", good->substr(0, 6), true, "unexpected EOF"},
      {"stream cut", good->substr(0, good->size() - 12), false, "unexpected EOF"},
      {"crc", badCrc, false, "incorrect data check"},
      {"length", badLength, false, "incorrect length check"},
      {"deflate", badDeflate, false, nullptr},
      {"trailing garbage", *good + "garbage!!!", false, "invalid header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = GzipDecompress(c.input);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().inHeader, c.inHeader);
    if (c.message) {
      EXPECT_EQ(plain.error().error.message(), c.message);
    }
  }
}

TEST(GzipStream, StopsAtTheCap) {
  auto packed = GzipCompress(std::string(300000, '\0'), GzipHeader{});
  ASSERT_TRUE(packed);
  // The cap is inclusive: exactly 300000 bytes pass, and one byte less of allowance fails.
  EXPECT_TRUE(GzipDecompress(*packed, 300000));
  auto capped = GzipDecompress(*packed, 299999);
  ASSERT_FALSE(capped);
  EXPECT_FALSE(capped.error().inHeader);
  EXPECT_EQ(capped.error().error.message(), "decompressed backup larger than 299999 bytes");
}

}  // namespace
}  // namespace zorian::protomodel
