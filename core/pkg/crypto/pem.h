#pragma once
// The first PEM block of a text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorian::crypto {

struct PemBlock {
  std::string type;  // "EC PRIVATE KEY", "PUBLIC KEY", ...
  std::vector<uint8_t> bytes;
};

// The first well-formed block; text around it is ignored. None when there is
// no block.
std::optional<PemBlock> FirstPemBlock(std::string_view text);

std::string EncodePem(std::string_view type, const std::vector<uint8_t>& bytes);

}  // namespace zorian::crypto
