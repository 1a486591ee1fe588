/*
 * Checks sealing and opening against a published vector and against values sealed by direct
 * OpenSSL calls. The fixed key and nonce make sealed bytes reproducible, while a real random
 * source is used where nonces have to differ. Refusals are compared by their exact text, because
 * callers pass these messages on.
 */
#include "core/pkg/crypto/aes_gcm.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "core/pkg/crypto/hex.h"
#include "test/support/fixed_random.h"

namespace zorian::crypto {
namespace {

using zorian::testing::FailingRandom;
using zorian::testing::FixedRandom;

// Encrypts with OpenSSL directly, so the vectors do not come from the code
// under test.
std::string OpenSslSeal(const std::string& key, const std::string& nonce,
                        const std::string& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Room for the ciphertext, which is as long as the plaintext, and the 16-byte tag.
  std::string out(plain.size() + 16, '\0');
  int n = 0;
  int f = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  EXPECT_EQ(1, EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                                  reinterpret_cast<const unsigned char*>(key.data()),
                                  reinterpret_cast<const unsigned char*>(nonce.data())));
  EXPECT_EQ(1, EVP_EncryptUpdate(ctx, o, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                                 static_cast<int>(plain.size())));
  EXPECT_EQ(1, EVP_EncryptFinal_ex(ctx, o + n, &f));
  // Asked for after the final step, which completes the tag.
  EXPECT_EQ(1, EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, o + plain.size()));
  EVP_CIPHER_CTX_free(ctx);
  return nonce + out;
}

const std::string kKey =
    HexDecode("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f").value();
const std::string kNonce = HexDecode("cafebabefacedbaddecaf888").value();

TEST(AesGcmTest, KnownAnswerAllZeroKeyAndNonce) {
  // AES-256-GCM test case 14 of the GCM specification.
  std::string key(32, '\0');
  // Laid out as the code expects it: 12 bytes of nonce, 16 of ciphertext, then 16 of tag, 44 in
  // all.
  std::string sealed = std::string(12, '\0') + HexDecode(
                                                   "cea7403d4d606b6e074ec5d3baf39d18"
                                                   "d0d1c8a799996bf0265b98b5d48ab919")
                                                   .value();
  auto plain = AesGcmOpen(key, sealed);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(std::string(16, '\0'), *plain);
  // Sealing the same input must reproduce the vector, so both directions are tied to it and not
  // just to each other.
  auto resealed = AesGcmSealWithNonce(key, std::string(12, '\0'), std::string(16, '\0'));
  ASSERT_TRUE(resealed);
  EXPECT_EQ(sealed, *resealed);
}

TEST(AesGcmTest, OpensWhatOpenSslSealed) {
  // Covers an empty text, one shorter than a cipher block, one of many blocks, and one with a NUL
  // inside. The explicit length 8 keeps the part behind the NUL, which a plain literal would lose.
  for (std::string plain : {std::string(), std::string("s3cr3t"), std::string(1000, 'x'),
                            std::string("with\0nul", 8)}) {
    SCOPED_TRACE(plain.size());
    auto opened = AesGcmOpen(kKey, OpenSslSeal(kKey, kNonce, plain));
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(plain, *opened);
  }
}

TEST(AesGcmTest, SealMatchesOpenSslAndRoundTrips) {
  // Hands out the nonce that the OpenSSL helper uses, which makes the two sealed values comparable
  // byte for byte.
  FixedRandom random(kNonce);
  auto sealed = AesGcmSeal(kKey, "controller password", random);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(OpenSslSeal(kKey, kNonce, "controller password"), *sealed);
  EXPECT_EQ("controller password", AesGcmOpen(kKey, *sealed).value());
}

TEST(AesGcmTest, SealUsesFreshNonces) {
  SecureRandom random;
  auto a = AesGcmSeal(kKey, "same", random);
  auto b = AesGcmSeal(kKey, "same", random);
  ASSERT_TRUE(a && b);
  // The first 12 bytes are the nonce; comparing them shows that the nonces themselves differ, not
  // merely the sealed values.
  EXPECT_NE(a->substr(0, 12), b->substr(0, 12));
  EXPECT_EQ("same", AesGcmOpen(kKey, *a).value());
  EXPECT_EQ("same", AesGcmOpen(kKey, *b).value());
}

TEST(AesGcmTest, RefusesBadInput) {
  // Seven bytes of payload make 12 + 7 + 16 = 35 bytes. Index 13 is therefore the second
  // ciphertext byte, the last byte belongs to the tag, and the first 27 bytes are one too few for
  // nonce and tag.
  const std::string good = OpenSslSeal(kKey, kNonce, "payload");
  std::string flippedCipher = good;
  flippedCipher[13] ^= 0x01;
  std::string flippedTag = good;
  flippedTag.back() ^= 0x80;
  std::string flippedNonce = good;
  flippedNonce[0] ^= 0x01;
  std::string otherKey = kKey;
  // A single changed bit in the last key byte must be enough to fail.
  otherKey[31] ^= 0x01;

  // The "truncated" row still has room for a tag, but its last 16 bytes now start one byte early,
  // in the ciphertext, so the comparison fails. The "short key" row carries a good value, so the
  // key length alone causes its error.
  struct Case {
    const char* name;
    std::string key;
    std::string sealed;
    std::string error;
  } cases[] = {
      {"empty", kKey, "", "encrypted value too short"},
      {"11 bytes", kKey, std::string(11, 'a'), "encrypted value too short"},
      {"nonce only", kKey, kNonce, "cipher: message authentication failed"},
      {"no room for tag", kKey, good.substr(0, 27), "cipher: message authentication failed"},
      {"truncated", kKey, good.substr(0, good.size() - 1), "cipher: message authentication failed"},
      {"altered ciphertext", kKey, flippedCipher, "cipher: message authentication failed"},
      {"altered tag", kKey, flippedTag, "cipher: message authentication failed"},
      {"altered nonce", kKey, flippedNonce, "cipher: message authentication failed"},
      {"wrong key", otherKey, good, "cipher: message authentication failed"},
      {"short key", kKey.substr(0, 16), good, "AES-256 key must be 32 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = AesGcmOpen(c.key, c.sealed);
    ASSERT_FALSE(opened);
    EXPECT_EQ(c.error, opened.error().message());
  }
}

TEST(AesGcmTest, SealRefusesBadKeyNonceAndRandomFailure) {
  // One byte short of the required 32.
  EXPECT_EQ("AES-256 key must be 32 bytes",
            AesGcmSealWithNonce(std::string(31, 'k'), kNonce, "x").error().message());
  // An 8-byte nonce is refused by length before any encryption starts.
  EXPECT_EQ("GCM nonce must be 12 bytes",
            AesGcmSealWithNonce(kKey, kNonce.substr(0, 8), "x").error().message());
  FailingRandom failing;
  // The random source's own message is kept behind the text saying what it was needed for.
  EXPECT_EQ("cannot make nonce: no entropy", AesGcmSeal(kKey, "x", failing).error().message());
}

}  // namespace
}  // namespace zorian::crypto
