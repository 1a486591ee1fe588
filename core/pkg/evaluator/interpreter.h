#pragma once
// Evaluation of a parsed expression or JSONPath.

#include "core/pkg/evaluator/ast.h"
#include "core/pkg/evaluator/limits.h"

namespace zorian::evaluator {

struct EvalContext {
  const Dynamic::Map& parameters;
  Budget& budget;
  // The values of @ and $ inside a JSONPath filter.
  const Dynamic* current = nullptr;
  const Dynamic* root = nullptr;
};

Result<Dynamic> Evaluate(const Node& node, EvalContext& context);

// The value the path selects in `document`; a list when the path can select
// several values.
Result<Dynamic> SelectJsonPath(const JsonPath& path, const Dynamic& document, Budget& budget);

// Decodes a JSON text the way the platform's JSON reader does for untyped
// values: numbers become 64-bit floats, objects maps, arrays lists.
Result<Dynamic> DecodeJson(std::string_view text);

}  // namespace zorian::evaluator
