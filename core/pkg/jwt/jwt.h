#pragma once
// A small JSON Web Token codec (compact form, RFC 7519) over OpenSSL.
//
// Signing and verification are separate objects so that each side names the
// algorithms it accepts: a verifier refuses every algorithm outside its own
// family before it looks at the signature, which is what keeps a token
// signed with "none" or with a public-key algorithm from being checked
// against an HMAC secret (and the reverse). ES256 signs through an injected
// digest signer, so a key that never leaves a secure element can sign too.
//
// Parse verifies the signature first and only then reads the claims: "exp"
// must lie in the future, "nbf" and "iat" (when present) must not.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/pkg/crypto/ecdsa.h"
#include "core/pkg/errors/error.h"

namespace zorian::jwt {

inline constexpr std::string_view kHS256 = "HS256";
inline constexpr std::string_view kHS384 = "HS384";
inline constexpr std::string_view kHS512 = "HS512";
inline constexpr std::string_view kES256 = "ES256";

class Signer {
 public:
  virtual ~Signer() = default;
  // The header's "alg".
  virtual std::string_view Algorithm() const = 0;
  // The raw signature bytes of `signingInput` (header.payload).
  virtual Result<std::string> Sign(std::string_view signingInput) const = 0;
};

class Verifier {
 public:
  virtual ~Verifier() = default;
  // `algorithm` is the header's "alg" in its text form ("<nil>" when
  // missing). Fails with "unexpected signing method: <alg>" for an algorithm
  // this verifier does not accept, otherwise when the signature does not
  // match.
  virtual Status Verify(std::string_view algorithm, std::string_view signingInput,
                        std::string_view signature) const = 0;
};

// HMAC with SHA-256, -384 or -512 under a shared secret. An empty secret is
// refused: anybody could sign with it.
class HmacSigner final : public Signer {
 public:
  // `algorithm` is one of kHS256, kHS384, kHS512; any other fails at Sign.
  HmacSigner(std::string_view algorithm, std::string secret);
  std::string_view Algorithm() const override { return algorithm_; }
  Result<std::string> Sign(std::string_view signingInput) const override;

 private:
  std::string algorithm_;
  std::string secret_;
};

// Accepts the whole HMAC family (HS256, HS384, HS512) under one secret.
class HmacVerifier final : public Verifier {
 public:
  explicit HmacVerifier(std::string secret);
  Status Verify(std::string_view algorithm, std::string_view signingInput,
                std::string_view signature) const override;

 private:
  std::string secret_;
};

// ECDSA P-256 over SHA-256; the signature is the raw 64-byte R||S.
class Es256Signer final : public Signer {
 public:
  using DigestSigner = std::function<Result<crypto::EcdsaSignature>(const crypto::Sha256Digest&)>;
  explicit Es256Signer(DigestSigner signDigest);
  // Signs with a key held in memory.
  explicit Es256Signer(crypto::EcPrivateKey key);
  std::string_view Algorithm() const override { return kES256; }
  Result<std::string> Sign(std::string_view signingInput) const override;

 private:
  DigestSigner signDigest_;
};

// Accepts ES256 only.
class Es256Verifier final : public Verifier {
 public:
  explicit Es256Verifier(crypto::EcPublicKey key);
  Status Verify(std::string_view algorithm, std::string_view signingInput,
                std::string_view signature) const override;

 private:
  crypto::EcPublicKey key_;
};

// The compact token: header {"alg": ..., "typ": "JWT"}, the claims as given
// (written by the house JSON writer), the signature of `signer`.
Result<std::string> Encode(const nlohmann::ordered_json& claims, const Signer& signer);

// The compact token with a header of the caller's making (members written in
// its order, no "typ" added), for peers that expect other header members
// such as an expiry. The header's "alg" must name the signer's algorithm, so
// a token never claims one algorithm and carries another's signature.
Result<std::string> EncodeWithHeader(const nlohmann::ordered_json& header,
                                     const nlohmann::ordered_json& claims, const Signer& signer);

// Splits and decodes `token`, verifies its signature with `verifier` and
// enforces the time claims against `now`. Returns the claims, whatever JSON
// value they are; the time claims are only looked at when they form an
// object, so a caller that needs an object must check.
Result<nlohmann::ordered_json> Parse(std::string_view token, const Verifier& verifier,
                                     std::chrono::system_clock::time_point now);

}  // namespace zorian::jwt
