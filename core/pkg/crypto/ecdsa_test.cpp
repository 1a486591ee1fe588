/*
 * Exercises the P-256 functions against each other, with fresh keys from Generate instead of fixed
 * vectors. Signatures are checked by VerifyDigest, shared secrets by deriving from both sides, and
 * key encodings by parsing back what was marshalled. The rest feeds in altered signatures, wrong
 * sizes, bad points, broken DER and PEM blocks written by hand.
 */
#include <gtest/gtest.h>

#include "core/pkg/crypto/ecdsa.h"
#include "core/pkg/crypto/pem.h"

namespace zorian::crypto {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(EcdsaTest, SignatureVerifiesAndTamperingIsCaught) {
  auto key = EcPrivateKey::Generate();
  ASSERT_TRUE(key) << key.error().message();
  auto digest = Sha256(bytes("message"));
  auto sig = key->SignDigest(digest);
  ASSERT_TRUE(sig) << sig.error().message();
  EXPECT_TRUE(VerifyDigest(key->PublicKey(), digest, *sig));

  auto otherDigest = Sha256(bytes("messagf"));
  EXPECT_FALSE(VerifyDigest(key->PublicKey(), otherDigest, *sig));
  auto flipped = *sig;
  // Byte 40 lies in S, which fills bytes 32 to 63, so R stays intact.
  flipped[40] ^= 1;
  EXPECT_FALSE(VerifyDigest(key->PublicKey(), digest, flipped));
  auto other = EcPrivateKey::Generate();
  EXPECT_FALSE(VerifyDigest(other->PublicKey(), digest, *sig));
  // One byte short: refused by the length check before any curve arithmetic.
  EXPECT_FALSE(VerifyDigest(key->PublicKey(), digest, std::span(sig->data(), 63)));
}

TEST(EcdsaTest, DigestMustBe32Bytes) {
  auto key = EcPrivateKey::Generate();
  for (size_t n : {0, 20, 31, 33, 64}) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> d(n, 1);
    EXPECT_FALSE(key->SignDigest(d));
  }
}

// A number with a zero top byte is shorter in DER, so unpadded copying would shift R. The nonce is
// random, so about one signature in 256 starts with zero, and 20000 tries make a miss practically
// impossible.
TEST(EcdsaTest, RWithALeadingZeroKeepsItsPlace) {
  auto key = EcPrivateKey::Generate();
  auto digest = Sha256(bytes("zero"));
  for (int i = 0; i < 20000; ++i) {
    auto sig = key->SignDigest(digest);
    ASSERT_TRUE(sig);
    if ((*sig)[0] != 0) continue;
    EXPECT_EQ(sig->size(), 64u);
    EXPECT_TRUE(VerifyDigest(key->PublicKey(), digest, *sig));
    return;
  }
  FAIL() << "no signature with a leading zero in R";
}

TEST(EcdhTest, BothSidesAgree) {
  auto a = EcPrivateKey::Generate();
  auto b = EcPrivateKey::Generate();
  auto ab = a->SharedSecret(b->PublicKey());
  auto ba = b->SharedSecret(a->PublicKey());
  ASSERT_TRUE(ab) << ab.error().message();
  ASSERT_TRUE(ba);
  EXPECT_EQ(*ab, *ba);
}

TEST(EcdhTest, OnlyValidP256PointsAreAccepted) {
  auto a = EcPrivateKey::Generate();
  auto good = EcPrivateKey::Generate()->PublicKey();
  // The cases fail at different stages: the curve label, the 33-byte length in coordinate, and the
  // point checks for the rest, where 32 bytes of 0xff exceed the field prime.
  struct Case {
    const char* name;
    EcPublicKey peer;
  } cases[] = {
      {"off the curve",
       {good.curve, good.x,
        [&] {
          auto y = good.y;
          // For one X only y and p - y are on the curve, so flipping the lowest bit moves the
          // point off it.
          y[31] ^= 1;
          return y;
        }()}},
      {"zeros", {"P-256", std::vector<uint8_t>(32, 0), std::vector<uint8_t>(32, 0)}},
      {"other curve", {"P-384", good.x, good.y}},
      {"wide coordinate", {"P-256", std::vector<uint8_t>(33, 1), good.y}},
      {"coordinate above the field", {"P-256", std::vector<uint8_t>(32, 0xff), good.y}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(a->SharedSecret(c.peer));
    EXPECT_FALSE(CheckP256Point(c.peer));
  }
  // Shows that the failures above come from the altered inputs, as the unaltered point passes.
  EXPECT_TRUE(CheckP256Point(good));
}

TEST(KeyCodecTest, Sec1PemRoundTrip) {
  auto key = EcPrivateKey::Generate();
  auto pem = key->MarshalSec1Pem();
  ASSERT_TRUE(pem) << pem.error().message();
  auto block = FirstPemBlock(*pem);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->type, "EC PRIVATE KEY");
  auto parsed = EcPrivateKey::ParseSec1Der(block->bytes);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->PublicKey(), key->PublicKey());
}

TEST(KeyCodecTest, Sec1RejectsOtherDer) {
  auto key = EcPrivateKey::Generate();
  auto pkix = MarshalPkixPublicKey(key->PublicKey());
  ASSERT_TRUE(pkix);
  // The garbage claims three content bytes but carries two; the public key is well-formed DER of
  // the wrong structure. All cases give the same message.
  struct Case {
    const char* name;
    std::vector<uint8_t> der;
  } cases[] = {{"empty", {}}, {"garbage", {0x30, 0x03, 0x02, 0x01}}, {"public key", *pkix}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = EcPrivateKey::ParseSec1Der(c.der);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), "x509: failed to parse EC private key");
  }
}

TEST(KeyCodecTest, PkixRoundTrip) {
  auto key = EcPrivateKey::Generate();
  auto der = MarshalPkixPublicKey(key->PublicKey());
  ASSERT_TRUE(der);
  auto parsed = ParsePkixPublicKey(*der);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(*parsed, key->PublicKey());
  // An empty SEQUENCE is valid DER but holds no key.
  EXPECT_FALSE(ParsePkixPublicKey(std::vector<uint8_t>{0x30, 0x00}));
}

TEST(PemTest, FindsTheFirstBlock) {
  const std::string two =
      "leading text\n-----BEGIN ONE-----\nAQID\n-----END ONE-----\n"
      "-----BEGIN TWO-----\nBAU=\n-----END TWO-----\n";
  // AQID is base64 for 1, 2, 3; the second block would give 4, 5.
  auto block = FirstPemBlock(two);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->type, "ONE");
  EXPECT_EQ(block->bytes, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(FirstPemBlock(""));
  EXPECT_FALSE(FirstPemBlock("no block here"));
  EXPECT_FALSE(FirstPemBlock("-----BEGIN X-----\nAQID\n"));
  auto encoded = EncodePem("THING", {9, 8, 7});
  auto back = FirstPemBlock(encoded);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->type, "THING");
  EXPECT_EQ(back->bytes, (std::vector<uint8_t>{9, 8, 7}));
}

}  // namespace
}  // namespace zorian::crypto
