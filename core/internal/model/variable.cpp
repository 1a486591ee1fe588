/*
 * Compares a variable with a dynamic value, reads it as a typed number or text, and maps it to
 * JSON. The type tag and the type actually held must agree: a mismatch gives false or an empty
 * result, never a conversion. One field list drives both encoding and decoding.
 */
#include "core/internal/model/variable.h"

#include <cmath>
#include <concepts>

#include "core/pkg/sharedtypes/json_codec.h"

namespace zorian::model {

namespace {
constexpr double kTolerance = 0.0001;
}

bool Variable::Equal(const Dynamic& other) const {
  if (ValueType == generic_value_type::Number) {
    const float* mine = Value.getIf<float>();
    if (mine == nullptr) return false;
    if (const float* f = other.getIf<float>()) {
      // The difference of two 32-bit floats is taken in their own width.
      float diff = std::fabs(*f - *mine);
      return static_cast<double>(diff) <= kTolerance;
    }
    // An int32 is widened to double before subtracting, so large integers are not rounded to float
    // first. Integer kinds other than int32 reach the false below.
    if (const int32_t* i = other.getIf<int32_t>()) {
      return std::fabs(static_cast<double>(*i) - static_cast<double>(*mine)) <= kTolerance;
    }
    if (const double* d = other.getIf<double>()) {
      return std::fabs(*d - static_cast<double>(*mine)) <= kTolerance;
    }
    return false;
  }
  if (ValueType == generic_value_type::String) {
    const std::string* mine = Value.getIf<std::string>();
    const std::string* theirs = other.getIf<std::string>();
    return mine != nullptr && theirs != nullptr && *mine == *theirs;
  }
  return false;
}

std::pair<float, bool> Variable::AsNumber() const {
  if (ValueType == generic_value_type::Number) {
    if (const float* f = Value.getIf<float>()) return {*f, true};
  }
  return {0.0f, false};
}

std::pair<std::string, bool> Variable::AsString() const {
  if (ValueType == generic_value_type::String) {
    if (const std::string* s = Value.getIf<std::string>()) return {*s, true};
  }
  return {"", false};
}

// R may be Variable or const Variable, so the same list can read a record or fill one. The order
// of the calls is the order of the JSON keys.
template <typename V, typename R>
requires std::same_as<std::remove_const_t<R>, Variable>
static void Visit(V& v, R& r) {
  v("value", r.Value);
  v("valueType", r.ValueType);
  v("name", r.Name);
  v("unit", r.Unit);
  v("timestamp", r.Date);
}

nlohmann::ordered_json ToJson(const Variable& value) { return jsoncodec::Encode(value); }

Status FromJson(const nlohmann::ordered_json& json, Variable& out) {
  return jsoncodec::DecodeDocument(json, out, "Variable");
}

}  // namespace zorian::model
