#pragma once
// Small text helpers shared by every daemon.

#include <string_view>

namespace zorian::utils {

// ASCII case-insensitive equality: header names, JSON keys of peers that vary
// their case, the evaluator's keyword matching. Bytes outside A-Z compare as
// they are, so UTF-8 text is never folded half-way.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace zorian::utils
