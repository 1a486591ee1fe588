#pragma once
// DeviceCategory: a catalogue key "base.sub", or "base.*" for a base category.

#include <string>
#include <string_view>

namespace zorian {

using DeviceCategory = std::string;

// "base.*" for a key of exactly two dot-separated parts, else "undefined".
DeviceCategory BaseCategory(std::string_view key);
// The first part of a two-part key, else "undefined".
std::string BaseCategoryName(std::string_view key);
// The second part of a two-part key, else "undefined".
std::string SubcategoryName(std::string_view key);
// True for a key of at least two characters ending in ".*".
bool IsBaseCategory(std::string_view key);

}  // namespace zorian
