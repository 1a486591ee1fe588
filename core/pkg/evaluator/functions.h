#pragma once
// The language's function tables: the base language (date only) used for
// state triggers, and the transform language with the program's eight
// functions. Both are built once, on first use, and only read afterwards.

#include "core/pkg/evaluator/ast.h"

namespace zorian::evaluator {

const FunctionTable& BaseFunctions();
const FunctionTable& TransformFunctions();

}  // namespace zorian::evaluator
