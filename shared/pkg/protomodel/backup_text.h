#pragma once
// Backup bytes as text: standard base64 with padding, the form the REST API
// carries backup containers and the decoded JSON carries icon bytes in. Made
// with protobuf's codec, which the backup schema links anyway, so the HTTP
// layer needs no cryptographic library for it.

#include <string>
#include <string_view>

#include "core/pkg/errors/error.h"

namespace zorian::protomodel {

std::string Base64Text(std::string_view bytes);

// Strict: the standard alphabet, padded to a multiple of four characters;
// anything else is "illegal base64 data at input byte N".
Result<std::string> FromBase64Text(std::string_view text);

}  // namespace zorian::protomodel
