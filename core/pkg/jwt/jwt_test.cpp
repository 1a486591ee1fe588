/*
 * Exercises the token codec from both ends: tokens come from Encode or EncodeWithHeader, from
 * fixed strings, or from the Craft helper, which joins raw texts so that malformed input can be
 * built too. Parsing tests pass a verifier and an explicit time made by At, so no result depends
 * on the wall clock. Most of them use 1700000000 as "now", which lies 600 seconds before the
 * expiry in the shared claims. Where an error text is part of the contract it is compared exactly;
 * elsewhere only the refusal counts.
 */
#include "core/pkg/jwt/jwt.h"

#include <gtest/gtest.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "core/pkg/crypto/base64.h"

namespace zorian::jwt {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Takes whole seconds since the Unix epoch, the unit of the time claims. Tests that need finer
// steps add or subtract milliseconds from the result.
system_clock::time_point At(int64_t unixSeconds) {
  return system_clock::time_point(seconds(unixSeconds));
}

// Built independently of the codec (Python's hmac and base64 modules).
constexpr const char* kAliceHS256 =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
    "eyJleHAiOjE3MDAwMDA2MDAsInN1YiI6ImFsaWNlIiwidHlwZSI6ImFjY2VzcyJ9."
    "uTZkVodqWaq35YEdyACaO8IZUScAQ46ccqtEIhmjtms";
// The claims segment is the same as in the HS256 token; only the header and the signature differ.
constexpr const char* kAliceHS512 =
    "eyJhbGciOiJIUzUxMiIsInR5cCI6IkpXVCJ9."
    "eyJleHAiOjE3MDAwMDA2MDAsInN1YiI6ImFsaWNlIiwidHlwZSI6ImFjY2VzcyJ9."
    "t_xnwarVlffYqqmCRZV8DtD_n_7FGvG2PcPqLjC0ZAeMYBxKzb5g9oFNoEOoe5uHQMEzB_AdlsSGJcHB4Q7dgg";
// Both fixed tokens are signed with this key, so changing it means rebuilding them.
constexpr const char* kAliceKey = "k3y";

// The insertion order is significant: ordered_json writes members in the order they were added,
// and the fixed tokens match only with exp, sub, type in this order.
nlohmann::ordered_json AliceClaims() {
  nlohmann::ordered_json c;
  c["exp"] = 1700000600;
  c["sub"] = "alice";
  c["type"] = "access";
  return c;
}

// A token from raw header and claims texts, HMAC-signed with `alg` (when it
// is an HMAC algorithm) or carrying `fakeSignature`.
std::string Craft(const std::string& header, const std::string& claims, std::string_view alg,
                  const std::string& key, const std::string& fakeSignature = "sig") {
  // The texts are encoded as they are, without being parsed, so broken JSON or a header without
  // "alg" gets as far as Parse.
  std::string input = crypto::Base64UrlEncode(header) + "." + crypto::Base64UrlEncode(claims);
  // `alg` selects the real signing algorithm and is independent of what the header text claims; a
  // test has to keep the two in step itself.
  HmacSigner signer(alg, key);
  Result<std::string> sig = signer.Sign(input);
  // Sign fails for a name outside the HMAC family and for an empty key, and then the fake
  // signature is encoded instead. With alg "RS256" and no explicit fake, for example, the last
  // segment is the encoding of "sig".
  return input + "." + crypto::Base64UrlEncode(sig ? *sig : fakeSignature);
}

// Whole strings are compared, so a change in member order, whitespace or base64 padding fails here
// even if the token would still parse.
TEST(JwtTest, EncodesTheSameTokenAsAnIndependentEncoder) {
  Result<std::string> hs256 = Encode(AliceClaims(), HmacSigner(kHS256, kAliceKey));
  ASSERT_TRUE(hs256) << hs256.error().message();
  EXPECT_EQ(*hs256, kAliceHS256);
  Result<std::string> hs512 = Encode(AliceClaims(), HmacSigner(kHS512, kAliceKey));
  ASSERT_TRUE(hs512) << hs512.error().message();
  EXPECT_EQ(*hs512, kAliceHS512);
}

TEST(JwtTest, ParsesTheRfc7515Example) {
  // RFC 7515 appendix A.1: a header with line breaks and a key of 64 bytes.
  const std::string token =
      "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9."
      "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVl"
      "fQ."
      "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  // The verifier takes the raw key bytes, so the base64url form has to be decoded first.
  Result<std::string> key = crypto::Base64UrlDecode(
      "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow");
  ASSERT_TRUE(key);
  HmacVerifier verifier(*key);

  // One second before the expiry the token is still good; at the expiry second itself, below, it
  // is refused.
  Result<nlohmann::ordered_json> claims = Parse(token, verifier, At(1300819379));
  ASSERT_TRUE(claims) << claims.error().message();
  EXPECT_EQ((*claims)["iss"], "joe");
  EXPECT_EQ((*claims)["http://example.com/is_root"], true);

  Result<nlohmann::ordered_json> late = Parse(token, verifier, At(1300819380));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "Token is expired");
}

