#pragma once
// The stored form of a password: standard base64 (with padding) of a 20-byte
// salt followed by SHA-1(password || salt), 56 characters in all. Accounts
// written by earlier installations carry this form, so it must keep
// verifying unchanged; every new or changed password gets a fresh salt.

#include <string>
#include <string_view>

#include "core/pkg/crypto/random.h"
#include "core/pkg/errors/error.h"

namespace zorian::service::auth {

inline constexpr size_t kSaltSize = 20;

// The stored form for `password` under `salt` (any length; new hashes use
// kSaltSize bytes).
std::string HashPasswordWithSalt(std::string_view password, std::string_view salt);

// The stored form under a fresh salt from `random`.
Result<std::string> HashPassword(std::string_view password, crypto::RandomSource& random);

// Ok when `password` matches `storedHash`. A hash that is not base64 returns
// the decoder's error; one that does not decode to 40 bytes, or a wrong
// password, ErrInvalidPassword. The digests are compared in constant time.
Status CheckPassword(std::string_view storedHash, std::string_view password);

}  // namespace zorian::service::auth
