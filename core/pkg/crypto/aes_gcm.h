#pragma once
// AES-256-GCM in the sealed form the gateway stores secrets in: the 12-byte
// nonce, the ciphertext and the 16-byte tag, one after the other, without
// additional authenticated data. Errors never quote keys or plaintexts.

#include <string>
#include <string_view>

#include "core/pkg/crypto/random.h"
#include "core/pkg/errors/error.h"

namespace zorian::crypto {

inline constexpr size_t kAes256KeySize = 32;
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;

// Encrypts under a 32-byte key with a fresh nonce from `random`.
Result<std::string> AesGcmSeal(std::string_view key, std::string_view plaintext,
                               RandomSource& random);

// The same with a given 12-byte nonce; a nonce must never be used twice
// under one key.
Result<std::string> AesGcmSealWithNonce(std::string_view key, std::string_view nonce,
                                        std::string_view plaintext);

// Decrypts and authenticates a sealed value. A value shorter than the nonce
// is refused; anything that fails authentication (too short for the tag,
// altered, wrong key) gives "cipher: message authentication failed".
Result<std::string> AesGcmOpen(std::string_view key, std::string_view sealed);

}  // namespace zorian::crypto