TEST(JwtTest, AcceptsTheWholeHmacFamily) {
  // One verifier object serves all three algorithms; the header of each token decides which hash
  // it uses.
  HmacVerifier verifier(kAliceKey);
  for (std::string_view alg : {kHS256, kHS384, kHS512}) {
    SCOPED_TRACE(alg);
    Result<std::string> token = Encode(AliceClaims(), HmacSigner(alg, kAliceKey));
    ASSERT_TRUE(token) << token.error().message();
    Result<nlohmann::ordered_json> claims = Parse(*token, verifier, At(1700000000));
    ASSERT_TRUE(claims) << claims.error().message();
    EXPECT_EQ(*claims, AliceClaims());
  }
}

// Each row differs from a good token in one respect. Unless the row is about time, `now` is
// 1700000000, before the expiry, so that an expired token cannot be mistaken for the refusal under
// test.
TEST(JwtTest, RefusesBadTokens) {
  const std::string key = kAliceKey;
  const std::string goodHeader = R"({"alg":"HS256","typ":"JWT"})";
  const std::string goodClaims = R"({"exp":1700000600,"sub":"alice","type":"access"})";
  struct Case {
    const char* name;
    std::string token;
    int64_t now;
    std::string error;  // exact message, or empty: any failure
  };
  std::string good = kAliceHS256;
  std::string tampered = good;
  // Changes the fifth character of the claims segment. Flipping the lowest bit turns 'e' into 'd',
  // which is still in the base64url alphabet, so the segment decodes but no longer matches the
  // signed text.
  tampered[good.find('.') + 5] ^= 1;
  // Cutting four characters from the 43 of an HS256 signature leaves 39, still a possible base64
  // length (29 bytes), so the row reaches the signature comparison. "abcde" has five characters,
  // and a remainder of one after groups of four cannot occur. Rows with a foreign algorithm carry
  // a fake signature, yet must report the algorithm, which shows that it is checked first. The
  // "iat" and "nbf" rows keep "exp" in the future so that only the claim under test can fail.
  const Case cases[] = {
      {"other key", Craft(goodHeader, goodClaims, kHS256, "other"), 1700000000,
       "signature is invalid"},
      {"signature cut short", good.substr(0, good.size() - 4), 1700000000, "signature is invalid"},
      {"claims changed after signing", tampered, 1700000000, ""},
      {"empty signature", good.substr(0, good.rfind('.') + 1), 1700000000, "signature is invalid"},
      {"none", Craft(R"({"alg":"none","typ":"JWT"})", goodClaims, "none", key, ""), 1700000000,
       "unexpected signing method: none"},
      {"RS256", Craft(R"({"alg":"RS256","typ":"JWT"})", goodClaims, "RS256", key), 1700000000,
       "unexpected signing method: RS256"},
      {"ES256", Craft(R"({"alg":"ES256","typ":"JWT"})", goodClaims, "ES256", key), 1700000000,
       "unexpected signing method: ES256"},
      {"lower-case hs256", Craft(R"({"alg":"hs256"})", goodClaims, "hs256", key), 1700000000,
       "unexpected signing method: hs256"},
      {"no alg", Craft(R"({"typ":"JWT"})", goodClaims, "", key), 1700000000,
       "unexpected signing method: <nil>"},
      {"numeric alg", Craft(R"({"alg":256})", goodClaims, "", key), 1700000000,
       "unexpected signing method: 256"},
      {"expired", good, 1700000600, "Token is expired"},
      {"long expired", good, 1800000000, "Token is expired"},
      {"issued in the future",
       Craft(goodHeader, R"({"exp":1700000600,"iat":1700000100,"sub":"a"})", kHS256, key),
       1700000000, "Token used before issued"},
      {"not valid yet",
       Craft(goodHeader, R"({"exp":1700000600,"nbf":1700000100,"sub":"a"})", kHS256, key),
       1700000000, "Token is not valid yet"},
      {"exp not a number", Craft(goodHeader, R"({"exp":"1700000600"})", kHS256, key), 1700000000,
       "token claim exp is not a number"},
      {"two segments", "abc.def", 1700000000, "token contains an invalid number of segments"},
      {"four segments", good + ".x", 1700000000, "token contains an invalid number of segments"},
      {"empty", "", 1700000000, "token contains an invalid number of segments"},
      {"dots only", "..", 1700000000, ""},
      {"header not base64", "e$J." + good.substr(good.find('.') + 1), 1700000000, ""},
      {"claims not base64", good.substr(0, good.find('.')) + ".a*b." + "xyz", 1700000000, ""},
      {"impossible base64 length", good.substr(0, good.find('.')) + ".abcde.xyz", 1700000000, ""},
      {"header not JSON", Craft("{alg", goodClaims, kHS256, key), 1700000000, ""},
      {"header an array", Craft(R"(["HS256"])", goodClaims, kHS256, key), 1700000000,
       "token header is not a JSON object"},
      {"claims not JSON", Craft(goodHeader, R"({"exp":)", kHS256, key), 1700000000, ""},
  };
  HmacVerifier verifier(key);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<nlohmann::ordered_json> claims = Parse(c.token, verifier, At(c.now));
    // ASSERT leaves the whole test at the first token that is wrongly accepted, because reading
    // error() below makes sense only for a failed result; the trace names the row.
    ASSERT_FALSE(claims);
    if (!c.error.empty()) {
      EXPECT_EQ(claims.error().message(), c.error);
    }
  }
}

