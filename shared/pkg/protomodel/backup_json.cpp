/*
 * Turns a protobuf message into JSON by walking its descriptor, so new schema fields appear
 * without a change here. messageJson visits the fields in order and leaves maps, one-of groups and
 * the zero-value test to helpers; valueJson converts one value and calls messageJson again for a
 * nested message. The tree is an ordered_json, which keeps insertion order, and MessageJsonText
 * hands it to the writer.
 */
#include "shared/pkg/protomodel/backup_json.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/pkg/json/json_writer.h"
#include "shared/pkg/protomodel/backup_text.h"

namespace zorian::protomodel {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::OneofDescriptor;
using google::protobuf::Reflection;
using nlohmann::ordered_json;

bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

ordered_json messageJson(const Message& message);

// One value of a singular field, or element `index` of a repeated one.
ordered_json valueJson(const Message& message, const FieldDescriptor* field, int index) {
  const Reflection* r = message.GetReflection();
  // Callers pass -1 for a singular field. Reflection has separate getters for the two kinds, and
  // using the wrong one for a field aborts the program.
  const bool repeated = index >= 0;
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return repeated ? r->GetRepeatedInt32(message, field, index) : r->GetInt32(message, field);
    case FieldDescriptor::CPPTYPE_INT64:
      return repeated ? r->GetRepeatedInt64(message, field, index) : r->GetInt64(message, field);
    case FieldDescriptor::CPPTYPE_UINT32:
      return repeated ? r->GetRepeatedUInt32(message, field, index) : r->GetUInt32(message, field);
    case FieldDescriptor::CPPTYPE_UINT64:
      return repeated ? r->GetRepeatedUInt64(message, field, index) : r->GetUInt64(message, field);
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return repeated ? r->GetRepeatedDouble(message, field, index) : r->GetDouble(message, field);
    case FieldDescriptor::CPPTYPE_FLOAT:
      return repeated ? r->GetRepeatedFloat(message, field, index) : r->GetFloat(message, field);
    case FieldDescriptor::CPPTYPE_BOOL:
      return repeated ? r->GetRepeatedBool(message, field, index) : r->GetBool(message, field);
    case FieldDescriptor::CPPTYPE_ENUM:
      return repeated ? r->GetRepeatedEnumValue(message, field, index)
                      : r->GetEnumValue(message, field);
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string text =
          repeated ? r->GetRepeatedString(message, field, index) : r->GetString(message, field);
      // Strings and bytes share one C++ type, so only the schema type tells them apart; raw bytes
      // need not be valid UTF-8, which JSON text must be.
      if (field->type() == FieldDescriptor::TYPE_BYTES) return Base64Text(text);
      return text;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return messageJson(repeated ? r->GetRepeatedMessage(message, field, index)
                                  : r->GetMessage(message, field));
  }
  return nullptr;
}

// The text form of a map key.
std::string keyText(const Message& entry) {
  // Reflection shows a map as a list of entry messages, each with a key and a value field.
  // Protobuf allows only integer, bool and string keys, so the default case is a string.
  const FieldDescriptor* key = entry.GetDescriptor()->map_key();
  const Reflection* r = entry.GetReflection();
  switch (key->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: return std::to_string(r->GetInt32(entry, key));
    case FieldDescriptor::CPPTYPE_INT64: return std::to_string(r->GetInt64(entry, key));
    case FieldDescriptor::CPPTYPE_UINT32: return std::to_string(r->GetUInt32(entry, key));
    case FieldDescriptor::CPPTYPE_UINT64: return std::to_string(r->GetUInt64(entry, key));
    case FieldDescriptor::CPPTYPE_BOOL: return r->GetBool(entry, key) ? "true" : "false";
    default: return r->GetString(entry, key);
  }
}

// A map as an object whose keys ascend; the wire order of entries is not
// kept, so equal maps give equal text.
ordered_json mapJson(const Message& message, const FieldDescriptor* field) {
  const Reflection* r = message.GetReflection();
  // Keys are sorted as text, not as numbers: 2 and 10 come out as "10", "2".
  std::vector<std::pair<std::string, ordered_json>> entries;
  const int n = r->FieldSize(message, field);
  for (int i = 0; i < n; ++i) {
    const Message& entry = r->GetRepeatedMessage(message, field, i);
    // The value is written even when it is zero, since isSet is not asked; dropping it would lose
    // the key.
    entries.emplace_back(keyText(entry), valueJson(entry, field->message_type()->map_value(), -1));
  }
  // On the wire a later entry for a key replaces an earlier one.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  ordered_json out = ordered_json::object();
  // After the stable sort equal keys are neighbours in their old order, so the last assignment,
  // from the later entry, wins.
  for (auto& [key, value] : entries) out[key] = std::move(value);
  return out;
}

