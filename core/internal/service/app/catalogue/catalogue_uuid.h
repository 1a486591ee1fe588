#pragma once
// UUIDs of catalogue records: new ones are random (version 4) in the
// 36-character lower-case text form; outside ones are checked before they
// may name a file.

#include <functional>
#include <string>
#include <string_view>

#include "core/pkg/errors/error.h"

namespace zorian::service::catalogue {

// Draws a new UUID; the services take one so tests can make drawing fail.
using UuidSource = std::function<Result<std::string>()>;

// A random (version 4) UUID from libuuid.
Result<std::string> NewRandomUUID();

// True for 8-4-4-4-12 hexadecimal digits (either case) joined by dashes:
// nothing else, so the text is safe as part of a file name.
bool IsCanonicalUUID(std::string_view text);

// The UUID with its dashes removed.
std::string UUIDWithoutDashes(std::string_view uuid);

}  // namespace zorian::service::catalogue
