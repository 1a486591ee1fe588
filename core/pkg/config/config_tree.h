#pragma once
// The content of a configuration file as the loader needs it: mappings with
// lower-cased member names (keys match without regard to case), scalars
// with their text and whether YAML's own typing applies (plain, untagged),
// and lists kept only as a kind. Null members are dropped, so a key set to
// null counts as absent everywhere.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/errors/error.h"

namespace zorian::config {

struct ConfigNode {
  enum class Kind { Scalar, Mapping, Sequence };
  Kind kind = Kind::Mapping;
  std::string text;
  bool plain = false;
  std::map<std::string, ConfigNode> members;
};

// Parses a document whose top level is a mapping (an empty document is an
// empty mapping). Anything else, or YAML that does not parse, is an error
// that names `source`.
Result<ConfigNode> ParseConfigYaml(std::string_view content, std::string_view source);

// Puts `over` on top of `base`: a member present in both takes `over`'s
// value, except that two mappings are merged member by member.
void MergeConfig(ConfigNode& base, const ConfigNode& over);

// The node at a path of lower-case member names, or null.
const ConfigNode* FindConfigNode(const ConfigNode& root, const std::vector<std::string>& path);

}  // namespace zorian::config
