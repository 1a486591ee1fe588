/*
 * Answers lookups by exact path, and lists the paths, from one map that both functions share.
 */
#include "core/internal/embedded/embedded_files.h"

#include <map>

namespace zorian::embedded {
namespace detail {
const std::map<std::string, std::string_view>& Files();
}  // namespace detail

Result<std::string_view> ReadFile(std::string_view path) {
  const auto& files = detail::Files();
  auto it = files.find(std::string(path));
  if (it == files.end()) return failf("open {}: file does not exist", path);
  return it->second;
}

std::vector<std::string> Paths() {
  std::vector<std::string> out;
  // A std::map is walked in key order, which makes the list sorted.
  for (const auto& [path, data] : detail::Files()) out.push_back(path);
  return out;
}

}  // namespace zorian::embedded
