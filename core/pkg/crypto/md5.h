#pragma once
// MD5 digests. Not for security: only to tell whether two contents are the
// same (an icon file against the copy a controller holds).

#include <string>
#include <string_view>

#include "core/pkg/errors/error.h"

namespace zorian::crypto {

// The 16 raw bytes of the MD5 digest of `bytes`.
// Fails only when the library cannot compute it.
Result<std::string> MD5(std::string_view bytes);

}  // namespace zorian::crypto
