/*
 * Builds and checks signed JSON Web Tokens. Encoding writes the header and claims as JSON, encodes
 * both as base64url, and has a Signer sign the joined text. Parse goes the other way: it splits
 * the token, reads the header, hands the algorithm named there to a Verifier, and decodes the
 * claims and compares their times only once the signature holds. The HMAC classes share one digest
 * lookup and one MAC routine; the ES256 classes work on a SHA-256 digest of the same text.
 */
#include "core/pkg/jwt/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

#include "core/pkg/crypto/base64.h"
#include "core/pkg/json/json_writer.h"

namespace zorian::jwt {

namespace {

// Returns nullptr for any other name, which the signer and the verifier turn into an error before
// a MAC is computed.
const EVP_MD* hmacDigest(std::string_view algorithm) {
  if (algorithm == kHS256) return EVP_sha256();
  if (algorithm == kHS384) return EVP_sha384();
  if (algorithm == kHS512) return EVP_sha512();
  return nullptr;
}

Error unexpectedMethod(std::string_view algorithm) {
  return errorf("unexpected signing method: {}", algorithm);
}

Result<std::string> hmac(const EVP_MD* md, std::string_view secret, std::string_view input) {
  // HMAC accepts an empty key, but anyone could then compute the same signature.
  if (secret.empty()) return fail("token signing key is empty");
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(md, secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(input.data()), input.size(), out,
           &len) == nullptr) {
    return fail("token signature: HMAC failed");
  }
  // The length follows the digest: 32 bytes for HS256, 48 for HS384, 64 for HS512.
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// "%v" of the header's "alg": a text as it is, a missing value as <nil>.
std::string algorithmText(const nlohmann::ordered_json& header) {
  // On a header that is not an object find returns end(), so EncodeWithHeader can call this for
  // its error message too.
  auto it = header.find("alg");
  if (it == header.end() || it->is_null()) return "<nil>";
  if (it->is_string()) return it->get<std::string>();
  // A number such as 256 becomes the text "256", which no verifier here accepts and which then
  // appears in the error.
  return it->dump();
}

Result<nlohmann::ordered_json> decodeSegment(std::string_view segment, std::string_view what) {
  std::string raw = TRY_WRAP(crypto::Base64UrlDecode(segment), std::string(what));
  return TRY_WRAP(json::Parse(raw), std::string(what));
}

double unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// A present time claim must be a number; nullopt when absent.
Result<std::optional<double>> timeClaim(const nlohmann::ordered_json& claims, const char* name) {
  // A claim set to null counts as present and fails the number check.
  auto it = claims.find(name);
  if (it == claims.end()) return std::optional<double>();
  if (!it->is_number()) return failf("token claim {} is not a number", name);
  return std::optional<double>(it->get<double>());
}

// The limits differ at equality. With exp 100 a token is good at 99.9 and expired at 100; with iat
// or nbf 100 it is already good at 100. The first failing check decides the message, so an expired
// token is reported as such even if nbf fails too.
Status checkTimes(const nlohmann::ordered_json& claims, std::chrono::system_clock::time_point now) {
  double t = unixSeconds(now);
  std::optional<double> exp = TRY(timeClaim(claims, "exp"));
  if (exp && !(t < *exp)) return fail("Token is expired");
  std::optional<double> iat = TRY(timeClaim(claims, "iat"));
  if (iat && t < *iat) return fail("Token used before issued");
  std::optional<double> nbf = TRY(timeClaim(claims, "nbf"));
  if (nbf && t < *nbf) return fail("Token is not valid yet");
  return ok();
}

}  // namespace

HmacSigner::HmacSigner(std::string_view algorithm, std::string secret)
    : algorithm_(algorithm), secret_(std::move(secret)) {}

Result<std::string> HmacSigner::Sign(std::string_view signingInput) const {
  const EVP_MD* md = hmacDigest(algorithm_);
  // The constructor accepts any algorithm name, so an unknown one first shows up here.
  if (md == nullptr) return fail(unexpectedMethod(algorithm_));
  return hmac(md, secret_, signingInput);
}

HmacVerifier::HmacVerifier(std::string secret) : secret_(std::move(secret)) {}

// The algorithm comes from the token's header, and one secret serves all three HMAC variants. The
// MAC is computed anew and compared with the given bytes.
Status HmacVerifier::Verify(std::string_view algorithm, std::string_view signingInput,
                            std::string_view signature) const {
  const EVP_MD* md = hmacDigest(algorithm);
  if (md == nullptr) return fail(unexpectedMethod(algorithm));
  std::string expected = TRY(hmac(md, secret_, signingInput));
  // The sizes must match first, because CRYPTO_memcmp reads expected.size() bytes from both sides.
  // Its running time does not depend on where the bytes differ, so it does not reveal how much of
  // a guess was right.
  if (signature.size() != expected.size() ||
      CRYPTO_memcmp(signature.data(), expected.data(), expected.size()) != 0) {
    return fail("signature is invalid");
  }
  return ok();
}

Es256Signer::Es256Signer(DigestSigner signDigest) : signDigest_(std::move(signDigest)) {}

// The key moves into the callable, which keeps it for the signer's lifetime; Sign then needs just
// one path for both constructors.
Es256Signer::Es256Signer(crypto::EcPrivateKey key)
    : signDigest_([key = std::move(key)](const crypto::Sha256Digest& digest) {
        return key.SignDigest(digest);
      }) {}

Result<std::string> Es256Signer::Sign(std::string_view signingInput) const {
  // Calling an empty std::function would throw instead of returning an error.
  if (!signDigest_) return fail("ES256 signer has no key");
  crypto::EcdsaSignature sig =
      TRY_WRAP(signDigest_(crypto::Sha256(bytesOf(signingInput))), "token signature");
  return std::string(reinterpret_cast<const char*>(sig.data()), sig.size());
}

Es256Verifier::Es256Verifier(crypto::EcPublicKey key) : key_(std::move(key)) {}

Status Es256Verifier::Verify(std::string_view algorithm, std::string_view signingInput,
                             std::string_view signature) const {
  // The key fits one algorithm only, so a header naming another is refused before any
  // cryptography.
  if (algorithm != kES256) return fail(unexpectedMethod(algorithm));
  if (signature.size() != std::tuple_size_v<crypto::EcdsaSignature>) {
    return fail("signature is invalid");
  }
  crypto::Sha256Digest digest = crypto::Sha256(bytesOf(signingInput));
  if (!crypto::VerifyDigest(key_, digest, bytesOf(signature))) return fail("signature is invalid");
  return ok();
}

Result<std::string> Encode(const nlohmann::ordered_json& claims, const Signer& signer) {
  nlohmann::ordered_json header;
  header["alg"] = std::string(signer.Algorithm());
  header["typ"] = "JWT";
  return EncodeWithHeader(header, claims, signer);
}

Result<std::string> EncodeWithHeader(const nlohmann::ordered_json& header,
                                     const nlohmann::ordered_json& claims, const Signer& signer) {
  // A header that disagrees with the signer would produce a token whose signature cannot be
  // checked under the algorithm it names.
  if (!header.is_object() || algorithmText(header) != signer.Algorithm()) {
    return failf("token header names algorithm {}, the signer uses {}", algorithmText(header),
                 signer.Algorithm());
  }
  std::string headerText = TRY_WRAP(json::Write(header), "token header");
  std::string claimsText = TRY_WRAP(json::Write(claims), "token claims");
  // The signature covers the encoded text and not the JSON, so spacing and key order are fixed by
  // the bytes sent.
  std::string input =
      crypto::Base64UrlEncode(headerText) + "." + crypto::Base64UrlEncode(claimsText);
  std::string signature = TRY(signer.Sign(input));
  return input + "." + crypto::Base64UrlEncode(signature);
}

Result<nlohmann::ordered_json> Parse(std::string_view token, const Verifier& verifier,
                                     std::chrono::system_clock::time_point now) {
  // Exactly two dots are required. For "a.b.c" first is 1 and second is 3, so the signed text is
  // "a.b", the claims segment is "b" and the signature is "c".
  size_t first = token.find('.');
  size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return fail("token contains an invalid number of segments");
  }
  // Taken straight from the token: encoding the parsed header again could give other bytes and
  // break a valid signature.
  std::string_view signingInput = token.substr(0, second);

  nlohmann::ordered_json header = TRY(decodeSegment(token.substr(0, first), "token header"));
  if (!header.is_object()) return fail("token header is not a JSON object");
  std::string signature =
      TRY_WRAP(crypto::Base64UrlDecode(token.substr(second + 1)), "token signature");
  TRY(verifier.Verify(algorithmText(header), signingInput, signature));

  // Only a signed payload is worth parsing.
  nlohmann::ordered_json claims =
      TRY(decodeSegment(token.substr(first + 1, second - first - 1), "token claims"));
  // Claims that are not an object carry no times to check and go back to the caller as they are.
  if (claims.is_object()) TRY(checkTimes(claims, now));
  return claims;
}

}  // namespace zorian::jwt
