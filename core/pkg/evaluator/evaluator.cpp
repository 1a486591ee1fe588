/*
 * Both entry points parse an expression into a tree and evaluate it through run, each with its own
 * function table; EvaluateValue adds a length check, doubled backslashes and a typed result.
 */
#include "core/pkg/evaluator/evaluator.h"

#include "core/pkg/evaluator/functions.h"
#include "core/pkg/evaluator/interpreter.h"
#include "core/pkg/evaluator/parser.h"

namespace zorian {
namespace {

Result<Dynamic> run(std::string_view expression, const std::map<std::string, Dynamic>& parameters,
                    const evaluator::FunctionTable& functions) {
  auto tree = TRY(evaluator::ParseExpression(expression, functions));
  // A new budget for each call, so one evaluation cannot use up the allowance of another.
  evaluator::Budget budget;
  evaluator::EvalContext context{parameters, budget};
  return evaluator::Evaluate(*tree, context);
}

}  // namespace

Result<GenericValue> EvaluateValue(std::string_view expression,
                                   const std::map<std::string, Dynamic>& parameters) {
  // Measures the text before doubling, so the parser may receive up to twice this many bytes.
  if (expression.size() > evaluator::kMaxExpressionBytes) {
    return failf("expression too long: {} bytes, at most {}", expression.size(),
                 evaluator::kMaxExpressionBytes);
  }
  std::string doubled;
  doubled.reserve(expression.size());
  for (char c : expression) {
    doubled += c;
    if (c == '\\') doubled += '\\';
  }
  Dynamic result = TRY(run(doubled, parameters, evaluator::TransformFunctions()));
  return NewGenericValue(result);
}

Result<Dynamic> EvaluateExpression(std::string_view expression,
                                   const std::map<std::string, Dynamic>& parameters) {
  return run(expression, parameters, evaluator::BaseFunctions());
}

}  // namespace zorian
