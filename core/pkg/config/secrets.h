#pragma once
// The installation's two secrets and the encrypted configuration values.
//
// The configuration key (32 bytes as 64 hexadecimal digits) opens the
// encrypted configuration values; the token signing key signs the REST API's
// tokens. Both live in root-only files outside the configuration files, whose
// paths tests replace. Neither key, nor any clear text opened with it, ever
// appears in a log line or an error text.
//
// This is a library of its own (zorian_secrets) so that the configuration
// loader links no cipher library: the core builds a ConfigurationKeyDecrypter
// and hands it to the loader.

#include <string>
#include <string_view>

#include "core/pkg/config/secret_decrypter.h"
#include "core/pkg/crypto/random.h"
#include "core/pkg/errors/error.h"

namespace zorian::config {

inline constexpr std::string_view kConfigurationKeyPath = "/etc/zorian/config.key";
inline constexpr std::string_view kTokenKeyPath = "/etc/zorian/token.key";

// `value` is the hexadecimal text of the 12-byte nonce, the AES-256-GCM
// ciphertext and its 16-byte tag, under `key` (64 hexadecimal digits).
Result<std::string> decryptPassword(std::string_view key, std::string_view value);

// The inverse: a fresh nonce from `random`, the result in the same
// hexadecimal form.
Result<std::string> encryptPassword(std::string_view key, std::string_view clear,
                                    crypto::RandomSource& random);

// The configuration key file's 64 hexadecimal digits (white space around them
// is ignored).
Result<std::string> ReadConfigurationKey(const std::string& path);

// Opens encrypted configuration values with the key in `keyPath`, read at
// each use (the loader opens at most three values, once per process).
class ConfigurationKeyDecrypter final : public SecretDecrypter {
 public:
  explicit ConfigurationKeyDecrypter(std::string keyPath = std::string(kConfigurationKeyPath));
  Result<std::string> Decrypt(std::string_view value) const override;

 private:
  std::string keyPath_;
};

// The token signing key from `path`. A missing file is created (and its
// directory, if needed) holding a random 43-character URL-safe key, mode
// 0600; when another process creates it first, that key is used. An empty
// file is an error, never silently replaced.
Result<std::string> LoadOrCreateTokenKey(const std::string& path, crypto::RandomSource& random);

}  // namespace zorian::config
