#pragma once
// Syntax tree of an expression and of a JSONPath. Every node knows the height
// of its subtree, so the parser can refuse trees whose evaluation (or
// destruction) would recurse too deeply.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/pkg/errors/error.h"
#include "core/pkg/evaluator/limits.h"
#include "core/pkg/evaluator/value.h"
#include "core/pkg/genericvalue/dynamic.h"

namespace zorian::evaluator {

// A named function. It gets the evaluation's budget so that its own work
// (JSON documents, regular expressions) counts against the same limits.
using Function = std::function<Result<Dynamic>(const std::vector<Dynamic>& args, Budget& budget)>;
using FunctionTable = std::map<std::string, Function, std::less<>>;

struct Node;
using NodePtr = std::unique_ptr<Node>;
struct JsonPath;

enum class NodeKind {
  Constant,     // value
  Parameter,    // name, children: selector keys (.name, [expr])
  Call,         // name, function, children: arguments
  ListLiteral,  // children: elements
  MapLiteral,   // children: key, value, key, value, ...
  Unary,        // unary, children: operand
  Binary,       // binary, children: left, right
  Conditional,  // children: condition, then, optional else
  Path,         // path (only inside JSONPath filters: @... and $...)
};

enum class UnaryOp { Negate, Not, BitNot };

struct Node {
  NodeKind kind = NodeKind::Constant;
  int height = 1;
  Dynamic value;
  std::string name;
  const Function* function = nullptr;
  UnaryOp unary = UnaryOp::Negate;
  BinaryOp binary = BinaryOp::Add;
  std::vector<NodePtr> children;
  std::shared_ptr<const JsonPath> path;
};

// One item of a bracket: ["name"], [3], [1:5:2].
struct PathItem {
  enum class Type { Name, Index, Slice } type = Type::Name;
  std::string name;
  int64_t index = 0;
  std::optional<int64_t> start, end, step;
};

struct PathSegment {
  enum class Type { Items, Wildcard, Filter } type = Type::Items;
  bool recursive = false;  // preceded by ".."
  std::vector<PathItem> items;
  NodePtr filter;
};

struct JsonPath {
  bool fromRoot = true;  // $ (else @, the filter's current value)
  std::vector<PathSegment> segments;
  // True when the path can select several values; its result is then a list.
  bool multiple = false;
  int height = 0;  // of the tallest filter
};

}  // namespace zorian::evaluator
