/*
 * Takes dotted category keys apart by splitting at every dot and accepting exactly two parts;
 * other counts give "undefined". IsBaseCategory looks only at the ending, so "a.b.*" passes there
 * while the others reject it.
 */
#include "core/pkg/sharedtypes/device_category.h"

#include <vector>

namespace zorian {
namespace {

constexpr std::string_view kUndefined = "undefined";

// Empty parts are kept: "lights." gives "lights" and "", and an empty key gives one empty part.
// The views point into key and must not outlive it.
std::vector<std::string_view> splitAtDots(std::string_view key) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(key.substr(start));
      return parts;
    }
    parts.push_back(key.substr(start, dot - start));
    start = dot + 1;
  }
}

}  // namespace

DeviceCategory BaseCategory(std::string_view key) {
  auto parts = splitAtDots(key);
  if (parts.size() != 2) return std::string(kUndefined);
  return std::string(parts[0]) + ".*";
}

std::string BaseCategoryName(std::string_view key) {
  auto parts = splitAtDots(key);
  if (parts.size() != 2) return std::string(kUndefined);
  return std::string(parts[0]);
}

std::string SubcategoryName(std::string_view key) {
  auto parts = splitAtDots(key);
  if (parts.size() != 2) return std::string(kUndefined);
  return std::string(parts[1]);
}

bool IsBaseCategory(std::string_view key) {
  return key.size() >= 2 && key.substr(key.size() - 2) == ".*";
}

}  // namespace zorian