// Whether a singular field holds something other than its zero value.
bool isSet(const Message& message, const FieldDescriptor* field) {
  const Reflection* r = message.GetReflection();
  // Optional fields, one-of members and messages record presence, so an optional 0 that was set
  // counts as set; the switch below judges the rest by value.
  if (field->has_presence()) return r->HasField(message, field);
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: return r->GetInt32(message, field) != 0;
    case FieldDescriptor::CPPTYPE_INT64: return r->GetInt64(message, field) != 0;
    case FieldDescriptor::CPPTYPE_UINT32: return r->GetUInt32(message, field) != 0;
    case FieldDescriptor::CPPTYPE_UINT64: return r->GetUInt64(message, field) != 0;
    case FieldDescriptor::CPPTYPE_DOUBLE: return r->GetDouble(message, field) != 0;
    case FieldDescriptor::CPPTYPE_FLOAT: return r->GetFloat(message, field) != 0;
    case FieldDescriptor::CPPTYPE_BOOL: return r->GetBool(message, field);
    case FieldDescriptor::CPPTYPE_ENUM: return r->GetEnumValue(message, field) != 0;
    case FieldDescriptor::CPPTYPE_STRING: return !r->GetString(message, field).empty();
    case FieldDescriptor::CPPTYPE_MESSAGE: return r->HasField(message, field);
  }
  return false;
}

ordered_json oneofJson(const Message& message, const OneofDescriptor* oneof) {
  const FieldDescriptor* chosen = message.GetReflection()->GetOneofFieldDescriptor(message, oneof);
  if (chosen == nullptr) return nullptr;
  ordered_json out = ordered_json::object();
  out[GoCamelCase(chosen->name())] = valueJson(message, chosen, -1);
  return out;
}

ordered_json messageJson(const Message& message) {
  const auto* descriptor = message.GetDescriptor();
  const Reflection* r = message.GetReflection();
  ordered_json out = ordered_json::object();
  std::set<const OneofDescriptor*> written;
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    // Protobuf puts each proto3 optional field in a synthetic one-of. This call ignores those, so
    // such a field is written under its own name and not as a group.
    if (const OneofDescriptor* oneof = field->real_containing_oneof()) {
      // insert reports true only for the first member met, which fixes the group's place; later
      // members are passed over.
      if (written.insert(oneof).second) out[GoCamelCase(oneof->name())] = oneofJson(message, oneof);
      continue;
    }
    // Must come before the is_repeated test, because a map field is repeated as well and would
    // turn into a list of entries.
    if (field->is_map()) {
      if (r->FieldSize(message, field) > 0) out[field->name()] = mapJson(message, field);
    } else if (field->is_repeated()) {
      const int n = r->FieldSize(message, field);
      if (n == 0) continue;
      ordered_json list = ordered_json::array();
      // Zero elements stay in the list, as leaving them out would shift the others.
      for (int j = 0; j < n; ++j) list.push_back(valueJson(message, field, j));
      out[field->name()] = std::move(list);
    } else if (isSet(message, field)) {
      out[field->name()] = valueJson(message, field, -1);
    }
  }
  return out;
}

}  // namespace

// An underscore is dropped when a lower-case letter follows and kept before a digit, and a letter
// after a digit starts a new word: "a_1b_c" gives "A_1BC".
std::string GoCamelCase(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    const bool nextLower = i + 1 < name.size() && isLower(name[i + 1]);
    if (c == '_' && i == 0) {
      // A leading underscore becomes X, so the name still starts with a capital: "_id" gives
      // "XId".
      out.push_back('X');
    } else if (c == '_' && nextLower) {
      continue;
    } else if (isDigit(c) || c == '_') {
      out.push_back(c);
    } else {
      // A word starts upper case and takes the lower-case letters after it.
      if (isLower(c)) c = static_cast<char>(c - 'a' + 'A');
      out.push_back(c);
      while (i + 1 < name.size() && isLower(name[i + 1])) out.push_back(name[++i]);
    }
  }
  return out;
}

Result<std::string> MessageJsonText(const google::protobuf::Message& message) {
  return json::Write(messageJson(message));
}

}  // namespace zorian::protomodel
