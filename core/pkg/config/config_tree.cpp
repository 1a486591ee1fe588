/*
 * Turns YAML text into a tree of ConfigNode values, lays one such tree over another and looks up
 * nodes by path. Convert copies the parsed document and lowers the case of mapping keys, while
 * MergeConfig and FindConfigNode compare names exactly, so paths must be given in lower case.
 */
#include "core/pkg/config/config_tree.h"

#include <yaml-cpp/yaml.h>

#include <exception>

#include "core/pkg/utils/strings.h"

namespace zorian::config {
namespace {

// Aliases let a small document describe an exponentially large tree; the
// loader's settings are a few dozen scalars, so a generous budget is safe.
struct Budget {
  // Shared by reference through the whole recursion, so it limits the tree in total, while the
  // depth limits each branch.
  int nodesLeft = 10000;
};
constexpr int kMaxDepth = 32;

struct TooLarge {};

// A null node yields false: the member is left out.
bool Convert(const YAML::Node& node, ConfigNode& out, Budget& budget, int depth) {
  // Counted before the type is known, so nulls cost a node too. The root has depth 0: depth 32
  // passes, 33 throws.
  if (--budget.nodesLeft < 0 || depth > kMaxDepth) throw TooLarge{};
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null: return false;
    case YAML::NodeType::Scalar:
      out.kind = ConfigNode::Kind::Scalar;
      out.text = node.Scalar();
      // yaml-cpp tags plain scalars "?" and quoted ones "!".
      out.plain = node.Tag() == "?";
      return true;
    // Only the kind is kept; the elements are neither copied nor counted.
    case YAML::NodeType::Sequence: out.kind = ConfigNode::Kind::Sequence; return true;
    case YAML::NodeType::Map:
      out.kind = ConfigNode::Kind::Mapping;
      for (const auto& member : node) {
        if (!member.first.IsScalar()) continue;
        ConfigNode value;
        if (!Convert(member.second, value, budget, depth + 1)) continue;
        // Later members win over earlier ones that differ only in case.
        out.members[utils::Lower(member.first.Scalar())] = std::move(value);
      }
      return true;
  }
  return false;
}

}  // namespace

Result<ConfigNode> ParseConfigYaml(std::string_view content, std::string_view source) {
  YAML::Node document;
  try {
    document = YAML::Load(std::string(content));
  } catch (const YAML::Exception& e) {
    return failf("while parsing config {}: {}", source, e.what());
  } catch (const std::exception& e) {
    return failf("while parsing config {}: {}", source, e.what());
  }
  ConfigNode root;
  // An empty document is no error and yields a default node.
  if (document.IsNull() || !document.IsDefined()) return root;
  if (!document.IsMap()) {
    return failf("while parsing config {}: the top level is not a mapping", source);
  }
  Budget budget;
  try {
    Convert(document, root, budget, 0);
  } catch (const TooLarge&) {
    return failf("while parsing config {}: too large or too deeply nested", source);
  } catch (const std::exception& e) {
    return failf("while parsing config {}: {}", source, e.what());
  }
  return root;
}

// Mappings merge member by member; anything else is replaced whole. {a: {x: 1, y: 2}} under {a:
// {y: 3}} gives {a: {x: 1, y: 3}}. A null cannot erase a base value, because Convert leaves it
// out.
void MergeConfig(ConfigNode& base, const ConfigNode& over) {
  for (const auto& [name, value] : over.members) {
    auto it = base.members.find(name);
    if (it != base.members.end() && it->second.kind == ConfigNode::Kind::Mapping &&
        value.kind == ConfigNode::Kind::Mapping) {
      MergeConfig(it->second, value);
    } else {
      base.members[name] = value;
    }
  }
}

// The result points into root, so it is valid only while that tree lives unchanged. An empty path
// returns root itself.
const ConfigNode* FindConfigNode(const ConfigNode& root, const std::vector<std::string>& path) {
  const ConfigNode* node = &root;
  for (const auto& name : path) {
    if (node->kind != ConfigNode::Kind::Mapping) return nullptr;
    auto it = node->members.find(name);
    if (it == node->members.end()) return nullptr;
    node = &it->second;
  }
  return node;
}

}  // namespace zorian::config
