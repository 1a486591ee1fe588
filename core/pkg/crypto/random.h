#pragma once
// Cryptographically secure random bytes behind an interface, so that code
// which makes keys, salts or passwords can be tested with a fixed source.

#include <cstddef>
#include <string>

#include "core/pkg/errors/error.h"

namespace zorian::crypto {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // `count` random bytes.
  virtual Result<std::string> Bytes(size_t count) = 0;
};

// The operating system's generator through OpenSSL's DRBG.
class SecureRandom final : public RandomSource {
 public:
  Result<std::string> Bytes(size_t count) override;
};

}  // namespace zorian::crypto
