/*
 * Looks up built-in files by exact path in one shared map; a missing path fails ReadFile.
 */
#include "display/assets/panel_assets.h"

#include <map>
#include <string>

namespace zorian::display::assets {
namespace detail {
// std::less<> lets find and contains take a string_view without building a std::string.
const std::map<std::string, std::string_view, std::less<>>& Files();
}  // namespace detail

Result<std::string_view> ReadFile(std::string_view path) {
  const auto& files = detail::Files();
  auto it = files.find(path);
  if (it == files.end()) return failf("open {}: file does not exist", path);
  return it->second;
}

bool Exists(std::string_view path) { return detail::Files().contains(path); }

}  // namespace zorian::display::assets
