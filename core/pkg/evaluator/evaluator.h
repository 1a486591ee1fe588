#pragma once
// Transform expressions of device templates: small expressions that turn raw
// readings (Modbus registers, DALI levels, HTTP and TCP answers) into values
// and map slider positions to command parameters and back.
//
// Evaluation is pure and bounded (expression length, nesting depth, work), so
// any number of evaluations may run at once and a hostile expression ends in
// an error, never in a hang or a crash.

#include <map>
#include <string>
#include <string_view>

#include "core/pkg/errors/error.h"
#include "core/pkg/genericvalue/dynamic.h"
#include "core/pkg/genericvalue/generic_value.h"

namespace zorian {

// Evaluates a template expression over named parameters and types the
// result. Backslashes are doubled before parsing, so a pattern written
// between double quotes reaches the regular-expression engine unchanged.
Result<GenericValue> EvaluateValue(std::string_view expression,
                                   const std::map<std::string, Dynamic>& parameters);

// The base language (date() but none of the template functions), applied to
// the expression as written; gives the raw result. Used for state triggers.
Result<Dynamic> EvaluateExpression(std::string_view expression,
                                   const std::map<std::string, Dynamic>& parameters);

}  // namespace zorian