// The expiry is exclusive and the two start claims are inclusive: a token is valid from the second
// of "nbf" and "iat" up to, but not including, the second of "exp".
TEST(JwtTest, TimeClaimsAtTheirBoundaries) {
  const std::string header = R"({"alg":"HS256"})";
  const std::string claims = R"({"exp":1700000600,"iat":1700000000,"nbf":1700000000})";
  std::string token = Craft(header, claims, kHS256, kAliceKey);
  HmacVerifier verifier(kAliceKey);
  EXPECT_TRUE(Parse(token, verifier, At(1700000000)));
  EXPECT_TRUE(Parse(token, verifier, At(1700000599)));
  // 1700000599.999 is still before the expiry, so the current time must not be rounded up to a
  // whole second.
  EXPECT_TRUE(Parse(token, verifier, At(1700000599) + std::chrono::milliseconds(999)));
  EXPECT_FALSE(Parse(token, verifier, At(1700000600)));
  // One millisecond early is already too early. "iat" and "nbf" are equal here, so either check
  // may be the one that refuses.
  EXPECT_FALSE(Parse(token, verifier, At(1700000000) - std::chrono::milliseconds(1)));
}

// An array has no members to hold time claims, so even time 0 is accepted. The signature is
// genuine, since it is still verified for such tokens.
TEST(JwtTest, ClaimsThatAreNotAnObjectAreReturnedUnchecked) {
  std::string token = Craft(R"({"alg":"HS256"})", "[1,2]", kHS256, kAliceKey);
  Result<nlohmann::ordered_json> claims = Parse(token, HmacVerifier(kAliceKey), At(0));
  ASSERT_TRUE(claims) << claims.error().message();
  EXPECT_TRUE(claims->is_array());
}

TEST(JwtTest, EmptySecretNeitherSignsNorVerifies) {
  Result<std::string> token = Encode(AliceClaims(), HmacSigner(kHS256, ""));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), "token signing key is empty");
  // Asking Craft for "none" makes signing fail, so the token gets an empty signature while its
  // header says HS256. The algorithm check therefore passes, and the refusal has to come from a
  // later step.
  std::string unsignedToken = Craft(R"({"alg":"HS256"})", "{}", "none", "", "");
  EXPECT_FALSE(Parse(unsignedToken, HmacVerifier(""), At(0)));
}

// The constructor accepts any name; the error appears only when Encode asks for the signature, and
// Encode passes the message on unchanged.
TEST(JwtTest, UnknownSigningAlgorithmFailsToSign) {
  Result<std::string> token = Encode(AliceClaims(), HmacSigner("HS1", kAliceKey));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), "unexpected signing method: HS1");
}

