#pragma once
// Variable: one value of an instance's variable, as the output-value pipeline
// produces it (numbers as 32-bit floats) and as the time-series store reads
// it back (numbers as 64-bit floats).

#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "core/pkg/errors/error.h"
#include "core/pkg/genericvalue/dynamic.h"
#include "core/pkg/genericvalue/generic_value.h"
#include "core/pkg/sharedtypes/time.h"

namespace zorian::model {

struct Variable {
  Dynamic Value;               // "value"
  GenericValueType ValueType;  // "valueType"
  std::string Name;            // "name"
  std::string Unit;            // "unit"
  Time Date;                   // "timestamp"

  // A number variable equals a number within 0.0001; a string variable the
  // same text. Numbers are only comparable while held as 32-bit floats.
  bool Equal(const Dynamic& other) const;
  // (value, true) for a "number" held as a 32-bit float; (0, false) otherwise.
  std::pair<float, bool> AsNumber() const;
  // (text, true) for a "string" held as text; ("", false) otherwise.
  std::pair<std::string, bool> AsString() const;

  bool operator==(const Variable&) const = default;
};

nlohmann::ordered_json ToJson(const Variable& value);
Status FromJson(const nlohmann::ordered_json& json, Variable& out);

}  // namespace zorian::model
