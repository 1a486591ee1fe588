/*
 * Reduces Dynamic values to a few tagged kinds and expands "${...}" templates. NewGenericValue
 * turns several number kinds into doubles and the kinds it has no case for into text, and each
 * accessor then tests for a single C++ type. The raw-message and search-parameter Build overloads
 * share the isToken test and the closing-brace check, then differ: one finds its parameter by
 * index, the other by name. No state is kept between calls, and bad templates come back as a
 * failed Result.
 */
#include "core/pkg/genericvalue/generic_value.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/pkg/errors/shared_errors.h"
#include "core/pkg/logger/logger.h"

namespace zorian {
namespace {

// Looks at the prefix alone, so "a${0}" is literal text. A bare "${" counts as a token and is
// turned away later by the callers' closing-brace check.
bool isToken(const std::string& s) { return s.size() >= 2 && s.compare(0, 2, "${") == 0; }

// Reads the decimal integer inside "${N}" the way a strict number reader does:
// optional sign, digits only, no blanks, in range.
Result<long long> parseTokenIndex(const std::string& inner) {
  long long n = 0;
  const char* first = inner.data();
  const char* last = inner.data() + inner.size();
  // from_chars accepts a minus sign but no plus, so a leading plus is stepped over by hand.
  if (first != last && *first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, n);
  // Syntax is judged before range. On overflow from_chars still moves ptr past the digits, so
  // "99999999999999999999x" is reported as invalid syntax, and without the x as out of range.
  if (inner.empty() || ec == std::errc::invalid_argument || ptr != last || first == last) {
    return failf("strconv.Atoi: parsing \"{}\": invalid syntax", inner);
  }
  if (ec == std::errc::result_out_of_range) {
    return failf("strconv.Atoi: parsing \"{}\": value out of range", inner);
  }
  return n;
}

}  // namespace

std::pair<bool, GenericValueType> IsSlice(const GenericValueType& type) {
  if (type.size() >= 2 && type.compare(0, 2, "[]") == 0) return {true, type.substr(2)};
  return {false, ""};
}

// The second member says whether the kind matched, which tells a stored false, {false, true}, from
// a value that is no bool, {false, false}.
std::pair<bool, bool> GenericValue::AsBool() const {
  if (const bool* b = Value.getIf<bool>()) return {*b, true};
  return {false, false};
}

std::pair<double, bool> GenericValue::AsNumber() const {
  if (const double* d = Value.getIf<double>()) return {*d, true};
  return {0, false};
}

std::pair<std::string, bool> GenericValue::AsString() const {
  if (const std::string* s = Value.getIf<std::string>()) return {*s, true};
  return {"", false};
}

std::string GenericValue::String() const { return ValueType + "(" + FormatV(Value) + ")"; }

GenericValue NewGenericValue(const Dynamic& value) {
  using K = Dynamic::Kind;
  switch (value.kind()) {
    case K::Bool: return {value, generic_value_type::Bool};
    case K::Float64: return {value, generic_value_type::Number};
    case K::Float32:
      return {Dynamic(static_cast<double>(value.get<float>())), generic_value_type::Number};
    case K::Uint8:
      return {Dynamic(static_cast<double>(value.get<uint8_t>())), generic_value_type::Number};
    case K::Uint16:
      return {Dynamic(static_cast<double>(value.get<uint16_t>())), generic_value_type::Number};
    case K::Int:
      return {Dynamic(static_cast<double>(value.get<Dynamic::Int>().value)),
              generic_value_type::Number};
    case K::String: return {value, generic_value_type::String};
    case K::List: {
      const auto& items = value.get<Dynamic::List>();
      Dynamic::List converted;
      converted.reserve(items.size());
      GenericValueType lastType;
      for (const auto& item : items) {
        // The recursion converts elements at every depth, so a uint16 inside a nested list becomes
        // a double too. The element's own tag is kept only in lastType.
        GenericValue g = NewGenericValue(item);
        lastType = g.ValueType;
        converted.push_back(std::move(g.Value));
      }
      // None remains for an empty list, where lastType is still empty, and when the last element
      // is a bool or another list.
      GenericValueType tag = generic_value_type::None;
      // A list is typed by its last element alone.
      if (lastType == generic_value_type::Number) tag = generic_value_type::NumberList;
      if (lastType == generic_value_type::String) tag = generic_value_type::StringList;
      return {Dynamic(std::move(converted)), tag};
    }
    // Kinds without a case, such as null, Int32, Int64 and maps, are stored as their FormatV text:
    // Int64 7 becomes "7" tagged "string".
    default: return {Dynamic(FormatV(value)), generic_value_type::String};
  }
}

std::string GetTranslation(const LocalizedText& text, const std::string& language) {
  if (auto it = text.find(language); it != text.end()) return it->second;
  if (auto it = text.find("en"); it != text.end()) return it->second;
  // The map is sorted, so this picks the smallest language code: with "de" and "sl" present and
  // "fr" asked for, "de" is used.
  if (!text.empty()) return text.begin()->second;
  return "-";
}

Result<std::string> Build(const QueryRawMessage& message, const std::vector<Dynamic>& parameters) {
  std::string out;
  for (const auto& element : message) {
    if (!isToken(element)) {
      out += element;
      continue;
    }
    // Must come before the substr: for a bare "${" the length size() - 3 would wrap around. For
    // "${0}" it takes one character from position 2.
    if (element.back() != '}') return fail(ErrInvalidQueryFormatString);
    std::string inner = element.substr(2, element.size() - 3);
    log::Debugf("token: {}", inner);
    long long index = TRY(parseTokenIndex(inner));
    // The cast keeps the comparison signed. An index equal to the number of parameters is already
    // out of range.
    if (index < 0 || index >= static_cast<long long>(parameters.size()))
      return fail(ErrInvalidToken);
    out += FormatV(parameters[static_cast<size_t>(index)]);
  }
  return out;
}

Result<std::string> Build(const QueryHttpBody& body, const HTTPParameters&) { return body.text; }

Result<SearchParams> Build(const SearchParams& params, const HTTPParameters& parameters) {
  if (log::Enabled(log::Level::Debug)) {
    Dynamic::Map shown;
    for (const auto& [k, v] : params) shown.emplace(k, Dynamic(v));
    log::Debugf("this {} params {}", FormatV(Dynamic(shown)),
                FormatV(Dynamic(Dynamic::Map(parameters.begin(), parameters.end()))));
  }
  SearchParams result;
  for (const auto& [key, value] : params) {
    // Only keys whose value is a token reach the result; a caller that needs the literal entries
    // has to take them from params.
    if (!isToken(value)) continue;
    if (value.back() != '}') return fail(ErrInvalidQueryFormatString);
    std::string name = value.substr(2, value.size() - 3);
    auto found = parameters.find(name);
    if (found == parameters.end()) return failf("token {} does not match any param", name);
    const Dynamic& v = found->second;
    log::Debugf("value: {} type: {}", FormatV(v), KindName(v));
    std::string text;
    // Floats and doubles get six fixed decimals, so 2.5 becomes "2.500000". Other kinds keep their
    // FormatV text, so Int 3 stays "3".
    if (const double* d = v.getIf<double>()) {
      text = FormatFixed6(*d);
    } else if (const float* f = v.getIf<float>()) {
      text = FormatFixed6(*f);
    } else {
      text = FormatV(v);
    }
    result[key] = std::move(text);
  }
  if (log::Enabled(log::Level::Debug)) {
    Dynamic::Map shown;
    for (const auto& [k, v] : result) shown.emplace(k, Dynamic(v));
    log::Debugf("built search params: {}", FormatV(Dynamic(shown)));
  }
  return result;
}

std::array<uint8_t, 2> CRC16(const uint8_t* data, size_t size, uint16_t polynomial) {
  uint16_t crc = 0;
  for (size_t i = 0; i < size; ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      bool dataBit = (data[i] >> bit) & 1;
      // The top bit has to be read before the shift drops it. When it differs from the data bit,
      // the polynomial is XORed in. With size 0 the register stays 0 and data is not read.
      bool crcBit = (crc >> 15) & 1;
      crc = static_cast<uint16_t>(crc << 1);
      if (dataBit != crcBit) crc ^= polynomial;
    }
  }
  return {static_cast<uint8_t>(crc & 0xff), static_cast<uint8_t>(crc >> 8)};
}

double ToFloat64(const Dynamic& value) {
  using K = Dynamic::Kind;
  switch (value.kind()) {
    case K::Float64: return value.get<double>();
    case K::Float32: return value.get<float>();
    case K::Uint8: return static_cast<double>(static_cast<int64_t>(value.get<uint8_t>()));
    case K::Uint16: return static_cast<double>(static_cast<int64_t>(value.get<uint16_t>()));
    case K::Uint32: return static_cast<double>(static_cast<int64_t>(value.get<uint32_t>()));
    case K::Uint64: return static_cast<double>(static_cast<int64_t>(value.get<uint64_t>()));
    case K::Int8: return value.get<int8_t>();
    case K::Int16: return value.get<int16_t>();
    case K::Int32: return value.get<int32_t>();
    case K::Int64: return static_cast<double>(value.get<int64_t>());
    case K::Int: return static_cast<double>(value.get<Dynamic::Int>().value);
    // NaN compares unequal even to itself, so callers have to detect this result with std::isnan.
    default: return std::numeric_limits<double>::quiet_NaN();
  }
}

}  // namespace zorian
