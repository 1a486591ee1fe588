#pragma once
// Parser of the expression language and of JSONPath texts.

#include <memory>
#include <string_view>

#include "core/pkg/evaluator/ast.h"

namespace zorian::evaluator {

// Parses a whole expression. Calls resolve against `functions`; a name that
// is not there cannot be called.
Result<NodePtr> ParseExpression(std::string_view text, const FunctionTable& functions);

// Parses a JSONPath ($ ...). Filters use `filterFunctions`.
Result<std::shared_ptr<const JsonPath>> ParseJsonPath(std::string_view text,
                                                      const FunctionTable& filterFunctions);

}  // namespace zorian::evaluator
