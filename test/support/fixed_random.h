#pragma once
// Random sources with a known outcome, for code that draws salts, nonces and
// keys.

#include <string>
#include <utility>

#include "core/pkg/crypto/random.h"

namespace zorian::testing {

// Hands out the first `count` bytes of the same string on every call; a
// draw longer than the string fails.
class FixedRandom final : public crypto::RandomSource {
 public:
  explicit FixedRandom(std::string bytes) : bytes_(std::move(bytes)) {}
  Result<std::string> Bytes(size_t count) override {
    ++calls;
    if (bytes_.size() < count) return fail("fixed random source exhausted");
    return bytes_.substr(0, count);
  }
  int calls = 0;

 private:
  std::string bytes_;
};

// Every draw fails, as a system without entropy would.
class FailingRandom final : public crypto::RandomSource {
 public:
  Result<std::string> Bytes(size_t) override { return fail("no entropy"); }
};

}  // namespace zorian::testing
