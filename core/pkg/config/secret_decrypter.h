#pragma once
// How the loader turns an encrypted configuration value into clear text. The
// daemon that needs the encrypted values hands one in (the core: AES-256-GCM
// under the configuration key); the others hand in none and never link a
// cipher library.

#include <string>
#include <string_view>

#include "core/pkg/errors/error.h"

namespace zorian::config {

class SecretDecrypter {
 public:
  virtual ~SecretDecrypter() = default;
  // `value` is the hexadecimal text of the configuration file. Errors never
  // quote the key or the clear text.
  virtual Result<std::string> Decrypt(std::string_view value) const = 0;
};

}  // namespace zorian::config
