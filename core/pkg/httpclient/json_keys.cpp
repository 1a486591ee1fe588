/*
 * Finds and renames JSON object keys without regard to case. The public overloads for json and
 * ordered_json only forward to two shared templates, so both types follow the same rules.
 */
#include "core/pkg/httpclient/json_keys.h"

#include "core/pkg/utils/strings.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace zorian::httpclient {
namespace {

using utils::EqualFold;

template <typename J>
const J* findKey(const J& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(std::string(key)); it != object.end()) return &*it;
  // Iteration order decides between variants: json walks its keys sorted, ordered_json in
  // insertion order.
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

template <typename J>
void canonicalize(J& value, std::initializer_list<std::string_view> keys) {
  if (value.is_array()) {
    for (auto& item : value) canonicalize(item, keys);
    return;
  }
  if (!value.is_object()) return;
  // Renames are collected first and applied after the loop, since erasing or inserting members
  // while iterating could invalidate the iterator.
  std::vector<std::pair<std::string, std::string>> renames;
  for (auto it = value.begin(); it != value.end(); ++it) {
    // Children are handled before their parent's keys move, so a renamed member carries its
    // finished value along.
    canonicalize(it.value(), keys);
    for (std::string_view key : keys) {
      if (it.key() != key && EqualFold(it.key(), key) && !value.contains(std::string(key))) {
        renames.emplace_back(it.key(), std::string(key));
        break;
      }
    }
  }
  for (auto& [from, to] : renames) {
    // Two spellings of one key: the first one met wins, as with FindKey.
    if (value.contains(to)) continue;
    // The value must be moved out before erase destroys the member that holds it.
    J moved = std::move(value[from]);
    value.erase(from);
    value[to] = std::move(moved);
  }
}

}  // namespace

const nlohmann::json* FindKey(const nlohmann::json& object, std::string_view key) {
  return findKey(object, key);
}
const nlohmann::ordered_json* FindKey(const nlohmann::ordered_json& object, std::string_view key) {
  return findKey(object, key);
}
void CanonicalizeKeys(nlohmann::json& value, std::initializer_list<std::string_view> keys) {
  canonicalize(value, keys);
}
void CanonicalizeKeys(nlohmann::ordered_json& value, std::initializer_list<std::string_view> keys) {
  canonicalize(value, keys);
}

}  // namespace zorian::httpclient
