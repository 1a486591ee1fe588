#pragma once
// Base64 in the standard and the URL-safe alphabet (RFC 4648).

#include <string>
#include <string_view>

#include "core/pkg/errors/error.h"

namespace zorian::crypto {

// Standard alphabet with "=" padding.
std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);

// URL-safe alphabet ("-" and "_"), without padding: the form of tokens and
// generated keys.
std::string Base64UrlEncode(std::string_view bytes);
// Accepts the URL-safe form with or without padding.
Result<std::string> Base64UrlDecode(std::string_view text);

}  // namespace zorian::crypto
