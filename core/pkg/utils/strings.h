#pragma once
// Small text helpers shared by every daemon. They work on ASCII only: bytes
// outside it pass through unchanged, so UTF-8 text is never folded or cut
// half-way, and the result never depends on the process's locale.

#include <string>
#include <string_view>

namespace zorian::utils {

// What Trim removes unless told otherwise.
inline constexpr std::string_view kAsciiSpace = " \t\n\r\v\f";
// HTTP's optional white space around header values and parameters.
inline constexpr std::string_view kHttpSpace = " \t";

// `s` without the leading and trailing bytes that are in `set`.
constexpr std::string_view Trim(std::string_view s, std::string_view set = kAsciiSpace) {
  size_t first = s.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(set) - first + 1);
}

constexpr char LowerChar(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char UpperChar(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerChar(c);
  return out;
}

inline std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpperChar(c);
  return out;
}

// ASCII case-insensitive equality: header names, JSON keys of peers that vary
// their case, the evaluator's keyword matching.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerChar(a[i]) != LowerChar(b[i])) return false;
  }
  return true;
}

}  // namespace zorian::utils
