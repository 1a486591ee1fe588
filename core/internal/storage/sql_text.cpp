/*
 * Checks and builds the parts of a statement that are spliced in as text. Names and LIKE patterns
 * share one helper that wraps a value and doubles a single chosen character.
 */
#include "core/internal/storage/sql_text.h"

#include <algorithm>
#include <cctype>

namespace zorian::storage {

Status ValidateDatabaseName(std::string_view name) {
  if (name.empty() || name.size() > 64)
    return failf("invalid database name \"{}\": it must have 1 to 64 characters", name);
  // Cleared by the first character that is not a digit, so "_1" passes and "123" is refused.
  bool allDigits = true;
  for (char c : name) {
    // A plain char may be negative, which std::isalnum does not accept.
    const auto u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '_' || c == '$'))
      return failf("invalid database name \"{}\": only letters, digits, '_' and '$' are allowed",
                   name);
    if (!std::isdigit(u)) allDigits = false;
  }
  if (allDigits) return failf("invalid database name \"{}\": it must not be a number", name);
  return ok();
}

namespace {

// `value` between two `edge` characters, with every `doubled` character
// written twice.
std::string enclose(std::string_view value, char edge, char doubled) {
  std::string out(1, edge);
  for (char c : value) {
    if (c == doubled) out += c;
    out += c;
  }
  out += edge;
  return out;
}

}  // namespace

std::string QuoteIdentifier(std::string_view name) { return enclose(name, '`', '`'); }

// The escape character written twice matches itself.
std::string ContainsPattern(std::string_view value) { return enclose(value, '%', '!'); }

// The first mark has no comma before it; n = 0 gives an empty string.
std::string Placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

}  // namespace zorian::storage
