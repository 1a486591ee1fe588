/*
 * Makes and checks the stored password form with one helper that digests password and salt.
 * Hashing puts the salt in front of the digest, so checking can cut it out of the decoded hash,
 * digest the given password with it and compare.
 */
#include "core/internal/service/app/auth/password_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>

#include "core/internal/service/auth_service.h"
#include "core/pkg/crypto/base64.h"
#include "core/pkg/crypto/wipe.h"

namespace zorian::service::auth {

namespace {

constexpr size_t kDigestSize = SHA_DIGEST_LENGTH;

// The password goes before the salt here, although the salt leads in the stored form; changing
// either order would invalidate existing hashes.
std::string saltedDigest(std::string_view password, std::string_view salt) {
  std::string input;
  // With the full length reserved, append does not reallocate and leave an unwiped copy of the
  // password behind.
  input.reserve(password.size() + salt.size());
  input.append(password).append(salt);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-1 over a buffer in memory cannot fail short of memory exhaustion,
  // which OpenSSL reports by returning 0; the zero digest then matches no
  // stored hash.
  if (EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr) != 1) {
    len = kDigestSize;
    std::fill(digest, digest + kDigestSize, 0);
  }
  crypto::Wipe(input);
  return std::string(reinterpret_cast<const char*>(digest), len);
}

}  // namespace

std::string HashPasswordWithSalt(std::string_view password, std::string_view salt) {
  return crypto::Base64Encode(std::string(salt) + saltedDigest(password, salt));
}

Result<std::string> HashPassword(std::string_view password, crypto::RandomSource& random) {
  std::string salt = TRY_WRAP(random.Bytes(kSaltSize), "cannot draw a password salt");
  if (salt.size() != kSaltSize) return fail("cannot draw a password salt: short read");
  return HashPasswordWithSalt(password, salt);
}

Status CheckPassword(std::string_view storedHash, std::string_view password) {
  std::string decoded = TRY(crypto::Base64Decode(storedHash));
  // Only 20 + 20 = 40 bytes pass, which keeps the slicing and the comparison below within the
  // buffer.
  if (decoded.size() != kSaltSize + kDigestSize) return fail(ErrInvalidPassword);
  std::string_view salt = std::string_view(decoded).substr(0, kSaltSize);
  std::string expected = saltedDigest(password, salt);
  if (CRYPTO_memcmp(expected.data(), decoded.data() + kSaltSize, kDigestSize) != 0) {
    return fail(ErrInvalidPassword);
  }
  return ok();
}

}  // namespace zorian::service::auth
