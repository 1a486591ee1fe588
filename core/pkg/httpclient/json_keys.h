#pragma once
// Peers such as controllers and the cloud answer with keys whose case varies
// ("Name", "name", "NAME"). These helpers find a member the way a lenient
// decoder does: the exact key first, otherwise the first key equal to it
// without regard to ASCII case.

#include <initializer_list>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zorian::httpclient {

// The member of `object` named `key`; nullptr when `object` is not an object
// or has no such member.
const nlohmann::json* FindKey(const nlohmann::json& object, std::string_view key);
const nlohmann::ordered_json* FindKey(const nlohmann::ordered_json& object, std::string_view key);

// Renames, at every depth, object members whose key matches one of
// `canonicalKeys` without regard to case to that canonical spelling, so that
// an exact-key decoder can read the result. An exact match is never replaced
// by a case-insensitive one.
void CanonicalizeKeys(nlohmann::json& value, std::initializer_list<std::string_view> canonicalKeys);
void CanonicalizeKeys(nlohmann::ordered_json& value,
                      std::initializer_list<std::string_view> canonicalKeys);

}  // namespace zorian::httpclient
