/*
 * Wraps OpenSSL's EVP interface so that callers deal in plain byte arrays and Result values.
 * Private keys come from Generate or ParseSec1Der and pass through FromPkey, which checks the
 * curve and stores the public half beside the key. Public keys given as coordinates go through
 * publicPkey, which validates the point before verification, key agreement or encoding uses it.
 * opensslReason and the ERR_clear_error calls empty OpenSSL's per-thread error queue, so that a
 * stale entry is not reported as the reason for a later failure.
 */
#include "core/pkg/crypto/ecdsa.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstring>

namespace zorian::crypto {

namespace {

constexpr const char* kGroupName = "prime256v1";
constexpr size_t kCoordSize = 32;

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using DecoderCtx =
    std::unique_ptr<OSSL_DECODER_CTX, Deleter<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>>;
using EncoderCtx =
    std::unique_ptr<OSSL_ENCODER_CTX, Deleter<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>>;

std::shared_ptr<evp_pkey_st> own(EVP_PKEY* key) {
  return std::shared_ptr<evp_pkey_st>(key, EVP_PKEY_free);
}

// The reason of OpenSSL's most recent error, and the queue emptied.
std::string opensslReason() {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : "error code " + std::to_string(code);
}

// BN_bn2binpad fills in leading zeros, so a 31-byte number becomes 0x00 followed by its 31 bytes;
// it returns -1 when the number does not fit.
Result<std::vector<uint8_t>> padded(const BIGNUM* n) {
  std::vector<uint8_t> out(kCoordSize);
  if (BN_bn2binpad(n, out.data(), kCoordSize) < 0) return fail("ecdsa: number wider than 32 bytes");
  return out;
}

// RSA keys and EC keys without a curve name fail the first test; an EC key on another named curve,
// such as secp384r1, gets as far as strcmp and is refused by name.
Status checkGroup(EVP_PKEY* key) {
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC ||
      EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) !=
          1) {
    ERR_clear_error();
    return fail("ecdsa: not an EC key on a named curve");
  }
  if (std::strcmp(group, kGroupName) != 0) return failf("ecdsa: unsupported curve {}", group);
  return ok();
}

// Both callers run checkGroup first, which is why the curve can be filled in as a constant here.
Result<EcPublicKey> publicOf(EVP_PKEY* key) {
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x) != 1 ||
      EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y) != 1) {
    // If X was fetched and Y was not, X is already allocated; these owners free whichever one
    // exists.
    Bignum fx(x), fy(y);
    return failf("ecdsa: no public point: {}", opensslReason());
  }
  Bignum bx(x), by(y);
  EcPublicKey pub;
  pub.curve = std::string(kCurveP256);
  pub.x = TRY(padded(bx.get()));
  pub.y = TRY(padded(by.get()));
  return pub;
}

// Accepts short coordinates by padding on the left: 30 bytes get two leading zeros, and an empty
// one becomes 32 zeros, which publicPkey then judges as part of the point.
Result<std::vector<uint8_t>> coordinate(const std::vector<uint8_t>& c) {
  if (c.size() > kCoordSize) return fail("ecdsa: coordinate wider than 32 bytes");
  std::vector<uint8_t> out(kCoordSize - c.size(), 0);
  out.insert(out.end(), c.begin(), c.end());
  return out;
}

// A public EVP_PKEY, built only from a valid P-256 point.
Result<std::shared_ptr<evp_pkey_st>> publicPkey(const EcPublicKey& key) {
  if (key.curve != kCurveP256) return failf("ecdsa: unsupported curve {:?}", key.curve);
  // The uncompressed point encoding: the 0x04 prefix, then X and Y at exactly 32 bytes each, 65 in
  // all. Without the padding Y would start at the wrong offset.
  std::vector<uint8_t> point{0x04};
  auto x = TRY(coordinate(key.x));
  auto y = TRY(coordinate(key.y));
  point.insert(point.end(), x.begin(), x.end());
  point.insert(point.end(), y.begin(), y.end());

  // The builder keeps a pointer to the point's bytes instead of copying them, so `point` has to
  // live until OSSL_PARAM_BLD_to_param has run.
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroupName, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                        point.size()))
    return failf("ecdsa: building the public key: {}", opensslReason());
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    ERR_clear_error();
    return fail("ecdsa: invalid P-256 point");
  }
  auto pkey = own(raw);
  // A successful import alone is not taken as proof of a valid point; this check tests the
  // coordinate range and the curve equation explicitly.
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    ERR_clear_error();
    return fail("ecdsa: invalid P-256 point");
  }
  return pkey;
}

}  // namespace

Status CheckP256Point(const EcPublicKey& key) {
  TRY(publicPkey(key));
  return ok();
}

Sha256Digest Sha256(std::span<const uint8_t> data) {
  Sha256Digest out;
  SHA256(data.data(), data.size(), out.data());
  return out;
}

Result<EcPrivateKey> EcPrivateKey::FromPkey(std::shared_ptr<evp_pkey_st> key) {
  TRY(checkGroup(key.get()));
  auto pub = TRY(publicOf(key.get()));
  return EcPrivateKey(std::move(key), std::move(pub));
}

Result<EcPrivateKey> EcPrivateKey::Generate() {
  EVP_PKEY* raw = EVP_EC_gen(kGroupName);
  if (!raw) return failf("ecdsa: generating a key: {}", opensslReason());
  return FromPkey(own(raw));
}

