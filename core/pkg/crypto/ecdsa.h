#pragma once
// EC keys on P-256: ECDSA over SHA-256 digests with raw R||S signatures (the
// form a JSON Web Token with ES256 carries and the secure element returns),
// ECDH giving the X coordinate of the shared point, and the DER forms the
// key files and peers use (SEC 1 private keys, PKIX public keys). Only P-256
// is accepted anywhere, so every signature is 64 bytes and every shared
// secret 32.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/errors/error.h"

struct evp_pkey_st;

namespace zorian::crypto {

inline constexpr std::string_view kCurveP256 = "P-256";

// A public point; X and Y as 32-byte big-endian numbers.
struct EcPublicKey {
  std::string curve;
  std::vector<uint8_t> x;
  std::vector<uint8_t> y;
  bool operator==(const EcPublicKey&) const = default;
};

using Sha256Digest = std::array<uint8_t, 32>;
using EcdsaSignature = std::array<uint8_t, 64>;
using EcdhSecret = std::array<uint8_t, 32>;

Sha256Digest Sha256(std::span<const uint8_t> data);

// A P-256 private key with its public half. Copies share the immutable key;
// all operations may run concurrently.
class EcPrivateKey {
 public:
  static Result<EcPrivateKey> Generate();
  // The DER of an SEC 1 ECPrivateKey (the body of an "EC PRIVATE KEY" block).
  static Result<EcPrivateKey> ParseSec1Der(std::span<const uint8_t> der);

  const EcPublicKey& PublicKey() const { return public_; }
  // The key as an "EC PRIVATE KEY" PEM block.
  Result<std::string> MarshalSec1Pem() const;

  // ECDSA with a fresh random nonce; `digest` must be 32 bytes.
  Result<EcdsaSignature> SignDigest(std::span<const uint8_t> digest) const;
  // Fails unless `peer` is a valid P-256 point.
  Result<EcdhSecret> SharedSecret(const EcPublicKey& peer) const;

 private:
  EcPrivateKey(std::shared_ptr<evp_pkey_st> key, EcPublicKey pub)
      : key_(std::move(key)), public_(std::move(pub)) {}
  static Result<EcPrivateKey> FromPkey(std::shared_ptr<evp_pkey_st> key);

  std::shared_ptr<evp_pkey_st> key_;
  EcPublicKey public_;
};

// Ok when `signature` (R||S) is a valid signature of `digest` under `key`.
Status VerifyDigest(const EcPublicKey& key, std::span<const uint8_t> digest,
                    std::span<const uint8_t> signature);

// The DER of a PKIX SubjectPublicKeyInfo (the body of a "PUBLIC KEY" block).
Result<EcPublicKey> ParsePkixPublicKey(std::span<const uint8_t> der);
Result<std::vector<uint8_t>> MarshalPkixPublicKey(const EcPublicKey& key);

// Fails unless `key` names P-256 and is a point on it.
Status CheckP256Point(const EcPublicKey& key);

}  // namespace zorian::crypto