TEST(JwtTest, Es256SignsAndVerifies) {
  Result<crypto::EcPrivateKey> key = crypto::EcPrivateKey::Generate();
  ASSERT_TRUE(key) << key.error().message();
  // The signer takes its own copy of the key, so `key` remains usable for deriving the public key
  // below.
  Result<std::string> token = Encode(AliceClaims(), Es256Signer(*key));
  ASSERT_TRUE(token) << token.error().message();
  // Only the header can be compared with a fixed text: the key is new in each run, and the
  // signature with it.
  EXPECT_EQ(token->substr(0, token->find('.')),
            crypto::Base64UrlEncode(R"({"alg":"ES256","typ":"JWT"})"));
  std::string signature = *crypto::Base64UrlDecode(token->substr(token->rfind('.') + 1));
  // R and S take 32 bytes each, zero-padded. A DER-encoded signature would vary in length and fail
  // here.
  EXPECT_EQ(signature.size(), 64u);

  Es256Verifier verifier(key->PublicKey());
  Result<nlohmann::ordered_json> claims = Parse(*token, verifier, At(1700000000));
  ASSERT_TRUE(claims) << claims.error().message();
  EXPECT_EQ(*claims, AliceClaims());

  // A second key of the same kind passes the algorithm check, so this failure comes from the
  // signature itself.
  Result<crypto::EcPrivateKey> other = crypto::EcPrivateKey::Generate();
  ASSERT_TRUE(other);
  Result<nlohmann::ordered_json> wrongKey =
      Parse(*token, Es256Verifier(other->PublicKey()), At(1700000000));
  ASSERT_FALSE(wrongKey);
  EXPECT_EQ(wrongKey.error().message(), "signature is invalid");

  // A public-key token is never checked as an HMAC, nor the reverse.
  Result<nlohmann::ordered_json> asHmac = Parse(*token, HmacVerifier(kAliceKey), At(1700000000));
  ASSERT_FALSE(asHmac);
  EXPECT_EQ(asHmac.error().message(), "unexpected signing method: ES256");
  Result<nlohmann::ordered_json> hmacAsEs = Parse(kAliceHS256, verifier, At(1700000000));
  ASSERT_FALSE(hmacAsEs);
  EXPECT_EQ(hmacAsEs.error().message(), "unexpected signing method: HS256");
}

TEST(JwtTest, Es256SignsThroughAnInjectedSigner) {
  Result<crypto::EcPrivateKey> key = crypto::EcPrivateKey::Generate();
  ASSERT_TRUE(key);
  int calls = 0;
  // The lambda holds `calls` and `key` by reference, so both must outlive the signer.
  Es256Signer signer([&](const crypto::Sha256Digest& digest) {
    ++calls;
    return key->SignDigest(digest);
  });
  Result<std::string> token = Encode(AliceClaims(), signer);
  ASSERT_TRUE(token) << token.error().message();
  // One token costs exactly one digest signature, which matters when each call goes to slow
  // hardware.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(Parse(*token, Es256Verifier(key->PublicKey()), At(1700000000)));

  // The return type is spelt out because the body only returns a failure, and DigestSigner expects
  // a Result of a signature.
  Es256Signer broken([](const crypto::Sha256Digest&) -> Result<crypto::EcdsaSignature> {
    return fail("secure element busy");
  });
  Result<std::string> failed = Encode(AliceClaims(), broken);
  ASSERT_FALSE(failed);
  // The signer's own message is kept behind a prefix that tells where it occurred.
  EXPECT_EQ(failed.error().message(), "token signature: secure element busy");
}

// A header of the caller's own, as the cloud's device token has: the expiry
// in the header, no "typ" (built with Python's hmac and base64 modules).
TEST(JwtTest, EncodesAHeaderOfTheCallersMaking) {
  // "alg" is added before "exp" because the expected token below has them in that order.
  nlohmann::ordered_json header;
  header["alg"] = "HS512";
  header["exp"] = 1700000300;
  nlohmann::ordered_json claims;
  claims["sn"] = "1a2b3c4d5e6f";
  auto token = EncodeWithHeader(header, claims, HmacSigner(kHS512, "legacy"));
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(
      "eyJhbGciOiJIUzUxMiIsImV4cCI6MTcwMDAwMDMwMH0.eyJzbiI6IjFhMmIzYzRkNWU2ZiJ9."
      "hOklux9u8nNZcx3keFESGY66RMvGkv74yGuI7_00iMYq4mPWyTYVV13sHaqL4NCBVkFTfcVqDaSeoBfPOTWA1Q",
      *token);
}

TEST(JwtTest, AHeaderThatNamesAnotherAlgorithmThanTheSignerIsRefused) {
  struct Case {
    const char* name;
    nlohmann::ordered_json header;
  };
  // The last row holds the right algorithm name but inside an array, so it is refused for its
  // shape and not for the name.
  const std::vector<Case> cases = {
      {"other algorithm", {{"alg", "ES256"}, {"exp", 1}}},
      {"no algorithm", {{"exp", 1}}},
      {"not an object", nlohmann::ordered_json::array({"HS512"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto token = EncodeWithHeader(c.header, {{"sn", "x"}}, HmacSigner(kHS512, "legacy"));
    EXPECT_FALSE(token);
  }
}

}  // namespace
}  // namespace zorian::jwt
