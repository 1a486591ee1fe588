#pragma once
// GenericValue: the typed value in which output values, variable values,
// panel values and evaluation results travel; plus the small shared helpers
// around it (translations, query templates, CRC-16, numeric widening).

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/pkg/errors/error.h"
#include "core/pkg/genericvalue/dynamic.h"

namespace zorian {

// "bool", "number", "string", "[]number", "[]string" or "" (a list whose last
// element is neither a number nor a text, and the empty list).
using GenericValueType = std::string;

namespace generic_value_type {
inline const GenericValueType Bool = "bool";
inline const GenericValueType Number = "number";
inline const GenericValueType String = "string";
inline const GenericValueType NumberList = "[]number";
inline const GenericValueType StringList = "[]string";
inline const GenericValueType None = "";
}  // namespace generic_value_type

// (true, element tag) for "[]number"/"[]string"; (false, "") otherwise.
std::pair<bool, GenericValueType> IsSlice(const GenericValueType& type);

struct GenericValue {
  Dynamic Value;
  GenericValueType ValueType;

  // These look at the kind of Value, not at the tag.
  std::pair<bool, bool> AsBool() const;
  std::pair<double, bool> AsNumber() const;
  std::pair<std::string, bool> AsString() const;
  const GenericValueType& GetType() const { return ValueType; }
  // "number(3.5)"
  std::string String() const;

  bool operator==(const GenericValue&) const = default;
};

GenericValue NewGenericValue(const Dynamic& value);

// Language code to text.
using LocalizedText = std::map<std::string, std::string>;
// The requested language, else "en", else any entry, else "-".
std::string GetTranslation(const LocalizedText& text, const std::string& language);

// The message of a raw-TCP query: literal elements and "${N}" tokens.
using QueryRawMessage = std::vector<std::string>;
Result<std::string> Build(const QueryRawMessage& message, const std::vector<Dynamic>& parameters);

// The body of an HTTP query: sent as it stands.
struct QueryHttpBody {
  std::string text;
  bool operator==(const QueryHttpBody&) const = default;
};
using HTTPParameters = std::map<std::string, Dynamic>;
Result<std::string> Build(const QueryHttpBody& body, const HTTPParameters& parameters);

// Query parameters of an HTTP query: literal values or "${name}" tokens.
using SearchParams = std::map<std::string, std::string>;
Result<SearchParams> Build(const SearchParams& params, const HTTPParameters& parameters);

using HeadersMap = std::map<std::string, std::string>;
using ErrorCodes = std::map<std::string, std::string>;

// One bus-traffic log line.
struct HardwareLog {
  std::string Transceiver;
  std::string Protocol;
  std::string Direction;
  std::string Bus;
  std::string Data;
};

// CRC of the secure element's packets: bit by bit, LSB first, no reflection
// of the result, no final XOR. Low byte first.
std::array<uint8_t, 2> CRC16(const uint8_t* data, size_t size, uint16_t polynomial);
inline std::array<uint8_t, 2> CRC16(const std::vector<uint8_t>& data, uint16_t polynomial) {
  return CRC16(data.data(), data.size(), polynomial);
}

// Widens any numeric kind to a double; NaN for every other kind (texts are
// never parsed).
double ToFloat64(const Dynamic& value);

}  // namespace zorian
