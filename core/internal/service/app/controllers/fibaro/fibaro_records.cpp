/*
 * Turns the JSON text of a section or room list into records. The list decoders hand the text to
 * decodeList, which parses it and passes each item to the decoder of its record type. That decoder
 * starts from a record of defaults and fills it field by field through the ReadField overloads,
 * which leave the default in place when member finds no value. The first error is passed up
 * through TRY and ends the whole decoding, so a caller gets either the complete list or an error,
 * never a part of it.
 */
#include "core/internal/service/app/controllers/fibaro/fibaro_records.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/pkg/httpclient/json_keys.h"
#include "core/pkg/json/json_writer.h"

namespace zorian::service::fibaro {
namespace {

using nlohmann::ordered_json;

// Folds an absent key and a null into nullptr, so the readers need one check for both. The pointer
// refers into `object` and is valid only as long as that lives unchanged.
const ordered_json* member(const ordered_json& object, std::string_view key) {
  const ordered_json* v = httpclient::FindKey(object, key);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

Error wrongKind(std::string_view key, const ordered_json& v, std::string_view want) {
  return errorf("cannot decode {} {} into {}", v.type_name(), key, want);
}

// Reads a whole number in any of the three forms the JSON library stores: unsigned, signed or
// floating point. `out` is written only after the range check has passed, so a failed read leaves
// it untouched.
template <typename Int>
Status readInteger(const ordered_json& object, std::string_view key, Int& out) {
  const ordered_json* v = member(object, key);
  if (v == nullptr) return ok();
  if (v->is_number_integer()) {
    // The parser stores non-negative integers as unsigned. Read as int64_t, 18446744073709551615
    // would turn into -1 and pass the range check, so this form is compared as unsigned.
    if (v->is_number_unsigned()) {
      auto u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
        return failf("number {} of {} out of range", u, key);
      }
      out = static_cast<Int>(u);
      return ok();
    }
    auto i = v->get<int64_t>();
    if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max()) {
      return failf("number {} of {} out of range", i, key);
    }
    out = static_cast<Int>(i);
    return ok();
  }
  if (v->is_number_float()) {
    // Whole numbers written with a fraction or exponent (12.0, 1e3) are
    // still integers; anything else is not.
    // The bounds as doubles: min is a power of two, held exactly; max is
    // not, so the range ends below -min.
    double d = v->get<double>();
    const double low = static_cast<double>(std::numeric_limits<Int>::min());
    // For int32_t `low` is -2147483648.0, so 2147483647.0 passes and 2147483648.0 fails. The check
    // must come before the cast, as casting a double outside the target's range is undefined
    // behaviour.
    if (std::trunc(d) != d || d < low || d >= -low) {
      return failf("number {} of {} is not an integer in range", d, key);
    }
    out = static_cast<Int>(d);
    return ok();
  }
  return fail(wrongKind(key, *v, "an integer"));
}

}  // namespace

Result<ordered_json> ParseAnswer(std::string_view body) { return json::Parse(body); }

Status ExpectObject(const ordered_json& value, std::string_view what) {
  // Null passes, so a null item in a list becomes a record of defaults instead of failing the
  // list.
  if (value.is_object() || value.is_null()) return ok();
  return failf("cannot decode {} into {}", value.type_name(), what);
}

Status ReadField(const ordered_json& object, std::string_view key, std::string& out) {
  const ordered_json* v = member(object, key);
  if (v == nullptr) return ok();
  if (!v->is_string()) return fail(wrongKind(key, *v, "a text"));
  out = v->get<std::string>();
  return ok();
}

Status ReadField(const ordered_json& object, std::string_view key, int32_t& out) {
  return readInteger(object, key, out);
}

Status ReadField(const ordered_json& object, std::string_view key, int64_t& out) {
  return readInteger(object, key, out);
}

Status ReadField(const ordered_json& object, std::string_view key, double& out) {
  const ordered_json* v = member(object, key);
  if (v == nullptr) return ok();
  // Whole numbers are accepted too: 5 is read as 5.0.
  if (!v->is_number()) return fail(wrongKind(key, *v, "a number"));
  out = v->get<double>();
  return ok();
}

Status ReadField(const ordered_json& object, std::string_view key, bool& out) {
  const ordered_json* v = member(object, key);
  if (v == nullptr) return ok();
  if (!v->is_boolean()) return fail(wrongKind(key, *v, "a boolean"));
  out = v->get<bool>();
  return ok();
}

Status ReadField(const ordered_json& object, std::string_view key,
                 std::map<std::string, int32_t>& out) {
  const ordered_json* v = member(object, key);
  if (v == nullptr) return ok();
  if (!v->is_object()) return fail(wrongKind(key, *v, "a map"));
  // Entries are collected aside, so one bad entry leaves `out` as it was. On success the new map
  // replaces the old one; the two are not merged.
  std::map<std::string, int32_t> result;
  for (auto it = v->begin(); it != v->end(); ++it) {
    // Starts at zero for each entry, so {"t":null} stores 0 under "t" and not the value of the
    // entry before it.
    int32_t n = 0;
    // One entry read as a field of a one-member object, so that the rules
    // (null stays zero, fractions fail) are the same.
    ordered_json one = ordered_json::object();
    one[it.key()] = it.value();
    TRY(readInteger(one, it.key(), n));
    result[it.key()] = n;
  }
  out = std::move(result);
  return ok();
}

Result<FibaroSection> DecodeSection(const ordered_json& value) {
  // Must come first, because the field reads expect an object or null.
  TRY(ExpectObject(value, "a section"));
  FibaroSection s;
  TRY(ReadField(value, "id", s.ID));
  TRY(ReadField(value, "name", s.Name));
  TRY(ReadField(value, "sortOrder", s.SortOrder));
  return s;
}

Result<FibaroRoom> DecodeRoom(const ordered_json& value) {
  TRY(ExpectObject(value, "a room"));
  FibaroRoom r;
  TRY(ReadField(value, "id", r.ID));
  TRY(ReadField(value, "name", r.Name));
  TRY(ReadField(value, "sectionID", r.SectionID));
  TRY(ReadField(value, "icon", r.Icon));
  TRY(ReadField(value, "defaultSensors", r.DefaultSensors));
  TRY(ReadField(value, "defaultThermostat", r.DefaultThermostat));
  TRY(ReadField(value, "sortOrder", r.SortOrder));
  TRY(ReadField(value, "visible", r.Visible));
  TRY(ReadField(value, "isDefault", r.IsDefault));
  return r;
}

namespace {

// `what` is the plural that appears in the error text. Decode takes one item and returns a
// Result<T>.
template <typename T, typename Decode>
Result<std::vector<T>> decodeList(std::string_view body, std::string_view what, Decode decode) {
  ordered_json doc = TRY(ParseAnswer(body));
  std::vector<T> out;
  // A null answer is an empty list; any other value that is not an array fails below.
  if (doc.is_null()) return out;
  if (!doc.is_array()) return failf("cannot decode {} into a list of {}", doc.type_name(), what);
  out.reserve(doc.size());
  for (const auto& item : doc) out.push_back(TRY(decode(item)));
  return out;
}

}  // namespace

Result<std::vector<FibaroSection>> DecodeSections(std::string_view body) {
  return decodeList<FibaroSection>(body, "sections", DecodeSection);
}

Result<std::vector<FibaroRoom>> DecodeRooms(std::string_view body) {
  return decodeList<FibaroRoom>(body, "rooms", DecodeRoom);
}

}  // namespace zorian::service::fibaro
