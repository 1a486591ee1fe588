#pragma once
// Small pieces of statement text built from values: a checked database name
// and LIKE patterns. Everything else outside-supplied is a bound parameter.

#include <string>
#include <string_view>

#include "core/pkg/errors/error.h"

namespace zorian::storage {

// A configured database name may only hold letters, digits, '_' and '$'
// (at most 64 characters, not all digits); anything else is refused before
// it could reach a statement.
Status ValidateDatabaseName(std::string_view name);
// `name` in backquotes; the name must have passed ValidateDatabaseName.
std::string QuoteIdentifier(std::string_view name);

// "%value%" for LIKE ... ESCAPE '!' (kLikeEscape): "%" and "_" in the
// user's text stay wildcards, '!' is escaped by itself, and every other
// character, backslash and quotes included, matches itself.
inline constexpr std::string_view kLikeEscape = "ESCAPE '!'";
std::string ContainsPattern(std::string_view value);

// "?, ?, ?" for an IN list of n bound values (n >= 1).
std::string Placeholders(size_t n);

}  // namespace zorian::storage
