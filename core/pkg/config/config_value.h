#pragma once
// Conversion of configuration values to the kinds of their keys. Environment
// variables and quoted YAML scalars are text; plain YAML scalars carry YAML's
// own typing (a plain 60.5 is a number, so it gives the integer 60, while the
// text "60.5" does not convert). A value that does not convert yields nothing
// and the caller uses 0 or false.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/pkg/config/config_tree.h"

namespace zorian::config {

// Decimal with an optional sign, or 0x/0o/0b with hexadecimal, octal or
// binary digits; a trailing decimal point followed only by zeros is allowed
// ("60.0"). Surrounding white space is ignored.
std::optional<int64_t> ParseIntegerText(std::string_view text);

// 1, t, T, TRUE, true, True and 0, f, F, FALSE, false, False.
std::optional<bool> ParseBoolText(std::string_view text);

std::optional<int64_t> NodeToInteger(const ConfigNode& node);
std::optional<bool> NodeToBool(const ConfigNode& node);
// Scalars only; a mapping or a list is not a text.
std::optional<std::string> NodeToText(const ConfigNode& node);

}  // namespace zorian::config
