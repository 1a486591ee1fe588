#include "core/internal/storage/sql_text.h"

#include <algorithm>
#include <cctype>

namespace zorian::storage {

Status ValidateDatabaseName(std::string_view name) {
  if (name.empty() || name.size() > 64)
    return failf("invalid database name \"{}\": it must have 1 to 64 characters", name);
  bool allDigits = true;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '_' || c == '$'))
      return failf("invalid database name \"{}\": only letters, digits, '_' and '$' are allowed", name);
    if (!std::isdigit(u)) allDigits = false;
  }
  if (allDigits) return failf("invalid database name \"{}\": it must not be a number", name);
  return ok();
}

std::string QuoteIdentifier(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

std::string ContainsPattern(std::string_view value) {
  std::string out = "%";
  for (char c : value) {
    if (c == '!' || c == '%' || c == '_') out += '!';
    out += c;
  }
  out += '%';
  return out;
}

std::string Placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

}  // namespace zorian::storage
