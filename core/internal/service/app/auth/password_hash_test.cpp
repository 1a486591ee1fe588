/*
 * Pins the stored password form with known hashes and checks what is refused. The known hashes are
 * used in both directions: hashing must reproduce the string exactly and checking must accept it.
 * A random source with given bytes makes the salt predictable for one test, while the last test
 * draws real ones.
 */
#include "core/internal/service/app/auth/password_hash.h"

#include <gtest/gtest.h>

#include "core/internal/service/auth_service.h"
#include "core/pkg/crypto/base64.h"
#include "test/support/fixed_random.h"

namespace zorian::service::auth {
namespace {

using zorian::testing::FixedRandom;

// Takes ints so that values above 0x7f can be listed without a narrowing error where char is
// signed.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Consecutive byte values: ByteRun(0, 20) gives the bytes 0 to 19.
std::string ByteRun(int from, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out.push_back(static_cast<char>(from + i));
  return out;
}

// Hashes made by another writer of the format (Python's hashlib and base64).
struct Known {
  const char* password;
  // A std::string because salts may contain zero bytes, as the one that starts at 0 does.
  std::string salt;
  const char* stored;
};

TEST(PasswordHashTest, HashesOfOtherWritersKeepVerifying) {
  // Besides a plain password these cover an empty one, one in UTF-8, one longer than the 64-byte
  // block of SHA-1, and salts made only of 0xff or zero bytes.
  const Known cases[] = {
      {"secret", ByteRun(0, 20), "AAVCNuZGMsfTIOxBGO1MMcPIMjVPRbGLcnHX0H8HqorIcuguPVQA1u=="},
      {"", std::string(20, '\xff'), "///////////////////////////v8zxlpPOGLCMfnk1v76ezQ5jb8g=="},
      {"p\xc3\xa4ssw\xc3\xb6rd \xe2\x82\xac", std::string(20, '\0'),
       "AAAAAAAAAAAAAAAAAAAAAAAAAAAfA7YbVquJyQsbowpRXTgJKq8WTg=="},
      {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
       "xxxxxxxxx",
       ByteRun(100, 20), "ZGVmZ2hpamtsbW5vcHFyc3R1dncpzH7K47llRgXcxz7X2DVA2mzKIg=="},
      {"Admin123!", Bytes({0x9f, 0x1c, 0x2b, 0x3a, 0x4d, 0x5e, 0x6f, 0x70, 0x81, 0x92,
                           0xa3, 0xb4, 0xc5, 0xd6, 0xe7, 0xf8, 0x01, 0x12, 0x23, 0x34}),
       "nxwrOk1eb3CBkqO0xdbn+AESIzQ4szOe+2pIyciQghbD0cJjZs4adQ=="},
  };
  for (const Known& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(HashPasswordWithSalt(c.password, c.salt), c.stored);
    Status checked = CheckPassword(c.stored, c.password);
    EXPECT_TRUE(checked) << checked.error().message();
  }
}

TEST(PasswordHashTest, RefusesWrongPasswordsAndMalformedHashes) {
  const std::string secret = "AAVCNuZGMsfTIOxBGO1MMcPIMjVPRbGLcnHX0H8HqorIcuguPVQA1u==";
  // Both strings are valid base64 of a wrong length, below and just above the expected 40 bytes,
  // so the size check has to catch them and not the decoder.
  const std::string thirtyBytes = crypto::Base64Encode(std::string(30, 'a'));
  const std::string fortyOneBytes = crypto::Base64Encode(std::string(41, 'a'));
  struct Case {
    const char* name;
    std::string stored;
    std::string password;
    bool invalidPassword;  // ErrInvalidPassword; otherwise the decoder's error
  };
  // The swapped halves still make 40 bytes and fail only at the digest comparison. The empty hash
  // decodes to nothing and fails the size check. Cutting one character leaves 55, no multiple of
  // four, which the decoder refuses. The url-safe case is the "Admin123!" hash from above with "-"
  // for "+", so only the alphabet is wrong.
  const Case cases[] = {
      {"other case", secret, "Secret", true},
      {"all capitals", secret, "SECRET", true},
      {"trailing blank", secret, "secret ", true},
      {"prefix only", secret, "secre", true},
      {"empty password", secret, "", true},
      {"salt and digest swapped",
       crypto::Base64Encode(crypto::Base64Decode(secret)->substr(20) +
                            crypto::Base64Decode(secret)->substr(0, 20)),
       "secret", true},
      {"30 bytes", thirtyBytes, "", true},
      {"30 bytes, some password", thirtyBytes, "secret", true},
      {"41 bytes", fortyOneBytes, "secret", true},
      {"empty hash", "", "", true},
      {"not base64", "!!!!", "secret", false},
      {"wrong length", secret.substr(1), "secret", false},
      {"url-safe alphabet", "nxwrOk1eb3CBkqO0xdbn-AESIzQ4szOe-2pIyciQghbD0cJjZs4adQ==", "Admin123!",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status checked = CheckPassword(c.stored, c.password);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error() == ErrInvalidPassword, c.invalidPassword)
        << checked.error().message();
  }
}

TEST(PasswordHashTest, NewHashUsesTwentyBytesOfTheRandomSource) {
  // The source offers 32 bytes but the salt takes the first 20, so the result equals the known
  // hash of "secret" with the salt 0 to 19.
  FixedRandom random(ByteRun(0, 32));
  Result<std::string> hash = HashPassword("secret", random);
  ASSERT_TRUE(hash) << hash.error().message();
  EXPECT_EQ(*hash, "AAVCNuZGMsfTIOxBGO1MMcPIMjVPRbGLcnHX0H8HqorIcuguPVQA1u==");

  // A source with nothing to give must end in an error, not in a hash under a short salt.
  FixedRandom empty("");
  EXPECT_FALSE(HashPassword("secret", empty));
}

TEST(PasswordHashTest, FreshSaltsGiveDifferentHashesThatBothVerify) {
  crypto::SecureRandom random;
  Result<std::string> a = HashPassword("same password", random);
  Result<std::string> b = HashPassword("same password", random);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const std::string& h : {*a, *b}) {
    EXPECT_EQ(h.size(), 56u);
    // 40 bytes are 13 groups of three and one byte over, so the 14th group of four ends in two
    // padding characters.
    EXPECT_EQ(h.substr(54), "==");
    EXPECT_TRUE(CheckPassword(h, "same password"));
    EXPECT_FALSE(CheckPassword(h, "Same password"));
  }
}

}  // namespace
}  // namespace zorian::service::auth
