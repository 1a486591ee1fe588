#pragma once
// Hexadecimal text of byte strings. Decoding errors never quote the input:
// the text decoded is often a key or a ciphertext.

#include <string>
#include <string_view>

#include "core/pkg/errors/error.h"

namespace zorian::crypto {

// Lower-case digits, two per byte.
std::string HexEncode(std::string_view bytes);

// Accepts upper- and lower-case digits; an odd length or any other character
// is an error.
Result<std::string> HexDecode(std::string_view text);

}  // namespace zorian::crypto