Result<EcPrivateKey> EcPrivateKey::ParseSec1Der(std::span<const uint8_t> der) {
  EVP_PKEY* raw = nullptr;
  // "type-specific" asks for the SEC 1 structure, as opposed to a PKCS#8 wrapper around the key.
  DecoderCtx ctx(OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", "EC",
                                               OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr));
  if (!ctx) return failf("x509: failed to parse EC private key: {}", opensslReason());
  const unsigned char* data = der.data();
  size_t len = der.size();
  // The decoder advances `data` and lowers `len` by what it consumed, so a nonzero `len`
  // afterwards means that extra bytes follow the key.
  if (OSSL_DECODER_from_data(ctx.get(), &data, &len) != 1 || !raw) {
    if (raw) EVP_PKEY_free(raw);
    ERR_clear_error();
    return fail("x509: failed to parse EC private key");
  }
  auto key = own(raw);
  if (len != 0) return fail("x509: trailing data after EC private key");
  return FromPkey(std::move(key));
}

Result<std::string> EcPrivateKey::MarshalSec1Pem() const {
  EncoderCtx ctx(OSSL_ENCODER_CTX_new_for_pkey(key_.get(), OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM",
                                               "type-specific", nullptr));
  unsigned char* data = nullptr;
  size_t len = 0;
  if (!ctx || OSSL_ENCODER_to_data(ctx.get(), &data, &len) != 1)
    return failf("ecdsa: encoding the key: {}", opensslReason());
  std::string pem(reinterpret_cast<char*>(data), len);
  OPENSSL_clear_free(data, len);
  return pem;
}

Result<EcdsaSignature> EcPrivateKey::SignDigest(std::span<const uint8_t> digest) const {
  if (digest.size() != 32) return failf("ecdsa: digest must be 32 bytes, got {}", digest.size());
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  size_t derLen = 0;
  // With a null output the call only reports the largest DER size; the second call signs and sets
  // derLen to the size really used.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &derLen, digest.data(), digest.size()) != 1)
    return failf("ecdsa: signing: {}", opensslReason());
  std::vector<uint8_t> der(derLen);
  if (EVP_PKEY_sign(ctx.get(), der.data(), &derLen, digest.data(), digest.size()) != 1)
    return failf("ecdsa: signing: {}", opensslReason());
  const unsigned char* p = der.data();
  EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen)));
  if (!sig) return failf("ecdsa: reading the signature: {}", opensslReason());
  EcdsaSignature out{};
  // DER drops leading zeros, so R and S are padded back to 32 bytes each: a 31-byte R leaves
  // out[0] at zero and S still starts at out[32]. The get0 pointers belong to `sig`.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + 32, 32) != 32)
    return fail("ecdsa: signature number wider than 32 bytes");
  return out;
}

Result<EcdhSecret> EcPrivateKey::SharedSecret(const EcPublicKey& peer) const {
  auto peerKey = TRY(publicPkey(peer));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  size_t len = 0;
  // The null-output call reports the length, which must be 32 before OpenSSL writes into the fixed
  // array. The 1 passed with the peer has OpenSSL validate it again.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peerKey.get(), 1) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1 || len != 32)
    return failf("ecdh: {}", opensslReason());
  EcdhSecret out{};
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != 32)
    return failf("ecdh: {}", opensslReason());
  return out;
}

Status VerifyDigest(const EcPublicKey& key, std::span<const uint8_t> digest,
                    std::span<const uint8_t> signature) {
  if (signature.size() != 64)
    return failf("ecdsa: signature must be 64 bytes, got {}", signature.size());
  auto pkey = TRY(publicPkey(key));
  EcdsaSig sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds, so on failure they are still
  // freed here; BN_free accepts null.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return fail("ecdsa: out of memory");
  }
  unsigned char* der = nullptr;
  // EVP_PKEY_verify expects DER, so the raw halves are re-encoded; a null `der` makes OpenSSL
  // allocate the buffer, which derOwner releases.
  int derLen = i2d_ECDSA_SIG(sig.get(), &der);
  if (derLen <= 0) return failf("ecdsa: encoding the signature: {}", opensslReason());
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> derOwner(
      der, [](unsigned char* p) { OPENSSL_free(p); });
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1)
    return failf("ecdsa: verifying: {}", opensslReason());
  int rc =
      EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(derLen), digest.data(), digest.size());
  // A mismatch returns 0 and other failures may be negative; both end in the same message, and the
  // queue is cleared so that neither shows up in a later opensslReason.
  ERR_clear_error();
  if (rc != 1) return fail("ecdsa: signature verification failed");
  return ok();
}

Result<EcPublicKey> ParsePkixPublicKey(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  EVP_PKEY* raw = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (!raw) {
    ERR_clear_error();
    return fail("x509: failed to parse public key");
  }
  auto key = own(raw);
  // d2i_PUBKEY moves `p` past what it parsed, so stopping short of the end means trailing data.
  if (p != der.data() + der.size()) return fail("x509: trailing data after public key");
  TRY(checkGroup(key.get()));
  return publicOf(key.get());
}

Result<std::vector<uint8_t>> MarshalPkixPublicKey(const EcPublicKey& key) {
  auto pkey = TRY(publicPkey(key));
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(pkey.get(), &der);
  if (len <= 0) return failf("x509: encoding the public key: {}", opensslReason());
  std::vector<uint8_t> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

}  // namespace zorian::crypto
