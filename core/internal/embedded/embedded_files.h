#pragma once
// The read-only files built into the core daemon, addressed by absolute
// paths such as "/devices/dali/light_dimmable.json": the built-in DALI
// templates under /devices/dali/ and the icons they show under /icons/
// (each named as in the icons directory).

#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/errors/error.h"

namespace zorian::embedded {

// The file's contents (static storage), or "open <path>: file does not exist".
Result<std::string_view> ReadFile(std::string_view path);
// Every embedded path, sorted.
std::vector<std::string> Paths();

}  // namespace zorian::embedded
